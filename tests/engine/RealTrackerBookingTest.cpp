// The real tracker counting a cgroup of the test's own: what each program
// moves is booked to it, whole and once, whatever the connection's course.
#include "RealTrackerFixture.h"
#include "engine/NetUtil.h"
#include "tracker/Tracker.Shared.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

using namespace flowtally;
using namespace flowtally::tracker;
using namespace flowtally::real_tracker;

namespace {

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

// A connection open before the start, read by the walks over several
// polls, then closed by its process right after an upload: its release
// books all that the process handed to TCP, whatever of it the peer had
// acknowledged by then, and nothing beyond.
TEST_F(RealTrackerTest, AConnectionOpenBeforeTheStartIsBookedWholeAtItsReleaseAfterAnUpload)
{
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("upload"), m_tcpPort});
    ASSERT_EQ(LineOf(client), QByteArray("connected")) << client.readAllStandardError().toStdString();
    StartTracker();
    client.write("1000000\n");
    ASSERT_EQ(LineOf(client), QByteArray("0 1000009")) << client.readAllStandardError().toStdString();
    ASSERT_EQ(BookedWhen(pid, {0, 1000009}), std::make_pair(uint64_t(0), uint64_t(1000009)));
    // Polled for three spans of the walk: it has read the connection again.
    PollThroughWalks(3);
    client.write("3000000\n");
    client.closeWriteChannel();
    ASSERT_EQ(LineOf(client), QByteArray("0 3000009")) << client.readAllStandardError().toStdString();
    ASSERT_TRUE(client.waitForFinished(test::kReadyMs));
    EXPECT_EQ(BookedWhen(pid, {0, 4000018}), std::make_pair(uint64_t(0), uint64_t(4000018)));
}

// A connection that stays quiet while the walk over the open connections
// turns past it (it reads only the connections whose segments came in
// lately) and then moves again is booked while it stays open: the segments
// that come in tell the walk to read it.
TEST_F(RealTrackerTest, AConnectionThatMovesAgainAfterQuietTurnsIsBookedWhileOpen)
{
    StartTracker();
    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("talk"), m_tcpPort});
    ASSERT_TRUE(LineOf(client).startsWith("connected ")) << client.readAllStandardError().toStdString();
    client.write("5000\n");
    ASSERT_EQ(LineOf(client), QByteArray("5000 6")) << client.readAllStandardError().toStdString();
    ASSERT_EQ(BookedWhen(pid, {5000, 6}), std::make_pair(uint64_t(5000), uint64_t(6)));
    // Polled for three spans of the walk: it has turned past the
    // connection's last segments.
    PollThroughWalks(3);
    client.write("7000\n");
    ASSERT_EQ(LineOf(client), QByteArray("7000 6")) << client.readAllStandardError().toStdString();
    EXPECT_EQ(BookedWhen(pid, {12000, 12}), std::make_pair(uint64_t(12000), uint64_t(12)));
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

} // namespace
