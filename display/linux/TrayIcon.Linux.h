#pragma once
// The tray icon on Linux, through QSystemTrayIcon (an XEmbed tray on X11, or
// a StatusNotifierItem host). Hover is reported only where the tray embeds
// the icon's own window (XEmbed); elsewhere SupportsHover() is false.
#include "display/SystemTrayIcon.h"

#include <QSet>
#include <QSystemTrayIcon>
#include <QTimer>

class QScreen;

namespace flowtally {

class TTrayIcon : public TSystemTrayIcon
{
    Q_OBJECT
public:
    explicit TTrayIcon(QObject *AOwner, QSize IconSize = {});
    ~TTrayIcon() override;

    bool SupportsClick() const override { return true; }
    bool SupportsHover() const override { return !m_trayWindow.isNull(); }

    // True: the tray shows no tooltip of its own (the owner's hover pop-up
    // takes its place); false: the tooltip shows the application title.
    bool CustomTooltip() const override { return m_customTooltip; }
    void SetCustomTooltip(bool Value) override;

    // The window that an XEmbed tray holds; none with other trays or none.
    QWidget *TrayWindow() const override { return m_trayWindow; }

protected:
    void IconChanged() override;
    void DoSetVisible(bool Value) override;
    void PopupMenuChanged() override;
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    void UpdateIcon();
    void UpdateTooltip();
    void ShowInTray();
    void HookTrayWindow(QWidget *Window);
    void Activated(QSystemTrayIcon::ActivationReason Reason);
    void HoverRested();
    Q_SLOT void TrayHostChanged();

    QSystemTrayIcon *m_tray;
    QPointer<QWidget> m_trayWindow;
    QTimer m_hoverTimer;
    bool m_customTooltip = false;
    bool m_clickArmed = false;
    bool m_popupOpen = false;
};

} // namespace flowtally
