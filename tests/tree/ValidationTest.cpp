// The position cache and the shared validation worker.
#include "TreeTestSupport.h"

#include <QCoreApplication>

using namespace flowtally;
using namespace flowtally::testing;

namespace {

// Lets the worker finish and delivers its posted state changes.
void Settle(TBaseBranchlyTree &tree)
{
    // The order matters: once the worker is idle its notices have been posted, and only then can
    // sendPostedEvents deliver them. No event loop runs here, so without this call the tree's
    // states would not change.
    TWorkerThread::WaitUntilIdle();
    QCoreApplication::sendPostedEvents(&tree);
}

} // namespace

TEST(Validation, SmallTreesAreNeverQueued)
{
    auto tree = MakeTree();
    // The counter is shared by all trees, so the test compares it with its value beforehand
    // instead of with zero.
    const uint64_t passes = TWorkerThread::PassCount();
    // 2000 nodes is the largest count that needs no cache; the next test shows that 2001 does.
    tree->SetRootNodeCount(2000);
    Settle(*tree);
    EXPECT_EQ(TWorkerThread::PassCount(), passes);
    EXPECT_FALSE(tree->HasState(tsUseCache));
    // The last row starts at 25 × 1999 = 49975, so this position lies 3 pixels inside it and is
    // found without a cache.
    EXPECT_EQ(tree->GetNodeAtPosition(25 * 1999 + 3), tree->RootNode()->LastChild);
}

TEST(Validation, CacheEntriesEvery2000VisibleNodes)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(2001);
    Settle(*tree);
    ASSERT_TRUE(tree->HasState(tsUseCache));
    // Entries stand at visible nodes 0 and 2000, and with 2001 nodes the second of them is also
    // the last node.
    ASSERT_EQ(tree->PositionCache().size(), 2u);
    EXPECT_EQ(tree->PositionCache()[0].Node, tree->RootNode()->FirstChild);
    EXPECT_EQ(tree->PositionCache()[1].Node, tree->RootNode()->LastChild);
    EXPECT_EQ(tree->PositionCache()[1].AbsoluteTop, 2000u * 25);

    // Varying heights: tops are the sums of the heights above.
    tree->BeginUpdate();
    tree->SetRootNodeCount(4500);
    uint32_t expected[3] = {0, 0, 0}, sum = 0, i = 0;
    for (PBranchlyNode n = tree->RootNode()->FirstChild; n; n = n->NextSibling, ++i) {
        // Heights cycle through 10 to 16, or 91 for seven rows. Node 2000 follows 285 full cycles
        // and five rows: 285 × 91 + 60 = 25995.
        tree->SetNodeHeight(n, 10 + int(i % 7));
        // Read before this node's own height is added, so sum is still the node's top.
        if (i == 2000)
            expected[1] = sum;
        if (i == 4000)
            expected[2] = sum;
        sum += n->NodeHeight;
    }
    tree->EndUpdate();
    Settle(*tree);
    ASSERT_TRUE(tree->HasState(tsUseCache));
    ASSERT_EQ(tree->PositionCache().size(), 3u);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(tree->PositionCache()[size_t(k)].AbsoluteTop, expected[k]) << k;

    // Lookups through the cache agree with the walk.
    PBranchlyNode node;
    uint32_t top;
    ASSERT_TRUE(tree->FindInPositionCache(expected[2] + 5, node, top));
    EXPECT_EQ(top, expected[2]);
    // The lookup returns the nearest entry at or before the node, not the node's own top: the last
    // node has index 4499, so node 4000 answers.
    ASSERT_TRUE(tree->FindInPositionCache(tree->RootNode()->LastChild, node, top));
    EXPECT_EQ(top, expected[2]);
    uint32_t nodeTop = 0;
    EXPECT_EQ(tree->GetNodeAtPosition(sum - 1, &nodeTop), tree->RootNode()->LastChild);
    EXPECT_EQ(nodeTop, sum - tree->RootNode()->LastChild->NodeHeight);
    // Positions run from 0 to sum - 1; sum itself is already below the last row.
    EXPECT_EQ(tree->GetNodeAtPosition(sum), nullptr);
}

TEST(Validation, StructuralChangeStopsThePass)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(200000);
    // Change the structure while the worker may still be walking.
    tree->AddChild(tree->RootNode()->FirstChild);
    // The cache must not be in use right after the change. No call to ValidateCache follows, so
    // the change itself has to bring about the new pass.
    EXPECT_FALSE(tree->HasState(tsUseCache));
    Settle(*tree);
    EXPECT_TRUE(tree->HasState(tsUseCache));
    EXPECT_FALSE(tree->HasState(tsValidating));

    // Interrupting after a finished pass whose notices are still queued drops them.
    tree->SetRootNodeCount(200001);
    TWorkerThread::WaitUntilIdle();
    // This must come between the wait and the delivery: the pass is done, but its notices have not
    // yet reached the tree.
    tree->InterruptValidation();
    QCoreApplication::sendPostedEvents(tree.get());
    EXPECT_FALSE(tree->HasState(tsUseCache));
    EXPECT_TRUE(tree->HasState(tsValidationNeeded));
    EXPECT_FALSE(tree->HasState(tsValidating));
    tree->ValidateCache();
    Settle(*tree);
    EXPECT_TRUE(tree->HasState(tsUseCache));
}

TEST(Validation, RepeatedRequestsEndWithValidCache)
{
    auto tree = MakeTree();
    auto other = MakeTree();
    tree->BeginUpdate();
    tree->SetRootNodeCount(3000);
    tree->EndUpdate();
    Settle(*tree);
    // Requests follow each other without a wait, so a new one may meet a pass that is still
    // running. The entries must not pile up: 3000 nodes still give two.
    for (int i = 0; i < 3; ++i) {
        tree->InvalidateCache();
        tree->ValidateCache();
    }
    Settle(*tree);
    EXPECT_TRUE(tree->HasState(tsUseCache));
    EXPECT_FALSE(tree->HasState(tsValidating));
    EXPECT_EQ(tree->PositionCache().size(), 2u);
}

TEST(Validation, VariableHeightTreesValidateOnGuiThread)
{
    auto tree = MakeTree();
    // Set before any nodes exist, so that the first validation already measures them.
    tree->GetTreeOptions().SetMiscOptions(tree->GetTreeOptions().MiscOptions() + TBTMiscOptions{toVariableNodeHeight});
    int measured = 0;
    tree->OnMeasureItem = [&](TBaseBranchlyTree *, QPainter *, PBranchlyNode, int &h) {
        ++measured;
        h = 30;
    };
    const uint64_t passes = TWorkerThread::PassCount();
    tree->SetRootNodeCount(2500);
    // There is no Settle before this check: the cache has to be ready when SetRootNodeCount
    // returns, as the handler runs on the calling thread.
    EXPECT_TRUE(tree->HasState(tsUseCache));
    EXPECT_EQ(TWorkerThread::PassCount(), passes);
    EXPECT_EQ(tree->PositionCache()[1].AbsoluteTop, 2000u * 30);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);
    // A lower bound, because a node may be measured more than once.
    EXPECT_GE(measured, 2500);
}

TEST(Validation, WorkerLivesWithTheTrees)
{
    // Other tests' trees are gone by now.
    ASSERT_FALSE(TWorkerThread::Exists());
    {
        auto tree = MakeTree();
        EXPECT_TRUE(TWorkerThread::Exists());
        {
            auto second = MakeTree();
        }
        // The worker stays as long as one tree is left; the end of the second tree must not stop
        // it for the first.
        EXPECT_TRUE(TWorkerThread::Exists());
    }
    EXPECT_FALSE(TWorkerThread::Exists());
    auto again = MakeTree();
    EXPECT_TRUE(TWorkerThread::Exists());
    // Existing is not enough: the worker started anew must also complete a pass.
    again->SetRootNodeCount(2500);
    Settle(*again);
    EXPECT_TRUE(again->HasState(tsUseCache));
}

TEST(Validation, DestroyingDuringValidation)
{
    // Repeated because the point the worker has reached when the tree goes differs from run to
    // run.
    for (int i = 0; i < 5; ++i) {
        auto tree = MakeTree();
        tree->SetRootNodeCount(100000);
        // Destroyed while the worker may be on it.
    }
    EXPECT_FALSE(TWorkerThread::Exists());
}

TEST(Validation, GuiWorkWhileValidating)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(100000);
    // Initialising and selecting rows touches node states the worker reads.
    int i = 0;
    for (PBranchlyNode n = tree->RootNode()->FirstChild; n && i < 3000; n = n->NextSibling, ++i) {
        tree->InitNode(n);
        // Rows 0, 3, up to 2997 are selected, which makes the 1000 expected below.
        if (i % 3 == 0)
            tree->AddToSelection(n);
    }
    Settle(*tree);
    EXPECT_TRUE(tree->HasState(tsUseCache));
    EXPECT_EQ(tree->GetSelectionCount(), 1000);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);
}
