#pragma once
// Platform support of the tree control: small value types shared by every
// tree unit (bit sets, rectangles with exclusive right/bottom edges, colours
// that may name a palette role), the timer table, text extent,
// the pixel blend of the selection rectangle, the image-list interface and
// the dark-background test.
#include "engine/General.Math.h"

#include <QColor>
#include <exception>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPalette>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

class QWidget;

namespace flowtally {

// A set of enumeration members stored in the bits of an unsigned integer
// (bit = ordinal): option sets and states cost one word and compare and
// combine as bit operations.
template <class E, class Bits>
class TSet
{
public:
    using bits_type = Bits;
    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<E> members)
    {
        for (E m : members)
            m_bits |= bit(m);
    }
    static constexpr TSet fromBits(Bits b)
    {
        TSet s;
        s.m_bits = b;
        return s;
    }
    constexpr Bits bits() const { return m_bits; }
    constexpr bool contains(E m) const { return (m_bits & bit(m)) != 0; }
    constexpr bool empty() const { return m_bits == 0; }
    constexpr TSet &include(E m) { m_bits |= bit(m); return *this; }
    constexpr TSet &exclude(E m) { m_bits &= Bits(~bit(m)); return *this; }
    constexpr TSet operator+(TSet o) const { return fromBits(Bits(m_bits | o.m_bits)); }
    constexpr TSet operator-(TSet o) const { return fromBits(Bits(m_bits & ~o.m_bits)); }
    constexpr TSet operator*(TSet o) const { return fromBits(Bits(m_bits & o.m_bits)); }
    constexpr TSet &operator+=(TSet o) { m_bits |= o.m_bits; return *this; }
    constexpr TSet &operator-=(TSet o) { m_bits &= Bits(~o.m_bits); return *this; }
    constexpr bool operator==(const TSet &) const = default;

private:
    static constexpr Bits bit(E m) { return Bits(Bits(1) << static_cast<unsigned>(m)); }
    Bits m_bits = 0;
};

// Rectangle with exclusive right and bottom edges; converted to a QRect only
// where it is drawn.
struct TBTRect
{
    int Left = 0, Top = 0, Right = 0, Bottom = 0;

    constexpr int Width() const { return Right - Left; }
    constexpr int Height() const { return Bottom - Top; }
    constexpr bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
    constexpr bool operator==(const TBTRect &) const = default;
    QRect toQRect() const { return QRect(Left, Top, Right - Left, Bottom - Top); }
    static TBTRect fromQRect(const QRect &r)
    {
        return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    }
};

// A colour of the control: none, a fixed colour, or a palette role resolved
// when painting so that a palette change (dark mode) follows at once.
// It is not the program's colour value (TColor, engine/OSUtil.h): that is a
// number the settings store, whose system colours come from the application
// palette; this one is resolved against the palette of the widget painted and
// in a colour group of its own (disabled text), which a number cannot name.
struct TBTColor
{
    enum class Kind : uint8_t { None, Rgb, Role };
    Kind kind = Kind::None;
    QRgb rgb = 0;
    QPalette::ColorGroup group = QPalette::Active;
    QPalette::ColorRole role = QPalette::NoRole;

    static constexpr TBTColor fromRgb(QRgb c) { return {Kind::Rgb, c, QPalette::Active, QPalette::NoRole}; }
    static constexpr TBTColor fromRole(QPalette::ColorRole r, QPalette::ColorGroup g = QPalette::Active)
    {
        return {Kind::Role, 0, g, r};
    }
    constexpr bool IsNone() const { return kind == Kind::None; }
    // Invalid QColor for none.
    QColor resolve(const QPalette &palette) const;
    constexpr bool operator==(const TBTColor &) const = default;
};

inline constexpr TBTColor clBTNone{};
inline constexpr TBTColor clGrayText = TBTColor::fromRole(QPalette::Text, QPalette::Disabled);
inline constexpr TBTColor clHighlight = TBTColor::fromRole(QPalette::Highlight);
inline constexpr TBTColor clHighlightText = TBTColor::fromRole(QPalette::HighlightedText);
inline constexpr TBTColor clBtnFace = TBTColor::fromRole(QPalette::Button);
inline constexpr TBTColor clWindowText = TBTColor::fromRole(QPalette::WindowText);
inline constexpr TBTColor clWindow = TBTColor::fromRole(QPalette::Base);
inline constexpr TBTColor clInfoText = TBTColor::fromRole(QPalette::ToolTipText);

// Width and height of the first `length` characters (code points) of `text`.
bool GetTextExtentPoint32W(const QFontMetrics &metrics, const QString &text, int length, QSize &size);

// Width in pixels of a one-line text in a font, as QFontMetrics's
// horizontalAdvance gives it. Texts of the simple scripts (Latin, Greek,
// Cyrillic, common punctuation and currency signs, with no control,
// combining or direction characters) are summed from cached character
// advances and pair adjustments (kerning, ligatures), so they cost no
// shaping; every other text is shaped as usual. Kept per thread.
int MeasureTextWidth(const QFont &font, const QString &text);

// Blend modes of AlphaBlend: 0 constant alpha, 3 master colour (1 and 2 do
// nothing). Both images must be 32-bit; other formats are left alone.
bool AlphaBlend(const QImage *source, QImage *destination, const TBTRect &r, QPoint target, int mode,
                int constantAlpha, int bias);

// Timer table: (receiver, id) → (handler, control). A handler receives the
// id; without one the control gets a TTimerMessage event.
class TTimerList
{
public:
    using THandler = std::function<void(int id)>;
    TTimerList();
    ~TTimerList();
    int SetTimer(QObject *window, int id, int interval, THandler handler);
    bool KillTimer(QObject *window, int id);
    void TimerProc(QObject *window, int id);
    // The process-wide table.
    static TTimerList &Instance();

private:
    class Dispatcher;
    struct Entry
    {
        THandler handler;
        QObject *control = nullptr;
        int qtTimerId = 0;
    };
    Dispatcher *m_dispatcher;
    std::map<std::pair<QObject *, int>, Entry> m_entries;
    std::map<int, std::pair<QObject *, int>> m_byQtId;
    int m_nextWindowlessId = 1;
    friend class Dispatcher;
};

// The event a control receives from a timer of the table set without a handler.
class TTimerMessage : public QEvent
{
public:
    static QEvent::Type type();
    explicit TTimerMessage(int id) : QEvent(type()), TimerId(id) {}
    int TimerId;
};

// Image list interface of the control: images by index, with a change signal.
// The display's dynamic image list implements it for process icons and flags.
class TCustomImageList : public QObject
{
    Q_OBJECT
public:
    explicit TCustomImageList(QSize size, QObject *parent = nullptr) : QObject(parent), m_size(size) {}
    QSize Size() const { return m_size; }
    int Width() const { return m_size.width(); }
    int Height() const { return m_size.height(); }
    virtual int Count() const = 0;
    virtual QIcon Icon(int index) const = 0;
    // The image at `logicalSize` for a device pixel ratio.
    QPixmap Pixmap(int index, QSize logicalSize, qreal devicePixelRatio) const;

signals:
    void Changed();

private:
    QSize m_size;
};

// Simple image list holding icons; used for the shared check-box images.
class TImageList : public TCustomImageList
{
    Q_OBJECT
public:
    using TCustomImageList::TCustomImageList;
    int Count() const override { return int(m_icons.size()); }
    QIcon Icon(int index) const override;
    int Add(const QIcon &icon);
    void BeginUpdate() { ++m_updating; }
    void EndUpdate();

private:
    std::vector<QIcon> m_icons;
    int m_updating = 0;
    bool m_changed = false;
};

// Receives exceptions raised by handlers while Qt delivers an event to the
// tree control (timers, posted state changes); the application installs
// its error box here. By default the message is logged.
std::function<void(const std::exception &)> &TreeExceptionHandler();
// Runs f and hands any exception to TreeExceptionHandler.
void RunTreeGuarded(const std::function<void()> &f) noexcept;

// True when the window background colour of the palette is dark
// (BT.709 luminance below one half).
bool IsDarkBackground(const QPalette &palette);
bool IsDarkColor(QColor color);

} // namespace flowtally
