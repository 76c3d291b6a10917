#pragma once
// The desktop's panels, one or more per monitor, with their rectangles and
// monitors, in one list shared by the taskbar window, its placement and the
// tray pop-up. The list is rebuilt under an exclusive lock and read under a
// shared one; readers hold the shared lock for as long as they use an item,
// because the next Refresh frees all items.
#include "engine/General.Exception.h"

#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace flowtally {

// Raised by the taskbar code, as "Taskbar not found".
class ETaskbarException : public Exception
{
public:
    using Exception::Exception;
};

class TTaskbarLayoutItem
{
public:
    QRect Rect;            // logical pixels, screen coordinates, when the list was built
    bool IsPrimary = false; // the panel that holds the notification area
    uint32_t Handle = 0;    // the panel's X11 window
    QString DeviceName;     // the Qt screen name of the monitor that holds the panel
};

class TMultimonTray
{
public:
    // The panels as found now; Refresh sorts them and names their monitors.
    using TSource = std::function<std::vector<TTaskbarLayoutItem>()>;

    TMultimonTray();
    ~TMultimonTray();

    // Rebuilds the list. Must not be called by a thread that holds the
    // shared lock.
    void Refresh();
    void LockShared() { m_lock.lock_shared(); }
    void UnlockShared() { m_lock.unlock_shared(); }
    int Count() const { return int(m_items.size()); }
    // Raises ERangeError for an index outside the list.
    TTaskbarLayoutItem *Items(int Index) const;
    // The panel of the named monitor (exact, case-sensitive), else the
    // primary panel, else null.
    TTaskbarLayoutItem *Find(const QString &DeviceName) const;

    // Where Refresh reads the panels from; by default the X11 desktop (none
    // off X11). Tests set their own.
    void SetSource(TSource Source);

    // The default source: the X11 panels, the one holding the tray (or else
    // the first on the primary screen) primary, monitors by Qt screen name.
    static std::vector<TTaskbarLayoutItem> ReadDesktopPanels();

private:
    mutable std::shared_mutex m_lock;
    std::vector<std::unique_ptr<TTaskbarLayoutItem>> m_items;
    TSource m_source;
};

// The only list, created (and filled) on first use.
TMultimonTray &MultimonTray();

// Holds the list's shared lock for a scope.
class TMultimonTrayReadLock
{
public:
    explicit TMultimonTrayReadLock(TMultimonTray &Tray) : m_tray(Tray) { m_tray.LockShared(); }
    ~TMultimonTrayReadLock() { m_tray.UnlockShared(); }
    TMultimonTrayReadLock(const TMultimonTrayReadLock &) = delete;
    TMultimonTrayReadLock &operator=(const TMultimonTrayReadLock &) = delete;

private:
    TMultimonTray &m_tray;
};

} // namespace flowtally

namespace flowtally {

// The screen edge a panel lies along: a panel wider than high lies along
// the top or bottom of its monitor, whichever its middle is nearer to; a
// taller one along the left or right.
enum class TPanelEdge { Left, Top, Right, Bottom };
TPanelEdge EdgeOfPanel(const QRect &Panel, const QRect &Screen);

} // namespace flowtally
