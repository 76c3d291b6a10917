// The tree object: options, colours, scroll-bar options, construction
// defaults and property setters.
#include "TreeTestSupport.h"

using namespace flowtally;
using namespace flowtally::testing;

// Checks the tree object through its public surface: the option, colour and scroll-bar objects it
// hands out, the shared check image lists, and its own defaults and setters. Each test makes its
// own trees with MakeTree, changes a setting and reads back both the value and its side effects,
// such as visible counts, total heights or rebuilt nodes. Several setters adjust what they are
// given, so the expected value is often not the one passed in. Where node heights or the node
// count change, CountTotalsFaults may follow to compare the stored totals with a fresh recount.
TEST(TreeOptions, DefaultsAndFixedIndent)
{
    auto tree = MakeTree();
    TCustomBranchlyTreeOptions &o = tree->GetTreeOptions();
    // Comparing the raw bits pins the whole set, so a default that is added or lost fails here
    // even if its option is not named in the test.
    EXPECT_EQ(o.PaintOptions().bits(), 6833u);
    EXPECT_EQ(o.AutoOptions().bits(), 857u);
    EXPECT_EQ(o.SelectionOptions().bits(), 580u);
    EXPECT_EQ(o.MiscOptions().bits(), 10u);
    EXPECT_TRUE(o.AnimationOptions().empty());
    EXPECT_TRUE(o.PaintOptions().contains(toShowRoot) && o.PaintOptions().contains(toUseBlendedImages));
    TCustomStringTreeOptions strings(nullptr);
    EXPECT_EQ(strings.StringOptions(), TBTStringOptions{toAutoAcceptEditChange});

    // Setting toFixedIndent alone also brings in toShowRoot, so the set read back has two members
    // although one was passed.
    o.SetPaintOptions(TBTPaintOptions{toFixedIndent});
    EXPECT_EQ(o.PaintOptions(), (TBTPaintOptions{toFixedIndent, toShowRoot}));
}

TEST(TreeOptions, ShowFilteredNodesTogglesCountsAndHeights)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(6);
    PBranchlyNode n = tree->RootNode()->FirstChild;
    // The second node gets its own height so that the two filtered nodes differ, 40 and 25, and
    // the sum below shows that real node heights are used.
    tree->SetNodeHeight(n->NextSibling, 40);
    tree->SetFiltered(n->NextSibling, true);
    tree->SetFiltered(n->NextSibling->NextSibling, true);
    // Taken while the two filtered nodes are hidden: 6 - 2 = 4 rows, and neither node adds to the
    // root's TotalHeight.
    const uint32_t visible = tree->GetVisibleCount(), height = tree->RootNode()->TotalHeight;
    ASSERT_EQ(visible, 4u);
    TCustomBranchlyTreeOptions &o = tree->GetTreeOptions();
    o.SetPaintOptions(o.PaintOptions() + TBTPaintOptions{toShowFilteredNodes});
    EXPECT_EQ(tree->GetVisibleCount(), 6u);
    // Showing the filtered nodes brings back 40 + 25 = 65. Removing the option must take off
    // exactly the same amount.
    EXPECT_EQ(tree->RootNode()->TotalHeight, height + 65);
    o.SetPaintOptions(o.PaintOptions() - TBTPaintOptions{toShowFilteredNodes});
    EXPECT_EQ(tree->GetVisibleCount(), visible);
    EXPECT_EQ(tree->RootNode()->TotalHeight, height);
}

TEST(TreeOptions, ExtendedFocusAndSelection)
{
    auto tree = MakeTree();
    TCustomBranchlyTreeOptions &o = tree->GetTreeOptions();
    o.SetSelectionOptions(o.SelectionOptions() + TBTSelectionOptions{toExtendedFocus});
    // Column 3 is accepted as the focused column while toExtendedFocus is set. Taking the option
    // away moves the focus back to the header's main column.
    tree->SetFocusedColumn(3);
    EXPECT_EQ(tree->GetFocusedColumn(), 3);
    o.SetSelectionOptions(o.SelectionOptions() - TBTSelectionOptions{toExtendedFocus});
    EXPECT_EQ(tree->GetFocusedColumn(), tree->GetHeader().MainColumn());

    PBranchlyNode node = tree->AddChild(nullptr);
    tree->AddToSelection(node);
    EXPECT_EQ(tree->GetSelectionCount(), 1);
    // Switching toMultiSelect on drops the existing selection, so code that changes this option
    // cannot rely on selected nodes surviving it.
    o.SetSelectionOptions(o.SelectionOptions() + TBTSelectionOptions{toMultiSelect});
    EXPECT_EQ(tree->GetSelectionCount(), 0);
    EXPECT_FALSE(tree->GetSelected(node));
}

TEST(TreeOptions, AssignRunsSettersInOrder)
{
    auto source = MakeTree();
    auto target = MakeTree();
    // Three nodes with the first one filtered leave two visible. The count of 3 after AssignTo can
    // therefore only come from the filtered-nodes option taking effect on the target tree, not
    // from a plain copy of the bits.
    target->SetRootNodeCount(3);
    target->SetFiltered(target->RootNode()->FirstChild, true);
    TStringTreeOptions from(source.get());
    from.SetPaintOptions(TBTPaintOptions{toFixedIndent, toShowFilteredNodes});
    from.SetStringOptions(TBTStringOptions{toShowStaticText});
    from.AssignTo(target->GetTreeOptions());
    EXPECT_EQ(target->GetTreeOptions().PaintOptions(), (TBTPaintOptions{toFixedIndent, toShowRoot, toShowFilteredNodes}));
    EXPECT_EQ(target->GetVisibleCount(), 3u) << "the filtered-nodes setter ran";
    // The tree's options are reached through the base type, which gives no access to the string
    // options here, so a second target of the full type checks them. It is made with a null tree,
    // so the assignment must also work without one.
    TStringTreeOptions to(nullptr);
    from.AssignTo(to);
    EXPECT_EQ(to.StringOptions(), TBTStringOptions{toShowStaticText});
}

TEST(TreeColours, SlotsAndAssign)
{
    auto tree = MakeTree();
    TBTColors &c = tree->GetColors();
    EXPECT_EQ(c.GetColor(TBTColors::DisabledColor), clGrayText);
    EXPECT_EQ(c.GetColor(TBTColors::HotColor), clWindowText);
    EXPECT_EQ(c.GetColor(TBTColors::SelectionTextColor), clHighlightText);
    EXPECT_EQ(c.GetColor(TBTColors::UnfocusedColor), clBtnFace);
    EXPECT_TRUE(c.GetColor(TBTColors::OddRowColor).IsNone());
    EXPECT_TRUE(c.GetColor(TBTColors::EvenRowColor).IsNone());
    // clBTNone resolves to an invalid QColor, which is how "no colour" can be told apart from
    // black.
    EXPECT_FALSE(clBTNone.resolve(tree->palette()).isValid());

    auto other = MakeTree();
    // The value is ARGB: alpha FF, then red 11, green 22 and blue 33, which matches the opaque
    // QColor expected after Assign.
    other->GetColors().SetColor(TBTColors::OddRowColor, TBTColor::fromRgb(0xFF112233));
    c.Assign(other->GetColors());
    EXPECT_EQ(c.GetColor(TBTColors::OddRowColor).resolve(tree->palette()), QColor(0x11, 0x22, 0x33));
    // A palette role follows the palette at paint time.
    QPalette dark;
    dark.setColor(QPalette::Highlight, QColor(1, 2, 3));
    EXPECT_EQ(c.GetColor(TBTColors::FocusedSelectionColor).resolve(dark), QColor(1, 2, 3));
}

TEST(TreeScrollBars, DefaultsIncrementsAndAssign)
{
    auto tree = MakeTree();
    TScrollBarOptions &s = tree->GetScrollBarOptions();
    EXPECT_EQ(s.ScrollBars(), ssBoth);
    EXPECT_FALSE(s.AlwaysVisible());
    EXPECT_EQ(s.HorizontalIncrement(), 20);
    // Increments are clamped to 1..10000: 0 and -5 become 1, 20000 becomes 10000, and 37 passes
    // unchanged.
    for (auto [in, out] : {std::pair{0, 1}, {-5, 1}, {20000, 10000}, {37, 37}}) {
        s.SetVerticalIncrement(in);
        EXPECT_EQ(s.VerticalIncrement(), out) << in;
    }
    auto other = MakeTree();
    other->GetScrollBarOptions().SetScrollBars(ssNone);
    other->GetScrollBarOptions().SetHorizontalIncrement(5);
    // Both values differ from the defaults checked above, ssBoth and 20, so an Assign that copied
    // nothing would be noticed.
    s.Assign(other->GetScrollBarOptions());
    EXPECT_EQ(s.ScrollBars(), ssNone);
    EXPECT_EQ(s.HorizontalIncrement(), 5);
}

TEST(TreeCheckImages, SharedListsPerKind)
{
    EXPECT_EQ(TBaseBranchlyTree::GetCheckImageListFor(ckSystem), nullptr);
    TCheckImageList *light = TBaseBranchlyTree::GetCheckImageListFor(ckLight);
    ASSERT_NE(light, nullptr);
    // The same pointer must come back for the same kind: the list is shared between callers, so
    // nobody may delete it or alter it for one tree alone.
    EXPECT_EQ(TBaseBranchlyTree::GetCheckImageListFor(ckLight), light);
    EXPECT_NE(TBaseBranchlyTree::GetCheckImageListFor(ckDark), light);
    EXPECT_EQ(light->Count(), 25);
    EXPECT_EQ(light->Size(), QSize(16, 16));
    EXPECT_EQ(light->Image(0, 16).pixel(8, 8), 0u) << "image 0 is fully transparent";
    // The second argument is a wish, not an exact size: 30 gives an image 32 wide, and 100 gives
    // one of 48.
    EXPECT_EQ(light->Image(13, 30).width(), 32);
    EXPECT_EQ(light->Image(13, 100).width(), 48);
    EXPECT_EQ(light->Icon(14).availableSizes().size(), 5);

    auto tree = MakeTree();
    EXPECT_EQ(tree->GetCheckImages(), nullptr);
    // Without a check image list the size is 0, so callers can ask for it before any kind is set.
    EXPECT_EQ(tree->GetCheckImageSize(), 0);
    tree->SetCheckImageKind(ckDark);
    EXPECT_EQ(tree->GetCheckImages(), TBaseBranchlyTree::GetCheckImageListFor(ckDark));
    EXPECT_EQ(tree->GetCheckImageSize(), 16);
}

TEST(TreeObject, ConstructionDefaults)
{
    auto tree = MakeTree(96);
    EXPECT_EQ(tree->GetDefaultNodeHeight(), 25u);
    EXPECT_EQ(tree->GetIndent(), 18u);
    EXPECT_EQ(tree->GetMargin(), 4);
    EXPECT_EQ(tree->GetDragWidth(), 200);
    EXPECT_EQ(tree->GetDragHeight(), 350);
    EXPECT_EQ(tree->GetAnimationDuration(), 200u);
    EXPECT_FALSE(tree->GetTreeOptions().AnimationOptions().contains(toAnimatedToggle));
    EXPECT_EQ(tree->GetDensity(), tdStandard);
    EXPECT_EQ(tree->GetFocusedColumn(), -1);
    EXPECT_EQ(tree->GetSelectionBlendFactor(), 128);
    EXPECT_EQ(tree->GetHintMode(), hmTooltip);
    EXPECT_EQ(tree->GetIncrementalSearch(), isNone);
    EXPECT_EQ(tree->GetDefaultPasteMode(), amAddChildLast);
    EXPECT_TRUE(tree->TreeStates().empty());
    EXPECT_EQ(tree->width(), 200);

    // Pixel defaults are scaled by ppi / 96, here 1.5: a height of 25 becomes 37.5 and then 38,
    // and a drag height of 350 becomes 525.
    auto large = MakeTree(144);
    EXPECT_EQ(large->GetDefaultNodeHeight(), 38u) << "25 × 1.5 rounds half away from zero";
    EXPECT_EQ(large->GetDragHeight(), 525);
}

TEST(TreeObject, ButtonSizeIsOdd)
{
    // Plain scaling of 13 would give 16.25, 19.5 and 26; the expected sizes are odd numbers just
    // below these. An odd size has a single middle row and column of pixels.
    for (auto [ppi, size] : {std::pair{96, 13}, {120, 15}, {144, 19}, {192, 25}})
        EXPECT_EQ(MakeTree(ppi)->GetNodeButtonSize(), size) << ppi;
}

TEST(TreeObject, NodeDataSizeRebuildsTopLevel)
{
    auto tree = MakeTree();
    // Automatic sorting would initialise the new nodes, and the check for a missing nsInitialized
    // further down would then fail.
    NoAutoSort(*tree);
    // A negative size is stored as -1, which stands until the first node settles the real size.
    tree->SetNodeDataSize(-5);
    EXPECT_EQ(tree->GetNodeDataSize(), -1);
    tree->SetRootNodeCount(3);
    PBranchlyNode before = tree->RootNode()->FirstChild;
    tree->InitNode(before);
    EXPECT_EQ(tree->GetNodeDataSize(), 8) << "the first node fixed the size";
    // The change frees the top-level nodes and makes the same number again, so the pointer in
    // before must not be used from here on.
    tree->SetNodeDataSize(16);
    EXPECT_EQ(tree->GetNodeDataSize(), 16);
    EXPECT_EQ(tree->GetRootNodeCount(), 3u);
    EXPECT_FALSE(tree->RootNode()->FirstChild->Has(nsInitialized)) << "nodes are made anew";

    // A read-only tree cannot drop its nodes, so it keeps their size too.
    tree->GetTreeOptions().SetMiscOptions(tree->GetTreeOptions().MiscOptions() + TBTMiscOptions{toReadOnly});
    tree->SetNodeDataSize(24);
    EXPECT_EQ(tree->GetNodeDataSize(), 16);
}

TEST(TreeObject, DefaultNodeHeightAndDensity)
{
    auto tree = MakeTree();
    tree->SetRootNodeCount(2);
    tree->SetDefaultNodeHeight(40);
    EXPECT_EQ(tree->RootNode()->FirstChild->NodeHeight, 25) << "existing rows keep their height";
    // Zero is not a height but a request for the standard one, 25 at this resolution.
    tree->SetDefaultNodeHeight(0);
    EXPECT_EQ(tree->GetDefaultNodeHeight(), 25u);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);

    auto dense = MakeTree(144);
    dense->SetRootNodeCount(3);
    // This is a copy of the option set, so the change has no effect until SetOptions hands it
    // back.
    auto header = dense->GetHeader().Options();
    header.include(hoGroupView);
    dense->GetHeader().SetOptions(header);
    dense->SetDensity(tdCompact);
    EXPECT_EQ(dense->GetDefaultNodeHeight(), 27u);
    // Unlike SetDefaultNodeHeight, a change of density also resizes rows that already exist. The
    // header comes to two such rows, 2 × 27 = 54.
    EXPECT_EQ(dense->RootNode()->LastChild->NodeHeight, 27);
    EXPECT_EQ(dense->GetHeader().Height(), 54);
    EXPECT_EQ(CountTotalsFaults(*dense), 0);
}

TEST(TreeObject, AnimationDurationDrivesToggleOption)
{
    auto tree = MakeTree();
    // The setter keeps toAnimatedToggle in step with the duration: above zero switches it on, zero
    // switches it off. Construction does not do this, as a new tree has 200 with the option off.
    tree->SetAnimationDuration(300);
    EXPECT_TRUE(tree->GetTreeOptions().AnimationOptions().contains(toAnimatedToggle));
    tree->SetAnimationDuration(0);
    EXPECT_FALSE(tree->GetTreeOptions().AnimationOptions().contains(toAnimatedToggle));
}

TEST(TreeObject, LoadingDefersRootCount)
{
    auto tree = MakeTree();
    tree->BeginLoading();
    // While loading, the count is only remembered and tsNeedRootCountUpdate marks it as pending;
    // Loaded makes the nodes and clears the state.
    tree->SetRootNodeCount(4);
    EXPECT_TRUE(tree->HasState(tsNeedRootCountUpdate));
    EXPECT_EQ(tree->RootNode()->FirstChild, nullptr);
    tree->Loaded();
    EXPECT_EQ(tree->GetRootNodeCount(), 4u);
    EXPECT_FALSE(tree->HasState(tsNeedRootCountUpdate));
    EXPECT_EQ(CountTotalsFaults(*tree), 0);
}

TEST(TreeObject, FactoriesReachSubclass)
{
    struct Tree : TBaseBranchlyTree
    {
        using TBaseBranchlyTree::TBaseBranchlyTree;
        // A virtual call made in the base constructor would not reach this override, so the
        // options must be created after construction, in the second phase of Create.
        std::unique_ptr<TCustomBranchlyTreeOptions> GetOptionsClass() override
        {
            return std::make_unique<TStringTreeOptions>(this);
        }
    };
    auto tree = MakeTree<Tree>();
    EXPECT_NE(dynamic_cast<TStringTreeOptions *>(&tree->GetTreeOptions()), nullptr);
}

TEST(TreeObject, ImageListRemovedLeavesNoImages)
{
    auto tree = MakeTree();
    auto *images = new TImageList(QSize(16, 16));
    tree->SetImages(images);
    EXPECT_EQ(tree->GetImages(), images);
    // The tree does not own the list and must forget it when it is destroyed; otherwise GetImages
    // would return a dangling pointer.
    delete images;
    EXPECT_EQ(tree->GetImages(), nullptr);
}
