// The claim by which one tracker per user and cgroup counts: processes that
// claim a cgroup at once, one after another, on other cgroups and as other
// users; and how a claim is read from /proc.
#include "tracker/Tracker.Claim.h"

#include "Readiness.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace claim {

using namespace flowtally::tracker;

// In a process forked by a test: closes every descriptor beyond the standard
// ones but Keep (ascending), so that no pipe end of another process's is
// held off its end here.
void KeepOnly(std::initializer_list<int> Keep)
{
    unsigned from = 3;
    for (const int fd : Keep) {
        if (unsigned(fd) > from)
            close_range(from, unsigned(fd) - 1, 0);
        from = unsigned(fd) + 1;
    }
    close_range(from, ~0u, 0);
}

// A process that claims a cgroup and, when the claim holds, holds it until
// the test lets it go.
struct TReport
{
    uint32_t Pid;
    TClaimResult Result;
    uint32_t Holder;
};

class Claimants
{
public:
    Claimants()
    {
        if (pipe2(m_go, O_CLOEXEC) != 0 || pipe2(m_reports, O_CLOEXEC) != 0 || pipe2(m_release, O_CLOEXEC) != 0)
            ADD_FAILURE() << "no pipes";
    }
    ~Claimants()
    {
        Go();
        Release();
        for (const pid_t pid : m_children)
            waitpid(pid, nullptr, 0);
        for (int fd : {m_go[0], m_reports[0], m_reports[1], m_release[0]})
            if (fd >= 0)
                close(fd);
    }

    // A process of user Uid (this one's when -1) that claims Cgroup once Go
    // is called.
    void Add(uint64_t Cgroup, uid_t Uid = uid_t(-1))
    {
        const pid_t pid = fork();
        if (pid != 0) {
            if (pid > 0)
                m_children.push_back(pid);
            return;
        }
        if (Uid != uid_t(-1) && (setgid(Uid) != 0 || setuid(Uid) != 0))
            _exit(1);
        std::vector<int> keep{m_go[0], m_reports[1], m_release[0]};
        std::sort(keep.begin(), keep.end());
        KeepOnly({keep[0], keep[1], keep[2]});
        char byte;
        while (read(m_go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        TReport report{uint32_t(getpid()), TClaimResult::NoProc, 0};
        report.Result = ClaimCgroup(Cgroup, report.Holder);
        if (write(m_reports[1], &report, sizeof(report)) != ssize_t(sizeof(report)))
            _exit(1);
        if (report.Result == TClaimResult::Holds) {
            while (read(m_release[0], &byte, 1) < 0 && errno == EINTR) {
            }
        }
        _exit(0);
    }

    // Lets every process added so far claim.
    void Go()
    {
        if (m_go[1] >= 0)
            close(m_go[1]);
        m_go[1] = -1;
    }

    // Every process's report.
    std::vector<TReport> Reports()
    {
        Go();
        std::vector<TReport> reports;
        while (reports.size() < m_children.size() - m_reported) {
            pollfd fd{m_reports[0], POLLIN, 0};
            TReport report{};
            if (poll(&fd, 1, flowtally::test::kReadyMs) != 1 || read(m_reports[0], &report, sizeof(report)) != ssize_t(sizeof(report))) {
                ADD_FAILURE() << "a claimant did not report";
                break;
            }
            reports.push_back(report);
        }
        m_reported += reports.size();
        return reports;
    }

    // The processes added so far, in the order they were added.
    const std::vector<pid_t> &Pids() const { return m_children; }

    // Ends the holders and waits for every process.
    void Release()
    {
        if (m_release[1] >= 0)
            close(m_release[1]);
        m_release[1] = -1;
        for (const pid_t pid : m_children)
            waitpid(pid, nullptr, 0);
        m_children.clear();
        m_reported = 0;
    }

private:
    int m_go[2] = {-1, -1};
    int m_reports[2] = {-1, -1};
    int m_release[2] = {-1, -1};
    std::vector<pid_t> m_children;
    size_t m_reported = 0;
};

// A cgroup inode no real cgroup of the test has, one per test process, so
// that tests that run at once claim apart; Other gives a second one, which
// is not the first of a test process whose pid is next to this one's.
uint64_t TestCgroup(bool Other = false)
{
    return (uint64_t(Other ? 0xfd : 0xfe) << 32) | uint64_t(getpid());
}

// 32 processes claim a cgroup at once, a few times over: exactly one holds
// it each time, and each of the others names a process of the round. While
// it holds, a later claim is refused naming it, and claims on another cgroup
// hold beside it; once it has ended, a new claim holds.
TEST(TrackerClaimTest, OfClaimsAtOnceExactlyOneHolds)
{
    const uint64_t cgroup = TestCgroup();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Claimants claimants;
        for (int i = 0; i < 32; ++i)
            claimants.Add(cgroup);
        const std::vector<TReport> reports = claimants.Reports();
        ASSERT_EQ(reports.size(), 32u);
        std::vector<uint32_t> pids;
        for (const TReport &r : reports)
            pids.push_back(r.Pid);
        uint32_t holder = 0;
        for (const TReport &r : reports) {
            if (r.Result == TClaimResult::Holds) {
                EXPECT_EQ(holder, 0u) << "two hold the cgroup: " << holder << " and " << r.Pid;
                holder = r.Pid;
            } else {
                EXPECT_EQ(r.Result, TClaimResult::Busy);
                EXPECT_NE(std::find(pids.begin(), pids.end(), r.Holder), pids.end()) << r.Holder;
            }
        }
        ASSERT_NE(holder, 0u) << "none holds the cgroup";

        claimants.Add(cgroup);
        claimants.Add(TestCgroup(true));
        claimants.Go();
        for (const TReport &r : claimants.Reports()) {
            if (r.Result == TClaimResult::Busy)
                EXPECT_EQ(r.Holder, holder);
            else
                EXPECT_EQ(r.Result, TClaimResult::Holds);
        }
        claimants.Release();
    }
    Claimants after;
    after.Add(cgroup);
    const std::vector<TReport> reports = after.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Result, TClaimResult::Holds) << "refused by " << reports[0].Holder;
}

// The command name of process Pid, or empty.
std::string NameOf(pid_t Pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(Pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed().toStdString() : std::string();
}

// A process that shows a claim (its command name) and changes it, or ends,
// when told.
class Staged
{
public:
    explicit Staged(const std::string &Name)
    {
        if (pipe2(m_commands, O_CLOEXEC) != 0)
            return;
        Pid = fork();
        if (Pid == 0) {
            const int commands = m_commands[0];
            KeepOnly({commands});
            prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(Name.c_str()), 0, 0, 0);
            char name[16];
            while (read(commands, name, sizeof(name)) == ssize_t(sizeof(name)))
                prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0);
            _exit(0);
        }
        close(m_commands[0]);
        Shows(Name);
    }
    ~Staged()
    {
        End();
        if (Pid > 0)
            waitpid(Pid, nullptr, 0);
    }
    // Waits until the process shows Name; whether it does.
    bool Shows(const std::string &Name) const
    {
        return flowtally::test::PollUntil([&] { return NameOf(Pid) == Name; });
    }
    void Rename(const std::string &Name)
    {
        char name[16] = {};
        std::memcpy(name, Name.data(), std::min(Name.size(), sizeof(name) - 1));
        if (write(m_commands[1], name, sizeof(name)) != ssize_t(sizeof(name)) || !Shows(Name))
            ADD_FAILURE() << "the staged process was not renamed";
    }
    // Ends the process; not waited for (a zombie) unless Reap.
    void End(bool Reap = false)
    {
        if (m_commands[1] >= 0)
            close(m_commands[1]);
        m_commands[1] = -1;
        if (Reap && Pid > 0) {
            waitpid(Pid, nullptr, 0);
            Pid = -1;
        } else {
            // Ended once /proc shows a zombie.
            flowtally::test::PollUntil([&] {
                QFile stat(QStringLiteral("/proc/%1/stat").arg(Pid));
                return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
            });
        }
    }
    pid_t Pid = -1;

private:
    int m_commands[2] = {-1, -1};
};

// A claim against one that another process of the user shows: one that holds
// refuses it; one that wants refuses it when it started before; one that
// takes is waited for until it holds (refused) or ends (holds); one that has
// ended, reaped or not, refuses nothing.
TEST(TrackerClaimTest, AClaimAnswersTheClaimsItFinds)
{
    const uint64_t cgroup = TestCgroup();
    enum class TThen { Nothing, Holds, Ends, EndsUnreaped };
    struct Case
    {
        const char *What;
        TClaimState Shown;
        bool StartedBefore;
        TThen Then;
        bool Refused;
    };
    const Case cases[] = {
        {"one holds", TClaimState::Holds, false, TThen::Nothing, true},
        {"one that started before wants", TClaimState::Wants, true, TThen::Nothing, true},
        {"one that started after wants", TClaimState::Wants, false, TThen::Nothing, false},
        {"one takes, then holds", TClaimState::Takes, false, TThen::Holds, true},
        {"one takes, then ends", TClaimState::Takes, false, TThen::Ends, false},
        {"one held and has ended, not reaped yet", TClaimState::Holds, true, TThen::EndsUnreaped, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        std::unique_ptr<Staged> other;
        if (c.StartedBefore)
            other = std::make_unique<Staged>(ClaimName(c.Shown, cgroup));
        Claimants claimant;
        claimant.Add(cgroup);
        ASSERT_EQ(claimant.Pids().size(), 1u);
        const pid_t pid = claimant.Pids()[0];
        if (!c.StartedBefore)
            other = std::make_unique<Staged>(ClaimName(c.Shown, cgroup));
        ASSERT_GT(other->Pid, 0);
        if (c.Then == TThen::EndsUnreaped)
            other->End();
        const pid_t shown = other->Pid;
        // The claimant's name before its claim: read before it may start, so
        // that the change seen next is the claim's start and not its end.
        const std::string before = NameOf(pid);
        claimant.Go();
        if (c.Then == TThen::Holds || c.Then == TThen::Ends) {
            // Once the claim is under way (it waits then), the other decides.
            ASSERT_TRUE(flowtally::test::PollUntil([&] { return NameOf(pid) != before; }));
            if (c.Then == TThen::Holds)
                other->Rename(ClaimName(TClaimState::Holds, cgroup));
            else
                other->End(true);
        }
        const std::vector<TReport> reports = claimant.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].Result, c.Refused ? TClaimResult::Busy : TClaimResult::Holds) << "refused by " << reports[0].Holder;
        if (c.Refused) {
            EXPECT_EQ(reports[0].Holder, uint32_t(shown));
        }
    }
}

// Another user's claim on the same cgroup, holding or not, stops nobody.
TEST(TrackerClaimTest, AnotherUsersClaimCountsForNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user (CI runs as root)";
    const uint64_t cgroup = TestCgroup();
    Claimants others;
    for (int i = 0; i < 4; ++i)
        others.Add(cgroup, 65534);
    ASSERT_EQ(others.Reports().size(), 4u);
    Claimants own;
    own.Add(cgroup);
    const std::vector<TReport> reports = own.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Result, TClaimResult::Holds) << "refused by " << reports[0].Holder;
}

// How a claim reads in /proc/PID/stat: the command name may hold spaces and
// parentheses, a zombie's claim is gone, the cgroup must be the one asked.
TEST(TrackerClaimTest, AClaimIsReadFromTheStatLine)
{
    const uint64_t cgroup = 0x5a5a;
    // Fields 3 to 21, the start time (22) and what follows.
    const auto line = [](const std::string &Pid, const std::string &Name, const char *State) {
        return Pid + " (" + Name + ") " + State + " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 99 100\n";
    };
    struct Case
    {
        const char *What;
        std::string Stat;
        bool Parsed, Claims;
        TClaimState State;
        bool Ended;
    };
    const Case cases[] = {
        {"a holder", line("77", ClaimName(TClaimState::Holds, cgroup), "S"), true, true, TClaimState::Holds, false},
        {"a zombie that took", line("77", ClaimName(TClaimState::Takes, cgroup), "Z"), true, true, TClaimState::Takes, true},
        {"another cgroup", line("77", ClaimName(TClaimState::Holds, cgroup + 1), "S"), true, false, TClaimState::Wants, false},
        {"a name that looks like fields", line("77", ClaimName(TClaimState::Wants, cgroup) + ") R 1 2", "S"), true, false,
         TClaimState::Wants, false},
        {"no start time", "77 (" + ClaimName(TClaimState::Holds, cgroup) + ") S 1 2 3\n", false, false, TClaimState::Wants, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        TClaimant process;
        bool claims = true;
        ASSERT_EQ(ParseStat(c.Stat, cgroup, process, claims), c.Parsed);
        if (!c.Parsed)
            continue;
        EXPECT_EQ(process.Pid, 77u);
        EXPECT_EQ(process.Start, 4242u);
        EXPECT_EQ(claims, c.Claims);
        if (c.Claims) {
            EXPECT_EQ(process.State, c.State);
        }
        EXPECT_EQ(process.Ended, c.Ended);
    }
    // Every cgroup's names fit the kernel's 15 bytes and tell the cgroups apart.
    for (const uint64_t id : {uint64_t(1), uint64_t(1) << 39, ~uint64_t(0)})
        EXPECT_LE(ClaimName(TClaimState::Holds, id).size(), 15u) << id;
    EXPECT_NE(ClaimName(TClaimState::Holds, 1), ClaimName(TClaimState::Holds, 0x10));
}

} // namespace claim
} // namespace
