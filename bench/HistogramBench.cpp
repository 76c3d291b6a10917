// One repaint of the graph window's histogram: 1,000 x 300 pixels over a full
// hour of samples, with labels, figures and minute ticks (target < 2 ms).
#include "BenchApp.h"
#include "display/GUI.Histogram.h"

#include "BenchGuard.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

using namespace flowtally;

static void Fill(TRateHistory &H, int64_t Base)
{
    for (int I = 0; I < TRateHistory::kSize; ++I)
        H.Samples[I] = Base + (I * 7919) % Base;
    H.Count = TRateHistory::kSize;
}

// A new second: the oldest sample comes back as the newest, so the whole
// graph moves by one position and its scale may change, as it does live.
static void NextSecond(TRateHistory &H)
{
    std::rotate(std::begin(H.Samples), std::end(H.Samples) - 1, std::end(H.Samples));
    ++H.Pushes;
}

static void BM_HistogramRepaint(benchmark::State &state)
{
    bench::App();
    auto G = std::make_unique<THistogram>();
    G->setAttribute(Qt::WA_DontShowOnScreen);
    G->resize(1000, 300);
    G->LineType = quint8(state.range(0));
    G->MinuteTickSeconds = 60;
    auto In = std::make_unique<TRateHistory>();
    auto Out = std::make_unique<TRateHistory>();
    Fill(*In, 300000);
    Fill(*Out, 100000);
    for (auto _ : state) {
        NextSecond(*In);
        NextSecond(*Out);
        G->SetHistories(*In, *Out); // new data: the next picture is drawn anew
        benchmark::DoNotOptimize(G->Picture().constBits());
    }
}
GUARDED_BENCHMARK(BM_HistogramRepaint)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
