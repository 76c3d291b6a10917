// The real tracker's own life: one per user, killed, stopped or hung, and
// the capabilities it keeps while it counts.
#include "RealTrackerFixture.h"
#include "engine/Core.Common.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

using namespace flowtally;
using namespace flowtally::tracker;
using namespace flowtally::real_tracker;

namespace {

// One tracker per user: a second of the same user is refused at once, with
// the first one's process named, so that no member can take the kernel's
// places on the machine's cgroup from the others.
TEST_F(RealTrackerTest, ASecondTrackerOfTheSameUserIsRefused)
{
    StartTracker();
    QString reason;
    auto second = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, reason);
    ASSERT_TRUE(second) << reason.toStdString();
    EXPECT_FALSE(second->WaitReady(TTrackerCollector::kReadyTimeoutMs, reason));
    EXPECT_EQ(second->FailedStage(), StageBusy);
    EXPECT_TRUE(reason.contains(QStringLiteral("one tracker runs per user"))) << reason.toStdString();
    // The first counts on.
    m_collector->Update();
    EXPECT_TRUE(m_collector->Counting());
}

// A tracker killed while its kernel programs stay attached (held here, as
// the trackers of other users hold the programs they share) leaves no claim
// behind: the user's next tracker starts at once.
TEST_F(RealTrackerTest, AKilledTrackersClaimGoesWithItWhileItsProgramsStay)
{
    std::unique_ptr<TTrackerChannel> first;
    ASSERT_NO_FATAL_FAILURE(StartReadyChannel(first));
    const pid_t tracker = first->Child();
    struct THeld
    {
        std::vector<int> Fds;
        ~THeld()
        {
            for (const int fd : Fds)
                if (fd >= 0)
                    close(fd);
        }
    } process, held;
    const int pidfd = int(syscall(SYS_pidfd_open, tracker, 0));
    ASSERT_GE(pidfd, 0) << strerror(errno);
    process.Fds.push_back(pidfd);
    std::vector<int> &links = held.Fds;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(tracker);
    for (const QString &fd : QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::System)) {
        char target[64] = {};
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + fd);
        if (readlink(path.constData(), target, sizeof(target) - 1) > 0 && std::strcmp(target, "anon_inode:bpf_link") == 0)
            links.push_back(int(syscall(SYS_pidfd_getfd, pidfd, fd.toInt(), 0)));
    }
    ASSERT_FALSE(links.empty());
    ASSERT_EQ(std::count(links.begin(), links.end(), -1), 0) << strerror(errno);
    ASSERT_EQ(kill(tracker, SIGKILL), 0);
    // Ended, its descriptors closed, once its process descriptor is
    // readable: that waits for every thread (the first one alone turns
    // zombie while the others still end, holding the descriptors).
    pollfd ended{pidfd, POLLIN, 0};
    ASSERT_EQ(poll(&ended, 1, test::kReadyMs), 1) << "the killed tracker did not end";
    std::unique_ptr<TTrackerChannel> next;
    StartReadyChannel(next);
}

// A tracker killed in the middle of a download, with what it counted since
// the program last asked not yet told: the socket listing counts while it is
// away, from what the tracker booked of the connection on, and the tracker
// started again takes over from what was booked; killed again, the listing
// counts on from its own last reading. Every byte of the download is booked
// once, payload only (the listing leaves out the SYN and the FINs, which the
// socket's counters hold).
TEST_F(RealTrackerTest, ATrackerKilledInTheMiddleOfADownloadBooksEveryByteOnce)
{
    g_manualTick = 1000000;
    SetTickSource(&ManualTick);
    QString reason;
    pid_t tracker = 0;
    auto channel = StartNoting(reason, tracker);
    ASSERT_TRUE(channel) << reason.toStdString();
    m_collector = std::make_unique<TTrackerCollector>(std::move(channel), [&](QString &Reason) {
        return StartNoting(Reason, tracker);
    });
    m_collector->Update();
    ASSERT_TRUE(m_collector->Counting());

    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
    ASSERT_TRUE(LineOf(client).startsWith("connected ")) << client.readAllStandardError().toStdString();
    std::pair<uint64_t, uint64_t> moved{0, 0};
    auto exchange = [&](const char *Size) { Exchange(client, Size, moved); };
    // Booked: Moved, exactly.
    auto bookedOnce = [&] {
        const auto booked = BookedWhen(pid, moved);
        return ::testing::AssertionResult(booked == moved) << booked.first << " / " << booked.second << " booked of "
                                                           << moved.first << " / " << moved.second;
    };
    exchange("5000000");
    ASSERT_EQ(BookedWhen(pid, moved), moved);

    // Counted by the tracker, not yet told when it is killed.
    exchange("3000000");
    ASSERT_EQ(kill(tracker, SIGKILL), 0);
    m_collector->Update(); // finds it gone
    ASSERT_NE(m_collector->Fallback(), nullptr);
    EXPECT_TRUE(bookedOnce()) << "what the tracker had not told is booked by the listing, the rest not again";
    exchange("3000000");
    EXPECT_TRUE(bookedOnce()) << "counted by the socket listing meanwhile";

    // Started again, the tracker counts what is new; the listing counts on
    // the connection open since before, to its close.
    g_manualTick += TTrackerCollector::kFirstRestartMs;
    m_collector->Update();
    ASSERT_TRUE(m_collector->Counting()) << "started again";
    exchange("2000000");
    EXPECT_TRUE(bookedOnce());

    // Killed again after the listing last read the connection.
    exchange("1000000");
    ASSERT_EQ(kill(tracker, SIGKILL), 0);
    m_collector->Update();
    ASSERT_NE(m_collector->Fallback(), nullptr);
    EXPECT_TRUE(bookedOnce()) << "a new listing counts on from the last one's reading";
    g_manualTick += 2 * TTrackerCollector::kFirstRestartMs;
    m_collector->Update();
    ASSERT_TRUE(m_collector->Counting()) << "started again";

    QProcess after;
    const uint32_t afterPid = StartClient(after, {QStringLiteral("once"), m_tcpPort, QStringLiteral("70000")});
    ASSERT_TRUE(after.waitForFinished(test::kReadyMs));
    ASSERT_EQ(after.readAllStandardOutput().trimmed(), QByteArray("70000 6"));
    EXPECT_EQ(BookedWhen(afterPid, {70000, 6}), std::make_pair(uint64_t(70000), uint64_t(6)));
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    EXPECT_TRUE(bookedOnce());
    m_collector.reset(); // before the pid its starter notes
}

// A download on a connection opened while a tracker that ended is started
// again (the socket listing stands in, and does not poll while it waits for
// the new tracker), most of it moved before the new tracker looks: the
// listing takes the connection from its start before it retires and counts
// it on to its close, so every byte is booked once.
TEST_F(RealTrackerTest, ADownloadOpenedWhileTheTrackerStartsAgainIsBookedWhole)
{
    g_manualTick = 1000000;
    SetTickSource(&ManualTick);
    QString reason;
    pid_t tracker = 0;
    auto channel = StartNoting(reason, tracker);
    ASSERT_TRUE(channel) << reason.toStdString();
    QProcess client;
    uint32_t pid = 0;
    std::pair<uint64_t, uint64_t> moved{0, 0};
    auto exchange = [&](const char *Size) { Exchange(client, Size, moved); };
    m_collector = std::make_unique<TTrackerCollector>(std::move(channel), [&](QString &Reason) {
        // The connection opens and moves its data as the tracker is started.
        pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
        EXPECT_TRUE(LineOf(client).startsWith("connected ")) << client.readAllStandardError().toStdString();
        exchange("3000000");
        return StartNoting(Reason, tracker);
    });
    m_collector->Update();
    ASSERT_TRUE(m_collector->Counting());
    ASSERT_EQ(kill(tracker, SIGKILL), 0);
    m_collector->Update(); // finds it gone
    ASSERT_NE(m_collector->Fallback(), nullptr);
    g_manualTick += TTrackerCollector::kFirstRestartMs;
    m_collector->Update();
    ASSERT_TRUE(m_collector->Counting()) << "started again";
    ASSERT_NE(pid, 0u);
    exchange("1000000");
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    EXPECT_EQ(BookedWhen(pid, moved), moved);
    m_collector.reset(); // before the pid its starter notes
}

// A tracker killed in the middle of a download it has counted from its
// start but told nothing of yet, and slow to start again: the download moves
// while the listing stands in and again while the new tracker loads (the
// listing does not poll while it waits). The listing takes the connection
// from its start, counts it through the restart to its close, and every
// byte is booked once.
TEST_F(RealTrackerTest, ADownloadNotYetToldWhenItsTrackerIsKilledIsBookedWhole)
{
    g_manualTick = 1000000;
    SetTickSource(&ManualTick);
    QString reason;
    pid_t tracker = 0;
    auto channel = StartNoting(reason, tracker);
    ASSERT_TRUE(channel) << reason.toStdString();
    QProcess client;
    std::pair<uint64_t, uint64_t> moved{0, 0};
    auto exchange = [&](const char *Size) { Exchange(client, Size, moved); };
    m_collector = std::make_unique<TTrackerCollector>(std::move(channel), [&](QString &Reason) {
        exchange("3000000"); // moved while the new tracker loads
        return StartNoting(Reason, tracker);
    });
    m_collector->Update();
    ASSERT_TRUE(m_collector->Counting());
    const uint32_t pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
    ASSERT_TRUE(LineOf(client).startsWith("connected ")) << client.readAllStandardError().toStdString();
    exchange("3000000"); // counted by the tracker, nothing of it told yet
    ASSERT_EQ(kill(tracker, SIGKILL), 0);
    m_collector->Update();
    ASSERT_NE(m_collector->Fallback(), nullptr);
    exchange("2000000"); // while the listing stands in
    m_collector->Update();
    g_manualTick += TTrackerCollector::kFirstRestartMs;
    m_collector->Update();
    ASSERT_TRUE(m_collector->Counting()) << "started again";
    exchange("1000000");
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    EXPECT_EQ(BookedWhen(pid, moved), moved);
    m_collector.reset(); // before the pid its starter notes
}

// A download the tracker told of while the table had no room for a row of
// its own (its bytes went to its process's row of the sockets not shown one
// by one), then killed with what it counted since not told yet: the listing
// that stands in counts on from what was told of it, and nothing is lost.
TEST_F(RealTrackerTest, ADownloadToldWithoutARowOfItsOwnLosesNothingWhenItsTrackerIsKilled)
{
    g_manualTick = 1000000;
    SetTickSource(&ManualTick);
    StartTracker();
    const pid_t tracker = m_tracker;
    // Another program's open connections take every row.
    TTrackerAnswer others;
    others.Processes.push_back({11, {0, QString(), QStringLiteral("backupd"), "backupd"}});
    for (size_t i = 0; i < TTrackerCollector::kMaxSocketRows; ++i) {
        TFlowRecord r{};
        std::strncpy(r.Comm, "backupd", sizeof(r.Comm) - 1);
        r.Cookie = (uint64_t(1) << 62) + i;
        r.Pid = 11;
        r.Protocol = IPPROTO_TCP;
        r.Family = AF_INET;
        r.Flags = FlowAddressed | FlowFirst;
        inet_pton(AF_INET, "10.0.0.2", &r.Local[0]);
        inet_pton(AF_INET, "203.0.113.5", &r.Remote[0]);
        r.LocalPort = 40000;
        r.RemotePort = 443;
        r.In = 10;
        others.Flows.push_back(r);
    }
    m_collector->Take(others);
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
    ASSERT_TRUE(LineOf(client).startsWith("connected ")) << client.readAllStandardError().toStdString();
    std::pair<uint64_t, uint64_t> moved{0, 0};
    Exchange(client, "2000000", moved);
    ASSERT_EQ(BookedWhen(pid, moved), moved) << "told";
    {
        TProcessTrackLock table;
        ASSERT_EQ(table.Processes().at(pid)->Connections.count(TTrackerCollector::kClosedSockets), 1u)
            << "in its process's row";
    }
    Exchange(client, "3000000", moved); // counted by the tracker, not told yet
    ASSERT_EQ(kill(tracker, SIGKILL), 0);
    m_collector->Update();
    ASSERT_NE(m_collector->Fallback(), nullptr);
    Exchange(client, "1000000", moved); // while the listing stands in
    EXPECT_EQ(BookedWhen(pid, moved), moved);
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    m_collector.reset();
}

// A connection the tracker told of, then left out of the table while it was
// quiet (its bytes stored), that moves again while the listing stands in for
// the killed tracker: counted on from what was told of it, not again from
// its start.
TEST_F(RealTrackerTest, AConnectionToldAndForgottenWhileQuietIsNotCountedAgainAfterAKill)
{
    g_manualTick = 1000000;
    SetTickSource(&ManualTick);
    StartTracker();
    const pid_t tracker = m_tracker;
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
    ASSERT_TRUE(LineOf(client).startsWith("connected ")) << client.readAllStandardError().toStdString();
    const auto exchange = [&](const char *Size) {
        std::pair<uint64_t, uint64_t> moved{0, 0};
        Exchange(client, Size, moved);
        return moved;
    };
    const auto first = exchange("1000000");
    ASSERT_EQ(BookedWhen(pid, first), first);
    g_manualTick += 60000;
    {
        TProcessTrackLock table;
        Purge(table.Processes());
        ASSERT_EQ(table.Processes().count(pid), 0u);
    }
    ASSERT_EQ(kill(tracker, SIGKILL), 0);
    m_collector->Update();
    ASSERT_NE(m_collector->Fallback(), nullptr);
    const auto again = exchange("1000000");
    EXPECT_EQ(BookedWhen(pid, again), again);
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    m_collector.reset();
}

// Whether process Pid is stopped (by a signal), as /proc tells.
bool IsStopped(pid_t Pid)
{
    const QString stat = Slurp(QStringLiteral("/proc/%1/stat").arg(Pid));
    return stat.section(QLatin1Char(')'), -1).trimmed().startsWith(QLatin1Char('T'));
}

// A tracker that reads nothing for a while (stopped here; one whose pages
// the kernel reclaimed, or that was not scheduled, alike) while a process
// churns short connections, short UDP sockets and datagrams outside the
// seats.
class RealTrackerStallTest : public RealTrackerTest
{
protected:
    struct TStall
    {
        std::pair<uint64_t, uint64_t> Moved{0, 0}, Booked{0, 0};
        uint64_t LostBytes = 0, LostSockets = 0;
    };

    // Stops the tracker, churns for Seconds (as user Uid: root, or another
    // through setpriv) and lets the tracker read again; what the churn
    // moved, what was booked to it and what was told lost of its user, once
    // every byte is booked or told.
    void StallWhileChurning(int Seconds, uint32_t Uid, TStall &Out)
    {
        QString reason;
        std::unique_ptr<TTrackerChannel> channel;
        ASSERT_NO_FATAL_FAILURE(StartReadyChannel(channel));
        const pid_t tracker = channel->Child();
        // The script where another user may read it.
        QTemporaryDir folder;
        ASSERT_EQ(chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
        const QString script = folder.path() + QStringLiteral("/tracker_traffic.py");
        ASSERT_TRUE(QFile::copy(Fixture("tracker_traffic.py"), script));
        ASSERT_EQ(kill(tracker, SIGSTOP), 0);
        ASSERT_TRUE(test::PollUntil([&] { return IsStopped(tracker); }));
        // The churn's own time carries the kernel's clock on.
        QProcess client;
        client.start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"),
                      QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/nice -n %1 /usr/bin/setpriv --reuid=%2 "
                                     "--regid=%2 --clear-groups /usr/bin/python3 \"$1\" churn %3 %4 %5")
                          .arg(kAheadOfTheLoad)
                          .arg(Uid)
                          .arg(m_tcpPort)
                          .arg(Seconds)
                          .arg(FT_SEATS),
                      m_cgroup.Path, script});
        const bool started = client.waitForStarted(test::kReadyMs);
        const uint32_t pid = uint32_t(client.processId());
        const bool ended = started && client.waitForFinished(Seconds * 1000 + test::kReadyMs);
        ASSERT_EQ(kill(tracker, SIGCONT), 0);
        ASSERT_TRUE(ended) << client.readAllStandardError().toStdString();
        ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        const QList<QByteArray> words = client.readAllStandardOutput().trimmed().split(' ');
        Out.Moved = {words.value(0).toULongLong(), words.value(1).toULongLong()};
        ASSERT_GT(Out.Moved.first, 0u);
        PollAnswers(*channel, reason, [&](const TTrackerAnswer &Answer) {
            for (const TFlowRecord &r : Answer.Flows)
                if (r.Pid == pid) {
                    Out.Booked.first += r.In;
                    Out.Booked.second += r.Out;
                }
            for (const TLoss &loss : Answer.Losses)
                if (loss.Uid == Uid) {
                    Out.LostBytes += loss.Bytes;
                    Out.LostSockets += loss.Sockets;
                }
            // Each socket of the churn moves at most a connection's worth.
            const uint64_t moved = Out.Moved.first + Out.Moved.second;
            const uint64_t booked = Out.Booked.first + Out.Booked.second + Out.LostBytes;
            return booked >= moved || (Out.LostSockets > 0 && moved - booked <= Out.LostSockets * kMostASocketMoves);
        });
        EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
    }

    // A connection's 2,000 bytes in and its request out.
    static constexpr uint64_t kMostASocketMoves = 2000 + 5;
};

// Longer than the kernel keeps a second's copy of its maps and a final seat
// for a tracker that reads in time, within the bound of the wait: what moved
// waits for the tracker, and every byte is booked once it reads again.
TEST_F(RealTrackerStallTest, ATrackerThatReadsLateBooksWhatMovedMeanwhile)
{
    TStall stall;
    ASSERT_NO_FATAL_FAILURE(StallWhileChurning(FT_GENERATIONS + 2, geteuid(), stall));
    EXPECT_EQ(stall.Booked, stall.Moved) << stall.LostBytes << " bytes and " << stall.LostSockets << " sockets told lost";
    EXPECT_EQ(stall.LostBytes, 0u);
    EXPECT_EQ(stall.LostSockets, 0u);
}

// Beyond the bound of the wait, and another user's churn: the others' counting
// goes on without the late tracker, which is told what it missed, to the
// user: the seconds' bytes, and the sockets whose last bytes it did not read.
// Nothing is booked twice.
TEST_F(RealTrackerStallTest, ATrackerGivenUpOnIsToldWhatItMissed)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable())
        GTEST_SKIP() << "needs setpriv (util-linux)";
    TStall stall;
    ASSERT_NO_FATAL_FAILURE(StallWhileChurning(FT_GENERATIONS + FT_WAIT_TURNS + 3, 65534, stall));
    const uint64_t moved = stall.Moved.first + stall.Moved.second;
    const uint64_t booked = stall.Booked.first + stall.Booked.second;
    EXPECT_LE(stall.Booked.first, stall.Moved.first);
    EXPECT_LE(stall.Booked.second, stall.Moved.second);
    EXPECT_GT(stall.LostBytes, 0u) << "the seconds' bytes were not told";
    EXPECT_GT(stall.LostSockets, 0u) << "the sockets were not told";
    ASSERT_LE(booked + stall.LostBytes, moved) << "told lost and booked";
    EXPECT_LE(moved - booked - stall.LostBytes, stall.LostSockets * kMostASocketMoves)
        << booked << " booked, " << stall.LostBytes << " bytes and " << stall.LostSockets << " sockets told lost of " << moved;
}

// Root's tracker, like every user's, holds no capability once it counts:
// none effective, permitted, inheritable or ambient, and none it could
// regain (its bounding set is empty, and no exec gives it any).
TEST_F(RealTrackerTest, RootsTrackerGivesUpEveryCapability)
{
    ASSERT_EQ(getuid(), 0u);
    std::unique_ptr<TTrackerChannel> channel;
    ASSERT_NO_FATAL_FAILURE(StartReadyChannel(channel));
    const QStringList status = Slurp(QStringLiteral("/proc/%1/status").arg(channel->Child())).split(QLatin1Char('\n'));
    for (const char *field : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:"}) {
        const QStringList line = status.filter(QRegularExpression(QStringLiteral("^") + QLatin1String(field)));
        ASSERT_EQ(line.size(), 1) << field;
        const QString value = line[0].section(QLatin1Char(':'), 1).trimmed();
        EXPECT_EQ(value, std::strcmp(field, "NoNewPrivs:") == 0 ? QStringLiteral("1") : QStringLiteral("0000000000000000"))
            << field;
    }
}

// A worker thread of the program's kind (the Applications device's) that
// runs one collector poll.
class PollThread : public TThread
{
public:
    explicit PollThread(TTrackerCollector &Collector) : TThread(true), m_collector(Collector) {}
    ~PollThread() override
    {
        Terminate();
        WaitFor();
    }
    // Whether the thread sleeps in a wait for a descriptor (the tracker's
    // answer): read from the kernel's record of its current system call.
    bool Waiting() const
    {
        const pid_t tid = m_tid.load();
        if (tid <= 0)
            return false;
        const QByteArray call = Slurp(QStringLiteral("/proc/self/task/%1/syscall").arg(tid)).toLatin1();
        const long number = call.left(call.indexOf(' ')).toLong();
#ifdef SYS_poll
        if (number == SYS_poll)
            return true;
#endif
        return number == SYS_ppoll;
    }

protected:
    void Execute() override
    {
        m_tid = pid_t(syscall(SYS_gettid));
        m_collector.Update();
    }

private:
    TTrackerCollector &m_collector;
    std::atomic<pid_t> m_tid{0};
};

// A tracker that does not answer (stopped by a signal here: a hung one
// alike) holds up neither its collector's thread nor the program's stop:
// stopping the thread ends the wait at once, the tracker is not taken for
// failed (no listing collector takes over), and the collector's end kills
// the tracker that does not end by itself.
TEST_F(RealTrackerTest, AStopEndsTheWaitForATrackerThatDoesNotAnswer)
{
    const struct
    {
        const char *Name;
        bool Counting; // stopped once it counts, else as it starts
    } Cases[] = {{"waiting for it to count", false}, {"waiting for an answer", true}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        QString reason;
        auto channel = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, reason);
        ASSERT_TRUE(channel) << reason.toStdString();
        const pid_t tracker = channel->Child();
        ASSERT_GT(tracker, 0);
        m_collector = std::make_unique<TTrackerCollector>(std::move(channel));
        if (C.Counting) {
            m_collector->Update();
            ASSERT_TRUE(m_collector->Counting());
        }
        ASSERT_EQ(kill(tracker, SIGSTOP), 0);
        {
            PollThread poll(*m_collector);
            poll.Start();
            ASSERT_TRUE(test::PollUntil([&] { return poll.Waiting(); })) << "the poll never waited on the tracker";
            poll.Terminate();
            ASSERT_TRUE(poll.wait(test::kReadyMs));
        }
        EXPECT_EQ(m_collector->Fallback(), nullptr) << "a stop taken for a tracker that failed";
        m_collector.reset();
        const int gone = kill(tracker, 0) == 0 ? 0 : errno;
        EXPECT_EQ(gone, ESRCH) << "the tracker is left behind";
    }
}

} // namespace
