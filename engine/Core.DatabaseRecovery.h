#pragma once
// The files beside the database that its opening looks at before SQLite
// does: a folder or file the user made read-only, a disk without room, and a
// hot journal, which is copied before SQLite rolls it back, so that a file
// failing its check afterwards gets its bytes back. Whether a journal is hot
// and what it holds is SQLite's to judge, never the program's.
#include "engine/General.SQLiteDB.h"

#include <QByteArray>
#include <QString>

#include <functional>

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
// Whether SQLite will roll back the journal beside the file when it opens
// it for writing: SQLite itself is asked, on a read-only connection.
bool SQLiteFindsHotJournal(const QString &fileName);
// Whether the file's header says it is kept with a rollback journal (the
// mode the program writes it in): a write-ahead log beside such a file was
// never its own.
bool HeaderSaysRollbackMode(const QString &fileName);
// Raises ESQLiteException (SQLITE_INTERRUPT) when the program is ending.
void RaiseWhenStopping();
// What tells the database's long work at the start (copies, checks) that
// the program is ending; QuitRequested() unless a test puts another here.
std::function<bool()> &DatabaseStopCheck();
// A free name beside Path for a file set aside.
QString SetAsideName(const QString &path);

// The disk has too little room for the copies a recovery keeps: the text
// says how much more is needed (SQLITE_FULL).
class ENoRoomForRecovery : public ESQLiteException
{
public:
    using ESQLiteException::ESQLiteException;
};

// A copy of a database file and of the hot journal beside it, taken before
// SQLite rolls the journal back. A hot journal belongs to a write that never
// committed, and rolling it back is the recovery SQLite promises; the copies
// stay only until the recovered file has passed its full check, and go
// without a word then. A file that fails the check (a journal that was not
// the file's own makes a damaged file of a healthy one) gets its bytes and
// its journal back. Copies found at the start are those of a
// recovery that was cut short before its check: they are the state before
// it, and are used as such. Copying and comparing end at a stop
// (DatabaseStopCheck), raising SQLITE_INTERRUPT with the file untouched.
class TRecoveryCopy
{
public:
    // Copies the file and its journal when SQLite finds the journal hot.
    // Raises when that cannot be done; a disk without room for the copies
    // raises SQLITE_FULL saying how much more room is needed, before
    // anything is written.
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
