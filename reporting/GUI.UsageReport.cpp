/*
 * Builds the usage report window and steers everything that happens in it: tool bar, menus, the
 * two-pane General tab and the tabs that host the list frames. The menus set the hour, user and
 * adapter choices, GetFilter turns them into one filter, and RefreshReport redraws the current tab
 * under it. List tabs are reached through TabHooks, while the General tab is drawn here and
 * repeated by a timer. Construction order matters: pages come before their frames, and the saved
 * settings are applied before the first refresh. Closing the window stores the chart switch and
 * the custom dates for the next one.
 */
#include "reporting/GUI.UsageReport.h"

#include "display/GUI.CommonTree.h"
#include "display/GUI.Dialogs.h"
#include "display/GUI.Colors.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Settings.h"
#include "engine/Core.UsagePeriods.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "reporting/Core.UsageData.h"
#include "display/GUI.PassPrompt.h"
#include "display/GUI.SVGRenderer.h"
#include "reporting/GUI.ResetInit.h"

#include <QAction>
#include <QActionGroup>
#include <QCalendarWidget>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace flowtally {

namespace {

// A picture of the tool bar's image list (24 x 24, sharp on dense screens).
// Drawn for light windows, each of its colours keeps a contrast of 3:1 on
// the tool bar's background, in the dark scheme too.
QIcon ToolbarPicture(const char *Name, const QColor &Background)
{
    QIcon Icon;
    for (int Size : {24, 48}) {
        QImage Image = SVGRenderer().Render(QLatin1String(Name), QSize(Size, Size), false, THorzAlign::Center,
                                            TVertAlign::Center);
        KeepContrast(Image, Background, 3.0);
        Icon.addPixmap(QPixmap::fromImage(Image));
    }
    return Icon;
}

// Marks the entries of the pane menu and holds the pane kind each one stands for. The separator
// lacks it, which is how the handlers tell it apart.
const char *const kPaneKindProperty = "paneKind";

QString Tr(const QString &Text)
{
    return Lang().Translate(Text);
}

// A label whose clicks the window hears (the pane titles).
class TClickFilter : public QObject
{
public:
    // QLabel has no click signal, so this filter turns mouse releases into calls. One filter can
    // serve several labels, because the callback is told which of them was hit.
    TClickFilter(QObject *Parent, std::function<void(QLabel *)> OnClick) : QObject(Parent), m_onClick(std::move(OnClick)) {}

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        // Acts on the release of the left button. Returning true ends the event here; other events
        // go on to the label as usual.
        if (Event->type() == QEvent::MouseButtonRelease
            && static_cast<QMouseEvent *>(Event)->button() == Qt::LeftButton) {
            if (auto *Label = qobject_cast<QLabel *>(Watched)) {
                m_onClick(Label);
                return true;
            }
        }
        return QObject::eventFilter(Watched, Event);
    }

private:
    std::function<void(QLabel *)> m_onClick;
};

void SetLabelColor(QLabel *Label, TColor Color)
{
    // Changes a copy of the label's own palette, so its other colours stay as they were.
    QPalette Palette = Label->palette();
    Palette.setColor(QPalette::WindowText, ColorToQColor(Color));
    Label->setPalette(Palette);
}

QLabel *BoldLabel(const QString &Caption, const char *Name, QWidget *Parent)
{
    auto *Label = new QLabel(Caption, Parent);
    Label->setObjectName(QLatin1String(Name));
    // Keeps Qt from guessing the format: a text that looks like markup is shown as written.
    Label->setTextFormat(Qt::PlainText);
    QFont Font = Label->font();
    Font.setBold(true);
    Label->setFont(Font);
    return Label;
}

QString LastHoursCaption()
{
    // Fills the number into the translated pattern: with 24 hours set, the English text reads
    // "Last 24 hours". The caption is a snapshot, so it is set again when the language changes.
    return Tr(QStringLiteral("Last %d hours")).replace(QStringLiteral("%d"), QString::number(Settings().SlidingWindowHours));
}

// A date field takes the short format every other date of the window is
// written in; where that writes month or day names (and in its calendar),
// they are DateNamesLocale's.
void FollowDateNames(QDateEdit *Edit)
{
    Edit->setLocale(DateNamesLocale());
    Edit->setDisplayFormat(DateFormatLocale().dateFormat(QLocale::ShortFormat));
    // Qt hands out a calendar only when the pop-up is switched on, which is why NewDateEdit sets
    // that before calling this function.
    if (QCalendarWidget *Calendar = Edit->calendarWidget()) {
        Calendar->setLocale(DateNamesLocale());
        // The week starts as in the default locale, which may differ from the one that supplies
        // the names.
        Calendar->setFirstDayOfWeek(QLocale().firstDayOfWeek());
    }
}

QDateEdit *NewDateEdit(const char *Name, QWidget *Parent)
{
    auto *Edit = new QDateEdit(Parent);
    Edit->setObjectName(QLatin1String(Name));
    Edit->setCalendarPopup(true);
    Edit->setDate(QDate::currentDate());
    FollowDateNames(Edit);
    return Edit;
}

} // namespace

// Builds the whole window, connects it, then applies the settings and makes the first refresh.
// Because the handlers are connected only after the pages are complete, adding tabs and filling
// the boxes triggers no query on a half-built window.
TfmUsageReport::TfmUsageReport(QWidget *Owner) : QWidget(Owner, Qt::Window)
{
    setObjectName(QStringLiteral("fmUsageReport"));
    // The window deletes itself after closing, so it must live on the heap, and closeEvent is the
    // place to save what its fields hold.
    setAttribute(Qt::WA_DeleteOnClose);
    // The placeholder stays only until RefreshReport fills in the user's caption at the end of
    // construction.
    setWindowTitle(QStringLiteral("Usage Report for %s"));
    auto *Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    CreateToolbar();
    Layout->addWidget(tbMain);

    pcMain = new QTabWidget(this);
    pcMain->setObjectName(QStringLiteral("pcMain"));
    Layout->addWidget(pcMain, 1);
    // The first page added becomes the current one, so the report opens on General.
    CreateGeneralTab();
    tsPerDay = AddFrameTab("tsPerDay", QStringLiteral("Per Day"));
    tsPerWeek = AddFrameTab("tsPerWeek", QStringLiteral("Per Week"));
    tsPerMonth = AddFrameTab("tsPerMonth", QStringLiteral("Per Month"));
    tsPerYear = AddFrameTab("tsPerYear", QStringLiteral("Per Year"));

    // Made without a parent; AddFrameTab puts the panel into its page, which then owns it.
    pnCustomDates = new QWidget();
    pnCustomDates->setObjectName(QStringLiteral("pnCustomDates"));
    {
        auto *Row = new QHBoxLayout(pnCustomDates);
        lbCustomDateLo = new QLabel(QStringLiteral("Date From"), pnCustomDates);
        lbCustomDateLo->setObjectName(QStringLiteral("lbCustomDateLo"));
        deCustomDateLo = NewDateEdit("deCustomDateLo", pnCustomDates);
        lbCustomDateHi = new QLabel(QStringLiteral("Date To"), pnCustomDates);
        lbCustomDateHi->setObjectName(QStringLiteral("lbCustomDateHi"));
        deCustomDateHi = NewDateEdit("deCustomDateHi", pnCustomDates);
        lbCustomDateLo->setBuddy(deCustomDateLo);
        lbCustomDateHi->setBuddy(deCustomDateHi);
        for (QWidget *W : {static_cast<QWidget *>(lbCustomDateLo), static_cast<QWidget *>(deCustomDateLo),
                           static_cast<QWidget *>(lbCustomDateHi), static_cast<QWidget *>(deCustomDateHi)})
            Row->addWidget(W);
        Row->addStretch(1);
    }
    tsCustom = AddFrameTab("tsCustom", QStringLiteral("Custom"), pnCustomDates);

    pnProcessDates = new QWidget();
    pnProcessDates->setObjectName(QStringLiteral("pnProcessDates"));
    {
        auto *Row = new QHBoxLayout(pnProcessDates);
        cmbProcessPeriod = new QComboBox(pnProcessDates);
        cmbProcessPeriod->setObjectName(QStringLiteral("cmbProcessPeriod"));
        // The order is part of the logic: positions 0 to 4 go to GetPeriod as period kinds, and
        // position 5 is tested as Custom. A new entry in between would shift them all.
        cmbProcessPeriod->addItems({QStringLiteral("Today"), QStringLiteral("Yesterday"), QStringLiteral("This Week"),
                                    QStringLiteral("This Month"), QStringLiteral("This Year"), QStringLiteral("Custom")});
        cmbProcessPeriod->setCurrentIndex(0);
        // The items are translated after the first layout: the box follows.
        cmbProcessPeriod->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        lbProcessDateLo = new QLabel(QStringLiteral("Date From"), pnProcessDates);
        lbProcessDateLo->setObjectName(QStringLiteral("lbProcessDateLo"));
        deProcessDateLo = NewDateEdit("deProcessDateLo", pnProcessDates);
        lbProcessDateHi = new QLabel(QStringLiteral("Date To"), pnProcessDates);
        lbProcessDateHi->setObjectName(QStringLiteral("lbProcessDateHi"));
        deProcessDateHi = NewDateEdit("deProcessDateHi", pnProcessDates);
        // The dates can be edited only under Custom. Both fields already hold the current day from
        // NewDateEdit, which agrees with the preselected Today.
        deProcessDateLo->setEnabled(false);
        deProcessDateHi->setEnabled(false);
        lbProcessDateLo->setBuddy(deProcessDateLo);
        lbProcessDateHi->setBuddy(deProcessDateHi);
        for (QWidget *W : {static_cast<QWidget *>(cmbProcessPeriod), static_cast<QWidget *>(lbProcessDateLo),
                           static_cast<QWidget *>(deProcessDateLo), static_cast<QWidget *>(lbProcessDateHi),
                           static_cast<QWidget *>(deProcessDateHi)})
            Row->addWidget(W);
        Row->addStretch(1);
    }
    tsProcess = AddFrameTab("tsProcess", QStringLiteral("Applications"), pnProcessDates);

    pnComputerPeriod = new QWidget();
    pnComputerPeriod->setObjectName(QStringLiteral("pnComputerPeriod"));
    {
        auto *Row = new QHBoxLayout(pnComputerPeriod);
        cmbComputerPeriod = new QComboBox(pnComputerPeriod);
        cmbComputerPeriod->setObjectName(QStringLiteral("cmbComputerPeriod"));
        // The same order as in the Applications box, since RefreshComputer also passes the
        // position on as the period kind. There is no Custom entry because this tab has no date
        // fields.
        cmbComputerPeriod->addItems({QStringLiteral("Today"), QStringLiteral("Yesterday"), QStringLiteral("This Week"),
                                     QStringLiteral("This Month"), QStringLiteral("This Year")});
        cmbComputerPeriod->setCurrentIndex(0);
        cmbComputerPeriod->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        Row->addWidget(cmbComputerPeriod);
        Row->addStretch(1);
    }
    tsComputer = AddFrameTab("tsComputer", QStringLiteral("Computers"), pnComputerPeriod);
    // Must follow the AddFrameTab calls, whose pages become the parents of the frames.
    CreateFrames();

    // The pane kind menu.
    pmPaneType = new QMenu(this);
    pmPaneType->setObjectName(QStringLiteral("pmPaneType"));
    auto *PaneGroup = new QActionGroup(pmPaneType);
    // Creates one checkable entry and stores it in the member passed by reference. Kind is the
    // number that is saved in the settings and that RefreshPane and PaneTitle switch on.
    auto PaneItem = [this, PaneGroup](QAction *&Item, const char *Name, const QString &Caption, int Kind) {
        Item = pmPaneType->addAction(Caption);
        Item->setObjectName(QLatin1String(Name));
        Item->setCheckable(true);
        Item->setProperty(kPaneKindProperty, Kind);
        PaneGroup->addAction(Item);
    };
    PaneItem(pmiToday, "pmiToday", QStringLiteral("Today"), 0);
    PaneItem(pmiThisWeek, "pmiThisWeek", QStringLiteral("This Week"), 1);
    PaneItem(pmiThisMonth, "pmiThisMonth", QStringLiteral("This Month"), 2);
    PaneItem(pmiThisYear, "pmiThisYear", QStringLiteral("This Year"), 3);
    pmPaneType->addSeparator()->setObjectName(QStringLiteral("pmiBreak"));
    PaneItem(pmiLastHours, "pmiLastHours", QStringLiteral("Last %d hours"), 4);
    // The menu shows kind 6 before kind 5. The saved settings hold the kind and not the position,
    // so entries may be moved but their numbers must stay.
    PaneItem(pmiSession, "pmiSession", QStringLiteral("Current session"), 6);
    PaneItem(pmiSince, "pmiSince", QStringLiteral("Since"), 5);
    connect(pmPaneType, &QMenu::triggered, this,
            [this](QAction *Item) { RunGuarded([this, Item] { PaneTypeMenuItemClick(Item); }); });

    tmGeneral = new QTimer(this);
    tmGeneral->setObjectName(QStringLiteral("tmGeneral"));
    // Every two seconds the figures of the General tab are read again. The list tabs are left out:
    // refreshing one clears its rows and would close those the user has expanded.
    tmGeneral->setInterval(2000);
    connect(tmGeneral, &QTimer::timeout, this, [this] {
        if (pcMain->currentWidget() == tsGeneral)
            RunGuarded([this] { RefreshReport(); });
    });

    // Handlers.
    connect(pcMain, &QTabWidget::currentChanged, this, [this] { RunGuarded([this] { pcMainChange(); }); });
    // Refreshes one tab after a change in its own fields. While the window is hidden it does
    // nothing, so restoring the saved dates further down runs no queries.
    auto RefreshTab = [this](QWidget *Tab) {
        if (!isVisible())
            return;
        RunGuarded([this, Tab] {
            if (const auto Hooks = TabHooks.value(Tab); Hooks.Refresh)
                Hooks.Refresh();
        });
    };
    connect(deCustomDateLo, &QDateEdit::dateChanged, this, [this, RefreshTab] { RefreshTab(tsCustom); });
    connect(deCustomDateHi, &QDateEdit::dateChanged, this, [this, RefreshTab] { RefreshTab(tsCustom); });
    connect(deProcessDateLo, &QDateEdit::dateChanged, this, [this, RefreshTab] { RefreshTab(tsProcess); });
    connect(deProcessDateHi, &QDateEdit::dateChanged, this, [this, RefreshTab] { RefreshTab(tsProcess); });
    // UpdateProcessPeriod sets both date fields with their signals blocked, so a new period leads
    // to this one refresh instead of up to three.
    connect(cmbProcessPeriod, &QComboBox::currentIndexChanged, this, [this, RefreshTab] {
        RunGuarded([this] { UpdateProcessPeriod(); });
        RefreshTab(tsProcess);
    });
    connect(cmbComputerPeriod, &QComboBox::currentIndexChanged, this, [RefreshTab, this] { RefreshTab(tsComputer); });

    const int Dpi = logicalDpiX();
    resize(ScaleToDpi(800, Dpi), ScaleToDpi(600, Dpi));
    // Centred on the screen.
    if (QScreen *Screen = QGuiApplication::primaryScreen())
        move(Screen->availableGeometry().center() - rect().center());

    // Start-up: titles, settings, menus, the first refresh.
    pmiLastHours->setText(LastHoursCaption());
    // Comes after the caption of the hours entry is set, because PaneTitle takes the title of kind
    // 4 from that entry.
    UpdatePaneTitles();
    const TSettings &S = Settings();
    acShowChart->setChecked(S.ShowUsageChart);
    // Checking the action from code does not emit triggered, so the charts have to be told
    // separately.
    ShowChartOnTabs(S.ShowUsageChart);
    // A zero date means none was stored; the field then keeps the current day.
    if (S.CustomDateFrom.value() != 0)
        deCustomDateLo->setDate(S.CustomDateFrom.date());
    if (S.CustomDateTo.value() != 0)
        deCustomDateHi->setDate(S.CustomDateTo.date());
    SetLabelColor(lbLeftRecvValue, S.RecvColor);
    SetLabelColor(lbRightRecvValue, S.RecvColor);
    SetLabelColor(lbLeftSentValue, S.SendColor);
    SetLabelColor(lbRightSentValue, S.SendColor);
    SetLabelColor(lbLeftTotalValue, BlendColors(S.RecvColor, S.SendColor, 50));
    SetLabelColor(lbRightTotalValue, BlendColors(S.RecvColor, S.SendColor, 50));
    // A hidden tab is still fully built and registered, so code that walks through the hooks needs
    // no special case for it.
    pcMain->setTabVisible(pcMain->indexOf(tsProcess), S.TrackMode == 1);
    pcMain->setTabVisible(pcMain->indexOf(tsComputer), S.EnablePeerSync);
    BuildAdapterMenu();
    // Sets the user caption as well, so it has to come before the refresh that writes the window
    // title.
    RunGuarded([this] { BuildUserMenu(); });
    UpdateToolbarState();
    tmGeneral->start();
    // The timer's first tick is two seconds away; this call fills the window until then.
    RunGuarded([this] { RefreshReport(); });
}

TfmUsageReport::~TfmUsageReport() = default;

// Creates the actions, the Display and Users menus and the buttons, then connects them. The
// adapter and user entries are added later by BuildAdapterMenu and BuildUserMenu.
void TfmUsageReport::CreateToolbar()
{
    tbMain = new QToolBar(this);
    tbMain->setObjectName(QStringLiteral("tbMain"));
    tbMain->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    tbMain->setIconSize(QSize(24, 24));
    const QColor Background = tbMain->palette().color(QPalette::Window);
    auto NewAction = [this](QAction *&Action, const char *Name, const QString &Caption) {
        Action = new QAction(Caption, this);
        Action->setObjectName(QLatin1String(Name));
    };
    NewAction(acShowChart, "acShowChart", QStringLiteral("Show Graph"));
    acShowChart->setCheckable(true);
    NewAction(acAllHours, "acAllHours", QStringLiteral("All Hours"));
    NewAction(acOnPeak, "acOnPeak", QStringLiteral("Peak Hours"));
    NewAction(acOffPeak, "acOffPeak", QStringLiteral("Off-peak Hours"));
    // The group is exclusive, so one hour choice replaces another. GetFilter relies on that: it
    // tests the two peak entries and takes everything else as all hours.
    auto *HourGroup = new QActionGroup(this);
    for (QAction *A : {acAllHours, acOnPeak, acOffPeak}) {
        A->setCheckable(true);
        HourGroup->addAction(A);
    }
    acAllHours->setChecked(true);
    NewAction(acReset, "acReset", QStringLiteral("Reset"));
    acReset->setToolTip(QStringLiteral("Reset usage data"));
    acReset->setIcon(ToolbarPicture("TB_RESET", Background));
    NewAction(acBackup, "acBackup", QStringLiteral("Backup"));
    acBackup->setIcon(ToolbarPicture("TB_BACKUP", Background));
    NewAction(acRestore, "acRestore", QStringLiteral("Restore"));
    acRestore->setIcon(ToolbarPicture("TB_RESTORE", Background));
    NewAction(acExport, "acExport", QStringLiteral("Export"));
    acExport->setIcon(ToolbarPicture("TB_EXPORT", Background));

    pmDisplay = new QMenu(this);
    pmDisplay->setObjectName(QStringLiteral("pmDisplay"));
    pmDisplay->addAction(acShowChart);
    pmDisplay->addSeparator();
    pmDisplay->addActions({acAllHours, acOnPeak, acOffPeak});
    pmDisplay->addSeparator();
    // The adapter entries form the last section of the menu, so BuildAdapterMenu can simply append
    // them after this one.
    AdapterGroup = new QActionGroup(pmDisplay);
    pmiAllAdapters = pmDisplay->addAction(QStringLiteral("All Connections"));
    pmiAllAdapters->setObjectName(QStringLiteral("pmiAllAdapters"));
    pmiAllAdapters->setCheckable(true);
    pmiAllAdapters->setChecked(true);
    AdapterGroup->addAction(pmiAllAdapters);

    pmUsers = new QMenu(this);
    pmUsers->setObjectName(QStringLiteral("pmUsers"));
    UserGroup = new QActionGroup(pmUsers);
    pmiAllUsers = pmUsers->addAction(QStringLiteral("All Users Combined"));
    pmiAllUsers->setObjectName(QStringLiteral("pmiAllUsers"));
    pmiAllUsers->setCheckable(true);
    pmiAllUsers->setChecked(true);
    UserGroup->addAction(pmiAllUsers);

    auto Button = [this](QToolButton *&B, const char *Name) {
        B = new QToolButton(tbMain);
        B->setObjectName(QLatin1String(Name));
        B->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        B->setIconSize(QSize(24, 24));
        B->setMinimumSize(75, 36);
        tbMain->addWidget(B);
    };
    Button(tbDisplay, "tbDisplay");
    tbDisplay->setText(QStringLiteral("Display"));
    tbDisplay->setIcon(ToolbarPicture("TB_DISPLAY", Background));
    tbDisplay->setMenu(pmDisplay);
    // These two buttons have no action of their own; a press opens the menu at once.
    tbDisplay->setPopupMode(QToolButton::InstantPopup);
    Button(tbUsers, "tbUsers");
    tbUsers->setText(QStringLiteral("Users"));
    tbUsers->setIcon(ToolbarPicture("TB_USERS", Background));
    tbUsers->setMenu(pmUsers);
    tbUsers->setPopupMode(QToolButton::InstantPopup);
    Button(tbReset, "tbReset");
    // The button takes its text, icon, tool tip and enabled state from the action, so
    // UpdateToolbarState needs to switch only the action.
    tbReset->setDefaultAction(acReset);
    Button(tbBackup, "tbBackup");
    tbBackup->setDefaultAction(acBackup);
    Button(tbRestore, "tbRestore");
    tbRestore->setDefaultAction(acRestore);
    Button(tbExport, "tbExport");
    tbExport->setDefaultAction(acExport);

    connect(acShowChart, &QAction::triggered, this, [this] { ShowChartOnTabs(acShowChart->isChecked()); });
    connect(HourGroup, &QActionGroup::triggered, this, [this] { RunGuarded([this] { RefreshReport(); }); });
    // Keeps two values per choice: the name that goes into the queries and the caption shown in
    // the title. An empty name stands for all connections.
    connect(AdapterGroup, &QActionGroup::triggered, this, [this](QAction *Item) {
        if (Item == pmiAllAdapters) {
            AdapterName.clear();
            AdapterCaption = pmiAllAdapters->text();
        } else {
            AdapterName = Item->data().toString();
            AdapterCaption = Item->text();
        }
        RunGuarded([this] { RefreshReport(); });
    });
    // A user's name is both the filter value and the caption. For all users the name is empty and
    // only the caption is set.
    connect(UserGroup, &QActionGroup::triggered, this, [this](QAction *Item) {
        if (Item == pmiAllUsers) {
            UserName.clear();
            UserCaption = Tr(QStringLiteral("All Users Combined"));
        } else {
            UserName = Item->text();
            UserCaption = Item->text();
        }
        RunGuarded([this] { RefreshReport(); });
    });
    connect(acReset, &QAction::triggered, this, [this] { RunGuarded([this] { acResetExecute(); }); });
    connect(acBackup, &QAction::triggered, this, [this] { RunGuarded([this] { acBackupExecute(); }); });
    connect(acRestore, &QAction::triggered, this, [this] { RunGuarded([this] { acRestoreExecute(); }); });
    connect(acExport, &QAction::triggered, this, [this] {
        RunGuarded([this] {
            // The tree is null on a tab without hooks, and the export is then skipped.
            if (auto *Tree = TabHooks.value(pcMain->currentWidget()).ExportTree)
                Tree->ExportToFile();
        });
    });
}

void TfmUsageReport::CreateGeneralTab()
{
    tsGeneral = new QWidget();
    tsGeneral->setObjectName(QStringLiteral("tsGeneral"));
    auto *Grid = new QGridLayout(tsGeneral);
    Grid->setContentsMargins(20, 20, 20, 20);
    Grid->setHorizontalSpacing(30);
    // The two titles are placeholders; UpdatePaneTitles replaces them with those of the saved pane
    // kinds.
    lbLeftPane = BoldLabel(QStringLiteral("Today"), "lbLeftPane", tsGeneral);
    lbRightPane = BoldLabel(QStringLiteral("Since"), "lbRightPane", tsGeneral);
    // Owned by the window and shared by both titles. PaneModeLabelClick gets the clicked label and
    // works out the side from it.
    auto *Filter = new TClickFilter(this, [this](QLabel *Title) { RunGuarded([this, Title] { PaneModeLabelClick(Title); }); });
    for (QLabel *Title : {lbLeftPane, lbRightPane}) {
        Title->setCursor(Qt::PointingHandCursor);
        Title->installEventFilter(Filter);
    }
    lbLeftPaneSub = new QLabel(tsGeneral);
    lbLeftPaneSub->setObjectName(QStringLiteral("lbLeftPaneSub"));
    lbRightPaneSub = new QLabel(tsGeneral);
    lbRightPaneSub->setObjectName(QStringLiteral("lbRightPaneSub"));
    blTopLine = new QFrame(tsGeneral);
    blTopLine->setObjectName(QStringLiteral("blTopLine"));
    blTopLine->setFrameShape(QFrame::HLine);
    blTopLine->setFrameShadow(QFrame::Sunken);
    lbSend = BoldLabel(QStringLiteral("Sent"), "lbSend", tsGeneral);
    lbRecv = BoldLabel(QStringLiteral("Received"), "lbRecv", tsGeneral);
    lbBoth = BoldLabel(QStringLiteral("Total"), "lbBoth", tsGeneral);
    auto Value = [this](const char *Name) {
        QLabel *Label = BoldLabel(QString(), Name, tsGeneral);
        Label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return Label;
    };
    lbLeftSentValue = Value("lbLeftSentValue");
    lbLeftRecvValue = Value("lbLeftRecvValue");
    lbLeftTotalValue = Value("lbLeftTotalValue");
    lbRightSentValue = Value("lbRightSentValue");
    lbRightRecvValue = Value("lbRightRecvValue");
    lbRightTotalValue = Value("lbRightTotalValue");
    // Column 0 holds the row names, columns 1 and 2 the left and right pane. Titles are in row 0,
    // the captions of the periods in row 1, the line across all three columns in row 2, and the
    // figures in rows 3 to 5.
    Grid->addWidget(lbLeftPane, 0, 1, Qt::AlignRight);
    Grid->addWidget(lbRightPane, 0, 2, Qt::AlignRight);
    Grid->addWidget(lbLeftPaneSub, 1, 1, Qt::AlignRight);
    Grid->addWidget(lbRightPaneSub, 1, 2, Qt::AlignRight);
    Grid->addWidget(blTopLine, 2, 0, 1, 3);
    Grid->addWidget(lbSend, 3, 0);
    Grid->addWidget(lbLeftSentValue, 3, 1);
    Grid->addWidget(lbRightSentValue, 3, 2);
    Grid->addWidget(lbRecv, 4, 0);
    Grid->addWidget(lbLeftRecvValue, 4, 1);
    Grid->addWidget(lbRightRecvValue, 4, 2);
    Grid->addWidget(lbBoth, 5, 0);
    Grid->addWidget(lbLeftTotalValue, 5, 1);
    Grid->addWidget(lbRightTotalValue, 5, 2);
    // Both panes share the spare width equally, and the empty row 6 takes the spare height, which
    // keeps the figures at the top.
    Grid->setColumnStretch(1, 1);
    Grid->setColumnStretch(2, 1);
    Grid->setRowStretch(6, 1);
    pcMain->addTab(tsGeneral, QStringLiteral("General"));
}

// Adds a page with an optional panel above and an empty layout below that waits for the frame. The
// page becomes the owner of TopPanel.
QWidget *TfmUsageReport::AddFrameTab(const char *Name, const QString &Caption, QWidget *TopPanel)
{
    auto *Tab = new QWidget();
    Tab->setObjectName(QLatin1String(Name));
    auto *Layout = new QVBoxLayout(Tab);
    Layout->setContentsMargins(0, 0, 0, 0);
    if (TopPanel) {
        TopPanel->setParent(Tab);
        Layout->addWidget(TopPanel);
    }
    auto *Frame = new QVBoxLayout();
    Frame->setObjectName(QLatin1String(Name) + QStringLiteral("Frame"));
    Layout->addLayout(Frame, 1);
    // Remembered by page, because the frame is created later, after all pages exist.
    m_frameLayouts.insert(Tab, Frame);
    pcMain->addTab(Tab, Caption);
    return Tab;
}

// Resets the choice to all connections and appends the adapters. Nothing is removed first, so it
// is meant to run once per window, as the constructor does.
void TfmUsageReport::BuildAdapterMenu()
{
    AdapterName.clear();
    AdapterCaption = pmiAllAdapters->text();
    pmiAllAdapters->setChecked(true);
    for (const auto &Item : Adapters()) {
        // Disabled adapters and the applications entry are not offered as a filter.
        if (!Item->Enabled() || Item->Kind == akApplications)
            continue;
        QAction *A = pmDisplay->addAction(Item->GetDisplayName());
        A->setCheckable(true);
        // The display name is for reading; the queries need this name, which the menu handler
        // takes back from the action.
        A->setData(Item->Name);
        AdapterGroup->addAction(A);
    }
}

// Resets the choice to all users and appends one entry per stored name. Like the adapter menu it
// only adds, so it runs once per window.
void TfmUsageReport::BuildUserMenu()
{
    UserName.clear();
    UserCaption = Tr(QStringLiteral("All Users Combined"));
    pmiAllUsers->setChecked(true);
    TFlowtallyDB &Db = Database();
    QStringList Names;
    {
        // The names are collected first and the menu is built after the block, so the database is
        // not locked while widgets are created.
        DBLocker Lock(Db);
        Db.Prepare(QStringLiteral("SELECT NAME FROM USER ORDER BY NAME"));
        TQueryScope Query(Db);
        while (Db.Next())
            Names << Db.GetText(0);
        Query.Close();
    }
    for (const QString &Name : Names) {
        QAction *A = pmUsers->addAction(Name);
        A->setCheckable(true);
        UserGroup->addAction(A);
    }
}

// The common path for a changed filter, a changed tab, the timer and the language: save, set the
// title, redraw the current tab. Other tabs keep their old contents until they are opened, when
// pcMainChange comes here again.
void TfmUsageReport::RefreshReport()
{
    // Comes before the queries, so that whatever it writes is already there when they read.
    Adapters().Save();
    QString Caption = Tr(QStringLiteral("Usage Report for %s")).replace(QStringLiteral("%s"), UserCaption);
    // The adapter is named only when one is chosen, as in "Usage Report for All Users Combined
    // [Ethernet]".
    if (!AdapterName.isEmpty())
        Caption += QStringLiteral(" [") + AdapterCaption + QStringLiteral("]");
    setWindowTitle(Caption);
    QWidget *Tab = pcMain->currentWidget();
    if (Tab == tsGeneral)
        RefreshGeneral();
    else if (const auto Hooks = TabHooks.value(Tab); Hooks.Refresh)
        Hooks.Refresh();
    // Follows the redraw because the state of Export depends on what the tree now holds.
    UpdateToolbarState();
}

void TfmUsageReport::GetFilter(THourStatus &Hours, QString &User, QString &Adapter) const
{
    if (acOnPeak->isChecked())
        Hours = THourStatus::hsOnPeakHour;
    else if (acOffPeak->isChecked())
        Hours = THourStatus::hsOffPeakHour;
    else
        Hours = THourStatus::hsIgnoreHour; // every hour but the ignored ones
    // Empty strings mean no restriction by user or adapter.
    User = UserName;
    Adapter = AdapterName;
}

void TfmUsageReport::RefreshGeneral()
{
    const TSettings &S = Settings();
    RefreshPane(S.GeneralLeftPane, lbLeftPaneSub, lbLeftSentValue, lbLeftRecvValue, lbLeftTotalValue);
    RefreshPane(S.GeneralRightPane, lbRightPaneSub, lbRightSentValue, lbRightRecvValue, lbRightTotalValue);
}

// Fills one pane from the source its kind selects. The totals and the caption start empty, so an
// unknown kind shows the default totals without a caption.
void TfmUsageReport::RefreshPane(int Kind, QLabel *Sub, QLabel *Sent, QLabel *Recv, QLabel *Total)
{
    THourStatus Hours;
    QString User, Adapter;
    GetFilter(Hours, User, Adapter);
    TUsageTotals Totals;
    QString Caption;
    TFlowtallyDB &Db = Database();
    switch (Kind) {
    case 0: GetUsageToday(Db, Totals, Caption, Hours, User, Adapter); break;
    case 1: GetUsageThisWeek(Db, Totals, Caption, Hours, User, Adapter); break;
    case 2: GetUsageThisMonth(Db, Totals, Caption, Hours, User, Adapter); break;
    case 3: GetUsageThisYear(Db, Totals, Caption, Hours, User, Adapter); break;
    // Kinds 4 and 6 set no caption, so the line under their title is cleared.
    case 4: GetUsageLastHours(Db, Totals, Hours, User, Adapter); break;
    case 5: Db.GetUsageAllTime(Totals, Caption, Hours, User, Adapter); break;
    case 6: Adapters().GetSessionTotals(Totals); break; // since the last reset, unfiltered
    default: break;
    }
    const TFormatter &F = Formatter();
    Recv->setText(F.FormatVolume(Totals.DataIn, QStringLiteral("▼")));
    Sent->setText(F.FormatVolume(Totals.DataOut, QStringLiteral("▲")));
    Total->setText(F.FormatVolume(Totals.DataIn + Totals.DataOut));
    Sub->setText(Caption);
}

// The kinds must match those of the pane menu and of RefreshPane. An unknown kind gets an empty
// title.
QString TfmUsageReport::PaneTitle(int Kind) const
{
    switch (Kind) {
    case 0: return Tr(QStringLiteral("Today"));
    case 1: return Tr(QStringLiteral("This Week"));
    case 2: return Tr(QStringLiteral("This Month"));
    case 3: return Tr(QStringLiteral("This Year"));
    // The menu entry already holds the translated text with the number of hours filled in.
    case 4: return pmiLastHours->text();
    case 5: return Tr(QStringLiteral("Since"));
    case 6: return Tr(QStringLiteral("Current session"));
    default: return QString();
    }
}

void TfmUsageReport::UpdatePaneTitles()
{
    const TSettings &S = Settings();
    lbLeftPane->setText(PaneTitle(S.GeneralLeftPane) + QStringLiteral(" ▼"));
    lbRightPane->setText(PaneTitle(S.GeneralRightPane) + QStringLiteral(" ▼"));
}

void TfmUsageReport::PaneModeLabelClick(QLabel *Title)
{
    const int Kind = Title == lbLeftPane ? Settings().GeneralLeftPane : Settings().GeneralRightPane;
    // Checks the entry of the pane's present kind before the menu shows; the exclusive group
    // unchecks the previous one. Both panes share this menu, so the mark may still be the other
    // pane's.
    for (QAction *Item : pmPaneType->actions())
        if (Item->property(kPaneKindProperty).isValid())
            Item->setChecked(Item->property(kPaneKindProperty).toInt() == Kind);
    // popup returns at once and the choice arrives later in PaneTypeMenuItemClick, which learns
    // from this member which pane to change.
    m_paneMenuOwner = Title;
    pmPaneType->popup(Title->mapToGlobal(Title->rect().bottomLeft()));
}

void TfmUsageReport::PaneTypeMenuItemClick(QAction *Item)
{
    const QVariant Kind = Item->property(kPaneKindProperty);
    if (!Kind.isValid() || !m_paneMenuOwner)
        return;
    TSettings &S = Settings();
    if (m_paneMenuOwner == lbLeftPane)
        S.GeneralLeftPane = static_cast<quint8>(Kind.toInt());
    else
        S.GeneralRightPane = static_cast<quint8>(Kind.toInt());
    // Saved right away, not at closing, so the choice lasts however the window ends. The titles
    // and figures then follow from the settings.
    S.Save();
    UpdatePaneTitles();
    RefreshReport();
}

// Brings the date fields in line with the period box but leaves the refresh to the caller. Under
// Custom the dates stay as they are and become editable; for positions 0 to 4 they are set from
// the period and locked.
void TfmUsageReport::UpdateProcessPeriod()
{
    const int Index = cmbProcessPeriod->currentIndex();
    const bool Custom = Index == 5;
    if (!Custom && Index >= 0) {
        QString Caption;
        DayTime From, To;
        Settings().GetPeriod(Caption, static_cast<quint8>(Index), From, To, DayTime());
        // Without the blockers each setDate would start a refresh of its own, the first with the
        // new start and the old end date.
        const QSignalBlocker BlockLo(deProcessDateLo);
        const QSignalBlocker BlockHi(deProcessDateHi);
        deProcessDateLo->setDate(From.date());
        deProcessDateHi->setDate(To.date());
    }
    deProcessDateLo->setEnabled(Custom);
    deProcessDateHi->setEnabled(Custom);
}

void TfmUsageReport::ShowProcessInfo(DayTime DateFrom, DayTime DateTo)
{
    {
        // All three fields change together, so their signals are held back until the range is
        // complete. The inner block ends the blocking before the tab is refreshed.
        const QSignalBlocker BlockLo(deProcessDateLo);
        const QSignalBlocker BlockHi(deProcessDateHi);
        const QSignalBlocker BlockPeriod(cmbProcessPeriod);
        deProcessDateLo->setDate(DateFrom.date());
        deProcessDateHi->setDate(DateTo.date());
        cmbProcessPeriod->setCurrentIndex(5);
    }
    // The blocked period box did not report its change, so the date fields are unlocked by this
    // direct call. The box is on Custom now, so the dates just set are kept.
    UpdateProcessPeriod();
    if (pcMain->currentWidget() != tsProcess) {
        pcMain->setCurrentWidget(tsProcess); // the tab change refreshes it
    } else if (const auto Hooks = TabHooks.value(tsProcess); Hooks.Refresh) {
        Hooks.Refresh();
    }
}

void TfmUsageReport::pcMainChange()
{
    RefreshReport();
    UpdateToolbarState();
}

void TfmUsageReport::UpdateToolbarState()
{
    QWidget *Tab = pcMain->currentWidget();
    // The Computers list ignores the hour, user and adapter choices, so their menus are switched
    // off there, and so is Reset.
    const bool Computers = Tab == tsComputer;
    tbUsers->setEnabled(!Computers);
    tbDisplay->setEnabled(!Computers);
    acReset->setEnabled(!Computers);
    acShowChart->setEnabled(Tab != tsGeneral);
    gui::TBranchlyStringTree *Tree = TabHooks.value(Tab).ExportTree;
    // The tree is tested for null before it is asked whether it can export.
    acExport->setEnabled(Tab != tsGeneral && Tree && Tree->ExportToFileUpdate());
}

// Switches the charts of all list tabs together, also those not on show, so the setting holds when
// the user changes tabs. as_const keeps the loop from detaching the shared Qt container.
void TfmUsageReport::ShowChartOnTabs(bool Visible)
{
    for (const TTabHooks &Hooks : std::as_const(TabHooks))
        if (Hooks.ShowChart)
            Hooks.ShowChart(Visible);
}

void TfmUsageReport::acBackupExecute()
{
    TfmPassPrompt::AskPassword();
    QString FileName;
    // When SelectBackupFile is set it chooses the file in place of the dialog. The flag true asks
    // for a file to write, where acRestoreExecute passes false for one to read.
    const bool Chosen = SelectBackupFile
                            ? SelectBackupFile(FileName, true)
                            : SelectFile(FileName, QStringLiteral("DB3|*.DB3"), QStringLiteral(".DB3"), QString(), QString(), true);
    if (!Chosen)
        return;
    BackupUsageData(FileName);
}

void TfmUsageReport::acRestoreExecute()
{
    TfmPassPrompt::AskPassword();
    QString FileName;
    const bool Chosen = SelectBackupFile
                            ? SelectBackupFile(FileName, false)
                            : SelectFile(FileName, QStringLiteral("DB3|*.DB3"), QString(), QString(), QString(), false);
    if (!Chosen)
        return;
    RestoreUsageData(FileName);
    // The window is not refreshed after a restore; the user is asked to restart instead.
    ShowInfo(Tr(QStringLiteral("Please restart the app for changes to take effect")));
}

void TfmUsageReport::acResetExecute()
{
    TfmPassPrompt::AskPassword();
    TfmResetInit Dialog(UserCaption, this);
    if (Dialog.exec() != QDialog::Accepted)
        return;
    // UserName is empty when all users are selected, while the dialog was given the readable
    // caption. The byte counts entered there go along with the reset, and the refresh shows the
    // result.
    ResetUsageData(UserName, static_cast<quint64>(Dialog.GetReceivedBytes()), static_cast<quint64>(Dialog.GetSentBytes()));
    RefreshReport();
}

void TfmUsageReport::changeEvent(QEvent *Event)
{
    QWidget::changeEvent(Event);
    if (Event->type() != QEvent::LanguageChange)
        return;
    // Sets again the texts this window puts together itself: the hours caption, the date formats,
    // the pane titles and the window title. The hours caption comes first because a pane title may
    // be taken from it.
    RunGuarded([this] {
        pmiLastHours->setText(LastHoursCaption());
        for (QDateEdit *Edit : {deCustomDateLo, deCustomDateHi, deProcessDateLo, deProcessDateHi})
            FollowDateNames(Edit);
        // Only the text for all users is translated; a chosen user's name stays as it is.
        if (UserName.isEmpty())
            UserCaption = Tr(QStringLiteral("All Users Combined"));
        UpdatePaneTitles();
        RefreshReport();
    });
}

// Stores what the constructor of the next report window reads back. The pane kinds are not among
// it, since they were saved when they were chosen.
void TfmUsageReport::closeEvent(QCloseEvent *Event)
{
    TSettings &S = Settings();
    S.ShowUsageChart = acShowChart->isChecked();
    S.CustomDateFrom = DayTime::fromDate(deCustomDateLo->date());
    S.CustomDateTo = DayTime::fromDate(deCustomDateHi->date());
    RunGuarded([] { Settings().Save(); });
    QWidget::closeEvent(Event);
}

} // namespace flowtally
