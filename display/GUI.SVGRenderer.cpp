#include "display/GUI.SVGRenderer.h"

#include "engine/General.Math.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>

namespace flowtally {

QString SvgResourcePath(const QString &ResourceName)
{
    return QStringLiteral(":/") + ResourceName;
}

void GrayscaleInPlace(QImage &Image)
{
    if (Image.format() != QImage::Format_ARGB32_Premultiplied)
        Image.convertTo(QImage::Format_ARGB32_Premultiplied);
    for (int Y = 0; Y < Image.height(); ++Y) {
        auto *Line = reinterpret_cast<QRgb *>(Image.scanLine(Y));
        for (int X = 0; X < Image.width(); ++X) {
            // Premultiplied channels are at most alpha, so their weighted
            // mean is too: the result stays a valid premultiplied colour.
            const QRgb C = Line[X];
            const int G = qGray(C);
            Line[X] = qRgba(G, G, G, qAlpha(C));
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

    QImage Bitmap(Size.expandedTo(QSize(0, 0)), QImage::Format_ARGB32_Premultiplied);
    Bitmap.fill(Qt::transparent);
    if (Bitmap.isNull())
        return Bitmap;
    QSizeF Picture = Svg.viewBoxF().size();
    if (Picture.isEmpty())
        Picture = QSizeF(Svg.defaultSize());
    if (Picture.isEmpty())
        Picture = QSizeF(Size);
    Picture.scale(QSizeF(Size), Qt::KeepAspectRatio);
    const double FreeX = Size.width() - Picture.width();
    const double FreeY = Size.height() - Picture.height();
    const double X = HorzAlign == THorzAlign::Left ? 0 : HorzAlign == THorzAlign::Right ? FreeX : FreeX / 2;
    const double Y = VertAlign == TVertAlign::Top ? 0 : VertAlign == TVertAlign::Bottom ? FreeY : FreeY / 2;
    {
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
