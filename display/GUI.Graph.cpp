/*
 * Shows the traffic of one adapter in a window with a graph, an optional application list, a
 * toolbar, menus and optional bars. The constructor makes the actions, then the toolbar, then the
 * contents, and ends in ApplySettings; the first show loads the saved place and state. From then
 * on Refresh passes the histories to the graph and the graph's figures to the bars, and
 * UpdateActions brings the actions in line with mode, lock and selection. DockMode, m_hasFrame and
 * the lock together decide the native properties and whether the mouse may move or size the
 * window.
 */
#include "display/GUI.Graph.h"

#include "display/GUI.Anibars.h"
#include "display/GUI.Dialogs.h"
#include "display/GUI.FormBuild.h"
#include "display/GUI.Histogram.h"
#include "display/GUI.ProcessLookup.h"
#include "display/GUI.ProcessProperties.h"
#include "display/GUI.SVGRenderer.h"
#include "display/GUI.TopMosts.h"
#include "display/GUI.Colors.h"
#include "display/GUI.WindowManager.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"

#include <QAction>
#include <QActionGroup>
#include <QContextMenuEvent>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QGuiApplication>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <memory>

namespace flowtally {

// ---------------------------------------------------------------------------
// The graph window

namespace {

// The toolbar's glyphs, in the order of the image list.
const char *const kToolbarGlyphs[] = {"TB_AUTOOPEN",  "TB_AUTOOPEN_ON", "TB_FONT_LARGER",  "TB_FONT_SMALLER",
                                      "TB_BACK",      "TB_FORWARD",     "TB_GRAPH",        "TB_APPLICATIONS",
                                      "TB_UNLOCKED",  "TB_LOCKED"};

// The glyphs are drawn for light windows; on the toolbar's background each
// of their colours keeps a contrast of 3:1 (the least for a picture that
// must be made out), in the dark scheme too.
QIcon ToolbarIcon(int Index, const QColor &Background)
{
    // With a pixmap for each size, Qt can take a fitting one on a scaled screen instead of
    // stretching the smallest.
    QIcon Icon;
    for (int Size : {16, 24, 32}) {
        QImage Image = SVGRenderer().Render(QLatin1String(kToolbarGlyphs[Index]), QSize(Size, Size), false,
                                            THorzAlign::Center, TVertAlign::Center);
        KeepContrast(Image, Background, 3.0);
        Icon.addPixmap(QPixmap::fromImage(Image));
    }
    return Icon;
}

// A tool window (no taskbar button) where the platform stacks windows; a
// plain one where it cannot (the offscreen platform), as Qt raises a tool
// window whenever it shows one.
Qt::WindowType GraphWindowType()
{
    return IsScreenlessPlatform() ? Qt::Window : Qt::Tool;
}

// The flags of a graph window as the settings and its dock mode ask for.
Qt::WindowFlags GraphWindowFlags(quint8 DockMode)
{
    const TSettings &S = Settings();
    Qt::WindowFlags Flags = GraphWindowType();
    // A docked window has no frame, whatever the title bar setting says.
    if (!S.GraphTitleBar || DockMode != 0)
        Flags |= Qt::FramelessWindowHint;
    if (S.AlwaysOnTop)
        Flags |= Qt::WindowStaysOnTopHint;
    // Click-through needs opacity switched on as well; the mouse then reaches what lies behind the
    // window.
    if (S.ClickThrough && S.EnableOpacity)
        Flags |= Qt::WindowTransparentForInput;
    return Flags;
}

} // namespace

TGraphHostActions &GraphHostActions()
{
    static TGraphHostActions Actions;
    return Actions;
}

TfmGraph::TfmGraph(const QString &Name)
    : QWidget(nullptr, GraphWindowType()), AdapterName(Name), m_in(std::make_unique<TRateHistory>()),
      m_out(std::make_unique<TRateHistory>())
{
    setObjectName(QStringLiteral("fmGraph"));
    // Closing deletes the window, so it has to be made with new, and a plain pointer to it must
    // not be used after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    // Staying on top of all windows, it still never hides a dialog.
    GiveWayToDialogs(this);
    setWindowTitle(Name);
    resize(455, 161);
    // Without tracking, moves arrive only while a button is held, and the sizing cursor would not
    // show beforehand.
    setMouseTracking(true);
    // The order matters: the toolbar's buttons are made from the actions, and FormCreate lays out
    // the toolbar, uses the pop-up menu and applies the settings to all of it.
    CreateActions();
    CreateToolbar();
    FormCreate();
}

TfmGraph::~TfmGraph()
{
    // Gives back the screen edge that was reserved for the docked window.
    if (DockMode != 0)
        WmSetStrut(this, TDockEdge::None, QRect());
}

static QAction *NewGraphAction(QWidget *Owner, const char *Name, const char *Text, bool Checkable = false)
{
    auto *Action = new QAction(QString::fromUtf8(Text), Owner);
    Action->setObjectName(QLatin1String(Name));
    Action->setCheckable(Checkable);
    return Action;
}

void TfmGraph::CreateActions()
{
    acBackward = NewGraphAction(this, "acBackward", "Go back");
    acForward = NewGraphAction(this, "acForward", "Go forward");
    acFontPlus = NewGraphAction(this, "acFontPlus", "Increase font size");
    acFontMinus = NewGraphAction(this, "acFontMinus", "Decrease font size");
    // The actions without a text are worked by keys alone and are put in no menu or toolbar.
    acFontReset = NewGraphAction(this, "acFontReset", "");
    acAlphaPlus = NewGraphAction(this, "acAlphaPlus", "");
    acAlphaMinus = NewGraphAction(this, "acAlphaMinus", "");
    acModeGraph = NewGraphAction(this, "acModeGraph", "Graph", true);
    acModeProcess = NewGraphAction(this, "acModeProcess", "Applications", true);
    acAutoOpen = NewGraphAction(this, "acAutoOpen", "Open at Startup", true);
    acLockMode = NewGraphAction(this, "acLockMode", "Lock window position", true);
    acDockAbove = NewGraphAction(this, "acDockAbove", "Dock at Top of Screen", true);
    acDockBelow = NewGraphAction(this, "acDockBelow", "Dock at Bottom of Screen", true);
    acDockFloat = NewGraphAction(this, "acDockFloat", "Floating on Desktop", true);
    acClose = NewGraphAction(this, "acClose", "Close");
    acToolbar = NewGraphAction(this, "acToolbar", "Toolbar", true);
    acClear = NewGraphAction(this, "acClear", "Clear");
    acProperties = NewGraphAction(this, "acProperties", "Properties");
    acOpenLocation = NewGraphAction(this, "acOpenLocation", "Open File Location");
    acSearchWeb = NewGraphAction(this, "acSearchWeb", "Search the Web");
    for (QAction *A : {acBackward, acForward, acFontPlus, acFontMinus, acModeGraph, acModeProcess, acAutoOpen,
                       acLockMode})
        A->setToolTip(A->text());

    // An action group is exclusive unless told otherwise: checking one mode unchecks the other,
    // and the same goes for the dock places.
    auto *Modes = new QActionGroup(this);
    Modes->addAction(acModeGraph);
    Modes->addAction(acModeProcess);
    acModeGraph->setChecked(true);
    auto *Docks = new QActionGroup(this);
    for (QAction *A : {acDockAbove, acDockBelow, acDockFloat})
        Docks->addAction(A);
    acDockFloat->setChecked(true);
    // Enabled while an application of the list is selected.
    for (QAction *A : {acProperties, acOpenLocation, acSearchWeb})
        A->setEnabled(false);

    UpdateToolbarIcons();

    // triggered comes from the user or from trigger(), not from setChecked, so LoadState and
    // ApplySettings can set check marks without running this work.
    const auto On = [this](QAction *A, std::function<void()> Work) {
        connect(A, &QAction::triggered, this, [Work] { RunGuarded(Work); });
    };
    // Histogram does not exist yet at this point; the handlers read the member when they run,
    // after FormCreate has set it.
    On(acBackward, [this] { Histogram->ScrollBack(60); });
    On(acForward, [this] { Histogram->ScrollForward(60); });
    On(acFontPlus, [this] { ZoomFont(0.2); });
    On(acFontMinus, [this] { ZoomFont(-0.2); });
    On(acFontReset, [this] { ZoomFont(0, true); });
    // Steps of 25 that end at 255 and at 25: 240 goes up to 255, and 40 goes down to 25. The keys
    // therefore cannot make the window vanish altogether.
    On(acAlphaPlus, [this] { SetOpacityValue(m_alpha <= 230 ? m_alpha + 25 : 255); });
    On(acAlphaMinus, [this] { SetOpacityValue(m_alpha >= 50 ? m_alpha - 25 : 25); });
    On(acModeGraph, [this] { SwitchMode(); });
    On(acModeProcess, [this] { SwitchMode(); });
    On(acAutoOpen, [this] { SaveState(); });
    On(acLockMode, [this] {
        SaveState();
        UpdateSystemMenu();
        UpdateActions();
    });
    On(acDockAbove, [this] { Dock(1); });
    On(acDockBelow, [this] { Dock(2); });
    On(acDockFloat, [this] { Dock(0); });
    On(acClose, [this] { close(); });
    // The toolbar flag is kept in the settings, not in the adapter's row; ApplySettings then shows
    // or hides the bar here.
    On(acToolbar, [this] {
        Settings().GraphToolbar = acToolbar->isChecked();
        Settings().Save();
        ApplySettings();
    });
    On(acClear, [this] { ClearGraph(); });
    On(acProperties, [this] { ShowProcessProperties(); });
    On(acOpenLocation, [this] {
        if (const TProcessRateItem *Item = SelectedProcess())
            ProcessLookup().OpenFileLocation(Item->ImagePath);
    });
    On(acSearchWeb, [this] {
        if (const TProcessRateItem *Item = SelectedProcess())
            ProcessLookup().SearchWeb(Item->DisplayName);
    });
    // toggled, unlike triggered, also follows setChecked, so the icons are right after LoadState
    // too.
    connect(acAutoOpen, &QAction::toggled, this, [this] { UpdateToolbarIcons(); });
    connect(acLockMode, &QAction::toggled, this, [this] {
        UpdateToolbarIcons();
        UpdateActions();
    });

    // Keys without modifiers.
    acBackward->setShortcut(QKeySequence(Qt::Key_Left));
    acForward->setShortcut(QKeySequence(Qt::Key_Right));
    acFontPlus->setShortcut(QKeySequence(Qt::KeypadModifier | Qt::Key_Plus));
    acFontMinus->setShortcut(QKeySequence(Qt::KeypadModifier | Qt::Key_Minus));
    acFontReset->setShortcut(QKeySequence(Qt::KeypadModifier | Qt::Key_Asterisk));
    acAlphaPlus->setShortcut(QKeySequence(Qt::Key_Up));
    acAlphaMinus->setShortcut(QKeySequence(Qt::Key_Down));
    acModeGraph->setShortcut(QKeySequence(Qt::Key_G));
    acModeProcess->setShortcut(QKeySequence(Qt::Key_A));
    // An action's key works only through a visible widget that holds the action. Held by the
    // window, the keys go on working while the toolbar is hidden, and those without a button work
    // at all.
    addActions({acBackward, acForward, acFontPlus, acFontMinus, acFontReset, acAlphaPlus, acAlphaMinus, acModeGraph,
                acModeProcess});

    pmMain = new QMenu(this);
    pmMain->setObjectName(QStringLiteral("pmMain"));
    pmProcessLookup = new QMenu(this);
    pmProcessLookup->setObjectName(QStringLiteral("pmProcessLookup"));
    pmProcessLookup->addActions({acProperties, acOpenLocation, acSearchWeb});
    // The selection may have changed since the last update, so the entries are enabled or disabled
    // afresh as the menu opens.
    connect(pmProcessLookup, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
}

void TfmGraph::UpdateToolbarIcons()
{
    // The numbers below are places in kToolbarGlyphs. The start-up and lock actions have two
    // pictures each, 0 or 1 and 8 or 9, chosen by their check mark, so this has to run again when
    // one is toggled.
    const QColor Background = palette().color(QPalette::Window);
    acAutoOpen->setIcon(ToolbarIcon(acAutoOpen->isChecked() ? 1 : 0, Background));
    acFontPlus->setIcon(ToolbarIcon(2, Background));
    acFontMinus->setIcon(ToolbarIcon(3, Background));
    acBackward->setIcon(ToolbarIcon(4, Background));
    acForward->setIcon(ToolbarIcon(5, Background));
    acModeGraph->setIcon(ToolbarIcon(6, Background));
    acModeProcess->setIcon(ToolbarIcon(7, Background));
    acLockMode->setIcon(ToolbarIcon(acLockMode->isChecked() ? 9 : 8, Background));
}

void TfmGraph::CreateToolbar()
{
    tbGraph = new QToolBar(this);
    tbGraph->setObjectName(QStringLiteral("tbGraph"));
    tbGraph->setIconSize(QSize(16, 16));
    tbGraph->setMovable(false);
    tbGraph->setFloatable(false);
    tbGraph->setContextMenuPolicy(Qt::NoContextMenu);
    tbGraph->setStyleSheet(QStringLiteral("QToolBar { border: 0px; padding: 1px; spacing: 1px; }"));
    const auto Button = [this](QAction *Action, const char *Name) {
        tbGraph->addAction(Action);
        auto *B = qobject_cast<QToolButton *>(tbGraph->widgetForAction(Action));
        B->setObjectName(QLatin1String(Name));
        B->installEventFilter(this);
        return B;
    };
    tbAutoOpen = Button(acAutoOpen, "tbAutoOpen");
    tbFontIncrease = Button(acFontPlus, "tbFontIncrease");
    tbFontDecrease = Button(acFontMinus, "tbFontDecrease");
    tbNavigateLeft = Button(acBackward, "tbNavigateLeft");
    tbNavigateRight = Button(acForward, "tbNavigateRight");
    tbChart = Button(acModeGraph, "tbChart");
    tbProcess = Button(acModeProcess, "tbProcess");
    tbLockMode = Button(acLockMode, "tbLockMode");
    // Lets the toolbar's free area move or size the window, as the histogram does.
    tbGraph->installEventFilter(this);
}

void TfmGraph::FormCreate()
{
    // Read once, so a window keeps its mode for life. With a value other than 1 no list is made,
    // and the methods that use Processes test it for null.
    TrackMode = Settings().TrackMode;
    FontScale = 1.0;

    auto *Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);
    Layout->addWidget(tbGraph);
    auto *Body = new QHBoxLayout;
    Body->setContentsMargins(0, 0, 0, 0);
    Body->setSpacing(0);
    Layout->addLayout(Body, 1);

    Histogram = new THistogram(this);
    Histogram->setMouseTracking(true);
    Histogram->installEventFilter(this);
    Body->addWidget(Histogram, 1);

    if (TrackMode == 1) {
        Processes = new TProcesses(this);
        // The form still has the 455 pixels set in the constructor, which gives columns of 227,
        // 113 and 113.
        const int Width = std::max(1, width());
        Processes->SetOptions(gui::TBranchlyStringTree::loCopy | gui::TBranchlyStringTree::loMultiSelect |
                              gui::TBranchlyStringTree::loHeader);
        TBTHeader &Header = Processes->GetHeader();
        Header.Columns().Add(Width / 2).SetText(QStringLiteral("Application"));
        Header.Columns().Add(Width / 4).SetText(QStringLiteral("Download"));
        Header.Columns().Add(Width / 4).SetText(QStringLiteral("Upload"));
        Processes->SetPopupMenu(pmProcessLookup);
        QPalette Colors = Processes->palette();
        for (QPalette::ColorRole Role : {QPalette::Base, QPalette::Window})
            Colors.setColor(Role, ColorToQColor(Settings().BackColor));
        Colors.setColor(QPalette::Text, ColorToQColor(Settings().TextColor));
        Processes->setPalette(Colors);
        Processes->viewport()->setPalette(Colors);
        Body->addWidget(Processes, 1);
        Processes->hide();
    }
    // Kept for ApplySettings, which puts BarPanel in or takes it out later.
    m_body = Body;

    tmDelaySave = new QTimer(this);
    tmDelaySave->setObjectName(QStringLiteral("tmDelaySave"));
    // A drag causes many moves, but looking once a second leads to at most one write in that time.
    tmDelaySave->setInterval(1000);
    connect(tmDelaySave, &QTimer::timeout, this, [this] { RunGuarded([this] { DelaySave(); }); });
    tmDelaySave->start();

    // A docked window follows changes of the monitors (the place the window
    // manager reserved may have moved).
    const auto Redock = [this] {
        // DockMode is read when the timer fires: if the window has been undocked by then, Dock(0)
        // only updates the actions.
        if (DockMode != 0)
            QTimer::singleShot(0, this, [this] { RunGuarded([this] { Dock(DockMode); }); });
    };
    const auto Watch = [this, Redock](QScreen *Screen) {
        connect(Screen, &QScreen::geometryChanged, this, Redock);
    };
    // Covers the screens present now; those connected later come in through screenAdded.
    for (QScreen *Screen : QGuiApplication::screens())
        Watch(Screen);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [Watch, Redock](QScreen *Screen) {
        Watch(Screen);
        Redock();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, Redock);

    Histogram->SetFontScale(FontScale);
    ApplySettings();
}

void TfmGraph::setVisible(bool Visible)
{
    // The layout's size limits go with the native window as it is made,
    // rather than to a window already made (which the offscreen platform
    // cannot take).
    if (Visible && !testAttribute(Qt::WA_WState_Created) && layout()) {
        ensurePolished();
        layout()->activate();
    }
    QWidget::setVisible(Visible);
}

void TfmGraph::showEvent(QShowEvent *Event)
{
    QWidget::showEvent(Event);
    // A tool window has no taskbar button. Qt writes the window's state as
    // it maps it, so the state is asked for once the window is mapped.
    QTimer::singleShot(0, this, [this] {
        if (isVisible())
            WmSetSkipTaskbar(this, true);
    });
    // Showing the window again, as after a remap, sends this event again. Loading a second time
    // would undo changes that are not saved yet.
    if (Shown)
        return;
    Shown = true;
    RunGuarded([this] {
        // The floating place comes first, because the dock action that LoadState sets off picks
        // the monitor from it. LoadState also reads FontScale, so the histogram is given it
        // afterwards.
        LoadPosition();
        LoadState();
        UpdateSystemMenu();
        Refresh(this);
        Histogram->SetFontScale(FontScale);
    });
}

void TfmGraph::closeEvent(QCloseEvent *Event)
{
    RunGuarded([this] {
        // Does nothing for a docked window; SaveState still records the edge.
        SavePosition();
        SaveState();
    });
    QWidget::closeEvent(Event);
}

void TfmGraph::contextMenuEvent(QContextMenuEvent *Event)
{
    // Filled afresh for each opening, as the host's actions may have come or gone. clear() deletes
    // the separators, which the menu owns, but not the window's own actions.
    pmMain->clear();
    const TGraphHostActions &Host = GraphHostActions();
    const auto AddHost = [this](const QPointer<QAction> &A) {
        // A QPointer turns null when its action is destroyed; such an entry is left out.
        if (A)
            pmMain->addAction(A);
    };
    pmMain->addActions({acClose, acClear, acToolbar});
    pmMain->addSeparator();
    for (const auto &A : {Host.SpeedTest, Host.UsageReport, Host.Quota, Host.Settings})
        AddHost(A);
    pmMain->addSeparator();
    pmMain->addActions({acDockAbove, acDockBelow, acDockFloat});
    pmMain->addSeparator();
    for (const auto &A : {Host.ConnectionMonitor, Host.Netstat})
        AddHost(A);
    pmMain->addSeparator();
    AddHost(Host.Exit);
    UpdateActions();
    pmMain->popup(Event->globalPos());
}

// ---------------------------------------------------------------------------

bool TfmGraph::Locked() const
{
    return acLockMode->isChecked();
}

bool TfmGraph::ProcessMode() const
{
    return TrackMode == 1 && acModeProcess->isChecked();
}

void TfmGraph::SwitchMode()
{
    if (TrackMode == 1) {
        // The mode actions exclude each other, so one of the two views is shown and the other
        // hidden. With another TrackMode the graph simply stays.
        Histogram->setVisible(acModeGraph->isChecked());
        if (Processes)
            Processes->setVisible(acModeProcess->isChecked());
    }
    UpdateActions();
}

void TfmGraph::UpdateActions()
{
    // Scrolling and zooming act on the histogram, so they are off while the list is shown. The key
    // of a disabled action does nothing either.
    const bool GraphVisible = !ProcessMode();
    const bool Locked = this->Locked();
    acBackward->setEnabled(GraphVisible);
    acForward->setEnabled(GraphVisible);
    for (QAction *A : {acFontPlus, acFontMinus, acFontReset})
        A->setEnabled(GraphVisible && !Locked);
    acAlphaPlus->setEnabled(Settings().EnableOpacity);
    acAlphaMinus->setEnabled(Settings().EnableOpacity);
    for (QAction *A : {acModeGraph, acModeProcess}) {
        A->setEnabled(TrackMode == 1);
        A->setVisible(TrackMode == 1);
    }
    for (QAction *A : {acDockAbove, acDockBelow, acDockFloat})
        A->setEnabled(!Locked);
    // A frame brings its own way to close the window; the menu entry is for the borderless one.
    acClose->setVisible(!m_hasFrame);
    acClear->setEnabled(acModeGraph->isChecked());
    // The list may keep a selection while it is hidden, so the mode counts too.
    const bool Selected = ProcessMode() && SelectedProcess();
    for (QAction *A : {acProperties, acOpenLocation, acSearchWeb})
        A->setEnabled(Selected);
}

const TProcessRateItem *TfmGraph::SelectedProcess() const
{
    if (!Processes)
        return nullptr;
    // The result points into the list's rows and goes stale with the next Processes->Refresh(), so
    // use it at once. With nothing selected, Row() gets a null node and returns null.
    return Processes->Row(Processes->GetFirstSelected());
}

void TfmGraph::ShowProcessProperties()
{
    const TProcessRateItem *Item = SelectedProcess();
    if (!Item)
        return;
    QString Pids;
    Item->GetPIDList(Pids);
    auto *Form = new TfmProcessProperties(this);
    Form->AddProperty(Lang().Translate(QStringLiteral("Process ID")), Pids);
    Form->AddProperty(Lang().Translate(QStringLiteral("Application")), Item->ImagePath);
    Form->AddProperty(Lang().Translate(QStringLiteral("Description")), Item->DisplayName);
    Form->show();
}

void TfmGraph::Refresh(QObject *)
{
    // Has to come before the bars are set, since they take the peak and the current rates from the
    // histogram.
    if (OnGetHistories) {
        OnGetHistories(*m_in, *m_out);
        Histogram->SetHistories(*m_in, *m_out);
    }
    // The list is rebuilt only while it is the view in use. SwitchMode does not fill it, so after
    // a switch its rows are brought up to date by the next Refresh.
    if (!acModeGraph->isChecked() && acModeProcess->isChecked() && Processes)
        Processes->Refresh();
    if (BarPanel) {
        const uint64_t Peak = Histogram->GetPeak();
        // Both bars share one scale, so their heights can be compared.
        BarPanel->SetDownloadMax(Peak);
        BarPanel->SetUploadMax(Peak);
        BarPanel->SetDownload(Histogram->GetCurrentIn());
        BarPanel->SetUpload(Histogram->GetCurrentOut());
    }
    // A refresh can take away the selected row, and the entries that act on it must follow.
    UpdateActions();
}

void TfmGraph::ApplySettings()
{
    const TSettings &S = Settings();
    // 1: mode.
    SwitchMode();
    // 2: the form's colour.
    QPalette Colors = palette();
    Colors.setColor(QPalette::Window, ColorToQColor(S.EnableGradient ? S.GradientColor : S.BackColor));
    setPalette(Colors);
    setAutoFillBackground(true);
    // 3.
    Histogram->ApplySettings(S);
    // 4, 6, 11, 12: border, stay on top, click-through, no taskbar entry.
    ApplyWindowFlags();
    // 5.
    if (DockMode == 0)
        LoadPosition();
    // 7: opacity.
    m_alpha = RoundEven(std::clamp(S.GraphOpacity, 0, 100) * 255 / 100.0);
    // The setting is a percentage, limited to 0 to 100 and scaled to 0 to 255: 80 gives 204. Steps
    // made with the keys are lost here.
    SetOpacityValue(m_alpha);
    // 8: the application list's column order and fonts.
    if (Processes) {
        TBranchlyTreeColumns &Columns = Processes->GetHeader().Columns();
        // The columns keep their indexes and only change places, so the code that supplies texts,
        // colours and sorting is not affected. With a DisplayOrder of 1 the upload stands before
        // the download.
        Columns[1]->SetPosition(S.DisplayOrder == 1 ? 2 : 1);
        Columns[2]->SetPosition(S.DisplayOrder == 1 ? 1 : 2);
        const QFont Font = WithSettingsFont(Processes->font(), Processes, S.FontName, S.FontSize);
        Processes->setFont(Font);
        Processes->GetHeader().SetFont(Font);
    }
    // 9: the bars.
    if (S.DisplayAnibars) {
        // Made once and only recoloured on later calls; otherwise each call would add another
        // panel.
        if (!BarPanel) {
            BarPanel = new TBarPanel(this);
            BarPanel->setFixedWidth(30);
            m_body->addWidget(BarPanel);
            BarPanel->BuildBars();
        }
        BarPanel->SetGradient(S.EnableGradient);
        BarPanel->SetDownloadColor(S.RecvColor);
        BarPanel->SetUploadColor(S.SendColor);
        BarPanel->SetBackColor(S.BackColor);
        BarPanel->SetGradientColor(S.GradientColor);
    } else if (BarPanel) {
        delete BarPanel;
        // Refresh tests this pointer, so it must not outlive the panel. The layout drops a deleted
        // widget by itself.
        BarPanel = nullptr;
    }
    // 10: the toolbar.
    tbGraph->setVisible(S.GraphToolbar);
    // setChecked does not emit triggered, so this does not come back into ApplySettings through
    // the action.
    acToolbar->setChecked(S.GraphToolbar);
    UpdateActions();
}

void TfmGraph::ApplyWindowFlags()
{
    const Qt::WindowFlags Flags = GraphWindowFlags(DockMode);
    // Kept in step with the flags: SizingEdges, the lock and the Close entry depend on it.
    m_hasFrame = !(Flags & Qt::FramelessWindowHint);
    if (Flags != windowFlags()) {
        // Qt hides a window whose flags change: one that was shown is shown
        // again once the window manager has let go of it. The window may
        // wait for that while the event loop runs, so the flags and the
        // place are taken as they are when it is hidden: a change of the
        // settings or of the place asked for meanwhile is kept.
        const bool Visible = isVisible();
        WmRemap(this, [this, Visible] {
            const Qt::WindowFlags Now = GraphWindowFlags(DockMode);
            m_hasFrame = !(Now & Qt::FramelessWindowHint);
            if (Now == windowFlags())
                return;
            // setWindowFlags may replace the native window, so the bounds are taken before it and
            // set again after it.
            const QRect Bounds = geometry();
            setWindowFlags(Now);
            setGeometry(Bounds);
            if (Visible)
                ApplyNativeState();
        });
    }
    // Also reached when the flags are unchanged, as the lock or the dock edge can change without
    // them.
    if (isVisible())
        ApplyNativeState();
}

// Properties of the native window that Qt's own flags do not carry: the
// dock type with its strut, and the lock. The type is read by the window
// manager when the window is mapped.
void TfmGraph::ApplyNativeState()
{
    (void)winId();
    // The winId() call before this makes the native window if there is none yet; the properties
    // need one.
    WmSetDockType(this, DockMode != 0);
    WmSetLockedFunctions(this, Locked(), m_hasFrame);
    WmSetSkipTaskbar(this, true);
    WmSetStrut(this, DockMode == 1 ? TDockEdge::Top : DockMode == 2 ? TDockEdge::Bottom : TDockEdge::None,
                m_dockRect);
}

void TfmGraph::SetOpacityValue(int Value)
{
    // The value is remembered even while opacity is switched off and the window is drawn solid.
    // With it on, 204 gives an opacity of 0.8.
    m_alpha = std::clamp(Value, 0, 255);
    setWindowOpacity(Settings().EnableOpacity ? m_alpha / 255.0 : 1.0);
}

void TfmGraph::ZoomFont(double Delta, bool Reset)
{
    // Kept between 0.4 and 5.4: from 5.3 a step of 0.2 ends at 5.4, and from 0.5 a step down ends
    // at 0.4. Reset ignores Delta.
    FontScale = Reset ? 1.0 : std::min(5.4, std::max(0.4, FontScale + Delta));
    Histogram->SetFontScale(FontScale);
    SaveState();
}

void TfmGraph::ClearGraph()
{
    // Refresh and Save run before the reset and for the whole set of adapters; the reset itself is
    // for the adapter with this window's name.
    Adapters().Refresh();
    Adapters().Save();
    for (const auto &Item : Adapters())
        if (Item->Name == AdapterName)
            Item->Reset();
    Histogram->Clear();
}

// ---------------------------------------------------------------------------
// Mouse: the window is moved by its contents and a borderless one sized
// from a frame inside its client area.

Qt::Edges TfmGraph::SizingEdges(QPoint P) const
{
    // A locked window is not sized at all, and one with a frame is sized by that frame.
    if (Locked() || m_hasFrame)
        return {};
    const int W = width();
    const int H = height();
    // With a width of 455, x from 0 to 9 is the left border and from 446 to 454 the right one; the
    // height works the same way. Corners are tested before sides, or a press at (3, 5) would count
    // as left only.
    const bool L = P.x() <= 9, R = P.x() > W - 10, T = P.y() <= 9, B = P.y() > H - 10;
    if (L && T)
        return Qt::TopEdge | Qt::LeftEdge;
    if (R && T)
        return Qt::TopEdge | Qt::RightEdge;
    if (L && B)
        return Qt::BottomEdge | Qt::LeftEdge;
    if (R && B)
        return Qt::BottomEdge | Qt::RightEdge;
    if (L)
        return Qt::LeftEdge;
    if (R)
        return Qt::RightEdge;
    if (T)
        return Qt::TopEdge;
    if (B)
        return Qt::BottomEdge;
    return {};
}

bool TfmGraph::ContentsMousePress(QWidget *Source, QMouseEvent *Event)
{
    // Without a native window there is nothing to move. False lets the press go its usual way;
    // true means that the system has taken over the drag.
    if (Event->button() != Qt::LeftButton || !windowHandle())
        return false;
    // Source may be a child, while the borders are measured from the window's own corner.
    const QPoint Pos = Source->mapTo(this, Event->position().toPoint());
    if (DockMode == 0) {
        const Qt::Edges Edges = SizingEdges(Pos);
        if (Edges)
            return windowHandle()->startSystemResize(Edges);
    }
    // Away from the borders a press moves the window, unless it is docked or locked.
    if (DockMode != 0 || Locked())
        return false;
    return windowHandle()->startSystemMove();
}

void TfmGraph::UpdateSizingCursor(QWidget *Source, QPoint Pos)
{
    // The same test as for a press, so that the cursor shows what a drag would do.
    const Qt::Edges E = DockMode == 0 ? SizingEdges(Source->mapTo(this, Pos)) : Qt::Edges();
    Qt::CursorShape Shape = Qt::ArrowCursor;
    if (E == (Qt::TopEdge | Qt::LeftEdge) || E == (Qt::BottomEdge | Qt::RightEdge))
        Shape = Qt::SizeFDiagCursor;
    else if (E == (Qt::TopEdge | Qt::RightEdge) || E == (Qt::BottomEdge | Qt::LeftEdge))
        Shape = Qt::SizeBDiagCursor;
    else if (E & (Qt::LeftEdge | Qt::RightEdge))
        Shape = Qt::SizeHorCursor;
    else if (E & (Qt::TopEdge | Qt::BottomEdge))
        Shape = Qt::SizeVerCursor;
    // The arrow stands for no border: the widget's own cursor is removed instead of being set to
    // an arrow.
    if (Shape == Qt::ArrowCursor)
        Source->unsetCursor();
    else
        Source->setCursor(Shape);
}

bool TfmGraph::eventFilter(QObject *Watched, QEvent *Event)
{
    auto *Source = qobject_cast<QWidget *>(Watched);
    if (Source && Event->type() == QEvent::MouseButtonPress) {
        // A press on a button has to reach the button; otherwise it would start a move and the
        // action would not run.
        if (qobject_cast<QToolButton *>(Source))
            return QWidget::eventFilter(Watched, Event);
        // True keeps the press from the child once a move or resize has begun.
        if (ContentsMousePress(Source, static_cast<QMouseEvent *>(Event)))
            return true;
    } else if (Source && Event->type() == QEvent::MouseMove && !qobject_cast<QToolButton *>(Source)) {
        UpdateSizingCursor(Source, static_cast<QMouseEvent *>(Event)->position().toPoint());
    }
    return QWidget::eventFilter(Watched, Event);
}

bool TfmGraph::event(QEvent *Event)
{
    if (Event->type() == QEvent::MouseButtonPress) {
        if (ContentsMousePress(this, static_cast<QMouseEvent *>(Event)))
            return true;
    } else if (Event->type() == QEvent::MouseMove) {
        UpdateSizingCursor(this, static_cast<QMouseEvent *>(Event)->position().toPoint());
    } else if (Event->type() == QEvent::Move || Event->type() == QEvent::Resize) {
        // The window manager may have shifted a docked window. KeepDockPlace ignores the event
        // while the window floats.
        KeepDockPlace();
    } else if (Event->type() == QEvent::PaletteChange && acAutoOpen) {
        // The scheme changed: the pictures keep their contrast.
        UpdateToolbarIcons();
    }
    return QWidget::event(Event);
}

namespace {

QWidget *CreateGraphWindow(TAdapterItemEx &Item)
{
    auto *Form = new TfmGraph(Item.Name);
    // Item is captured by reference, so the adapter has to outlive the window; each Refresh takes
    // its histories through this.
    Form->OnGetHistories = [&Item](TRateHistory &In, TRateHistory &Out) { Item.GetHistories(In, Out); };
    return Form;
}

} // namespace

void InstallGraphWindows()
{
    // Only registers the factory and opens no window, so it has to run before a graph window is
    // asked for.
    SetGraphFactory(&CreateGraphWindow);
}

} // namespace flowtally
