#include "app/GUI.MainView.h"
#include "tree/BranchlyTree.Platform.h"

#include "display/DarkMode.h"
#include "display/GUI.Dialogs.h"
#include "display/GUI.Graph.h"
#include "display/GUI.SVGRenderer.h"
#include "display/GUI.Taskbar.h"
#include "display/GUI.TimedMessage.h"
#include "display/GUI.TimedMessagePostpone.h"
#include "display/GUI.TimedMessageShutdown.h"
#include "display/GUI.TrayClickPopup.h"
#include "display/GUI.TrayGraph.h"
#include "display/GUI.About.h"
#include "display/GUI.Welcome.h"
#include "display/SystemTrayIcon.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Database.h"
#include "engine/Core.Formatter.h"
#include "engine/Core.Legacy.h"
#include "engine/Core.MultiSync.h"
#include "engine/Core.NetSelection.h"
#include "engine/Core.Notify.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Quota.h"
#include "engine/Core.Settings.h"
#include "engine/Core.UsagePeriods.h"
#include "engine/Core.Uptime.h"
#include "app/GUI.Adapters.h"
#include "app/GUI.TrackingNotice.h"
#include "engine/General.Lang.h"
#include "engine/OSUtil.h"
#include "engine/Core.ProcessTrack.Platform.h"
#include "engine/Core.StartupMessage.h"
#include "reporting/Core.AutoReports.h"
#include "reporting/GUI.Quota.h"
#include "reporting/GUI.UsageReport.h"
#include "tools/Core.PeerSync.h"
#include "tools/Core.SpeedTest.Auto.h"
#include "tools/General.OnlineUpdate.h"
#include "engine/General.Addresses.h"
#include "tools/GUI.NetStat.h"
#include "display/GUI.PassPrompt.h"
#include "tools/GUI.Settings.h"
#include "tools/GUI.SpeedTest.h"
#include "tools/GUI.Uptime.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flowtally {

namespace {
// An opening of the database that took this long (a check in full before an
// upgrade, a slow disk) books what was counted meanwhile, as one that waited
// for another program's lock or recovered the file does.
constexpr qint64 kBookedOpeningMs = 1000;

// What a stop tells when the usage measured since Since could not be saved.
QString UnsavedUsageText(const QDateTime &Since, const TUsageTotals &Pending, const QString &Reason)
{
    QString Text = Lang().Translate(QStringLiteral("The usage measured since %s (%s received, %s sent) could "
                                                   "not be saved: %s"));
    for (const QString &Value : {Since.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")),
                                 Formatter().FormatVolume(Pending.DataIn), Formatter().FormatVolume(Pending.DataOut),
                                 Reason})
        if (const qsizetype At = Text.indexOf(QStringLiteral("%s")); At >= 0)
            Text.replace(At, 2, Value);
    return Text;
}
} // namespace

bool TrayClickSupported = false;


namespace {

const char *const kMarkProperty = "TranslationMark";
// Texts that are names, not wording (languages, adapters): never translated.
const char *const kNoTranslateProperty = "NoTranslate";
// The adapter whose graph an item of the menu's adapter list opens.
const char *const kGraphAdapterName = "GraphAdapterName";
const char *const kGraphAdapterKind = "GraphAdapterKind";

TAdapterItemEx *FindAdapter(const QString &Name, TAdapterKind Kind)
{
    for (const auto &Item : Adapters())
        if (Item->Name == Name && Item->Kind == Kind)
            return Item.get();
    return nullptr;
}

constexpr int kPopupLines[] = {2, 4, 3, 3, 3, 9};

// The picture of the menu's graph items, drawn for light menus and kept
// legible on Background (a dark menu too).
QIcon GraphItemIcon(const QColor &Background)
{
    QIcon Icon;
    for (int Size : {16, 24, 32}) {
        QImage Image = SVGRenderer().Render(QStringLiteral("TB_GRAPH"), QSize(Size, Size), false, THorzAlign::Center,
                                            TVertAlign::Center);
        KeepContrast(Image, Background, 3.0);
        Icon.addPixmap(QPixmap::fromImage(Image));
    }
    return Icon;
}

// The graph data file: appended to, created when missing, never through a
// symbolic link, never blocking on a FIFO, regular files only.
void AppendToFile(const QString &Path, const QByteArray &Line)
{
    const QByteArray Name = QFile::encodeName(Path);
    const int Fd = ::open(Name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (Fd < 0)
        RaiseLastOSError(Path);
    struct stat St {};
    if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
        ::close(Fd);
        throw EOSError(Lang().Translate(QStringLiteral("Only a regular file can be used: %s"))
                           .replace(QStringLiteral("%s"), Path),
                       EINVAL);
    }
    const char *Data = Line.constData();
    qsizetype Left = Line.size();
    while (Left > 0) {
        const ssize_t N = ::write(Fd, Data, size_t(Left));
        if (N < 0) {
            if (errno == EINTR)
                continue;
            const int Err = errno;
            ::close(Fd);
            errno = Err;
            RaiseLastOSError(Path);
        }
        Data += N;
        Left -= N;
    }
    if (::close(Fd) != 0)
        RaiseLastOSError(Path);
}

// The list separator of the locale: ";" where the decimal point is ",".
QString ListSeparator()
{
    return QLocale().decimalPoint() == QStringLiteral(",") ? QStringLiteral(";") : QStringLiteral(",");
}

uint64_t SumNewest(const TRateHistory &History, int Count)
{
    uint64_t Sum = 0;
    const int N = std::min(Count, int(History.Count));
    for (int I = 0; I < N; ++I)
        Sum += static_cast<uint64_t>(History.Samples[I]);
    return Sum;
}

} // namespace

int TranslationMark(const QObject *Form)
{
    return Form->property(kMarkProperty).toInt();
}

void SetTranslationMark(QObject *Form, int Mark)
{
    Form->setProperty(kMarkProperty, Mark);
}

TfmMainView::TfmMainView(QWidget *Parent) : QWidget(Parent)
{
    setObjectName(QStringLiteral("fmMainView"));
    setWindowTitle(QStringLiteral("Flowtally"));
    Hooks.IsPrimary = [] { return MultiSync()->IsPrimary.load(); };
    Hooks.IsCurrentNetworkEnabled = [] { return NetSelections().IsCurrentNetworkEnabled(); };
    Hooks.Now = [] { return QDateTime::currentDateTime(); };
    Hooks.CheckNotifications = [](uint32_t In, uint32_t Out) { NotifyHandler().Check(In, Out); };
    Hooks.ResetNotifications = [] { NotifyHandler().ResetWindow(); };
    Hooks.QuotaStatus = [](QString &Text) { return Quota().GetStatus(Text); };
    Hooks.SystemPower = [](int Action) { return NotifyHandler().ShutdownNow(quint8(Action)); };
    Hooks.Quit = [] { QCoreApplication::quit(); };
    Hooks.StartupFailed = [] { QCoreApplication::exit(1); };
    Hooks.CanAskWelcome = [] { return QGuiApplication::platformName() != QStringLiteral("offscreen"); };
    Hooks.SystemLanguage = [] { return Lang().SystemLanguageName(); };
    Hooks.IconSize = [this] { return TrayIcon ? TrayIcon->GetIconSize() : QSize(16, 16); };

    tmRead = new QTimer(this);
    tmRead->setObjectName(QStringLiteral("tmRead"));
    tmRead->setInterval(1000);
    connect(tmRead, &QTimer::timeout, this, [this] { RunGuarded([this] { tmReadTimer(); }); });
    CreateMenu();
}

TfmMainView::~TfmMainView()
{
    tmRead->stop();
    qApp->removeEventFilter(this);
    TrackingNoticeHook() = {};
    if (TfmTrackingNotice *Notice = TfmTrackingNotice::Current())
        Notice->close();
    TaskbarElement.reset();
    TaskbarHost() = {};
    TrayGraph.reset();
    // After a failed creation the list may be half loaded; a save would only
    // raise the same error again (nothing has been counted yet). The final
    // save waits only briefly for another program's lock: the stop must not
    // outlast what a session manager allows it.
    // A save that fails says what it could not keep: the usage measured
    // since the last save that went through, and why.
    if (m_created)
        RunGuarded([this] {
            Database().SetBusyTimeout(std::min(DatabaseTimings().BusyTimeoutMs, DatabaseTimings().ShortBusyTimeoutMs));
            try {
                Adapters().Save();
            } catch (const Exception &E) {
                TUsageTotals Pending;
                Adapters().GetPendingTotals(Pending);
                throw Exception(UnsavedUsageText(m_lastSaved, Pending, E.message()));
            }
        });
    // A stop while the start still waits for the database (another
    // program's lock, a full disk): what the adapters moved since the start
    // cannot be saved either, and is told the same way.
    else if (tmDatabase)
        RunGuarded([this] {
            TUsageTotals Moved;
            Adapters().GetCountedSinceStart(Moved);
            throw Exception(UnsavedUsageText(m_countingSince, Moved, Database().LockReason()));
        });
    Adapters().Clear();
    GraphHotKey.reset();
    UsageHotKey.reset();
    OnlineUpdate.reset();
    TfmSettings::OnApply = nullptr;
    TfmSettings::OnManageAdapters = nullptr;
    TfmSettings::IsDarkModeSupported = nullptr;
    TfmSettings::TraySupportsClick = nullptr;
    TfmAdapters::OnAdaptersChanged = nullptr;
}

QAction *TfmMainView::NewAction(const char *Name, const char *Caption, bool Checkable)
{
    auto *Action = new QAction(QString::fromUtf8(Caption), this);
    Action->setObjectName(QLatin1String(Name));
    Action->setCheckable(Checkable);
    return Action;
}

void TfmMainView::CreateMenu()
{
    pmMain = new QMenu(this);
    pmMain->setObjectName(QStringLiteral("pmMain"));

    acSpeedTest = NewAction("acSpeedTest", "Speed Test");
    acUsageReport = NewAction("acUsageReport", "Usage Report");
    acQuota = NewAction("acQuota", "Quota...");
    acSettings = NewAction("acSettings", "Settings...");
    acClickThroughMode = NewAction("acClickThroughMode", "Click-Through Mode", true);
    acDisplayMenuBar = NewAction("acDisplayMenuBar", "Display Speed in Menu Bar", true);
    acDisplayTaskBar = NewAction("acDisplayTaskBar", "Display Speed in Taskbar", true);
    acTaskbarAnchorRight = NewAction("acTaskbarAnchorRight", "Show on Right", true);
    acTaskbarAnchorLeft = NewAction("acTaskbarAnchorLeft", "Show on Left", true);
    acTaskShowGraph = NewAction("acTaskShowGraph", "Display the Graph", true);
    acTaskShowLabels = NewAction("acTaskShowLabels", "Display the Graph Labels", true);
    acTaskShowRates = NewAction("acTaskShowRates", "Display Upload/Download Rates", true);
    acConnectionMonitor = NewAction("acConnectionMonitor", "Connection Monitor");
    acNetstat = NewAction("acNetstat", "Netstat");
    acHelp = NewAction("acHelp", "Help");
    acAbout = NewAction("acAbout", "About Flowtally");
    acCheckUpdates = NewAction("acCheckUpdates", "Check for Updates");
    acExit = NewAction("acExit", "Exit");
    auto *AnchorGroup = new QActionGroup(this);
    AnchorGroup->addAction(acTaskbarAnchorRight);
    AnchorGroup->addAction(acTaskbarAnchorLeft);

    pmiGraphSeparator = pmMain->addSeparator();
    pmiGraphSeparator->setObjectName(QStringLiteral("pmiGraphSeparator"));
    pmMain->addActions({acSpeedTest, acUsageReport, acQuota, acSettings});
    pmMain->addSeparator();
    pmMain->addActions({acClickThroughMode, acDisplayMenuBar, acDisplayTaskBar});
    pmiTaskbarWidgetSettings = pmMain->addMenu(QStringLiteral("Taskbar Widget Settings"));
    pmiTaskbarWidgetSettings->setObjectName(QStringLiteral("pmiTaskbarWidgetSettings"));
    pmiTaskbarWidgetSettings->addActions({acTaskbarAnchorRight, acTaskbarAnchorLeft});
    pmiTaskbarWidgetSettings->addSeparator();
    pmiTaskbarWidgetSettings->addSeparator();
    pmiTaskbarWidgetSettings->addActions({acTaskShowGraph, acTaskShowLabels, acTaskShowRates});
    pmiTaskbarWidgetSettings->menuAction()->setVisible(false);
    pmMain->addSeparator();
    pmMain->addActions({acConnectionMonitor, acNetstat});
    pmMain->addSeparator();
    pmMain->addAction(acHelp);
    pmiProduct = pmMain->addMenu(QStringLiteral("Flowtally"));
    pmiProduct->setObjectName(QStringLiteral("pmiProduct"));
    pmiProduct->menuAction()->setProperty(kNoTranslateProperty, true);
    pmiProduct->addActions({acAbout, acCheckUpdates});
    pmiProduct->addSeparator();
    pmiLanguage = pmiProduct->addMenu(QStringLiteral("Language"));
    pmiLanguage->setObjectName(QStringLiteral("pmiLanguage"));
    LanguageGroup = new QActionGroup(this);
    pmMain->addAction(acExit);
    GraphHostActions() = {acSpeedTest, acUsageReport, acQuota, acSettings, acConnectionMonitor, acNetstat, acExit};

    auto Guarded = [this](QAction *Action, std::function<void()> Work) {
        connect(Action, &QAction::triggered, this, [Work] { RunGuarded(Work); });
    };
    Guarded(acSpeedTest, [this] { ShowSingleForm<TfmSpeedTest>(false); });
    Guarded(acUsageReport, [this] { ShowSingleForm<TfmUsageReport>(false); });
    Guarded(acQuota, [this] { ShowSingleForm<TfmQuota>(false); });
    Guarded(acSettings, [this] { ShowSingleForm<TfmSettings>(true); });
    Guarded(acNetstat, [this] { ShowSingleForm<TfmNetStat>(false); });
    Guarded(acConnectionMonitor, [this] { ShowSingleForm<TfmUptime>(false); });
    Guarded(acAbout, [] { TfmAbout::ShowAbout(); });
    Guarded(acCheckUpdates, [this] {
        if (OnlineUpdate)
            OnlineUpdate->Check(false);
    });
    // Help is the README installed with the program; without one, none.
    Guarded(acHelp, [] { OpenWithDesktop(InstalledReadme()); });
    acHelp->setVisible(!InstalledReadme().isEmpty());
    // A build without a version file offers no version check.
    acCheckUpdates->setVisible(!OutsideAddress(TOutsideAddress::VersionFile).isEmpty());
    Guarded(acExit, [this] {
        TfmPassPrompt::AskPassword();
        // A running speed test ends first (none is created only to ask).
        if (TAutoSpeedTest *Test = ExistingAutoSpeedTest(); Test && Test->Busy) {
            Test->CancelTest();
            while (Test->Busy)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        Hooks.Quit();
    });
    Guarded(acDisplayTaskBar, [this] {
        Settings().TaskBar = acDisplayTaskBar->isChecked();
        Settings().Save();
        ApplySettings();
    });
    Guarded(acClickThroughMode, [this] {
        Settings().ClickThrough = acClickThroughMode->isChecked();
        Settings().Save();
        for (const auto &Item : Adapters())
            if (auto *Graph = qobject_cast<TfmGraph *>(Item->Graph))
                Graph->ApplySettings();
    });
    auto Anchor = [this](quint8 Value) {
        Settings().TaskAnchor = Value;
        Settings().Save();
        QTimer::singleShot(0, this, [this] { RunGuarded([this] { UpdateTaskbarElement(); }); });
    };
    Guarded(acTaskbarAnchorRight, [Anchor] { Anchor(2); });
    Guarded(acTaskbarAnchorLeft, [Anchor] { Anchor(1); });
    auto TaskShow = [this](QAction *Action, bool TSettings::*Key) {
        connect(Action, &QAction::triggered, this, [this, Action, Key] {
            RunGuarded([this, Action, Key] {
                Settings().*Key = Action->isChecked();
                Settings().Save();
                if (TaskbarElement)
                    TaskbarElement->ApplySettings();
            });
        });
    };
    TaskShow(acTaskShowRates, &TSettings::TaskShowRates);
    TaskShow(acTaskShowGraph, &TSettings::TaskShowGraph);
    TaskShow(acTaskShowLabels, &TSettings::TaskShowLabels);
    connect(pmMain, &QMenu::aboutToShow, this, [this] {
        UpdateDisplayActions();
        UpdateClickThroughAction();
        UpdateGraphChecks();
    });
}

// ---------------------------------------------------------------------------
// Start-up

void TfmMainView::FormCreate()
{
    // What the last run could not tell at its end opens this start's message.
    LoadKeptStartupMessages();
    // 1-3: the tray icon with its menu, click and hover.
    TrayIcon = CreateSystemTrayIcon(this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->SetPopupMenu(pmMain);
    TrayClickSupported = TrayIcon->SupportsClick();
    if (TrayClickSupported)
        TrayIcon->OnClick = [this](QObject *) { TrayIconClick(); };
    TrayIcon->OnPopupOpen = [this](QObject *) { ShowHoverPopup(); };
    TrayIcon->OnPopupClose = [this](QObject *) { CloseTrayPopup(); };
    // The taskbar window acts like the tray icon.
    TaskbarHost() = {[this] { TrayIconClick(); }, [this] { ShowHoverPopup(); }, [this] { CloseTrayPopup(); }, pmMain};
    // 4: display actions.
    UpdateDisplayActions();
    // 5: the primary-instance flag (the first call starts the guard).
    IsPrimaryShown = Hooks.IsPrimary();
    // 6: new forms are translated when first shown.
    qApp->installEventFilter(this);
    // 7: errors of event handlers, the tree control's included.
    TreeExceptionHandler() = [](const std::exception &E) {
        if (!dynamic_cast<const EAbort *>(&E))
            ShowApplicationError(dynamic_cast<const Exception *>(&E) ? static_cast<const Exception &>(E).message()
                                                                     : QString::fromUtf8(E.what()));
    };
    // 8: the tray graph.
    TrayGraph = std::make_unique<TTrayGraph>();
    // 9: hot keys.
    GraphHotKey = CreateHotKeyGrabber();
    GraphHotKey->OnHotKey = [this](THotKeyGrabber *) { RunGuarded([this] { ToggleGraphs(); }); };
    GraphHotKey->OnRegisterFailed = [this](THotKeyGrabber *S) { HotKeyError(S); };
    UsageHotKey = CreateHotKeyGrabber();
    UsageHotKey->OnHotKey = [this](THotKeyGrabber *) { acUsageReport->trigger(); };
    UsageHotKey->OnRegisterFailed = [this](THotKeyGrabber *S) { HotKeyError(S); };
    // 10: the version checker.
    OnlineUpdate = std::make_unique<TOnlineUpdate>(OutsideAddress(TOutsideAddress::VersionFile),
                                                   OutsideAddress(TOutsideAddress::ProductPage));
    OnlineUpdate->OnChange = [](TOnlineUpdate *Sender) {
        Settings().UpdateLastAutoCheck = Sender->LastCheck;
        Settings().Save();
    };
    // Everything from here on reads the database. Its opening may wait
    // (another program's lock up to the busy timeout, a recovery, a check
    // in full): what the adapters' counters move meanwhile is booked.
    RunGuarded([] { Adapters().MarkCountingStart(); });
    m_countingSince = Hooks.Now();
    QElapsedTimer Opening;
    Opening.start();
    if (Database().WaitingForFile()) {
        WaitForDatabase();
        return;
    }
    // An opening that went straight through starts counting at the first
    // reading, as a start does.
    if (Opening.elapsed() < kBookedOpeningMs && !Database().OpeningWaited())
        Adapters().ForgetCountingStart();
    LoadAndStart();
}

void TfmMainView::WaitForDatabase()
{
    m_databaseWaitSince = Hooks.Now();
    // The adapters' counters from the start's first look at the file on
    // are booked once the file opens.
    // A full disk is told at once: it does not go away by itself.
    const auto tellFullDisk = [this] {
        if (m_databaseWaitTold || !Database().WaitingForRoom())
            return;
        m_databaseWaitTold = true;
        // Room for the copies a recovery keeps: the reason says how much.
        const QString Text = Database().RecoveryNeedsRoom()
            ? Database().LockReason()
            : Lang().Translate(QStringLiteral("The disk is full; recording starts when there is room: %s"))
                  .replace(QStringLiteral("%s"), Database().LockReason());
        WriteErrorLine(Text);
        TfmTimedMessage::ShowTimedMessage(60, Text);
    };
    tellFullDisk();
    tmDatabase = new QTimer(this);
    tmDatabase->setObjectName(QStringLiteral("tmDatabase"));
    tmDatabase->setInterval(std::max(1, DatabaseTimings().RetryMs));
    connect(tmDatabase, &QTimer::timeout, this, [this, tellFullDisk] {
        TFlowtallyDB::TFileState State = TFlowtallyDB::TFileState::StillLocked;
        if (!RunGuarded([&State] { State = Database().TryOpenFile(); }))
            return;
        if (State == TFlowtallyDB::TFileState::StillLocked) {
            tellFullDisk();
            if (!m_databaseWaitTold && m_databaseWaitSince.msecsTo(Hooks.Now()) >= DatabaseTimings().NoticeAfterMs) {
                m_databaseWaitTold = true;
                // Monitoring has not started: the line and the message are
                // shown now, not gathered for later.
                const QString Text = Lang().Translate(QStringLiteral("The database is locked by another program; "
                                                                     "recording starts when it is free: %s"))
                                         .replace(QStringLiteral("%s"), Database().LockReason());
                WriteErrorLine(Text);
                TfmTimedMessage::ShowTimedMessage(60, Text);
            }
            return;
        }
        tmDatabase->stop();
        tmDatabase->deleteLater();
        tmDatabase = nullptr;
        // Like a failed start: the error has been shown and the program ends.
        if (!RunGuarded([this] { LoadAndStart(); }))
            Hooks.StartupFailed();
    });
    tmDatabase->start();
}

void TfmMainView::LoadAndStart()
{
    // 11-14: adapters, networks and settings.
    Adapters().OnGraphChange = [this](TAdapterItemEx &) {
        UpdateClickThroughAction();
        UpdateGraphChecks();
    };
    NetSelections().Load();
    // What per-application tracking cannot count is told in a window of its
    // own, once per cause (the settings remember the cause shown last).
    TrackingNoticeHook() = [](const QString &Text) { RunGuarded([&Text] { TfmTrackingNotice::ShowOnce(Text); }); };
    // The Applications device starts with the adapters: it judges no
    // connection before ApplySettings has put the custom ranges in force.
    CustomRanges().Pending = true;
    Adapters().Load();
    Settings().Load();
    if (Settings().SmtpAutoTurnedOff) {
        AddStartupMessage(Lang().Translate(QStringLiteral("Automatic e-mail is not available in this version: e-mail "
                                                          "now goes through your own mail server (SmtpAuto).")));
        // The new value goes back at once, so the user is told only once.
        RunGuarded([] { Settings().Save(); });
    }
    // 15: dark mode.
    DarkMode = CreateDarkMode(this);
    if (Settings().DarkMode)
        DarkMode->Apply();
    // 16: the previous version's desk band.
    if (TLegacyDeskBand().HideLegacyDeskBand()) {
        Settings().TaskBar = true;
        Settings().Save();
    }
    // 17-19.
    // The scheduler shows no failure: a failed report is tried again at
    // every check, its reason stays with the order (a Test on the settings'
    // Reports page shows it) and goes to the error output.
    AutoReports().Clock = Hooks.Now;
    AutoReports().Load();
    TfmSettings::OnApply = [this] { ApplySettings(); };
    TfmSettings::OnManageAdapters = [this](QWidget *Owner) {
        TfmAdapters Form(Owner);
        if (Form.exec() != QDialog::Accepted)
            return false;
        BuildAdapterGraphMenu();
        return true;
    };
    TfmSettings::IsDarkModeSupported = [this] { return DarkMode->IsDarkModeSupported(); };
    TfmSettings::TraySupportsClick = [this] { return TrayIcon && TrayIcon->SupportsClick(); };
    TfmAdapters::OnAdaptersChanged = [this] { BuildAdapterGraphMenu(); };
    BuildLanguageMenu();
    // What the opening of the file did to it (a journal set aside).
    QStringList Problems = Database().TakeNotices();
    if (!Database().FallbackReason().isEmpty())
        Problems << Lang().Translate(QStringLiteral("Usage is not being recorded: %s"))
                        .replace(QStringLiteral("%s"), Database().FallbackReason());
    if (!Adapters().DisabledAtLoad.isEmpty())
        Problems << Lang().Translate(QStringLiteral("The settings of these routers cannot be read; they were turned "
                                                    "off and kept for you to choose again or delete in All "
                                                    "Connections: %s"))
                        .replace(QStringLiteral("%s"), Adapters().DisabledAtLoad.join(QStringLiteral(", ")));
    for (const QString &Problem : Problems)
        AddStartupMessage(Problem);
    ContinueStartup();
    m_created = true;
}

void TfmMainView::ContinueStartup()
{
    if (Adapters().HasKind(akLocal)) {
        // What raises here (custom ranges that do not parse) is shown in the
        // error box; the program runs on with its tray icon, and monitoring
        // does not start in this run.
        RunGuarded([this] { StartMonitoring(); });
        return;
    }
    Adapters().Refresh();
    Adapters().Save();
    Settings().Save();
    // A first run that cannot start monitoring ends like a failed start: the
    // error has been shown, and a process without a tray icon that records
    // nothing would be out of the user's reach.
    QTimer::singleShot(0, this, [this] {
        if (!RunGuarded([this] { ShowWelcome(); }))
            Hooks.StartupFailed();
    });
}

void TfmMainView::ShowWelcome()
{
    if (!Hooks.CanAskWelcome()) {
        // Headless: adapter mode and the language the window preselects (the
        // system's, English where it has none), as the window would leave
        // them.
        const QString System = Hooks.SystemLanguage();
        for (QAction *Item : LanguageGroup->actions())
            if (Item->data().toString() == System)
                LanguageItemClick(Item);
        Settings().Save();
        ImportLegacyData();
        StartMonitoring();
        return;
    }
    auto *Welcome = new TfmWelcome();
    Welcome->setAttribute(Qt::WA_DeleteOnClose);
    Welcome->cmbLang->setProperty(kNoTranslateProperty, true);
    // The window may outlive the main view (closed after it is gone): it
    // then changes nothing.
    const QPointer<TfmMainView> View(this);
    Welcome->OnLanguageChange = [View](TfmWelcome *) {
        if (View)
            View->ApplyLanguage();
    };
    Welcome->OnClosed = [View](TfmWelcome *Sender) {
        if (View && !RunGuarded([&View, Sender] { View->WelcomeClosed(Sender); }) && View)
            View->Hooks.StartupFailed();
    };
    Welcome->show();
}

void TfmMainView::WelcomeClosed(TfmWelcome *Welcome)
{
    const QString Chosen = Welcome->cmbLang->currentText();
    for (QAction *Item : LanguageGroup->actions())
        if (Item->data().toString() == Chosen)
            LanguageItemClick(Item);
    TSettings &S = Settings();
    switch (Welcome->ModeIndex()) {
    case 0: S.TrackMode = 0; break;
    case 1: S.TrackMode = 1; break;
    default: break;
    }
    if (S.TrackMode == 1)
        S.TrayHover = 6;
    S.Save();
    if (S.TrackMode == 1) {
        for (const auto &Item : Adapters())
            Item->SetEnabled(Item->Kind == akApplications);
        Adapters().Save();
    }
    ImportLegacyData();
    StartMonitoring();
}

void TfmMainView::ImportLegacyData()
{
    // The old data is optional: when it cannot be taken over, the user is
    // told in the start-up message and monitoring starts without it.
    try {
        TLegacyData Legacy;
        if (Legacy.Import())
            Settings().Load();
    } catch (const EAbort &) {
        throw;
    } catch (const std::exception &E) {
        const auto *Own = dynamic_cast<const Exception *>(&E);
        AddStartupMessage(
            Lang().Translate(QStringLiteral("The usage data of the previous version could not be taken over: %s"))
                .replace(QStringLiteral("%s"), Own ? Own->message() : QString::fromUtf8(E.what())));
    }
}

void TfmMainView::StartMonitoring()
{
    TrayIcon->SetVisible(true);
    ApplySettings();
    RestorePinnedGraphs();
    UpdateTrayIcon();
    // What the counters moved while the start waited for the database is
    // booked by this first reading, unless this instance is not to count.
    if (!CanMonitor())
        Adapters().ForgetCountingStart();
    m_lastSaved = Hooks.Now();
    Adapters().Refresh();
    TNotifyHandler &Notify = NotifyHandler();
    Notify.OnShowGraph = [this](TNotifyHandler *) { ShowAllGraphs(); };
    Notify.OnShowMessage = [this](TNotifyHandler *Sender) { ShowNotificationMessage(Sender->MessageText()); };
    Notify.OnEmailError = [this](TNotifyHandler *, const QString &Error) { EmailFailed(Error); };
    Notify.OnShutdown = [this](TNotifyHandler *) { ShowShutdownWarning(); };
    tmRead->start();
    Started = true;
    ShowStartupMessage();
}

void TfmMainView::ShowStartupMessage()
{
    const QStringList Lines = TakeStartupMessage();
    if (Lines.isEmpty())
        return;
    // Also for a start from a terminal or a service manager, and where there
    // is no screen to show the window on.
    for (const QString &Line : Lines)
        WriteErrorLine(Line);
    TfmTimedMessage::ShowTimedMessage(60, Lines.join(QLatin1Char('\n')));
}

void TfmMainView::RestorePinnedGraphs()
{
    std::vector<TAdapterItemEx *> Pinned;
    {
        TFlowtallyDB &Db = Database();
        DBLocker Lock(Db);
        TQueryScope Scope(Db);
        Db.Prepare(QStringLiteral("SELECT GRAPH_PINNED FROM ADAPTER WHERE NAME = :NAME"));
        for (const auto &Item : Adapters()) {
            Db.BindTextByName(QStringLiteral("NAME"), Item->Name);
            if (Db.Next() && Db.GetBool(0))
                Pinned.push_back(Item.get());
            Db.ResetStatement();
        }
    }
    for (TAdapterItemEx *Item : Pinned)
        if (Item->Enabled() && !Item->HasGraph())
            Item->ShowGraph();
}

void TfmMainView::ApplySettings()
{
    TSettings &S = Settings();
    // 1: hot keys.
    if (THotKeyGrabber::IsSupported() && !m_settingsOpen)
        ReRegisterHotKeys();
    // 2-3.
    BuildAdapterGraphMenu();
    Database().ResetHourCache();
    // 4-5: the taskbar window.
    acDisplayTaskBar->setChecked(S.TaskBar);
    QTimer::singleShot(0, this, [this] { RunGuarded([this] { UpdateTaskbarElement(); }); });
    // 6: the hover pop-up replaces the tooltip.
    TrayIcon->SetCustomTooltip(S.TrayHover != 0);
    // 7-9.
    acTaskbarAnchorLeft->setChecked(S.TaskAnchor == 1);
    acTaskbarAnchorRight->setChecked(S.TaskAnchor == 2);
    acTaskShowRates->setChecked(S.TaskShowRates);
    acTaskShowGraph->setChecked(S.TaskShowGraph);
    acTaskShowLabels->setChecked(S.TaskShowLabels);
    acClickThroughMode->setChecked(S.ClickThrough);
    UpdateClickThroughAction();
    UpdateDisplayActions();
    // 10: custom ranges; a malformed text raises (the stored text stays as
    // it is).
    CustomRanges().Parse(S.Hidden->CustomRanges, false);
    // 11: uptime and peer sync.
    const bool May = CanMonitor();
    Uptime().SetActive(S.EnableUptime && May);
    PeerSync().SetActive(S.EnablePeerSync && May);
    // 12: the notification window.
    Hooks.ResetNotifications();
    // 13: the version check.
    OnlineUpdate->AutoCheck = S.EnableUpdateAutoCheck;
    OnlineUpdate->LastCheck = S.UpdateLastAutoCheck;
    OnlineUpdate->CheckIfDue();
    // 14.
    UpdateTrayIcon();
}

// ---------------------------------------------------------------------------
// The one-second loop

void TfmMainView::tmReadTimer()
{
    ++Tick;
    std::exception_ptr Failed;
    try {
        if (CanMonitor()) {
            TSettings &S = Settings();
            TAdapterListEx &List = Adapters();
            ResumeMonitoring();
            List.Refresh();
            Hooks.CheckNotifications(static_cast<uint32_t>(List.InHistory.Samples[0]),
                                     static_cast<uint32_t>(List.OutHistory.Samples[0]));
            const uint32_t Period = uint32_t(std::clamp(S.Hidden->GraphDataPeriod, 1, 3600));
            if (Tick % Period == 0)
                WriteTrafficLog();
            if (Tick % 60 == 0) {
                SaveUsage();
                CheckQuotaWarning();
                AutoReports().CheckDue();
            }
            UpdateTrayGraph();
            const uint32_t Minutes = uint32_t(std::clamp(S.AutoSpeedTestMinutes, 5, 1440));
            if (S.EnableAutoSpeedTest && Hooks.IsPrimary() && (Tick - 1) % (Minutes * 60) == 0) {
                TAutoSpeedTest &Test = AutoSpeedTest();
                if (Test.CanStart())
                    Test.StartTest();
                else if (!Test.Ready)
                    RecreateAutoSpeedTest();
            }
        } else {
            PauseMonitoring();
        }
    } catch (...) {
        Failed = std::current_exception();
    }
    // The icon and the open windows follow even when a step failed.
    const bool Primary = Hooks.IsPrimary();
    if (DeviceErrorShown != Adapters().DeviceError || IsPrimaryShown != Primary) {
        DeviceErrorShown = Adapters().DeviceError;
        IsPrimaryShown = Primary;
        UpdateTrayIcon();
    }
    // A refresh may close windows (a pop-up's last tick does): the lists
    // guard them.
    for (const QPointer<TfmGraph> &Graph : TfmGraph::Instances())
        if (Graph)
            Graph->Refresh(tmRead);
    RefreshTaskbarWindows(tmRead);
    for (const QPointer<TfmTrayClickPopup> &Popup : TfmTrayClickPopup::Instances())
        if (Popup && Popup->isVisible())
            Popup->Tick(tmRead);
    if (Failed)
        std::rethrow_exception(Failed);
}

void TfmMainView::SaveUsage()
{
    // While another program's lock (or a full disk) holds the saves back,
    // they are tried every few seconds, each waiting only briefly, so that
    // neither the window nor a stop waits on the full busy timeout.
    const bool Retrying = SaveLockedSince.isValid();
    if (Retrying)
        Database().SetBusyTimeout(std::min(DatabaseTimings().BusyTimeoutMs, DatabaseTimings().ShortBusyTimeoutMs));
    const auto Restore = qScopeGuard([Retrying] {
        if (Retrying)
            Database().SetBusyTimeout(DatabaseTimings().BusyTimeoutMs);
    });
    try {
        Adapters().Save();
    } catch (const ESQLiteException &E) {
        ShowDatabaseNotices();
        if (!E.IsLocked() && !E.IsDiskFull())
            throw;
        const QDateTime Now = Hooks.Now();
        // The lock came after the last save that went through: it is timed
        // from there, as a lock at the start is timed from the start. The
        // first failure is not told yet (a short lock is gone at the next
        // try).
        if (!SaveLockedSince.isValid()) {
            SaveLockedSince = m_lastSaved.isValid() && m_lastSaved <= Now ? m_lastSaved : Now;
            if (!tmSaveRetry) {
                tmSaveRetry = new QTimer(this);
                tmSaveRetry->setObjectName(QStringLiteral("tmSaveRetry"));
                connect(tmSaveRetry, &QTimer::timeout, this, [this] { RunGuarded([this] { SaveUsage(); }); });
            }
            tmSaveRetry->start(std::max(1, DatabaseTimings().RetryMs));
            return;
        }
        if (Now < SaveLockedSince)
            SaveLockedSince = Now;
        if (!SaveLockTold && SaveLockedSince.msecsTo(Now) >= DatabaseTimings().NoticeAfterMs) {
            SaveLockTold = true;
            ShowErrorNotification(
                (E.IsDiskFull() ? Lang().Translate(QStringLiteral("The disk is full; the usage measured is kept and "
                                                                  "written when there is room: %s"))
                                : Lang().Translate(QStringLiteral("The database is locked by another program; the "
                                                                  "usage measured is kept and written when it is "
                                                                  "free: %s")))
                    .replace(QStringLiteral("%s"), E.message()));
        }
        return;
    }
    m_lastSaved = Hooks.Now();
    SaveLockedSince = QDateTime();
    SaveLockTold = false;
    if (tmSaveRetry)
        tmSaveRetry->stop();
    ShowDatabaseNotices();
}

void TfmMainView::ShowDatabaseNotices()
{
    for (const QString &Notice : Database().TakeNotices())
        ShowErrorNotification(Notice);
}

bool TfmMainView::CanMonitor()
{
    const bool Network = Settings().NetSelection == 0 || (Settings().NetSelection == 1 && Hooks.IsCurrentNetworkEnabled());
    return Network && Hooks.IsPrimary();
}

void TfmMainView::PauseMonitoring()
{
    if (Paused)
        return;
    Paused = true;
    Adapters().ForgetCountingStart();
    UpdateTrayIcon();
    Uptime().SetActive(false);
    PeerSync().SetActive(false);
    for (const auto &Item : Adapters())
        if (Item->Enabled())
            Item->Reset();
}

void TfmMainView::ResumeMonitoring()
{
    if (!Paused)
        return;
    Paused = false;
    UpdateTrayIcon();
    Uptime().SetActive(Settings().EnableUptime);
    PeerSync().SetActive(Settings().EnablePeerSync);
}

void TfmMainView::UpdateTrayIcon()
{
    static const char *const Pictures[] = {"MAIN_ICON", "MAIN_ICON_MONO_DARK", "MAIN_ICON_MONO_LIGHT"};
    const quint8 Kind = Settings().GraphIconKind;
    if (Kind > 2)
        return;
    const QSize Size = Hooks.IconSize();
    QImage Picture(Size, QImage::Format_ARGB32_Premultiplied);
    Picture.fill(Qt::transparent);
    {
        QPainter P(&Picture);
        const bool Grey = Kind == 0 && (Paused || DeviceErrorShown || !IsPrimaryShown);
        SVGRenderer().DrawSvgResource(P, QLatin1String(Pictures[Kind]), Picture.rect(), 1.0, Grey,
                                      THorzAlign::Center, TVertAlign::Center);
        if (DeviceErrorShown)
            SVGRenderer().DrawSvgResource(P, QStringLiteral("CLOSE"),
                                          QRect(Size.width() / 2, Size.height() / 2, Size.width() / 2,
                                                Size.height() / 2),
                                          1.0, false, THorzAlign::Center, TVertAlign::Center);
    }
    TrayPicture = Picture;
    TrayIcon->SetIcon(QIcon(QPixmap::fromImage(Picture)));
}

void TfmMainView::UpdateTrayGraph()
{
    const quint8 Kind = Settings().GraphIconKind;
    if (Kind < 3 || Kind > 5)
        return;
    const QSize Size = Hooks.IconSize();
    TrayGraph->SetSize(Size.width(), Size.height());
    TrayGraph->Update(Adapters().InHistory, Adapters().OutHistory);
    TrayPicture = TrayGraph->Image();
    TrayIcon->SetIcon(QIcon(QPixmap::fromImage(TrayPicture)));
}

void TfmMainView::WriteTrafficLog()
{
    const THidden &H = *Settings().Hidden;
    if (H.GraphDataFile.isEmpty())
        return;
    try {
        // A relative path names a file in the program's working folder.
        const QString Path = GetOSUtil().ExpandEnvironment(H.GraphDataFile);
        const int Period = std::clamp(H.GraphDataPeriod, 1, 3600);
        const uint64_t In = SumNewest(Adapters().InHistory, Period);
        const uint64_t Out = SumNewest(Adapters().OutHistory, Period);
        // Date and time of the line from one reading of the clock.
        const DayTime At = DayTime::fromDateTime(Hooks.Now());
        const QString Sep = ListSeparator();
        const QString Line = At.format(QStringLiteral("ddddd")) + Sep + At.format(QStringLiteral("tt")) + Sep +
                             QString::number(In) + Sep + QString::number(Out) + QStringLiteral("\r\n");
        AppendToFile(Path, Line.toUtf8());
    } catch (const Exception &E) {
        ShowErrorNotification(E.message());
    }
}

void TfmMainView::CheckQuotaWarning()
{
    const TSettings &S = Settings();
    if (!S.QuotaNotifyEnabled)
        return;
    if (DayTime::fromDateTime(Hooks.Now()).value() <= S.QuotaNextNotify.value())
        return;
    QString Text;
    if (Hooks.QuotaStatus(Text))
        TfmTimedMessagePostpone::ShowTimedMessage(
            60, Lang()
                    .Translate(QStringLiteral("Your quota has reached %s. Choose 'Quota' from the pop-up menu for details."))
                    .replace(QStringLiteral("%s"), Text));
}

void TfmMainView::ShowShutdownWarning()
{
    TfmTimedMessageShutdown::ShowTimedMessage(
        60, Lang().Translate(QStringLiteral("Warning: Your system will shut down shortly according to the configured settings.")),
        [this](TfmTimedMessage *Sender) { ShutdownNow(Sender); });
}

void TfmMainView::ShutdownNow(TfmTimedMessage *Sender)
{
    auto *Warning = qobject_cast<TfmTimedMessageShutdown *>(Sender);
    if (Warning && Warning->Cancelled)
        return;
    const quint8 Action = Settings().NotifyShutdown;
    if (Action > 3)
        return;
    const int Power = Action == 0 ? 0 : Action == 3 ? 3 : 1;
    if (Hooks.SystemPower(Power) && (Action == 0 || Action == 3))
        Hooks.Quit();
}

// ---------------------------------------------------------------------------
// Commands and menus

template <class T>
T *TfmMainView::ShowSingleForm(bool AskPassword)
{
    for (QWidget *W : QApplication::topLevelWidgets()) {
        if (auto *Form = qobject_cast<T *>(W); Form && Form->isVisible()) {
            Form->raise();
            Form->activateWindow();
            return Form;
        }
    }
    if (AskPassword)
        TfmPassPrompt::AskPassword();
    auto *Form = new T();
    if constexpr (std::is_same_v<T, TfmSettings>) {
        // The settings dialog records key combinations: the global hot keys
        // are released while it is open.
        m_settingsOpen = true;
        if (THotKeyGrabber::IsSupported())
            ReleaseHotKeys();
        connect(Form, &QObject::destroyed, this, [this] {
            m_settingsOpen = false;
            if (THotKeyGrabber::IsSupported())
                RunGuarded([this] { ReRegisterHotKeys(); });
        });
    }
    Form->show();
    return Form;
}

void TfmMainView::ReRegisterHotKeys()
{
    // A hot key that cannot be had is told, and the rest (the other hot
    // key, the start of monitoring) goes on.
    RunGuarded([this] { GraphHotKey->SetShortCut(Settings().GraphHotkey); });
    RunGuarded([this] { UsageHotKey->SetShortCut(Settings().UsageHotkey); });
}

void TfmMainView::ReleaseHotKeys()
{
    GraphHotKey->SetShortCut(0);
    UsageHotKey->SetShortCut(0);
}

void TfmMainView::TrayIconClick()
{
    RunGuarded([this] {
        if (TfmTrayClickPopup *Open = TfmTrayClickPopup::FindOpen()) {
            Open->close();
            return;
        }
        switch (Settings().TrayClick) {
        case 0: ShowTrayPopup(0, Lang().Translate(QStringLiteral("Current transfer rate"))); break;
        case 1: ShowTrayPopup(1, Lang().Translate(QStringLiteral("Session traffic"))); break;
        case 2:
        case 3:
        case 4: {
            static const quint8 Periods[] = {0, 2, 3};
            QString Caption;
            DayTime From, To;
            Settings().GetPeriod(Caption, Periods[Settings().TrayClick - 2], From, To);
            ShowTrayPopup(Settings().TrayClick, Caption);
            break;
        }
        case 5: acUsageReport->trigger(); break;
        case 6: ToggleGraphs(); break;
        case 7: acQuota->trigger(); break;
        case 8: acNetstat->trigger(); break;
        case 9: acConnectionMonitor->trigger(); break;
        case 10:
            if (Settings().TrackMode == 1)
                ShowTrayPopup(5, Lang().Translate(QStringLiteral("Applications")));
            break;
        default: break;
        }
    });
}

void TfmMainView::ShowHoverPopup()
{
    RunGuarded([this] {
        switch (Settings().TrayHover) {
        case 1: ShowTrayPopup(0, Lang().Translate(QStringLiteral("Current transfer rate"))); break;
        case 2: ShowTrayPopup(1, Lang().Translate(QStringLiteral("Current session"))); break;
        case 3:
        case 4:
        case 5: {
            static const quint8 Periods[] = {0, 2, 3};
            QString Caption;
            DayTime From, To;
            Settings().GetPeriod(Caption, Periods[Settings().TrayHover - 3], From, To);
            ShowTrayPopup(Settings().TrayHover - 1, Caption);
            break;
        }
        case 6:
            if (Settings().TrackMode == 1)
                ShowTrayPopup(5, Lang().Translate(QStringLiteral("Applications")));
            break;
        default: break;
        }
    });
}

void TfmMainView::CloseTrayPopup()
{
    if (TfmTrayClickPopup *Open = TfmTrayClickPopup::FindOpen())
        Open->close();
}

TfmTrayClickPopup *TfmMainView::ShowTrayPopup(int Kind, const QString &Title)
{
    auto *Popup = new TfmTrayClickPopup();
    Popup->Info->Title = Title;
    Popup->Info->Tag = Kind;
    Popup->Info->OnGetLine = [this](TPopupInfo *Sender, int Index, TLineInfo &Line) { GetPopupLine(Sender, Index, Line); };
    if (Kind == 5)
        Popup->Info->OnBeforeUpdate = [this](TPopupInfo *) {
            if (!m_rateList)
                m_rateList = std::make_unique<TProcessRateList>();
            m_rateList->Update();
        };
    Popup->Info->AddLines(kPopupLines[Kind]);
    Popup->show();
    return Popup;
}

void TfmMainView::GetPopupLine(TPopupInfo *Sender, int Index, TLineInfo &Line)
{
    const TSettings &S = Settings();
    TFormatter &F = Formatter();
    // Received on position P and sent on Q with order 0; swapped with 1.
    auto Pair = [&S](int Index, int P, int Q, bool &Received) {
        if (Index != P && Index != Q)
            return false;
        Received = (Index == P) == (S.DisplayOrder == 0);
        return true;
    };
    const QString Down = QStringLiteral("▼");
    const QString Up = QStringLiteral("▲");
    bool Received = false;
    switch (Sender->Tag) {
    case 0:
        if (Pair(Index, 0, 1, Received)) {
            const TRateHistory &H = Received ? Adapters().InHistory : Adapters().OutHistory;
            Line.Text = F.FormatRate(static_cast<uint64_t>(H.Average()), Received ? Down : Up);
            Line.Color = Received ? S.RecvColor : S.SendColor;
        }
        break;
    case 1: {
        TUsageTotals T;
        Adapters().GetSessionTotals(T);
        if (Pair(Index, 0, 1, Received)) {
            Line.Text = F.FormatVolume(Received ? T.DataIn : T.DataOut, Received ? Down : Up);
            Line.Color = Received ? S.RecvColor : S.SendColor;
        } else if (Index == 2) {
            Line.Text = F.FormatVolume(T.DataIn + T.DataOut, QStringLiteral("∑"));
            Line.Color = S.TextColor;
        } else if (Index == 3) {
            const double Days = Adapters().Now().value() - Adapters().SessionStart.value();
            Line.Text = F.FormatDuration(qint32(std::max(0.0, Days * 86400.0)));
            Line.Color = S.TextColor;
        }
        break;
    }
    case 2:
    case 3:
    case 4: {
        TUsageTotals T;
        QString Caption;
        TFlowtallyDB &Db = Database();
        if (Sender->Tag == 2)
            GetUsageToday(Db, T, Caption, THourStatus::hsIgnoreHour, QString(), QString());
        else if (Sender->Tag == 3)
            GetUsageThisWeek(Db, T, Caption, THourStatus::hsIgnoreHour, QString(), QString());
        else
            GetUsageThisMonth(Db, T, Caption, THourStatus::hsIgnoreHour, QString(), QString());
        TUsageTotals Pending;
        Adapters().GetPendingTotals(Pending);
        T.AddTotals(Pending);
        if (Pair(Index, 0, 1, Received)) {
            Line.Text = (Received ? Down : Up) + QLatin1Char(' ') + F.FormatVolume(Received ? T.DataIn : T.DataOut);
            Line.Color = Received ? S.RecvColor : S.SendColor;
        } else if (Index == 2) {
            Line.Text = QStringLiteral("∑ ") + F.FormatVolume(T.GetTotal());
            Line.Color = S.TextColor;
        }
        break;
    }
    case 5: {
        if (!m_rateList)
            break;
        const int App = Index / 3;
        const int Column = Index % 3;
        if (App >= m_rateList->Count())
            break;
        const TProcessRateItem &Item = m_rateList->Items[size_t(App)];
        if (Column == 0) {
            Line.Text = Item.DisplayName;
            Line.Color = S.TextColor;
        } else if (Pair(Column, 1, 2, Received)) {
            Line.Text = F.FormatRate(Received ? Item.RateIn : Item.RateOut, Received ? Down : Up);
            Line.Color = Received ? S.RecvColor : S.SendColor;
        }
        if (Column == 2)
            Line.Flags = 1;
        break;
    }
    default: break;
    }
}

void TfmMainView::ToggleGraphs()
{
    TAdapterListEx &List = Adapters();
    const bool AnyOpen = List.AnyGraphShown();
    for (const auto &Item : List) {
        if (!Item->Enabled())
            continue;
        if (!AnyOpen)
            Item->ShowGraph();
        else if (Item->HasGraph())
            Item->CloseGraph();
    }
}

void TfmMainView::ShowAllGraphs()
{
    for (const auto &Item : Adapters())
        if (Item->Enabled() && !Item->HasGraph())
            Item->ShowGraph();
}

void TfmMainView::BuildAdapterGraphMenu()
{
    for (QAction *Action : pmMain->actions()) {
        if (Action == pmiGraphSeparator)
            break;
        pmMain->removeAction(Action);
        Action->deleteLater();
    }
    const QIcon Picture = GraphItemIcon(pmMain->palette().color(QPalette::Window));
    int Added = 0;
    for (const auto &Item : Adapters()) {
        if (!Item->Enabled())
            continue;
        auto *Action = new QAction(Picture, Item->GetDisplayName(), pmMain);
        Action->setProperty(kNoTranslateProperty, true);
        Action->setCheckable(true);
        Action->setChecked(Item->HasGraph());
        const QString Name = Item->Name;
        const TAdapterKind Kind = Item->Kind;
        Action->setProperty(kGraphAdapterName, Name);
        Action->setProperty(kGraphAdapterKind, int(Kind));
        connect(Action, &QAction::triggered, this, [this, Name, Kind] {
            RunGuarded([&] {
                if (TAdapterItemEx *Candidate = FindAdapter(Name, Kind)) {
                    if (Candidate->HasGraph())
                        Candidate->CloseGraph();
                    else
                        Candidate->ShowGraph();
                }
            });
            // The action turned its check itself; the window decides it.
            UpdateGraphChecks();
        });
        pmMain->insertAction(pmMain->actions().value(0, pmiGraphSeparator), Action);
        ++Added;
    }
    if (Added == 0) {
        auto *Action = new QAction(Picture, Lang().Translate(QStringLiteral("Not Configured")), pmMain);
        Action->setEnabled(false);
        pmMain->insertAction(pmiGraphSeparator, Action);
    }
}

void TfmMainView::TranslateAdapterGraphMenu()
{
    for (QAction *Action : pmMain->actions()) {
        if (Action == pmiGraphSeparator)
            break;
        const QVariant Name = Action->property(kGraphAdapterName);
        if (!Name.isValid()) {
            Action->setText(Lang().Translate(QStringLiteral("Not Configured")));
            continue;
        }
        // Adapters keep their names; the applications' item is a word.
        if (const TAdapterItemEx *Item =
                FindAdapter(Name.toString(), TAdapterKind(Action->property(kGraphAdapterKind).toInt())))
            Action->setText(Item->GetDisplayName());
    }
}

void TfmMainView::UpdateGraphChecks()
{
    for (QAction *Action : pmMain->actions()) {
        if (Action == pmiGraphSeparator)
            break;
        const QVariant Name = Action->property(kGraphAdapterName);
        if (!Name.isValid())
            continue;
        const TAdapterItemEx *Item =
            FindAdapter(Name.toString(), TAdapterKind(Action->property(kGraphAdapterKind).toInt()));
        Action->setChecked(Item && Item->HasGraph());
    }
}

void TfmMainView::BuildLanguageMenu()
{
    QStringList Names;
    Lang().GetLanguages(Names);
    for (const QString &Name : Names) {
        auto *Item = new QAction(Name, pmiLanguage);
        Item->setCheckable(true);
        Item->setData(Name);
        Item->setProperty(kNoTranslateProperty, true);
        LanguageGroup->addAction(Item);
        pmiLanguage->addAction(Item);
        connect(Item, &QAction::triggered, this, [this, Item] { RunGuarded([this, Item] { LanguageItemClick(Item); }); });
    }
    const QString Current = Lang().CurrentName();
    for (QAction *Item : LanguageGroup->actions())
        if (Item->data().toString() == Current)
            LanguageItemClick(Item);
}

void TfmMainView::LanguageItemClick(QAction *Item)
{
    Lang().SetLanguage(Item->data().toString());
    Item->setChecked(true);
    ApplyLanguage();
    if (Started)
        Settings().Save();
}

bool TfmMainView::eventFilter(QObject *Watched, QEvent *Event)
{
    if (Event->type() == QEvent::Show && Watched->isWidgetType()) {
        auto *Form = static_cast<QWidget *>(Watched);
        if (Form->isWindow() && Form != this && !qobject_cast<QMenu *>(Form) && !qobject_cast<QMessageBox *>(Form) &&
            !qobject_cast<QFileDialog *>(Form))
            TranslateOnShow(Form);
    }
    return QWidget::eventFilter(Watched, Event);
}

void TfmMainView::HotKeyError(THotKeyGrabber *Sender)
{
    ShowErrorNotification(Lang().Translate(QStringLiteral("This hotkey is already in use: %s"))
                              .replace(QStringLiteral("%s"), ShortCutToText(Sender->ShortCut)));
}

void TfmMainView::EmailFailed(const QString &Error)
{
    ShowErrorNotification(Lang().Translate(QStringLiteral("Email sending failed")) + QStringLiteral("\r\n") + Error);
}

void TfmMainView::ShowNotificationMessage(const QString &Text)
{
    // Before monitoring starts, everything goes into the one start-up message.
    if (!Started) {
        AddStartupMessage(Text);
        return;
    }
    TfmTimedMessage::ShowTimedMessage(60, Text);
}

void TfmMainView::ShowErrorNotification(const QString &Text)
{
    // Before monitoring starts, the start-up message writes its lines itself.
    if (Started) {
        const QDateTime Now = Hooks.Now();
        if (Text != LastErrorLine || !LastErrorLineAt.isValid() || Now < LastErrorLineAt
            || LastErrorLineAt.secsTo(Now) >= 60) {
            WriteErrorLine(Text);
            LastErrorLine = Text;
            LastErrorLineAt = Now;
        }
    }
    ShowNotificationMessage(Text);
}

void TfmMainView::UpdateTaskbarElement()
{
    const bool On = Settings().TaskBar;
    if (On && !TaskbarElement) {
        TaskbarElement = CreateTaskbarElement([this](TTaskbarWindow *E) { TaskbarElementCreated(E); });
    } else if (!On && TaskbarElement) {
        TaskbarElement.reset();
        pmiTaskbarWidgetSettings->menuAction()->setVisible(false);
    }
    if (TaskbarElement) {
        TaskbarElement->ApplySettings();
        TaskbarElement->Position();
    }
}

void TfmMainView::TaskbarElementCreated(TTaskbarWindow *)
{
    // Placed through UI Automation never happens here, so no per-monitor items.
    pmiTaskbarWidgetSettings->menuAction()->setVisible(true);
}

void TfmMainView::UpdateDisplayActions()
{
    const TSettings &S = Settings();
    acDisplayMenuBar->setEnabled(false);
    acDisplayMenuBar->setVisible(false);
    acDisplayTaskBar->setEnabled(true);
    acDisplayTaskBar->setVisible(true);
    const bool Uia = TaskbarElement && TaskbarElement->IsUIAMode();
    const bool TaskBarOn = acDisplayTaskBar->isChecked();
    acTaskbarAnchorLeft->setVisible(TaskBarOn && Uia);
    acTaskbarAnchorRight->setVisible(TaskBarOn && Uia);
    acTaskbarAnchorLeft->setEnabled(TaskbarElement && TaskbarElement->WindowExists() && TaskbarElement->CanAnchorLeft());
    acTaskbarAnchorRight->setEnabled(TaskbarElement && TaskbarElement->WindowExists() && TaskbarElement->CanAnchorRight());
    acTaskShowRates->setEnabled(TaskBarOn);
    acTaskShowGraph->setEnabled(TaskBarOn && S.LineType != 2);
    acTaskShowLabels->setEnabled(TaskBarOn && acTaskShowGraph->isChecked() && S.LineType != 2);
}

void TfmMainView::UpdateClickThroughAction()
{
    acClickThroughMode->setEnabled(Adapters().AnyGraphShown());
    acClickThroughMode->setVisible(Settings().EnableOpacity);
}

} // namespace flowtally
