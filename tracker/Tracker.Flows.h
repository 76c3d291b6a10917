#pragma once
// The tracker's user-space bookkeeping, kept free of the kernel so that it
// can be tested: what a traffic map entry becomes in the answer, and the
// names of the processes that own sockets.
//
// The tracker keeps nothing of a socket between polls: every entry of the
// kernel's traffic maps is what moved since the last poll, and goes with it.
// What it keeps is a name per process, within a fixed bound.
#include "tracker/Tracker.Protocol.h"
#include "tracker/Tracker.Shared.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace flowtally::tracker {

// The answer's record of a traffic map entry (Pid as the kernel gave it).
TFlowRecord RecordOf(const ft_flow_key &Key, const ft_flow &Flow);
// The answer's record of a spill entry: the owner's bytes of sockets that
// found the traffic map full (Cookie 0).
TFlowRecord RecordOf(const ft_spill_key &Key, const ft_spill &Spill);

// The hooks' fields of a seat fill its first cache line.
static_assert(sizeof(ft_seat) == 128 && offsetof(ft_seat, tgid) == 64);

// The seat table as the tracker reads it (Tracker.Shared.h): what each
// seat's socket moved since the last read becomes a record, with the
// socket's own cookie and, for UDP, the seat's remote address. Nothing is
// written: the kernel programs' clock frees a final seat once every tracker
// has read it and told its close (FT_WAIT_TURNS). The tracker keeps the
// totals it read last of each seat: a fixed table.
class TSeatReader
{
public:
    explicit TSeatReader(size_t Count) : m_seen(Count) {}

    // Reads the seats (Seats[0, Count), shared with the kernel); calls Take
    // with each record and the owner's user id. Returns the records made.
    // With Settled (the traffic maps' generations below it have been read),
    // a seat's close is told only once the generation of the turn it was
    // seen in has been read (Tag): the socket's records there go first, as
    // the program forgets a socket at its close.
    template <typename TTake>
    size_t Read(ft_seat *Seats, TTake Take, const uint64_t *Settled = nullptr)
    {
        size_t made = 0;
        m_heldFrom = ~0ull;
        for (size_t i = 0; i < m_seen.size(); ++i) {
            TFlowRecord record;
            uint32_t uid = 0;
            bool untagged = false;
            if (ReadOne(Seats[i], m_seen[i], record, uid, Settled, untagged)) {
                Take(record, uid);
                ++made;
            }
            if (untagged)
                m_untagged.push_back(uint32_t(i));
            const TSeen &seen = m_seen[i];
            if (seen.Closed && !seen.CloseTold && (seen.Flags & FT_SEAT_FINAL))
                m_heldFrom = std::min<uint64_t>(m_heldFrom, __atomic_load_n(&Seats[i].final_tick, __ATOMIC_RELAXED));
        }
        return made;
    }

    // The earliest turn at which a seat whose close the last Read holds back
    // was marked final (~0 when none): the seat must stay until the close
    // is told.
    uint64_t HeldFrom() const { return m_heldFrom; }

    // The turn of the kernel's clock, read after the last Read: the closes
    // that Read saw came within it or before.
    void Tag(uint64_t Turn);

    // Takes the seats' totals as they are now as read: a tracker that
    // joins programs counting already books what moves from then on.
    void Prime(const ft_seat *Seats);

private:
    static constexpr uint64_t kUntagged = ~0ull;
    struct TSeen
    {
        uint64_t Cookie = 0;
        uint64_t In = 0;
        uint64_t Out = 0;
        uint32_t Flags = 0;       // as read last: they are only ever added to
        bool Told = false;        // a record was made of the seat's socket
        bool Closed = false;      // the close was seen
        bool CloseTold = false;   // and told
        uint64_t ClosesAfter = kUntagged; // the turn it was seen in
    };
    // True when the seat gives a record (Record and its owner's Uid set);
    // Untagged when it saw the seat's close first.
    static bool ReadOne(ft_seat &Seat, TSeen &Seen, TFlowRecord &Record, uint32_t &Uid, const uint64_t *Settled,
                        bool &Untagged);

    std::vector<TSeen> m_seen;
    std::vector<uint32_t> m_untagged; // seats whose close the last Read saw first
    uint64_t m_heldFrom = ~0ull;
};

// The records read from the kernel that wait for the program's next
// answer: the tracker reads on the kernel programs' clock, whether or not
// the program asks. Within a fixed bound, as the kernel keeps its maps: a
// socket's record that finds no room is folded into its owner's record by
// its ends, and one that finds no room there into its owner's by the
// remote address's network (its /24, or /64 for IPv6); what finds no room
// there either is lost, told per user.
class TWaitingRecords
{
public:
    TWaitingRecords(size_t MaxSockets, size_t MaxOwners) : m_maxSockets(MaxSockets), m_maxOwners(MaxOwners) {}

    // A socket's record (Spilled false) or an owner's (a spill record).
    // False when it was lost.
    bool Add(const TFlowRecord &Record, bool Spilled);
    // Calls Visit with each of the first Sockets socket records and Owners
    // owner records, oldest first (those that Drop with the same counts
    // drops).
    template <typename TVisit>
    void ForEach(size_t Sockets, size_t Owners, TVisit Visit) const
    {
        for (size_t i = 0; i < std::min(Sockets, m_sockets.size()); ++i)
            Visit(m_sockets[i]);
        for (const TFolded *folded : {&m_owners, &m_networks}) {
            const size_t count = std::min(Owners, folded->Records.size());
            for (size_t i = 0; i < count; ++i)
                Visit(folded->Records[i]);
            Owners -= count;
        }
    }
    // Drops up to Sockets socket records and Owners owner records, oldest
    // first; lowers Sockets and Owners by what it dropped.
    void Drop(size_t &Sockets, size_t &Owners);
    size_t Sockets() const { return m_sockets.size(); }
    size_t Owners() const { return m_owners.Records.size() + m_networks.Records.size(); }
    // Records there is room for without growing (what the waiting records
    // hold of memory).
    size_t Room() const
    {
        return m_sockets.capacity() + m_owners.Records.capacity() + m_networks.Records.capacity();
    }
    // Room kept beyond what waits after a take, for the next second's records.
    static constexpr size_t kKeptRoom = 1024;

private:
    // Owners' records by a key, each found again until it is taken.
    struct TFolded
    {
        std::vector<TFlowRecord> Records;
        std::unordered_map<std::string, size_t> Index; // into Records

        bool Fold(const TFlowRecord &Record, size_t Bound);
        void Drop(size_t &Count);
    };

    // Gives back the room beyond what Records hold and half again (at
    // least kKeptRoom); true when it did.
    static bool KeepRoomFor(std::vector<TFlowRecord> &Records);

    size_t m_maxSockets;
    size_t m_maxOwners;
    std::vector<TFlowRecord> m_sockets;
    TFolded m_owners;   // by the ends
    TFolded m_networks; // by the remote address's network
};

// A number (a process or user id) and a command name (at most 16 bytes with
// its zero), as one key: a process as it ran one program.
std::string KeyOf(uint32_t Number, const char *Comm);

// A process as /proc shows it to the user.
struct TProcessName
{
    uint32_t Uid = 0;
    bool Visible = false; // /proc shows it to the user
    bool Sent = false;    // the program has its record
    uint64_t UsedAt = 0;
    char Comm[FT_COMM_LENGTH] = {};
    std::string Path; // empty: not found (the program books it by Comm)
};

class TProcessNames
{
public:
    // Processes named at once; beyond that, those unused for a minute go,
    // then the least recently used.
    static constexpr size_t kMaxProcesses = 16384;
    // Programs' paths by user and command name, for processes that ended
    // before their path could be read.
    static constexpr size_t kMaxPrograms = 4096;

    // Reads what /proc shows of a process: fills Path (empty when it cannot
    // be read), Visible, and Comm when /proc has it; false when the process
    // is gone.
    using TReader = std::function<bool(uint32_t Pid, uint32_t Uid, TProcessName &Name)>;
    explicit TProcessNames(TReader Reader) : m_reader(std::move(Reader)) {}

    // The process as it ran the program the kernel named (Comm, at most 16
    // bytes with its zero): looked up when it is new, or again when Again
    // says so (a new announcement). A process that runs another program now
    // is not named by that program's file.
    TProcessName &Name(uint32_t Pid, uint32_t Uid, const char *Comm, uint64_t NowMs, bool Again = false);
    // The process as named under Comm, or null.
    TProcessName *Find(uint32_t Pid, const char *Comm);
    void Prune(uint64_t NowMs);
    size_t Size() const { return m_names.size(); }
    size_t Programs() const { return m_programs.size(); }

private:
    TReader m_reader;
    std::unordered_map<std::string, TProcessName> m_names; // pid + comm
    std::unordered_map<std::string, std::string> m_programs; // uid + comm -> path
};

} // namespace flowtally::tracker
