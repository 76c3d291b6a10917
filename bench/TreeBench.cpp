// Tree control: filling, freeing and the position cache of large trees.
#include "tree/BranchlyTree.Core.h"

#include "BenchApp.h"

#include <QApplication>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <malloc.h>

using namespace flowtally;

namespace {

using bench::App;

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

namespace {

// A string-like tree: four columns, each cell a short text.
struct TextTree : TBaseBranchlyTree
{
    using TBaseBranchlyTree::TBaseBranchlyTree;
    int DoGetNodeWidth(PBranchlyNode node, TColumnIndex column, QPainter *) override
    {
        return fontMetrics().horizontalAdvance(Text(node, column));
    }
    void DoPaintNode(TBTPaintInfo &info) override
    {
        info.Canvas->drawText(info.ContentRect.toQRect(), Qt::AlignVCenter | Qt::AlignLeft,
                              Text(info.Node, info.Column));
    }
    static QString Text(PBranchlyNode node, TColumnIndex column)
    {
        return QStringLiteral("Row %1 cell %2").arg(node->Index).arg(column);
    }
};

} // namespace

void BM_PaintViewport100kRows4Columns(benchmark::State &state)
{
    App();
    TextTree *tree = TBaseBranchlyTree::Create<TextTree>(nullptr, 96);
    for (int c = 0; c < 4; ++c)
        tree->GetHeader().Columns().Add(150);
    tree->GetHeader().SetMainColumn(0);
    tree->GetTreeOptions().SetAutoOptions(tree->GetTreeOptions().AutoOptions() - TBTAutoOptions{toAutoSort});
    tree->SetRootNodeCount(100000);
    TWorkerThread::WaitUntilIdle();
    QImage image(600, 800, QImage::Format_ARGB32_Premultiplied);
    int top = 0;
    for (auto _ : state) {
        QPainter painter(&image);
        tree->PaintTree(painter, TBTRect{0, top, 600, top + 800}, QPoint(0, 0), DefaultPaintTreeOptions);
        top = (top + 997 * 25) % (100000 * 25 - 800);
    }
    delete tree;
}
BENCHMARK(BM_PaintViewport100kRows4Columns)->Unit(benchmark::kMillisecond);

void BM_SortTree100k(benchmark::State &state)
{
    Tree t;
    t.tree->SetNodeDataSize(sizeof(uint32_t));
    t.tree->OnCompareNodes = [](TBaseBranchlyTree *tree, PBranchlyNode a, PBranchlyNode b, TColumnIndex, int &r) {
        const uint32_t x = *tree->GetNodeData<uint32_t>(a), y = *tree->GetNodeData<uint32_t>(b);
        r = x < y ? -1 : x > y ? 1 : 0;
    };
    t.tree->GetTreeOptions().SetAutoOptions(t.tree->GetTreeOptions().AutoOptions() - TBTAutoOptions{toAutoSort});
    t.tree->SetRootNodeCount(100000);
    for (auto _ : state) {
        state.PauseTiming();
        uint32_t seed = 12345;
        for (PBranchlyNode n = t.tree->GetFirstNoInit(); n; n = n->NextSibling) {
            seed = seed * 1103515245u + 12345u;
            *t.tree->GetNodeData<uint32_t>(n) = seed >> 8;
        }
        state.ResumeTiming();
        t.tree->SortTree(NoColumn, sdAscending, true);
    }
}
BENCHMARK(BM_SortTree100k)->Unit(benchmark::kMillisecond);

void BM_NodeAtBottomOfMillionRows(benchmark::State &state)
{
    Tree t;
    t.tree->GetTreeOptions().SetAutoOptions(t.tree->GetTreeOptions().AutoOptions() - TBTAutoOptions{toAutoSort});
    t.tree->SetRootNodeCount(1000000);
    TWorkerThread::WaitUntilIdle();
    QCoreApplication::processEvents();
    if (!t.tree->HasState(tsUseCache))
        state.SkipWithError("position cache not built");
    const int y = int(t.tree->RootNode()->TotalHeight) - 3;
    int top = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(t.tree->GetNodeAt(0, y, false, top));
}
BENCHMARK(BM_NodeAtBottomOfMillionRows)->Unit(benchmark::kMicrosecond);
