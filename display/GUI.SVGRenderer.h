#pragma once
// The program's vector pictures: SVG documents among the resources under
// upper-case names, drawn into a rectangle of any painter at the painter's
// resolution, kept in proportion, aligned, optionally in grey.
#include "engine/General.Exception.h"

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

class QPainter;
class QSvgRenderer;
class QWidget;

namespace flowtally {

// A picture resource that is missing or cannot be read as SVG.
class ESVGResourceError : public Exception
{
public:
    using Exception::Exception;
};

enum class THorzAlign { Left, Right, Center };
enum class TVertAlign { Top, Center, Bottom };

class TSVGRenderer
{
public:
    // The named picture in a transparent bitmap of Size pixels, fitted with
    // its proportions kept and placed by the alignments; grey on request
    // (the alpha channel stays).
    QImage Render(const QString &ResourceName, QSize Size, bool Grayscale, THorzAlign HorzAlign,
                  TVertAlign VertAlign) const;
    // Draws the named picture into Rect of Canvas, blended by its alpha. The
    // bitmap is made at Rect's size times Scale and stretched back, so a
    // canvas of device pixel ratio 2 gets twice the detail.
    void DrawSvgResource(QPainter &Canvas, const QString &ResourceName, const QRect &Rect, double Scale,
                         bool Grayscale, THorzAlign HorzAlign, TVertAlign VertAlign) const;
    // Render for an SVG file outside the resources (pictures of installed
    // packages); raises ESVGResourceError when it cannot be read as SVG.
    QImage RenderFile(const QString &FileName, QSize Size, bool Grayscale, THorzAlign HorzAlign,
                      TVertAlign VertAlign) const;
    // DrawSvgResource over the control's client rectangle at the control's
    // device pixel ratio; for the control's paint event (Canvas paints on
    // the control).
    void PaintSvgResource(QWidget *Control, QPainter &Canvas, const QString &ResourceName, bool Grayscale,
                          THorzAlign HorzAlign, TVertAlign VertAlign) const;

private:
    QImage RenderDocument(QSvgRenderer &Svg, QSize Size, bool Grayscale, THorzAlign HorzAlign,
                          TVertAlign VertAlign) const;
};

// The program's one renderer.
const TSVGRenderer &SVGRenderer();

// The resource path of a picture name ("MAIN_ICON" -> ":/MAIN_ICON").
QString SvgResourcePath(const QString &ResourceName);

// Turns a premultiplied ARGB picture grey in place, keeping its alpha.
void GrayscaleInPlace(QImage &Image);

// The contrast ratio of two opaque colours by their relative luminance,
// from 1 (the same) to 21 (black and white).
double ContrastRatio(const QColor &A, const QColor &B);
// Makes every colour of the picture that stands out from Background by less
// than MinRatio lighter (on a dark background) or darker (on a light one),
// hue and saturation kept, just enough to reach it; the alpha channel stays.
// So a picture drawn for light windows stays legible on dark ones.
void KeepContrast(QImage &Image, const QColor &Background, double MinRatio);

} // namespace flowtally
