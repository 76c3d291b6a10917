// Node records, running totals and the structure operations that keep them.
#include "TreeTestSupport.h"

#include <vector>

using namespace flowtally;
using namespace flowtally::testing;


// Each seed replays its own fixed series of 400 structure operations, and CountTotalsFaults is
// compared with 0 after every one. ASSERT_EQ ends the test at the first fault, so the message
// names the step and operation that broke the totals, not a later consequence.
TEST(NodeStructure, RandomSequencesKeepTotalsExact)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto tree = MakeTree();
        tree->GetTreeOptions().SetAutoOptions(tree->GetTreeOptions().AutoOptions() - TBTAutoOptions{toAutoSort});
        tree->SetRootNodeCount(10000);
        ASSERT_EQ(tree->GetTotalCount(), 10000u);
        ASSERT_EQ(CountTotalsFaults(*tree), 0);
        for (int step = 0; step < 400; ++step) {
            // Both bounds are inclusive, so the values 0 to 10 match the eleven case labels below.
            const int op = std::uniform_int_distribution<int>(0, 10)(rng);
            // Treated as possibly null: inserting and toggling check for it, while the other cases
            // pass it on, so the tree's handling of a null node is exercised too.
            PBranchlyNode node = RandomNode(*tree, rng);
            // Ranges from 0 to 40. Case 3 uses it as is, so a child count of 0 occurs as well;
            // case 7 adds 1, giving heights of 1 to 41.
            const int amount = std::uniform_int_distribution<int>(0, 40)(rng);
            switch (op) {
            case 0:
                tree->AddChild(node);
                break;
            case 1:
                if (node)
                    tree->InsertNode(node, TBTNodeAttachMode(std::uniform_int_distribution<int>(1, 4)(rng)));
                break;
            case 2:
                tree->DeleteNode(node);
                break;
            case 3:
                tree->SetChildCount(node, uint32_t(amount));
                break;
            case 4:
            case 5:
                if (node)
                    tree->ToggleNode(node);
                break;
            case 6:
                tree->SetFiltered(node, !tree->GetFiltered(node));
                break;
            case 7:
                tree->SetNodeHeight(node, amount + 1);
                break;
            case 8:
                tree->SetVisible(node, !tree->GetVisible(node));
                break;
            case 9: {
                // This is a copy; the tree sees the flipped option once SetPaintOptions hands it
                // back. Switching filtered nodes between shown and hidden changes the totals
                // without touching the structure.
                TBTPaintOptions p = tree->GetTreeOptions().PaintOptions();
                if (p.contains(toShowFilteredNodes))
                    p.exclude(toShowFilteredNodes);
                else
                    p.include(toShowFilteredNodes);
                tree->GetTreeOptions().SetPaintOptions(p);
                break;
            }
            case 10:
                // Several changes are batched in one update, and the totals are checked after
                // EndUpdate, when they have to be exact again.
                tree->BeginUpdate();
                tree->DeleteChildren(node);
                tree->AddChild(node);
                tree->SetChildCount(nullptr, tree->GetRootNodeCount() + 3);
                tree->EndUpdate();
                break;
            }
            ASSERT_EQ(CountTotalsFaults(*tree), 0) << "step " << step << " op " << op;
        }
        tree->Clear();
        // GetTotalCount leaves out the hidden root: it is 0 here, whereas the root's own
        // TotalCount field is 1 in an empty tree.
        EXPECT_EQ(tree->GetTotalCount(), 0u);
        EXPECT_EQ(tree->GetVisibleCount(), 0u);
        EXPECT_EQ(tree->RootNode()->TotalHeight, tree->GetDefaultNodeHeight());
    }
}

TEST(NodeStructure, EmptyTreeAndRoot)
{
    auto tree = MakeTree();
    PBranchlyNode root = tree->RootNode();
    EXPECT_EQ(tree->GetRootNodeCount(), 0u);
    // The root counts itself, so its TotalCount starts at 1 although it has no children.
    EXPECT_EQ(root->TotalCount, 1u);
    EXPECT_EQ(root->TotalHeight, tree->GetDefaultNodeHeight());
    EXPECT_TRUE(root->Has(nsExpanded) && root->Has(nsVisible) && root->Has(nsInitialized));
    // The link points back to the root itself instead of being null, so a walk along PrevSibling
    // must not rely on finding null there.
    EXPECT_EQ(root->PrevSibling, root);
    // Unlike the TotalHeight field above, which holds one default row height, the getter reports
    // no height for the root.
    EXPECT_EQ(tree->GetNodeHeight(root), 0);
    EXPECT_EQ(tree->GetNodeLevel(nullptr), 0u);
}

// The data size starts at -1 and is settled by the first AddChild, which calls OnGetNodeDataSize
// with 8 as the proposed size. The handler leaves that value alone, so 8 becomes the size in
// force.
TEST(NodeStructure, NodeAllocationAndUserData)
{
    auto tree = MakeTree();
    NoAutoSort(*tree);
    EXPECT_EQ(tree->GetNodeDataSize(), -1);
    int asked = 0;
    tree->OnGetNodeDataSize = [&](TBaseBranchlyTree *, int &size) {
        ++asked;
        EXPECT_EQ(size, 8);
    };
    PBranchlyNode node = tree->AddChild(nullptr);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(tree->GetNodeDataSize(), 8);
    EXPECT_EQ(node->NodeHeight, 25);
    EXPECT_EQ(node->Align, 50);
    // A new node carries nothing but the visible flag; nsInitialized is absent because adding a
    // node does not initialise it.
    EXPECT_EQ(node->States.get(), TBranchlyNodeStates{nsVisible});

    // User data sits behind the header; asking for it marks the node.
    auto *data = static_cast<char *>(tree->GetNodeData(node));
    EXPECT_EQ(data, reinterpret_cast<char *>(node) + 64);
    EXPECT_TRUE(node->Has(nsOnFreeNodeCallRequired));

    int value = 7;
    // The address itself is stored in the node's data area, not the int it points to, which is why
    // it is read back as an int pointer.
    PBranchlyNode withData = tree->AddChild(nullptr, &value);
    EXPECT_EQ(*tree->GetNodeData<int *>(withData), &value);

    // Four bytes cannot hold an eight-byte pointer, so the next AddChild that passes user data has
    // to throw. The two existing nodes survive the change of size.
    tree->SetNodeDataSize(4);
    EXPECT_EQ(tree->GetRootNodeCount(), 2u);
    EXPECT_THROW(tree->AddChild(nullptr, &value), EBranchlyTreeError);
    EXPECT_EQ(tree->GetRootNodeCount(), 2u) << "a refused node leaves the tree unchanged";
}

TEST(NodeStructure, InternalDataAreaShiftsUserData)
{
    struct Tree : TBaseBranchlyTree
    {
        // The area is reserved in the constructor because it has to happen before the first node
        // exists; the last check of this test shows a later request being refused.
        Tree(QWidget *p, int ppi) : TBaseBranchlyTree(p, ppi) { Offset = AllocateInternalDataArea(4); }
        uint32_t Offset;
    };
    auto tree = MakeTree<Tree>();
    // The internal area begins right behind the 64-byte header. The 4 bytes asked for are rounded
    // up to 8, so user data moves from 64 to 64 + 8 = 72.
    EXPECT_EQ(tree->Offset, 64u);
    EXPECT_EQ(tree->GetTotalInternalDataSize(), 8u);
    PBranchlyNode node = tree->AddChild(nullptr);
    EXPECT_EQ(static_cast<char *>(tree->GetNodeData(node)), reinterpret_cast<char *>(node) + 72);
    EXPECT_THROW(tree->AllocateInternalDataArea(8), EBranchlyTreeError);
}

// Clear reports two of three nodes: one that went through InitNode and one whose data pointer was
// requested.
TEST(NodeStructure, FreeNodeOnlyForNodesThatNeedIt)
{
    auto tree = MakeTree();
    NoAutoSort(*tree);
    std::vector<PBranchlyNode> freed;
    tree->OnFreeNode = [&](TBaseBranchlyTree *, PBranchlyNode n) { freed.push_back(n); };
    tree->SetRootNodeCount(3);
    PBranchlyNode first = tree->RootNode()->FirstChild;
    PBranchlyNode second = first->NextSibling;
    tree->InitNode(first);
    // No InitNode call is made for this node; GetNodeData sets nsOnFreeNodeCallRequired, as
    // NodeAllocationAndUserData checks.
    tree->GetNodeData(second);
    tree->Clear();
    EXPECT_EQ(freed.size(), 2u) << "the third node was never initialised nor its data handed out";
}

TEST(NodeStructure, RootNodeCountShrinksInOneUpdate)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(5);
    int freed = 0;
    std::vector<TChangeReason> reasons;
    tree->OnFreeNode = [&](TBaseBranchlyTree *, PBranchlyNode) { ++freed; };
    // Attached after the five nodes were created, so the list records just the shrinking.
    tree->OnStructureChange = [&](TBaseBranchlyTree *, PBranchlyNode, TChangeReason r) { reasons.push_back(r); };
    // Initialising all five nodes makes each of them due for OnFreeNode; otherwise the count of
    // freed nodes would not show how many were removed.
    for (PBranchlyNode n = tree->RootNode()->FirstChild; n; n = n->NextSibling)
        tree->InitNode(n);
    tree->SetRootNodeCount(3);
    EXPECT_EQ(freed, 2);
    // Going from 5 to 3 removes two nodes but raises a single event, with crAccumulated standing
    // for the whole batch.
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], crAccumulated);
}

TEST(NodeStructure, InsertBeforeAtRootAddsFirst)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(2);
    PBranchlyNode old = tree->RootNode()->FirstChild;
    // With no reference node, inserting before means becoming the root's first child. The siblings
    // behind it are renumbered from 0 and 1 to 1 and 2.
    PBranchlyNode inserted = tree->InsertNode(nullptr, amInsertBefore);
    EXPECT_EQ(inserted->Index, 0u);
    EXPECT_EQ(tree->RootNode()->FirstChild, inserted);
    EXPECT_EQ(old->Index, 1u);
    EXPECT_EQ(old->NextSibling->Index, 2u);
}

// The nodes read top to bottom as a, a1, a1x, b. A negative result means the first argument comes
// earlier, a positive one later, and a child follows its parent whatever its depth.
TEST(NodeStructure, CompareNodePositions)
{
    auto tree = MakeTree();
    PBranchlyNode a = tree->AddChild(nullptr);
    PBranchlyNode b = tree->AddChild(nullptr);
    PBranchlyNode a1 = tree->AddChild(a);
    PBranchlyNode a1x = tree->AddChild(a1);
    EXPECT_EQ(tree->CompareNodePositions(a1, a1), 0);
    EXPECT_GT(tree->CompareNodePositions(a1, a), 0);
    EXPECT_LT(tree->CompareNodePositions(a, a1), 0);
    EXPECT_LT(tree->CompareNodePositions(a1x, b), 0);
    EXPECT_GT(tree->CompareNodePositions(b, a1x), 0);
    // With children drawn above their parent, the third argument decides whether that counts: true
    // puts a1 before a (-1), false keeps the structural order (1).
    tree->GetTreeOptions().SetPaintOptions(tree->GetTreeOptions().PaintOptions() + TBTPaintOptions{toChildrenAbove});
    EXPECT_EQ(tree->CompareNodePositions(a1, a, true), -1);
    EXPECT_EQ(tree->CompareNodePositions(a1, a, false), 1);
    EXPECT_EQ(tree->CountLevelDifference(a, a1x), 2);
}

TEST(NodeStructure, CheckTypeAndState)
{
    auto tree = MakeTree();
    PBranchlyNode parent = tree->AddChild(nullptr);
    PBranchlyNode node = tree->AddChild(parent);
    tree->SetCheckType(node, ctTriStateCheckBox);
    // Writing the field directly bypasses SetCheckState. A plain check box has no mixed state, so
    // the change of type below must reset it to unchecked.
    node->CheckState = csMixedNormal;
    tree->SetCheckType(node, ctCheckBox);
    EXPECT_EQ(tree->GetCheckState(node), csUncheckedNormal);

    // A new check box under a tri-state parent follows the parent's state.
    tree->SetCheckType(parent, ctTriStateCheckBox);
    tree->SetCheckState(parent, csCheckedNormal);
    PBranchlyNode child = tree->AddChild(parent);
    tree->SetCheckType(child, ctCheckBox);
    EXPECT_EQ(tree->GetCheckState(child), csCheckedNormal);

    int asked = 0;
    tree->OnChecking = [&](TBaseBranchlyTree *, PBranchlyNode, TCheckState &, bool &) { ++asked; };
    // In read-only mode the state change is refused before OnChecking is raised, and a change of
    // check type is refused as well.
    tree->GetTreeOptions().SetMiscOptions(tree->GetTreeOptions().MiscOptions() + TBTMiscOptions{toReadOnly});
    tree->SetCheckState(child, csUncheckedNormal);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(tree->GetCheckState(child), csCheckedNormal);
    tree->SetCheckType(child, ctRadioButton);
    EXPECT_EQ(tree->GetCheckType(child), ctCheckBox);
}

TEST(NodeStructure, FilteringAndHeights)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(4);
    PBranchlyNode node = tree->RootNode()->FirstChild->NextSibling;
    const uint32_t height = tree->RootNode()->TotalHeight;
    tree->SetFiltered(node, true);
    EXPECT_EQ(tree->GetVisibleCount(), 3u);
    EXPECT_EQ(tree->RootNode()->TotalHeight, height - 25);
    tree->SetFiltered(node, true);
    EXPECT_EQ(tree->GetVisibleCount(), 3u) << "filtering twice changes nothing";

    // Heights clamp to 16 bits instead of wrapping.
    PBranchlyNode other = tree->RootNode()->FirstChild;
    // Wrapping to 16 bits would give 70000 - 65536 = 4464; the clamp gives 65535.
    tree->SetNodeHeight(other, 70000);
    EXPECT_EQ(other->NodeHeight, 65535);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);

    // Initialising with the filtered flag hides the row once, also on re-initialisation.
    tree->OnInitNode = [](TBaseBranchlyTree *, PBranchlyNode, PBranchlyNode, TBranchlyNodeInitStates &s) {
        s.include(ivsFiltered);
    };
    PBranchlyNode last = tree->RootNode()->LastChild;
    tree->InitNode(last);
    // The handler asks for the filtered flag a second time. Three rows were visible before, so
    // hiding the last one leaves 2; counting it twice would leave 1.
    tree->ReinitNode(last, false);
    EXPECT_EQ(tree->GetVisibleCount(), 2u);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);
}

TEST(NodeStructure, ExpandVetoAndInitialisedChildren)
{
    auto tree = MakeTree();
    NoAutoSort(*tree);
    PBranchlyNode node = tree->AddChild(nullptr);
    // The parent is null for a top-level node, so the flag goes to that node and the five children
    // made later stay leaves.
    tree->OnInitNode = [](TBaseBranchlyTree *, PBranchlyNode parent, PBranchlyNode, TBranchlyNodeInitStates &s) {
        if (!parent)
            s.include(ivsHasChildren);
    };
    tree->OnInitChildren = [](TBaseBranchlyTree *, PBranchlyNode, uint32_t &count) { count = 5; };
    bool allow = false;
    // Reads the local by reference, so setting allow to true below lifts the veto without
    // attaching a new handler.
    tree->OnExpanding = [&](TBaseBranchlyTree *, PBranchlyNode, bool &allowed) { allowed = allow; };
    tree->ToggleNode(node);
    EXPECT_FALSE(tree->GetExpanded(node));
    EXPECT_EQ(tree->GetVisibleCount(), 1u);
    allow = true;
    tree->ToggleNode(node);
    EXPECT_TRUE(tree->GetExpanded(node));
    EXPECT_EQ(node->ChildCount, 5u);
    // The node itself plus its five new children.
    EXPECT_EQ(tree->GetVisibleCount(), 6u);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);
    // A collapsed node whose children are all filtered keeps only its own height.
    for (PBranchlyNode c = node->FirstChild; c; c = c->NextSibling)
        tree->SetFiltered(c, true);
    // The five hidden children add nothing, so the total drops from 6 x 25 = 150 to the node's own
    // 25.
    EXPECT_EQ(node->TotalHeight, 25u);
    tree->SetFiltered(node, true);
    // The node is filtered by now, so toggling it must not bring its own 25 pixels back into the
    // total.
    tree->ToggleNode(node);
    EXPECT_EQ(node->TotalHeight, 0u);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);
}

// The parent has a single child, so filtering that one sets nsAllChildrenHidden and unfiltering it
// clears the flag again.
TEST(NodeStructure, HiddenChildrenFlag)
{
    auto tree = MakeTree();
    PBranchlyNode parent = tree->AddChild(nullptr);
    PBranchlyNode child = tree->AddChild(parent);
    EXPECT_FALSE(parent->Has(nsAllChildrenHidden));
    tree->SetFiltered(child, true);
    EXPECT_TRUE(parent->Has(nsAllChildrenHidden));
    tree->SetFiltered(child, false);
    EXPECT_FALSE(parent->Has(nsAllChildrenHidden));
}
