// The real tracker under floods: more sockets and addresses than its maps
// hold, and entries added to while it takes them. Every byte is booked, or
// told lost, once.
#include "RealTrackerFixture.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

using namespace flowtally;
using namespace flowtally::tracker;
using namespace flowtally::real_tracker;

namespace {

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

// The user's own socket, whose seat another socket holds (so that its
// datagrams are counted by their remote addresses), sends to more addresses
// in one second than the members' traffic and spill maps and the totals map
// hold together: what finds the spill map full is booked by the network of
// its remote address (its /24: no network is booked more than was sent to
// it, so that the program can tell custom ranges from the rest), and every
// byte is booked or told lost, once.
TEST_F(RealTrackerTest, AnOwnFloodBeyondEveryMapIsBookedByNetworkOrToldLostOnce)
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
    static_assert(kAddresses - FT_MAX_OWN_FLOWS - 2 * FT_MAX_OWN_SPILL == FT_MAX_TOTALS);
    const uint32_t block = ntohl(inet_addr("100.64.0.0"));
    std::map<uint32_t, uint64_t> sentTo, bookedTo; // by /24 network of the block
    std::set<uint32_t> pids;
    uint64_t sent = 0, booked = 0, lost = 0, elsewhere = 0;
    // A spray that a busy machine spread over two seconds may fit the maps:
    // it is sent three times, and again (six times at the most) until one of
    // them filled every map within a second. Such a one loses FT_MAX_TOTALS,
    // part of it in the kernel: the tracker keeps for an answer the own
    // traffic map's worth of sockets' records and twice the own spill map's
    // worth of owners' ones.
    int filled = 0;
    for (int attempt = 0; attempt < 6 && (attempt < 3 || filled == 0); ++attempt) {
        const uint64_t lostBefore = lost;
        QProcess own;
        const uint32_t pid = StartClient(own, {QStringLiteral("spray"), QString::number(kAddresses), QStringLiteral("1"),
                                               QStringLiteral("256"), QString::number(FT_SEATS)});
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
        filled += lost - lostBefore >= uint64_t(FT_MAX_TOTALS) ? 1 : 0;
    }
    EXPECT_GT(lost, 0u) << "the maps never filled";
    EXPECT_EQ(elsewhere, 0u) << "booked to addresses outside the block";
    for (const auto &[network, bytes] : bookedTo)
        EXPECT_LE(bytes, sentTo[network]) << "100." << (64 + (network >> 8)) << '.' << (network & 255) << ".0/24";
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

} // namespace
