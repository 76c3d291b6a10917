// The taskbar window's once-a-second work: Refresh (new histories for the
// graph) and one full repaint of a 220 x 26 window with both rates and the
// small graph over a full hour of samples (target < 1 ms).
#include "BenchApp.h"
#include "display/linux/GUI.Linux.Taskbar.Form.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Settings.h"

#include "BenchGuard.h"

#include <benchmark/benchmark.h>

using namespace flowtally;

static void BM_TaskbarRefreshAndRepaint(benchmark::State &state)
{
    bench::App();
    TSettings &S = Settings();
    S.TaskShowRates = true;
    S.TaskShowGraph = true;
    S.TaskAnchor = 2;
    S.LineType = quint8(state.range(0));
    TRateHistory &In = Adapters().InHistory;
    TRateHistory &Out = Adapters().OutHistory;
    for (int I = 0; I < TRateHistory::kSize; ++I) {
        In.Samples[I] = 300000 + (I * 7919) % 300000;
        Out.Samples[I] = 100000 + (I * 104729) % 100000;
    }
    In.Count = Out.Count = TRateHistory::kSize;
    TfmTaskbar Form(false, false, QColor());
    Form.setAttribute(Qt::WA_DontShowOnScreen);
    Form.resize(state.range(1), 26);
    Form.ApplySettings();
    Form.Render(); // finds room for the graph
    for (auto _ : state) {
        Form.Refresh(nullptr);
        benchmark::DoNotOptimize(Form.Render().constBits());
    }
}
GUARDED_BENCHMARK(BM_TaskbarRefreshAndRepaint)
    ->Args({0, 220})
    ->Args({1, 220})
    ->Args({0, 400})
    ->Unit(benchmark::kMicrosecond);
