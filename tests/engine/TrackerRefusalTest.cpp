// What the real tracker refuses, and what it keeps from a member: the
// processes that /proc hides from the member, a start inside a child pid
// namespace, and a member who starts trackers by the dozen (one tracker per
// user, so that no member can take the kernel's places on the cgroup from
// the others). The members run as ordinary users with a copy of the tracker
// that has its capabilities, each scenario in a mount namespace of its own.
#include "Readiness.h"
#include "RealTracker.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"
#include "tracker/Tracker.Protocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

using namespace flowtally;
using namespace flowtally::tracker;
using namespace flowtally::real_tracker;

namespace {
namespace refusal {

constexpr uid_t kMember = 65534; // nobody
constexpr uid_t kSecondMember = 65533;

QString ReadText(const QString &Path)
{
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// Writes Text to Path at once (through a rename), for a process that polls
// for the file.
void Announce(const QString &Path, const QByteArray &Text = {})
{
    QFile f(Path + QStringLiteral(".part"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(Text);
    f.close();
    ASSERT_TRUE(QFile::rename(Path + QStringLiteral(".part"), Path));
}

QString RootSkipReason()
{
    if (geteuid() != 0)
        return QStringLiteral("needs root (CI runs as root)");
    if (!QFileInfo(QStringLiteral("/usr/bin/unshare")).isExecutable() || !QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable())
        return QStringLiteral("needs unshare and setpriv (util-linux)");
    return {};
}

// A copy of the tracker with the capabilities an installation gives it
// (permitted, not effective), in a folder every user may read.
class TrackerCopy
{
public:
    TrackerCopy()
    {
        chmod(QFile::encodeName(m_folder.path()).constData(), 0755);
        Path = m_folder.path() + QStringLiteral("/flowtally-tracker");
        if (!QFile::copy(QStringLiteral(FLOWTALLY_TRACKER_BINARY), Path)) {
            Error = QStringLiteral("cannot copy the tracker");
            return;
        }
        const QByteArray path = QFile::encodeName(Path);
        chmod(path.constData(), 0755);
        cap_t caps = cap_from_text("cap_bpf,cap_net_admin,cap_perfmon=p");
        if (!caps || cap_set_file(path.constData(), caps) != 0)
            Error = QStringLiteral("cannot give the copy its capabilities: ") + QString::fromLocal8Bit(strerror(errno));
        if (caps)
            cap_free(caps);
    }
    QString Path;
    QString Error;

private:
    QTemporaryDir m_folder;
};

// A folder that every user of a scenario may write to.
class SharedFolder
{
public:
    SharedFolder() { chmod(QFile::encodeName(m_folder.path()).constData(), 0777); }
    QString File(const char *Name) const { return m_folder.path() + QLatin1Char('/') + QLatin1String(Name); }
    QString Path() const { return m_folder.path(); }

private:
    QTemporaryDir m_folder;
};

// Runs the disabled test Test of this binary as the user Uid in Cgroup: the
// shell moves itself into the cgroup, then, in a mount namespace of its own
// (and the namespaces Unshare names), runs Prelude as root and the test as
// the user without any capability.
void StartScenario(QProcess &P, const QString &Cgroup, uid_t Uid, const QString &Unshare, const QString &Prelude,
                   const QString &Test, QProcessEnvironment Env)
{
    Env.insert(QStringLiteral("FT_TEST_UNSHARE"), Unshare);
    Env.insert(QStringLiteral("FT_TEST_PRELUDE"), Prelude);
    Env.insert(QStringLiteral("FT_TEST_UID"), QString::number(Uid));
    Env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    P.setProcessEnvironment(Env);
    P.setProcessChannelMode(QProcess::MergedChannels);
    P.start(QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"),
             QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/unshare $FT_TEST_UNSHARE --mount --propagation private "
                            "/bin/sh -c \"$FT_TEST_PRELUDE && exec /usr/bin/setpriv --reuid=$FT_TEST_UID --regid=$FT_TEST_UID "
                            "--clear-groups --inh-caps=-all \\\"\\$0\\\" \\\"\\$@\\\"\" \"$@\""),
             Cgroup, QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_also_run_disabled_tests"),
             QStringLiteral("--gtest_filter=") + Test});
}

// Waits for a scenario to end; whether its one test passed.
::testing::AssertionResult Passed(QProcess &P, int Ms)
{
    if (!P.waitForFinished(Ms)) {
        P.kill();
        P.waitForFinished();
        return ::testing::AssertionFailure() << "the scenario did not end: " << P.readAll().toStdString();
    }
    const QString output = QString::fromLocal8Bit(P.readAll());
    if (P.exitCode() == 0 && output.contains(QStringLiteral("[  PASSED  ] 1 test.")))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << output.toStdString();
}

// Waits until Path exists or P has ended; whether it exists.
bool WaitForFile(QProcess &P, const QString &Path)
{
    return test::PollUntil([&] { return QFileInfo::exists(Path) || P.waitForFinished(10); }) && QFileInfo::exists(Path);
}

// The traffic server (TCP and UDP on the test network's host), outside every
// test cgroup.
class TrafficServer
{
public:
    TrafficServer()
    {
        m_server.start(QStringLiteral("/usr/bin/python3"),
                       {Fixture("tracker_traffic.py"), QStringLiteral("serve"), m_folder.path() + QStringLiteral("/ports")});
        if (test::PollUntil([&] { return QFileInfo::exists(m_folder.path() + QStringLiteral("/ports")); }))
            TcpPort = ReadText(m_folder.path() + QStringLiteral("/ports")).section(QLatin1Char(' '), 0, 0);
    }
    ~TrafficServer()
    {
        m_server.closeWriteChannel();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
        m_server.waitForFinished();
    }
    QString TcpPort; // empty when the server did not start

private:
    QTemporaryDir m_folder;
    QProcess m_server;
};

// A download by the traffic script's "held" client; its pid and the payload
// it received and sent.
struct TDownload
{
    uint32_t Pid = 0;
    std::pair<uint64_t, uint64_t> Moved{0, 0};
};

TDownload Download(QProcess &Client)
{
    TDownload d;
    if (!Client.waitForStarted(test::kReadyMs))
        return d;
    d.Pid = uint32_t(Client.processId());
    Client.write("go\n");
    Client.closeWriteChannel();
    if (!Client.waitForFinished(test::kReadyMs) || Client.exitCode() != 0)
        return TDownload{};
    // "connected", then "IN OUT".
    const QList<QByteArray> moved = Client.readAllStandardOutput().trimmed().split('\n').last().split(' ');
    d.Moved = {moved.value(0).toULongLong(), moved.value(1).toULongLong()};
    return d;
}

std::pair<uint64_t, uint64_t> BookedTo(uint32_t Pid)
{
    TProcessTrackLock table;
    const auto it = table.Processes().find(Pid);
    std::pair<uint64_t, uint64_t> booked{0, 0};
    if (it != table.Processes().end())
        it->second->GetIntervalTraffic(booked.first, booked.second);
    return booked;
}

// A client's download of Size bytes on the test server, polled until the
// collector has it booked (or a minute passed); what it moved.
TDownload DownloadBooked(TTrackerCollector &Collector, const char *Size)
{
    QProcess client;
    client.start(QStringLiteral("/usr/bin/python3"), {Fixture("tracker_traffic.py"), QStringLiteral("held"),
                                                     qEnvironmentVariable("FT_TEST_TCP"), QString::fromLatin1(Size)});
    const TDownload own = Download(client);
    if (own.Moved.first != QByteArray(Size).toULongLong())
        ADD_FAILURE() << "the download failed: " << client.readAllStandardError().toStdString();
    test::PollUntil(
        [&] {
            Collector.Update();
            return BookedTo(own.Pid) == own.Moved;
        },
        test::kReadyMs, 100);
    Collector.Update();
    return own;
}

// What a scenario is told: the tracker to start, the folder it shares with
// the test, and the traffic server's port.
QProcessEnvironment ScenarioEnvironment(const TrackerCopy &Tracker, const SharedFolder &Shared,
                                        const TrafficServer &Server)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FT_TEST_TRACKER"), Tracker.Path);
    env.insert(QStringLiteral("FT_TEST_SHARED"), Shared.Path());
    env.insert(QStringLiteral("FT_TEST_TCP"), Server.TcpPort);
    return env;
}

// Run as root in a scenario's cgroup namespace: the namespace's own
// hierarchy on the machine's mount point, so that its root is the test's
// cgroup.
QString OwnHierarchyPrelude(const QString &Hierarchy)
{
    return QStringLiteral("umount -l '%1' && mount -t cgroup2 none '%1'").arg(Hierarchy);
}

// What the scenarios of members' trackers at the root of a cgroup namespace
// share: a copy of the tracker the members may run, the traffic server, and
// the prelude that makes the namespace's root the test's cgroup. Skip says
// why the machine cannot run them, Error what did not start.
struct NamespaceScenarios
{
    NamespaceScenarios()
    {
        Skip = RootSkipReason();
        const QString hierarchy = Cgroup2Mount();
        if (Skip.isEmpty() && hierarchy.isEmpty())
            Skip = QStringLiteral("needs the machine's cgroup v2 hierarchy");
        if (!Skip.isEmpty())
            return;
        Prelude = OwnHierarchyPrelude(hierarchy);
        Network.emplace();
        Tracker.emplace();
        Server.emplace();
        if (!Network->Error().isEmpty())
            Error = Network->Error();
        else if (!Tracker->Error.isEmpty())
            Error = Tracker->Error;
        else if (Server->TcpPort.isEmpty())
            Error = QStringLiteral("the traffic server did not start");
    }

    // The environment of a scenario that shares the folder Shared.
    QProcessEnvironment Environment(const SharedFolder &Shared) const { return ScenarioEnvironment(*Tracker, Shared, *Server); }

    QString Skip;
    QString Error;
    QString Prelude;
    std::optional<OwnNetwork> Network; // first made, last gone
    std::optional<TrackerCopy> Tracker;
    std::optional<TrafficServer> Server;
};

// The cgroup this process is in (the scenarios' own).
QString OwnCgroup()
{
    return Cgroup2Mount()
           + ReadText(QStringLiteral("/proc/self/cgroup")).section(QLatin1String("0::"), 1).section(QLatin1Char('\n'), 0, 0);
}

// ---------------------------------------------------------------------------
// /proc mounted with hidepid: a member's tracker sends nothing of a process
// that /proc hides from the member (here a root process that downloads in
// the counted cgroup), neither its id, user and name nor its bytes under
// another owner; the member's own download is booked whole. With
// hidepid=noaccess the hidden process's folder is there, but nothing in it
// can be read: unreadable is hidden.

TEST(TrackerRefusalTest, AMemberIsSentNothingOfAProcessThatProcHides)
{
    const QString skip = RootSkipReason();
    if (!skip.isEmpty())
        GTEST_SKIP() << skip.toStdString();
    Cgroup cgroup;
    if (!cgroup.Error().isEmpty())
        GTEST_SKIP() << cgroup.Error().toStdString();
    OwnNetwork network;
    ASSERT_TRUE(network.Error().isEmpty()) << network.Error().toStdString();
    TrackerCopy tracker;
    ASSERT_TRUE(tracker.Error.isEmpty()) << tracker.Error.toStdString();
    TrafficServer server;
    ASSERT_FALSE(server.TcpPort.isEmpty()) << "the traffic server did not start";
    // The member's delegated cgroup.
    ASSERT_EQ(chown(QFile::encodeName(cgroup.Path).constData(), kMember, kMember), 0);

    for (const char *hidepid : {"ptraceable", "noaccess"}) {
        SCOPED_TRACE(hidepid);
        SharedFolder shared;
        QProcessEnvironment env = ScenarioEnvironment(tracker, shared, server);
        env.insert(QStringLiteral("FT_TEST_HIDEPID"), QString::fromLatin1(hidepid));
        QProcess member;
        StartScenario(member, cgroup.Path, kMember, QString(),
                      QStringLiteral("mount -t proc -o hidepid=%1 proc /proc").arg(QLatin1String(hidepid)),
                      QStringLiteral("TrackerRefusalScenario.DISABLED_MemberUnderHidepid"), env);
        ASSERT_TRUE(WaitForFile(member, shared.File("counting"))) << member.readAll().toStdString();

        // Root's download in the counted cgroup, while the member's tracker counts.
        QProcess rootClient;
        StartInCgroup(rootClient, cgroup.Path, {QStringLiteral("held"), server.TcpPort, QStringLiteral("1500000")});
        const TDownload root = Download(rootClient);
        ASSERT_EQ(root.Moved.first, 1500000u) << rootClient.readAllStandardError().toStdString();
        Announce(shared.File("root"), QByteArray::number(root.Pid));
        EXPECT_TRUE(Passed(member, 2 * test::kReadyMs));
    }
}

// As the member, with /proc mounted with hidepid in its namespace.
TEST(TrackerRefusalScenario, DISABLED_MemberUnderHidepid)
{
    ASSERT_NE(geteuid(), 0u);
    // noaccess shows the folders of other users' processes, and nothing in them.
    const bool folderShown = qEnvironmentVariable("FT_TEST_HIDEPID") == QStringLiteral("noaccess");
    struct stat folder{};
    ASSERT_EQ(stat("/proc/1", &folder) == 0, folderShown);
    ASSERT_FALSE(QFile(QStringLiteral("/proc/1/cmdline")).open(QIODevice::ReadOnly)) << "/proc hides nothing here";
    const QString shared = qEnvironmentVariable("FT_TEST_SHARED");
    ProcessTrack().Clear();
    CustomRanges().Parse(QStringLiteral("10.255.255.0/24"), false);
    QString reason;
    auto channel = TTrackerChannel::Start(qEnvironmentVariable("FT_TEST_TRACKER"), OwnCgroup(), reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    TTrackerCollector collector(std::move(channel));
    collector.Update();
    ASSERT_TRUE(collector.Counting()) << "the tracker did not start as the member";
    Announce(shared + QStringLiteral("/counting"));
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(shared + QStringLiteral("/root")); }));
    const uint32_t rootPid = ReadText(shared + QStringLiteral("/root")).toUInt();
    ASSERT_NE(rootPid, 0u);

    // The member's own download after root's: once it is booked, root's
    // traffic has been through a poll too.
    const TDownload own = DownloadBooked(collector, "1000000");
    ASSERT_EQ(own.Moved.first, 1000000u);
    EXPECT_EQ(BookedTo(own.Pid), own.Moved);

    TProcessTrackLock table;
    std::pair<uint64_t, uint64_t> all{0, 0};
    for (const auto &[key, process] : table.Processes()) {
        EXPECT_NE(process->ProcessId, rootPid) << "root's process named: " << process->DisplayName.toStdString();
        uint64_t in = 0, out = 0;
        process->GetIntervalTraffic(in, out);
        all.first += in;
        all.second += out;
    }
    EXPECT_EQ(all, own.Moved) << "bytes of the hidden process were booked to some row";
}

// ---------------------------------------------------------------------------
// A tracker started inside a child pid namespace is refused, with the
// reason: the ids its programs record are the kernel's, not the ones it
// sees. Whether the namespace has a /proc of its own, and whether the
// tracker runs in the cgroup it counts, changes nothing.

TEST(TrackerRefusalTest, ATrackerInAChildPidNamespaceIsRefused)
{
    const QString skip = RootSkipReason();
    if (!skip.isEmpty())
        GTEST_SKIP() << skip.toStdString();
    Cgroup cgroup;
    if (!cgroup.Error().isEmpty())
        GTEST_SKIP() << cgroup.Error().toStdString();
    struct Case
    {
        const char *Name;
        bool InTheCountedCgroup;
        bool OwnProc;
    };
    const Case cases[] = {
        {"its own /proc, in the counted cgroup", true, true},
        {"its own /proc, outside the counted cgroup", false, true},
        {"the machine's /proc", true, false},
    };
    QTemporaryDir folder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // The tracker as the program starts it, through a script that puts
        // it into the namespace.
        const QString script = folder.path() + QStringLiteral("/tracker-in-namespace");
        QFile::remove(script);
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray text = "#!/bin/sh\n";
        if (c.InTheCountedCgroup)
            text += "echo $$ > '" + QFile::encodeName(cgroup.Path) + "/cgroup.procs' || exit 1\n";
        text += QByteArray("exec /usr/bin/unshare --pid --fork ") + (c.OwnProc ? "--mount-proc " : "") + "'" FLOWTALLY_TRACKER_BINARY "' \"$@\"\n";
        f.write(text);
        f.close();
        chmod(QFile::encodeName(script).constData(), 0755);

        QString reason;
        auto channel = TTrackerChannel::Start(script, cgroup.Path, reason);
        ASSERT_TRUE(channel) << reason.toStdString();
        EXPECT_FALSE(channel->WaitReady(test::kReadyMs, reason)) << "the tracker counts in a child pid namespace";
        EXPECT_EQ(channel->FailedStage(), StageNamespace) << reason.toStdString();
        EXPECT_TRUE(reason.contains(QStringLiteral("process namespace"))) << reason.toStdString();
    }
}

// ---------------------------------------------------------------------------
// One member starts 64 trackers at once: one counts and the others are
// refused as busy (none of them when a socket of the member holds the name
// the trackers take, without listening); a second member's tracker then
// starts and counts. Each scenario runs in a cgroup namespace whose root is
// a cgroup of the test's own, so that the trackers attach where they attach
// on a machine, at the root of the hierarchy, without taking the machine's
// places.

TEST(TrackerRefusalTest, SixtyFourTrackersOfOneMemberLeaveASecondMemberCounting)
{
    const NamespaceScenarios scenarios;
    if (!scenarios.Skip.isEmpty())
        GTEST_SKIP() << scenarios.Skip.toStdString();
    ASSERT_TRUE(scenarios.Error.isEmpty()) << scenarios.Error.toStdString();
    for (const bool squat : {false, true}) {
        SCOPED_TRACE(squat ? "the member holds the trackers' name" : "64 at once");
        Cgroup cgroup;
        ASSERT_TRUE(cgroup.Error().isEmpty()) << cgroup.Error().toStdString();
        SharedFolder shared;
        QProcessEnvironment env = scenarios.Environment(shared);
        env.insert(QStringLiteral("FT_TEST_SQUAT"), squat ? QStringLiteral("1") : QString());
        QProcess first;
        StartScenario(first, cgroup.Path, kMember, QStringLiteral("--cgroup"), scenarios.Prelude,
                      QStringLiteral("TrackerRefusalScenario.DISABLED_SixtyFourTrackersAtOnce"), env);
        ASSERT_TRUE(WaitForFile(first, shared.File("held"))) << first.readAll().toStdString();
        QProcess second;
        StartScenario(second, cgroup.Path, kSecondMember, QStringLiteral("--cgroup"), scenarios.Prelude,
                      QStringLiteral("TrackerRefusalScenario.DISABLED_ASecondMemberCounts"), env);
        EXPECT_TRUE(Passed(second, 2 * test::kReadyMs));
        Announce(shared.File("done"));
        EXPECT_TRUE(Passed(first, test::kReadyMs));
    }
}

// Binds the name a tracker of user Uid (this one's when -1) holds while it
// counts at the root of the hierarchy; the socket, -1 when the name is
// taken or cannot be made (errno tells).
int HoldTrackersName(uid_t Uid = uid_t(-1))
{
    struct stat root{};
    if (stat(QFile::encodeName(Cgroup2Mount()).constData(), &root) != 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path + 1, sizeof(address.sun_path) - 1, "flowtally-tracker-%u-%llu",
                                     Uid == uid_t(-1) ? getuid() : Uid, static_cast<unsigned long long>(root.st_ino));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// As the first member: 64 trackers at once, held until the test is done.
TEST(TrackerRefusalScenario, DISABLED_SixtyFourTrackersAtOnce)
{
    ASSERT_NE(geteuid(), 0u);
    const QString shared = qEnvironmentVariable("FT_TEST_SHARED");
    const bool squat = !qEnvironmentVariable("FT_TEST_SQUAT").isEmpty();
    int name = -1;
    if (squat) {
        name = HoldTrackersName();
        ASSERT_GE(name, 0) << strerror(errno);
    }
    std::vector<std::unique_ptr<TTrackerChannel>> trackers;
    for (int i = 0; i < 64; ++i) {
        QString reason;
        trackers.push_back(TTrackerChannel::Start(qEnvironmentVariable("FT_TEST_TRACKER"), QString(), reason));
        ASSERT_TRUE(trackers.back()) << reason.toStdString();
    }
    int counting = 0, busy = 0;
    std::string others;
    for (auto &t : trackers) {
        QString reason;
        if (t->WaitReady(test::kReadyMs, reason))
            ++counting;
        else if (t->FailedStage() == StageBusy)
            ++busy;
        else
            others += reason.toStdString() + "\n";
    }
    EXPECT_EQ(counting, squat ? 0 : 1);
    EXPECT_EQ(busy, 64 - counting) << others;
    Announce(shared + QStringLiteral("/held"));
    EXPECT_TRUE(test::PollUntil([&] { return QFileInfo::exists(shared + QStringLiteral("/done")); }, 3 * test::kReadyMs));
    if (name >= 0)
        close(name);
}

// As the second member, while the first holds its trackers.
TEST(TrackerRefusalScenario, DISABLED_ASecondMemberCounts)
{
    ASSERT_NE(geteuid(), 0u);
    ProcessTrack().Clear();
    CustomRanges().Parse(QStringLiteral("10.255.255.0/24"), false);
    QString reason;
    auto channel = TTrackerChannel::Start(qEnvironmentVariable("FT_TEST_TRACKER"), QString(), reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    TTrackerCollector collector(std::move(channel));
    collector.Update();
    ASSERT_TRUE(collector.Counting()) << "the second member's tracker does not count";
    const TDownload own = DownloadBooked(collector, "500000");
    ASSERT_EQ(own.Moved.first, 500000u);
    EXPECT_EQ(BookedTo(own.Pid), own.Moved);
}

// ---------------------------------------------------------------------------
// One tracker per user holds whatever name another user binds and whatever
// network namespace the user's next tracker starts in. The member's first
// tracker counts; its next ones are refused as busy with the first one's
// pid: in another network namespace (where the socket name the trackers
// take is free), and in the same one while a second user holds the member's
// name (so that the member's trackers find it held by somebody else). That
// hold does not stop the member's first tracker from counting, and /proc
// hiding the member's trackers from the member as well (hidepid) gives no
// second one either. The scenarios run in cgroup namespaces rooted at a
// cgroup of the test's own, so that the trackers claim its root as they
// claim the machine's.

TEST(TrackerRefusalTest, NoNameOrNetworkNamespaceGivesAMemberASecondTracker)
{
    const NamespaceScenarios scenarios;
    if (!scenarios.Skip.isEmpty())
        GTEST_SKIP() << scenarios.Skip.toStdString();
    ASSERT_TRUE(scenarios.Error.isEmpty()) << scenarios.Error.toStdString();
    const struct
    {
        const char *Case;
        bool OtherNetwork;
        bool Hidepid;
    } cases[] = {
        {"the next tracker in another network namespace", true, false},
        {"another user holds the member's name", false, false},
        {"another user holds the member's name and /proc hides the trackers", false, true},
    };
    for (const auto &c : cases) {
        const bool otherNetwork = c.OtherNetwork;
        SCOPED_TRACE(c.Case);
        const QString prelude = scenarios.Prelude
                                + (c.Hidepid ? QStringLiteral(" && mount -t proc -o hidepid=invisible proc /proc") : QString());
        Cgroup cgroup;
        ASSERT_TRUE(cgroup.Error().isEmpty()) << cgroup.Error().toStdString();
        SharedFolder shared;
        QProcessEnvironment env = scenarios.Environment(shared);
        env.insert(QStringLiteral("FT_TEST_MEMBER"), QString::number(kMember));
        QProcess squatter;
        if (!otherNetwork) {
            StartScenario(squatter, cgroup.Path, kSecondMember, QStringLiteral("--cgroup"), scenarios.Prelude,
                          QStringLiteral("TrackerRefusalScenario.DISABLED_HoldAMembersName"), env);
            ASSERT_TRUE(WaitForFile(squatter, shared.File("squatted"))) << squatter.readAll().toStdString();
        }
        QProcess first;
        StartScenario(first, cgroup.Path, kMember, QStringLiteral("--cgroup"), prelude,
                      QStringLiteral("TrackerRefusalScenario.DISABLED_FirstTrackerCounts"), env);
        ASSERT_TRUE(WaitForFile(first, shared.File("counting"))) << first.readAll().toStdString();
        QProcess next;
        if (otherNetwork) {
            StartScenario(next, cgroup.Path, kMember, QStringLiteral("--cgroup --net"), scenarios.Prelude,
                          QStringLiteral("TrackerRefusalScenario.DISABLED_NextTrackerIsRefused"), env);
            EXPECT_TRUE(Passed(next, 2 * test::kReadyMs));
        }
        Announce(shared.File("done"));
        EXPECT_TRUE(Passed(first, test::kReadyMs));
        if (!otherNetwork) {
            EXPECT_TRUE(Passed(squatter, test::kReadyMs));
        }
    }
}

// Starts a tracker at the root of the hierarchy and expects it refused as
// busy, naming the tracker of process Holder.
void ExpectRefused(uint32_t Holder)
{
    QString reason;
    auto next = TTrackerChannel::Start(qEnvironmentVariable("FT_TEST_TRACKER"), QString(), reason);
    ASSERT_TRUE(next) << reason.toStdString();
    EXPECT_FALSE(next->WaitReady(test::kReadyMs, reason)) << "a second tracker of the member counts";
    EXPECT_EQ(next->FailedStage(), StageBusy) << reason.toStdString();
    EXPECT_TRUE(reason.contains(QStringLiteral("(process %1)").arg(Holder))) << reason.toStdString();
}

// As the second member: binds the name the member's trackers take at the
// root of the hierarchy, held until the test is done.
TEST(TrackerRefusalScenario, DISABLED_HoldAMembersName)
{
    ASSERT_NE(geteuid(), 0u);
    const QString shared = qEnvironmentVariable("FT_TEST_SHARED");
    const int fd = HoldTrackersName(qEnvironmentVariable("FT_TEST_MEMBER").toUInt());
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(listen(fd, 1), 0);
    Announce(shared + QStringLiteral("/squatted"));
    EXPECT_TRUE(test::PollUntil([&] { return QFileInfo::exists(shared + QStringLiteral("/done")); }, 3 * test::kReadyMs));
    close(fd);
}

// As the member: the first tracker counts and books a download; the next
// ones, started beside it, are refused.
TEST(TrackerRefusalScenario, DISABLED_FirstTrackerCounts)
{
    ASSERT_NE(geteuid(), 0u);
    const QString shared = qEnvironmentVariable("FT_TEST_SHARED");
    ProcessTrack().Clear();
    CustomRanges().Parse(QStringLiteral("10.255.255.0/24"), false);
    QString reason;
    auto channel = TTrackerChannel::Start(qEnvironmentVariable("FT_TEST_TRACKER"), QString(), reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    const pid_t pid = channel->Child();
    TTrackerCollector collector(std::move(channel));
    collector.Update();
    ASSERT_TRUE(collector.Counting()) << "the member's first tracker does not count";
    const TDownload own = DownloadBooked(collector, "500000");
    ASSERT_EQ(own.Moved.first, 500000u);
    EXPECT_EQ(BookedTo(own.Pid), own.Moved);
    for (int i = 0; i < 2; ++i)
        ExpectRefused(uint32_t(pid));
    Announce(shared + QStringLiteral("/counting"), QByteArray::number(pid));
    EXPECT_TRUE(test::PollUntil([&] { return QFileInfo::exists(shared + QStringLiteral("/done")); }, 3 * test::kReadyMs));
    collector.Update();
    EXPECT_TRUE(collector.Counting());
}

// As the member, in a network namespace of its own while the first tracker
// counts.
TEST(TrackerRefusalScenario, DISABLED_NextTrackerIsRefused)
{
    ASSERT_NE(geteuid(), 0u);
    const uint32_t holder = ReadText(qEnvironmentVariable("FT_TEST_SHARED") + QStringLiteral("/counting")).toUInt();
    ASSERT_NE(holder, 0u);
    ExpectRefused(holder);
}

} // namespace refusal
} // namespace
