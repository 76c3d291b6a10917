// Header mouse handling on a shown tree: clicks and click sorting, column
// drag and drop with its cursor, and border tracking.
#include "tests/tree/TreeTestSupport.h"

#include <QApplication>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QTest>
#include <QToolTip>
#include <QHelpEvent>

using namespace flowtally;
using namespace flowtally::testing;

namespace {

// Drives a live tree widget with synthetic mouse, key, focus and tooltip events and checks how its
// header reacts. SetUp shows a tree of five nodes with three columns of 100 pixels, so the borders
// start at x 100, 200 and 300, and a point at y 10 lies in the header. Gestures run as Press, Move
// and Release on the viewport, while Escape and focus loss go to the tree itself. Tree callbacks
// feed the sort counter and the list of clicked columns, which start empty for each test because
// the fixture is built anew.
class HeaderFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tree = MakeTree();
        tree->resize(420, 200);
        TBTHeader &header = tree->GetHeader();
        for (int c = 0; c < 3; ++c)
            header.Columns().Add(100).SetText(QStringLiteral("Column %1").arg(c));
        // Added to the options already set, so the header's defaults stay on. Without hoVisible
        // there is no header strip to hit, and hoHeaderClickAutoSort makes a click sort without a
        // handler.
        header.SetOptions(header.Options() + TBTHeaderOptions{hoVisible, hoHeaderClickAutoSort});
        tree->SetRootNodeCount(5);
        // Counts sorts as they start, whatever triggers them; other operations of the tree are
        // filtered out by kind.
        tree->OnStartOperation = [this](TBaseBranchlyTree *, TBTOperationKind kind) {
            if (kind == okSortTree)
                ++sorts;
        };
        tree->OnHeaderClick = [this](TBTHeader *, const TBTHeaderHitInfo &info) { clicks.push_back(info.Column); };
        tree->show();
        // A fatal failure here makes the test framework skip the test body, so no gesture is sent
        // to a window that was not exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tree.get()));
    }

    // The header has no widget of its own: it shares the viewport with the rows, so mouse events
    // go there and the cursor is read there too.
    QWidget *View() const { return tree->viewport(); }
    TBranchlyTreeColumns &Columns() const { return tree->GetHeader().Columns(); }
    void Press(QPoint p) { QTest::mousePress(View(), Qt::LeftButton, {}, p); }
    void Move(QPoint p) { QTest::mouseMove(View(), p); }
    void Release(QPoint p) { QTest::mouseRelease(View(), Qt::LeftButton, {}, p); }
    bool Dragging() const { return tree->GetHeader().States().contains(hsDragging); }

    TreePtr<> tree;
    int sorts = 0;
    std::vector<TColumnIndex> clicks;
};

} // namespace

TEST_F(HeaderFixture, OneClickGivesOneSort)
{
    // x 150 lies in the middle of column 1 (100 to 200), far from the border bands, so this is a
    // plain click and not the start of tracking.
    QTest::mouseClick(View(), Qt::LeftButton, {}, QPoint(150, 10));
    EXPECT_EQ(clicks, std::vector<TColumnIndex>{1});
    EXPECT_EQ(sorts, 1);
    EXPECT_EQ(tree->GetHeader().SortColumn(), 1);
    // A second click on the column that is already sorted turns the direction round instead of
    // choosing a new column, and again costs exactly one sort.
    QTest::mouseClick(View(), Qt::LeftButton, {}, QPoint(150, 10), 0);
    EXPECT_EQ(sorts, 2);
    EXPECT_EQ(tree->GetHeader().SortDirection(), sdDescending);
}

TEST_F(HeaderFixture, ReleaseOnAnotherColumnIsNoClick)
{
    // 90 lies in column 0 and 112 in column 1. Both keep clear of the grab band around the border
    // at 100, which spans 98 to 104, so the press does not start a resize.
    Press(QPoint(90, 10));
    Release(QPoint(112, 10));
    EXPECT_TRUE(clicks.empty());
    EXPECT_EQ(sorts, 0);
    // The remembered pressed column has to be cleared even though no click came of it, or the next
    // release could be matched with a stale press.
    EXPECT_EQ(Columns().DownIndex, NoColumn);
}

TEST_F(HeaderFixture, SmallMoveStartsNoDrag)
{
    const int threshold = QApplication::startDragDistance();
    Press(QPoint(40, 10));
    // Moves by exactly the platform's drag distance. The distance must be exceeded, so with a
    // threshold of 10 a move from 40 to 50 is still part of a click.
    Move(QPoint(40 + threshold, 10));
    EXPECT_FALSE(Dragging());
    Release(QPoint(40 + threshold, 10));
    EXPECT_EQ(clicks, std::vector<TColumnIndex>{0}) << "still a click";
    EXPECT_EQ(Columns().PositionToIndex(), (std::vector<TColumnIndex>{0, 1, 2}));
}

TEST_F(HeaderFixture, DropOnRightHalfLandsAfterTheTarget)
{
    // Pairs of the dragged column and the position it had before the drop.
    std::vector<std::pair<TColumnIndex, int>> dragged;
    tree->OnHeaderDragged = [&](TBTHeader *, TColumnIndex c, int old) { dragged.emplace_back(c, old); };
    Press(QPoint(40, 10));
    // 40 pixels from the press is meant to exceed the drag distance. The pointer is still over
    // column 0, so the drag begins before there is another column to drop on.
    Move(QPoint(80, 10));
    ASSERT_TRUE(Dragging());
    // The attribute tells whether the viewport has a cursor of its own, which separates a cursor
    // set for the drag from one inherited from the parent.
    EXPECT_TRUE(View()->testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(View()->cursor().shape(), Qt::DragMoveCursor);
    // Column 1 spans 100 to 200 with its middle at 150, so 120 means "insert before".
    Move(QPoint(120, 12)); // left half of column 1
    EXPECT_EQ(Columns().DropTarget, 1);
    EXPECT_TRUE(Columns().DropBefore);
    // Column 2 spans 200 to 300 with its middle at 250, so 270 means "insert after". The target is
    // worked out anew on each move, and the release uses the last one.
    Move(QPoint(270, 12)); // right half of column 2
    EXPECT_EQ(Columns().DropTarget, 2);
    EXPECT_FALSE(Columns().DropBefore);
    Release(QPoint(270, 12));
    EXPECT_EQ(Columns().PositionToIndex(), (std::vector<TColumnIndex>{1, 2, 0}));
    // Column 0 came from position 0. The event carries the old position; the new one is read from
    // PositionToIndex.
    EXPECT_EQ(dragged, (std::vector<std::pair<TColumnIndex, int>>{{0, 0}}));
    EXPECT_TRUE(clicks.empty()) << "a drag is no click";
    EXPECT_FALSE(View()->testAttribute(Qt::WA_SetCursor)) << "the drag cursor is gone";
    // Columns 1 and 2 now fill 0 to 200, so the layout has been recomputed and not just the order.
    EXPECT_EQ(Columns().Items(0)->Left, 200);

    // Back again: dropped on the left half of the first column from the right.
    Press(QPoint(250, 10));
    // Column 0 now spans 200 to 300. This move passes the drag distance, and the next one reaches
    // x 20 in the left half of column 1, which stands first.
    Move(QPoint(200, 10));
    Move(QPoint(20, 10));
    Release(QPoint(20, 10));
    EXPECT_EQ(Columns().PositionToIndex(), (std::vector<TColumnIndex>{0, 1, 2}));
}

TEST_F(HeaderFixture, DropOutsideTheWindowKeepsTheOrder)
{
    int out = 0;
    tree->OnHeaderDraggedOut = [&](TBTHeader *, TColumnIndex c, const QPoint &) {
        EXPECT_EQ(c, 0);
        ++out;
    };
    // The drag passes over column 2 before it leaves, so a valid drop target existed. The release
    // at y 500, below the 200-pixel window, must override it and report the column as dragged out.
    Press(QPoint(40, 10));
    Move(QPoint(80, 10));
    Move(QPoint(250, 10));
    Release(QPoint(250, 500));
    EXPECT_EQ(out, 1);
    EXPECT_EQ(Columns().PositionToIndex(), (std::vector<TColumnIndex>{0, 1, 2}));
}

TEST_F(HeaderFixture, EscapeAndFocusLossEndTheDragAndItsCursor)
{
    Press(QPoint(40, 10));
    Move(QPoint(80, 10));
    Move(QPoint(250, 10));
    ASSERT_TRUE(Dragging());
    QTest::keyClick(tree.get(), Qt::Key_Escape);
    EXPECT_FALSE(Dragging());
    // The drag cursor must not be on the application-wide override stack, where a forgotten entry
    // would affect other windows as well.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(View()->testAttribute(Qt::WA_SetCursor));
    // The button is still down after Escape. This release would drop column 0 behind column 2 if
    // the cancelled drag had left its target active.
    Release(QPoint(250, 10));
    EXPECT_EQ(Columns().PositionToIndex(), (std::vector<TColumnIndex>{0, 1, 2})) << "nothing moves after Escape";

    // With a cursor set beforehand, ending the drag has to restore that one; merely unsetting the
    // cursor would lose it.
    View()->setCursor(Qt::IBeamCursor);
    Press(QPoint(40, 10));
    Move(QPoint(80, 10));
    ASSERT_TRUE(Dragging());
    // Sent by hand so that the test does not depend on the platform really moving the focus to
    // another window.
    QFocusEvent focusOut(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(tree.get(), &focusOut);
    EXPECT_FALSE(Dragging());
    EXPECT_EQ(View()->cursor().shape(), Qt::IBeamCursor) << "the window's own cursor comes back";
    Release(QPoint(80, 10));

    Press(QPoint(40, 10));
    Move(QPoint(80, 10));
    ASSERT_TRUE(Dragging());
    // Destroys the tree in the middle of a drag. This must stay the last step, since View() and
    // Columns() reach through the pointer that is now null.
    tree.reset();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(HeaderFixture, BorderBandResizesTheColumn)
{
    std::vector<TColumnIndex> after;
    tree->OnAfterColumnWidthTracking = [&](TBTHeader *, TColumnIndex c) { after.push_back(c); };
    // Hovering without a button is enough for the resize cursor; 102 lies two pixels right of the
    // border at 100.
    Move(QPoint(102, 10));
    EXPECT_EQ(View()->cursor().shape(), Qt::SplitHCursor);
    Press(QPoint(102, 10));
    Move(QPoint(130, 10)); // the first move only starts tracking
    EXPECT_EQ(Columns().Items(0)->Width, 100);
    Move(QPoint(140, 10));
    // The width follows the pointer's distance from the column's left edge: 140 - 0 = 140. Adding
    // the distance from the press at 102 would give 138 instead.
    EXPECT_EQ(Columns().Items(0)->Width, 140);
    EXPECT_EQ(Columns().Items(1)->Left, 140);
    Release(QPoint(140, 10));
    EXPECT_EQ(after, std::vector<TColumnIndex>{0});
    EXPECT_TRUE(clicks.empty());

    // The band reaches from 2 pixels left of the border to 4 right of it.
    for (const auto &[x, grabbed] : std::vector<std::pair<int, bool>>{{137, false}, {138, true}, {144, true}, {145, false}}) {
        // The border now lies at 140, so the band runs from 138 to 144, both included, and the
        // values on either side are refused.
        EXPECT_EQ(tree->GetHeader().IsOnColumnSplitter(QPoint(x, 10)), grabbed) << x;
    }
    EXPECT_FALSE(tree->GetHeader().IsOnColumnSplitter(QPoint(140, 40))) << "rows are not the header";
}

TEST_F(HeaderFixture, PaintsCaptionsShortenedAndSortGlyph)
{
    Columns().Items(2)->SetText(QStringLiteral("A caption far too long for its hundred pixels"));
    tree->GetHeader().SetSortColumn(0);
    QImage image(420, 25, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the ink count below compares pixels, so the
    // background has to be filled first.
    image.fill(Qt::white);
    {
        // The inner block ends the painter before the pixels are read.
        QPainter painter(&image);
        tree->GetHeader().PaintHeader(painter, TBTRect{0, 0, 420, 25}, 0);
    }
    // Something was drawn in each cell, and right of the columns only the background.
    const auto inked = [&](int from, int to) {
        // Counts the pixels that differ from the top-left one of the range, which stands for the
        // background. The fonts differ between platforms, so the checks ask for a minimum of ink
        // and no exact picture.
        int n = 0;
        for (int x = from; x < to; ++x)
            for (int y = 0; y < 25; ++y)
                n += image.pixel(x, y) != image.pixel(from, 0);
        return n;
    };
    EXPECT_GT(inked(0, 100), 20);
    EXPECT_GT(inked(200, 300), 20);
    // Columns end at 300, so ink from 305 on would mean that the long caption of column 2 had run
    // out of its cell.
    EXPECT_EQ(inked(305, 420), 0);
}

TEST_F(HeaderFixture, ScrolledBorderUnderTheFixedAreaCannotBeGrabbed)
{
    // Three more columns make 600 pixels in a 420-pixel window, which leaves room to scroll by
    // 110.
    TBranchlyTreeColumns &columns = Columns();
    for (int c = 0; c < 3; ++c)
        columns.Add(100);
    columns.Items(0)->SetFixed(true);
    tree->SetOffsetX(-110);
    // Every position below is computed from an offset of 110, so the test stops here if the tree
    // had limited it to another value.
    ASSERT_EQ(tree->GetEffectiveOffsetX(), 110);
    TBTHeader &header = tree->GetHeader();
    // Column 1 moves from 100..200 to -10..90. Its border at 90 would have 91 in its band, but the
    // fixed column covers 0 to 100.
    EXPECT_FALSE(header.IsOnColumnSplitter(QPoint(91, 10))) << "column 1's border lies under column 0";
    EXPECT_TRUE(header.IsOnColumnSplitter(QPoint(101, 10))) << "the fixed column's own border";
    // IsOnColumnSplitter also records the column it found, so TrackIndex has to be read before the
    // next hit test overwrites it.
    EXPECT_EQ(columns.TrackIndex, 0);
    // Column 2 ends at 300 - 110 = 190, one pixel left of the tested point.
    EXPECT_TRUE(header.IsOnColumnSplitter(QPoint(191, 10)));
    EXPECT_EQ(columns.TrackIndex, 2) << "a scrolled border right of the fixed area";
    EXPECT_EQ(columns.ColumnFromPosition(QPoint(50, 10)), 0);
    EXPECT_EQ(columns.ColumnFromPosition(QPoint(150, 10)), 2) << "x 150 + offset 110 lies in column 2";
    EXPECT_TRUE(header.IsOnColumnSplitter(QPoint(101, 40))) << "beside the rows: the fixed area's border";
    EXPECT_FALSE(header.IsOnColumnSplitter(QPoint(191, 40))) << "but no other border";
    EXPECT_FALSE(header.IsOnColumnSplitter(QPoint(101, 190))) << "nor below the last row";
}

TEST_F(HeaderFixture, BottomBandResizesTheHeader)
{
    TBTHeader &header = tree->GetHeader();
    header.SetOptions(header.Options() + TBTHeaderOptions{hoHeightResize});
    // Starts at the header's lower edge and in the middle of column 0, clear of the column
    // borders, so the height is grabbed and not a width.
    Press(QPoint(50, 24));
    Move(QPoint(50, 30));
    Move(QPoint(50, 40));
    Release(QPoint(50, 40));
    EXPECT_EQ(header.Height(), 40);
    EXPECT_TRUE(clicks.empty());
    // The header takes its height out of the viewport, so a taller header leaves the rows less
    // room.
    EXPECT_EQ(tree->GetClientHeight(), tree->viewport()->height() - 40);
}

TEST_F(HeaderFixture, ColumnHintsArePlainText)
{
    TBTHeader &header = tree->GetHeader();
    header.SetOptions(header.Options() + TBTHeaderOptions{hoShowHint});
    Columns().Items(1)->Hint = QStringLiteral("<b>remote</b> & host");
    QHelpEvent help(QEvent::ToolTip, QPoint(150, 10), View()->mapToGlobal(QPoint(150, 10)));
    QApplication::sendEvent(View(), &help);
    // The markup arrives escaped, so the tooltip shows the literal characters of the hint instead
    // of bold text.
    EXPECT_EQ(QToolTip::text(), QStringLiteral("&lt;b&gt;remote&lt;/b&gt; &amp; host"));
    // The tooltip is shared by the application and would otherwise stay up for the tests that
    // follow.
    QToolTip::hideText();
}

// A click on a column's check box follows the check type's cycle and asks
// OnChecking (with no node), which may refuse or change the new state.
TEST_F(HeaderFixture, CheckBoxClickGoesThroughTheCheckLogic)
{
    TBTHeader &header = tree->GetHeader();
    // Automatic sorting is switched off so that a click on the box changes nothing but the check
    // state.
    header.SetOptions(header.Options() + TBTHeaderOptions{hoShowImages} - TBTHeaderOptions{hoHeaderClickAutoSort});
    TBranchlyTreeColumn &column = *Columns()[1];
    column.SetCheckBox(true);
    // Tells the handler how to reply: leave the proposed state, forbid the change, or replace the
    // state with mixed.
    enum Answer { Allow, Refuse, Mixed };
    Answer answer = Allow;
    std::vector<PBranchlyNode> askedFor;
    tree->OnChecking = [&](TBaseBranchlyTree *, PBranchlyNode node, TCheckState &newState, bool &allowed) {
        askedFor.push_back(node);
        if (answer == Refuse)
            allowed = false;
        else if (answer == Mixed)
            newState = csMixedNormal;
    };
    struct Case { TCheckType type; TCheckState from; Answer answer; TCheckState expected; };
    // The three-state box goes from unchecked to checked to mixed and back, and a checked radio
    // button stays checked. The last two rows test the handler: a refusal keeps the old state, and
    // Mixed replaces the proposed unchecked.
    const Case cases[] = {
        {ctCheckBox, csUncheckedNormal, Allow, csCheckedNormal},
        {ctCheckBox, csCheckedNormal, Allow, csUncheckedNormal},
        {ctTriStateCheckBox, csUncheckedNormal, Allow, csCheckedNormal},
        {ctTriStateCheckBox, csCheckedNormal, Allow, csMixedNormal},
        {ctTriStateCheckBox, csMixedNormal, Allow, csUncheckedNormal},
        {ctRadioButton, csCheckedNormal, Allow, csCheckedNormal},
        {ctRadioButton, csUncheckedNormal, Allow, csCheckedNormal},
        {ctCheckBox, csUncheckedNormal, Refuse, csUncheckedNormal},
        {ctCheckBox, csCheckedNormal, Mixed, csMixedNormal},
    };
    for (const Case &c : cases) {
        column.SetCheckType(c.type);
        column.SetCheckState(c.from);
        answer = c.answer;
        // Cleared after the setters, so only the question raised by the click is compared below.
        askedFor.clear();
        // Paints at once, so that the image rectangle used as the click target belongs to the
        // current check type and state.
        tree->repaint();
        ASSERT_TRUE(column.HasImageRect);
        const QPoint box = column.ImageRect.toQRect().center();
        QTest::mouseClick(View(), Qt::LeftButton, {}, box);
        EXPECT_EQ(column.CheckState, c.expected) << "type " << int(c.type) << " from " << int(c.from);
        // Exactly one question with a null node: the box belongs to the header and not to a row.
        EXPECT_EQ(askedFor, std::vector<PBranchlyNode>{nullptr});
        QTest::mouseClick(View(), Qt::RightButton, {}, box); // only the left button checks
        EXPECT_EQ(column.CheckState, c.expected);
    }

    // A read-only tree keeps the state and asks no one.
    tree->GetTreeOptions().SetMiscOptions(tree->GetTreeOptions().MiscOptions() + TBTMiscOptions{toReadOnly});
    // The handler still answers Mixed from the last case, so the state would become mixed here if
    // the click got through.
    column.SetCheckType(ctCheckBox);
    column.SetCheckState(csUncheckedNormal);
    askedFor.clear();
    QTest::mouseClick(View(), Qt::LeftButton, {}, column.ImageRect.toQRect().center());
    EXPECT_EQ(column.CheckState, csUncheckedNormal);
    EXPECT_TRUE(askedFor.empty());
}
