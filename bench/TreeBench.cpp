// Tree control: filling, freeing and the position cache of large trees.
#include "tree/BranchlyTree.Core.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <malloc.h>

using namespace flowtally;

namespace {

QApplication &App()
{
    static int argc = 1;
    static char name[] = "bench";
    static char *argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

struct Tree
{
    Tree() { App(), tree = TBaseBranchlyTree::Create<TBaseBranchlyTree>(nullptr, 96); }
    ~Tree() { delete tree; }
    TBaseBranchlyTree *tree;
};

void BM_AddMillionNodes(benchmark::State &state)
{
    Tree t;
    for (auto _ : state) {
        t.tree->SetRootNodeCount(1000000);
        state.PauseTiming();
        t.tree->Clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddMillionNodes)->Unit(benchmark::kMillisecond);

void BM_FreeMillionNodes(benchmark::State &state)
{
    Tree t;
    for (auto _ : state) {
        state.PauseTiming();
        t.tree->SetRootNodeCount(1000000);
        TWorkerThread::WaitUntilIdle();
        state.ResumeTiming();
        t.tree->Clear();
    }
}
BENCHMARK(BM_FreeMillionNodes)->Unit(benchmark::kMillisecond);

size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_NodeMemory(benchmark::State &state)
{
    Tree t;
    t.tree->SetNodeDataSize(8);
    double perNode = 0;
    for (auto _ : state) {
        // The cost of a further million nodes, so the partly used last block
        // of the first million does not count.
        t.tree->SetRootNodeCount(1000000);
        const size_t before = HeapInUse();
        t.tree->SetRootNodeCount(2000000);
        perNode = double(HeapInUse() - before) / 1000000.0;
        state.PauseTiming();
        t.tree->Clear();
        state.ResumeTiming();
    }
    // Header (64) plus user data (8) is the budget.
    state.counters["bytes_per_node"] = perNode;
}
BENCHMARK(BM_NodeMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PositionCacheMillionVisible(benchmark::State &state)
{
    Tree t;
    t.tree->SetRootNodeCount(1000000);
    TWorkerThread::WaitUntilIdle();
    for (auto _ : state) {
        t.tree->InvalidateCache();
        t.tree->ValidateCache();
        TWorkerThread::WaitUntilIdle();
    }
    QCoreApplication::sendPostedEvents(t.tree);
    state.counters["entries"] = double(t.tree->PositionCache().size());
}
BENCHMARK(BM_PositionCacheMillionVisible)->Unit(benchmark::kMillisecond);

} // namespace
