// Event dispatchers: delayed and accumulated change notices, state changes,
// pop-up menu lookup.
#include "TreeTestSupport.h"

#include <QMenu>
#include <QTest>

using namespace flowtally;
using namespace flowtally::testing;

TEST(TreeEvents, ChangeWithoutDelayFiresAtOnce)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(3);
    std::vector<PBranchlyNode> changes;
    tree->OnChange = [&](TBaseBranchlyTree *, PBranchlyNode n) { changes.push_back(n); };
    for (PBranchlyNode n = tree->RootNode()->FirstChild; n; n = n->NextSibling)
        tree->AddToSelection(n);
    // With no delay set, each of the three selections gives its own notice within the call.
    EXPECT_EQ(changes.size(), 3u);
    EXPECT_FALSE(tree->HasState(tsChangePending));
}

TEST(TreeEvents, DelayedChangeFiresOnceWithLastNode)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(3);
    tree->SetChangeDelay(100);
    std::vector<PBranchlyNode> changes;
    tree->OnChange = [&](TBaseBranchlyTree *, PBranchlyNode n) { changes.push_back(n); };
    for (PBranchlyNode n = tree->RootNode()->FirstChild; n; n = n->NextSibling)
        tree->AddToSelection(n);
    // The event loop has not run since the selections, so the notice can only be pending here.
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(tree->HasState(tsChangePending));
    // Runs the event loop until the notice arrives, for at most 10 seconds. It leaves the test on
    // a mismatch, so changes[0] is not read from an empty vector.
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), size_t(1), 10000);
    EXPECT_EQ(changes[0], tree->RootNode()->LastChild);
    EXPECT_FALSE(tree->HasState(tsChangePending));
}

TEST(TreeEvents, FreedNodeIsNotReportedByDelayedChange)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(2);
    tree->SetChangeDelay(50);
    std::vector<PBranchlyNode> changes;
    tree->OnChange = [&](TBaseBranchlyTree *, PBranchlyNode n) { changes.push_back(n); };
    PBranchlyNode first = tree->RootNode()->FirstChild;
    // Focusing, selecting and deselecting all involve the same node, so the pending notice
    // concerns a node that is deleted before the delay has passed.
    tree->SetFocusedNode(first);
    tree->AddToSelection(first);
    tree->RemoveFromSelection(first);
    tree->DeleteNode(first);
    EXPECT_EQ(tree->GetFocusedNode(), nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), size_t(1), 10000);
    // The notice still comes, but with null in place of the freed node.
    EXPECT_EQ(changes[0], nullptr);
}

TEST(TreeEvents, StructureChangesAccumulateInUpdate)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(3);
    std::vector<TChangeReason> reasons;
    std::vector<TBTUpdateState> updates;
    tree->OnStructureChange = [&](TBaseBranchlyTree *, PBranchlyNode, TChangeReason r) { reasons.push_back(r); };
    tree->OnUpdating = [&](TBaseBranchlyTree *, TBTUpdateState s) { updates.push_back(s); };
    tree->BeginUpdate();
    // The nested bracket is what puts two usUpdate entries in the expected list: the outer begin
    // gives usBegin, the inner begin and end give usUpdate each, and the outer end gives usEnd.
    tree->BeginUpdate();
    tree->AddChild(nullptr);
    tree->DeleteNode(tree->RootNode()->FirstChild);
    tree->EndUpdate();
    // Closing the inner bracket must not release the notice; only the outermost EndUpdate does.
    EXPECT_TRUE(reasons.empty());
    tree->EndUpdate();
    ASSERT_EQ(reasons.size(), 1u);
    // An addition and a deletion fall into the same update, so a single notice stands for both,
    // with crAccumulated as its reason.
    EXPECT_EQ(reasons[0], crAccumulated);
    EXPECT_EQ(updates, (std::vector<TBTUpdateState>{usBegin, usUpdate, usUpdate, usEnd}));

    reasons.clear();
    tree->AddChild(nullptr);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], crChildAdded) << "reasons start afresh after a notice";
}

TEST(TreeEvents, StateChangeFiresOnlyForRealChanges)
{
    auto tree = MakeTree();
    int calls = 0;
    TBranchlyTreeStates entered, left;
    tree->OnStateChange = [&](TBaseBranchlyTree *, TBranchlyTreeStates e, TBranchlyTreeStates l) {
        ++calls;
        entered = e;
        left = l;
    };
    tree->DoStateChange({tsHint});
    EXPECT_EQ(calls, 1);
    // The state is already set, so entering it again must not raise the event.
    tree->DoStateChange({tsHint});
    EXPECT_EQ(calls, 1);
    tree->DoStateChange({tsHint, tsScrolling}, {tsPainting});
    EXPECT_EQ(calls, 2);
    // Only the real difference is reported: tsHint was already set and tsPainting never was, so
    // tsScrolling is entered and nothing is left.
    EXPECT_EQ(entered, TBranchlyTreeStates{tsScrolling});
    EXPECT_TRUE(left.empty());
    tree->OnStateChange = [](TBaseBranchlyTree *, TBranchlyTreeStates, TBranchlyTreeStates) {
        throw std::runtime_error("handler");
    };
    // Leaving tsHint is a real change, so the handler runs, and its exception must reach the
    // caller.
    EXPECT_THROW(tree->DoStateChange({}, {tsHint}), std::runtime_error);
    tree->OnStateChange = nullptr;
    tree->DoStateChange({tsSizing});
    EXPECT_TRUE(tree->HasState(tsSizing)) << "the state lock was released by the failing handler";
}

TEST(TreeEvents, PopupMenuAsksUpTheChain)
{
    auto tree = MakeTree();
    PBranchlyNode top = tree->AddChild(nullptr);
    PBranchlyNode mid = tree->AddChild(top);
    PBranchlyNode leaf = tree->AddChild(mid);
    std::vector<PBranchlyNode> asked;
    tree->OnGetPopupMenu = [&](TBaseBranchlyTree *, PBranchlyNode n, TColumnIndex, const QPoint &, bool &, QMenu *&) {
        // The handler leaves the result untouched, so the search goes on to the parent. It ends
        // after the top-level node and returns null.
        asked.push_back(n);
    };
    EXPECT_EQ(tree->DoGetPopupMenu(leaf, 0, QPoint()), nullptr);
    EXPECT_EQ(asked, (std::vector<PBranchlyNode>{leaf, mid, top}));
    QMenu menu;
    asked.clear();
    tree->OnGetPopupMenu = [&](TBaseBranchlyTree *, PBranchlyNode n, TColumnIndex, const QPoint &, bool &,
                               QMenu *&result) {
        asked.push_back(n);
        if (n == mid)
            result = &menu;
    };
    EXPECT_EQ(tree->DoGetPopupMenu(leaf, 0, QPoint()), &menu);
    // The menu found at mid ends the search, so top is not asked.
    EXPECT_EQ(asked.size(), 2u);
}

TEST(TreeEvents, OperationsAndDefaults)
{
    auto tree = MakeTree();
    PBranchlyNode node = tree->AddChild(nullptr);
    // These checks run with no handlers assigned and pin down the defaults: nodes compare equal,
    // dragging is refused, expanding is allowed and no child count is supplied.
    EXPECT_EQ(tree->DoCompare(node, node, 0), 0);
    EXPECT_FALSE(tree->DoDragAllowed(node, 0));
    EXPECT_TRUE(tree->DoExpanding(node));
    uint32_t count = 3;
    EXPECT_FALSE(tree->DoInitChildren(node, count));
    tree->StartOperation(okSortTree);
    tree->CancelOperation();
    EXPECT_TRUE(tree->OperationCanceled());
    tree->EndOperation(okSortTree);
    // A cancellation lasts only until its operation ends, so it can't carry over into the next
    // one.
    EXPECT_FALSE(tree->OperationCanceled());
    bool ghosted = false;
    int index = -1;
    TImageList list(QSize(16, 16));
    tree->OnGetImageIndex = [](TBaseBranchlyTree *, PBranchlyNode, TBTImageKind, TColumnIndex, bool &, int &i) { i = 1; };
    tree->OnGetImageIndexEx = [&](TBaseBranchlyTree *, PBranchlyNode, TBTImageKind, TColumnIndex, bool &, int &i,
                                  TCustomImageList *&l) {
        i = 2;
        l = &list;
    };
    EXPECT_EQ(tree->DoGetImageIndex(node, ikNormal, 0, ghosted, index), &list);
    EXPECT_EQ(index, 2) << "the extended event wins when assigned";
}

TEST(TreeEvents, HandlerFailureInDelayedNoticeStopsAtTheEventLoop)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(1);
    // The delay makes the notice come from the event loop; without it, the handler would throw
    // straight out of AddToSelection.
    tree->SetChangeDelay(10);
    std::vector<std::string> reported;
    // The handler outlives this test, while its replacement refers to the local reported, so the
    // saved one has to be put back before the test ends.
    auto saved = TreeExceptionHandler();
    TreeExceptionHandler() = [&](const std::exception &e) { reported.push_back(e.what()); };
    tree->OnChange = [](TBaseBranchlyTree *, PBranchlyNode) { throw EBranchlyTreeError("boom"); };
    tree->AddToSelection(tree->RootNode()->FirstChild);
    // The exception must not escape through the event loop; it arrives here as one report with its
    // message intact.
    QTRY_COMPARE_WITH_TIMEOUT(reported.size(), size_t(1), 10000);
    TreeExceptionHandler() = saved;
    EXPECT_EQ(reported[0], "boom");
}
