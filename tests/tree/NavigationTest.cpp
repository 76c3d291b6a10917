// Walks, enumerations, node lookup by position, hit testing, scrolling and
// range selection.
#include "TreeTestSupport.h"

#include <QApplication>
#include <QScrollBar>
#include <map>
#include <string>

using namespace flowtally;
using namespace flowtally::testing;

namespace {

// A named fixture:
//   A (expanded) > A1, A2 (expanded) > A2a
//   B (hidden) > B1
//   C (filtered)
//   D (collapsed) > D1
struct Named
{
    // Each Named builds its own tree, so a test may collapse or select nodes without touching
    // another test.
    TreePtr<> tree = MakeTree();
    // The two maps are inverses of each other, filled together in Add: names turns a walk into
    // readable text, and nodes lets a test address a node by its name.
    std::map<PBranchlyNode, std::string> names;
    std::map<std::string, PBranchlyNode> nodes;

    Named()
    {
        // Sorting is turned off first, so the nodes stay in the order in which they are added and
        // the expected strings can rely on it.
        NoAutoSort(*tree);
        Add(nullptr, "A");
        // A parent has to be added before its children. Looking up a missing name in the map
        // yields a null pointer, which would put the node at the top level without an error.
        Add(nodes["A"], "A1");
        Add(nodes["A"], "A2");
        Add(nodes["A2"], "A2a");
        Add(nullptr, "B");
        Add(nodes["B"], "B1");
        Add(nullptr, "C");
        Add(nullptr, "D");
        Add(nodes["D"], "D1");
        tree->ToggleNode(nodes["A"]);
        tree->ToggleNode(nodes["A2"]);
        // B is opened before it is hidden, so B1 is missing from the visible walks because of its
        // hidden parent and not because of a collapsed one. D is not toggled and covers the
        // collapsed case.
        tree->ToggleNode(nodes["B"]);
        tree->SetVisible(nodes["B"], false);
        tree->SetFiltered(nodes["C"], true);
    }
    void Add(PBranchlyNode parent, const std::string &name)
    {
        PBranchlyNode n = tree->AddChild(parent);
        names[n] = name;
        nodes[name] = n;
    }
    // Follows a step function from the start until it returns null and joins the names with
    // blanks. A null start gives an empty string, and a step that skips or repeats a node shows
    // directly in the text.
    template <class Step>
    std::string Walk(PBranchlyNode start, Step step)
    {
        std::string out;
        for (PBranchlyNode n = start; n; n = step(n))
            out += (out.empty() ? "" : " ") + names[n];
        return out;
    }
    // Does the same for an enumeration, so range-based loops can be held against the same expected
    // strings as the single steps.
    std::string List(const TNodeEnumeration &e)
    {
        std::string out;
        for (PBranchlyNode n : e)
            out += (out.empty() ? "" : " ") + names[n];
        return out;
    }
};

} // namespace

TEST(Navigation, WalkTable)
{
    // The table is worked out completely while it is built, before the collapsing, selecting and
    // checking further down changes the tree.
    Named f;
    TBaseBranchlyTree &t = *f.tree;
    auto &n = f.nodes;
    struct Row
    {
        const char *what;
        std::string got, expected;
    };
    const Row rows[] = {
        {"next", f.Walk(t.GetFirst(), [&](PBranchlyNode x) { return t.GetNext(x); }), "A A1 A2 A2a B B1 C D D1"},
        {"next no init", f.Walk(t.GetFirstNoInit(), [&](PBranchlyNode x) { return t.GetNextNoInit(x); }),
         "A A1 A2 A2a B B1 C D D1"},
        {"previous", f.Walk(n["D1"], [&](PBranchlyNode x) { return t.GetPrevious(x); }), "D1 D C B1 B A2a A2 A1 A"},
        {"previous no init", f.Walk(n["D1"], [&](PBranchlyNode x) { return t.GetPreviousNoInit(x); }),
         "D1 D C B1 B A2a A2 A1 A"},
        {"next visible", f.Walk(t.GetFirstVisible(), [&](PBranchlyNode x) { return t.GetNextVisible(x); }),
         "A A1 A2 A2a D"},
        {"previous visible", f.Walk(n["D"], [&](PBranchlyNode x) { return t.GetPreviousVisible(x); }),
         "D A2a A2 A1 A"},
        {"previous visible no init", f.Walk(n["D"], [&](PBranchlyNode x) { return t.GetPreviousVisibleNoInit(x); }),
         "D A2a A2 A1 A"},
        {"leaves", f.Walk(t.GetFirstLeaf(), [&](PBranchlyNode x) { return t.GetNextLeaf(x); }), "A1 A2a B1 C D1"},
        {"level 1", f.Walk(t.GetFirstLevel(1), [&](PBranchlyNode x) { return t.GetNextLevel(x, 1); }), "A1 A2 B1 D1"},
        {"level 2", f.Walk(t.GetFirstLevel(2), [&](PBranchlyNode x) { return t.GetNextLevel(x, 2); }), "A2a"},
        {"siblings", f.Walk(t.GetFirstChild(nullptr), [&](PBranchlyNode x) { return t.GetNextSibling(x); }),
         "A B C D"},
        {"visible siblings",
         f.Walk(t.GetFirstVisibleChild(nullptr), [&](PBranchlyNode x) { return t.GetNextVisibleSibling(x); }), "A D"},
        {"visible siblings with filtered",
         f.Walk(t.GetFirstVisibleChild(nullptr, true),
                [&](PBranchlyNode x) { return t.GetNextVisibleSibling(x, true); }),
         "A C D"},
        {"all", f.List(t.Nodes()), "A A1 A2 A2a B B1 C D D1"},
        {"children of A", f.List(t.ChildNodes(n["A"])), "A1 A2"},
        {"visible", f.List(t.VisibleNodes()), "A A1 A2 A2a D"},
        {"visible below A", f.List(t.VisibleNodes(n["A"])), "A1 A2 A2a"},
        {"visible no init", f.List(t.VisibleNoInitNodes()), "A A1 A2 A2a D"},
        {"visible children no init", f.List(t.VisibleChildNoInitNodes(nullptr)), "A D"},
        {"level nodes", f.List(t.LevelNodes(1)), "A1 A2 B1 D1"},
        {"leaf nodes", f.List(t.LeafNodes()), "A1 A2a B1 C D1"},
        {"initialised", f.List(t.InitializedNodes()), "A A1 A2 A2a B B1 C D D1"},
    };
    // EXPECT is used here so that one wrong walk does not hide the results of the others.
    for (const Row &r : rows)
        EXPECT_EQ(r.got, r.expected) << r.what;

    // A null result would be looked up as an unknown key and give an empty name, so it fails the
    // comparison instead of crashing.
    EXPECT_EQ(f.names[t.GetLast()], "D1");
    EXPECT_EQ(f.names[t.GetLastNoInit(n["A"])], "A2a");
    EXPECT_EQ(f.names[t.GetLastVisible()], "D");
    EXPECT_EQ(f.names[t.GetLastVisible(n["A"])], "A2a");
    EXPECT_EQ(t.GetLastVisible(n["A2a"]), nullptr) << "nil when it is the node itself";
    EXPECT_EQ(t.GetLastChildNoInit(nullptr), n["D"]);
    EXPECT_EQ(t.GetNextLevel(n["A2a"], 2), nullptr) << "last node of its level";
    EXPECT_EQ(t.GetNodeLevel(n["A"]), 0u);
    EXPECT_EQ(t.GetNodeLevel(n["A1"]), 1u);
    EXPECT_EQ(t.GetNodeLevel(nullptr), 0u);
    EXPECT_EQ(t.GetNext(nullptr), nullptr);
    EXPECT_EQ(t.GetPrevious(t.RootNode()), nullptr);

    // A child of a collapsed node continues after the collapsed ancestor.
    t.ToggleNode(n["A"]);
    // With A collapsed, neither a deeper node nor the next sibling below A may follow. The search
    // goes on after A, passes the hidden B and the filtered C, and ends at D.
    EXPECT_EQ(t.GetNextVisible(n["A2a"]), n["D"]);
    EXPECT_EQ(t.GetNextVisible(n["A1"]), n["D"]);

    t.SetSelected(n["A2a"], true);
    t.SetSelected(n["C"], true);
    // A2a lies below the collapsed A and C is filtered, so the enumeration of selected nodes must
    // not depend on visibility.
    EXPECT_EQ(f.List(t.SelectedNodes()), "A2a C");
    t.SetCheckType(n["A1"], ctCheckBox);
    t.SetCheckType(n["D1"], ctCheckBox);
    t.SetCheckState(n["A1"], csCheckedNormal);
    t.SetCheckState(n["D1"], csCheckedNormal);
    // Both nodes are inside collapsed parents, and they are still listed in tree order.
    EXPECT_EQ(f.List(t.CheckedNodes()), "A1 D1");
}

TEST(Navigation, InitialisingAndNoInitWalks)
{
    auto tree = MakeTree();
    NoAutoSort(*tree);
    // The counters show the cost of a walk: how many nodes and how many child lists it has forced
    // into existence.
    int inits = 0, childInits = 0;
    tree->OnInitNode = [&](TBaseBranchlyTree *, PBranchlyNode parent, PBranchlyNode, TBranchlyNodeInitStates &s) {
        ++inits;
        // Just top-level nodes announce children, so the initialising walk ends at the second
        // level.
        if (!parent)
            s.include(ivsHasChildren);
    };
    tree->OnInitChildren = [&](TBaseBranchlyTree *, PBranchlyNode, uint32_t &count) {
        ++childInits;
        count = 2;
    };
    tree->SetRootNodeCount(10);
    int count = 0;
    for (PBranchlyNode n : tree->NoInitNodes())
        count += n ? 1 : 0;
    EXPECT_EQ(count, 10);
    EXPECT_EQ(inits, 0) << "walks without initialising raise no events";
    for (PBranchlyNode n : tree->VisibleNoInitNodes())
        (void)n;
    EXPECT_EQ(inits, 0);

    count = 0;
    for (PBranchlyNode n : tree->VisibleNodes())
        count += n ? 1 : 0;
    EXPECT_EQ(count, 10) << "children of collapsed nodes are not visible";
    // The visible walk initialises the ten nodes it passes but leaves their child lists uncreated,
    // as the nodes are collapsed.
    EXPECT_EQ(inits, 10);
    EXPECT_EQ(childInits, 0);

    count = 0;
    for (PBranchlyNode n : tree->Nodes())
        count += n ? 1 : 0;
    EXPECT_EQ(count, 30) << "the initialising walk creates the children on its way";
    // 10 top-level nodes with 2 children each make 30. The first ten were initialised by the walk
    // before, so the total of 30 shows that none was initialised twice.
    EXPECT_EQ(inits, 30);
    EXPECT_EQ(childInits, 10);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);

    auto empty = MakeTree();
    EXPECT_EQ(empty->Nodes().begin().Current(), nullptr);
    // Mode selects the kind of walk. 0 behaves like Nodes() and finds the 30 nodes, while the
    // three other values must give an empty walk instead of a failure.
    for (uint8_t mode : {uint8_t(0), uint8_t(8), uint8_t(13), uint8_t(200)}) {
        TNodeEnumeration e = tree->Nodes();
        e.Mode = mode;
        int seen = 0;
        for (PBranchlyNode n : e)
            seen += n ? 1 : 0;
        EXPECT_EQ(seen, mode == 0 ? 30 : 0) << int(mode);
    }
    EXPECT_EQ(empty->GetFirstSelected(), nullptr);
}

TEST(Navigation, NodeAtWithAndWithoutThePositionCacheAgree)
{
    // Looks up the same positions with and without the cache. The heights vary and some nodes are
    // expanded, so a lookup that simply divides by a row height would fail.
    auto tree = MakeTree();
    NoAutoSort(*tree);
    tree->BeginUpdate();
    tree->SetRootNodeCount(9000);
    int i = 0;
    // The walk also enters the three children that it has just created, so i counts them too.
    // Nodes 0, 500 and so on up to 9000 get children, 19 in all, and i ends at 9000 + 19 * 3 =
    // 9057.
    for (PBranchlyNode n = tree->GetFirstNoInit(); n; n = tree->GetNextNoInit(n), ++i) {
        // The heights run from 10 to 16 and then start over.
        tree->SetNodeHeight(n, 10 + i % 7);
        if (i % 500 == 0)
            tree->SetChildCount(n, 3);
    }
    tree->EndUpdate();
    // This loop follows NextSibling and so stays at the top level, where the nodes with children
    // are. Expanding them makes the children count in the positions.
    for (PBranchlyNode n = tree->GetFirstNoInit(); n; n = n->NextSibling)
        if (n->ChildCount)
            tree->ToggleNode(n);
    // The cache is prepared by the worker thread, so the test waits for it and then lets pending
    // events arrive. Without both, the cache might not be in use yet at the check below.
    TWorkerThread::WaitUntilIdle();
    QCoreApplication::processEvents();
    ASSERT_TRUE(tree->HasState(tsUseCache));
    const uint32_t total = tree->RootNode()->TotalHeight;
    std::vector<int> ys;
    std::mt19937 rng(5);
    // The remainder reaches up to total + 39, so some positions lie beyond the content. The fixed
    // start value keeps the positions the same from run to run.
    for (int k = 0; k < 300; ++k)
        ys.push_back(int(rng() % (total + 40)));
    ys.push_back(0);
    ys.push_back(int(total) - 1);
    ys.push_back(int(total));
    std::vector<std::pair<PBranchlyNode, int>> cached;
    for (int y : ys) {
        int top = -1;
        // emplace_back takes top by reference and copies it inside the call, after GetNodeAt has
        // filled it in. The order in which the arguments are evaluated therefore does not matter.
        cached.emplace_back(tree->GetNodeAt(0, y, false, top), top);
    }
    tree->InvalidateCache();
    // If the cache were still in use, the second round would compare the cache with itself and
    // prove nothing.
    ASSERT_FALSE(tree->HasState(tsUseCache));
    for (size_t k = 0; k < ys.size(); ++k) {
        int top = -1;
        PBranchlyNode n = tree->GetNodeAt(0, ys[k], false, top);
        ASSERT_EQ(n, cached[k].first) << "y " << ys[k];
        if (n) {
            EXPECT_EQ(top, cached[k].second);
            EXPECT_LE(top, ys[k]);
            // A node covers its top edge but not its bottom edge: with a top of 100 and a height
            // of 12 it owns the positions 100 to 111.
            EXPECT_GT(top + n->NodeHeight, ys[k]);
            // The tree is not scrolled, so the absolute top equals the one in the display
            // rectangle.
            EXPECT_EQ(tree->GetDisplayRect(n, NoColumn, false).Top, top);
        }
    }
    // Here i just receives the unused top value.
    EXPECT_EQ(tree->GetNodeAt(0, int(total), false, i), nullptr);
}

namespace {

// Gives every label the same width, so the zones in the hit test can be worked out by hand and do
// not depend on the font.
struct HitTree : TBaseBranchlyTree
{
    using TBaseBranchlyTree::TBaseBranchlyTree;
    int DoGetNodeWidth(PBranchlyNode, TColumnIndex, QPainter *) override { return 50; }
};

} // namespace

TEST(Navigation, HitPositions)
{
    auto tree = MakeTree<HitTree>();
    tree->resize(400, 300);
    NoAutoSort(*tree);
    TImageList images(QSize(16, 16));
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::red);
    images.Add(QIcon(pixmap));
    tree->SetImages(&images);
    tree->SetStateImages(&images);
    // Index 0 is returned for each kind of image, so the state icon and the normal icon both take
    // up space in the row.
    tree->OnGetImageIndex = [](TBaseBranchlyTree *, PBranchlyNode, TBTImageKind, TColumnIndex, bool &, int &index) {
        index = 0;
    };
    TBTMiscOptions misc = tree->GetTreeOptions().MiscOptions();
    tree->GetTreeOptions().SetMiscOptions(misc + TBTMiscOptions{toCheckSupport});
    tree->SetRootNodeCount(2);
    PBranchlyNode parent = tree->GetFirst();
    tree->SetCheckType(parent, ctCheckBox);
    tree->SetChildCount(parent, 1);
    // Expanding the parent places its child in the second row, where the indentation zone is
    // tested.
    tree->ToggleNode(parent);
    // Right-aligned and centred labels are placed within the content width or the client width,
    // whichever is larger, so their test points are computed from this value.
    const int width = std::max(tree->GetRangeX(), tree->GetClientWidth());

    using P = THitPositions;
    // A point, the alignment to set before the test, and the full set of expected positions. For a
    // centred label the text starts at (width + 76 - 50) / 2: with a width of 400 that is 213, so
    // the label covers 213 to 262, with x 80 to its left and x 395 to its right.
    struct Case
    {
        int x, y;
        TAlignment alignment;
        P expected;
    };
    // Indent 18, margin 4, button 13, check 16, images 16, label 50; the
    // parent row: indentation 18, check box 22-39, state 40-57, image 58-75,
    // label from 76.
    const Case cases[] = {
        {2, 5, taLeftJustify, P{hiOnItem, hiOnItemButton}},
        {17, 5, taLeftJustify, P{hiOnItem, hiOnItemButton, hiOnItemButtonExact}},
        {20, 5, taLeftJustify, P{hiOnItem, hiOnItemButton, hiOnItemButtonExact}},
        {30, 5, taLeftJustify, P{hiOnItem, hiOnItemCheckbox}},
        {45, 5, taLeftJustify, P{hiOnItem, hiOnStateIcon}},
        {60, 5, taLeftJustify, P{hiOnItem, hiOnNormalIcon}},
        {100, 5, taLeftJustify, P{hiOnItem, hiOnItemLabel}},
        {200, 5, taLeftJustify, P{hiOnItem, hiOnItemRight}},
        {10, 30, taLeftJustify, P{hiOnItem, hiOnItemIndent}},
        {width - 40, 5, taRightJustify, P{hiOnItem, hiOnItemLabel}},
        {100, 5, taRightJustify, P{hiOnItem, hiOnItemLeft}},
        {80, 5, taCenter, P{hiOnItem, hiOnItemLeft}},
        {(width + 76 - 50) / 2 + 10, 5, taCenter, P{hiOnItem, hiOnItemLabel}},
        {width - 5, 5, taCenter, P{hiOnItem, hiOnItemRight}},
        {100, 200, taLeftJustify, P{hiNowhere}},
        {-3, 5, taLeftJustify, P{hiToLeft}},
    };
    for (const Case &c : cases) {
        tree->SetAlignment(c.alignment);
        THitInfo info;
        tree->GetHitTestInfoAt(c.x, c.y, true, info);
        // Comparing the bits checks the complete set, so an extra position fails just as a missing
        // one does.
        EXPECT_EQ(info.HitPositions.bits(), c.expected.bits()) << "x " << c.x << " y " << c.y;
        // Below the rows and left of the content there is no node to report; the other cases must
        // name one.
        const bool onNode = !c.expected.contains(hiNowhere) && !c.expected.contains(hiToLeft);
        EXPECT_EQ(info.HitNode != nullptr, onNode) << "x " << c.x;
        if (onNode) {
            EXPECT_EQ(info.HitColumn, NoColumn);
        }
    }

    // Splitter zones with node-height resizing.
    tree->GetTreeOptions().SetMiscOptions(tree->GetTreeOptions().MiscOptions() + TBTMiscOptions{toNodeHeightResize});
    tree->SetAlignment(taLeftJustify);
    THitInfo info;
    // Rows are 25 high, so the second one covers 25 to 49. Heights 26 and 48 are next to its edges
    // and hit the splitters, while 37 is in the middle and hits neither.
    tree->GetHitTestInfoAt(100, 26, true, info);
    EXPECT_TRUE(info.HitPositions.contains(hiUpperSplitter));
    tree->GetHitTestInfoAt(100, 48, true, info);
    EXPECT_TRUE(info.HitPositions.contains(hiLowerSplitter));
    tree->GetHitTestInfoAt(100, 37, true, info);
    EXPECT_FALSE(info.HitPositions.contains(hiUpperSplitter) || info.HitPositions.contains(hiLowerSplitter));
    // The image list is declared after the tree and is therefore destroyed before it. Detaching it
    // here keeps the tree from holding a pointer to a dead list.
    tree->SetImages(nullptr);
    tree->SetStateImages(nullptr);
}

TEST(Navigation, ScrollBarsFollowTheOffsets)
{
    // Checks both directions between offset and scroll bar. The offset is the negative of the
    // bar's value, so an offset of -300 shows as 300 on the bar.
    auto tree = MakeTree();
    NoAutoSort(*tree);
    tree->resize(200, 150);
    tree->show();
    tree->SetRootNodeCount(100);
    QScrollBar *bar = tree->verticalScrollBar();
    const int page = tree->GetClientHeight();
    EXPECT_EQ(tree->GetRangeY(), 2500);
    EXPECT_EQ(bar->minimum(), 0);
    // The bar's range leaves out one page, since at its maximum the last page is still filled: 100
    // rows of 25 are 2500 pixels.
    EXPECT_EQ(bar->maximum(), 2500 - page);
    EXPECT_EQ(bar->pageStep(), page);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(tree->horizontalScrollBar()->isVisibleTo(tree.get()));

    tree->SetOffsetY(-300);
    EXPECT_EQ(bar->value(), 300);
    PBranchlyNode twelfth = tree->GetFirst();
    // Twelve steps from the first node lead to index 12, whose top edge is at 12 * 25 = 300.
    for (int k = 0; k < 12; ++k)
        twelfth = tree->GetNextSibling(twelfth);
    EXPECT_EQ(tree->GetNodeAt(0, 0), twelfth) << "300 / 25: row 12 is at the top";
    bar->setValue(400); // the user drags the bar
    EXPECT_EQ(tree->GetOffsetY(), -400);
    tree->SetOffsetY(-100000);
    // An offset far beyond the end is cut to the lowest one possible instead of being refused.
    EXPECT_EQ(tree->GetOffsetY(), -(2500 - page)) << "never past the last row";

    PBranchlyNode node = tree->GetFirst();
    for (int k = 0; k < 50; ++k)
        node = tree->GetNextSibling(node);
    // The view is at the end of the content, so row 50, whose top is at 1250, has to be scrolled
    // to. The result tells whether anything moved, which is why the repeated call returns false.
    EXPECT_TRUE(tree->ScrollIntoView(node, false));
    TBTRect r = tree->GetDisplayRect(node, NoColumn, false);
    EXPECT_GE(r.Top, 0);
    EXPECT_LE(r.Bottom, page);
    EXPECT_FALSE(tree->ScrollIntoView(node, false)) << "already in view";
    EXPECT_TRUE(tree->ScrollIntoView(node, true));
    r = tree->GetDisplayRect(node, NoColumn, false);
    // With centring requested, it is the row's lower edge that meets the middle of the page.
    EXPECT_EQ(r.Bottom, page / 2);

    // Expanding the last row's subtree with auto-scroll brings it into view.
    PBranchlyNode last = tree->RootNode()->LastChild;
    tree->SetChildCount(last, 3);
    // This puts the last row into view with its children still closed. The expansion adds three
    // rows below it, so ToggleNode has to scroll by itself for the last child to appear.
    tree->ScrollIntoView(last, false);
    tree->ToggleNode(last);
    r = tree->GetDisplayRect(last->LastChild, NoColumn, false);
    EXPECT_LE(r.Bottom, page);

    tree->SetRootNodeCount(2);
    // Two rows of 25 fit into the page, so the old offset is no longer valid and the bar has
    // nothing left to scroll.
    EXPECT_EQ(tree->GetOffsetY(), 0);
    EXPECT_FALSE(bar->isVisibleTo(tree.get()));
}

TEST(Navigation, RangeSelection)
{
    auto tree = MakeTree();
    NoAutoSort(*tree);
    TBTSelectionOptions s = tree->GetTreeOptions().SelectionOptions();
    tree->GetTreeOptions().SetSelectionOptions(s + TBTSelectionOptions{toMultiSelect});
    tree->SetRootNodeCount(10);
    std::vector<PBranchlyNode> n;
    for (PBranchlyNode x : tree->Nodes())
        n.push_back(x);
    int changes = 0;
    tree->OnChange = [&](TBaseBranchlyTree *, PBranchlyNode) { ++changes; };
    // Writes the selection as one digit per row, with row 0 on the left, so a wrong range can be
    // read directly from the failure message.
    const auto selected = [&] {
        std::string out;
        for (size_t k = 0; k < n.size(); ++k)
            out += tree->GetSelected(n[k]) ? '1' : '0';
        return out;
    };

    // The range is given backwards and then forwards and must give the same rows. With false as
    // the last argument it replaces the selection; with true it adds to it.
    tree->SelectNodes(n[7], n[2], false);
    EXPECT_EQ(selected(), "0011111100");
    EXPECT_EQ(changes, 1);
    tree->SelectNodes(n[2], n[7], false);
    EXPECT_EQ(selected(), "0011111100");
    tree->SelectNodes(n[8], n[9], true);
    EXPECT_EQ(selected(), "0011111111");
    // Each of the three calls raises one event, even the second one, which selects the same rows
    // again.
    EXPECT_EQ(changes, 3);
    tree->UnselectNodes(n[3], n[8]);
    // Removing rows 3 to 8 from rows 2 to 9 leaves the two ends.
    EXPECT_EQ(selected(), "0010000001");
    EXPECT_EQ(changes, 3) << "unselecting a range fires nothing itself";

    tree->ClearSelection();
    EXPECT_EQ(changes, 4);
    tree->SetFocusedNode(n[2]);
    tree->AddToSelection(n[2]);
    EXPECT_EQ(tree->GetRangeAnchor(), n[2]);
    tree->AddToSelection(n[3]);
    changes = 0;
    tree->ToggleSelection(n[2], n[5]);
    // Before the call rows 2 and 3 are selected. Row 2 is the anchor and is left out, row 3 is
    // switched off, and rows 4 and 5 are switched on.
    EXPECT_EQ(selected(), "0010110000") << "rows between and the last toggled, the anchor kept";
    EXPECT_EQ(changes, 1);

    tree->SelectAll(true);
    EXPECT_EQ(tree->GetSelectionCount(), 10);
    tree->SetSelectionLocked(true);
    tree->ClearSelection();
    EXPECT_EQ(tree->GetSelectionCount(), 10) << "a locked selection stays";
    // The lock is lifted again, because the next step has to clear the selection.
    tree->SetSelectionLocked(false);

    // Level constraint: only the anchor's level joins.
    tree->ClearSelection();
    tree->SetChildCount(n[4], 2);
    tree->ToggleNode(n[4]);
    tree->GetTreeOptions().SetSelectionOptions(tree->GetTreeOptions().SelectionOptions() +
                                               TBTSelectionOptions{toLevelSelectConstraint});
    tree->SelectNodes(n[3], n[6], false);
    // The range now passes six rows, as the two children of node 4 lie in between. The constraint
    // leaves out the children, so nodes 3 to 6 remain.
    EXPECT_EQ(tree->GetSelectionCount(), 4);
    EXPECT_FALSE(tree->GetSelected(n[4]->FirstChild));
}

TEST(Navigation, SetFocusedNodeAndColumnHonoursVeto)
{
    // The first change goes through because no veto is installed yet. The second one is refused,
    // which must keep the old focus and also raise no OnFocusChanged.
    auto tree = MakeTree();
    tree->SetRootNodeCount(3);
    PBranchlyNode first = tree->GetFirst();
    PBranchlyNode second = tree->GetNext(first);
    int focusChanges = 0;
    tree->OnFocusChanged = [&](TBaseBranchlyTree *, PBranchlyNode, TColumnIndex) { ++focusChanges; };
    tree->SetFocusedNodeAndColumn(first, NoColumn);
    EXPECT_EQ(tree->GetFocusedNode(), first);
    EXPECT_EQ(focusChanges, 1);
    tree->OnFocusChanging = [](TBaseBranchlyTree *, PBranchlyNode, PBranchlyNode, TColumnIndex, TColumnIndex,
                               bool &allowed) { allowed = false; };
    tree->SetFocusedNodeAndColumn(second, NoColumn);
    EXPECT_EQ(tree->GetFocusedNode(), first);
    EXPECT_EQ(focusChanges, 1);
}

// TopNode and BottomNode are the rows at the client area's edges; setting one
// opens the node's collapsed ancestors and scrolls its row to that edge, as
// far as the content allows.
TEST(Navigation, TopAndBottomNode)
{
    auto tree = MakeTree();
    NoAutoSort(*tree);
    tree->resize(200, 150);
    tree->show();
    tree->SetRootNodeCount(40);
    // Finds a top-level node by its index. It steps from sibling to sibling, so the result does
    // not shift when subtrees open; k must be smaller than the number of top-level nodes.
    auto root = [&](int k) {
        PBranchlyNode n = tree->GetFirst();
        while (k--)
            n = tree->GetNextSibling(n);
        return n;
    };
    PBranchlyNode branch = root(10);
    tree->SetChildCount(branch, 3);
    PBranchlyNode child = branch->FirstChild->NextSibling;
    tree->SetChildCount(child, 2);
    PBranchlyNode grandchild = child->LastChild;
    ASSERT_FALSE(branch->Has(nsExpanded));
    const int page = tree->GetClientHeight();
    const int row = int(root(0)->NodeHeight);
    // The page must be higher than two rows: the last part of the test reduces the tree to two
    // rows and needs free space below them.
    ASSERT_GT(page, 2 * row);

    EXPECT_EQ(tree->GetTopNode(), root(0));
    // The bottom node is the one under the last pixel row, even if it is cut off. With a page of
    // 148 and rows of 25, 147 / 25 gives row 5.
    EXPECT_EQ(tree->GetBottomNode(), root((page - 1) / row));

    tree->SetTopNode(grandchild);
    // The target is two levels down, so both closed ancestors must open before its row has a
    // position to scroll to.
    EXPECT_TRUE(branch->Has(nsExpanded) && child->Has(nsExpanded));
    EXPECT_EQ(tree->GetTopNode(), grandchild);
    EXPECT_EQ(tree->GetDisplayRect(grandchild, NoColumn, false).Top, 0);

    tree->SetBottomNode(root(30));
    EXPECT_EQ(tree->GetBottomNode(), root(30));
    EXPECT_EQ(tree->GetDisplayRect(root(30), NoColumn, false).Bottom, page);

    // The content limits the scrolling at both ends.
    tree->SetTopNode(root(39));
    // The last row cannot reach the top edge without empty space below it, so the offset stops at
    // its limit and the row ends up at the bottom.
    EXPECT_EQ(tree->GetOffsetY(), page - tree->GetRangeY());
    EXPECT_EQ(tree->GetBottomNode(), root(39));
    tree->SetBottomNode(root(0));
    // The first row cannot move down to the bottom edge either, as the offset does not rise above
    // 0.
    EXPECT_EQ(tree->GetOffsetY(), 0);

    // A node that cannot be shown leaves the offset alone.
    tree->SetOffsetY(-3 * row);
    // With expanding refused, the child of node 20 stays out of reach. Node 25 is hidden instead,
    // so the two calls cover different reasons for a node without a row.
    tree->OnExpanding = [](TBaseBranchlyTree *, PBranchlyNode, bool &allowed) { allowed = false; };
    tree->SetChildCount(root(20), 1);
    tree->SetTopNode(root(20)->FirstChild);
    tree->SetVisible(root(25), false);
    tree->SetBottomNode(root(25));
    // Both calls must leave the offset set above; scrolling first and checking afterwards would
    // show here.
    EXPECT_EQ(tree->GetOffsetY(), -3 * row);
    EXPECT_FALSE(root(20)->Has(nsExpanded));

    // Below the last row there is no bottom node.
    tree->SetRootNodeCount(2);
    EXPECT_EQ(tree->GetTopNode(), root(0));
    // The two rows end above the lower edge, so there is no node under it and the result is null
    // instead of the last row.
    EXPECT_EQ(tree->GetBottomNode(), nullptr);
}
