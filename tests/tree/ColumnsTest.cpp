// Header columns: defaults, width limits, display order and layout, auto
// size and spring sizing, hit tests, click sorting and index upkeep.
#include "tests/tree/TreeTestSupport.h"

#include <algorithm>
#include <numeric>

using namespace flowtally;
using namespace flowtally::testing;

namespace {

TBTHeader &HeaderOf(TBaseBranchlyTree &tree)
{
    return tree.GetHeader();
}

// The column at index i gets the i-th width. Index and position are equal until a test moves a
// column.
void AddColumns(TBaseBranchlyTree &tree, std::initializer_list<int> widths)
{
    for (int w : widths)
        HeaderOf(tree).Columns().Add(w);
}

// Every position holds one column, the column knows its position, and the
// left edges are the running sums of the visible widths before it.
void ExpectConsistentLayout(const TBranchlyTreeColumns &columns)
{
    std::vector<TColumnIndex> order = columns.PositionToIndex();
    ASSERT_EQ(int(order.size()), columns.Count());
    // Sorting a copy and comparing it with 0, 1, 2 and so on finds both a missing and a repeated
    // index. The check is an ASSERT because the loop below uses the entries to reach columns.
    std::vector<TColumnIndex> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < columns.Count(); ++i)
        ASSERT_EQ(sorted[size_t(i)], i) << "a permutation of the indexes";
    int left = 0;
    for (size_t p = 0; p < order.size(); ++p) {
        const TBranchlyTreeColumn *column = columns.Items(order[p]);
        EXPECT_EQ(column->Position, p);
        EXPECT_EQ(column->Index(), order[p]);
        EXPECT_EQ(column->Left, left);
        // A hidden column still has a left edge, the same as that of the column after it, but adds
        // nothing to the sum.
        if (column->Visible())
            left += column->Width;
    }
    EXPECT_EQ(columns.TotalWidth(), left);
}

} // namespace

TEST(Columns, DefaultsAt96Dpi)
{
    auto tree = MakeTree();
    TBTHeader &header = HeaderOf(*tree);
    EXPECT_EQ(header.Height(), 25);
    EXPECT_EQ(header.DefaultHeight(), 25);
    EXPECT_EQ(header.MinHeight(), 10);
    EXPECT_EQ(header.MaxHeight(), 10000);
    EXPECT_EQ(header.Style(), hsFlatButtons);
    EXPECT_EQ(header.SortColumn(), NoColumn);
    EXPECT_EQ(header.MainColumn(), NoColumn);
    // Without columns there is neither a main nor a sort column, yet the auto-size index starts at
    // 0 and not at NoColumn.
    EXPECT_EQ(header.AutoSizeIndex(), 0);
    EXPECT_EQ(header.Options().bits(), 554);

    TBranchlyTreeColumn &column = header.Columns().Add();
    EXPECT_EQ(column.Width, 50);
    EXPECT_EQ(column.MinWidth, 10);
    EXPECT_EQ(column.MaxWidth, 10000);
    EXPECT_EQ(column.Margin, 4);
    EXPECT_EQ(column.Spacing, 3);
    EXPECT_EQ(column.Options.bits(), 0x48FF);
    // A column without a text of its own is named by its index.
    EXPECT_EQ(column.GetDisplayName(), QStringLiteral("Column 0"));
    EXPECT_EQ(header.MainColumn(), 0) << "the first column becomes the main column";

    // 144 dpi is 1.5 times 96: width 50 becomes 75, margin 4 becomes 6, and height 25 gives 37.5,
    // expected as 38.
    auto dense = MakeTree(144);
    TBranchlyTreeColumn &wide = dense->GetHeader().Columns().Add();
    EXPECT_EQ(wide.Width, 75);
    EXPECT_EQ(wide.Margin, 6);
    EXPECT_EQ(dense->GetHeader().Height(), 38);
}

// A move to a screen of another density: sizes at their defaults become the
// new density's defaults, others are multiplied by the factor.
TEST(Columns, DensityChangeScalesHeaderAndColumns)
{
    auto tree = MakeTree(96);
    TBTHeader &header = HeaderOf(*tree);
    TBranchlyTreeColumn &standard = header.Columns().Add();
    TBranchlyTreeColumn &custom = header.Columns().Add();
    // The width 120, the margin 7 and the minimum height 12 differ from the defaults 50, 4 and 10,
    // which puts them in the group that is multiplied.
    custom.SetWidth(120);
    custom.SetMargin(7);
    header.SetMinHeight(12);
    QFont font = header.Font();
    // A fixed pixel size makes the scaled result exact, 12 * 1.5 = 18, whatever font the system
    // provides.
    font.setPixelSize(12);
    header.SetFont(font);
    tree->ChangeDpi(144);
    EXPECT_EQ(header.DefaultHeight(), 38);
    EXPECT_EQ(header.Height(), 38);
    EXPECT_EQ(header.MinHeight(), 18);
    EXPECT_EQ(header.Columns().DefaultWidth(), 75);
    EXPECT_EQ(standard.Width, 75);
    EXPECT_EQ(standard.Margin, 6);
    // The default spacing goes from 3 * 1.5 = 4.5 to 5, where rounding to even would give 4, while
    // the margin set by hand goes from 10.5 to 10. Defaults and multiplied sizes are not rounded
    // alike, so one shared rounding would break one of these checks.
    EXPECT_EQ(standard.Spacing, 5);
    EXPECT_EQ(custom.Width, 180);
    EXPECT_EQ(custom.Margin, 10); // 10.5 rounds to even
    EXPECT_EQ(header.Font().pixelSize(), 18);
}

TEST(Columns, WidthLimits)
{
    struct Case
    {
        // The second row of fields holds the limits and width after the setters have cut them: a
        // minimum of -3 becomes 0, so a width of 1 is kept, and a width of 20000 stops at 10000.
        int minWidth, maxWidth, width;
        int expectMin, expectMax, expectWidth;
    };
    const Case cases[] = {
        {10, 10000, 5, 10, 10000, 10},
        {10, 10000, 20000, 10, 10000, 10000},
        {-3, 10000, 1, 0, 10000, 1},
        {10, 5, 30, 10, 10, 10},    // a maximum below the minimum becomes the minimum
        {80, 60, 100, 60, 60, 60},  // set max first (60), then min 80 is cut to it
    };
    for (const Case &c : cases) {
        auto tree = MakeTree();
        TBranchlyTreeColumn &column = HeaderOf(*tree).Columns().Add(50);
        // The order of the setters changes the result, because the limit set second gives way to
        // the first. This condition holds for the case 80, 60 alone: with the minimum first, the
        // maximum would be raised to 80, but with the maximum first, the minimum ends at 60.
        if (c.maxWidth < c.minWidth && c.minWidth > 50) {
            column.SetMaxWidth(c.maxWidth);
            column.SetMinWidth(c.minWidth);
        } else {
            column.SetMinWidth(c.minWidth);
            column.SetMaxWidth(c.maxWidth);
        }
        column.SetWidth(c.width);
        EXPECT_EQ(column.MinWidth, c.expectMin) << c.minWidth << ' ' << c.maxWidth << ' ' << c.width;
        EXPECT_EQ(column.MaxWidth, c.expectMax) << c.minWidth << ' ' << c.maxWidth << ' ' << c.width;
        EXPECT_EQ(column.Width, c.expectWidth) << c.minWidth << ' ' << c.maxWidth << ' ' << c.width;
    }
}

TEST(Columns, WidthChangeKeepsLastWidthAndLayout)
{
    auto tree = MakeTree();
    AddColumns(*tree, {100, 60, 40});
    TBranchlyTreeColumns &columns = HeaderOf(*tree).Columns();
    std::vector<TColumnIndex> resized;
    tree->OnColumnResize = [&](TBTHeader *, TColumnIndex c) { resized.push_back(c); };
    columns.Items(0)->SetWidth(120);
    // LastWidth is the width before the change, which RestoreLastWidth brings back further down.
    EXPECT_EQ(columns.Items(0)->LastWidth, 100);
    // The left edges follow at once: 120, then 120 + 60 = 180.
    EXPECT_EQ(columns.Items(1)->Left, 120);
    EXPECT_EQ(columns.Items(2)->Left, 180);
    // There is one event, for the column whose width changed; the columns that merely shifted send
    // none.
    EXPECT_EQ(resized, std::vector<TColumnIndex>{0});
    columns.Items(0)->RestoreLastWidth();
    EXPECT_EQ(columns.Items(0)->Width, 100);
    columns.Items(1)->SetVisible(false);
    // Hiding does not renumber, so the last column is still Items(2); its left edge drops from 160
    // to 100.
    EXPECT_EQ(columns.Items(2)->Left, 100) << "hidden columns take no room";
    EXPECT_EQ(columns.GetVisibleColumns(), (std::vector<TColumnIndex>{0, 2}));
    ExpectConsistentLayout(columns);
}

TEST(Columns, AutoSizeColumnTakesTheRest)
{
    auto tree = MakeTree();
    tree->resize(500, 300); // not shown: the tree's whole width counts
    AddColumns(*tree, {100, 80, 150});
    TBTHeader &header = HeaderOf(*tree);
    header.SetAutoSizeIndex(1);
    header.SetOptions(header.Options() + TBTHeaderOptions{hoAutoResize});
    TBranchlyTreeColumns &columns = header.Columns();
    // 500 - 100 - 150 = 250. The column is sized as soon as the option is on, without a resize of
    // the tree.
    EXPECT_EQ(columns.Items(1)->Width, 250);
    columns.Items(1)->SetWidth(90);
    EXPECT_EQ(columns.Items(1)->Width, 250) << "the auto-size column cannot be sized directly";
    columns.Items(0)->SetWidth(150);
    // 500 - 150 - 150 = 200, which keeps the total at the tree's width.
    EXPECT_EQ(columns.Items(1)->Width, 200) << "it follows the others";
    EXPECT_EQ(columns.TotalWidth(), 500);
    ExpectConsistentLayout(columns);
}

TEST(Columns, SpringColumnsShareGrowthAndKeepFractions)
{
    auto tree = MakeTree();
    tree->resize(400, 200);
    tree->show();
    AddColumns(*tree, {100, 100, 100});
    TBTHeader &header = HeaderOf(*tree);
    header.SetOptions(header.Options() + TBTHeaderOptions{hoAutoSpring, hoVisible});
    TBranchlyTreeColumns &columns = header.Columns();
    // Column 1 does not get the option and must keep its 100 pixels while the other two share the
    // growth.
    for (TColumnIndex c : {0, 2})
        columns.Items(c)->SetOptions(columns.Items(c)->Options + TBTColumnOptions{coAutoSpring});
    const int width = tree->viewport()->width();
    // Recording a width 5 below the real one makes the update see a growth of 5 without a resize
    // of the window. Each of the two spring columns is due 2.5: it gets 2 and keeps 0.5 in
    // SpringRest.
    header.LastHeaderWidth = width - 5;
    header.UpdateSpringColumns();
    EXPECT_EQ(columns.Items(0)->Width, 102);
    EXPECT_EQ(columns.Items(1)->Width, 100);
    EXPECT_EQ(columns.Items(2)->Width, 102);
    EXPECT_FLOAT_EQ(columns.Items(0)->SpringRest, 0.5f);
    // The update stores the width it has dealt with; otherwise the same growth would be handed out
    // again at the next call.
    EXPECT_EQ(header.LastHeaderWidth, width);
    // One more pixel is 0.5 for each column. With the 0.5 kept from before it makes a whole pixel,
    // so both go from 102 to 103. Without the rests, growth in single pixels would never reach
    // them.
    header.LastHeaderWidth = width - 1;
    header.UpdateSpringColumns();
    EXPECT_EQ(columns.Items(0)->Width, 103);
    EXPECT_EQ(columns.Items(2)->Width, 103);
}

TEST(Columns, RandomMovesKeepAPermutation)
{
    auto tree = MakeTree();
    AddColumns(*tree, {30, 40, 50, 60, 70, 80, 90});
    TBranchlyTreeColumns &columns = HeaderOf(*tree).Columns();
    // A hidden column still holds a position, so the moves must keep it in order too.
    columns.Items(3)->SetVisible(false);
    // The fixed seed repeats the same moves on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const TColumnIndex column = std::uniform_int_distribution<int>(0, columns.Count() - 1)(rng);
        // Positions 7 to 9 lie past the last of the seven columns and are cut to 6.
        const uint32_t position = std::uniform_int_distribution<uint32_t>(0, 9)(rng); // beyond the end too
        const uint32_t expected = std::min<uint32_t>(position, uint32_t(columns.Count() - 1));
        columns.Items(column)->SetPosition(position);
        ASSERT_EQ(columns.Items(column)->Position, expected);
        // A failed ASSERT inside the helper leaves just the helper. This wrapper ends the test at
        // the first broken round instead of moving columns on in a bad layout.
        ASSERT_NO_FATAL_FAILURE(ExpectConsistentLayout(columns));
    }
}

TEST(Columns, MovingShiftsTheOthers)
{
    auto tree = MakeTree();
    AddColumns(*tree, {10, 20, 30});
    TBranchlyTreeColumns &columns = HeaderOf(*tree).Columns();
    // Columns 1 and 2 each move one place forward and keep their indexes. Next and previous go by
    // position, so after column 2 comes column 0.
    columns.Items(0)->SetPosition(2);
    EXPECT_EQ(columns.PositionToIndex(), (std::vector<TColumnIndex>{1, 2, 0}));
    EXPECT_EQ(columns.GetVisibleColumns(), (std::vector<TColumnIndex>{1, 2, 0}));
    EXPECT_EQ(columns.GetFirstVisibleColumn(), 1);
    EXPECT_EQ(columns.GetNextVisibleColumn(2), 0);
    EXPECT_EQ(columns.GetPreviousVisibleColumn(1), InvalidColumn);
    EXPECT_EQ(columns.GetLastVisibleColumn(), 0);
    // 20 + 30 = 50, the widths of the two columns now before it.
    EXPECT_EQ(columns.Items(0)->Left, 50);
}

TEST(Columns, HitTests)
{
    auto tree = MakeTree();
    tree->resize(400, 200);
    AddColumns(*tree, {100, 50, 70});
    TBranchlyTreeColumns &columns = HeaderOf(*tree).Columns();
    struct Case
    {
        QPoint p;
        TColumnIndex expected;
    };
    const Case cases[] = {
        {{-1, 5}, InvalidColumn}, {{5, -1}, InvalidColumn}, {{0, 5}, 0},     {{99, 5}, 0},
        {{100, 5}, 1},            {{219, 5}, 2},           {{220, 5}, InvalidColumn},
    };
    // A column owns its left edge but not its right: x = 99 is in column 0 and 100 in column 1.
    // The widths add up to 220, so 219 is the last hit and 220 is in no column, like a negative x
    // or y.
    for (const Case &c : cases)
        EXPECT_EQ(columns.ColumnFromPosition(c.p), c.expected) << c.p.x() << ',' << c.p.y();
    int left = 0, right = 0;
    EXPECT_EQ(columns.GetColumnAndBounds(QPoint(120, 5), left, right), 1);
    EXPECT_EQ(left, 100);
    EXPECT_EQ(right, 150);
    // NoColumn is accepted and sets the left bound to 0, replacing the 100 from the call before.
    columns.GetColumnBounds(NoColumn, left, right);
    EXPECT_EQ(left, 0);

    // With a group row the top half of the header is in no column.
    columns.Items(0)->GroupText = QStringLiteral("Traffic");
    // The header is 25 high, so y = 5 falls in the upper half and y = 15 in the lower, where
    // columns are hit as before.
    EXPECT_EQ(columns.ColumnFromPosition(QPoint(10, 5)), InvalidColumn);
    EXPECT_EQ(columns.ColumnFromPosition(QPoint(10, 15)), 0);
}

TEST(Columns, ClickSortingAlternatesAndTakesDefaultDirection)
{
    auto tree = MakeTree();
    tree->resize(400, 200);
    AddColumns(*tree, {100, 100});
    TBTHeader &header = HeaderOf(*tree);
    header.SetOptions(header.Options() + TBTHeaderOptions{hoHeaderClickAutoSort, hoVisible});
    TBranchlyTreeColumns &columns = header.Columns();
    columns.Items(1)->DefaultSortDirection = sdDescending;
    int clicks = 0;
    tree->OnHeaderClick = [&](TBTHeader *, const TBTHeaderHitInfo &info) {
        ++clicks;
        // HitPosition is a set of bits, so hhiOnColumn is shifted to its bit before the test.
        EXPECT_TRUE(info.HitPosition & (1u << hhiOnColumn));
    };
    // The last argument marks a double click. The widths of 100 put x = 10 in column 0 and x = 150
    // in column 1.
    const auto click = [&](int x) { columns.HandleClick(QPoint(x, 10), Qt::LeftButton, true, false); };
    // The first click on a column takes its default direction, ascending for column 0; another
    // click on the same column flips it.
    click(10);
    EXPECT_EQ(header.SortColumn(), 0);
    EXPECT_EQ(header.SortDirection(), sdAscending);
    click(10);
    EXPECT_EQ(header.SortDirection(), sdDescending);
    click(10);
    EXPECT_EQ(header.SortDirection(), sdAscending);
    click(150);
    EXPECT_EQ(header.SortColumn(), 1);
    EXPECT_EQ(header.SortDirection(), sdDescending) << "the column's own default direction";
    click(150);
    EXPECT_EQ(header.SortDirection(), sdAscending);
    EXPECT_EQ(clicks, 5);
    columns.HandleClick(QPoint(10, 10), Qt::LeftButton, true, true);
    EXPECT_EQ(header.SortColumn(), 1) << "a double click does not sort";
}

TEST(Columns, DeletingAColumnFixesEveryIndex)
{
    auto tree = MakeTree();
    tree->resize(600, 200);
    AddColumns(*tree, {50, 60, 70, 80});
    TBTHeader &header = HeaderOf(*tree);
    TBranchlyTreeColumns &columns = header.Columns();
    columns.Items(3)->SetPosition(0); // order 3 0 1 2
    header.SetMainColumn(2);
    header.SetSortColumn(3);
    header.SetAutoSizeIndex(1);
    tree->GetTreeOptions().SetSelectionOptions(tree->GetTreeOptions().SelectionOptions() +
                                               TBTSelectionOptions{toExtendedFocus});
    tree->SetFocusedColumn(3);
    // Deleting index 1 lowers a higher index by one, 3 to 2 and 2 to 1, and turns an index of the
    // deleted column into NoColumn. The indexes set here and above meet both cases.
    columns.HoverIndex = 3;
    columns.DownIndex = 1;
    columns.ClickIndex = 2;

    columns.Delete(1);
    EXPECT_EQ(columns.Count(), 3);
    // The order was 3 0 1 2. Without column 1 it is 3 0 2, and renumbered 2 0 1.
    EXPECT_EQ(columns.PositionToIndex(), (std::vector<TColumnIndex>{2, 0, 1}));
    EXPECT_EQ(header.MainColumn(), 1);
    EXPECT_EQ(header.SortColumn(), 2);
    EXPECT_EQ(header.AutoSizeIndex(), NoColumn);
    EXPECT_EQ(tree->GetFocusedColumn(), 2) << "the focused column follows its column";
    EXPECT_EQ(columns.HoverIndex, 2);
    EXPECT_EQ(columns.DownIndex, NoColumn);
    EXPECT_EQ(columns.ClickIndex, 1);
    // The width 80 belonged to the old column 3, which shows that index 2 now stands for that same
    // column.
    EXPECT_EQ(columns.Items(2)->Width, 80);
    ExpectConsistentLayout(columns);

    columns.Delete(1); // the main column: the first remaining column takes over
    // The main column does not fall back to NoColumn while columns remain, unlike the auto-size
    // index above. The focus follows its column again, from 2 to 1.
    EXPECT_EQ(header.MainColumn(), 0);
    EXPECT_EQ(tree->GetFocusedColumn(), 1);
    ExpectConsistentLayout(columns);

    // With no column left to take over, the main column becomes NoColumn after all.
    columns.Clear();
    EXPECT_EQ(header.MainColumn(), NoColumn);
    EXPECT_EQ(header.SortColumn(), NoColumn);
    EXPECT_EQ(columns.TotalWidth(), 0);
}

TEST(Columns, ResizeColumnsSpreadsWithinLimits)
{
    auto tree = MakeTree();
    AddColumns(*tree, {50, 50, 50});
    TBTHeader &header = HeaderOf(*tree);
    TBranchlyTreeColumns &columns = header.Columns();
    columns.Items(1)->SetMaxWidth(55);
    // An even share of 31 would put column 1 above its maximum. It takes 5 and stops at 55, and
    // the remaining 26 go to columns 0 and 2: 100 + 26 = 126.
    EXPECT_EQ(header.ResizeColumns(31, 0, 2), 31);
    EXPECT_EQ(columns.Items(1)->Width, 55);
    EXPECT_EQ(columns.Items(0)->Width + columns.Items(2)->Width, 126);
    // One pixel of difference is allowed, so the test does not fix which of the two gets an odd
    // pixel.
    EXPECT_LE(std::abs(columns.Items(0)->Width - columns.Items(2)->Width), 1);
    // The widths add up to 181 and the three minimums to 30, so 151 can be given up. The result is
    // the change made, with its sign, not the one asked for.
    EXPECT_EQ(header.ResizeColumns(-500, 0, 2), -151) << "only the room above the minimums";
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(columns.Items(c)->Width, 10) << "shrinking stops at the minimum";
}

TEST(Columns, HeaderHeightRules)
{
    auto tree = MakeTree();
    TBTHeader &header = HeaderOf(*tree);
    header.SetOptions(header.Options() + TBTHeaderOptions{hoGroupView});
    // The group row doubles the height, 2 * 25 = 50, and leaving the group view undoes it.
    EXPECT_EQ(header.Height(), 50);
    header.SetOptions(header.Options() - TBTHeaderOptions{hoGroupView});
    EXPECT_EQ(header.Height(), 25);
    // The default minimum height of 10 applies, as no other was set.
    header.SetHeight(5);
    EXPECT_EQ(header.Height(), 10);

    tree->resize(100, 125);
    header.SetOptions(header.Options() + TBTHeaderOptions{hoVisible});
    tree->show();
    // Brings the height back from 10 to the default before the percentage limit is set.
    header.SetHeight(25);
    header.FixedAreaConstraints().SetMaxHeightPercent(20);
    // The percentage is taken of the header and the client area together. Integer division cuts
    // the limit: a total of 124 would give 24.
    const int total = tree->GetClientHeight() + header.Height();
    header.SetHeight(60);
    EXPECT_EQ(header.Height(), total * 20 / 100);
}

TEST(Columns, HeaderCellLayout)
{
    auto tree = MakeTree();
    TBTHeader &header = HeaderOf(*tree);
    TBranchlyTreeColumn &column = header.Columns().Add(200);
    column.SetText(QStringLiteral("Name"));
    const QFont font = tree->font();
    // The two extra pixels are part of the text width the layout reports, which text.Width()
    // confirms below.
    const int textWidth = QFontMetrics(font).horizontalAdvance(QStringLiteral("Name")) + 2;
    const TBTRect content{10, 2, 206, 23}; // a cell at x 8 inset by 2
    const int w = content.Width();
    struct Case
    {
        TAlignment alignment;
        bool sortGlyph;
        // With margin 4, spacing 3 and a glyph 29 wide, w is 206 - 10 = 196. Right-aligned text
        // ends at 192 without a glyph and at 196 - 4 - 29 - 3 = 160 with one. Centred text 33 wide
        // would start at (196 - 3 - 33) / 2 = 80.
        int textLeft; // relative to the content rectangle
    };
    const Case cases[] = {
        {taLeftJustify, false, 4},
        {taLeftJustify, true, 4},
        {taRightJustify, false, w - 4 - textWidth},
        {taRightJustify, true, w - 4 - 29 - 3 - textWidth},
        {taCenter, false, (w - 3 - textWidth) / 2}, // the spacing counts even without an image
    };
    for (const Case &c : cases) {
        column.SetAlignment(c.alignment);
        QPoint image, sort;
        QSize sortSize;
        TBTRect text;
        // The results come back through the pointers in the same coordinates as content, so
        // content.Left is taken off before they are compared.
        header.ComputeHeaderLayout(column, font, content, false, c.sortGlyph, &image, &sort, &sortSize, &text);
        EXPECT_EQ(text.Left - content.Left, c.textLeft) << int(c.alignment) << c.sortGlyph;
        EXPECT_EQ(text.Width(), textWidth);
        if (c.sortGlyph) {
            // 196 - 4 - 29 = 163 for left and right alignment alike; the glyph does not move with
            // the text.
            EXPECT_EQ(sort.x() - content.Left, w - 4 - 29) << "the sort glyph keeps to the right margin";
            EXPECT_EQ(sortSize, QSize(29, 9));
            EXPECT_LE(text.Right, sort.x());
        }
    }
}
