#include "tracker/Tracker.Share.h"

#include "tracker/Tracker.Descriptors.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

namespace flowtally::tracker {

namespace {

constexpr uint32_t kProofMagic = 0x46545350; // "PSTF"
constexpr uint32_t kSetMagic = 0x46545353;   // "SSTF"
constexpr uint16_t kShareVersion = 1;
// The kernel keeps this many bytes of an object's name.
constexpr size_t kKernelName = BPF_OBJ_NAME_LEN - 1;
// A set's message: its header, then per object its kind, the length of its
// name and the name; the descriptors in the same order.
constexpr size_t kMaxAnswer = sizeof(uint32_t) * 2 + 32 + kMaxShared * (2 + 255);
// Refusals logged before the host falls silent about them.
constexpr size_t kLoggedRefusals = 16;

struct TProof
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
        // keeps none.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        syscall(SYS_capset, &header, data);
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_fds.empty(); });
            const int fd = m_fds.front();
            m_fds.pop_front();
            lock.unlock();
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

// Closes a descriptor a peer sent.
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
    // Which object the set was loaded from, among genuine trackers (their
    // links to the cgroup prove them genuine): a 128-bit hash of its bytes
    // and their number.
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
// The host

TShareHost::TShareHost(const TSharedSet &Set, const TSetIdentity &Identity, TLog Log)
    : m_set(Set), m_identity(Identity), m_log(std::move(Log))
{
    if (!m_log)
        m_log = [](const std::string &Line) { std::fprintf(stderr, "flowtally-tracker: %s\n", Line.c_str()); };
}

TShareHost::~TShareHost()
{
    while (!m_pending.empty())
        Drop(m_pending.size() - 1);
    if (m_listener >= 0)
        close(m_listener);
}

bool TShareHost::TryListen(uint64_t Cgroup)
{
    if (m_listener >= 0)
        return true;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    socklen_t length = 0;
    const sockaddr_un address = ShareAddress(Cgroup, length);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0
        || listen(fd, int(kMaxPendingJoiners)) != 0) {
        close(fd);
        return false;
    }
    m_listener = fd;
    return true;
}

void TShareHost::PollFds(std::vector<pollfd> &Fds) const
{
    if (m_listener >= 0)
        Fds.push_back({m_listener, POLLIN, 0});
    for (const TPending &pending : m_pending)
        Fds.push_back({pending.Fd, POLLIN, 0});
}

void TShareHost::OnReadable(int Fd, uint64_t NowMs)
{
    if (Fd < 0)
        return;
    if (Fd == m_listener) {
        Accept(NowMs);
        return;
    }
    for (size_t i = 0; i < m_pending.size(); ++i)
        if (m_pending[i].Fd == Fd) {
            Serve(i);
            return;
        }
}

void TShareHost::Expire(uint64_t NowMs)
{
    for (size_t i = m_pending.size(); i-- > 0;)
        if (NowMs >= m_pending[i].Deadline)
            Drop(i);
}

void TShareHost::Accept(uint64_t NowMs)
{
    // A bounded number at a time: the loop has other work.
    for (size_t taken = 0; taken < 4 * kMaxPendingJoiners; ++taken) {
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the connection stays queued and
            // the listener readable, which would wake the loop at once again
            // and again. The name is given up instead, and taken again by
            // the next TryListen (its queue goes with it).
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                close(m_listener);
                m_listener = -1;
            }
            return;
        }
        if (m_pending.size() >= kMaxPendingJoiners)
            close(fd); // what it may have sent goes unread
        else
            m_pending.push_back({fd, NowMs + kShareWaitMs});
    }
}

void TShareHost::Drop(size_t Index)
{
    close(m_pending[Index].Fd);
    m_pending.erase(m_pending.begin() + ptrdiff_t(Index));
}

void TShareHost::Refuse(int Fd, const char *Why)
{
    ++m_refused;
    if (m_refused > kLoggedRefusals + 1)
        return;
    if (m_refused > kLoggedRefusals) {
        m_log("further joiners refused are not logged");
        return;
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
    char line[256];
    std::snprintf(line, sizeof(line), "a joiner of the set (user %u, process %d) was refused: %s", unsigned(peer.uid),
                  int(peer.pid), Why);
    m_log(line);
}

void TShareHost::Serve(size_t Index)
{
    const int fd = m_pending[Index].Fd;
    // While descriptors of earlier peers still wait to be closed, no more
    // are taken in: the connection goes unread.
    if (!TCloser::Get().Room(2)) {
        Drop(Index);
        return;
    }
    TProof proof{};
    char extra = 0;
    iovec parts[2] = {{&proof, sizeof(proof)}, {&extra, 1}};
    // Room for two descriptors, so that a second one shows.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    const std::vector<int> fds = n > 0 ? DescriptorsOf(message) : std::vector<int>{};
    const char *why = nullptr;
    bpf_map_info info;
    if (n <= 0)
        why = nullptr; // gone before its proof
    else if (n != ssize_t(sizeof(proof)) || proof.Magic != kProofMagic || proof.Version != kShareVersion
             || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        why = "not a proof";
    else if (fds.size() != 1)
        why = "a proof carries one descriptor";
    else if (KindOf(fds[0]) != TFdKind::Map || !InfoOf(fds[0], info))
        why = "the proof is not a kernel map";
    else if (info.type != BPF_MAP_TYPE_LRU_HASH)
        why = "the proof is not a map that only a capable process makes";
    if (n > 0 && why)
        Refuse(fd, why);
    for (const int received : fds)
        CloseForeign(received);
    if (n <= 0 || why) {
        Drop(Index);
        return;
    }

    // The set: its header, its names, its descriptors.
    const auto &objects = m_set.Objects();
    std::vector<char> body(sizeof(TSetHeader));
    TSetHeader header{kSetMagic, kShareVersion, uint16_t(objects.size()), {}};
    std::memcpy(header.Identity, m_identity.data(), sizeof(header.Identity));
    std::memcpy(body.data(), &header, sizeof(header));
    std::vector<int> handed(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        const size_t length = std::min<size_t>(objects[i].Name.size(), 255);
        body.push_back(char(objects[i].Kind));
        body.push_back(char(uint8_t(length)));
        body.insert(body.end(), objects[i].Name.begin(), objects[i].Name.begin() + ptrdiff_t(length));
        handed[i] = objects[i].Fd;
    }
    if (!SendWithDescriptors(fd, body.data(), body.size(), handed, MSG_DONTWAIT | MSG_NOSIGNAL))
        m_log(Error("handing the set over", errno));
    else
        ++m_served;
    Drop(Index);
}

// ---------------------------------------------------------------------------
// The joiner

TJoin ShareJoin(uint64_t Cgroup, const TSetExpectation &Expected, TSharedSet &Out, std::string &Why, int Proof)
{
    Out.Clear();
    Why.clear();
    const uint64_t deadline = Now() + kShareWaitMs;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Why = Error("making a socket", errno);
        return TJoin::NoSet;
    }
    struct TClose
    {
        int Fd;
        ~TClose() { close(Fd); }
    } closeSocket{fd};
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

    // The proof: a map that only a capable process makes.
    const int proof = Proof >= 0 ? Proof : bpf_map_create(BPF_MAP_TYPE_LRU_HASH, "ft_proof", 4, 4, 1, nullptr);
    if (proof < 0) {
        Why = Error("making the proof", -proof);
        return TJoin::Refused;
    }
    TProof request{kProofMagic, kShareVersion, 0};
    const bool sent = SendWithDescriptors(fd, &request, sizeof(request), std::span<const int>(&proof, 1), MSG_DONTWAIT | MSG_NOSIGNAL);
    const int sendError = errno;
    if (Proof < 0)
        close(proof);
    if (!sent) {
        Why = Error("sending the proof", sendError);
        return TJoin::Refused;
    }

    // The answer, within the bound.
    for (;;) {
        const uint64_t now = Now();
        if (now >= deadline) {
            Why = "the set's holder did not answer within " + std::to_string(kShareWaitMs) + " ms";
            return TJoin::Refused;
        }
        pollfd wait{fd, POLLIN, 0};
        const int ready = poll(&wait, 1, int(deadline - now));
        if (ready < 0 && errno != EINTR) {
            Why = Error("waiting for the set", errno);
            return TJoin::Refused;
        }
        if (ready > 0)
            break;
    }
    if (!TCloser::Get().Room(kMaxShared + 1)) {
        Why = "descriptors of earlier peers are still being closed";
        return TJoin::Refused;
    }
    std::vector<char> body(kMaxAnswer + 1);
    iovec whole{body.data(), body.size()};
    std::vector<char> answerControl(CMSG_SPACE(sizeof(int) * (kMaxShared + 1)));
    msghdr answer{};
    answer.msg_iov = &whole;
    answer.msg_iovlen = 1;
    answer.msg_control = answerControl.data();
    answer.msg_controllen = answerControl.size();
    const ssize_t n = recvmsg(fd, &answer, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n <= 0) {
        Why = n == 0 ? "the set's holder refused this tracker" : Error("reading the set", errno);
        return TJoin::Refused;
    }
    const std::vector<int> fds = DescriptorsOf(answer);
    std::vector<TSharedSet::TObject> objects;
    const auto refuse = [&](std::string Reason) {
        Why = std::move(Reason);
        for (const int received : fds)
            CloseForeign(received);
        return TJoin::Refused;
    };
    TSetHeader header{};
    if (size_t(n) < sizeof(header) || (answer.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        return refuse("the answer is not a set");
    std::memcpy(&header, body.data(), sizeof(header));
    if (header.Magic != kSetMagic || header.Version != kShareVersion || header.Count != fds.size())
        return refuse("the answer is not a set of this version");
    if (std::memcmp(header.Identity, Expected.Identity.data(), sizeof(header.Identity)) != 0)
        return refuse("the set is made of other programs");
    size_t at = sizeof(header);
    for (size_t i = 0; i < fds.size(); ++i) {
        if (at + 2 > size_t(n) || at + 2 + uint8_t(body[at + 1]) > size_t(n))
            return refuse("the set's names are cut short");
        const uint8_t kind = uint8_t(body[at]);
        const size_t nameLength = uint8_t(body[at + 1]);
        if (kind < uint8_t(TShareKind::Map) || kind > uint8_t(TShareKind::Link))
            return refuse("the set holds an object of no known kind");
        objects.push_back({TShareKind(kind), std::string(body.data() + at + 2, nameLength), fds[i]});
        at += 2 + nameLength;
    }
    if (at != size_t(n))
        return refuse("the set's message is longer than its names");
    std::string reason;
    if (!Check(Expected, Cgroup, objects, reason))
        return refuse(std::move(reason));
    for (TSharedSet::TObject &object : objects)
        Out.Add(object.Kind, std::move(object.Name), object.Fd);
    return TJoin::Joined;
}

} // namespace flowtally::tracker
