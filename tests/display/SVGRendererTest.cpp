// The SVG resource renderer: every named picture of the program exists and
// reads, it renders at the canvas' resolution, aligns and greys.
#include "display/GUI.SVGRenderer.h"

#include <QPainter>
#include <gtest/gtest.h>

#include <cmath>

using namespace flowtally;

namespace {

// Columns (or rows) holding any visible pixel.
QRect Inked(const QImage &Image)
{
    // Starts as a null rectangle and grows by one pixel at a time. It stays null for a fully
    // transparent image, which is how the tests recognise that nothing was drawn.
    QRect R;
    for (int Y = 0; Y < Image.height(); ++Y)
        for (int X = 0; X < Image.width(); ++X)
            if (qAlpha(Image.pixel(X, Y)) > 0)
                R |= QRect(X, Y, 1, 1);
    return R;
}

} // namespace

TEST(SVGRenderer, EveryNamedPictureReads)
{
    for (const char *Name : {"CLOSE", "LEFT", "MAIN_ICON", "MAIN_ICON_MONO_DARK", "MAIN_ICON_MONO_LIGHT", "OFFLINE",
                             "ONLINE", "REGULAR", "RIGHT", "SERVICE", "STACKED", "STAR", "WELCOME_WINDOWS",
                             "TB_AUTOOPEN", "TB_AUTOOPEN_ON", "TB_FONT_LARGER", "TB_FONT_SMALLER", "TB_BACK",
                             "TB_FORWARD", "TB_GRAPH", "TB_APPLICATIONS", "TB_UNLOCKED", "TB_LOCKED"}) {
        const QImage Image =
            SVGRenderer().Render(QLatin1String(Name), QSize(32, 32), false, THorzAlign::Center, TVertAlign::Center);
        EXPECT_FALSE(Inked(Image).isEmpty()) << Name;
    }
    // An unknown name throws instead of giving an empty picture, so a misspelt resource cannot
    // pass unnoticed.
    EXPECT_THROW(SVGRenderer().Render(QStringLiteral("NO_SUCH"), QSize(8, 8), false, THorzAlign::Center,
                                      TVertAlign::Center),
                 ESVGResourceError);
    // A resource that is not SVG (the translations) is a parse error.
    EXPECT_THROW(SVGRenderer().Render(QStringLiteral("LANGUAGES"), QSize(8, 8), false, THorzAlign::Center,
                                      TVertAlign::Center),
                 ESVGResourceError);
}

TEST(SVGRenderer, AlignmentInAWideRectangle)
{
    struct Case
    {
        THorzAlign Horz;
        // First and last pixel column the picture may touch, both inclusive. Centred, 32 pixels in
        // 96 leave (96 - 32) / 2 = 32 on either side, hence 32 to 63.
        int Left, Right;
    };
    // A square picture in 96 x 32: 32 wide at the left, centre or right.
    for (const Case &C : {Case{THorzAlign::Left, 0, 31}, Case{THorzAlign::Center, 32, 63},
                          Case{THorzAlign::Right, 64, 95}}) {
        const QImage Image =
            SVGRenderer().Render(QStringLiteral("ONLINE"), QSize(96, 32), false, C.Horz, TVertAlign::Center);
        const QRect R = Inked(Image);
        EXPECT_GE(R.left(), C.Left);
        // The ink may begin one pixel inside the box, as may the right edge below, but it must not
        // go outside it.
        EXPECT_LE(R.left(), C.Left + 1);
        EXPECT_LE(R.right(), C.Right);
        EXPECT_GE(R.right(), C.Right - 1);
    }
    const QImage Bottom =
        SVGRenderer().Render(QStringLiteral("ONLINE"), QSize(32, 96), false, THorzAlign::Left, TVertAlign::Bottom);
    // At the bottom of 96 rows the 32 high picture covers rows 64 to 95; 63 allows one row for
    // soft edges.
    EXPECT_GE(Inked(Bottom).top(), 63);
}

TEST(SVGRenderer, CanvasScaleAndGreyKeepingAlpha)
{
    // A 64 x 64 box on a canvas of scale 2 gets 128 x 128 pixels of detail.
    QImage Canvas(128, 128, QImage::Format_ARGB32_Premultiplied);
    // Painter coordinates now count 64 units across the 128 pixels, so the 64 x 64 rectangle below
    // covers the whole canvas.
    Canvas.setDevicePixelRatio(2);
    // A new QImage holds undefined pixels, and the comparison below reads their alpha.
    Canvas.fill(Qt::transparent);
    {
        // The inner block ends the painter before the canvas is read.
        QPainter P(&Canvas);
        SVGRenderer().DrawSvgResource(P, QStringLiteral("ONLINE"), QRect(0, 0, 64, 64), 2.0, false,
                                      THorzAlign::Center, TVertAlign::Center);
    }
    const QImage Direct =
        SVGRenderer().Render(QStringLiteral("ONLINE"), QSize(128, 128), false, THorzAlign::Center, TVertAlign::Center);
    int Differ = 0;
    // Counts the pixels whose alpha differs by more than 8 of 255. Fewer than 20 of the 16384 may,
    // which leaves room for rounding; a 64 x 64 rendering stretched to fit would be expected to
    // differ along the shape's edges.
    for (int Y = 0; Y < 128; ++Y)
        for (int X = 0; X < 128; ++X)
            Differ += std::abs(qAlpha(Canvas.pixel(X, Y)) - qAlpha(Direct.pixel(X, Y))) > 8;
    EXPECT_LT(Differ, 20);

    const QImage Colour =
        SVGRenderer().Render(QStringLiteral("ONLINE"), QSize(32, 32), false, THorzAlign::Center, TVertAlign::Center);
    const QImage Grey =
        SVGRenderer().Render(QStringLiteral("ONLINE"), QSize(32, 32), true, THorzAlign::Center, TVertAlign::Center);
    for (int Y = 0; Y < 32; ++Y)
        for (int X = 0; X < 32; ++X) {
            const QRgb G = Grey.pixel(X, Y);
            // Greying must not change the transparency, or the soft edges would look different;
            // the colour channels must be equal at each pixel.
            ASSERT_EQ(qAlpha(G), qAlpha(Colour.pixel(X, Y)));
            ASSERT_TRUE(qRed(G) == qGreen(G) && qGreen(G) == qBlue(G));
        }
}

TEST(SVGRenderer, ColoursThatFadeIntoTheBackgroundAreLiftedHueAndAlphaKept)
{
    const QColor Dark(0x35, 0x35, 0x35), Light(0xEF, 0xEF, 0xEF);
    const struct
    {
        QColor Colour, Background;
        bool Unchanged;
    } Cases[] = {
        {QColor(0x37, 0x47, 0x4F), Dark, false},  // slate on dark: lightened
        {QColor(0x2E, 0x7D, 0x32), Dark, false},  // green on dark
        {QColor(0xFF, 0xB3, 0x00), Light, false}, // amber on light: darkened
        {QColor(0x37, 0x47, 0x4F), Light, true},  // already clear
        {QColor(0xFF, 0xFF, 0xFF), Dark, true},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Colour.name().toStdString() + " on " + C.Background.name().toStdString());
        // Two pixels stand for a picture: a solid one for the shape and a half transparent one for
        // its soft edge. The format stores colours multiplied by alpha, so they are premultiplied
        // going in and the faint one is unpremultiplied coming out.
        QImage Image(2, 1, QImage::Format_ARGB32_Premultiplied);
        Image.setPixel(0, 0, qPremultiply(C.Colour.rgba()));
        QColor Faint = C.Colour;
        Faint.setAlpha(128);
        Image.setPixel(1, 0, qPremultiply(Faint.rgba()));
        // Changes the image in place so that its colours reach a contrast of at least 3 against
        // the background.
        KeepContrast(Image, C.Background, 3.0);
        const QColor Opaque = QColor::fromRgba(Image.pixel(0, 0));
        const QColor Edge = QColor::fromRgba(qUnpremultiply(Image.pixel(1, 0)));
        EXPECT_GE(ContrastRatio(Opaque, C.Background), 3.0);
        EXPECT_EQ(Opaque.alpha(), 255);
        EXPECT_EQ(Edge.alpha(), 128);
        // If the two pixels were adjusted separately, the edge could end up as a halo around the
        // shape. The tolerance of 3 covers the rounding lost by premultiplying at alpha 128.
        EXPECT_LE(std::abs(Edge.lightness() - Opaque.lightness()), 3); // an edge follows its shape
        if (C.Unchanged) {
            // A colour that already has enough contrast must come back exactly, without even a
            // rounding change.
            EXPECT_EQ(Opaque, C.Colour);
        } else {
            EXPECT_NEAR(ContrastRatio(Opaque, C.Background), 3.0, 0.1); // just enough
            // Lightening or darkening may shift the hue slightly through 8-bit rounding, so 3
            // degrees are allowed.
            EXPECT_NEAR(Opaque.hslHue(), C.Colour.hslHue(), 3);
        }
    }
    // The two ends of the WCAG contrast scale: black on white gives (1 + 0.05) / (0 + 0.05) = 21,
    // and a colour on itself gives 1.
    EXPECT_NEAR(ContrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(ContrastRatio(Dark, Dark), 1.0, 1e-9);
}
