// The tree under the mouse: clicks with modifiers and constraints, the
// rubber band with auto-scroll, check boxes, hot tracking, tooltips, and the
// selection array against a brute-force set.
#include "InputTestSupport.h"

#include <QHelpEvent>

using namespace flowtally;
using namespace flowtally::testing;

namespace {

// One click of a scripted sequence. The row is an index into the visible rows, resolved through
// VisibleAt at the moment of the click.
struct ClickStep
{
    int row;
    Qt::KeyboardModifiers modifiers;
};

// One line of the click table. The name labels a failure, the steps run in order on a fresh tree,
// and the expected rows are compared after the last step. The steps must not be empty, because the
// focus check reads the last one.
struct ClickCase
{
    const char *name;
    std::vector<ClickStep> steps;
    std::set<int> expected;
};

} // namespace

// Replays each click sequence on its own ten-row tree and compares the resulting rows with the
// table. To cover another modifier rule, add a row to the table; the loop needs no change.
TEST(MouseSelection, ClicksWithModifiers)
{
    const Qt::KeyboardModifiers none = Qt::NoModifier, ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier;
    // Shift works from an anchor that a plain or ctrl click sets. In the case with rows 0, 7 and
    // 9, the ctrl click gives {0, 7} and moves the anchor to 7. Shift on 9 then replaces the
    // selection by 7 to 9 and drops row 0, while ctrl+shift adds the same range and keeps row 0.
    const std::vector<ClickCase> cases = {
        {"plain click replaces a multi-selection", {{1, none}, {2, ctrl}, {5, none}}, {5}},
        {"ctrl adds an unselected node", {{1, none}, {2, ctrl}, {5, ctrl}}, {1, 2, 5}},
        {"ctrl removes a selected node", {{1, none}, {2, ctrl}, {2, ctrl}}, {1}},
        {"shift selects the range from the anchor", {{2, none}, {5, shift}}, {2, 3, 4, 5}},
        {"shift upwards from the anchor", {{6, none}, {3, shift}}, {3, 4, 5, 6}},
        {"shift replaces the previous range", {{2, none}, {5, shift}, {3, shift}}, {2, 3}},
        {"ctrl moves the anchor for shift", {{0, none}, {7, ctrl}, {9, shift}}, {7, 8, 9}},
        {"ctrl+shift adds the range", {{0, none}, {7, ctrl}, {9, ctrl | shift}}, {0, 7, 8, 9}},
        {"plain click on a selected node without drag", {{1, none}, {2, ctrl}, {3, ctrl}, {2, none}}, {2}},
    };
    for (const ClickCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case keeps the selection, the anchor and the focus of one sequence
        // out of the next.
        auto tree = MakeShownTree(10);
        AddOptions(*tree, {toMultiSelect});
        for (const ClickStep &step : c.steps)
            Click(*tree, LabelPoint(*tree, VisibleAt(*tree, step.row)), step.modifiers);
        EXPECT_EQ(SelectedRows(*tree), c.expected);
        // The focus follows the last click even when that click takes the node out of the
        // selection: in the ctrl removal case row 2 ends focused but unselected.
        EXPECT_EQ(tree->GetFocusedNode(), VisibleAt(*tree, c.steps.back().row));
    }
}

// Runs the same anchor and shift-click under both constraints, so the difference in the result
// comes from the constraint alone.
TEST(MouseSelection, ShiftRangeKeepsToTheConstraint)
{
    // Two top-level nodes with three children each, all expanded:
    // rows 0 (A), 1-3 (A's children), 4 (B), 5-7 (B's children).
    for (const TBTSelectionOption constraint : {toLevelSelectConstraint, toSiblingSelectConstraint}) {
        SCOPED_TRACE(constraint == toLevelSelectConstraint ? "level" : "sibling");
        auto tree = MakeShownTree(0, 300, 300);
        // A null parent marks a top-level node. Since just those nodes announce children,
        // FullExpand ends after the second level instead of asking for ever deeper ones.
        tree->OnInitNode = [](TBaseBranchlyTree *, PBranchlyNode parent, PBranchlyNode, TBranchlyNodeInitStates &s) {
            if (!parent)
                s.include(ivsHasChildren);
        };
        tree->OnInitChildren = [](TBaseBranchlyTree *, PBranchlyNode, uint32_t &count) { count = 3; };
        tree->SetRootNodeCount(2);
        tree->FullExpand();
        AddOptions(*tree, {toMultiSelect, constraint});
        // The anchor is A's second child and the shift-click hits B's second child, so the raw
        // range is rows 2 to 6 and crosses both a level and a parent.
        Click(*tree, LabelPoint(*tree, VisibleAt(*tree, 2)));
        Click(*tree, LabelPoint(*tree, VisibleAt(*tree, 6)), Qt::ShiftModifier);
        // The level constraint drops row 4 from the range, as B is one level above the anchor, and
        // leaves 2, 3, 5 and 6. The sibling constraint also drops B's children, which leaves 2 and
        // 3.
        const std::set<int> expected =
            constraint == toLevelSelectConstraint ? std::set<int>{2, 3, 5, 6} : std::set<int>{2, 3};
        EXPECT_EQ(SelectedRows(*tree), expected);
    }
}

// A press on an already selected node may begin a drag of the whole selection, so the reduction to
// that one node has to wait. The test follows both outcomes: a release in place, then a move past
// the threshold.
TEST(MouseSelection, DraggableSelectionIsReducedOnRelease)
{
    auto tree = MakeShownTree(10);
    AddOptions(*tree, {toMultiSelect});
    AddMisc(*tree, {toFullRowDrag});
    // Allows the drag for whatever node is pressed, so the outcome depends on the mouse movement
    // and not on a refusal.
    tree->OnDragAllowed = [](TBaseBranchlyTree *, PBranchlyNode, TColumnIndex, bool &allowed) { allowed = true; };
    Click(*tree, LabelPoint(*tree, VisibleAt(*tree, 1)));
    Click(*tree, LabelPoint(*tree, VisibleAt(*tree, 2)), Qt::ControlModifier);
    Click(*tree, LabelPoint(*tree, VisibleAt(*tree, 3)), Qt::ControlModifier);
    // The point is taken once and used for both rounds; nothing in the test scrolls or changes the
    // rows, so it stays on row 2.
    const QPoint p = LabelPoint(*tree, VisibleAt(*tree, 2));
    QTest::mousePress(tree->viewport(), Qt::LeftButton, Qt::NoModifier, p);
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{1, 2, 3})) << "the selection waits for a drag";
    EXPECT_TRUE(tree->HasState(tsClearPending));
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, Qt::NoModifier, p);
    // The release at the press point carries out the pending reduction: {1, 2, 3} becomes {2}, and
    // no drag has been counted.
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{2}));
    EXPECT_FALSE(tree->HasState(tsDragPending));
    EXPECT_EQ(tree->DragsStarted, 0);

    // Moving past the drag threshold starts the drag of the whole selection.
    Click(*tree, LabelPoint(*tree, VisibleAt(*tree, 4)), Qt::ControlModifier);
    // The ctrl click has made the selection {2, 4}. This press lands on row 2, which belongs to
    // it, so the reduction is put off again.
    QTest::mousePress(tree->viewport(), Qt::LeftButton, Qt::NoModifier, p);
    // The extra 5 pixels put the move past the threshold whatever drag distance the platform sets.
    QTest::mouseMove(tree->viewport(), p + QPoint(0, QApplication::startDragDistance() + 5));
    EXPECT_EQ(tree->DragsStarted, 1);
    // Once the drag starts, the pending reduction must not take place, or row 4 would be lost from
    // what is dragged.
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{2, 4}));
    EXPECT_FALSE(tree->HasState(tsDragPending));
    EXPECT_FALSE(tree->HasState(tsLeftButtonDown)) << "the button states end with the drag";
    // Ends the simulated press, so that QTest's own button state matches again before the tree
    // goes away.
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, Qt::NoModifier, p);
}

// A press in the empty area does two things at once: it prepares a rubber band and, unless
// toAlwaysSelectNode is set, clears the selection. Both variants run through the same steps.
TEST(MouseSelection, ClickBelowLastRowClearsAndStartsBand)
{
    for (const bool alwaysSelect : {false, true}) {
        SCOPED_TRACE(alwaysSelect ? "toAlwaysSelectNode" : "plain");
        auto tree = MakeShownTree(3);
        AddOptions(*tree, {toMultiSelect});
        if (alwaysSelect)
            AddOptions(*tree, {toAlwaysSelectNode});
        Click(*tree, LabelPoint(*tree, VisibleAt(*tree, 0)));
        Click(*tree, LabelPoint(*tree, VisibleAt(*tree, 1)), Qt::ControlModifier);
        // Three rows leave the lower part of the viewport free, so a point 10 pixels above its
        // bottom edge hits no node.
        const QPoint below(100, tree->viewport()->height() - 10);
        QTest::mousePress(tree->viewport(), Qt::LeftButton, Qt::NoModifier, below);
        EXPECT_TRUE(tree->HasState(tsDrawSelPending));
        // The selection is compared while the button is still down: clearing belongs to the press
        // and not to the release. With toAlwaysSelectNode rows 0 and 1 must survive, since
        // clearing would leave nothing selected.
        EXPECT_EQ(SelectedRows(*tree), alwaysSelect ? (std::set<int>{0, 1}) : std::set<int>{});
        QTest::mouseRelease(tree->viewport(), Qt::LeftButton, Qt::NoModifier, below);
        // A release without movement drops the pending band; if the state stayed, a later move
        // without a button could be taken for a band.
        EXPECT_FALSE(tree->HasState(tsDrawSelPending));
    }
}

// The press alone puts the band in the pending state, and the distance from the press point
// decides when it becomes active. This keeps a slightly shaky click from turning into a band.
TEST(MouseSelection, MoveWithinDragThresholdStartsNoBand)
{
    auto tree = MakeShownTree(3);
    AddOptions(*tree, {toMultiSelect});
    const QPoint below(100, tree->viewport()->height() - 20);
    QTest::mousePress(tree->viewport(), Qt::LeftButton, Qt::NoModifier, below);
    // One pixel in each direction stays below the usual drag distance, so the state remains
    // pending.
    QTest::mouseMove(tree->viewport(), below + QPoint(1, 1));
    EXPECT_TRUE(tree->HasState(tsDrawSelPending));
    EXPECT_FALSE(tree->HasState(tsDrawSelecting));
    // The second point has the same height as the press, so a purely horizontal distance must be
    // enough to start the band.
    QTest::mouseMove(tree->viewport(), below + QPoint(-QApplication::startDragDistance() - 5, 0));
    EXPECT_TRUE(tree->HasState(tsDrawSelecting));
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, Qt::NoModifier, below);
}

// Follows one band from the press through the auto-scroll to the end of the content. The mouse
// moves set the state, while the clock and the timer are driven by hand, so the result does not
// depend on real time.
TEST(MouseSelection, RubberBandAutoScrollsAndStopsAtLastRow)
{
    auto tree = MakeShownTree(100);
    AddOptions(*tree, {toMultiSelect});
    AddAuto(*tree, {toAutoScroll});
    QWidget *vp = tree->viewport();
    // Starting beside the text matters: a press on the label would address the node itself instead
    // of opening a band.
    const QPoint start = RightOfText(*tree, VisibleAt(*tree, 2));
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, start);
    ASSERT_TRUE(tree->HasState(tsDrawSelPending));
    // The first move turns the pending band into an active one, and the next move then extends it
    // to the row that is checked below.
    QTest::mouseMove(vp, QPoint(5, vp->height() / 2));
    ASSERT_TRUE(tree->HasState(tsDrawSelecting));
    QTest::mouseMove(vp, QPoint(5, vp->height() / 2 + 3));
    // With the offset at 0, dividing the pointer's height by the row height gives its row. In a
    // viewport 300 high with rows of 25, 153 / 25 is row 6, and rows 2 to 6 are 5 rows, which is
    // lastRow - 1.
    const int lastRow = (vp->height() / 2 + 3) / int(tree->GetDefaultNodeHeight());
    EXPECT_EQ(tree->GetSelectionCount(), lastRow - 1) << "the rows from 2 down to the pointer";
    EXPECT_EQ(tree->GetOffsetY(), 0);

    // Below the rows: the first move starts the delay, a later one scrolls.
    const int distance = 30;
    // The last pixel row of the viewport is height - 1, so this point lies exactly 30 pixels below
    // it, the distance used for the expected scroll step.
    const QPoint outside(5, vp->height() + distance - 1);
    QTest::mouseMove(vp, outside);
    EXPECT_FALSE(tree->HasState(tsScrollPending)) << "the auto-scroll delay has not passed";
    // The test tree reads its time from Now, so adding the delay replaces a real wait. The pointer
    // is sent again because the delay is examined on a move.
    tree->Now += tree->GetAutoScrollDelay();
    QTest::mouseMove(vp, outside);
    ASSERT_TRUE(tree->HasState(tsScrollPending));
    // Calling the timer handler directly performs the first scroll step, and the state changes
    // from pending to scrolling.
    tree->HandleTimer(TBaseBranchlyTree::ScrollTimer);
    EXPECT_TRUE(tree->HasState(tsScrolling));
    // Offsets are zero or negative, so scrolling down makes them smaller. The step is the bar's
    // increment times the 30 pixels of distance.
    EXPECT_EQ(tree->GetOffsetY(), -tree->GetScrollBarOptions().VerticalIncrement() * distance)
        << "the step grows with the distance from the edge";
    // Each call stands for one timer tick. The limit of 200 turns a scroll that does not stop by
    // itself into a failed expectation instead of an endless loop.
    for (int i = 0; i < 200 && tree->HasState(tsScrolling); ++i)
        tree->HandleTimer(TBaseBranchlyTree::ScrollTimer);
    EXPECT_FALSE(tree->HasState(tsScrolling));
    // Client height minus content height is the lowest offset possible: there the last row's lower
    // edge meets the bottom of the client area.
    EXPECT_EQ(tree->GetOffsetY(), tree->GetClientHeight() - tree->GetRangeY());
    EXPECT_TRUE(tree->GetSelected(tree->GetLastVisible()));
    // The band's start stays tied to row 2 although that row has scrolled out of view, so the
    // count is 99 - 2 + 1 = 98.
    EXPECT_EQ(tree->GetSelectionCount(), 98) << "rows 2 to 99";
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, outside);
    EXPECT_FALSE(tree->HasState(tsDrawSelecting));
    // The release ends the band but must leave what it has selected.
    EXPECT_EQ(tree->GetSelectionCount(), 98);
}

// With full-row selection a band counts a row as hit by its height alone. The band here stays
// clear of the main column, which holds the node's text, and must still select the rows it
// crosses.
TEST(MouseSelection, RubberBandOverAnyColumnSelectsWholeRows)
{
    auto tree = MakeShownTree(10, 400, 300);
    // Three columns of 120 place the main column at x 0 to 119, and both ends of the band lie to
    // the right of it.
    for (int i = 0; i < 3; ++i)
        tree->GetHeader().Columns().Add(120);
    tree->GetHeader().SetMainColumn(0);
    AddOptions(*tree, {toMultiSelect});
    // The expectation rests on this option, which the test does not set itself, so a changed
    // default stops the test here with a clear cause.
    ASSERT_TRUE(tree->GetTreeOptions().SelectionOptions().contains(toFullRowSelect));
    QWidget *vp = tree->viewport();
    const TBTRect row1 = tree->GetDisplayRect(VisibleAt(*tree, 1), NoColumn, false);
    const TBTRect row4 = tree->GetDisplayRect(VisibleAt(*tree, 4), NoColumn, false);
    // From the last column of row 1 to the middle column of row 4, never
    // touching the main column.
    const QPoint start(330, (row1.Top + row1.Bottom) / 2), end(250, (row4.Top + row4.Bottom) / 2);
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, start);
    QTest::mouseMove(vp, start + QPoint(0, 10));
    QTest::mouseMove(vp, end);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, end);
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{1, 2, 3, 4}));
}

// A complete click reports its column and its node. The header is shown because it shares the
// viewport with the rows, and a click there must change neither the node log nor the selection.
TEST(MouseSelection, ColumnClickOnRelease)
{
    auto tree = MakeShownTree(5, 400, 300);
    for (int i = 0; i < 3; ++i)
        tree->GetHeader().Columns().Add(120);
    tree->GetHeader().SetMainColumn(0);
    // The set is added to the existing options, so just the visibility changes and the other
    // header options keep their values.
    tree->GetHeader().SetOptions(tree->GetHeader().Options() + TBTHeaderOptions{hoVisible});
    std::vector<TColumnIndex> clicks;
    std::vector<PBranchlyNode> nodeClicks;
    tree->OnColumnClick = [&](TBaseBranchlyTree *, TColumnIndex column, TShiftState) { clicks.push_back(column); };
    tree->OnNodeClick = [&](TBaseBranchlyTree *, const THitInfo &hit) { nodeClicks.push_back(hit.HitNode); };
    const TBTRect row = tree->GetDisplayRect(VisibleAt(*tree, 2), NoColumn, false);
    // With columns of 120, x 180 falls into the second one, which spans 120 to 239 and has index
    // 1.
    Click(*tree, QPoint(180, (row.Top + row.Bottom) / 2));
    EXPECT_EQ(clicks, std::vector<TColumnIndex>{1});
    EXPECT_EQ(nodeClicks, std::vector<PBranchlyNode>{VisibleAt(*tree, 2)});
    // A press in the header row does not reach the rows.
    Click(*tree, QPoint(180, tree->GetHeader().Height() / 2));
    // The count is still that of the earlier click on row 2, which also remains the selected row.
    EXPECT_EQ(nodeClicks.size(), 1u);
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{2}));
}

// Escape arrives while the button is still held, so the band has to end without waiting for the
// release.
TEST(MouseSelection, EscapeEndsRubberBand)
{
    auto tree = MakeShownTree(10);
    AddOptions(*tree, {toMultiSelect});
    const QPoint start = RightOfText(*tree, VisibleAt(*tree, 1));
    QTest::mousePress(tree->viewport(), Qt::LeftButton, Qt::NoModifier, start);
    QTest::mouseMove(tree->viewport(), QPoint(5, 120));
    ASSERT_TRUE(tree->HasState(tsDrawSelecting));
    // The key goes to the tree and not to its viewport, unlike the mouse events around it.
    QTest::keyClick(tree.get(), Qt::Key_Escape);
    EXPECT_FALSE(tree->HasState(tsDrawSelecting));
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 120));
}

// -- check boxes --

namespace {

// A tri-state parent with three check-box children (rows 0 to 3), plus
// three radio buttons at the top level (rows 4 to 6).
TreePtr<TextTree> MakeCheckTree()
{
    // The tree starts without nodes, so the handlers below are in place before the first node is
    // initialised; otherwise nodes could miss their check type.
    auto tree = MakeShownTree(0, 300, 300);
    AddMisc(*tree, {toCheckSupport});
    // This option ties parent and children together: a child's change recomputes the parent, and a
    // parent's change runs down to its children.
    AddAuto(*tree, {toAutoTristateTracking});
    tree->OnInitNode = [](TBaseBranchlyTree *t, PBranchlyNode parent, PBranchlyNode node,
                          TBranchlyNodeInitStates &s) {
        // Index counts within the parent, so the first child of a node also has index 0. The test
        // for a null parent is what singles out the first top-level node.
        if (!parent && node->Index == 0) {
            s.include(ivsHasChildren);
            s.include(ivsExpanded);
            node->CheckType = ctTriStateCheckBox;
        } else {
            // The remaining nodes are told apart by their parent: children of node 0 become check
            // boxes, and top-level nodes 1 to 3 become radio buttons.
            node->CheckType = parent ? ctCheckBox : ctRadioButton;
        }
    };
    tree->OnInitChildren = [](TBaseBranchlyTree *, PBranchlyNode, uint32_t &count) { count = 3; };
    // Four top-level nodes and the three children of the expanded first one give the seven rows 0
    // to 6.
    tree->SetRootNodeCount(4);
    // Initialises the nodes now, so that their types and the expanded state exist before a test
    // looks up rows by number.
    tree->InitRecursive();
    return tree;
}

} // namespace

// The steps build on each other: children up to the parent, the parent down to its children, a
// child that refuses, and finally a parent that refuses. Their order matters, as each one starts
// from the check states left by the one before.
TEST(CheckBoxes, TriStatePropagation)
{
    auto tree = MakeCheckTree();
    PBranchlyNode parent = VisibleAt(*tree, 0);
    PBranchlyNode c1 = VisibleAt(*tree, 1), c2 = VisibleAt(*tree, 2), c3 = VisibleAt(*tree, 3);
    std::vector<PBranchlyNode> checked;
    tree->OnChecked = [&](TBaseBranchlyTree *, PBranchlyNode n) { checked.push_back(n); };

    // One checked child out of three makes the parent mixed; it becomes checked only after the
    // other two have been clicked as well.
    Click(*tree, FindInRow(*tree, c1, hiOnItemCheckbox));
    EXPECT_EQ(tree->GetCheckState(c1), csCheckedNormal);
    EXPECT_EQ(tree->GetCheckState(parent), csMixedNormal);
    Click(*tree, FindInRow(*tree, c2, hiOnItemCheckbox));
    Click(*tree, FindInRow(*tree, c3, hiOnItemCheckbox));
    EXPECT_EQ(tree->GetCheckState(parent), csCheckedNormal);
    // The state marks a propagation in progress, so it must be gone once the clicks are done.
    EXPECT_FALSE(tree->HasState(tsCheckPropagation));

    // Clicking the checked parent unchecks the family (its children decide
    // "mixed", so the click does not stop there).
    Click(*tree, FindInRow(*tree, parent, hiOnItemCheckbox));
    for (PBranchlyNode n : {parent, c1, c2, c3})
        EXPECT_EQ(tree->GetCheckState(n), csUncheckedNormal);

    // A child that refuses stays; the parent becomes mixed.
    tree->OnChecking = [&](TBaseBranchlyTree *, PBranchlyNode n, TCheckState &, bool &allowed) {
        // Refuses c2 alone. The parent's click then checks c1 and c3 but cannot bring the family
        // to one common state, which makes the parent mixed.
        allowed = n != c2;
    };
    checked.clear();
    Click(*tree, FindInRow(*tree, parent, hiOnItemCheckbox));
    EXPECT_EQ(tree->GetCheckState(c1), csCheckedNormal);
    EXPECT_EQ(tree->GetCheckState(c2), csUncheckedNormal);
    EXPECT_EQ(tree->GetCheckState(c3), csCheckedNormal);
    EXPECT_EQ(tree->GetCheckState(parent), csMixedNormal);
    // The log is searched for the parent instead of being compared as a whole, so neither the
    // order nor the number of the other events is fixed here.
    EXPECT_NE(std::find(checked.begin(), checked.end(), parent), checked.end());

    // A parent that refuses to follow: the child still changes and says so.
    tree->OnChecking = [&](TBaseBranchlyTree *, PBranchlyNode n, TCheckState &, bool &allowed) {
        allowed = n != parent;
    };
    checked.clear();
    // With c2 checked, all three children agree and the parent would become checked. Its refusal
    // keeps it mixed, and the log holds c2 alone, as a refused change raises no OnChecked.
    tree->SetCheckState(c2, csCheckedNormal);
    EXPECT_EQ(tree->GetCheckState(c2), csCheckedNormal);
    EXPECT_EQ(tree->GetCheckState(parent), csMixedNormal);
    EXPECT_EQ(checked, std::vector<PBranchlyNode>{c2});
}

// Covers how radio buttons at one level exclude each other, then the press and release rule for
// mouse and space key, and last the read-only mode.
TEST(CheckBoxes, RadioSiblingsAndPressRules)
{
    auto tree = MakeCheckTree();
    PBranchlyNode r1 = VisibleAt(*tree, 4), r2 = VisibleAt(*tree, 5), r3 = VisibleAt(*tree, 6);
    std::vector<PBranchlyNode> checked;
    tree->OnChecked = [&](TBaseBranchlyTree *, PBranchlyNode n) { checked.push_back(n); };
    Click(*tree, FindInRow(*tree, r1, hiOnItemCheckbox));
    Click(*tree, FindInRow(*tree, r2, hiOnItemCheckbox));
    EXPECT_EQ(tree->GetCheckState(r1), csUncheckedNormal);
    EXPECT_EQ(tree->GetCheckState(r2), csCheckedNormal);
    EXPECT_EQ(tree->GetCheckState(r3), csUncheckedNormal);
    // The second click changes two nodes, r2 to checked and r1 to unchecked, but the log gains
    // just r2.
    EXPECT_EQ(checked, (std::vector<PBranchlyNode>{r1, r2})) << "the unchecked sibling fires no event";

    // Press on one box, release over another: nothing changes.
    const QPoint on3 = FindInRow(*tree, r3, hiOnItemCheckbox);
    // The press shows the pressed look without changing the value; the change waits for a release
    // over the same box.
    QTest::mousePress(tree->viewport(), Qt::LeftButton, Qt::NoModifier, on3);
    EXPECT_EQ(tree->GetCheckState(r3), csUncheckedPressed);
    QTest::mouseRelease(tree->viewport(), Qt::LeftButton, Qt::NoModifier, FindInRow(*tree, r1, hiOnItemCheckbox));
    // The release over r1 takes back the pressed look of r3 and does not check r1 either, so r2
    // stays the checked button of the group.
    EXPECT_EQ(tree->GetCheckState(r3), csUncheckedNormal);
    EXPECT_EQ(tree->GetCheckState(r2), csCheckedNormal);
    EXPECT_FALSE(tree->HasState(tsMouseCheckPending));

    // Space checks the focused node on release of the key.
    tree->SetFocusedNode(r3);
    // The key follows the same two steps as the mouse: pressed look on the way down, the change on
    // the way up. Checking r3 then unchecks r2.
    QTest::keyPress(tree.get(), Qt::Key_Space);
    EXPECT_EQ(tree->GetCheckState(r3), csUncheckedPressed);
    QTest::keyRelease(tree.get(), Qt::Key_Space);
    EXPECT_EQ(tree->GetCheckState(r3), csCheckedNormal);
    EXPECT_EQ(tree->GetCheckState(r2), csUncheckedNormal);

    // With toReadOnly nothing is asked and nothing changes.
    AddMisc(*tree, {toReadOnly});
    bool asked = false;
    // This handler records the question and leaves the answer alone, so an unchanged r1 together
    // with asked being false shows that the click stopped before OnChecking.
    tree->OnChecking = [&](TBaseBranchlyTree *, PBranchlyNode, TCheckState &, bool &) { asked = true; };
    Click(*tree, FindInRow(*tree, r1, hiOnItemCheckbox));
    EXPECT_FALSE(asked);
    EXPECT_EQ(tree->GetCheckState(r1), csUncheckedNormal);
}

// -- hot tracking, cursor and tooltips --

TEST(PointerFeedback, HotNodeAndCursor)
{
    auto tree = MakeShownTree(5);
    tree->GetTreeOptions().SetPaintOptions(tree->GetTreeOptions().PaintOptions() + TBTPaintOptions{toHotTrack});
    tree->SetHotCursor(Qt::PointingHandCursor);
    // Without full-row selection the free space beside the text no longer belongs to the node,
    // which the second half of the test depends on.
    tree->GetTreeOptions().SetSelectionOptions(tree->GetTreeOptions().SelectionOptions() - TBTSelectionOptions{toFullRowSelect});
    std::vector<std::pair<PBranchlyNode, PBranchlyNode>> changes;
    tree->OnHotChange = [&](TBaseBranchlyTree *, PBranchlyNode o, PBranchlyNode n) { changes.emplace_back(o, n); };
    PBranchlyNode node = VisibleAt(*tree, 2);
    const QPoint label = LabelPoint(*tree, node);
    QTest::mouseMove(tree->viewport(), label);
    QTest::mouseMove(tree->viewport(), label + QPoint(1, 0));
    EXPECT_EQ(tree->GetHotNode(), node);
    EXPECT_EQ(tree->viewport()->cursor().shape(), Qt::PointingHandCursor);
    ASSERT_FALSE(changes.empty());
    // Just the first change is compared, and there just the new node, so further changes during
    // the moves do not matter.
    EXPECT_EQ(changes.front().second, node);

    QTest::mouseMove(tree->viewport(), RightOfText(*tree, node));
    QTest::mouseMove(tree->viewport(), RightOfText(*tree, node) + QPoint(1, 0));
    EXPECT_EQ(tree->GetHotNode(), nullptr) << "beside the text the node is not hot";
    // Losing the hot node must also restore the arrow, or the hand would stay over space that
    // cannot be clicked.
    EXPECT_EQ(tree->viewport()->cursor().shape(), Qt::ArrowCursor);
}

namespace {

// Sends the tooltip request straight to the viewport, so no hover time has to pass. sendEvent
// returns after the event is handled, so the window's visibility can be read at once. The pointer
// is tested first, as there may be no hint window yet.
bool ShowTooltipAt(TBaseBranchlyTree &tree, QPoint p)
{
    QHelpEvent help(QEvent::ToolTip, p, tree.viewport()->mapToGlobal(p));
    QApplication::sendEvent(tree.viewport(), &help);
    return tree.HintWindow() && tree.HintWindow()->isVisible();
}

} // namespace

TEST(PointerFeedback, TooltipOnlyOverCutOffText)
{
    // A width of 160 is too narrow for the long text of row 1, while the word in the other rows
    // fits.
    auto tree = MakeShownTree(3, 160, 150);
    const QString longText = QStringLiteral("<b>a very long process name</b> that does not fit the row at all");
    tree->TextOf = [&](PBranchlyNode n) { return n->Index == 1 ? longText : QStringLiteral("short"); };
    tree->activateWindow();
    // A window that does not become active ends the test here, before a missing tooltip could be
    // mistaken for a wrong decision about the text.
    ASSERT_TRUE(QTest::qWaitForWindowActive(tree.get()));
    EXPECT_FALSE(ShowTooltipAt(*tree, LabelPoint(*tree, VisibleAt(*tree, 0)))) << "a text that fits";
    const TBTRect r = tree->GetDisplayRect(VisibleAt(*tree, 1), NoColumn, true);
    ASSERT_TRUE(ShowTooltipAt(*tree, QPoint(r.Left + 10, (r.Top + r.Bottom) / 2)));
    // The tags are part of the expected text, so they must come through as typed characters
    // instead of turning into bold type.
    EXPECT_EQ(tree->HintWindow()->HintText(), longText) << "shown as plain text";
    EXPECT_TRUE(tree->HasState(tsHint));
    EXPECT_EQ(tree->HintWindow()->HintData().Node, VisibleAt(*tree, 1));

    // Moving off the text ends the tooltip; the hint mode covers the cell.
    QTest::mouseMove(tree->viewport(), QPoint(r.Left + 10, r.Bottom + 30));
    EXPECT_FALSE(tree->HasState(tsHint));
    tree->SetHintMode(hmHint);
    // The same short text gave no tooltip before. In hint mode neither the length of the text nor
    // the pointer beside it prevents one.
    EXPECT_TRUE(ShowTooltipAt(*tree, RightOfText(*tree, VisibleAt(*tree, 0))));
    EXPECT_EQ(tree->HintWindow()->HintText(), QStringLiteral("short"));
}

TEST(PointerFeedback, DpiFactorTwoDoublesSizes)
{
    // Scales one tree by explicit factors and a second one through a change of density. The sizes
    // set beforehand differ from one another, so a value that is scaled twice or left out shows
    // up.
    auto tree = MakeTree();
    tree->SetDefaultNodeHeight(30);
    tree->SetMargin(6);
    tree->SetRootNodeCount(4);
    // The first node gets its own height, which has to be scaled as well: 40 becomes 80, while the
    // others follow the default from 30 to 60.
    tree->SetNodeHeight(tree->GetFirst(), 40);
    const uint32_t indent = tree->GetIndent();
    tree->DoAutoAdjustLayout(2.0, 2.0);
    EXPECT_EQ(tree->GetDefaultNodeHeight(), 60u);
    EXPECT_EQ(tree->GetMargin(), 12);
    EXPECT_EQ(tree->GetIndent(), indent * 2);
    EXPECT_EQ(tree->GetNodeHeight(tree->GetFirst()), 80);
    EXPECT_EQ(tree->GetNodeHeight(tree->GetLast()), 60);
    // The total is the root's own height plus the rows, 80 + 3 * 60 = 260. A scaling that changes
    // node heights without their totals would fail here.
    EXPECT_EQ(tree->RootNode()->TotalHeight, tree->RootNode()->NodeHeight + 80u + 3 * 60u);
    EXPECT_EQ(CountTotalsFaults(*tree), 0);

    // A move to a screen of twice the density does the same.
    auto other = MakeTree(96);
    other->SetRootNodeCount(2);
    // 192 / 96 is a factor of 2, so the default row height of 25 becomes 50 for the tree and for
    // its existing nodes.
    other->ChangeDpi(192);
    EXPECT_EQ(other->GetDefaultNodeHeight(), 50u);
    EXPECT_EQ(other->GetNodeHeight(other->GetFirst()), 50);
    EXPECT_EQ(other->GetPixelsPerInch(), 192);
}

TEST(PointerFeedback, EditActions)
{
    // The actions are handed directly to ExecuteAction, so no menu, shortcut or focus is involved.
    // The return value tells whether the tree recognises the kind of action, not whether anything
    // has changed.
    auto tree = MakeTree();
    AddOptions(*tree, {toMultiSelect});
    tree->SetRootNodeCount(5);
    TEditSelectAll selectAll(nullptr);
    TEditDelete remove(nullptr);
    QAction other(nullptr);
    EXPECT_TRUE(tree->ExecuteAction(&selectAll));
    EXPECT_EQ(tree->GetSelectionCount(), 5);
    AddMisc(*tree, {toReadOnly});
    EXPECT_TRUE(tree->ExecuteAction(&remove)) << "handled even when nothing may be deleted";
    EXPECT_EQ(tree->GetRootNodeCount(), 5u);
    // A plain QAction is neither of the two edit actions, so the tree must leave it to others.
    EXPECT_FALSE(tree->ExecuteAction(&other));
}

// -- the selection array against a brute-force set --

TEST(SelectionArray, RandomAddRemoveMatchesSet)
{
    // Applies 3000 random operations to the tree and to a std::set in parallel, then compares both
    // after each one. The set is the simple model: whatever the tree does with its array,
    // membership and count must agree with it.
    auto tree = MakeTree();
    AddOptions(*tree, {toMultiSelect});
    tree->SetRootNodeCount(200);
    // The pointers are kept for the whole run, which works because no step adds or deletes nodes.
    std::vector<PBranchlyNode> nodes;
    for (PBranchlyNode n = tree->GetFirst(); n; n = tree->GetNext(n))
        nodes.push_back(n);
    std::set<PBranchlyNode> expected;
    // A fixed seed repeats the same sequence on a given library, so the step number in a failure
    // message leads back to the same operation.
    std::mt19937 random(1234);
    const auto pick = [&] { return nodes[std::uniform_int_distribution<size_t>(0, nodes.size() - 1)(random)]; };
    for (int step = 0; step < 3000; ++step) {
        // The draw weights the operations: 3 in 10 add a node, 1 adds a batch, 2 remove, 2 mix
        // both inside an update, 1 may clear, and 1 selects a range.
        switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0:
        case 1:
        case 2: {
            PBranchlyNode n = pick();
            tree->AddToSelection(n);
            expected.insert(n);
            break;
        }
        case 3: {
            // Eight independent picks may repeat a node or hit one that is selected already. The
            // set ignores such duplicates, so the array has to do so too.
            std::vector<PBranchlyNode> batch;
            for (int i = 0; i < 8; ++i)
                batch.push_back(pick());
            tree->AddToSelectionArray(batch, int(batch.size()));
            expected.insert(batch.begin(), batch.end());
            break;
        }
        case 4:
        case 5: {
            PBranchlyNode n = pick();
            tree->RemoveFromSelection(n);
            expected.erase(n);
            break;
        }
        case 6:
        case 7: {
            // Removals inside an update stay marked until the update ends;
            // a node added again in between is revived.
            tree->BeginUpdate();
            for (int i = 0; i < 5; ++i) {
                PBranchlyNode n = pick();
                tree->InternalRemoveFromSelection(n);
                expected.erase(n);
                // The third node is removed and added straight back, so at EndUpdate it must count
                // as selected, while the other four are gone unless they were picked again as this
                // third one.
                if (i == 2) {
                    tree->AddToSelection(n);
                    expected.insert(n);
                }
            }
            tree->EndUpdate();
            break;
        }
        case 8:
            // Clearing needs both this draw and a step divisible by 7, about 1 step in 70. The
            // selection can thus grow large between two clears.
            if (step % 7 == 0) {
                tree->ClearSelection();
                expected.clear();
            }
            break;
        default: {
            PBranchlyNode a = pick(), b = pick();
            tree->SelectNodes(a, b, true);
            // SelectNodes takes the ends in either order, but the walk below just goes forward.
            // Without the swap it would run past the last node without meeting b.
            if (tree->CompareNodePositions(a, b) > 0)
                std::swap(a, b);
            // The end is tested after the insert, so both ends are included and a range with a
            // equal to b still adds its one node.
            for (PBranchlyNode n = a;; n = tree->GetNext(n)) {
                expected.insert(n);
                if (n == b)
                    break;
            }
            break;
        }
        }
        ASSERT_EQ(tree->GetSelectionCount(), int(expected.size())) << "step " << step;
        for (PBranchlyNode n : nodes) {
            int index;
            const bool inSet = expected.count(n) > 0;
            // Selection is stored twice, as a flag in the node and as an entry in the array.
            // Checking both for all 200 nodes finds a change that reached just one of them.
            ASSERT_EQ(n->Has(nsSelected), inSet) << "step " << step;
            ASSERT_EQ(tree->FindNodeInSelection(n, index), inSet) << "step " << step;
        }
    }
    const std::vector<PBranchlyNode> sorted = tree->GetSortedSelection(false);
    // Turning the result into a set compares its members but not their order.
    EXPECT_EQ(std::set<PBranchlyNode>(sorted.begin(), sorted.end()), expected);
}

// -- dropping onto the tree --

TEST(DragAndDrop, DropModesTargetAndExpandDelay)
{
    auto tree = MakeShownTree(0, 300, 300);
    // With full rows the whole width would belong to the node. Without them, the space beside the
    // text can mean above or below.
    tree->GetTreeOptions().SetSelectionOptions(tree->GetTreeOptions().SelectionOptions() -
                                               TBTSelectionOptions{toFullRowSelect});
    tree->OnInitNode = [](TBaseBranchlyTree *, PBranchlyNode parent, PBranchlyNode node, TBranchlyNodeInitStates &s) {
        if (!parent && node->Index == 1)
            s.include(ivsHasChildren);
    };
    tree->OnInitChildren = [](TBaseBranchlyTree *, PBranchlyNode, uint32_t &count) { count = 2; };
    tree->SetRootNodeCount(4);
    std::vector<TDropMode> modes;
    tree->OnDragOver = [&](TBaseBranchlyTree *, QObject *, TShiftState, TDragState state, const QPoint &, TDropMode mode,
                           bool &accept) {
        // Leaving the tree also reports a mode; skipping it keeps the log to one entry for each
        // enter or move.
        if (state != dsDragLeave)
            modes.push_back(mode);
        accept = true;
    };
    PBranchlyNode node = VisibleAt(*tree, 1);
    const TBTRect r = tree->GetDisplayRect(node, NoColumn, false);
    // This x lies beside the text. Over the label the mode is dmOnNode, while here 2 pixels from
    // the upper or lower edge give dmAbove or dmBelow.
    const int x = RightOfText(*tree, node).x();
    EXPECT_TRUE(tree->HandleDragOver(nullptr, {}, dsDragEnter, LabelPoint(*tree, node)));
    EXPECT_TRUE(tree->HandleDragOver(nullptr, {}, dsDragMove, QPoint(x, r.Top + 2)));
    EXPECT_TRUE(tree->HandleDragOver(nullptr, {}, dsDragMove, QPoint(x, r.Bottom - 2)));
    EXPECT_EQ(modes, (std::vector<TDropMode>{dmOnNode, dmAbove, dmBelow}));
    EXPECT_EQ(tree->GetDropTargetNode(), node);

    // Resting over a collapsed node with children expands it after the delay.
    EXPECT_FALSE(tree->GetExpanded(node));
    // The timer handler is called directly in place of the wait. It acts on the current drop
    // target, so the moves above must have left node as the target.
    tree->HandleTimer(TBaseBranchlyTree::ExpandTimer);
    EXPECT_TRUE(tree->GetExpanded(node));
    tree->DragLeave();
    EXPECT_EQ(tree->GetDropTargetNode(), nullptr);
    // Four top-level rows and the two children now shown take about 150 of the 300 pixels, so this
    // point lies below them. The mode is dmNowhere, yet the call returns true because the handler
    // accepts.
    EXPECT_TRUE(tree->HandleDragOver(nullptr, {}, dsDragMove, QPoint(x, tree->viewport()->height() - 5)));
    EXPECT_EQ(modes.back(), dmNowhere);
}
