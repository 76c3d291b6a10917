#pragma once
// The program's icon in the notification area, as the owner sees it: the
// picture, the left click, the context menu and, where the tray reports the
// pointer, a hover pop-up in place of a tooltip.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <functional>

class QMenu;

namespace flowtally {

class TCustomTrayIcon : public QObject
{
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(QObject *Sender)>;

    // IconSize empty: the style's small icon size.
    explicit TCustomTrayIcon(QObject *AOwner, QSize IconSize = {});
    ~TCustomTrayIcon() override = default;

    bool Visible() const { return m_visible; }
    void SetVisible(bool Value);

    const QIcon &Icon() const { return m_icon; }
    // A new picture reaches the tray at once.
    void SetIcon(const QIcon &Value);

    virtual QSize GetIconSize() const { return m_iconSize; }
    // Whether the tray reports clicks on the icon.
    virtual bool SupportsClick() const { return false; }
    // Whether the tray reports the pointer resting on and leaving the icon.
    virtual bool SupportsHover() const { return false; }

    // The menu of the context-menu gesture; set by the owner, not owned.
    QMenu *PopupMenu() const { return m_popupMenu; }
    void SetPopupMenu(QMenu *Value);

    TNotifyEvent OnClick;

protected:
    virtual void IconChanged() = 0;
    virtual void DoSetVisible(bool Value) = 0;
    virtual void PopupMenuChanged() {}
    // Runs an owner's event handler; what it raises is shown, not passed on.
    void CallEvent(const TNotifyEvent &Event);

    bool m_visible = false;

private:
    QSize m_iconSize;
    QIcon m_icon;
    QPointer<QMenu> m_popupMenu;
};

} // namespace flowtally
