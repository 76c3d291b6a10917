// Scheduled reports on a temporary database with a fixed clock: the periods
// they report, the tables they hold, the store, the scheduler's minute check
// and the three deliveries for real (a file, a local HTTP server in this
// binary, aiosmtpd on 127.0.0.1).
#include "reporting/Core.AutoReports.h"

#include "engine/Core.Settings.h"
#include "engine/General.Email.h"
#include "engine/General.Lang.h"
#include "engine/OSUtil.h"
#include "engine/SilentServer.h"
#include "engine/TempDatabase.h"
#include "reporting/LocalSmtp.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

using namespace flowtally;
using flowtally::test::TempDatabase;

namespace {

QDate D(const char *Text)
{
    return QDate::fromString(QString::fromLatin1(Text), Qt::ISODate);
}

// An HTTP/1.1 server on 127.0.0.1 that answers every request with the status
// the test sets and keeps the last request's body and content type.
class LocalHttp
{
public:
    LocalHttp()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Len = sizeof A;
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0 || ::listen(m_listen, 8) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&A), &Len) != 0)
            return;
        Port = ntohs(A.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~LocalHttp()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }

    QString Url(const char *Path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(Port).arg(QLatin1String(Path)); }

    std::atomic<int> Status{200};
    int Port = 0;
    QByteArray Body() { std::lock_guard G(m_lock); return m_body; }
    QByteArray ContentType() { std::lock_guard G(m_lock); return m_type; }
    int Requests() { std::lock_guard G(m_lock); return m_requests; }

private:
    static const char *Reason(int Code)
    {
        switch (Code) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 404: return "Not Found";
        default: return "Other";
        }
    }
    void Serve()
    {
        while (!m_stop) {
            pollfd P{m_listen, POLLIN, 0};
            if (::poll(&P, 1, 50) <= 0)
                continue;
            const int C = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (C < 0)
                continue;
            QByteArray In;
            char Buf[65536];
            qsizetype HeadEnd = -1;
            qsizetype Need = -1;
            while (true) {
                pollfd Q{C, POLLIN, 0};
                if (::poll(&Q, 1, 5000) <= 0)
                    break;
                const ssize_t N = ::read(C, Buf, sizeof Buf);
                if (N <= 0)
                    break;
                In.append(Buf, N);
                if (HeadEnd < 0 && (HeadEnd = In.indexOf("\r\n\r\n")) >= 0) {
                    Need = 0;
                    for (const QByteArray &Line : In.left(HeadEnd).split('\n'))
                        if (Line.toLower().startsWith("content-length:"))
                            Need = Line.mid(15).trimmed().toLongLong();
                }
                if (HeadEnd >= 0 && In.size() - HeadEnd - 4 >= Need)
                    break;
            }
            {
                std::lock_guard G(m_lock);
                ++m_requests;
                m_body = HeadEnd >= 0 ? In.mid(HeadEnd + 4) : QByteArray();
                m_type.clear();
                for (const QByteArray &Line : In.left(std::max<qsizetype>(HeadEnd, 0)).split('\n'))
                    if (Line.toLower().startsWith("content-type:"))
                        m_type = Line.mid(13).trimmed();
            }
            const int Code = Status;
            QByteArray Answer = "HTTP/1.1 " + QByteArray::number(Code) + ' ' + Reason(Code) + "\r\n";
            if (Code == 301)
                Answer += "Location: " + Url("/moved").toLatin1() + "\r\n";
            Answer += "Content-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(C, Answer.constData(), size_t(Answer.size()));
            ::close(C);
        }
    }

    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    QByteArray m_body;
    QByteArray m_type;
    int m_requests = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort()
{
    const int S = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    ::bind(S, reinterpret_cast<sockaddr *>(&A), sizeof A);
    ::getsockname(S, reinterpret_cast<sockaddr *>(&A), &Len);
    ::close(S);
    return ntohs(A.sin_port);
}

QString CellText(const QJsonValue &V)
{
    return V.isDouble() ? QString::number(V.toDouble(), 'f', 0) : V.toString();
}

// The cells of a JSON report's table rows (and "summary") as key=value,
// keys in alphabetical order, joined by "|".
QStringList JsonRows(const QByteArray &Json, const QString &Id)
{
    QStringList Rows;
    for (const QJsonValue &T : QJsonDocument::fromJson(Json).object().value(QStringLiteral("tables")).toArray()) {
        const QJsonObject Table = T.toObject();
        if (Table.value(QStringLiteral("id")).toString() != Id)
            continue;
        auto Line = [](const QJsonObject &O) {
            QStringList Cells;
            for (auto It = O.begin(); It != O.end(); ++It)
                Cells << It.key() + QLatin1Char('=') + CellText(It.value());
            return Cells.join(QLatin1Char('|'));
        };
        for (const QJsonValue &R : Table.value(QStringLiteral("records")).toArray())
            Rows << Line(R.toObject());
        if (Table.contains(QStringLiteral("summary")))
            Rows << QStringLiteral("summary:") + Line(Table.value(QStringLiteral("summary")).toObject());
    }
    return Rows;
}

class AutoReportsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Db = std::make_unique<TempDatabase>();
        FreeAutoReports();
        FreeSettings();
        Lang().SetLanguage(QStringLiteral("English"));
        Settings().WeekStartsOn = 1;
        Settings().MonthStartsOn = 1;
        Now = QDateTime(QDate(2024, 3, 5), QTime(10, 0, 0));
        AutoReports().Clock = [this] { return Now; };
        EmailSender().MaxPerHour = 0;
        EmailSender().Transport = DeliverEmail;
    }
    void TearDown() override
    {
        FreeAutoReports();
        FreeSettings();
        Db.reset();
        EmailSender().MaxPerHour = 12;
        EmailSender().Transport = nullptr;
    }

    // Usage around the end of February 2024 (a leap year) and the week that
    // begins on Monday 4 March; Monday noon is an ignored hour.
    static void Seed()
    {
        TempDatabase::Exec(QStringLiteral(
            "INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Wired', 1), "
            "(2, '{03601C0F-0C5E-4B17-8CCF-C6064A780364}', 3, 'Applications', 1)"));
        TempDatabase::Exec(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'alice'), (2, 'bob')"));
        TempDatabase::Exec(QStringLiteral("UPDATE HOUR SET STATUS = 'I' WHERE WEEK_DAY = 1 AND HOUR_DAY = 12"));
        TempDatabase::Exec(QStringLiteral(
            "INSERT INTO USAGE (ID, ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
            "(1, 1, 1, '2024-02-29', 10, 1000, 100), (2, 1, 1, '2024-03-01', 10, 2000, 200), "
            "(3, 1, 2, '2024-03-03', 11, 4000, 400), (4, 1, 1, '2024-03-04', 9, 8000, 800), "
            "(5, 1, 1, '2024-03-04', 12, 16000, 1600), (6, 2, 1, '2024-03-04', 10, 500, 50), "
            "(7, 1, 1, '2024-02-01', 0, 3, 3)"));
        TempDatabase::Exec(QStringLiteral(
            "INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC, FILE_BASE, EXCLUDED) VALUES "
            "(1, '/usr/bin/firefox', 'Firefox', 'firefox', 0), (2, '/usr/bin/curl', '', 'curl', 0), "
            "(3, '/usr/bin/secret', 'Hidden', 'secret', 1)"));
        TempDatabase::Exec(QStringLiteral(
            "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) VALUES "
            "(6, 1, 300, 30), (6, 2, 150, 15), (6, 3, 50, 5)"));
        TempDatabase::Exec(QStringLiteral(
            "INSERT INTO SPEEDTEST (TIMESTAMP, PING, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT) VALUES "
            "('2024-03-04 08:30:00', 12, 1000, 500, 2000, 900), ('2024-03-05 08:30:00', 99, 1, 1, 1, 1)"));
        TempDatabase::Exec(QStringLiteral(
            "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT) VALUES ('2024-03-04', 8, 10, 30, 2)"));
        TempDatabase::Exec(QStringLiteral("INSERT INTO DOWNTIME (DAY, STARTED, DURATION) VALUES ('2024-03-04', '08:15:00', 60)"));
    }

    // One row a day from January to April, so a report's first and last
    // dates show the period it covers.
    static void SeedEveryDay()
    {
        TempDatabase::Exec(
            QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Wired', 1)"));
        TempDatabase::Exec(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'alice')"));
        for (QDate Day = D("2024-01-01"); Day <= D("2024-04-30"); Day = Day.addDays(1))
            TempDatabase::Exec(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                                              "VALUES (1, 1, '%1', 10, 1000, 100)")
                                   .arg(Day.toString(Qt::ISODate)));
    }

    // The first and last day a report names.
    static std::pair<QString, QString> DaysReported(const QByteArray &Report)
    {
        static const QRegularExpression DayPattern(QStringLiteral("\\d{4}-\\d{2}-\\d{2}"));
        QStringList Days;
        for (const auto &M : DayPattern.globalMatch(QString::fromUtf8(Report)))
            Days << M.captured();
        std::sort(Days.begin(), Days.end());
        return Days.isEmpty() ? std::pair<QString, QString>() : std::pair(Days.first(), Days.last());
    }

    static std::unique_ptr<TAutoReport> Order(TAutoReportOutput Output, TAutoReportPeriod Period, TAutoReportFormat Format,
                                              const QString &Target, TAutoReportContents Content = kAllReportContents)
    {
        auto R = std::make_unique<TAutoReport>();
        R->Name = QUuid::createUuid();
        R->Output = Output;
        R->Period = Period;
        R->Format = Format;
        R->Target = Target;
        R->Content = Content;
        return R;
    }

    std::unique_ptr<TempDatabase> Db;
    QDateTime Now;
    QTemporaryDir Dir;
};

} // namespace

TEST_F(AutoReportsTest, EachPeriodReportsThePeriodBeforeTheCurrentOne)
{
    const struct
    {
        const char *today;
        TAutoReportPeriod period;
        int weekStart, billingDay;
        const char *from, *to, *due;
    } cases[] = {
        {"2024-03-05", rpDaily, 1, 1, "2024-03-04", "2024-03-04", "2024-03-06"},
        {"2024-03-01", rpDaily, 1, 1, "2024-02-29", "2024-02-29", "2024-03-02"},
        {"2024-03-05", rpWeekly, 1, 1, "2024-02-26", "2024-03-03", "2024-03-11"},
        {"2024-03-03", rpWeekly, 1, 1, "2024-02-19", "2024-02-25", "2024-03-04"},
        {"2024-03-05", rpWeekly, 7, 1, "2024-02-25", "2024-03-02", "2024-03-10"},
        {"2024-03-03", rpWeekly, 7, 1, "2024-02-25", "2024-03-02", "2024-03-10"},
        {"2024-03-05", rpMonthly, 1, 1, "2024-02-01", "2024-02-29", "2024-04-01"},
        {"2024-01-01", rpMonthly, 1, 1, "2023-12-01", "2023-12-31", "2024-02-01"},
        {"2024-03-15", rpMonthly, 1, 15, "2024-02-15", "2024-03-14", "2024-04-15"},
        {"2024-03-14", rpMonthly, 1, 15, "2024-01-15", "2024-02-14", "2024-03-15"},
        // A billing day after the 28th falls on the month's last day where
        // the month is shorter.
        {"2024-03-05", rpMonthly, 1, 31, "2024-01-31", "2024-02-28", "2024-03-31"},
        {"2024-03-31", rpMonthly, 1, 31, "2024-02-29", "2024-03-30", "2024-04-30"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.today) + " period " + std::to_string(int(c.period)) + " week " +
                     std::to_string(c.weekStart) + " billing " + std::to_string(c.billingDay));
        Settings().WeekStartsOn = c.weekStart;
        Settings().MonthStartsOn = c.billingDay;
        Now = QDateTime(D(c.today), QTime(23, 59, 0));
        auto R = Order(roFile, c.period, rfCSV, QString());
        DayTime From, To;
        R->GetReportRange(From, To);
        EXPECT_EQ(From.date(), D(c.from));
        EXPECT_EQ(To.date(), D(c.to));
        // Due the day after the current period, delivered or not.
        EXPECT_EQ(R->GetDueDate().date(), D(c.due));
        R->LastRun = DayTime(To.datePart() + 1);
        EXPECT_EQ(R->GetDueDate().date(), D(c.due));
        EXPECT_EQ(R->NewRunContext().DateFrom.date(), D(c.from));
    }
}

TEST_F(AutoReportsTest, TablesHoldThePeriodsFiguresInTheirFixedOrder)
{
    Seed();
    // Daily JSON for Monday 4 March: the ignored hour and the excluded
    // application are left out; an application without description has an
    // empty cell.
    auto R = Order(roFile, rpDaily, rfJSON, QString());
    DayTime From, To;
    R->GetReportRange(From, To);
    const QByteArray Json = R->BuildReport(From, To, QStringLiteral("Flowtally"));
    EXPECT_EQ(JsonRows(Json, QStringLiteral("usage")),
              QStringList({"date=2024-03-04|recv=8500|sent=850|total=9350|user=alice",
                           "summary:date=|recv=8500|sent=850|total=9350|user=Total"}));
    EXPECT_EQ(JsonRows(Json, QStringLiteral("apps")),
              QStringList({"app=Firefox|recv=300|sent=30|total=330", "app=|recv=150|sent=15|total=165",
                           "summary:app=Total|recv=450|sent=45|total=495"}));
    EXPECT_EQ(JsonRows(Json, QStringLiteral("speed")),
              QStringList({"avg-in=1000|avg-out=500|date=2024-03-04|max-in=2000|max-out=900|ping=12|time=08:30:00"}));
    EXPECT_EQ(JsonRows(Json, QStringLiteral("uptime")).size(), 1);
    EXPECT_EQ(JsonRows(Json, QStringLiteral("downtime")).size(), 1);
    QStringList Ids;
    for (const QJsonValue &T : QJsonDocument::fromJson(Json).object().value(QStringLiteral("tables")).toArray())
        Ids << T.toObject().value(QStringLiteral("id")).toString();
    EXPECT_EQ(Ids, QStringList({"usage", "apps", "speed", "uptime", "downtime"}));

    // Weekly across the month boundary, Monday first: 26 Feb to 3 Mar.
    R->Period = rpWeekly;
    R->Content = rcUsage;
    R->GetReportRange(From, To);
    EXPECT_EQ(JsonRows(R->BuildReport(From, To, QString()), QStringLiteral("usage")),
              QStringList({"date=2024-02-29|recv=1000|sent=100|total=1100|user=alice",
                           "date=2024-03-01|recv=2000|sent=200|total=2200|user=alice",
                           "date=2024-03-03|recv=4000|sent=400|total=4400|user=bob",
                           "summary:date=|recv=7000|sent=700|total=7700|user=Total"}));
    // Monthly: February only.
    R->Period = rpMonthly;
    R->GetReportRange(From, To);
    EXPECT_EQ(JsonRows(R->BuildReport(From, To, QString()), QStringLiteral("usage")).last(),
              QStringLiteral("summary:date=|recv=1003|sent=103|total=1106|user=Total"));
    // A period without traffic: the header and a summary of zeros.
    Now = QDateTime(QDate(2025, 1, 10), QTime(9, 0));
    R->GetReportRange(From, To);
    EXPECT_EQ(JsonRows(R->BuildReport(From, To, QString()), QStringLiteral("usage")),
              QStringList({"summary:date=|recv=0|sent=0|total=0|user=Total"}));
    // No content: a document without tables.
    R->Content = 0;
    EXPECT_TRUE(QJsonDocument::fromJson(R->BuildReport(From, To, QString()))
                    .object()
                    .value(QStringLiteral("tables"))
                    .toArray()
                    .isEmpty());
    EXPECT_EQ(Database().LockDepth(), 0);
}

TEST_F(AutoReportsTest, CsvReportIsUtf8WithByteOrderMarkAndFiveCaptionedTables)
{
    Seed();
    AutoReports(); // the first use switches CSV to UTF-8 with BOM
    auto R = Order(roFile, rpDaily, rfCSV, Dir.filePath(QStringLiteral("report.csv")));
    ASSERT_TRUE(R->Run()) << R->LastError.toStdString();
    QFile F(R->Target);
    ASSERT_TRUE(F.open(QIODevice::ReadOnly));
    const QByteArray Data = F.readAll();
    ASSERT_TRUE(Data.startsWith("\xEF\xBB\xBF"));
    qsizetype Last = -1;
    for (const char *Caption : {"Usage Data", "Application Data", "Speed Test Data", "Uptime Data", "Downtime Data"}) {
        const qsizetype At = Data.indexOf(Caption);
        EXPECT_GT(At, Last) << Caption;
        Last = At;
    }
    EXPECT_TRUE(Data.contains("alice,2024-03-04,8500,850,9350")) << Data.constData();
}

TEST_F(AutoReportsTest, DatePlaceholdersAreReplacedInTableOrderWithoutRegardToCase)
{
    const auto Clock = [] { return QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)); };
    const QLocale L;
    const struct
    {
        QString target, expected;
    } cases[] = {
        {"%y%|%yy%|%yyyy%", "24|24|2024"},
        {"%m%|%mm%|%d%|%dd%", "3|03|5|05"},
        {"%h%|%hh%|%n%|%nn%|%s%|%ss%", "7|07|8|08|9|09"},
        {"%YYYY%-%Mm%-%dD%", "2024-03-05"},
        {"%mmm% %mmmm% %ddd% %dddd%", L.monthName(3, QLocale::ShortFormat) + ' ' + L.monthName(3, QLocale::LongFormat) +
                                          ' ' + L.dayName(2, QLocale::ShortFormat) + ' ' +
                                          L.dayName(2, QLocale::LongFormat)},
        {"/r/%x%-%yyyy", "/r/%x%-%yyyy"},
        {"100% done", "100% done"},
        {"plain", "plain"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TAutoReport::ExpandDatePlaceholders(c.target, Clock), c.expected) << c.target.toStdString();
}

TEST_F(AutoReportsTest, StoreLoadsByPeriodSavesUpperCaseGuidsAndNeverDeletes)
{
    // A row of an older version: lower-case name, CONTENT from the default.
    TempDatabase::Exec(QStringLiteral(
        "INSERT INTO AUTOREPORT (NAME, OUTPUT, PERIOD, FORMAT, TARGET, LAST_RUN) VALUES "
        "('{6f9619ff-8b86-d011-b42d-00c04fc964ff}', 2, 1, 4, 'http://127.0.0.1:1/', '2024-02-26')"));
    TempDatabase::Exec(QStringLiteral(
        "INSERT INTO AUTOREPORT (NAME, OUTPUT, PERIOD, FORMAT, TARGET, LAST_RUN, CONTENT) VALUES "
        "('{11111111-2222-3333-4444-555555555555}', 1, 2, 1, '/tmp/m.csv', '1899-12-30', 31), "
        "('{AAAAAAAA-2222-3333-4444-555555555555}', 0, 0, 0, 'a@example.org', '2024-03-05', 4), "
        "('not a guid', 0, 0, 0, 'x', '2024-03-05', 4)"));
    TAutoReports &List = AutoReports();
    List.Load();
    ASSERT_EQ(List.Count(), 3);
    EXPECT_EQ(List[0]->Period, rpDaily);
    EXPECT_EQ(List[0]->Content, rcSpeed);
    EXPECT_EQ(List[0]->LastRun.date(), QDate(2024, 3, 5));
    EXPECT_EQ(List[1]->Period, rpWeekly);
    EXPECT_EQ(List[1]->Output, roHttpPost);
    EXPECT_EQ(List[1]->Format, rfJSON);
    EXPECT_EQ(List[1]->Content, rcUsage | rcApps);
    EXPECT_EQ(List[1]->NameText(), QStringLiteral("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    EXPECT_EQ(List[2]->Content, kAllReportContents);
    EXPECT_EQ(List[2]->LastRun.value(), 0.0);
    EXPECT_FALSE(List[0]->Busy);

    List[1]->LastRun = DayTime::encodeDate(2024, 3, 4);
    List.Items.erase(List.Items.begin()); // gone from the list, not from the table
    List.Save();
    EXPECT_EQ(TempDatabase::Rows(QStringLiteral("SELECT NAME, LAST_RUN, CONTENT FROM AUTOREPORT ORDER BY NAME")),
              QStringList({"not a guid|2024-03-05|4", "{11111111-2222-3333-4444-555555555555}|1899-12-30|31",
                           "{6F9619FF-8B86-D011-B42D-00C04FC964FF}|2024-03-04|3",
                           "{AAAAAAAA-2222-3333-4444-555555555555}|2024-03-05|4"}));

    // Delete removes the row; a running order is refused.
    EXPECT_TRUE(List.Delete(List[1]));
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM AUTOREPORT WHERE NAME LIKE '{1111%'")), "0");
    List[0]->Busy = true;
    EXPECT_THROW(List.Delete(List[0]), EAutoReportException);
    List[0]->Busy = false;
    EXPECT_EQ(List.Count(), 1);
    // A row deleted elsewhere leaves the list as it is.
    TempDatabase::Exec(QStringLiteral("DELETE FROM AUTOREPORT WHERE NAME LIKE '{6F96%'"));
    EXPECT_FALSE(List.Delete(List[0]));
    EXPECT_EQ(List.Count(), 1);
}

TEST_F(AutoReportsTest, SchedulerRunsOncePerPeriodRetriesAFailureAtEveryCheckAndKeepsLastRunOverARestart)
{
    Seed();
    TAutoReports &List = AutoReports();
    TAutoReport *Good =
        List.Add(Order(roFile, rpDaily, rfCSV, Dir.filePath(QStringLiteral("daily-%yyyy%%mm%%dd%.csv")), rcUsage));
    TAutoReport *Bad = List.Add(Order(roFile, rpWeekly, rfCSV, Dir.filePath(QStringLiteral("missing/weekly.csv"))));
    std::mutex ClockLock; // the run threads read the clock while the test moves it
    const auto SetNow = [&](const QDateTime &Time) {
        std::lock_guard<std::mutex> Hold(ClockLock);
        Now = Time;
    };
    List.Clock = [&] {
        std::lock_guard<std::mutex> Hold(ClockLock);
        return Now;
    };

    // A new daily order runs at the next check and reports yesterday.
    List.CheckDue();
    EXPECT_TRUE(Good->Busy);
    EXPECT_TRUE(Bad->Busy);
    EXPECT_FALSE(Bad->StartIfDue()) << "not while its run goes on";
    ASSERT_TRUE(List.WaitIdle(test::kReadyMs));
    EXPECT_FALSE(Good->Busy);
    EXPECT_EQ(Good->LastError, QString());
    EXPECT_EQ(Good->LastRun.date(), QDate(2024, 3, 5));
    QFile F(Dir.filePath(QStringLiteral("daily-20240305.csv")));
    ASSERT_TRUE(F.open(QIODevice::ReadOnly));
    EXPECT_EQ(DaysReported(F.readAll()), std::pair(QStringLiteral("2024-03-04"), QStringLiteral("2024-03-04")));
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT LAST_RUN FROM AUTOREPORT WHERE PERIOD = 0")), "2024-03-05");
    // A run that fails leaves LastRun unchanged, its reason in LastError.
    EXPECT_TRUE(Bad->LastError.startsWith(QStringLiteral("The folder of the file "))) << Bad->LastError.toStdString();
    EXPECT_EQ(Bad->LastRun.value(), 0.0);

    // Each following check, a minute apart, starts the failed one again and
    // nothing more of the delivered one.
    for (int Minute = 1; Minute <= 3; ++Minute) {
        SCOPED_TRACE(Minute);
        SetNow(QDateTime(QDate(2024, 3, 5), QTime(10, Minute)));
        List.CheckDue();
        EXPECT_FALSE(Good->Busy);
        EXPECT_TRUE(Bad->Busy);
        ASSERT_TRUE(List.WaitIdle(test::kReadyMs));
        EXPECT_TRUE(Bad->LastError.startsWith(QStringLiteral("The folder of the file ")));
        EXPECT_EQ(Bad->LastRun.value(), 0.0);
    }
    // Once it can be delivered, the next check does; the error is gone.
    ASSERT_TRUE(QDir(Dir.path()).mkdir(QStringLiteral("missing")));
    SetNow(QDateTime(QDate(2024, 3, 5), QTime(10, 4)));
    List.CheckDue();
    ASSERT_TRUE(List.WaitIdle(test::kReadyMs));
    EXPECT_EQ(Bad->LastError, QString());
    EXPECT_EQ(Bad->LastRun.date(), QDate(2024, 3, 4)); // the week's first day, Monday
    QFile W(Dir.filePath(QStringLiteral("missing/weekly.csv")));
    ASSERT_TRUE(W.open(QIODevice::ReadOnly));
    EXPECT_EQ(DaysReported(W.readAll()), std::pair(QStringLiteral("2024-02-29"), QStringLiteral("2024-03-03")));
    W.close();
    // No temporary file is left behind.
    EXPECT_EQ(QDir(Dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // After a restart the stored LastRun holds: the daily order waits for
    // the next day, the weekly one, delivered on Monday, starts nothing on
    // Wednesday and runs on the next Monday for the week just ended.
    FreeAutoReports();
    AutoReports().Clock = [this] { return Now; };
    AutoReports().Load();
    ASSERT_EQ(AutoReports().Count(), 2);
    EXPECT_EQ(AutoReports()[0]->LastRun.date(), QDate(2024, 3, 5));
    AutoReports().CheckDue();
    EXPECT_FALSE(AutoReports().AnyBusy());
    Now = QDateTime(QDate(2024, 3, 6), QTime(0, 1));
    AutoReports().CheckDue();
    EXPECT_TRUE(AutoReports()[0]->Busy);
    EXPECT_FALSE(AutoReports()[1]->Busy);
    ASSERT_TRUE(AutoReports().WaitIdle(test::kReadyMs));
    EXPECT_TRUE(QFile::exists(Dir.filePath(QStringLiteral("daily-20240306.csv"))));
    Now = QDateTime(QDate(2024, 3, 11), QTime(0, 1));
    AutoReports().CheckDue();
    EXPECT_TRUE(AutoReports()[1]->Busy);
    ASSERT_TRUE(AutoReports().WaitIdle(test::kReadyMs));
    EXPECT_EQ(AutoReports()[1]->LastRun.date(), QDate(2024, 3, 11));
    ASSERT_TRUE(W.open(QIODevice::ReadOnly));
    EXPECT_EQ(DaysReported(W.readAll()), std::pair(QStringLiteral("2024-03-04"), QStringLiteral("2024-03-05")));
}

TEST_F(AutoReportsTest, FileTargetIsReplacedWholeButNeverThroughALinkOrIntoAMissingFolder)
{
    auto R = Order(roFile, rpDaily, rfTXT, Dir.filePath(QStringLiteral("%YYYY%-%MM%-%dd% %x%.txt")), rcUsage);
    QFile Old(Dir.filePath(QStringLiteral("2024-03-05 %x%.txt")));
    ASSERT_TRUE(Old.open(QIODevice::WriteOnly));
    Old.write(QByteArray(100000, 'x'));
    Old.close();
    ASSERT_TRUE(R->Run()) << R->LastError.toStdString();
    ASSERT_TRUE(Old.open(QIODevice::ReadOnly));
    const QByteArray Written = Old.readAll();
    Old.close();
    EXPECT_TRUE(Written.startsWith("\xEF\xBB\xBF"));
    EXPECT_FALSE(Written.contains("xxxx"));

    // Environment references are expanded after the dates.
    qputenv("FLOWTALLY_REPORT_DIR", Dir.path().toUtf8());
    R->Target = QStringLiteral("${FLOWTALLY_REPORT_DIR}/env-%d%.txt");
    EXPECT_TRUE(R->Run()) << R->LastError.toStdString();
    EXPECT_TRUE(QFile::exists(Dir.filePath(QStringLiteral("env-5.txt"))));
    qunsetenv("FLOWTALLY_REPORT_DIR");

    // A link at the target is not followed, and its file stays as it was.
    const QString Victim = Dir.filePath(QStringLiteral("victim"));
    QFile V(Victim);
    ASSERT_TRUE(V.open(QIODevice::WriteOnly));
    V.write("keep");
    V.close();
    ASSERT_TRUE(QFile::link(Victim, Dir.filePath(QStringLiteral("link.txt"))));
    R->Target = Dir.filePath(QStringLiteral("link.txt"));
    EXPECT_FALSE(R->Run());
    EXPECT_EQ(R->LastError, QStringLiteral("Cannot create the file %1 (not a regular file)").arg(R->Target));
    ASSERT_TRUE(V.open(QIODevice::ReadOnly));
    EXPECT_EQ(V.readAll(), QByteArray("keep"));

    R->Target = Dir.filePath(QStringLiteral("no/such/folder.txt"));
    EXPECT_FALSE(R->Run());
    EXPECT_EQ(R->LastError,
              QStringLiteral("The folder of the file %1 does not exist (No such file or directory)").arg(R->Target));
    EXPECT_EQ(QDir(Dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 4);
}

TEST_F(AutoReportsTest, HttpPostSucceedsFor200To204AndNamesTheFailure)
{
    Seed();
    LocalHttp Server;
    ASSERT_GT(Server.Port, 0);
    auto R = Order(roHttpPost, rpDaily, rfCSV, Server.Url("/report"), rcUsage);
    DayTime From, To;
    R->GetReportRange(From, To);
    const QByteArray Expected = R->BuildReport(From, To, QString());

    Server.Status = 200;
    EXPECT_TRUE(R->Run()) << R->LastError.toStdString();
    EXPECT_EQ(Server.Body(), Expected);
    EXPECT_EQ(Server.ContentType(), QByteArray("text/csv; charset=utf-8"));

    Server.Status = 204;
    EXPECT_TRUE(R->Run()) << R->LastError.toStdString();
    EXPECT_EQ(R->LastError, QString());

    Server.Status = 404;
    EXPECT_FALSE(R->Run());
    EXPECT_EQ(R->LastError, QStringLiteral("HTTP POST %1: 404 Not Found").arg(R->Target));

    // A redirection is not followed.
    Server.Status = 301;
    const int Before = Server.Requests();
    EXPECT_FALSE(R->Run());
    EXPECT_EQ(R->LastError, QStringLiteral("HTTP POST %1: 301 Moved Permanently").arg(R->Target));
    EXPECT_EQ(Server.Requests(), Before + 1);

    const int Closed = ClosedPort();
    R->Target = QStringLiteral("http://127.0.0.1:%1/").arg(Closed);
    EXPECT_FALSE(R->Run());
    EXPECT_TRUE(R->LastError.startsWith(
        QStringLiteral("HTTP POST %1: 127.0.0.1:%2 refused the connection (").arg(R->Target).arg(Closed)))
        << R->LastError.toStdString();

    // Only http and https; a password in the address is not shown.
    R->Target = QStringLiteral("ftp://127.0.0.1/x");
    EXPECT_FALSE(R->Run());
    EXPECT_TRUE(R->LastError.startsWith(
        QStringLiteral("HTTP POST ftp://127.0.0.1/x: 127.0.0.1 is not an address the program can use (")))
        << R->LastError.toStdString();
    R->Target = QStringLiteral("http://user:secret@127.0.0.1:%1/").arg(ClosedPort());
    EXPECT_FALSE(R->Run());
    EXPECT_FALSE(R->LastError.contains(QStringLiteral("secret"))) << R->LastError.toStdString();
}

// A failed delivery reads in the user's language, the system's or
// libcurl's own words after it.
TEST_F(AutoReportsTest, DeliveryFailuresReadInTheUsersLanguage)
{
    const int Closed = ClosedPort();
    const QString Post = QStringLiteral("http://127.0.0.1:%1/in").arg(Closed);
    const QString Missing = Dir.filePath(QStringLiteral("gone/auto-%yyyy%.csv"));
    const QString Written = Dir.filePath(QStringLiteral("gone/auto-2024.csv"));
    const struct
    {
        const char *Language;
        TAutoReportOutput Output;
        QString Target, Starts;
    } Cases[] = {
        {"German", roFile, Missing, QStringLiteral("Der Ordner der Datei %1 existiert nicht (").arg(Written)},
        {"French", roFile, Missing, QStringLiteral("Le dossier du fichier %1 n'existe pas (").arg(Written)},
        {"German", roHttpPost, Post,
         QStringLiteral("HTTP POST %1: 127.0.0.1:%2 hat die Verbindung abgelehnt (").arg(Post).arg(Closed)},
        {"French", roHttpPost, Post,
         QStringLiteral("HTTP POST %1: 127.0.0.1:%2 a refusé la demande de connexion (").arg(Post).arg(Closed)},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(std::string(C.Language) + " " + C.Target.toStdString());
        Lang().SetLanguage(QString::fromUtf8(C.Language));
        auto R = Order(C.Output, rpDaily, rfCSV, C.Target, rcUsage);
        EXPECT_FALSE(R->Run());
        Lang().SetLanguage(QStringLiteral("English"));
        EXPECT_TRUE(R->LastError.startsWith(C.Starts)) << R->LastError.toStdString();
        // The detail follows, whole, in parentheses.
        EXPECT_TRUE(R->LastError.endsWith(QLatin1Char(')')) && R->LastError.size() > C.Starts.size() + 1)
            << R->LastError.toStdString();
    }
}

// A run whose POST waits on a server that never answers (with a time-out of
// minutes) ends at once when the run is stopped, as the end of the program
// stops every run, and says it was cancelled.
TEST_F(AutoReportsTest, HttpPostThatWaitsOnTheServerEndsWhenTheRunIsStopped)
{
    Seed();
    test::SilentServer Server;
    ASSERT_GT(Server.Port(), 0);
    auto R = Order(roHttpPost, rpDaily, rfCSV, QStringLiteral("http://127.0.0.1:%1/report").arg(Server.Port()), rcUsage);
    TAutoReportRunContext Context;
    R->GetReportRange(Context.DateFrom, Context.DateTo);
    Context.HttpTimeoutSeconds = 10 * 60;
    TAutoReportThread Run(R.get(), DayTime(), Context);
    Run.start();
    ASSERT_TRUE(Server.WaitArrived()) << "the POST never connected";
    Run.Cancel.Stop();
    const bool Ended = Run.wait(test::kReadyMs);
    if (!Ended)
        Run.wait();
    ASSERT_TRUE(Ended) << "the POST still waits on the server";
    EXPECT_FALSE(Run.Success);
    EXPECT_EQ(Run.LastError, QStringLiteral("HTTP POST %1: %2").arg(R->Target, ETransferCancelled().message()));
}

// A run whose file target lies on a mount that hangs (a FUSE file system
// whose server never answers) ends at once when the run is stopped, as the
// end of the program stops every run: the write is abandoned and says it
// was cancelled.
TEST_F(AutoReportsTest, AFileTargetOnAHungMountEndsWhenTheRunIsStopped)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a FUSE file system";
    const int Fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (Fuse < 0)
        GTEST_SKIP() << "no /dev/fuse: " << std::strerror(errno);
    const QString Mount = Dir.filePath(QStringLiteral("hung"));
    ASSERT_TRUE(QDir().mkpath(Mount));
    const QByteArray Options = QStringLiteral("fd=%1,rootmode=40000,user_id=0,group_id=0").arg(Fuse).toLatin1();
    if (::mount("hung", QFile::encodeName(Mount).constData(), "fuse", MS_NOSUID | MS_NODEV, Options.constData()) != 0) {
        const int Error = errno;
        ::close(Fuse);
        GTEST_SKIP() << "cannot mount a FUSE file system: " << std::strerror(Error);
    }
    // Nothing ever reads the device: every request to the mount waits. When
    // the device closes, they fail, and the mount goes.
    bool Closed = false;
    const auto Release = qScopeGuard([&] {
        if (!Closed)
            ::close(Fuse);
        ::umount2(QFile::encodeName(Mount).constData(), MNT_DETACH);
    });
    auto R = Order(roFile, rpDaily, rfTXT, Mount + QStringLiteral("/report.txt"), rcUsage);
    TAutoReportRunContext Context;
    R->GetReportRange(Context.DateFrom, Context.DateTo);
    TAutoReportThread Run(R.get(), DayTime(), Context);
    Run.start();
    // The run's write waits on the mount once a thread of this process
    // waits for the file system's answer.
    const auto WaitsOnMount = [] {
        for (const QString &Task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile Chan(QStringLiteral("/proc/self/task/%1/wchan").arg(Task));
            if (Chan.open(QIODevice::ReadOnly) && Chan.readAll().contains("fuse"))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(test::PollUntil(WaitsOnMount, test::kReadyMs, 10)) << "nothing waits on the mount";
    EXPECT_FALSE(Run.isFinished());
    Run.Cancel.Stop();
    const bool Ended = Run.wait(test::kReadyMs);
    if (!Ended) {
        ::close(Fuse); // lets the write fail, so the test can end
        Closed = true;
        Run.wait();
    }
    ASSERT_TRUE(Ended) << "the run still waits on the hung mount";
    EXPECT_FALSE(Run.Success);
    EXPECT_EQ(Run.LastError, QStringLiteral("%1: %2").arg(R->Target, ETransferCancelled().message()));
}

TEST_F(AutoReportsTest, EmailCarriesHtmlAsTheBodyAndCsvAsAnAttachment)
{
    Seed();
    test::LocalSmtp Smtp;
    if (!Smtp.Missing().empty())
        GTEST_SKIP() << Smtp.Missing();
    ASSERT_TRUE(Smtp.Ok()) << Smtp.Error();
    Settings().SmtpHost = QStringLiteral("127.0.0.1:%1").arg(Smtp.Port());
    Settings().SmtpConn = 0;
    Settings().SmtpAuto = false;
    auto R = Order(roEmail, rpDaily, rfHTM, QStringLiteral("one@example.org, two@example.org"), rcUsage);
    ASSERT_TRUE(R->Run()) << R->LastError.toStdString();
    QJsonObject M = Smtp.WaitFor(1);
    const QString Subject =
        QStringLiteral("[%1] Flowtally Daily report").arg(GetOSUtil().GetComputerName());
    EXPECT_EQ(M.value(QStringLiteral("subject")).toString(), Subject);
    EXPECT_EQ(M.value(QStringLiteral("to")).toArray().size(), 2);
    EXPECT_EQ(M.value(QStringLiteral("body_type")).toString(), QStringLiteral("text/html"));
    EXPECT_TRUE(M.value(QStringLiteral("body")).toString().contains(QStringLiteral("Usage Data")));
    EXPECT_TRUE(M.value(QStringLiteral("attachments")).toArray().isEmpty());

    R->Format = rfCSV;
    R->Period = rpMonthly;
    ASSERT_TRUE(R->Run()) << R->LastError.toStdString();
    M = Smtp.WaitFor(2);
    EXPECT_EQ(M.value(QStringLiteral("subject")).toString(),
              QStringLiteral("[%1] Flowtally Monthly report").arg(GetOSUtil().GetComputerName()));
    const QJsonArray Files = M.value(QStringLiteral("attachments")).toArray();
    ASSERT_EQ(Files.size(), 1);
    EXPECT_EQ(Files[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Flowtally.csv"));
    EXPECT_EQ(Files[0].toObject().value(QStringLiteral("type")).toString(), QStringLiteral("text/csv"));
    const QByteArray Csv = QByteArray::fromBase64(Files[0].toObject().value(QStringLiteral("data")).toString().toLatin1());
    EXPECT_TRUE(Csv.contains("alice,2024-02-29,1000,100,1100")) << Csv.constData();

    // A refusal of the server is the run's error.
    R->Target = QStringLiteral("nobody@example.org");
    EXPECT_FALSE(R->Run());
    EXPECT_FALSE(R->LastError.isEmpty());
}

// Due while the whole day of LastRun differs from the first day of the
// current period, a LastRun after today included.
TEST_F(AutoReportsTest, DueWhileLastRunIsNotTheCurrentPeriodsFirstDay)
{
    const struct
    {
        TAutoReportPeriod period;
        const char *now;
        const char *lastRun; // empty: never
        bool due;
    } cases[] = {
        {rpDaily, "2024-03-05", "", true},
        {rpDaily, "2024-03-05", "2024-03-05", false}, // delivered today (yesterday's report)
        {rpDaily, "2024-03-05", "2024-03-04", true},
        {rpDaily, "2024-03-05", "2024-03-01", true},
        {rpDaily, "2024-03-05", "2024-03-07", true},  // after today: it differs
        {rpWeekly, "2024-03-06", "2024-03-04", false}, // delivered on Monday, checked on Wednesday
        {rpWeekly, "2024-03-11", "2024-03-04", true},  // the next Monday
        {rpWeekly, "2024-03-06", "2024-03-05", true},
        {rpWeekly, "2024-03-10", "2024-03-11", true},
        {rpMonthly, "2024-03-31", "2024-03-01", false},
        {rpMonthly, "2024-04-01", "2024-03-01", true},
        {rpMonthly, "2024-03-31", "2024-04-01", true},
    };
    TAutoReports &List = AutoReports();
    TAutoReport *R = List.Add(Order(roFile, rpDaily, rfTXT, Dir.filePath(QStringLiteral("due.txt")), rcUsage));
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.now) + " last " + c.lastRun);
        R->Period = c.period;
        R->LastRun = *c.lastRun ? DayTime::fromDate(D(c.lastRun)) : DayTime();
        Now = QDateTime(D(c.now), QTime(0, 1));
        EXPECT_EQ(R->StartIfDue(), c.due);
        ASSERT_TRUE(List.WaitIdle(test::kReadyMs));
        EXPECT_EQ(R->LastError.toStdString(), "");
        DayTime From, To;
        R->GetCurrentPeriod(DayTime::fromDateTime(Now), From, To);
        EXPECT_EQ(R->LastRun.date(), c.due ? From.date() : D(c.lastRun));
    }
}

// Whatever was delivered before (days off, another period, a clock set
// back), a run reports the period before the current one, and only that.
TEST_F(AutoReportsTest, ARunReportsThePreviousPeriodOnly)
{
    SeedEveryDay();
    const QString Target = Dir.filePath(QStringLiteral("report.csv"));
    // The checks of one order, in order; the period is changed before each.
    // A check that delivers names the first and last day reported.
    struct Step
    {
        TAutoReportPeriod period;
        const char *now;
        const char *from, *to; // empty: nothing is due
    };
    const std::vector<std::pair<const char *, std::vector<Step>>> Cases = {
        {"a machine off for three days",
         {{rpDaily, "2024-03-05 08:00", "2024-03-04", "2024-03-04"},
          {rpDaily, "2024-03-09 09:00", "2024-03-08", "2024-03-08"},
          {rpDaily, "2024-03-09 09:01", "", ""},
          {rpDaily, "2024-03-10 00:01", "2024-03-09", "2024-03-09"}}},
        {"daily to weekly",
         {{rpDaily, "2024-03-12 08:00", "2024-03-11", "2024-03-11"},
          {rpWeekly, "2024-03-13 09:00", "2024-03-04", "2024-03-10"},
          {rpWeekly, "2024-03-17 23:00", "", ""},
          {rpWeekly, "2024-03-18 00:01", "2024-03-11", "2024-03-17"}}},
        {"monthly to daily",
         {{rpMonthly, "2024-03-01 08:00", "2024-02-01", "2024-02-29"},
          {rpDaily, "2024-03-13 09:00", "2024-03-12", "2024-03-12"},
          {rpDaily, "2024-03-13 23:59", "", ""}}},
        {"a clock set back by a day",
         {{rpDaily, "2024-03-12 08:00", "2024-03-11", "2024-03-11"},
          {rpDaily, "2024-03-11 08:05", "2024-03-10", "2024-03-10"},
          {rpDaily, "2024-03-11 23:59", "", ""},
          {rpDaily, "2024-03-12 00:01", "2024-03-11", "2024-03-11"}}},
    };
    for (const auto &[Name, Steps] : Cases) {
        SCOPED_TRACE(Name);
        FreeAutoReports();
        TempDatabase::Exec(QStringLiteral("DELETE FROM AUTOREPORT"));
        AutoReports().Clock = [this] { return Now; };
        AutoReports().Add(Order(roFile, rpDaily, rfCSV, Target, rcUsage));
        for (const Step &S : Steps) {
            SCOPED_TRACE(S.now);
            // Each check as after a restart: the order as stored.
            FreeAutoReports();
            AutoReports().Clock = [this] { return Now; };
            AutoReports().Load();
            ASSERT_EQ(AutoReports().Count(), 1);
            TAutoReport *R = AutoReports()[0];
            if (R->Period != S.period) {
                R->Period = S.period;
                AutoReports().Save();
            }
            QFile::remove(Target);
            Now = QDateTime::fromString(QString::fromLatin1(S.now), QStringLiteral("yyyy-MM-dd HH:mm"));
            AutoReports().CheckDue();
            ASSERT_TRUE(AutoReports().WaitIdle(test::kReadyMs));
            EXPECT_EQ(R->LastError.toStdString(), "");
            QFile F(Target);
            EXPECT_EQ(F.exists(), *S.from != 0);
            if (!*S.from)
                continue;
            ASSERT_TRUE(F.open(QIODevice::ReadOnly));
            EXPECT_EQ(DaysReported(F.readAll()), std::pair(QString::fromLatin1(S.from), QString::fromLatin1(S.to)));
        }
    }
}

