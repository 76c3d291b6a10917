#include "engine/Core.MultiSync.h"

#include "Version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace flowtally {

namespace {

const QString kGlobalPrefix = QStringLiteral("Global\\");

bool IsUsableDir(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st;
    return !path.isEmpty() && ::stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && ::access(p.constData(), W_OK | X_OK) == 0;
}

// A descriptor that turns readable when the process holding the lock on fd
// ends (its id in pid); -1 when there is none to watch. A holder that was seen
// ending but still holds the lock (a child inherited it) is not watched again.
int OpenHolderPidfd(int fd, pid_t ended, pid_t &pid)
{
    pid = FlockHolder(fd);
    if (pid <= 0 || pid == ::getpid() || pid == ended)
        return -1;
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

QString NamedMutexPath(const QString &Name)
{
    if (Name.startsWith(kGlobalPrefix)) {
        const QString runLock = QStringLiteral("/run/lock");
        return (IsUsableDir(runLock) ? runLock : QStringLiteral("/tmp")) + QLatin1Char('/') + Name.mid(kGlobalPrefix.size());
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (IsUsableDir(runtime))
        return runtime + QLatin1Char('/') + Name;
    return QStringLiteral("/tmp/%1-%2").arg(Name).arg(::getuid());
}

int OpenNamedMutex(const QString &Path)
{
    const QByteArray p = QFile::encodeName(Path);
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    // Opening an existing file without O_CREAT also works where sticky
    // folders refuse O_CREAT on other users' files.
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        fd = ::open(p.constData(), flags);
        if (fd >= 0 || errno != ENOENT)
            break;
        fd = ::open(p.constData(), flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            ::fchmod(fd, 0644); // every user's copy must be able to open it
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (fd < 0)
        RaiseLastOSError(Path);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int code = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        throw EOSError(code, Path + QStringLiteral(": not a regular file"));
    }
    return fd;
}

pid_t FlockHolder(int Fd)
{
    struct stat st;
    if (::fstat(Fd, &st) != 0)
        return 0;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray exact = QStringLiteral("%1:%2:%3")
                                 .arg(major(st.st_dev), 2, 16, QLatin1Char('0'))
                                 .arg(minor(st.st_dev), 2, 16, QLatin1Char('0'))
                                 .arg(static_cast<qulonglong>(st.st_ino))
                                 .toLatin1();
    const QByteArray inode = ':' + QByteArray::number(static_cast<qulonglong>(st.st_ino));
    pid_t byInode = 0;
    // Lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters
    // blocked on a lock have "->" after the number.
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 6 || f[1] != "FLOCK")
            continue;
        const pid_t pid = f[4].toInt();
        if (f[5] == exact)
            return pid;
        // Stacked file systems may show another device than stat does.
        if (f[5].endsWith(inode) && !byInode)
            byInode = pid;
    }
    return byInode;
}

TMultiSync::TMultiSync(const QString &LockPath, int RetryMs)
    : TThread(false, kStackSize)
    , m_path(LockPath.isEmpty() ? NamedMutexPath(kGlobalPrefix + QStringLiteral("TMultiSync") + QLatin1String(kProductName))
                                : LockPath)
    , m_retryMs(RetryMs)
{
    WakeEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (WakeEvent < 0)
        throw EOSError(errno);
    // The lock file is machine-wide: another account may have put a folder,
    // a link or a file it keeps to itself at its path. That makes this copy
    // wait as one that is not primary, never refuses its start.
    Mutex = TryOpen();
    AfterConstruction();
}

int TMultiSync::TryOpen() const
{
    try {
        return OpenNamedMutex(m_path);
    } catch (const EOSError &) {
        return -1;
    }
}

TMultiSync::~TMultiSync()
{
    Terminate();
    WaitFor(); // releases the lock when it was held
    ::close(WakeEvent);
    if (Mutex >= 0)
        ::close(Mutex);
}

void TMultiSync::TerminatedSet()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(WakeEvent, &one, sizeof(one));
}

bool TMultiSync::TryLock()
{
    int r;
    do
        r = ::flock(Mutex, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

TMultiSync::TWake TMultiSync::WaitWake(int WatchFd, int TimeoutMs)
{
    pollfd fds[2] = {{WakeEvent, POLLIN, 0}, {WatchFd, POLLIN, 0}};
    int r;
    do
        r = ::poll(fds, WatchFd >= 0 ? 2 : 1, TimeoutMs);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return TWake::Failed;
    if (fds[0].revents & POLLIN)
        return TWake::Woken;
    return r > 0 ? TWake::WatchFired : TWake::TimedOut;
}

void TMultiSync::Execute()
{
    pid_t ended = 0;
    for (;;) {
        // A lock file that cannot be opened (see the constructor) is tried
        // again until it can: the copy is primary once whatever held its
        // path has gone.
        if (Mutex < 0 && (Mutex = TryOpen()) < 0) {
            if (const TWake wake = WaitWake(-1, m_retryMs); wake == TWake::Woken || wake == TWake::Failed)
                return;
            continue;
        }
        if (TryLock())
            break;
        if (errno != EWOULDBLOCK)
            return; // the wait failed: this copy stays non-primary
        // Watch the holder's process: when it ends, the kernel has already
        // dropped its lock. Try again once the watch is set up, in case it
        // ended before.
        pid_t holder = 0;
        const int watch = OpenHolderPidfd(Mutex, ended, holder);
        if (watch >= 0 && TryLock()) {
            ::close(watch);
            break;
        }
        const TWake wake = WaitWake(watch, m_retryMs);
        if (watch >= 0)
            ::close(watch);
        if (wake == TWake::Woken || wake == TWake::Failed)
            return;
        if (wake == TWake::WatchFired)
            ended = holder;
    }
    IsPrimary = true;
    // Keep the lock until the guard is freed. Should the wait fail, the lock
    // stays held until the file is closed, so no second copy takes over.
    if (WaitWake(-1, -1) == TWake::Woken)
        ::flock(Mutex, LOCK_UN);
}

TMultiSync *MultiSync()
{
    static const std::unique_ptr<TMultiSync> instance(new TMultiSync());
    return instance.get();
}

} // namespace flowtally
