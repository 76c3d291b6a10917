#pragma once
// The rate window on the desktop's panel as the main window drives it.
// Linux has no taskbar that takes a foreign child window, so the element
// keeps a borderless dock-type window of its own above the panel of the
// chosen monitor, in the place just before the panel's tray icons (or at
// the panel's end when it has none), and follows the panel: X11 events tell
// it when the panel moves or changes size (ConfigureNotify), when tray icons
// come and go, and when the panel is replaced (a new window in the window
// manager's list, the tray selection changing owner); nothing is polled.
// The window stays above its panel: the window manager is asked to keep it
// in its top layer, and whenever a top-level window is restacked (a click on
// the panel raises it) and the panel has come above, the window is put back
// above it at once.
// Off X11 (Wayland, no panel) no window is made and the creation callback
// never runs.
#include "display/GUI.Taskbar.h"

#include <QObject>
#include <QRect>

#include <cstdint>
#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace flowtally {

class TfmTaskbar;
class TX11Panels;

class TTaskbarElement : public QObject, public TTaskbarWindow
{
public:
    using TCreated = std::function<void(TTaskbarElement *Element)>;

    explicit TTaskbarElement(TCreated OnCreate);
    ~TTaskbarElement() override;

    bool WindowExists() const override { return Form != nullptr; }
    void ApplySettings() override;
    // Places the window on its panel.
    void Position() override;
    // Builds the window anew, as after a panel restart.
    void Recreate();
    // Placed through UI Automation: never on Linux.
    bool IsUIAMode() const override { return false; }
    bool CanAnchorLeft() const override { return false; }
    bool CanAnchorRight() const override { return false; }

    bool Vertical = false;
    std::unique_ptr<TfmTaskbar> Form;
    uint32_t TaskbarWnd = 0;
    bool IsPrimary = false;
    int Width = 0;
    int Height = 0;
    // Windows made so far.
    int FormsCreated = 0;

    // The place of a window of Size pixels along the panel: just before the
    // tray (or the panel's end when Tray is empty), never beyond the panel's
    // start; across, the panel's full depth.
    static QRect AreaBeforeTray(const QRect &Panel, const QRect &Tray, bool Vertical, int Size);
    // The window's bounds in that place: 2 pixels of margin at both sides
    // across the panel.
    static QRect FormBounds(const QRect &Area, bool Vertical);

private:
    void Ready();
    void Rebuild(bool Force);
    void Locate();
    void CreateForm();
    void Remove();
    bool IsVertical(QRect *Panel = nullptr);
    void SizeChanged(QObject *Sender);
    void ReadSize();
    void SaveSize();
    void ReadEvents();
    void ReadQueuedEvents();
    // Puts the window back above its panel when the panel covers it.
    void KeepAbovePanel();
    void ScheduleRebuild(bool Force);
    bool WantsTranslucency() const;

    TCreated m_onCreate;
    bool m_created = false;
    std::unique_ptr<TX11Panels> m_x;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_rebuildTimer = nullptr;
    QTimer *m_positionTimer = nullptr;
    bool m_forceRebuild = false;
    // Restacks asked for since the window was last seen above its panel: a
    // window manager that refuses them is not asked again and again.
    int m_restacks = 0;
};

} // namespace flowtally
