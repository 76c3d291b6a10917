#pragma once
// The adapter model: one item per counted interface (local adapter, router,
// the Applications pseudo-adapter) turning 32-bit counters into per-second
// byte deltas, and the global list that reads every item once a second and
// records the pending bytes per adapter, user, day and hour once a minute.
// Everything here runs on the GUI thread.
#include "engine/Core.Common.h"
#include "engine/Core.RateHistory.h"
#include "engine/General.Exception.h"
#include "engine/NetUtil.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QObject;

namespace flowtally {

enum TAdapterKind : uint8_t {
    akLocal = 0,        // an adapter of this computer
    akSNMP = 1,         // a router read over SNMP
    akUPnP = 2,         // a router read over UPnP
    akApplications = 3, // the sum of the tracked applications
};

// The fixed name (ADAPTER.NAME) of the Applications item.
inline constexpr char16_t kApplicationsAdapterName[] = u"{03601C0F-0C5E-4B17-8CCF-C6064A780364}";

// The counter rule: the growth from Last to New of a 32-bit counter; a wrap
// from the upper to the lower half counts, any other fall counts nothing.
uint32_t CounterDelta(uint32_t Last, uint32_t New);

// A device configuration text (a router item's name) that cannot be read.
class EDeviceConfigError : public Exception
{
public:
    using Exception::Exception;
};

// The polling thread of a router or Applications item as the item sees it.
// The device thread writes the counters and the failure flag; the GUI thread
// reads them without a lock. The device classes derive from this and from
// their thread base; freeing a device stops its thread.
class TAdapterDevice
{
public:
    virtual ~TAdapterDevice();

    std::atomic<uint32_t> InOctets{0};
    std::atomic<uint32_t> OutOctets{0};
    std::atomic<uint32_t> InPackets{0};
    std::atomic<uint32_t> OutPackets{0};
    std::atomic<bool> PollFailed{false};

    // Configuration from and to its text (the item's Name); LoadConfig is
    // called once, before Start. Both raise EDeviceConfigError for a text that
    // cannot be read; CheckConfig only reads it (nothing is fetched or filed).
    virtual void LoadConfig(const QString &Text) = 0;
    virtual void CheckConfig(const QString &Text) const { (void)Text; }
    virtual QString SaveConfig() = 0;
    // Octet counters to 0 (the packet counters stay).
    virtual void Reset();
    // Starts the polling thread.
    virtual void Start() = 0;
    // The GUI thread has just read the counters of this second.
    virtual void Ticked() {}
};

// Makes the (not yet started) device of an item of kind 1-3. Installed by the
// unit that owns the device classes; without one such items have no device.
using TAdapterDeviceFactory = std::unique_ptr<TAdapterDevice> (*)(TAdapterKind Kind);
void SetAdapterDeviceFactory(TAdapterDeviceFactory Factory);

class TAdapterItem
{
public:
    TAdapterItem();
    virtual ~TAdapterItem();
    TAdapterItem(const TAdapterItem &) = delete;
    TAdapterItem &operator=(const TAdapterItem &) = delete;

    QString Name;        // ADAPTER.NAME: the identity in the database
    // Why a router's text cannot be read (empty when it can): such an item
    // stays disabled, and its text is kept as it is.
    QString ConfigError;
    QString Description; // display text
    uint64_t PendingIn = 0;  // bytes since the last successful save
    uint64_t PendingOut = 0;
    uint64_t TotalIn = 0;    // bytes since the last Reset
    uint64_t TotalOut = 0;
    TAdapterKind Kind = akLocal;
    uint32_t LastInOctets = 0; // counters at the previous reading; 0 = none
    uint32_t LastOutOctets = 0;
    uint32_t LastInPackets = 0;
    uint32_t LastOutPackets = 0;
    TRateHistory InHistory;
    TRateHistory OutHistory;
    std::unique_ptr<TAdapterDevice> Device; // kinds 1-3 while enabled

    bool Enabled() const { return FEnabled; }
    // Kinds 1-3 get a started device when enabled and lose it when disabled.
    // A text the device cannot read leaves the item disabled, sets
    // ConfigError and raises EDeviceConfigError.
    virtual void SetEnabled(bool Value);
    // Sets or clears ConfigError by reading the text without starting anything.
    void CheckConfig();

    // One second's reading: each direction pushes exactly one sample.
    void UpdateCounters(uint32_t InOctets, uint32_t OutOctets, uint32_t InPackets, uint32_t OutPackets);
    // The device's counters, then SyncDeviceName.
    void UpdateFromDevice();
    // Follows a change of the device's configuration text into Name and
    // ADAPTER.NAME. A text that failed to store is not tried again (the
    // error is raised once); Name then keeps its old value.
    void SyncDeviceName();
    // Kinds 1-3: the device's last poll failed (or there is no device).
    bool IsDeviceFailing() const;
    QString GetDisplayName() const;
    void GetHistories(TRateHistory &In, TRateHistory &Out) const;
    void SetPending(uint64_t In, uint64_t Out);
    void ClearPending();
    // Counters, last readings and histories to zero; the device's octets too.
    void Reset();

protected:
    bool FEnabled = false;

private:
    QString m_failedDeviceName; // a configuration text that could not be stored
};

class TAdapterItemEx;
class TProcessTrackLock;

// Creates the graph window of an item (caption, data source and all) with no
// owner. Installed by the display subsystem; without one no graph opens. The
// engine shows, raises, titles and frees the window through Qt's object
// model alone (its show(), raise() and activateWindow() slots and its
// windowTitle property, as a QWidget has them), so that it needs no window
// library of its own.
using TGraphFactory = std::function<QObject *(TAdapterItemEx &Item)>;
void SetGraphFactory(TGraphFactory Factory);

class TAdapterItemEx : public TAdapterItem
{
public:
    TAdapterItemEx() = default;
    ~TAdapterItemEx() override;

    QObject *Graph = nullptr; // the window, owned; cleared when it is freed
    std::function<void(TAdapterItemEx &)> OnGraphChange;

    // Disabling closes the graph window, also when nothing changed.
    void SetEnabled(bool Value) override;
    void ShowGraph();
    void CloseGraph();
    bool HasGraph() const { return Graph != nullptr; }

private:
    void GraphClosed();
};

// Where the adapter list reads the system's adapters, the time and the user.
struct TAdapterListSources
{
    // A filled snapshot of the adapters (default: CreateIfList).
    std::function<std::unique_ptr<TIfList>()> IfList;
    // Local date and time (default: DayTime::now).
    std::function<DayTime()> Now;
    // The user whose usage is recorded (default: the OS user name).
    std::function<QString()> UserName;
};

// The owning list of adapter items.
class TAdapterList
{
public:
    TAdapterList();
    virtual ~TAdapterList();
    TAdapterList(const TAdapterList &) = delete;
    TAdapterList &operator=(const TAdapterList &) = delete;

    bool DeviceError = false; // some enabled device failed at the last Refresh
    TRateHistory InHistory;   // sums over the enabled items
    TRateHistory OutHistory;
    DayTime SessionStart;

    int Count() const { return static_cast<int>(m_items.size()); }
    TAdapterItemEx *Items(int Index) const { return m_items.at(static_cast<size_t>(Index)).get(); }
    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }
    TAdapterItemEx *Add(std::unique_ptr<TAdapterItemEx> Item);
    // Removes and frees the item at Index.
    void Delete(int Index);
    void Clear();

    // Replaces the items by the ADAPTER rows; adds the Applications item when
    // missing. A router whose text cannot be read is kept, disabled, with its
    // ConfigError; those that were enabled are named in DisabledAtLoad.
    void Load();
    QStringList DisabledAtLoad;
    // One second's reading of every adapter and device, then the sums. An
    // item whose device name cannot be stored still counts; its error is
    // raised after the sums are rebuilt.
    void Refresh();
    // One transaction: adapters, user, hourly usage, application usage.
    // Pending bytes are cleared and the process table purged only once the
    // commit succeeded; on any error nothing is lost and the error propagates.
    void Save();
    // The same, with InTransaction run first inside the same transaction
    // (under the database lock), so its changes commit or roll back with the
    // counters it may set.
    void Save(const std::function<void()> &InTransaction);

    // Reads the local adapters' counters now: the first reading of each
    // such adapter (the next Refresh) then books what they moved since, by
    // the full counters where the system gives them (a wait of any length),
    // else by the 32-bit rule. Used when the start waits for the database:
    // what is measured during the wait is not lost.
    void MarkCountingStart();
    // What MarkCountingStart read is not booked (monitoring paused).
    void ForgetCountingStart();
    // What the adapters that carry a default route now moved since
    // MarkCountingStart: the usage a start still waiting for the database
    // has measured (nothing when no start was marked).
    void GetCountedSinceStart(TUsageTotals &Totals) const;

    bool HasKind(TAdapterKind Kind) const;
    void GetSessionTotals(TUsageTotals &Totals) const;
    void GetPendingTotals(TUsageTotals &Totals) const;
    int GetEnabledCount() const;
    void ResetCounters();
    void ClearPending();

    void SetSources(TAdapterListSources Sources);
    DayTime Now() const { return m_sources.Now(); }

protected:
    enum class TNotification { Added };
    virtual void Notify(TAdapterItemEx &Item, TNotification Action) {}

private:
    void SaveAdapters();
    // Adds to Item what Adapter's counters moved since MarkCountingStart.
    void BookSinceStart(TAdapterItem &Item, const TIfItem &Adapter);
    // What Adapter's counters moved since MarkCountingStart (in, out).
    std::pair<uint64_t, uint64_t> MovedSinceStart(const TIfItem &Adapter) const;
    // Writes the user and usage rows; holds the process table from the
    // application rows until the caller purges it.
    void SaveUsage(std::unique_ptr<TProcessTrackLock> &Held);
    void SaveAdapterUsage(const QString &UserName, DayTime At);
    void SaveProcessUsage(const QString &UserName, DayTime At, std::unique_ptr<TProcessTrackLock> &Held);

    std::vector<std::unique_ptr<TAdapterItemEx>> m_items;
    TAdapterListSources m_sources;
    struct TStartReading
    {
        QString Name;
        uint64_t In = 0;
        uint64_t Out = 0;
        bool Full = false; // In and Out are the full counters
    };
    std::vector<TStartReading> m_startReadings;
    // The enabled items' histories the totals are summed from; kept to spare
    // the tick its allocations.
    std::vector<const TRateHistory *> m_inParts;
    std::vector<const TRateHistory *> m_outParts;
};

class TAdapterListEx : public TAdapterList
{
public:
    std::function<void(TAdapterItemEx &)> OnGraphChange;

    bool AnyGraphShown() const;

protected:
    void Notify(TAdapterItemEx &Item, TNotification Action) override;
};

// The program's adapter list, created on first use.
TAdapterListEx &Adapters();
// Frees it (program end; tests).
void FreeAdapters();

} // namespace flowtally
