#pragma once
// The program's main form. It is never shown: it owns the tray icon, the
// pop-up menu with its actions, the one-second timer that drives monitoring
// and the services that live as long as the program. Creating it (FormCreate)
// is the start-up of monitoring; on the first run the Welcome window asks for
// the language and the mode first.
#include "display/GlobalHotKey.h"

#include <QDateTime>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class QAction;
class QActionGroup;
class QMenu;
class QTimer;

namespace flowtally {

class TAdapterItemEx;
class TDarkModeSwitch;
class TfmTimedMessage;
class TfmTrayClickPopup;
class TfmWelcome;
class TLineInfo;
class TOnlineUpdate;
class TPopupInfo;
class TProcessRateList;
class TTaskbarWindow;
class TTrayGraph;
class TSystemTrayIcon;

// Whether the tray reports clicks; the settings dialog offers the click
// choices by it.
extern bool TrayClickSupported;

// The translation state every form keeps: 0 never translated, 1 translate
// again, 2 translated.
int TranslationMark(const QObject *Form);
void SetTranslationMark(QObject *Form, int Mark);

class TfmMainView : public QWidget
{
    Q_OBJECT
public:
    // What the form takes from its surroundings; tests replace any of it.
    struct THooks
    {
        std::function<bool()> IsPrimary;               // this copy records
        std::function<bool()> IsCurrentNetworkEnabled; // the gateway is selected
        std::function<QDateTime()> Now;                // graph data file lines
        // Each second's bytes of all monitored adapters to the traffic
        // notification.
        std::function<void(uint32_t In, uint32_t Out)> CheckNotifications;
        // Starts the notification's counting window anew (settings changed).
        std::function<void()> ResetNotifications;
        // The quota's warning: true when its threshold is reached, with the
        // usage text.
        std::function<bool(QString &Text)> QuotaStatus;
        // Asks the system to power off (0), hibernate (1) or restart (3);
        // false when it refused.
        std::function<bool(int Action)> SystemPower;
        // Ends the program (the message loop).
        std::function<void()> Quit;
        // Ends the program with a failure status: a first run whose start
        // of monitoring failed (after its error was shown).
        std::function<void()> StartupFailed;
        // Whether the first run can ask in the Welcome window: not without a
        // screen (the offscreen platform), where the defaults are taken.
        std::function<bool()> CanAskWelcome;
        // The language the Welcome window preselects: the system's, English
        // where it has none of the program's languages.
        std::function<QString()> SystemLanguage;
        // The tray icon's size in pixels.
        std::function<QSize()> IconSize;
    };

    explicit TfmMainView(QWidget *Parent = nullptr);
    // Saves the pending usage and frees what the form owns.
    ~TfmMainView() override;

    THooks Hooks;

    // Start-up. A database file that another program holds locked is
    // waited for: FormCreate then returns before loading anything, the file
    // is tried again every DatabaseTimings().RetryMs, the user is told once
    // when the lock outlasts NoticeAfterMs (of Hooks.Now), and LoadAndStart
    // runs once the file is free (or refused for another reason). A disk too
    // full for the file is waited for the same way and told at once. What
    // the adapters' counters moved meanwhile is booked when monitoring starts.
    void FormCreate();
    void LoadAndStart();
    void ContinueStartup();
    QTimer *tmDatabase = nullptr; // only while waiting for the database file
    void StartMonitoring();
    void ApplySettings();
    void ShowWelcome();
    void WelcomeClosed(TfmWelcome *Welcome);
    void ImportLegacyData();
    // The lines gathered during start-up in one 60-second timed message
    // (and on stderr); nothing when there are none.
    void ShowStartupMessage();
    void RestorePinnedGraphs();

    // The one-second loop.
    void tmReadTimer();
    // The minute's save. A file locked by another program, or a full disk,
    // is no error: the usage stays pending, the save is tried again every
    // DatabaseTimings().RetryMs (tmSaveRetry) with a short busy timeout, and
    // a lock that outlasts NoticeAfterMs, timed from the last save that went
    // through, is told once. What the database did to keep its file in
    // place is told as well.
    void SaveUsage();
    QDateTime SaveLockedSince;
    bool SaveLockTold = false;
    QTimer *tmSaveRetry = nullptr;
    bool CanMonitor();
    void PauseMonitoring();
    void ResumeMonitoring();
    void UpdateTrayIcon();
    void UpdateTrayGraph();
    void WriteTrafficLog();
    void CheckQuotaWarning();
    void ShowShutdownWarning();
    void ShutdownNow(TfmTimedMessage *Sender);

    // Commands and menus.
    void TrayIconClick();
    void ShowHoverPopup();
    void CloseTrayPopup();
    TfmTrayClickPopup *ShowTrayPopup(int Kind, const QString &Title);
    void ToggleGraphs();
    void ShowAllGraphs();
    void BuildAdapterGraphMenu();
    // The adapter items' captions in the current language.
    void TranslateAdapterGraphMenu();
    // The adapter items' checks from their graph windows: checked while the
    // window is open.
    void UpdateGraphChecks();
    void BuildLanguageMenu();
    void LanguageItemClick(QAction *Item);
    // Qt's own texts and every window open or kept follow the current
    // language: captions at once, then QEvent::LanguageChange for the texts
    // a window formats itself.
    void ApplyLanguage();
    void TranslateComponentTree(QObject *Component);
    void TranslateComponent(QObject *Component);
    // A list control's header captions; false for any other widget.
    static bool TranslateListHeader(QWidget *Widget);
    void TranslateOnShow(QWidget *Form);
    void HotKeyError(THotKeyGrabber *Sender);
    void EmailFailed(const QString &Error);
    void UpdateTaskbarElement();
    void TaskbarElementCreated(TTaskbarWindow *Element);
    void ShowNotificationMessage(const QString &Text);
    // An error told without a box: the notification, and as every error a
    // line on stderr (the same line at most once a minute), which is all a
    // run without a screen shows.
    void ShowErrorNotification(const QString &Text);
    // Brings an open window of class T to the front, or (after the password
    // prompt when asked) creates and shows one.
    template <class T>
    T *ShowSingleForm(bool AskPassword);

    bool Paused = false;
    bool Started = false;
    QString LastErrorLine;
    QDateTime LastErrorLineAt;
    uint32_t Tick = 0;
    TSystemTrayIcon *TrayIcon = nullptr; // owned (child object)
    std::unique_ptr<TTrayGraph> TrayGraph;
    bool IsPrimaryShown = false;
    bool DeviceErrorShown = false;
    std::unique_ptr<THotKeyGrabber> GraphHotKey;
    std::unique_ptr<THotKeyGrabber> UsageHotKey;
    std::unique_ptr<TOnlineUpdate> OnlineUpdate;
    std::unique_ptr<TTaskbarWindow> TaskbarElement;
    TDarkModeSwitch *DarkMode = nullptr;
    // The picture last given to the tray icon.
    QImage TrayPicture;

    QMenu *pmMain;
    QAction *pmiGraphSeparator;
    QMenu *pmiTaskbarWidgetSettings;
    QMenu *pmiProduct;
    QMenu *pmiLanguage;
    QActionGroup *LanguageGroup;
    QTimer *tmRead;

    QAction *acSpeedTest;
    QAction *acUsageReport;
    QAction *acQuota;
    QAction *acSettings;
    QAction *acClickThroughMode;
    QAction *acDisplayMenuBar;
    QAction *acDisplayTaskBar;
    QAction *acTaskbarAnchorRight;
    QAction *acTaskbarAnchorLeft;
    QAction *acTaskShowGraph;
    QAction *acTaskShowLabels;
    QAction *acTaskShowRates;
    QAction *acConnectionMonitor;
    QAction *acNetstat;
    QAction *acHelp;
    QAction *acAbout;
    QAction *acCheckUpdates;
    QAction *acExit;

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    QAction *NewAction(const char *Name, const char *Caption, bool Checkable = false);
    void CreateMenu();
    void UpdateDisplayActions();
    void UpdateClickThroughAction();
    void ReRegisterHotKeys();
    void ReleaseHotKeys();
    void GetPopupLine(TPopupInfo *Sender, int Index, TLineInfo &Line);
    void SaveSettingsGuarded();
    void WaitForDatabase();
    void ShowDatabaseNotices();
    QDateTime m_databaseWaitSince;
    bool m_databaseWaitTold = false;
    // When the start read the adapters' counters first (what a start that
    // waits for the database books once it opens).
    QDateTime m_countingSince;
    // When the usage was last written (or monitoring started).
    QDateTime m_lastSaved;

    std::unique_ptr<TProcessRateList> m_rateList;
    bool m_settingsOpen = false;
    // FormCreate ran to its end; only then is there a list worth saving.
    bool m_created = false;
};

} // namespace flowtally
