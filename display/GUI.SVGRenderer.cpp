/*
 * Loads an SVG picture from the resources or from disk, rasterises it into a premultiplied ARGB
 * bitmap and can paint that bitmap. Both loaders pass the parsed document to RenderDocument, which
 * fits, aligns and greys it; the painting methods go through Render on each call, so nothing is
 * cached between paints. Files that cannot be opened or parsed raise ESVGResourceError, which
 * passes through the painting methods to their caller. Separate pixel passes work on a finished
 * QImage, turning it grey or moving its colours away from a background.
 */
#include "display/GUI.SVGRenderer.h"

#include "engine/General.Math.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace flowtally {

QString SvgResourcePath(const QString &ResourceName)
{
    return QStringLiteral(":/") + ResourceName;
}

void GrayscaleInPlace(QImage &Image)
{
    // The loop reads each row as 32-bit pixels, so any other layout is converted first and the
    // caller's image keeps the new format.
    if (Image.format() != QImage::Format_ARGB32_Premultiplied)
        Image.convertTo(QImage::Format_ARGB32_Premultiplied);
    for (int Y = 0; Y < Image.height(); ++Y) {
        auto *Line = reinterpret_cast<QRgb *>(Image.scanLine(Y));
        for (int X = 0; X < Image.width(); ++X) {
            // Premultiplied channels are at most alpha, so their weighted
            // mean is too: the result stays a valid premultiplied colour.
            const QRgb C = Line[X];
            // qGray weighs the channels 11, 16 and 5 parts in 32: premultiplied (100, 50, 0) at
            // alpha 128 gives 59, still below the alpha.
            const int G = qGray(C);
            Line[X] = qRgba(G, G, G, qAlpha(C));
        }
    }
}

namespace {

double Luminance(const QColor &C)
{
    // Undoes the sRGB curve before weighing, since luminance adds up only in linear light: a
    // channel of 0.5 counts as about 0.214.
    const auto Linear = [](double V) { return V <= 0.04045 ? V / 12.92 : std::pow((V + 0.055) / 1.055, 2.4); };
    return 0.2126 * Linear(C.redF()) + 0.7152 * Linear(C.greenF()) + 0.0722 * Linear(C.blueF());
}

// The colour, lightened or darkened away from the background by its HSL
// lightness until the ratio is reached (or the lightness runs out).
QColor Contrasting(const QColor &Color, const QColor &Background, double MinRatio)
{
    if (ContrastRatio(Color, Background) >= MinRatio)
        return Color;
    // Goes towards whichever extreme contrasts more, which is not always the one expected: on a
    // grey of luminance 0.214 white reaches about 3.98 and black about 5.28, so colours are
    // darkened.
    const bool Lighten = ContrastRatio(Qt::white, Background) >= ContrastRatio(Qt::black, Background);
    const QColor Hsl = Color.toHsl();
    const auto At = [&](double L) { return QColor::fromHslF(Hsl.hslHueF(), Hsl.hslSaturationF(), L); };
    double Near = Hsl.lightnessF(), Far = Lighten ? 1.0 : 0.0;
    // When even white or black falls short, that extreme is returned as the best to be had, so
    // callers cannot count on MinRatio being met.
    if (ContrastRatio(At(Far), Background) < MinRatio)
        return At(Far).toRgb();
    // Bisection: Far always meets the ratio and Near starts from a colour that does not. Twenty
    // halvings shrink the gap below a millionth, and Far is returned because it has passed the
    // test.
    for (int I = 0; I < 20; ++I) {
        const double Mid = (Near + Far) / 2;
        if (ContrastRatio(At(Mid), Background) >= MinRatio)
            Far = Mid;
        else
            Near = Mid;
    }
    return At(Far).toRgb();
}

} // namespace

double ContrastRatio(const QColor &A, const QColor &B)
{
    const double La = Luminance(A), Lb = Luminance(B);
    // The lighter colour goes on top, so the order of the arguments does not matter. The 0.05
    // keeps black from dividing by zero: white on black is 1.05 / 0.05 = 21.
    return (std::max(La, Lb) + 0.05) / (std::min(La, Lb) + 0.05);
}

void KeepContrast(QImage &Image, const QColor &Background, double MinRatio)
{
    if (Image.format() != QImage::Format_ARGB32_Premultiplied)
        Image.convertTo(QImage::Format_ARGB32_Premultiplied);
    // A picture has few colours; the edges of its shapes share them.
    QHash<QRgb, QRgb> Done;
    for (int Y = 0; Y < Image.height(); ++Y) {
        auto *Line = reinterpret_cast<QRgb *>(Image.scanLine(Y));
        for (int X = 0; X < Image.width(); ++X) {
            const QRgb Pixel = Line[X];
            if (qAlpha(Pixel) == 0)
                continue;
            // The key includes the alpha, so one colour at two opacities is worked out twice, but
            // each distinct pixel value only once.
            auto It = Done.find(Pixel);
            if (It == Done.end()) {
                // Contrast is judged on the true colour as if opaque, so the alpha is divided out
                // first: a stored red of 64 at alpha 128 is really about 128. The alpha is
                // multiplied back in before the result is stored.
                const QColor Plain = QColor::fromRgb(qUnpremultiply(Pixel) | 0xFF000000u);
                const QColor Fixed = Contrasting(Plain, Background, MinRatio);
                It = Done.insert(Pixel, qPremultiply(qRgba(Fixed.red(), Fixed.green(), Fixed.blue(), qAlpha(Pixel))));
            }
            Line[X] = *It;
        }
    }
}

QImage TSVGRenderer::Render(const QString &ResourceName, QSize Size, bool Grayscale, THorzAlign HorzAlign,
                            TVertAlign VertAlign) const
{
    const QString Path = SvgResourcePath(ResourceName);
    QFile File(Path);
    if (!File.open(QIODevice::ReadOnly))
        throw ESVGResourceError(QStringLiteral("Resource %1 not found").arg(ResourceName));
    QSvgRenderer Svg(File.readAll());
    if (!Svg.isValid())
        throw ESVGResourceError(QStringLiteral("Resource %1 is not a readable SVG picture").arg(ResourceName));
    return RenderDocument(Svg, Size, Grayscale, HorzAlign, VertAlign);
}

QImage TSVGRenderer::RenderFile(const QString &FileName, QSize Size, bool Grayscale, THorzAlign HorzAlign,
                                TVertAlign VertAlign) const
{
    QFile File(FileName);
    if (!File.open(QIODevice::ReadOnly))
        throw ESVGResourceError(QStringLiteral("Cannot open %1: %2").arg(FileName, File.errorString()));
    // A picture file is a few kilobytes; anything far larger is not one.
    if (File.size() > 4 * 1024 * 1024)
        throw ESVGResourceError(QStringLiteral("%1 is too large for a picture").arg(FileName));
    QSvgRenderer Svg(File.readAll());
    if (!Svg.isValid())
        throw ESVGResourceError(QStringLiteral("%1 is not a readable SVG picture").arg(FileName));
    return RenderDocument(Svg, Size, Grayscale, HorzAlign, VertAlign);
}

QImage TSVGRenderer::RenderDocument(QSvgRenderer &Svg, QSize Size, bool Grayscale, THorzAlign HorzAlign,
                                    TVertAlign VertAlign) const
{

    // Negative sizes are raised to 0. An empty size makes a null image, which is returned below
    // without an error, so callers have to check for it.
    QImage Bitmap(Size.expandedTo(QSize(0, 0)), QImage::Format_ARGB32_Premultiplied);
    Bitmap.fill(Qt::transparent);
    if (Bitmap.isNull())
        return Bitmap;
    QSizeF Picture = Svg.viewBoxF().size();
    if (Picture.isEmpty())
        Picture = QSizeF(Svg.defaultSize());
    // With neither a view box nor a default size there are no proportions to keep, and the picture
    // fills the whole bitmap.
    if (Picture.isEmpty())
        Picture = QSizeF(Size);
    // A 24x24 picture in a 100x50 bitmap becomes 50x50, leaving FreeX 50 and FreeY 0; X is then 0,
    // 50 or 25 for Left, Right or Center.
    Picture.scale(QSizeF(Size), Qt::KeepAspectRatio);
    const double FreeX = Size.width() - Picture.width();
    const double FreeY = Size.height() - Picture.height();
    const double X = HorzAlign == THorzAlign::Left ? 0 : HorzAlign == THorzAlign::Right ? FreeX : FreeX / 2;
    const double Y = VertAlign == TVertAlign::Top ? 0 : VertAlign == TVertAlign::Bottom ? FreeY : FreeY / 2;
    {
        // The painter lives in its own block so that it has finished with the bitmap before the
        // grey pass touches the pixels.
        QPainter P(&Bitmap);
        P.setRenderHint(QPainter::Antialiasing);
        P.setRenderHint(QPainter::SmoothPixmapTransform);
        Svg.render(&P, QRectF(QPointF(X, Y), Picture));
    }
    if (Grayscale)
        GrayscaleInPlace(Bitmap);
    return Bitmap;
}

void TSVGRenderer::DrawSvgResource(QPainter &Canvas, const QString &ResourceName, const QRect &Rect, double Scale,
                                   bool Grayscale, THorzAlign HorzAlign, TVertAlign VertAlign) const
{
    const QSize Size(RoundEven(Rect.width() * Scale), RoundEven(Rect.height() * Scale));
    const QImage Bitmap = Render(ResourceName, Size, Grayscale, HorzAlign, VertAlign);
    if (Bitmap.isNull())
        return;
    Canvas.save();
    Canvas.setCompositionMode(QPainter::CompositionMode_SourceOver);
    Canvas.setRenderHint(QPainter::SmoothPixmapTransform);
    // The target is in the canvas's own coordinates and the source is the whole bitmap, so the
    // picture covers Rect whatever Scale was.
    Canvas.drawImage(QRectF(Rect), Bitmap, QRectF(Bitmap.rect()));
    Canvas.restore();
}

void TSVGRenderer::PaintSvgResource(QWidget *Control, QPainter &Canvas, const QString &ResourceName, bool Grayscale,
                                    THorzAlign HorzAlign, TVertAlign VertAlign) const
{
    DrawSvgResource(Canvas, ResourceName, Control->rect(), Control->devicePixelRatioF(), Grayscale, HorzAlign,
                    VertAlign);
}

const TSVGRenderer &SVGRenderer()
{
    static const TSVGRenderer Renderer;
    return Renderer;
}

} // namespace flowtally
