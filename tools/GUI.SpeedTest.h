#pragma once
// The "Speed Test" window: the client and server the service reported, a
// live gauge of the running stage, and the history of stored results with a
// star rating each. It drives the process's one speed test.
#include "display/GUI.CommonTree.h"
#include "engine/General.DayTime.h"
#include "tools/Core.SpeedTest.Auto.h"

#include <QIcon>
#include <QWidget>

#include <memory>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QTimer;
class QToolBar;
class QToolButton;

namespace flowtally {

class TStateSwitch;

// The box with the client's address and the server's location, each line
// behind a small picture.
class TConnInfo : public QWidget
{
    Q_OBJECT
public:
    explicit TConnInfo(QWidget *Parent);

    std::vector<QIcon> Images; // 0: address line, 1: server line
    const QString &Line1() const { return m_line1; }
    const QString &Line2() const { return m_line2; }
    // Setting a line ends an error's display.
    void SetLine1(const QString &Value);
    void SetLine2(const QString &Value);
    // Shows Text as an error: the error picture and the error colour, on
    // the first line, the second one empty.
    void SetError(const QString &Text);
    bool IsError() const { return m_error; }

protected:
    void paintEvent(QPaintEvent *Event) override;

private:
    QString m_line1;
    QString m_line2;
    bool m_error = false;
};

class TfmSpeedTest : public QWidget
{
    Q_OBJECT
public:
    explicit TfmSpeedTest(QWidget *Owner = nullptr);
    ~TfmSpeedTest() override;

    // 1 to 5 stars: the smallest of the ping, download and upload scores.
    static int SpeedRating(int32_t Ping, uint64_t Download, uint64_t Upload);

    void LoadHistory();
    // The selected pair of a result: averages (switch item 0) or peaks.
    uint64_t SelectedDownload(const TSpeedTestItem &Item) const;
    uint64_t SelectedUpload(const TSpeedTestItem &Item) const;
    // Paints the gauge into an image of the paint box's size and scale.
    QImage RenderGauge(QSize Size, double Scale) const;

    QLabel *lblSpeedMeterInfo;
    QToolBar *ToolBar;
    QToolButton *tbStart;
    QToolButton *tbSchedule;
    QToolButton *tbSave;
    QToolButton *tsRefresh;
    QWidget *pbGauge;
    QWidget *pnSpeedType;
    gui::TBranchlyStringTree *stSpeedTest;
    QMenu *pmRecords;
    QAction *pmiClear;
    QTimer *tmState;
    QAction *acStart;
    QAction *acSave;
    QAction *acSchedule;
    QAction *acClear;
    QAction *acRefresh;

    std::vector<std::unique_ptr<TSpeedTestItem>> Items;
    uint64_t TopAvgIn = 0, TopAvgOut = 0, TopMaxIn = 0, TopMaxOut = 0;
    TConnInfo *ConnInfo = nullptr;
    int AnimationStep = 0;
    DayTime OpenedAt;
    TStateSwitch *SpeedTypeSwitch = nullptr;

    // Asks before clearing the history (tests answer it).
    std::function<bool(const QString &Question)> AskClear;
    // Asks whether to retry a failed test (tests answer it).
    std::function<bool(const QString &Question)> AskRetry;

protected:
    void closeEvent(QCloseEvent *Event) override;
    // A language switch: the texts the window puts together itself.
    void changeEvent(QEvent *Event) override;

private:
    std::vector<int> DesignedWidths() const;
    void AddListeners();
    void RemoveListeners();
    void ShowConnection();
    // What the box says of the service: who the client is and which server
    // serves it once known, the failure of the query, or that the query
    // goes on.
    void ShowServiceState();
    void SetStartButton();
    void SetStopButton();
    void UpdateState();
    void UpdateActions();
    void acStartExecute();
    void acScheduleExecute();
    void acClearExecute();
    void acRefreshExecute();
    TSpeedTestItem *Item(PBranchlyNode Node);

    QIcon m_toolbarImages[5]; // stop, start, save, schedule, refresh
};

} // namespace flowtally
