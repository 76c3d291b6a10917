#pragma once
// What a window asks of the window manager: to be a dock along a monitor's
// top or bottom edge with the space reserved (a strut), to offer no move or
// size commands while locked, no taskbar button, staying above. The X11
// implementation is display/linux/GUI.WindowManager.Linux.cpp; elsewhere
// (Wayland, the offscreen platform) these calls do nothing and answer false.
#include <QRect>

#include <functional>

class QWidget;

namespace flowtally {

enum class TDockEdge { None, Top, Bottom };

// Marks the window as a dock (or as an ordinary tool window again). The
// window manager reads the type when the window is mapped, so the caller
// sets it while the window is hidden.
bool WmSetDockType(QWidget *Window, bool Dock);
// Reserves Rect (logical pixels, the window's place along its monitor's
// edge) for the window, or removes the reservation for TDockEdge::None.
bool WmSetStrut(QWidget *Window, TDockEdge Edge, const QRect &Rect);
// Locked: the window manager offers closing only; else every function.
// Framed tells whether the window keeps its title bar and border.
bool WmSetLockedFunctions(QWidget *Window, bool Locked, bool Framed);
// No taskbar button (_NET_WM_STATE_SKIP_TASKBAR). Qt writes the state of
// a window itself when it maps it, so on a mapped window the change is
// asked of the window manager, as the standard wants; the property is set
// too for a window manager that reads it at a later map.
bool WmSetSkipTaskbar(QWidget *Window, bool Skip);
// Keeps a mapped window above ordinary windows (_NET_WM_STATE_ABOVE) or
// lets it stand among them, asked of the window manager; Qt's own flags
// and the window's type are left as they are.
bool WmSetKeepAbove(QWidget *Window, bool Above);
// Changes what the window manager reads only when a window is mapped (its
// type, its frame): a shown window is hidden, Change runs, and the window
// is shown again, then After runs. The window manager must follow each
// step, or it may see the new map before it has let go of the window and
// leave it unmapped: a window just shown is hidden once the window manager
// has mapped it (or made it iconic), and shown again once it has withdrawn
// it (ICCCM: WM_STATE gone or Withdrawn). Those answers are waited for as
// events, each at most half a second, while the event loop runs: the call
// returns at once. A window that is not shown runs Change and After at
// once; so does every window where there is no X11 (hidden and shown again
// around Change). A remap asked for while one is under way joins it. Until
// it is hidden, the window keeps the place the program last gave it: a
// place the window manager reports meanwhile (the answer to an older
// request) is not taken for one.
void WmRemap(QWidget *Window, std::function<void()> Change, std::function<void()> After = {});
// Whether a remap of the window is under way.
bool WmRemapping(const QWidget *Window);

} // namespace flowtally
