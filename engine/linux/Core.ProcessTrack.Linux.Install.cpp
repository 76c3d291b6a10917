// The "install" and "uninstall" switches: the tracker installed with its two
// capabilities for the members of one group, or removed again.
#include "engine/linux/Core.ProcessTrack.Linux.h"

#include "engine/General.Lang.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace flowtally {

namespace {

QString Tr(const char *Text)
{
    return Lang().Translate(QString::fromUtf8(Text));
}

QString Errno(int Error)
{
    return QString::fromLocal8Bit(std::strerror(Error));
}

// Runs a system tool without a shell; 0, else an errno-like value, with what
// it printed in Output.
int RunTool(const QString &Program, const QStringList &Arguments, QString &Output)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(Program, Arguments);
    if (!tool.waitForStarted(30000)) {
        Output = Program + QStringLiteral(": ") + tool.errorString();
        return ENOENT;
    }
    if (!tool.waitForFinished(60000)) {
        tool.kill();
        tool.waitForFinished();
        Output = Program + QStringLiteral(": ") + Tr("did not end");
        return ETIMEDOUT;
    }
    Output = QString::fromLocal8Bit(tool.readAll()).trimmed();
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0 ? 0 : EIO;
}

QString SystemTool(const char *Name)
{
    for (const char *folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const QString path = QString::fromLatin1(folder) + QLatin1String(Name);
        if (QFileInfo(path).isExecutable())
            return path;
    }
    return QString::fromLatin1(Name);
}

bool UserInGroup(const QByteArray &User, const QByteArray &Group)
{
    const group *g = getgrnam(Group.constData());
    if (!g)
        return false;
    for (char **member = g->gr_mem; member && *member; ++member)
        if (User == *member)
            return true;
    const passwd *p = getpwnam(User.constData());
    return p && p->pw_gid == g->gr_gid;
}

int Fail(QString &Message, const QString &What, int Error)
{
    Message = What + QStringLiteral(": ") + Errno(Error);
    return Error;
}

} // namespace

TTrackerInstall TTrackerInstall::ForThisProgram()
{
    TTrackerInstall install;
    // The switch runs before any application object: the program's own
    // folder comes from the kernel.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0)
        install.Source = QFileInfo(QString::fromLocal8Bit(self, int(n))).absolutePath() + QStringLiteral("/flowtally-tracker");
    // The user who ran sudo is the one who will use it.
    const QString user = qEnvironmentVariable("SUDO_USER");
    if (!user.isEmpty() && user != QStringLiteral("root"))
        install.User = user;
    return install;
}

int InstallTracker(const TTrackerInstall &Install, QString &Message)
{
    if (geteuid() != 0)
        return Fail(Message, Tr("Installing the tracker needs root: run it with sudo"), EPERM);
    const QByteArray source = QFile::encodeName(Install.Source);
    const int in = open(source.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return Fail(Message, Tr("The tracker to install is missing (build it first)") + QStringLiteral(" ") + Install.Source, errno);

    // The group that may run it.
    const QByteArray group = Install.Group.toLocal8Bit();
    QString output;
    if (!getgrnam(group.constData())) {
        const int r = RunTool(SystemTool("groupadd"), {QStringLiteral("--system"), Install.Group}, output);
        if (r != 0 || !getgrnam(group.constData())) {
            close(in);
            Message = Tr("The group could not be made") + QStringLiteral(" (") + Install.Group + QStringLiteral("): ") + output;
            return r ? r : EIO;
        }
    }
    const gid_t gid = getgrnam(group.constData())->gr_gid;

    // The file: written beside its place and renamed into it, so that a
    // running tracker keeps its old file and nothing is ever half there.
    const QByteArray folder = QFile::encodeName(Install.Folder);
    if (!QDir().mkpath(Install.Folder)) {
        close(in);
        return Fail(Message, Tr("The folder could not be made") + QStringLiteral(" ") + Install.Folder, errno ? errno : EIO);
    }
    chmod(folder.constData(), 0755);
    const QByteArray target = folder + "/flowtally-tracker";
    const QByteArray temporary = target + ".new";
    unlink(temporary.constData());
    const int out = open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (out < 0) {
        const int error = errno;
        close(in);
        return Fail(Message, Tr("The tracker could not be written") + QStringLiteral(" ") + QString::fromLocal8Bit(target), error);
    }
    char buffer[65536];
    int error = 0;
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0)
            break;
        if (write(out, buffer, size_t(n)) != n) {
            error = errno ? errno : ENOSPC;
            break;
        }
    }
    close(in);
    if (!error && (fchown(out, 0, gid) != 0 || fchmod(out, 0750) != 0))
        error = errno;
    if (!error) {
        // Permitted only: the tracker raises them to load its programs and
        // gives them up before it answers anything.
        cap_t caps = cap_from_text("cap_bpf,cap_net_admin=p");
        if (!caps || cap_set_fd(out, caps) != 0)
            error = errno ? errno : ENOTSUP;
        if (caps)
            cap_free(caps);
    }
    if (!error && fsync(out) != 0)
        error = errno;
    close(out);
    if (!error && rename(temporary.constData(), target.constData()) != 0)
        error = errno;
    if (error) {
        unlink(temporary.constData());
        return Fail(Message, Tr("The tracker could not be written") + QStringLiteral(" ") + QString::fromLocal8Bit(target), error);
    }

    QString added;
    if (!Install.User.isEmpty()) {
        const QByteArray user = Install.User.toLocal8Bit();
        if (!getpwnam(user.constData()))
            return Fail(Message, Tr("There is no such user") + QStringLiteral(" ") + Install.User, ENOENT);
        if (!UserInGroup(user, group)) {
            const int r = RunTool(SystemTool("usermod"), {QStringLiteral("-a"), QStringLiteral("-G"), Install.Group, Install.User}, output);
            if (r != 0 || !UserInGroup(user, group)) {
                Message = Tr("The user could not be added to the group") + QStringLiteral(" ") + Install.Group + QStringLiteral(": ") + output;
                return r ? r : EIO;
            }
            added = Tr("%s was added to the group %g: log out and in again (or run \"newgrp %g\") for it to take effect.");
        } else {
            added = Tr("%s is in the group %g already.");
        }
        added.replace(QStringLiteral("%s"), Install.User).replace(QStringLiteral("%g"), Install.Group);
    } else {
        added = Tr("Add the users who may count per application to the group %g (usermod -a -G %g USER).")
                    .replace(QStringLiteral("%g"), Install.Group);
    }
    Message = Tr("Per-application tracking is installed: %s (capabilities cap_bpf and cap_net_admin, for the group %g).")
                  .replace(QStringLiteral("%s"), QString::fromLocal8Bit(target))
                  .replace(QStringLiteral("%g"), Install.Group)
        + QLatin1Char('\n') + added;
    return 0;
}

int UninstallTracker(const TTrackerInstall &Install, QString &Message)
{
    if (geteuid() != 0)
        return Fail(Message, Tr("Removing the tracker needs root: run it with sudo"), EPERM);
    const QByteArray folder = QFile::encodeName(Install.Folder);
    const QByteArray target = folder + "/flowtally-tracker";
    if (unlink(target.constData()) != 0 && errno != ENOENT)
        return Fail(Message, Tr("The tracker could not be removed") + QStringLiteral(" ") + QString::fromLocal8Bit(target), errno);
    unlink((target + ".new").constData());
    rmdir(folder.constData()); // only when empty
    const QByteArray group = Install.Group.toLocal8Bit();
    if (getgrnam(group.constData())) {
        QString output;
        const int r = RunTool(SystemTool("groupdel"), {Install.Group}, output);
        if (r != 0 || getgrnam(group.constData())) {
            Message = Tr("The group could not be removed") + QStringLiteral(" (") + Install.Group + QStringLiteral("): ") + output;
            return r ? r : EIO;
        }
    }
    Message = Tr("Per-application tracking is removed: the tracker and the group %g are gone.")
                  .replace(QStringLiteral("%g"), Install.Group);
    return 0;
}

} // namespace flowtally
