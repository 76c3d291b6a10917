#pragma once
// The renderer through which a tree paints its glyphs at the current density
// and in a light or dark palette.
#include "tree/BranchlyTree.Icons.h"
#include "tree/BranchlyTree.Platform.h"

#include <cstdint>

class QPainter;

namespace flowtally {

class TTreeRenderer
{
public:
    TTreeRenderer(uint8_t buttonStyle, int buttonSize, double scale);

    // 0 square, 1 triangle.
    uint8_t ButtonStyle;
    // Nominal expand-button size at 96 pixels per inch.
    int ButtonSize;
    // Display density ÷ 96.
    double Scale;
    TIconCache IconCache;
    bool Dark = false;
    // Device pixels per logical pixel of the paint device: glyphs are drawn
    // at device resolution, never scaled twice.
    double DevicePixelRatio = 1.0;

    void SetScale(double scale) { Scale = scale; }

    void PaintExpandButton(QPainter &canvas, const TBTRect &r, bool expanded, bool hot);
    void PaintSortGlyph(QPainter &canvas, const TBTRect &r, bool descending);
    void PaintHeaderDropArrow(QPainter &canvas, const TBTRect &r, bool atLeft);
    void PaintDropMark(QPainter &canvas, const TBTRect &r, bool above, QColor colour);

    // Glyph kind of an expand button for the current style.
    int ExpandButtonKind(bool expanded, bool hot) const;

private:
    const QImage &Glyph(int kind, bool dark, int nominal);
    double LogicalSize(const QImage &glyph) const;
};

} // namespace flowtally
