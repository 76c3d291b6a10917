#include "tracker/Tracker.Flows.h"

#include <cstring>

namespace flowtally::tracker {

void TFlowBook::Begin(uint64_t NowMs)
{
    m_now = NowMs;
    ++m_generation;
}

void TFlowBook::Take(uint64_t Cookie, const ft_flow &Flow)
{
    auto [it, fresh] = m_known.try_emplace(Cookie);
    TKnown &k = it->second;
    if (fresh)
        k.ChangedAt = m_now;
    if (!k.InMap) {
        // A new entry, or one made again after the book deleted it.
        k.InMap = true;
        k.LastIn = k.LastOut = 0;
    }
    if (Flow.in != k.LastIn || Flow.out != k.LastOut)
        k.ChangedAt = m_now;
    // The kernel's counters only grow while the entry lives.
    if (Flow.in >= k.LastIn)
        k.LastIn = Flow.in;
    if (Flow.out >= k.LastOut)
        k.LastOut = Flow.out;
    k.Generation = m_generation;
    k.MapFlags = Flow.flags;
    if ((Flow.flags & FT_FLOW_OWNED) && !k.Owned) {
        k.Owned = true;
        k.Tgid = Flow.tgid;
        k.Uid = Flow.uid;
    }
    if (!k.Protocol) {
        k.Protocol = Flow.protocol;
        k.Family = Flow.family;
    }
    if ((Flow.flags & FT_FLOW_ADDRESSED) && !k.Addressed) {
        k.Addressed = true;
        k.LocalPort = Flow.local_port;
        k.RemotePort = Flow.remote_port;
        std::memcpy(k.Local, Flow.local, sizeof(k.Local));
        std::memcpy(k.Remote, Flow.remote, sizeof(k.Remote));
    }
    if (Flow.flags & FT_FLOW_CLOSED)
        k.Closed = true;
}

void TFlowBook::Deleted(uint64_t Cookie, const ft_flow *Last)
{
    const auto it = m_known.find(Cookie);
    if (it == m_known.end())
        return;
    TKnown &k = it->second;
    // What came between the reading and the deletion counts too.
    if (Last && Last->in > k.LastIn)
        k.LastIn = Last->in;
    if (Last && Last->out > k.LastOut)
        k.LastOut = Last->out;
    k.InMap = false;
    k.BaseIn += k.LastIn;
    k.BaseOut += k.LastOut;
    k.LastIn = k.LastOut = 0;
}

void TFlowBook::Finish(std::vector<TFlowRecord> &Send, std::vector<uint64_t> &Delete)
{
    for (auto it = m_known.begin(); it != m_known.end();) {
        TKnown &k = it->second;
        const uint64_t in = k.BaseIn + k.LastIn;
        const uint64_t out = k.BaseOut + k.LastOut;
        const bool grew = in != k.SentIn || out != k.SentOut;
        const bool counted = in != 0 || out != 0;
        if (grew || (counted && k.Closed && !k.ClosedSent)) {
            TFlowRecord r{};
            r.Cookie = it->first;
            r.In = in;
            r.Out = out;
            r.Pid = k.Owned ? k.Tgid : 0;
            r.Flags = (k.Closed ? FlowClosed : 0u) | (k.Addressed ? FlowAddressed : 0u);
            r.Protocol = k.Protocol;
            r.Family = k.Family;
            r.LocalPort = k.LocalPort;
            r.RemotePort = k.RemotePort;
            std::memcpy(r.Local, k.Local, sizeof(r.Local));
            std::memcpy(r.Remote, k.Remote, sizeof(r.Remote));
            Send.push_back(r);
            k.SentIn = in;
            k.SentOut = out;
            k.ClosedSent = k.Closed;
        }
        const uint64_t quiet = m_now - k.ChangedAt;
        if (k.InMap) {
            // Only what this reading saw: an entry that a partial reading
            // missed may have changed since.
            const bool closedEntry = (k.MapFlags & FT_FLOW_CLOSED) != 0;
            const bool ownedEntry = (k.MapFlags & FT_FLOW_OWNED) != 0;
            if (k.Generation == m_generation
                && ((closedEntry && quiet >= kClosedQuietMs)
                    || (!closedEntry && !ownedEntry && quiet >= kOwnerlessQuietMs)))
                Delete.push_back(it->first);
        } else if (quiet >= kForgetMs || (k.Closed && !counted)) {
            it = m_known.erase(it);
            continue;
        }
        ++it;
    }
}

const TFlowBook::TKnown *TFlowBook::Find(uint64_t Cookie) const
{
    const auto it = m_known.find(Cookie);
    return it == m_known.end() ? nullptr : &it->second;
}

} // namespace flowtally::tracker
