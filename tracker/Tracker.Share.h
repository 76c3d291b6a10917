#pragma once
// One set of kernel programs per cgroup, whichever users' trackers count
// there: the first tracker loads and attaches the set; a later one joins it,
// receiving the set's descriptors (maps, programs, links) over a Unix socket
// and reading the maps itself. Every member holds the links, so the programs
// stay while any member runs.
//
// The set is handed over on the abstract SEQPACKET socket
// "flowtally-set-<cgroup inode>", which anybody in the network namespace
// may bind: nothing is trusted because of the name, nor because of anything
// a peer sends. Each side judges every message it receives by its sender as
// the kernel stamps it (the sender's credentials and a pidfd of it, which a
// relayed or replayed message carries of whoever sent it on), and that
// sender by what the kernel says of the process (Tracker.Peer.h): only a
// genuine tracker is handed the set, and a set is taken only from one.
//
//  - the joiner sends a plain request; the host hands the set over when the
//    request's sender is a genuine tracker and the request carries nothing
//    else;
//  - the host answers with the set's identity (a hash of its kernel object)
//    and the set's descriptors, by name. The joiner takes them only when the
//    answer's sender is a genuine tracker and every map has the expected
//    definition, every program the expected type and name and only maps of
//    the set, and every program is held by a link attached to the joiner's
//    cgroup as expected (or, for the walk, an iterator link).
//
// Neither side talks to a peer with capabilities: the host's exchanges run
// on a thread of their own that holds none, as does the joiner's, whose
// caller waits for it within the bound. Descriptors of anything else that
// arrive on either side, and the connections of refused peers, are closed
// by a thread of their own without capabilities (closing some files waits
// on others: a file system in user space, a socket that lingers), so that
// no peer stalls the host's loop or the joiner's bounded wait. Descriptors
// beyond what a message may carry are left to that thread too: a message
// is first looked at without being taken (MSG_PEEK), so that the kernel
// closes none of them in the receiving thread.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

struct bpf_object;
struct bpf_link;

namespace flowtally::tracker {

class TPeerJudge;

// What a set is: a hash of its kernel object's ELF bytes (Tracker.Share.cpp).
using TSetIdentity = std::array<uint8_t, 32>;
TSetIdentity IdentityOf(const void *Data, size_t Size);

// The abstract socket name (without its leading zero byte) of the set on
// the cgroup of inode Cgroup.
std::string ShareName(uint64_t Cgroup);
// That name as a socket address, Length bytes long.
sockaddr_un ShareAddress(uint64_t Cgroup, socklen_t &Length);

// At most this many descriptors make a set.
constexpr size_t kMaxShared = 64;
// The joiner's whole exchange, and a host's wait for a joiner's request.
constexpr int kShareWaitMs = 2000;
// Connections a host holds at once before their request; more wait in the
// listener's queue (of the same length), and beyond that are refused by the
// kernel.
constexpr size_t kMaxPendingJoiners = 8;

enum class TShareKind : uint8_t { Map = 1, Program = 2, Link = 3 };

// A map as its definition makes it in the kernel.
struct TExpectedMap
{
    std::string Name;
    uint32_t Type = 0;
    uint32_t KeySize = 0;
    uint32_t ValueSize = 0;
    uint32_t MaxEntries = 0;
    uint32_t Flags = 0;
};

// A program, held by a link named like it: attached to the cgroup with
// AttachType, or an iterator (AttachType BPF_TRACE_ITER: the walk).
struct TExpectedProgram
{
    std::string Name;
    uint32_t Type = 0;
    uint32_t AttachType = 0;
};

// What a genuine set holds, exactly.
struct TSetExpectation
{
    TSetIdentity Identity{};
    std::vector<TExpectedMap> Maps;
    std::vector<TExpectedProgram> Programs;
};

// The expectation of an object opened but not loaded, after every setting
// that changes a map's definition: the maps libbpf makes in the kernel
// (its own data sections among them; an inner map's template is none) and
// the programs it loads, each of which must attach to a cgroup or be an
// iterator. False with Why otherwise.
bool ExpectSet(const bpf_object *Object, const TSetIdentity &Identity, TSetExpectation &Out, std::string &Why);

// Descriptors of a set by kind and name, each closed with it.
class TSharedSet
{
public:
    struct TObject
    {
        TShareKind Kind;
        std::string Name;
        int Fd;
    };

    TSharedSet() = default;
    ~TSharedSet() { Clear(); }
    TSharedSet(TSharedSet &&Other) noexcept;
    TSharedSet &operator=(TSharedSet &&Other) noexcept;
    TSharedSet(const TSharedSet &) = delete;
    TSharedSet &operator=(const TSharedSet &) = delete;

    // Takes Fd.
    void Add(TShareKind Kind, std::string Name, int Fd);
    // The descriptor of the object of Kind named Name, or -1.
    int Find(std::string_view Name, TShareKind Kind = TShareKind::Map) const;
    const std::vector<TObject> &Objects() const { return m_objects; }
    void Clear();

private:
    std::vector<TObject> m_objects;
};

// The set of a loaded object whose programs Links hold (cgroup links and the
// walk's iterator link): copies of the maps', programs' and links'
// descriptors, the links named after their programs. False with Why when a
// link holds no program of the object.
bool SetOf(const bpf_object *Loaded, std::span<bpf_link *const> Links, TSharedSet &Out, std::string &Why);

// Hands the set over to the trackers that join it. A member calls TryListen
// once its set is attached (or joined) and then each second, so that while
// any member runs, one of them holds the name; its loop polls PollFds and
// calls OnReadable, which only accepts: the joiners are served by a thread of
// the host's own without capabilities, each within kShareWaitMs of its
// connection.
class TShareHost
{
public:
    using TLog = std::function<void(const std::string &)>;

    // Set (kept by the caller while this lives) is handed over as Identity
    // to the peers Judge (kept too) finds genuine. Log takes a line for each
    // refused joiner (stderr when empty), from the serving thread.
    TShareHost(const TSharedSet &Set, const TSetIdentity &Identity, const TPeerJudge &Judge, TLog Log = {});
    ~TShareHost();
    TShareHost(const TShareHost &) = delete;
    TShareHost &operator=(const TShareHost &) = delete;

    // Takes the set's name on the cgroup of inode Cgroup when nobody holds
    // it; true while this holds it. Cheap: for calling each second.
    bool TryListen(uint64_t Cgroup);
    bool Listening() const { return m_listener >= 0; }

    // The descriptors to poll for reading, added to Fds: the listener, while
    // the serving thread has room for another joiner.
    void PollFds(std::vector<pollfd> &Fds) const;
    // One of them is readable (or hung up).
    void OnReadable(int Fd);

    size_t Served() const;
    size_t Refused() const;
    // Waits until the serving thread holds no connection (tests).
    void WaitIdle() const;

private:
    struct TServer;
    void Accept();

    int m_listener = -1;
    TServer *m_server = nullptr;
};

enum class TJoin {
    NoSet,   // nobody holds the set's name: load a set of one's own
    Joined,  // Out holds the set
    Refused, // the name's holder gave no genuine set: load one's own, and
             // leave the name to its holder
};

// Joins the set on the cgroup of inode Cgroup within kShareWaitMs, taking it
// only from a holder Judge finds genuine, on a thread without capabilities
// whatever the caller holds. Why tells what refused.
TJoin ShareJoin(uint64_t Cgroup, const TSetExpectation &Expected, const TPeerJudge &Judge, TSharedSet &Out,
                std::string &Why);

} // namespace flowtally::tracker
