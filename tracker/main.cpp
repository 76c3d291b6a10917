// flowtally-tracker: the privileged part of per-application tracking.
//
// Started by Flowtally with one end of a SOCK_SEQPACKET socket pair as its
// descriptor 3, it loads the counting programs into the kernel, attaches them
// to the root of the cgroup v2 hierarchy, gives up every capability, and then
// answers the program's polls (tracker/Tracker.Protocol.h) until the program
// closes its end. The attachments go with the tracker: they are links that
// the kernel removes when the last descriptor of them is closed, whatever
// way the tracker ends.
//
// Installed with the file capabilities cap_bpf, cap_net_admin and
// cap_perfmon (permitted, not effective: the tracker raises them only to load
// and attach its own fixed programs and make its announcement ring;
// cap_perfmon lets them take the command name of the process that makes a
// socket) and
// runnable only by the group "flowtally". It runs as the user who started
// it: after the capabilities are gone, it sees of other users' processes
// what /proc shows that user, and no more.
#include "tracker/Tracker.Claim.h"
#include "tracker/Tracker.Flows.h"
#include "tracker/Tracker.Memory.h"
#include "tracker/Tracker.Membership.h"
#include "tracker/Tracker.Peer.h"
#include "tracker/Tracker.ProcessInfo.h"
#include "tracker/Tracker.Protocol.h"
#include "tracker/Tracker.Share.h"
#include "tracker/Tracker.Shared.h"

#include "Tracker.Bpf.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/membarrier.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

using namespace flowtally::tracker;

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;
constexpr int kExitProtocol = 4;

void Log(const char *Format, ...)
{
    va_list args;
    va_start(args, Format);
    std::fputs("flowtally-tracker: ", stderr);
    std::vfprintf(stderr, Format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

uint64_t NowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

// ---------------------------------------------------------------------------
// The conversation

bool SendMessage(const void *Data, size_t Size)
{
    for (;;) {
        const ssize_t n = send(kChannelFd, Data, Size, MSG_NOSIGNAL);
        if (n == ssize_t(Size))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool SendOne(uint16_t Kind, const void *Record, size_t Size)
{
    char buffer[sizeof(TAnswerHeader) + 64];
    const TAnswerHeader header{kAnswerMagic, Kind, 1};
    std::memcpy(buffer, &header, sizeof(header));
    std::memcpy(buffer + sizeof(header), Record, Size);
    return SendMessage(buffer, sizeof(header) + Size);
}

[[noreturn]] void Fail(uint32_t Stage, int Error, const char *What, uint32_t Detail = 0)
{
    Log("%s: %s", What, std::strerror(Error));
    const TFailed failed{Error, Stage, Detail, 0};
    SendOne(KindFailed, &failed, sizeof(failed));
    std::exit(kExitFailed);
}

// Collects records into messages of at most kMaxMessage bytes.
class TWriter
{
public:
    explicit TWriter(uint16_t Kind) : m_kind(Kind) { Reset(); }

    bool Add(const void *Record, size_t Size)
    {
        if (m_used + Size > kMaxMessage && !Flush())
            return false;
        std::memcpy(m_buffer + m_used, Record, Size);
        m_used += Size;
        ++m_count;
        return true;
    }

    bool Flush()
    {
        if (m_count == 0)
            return true;
        const TAnswerHeader header{kAnswerMagic, m_kind, m_count};
        std::memcpy(m_buffer, &header, sizeof(header));
        const bool sent = SendMessage(m_buffer, m_used);
        Reset();
        return sent;
    }

private:
    void Reset()
    {
        m_used = sizeof(TAnswerHeader);
        m_count = 0;
    }

    uint16_t m_kind;
    uint16_t m_count = 0;
    size_t m_used = 0;
    char m_buffer[kMaxMessage];
};

// ---------------------------------------------------------------------------
// Processes, as /proc shows them to the user

bool g_procHidesOthers = false; // /proc mounted with hidepid or subset=pid

// Whether /proc hides other users' processes.
bool ProcHidesOthers()
{
    FILE *f = std::fopen("/proc/self/mountinfo", "re");
    if (!f)
        return true;
    char line[4096];
    bool hides = false;
    while (std::fgets(line, sizeof(line), f)) {
        // "... mount-point options - proc source super-options"
        char *separator = std::strstr(line, " - proc ");
        if (!separator)
            continue;
        char point[1024];
        if (std::sscanf(line, "%*s %*s %*s %*s %1023s", point) != 1 || std::strcmp(point, "/proc") != 0)
            continue;
        const char *super = separator + 8;
        for (const char *option : {"hidepid=1", "hidepid=2", "hidepid=4", "hidepid=invisible", "hidepid=noaccess",
                                   "hidepid=ptraceable", "subset=pid"})
            if (std::strstr(super, option))
                hides = true;
    }
    std::fclose(f);
    return hides;
}

// What the executable of a process is, as far as its /proc entries tell the
// user: the executable link for the user's own processes, else the first
// word of the command line when it names a program (absolute, or found in
// the standard program folders). False when the process is gone.
bool ReadProcess(uint32_t Tgid, uint32_t Uid, TProcessName &P)
{
    std::string path, comm;
    const TProgramSeen seen = ReadProgram(Tgid, path, comm);
    if (!comm.empty()) {
        std::memset(P.Comm, 0, sizeof(P.Comm));
        std::memcpy(P.Comm, comm.data(), std::min(comm.size(), sizeof(P.Comm) - 1));
    }
    if (seen == TProgramSeen::Hidden) {
        // Shown to exist and nothing more: hidden from the user, whatever
        // the mount's options seemed to say.
        P.Visible = Uid == getuid();
        return false;
    }
    if (seen == TProgramSeen::Gone) {
        // Ended already, or hidden from the user: either way the user may
        // know of it only when it was the user's own or /proc hides nothing.
        P.Visible = Uid == getuid() || !g_procHidesOthers;
        return false;
    }
    P.Visible = true;
    if (!path.empty())
        P.Path = std::move(path);
    return true;
}

TProcessNames g_names(ReadProcess);

int OnProcessEvent(void *, void *Data, size_t Size)
{
    if (Size < sizeof(ft_process_event))
        return 0;
    ft_process_event event;
    std::memcpy(&event, Data, sizeof(event));
    event.comm[FT_COMM_LENGTH - 1] = 0;
    g_names.Name(event.tgid, event.uid, event.comm, NowMs(), true);
    return 0;
}

// ---------------------------------------------------------------------------
// Set-up

// The mount point of the cgroup v2 hierarchy, or empty.
std::string FindCgroup2()
{
    FILE *f = std::fopen("/proc/self/mountinfo", "re");
    if (!f)
        return {};
    char line[4096];
    std::string found;
    while (found.empty() && std::fgets(line, sizeof(line), f)) {
        if (!std::strstr(line, " - cgroup2 "))
            continue;
        char point[2048];
        if (std::sscanf(line, "%*s %*s %*s %*s %2047s", point) == 1)
            found = point;
    }
    std::fclose(f);
    return found;
}

int OpenCgroup(const char *Requested)
{
    std::string path = Requested ? Requested : FindCgroup2();
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct statfs fs{};
    if (fstatfs(fd, &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) {
        close(fd);
        errno = ENOTDIR;
        return -1;
    }
    // A cgroup of the caller's choice only where it is the caller's own (a
    // delegated subtree) or the caller is root: counting less than the
    // machine is harmless, but nobody picks a subtree they do not own.
    struct stat st{};
    if (Requested && getuid() != 0 && (fstat(fd, &st) != 0 || st.st_uid != getuid())) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

bool SetEffective(bool Raise)
{
    cap_t caps = cap_get_proc();
    if (!caps)
        return false;
    const cap_value_t wanted[] = {CAP_BPF, CAP_NET_ADMIN, CAP_PERFMON};
    cap_set_flag(caps, CAP_EFFECTIVE, 3, wanted, Raise ? CAP_SET : CAP_CLEAR);
    const bool done = cap_set_proc(caps) == 0;
    cap_free(caps);
    return done;
}

// Gives up every capability for good, root's tracker too: the bounding set
// as far as the tracker may (root's may), the ambient ones, and then all of
// its own.
bool DropCapabilities()
{
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0); // refused without cap_setpcap: nothing to drop then
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    cap_t none = cap_init();
    if (!none)
        return false;
    const bool dropped = cap_set_proc(none) == 0;
    cap_free(none);
    return dropped && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

bool ChannelIsOurs()
{
    int type = 0;
    socklen_t length = sizeof(type);
    if (getsockopt(kChannelFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
        return false;
    ucred peer{};
    length = sizeof(peer);
    // The other end belongs to the user who started the tracker.
    if (getsockopt(kChannelFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid())
        return false;
    timeval timeout{10, 0}; // a program that stops reading is gone
    setsockopt(kChannelFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    return true;
}

// The user ids of the unix sockets bound to an abstract name of this network
// namespace, from the kernel's socket listing: a socket that holds the name
// without listening is found too. False when the listing cannot be had.
bool NameHolders(const char *Name, size_t Length, std::vector<uid_t> &Uids)
{
    Uids.clear();
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    struct
    {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof(ask);
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) != ssize_t(sizeof(ask))) {
        close(fd);
        return false;
    }
    alignas(nlmsghdr) static char buffer[32768];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        int left = int(got);
        for (const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
                goto failed;
            const auto *m = static_cast<const unix_diag_msg *>(NLMSG_DATA(h));
            int attributes = int(h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
            bool named = false, owned = false;
            uint32_t uid = 0;
            for (const rtattr *a = reinterpret_cast<const rtattr *>(m + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
                if (a->rta_type == UNIX_DIAG_NAME)
                    named = RTA_PAYLOAD(a) == Length && std::memcmp(RTA_DATA(a), Name, Length) == 0;
                else if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof(uid)) {
                    std::memcpy(&uid, RTA_DATA(a), sizeof(uid));
                    owned = true;
                }
            }
            if (named && owned)
                Uids.push_back(uid);
            else if (named)
                goto failed; // a kernel that does not say whose it is
        }
    }
failed:
    close(fd);
    return false;
}

// One tracker per user and cgroup, so that one member of the group cannot
// take the kernel's attachment places of the machine's cgroup from the
// others. Two rules keep it. First, each tracker holds an abstract socket
// name of its user and cgroup while it runs: the quick answer to a second
// tracker in the same network namespace, which learns the first one's pid
// from it. The name is the user's while any socket of the user holds it,
// tracker or not, listening or not (a user who holds it refuses their own
// trackers). A name held only by other users' sockets is no tracker of this
// user's: counting goes on. But a name belongs to one network namespace and
// anybody may bind it, and /proc may hide the user's trackers from the user
// (hidepid), so the rule that decides is the kernel's: the probe answered by
// the programs of the user's trackers (ProbeClaims). Returns the descriptor that holds the name (kept open),
// -1 with *Holder the other tracker's pid (0 when unknown) when the user
// holds the name already.
int TakeUserSlot(int CgroupFd, pid_t *Holder)
{
    *Holder = 0;
    struct stat cgroup{};
    fstat(CgroupFd, &cgroup);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path + 1, sizeof(address.sun_path) - 1, "flowtally-tracker-%u-%llu",
                                     getuid(), static_cast<unsigned long long>(cgroup.st_ino));
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -2;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0 && listen(fd, 1) == 0)
        return fd;
    close(fd);
    // The holder's process, when it listens (a tracker that is past its
    // start does). Without waiting: the holder accepts nobody, and a
    // connection beyond its backlog would wait for as long as it runs.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ucred peer{};
    socklen_t peerLength = sizeof(peer);
    const bool answered = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&address), size) == 0
                          && getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0;
    if (probe >= 0)
        close(probe);
    if (answered && peer.uid == getuid()) {
        *Holder = peer.pid;
        return -1;
    }
    std::vector<uid_t> holders;
    if (NameHolders(address.sun_path, size_t(1 + length), holders)
        && std::find(holders.begin(), holders.end(), getuid()) != holders.end())
        return -1;
    // Held by somebody else (or, on a kernel without the listing, by a
    // socket that does not answer): no tracker of this user.
    return -2;
}

// Whether this process runs within the cgroup of CgroupFd (in it, or in a
// cgroup below it), as /proc/self/cgroup and the hierarchy's folders tell.
bool RunsWithin(int CgroupFd)
{
    struct stat target{}, top{};
    const std::string mount = FindCgroup2();
    if (mount.empty() || fstat(CgroupFd, &target) != 0 || stat(mount.c_str(), &top) != 0)
        return false;
    // Every process runs within the root of the hierarchy.
    if (target.st_dev == top.st_dev && target.st_ino == top.st_ino)
        return true;
    char text[4096];
    const ssize_t n = ReadEntry(kSelf, "cgroup", kNoProcDir, text, sizeof(text) - 1);
    if (n <= 0)
        return false;
    text[n] = 0;
    // "0::/PATH" is the cgroup v2 line.
    const char *line = std::strstr(text, "0::/");
    if (line != text && (!line || line[-1] != '\n'))
        return false;
    std::string path = mount + std::string(line + 3, std::strcspn(line + 3, "\n"));
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool within = false;
    while (fd >= 0) {
        struct stat here{};
        if (fstat(fd, &here) != 0)
            break;
        if (here.st_dev == target.st_dev && here.st_ino == target.st_ino) {
            within = true;
            break;
        }
        if (here.st_dev != top.st_dev || here.st_ino == top.st_ino)
            break;
        const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = up;
    }
    if (fd >= 0)
        close(fd);
    return within;
}

// Asks the kernel programs of this user's trackers on the cgroup of
// CgroupFd which of them comes first (Tracker.Shared.h, ft_member): a child
// process, moved into the cgroup unless this one runs within it already,
// names itself the cgroup's probe and makes a socket, which those programs
// answer. Holder gets the first one's process id, 0 when none runs. False
// when no probe could be made within the cgroup.
bool ProbeClaims(int CgroupFd, bool Within, const std::string &Name, uint32_t &Holder)
{
    Holder = 0;
    const int probe = SocketWithin(CgroupFd, Within, Name.c_str());
    if (probe < 0)
        return false;
    uint32_t mark = 0;
    socklen_t length = sizeof(mark);
    const bool asked = getsockopt(probe, SOL_SOCKET, SO_MARK, &mark, &length) == 0;
    close(probe);
    Holder = mark;
    return asked;
}

// A claim's key: the time in microseconds, never 0 (Tracker.Shared.h).
uint32_t ClaimKey()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const uint32_t key = uint32_t(uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000);
    return key ? key : 1;
}

// Whether the process ids the kernel programs record are the ones this
// process sees: not so in a child pid namespace, where the ids sent to the
// program would name other processes, or none.
bool InTheKernelsPidNamespace(int Socks)
{
    // The machine's first pid namespace has a number of its own, the same on
    // every kernel. Read through /proc, the link names this process's
    // namespace; where /proc belongs to a namespace this process is not in,
    // there is no link at all.
    char link[64] = {};
    const ssize_t length = readlink("/proc/self/ns/pid", link, sizeof(link) - 1);
    if (length <= 0 || std::strcmp(link, "pid:[4026531836]") != 0)
        return false;
    FILE *f = std::fopen("/proc/self/status", "re");
    if (f) {
        char line[256];
        while (std::fgets(line, sizeof(line), f)) {
            if (std::strncmp(line, "NSpid:", 6) != 0)
                continue;
            // One id per level of namespace: more than one, a child's.
            int ids = 0;
            for (char *word = std::strtok(line + 6, " \t\n"); word; word = std::strtok(nullptr, " \t\n"))
                ++ids;
            if (ids > 1) {
                std::fclose(f);
                return false;
            }
        }
        std::fclose(f);
    }
    // A /proc of the namespace's own shows one level: the socket's record,
    // made by the kernel program when this process is in the counted
    // cgroup, names this process by the kernel's id.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return true;
    ft_sock record{};
    const bool recorded = bpf_map_lookup_elem(Socks, &probe, &record) == 0;
    close(probe);
    return !recorded || !(record.flags & FT_FLOW_OWNED) || record.tgid == uint32_t(getpid());
}

int LibbpfPrint(enum libbpf_print_level Level, const char *Format, va_list Args)
{
    if (Level == LIBBPF_DEBUG)
        return 0;
    return std::vfprintf(stderr, Format, Args);
}

// ---------------------------------------------------------------------------
// Polls

constexpr uint32_t kBatch = 4096;
// Records in an answer after which the heap is trimmed.
constexpr size_t kLargeAnswer = 4096;

// Reads every entry of a hash map, in batches (kernels without batch
// operations: one entry at a time), and calls Take for each. Nothing is
// deleted: the kernel programs' clock empties the copy when its turn comes.
template <typename TKey, typename TValue, typename TTake>
void ReadAll(int Map, bool &Batches, std::vector<TKey> &Keys, std::vector<TValue> &Values, TTake Take)
{
    if (Batches) {
        uint64_t in = 0, out = 0;
        bool first = true;
        for (;;) {
            uint32_t count = uint32_t(Keys.size());
            LIBBPF_OPTS(bpf_map_batch_opts, options);
            const int r = bpf_map_lookup_batch(Map, first ? nullptr : &in, &out, Keys.data(), Values.data(), &count, &options);
            const int error = r < 0 ? errno : 0;
            if (r < 0 && error != ENOENT) {
                // 524: the kernel's "not supported" of an older kernel.
                if (first && (error == EINVAL || error == 524 || error == EOPNOTSUPP))
                    Batches = false;
                break;
            }
            for (uint32_t i = 0; i < count; ++i)
                Take(Keys[i], Values[i]);
            if (r < 0) // ENOENT: that was the last
                return;
            in = out;
            first = false;
        }
        if (Batches)
            return;
    }
    TKey key{};
    bool first = true;
    while (bpf_map_get_next_key(Map, first ? nullptr : &key, &key) == 0) {
        first = false;
        TValue value{};
        if (bpf_map_lookup_elem(Map, &key, &value) == 0)
            Take(key, value);
    }
}

// Runs the walk over the processes' sockets (ft_walk), at the start of a
// set: the kernel runs the program for each open file of the machine while
// the walk is read. False when it could not be run.
bool Walk(int Link)
{
    const int walk = bpf_iter_create(Link);
    if (walk < 0)
        return false;
    char buffer[256];
    ssize_t n;
    do {
        n = read(walk, buffer, sizeof(buffer));
    } while (n > 0 || (n < 0 && errno == EINTR));
    const int error = errno;
    close(walk);
    errno = error;
    return n == 0;
}

// Runs the walk over the open TCP connections (ft_pass): the first step of
// a walk over the kernel's maps, which its program ends by writing what this
// reads. False when it could not be run.
bool Pass(int Link)
{
    const int walk = bpf_iter_create(Link);
    if (walk < 0)
        return false;
    uint64_t done = 0;
    ssize_t n;
    do {
        n = read(walk, &done, sizeof(done));
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    close(walk);
    errno = n == ssize_t(sizeof(done)) ? 0 : (n < 0 ? error : EIO);
    return n == ssize_t(sizeof(done));
}

// A map the trackers read: its generations' copies, and the map of maps
// through which the hooks reach them.
struct TTakenMap
{
    int Copies = -1;
    int Copy[FT_GENERATIONS] = {-1, -1, -1, -1};
};
static_assert(FT_GENERATIONS == 4);

struct TPoller
{
    int PassLink = -1;
    TTakenMap OwnFlows;
    TTakenMap Flows;
    TTakenMap OwnSpill;
    TTakenMap Spill;
    TTakenMap Totals;
    TTakenMap Lost;
    int Stats = -1;
    // The kernel programs' clock, mapped: the turn, and the one whose copy
    // is being emptied.
    const volatile __u64 *Tick = nullptr;
    const volatile __u64 *Emptying = nullptr;
    uint64_t Next = 0; // the first generation not read yet
    // This tracker's entries of the programs' read turns (Tracker.Shared.h,
    // FT_WAIT_TURNS), and the map of what the clock booked to it as missed
    // once it gave up waiting for it, with what of that was told, per user.
    volatile __u64 *ReadTick = nullptr;
    volatile __u64 *SeatsTick = nullptr;
    int Missed = -1;
    uint32_t Slot = FT_MAX_MEMBERS;
    std::unordered_map<uint32_t, TLoss> MissedTold;
    const TSetMaps *Set = nullptr; // the programs' maps this tracker is a member of
    const TMembership *Membership = nullptr;
    bool MembarrierRefused = false;
    bool WaitRefused = false;
    ft_seat *Seats = nullptr; // the kernel's, mapped
    TSeatReader SeatReader{FT_SEATS};
    bool Batches = true;
    std::vector<ft_flow_key> FlowKeys = std::vector<ft_flow_key>(kBatch);
    std::vector<ft_flow> FlowValues = std::vector<ft_flow>(kBatch);
    std::vector<ft_spill_key> SpillKeys = std::vector<ft_spill_key>(kBatch);
    std::vector<ft_spill> SpillValues = std::vector<ft_spill>(kBatch);
    std::vector<uint32_t> LostKeys = std::vector<uint32_t>(FT_MAX_LOSERS);
    std::vector<ft_lost> LostValues = std::vector<ft_lost>(FT_MAX_LOSERS);
    // What was read and waits for the program's next answer: at most what
    // one answer holds (the program takes FT_MAX_FLOWS records of sockets
    // and FT_MAX_SPILL of owners at once). The user's own records have room
    // of their own, which no other user's churn fills, and go first.
    TWaitingRecords OwnWaiting{FT_MAX_OWN_FLOWS, FT_MAX_OWN_SPILL};
    TWaitingRecords Waiting{FT_MAX_FLOWS - FT_MAX_OWN_FLOWS, FT_MAX_SPILL - FT_MAX_OWN_SPILL};

    std::unordered_map<uint32_t, TLoss> LostByUser; // read, not told yet
    uint64_t BytesDropped = 0; // found no room to wait: told lost
    std::vector<TLoss> Losses;
    uint64_t OwnBytesTold = 0;
    uint64_t OwnSocketsTold = 0;

    uint64_t Stat(uint32_t Which)
    {
        uint64_t value = 0;
        bpf_map_lookup_elem(Stats, &Which, &value);
        return value;
    }

    void AddLoss(uint32_t Uid, uint64_t Bytes, uint64_t Sockets)
    {
        TLoss &loss = LostByUser[Uid];
        loss.Uid = Uid;
        loss.Bytes += Bytes;
        loss.Sockets = uint32_t(std::min<uint64_t>(uint64_t(loss.Sockets) + Sockets, UINT32_MAX));
    }

    // What could not be booked since the last answer, per user: the own
    // user's always (from its entry of the members map), another user's
    // where /proc shows the user that user's processes.
    void TakeLosses()
    {
        Losses.clear();
        uint64_t bytes = OwnBytesTold, sockets = OwnSocketsTold;
        MemberLosses(Set->Members, bytes, sockets);
        if (bytes != OwnBytesTold || sockets != OwnSocketsTold)
            AddLoss(uint32_t(getuid()), bytes - OwnBytesTold, sockets - OwnSocketsTold);
        OwnBytesTold = bytes;
        OwnSocketsTold = sockets;
        TakeMissed();
        for (const auto &[uid, loss] : LostByUser)
            if (loss.Bytes || loss.Sockets)
                Losses.push_back(loss);
        LostByUser.clear();
    }

    // What the clock booked to this tracker as missed since the last
    // answer, per user (other users' where /proc shows them, as their
    // losses), from the running totals of its slot's entries.
    void TakeMissed()
    {
        ft_missed_key key{};
        bool first = true;
        while (bpf_map_get_next_key(Missed, first ? nullptr : &key, &key) == 0) {
            first = false;
            ft_lost total{};
            if (key.slot != Slot || bpf_map_lookup_elem(Missed, &key, &total) != 0)
                continue;
            TLoss &told = MissedTold[key.uid];
            const uint64_t bytes = total.bytes - told.Bytes, sockets = total.sockets - uint64_t(told.Sockets);
            told.Bytes = total.bytes;
            told.Sockets = uint32_t(std::min<uint64_t>(total.sockets, UINT32_MAX));
            if ((bytes || sockets) && (key.uid == getuid() || !g_procHidesOthers))
                AddLoss(key.uid, bytes, sockets);
        }
    }

    // Deletes what the clock booked as missed to the slot's earlier
    // trackers: none of it is this one's.
    void ForgetMissed()
    {
        std::vector<ft_missed_key> stale;
        ft_missed_key key{};
        bool first = true;
        while (bpf_map_get_next_key(Missed, first ? nullptr : &key, &key) == 0) {
            first = false;
            if (key.slot == Slot)
                stale.push_back(key);
        }
        for (const ft_missed_key &k : stale)
            bpf_map_delete_elem(Missed, &k);
    }

    // Waits until no kernel program that may have read the phase before the
    // clock turned still runs. The programs run under RCU: a global
    // membarrier waits for a grace period where more than one CPU is online
    // (one CPU running this runs no program). Where the kernel refuses it
    // (nohz_full CPUs), writing a slot of a map of maps waits the same, as
    // the kernel waits for running programs before such a write returns.
    // False when neither can be had: the copy is then read while the last
    // programs may still add to it, which loses what they add.
    bool WaitForPrograms(uint32_t Index)
    {
        if (!MembarrierRefused && get_nprocs() > 1) {
            if (syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0) == 0)
                return true;
            MembarrierRefused = true;
            Log("membarrier: %s; waiting on a map write instead", std::strerror(errno));
        }
        if (WaitRefused)
            return false;
        if (bpf_map_update_elem(Lost.Copies, &Index, &Lost.Copy[Index], BPF_ANY) == 0)
            return true;
        WaitRefused = true;
        Log("the kernel programs cannot be waited for (%s): the traffic maps are read as they are written",
            std::strerror(errno));
        return false;
    }

    // Keeps a record read for an answer, when /proc shows its owner to the
    // user; told lost when there is no room.
    void Keep(const TFlowRecord &Record, bool Spilled, uint32_t Uid, uint64_t Now)
    {
        if (!Named(Record, Uid, Now) || (Uid == getuid() ? OwnWaiting : Waiting).Add(Record, Spilled))
            return;
        BytesDropped += Record.In + Record.Out;
        if (Uid == getuid() || !g_procHidesOthers)
            AddLoss(Uid, Record.In + Record.Out, 0);
    }

    // Reads the generations the clock has turned past since the last read:
    // each one once, while the clock leaves its copy as it is. Returns the
    // turn read up to.
    uint64_t ReadGenerations(uint64_t Now)
    {
        uint64_t turned = 0;
        for (;;) {
            turned = __atomic_load_n(Tick, __ATOMIC_ACQUIRE);
            if (turned <= Next)
                return turned;
            if (turned - Next >= FT_GENERATIONS) {
                // The clock gave up waiting for this tracker: it has told
                // what the generations it emptied held as lost.
                const uint64_t missed = turned - Next - (FT_GENERATIONS - 1);
                Log("the traffic maps were read %llu s late: what moved in %llu s before is told lost",
                    static_cast<unsigned long long>(turned - Next), static_cast<unsigned long long>(missed));
                Next += missed;
            }
            // Where the clock gave up on this tracker, the read told here
            // has it waited for again from its next turn on; a turn that
            // began before may still empty (and tell lost) the first copy
            // to read. Once the programs that run now are done, either
            // that turn has been seen or none comes before this read.
            __atomic_store_n(ReadTick, Next, __ATOMIC_SEQ_CST);
            WaitForPrograms(uint32_t((turned - 1) & (FT_GENERATIONS - 1)));
            if (__atomic_load_n(Emptying, __ATOMIC_ACQUIRE) < Next + FT_GENERATIONS)
                break;
        }
        for (; Next < turned; ++Next) {
            const uint32_t index = uint32_t(Next & (FT_GENERATIONS - 1));
            // The closing marks in a second pass over the frozen copy.
            for (const bool marks : {false, true})
                for (const TTakenMap *map : {&OwnFlows, &Flows})
                    ReadAll(map->Copy[index], Batches, FlowKeys, FlowValues, [&](const ft_flow_key &Key, const ft_flow &Flow) {
                        if (bool(Flow.flags & FT_FLOW_CLOSED) == marks)
                            Keep(RecordOf(Key, Flow), false, Flow.uid, Now);
                    });
            for (const TTakenMap *map : {&OwnSpill, &Spill, &Totals})
                ReadAll(map->Copy[index], Batches, SpillKeys, SpillValues, [&](const ft_spill_key &Key, const ft_spill &Value) {
                    Keep(RecordOf(Key, Value), true, Key.uid, Now);
                });
            ReadAll(Lost.Copy[index], Batches, LostKeys, LostValues, [&](const uint32_t &Uid, const ft_lost &Lost) {
                if (!g_procHidesOthers && (Lost.bytes || Lost.sockets))
                    AddLoss(Uid, Lost.bytes, Lost.sockets);
            });
            if (__atomic_load_n(Emptying, __ATOMIC_ACQUIRE) >= Next + FT_GENERATIONS)
                Log("the traffic maps were read while the clock emptied them: part of a second is lost");
        }
        return turned;
    }


    // Reads what moved since the last read: the seats, and the generations
    // the clock turned past. Done at each answer, and on the clock between
    // them: a final seat and a generation's copy are left as they are only
    // for a few turns, however long the program takes to ask.
    void Collect(uint64_t Now)
    {
        // A socket's closing record goes after its other records: the
        // program forgets the socket at its close, and would show it again,
        // as open, for a record that came after. So the generations first,
        // then the seats, whose closes wait for the generation of their
        // turn (TSeatReader); a traffic-map mark is read after the rest of
        // its generation.
        const uint64_t began = ReadGenerations(Now);
        SeatReader.Read(Seats, [&](const TFlowRecord &Record, uint32_t Uid) { Keep(Record, false, Uid, Now); }, &Next);
        SeatReader.Tag(__atomic_load_n(Tick, __ATOMIC_ACQUIRE));
        // The clock may now empty what was read and free the seats read
        // final, but for those whose close waits.
        __atomic_store_n(ReadTick, began, __ATOMIC_RELEASE);
        __atomic_store_n(SeatsTick, std::min(began, SeatReader.HeldFrom()), __ATOMIC_RELEASE);
    }

    // Whether the clock turned since the last read.
    bool Turned() const { return __atomic_load_n(Tick, __ATOMIC_ACQUIRE) > Next; }

    // The owner of a record, named: false when /proc hides it from the user.
    // A socket made before the programs came has no process: where /proc
    // hides other users' processes, only the user's own (by the socket's
    // owner) is told.
    bool Named(const TFlowRecord &Record, uint32_t Uid, uint64_t Now)
    {
        if (Record.Pid == 0)
            return Uid == getuid() || !g_procHidesOthers;
        const TProcessName &p = g_names.Name(Record.Pid, Uid, Record.Comm, Now);
        return p.Visible;
    }

    bool Answer()
    {
        const uint64_t now = NowMs();
        // The TCP connections' counts into their seats and the traffic map.
        // Without them the tracker would count no TCP while it seems to: it
        // ends, and the program counts on by its listing.
        if (!Pass(PassLink)) {
            Log("the walk over the open connections failed: %s", std::strerror(errno));
            return false;
        }
        // The traffic maps' records and the seats' (the user's own sockets
        // first), sent from where they wait: as many as an answer holds.
        Collect(now);
        const size_t ownSockets = std::min<size_t>(FT_MAX_FLOWS, OwnWaiting.Sockets());
        const size_t ownOwners = std::min<size_t>(FT_MAX_SPILL, OwnWaiting.Owners());
        const size_t otherSockets = std::min<size_t>(FT_MAX_FLOWS - ownSockets, Waiting.Sockets());
        const size_t otherOwners = std::min<size_t>(FT_MAX_SPILL - ownOwners, Waiting.Owners());
        const auto each = [&](auto Visit) {
            OwnWaiting.ForEach(ownSockets, ownOwners, Visit);
            Waiting.ForEach(otherSockets, otherOwners, Visit);
        };
        TakeLosses();

        // The processes named for the first time (or anew), then the flows.
        TWriter processes(KindProcesses);
        bool sent = true;
        each([&](const TFlowRecord &r) {
            if (!sent || r.Pid == 0)
                return;
            TProcessName *found = g_names.Find(r.Pid, r.Comm);
            if (!found || found->Sent)
                return;
            TProcessName &p = *found;
            char record[sizeof(TProcessRecord) + kMaxPath + 8] = {};
            TProcessRecord head{};
            head.Pid = r.Pid;
            head.Uid = p.Uid;
            head.PathLength = uint16_t(std::min(p.Path.size(), kMaxPath));
            std::memcpy(head.Comm, p.Comm, sizeof(head.Comm));
            std::memcpy(record, &head, sizeof(head));
            std::memcpy(record + sizeof(head), p.Path.data(), head.PathLength);
            const size_t size = sizeof(head) + ((head.PathLength + 7u) & ~7u);
            sent = processes.Add(record, size);
            p.Sent = sent;
        });
        if (!sent || !processes.Flush())
            return false;
        TWriter flows(KindFlows);
        each([&](const TFlowRecord &r) { sent = sent && flows.Add(&r, sizeof(r)); });
        if (!sent || !flows.Flush())
            return false;
        size_t sockets = ownSockets, owners = ownOwners;
        OwnWaiting.Drop(sockets, owners);
        sockets = otherSockets;
        owners = otherOwners;
        Waiting.Drop(sockets, owners);
        TWriter losses(KindLosses);
        for (const TLoss &loss : Losses)
            if (!losses.Add(&loss, sizeof(loss)))
                return false;
        if (!losses.Flush())
            return false;
        const TEnd end{Stat(FT_STAT_BYTES_LOST) + BytesDropped, uint32_t(std::min<uint64_t>(Stat(FT_STAT_SOCKETS_LOST), UINT32_MAX)),
                       uint32_t(std::min<uint64_t>(Membership->EventsLost(*Set), UINT32_MAX))};
        g_names.Prune(now);
        // A burst's records are sent: the heap's free pages go back.
        if (ownSockets + ownOwners + otherSockets + otherOwners >= kLargeAnswer)
            GiveBackFreeMemory();
        return SendOne(KindEnd, &end, sizeof(end));
    }
};

// The set of kernel programs the tracker counts with, loaded here or
// joined, and the programs' data mapped.
struct TCountingSet
{
    tracker_bpf *Skeleton = nullptr; // opened; loaded only when not joined
    TSharedSet Set;
    TSetIdentity Identity{};
    TJoin Joined = TJoin::NoSet;
    bpf_link *Links[7] = {}; // the cgroup programs' and the two walks', when loaded here
    tracker_bpf::tracker_bpf__bss *Data = nullptr;
    size_t DataSize = 0;

    // A map's descriptor in the set, whoever loaded it.
    int Fd(const bpf_map *Map) const
    {
        const int fd = Set.Find(bpf_map__name(Map));
        if (fd < 0)
            Fail(StageLoad, EINVAL, "a map of the kernel programs is missing");
        return fd;
    }

    ~TCountingSet()
    {
        if (Data)
            munmap(Data, DataSize);
        for (bpf_link *link : Links)
            if (link)
                bpf_link__destroy(link);
        tracker_bpf__destroy(Skeleton);
    }
};

// One set of programs counts the cgroup, whichever users' trackers run:
// where another user's tracker counts already, this one joins its set
// (Tracker.Share.h), else it loads and attaches the set itself and hands it
// to the trackers that come later.
void OpenSet(TCountingSet &S, int CgroupFd, uint64_t CgroupId, const std::string &ProbeName, const TPeerJudge &Judge)
{
    tracker_bpf *skeleton = tracker_bpf__open();
    S.Skeleton = skeleton;
    if (!skeleton)
        Fail(StageLoad, errno ? errno : EINVAL, "opening the kernel programs");
    skeleton->rodata->walk_cgroup = CgroupId;
    char probeBytes[sizeof(skeleton->rodata->probe_name)] = {};
    std::memcpy(probeBytes, ProbeName.data(), std::min(ProbeName.size(), sizeof(probeBytes) - 1));
    std::memcpy(skeleton->rodata->probe_name, probeBytes, sizeof(probeBytes));

    size_t elfSize = 0;
    const void *elf = tracker_bpf__elf_bytes(&elfSize);
    S.Identity = IdentityOf(elf, elfSize);
    TSetExpectation expected;
    std::string why;
    if (!ExpectSet(skeleton->obj, S.Identity, expected, why))
        Fail(StageLoad, EINVAL, ("the kernel programs are not a set: " + why).c_str());
    if (Judge.Loaded()) {
        S.Joined = ShareJoin(CgroupId, expected, Judge, S.Set, why);
    } else {
        // Nobody could be told apart: no set is taken or handed over.
        S.Joined = TJoin::Refused;
        why = "no peer can be judged";
    }
    if (S.Joined == TJoin::Refused)
        Log("the programs on the cgroup are not taken from the socket that offers them: %s", why.c_str());
    bpf_program *programs[] = {skeleton->progs.ft_sock_create, skeleton->progs.ft_sock_release,
                               skeleton->progs.ft_ingress, skeleton->progs.ft_egress, skeleton->progs.ft_sockops};
    constexpr int kPrograms = int(sizeof(programs) / sizeof(programs[0]));
    static_assert(kPrograms + 2 == sizeof(S.Links) / sizeof(S.Links[0]));
    bpf_link **links = S.Links; // and the walks'
    if (S.Joined != TJoin::Joined) {
        if (tracker_bpf__load(skeleton) != 0)
            Fail(StageLoad, errno ? errno : EPERM, "loading the kernel programs");
        for (int i = 0; i < kPrograms; ++i) {
            links[i] = bpf_program__attach_cgroup(programs[i], CgroupFd);
            if (!links[i])
                Fail(StageAttach, errno ? errno : EPERM, "attaching the kernel programs");
        }
        links[kPrograms] = bpf_program__attach_iter(skeleton->progs.ft_walk, nullptr);
        if (!links[kPrograms])
            Fail(StageAttach, errno ? errno : EPERM, "attaching the walk over the sockets");
        links[kPrograms + 1] = bpf_program__attach_iter(skeleton->progs.ft_pass, nullptr);
        if (!links[kPrograms + 1])
            Fail(StageAttach, errno ? errno : EPERM, "attaching the walk over the open connections");
        if (!SetOf(skeleton->obj, std::span<bpf_link *const>(links, kPrograms + 2), S.Set, why))
            Fail(StageLoad, EINVAL, ("the kernel programs are not a set: " + why).c_str());
    }
    const auto &maps = skeleton->maps;
    // The programs' data, mapped: the pages the kernel programs use.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    S.DataSize = (bpf_map__value_size(maps.bss) + page - 1) / page * page;
    void *mapped = mmap(nullptr, S.DataSize, PROT_READ | PROT_WRITE, MAP_SHARED, S.Fd(maps.bss), 0);
    if (mapped == MAP_FAILED)
        Fail(StageLoad, errno ? errno : ENOMEM, "mapping the kernel programs' data");
    S.Data = static_cast<decltype(skeleton->bss)>(mapped);

}

// Points the poller at the set's maps and the programs' clock.
void SetUpPoller(TPoller &Poller, const TCountingSet &Counting)
{
    const auto &maps = Counting.Skeleton->maps;
    const auto fdOf = [&](const bpf_map *Map) { return Counting.Fd(Map); };
#define FT_GENERATIONS_OF(name)                                                                                       \
    TTakenMap{fdOf(maps.name), {fdOf(maps.name##_0), fdOf(maps.name##_1), fdOf(maps.name##_2), fdOf(maps.name##_3)}}
    Poller.OwnFlows = FT_GENERATIONS_OF(own_flows);
    Poller.Flows = FT_GENERATIONS_OF(flows);
    Poller.OwnSpill = FT_GENERATIONS_OF(own_spill);
    Poller.Spill = FT_GENERATIONS_OF(spill);
    Poller.Totals = FT_GENERATIONS_OF(totals);
    Poller.Lost = FT_GENERATIONS_OF(lost);
#undef FT_GENERATIONS_OF
    Poller.Tick = &Counting.Data->tick;
    Poller.Emptying = &Counting.Data->emptying;
    Poller.Stats = fdOf(maps.stats);
    Poller.Missed = fdOf(maps.missed);
}

// Answers the program's polls until it is gone, reading the kernel's
// copies on its clock between them, and serves the trackers that join the
// set: this one serves them while it holds the set's name, and takes the
// name when it is free (its holder ended) unless Cgroup is 0 (somebody who
// offered no set holds it). The exit code.
int Serve(TPoller &Poller, ring_buffer *Announcements, int Slot, TShareHost &Host, uint64_t Cgroup)
{
    uint64_t listenTried = 0;
    std::vector<pollfd> fds;
    for (;;) {
        const uint64_t now = NowMs();
        if (Cgroup != 0 && !Host.Listening() && now - listenTried >= 1000) {
            listenTried = now;
            Host.TryListen(Cgroup);
        }
        // The user's slot socket answers the probes of the user's other trackers
        // (they learn this one's pid from the connection) and lets them go,
        // so that its backlog never fills.
        fds.assign({{kChannelFd, POLLIN, 0}, {ring_buffer__epoll_fd(Announcements), POLLIN, 0}, {Slot, POLLIN, 0}});
        Host.PollFds(fds);
        // The kernel's copies are read on its clock, a quarter of a turn
        // at most after it turned.
        const int n = poll(fds.data(), nfds_t(fds.size()), int(FT_TICK_NS / 4 / 1000000));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Log("poll: %s", std::strerror(errno));
            return kExitFailed;
        }
        if (Poller.Turned())
            Poller.Collect(NowMs());
        // Announcements of programs named lately come without a wake-up:
        // read on the clock too.
        ring_buffer__consume(Announcements);
        if (Slot >= 0 && (fds[2].revents & POLLIN)) {
            const int probe = accept4(Slot, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (probe >= 0)
                close(probe);
        }
        for (size_t i = 3; i < fds.size(); ++i)
            if (fds[i].revents)
                Host.OnReadable(fds[i].fd);
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // New processes first, so that a poll names them.
            ring_buffer__consume(Announcements);
            TRequest request{};
            const ssize_t got = recv(kChannelFd, &request, sizeof(request), MSG_TRUNC | MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                return 0; // the program is gone
            if (got < 0)
                continue;
            if (got != ssize_t(sizeof(request)) || request.Magic != kRequestMagic || request.Version != kVersion
                || request.Op != OpPoll) {
                Log("a request that is not one: ending");
                return kExitProtocol;
            }
            if (!Poller.Answer())
                return kExitProtocol;
        }
    }
}

void Usage()
{
    std::fputs("usage: flowtally-tracker [--cgroup PATH]\n"
               "Started by Flowtally, which talks to it over descriptor 3; not for use by hand.\n"
               "--cgroup PATH: count the sockets of this cgroup v2 folder (the caller's own, or any for root) instead of the whole machine.\n",
               stderr);
}

} // namespace

int main(int argc, char **argv)
{
    // Nothing of the caller's environment is used.
    clearenv();
    if (!KeepMemoryReturnable())
        Log("the allocator's thresholds could not be set: a burst's memory may stay resident");
    signal(SIGPIPE, SIG_IGN);
    const char *cgroup = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cgroup") == 0 && i + 1 < argc) {
            cgroup = argv[++i];
        } else {
            Usage();
            return kExitUsage;
        }
    }
    if (!ChannelIsOurs()) {
        Log("descriptor 3 is not the socket pair of the user's Flowtally");
        Usage();
        return kExitUsage;
    }
    g_procHidesOthers = ProcHidesOthers();

    const int cgroupFd = OpenCgroup(cgroup);
    if (cgroupFd < 0)
        Fail(StageCgroup, errno, "no cgroup v2 hierarchy to count in");
    pid_t holder = 0;
    const int slot = TakeUserSlot(cgroupFd, &holder);
    if (slot == -1)
        Fail(StageBusy, EBUSY, "another tracker of this user counts already", uint32_t(holder));
    // Where /proc is mounted with hidepid, it hides a tracker from its own
    // user too (a process with file capabilities is not the user's to
    // trace), so that there the claim sees none of them: the probe below
    // decides.
    struct stat target{};
    if (fstat(cgroupFd, &target) != 0)
        Fail(StageCgroup, errno, "the cgroup cannot be read");
    uint32_t first = 0;
    switch (ClaimCgroup(uint64_t(target.st_ino), first)) {
    case TClaimResult::Holds:
        break;
    case TClaimResult::Busy:
        Fail(StageBusy, EBUSY, "another tracker of this user counts already", first);
    case TClaimResult::NoProc:
        // As in a container's own process namespace: /proc is not the kernel's.
        Fail(StageNamespace, ENOENT, "/proc does not show this process");
    }
    // The rule that decides: the kernel programs of the user's trackers on
    // the cgroup answer a probe of the user's made within it, whatever /proc
    // hides and whatever names others hold (Tracker.Shared.h, ft_member).
    const bool within = RunsWithin(cgroupFd);
    const std::string probeName = ProbeName(uint64_t(target.st_ino));
    if (!ProbeClaims(cgroupFd, within, probeName, first))
        Fail(StageCgroup, EACCES, "the tracker counts a cgroup other than the hierarchy's root only from within it");
    if (first != 0)
        Fail(StageBusy, EBUSY, "another tracker of this user counts already", first);

    libbpf_set_print(LibbpfPrint);
    if (getuid() != 0 && !SetEffective(true))
        Fail(StagePrivileges, EPERM, "the capabilities cap_bpf, cap_net_admin and cap_perfmon are not given");
    // What tells the trackers that share the set from anybody else, loaded
    // while the capabilities are raised; the exchanges run without them.
    TPeerJudge judge;
    std::string judgeWhy;
    if (!judge.Load(judgeWhy))
        Log("%s: the programs are neither taken from nor handed to other trackers", judgeWhy.c_str());
    TCountingSet counting;
    OpenSet(counting, cgroupFd, uint64_t(target.st_ino), probeName, judge);
    const auto &maps = counting.Skeleton->maps;

    // Attached (or joined): the tracker joins the programs' members with its
    // claim's key, then probes again. Of trackers that passed the first
    // probe at once, the one whose key comes first stays.
    TSetMaps setMaps;
    setMaps.Members = counting.Fd(maps.members);
    setMaps.Socks = counting.Fd(maps.socks);
    setMaps.Rings = counting.Fd(maps.rings);
    setMaps.RingSlots = &counting.Data->ring_slots;
    setMaps.RingLost = counting.Data->ring_lost;
    setMaps.ReadTicks = counting.Data->read_tick;
    setMaps.SeatsTicks = counting.Data->seats_tick;
    setMaps.Tick = &counting.Data->tick;
    TMembership membership;
    const int ring = MakeRing();
    if (ring < 0)
        Fail(StageLoad, errno ? errno : ENOMEM, "making the process ring");
    const int claimSocket = SocketWithin(cgroupFd, within);
    if (claimSocket < 0)
        Fail(StageCgroup, errno ? errno : EACCES, "making the claim's socket within the cgroup");
    switch (Join(setMaps, claimSocket, ring, ClaimKey(), membership, first)) {
    case TJoinResult::Member:
        break;
    case TJoinResult::Busy:
        Fail(StageBusy, EBUSY, "another tracker of this user counts already", first);
    case TJoinResult::Full:
        Fail(StageAttach, ENOSPC, "the kernel programs serve as many trackers as they can");
    case TJoinResult::Failed:
        Fail(StageAttach, errno ? errno : EIO, "writing the tracker's claim");
    }
    if (!ProbeClaims(cgroupFd, within, probeName, first) || first == 0)
        Fail(StageCgroup, EACCES, "the tracker's programs do not see its probe");
    if (first != uint32_t(getpid()))
        Fail(StageBusy, EBUSY, "another tracker of this user counts already", first);
    close(cgroupFd);
    const int walkLink = counting.Set.Find("ft_walk", TShareKind::Link);
    const int passLink = counting.Set.Find("ft_pass", TShareKind::Link);
    if (walkLink < 0 || passLink < 0)
        Fail(StageAttach, EINVAL, "the walk over the sockets is missing");
    if (!DropCapabilities())
        Fail(StagePrivileges, errno ? errno : EPERM, "giving up the capabilities");
    if (!InTheKernelsPidNamespace(setMaps.Socks))
        Fail(StageNamespace, EINVAL, "started in a child pid namespace");

    ring_buffer *announcements = ring_buffer__new(membership.Ring, OnProcessEvent, nullptr, nullptr);
    if (!announcements)
        Fail(StageLoad, errno ? errno : ENOMEM, "opening the process ring");

    TPoller poller;
    poller.PassLink = passLink;
    void *seats = mmap(nullptr, sizeof(ft_seat) * FT_SEATS, PROT_READ | PROT_WRITE, MAP_SHARED, counting.Fd(maps.seats), 0);
    if (seats == MAP_FAILED)
        Fail(StageLoad, errno ? errno : ENOMEM, "mapping the seat table");
    poller.Seats = static_cast<ft_seat *>(seats);
    if (counting.Joined == TJoin::Joined) {
        // Counting already: what moves from now on is this tracker's.
        poller.SeatReader.Prime(poller.Seats);
    } else {
        // The connections open now are first seen, and counted from here
        // on; those that find no room are told lost now, once.
        counting.Data->first_walk = 1;
        const bool walked = Walk(walkLink);
        counting.Data->first_walk = 0;
        if (!walked)
            Fail(StageLoad, errno ? errno : EIO, "walking the sockets");
        // Listeners beyond the table's room: their connections' owners are
        // found in the socket table while they are open, else unknown.
        uint32_t which = FT_STAT_LISTENERS_UNNAMED;
        uint64_t unnamed = 0;
        if (bpf_map_lookup_elem(counting.Fd(maps.stats), &which, &unnamed) == 0 && unnamed != 0)
            Log("%llu listeners open before the start found no room in the listeners table (%d)",
                static_cast<unsigned long long>(unnamed), FT_MAX_LISTENERS);
    }
    SetUpPoller(poller, counting);
    poller.Set = &setMaps;
    poller.Membership = &membership;
    // Read from the turn the slot was taken at, which the clock waits for.
    poller.Slot = membership.Slot;
    poller.ReadTick = &counting.Data->read_tick[membership.Slot];
    poller.SeatsTick = &counting.Data->seats_tick[membership.Slot];
    poller.Next = __atomic_load_n(poller.ReadTick, __ATOMIC_ACQUIRE);
    poller.ForgetMissed();
    const TReady ready{kVersion, 0, FT_MAX_FLOWS};
    if (!SendOne(KindReady, &ready, sizeof(ready)))
        return kExitProtocol;

    TShareHost host(counting.Set, counting.Identity, judge, [](const std::string &Line) { Log("%s", Line.c_str()); });
    const int ended = Serve(poller, announcements, slot, host, counting.Joined != TJoin::Refused ? uint64_t(target.st_ino) : 0);
    ring_buffer__free(announcements);
    munmap(seats, sizeof(ft_seat) * FT_SEATS);
    close(membership.ClaimSocket);
    close(membership.Ring);
    if (slot >= 0)
        close(slot);
    return ended;
}
