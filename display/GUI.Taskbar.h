#pragma once
// The rate window on the desktop's panel, as the main window drives it: made
// while the setting is on, told when the settings change, placed on its
// panel, refreshed once a second. The Linux implementation is
// display/linux/GUI.Linux.Taskbar (the element) and
// display/linux/GUI.Linux.Taskbar.Form (its window).
#include <QPointer>

#include <functional>
#include <memory>

class QMenu;
class QObject;
class QWidget;

namespace flowtally {

// What the main window lends the taskbar window; missing ones do nothing.
struct TTaskbarHost
{
    std::function<void()> Click;           // the tray icon's click action
    std::function<void()> ShowHoverPopup;
    std::function<void()> CloseHoverPopup;
    QPointer<QMenu> Menu;                  // the tray icon's menu
};
TTaskbarHost &TaskbarHost();

class TTaskbarWindow
{
public:
    virtual ~TTaskbarWindow() = default;

    virtual bool WindowExists() const = 0;
    virtual void ApplySettings() = 0;
    // Places the window on its panel.
    virtual void Position() = 0;
    // Placed through UI Automation.
    virtual bool IsUIAMode() const = 0;
    virtual bool CanAnchorLeft() const = 0;
    virtual bool CanAnchorRight() const = 0;
};

// The platform's taskbar element; OnCreate runs each time its window has
// been made (never where the desktop has no panel to hold one).
std::unique_ptr<TTaskbarWindow> CreateTaskbarElement(std::function<void(TTaskbarWindow *Element)> OnCreate);
// Once a second from the main loop: every taskbar window shows the rates
// that Sender has read.
void RefreshTaskbarWindows(QObject *Sender);
// Whether Window is a taskbar window (it shows no wording).
bool IsTaskbarWindow(const QWidget *Window);

} // namespace flowtally
