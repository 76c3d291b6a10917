// Rows painted into an image: backgrounds, zebra stripes, selection, tree
// lines, buttons, check boxes, the empty-list message and the order of the
// painting events.
#include "TreeTestSupport.h"

#include <QPainter>
#include <QScrollBar>
#include <string>

using namespace flowtally;
using namespace flowtally::testing;

namespace {

// qRgb sets alpha to 255, which is why At and the window test force the alpha bits before
// comparing with these values.
const QRgb White = qRgb(255, 255, 255);
const QRgb Blue = qRgb(0, 0, 255);
const QRgb Red = qRgb(255, 0, 0);
const QRgb Green = qRgb(0, 128, 0);
const QRgb Black = qRgb(0, 0, 0);

// The text stand-in: a black bar of the node's width in the content rectangle.
struct PaintTree : TBaseBranchlyTree
{
    using TBaseBranchlyTree::TBaseBranchlyTree;
    // Serves both as the reported node width and as the width of the painted bar, so a selection
    // that covers the text has a known extent without measuring any font.
    int textWidth = 40;
    bool drawText = true;
    // Not owned; while it is null, painting records nothing. The test that sets it must keep the
    // vector alive as long as it renders.
    std::vector<std::string> *log = nullptr;
    int DoGetNodeWidth(PBranchlyNode, TColumnIndex, QPainter *) override { return textWidth; }
    void DoPaintNode(TBTPaintInfo &info) override
    {
        // Logged even when drawText is off, so the order of events can be checked independently of
        // the ink.
        if (log)
            log->push_back("text");
        if (drawText)
            info.Canvas->fillRect(QRect(info.ContentRect.Left, info.ContentRect.Top + 10, textWidth, 4), Qt::black);
    }
};

// Fixes every colour the pixel checks rely on, so they do not depend on the desktop's palette.
// Selection fill and border share one colour, so a sample gives the same result on either.
TreePtr<PaintTree> MakePaintTree()
{
    auto tree = MakeTree<PaintTree>();
    QPalette palette = tree->palette();
    palette.setColor(QPalette::Base, Qt::white);
    tree->setPalette(palette);
    tree->viewport()->setPalette(palette);
    NoAutoSort(*tree);
    TBTColors &c = tree->GetColors();
    c.SetColor(TBTColors::FocusedSelectionColor, TBTColor::fromRgb(Blue));
    c.SetColor(TBTColors::FocusedSelectionBorderColor, TBTColor::fromRgb(Blue));
    c.SetColor(TBTColors::UnfocusedSelectionColor, TBTColor::fromRgb(Green));
    c.SetColor(TBTColors::UnfocusedSelectionBorderColor, TBTColor::fromRgb(Green));
    c.SetColor(TBTColors::TreeLineColor, TBTColor::fromRgb(Black));
    c.SetColor(TBTColors::GridLineColor, TBTColor::fromRgb(Red));
    // Forces the focused look whether or not the window really has focus; passing 0 gives the
    // unfocused look.
    tree->SetFocusOverride(1);
    return tree;
}

void SetPaint(TBaseBranchlyTree &tree, TBTPaintOptions add, TBTPaintOptions remove = {})
{
    // Additions are applied before removals, so an option named in both sets ends up off.
    tree.GetTreeOptions().SetPaintOptions((tree.GetTreeOptions().PaintOptions() + add) - remove);
}

// Paints straight into an image from offset (0, 0), so the widget need not be shown and the size
// can be chosen per call: 40 pixels high reaches two rows of 25.
QImage Render(TBaseBranchlyTree &tree, int width = 200, int height = 150)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // Magenta is none of the expected colours, so a pixel the tree failed to paint cannot pass for
    // background.
    image.fill(Qt::magenta);
    QPainter painter(&image);
    tree.PaintTree(painter, TBTRect{0, 0, width, height}, QPoint(0, 0), DefaultPaintTreeOptions);
    return image;
}

QRgb At(const QImage &image, int x, int y)
{
    return image.pixel(x, y) | 0xFF000000u;
}

// Returns the smallest rectangle around all differing pixels, or an empty one when the images
// match. The loops use the size of the first image, so the second must be at least as large.
QRect Changed(const QImage &a, const QImage &b)
{
    QRect box;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                box |= QRect(x, y, 1, 1);
    return box;
}

} // namespace

TEST(Painting, EmptyListMessageCentredInGrey)
{
    auto tree = MakePaintTree();
    QImage plain = Render(*tree);
    // A 7-pixel grid is dense enough to notice stray ink and cheaper than reading the whole image.
    for (int y = 0; y < plain.height(); y += 7)
        for (int x = 0; x < plain.width(); x += 7)
            ASSERT_EQ(At(plain, x, y), White) << x << "," << y;

    tree->SetEmptyListMessage(QStringLiteral("Nothing to show"));
    QImage message = Render(*tree);
    const QRect box = Changed(plain, message);
    ASSERT_FALSE(box.isEmpty()) << "the message is drawn";
    // The image is 200 x 150, so the middle is (100, 75). The few pixels of tolerance allow for
    // glyph ink that is not symmetrical within its text box.
    EXPECT_NEAR(box.center().x(), 100, 3);
    EXPECT_NEAR(box.center().y(), 75, 4);
    const QColor grey = clGrayText.resolve(tree->palette());
    // Smoothed glyph edges blend with the background, so one pixel of the exact grey is enough.
    bool sawGrey = false;
    for (int y = box.top(); y <= box.bottom() && !sawGrey; ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            sawGrey |= At(message, x, y) == grey.rgb();
    EXPECT_TRUE(sawGrey);

    // The single row occupies y 0 to 24; the checked band, y 60 to 89, is where the centred
    // message stood.
    tree->SetRootNodeCount(1);
    EXPECT_FALSE(Changed(plain, Render(*tree)).intersects(QRect(0, 60, 200, 30)))
        << "no message once there are rows";
}

// Stripes are counted from one over the visible top-level nodes, so the first row takes the odd
// colour.
TEST(Painting, ZebraRowsFollowTopLevelNodes)
{
    auto tree = MakePaintTree();
    SetPaint(*tree, {}, {toShowTreeLines, toShowButtons});
    tree->GetColors().SetColor(TBTColors::OddRowColor, TBTColor::fromRgb(Red));
    tree->GetColors().SetColor(TBTColors::EvenRowColor, TBTColor::fromRgb(Green));
    tree->SetRootNodeCount(4);
    PBranchlyNode first = tree->GetFirst();
    PBranchlyNode second = tree->GetNextSibling(first);
    PBranchlyNode hidden = tree->GetNextSibling(second);
    tree->SetChildCount(second, 2);
    tree->ToggleNode(second);
    tree->SetVisible(hidden, false);
    // Rows: first, second, its two children, fourth (third hidden).
    QImage image = Render(*tree);
    // Samples at x 190, beyond the 40-pixel text bar, and 3 pixels below the row's top. The image
    // is captured by reference, so reassigning it below also updates what this reads.
    const auto rowColour = [&](int row) { return At(image, 190, row * 25 + 3); };
    EXPECT_EQ(rowColour(0), Red);
    EXPECT_EQ(rowColour(1), Green);
    EXPECT_EQ(rowColour(2), Green) << "children take their top-level node's stripe";
    EXPECT_EQ(rowColour(3), Green);
    // Without the hidden node the fourth is third in the count, hence odd and red; counting all
    // nodes would make it green.
    EXPECT_EQ(rowColour(4), Red) << "a hidden top-level node takes no index";
    EXPECT_EQ(rowColour(5), White) << "below the last row";

    // clBTNone switches off the odd stripe alone, so those rows fall back to the white base.
    tree->GetColors().SetColor(TBTColors::OddRowColor, clBTNone);
    image = Render(*tree);
    EXPECT_EQ(rowColour(0), White);
    EXPECT_EQ(rowColour(1), Green);

    // The colour is passed by reference and changed for one node. Its child in row 2 stays green,
    // so a handler's colour is not passed down to children.
    tree->OnBeforeItemErase = [&](TBaseBranchlyTree *, QPainter &, PBranchlyNode node, const TBTRect &, TBTColor &colour,
                                  TItemEraseAction &) {
        if (node == second)
            colour = TBTColor::fromRgb(Blue);
    };
    image = Render(*tree);
    EXPECT_EQ(rowColour(1), Blue) << "the handler's colour wins";
    EXPECT_EQ(rowColour(2), Green);
}

TEST(Painting, SelectionBarsAndHiddenSelection)
{
    auto tree = MakePaintTree();
    SetPaint(*tree, {}, {toShowTreeLines});
    tree->SetRootNodeCount(3);
    PBranchlyNode second = tree->GetNext(tree->GetFirst());
    tree->SetSelected(second, true);

    // Not full-row: the bar covers the text only (content starts at 4 + 18).
    TBTSelectionOptions s = tree->GetTreeOptions().SelectionOptions();
    tree->GetTreeOptions().SetSelectionOptions(s - TBTSelectionOptions{toFullRowSelect});
    QImage image = Render(*tree);
    // The text spans x 22 to 61, so x 24 lies inside the bar and x 150 outside. Row 1 starts at y
    // 25.
    EXPECT_EQ(At(image, 24, 25 + 3), Blue);
    EXPECT_EQ(At(image, 150, 25 + 3), White);

    tree->GetTreeOptions().SetSelectionOptions(s + TBTSelectionOptions{toFullRowSelect});
    SetPaint(*tree, {toShowHorzGridLines});
    image = Render(*tree);
    EXPECT_EQ(At(image, 150, 25 + 3), Blue);
    // Row 1 covers y 25 to 49. The grid line takes the last of these, so the selection must reach
    // y 48 and stop there.
    EXPECT_EQ(At(image, 150, 25 + 23), Blue);
    // Two neighbouring pixels are read so that, if the line is dotted, both a dot and a gap are
    // covered.
    for (int x = 150; x < 152; ++x)
        EXPECT_NE(At(image, x, 25 + 24), Blue) << "the grid line row keeps the background";
    EXPECT_EQ(At(image, 150, 50 + 3), White);

    tree->SetFocusOverride(0);
    image = Render(*tree);
    EXPECT_EQ(At(image, 150, 25 + 3), Green) << "unfocused colour";
    // This option hides the selection only while the tree lacks focus, so restoring the focus
    // override brings the bar back.
    SetPaint(*tree, {toHideSelection});
    image = Render(*tree);
    EXPECT_EQ(At(image, 150, 25 + 3), White) << "hidden while unfocused";
    tree->SetFocusOverride(1);
    EXPECT_EQ(At(Render(*tree), 150, 25 + 3), Blue);
    SetPaint(*tree, {toAlwaysHideSelection});
    EXPECT_EQ(At(Render(*tree), 150, 25 + 3), White) << "hidden even when focused";
    // toHideSelection is still set but has no effect while focused. Blue mixed half and half with
    // white gives about (127, 127, 255), which the checks below expect.
    SetPaint(*tree, {toUseBlendedSelection}, {toAlwaysHideSelection});
    const QColor blended = QColor::fromRgb(At(Render(*tree), 150, 25 + 3));
    EXPECT_NEAR(blended.red(), 127, 2);
    EXPECT_NEAR(blended.green(), 127, 2);
    EXPECT_EQ(blended.blue(), 255);
}

TEST(Painting, DottedTreeLinesKeepTheirPhaseAcrossRows)
{
    auto tree = MakePaintTree();
    // Without the text bar, black pixels in the image can come from nothing but the tree lines.
    tree->drawText = false;
    SetPaint(*tree, {toShowTreeLines, toShowRootTreeLines}, {toShowButtons});
    tree->SetRootNodeCount(2);
    PBranchlyNode first = tree->GetFirst();
    tree->SetChildCount(first, 3);
    tree->ToggleNode(first);
    QImage image = Render(*tree);
    // The top-level line at x = 9 runs from the first row's anchor through
    // three child rows into the last row (25-pixel rows: odd heights).
    const int x = 9;
    // Each pixel must differ from the one below it. If the pattern restarted in every 25-pixel
    // row, dots at 0, 2, ... 24 would be followed by another at 25, giving two in a row at the
    // seam.
    for (int y = 14; y < 110; ++y) {
        const bool on = At(image, x, y) == Black, next = At(image, x, y + 1) == Black;
        if (on == next) {
            // On failure the first 130 pixels of the column are printed, so the place where the
            // rhythm breaks can be seen.
            std::string column;
            for (int k = 0; k < 130; ++k)
                column += At(image, x, k) == Black ? '#' : '.';
            FAIL() << "y " << y << " " << column;
        }
    }
    // The five rows end at y 124, so a dot at 130 would mean the line ran on past the last node.
    EXPECT_TRUE(At(image, x, 130) != Black) << "the last node's line ends at its anchor";
    // The children's own level: a horizontal stub from the middle of the second indent.
    int stub = 0;
    // Eight pixels on the middle line of the first child row (25 + 12 = 37), of which half should
    // be dots.
    for (int sx = 28; sx < 36; ++sx)
        stub += At(image, sx, 25 + 12) == Black;
    EXPECT_EQ(stub, 4) << "every other pixel";
}

TEST(Painting, ButtonsHideWhenAllChildrenAreHidden)
{
    auto tree = MakePaintTree();
    tree->drawText = false;
    SetPaint(*tree, {toShowButtons}, {toShowTreeLines});
    TBTAutoOptions a = tree->GetTreeOptions().AutoOptions();
    // The earlier options are kept in a so the last check can switch auto-hide off again.
    tree->GetTreeOptions().SetAutoOptions(a + TBTAutoOptions{toAutoHideButtons});
    tree->SetRootNodeCount(1);
    PBranchlyNode node = tree->GetFirst();
    tree->SetChildCount(node, 2);
    // The first indentation step of row 0, where the button is drawn; with lines and text off,
    // other ink is not expected there.
    const QRect button(0, 0, 18, 25);
    const auto inked = [&](const QImage &image) {
        int count = 0;
        // QRect::bottom() is top + height - 1, here 24, so the inclusive comparison covers exactly
        // 25 lines.
        for (int y = button.top(); y <= button.bottom(); ++y)
            for (int x = button.left(); x <= button.right(); ++x)
                count += At(image, x, y) != White;
        return count;
    };
    EXPECT_GT(inked(Render(*tree)), 10);
    tree->SetVisible(node->FirstChild, false);
    tree->SetVisible(node->LastChild, false);
    // ChildCount is still 2 at this point; the button depends on this flag, so the test stops here
    // if the flag is not set.
    ASSERT_TRUE(node->Has(nsAllChildrenHidden));
    EXPECT_EQ(inked(Render(*tree)), 0);
    tree->GetTreeOptions().SetAutoOptions(a);
    EXPECT_GT(inked(Render(*tree)), 10) << "without auto-hide the button stays";
}

TEST(Painting, CheckBoxSitsAfterTheIndentation)
{
    for (TCheckImageKind kind : {ckLight, ckSystem}) {
        auto tree = MakePaintTree();
        tree->drawText = false;
        tree->SetCheckImageKind(kind);
        SetPaint(*tree, {}, {toShowTreeLines});
        tree->SetRootNodeCount(2);
        PBranchlyNode node = tree->GetNext(tree->GetFirst());
        // Taken before check support is turned on, so the difference between both images is the
        // check box alone. Text is off because a check box could otherwise shift it and widen the
        // box.
        const QImage without = Render(*tree);
        TBTMiscOptions m = tree->GetTreeOptions().MiscOptions();
        tree->GetTreeOptions().SetMiscOptions(m + TBTMiscOptions{toCheckSupport});
        tree->SetCheckType(node, ctCheckBox);
        const QImage with = Render(*tree);
        const QRect box = Changed(without, with);
        // An empty rectangle would count as a missing check box, so this is settled before its
        // position is examined.
        ASSERT_FALSE(box.isEmpty()) << int(kind);
        // Second row: indentation 18 + margin 4, anchor 12, 16-pixel square.
        EXPECT_TRUE(QRect(22, 25 + 4, 16, 16).adjusted(-1, -1, 1, 1).contains(box))
            << int(kind) << " box " << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
    }
}

// One string is logged per event, so a single comparison covers the order, the number of calls and
// the absence of extra ones.
TEST(Painting, EventOrderAndLazyInitialisation)
{
    auto tree = MakePaintTree();
    std::vector<std::string> log;
    tree->log = &log;
    int inits = 0;
    tree->OnInitNode = [&](TBaseBranchlyTree *, PBranchlyNode, PBranchlyNode, TBranchlyNodeInitStates &) { ++inits; };
    tree->SetRootNodeCount(1000);
    // Creating 1000 nodes initialises none of them; that waits until a row is painted.
    EXPECT_EQ(inits, 0);
    tree->OnBeforePaint = [&](TBaseBranchlyTree *, QPainter &) { log.push_back("before paint"); };
    tree->OnBeforeItemPaint = [&](TBaseBranchlyTree *, QPainter &, PBranchlyNode, const TBTRect &, bool &) {
        log.push_back("before item");
    };
    tree->OnBeforeItemErase = [&](TBaseBranchlyTree *, QPainter &, PBranchlyNode, const TBTRect &, TBTColor &,
                                  TItemEraseAction &) { log.push_back("before erase"); };
    tree->OnAfterItemErase = [&](TBaseBranchlyTree *, QPainter &, PBranchlyNode, const TBTRect &) {
        log.push_back("after erase");
    };
    tree->OnBeforeCellPaint = [&](TBaseBranchlyTree *, QPainter &, PBranchlyNode, TColumnIndex, TBTCellPaintMode mode,
                                  TBTRect, TBTRect &) {
        // The expected list has no "margin" entry, so a call in any mode other than cpmPaint makes
        // the comparison fail.
        log.push_back(mode == cpmPaint ? "before cell" : "margin");
    };
    tree->OnBeforeDrawTreeLine = [&](TBaseBranchlyTree *, PBranchlyNode, int, int &) { log.push_back("line"); };
    tree->OnAfterCellPaint = [&](TBaseBranchlyTree *, QPainter &, PBranchlyNode, TColumnIndex, const TBTRect &) {
        log.push_back("after cell");
    };
    tree->OnAfterItemPaint = [&](TBaseBranchlyTree *, QPainter &, PBranchlyNode, const TBTRect &) {
        log.push_back("after item");
    };
    tree->OnPaintBackground = [&](TBaseBranchlyTree *, QPainter &, const TBTRect &, bool &) {
        log.push_back("background");
    };
    tree->OnAfterPaint = [&](TBaseBranchlyTree *, QPainter &) { log.push_back("after paint"); };

    // Row 0 covers y 0 to 24 and row 1 y 25 to 49, so 40 pixels cut through row 1 and leave no
    // space below the rows. That is why "background" is not expected.
    Render(*tree, 200, 40); // rows 0 and 1
    const std::vector<std::string> row = {"before item", "before erase", "after erase", "before cell",
                                          "line",        "text",         "after cell",  "after item"};
    std::vector<std::string> expected = {"before paint"};
    expected.insert(expected.end(), row.begin(), row.end());
    expected.insert(expected.end(), row.begin(), row.end());
    expected.push_back("after paint");
    EXPECT_EQ(log, expected);
    EXPECT_EQ(inits, 2) << "rows below the window are never initialised";
    // Walking InitializedNodes must yield the two painted nodes and must not initialise the other
    // 998 on its way.
    int initialised = 0;
    for (PBranchlyNode n : tree->InitializedNodes())
        initialised += n ? 1 : 0;
    EXPECT_EQ(initialised, 2);

    // A window reaching below the last row paints the background.
    log.clear();
    // One row fills 25 of the 40 pixels; the remaining 15 are painted as background after the rows
    // and just before the closing event.
    tree->SetRootNodeCount(1);
    Render(*tree, 200, 40);
    EXPECT_EQ(log.back(), "after paint");
    EXPECT_EQ(log[log.size() - 2], "background");
}

// Goes through the real window instead of Render, so the scroll offset reaches the painting by way
// of the widget.
TEST(Painting, WindowPaintsScrolledRows)
{
    auto tree = MakePaintTree();
    SetPaint(*tree, {}, {toShowTreeLines, toShowButtons});
    tree->GetColors().SetColor(TBTColors::OddRowColor, TBTColor::fromRgb(Red));
    tree->GetColors().SetColor(TBTColors::EvenRowColor, TBTColor::fromRgb(Green));
    tree->resize(200, 150);
    tree->show();
    tree->SetRootNodeCount(50);
    // The offset is negative when scrolled down: -25 moves the content up by one row, so the
    // second node (even, green) is at the top and the third (odd, red) starts at y 25.
    tree->SetOffsetY(-25);
    const QImage shot = tree->viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(shot.pixel(150, 3) | 0xFF000000u, Green) << "row 1 at the top";
    EXPECT_EQ(shot.pixel(150, 28) | 0xFF000000u, Red);
    // Fifty rows need 50 x 25 = 1250 pixels, far more than the window's height of 150.
    EXPECT_TRUE(tree->verticalScrollBar()->isVisibleTo(tree.get()));
}

TEST(Painting, ColumnsGetCellsGridLinesAndColours)
{
    auto tree = MakePaintTree();
    tree->drawText = false;
    SetPaint(*tree, {toShowVertGridLines}, {toShowTreeLines, toShowButtons});
    TBranchlyTreeColumns &columns = tree->GetHeader().Columns();
    columns.Add(80);
    TBranchlyTreeColumn &second = columns.Add(70);
    // While coParentColor is set the column follows the tree's colour, so it has to go before the
    // column's own colour can show.
    second.Options.exclude(coParentColor);
    second.Color = TBTColor::fromRgb(Green);
    tree->GetHeader().SetMainColumn(0);
    tree->SetRootNodeCount(2);
    std::vector<TColumnIndex> cells;
    tree->OnAfterCellPaint = [&](TBaseBranchlyTree *, QPainter &, PBranchlyNode, TColumnIndex c, const TBTRect &) {
        cells.push_back(c);
    };
    const QImage image = Render(*tree, 200, 100);
    // Cells are painted row by row, and by column within each row.
    EXPECT_EQ(cells, (std::vector<TColumnIndex>{0, 1, 0, 1}));
    EXPECT_EQ(At(image, 100, 5), Green) << "the column's own colour";
    // Two rows end at y 49, so y 80 shows that the column's colour fills the empty space too. The
    // columns span x 0 to 79 and 80 to 149, which leaves x 170 white.
    EXPECT_EQ(At(image, 100, 80), Green) << "below the rows too";
    EXPECT_EQ(At(image, 170, 5), White) << "right of the last column";
    int dots = 0;
    // x 79 is the last pixel of the 80-pixel column. A dot on every other pixel over two rows
    // gives 50 / 2 = 25.
    for (int y = 0; y < 50; ++y)
        dots += At(image, 79, y) == Red;
    EXPECT_EQ(dots, 25) << "a dotted vertical grid line at the first cell's right edge";

    THitInfo info;
    // The widget is made wider than the 150 pixels of columns, so x 160 lies inside it yet right
    // of the last column.
    tree->resize(300, 200);
    tree->GetHitTestInfoAt(100, 5, true, info);
    EXPECT_EQ(info.HitColumn, 1);
    tree->GetHitTestInfoAt(160, 5, true, info);
    EXPECT_TRUE(info.HitPositions.contains(hiNowhere)) << "right of the columns";
}
