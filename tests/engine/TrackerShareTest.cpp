// The hand-over of a cgroup's set of kernel programs to the trackers that
// join it: a genuine joiner gets the host's very objects; a joiner without
// the proof, a host that answers with a set of its own making, one that
// never answers, and nobody at all are each told apart by what the kernel
// says of the descriptors.
#include "tracker/Tracker.Share.h"

#include "RealTracker.h"
#include "Readiness.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace share {

using namespace flowtally::tracker;
using flowtally::real_tracker::Cgroup;

uint64_t NowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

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

// A host driven by a poll loop of its own thread, as a tracker's loop
// drives it; its log and counts are read once it has stopped.
class HostLoop
{
public:
    HostLoop(const TSharedSet &Set, const TSetIdentity &Identity, uint64_t Cgroup)
        : Host(Set, Identity, [this](const std::string &Line) { Log.push_back(Line); })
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
    }

    TShareHost Host;
    std::vector<std::string> Log;
    bool Listening = false;

private:
    void Run()
    {
        for (;;) {
            std::vector<pollfd> fds{{m_stop, POLLIN, 0}};
            Host.PollFds(fds);
            // The timeout only lets silent joiners expire.
            if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents)
                    Host.OnReadable(fds[i].fd, NowMs());
            Host.Expire(NowMs());
        }
    }

    int m_stop = -1;
    std::thread m_thread;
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
    EXPECT_EQ(ShareJoin(CgroupId, TinySet::Expectation(), joined, why), TJoin::NoSet) << why;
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
    TShareHost second(Tiny.Set, expected.Identity);
    EXPECT_FALSE(second.TryListen(CgroupId));

    TSharedSet joined;
    std::string why;
    ASSERT_EQ(ShareJoin(CgroupId, expected, joined, why), TJoin::Joined) << why;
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

// Joiners that cannot prove they are capable trackers: one of user nobody
// without capabilities, which can make no map at all, sends what it can
// (an eventfd); one sends a map of a kind anybody could have made. Each is
// refused and named in the log; the next genuine joiner is served.
TEST_F(TrackerShareTest, JoinersWithoutTheProofAreRefused)
{
    const TSetExpectation expected = TinySet::Expectation();
    HostLoop host(Tiny.Set, expected.Identity, CgroupId);
    ASSERT_TRUE(host.Listening);

    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        char result = 'x';
        if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
            const int proof = eventfd(0, EFD_CLOEXEC);
            TSharedSet joined;
            std::string why;
            const TJoin join = ShareJoin(CgroupId, expected, joined, why, proof);
            result = join == TJoin::Refused ? 'R' : join == TJoin::Joined ? 'J' : 'N';
        }
        if (write(report[1], &result, 1) != 1)
            _exit(1);
        _exit(0);
    }
    close(report[1]);
    pollfd ready{report[0], POLLIN, 0};
    char result = 0;
    EXPECT_EQ(poll(&ready, 1, flowtally::test::kReadyMs), 1);
    EXPECT_EQ(read(report[0], &result, 1), 1);
    close(report[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(result, 'R') << "the joiner without capabilities was not refused";

    const int plain = TinySet::MakeMap({"t_plain", BPF_MAP_TYPE_HASH, 4, 4, 1, 0});
    ASSERT_GE(plain, 0);
    TSharedSet joined;
    std::string why;
    EXPECT_EQ(ShareJoin(CgroupId, expected, joined, why, plain), TJoin::Refused);
    close(plain);
    EXPECT_TRUE(joined.Objects().empty());

    ASSERT_EQ(ShareJoin(CgroupId, expected, joined, why), TJoin::Joined) << why;

    host.Stop();
    EXPECT_EQ(host.Host.Refused(), 2u);
    EXPECT_EQ(host.Host.Served(), 1u);
    ASSERT_EQ(host.Log.size(), 2u);
    EXPECT_NE(host.Log[0].find("user 65534, process " + std::to_string(child)), std::string::npos) << host.Log[0];
    EXPECT_NE(host.Log[1].find("user 0,"), std::string::npos) << host.Log[1];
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
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TSharedSet fake;
        TSetIdentity identity = expected.Identity;
        c.Make(fake, identity);
        const size_t before = OpenDescriptors();
        {
            HostLoop squatter(fake, identity, CgroupId);
            ASSERT_TRUE(squatter.Listening);
            TSharedSet joined;
            EXPECT_EQ(ShareJoin(CgroupId, expected, joined, why), TJoin::Refused);
            EXPECT_NE(why.find(c.Why), std::string::npos) << why;
            EXPECT_TRUE(joined.Objects().empty());
        }
        EXPECT_EQ(OpenDescriptors(), before) << "descriptors of the refused set stay open";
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
        EXPECT_EQ(ShareJoin(CgroupId, expected, joined, why), TJoin::Refused);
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
    EXPECT_EQ(ShareJoin(CgroupId, TinySet::Expectation(), joined, why), TJoin::Refused);
    EXPECT_NE(why.find("did not answer"), std::string::npos) << why;
    close(silent);
}

// Joiners that connect and send nothing: the host holds a bounded number,
// closes the rest at once, and the held ones when their time is up.
TEST_F(TrackerShareTest, SilentJoinersAreBoundedAndExpire)
{
    TShareHost host(Tiny.Set, TinySet::Expectation().Identity, [](const std::string &) {});
    ASSERT_TRUE(host.TryListen(CgroupId));
    socklen_t length = 0;
    sockaddr_un address = ShareAddress(CgroupId, length);
    std::vector<int> joiners;
    const auto closed = [](int Fd) {
        char byte;
        return recv(Fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    for (size_t round = 0; round < 2; ++round) {
        for (size_t i = 0; i < kMaxPendingJoiners / 2 + 1; ++i) {
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), length), 0);
            joiners.push_back(fd);
        }
        std::vector<pollfd> fds;
        host.PollFds(fds);
        ASSERT_EQ(poll(fds.data(), 1, flowtally::test::kReadyMs), 1);
        host.OnReadable(fds[0].fd, 1000 * round);
    }
    // Five came at 0, three more at 1000 (the last two were closed).
    ASSERT_EQ(joiners.size(), kMaxPendingJoiners + 2);
    for (size_t i = 0; i < joiners.size(); ++i)
        EXPECT_EQ(closed(joiners[i]), i >= kMaxPendingJoiners) << i;
    host.Expire(kShareWaitMs - 1);
    for (size_t i = 0; i < kMaxPendingJoiners; ++i)
        EXPECT_FALSE(closed(joiners[i])) << i;
    host.Expire(kShareWaitMs);
    for (size_t i = 0; i < kMaxPendingJoiners; ++i)
        EXPECT_EQ(closed(joiners[i]), i <= kMaxPendingJoiners / 2) << i;
    host.Expire(1000 + kShareWaitMs);
    for (const int fd : joiners) {
        EXPECT_TRUE(closed(fd));
        close(fd);
    }
}

// The tracker's own kernel object: the expectation made of it unloaded is
// what the kernel holds once it is loaded and attached, its data sections
// among the maps.
// A joiner that comes while the host has no descriptor left to take it:
// the host gives up the name (its listener would stay readable and wake its
// loop without end) and takes it again later.
TEST_F(TrackerShareTest, AHostOutOfDescriptorsGivesUpTheNameInsteadOfSpinning)
{
    TShareHost host(Tiny.Set, TinySet::Expectation().Identity, [](const std::string &) {});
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
    host.OnReadable(fds[0].fd, 0);
    const bool listening = host.Listening();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_FALSE(listening);
    char byte;
    const ssize_t got = recv(joiner, &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "the joiner waits on a queue nobody takes";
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
        EXPECT_EQ(ShareJoin(CgroupId, expected, joined, why), TJoin::Joined) << why;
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
