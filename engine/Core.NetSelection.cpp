/*
 * Keeps a list of known gateways by hardware address, each with an on/off switch, and tells
 * whether one of the gateways now in use is switched on. A monitor thread compares the interface
 * addressing at intervals, resolves the gateways to hardware addresses and publishes them under a
 * lock before it raises OnChange. IsCurrentNetworkEnabled takes that published list unless a
 * CurrentGateways hook replaces it, looks each address up in the dictionary and saves what it adds
 * or updates. The dictionary and the monitor are created on first use and freed together by
 * FreeNetSelection.
 */
#include "engine/Core.NetSelection.h"

#include "engine/Core.Database.h"
#include "engine/General.SQLiteDB.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace flowtally {

// --- TNetSelectionItem ---

void TNetSelectionItem::Touch(DayTime today)
{
    LastSeen = today.dateOnly();
}

// --- TNetSelectionDict ---

TSQLiteDBEx &TNetSelectionDict::Db() const
{
    return DB ? *DB : Database();
}

DayTime TNetSelectionDict::CurrentDay() const
{
    // The time of day is cut off here because IsCurrentNetworkEnabled compares days for equality.
    return (Today ? Today() : DayTime::today()).dateOnly();
}

TNetSelectionItem *TNetSelectionDict::Find(const THWAddr &hwAddr) const
{
    for (const auto &item : m_items) {
        if (SameHWAddr(item->HWAddr, hwAddr))
            return item.get();
    }
    return nullptr;
}

// Takes ownership. For an address already listed, the new item is destroyed and the known one is
// returned with its fields unchanged, so callers must go on with the returned pointer. That
// pointer stays good while the list grows, until the item is removed or the list cleared.
TNetSelectionItem *TNetSelectionDict::Add(std::unique_ptr<TNetSelectionItem> item)
{
    if (TNetSelectionItem *known = Find(item->HWAddr))
        return known;
    m_items.push_back(std::move(item));
    return m_items.back().get();
}

bool TNetSelectionDict::Remove(const THWAddr &hwAddr)
{
    for (auto it = m_items.begin(); it != m_items.end(); ++it) {
        if (SameHWAddr((*it)->HWAddr, hwAddr)) {
            m_items.erase(it);
            return true;
        }
    }
    return false;
}

void TNetSelectionDict::Load()
{
    TSQLiteDBEx &db = Db();
    DBLocker lock(db);
    Clear();
    {
        TQueryScope query(db);
        db.Prepare(QStringLiteral("SELECT * FROM GATEWAY ORDER BY LAST_SEEN DESC"));
        while (db.Next()) {
            auto item = std::make_unique<TNetSelectionItem>();
            item->HWAddr = StrToHWAddr(db.GetTextByName(QStringLiteral("HWADDR")));
            item->Enabled = db.GetBoolByName(QStringLiteral("ENABLED"));
            try {
                item->LastSeen = db.GetDateByName(QStringLiteral("LAST_SEEN"));
            } catch (const EConvertError &) {
                // A damaged date must not cost the user the network's name
                // and switch: the day is rewritten when the gateway is seen.
                item->LastSeen = DayTime();
            }
            item->Name = db.GetTextByName(QStringLiteral("NAME"));
            // Rows are read most recently seen first; when two rows give the
            // same address (damaged HWADDR texts), the first one stays.
            Add(std::move(item));
        }
        query.Close();
    }
}

void TNetSelectionDict::Save()
{
    TSQLiteDBEx &db = Db();
    DBLocker lock(db);
    db.RunInTransaction([&] {
        TQueryScope query(db);
        db.Prepare(QStringLiteral("INSERT OR REPLACE INTO GATEWAY (HWADDR, ENABLED, LAST_SEEN, NAME) "
                                  "VALUES (:HWADDR, :ENABLED, :LAST_SEEN, :NAME)"));
        for (const auto &item : m_items) {
            db.BindTextByName(QStringLiteral("HWADDR"), HWAddrToStr(item->HWAddr, QChar()));
            db.BindBoolByName(QStringLiteral("ENABLED"), item->Enabled);
            db.BindDateByName(QStringLiteral("LAST_SEEN"), item->LastSeen);
            db.BindTextByName(QStringLiteral("NAME"), item->Name);
            db.ExecPrepared();
        }
        query.Close();
    });
}

// Stops at the first enabled gateway, leaving later ones neither touched nor added. With A
// disabled and last seen yesterday, B enabled and C unknown, A gets today's date, B returns true
// and C is not recorded in this call. No gateways at all gives false.
bool TNetSelectionDict::IsCurrentNetworkEnabled()
{
    const QList<THWAddr> gateways = CurrentGateways ? CurrentGateways() : NetConfigMonitor().GetGateways();
    const DayTime today = CurrentDay();
    for (const THWAddr &mac : gateways) {
        if (TNetSelectionItem *item = Find(mac)) {
            // A known gateway causes a write only on its first sighting of a day, however often
            // this is called.
            if (item->LastSeen.dateOnly() != today) {
                item->Touch(today);
                Save();
            }
            if (item->Enabled)
                return true;
        } else {
            auto added = std::make_unique<TNetSelectionItem>();
            added->HWAddr = mac;
            // An unknown network starts switched off, so it cannot make this method return true
            // until something enables it.
            added->Enabled = false;
            added->Touch(today);
            Add(std::move(added));
            Save();
        }
    }
    return false;
}

// --- checksum ---

uint32_t AddressChecksum(const TIfList &list)
{
    // One running CRC over all interfaces, so order counts too; an empty list gives 0. An
    // interface with one IPv4 address, mask and gateway feeds 4 + 4 + 4 = 12 bytes; an IPv6
    // address and gateway add 32.
    uint32_t crc = 0;
    for (int i = 0; i < list.Count(); ++i) {
        const TIfItem *item = list.Items(i);
        for (uint32_t a : item->Addresses)
            crc = Crc32(crc, &a, 4);
        for (uint32_t m : item->Masks)
            crc = Crc32(crc, &m, 4);
        for (const TIn6_addr &a : item->IPv6Addresses)
            crc = Crc32(crc, a.Bytes, 16);
        for (const TIPAddr &g : item->Gateways) {
            if (g.Family == kFamilyIPv4)
                crc = Crc32(crc, &g.IPv4, 4);
            else
                crc = Crc32(crc, g.IPv6.Bytes, 16);
        }
    }
    return crc;
}

// --- TNetConfigMonitor ---

namespace {

// The handshake of one change notice between the monitor and the GUI thread.
struct ChangeNotice
{
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
};

} // namespace

// Created suspended. The context object belongs to the constructing thread, so that thread
// receives the change notices and needs a running event loop.
TNetConfigMonitor::TNetConfigMonitor(TIfListSource lists, TPingSource pings, uint32_t periodMs)
    : TWaitableThread(true), m_lists(std::move(lists)), m_pings(std::move(pings)), m_periodMs(periodMs),
      m_context(std::make_unique<QObject>())
{
}

TNetConfigMonitor::~TNetConfigMonitor()
{
    // The thread uses this object's members: it ends before they go.
    Terminate();
    WaitFor();
}

QList<THWAddr> TNetConfigMonitor::GetGateways() const
{
    QMutexLocker lock(&m_gatewaysLock);
    return m_gateways;
}

void TNetConfigMonitor::Process()
{
    while (!Terminated()) {
        // The wait comes first, so the first check runs one period after the start.
        if (WakeEvent.WaitFor(m_periodMs) != wrTimeout)
            break;
        try {
            Check();
        } catch (...) {
            // A failed check is tried again on the next round.
        }
    }
}

void TNetConfigMonitor::Check()
{
    std::unique_ptr<TIfList> list = m_lists();
    if (!list)
        return;
    // A stamp of 0 never takes this shortcut; the checksum decides instead.
    if (list->ConfigStamp != 0 && list->ConfigStamp == m_lastStamp && !m_retryPending)
        return;
    const uint32_t checksum = AddressChecksum(*list);
    const bool addressingChanged = checksum != LastChecksum.load();
    if (!addressingChanged && !m_retryPending)
        return;

    QList<THWAddr> resolved;
    bool failed = false;
    std::unique_ptr<TPing> ping = m_pings();
    for (int i = 0; i < list->Count(); ++i) {
        for (const TIPAddr &gateway : list->Items(i)->Gateways) {
            THWAddr mac;
            if (ping && ping->ResolveHWAddr(gateway, mac))
                resolved.append(mac);
            else
                failed = true;
        }
    }
    bool changed;
    {
        QMutexLocker lock(&m_gatewaysLock);
        changed = addressingChanged || resolved != m_gateways;
        m_gateways = resolved;
    }
    // An unresolved gateway forces the next round past both early returns. If one of two gateways
    // answers, a list of one is published; when the second answers later, the lists differ and
    // another notice goes out although the addressing is the same.
    m_retryPending = failed;
    // Called after the lock is released, since a handler that calls GetGateways would otherwise
    // deadlock.
    if (changed)
        NotifyChange();
    // Stored last: an exception earlier in the check leaves the old values, so the next round
    // compares again.
    LastChecksum = checksum;
    m_lastStamp = list->ConfigStamp;
}

void TNetConfigMonitor::NotifyChange()
{
    if (QThread::currentThread() == m_context->thread()) {
        if (OnChange)
            OnChange(this);
        return;
    }
    // A blocking call to the GUI thread that gives up when the monitor is
    // being stopped, so the GUI thread can wait for this thread safely.
    auto notice = std::make_shared<ChangeNotice>();
    // The notice is shared because the waiting thread may give up before the queued call runs.
    QMetaObject::invokeMethod(
        m_context.get(),
        [this, notice] {
            if (!Terminated() && OnChange)
                OnChange(this);
            {
                std::lock_guard lock(notice->Lock);
                notice->Finished = true;
            }
            notice->Done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(notice->Lock);
    // Terminate does not signal Done, so the flag is looked at again every 50 ms.
    while (!notice->Finished && !Terminated())
        notice->Done.wait_for(lock, std::chrono::milliseconds(50));
}

// --- singletons ---

namespace {

std::mutex g_singletonLock;
std::unique_ptr<TNetSelectionDict> g_selections;
std::unique_ptr<TNetConfigMonitor> g_monitor;

} // namespace

TNetSelectionDict &NetSelections()
{
    std::lock_guard lock(g_singletonLock);
    if (!g_selections)
        g_selections = std::make_unique<TNetSelectionDict>();
    return *g_selections;
}

TNetConfigMonitor &NetConfigMonitor()
{
    std::lock_guard lock(g_singletonLock);
    if (!g_monitor) {
        g_monitor = std::make_unique<TNetConfigMonitor>();
        g_monitor->Start();
    }
    return *g_monitor;
}

void FreeNetSelection()
{
    std::unique_ptr<TNetConfigMonitor> monitor;
    std::unique_ptr<TNetSelectionDict> selections;
    {
        std::lock_guard lock(g_singletonLock);
        monitor = std::move(g_monitor);
        selections = std::move(g_selections);
    }
    // Destroyed outside the lock: this waits for the monitor thread, and anything asking for a
    // singleton meanwhile would block on it.
    monitor.reset();
    selections.reset();
}

} // namespace flowtally
