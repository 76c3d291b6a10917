// Tree control: filling, freeing and the position cache of large trees.
#include "tree/BranchlyTree.Core.h"

#include "BenchApp.h"

#include <QApplication>
#include <QPainter>
#include "BenchGuard.h"

#include <benchmark/benchmark.h>
#include <array>
#include <malloc.h>

using namespace flowtally;

namespace {

using bench::App;

// Times large-tree work: adding and freeing nodes, their heap use, the position cache, painting,
// sorting, filtering and column fitting. Benchmarks on a plain tree use this owner, whose
// constructor makes the application object before the tree and whose destructor deletes the tree.
// Filtering and fitting use a string tree that fetches its texts from a vector of rows through a
// callback. Several set-ups wait for TWorkerThread to go idle after changing the node count, so
// that background work does not run into the timed part.
struct Tree
{
    Tree() { App(), tree = TBaseBranchlyTree::Create<TBaseBranchlyTree>(nullptr, 96); }
    ~Tree() { delete tree; }
    TBaseBranchlyTree *tree;
};

// Times SetRootNodeCount alone. The paused Clear empties the tree again; without it the next turn
// would ask for a count the tree already has and add nothing.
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
GUARDED_BENCHMARK(BM_AddMillionNodes)->Unit(benchmark::kMillisecond);

// The reverse of the benchmark above: building the nodes and waiting for the worker are paused,
// and Clear is timed.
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
GUARDED_BENCHMARK(BM_FreeMillionNodes)->Unit(benchmark::kMillisecond);

// Adds the bytes in use in the ordinary heap to those in separately mapped blocks, because malloc
// serves large requests by mapping and uordblks alone would miss them. The mallinfo2 fields are
// size_t, so totals beyond 2 GB do not wrap as the int fields of mallinfo would.
size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_NodeMemory(benchmark::State &state)
{
    Tree t;
    // Set before any node exists, so both millions carry the 8 bytes of data.
    t.tree->SetNodeDataSize(8);
    double perNode = 0;
    for (auto _ : state) {
        // The cost of a further million nodes, so the partly used last block
        // of the first million does not count.
        t.tree->SetRootNodeCount(1000000);
        const size_t before = HeapInUse();
        t.tree->SetRootNodeCount(2000000);
        // Growth of the heap divided by the million nodes added: 72,000,000 bytes more would give
        // 72.
        perNode = double(HeapInUse() - before) / 1000000.0;
        state.PauseTiming();
        t.tree->Clear();
        state.ResumeTiming();
    }
    // Header (64) plus user data (8) is the budget.
    state.counters["bytes_per_node"] = perNode;
}
GUARDED_BENCHMARK(BM_NodeMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PositionCacheMillionVisible(benchmark::State &state)
{
    Tree t;
    t.tree->SetRootNodeCount(1000000);
    TWorkerThread::WaitUntilIdle();
    for (auto _ : state) {
        t.tree->InvalidateCache();
        t.tree->ValidateCache();
        // The wait is inside the timed part, so whatever share of the validation runs on the
        // worker thread is counted too.
        TWorkerThread::WaitUntilIdle();
    }
    // Delivers events still posted to the tree, so the size below is read after they are handled.
    QCoreApplication::sendPostedEvents(t.tree);
    state.counters["entries"] = double(t.tree->PositionCache().size());
}
GUARDED_BENCHMARK(BM_PositionCacheMillionVisible)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// A string-like tree: four columns, each cell a short text.
struct TextTree : TBaseBranchlyTree
{
    using TBaseBranchlyTree::TBaseBranchlyTree;
    // Measures the same Text that DoPaintNode draws, so width and painting agree. The painter
    // argument is not used; the widget's own font gives the metrics.
    int DoGetNodeWidth(PBranchlyNode node, TColumnIndex column, QPainter *) override
    {
        return fontMetrics().horizontalAdvance(Text(node, column));
    }
    void DoPaintNode(TBTPaintInfo &info) override
    {
        info.Canvas->drawText(info.ContentRect.toQRect(), Qt::AlignVCenter | Qt::AlignLeft,
                              Text(info.Node, info.Column));
    }
    // Builds the text from the node's index on every call, so nothing is stored per node: index 7
    // in column 2 gives "Row 7 cell 2".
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
    // As wide as the four columns of 150 together, and in a format QPainter draws to quickly.
    QImage image(600, 800, QImage::Format_ARGB32_Premultiplied);
    int top = 0;
    for (auto _ : state) {
        QPainter painter(&image);
        tree->PaintTree(painter, TBTRect{0, top, 600, top + 800}, QPoint(0, 0), DefaultPaintTreeOptions);
        // Jumps 997 rows of 25 pixels, 24925 in all, so each turn paints other rows. The modulus
        // keeps top + 800 within 2,500,000: from 2,492,500 the sum 2,517,425 wraps to 18,225.
        top = (top + 997 * 25) % (100000 * 25 - 800);
    }
    delete tree;
}
GUARDED_BENCHMARK(BM_PaintViewport100kRows4Columns)->Unit(benchmark::kMillisecond);

void BM_SortTree100k(benchmark::State &state)
{
    Tree t;
    t.tree->SetNodeDataSize(sizeof(uint32_t));
    t.tree->OnCompareNodes = [](TBaseBranchlyTree *tree, PBranchlyNode a, PBranchlyNode b, TColumnIndex, int &r) {
        const uint32_t x = *tree->GetNodeData<uint32_t>(a), y = *tree->GetNodeData<uint32_t>(b);
        // Compares instead of subtracting, since the difference of two unsigned values wraps: 1 -
        // 2 would come out as a huge positive number.
        r = x < y ? -1 : x > y ? 1 : 0;
    };
    t.tree->GetTreeOptions().SetAutoOptions(t.tree->GetTreeOptions().AutoOptions() - TBTAutoOptions{toAutoSort});
    t.tree->SetRootNodeCount(100000);
    for (auto _ : state) {
        state.PauseTiming();
        // The same seed each turn, with the keys written along the current sibling order, gives
        // every sort the same unsorted sequence. Without the refill, turns after the first would
        // sort a sorted tree.
        uint32_t seed = 12345;
        for (PBranchlyNode n = t.tree->GetFirstNoInit(); n; n = n->NextSibling) {
            // Unsigned overflow is the intended modulus of this generator. The shift drops the low
            // bits, which repeat in short cycles.
            seed = seed * 1103515245u + 12345u;
            *t.tree->GetNodeData<uint32_t>(n) = seed >> 8;
        }
        state.ResumeTiming();
        t.tree->SortTree(NoColumn, sdAscending, true);
    }
}
GUARDED_BENCHMARK(BM_SortTree100k)->Unit(benchmark::kMillisecond);

void BM_NodeAtBottomOfMillionRows(benchmark::State &state)
{
    Tree t;
    t.tree->GetTreeOptions().SetAutoOptions(t.tree->GetTreeOptions().AutoOptions() - TBTAutoOptions{toAutoSort});
    t.tree->SetRootNodeCount(1000000);
    TWorkerThread::WaitUntilIdle();
    // Handles pending events before the state is tested, so a cache result that arrives by event
    // is taken in first.
    QCoreApplication::processEvents();
    if (!t.tree->HasState(tsUseCache))
        state.SkipWithError("position cache not built");
    // Three pixels above the end of the total height, so the hit is at the very bottom: a search
    // from the top would have to pass nearly all the rows.
    const int y = int(t.tree->RootNode()->TotalHeight) - 3;
    int top = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(t.tree->GetNodeAt(0, y, false, top));
}
GUARDED_BENCHMARK(BM_NodeAtBottomOfMillionRows)->Unit(benchmark::kMicrosecond);

namespace {

// A connection-list-like string tree: 100,000 rows of five columns whose
// texts live in the application's own rows, as the list windows keep them.
struct ConnectionList
{
    ConnectionList()
    {
        App();
        static const char *const names[] = {"firefox", "sshd", "chrome", "thunderbird", "systemd-resolved",
                                            "NetworkManager", "curl", "apt", "dropbox", "spotify"};
        rows.reserve(100000);
        for (int i = 0; i < 100000; ++i) {
            rows.push_back({QString::fromLatin1(names[i % 10]), i % 3 ? QStringLiteral("TCP") : QStringLiteral("UDP"),
                            QStringLiteral("192.168.%1.%2:%3").arg(i / 256 % 256).arg(i % 256).arg(1024 + i % 50000),
                            QStringLiteral("10.%1.%2.%3:443").arg(i % 7).arg(i / 7 % 256).arg(i % 253),
                            QStringLiteral("%1 kB").arg((i * 7919) % 100000)});
        }
        tree = TBaseBranchlyTree::Create<TBranchlyStringTree>(nullptr, 96);
        tree->resize(800, 600);
        for (int c = 0; c < 5; ++c)
            tree->GetHeader().Columns().Add(100);
        tree->GetTreeOptions().SetAutoOptions(tree->GetTreeOptions().AutoOptions() - TBTAutoOptions{toAutoSort});
        // The callback holds this and finds the row by node->Index, so the object must stay where
        // it is and rows must keep an entry for every node. For other text types or columns, text
        // is left as it came.
        tree->OnGetText = [this](TBaseBranchlyTree *, PBranchlyNode node, TColumnIndex column, TBSTTextType type,
                                 QString &text) {
            if (type == ttNormal && column >= 0 && column < 5)
                text = rows[node->Index][size_t(column)];
        };
        tree->SetRootNodeCount(100000);
        TWorkerThread::WaitUntilIdle();
    }
    // The tree is deleted before the member rows is destroyed, so the callback cannot read rows
    // that are gone.
    ~ConnectionList() { delete tree; }
    std::vector<std::array<QString, 5>> rows;
    TBranchlyStringTree *tree;
};

} // namespace

void BM_FilterNodes100kRows5Columns(benchmark::State &state)
{
    ConnectionList list;
    // A match in the first column, one in the last, and none at all.
    const QString texts[] = {QStringLiteral("FireFox"), QStringLiteral("99 kB"), QStringLiteral("no such host")};
    // The three texts take turns, so the reported time is a mean over the different searches. Row
    // 21, for example, has "66299 kB" and matches the second.
    size_t i = 0;
    for (auto _ : state)
        list.tree->FilterNodes(texts[i++ % 3]);
    list.tree->FilterNodes(QString());
}
GUARDED_BENCHMARK(BM_FilterNodes100kRows5Columns)->Unit(benchmark::kMillisecond);

void BM_AutoFit5Columns100kRowsFirst(benchmark::State &state)
{
    ConnectionList list;
    QFont fonts[2] = {list.tree->font(), list.tree->font()};
    // Half a point larger, so the two fonts differ. As f is raised before use, the first turn
    // already sets the font the tree does not have, and each later setFont is a change too.
    fonts[1].setPointSizeF(fonts[0].pointSizeF() + 0.5);
    int f = 0;
    for (auto _ : state) {
        state.PauseTiming();
        list.tree->setFont(fonts[++f % 2]); // forgets every measured width
        state.ResumeTiming();
        list.tree->GetHeader().AutoFitColumns(braNoColumn);
    }
}
GUARDED_BENCHMARK(BM_AutoFit5Columns100kRowsFirst)->Unit(benchmark::kMillisecond);

void BM_AutoFit5Columns100kRowsAgain(benchmark::State &state)
{
    ConnectionList list;
    // This untimed call does the first measuring, so the loop times a fit whose widths were
    // already measured under the same font.
    list.tree->GetHeader().AutoFitColumns(braNoColumn);
    for (auto _ : state)
        list.tree->GetHeader().AutoFitColumns(braNoColumn);
}
GUARDED_BENCHMARK(BM_AutoFit5Columns100kRowsAgain)->Unit(benchmark::kMillisecond);
