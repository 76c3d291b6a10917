#pragma once
// The program's icon in the desktop's notification area, as the main window
// uses it: beside the picture, the click and the menu, the pointer resting
// on the icon and leaving it (for the hover pop-up) and whether the tray's
// own tooltip gives way to that pop-up. The Linux implementation is
// display/linux/TrayIcon.Linux.
#include "display/TrayIcon.h"

class QWidget;

namespace flowtally {

class TSystemTrayIcon : public TCustomTrayIcon
{
public:
    using TCustomTrayIcon::TCustomTrayIcon;

    // True: the tray shows no tooltip of its own (the owner's hover pop-up
    // takes its place); false: the tooltip shows the application title.
    virtual bool CustomTooltip() const = 0;
    virtual void SetCustomTooltip(bool Value) = 0;
    // The window the tray embeds for the icon, where it embeds one.
    virtual QWidget *TrayWindow() const = 0;

    // The pointer rests on the icon / has left it (only where
    // SupportsHover()).
    TNotifyEvent OnPopupOpen;
    TNotifyEvent OnPopupClose;
};

// The platform's tray icon, a child of Owner. IconSize empty: the style's
// small icon size.
TSystemTrayIcon *CreateSystemTrayIcon(QObject *Owner, QSize IconSize = {});

} // namespace flowtally
