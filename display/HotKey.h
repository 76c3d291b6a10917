#pragma once
// The field in which the user types a key combination for a global hot key.
// It shows the combination as the desktop writes shortcuts and keeps a
// caret at its left while it has the focus. Only keys of the hot-key
// layer's key table can be taken; a key alone gets Ctrl added.
#include "display/GlobalHotKey.h"

#include <QBasicTimer>
#include <QWidget>

namespace flowtally {

class THotKey : public QWidget
{
    Q_OBJECT
public:
    explicit THotKey(QWidget *Owner = nullptr);

    // The combination shown; 0 = none. Read and written directly.
    TShortCut HotKey = 0;

    // The caret is shown (the field has the focus).
    bool CaretVisible() const { return m_caret; }
    QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent *Event) override;
    void mousePressEvent(QMouseEvent *Event) override;
    void focusInEvent(QFocusEvent *Event) override;
    void focusOutEvent(QFocusEvent *Event) override;
    void paintEvent(QPaintEvent *Event) override;
    void timerEvent(QTimerEvent *Event) override;

private:
    bool m_caret = false;
    bool m_caretOn = false; // blink phase
    QBasicTimer m_blink;
};

} // namespace flowtally
