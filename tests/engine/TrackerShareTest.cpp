// The hand-over of a cgroup's set of kernel programs to the trackers that
// join it: a genuine joiner gets the host's very objects; a request or an
// answer sent or relayed by a process that is no tracker, a host that
// answers with a set of its own making, one that never answers, peers that
// send what lingers at its close, and nobody at all are each told apart by
// what the kernel says of the sender and of the descriptors. Here the test
// program, run by root, stands for the tracker (the judge takes its own
// executable for the tracker's); another user's process of it is none.
#include "tracker/Tracker.Descriptors.h"
#include "tracker/Tracker.Peer.h"
#include "tracker/Tracker.Share.h"

#include "RealTracker.h"

#include <QFileInfo>
#include <QProcess>
#include "Readiness.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace share {

using namespace flowtally::tracker;
using flowtally::real_tracker::Cgroup;

uint64_t InodeOf(const QString &Path)
{
    struct stat s{};
    return stat(QFile::encodeName(Path).constData(), &s) == 0 ? uint64_t(s.st_ino) : 0;
}

size_t OpenDescriptors()
{
    size_t count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

template <typename TInfo>
uint32_t IdOf(int Fd)
{
    TInfo info{};
    uint32_t length = sizeof(info);
    return bpf_obj_get_info_by_fd(Fd, &info, &length) == 0 ? info.id : 0;
}

uint32_t KernelId(const TSharedSet::TObject &Object)
{
    switch (Object.Kind) {
    case TShareKind::Map:
        return IdOf<bpf_map_info>(Object.Fd);
    case TShareKind::Program:
        return IdOf<bpf_prog_info>(Object.Fd);
    case TShareKind::Link:
        return IdOf<bpf_link_info>(Object.Fd);
    }
    return 0;
}

// What tells genuine trackers from other processes, loaded once.
const TPeerJudge &Judge()
{
    static TPeerJudge *judge = [] {
        auto *made = new TPeerJudge;
        std::string why;
        if (!made->Load(why))
            ADD_FAILURE() << why;
        return made;
    }();
    return *judge;
}

// A host driven by a poll loop of its own thread, as a tracker's loop
// drives it; its log and counts are read once it has stopped.
class HostLoop
{
public:
    HostLoop(const TSharedSet &Set, const TSetIdentity &Identity, uint64_t Cgroup)
        : Host(Set, Identity, Judge(), [this](const std::string &Line) {
              const std::lock_guard lock(m_mutex);
              m_log.push_back(Line);
          })
    {
        Listening = Host.TryListen(Cgroup);
        m_stop = eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { Run(); });
    }
    ~HostLoop() { Stop(); }
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        const uint64_t one = 1;
        if (write(m_stop, &one, sizeof(one)) != ssize_t(sizeof(one)))
            ADD_FAILURE() << "cannot stop the host";
        m_thread.join();
        close(m_stop);
        Host.WaitIdle();
    }
    std::vector<std::string> Log() const
    {
        const std::lock_guard lock(m_mutex);
        return m_log;
    }

    TShareHost Host;
    bool Listening = false;

private:
    void Run()
    {
        for (;;) {
            std::vector<pollfd> fds{{m_stop, POLLIN, 0}};
            Host.PollFds(fds);
            // The timeout lets the listener come back once the serving
            // thread has room again.
            if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents)
                    Host.OnReadable(fds[i].fd);
        }
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_log;
    int m_stop = -1;
    std::thread m_thread;
};

// A TCP connection on loopback whose close waits: its end here has unsent
// bytes and lingers for a long time, while its peer's end, kept by this,
// reads nothing until Release.
class LingeringSocket
{
public:
    LingeringSocket()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || listen(m_listener, 1) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        if (connect(Fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
            close(Fd);
            Fd = -1;
            return;
        }
        m_peer = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        setsockopt(m_peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        const linger wait{1, 3600};
        setsockopt(Fd, SOL_SOCKET, SO_LINGER, &wait, sizeof(wait));
        // Filled until the peer's window and this side's buffer are full.
        const int flags = fcntl(Fd, F_GETFL);
        fcntl(Fd, F_SETFL, flags | O_NONBLOCK);
        static const char bytes[65536] = {};
        while (send(Fd, bytes, sizeof(bytes), MSG_NOSIGNAL) > 0) {
        }
        fcntl(Fd, F_SETFL, flags);
    }
    ~LingeringSocket()
    {
        Release();
        if (Fd >= 0)
            close(Fd);
        if (m_listener >= 0)
            close(m_listener);
    }
    // The peer reads everything and closes: the lingering close ends.
    void Release()
    {
        if (m_peer < 0)
            return;
        shutdown(m_peer, SHUT_RD);
        char buffer[65536];
        while (recv(m_peer, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
        close(m_peer);
        m_peer = -1;
    }

    int Fd = -1;

private:
    int m_listener = -1;
    int m_peer = -1;
};

// A process of the test program that runs Body once Become made it what the
// test needs, and reports Body's one-byte result ('x' when Become failed).
class ChildOfTheTest
{
public:
    template <typename TBecome, typename TBody>
    ChildOfTheTest(TBecome Become, TBody Body)
    {
        int report[2], go[2];
        if (pipe2(report, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)
            return;
        m_child = fork();
        if (m_child == 0) {
            close(report[0]);
            close(go[1]);
            char result = 'x';
            if (Become())
                result = Body([&] {
                    char byte;
                    return read(go[0], &byte, 1) == 1;
                });
            if (write(report[1], &result, 1) != 1)
                _exit(1);
            _exit(0);
        }
        close(report[1]);
        close(go[0]);
        m_report = report[0];
        m_go = go[1];
    }
    ~ChildOfTheTest()
    {
        if (m_go >= 0)
            close(m_go);
        if (m_report >= 0)
            close(m_report);
        if (m_child > 0)
            waitpid(m_child, nullptr, 0);
    }
    // Lets the child go on from its wait.
    void Go()
    {
        const char byte = 'g';
        if (write(m_go, &byte, 1) != 1)
            ADD_FAILURE() << "the child is gone";
    }
    // Its result (0 when none came).
    char Result()
    {
        pollfd ready{m_report, POLLIN, 0};
        char result = 0;
        if (poll(&ready, 1, flowtally::test::kReadyMs) == 1 && read(m_report, &result, 1) != 1)
            result = 0;
        return result;
    }
    pid_t Pid() const { return m_child; }

private:
    pid_t m_child = -1;
    int m_report = -1;
    int m_go = -1;
};

// A process of the test program as user nobody, in no group and without
// capabilities.
class AsNobody : public ChildOfTheTest
{
public:
    template <typename TBody>
    explicit AsNobody(TBody Body)
        : ChildOfTheTest(
              [] {
                  return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0
                         && setresuid(65534, 65534, 65534) == 0;
              },
              std::move(Body))
    {
    }
};

// A small set made in the test: three maps of different kinds, two
// cgroup_skb programs that use a map each, attached to a cgroup by links,
// and an iterator over the tasks with its link.
struct TinySet
{
    static TExpectedMap Counts() { return {"t_counts", BPF_MAP_TYPE_HASH, 8, 8, 16, BPF_F_NO_PREALLOC}; }
    static TExpectedMap State() { return {"t_state", BPF_MAP_TYPE_ARRAY, 4, 16, 2, 0}; }
    static TExpectedMap Recent() { return {"t_recent", BPF_MAP_TYPE_LRU_HASH, 4, 4, 8, 0}; }

    static TSetExpectation Expectation()
    {
        TSetExpectation expected;
        expected.Identity = IdentityOf("tiny set", 8);
        expected.Maps = {Counts(), State(), Recent()};
        expected.Programs = {{"t_in", BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS},
                             {"t_out", BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS},
                             {"t_walk", BPF_PROG_TYPE_TRACING, BPF_TRACE_ITER}};
        return expected;
    }

    static int MakeMap(const TExpectedMap &Map)
    {
        LIBBPF_OPTS(bpf_map_create_opts, options, .map_flags = Map.Flags);
        return bpf_map_create(bpf_map_type(Map.Type), Map.Name.c_str(), Map.KeySize, Map.ValueSize, Map.MaxEntries,
                              &options);
    }

    // A program that loads Map's address and returns Result.
    static int MakeProgram(const char *Name, bpf_prog_type Type, bpf_attach_type Attach, int Map, int Result,
                           uint32_t BtfId = 0)
    {
        const bpf_insn code[] = {
            {BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, Map},
            {0, 0, 0, 0, 0},
            {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, Result},
            {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
        };
        LIBBPF_OPTS(bpf_prog_load_opts, options, .expected_attach_type = Attach, .attach_btf_id = BtfId);
        return bpf_prog_load(Type, Name, "GPL", code, std::size(code), &options);
    }

    // The set attached to the cgroup at Path, identified as Identity (the
    // expectation's when empty), its objects handed over under Names.
    bool Make(const QString &Path, std::string &Why)
    {
        const int cgroup = open(QFile::encodeName(Path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int counts = MakeMap(Counts()), state = MakeMap(State()), recent = MakeMap(Recent());
        const int btf = libbpf_find_vmlinux_btf_id("task", BPF_TRACE_ITER);
        const int in = MakeProgram("t_in", BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS, counts, 1);
        const int out = MakeProgram("t_out", BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, state, 1);
        const int walk =
            btf > 0 ? MakeProgram("t_walk", BPF_PROG_TYPE_TRACING, BPF_TRACE_ITER, recent, 0, uint32_t(btf)) : -1;
        const int inLink = in >= 0 ? bpf_link_create(in, cgroup, BPF_CGROUP_INET_INGRESS, nullptr) : -1;
        const int outLink = out >= 0 ? bpf_link_create(out, cgroup, BPF_CGROUP_INET_EGRESS, nullptr) : -1;
        const int walkLink = walk >= 0 ? bpf_link_create(walk, 0, BPF_TRACE_ITER, nullptr) : -1;
        if (cgroup >= 0)
            close(cgroup);
        Set.Add(TShareKind::Map, "t_counts", counts);
        Set.Add(TShareKind::Map, "t_state", state);
        Set.Add(TShareKind::Map, "t_recent", recent);
        Set.Add(TShareKind::Program, "t_in", in);
        Set.Add(TShareKind::Program, "t_out", out);
        Set.Add(TShareKind::Program, "t_walk", walk);
        Set.Add(TShareKind::Link, "t_in", inLink);
        Set.Add(TShareKind::Link, "t_out", outLink);
        Set.Add(TShareKind::Link, "t_walk", walkLink);
        for (const auto &object : Set.Objects())
            if (object.Fd < 0) {
                Why = "cannot make " + object.Name + ": " + std::strerror(errno);
                return false;
            }
        return true;
    }

    TSharedSet Set;
};

class TrackerShareTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (CI runs as root): loads and attaches kernel programs";
        if (!m_cgroup.Error().isEmpty())
            GTEST_SKIP() << m_cgroup.Error().toStdString();
        CgroupId = InodeOf(m_cgroup.Path);
        ASSERT_TRUE(Judge().Loaded());
        std::string why;
        ASSERT_TRUE(Tiny.Make(m_cgroup.Path, why)) << why;
    }

    // A second cgroup, inside the test's own.
    QString OtherCgroup()
    {
        m_other = m_cgroup.Path + QStringLiteral("/other");
        mkdir(QFile::encodeName(m_other).constData(), 0755);
        return m_other;
    }

    void TearDown() override
    {
        Tiny.Set.Clear(); // the links go before their cgroups
        Other.Set.Clear();
        if (!m_other.isEmpty())
            rmdir(QFile::encodeName(m_other).constData());
    }

    Cgroup m_cgroup;
    QString m_other;
    uint64_t CgroupId = 0;
    TinySet Tiny;
    TinySet Other;
};

// Nobody holds the name: the joiner loads its own set, at once.
TEST_F(TrackerShareTest, NobodyListeningIsNoSet)
{
    TSharedSet joined;
    std::string why;
    EXPECT_EQ(ShareJoin(CgroupId, TinySet::Expectation(), Judge(), joined, why), TJoin::NoSet) << why;
    EXPECT_TRUE(joined.Objects().empty());
}

// A genuine joiner gets the host's very kernel objects, and a map written
// through its descriptor is what the host reads; the name stays the first
// host's while it holds it.
TEST_F(TrackerShareTest, AGenuineJoinerReceivesTheHostsObjects)
{
    const TSetExpectation expected = TinySet::Expectation();
    HostLoop host(Tiny.Set, expected.Identity, CgroupId);
    ASSERT_TRUE(host.Listening);
    TShareHost second(Tiny.Set, expected.Identity, Judge());
    EXPECT_FALSE(second.TryListen(CgroupId));

    TSharedSet joined;
    std::string why;
    ASSERT_EQ(ShareJoin(CgroupId, expected, Judge(), joined, why), TJoin::Joined) << why;
    ASSERT_EQ(joined.Objects().size(), Tiny.Set.Objects().size());
    for (const auto &object : Tiny.Set.Objects()) {
        SCOPED_TRACE(object.Name);
        const int fd = joined.Find(object.Name, object.Kind);
        ASSERT_GE(fd, 0);
        EXPECT_NE(fd, object.Fd);
        EXPECT_EQ(KernelId({object.Kind, object.Name, fd}), KernelId(object));
    }
    const uint64_t key = 7, value = 42;
    ASSERT_EQ(bpf_map_update_elem(joined.Find("t_counts"), &key, &value, BPF_ANY), 0);
    uint64_t read = 0;
    ASSERT_EQ(bpf_map_lookup_elem(Tiny.Set.Find("t_counts"), &key, &read), 0);
    EXPECT_EQ(read, value);

    host.Stop();
    EXPECT_EQ(host.Host.Served(), 1u);
    EXPECT_EQ(host.Host.Refused(), 0u);
}

// A process that is no tracker asks for the set with a genuine request:
// first in its own name, then relaying the request a genuine joiner sent to
// it while it held the name (with whatever came with it). Each time the host
// judges the sender the kernel stamped on the message, refuses it and names
// it; the relayer receives nothing, and the genuine joiner, which it never
// answered, is refused in time and served by the genuine host afterwards.
TEST_F(TrackerShareTest, ARequestSentOrRelayedByAProcessThatIsNoTrackerGetsNothing)
{
    const TSetExpectation expected = TinySet::Expectation();
    const uint64_t cgroup = CgroupId;
    socklen_t length = 0;
    const sockaddr_un address = ShareAddress(cgroup, length);
    AsNobody relayer([&](const std::function<bool()> &Wait) -> char {
        // In its own name.
        TSharedSet own;
        std::string why;
        const TJoin asked = ShareJoin(cgroup, expected, Judge(), own, why);
        // Then the name, held until a genuine joiner's request came.
        const int squat = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (bind(squat, reinterpret_cast<const sockaddr *>(&address), length) != 0 || listen(squat, 4) != 0)
            return 'b';
        if (!Wait())
            return 'w';
        // The first connection that sends anything is the joiner's.
        char request[256];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
        msghdr message{};
        ssize_t got = 0;
        while (got <= 0) {
            const int caught = accept4(squat, nullptr, nullptr, SOCK_CLOEXEC);
            if (caught < 0)
                return 'r';
            iovec whole{request, sizeof(request)};
            message = {};
            message.msg_iov = &whole;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            got = recvmsg(caught, &message, MSG_CMSG_CLOEXEC);
        }
        close(squat);
        const std::vector<int> carried = DescriptorsOf(message);
        if (!Wait()) // the genuine host holds the name now
            return 'w';
        const int relay = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (connect(relay, reinterpret_cast<const sockaddr *>(&address), length) != 0
            || !SendWithDescriptors(relay, request, size_t(got), carried, MSG_NOSIGNAL))
            return 'c';
        char answer[4096];
        iovec into{answer, sizeof(answer)};
        alignas(cmsghdr) char answerControl[CMSG_SPACE(sizeof(int) * 80)] = {};
        msghdr reply{};
        reply.msg_iov = &into;
        reply.msg_iovlen = 1;
        reply.msg_control = answerControl;
        reply.msg_controllen = sizeof(answerControl);
        const ssize_t answered = recvmsg(relay, &reply, MSG_CMSG_CLOEXEC);
        if (answered > 0 || !DescriptorsOf(reply).empty())
            return 'S'; // served
        return asked == TJoin::NoSet ? 'N' : 'x';
    });
    // Its own request found nobody yet; the name is its own now.
    ASSERT_TRUE(flowtally::test::PollUntil([&] {
        const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const bool held = connect(probe, reinterpret_cast<const sockaddr *>(&address), length) == 0;
        close(probe);
        return held;
    }));
    relayer.Go();
    TSharedSet joined;
    std::string why;
    EXPECT_EQ(ShareJoin(CgroupId, expected, Judge(), joined, why), TJoin::Refused) << why;
    EXPECT_TRUE(joined.Objects().empty());

    HostLoop host(Tiny.Set, expected.Identity, CgroupId);
    ASSERT_TRUE(flowtally::test::PollUntil([&] { return host.Host.TryListen(CgroupId); }));
    relayer.Go();
    EXPECT_EQ(relayer.Result(), 'N') << "the relayer was handed the set";
    EXPECT_EQ(ShareJoin(CgroupId, expected, Judge(), joined, why), TJoin::Joined) << why;
    host.Stop();
    EXPECT_EQ(host.Host.Refused(), 1u);
    EXPECT_EQ(host.Host.Served(), 1u);
    const auto log = host.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("user 65534, process " + std::to_string(relayer.Pid())), std::string::npos) << log[0];
}

// A process that is no tracker holds the name and answers with the genuine
// set's very descriptors (as one that took them from a genuine host would
// pass them on): the joiner takes nothing from it.
TEST_F(TrackerShareTest, TheGenuineSetFromAProcessThatIsNoTrackerIsRefused)
{
    const TSetExpectation expected = TinySet::Expectation();
    const uint64_t cgroup = CgroupId;
    AsNobody squatter([&](const std::function<bool()> &Wait) -> char {
        HostLoop relay(Tiny.Set, expected.Identity, cgroup);
        if (!relay.Listening)
            return 'b';
        Wait();
        relay.Stop();
        return relay.Host.Served() == 1 ? 'S' : 'N';
    });
    socklen_t length = 0;
    const sockaddr_un address = ShareAddress(CgroupId, length);
    ASSERT_TRUE(flowtally::test::PollUntil([&] {
        TShareHost probe(Tiny.Set, expected.Identity, Judge());
        return !probe.TryListen(CgroupId);
    }));
    TSharedSet joined;
    std::string why;
    EXPECT_EQ(ShareJoin(CgroupId, expected, Judge(), joined, why), TJoin::Refused);
    EXPECT_NE(why.find("no tracker"), std::string::npos) << why;
    EXPECT_TRUE(joined.Objects().empty());
    squatter.Go();
    EXPECT_EQ(squatter.Result(), 'S') << "the squatter did not answer: the test proves nothing";
    (void)address;
}

// What the kernel says of a process, against the rule, case by case: the
// tracker's own file in the first user namespace, not traced, and root or
// started with the file's capabilities and not dumpable by its user.
TEST_F(TrackerShareTest, OnlyAProcessOfTheTrackersFileStartedWithItsPrivilegesIsGenuine)
{
    const ft_peer self = Judge().Self();
    const auto member = [&] {
        ft_peer p = self;
        p.uid = p.euid = p.suid = 1000;
        p.flags = FT_PEER_HAS_MM | FT_PEER_SECURE_EXEC;
        p.dumpable = 0;
        return p;
    };
    struct Case
    {
        const char *Name;
        std::function<void(ft_peer &)> Change;
        bool Genuine;
    };
    const Case cases[] = {
        {"root", [](ft_peer &) {}, true},
        {"member", [](ft_peer &) {}, true},
        {"member, dumpable by root only", [](ft_peer &P) { P.dumpable = 2; }, true},
        {"member, dumpable by its user", [](ft_peer &P) { P.dumpable = 1; }, false},
        {"member, ordinary start", [](ft_peer &P) { P.flags = FT_PEER_HAS_MM; }, false},
        {"root by its real and effective user only", [](ft_peer &P) { P.uid = P.euid = 0; P.flags = FT_PEER_HAS_MM; }, false},
        {"another file", [](ft_peer &P) { P.exe_ino += 1; }, false},
        {"another device", [](ft_peer &P) { P.exe_dev += 1; }, false},
        {"no memory of its own", [](ft_peer &P) { P.flags &= ~FT_PEER_HAS_MM; }, false},
        {"traced", [](ft_peer &P) { P.traced = 1; }, false},
        {"user namespace", [](ft_peer &P) { P.user_ns_level = 1; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ft_peer peer = std::string_view(c.Name) == "root" ? self : member();
        c.Change(peer);
        std::string why;
        EXPECT_EQ(Judge().Genuine(peer, why), c.Genuine) << why;
    }
}

// Processes of the tracker's own file as root that are no genuine tracker
// all the same: one traced by another process, one in a user namespace of
// its own. Each asks for the set and is refused for what it is, while a
// plain one is served (so that the refusals are the judge's).
TEST_F(TrackerShareTest, ATracedTrackerAndOneInAUserNamespaceGetNothing)
{
    const TSetExpectation expected = TinySet::Expectation();
    const uint64_t cgroup = CgroupId;
    struct Case
    {
        const char *Name;
        std::function<bool()> Become;
        char Result;
        const char *Why;
    };
    const Case cases[] = {
        {"plain", [] { return true; }, 'J', nullptr},
        {"traced", [] { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0; }, 'R', "it is traced"},
        {"user namespace", [] { return unshare(CLONE_NEWUSER) == 0; }, 'R', "user namespace of its own"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        HostLoop host(Tiny.Set, expected.Identity, cgroup);
        ASSERT_TRUE(host.Listening);
        ChildOfTheTest joiner(c.Become, [&](const std::function<bool()> &) -> char {
            TSharedSet joined;
            std::string why;
            switch (ShareJoin(cgroup, expected, Judge(), joined, why)) {
            case TJoin::Joined:
                return 'J';
            case TJoin::Refused:
                return 'R';
            case TJoin::NoSet:
                return 'N';
            }
            return '?';
        });
        EXPECT_EQ(joiner.Result(), c.Result);
        host.Stop();
        const auto log = host.Log();
        if (c.Why) {
            EXPECT_EQ(host.Host.Served(), 0u);
            ASSERT_EQ(log.size(), 1u);
            EXPECT_NE(log[0].find(c.Why), std::string::npos) << log[0];
        } else {
            EXPECT_EQ(host.Host.Served(), 1u);
            EXPECT_TRUE(log.empty()) << log[0];
        }
    }
}

// Another program run by root asks for the set: it does not run the
// tracker's file, and gets nothing.
TEST_F(TrackerShareTest, AnotherProgramOfRootGetsNothing)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/python3")).isExecutable())
        GTEST_SKIP() << "needs python3";
    HostLoop host(Tiny.Set, TinySet::Expectation().Identity, CgroupId);
    ASSERT_TRUE(host.Listening);
    QProcess asker;
    asker.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), QStringLiteral("import socket, sys\n"
                                                      "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
                                                      "s.connect(b'\\0' + sys.argv[1].encode())\n"
                                                      "s.send(b'RSTF\\x02\\x00\\x00\\x00')\n"
                                                      "try:\n"
                                                      "    data, fds, flags, address = socket.recv_fds(s, 65536, 80)\n"
                                                      "except ConnectionResetError:\n"
                                                      "    data, fds = b'', []\n"
                                                      "print(len(data), len(fds))\n"),
                 QString::fromStdString(ShareName(CgroupId))});
    ASSERT_TRUE(asker.waitForFinished(flowtally::test::kReadyMs));
    EXPECT_EQ(asker.exitCode(), 0) << asker.readAllStandardError().toStdString();
    EXPECT_EQ(asker.readAllStandardOutput().trimmed(), QByteArray("0 0")) << "another program was handed the set";
    host.Stop();
    EXPECT_EQ(host.Host.Served(), 0u);
    const auto log = host.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("does not run the tracker's own file"), std::string::npos) << log[0];
}

// A connection that a genuine tracker made (and, in the second case, was
// served on) and then passed on to a process that is no tracker: what that
// process sends on it is judged by its own sender, and gets it nothing.
TEST_F(TrackerShareTest, AConnectionOfATrackerPassedOnGetsItsNewHolderNothing)
{
    const TSetExpectation expected = TinySet::Expectation();
    socklen_t length = 0;
    const sockaddr_un address = ShareAddress(CgroupId, length);
    const char request[8] = {'R', 'S', 'T', 'F', 2, 0, 0, 0};
    for (const bool servedFirst : {false, true}) {
        SCOPED_TRACE(servedFirst ? "served first" : "connected only");
        // The holder is started first, so that it holds nothing of the host's
        // end; the connection is passed to it.
        int pass[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pass), 0);
        AsNobody holder([&](const std::function<bool()> &Wait) -> char {
            close(pass[0]);
            if (!Wait())
                return 'w';
            char byte;
            iovec one{&byte, 1};
            alignas(cmsghdr) char passed[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &one;
            message.msg_iovlen = 1;
            message.msg_control = passed;
            message.msg_controllen = sizeof(passed);
            if (recvmsg(pass[1], &message, MSG_CMSG_CLOEXEC) != 1)
                return 'p';
            const std::vector<int> got = DescriptorsOf(message);
            if (got.size() != 1)
                return 'p';
            const int connection = got[0];
            if (!SendWithDescriptors(connection, request, sizeof(request), {}, MSG_NOSIGNAL))
                return 'N';
            char answer[8192];
            iovec into{answer, sizeof(answer)};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 80)] = {};
            msghdr reply{};
            reply.msg_iov = &into;
            reply.msg_iovlen = 1;
            reply.msg_control = control;
            reply.msg_controllen = sizeof(control);
            const ssize_t answered = recvmsg(connection, &reply, MSG_CMSG_CLOEXEC);
            return answered > 0 || !DescriptorsOf(reply).empty() ? 'S' : 'N';
        });
        close(pass[1]);
        HostLoop host(Tiny.Set, expected.Identity, CgroupId);
        ASSERT_TRUE(host.Listening);
        const int connection = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(connection, reinterpret_cast<const sockaddr *>(&address), length), 0);
        if (servedFirst) {
            ASSERT_TRUE(SendWithDescriptors(connection, request, sizeof(request), {}, MSG_NOSIGNAL));
            pollfd ready{connection, POLLIN, 0};
            ASSERT_EQ(poll(&ready, 1, flowtally::test::kReadyMs), 1);
            char answer[8192];
            iovec into{answer, sizeof(answer)};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 80)] = {};
            msghdr reply{};
            reply.msg_iov = &into;
            reply.msg_iovlen = 1;
            reply.msg_control = control;
            reply.msg_controllen = sizeof(control);
            ASSERT_GT(recvmsg(connection, &reply, MSG_CMSG_CLOEXEC), 0);
            const std::vector<int> received = DescriptorsOf(reply);
            EXPECT_EQ(received.size(), Tiny.Set.Objects().size());
            for (const int fd : received)
                close(fd);
        }
        const char byte = 'c';
        ASSERT_TRUE(SendWithDescriptors(pass[0], &byte, 1, std::vector<int>{connection}, MSG_NOSIGNAL));
        close(pass[0]);
        holder.Go();
        close(connection); // the holder's is the only one now
        EXPECT_EQ(holder.Result(), 'N') << "the connection's new holder was handed the set";
        host.Stop();
        EXPECT_EQ(host.Host.Served(), servedFirst ? 1u : 0u);
    }
}

// The threads of this process, by id.
std::set<int> Threads()
{
    std::set<int> ids;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ids.insert(std::atoi(entry->d_name));
        closedir(dir);
    }
    return ids;
}

// A thread's effective and permitted capabilities as /proc shows them ("?"
// when it is gone).
std::string CapabilitiesOf(int Thread)
{
    std::ifstream status("/proc/self/task/" + std::to_string(Thread) + "/status");
    std::string line, caps;
    while (std::getline(status, line))
        if (line.starts_with("CapEff:") || line.starts_with("CapPrm:"))
            caps += line.substr(line.find_first_not_of(" \t", 7)) + " ";
    return caps.empty() ? "?" : caps;
}

// The test program runs as root with every capability: the thread that
// serves joiners and the one that asks a holder for the set hold none while
// they talk to the peer.
TEST_F(TrackerShareTest, TheThreadsThatTalkToAPeerHoldNoCapability)
{
    const std::string none = "0000000000000000 0000000000000000 ";
    const TSetExpectation expected = TinySet::Expectation();
    socklen_t length = 0;
    const sockaddr_un address = ShareAddress(CgroupId, length);
    {
        const std::set<int> before = Threads();
        TShareHost host(Tiny.Set, expected.Identity, Judge(), [](const std::string &) {});
        std::set<int> made = Threads();
        for (const int id : before)
            made.erase(id);
        ASSERT_EQ(made.size(), 1u) << "the host made no thread of its own, or more";
        ASSERT_TRUE(host.TryListen(CgroupId));
        const int joiner = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(joiner, reinterpret_cast<const sockaddr *>(&address), length), 0);
        const char request[8] = {'R', 'S', 'T', 'F', 2, 0, 0, 0};
        ASSERT_TRUE(SendWithDescriptors(joiner, request, sizeof(request), {}, MSG_NOSIGNAL));
        std::vector<pollfd> fds;
        host.PollFds(fds);
        ASSERT_EQ(fds.size(), 1u);
        host.OnReadable(fds[0].fd);
        // Served: the serving thread talked to the peer.
        pollfd answered{joiner, POLLIN, 0};
        ASSERT_EQ(poll(&answered, 1, flowtally::test::kReadyMs), 1);
        EXPECT_EQ(CapabilitiesOf(*made.begin()), none) << "the serving thread";
        char byte;
        while (recv(joiner, &byte, 1, MSG_DONTWAIT) > 0) {
        }
        close(joiner);
        host.WaitIdle();
    }
    {
        const int holder = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr *>(&address), length), 0);
        ASSERT_EQ(listen(holder, 4), 0);
        const std::set<int> before = Threads();
        auto joined = std::async(std::launch::async, [&] {
            TSharedSet set;
            std::string why;
            return ShareJoin(CgroupId, expected, Judge(), set, why);
        });
        // Connected: the asking thread talks to the holder.
        const int asked = accept4(holder, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(asked, 0);
        std::set<int> made = Threads();
        for (const int id : before)
            made.erase(id);
        size_t without = 0;
        std::string seen;
        for (const int id : made) {
            const std::string caps = CapabilitiesOf(id);
            seen += caps + "/ ";
            without += caps == none;
        }
        EXPECT_EQ(without, 1u) << "the threads made to join: " << seen;
        close(asked);
        EXPECT_EQ(joined.get(), TJoin::Refused);
        close(holder);
    }
}

// A joiner that sends, with its request, descriptors whose close waits (a
// socket that lingers) and more of them than a request may carry: the host
// keeps taking connections and serves the next genuine joiner at once.
TEST_F(TrackerShareTest, AJoinerSendingWhatLingersStallsNoHost)
{
    const TSetExpectation expected = TinySet::Expectation();
    HostLoop host(Tiny.Set, expected.Identity, CgroupId);
    ASSERT_TRUE(host.Listening);
    socklen_t length = 0;
    const sockaddr_un address = ShareAddress(CgroupId, length);
    for (const size_t count : {size_t(1), size_t(3), size_t(70)}) {
        SCOPED_TRACE(count);
        LingeringSocket lingering;
        ASSERT_GE(lingering.Fd, 0);
        std::vector<int> carried;
        for (size_t i = 0; i + 1 < count; ++i)
            carried.push_back(eventfd(0, EFD_CLOEXEC));
        carried.push_back(lingering.Fd);
        const int fake = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fake, reinterpret_cast<const sockaddr *>(&address), length), 0);
        const char request[8] = {'R', 'S', 'T', 'F', 2, 0, 0, 0};
        ASSERT_TRUE(SendWithDescriptors(fake, request, sizeof(request), carried, MSG_NOSIGNAL));
        for (const int fd : carried)
            close(fd); // the lingering socket's last reference is the message's
        lingering.Fd = -1;
        close(fake);
        TSharedSet joined;
        std::string why;
        // Within the joiner's own bound, which a stalled host would miss.
        EXPECT_EQ(ShareJoin(CgroupId, expected, Judge(), joined, why), TJoin::Joined) << why;
    }
    host.Stop();
    EXPECT_EQ(host.Host.Served(), 3u);
}

// A host that answers with descriptors whose close waits (a socket that
// lingers), in place of a map or beyond what an answer may carry: the
// joiner is refused within its bound, whatever the lingering socket holds
// up, and nothing of the answer stays open once it is let go.
TEST_F(TrackerShareTest, AHostSendingWhatLingersStallsNoJoiner)
{
    const TSetExpectation expected = TinySet::Expectation();
    struct TCase
    {
        const char *Name;
        size_t Extra; // descriptors beyond the set's own
        bool InPlaceOfAMap;
    };
    for (const TCase &c : {TCase{"in place of a map", 0, true}, TCase{"beyond the room", kMaxShared + 8, false}}) {
        SCOPED_TRACE(c.Name);
        LingeringSocket lingering;
        ASSERT_GE(lingering.Fd, 0);
        const size_t before = OpenDescriptors();
        const int squat = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const sockaddr_un address = ShareAddress(CgroupId, length);
        ASSERT_EQ(bind(squat, reinterpret_cast<const sockaddr *>(&address), length), 0);
        ASSERT_EQ(listen(squat, 4), 0);
        auto joining = std::async(std::launch::async, [&] {
            TSharedSet joined;
            std::string why;
            return ShareJoin(CgroupId, expected, Judge(), joined, why);
        });
        pollfd wait{squat, POLLIN, 0};
        ASSERT_EQ(poll(&wait, 1, flowtally::test::kReadyMs), 1);
        const int peer = accept4(squat, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        // The answer: the genuine set's header and names, its descriptors,
        // the lingering socket among or after them.
        std::vector<char> body(40);
        const uint32_t magic = 0x46545353;
        const uint16_t version = 2;
        std::vector<int> sent;
        for (const auto &object : Tiny.Set.Objects()) {
            const bool swapped = c.InPlaceOfAMap && object.Name == "t_state";
            sent.push_back(swapped ? lingering.Fd : object.Fd);
            body.push_back(char(object.Kind));
            body.push_back(char(object.Name.size()));
            body.insert(body.end(), object.Name.begin(), object.Name.end());
        }
        std::vector<int> extra;
        for (size_t i = 0; i < c.Extra; ++i)
            extra.push_back(eventfd(0, EFD_CLOEXEC));
        sent.insert(sent.end(), extra.begin(), extra.end());
        if (c.Extra)
            sent.push_back(lingering.Fd);
        const uint16_t count = uint16_t(sent.size());
        std::memcpy(body.data(), &magic, 4);
        std::memcpy(body.data() + 4, &version, 2);
        std::memcpy(body.data() + 6, &count, 2);
        std::memcpy(body.data() + 8, expected.Identity.data(), 32);
        ASSERT_TRUE(SendWithDescriptors(peer, body.data(), body.size(), sent, MSG_NOSIGNAL));
        for (const int fd : extra)
            close(fd);
        close(lingering.Fd);
        lingering.Fd = -1;
        ASSERT_EQ(joining.wait_for(std::chrono::milliseconds(flowtally::test::kReadyMs)), std::future_status::ready)
            << "the joiner waits on the lingering socket's close";
        EXPECT_EQ(joining.get(), TJoin::Refused);
        close(peer);
        close(squat);
        lingering.Release();
        EXPECT_TRUE(flowtally::test::PollUntil([&] { return OpenDescriptors() <= before; }))
            << "descriptors of the refused answer stay open";
    }
}

// Whoever holds the name and answers with anything but the genuine set is
// refused, and none of what it sent stays open in the joiner.
TEST_F(TrackerShareTest, ASetOfAnotherMakingIsRefused)
{
    const TSetExpectation expected = TinySet::Expectation();
    std::string why;
    ASSERT_TRUE(Other.Make(OtherCgroup(), why)) << why;
    const auto copy = [](const TSharedSet &From, TSharedSet &To, auto Keep) {
        for (const auto &object : From.Objects())
            if (Keep(object))
                To.Add(object.Kind, object.Name, fcntl(object.Fd, F_DUPFD_CLOEXEC, 3));
    };
    const auto all = [](const TSharedSet::TObject &) { return true; };
    struct TCase
    {
        const char *Name;
        std::function<void(TSharedSet &, TSetIdentity &)> Make;
        const char *Why;
    };
    const TCase cases[] = {
        {"another identity", [&](TSharedSet &S, TSetIdentity &I) { copy(Tiny.Set, S, all); I[0] ^= 1; },
         "other programs"},
        {"maps only", [&](TSharedSet &S, TSetIdentity &) {
             copy(Tiny.Set, S, [](const auto &O) { return O.Kind == TShareKind::Map; });
         }, "holds 3 objects"},
        {"links to another cgroup", [&](TSharedSet &S, TSetIdentity &) { copy(Other.Set, S, all); },
         "not attached to this cgroup"},
        {"two maps' names swapped", [&](TSharedSet &S, TSetIdentity &) {
             for (const auto &object : Tiny.Set.Objects()) {
                 std::string name = object.Name == "t_counts"   ? "t_recent"
                                    : object.Name == "t_recent" ? "t_counts"
                                                                : object.Name;
                 S.Add(object.Kind, name, fcntl(object.Fd, F_DUPFD_CLOEXEC, 3));
             }
         }, "not defined as expected"},
        {"a program's link held back", [&](TSharedSet &S, TSetIdentity &) {
             copy(Tiny.Set, S, [](const auto &O) { return O.Kind != TShareKind::Link || O.Name != "t_out"; });
             S.Add(TShareKind::Map, "t_extra", TinySet::MakeMap(TinySet::Counts()));
         }, "no link of t_out"},
        {"a program using a map not handed over", [&](TSharedSet &S, TSetIdentity &) {
             copy(Tiny.Set, S, [](const auto &O) { return O.Name != "t_state"; });
             S.Add(TShareKind::Map, "t_state", TinySet::MakeMap(TinySet::State()));
         }, "uses maps the set does not hold"},
        {"a program linked at another attach type", [&](TSharedSet &S, TSetIdentity &) {
             // t_out as the set has it, but run on what comes in.
             copy(Tiny.Set, S, [](const auto &O) { return O.Name != "t_out" && O.Name != "t_state"; });
             const int state = TinySet::MakeMap(TinySet::State());
             const int out = TinySet::MakeProgram("t_out", BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS, state, 1);
             const int cgroup = open(QFile::encodeName(m_cgroup.Path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             S.Add(TShareKind::Map, "t_state", state);
             S.Add(TShareKind::Program, "t_out", out);
             S.Add(TShareKind::Link, "t_out", bpf_link_create(out, cgroup, BPF_CGROUP_INET_INGRESS, nullptr));
             close(cgroup);
         }, "not attached to this cgroup as expected"},
    };
    // Maps that differ from the set's only in one of their sizes, each with a
    // program of the set that uses it, linked as the set's is.
    const TExpectedMap resized[] = {
        {"t_counts", BPF_MAP_TYPE_HASH, 8, 8, 32, BPF_F_NO_PREALLOC},
        {"t_counts", BPF_MAP_TYPE_HASH, 8, 16, 16, BPF_F_NO_PREALLOC},
        {"t_counts", BPF_MAP_TYPE_HASH, 16, 8, 16, BPF_F_NO_PREALLOC},
    };
    std::vector<TCase> all_cases(std::begin(cases), std::end(cases));
    for (const TExpectedMap &map : resized)
        all_cases.push_back({"a map of another size", [&, map](TSharedSet &S, TSetIdentity &) {
             copy(Tiny.Set, S, [](const auto &O) { return O.Name != "t_in" && O.Name != "t_counts"; });
             const int counts = TinySet::MakeMap(map);
             const int in = TinySet::MakeProgram("t_in", BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS, counts, 1);
             const int cgroup = open(QFile::encodeName(m_cgroup.Path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             S.Add(TShareKind::Map, "t_counts", counts);
             S.Add(TShareKind::Program, "t_in", in);
             S.Add(TShareKind::Link, "t_in", bpf_link_create(in, cgroup, BPF_CGROUP_INET_INGRESS, nullptr));
             close(cgroup);
         }, "not defined as expected"});
    for (const TCase &c : all_cases) {
        SCOPED_TRACE(c.Name);
        TSharedSet fake;
        TSetIdentity identity = expected.Identity;
        c.Make(fake, identity);
        for (const auto &object : fake.Objects())
            ASSERT_GE(object.Fd, 0) << object.Name << ": " << std::strerror(errno);
        const size_t before = OpenDescriptors();
        {
            HostLoop squatter(fake, identity, CgroupId);
            ASSERT_TRUE(squatter.Listening);
            TSharedSet joined;
            EXPECT_EQ(ShareJoin(CgroupId, expected, Judge(), joined, why), TJoin::Refused);
            EXPECT_NE(why.find(c.Why), std::string::npos) << why;
            EXPECT_TRUE(joined.Objects().empty());
        }
        EXPECT_TRUE(flowtally::test::PollUntil([&] { return OpenDescriptors() <= before; }))
            << "descriptors of the refused set stay open";
    }

    // Something that is no kernel object at all in place of a map: it is
    // closed too (on the closing thread), which the pipe's other end sees.
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    {
        TSharedSet fake;
        copy(Tiny.Set, fake, [](const auto &O) { return O.Name != "t_state"; });
        fake.Add(TShareKind::Map, "t_state", pipeEnds[0]);
        HostLoop squatter(fake, expected.Identity, CgroupId);
        TSharedSet joined;
        EXPECT_EQ(ShareJoin(CgroupId, expected, Judge(), joined, why), TJoin::Refused);
        EXPECT_NE(why.find("not the kernel object"), std::string::npos) << why;
    }
    // The closing thread's work is its own: the end is writable until then.
    EXPECT_TRUE(flowtally::test::PollUntil([&] {
        pollfd end{pipeEnds[1], POLLOUT, 0};
        return poll(&end, 1, 0) == 1 && (end.revents & POLLERR);
    })) << "the pipe's end sent stays open";
    close(pipeEnds[1]);
}

// A holder of the name that never answers: the joiner gives up within its
// bound.
TEST_F(TrackerShareTest, AHolderThatNeverAnswersIsRefusedInTime)
{
    const int silent = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_un address = ShareAddress(CgroupId, length);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    TSharedSet joined;
    std::string why;
    EXPECT_EQ(ShareJoin(CgroupId, TinySet::Expectation(), Judge(), joined, why), TJoin::Refused);
    EXPECT_NE(why.find("did not answer"), std::string::npos) << why;
    close(silent);
}

// Joiners that connect and send nothing: the host holds a bounded number
// (the rest wait in its listener's queue), closes each when its time is up,
// and serves a genuine joiner that comes after them.
TEST_F(TrackerShareTest, SilentJoinersAreBoundedAndExpire)
{
    const TSetExpectation expected = TinySet::Expectation();
    HostLoop host(Tiny.Set, expected.Identity, CgroupId);
    ASSERT_TRUE(host.Listening);
    socklen_t length = 0;
    sockaddr_un address = ShareAddress(CgroupId, length);
    std::vector<int> joiners;
    for (size_t i = 0; i < kMaxPendingJoiners + 2; ++i) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), length), 0);
        joiners.push_back(fd);
    }
    for (const int fd : joiners) {
        EXPECT_TRUE(flowtally::test::PollUntil([&] {
            char byte;
            return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
        }));
        close(fd);
    }
    TSharedSet joined;
    std::string why;
    EXPECT_EQ(ShareJoin(CgroupId, expected, Judge(), joined, why), TJoin::Joined) << why;
    host.Stop();
    EXPECT_EQ(host.Host.Served(), 1u);
    EXPECT_EQ(host.Host.Refused(), 0u);
}

// The tracker's own kernel object: the expectation made of it unloaded is
// what the kernel holds once it is loaded and attached, its data sections
// among the maps.
// A joiner that comes while the host has no descriptor left to take it:
// the host gives up the name (its listener would stay readable and wake its
// loop without end) and takes it again later.
TEST_F(TrackerShareTest, AHostOutOfDescriptorsGivesUpTheNameInsteadOfSpinning)
{
    TShareHost host(Tiny.Set, TinySet::Expectation().Identity, Judge(), [](const std::string &) {});
    ASSERT_TRUE(host.TryListen(CgroupId));
    socklen_t length = 0;
    sockaddr_un address = ShareAddress(CgroupId, length);
    const int joiner = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(joiner, reinterpret_cast<sockaddr *>(&address), length), 0);
    std::vector<pollfd> fds;
    host.PollFds(fds);
    ASSERT_EQ(fds.size(), 1u);
    // No descriptor beyond the lowest free one.
    const int lowest = fcntl(joiner, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit tight = was;
    tight.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    host.OnReadable(fds[0].fd);
    const bool listening = host.Listening();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_FALSE(listening);
    EXPECT_TRUE(flowtally::test::PollUntil([&] {
        char byte;
        const ssize_t got = recv(joiner, &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    })) << "the joiner waits on a queue nobody takes";
    close(joiner);
    EXPECT_TRUE(host.TryListen(CgroupId));
}

TEST_F(TrackerShareTest, TheTrackersObjectIsExpectedAsTheKernelHoldsIt)
{
    std::ifstream file(FLOWTALLY_TRACKER_OBJECT, std::ios::binary);
    const std::vector<char> elf{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(elf.empty());
    const TSetIdentity identity = IdentityOf(elf.data(), elf.size());
    LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = "tracker_bpf");
    bpf_object *object = bpf_object__open_mem(elf.data(), elf.size(), &options);
    ASSERT_NE(object, nullptr);
    TSetExpectation expected;
    std::string why;
    ASSERT_TRUE(ExpectSet(object, identity, expected, why)) << why;
    const auto named = [&](const char *Name) {
        return std::count_if(expected.Maps.begin(), expected.Maps.end(), [&](const auto &M) { return M.Name == Name; });
    };
    EXPECT_EQ(std::count_if(expected.Maps.begin(), expected.Maps.end(),
                            [](const auto &M) { return M.Name.ends_with(".bss") || M.Name.ends_with(".rodata"); }),
              2);
    EXPECT_EQ(named("flows_0"), 1);
    EXPECT_EQ(named("flows"), 1);
    ASSERT_EQ(bpf_object__load(object), 0);

    const int cgroup = open(QFile::encodeName(m_cgroup.Path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<bpf_link *> links;
    bpf_program *program;
    bpf_object__for_each_program(program, object)
    {
        links.push_back(bpf_program__expected_attach_type(program) == BPF_TRACE_ITER
                            ? bpf_program__attach_iter(program, nullptr)
                            : bpf_program__attach_cgroup(program, cgroup));
        EXPECT_NE(links.back(), nullptr) << bpf_program__name(program);
    }
    close(cgroup);
    TSharedSet set;
    if (std::find(links.begin(), links.end(), nullptr) == links.end()) {
        ASSERT_TRUE(SetOf(object, links, set, why)) << why;
        HostLoop host(set, identity, CgroupId);
        TSharedSet joined;
        EXPECT_EQ(ShareJoin(CgroupId, expected, Judge(), joined, why), TJoin::Joined) << why;
        EXPECT_EQ(joined.Objects().size(), expected.Maps.size() + 2 * expected.Programs.size());
        EXPECT_GE(joined.Find("ft_walk", TShareKind::Link), 0);
    }
    set.Clear();
    for (bpf_link *link : links)
        bpf_link__destroy(link);
    bpf_object__close(object);
}

} // namespace share
} // namespace
