#include "tracker/Tracker.Flows.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace flowtally::tracker {

namespace {

// A record's owner, ends and closing mark, from a traffic map entry or a seat
// (the kernel writes both with the same fields).
template <typename TSource>
TFlowRecord RecordFrom(uint64_t Cookie, uint64_t In, uint64_t Out, uint32_t Flags, const TSource &Source)
{
    TFlowRecord r{};
    r.Cookie = Cookie;
    r.In = In;
    r.Out = Out;
    r.Pid = (Flags & FT_FLOW_OWNED) ? Source.tgid : 0;
    r.Flags = FlowAddressed | ((Flags & FT_FLOW_CLOSED) ? FlowClosed : 0u) | ((Flags & FT_FLOW_FIRST) ? FlowFirst : 0u);
    std::memcpy(r.Comm, Source.comm, sizeof(r.Comm));
    r.Comm[sizeof(r.Comm) - 1] = 0;
    r.Protocol = Source.protocol;
    r.Family = Source.family;
    r.LocalPort = Source.local_port;
    r.RemotePort = Source.remote_port;
    std::memcpy(r.Local, Source.local, sizeof(r.Local));
    std::memcpy(r.Remote, Source.remote, sizeof(r.Remote));
    return r;
}

} // namespace

TFlowRecord RecordOf(const ft_flow_key &Key, const ft_flow &Flow)
{
    return RecordFrom(Key.cookie, Flow.in, Flow.out, Flow.flags, Flow);
}

TFlowRecord RecordOf(const ft_spill_key &Key, const ft_spill &Spill)
{
    TFlowRecord r{};
    r.In = Spill.in;
    r.Out = Spill.out;
    r.Pid = Key.tgid;
    r.Flags = FlowSpilled | FlowAddressed;
    std::memcpy(r.Comm, Key.comm, sizeof(r.Comm));
    r.Comm[sizeof(r.Comm) - 1] = 0;
    r.Protocol = Key.protocol;
    r.Family = Key.family;
    std::memcpy(r.Local, Key.local, sizeof(r.Local));
    std::memcpy(r.Remote, Key.remote, sizeof(r.Remote));
    return r;
}

void TSeatReader::Prime(const ft_seat *Seats)
{
    for (size_t i = 0; i < m_seen.size(); ++i) {
        const ft_seat &seat = Seats[i];
        const uint64_t cookie = __atomic_load_n(&seat.cookie, __ATOMIC_ACQUIRE);
        if (cookie == 0 || cookie == FT_SEAT_TAKING) {
            m_seen[i] = TSeen();
            continue;
        }
        const uint32_t flags = __atomic_load_n(&seat.flags, __ATOMIC_ACQUIRE);
        const bool closed = flags & (FT_FLOW_CLOSED | FT_SEAT_FINAL);
        m_seen[i] = TSeen{cookie, __atomic_load_n(&seat.in, __ATOMIC_RELAXED), __atomic_load_n(&seat.out, __ATOMIC_RELAXED),
                          flags, true, closed, closed};
    }
}

void TSeatReader::Tag(uint64_t Turn)
{
    for (const uint32_t seat : m_untagged)
        if (m_seen[seat].Closed && m_seen[seat].ClosesAfter == kUntagged)
            m_seen[seat].ClosesAfter = Turn;
    m_untagged.clear();
}

bool TSeatReader::ReadOne(ft_seat &Seat, TSeen &Seen, TFlowRecord &Record, uint32_t &Uid, const uint64_t *Settled,
                          bool &Untagged)
{
    // The kernel opens a seat after filling it in, and marks it final after
    // its last count: the cookie and the flags are read before the rest.
    const uint64_t cookie = __atomic_load_n(&Seat.cookie, __ATOMIC_ACQUIRE);
    if (cookie == 0 || cookie == FT_SEAT_TAKING) {
        Seen = TSeen();
        return false;
    }
    if (Seen.Cookie != cookie)
        Seen = TSeen{cookie, Seat.base_in, Seat.base_out, 0};
    const uint32_t flags = __atomic_load_n(&Seat.flags, __ATOMIC_ACQUIRE);
    // Final: the connection is closed, whether or not the process still
    // holds the socket.
    constexpr uint32_t kClosed = FT_FLOW_CLOSED | FT_SEAT_FINAL;
    if ((flags & kClosed) && !Seen.Closed) {
        Seen.Closed = true;
        Untagged = true;
    }
    // The close waits for the generation of its turn; the bytes do not. The
    // kernel keeps a final seat until its close is told (HeldFrom), but for
    // a tracker it gave up waiting for: what was read of it is booked.
    const bool holdClose = Settled && Seen.Closed && !Seen.CloseTold
                        && (Seen.ClosesAfter == kUntagged || Seen.ClosesAfter >= *Settled);
    // Totals only rise: a reading below the last one books nothing.
    const uint64_t in = std::max<uint64_t>(__atomic_load_n(&Seat.in, __ATOMIC_RELAXED), Seen.In);
    const uint64_t out = std::max<uint64_t>(__atomic_load_n(&Seat.out, __ATOMIC_RELAXED), Seen.Out);
    const bool closing = Seen.Closed && !Seen.CloseTold && !holdClose;
    const bool made = in != Seen.In || out != Seen.Out || closing;
    if (made) {
        const uint32_t told = closing ? (flags | FT_FLOW_CLOSED) : (flags & ~kClosed);
        Record = RecordFrom(cookie, in - Seen.In, out - Seen.Out, told, Seat);
        Uid = Seat.uid;
        // A TCP connection takes its seat when it is established: its first
        // record holds its first bytes.
        if (Seat.protocol == IPPROTO_TCP && !Seen.Told)
            Record.Flags |= FlowFirst;
        Seen.Told = true;
    }
    // A final seat is freed by the kernel programs' clock once every
    // tracker has read it: read again meanwhile, it makes no record.
    if (!holdClose)
        Seen.CloseTold = Seen.Closed;
    Seen.In = in;
    Seen.Out = out;
    Seen.Flags = flags;
    return made;
}

bool TWaitingRecords::TFolded::Fold(const TFlowRecord &Record, size_t Bound)
{
    // The process, its program, the protocol and the two addresses (no
    // ports, no socket).
    std::string key(reinterpret_cast<const char *>(&Record.Pid), sizeof(Record.Pid));
    key.append(Record.Comm, sizeof(Record.Comm));
    key.push_back(char(Record.Protocol));
    key.push_back(char(Record.Family));
    key.append(reinterpret_cast<const char *>(Record.Local), sizeof(Record.Local));
    key.append(reinterpret_cast<const char *>(Record.Remote), sizeof(Record.Remote));
    const auto found = Index.find(key);
    if (found != Index.end()) {
        TFlowRecord &owner = Records[found->second];
        owner.In += Record.In;
        owner.Out += Record.Out;
        return true;
    }
    if (Records.size() >= Bound)
        return false;
    TFlowRecord owner = Record;
    owner.Cookie = 0;
    owner.Flags = FlowSpilled | FlowAddressed;
    owner.LocalPort = owner.RemotePort = 0;
    Index.emplace(std::move(key), Records.size());
    Records.push_back(owner);
    return true;
}

void TWaitingRecords::TFolded::Drop(size_t &Count)
{
    const size_t taken = std::min(Count, Records.size());
    Count -= taken;
    if (taken == 0)
        return;
    Records.erase(Records.begin(), Records.begin() + ptrdiff_t(taken));
    // The index follows the records that stay.
    for (auto it = Index.begin(); it != Index.end();) {
        if (it->second < taken) {
            it = Index.erase(it);
        } else {
            it->second -= taken;
            ++it;
        }
    }
}

bool TWaitingRecords::Add(const TFlowRecord &Record, bool Spilled)
{
    if (!Spilled && m_sockets.size() < m_maxSockets) {
        m_sockets.push_back(Record);
        return true;
    }
    if (m_owners.Fold(Record, m_maxOwners))
        return true;
    TFlowRecord network = Record;
    if (network.Family == 2) {
        network.Remote[0] &= htonl(0xFFFFFF00u);
    } else {
        network.Remote[2] = 0;
        network.Remote[3] = 0;
    }
    return m_networks.Fold(network, m_maxOwners);
}

void TWaitingRecords::Drop(size_t &Sockets, size_t &Owners)
{
    const size_t sockets = std::min(Sockets, m_sockets.size());
    Sockets -= sockets;
    m_sockets.erase(m_sockets.begin(), m_sockets.begin() + ptrdiff_t(sockets));
    m_owners.Drop(Owners);
    m_networks.Drop(Owners);
    // What a busy second took goes back once it is sent, whether or not
    // records stay: the room kept follows what waits.
    KeepRoomFor(m_sockets);
    for (TFolded *folded : {&m_owners, &m_networks}) {
        if (folded->Records.empty()) {
            std::vector<TFlowRecord>().swap(folded->Records);
            folded->Index = {};
        } else if (KeepRoomFor(folded->Records)) {
            folded->Index.rehash(0);
        }
    }
}

bool TWaitingRecords::KeepRoomFor(std::vector<TFlowRecord> &Records)
{
    const size_t size = Records.size();
    if (Records.capacity() <= size + size / 2 + kKeptRoom)
        return false;
    std::vector<TFlowRecord>(Records.begin(), Records.end()).swap(Records);
    return true;
}

std::string KeyOf(uint32_t Number, const char *Comm)
{
    std::string key(reinterpret_cast<const char *>(&Number), sizeof(Number));
    key.append(Comm, strnlen(Comm, FT_COMM_LENGTH));
    return key;
}

TProcessName &TProcessNames::Name(uint32_t Pid, uint32_t Uid, const char *Comm, uint64_t NowMs, bool Again)
{
    char comm[FT_COMM_LENGTH] = {};
    std::memcpy(comm, Comm, strnlen(Comm, FT_COMM_LENGTH - 1));
    auto [it, fresh] = m_names.try_emplace(KeyOf(Pid, comm));
    TProcessName &p = it->second;
    p.UsedAt = NowMs;
    if (!fresh && !Again)
        return p;
    TProcessName read;
    read.Uid = Uid;
    read.UsedAt = NowMs;
    std::memcpy(read.Comm, comm, sizeof(comm));
    bool alive = m_reader(Pid, Uid, read);
    if (alive && std::memcmp(read.Comm, comm, sizeof(comm)) != 0) {
        // It runs another program now: its file is not this one's.
        alive = false;
        read.Path.clear();
        std::memcpy(read.Comm, comm, sizeof(comm));
    }
    if (!fresh && !alive)
        return p; // gone since: what was read while it lived stays
    // A program whose file could not be read is known by the path its name
    // had before, for the same user.
    const std::string key = KeyOf(read.Uid, read.Comm);
    if (read.Path.empty()) {
        if (const auto known = m_programs.find(key); known != m_programs.end())
            read.Path = known->second;
    } else if (m_programs.size() < kMaxPrograms || m_programs.count(key)) {
        m_programs[key] = read.Path;
    }
    const bool same = !fresh && read.Path == p.Path && read.Uid == p.Uid && read.Visible == p.Visible;
    read.Sent = same && p.Sent;
    p = std::move(read);
    return p;
}

TProcessName *TProcessNames::Find(uint32_t Pid, const char *Comm)
{
    const auto it = m_names.find(KeyOf(Pid, Comm));
    return it == m_names.end() ? nullptr : &it->second;
}

void TProcessNames::Prune(uint64_t NowMs)
{
    if (m_names.size() > kMaxProcesses) {
        for (auto it = m_names.begin(); it != m_names.end();)
            it = NowMs - it->second.UsedAt > 60000 ? m_names.erase(it) : std::next(it);
    }
    if (m_names.size() > kMaxProcesses) {
        std::vector<std::pair<uint64_t, std::string>> byUse;
        byUse.reserve(m_names.size());
        for (const auto &[key, name] : m_names)
            byUse.emplace_back(name.UsedAt, key);
        const size_t drop = m_names.size() - kMaxProcesses / 2;
        std::nth_element(byUse.begin(), byUse.begin() + ptrdiff_t(drop), byUse.end());
        for (size_t i = 0; i < drop; ++i)
            m_names.erase(byUse[i].second);
    }
    if (m_programs.size() >= kMaxPrograms)
        m_programs.clear(); // learnt again from the processes that run
}

} // namespace flowtally::tracker
