/*
 * Keeps a list of the desktop's panels, sorted by monitor name, for lookup by index or name.
 * Refresh fills it from a replaceable source, by default ReadDesktopPanels, and destroys the
 * former items, so pointers from Items or Find do not outlive it. EdgeOfPanel stands apart and
 * works from rectangles alone.
 */
#include "display/GUI.Taskbar.Multimon.h"

#include "display/linux/Linux.X11Panel.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <mutex>

namespace flowtally {

TMultimonTray::TMultimonTray() : m_source(&TMultimonTray::ReadDesktopPanels)
{
    Refresh();
}

TMultimonTray::~TMultimonTray() = default;

void TMultimonTray::SetSource(TSource Source)
{
    // The present items stay until the next Refresh.
    m_source = std::move(Source);
}

void TMultimonTray::Refresh()
{
    std::unique_lock Lock(m_lock);
    m_items.clear();
    std::vector<TTaskbarLayoutItem> Found = m_source ? m_source() : std::vector<TTaskbarLayoutItem>{};
    for (TTaskbarLayoutItem &Item : Found)
        m_items.push_back(std::make_unique<TTaskbarLayoutItem>(std::move(Item)));
    // Byte order of the names, the shorter first on a common start; equal
    // names keep the order found.
    std::stable_sort(m_items.begin(), m_items.end(), [](const auto &A, const auto &B) {
        return A->DeviceName.toUtf8() < B->DeviceName.toUtf8();
    });
}

TTaskbarLayoutItem *TMultimonTray::Items(int Index) const
{
    if (Index < 0 || Index >= Count())
        throw ERangeError(QStringLiteral("List index out of bounds (%1)").arg(Index));
    return m_items[size_t(Index)].get();
}

TTaskbarLayoutItem *TMultimonTray::Find(const QString &DeviceName) const
{
    for (const auto &Item : m_items)
        if (Item->DeviceName == DeviceName)
            return Item.get();
    // An unknown name falls back to the primary panel; null is left for a list without one.
    for (const auto &Item : m_items)
        if (Item->IsPrimary)
            return Item.get();
    return nullptr;
}

std::vector<TTaskbarLayoutItem> TMultimonTray::ReadDesktopPanels()
{
    std::vector<TTaskbarLayoutItem> Items;
    std::unique_ptr<TX11Panels> X = TX11Panels::Open();
    if (!X)
        return Items;
    // Panels come in device pixels, screens in logical ones: at ratio 2, a panel at y 2100 is
    // looked up at 1050.
    const double Ratio = qGuiApp->devicePixelRatio() > 0 ? qGuiApp->devicePixelRatio() : 1.0;
    bool AnyHoldsTray = false;
    for (const TX11PanelInfo &Panel : X->Panels()) {
        TTaskbarLayoutItem Item;
        Item.Handle = Panel.Window;
        const QRect &R = Panel.Rect;
        Item.Rect = QRect(qRound(R.x() / Ratio), qRound(R.y() / Ratio), qRound(R.width() / Ratio),
                          qRound(R.height() / Ratio));
        const QScreen *Screen = QGuiApplication::screenAt(Item.Rect.center());
        if (!Screen)
            continue; // not on any monitor
        Item.DeviceName = Screen->name();
        // The first tray holder that lies on a monitor wins, so two are never primary.
        Item.IsPrimary = Panel.HoldsTray && !AnyHoldsTray;
        AnyHoldsTray = AnyHoldsTray || Panel.HoldsTray;
        Items.push_back(Item);
    }
    // Without a tray, the first panel on the primary screen stands in; if there is none, no item
    // is primary.
    if (!AnyHoldsTray) {
        const QScreen *Primary = QGuiApplication::primaryScreen();
        for (TTaskbarLayoutItem &Item : Items)
            if (Primary && Item.DeviceName == Primary->name()) {
                Item.IsPrimary = true;
                break;
            }
    }
    return Items;
}

TMultimonTray &MultimonTray()
{
    static TMultimonTray Tray;
    return Tray;
}

} // namespace flowtally

namespace flowtally {

TPanelEdge EdgeOfPanel(const QRect &Panel, const QRect &Screen)
{
    // The longer side sets the axis, a square counting as horizontal, and a tie of centres gives
    // Bottom or Right. A 1920x40 panel at y 1040 on a 1920x1080 screen compares 1059 with 539:
    // Bottom.
    const QPoint C = Panel.center();
    const QPoint S = Screen.center();
    if (Panel.width() >= Panel.height())
        return C.y() < S.y() ? TPanelEdge::Top : TPanelEdge::Bottom;
    return C.x() < S.x() ? TPanelEdge::Left : TPanelEdge::Right;
}

} // namespace flowtally
