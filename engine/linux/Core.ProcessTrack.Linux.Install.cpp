// The "install" and "uninstall" switches: the tracker installed with its
// capabilities for the members of one group, or removed again.
//
// The install keeps a record of what it made (the group, the folders of the
// install path, the users it added to a group that was there before) in a
// root-owned file beside the tracker; the uninstall removes just that, so a
// group or a folder that existed before stays as it was. Every folder on the
// path is opened without following a link and must be root's alone, since
// whoever may change one could replace the tracker that members then run.
// Nothing is placed before the checks pass, and a step that fails takes back
// what the run made.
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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace flowtally {

namespace {

constexpr char kTrackerName[] = "flowtally-tracker";
constexpr char kTrackerTemporary[] = "flowtally-tracker.new";
constexpr char kRecordName[] = "install-record";
constexpr char kRecordTemporary[] = "install-record.new";
// A record is a few lines; anything larger is not one.
constexpr qint64 kRecordMaxBytes = 64 * 1024;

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

// Listed by name in the group's member list (not only by its primary group).
bool ListedInGroup(const QByteArray &User, const QByteArray &Group)
{
    const group *g = getgrnam(Group.constData());
    for (char **member = g ? g->gr_mem : nullptr; member && *member; ++member)
        if (User == *member)
            return true;
    return false;
}

int Fail(QString &Message, const QString &What, int Error)
{
    Message = What + QStringLiteral(": ") + Errno(Error);
    return Error;
}

QString Path(const QByteArray &Path)
{
    return QFile::decodeName(Path);
}

int Unsafe(QString &Message, const QByteArray &What)
{
    Message = Tr("%s belongs to a user other than root or may be written by others: whoever may change it could "
                 "replace the tracker. Make it root's alone (chown root:root, chmod go-w) or remove it, and try "
                 "again.")
                  .replace(QStringLiteral("%s"), Path(What));
    return EPERM;
}

// Root's alone: owned by root and written by nobody else. Above the install
// folder a folder that others may write is taken only with the sticky bit,
// where nobody but root may rename or remove what root made (as in /tmp).
bool RootsAlone(const struct stat &St, bool Leaf)
{
    if (St.st_uid != 0)
        return false;
    if ((St.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return !Leaf && (St.st_mode & S_ISVTX) != 0;
}

void RemoveFolders(const std::vector<QByteArray> &Folders)
{
    for (auto folder = Folders.rbegin(); folder != Folders.rend(); ++folder)
        rmdir(folder->constData()); // only when empty
}

// The install folder, opened one folder at a time from the root without
// following a link, each folder checked; with Create, the missing ones are
// made (and listed in Made, outermost first).
struct TFolderWalk
{
    QByteArray Folder;
    int Fd = -1;
    bool Missing = false; // without Create: a folder of the path is not there
    std::vector<QByteArray> Made;

    ~TFolderWalk()
    {
        if (Fd >= 0)
            close(Fd);
    }
};

int WalkFolder(const QString &Folder, bool Create, TFolderWalk &Walk, QString &Message)
{
    if (!QDir::isAbsolutePath(Folder) || QDir::cleanPath(Folder) == QStringLiteral("/"))
        return Fail(Message, Tr("The folder could not be made") + QStringLiteral(" ") + Folder, EINVAL);
    Walk.Folder = QFile::encodeName(QDir::cleanPath(Folder));
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0)
        return Fail(Message, Tr("The folder could not be made") + QStringLiteral(" /"), errno);
    auto failed = [&](int Result) {
        close(fd);
        RemoveFolders(Walk.Made);
        Walk.Made.clear();
        return Result;
    };
    if (!RootsAlone(st, false))
        return failed(Unsafe(Message, "/"));
    QByteArray at;
    const QList<QByteArray> parts = Walk.Folder.mid(1).split('/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray &part = parts.at(i);
        at += '/' + part;
        int next = openat(fd, part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && Create) {
            const bool made = mkdirat(fd, part.constData(), 0755) == 0;
            if (!made && errno != EEXIST)
                return failed(Fail(Message, Tr("The folder could not be made") + QStringLiteral(" ") + Path(at), errno));
            next = openat(fd, part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (made) {
                Walk.Made.push_back(at);
                // Whatever the umask: members must reach the tracker.
                if (next >= 0)
                    fchmod(next, 0755);
            }
        }
        if (next < 0) {
            const int error = errno;
            if (error == ENOENT && !Create) {
                Walk.Missing = true;
                close(fd);
                return 0;
            }
            struct stat link{};
            if (fstatat(fd, part.constData(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
                Message = Tr("%s is a symbolic link: the tracker is installed only along real folders. Remove the "
                             "link (or put the folder in its place) and try again.")
                              .replace(QStringLiteral("%s"), Path(at));
                return failed(ELOOP);
            }
            return failed(Fail(Message, Tr("The folder could not be made") + QStringLiteral(" ") + Path(at), error));
        }
        close(fd);
        fd = next;
        if (fstat(fd, &st) != 0)
            return failed(Fail(Message, Tr("The folder could not be made") + QStringLiteral(" ") + Path(at), errno));
        if (!RootsAlone(st, i == parts.size() - 1))
            return failed(Unsafe(Message, at));
    }
    Walk.Fd = fd;
    return 0;
}

// What the install made, kept beside the tracker:
//   group NAME GID    the group, made by the install
//   folder PATH       a folder of the install path, made by the install
//   member USER       a user the install added to a group that it kept
struct TRecord
{
    bool Present = false;
    QString Group;
    gid_t Gid = 0;
    QStringList Folders;
    QStringList Members;

    bool MadeGroup(const QString &Name, gid_t Id) const { return !Group.isEmpty() && Group == Name && Gid == Id; }
};

int ReadRecord(const TFolderWalk &Walk, TRecord &Record, QString &Message)
{
    const QByteArray path = Walk.Folder + '/' + kRecordName;
    const int fd = openat(Walk.Fd, kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return 0;
    if (fd < 0 && errno == ELOOP)
        return Unsafe(Message, path);
    if (fd < 0)
        return Fail(Message, Tr("The record of the installation could not be read") + QStringLiteral(" ") + Path(path),
                    errno);
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !RootsAlone(st, true)) {
        close(fd);
        return Unsafe(Message, path);
    }
    QFile file;
    QByteArray text;
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        text = file.read(kRecordMaxBytes + 1);
    else
        close(fd);
    if (file.error() != QFileDevice::NoError || text.size() > kRecordMaxBytes)
        return Fail(Message, Tr("The record of the installation could not be read") + QStringLiteral(" ") + Path(path),
                    EIO);
    Record.Present = true;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (words.size() == 3 && words[0] == "group") {
            bool number = false;
            const uint id = words[2].toUInt(&number);
            if (number) {
                Record.Group = QString::fromLocal8Bit(words[1]);
                Record.Gid = gid_t(id);
            }
        } else if (words.size() >= 2 && words[0] == "folder") {
            Record.Folders << QString::fromLocal8Bit(line.trimmed().mid(7));
        } else if (words.size() == 2 && words[0] == "member") {
            Record.Members << QString::fromLocal8Bit(words[1]);
        }
    }
    return 0;
}

int WriteRecord(const TFolderWalk &Walk, const TRecord &Record, QString &Message)
{
    QByteArray text = "# What \"flowtally -install\" made; \"flowtally -uninstall\" removes just that.\n";
    if (!Record.Group.isEmpty())
        text += "group " + Record.Group.toLocal8Bit() + ' ' + QByteArray::number(uint(Record.Gid)) + '\n';
    for (const QString &folder : Record.Folders)
        text += "folder " + QFile::encodeName(folder) + '\n';
    for (const QString &member : Record.Members)
        text += "member " + member.toLocal8Bit() + '\n';
    unlinkat(Walk.Fd, kRecordTemporary, 0);
    const int fd = openat(Walk.Fd, kRecordTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    int error = fd < 0 ? errno : 0;
    if (!error && (fchown(fd, 0, 0) != 0 || fchmod(fd, 0644) != 0))
        error = errno;
    if (!error && write(fd, text.constData(), size_t(text.size())) != text.size())
        error = errno ? errno : ENOSPC;
    if (!error && fsync(fd) != 0)
        error = errno;
    if (fd >= 0)
        close(fd);
    if (!error && renameat(Walk.Fd, kRecordTemporary, Walk.Fd, kRecordName) != 0)
        error = errno;
    if (error) {
        unlinkat(Walk.Fd, kRecordTemporary, 0);
        return Fail(Message,
                    Tr("The tracker could not be written") + QStringLiteral(" ") +
                        Path(Walk.Folder + '/' + kRecordName),
                    error);
    }
    return 0;
}

// Copies the open file In into a new file of the install folder, owned by
// root and the group, mode 0750, with the tracker's capabilities.
int WriteTracker(int In, const TFolderWalk &Walk, gid_t Gid, QString &Message)
{
    const QString target = Path(Walk.Folder + '/' + kTrackerName);
    unlinkat(Walk.Fd, kTrackerTemporary, 0);
    const int out = openat(Walk.Fd, kTrackerTemporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (out < 0)
        return Fail(Message, Tr("The tracker could not be written") + QStringLiteral(" ") + target, errno);
    char buffer[65536];
    int error = 0;
    for (;;) {
        const ssize_t n = read(In, buffer, sizeof(buffer));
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
    if (!error && (fchown(out, 0, Gid) != 0 || fchmod(out, 0750) != 0))
        error = errno;
    if (error) {
        close(out);
        unlinkat(Walk.Fd, kTrackerTemporary, 0);
        return Fail(Message, Tr("The tracker could not be written") + QStringLiteral(" ") + target, error);
    }
    // Permitted only: the tracker raises cap_bpf and cap_net_admin to load
    // and attach its programs, cap_perfmon only while it loads its own fixed
    // programs, and gives them all up before it answers anything.
    cap_t caps = cap_from_text("cap_bpf,cap_net_admin,cap_perfmon=p");
    errno = 0;
    if (!caps || cap_set_fd(out, caps) != 0) {
        error = errno ? errno : ENOTSUP;
        if (caps)
            cap_free(caps);
        close(out);
        unlinkat(Walk.Fd, kTrackerTemporary, 0);
        return Fail(Message,
                    Tr("The tracker's capabilities could not be set on %s (its file system may not keep file "
                       "capabilities)")
                        .replace(QStringLiteral("%s"), target),
                    error);
    }
    cap_free(caps);
    if (fsync(out) != 0)
        error = errno;
    close(out);
    if (error) {
        unlinkat(Walk.Fd, kTrackerTemporary, 0);
        return Fail(Message, Tr("The tracker could not be written") + QStringLiteral(" ") + target, error);
    }
    return 0;
}

// What this run made, taken back when a later step fails.
struct TUndo
{
    QString Group;
    bool GroupMade = false;
    QString Member; // added to a group that was there before
    bool TrackerMade = false;

    void Run(const TFolderWalk &Walk) const
    {
        QString output;
        if (TrackerMade && Walk.Fd >= 0)
            unlinkat(Walk.Fd, kTrackerName, 0);
        if (!Member.isEmpty() && !GroupMade)
            RunTool(SystemTool("gpasswd"), {QStringLiteral("-d"), Member, Group}, output);
        if (GroupMade)
            RunTool(SystemTool("groupdel"), {Group}, output);
        RemoveFolders(Walk.Made);
    }
};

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
    // The user first: nothing is placed for a user who does not exist.
    const QByteArray user = Install.User.toLocal8Bit();
    if (!user.isEmpty() && !getpwnam(user.constData())) {
        Message = Tr("There is no such user: %s. Nothing was installed.").replace(QStringLiteral("%s"), Install.User);
        return ENOENT;
    }
    const QByteArray source = QFile::encodeName(Install.Source);
    const int in = open(source.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return Fail(Message, Tr("The tracker to install is missing (build it first)") + QStringLiteral(" ") + Install.Source, errno);

    // The path, checked (and made) before anything else is placed.
    TFolderWalk walk;
    TRecord record;
    int r = WalkFolder(Install.Folder, true, walk, Message);
    if (r == 0)
        r = ReadRecord(walk, record, Message);
    if (r != 0) {
        close(in);
        RemoveFolders(walk.Made);
        return r;
    }
    TUndo undo;
    undo.Group = Install.Group;
    auto undone = [&](int Result) {
        close(in);
        undo.Run(walk);
        return Result;
    };

    // The group that may run it: made here, or one that was there before,
    // which is kept as it is (its members may run the tracker from now on).
    const QByteArray group = Install.Group.toLocal8Bit();
    QString output;
    bool kept = false;
    if (const struct group *g = getgrnam(group.constData())) {
        kept = !record.MadeGroup(Install.Group, g->gr_gid);
    } else {
        r = RunTool(SystemTool("groupadd"), {QStringLiteral("--system"), Install.Group}, output);
        const struct group *made = getgrnam(group.constData());
        undo.GroupMade = made != nullptr;
        if (r != 0 || !made) {
            Message = Tr("The group could not be made") + QStringLiteral(" (") + Install.Group + QStringLiteral("): ") + output;
            return undone(r ? r : EIO);
        }
        record.Group = Install.Group;
        record.Gid = made->gr_gid;
    }
    const gid_t gid = getgrnam(group.constData())->gr_gid;

    // The file: written beside its place and renamed into it, so that a
    // running tracker keeps its old file and nothing is ever half there.
    struct stat before{};
    const bool existed = fstatat(walk.Fd, kTrackerName, &before, AT_SYMLINK_NOFOLLOW) == 0;
    r = WriteTracker(in, walk, gid, Message);
    if (r != 0)
        return undone(r);
    if (renameat(walk.Fd, kTrackerTemporary, walk.Fd, kTrackerName) != 0) {
        r = Fail(Message, Tr("The tracker could not be written") + QStringLiteral(" ") + Path(walk.Folder + '/' + kTrackerName), errno);
        unlinkat(walk.Fd, kTrackerTemporary, 0);
        return undone(r);
    }
    undo.TrackerMade = !existed;

    QString added;
    if (!user.isEmpty()) {
        if (!UserInGroup(user, group)) {
            r = RunTool(SystemTool("usermod"), {QStringLiteral("-a"), QStringLiteral("-G"), Install.Group, Install.User}, output);
            if (r != 0 || !UserInGroup(user, group)) {
                Message = Tr("The user could not be added to the group") + QStringLiteral(" ") + Install.Group + QStringLiteral(": ") + output;
                return undone(r ? r : EIO);
            }
            if (!undo.GroupMade)
                undo.Member = Install.User;
            if (kept && !record.Members.contains(Install.User))
                record.Members << Install.User;
            added = Tr("%s was added to the group %g: log out and in again (or run \"newgrp %g\") for it to take effect.");
        } else {
            added = Tr("%s is in the group %g already.");
        }
        added.replace(QStringLiteral("%s"), Install.User).replace(QStringLiteral("%g"), Install.Group);
    } else {
        added = Tr("Add the users who may count per application to the group %g (usermod -a -G %g USER).")
                    .replace(QStringLiteral("%g"), Install.Group);
    }

    for (const QByteArray &folder : walk.Made)
        if (!record.Folders.contains(Path(folder)))
            record.Folders << Path(folder);
    r = WriteRecord(walk, record, Message);
    if (r != 0)
        return undone(r);
    close(in);

    Message = Tr("Per-application tracking is installed: %s (capabilities cap_bpf, cap_net_admin and cap_perfmon, for the group %g).")
                  .replace(QStringLiteral("%s"), Path(walk.Folder + '/' + kTrackerName))
                  .replace(QStringLiteral("%g"), Install.Group)
        + QLatin1Char('\n') + added;
    if (kept)
        Message += QLatin1Char('\n') +
                   Tr("The group %g existed before the installation and is kept as it is: its members may run the "
                      "tracker from now on, and the group stays when the tracker is removed.")
                       .replace(QStringLiteral("%g"), Install.Group);
    return 0;
}

int UninstallTracker(const TTrackerInstall &Install, QString &Message)
{
    if (geteuid() != 0)
        return Fail(Message, Tr("Removing the tracker needs root: run it with sudo"), EPERM);
    TFolderWalk walk;
    TRecord record;
    int r = WalkFolder(Install.Folder, false, walk, Message);
    if (r == 0 && walk.Fd >= 0)
        r = ReadRecord(walk, record, Message);
    if (r != 0)
        return r;
    if (walk.Fd >= 0) {
        if (unlinkat(walk.Fd, kTrackerName, 0) != 0 && errno != ENOENT)
            return Fail(Message, Tr("The tracker could not be removed") + QStringLiteral(" ") + Path(walk.Folder + '/' + kTrackerName), errno);
        unlinkat(walk.Fd, kTrackerTemporary, 0);
    }

    // The group goes only when the install made it (and it is still that
    // group); else only the users the install added leave it. The record
    // stays until this is done, so that a failure can be retried.
    const QByteArray group = Install.Group.toLocal8Bit();
    QString output;
    QStringList left;
    bool kept = false;
    if (const struct group *g = getgrnam(group.constData())) {
        if (record.MadeGroup(Install.Group, g->gr_gid)) {
            r = RunTool(SystemTool("groupdel"), {Install.Group}, output);
            if (r != 0 || getgrnam(group.constData())) {
                Message = Tr("The group could not be removed") + QStringLiteral(" (") + Install.Group + QStringLiteral("): ") + output;
                return r ? r : EIO;
            }
        } else {
            kept = true;
            for (const QString &member : record.Members) {
                if (!ListedInGroup(member.toLocal8Bit(), group))
                    continue;
                r = RunTool(SystemTool("gpasswd"), {QStringLiteral("-d"), member, Install.Group}, output);
                if (r != 0) {
                    Message = Tr("The user could not be taken out of the group") + QStringLiteral(" ") + Install.Group +
                              QStringLiteral(": ") + output;
                    return r;
                }
                left << member;
            }
        }
    }

    // The record and the folders the install made; an install that left no
    // record (an older one) made the install folder itself.
    if (walk.Fd >= 0) {
        unlinkat(walk.Fd, kRecordName, 0);
        unlinkat(walk.Fd, kRecordTemporary, 0);
        close(walk.Fd);
        walk.Fd = -1;
        std::vector<QByteArray> folders;
        const QStringList made = record.Present ? record.Folders : QStringList{Path(walk.Folder)};
        for (const QString &folder : made) {
            const QByteArray path = QFile::encodeName(folder);
            if (path == walk.Folder || walk.Folder.startsWith(path + '/'))
                folders.push_back(path);
        }
        std::sort(folders.begin(), folders.end(), [](const QByteArray &A, const QByteArray &B) { return A.size() < B.size(); });
        RemoveFolders(folders);
    }

    if (!kept)
        Message = Tr("Per-application tracking is removed: the tracker and the group %g are gone.");
    else if (record.Present)
        Message = Tr("Per-application tracking is removed: the tracker is gone; the group %g existed before the "
                     "installation and is kept.");
    else
        Message = Tr("Per-application tracking is removed: the tracker is gone; the group %g is kept, as no record "
                     "shows that the installation made it (\"groupdel %g\" removes it).");
    Message.replace(QStringLiteral("%g"), Install.Group);
    for (const QString &member : left)
        Message += QLatin1Char('\n') + Tr("%s is no longer in the group %g.")
                                           .replace(QStringLiteral("%s"), member)
                                           .replace(QStringLiteral("%g"), Install.Group);
    return 0;
}

} // namespace flowtally
