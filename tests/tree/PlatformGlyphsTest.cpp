// Platform helpers, the glyph cache and the renderer.
#include "TreeTestSupport.h"

#include <QPainter>

using namespace flowtally;
using namespace flowtally::testing;

TEST(TreePlatform, MulDivRoundsHalvesAwayFromZero)
{
    struct Case { int v, n, d, expected; };
    for (const Case c : {Case{25, 144, 96, 38}, {13, 120, 96, 16}, {-25, 144, 96, -38}, {18, 96, 96, 18},
                         {5, 1, 2, 3}, {-5, 1, 2, -3}, {4, 1, 3, 1}, {1, 1, 0, -1}})
        EXPECT_EQ(MulDiv(c.v, c.n, c.d), c.expected) << c.v << "*" << c.n << "/" << c.d;
}

TEST(TreePlatform, AlphaBlend)
{
    QImage source(4, 2, QImage::Format_ARGB32);
    source.fill(qRgba(200, 100, 50, 255));
    QImage target(4, 2, QImage::Format_ARGB32);
    target.fill(qRgba(0, 0, 0, 0));
    const QImage before = target;

    EXPECT_TRUE(AlphaBlend(&source, &target, TBTRect{0, 0, 4, 2}, QPoint(0, 0), 0, 0, 0));
    EXPECT_EQ(target, before) << "constant alpha 0 leaves the destination";
    EXPECT_TRUE(AlphaBlend(nullptr, &target, TBTRect{0, 0, 4, 2}, QPoint(0, 0), 3, 0, 0x00FF0000));
    EXPECT_EQ(target, before) << "master colour with alpha 0 leaves the destination";

    AlphaBlend(&source, &target, TBTRect{1, 0, 3, 1}, QPoint(0, 1), 0, 128, 0);
    EXPECT_EQ(target.pixel(0, 1), qRgba(100, 50, 25, 127));
    EXPECT_EQ(target.pixel(2, 1), 0u) << "only R's width is blended";
    // Clamping with a bias.
    AlphaBlend(&source, &target, TBTRect{0, 0, 1, 1}, QPoint(3, 0), 0, 256, 60);
    EXPECT_EQ(target.pixel(3, 0), qRgba(255, 160, 110, 255));

    // Master colour: red in the lowest byte of the colour value.
    target.fill(qRgba(0, 0, 0, 0));
    AlphaBlend(nullptr, &target, TBTRect{0, 0, 1, 1}, QPoint(), 3, 128, 0x80FF0000 | 0x0000FF);
    EXPECT_EQ(target.pixel(0, 0), qRgba(127, 0, 127, 64));
    EXPECT_EQ(target.pixel(1, 0), 0u);
    // Rectangles beyond the image are clipped.
    EXPECT_TRUE(AlphaBlend(nullptr, &target, TBTRect{-10, -10, 100, 100}, QPoint(), 3, 256, 0xFF));
    EXPECT_FALSE(AlphaBlend(nullptr, &target, TBTRect{}, QPoint(), 3, 256, 0xFF));
    EXPECT_FALSE(AlphaBlend(&source, &target, TBTRect{0, 0, 1, 1}, QPoint(), 1, 256, 0));
}

TEST(TreePlatform, DarkBackground)
{
    EXPECT_FALSE(IsDarkColor(Qt::white));
    EXPECT_TRUE(IsDarkColor(QColor(60, 60, 60)));
    EXPECT_FALSE(IsDarkColor(QColor(0, 255, 0)));
    QPalette palette;
    palette.setColor(QPalette::Base, QColor(30, 30, 30));
    EXPECT_TRUE(IsDarkBackground(palette));
}

TEST(TreePlatform, TimerTable)
{
    TTimerList &timers = TTimerList::Instance();
    EXPECT_EQ(timers.SetTimer(nullptr, 5, 100, nullptr), 0);
    QObject window;
    std::vector<int> calls;
    EXPECT_EQ(timers.SetTimer(&window, 4, 100000, [&](int id) { calls.push_back(id); }), 4);
    EXPECT_EQ(timers.SetTimer(&window, 4, 100000, [&](int id) { calls.push_back(id * 10); }), 4);
    timers.TimerProc(&window, 4);
    EXPECT_EQ(calls, std::vector<int>{40}) << "a re-armed timer dispatches to its latest handler";
    EXPECT_TRUE(timers.KillTimer(&window, 4));
    EXPECT_FALSE(timers.KillTimer(&window, 4));
    timers.TimerProc(&window, 99); // unknown pairs are ignored
    const int id = timers.SetTimer(nullptr, 0, 100000, [&](int i) { calls.push_back(i); });
    EXPECT_GT(id, 0);
    timers.KillTimer(nullptr, id);
}

TEST(TreeGlyphs, SnapSizes)
{
    struct Case { int size; double scale; int expected; };
    for (const Case c : {Case{9, 1.0, 16}, {11, 2.0, 24}, {24, 1.25, 32}, {24, 2.0, 48}, {20, 1.0, 16},
                         {21, 1.0, 24}, {28, 1.0, 24}, {29, 1.0, 32}, {40, 1.0, 32}, {41, 1.0, 48}})
        EXPECT_EQ(SnapSize(c.size, c.scale), c.expected) << c.size << " " << c.scale;
}

TEST(TreeGlyphs, CacheFillsOncePerSlot)
{
    TIconCache cache;
    const QImage &a = cache.GetIcon(gkSquareCollapsed, false, 16);
    const QImage &b = cache.GetIcon(gkSquareCollapsed, false, 17);
    EXPECT_EQ(&a, &b) << "size 17 is the 16-pixel glyph";
    EXPECT_EQ(a.size(), QSize(16, 16));
    EXPECT_EQ(cache.FilledCount(), 1);
    cache.GetIcon(gkSquareCollapsed, true, 16);
    cache.GetIcon(gkSortAscending, false, 48);
    EXPECT_EQ(cache.FilledCount(), 3);
    EXPECT_EQ(cache.GetIcon(gkSortAscending, false, 48).width(), 48);
}

TEST(TreeGlyphs, ShapesAndPalettes)
{
    // Plus versus minus: only the collapsed button has the vertical bar.
    const QImage plus = CreateGlyph(gkSquareCollapsed, false, 16);
    const QImage minus = CreateGlyph(gkSquareExpanded, false, 16);
    EXPECT_GT(qAlpha(plus.pixel(8, 7)), 128);
    EXPECT_GT(qGray(minus.pixel(8, 7)), 200) << "button fill above the bar";
    EXPECT_LT(qGray(plus.pixel(8, 7)), 60);
    // Hot glyphs carry the accent colour, dark glyphs a dark fill.
    EXPECT_EQ(QColor(CreateGlyph(gkTriangleCollapsedHot, false, 16).pixel(4, 8)).blue(), 0xD7);
    EXPECT_LT(qGray(CreateGlyph(gkSquareCollapsed, true, 16).pixel(3, 12)), 60);
    // Sort glyphs point the right way: the ascending one is wide at the bottom.
    const QImage up = CreateGlyph(gkSortAscending, false, 16);
    EXPECT_GT(qAlpha(up.pixel(3, 11)), qAlpha(up.pixel(3, 5)));
    // Check glyphs: empty shape is transparent, a checked box has its mark.
    EXPECT_EQ(CreateCheckGlyph(16, false, 0, 0, 0).pixel(8, 8), 0u);
    EXPECT_LT(qGray(CreateCheckGlyph(16, false, 2, 1, 0).pixel(7, 10)), 128);
    EXPECT_EQ(qAlpha(CreateCheckGlyph(16, false, 2, 0, 3).pixel(8, 8)), 0x80);
}

// Strokes grow with the glyph by fractions of its size: the minus bar of a
// button of 24 pixels is 24 / 13 = 1.85 pixels thick, so the rows above and
// below its middle row are each covered by 0.42; at 48 it is 3.69 pixels.
TEST(TreeGlyphs, StrokesAreFractionsOfTheSize)
{
    const struct
    {
        int Size, Row;
        double Covered; // of the row next to the bar's middle rows
    } Cases[] = {{24, 11, (24 / 13.0 - 1) / 2}, {48, 22, (48 / 13.0 - 3) / 2}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Size);
        const QImage Minus = CreateGlyph(gkSquareExpanded, false, C.Size);
        // Black over the light fill (240) by the share covered.
        const double Expected = 240 * (1 - C.Covered);
        EXPECT_NEAR(qGray(Minus.pixel(C.Size / 2, C.Row)), Expected, 20);
        EXPECT_NEAR(qGray(Minus.pixel(C.Size / 2, 2 * (C.Size / 2) - C.Row)), Expected, 20);
    }
}

TEST(TreeRendering, GlyphKindsAndDrawing)
{
    TTreeRenderer renderer(0, 13, 1.0);
    EXPECT_EQ(renderer.ExpandButtonKind(false, false), gkSquareCollapsed);
    EXPECT_EQ(renderer.ExpandButtonKind(true, true), gkSquareExpandedHot);
    renderer.ButtonStyle = 1;
    EXPECT_EQ(renderer.ExpandButtonKind(true, false), gkTriangleExpanded);

    QImage canvas(40, 40, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    renderer.PaintDropMark(painter, TBTRect{0, 0, 40, 20}, true, Qt::red);
    renderer.PaintSortGlyph(painter, TBTRect{0, 20, 11, 29}, false);
    painter.end();
    EXPECT_EQ(QColor(canvas.pixel(20, 1)), QColor(Qt::red));
    EXPECT_EQ(QColor(canvas.pixel(20, 10)), QColor(Qt::white));
    EXPECT_EQ(renderer.IconCache.FilledCount(), 1);

    renderer.DevicePixelRatio = 2.0;
    QImage hiDpi(40, 40, QImage::Format_ARGB32_Premultiplied);
    QPainter p2(&hiDpi);
    renderer.PaintExpandButton(p2, TBTRect{0, 0, 13, 13}, false, false);
    EXPECT_EQ(renderer.IconCache.FilledCount(), 2);
    EXPECT_EQ(renderer.IconCache.GetIcon(gkTriangleCollapsed, false, 26).width(), 24)
        << "glyphs follow the device pixel ratio, not a second scaling";
}
