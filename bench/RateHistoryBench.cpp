// Rate history operations as the one-second main loop runs them.
#include "engine/Core.RateHistory.h"

#include "BenchGuard.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace flowtally;

// Times the pushing of one sample, the average over a filled history, three ways to total several
// histories, and the add-then-shift step of a rate window. The total benchmarks fill item k with
// the values i + k, so at eight items they work on equal input and their times can be compared.
// Set-up happens before the timed loop, and a result is handed to DoNotOptimize so that the
// compiler cannot drop the work.
static void BM_RateHistoryPush(benchmark::State &state)
{
    auto h = std::make_unique<TRateHistory>();
    int64_t v = 0;
    for (auto _ : state) {
        h->Push(++v);
        benchmark::DoNotOptimize(h->Samples[0]);
    }
}
GUARDED_BENCHMARK(BM_RateHistoryPush);

static void BM_RateHistoryAverage(benchmark::State &state)
{
    auto h = std::make_unique<TRateHistory>();
    // Filled before timing, so Average runs over 3600 pushed samples and not over an almost empty
    // history.
    for (int i = 0; i < 3600; ++i)
        h->Push(i);
    for (auto _ : state)
        benchmark::DoNotOptimize(h->Average());
}
GUARDED_BENCHMARK(BM_RateHistoryAverage);

// The adapter list's totals: rebuilt every second from 8 adapters' two histories.
static void BM_RateHistorySumOf8(benchmark::State &state)
{
    auto items = std::make_unique<TRateHistory[]>(8);
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 3600; ++i)
            items[k].Push(i + k);
    auto total = std::make_unique<TRateHistory>();
    for (auto _ : state) {
        // Without this Init each pass would add the eight histories onto the total of the pass
        // before.
        total->Init();
        // Sum gives its result back as a whole history that is assigned over the running total,
        // eight times a pass; the Accumulate benchmark below adds into the total in place.
        for (int k = 0; k < 8; ++k)
            *total = TRateHistory::Sum(*total, items[k]);
        benchmark::DoNotOptimize(total->Samples[0]);
    }
}
GUARDED_BENCHMARK(BM_RateHistorySumOf8);

static void BM_RateHistoryAccumulateOf8(benchmark::State &state)
{
    auto items = std::make_unique<TRateHistory[]>(8);
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 3600; ++i)
            items[k].Push(i + k);
    auto total = std::make_unique<TRateHistory>();
    for (auto _ : state) {
        total->Init();
        for (int k = 0; k < 8; ++k)
            total->Accumulate(items[k]);
        benchmark::DoNotOptimize(total->Samples[0]);
    }
}
GUARDED_BENCHMARK(BM_RateHistoryAccumulateOf8);

// What the adapter list runs: the totals of 1 or 8 full adapters' histories
// rebuilt in one pass.
static void BM_RateHistorySetSum(benchmark::State &state)
{
    const int n = int(state.range(0));
    auto items = std::make_unique<TRateHistory[]>(size_t(n));
    std::vector<const TRateHistory *> parts;
    // parts holds plain pointers into items, so the array must stay alive and in place for as long
    // as SetSum is called with them.
    for (int k = 0; k < n; ++k) {
        for (int i = 0; i < 3600; ++i)
            items[k].Push(i + k);
        parts.push_back(&items[k]);
    }
    auto total = std::make_unique<TRateHistory>();
    for (auto _ : state) {
        total->SetSum(parts);
        benchmark::DoNotOptimize(total->Samples[0]);
    }
}
GUARDED_BENCHMARK(BM_RateHistorySetSum)->Arg(1)->Arg(8);

static void BM_RateWindowShift(benchmark::State &state)
{
    TRateWindow w{};
    int64_t closed = 0;
    // The window is kept from one turn to the next, so the loop times a running window and not a
    // fresh one.
    for (auto _ : state) {
        w.Add(1500);
        w.Shift(closed);
        benchmark::DoNotOptimize(closed);
    }
}
GUARDED_BENCHMARK(BM_RateWindowShift);
