/*
 * Keeps a table of processes with their connections and turns the counters a collector reads into
 * interval bytes and per-second rates. UpdateTotals or AddTraffic takes the counters in,
 * ShiftRates closes each second, and Purge drops idle entries once the interval counters have been
 * saved. The table is reached between Lock and Unlock; the user's address ranges have a lock of
 * their own, and the tick source and the excluded-programs generation are atomics.
 */
#include "engine/Core.ProcessTrack.h"

#include "engine/Core.Common.h"
#include "engine/General.Lang.h"

#include <arpa/inet.h>

#include <atomic>
#include <ctime>
#include <vector>

namespace flowtally {

namespace {

uint64_t SystemTick()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::atomic<TTickSource> g_tickSource{&SystemTick};

// The address with every bit after the first Prefix ones cleared (Low) or
// set (High).
void PrefixRange(const TIPAddr &addr, int prefix, TIPAddr &low, TIPAddr &high)
{
    low = addr;
    high = addr;
    if (addr.Family == kFamilyIPv4) {
        const uint32_t host = ntohl(addr.IPv4);
        // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 8
        // gives mask 0xFF000000: the low end clears the last three bytes, the high end sets them.
        const uint32_t mask = prefix == 0 ? 0u : 0xFFFFFFFFu << (32 - prefix);
        low.IPv4 = htonl(host & mask);
        high.IPv4 = htonl(host | ~mask);
        return;
    }
    // Bit 0 is the top bit of byte 0, so prefix 10 starts at byte 1 with mask 0x20. Prefix 128
    // skips the loop and both ends stay the address itself.
    for (int bit = prefix; bit < 128; ++bit) {
        const uint8_t m = static_cast<uint8_t>(0x80u >> (bit % 8));
        low.IPv6.Bytes[bit / 8] &= static_cast<uint8_t>(~m);
        high.IPv6.Bytes[bit / 8] |= m;
    }
}

bool ParseRangeItem(const QString &item, TIPAddrPair &pair)
{
    const qsizetype slash = item.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        TIPAddr addr;
        if (!StrToIP(TrimBlanks(item.left(slash)), addr))
            return false;
        bool ok = false;
        const int prefix = TrimBlanks(item.mid(slash + 1)).toInt(&ok, 10);
        // A negative prefix would name no range at all: refused like a too long one.
        if (!ok || prefix < 0 || prefix > (addr.Family == kFamilyIPv4 ? 32 : 128))
            return false;
        PrefixRange(addr, prefix, pair.Low, pair.High);
    } else {
        const qsizetype dash = item.indexOf(QLatin1Char('-'));
        if (dash < 0)
            return false;
        if (!StrToIP(TrimBlanks(item.left(dash)), pair.Low) || !StrToIP(TrimBlanks(item.mid(dash + 1)), pair.High))
            return false;
    }
    return IsValidAddrPair(pair);
}

} // namespace

void SetTickSource(TTickSource Source)
{
    g_tickSource.store(Source ? Source : &SystemTick);
}

uint64_t CurrentTick()
{
    return g_tickSource.load()();
}

namespace {
std::atomic<uint64_t> g_excludedGeneration{1};
} // namespace

void ExcludedProgramsChanged()
{
    g_excludedGeneration.fetch_add(1);
}

uint64_t ExcludedProgramsGeneration()
{
    return g_excludedGeneration.load();
}

TFlowData::~TFlowData() = default;

TConnectionItem::TConnectionItem(std::unique_ptr<TFlowData> FlowData, const TConnectionInfo &ConnInfo)
    : FlowData(std::move(FlowData)), ConnInfo(ConnInfo)
{
}

// The first reading only sets the base, as bytes from before it cannot be placed in an interval.
// Readings of 1000, 1500, 200 and 300 add 0, 500, 0 and 100.
void TConnectionItem::UpdateTotals(uint64_t NewIn, uint64_t NewOut)
{
    if (LastUpdate != 0 && NewIn > LastIn) {
        const uint64_t d = NewIn - LastIn;
        IntervalIn += d;
        Rates().In.Add(static_cast<int64_t>(d));
    }
    LastIn = NewIn;
    if (LastUpdate != 0 && NewOut > LastOut) {
        const uint64_t d = NewOut - LastOut;
        IntervalOut += d;
        Rates().Out.Add(static_cast<int64_t>(d));
    }
    LastOut = NewOut;
    // Set last, as both tests above need to know whether an earlier reading exists.
    LastUpdate = CurrentTick();
}

void TConnectionItem::AddTraffic(uint64_t DeltaIn, uint64_t DeltaOut)
{
    IntervalIn += DeltaIn;
    IntervalOut += DeltaOut;
    if (DeltaIn != 0 || DeltaOut != 0) {
        TRates &rates = Rates();
        rates.In.Add(static_cast<int64_t>(DeltaIn));
        rates.Out.Add(static_cast<int64_t>(DeltaOut));
    }
    LastUpdate = CurrentTick();
}

TConnectionItem::TRates &TConnectionItem::Rates()
{
    if (!m_rates) {
        m_rates = std::make_unique<TRates>();
        m_rates->In.Count = m_closedSeconds;
        m_rates->Out.Count = m_closedSeconds;
        m_quietSeconds = 0;
    }
    return *m_rates;
}

void TConnectionItem::ShiftRates(int64_t &In, int64_t &Out)
{
    if (!m_rates) {
        In = 0;
        Out = 0;
        if (m_closedSeconds < TRateWindow::kSlots - 1)
            ++m_closedSeconds;
        return;
    }
    m_rates->In.Shift(In);
    m_rates->Out.Shift(Out);
    m_quietSeconds = In == 0 && Out == 0 ? m_quietSeconds + 1 : 0;
    // Every completed second is zero again: the meters read as empty ones.
    if (m_quietSeconds >= TRateWindow::kSlots - 1) {
        // One count is enough for both meters, as they are shifted together; Rates hands it to
        // both when traffic returns.
        m_closedSeconds = m_rates->In.Count;
        m_rates.reset();
    }
}

bool TConnectionItem::IsIdle() const
{
    const uint64_t now = CurrentTick();
    // A connection that was never updated is not idle. Testing now > LastUpdate keeps the unsigned
    // difference from wrapping. A gap of 59999 ms is still active, 60000 ms is idle.
    return LastUpdate != 0 && now > LastUpdate && now - LastUpdate > 59999;
}

void TProcessItem::GetRates(int64_t &In, int64_t &Out) const
{
    In = 0;
    Out = 0;
    for (const auto &[id, conn] : Connections) {
        In += conn->GetRateIn();
        Out += conn->GetRateOut();
    }
}

void TProcessItem::GetIntervalTraffic(uint64_t &In, uint64_t &Out) const
{
    In = 0;
    Out = 0;
    for (const auto &[id, conn] : Connections) {
        In += conn->IntervalIn;
        Out += conn->IntervalOut;
    }
}

// The reference may be used only until Unlock. The mutex is not recursive, so a thread that holds
// it must not call Lock or Clear.
TProcessDict &TProcessTrack::Lock()
{
    FLock.lock();
    return Processes;
}

void TProcessTrack::Unlock()
{
    FLock.unlock();
}

void TProcessTrack::Clear()
{
    TProcessDict gone;
    {
        std::lock_guard lock(FLock);
        gone.swap(Processes);
    }
    // Freed outside the lock: a flow binding may take its time to let go.
}

TProcessTrack &ProcessTrack()
{
    static TProcessTrack track;
    return track;
}

// The bytes of a dropped connection leave the process's sums with it, so they must have been saved
// before.
void Purge(TProcessDict &Processes)
{
    // Ids are collected first because erasing the current element would invalidate the iterator of
    // the range-for loop.
    std::vector<uint64_t> idle;
    for (auto &[pid, process] : Processes) {
        idle.clear();
        for (auto &[id, conn] : process->Connections) {
            conn->ResetInterval();
            if (conn->IsIdle())
                idle.push_back(id);
        }
        if (idle.size() == process->Connections.size())
            process->Connections.clear();
        else
            for (const uint64_t id : idle)
                process->Connections.erase(id);
    }
    std::vector<uint32_t> empty;
    for (const auto &[pid, process] : Processes)
        if (process->Connections.empty())
            empty.push_back(pid);
    for (const uint32_t pid : empty)
        Processes.erase(pid);
}

// Items go to a local list first, so an error leaves the ranges in force as they were. Blank text
// is valid and yields no ranges, but an empty item, as after a trailing comma, is refused.
void TCustomRanges::Parse(const QString &Text, bool ValidateOnly)
{
    TIPAddrPairList parsed;
    const QString text = TrimBlanks(Text);
    if (!text.isEmpty()) {
        for (const QString &item : text.split(QLatin1Char(','))) {
            TIPAddrPair pair;
            if (!ParseRangeItem(item, pair))
                throw EParserError(Lang().Translate(QStringLiteral("Erroneus string: %s")).replace(QStringLiteral("%s"), item));
            parsed.push_back(pair);
        }
    }
    if (ValidateOnly)
        return;
    std::lock_guard lock(FLock);
    Ranges = std::move(parsed);
    // Pending is cleared last, so a reader without the lock that sees it cleared by the first
    // Parse also finds Enabled already set to match the ranges.
    Enabled.store(!Ranges.empty());
    Pending.store(false);
}

bool TCustomRanges::Contains(const TIPAddr &Addr)
{
    std::lock_guard lock(FLock);
    for (const TIPAddrPair &pair : Ranges)
        if (InAddrRange(Addr, pair.Low, pair.High))
            return true;
    return false;
}

// Copied under the lock, so the caller can walk the list while Parse replaces the original.
TIPAddrPairList TCustomRanges::GetRanges()
{
    std::lock_guard lock(FLock);
    return Ranges;
}

TCustomRanges &CustomRanges()
{
    static TCustomRanges ranges;
    return ranges;
}

TProcessCollector::~TProcessCollector() = default;

} // namespace flowtally
