#pragma once
// The live graph window of one adapter: the histogram over the client area,
// optional animated rate bars at its right edge and a toolbar; its place on
// the desktop, text zoom, start-up flag, lock and docking kept per adapter
// in the ADAPTER row. Also the per-application rate list that the graph
// window and the tray pop-up show.
#include "display/GUI.Instances.h"
#include "display/GUI.CommonTree.h"
#include "engine/Core.RateHistory.h"

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QHBoxLayout;
class QActionGroup;
class QLabel;
class QPainter;
class QMenu;
class QTimer;
class QToolBar;
class QToolButton;

namespace flowtally {

class TAdapterItemEx;
class TBarPanel;
class THistogram;
class TProcessIconCache;

class TProcessRateItem
{
public:
    uint64_t RateIn = 0;
    uint64_t RateOut = 0;
    QString ImagePath;
    QString DisplayName;
    std::vector<uint32_t> PIDs;

    void GetPIDList(QString &Text) const;
};

// The applications with traffic right now, merged by executable and
// description, busiest first.
class TProcessRateList
{
public:
    void Update();
    int Count() const { return int(Items.size()); }
    std::vector<TProcessRateItem> Items;
};

// The application list of the graph window: the rows of its rate list with
// the executables' icons, download in the receive colour and upload in the
// send colour. Each node shows the row of its own index.
class TProcesses : public gui::TBranchlyStringTree
{
public:
    explicit TProcesses(QWidget *Owner);
    ~TProcesses() override;

    TProcessRateList RateList;
    TProcessIconCache *Icons;

    // Once a second: the rows built again and every node initialised anew.
    void Refresh();
    // The row a node shows; null when there is none.
    const TProcessRateItem *Row(PBranchlyNode Node) const;

    void DoInitNode(PBranchlyNode Parent, PBranchlyNode Node, TBranchlyNodeInitStates &InitStates) override;
    void DoGetText(PBranchlyNode Node, TColumnIndex Column, TBSTTextType TextType, QString &Text) override;
    void DoPaintText(PBranchlyNode Node, QPainter &Canvas, TColumnIndex Column, TBSTTextType TextType) override;
    TCustomImageList *DoGetImageIndex(PBranchlyNode Node, TBTImageKind Kind, TColumnIndex Column, bool &Ghosted,
                                      int &Index) override;
    int DoCompare(PBranchlyNode Node1, PBranchlyNode Node2, TColumnIndex Column) override;
};

// The main window's commands that the graph window's menu offers too; the
// main window fills them in, missing ones are left out of the menu.
struct TGraphHostActions
{
    QPointer<QAction> SpeedTest, UsageReport, Quota, Settings, ConnectionMonitor, Netstat, Exit;
};
TGraphHostActions &GraphHostActions();

class TfmGraph : public QWidget, public gui::TInstances<TfmGraph>
{
    Q_OBJECT
public:
    explicit TfmGraph(const QString &AdapterName);
    ~TfmGraph() override;

    QString AdapterName; // ADAPTER.NAME
    // Copies the adapter's two histories.
    std::function<void(TRateHistory &In, TRateHistory &Out)> OnGetHistories;
    THistogram *Histogram;
    TProcesses *Processes = nullptr; // the application list (TrackMode 1)
    TBarPanel *BarPanel = nullptr;
    quint8 TrackMode = 0;
    double FontScale = 1.0;
    quint8 DockMode = 0; // 0 floating, 1 top, 2 bottom
    QRect SavedBounds;
    bool Shown = false;

    QToolBar *tbGraph;
    QToolButton *tbAutoOpen, *tbFontIncrease, *tbFontDecrease, *tbNavigateLeft, *tbNavigateRight, *tbChart,
        *tbProcess, *tbLockMode;
    QAction *acBackward, *acForward, *acFontPlus, *acFontMinus, *acFontReset, *acAlphaPlus, *acAlphaMinus,
        *acModeGraph, *acModeProcess, *acAutoOpen = nullptr, *acLockMode, *acDockAbove, *acDockBelow, *acDockFloat, *acClose,
        *acToolbar, *acClear, *acProperties, *acOpenLocation, *acSearchWeb;
    QMenu *pmMain;
    QMenu *pmProcessLookup;
    QTimer *tmDelaySave;

    // Once a second from the main loop.
    void Refresh(QObject *Sender = nullptr);
    // The settings object applied to the window.
    void ApplySettings();

    // Placement, state and docking against the ADAPTER row.
    void LoadPosition();
    void SavePosition();
    void LoadState();
    void SaveState();
    void Dock(quint8 Mode);
    // Locked: the window manager offers no move or size command.
    void UpdateSystemMenu();
    // The sizing frame of a borderless window: the edges a press at Pos
    // (client coordinates) would size; none for the client area or when
    // the window is locked or framed.
    Qt::Edges SizingEdges(QPoint Pos) const;
    // Window opacity value, 0-255.
    int OpacityValue() const { return m_alpha; }
    bool Locked() const;
    // The page of the application list is showing.
    bool ProcessMode() const;

    void setVisible(bool Visible) override;

protected:
    void showEvent(QShowEvent *Event) override;
    void closeEvent(QCloseEvent *Event) override;
    void contextMenuEvent(QContextMenuEvent *Event) override;
    bool eventFilter(QObject *Watched, QEvent *Event) override;
    bool event(QEvent *Event) override;

private:
    void CreateActions();
    void UpdateToolbarIcons();
    void CreateToolbar();
    void FormCreate();
    void SwitchMode();
    void UpdateActions();
    void ZoomFont(double Delta, bool Reset = false);
    void SetOpacityValue(int Value);
    void ClearGraph();
    void DelaySave();
    void ApplyWindowFlags();
    void ApplyNativeState();
    // The row selected in the application list; null when none.
    const TProcessRateItem *SelectedProcess() const;
    void ShowProcessProperties();
    bool ContentsMousePress(QWidget *Source, QMouseEvent *Event);
    void UpdateSizingCursor(QWidget *Source, QPoint Pos);
    QRect DockRect(quint8 Mode) const;
    // Puts a docked window back on its strip when the window manager placed
    // it elsewhere (it may place a newly mapped window before it reads the
    // position asked for).
    void KeepDockPlace();

    QHBoxLayout *m_body = nullptr;
    int m_alpha = 255;
    bool m_hasFrame = true;
    QRect m_dockRect;
    int m_dockFixes = 0;
    bool m_dockFixPending = false;
    std::unique_ptr<TRateHistory> m_in;
    std::unique_ptr<TRateHistory> m_out;
};

// Lets the adapter items open their graph windows (program start).
void InstallGraphWindows();

} // namespace flowtally
