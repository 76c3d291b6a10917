#pragma once
// Per-application traffic model: the global process table (processes with the
// connections the collector reported, each with byte counters and rate
// meters), the user's custom local ranges that decide which connections
// count, and the abstract collector that feeds the table.
#include "engine/Core.RateHistory.h"
#include "engine/General.Exception.h"
#include "engine/NetUtil.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace flowtally {

// Milliseconds since boot on a monotonic clock; tests put a fake in place.
using TTickSource = uint64_t (*)();
void SetTickSource(TTickSource Source); // null restores the system clock
uint64_t CurrentTick();

// Endpoints and protocol of one connection (ports in host order; a UDP
// connection has only its local end).
struct TConnectionInfo
{
    TIPAddr Local;
    TIPAddr Remote;
    uint16_t LocalPort = 0;
    uint16_t RemotePort = 0;
    uint8_t Protocol = 0; // 6 TCP, 17 UDP
};

// What the collector keeps with a connection to read its counters; freed
// with the connection.
class TFlowData
{
public:
    virtual ~TFlowData();
};

class TConnectionItem
{
public:
    TConnectionItem(std::unique_ptr<TFlowData> FlowData, const TConnectionInfo &ConnInfo);

    uint64_t LastIn = 0;      // last absolute counters read
    uint64_t LastOut = 0;
    uint64_t IntervalIn = 0;  // bytes since the last purge
    uint64_t IntervalOut = 0;
    uint64_t LastUpdate = 0;  // tick of the last counter update; 0 = never
    std::unique_ptr<TFlowData> FlowData;
    TConnectionInfo ConnInfo;

    // New absolute counters; a falling counter becomes the new base.
    void UpdateTotals(uint64_t NewIn, uint64_t NewOut);
    // Counters the caller measured itself.
    void AddTraffic(uint64_t DeltaIn, uint64_t DeltaOut);
    bool HasNewTraffic(uint64_t In, uint64_t Out) const { return In > LastIn || Out > LastOut; }
    // Closes the running second of both rate meters; its bytes come back.
    void ShiftRates(int64_t &In, int64_t &Out);
    int64_t GetRateIn() const { return m_rates ? m_rates->In.Average() : 0; }
    int64_t GetRateOut() const { return m_rates ? m_rates->Out.Average() : 0; }
    void ResetInterval()
    {
        IntervalIn = 0;
        IntervalOut = 0;
    }
    // No counter change for 60 seconds or more.
    bool IsIdle() const;
    // Whether the rate meters are held (traffic within the last minute).
    bool HoldsRates() const { return m_rates != nullptr; }
    // The meters themselves, taken up when not held.
    TRateWindow &RateIn() { return Rates().In; }
    TRateWindow &RateOut() { return Rates().Out; }

private:
    // Most connections of a busy machine are quiet, so the two meters (about
    // a kilobyte) are held only while one of them has a second with traffic.
    // A quiet connection keeps just the count of seconds closed, which gives
    // the meters their count back when traffic starts again.
    struct TRates
    {
        TRateWindow In;
        TRateWindow Out;
    };
    TRates &Rates();
    std::unique_ptr<TRates> m_rates;
    int32_t m_closedSeconds = 0; // seconds closed while no meter is held, up to 60
    int32_t m_quietSeconds = 0;  // seconds closed without traffic while held
};

using TConnectionDict = std::unordered_map<uint64_t, std::unique_ptr<TConnectionItem>>;

class TProcessItem
{
public:
    bool Excluded = false;
    QString DisplayName; // file description, else the file name
    QString ImagePath;   // full path of the executable
    uint32_t ProcessId = 0;
    TConnectionDict Connections;

    void GetRates(int64_t &In, int64_t &Out) const;
    void GetIntervalTraffic(uint64_t &In, uint64_t &Out) const;
};

using TProcessDict = std::unordered_map<uint32_t, std::unique_ptr<TProcessItem>>;

// The table of tracked processes. Every access to it, its processes and
// their connections happens between Lock and Unlock, on any thread; a caller
// that also holds the database lock takes the database lock first.
class TProcessTrack
{
public:
    TProcessDict &Lock();
    void Unlock();
    // Removes every process.
    void Clear();

private:
    std::mutex FLock;
    TProcessDict Processes;
};

// The program's process table.
TProcessTrack &ProcessTrack();

// Holds the process table's lock for a scope (or until Release).
class TProcessTrackLock
{
public:
    explicit TProcessTrackLock(TProcessTrack &Track = ProcessTrack()) : m_track(&Track), m_dict(&Track.Lock()) {}
    ~TProcessTrackLock() { Release(); }
    TProcessTrackLock(const TProcessTrackLock &) = delete;
    TProcessTrackLock &operator=(const TProcessTrackLock &) = delete;

    TProcessDict &Processes() const { return *m_dict; }
    void Release()
    {
        if (m_track)
            m_track->Unlock();
        m_track = nullptr;
    }

private:
    TProcessTrack *m_track;
    TProcessDict *m_dict;
};

// The programs the user excluded (PROCESS.EXCLUDED) are read once and kept;
// whoever changes that column (the report's exclude command, a restore) says
// so here, and the next poll reads them again.
void ExcludedProgramsChanged();
uint64_t ExcludedProgramsGeneration();

// Once a minute, after the interval counters were saved: interval counters
// reset, idle connections dropped, then processes without connections. The
// caller holds the table's lock.
void Purge(TProcessDict &Processes);

// A custom range text that does not parse.
class EParserError : public Exception
{
public:
    using Exception::Exception;
};

// Address ranges the user declares as the local network.
class TCustomRanges
{
public:
    // Read without the lock.
    std::atomic<bool> Enabled{false};
    // Set while the program's settings are not in force yet: no connection
    // is judged (the Applications device starts its collector only once the
    // ranges are applied). Parse, unless ValidateOnly, clears it.
    std::atomic<bool> Pending{false};

    // Parses a comma-separated list of "addr/prefix" and "low-high" items.
    // Raises EParserError "Erroneus string: %s" on the first bad item and
    // then changes nothing; unless ValidateOnly, replaces the ranges.
    void Parse(const QString &Text, bool ValidateOnly);
    bool Contains(const TIPAddr &Addr);
    // A copy of the ranges, in text order.
    TIPAddrPairList GetRanges();

private:
    std::mutex FLock;
    TIPAddrPairList Ranges;
};

TCustomRanges &CustomRanges();

// Feeds the process table from the system's connections (one Update a
// second, from the Applications device).
class TProcessCollector
{
public:
    virtual ~TProcessCollector();
    virtual void Update() = 0;
    // A descriptor that turns readable when a connection may have opened
    // since the last CatchUp, or -1 when the source cannot tell. A
    // connection that opens and ends between two Updates would otherwise
    // never be seen with its owner: the device calls CatchUp as soon as this
    // turns readable.
    virtual int OpeningsHandle() { return -1; }
    // Takes in the connections opened since the last Update or CatchUp (and
    // the counters and closings that came with them), without what a poll
    // does once a second.
    virtual void CatchUp() {}
    // Whether this system can serve the platform collector.
    static bool IsSupported();
};

// Whether the collector counts a connection of the program's own between
// these ends: it sees the program's sockets as it sees any other's, so what
// the program measures itself is booked by hand only where it does not.
bool CollectorCountsOwnConnection(const TIPAddr &Local, const TIPAddr &Remote);

// The platform collector (engine/linux/Core.ProcessTrack.Linux); raises
// EDriverError when the system's connection source cannot be opened.
std::unique_ptr<TProcessCollector> CreateProcessCollector();

} // namespace flowtally
