// The main loop: one tick with four monitored adapters and the tray graph
// drawn (style 3), beside the real adapter list on a temporary database.
#include "engine/Core.Adapters.h"
#include "engine/Core.Database.h"
#include "engine/Core.Settings.h"
#include "app/GUI.MainView.h"
#include "BenchApp.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include "BenchGuard.h"

#include <benchmark/benchmark.h>

using namespace flowtally;

namespace {

// Each timed pass is one call of tmReadTimer on a main view whose adapter list gets its data from
// FourAdapters instead of the system. The database, the adapter list and the settings are shared
// by the whole process, so the benchmark swaps them for its own before the view is created and
// releases them after the view is gone.
uint32_t g_counter = 1000;

// The first call raises g_counter to 2500, so eth0 reports 2500 octets in, eth3 10000, and all
// four 1250 out.
std::unique_ptr<TIfList> FourAdapters()
{
    auto List = std::make_unique<TIfList>();
    g_counter += 1500;
    for (int I = 0; I < 4; ++I) {
        TIfItem *Item = List->FindOrAdd(QStringLiteral("eth%1").arg(I));
        Item->InOctets = g_counter * uint32_t(I + 1);
        Item->OutOctets = g_counter / 2;
        Item->Gateways.push_back(IPAddrFromOctets(10, 0, 0, 1));
    }
    return List;
}

void BM_MainLoopTick(benchmark::State &State)
{
    bench::App();
    QTemporaryDir Dir;
    FreeDatabase();
    SetDatabaseFileName(Dir.filePath(QStringLiteral("bench.db3")));
    FreeAdapters();
    Adapters().SetSources({&FourAdapters, [] { return DayTime::now(); }, [] { return QStringLiteral("bench"); }});
    Adapters().Refresh();
    Adapters().Save();
    {
        // The inner block destroys the view before the shared objects below are freed.
        TfmMainView View;
        View.Hooks.IsPrimary = [] { return true; };
        View.Hooks.CanAskWelcome = [] { return false; };
        View.FormCreate();
        Settings().GraphIconKind = 3;
        // With the view's own timer stopped, ticks come only from the loop.
        View.tmRead->stop();
        for (auto _ : State) {
            // The minute's save is measured apart (adapter benchmarks).
            if ((View.Tick + 1) % 60 == 0)
                ++View.Tick;
            View.tmReadTimer();
        }
    }
    FreeAdapters();
    FreeSettings();
    FreeDatabase();
    // Dir deletes its folder on return, so the file name must not keep pointing into it.
    SetDatabaseFileName(QString());
}
GUARDED_BENCHMARK(BM_MainLoopTick)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

} // namespace
