#pragma once
// What the taskbar code asks of an X11 desktop, on a connection of its own:
// the panels (windows of type _NET_WM_WINDOW_TYPE_DOCK) with their
// rectangles, which of them holds the notification area, where on a panel
// the tray icons sit, the panel's background colour, whether a compositor
// runs, and the events that tell that a panel moved, changed size, was
// replaced, was restacked or that the tray changed hands; and the stacking
// of a window above a panel. All rectangles are in device pixels of the
// root window.
#include <QColor>
#include <QRect>

#include <cstdint>
#include <memory>
#include <vector>

struct xcb_connection_t;

namespace flowtally {

// Asks the window manager to add (On) or take out the state Which (an atom
// such as _NET_WM_STATE_ABOVE) of a mapped window, as an application
// (source 1). Not flushed.
void X11RequestWindowState(xcb_connection_t *C, uint32_t Window, uint32_t State, uint32_t Which, bool On);

struct TX11PanelInfo
{
    uint32_t Window = 0;
    QRect Rect;
    bool HoldsTray = false; // created by the client that owns the tray selection
};

class TX11Panels
{
public:
    // A connection to the display Qt uses; null when Qt does not run on
    // X11 (Wayland, the offscreen platform) or the display cannot be reached.
    static std::unique_ptr<TX11Panels> Open();
    ~TX11Panels();
    TX11Panels(const TX11Panels &) = delete;
    TX11Panels &operator=(const TX11Panels &) = delete;

    int FileDescriptor() const;

    // The mapped dock windows, in the order the window manager lists them.
    std::vector<TX11PanelInfo> Panels();
    // The window's rectangle now; empty when it is gone.
    QRect WindowRect(uint32_t Window);
    // The union of the mapped windows inside the panel (the tray icons that
    // the panel embedded); empty when there are none.
    QRect TrayArea(uint32_t Panel);
    // The commonest colour of the pixel row across the middle of the panel,
    // leaving out Exclude (root coordinates); invalid when it cannot be read.
    QColor BackgroundColour(uint32_t Panel, const QRect &Exclude);
    // The owner of the notification area selection, 0 when none.
    uint32_t TrayOwner();
    // A compositing manager owns _NET_WM_CM_S<n>.
    bool CompositorRunning();

    // Whether Window shows above Other: their top-level windows (the
    // window manager's frames, or the windows themselves) in the root
    // window's stacking order. False when either is gone.
    bool IsAbove(uint32_t Window, uint32_t Other);
    // Asks the window manager to restack Window just above Sibling
    // (_NET_RESTACK_WINDOW), or restacks it itself where no window manager
    // offers that.
    void RaiseAbove(uint32_t Window, uint32_t Sibling);
    // Asks the window manager to keep the mapped Window in the layer above
    // ordinary windows (_NET_WM_STATE_ABOVE).
    void KeepAbove(uint32_t Window);
    // Whether the window manager lists _NET_WM_STATE_ABOVE in Window's state.
    bool HasStateAbove(uint32_t Window);

    // Events wanted: panels appearing and going (the root's client list),
    // the tray selection changing owner and top-level windows restacked.
    void WatchRoot();
    // Moves, resizes and destruction of the panel, and of the windows in it.
    void WatchPanel(uint32_t Panel);

    enum class TEventKind { PanelsChanged, TrayOwnerChanged, PanelConfigured, PanelDestroyed, TrayIconsChanged,
                            StackingChanged };
    struct TEvent
    {
        TEventKind Kind;
        uint32_t Window;
    };
    // The events that have arrived, without blocking.
    std::vector<TEvent> PendingEvents(uint32_t WatchedPanel);

private:
    explicit TX11Panels(xcb_connection_t *Connection, int ScreenNumber);
    uint32_t Atom(const char *Name);
    uint32_t Root() const;
    bool IsDock(uint32_t Window);
    bool IsViewable(uint32_t Window);
    // The child of the root window that holds Window (Window itself when it
    // is one); 0 when it is gone.
    uint32_t TopLevel(uint32_t Window);
    bool Supports(uint32_t Atom);

    xcb_connection_t *m_c;
    int m_screen;
    uint32_t m_root = 0;
    uint32_t m_clientListAtom = 0;
    uint32_t m_managerAtom = 0;
    uint32_t m_trayAtom = 0;
    uint32_t m_typeAtom = 0;
    uint32_t m_dockAtom = 0;
    uint32_t m_stackingAtom = 0;
};

} // namespace flowtally
