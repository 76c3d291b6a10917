/*
 * Counts the traffic of network adapters, polled devices and applications, and stores it per hour
 * in the database. On a refresh, 32-bit readings become byte differences, which go to each item's
 * pending bytes, session totals and rate history; the list then sums the histories of its enabled
 * items. A save writes the pending bytes inside one transaction and clears them only after the
 * commit, so a failed save loses nothing. Device and graph factories come from outside and must be
 * set before an item needs them. One shared list is made on first use and lasts until it is freed.
 */
#include "engine/Core.Adapters.h"

#include "engine/Core.Database.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/General.Lang.h"
#include "engine/OSUtil.h"

#include <QObject>

#include <algorithm>
#include <unistd.h>

#include <exception>
#include <mutex>

namespace flowtally {

namespace {

// A lone atomic value is enough here, while the graph factory below is copied and moved as an
// object and so needs its mutex.
std::atomic<TAdapterDeviceFactory> g_deviceFactory{nullptr};
std::mutex g_graphFactoryLock;
TGraphFactory g_graphFactory;

QString ApplicationsName()
{
    return QString::fromUtf16(kApplicationsAdapterName);
}

// The file-name part of an executable's path.
QString FileBase(const QString &path)
{
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole text. "/usr/bin/foo" gives
    // "foo"; a path that ends in a slash leaves an empty base, and the whole path is returned
    // instead.
    const QString base = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return base.isEmpty() ? path : base;
}

} // namespace

// Bytes moved between two readings of a counter that wraps at 32 bits. A smaller new value is
// taken as a wrap only when the old one lay in the upper half of the range and the new one in the
// lower; other steps back, such as 5000 to 3000, are taken as a restarted counter and give 0.
uint32_t CounterDelta(uint32_t Last, uint32_t New)
{
    if (New > Last)
        return New - Last;
    // From 0xFFFFFFF0 to 0x10 this gives 0xF + 0x10 + 1 = 32 bytes.
    if (New < Last && New < 0x7FFFFFFFu && Last > 0x7FFFFFFFu)
        return 0xFFFFFFFFu - Last + New + 1u; // modulo 2^32
    return 0;
}

TAdapterDevice::~TAdapterDevice() = default;

// Zero octets stand for "no reading" in CountDirection, so the item counts nothing until the
// device stores a new value, and that value then only serves as the base for the next one.
void TAdapterDevice::Reset()
{
    InOctets = 0;
    OutOctets = 0;
}

void SetAdapterDeviceFactory(TAdapterDeviceFactory Factory)
{
    g_deviceFactory.store(Factory);
}

void SetGraphFactory(TGraphFactory Factory)
{
    std::lock_guard<std::mutex> lock(g_graphFactoryLock);
    g_graphFactory = std::move(Factory);
}

// ---------------------------------------------------------------------------

TAdapterItem::TAdapterItem() = default;

TAdapterItem::~TAdapterItem() = default;

// Switches the item and, for kinds other than akLocal, creates or drops its device. Local adapters
// have no device, since TAdapterList::Refresh feeds them. Without a factory, or when it returns
// null, the item stays enabled with no device, which IsDeviceFailing reports as a failure.
void TAdapterItem::SetEnabled(bool Value)
{
    if (Value == FEnabled)
        return;
    FEnabled = Value;
    if (Kind == akLocal)
        return;
    if (!Value) {
        Device.reset(); // stops its thread
        return;
    }
    if (const TAdapterDeviceFactory factory = g_deviceFactory.load()) {
        std::unique_ptr<TAdapterDevice> device = factory(Kind);
        if (device) {
            // The device is configured before it starts and is still owned by the local pointer,
            // so a configuration that fails frees it and leaves the item disabled. ConfigError
            // keeps the message for later display, and the exception still goes on to the caller.
            try {
                device->LoadConfig(Name);
            } catch (const EDeviceConfigError &E) {
                FEnabled = false;
                ConfigError = E.message();
                throw;
            } catch (...) {
                FEnabled = false;
                throw;
            }
            ConfigError.clear();
            device->Start();
            Device = std::move(device);
        }
    }
}

// Tests the stored configuration on a temporary device that is never started or kept, so the
// item's state does not change apart from ConfigError. Errors other than EDeviceConfigError pass
// through to the caller.
void TAdapterItem::CheckConfig()
{
    if (Kind != akSNMP && Kind != akUPnP)
        return;
    const TAdapterDeviceFactory factory = g_deviceFactory.load();
    const std::unique_ptr<TAdapterDevice> device = factory ? factory(Kind) : nullptr;
    if (!device)
        return;
    try {
        device->CheckConfig(Name);
        ConfigError.clear();
    } catch (const EDeviceConfigError &E) {
        ConfigError = E.message();
    }
}

namespace {

// One direction of a reading. A first reading (no previous value), a zero
// reading and a packet counter that went backwards all count nothing.
void CountDirection(uint32_t octets, uint32_t packets, uint32_t &lastOctets, uint32_t &lastPackets,
                    uint64_t &pending, uint64_t &total, TRateHistory &history)
{
    // Octets that fall while packets still grow point to a wrap and go to CounterDelta; when the
    // packets fall as well, the counter was restarted. With a last reading of 1000, a new one of
    // 1600 adds 600 to pending, total and history.
    if (lastOctets != 0 && octets != 0 && packets >= lastPackets) {
        const uint32_t d = CounterDelta(lastOctets, octets);
        pending += d;
        total += d;
        history.Push(d);
    } else {
        // The history gets one entry for each reading, even an empty one, so that it keeps moving
        // in step with time.
        history.Push(0);
    }
    // Stored even when nothing was counted: after a zero reading the next one is a first reading
    // again and only sets the base.
    lastOctets = octets;
    lastPackets = packets;
}

} // namespace

// The two directions are judged apart, so a missing reading in one does not hold back the other.
void TAdapterItem::UpdateCounters(uint32_t InOctets, uint32_t OutOctets, uint32_t InPackets, uint32_t OutPackets)
{
    CountDirection(InOctets, InPackets, LastInOctets, LastInPackets, PendingIn, TotalIn, InHistory);
    CountDirection(OutOctets, OutPackets, LastOutOctets, LastOutPackets, PendingOut, TotalOut, OutHistory);
}

void TAdapterItem::UpdateFromDevice()
{
    if (!Device) {
        // Nothing to read: the second counts nothing, the histories still move.
        UpdateCounters(0, 0, 0, 0);
        return;
    }
    // Counting comes before the name sync, so a database error thrown there does not cost this
    // reading.
    UpdateCounters(Device->InOctets.load(), Device->OutOctets.load(), Device->InPackets.load(),
                   Device->OutPackets.load());
    Device->Ticked();
    SyncDeviceName();
}

// Follows a configuration text that the device itself has changed. Rows are looked up by NAME, so
// the database row is renamed first and Name follows only when that has worked; otherwise later
// saves would no longer find the row.
void TAdapterItem::SyncDeviceName()
{
    if (!Device)
        return;
    const QString config = Device->SaveConfig();
    // The null test matters because Qt treats a null string as equal to an empty one: without it,
    // an empty text would count as already failed when nothing had failed yet.
    if (config == Name || (!m_failedDeviceName.isNull() && config == m_failedDeviceName))
        return;
    TFlowtallyDB &db = Database();
    try {
        DBLocker lock(db);
        db.Prepare(QStringLiteral("UPDATE ADAPTER SET NAME = :NEW WHERE NAME = :OLD"));
        TQueryScope query(db);
        db.BindTextByName(QStringLiteral("OLD"), Name);
        db.BindTextByName(QStringLiteral("NEW"), config);
        db.ExecPrepared();
        query.Close();
    } catch (...) {
        // Keep the old name and do not try this text again every second.
        m_failedDeviceName = config;
        throw;
    }
    m_failedDeviceName = QString();
    Name = config;
}

// Local adapters never fail here; for the others the answer comes from the device's last poll, or
// from the lack of a device.
bool TAdapterItem::IsDeviceFailing() const
{
    if (Kind == akLocal)
        return false;
    if (!Device)
        return FEnabled; // an enabled item that has nothing to read from
    return Device->PollFailed.load();
}

// The Applications item is translated at each call, so it follows the current language, whereas
// other items show their stored description.
QString TAdapterItem::GetDisplayName() const
{
    if (Kind == akApplications)
        return Lang().Translate(QStringLiteral("Applications"));
    return Description;
}

void TAdapterItem::GetHistories(TRateHistory &In, TRateHistory &Out) const
{
    In = InHistory;
    Out = OutHistory;
}

void TAdapterItem::SetPending(uint64_t In, uint64_t Out)
{
    PendingIn = In;
    PendingOut = Out;
}

void TAdapterItem::ClearPending()
{
    PendingIn = 0;
    PendingOut = 0;
}

// Besides the sums this forgets the last readings, so the next reading sets a new base and counts
// nothing. Bytes that are pending and not yet saved are dropped too.
void TAdapterItem::Reset()
{
    PendingIn = PendingOut = TotalIn = TotalOut = 0;
    LastInOctets = LastOutOctets = LastInPackets = LastOutPackets = 0;
    InHistory.Init();
    OutHistory.Init();
    if (Kind != akLocal && FEnabled && Device)
        Device->Reset();
}

// ---------------------------------------------------------------------------

TAdapterItemEx::~TAdapterItemEx()
{
    // The destroyed handler captures this item and would call OnGraphChange in the middle of its
    // destruction, so the connection is cut before the window is deleted.
    if (Graph) {
        // Freed quietly: nobody is told about a window of an item that goes.
        QObject::disconnect(Graph, &QObject::destroyed, nullptr, nullptr);
        delete Graph;
        Graph = nullptr;
    }
}

// Switching off also closes the graph, even if the item was already off. When switching on throws,
// the graph is left as it was.
void TAdapterItemEx::SetEnabled(bool Value)
{
    TAdapterItem::SetEnabled(Value);
    if (!Value)
        CloseGraph();
}

// Brings an open graph to the front, or makes one through the factory. OnGraphChange is called
// only for a new window, not when an existing one is raised.
void TAdapterItemEx::ShowGraph()
{
    if (Graph) {
        // Called by name through the meta-object, so this code needs to know the window only as a
        // QObject.
        QMetaObject::invokeMethod(Graph, "show");
        QMetaObject::invokeMethod(Graph, "raise");
        QMetaObject::invokeMethod(Graph, "activateWindow");
        return;
    }
    TGraphFactory factory;
    {
        // The factory is copied under the lock and called outside it, so building a window does
        // not block SetGraphFactory, or deadlock if the factory calls it.
        std::lock_guard<std::mutex> lock(g_graphFactoryLock);
        factory = g_graphFactory;
    }
    if (!factory)
        return;
    Graph = factory(*this);
    if (!Graph)
        return;
    Graph->setProperty("windowTitle", Description);
    // Catches every way the window can go, be it CloseGraph or a deletion elsewhere, so Graph does
    // not keep pointing at a dead object. The connection has no context object to end it with the
    // item, which is why the destructor cuts it.
    QObject::connect(Graph, &QObject::destroyed, [this] { GraphClosed(); });
    QMetaObject::invokeMethod(Graph, "show");
    if (OnGraphChange)
        OnGraphChange(*this);
}

void TAdapterItemEx::CloseGraph()
{
    // The destroyed signal runs GraphClosed before delete returns. With no graph open, delete on
    // null does nothing and nobody is told.
    delete Graph; // its destruction clears Graph and tells the list
}

void TAdapterItemEx::GraphClosed()
{
    Graph = nullptr;
    if (OnGraphChange)
        OnGraphChange(*this);
}

// ---------------------------------------------------------------------------

TAdapterList::TAdapterList()
{
    SetSources({});
    SessionStart = Now();
}

TAdapterList::~TAdapterList() = default;

// Replaces all three sources at once. One that is left empty falls back to the system's own, so
// the rest of the list can call them without a test.
void TAdapterList::SetSources(TAdapterListSources Sources)
{
    m_sources = std::move(Sources);
    if (!m_sources.IfList)
        m_sources.IfList = [] { return CreateIfList(); };
    if (!m_sources.Now)
        m_sources.Now = [] { return DayTime::now(); };
    if (!m_sources.UserName)
        m_sources.UserName = [] { return GetOSUtil().GetUserName(); };
}

// Takes ownership and returns a plain pointer that stays valid while other items are added, as the
// list moves only the owning pointers. It dangles once the item is deleted or the list cleared.
TAdapterItemEx *TAdapterList::Add(std::unique_ptr<TAdapterItemEx> Item)
{
    TAdapterItemEx *item = Item.get();
    m_items.push_back(std::move(Item));
    Notify(*item, TNotification::Added);
    return item;
}

// Index must be within the list; it is not checked. Deleting an item also stops its device and
// closes its graph.
void TAdapterList::Delete(int Index)
{
    m_items.erase(m_items.begin() + Index);
}

void TAdapterList::Clear()
{
    m_items.clear();
}

// Rebuilds the list from the ADAPTER table, in ID order, and adds an Applications item if no row
// has that kind.
void TAdapterList::Load()
{
    Clear();
    // The rows are read first and the items enabled afterwards: enabling a
    // router starts its device, which may read its passwords from the
    // database, and the connection runs one statement at a time.
    struct Row
    {
        std::unique_ptr<TAdapterItemEx> item;
        bool active;
    };
    std::vector<Row> rows;
    TFlowtallyDB &db = Database();
    {
        // The lock and the statement end with this block, before the items are enabled.
        DBLocker lock(db);
        db.Prepare(QStringLiteral("SELECT NAME, DESC, KIND, ACTIVE FROM ADAPTER ORDER BY ID"));
        TQueryScope query(db);
        while (db.Next()) {
            auto item = std::make_unique<TAdapterItemEx>();
            item->Name = db.GetTextByName(QStringLiteral("NAME"));
            item->Description = db.GetTextByName(QStringLiteral("DESC"));
            item->Kind = static_cast<TAdapterKind>(db.GetIntByName(QStringLiteral("KIND")));
            rows.push_back({std::move(item), db.GetIntByName(QStringLiteral("ACTIVE")) != 0});
        }
        query.Close();
    }
    DisabledAtLoad.clear();
    for (Row &row : rows) {
        // One router text that cannot be read must not keep the program
        // from starting: the item stays, disabled, and is named.
        try {
            row.item->SetEnabled(row.active);
        } catch (const EDeviceConfigError &) {
            DisabledAtLoad << row.item->GetDisplayName();
        }
        // A disabled router is not started, so its text is tested here to fill ConfigError all the
        // same.
        if (!row.active)
            row.item->CheckConfig();
        Add(std::move(row.item));
    }
    if (!HasKind(akApplications)) {
        auto item = std::make_unique<TAdapterItemEx>();
        item->Kind = akApplications;
        item->Description = QStringLiteral("Applications");
        item->Name = ApplicationsName();
        Add(std::move(item));
    }
}

// One step of counting: local adapters from a system snapshot, then the devices, then the list's
// summed histories. Without a snapshot the local adapters are skipped and the rest still runs.
void TAdapterList::Refresh()
{
    if (std::unique_ptr<TIfList> snapshot = m_sources.IfList()) {
        for (int i = 0; i < snapshot->Count(); ++i) {
            const TIfItem &adapter = *snapshot->Items(i);
            TAdapterItemEx *item = nullptr;
            for (const auto &candidate : m_items) {
                if (candidate->Kind == akLocal && candidate->Name == adapter.Name) {
                    item = candidate.get();
                    break;
                }
            }
            if (!item) {
                auto created = std::make_unique<TAdapterItemEx>();
                created->Kind = akLocal;
                created->Name = adapter.Name;
                created->Description = adapter.GetCaption();
                // An adapter seen for the first time is switched on only if it has a gateway.
                // Later refreshes find it by name and leave the user's choice alone.
                created->SetEnabled(!adapter.Gateways.empty());
                item = Add(std::move(created));
            }
            // Must be taken before UpdateCounters, which overwrites the last readings.
            const bool first = item->LastInOctets == 0 && item->LastOutOctets == 0;
            item->UpdateCounters(adapter.InOctets, adapter.OutOctets, adapter.InUcastPkts, adapter.OutUcastPkts);
            // The first reading counts nothing by itself, so the bytes since MarkCountingStart are
            // added here. Marked at 1000 and first read at 5000, the item gets 4000 now; a next
            // reading of 5600 adds 600. The history is left out, so the catch-up makes no spike in
            // the rate.
            if (first && !m_startReadings.empty() && item->Enabled())
                BookSinceStart(*item, adapter);
        }
    }
    // The marks serve a single refresh; if kept, an item whose readings return to zero could have
    // the same bytes booked twice.
    m_startReadings.clear();

    DeviceError = false;
    std::exception_ptr firstError;
    for (const auto &item : m_items) {
        if (!item->Enabled() || item->Kind == akLocal)
            continue;
        // A device that throws does not stop the others. The first error is kept and thrown again
        // at the end, once all items are read and the sums are up to date.
        try {
            item->UpdateFromDevice();
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
        if (item->IsDeviceFailing())
            DeviceError = true;
    }

    // The totals are rebuilt from the enabled items every second.
    m_inParts.clear();
    m_outParts.clear();
    for (const auto &item : m_items) {
        if (!item->Enabled())
            continue;
        m_inParts.push_back(&item->InHistory);
        m_outParts.push_back(&item->OutHistory);
    }
    InHistory.SetSum(m_inParts);
    OutHistory.SetSum(m_outParts);
    if (firstError)
        std::rethrow_exception(firstError);
}

// Remembers the counters of all adapters before the first refresh, so that traffic between this
// call and that refresh can still be counted.
void TAdapterList::MarkCountingStart()
{
    m_startReadings.clear();
    const std::unique_ptr<TIfList> snapshot = m_sources.IfList();
    if (!snapshot)
        return;
    for (int i = 0; i < snapshot->Count(); ++i) {
        const TIfItem &adapter = *snapshot->Items(i);
        // One flag covers both directions: if either 64-bit counter is set, both are used,
        // otherwise both come from the 32-bit ones.
        const bool full = adapter.InOctets64 != 0 || adapter.OutOctets64 != 0;
        m_startReadings.push_back({adapter.Name, full ? adapter.InOctets64 : adapter.InOctets,
                                   full ? adapter.OutOctets64 : adapter.OutOctets, full});
    }
}

void TAdapterList::ForgetCountingStart()
{
    m_startReadings.clear();
}

std::pair<uint64_t, uint64_t> TAdapterList::MovedSinceStart(const TIfItem &Adapter) const
{
    const auto start = std::find_if(m_startReadings.begin(), m_startReadings.end(),
                                     [&Adapter](const TStartReading &R) { return R.Name == Adapter.Name; });
    if (start == m_startReadings.end())
        return {0, 0};
    // A counter that went back (the adapter was made anew) counts nothing;
    // a reading of 0 is no reading.
    const auto since = [&start](uint64_t From, uint64_t Full, uint32_t Low) -> uint64_t {
        if (From == 0)
            return 0;
        // With 64-bit values on both sides a plain difference is enough, with no wrap to handle.
        if (start->Full && Full != 0)
            return Full >= From ? Full - From : 0;
        // If either side lacks the 64-bit value, the low 32 bits are compared. A start of
        // 4294968296 is cut to 1000, so a low reading of 5000 gives 4000.
        return Low != 0 ? CounterDelta(uint32_t(From), Low) : 0;
    };
    return {since(start->In, Adapter.InOctets64, Adapter.InOctets),
            since(start->Out, Adapter.OutOctets64, Adapter.OutOctets)};
}

void TAdapterList::BookSinceStart(TAdapterItem &Item, const TIfItem &Adapter)
{
    const auto [in, out] = MovedSinceStart(Adapter);
    Item.PendingIn += in;
    Item.TotalIn += in;
    Item.PendingOut += out;
    Item.TotalOut += out;
}

// Gives the bytes moved since the mark without booking them, from a fresh snapshot at each call.
// The result is zero when nothing is marked, which is also so after a refresh has used the marks.
void TAdapterList::GetCountedSinceStart(TUsageTotals &Totals) const
{
    Totals = TUsageTotals{};
    if (m_startReadings.empty())
        return;
    const std::unique_ptr<TIfList> snapshot = m_sources.IfList();
    if (!snapshot)
        return;
    // The adapter list is not read yet: the adapters that carry a default
    // route are those a start records (a first run enables them).
    for (int i = 0; i < snapshot->Count(); ++i) {
        const TIfItem &adapter = *snapshot->Items(i);
        if (adapter.Gateways.empty())
            continue;
        const auto [in, out] = MovedSinceStart(adapter);
        Totals.Add(in, out);
    }
}

void TAdapterList::Save()
{
    Save(std::function<void()>());
}

// Writes adapters and usage in one transaction, with the caller's own work first, so all of it is
// stored or none. On an error the pending bytes stay and go out with the next save.
void TAdapterList::Save(const std::function<void()> &InTransaction)
{
    TFlowtallyDB &db = Database();
    DBLocker lock(db);
    // A database file deleted while the program runs is made again first,
    // so this save and every later one reach the file at its path.
    db.KeepFileInPlace();
    std::unique_ptr<TProcessTrackLock> held; // released before the database lock
    db.BeginTransaction();
    try {
        if (InTransaction)
            InTransaction();
        SaveAdapters();
        SaveUsage(held);
        db.Commit();
    } catch (...) {
        held.reset();
        try {
            db.Rollback();
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    // Stored for good: only now are the counted bytes let go.
    if (held) {
        // Done under the same process lock that SaveProcessUsage took to read the traffic, so what
        // is purged is what was stored. Without an enabled Applications item nothing is held and
        // nothing purged.
        Purge(held->Processes());
        held.reset();
    }
    ClearPending();
}

// Updates each item's row by name and inserts those that had none. It must run before SaveUsage,
// whose statements look up the adapter's ID by name.
void TAdapterList::SaveAdapters()
{
    TFlowtallyDB &db = Database();
    std::vector<TAdapterItemEx *> fresh;
    db.Prepare(QStringLiteral("UPDATE ADAPTER SET DESC = :DESC, ACTIVE = :ACTIVE, LAST_SEEN = :LAST_SEEN WHERE NAME = :NAME"));
    {
        TQueryScope query(db);
        // Bound once for all the rows: the loop sets only the values that differ and relies on the
        // others staying bound between executions.
        db.BindDateTimeByName(QStringLiteral("LAST_SEEN"), Now());
        for (const auto &item : m_items) {
            db.BindTextByName(QStringLiteral("NAME"), item->Name);
            db.BindTextByName(QStringLiteral("DESC"), item->GetDisplayName());
            db.BindIntByName(QStringLiteral("ACTIVE"), item->Enabled() ? 1 : 0);
            db.ExecPrepared();
            // SQLite counts a matched row as changed even if its values stay the same, so zero
            // means there is no such row.
            if (db.ChangedRows() == 0)
                fresh.push_back(item.get());
        }
        query.Close();
    }
    if (fresh.empty())
        return;
    db.Prepare(QStringLiteral("INSERT INTO ADAPTER (NAME, DESC, KIND, ACTIVE, LAST_SEEN) "
                              "VALUES (:NAME, :DESC, :KIND, :ACTIVE, :LAST_SEEN)"));
    TQueryScope query(db);
    db.BindDateTimeByName(QStringLiteral("LAST_SEEN"), Now());
    for (TAdapterItemEx *item : fresh) {
        if (!item->Enabled())
            continue; // a disabled adapter without a row stays unsaved
        db.BindTextByName(QStringLiteral("NAME"), item->Name);
        db.BindTextByName(QStringLiteral("DESC"), item->GetDisplayName());
        db.BindIntByName(QStringLiteral("KIND"), item->Kind);
        db.BindIntByName(QStringLiteral("ACTIVE"), 1);
        db.ExecPrepared();
    }
    query.Close();
}

void TAdapterList::SaveUsage(std::unique_ptr<TProcessTrackLock> &Held)
{
    TFlowtallyDB &db = Database();
    QString user = m_sources.UserName();
    // A blank name is replaced by the effective user ID as digits, so usage still has a user to
    // belong to.
    if (user.trimmed().isEmpty())
        user = QString::number(geteuid()); // USER.NAME is NOT NULL
    db.Prepare(QStringLiteral("INSERT OR IGNORE INTO USER (NAME) VALUES (:NAME)"));
    {
        TQueryScope query(db);
        db.BindTextByName(QStringLiteral("NAME"), user);
        db.ExecPrepared();
        query.Close();
    }
    // One moment for both: bytes pending since the last save go to the hour
    // in which this save runs.
    const DayTime at = Now();
    SaveAdapterUsage(user, at);
    SaveProcessUsage(user, at, Held);
}

// Adds the pending bytes to the row of the current hour, or creates it: a row with 1000 in and 500
// pending becomes 1500. Items with nothing pending are skipped and so make no empty rows.
// Applications are left to SaveProcessUsage.
void TAdapterList::SaveAdapterUsage(const QString &UserName, DayTime At)
{
    TFlowtallyDB &db = Database();
    db.Prepare(QStringLiteral(
        "INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
        "((SELECT ID FROM ADAPTER WHERE ADAPTER.NAME = :ADAPTER_NAME),(SELECT ID FROM USER WHERE USER.NAME = :USER_NAME),"
        ":DAY, :HOUR, :DATA_IN, :DATA_OUT) ON CONFLICT(ADAPTER_ID, USER_ID, DAY, HOUR) DO UPDATE SET "
        "DATA_IN = DATA_IN + excluded.DATA_IN, DATA_OUT = DATA_OUT + excluded.DATA_OUT"));
    TQueryScope query(db);
    db.BindDateByName(QStringLiteral("DAY"), At);
    db.BindIntByName(QStringLiteral("HOUR"), At.time().hour());
    db.BindTextByName(QStringLiteral("USER_NAME"), UserName);
    for (const auto &item : m_items) {
        if (!item->Enabled() || item->Kind == akApplications || (item->PendingIn == 0 && item->PendingOut == 0))
            continue;
        db.BindInt64ByName(QStringLiteral("DATA_IN"), static_cast<qint64>(item->PendingIn));
        db.BindInt64ByName(QStringLiteral("DATA_OUT"), static_cast<qint64>(item->PendingOut));
        db.BindTextByName(QStringLiteral("ADAPTER_NAME"), item->Name);
        db.ExecPrepared();
    }
    query.Close();
}

// Stores traffic per program under the Applications row of the hour. That row is created with
// zeros if needed, its ID is read back for the PROCESS_USAGE rows, and its sums are filled in
// last.
void TAdapterList::SaveProcessUsage(const QString &UserName, DayTime At, std::unique_ptr<TProcessTrackLock> &Held)
{
    const TAdapterItemEx *apps = nullptr;
    for (const auto &item : m_items) {
        if (item->Enabled() && item->Kind == akApplications) {
            apps = item.get();
            break;
        }
    }
    if (!apps)
        return;

    TFlowtallyDB &db = Database();
    const auto bindRowKey = [&] {
        db.BindTextByName(QStringLiteral("ADAPTER_NAME"), apps->Name);
        db.BindTextByName(QStringLiteral("USER_NAME"), UserName);
        db.BindDateByName(QStringLiteral("DAY"), At);
        db.BindIntByName(QStringLiteral("HOUR"), At.time().hour());
    };
    db.Prepare(QStringLiteral(
        "INSERT OR IGNORE INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
        "((SELECT ID FROM ADAPTER WHERE ADAPTER.NAME = :ADAPTER_NAME),(SELECT ID FROM USER WHERE USER.NAME = :USER_NAME),"
        ":DAY, :HOUR, 0, 0)"));
    {
        TQueryScope query(db);
        bindRowKey();
        db.ExecPrepared();
        query.Close();
    }
    qint64 usageId = 0;
    bool found = false;
    // Read back by key because the insert above may have been ignored, when an earlier save in the
    // same hour had already made the row.
    db.Prepare(QStringLiteral(
        "SELECT ID FROM USAGE WHERE ADAPTER_ID = (SELECT ID FROM ADAPTER WHERE ADAPTER.NAME = :ADAPTER_NAME) AND "
        "USER_ID = (SELECT ID FROM USER WHERE USER.NAME = :USER_NAME) AND DAY = :DAY AND HOUR = :HOUR"));
    {
        TQueryScope query(db);
        bindRowKey();
        if (db.Next() && !db.IsNullByName(QStringLiteral("ID"))) {
            usageId = db.GetInt64ByName(QStringLiteral("ID"));
            found = true;
        }
        query.Close();
    }
    if (!found)
        throw ESQLiteException(QStringLiteral("Failed to get USAGE.ID"));

    // Held until the caller has committed and purged (database lock first).
    Held = std::make_unique<TProcessTrackLock>();
    const TProcessDict &processes = Held->Processes();
    // Both loops below must use the same test: the second finds PROCESS_ID by the file name that
    // the first has inserted.
    const auto saved = [](const TProcessItem &p) { return !p.ImagePath.isEmpty() && !p.Connections.empty(); };
    if (!processes.empty()) {
        db.Prepare(QStringLiteral("INSERT OR IGNORE INTO PROCESS (FILE_NAME, FILE_BASE, FILE_DESC) "
                                  "VALUES (:FILE_NAME, :FILE_BASE, :FILE_DESC)"));
        TQueryScope query(db);
        for (const auto &[pid, process] : processes) {
            if (!saved(*process))
                continue;
            const QString base = FileBase(process->ImagePath);
            // Both are NOT NULL: a process without a description is known by its file.
            const QString desc = process->DisplayName.trimmed().isEmpty() ? base : process->DisplayName;
            db.BindTextByName(QStringLiteral("FILE_NAME"), process->ImagePath);
            db.BindTextByName(QStringLiteral("FILE_BASE"), base);
            db.BindTextByName(QStringLiteral("FILE_DESC"), desc);
            db.ExecPrepared();
        }
        query.Close();
    }
    db.Prepare(QStringLiteral(
        "INSERT INTO PROCESS_USAGE (USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT) VALUES (:USAGE_ID, "
        "(SELECT ID FROM PROCESS WHERE FILE_NAME = :FILE_NAME), :DATA_IN, :DATA_OUT) ON CONFLICT(USAGE_ID, PROCESS_ID) "
        "DO UPDATE SET DATA_IN = DATA_IN + excluded.DATA_IN, DATA_OUT = DATA_OUT + excluded.DATA_OUT"));
    {
        TQueryScope query(db);
        db.BindInt64ByName(QStringLiteral("USAGE_ID"), usageId);
        for (const auto &[pid, process] : processes) {
            if (!saved(*process))
                continue;
            uint64_t in = 0;
            uint64_t out = 0;
            // Processes that run the same file share one PROCESS row, and the conflict clause adds
            // them up: 300 and 200 bytes give 500.
            process->GetIntervalTraffic(in, out);
            db.BindTextByName(QStringLiteral("FILE_NAME"), process->ImagePath);
            db.BindInt64ByName(QStringLiteral("DATA_IN"), static_cast<qint64>(in));
            db.BindInt64ByName(QStringLiteral("DATA_OUT"), static_cast<qint64>(out));
            db.ExecPrepared();
        }
        query.Close();
    }
    // The Applications row of the hour is the sum of its counted applications.
    db.Prepare(QStringLiteral(
        "UPDATE USAGE SET DATA_IN = (SELECT IFNULL(SUM(DATA_IN), 0) FROM PROCESS_USAGE JOIN PROCESS ON "
        "PROCESS_USAGE.PROCESS_ID = PROCESS.ID WHERE USAGE_ID = USAGE.ID AND EXCLUDED = 0), DATA_OUT = (SELECT "
        "IFNULL(SUM(DATA_OUT), 0) FROM PROCESS_USAGE JOIN PROCESS ON PROCESS_USAGE.PROCESS_ID = PROCESS.ID WHERE "
        "USAGE_ID = USAGE.ID AND EXCLUDED = 0) WHERE ID = :ID"));
    // The sums are computed anew from all PROCESS_USAGE rows of the hour rather than added to, so
    // repeated saves do not count twice. Rows of 500 and 200 plus an excluded one of 100 give 700.
    TQueryScope query(db);
    db.BindInt64ByName(QStringLiteral("ID"), usageId);
    db.ExecPrepared();
    query.Close();
}

bool TAdapterList::HasKind(TAdapterKind Kind) const
{
    for (const auto &item : m_items)
        if (item->Kind == Kind)
            return true;
    return false;
}

void TAdapterList::GetSessionTotals(TUsageTotals &Totals) const
{
    Totals = TUsageTotals{};
    for (const auto &item : m_items)
        if (item->Enabled())
            Totals.Add(item->TotalIn, item->TotalOut);
}

void TAdapterList::GetPendingTotals(TUsageTotals &Totals) const
{
    Totals = TUsageTotals{};
    for (const auto &item : m_items)
        if (item->Enabled())
            Totals.Add(item->PendingIn, item->PendingOut);
}

int TAdapterList::GetEnabledCount() const
{
    int n = 0;
    for (const auto &item : m_items)
        if (item->Enabled())
            ++n;
    return n;
}

// Starts a new session for all items, including disabled ones. The list's own summed histories
// follow at the next refresh.
void TAdapterList::ResetCounters()
{
    for (const auto &item : m_items)
        item->Reset();
    SessionStart = Now();
}

void TAdapterList::ClearPending()
{
    for (const auto &item : m_items)
        item->ClearPending();
}

// ---------------------------------------------------------------------------

bool TAdapterListEx::AnyGraphShown() const
{
    for (const auto &item : *this)
        if (item->HasGraph())
            return true;
    return false;
}

// The handler is copied when the item is added, so an item gets the one the list holds at that
// moment.
void TAdapterListEx::Notify(TAdapterItemEx &Item, TNotification Action)
{
    if (Action == TNotification::Added)
        Item.OnGraphChange = OnGraphChange;
}

namespace {
std::unique_ptr<TAdapterListEx> &adapterList()
{
    static std::unique_ptr<TAdapterListEx> list;
    return list;
}
} // namespace

// Makes the list on first use, and makes a new, empty one if called after FreeAdapters.
TAdapterListEx &Adapters()
{
    auto &list = adapterList();
    if (!list)
        list = std::make_unique<TAdapterListEx>();
    return *list;
}

// Destroys the items with their devices and graphs; references and item pointers taken earlier are
// no longer valid. Unsaved bytes are not written, so a save has to come first.
void FreeAdapters()
{
    adapterList().reset();
}

} // namespace flowtally
