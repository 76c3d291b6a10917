// The usage frames over five years of hourly usage for four adapters (one of
// them the Applications item) and 500 applications, ten of them active in
// every hour: expanding a month row into its days (target: under 20 ms) and
// filling the Applications list for one year (target: under 100 ms); the
// usage report window opened on its Per Day tab (target: under 300 ms) and
// switched to Per Month (target: under 50 ms).
#include "BenchApp.h"

#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "reporting/GUI.GeneralUsageFrame.h"
#include "reporting/GUI.ProcessUsageFrame.h"
#include "reporting/GUI.UsageReport.h"

#include <QTabWidget>

#include <QTemporaryDir>
#include "BenchGuard.h"

#include <benchmark/benchmark.h>

using namespace flowtally;

namespace {

// Builds a large usage database in a temporary folder and times the usage frames and the report
// window on it. Data() creates it on the first call and keeps it until the process ends, so the
// benchmarks share one set of rows. The constructor points the global database at the temporary
// file, and the destructor frees it and clears the name. Benchmarks make the application object
// first, then the data, then their frame or window, and undo a timed expansion or tab change while
// the timer is paused.
class UsageDatabase
{
public:
    UsageDatabase()
    {
        // Lets go of any database already open, so that the call to Database() below opens the
        // file named next.
        FreeDatabase();
        SetDatabaseFileName(m_dir.filePath(QStringLiteral("usage.db3")));
        TFlowtallyDB &db = Database();
        DBLocker lock(db);
        // One transaction around the bulk inserts; otherwise each statement would be committed to
        // disk by itself.
        db.BeginTransaction();
        db.ExecSQL(QStringLiteral(
            "INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Wired', 1), "
            "(2, 'eth1', 0, 'Dock', 1), (3, 'wlan0', 0, 'Radio', 1), "
            "(4, '{03601C0F-0C5E-4B17-8CCF-C6064A780364}', 3, 'Applications', 1)"));
        db.ExecSQL(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'alice')"));
        // 1 January 2020 plus 1826 days, every hour, every adapter.
        db.ExecSQL(QStringLiteral(
            "WITH RECURSIVE H(N) AS (SELECT 0 UNION ALL SELECT N + 1 FROM H WHERE N < 43823) "
            "INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
            "SELECT A.ID, 1, date('2020-01-01', '+' || (N / 24) || ' days'), N % 24, "
            "1000 + (N * 7919 + A.ID * 104729) % 5000000, 100 + (N * 31 + A.ID) % 400000 FROM H, ADAPTER A"));
        // IDs 1 to 500, the range the formula of the next insert yields. The hourly insert above
        // makes 43,824 hours (1826 * 24) for each of four adapters, 175,296 rows, the last on 30
        // December 2024.
        db.ExecSQL(QStringLiteral(
            "WITH RECURSIVE P(N) AS (SELECT 1 UNION ALL SELECT N + 1 FROM P WHERE N < 500) "
            "INSERT INTO PROCESS (ID, FILE_NAME, FILE_BASE, FILE_DESC, EXCLUDED) "
            "SELECT N, '/usr/bin/app' || N, 'app' || N, 'Application ' || N, 0 FROM P"));
        // Needs the USAGE rows in place, since it selects from them. Each hour of adapter 4 gets
        // ten different applications, because ten steps of 50 just fill the modulus of 500: U.ID 1
        // gives 14, 64, 114 and so on up to 464. That makes 438,240 rows.
        db.ExecSQL(QStringLiteral(
            "WITH RECURSIVE K(N) AS (SELECT 0 UNION ALL SELECT N + 1 FROM K WHERE N < 9) "
            "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) "
            "SELECT U.ID, 1 + (U.ID * 13 + K.N * 50) % 500, 100 + U.ID % 9000, 10 + K.N FROM USAGE U, K "
            "WHERE U.ADAPTER_ID = 4"));
        db.Commit();
    }
    ~UsageDatabase()
    {
        // Runs before the member m_dir is destroyed, so the database is released before its folder
        // is deleted.
        FreeDatabase();
        SetDatabaseFileName(QString());
    }

private:
    QTemporaryDir m_dir;
};

// The first call pays for building the data, so benchmarks call this ahead of their timed loop.
UsageDatabase &Data()
{
    static UsageDatabase data;
    return data;
}

// Handed to the frames as their filter source. It asks for no particular hour, user or adapter,
// the same choice the direct queries below make with hsIgnoreHour and empty names.
void NoFilter(THourStatus &Hours, QString &UserName, QString &AdapterName)
{
    Hours = THourStatus::hsIgnoreHour;
    UserName.clear();
    AdapterName.clear();
}

void BM_ExpandMonthIntoDays(benchmark::State &state)
{
    bench::App();
    Data();
    TfmGeneralUsageFrame frame;
    frame.Initialize(QStringLiteral("Month"), &NoFilter);
    frame.Clear();
    TUsageTotals totals;
    // The totals of March 2023 are queried once, for the month row that the loop opens.
    Database().GetUsage(totals, DayTime::encodeDate(2023, 3, 1), DayTime::encodeDate(2023, 3, 31),
                        THourStatus::hsIgnoreHour, {}, {});
    frame.AddPeriodRow(QStringLiteral("March 2023"), {}, totals);
    frame.EndLoad();
    PBranchlyNode month = frame.stUsage->GetFirst();
    for (auto _ : state) {
        frame.stUsage->SetExpanded(month, true);
        state.PauseTiming();
        // March has 31 days; any other count means the timed call did not build the rows it should
        // be measured on.
        if (month->ChildCount != 31)
            state.SkipWithError("a month of days was expected");
        // Collapsed again with the timer paused, so the next turn has something to expand.
        frame.stUsage->SetExpanded(month, false);
        state.ResumeTiming();
    }
}
GUARDED_BENCHMARK(BM_ExpandMonthIntoDays)->Unit(benchmark::kMillisecond);

void BM_FillApplicationsForOneYear(benchmark::State &state)
{
    bench::App();
    Data();
    TfmProcessUsageFrame frame;
    frame.Initialize(QStringLiteral("Application"), &NoFilter);
    const DayTime from = DayTime::encodeDate(2023, 1, 1);
    const DayTime to = DayTime::encodeDate(2023, 12, 31);
    size_t rows = 0;
    for (auto _ : state) {
        // Clearing, the query, adding the rows and EndLoad are all timed, as together they make up
        // one fill of the list.
        frame.Clear();
        const auto items = Database().GetProcessUsage(from, to, THourStatus::hsIgnoreHour, {}, {});
        for (const TProcessUsageItem &p : items) {
            TUsageTotals t;
            t.DataIn = p.DataIn;
            t.DataOut = p.DataOut;
            // Every row gets the whole year as its period, the same span the query covered.
            t.PeriodFrom = from;
            t.PeriodTo = to;
            frame.AddRow(std::make_unique<TProcessData>(p.Description, p.FileName, p.FileBase, p.Description,
                                                        p.Excluded, true),
                         {}, t);
        }
        frame.EndLoad();
        rows = items.size();
    }
    state.counters["applications"] = double(rows);
}
GUARDED_BENCHMARK(BM_FillApplicationsForOneYear)->Unit(benchmark::kMillisecond);

void BM_OpenReportOnPerDay(benchmark::State &state)
{
    bench::App();
    Data();
    Settings().TrackMode = 0;
    for (auto _ : state) {
        // Made with new so that its destruction can be placed in the paused part; a local object
        // would be destroyed with the timer running.
        auto *Window = new TfmUsageReport();
        Window->pcMain->setCurrentWidget(Window->tsPerDay); // the tab change fills it
        state.PauseTiming();
        delete Window;
        state.ResumeTiming();
    }
}
GUARDED_BENCHMARK(BM_OpenReportOnPerDay)->Unit(benchmark::kMillisecond);

void BM_SwitchReportToPerMonth(benchmark::State &state)
{
    bench::App();
    Data();
    // One window serves all turns, so its creation is not timed here, unlike in the benchmark
    // above.
    auto *Window = new TfmUsageReport();
    for (auto _ : state) {
        Window->pcMain->setCurrentWidget(Window->tsPerMonth);
        state.PauseTiming();
        // Goes back to another tab untimed, because setting the tab that is already current
        // changes nothing and the next turn would time an idle call.
        Window->pcMain->setCurrentWidget(Window->tsGeneral);
        state.ResumeTiming();
    }
    delete Window;
}
GUARDED_BENCHMARK(BM_SwitchReportToPerMonth)->Unit(benchmark::kMillisecond);

} // namespace
