// The adapter model's recurring work: the one-second refresh of 8 adapters
// beside a fake interface source (aim: under 50 microseconds), the minute's
// save of 8 adapters and 500 applications (aim: under 5 ms), and a month's
// usage from a database holding 5 years of hourly rows for 4 adapters and
// 3 users (aim: under 20 ms).
#include "engine/Core.Adapters.h"
#include "engine/Core.Database.h"
#include "engine/Core.ProcessTrack.h"

#include <QTemporaryDir>
#include "BenchGuard.h"

#include <benchmark/benchmark.h>

using namespace flowtally;

namespace {

// The snapshot below reports this many interfaces, eth0 to eth7, under the same names each time,
// so a repeated refresh meets interfaces it already knows with higher counters.
constexpr int kAdapters = 8;

// The interface snapshot of a machine with 8 adapters whose counters grow.
struct FakeSystem
{
    // Unsigned, so a very long run wraps round to small values instead of overflowing.
    uint32_t counter = 1000;
    std::unique_ptr<TIfList> Snapshot()
    {
        // Raised before the items are filled, so no two successive snapshots carry equal octets.
        // The first gives eth0 2500 in, 1250 out and 2 packets; the second gives 4000, 2000 and 4.
        counter += 1500;
        auto list = std::make_unique<TIfList>();
        for (int i = 0; i < kAdapters; ++i) {
            TIfItem *item = list->FindOrAdd(QStringLiteral("eth%1").arg(i));
            item->InOctets = counter + static_cast<uint32_t>(i);
            item->OutOctets = counter / 2;
            item->InUcastPkts = counter / 1000;
            item->OutUcastPkts = counter / 1000;
            item->Gateways.push_back(IPAddrFromOctets(10, 0, 0, 1));
        }
        return list;
    }
};

// A device that touches nothing outside itself: it hands back the configuration text it was last
// given, or a null string if it was given none.
class BenchDevice : public TAdapterDevice
{
public:
    void LoadConfig(const QString &Text) override { m_config = Text; }
    QString SaveConfig() override { return m_config; }
    void Start() override {}

private:
    QString m_config;
};

// The kind is ignored, so the list gets the same stub whichever adapter it asks for.
std::unique_ptr<TAdapterDevice> MakeBenchDevice(TAdapterKind)
{
    return std::make_unique<BenchDevice>();
}

// The tick never advances, so an interval taken between two readings is 0.
uint64_t FixedTick()
{
    return 5000;
}

void BM_AdapterListRefresh(benchmark::State &state)
{
    FakeSystem system;
    TAdapterListEx list;
    // The snapshot source holds system by reference, which is why system is declared before the
    // list and outlives it.
    list.SetSources({[&] { return system.Snapshot(); }, [] { return DayTime::now(); }, [] { return QString(); }});
    for (int i = 0; i < 3600; ++i) // full histories, as after the first hour
        list.Refresh();
    for (auto _ : state) {
        list.Refresh();
        benchmark::DoNotOptimize(list.InHistory.Samples[0]);
    }
}
GUARDED_BENCHMARK(BM_AdapterListRefresh)->Unit(benchmark::kMicrosecond);

void BM_AdapterListSave(benchmark::State &state)
{
    // Declared first, so the folder is removed only after FreeDatabase() at the end has let go of
    // the file in it.
    QTemporaryDir dir;
    SetDatabaseFileName(dir.filePath(QStringLiteral("save.db3")));
    SetAdapterDeviceFactory(&MakeBenchDevice);
    SetTickSource(&FixedTick);
    {
        // This inner scope destroys the list before the lines after it take away the device
        // factory, the tick source and the database.
        FakeSystem system;
        TAdapterListEx list;
        list.SetSources({[&] { return system.Snapshot(); }, [] { return DayTime::now(); },
                         [] { return QStringLiteral("bench"); }});
        list.Load();
        // Argument 0: adapter mode, the minute's save of an idle machine.
        const auto processes = uint32_t(state.range(0));
        // With argument 0 the applications' adapter is switched off and the loop below adds no
        // process; with 500 it is on.
        for (const auto &item : list)
            if (item->Kind == akApplications)
                item->SetEnabled(processes > 0);
        list.Refresh();
        {
            // Held only while the map is filled, and released before the first save.
            TProcessTrackLock lock;
            for (uint32_t pid = 1; pid <= processes; ++pid) {
                auto process = std::make_unique<TProcessItem>();
                process->ProcessId = pid;
                // Both places take the same number: process 7 gets /usr/lib/app7/bin/app7.
                process->ImagePath = QStringLiteral("/usr/lib/app%1/bin/app%1").arg(pid);
                process->DisplayName = QStringLiteral("Application %1").arg(pid);
                auto conn = std::make_unique<TConnectionItem>(nullptr, TConnectionInfo{});
                conn->UpdateTotals(0, 0);
                // Each process gets exactly one connection. The refill in the loop below relies on
                // it when it dereferences begin() without a check.
                process->Connections.emplace(pid, std::move(conn));
                lock.Processes().emplace(pid, std::move(process));
            }
        }
        for (auto _ : state) {
            // The refill is not timed. It gives each save fresh amounts to write, so that later
            // iterations do the same work as the first.
            state.PauseTiming();
            for (const auto &item : list)
                item->SetPending(123456, 7890);
            {
                TProcessTrackLock lock;
                // The incoming amount differs by process, from 1001 for the first to 1500 for the
                // last of 500.
                for (auto &[pid, process] : lock.Processes())
                    process->Connections.begin()->second->AddTraffic(1000 + pid, 100);
            }
            state.ResumeTiming();
            list.Save();
        }
    }
    // The process map is global and outlives the list. Left filled, it would carry these processes
    // into the next run.
    ProcessTrack().Clear();
    SetTickSource(nullptr);
    SetAdapterDeviceFactory(nullptr);
    // The database is closed before its name is reset and before the temporary folder goes.
    FreeDatabase();
    SetDatabaseFileName(QString());
}
GUARDED_BENCHMARK(BM_AdapterListSave)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_GetUsageMonth(benchmark::State &state)
{
    QTemporaryDir dir;
    SetDatabaseFileName(dir.filePath(QStringLiteral("usage.db3")));
    TFlowtallyDB &db = Database();
    {
        DBLocker lock(db);
        // One transaction spans the whole fill of 1825 x 24 x 4 x 3 = 525,600 rows, which spares a
        // commit for each row.
        db.BeginTransaction();
        for (int a = 1; a <= 4; ++a)
            db.ExecSQL(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (%1, 'eth%1', 0, 'A', 1)").arg(a));
        for (int u = 1; u <= 3; ++u)
            db.ExecSQL(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (%1, 'user%1')").arg(u));
        db.Prepare(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) "
                                  "VALUES (:A, :U, :DAY, :HOUR, :IN, :OUT)"));
        const DayTime first = DayTime::encodeDate(2020, 1, 1);
        for (int day = 0; day < 5 * 365; ++day) {
            // Bound once a day; the binding has to last through the day's 288 calls of
            // ExecPrepared().
            db.BindDateByName(QStringLiteral("DAY"), DayTime(first.value() + day));
            for (int hour = 0; hour < 24; ++hour)
                for (int a = 1; a <= 4; ++a)
                    for (int u = 1; u <= 3; ++u) {
                        db.BindIntByName(QStringLiteral("A"), a);
                        db.BindIntByName(QStringLiteral("U"), u);
                        db.BindIntByName(QStringLiteral("HOUR"), hour);
                        db.BindInt64ByName(QStringLiteral("IN"), 1000000 + hour);
                        db.BindInt64ByName(QStringLiteral("OUT"), 100000 + a);
                        db.ExecPrepared();
                    }
        }
        db.CloseQuery();
        db.Commit();
    }
    TUsageTotals totals;
    for (auto _ : state) {
        // March 2023 lies well inside the filled days, 1 January 2020 to 29 December 2024, and
        // holds 31 x 24 x 12 = 8,928 rows.
        db.GetUsage(totals, DayTime::encodeDate(2023, 3, 1), DayTime::encodeDate(2023, 3, 31),
                    THourStatus::hsIgnoreHour, {}, {});
        benchmark::DoNotOptimize(totals.DataIn);
    }
    FreeDatabase();
    SetDatabaseFileName(QString());
}
GUARDED_BENCHMARK(BM_GetUsageMonth)->Unit(benchmark::kMillisecond);

} // namespace
