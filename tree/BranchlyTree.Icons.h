#pragma once
// Vector glyphs of the tree control (expand buttons, sort arrows, header drop
// arrows, check boxes), drawn anti-aliased and cached per size and palette.
#include <QImage>
#include <array>

namespace flowtally {

enum TGlyphKind : int {
    gkSquareCollapsed = 0,
    gkSquareCollapsedHot = 1,
    gkSquareExpanded = 2,
    gkSquareExpandedHot = 3,
    gkTriangleCollapsed = 4,
    gkTriangleCollapsedHot = 5,
    gkTriangleExpanded = 6,
    gkTriangleExpandedHot = 7,
    gkSortAscending = 8,
    gkSortDescending = 9,
    gkDropArrowLeft = 10,
    gkDropArrowRight = 11,
};

constexpr int GlyphKindCount = 12;

// A requested size × scale snapped to one of 16, 24, 32 and 48 pixels.
int SnapSize(int size, double scale);

// Draws a new transparent size × size glyph.
QImage CreateGlyph(int kind, bool dark, int size);
// Check-box glyph. shape: 0 none, 1 radio, 2 box; mark: 0 none, 1 checked,
// 2 mixed; look: 0 normal, 1 hot, 2 pressed, 3 disabled.
QImage CreateCheckGlyph(int size, bool dark, int shape, int mark, int look);

class TIconCache
{
public:
    // The glyph at the snapped size; drawn on first use, the same image after.
    const QImage &GetIcon(int kind, bool dark, int size);
    // Number of glyphs drawn so far.
    int FilledCount() const;

private:
    static constexpr int SlotsPerPalette = 33;
    std::array<QImage, GlyphKindCount * 2 * SlotsPerPalette> m_slots;
};

} // namespace flowtally
