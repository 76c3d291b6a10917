#pragma once
// Network selection by gateway: the known gateways (table GATEWAY) by MAC
// address, and a worker thread that watches the local addressing and
// resolves the current default gateways' MAC addresses.
#include "engine/Core.Common.h"
#include "engine/General.DayTime.h"
#include "engine/NetUtil.h"

#include <QList>
#include <QMutex>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace flowtally {

class TSQLiteDBEx;

// One known gateway.
class TNetSelectionItem
{
public:
    QString Name;         // the user's name for the network; empty until named
    THWAddr HWAddr;       // the key
    bool Enabled = false; // traffic counts while this gateway is present
    DayTime LastSeen;     // whole days

    // LastSeen := today.
    void Touch(DayTime today = DayTime::today());
};

// The known gateways by MAC address, owning its items.
class TNetSelectionDict
{
public:
    TNetSelectionDict() = default;
    TNetSelectionDict(const TNetSelectionDict &) = delete;
    TNetSelectionDict &operator=(const TNetSelectionDict &) = delete;

    // Where the dictionary is stored (the program's database when null), the
    // clock for LastSeen and the current gateways (the monitor's by default).
    TSQLiteDBEx *DB = nullptr;
    std::function<DayTime()> Today;
    std::function<QList<THWAddr>()> CurrentGateways;

    // Replaces the items with the table's rows. Raises the database's error.
    void Load();
    // Writes every item in one transaction. Raises the database's error.
    void Save();
    // True while an enabled gateway is present; records new gateways (not
    // enabled) and the day each known one was last seen.
    bool IsCurrentNetworkEnabled();

    int Count() const { return int(m_items.size()); }
    TNetSelectionItem *Items(int index) const { return m_items.at(size_t(index)).get(); }
    TNetSelectionItem *Find(const THWAddr &hwAddr) const;
    // Adds the item unless its MAC is already known; returns the item kept.
    TNetSelectionItem *Add(std::unique_ptr<TNetSelectionItem> item);
    bool Remove(const THWAddr &hwAddr);
    void Clear() { m_items.clear(); }

private:
    TSQLiteDBEx &Db() const;
    DayTime CurrentDay() const;
    std::vector<std::unique_ptr<TNetSelectionItem>> m_items;
};

// CRC-32 over every adapter's IPv4 addresses, masks, IPv6 addresses and
// gateways, in snapshot order; 0 for a list without any of them.
uint32_t AddressChecksum(const TIfList &list);

// Watches the addressing once a second and keeps the MACs of the current
// gateways. Created suspended; Start runs it.
class TNetConfigMonitor : public TWaitableThread
{
public:
    using TIfListSource = std::function<std::unique_ptr<TIfList>()>;
    using TPingSource = std::function<std::unique_ptr<TPing>()>;

    // Create on the GUI thread: OnChange is delivered there.
    explicit TNetConfigMonitor(TIfListSource lists = CreateIfConfigList, TPingSource pings = CreatePing,
                               uint32_t periodMs = 1000);
    // Stops the thread (terminated, woken, waited for).
    ~TNetConfigMonitor() override;

    std::atomic<uint32_t> LastChecksum{0};
    // Called on the GUI thread after Gateways changed; the thread waits for it.
    std::function<void(TNetConfigMonitor *sender)> OnChange;

    QList<THWAddr> GetGateways() const;

    // One check: a fresh snapshot; the gateways are resolved again when the
    // addressing changed or a gateway did not answer last time. A snapshot
    // stamped as the last one has the same addressing: nothing to compute.
    void Check();

protected:
    void Process() override;

private:
    void NotifyChange();

    TIfListSource m_lists;
    TPingSource m_pings;
    uint32_t m_periodMs;
    mutable QMutex m_gatewaysLock;
    QList<THWAddr> m_gateways;
    bool m_retryPending = false;
    uint64_t m_lastStamp = 0; // ConfigStamp of the last snapshot checked
    std::unique_ptr<QObject> m_context; // lives on the creating (GUI) thread
};

// The known gateways, created on first use.
TNetSelectionDict &NetSelections();
// The running monitor, created and started on first use.
TNetConfigMonitor &NetConfigMonitor();
// Program end: stops the monitor, then frees it and the dictionary.
void FreeNetSelection();

} // namespace flowtally
