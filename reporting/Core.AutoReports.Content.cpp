// What a scheduled report holds: the previous period's tables in the order's
// format, read from the database table by table.
#include "reporting/Core.AutoReports.h"

#include "engine/Core.Database.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Uptime.h"
#include "engine/General.Lang.h"
#include "engine/Reporting.CSV.h"
#include "engine/Reporting.HTML.h"
#include "engine/Reporting.JSON.h"
#include "engine/Reporting.TXT.h"
#include "engine/Reporting.XML.h"

#include <QBuffer>

#include <functional>

namespace flowtally {

namespace {

QString Tr(const char *Text)
{
    return Lang().Translate(QString::fromUtf8(Text));
}

// "%s, %s" of two texts.
QString Joined(const QString &A, const QString &B)
{
    QString Text = Lang().Translate(QStringLiteral("%s, %s"));
    // Both places are found before anything is inserted, so a "%s" inside A is not mistaken for
    // the second one. In "%s, %s" they are at 0 and 4, and the two characters between them are
    // kept. A translation with fewer than two falls back to a plain comma.
    const qsizetype First = Text.indexOf(QStringLiteral("%s"));
    const qsizetype Second = First < 0 ? -1 : Text.indexOf(QStringLiteral("%s"), First + 2);
    if (Second < 0)
        return A + QStringLiteral(", ") + B;
    return Text.left(First) + A + Text.mid(First + 2, Second - First - 2) + B + Text.mid(Second + 2);
}

// People get a formatted text, programs the bare number of bytes.
void WriteVolume(TReportWriter &Writer, bool Human, quint64 Bytes)
{
    if (Human)
        Writer.WriteCell(Formatter().FormatVolume(Bytes));
    else
        Writer.WriteUIntCell(Bytes);
}

void WriteRate(TReportWriter &Writer, bool Human, qint64 BytesPerSecond)
{
    // FormatRate takes an unsigned number, in which -1 would turn into an enormous rate, so
    // negative values are shown as 0. The machine formats get the stored value, sign included.
    if (Human)
        Writer.WriteCell(Formatter().FormatRate(quint64(std::max<qint64>(BytesPerSecond, 0))));
    else
        Writer.WriteInt64Cell(BytesPerSecond);
}

// A table of byte counts whose statement gives DATA_IN and DATA_OUT as its
// first two columns: per row the Lead cells, then received, sent and total;
// the summary row puts "Total" under the first of the LeadCells.
void WriteVolumeTable(TReportWriter &Writer, const QString &Name, const QString &Caption, const QString &Sql,
                      DayTime DateFrom, DayTime DateTo, const QStringList &HumanHeader,
                      const QStringList &MachineHeader, int LeadCells,
                      const std::function<void(TFlowtallyDB &Db, TReportWriter &Writer)> &Lead)
{
    Writer.BeginTable(Name, Caption);
    const bool Human = Writer.IsHumanReadable();
    quint64 SumIn = 0, SumOut = 0;
    {
        TFlowtallyDB &Db = Database();
        DBLocker Lock(Db);
        // Declared after Lock and so destroyed before it: the query ends while the database is
        // still locked, also when an exception leaves the block.
        TQueryScope Scope(Db);
        Db.Prepare(Sql);
        Writer.WriteHeader(Human ? HumanHeader : MachineHeader);
        Db.BindDateByName(QStringLiteral("DATE_FROM"), DateFrom);
        Db.BindDateByName(QStringLiteral("DATE_TO"), DateTo);
        while (Db.Next()) {
            // The positions are fixed, so each Sql must select the two sums first; Lead finds its
            // own columns from index 2 on.
            const quint64 In = quint64(Db.GetInt64(0));
            const quint64 Out = quint64(Db.GetInt64(1));
            SumIn += In;
            SumOut += Out;
            Writer.BeginRow();
            // Lead must write exactly LeadCells cells, or the three volumes slip out of line with
            // the header and the summary row.
            Lead(Db, Writer);
            WriteVolume(Writer, Human, In);
            WriteVolume(Writer, Human, Out);
            WriteVolume(Writer, Human, In + Out);
            Writer.EndRow();
        }
        Scope.Close();
    }
    // Written from the running sums after the lock is released. Rows of 100 in, 20 out and 50 in,
    // 5 out give 150, 25 and 175; a period without rows gives zeros.
    Writer.BeginSummaryRow();
    Writer.WriteCell(Tr("Total"));
    // With LeadCells 2, "Total" and one empty cell stand before the three sums, matching a header
    // of five columns.
    for (int Cell = 1; Cell < LeadCells; ++Cell)
        Writer.WriteCell(QString());
    WriteVolume(Writer, Human, SumIn);
    WriteVolume(Writer, Human, SumOut);
    WriteVolume(Writer, Human, SumIn + SumOut);
    Writer.EndSummaryRow();
    Writer.EndTable();
}

// Prepares Sql on the locked database and binds the period.
void PrepareRange(TFlowtallyDB &Db, const QString &Sql, DayTime DateFrom, DayTime DateTo)
{
    // The caller holds the lock and an open query scope. The dates are bound after Prepare because
    // they belong to the prepared statement.
    Db.Prepare(Sql);
    Db.BindDateByName(QStringLiteral("DATE_FROM"), DateFrom);
    Db.BindDateByName(QStringLiteral("DATE_TO"), DateTo);
}

std::unique_ptr<TReportWriter> NewWriter(TAutoReportFormat Format, QIODevice *Stream, const QString &Title)
{
    switch (Format) {
    case rfHTM:
        return std::make_unique<THTMLReportWriter>(Stream, Title);
    case rfCSV:
        return std::make_unique<TCSVReportWriter>(Stream);
    case rfTXT:
        return std::make_unique<TTextReportWriter>(Stream);
    case rfXML:
        return std::make_unique<TXMLReportWriter>(Stream);
    case rfJSON:
        return std::make_unique<TJSONReportWriter>(Stream);
    }
    // Reached by a number outside the enumeration, for instance from a stored order; Run turns the
    // exception into LastError.
    throw EAutoReportException(QStringLiteral("Unknown report format: %1").arg(int(Format)));
}

} // namespace

// One row per user and day. GROUP BY 3, 4 counts the selected columns, so it means USER_NAME and
// DAY; moving a column in the SELECT changes the grouping, the order and the indexes that the
// lambda reads. BETWEEN includes both end days, and rows with status 'I' are left out.
void TAutoReport::WriteUsageTable(DayTime DateFrom, DayTime DateTo, TReportWriter &Writer)
{
    WriteVolumeTable(
        Writer, QStringLiteral("usage"), Tr("Usage Data"),
        QStringLiteral(
            "SELECT SUM(DATA_IN) AS DATA_IN, SUM(DATA_OUT) AS DATA_OUT, USER_NAME, DAY FROM USAGE_WITH_STATUS "
            "WHERE DAY BETWEEN :DATE_FROM AND :DATE_TO AND STATUS <> 'I' GROUP BY 3, 4 ORDER BY 3, 4"),
        DateFrom, DateTo, {Tr("Username"), Tr("Date"), Tr("Received"), Tr("Sent"), Tr("Total")},
        {QStringLiteral("user"), QStringLiteral("date"), QStringLiteral("recv"), QStringLiteral("sent"),
         QStringLiteral("total")},
        2, [](TFlowtallyDB &Db, TReportWriter &W) {
            W.WriteCell(Db.GetText(2));
            W.WriteDateCell(Db.GetDate(3));
        });
}

// The largest total comes first (column 3, DATA_BOTH), with ties ordered by description (column
// 5). Grouping also uses FILE_BASE, so two programs with the same description keep separate rows,
// although only the description is written.
void TAutoReport::WriteAppsTable(DayTime DateFrom, DayTime DateTo, TReportWriter &Writer)
{
    WriteVolumeTable(
        Writer, QStringLiteral("apps"), Tr("Application Data"),
        QStringLiteral(
            "SELECT SUM(DATA_IN) AS DATA_IN, SUM(DATA_OUT) AS DATA_OUT, SUM(DATA_IN + DATA_OUT) AS DATA_BOTH, "
            "FILE_BASE, FILE_DESC FROM PROCESS_USAGE_WITH_STATUS WHERE DAY BETWEEN :DATE_FROM AND :DATE_TO "
            "AND STATUS <> 'I' AND EXCLUDED = 0 GROUP BY FILE_BASE, FILE_DESC ORDER BY 3 DESC, 5 ASC"),
        DateFrom, DateTo, {Tr("Application"), Tr("Received"), Tr("Sent"), Tr("Total")},
        {QStringLiteral("app"), QStringLiteral("recv"), QStringLiteral("sent"), QStringLiteral("total")}, 1,
        [](TFlowtallyDB &Db, TReportWriter &W) { W.WriteCell(Db.GetText(4)); });
}

// Has a loop of its own, as speeds cannot be added up like volumes and the table has no summary
// row.
void TAutoReport::WriteSpeedTable(DayTime DateFrom, DayTime DateTo, TReportWriter &Writer)
{
    Writer.BeginTable(QStringLiteral("speed"), Tr("Speed Test Data"));
    const bool Human = Writer.IsHumanReadable();
    {
        TFlowtallyDB &Db = Database();
        DBLocker Lock(Db);
        TQueryScope Scope(Db);
        // date() cuts off the time of day; without it a test at 18:05 on the last day would sort
        // after DATE_TO and be lost.
        Db.Prepare(QStringLiteral(
            "SELECT * FROM SPEEDTEST WHERE date(TIMESTAMP) BETWEEN :DATE_FROM AND :DATE_TO ORDER BY TIMESTAMP"));
        if (Human) {
            // The triangles mark the direction: down for received, up for sent.
            const QString Down = QStringLiteral("\u25BC");
            const QString Up = QStringLiteral("\u25B2");
            Writer.WriteHeader({Tr("Date"), Tr("Time"), Joined(Tr("Ping"), Tr("ms")),
                                Joined(Tr("Average Speed"), Down), Joined(Tr("Average Speed"), Up),
                                Joined(Tr("Maximum Speed"), Down), Joined(Tr("Maximum Speed"), Up)});
        } else {
            Writer.WriteHeader({QStringLiteral("date"), QStringLiteral("time"), QStringLiteral("ping"),
                                QStringLiteral("avg-in"), QStringLiteral("avg-out"), QStringLiteral("max-in"),
                                QStringLiteral("max-out")});
        }
        Db.BindDateByName(QStringLiteral("DATE_FROM"), DateFrom);
        Db.BindDateByName(QStringLiteral("DATE_TO"), DateTo);
        while (Db.Next()) {
            const DayTime At = Db.GetDateTimeByName(QStringLiteral("TIMESTAMP"));
            Writer.BeginRow();
            Writer.WriteDateCell(At.dateOnly());
            Writer.WriteTimeCell(At);
            Writer.WriteIntCell(Db.GetIntByName(QStringLiteral("PING")));
            // This order must match both headers: average in and out, then maximum in and out.
            for (const char *Column : {"AVG_IN", "AVG_OUT", "MAX_IN", "MAX_OUT"})
                WriteRate(Writer, Human, Db.GetInt64ByName(QString::fromLatin1(Column)));
            Writer.EndRow();
        }
        Scope.Close();
    }
    Writer.EndTable();
}

void TAutoReport::WriteUptimeTable(DayTime DateFrom, DayTime DateTo, TReportWriter &Writer)
{
    Writer.BeginTable(QStringLiteral("uptime"), Tr("Uptime Data"));
    {
        TFlowtallyDB &Db = Database();
        DBLocker Lock(Db);
        TQueryScope Scope(Db);
        PrepareRange(Db, QStringLiteral("SELECT * FROM UPTIME WHERE DAY BETWEEN :DATE_FROM AND :DATE_TO ORDER BY DAY, HOUR"),
                     DateFrom, DateTo);
        // The exporter is given the database and not the rows, so the statement must be prepared
        // first and the lock held until Export returns.
        TUptimeDataExport(Db).Export(Writer);
        Scope.Close();
    }
    Writer.EndTable();
}

// Takes the same path as the uptime table, with the rows in the order in which the downtimes
// started.
void TAutoReport::WriteDowntimeTable(DayTime DateFrom, DayTime DateTo, TReportWriter &Writer)
{
    Writer.BeginTable(QStringLiteral("downtime"), Tr("Downtime Data"));
    {
        TFlowtallyDB &Db = Database();
        DBLocker Lock(Db);
        TQueryScope Scope(Db);
        PrepareRange(Db,
                     QStringLiteral("SELECT * FROM DOWNTIME WHERE DAY BETWEEN :DATE_FROM AND :DATE_TO ORDER BY DAY, STARTED"),
                     DateFrom, DateTo);
        TDowntimeDataExport(Db).Export(Writer);
        Scope.Close();
    }
    Writer.EndTable();
}

QByteArray TAutoReport::BuildReport(DayTime DateFrom, DayTime DateTo, const QString &Title) const
{
    // Lives outside the block below, because the writer must be destroyed first: its end still
    // writes to the buffer.
    QBuffer Buffer;
    Buffer.open(QIODevice::WriteOnly);
    {
        std::unique_ptr<TReportWriter> Writer = NewWriter(Format, &Buffer, Title);
        // Content is a set of bits, so any combination of tables is possible, in this fixed order.
        // Each table locks the database for itself, so other threads can use it between two
        // tables.
        if (Content & rcUsage)
            WriteUsageTable(DateFrom, DateTo, *Writer);
        if (Content & rcApps)
            WriteAppsTable(DateFrom, DateTo, *Writer);
        if (Content & rcSpeed)
            WriteSpeedTable(DateFrom, DateTo, *Writer);
        if (Content & rcUptime)
            WriteUptimeTable(DateFrom, DateTo, *Writer);
        if (Content & rcDowntime)
            WriteDowntimeTable(DateFrom, DateTo, *Writer);
        // Completing the document (end tags, brackets) is the writer's end.
    }
    return Buffer.data();
}

// Builds the report and delivers it. Exceptions do not leave this method: they become false and a
// text in LastError, which is emptied at the start so that it speaks of this run alone.
bool TAutoReport::Run(const TAutoReportRunContext &Context)
{
    LastError.clear();
    try {
        // Built completely before the delivery starts, so a report that fails halfway is not sent
        // or saved in part.
        const QByteArray Data = BuildReport(Context.DateFrom, Context.DateTo, Context.Title);
        switch (Output) {
        case roEmail:
            SendEmail(Data, Context);
            break;
        case roFile:
            SaveToFile(Data, Context);
            break;
        case roHttpPost:
            PostHttp(Data, Context);
            break;
        default:
            // Thrown inside the try, so an unknown kind ends in LastError like a failed delivery.
            throw EAutoReportException(QStringLiteral("Unknown delivery kind: %1").arg(int(Output)));
        }
        return true;
    } catch (const Exception &E) {
        LastError = E.message();
    } catch (const std::exception &E) {
        LastError = QString::fromLocal8Bit(E.what());
    } catch (...) {
        LastError = QStringLiteral("Unknown error");
    }
    return false;
}

} // namespace flowtally
