// The real tracker counting a cgroup of the test's own, and the "install"
// switch with an ordinary user after it.
//
// Longer than one file should be: every test here shares the fixture below
// (its cgroup, its tracker and the child tests run as another user), which
// has not yet moved into RealTracker.h so that the tests can be split by
// concern (counting, sharing, floods).
#include "Readiness.h"
#include "RealTracker.h"
#include "RunTool.h"
#include "engine/Core.Common.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/NetUtil.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"
#include "tracker/Tracker.Flows.h"
#include "tracker/Tracker.Shared.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

using namespace flowtally;
using namespace flowtally::tracker;
using namespace flowtally::real_tracker;

namespace {

// ---------------------------------------------------------------------------
// The real tracker, attached to a cgroup of the test's own.

QString Slurp(const QString &Path);

// Polls the tracker on Channel until Take, given each answer, says that
// what the test waits for came (or a poll failed: Reason tells; or a
// minute passed); whether the wait ended within the minute.
bool PollAnswers(TTrackerChannel &Channel, QString &Reason, const std::function<bool(const TTrackerAnswer &)> &Take,
                 int IntervalMs = 100)
{
    return test::PollUntil(
        [&] {
            TTrackerAnswer answer;
            return !Channel.Poll(answer, Reason) || Take(answer);
        },
        test::kReadyMs, IntervalMs);
}

class RealTrackerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_cgroup.Error().isEmpty())
            GTEST_SKIP() << m_cgroup.Error().toStdString();
        m_network.emplace();
        ASSERT_TRUE(m_network->Error().isEmpty()) << m_network->Error().toStdString();
        ProcessTrack().Clear();
        // The test's addresses are one public address and one of a single
        // IPv6 network: counted outside the custom ranges.
        CustomRanges().Parse(QStringLiteral("10.255.255.0/24"), false);
        m_server.start(QStringLiteral("/usr/bin/python3"), {Fixture("tracker_traffic.py"), QStringLiteral("serve"), m_ports.path() + "/ports"});
        ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(m_ports.path() + "/ports"); }))
            << test::NotReady(QStringLiteral("the traffic server"), QString::fromLocal8Bit(m_server.readAllStandardError()));
        QFile ports(m_ports.path() + "/ports");
        ASSERT_TRUE(ports.open(QIODevice::ReadOnly));
        const QList<QByteArray> words = ports.readAll().trimmed().split(' ');
        m_tcpPort = QString::fromLatin1(words.value(0));
        m_udpPort = QString::fromLatin1(words.value(1));
    }
    void TearDown() override
    {
        m_collector.reset();
        SetTickSource(nullptr);
        m_server.closeWriteChannel();
        m_server.waitForFinished(5000);
        m_server.kill();
        m_server.waitForFinished();
        m_network.reset();
        CustomRanges().Parse(QString(), false);
        ProcessTrack().Clear();
    }

    void StartTracker(const QString &Path = QStringLiteral(FLOWTALLY_TRACKER_BINARY))
    {
        QString reason;
        auto channel = TTrackerChannel::Start(Path, m_cgroup.Path, reason);
        ASSERT_TRUE(channel) << reason.toStdString();
        RunAheadOfTheLoad(channel->Child());
        m_collector = std::make_unique<TTrackerCollector>(std::move(channel));
        m_collector->Update(); // waits for the tracker to count
        ASSERT_TRUE(m_collector->Counting());
    }

    // A tracker of the test's cgroup, started and ready to count.
    void StartReadyChannel(std::unique_ptr<TTrackerChannel> &Channel,
                           const QString &Path = QStringLiteral(FLOWTALLY_TRACKER_BINARY))
    {
        QString reason;
        Channel = TTrackerChannel::Start(Path, m_cgroup.Path, reason);
        ASSERT_TRUE(Channel) << reason.toStdString();
        RunAheadOfTheLoad(Channel->Child());
        ASSERT_TRUE(Channel->WaitReady(test::kReadyMs, reason)) << reason.toStdString();
    }

    // The row of the traffic script's process Pid names its program, the
    // interpreter (never a thread's name).
    void ExpectProgramIsPython(uint32_t Pid)
    {
        TProcessTrackLock table;
        const auto it = table.Processes().find(Pid);
        ASSERT_NE(it, table.Processes().end());
        EXPECT_TRUE(QFileInfo(it->second->ImagePath).fileName().startsWith(QStringLiteral("python3")))
            << it->second->ImagePath.toStdString();
    }

    // Starts the traffic script with Arguments in the test's cgroup; its pid
    // (0 when it did not start).
    uint32_t StartClient(QProcess &P, const QStringList &Arguments)
    {
        StartInCgroup(P, m_cgroup.Path, Arguments);
        if (!P.waitForStarted(test::kReadyMs)) {
            ADD_FAILURE() << "the traffic script did not start";
            return 0;
        }
        return uint32_t(P.processId());
    }

    // Polls until the process has Expected booked (or a minute passed); what it has then.
    std::pair<uint64_t, uint64_t> BookedWhen(uint32_t Pid, std::pair<uint64_t, uint64_t> Expected)
    {
        std::pair<uint64_t, uint64_t> booked;
        test::PollUntil(
            [&] {
                m_collector->Update();
                TProcessTrackLock table;
                const auto it = table.Processes().find(Pid);
                booked = {0, 0};
                if (it != table.Processes().end())
                    it->second->GetIntervalTraffic(booked.first, booked.second);
                return booked == Expected || booked.first > Expected.first || booked.second > Expected.second;
            },
            test::kReadyMs, 100);
        m_collector->Update(); // nothing more comes
        TProcessTrackLock table;
        const auto it = table.Processes().find(Pid);
        booked = {0, 0};
        if (it != table.Processes().end())
            it->second->GetIntervalTraffic(booked.first, booked.second);
        return booked;
    }

    // A socket that keeps sending to a few addresses while the started
    // tracker is polled as fast as it answers: every byte is booked once.
    void ExpectCyclingTrafficBookedOnce()
    {
        QProcess client;
        const uint32_t pid = StartClient(client, {QStringLiteral("cycle"), QStringLiteral("4"), QStringLiteral("3")});
        ASSERT_NE(pid, 0u);
        int polls = 0;
        while (!client.waitForFinished(0)) {
            m_collector->Update();
            ++polls;
        }
        ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
        ASSERT_EQ(moved.size(), 2);
        const std::pair<uint64_t, uint64_t> expected{0, moved.value(1).toULongLong()};
        ASSERT_GT(expected.second, 0u);
        EXPECT_EQ(BookedWhen(pid, expected), expected) << polls << " polls while it sent";
    }

    // A script in Folder that starts the tracker as Body (shell lines) does,
    // for StartTracker; empty when it cannot be written.
    static QString TrackerWrapper(const QTemporaryDir &Folder, const QByteArray &Body)
    {
        const QString path = Folder.path() + QStringLiteral("/tracker");
        QFile script(path);
        if (!script.open(QIODevice::WriteOnly) || script.write("#!/bin/sh\n" + Body + "\n") < 0 || !script.flush())
            return {};
        script.close();
        return chmod(QFile::encodeName(path).constData(), 0755) == 0 ? path : QString();
    }

    // The next line the process prints (empty when none comes).
    static QByteArray LineOf(QProcess &P)
    {
        test::PollUntil([&] {
            P.waitForReadyRead(100);
            return P.canReadLine() || P.state() == QProcess::NotRunning;
        });
        return P.readLine().trimmed();
    }

    // Waits for a script that prints "done K" as its K-th step ends, for as
    // long as steps keep ending (each within the budget of one wait); the
    // number of the last step that ended. The script has ended when the
    // wait did not run out.
    static int EndedWhileProgressing(QProcess &P)
    {
        int ended = 0;
        QElapsedTimer sinceLast;
        sinceLast.start();
        while (sinceLast.elapsed() <= test::kReadyMs) {
            const bool finished = P.state() == QProcess::NotRunning || P.waitForFinished(100);
            while (P.canReadLine()) {
                const QByteArray line = P.readLine().trimmed();
                if (line.startsWith("done ")) {
                    ended = line.mid(5).toInt();
                    sinceLast.restart();
                }
            }
            if (finished)
                break;
        }
        return ended;
    }

    // What the programs whose file name starts with Name have booked.
    static std::pair<uint64_t, uint64_t> BookedToProgram(const QString &Name)
    {
        std::pair<uint64_t, uint64_t> booked{0, 0};
        TProcessTrackLock table;
        for (const auto &[key, process] : table.Processes()) {
            if (!QFileInfo(process->ImagePath).fileName().startsWith(Name))
                continue;
            uint64_t in = 0, out = 0;
            process->GetIntervalTraffic(in, out);
            booked.first += in;
            booked.second += out;
        }
        return booked;
    }
    // Polls until the program has Expected booked (or a minute passed).
    std::pair<uint64_t, uint64_t> ProgramBookedWhen(const QString &Name, std::pair<uint64_t, uint64_t> Expected)
    {
        test::PollUntil(
            [&] {
                m_collector->Update();
                const auto booked = BookedToProgram(Name);
                return booked.first >= Expected.first && booked.second >= Expected.second;
            },
            test::kReadyMs, 100);
        m_collector->Update();
        return BookedToProgram(Name);
    }

    Cgroup m_cgroup;
    std::optional<OwnNetwork> m_network;
    QTemporaryDir m_ports;
    QProcess m_server;
    QString m_tcpPort, m_udpPort;
    std::unique_ptr<TTrackerCollector> m_collector;
};

// Large and fast, a hundred short ones in a row, twenty at once, and UDP
// both ways: every payload byte is booked to the program, once.
TEST_F(RealTrackerTest, BooksShortConnectionsAndUdpWhole)
{
    StartTracker();
    QProcess client;
    StartInCgroup(client, m_cgroup.Path, {QStringLiteral("client"), m_tcpPort, m_udpPort});
    ASSERT_TRUE(client.waitForStarted(test::kReadyMs));
    const uint32_t pid = uint32_t(client.processId()); // 0 once it has ended
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs)) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
    const std::pair<uint64_t, uint64_t> expected{moved.value(0).toULongLong(), moved.value(1).toULongLong()};
    ASSERT_GT(expected.first, 50u * 1000 * 1000);
    EXPECT_EQ(BookedWhen(pid, expected), expected);
    ExpectProgramIsPython(pid);
}

// More sockets in one poll than the traffic map holds: what finds it full
// is sent by its owner with the flow's real ends (the program judges the
// bytes by them; without them it left out every byte of the busy second),
// and nothing is lost.
TEST_F(RealTrackerTest, WhatFindsTheTrafficMapFullIsSentWithItsEnds)
{
    QString reason;
    std::unique_ptr<TTrackerChannel> channel;
    ASSERT_NO_FATAL_FAILURE(StartReadyChannel(channel));
    // More short sockets than the seats and the traffic map hold together.
    QProcess client;
    const QString sockets = QString::number(FT_SEATS + FT_MAX_FLOWS + 4000);
    // From an address of its own, so that the two ends differ.
    const uint32_t pid =
        StartClient(client, {QStringLiteral("flood"), m_tcpPort, sockets, QStringLiteral("3000000"), OwnNetwork::Host2()});
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs)) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
    const std::pair<uint64_t, uint64_t> expected{moved.value(0).toULongLong(), moved.value(1).toULongLong()};
    ASSERT_EQ(expected.first, 3000000u);

    std::pair<uint64_t, uint64_t> sent{0, 0};
    uint64_t spilled = 0;
    std::set<std::string> ends, spilledEnds; // of the client's records that moved bytes
    PollAnswers(
        *channel, reason,
        [&](const TTrackerAnswer &answer) {
            for (const TFlowRecord &r : answer.Flows) {
                if (r.Pid != pid)
                    continue;
                sent.first += r.In;
                sent.second += r.Out;
                if (r.Flags & FlowSpilled)
                    spilled += r.In + r.Out;
                if (r.In || r.Out) {
                    char local[INET_ADDRSTRLEN] = {}, remote[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, &r.Local[0], local, sizeof(local));
                    inet_ntop(AF_INET, &r.Remote[0], remote, sizeof(remote));
                    (r.Flags & FlowSpilled ? spilledEnds : ends).insert(std::string(local) + " " + remote);
                }
            }
            return sent == expected || sent.first > expected.first || sent.second > expected.second;
        });
    EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
    EXPECT_EQ(sent, expected);
    EXPECT_GT(spilled, 0u) << "the map never filled";
    const std::string clientToServer = OwnNetwork::Host2().toStdString() + " " + OwnNetwork::Host().toStdString();
    EXPECT_EQ(ends, std::set<std::string>{clientToServer});
    EXPECT_EQ(spilledEnds, std::set<std::string>{clientToServer});
}

// A connection open before the tracker started counts from then on, booked
// to its owner found in the socket table.
TEST_F(RealTrackerTest, ConnectionOpenBeforeTheStartIsBookedToItsOwner)
{
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("held"), m_tcpPort, QStringLiteral("15500000")});
    ASSERT_EQ(LineOf(client), QByteArray("connected")) << client.readAllStandardError().toStdString();
    StartTracker();
    client.write("go\n");
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
    const std::pair<uint64_t, uint64_t> expected{moved.value(0).toULongLong(), moved.value(1).toULongLong()};
    EXPECT_EQ(expected.first, 15500000u);
    EXPECT_EQ(BookedWhen(pid, expected), expected);
}

// Two hundred processes that each send one datagram and end at once, and a
// process that runs another program in its place, which then sends its own:
// every byte is booked, to the program that sent it.
TEST_F(RealTrackerTest, ShortLivedProcessesAndAnExecAreBookedToTheirPrograms)
{
    StartTracker();
    QProcess burst;
    StartInCgroup(burst, m_cgroup.Path, {QStringLiteral("burst"), m_udpPort, QStringLiteral("200")});
    // On a loaded machine two hundred processes may take long: the wait goes
    // on while they keep ending, each within the budget of one step.
    const int ended = EndedWhileProgressing(burst);
    ASSERT_TRUE(burst.state() == QProcess::NotRunning)
        << ended << " of the 200 processes ended, then none within " << test::kReadyMs / 1000 << " s; "
        << burst.readAllStandardError().toStdString();
    ASSERT_EQ(ended, 200) << burst.readAllStandardError().toStdString();
    ASSERT_EQ(burst.exitCode(), 0) << burst.readAllStandardError().toStdString();
    EXPECT_EQ(ProgramBookedWhen(QStringLiteral("bash"), {0, 200 * 1024}).second, 200u * 1024);

    QProcess exec;
    StartInCgroup(exec, m_cgroup.Path, {QStringLiteral("exec"), m_udpPort});
    ASSERT_TRUE(exec.waitForFinished(test::kReadyMs)) << exec.readAllStandardError().toStdString();
    ASSERT_EQ(exec.exitCode(), 0) << exec.readAllStandardError().toStdString();
    EXPECT_EQ(ProgramBookedWhen(QStringLiteral("bash"), {0, 200 * 1024 + 500}).second, 200u * 1024 + 500);
    // The python part (its own row, whatever became of the process id).
    EXPECT_EQ(ProgramBookedWhen(QStringLiteral("python3"), {0, 1000}).second, 1000u);
}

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
    const int pidfd = int(syscall(SYS_pidfd_open, tracker, 0));
    ASSERT_GE(pidfd, 0) << strerror(errno);
    struct THeld
    {
        std::vector<int> Fds;
        ~THeld()
        {
            for (const int fd : Fds)
                if (fd >= 0)
                    close(fd);
        }
    } held;
    std::vector<int> &links = held.Fds;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(tracker);
    for (const QString &fd : QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::System)) {
        char target[64] = {};
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + fd);
        if (readlink(path.constData(), target, sizeof(target) - 1) > 0 && std::strcmp(target, "anon_inode:bpf_link") == 0)
            links.push_back(int(syscall(SYS_pidfd_getfd, pidfd, fd.toInt(), 0)));
    }
    close(pidfd);
    ASSERT_FALSE(links.empty());
    ASSERT_EQ(std::count(links.begin(), links.end(), -1), 0) << strerror(errno);
    ASSERT_EQ(kill(tracker, SIGKILL), 0);
    // Ended (its descriptors closed) once it is a zombie.
    ASSERT_TRUE(test::PollUntil([&] {
        return Slurp(QStringLiteral("/proc/%1/stat").arg(tracker)).section(QLatin1Char(')'), -1).trimmed().startsWith(QLatin1Char('Z'));
    }));
    std::unique_ptr<TTrackerChannel> next;
    StartReadyChannel(next);
}

// A datagram behind six IPv6 extension headers is counted whole: a sender
// cannot hide a download behind a long chain of headers.
TEST_F(RealTrackerTest, ADatagramBehindManyExtensionHeadersIsCounted)
{
    StartTracker();
    QTemporaryDir folder;
    QProcess sink;
    const uint32_t pid = StartClient(sink, {QStringLiteral("sink6"), folder.path() + "/port", QStringLiteral("20")});
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(folder.path() + "/port"); }))
        << sink.readAllStandardError().toStdString();
    QProcess sender;
    sender.start(QStringLiteral("/usr/bin/python3"),
                 {Fixture("tracker_traffic.py"), QStringLiteral("extension"), Slurp(folder.path() + "/port"), QStringLiteral("20")});
    ASSERT_TRUE(sender.waitForFinished(test::kReadyMs));
    ASSERT_EQ(sender.exitCode(), 0) << sender.readAllStandardError().toStdString();
    ASSERT_TRUE(sink.waitForFinished(test::kReadyMs)) << sink.readAllStandardError().toStdString();
    ASSERT_EQ(sink.exitCode(), 0) << sink.readAllStandardError().toStdString();
    EXPECT_EQ(BookedWhen(pid, {20000, 0}), std::make_pair(uint64_t(20000), uint64_t(0)));
}

// A connection that a server accepts belongs to the server, not to another
// process that bound the same port on another address.
TEST_F(RealTrackerTest, AnAcceptedConnectionBelongsToItsListener)
{
    StartTracker();
    QTemporaryDir folder;
    QProcess server;
    StartInCgroup(server, m_cgroup.Path, {QStringLiteral("serve"), folder.path() + "/ports"});
    ASSERT_TRUE(server.waitForStarted(test::kReadyMs));
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(folder.path() + "/ports"); }))
        << server.readAllStandardError().toStdString();
    const QString port = Slurp(folder.path() + "/ports").section(QLatin1Char(' '), 0, 0);
    QProcess squatter;
    StartInCgroup(squatter, m_cgroup.Path, {QStringLiteral("squat"), port});
    ASSERT_FALSE(LineOf(squatter).isEmpty()) << squatter.readAllStandardError().toStdString();
    // The download, from outside the cgroup.
    QProcess client;
    client.start(QStringLiteral("/usr/bin/python3"), {Fixture("tracker_traffic.py"), QStringLiteral("held"), port, QStringLiteral("3000000")});
    ASSERT_FALSE(LineOf(client).isEmpty());
    client.write("go\n");
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    EXPECT_EQ(BookedWhen(uint32_t(server.processId()), {8, 3000000}), std::make_pair(uint64_t(8), uint64_t(3000000)));
    EXPECT_EQ(BookedToProgram(QStringLiteral("python3")), std::make_pair(uint64_t(8), uint64_t(3000000)))
        << "nothing to the squatter";
    squatter.closeWriteChannel();
    server.closeWriteChannel();
    squatter.waitForFinished(5000);
    server.waitForFinished(5000);
}

// A server started before the tracker: the connections it accepts since
// belong to it, also those that ended before the program could look for
// their owner in the socket table.
TEST_F(RealTrackerTest, AServerStartedBeforeTheTrackerIsBookedItsShortConnections)
{
    QTemporaryDir folder;
    QProcess server;
    StartInCgroup(server, m_cgroup.Path, {QStringLiteral("serve"), folder.path() + "/ports"});
    ASSERT_TRUE(server.waitForStarted(test::kReadyMs));
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(folder.path() + "/ports"); }))
        << server.readAllStandardError().toStdString();
    const QString port = Slurp(folder.path() + "/ports").section(QLatin1Char(' '), 0, 0);
    StartTracker();
    // Forty short downloads from outside the cgroup, all ended before the
    // next poll.
    QProcess client;
    client.start(QStringLiteral("/usr/bin/python3"),
                 {Fixture("tracker_traffic.py"), QStringLiteral("fetches"), port, QStringLiteral("40"), QStringLiteral("50000")});
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
    ASSERT_EQ(moved.size(), 2);
    const std::pair<uint64_t, uint64_t> expected{moved.value(1).toULongLong(), moved.value(0).toULongLong()};
    ASSERT_EQ(expected.second, 40u * 50000);
    EXPECT_EQ(BookedWhen(uint32_t(server.processId()), expected), expected);
    server.closeWriteChannel();
    server.waitForFinished(5000);
}

// A process that sends datagrams for two seconds from a thread it named
// (as browsers name their network thread) and ends at once: its datagrams
// are booked to its program.
TEST_F(RealTrackerTest, DatagramsOfAShortProcessOnANamedThreadAreBookedToItsProgram)
{
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("threaddgram"), m_udpPort, QStringLiteral("10"),
                                              QStringLiteral("700"), QStringLiteral("2")});
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.readAllStandardOutput().trimmed(), QByteArray("0 7000"));
    // The echoes that came back while the socket was open are its too.
    std::pair<uint64_t, uint64_t> booked{0, 0};
    test::PollUntil(
        [&] {
            m_collector->Update();
            TProcessTrackLock table;
            const auto it = table.Processes().find(pid);
            booked = {0, 0};
            if (it != table.Processes().end())
                it->second->GetIntervalTraffic(booked.first, booked.second);
            return booked.second >= 7000;
        },
        test::kReadyMs, 100);
    EXPECT_EQ(booked.second, 7000u);
    EXPECT_LE(booked.first, 7000u);
    ExpectProgramIsPython(pid);
}

// An open connection is shown with its ends as they are: the client's own
// address and port, and the server's.
TEST_F(RealTrackerTest, AnOpenConnectionIsShownWithItsOwnAndTheServersEnds)
{
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
    const QByteArray connected = LineOf(client);
    ASSERT_TRUE(connected.startsWith("connected ")) << client.readAllStandardError().toStdString();
    const uint16_t localPort = connected.mid(10).toUShort();
    client.write("5000\n");
    ASSERT_EQ(LineOf(client), QByteArray("5000 6")) << client.readAllStandardError().toStdString();
    ASSERT_EQ(BookedWhen(pid, {5000, 6}), std::make_pair(uint64_t(5000), uint64_t(6)));
    {
        TProcessTrackLock table;
        ASSERT_TRUE(table.Processes().count(pid));
        const TConnectionDict &connections = table.Processes().at(pid)->Connections;
        ASSERT_EQ(connections.size(), 1u) << "the one connection, open";
        const TConnectionInfo &ends = connections.begin()->second->ConnInfo;
        EXPECT_EQ(ends.Protocol, IPPROTO_TCP);
        EXPECT_EQ(IPToStr(ends.Local), OwnNetwork::Host());
        EXPECT_EQ(ends.LocalPort, localPort);
        EXPECT_EQ(IPToStr(ends.Remote), OwnNetwork::Host());
        EXPECT_EQ(ends.RemotePort, m_tcpPort.toUShort());
    }
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
}

// An upload on a connection that then stays open and quiet is booked whole
// while it is quiet: its last flight is not held back until the connection
// speaks again or closes.
TEST_F(RealTrackerTest, AnUploadIsBookedWholeWhileItsConnectionIsQuiet)
{
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("upload"), m_tcpPort});
    ASSERT_EQ(LineOf(client), QByteArray("connected")) << client.readAllStandardError().toStdString();
    client.write("3000000\n");
    ASSERT_EQ(LineOf(client), QByteArray("0 3000009")) << client.readAllStandardError().toStdString();
    EXPECT_EQ(BookedWhen(pid, {0, 3000009}), std::make_pair(uint64_t(0), uint64_t(3000009)));
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
}

// A connection whose place in the seat table another open connection holds
// is counted outside it: booked whole while it stays open and quiet, and
// nothing more at its close.
TEST_F(RealTrackerTest, AConnectionWhoseSeatIsTakenIsBookedWholeOpenAndClosed)
{
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(
        client, {QStringLiteral("samecell"), m_tcpPort, QStringLiteral("3000000"), QString::number(FT_SEATS)});
    ASSERT_EQ(LineOf(client), QByteArray("3000000 9")) << client.readAllStandardError().toStdString();
    EXPECT_EQ(BookedWhen(pid, {3000000, 9}), std::make_pair(uint64_t(3000000), uint64_t(9)));
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    EXPECT_EQ(BookedWhen(pid, {3000000, 9}), std::make_pair(uint64_t(3000000), uint64_t(9)));
}

// A socket that connects again after its connection ended: the second
// connection is counted from its own start, not from where the first ended.
TEST_F(RealTrackerTest, ASocketThatConnectsAgainIsBookedForBothConnections)
{
    StartTracker();
    QProcess client;
    const uint32_t pid =
        StartClient(client, {QStringLiteral("reconnect"), m_tcpPort, QStringLiteral("3000000"), QStringLiteral("1000000")});
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.readAllStandardOutput().trimmed(), QByteArray("4000000 16"));
    EXPECT_EQ(BookedWhen(pid, {4000000, 16}), std::make_pair(uint64_t(4000000), uint64_t(16)));
}

// A client that shuts its sending side before it reads the answer: its FIN,
// acknowledged while the answer still comes, is no byte of its upload.
TEST_F(RealTrackerTest, AClientThatShutsItsSendingSideFirstIsBookedToTheByte)
{
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("halfclose"), m_tcpPort, QStringLiteral("2000000")});
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.readAllStandardOutput().trimmed(), QByteArray("2000000 8"));
    EXPECT_EQ(BookedWhen(pid, {2000000, 8}), std::make_pair(uint64_t(2000000), uint64_t(8)));
}

// An open connection quiet for more than a quarter of an hour, which the
// table's minute purges forgot meanwhile, adds only what it moves when it
// wakes up: what it moved before is not counted again.
TEST_F(RealTrackerTest, AConnectionQuietForAQuarterHourAddsOnlyItsNewBytes)
{
    g_manualTick = 1000000;
    SetTickSource(&ManualTick);
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
    ASSERT_TRUE(LineOf(client).startsWith("connected ")) << client.readAllStandardError().toStdString();
    client.write("3000000\n");
    ASSERT_EQ(LineOf(client), QByteArray("3000000 9")) << client.readAllStandardError().toStdString();
    ASSERT_EQ(BookedWhen(pid, {3000000, 9}), std::make_pair(uint64_t(3000000), uint64_t(9)));

    for (int minute = 0; minute < 16; ++minute) {
        g_manualTick += 60000;
        m_collector->Update();
        TProcessTrackLock table;
        Purge(table.Processes());
    }
    {
        TProcessTrackLock table;
        ASSERT_FALSE(table.Processes().count(pid)) << "the quiet connection is purged";
    }

    client.write("2000\n");
    ASSERT_EQ(LineOf(client), QByteArray("2000 6")) << client.readAllStandardError().toStdString();
    EXPECT_EQ(BookedWhen(pid, {2000, 6}), std::make_pair(uint64_t(2000), uint64_t(6)));
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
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
    auto channel = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    pid_t tracker = channel->Child();
    m_collector = std::make_unique<TTrackerCollector>(std::move(channel), [&](QString &Reason) {
        auto next = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, Reason);
        if (next)
            tracker = next->Child();
        return next;
    });
    m_collector->Update();
    ASSERT_TRUE(m_collector->Counting());

    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
    ASSERT_TRUE(LineOf(client).startsWith("connected ")) << client.readAllStandardError().toStdString();
    std::pair<uint64_t, uint64_t> moved{0, 0};
    auto exchange = [&](const char *Size) {
        client.write(QByteArray(Size) + '\n');
        const QList<QByteArray> words = LineOf(client).split(' ');
        EXPECT_EQ(words.value(0), QByteArray(Size)) << client.readAllStandardError().toStdString();
        moved.first += words.value(0).toULongLong();
        moved.second += words.value(1).toULongLong();
    };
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

// A program of the user's own that connects, moves its data and ends before
// the tracker could look at it is booked to its name, also where /proc hides
// other users' processes (there a process that is gone looks like one that
// is hidden; the user's own are never hidden).
TEST_F(RealTrackerTest, AnOwnClientThatEndsAtOnceIsBookedToItsName)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/unshare")).isExecutable())
        GTEST_SKIP() << "needs unshare (util-linux)";
    // The tracker in a mount namespace of its own whose /proc hides other
    // users' processes; its process id noted, so that it can be held while
    // the client runs.
    QTemporaryDir folder;
    const QString wrapper =
        TrackerWrapper(folder, "echo $$ > \"" + QFile::encodeName(folder.path()) + "/pid\"\n"
                               "exec /usr/bin/unshare --mount --propagation private /bin/sh -c "
                               "'mount -t proc -o hidepid=2 proc /proc && exec \"$0\" \"$@\"' " FLOWTALLY_TRACKER_BINARY " \"$@\"");
    ASSERT_FALSE(wrapper.isEmpty());
    StartTracker(wrapper);
    const pid_t tracker = Slurp(folder.path() + "/pid").toInt();
    ASSERT_GT(tracker, 0);

    ASSERT_EQ(kill(tracker, SIGSTOP), 0);
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("once"), m_tcpPort, QStringLiteral("70000")});
    const bool ended = client.waitForFinished(test::kReadyMs);
    ASSERT_EQ(kill(tracker, SIGCONT), 0);
    ASSERT_TRUE(ended);
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.readAllStandardOutput().trimmed(), QByteArray("70000 6"));

    EXPECT_EQ(BookedWhen(pid, {70000, 6}), std::make_pair(uint64_t(70000), uint64_t(6)));
    ExpectProgramIsPython(pid);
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

// A user in no group catches what a real tracker sends when it asks for the
// set (holding the set's name before the tracker starts), and sends it on,
// with anything that came with it, to another real tracker that serves a
// set: it is handed nothing. The tracker it caught is refused in time and
// counts with a set of its own.
TEST_F(RealTrackerTest, WhatATrackerSendsForTheSetGetsACatcherNothingFromAnother)
{
    struct stat first{};
    ASSERT_EQ(stat(QFile::encodeName(m_cgroup.Path).constData(), &first), 0);
    const QString secondPath = m_cgroup.Path + QStringLiteral("-second");
    ASSERT_EQ(mkdir(QFile::encodeName(secondPath).constData(), 0755), 0);
    struct TRemove
    {
        QString Path;
        ~TRemove() { rmdir(QFile::encodeName(Path).constData()); }
    } removeSecond{secondPath};
    struct stat second{};
    ASSERT_EQ(stat(QFile::encodeName(secondPath).constData(), &second), 0);
    const auto addressOf = [](uint64_t Inode, socklen_t &Length) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "flowtally-set-" + std::to_string(Inode);
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        Length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        return address;
    };

    int report[2], go[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t catcher = fork();
    ASSERT_GE(catcher, 0);
    if (catcher == 0) {
        close(report[0]);
        close(go[1]);
        const auto tell = [&](char Byte) {
            if (write(report[1], &Byte, 1) != 1)
                _exit(1);
        };
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        socklen_t length = 0;
        sockaddr_un address = addressOf(uint64_t(first.st_ino), length);
        const int squat = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (bind(squat, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(squat, 4) != 0)
            _exit(3);
        tell('l');
        const int caught = accept4(squat, nullptr, nullptr, SOCK_CLOEXEC);
        char bytes[256];
        iovec whole{bytes, sizeof(bytes)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
        msghdr message{};
        message.msg_iov = &whole;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t got = recvmsg(caught, &message, MSG_CMSG_CLOEXEC);
        close(squat);
        if (got <= 0)
            _exit(4);
        tell('c');
        char byte;
        if (read(go[0], &byte, 1) != 1)
            _exit(5);
        address = addressOf(uint64_t(second.st_ino), length);
        const int relay = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        // The host takes its set's name once it serves.
        if (!test::PollUntil([&] { return connect(relay, reinterpret_cast<sockaddr *>(&address), length) == 0; }))
            _exit(6);
        alignas(cmsghdr) char sendControl[CMSG_SPACE(sizeof(int) * 8)] = {};
        iovec out{bytes, size_t(got)};
        msghdr forward{};
        forward.msg_iov = &out;
        forward.msg_iovlen = 1;
        if (message.msg_controllen > 0) {
            std::memcpy(sendControl, control, message.msg_controllen);
            forward.msg_control = sendControl;
            forward.msg_controllen = message.msg_controllen;
        }
        if (sendmsg(relay, &forward, MSG_NOSIGNAL) != got)
            _exit(7);
        char answer[8192];
        iovec into{answer, sizeof(answer)};
        alignas(cmsghdr) char answerControl[CMSG_SPACE(sizeof(int) * 80)] = {};
        msghdr reply{};
        reply.msg_iov = &into;
        reply.msg_iovlen = 1;
        reply.msg_control = answerControl;
        reply.msg_controllen = sizeof(answerControl);
        const ssize_t answered = recvmsg(relay, &reply, MSG_CMSG_CLOEXEC);
        tell(answered > 0 ? 'S' : 'N');
        _exit(0);
    }
    close(report[1]);
    close(go[0]);
    const auto next = [&] {
        pollfd ready{report[0], POLLIN, 0};
        char byte = 0;
        if (poll(&ready, 1, test::kReadyMs) != 1 || read(report[0], &byte, 1) != 1)
            return char(0);
        return byte;
    };
    ASSERT_EQ(next(), 'l');
    // The first tracker asks the catcher, which never answers.
    QString reason;
    auto caughtTracker = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), m_cgroup.Path, reason);
    ASSERT_TRUE(caughtTracker) << reason.toStdString();
    EXPECT_EQ(next(), 'c');
    ASSERT_TRUE(caughtTracker->WaitReady(test::kReadyMs, reason)) << reason.toStdString();
    // The second one serves its set.
    auto host = TTrackerChannel::Start(QStringLiteral(FLOWTALLY_TRACKER_BINARY), secondPath, reason);
    ASSERT_TRUE(host) << reason.toStdString();
    ASSERT_TRUE(host->WaitReady(test::kReadyMs, reason)) << reason.toStdString();
    const char byte = 'g';
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    EXPECT_EQ(next(), 'N') << "the catcher was handed the set";
    close(report[0]);
    close(go[1]);
    int status = 0;
    waitpid(catcher, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Both count on.
    TTrackerAnswer answer;
    EXPECT_TRUE(caughtTracker->Poll(answer, reason)) << reason.toStdString();
    EXPECT_TRUE(host->Poll(answer, reason)) << reason.toStdString();
    host.reset();
    caughtTracker.reset();
}

// Where /proc hides other users' processes, a socket made before the
// tracker started (whose process the programs never saw) is told only when
// it is the user's own: another user's is sent neither with its ends nor
// with its bytes, the user's own is booked whole by its ends.
TEST_F(RealTrackerTest, AnotherUsersSocketFromBeforeTheStartIsNotToldWhereProcHidesIt)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/unshare")).isExecutable() || !QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable())
        GTEST_SKIP() << "needs unshare and setpriv (util-linux)";
    QTemporaryDir folder;
    ASSERT_EQ(chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    const QString script = folder.path() + QStringLiteral("/tracker_traffic.py");
    ASSERT_TRUE(QFile::copy(Fixture("tracker_traffic.py"), script));
    // Both sockets made before the tracker: another user's and the own.
    QProcess other, own;
    other.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                                "--clear-groups /usr/bin/python3 \"$1\" heldudp \"$2\" 3000"),
                 m_cgroup.Path, script, m_udpPort});
    StartInCgroup(own, m_cgroup.Path, {QStringLiteral("heldudp"), m_udpPort, QStringLiteral("2000")});
    const auto portOf = [](QProcess &P) {
        const QByteArray line = LineOf(P);
        return line.startsWith("made ") ? line.mid(5).toUShort() : uint16_t(0);
    };
    const uint16_t otherPort = portOf(other), ownPort = portOf(own);
    ASSERT_NE(otherPort, 0) << other.readAllStandardError().toStdString();
    ASSERT_NE(ownPort, 0) << own.readAllStandardError().toStdString();

    const QString wrapper =
        TrackerWrapper(folder, "exec /usr/bin/unshare --mount --propagation private /bin/sh -c "
                               "'mount -t proc -o hidepid=2 proc /proc && exec \"$0\" \"$@\"' " FLOWTALLY_TRACKER_BINARY " \"$@\"");
    ASSERT_FALSE(wrapper.isEmpty());
    QString reason;
    auto channel = TTrackerChannel::Start(wrapper, m_cgroup.Path, reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    ASSERT_TRUE(channel->WaitReady(test::kReadyMs, reason)) << reason.toStdString();
    for (QProcess *p : {&other, &own}) {
        p->write("go\n");
        ASSERT_TRUE(p->waitForFinished(test::kReadyMs));
        ASSERT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    }
    EXPECT_EQ(other.readAllStandardOutput().trimmed(), QByteArray("3000 3000"));
    EXPECT_EQ(own.readAllStandardOutput().trimmed(), QByteArray("2000 2000"));

    uint64_t ownOut = 0, ownIn = 0, otherBytes = 0, otherRecords = 0;
    int afterOwn = 0;
    PollAnswers(*channel, reason, [&](const TTrackerAnswer &answer) {
        for (const TFlowRecord &r : answer.Flows) {
            if (r.LocalPort == ownPort) {
                ownOut += r.Out;
                ownIn += r.In;
            }
            if (r.LocalPort == otherPort) {
                ++otherRecords;
                otherBytes += r.In + r.Out;
            }
        }
        // The own socket's bytes and everything of the same turns told, and
        // a few answers more.
        return ownOut >= 2000 && ownIn >= 2000 && ++afterOwn > 3;
    });
    EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
    EXPECT_EQ(ownOut, 2000u);
    EXPECT_EQ(ownIn, 2000u);
    EXPECT_EQ(otherRecords, 0u) << otherBytes << " bytes of another user's socket were told with its ends";
}

// Another user's flood of datagrams to many addresses from one socket (all
// counted in its seat, whatever their addresses), then the user's own socket
// that talks to three addresses: every byte of both is booked, the own
// socket's in records of its own, and nothing is lost.
TEST_F(RealTrackerTest, AnotherUsersFloodLeavesTheOwnTrafficAndEveryOwnersTotalsBooked)
{
    QString reason;
    std::unique_ptr<TTrackerChannel> channel;
    ASSERT_NO_FATAL_FAILURE(StartReadyChannel(channel));
    // The script where the other user may read it.
    QTemporaryDir folder;
    ASSERT_EQ(chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    const QString script = folder.path() + QStringLiteral("/tracker_traffic.py");
    ASSERT_TRUE(QFile::copy(Fixture("tracker_traffic.py"), script));
    constexpr int kAddresses = FT_MAX_FLOWS + FT_MAX_SPILL + 6000;
    QProcess flood;
    flood.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/nice -n %2 /usr/bin/setpriv --reuid=65534 "
                                "--regid=65534 --clear-groups /usr/bin/python3 \"$1\" spray %1 1")
                     .arg(kAddresses)
                     .arg(kAheadOfTheLoad),
                 m_cgroup.Path, script});
    ASSERT_TRUE(flood.waitForStarted(test::kReadyMs));
    const uint32_t flooder = uint32_t(flood.processId());
    ASSERT_TRUE(flood.waitForFinished(test::kReadyMs)) << flood.readAllStandardError().toStdString();
    ASSERT_EQ(flood.exitCode(), 0) << flood.readAllStandardError().toStdString();
    QProcess own;
    const uint32_t pid = StartClient(own, {QStringLiteral("spray"), QStringLiteral("3"), QStringLiteral("1000")});
    ASSERT_TRUE(own.waitForFinished(test::kReadyMs));
    ASSERT_EQ(own.exitCode(), 0) << own.readAllStandardError().toStdString();

    std::map<uint32_t, uint64_t> sent;
    uint64_t lost = 0, unaddressed = 0, ownSpilled = 0;
    PollAnswers(
        *channel, reason,
        [&](const TTrackerAnswer &answer) {
            for (const TFlowRecord &r : answer.Flows) {
                sent[r.Pid] += r.Out;
                unaddressed += (r.Flags & FlowAddressed) ? 0 : 1;
                ownSpilled += r.Pid == pid && (r.Flags & FlowSpilled) ? 1 : 0;
            }
            for (const TLoss &loss : answer.Losses)
                lost += loss.Bytes;
            return sent[pid] >= 3000 && sent[flooder] >= uint64_t(kAddresses);
        });
    EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
    EXPECT_EQ(sent[pid], 3000u);
    EXPECT_EQ(sent[flooder], uint64_t(kAddresses));
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(unaddressed, 0u) << "records the program cannot judge by their ends";
    EXPECT_EQ(ownSpilled, 0u) << "the own socket's records found no room of their own";
}

// Another user's processes sending one-byte datagrams side by side, each
// from a socket of its own, far more sockets than there are seats: every
// byte is booked to the process that sent it.
TEST_F(RealTrackerTest, AFloodOfOneDatagramSocketsIsBookedWhole)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable())
        GTEST_SKIP() << "needs setpriv (util-linux)";
    StartTracker();
    QTemporaryDir folder;
    ASSERT_EQ(chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    const QString script = folder.path() + QStringLiteral("/tracker_traffic.py");
    ASSERT_TRUE(QFile::copy(Fixture("tracker_traffic.py"), script));
    constexpr int kSockets = FT_SEATS + FT_SEATS / 2;
    QProcess flood[4];
    for (QProcess &p : flood) {
        p.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                                "--clear-groups /usr/bin/python3 \"$1\" oneshots %1").arg(kSockets),
                 m_cgroup.Path, script});
        ASSERT_TRUE(p.waitForStarted(test::kReadyMs));
    }
    // Polled as the program polls while they send.
    std::vector<uint32_t> pids;
    for (QProcess &p : flood)
        pids.push_back(uint32_t(p.processId()));
    for (QProcess &p : flood) {
        ASSERT_TRUE(test::PollUntil(
            [&] {
                m_collector->Update();
                return p.waitForFinished(100);
            },
            test::kReadyMs * 2, 0))
            << p.readAllStandardError().toStdString();
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        ASSERT_EQ(p.readAllStandardOutput().trimmed(), QByteArray::number(kSockets).prepend("0 "));
    }
    for (const uint32_t pid : pids)
        EXPECT_EQ(BookedWhen(pid, {0, kSockets}), std::make_pair(uint64_t(0), uint64_t(kSockets))) << pid;
}

// The user's own socket sends to more addresses in one second than the
// members' traffic and spill maps and the totals map hold together: what
// finds the spill map full is booked by the network of its remote address
// (its /24: no network is booked more than was sent to it, so that the
// program can tell custom ranges from the rest), and every byte is booked or
// told lost, once.
// Disabled: a UDP socket's datagrams are now all booked in its seat, whatever
// their addresses, so one socket's spray no longer reaches the traffic, spill
// and totals maps; the fill has to come from many sockets' addresses instead.
TEST_F(RealTrackerTest, DISABLED_AnOwnFloodBeyondEveryMapIsBookedByNetworkOrToldLostOnce)
{
    QString reason;
    std::unique_ptr<TTrackerChannel> channel;
    ASSERT_NO_FATAL_FAILURE(StartReadyChannel(channel));
    // One address in each /24 network of the spray block in turn (16384 of
    // them), then a second one in each: what is left after the traffic and
    // spill maps goes to the totals in networks of its own, more of them
    // than the totals hold.
    constexpr uint32_t kNetworks = 1u << 14;
    constexpr uint32_t kAddresses = FT_MAX_OWN_FLOWS + FT_MAX_OWN_SPILL + FT_MAX_TOTALS + 4096;
    static_assert(kAddresses <= 2 * kNetworks && kAddresses - FT_MAX_OWN_FLOWS - FT_MAX_OWN_SPILL <= kNetworks);
    const uint32_t block = ntohl(inet_addr("100.64.0.0"));
    std::map<uint32_t, uint64_t> sentTo, bookedTo; // by /24 network of the block
    std::set<uint32_t> pids;
    uint64_t sent = 0, booked = 0, lost = 0, elsewhere = 0;
    // A spray that a busy machine spread over several seconds may fit the
    // maps: it is sent again until the kernel side lost some of it. (The
    // tracker itself keeps at most the own spill map's worth of owners'
    // records for an answer: the rest of one second's totals, told lost,
    // is the most it loses of a spray.)
    uint64_t lostBefore = 0;
    for (int attempt = 0; attempt < 3 && lost - lostBefore <= uint64_t(FT_MAX_TOTALS); ++attempt) {
        lostBefore = lost;
        QProcess own;
        const uint32_t pid = StartClient(own, {QStringLiteral("spray"), QString::number(kAddresses), QStringLiteral("1"),
                                               QStringLiteral("256")});
        ASSERT_TRUE(own.waitForFinished(test::kReadyMs));
        ASSERT_EQ(own.exitCode(), 0) << own.readAllStandardError().toStdString();
        pids.insert(pid);
        sent += kAddresses;
        for (uint32_t i = 0; i < kAddresses; ++i)
            ++sentTo[i % kNetworks];
        PollAnswers(*channel, reason, [&](const TTrackerAnswer &answer) {
            for (const TFlowRecord &r : answer.Flows) {
                if (!pids.count(r.Pid))
                    continue;
                booked += r.Out;
                const uint32_t offset = ntohl(r.Remote[0]) - block;
                if (offset < (kNetworks << 8))
                    bookedTo[offset >> 8] += r.Out;
                else
                    elsewhere += r.Out;
            }
            for (const TLoss &loss : answer.Losses)
                if (loss.Uid == geteuid())
                    lost += loss.Bytes;
            return booked + lost >= sent;
        });
        ASSERT_TRUE(reason.isEmpty()) << reason.toStdString();
        ASSERT_EQ(booked + lost, sent) << booked << " booked and " << lost << " told lost";
    }
    EXPECT_GT(lost, 0u) << "the maps never filled";
    EXPECT_EQ(elsewhere, 0u) << "booked to addresses outside the block";
    for (const auto &[network, bytes] : bookedTo)
        EXPECT_LE(bytes, sentTo[network]) << "100." << (64 + (network >> 8)) << '.' << (network & 255) << ".0/24";
}

// A socket made on a thread of its own name (as browsers name their network
// thread) belongs to the process: booked to the program's file and command
// name, never to a row named after the thread, even when the process has
// ended before the tracker looks at it.
TEST_F(RealTrackerTest, ASocketMadeOnANamedThreadIsBookedToItsProgram)
{
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("thread"), m_tcpPort, QStringLiteral("80000")});
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    ASSERT_EQ(client.readAllStandardOutput().trimmed(), QByteArray("80000 6"));
    EXPECT_EQ(BookedWhen(pid, {80000, 6}), std::make_pair(uint64_t(80000), uint64_t(6)));
    ExpectProgramIsPython(pid);
    TProcessTrackLock table;
    for (const auto &[key, process] : table.Processes())
        EXPECT_FALSE(process->ImagePath.contains(QStringLiteral("Socket Thread"))) << process->ImagePath.toStdString();
}

// ---------------------------------------------------------------------------
// The "install" switch and an ordinary user after it. The scenario runs in a
// mount namespace of its own with a copy of /etc (the group tools write
// there) and installs into a temporary folder: the machine is not changed.

QString Env(const char *Name)
{
    return qEnvironmentVariable(Name);
}

QString Slurp(const QString &Path)
{
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

TEST(TrackerInstallTest, AGroupMemberCountsWithTheTrackersCapabilitiesOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (CI runs as root)";
    if (!QFileInfo(QStringLiteral("/usr/bin/unshare")).isExecutable() || !QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable())
        GTEST_SKIP() << "needs unshare and setpriv (util-linux)";
    Cgroup cgroup;
    if (!cgroup.Error().isEmpty())
        GTEST_SKIP() << cgroup.Error().toStdString();
    OwnNetwork network;
    ASSERT_TRUE(network.Error().isEmpty()) << network.Error().toStdString();
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    chmod(QFile::encodeName(work.path()).constData(), 0755);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FT_TEST_WORK"), work.path());
    env.insert(QStringLiteral("FT_TEST_CGROUP"), cgroup.Path);
    QString output;
    EXPECT_TRUE(test::RunChildTest(env, QStringLiteral("TrackerInstallTest.DISABLED_InstallUseAndRemoveInAPrivateEtc"), 3 * test::kReadyMs, &output,
                                   test::PrivateMountLauncher()))
        << output.toStdString();
    // Nothing of the machine changed.
    EXPECT_FALSE(Slurp(QStringLiteral("/etc/group")).contains(QStringLiteral("flowtally-test:")));
}

// Root, in its own mount namespace: /etc is a copy from here on.
TEST(TrackerInstallTest, DISABLED_InstallUseAndRemoveInAPrivateEtc)
{
    const QString work = Env("FT_TEST_WORK");
    const QString cgroup = Env("FT_TEST_CGROUP");
    ASSERT_FALSE(work.isEmpty());
    QString output;
    ASSERT_TRUE(test::RunTool(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), QStringLiteral("/etc"), work + "/etc"}, &output))
        << output.toStdString();
    ASSERT_EQ(mount(QFile::encodeName(work + "/etc").constData(), "/etc", nullptr, MS_BIND, nullptr), 0) << strerror(errno);

    TTrackerInstall install;
    install.Source = QStringLiteral(FLOWTALLY_TRACKER_BINARY);
    install.Folder = work + "/libexec";
    install.Group = QStringLiteral("flowtally-test");
    install.User = QStringLiteral("nobody");
    QString message;
    ASSERT_EQ(InstallTracker(install, message), 0) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("nobody"))) << message.toStdString();
    const QString tracker = install.Folder + "/flowtally-tracker";
    struct stat st{};
    ASSERT_EQ(stat(QFile::encodeName(tracker).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    cap_t caps = cap_get_file(QFile::encodeName(tracker).constData());
    ASSERT_NE(caps, nullptr);
    char *text = cap_to_text(caps, nullptr);
    EXPECT_STREQ(text, "cap_net_admin,cap_perfmon,cap_bpf=p");
    cap_free(text);
    cap_free(caps);
    // Again: nothing to do, and it says so.
    ASSERT_EQ(InstallTracker(install, message), 0) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("already"))) << message.toStdString();

    // The user's own cgroup (a delegated one): the tracker counts there only.
    ASSERT_EQ(chown(QFile::encodeName(cgroup).constData(), 65534, 65534), 0);
    QDir(work).mkdir(QStringLiteral("shared"));
    chmod(QFile::encodeName(work + "/shared").constData(), 0777);

    // The traffic server, outside the cgroup.
    QProcess server;
    server.start(QStringLiteral("/usr/bin/python3"), {Fixture("tracker_traffic.py"), QStringLiteral("serve"), work + "/shared/ports"});
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(work + "/shared/ports"); }));
    const QStringList ports = Slurp(work + "/shared/ports").split(QLatin1Char(' '));

    // The ordinary user's program, in the cgroup.
    QProcess user;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FT_TEST_TRACKER"), tracker);
    env.insert(QStringLiteral("FT_TEST_TCP"), ports.value(0));
    env.insert(QStringLiteral("FT_TEST_UDP"), ports.value(1));
    env.insert(QStringLiteral("FT_TEST_SHARED"), work + "/shared");
    env.insert(QStringLiteral("HOME"), work + "/shared");
    StartChildTestInCgroup(user, cgroup, QStringLiteral("--reuid=nobody --regid=nogroup --init-groups --inh-caps=-all"),
                           QStringLiteral("TrackerInstallTest.DISABLED_AsTheOrdinaryUser"), env);
    // Once it counts, a root service's download in the same cgroup.
    ASSERT_TRUE(test::PollUntil([&] {
        return QFileInfo::exists(work + "/shared/counting") || user.waitForFinished(10);
    }) && QFileInfo::exists(work + "/shared/counting"))
        << user.readAll().toStdString();
    QProcess service;
    StartInCgroup(service, cgroup, {QStringLiteral("client"), ports.value(0), ports.value(1)});
    ASSERT_TRUE(service.waitForStarted(test::kReadyMs));
    const qint64 servicePid = service.processId();
    ASSERT_TRUE(service.waitForFinished(test::kReadyMs));
    QFile done(work + "/shared/service.part");
    ASSERT_TRUE(done.open(QIODevice::WriteOnly));
    done.write(QByteArray::number(servicePid) + ' ' + service.readAllStandardOutput().trimmed());
    done.close();
    ASSERT_TRUE(QFile::rename(work + "/shared/service.part", work + "/shared/service"));
    ASSERT_TRUE(user.waitForFinished(2 * test::kReadyMs));
    output = QString::fromLocal8Bit(user.readAll());
    EXPECT_TRUE(user.exitCode() == 0 && output.contains(QStringLiteral("[  PASSED  ] 1 test."))) << output.toStdString();
    server.closeWriteChannel();
    server.kill();
    server.waitForFinished();

    ASSERT_EQ(UninstallTracker(install, message), 0) << message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(tracker));
    EXPECT_FALSE(Slurp(QStringLiteral("/etc/group")).contains(QStringLiteral("flowtally-test:")));
    ASSERT_EQ(UninstallTracker(install, message), 0) << message.toStdString();
}

// As nobody, a member of the group, with no capability of its own.
TEST(TrackerInstallTest, DISABLED_AsTheOrdinaryUser)
{
    ASSERT_NE(geteuid(), 0u);
    const QString shared = Env("FT_TEST_SHARED");
    ProcessTrack().Clear();
    CustomRanges().Parse(QStringLiteral("10.255.255.0/24"), false);
    QString reason;
    // The cgroup this process is in, which the user owns.
    const QString own = Slurp(QStringLiteral("/proc/self/cgroup")).section(QLatin1String("0::"), 1).section(QLatin1Char('\n'), 0, 0);
    QString root;
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    ASSERT_TRUE(mounts.open(QIODevice::ReadOnly));
    for (const QByteArray &line : mounts.readAll().split('\n'))
        if (line.contains(" - cgroup2 "))
            root = QString::fromLocal8Bit(line.split(' ').value(4));
    auto channel = TTrackerChannel::Start(Env("FT_TEST_TRACKER"), root + own, reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    const pid_t tracker = channel->Child();
    TTrackerCollector collector(std::move(channel));
    collector.Update();
    ASSERT_TRUE(collector.Counting()) << "the tracker did not start as an ordinary user";
    // Once it counts, the tracker holds no capability, effective or permitted.
    const QStringList status = Slurp(QStringLiteral("/proc/%1/status").arg(tracker)).split(QLatin1Char('\n'));
    for (const QString &field : {QStringLiteral("CapEff:"), QStringLiteral("CapPrm:")}) {
        const QStringList line = status.filter(QRegularExpression(QLatin1Char('^') + field));
        ASSERT_EQ(line.size(), 1) << field.toStdString();
        EXPECT_EQ(line[0].section(QLatin1Char(':'), 1).trimmed(), QStringLiteral("0000000000000000")) << field.toStdString();
    }

    QProcess client;
    client.start(QStringLiteral("/usr/bin/python3"), {Fixture("tracker_traffic.py"), QStringLiteral("client"), Env("FT_TEST_TCP"), Env("FT_TEST_UDP")});
    ASSERT_TRUE(client.waitForStarted(test::kReadyMs));
    const uint32_t clientPid = uint32_t(client.processId());
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    const QStringList moved = QString::fromLatin1(client.readAllStandardOutput()).trimmed().split(QLatin1Char(' '));
    QFile counting(shared + "/counting");
    ASSERT_TRUE(counting.open(QIODevice::WriteOnly));
    counting.close();
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(shared + "/service"); }));
    const QStringList service = Slurp(shared + "/service").split(QLatin1Char(' '));

    auto booked = [&](uint32_t Pid) {
        TProcessTrackLock table;
        const auto it = table.Processes().find(Pid);
        std::pair<uint64_t, uint64_t> b{0, 0};
        if (it != table.Processes().end())
            it->second->GetIntervalTraffic(b.first, b.second);
        return b;
    };
    const std::pair<uint64_t, uint64_t> own_expected{moved.value(0).toULongLong(), moved.value(1).toULongLong()};
    const std::pair<uint64_t, uint64_t> root_expected{service.value(1).toULongLong(), service.value(2).toULongLong()};
    const uint32_t rootPid = service.value(0).toUInt();
    test::PollUntil(
        [&] {
            collector.Update();
            return booked(clientPid) == own_expected && booked(rootPid) == root_expected;
        },
        test::kReadyMs, 100);
    EXPECT_EQ(booked(clientPid), own_expected);
    // Another user's program: booked to it, by what /proc shows the user
    // (the command line, not the executable's link).
    EXPECT_EQ(booked(rootPid), root_expected);
    TProcessTrackLock table;
    const auto it = table.Processes().find(rootPid);
    ASSERT_NE(it, table.Processes().end());
    EXPECT_TRUE(it->second->DisplayName.startsWith(QStringLiteral("python3"))) << it->second->DisplayName.toStdString();
}

// Two copies of a program whose file names are not valid UTF-8 and differ
// only in those bytes: each download is booked whole, to a program named by
// its bytes shown as escapes, and the two stay two programs.
TEST_F(RealTrackerTest, ProgramsNamedInBytesThatAreNotUtf8AreBookedApart)
{
    StartTracker();
    QTemporaryDir folder;
    const std::string python = QFile::encodeName(QFileInfo(QStringLiteral("/usr/bin/python3")).canonicalFilePath()).toStdString();
    const struct
    {
        const char *Bytes; // of the file name, and as printf writes them
        const char *Printf;
        QString Shown;
        uint64_t Size;
    } Copies[] = {
        {"\xff\xfe", "\\377\\376", QStringLiteral("dl-\\xFF\\xFE-x"), 9000000},
        {"\xfe\xff", "\\376\\377", QStringLiteral("dl-\\xFE\\xFF-x"), 3000000},
    };
    for (const auto &C : Copies) {
        SCOPED_TRACE(C.Shown.toStdString());
        const std::string copy = QFile::encodeName(folder.path()).toStdString() + "/dl-" + C.Bytes + "-x";
        // Removed here: the folder's own clean-up goes by text names.
        const std::unique_ptr<const std::string, void (*)(const std::string *)> removed(&copy, [](const std::string *Path) {
            std::error_code ignored;
            std::filesystem::remove(*Path, ignored);
        });
        std::error_code error;
        ASSERT_TRUE(std::filesystem::copy_file(python, copy, error)) << error.message();
        // The name cannot pass through the process's arguments (they are
        // text): the shell writes its bytes.
        QProcess client;
        client.start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"),
                      QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec \"$1/dl-$(printf \"$2\")-x\" \"$3\" held \"$4\" \"$5\""),
                      m_cgroup.Path, folder.path(), QLatin1String(C.Printf), Fixture("tracker_traffic.py"), m_tcpPort,
                      QString::number(C.Size)});
        ASSERT_TRUE(client.waitForStarted(test::kReadyMs));
        const uint32_t pid = uint32_t(client.processId());
        ASSERT_EQ(LineOf(client), QByteArray("connected")) << client.readAllStandardError().toStdString();
        client.write("go\n");
        client.closeWriteChannel();
        ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
        ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
        const std::pair<uint64_t, uint64_t> expected{moved.value(0).toULongLong(), moved.value(1).toULongLong()};
        ASSERT_EQ(expected.first, C.Size);
        EXPECT_EQ(BookedWhen(pid, expected), expected);
        EXPECT_EQ(BookedToProgram(C.Shown), expected) << "booked to this copy alone";
        TProcessTrackLock table;
        const auto it = table.Processes().find(pid);
        ASSERT_NE(it, table.Processes().end());
        EXPECT_EQ(it->second->ImagePath, folder.path() + QStringLiteral("/") + C.Shown);
        EXPECT_EQ(it->second->DisplayName, C.Shown);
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

// One UDP socket that sends to two remote addresses, one of them in the
// custom range with the socket's own address and the other outside: UDP
// sockets are not judged by address, so every datagram counts, whichever
// address the socket's first datagram went to.
TEST_F(RealTrackerTest, EveryDatagramOfAUdpSocketCountsWhateverItsAddresses)
{
    StartTracker();
    const QString inRange = OwnNetwork::Host(), outside = OwnNetwork::Host2();
    CustomRanges().Parse(inRange + QStringLiteral("/32"), false);
    const struct
    {
        QString First, Second;
    } Cases[] = {{outside, inRange}, {inRange, outside}};
    for (const auto &C : Cases) {
        SCOPED_TRACE("first to " + C.First.toStdString());
        QProcess client;
        const uint32_t pid =
            StartClient(client, {QStringLiteral("twoends"), m_udpPort, C.First, C.Second, QStringLiteral("20")});
        ASSERT_TRUE(client.waitForFinished(test::kReadyMs)) << client.readAllStandardError().toStdString();
        ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        const QList<QByteArray> moved = client.readAllStandardOutput().trimmed().split(' ');
        ASSERT_EQ(moved.size(), 4);
        // In and out of the first address, then of the second: the echoes
        // come from the server's address talking to itself.
        const std::pair<uint64_t, uint64_t> expected{moved.value(0).toULongLong() + moved.value(2).toULongLong(),
                                                     moved.value(1).toULongLong() + moved.value(3).toULongLong()};
        ASSERT_EQ(expected, std::make_pair(uint64_t(C.First == inRange ? 20000 : 6000), uint64_t(26000)));
        EXPECT_EQ(BookedWhen(pid, expected), expected);
    }
}

// A UDP socket counted in its seat for one address and in the traffic map
// for three others, polled while it sends and closes: once a record tells
// its close, no record of it follows that does not (the program would show
// the socket again, as open).
TEST_F(RealTrackerTest, NothingOfASocketComesAfterItsClose)
{
    QString reason;
    std::unique_ptr<TTrackerChannel> channel;
    ASSERT_NO_FATAL_FAILURE(StartReadyChannel(channel));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QProcess client;
        const uint32_t pid = StartClient(client, {QStringLiteral("cycle"), QStringLiteral("4"), QStringLiteral("1")});
        ASSERT_NE(pid, 0u);
        std::pair<uint64_t, uint64_t> booked{0, 0}, expected{0, 0};
        std::set<uint64_t> closed, after;
        // Every byte booked tells that nothing more comes with bytes.
        PollAnswers(
            *channel, reason,
            [&](const TTrackerAnswer &answer) {
                for (const TFlowRecord &r : answer.Flows) {
                    if (r.Pid != pid || r.Cookie == 0)
                        continue;
                    booked.first += r.In;
                    booked.second += r.Out;
                    if (r.Flags & FlowClosed)
                        closed.insert(r.Cookie);
                    else if (closed.count(r.Cookie))
                        after.insert(r.Cookie);
                }
                if (expected.second == 0 && (client.state() == QProcess::NotRunning || client.waitForFinished(0)))
                    expected.second = client.readAllStandardOutput().trimmed().split(' ').value(1).toULongLong();
                return expected.second != 0 && booked == expected && !closed.empty();
            },
            50);
        EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
        ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        EXPECT_GT(expected.second, 0u);
        EXPECT_EQ(booked, expected);
        EXPECT_FALSE(closed.empty()) << "no record told the close";
        EXPECT_TRUE(after.empty()) << "records of a socket after its close";
    }
}

// A socket that keeps sending to a few addresses while the tracker is polled
// as fast as it answers: its entries are added to while each poll takes
// them, and every byte is booked once.
TEST_F(RealTrackerTest, EntriesAddedToWhileTheyAreTakenLoseNothing)
{
    StartTracker();
    ExpectCyclingTrafficBookedOnce();
}

// The same where the kernel refuses membarrier (as it does with nohz_full
// CPUs): the tracker waits for the kernel programs on a write of a map of
// maps instead, says so once, and still loses nothing.
TEST_F(RealTrackerTest, EntriesAddedToWhileTheyAreTakenLoseNothingWithMembarrierRefused)
{
    // On one CPU the tracker never asks for membarrier.
    if (get_nprocs() < 2)
        GTEST_SKIP() << "needs more than one CPU";
    // The launcher refuses membarrier to what it runs, and fails where the
    // refusal does not hold.
    const QString launcher = QStringLiteral(FLOWTALLY_REFUSE_MEMBARRIER);
    QProcess probe;
    probe.start(launcher, {QStringLiteral("/bin/true")});
    ASSERT_TRUE(probe.waitForFinished(test::kReadyMs));
    ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit);
    const QString refused = QString::fromLocal8Bit(probe.readAllStandardError()).trimmed();
    if (probe.exitCode() == 77)
        GTEST_SKIP() << "needs a seccomp filter to refuse membarrier: " << refused.toStdString();
    ASSERT_EQ(probe.exitCode(), 0) << refused.toStdString();

    // The tracker's stderr (the test's own otherwise) into a file to read.
    QTemporaryDir folder;
    const QString log = folder.path() + "/stderr";
    const QString wrapper = TrackerWrapper(folder, "exec \"" + QFile::encodeName(launcher) + "\" \"" FLOWTALLY_TRACKER_BINARY
                                                   "\" \"$@\" 2>\"" + QFile::encodeName(log) + "\"");
    ASSERT_FALSE(wrapper.isEmpty());
    ASSERT_NO_FATAL_FAILURE(StartTracker(wrapper)) << Slurp(log).toStdString();

    ExpectCyclingTrafficBookedOnce();
    m_collector.reset(); // the tracker ends: all it said is in the file
    const QString said = Slurp(log);
    EXPECT_EQ(said.count(QStringLiteral("flowtally-tracker: membarrier: Operation not permitted; waiting on a map write instead")), 1)
        << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("cannot be waited for"))) << said.toStdString();
}


// Files of a conversation between a test and a child test it started: each
// written whole under its name (the reader never sees a part of one).
void WriteWhole(const QString &Path, const QByteArray &Text)
{
    QFile part(Path + QStringLiteral(".part"));
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.write(Text);
    part.close();
    ASSERT_TRUE(QFile::rename(Path + QStringLiteral(".part"), Path));
}

// The programs attached to the cgroup's ingress hook that count for the
// trackers.
int CountingProgramsAt(const QString &Cgroup)
{
    QProcess bpftool;
    bpftool.start(QStringLiteral(FLOWTALLY_BPFTOOL), {QStringLiteral("cgroup"), QStringLiteral("show"), Cgroup});
    if (!bpftool.waitForFinished(test::kReadyMs) || bpftool.exitCode() != 0)
        return -1;
    return int(QString::fromLocal8Bit(bpftool.readAllStandardOutput()).count(QStringLiteral("ft_ingress")));
}

// A tracker that takes over the ring slot of one that ended (while another
// user's tracker keeps the programs) tells only the process announcements
// its own ring had no room for, never those the slot's earlier ring lost.
TEST_F(RealTrackerTest, ATrackerThatTakesOverARingSlotTellsOnlyItsOwnLostAnnouncements)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable())
        GTEST_SKIP() << "needs setpriv (util-linux)";
    QString reason;
    // Trackers share only with trackers of their own file, installed.
    const InstalledTracker installed(QStringLiteral(FLOWTALLY_TRACKER_BINARY));
    ASSERT_TRUE(installed.Error().isEmpty()) << installed.Error().toStdString();
    std::unique_ptr<TTrackerChannel> first;
    ASSERT_NO_FATAL_FAILURE(StartReadyChannel(first, installed.Path));
    // The other user (nobody) joins the set, in the cgroup delegated to them.
    ASSERT_EQ(chown(QFile::encodeName(m_cgroup.Path).constData(), 65534, 65534), 0);
    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    ASSERT_EQ(chmod(QFile::encodeName(shared.path()).constData(), 0777), 0);
    QProcess member;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FT_TEST_CGROUP"), m_cgroup.Path);
    env.insert(QStringLiteral("FT_TEST_SHARED"), shared.path());
    env.insert(QStringLiteral("FT_TEST_TRACKER"), installed.Path);
    env.insert(QStringLiteral("HOME"), shared.path());
    StartChildTestInCgroup(member, m_cgroup.Path, QStringLiteral("--reuid=65534 --regid=65534 --clear-groups --inh-caps=-all"),
                           QStringLiteral("TrackerMemberTest.DISABLED_HoldsTheProgramsUntilTold"), env);
    struct TTold
    {
        QString Done;
        QProcess &Member;
        ~TTold()
        {
            QFile(Done).open(QIODevice::WriteOnly);
            Member.waitForFinished(test::kReadyMs);
        }
    } told{shared.path() + QStringLiteral("/done"), member};
    const QString counting = shared.path() + QStringLiteral("/counting");
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(counting) || member.waitForFinished(10); })
                && QFileInfo::exists(counting))
        << member.readAll().toStdString();

    // The first tracker, stopped, is told of more processes than its ring
    // holds (an announcement takes 32 bytes of it).
    const pid_t tracker = first->Child();
    ASSERT_EQ(kill(tracker, SIGSTOP), 0);
    QProcess renames;
    StartClient(renames, {QStringLiteral("renames"), QString::number(2 * FT_RING_SIZE / 32)});
    const bool ended = renames.waitForFinished(test::kReadyMs);
    ASSERT_EQ(kill(tracker, SIGCONT), 0);
    ASSERT_TRUE(ended && renames.exitCode() == 0) << renames.readAllStandardError().toStdString();
    uint64_t firstLost = 0;
    PollAnswers(*first, reason, [&](const TTrackerAnswer &answer) {
        firstLost = answer.EventsLost;
        return firstLost > 0;
    });
    ASSERT_TRUE(reason.isEmpty()) << reason.toStdString();
    ASSERT_GT(firstLost, 0u) << "the first tracker's ring never filled";

    // It ends; the user's next tracker joins the set the other user's
    // tracker serves, in the slot the first one left.
    first.reset();
    struct stat cgroup{};
    ASSERT_EQ(stat(QFile::encodeName(m_cgroup.Path).constData(), &cgroup), 0);
    const QString setName = QStringLiteral(" @flowtally-set-%1").arg(cgroup.st_ino);
    ASSERT_TRUE(test::PollUntil([&] {
        const QStringList lines = Slurp(QStringLiteral("/proc/net/unix")).split(QLatin1Char('\n'));
        return std::any_of(lines.begin(), lines.end(), [&](const QString &Line) { return Line.endsWith(setName); });
    })) << "the other user's tracker does not serve the set";
    std::unique_ptr<TTrackerChannel> next;
    ASSERT_NO_FATAL_FAILURE(StartReadyChannel(next, installed.Path));
    ASSERT_EQ(CountingProgramsAt(m_cgroup.Path), 1) << "the next tracker attached programs of its own";
    TTrackerAnswer answer;
    ASSERT_TRUE(next->Poll(answer, reason)) << reason.toStdString();
    EXPECT_EQ(answer.EventsLost, 0u) << "the first tracker lost " << firstLost;
}

// Another user's tracker on the same cgroup joins the first one's kernel
// programs instead of attaching a set of its own: a packet runs one set of
// programs whoever counts. Each tracker books every byte, the programs stay
// with the other tracker when the first one ends, and that one hands them
// to the next tracker that comes.
TEST_F(RealTrackerTest, AnotherUsersTrackerSharesTheProgramsAndBothBookEveryByte)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable())
        GTEST_SKIP() << "needs setpriv (util-linux)";
    // Trackers share only with trackers of their own file, installed.
    const InstalledTracker installed(QStringLiteral(FLOWTALLY_TRACKER_BINARY));
    ASSERT_TRUE(installed.Error().isEmpty()) << installed.Error().toStdString();
    StartTracker(installed.Path);
    ASSERT_EQ(CountingProgramsAt(m_cgroup.Path), 1);
    // The other user (nobody, a member of no group here and without
    // capabilities of its own) counts in a cgroup of their own (a delegated
    // one), with the capabilities the install gives the tracker's file.
    ASSERT_EQ(chown(QFile::encodeName(m_cgroup.Path).constData(), 65534, 65534), 0);
    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    ASSERT_EQ(chmod(QFile::encodeName(shared.path()).constData(), 0777), 0);
    QProcess member;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FT_TEST_CGROUP"), m_cgroup.Path);
    env.insert(QStringLiteral("FT_TEST_SHARED"), shared.path());
    env.insert(QStringLiteral("FT_TEST_TRACKER"), installed.Path);
    env.insert(QStringLiteral("HOME"), shared.path());
    StartChildTestInCgroup(member, m_cgroup.Path, QStringLiteral("--reuid=65534 --regid=65534 --clear-groups --inh-caps=-all"),
                           QStringLiteral("TrackerMemberTest.DISABLED_BooksWhatTheTestTellsIt"), env);
    const QString counting = shared.path() + QStringLiteral("/counting");
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(counting) || member.waitForFinished(10); })
                && QFileInfo::exists(counting))
        << member.readAll().toStdString();
    EXPECT_EQ(CountingProgramsAt(m_cgroup.Path), 1) << "the second tracker attached programs of its own";

    // A client's traffic, booked whole by both; then once more by the
    // second tracker alone, after the first one ended; then by both again,
    // the first user's new tracker having joined the set that the second
    // one holds now.
    struct stat cgroup{};
    ASSERT_EQ(stat(QFile::encodeName(m_cgroup.Path).constData(), &cgroup), 0);
    const QString setName = QStringLiteral(" @flowtally-set-%1").arg(cgroup.st_ino);
    for (int round = 1; round <= 3; ++round) {
        if (round == 2) {
            m_collector.reset();
            EXPECT_EQ(CountingProgramsAt(m_cgroup.Path), 1) << "the programs left with the tracker that attached them";
        }
        if (round == 3) {
            // The second tracker serves the set once the first one's name
            // is free.
            ASSERT_TRUE(test::PollUntil([&] {
                const QStringList lines = Slurp(QStringLiteral("/proc/net/unix")).split(QLatin1Char('\n'));
                return std::any_of(lines.begin(), lines.end(), [&](const QString &Line) { return Line.endsWith(setName); });
            }));
            ASSERT_NO_FATAL_FAILURE(StartTracker(installed.Path));
            EXPECT_EQ(CountingProgramsAt(m_cgroup.Path), 1) << "the first user's new tracker attached programs of its own";
        }
        QProcess client;
        const uint32_t pid = StartClient(client, {QStringLiteral("client"), m_tcpPort, m_udpPort});
        ASSERT_NE(pid, 0u);
        ASSERT_TRUE(client.waitForFinished(test::kReadyMs)) << client.readAllStandardError().toStdString();
        ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        const QByteArray moved = client.readAllStandardOutput().trimmed();
        const QList<QByteArray> words = moved.split(' ');
        const std::pair<uint64_t, uint64_t> expected{words.value(0).toULongLong(), words.value(1).toULongLong()};
        if (round != 2) {
            EXPECT_EQ(BookedWhen(pid, expected), expected) << "round " << round;
        }
        ASSERT_NO_FATAL_FAILURE(
            WriteWhole(shared.path() + QStringLiteral("/client%1").arg(round), QByteArray::number(pid) + ' ' + moved));
        const QString booked = shared.path() + QStringLiteral("/booked%1").arg(round);
        ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(booked) || member.waitForFinished(10); })
                    && QFileInfo::exists(booked))
            << member.readAll().toStdString();
        EXPECT_EQ(Slurp(booked).toStdString(), moved.toStdString()) << "booked by the second tracker, round " << round;
    }
    ASSERT_TRUE(member.waitForFinished(test::kReadyMs));
    const QString output = QString::fromLocal8Bit(member.readAll());
    EXPECT_TRUE(member.exitCode() == 0 && output.contains(QStringLiteral("[  PASSED  ] 1 test."))) << output.toStdString();
    m_collector.reset();
    // The last tracker gone, the programs went with it.
    EXPECT_TRUE(test::PollUntil([&] { return CountingProgramsAt(m_cgroup.Path) == 0; }));
}

// The other user's side: a tracker of the cgroup, polled until the test's
// clients of each round are booked, which it writes back.
TEST(TrackerMemberTest, DISABLED_BooksWhatTheTestTellsIt)
{
    const QString cgroup = QString::fromLocal8Bit(qgetenv("FT_TEST_CGROUP"));
    const QString shared = QString::fromLocal8Bit(qgetenv("FT_TEST_SHARED"));
    const QString tracker = QString::fromLocal8Bit(qgetenv("FT_TEST_TRACKER"));
    ASSERT_FALSE(cgroup.isEmpty() || shared.isEmpty() || tracker.isEmpty());
    QString reason;
    auto channel = TTrackerChannel::Start(tracker, cgroup, reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    ASSERT_TRUE(channel->WaitReady(test::kReadyMs, reason)) << reason.toStdString();
    // One tracker per user holds on a shared set too.
    auto second = TTrackerChannel::Start(tracker, cgroup, reason);
    ASSERT_TRUE(second) << reason.toStdString();
    EXPECT_FALSE(second->WaitReady(TTrackerCollector::kReadyTimeoutMs, reason));
    EXPECT_EQ(second->FailedStage(), StageBusy) << reason.toStdString();
    second.reset();
    reason.clear();
    ASSERT_NO_FATAL_FAILURE(WriteWhole(shared + QStringLiteral("/counting"), "1"));
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> booked;
    for (int round = 1; round <= 3; ++round) {
        const QString told = shared + QStringLiteral("/client%1").arg(round);
        std::pair<uint64_t, uint64_t> expected{0, 0};
        uint32_t pid = 0;
        const bool done = PollAnswers(
            *channel, reason,
            [&](const TTrackerAnswer &answer) {
                for (const TFlowRecord &r : answer.Flows) {
                    booked[r.Pid].first += r.In;
                    booked[r.Pid].second += r.Out;
                }
                if (pid == 0 && QFileInfo::exists(told)) {
                    const QStringList words = Slurp(told).split(QLatin1Char(' '));
                    pid = words.value(0).toUInt();
                    expected = {words.value(1).toULongLong(), words.value(2).toULongLong()};
                }
                const auto it = booked.find(pid);
                return pid != 0 && it != booked.end()
                       && (it->second == expected || it->second.first > expected.first || it->second.second > expected.second);
            });
        ASSERT_TRUE(reason.isEmpty()) << reason.toStdString();
        ASSERT_TRUE(done && pid != 0) << "round " << round;
        ASSERT_NO_FATAL_FAILURE(WriteWhole(shared + QStringLiteral("/booked%1").arg(round),
                                           QByteArray::number(qulonglong(booked[pid].first)) + ' '
                                               + QByteArray::number(qulonglong(booked[pid].second))));
    }
}

// The other user's side of the ring slot's take-over: a tracker of the
// cgroup, polled until the test is done.
TEST(TrackerMemberTest, DISABLED_HoldsTheProgramsUntilTold)
{
    const QString cgroup = QString::fromLocal8Bit(qgetenv("FT_TEST_CGROUP"));
    const QString shared = QString::fromLocal8Bit(qgetenv("FT_TEST_SHARED"));
    const QString tracker = QString::fromLocal8Bit(qgetenv("FT_TEST_TRACKER"));
    ASSERT_FALSE(cgroup.isEmpty() || shared.isEmpty() || tracker.isEmpty());
    QString reason;
    auto channel = TTrackerChannel::Start(tracker, cgroup, reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    ASSERT_TRUE(channel->WaitReady(test::kReadyMs, reason)) << reason.toStdString();
    ASSERT_NO_FATAL_FAILURE(WriteWhole(shared + QStringLiteral("/counting"), "1"));
    const QString done = shared + QStringLiteral("/done");
    EXPECT_TRUE(test::PollUntil(
        [&] {
            TTrackerAnswer answer;
            return !channel->Poll(answer, reason) || QFileInfo::exists(done);
        },
        5 * test::kReadyMs, 100));
    EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
}

} // namespace
