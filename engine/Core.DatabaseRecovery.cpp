#include "engine/Core.DatabaseRecovery.h"

#include "engine/General.Failure.h"
#include "engine/General.Lang.h"
#include "engine/General.SQLiteDB.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace flowtally {

namespace {

// Copies From to To, through a name beside To and synced before it gets its
// own name, so a copy under To is always whole. The error number on failure.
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
    int error = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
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

// The header of a rollback journal that SQLite would roll back: a journal
// whose header was zeroed or truncated away is finished.
bool JournalIsHot(const QString &journal)
{
    static const QByteArray magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
    QFile file(journal);
    return file.open(QIODevice::ReadOnly) && file.read(8) == magic;
}

// Whether a hot journal was written for this file. A journal names no file,
// but it holds the page size and the page count of the file its write began
// on, and nearly always the first page as it was then. That page stays in
// memory for the whole write and reaches the file only when the write
// commits, with the change counter (bytes 24-27) one up: the file's first
// page is the journal's byte for byte, or its counter is one more. A file of
// another page size, or whose first page is neither, is another file; so is
// one with fewer pages than the write began with when the journal lacks the
// first page (the write never got to its end, and files only shrink there).
// True when the journal cannot be read that far: SQLite then judges it.
bool JournalIsOwn(const QString &fileName, const QString &journal)
{
    QFile file(fileName);
    QFile log(journal);
    if (!file.open(QIODevice::ReadOnly) || !log.open(QIODevice::ReadOnly))
        return true;
    const QByteArray logHeader = log.read(28);
    const QByteArray header = file.peek(100);
    if (header.size() < 100 || logHeader.size() < 28)
        return true;
    const auto be32 = [](const QByteArray &bytes, int at) { return qFromBigEndian<quint32>(bytes.constData() + at); };
    const quint32 headerPageSize = qFromBigEndian<quint16>(header.constData() + 16);
    const quint32 pageSize = headerPageSize == 1 ? 65536 : headerPageSize;
    const quint32 sectorSize = be32(logHeader, 20);
    if (be32(logHeader, 24) != pageSize)
        return false;
    if (sectorSize < 28 || sectorSize > 65536 || pageSize < 512)
        return true;
    // The records of the journal's first part: page number, page, sum.
    const qint64 record = qint64(pageSize) + 8;
    const qint64 fit = std::max<qint64>((log.size() - sectorSize) / record, 0);
    quint32 records = be32(logHeader, 8);
    if (records == 0 || records == 0xFFFFFFFFu || records > fit)
        records = quint32(fit);
    for (quint32 i = 0; i < records; ++i) {
        if (!log.seek(sectorSize + i * record))
            break;
        const QByteArray number = log.read(4);
        if (number.size() < 4)
            break;
        if (be32(number, 0) != 1)
            continue;
        const QByteArray before = log.read(pageSize);
        const QByteArray now = file.read(pageSize);
        if (before.size() < qsizetype(pageSize) || now.size() < qsizetype(pageSize))
            return true;
        return now == before || be32(now, 24) == be32(before, 24) + 1;
    }
    return file.size() >= qint64(be32(logHeader, 12)) * pageSize;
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
    if (!JournalIsHot(QFile::decodeName(m_journal)) || ::stat(m_file.constData(), &st) != 0)
        return;
    // The journal first: the file's copy marks a complete pair.
    struct stat journalStat{};
    const mode_t journalMode = ::stat(m_journal.constData(), &journalStat) == 0 ? journalStat.st_mode : 0600;
    int error = copyWhole(m_journal, m_keptJournal, journalMode);
    if (!error)
        error = copyWhole(m_file, m_keptFile, st.st_mode);
    if (error) {
        ::unlink(m_keptJournal.constData());
        if (FileFailureKind(error, true) == TFailureKind::DiskFull)
            RaiseDiskFull(fileName);
        throw ESQLiteException(Lang().Translate(QStringLiteral("The database cannot be written: %s"))
                                   .replace(QStringLiteral("%s"), FileFailureText(error, QFile::decodeName(m_keptFile), true)),
                               SQLITE_CANTOPEN);
    }
    syncFolder(QFile::encodeName(QFileInfo(fileName).absolutePath()));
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
