/*
 * Sets window manager properties of a widget's X11 window over the xcb connection that Qt already
 * holds. The setters return false without such a connection or a window, as under Wayland; true
 * means that the request was sent, not that the window manager honoured it. X11HideForRemap and
 * X11ShowAgain are a pair, called in that order: each first waits for the window manager to finish
 * the step before.
 */
#include "display/linux/GUI.Graph.Linux.h"

#include "display/linux/Linux.X11Panel.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace flowtally {

namespace {

xcb_connection_t *Connection()
{
    // The connection belongs to Qt and must not be closed here. It is null when Qt runs on a
    // platform plugin other than X11.
    if (!qGuiApp)
        return nullptr;
    auto *X11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return X11 ? X11->connection() : nullptr;
}

xcb_atom_t Atom(xcb_connection_t *C, const char *Name)
{
    // Each call is a round trip to the server. The 0 asks for the atom to be created if missing,
    // so XCB_ATOM_NONE comes back only when the request fails.
    xcb_intern_atom_reply_t *Reply =
        xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, uint16_t(strlen(Name)), Name), nullptr);
    if (!Reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t Result = Reply->atom;
    free(Reply);
    return Result;
}

// The root window's height in device pixels.
int RootHeight(xcb_connection_t *C)
{
    const xcb_setup_t *Setup = xcb_get_setup(C);
    const xcb_screen_iterator_t It = xcb_setup_roots_iterator(Setup);
    return It.rem ? It.data->height_in_pixels : 0;
}

} // namespace

bool X11SetDockType(QWidget *Window, bool Dock)
{
    xcb_connection_t *C = Connection();
    if (!C || !Window)
        return false;
    // winId() creates the native window if there is none yet, so the type can be set before the
    // first show.
    const auto Id = xcb_window_t(Window->winId());
    // The types stand in order of preference. A dock sends only the first; any other window adds
    // NORMAL for window managers that do not know UTILITY.
    const xcb_atom_t Types[] = {Atom(C, Dock ? "_NET_WM_WINDOW_TYPE_DOCK" : "_NET_WM_WINDOW_TYPE_UTILITY"),
                                Atom(C, "_NET_WM_WINDOW_TYPE_NORMAL")};
    xcb_change_property(C, XCB_PROP_MODE_REPLACE, Id, Atom(C, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                        Dock ? 1 : 2, Types);
    xcb_flush(C);
    return true;
}

bool X11SetStrut(QWidget *Window, TDockEdge Edge, const QRect &Rect)
{
    xcb_connection_t *C = Connection();
    if (!C || !Window)
        return false;
    const auto Id = xcb_window_t(Window->winId());
    const xcb_atom_t Partial = Atom(C, "_NET_WM_STRUT_PARTIAL");
    const xcb_atom_t Plain = Atom(C, "_NET_WM_STRUT");
    if (Edge == TDockEdge::None) {
        xcb_delete_property(C, Id, Partial);
        xcb_delete_property(C, Id, Plain);
        xcb_flush(C);
        return true;
    }
    const double Dpr = Window->devicePixelRatioF();
    // Struts are in device pixels and unsigned, so negative values become 0: at a ratio of 1.5, 30
    // gives 45 and -4 gives 0.
    const auto Px = [Dpr](int V) { return uint32_t(std::max(0L, std::lround(V * Dpr))); };
    // left, right, top, bottom, then the start and end of each along its edge.
    uint32_t Strut[12] = {};
    if (Edge == TDockEdge::Top) {
        // The space is measured from the screen's upper edge down to the bar's lower one: top 0
        // and height 30 reserve 30.
        Strut[2] = Px(Rect.top() + Rect.height());
        Strut[8] = Px(Rect.left());
        // The end is inclusive: left 0 and width 1920 at a ratio of 1 give 0 to 1919.
        Strut[9] = Px(Rect.left() + Rect.width()) - 1;
    } else {
        // Every edge other than None and Top is treated as the bottom, counted up from the root's
        // lower edge: root height 1080 and a bar at 1050 reserve 30.
        const long Root = RootHeight(C);
        Strut[3] = uint32_t(std::max(0L, Root - long(Px(Rect.top()))));
        Strut[10] = Px(Rect.left());
        Strut[11] = Px(Rect.left() + Rect.width()) - 1;
    }
    xcb_change_property(C, XCB_PROP_MODE_REPLACE, Id, Partial, XCB_ATOM_CARDINAL, 32, 12, Strut);
    // The older property has only the four widths, which are the first four values of the same
    // array.
    xcb_change_property(C, XCB_PROP_MODE_REPLACE, Id, Plain, XCB_ATOM_CARDINAL, 32, 4, Strut);
    xcb_flush(C);
    return true;
}

bool X11SetLockedFunctions(QWidget *Window, bool Locked, bool Framed)
{
    xcb_connection_t *C = Connection();
    if (!C || !Window)
        return false;
    // The flags say which of the following fields count. Locked leaves just the close function, so
    // a window manager that follows these hints offers no moving, resizing or minimising.
    enum : uint32_t { HintFunctions = 1, HintDecorations = 2, FuncAll = 1, FuncClose = 32, DecorAll = 1 };
    // flags, functions, decorations, input mode, status
    const uint32_t Hints[5] = {HintFunctions | HintDecorations, Locked ? uint32_t(FuncClose) : uint32_t(FuncAll),
                               Framed ? uint32_t(DecorAll) : 0u, 0, 0};
    const xcb_atom_t Motif = Atom(C, "_MOTIF_WM_HINTS");
    xcb_change_property(C, XCB_PROP_MODE_REPLACE, xcb_window_t(Window->winId()), Motif, Motif, 32, 5, Hints);
    xcb_flush(C);
    return true;
}

bool X11SetSkipTaskbar(QWidget *Window, bool Skip)
{
    xcb_connection_t *C = Connection();
    if (!C || !Window)
        return false;
    const auto Id = xcb_window_t(Window->winId());
    const xcb_atom_t State = Atom(C, "_NET_WM_STATE");
    const xcb_atom_t SkipTaskbar = Atom(C, "_NET_WM_STATE_SKIP_TASKBAR");
    if (State == XCB_ATOM_NONE || SkipTaskbar == XCB_ATOM_NONE)
        return false;
    // The window's present states, the one asked for added or taken out.
    std::vector<xcb_atom_t> States;
    if (xcb_get_property_reply_t *Reply = xcb_get_property_reply(
            C, xcb_get_property(C, 0, Id, State, XCB_ATOM_ATOM, 0, 64), nullptr)) {
        // An absent property has format 0 and leaves the list empty. The length is in bytes, four
        // to an atom.
        if (Reply->format == 32) {
            const auto *Data = static_cast<const xcb_atom_t *>(xcb_get_property_value(Reply));
            States.assign(Data, Data + xcb_get_property_value_length(Reply) / 4);
        }
        free(Reply);
    }
    const bool Has = std::find(States.begin(), States.end(), SkipTaskbar) != States.end();
    if (Skip && !Has)
        States.push_back(SkipTaskbar);
    else if (!Skip && Has)
        States.erase(std::remove(States.begin(), States.end(), SkipTaskbar), States.end());
    // The whole list is written back, so other states survive. The property counts for the next
    // time the window is mapped, the request below for a window already mapped.
    xcb_change_property(C, XCB_PROP_MODE_REPLACE, Id, State, XCB_ATOM_ATOM, 32, uint32_t(States.size()),
                        States.data());
    // A mapped window: the window manager owns the state and changes it on
    // request.
    X11RequestWindowState(C, Id, State, SkipTaskbar, Skip);
    xcb_flush(C);
    return true;
}

bool X11SetKeepAbove(QWidget *Window, bool Above)
{
    xcb_connection_t *C = Connection();
    // Without this test winId() would create a native window just to ask for its state.
    if (!C || !Window || !Window->testAttribute(Qt::WA_WState_Created))
        return false;
    const xcb_atom_t State = Atom(C, "_NET_WM_STATE");
    const xcb_atom_t KeepAbove = Atom(C, "_NET_WM_STATE_ABOVE");
    if (State == XCB_ATOM_NONE || KeepAbove == XCB_ATOM_NONE)
        return false;
    X11RequestWindowState(C, xcb_window_t(Window->winId()), State, KeepAbove, Above);
    xcb_flush(C);
    return true;
}

namespace {

// Asks Done again every few milliseconds until it holds or half a second
// has passed: the window manager's answer to a map or an unmap.
void PollX11(const std::function<bool()> &Done)
{
    // Blocks the calling thread, but a condition that already holds costs no sleep.
    QElapsedTimer Clock;
    Clock.start();
    while (!Done() && Clock.elapsed() < 500)
        QThread::msleep(5);
}

// The window manager's state of a window (WM_STATE): 0 Withdrawn, 1 Normal,
// 3 Iconic; 0 when the window has none.
uint32_t WmStateOf(xcb_connection_t *C, xcb_window_t Id)
{
    const xcb_atom_t WmState = Atom(C, "WM_STATE");
    uint32_t State = 0;
    if (WmState == XCB_ATOM_NONE)
        return State;
    if (xcb_get_property_reply_t *Reply =
            xcb_get_property_reply(C, xcb_get_property(C, 0, Id, WmState, WmState, 0, 2), nullptr)) {
        if (Reply->format == 32 && xcb_get_property_value_length(Reply) >= 4)
            State = *static_cast<const uint32_t *>(xcb_get_property_value(Reply));
        free(Reply);
    }
    return State;
}

} // namespace

void X11HideForRemap(QWidget *Window)
{
    xcb_connection_t *C = Connection();
    if (C && Window->isVisible() && Window->testAttribute(Qt::WA_WState_Created)) {
        const auto Id = xcb_window_t(Window->winId());
        PollX11([&] {
            xcb_get_window_attributes_reply_t *Reply =
                xcb_get_window_attributes_reply(C, xcb_get_window_attributes(C, Id), nullptr);
            // A missing reply ends the wait too, since nothing more can be learnt about the
            // window.
            const bool Mapped = !Reply || Reply->map_state == XCB_MAP_STATE_VIEWABLE;
            free(Reply);
            // A minimised window stays unmapped: nothing to wait for.
            return Mapped || WmStateOf(C, Id) == 3;
        });
    }
    Window->hide();
}

void X11ShowAgain(QWidget *Window)
{
    xcb_connection_t *C = Connection();
    if (C && Window->testAttribute(Qt::WA_WState_Created)) {
        const auto Id = xcb_window_t(Window->winId());
        // WM_STATE is withdrawn or gone once the window manager has dealt with the unmap. Mapping
        // earlier could let it miss that the window was ever hidden.
        PollX11([&] { return WmStateOf(C, Id) == 0; });
    }
    Window->show();
}

} // namespace flowtally
