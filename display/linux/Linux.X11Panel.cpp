/*
 * Answers questions about X11 panels, and asks for stacking changes, over a private xcb connection
 * that the object owns from Open to its destructor. The queries are synchronous round trips; a
 * window can vanish between two of them, so a missing reply becomes an ordinary empty, false or
 * zero result. The constructor finds the root window and interns the atoms that later property
 * reads and event tests compare with. WatchRoot and WatchPanel select what the server reports, and
 * PendingEvents translates it into the class's own kinds, so the watches have to be set before
 * those notifications can arrive.
 */
#include "display/linux/Linux.X11Panel.h"

#include <QGuiApplication>
#include <QHash>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unistd.h>

namespace flowtally {

namespace {

// xcb hands out replies and events as malloc'ed blocks that the receiver must release with free,
// not delete.
template <typename T>
struct TFree
{
    void operator()(T *P) const { free(P); }
};
template <typename T>
using TReply = std::unique_ptr<T, TFree<T>>;

} // namespace

std::unique_ptr<TX11Panels> TX11Panels::Open()
{
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    int Screen = 0;
    xcb_connection_t *C = xcb_connect(nullptr, &Screen);
    // xcb_connect reports failure as a connection in an error state, and even that one has to be
    // disconnected to release it.
    if (!C || xcb_connection_has_error(C)) {
        if (C)
            xcb_disconnect(C);
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<TX11Panels>(new TX11Panels(C, Screen));
}

// Takes ownership of an already working connection; the destructor disconnects it.
TX11Panels::TX11Panels(xcb_connection_t *Connection, int ScreenNumber) : m_c(Connection), m_screen(ScreenNumber)
{
    // The setup lists the screens in order, so screen 1 is one step along the iterator. If the
    // list ends first, the root stays 0 and requests on it fail.
    xcb_screen_iterator_t It = xcb_setup_roots_iterator(xcb_get_setup(m_c));
    for (int I = 0; I < ScreenNumber && It.rem; ++I)
        xcb_screen_next(&It);
    m_root = It.rem ? It.data->root : 0;
    m_clientListAtom = Atom("_NET_CLIENT_LIST");
    m_managerAtom = Atom("MANAGER");
    // The tray selection has one name per screen: screen 0 gives _NET_SYSTEM_TRAY_S0. The
    // temporary byte array lives until the call returns, so the pointer stays valid.
    m_trayAtom = Atom(QByteArray("_NET_SYSTEM_TRAY_S" + QByteArray::number(m_screen)).constData());
    m_stackingAtom = Atom("_NET_CLIENT_LIST_STACKING");
}

TX11Panels::~TX11Panels()
{
    xcb_disconnect(m_c);
}

int TX11Panels::FileDescriptor() const
{
    // Waiting for a reply also reads events off the socket into xcb's queue, so a quiet descriptor
    // does not prove that PendingEvents would return nothing.
    return xcb_get_file_descriptor(m_c);
}

uint32_t TX11Panels::Root() const
{
    return m_root;
}

uint32_t TX11Panels::Atom(const char *Name)
{
    // With only-if-exists 0 the server creates a name it does not know yet. XCB_ATOM_NONE
    // therefore means that the request failed, not that nobody uses the atom.
    TReply<xcb_intern_atom_reply_t> R(
        xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(strlen(Name)), Name), nullptr));
    return R ? R->atom : uint32_t(XCB_ATOM_NONE);
}

bool TX11Panels::IsDock(uint32_t Window)
{
    // Interned on the first call and kept, because Panels runs this test on every candidate
    // window.
    if (!m_typeAtom) {
        m_typeAtom = Atom("_NET_WM_WINDOW_TYPE");
        m_dockAtom = Atom("_NET_WM_WINDOW_TYPE_DOCK");
    }
    const uint32_t TypeAtom = m_typeAtom;
    const uint32_t DockAtom = m_dockAtom;
    // The length counts 32-bit units, so at most 16 types are read. A window may list several
    // types, and a dock entry at any position counts.
    TReply<xcb_get_property_reply_t> R(xcb_get_property_reply(
        m_c, xcb_get_property(m_c, 0, Window, TypeAtom, XCB_ATOM_ATOM, 0, 16), nullptr));
    // A window without the property still gets a reply, but with format 0.
    if (!R || R->format != 32)
        return false;
    const auto *Types = static_cast<const uint32_t *>(xcb_get_property_value(R.get()));
    // The value length is in bytes: 8 bytes are 2 atoms.
    const int N = xcb_get_property_value_length(R.get()) / 4;
    for (int I = 0; I < N; ++I)
        if (Types[I] == DockAtom)
            return true;
    return false;
}

bool TX11Panels::IsViewable(uint32_t Window)
{
    TReply<xcb_get_window_attributes_reply_t> A(
        xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, Window), nullptr));
    // Viewable is stricter than mapped: a mapped window inside an unmapped parent is not viewable.
    return A && A->map_state == XCB_MAP_STATE_VIEWABLE;
}

QRect TX11Panels::WindowRect(uint32_t Window)
{
    TReply<xcb_get_geometry_reply_t> G(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, Window), nullptr));
    if (!G)
        return {};
    // The geometry's position is relative to the parent, so the window's origin is translated to
    // the root instead. A borderless window at 4,2 in a frame whose origin is 0,1040 comes out at
    // 4,1042.
    TReply<xcb_translate_coordinates_reply_t> T(
        xcb_translate_coordinates_reply(m_c, xcb_translate_coordinates(m_c, Window, m_root, 0, 0), nullptr));
    if (!T)
        return {};
    return QRect(T->dst_x, T->dst_y, G->width, G->height);
}

std::vector<TX11PanelInfo> TX11Panels::Panels()
{
    std::vector<uint32_t> Candidates;
    // The window manager's list first; then the root's children and their
    // children, for panels that a window manager leaves out of its list or
    // keeps in a frame.
    TReply<xcb_get_property_reply_t> List(xcb_get_property_reply(
        m_c, xcb_get_property(m_c, 0, m_root, m_clientListAtom, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (List && List->format == 32) {
        const auto *W = static_cast<const uint32_t *>(xcb_get_property_value(List.get()));
        Candidates.assign(W, W + xcb_get_property_value_length(List.get()) / 4);
    }
    // Depth 0 adds the root's children and depth 1 their children, where the walk stops; a panel
    // nested deeper is found only through the client list. std::function is used because the
    // lambda calls itself.
    std::function<void(uint32_t, int)> Walk = [&](uint32_t Window, int Depth) {
        TReply<xcb_query_tree_reply_t> Tree(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, Window), nullptr));
        if (!Tree)
            return;
        const xcb_window_t *Children = xcb_query_tree_children(Tree.get());
        const int N = xcb_query_tree_children_length(Tree.get());
        for (int I = 0; I < N; ++I) {
            // Keeps each window once, at its first position, so a panel in both the client list
            // and the tree gives one result.
            if (std::find(Candidates.begin(), Candidates.end(), Children[I]) == Candidates.end())
                Candidates.push_back(Children[I]);
            if (Depth < 1)
                Walk(Children[I], Depth + 1);
        }
    };
    Walk(m_root, 0);

    // Our own docks (this window, a docked graph window) are no panels.
    const uint32_t PidAtom = Atom("_NET_WM_PID");
    // Windows that do not state a process id are not taken for ours and stay in the result.
    const auto Ours = [&](uint32_t Window) {
        TReply<xcb_get_property_reply_t> R(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, Window, PidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        return R && R->format == 32 && xcb_get_property_value_length(R.get()) == 4
            && *static_cast<const uint32_t *>(xcb_get_property_value(R.get())) == uint32_t(getpid());
    };
    const uint32_t Owner = TrayOwner();
    // With a mask of 0x1FFFFF, owner 0x2400003 and panel 0x2400010 both reduce to 0x2400000 and
    // match, while panel 0x2600010 reduces to 0x2600000 and does not.
    const uint32_t Mask = xcb_get_setup(m_c)->resource_id_mask;
    std::vector<TX11PanelInfo> Result;
    for (uint32_t Window : Candidates) {
        // The dock test stands first so that other windows are dropped without the further round
        // trips.
        if (!IsDock(Window) || !IsViewable(Window) || Ours(Window))
            continue;
        TX11PanelInfo Info;
        Info.Window = Window;
        Info.Rect = WindowRect(Window);
        // Also drops a panel that was destroyed after the tests above.
        if (Info.Rect.isEmpty())
            continue;
        // Windows of one client share the bits above the resource mask: the
        // panel whose client owns the tray selection holds the tray.
        Info.HoldsTray = Owner != 0 && (Owner & ~Mask) == (Window & ~Mask);
        Result.push_back(Info);
    }
    return Result;
}

QRect TX11Panels::TrayArea(uint32_t Panel)
{
    TReply<xcb_query_tree_reply_t> Tree(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, Panel), nullptr));
    if (!Tree)
        return {};
    const QRect PanelRect = WindowRect(Panel);
    QRect Area;
    const xcb_window_t *Children = xcb_query_tree_children(Tree.get());
    const int N = xcb_query_tree_children_length(Tree.get());
    for (int I = 0; I < N; ++I) {
        if (!IsViewable(Children[I]))
            continue;
        // Clipped so that a child reaching past the panel cannot widen the area. The union spans
        // gaps: icons 24 wide at x 1800 and 1830 give 1800 to 1853, a width of 54.
        const QRect R = WindowRect(Children[I]).intersected(PanelRect);
        if (!R.isEmpty())
            Area = Area.united(R);
    }
    return Area;
}

QColor TX11Panels::BackgroundColour(uint32_t Panel, const QRect &Exclude)
{
    TReply<xcb_get_geometry_reply_t> G(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, Panel), nullptr));
    // The row is read below as one 32-bit value per pixel, so other depths are refused.
    if (!G || G->width == 0 || G->height == 0 || (G->depth != 24 && G->depth != 32))
        return {};
    const QRect PanelRect = WindowRect(Panel);
    // The image request takes coordinates inside the panel, whereas Exclude is in root
    // coordinates; the loop adds the panel's origin before testing.
    const int Y = G->height / 2;
    TReply<xcb_get_image_reply_t> Image(xcb_get_image_reply(
        m_c, xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, Panel, 0, int16_t(Y), G->width, 1, ~0u), nullptr));
    // Guards the pixel loop against a short reply: a panel 1920 wide needs 7680 bytes.
    if (!Image || xcb_get_image_data_length(Image.get()) < int(G->width) * 4)
        return {};
    const auto *Pixels = reinterpret_cast<const uint32_t *>(xcb_get_image_data(Image.get()));
    QHash<uint32_t, int> Counts;
    uint32_t Best = 0;
    int BestCount = 0;
    for (int X = 0; X < G->width; ++X) {
        if (Exclude.contains(PanelRect.left() + X, PanelRect.top() + Y))
            continue;
        // Drops the top byte, which is padding at depth 24 and alpha at depth 32, so equal colours
        // count together.
        const uint32_t P = Pixels[X] & 0xFFFFFF;
        const int C = ++Counts[P];
        // Strictly greater, so on a tie the colour that reached the count first stays: in the row
        // A, B, B, A the result is B.
        if (C > BestCount) {
            BestCount = C;
            Best = P;
        }
    }
    // No pixel was counted because Exclude covers the whole row.
    if (BestCount == 0)
        return {};
    return QColor::fromRgb(Best);
}

uint32_t TX11Panels::TrayOwner()
{
    TReply<xcb_get_selection_owner_reply_t> R(
        xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_trayAtom), nullptr));
    return R ? R->owner : 0;
}

bool TX11Panels::CompositorRunning()
{
    const uint32_t Cm = Atom(QByteArray("_NET_WM_CM_S" + QByteArray::number(m_screen)).constData());
    TReply<xcb_get_selection_owner_reply_t> R(
        xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, Cm), nullptr));
    return R && R->owner != XCB_WINDOW_NONE;
}

uint32_t TX11Panels::TopLevel(uint32_t Window)
{
    // Climbs one parent per round trip. A client inside a frame returns the frame on the second
    // step; the limit of 32 keeps the climb finite while the tree may be changing.
    for (int Depth = 0; Window != 0 && Depth < 32; ++Depth) {
        TReply<xcb_query_tree_reply_t> Tree(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, Window), nullptr));
        if (!Tree)
            return 0;
        if (Tree->parent == m_root || Window == m_root)
            return Window;
        Window = Tree->parent;
    }
    return 0;
}

bool TX11Panels::IsAbove(uint32_t Window, uint32_t Other)
{
    const uint32_t A = TopLevel(Window);
    const uint32_t B = TopLevel(Other);
    // Two windows under the same top-level window have no order among the root's children, so
    // neither counts as above the other.
    if (A == 0 || B == 0 || A == B)
        return false;
    TReply<xcb_query_tree_reply_t> Tree(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, m_root), nullptr));
    if (!Tree)
        return false;
    // The children come bottom first.
    const xcb_window_t *Children = xcb_query_tree_children(Tree.get());
    const int N = xcb_query_tree_children_length(Tree.get());
    int IndexA = -1, IndexB = -1;
    for (int I = 0; I < N; ++I) {
        if (Children[I] == A)
            IndexA = I;
        else if (Children[I] == B)
            IndexB = I;
    }
    // An index of -1 means the window left the root after TopLevel found it. With children P, X,
    // W, window W (2) is above P (0).
    return IndexA >= 0 && IndexB >= 0 && IndexA > IndexB;
}

bool TX11Panels::Supports(uint32_t Wanted)
{
    const uint32_t SupportedAtom = Atom("_NET_SUPPORTED");
    TReply<xcb_get_property_reply_t> R(xcb_get_property_reply(
        m_c, xcb_get_property(m_c, 0, m_root, SupportedAtom, XCB_ATOM_ATOM, 0, 4096), nullptr));
    if (!R || R->format != 32)
        return false;
    const auto *Atoms = static_cast<const uint32_t *>(xcb_get_property_value(R.get()));
    const int N = xcb_get_property_value_length(R.get()) / 4;
    return std::find(Atoms, Atoms + N, Wanted) != Atoms + N;
}

void X11RequestWindowState(xcb_connection_t *C, uint32_t Window, uint32_t State, uint32_t Which, bool On)
{
    const xcb_screen_iterator_t Screen = xcb_setup_roots_iterator(xcb_get_setup(C));
    if (!Screen.rem)
        return;
    xcb_client_message_event_t Event{};
    Event.response_type = XCB_CLIENT_MESSAGE;
    Event.format = 32;
    Event.window = Window;
    Event.type = State;
    // 1 adds the state and 0 removes it. The second state slot, data32[2], stays zero, so one
    // message changes one state.
    Event.data.data32[0] = On ? 1 : 0;
    Event.data.data32[1] = Which;
    Event.data.data32[3] = 1;
    // The window manager selects substructure redirection on the root, so this mask delivers the
    // message to it.
    xcb_send_event(C, 0, Screen.data->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&Event));
}

void TX11Panels::RaiseAbove(uint32_t Window, uint32_t Sibling)
{
    const uint32_t Restack = Atom("_NET_RESTACK_WINDOW");
    // Atom creates the name when it is missing, so a valid atom proves nothing; the window
    // manager's own list decides.
    if (Restack != XCB_ATOM_NONE && Supports(Restack)) {
        // Source 2: a pager-like tool, which the window manager obeys; the
        // detail 0 is Above.
        xcb_client_message_event_t Event{};
        Event.response_type = XCB_CLIENT_MESSAGE;
        Event.format = 32;
        Event.window = Window;
        Event.type = Restack;
        Event.data.data32[0] = 2;
        Event.data.data32[1] = Sibling;
        Event.data.data32[2] = XCB_STACK_MODE_ABOVE;
        xcb_send_event(m_c, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&Event));
    } else {
        // X accepts a sibling only if it shares the parent, so both windows are first resolved to
        // children of the root.
        const uint32_t Top = TopLevel(Window);
        const uint32_t Below = TopLevel(Sibling);
        if (Top != 0 && Below != 0 && Top != Below) {
            // The values must follow the order of the mask bits, sibling before stack mode.
            const uint32_t Values[] = {Below, XCB_STACK_MODE_ABOVE};
            xcb_configure_window(m_c, Top, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, Values);
        }
    }
    // Neither branch waits for a reply, so without the flush the request could stay in xcb's
    // output buffer.
    xcb_flush(m_c);
}

void TX11Panels::KeepAbove(uint32_t Window)
{
    const uint32_t State = Atom("_NET_WM_STATE");
    const uint32_t Above = Atom("_NET_WM_STATE_ABOVE");
    if (State == XCB_ATOM_NONE || Above == XCB_ATOM_NONE)
        return;
    X11RequestWindowState(m_c, Window, State, Above, true);
    xcb_flush(m_c);
}

bool TX11Panels::HasStateAbove(uint32_t Window)
{
    const uint32_t State = Atom("_NET_WM_STATE");
    const uint32_t Above = Atom("_NET_WM_STATE_ABOVE");
    TReply<xcb_get_property_reply_t> R(xcb_get_property_reply(
        m_c, xcb_get_property(m_c, 0, Window, State, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (!R || R->format != 32)
        return false;
    const auto *Atoms = static_cast<const uint32_t *>(xcb_get_property_value(R.get()));
    const int N = xcb_get_property_value_length(R.get()) / 4;
    return std::find(Atoms, Atoms + N, Above) != Atoms + N;
}

void TX11Panels::WatchRoot()
{
    // Substructure: the top-level windows (a panel's frame among them)
    // moving and being restacked.
    const uint32_t Mask =
        XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Property changes bring the client and stacking lists, and structure notification brings the
    // MANAGER message announcing a new tray owner. The mask replaces only this connection's
    // earlier selection on the root.
    xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &Mask);
    xcb_flush(m_c);
}

void TX11Panels::WatchPanel(uint32_t Panel)
{
    // Structure covers the panel itself, substructure the windows directly inside it. A panel
    // watched earlier stays selected; PendingEvents filters out its events by the id it is given.
    const uint32_t Mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_c, Panel, XCB_CW_EVENT_MASK, &Mask);
    xcb_flush(m_c);
}

std::vector<TX11Panels::TEvent> TX11Panels::PendingEvents(uint32_t WatchedPanel)
{
    std::vector<TEvent> Events;
    while (xcb_generic_event_t *E = xcb_poll_for_event(m_c)) {
        // Frees the event at the end of each pass, whichever case is left.
        TReply<xcb_generic_event_t> Hold(E);
        // The top bit marks events sent by another client: a sent client message arrives as 161
        // and becomes 33 here.
        switch (E->response_type & 0x7F) {
        case XCB_PROPERTY_NOTIFY: {
            const auto *P = reinterpret_cast<xcb_property_notify_event_t *>(E);
            if (P->window == m_root && P->atom == m_clientListAtom)
                Events.push_back({TEventKind::PanelsChanged, P->window});
            else if (P->window == m_root && P->atom == m_stackingAtom)
                Events.push_back({TEventKind::StackingChanged, P->window});
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            const auto *M = reinterpret_cast<xcb_client_message_event_t *>(E);
            // A MANAGER message carries the selection in data32[1] and its new owner in data32[2],
            // so the reported window is the owner, not the root.
            if (M->window == m_root && M->type == m_managerAtom && M->format == 32 && M->data.data32[1] == m_trayAtom)
                Events.push_back({TEventKind::TrayOwnerChanged, M->data.data32[2]});
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto *C = reinterpret_cast<xcb_configure_notify_event_t *>(E);
            // The event field names the window on which the notice was selected. A panel directly
            // under the root is therefore reported twice, here as restacked and through its own
            // selection as configured. A plain move of any top-level window also lands here.
            if (C->event == m_root) {
                Events.push_back({TEventKind::StackingChanged, C->window});
                break;
            }
            // 0 stands for no watched panel.
            if (WatchedPanel == 0)
                break;
            if (C->window == WatchedPanel && C->event == WatchedPanel)
                Events.push_back({TEventKind::PanelConfigured, C->window});
            else if (C->event == WatchedPanel)
                Events.push_back({TEventKind::TrayIconsChanged, C->window});
            break;
        }
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY: {
            // Both events start with the receiving window and the window.
            const auto *M = reinterpret_cast<xcb_map_notify_event_t *>(E);
            if (M->event == m_root)
                Events.push_back({TEventKind::StackingChanged, M->window});
            else if (WatchedPanel != 0 && M->event == WatchedPanel && M->window != WatchedPanel)
                Events.push_back({TEventKind::TrayIconsChanged, M->window});
            else if (WatchedPanel != 0 && M->window == WatchedPanel && M->event == WatchedPanel)
                Events.push_back({TEventKind::PanelConfigured, M->window});
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            const auto *D = reinterpret_cast<xcb_destroy_notify_event_t *>(E);
            // The root's copy of a destroy notice matches neither test, so a destroyed panel is
            // reported once.
            if (WatchedPanel != 0 && D->window == WatchedPanel && D->event == WatchedPanel)
                Events.push_back({TEventKind::PanelDestroyed, D->window});
            else if (WatchedPanel != 0 && D->event == WatchedPanel)
                Events.push_back({TEventKind::TrayIconsChanged, D->window});
            break;
        }
        case XCB_REPARENT_NOTIFY: {
            const auto *R = reinterpret_cast<xcb_reparent_notify_event_t *>(E);
            // The server notifies both the old and the new parent, so this covers icons entering
            // and leaving the panel.
            if (WatchedPanel != 0 && R->event == WatchedPanel)
                Events.push_back({TEventKind::TrayIconsChanged, R->window});
            break;
        }
        default: break;
        }
    }
    return Events;
}

} // namespace flowtally
