/*
 * Supplies the tree control with platform services on top of Qt: palette-aware colours, text
 * measurement, pixel blending, timers, image lists and an exception guard. Width measurement adds
 * up cached advances and pair corrections for simple text and hands other text to Qt. Timers pass
 * from Qt's timer id through m_byQtId to a window and id pair, then to the stored handler or,
 * without one, to the window as a TTimerMessage. That call runs inside RunTreeGuarded, so
 * exceptions go to the replaceable handler and not into Qt's event loop.
 */
#include "tree/BranchlyTree.Platform.h"

#include <QBasicTimer>
#include <QCoreApplication>
#include <QPixmap>
#include <QTimerEvent>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace flowtally {

// A role is looked up at the time of the call, so the result follows the palette passed in, while
// an Rgb value keeps its own alpha. Kind::None gives an invalid QColor, which callers can tell
// apart with isValid().
QColor TBTColor::resolve(const QPalette &palette) const
{
    switch (kind) {
    case Kind::None:
        return QColor();
    case Kind::Rgb:
        return QColor::fromRgba(rgb);
    case Kind::Role:
        return palette.color(group, role);
    }
    return QColor();
}

bool GetTextExtentPoint32W(const QFontMetrics &metrics, const QString &text, int length, QSize &size)
{
    // Count code points, not UTF-16 units, so a surrogate pair is one character.
    int units = 0;
    // For an emoji followed by "a", a length of 2 advances by two units and then one, so three
    // units are measured. A length beyond the text stops at its end.
    for (int n = 0; n < length && units < text.size(); ++n)
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
    const QString part = text.left(units);
    size = QSize(metrics.horizontalAdvance(part), metrics.height());
    return true;
}

namespace {

// Characters whose width does not depend on shaping beyond their immediate
// neighbour: Latin (with Latin-1 and the extended A and B blocks), Greek,
// Cyrillic without its combining marks, general punctuation without the
// invisible and direction characters, and currency signs.
constexpr char16_t SimpleLimit = 0x20C1;

// The tests run in ascending order and each relies on the earlier ones having returned. Surrogates
// lie above SimpleLimit and fail the last test, so text with emoji is shaped as a whole.
bool IsSimpleCharacter(char16_t c)
{
    if (c < 0x20)
        return false;
    if (c < 0x7F)
        return true;
    if (c < 0xA0 || c == 0xAD)
        return false; // DEL, C1 controls, soft hyphen
    if (c < 0x250)
        return true;
    if (c < 0x370)
        return false; // IPA, modifier letters, combining diacritics
    if (c < 0x400)
        return true;
    if (c < 0x500)
        return c < 0x483 || c > 0x489;
    if (c < 0x2000)
        return false;
    if (c < 0x2070)
        return !(c >= 0x200B && c <= 0x200F) && !(c >= 0x2028 && c <= 0x202E) && c < 0x2060;
    return c >= 0x20A0 && c < SimpleLimit;
}

// Advances of one font at one density: per character in a flat table
// (negative = not measured yet) and per neighbouring pair the difference
// between the pair's shaped width and its two advances.
struct TAdvanceTable
{
    // Pair corrections may be negative or zero, so NaN marks an unmeasured pair, while advances
    // can use -1. The 95 covers the printable characters 0x20 to 0x7E.
    TAdvanceTable(const QFont &f, qreal dpi)
        : font(f), metrics(f), fontDpi(dpi), advances(SimpleLimit, -1.0f),
          asciiPairs(95 * 95, std::numeric_limits<float>::quiet_NaN())
    {
    }

    // The character must be below SimpleLimit, the size of the table; MeasureTextWidth ensures
    // this by testing the characters with IsSimpleCharacter first.
    qreal Advance(char16_t c)
    {
        float &a = advances[c];
        if (a < 0)
            a = float(metrics.horizontalAdvance(QChar(c)));
        return a;
    }

    qreal PairAdjustment(char16_t first, char16_t second)
    {
        // Printable ASCII pairs in a flat table, the others in a map.
        if (first < 0x7F && second < 0x7F) {
            // Both characters must be at least 0x20, or the subtraction would wrap. For "AV" the
            // index is 33 * 95 + 54 = 3189. The reference survives MeasurePair, which writes to
            // advances and leaves this vector alone.
            float &a = asciiPairs[size_t(first - 0x20) * 95 + size_t(second - 0x20)];
            if (std::isnan(a))
                a = MeasurePair(first, second);
            return a;
        }
        // The two 16-bit units fill separate halves of the key, so different pairs cannot collide.
        const uint32_t key = (uint32_t(first) << 16) | second;
        const auto found = pairs.find(key);
        if (found != pairs.end())
            return found->second;
        const float adjustment = MeasurePair(first, second);
        pairs.emplace(key, adjustment);
        return adjustment;
    }

    float MeasurePair(char16_t first, char16_t second)
    {
        const QChar both[2] = {QChar(first), QChar(second)};
        return float(metrics.horizontalAdvance(QString(both, 2)) - Advance(first) - Advance(second));
    }

    QFont font;
    QFontMetricsF metrics;
    qreal fontDpi;
    std::vector<float> advances;
    std::vector<float> asciiPairs;
    std::unordered_map<uint32_t, float> pairs;
};

TAdvanceTable &AdvanceTableFor(const QFont &font)
{
    // A handful of fonts is all a program shows; the last one used is
    // looked at first.
    thread_local std::vector<std::unique_ptr<TAdvanceTable>> tables;
    // The same font has other widths at another screen density, so the density is part of the
    // match.
    const qreal dpi = QFontMetricsF(font).fontDpi();
    for (size_t i = 0; i < tables.size(); ++i) {
        if (tables[i]->fontDpi == dpi && tables[i]->font == font) {
            // Swapping moves the pointers and not the tables, so a reference to a table stays
            // valid until that table is dropped.
            if (i != 0)
                std::swap(tables[0], tables[i]);
            return *tables[0];
        }
    }
    // Keeps at most eight tables per thread. The last one is discarded, so a reference returned
    // earlier must not be kept across calls with other fonts.
    if (tables.size() >= 8)
        tables.pop_back();
    tables.insert(tables.begin(), std::make_unique<TAdvanceTable>(font, dpi));
    return *tables[0];
}

} // namespace

int MeasureTextWidth(const QFont &font, const QString &text)
{
    if (text.isEmpty())
        return 0;
    const char16_t *units = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype length = text.size();
    for (qsizetype i = 0; i < length; ++i)
        if (!IsSimpleCharacter(units[i]))
            return QFontMetrics(font).horizontalAdvance(text);
    // Spacing and case changes act on the whole text: shape those fonts.
    if (font.letterSpacing() != 0 || font.wordSpacing() != 0 || font.capitalization() != QFont::MixedCase)
        return QFontMetrics(font).horizontalAdvance(text);
    // Each step adds the next character's advance and its correction against the one before. With
    // advances 10 and 9 and a shaped pair of 17.6, the correction is -1.4 and the sum 17.6,
    // returned as 18. Rounding once at the end keeps fractions from piling up.
    TAdvanceTable &table = AdvanceTableFor(font);
    qreal width = table.Advance(units[0]);
    for (qsizetype i = 1; i < length; ++i)
        width += table.Advance(units[i]) + table.PairAdjustment(units[i - 1], units[i]);
    return qRound(width);
}

namespace {

bool IsBlendable(const QImage *image)
{
    return image && !image->isNull() && image->depth() == 32;
}

} // namespace

// Mode 0 blends source pixels from r to the place starting at target. Mode 3 tints r in the
// destination itself and uses neither source nor target. Any other mode returns false and changes
// nothing.
bool AlphaBlend(const QImage *source, QImage *destination, const TBTRect &r, QPoint target, int mode,
                int constantAlpha, int bias)
{
    if (r.IsEmpty() || !IsBlendable(destination))
        return false;
    if (mode == 0) {
        if (!IsBlendable(source))
            return false;
        for (int i = 0; i < r.Height(); ++i) {
            const int sy = r.Top + i;
            const int dy = target.y() + i;
            // Rows and columns outside either image are skipped one by one, so a partly
            // overlapping rectangle still blends where both images have pixels.
            if (sy < 0 || sy >= source->height() || dy < 0 || dy >= destination->height())
                continue;
            const uchar *srow = source->constScanLine(sy);
            uchar *drow = destination->scanLine(dy);
            for (int x = 0; x < r.Width(); ++x) {
                const int sx = r.Left + x;
                const int dx = target.x() + x;
                if (sx < 0 || sx >= source->width() || dx < 0 || dx >= destination->width())
                    continue;
                const uchar *s = srow + sx * 4;
                uchar *d = drow + dx * 4;
                for (int c = 0; c < 4; ++c) {
                    // With source 200, destination 100 and constantAlpha 128 the result is 100 +
                    // 50 = 150, plus bias. Full replacement needs 256, since 255 would give 199.
                    // The bias can push the value out of range, hence the clamp. Alpha is treated
                    // like the other channels.
                    const int v = d[c] + (((s[c] - d[c]) * constantAlpha) >> 8) + bias;
                    d[c] = static_cast<uchar>(std::clamp(v, 0, 255));
                }
            }
        }
        return true;
    }
    if (mode == 3) {
        // The colour comes as the program's colour value (TColor): red in the
        // lowest byte.
        const unsigned colour = static_cast<unsigned>(bias);
        const int red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF,
                  fourth = (colour >> 24) & 0xFF;
        for (int y = std::max(r.Top, 0); y < std::min(r.Bottom, destination->height()); ++y) {
            QRgb *row = reinterpret_cast<QRgb *>(destination->scanLine(y));
            for (int x = std::max(r.Left, 0); x < std::min(r.Right, destination->width()); ++x) {
                const QRgb p = row[x];
                // With c = 200, d = 100 and constantAlpha 64 this gives 32000 >> 8 = 125. There is
                // no clamp here, so constantAlpha must stay within 0 to 256.
                auto mix = [&](int c, int d) { return (c * constantAlpha + d * (256 - constantAlpha)) >> 8; };
                row[x] = qRgba(mix(red, qRed(p)), mix(green, qGreen(p)), mix(blue, qBlue(p)), mix(fourth, qAlpha(p)));
            }
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Timer table

QEvent::Type TTimerMessage::type()
{
    // Registered once on first use, so senders and receivers compare against the same number.
    static const QEvent::Type t = static_cast<QEvent::Type>(QEvent::registerEventType());
    return t;
}

class TTimerList::Dispatcher : public QObject
{
public:
    explicit Dispatcher(TTimerList *owner) : m_owner(owner) {}
    void timerEvent(QTimerEvent *event) override
    {
        auto it = m_owner->m_byQtId.find(event->timerId());
        if (it == m_owner->m_byQtId.end())
            return;
        // Copied because the handler may stop or restart its timer, which erases the entry that it
        // points to.
        const auto key = it->second;
        RunTreeGuarded([&] { m_owner->TimerProc(key.first, key.second); });
    }

private:
    TTimerList *m_owner;
};

TTimerList::TTimerList() : m_dispatcher(new Dispatcher(this)) {}

TTimerList::~TTimerList()
{
    // Destroying the QObject also stops the Qt timers still running on it.
    delete m_dispatcher;
}

TTimerList &TTimerList::Instance()
{
    // The dispatcher belongs to the thread that makes the first call, and Qt starts and stops an
    // object's timers from its own thread only.
    static TTimerList list;
    return list;
}

int TTimerList::SetTimer(QObject *window, int id, int interval, THandler handler)
{
    if (!window) {
        if (!handler)
            return 0;
        // Without a window the id passed in is ignored; the caller needs the returned one to stop
        // the timer with KillTimer.
        id = m_nextWindowlessId++;
    }
    const auto key = std::make_pair(window, id);
    auto &entry = m_entries[key];
    // Setting the same window and id again restarts the timer. The old Qt id must leave m_byQtId
    // too, as Qt may hand it out again for another timer.
    if (entry.qtTimerId)
        m_dispatcher->killTimer(entry.qtTimerId), m_byQtId.erase(entry.qtTimerId);
    entry.handler = std::move(handler);
    entry.control = window;
    entry.qtTimerId = m_dispatcher->startTimer(std::max(interval, 0));
    // On failure the entry stays with a Qt id of 0, which KillTimer treats as not running.
    if (entry.qtTimerId == 0)
        return 0;
    m_byQtId[entry.qtTimerId] = key;
    return id;
}

bool TTimerList::KillTimer(QObject *window, int id)
{
    auto it = m_entries.find({window, id});
    if (it == m_entries.end() || it->second.qtTimerId == 0)
        return false;
    m_dispatcher->killTimer(it->second.qtTimerId);
    m_byQtId.erase(it->second.qtTimerId);
    it->second.qtTimerId = 0;
    return true;
}

void TTimerList::TimerProc(QObject *window, int id)
{
    auto it = m_entries.find({window, id});
    if (it == m_entries.end())
        return;
    if (it->second.handler) {
        // Runs a copy, because the handler may call SetTimer for the same key and so replace the
        // stored function while it is executing.
        auto handler = it->second.handler;
        handler(id);
    } else if (it->second.control) {
        TTimerMessage message(id);
        // sendEvent returns after delivery, so the message can live on the stack.
        QCoreApplication::sendEvent(it->second.control, &message);
    }
}

// ---------------------------------------------------------------------------
// Image lists

QPixmap TCustomImageList::Pixmap(int index, QSize logicalSize, qreal devicePixelRatio) const
{
    if (index < 0 || index >= Count())
        return QPixmap();
    return Icon(index).pixmap(logicalSize, devicePixelRatio);
}

QIcon TImageList::Icon(int index) const
{
    if (index < 0 || index >= int(m_icons.size()))
        return QIcon();
    return m_icons[size_t(index)];
}

int TImageList::Add(const QIcon &icon)
{
    m_icons.push_back(icon);
    // Inside an update block the signal is put off: several additions lead to one Changed from
    // EndUpdate.
    if (m_updating)
        m_changed = true;
    else
        emit Changed();
    return int(m_icons.size()) - 1;
}

void TImageList::EndUpdate()
{
    // Blocks may nest, and the signal waits for the outermost one to close. A surplus call does
    // nothing. The flag is cleared before emitting, so a slot that starts another update begins
    // with a clean state.
    if (m_updating > 0 && --m_updating == 0 && m_changed) {
        m_changed = false;
        emit Changed();
    }
}

// ---------------------------------------------------------------------------

std::function<void(const std::exception &)> &TreeExceptionHandler()
{
    static std::function<void(const std::exception &)> handler = [](const std::exception &e) {
        qWarning("Tree control: %s", e.what());
    };
    return handler;
}

// Because of noexcept, a handler that throws ends the program. Exceptions not derived from
// std::exception reach it as a runtime_error.
void RunTreeGuarded(const std::function<void()> &f) noexcept
{
    try {
        f();
    } catch (const std::exception &e) {
        if (TreeExceptionHandler())
            TreeExceptionHandler()(e);
    } catch (...) {
        if (TreeExceptionHandler())
            TreeExceptionHandler()(std::runtime_error("unknown error"));
    }
}

bool IsDarkColor(QColor color)
{
    // The weights follow the eye's sensitivity: pure green gives 0.72 and counts as light, pure
    // blue 0.07 and counts as dark. For greys the border lies between 127 (dark) and 128 (light).
    const double luminance = (0.2126 * color.red() + 0.7152 * color.green() + 0.0722 * color.blue()) / 255.0;
    return luminance < 0.5;
}

bool IsDarkBackground(const QPalette &palette)
{
    return IsDarkColor(clWindow.resolve(palette));
}

} // namespace flowtally
