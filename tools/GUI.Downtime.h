#pragma once
// The detail window of one day of the connection log: the average ping of
// every logged hour as a bar chart, and below it every outage of the day
// with its start time and duration.
#include "display/GUI.CommonTree.h"
#include "engine/General.DayTime.h"

#include <QDialog>

#include <memory>
#include <vector>

class QLabel;

namespace flowtally {

class TUsageChart;

// One outage: its start (time of day) and its length in seconds.
class TDowntimeItem
{
public:
    DayTime Started;
    int32_t Duration = 0;
};

class TfmDowntime : public QDialog
{
    Q_OBJECT
public:
    // Filled at once for Day; the caller shows it modally and frees it.
    static std::unique_ptr<TfmDowntime> CreateForDay(QWidget *Owner, DayTime Day);
    // The uptime window's way in: the day's window, modal, freed on return.
    static void ShowForDay(QWidget *Owner, DayTime Day);
    ~TfmDowntime() override;

    DayTime Day;
    std::vector<std::unique_ptr<TDowntimeItem>> Items;
    TUsageChart *Chart = nullptr;
    QLabel *dbTitle;
    QLabel *dbBottom;
    gui::TBranchlyStringTree *stDowntime;

private:
    TfmDowntime(QWidget *Owner, DayTime Day);
    void CreateChart();
    void LoadPing();
    void LoadDowntime();
};

} // namespace flowtally
