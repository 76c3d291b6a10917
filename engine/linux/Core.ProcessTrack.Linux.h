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
#include "engine/Core.ProcessTrack.Platform.h"
#include "engine/Core.ProcessTrack.h"
#include "tracker/Tracker.Protocol.h"
#include "tracker/Tracker.Shared.h"

#include <QString>

#include <string>

#include <cstdint>
#include <functional>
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

// The address of a socket's end as sock_diag and the tracker give it
// (network order, IPv4 in the first word); an IPv4-mapped IPv6 address is
// the IPv4 address.
TIPAddr SocketAddress(uint8_t Family, const uint32_t *Words);

// Adds a connection to the locked table, with its process (named after Path)
// when that is new, unless the process has a connection with this id
// already; Base is the connection's first reading (0: counted from its start),
// which its own counters are booked up to.
void TrackConnection(TProcessDict &Processes, uint32_t ProcessId, const QString &Path, uint64_t ConnectionId,
                     uint8_t Protocol, const TConnectionInfo &ConnInfo, uint64_t BaseIn, uint64_t BaseOut);

// What a connection of the table keeps for the collector.
class TNetFilterData : public TFlowData
{
public:
    explicit TNetFilterData(bool Valid, bool OwnCounts = false) : Valid(Valid), OwnCounts(OwnCounts) {}
    bool Valid; // the poll reads the socket's counters (TCP)
    // The connection's LastIn and LastOut are its socket's own counters (as
    // the socket table shows them) and it is booked up to them: a listing
    // that takes it over counts on from there. Otherwise a listing that
    // takes it over counts from its own first reading.
    bool OwnCounts;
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

// A TCP connection's payload from the kernel's counts (tcpi_bytes_received,
// tcpi_bytes_acked) in State, which hold one sequence number for the SYN and
// one for each FIN: the bytes acknowledged hold this side's SYN when it
// opened the connection (not when it accepted it) and its FIN once
// acknowledged; the bytes received hold the peer's FIN once it came in. A
// closed (destroyed) connection is taken as ended by both FINs.
void TcpPayload(uint8_t State, bool Accepted, uint64_t &In, uint64_t &Out);

// Whether a TCP connection between these ends is counted: with custom ranges,
// unless both ends lie in them; otherwise when either end is public, but not
// between two IPv6 addresses of the same /64 network.
bool IsCountedConnection(const TIPAddr &Local, const TIPAddr &Remote);

// What the program needs of a collector that is not the tracker's: the
// connections that socket listing cannot count.
class TPlatformProcessCollector : public TProcessCollector
{
public:
    // Raises EDriverError "Driver error: %d" when the source cannot be opened.
    // A collector that owns the table empties it when it goes; one that
    // stands in for another while that one cannot count leaves it (with the
    // bytes not yet stored) to its owner.
    enum class TTable : uint8_t { Owned, Borrowed };
    explicit TPlatformProcessCollector(std::unique_ptr<TNetFilterApi> Api, TTable Table = TTable::Owned);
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

    // From now on counts only the connections it counts now, to their close:
    // sockets it has not seen are left to another collector.
    void Retire() { m_retired = true; }
    // A TCP connection that the collector this one stands in for knew of:
    // open when it began (Booked false), or told of since. Booked: what it
    // moved from its establishment was told, In and Out bytes of it, though
    // not in a row of its own (its process's row of the sockets not shown
    // one by one has them, or the table forgot it while it was quiet).
    struct TKnownConnection
    {
        uint64_t Cookie = 0;
        uint64_t In = 0;
        uint64_t Out = 0;
        bool Booked = false;
    };
    // Standing in for a collector that counted every TCP connection from its
    // establishment except those open when it began (Known: those and the
    // ones it told of, sorted by cookie). At the first poll a connection the
    // table has no row of is taken from what was told of it when it was told
    // of from its start, from its first reading when it was open before, and
    // from its start when it is not among them: counted by that one from its
    // establishment with nothing of it told yet.
    void TakeNewFromStart(std::vector<TKnownConnection> Known);
    // Whether it counts the TCP connection with this cookie, or counted it to
    // its close a few polls ago.
    bool Tracks(uint64_t Cookie) const;
    // Whether it counts (or has just counted) any TCP connection; a UDP
    // socket carries no counts of its own.
    bool TracksAny() const;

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

    enum class TKnownState : uint8_t { Tracked, Ignored, Closed };

    // Rows of single connections that the listing adds to the table, at
    // most: beyond them a connection's bytes go to its process's row of the
    // sockets not shown one by one (kFoldedRow), so that the table's memory
    // keeps its bound however many connections the machine holds.
    static constexpr size_t kMaxListedRows = 4096;
    static constexpr uint64_t kFoldedRow = ~uint64_t(0);

private:
    TTable m_table = TTable::Owned;
    using TSocketState = TKnownState;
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
        bool Folded = false; // counted in its process's row of sockets not shown one by one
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
    bool m_retired = false;
    bool m_newFromStart = false;                 // TakeNewFromStart, until the first poll that lists
    std::vector<TKnownConnection> m_openBefore; // sorted by cookie
};

// ---------------------------------------------------------------------------
// The tracker (tracker/): the small privileged program that counts every
// socket's payload in the kernel. The program starts it when per-application
// tracking starts and ends it with the collector.

// A process as the tracker names it.
struct TTrackerProcess
{
    uint32_t Uid = 0;
    QString Path; // empty when the user may not see which program it is
    QString Comm; // the kernel's command name
    std::string RawComm; // as the kernel gave it
};

// One answer of the tracker.
struct TTrackerAnswer
{
    std::vector<std::pair<uint32_t, TTrackerProcess>> Processes;
    std::vector<tracker::TFlowRecord> Flows;
    uint64_t NotCounted = 0;  // bytes, since the tracker started
    uint64_t SocketsLost = 0; // sockets, since the tracker started
    uint64_t EventsLost = 0;  // process announcements its ring had no room for, since it started
    std::vector<tracker::TLoss> Losses; // per user, since the last poll
};

// Tells what the tracker could not book, per user, as it happens: a user's
// first loss at once, then what was lost since at most once a minute while
// the losses go on. Holds at most the users of one answer plus those told
// within the last minute.
class TLossTeller
{
public:
    static constexpr uint64_t kQuietMs = 60000;
    using TTell = std::function<void(uint32_t Uid, uint64_t Bytes, uint64_t Sockets)>;
    explicit TLossTeller(TTell Tell) : m_tell(std::move(Tell)) {}

    void Take(const std::vector<tracker::TLoss> &Losses, uint64_t NowMs);
    size_t Size() const { return m_users.size(); }

private:
    struct TUser
    {
        uint64_t Bytes = 0;
        uint64_t Sockets = 0;
        uint64_t ToldAt = 0;
        bool Told = false;
    };
    TTell m_tell;
    std::unordered_map<uint32_t, TUser> m_users;
};

// Where the tracker is installed by the "install" switch.
QString InstalledTrackerPath();

// What helps when the tracker cannot count: the line the notice ends with.
enum class TTrackerHelp : uint8_t {
    None,
    Install,   // install it (the command)
    NewLogin,  // a new group membership needs a new login, or newgrp
    Reinstall, // install it again (its capabilities are gone or out of date)
    AddToGroup, // an administrator adds the user to the group (the command),
                // then a new login or newgrp
};

// Whether the user is named in the tracker's group (or has it as primary
// group) while this process does not carry it: the membership was given
// after the login. Replaceable for tests.
std::function<bool()> &TrackerMembershipPending();

class TTrackerChannel
{
public:
    // Starts the tracker found at Path with one end of a socket pair; null
    // with Reason (a sentence for the user) when it cannot be started.
    // Cgroup, when not empty, is passed on (root only: the tests' own cgroup).
    static std::unique_ptr<TTrackerChannel> Start(const QString &Path, const QString &Cgroup, QString &Reason,
                                                  TTrackerHelp *Help = nullptr);
    // Talks over Fd (one end of a SOCK_SEQPACKET pair) to a tracker that is
    // not a child process (the tests' stand-in); the channel owns Fd.
    explicit TTrackerChannel(int Fd, pid_t Child = -1);
    ~TTrackerChannel();
    TTrackerChannel(const TTrackerChannel &) = delete;
    TTrackerChannel &operator=(const TTrackerChannel &) = delete;

    // Waits at most TimeoutMs for the tracker to say it counts; false with
    // Reason when it failed or said nothing.
    bool WaitReady(int TimeoutMs, QString &Reason);
    // One poll. False with Reason when the tracker is gone or its answer is
    // not one (a wrong size, kind or count, a path too long, more records
    // than a poll can have): the channel is then closed.
    bool Poll(TTrackerAnswer &Answer, QString &Reason);
    // Both waits end early, false and the channel closed, when the calling
    // thread's cancel token is stopped or the program ends
    // (General.Cancel.h); Stopped then tells so.
    bool Stopped() const { return m_stopped; }

    // The stage at which the tracker said it failed, 0 when it did not.
    uint32_t FailedStage() const { return m_failedStage; }
    // The tracker's process, -1 when it is not a child or has ended.
    pid_t Child() const { return m_child; }

    // An answer may name at most this many flows and processes.
    static constexpr size_t kMaxFlows = size_t(FT_MAX_FLOWS) + size_t(FT_MAX_SPILL);
    static constexpr int kAnswerTimeoutMs = 10000;
    // Once its end of the pair is closed, the tracker is given this long to
    // end before it is killed.
    static constexpr int kEndWaitMs = 300;

private:
    bool Receive(std::vector<char> &Message, int TimeoutMs, QString &Reason);
    void Close();

    int m_fd = -1;
    pid_t m_child = -1;
    uint32_t m_failedStage = 0;
    bool m_stopped = false;
    std::vector<char> m_message;
};

// The collector over the tracker. Each answer carries what every socket
// moved since the last poll: it is booked to the socket's connection while
// the socket is open (the Connection Monitor shows its rates), and to its
// process's closed-sockets connection once the process has released it, so
// that nothing is kept per closed socket. Sockets whose creator the tracker
// does not know (made before it started) get their owner from the socket
// table and /proc, as the listing collector finds owners. When the tracker
// fails, it is started again (with a growing pause, a few times); meanwhile
// the listing collector counts what it can.
class TTrackerCollector : public TProcessCollector
{
public:
    // Start makes a new tracker (null with a reason when it cannot); none:
    // a tracker that ends is not started again.
    using TStarter = std::function<std::unique_ptr<TTrackerChannel>(QString &Reason)>;
    explicit TTrackerCollector(std::unique_ptr<TTrackerChannel> Channel, TStarter Start = {});
    ~TTrackerCollector() override;

    void Update() override;
    int OpeningsHandle() override;
    void CatchUp() override;

    // Takes one answer into the process table (Update's work after the poll).
    void Take(const TTrackerAnswer &Answer);
    // The listing collector that took over, or null.
    TPlatformProcessCollector *Fallback() const { return m_fallback.get(); }
    // Whether the tracker counts.
    bool Counting() const { return m_ready && !m_fallback; }

    // The connection of a process that holds what its released sockets moved,
    // and the sockets beyond kMaxSocketRows.
    static constexpr uint64_t kClosedSockets = ~uint64_t(0);
    static constexpr int kReadyTimeoutMs = 20000;
    // A tracker that ends is started again after 5 s, then 10, 20 ... at
    // most 5 minutes apart; after this many failures in a row, not again. A
    // failure is a start that did not count, or a run that ended before it
    // had counted for kLastingRunMs; a run that lasted that long starts the
    // count anew, so that ends far apart are each followed by a start.
    static constexpr int kMaxRestarts = 8;
    static constexpr uint64_t kFirstRestartMs = 5000;
    static constexpr uint64_t kLastingRunMs = 300000;
    // A tracker refused because another of the user's counts (a second
    // Flowtally of the user) is asked for again this often, without end.
    static constexpr uint64_t kBusyRetryMs = 300000;
    // Rows of single sockets (each with its ends and rates) in the table, at
    // most; the traffic of sockets beyond them goes to their process's row
    // of the sockets not shown one by one, whoever makes them.
    static constexpr size_t kMaxSocketRows = 4096;
    // When the rows fall to half of the most there were, and that was at
    // least this many, the memory they held is given back to the system.
    static constexpr size_t kTrimRows = 1024;
    // Records an answer's buffers keep room for beyond its own.
    static constexpr size_t kKeptRecords = 4096;
    // Owners found for sockets of unknown creator, kept at most this many.
    static constexpr size_t kMaxOwnerless = 16384;
    // Names of processes, kept at most this many beyond those in the table.
    static constexpr size_t kMaxNames = 4096;
    // TCP connections open at the tracker's start that the program notes, at
    // most, and as many told of since; beyond them a listing that takes over
    // counts the connections the table does not have from their first
    // reading.
    static constexpr size_t kMaxOpenAtStart = 16384;

private:
    void TakeOver(const QString &Reason);
    bool TryRestart();
    // Gives the memory the program no longer uses back to the system (after
    // a listing of every socket, or a listing collector that went).
    void GiveBack();
    // Owners of sockets the tracker does not know the creator of (all open
    // sockets when Cookies is null), from the socket table and /proc:
    // cookie -> process id.
    std::unordered_map<uint64_t, uint32_t> FindOwners(const std::unordered_set<uint64_t> *Cookies);
    TConnectionInfo ConnInfoOf(const tracker::TFlowRecord &Record) const;
    // A process as it ran one program: its id and the command name (empty:
    // whichever program it runs, for a socket found in the socket table).
    static std::string Identity(uint32_t ProcessId, const char *Comm);
    QString PathOf(const std::string &Identity);
    // The table's key for the process as it ran that program. When the
    // process ran another before, that one's item keeps its name under a key
    // of its own (top bit set, which no process id has) until the purge
    // takes it.
    uint32_t KeyOf(TProcessDict &Processes, uint32_t ProcessId, const std::string &Identity);
    void Book(TProcessDict &Processes, uint32_t Key, const std::string &Identity, const tracker::TFlowRecord &Record);
    // The process's connections are no longer booked up to their own
    // counters (TNetFilterData::OwnCounts).
    static void ForgetOwnCounts(TProcessItem &Process);

    std::unique_ptr<TTrackerChannel> m_channel;
    TStarter m_start;
    std::unique_ptr<TPlatformProcessCollector> m_fallback;
    // The listing that counted while the tracker was away, counting on the
    // connections open then, to their close, while the tracker counts.
    std::unique_ptr<TPlatformProcessCollector> m_retiring;
    std::unique_ptr<TNetFilterApi> m_owners; // sock_diag and /proc
    bool m_ownersOpen = false;
    bool m_ready = false;
    int m_restarts = 0; // failures in a row
    uint64_t m_restartAt = 0;
    uint64_t m_countingSince = 0; // when the tracker said it counts
    std::unordered_map<std::string, TTrackerProcess> m_processes; // identity -> name
    std::unordered_map<std::string, uint32_t> m_keys;            // identity -> table key
    std::unordered_map<uint32_t, std::string> m_holders;         // table key -> identity
    std::unordered_map<uint64_t, uint32_t> m_ownerless; // cookie -> pid (0: none found)
    // The TCP connections open when the tracker said it counts (sorted
    // cookies; at most kMaxOpenAtStart) and those it has told of since that
    // are still open (at most kMaxOpenAtStart), with what it told of them,
    // for a listing that takes over from it. Unknown when there were more,
    // or none was read.
    struct TTold
    {
        uint64_t In = 0;
        uint64_t Out = 0;
        uint32_t Pid = 0;
        bool FromStart = false; // told of from its first bytes, all of it
    };
    std::vector<uint64_t> m_openAtStart;
    std::unordered_map<uint64_t, TTold> m_told;
    bool m_openAtStartKnown = false;
    void NoteOpenAtStart();
    TTrackerAnswer m_answer;
    std::vector<uint8_t> m_counted; // per record of the answer taken: judged counted
    uint32_t m_retired = 0;
    TLossTeller m_losses;
    bool m_spilledUnknown = false; // the answer spills TCP bytes of an owner known by its sockets only
    size_t m_rows = 0;     // rows in the table, as the booking goes
    size_t m_rowsPeak = 0; // the most since memory was last given back
};

// What could not be counted, in the user's language, with the amount and,
// when given, whose traffic it was; ReportNotCounted says it through the
// notice hook.
QString NotCountedNotice(uint64_t Bytes, uint64_t Sockets, const QString &User = QString());
void ReportNotCounted(uint64_t Bytes, uint64_t Sockets, const QString &User);

// The notice, in the user's language, that per-application tracking counts
// only part of the traffic, with the reason and what helps: each command on a
// line of its own, and what the user does once it has run (quit and start
// again in a new login, or from a terminal after newgrp). Each text is shown
// once per run through TrackingNoticeHook.
QString TrackingLimitsNotice(const QString &Reason, TTrackerHelp Help = TTrackerHelp::Install);
void ReportTrackingLimits(const QString &Reason, TTrackerHelp Help);

// The "install" and "uninstall" switches: they install the tracker built
// beside the program (Source) as Folder/flowtally-tracker, owned by root and
// the group Group, mode 0750, with the file capabilities cap_bpf,
// cap_net_admin and cap_perfmon (permitted), and add User to the group; or
// remove all that. The install keeps a record of what it made in
// Folder/install-record (the group, the folders, the users it added to a
// group that was there before) and the uninstall removes only that: a group
// or folder that existed before is kept. The install path is walked without
// following links and every folder on it must be root's alone; an unknown
// User, an unsafe path and a failed step leave nothing of the run
// behind. Both are for root, idempotent, and say in Message what they did or
// why they could not (0, else an errno value).
struct TTrackerInstall
{
    QString Source;
    QString Folder = QStringLiteral("/usr/local/libexec/flowtally");
    QString Group = QStringLiteral("flowtally");
    QString User; // empty: nobody is added
    // The system's group tools, run without a shell (tests replace nothing:
    // they run in a mount namespace of their own with their own /etc).
    static TTrackerInstall ForThisProgram();
};
int InstallTracker(const TTrackerInstall &Install, QString &Message);
int UninstallTracker(const TTrackerInstall &Install, QString &Message);

} // namespace flowtally
