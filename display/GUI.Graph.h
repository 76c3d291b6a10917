#pragma once
// The per-adapter graph window (so far a small window with the current
// rates; the histogram comes later) and the per-application rate list that
// the graph window and the tray pop-up show.
#include "engine/Core.RateHistory.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;

namespace flowtally {

class TAdapterItemEx;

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

class TfmGraph : public QWidget
{
    Q_OBJECT
public:
    explicit TfmGraph(const QString &AdapterName);

    QString AdapterName;
    QLabel *lbRates;
    // Fills the two histories (the adapter item's GetHistories).
    std::function<void(TRateHistory &In, TRateHistory &Out)> OnGetData;

    // Once a second from the main loop.
    void Refresh(QObject *Sender);
    // Display settings again (click-through among them).
    void ApplySettings();
};

// Lets the adapter items open their graph windows (program start).
void InstallGraphWindows();

} // namespace flowtally
