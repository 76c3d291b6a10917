// A monthly scheduled report over a database holding five years of hourly
// usage for four adapters (one of them the applications' adapter) with 500
// applications: the whole document, all five tables, in each format. The
// target is under 200 ms per report.
#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "reporting/Core.AutoReports.h"

#include <QTemporaryDir>

#include "BenchGuard.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace flowtally;

namespace {

// Counted back from the current date, so the filled days move along with the day the benchmark
// runs.
constexpr int kYears = 5;
constexpr int kApps = 500;
// Rows in PROCESS_USAGE for each hour of the applications' adapter: 288 a day, about 526,000 over
// the five years.
constexpr int kAppsPerHour = 12;

// Made once for every benchmark of this file.
struct BigDatabase
{
    // Members are destroyed after the destructor's body, so the folder is removed once the
    // database in it has been closed.
    QTemporaryDir Dir;

    BigDatabase()
    {
        // A database that is already open is let go first, so that Database() below opens the new
        // file.
        FreeDatabase();
        SetDatabaseFileName(Dir.filePath(QStringLiteral("big.db3")));
        TFlowtallyDB &Db = Database();
        DBLocker Lock(Db);
        Db.BeginTransaction();
        // The ids are fixed here because the usage rows further down refer to them by number.
        Db.ExecSQL(QStringLiteral(
            "INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Wired', 1), "
            "(2, 'wlan0', 0, 'Radio', 1), (3, 'usb0', 0, 'Phone', 1), "
            "(4, '{03601C0F-0C5E-4B17-8CCF-C6064A780364}', 3, 'Applications', 1);"
            "INSERT INTO USER (ID, NAME) VALUES (1, 'alice'), (2, 'bob')"));
        Db.Prepare(QStringLiteral("INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC, FILE_BASE, EXCLUDED) "
                                  "VALUES (:ID, :NAME, :DESC, :BASE, 0)"));
        for (int App = 1; App <= kApps; ++App) {
            Db.BindIntByName(QStringLiteral("ID"), App);
            Db.BindTextByName(QStringLiteral("NAME"), QStringLiteral("/usr/bin/app%1").arg(App));
            Db.BindTextByName(QStringLiteral("DESC"), QStringLiteral("Application %1").arg(App));
            Db.BindTextByName(QStringLiteral("BASE"), QStringLiteral("app%1").arg(App));
            Db.ExecPrepared();
        }
        Db.CloseQuery();
        const QDate First = QDate::currentDate().addYears(-kYears);
        // Day stays below Days, so the rows run from this date five years ago up to yesterday.
        const int Days = int(First.daysTo(QDate::currentDate()));
        qint64 UsageId = 0;
        Db.Prepare(QStringLiteral("INSERT INTO USAGE (ID, ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                                  "VALUES (:ID, :ADAPTER, :USER, :DAY, :HOUR, :IN, :OUT)"));
        for (int Day = 0; Day < Days; ++Day) {
            const DayTime Date = DayTime::fromDate(First.addDays(Day));
            for (int Hour = 0; Hour < 24; ++Hour)
                for (int Adapter = 1; Adapter <= 4; ++Adapter) {
                    // Ids are counted here instead of being left to the database, and the adapters
                    // must stay the innermost loop: hour 0 of the first day takes ids 1 to 4, hour
                    // 1 takes 5 to 8, so adapter 4 gets the multiples of 4 that the PROCESS_USAGE
                    // fill steps through.
                    Db.BindInt64ByName(QStringLiteral("ID"), ++UsageId);
                    Db.BindIntByName(QStringLiteral("ADAPTER"), Adapter);
                    // Even hours belong to user 1 and odd hours to user 2.
                    Db.BindIntByName(QStringLiteral("USER"), 1 + (Hour & 1));
                    Db.BindDateByName(QStringLiteral("DAY"), Date);
                    Db.BindIntByName(QStringLiteral("HOUR"), Hour);
                    Db.BindInt64ByName(QStringLiteral("IN"), 1000000 + Day * 7 + Hour);
                    Db.BindInt64ByName(QStringLiteral("OUT"), 100000 + Hour);
                    Db.ExecPrepared();
                }
        }
        Db.CloseQuery();
        // The applications' adapter rows are every fourth, ids 4, 8, ...
        Db.Prepare(QStringLiteral("INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) "
                                  "VALUES (:USAGE, :PROCESS, :IN, :OUT)"));
        for (qint64 Id = 4, N = 0; Id <= UsageId; Id += 4, ++N)
            for (int K = 0; K < kAppsPerHour; ++K) {
                Db.BindInt64ByName(QStringLiteral("USAGE"), Id);
                // The processes are dealt out in turn, twelve to an hour, wrapping at 500. The
                // first hour takes 1 to 12; the one with N = 41 starts at 492 and takes 493 to
                // 500, then 1 to 4. Twelve neighbours never repeat within 500, so no process
                // appears twice in one hour.
                Db.BindIntByName(QStringLiteral("PROCESS"), int((N * kAppsPerHour + K) % kApps) + 1);
                Db.BindInt64ByName(QStringLiteral("IN"), 5000 + K);
                Db.BindInt64ByName(QStringLiteral("OUT"), 500 + K);
                Db.ExecPrepared();
            }
        Db.CloseQuery();
        // These rows are derived from USAGE, so it must be filled first. Adapter 1 has one row an
        // hour: filtering on one hour gives one speed test and one downtime a day, and leaving the
        // hour open gives an uptime row for each hour. The ping total 3600 over 360 pings averages
        // 10, equal to the best ping.
        Db.ExecSQL(QStringLiteral(
            "INSERT INTO SPEEDTEST (TIMESTAMP, PING, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT) "
            "SELECT DAY || ' 12:00:00', 20, 1000000, 100000, 2000000, 200000 FROM USAGE WHERE ADAPTER_ID = 1 AND HOUR = 12;"
            "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT) "
            "SELECT DAY, HOUR, 10, 3600, 360 FROM USAGE WHERE ADAPTER_ID = 1;"
            "INSERT INTO DOWNTIME (DAY, STARTED, DURATION) SELECT DAY, '03:00:00', 30 FROM USAGE "
            "WHERE ADAPTER_ID = 1 AND HOUR = 3"));
        Db.Commit();
        // Set explicitly, so that the report does not depend on settings left from elsewhere.
        Settings().MonthStartsOn = 1;
        Settings().WeekStartsOn = 1;
    }
    ~BigDatabase()
    {
        // The reports are released while the database is still there.
        FreeAutoReports();
        FreeDatabase();
        SetDatabaseFileName(QString());
    }
};

BigDatabase &Big()
{
    // Built on the first call and kept until the program exits, so the long fill happens once
    // however many formats are run.
    static BigDatabase Db;
    return Db;
}

void BM_MonthlyReport(benchmark::State &State)
{
    // Called for its effect only. It stands before the timed loop, so the fill does not count
    // towards the first format's time.
    Big();
    TAutoReport Report;
    Report.Period = rpMonthly;
    Report.Format = TAutoReportFormat(State.range(0));
    Report.Content = kAllReportContents;
    DayTime From, To;
    // The range is worked out once, so the loop times only the building of the document.
    Report.GetReportRange(From, To);
    qint64 Bytes = 0;
    for (auto _ : State) {
        const QByteArray Data = Report.BuildReport(From, To, QStringLiteral("Flowtally"));
        Bytes = Data.size();
        benchmark::DoNotOptimize(Data.constData());
    }
    // The size of the last document built, shown beside the time to compare formats.
    State.counters["bytes"] = double(Bytes);
}
// The range runs through every integer from rfHTM to rfJSON, both included, and each is cast to a
// format above.
GUARDED_BENCHMARK(BM_MonthlyReport)->DenseRange(rfHTM, rfJSON)->Unit(benchmark::kMillisecond);

} // namespace
