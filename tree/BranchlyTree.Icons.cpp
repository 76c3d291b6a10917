/*
 * Paints the tree's small symbols in code, deriving their proportions from the pixel size. A cache
 * lookup snaps the size, picks a slot and, if that slot is still null, calls CreateGlyph, which
 * routes the kind to one of four drawing helpers. These share one start: a cleared image, a
 * painter on it and the half-pixel shift from Prepare. Check marks come from CreateCheckGlyph,
 * which draws at the exact size given and bypasses the cache.
 */
#include "tree/BranchlyTree.Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>
#include <cmath>

namespace flowtally {

// Rounds the product before comparing: 16 at 1.25 gives 20 and stays 16, 24 at 1.5 gives 36 and
// becomes 32, and a result above 40 becomes 48.
int SnapSize(int size, double scale)
{
    const int n = static_cast<int>(std::nearbyint(size * scale));
    if (n <= 20)
        return 16;
    if (n <= 28)
        return 24;
    if (n <= 40)
        return 32;
    return 48;
}

namespace {

QImage NewGlyphImage(int s)
{
    QImage image(s, s, QImage::Format_ARGB32_Premultiplied);
    // QImage leaves new pixels uninitialised, so without this fill the unpainted parts would show
    // garbage.
    image.fill(Qt::transparent);
    return image;
}

// A painter with antialiasing whose coordinates address pixel centres.
void Prepare(QPainter &p)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    // Without the shift, a one-pixel line at a whole coordinate would straddle two rows and look
    // blurred.
    p.translate(0.5, 0.5);
}

// Keeps the alpha byte, which QColor's constructor from a QRgb ignores; the half-transparent
// palette entries depend on it.
QColor C(unsigned argb)
{
    return QColor::fromRgba(argb);
}

void FillPolygon(QPainter &p, const QPolygonF &polygon, QColor colour)
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPolygon(polygon);
}

// The stroke is centred on the rectangle's edge, so half its width falls outside the corners
// passed in.
void RoundBox(QPainter &p, double x1, double y1, double x2, double y2, double radius, QColor border, double stroke,
              QColor fill)
{
    p.setPen(QPen(border, stroke));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(QPointF(x1, y1), QPointF(x2, y2)), radius, radius);
}

// Flat caps end the line exactly at a and b; QPen's default square cap would add half the width at
// both ends.
void Line(QPainter &p, QPointF a, QPointF b, QColor colour, double width)
{
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(a, b);
}

QImage SquareButton(bool dark, int s, bool expanded, bool hot)
{
    struct Palette { unsigned f, b, m; };
    static const Palette palettes[2][2] = {
        {{0xFFF0F0F0, 0xFFADADAD, 0xFF000000}, {0xFFFFFFFF, 0xFF0078D7, 0xFF000000}},
        {{0xFF2D2D2D, 0xFF646464, 0xFFC8C8C8}, {0xFF3C3C3C, 0xFF0078D7, 0xFFFFFFFF}}};
    const Palette &pal = palettes[dark ? 1 : 0][hot ? 1 : 0];
    QImage image = NewGlyphImage(s);
    QPainter p(&image);
    Prepare(p);
    const double w = std::max(s / 13.0, 1.0);
    const double r = std::max(s / 6.5, 2.0);
    RoundBox(p, 1, 1, s - 1, s - 1, r, C(pal.b), w, C(pal.f));
    // The inset keeps both bars centred on half: at 16 pixels they run from 5 to 11 around 8, at
    // 24 from 7 to 17 around 12.
    const int p4 = s <= 16 ? 4 : (s > 24 ? 8 : 6);
    const int half = s / 2;
    Line(p, QPointF(p4 + 1, half), QPointF(s - 1 - p4, half), C(pal.m), w);
    if (!expanded)
        Line(p, QPointF(half, p4 + 1), QPointF(half, s - 1 - p4), C(pal.m), w);
    return image;
}

QImage TriangleButton(bool dark, int s, bool expanded, bool hot)
{
    QImage image = NewGlyphImage(s);
    QPainter p(&image);
    Prepare(p);
    // With e = 1 at 16 pixels, the expanded triangle has corners (2,2) and (14,2) and its tip at
    // (8,14), pointing down; the collapsed one points right.
    const int e = s > 24 ? 2 : 1;
    QPolygonF polygon;
    if (expanded)
        polygon << QPointF(e + 1, e + 1) << QPointF(s - e - 1, e + 1) << QPointF(s / 2, s - e - 1);
    else
        polygon << QPointF(e + 1, e + 1) << QPointF(e + 1, s - e - 1) << QPointF(s - e - 1, s / 2);
    const unsigned colour = hot ? 0xFF0078D7 : (dark ? 0xFFC8C8C8 : 0xFF404040);
    FillPolygon(p, polygon, C(colour));
    return image;
}

QImage SortGlyph(bool dark, int s, bool descending)
{
    QImage image = NewGlyphImage(s);
    QPainter p(&image);
    Prepare(p);
    // Since y grows downwards, c + d is the lower edge: descending has its tip there, ascending
    // has its base there.
    const double c = s * 0.5, d = s / 3.5, h = s / 2.2;
    QPolygonF polygon;
    if (descending)
        polygon << QPointF(c, c + d) << QPointF(c - h, c - d) << QPointF(c + h, c - d);
    else
        polygon << QPointF(c, c - d) << QPointF(c - h, c + d) << QPointF(c + h, c + d);
    FillPolygon(p, polygon, C(dark ? 0xFFB4B4B4 : 0xFF808080));
    return image;
}

QImage DropArrow(int s, bool left)
{
    QImage image = NewGlyphImage(s);
    QPainter p(&image);
    Prepare(p);
    RoundBox(p, 2, 2, s - 2, s - 2, std::max(s / 6.0, 2.0), C(0xFF0078D7), std::max(s / 12.0, 1.5), C(0xDCF0F0F0));
    // The arrow is k wide and 2k high, centred on m; at 16 pixels its tip and base lie about 2.3
    // pixels either side of 8.
    const double m = s * 0.5, k = s / 3.5;
    QPolygonF polygon;
    if (left)
        polygon << QPointF(m - k / 2, m) << QPointF(m + k / 2, m - k) << QPointF(m + k / 2, m + k);
    else
        polygon << QPointF(m + k / 2, m) << QPointF(m - k / 2, m - k) << QPointF(m - k / 2, m + k);
    FillPolygon(p, polygon, C(0xFF0078D7));
    return image;
}

} // namespace

QImage CreateGlyph(int kind, bool dark, int size)
{
    // The arithmetic relies on the enum's numbering: within both button groups odd kinds are hot,
    // and the upper two are expanded. Kind 5 is thus a hot, collapsed triangle. Renumbering the
    // enum means changing these tests too.
    if (kind >= gkSquareCollapsed && kind <= gkSquareExpandedHot)
        return SquareButton(dark, size, kind >= 2, kind % 2 == 1);
    if (kind >= gkTriangleCollapsed && kind <= gkTriangleExpandedHot)
        return TriangleButton(dark, size, kind >= 6, kind % 2 == 1);
    if (kind == gkSortAscending || kind == gkSortDescending)
        return SortGlyph(dark, size, kind == gkSortDescending);
    if (kind == gkDropArrowLeft || kind == gkDropArrowRight)
        return DropArrow(size, kind == gkDropArrowLeft);
    return NewGlyphImage(size);
}

QImage CreateCheckGlyph(int s, bool dark, int shape, int mark, int look)
{
    struct Palette { unsigned f, b, m; };
    static const Palette palettes[2][4] = {
        {{0xFFFFFFFF, 0xFFC0C0C0, 0xFF2C2C2C},
         {0xFFFFFFFF, 0xFFA0A0A0, 0xFF000000},
         {0xFFF0F0F0, 0xFF969696, 0xFF2C2C2C},
         {0x80E0E0E0, 0x80C0C0C0, 0x80A0A0A0}},
        {{0xFFDCDCDC, 0xFFA0A0A0, 0xFF2C2C2C},
         {0xFFE6E6E6, 0xFFB4B4B4, 0xFF000000},
         {0xFFC8C8C8, 0xFFAAAAAA, 0xFF2C2C2C},
         {0x80BEBEBE, 0x80969696, 0x80787878}}};
    QImage image = NewGlyphImage(s);
    if (shape <= 0 || shape > 2)
        return image;
    // The shape was checked above and gives a blank image when unknown, whereas an out-of-range
    // look is pulled to the nearest column.
    const Palette &pal = palettes[dark ? 1 : 0][std::clamp(look, 0, 3)];
    QPainter p(&image);
    Prepare(p);
    const int half = s / 2;
    if (shape == 1) {
        const double radius = s * 0.5 - 1.5;
        p.setPen(QPen(C(pal.b), 1));
        p.setBrush(C(pal.f));
        p.drawEllipse(QPointF(half, half), radius, radius);
        if (mark == 1) {
            p.setPen(Qt::NoPen);
            p.setBrush(C(pal.m));
            p.drawEllipse(QPointF(half, half), s * 0.25, s * 0.25);
        }
    } else {
        RoundBox(p, 2, 2, s - 2, s - 2, std::max(s / 5.0, 2.0), C(pal.b), 1, C(pal.f));
        if (mark == 1) {
            QPolygonF line;
            // At 16 pixels the tick runs from (4.8, 8.8) down to (7.2, 11.2) and up to (12.8,
            // 4.8).
            line << QPointF(0.3 * s, half + 0.05 * s) << QPointF(0.45 * s, half + 0.2 * s)
                 << QPointF(0.8 * s, half - 0.2 * s);
            p.setPen(QPen(C(pal.m), std::max(s / 9.0, 1.5), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPolyline(line);
        }
    }
    // The mixed bar applies to radio and box alike, so it stands after both branches.
    if (mark == 2)
        Line(p, QPointF(std::round(0.2 * s), half), QPointF(std::round(0.8 * s), half), C(pal.m),
             std::max(s / 10.0, 1.5));
    return image;
}

const QImage &TIconCache::GetIcon(int kind, bool dark, int size)
{
    const int snapped = SnapSize(size, 1.0);
    kind = std::clamp(kind, 0, GlyphKindCount - 1);
    // Offsets 0 to 32 stand for sizes 16 to 48, of which snapping uses four. Kind 3, dark, at 24
    // pixels gives 3 * 66 + 33 + 8 = 239. The clamped kind keeps the index within the array, whose
    // last slot is 791.
    QImage &slot = m_slots[size_t(kind * 2 * SlotsPerPalette + (dark ? SlotsPerPalette : 0) + snapped - 16)];
    if (slot.isNull())
        slot = CreateGlyph(kind, dark, snapped);
    return slot;
}

int TIconCache::FilledCount() const
{
    return int(std::count_if(m_slots.begin(), m_slots.end(), [](const QImage &i) { return !i.isNull(); }));
}

} // namespace flowtally
