// The tree under the keyboard and the wheel: the key table with its
// selection rules, incremental search with its timeout, wheel and scroll-bar
// offsets.
#include "InputTestSupport.h"

#include <QScrollBar>

using namespace flowtally;
using namespace flowtally::testing;

namespace {

// Sends keys, input method text and wheel steps to shown trees and checks focus, selection,
// expansion, search buffer and offsets. Key delivers each stroke to the tree itself, not to its
// viewport. Each test builds its own tree, so options and selection do not carry over. Offsets are
// zero at the top left and grow negative as the tree scrolls, down to the client size minus the
// range. The search tests move the tree's clock by hand, so that timeouts need no waiting.
void Key(TBaseBranchlyTree &tree, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(&tree, key, modifiers);
}

// Top-level nodes with three children each (every tenth node).
void GiveChildren(TBaseBranchlyTree &tree)
{
    // The parent is null for top-level nodes, so children do not get children of their own. With
    // 30 top-level nodes, those at 0, 10 and 20 are expandable. Callers start with an empty tree
    // and set the node count afterwards, so that the handlers are in place when the nodes are
    // initialised.
    tree.OnInitNode = [](TBaseBranchlyTree *, PBranchlyNode parent, PBranchlyNode node, TBranchlyNodeInitStates &s) {
        if (!parent && node->Index % 10 == 0)
            s.include(ivsHasChildren);
    };
    tree.OnInitChildren = [](TBaseBranchlyTree *, PBranchlyNode, uint32_t &count) { count = 3; };
}

} // namespace

TEST(Keyboard, DownAndShiftGrowAndShrinkRange)
{
    auto tree = MakeShownTree(10);
    // Without multiple selection, Shift could not build a range.
    AddOptions(*tree, {toMultiSelect});
    Key(*tree, Qt::Key_Down);
    EXPECT_EQ(tree->GetFocusedNode(), VisibleAt(*tree, 0)) << "no focus: the first visible node";
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{0}));
    Key(*tree, Qt::Key_Down);
    // A plain Down moves the selection along and makes row 1 the anchor for the Shift steps that
    // follow.
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{1}));
    Key(*tree, Qt::Key_Down, Qt::ShiftModifier);
    Key(*tree, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{1, 2, 3}));
    Key(*tree, Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{1, 2})) << "the range shrinks from its moving end";
    // From row 2 the focus goes to 1 and then to 0, so the range between the anchor 1 and the
    // focus is {0, 1}.
    Key(*tree, Qt::Key_Up, Qt::ShiftModifier);
    Key(*tree, Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{0, 1})) << "and grows on the other side of the anchor";
    // The range is rebuilt from the anchor: row 0 drops out, although it was selected just before,
    // and rows 1 to 9 are taken.
    Key(*tree, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(tree->GetFocusedNode(), VisibleAt(*tree, 9));
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Without Shift the range is given up and the target row alone stays selected.
    Key(*tree, Qt::Key_Home);
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{0}));
}

TEST(Keyboard, LeftCollapsesThenMovesToParent)
{
    auto tree = MakeShownTree(0);
    GiveChildren(*tree);
    tree->SetRootNodeCount(3);
    // Node 0 is the only one of the three with children, since the others fail the modulo test.
    PBranchlyNode top = tree->GetFirst();
    tree->SetFocusedNode(top);
    Key(*tree, Qt::Key_Right);
    EXPECT_TRUE(tree->GetExpanded(top)) << "Right expands";
    Key(*tree, Qt::Key_Right);
    PBranchlyNode child = tree->GetFocusedNode();
    // Stops here if the focus did not move, before the parent is examined.
    ASSERT_NE(child, top);
    EXPECT_EQ(child->Parent, top) << "a second Right goes to the first child";
    // From a child, Left goes to the parent and leaves it expanded; it takes a second Left to
    // collapse it.
    Key(*tree, Qt::Key_Left);
    EXPECT_EQ(tree->GetFocusedNode(), top);
    EXPECT_TRUE(tree->GetExpanded(top));
    Key(*tree, Qt::Key_Left);
    EXPECT_FALSE(tree->GetExpanded(top)) << "Left collapses an expanded node";
    EXPECT_EQ(tree->GetFocusedNode(), top);
    Key(*tree, Qt::Key_Left);
    EXPECT_EQ(tree->GetFocusedNode(), top) << "a collapsed top-level node stays";
    // The selection has followed the focus up and down and rests on the parent's row.
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{0}));
}

TEST(Keyboard, CtrlHomeOnlyScrolls)
{
    auto tree = MakeShownTree(100);
    PBranchlyNode node = VisibleAt(*tree, 50);
    tree->SetFocusedNode(node);
    // Focus and selection are set separately, so both can be checked for staying put.
    tree->AddToSelection(node);
    // Focusing row 50 must have scrolled the tree; otherwise Ctrl+Home would have nothing to undo
    // and the test would prove nothing.
    ASSERT_LT(tree->GetOffsetY(), 0);
    Key(*tree, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(tree->GetOffsetY(), 0);
    EXPECT_EQ(tree->GetOffsetX(), 0);
    EXPECT_EQ(tree->GetFocusedNode(), node);
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{50}));
    Key(*tree, Qt::Key_End, Qt::ControlModifier);
    // The lowest offset puts the end of the last row at the lower edge of the client area.
    EXPECT_EQ(tree->GetOffsetY(), tree->GetClientHeight() - tree->GetRangeY());
    EXPECT_EQ(tree->GetFocusedNode(), node);
}

TEST(Keyboard, PagesAndCtrlLines)
{
    auto tree = MakeShownTree(100, 300, 200);
    Key(*tree, Qt::Key_PageDown);
    EXPECT_EQ(tree->GetFocusedNode(), VisibleAt(*tree, 99)) << "no focus: the last visible node";
    // Back to row 0, so that the next page step is counted from a known row.
    Key(*tree, Qt::Key_Home);
    Key(*tree, Qt::Key_PageDown);
    // The subtraction gives the index of the last row that fits whole, counted from row 0. With a
    // client height of 180 and rows of 18, 179 / 18 = 9, while 180 / 18 = 10 would name a row just
    // below the edge.
    const int rowsPerPage = (tree->GetClientHeight() - 1) / int(tree->GetDefaultNodeHeight());
    EXPECT_EQ(tree->GetFocusedNode(), VisibleAt(*tree, rowsPerPage));
    // Taken after the page step, since that may have scrolled already; the Ctrl step is measured
    // against this value.
    const int offset = tree->GetOffsetY();
    Key(*tree, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(tree->GetOffsetY(), offset - int(tree->GetDefaultNodeHeight()));
    EXPECT_EQ(tree->GetFocusedNode(), VisibleAt(*tree, rowsPerPage)) << "Ctrl scrolls without moving the focus";
}

TEST(Keyboard, TabMovesBetweenCellsAndStopsAtLast)
{
    auto tree = MakeShownTree(3, 400, 200);
    for (int i = 0; i < 3; ++i)
        tree->GetHeader().Columns().Add(100);
    tree->GetHeader().SetMainColumn(0);
    // Extended focus gives the focus a column as well as a row, which stepping from cell to cell
    // relies on.
    AddOptions(*tree, {toExtendedFocus});
    // Lets the tree handle Tab itself; otherwise Qt uses it to move the focus to another widget.
    tree->SetWantTabs(true);
    // Starts in the last cell of row 1, so the first Tab has to wrap to row 2.
    tree->SetFocusedNodeAndColumn(VisibleAt(*tree, 1), 2);
    Key(*tree, Qt::Key_Tab);
    EXPECT_EQ(tree->GetFocusedNode(), VisibleAt(*tree, 2));
    EXPECT_EQ(tree->GetFocusedColumn(), 0) << "past the last column: the next row's first";
    Key(*tree, Qt::Key_Tab);
    EXPECT_EQ(tree->GetFocusedColumn(), 1);
    Key(*tree, Qt::Key_Tab);
    // The first of these two Tabs reaches column 2 of the last row; the second finds no further
    // cell and changes nothing.
    Key(*tree, Qt::Key_Tab);
    EXPECT_EQ(tree->GetFocusedNode(), VisibleAt(*tree, 2));
    EXPECT_EQ(tree->GetFocusedColumn(), 2) << "the last cell keeps the focus";
    // A platform may refuse to activate the window, and then no widget has the focus. The check
    // therefore counts only while the window is active.
    EXPECT_TRUE(tree->hasFocus() || !tree->isActiveWindow());
    Key(*tree, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(tree->GetFocusedColumn(), 1);
}

TEST(Keyboard, KeypadPlusAndMinus)
{
    struct Case
    {
        const char *name;
        Qt::KeyboardModifiers modifiers;
        bool reverse;
        bool wholeTreeExpanded;
    };
    const Qt::KeyboardModifiers keypad = Qt::KeypadModifier;
    for (const Case &c : {Case{"Ctrl+Shift expands all", keypad | Qt::ControlModifier | Qt::ShiftModifier, false, true},
                          Case{"reversed hot key", keypad | Qt::ControlModifier | Qt::ShiftModifier, true, false},
                          Case{"Ctrl alone fits columns", keypad | Qt::ControlModifier, false, false}}) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case, because the reversed option and expanded nodes would spoil
        // the next one.
        auto tree = MakeShownTree(0);
        GiveChildren(*tree);
        tree->SetRootNodeCount(30);
        if (c.reverse)
            AddMisc(*tree, {toReverseFullExpandHotKey});
        Key(*tree, Qt::Key_Plus, c.modifiers);
        EXPECT_EQ(tree->GetExpanded(tree->GetFirst()), c.wholeTreeExpanded);
        // Looks for node 10 where it should be. Fully expanded, node 0, its three children and
        // nodes 1 to 9 come first: 1 + 3 + 9 = 13. Collapsed, it is simply row 10.
        EXPECT_EQ(tree->GetExpanded(VisibleAt(*tree, c.wholeTreeExpanded ? 13 : 10)), c.wholeTreeExpanded);
    }
    auto tree = MakeShownTree(0);
    GiveChildren(*tree);
    tree->SetRootNodeCount(30);
    tree->SetFocusedNode(tree->GetFirst());
    Key(*tree, Qt::Key_Plus, keypad);
    EXPECT_TRUE(tree->GetExpanded(tree->GetFirst()));
    // Row 13 is node 10 again, since node 0 now shows three children. It stays collapsed: plain
    // Plus expands the focused node alone.
    EXPECT_FALSE(tree->GetExpanded(VisibleAt(*tree, 13)));
    Key(*tree, Qt::Key_Minus, keypad);
    EXPECT_FALSE(tree->GetExpanded(tree->GetFirst()));
}

TEST(Keyboard, CtrlAAndKeyActionVeto)
{
    auto tree = MakeShownTree(5);
    AddOptions(*tree, {toMultiSelect});
    Key(*tree, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(tree->GetSelectionCount(), 5);
    // Clearing doDefault cancels the tree's own handling of the key; other codes leave it on.
    tree->OnKeyAction = [](TBaseBranchlyTree *, uint16_t &code, TShiftState &, bool &doDefault) {
        doDefault = code != 40; // Down
    };
    // Without the veto, Down would move the focus from here to row 1.
    tree->SetFocusedNode(tree->GetFirst());
    Key(*tree, Qt::Key_Down);
    EXPECT_EQ(tree->GetFocusedNode(), tree->GetFirst());
}

// -- incremental search --

namespace {

TreePtr<TextTree> MakeSearchTree()
{
    // Static, so the text callback can use the list without capturing it and the list outlives
    // each tree. The order matters: the searches below run through the rows in this order and wrap
    // at the end.
    static const QStringList names = {QStringLiteral("apple"),  QStringLiteral("avocado"), QStringLiteral("banana"),
                                      QStringLiteral("apricot"), QStringLiteral("cherry"),  QStringLiteral("blueberry")};
    auto tree = MakeShownTree(uint32_t(names.size()));
    tree->TextOf = [](PBranchlyNode n) { return names.value(int(n->Index)); };
    tree->SetIncrementalSearch(isAll);
    return tree;
}

// Without a focused node the result is an empty string, so a comparison fails with a readable
// message instead of reading through a null pointer.
QString FocusedText(TextTree &tree)
{
    return tree.GetFocusedNode() ? tree.Text(tree.GetFocusedNode()) : QString();
}

} // namespace

TEST(IncrementalSearch, RepeatedLetterCyclesAndTypingExtends)
{
    auto tree = MakeSearchTree();
    Key(*tree, Qt::Key_A);
    EXPECT_EQ(FocusedText(*tree), QStringLiteral("apple"));
    Key(*tree, Qt::Key_A);
    EXPECT_EQ(FocusedText(*tree), QStringLiteral("avocado")) << "no node starts with \"aa\": next with \"a\"";
    // Again "aa" finds nothing, so the search goes on with "a" after avocado, passes banana and
    // stops at apricot.
    Key(*tree, Qt::Key_A);
    EXPECT_EQ(FocusedText(*tree), QStringLiteral("apricot"));
    // The failed second letters were not kept, which is why the P below makes "ap" and not "aaap".
    EXPECT_EQ(tree->GetSearchBuffer(), QStringLiteral("a"));
    Key(*tree, Qt::Key_P);
    EXPECT_EQ(FocusedText(*tree), QStringLiteral("apricot")) << "the focused node still matches \"ap\"";
    // Apricot does not start with "app", so the search runs on through cherry and blueberry, wraps
    // and finds apple in row 0.
    Key(*tree, Qt::Key_P);
    EXPECT_EQ(FocusedText(*tree), QStringLiteral("apple"));
    EXPECT_EQ(tree->GetSearchBuffer(), QStringLiteral("app"));
    EXPECT_EQ(SelectedRows(*tree), (std::set<int>{0}));
    EXPECT_TRUE(tree->HasState(tsIncrementalSearching));
}

TEST(IncrementalSearch, BackspaceShortensAndTimeoutStartsOver)
{
    auto tree = MakeSearchTree();
    Key(*tree, Qt::Key_B);
    // "bl" no longer fits banana in row 2, so the focus moves to blueberry in row 5.
    Key(*tree, Qt::Key_L);
    EXPECT_EQ(FocusedText(*tree), QStringLiteral("blueberry"));
    // From row 5 backwards, cherry and apricot are passed before banana matches "b".
    Key(*tree, Qt::Key_Backspace);
    EXPECT_EQ(tree->GetSearchBuffer(), QStringLiteral("b"));
    EXPECT_EQ(FocusedText(*tree), QStringLiteral("banana")) << "Backspace searches backwards with the shorter text";

    // Typing within the timeout extends; a longer pause starts a new search.
    tree->Now += tree->GetIncrementalSearchTimeout() - 1;
    // One unit short of the timeout, so the letter is appended; banana matches "ba" and keeps the
    // focus.
    Key(*tree, Qt::Key_A);
    EXPECT_EQ(tree->GetSearchBuffer(), QStringLiteral("ba"));
    EXPECT_EQ(FocusedText(*tree), QStringLiteral("banana"));
    // A pause of exactly the timeout already ends the search. The buffer would otherwise become
    // "bac".
    tree->Now += tree->GetIncrementalSearchTimeout();
    Key(*tree, Qt::Key_C);
    EXPECT_EQ(tree->GetSearchBuffer(), QStringLiteral("c"));
    EXPECT_EQ(FocusedText(*tree), QStringLiteral("cherry"));

    // The timer ends the search as well.
    tree->HandleTimer(TBaseBranchlyTree::SearchTimer);
    // The buffer, the searching state and the last match have to go together, or the next key
    // would continue from a search that is over.
    EXPECT_TRUE(tree->GetSearchBuffer().isEmpty());
    EXPECT_FALSE(tree->HasState(tsIncrementalSearching));
    EXPECT_EQ(tree->GetLastSearchNode(), nullptr);
}

TEST(IncrementalSearch, InputMethodTextAndSearchOff)
{
    auto tree = MakeSearchTree();
    QInputMethodEvent commit;
    // An input method can deliver several characters in one event; both have to reach the search,
    // since they arrive without key presses.
    commit.setCommitString(QStringLiteral("ch"));
    QApplication::sendEvent(tree.get(), &commit);
    EXPECT_EQ(FocusedText(*tree), QStringLiteral("cherry"));
    tree->SetIncrementalSearch(isNone);
    // Puts the focus on apple, so that a search for "b" would visibly move it to banana.
    tree->SetFocusedNode(tree->GetFirst());
    Key(*tree, Qt::Key_B);
    EXPECT_EQ(FocusedText(*tree), QStringLiteral("apple"));
}

// -- wheel and scroll bars --

TEST(Scrolling, WheelAndBarsClampOffsets)
{
    auto tree = MakeShownTree(100);
    // The lowest offset allowed. It is negative just when the rows are taller than the client
    // area, which the next check makes sure of.
    const int bottom = tree->GetClientHeight() - tree->GetRangeY();
    ASSERT_LT(bottom, 0);
    tree->HandleWheel(-1.0, {});
    // One step down scrolls the system's number of lines: with rows of 18 pixels and 3 lines the
    // offset is -54.
    EXPECT_EQ(tree->GetOffsetY(), -int(tree->GetDefaultNodeHeight()) * QApplication::wheelScrollLines());
    tree->HandleWheel(-1000.0, {});
    EXPECT_EQ(tree->GetOffsetY(), bottom) << "never past the last row";
    tree->HandleWheel(1000.0, {});
    EXPECT_EQ(tree->GetOffsetY(), 0);
    tree->HandleWheel(-1.0, Qt::ControlModifier);
    EXPECT_EQ(tree->GetOffsetY(), -tree->GetClientHeight()) << "Ctrl scrolls a page";
    // The wheel state is set for the duration of a step at most and must not outlast the call.
    EXPECT_FALSE(tree->HasState(tsWheelScrolling));

    // Moves the bar as a user would, to check that its ends match the tree's own limits.
    tree->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(tree->GetOffsetY(), bottom);
    tree->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
    EXPECT_EQ(tree->GetOffsetY(), 0);
    // A positive offset would leave a gap above the first row, so it is cut to zero.
    tree->SetOffsetY(100);
    EXPECT_EQ(tree->GetOffsetY(), 0);
}

TEST(Scrolling, WheelScrollsSidewaysWhenRowsFit)
{
    auto tree = MakeShownTree(3, 150, 200);
    tree->TextOf = [](PBranchlyNode) { return QStringLiteral("a rather long row text that is wider than the tree"); };
    // The texts changed after the tree was shown, so the range has to be brought up to date before
    // the width is compared.
    tree->UpdateScrollBars(true);
    ASSERT_GT(tree->GetRangeX(), tree->GetClientWidth());
    // A real wheel event this time, to cover the event path too: an angle of -120 is one notch
    // down, and the pixel delta is left empty.
    QWheelEvent wheel(QPointF(20, 20), tree->viewport()->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(tree->viewport(), &wheel);
    EXPECT_EQ(tree->GetOffsetY(), 0);
    EXPECT_LT(tree->GetOffsetX(), 0);
    // Far more than the overhang, so the sideways scroll must stop with the end of the text at the
    // right edge.
    tree->HandleWheel(-100.0, {});
    EXPECT_EQ(tree->GetOffsetX(), tree->GetClientWidth() - tree->GetRangeX());
}
