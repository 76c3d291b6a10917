#pragma once
// Per-application tracking on Linux. The kernel's socket table (sock_diag) is
// read once a second: a socket cookie not seen before is a new connection,
// and a TCP socket's tcp_info byte counters (received, acknowledged) are its
// totals. The sock_diag destroy groups report closing sockets with their
// final counters. Sockets are owned by the process whose descriptor table
// holds their inode; the process is known by its executable.
//
// TNetFilterApi is the connection source the collector reads; the system one
// talks to the kernel, tests put a fake in its place.
#include "engine/Core.ProcessTrack.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace flowtally {

class EDriverError : public Exception
{
public:
    using Exception::Exception;
};

// One socket as the kernel's socket table shows it.
struct TSocketInfo
{
    uint64_t Cookie = 0;   // the kernel's socket id, never reused while it runs
    uint32_t Inode = 0;    // 0 while no process holds the socket
    uint8_t Protocol = 0;  // 6 TCP, 17 UDP
    uint8_t State = 0;     // the kernel's TCP state; 0 unknown
    TIPAddr Local;
    TIPAddr Remote;
    uint16_t LocalPort = 0; // host order
    uint16_t RemotePort = 0;
    uint64_t BytesIn = 0;  // tcpi_bytes_received; 0 for UDP
    uint64_t BytesOut = 0; // tcpi_bytes_acked; 0 for UDP
};

using TSocketList = std::vector<TSocketInfo>;
// Socket inode -> owning process id.
using TSocketOwners = std::unordered_map<uint32_t, uint32_t>;

class TNetFilterApi
{
public:
    virtual ~TNetFilterApi();
    // 0 when the socket table answers here, else an errno value.
    virtual int Probe() = 0;
    // Opens the table and joins the destroy groups; 0 or an errno value.
    virtual int Init() = 0;
    virtual void Free() = 0;
    // The TCP sockets that are connecting, connected or closing, and every
    // UDP socket. False when the table could not be read.
    virtual bool GetSockets(TSocketList &Sockets) = 0;

    enum class TListing : uint8_t { Failed, Unchanged, Listed };
    // The TCP sockets that are connecting, connected or closing; UDP sockets
    // may be left out. With SkipUnchanged: Unchanged, with nothing appended,
    // when the source can tell that since its last listing no connection
    // was opened and no segment arrived, so every socket listed then is
    // still as it was. The base lists everything through GetSockets.
    virtual TListing GetTcpSockets(TSocketList &Sockets, bool SkipUnchanged);
    // Every socket, as GetSockets. With ReuseUnchangedTcp the TCP part may
    // be the rows of the last TCP listing when the source can tell, as for
    // GetTcpSockets, that they are still as they were and that none of them
    // has been destroyed since. The base lists everything through GetSockets.
    virtual bool GetAllSockets(TSocketList &Sockets, bool ReuseUnchangedTcp);
    // Appends the sockets destroyed since the last call, with their final
    // counters; never blocks.
    virtual void GetClosedSockets(TSocketList &Sockets) = 0;
    // A descriptor that turns readable when a TCP connection is being opened
    // from here (its first segment leaves), or -1 when the source cannot
    // tell; DrainOpenings makes it wait for the next one. The base has none.
    virtual int OpeningsHandle();
    virtual void DrainOpenings();
    // Finds the owners of the inodes, looking at the Likely processes first.
    virtual void FindOwners(const std::unordered_set<uint32_t> &Inodes, const std::vector<uint32_t> &Likely,
                            TSocketOwners &Owners) = 0;
    virtual bool GetProcessImagePath(uint32_t ProcessId, QString &Path) = 0;
};

// The system's source: sock_diag over netlink, owners from /proc. Its
// netlink sockets belong to the network namespace of the thread that calls
// Init.
std::unique_ptr<TNetFilterApi> CreateNetFilterApi();

// The "install" and "uninstall" switches: there is nothing to register;
// 0 when the socket table answers, else the errno value.
int RegisterDriver(const QString &Name);
int UnRegisterDriver(const QString &Name);

// What a connection of the table keeps for the collector.
class TNetFilterData : public TFlowData
{
public:
    explicit TNetFilterData(bool Valid) : Valid(Valid) {}
    bool Valid; // the poll reads the socket's counters (TCP)
};

// What a network namespace's TCP counters tell of its connections: any
// socket's byte counts change only with a segment received, and a new
// connection only with an open (active or passive).
struct TTcpActivity
{
    uint64_t Opens = 0;    // ActiveOpens + PassiveOpens
    uint64_t Segments = 0; // InSegs
    bool operator==(const TTcpActivity &) const = default;
};
// Reads them from the text of /proc/net/snmp; false when a field is missing.
bool ParseTcpActivity(const char *Text, TTcpActivity &Activity);

// Whether a TCP connection between these ends is counted: with custom ranges,
// unless both ends lie in them; otherwise when either end is public, but not
// between two IPv6 addresses of the same /64 network.
bool IsCountedConnection(const TIPAddr &Local, const TIPAddr &Remote);

class TPlatformProcessCollector : public TProcessCollector
{
public:
    // Raises EDriverError "Driver error: %d" when the source cannot be opened.
    explicit TPlatformProcessCollector(std::unique_ptr<TNetFilterApi> Api);
    ~TPlatformProcessCollector() override;

    // One poll: closed sockets, then the table. New connections are added
    // (those present at the first poll with their counters as the base),
    // counters that grew are fed to their connections, and a tracked socket
    // whose connection the purge dropped is added again with the counters
    // last read as its base. UDP sockets, which carry no byte counts, are
    // listed at the first poll and then at every UdpListingPolls-th; the
    // polls between list TCP only, and only when something changed.
    void Update() override;
    // Between polls: the TCP table when the counters moved, for the
    // connections opened since; no UDP listing, nothing forgotten. Nothing
    // before the first poll, which sets the base.
    void CatchUp() override;
    int OpeningsHandle() override;
    static constexpr unsigned UdpListingPolls = 10;
    static bool IsSupported();

    // Adds a connection (and its process when new) to the table unless the
    // process has one with this id already. Base is the connection's first
    // reading (0 for a new connection). False when the process's executable
    // cannot be found, so it is not tracked.
    bool AddConnection(uint32_t ProcessId, uint64_t ConnectionId, uint8_t Protocol, const TConnectionInfo &ConnInfo,
                       uint64_t BaseIn = 0, uint64_t BaseOut = 0);
    // Final counters of a closed connection when it is in the table; it stays
    // there until purged.
    void CloseConnection(uint32_t ProcessId, uint64_t ConnectionId, uint8_t Protocol, uint64_t In, uint64_t Out);

    bool GetProcessImagePath(uint32_t ProcessId, QString &Path);
    static bool GetFileDescription(const QString &Path, QString &Description);

    bool Initialized = false;

private:
    enum class TSocketState : uint8_t { Tracked, Ignored, Closed };
    // Kept small: one per socket of the machine. Its ends are in every
    // listing and destroy message that names it.
    struct TKnownSocket
    {
        uint64_t LastIn = 0; // counters last read
        uint64_t LastOut = 0;
        uint32_t ProcessId = 0;
        uint32_t Generation = 0; // poll that last listed it
        uint8_t Missing = 0;     // polls in a row it was not listed
        uint8_t Protocol = 0;
        TSocketState State = TSocketState::Tracked;
    };

    // Adds the connection when missing (with the counters last read as its
    // base), then feeds the new counters. Table lock held.
    void Feed(TProcessDict &Processes, const TSocketInfo &Socket, TKnownSocket &Known);
    // Final counters of a destroyed socket; it is not listed again.
    void CloseLocked(TProcessDict &Processes, const TSocketInfo &Socket, TKnownSocket &Known);
    bool AddLocked(TProcessDict &Processes, uint32_t ProcessId, uint64_t ConnectionId, uint8_t Protocol,
                   const TConnectionInfo &ConnInfo, uint64_t BaseIn, uint64_t BaseOut);
    void TakeNewSockets(const TSocketList &Fresh);
    // Drops what the last listing (with UDP sockets or without) should have
    // shown for some polls and did not.
    void Forget(bool WithUdp);
    // Update (Regular) or CatchUp.
    void Poll(bool Regular);

    std::unique_ptr<TNetFilterApi> m_api;
    std::unordered_map<uint64_t, TKnownSocket> m_known;
    TSocketList m_sockets; // reused buffers: a poll allocates nothing once warm
    TSocketList m_closed;
    TSocketList m_fresh;
    uint32_t m_generation = 0;
    unsigned m_pollsSinceUdp = 0;
    bool m_firstPoll = true;
    bool m_awaitingInode = false; // a counted socket waits in a listener's queue
};

} // namespace flowtally
