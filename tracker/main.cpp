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
// Installed with the file capabilities cap_bpf and cap_net_admin (permitted,
// not effective: the tracker raises them only to load and attach) and
// runnable only by the group "flowtally". It runs as the user who started
// it: after the capabilities are gone, it sees of other users' processes
// what /proc shows that user, and no more.
#include "tracker/Tracker.Flows.h"
#include "tracker/Tracker.Protocol.h"
#include "tracker/Tracker.Shared.h"

#include "Tracker.Bpf.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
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

[[noreturn]] void Fail(uint32_t Stage, int Error, const char *What)
{
    Log("%s: %s", What, std::strerror(Error));
    const TFailed failed{Error, Stage};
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
        if (std::strstr(super, "hidepid=1") || std::strstr(super, "hidepid=2") || std::strstr(super, "hidepid=invisible")
            || std::strstr(super, "hidepid=noaccess") || std::strstr(super, "subset=pid"))
            hides = true;
    }
    std::fclose(f);
    return hides;
}

struct TProcess
{
    uint32_t Uid = 0;
    bool Visible = false;
    bool Sent = false;
    uint64_t UsedAt = 0;
    char Comm[16] = {};
    std::string Path;
};

std::unordered_map<uint32_t, TProcess> g_processes;
constexpr size_t kMaxProcesses = 32768;

bool IsExecutableFile(const std::string &Path)
{
    struct stat st{};
    return stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// What the executable of a process is, as far as its owner's /proc entries
// tell the user: the executable link for the user's own processes, else the
// first word of the command line when it names a program (absolute, or found
// in the standard program folders).
void Resolve(uint32_t Tgid, uint32_t Uid)
{
    TProcess &p = g_processes[Tgid];
    p.Uid = Uid;
    std::memset(p.Comm, 0, sizeof(p.Comm));
    p.Path.clear();
    p.Sent = false;
    p.UsedAt = NowMs();

    char name[64];
    std::snprintf(name, sizeof(name), "/proc/%u/comm", Tgid);
    if (const int fd = open(name, O_RDONLY | O_CLOEXEC); fd >= 0) {
        const ssize_t n = read(fd, p.Comm, sizeof(p.Comm) - 1);
        close(fd);
        if (n > 0 && p.Comm[n - 1] == '\n')
            p.Comm[n - 1] = 0;
    }
    std::snprintf(name, sizeof(name), "/proc/%u/exe", Tgid);
    char target[kMaxPath];
    ssize_t n = readlink(name, target, sizeof(target));
    if (n > 0 && size_t(n) < sizeof(target)) {
        static constexpr char kDeleted[] = " (deleted)";
        constexpr ssize_t kDeletedLength = sizeof(kDeleted) - 1;
        if (n > kDeletedLength && std::memcmp(target + n - kDeletedLength, kDeleted, kDeletedLength) == 0)
            n -= kDeletedLength;
        p.Path.assign(target, size_t(n));
        p.Visible = true;
        return;
    }
    if (errno == ENOENT) {
        // Ended already, or hidden from the user: either way the user may
        // know of it only when it was the user's own or /proc hides nothing.
        p.Visible = Uid == getuid() || !g_procHidesOthers;
        return;
    }
    // There, but not the user's: the command line is public.
    p.Visible = true;
    std::snprintf(name, sizeof(name), "/proc/%u/cmdline", Tgid);
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char line[kMaxPath];
    n = read(fd, line, sizeof(line) - 1);
    close(fd);
    if (n <= 0)
        return;
    line[n] = 0;
    const std::string first(line); // up to the first zero
    if (first.empty())
        return;
    if (first[0] == '/') {
        if (IsExecutableFile(first))
            p.Path = first;
        return;
    }
    if (first.find('/') != std::string::npos)
        return;
    for (const char *folder : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string candidate = std::string(folder) + "/" + first;
        if (IsExecutableFile(candidate)) {
            p.Path = std::move(candidate);
            return;
        }
    }
}

int OnProcessEvent(void *, void *Data, size_t Size)
{
    if (Size < sizeof(ft_process_event))
        return 0;
    ft_process_event event;
    std::memcpy(&event, Data, sizeof(event));
    Resolve(event.tgid, event.uid);
    return 0;
}

void PruneProcesses(uint64_t Now)
{
    if (g_processes.size() <= kMaxProcesses)
        return;
    for (auto it = g_processes.begin(); it != g_processes.end();)
        it = Now - it->second.UsedAt > 60000 ? g_processes.erase(it) : std::next(it);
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
    const cap_value_t wanted[] = {CAP_BPF, CAP_NET_ADMIN};
    cap_set_flag(caps, CAP_EFFECTIVE, 2, wanted, Raise ? CAP_SET : CAP_CLEAR);
    const bool done = cap_set_proc(caps) == 0;
    cap_free(caps);
    return done;
}

// Gives up every capability for good.
bool DropCapabilities()
{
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

int LibbpfPrint(enum libbpf_print_level Level, const char *Format, va_list Args)
{
    if (Level == LIBBPF_DEBUG)
        return 0;
    return std::vfprintf(stderr, Format, Args);
}

// ---------------------------------------------------------------------------
// Polls

constexpr uint32_t kBatch = 4096;

struct TPoller
{
    int Flows = -1;
    int Stats = -1;
    TFlowBook Book;
    std::vector<uint64_t> Keys = std::vector<uint64_t>(kBatch);
    std::vector<ft_flow> Values = std::vector<ft_flow>(kBatch);
    std::vector<TFlowRecord> Send;
    std::vector<uint64_t> Delete;
    bool Batches = true;

    void Read()
    {
        if (Batches) {
            uint64_t in = 0, out = 0;
            bool first = true;
            for (;;) {
                uint32_t count = kBatch;
                LIBBPF_OPTS(bpf_map_batch_opts, options);
                const int r = bpf_map_lookup_batch(Flows, first ? nullptr : &in, &out, Keys.data(), Values.data(),
                                                   &count, &options);
                const int error = r < 0 ? errno : 0;
                if (r < 0 && error != ENOENT) {
                    // 524: the kernel's "not supported" of an older kernel
                    // without batches for this map type.
                    if (first && (error == EINVAL || error == 524 || error == EOPNOTSUPP))
                        Batches = false;
                    break;
                }
                for (uint32_t i = 0; i < count; ++i)
                    Book.Take(Keys[i], Values[i]);
                if (r < 0) // ENOENT: that was the last
                    return;
                in = out;
                first = false;
            }
            if (Batches)
                return;
        }
        uint64_t key = 0, next = 0;
        const uint64_t *previous = nullptr;
        while (bpf_map_get_next_key(Flows, previous, &next) == 0) {
            ft_flow value;
            if (bpf_map_lookup_elem(Flows, &next, &value) == 0)
                Book.Take(next, value);
            key = next;
            previous = &key;
        }
    }

    uint64_t NotCounted()
    {
        uint32_t which = FT_STAT_FULL;
        uint64_t value = 0;
        bpf_map_lookup_elem(Stats, &which, &value);
        return value;
    }

    bool Answer()
    {
        const uint64_t now = NowMs();
        Book.Begin(now);
        Read();
        Send.clear();
        Delete.clear();
        Book.Finish(Send, Delete);
        for (const uint64_t cookie : Delete) {
            ft_flow last;
            if (bpf_map_lookup_and_delete_elem(Flows, &cookie, &last) == 0) {
                Book.Deleted(cookie, &last);
            } else if (errno == ENOENT) {
                Book.Deleted(cookie, nullptr);
            } else if (bpf_map_delete_elem(Flows, &cookie) == 0 || errno == ENOENT) {
                Book.Deleted(cookie, nullptr); // a kernel without the atomic form
            }
        }

        // The processes named for the first time, then the flows.
        TWriter processes(KindProcesses);
        for (TFlowRecord &r : Send) {
            if (r.Pid == 0)
                continue;
            auto it = g_processes.find(r.Pid);
            if (it == g_processes.end()) {
                // Not announced (the ring was full): looked up now.
                const TFlowBook::TKnown *k = Book.Find(r.Cookie);
                Resolve(r.Pid, k ? k->Uid : uint32_t(-1));
                it = g_processes.find(r.Pid);
            }
            TProcess &p = it->second;
            p.UsedAt = now;
            if (!p.Visible) {
                r.Pid = 0;
                continue;
            }
            if (p.Sent)
                continue;
            char record[sizeof(TProcessRecord) + kMaxPath + 8] = {};
            TProcessRecord head{};
            head.Pid = r.Pid;
            head.Uid = p.Uid;
            head.PathLength = uint16_t(std::min(p.Path.size(), kMaxPath));
            std::memcpy(head.Comm, p.Comm, sizeof(head.Comm));
            std::memcpy(record, &head, sizeof(head));
            std::memcpy(record + sizeof(head), p.Path.data(), head.PathLength);
            const size_t size = sizeof(head) + ((head.PathLength + 7u) & ~7u);
            if (!processes.Add(record, size))
                return false;
            p.Sent = true;
        }
        if (!processes.Flush())
            return false;
        TWriter flows(KindFlows);
        for (const TFlowRecord &r : Send)
            if (!flows.Add(&r, sizeof(r)))
                return false;
        if (!flows.Flush())
            return false;
        const TEnd end{NotCounted(), uint32_t(Book.Size()), 0};
        PruneProcesses(now);
        return SendOne(KindEnd, &end, sizeof(end));
    }
};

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

    libbpf_set_print(LibbpfPrint);
    if (getuid() != 0 && !SetEffective(true))
        Fail(StagePrivileges, EPERM, "the capabilities cap_bpf and cap_net_admin are not given");
    tracker_bpf *skeleton = tracker_bpf__open();
    if (!skeleton)
        Fail(StageLoad, errno ? errno : EINVAL, "opening the kernel programs");
    if (tracker_bpf__load(skeleton) != 0)
        Fail(StageLoad, errno ? errno : EPERM, "loading the kernel programs");
    bpf_program *programs[] = {skeleton->progs.ft_sock_create, skeleton->progs.ft_sock_release,
                               skeleton->progs.ft_post_bind4,  skeleton->progs.ft_post_bind6,
                               skeleton->progs.ft_ingress,     skeleton->progs.ft_egress};
    constexpr int kPrograms = int(sizeof(programs) / sizeof(programs[0]));
    bpf_link *links[kPrograms] = {};
    for (int i = 0; i < kPrograms; ++i) {
        links[i] = bpf_program__attach_cgroup(programs[i], cgroupFd);
        if (!links[i])
            Fail(StageAttach, errno ? errno : EPERM, "attaching the kernel programs");
    }
    close(cgroupFd);
    if (getuid() != 0 && !DropCapabilities())
        Fail(StagePrivileges, errno ? errno : EPERM, "giving up the capabilities");

    ring_buffer *announcements =
        ring_buffer__new(bpf_map__fd(skeleton->maps.processes), OnProcessEvent, nullptr, nullptr);
    if (!announcements)
        Fail(StageLoad, errno ? errno : ENOMEM, "opening the process ring");

    TPoller poller;
    poller.Flows = bpf_map__fd(skeleton->maps.flows);
    poller.Stats = bpf_map__fd(skeleton->maps.stats);
    const TReady ready{kVersion, 0, FT_MAX_FLOWS};
    if (!SendOne(KindReady, &ready, sizeof(ready)))
        return kExitProtocol;

    pollfd fds[2] = {{kChannelFd, POLLIN, 0}, {ring_buffer__epoll_fd(announcements), POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Log("poll: %s", std::strerror(errno));
            return kExitFailed;
        }
        if (fds[1].revents & POLLIN)
            ring_buffer__consume(announcements);
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // New processes first, so that a poll names them.
            ring_buffer__consume(announcements);
            TRequest request{};
            const ssize_t got = recv(kChannelFd, &request, sizeof(request), MSG_TRUNC | MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                break; // the program is gone
            if (got < 0)
                continue;
            if (got != ssize_t(sizeof(request)) || request.Magic != kRequestMagic || request.Version != kVersion
                || request.Op != OpPoll) {
                Log("a request that is not one: ending");
                return kExitProtocol;
            }
            if (!poller.Answer())
                return kExitProtocol;
        }
    }
    ring_buffer__free(announcements);
    for (bpf_link *link : links)
        bpf_link__destroy(link);
    tracker_bpf__destroy(skeleton);
    return 0;
}
