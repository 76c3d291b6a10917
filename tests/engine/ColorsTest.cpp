/*
 * Checks the colour arithmetic of the engine: conversions to HSL and HSV and back, the derived
 * accent, blend, lighten and darken colours, and the lookup of system colour references. Expected
 * colours are mostly compared as hex text, so a failure shows the channels. The system colour and
 * dark theme tests depend on the application palette, a process-wide state that they change
 * through a scope object which puts it back.
 */
#include "engine/OSUtil.h"

#include <QGuiApplication>
#include <QPalette>

#include <gtest/gtest.h>

using namespace flowtally;

namespace {

constexpr TColor kWhite = RGBColor(255, 255, 255);
constexpr TColor kBlack = 0;

// Pads to eight digits so the top byte shows too; red is the lowest byte, so RGBColor(5, 0, 0)
// reads 00000005.
std::string Hex(TColor c)
{
    return QStringLiteral("%1").arg(c, 8, 16, QLatin1Char('0')).toStdString();
}

// Puts a palette whose window background is Base in place for one test.
class PaletteScope
{
public:
    explicit PaletteScope(const QColor &base) : m_saved(QGuiApplication::palette())
    {
        // Starts from the saved palette so that only the Base role differs during the test.
        QPalette p = m_saved;
        p.setColor(QPalette::Base, base);
        QGuiApplication::setPalette(p);
    }
    // Restoring in the destructor also covers a test that returns early, so later tests don't
    // inherit the changed background.
    ~PaletteScope() { QGuiApplication::setPalette(m_saved); }

private:
    QPalette m_saved;
};

} // namespace

TEST(Colors, HslConversions)
{
    // Hue is in degrees and S and L are percentages here, unlike the HSV functions, which use
    // fractions of 1.
    const THSL red = ColorToHSL(255, 0, 0);
    EXPECT_DOUBLE_EQ(red.H, 0);
    EXPECT_DOUBLE_EQ(red.S, 100);
    EXPECT_DOUBLE_EQ(red.L, 50);
    EXPECT_EQ(HSLToColor({120, 100, 50}), RGBColor(0, 255, 0));
    const THSL blue = ColorToHSL(RGBColor(0, 0, 255));
    EXPECT_DOUBLE_EQ(blue.H, 240);
    const THSL grey = ColorToHSL(128, 128, 128);
    EXPECT_DOUBLE_EQ(grey.S, 0);
    EXPECT_DOUBLE_EQ(grey.H, 0);
    // Magenta-ish hues come out below 360, never negative.
    const THSL pinkRed = ColorToHSL(255, 0, 1);
    // Green minus blue is -1, so the raw hue is -1 / 255 * 60, about -0.24; adding 360 gives about
    // 359.76.
    EXPECT_GT(pinkRed.H, 359);
    EXPECT_LT(pinkRed.H, 360);

    // Every colour survives the trip through HSL.
    const TColor samples[] = {kBlack, kWhite, RGBColor(1, 2, 3), RGBColor(200, 30, 90), RGBColor(12, 240, 240),
                              RGBColor(170, 170, 255), RGBColor(128, 0, 0), RGBColor(255, 254, 0)};
    for (TColor c : samples)
        EXPECT_EQ(Hex(HSLToColor(ColorToHSL(c))), Hex(c));
}

TEST(Colors, DerivedColours)
{
    struct Case
    {
        const char *what;
        TColor result;
        TColor expected;
    };
    // The calls run while this table is built, before the loop compares anything. The darken half
    // row fits rounding the amount taken off: 101 * 50 / 100 = 50.5 becomes 51 and leaves 50,
    // while 255 loses 128 and leaves 127.
    const Case cases[] = {
        // Black: L 0 -> 25, S stays 0: 0.25 * 255 = 63.75.
        {"accent of black", AccentVariant(kBlack), RGBColor(64, 64, 64)},
        // White: L 100 -> 90: 229.5 rounds to the even 230.
        {"accent of white", AccentVariant(kWhite), RGBColor(230, 230, 230)},
        // Red (L 50): L 40, S 80.
        {"accent of red", AccentVariant(RGBColor(255, 0, 0)), RGBColor(184, 20, 20)},
        {"blend 0 gives B", BlendColors(RGBColor(10, 20, 30), RGBColor(200, 100, 50), 0), RGBColor(200, 100, 50)},
        {"white over black 50", BlendColors(kWhite, kBlack, 50), RGBColor(127, 127, 127)},
        {"black over white 50", BlendColors(kBlack, kWhite, 50), RGBColor(127, 127, 127)},
        {"blend 100 within a step", BlendColors(kWhite, kBlack, 100), RGBColor(254, 254, 254)},
        {"blend 1 percent", BlendColors(kWhite, kBlack, 1), RGBColor(2, 2, 2)},
        {"blend above 100 counts as 100", BlendColors(kWhite, kBlack, 150), RGBColor(254, 254, 254)},
        {"lighten 100", LightenColor(RGBColor(10, 128, 250), 100), kWhite},
        {"darken 100", DarkenColor(RGBColor(10, 128, 250), 100), kBlack},
        // 155 * 50 / 100 = 77.5 rounds away from zero.
        {"lighten half", LightenColor(RGBColor(100, 0, 255), 50), RGBColor(178, 128, 255)},
        {"darken half", DarkenColor(RGBColor(101, 255, 0), 50), RGBColor(50, 127, 0)},
        // Lighten and darken take the bytes as they are.
        {"lighten a system reference", LightenColor(clSystemColor | COLOR_WINDOW, 0), RGBColor(5, 0, 0)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Hex(c.result), Hex(c.expected)) << c.what;
}

TEST(Colors, SystemReferencesFollowThePalette)
{
    const PaletteScope scope(QColor(30, 40, 50));
    EXPECT_EQ(Hex(ResolveColor(clSystemColor | COLOR_WINDOW)), Hex(RGBColor(30, 40, 50)));
    // Blending resolves the reference first, unlike lightening; at 100 percent each channel ends
    // one below the palette's.
    EXPECT_EQ(Hex(BlendColors(clSystemColor | COLOR_WINDOW, kBlack, 100)), Hex(RGBColor(29, 39, 49)));
    EXPECT_EQ(Hex(ResolveColor(0xFF123456)), Hex(0)); // no such system colour
    EXPECT_EQ(Hex(ResolveColor(0x01123456)), Hex(0x123456));
}

TEST(Colors, DarkThemeFollowsTheWindowBackground)
{
    struct Case
    {
        QColor base;
        bool dark;
    };
    // Luminance 0.5 lies between grey 127 and 128.
    const Case cases[] = {{Qt::white, false}, {Qt::black, true}, {QColor(127, 127, 127), true},
                          {QColor(128, 128, 128), false}, {QColor(0, 180, 0), false}, {QColor(255, 0, 255), true}};
    for (const Case &c : cases) {
        // Built anew in each round, so the old palette is back before the next case; the answer
        // must therefore follow the current palette, not an earlier result.
        const PaletteScope scope(c.base);
        EXPECT_EQ(GetOSUtil().IsDarkTheme(), c.dark) << c.base.name().toStdString();
    }
}

TEST(Colors, HsvConversions)
{
    // Starting at -1, outside the valid range, exposes an output that is never written.
    double h = -1, s = -1, v = -1;
    RGBToHSV(255, 0, 0, h, s, v);
    EXPECT_DOUBLE_EQ(h, 0);
    EXPECT_DOUBLE_EQ(s, 1);
    EXPECT_DOUBLE_EQ(v, 1);
    RGBToHSV(0, 0, 255, h, s, v);
    // Hue is a fraction of a full turn: blue lies at 240 of 360 degrees, or 4/6.
    EXPECT_DOUBLE_EQ(h, 4.0 / 6);
    ColorToHSV(RGBColor(255, 0, 128), h, s, v); // red maximum, green below blue
    // Green minus blue gives -128 / 255, about -0.502; adding 6 keeps the hue positive, and 5.498
    // / 6 is about 0.916.
    EXPECT_NEAR(h, (6 - 128 / 255.0) / 6, 1e-12);
    ColorToHSV(RGBColor(90, 90, 90), h, s, v);
    EXPECT_DOUBLE_EQ(h, 0);
    EXPECT_DOUBLE_EQ(s, 0);

    int r = -1, g = -1, b = -1;
    HSVToColor(1.0, 1, 1, r, g, b); // a full turn is red again
    EXPECT_EQ(RGBColor(r, g, b), RGBColor(255, 0, 0));
    const TColor samples[] = {kBlack, kWhite, RGBColor(1, 2, 3), RGBColor(200, 30, 90), RGBColor(12, 240, 240),
                              RGBColor(255, 0, 128), RGBColor(90, 90, 90)};
    for (TColor c : samples) {
        ColorToHSV(c, h, s, v);
        HSVToColor(h, s, v, r, g, b);
        EXPECT_EQ(Hex(RGBColor(r, g, b)), Hex(c));
    }
}
