#pragma once
// The tracker's conversation with the program that started it, over a
// SOCK_SEQPACKET socket pair that the tracker finds as its descriptor 3.
//
// The tracker first sends Ready (or Failed, and ends). Then, for each Poll
// request, it answers with Processes and Flows messages (as many as needed,
// each at most kMaxMessage bytes) and one End. Both sides check every
// message: a wrong size, magic, version or kind ends the conversation.
//
// A flow's counters are the payload bytes since the tracker first saw the
// socket; they only grow. A flow is sent when it is new, when its counters
// grew, and once more when it closed. Pid is 0 when the socket's owner is
// not known to the tracker or not visible to the user who started it; its
// Processes record comes before the first flow that names a process.
#include <cstddef>
#include <cstdint>

namespace flowtally::tracker {

constexpr uint32_t kRequestMagic = 0x51525446; // "FTRQ"
constexpr uint32_t kAnswerMagic = 0x4E415446;  // "FTAN"
constexpr uint16_t kVersion = 1;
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
    StagePrivileges = 5, // the capabilities could not be dropped
};

struct TFailed
{
    int32_t Error; // an errno value
    uint32_t Stage;
};

// Followed by PathLength bytes of the executable's path (UTF-8, no zero),
// padded with zeros to a multiple of 8. An empty path: not found.
struct TProcessRecord
{
    uint32_t Pid;
    uint32_t Uid;
    uint16_t PathLength;
    uint16_t Reserved[3];
    char Comm[16]; // the command name /proc gives, zero-padded
};

enum TFlowFlags : uint32_t {
    FlowClosed = 1,
    FlowAddressed = 2, // the ends below are filled in
};

struct TFlowRecord
{
    uint64_t Cookie;
    uint64_t In;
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
};

struct TEnd
{
    uint64_t NotCounted; // sockets the kernel side had no room for, since the start
    uint32_t Flows;      // flows the tracker knows now
    uint32_t Reserved;
};

static_assert(sizeof(TRequest) == 8);
static_assert(sizeof(TAnswerHeader) == 8);
static_assert(sizeof(TProcessRecord) == 32);
static_assert(sizeof(TFlowRecord) == 72);
static_assert(sizeof(TEnd) == 16);

constexpr size_t kFlowsPerMessage = (kMaxMessage - sizeof(TAnswerHeader)) / sizeof(TFlowRecord);

} // namespace flowtally::tracker
