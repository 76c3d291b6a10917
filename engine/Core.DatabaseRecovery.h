#pragma once
// The files beside the database that its opening looks at before SQLite
// does: a folder or file the user made read-only, a disk without room, and a
// hot journal, which is copied before SQLite rolls it back (so that a file
// failing its check afterwards gets its bytes back) and is told apart from a
// journal that another copy of the file left at its path.
#include <QByteArray>
#include <QString>

namespace flowtally {

// A folder or file's name and the system's word for a refused write.
QString ReadOnlyText(const QByteArray &path);
// Whether the database cannot be written into the folder: the user took its
// write permission away, or this user may not write there at all.
bool FolderIsReadOnly(const QByteArray &folder);
// Raises ESQLiteException (SQLITE_READONLY) naming the read-only folder.
[[noreturn]] void RaiseReadOnlyFolder(const QByteArray &folder);
// Raises when the file's folder or the file itself is read-only, before
// SQLite would roll back a journal there or fail half-way.
void RefuseReadOnly(const QString &fileName);
// Raises ESQLiteException (SQLITE_FULL): no room left on the file's disk.
[[noreturn]] void RaiseDiskFull(const QString &fileName);
// Whether the journal has the header of one that SQLite rolls back.
bool JournalIsHot(const QString &journal);
// Whether a hot journal was written for this file (true when it cannot be
// told).
bool JournalIsOwn(const QString &fileName, const QString &journal);
// A free name beside Path for a file set aside.
QString SetAsideName(const QString &path);

// A copy of a database file and of the hot journal beside it, taken before
// SQLite rolls the journal back. SQLite cannot tell a journal of the file
// from one another copy of it left there (a backup put in the file's place
// after a crash): a journal that was not the file's own makes a damaged file
// of a healthy one. The copies stay until the recovered file has passed its
// check; a file that fails it gets its bytes and its journal back. Copies
// found at the start are those of a recovery that was cut short before its
// check: they are the state before it, and are used as such.
class TRecoveryCopy
{
public:
    // Copies the file and its journal when the journal is hot (raises when
    // that cannot be done: a full disk raises as RaiseDiskFull).
    explicit TRecoveryCopy(const QString &fileName);
    TRecoveryCopy(const TRecoveryCopy &) = delete;
    TRecoveryCopy &operator=(const TRecoveryCopy &) = delete;

    // There are copies to put back.
    bool Active() const { return m_active; }
    // The file passed its check: the copies go.
    void Drop();
    // Nothing was rolled back (another program held the file): copies made
    // now go, those of an earlier start stay.
    void Forget();
    // The file and its journal as they were before the recovery, byte for
    // byte. The error text of a step that failed (empty when none did).
    QString PutBack();

private:
    QByteArray m_file;
    QByteArray m_journal;
    QByteArray m_keptFile;
    QByteArray m_keptJournal;
    bool m_active = false;
    bool m_madeHere = false;
};

} // namespace flowtally
