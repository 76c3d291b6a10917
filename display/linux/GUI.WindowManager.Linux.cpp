#include "display/GUI.WindowManager.h"

#include "display/linux/Linux.X11Panel.h"

#include <QAbstractNativeEventFilter>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QTimer>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace flowtally {

namespace {

xcb_connection_t *Connection()
{
    if (!qGuiApp)
        return nullptr;
    auto *X11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return X11 ? X11->connection() : nullptr;
}

xcb_atom_t Atom(xcb_connection_t *C, const char *Name)
{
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

bool WmSetDockType(QWidget *Window, bool Dock)
{
    xcb_connection_t *C = Connection();
    if (!C || !Window)
        return false;
    const auto Id = xcb_window_t(Window->winId());
    const xcb_atom_t Types[] = {Atom(C, Dock ? "_NET_WM_WINDOW_TYPE_DOCK" : "_NET_WM_WINDOW_TYPE_UTILITY"),
                                Atom(C, "_NET_WM_WINDOW_TYPE_NORMAL")};
    xcb_change_property(C, XCB_PROP_MODE_REPLACE, Id, Atom(C, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                        Dock ? 1 : 2, Types);
    xcb_flush(C);
    return true;
}

bool WmSetStrut(QWidget *Window, TDockEdge Edge, const QRect &Rect)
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
    const auto Px = [Dpr](int V) { return uint32_t(std::max(0L, std::lround(V * Dpr))); };
    // left, right, top, bottom, then the start and end of each along its edge.
    uint32_t Strut[12] = {};
    if (Edge == TDockEdge::Top) {
        Strut[2] = Px(Rect.top() + Rect.height());
        Strut[8] = Px(Rect.left());
        Strut[9] = Px(Rect.left() + Rect.width()) - 1;
    } else {
        const long Root = RootHeight(C);
        Strut[3] = uint32_t(std::max(0L, Root - long(Px(Rect.top()))));
        Strut[10] = Px(Rect.left());
        Strut[11] = Px(Rect.left() + Rect.width()) - 1;
    }
    xcb_change_property(C, XCB_PROP_MODE_REPLACE, Id, Partial, XCB_ATOM_CARDINAL, 32, 12, Strut);
    xcb_change_property(C, XCB_PROP_MODE_REPLACE, Id, Plain, XCB_ATOM_CARDINAL, 32, 4, Strut);
    xcb_flush(C);
    return true;
}

bool WmSetLockedFunctions(QWidget *Window, bool Locked, bool Framed)
{
    xcb_connection_t *C = Connection();
    if (!C || !Window)
        return false;
    enum : uint32_t { HintFunctions = 1, HintDecorations = 2, FuncAll = 1, FuncClose = 32, DecorAll = 1 };
    // flags, functions, decorations, input mode, status
    const uint32_t Hints[5] = {HintFunctions | HintDecorations, Locked ? uint32_t(FuncClose) : uint32_t(FuncAll),
                               Framed ? uint32_t(DecorAll) : 0u, 0, 0};
    const xcb_atom_t Motif = Atom(C, "_MOTIF_WM_HINTS");
    xcb_change_property(C, XCB_PROP_MODE_REPLACE, xcb_window_t(Window->winId()), Motif, Motif, 32, 5, Hints);
    xcb_flush(C);
    return true;
}

bool WmSetSkipTaskbar(QWidget *Window, bool Skip)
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
    xcb_change_property(C, XCB_PROP_MODE_REPLACE, Id, State, XCB_ATOM_ATOM, 32, uint32_t(States.size()),
                        States.data());
    // A mapped window: the window manager owns the state and changes it on
    // request.
    X11RequestWindowState(C, Id, State, SkipTaskbar, Skip);
    xcb_flush(C);
    return true;
}

bool WmSetKeepAbove(QWidget *Window, bool Above)
{
    xcb_connection_t *C = Connection();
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

// How long the window manager is given to answer a map or an unmap.
constexpr int kWindowManagerMs = 500;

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

// Mapped by the window manager, or kept unmapped as a minimised window.
bool MappedOrIconic(xcb_connection_t *C, xcb_window_t Id)
{
    xcb_get_window_attributes_reply_t *Reply =
        xcb_get_window_attributes_reply(C, xcb_get_window_attributes(C, Id), nullptr);
    const bool Mapped = !Reply || Reply->map_state == XCB_MAP_STATE_VIEWABLE;
    free(Reply);
    return Mapped || WmStateOf(C, Id) == 3;
}

class TX11Remap;

// The X events that may be the window manager's answer to a window being
// remapped (its map, its unmap, a change of its WM_STATE): each has that
// remap look again, from the event loop.
class TRemapEvents : public QAbstractNativeEventFilter
{
public:
    QHash<xcb_window_t, TX11Remap *> Remaps;

    bool nativeEventFilter(const QByteArray &Type, void *Message, qintptr *) override;
};

TRemapEvents &RemapEvents()
{
    static TRemapEvents *Events = [] {
        auto *E = new TRemapEvents;
        qGuiApp->installNativeEventFilter(E);
        return E;
    }();
    return *Events;
}

// One remap of a window under way: first waiting for the window manager to
// have mapped the window, then, the window hidden and changed, for it to
// have withdrawn it.
class TX11Remap : public QObject
{
public:
    TX11Remap(QWidget *Window, xcb_connection_t *C)
        : QObject(Window), m_window(Window), m_connection(C), m_place(Window->geometry())
    {
        Window->installEventFilter(this);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &TX11Remap::Step);
        Watch(xcb_window_t(Window->winId()));
    }
    ~TX11Remap() override { Unwatch(); }

    // The class has no meta-object of its own, so findChild would take any
    // child for one: the children are asked by their C++ type.
    static TX11Remap *Of(const QWidget *Window)
    {
        for (QObject *Child : Window->children())
            if (auto *Remap = dynamic_cast<TX11Remap *>(Child))
                return Remap;
        return nullptr;
    }

    // Change runs once the window is hidden (at once when it is already),
    // After once it is shown again.
    void Join(std::function<void()> Change, std::function<void()> After)
    {
        if (Change) {
            if (m_hidden)
                Change();
            else
                m_changes.push_back(std::move(Change));
        }
        if (After)
            m_afters.push_back(std::move(After));
    }

    void Start()
    {
        m_timer.start(kWindowManagerMs);
        Check();
    }

    // Goes on when the window manager has answered.
    void Check()
    {
        if (m_done)
            return;
        if (m_hidden ? WmStateOf(m_connection, m_id) == 0 : MappedOrIconic(m_connection, m_id))
            Step();
    }

protected:
    // Until the window is hidden, the place it keeps is the one the program
    // last gave it. What the window manager reports meanwhile may answer an
    // older request, or have been read while it was still framing the
    // window, and is no request of the program's: its events come from the
    // window system (spontaneous), the program's do not.
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        if (Watched == m_window && !m_hidden && !Event->spontaneous() &&
            (Event->type() == QEvent::Move || Event->type() == QEvent::Resize))
            m_place = m_window->geometry();
        return false;
    }

private:
    // The next step: the window manager answered, or was given up on.
    void Step()
    {
        if (m_done)
            return;
        if (m_hidden) {
            Finish(true);
            return;
        }
        m_hidden = true;
        const bool Shown = m_window->isVisible();
        m_window->hide();
        // Where the program last put the window, whatever the window manager
        // reported meanwhile.
        if (m_window->geometry() != m_place)
            m_window->setGeometry(m_place);
        for (const std::function<void()> &Change : std::exchange(m_changes, {}))
            Change();
        // Hidden by someone else meanwhile (closed): it stays hidden.
        if (!Shown) {
            Finish(false);
            return;
        }
        // A change may have made the native window anew.
        Watch(xcb_window_t(m_window->winId()));
        m_timer.start(kWindowManagerMs);
        Check();
    }

    void Finish(bool Show)
    {
        m_done = true;
        m_timer.stop();
        m_window->removeEventFilter(this);
        Unwatch();
        // Out of the window's children at once: a remap asked for from now
        // on is a new one.
        setParent(nullptr);
        deleteLater();
        if (Show)
            m_window->show();
        for (const std::function<void()> &After : std::exchange(m_afters, {}))
            After();
    }

    void Watch(xcb_window_t Id)
    {
        Unwatch();
        m_id = Id;
        RemapEvents().Remaps.insert(m_id, this);
    }
    void Unwatch()
    {
        if (m_id != XCB_WINDOW_NONE && RemapEvents().Remaps.value(m_id) == this)
            RemapEvents().Remaps.remove(m_id);
        m_id = XCB_WINDOW_NONE;
    }

    QWidget *m_window;
    xcb_connection_t *m_connection;
    xcb_window_t m_id = XCB_WINDOW_NONE;
    QRect m_place;
    QTimer m_timer{this};
    bool m_hidden = false;
    bool m_done = false;
    std::vector<std::function<void()>> m_changes;
    std::vector<std::function<void()>> m_afters;
};

bool TRemapEvents::nativeEventFilter(const QByteArray &Type, void *Message, qintptr *)
{
    if (Remaps.isEmpty() || Type != "xcb_generic_event_t")
        return false;
    const auto *Event = static_cast<const xcb_generic_event_t *>(Message);
    xcb_window_t Id = XCB_WINDOW_NONE;
    switch (Event->response_type & 0x7F) {
    case XCB_MAP_NOTIFY: Id = reinterpret_cast<const xcb_map_notify_event_t *>(Event)->window; break;
    case XCB_UNMAP_NOTIFY: Id = reinterpret_cast<const xcb_unmap_notify_event_t *>(Event)->window; break;
    case XCB_PROPERTY_NOTIFY: Id = reinterpret_cast<const xcb_property_notify_event_t *>(Event)->window; break;
    default: return false;
    }
    if (TX11Remap *Remap = Remaps.value(Id))
        QMetaObject::invokeMethod(Remap, &TX11Remap::Check, Qt::QueuedConnection);
    return false;
}

} // namespace

void WmRemap(QWidget *Window, std::function<void()> Change, std::function<void()> After)
{
    if (TX11Remap *Remap = TX11Remap::Of(Window)) {
        Remap->Join(std::move(Change), std::move(After));
        return;
    }
    xcb_connection_t *C = Connection();
    const bool Visible = Window->isVisible();
    if (!C || !Visible || !Window->testAttribute(Qt::WA_WState_Created)) {
        if (Visible)
            Window->hide();
        if (Change)
            Change();
        if (Visible)
            Window->show();
        if (After)
            After();
        return;
    }
    auto *Remap = new TX11Remap(Window, C);
    Remap->Join(std::move(Change), std::move(After));
    Remap->Start();
}

bool WmRemapping(const QWidget *Window)
{
    return Window && TX11Remap::Of(Window);
}

} // namespace flowtally
