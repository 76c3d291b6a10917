#pragma once
// Connection uptime: while switched on, a worker pings public DNS resolvers
// every ten seconds and records per hour the best and the average round-trip
// time (table UPTIME) and every period without any answer (table DOWNTIME).
// Two exporters write those tables to a report writer.
#include "engine/Core.Common.h"
#include "engine/NetUtil.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace flowtally {

class TReportWriter;
class TSQLiteDB;
class TUptimeMonitor;

// Called on the GUI thread after every database change of the monitor.
using TUptimeEvent = std::function<void(TUptimeMonitor *Sender)>;

// The listeners of the uptime monitor, keyed by their owner (a window adds
// its handler with itself as owner and removes it by the same key). Used on
// the GUI thread only.
class TUptimeListeners
{
public:
    void Add(const void *Owner, TUptimeEvent Handler);
    void Remove(const void *Owner);
    int Count() const { return static_cast<int>(m_items.size()); }
    // Calls every handler in list order; a handler that raises does not stop
    // the others.
    void Call(TUptimeMonitor *Sender) const;

private:
    struct TItem
    {
        const void *Owner;
        TUptimeEvent Handler;
    };
    std::vector<TItem> m_items;
};

// What the monitor takes from its surroundings; tests replace any of it.
struct TUptimeHooks
{
    // The addresses pinged in each cycle, in order.
    TIPAddrList Resolvers;
    std::function<std::unique_ptr<TPing>()> CreatePing;
    std::function<DayTime()> Now;
    // Milliseconds of a monotonic clock.
    std::function<uint64_t()> TickCount;
    // Whether this copy of the program is the one that records.
    std::function<bool()> IsPrimary;
};

// The program's resolver list: three public IPv4 and three public IPv6
// resolvers unless the build sets FLOWTALLY_UPTIME_RESOLVERS (a text of
// addresses separated by commas).
TIPAddrList DefaultUptimeResolvers();
// The hooks of the running program.
TUptimeHooks DefaultUptimeHooks();

enum : uint8_t { usUnknown = 0, usUp = 1, usDown = 2 };

class TUptimeMonitor final : public TWaitableThread
{
public:
    static constexpr uint32_t kPingTimeoutMs = 1000;
    static constexpr uint32_t kCycleMs = 10000;
    static constexpr uint32_t kSecondaryWaitMs = 1000;
    static constexpr int32_t kNoAnswer = 0x7FFFFFFF;

    // Starts at once unless CreateSuspended (tests drive RunCycle themselves).
    TUptimeMonitor(TUptimeListeners *Listeners, const TUptimeHooks &Hooks, bool CreateSuspended = false);
    ~TUptimeMonitor() override;

    // Ends the thread: terminates it (a cycle in progress stops before its
    // next ping but still records what it got) and waits for its end while
    // running the listener calls it sends meanwhile, so a call of the GUI
    // thread never blocks against the worker. Call it from the GUI thread.
    void Stop();

    // One cycle: pings, records, moves the state. Returns the milliseconds
    // the pings took.
    uint64_t RunCycle();

    // Read by the GUI thread without a lock.
    std::atomic<int32_t> LastBest{kNoAnswer};
    std::atomic<uint8_t> State{usUnknown};
    std::atomic<DayTime> StateChanged{DayTime()};

protected:
    void Execute() override;
    void Process() override;

private:
    struct TSyncCall;

    void SaveUptime(int32_t Best);
    void SaveDowntime();
    void NotifyListeners();
    // Runs Proc on the GUI thread and waits for it (at once when already
    // there, or when the program has no application object).
    void Synchronize(std::function<void()> Proc);

    std::unique_ptr<TPing> Ping;
    TUptimeListeners *Listeners; // not owned
    TUptimeHooks m_hooks;

    // Calls of the worker waiting for the GUI thread, for Stop to run.
    std::mutex m_syncLock;
    std::condition_variable m_syncCond;
    std::deque<std::shared_ptr<TSyncCall>> m_syncQueue;
    bool m_finished = false;
};

// The switch of the monitor. One instance, reached through Uptime().
class TUptime
{
public:
    TUptime();
    ~TUptime();
    TUptime(const TUptime &) = delete;
    TUptime &operator=(const TUptime &) = delete;

    bool Active() const { return m_active; }
    // Creates (and starts) or frees the monitor; nothing when unchanged.
    void SetActive(bool Value);
    TUptimeMonitor *Monitor() const { return m_monitor.get(); }

    TUptimeListeners Listeners;
    // Used by the next monitor that SetActive creates.
    TUptimeHooks Hooks;

private:
    bool m_active = false;
    std::unique_ptr<TUptimeMonitor> m_monitor;
};

// The process's uptime switch, created on first use.
TUptime &Uptime();
// Switches the monitor off and frees the switch (program end; tests).
void FreeUptime();

// Writes the rows of a query that the caller has prepared on Database (and
// keeps locked) to a writer: the header, then one row per query row up to
// the end of the query. The query is left open; the table is neither begun
// nor ended here.
class TBaseStatusExport
{
public:
    // On the program's database, or on another one.
    TBaseStatusExport();
    explicit TBaseStatusExport(TSQLiteDB &Database) : m_db(Database) {}
    virtual ~TBaseStatusExport() = default;
    virtual void Export(TReportWriter &Writer) = 0;

protected:
    TSQLiteDB &m_db;
};

// Rows of "SELECT * FROM UPTIME ...": date, hour, best and average ping.
class TUptimeDataExport final : public TBaseStatusExport
{
public:
    using TBaseStatusExport::TBaseStatusExport;
    void Export(TReportWriter &Writer) override;
};

// Rows of "SELECT * FROM DOWNTIME ...": date, start time, duration.
class TDowntimeDataExport final : public TBaseStatusExport
{
public:
    using TBaseStatusExport::TBaseStatusExport;
    void Export(TReportWriter &Writer) override;
};

} // namespace flowtally
