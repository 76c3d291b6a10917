#pragma once
// The small rate window on the desktop's panel: the download and upload
// rates in two lines and, when there is room, a small graph of the last
// minutes drawn by a hidden histogram. The 10-pixel strip at its free end
// resizes it; a click acts like a click on the tray icon, the context menu
// is the tray icon's menu, and resting the pointer on it opens the hover
// pop-up.
#include <QColor>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include "display/GUI.Instances.h"
#include "display/GUI.Taskbar.h"

#include <functional>

class QTimer;

namespace flowtally {

class THistogram;

class TfmTaskbar : public QWidget, public gui::TInstances<TfmTaskbar>
{
    Q_OBJECT
public:
    // Translucent: the window has an alpha channel (a compositor runs).
    // PanelColour: the background when Transparent is on without one.
    TfmTaskbar(bool Vertical, bool Translucent, const QColor &PanelColour);
    ~TfmTaskbar() override;

    enum THitEdge { heNone, heTop, heLeft, heRight };

    bool Vertical;
    bool Translucent;
    QColor PanelColour;
    THistogram *Histogram;
    bool GraphFits = false;
    bool EdgeHot = false;
    bool HoverShown = false;
    QPoint LastCursorPos;
    bool Clicked = false;
    QTimer *tmHoverTimer;
    // The size changed by the user: called while the edge is dragged with
    // the form as Sender and once with null when the drag ends.
    std::function<void(QObject *Sender)> OnResize;

    void ApplySettings();
    // Once a second from the main loop.
    void Refresh(QObject *Sender);
    // The edge under a point of the client area.
    THitEdge HitTest(const QPoint &P) const;
    // The window's picture as a paint draws it.
    QImage Render();

protected:
    void paintEvent(QPaintEvent *Event) override;
    void mousePressEvent(QMouseEvent *Event) override;
    void mouseMoveEvent(QMouseEvent *Event) override;
    void mouseReleaseEvent(QMouseEvent *Event) override;
    void contextMenuEvent(QContextMenuEvent *Event) override;
    void leaveEvent(QEvent *Event) override;

private:
    void tmHoverTimerTimer();
    void FormClick();
    void SetEdgeHot(bool Hot);

    THitEdge m_dragEdge = heNone;
    QPoint m_pressGlobal;
    QRect m_pressGeometry;
    bool m_pressed = false;
};

} // namespace flowtally
