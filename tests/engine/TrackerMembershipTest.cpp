// A tracker's membership of the set of kernel programs, with the tracker's
// own programs attached to a cgroup of the test's: the user's entry belongs
// to the claim socket of the tracker that made it, and only that socket's
// release ends it.
#include "tracker/Tracker.Membership.h"

#include "RealTracker.h"

#include "Tracker.Bpf.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
namespace membership {

using namespace flowtally::tracker;

class TrackerMembershipTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (CI runs as root): loads and attaches kernel programs";
        if (!m_cgroup.Error().isEmpty())
            GTEST_SKIP() << m_cgroup.Error().toStdString();
        m_cgroupFd = open(QFile::encodeName(m_cgroup.Path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_cgroupFd, 0);
        m_skeleton = tracker_bpf__open_and_load();
        ASSERT_NE(m_skeleton, nullptr) << "loading the tracker's programs: " << std::strerror(errno);
        for (bpf_program *program : {m_skeleton->progs.ft_sock_create, m_skeleton->progs.ft_sock_release}) {
            bpf_link *link = bpf_program__attach_cgroup(program, m_cgroupFd);
            ASSERT_NE(link, nullptr) << bpf_program__name(program);
            m_links.push_back(link);
        }
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        m_dataSize = (bpf_map__value_size(m_skeleton->maps.bss) + page - 1) / page * page;
        void *data = mmap(nullptr, m_dataSize, PROT_READ | PROT_WRITE, MAP_SHARED, bpf_map__fd(m_skeleton->maps.bss), 0);
        ASSERT_NE(data, MAP_FAILED);
        m_data = static_cast<decltype(m_skeleton->bss)>(data);
        Set.Members = bpf_map__fd(m_skeleton->maps.members);
        Set.Socks = bpf_map__fd(m_skeleton->maps.socks);
        Set.Rings = bpf_map__fd(m_skeleton->maps.rings);
        Set.RingSlots = &m_data->ring_slots;
        Set.RingLost = m_data->ring_lost;
    }

    void TearDown() override
    {
        if (m_data)
            munmap(m_data, m_dataSize);
        for (bpf_link *link : m_links)
            bpf_link__destroy(link);
        tracker_bpf__destroy(m_skeleton);
        if (m_cgroupFd >= 0)
            close(m_cgroupFd);
    }

    // A claim socket of this process's user, made within the cgroup.
    int ClaimSocket() { return SocketWithin(m_cgroupFd, false); }

    // The user's entry, or false when there is none.
    bool Entry(ft_member &Member)
    {
        const uint32_t uid = uint32_t(getuid());
        return bpf_map_lookup_elem(Set.Members, &uid, &Member) == 0;
    }

    flowtally::real_tracker::Cgroup m_cgroup;
    int m_cgroupFd = -1;
    tracker_bpf *m_skeleton = nullptr;
    std::vector<bpf_link *> m_links;
    tracker_bpf::tracker_bpf__bss *m_data = nullptr;
    size_t m_dataSize = 0;
    TSetMaps Set;
};

// Two trackers of one user join at once: the one that comes second is
// refused, and its end leaves the first one's membership whole, so that
// the user's next tracker is refused too; the first one's end frees the
// user's place and both ring slots.
TEST_F(TrackerMembershipTest, TheRefusedTrackersEndLeavesTheMembersEntry)
{
    const int first = ClaimSocket(), second = ClaimSocket(), third = ClaimSocket();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(third, 0);
    const int rings[3] = {MakeRing(), MakeRing(), MakeRing()};
    for (const int ring : rings)
        ASSERT_GE(ring, 0);
    TMembership won, lost, later;
    uint32_t holder = 0;
    ASSERT_EQ(Join(Set, first, rings[0], 11, won, holder), TJoinResult::Member);
    ASSERT_EQ(Join(Set, second, rings[1], 12, lost, holder), TJoinResult::Busy);
    EXPECT_EQ(holder, uint32_t(getpid()));

    close(second);
    ft_member entry{};
    ASSERT_TRUE(Entry(entry)) << "the refused tracker's end took the user's entry with it";
    EXPECT_EQ(entry.cookie, won.Cookie);
    EXPECT_EQ(entry.key, 11u);
    EXPECT_EQ(Join(Set, third, rings[2], 13, later, holder), TJoinResult::Busy)
        << "a later tracker of the user is not refused";

    close(third);
    close(first);
    EXPECT_FALSE(Entry(entry));
    EXPECT_EQ(__atomic_load_n(Set.RingSlots, __ATOMIC_SEQ_CST), 0u) << "a ring slot stays taken";
    for (const int ring : rings)
        close(ring);
}

} // namespace membership
} // namespace
