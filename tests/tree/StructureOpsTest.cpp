// Sorting, toggling, full expand and collapse, deleting the selection and
// the update bracket, checked against a recount of the running totals.
#include "TreeTestSupport.h"

#include <vector>

using namespace flowtally;
using namespace flowtally::testing;

namespace {

// Nodes carry a key in their user data; OnCompareNodes orders by it.
struct KeyedTree
{
    TreePtr<> tree = MakeTree();
    std::vector<int> keys; // by creation order
    int compares = 0;

    // The compare handler captures this, so a KeyedTree has to stay where it was constructed; a
    // moved one would leave the handler pointing at the old object.
    KeyedTree()
    {
        // Set before any node exists, as Add and the compare handler treat the user data of each
        // node as one int.
        tree->SetNodeDataSize(sizeof(int));
        tree->OnCompareNodes = [this](TBaseBranchlyTree *t, PBranchlyNode a, PBranchlyNode b, TColumnIndex,
                                      int &result) {
            ++compares;
            // A negative result puts a before b: keys 1 and 3 give -2. Subtraction suits the small
            // keys used here; keys near both ends of the int range would overflow.
            result = *t->GetNodeData<int>(a) - *t->GetNodeData<int>(b);
        };
    }
    PBranchlyNode Add(PBranchlyNode parent, int key)
    {
        // The key is stored only after AddChild has returned, so a sort that runs within AddChild
        // can't see it. Tests either turn auto sort off or add their nodes between BeginUpdate and
        // EndUpdate. A null parent adds a top-level node.
        PBranchlyNode n = tree->AddChild(parent);
        *tree->GetNodeData<int>(n) = key;
        return n;
    }
    int Key(PBranchlyNode n) { return *tree->GetNodeData<int>(n); }
};

// Copies the current auto options, changes the one flag and writes the set back, so the other
// options keep their values.
void SetAutoSort(TBaseBranchlyTree &tree, bool on)
{
    TBTAutoOptions o = tree.GetTreeOptions().AutoOptions();
    if (on)
        o.include(toAutoSort);
    else
        o.exclude(toAutoSort);
    tree.GetTreeOptions().SetAutoOptions(o);
}

} // namespace

// Runs random operations on a large tree and recounts the totals after every step, so that a fault
// shows at the operation that caused it and not at some later one.
TEST(StructureOps, RandomSequencesWithSortingAndFullToggles)
{
    // Fixed seeds let a failure be replayed with the same build; the trace adds the seed to the
    // failure message.
    for (unsigned seed : {11u, 12u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        KeyedTree k;
        TBaseBranchlyTree &tree = *k.tree;
        SetAutoSort(tree, false);
        tree.SetRootNodeCount(2000);
        // Only the top-level nodes exist yet, so this walk gives each of the 2000 a key. With 50
        // possible values there are many ties for the sorts to deal with.
        for (PBranchlyNode n = tree.GetFirstNoInit(); n; n = tree.GetNextNoInit(n))
            *tree.GetNodeData<int>(n) = int(rng() % 50);
        for (int step = 0; step < 300; ++step) {
            // Both bounds are inclusive, so the range 0 to 11 matches the twelve case labels; a
            // new case needs a higher upper bound.
            const int op = std::uniform_int_distribution<int>(0, 11)(rng);
            PBranchlyNode node = RandomNode(tree, rng);
            switch (op) {
            case 0:
                tree.SetChildCount(node, uint32_t(rng() % 20));
                break;
            case 1:
                tree.Sort(node, NoColumn, TSortDirection(rng() % 3), rng() % 2 == 0);
                break;
            case 2:
                tree.SortTree(NoColumn, TSortDirection(rng() % 2), true);
                break;
            case 3:
            case 4:
                // The random node can be null, and only this case checks for that; the others hand
                // it to the tree as it is.
                if (node)
                    tree.ToggleNode(node);
                break;
            case 5:
                // Half of the draws pass null, which stands for the whole tree, and the others
                // expand just one subtree.
                tree.FullExpand(rng() % 2 ? node : nullptr);
                break;
            case 6:
                tree.FullCollapse(rng() % 2 ? node : nullptr);
                break;
            case 7:
                tree.SetSelected(node, true);
                break;
            case 8:
                tree.DeleteSelectedNodes();
                break;
            case 9:
                tree.BeginUpdate();
                tree.SetRootNodeCount(tree.GetRootNodeCount() + uint32_t(rng() % 5));
                tree.DeleteNode(node);
                // Raising the count to at least 3 before subtracting keeps the unsigned value from
                // wrapping and leaves at least one root: 10 becomes 8, while 2, 1 and 0 all become
                // 1.
                tree.SetRootNodeCount(std::max<uint32_t>(tree.GetRootNodeCount(), 3) - 2);
                tree.EndUpdate();
                break;
            case 10:
                tree.SetFiltered(node, !tree.GetFiltered(node));
                break;
            case 11:
                tree.SetVisible(node, !tree.GetVisible(node));
                break;
            }
            // ASSERT ends the test at the first fault, so the step and operation printed are the
            // ones that broke the totals.
            ASSERT_EQ(CountTotalsFaults(tree), 0) << "step " << step << " op " << op;
            // The list of selected nodes and the selection counter must agree after each step,
            // including those that delete selected nodes.
            ASSERT_EQ(int(tree.GetSortedSelection(false).size()), tree.GetSelectionCount());
        }
    }
}

TEST(StructureOps, SortIsStableInBothDirections)
{
    struct Case
    {
        TSortDirection direction;
        std::vector<int> keys;
        std::vector<int> expectedOrder; // original positions
    };
    // In {3, 1, 2, 1, 3} ascending order takes the 1s at positions 1 and 3, the 2 at position 2,
    // then the 3s at 0 and 4. Descending must give {0, 4, 2, 1, 3}, not the ascending result
    // reversed, since equal keys keep their original order. sdNone is expected to order like
    // sdDescending.
    const Case cases[] = {
        {sdAscending, {3, 1, 2, 1, 3}, {1, 3, 2, 0, 4}},
        {sdDescending, {3, 1, 2, 1, 3}, {0, 4, 2, 1, 3}},
        {sdNone, {3, 1, 2, 1, 3}, {0, 4, 2, 1, 3}},
        {sdAscending, {5, 5, 5, 5}, {0, 1, 2, 3}},
        {sdDescending, {5, 5, 5, 5}, {0, 1, 2, 3}},
        {sdAscending, {9}, {0}},
    };
    for (const Case &c : cases) {
        KeyedTree k;
        // Keeps the nodes in the order they are added, so that an index into nodes is the original
        // position.
        SetAutoSort(*k.tree, false);
        std::vector<PBranchlyNode> nodes;
        for (int key : c.keys)
            nodes.push_back(k.Add(nullptr, key));
        std::vector<TBTOperationKind> operations;
        // Hooked up after the nodes are added, so that only operations started by Sort are
        // recorded.
        k.tree->OnStartOperation = [&](TBaseBranchlyTree *, TBTOperationKind kind) { operations.push_back(kind); };
        k.tree->Sort(nullptr, NoColumn, c.direction, true);
        std::vector<int> order;
        uint32_t index = 0;
        for (PBranchlyNode n = k.tree->GetFirst(); n; n = k.tree->GetNextSibling(n)) {
            // Sorting has to renumber the siblings from 0 as well as relink them.
            EXPECT_EQ(n->Index, index++);
            // Turns the node back into its original position. A node that is not in the list would
            // give nodes.size(), which no expected order contains.
            order.push_back(int(std::find(nodes.begin(), nodes.end(), n) - nodes.begin()));
        }
        EXPECT_EQ(order, c.expectedOrder) << "direction " << int(c.direction);
        // The last child must close the chain; a link left over from the old order would send
        // sibling walks astray.
        EXPECT_EQ(k.tree->RootNode()->LastChild->NextSibling, nullptr);
        // A single node needs no sorting, so the {9} case expects no operation at all.
        EXPECT_EQ(operations.size(), c.keys.size() > 1 ? 1u : 0u);
    }
}

TEST(StructureOps, AutoSortSortsNewChildrenWithColumnMinusOne)
{
    KeyedTree k;
    std::vector<TColumnIndex> columns;
    // The key comparison is copied before the event is replaced, so the wrapper can record the
    // column and still order by key. This test never sets auto sort itself and relies on the tree
    // from MakeTree having it on.
    auto compare = k.tree->OnCompareNodes;
    k.tree->OnCompareNodes = [&](TBaseBranchlyTree *t, PBranchlyNode a, PBranchlyNode b, TColumnIndex c, int &r) {
        columns.push_back(c);
        compare(t, a, b, c, r);
    };
    // AddChild sorts after the key is stored only on the next change; insert
    // keys first in an update, then let EndUpdate sort the whole tree.
    k.tree->BeginUpdate();
    for (int key : {4, 2, 3, 1})
        k.Add(nullptr, key);
    k.tree->EndUpdate();
    // Has to be an ASSERT, because front() on an empty vector is undefined.
    ASSERT_FALSE(columns.empty());
    EXPECT_EQ(columns.front(), NoColumn);
    std::vector<int> keys;
    for (PBranchlyNode n : k.tree->ChildNodes(nullptr))
        keys.push_back(k.Key(n));
    EXPECT_EQ(keys, (std::vector<int>{1, 2, 3, 4}));
}

TEST(StructureOps, SortTreeDescendsOnlyIntoExpandedBranchesWithAutoSort)
{
    KeyedTree k;
    TBaseBranchlyTree &tree = *k.tree;
    SetAutoSort(tree, false);
    PBranchlyNode open = k.Add(nullptr, 2);
    PBranchlyNode shut = k.Add(nullptr, 1);
    for (int key : {3, 1, 2}) {
        k.Add(open, key);
        k.Add(shut, key);
    }
    // Expanding with auto sort off leaves the children of open at 3, 1, 2, so their later order
    // can only come from SortTree.
    tree.ToggleNode(open);
    ASSERT_TRUE(tree.GetExpanded(open));
    ASSERT_FALSE(tree.GetExpanded(shut));
    // Follows the stored links directly, so that reading a collapsed branch neither expands nor
    // sorts it.
    const auto keysOf = [&](PBranchlyNode parent) {
        std::vector<int> keys;
        for (PBranchlyNode n = parent->FirstChild; n; n = n->NextSibling)
            keys.push_back(k.Key(n));
        return keys;
    };
    SetAutoSort(tree, true);
    tree.SortTree(NoColumn, sdAscending, true);
    EXPECT_EQ(tree.RootNode()->FirstChild, shut);
    EXPECT_EQ(keysOf(open), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(keysOf(shut), (std::vector<int>{3, 1, 2})) << "collapsed branches wait for their expansion";
    tree.ToggleNode(shut);
    EXPECT_EQ(keysOf(shut), (std::vector<int>{1, 2, 3})) << "expanding sorts them";
    EXPECT_EQ(CountTotalsFaults(tree), 0);

    // Without auto sort every initialised branch is sorted.
    SetAutoSort(tree, false);
    // Collapses the branch again, so that the next SortTree meets a collapsed branch with auto
    // sort off and has to turn 1, 2, 3 into 3, 2, 1.
    tree.ToggleNode(shut);
    tree.SortTree(NoColumn, sdDescending, true);
    EXPECT_EQ(keysOf(shut), (std::vector<int>{3, 2, 1}));
}

TEST(StructureOps, FullExpandAndCollapse)
{
    auto tree = MakeTree();
    SetAutoSort(*tree, false);
    tree->FullExpand();
    tree->FullCollapse();
    EXPECT_EQ(tree->GetVisibleCount(), 0u) << "nothing happens on an empty tree";

    tree->OnInitNode = [](TBaseBranchlyTree *t, PBranchlyNode parent, PBranchlyNode, TBranchlyNodeInitStates &s) {
        // The parent is null for a root and at level 0 for a child of a root, so levels 0 and 1
        // get children and level 2 does not. This is what ends the full expansion.
        if (t->GetNodeLevel(parent) < 1 || !parent)
            s.include(ivsHasChildren);
    };
    tree->OnInitChildren = [](TBaseBranchlyTree *, PBranchlyNode, uint32_t &count) { count = 3; };
    tree->SetRootNodeCount(3);
    std::vector<TBTUpdateState> updates;
    // Assigned after the root count is set, so the first and last recorded states belong to
    // FullExpand, which must do its work inside one update bracket.
    tree->OnUpdating = [&](TBaseBranchlyTree *, TBTUpdateState s) { updates.push_back(s); };
    tree->FullExpand();
    EXPECT_EQ(updates.front(), usBegin);
    EXPECT_EQ(updates.back(), usEnd);
    // 3 roots, 9 children with children, 27 grandchildren.
    EXPECT_EQ(tree->GetVisibleCount(), 3u + 9u + 27u);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);

    PBranchlyNode second = tree->RootNode()->FirstChild->NextSibling;
    tree->FullCollapse(second);
    EXPECT_FALSE(tree->GetExpanded(second));
    // The collapse reaches the descendants too and does not just hide them under a collapsed node.
    EXPECT_FALSE(tree->GetExpanded(second->FirstChild));
    EXPECT_TRUE(tree->GetExpanded(tree->RootNode()->FirstChild));
    // The second root hides its 3 children and 9 grandchildren, which takes the count from 39 to
    // 27.
    EXPECT_EQ(tree->GetVisibleCount(), 3u + 6u + 18u);
    tree->FullCollapse();
    EXPECT_EQ(tree->GetVisibleCount(), 3u);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);

    tree->FullExpand(second);
    EXPECT_EQ(tree->GetVisibleCount(), 3u + 3u + 9u) << "only the subtree of the node";
    EXPECT_EQ(CountTotalsFaults(*tree), 0);
}

TEST(StructureOps, VetoesAndReadOnlyLeaveTheTreeUnchanged)
{
    auto tree = MakeTree();
    SetAutoSort(*tree, false);
    tree->SetRootNodeCount(4);
    PBranchlyNode first = tree->GetFirst();
    tree->SetChildCount(first, 5);
    tree->OnExpanding = [](TBaseBranchlyTree *, PBranchlyNode, bool &allowed) { allowed = false; };
    // Taken after the children are added, so it shows whether a refused expansion still changes
    // the total height.
    const uint32_t height = tree->RootNode()->TotalHeight;
    tree->ToggleNode(first);
    tree->FullExpand();
    EXPECT_FALSE(tree->GetExpanded(first));
    EXPECT_EQ(tree->GetVisibleCount(), 4u);
    EXPECT_EQ(tree->RootNode()->TotalHeight, height);
    tree->OnExpanding = nullptr;
    // Really expands the node this time, so that the veto on collapsing has something to refuse.
    tree->ToggleNode(first);
    tree->OnCollapsing = [](TBaseBranchlyTree *, PBranchlyNode, bool &allowed) { allowed = false; };
    tree->FullCollapse();
    EXPECT_TRUE(tree->GetExpanded(first));
    EXPECT_EQ(tree->GetVisibleCount(), 9u);
    tree->OnCollapsing = nullptr;

    tree->SetSelected(first->FirstChild, true);
    TBTMiscOptions misc = tree->GetTreeOptions().MiscOptions();
    // The set in misc stays unchanged, so writing it back later lifts the read-only mode and
    // touches no other option.
    tree->GetTreeOptions().SetMiscOptions(misc + TBTMiscOptions{toReadOnly});
    EXPECT_EQ(tree->AddChild(nullptr), nullptr);
    tree->SetRootNodeCount(1);
    tree->DeleteSelectedNodes();
    tree->DeleteNode(first);
    tree->DeleteChildren(first);
    tree->Clear();
    // All 4 roots and 5 children are still there after every refused call, and so is the selected
    // child.
    EXPECT_EQ(tree->GetTotalCount(), 9u);
    EXPECT_EQ(tree->GetSelectionCount(), 1);
    tree->GetTreeOptions().SetMiscOptions(misc);
    // The same call that was refused before now removes the selected child, taking the total from
    // 9 to 8.
    tree->DeleteSelectedNodes();
    EXPECT_EQ(tree->GetTotalCount(), 8u);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);
}

TEST(StructureOps, DeleteSelectedNodesResolvesDescendants)
{
    auto tree = MakeTree();
    SetAutoSort(*tree, false);
    tree->SetRootNodeCount(5);
    PBranchlyNode first = tree->GetFirst();
    tree->SetChildCount(first, 3);
    std::vector<PBranchlyNode> freed;
    tree->OnFreeNode = [&](TBaseBranchlyTree *, PBranchlyNode n) { freed.push_back(n); };
    tree->InitRecursive(nullptr, true);
    tree->SetSelected(first, true);
    // This child is selected along with its parent. It goes when the parent is deleted and must
    // not be deleted a second time.
    tree->SetSelected(first->FirstChild, true);
    PBranchlyNode third = first->NextSibling->NextSibling;
    tree->SetSelected(third, true);
    tree->SetSelected(tree->RootNode()->LastChild, true);
    int changes = 0;
    // Assigned after the selecting is done, so that only the notices from the deletion are
    // counted.
    tree->OnChange = [&](TBaseBranchlyTree *, PBranchlyNode) { ++changes; };
    tree->DeleteSelectedNodes();
    // The first root with its 3 children, the third root and the last root make 6 nodes, each
    // freed once; 2 of the 5 roots remain.
    EXPECT_EQ(freed.size(), 3u + 3u);
    EXPECT_EQ(tree->GetRootNodeCount(), 2u);
    EXPECT_EQ(tree->GetSelectionCount(), 0);
    EXPECT_EQ(changes, 1) << "the removals inside the update end in one change";
    uint32_t index = 0;
    for (PBranchlyNode n : tree->ChildNodes(nullptr))
        EXPECT_EQ(n->Index, index++);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);
}

TEST(StructureOps, SelectionRemovedInsideUpdateIsCompactedAtTheEnd)
{
    auto tree = MakeTree();
    SetAutoSort(*tree, false);
    tree->SetRootNodeCount(6);
    std::vector<PBranchlyNode> nodes;
    for (PBranchlyNode n : tree->Nodes())
        nodes.push_back(n);
    for (int i : {0, 2, 4, 5})
        tree->SetSelected(nodes[size_t(i)], true);
    tree->BeginUpdate();
    // The pointer in nodes[2] dangles from here on and must not be used again.
    tree->DeleteNode(nodes[2]);
    // The count drops from 4 to 3 at once, even while the update is still open.
    EXPECT_EQ(tree->GetSelectionCount(), 3);
    // A node removed and selected again inside the same update is one entry.
    tree->InternalRemoveFromSelection(nodes[4]);
    EXPECT_FALSE(tree->GetSelected(nodes[4]));
    tree->SetSelected(nodes[4], true);
    // The count went to 2 and back to 3; a second entry for the same node would make it larger.
    EXPECT_EQ(tree->GetSelectionCount(), 3);
    int index;
    // Lookups have to work in the middle of an update too, finding the reselected node and missing
    // one that was never selected.
    EXPECT_TRUE(tree->FindNodeInSelection(nodes[4], index));
    EXPECT_FALSE(tree->FindNodeInSelection(nodes[1], index));
    tree->EndUpdate();
    EXPECT_EQ(tree->GetSortedSelection(false), (std::vector<PBranchlyNode>{nodes[0], nodes[4], nodes[5]}));
    tree->ClearSelection();
    EXPECT_EQ(tree->GetFirstSelected(), nullptr);
}

TEST(StructureOps, InitRecursiveAndReinit)
{
    auto tree = MakeTree();
    SetAutoSort(*tree, false);
    int inits = 0;
    tree->OnInitNode = [&](TBaseBranchlyTree *t, PBranchlyNode parent, PBranchlyNode, TBranchlyNodeInitStates &s) {
        ++inits;
        if (!parent)
            s.include(ivsHasChildren);
    };
    tree->OnInitChildren = [](TBaseBranchlyTree *, PBranchlyNode, uint32_t &count) { count = 2; };
    tree->SetRootNodeCount(3);
    tree->InitRecursive(nullptr, false);
    // Without recursion only the 3 roots are initialised, and no children are created.
    EXPECT_EQ(inits, 3);
    EXPECT_EQ(tree->GetTotalCount(), 3u);
    tree->InitRecursive(nullptr, true);
    // The roots are not initialised again: 3 earlier calls and 6 for the new children make 9.
    // Children have a parent and so don't get ivsHasChildren, which ends the recursion there.
    EXPECT_EQ(inits, 9);
    EXPECT_EQ(tree->GetTotalCount(), 9u);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);
}

TEST(StructureOps, AnimateStepsAgainstTheClock)
{
    auto tree = MakeTree();
    int64_t now = 1000;
    // Each reading moves the clock on by 5, so the course of the animation depends on the number
    // of readings and not on the speed of the machine.
    tree->AnimationClock = [&] { return now += 5; };
    int calls = 0;
    tree->Animate(100, 0, [&](int, int, void *) { return ++calls, true; }, nullptr);
    EXPECT_EQ(calls, 0) << "a duration of 0 never calls back";

    std::vector<std::pair<int, int>> steps;
    tree->Animate(40, 100, [&](int step, int size, void *) {
        steps.emplace_back(step, size);
        EXPECT_TRUE(tree->HasState(tsInAnimation));
        return true;
    }, nullptr);
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps.front(), std::make_pair(0, 1));
    EXPECT_EQ(steps.back(), std::make_pair(0, 0)) << "a last call marks the end";
    // Leaves out the last entry, since the closing (0, 0) call would break the rising order.
    // Writing i + 1 < size() avoids subtracting from an unsigned size.
    for (size_t i = 1; i + 1 < steps.size(); ++i)
        EXPECT_GE(steps[i].first, steps[i - 1].first);
    EXPECT_FALSE(tree->HasState(tsInAnimation));

    // A callback that declines stops the steps; the end call still comes.
    steps.clear();
    tree->Animate(40, 100, [&](int step, int size, void *) {
        steps.emplace_back(step, size);
        return false;
    }, nullptr);
    // One declined step and the closing call make two entries.
    EXPECT_EQ(steps.size(), 2u);
}
