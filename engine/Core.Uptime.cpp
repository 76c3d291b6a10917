/*
 * Pings a list of resolvers from a worker thread, stores round-trip times and outages in the
 * database, and writes both tables out as reports. Each cycle runs from Process through RunCycle
 * to SaveUptime or SaveDowntime, which then have the listeners called on the GUI thread while the
 * worker waits. Since the GUI thread in turn waits for the worker in Stop, pending calls also sit
 * in m_syncQueue, where Stop can run them itself. TUptime creates and frees the monitor. The
 * exporters share no state with it; they only read rows from a query that is already prepared.
 */
#include "engine/Core.Uptime.h"

#include "engine/Core.Database.h"
#include "engine/Core.MultiSync.h"
#include "engine/General.Lang.h"
#include "engine/General.Math.h"
#include "engine/General.SQLiteDB.h"
#include "engine/General.ReportWriter.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cxxabi.h>

// Public resolvers pinged by the uptime monitor, IPv4 first. A build for a
// closed network (or a test build) points this at its own hosts.
#ifndef FLOWTALLY_UPTIME_RESOLVERS
#define FLOWTALLY_UPTIME_RESOLVERS \
    "1.1.1.1,8.8.8.8,9.9.9.9,2606:4700:4700::1111,2001:4860:4860::8888,2620:fe::fe"
#endif

namespace flowtally {

// ---------------------------------------------------------------------------

void TUptimeListeners::Add(const void *Owner, TUptimeEvent Handler)
{
    m_items.push_back({Owner, std::move(Handler)});
}

void TUptimeListeners::Remove(const void *Owner)
{
    // Drops every entry of this owner, however many were added; an unknown owner changes nothing.
    std::erase_if(m_items, [Owner](const TItem &item) { return item.Owner == Owner; });
}

void TUptimeListeners::Call(TUptimeMonitor *Sender) const
{
    // A handler may add or remove listeners: walk a copy.
    const std::vector<TItem> items = m_items;
    // A handler added during this round is first called in the next one.
    for (const TItem &item : items) {
        try {
            item.Handler(Sender);
        } catch (abi::__forced_unwind &) {
            // glibc unwinds a cancelled thread with this exception; swallowing it would abort the
            // process, so it must be caught before the general handler and passed on.
            throw;
        } catch (...) {
            // A window's failure must not cut the others off.
        }
    }
}

// ---------------------------------------------------------------------------

TIPAddrList DefaultUptimeResolvers()
{
    TIPAddrList list;
    for (const QString &text : QStringLiteral(FLOWTALLY_UPTIME_RESOLVERS).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        TIPAddr addr;
        // A text that is no address is left out; the others keep their order.
        if (StrToIP(text, addr))
            list.push_back(addr);
    }
    return list;
}

// Now is the wall clock that dates the records, while TickCount measures how long a cycle took, so
// setting the clock does not disturb the pace.
TUptimeHooks DefaultUptimeHooks()
{
    TUptimeHooks hooks;
    hooks.Resolvers = DefaultUptimeResolvers();
    hooks.CreatePing = [] { return CreatePing(); };
    hooks.Now = [] { return DayTime::now(); };
    hooks.TickCount = [] {
        using namespace std::chrono;
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    // Read anew at each call, so the worker notices when this copy gains or loses the role.
    hooks.IsPrimary = [] { return MultiSync()->IsPrimary.load(); };
    return hooks;
}

// ---------------------------------------------------------------------------

// One call of the worker that the GUI thread runs: either the queued event
// or Stop, whichever takes it first.
struct TUptimeMonitor::TSyncCall
{
    // Moves forward only, from Pending through Running to Finished, under Lock.
    enum TState { Pending, Running, Finished };

    std::function<void()> Proc;
    std::mutex Lock;
    std::condition_variable Done;
    TState State = Pending;

    // The change from Pending to Running under Lock decides who runs Proc; whoever comes second
    // returns at once. Proc itself runs without Lock, as it can take long.
    void Run()
    {
        {
            std::lock_guard lock(Lock);
            if (State != Pending)
                return;
            State = Running;
        }
        try {
            Proc();
        } catch (...) {
            // Listeners catch their own errors; nothing may reach the event loop.
        }
        {
            std::lock_guard lock(Lock);
            State = Finished;
            Proc = nullptr; // holds the monitor; a late queued event finds nothing
        }
        // The waiter may drop its reference as soon as it sees Finished. Both callers of Run hold
        // a shared_ptr of their own, which keeps Done alive for this line.
        Done.notify_all();
    }

    // Has no timeout: it returns only once the event loop or Stop has run the call.
    void Wait()
    {
        std::unique_lock lock(Lock);
        Done.wait(lock, [this] { return State == Finished; });
    }
};

TUptimeMonitor::TUptimeMonitor(TUptimeListeners *Listeners, const TUptimeHooks &Hooks, bool CreateSuspended)
    : TWaitableThread(CreateSuspended), Listeners(Listeners), m_hooks(Hooks)
{
    // Whatever the caller left empty comes from the program's own hooks.
    if (!m_hooks.CreatePing || !m_hooks.Now || !m_hooks.TickCount || !m_hooks.IsPrimary || m_hooks.Resolvers.empty()) {
        const TUptimeHooks defaults = DefaultUptimeHooks();
        if (!m_hooks.CreatePing)
            m_hooks.CreatePing = defaults.CreatePing;
        if (!m_hooks.Now)
            m_hooks.Now = defaults.Now;
        if (!m_hooks.TickCount)
            m_hooks.TickCount = defaults.TickCount;
        if (!m_hooks.IsPrimary)
            m_hooks.IsPrimary = defaults.IsPrimary;
        // An empty list therefore means the default resolvers, not a monitor without pings.
        if (m_hooks.Resolvers.empty())
            m_hooks.Resolvers = defaults.Resolvers;
    }
    // Must come before AfterConstruction, which may start the thread: RunCycle uses Ping without
    // checking it.
    Ping = m_hooks.CreatePing();
    AfterConstruction();
}

TUptimeMonitor::~TUptimeMonitor()
{
    // Stop runs here, while the members the worker uses still exist. After an earlier Stop the
    // thread has ended and the loop is skipped.
    Stop();
}

void TUptimeMonitor::Stop()
{
    Terminate();
    if (isRunning()) {
        for (;;) {
            std::shared_ptr<TSyncCall> call;
            {
                std::unique_lock lock(m_syncLock);
                // Execute sets m_finished when the worker has no more calls to send, so this wait
                // ends either with work to do or for good.
                m_syncCond.wait(lock, [this] { return !m_syncQueue.empty() || m_finished; });
                if (m_syncQueue.empty())
                    break;
                // The front entry may already have been run by the event loop and not yet been
                // erased by the worker; Run then does nothing.
                call = m_syncQueue.front();
                m_syncQueue.pop_front();
            }
            // Runs outside m_syncLock, because the worker needs that lock to leave Synchronize and
            // to queue its next call.
            call->Run();
        }
    }
    // m_finished is set shortly before the thread really ends, so its end still has to be awaited.
    WaitFor();
}

void TUptimeMonitor::Execute()
{
    TWaitableThread::Execute();
    {
        std::lock_guard lock(m_syncLock);
        // Set under the lock, so that Stop cannot miss the change between testing its condition
        // and going to sleep.
        m_finished = true;
    }
    m_syncCond.notify_all();
}

void TUptimeMonitor::Process()
{
    while (!Terminated()) {
        // A copy that is not primary neither pings nor writes; it asks again after
        // kSecondaryWaitMs.
        if (!m_hooks.IsPrimary()) {
            WakeEvent.WaitFor(kSecondaryWaitMs);
            continue;
        }
        const uint64_t elapsed = RunCycle();
        if (Terminated())
            break;
        // Fills the cycle up to kCycleMs: pings that took 3000 ms leave a wait of 7000 ms, and
        // with 10000 ms or more the next cycle follows at once.
        if (elapsed < kCycleMs)
            WakeEvent.WaitFor(static_cast<uint32_t>(kCycleMs - elapsed));
    }
}

uint64_t TUptimeMonitor::RunCycle()
{
    int successes = 0;
    // Starting at the largest int32_t lets any smaller answer replace it.
    int32_t best = kNoAnswer;
    const uint64_t t0 = m_hooks.TickCount();
    for (const TIPAddr &addr : m_hooks.Resolvers) {
        if (Terminated())
            break;
        uint32_t roundTrip = 0;
        uint32_t ttl = 0;
        bool answered = false;
        try {
            answered = Ping->Ping(addr, kPingTimeoutMs, roundTrip, ttl);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            // A ping that fails counts as no answer.
        }
        if (answered) {
            ++successes;
            // Compared as 64-bit numbers: a round trip above the int32_t range cannot win, so the
            // cast back always fits.
            best = static_cast<int32_t>(std::min<int64_t>(best, roundTrip));
        }
    }
    // Taken before the database writes and the listener calls, so their time is not part of the
    // result.
    const uint64_t t1 = m_hooks.TickCount();

    if (successes > 0 && best < kNoAnswer)
        SaveUptime(best);
    if (successes > 0 && State != usUp) {
        // SaveDowntime reads the start of the outage from StateChanged, so it must run before that
        // is overwritten below. Coming from usUnknown there is no outage to record.
        if (State == usDown)
            SaveDowntime();
        State = usUp;
        StateChanged = m_hooks.Now();
    } else if (successes == 0 && State != usDown) {
        // Nothing is written when the connection goes down.
        State = usDown;
        StateChanged = m_hooks.Now();
    }
    LastBest = best;
    // TickCount can be replaced; a value that runs backwards gives 0 instead of wrapping round to
    // a huge number.
    return t1 >= t0 ? t1 - t0 : 0;
}

// Adds one cycle to the row of the current day and hour. PING_TOTAL sums the best time of each
// cycle, not every reply: cycles with 20, 14 and 30 ms leave BEST_PING 14, PING_TOTAL 64 and
// PING_COUNT 3. The conflict clause needs a unique key on DAY and HOUR.
void TUptimeMonitor::SaveUptime(int32_t Best)
{
    const DayTime now = m_hooks.Now();
    try {
        TFlowtallyDB &db = Database();
        DBLocker lock(db);
        TQueryScope query(db);
        db.Prepare(QStringLiteral(
            "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT) "
            "VALUES (:DAY, :HOUR, :BEST_PING, :PING_TOTAL, 1) "
            "ON CONFLICT(DAY, HOUR) DO UPDATE SET BEST_PING = MIN(BEST_PING, excluded.BEST_PING), "
            "PING_TOTAL = PING_TOTAL + excluded.PING_TOTAL, PING_COUNT = PING_COUNT + 1"));
        db.BindDateByName(QStringLiteral("DAY"), now);
        db.BindIntByName(QStringLiteral("HOUR"), now.time().hour());
        db.BindIntByName(QStringLiteral("BEST_PING"), Best);
        db.BindIntByName(QStringLiteral("PING_TOTAL"), Best);
        db.ExecPrepared();
        query.Close();
    } catch (const std::exception &) {
        return; // this write is lost; the monitor keeps going
    }
    // The database lock ended with the try block. The worker must not hold it here, since it waits
    // for handlers that may want the database themselves.
    NotifyListeners();
}

void TUptimeMonitor::SaveDowntime()
{
    const DayTime now = m_hooks.Now();
    const DayTime started = StateChanged;
    // Whole seconds, counted from milliseconds rounded to the nearest; a
    // clock set back during the outage gives 0 rather than a negative time.
    const double ms = std::trunc((now.value() - started.value()) * 86400000.0 + 0.5);
    // The division drops the rest, so 90999 ms are stored as 90 s; the upper bound keeps the cast
    // within int32_t.
    const int32_t duration = ms > 0 ? static_cast<int32_t>(std::min(ms / 1000.0, 2147483647.0)) : 0;
    try {
        TFlowtallyDB &db = Database();
        DBLocker lock(db);
        TQueryScope query(db);
        db.Prepare(QStringLiteral("INSERT OR IGNORE INTO DOWNTIME (DAY, STARTED, DURATION) VALUES (:DAY, :STARTED, :DURATION)"));
        // An outage across midnight belongs to the day it began.
        db.BindDateByName(QStringLiteral("DAY"), started);
        db.BindTimeByName(QStringLiteral("STARTED"), started);
        db.BindIntByName(QStringLiteral("DURATION"), duration);
        db.ExecPrepared();
        query.Close();
    } catch (const std::exception &) {
        // RunCycle moves on to usUp all the same, so this outage is not tried again.
        return;
    }
    NotifyListeners();
}

void TUptimeMonitor::NotifyListeners()
{
    Synchronize([this] {
        if (Listeners)
            Listeners->Call(this);
    });
}

void TUptimeMonitor::Synchronize(std::function<void()> Proc)
{
    QCoreApplication *app = QCoreApplication::instance();
    // On the GUI thread a queued call could never run while that same thread waits for it.
    if (!app || QThread::currentThread() == app->thread()) {
        Proc();
        return;
    }
    // Shared by the queue, the posted event and this function, because the event may arrive long
    // after the call was finished by Stop.
    auto call = std::make_shared<TSyncCall>();
    call->Proc = std::move(Proc);
    {
        std::lock_guard lock(m_syncLock);
        // Queued before the wait, so a GUI thread already inside Stop finds the call without its
        // event loop.
        m_syncQueue.push_back(call);
    }
    m_syncCond.notify_all();
    QMetaObject::invokeMethod(app, [call] { call->Run(); }, Qt::QueuedConnection);
    // m_syncLock is free during the wait; Stop needs it to fetch the call.
    call->Wait();
    std::lock_guard lock(m_syncLock);
    // Removes the entry if the event loop ran it; after Stop took it there is nothing left to
    // erase.
    std::erase(m_syncQueue, call);
}

// ---------------------------------------------------------------------------

TUptime::TUptime() : Hooks(DefaultUptimeHooks()) {}

TUptime::~TUptime()
{
    SetActive(false);
}

void TUptime::SetActive(bool Value)
{
    if (Value == m_active)
        return;
    m_active = Value;
    if (Value) {
        m_monitor = std::make_unique<TUptimeMonitor>(&Listeners, Hooks);
    } else {
        // Stop first: Monitor stays readable while the last calls run.
        if (m_monitor)
            m_monitor->Stop();
        // The destructor calls Stop once more, which finds the thread ended.
        m_monitor.reset();
    }
}

namespace {
std::unique_ptr<TUptime> g_uptime;
}

TUptime &Uptime()
{
    // Made without a lock, so calls from several threads must not meet here.
    if (!g_uptime)
        g_uptime = std::make_unique<TUptime>();
    return *g_uptime;
}

void FreeUptime()
{
    // The destructor of TUptime switches the monitor off, which waits for the worker to end.
    g_uptime.reset();
}

// ---------------------------------------------------------------------------

TBaseStatusExport::TBaseStatusExport() : m_db(Database()) {}

// People get translated titles with units, other formats fixed column names. The cells below must
// keep the order of both headers.
void TUptimeDataExport::Export(TReportWriter &Writer)
{
    if (Writer.IsHumanReadable()) {
        const TLanguageEx &lang = Lang();
        const QString ms = QStringLiteral(", ") + lang.Translate(QStringLiteral("ms"));
        Writer.WriteHeader({lang.Translate(QStringLiteral("Date")), lang.Translate(QStringLiteral("Time")),
                            lang.Translate(QStringLiteral("Best ping")) + ms,
                            lang.Translate(QStringLiteral("Average ping")) + ms});
    } else {
        Writer.WriteHeader({QStringLiteral("date"), QStringLiteral("time"), QStringLiteral("ping-best"),
                            QStringLiteral("ping-average")});
    }
    while (m_db.Next()) {
        // For example 45 ms over 2 cycles is 22.5 and gives 22, while 47 over 2 is 23.5 and gives
        // 24.
        const qint64 total = m_db.GetInt64ByName(QStringLiteral("PING_TOTAL"));
        const qint64 count = m_db.GetInt64ByName(QStringLiteral("PING_COUNT"));
        // Halves go to the even neighbour; a row without cycles has no average.
        const qint64 average = count > 0 ? static_cast<qint64>(std::nearbyint(double(total) / double(count))) : 0;
        Writer.BeginRow();
        Writer.WriteDateCell(m_db.GetDateByName(QStringLiteral("DAY")));
        // HOUR is a whole number, so 14 is written as 14:00:00.
        Writer.WriteTimeCell(DayTime::encodeTime(m_db.GetIntByName(QStringLiteral("HOUR")), 0, 0));
        Writer.WriteIntCell(m_db.GetIntByName(QStringLiteral("BEST_PING")));
        Writer.WriteInt64Cell(average);
        Writer.EndRow();
    }
}

void TDowntimeDataExport::Export(TReportWriter &Writer)
{
    if (Writer.IsHumanReadable()) {
        const TLanguageEx &lang = Lang();
        Writer.WriteHeader({lang.Translate(QStringLiteral("Date")), lang.Translate(QStringLiteral("Time")),
                            lang.Translate(QStringLiteral("Duration")) + QStringLiteral(", ") +
                                lang.Translate(QStringLiteral("s"))});
    } else {
        Writer.WriteHeader({QStringLiteral("date"), QStringLiteral("time"), QStringLiteral("duration")});
    }
    while (m_db.Next()) {
        Writer.BeginRow();
        Writer.WriteDateCell(m_db.GetDateByName(QStringLiteral("DAY")));
        Writer.WriteTimeCell(m_db.GetTimeByName(QStringLiteral("STARTED")));
        // Whole seconds, as SaveDowntime stored them.
        Writer.WriteIntCell(m_db.GetIntByName(QStringLiteral("DURATION")));
        Writer.EndRow();
    }
}

} // namespace flowtally
