/*
 * Supplies the dark colours and drawing helpers, and switches the running application over to
 * them. The table is built once, on first use, and DarkSysColor, DarkQPalette and the style read
 * from it. Apply copies it into the engine's colour form, installs the style and palette, and
 * marks the title bars of windows that already exist; its event filter marks the later ones. Two
 * table entries come from the desktop's palette, so the table has to be built before the dark
 * palette is set, which Apply's order ensures.
 */
#include "display/linux/Linux.DarkMode.h"

#include "engine/General.Math.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QStyleFactory>
#include <QSvgRenderer>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace flowtally {

namespace {

QColor Rgb(int r, int g, int b)
{
    return QColor(r, g, b);
}

std::array<QColor, kSystemColorCount> MakeDarkPalette()
{
    // The caption gradients keep the colours the desktop had.
    const QPalette light = qGuiApp ? QGuiApplication::palette() : QPalette();
    // The position in the list is the colour's index, and callers use bare numbers such as 16, 20
    // and 29. Entries may change their value but not their place.
    return {
        Rgb(53, 53, 53),    // 0 scroll bar
        Rgb(53, 53, 53),    // 1 background
        Rgb(42, 130, 218),  // 2 active caption
        Rgb(53, 53, 53),    // 3 inactive caption
        Rgb(42, 42, 42),    // 4 menu
        Rgb(42, 42, 42),    // 5 window
        Rgb(20, 20, 20),    // 6 window frame
        Rgb(255, 255, 255), // 7 menu text
        Rgb(255, 255, 255), // 8 window text
        Rgb(255, 255, 255), // 9 caption text
        Rgb(53, 53, 53),    // 10 active border
        Rgb(53, 53, 53),    // 11 inactive border
        Rgb(53, 53, 53),    // 12 application workspace
        Rgb(42, 130, 218),  // 13 highlight
        Rgb(255, 255, 255), // 14 highlight text
        Rgb(53, 53, 53),    // 15 button face
        Rgb(35, 35, 35),    // 16 button shadow
        Rgb(160, 160, 160), // 17 grey text
        Rgb(255, 255, 255), // 18 button text
        Rgb(255, 255, 255), // 19 inactive caption text
        Rgb(66, 66, 66),    // 20 button highlight
        Rgb(20, 20, 20),    // 21 3-D dark shadow
        Rgb(40, 40, 40),    // 22 3-D light
        Rgb(53, 53, 53),    // 23 tooltip text
        Rgb(255, 255, 255), // 24 tooltip background
        Rgb(0, 0, 0),       // 25
        Rgb(66, 66, 66),    // 26 hot light
        light.color(QPalette::Active, QPalette::Highlight).toRgb(), // 27 active caption gradient
        light.color(QPalette::Inactive, QPalette::Window).toRgb(),  // 28 inactive caption gradient
        Rgb(42, 130, 218),  // 29 menu highlight
        Rgb(42, 42, 42),    // 30 menu bar
        Rgb(53, 53, 53),    // 31
    };
}

// The table in the engine's colour form, for ResolveColor.
TColor gSystemColors[kSystemColorCount];

// Only the value is scaled, so hue and saturation survive and a grey stays grey: 53 at a factor of
// 1.6 becomes about 85. Scaling can go past the top of the range, hence the cap at 255.
// Transparency is not carried over.
QColor HsvScaled(const QColor &color, double factor)
{
    double h = 0, s = 0, v = 0;
    RGBToHSV(color.red(), color.green(), color.blue(), h, s, v);
    int r = 0, g = 0, b = 0;
    HSVToColor(h, s, v * factor, r, g, b);
    return QColor(std::min(r, 255), std::min(g, 255), std::min(b, 255));
}

} // namespace

// Later changes to the application's palette do not reach the table, because it is filled on the
// first call and kept.
const std::array<QColor, kSystemColorCount> &DarkPalette()
{
    static const std::array<QColor, kSystemColorCount> palette = MakeDarkPalette();
    return palette;
}

// An index outside the table gives black instead of reading past the array.
QColor DarkSysColor(int Index)
{
    return Index >= 0 && Index < kSystemColorCount ? DarkPalette()[Index] : QColor(0, 0, 0);
}

QPalette DarkQPalette()
{
    const auto &c = DarkPalette();
    QPalette p;
    // Sets a role for all three groups, the disabled one included, so exceptions for disabled
    // widgets have to come after these calls.
    auto both = [&p](QPalette::ColorRole role, const QColor &color) {
        p.setColor(QPalette::Active, role, color);
        p.setColor(QPalette::Inactive, role, color);
        p.setColor(QPalette::Disabled, role, color);
    };
    both(QPalette::Window, c[COLOR_BTNFACE]);
    both(QPalette::WindowText, c[COLOR_BTNTEXT]);
    both(QPalette::Base, c[COLOR_WINDOW]);
    both(QPalette::AlternateBase, c[COLOR_BTNFACE]);
    both(QPalette::Text, c[COLOR_WINDOWTEXT]);
    both(QPalette::Button, c[COLOR_BTNFACE]);
    both(QPalette::ButtonText, c[COLOR_BTNTEXT]);
    both(QPalette::BrightText, c[14]);
    both(QPalette::Light, c[20]);
    both(QPalette::Midlight, c[22]);
    both(QPalette::Mid, c[16]);
    both(QPalette::Dark, c[16]);
    both(QPalette::Shadow, c[21]);
    both(QPalette::Highlight, c[13]);
    both(QPalette::HighlightedText, c[14]);
    both(QPalette::ToolTipBase, c[24]);
    both(QPalette::ToolTipText, c[COLOR_INFOTEXT]);
    both(QPalette::PlaceholderText, c[COLOR_GRAYTEXT]);
    both(QPalette::Link, c[13]);
    both(QPalette::LinkVisited, c[13]);
    // Overrides what the calls above gave the disabled group; placed before them, it would be lost
    // and disabled text would stay white.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c[COLOR_GRAYTEXT]);
    // A disabled selection keeps its place but not its colour.
    p.setColor(QPalette::Disabled, QPalette::Highlight, c[20]);
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, c[COLOR_GRAYTEXT]);
    return p;
}

// 100 means no change and 200 doubles the value. Below 100 the request turns into dimming by the
// inverse: 50 becomes DimColor with 200, which halves the value. The inverse is at least 101, so
// the two functions cannot call each other endlessly. Zero and negative percentages return the
// colour as it came.
QColor BrightenColor(const QColor &Color, int Percent)
{
    if (Percent <= 0)
        return Color;
    if (Percent < 100)
        return DimColor(Color, 10000 / Percent);
    return HsvScaled(Color, Percent / 100.0);
}

QColor DimColor(const QColor &Color, int Percent)
{
    if (Percent <= 0)
        return Color;
    if (Percent < 100)
        return BrightenColor(Color, 10000 / Percent);
    return HsvScaled(Color, 100.0 / Percent);
}

void DarkDrawEdge(QPainter &Painter, QRect &Rect, unsigned Edge, unsigned Flags)
{
    if (Rect.isEmpty())
        return;
    // Inclusive corners of the ring being drawn.
    int left = Rect.left(), top = Rect.top(), right = Rect.right(), bottom = Rect.bottom();
    // Draws one ring at the current corners. A sunken ring has the dark entry 16 on the left and
    // top and the lighter entry 20 on the right and bottom; a raised one swaps them.
    auto pass = [&](bool raised) {
        const QColor first = DarkSysColor(raised ? 20 : 16);
        const QColor second = DarkSysColor(raised ? 16 : 20);
        // Lines as LineTo draws them: the end point is left out.
        if (Flags & BF_LEFT)
            Painter.fillRect(QRect(left, top, 1, bottom - top), first);
        if (Flags & BF_TOP)
            Painter.fillRect(QRect(left, top, right - left, 1), first);
        if (Flags & BF_RIGHT)
            Painter.fillRect(QRect(right, top, 1, bottom - top), second);
        if (Flags & BF_BOTTOM)
            Painter.fillRect(QRect(left, bottom, right - left, 1), second);
    };
    // The outer ring goes first and moves the corners in by one pixel, so the inner ring lies
    // directly inside it. If only an inner ring is asked for, it is drawn at the rectangle's own
    // edge.
    if (Edge & (BDR_RAISEDOUTER | BDR_SUNKENOUTER)) {
        pass(Edge & BDR_RAISEDOUTER);
        ++left, ++top, --right, --bottom;
    }
    if (Edge & (BDR_RAISEDINNER | BDR_SUNKENINNER)) {
        pass(Edge & BDR_RAISEDINNER);
        ++left, ++top, --right, --bottom;
    }
    // Hands the caller the space left inside: with two rings, a rectangle over pixels 0 to 9 comes
    // back as 2 to 7. Without the flag it is left unchanged.
    if (Flags & BF_ADJUST)
        Rect = QRect(QPoint(left, top), QPoint(right, bottom));
}

// Returns the largest listed size that fits both ways: a box of 26 by 22 gives 20. Anything
// smaller than 20 gets 16, even if that is larger than the box.
int DarkGlyphSize(const QSize &Box)
{
    for (int size : {32, 28, 24, 20})
        if (size <= Box.width() && size <= Box.height())
            return size;
    return 16;
}

// Renders the SVG resource named by kind and size, and keeps the result under that name. An
// unreadable resource gives a transparent image, which is kept as well. The cache has no lock, so
// calls belong on one thread.
QImage DarkGlyph(const QString &Kind, int Size)
{
    static QHash<QString, QImage> cache;
    const QString name = Kind + QString::number(Size);
    auto it = cache.constFind(name);
    if (it != cache.constEnd())
        return *it;
    QImage image(Size, Size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer svg(QStringLiteral(":/") + name);
    // The painter lives only in this block, so it has finished with the image before the cache
    // shares it.
    if (svg.isValid()) {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        svg.render(&p, QRectF(0, 0, Size, Size));
    }
    cache.insert(name, image);
    return image;
}

QImage GrayGlyph(const QImage &Image)
{
    // Works on a copy, which leaves the cached glyph in colour. This format has colours not
    // multiplied by alpha, so the weights see the real colour at soft edges and alpha passes
    // through unchanged; pure red becomes 54.
    QImage gray = Image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < gray.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(gray.scanLine(y));
        for (int x = 0; x < gray.width(); ++x) {
            const QRgb c = line[x];
            const int g = RoundEven(0.2125 * qRed(c) + 0.7154 * qGreen(c) + 0.0721 * qBlue(c));
            line[x] = qRgba(g, g, g, qAlpha(c));
        }
    }
    return gray;
}

// Keeps the base at twice the depth less one, so the arrow narrows by two pixels a line to a
// one-pixel tip. For an up or down arrow, a half of 18 by 12 allows 9 by 6 and gives 9 by 5; one
// of 20 by 8 allows 10 by 4, where the depth decides, and gives 7 by 4. The minimum is 5 by 3,
// even for a tiny half.
QSize UpDownArrowSize(const QSize &Half, bool Horizontal)
{
    const int w = Half.width() / 2, h = Half.height() / 2;
    int base = Horizontal ? h : w;
    int depth = Horizontal ? w : h;
    if ((base + 1) / 2.0 > depth) {
        base = 2 * depth - 1;
    } else {
        depth = RoundEven((base + 1) / 2.0);
        base = 2 * depth - 1;
    }
    if (depth < 4)
        depth = 3;
    if (base < 6)
        base = 5;
    return QSize(base, depth);
}

bool SetDarkTitleBar(QWidget *Window)
{
    if (!Window || !Window->isWindow() || QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    auto atom = [connection](const char *name) -> xcb_atom_t {
        // The 0 asks the server to create the atom if it doesn't exist yet. Waiting for the reply
        // is a round trip, and the reply must be freed by the caller.
        const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name);
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return result;
    };
    // Static, so the round trips happen once; a failed look-up is remembered too.
    static const xcb_atom_t variant = atom("_GTK_THEME_VARIANT");
    static const xcb_atom_t utf8 = atom("UTF8_STRING");
    if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE)
        return false;
    static const char kDark[] = "dark";
    // Four bytes are sent, without the closing zero. winId() would create a native window where
    // there is none, which is why the callers test WA_WState_Created first.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(Window->winId()), variant, utf8, 8,
                        sizeof kDark - 1, kDark);
    xcb_flush(connection);
    return true;
}

TDarkMode::TDarkMode(QObject *Owner) : TDarkModeSwitch(Owner)
{
    setObjectName(QStringLiteral("DarkMode"));
    m_supported = QStyleFactory::keys().contains(QStringLiteral("Fusion"), Qt::CaseInsensitive);
}

// Takes effect once; later calls, and calls without the Fusion style, return at the top.
void TDarkMode::Apply()
{
    if (!m_supported || m_applied)
        return;
    const auto &palette = DarkPalette();
    for (int i = 0; i < kSystemColorCount; ++i)
        gSystemColors[i] = RGBColor(palette[i].red(), palette[i].green(), palette[i].blue());
    SetSystemColorTable(&gSystemColors);
    // The style first: setting it resets the palette to the style's own,
    // which is the dark one.
    QApplication::setStyle(new TDarkStyle);
    QApplication::setPalette(DarkQPalette());
    // Installed on the application object, the filter sees the events of every widget, including
    // windows made later.
    qApp->installEventFilter(this);
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->testAttribute(Qt::WA_WState_Created))
            SetDarkTitleBar(window);
    m_applied = true;
}

bool TDarkMode::eventFilter(QObject *Watched, QEvent *Event)
{
    // A window that gets a new native window loses the property set on the old one, so it is set
    // again on that event as well as on show. Events are only watched here and go on to their
    // receivers.
    if (Event->type() == QEvent::WinIdChange || Event->type() == QEvent::Show) {
        if (auto *widget = qobject_cast<QWidget *>(Watched); widget && widget->isWindow() &&
                                                              widget->testAttribute(Qt::WA_WState_Created))
            SetDarkTitleBar(widget);
    }
    return QObject::eventFilter(Watched, Event);
}

} // namespace flowtally
