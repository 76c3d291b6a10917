#include "display/linux/TrayIcon.Linux.h"

#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QStyle>
#include <QWidget>

namespace flowtally {

namespace {

// Qt's class of the window that an XEmbed tray embeds.
constexpr char TrayWindowClass[] = "QSystemTrayIconSys";

QSet<QWidget *> TrayWindows()
{
    QSet<QWidget *> Result;
    const QWidgetList TopLevels = QApplication::topLevelWidgets();
    for (QWidget *Widget : TopLevels)
        if (qstrcmp(Widget->metaObject()->className(), TrayWindowClass) == 0)
            Result.insert(Widget);
    return Result;
}

// The tooltip field of the tray holds at most 127 characters and a null.
constexpr qsizetype MaxTipLength = 127;

// Whether a tray can take the icon now or Qt watches for one to appear.
// Qt watches only through the X11 platform; elsewhere (the offscreen
// platform, Wayland without a StatusNotifier host) showing the icon shows
// nothing and only makes Qt complain that the platform lacks the signal.
bool TrayCanAppear()
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return true;
    auto *Native = reinterpret_cast<QObject *>(QGuiApplication::platformNativeInterface());
    return Native && Native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") >= 0;
}

} // namespace

TTrayIcon::TTrayIcon(QObject *AOwner, QSize IconSize) : TSystemTrayIcon(AOwner, IconSize)
{
    m_tray = new QSystemTrayIcon(this);
    connect(m_tray, &QSystemTrayIcon::activated, this, &TTrayIcon::Activated);

    m_hoverTimer.setSingleShot(true);
    connect(&m_hoverTimer, &QTimer::timeout, this, &TTrayIcon::HoverRested);

    // The X11 platform reports when a tray appears or goes away. Qt puts an
    // icon that it had embedded back by itself; one that found no tray when
    // it was shown is shown again here. Queued, so that Qt's own handling of
    // the change has run first.
    // The platform's native interface is a plain QObject subclass whose
    // header is private; only its meta-object is used.
    if (auto *Native = reinterpret_cast<QObject *>(QGuiApplication::platformNativeInterface())) {
        if (Native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") >= 0)
            connect(Native, SIGNAL(systemTrayWindowChanged(QScreen *)), this,
                    SLOT(TrayHostChanged()), Qt::QueuedConnection);
    }
    UpdateTooltip();
    UpdateIcon();
}

TTrayIcon::~TTrayIcon()
{
    m_tray->hide();
}

void TTrayIcon::SetCustomTooltip(bool Value)
{
    if (Value == m_customTooltip)
        return;
    m_customTooltip = Value;
    UpdateTooltip();
}

void TTrayIcon::IconChanged()
{
    UpdateIcon();
}

void TTrayIcon::UpdateIcon()
{
    if (Icon().isNull()) {
        // A tray shows nothing for an empty picture; a clear one keeps the place.
        QPixmap Blank(GetIconSize());
        Blank.fill(Qt::transparent);
        m_tray->setIcon(QIcon(Blank));
    } else {
        m_tray->setIcon(Icon());
    }
}

void TTrayIcon::UpdateTooltip()
{
    m_tray->setToolTip(m_customTooltip
                           ? QString()
                           : QGuiApplication::applicationDisplayName().left(MaxTipLength));
}

void TTrayIcon::PopupMenuChanged()
{
    m_tray->setContextMenu(PopupMenu());
}

void TTrayIcon::DoSetVisible(bool Value)
{
    if (Value) {
        ShowInTray();
    } else {
        m_hoverTimer.stop();
        m_clickArmed = false;
        m_popupOpen = false;
        m_tray->hide();
        m_trayWindow = nullptr;
    }
}

void TTrayIcon::ShowInTray()
{
    UpdateTooltip();
    if (!TrayCanAppear())
        return;
    const QSet<QWidget *> Before = TrayWindows();
    m_tray->show();
    const QSet<QWidget *> Added = TrayWindows() - Before;
    HookTrayWindow(Added.isEmpty() ? nullptr : *Added.begin());
}

void TTrayIcon::HookTrayWindow(QWidget *Window)
{
    if (m_trayWindow == Window)
        return;
    if (m_trayWindow)
        m_trayWindow->removeEventFilter(this);
    m_trayWindow = Window;
    if (Window) {
        Window->installEventFilter(this);
    }
}

void TTrayIcon::TrayHostChanged()
{
    if (!Visible() || m_trayWindow || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_tray->hide();
    ShowInTray();
}

void TTrayIcon::Activated(QSystemTrayIcon::ActivationReason Reason)
{
    // An embedded window reports its clicks through the event filter, which
    // sees both the press and the release.
    if (Reason == QSystemTrayIcon::Trigger && !m_trayWindow)
        CallEvent(OnClick);
}

bool TTrayIcon::eventFilter(QObject *Watched, QEvent *Event)
{
    if (Watched != m_trayWindow)
        return false;
    switch (Event->type()) {
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent *>(Event)->button() == Qt::LeftButton) {
            m_clickArmed = true;
            m_hoverTimer.stop();
        }
        break;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent *>(Event)->button() == Qt::LeftButton && m_clickArmed) {
            m_clickArmed = false;
            CallEvent(OnClick);
        }
        break;
    case QEvent::Enter:
        m_hoverTimer.start(
            QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, nullptr));
        break;
    case QEvent::Leave:
        m_hoverTimer.stop();
        m_clickArmed = false;
        if (m_popupOpen) {
            m_popupOpen = false;
            CallEvent(OnPopupClose);
        }
        break;
    case QEvent::ToolTip:
        // The owner's pop-up takes the place of the tooltip.
        return m_customTooltip;
    default:
        break;
    }
    return false;
}

void TTrayIcon::HoverRested()
{
    if (m_popupOpen || !m_trayWindow || !m_trayWindow->underMouse())
        return;
    m_popupOpen = true;
    CallEvent(OnPopupOpen);
}

TSystemTrayIcon *CreateSystemTrayIcon(QObject *Owner, QSize IconSize)
{
    return new TTrayIcon(Owner, IconSize);
}

} // namespace flowtally
