// The orders' store and the once-a-minute scheduler with its run threads.
#include "reporting/Core.AutoReports.h"

#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "engine/Core.StartupMessage.h"
#include "engine/General.Lang.h"
#include "engine/OSUtil.h"
#include "engine/Reporting.CSV.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>

namespace flowtally {

const char *const ReportMimeTypes[5] = {"text/html", "text/csv", "text/plain", "application/xml", "application/json"};
const char *const ReportExtensions[5] = {".htm", ".csv", ".txt", ".xml", ".json"};

namespace {

std::unique_ptr<TAutoReports> g_autoReports;

// The settings' period kind of an order's period: the day, the week from the
// first day of the week, the month from the billing day.
quint8 PeriodKind(TAutoReportPeriod Period)
{
    switch (Period) {
    case rpWeekly:
        return 2;
    case rpMonthly:
        return 3;
    case rpDaily:
    default:
        return 0;
    }
}

QDateTime SystemClock()
{
    return QDateTime::currentDateTime();
}

} // namespace

// ---------------------------------------------------------------------------
// One order

QString TAutoReport::NameText() const
{
    return Name.toString(QUuid::WithBraces).toUpper();
}

void TAutoReport::GetCurrentPeriod(DayTime Now, DayTime &DateFrom, DayTime &DateTo) const
{
    QString Caption;
    Settings().GetPeriod(Caption, PeriodKind(Period), DateFrom, DateTo, Now.dateOnly());
    DateFrom = DateFrom.dateOnly();
    DateTo = DateTo.dateOnly();
}

void TAutoReport::GetReportRangeBefore(DayTime PeriodStart, DayTime &DateFrom, DayTime &DateTo) const
{
    GetCurrentPeriod(DayTime(PeriodStart.datePart() - 1), DateFrom, DateTo);
}

void TAutoReport::GetReportRange(DayTime &DateFrom, DayTime &DateTo) const
{
    const auto &Clock = AutoReports().Clock;
    DayTime From, To;
    GetCurrentPeriod(DayTime::fromDateTime(Clock ? Clock() : SystemClock()), From, To);
    GetReportRangeBefore(From, DateFrom, DateTo);
}

DayTime TAutoReport::GetDueDate() const
{
    // The day after the current period: the day its report goes out.
    const auto &Clock = AutoReports().Clock;
    const DayTime Today = DayTime::fromDateTime(Clock ? Clock() : SystemClock()).dateOnly();
    DayTime From, To;
    GetCurrentPeriod(Today, From, To);
    return DayTime(To.datePart() + 1);
}

bool TAutoReport::StartIfDue()
{
    TAutoReports &List = AutoReports();
    DayTime From, To;
    GetCurrentPeriod(DayTime::fromDateTime(List.Clock ? List.Clock() : SystemClock()), From, To);
    // Due until a run of the current period succeeded; a failed run leaves
    // LastRun as it was, so the next check starts it again.
    if (Busy || LastRun.datePart() == From.datePart())
        return false;
    List.StartThread(this, From);
    return true;
}

TAutoReportRunContext TAutoReport::NewRunContext() const
{
    TAutoReportRunContext Context;
    GetReportRange(Context.DateFrom, Context.DateTo);
    Settings().GetEmailSettings(Context.Email);
    Context.ComputerName = GetOSUtil().GetComputerName();
    const auto &Clock = AutoReports().Clock;
    Context.Clock = Clock ? Clock : std::function<QDateTime()>(SystemClock);
    return Context;
}

bool TAutoReport::Run()
{
    TAutoReportRunContext Context;
    try {
        Context = NewRunContext();
    } catch (const Exception &E) {
        LastError = E.message();
        return false;
    } catch (const std::exception &E) {
        LastError = QString::fromLocal8Bit(E.what());
        return false;
    }
    return Run(Context);
}

// ---------------------------------------------------------------------------
// The run thread

TAutoReportThread::TAutoReportThread(TAutoReport *Report, DayTime PeriodStart, TAutoReportRunContext Context)
    : PeriodStart(PeriodStart), Report(Report), Copy(*Report), m_context(std::move(Context))
{
    setStackSize(4 * 1024 * 1024);
}

void TAutoReportThread::run()
{
    const TTransferCancelScope scope(&Cancel);
    Success = Copy.Run(m_context);
    LastError = Copy.LastError;
}

// ---------------------------------------------------------------------------
// The list

TAutoReports::TAutoReports() : Clock(SystemClock) {}

TAutoReports::~TAutoReports()
{
    // The runs work on copies; they only have to end before their threads
    // go. What they wait for on the network ends first, all at once.
    for (TAutoReportThread *Thread : m_threads)
        Thread->Cancel.Stop();
    for (TAutoReportThread *Thread : m_threads) {
        Thread->wait();
        delete Thread;
    }
    m_threads.clear();
}

bool TAutoReports::Contains(const TAutoReport *Report) const
{
    return std::any_of(Items.begin(), Items.end(), [Report](const auto &Item) { return Item.get() == Report; });
}

TAutoReport *TAutoReports::Find(const QUuid &Name) const
{
    for (const auto &Item : Items)
        if (Item->Name == Name)
            return Item.get();
    return nullptr;
}

bool TAutoReports::AnyBusy() const
{
    return !m_threads.isEmpty();
}

void TAutoReports::Load()
{
    if (AnyBusy())
        throw EAutoReportException(QStringLiteral("Scheduled reports are running"));
    std::vector<std::unique_ptr<TAutoReport>> Loaded;
    TFlowtallyDB &Db = Database();
    {
        DBLocker Lock(Db);
        TQueryScope Scope(Db);
        Db.Prepare(QStringLiteral("SELECT * FROM AUTOREPORT ORDER BY PERIOD"));
        while (Db.Next()) {
            auto Item = std::make_unique<TAutoReport>();
            Item->Name = QUuid::fromString(Db.GetTextByName(QStringLiteral("NAME")).trimmed());
            // A row whose name is no GUID cannot be told apart from others:
            // it stays in the table untouched and is not offered.
            if (Item->Name.isNull())
                continue;
            Item->Output = TAutoReportOutput(quint8(Db.GetIntByName(QStringLiteral("OUTPUT"))));
            Item->Period = TAutoReportPeriod(quint8(Db.GetIntByName(QStringLiteral("PERIOD"))));
            Item->Format = TAutoReportFormat(quint8(Db.GetIntByName(QStringLiteral("FORMAT"))));
            Item->Content = TAutoReportContents(quint8(Db.GetIntByName(QStringLiteral("CONTENT"))));
            Item->Target = Db.GetTextByName(QStringLiteral("TARGET"));
            if (!Db.IsNullByName(QStringLiteral("LAST_RUN"))) {
                try {
                    Item->LastRun = Db.GetDateByName(QStringLiteral("LAST_RUN")).dateOnly();
                } catch (const EConvertError &) {
                    // An unreadable date counts as never delivered: the
                    // order runs again rather than never.
                    Item->LastRun = DayTime();
                }
            }
            Loaded.push_back(std::move(Item));
        }
        Scope.Close();
    }
    Items = std::move(Loaded);
}

void TAutoReports::Save()
{
    TFlowtallyDB &Db = Database();
    DBLocker Lock(Db);
    Db.RunInTransaction([&] {
        // Names stored in another case are the same orders.
        Db.ExecSQL(QStringLiteral("UPDATE OR REPLACE AUTOREPORT SET NAME = upper(NAME) WHERE NAME LIKE '{%}' AND NAME <> upper(NAME)"));
        TQueryScope Scope(Db);
        Db.Prepare(QStringLiteral("INSERT OR REPLACE INTO AUTOREPORT (NAME, OUTPUT, PERIOD, FORMAT , TARGET, LAST_RUN, "
                                  "CONTENT) VALUES (:NAME, :OUTPUT, :PERIOD, :FORMAT, :TARGET, :LAST_RUN, :CONTENT)"));
        for (const auto &Item : Items) {
            Db.BindTextByName(QStringLiteral("NAME"), Item->NameText());
            Db.BindIntByName(QStringLiteral("OUTPUT"), Item->Output);
            Db.BindIntByName(QStringLiteral("PERIOD"), Item->Period);
            Db.BindIntByName(QStringLiteral("FORMAT"), Item->Format);
            Db.BindIntByName(QStringLiteral("CONTENT"), Item->Content);
            Db.BindTextByName(QStringLiteral("TARGET"), Item->Target);
            Db.BindDateByName(QStringLiteral("LAST_RUN"), Item->LastRun.dateOnly());
            Db.ExecPrepared();
        }
        Scope.Close();
    });
}

TAutoReport *TAutoReports::Add(std::unique_ptr<TAutoReport> Report)
{
    TAutoReport *Item = Report.get();
    Items.push_back(std::move(Report));
    try {
        Save();
    } catch (...) {
        Items.pop_back();
        throw;
    }
    return Item;
}

bool TAutoReports::Delete(TAutoReport *Report)
{
    if (!Contains(Report))
        return false;
    if (Report->Busy)
        throw EAutoReportException(Lang().Translate(QStringLiteral("This report is running. Try again when it has finished.")));
    TFlowtallyDB &Db = Database();
    bool Deleted = false;
    {
        DBLocker Lock(Db);
        TQueryScope Scope(Db);
        Db.Prepare(QStringLiteral("DELETE FROM AUTOREPORT WHERE upper(NAME) = :NAME"));
        Db.BindTextByName(QStringLiteral("NAME"), Report->NameText());
        Db.ExecPrepared();
        Deleted = Db.ChangedRows() > 0;
        Scope.Close();
    }
    // A row that is gone already leaves the list as it is.
    if (Deleted)
        Items.erase(std::find_if(Items.begin(), Items.end(), [Report](const auto &Item) { return Item.get() == Report; }));
    return Deleted;
}

void TAutoReports::CheckDue()
{
    // StartIfDue may not change the list, but a copy of the pointers keeps
    // the walk safe whatever a start does.
    std::vector<TAutoReport *> Orders;
    for (const auto &Item : Items)
        Orders.push_back(Item.get());
    for (TAutoReport *Item : Orders)
        Item->StartIfDue();
}

void TAutoReports::StartThread(TAutoReport *Report, DayTime PeriodStart)
{
    // The context is taken here, on the GUI thread: the period before the
    // one that starts on PeriodStart, and the settings as they are now.
    TAutoReportRunContext Context;
    Report->GetReportRangeBefore(PeriodStart, Context.DateFrom, Context.DateTo);
    Settings().GetEmailSettings(Context.Email);
    Context.ComputerName = GetOSUtil().GetComputerName();
    Context.Clock = Clock ? Clock : std::function<QDateTime()>(SystemClock);
    auto *Thread = new TAutoReportThread(Report, PeriodStart, std::move(Context));
    QObject::connect(Thread, &QThread::finished, &m_context, [this, Thread] { ThreadEnded(Thread); },
                     Qt::QueuedConnection);
    Report->Busy = true;
    m_threads << Thread;
    Thread->start();
}

void TAutoReports::ThreadEnded(TAutoReportThread *Thread)
{
    if (!m_threads.removeOne(Thread))
        return;
    Thread->wait();
    std::unique_ptr<TAutoReportThread> Owned(Thread);
    TAutoReport *Report = Thread->Report;
    if (!Contains(Report) || Report->Name != Thread->Copy.Name)
        return;
    Report->Busy = false;
    const bool FailedBefore = !Report->LastError.isEmpty();
    Report->LastError = Thread->LastError;
    if (Thread->Success) {
        Report->LastRun = Thread->PeriodStart;
        try {
            Save();
        } catch (const Exception &E) {
            // Delivered, but not recorded: it will be delivered again.
            Report->LastError = E.message();
        }
    } else if (!FailedBefore) {
        // Not shown: the order is tried again at the next check, and its
        // reason stays in LastError. The first failure after a success (or
        // since the start) goes to the error output.
        WriteErrorLine(Lang().Translate(QStringLiteral("A scheduled report failed and will be tried again: %s"))
                           .replace(QStringLiteral("%s"), Report->LastError));
    }
    if (OnRunEnded)
        OnRunEnded(Report);
}

bool TAutoReports::WaitIdle(int TimeoutMs)
{
    QElapsedTimer Timer;
    Timer.start();
    while (AnyBusy()) {
        if (Timer.elapsed() > TimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

TAutoReports &AutoReports()
{
    if (!g_autoReports) {
        g_autoReports = std::make_unique<TAutoReports>();
        // From here on every CSV document is UTF-8 with a byte order mark.
        CSVEncoding = 1;
    }
    return *g_autoReports;
}

void FreeAutoReports()
{
    g_autoReports.reset();
}

} // namespace flowtally
