#include "engine/Core.DatabaseRecovery.h"

#include "engine/General.Cancel.h"
#include "engine/General.Failure.h"
#include "engine/General.Lang.h"
#include "engine/General.SQLiteDB.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace flowtally {

namespace {

// Copies From to To, through a name beside To and synced before it gets its
// own name, so a copy under To is always whole. The error number on failure
// (EINTR: the program is ending); nothing is left under either name then.
// What is written reaches the disk as it goes, so neither the last sync nor
// a stop waits on all of it at once.
int copyWhole(const QByteArray &from, const QByteArray &to, mode_t mode)
{
    const QByteArray part = to + ".part";
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return errno;
    const int out = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    constexpr off_t kSyncEvery = 16 << 20;
    int error = 0;
    off_t written = 0;
    off_t synced = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        if (DatabaseStopCheck()()) {
            error = EINTR;
            break;
        }
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                error = errno;
                break;
            }
            done += put;
        }
        if (error)
            break;
        written += got;
        if (written - synced >= kSyncEvery) {
            ::sync_file_range(out, synced, written - synced,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            synced = written;
        }
    }
    if (!error && ::fchmod(out, mode & 0777) != 0)
        error = errno;
    if (!error && ::fsync(out) != 0)
        error = errno;
    if (::close(out) != 0 && !error)
        error = errno;
    ::close(in);
    if (!error && ::rename(part.constData(), to.constData()) != 0)
        error = errno;
    if (error)
        ::unlink(part.constData());
    return error;
}

[[noreturn]] void raiseStopped()
{
    throw ESQLiteException(SQLiteErrorText(SQLITE_INTERRUPT), SQLITE_INTERRUPT);
}

void syncFolder(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

// Why a folder or file that is read-only to its owner is not used: its name
// and the system's word for a refused write.
QString ReadOnlyText(const QByteArray &path)
{
    return QFile::decodeName(path) + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(EACCES));
}

// Whether the database cannot be written into a folder: the user took its
// write permission away, or this user may not write there at all (another
// user's folder, a read-only mount).
bool FolderIsReadOnly(const QByteArray &folder)
{
    struct stat st{};
    if (::stat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false; // missing: made later, or refused when opened
    // The effective ids and capabilities decide, as for the writes to come.
    return !(st.st_mode & S_IWUSR) || ::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0;
}

[[noreturn]] void RaiseReadOnlyFolder(const QByteArray &folder)
{
    throw ESQLiteException(Lang().Translate(QStringLiteral("The database cannot be written: the folder %s is read-only"))
                               .replace(QStringLiteral("%s"), QFile::decodeName(folder)),
                           SQLITE_READONLY);
}

// What the user made read-only is refused before SQLite opens anything:
// opening the file for writing would roll back a journal left beside it
// (root may write anywhere) or fail halfway through as an input/output error.
void RefuseReadOnly(const QString &fileName)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(fileName).absolutePath());
    if (FolderIsReadOnly(folder))
        RaiseReadOnlyFolder(folder);
    const QByteArray file = QFile::encodeName(fileName);
    struct stat st{};
    if (::lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode)
        && (!(st.st_mode & S_IWUSR) || ::faccessat(AT_FDCWD, file.constData(), W_OK, AT_EACCESS) != 0))
        throw ESQLiteException(SQLiteErrorText(14) + QStringLiteral(": ") + ReadOnlyText(file), SQLITE_READONLY);
}

// The disk holding the file has no room left.
[[noreturn]] void RaiseDiskFull(const QString &fileName)
{
    throw ESQLiteException(FailureSentence(TFailureKind::DiskFull, fileName), SQLITE_FULL);
}

std::function<bool()> &DatabaseStopCheck()
{
    static std::function<bool()> check = [] { return QuitRequested(); };
    return check;
}

void RaiseWhenStopping()
{
    if (DatabaseStopCheck()())
        raiseStopped();
}

// SQLite rolls a journal back only when a connection that may write opens
// the file; one that may not says that it would have to.
bool SQLiteFindsHotJournal(const QString &fileName)
{
    struct stat st{};
    if (::stat(QFile::encodeName(fileName + QStringLiteral("-journal")).constData(), &st) != 0 || st.st_size == 0)
        return false;
    sqlite3 *db = nullptr;
    const auto close = qScopeGuard([&db] { sqlite3_close_v2(db); });
    if (sqlite3_open_v2(QFile::encodeName(fileName).constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                        nullptr)
        != SQLITE_OK)
        return false;
    sqlite3_extended_result_codes(db, 1);
    return sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_READONLY_ROLLBACK;
}

// Bytes 18 and 19 of the header are the file format's write and read
// versions: 1 for a rollback journal, 2 for a write-ahead log.
bool HeaderSaysRollbackMode(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(100);
    return header.size() == 100 && header.startsWith(QByteArrayLiteral("SQLite format 3\0")) && header[18] == 1
        && header[19] == 1;
}

// A free name beside Path for a file set aside.
QString SetAsideName(const QString &path)
{
    QString name = path + QStringLiteral(".set-aside");
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = path + QStringLiteral(".set-aside-%1").arg(n);
    return name;
}

TRecoveryCopy::TRecoveryCopy(const QString &fileName)
    : m_file(QFile::encodeName(fileName))
    , m_journal(m_file + "-journal")
    , m_keptFile(m_file + ".before-recovery")
    , m_keptJournal(m_journal + ".before-recovery")
{
    struct stat st{};
    if (::lstat(m_keptFile.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
        m_active = true;
        return;
    }
    if (::stat(m_file.constData(), &st) != 0 || !SQLiteFindsHotJournal(fileName))
        return;
    struct stat journalStat{};
    if (::stat(m_journal.constData(), &journalStat) != 0)
        return;
    // Without room for both copies nothing is written: the user is told
    // how much more is needed, and the file is tried again later.
    const QByteArray folder = QFile::encodeName(QFileInfo(fileName).absolutePath());
    struct statvfs disk{};
    if (::statvfs(folder.constData(), &disk) == 0) {
        const auto blocks = [&disk](off_t bytes) {
            return (quint64(bytes) + disk.f_frsize - 1) / disk.f_frsize * disk.f_frsize;
        };
        // A block's slack for each copy and a megabyte for the rollback's
        // own writes.
        const quint64 needed = blocks(st.st_size) + blocks(journalStat.st_size) + (1u << 20);
        const quint64 free = quint64(disk.f_bavail) * disk.f_frsize;
        if (free < needed) {
            const auto megabytes = [](quint64 bytes) { return QString::number((bytes + 999999) / 1000000) + " MB"; };
            QString text = Lang().Translate(QStringLiteral("Recording starts once %s more are free on the disk of "
                                                           "the database: a copy of it is kept before it is "
                                                           "recovered (%s needed, %s free)"));
            for (const QString &value : {megabytes(needed - free), megabytes(needed), megabytes(free)})
                if (const qsizetype at = text.indexOf(QStringLiteral("%s")); at >= 0)
                    text.replace(at, 2, value);
            throw ENoRoomForRecovery(text, SQLITE_FULL);
        }
    }
    // The journal first: the file's copy marks a complete pair.
    int error = copyWhole(m_journal, m_keptJournal, journalStat.st_mode);
    if (!error)
        error = copyWhole(m_file, m_keptFile, st.st_mode);
    if (error) {
        ::unlink(m_keptJournal.constData());
        if (error == EINTR)
            raiseStopped();
        if (FileFailureKind(error, true) == TFailureKind::DiskFull)
            RaiseDiskFull(fileName);
        throw ESQLiteException(Lang().Translate(QStringLiteral("The database cannot be written: %s"))
                                   .replace(QStringLiteral("%s"), FileFailureText(error, QFile::decodeName(m_keptFile), true)),
                               SQLITE_CANTOPEN);
    }
    syncFolder(folder);
    m_active = m_madeHere = true;
}

void TRecoveryCopy::Drop()
{
    if (!m_active)
        return;
    ::unlink(m_keptFile.constData());
    ::unlink(m_keptJournal.constData());
    m_active = false;
}

void TRecoveryCopy::Forget()
{
    if (m_madeHere)
        Drop();
}

QString TRecoveryCopy::PutBack()
{
    if (!m_active)
        return QString();
    m_active = false;
    // The journal goes back first: a cut here leaves the recovered file with
    // the same journal, which rolls back to the same bytes again.
    struct stat st{};
    if (::lstat(m_keptJournal.constData(), &st) == 0 && ::rename(m_keptJournal.constData(), m_journal.constData()) != 0)
        return FileFailureText(errno, QFile::decodeName(m_journal), true);
    if (::rename(m_keptFile.constData(), m_file.constData()) != 0)
        return FileFailureText(errno, QFile::decodeName(m_file), true);
    syncFolder(QFile::encodeName(QFileInfo(QFile::decodeName(m_file)).absolutePath()));
    return QString();
}

} // namespace flowtally
