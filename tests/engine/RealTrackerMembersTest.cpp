// The real tracker among other users: the install switch and an ordinary
// member after it, another user's tracker sharing the kernel programs, and
// what a tracker tells (or refuses to tell) about other users.
//
// Child tests (DISABLED_...) run as another user, started by the test beside
// them in this file.
#include "RealTrackerFixture.h"
#include "RunTool.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <grp.h>
#include <poll.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

using namespace flowtally;
using namespace flowtally::tracker;
using namespace flowtally::real_tracker;

namespace {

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

// ---------------------------------------------------------------------------
// The "install" switch and an ordinary user after it. The scenario runs in a
// mount namespace of its own with a copy of /etc (the group tools write
// there) and installs into a temporary folder: the machine is not changed.


QString Env(const char *Name)
{
    return qEnvironmentVariable(Name);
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

// Starts the child test Test as nobody (a member of no group here, without
// capabilities of its own) in the cgroup, which is delegated to them, with
// the installed Tracker and the folder Shared (writable by all) to talk
// through; returns once the child's tracker counts (it writes "counting"
// there).
void StartNobodysTracker(QProcess &Member, const QString &Cgroup, const QString &Tracker, const QTemporaryDir &Shared,
                         const QString &Test)
{
    ASSERT_EQ(chown(QFile::encodeName(Cgroup).constData(), 65534, 65534), 0);
    ASSERT_TRUE(Shared.isValid());
    ASSERT_EQ(chmod(QFile::encodeName(Shared.path()).constData(), 0777), 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FT_TEST_CGROUP"), Cgroup);
    env.insert(QStringLiteral("FT_TEST_SHARED"), Shared.path());
    env.insert(QStringLiteral("FT_TEST_TRACKER"), Tracker);
    env.insert(QStringLiteral("HOME"), Shared.path());
    StartChildTestInCgroup(Member, Cgroup, QStringLiteral("--reuid=65534 --regid=65534 --clear-groups --inh-caps=-all"),
                           Test, env);
    const QString counting = Shared.path() + QStringLiteral("/counting");
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(counting) || Member.waitForFinished(10); })
                && QFileInfo::exists(counting))
        << Member.readAll().toStdString();
}

// Waits until a tracker serves the set of programs attached to the cgroup
// (it holds the set's name); whether one did within the wait.
bool ASetIsServedAt(const QString &Cgroup)
{
    struct stat st{};
    if (stat(QFile::encodeName(Cgroup).constData(), &st) != 0)
        return false;
    const QString setName = QStringLiteral(" @flowtally-set-%1").arg(st.st_ino);
    return test::PollUntil([&] {
        const QStringList lines = Slurp(QStringLiteral("/proc/net/unix")).split(QLatin1Char('\n'));
        return std::any_of(lines.begin(), lines.end(), [&](const QString &Line) { return Line.endsWith(setName); });
    });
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
    QTemporaryDir shared;
    QProcess member;
    ASSERT_NO_FATAL_FAILURE(StartNobodysTracker(member, m_cgroup.Path, installed.Path, shared,
                                                QStringLiteral("TrackerMemberTest.DISABLED_HoldsTheProgramsUntilTold")));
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
    ASSERT_TRUE(ASetIsServedAt(m_cgroup.Path)) << "the other user's tracker does not serve the set";
    std::unique_ptr<TTrackerChannel> next;
    ASSERT_NO_FATAL_FAILURE(StartReadyChannel(next, installed.Path));
    ASSERT_EQ(CountingProgramsAt(m_cgroup.Path), 1) << "the next tracker attached programs of its own";
    TTrackerAnswer answer;
    ASSERT_TRUE(next->Poll(answer, reason)) << reason.toStdString();
    EXPECT_EQ(answer.EventsLost, 0u) << "the first tracker lost " << firstLost;
}

// The process of user Uid that runs the program file Path (0 when none
// does).
pid_t ProcessRunning(const QString &Path, uint32_t Uid)
{
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number || QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() != Path)
            continue;
        const QStringList status = Slurp(QStringLiteral("/proc/%1/status").arg(pid)).split(QLatin1Char('\n'));
        const QStringList uid = status.filter(QRegularExpression(QStringLiteral("^Uid:")));
        if (!uid.isEmpty() && uid[0].section(QLatin1Char('\t'), 1, 1).toUInt() == Uid)
            return pid;
    }
    return 0;
}

// Another member's tracker that stops reading (stopped here) holds up the
// kernel programs' clock for a while only: the user's own tracker, polled
// meanwhile, books every byte of a churn that lasts longer than the wait,
// and is told nothing lost.
TEST_F(RealTrackerTest, AnotherMembersStalledTrackerDoesNotStopTheUsersCounting)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable())
        GTEST_SKIP() << "needs setpriv (util-linux)";
    QString reason;
    const InstalledTracker installed(QStringLiteral(FLOWTALLY_TRACKER_BINARY));
    ASSERT_TRUE(installed.Error().isEmpty()) << installed.Error().toStdString();
    std::unique_ptr<TTrackerChannel> own;
    ASSERT_NO_FATAL_FAILURE(StartReadyChannel(own, installed.Path));
    QTemporaryDir shared;
    QProcess member;
    ASSERT_NO_FATAL_FAILURE(StartNobodysTracker(member, m_cgroup.Path, installed.Path, shared,
                                                QStringLiteral("TrackerMemberTest.DISABLED_HoldsTheProgramsUntilTold")));
    const pid_t stalled = ProcessRunning(installed.Path, 65534);
    ASSERT_GT(stalled, 0) << "the other user's tracker is not found";
    struct TResumed
    {
        pid_t Tracker;
        QString Shared;
        QProcess &Member;
        ~TResumed()
        {
            kill(Tracker, SIGCONT);
            QFile(Shared + QStringLiteral("/done")).open(QIODevice::WriteOnly);
            Member.waitForFinished(test::kReadyMs);
        }
    } resumed{stalled, shared.path(), member};
    // Its program does not ask either (it would give it up): it says so
    // once no poll of its is waiting for an answer.
    ASSERT_NO_FATAL_FAILURE(WriteWhole(shared.path() + QStringLiteral("/quiet"), "1"));
    ASSERT_TRUE(test::PollUntil([&] { return QFileInfo::exists(shared.path() + QStringLiteral("/quieted")); }))
        << "the other user's program did not stop asking";
    ASSERT_EQ(kill(stalled, SIGSTOP), 0);

    QProcess client;
    const uint32_t pid = StartClient(client, {QStringLiteral("churn"), m_tcpPort,
                                              QString::number(FT_GENERATIONS + FT_WAIT_TURNS + 2), QString::number(FT_SEATS)});
    ASSERT_NE(pid, 0u);
    std::pair<uint64_t, uint64_t> booked{0, 0}, moved{0, 0};
    uint64_t lost = 0;
    const auto take = [&](const TTrackerAnswer &Answer) {
        for (const TFlowRecord &r : Answer.Flows)
            if (r.Pid == pid) {
                booked.first += r.In;
                booked.second += r.Out;
            }
        for (const TLoss &loss : Answer.Losses)
            lost += loss.Bytes + loss.Sockets;
    };
    // Polled as the program polls while the churn runs.
    while (!client.waitForFinished(100)) {
        TTrackerAnswer answer;
        ASSERT_TRUE(own->Poll(answer, reason)) << reason.toStdString();
        take(answer);
    }
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    const QList<QByteArray> words = client.readAllStandardOutput().trimmed().split(' ');
    moved = {words.value(0).toULongLong(), words.value(1).toULongLong()};
    ASSERT_GT(moved.first, 0u);
    PollAnswers(*own, reason, [&](const TTrackerAnswer &Answer) {
        take(Answer);
        return booked.first >= moved.first && booked.second >= moved.second;
    });
    EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
    EXPECT_EQ(booked, moved);
    EXPECT_EQ(lost, 0u);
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
    QTemporaryDir shared;
    QProcess member;
    ASSERT_NO_FATAL_FAILURE(StartNobodysTracker(member, m_cgroup.Path, installed.Path, shared,
                                                QStringLiteral("TrackerMemberTest.DISABLED_BooksWhatTheTestTellsIt")));
    EXPECT_EQ(CountingProgramsAt(m_cgroup.Path), 1) << "the second tracker attached programs of its own";

    // A client's traffic, booked whole by both; then once more by the
    // second tracker alone, after the first one ended; then by both again,
    // the first user's new tracker having joined the set that the second
    // one holds now.
    for (int round = 1; round <= 3; ++round) {
        if (round == 2) {
            m_collector.reset();
            EXPECT_EQ(CountingProgramsAt(m_cgroup.Path), 1) << "the programs left with the tracker that attached them";
        }
        if (round == 3) {
            // The second tracker serves the set once the first one's name
            // is free.
            ASSERT_TRUE(ASetIsServedAt(m_cgroup.Path));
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

// The other user's tracker of a scenario, started from what the test put in
// the scenario's environment, and ready.
void StartScenarioTracker(const QString &Cgroup, const QString &Shared, const QString &Tracker,
                          std::unique_ptr<TTrackerChannel> &Channel)
{
    ASSERT_FALSE(Cgroup.isEmpty() || Shared.isEmpty() || Tracker.isEmpty());
    QString reason;
    Channel = TTrackerChannel::Start(Tracker, Cgroup, reason);
    ASSERT_TRUE(Channel) << reason.toStdString();
    ASSERT_TRUE(Channel->WaitReady(test::kReadyMs, reason)) << reason.toStdString();
}

// The other user's side: a tracker of the cgroup, polled until the test's
// clients of each round are booked, which it writes back.
TEST(TrackerMemberTest, DISABLED_BooksWhatTheTestTellsIt)
{
    const QString cgroup = QString::fromLocal8Bit(qgetenv("FT_TEST_CGROUP"));
    const QString shared = QString::fromLocal8Bit(qgetenv("FT_TEST_SHARED"));
    const QString tracker = QString::fromLocal8Bit(qgetenv("FT_TEST_TRACKER"));
    QString reason;
    std::unique_ptr<TTrackerChannel> channel;
    ASSERT_NO_FATAL_FAILURE(StartScenarioTracker(cgroup, shared, tracker, channel));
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

// The other user's side of the ring slot's take-over and of the stalled
// member: a tracker of the cgroup, polled until the test is done, but not
// once the test has a file "quiet" there (it answers with a file "quieted",
// no poll of its waiting then).
TEST(TrackerMemberTest, DISABLED_HoldsTheProgramsUntilTold)
{
    const QString cgroup = QString::fromLocal8Bit(qgetenv("FT_TEST_CGROUP"));
    const QString shared = QString::fromLocal8Bit(qgetenv("FT_TEST_SHARED"));
    const QString tracker = QString::fromLocal8Bit(qgetenv("FT_TEST_TRACKER"));
    QString reason;
    std::unique_ptr<TTrackerChannel> channel;
    ASSERT_NO_FATAL_FAILURE(StartScenarioTracker(cgroup, shared, tracker, channel));
    ASSERT_NO_FATAL_FAILURE(WriteWhole(shared + QStringLiteral("/counting"), "1"));
    const QString done = shared + QStringLiteral("/done");
    const QString quiet = shared + QStringLiteral("/quiet");
    const QString quieted = shared + QStringLiteral("/quieted");
    EXPECT_TRUE(test::PollUntil(
        [&] {
            if (QFileInfo::exists(quiet)) {
                if (!QFileInfo::exists(quieted))
                    WriteWhole(quieted, "1");
                return QFileInfo::exists(done);
            }
            TTrackerAnswer answer;
            return !channel->Poll(answer, reason) || QFileInfo::exists(done);
        },
        5 * test::kReadyMs, 100));
    EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
}

} // namespace
