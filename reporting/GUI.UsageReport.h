#pragma once
// The usage report window: the General tab's two summary panes, one tab per
// period list, the Applications and Computers tabs, and the toolbar that
// filters by hours, user and adapter, shows or hides the charts, resets,
// backs up and restores the usage and exports the visible list. One window
// at a time; it frees itself when closed.
#include "engine/Core.Database.h"

#include <QHash>
#include <QWidget>

#include <functional>

class QAction;
class QActionGroup;
class QComboBox;
class QDateEdit;
class QFrame;
class QLabel;
class QMenu;
class QTabWidget;
class QTimer;
class QToolBar;
class QToolButton;
class QVBoxLayout;

namespace flowtally {

namespace gui {
class TBranchlyStringTree;
}
class TfmUsageFrame;
class TfmGeneralUsageFrame;
class TfmProcessUsageFrame;
class TfmComputerUsageFrame;

// The longest start of Text whose UTF-8 form takes at most Bytes bytes,
// never cutting a character (the chart's short labels).
QString FirstBytes(const QString &Text, int Bytes);

class TfmUsageReport : public QWidget
{
    Q_OBJECT
public:
    explicit TfmUsageReport(QWidget *Owner = nullptr);
    ~TfmUsageReport() override;

    // What a list tab is joined to: its refresher, the list Export saves and
    // the chart switch. The frame tabs start without (see FrameLayout).
    struct TTabHooks
    {
        std::function<void()> Refresh;
        gui::TBranchlyStringTree *ExportTree = nullptr;
        std::function<void(bool Visible)> ShowChart;
    };
    QHash<QWidget *, TTabHooks> TabHooks;

    QToolBar *tbMain;
    QToolButton *tbDisplay;
    QToolButton *tbUsers;
    QToolButton *tbReset;
    QToolButton *tbBackup;
    QToolButton *tbRestore;
    QToolButton *tbExport;
    QTabWidget *pcMain;

    QWidget *tsGeneral;
    QLabel *lbSend;
    QLabel *lbRecv;
    QLabel *lbBoth;
    QLabel *lbLeftPane;
    QLabel *lbLeftPaneSub;
    QLabel *lbLeftSentValue;
    QLabel *lbLeftRecvValue;
    QLabel *lbLeftTotalValue;
    QLabel *lbRightPane;
    QLabel *lbRightPaneSub;
    QLabel *lbRightSentValue;
    QLabel *lbRightRecvValue;
    QLabel *lbRightTotalValue;
    QFrame *blTopLine;

    QWidget *tsPerDay;
    QWidget *tsPerWeek;
    QWidget *tsPerMonth;
    QWidget *tsPerYear;
    QWidget *tsCustom;
    QWidget *pnCustomDates;
    QLabel *lbCustomDateLo;
    QDateEdit *deCustomDateLo;
    QLabel *lbCustomDateHi;
    QDateEdit *deCustomDateHi;
    QWidget *tsProcess;
    QWidget *pnProcessDates;
    QComboBox *cmbProcessPeriod;
    QLabel *lbProcessDateLo;
    QDateEdit *deProcessDateLo;
    QLabel *lbProcessDateHi;
    QDateEdit *deProcessDateHi;
    QWidget *tsComputer;
    QWidget *pnComputerPeriod;
    QComboBox *cmbComputerPeriod;

    TfmGeneralUsageFrame *fmPerDay;
    TfmGeneralUsageFrame *fmPerWeek;
    TfmGeneralUsageFrame *fmPerMonth;
    TfmGeneralUsageFrame *fmPerYear;
    TfmGeneralUsageFrame *fmCustom;
    TfmProcessUsageFrame *fmProcess;
    TfmComputerUsageFrame *fmComputer;

    QMenu *pmDisplay;
    QAction *pmiAllAdapters;
    QActionGroup *AdapterGroup;
    QMenu *pmUsers;
    QAction *pmiAllUsers;
    QActionGroup *UserGroup;
    QMenu *pmPaneType;
    QAction *pmiToday;
    QAction *pmiThisWeek;
    QAction *pmiThisMonth;
    QAction *pmiThisYear;
    QAction *pmiLastHours;
    QAction *pmiSession;
    QAction *pmiSince;
    QTimer *tmGeneral;

    QAction *acShowChart;
    QAction *acAllHours;
    QAction *acOnPeak;
    QAction *acOffPeak;
    QAction *acReset;
    QAction *acBackup;
    QAction *acRestore;
    QAction *acExport;

    QString UserName;       // empty: all users
    QString UserCaption;
    QString AdapterName;    // empty: all adapters
    QString AdapterCaption;

    // The layout of a list tab that its usage frame goes into (below the
    // tab's date panel where it has one).
    QVBoxLayout *FrameLayout(QWidget *Tab) const { return m_frameLayouts.value(Tab); }

    // Stores the pending usage and redraws the active tab.
    void RefreshReport();
    void GetFilter(THourStatus &Hours, QString &UserName, QString &AdapterName) const;
    // The two panes of the General tab.
    void RefreshGeneral();
    // The panes' titles by their kinds.
    void UpdatePaneTitles();
    // Period selector of the Applications tab (index 0-4 a period, 5 custom).
    void UpdateProcessPeriod();
    // A period list hands a period over to the Applications tab.
    void ShowProcessInfo(DayTime DateFrom, DayTime DateTo);

    // The list tabs' contents, one batch on the tab's frame each.
    void RefreshPerDay();
    // Period kind 2 (weeks), 3 (billing months) or 4 (years).
    void RefreshPeriods(TfmGeneralUsageFrame *Frame, int Kind);
    void RefreshCustom();
    void RefreshProcess();
    void RefreshComputer();

    void acBackupExecute();
    void acRestoreExecute();
    void acResetExecute();

    // Where the file dialogs of Backup and Restore come from (tests answer
    // them); the default is SelectFile.
    std::function<bool(QString &FileName, bool Save)> SelectBackupFile;

protected:
    void closeEvent(QCloseEvent *Event) override;
    // A language switch: the captions the window formats itself, and the
    // lists' texts by a refresh.
    void changeEvent(QEvent *Event) override;

private:
    void CreateToolbar();
    void CreateGeneralTab();
    QWidget *AddFrameTab(const char *Name, const QString &Caption, QWidget *TopPanel = nullptr);
    // Puts a frame into every list tab and joins it to the window.
    void CreateFrames();
    void PlaceFrame(QWidget *Tab, TfmUsageFrame *Frame, const char *Name, const QString &Title,
                    std::function<void()> Refresh);
    void BuildAdapterMenu();
    void BuildUserMenu();
    void pcMainChange();
    void PaneModeLabelClick(QLabel *Title);
    void PaneTypeMenuItemClick(QAction *Item);
    void RefreshPane(int Kind, QLabel *Sub, QLabel *Sent, QLabel *Recv, QLabel *Total);
    QString PaneTitle(int Kind) const;
    void ShowChartOnTabs(bool Visible);
    void UpdateToolbarState();

    QHash<QWidget *, QVBoxLayout *> m_frameLayouts;
    QLabel *m_paneMenuOwner = nullptr;
};

} // namespace flowtally
