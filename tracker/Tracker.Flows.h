#pragma once
// The tracker's book of sockets: what each poll of the kernel's flows map
// changed, which flows go to the program, and which map entries may go.
//
// A socket's totals never fall: an entry the tracker deletes (a closed socket
// whose last packets are out, or an ownerless one idle for two minutes) keeps
// its counts here, and a new entry for the same cookie (a closed socket's
// late retransmission, an idle socket that speaks again) adds to them.
#include "tracker/Tracker.Protocol.h"
#include "tracker/Tracker.Shared.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace flowtally::tracker {

class TFlowBook
{
public:
    // A closed socket's entry goes once it has been quiet this long: TCP
    // still sends what was left in its buffer after the close.
    static constexpr uint64_t kClosedQuietMs = 3000;
    // An entry without a known owner (no close will mark it) goes once quiet
    // this long; its counts stay here.
    static constexpr uint64_t kOwnerlessQuietMs = 120000;
    // A socket whose entry is gone is forgotten after this long.
    static constexpr uint64_t kForgetMs = 600000;

    // One poll: Begin, Take for every entry of the map, then Finish.
    void Begin(uint64_t NowMs);
    void Take(uint64_t Cookie, const ft_flow &Flow);
    // Appends the flows to send (Pid is the creating process's id, 0 when
    // not known) and the cookies whose map entries may be deleted.
    void Finish(std::vector<TFlowRecord> &Send, std::vector<uint64_t> &Delete);
    // An entry was deleted; Last is what it held when it went (null when it
    // was gone already). Its counts stay in the book.
    void Deleted(uint64_t Cookie, const ft_flow *Last);

    size_t Size() const { return m_known.size(); }

    struct TKnown
    {
        uint64_t BaseIn = 0; // counts of entries deleted before
        uint64_t BaseOut = 0;
        uint64_t LastIn = 0; // the map entry's counts at the last reading
        uint64_t LastOut = 0;
        uint64_t SentIn = 0;
        uint64_t SentOut = 0;
        uint64_t ChangedAt = 0;
        uint32_t Tgid = 0;
        uint32_t Uid = 0;
        uint32_t Generation = 0;
        uint32_t MapFlags = 0; // of the entry as last read
        bool InMap = false;
        bool Owned = false;
        bool Addressed = false;
        bool Closed = false;
        bool ClosedSent = false;
        uint8_t Protocol = 0;
        uint8_t Family = 0;
        uint16_t LocalPort = 0;
        uint16_t RemotePort = 0;
        uint32_t Local[4] = {};
        uint32_t Remote[4] = {};
    };
    const TKnown *Find(uint64_t Cookie) const;

private:
    std::unordered_map<uint64_t, TKnown> m_known;
    uint64_t m_now = 0;
    uint32_t m_generation = 0;
};

} // namespace flowtally::tracker
