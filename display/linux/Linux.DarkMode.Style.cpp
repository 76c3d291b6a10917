// The dark style: Fusion in the dark palette, with the themed parts of the
// controls drawn in the dark colours (check and radio glyphs, group boxes,
// tabs, progress bars, headers, menus, tool buttons, spin box buttons,
// slider channels, frames and the status bar's size grip).
#include "display/linux/Linux.DarkMode.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

namespace flowtally {

namespace {

// Several control tones are scaled from this colour with BrightenColor and DimColor, so a new
// value for table entry 15 moves tabs, headers and tool buttons together.
QColor Face()
{
    return DarkSysColor(COLOR_BTNFACE);
}

// Menus keep greys of their own instead of the table's menu entries: the back here is (45, 45,
// 45), entry 4 is (42, 42, 42). Changing the table therefore leaves the menus' back, separators
// and check marks as they are; only the highlight and the text colours come from the table.
const QColor kMenuBack(45, 45, 45);
const QColor kMenuSeparator(112, 112, 112);
// A menu's edge, light enough to stand out from the lists and windows under it.
const QColor kMenuFrame(112, 112, 112);
// The same grey as the menu's back, so the rim of a check box melts into a plain row and shows as
// a dark edge only on a highlighted one.
const QColor kMenuCheckPen(45, 45, 45);
const QColor kMenuCheckBrush(81, 81, 81);
const QColor kMenuCheckMark(212, 212, 212);
const QColor kMenuUncheckedPen(150, 150, 150);
const QColor kMenuSubmenuArrow(111, 111, 111);
// The two rims of a spin box half, the dark one at the edge and the lighter one a pixel further
// in. They are fixed values and do not follow Face().
const QColor kSpinOuter(38, 38, 38);
const QColor kSpinInner(92, 92, 92);
// Pixels between a group box's title line and the top of its frame.
constexpr int kGroupBoxTitleGap = 3;

// Line from (x1, y1) towards (x2, y2), one pixel wide, the end point left out
// (horizontal or vertical lines only).
void Line(QPainter &p, int x1, int y1, int x2, int y2, const QColor &color)
{
    // From x1 = 0 to x2 = 10 the pixels 0 to 9 are filled, so callers pass exclusive right and
    // bottom ends. A reversed, empty or slanted line matches neither branch and draws nothing.
    if (y1 == y2 && x2 > x1)
        p.fillRect(QRect(x1, y1, x2 - x1, 1), color);
    else if (x1 == x2 && y2 > y1)
        p.fillRect(QRect(x1, y1, 1, y2 - y1), color);
}

// A rounded rectangle over [left, right) x [top, bottom) with corner
// ellipses of Round pixels, as the one-pixel pen draws it.
void RoundRect(QPainter &p, const QRect &r, int round, const QColor &pen, const QBrush &brush)
{
    // The save and restore pair keeps antialiasing, pen and brush from leaking into the caller's
    // later square-edged drawing.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // An invalid colour means no outline, only the filling.
    p.setPen(pen.isValid() ? QPen(pen, 1) : QPen(Qt::NoPen));
    p.setBrush(brush);
    // The half-pixel inset centres the pen on the outermost pixels: for a rectangle 10 wide the
    // strokes run along 0.5 and 9.5, which fills pixels 0 and 9 and stays inside r. The corner
    // value is a diameter, so it is halved for the radius Qt expects.
    p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), round / 2.0, round / 2.0);
    p.restore();
}

// Kind is the first part of a resource name; DarkGlyph adds the pixel size to it, so CHECK_ON_ in
// a box of 20 by 20 becomes CHECK_ON_20. Disabled controls use the same picture turned grey
// instead of a separate one.
void DrawGlyph(QPainter &p, const QRect &r, const QString &kind, bool disabled)
{
    const int size = DarkGlyphSize(r.size());
    QImage glyph = DarkGlyph(kind, size);
    if (disabled)
        glyph = GrayGlyph(glyph);
    // Centred on the box even when the glyph is larger. A 13-pixel box still gets the 16-pixel
    // glyph, which then starts at left + 6 - 8, two pixels outside the box.
    const int x = r.left() + r.width() / 2 - glyph.width() / 2;
    const int y = r.top() + r.height() / 2 - glyph.height() / 2;
    p.drawImage(x, y, glyph);
}

// The arrow of a spin box half, as a stack of lines from the base to the tip.
void DrawUpDownArrow(QPainter &p, const QRect &half, Qt::ArrowType direction, const QColor &color)
{
    // The base is the long side of the triangle and the depth runs from base to tip.
    // UpDownArrowSize returns them in that order for both orientations, so for sideways arrows the
    // size's width is measured vertically.
    const bool horizontal = direction == Qt::LeftArrow || direction == Qt::RightArrow;
    const QSize size = UpDownArrowSize(half.size(), horizontal);
    const int base = size.width(), depth = size.height();
    if (!horizontal) {
        const int x0 = half.left() + (half.width() - base) / 2;
        const int y0 = half.top() + (half.height() - depth) / 2;
        // Each step moves in by one pixel at both ends: a base of 5 and a depth of 3 give lines of
        // 5, 3 and 1 pixels. The second condition stops the loop before a line would have no
        // length.
        for (int i = 0; i < depth && base - 2 * i > 0; ++i) {
            const int y = direction == Qt::UpArrow ? y0 + depth - 1 - i : y0 + i;
            p.fillRect(QRect(x0 + i, y, base - 2 * i, 1), color);
        }
    } else {
        const int x0 = half.left() + (half.width() - depth) / 2;
        const int y0 = half.top() + (half.height() - base) / 2;
        // The same stack turned on its side: columns instead of rows, with the widest column on
        // the right for a left arrow.
        for (int i = 0; i < depth && base - 2 * i > 0; ++i) {
            const int x = direction == Qt::LeftArrow ? x0 + depth - 1 - i : x0 + i;
            p.fillRect(QRect(x, y0 + i, 1, base - 2 * i), color);
        }
    }
}

void DrawSpinHalf(QPainter &p, const QRect &half, Qt::ArrowType direction, bool enabled)
{
    // The style may give a button no room at all; without this return, the minimum arrow size
    // would still paint a small arrow there.
    if (half.isEmpty())
        return;
    // The square fill comes first because the rounded frames leave the corners open, and the
    // button that Fusion painted before would show through them.
    p.fillRect(half, Face());
    RoundRect(p, half, 4, kSpinOuter, Face());
    RoundRect(p, half.adjusted(1, 1, -1, -1), 4, kSpinInner, Qt::NoBrush);
    DrawUpDownArrow(p, half, direction, DarkSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
}

// Draws the mark of a checked menu item: a dot for exclusive items, a tick for the others, both on
// the same rounded plate.
void DrawMenuCheck(QPainter &p, const QRect &box, bool radio)
{
    RoundRect(p, box.adjusted(1, 1, -1, -1), 6, kMenuCheckPen, kMenuCheckBrush);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The mark uses the middle 40 percent of the box. In a box of 20 pixels that is a square of 8
    // starting 6 pixels in; the radio dot then has a radius of 8 / 3, about 2.7 pixels.
    const QRectF c = QRectF(box).adjusted(box.width() * 0.3, box.height() * 0.3, -box.width() * 0.3,
                                          -box.height() * 0.3);
    if (radio) {
        p.setPen(Qt::NoPen);
        p.setBrush(kMenuCheckMark);
        p.drawEllipse(c.center(), c.width() / 3, c.width() / 3);
    } else {
        QPainterPath mark;
        // In that 8-pixel square the tick runs from (0, 4.4) down to (3, 8) and up to (8, 0),
        // measured from the square's corner.
        mark.moveTo(c.left(), c.top() + c.height() * 0.55);
        mark.lineTo(c.left() + c.width() * 0.38, c.bottom());
        mark.lineTo(c.right(), c.top());
        p.setPen(QPen(kMenuCheckMark, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawPath(mark);
    }
    p.restore();
}

void DrawSubmenuArrow(QPainter &p, const QRect &r)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // A quarter of the shorter side, but at least 3 pixels so that the arrow stays readable in low
    // rows. The 16-pixel column of a menu item in a row of 22 gives h = 4: a chevron 4 wide and 8
    // high.
    const int h = std::max(3, std::min(r.width(), r.height()) / 4);
    // The tip lies half the chevron's width to the right of the centre, which puts the whole
    // shape, not its tip, in the middle.
    const QPointF tip(r.center().x() + h / 2.0 + 0.5, r.center().y() + 0.5);
    QPainterPath chevron;
    chevron.moveTo(tip.x() - h, tip.y() - h);
    chevron.lineTo(tip);
    chevron.lineTo(tip.x() - h, tip.y() + h);
    p.setPen(QPen(kMenuSubmenuArrow, 1.2));
    p.drawPath(chevron);
    p.restore();
}

} // namespace

// Fusion is the base style and is owned by the proxy. Elements that the overrides below don't
// handle fall through to it and take their colours from the dark palette.
TDarkStyle::TDarkStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{
    setObjectName(QStringLiteral("DarkStyle"));
}

void TDarkStyle::polish(QWidget *Widget)
{
    QProxyStyle::polish(Widget);
    // A combo box's list has the combo box's own colours.
    if (auto *combo = qobject_cast<QComboBox *>(Widget)) {
        // The list starts from its own palette and only two roles are replaced. Without this its
        // back would be the Base role of the dark palette, (42, 42, 42), and not the (53, 53, 53)
        // of the button face.
        QPalette p = combo->view()->palette();
        p.setColor(QPalette::Base, DarkSysColor(COLOR_BTNFACE));
        p.setColor(QPalette::Text, DarkSysColor(COLOR_BTNTEXT));
        combo->view()->setPalette(p);
    }
}

// The incoming palette is discarded, not adjusted, so desktop colours cannot leak in through the
// style. It must stay in step with standardPalette, which returns the same colours.
void TDarkStyle::polish(QPalette &Palette)
{
    Palette = DarkQPalette();
}

QPalette TDarkStyle::standardPalette() const
{
    return DarkQPalette();
}

QSize TDarkStyle::sizeFromContents(ContentsType Type, const QStyleOption *Option, const QSize &Size,
                                   const QWidget *Widget) const
{
    // Room for the whole staircase of the size grip.
    if (Type == CT_SizeGrip)
        return QSize(22, 22);
    return QProxyStyle::sizeFromContents(Type, Option, Size, Widget);
}

int TDarkStyle::pixelMetric(PixelMetric Metric, const QStyleOption *Option, const QWidget *Widget) const
{
    // A menu keeps a one-pixel edge of its own for its frame, which its
    // items never paint over.
    if (Metric == PM_MenuPanelWidth)
        return std::max(1, QProxyStyle::pixelMetric(Metric, Option, Widget));
    return QProxyStyle::pixelMetric(Metric, Option, Widget);
}

int TDarkStyle::styleHint(StyleHint Hint, const QStyleOption *Option, const QWidget *Widget,
                          QStyleHintReturn *Return) const
{
    // Etching would draw a second, lighter copy of disabled text shifted by a pixel. With 0 the
    // text is drawn once, in the palette's grey.
    if (Hint == SH_EtchDisabledText)
        return 0;
    return QProxyStyle::styleHint(Hint, Option, Widget, Return);
}

// A case that returns has finished its element; one that breaks, and any element not listed, ends
// in Fusion's drawing at the bottom. Leaving out a return would therefore paint Fusion's version
// over the dark one.
void TDarkStyle::drawPrimitive(PrimitiveElement Element, const QStyleOption *Option, QPainter *Painter,
                               const QWidget *Widget) const
{
    const QRect r = Option->rect;
    const bool enabled = Option->state & State_Enabled;
    switch (Element) {
    case PE_IndicatorCheckBox: {
        if (Option->state & State_NoChange)
            return; // the mixed state has no glyph
        bool on = Option->state & State_On;
        // A pressed box shows the state it is about to take.
        if (Option->state & State_Sunken)
            on = !on;
        DrawGlyph(*Painter, r, on ? QStringLiteral("CHECK_ON_") : QStringLiteral("CHECK_OFF_"), !enabled);
        return;
    }
    case PE_IndicatorRadioButton:
        DrawGlyph(*Painter, r, (Option->state & State_On) ? QStringLiteral("RADIO_ON_") : QStringLiteral("RADIO_OFF_"),
                  !enabled);
        return;
    case PE_FrameGroupBox: {
        // The box's title (and its check box) stands above the frame, as the
        // light style draws it: the frame starts below the title's line
        // height, whatever the font (a tall Japanese font included), instead
        // of running through the letters.
        QRect frame = r;
        // The cast gives null when the caller passes no widget or one of another class. The frame
        // then takes the whole rectangle, as it does for a box with neither title nor check box.
        const auto *box = qobject_cast<const QGroupBox *>(Widget);
        if (box && (box->isCheckable() || !box->title().isEmpty())) {
            const int indicator = box->isCheckable() ? proxy()->pixelMetric(PM_IndicatorHeight, Option, Widget) : 0;
            // With a check box 14 pixels high, a font height of 16 and the gap of 3, the frame
            // starts 19 pixels below the top. The bottom edge stays where it was, so only the
            // height shrinks.
            frame.setTop(r.top() + std::max(indicator, Option->fontMetrics.height()) + kGroupBoxTitleGap);
        }
        RoundRect(*Painter, frame, 10, DarkSysColor(20), Qt::NoBrush);
        return;
    }
    case PE_FrameTabWidget:
        Painter->save();
        Painter->setPen(BrightenColor(Face(), 160));
        Painter->setBrush(Face());
        // A rectangle stroked with a one-pixel pen covers one pixel more than its width and
        // height, hence the -1 on the right and bottom here and in the other drawRect calls of
        // this style.
        Painter->drawRect(r.adjusted(0, 0, -1, -1));
        Painter->restore();
        return;
    case PE_PanelMenu:
        // The panel carries the frame itself: the menu asks for a separate
        // frame only when the style gives it a panel width.
        Painter->save();
        Painter->fillRect(r, kMenuBack);
        Painter->setPen(kMenuFrame);
        Painter->setBrush(Qt::NoBrush);
        Painter->drawRect(r.adjusted(0, 0, -1, -1));
        Painter->restore();
        return;
    case PE_FrameMenu:
        Painter->save();
        Painter->setPen(kMenuFrame);
        Painter->setBrush(Qt::NoBrush);
        Painter->drawRect(r.adjusted(0, 0, -1, -1));
        Painter->restore();
        return;
    case PE_PanelMenuBar:
        Painter->fillRect(r, kMenuBack);
        return;
    case PE_PanelToolBar:
        Painter->fillRect(r, Face());
        return;
    case PE_PanelButtonTool: {
        // A tool button standing on its own (not on a tool bar) is framed
        // like a push button.
        if (!(Option->state & State_AutoRaise)) {
            QProxyStyle::drawPrimitive(PE_PanelButtonCommand, Option, Painter, Widget);
            return;
        }
        const QColor c = Face();
        const bool pressed = Option->state & (State_Sunken);
        const bool checked = Option->state & State_On;
        const bool hot = enabled && (Option->state & State_MouseOver);
        // Hover is tested before pressed, so a button held down under the pointer keeps the
        // brighter fill; the darker one shows when it is sunken without hover, for instance when
        // pressed from the keyboard.
        Painter->fillRect(r, hot ? BrightenColor(c, 116) : pressed ? DimColor(c, 116) : c);
        // Disabled buttons and idle unchecked ones stay flat: the plain fill above is their whole
        // drawing.
        if (!enabled || (!hot && !pressed && !checked))
            return;
        // A checked button at rest is told apart by a lighter field two pixels in. It is painted
        // before the two rims so that they stay on top.
        if (checked && !pressed && !hot)
            Painter->fillRect(r.adjusted(2, 2, -2, -2), BrightenColor(c, 146));
        RoundRect(*Painter, r, 6, DimColor(c, 140), Qt::NoBrush);
        RoundRect(*Painter, r.adjusted(1, 1, -1, -1), 6, BrightenColor(c, 140), Qt::NoBrush);
        return;
    }
    case PE_Frame: {
        // A single border: its outer line dark, the rest of it lighter.
        const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(Option);
        // A frame with line width 0, or an option of another type, is treated as one pixel wide
        // and still gets its border.
        const int width = frame ? std::max(1, frame->lineWidth) : 1;
        if (width > 1) {
            QRect rect = r;
            // DarkDrawEdge takes the rectangle by reference and can shrink it, so it gets a copy.
            DarkDrawEdge(*Painter, rect, EDGE_SUNKEN, BF_RECT);
            return;
        }
        Painter->save();
        Painter->setPen(DarkSysColor(16));
        Painter->setBrush(Qt::NoBrush);
        Painter->drawRect(r.adjusted(0, 0, -1, -1));
        Painter->restore();
        return;
    }
    // Returning without drawing leaves the status bar's items unframed.
    case PE_FrameStatusBarItem:
        return;
    default:
        break;
    }
    QProxyStyle::drawPrimitive(Element, Option, Painter, Widget);
}

void TDarkStyle::drawControl(ControlElement Element, const QStyleOption *Option, QPainter *Painter,
                             const QWidget *Widget) const
{
    const QRect r = Option->rect;
    const bool enabled = Option->state & State_Enabled;
    switch (Element) {
    case CE_TabBarTabShape: {
        const auto *tab = qstyleoption_cast<const QStyleOptionTab *>(Option);
        // Only plain tabs on the upper edge are drawn here; triangular tabs and those on the other
        // sides keep Fusion's shape.
        if (!tab || tab->shape != QTabBar::RoundedNorth)
            break;
        const QColor c = Face();
        const QColor pen = BrightenColor(c, 160);
        const bool selected = Option->state & State_Selected;
        const bool hot = enabled && (Option->state & State_MouseOver);
        // Right and bottom are made exclusive here to suit Line, while QRect counts its last pixel
        // as inside.
        const int left = r.left(), top = r.top(), right = r.right() + 1, bottom = r.bottom() + 1;
        // From a face of 53 the fills come to about 93 for the selected tab, 106 for a hovered one
        // and 62 for the rest. The selected fill also keeps clear of the outline and of the lowest
        // rows.
        if (selected)
            Painter->fillRect(QRect(QPoint(left, top), QPoint(right - 1, bottom - 2)).adjusted(1, 1, -1, -1),
                              BrightenColor(c, 176));
        else
            Painter->fillRect(r, BrightenColor(c, hot ? 200 : 117));
        // Neighbours share a border: each tab draws its right line, and only the first, the only
        // or the selected one draws a left line too. Drawing it for every tab would double the
        // lines between them.
        const bool leftEdge =
            tab->position == QStyleOptionTab::Beginning || tab->position == QStyleOptionTab::OnlyOneTab;
        if (leftEdge)
            Line(*Painter, left, top, left, bottom, pen);
        else if (selected)
            Line(*Painter, left, top, left, bottom - 1, pen);
        // The lines of a selected tab end one pixel higher than those of the others, leaving its
        // last row free at this side.
        Line(*Painter, right - 1, top, right - 1, selected ? bottom - 1 : bottom, pen);
        Line(*Painter, left, top, right, top, pen);
        return;
    }
    // Only the trough is replaced; the filled part and the text are separate elements and still
    // come from Fusion.
    case CE_ProgressBarGroove:
        Painter->save();
        Painter->setPen(DarkSysColor(16));
        Painter->setBrush(Face());
        Painter->drawRect(r.adjusted(0, 0, -1, -1));
        Painter->restore();
        return;
    case CE_HeaderSection:
    case CE_HeaderEmptyArea: {
        const QColor c = Face();
        // The gradient runs from k + 8 at the top to k at the bottom. From a face of 53 that is
        // about 66 to 61 at rest and 92 to 88 under the pointer.
        const int k = (enabled && (Option->state & State_MouseOver)) ? 166 : 116;
        const int left = r.left(), top = r.top(), right = r.right() + 1, bottom = r.bottom() + 1;
        QLinearGradient gradient(0, top, 0, bottom);
        gradient.setColorAt(0, BrightenColor(c, k + 8));
        gradient.setColorAt(1, BrightenColor(c, k));
        Painter->fillRect(r, gradient);
        if (Element == CE_HeaderSection) {
            // The divider between two columns is a pair of lines, the lighter one just left of the
            // darker one. The empty area after the last column has no neighbour to be divided from
            // and goes without.
            Line(*Painter, right - 1, top, right - 1, bottom, BrightenColor(c, 104));
            Line(*Painter, right - 2, top, right - 2, bottom, BrightenColor(c, 158));
        }
        // The top and bottom lines come last so that they run unbroken across the ends of the
        // divider.
        Line(*Painter, left, top, right, top, BrightenColor(c, 164));
        Line(*Painter, left, bottom - 1, right, bottom - 1, DimColor(c, 140));
        return;
    }
    case CE_MenuBarEmptyArea:
        Painter->fillRect(r, kMenuBack);
        return;
    case CE_MenuBarItem: {
        const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(Option);
        if (!item)
            break;
        const bool hot = enabled && (Option->state & (State_Selected | State_Sunken));
        Painter->fillRect(r, hot ? DarkSysColor(29) : kMenuBack);
        int flags = Qt::AlignCenter | Qt::TextSingleLine;
        // Both flags remove the ampersand from the text; only the first underlines the letter
        // after it.
        flags |= proxy()->styleHint(SH_UnderlineShortcut, Option, Widget) ? Qt::TextShowMnemonic : Qt::TextHideMnemonic;
        Painter->save();
        Painter->setPen(DarkSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
        Painter->drawText(r, flags, item->text);
        Painter->restore();
        return;
    }
    case CE_MenuItem: {
        const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(Option);
        if (!item)
            break;
        if (item->menuItemType == QStyleOptionMenuItem::Separator) {
            Painter->fillRect(r, kMenuBack);
            Line(*Painter, r.left(), r.top() + r.height() / 2, r.right() + 1, r.top() + r.height() / 2,
                 kMenuSeparator);
            return;
        }
        const bool hot = enabled && (Option->state & State_Selected);
        Painter->fillRect(r, hot ? DarkSysColor(29) : kMenuBack);
        // A combo box's list marks its current item by the highlight alone:
        // no check boxes, and no room kept for them.
        const bool combo = qobject_cast<const QComboBox *>(Widget);
        // The gutter holds the check mark or icon plus 4 pixels. Icons up to 20 wide give 24, and
        // the box below is then 20 wide; a combo box entry without an icon gets 4, which leaves
        // the box with no width.
        const int gutter = combo && item->icon.isNull() ? 4 : std::max(item->maxIconWidth, 20) + 4;
        // The box is as high as it is wide unless the row is lower. In a row of 22 it is 20 high
        // and starts 1 pixel down; in a row of 18 it is 18 high and starts at the top.
        const QRect box(r.left() + 2, r.top() + (r.height() - std::min(r.height(), gutter - 4)) / 2, gutter - 4,
                        std::min(r.height(), gutter - 4));
        // The mark and the icon share one place and the mark wins: a checked item hides its icon.
        // An unchecked exclusive item without an icon leaves the place empty.
        if (!combo && item->checkType != QStyleOptionMenuItem::NotCheckable && item->checked)
            DrawMenuCheck(*Painter, box, item->checkType == QStyleOptionMenuItem::Exclusive);
        else if (!combo && item->checkType == QStyleOptionMenuItem::NonExclusive && item->icon.isNull())
            // An item that can be checked shows its empty box.
            RoundRect(*Painter, box.adjusted(1, 1, -1, -1), 6, kMenuUncheckedPen, Qt::NoBrush);
        else if (!item->icon.isNull()) {
            const int size = proxy()->pixelMetric(PM_SmallIconSize, Option, Widget);
            // The size is in logical pixels; passing the device's ratio gets a pixmap with enough
            // real pixels for a scaled screen.
            const QPixmap pixmap = item->icon.pixmap(QSize(size, size), Painter->device()->devicePixelRatioF(),
                                                     enabled ? QIcon::Normal : QIcon::Disabled);
            // The centre of an even-sized QRect is rounded down, and the + 1 makes up for it: in a
            // box over pixels 2 to 21 a 16-pixel icon starts at 11 - 8 + 1 = 4 and ends at 19, two
            // pixels free on both sides.
            Painter->drawPixmap(box.center().x() - size / 2 + 1, box.center().y() - size / 2 + 1, pixmap);
        }
        const QColor text = DarkSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
        const int arrowWidth = 16;
        // The arrow's room is kept in every item, with or without a submenu, so that shortcuts
        // line up. In a row of 200 with a gutter of 24 the text runs from 28 to 180, and the
        // arrow's column starts at 183.
        const QRect textRect(r.left() + gutter + 4, r.top(), r.width() - gutter - 8 - arrowWidth, r.height());
        QString label = item->text;
        QString shortcut;
        // The item's text carries its shortcut after a tab: "Copy", tab, "Ctrl+C" is split into a
        // left-aligned label and a right-aligned shortcut. Without a tab the whole text is the
        // label.
        if (const int tab = label.indexOf(QLatin1Char('\t')); tab >= 0) {
            shortcut = label.mid(tab + 1);
            label.truncate(tab);
        }
        int flags = Qt::AlignVCenter | Qt::TextSingleLine;
        flags |= proxy()->styleHint(SH_UnderlineShortcut, Option, Widget) ? Qt::TextShowMnemonic : Qt::TextHideMnemonic;
        Painter->save();
        QFont font = item->font;
        if (item->menuItemType == QStyleOptionMenuItem::DefaultItem)
            font.setBold(true);
        Painter->setFont(font);
        Painter->setPen(text);
        Painter->drawText(textRect, flags | Qt::AlignLeft, label);
        if (!shortcut.isEmpty())
            Painter->drawText(textRect, flags | Qt::AlignRight, shortcut);
        Painter->restore();
        if (item->menuItemType == QStyleOptionMenuItem::SubMenu)
            DrawSubmenuArrow(*Painter, QRect(r.right() - arrowWidth, r.top(), arrowWidth, r.height()));
        return;
    }
    case CE_ToolBar:
        Painter->fillRect(r, Face());
        return;
    case CE_SizeGrip: {
        // Six squares in a staircase in the bottom-right corner.
        const int right = r.right() + 1, bottom = r.bottom() + 1;
        // Column j holds j squares, stacked from the bottom: one at right - 18, two at right - 12,
        // three at right - 6. The staircase spans 18 pixels each way, within the 22 that
        // sizeFromContents reserves.
        for (int j = 1; j <= 3; ++j)
            for (int k = 1; k <= j; ++k)
                Painter->fillRect(QRect(right + 6 * j - 24, bottom - 6 * k, 4, 4), DarkSysColor(COLOR_GRAYTEXT));
        return;
    }
    default:
        break;
    }
    QProxyStyle::drawControl(Element, Option, Painter, Widget);
}

void TDarkStyle::drawComplexControl(ComplexControl Control, const QStyleOptionComplex *Option, QPainter *Painter,
                                    const QWidget *Widget) const
{
    switch (Control) {
    case CC_SpinBox: {
        // Fusion paints the complete spin box first, with field, frame and buttons, and the two
        // halves are then drawn over its buttons. The other way round they would be covered.
        QProxyStyle::drawComplexControl(Control, Option, Painter, Widget);
        const auto *spin = qstyleoption_cast<const QStyleOptionSpinBox *>(Option);
        if (!spin || spin->buttonSymbols == QAbstractSpinBox::NoButtons)
            return;
        const bool enabled = Option->state & State_Enabled;
        // An arrow is grey when the whole box is disabled or when its own direction is exhausted,
        // so at the maximum only the up arrow turns grey.
        DrawSpinHalf(*Painter, proxy()->subControlRect(CC_SpinBox, spin, SC_SpinBoxUp, Widget), Qt::UpArrow,
                     enabled && (spin->stepEnabled & QAbstractSpinBox::StepUpEnabled));
        DrawSpinHalf(*Painter, proxy()->subControlRect(CC_SpinBox, spin, SC_SpinBoxDown, Widget), Qt::DownArrow,
                     enabled && (spin->stepEnabled & QAbstractSpinBox::StepDownEnabled));
        return;
    }
    case CC_Slider: {
        const auto *slider = qstyleoption_cast<const QStyleOptionSlider *>(Option);
        if (!slider)
            break;
        if (slider->subControls & SC_SliderGroove) {
            const QRect groove = proxy()->subControlRect(CC_Slider, slider, SC_SliderGroove, Widget);
            // The channel: a dark rim around the face colour.
            RoundRect(*Painter, groove, 6, DarkSysColor(16), DarkSysColor(15));
        }
        // The option is const, so the groove is taken out of a copy. Fusion then adds the
        // remaining parts, such as the handle, on top of the channel; with the groove left in, it
        // would paint its own over this one.
        QStyleOptionSlider rest(*slider);
        rest.subControls &= ~SC_SliderGroove;
        QProxyStyle::drawComplexControl(Control, &rest, Painter, Widget);
        return;
    }
    default:
        break;
    }
    QProxyStyle::drawComplexControl(Control, Option, Painter, Widget);
}

} // namespace flowtally
