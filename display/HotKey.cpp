/*
 * An input field that records the key combination pressed in it as a 16-bit shortcut and shows it
 * as text. keyPressEvent turns the Qt event into a key code and flags with the lookups of
 * GlobalHotKey and stores the result in HotKey, where 0 means none. The focus and timer handlers
 * only run the blinking caret, which paintEvent draws beside the text.
 */
#include "display/HotKey.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QTimerEvent>

namespace flowtally {

namespace {

// Keys that only modify others; pressed alone they are no hot key.
bool IsModifierKey(int key)
{
    // Several of these, such as Caps Lock and Super, do have entries in the key table, so without
    // this test they would be stored as hot keys.
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
        return true;
    default:
        return false;
    }
}

} // namespace

THotKey::THotKey(QWidget *Owner) : QWidget(Owner)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

QSize THotKey::sizeHint() const
{
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("Ctrl+Alt+Shift+Meta+F12")) + 12,
                 fontMetrics().height() + 8);
}

void THotKey::keyPressEvent(QKeyEvent *Event)
{
    const int key = Event->key();
    // Tab is never recorded, whatever modifiers are held.
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        QWidget::keyPressEvent(Event);
        return;
    }
    // Leaves out KeypadModifier, so Delete on the keypad also counts as pressed without modifiers
    // and clears the field.
    const Qt::KeyboardModifiers held =
        Event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && held == Qt::NoModifier) {
        HotKey = 0;
    } else if (!IsModifierKey(key)) {
        std::uint8_t vk = VirtualKeyFromQtKey(key, Event->modifiers());
        // A shifted symbol ("!" on the 1 key) names no key of the table; the
        // key symbol of the X event may.
        if (vk == 0 && Event->nativeVirtualKey() != 0)
            vk = VirtualKeyFromKeySym(Event->nativeVirtualKey());
        TShortCut flags = ModifierFlags(held);
        // A recorded shortcut always has a modifier: G alone is stored as Ctrl+G, 0x47 | 0x4000 =
        // 0x4047.
        if (flags == 0)
            flags = scCtrl;
        const TShortCut shortCut = TShortCut(vk | flags);
        // A key without a code or a text leaves the former hot key in place.
        if (vk != 0 && !ShortCutToText(shortCut).isEmpty())
            HotKey = shortCut;
    }
    // Ignored keys and lone modifiers are accepted too, so they don't travel on to the parent.
    Event->accept();
    update();
}

void THotKey::mousePressEvent(QMouseEvent *Event)
{
    QWidget::mousePressEvent(Event);
    if (focusPolicy() & Qt::ClickFocus)
        setFocus(Qt::MouseFocusReason);
}

void THotKey::focusInEvent(QFocusEvent *Event)
{
    QWidget::focusInEvent(Event);
    // m_caret says that the field has the focus, m_caretOn which half of the blink is showing.
    m_caret = m_caretOn = true;
    const int flash = QApplication::cursorFlashTime();
    // The flash time covers one full on-off cycle, so 1000 ms means a change every 500. At zero or
    // below no timer runs and the caret stays lit.
    if (flash > 0)
        m_blink.start(flash / 2, this);
    update();
}

void THotKey::focusOutEvent(QFocusEvent *Event)
{
    m_blink.stop();
    m_caret = m_caretOn = false;
    update();
    QWidget::focusOutEvent(Event);
}

void THotKey::timerEvent(QTimerEvent *Event)
{
    if (Event->timerId() != m_blink.timerId()) {
        QWidget::timerEvent(Event);
        return;
    }
    m_caretOn = !m_caretOn;
    // Repaints just the caret's column; x and width must match the caret rectangle in paintEvent.
    update(QRect(2, 0, 1, height()));
}

void THotKey::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QPalette &pal = palette();
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    p.fillRect(rect(), pal.color(group, QPalette::Base));
    p.setPen(pal.color(QPalette::Disabled, QPalette::Text));
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    if (HotKey != 0) {
        p.setPen(pal.color(group, QPalette::Text));
        // The text starts at 5, clear of the caret at 2.
        p.drawText(QRect(5, 0, width() - 5, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   ShortCutToText(HotKey));
    }
    // The caret: one pixel wide, the height less 4, at the left.
    if (m_caret && m_caretOn)
        p.fillRect(QRect(2, 2, 1, std::max(0, height() - 4)), pal.color(group, QPalette::Text));
}

} // namespace flowtally
