/*
 * Keeps the tray icon's state that is independent of the platform and passes changes on to the
 * virtual hooks of a subclass.
 */
#include "display/TrayIcon.h"

#include "display/GUI.Dialogs.h"

#include <QApplication>
#include <QMenu>
#include <QStyle>

namespace flowtally {

TCustomTrayIcon::TCustomTrayIcon(QObject *AOwner, QSize IconSize)
    : QObject(AOwner), m_iconSize(IconSize)
{
    if (m_iconSize.isEmpty()) {
        const int Side = QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
        m_iconSize = QSize(Side, Side);
    }
}

void TCustomTrayIcon::SetVisible(bool Value)
{
    if (Value == m_visible)
        return;
    // Stored before the hook runs, so DoSetVisible already sees the new state.
    m_visible = Value;
    DoSetVisible(Value);
}

void TCustomTrayIcon::SetIcon(const QIcon &Value)
{
    m_icon = Value;
    IconChanged();
}

void TCustomTrayIcon::SetPopupMenu(QMenu *Value)
{
    m_popupMenu = Value;
    PopupMenuChanged();
}

void TCustomTrayIcon::CallEvent(const TNotifyEvent &Event)
{
    // Calling an empty std::function would throw.
    if (Event)
        RunGuarded([&] { Event(this); });
}

} // namespace flowtally
