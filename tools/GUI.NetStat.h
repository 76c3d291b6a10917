#pragma once
// The "Netstat" window: the computer's open TCP and UDP endpoints with the
// application that owns each, refreshed every second. In application
// tracking mode it shows each connection's current rates; with a country
// database it shows the flag of each public remote address, and without one
// it offers to download the database (also in place of a damaged one).
#include "display/GUI.CommonTree.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/NetUtil.h"

#include <QHash>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>
#include <unordered_map>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QTimer;

namespace flowtally {

class TGeoLocationCache;
class TGeoLocationFetcher;
class TProcessIconCache;

// Where the window takes its data from; empty fields take the program's own.
struct TNetStatSources
{
    // The connection table (CreateNetStat).
    std::function<std::unique_ptr<TNetStat>()> CreateTable;
    // The folders searched for a country database: the program's own first,
    // then the system's (CountryDatabaseFolders).
    QStringList DatabaseFolders;
    // The database download's address and file (TGeoLocationFetcher's).
    QString DownloadUrl;
    QString DownloadTarget;
};

class TfmNetStat : public QWidget
{
    Q_OBJECT
public:
    struct TRatePair
    {
        uint64_t RateIn = 0;
        uint64_t RateOut = 0;
        bool operator==(const TRatePair &) const = default;
    };

    // A tree row's own copy of a connection row, with its last rates.
    class TNetStatItemEx : public TNetStatItem
    {
    public:
        TRatePair Rates;
    };

    // A country database that cannot be opened leaves the list without
    // flags and offers the download that replaces it.
    explicit TfmNetStat(QWidget *Owner = nullptr, TNetStatSources Sources = {});
    ~TfmNetStat() override;

    void RefreshConnections();
    TRatePair GetRates(const TNetStatItem *Item);
    // The row of a node; null for none.
    TNetStatItemEx *Item(PBranchlyNode Node);
    // The flag index of a remote address (cached per address); -1 for none.
    int FlagIndex(const TIPAddr &Address);

    QLineEdit *edFind;
    gui::TBranchlyStringTree *stNetStat;
    QLabel *lbEnableGeolocation;
    // The credit of the country database in use, when its licence asks for one.
    QLabel *lbGeoAttribution;
    QTimer *tmUpdate;
    QAction *acOpenLocation;
    QAction *acSearchWeb;
    QAction *acProperties;
    QMenu *pmNetstat;

    std::unique_ptr<TNetStat> NetStat;
    std::unordered_map<uint64_t, int> FlagCache;
    std::unordered_map<const TNetStatItem *, TRatePair> RateCache;
    QHash<int64_t, PBranchlyNode> NodeMap;
    TProcessIconCache *ProcessIcons = nullptr; // owned (child object)
    TGeoLocationCache *GeoLocation = nullptr;  // owned (child object)
    TGeoLocationFetcher *Fetcher = nullptr;    // frees itself when done
    // How many times the country database was asked (tests, benchmarks).
    int Lookups = 0;

protected:
    void closeEvent(QCloseEvent *Event) override;
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    std::vector<int> DesignedWidths() const;
    void edFindChange();
    void lbEnableGeolocationClick();
    // The label says the database is damaged and offers the download, when
    // there is a place for it.
    void ShowDamagedDatabase(bool CanDownload);
    void UpdateGeoAttribution();
    void FetcherProgress(int64_t Received);
    void FetcherDone(TGeoLocationFetcher *Sender);
    void DetachFetcher();
    void UpdateActions();
    void acOpenLocationExecute();
    void acSearchWebExecute();
    void acPropertiesExecute();
    QString CellText(const TNetStatItemEx &Row, TColumnIndex Column);
    static TRatePair RatesOf(const TProcessDict &Processes, const TNetStatItem &Row);

    TNetStatSources m_sources;
    // The country database that could not be opened, and why.
    QString m_damagedDatabase;
    QString m_damagedReason;
};

} // namespace flowtally
