#pragma once
// The tracker's conversation with the program that started it, over a
// SOCK_SEQPACKET socket pair that the tracker finds as its descriptor 3.
//
// The tracker first sends Ready (or Failed, and ends). Then, for each Poll
// request, it answers with Processes and Flows messages (as many as needed,
// each at most kMaxMessage bytes), a Losses message when something could not
// be booked since the last poll, and one End. Both sides check every
// message: a wrong size, magic, version or kind ends the conversation.
//
// A flow record carries the payload bytes a socket (for UDP, a socket with
// one remote address) moved since the last poll, and whether the socket's
// process has released it; a socket that moved nothing is not sent. The
// tracker keeps nothing of a socket between polls. Pid is 0 when the
// socket's owner is not known (made before the tracker started); the flows
// of processes that /proc does not show the user are not sent. A process's
// Processes record comes before the first flow that names it, and again
// when it runs another program.
#include <cstddef>
#include <cstdint>

namespace flowtally::tracker {

constexpr uint32_t kRequestMagic = 0x51525446; // "FTRQ"
constexpr uint32_t kAnswerMagic = 0x4E415446;  // "FTAN"
constexpr uint16_t kVersion = 3;
constexpr size_t kMaxMessage = 32768;
constexpr size_t kMaxPath = 4096;
// The descriptor of the conversation in the tracker.
constexpr int kChannelFd = 3;

enum TOp : uint16_t {
    OpPoll = 1,
};

struct TRequest
{
    uint32_t Magic;
    uint16_t Version;
    uint16_t Op;
};

enum TKind : uint16_t {
    KindReady = 1,
    KindFailed = 2,
    KindProcesses = 3,
    KindFlows = 4,
    KindEnd = 5,
    KindLosses = 6,
};

struct TAnswerHeader
{
    uint32_t Magic;
    uint16_t Kind;
    uint16_t Count; // records that follow
};

struct TReady
{
    uint16_t Version;
    uint16_t Reserved;
    uint32_t MaxFlows;
};

enum TStage : uint32_t {
    StageChannel = 1,    // descriptor 3 is not the program's socket pair
    StageCgroup = 2,     // no cgroup v2 hierarchy, or the cgroup given cannot be used
    StageLoad = 3,       // the kernel refused the programs or maps
    StageAttach = 4,     // the kernel refused to attach them
    StagePrivileges = 5, // the capabilities could not be raised or dropped
    StageBusy = 6,       // another tracker of the same user counts (Detail: its pid)
    StageNamespace = 7,  // started in a child pid namespace: its pids are not the kernel's
};

struct TFailed
{
    int32_t Error; // an errno value
    uint32_t Stage;
    uint32_t Detail;
    uint32_t Reserved;
};

// A process as it ran a program: a process that runs another program in its
// place gets a record per program, told apart by Comm. Followed by
// PathLength bytes of the executable's path (no zero), padded with zeros to a
// multiple of 8. An empty path: not found (the program is known by Comm).
struct TProcessRecord
{
    uint32_t Pid;
    uint32_t Uid;
    uint16_t PathLength;
    uint16_t Reserved[3];
    char Comm[16]; // the command name /proc gives, zero-padded
};

enum TFlowFlags : uint32_t {
    FlowClosed = 1,    // the process released the socket
    FlowAddressed = 2, // the ends below are filled in
    FlowSpilled = 4,   // several sockets of the process (Cookie 0): the kernel's map was full
    // TCP: the first bytes of a connection counted from its establishment;
    // what its records book from this one on adds up to its own counts,
    // less what spills (records of the owner with FlowSpilled).
    FlowFirst = 8,
};

struct TFlowRecord
{
    uint64_t Cookie;
    uint64_t In; // payload bytes since the last poll
    uint64_t Out;
    uint32_t Pid;
    uint32_t Flags;
    uint8_t Protocol; // 6 TCP, 17 UDP
    uint8_t Family;   // 2 IPv4, 10 IPv6
    uint16_t LocalPort; // host order
    uint16_t RemotePort;
    uint16_t Reserved;
    uint32_t Local[4]; // network order, IPv4 in the first word
    uint32_t Remote[4];
    char Comm[16]; // the command name the process had when it made the socket
};

// What the kernel side could not book of one user's traffic since the last
// poll: the tracker's own user's, and other users' where /proc shows the
// user their processes.
struct TLoss
{
    uint32_t Uid;
    uint32_t Sockets; // not counted at all
    uint64_t Bytes;   // payload not booked to any process
};

struct TEnd
{
    uint64_t NotCounted;  // payload bytes the kernel side had no room for, since the start
    uint32_t SocketsLost; // sockets it had no room for, since the start
    uint32_t EventsLost;  // process announcements lost, since the start
};

static_assert(sizeof(TRequest) == 8);
static_assert(sizeof(TAnswerHeader) == 8);
static_assert(sizeof(TProcessRecord) == 32);
static_assert(sizeof(TFlowRecord) == 88);
static_assert(sizeof(TEnd) == 16);
static_assert(sizeof(TLoss) == 16);
static_assert(sizeof(TFailed) == 16);

constexpr size_t kFlowsPerMessage = (kMaxMessage - sizeof(TAnswerHeader)) / sizeof(TFlowRecord);

} // namespace flowtally::tracker
