// The "install" and "uninstall" switches against the machine they meet: a
// group that was there before, links and folders of other users on the
// install path, an unknown user, a file system without file capabilities,
// and a member of the group after it, who names a cgroup for the tracker.
// Each case runs as root in a mount namespace of its own, with a copy of
// /etc (the group tools write there) and a fresh file system on /usr/local,
// so the real default install path is used and the machine is not changed.
#include "Readiness.h"
#include "RealTracker.h"
#include "RunTool.h"
#include "engine/linux/Core.ProcessTrack.Linux.h"
#include "tracker/Tracker.Protocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <grp.h>
#include <linux/magic.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

using namespace flowtally;

namespace {
namespace install_cases {

constexpr char kGroup[] = "flowtally-test";
const QString kLibexec = QStringLiteral("/usr/local/libexec");
const QString kFolder = QStringLiteral("/usr/local/libexec/flowtally");
const QString kTracker = QStringLiteral("/usr/local/libexec/flowtally/flowtally-tracker");
constexpr uid_t kNobody = 65534;

bool Exists(const QString &Path)
{
    struct stat st{};
    return lstat(QFile::encodeName(Path).constData(), &st) == 0;
}

bool GroupExists()
{
    return getgrnam(kGroup) != nullptr;
}

bool Member(const char *User)
{
    const group *g = getgrnam(kGroup);
    for (char **member = g ? g->gr_mem : nullptr; member && *member; ++member)
        if (std::strcmp(*member, User) == 0)
            return true;
    return false;
}

void MakeFolder(const QString &Path, mode_t Mode, uid_t Owner = 0)
{
    const QByteArray path = QFile::encodeName(Path);
    ASSERT_TRUE(QDir().mkpath(Path));
    ASSERT_EQ(chown(path.constData(), Owner, Owner), 0);
    ASSERT_EQ(chmod(path.constData(), Mode), 0);
}

void MakeLink(const QString &Target, const QString &Link)
{
    ASSERT_EQ(symlink(QFile::encodeName(Target).constData(), QFile::encodeName(Link).constData()), 0) << strerror(errno);
}

void MakeGroup(const char *WithMember)
{
    QString output;
    ASSERT_TRUE(test::RunTool(QStringLiteral("/usr/sbin/groupadd"), {QLatin1String(kGroup)}, &output)) << output.toStdString();
    ASSERT_TRUE(test::RunTool(QStringLiteral("/usr/sbin/usermod"), {QStringLiteral("-a"), QStringLiteral("-G"), QLatin1String(kGroup),
                                                           QLatin1String(WithMember)},
                     &output))
        << output.toStdString();
}

// A refused install changes nothing: no tracker anywhere, no group, nobody
// added.
void NothingPlaced(const QString &Message)
{
    EXPECT_FALSE(GroupExists()) << Message.toStdString();
    EXPECT_FALSE(Exists(kTracker));
    EXPECT_FALSE(Exists(kTracker + ".new"));
}

struct Case
{
    const char *Name;
    const char *FileSystem; // mounted on /usr/local
    std::function<void(TTrackerInstall &Install)> Run;
};

const std::vector<Case> &Cases()
{
    static const std::vector<Case> cases = {
        // What the install made goes at the uninstall, and nothing else: the
        // folders it made (/usr/local/libexec among them), the group; the
        // tracker carries the capabilities it needs, permitted only.
        {"RemovesWhatItMade", "tmpfs",
         [](TTrackerInstall &Install) {
             QString message;
             ASSERT_EQ(InstallTracker(Install, message), 0) << message.toStdString();
             EXPECT_FALSE(message.contains(QStringLiteral("existed before"))) << message.toStdString();
             EXPECT_TRUE(Member("nobody"));
             struct stat st{};
             ASSERT_EQ(stat(QFile::encodeName(kTracker).constData(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0750u);
             EXPECT_EQ(st.st_uid, 0u);
             EXPECT_EQ(st.st_gid, getgrnam(kGroup)->gr_gid);
             cap_t caps = cap_get_file(QFile::encodeName(kTracker).constData());
             ASSERT_NE(caps, nullptr);
             char *text = cap_to_text(caps, nullptr);
             EXPECT_STREQ(text, "cap_net_admin,cap_perfmon,cap_bpf=p");
             cap_free(text);
             cap_free(caps);
             for (const QString &folder : {kLibexec, kFolder}) {
                 ASSERT_EQ(stat(QFile::encodeName(folder).constData(), &st), 0);
                 EXPECT_EQ(st.st_mode & 07777, 0755u) << folder.toStdString();
             }
             // Again: still its own group, and it says nothing was there before.
             ASSERT_EQ(InstallTracker(Install, message), 0) << message.toStdString();
             EXPECT_TRUE(message.contains(QStringLiteral("already"))) << message.toStdString();
             EXPECT_FALSE(message.contains(QStringLiteral("existed before"))) << message.toStdString();

             ASSERT_EQ(UninstallTracker(Install, message), 0) << message.toStdString();
             EXPECT_FALSE(GroupExists()) << message.toStdString();
             EXPECT_FALSE(Exists(kLibexec));
             EXPECT_TRUE(QFileInfo(QStringLiteral("/usr/local")).isDir());
             ASSERT_EQ(UninstallTracker(Install, message), 0) << message.toStdString();
         }},
        // A folder of the path that was there before stays, with what it holds.
        {"KeepsAFolderThatWasThere", "tmpfs",
         [](TTrackerInstall &Install) {
             MakeFolder(kLibexec, 0755);
             QFile other(kLibexec + "/other");
             ASSERT_TRUE(other.open(QIODevice::WriteOnly));
             other.close();
             QString message;
             ASSERT_EQ(InstallTracker(Install, message), 0) << message.toStdString();
             ASSERT_EQ(UninstallTracker(Install, message), 0) << message.toStdString();
             EXPECT_FALSE(Exists(kFolder));
             EXPECT_TRUE(Exists(kLibexec + "/other"));
         }},
        // A group the install did not make is used, said to be kept, and stays
        // at the uninstall with its members; only the user the install added
        // leaves it again.
        {"KeepsAGroupThatWasThere", "tmpfs",
         [](TTrackerInstall &Install) {
             MakeGroup("daemon");
             QString message;
             ASSERT_EQ(InstallTracker(Install, message), 0) << message.toStdString();
             EXPECT_TRUE(message.contains(QStringLiteral("The group flowtally-test existed before the installation and is kept")))
                 << message.toStdString();
             EXPECT_TRUE(Member("nobody"));
             ASSERT_EQ(InstallTracker(Install, message), 0) << message.toStdString();
             EXPECT_TRUE(message.contains(QStringLiteral("existed before"))) << message.toStdString();

             ASSERT_EQ(UninstallTracker(Install, message), 0) << message.toStdString();
             EXPECT_TRUE(message.contains(QStringLiteral("the group flowtally-test existed before the installation and is kept")))
                 << message.toStdString();
             EXPECT_TRUE(message.contains(QStringLiteral("nobody is no longer in the group flowtally-test")))
                 << message.toStdString();
             ASSERT_TRUE(GroupExists());
             EXPECT_TRUE(Member("daemon"));
             EXPECT_FALSE(Member("nobody"));
             EXPECT_FALSE(Exists(kTracker));
             EXPECT_FALSE(Exists(kLibexec));
         }},
        // An install from before the record: its tracker and folder go, its
        // group is kept (nothing shows who made it) and the message says how
        // to remove it.
        {"KeepsTheGroupOfAnInstallWithoutRecord", "tmpfs",
         [](TTrackerInstall &Install) {
             MakeGroup("nobody");
             MakeFolder(kFolder, 0755);
             QFile old(kTracker);
             ASSERT_TRUE(old.open(QIODevice::WriteOnly));
             old.close();
             QString message;
             ASSERT_EQ(UninstallTracker(Install, message), 0) << message.toStdString();
             EXPECT_TRUE(message.contains(QStringLiteral("\"groupdel flowtally-test\""))) << message.toStdString();
             EXPECT_TRUE(GroupExists());
             EXPECT_TRUE(Member("nobody"));
             EXPECT_FALSE(Exists(kFolder));
             EXPECT_TRUE(Exists(kLibexec));
         }},
        // A link anywhere on the path is not followed, at the install and at
        // the uninstall.
        {"RefusesALinkOnThePath", "tmpfs",
         [](TTrackerInstall &Install) {
             const struct
             {
                 QString Link;
                 QString Target;
             } links[] = {{kLibexec, QStringLiteral("/usr/local/elsewhere")},
                          {kFolder, QStringLiteral("/usr/local/elsewhere")}};
             for (const auto &link : links) {
                 SCOPED_TRACE(link.Link.toStdString());
                 MakeFolder(link.Target, 0755);
                 if (link.Link == kFolder)
                     MakeFolder(kLibexec, 0755);
                 MakeLink(link.Target, link.Link);
                 QString message;
                 EXPECT_NE(InstallTracker(Install, message), 0);
                 EXPECT_TRUE(message.contains(link.Link + QStringLiteral(" is a symbolic link"))) << message.toStdString();
                 NothingPlaced(message);
                 EXPECT_TRUE(QDir(link.Target).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));

                 QFile planted(link.Target + QStringLiteral("/flowtally-tracker"));
                 ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
                 planted.close();
                 EXPECT_NE(UninstallTracker(Install, message), 0);
                 EXPECT_TRUE(planted.exists()) << message.toStdString();
                 ASSERT_TRUE(test::RunTool(QStringLiteral("/bin/rm"), {QStringLiteral("-rf"), kLibexec, link.Target}));
             }
         }},
        // A folder on the path that another user owns or may write is refused
        // and left as it was.
        {"RefusesAFolderOthersMayChange", "tmpfs",
         [](TTrackerInstall &Install) {
             const struct
             {
                 QString Folder;
                 mode_t Mode;
                 uid_t Owner;
             } folders[] = {{kFolder, 0755, kNobody},
                            {kFolder, 0775, kNobody},
                            {kFolder, 0775, 0},
                            {kLibexec, 0777, 0},
                            {kLibexec, 01777, kNobody},
                            {kFolder, 01777, 0}};
             for (const auto &folder : folders) {
                 SCOPED_TRACE(folder.Folder.toStdString() + " mode " + std::to_string(folder.Mode) + " owner " +
                              std::to_string(folder.Owner));
                 MakeFolder(kLibexec, 0755);
                 MakeFolder(folder.Folder, folder.Mode, folder.Owner);
                 QString message;
                 EXPECT_NE(InstallTracker(Install, message), 0);
                 EXPECT_TRUE(message.contains(folder.Folder + QStringLiteral(" belongs to a user other than root or may be written by others")))
                     << message.toStdString();
                 NothingPlaced(message);
                 struct stat st{};
                 ASSERT_EQ(stat(QFile::encodeName(folder.Folder).constData(), &st), 0);
                 EXPECT_EQ(st.st_uid, folder.Owner);
                 EXPECT_EQ(st.st_mode & 07777, folder.Mode);
                 ASSERT_TRUE(test::RunTool(QStringLiteral("/bin/rm"), {QStringLiteral("-rf"), kLibexec}));
             }
         }},
        // An unknown user is found out before anything is placed.
        {"RefusesAnUnknownUser", "tmpfs",
         [](TTrackerInstall &Install) {
             Install.User = QStringLiteral("flowtally-no-such-user");
             QString message;
             EXPECT_NE(InstallTracker(Install, message), 0);
             EXPECT_EQ(message, QStringLiteral("There is no such user: flowtally-no-such-user. Nothing was installed."));
             NothingPlaced(message);
             EXPECT_FALSE(Exists(kLibexec));
         }},
        // A member of the group may have the tracker count in a cgroup of
        // its own only: one that root owns is refused at the cgroup, before
        // anything is loaded into the kernel; one the member owns counts
        // (the member runs in it, where the one-tracker rule looks).
        {"AMemberCountsOnlyInACgroupOfItsOwn", "tmpfs",
         [](TTrackerInstall &Install) {
             QString message;
             ASSERT_EQ(InstallTracker(Install, message), 0) << message.toStdString();
             const QString hierarchy = real_tracker::Cgroup2Mount();
             ASSERT_FALSE(hierarchy.isEmpty()) << "no cgroup v2 hierarchy";
             const struct
             {
                 const char *Name;
                 uid_t Owner;
                 bool Counts;
             } cgroups[] = {{"root", 0, false}, {"member", kNobody, true}};
             for (const auto &c : cgroups) {
                 SCOPED_TRACE(c.Name);
                 const QString cgroup = hierarchy + QStringLiteral("/flowtally-install-test-%1-%2").arg(getpid()).arg(QLatin1String(c.Name));
                 const QByteArray path = QFile::encodeName(cgroup);
                 ASSERT_EQ(mkdir(path.constData(), 0755), 0) << strerror(errno);
                 EXPECT_EQ(chown(path.constData(), c.Owner, c.Owner), 0);
                 QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
                 env.insert(QStringLiteral("FT_MEMBER_CGROUP"), cgroup);
                 env.insert(QStringLiteral("FT_MEMBER_COUNTS"), c.Counts ? QStringLiteral("1") : QStringLiteral("0"));
                 env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
                 QProcess member;
                 member.setProcessEnvironment(env);
                 member.setProcessChannelMode(QProcess::MergedChannels);
                 member.start(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec /usr/bin/setpriv \"$@\""),
                               cgroup, QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                               QStringLiteral("--init-groups"), QStringLiteral("--inh-caps=-all"),
                               QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_also_run_disabled_tests"),
                               QStringLiteral("--gtest_filter=TrackerInstallPrivateRoot.DISABLED_AsAMember")});
                 const bool ended = member.waitForFinished(2 * test::kReadyMs);
                 rmdir(path.constData());
                 ASSERT_TRUE(ended) << "the member's part did not end";
                 const QString output = QString::fromLocal8Bit(member.readAll());
                 EXPECT_TRUE(member.exitCode() == 0 && output.contains(QStringLiteral("[  PASSED  ] 1 test.")))
                     << output.toStdString();
             }
             ASSERT_EQ(UninstallTracker(Install, message), 0) << message.toStdString();
         }},
        // A file system that keeps no file capabilities: the install says so
        // and takes back what it made.
        {"FailsWhereFilesKeepNoCapabilities", "ramfs",
         [](TTrackerInstall &Install) {
             QString message;
             EXPECT_NE(InstallTracker(Install, message), 0);
             EXPECT_TRUE(message.startsWith(
                 QStringLiteral("The tracker's capabilities could not be set on ") + kTracker +
                 QStringLiteral(" (its file system may not keep file capabilities): ")))
                 << message.toStdString();
             NothingPlaced(message);
             EXPECT_FALSE(Exists(kLibexec));
         }},
    };
    return cases;
}

class TrackerInstallCaseTest : public ::testing::TestWithParam<size_t>
{
};

TEST_P(TrackerInstallCaseTest, InAPrivateRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (CI runs as root)";
    if (!QFileInfo(QStringLiteral("/usr/bin/unshare")).isExecutable())
        GTEST_SKIP() << "needs unshare (util-linux)";
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FT_INSTALL_WORK"), work.path());
    env.insert(QStringLiteral("FT_INSTALL_CASE"), QString::fromLatin1(Cases().at(GetParam()).Name));
    QString output;
    EXPECT_TRUE(test::RunChildTest(env, QStringLiteral("TrackerInstallPrivateRoot.DISABLED_Case"), 3 * test::kReadyMs, &output,
                                   test::PrivateMountLauncher()))
        << output.toStdString();
    // Nothing of the machine changed.
    EXPECT_EQ(getgrnam(kGroup), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackerInstallCaseTest, ::testing::Range(size_t(0), Cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &Info) { return std::string(Cases().at(Info.param).Name); });

// Root, in a mount namespace of its own: /etc is a copy and /usr/local a
// fresh file system from here on.
TEST(TrackerInstallPrivateRoot, DISABLED_Case)
{
    const QString work = qEnvironmentVariable("FT_INSTALL_WORK");
    const QString name = qEnvironmentVariable("FT_INSTALL_CASE");
    ASSERT_FALSE(work.isEmpty());
    // Never on the machine's own mounts.
    ASSERT_NE(QFileInfo(QStringLiteral("/proc/self/ns/mnt")).symLinkTarget(),
              QFileInfo(QStringLiteral("/proc/1/ns/mnt")).symLinkTarget());
    const Case *found = nullptr;
    for (const Case &c : Cases())
        if (name == QLatin1String(c.Name))
            found = &c;
    ASSERT_NE(found, nullptr) << name.toStdString();

    const QByteArray etc = QFile::encodeName(work + "/etc");
    ASSERT_TRUE(QDir().mkpath(work + "/etc"));
    ASSERT_EQ(mount("tmpfs", etc.constData(), "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    QString output;
    ASSERT_TRUE(test::RunTool(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), QStringLiteral("/etc/."), work + "/etc"}, &output))
        << output.toStdString();
    ASSERT_EQ(mount(etc.constData(), "/etc", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(found->FileSystem, "/usr/local", found->FileSystem, 0, "mode=0755"), 0) << strerror(errno);
    struct statfs fs{};
    ASSERT_EQ(statfs("/usr/local", &fs), 0);
    ASSERT_TRUE(fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
    ASSERT_FALSE(GroupExists()) << "the machine has a group " << kGroup;

    TTrackerInstall install;
    install.Source = QStringLiteral(FLOWTALLY_TRACKER_BINARY);
    install.Group = QLatin1String(kGroup);
    install.User = QStringLiteral("nobody");
    ASSERT_EQ(install.Folder, kFolder);
    found->Run(install);
}

// As nobody, a member of the group after the install, with no capability of
// its own: the installed tracker started for the cgroup given.
TEST(TrackerInstallPrivateRoot, DISABLED_AsAMember)
{
    ASSERT_NE(geteuid(), 0u);
    const bool counts = qEnvironmentVariable("FT_MEMBER_COUNTS") == QLatin1String("1");
    QString reason;
    auto channel = TTrackerChannel::Start(kTracker, qEnvironmentVariable("FT_MEMBER_CGROUP"), reason);
    ASSERT_TRUE(channel) << reason.toStdString();
    const bool ready = channel->WaitReady(TTrackerCollector::kReadyTimeoutMs, reason);
    if (counts) {
        EXPECT_TRUE(ready) << reason.toStdString();
    } else {
        EXPECT_FALSE(ready) << "the tracker counts in a cgroup root owns";
        EXPECT_EQ(channel->FailedStage(), tracker::StageCgroup) << reason.toStdString();
    }
}

} // namespace install_cases
} // namespace
