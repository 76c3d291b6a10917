/*
 * Draws the tree's expand buttons, sort marks and header drop arrows from cached glyph images, and
 * drop marks as filled polygons. A glyph is fetched at device resolution, then its size is divided
 * by the device pixel ratio to place it in logical coordinates. Scale, Dark and DevicePixelRatio
 * are read at each paint, so they must be current beforehand.
 */
#include "tree/BranchlyTree.Rendering.h"

#include <QPainter>
#include <QPolygon>

namespace flowtally {

TTreeRenderer::TTreeRenderer(uint8_t buttonStyle, int buttonSize, double scale)
    : ButtonStyle(buttonStyle), ButtonSize(buttonSize), Scale(scale)
{
}

int TTreeRenderer::ExpandButtonKind(bool expanded, bool hot) const
{
    // The glyph kinds must stay consecutive from each base: collapsed, collapsed hot, expanded,
    // expanded hot; expanded and hot gives base + 3. Any style but 1 draws squares.
    const int base = ButtonStyle == 1 ? gkTriangleCollapsed : gkSquareCollapsed;
    return base + (expanded ? 2 : 0) + (hot ? 1 : 0);
}

const QImage &TTreeRenderer::Glyph(int kind, bool dark, int nominal)
{
    return IconCache.GetIcon(kind, dark, SnapSize(nominal, Scale * DevicePixelRatio));
}

double TTreeRenderer::LogicalSize(const QImage &glyph) const
{
    // A glyph 22 pixels wide at ratio 2 measures 11; a ratio of zero or less counts as 1.
    return glyph.width() / (DevicePixelRatio > 0 ? DevicePixelRatio : 1.0);
}

void TTreeRenderer::PaintExpandButton(QPainter &canvas, const TBTRect &r, bool expanded, bool hot)
{
    const QImage &glyph = Glyph(ExpandButtonKind(expanded, hot), Dark, ButtonSize);
    canvas.save();
    canvas.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Stretched to fill r, unlike the other glyphs, hence the smoothing hint.
    canvas.drawImage(QRectF(r.toQRect()), glyph);
    canvas.restore();
}

void TTreeRenderer::PaintSortGlyph(QPainter &canvas, const TBTRect &r, bool descending)
{
    const QImage &glyph = Glyph(descending ? gkSortDescending : gkSortAscending, Dark, 11);
    const double size = LogicalSize(glyph);
    // A glyph larger than r overhangs equally on both sides.
    const double x = r.Left + (r.Width() - size) / 2;
    const double y = r.Top + (r.Height() - size) / 2;
    canvas.drawImage(QRectF(x, y, size, size), glyph);
}

void TTreeRenderer::PaintHeaderDropArrow(QPainter &canvas, const TBTRect &r, bool atLeft)
{
    const QImage &glyph = Glyph(atLeft ? gkDropArrowLeft : gkDropArrowRight, false, 24);
    const double size = LogicalSize(glyph);
    const double x = atLeft ? r.Left + 2 : r.Right - size - 2;
    const double y = r.Top + (r.Height() - size) / 2;
    canvas.drawImage(QRectF(x, y, size, size), glyph);
}

void TTreeRenderer::PaintDropMark(QPainter &canvas, const TBTRect &r, bool above, QColor colour)
{
    const int L = r.Left, T = r.Top, R = r.Right, B = r.Bottom;
    QPolygon polygon;
    // Bottom is exclusive, so B - 1 is the last row inside r.
    if (above)
        polygon << QPoint(L + 2, T) << QPoint(R - 2, T) << QPoint(R - 2, T + 6) << QPoint(R - 6, T + 2)
                << QPoint(L + 6, T + 2) << QPoint(L + 2, T + 6);
    else
        polygon << QPoint(L + 2, B - 1) << QPoint(R - 2, B - 1) << QPoint(R - 2, B - 8) << QPoint(R - 7, B - 3)
                << QPoint(L + 7, B - 3) << QPoint(L + 2, B - 8);
    const QPen pen = canvas.pen();
    const QBrush brush = canvas.brush();
    canvas.setPen(Qt::NoPen);
    canvas.setBrush(colour);
    canvas.drawPolygon(polygon);
    canvas.setPen(pen);
    canvas.setBrush(brush);
}

} // namespace flowtally
