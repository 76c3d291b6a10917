#pragma once
// Registers a benchmark whose exceptions end only that benchmark: the error
// is reported in its row and the run goes on with the next one.
#include <benchmark/benchmark.h>

#include <exception>

namespace flowtally::bench {

template <class Fn>
void Guarded(benchmark::State &state, Fn fn)
{
    try {
        fn(state);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    } catch (...) {
        state.SkipWithError("unknown exception");
    }
}

} // namespace flowtally::bench

// Used as BENCHMARK is, options chained after it.
#define GUARDED_BENCHMARK(fn)                                                                                        \
    BENCHMARK_PRIVATE_DECLARE(guarded_) =                                                                            \
        ::benchmark::RegisterBenchmark(#fn, [](::benchmark::State &state) { ::flowtally::bench::Guarded(state, fn); })
