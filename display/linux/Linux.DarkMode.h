#pragma once
// Dark mode for every window of the program. Switched on once at start-up
// (never off while running): Fusion with a palette made of the dark system
// colours below, a proxy style that draws the light parts of the controls
// in those colours, and the GTK dark-theme hint on every top-level window
// so that window managers which follow it draw dark title bars.
#include "display/DarkMode.h"
#include "engine/OSUtil.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPalette>
#include <QProxyStyle>

#include <array>

class QPainter;

namespace flowtally {

// The dark replacement of the 32 system colours, by system colour index
// (see the COLOR_ constants). Entries 27 and 28 (caption gradients) are the
// colours the palette had when the table was first filled.
const std::array<QColor, kSystemColorCount> &DarkPalette();
// Entry Index of the table; black for any other index.
QColor DarkSysColor(int Index);
// The application palette built from the table.
QPalette DarkQPalette();

// Value (of hue, saturation, value) times Percent / 100 (Brighten) or
// 100 / Percent (Dim), channels capped at 255. Percent <= 0: unchanged;
// Percent below 100 turns into the other operation with 10000 div Percent.
QColor BrightenColor(const QColor &Color, int Percent);
QColor DimColor(const QColor &Color, int Percent);

// Edge flags of DarkDrawEdge.
enum : unsigned {
    BDR_RAISEDOUTER = 1,
    BDR_SUNKENOUTER = 2,
    BDR_RAISEDINNER = 4,
    BDR_SUNKENINNER = 8,
    EDGE_RAISED = BDR_RAISEDOUTER | BDR_RAISEDINNER,
    EDGE_SUNKEN = BDR_SUNKENOUTER | BDR_SUNKENINNER,
    BF_LEFT = 1,
    BF_TOP = 2,
    BF_RIGHT = 4,
    BF_BOTTOM = 8,
    BF_RECT = 15,
    BF_ADJUST = 0x2000,
};
// A 3-D edge of one or two one-pixel rings in the dark colours: raised
// rings are light (palette 20) at the top and left and dark (palette 16) at
// the bottom and right, sunken ones the reverse. Rect's right and bottom are
// exclusive; with BF_ADJUST it receives the rectangle inside the edge.
void DarkDrawEdge(QPainter &Painter, QRect &Rect, unsigned Edge, unsigned Flags);

// Check box and radio button glyphs of the dark style. Kind is "CHECK_ON_",
// "CHECK_OFF_", "RADIO_ON_" or "RADIO_OFF_"; Size one of 16, 20, 24, 28, 32.
QImage DarkGlyph(const QString &Kind, int Size);
// The glyph size for a box: the largest of 32, 28, 24 and 20 that fits both
// sides, else 16.
int DarkGlyphSize(const QSize &Box);
// Every pixel grey (0.2125 R + 0.7154 G + 0.0721 B, rounded), alpha kept.
QImage GrayGlyph(const QImage &Image);

// Arrow of a spin box half: base (width) and depth (height) for a half of
// the given size; Horizontal for left and right arrows.
QSize UpDownArrowSize(const QSize &Half, bool Horizontal);

// The style that draws the controls' themed parts in the dark palette.
class TDarkStyle : public QProxyStyle
{
    Q_OBJECT
public:
    TDarkStyle();

    void polish(QWidget *Widget) override;
    void polish(QPalette &Palette) override;
    QPalette standardPalette() const override;
    void drawPrimitive(PrimitiveElement Element, const QStyleOption *Option, QPainter *Painter,
                       const QWidget *Widget = nullptr) const override;
    void drawControl(ControlElement Element, const QStyleOption *Option, QPainter *Painter,
                     const QWidget *Widget = nullptr) const override;
    void drawComplexControl(ComplexControl Control, const QStyleOptionComplex *Option, QPainter *Painter,
                            const QWidget *Widget = nullptr) const override;
    QSize sizeFromContents(ContentsType Type, const QStyleOption *Option, const QSize &Size,
                           const QWidget *Widget = nullptr) const override;
    int pixelMetric(PixelMetric Metric, const QStyleOption *Option = nullptr,
                    const QWidget *Widget = nullptr) const override;
    int styleHint(StyleHint Hint, const QStyleOption *Option = nullptr, const QWidget *Widget = nullptr,
                  QStyleHintReturn *Return = nullptr) const override;
};

class TDarkMode : public TDarkModeSwitch
{
    Q_OBJECT
public:
    explicit TDarkMode(QObject *Owner);

    // Whether the program can switch to dark: the style it draws with exists.
    bool IsDarkModeSupported() const override { return m_supported; }
    bool Applied() const override { return m_applied; }
    // Switches every window to dark, once; nothing when not supported.
    void Apply() override;

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    bool m_supported = false;
    bool m_applied = false;
};

// Sets the GTK dark-theme hint on a top-level window's X11 window (nothing
// on other platforms); true when the property was written.
bool SetDarkTitleBar(QWidget *Window);

} // namespace flowtally
