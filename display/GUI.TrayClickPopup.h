#pragma once
// The small pop-up beside the tray: a bold title and a few lines of live
// figures that its creator fills through a callback, refreshed once a second
// by the main loop and closed at the eleventh second or by a click.
#include "display/GUI.Instances.h"
#include "display/GUI.Taskbar.Multimon.h"
#include "engine/OSUtil.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace flowtally {

class TLineInfo
{
public:
    QString Text;
    TColor Color = clNone;
    // Not 0: a separator is drawn under the line (unless it is the last).
    quint8 Flags = 0;
};

class TPopupInfo : public QWidget
{
    Q_OBJECT
public:
    using TGetLineEvent = std::function<void(TPopupInfo *Sender, int Index, TLineInfo &Line)>;
    using TBeforeUpdateEvent = std::function<void(TPopupInfo *Sender)>;

    TPopupInfo(QWidget *Owner, const QString &FontName, int FontHeight);

    QString Title;
    std::vector<TLineInfo> Lines;
    QString FontName;
    int FontHeight = 0;
    // The kind number its creator stores for its own callback.
    int Tag = 0;
    TGetLineEvent OnGetLine;
    TBeforeUpdateEvent OnBeforeUpdate;

    void AddLines(int Count);
    // Every line anew through OnGetLine, then a repaint.
    void UpdateLines();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *Event) override;
    void mouseReleaseEvent(QMouseEvent *Event) override;

private:
    QFont LineFont(bool Bold) const;
};

// Where a pop-up of Size opens: beside the panel Panel lying along Edge,
// centred on the pointer along the panel and kept within the panel's
// length (its start wins when the pop-up is longer than the panel); with
// no panel, its top-left corner at the pointer.
QPoint TrayPopupPlace(const QSize &Size, const QPoint &Cursor, const QRect *Panel, TPanelEdge Edge);

class TfmTrayClickPopup : public QWidget, public gui::TInstances<TfmTrayClickPopup>
{
    Q_OBJECT
public:
    explicit TfmTrayClickPopup(QWidget *Owner = nullptr);

    int TickCount = 0;
    TPopupInfo *Info;

    // Once a second: ten refreshes, then closed.
    void Tick(QObject *Sender);

    // The first open pop-up; null when none.
    static TfmTrayClickPopup *FindOpen();

protected:
    void showEvent(QShowEvent *Event) override;
};

} // namespace flowtally
