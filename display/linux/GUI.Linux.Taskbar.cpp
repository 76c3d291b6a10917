/*
 * Keeps the rate window on the desktop's panel, next to the tray, while panels come, go, move and
 * restack. X events arrive through a socket notifier, and ReadEvents answers them with a rebuild,
 * a new position or a raise; timers delay the first two so that a burst leads to one run. Rebuild
 * finds the panel, replaces the form where needed and calls Position, which sets the bounds and
 * ends in KeepAbovePanel. Without the X connection in m_x no form is ever made.
 */
#include "display/linux/GUI.Linux.Taskbar.h"

#include "display/GUI.Dialogs.h"
#include "display/GUI.WindowManager.h"
#include "display/linux/GUI.Linux.Taskbar.Form.h"
#include "display/GUI.Taskbar.Multimon.h"
#include "display/linux/Linux.X11Panel.h"
#include "engine/Core.Settings.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

namespace flowtally {

namespace {

double Ratio()
{
    // Falls back to 1.0, so the division in ToLogical never meets a zero.
    const double R = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    return R > 0 ? R : 1.0;
}

QRect ToLogical(const QRect &R)
{
    if (R.isNull())
        return R;
    const double S = Ratio();
    // X reports device pixels while Qt places widgets in logical ones: at a ratio of 2, a panel of
    // 3840 by 80 becomes 1920 by 40.
    return QRect(qRound(R.x() / S), qRound(R.y() / S), qRound(R.width() / S), qRound(R.height() / S));
}

QRect ToDevice(const QRect &R)
{
    const double S = Ratio();
    return QRect(qRound(R.x() * S), qRound(R.y() * S), qRound(R.width() * S), qRound(R.height() * S));
}

} // namespace

TTaskbarElement::TTaskbarElement(TCreated OnCreate) : m_onCreate(std::move(OnCreate))
{
    // Each request restarts the timer, so the rebuild runs 200 ms after the last one.
    m_rebuildTimer = new QTimer(this);
    m_rebuildTimer->setSingleShot(true);
    m_rebuildTimer->setInterval(200);
    connect(m_rebuildTimer, &QTimer::timeout, this, [this] {
        const bool Force = m_forceRebuild;
        // Cleared before the rebuild, so a forced request made while it runs is kept for the next
        // one.
        m_forceRebuild = false;
        RunGuarded([this, Force] { Rebuild(Force); });
        ReadQueuedEvents();
    });
    m_positionTimer = new QTimer(this);
    m_positionTimer->setSingleShot(true);
    m_positionTimer->setInterval(20);
    connect(m_positionTimer, &QTimer::timeout, this, [this] {
        RunGuarded([this] { Position(); });
        ReadQueuedEvents();
    });
    m_x = TX11Panels::Open();
    // Waits for the event loop, so the constructor has returned before OnCreate receives this
    // object.
    if (m_x)
        QTimer::singleShot(0, this, [this] { RunGuarded([this] { Ready(); }); });
}

TTaskbarElement::~TTaskbarElement()
{
    Remove();
    delete m_notifier; // before the connection it watches
    m_notifier = nullptr;
}

void TTaskbarElement::Ready()
{
    // Watching starts before the first look at the panel, so a change in between still produces an
    // event.
    m_x->WatchRoot();
    m_notifier = new QSocketNotifier(m_x->FileDescriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { RunGuarded([this] { ReadEvents(); }); });
    Rebuild(true);
    ReadQueuedEvents();
}

void TTaskbarElement::ReadQueuedEvents()
{
    // The replies of our own queries may have brought events along, which
    // the socket no longer announces.
    RunGuarded([this] { ReadEvents(); });
}

bool TTaskbarElement::WantsTranslucency() const
{
    return Settings().Transparent && m_x && m_x->CompositorRunning();
}

void TTaskbarElement::ApplySettings()
{
    if (!Form)
        return;
    if (Form->Translucent != WantsTranslucency()) {
        // The window's visual changes: a new window.
        Rebuild(true);
        return;
    }
    Form->ApplySettings();
}

void TTaskbarElement::Recreate()
{
    ScheduleRebuild(true);
}

void TTaskbarElement::ScheduleRebuild(bool Force)
{
    // A forced request holds until the timer fires, even when unforced ones follow it.
    m_forceRebuild = m_forceRebuild || Force;
    m_rebuildTimer->start();
}

bool TTaskbarElement::IsVertical(QRect *Panel)
{
    const QRect R = m_x ? ToLogical(m_x->WindowRect(TaskbarWnd)) : QRect();
    if (Panel)
        *Panel = R;
    // An unknown panel gives an empty rectangle and counts as horizontal, so callers have to test
    // Panel as well.
    return R.width() < R.height();
}

void TTaskbarElement::Locate()
{
    MultimonTray().Refresh();
    {
        // The item belongs to the locked list. Its values are copied out here, and the X query
        // follows after the lock is released.
        TMultimonTrayReadLock Lock(MultimonTray());
        const TTaskbarLayoutItem *Item = MultimonTray().Find(Settings().TaskMonitor);
        if (!Item)
            throw ETaskbarException(QStringLiteral("Taskbar not found"));
        TaskbarWnd = Item->Handle;
        IsPrimary = Item->IsPrimary;
    }
    QRect Panel;
    Vertical = IsVertical(&Panel);
    if (Panel.isEmpty())
        throw ETaskbarException(QStringLiteral("Taskbar not found"));
}

void TTaskbarElement::Rebuild(bool Force)
{
    if (!m_x)
        return;
    // Locate overwrites TaskbarWnd and Vertical, so the old values are kept for the comparison
    // below.
    const uint32_t OldPanel = Form ? TaskbarWnd : 0;
    const bool OldVertical = Vertical;
    try {
        Locate();
    } catch (const ETaskbarException &) {
        // No panel (yet): the window goes, and the next panel that appears
        // brings it back.
        Remove();
        TaskbarWnd = 0;
        return;
    }
    m_x->WatchPanel(TaskbarWnd);
    const bool Same = Form && OldPanel == TaskbarWnd && OldVertical == Vertical && Form->Translucent == WantsTranslucency();
    if (Force || !Same)
        CreateForm();
    Position();
    // The callback runs once, after the first form has been placed; later forms do not repeat it.
    if (!m_created) {
        m_created = true;
        if (m_onCreate)
            m_onCreate(this);
    }
}

void TTaskbarElement::CreateForm()
{
    Remove();
    Width = Settings().TaskWidth;
    Height = Settings().TaskHeight;
    Form = std::make_unique<TfmTaskbar>(Vertical, WantsTranslucency(), QColor());
    Form->OnResize = [this](QObject *Sender) { SizeChanged(Sender); };
    Form->resize(std::max(20, Width), std::max(20, Height));
    // Set before Position first shows the form, since window managers read the type when a window
    // is mapped.
    WmSetDockType(Form.get(), true);
    ++FormsCreated;
}

void TTaskbarElement::Remove()
{
    Form.reset();
}

QRect TTaskbarElement::AreaBeforeTray(const QRect &Panel, const QRect &Tray, bool Vertical, int Size)
{
    Size = std::max(Size, 0);
    if (Vertical) {
        const int End = Tray.isEmpty() ? Panel.top() + Panel.height() : Tray.top();
        const int Top = std::max(Panel.top(), End - Size);
        return QRect(Panel.left(), Top, Panel.width(), std::max(0, End - Top));
    }
    // With the tray at 1700 and Size 212 the area runs from 1488 to the tray. If the panel starts
    // at 1600, only 100 pixels remain. Without a tray the area ends at the panel's end.
    const int End = Tray.isEmpty() ? Panel.left() + Panel.width() : Tray.left();
    const int Left = std::max(Panel.left(), End - Size);
    return QRect(Left, Panel.top(), std::max(0, End - Left), Panel.height());
}

QRect TTaskbarElement::FormBounds(const QRect &Area, bool Vertical)
{
    if (Vertical)
        return QRect(Area.left() + 2, Area.top(), Area.width() - 4, Area.height());
    // Leaves 2 pixels of the panel free on both long sides: a panel 40 high gives a form 36 high.
    return QRect(Area.left(), Area.top() + 2, Area.width(), Area.height() - 4);
}

void TTaskbarElement::Position()
{
    if (!Form || !m_x)
        return;
    QRect Panel;
    // The panel has turned or gone since the last rebuild, so the form no longer suits it.
    if (IsVertical(&Panel) != Vertical || Panel.isEmpty()) {
        ScheduleRebuild(false);
        return;
    }
    const QRect Tray = ToLogical(m_x->TrayArea(TaskbarWnd));
    const QRect Bounds = FormBounds(AreaBeforeTray(Panel, Tray, Vertical, Vertical ? Height : Width), Vertical);
    if (Bounds.width() < Form->minimumWidth() || Bounds.height() < Form->minimumHeight())
        return; // no room on this panel
    if (Settings().Transparent && !Form->Translucent) {
        // Without a compositor the form paints the panel's colour itself. The area is converted
        // back because X counts in device pixels.
        const QColor Colour = m_x->BackgroundColour(TaskbarWnd, ToDevice(Bounds));
        if (Colour != Form->PanelColour) {
            Form->PanelColour = Colour;
            Form->update();
        }
    }
    if (Form->geometry() != Bounds)
        Form->setGeometry(Bounds);
    if (!Form->isVisible())
        Form->show();
    // Every new placement allows five fresh attempts at raising the form.
    m_restacks = 0;
    KeepAbovePanel();
}

void TTaskbarElement::KeepAbovePanel()
{
    if (!Form || !m_x || !TaskbarWnd || !Form->isVisible())
        return;
    const auto Window = uint32_t(Form->winId());
    if (m_x->IsAbove(Window, TaskbarWnd)) {
        m_restacks = 0;
        return;
    }
    // A raise changes the stacking, and that event leads back here. The limit ends the contest
    // when another window keeps claiming the top; the count restarts once the form is found above
    // the panel.
    if (m_restacks >= 5)
        return;
    ++m_restacks;
    // The window manager keeps the state of a mapped window; Qt asked for
    // the top layer when it mapped the window, a window manager that came
    // later may not know.
    if (!m_x->HasStateAbove(Window))
        m_x->KeepAbove(Window);
    m_x->RaiseAbove(Window, TaskbarWnd);
}

void TTaskbarElement::ReadSize()
{
    Width = Form->width();
    Height = Form->height();
}

void TTaskbarElement::SaveSize()
{
    // Only the extent along the panel is the user's choice; the other one follows from the panel's
    // thickness.
    if (Vertical)
        Settings().TaskHeight = Height;
    else
        Settings().TaskWidth = Width;
    Settings().Save();
}

void TTaskbarElement::SizeChanged(QObject *Sender)
{
    if (!Form)
        return;
    ReadSize();
    // Null marks the end of a drag, so the settings are written once. During the drag, Position
    // uses the size just read to put the form back against the tray.
    if (Sender == nullptr)
        SaveSize();
    else
        Position();
}

void TTaskbarElement::ReadEvents()
{
    if (!m_x)
        return;
    // The replies of the stacking queries may bring events along, which the
    // socket no longer announces: a few rounds read those too.
    for (int Round = 0; Round < 4; ++Round) {
        const std::vector<TX11Panels::TEvent> Events = m_x->PendingEvents(TaskbarWnd);
        // The limit of four rounds keeps a steady stream of events from holding up the event loop.
        if (Events.empty())
            break;
        // However many restacks a batch holds, one check after the loop answers them.
        bool Restacked = false;
        for (const TX11Panels::TEvent &E : Events) {
            switch (E.Kind) {
            case TX11Panels::TEventKind::StackingChanged: Restacked = true; break;
            case TX11Panels::TEventKind::PanelsChanged:
            case TX11Panels::TEventKind::TrayOwnerChanged: ScheduleRebuild(false); break;
            case TX11Panels::TEventKind::PanelConfigured:
            case TX11Panels::TEventKind::TrayIconsChanged:
                // Restarting the timer merges a run of moves or icon changes into one placement,
                // 20 ms after the last.
                if (Form)
                    m_positionTimer->start();
                break;
            case TX11Panels::TEventKind::PanelDestroyed:
                Remove();
                // The window id is dead now; 0 keeps KeepAbovePanel from using it until a rebuild
                // finds a panel.
                TaskbarWnd = 0;
                ScheduleRebuild(false);
                break;
            }
        }
        // At once, not after the position's delay: the panel covers the
        // rates from the moment it is raised.
        if (Restacked)
            KeepAbovePanel();
    }
}

} // namespace flowtally
