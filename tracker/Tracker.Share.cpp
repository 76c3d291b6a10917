#include "tracker/Tracker.Share.h"

#include "tracker/Tracker.Descriptors.h"
#include "tracker/Tracker.Peer.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace flowtally::tracker {

namespace {

constexpr uint32_t kRequestMagic = 0x46545352; // "RSTF"
constexpr uint32_t kSetMagic = 0x46545353;     // "SSTF"
constexpr uint16_t kShareVersion = 2;
// The kernel keeps this many bytes of an object's name.
constexpr size_t kKernelName = BPF_OBJ_NAME_LEN - 1;
// A set's message: its header, then per object its kind, the length of its
// name and the name; the descriptors in the same order.
constexpr size_t kMaxAnswer = sizeof(uint32_t) * 2 + 32 + kMaxShared * (2 + 255);
// Refusals logged before the host falls silent about them.
constexpr size_t kLoggedRefusals = 16;

struct TRequest
{
    uint32_t Magic;
    uint16_t Version;
    uint16_t Reserved;
};

struct TSetHeader
{
    uint32_t Magic;
    uint16_t Version;
    uint16_t Count;
    uint8_t Identity[32];
};

uint64_t Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

std::string Error(const char *What, int Number)
{
    return std::string(What) + ": " + std::strerror(Number);
}

// What kind of kernel object a descriptor is, as the kernel names its file.
enum class TFdKind { Map, Program, Link, Other };

TFdKind KindOf(int Fd)
{
    char path[48];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", Fd);
    char target[64];
    const ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n <= 0)
        return TFdKind::Other;
    const std::string_view name(target, size_t(n));
    if (name == "anon_inode:bpf-map")
        return TFdKind::Map;
    if (name == "anon_inode:bpf-prog")
        return TFdKind::Program;
    if (name == "anon_inode:bpf_link")
        return TFdKind::Link;
    return TFdKind::Other;
}

TFdKind KindOf(TShareKind Kind)
{
    switch (Kind) {
    case TShareKind::Map:
        return TFdKind::Map;
    case TShareKind::Program:
        return TFdKind::Program;
    case TShareKind::Link:
        return TFdKind::Link;
    }
    return TFdKind::Other;
}

// Gives up every capability of the calling thread (only of it: the kernel
// keeps them per thread). False when they cannot be given up.
bool DropThreadCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capset, &header, data) != 0)
        return false;
    __user_cap_data_struct now[2] = {};
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, now) == 0 && now[0].effective == 0 && now[1].effective == 0
           && now[0].permitted == 0 && now[1].permitted == 0;
}

// Closes the descriptors peers send that are no kernel objects of ours, on
// a thread of its own without capabilities, one after another: the close of
// a file of a file system in user space waits on its server, that of a
// lingering socket on its peer. A bounded number wait; while the thread is
// held up, callers take no more descriptors from peers.
class TCloser
{
public:
    static TCloser &Get()
    {
        static TCloser *closer = new TCloser; // never ends: its thread may not
        return *closer;
    }

    bool Room(size_t Count)
    {
        const std::lock_guard lock(m_mutex);
        return m_waiting + Count <= kMaxWaiting;
    }

    void Push(int Fd)
    {
        std::unique_lock lock(m_mutex);
        if (!m_started) {
            try {
                std::thread([this] { Run(); }).detach();
                m_started = true;
            } catch (const std::system_error &) {
                lock.unlock();
                close(Fd);
                return;
            }
        }
        m_fds.push_back(Fd);
        ++m_waiting;
        m_wake.notify_one();
    }

private:
    static constexpr size_t kMaxWaiting = 4 * kMaxShared;

    void Run()
    {
        // A thread started while the tracker held its capabilities raised
        // keeps none. Where they cannot be given up, nothing is closed here
        // (a leak is better than a close with capabilities).
        const bool dropped = DropThreadCapabilities();
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_fds.empty(); });
            const int fd = m_fds.front();
            m_fds.pop_front();
            lock.unlock();
            if (dropped)
                close(fd);
            lock.lock();
            --m_waiting;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<int> m_fds;
    size_t m_waiting = 0;
    bool m_started = false;
};

// Closes a descriptor a peer sent (or a connection to a peer: what waits in
// it closes with it).
void CloseForeign(int Fd)
{
    if (Fd < 0)
        return;
    if (KindOf(Fd) != TFdKind::Other)
        close(Fd); // a kernel object's file: nothing to wait for
    else
        TCloser::Get().Push(Fd);
}

bool CgroupProgram(uint32_t Type)
{
    switch (Type) {
    case BPF_PROG_TYPE_CGROUP_SKB:
    case BPF_PROG_TYPE_CGROUP_SOCK:
    case BPF_PROG_TYPE_SOCK_OPS:
    case BPF_PROG_TYPE_CGROUP_DEVICE:
    case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
    case BPF_PROG_TYPE_CGROUP_SYSCTL:
    case BPF_PROG_TYPE_CGROUP_SOCKOPT:
        return true;
    default:
        return false;
    }
}

// Whether the kernel's name of an object is the one its set gives it.
bool SameName(const char *Kernel, const std::string &Name)
{
    return std::string_view(Kernel, strnlen(Kernel, BPF_OBJ_NAME_LEN)) == std::string_view(Name).substr(0, kKernelName);
}

template <typename TInfo>
bool InfoOf(int Fd, TInfo &Info)
{
    std::memset(&Info, 0, sizeof(Info));
    uint32_t length = sizeof(Info);
    return bpf_obj_get_info_by_fd(Fd, &Info, &length) == 0;
}

// Checks a received set against the expectation by what the kernel says of
// its descriptors.
bool Check(const TSetExpectation &Expected, uint64_t Cgroup, const std::vector<TSharedSet::TObject> &Objects,
           std::string &Why)
{
    const auto find = [&](TShareKind Kind, const std::string &Name) -> int {
        for (const auto &object : Objects)
            if (object.Kind == Kind && object.Name == Name)
                return object.Fd;
        return -1;
    };
    for (size_t i = 0; i < Objects.size(); ++i) {
        for (size_t j = 0; j < i; ++j)
            if (Objects[j].Kind == Objects[i].Kind && Objects[j].Name == Objects[i].Name) {
                Why = "the set names " + Objects[i].Name + " twice";
                return false;
            }
        if (KindOf(Objects[i].Fd) != KindOf(Objects[i].Kind)) {
            Why = "the set's " + Objects[i].Name + " is not the kernel object it is said to be";
            return false;
        }
    }
    if (Objects.size() != Expected.Maps.size() + 2 * Expected.Programs.size()) {
        Why = "the set holds " + std::to_string(Objects.size()) + " objects, not "
              + std::to_string(Expected.Maps.size() + 2 * Expected.Programs.size());
        return false;
    }
    std::set<uint32_t> mapIds;
    for (const TExpectedMap &map : Expected.Maps) {
        const int fd = find(TShareKind::Map, map.Name);
        bpf_map_info info;
        if (fd < 0 || !InfoOf(fd, info)) {
            Why = "the set has no map " + map.Name;
            return false;
        }
        if (info.type != map.Type || info.key_size != map.KeySize || info.value_size != map.ValueSize
            || info.max_entries != map.MaxEntries || info.map_flags != map.Flags || !SameName(info.name, map.Name)) {
            Why = "the set's map " + map.Name + " is not defined as expected";
            return false;
        }
        mapIds.insert(info.id);
    }
    for (const TExpectedProgram &program : Expected.Programs) {
        const int fd = find(TShareKind::Program, program.Name);
        const int linkFd = find(TShareKind::Link, program.Name);
        uint32_t used[kMaxShared + 1] = {};
        bpf_prog_info info;
        std::memset(&info, 0, sizeof(info));
        info.nr_map_ids = uint32_t(std::size(used));
        info.map_ids = uint64_t(uintptr_t(used));
        uint32_t length = sizeof(info);
        if (fd < 0 || bpf_obj_get_info_by_fd(fd, &info, &length) != 0) {
            Why = "the set has no program " + program.Name;
            return false;
        }
        if (info.type != program.Type || !SameName(info.name, program.Name)) {
            Why = "the set's program " + program.Name + " is not the expected one";
            return false;
        }
        if (info.nr_map_ids > std::size(used)
            || !std::all_of(used, used + info.nr_map_ids, [&](uint32_t Id) { return mapIds.count(Id) != 0; })) {
            Why = "the set's program " + program.Name + " uses maps the set does not hold";
            return false;
        }
        bpf_link_info link;
        if (linkFd < 0 || !InfoOf(linkFd, link)) {
            Why = "the set has no link of " + program.Name;
            return false;
        }
        if (link.prog_id != info.id) {
            Why = "the set's link of " + program.Name + " holds another program";
            return false;
        }
        if (program.AttachType == BPF_TRACE_ITER) {
            if (link.type != BPF_LINK_TYPE_ITER) {
                Why = "the set's link of " + program.Name + " is no iterator";
                return false;
            }
        } else if (link.type != BPF_LINK_TYPE_CGROUP || link.cgroup.cgroup_id != Cgroup
                   || link.cgroup.attach_type != program.AttachType) {
            Why = "the set's link of " + program.Name + " is not attached to this cgroup as expected";
            return false;
        }
    }
    return true;
}

} // namespace

TSetIdentity IdentityOf(const void *Data, size_t Size)
{
    // Which object the set was loaded from, among genuine trackers (the
    // kernel tells them, Tracker.Peer.h): a 128-bit hash of its bytes and
    // their number.
    TSetIdentity identity{};
    const XXH128_hash_t hash = XXH3_128bits(Data, Size);
    const uint64_t size = Size;
    std::memcpy(identity.data(), &hash.low64, 8);
    std::memcpy(identity.data() + 8, &hash.high64, 8);
    std::memcpy(identity.data() + 16, &size, 8);
    return identity;
}

std::string ShareName(uint64_t Cgroup)
{
    return "flowtally-set-" + std::to_string(Cgroup);
}

sockaddr_un ShareAddress(uint64_t Cgroup, socklen_t &Length)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = ShareName(Cgroup);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    Length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// ---------------------------------------------------------------------------
// The set

TSharedSet::TSharedSet(TSharedSet &&Other) noexcept : m_objects(std::move(Other.m_objects))
{
    Other.m_objects.clear();
}

TSharedSet &TSharedSet::operator=(TSharedSet &&Other) noexcept
{
    if (this != &Other) {
        Clear();
        m_objects = std::move(Other.m_objects);
        Other.m_objects.clear();
    }
    return *this;
}

void TSharedSet::Add(TShareKind Kind, std::string Name, int Fd)
{
    m_objects.push_back({Kind, std::move(Name), Fd});
}

int TSharedSet::Find(std::string_view Name, TShareKind Kind) const
{
    for (const TObject &object : m_objects)
        if (object.Kind == Kind && object.Name == Name)
            return object.Fd;
    return -1;
}

void TSharedSet::Clear()
{
    for (const TObject &object : m_objects)
        if (object.Fd >= 0)
            close(object.Fd);
    m_objects.clear();
}

bool ExpectSet(const bpf_object *Object, const TSetIdentity &Identity, TSetExpectation &Out, std::string &Why)
{
    Out = {};
    Out.Identity = Identity;
    const bpf_map *map;
    bpf_object__for_each_map(map, Object)
    {
        if (!bpf_map__autocreate(map))
            continue;
        Out.Maps.push_back({bpf_map__name(map), uint32_t(bpf_map__type(map)), bpf_map__key_size(map),
                            bpf_map__value_size(map), bpf_map__max_entries(map), bpf_map__map_flags(map)});
    }
    bpf_program *program;
    bpf_object__for_each_program(program, Object)
    {
        if (!bpf_program__autoload(program))
            continue;
        const uint32_t type = bpf_program__type(program);
        const uint32_t attach = bpf_program__expected_attach_type(program);
        if (!CgroupProgram(type) && !(type == BPF_PROG_TYPE_TRACING && attach == BPF_TRACE_ITER)) {
            Why = std::string("the program ") + bpf_program__name(program)
                  + " attaches neither to a cgroup nor as an iterator";
            return false;
        }
        Out.Programs.push_back({bpf_program__name(program), type, attach});
    }
    if (Out.Maps.size() + 2 * Out.Programs.size() > kMaxShared) {
        Why = "the set has more objects than can be handed over";
        return false;
    }
    return true;
}

bool SetOf(const bpf_object *Loaded, std::span<bpf_link *const> Links, TSharedSet &Out, std::string &Why)
{
    Out.Clear();
    const auto add = [&](TShareKind Kind, const char *Name, int Fd) {
        const int copy = Fd < 0 ? -1 : fcntl(Fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            Why = Error((std::string("copying the descriptor of ") + Name).c_str(), Fd < 0 ? EBADF : errno);
            return false;
        }
        Out.Add(Kind, Name, copy);
        return true;
    };
    const bpf_map *map;
    bpf_object__for_each_map(map, Loaded)
    {
        if (bpf_map__autocreate(map) && !add(TShareKind::Map, bpf_map__name(map), bpf_map__fd(map)))
            return false;
    }
    std::vector<std::pair<uint32_t, std::string>> ids;
    bpf_program *program;
    bpf_object__for_each_program(program, Loaded)
    {
        if (!bpf_program__autoload(program))
            continue;
        bpf_prog_info info;
        if (!InfoOf(bpf_program__fd(program), info)) {
            Why = Error((std::string("reading the program ") + bpf_program__name(program)).c_str(), errno);
            return false;
        }
        ids.emplace_back(info.id, bpf_program__name(program));
        if (!add(TShareKind::Program, bpf_program__name(program), bpf_program__fd(program)))
            return false;
    }
    for (bpf_link *link : Links) {
        bpf_link_info info;
        if (!link || !InfoOf(bpf_link__fd(link), info)) {
            Why = "a link that cannot be read";
            return false;
        }
        const auto held =
            std::find_if(ids.begin(), ids.end(), [&](const auto &Id) { return Id.first == info.prog_id; });
        if (held == ids.end()) {
            Why = "a link holds no program of the set";
            return false;
        }
        if (!add(TShareKind::Link, held->second.c_str(), bpf_link__fd(link)))
            return false;
    }
    if (Out.Objects().size() > kMaxShared) {
        Why = "the set has more objects than can be handed over";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Messages of peers

namespace {

// A message looked at without being taken: the kernel closes nothing of
// what it carries in the looking thread (the message keeps its files), and
// what it carries beyond the room given is left in it.
struct TPeeked
{
    ssize_t Size = -1;
    int Flags = 0;
    bool HasSender = false;
    ucred Sender{}; // as the kernel stamped the message
    int Pidfd = -1; // of the sender
    std::vector<int> Fds; // copies of what it carries, as far as room was given

    TPeeked() = default;
    TPeeked(const TPeeked &) = delete;
    TPeeked &operator=(const TPeeked &) = delete;
    ~TPeeked()
    {
        if (Pidfd >= 0)
            close(Pidfd);
        for (const int fd : Fds)
            CloseForeign(fd);
    }
    // Whether every descriptor it carries is among Fds.
    bool Whole() const { return Size >= 0 && !(Flags & (MSG_TRUNC | MSG_CTRUNC)); }
    // The copies, handed over to the caller.
    std::vector<int> TakeFds() { return std::exchange(Fds, {}); }
};

// Looks at the next message on Socket (Size bytes of room, MaxFds
// descriptors): -1 in Out.Size with errno when none can be read now.
void Peek(int Socket, void *Data, size_t Size, size_t MaxFds, TPeeked &Out)
{
    iovec whole{Data, Size};
    std::vector<char> control(CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * std::max<size_t>(MaxFds, 1))
                              + CMSG_SPACE(sizeof(int)));
    msghdr message{};
    message.msg_iov = &whole;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    do
        Out.Size = recvmsg(Socket, &message, MSG_PEEK | MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC);
    while (Out.Size < 0 && errno == EINTR);
    if (Out.Size < 0)
        return;
    Out.Flags = message.msg_flags;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(&Out.Sender, CMSG_DATA(c), sizeof(ucred));
            Out.HasSender = true;
        } else if (c->cmsg_type == SCM_PIDFD && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c), sizeof(fd));
            if (Out.Pidfd >= 0)
                close(Out.Pidfd);
            Out.Pidfd = fd;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                Out.Fds.push_back(fd);
            }
        }
    }
}

// Takes the message looked at off Socket. Only for one whose descriptors
// were all copied: the message's own references then are not the last.
void Take(int Socket)
{
    char byte;
    iovec one{&byte, 1};
    msghdr message{};
    message.msg_iov = &one;
    message.msg_iovlen = 1;
    while (recvmsg(Socket, &message, MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

// Asks the kernel to stamp every message that comes to Socket with its
// sender.
bool StampSenders(int Socket)
{
    const int on = 1;
    return setsockopt(Socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0
           && setsockopt(Socket, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof(on)) == 0;
}

// Whether the message's sender, as the kernel stamped it, is a genuine
// tracker; Why tells why not.
bool FromGenuine(const TPeeked &Message, const TPeerJudge &Judge, std::string &Why)
{
    if (!Message.HasSender || Message.Pidfd < 0) {
        Why = "the kernel did not say who sent it";
        return false;
    }
    return Judge.Genuine(Message.Pidfd, Why);
}

} // namespace

// ---------------------------------------------------------------------------
// The host

struct TShareHost::TServer
{
    TServer(const TSharedSet &S, const TSetIdentity &I, const TPeerJudge &J, TLog L)
        : Set(S), Identity(I), Judge(J), Log(std::move(L))
    {
    }

    const TSharedSet &Set;
    const TSetIdentity Identity;
    const TPeerJudge &Judge;
    const TLog Log;

    mutable std::mutex Mutex;
    mutable std::condition_variable Changed;
    std::deque<int> Incoming; // accepted, for the thread to take
    size_t Held = 0;          // accepted and not closed yet
    bool Stopping = false;
    int Wake = -1;
    std::atomic<size_t> Served{0};
    std::atomic<size_t> Refused{0};
    std::thread Thread;

    bool Room() const
    {
        const std::lock_guard lock(Mutex);
        // Each connection leaves at most itself and one copy of what it sent
        // to the closing thread.
        return Held < kMaxPendingJoiners && TCloser::Get().Room(2 * (Held + 1));
    }

    void Hand(int Fd)
    {
        {
            const std::lock_guard lock(Mutex);
            Incoming.push_back(Fd);
            ++Held;
        }
        const uint64_t one = 1;
        if (write(Wake, &one, sizeof(one)) < 0) {
            // The counter is full: the thread is awake anyway.
        }
    }

    void Done(int Fd)
    {
        TCloser::Get().Push(Fd);
        const std::lock_guard lock(Mutex);
        --Held;
        Changed.notify_all();
    }

    void Refuse(const TPeeked &Message, const std::string &Why)
    {
        const size_t refused = ++Refused;
        if (refused > kLoggedRefusals + 1)
            return;
        if (refused > kLoggedRefusals) {
            Log("further joiners refused are not logged");
            return;
        }
        char line[384];
        if (Message.HasSender)
            std::snprintf(line, sizeof(line), "a joiner of the set (user %u, process %d) was refused: %s",
                          unsigned(Message.Sender.uid), int(Message.Sender.pid), Why.c_str());
        else
            std::snprintf(line, sizeof(line), "a joiner of the set (not known) was refused: %s", Why.c_str());
        Log(line);
    }

    // Answers the request waiting on Fd; false when none is there yet.
    bool Serve(int Fd)
    {
        TRequest request{};
        TPeeked message;
        Peek(Fd, &request, sizeof(request), 0, message);
        if (message.Size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (message.Size <= 0)
            return true; // gone before its request
        std::string why;
        if (message.Size != ssize_t(sizeof(request)) || !message.Whole() || request.Magic != kRequestMagic
            || request.Version != kShareVersion)
            why = "not a request";
        else if (!message.Fds.empty())
            why = "a request carries no descriptors";
        else if (!FromGenuine(message, Judge, why))
            why = "its sender is no tracker: " + why;
        if (!why.empty()) {
            Refuse(message, why);
            return true;
        }
        Take(Fd);

        // The set: its header, its names, its descriptors.
        const auto &objects = Set.Objects();
        std::vector<char> body(sizeof(TSetHeader));
        TSetHeader header{kSetMagic, kShareVersion, uint16_t(objects.size()), {}};
        std::memcpy(header.Identity, Identity.data(), sizeof(header.Identity));
        std::memcpy(body.data(), &header, sizeof(header));
        std::vector<int> handed(objects.size());
        for (size_t i = 0; i < objects.size(); ++i) {
            const size_t length = std::min<size_t>(objects[i].Name.size(), 255);
            body.push_back(char(objects[i].Kind));
            body.push_back(char(uint8_t(length)));
            body.insert(body.end(), objects[i].Name.begin(), objects[i].Name.begin() + ptrdiff_t(length));
            handed[i] = objects[i].Fd;
        }
        if (!SendWithDescriptors(Fd, body.data(), body.size(), handed, MSG_DONTWAIT | MSG_NOSIGNAL))
            Log(Error("handing the set over", errno));
        else
            ++Served;
        return true;
    }

    void Run()
    {
        struct TPending
        {
            int Fd;
            uint64_t Deadline;
        };
        std::vector<TPending> pending;
        const bool dropped = DropThreadCapabilities();
        if (!dropped)
            Log("the thread that serves joiners cannot give up its capabilities: nobody is served");
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::unique_lock lock(Mutex);
                while (!Incoming.empty()) {
                    pending.push_back({Incoming.front(), Now() + kShareWaitMs});
                    Incoming.pop_front();
                }
                if (Stopping)
                    break;
            }
            uint64_t now = Now();
            for (size_t i = pending.size(); i-- > 0;)
                if (!dropped || now >= pending[i].Deadline) {
                    Done(pending[i].Fd);
                    pending.erase(pending.begin() + ptrdiff_t(i));
                }
            fds.assign(1, {Wake, POLLIN, 0});
            uint64_t next = UINT64_MAX;
            for (const TPending &p : pending) {
                fds.push_back({p.Fd, POLLIN, 0});
                next = std::min(next, p.Deadline);
            }
            const int timeout = next == UINT64_MAX ? -1 : int(next > now ? next - now : 0);
            if (poll(fds.data(), nfds_t(fds.size()), timeout) < 0 && errno != EINTR)
                break;
            if (fds[0].revents) {
                uint64_t count;
                if (read(Wake, &count, sizeof(count)) < 0) {
                    // Woken by another read already.
                }
            }
            for (size_t i = fds.size(); i-- > 1;) {
                if (!fds[i].revents)
                    continue;
                const auto at = std::find_if(pending.begin(), pending.end(),
                                             [&](const TPending &P) { return P.Fd == fds[i].fd; });
                if (at != pending.end() && Serve(at->Fd)) {
                    Done(at->Fd);
                    pending.erase(at);
                }
            }
        }
        for (const TPending &p : pending)
            Done(p.Fd);
        std::unique_lock lock(Mutex);
        while (!Incoming.empty()) {
            const int fd = Incoming.front();
            Incoming.pop_front();
            lock.unlock();
            Done(fd);
            lock.lock();
        }
    }
};

TShareHost::TShareHost(const TSharedSet &Set, const TSetIdentity &Identity, const TPeerJudge &Judge, TLog Log)
{
    if (!Log)
        Log = [](const std::string &Line) { std::fprintf(stderr, "flowtally-tracker: %s\n", Line.c_str()); };
    m_server = new TServer(Set, Identity, Judge, std::move(Log));
    m_server->Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_server->Wake >= 0) {
        try {
            m_server->Thread = std::thread([this] { m_server->Run(); });
        } catch (const std::system_error &) {
        }
    }
}

TShareHost::~TShareHost()
{
    if (m_listener >= 0)
        close(m_listener);
    if (m_server->Thread.joinable()) {
        {
            const std::lock_guard lock(m_server->Mutex);
            m_server->Stopping = true;
        }
        const uint64_t one = 1;
        if (write(m_server->Wake, &one, sizeof(one)) < 0) {
            // Awake anyway.
        }
        m_server->Thread.join();
    }
    if (m_server->Wake >= 0)
        close(m_server->Wake);
    delete m_server;
}

bool TShareHost::TryListen(uint64_t Cgroup)
{
    if (m_listener >= 0)
        return true;
    if (!m_server->Thread.joinable())
        return false; // nobody would serve
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    socklen_t length = 0;
    const sockaddr_un address = ShareAddress(Cgroup, length);
    // Stamped from the start: a joiner may send before it is accepted.
    if (!StampSenders(fd) || bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0
        || listen(fd, int(kMaxPendingJoiners)) != 0) {
        close(fd);
        return false;
    }
    m_listener = fd;
    return true;
}

void TShareHost::PollFds(std::vector<pollfd> &Fds) const
{
    if (m_listener >= 0 && m_server->Room())
        Fds.push_back({m_listener, POLLIN, 0});
}

void TShareHost::OnReadable(int Fd)
{
    if (Fd >= 0 && Fd == m_listener)
        Accept();
}

size_t TShareHost::Served() const
{
    return m_server->Served;
}

size_t TShareHost::Refused() const
{
    return m_server->Refused;
}

void TShareHost::WaitIdle() const
{
    std::unique_lock lock(m_server->Mutex);
    m_server->Changed.wait(lock, [&] { return m_server->Held == 0; });
}

void TShareHost::Accept()
{
    // As many as the serving thread has room for; the rest wait in the
    // listener's queue. Accepting closes nothing and reads nothing.
    while (m_server->Room()) {
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the connection stays queued and
            // the listener readable, which would wake the loop at once again
            // and again. The name is given up instead, and taken again by
            // the next TryListen; what its queue held is closed by the
            // closing thread.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                TCloser::Get().Push(m_listener);
                m_listener = -1;
            }
            return;
        }
        StampSenders(fd);
        m_server->Hand(fd);
    }
}

// ---------------------------------------------------------------------------
// The joiner

namespace {

// One exchange, on a thread of its own; the caller waits for it within the
// bound, and leaves it the state when it does not come back in time.
struct TJoinExchange
{
    std::mutex Mutex;
    std::condition_variable Ended;
    bool Done = false;
    TJoin Result = TJoin::Refused;
    std::string Why;
    TSharedSet Out;
};

TJoin Exchange(uint64_t Cgroup, const TSetExpectation &Expected, const TPeerJudge &Judge, uint64_t Deadline,
               TSharedSet &Out, std::string &Why)
{
    if (!DropThreadCapabilities()) {
        Why = "the joining thread cannot give up its capabilities";
        return TJoin::Refused;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Why = Error("making a socket", errno);
        return TJoin::NoSet;
    }
    // The connection is closed by the closing thread: what a peer left in it
    // goes with it.
    struct TClose
    {
        int Fd;
        ~TClose() { TCloser::Get().Push(Fd); }
    } closeSocket{fd};
    if (!StampSenders(fd)) {
        Why = Error("asking for the senders of messages", errno);
        return TJoin::Refused;
    }
    socklen_t length = 0;
    const sockaddr_un address = ShareAddress(Cgroup, length);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        if (errno == EAGAIN) {
            Why = "the set's holder takes no more joiners now";
            return TJoin::Refused;
        }
        Why = Error("nobody holds the set", errno);
        return TJoin::NoSet;
    }

    const TRequest request{kRequestMagic, kShareVersion, 0};
    if (!SendWithDescriptors(fd, &request, sizeof(request), {}, MSG_DONTWAIT | MSG_NOSIGNAL)) {
        Why = Error("asking for the set", errno);
        return TJoin::Refused;
    }

    // The answer, within the bound.
    for (;;) {
        const uint64_t now = Now();
        if (now >= Deadline) {
            Why = "the set's holder did not answer within " + std::to_string(kShareWaitMs) + " ms";
            return TJoin::Refused;
        }
        pollfd wait{fd, POLLIN, 0};
        const int ready = poll(&wait, 1, int(Deadline - now));
        if (ready < 0 && errno != EINTR) {
            Why = Error("waiting for the set", errno);
            return TJoin::Refused;
        }
        if (ready > 0)
            break;
    }
    if (!TCloser::Get().Room(kMaxShared + 2)) {
        Why = "descriptors of earlier peers are still being closed";
        return TJoin::Refused;
    }
    std::vector<char> body(kMaxAnswer + 1);
    TPeeked answer;
    Peek(fd, body.data(), body.size(), kMaxShared + 1, answer);
    if (answer.Size <= 0) {
        Why = answer.Size == 0 ? "the set's holder refused this tracker" : Error("reading the set", errno);
        return TJoin::Refused;
    }
    if (!answer.Whole()) {
        Why = "the answer is not a set";
        return TJoin::Refused;
    }
    std::string who;
    if (!FromGenuine(answer, Judge, who)) {
        Why = "the set's holder is no tracker: " + who;
        return TJoin::Refused;
    }
    // Every descriptor is copied here: taking the message closes none.
    Take(fd);
    const size_t n = size_t(answer.Size);
    std::vector<TSharedSet::TObject> objects;
    std::vector<int> fds = answer.TakeFds();
    const auto refuse = [&](std::string Reason) {
        Why = std::move(Reason);
        for (const int received : fds)
            CloseForeign(received);
        return TJoin::Refused;
    };
    TSetHeader header{};
    if (n < sizeof(header))
        return refuse("the answer is not a set");
    std::memcpy(&header, body.data(), sizeof(header));
    if (header.Magic != kSetMagic || header.Version != kShareVersion || header.Count != fds.size())
        return refuse("the answer is not a set of this version");
    if (std::memcmp(header.Identity, Expected.Identity.data(), sizeof(header.Identity)) != 0)
        return refuse("the set is made of other programs");
    size_t at = sizeof(header);
    for (size_t i = 0; i < fds.size(); ++i) {
        if (at + 2 > n || at + 2 + uint8_t(body[at + 1]) > n)
            return refuse("the set's names are cut short");
        const uint8_t kind = uint8_t(body[at]);
        const size_t nameLength = uint8_t(body[at + 1]);
        if (kind < uint8_t(TShareKind::Map) || kind > uint8_t(TShareKind::Link))
            return refuse("the set holds an object of no known kind");
        objects.push_back({TShareKind(kind), std::string(body.data() + at + 2, nameLength), fds[i]});
        at += 2 + nameLength;
    }
    if (at != n)
        return refuse("the set's message is longer than its names");
    std::string reason;
    if (!Check(Expected, Cgroup, objects, reason))
        return refuse(std::move(reason));
    for (TSharedSet::TObject &object : objects)
        Out.Add(object.Kind, std::move(object.Name), object.Fd);
    return TJoin::Joined;
}

} // namespace

TJoin ShareJoin(uint64_t Cgroup, const TSetExpectation &Expected, const TPeerJudge &Judge, TSharedSet &Out,
                std::string &Why)
{
    Out.Clear();
    Why.clear();
    // The exchange ends a little before the bound, so that its own answer,
    // not the caller's giving up, tells what happened.
    const uint64_t start = Now();
    const uint64_t deadline = start + kShareWaitMs;
    const uint64_t exchangeDeadline = deadline - std::min<uint64_t>(kShareWaitMs / 8, 250);
    auto state = std::make_shared<TJoinExchange>();
    try {
        std::thread([state, Cgroup, Expected, &Judge, exchangeDeadline] {
            std::string why;
            TSharedSet out;
            const TJoin result = Exchange(Cgroup, Expected, Judge, exchangeDeadline, out, why);
            const std::lock_guard lock(state->Mutex);
            state->Result = result;
            state->Why = std::move(why);
            state->Out = std::move(out);
            state->Done = true;
            state->Ended.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        Why = "no thread for joining the set";
        return TJoin::Refused;
    }
    std::unique_lock lock(state->Mutex);
    while (!state->Done) {
        const uint64_t now = Now();
        if (now >= deadline)
            break;
        state->Ended.wait_for(lock, std::chrono::milliseconds(deadline - now));
    }
    if (!state->Done) {
        Why = "the exchange with the set's holder did not end within " + std::to_string(kShareWaitMs) + " ms";
        return TJoin::Refused;
    }
    Why = std::move(state->Why);
    Out = std::move(state->Out);
    return state->Result;
}

} // namespace flowtally::tracker
