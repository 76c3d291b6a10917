#pragma once
// The "Connection Monitor" window: the switch of the uptime monitor, its
// live state (online or offline, latest ping, how long), one row per logged
// day with best and average ping, total downtime and a star rating, the
// exports of the raw ping data and of the outages, and clearing the log.
#include "display/GUI.CommonTree.h"
#include "engine/General.DayTime.h"

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QCheckBox;
class QMenu;
class QTimer;

namespace flowtally {

class TBaseStatusExport;

// One logged day.
struct TUptimeItem
{
    DayTime Day;
    int32_t BestPing = 0;  // milliseconds
    int32_t MeanPing = 0;  // milliseconds
    int32_t Downtime = 0;  // seconds without connection (0 when none)
    // False for a day whose hours hold no ping cycle: no average, no rating.
    bool HasMean = true;
};

class TfmUptime : public QWidget
{
    Q_OBJECT
public:
    explicit TfmUptime(QWidget *Owner = nullptr);
    ~TfmUptime() override;

    // 1 to 5 stars: the smaller of the ping score and the downtime score.
    static int GetRating(int32_t MeanPing, int32_t Downtime);

    // Opens the detail window of one day modally with Owner as its owner.
    // Set by the program; while it is unset "Details" stays disabled.
    static std::function<void(QWidget *Owner, DayTime Day)> OpenDowntimeWindow;

    // Reads the days again; a refresh that keeps their number keeps the
    // selection, focus and scroll position.
    void RefreshDays();
    void OpenDetails(PBranchlyNode Node);

    enum class TExportKind { PingData, DowntimeData };
    // Writes the ping data or the outages to FileName; the writer follows
    // the file name's ending (".htm", ".csv", ".xml", ".json", else text).
    void ExportStatusData(TExportKind Kind, const QString &FileName);
    // Paints the status box into an image of Size at Scale.
    QImage RenderStatus(QSize Size, double Scale) const;
    // The upper and lower line of the status box (empty when none).
    void StatusTexts(QString &Upper, QString &Lower) const;
    // The picture of the status box (a resource name, empty for none) and
    // whether it is drawn grey: none while monitoring is off, the online
    // sign until the monitor finds the connection down, then offline.
    void StatusPicture(QString &Name, bool &Grey) const;
    void UpdateActions();

    QWidget *pnTop;
    QCheckBox *cbEnableUptime;
    QWidget *pbStatus;
    gui::TBranchlyStringTree *stUptime;
    QTimer *tmTimer;
    QMenu *pmUptime;
    QAction *pmiDetails;
    QAction *pmiClearLog;
    QAction *pmiSeparatorExport;
    QAction *pmiExportPingData;
    QAction *mmiExportDowntimeData;
    QAction *acDetails;
    QAction *acClearLog;
    QAction *acExportPingData;
    QAction *acExportDowntimeData;

    std::vector<std::unique_ptr<TUptimeItem>> Items; // newest day first

    // Asks before clearing the log (tests answer it).
    std::function<bool(const QString &Question)> AskClear;
    // Asks for the export file; false on cancel (tests answer it).
    std::function<bool(QString &FileName)> AskExportFile;

protected:

private:
    // The columns' widths at the window's resolution, the rating with room
    // for five stars.
    std::vector<int> DesignedWidths() const;
    void cbEnableUptimeClick();
    void acClearLogExecute();
    void ExportWithPrompt(TExportKind Kind);
    TUptimeItem *Item(PBranchlyNode Node);

};

} // namespace flowtally
