/*
 * Wraps one SQLite connection and turns its failures into ESQLiteException. SQL runs by three
 * routes: ExecSQL for statements without results, QueryTable and TableCell for a whole result held
 * in memory, and Prepare, the Bind and Get calls, Next and CloseQuery for one current statement.
 * That statement, its column and parameter maps and the loaded table are state of the object, so
 * one query has to be closed before the next is prepared. Backups and restores work on a temporary
 * copy and touch the real target last. TSQLiteDBEx adds a lock, and the calls that test
 * CheckAccess then refuse a thread that does not hold it.
 */
#include "engine/General.SQLiteDB.h"

#include "engine/General.Cancel.h"
#include "engine/General.Failure.h"
#include "engine/General.Lang.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <sqlite3.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace flowtally {

namespace {

// Indexed directly by SQLite's primary result code, so the order is fixed: entry 0 is SQLITE_OK,
// entry 5 SQLITE_BUSY, entry 23 SQLITE_AUTH.
constexpr const char *kErrorTexts[] = {
    "Successful result",
    "SQL error or missing database",
    "An internal logic error in SQLite",
    "Access permission denied",
    "Callback routine requested an abort",
    "The database file is locked",
    "A table in the database is locked",
    "A malloc() failed",
    "Attempt to write a readonly database",
    "Operation terminated by sqlite_interrupt()",
    "Disk I/O error occurred",
    "The database disk image is malformed",
    "(Internal Only) Table or record not found",
    "Insertion failed because database is full",
    "Unable to open the database file",
    "Database lock protocol error",
    "(Internal Only) Database table is empty",
    "The database schema changed",
    "Too much data for one row of a table",
    "Abort due to constraint violation",
    "Data type mismatch",
    "Library used incorrectly",
    "Used OS features not supported on host",
    "Authorization denied",
};

// Fills with zeros up to the width and never cuts: 7 at width 2 gives "07", 123 at width 2 stays
// "123".
QString pad(int value, int width)
{
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

// Reads a fixed-width decimal field of a stored date or time and throws EConvertError unless it is
// a plain number.
int field(const QString &text, int pos, int len)
{
    // Positions are 1-based as in the stored forms' description.
    const QString part = text.mid(pos - 1, len);
    bool ok = false;
    const int v = part.toInt(&ok, 10);
    // toInt alone would take a sign or surrounding spaces, so "+5" or " 5" would pass as a month.
    // An empty part, from a text that is too short, fails through ok.
    if (!ok || part.startsWith(QLatin1Char('+')) || part.startsWith(QLatin1Char('-')) || part.contains(QLatin1Char(' ')))
        throw EConvertError(QStringLiteral("\"%1\" is not a valid integer value").arg(part));
    return v;
}

// Locale-aware comparison for the "USER" collations; one collator per thread.
int collate(void *arg, int len1, const void *p1, int len2, const void *p2)
{
    // The user data given at registration selects the rule: non-null for USER, null for
    // USERNOCASE.
    const bool caseSensitive = arg != nullptr;
    // Each thread builds its collators on its first comparison and keeps them, which spares the
    // set-up for every pair of values and shares no collator between threads.
    thread_local QCollator sensitive = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseSensitive);
        return c;
    }();
    thread_local QCollator insensitive = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    // SQLite passes byte lengths and does not promise a terminating zero, so the length must be
    // used.
    const QString a = QString::fromUtf8(static_cast<const char *>(p1), len1);
    const QString b = QString::fromUtf8(static_cast<const char *>(p2), len2);
    const int r = (caseSensitive ? sensitive : insensitive).compare(a, b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Backs uupper and ulower. SQLite's built-in upper and lower change ASCII letters only; these
// follow the default QLocale for the whole of Unicode.
void caseFunction(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    // NULL stays NULL, as with SQLite's own text functions, rather than becoming an empty text.
    if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const bool upper = sqlite3_user_data(ctx) != nullptr;
    // The text is fetched before its byte count: sqlite3_value_text may convert the value to
    // UTF-8, and the count must be that of the converted form.
    const auto *raw = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const QString text = QString::fromUtf8(raw, sqlite3_value_bytes(argv[0]));
    const QLocale locale;
    const QByteArray out = (upper ? locale.toUpper(text) : locale.toLower(text)).toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because the array is gone when this function
    // returns.
    sqlite3_result_text(ctx, out.constData(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

int sentinel = 1; // non-null user data marks "case-sensitive" / "upper"

} // namespace

// Compares primary codes. Open keeps extended codes off, so a variant such as SQLITE_BUSY_SNAPSHOT
// arrives here as SQLITE_BUSY.
bool ESQLiteException::IsLocked() const
{
    return m_code == SQLITE_BUSY || m_code == SQLITE_LOCKED;
}

bool ESQLiteException::IsDiskFull() const
{
    return m_code == SQLITE_FULL;
}

bool ESQLiteException::IsInterrupted() const
{
    return m_code == SQLITE_INTERRUPT;
}

void RemoveLeftoverJournal(const QString &fileName)
{
    // A rollback journal or write-ahead log beside the path belongs to the
    // file that was there before (or to another file altogether): SQLite
    // would play it into whatever file is put at the path next.
    for (const char *suffix : {"-journal", "-wal"}) {
        const QByteArray path = QFile::encodeName(fileName) + suffix;
        // A missing journal is the usual case and no error. Any other failure throws, so that
        // BackupTo stops before it renames the new file into place.
        if (::unlink(path.constData()) != 0 && errno != ENOENT)
            throw ESQLiteException(FileFailureText(errno, QFile::decodeName(path), false));
    }
}

QString SQLiteErrorText(int code)
{
    // The table ends at 23, so a code such as 26 (SQLITE_NOTADB) falls through to the numbered
    // text at the end. ROW and DONE, 100 and 101, are handled apart.
    if (code >= 0 && code < static_cast<int>(std::size(kErrorTexts)))
        return QString::fromLatin1(kErrorTexts[code]);
    if (code == SQLITE_ROW)
        return QStringLiteral("sqlite_step() has another row ready");
    if (code == SQLITE_DONE)
        return QStringLiteral("sqlite_step() has finished executing");
    return QStringLiteral("Unknown DB error (%1)").arg(code);
}

// Year first and zero-filled, so for four-digit years the order of the texts is the order of the
// days.
QString SQLiteDateText(DayTime value)
{
    const QDate d = value.date();
    return pad(d.year(), 4) + QLatin1Char('-') + pad(d.month(), 2) + QLatin1Char('-') + pad(d.day(), 2);
}

// The day fraction is turned into milliseconds, then whole seconds. 12:34:56 is second 45296:
// 45296 / 3600 = 12, 45296 / 60 % 60 = 34, 45296 % 60 = 56. The added thousandth of a millisecond
// matters because the product may come out as 45295999.9999, which would otherwise be cut to
// 12:34:55.
QString SQLiteTimeText(DayTime value)
{
    // Milliseconds are dropped, never rounded up into the next second.
    const qint64 ms = static_cast<qint64>(value.timePart() * 86400000.0 + 1e-3);
    // A fraction just below a full day could reach 86400 seconds and print "24:00:00"; the cap
    // keeps it at 23:59:59.
    const int secs = static_cast<int>(std::min<qint64>(ms / 1000, 86399));
    return pad(secs / 3600, 2) + QLatin1Char(':') + pad(secs / 60 % 60, 2) + QLatin1Char(':') + pad(secs % 60, 2);
}

QString SQLiteDateTimeText(DayTime value)
{
    return SQLiteDateText(value) + QLatin1Char(' ') + SQLiteTimeText(value);
}

// Takes "2024-03-05" (10 characters) or "2024-03-05 12:34:56" (19). Another length, an empty text
// included, gives a default DayTime without an error, while a bad digit field throws. The
// separators are skipped and not compared.
DayTime SQLiteParseDateTime(const QString &text)
{
    if (text.size() != 19 && text.size() != 10)
        return DayTime();
    const DayTime date = DayTime::encodeDate(field(text, 1, 4), field(text, 6, 2), field(text, 9, 2));
    if (text.size() == 10)
        return date;
    const DayTime time = DayTime::encodeTime(field(text, 12, 2), field(text, 15, 2), field(text, 18, 2));
    // The time counts away from zero on both sides of day 0 (1899-12-30). Noon on 1899-12-29 is
    // therefore -1.5; adding the half day instead would give -0.5, which belongs to another day.
    return DayTime(date.value() < 0 ? date.value() - time.value() : date.value() + time.value());
}

// Takes "12:34:56" or "12:34:56.789"; the milliseconds start at position 10. Another length gives
// a default DayTime. SQLiteTimeText writes the short form only.
DayTime SQLiteParseTime(const QString &text)
{
    if (text.size() != 8 && text.size() != 12)
        return DayTime();
    const int ms = text.size() == 12 ? field(text, 10, 3) : 0;
    return DayTime::encodeTime(field(text, 1, 2), field(text, 4, 2), field(text, 7, 2), ms);
}

// ---------------------------------------------------------------------------

TSQLiteDB::TSQLiteDB(const QString &fileName) : m_fileName(fileName)
{
    Open(fileName);
}

// Only records the name. Open has to run before anything that needs the connection.
TSQLiteDB::TSQLiteDB(const QString &fileName, DeferOpen) : m_fileName(fileName) {}

TSQLiteDB::~TSQLiteDB()
{
    // Table and statements go before the connection. With a statement still alive,
    // sqlite3_close_v2 would only mark the connection for closing and keep the file open.
    FreeTable();
    if (m_stmt)
        sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    CloseConnection();
}

// Creates the file when it does not exist. m_db is set only after success, so a failed open leaves
// no half-open handle in the object.
void TSQLiteDB::Open(const QString &fileName)
{
    m_fileName = fileName;
    sqlite3 *db = nullptr;
    const QByteArray path = fileName.toUtf8();
    const int rc = sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. It carries the message and
        // must still be closed, here, because the destructor does not run when the constructor
        // throws. Closing a null handle does nothing.
        const QString msg = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString();
        sqlite3_close_v2(db);
        throw ESQLiteException(msg.isEmpty() ? SQLiteErrorText(rc) : SQLiteErrorText(rc) + QStringLiteral(": ") + msg);
    }
    // With extended codes off, results are primary codes that fit kErrorTexts and the comparisons
    // in ESQLiteException.
    sqlite3_extended_result_codes(db, 0);
    m_db = db;
    RegisterCollations(db);
    RegisterFunctions(db);
}

// Frees the writing statements that CloseQuery kept for reuse. The current statement is not among
// them, since Prepare takes it off the list.
void TSQLiteDB::FinalizeIdle() noexcept
{
    for (sqlite3_stmt *stmt : m_idle)
        sqlite3_finalize(stmt);
    m_idle.clear();
}

// Can be called twice, as the handle is cleared. The current statement is left to the caller,
// which has to finalize it first.
void TSQLiteDB::CloseConnection() noexcept
{
    FinalizeIdle();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// Collations belong to the connection and not to the file, so each connection that sorts by them
// or rebuilds an index using them needs this call, as the target in BackupTo does.
void TSQLiteDB::RegisterCollations(sqlite3 *db)
{
    sqlite3_create_collation(db, "USER", SQLITE_UTF8, &sentinel, collate);
    sqlite3_create_collation(db, "USERNOCASE", SQLITE_UTF8, nullptr, collate);
}

// The deterministic flag promises the same result for the same argument, which lets SQLite use the
// functions in indexes and evaluate constant calls once.
void TSQLiteDB::RegisterFunctions(sqlite3 *db)
{
    sqlite3_create_function(db, "uupper", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &sentinel, caseFunction, nullptr, nullptr);
    sqlite3_create_function(db, "ulower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, caseFunction, nullptr, nullptr);
}

// Has to follow the failing call directly: sqlite3_errmsg describes the connection's most recent
// call, and another one between them would replace the text.
void TSQLiteDB::Check(int result)
{
    if (result == SQLITE_OK || result == SQLITE_ROW || result == SQLITE_DONE)
        return;
    const QString msg = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString();
    throw ESQLiteException(SQLiteErrorText(result) + QStringLiteral(": ") + msg, result);
}

// Zero or less removes the handler, so a locked database answers SQLITE_BUSY at once. SQLite keeps
// the pointer to this object for later calls to BusyWait.
void TSQLiteDB::SetBusyTimeout(int milliseconds)
{
    m_busyTimeoutMs = std::max(0, milliseconds);
    Check(sqlite3_busy_handler(m_db, milliseconds > 0 ? &TSQLiteDB::BusyWait : nullptr, this));
}

// SQLite calls this while a lock blocks it; Count is how often it has already been called for the
// same lock. Returning 1 tries again, returning 0 gives up with SQLITE_BUSY.
int TSQLiteDB::BusyWait(void *Self, int Count)
{
    // SQLite's own steps: short at first, then a tenth of a second.
    static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    constexpr int kSteps = int(std::size(kDelays));
    const int timeout = static_cast<TSQLiteDB *>(Self)->m_busyTimeoutMs.load();
    // The time spent so far is derived from Count and not measured. The twelve steps add up to 328
    // ms and each later call adds 100, so Count 18 means 328 + 6 * 100 = 928 ms.
    int waited = 0;
    for (int i = 0; i < std::min(Count, kSteps); ++i)
        waited += kDelays[i];
    if (Count > kSteps)
        waited += (Count - kSteps) * kDelays[kSteps - 1];
    // The last wait is shortened to what is left. With a timeout of 1000, Count 18 waits 72 ms; at
    // Count 19 the sum is 1028, the rest is negative and the wait ends.
    const int delay = std::min(Count < kSteps ? kDelays[Count] : kDelays[kSteps - 1], timeout - waited);
    if (delay <= 0)
        return 0;
    // Without a cancel object on this thread there is nothing to watch, and a plain sleep will do.
    if (!CurrentTransferCancel()) {
        usleep(useconds_t(delay) * 1000);
        return 1;
    }
    if (TransferCancelled())
        return 0;
    // Polling the cancel descriptors ends the wait as soon as one becomes readable, so a cancel
    // need not sit out the delay.
    int descriptors[2];
    const int count = TransferCancelDescriptors(descriptors);
    pollfd fds[2];
    for (int i = 0; i < count; ++i)
        fds[i] = {descriptors[i], POLLIN, 0};
    if (count == 0)
        usleep(useconds_t(delay) * 1000);
    else
        poll(fds, nfds_t(count), delay);
    // poll may return for a timeout, a signal or a cancel; only the cancel state decides whether
    // SQLite tries again.
    return TransferCancelled() ? 0 : 1;
}

// The text may hold several statements; SQLite runs them in turn and stops at the first error.
// Result rows are dropped. The current prepared statement is not touched.
void TSQLiteDB::ExecSQL(const QString &sql)
{
    CheckAccess();
    char *err = nullptr;
    const QByteArray text = sql.toUtf8();
    const int rc = sqlite3_exec(m_db, text.constData(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        QString message = SQLiteErrorText(rc);
        // SQLite allocates this message, so it is copied and freed before the throw.
        if (err) {
            message += QStringLiteral(": ") + QString::fromUtf8(err);
            sqlite3_free(err);
        }
        throw ESQLiteException(message, rc);
    }
}

// A plain BEGIN takes no lock on the file yet; the first read or write does, so a busy database
// shows up there and not here.
void TSQLiteDB::BeginTransaction()
{
    ExecSQL(QStringLiteral("BEGIN"));
    m_inTransaction = true;
}

void TSQLiteDB::Commit()
{
    ExecSQL(QStringLiteral("COMMIT"));
    // Reached only when COMMIT succeeded. A busy COMMIT leaves the transaction open, and the flag
    // then still says so.
    m_inTransaction = false;
}

void TSQLiteDB::Rollback()
{
    ExecSQL(QStringLiteral("ROLLBACK"));
    m_inTransaction = false;
}

// Work commits as a whole or not at all. Inside a transaction already begun it just joins: nothing
// is committed here, and an exception passes on to the outer call, which rolls everything back.
void TSQLiteDB::RunInTransaction(const std::function<void()> &Work)
{
    if (InTransaction()) {
        Work();
        return;
    }
    BeginTransaction();
    try {
        Work();
        Commit();
    } catch (...) {
        // A failed rollback is swallowed so that the caller gets the original error. SQLite may
        // have ended the transaction itself, for example on a full disk, and ROLLBACK then reports
        // that none is active.
        try {
            Rollback();
        } catch (...) {
        }
        throw;
    }
}

int TSQLiteDB::GetUserVersion()
{
    QueryTable(QStringLiteral("PRAGMA user_version"));
    // Cell 0 is the column title, so the value is cell 1. The call replaces any table the caller
    // had loaded.
    const int v = TableCell(1).toInt();
    FreeTable();
    return v;
}

void TSQLiteDB::SetUserVersion(int version)
{
    ExecSQL(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

qint64 TSQLiteDB::ChangedRows()
{
    CheckAccess();
    // Counts the rows of the latest INSERT, UPDATE or DELETE on this connection, so it has to be
    // read before the next one runs.
    return sqlite3_changes64(m_db);
}

// Loads the whole result as texts and holds it until FreeTable or the next QueryTable. Meant for
// results that fit in memory.
void TSQLiteDB::QueryTable(const QString &sql)
{
    CheckAccess();
    FreeTable();
    char *err = nullptr;
    const QByteArray text = sql.toUtf8();
    const int rc = sqlite3_get_table(m_db, text.constData(), &m_table, &m_tableRows, &m_tableColumns, &err);
    if (rc != SQLITE_OK) {
        // Cleared on failure so that TableCell answers empty and FreeTable has nothing to release.
        m_table = nullptr;
        m_tableRows = m_tableColumns = 0;
        QString message = SQLiteErrorText(rc);
        if (err) {
            message += QStringLiteral(": ") + QString::fromUtf8(err);
            sqlite3_free(err);
        }
        throw ESQLiteException(message, rc);
    }
}

QString TSQLiteDB::TableCell(int index)
{
    // Cells run row by row with the titles as row 0. Three rows of two columns make (3 + 1) * 2 =
    // 8 cells: 0 and 1 are titles, and the first data row starts at 2.
    const int cells = (m_tableRows + 1) * m_tableColumns;
    // An SQL NULL is a null pointer in the table and reads as an empty text, just like an index
    // out of range.
    if (!m_table || index < 0 || index >= cells || !m_table[index])
        return QString();
    return QString::fromUtf8(m_table[index]);
}

void TSQLiteDB::FreeTable()
{
    if (m_table)
        sqlite3_free_table(m_table);
    m_table = nullptr;
    m_tableRows = m_tableColumns = 0;
}

void TSQLiteDB::BackupTo(const QString &fileName, bool vacuum)
{
    // The copy is made in a temporary file beside the target and renamed over
    // it only once complete, so a failed backup never destroys an older one.
    // The open file itself is never a target: the copy would replace it under
    // the connection and every later write would fail.
    if (const char *live = sqlite3_db_filename(m_db, "main"); live && *live) {
        // Device and inode are compared instead of names, so another spelling of the path or a
        // link to the open database is recognised too. A target that does not exist yet cannot
        // match, as stat fails.
        struct stat targetStat {};
        struct stat liveStat {};
        if (::stat(QFile::encodeName(fileName).constData(), &targetStat) == 0 && ::stat(live, &liveStat) == 0
            && targetStat.st_dev == liveStat.st_dev && targetStat.st_ino == liveStat.st_ino)
            throw ESQLiteException(
                Lang().Translate(QStringLiteral("A backup cannot be written over the database in use: %s"))
                    .replace(QStringLiteral("%s"), fileName));
    }
    const QFileInfo target(fileName);
    // lstat looks at the name itself. Folders, devices and pipes are refused; a symbolic link
    // passes, and the rename later replaces the link, not the file it points to.
    struct stat st {};
    if (::lstat(QFile::encodeName(fileName).constData(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw ESQLiteException(Lang().Translate(QStringLiteral("Only a regular file can be used: %s"))
                                   .replace(QStringLiteral("%s"), fileName));
    // The temporary file lies in the target's folder because rename works only within one file
    // system.
    QTemporaryFile temp(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX"));
    if (!temp.open())
        throw ESQLiteException(FileFailureText(temp, fileName, true));
    // Closes the handle but keeps the empty file for SQLite to fill. Until auto-removal is
    // switched off at the end, each throw below also deletes it.
    temp.close();

    sqlite3 *dest = nullptr;
    const QByteArray path = QFile::encodeName(temp.fileName());
    int rc = sqlite3_open_v2(path.constData(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The message lives in the connection, so it is copied before the connection is closed.
    auto fail = [&](int code) {
        const QString msg = dest ? QString::fromUtf8(sqlite3_errmsg(dest)) : QString();
        sqlite3_close_v2(dest);
        throw ESQLiteException(SQLiteErrorText(code) + QStringLiteral(": ") + msg);
    };
    if (rc != SQLITE_OK)
        fail(rc);
    // VACUUM rebuilds the indexes, and one that uses USER or USERNOCASE needs the collation on
    // this connection as well.
    RegisterCollations(dest);
    sqlite3_backup *backup = sqlite3_backup_init(dest, "main", m_db, "main");
    if (!backup)
        fail(sqlite3_errcode(dest));
    // -1 copies all pages in a single step, so a busy or locked answer is a failure here and is
    // not retried.
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE && rc != SQLITE_OK)
        fail(rc);
    // Works on the copy alone, packing it and dropping its free pages; the open database stays as
    // it is.
    if (vacuum) {
        char *err = nullptr;
        rc = sqlite3_exec(dest, "VACUUM", nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            QString message = SQLiteErrorText(rc);
            if (err) {
                message += QStringLiteral(": ") + QString::fromUtf8(err);
                sqlite3_free(err);
            }
            sqlite3_close_v2(dest);
            throw ESQLiteException(message);
        }
    }
    // Unlike sqlite3_close_v2, this reports a connection that is still in use, so an unfinished
    // copy is not renamed into place.
    rc = sqlite3_close(dest);
    if (rc != SQLITE_OK)
        fail(rc);
    // Done last before the rename: until the copy is complete, the older backup keeps its journal.
    RemoveLeftoverJournal(fileName);
    if (::rename(path.constData(), QFile::encodeName(fileName).constData()) != 0)
        throw ESQLiteException(FileFailureText(errno, fileName, true));
    temp.setAutoRemove(false);
}

namespace {

// An SQLite connection closed at the end of its scope.
struct TConnection
{
    // Stays null until sqlite3_open_v2 fills it. A failed open may fill it too, and the destructor
    // then closes that handle as well.
    sqlite3 *db = nullptr;
    TConnection() = default;
    TConnection(const TConnection &) = delete;
    TConnection &operator=(const TConnection &) = delete;
    ~TConnection() { sqlite3_close_v2(db); }
    QString Error() const { return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString(); }
};

// Passes the code along with the text, so that IsLocked and IsDiskFull work on the exception.
[[noreturn]] void Raise(int code, const QString &detail)
{
    throw ESQLiteException(detail.isEmpty() ? SQLiteErrorText(code) : SQLiteErrorText(code) + QStringLiteral(": ") + detail,
                           code);
}

// The first column of the first row of Sql; raises the engine's error.
QString Scalar(sqlite3 *db, const char *sql)
{
    // A query without rows and a NULL value both give an empty text and no error.
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    QString out;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            out = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
            rc = SQLITE_OK;
        } else if (rc == SQLITE_DONE) {
            rc = SQLITE_OK;
        }
    }
    // Copied while the failed statement still exists, before the finalize. After a failed prepare
    // the statement is null, and finalizing that does nothing.
    const QString message = rc == SQLITE_OK ? QString() : QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    if (rc != SQLITE_OK)
        Raise(rc, message);
    return out;
}

// Copies every page of From into To in the backup's one transaction: on any
// failure that transaction is rolled back and To keeps what it had.
void CopyPages(sqlite3 *To, sqlite3 *From)
{
    sqlite3_backup *backup = sqlite3_backup_init(To, "main", From, "main");
    if (!backup)
        Raise(sqlite3_errcode(To), QString::fromUtf8(sqlite3_errmsg(To)));
    const int rc = sqlite3_backup_step(backup, -1);
    // Finishing comes before the error test: it ends the backup, rolls an incomplete one back and
    // releases both connections.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE && rc != SQLITE_OK)
        Raise(rc, QString::fromUtf8(sqlite3_errstr(rc)));
}

} // namespace

void TSQLiteDB::RestoreFrom(const QString &fileName)
{
    // The chosen file is checked, copied to a temporary file and brought up
    // to date there; only a copy that passed every step is copied into the
    // open connection, in one transaction. Any failure before that leaves the
    // live file as it was, byte for byte.
    const QByteArray path = QFile::encodeName(fileName);
    // Declared outside the first block because the name is needed after the temporary file object
    // and the first connection are gone.
    QString copyName;
    {
        TConnection src;
        // Read-only, and SQLITE_OPEN_NOFOLLOW refuses a path that is a symbolic link.
        int rc = sqlite3_open_v2(path.constData(), &src.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc != SQLITE_OK)
            Raise(rc, src.Error());
        const QString version = Scalar(src.db, "PRAGMA user_version");
        // A file that is to be upgraded is checked in full (an index that no
        // longer matches its table passes the quick check, and the upgrade
        // would build on it).
        const QString check =
            Scalar(src.db, version.toInt() < MaxSchemaVersion() ? "PRAGMA integrity_check" : "PRAGMA quick_check");
        // A sound file answers with the single row "ok"; otherwise the first row describes the
        // first problem and becomes the detail of the error.
        if (check != QLatin1String("ok"))
            Raise(SQLITE_CORRUPT, check);

        // The copy lives beside the database (the private data folder).
        const QString live = QString::fromUtf8(sqlite3_db_filename(m_db, "main"));
        // A database in memory has no file name, so its copy goes to the system's temporary
        // folder.
        const QString folder = live.isEmpty() ? QDir::tempPath() : QFileInfo(live).absolutePath();
        QTemporaryFile temp(folder + QStringLiteral("/.restore.XXXXXX"));
        // The file must outlive this object, which ends with the block; the scope guard below
        // takes over its removal.
        temp.setAutoRemove(false);
        if (!temp.open())
            Raise(SQLITE_CANTOPEN, temp.errorString());
        copyName = temp.fileName();
        temp.close();
    }
    // The copy and its journal go whatever happens.
    const auto removeCopy = qScopeGuard([&copyName] {
        QFile::remove(copyName);
        QFile::remove(copyName + QStringLiteral("-journal"));
    });
    {
        // A block of its own, so that both connections are closed before PrepareRestoreCopy works
        // on the file by its name.
        TConnection src;
        TConnection copy;
        int rc = sqlite3_open_v2(path.constData(), &src.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc != SQLITE_OK)
            Raise(rc, src.Error());
        rc = sqlite3_open_v2(QFile::encodeName(copyName).constData(), &copy.db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc != SQLITE_OK)
            Raise(rc, copy.Error());
        CopyPages(copy.db, src.db);
    }
    PrepareRestoreCopy(copyName);

    // Declared after the guard and therefore destroyed before it: the copy is closed by the time
    // its file is removed.
    TConnection copy;
    int rc = sqlite3_open_v2(QFile::encodeName(copyName).constData(), &copy.db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK)
        Raise(rc, copy.Error());
    // The loaded table and the current statement belong to the old content, and a statement still
    // reading would make SQLite refuse this connection as a backup target. Idle statements may
    // stay: they were reset, and SQLite prepares them anew when the schema has changed.
    FreeTable();
    if (m_stmt) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        m_paramIndexes.clear();
        m_columnNames.clear();
        m_columnLookup.clear();
    }
    CopyPages(m_db, copy.db);
    InitSchema();
}

void TSQLiteDB::CheckWritable()
{
    CheckAccess();
    // Autocommit is off inside a transaction. The BEGIN below would fail there, and the ROLLBACK
    // after it would undo the caller's work.
    if (sqlite3_get_autocommit(m_db) == 0)
        throw ESQLiteException(QStringLiteral("The write check cannot run inside a transaction"));
    // A write of the version it already has, undone: it needs the file and
    // its folder (for the journal) to be writable.
    const QByteArray write = "BEGIN; PRAGMA user_version = " + Scalar(m_db, "PRAGMA user_version").toUtf8();
    char *err = nullptr;
    const int rc = sqlite3_exec(m_db, write.constData(), nullptr, nullptr, &err);
    QString message;
    if (err) {
        message = QString::fromUtf8(err);
        sqlite3_free(err);
    }
    // Runs after success as well as after a failed write. The test leaves out the case where BEGIN
    // itself failed and there is nothing to undo.
    if (sqlite3_get_autocommit(m_db) == 0)
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    // Busy is another connection at work: the file can be written later.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
        throw ESQLiteException(Lang().Translate(QStringLiteral("The database cannot be written: %s"))
                                   .replace(QStringLiteral("%s"), message.isEmpty() ? SQLiteErrorText(rc) : message),
                               rc);
}

// Makes a statement current, reusing an idle one with exactly the same text. CloseQuery has to
// come first: the previous statement is not released here, and the column names are appended to
// the list.
void TSQLiteDB::Prepare(const QString &sql)
{
    CheckAccess();
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt *stmt = nullptr;
    // Searched from the newest, as a repeated write is most likely the one closed last.
    for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
        if (text == sqlite3_sql(*it)) {
            stmt = *it;
            // A reverse iterator's base lies one element further on, so the next one's base is the
            // element just found. Off the list, the statement belongs to m_stmt alone.
            m_idle.erase(std::next(it).base());
            break;
        }
    }
    // The length includes the terminating zero, which spares SQLite a copy of the text. An empty
    // text or a mere comment succeeds with a null statement.
    if (!stmt)
        Check(sqlite3_prepare_v2(m_db, text.constData(), static_cast<int>(text.size()) + 1, &stmt, nullptr));
    m_stmt = stmt;
    m_paramIndexes.clear();
    const int n = stmt ? sqlite3_column_count(stmt) : 0;
    for (int i = 0; i < n; ++i) {
        const QString name = QString::fromUtf8(sqlite3_column_name(stmt, i));
        const QString key = name.toCaseFolded();
        // The first of several equal names wins: in "SELECT a.id, b.id" the name "id" finds column
        // 0. Case folding makes "ID" find it too.
        if (!m_columnLookup.contains(key))
            m_columnLookup.insert(key, static_cast<int>(m_columnNames.size()));
        m_columnNames.append(name);
    }
}

// True while there is a row to read. Callers stop at the first false, since a further step would
// start the statement over.
bool TSQLiteDB::Next()
{
    CheckAccess();
    if (!m_stmt)
        return false;
    // A failed step is the database's error, never the end of the rows: a
    // sum that overflows must not look like a shorter result.
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE)
        Check(rc);
    return false;
}

// For statements without result rows. The reset makes the statement ready for new values but keeps
// the old ones, so a parameter not bound again writes the previous row's value.
void TSQLiteDB::ExecPrepared()
{
    CheckAccess();
    Check(sqlite3_step(m_stmt));
    Check(sqlite3_reset(m_stmt));
}

// Rewinds to before the first row and keeps the bound values.
void TSQLiteDB::ResetStatement()
{
    CheckAccess();
    Check(sqlite3_reset(m_stmt));
}

void TSQLiteDB::CloseQuery()
{
    CheckAccess();
    sqlite3_stmt *stmt = m_stmt;
    // The object's state is cleared before anything can throw, so it is ready for the next Prepare
    // even when the last step's error is raised below.
    m_stmt = nullptr;
    m_paramIndexes.clear();
    m_columnNames.clear();
    m_columnLookup.clear();
    if (!stmt)
        return;
    // Reset reports the last step's error as finalize would; only a writing
    // statement that ended well is kept for reuse, with its values cleared.
    // Queries are not kept: their columns are read when they are prepared,
    // and a kept one would show the columns of a table since changed.
    const int rc = sqlite3_reset(stmt);
    // A column count above zero marks a query. The statement is finalized before Check may throw,
    // so it is released either way.
    if (rc != SQLITE_OK || !m_db || sqlite3_column_count(stmt) > 0) {
        sqlite3_finalize(stmt);
        Check(rc);
        return;
    }
    // Otherwise a later user of the same text would inherit values it did not bind, and large
    // texts would stay in memory.
    sqlite3_clear_bindings(stmt);
    // Statements are added at the end, so the front is the one unused for longest.
    if (m_idle.size() >= kIdleStatements) {
        sqlite3_finalize(m_idle.front());
        m_idle.erase(m_idle.begin());
    }
    m_idle.push_back(stmt);
}

// The name comes without its colon. An unknown name, or no statement, gives 0; SQLite numbers
// parameters from 1, so a bind to 0 fails and Check raises it.
int TSQLiteDB::ParamIndex(const QString &name)
{
    if (!m_stmt)
        return 0;
    // A bulk write binds the same names for every row: look each up once.
    const auto it = m_paramIndexes.constFind(name);
    if (it != m_paramIndexes.constEnd())
        return it.value();
    const QByteArray key = (QLatin1Char(':') + name).toUtf8();
    const int index = sqlite3_bind_parameter_index(m_stmt, key.constData());
    // The index holds for this statement only, which is why Prepare and CloseQuery empty the map.
    m_paramIndexes.insert(name, index);
    return index;
}

int TSQLiteDB::ColumnIndex(const QString &name) const
{
    // Columns count from 0, unlike parameters, so an unknown name has to answer -1.
    return m_columnLookup.value(name.toCaseFolded(), -1);
}

bool TSQLiteDB::ReadBoundedText(const QString &table, const QString &column, qint64 rowId, qint64 maxBytes,
                                QString &text, qint64 &size, bool prefix)
{
    // Reads through a blob handle, so an oversized text is measured without being loaded. True
    // means the whole text was read. When it is too long, prefix decides between its first
    // maxBytes bytes and leaving the caller's text alone; both answer false, with the full size in
    // size.
    CheckAccess();
    size = 0;
    sqlite3_blob *blob = nullptr;
    const int opened = sqlite3_blob_open(m_db, "main", table.toUtf8().constData(), column.toUtf8().constData(), rowId,
                                         0, &blob);
    if (opened != SQLITE_OK) {
        const QString msg = QString::fromUtf8(sqlite3_errmsg(m_db));
        // A missing row fails to open, and so does a value that is neither text nor blob, such as
        // NULL. The handle is null then, and closing it does nothing.
        sqlite3_blob_close(blob);
        throw ESQLiteException(SQLiteErrorText(opened) + QStringLiteral(": ") + msg);
    }
    size = sqlite3_blob_bytes(blob);
    if (size > maxBytes && !prefix) {
        sqlite3_blob_close(blob);
        return false;
    }
    const qint64 wanted = std::min(size, maxBytes);
    QByteArray bytes(wanted, Qt::Uninitialized);
    const int read = wanted > 0 ? sqlite3_blob_read(blob, bytes.data(), int(wanted), 0) : SQLITE_OK;
    sqlite3_blob_close(blob);
    Check(read);
    // The database's encoding, as the file states it.
    sqlite3_stmt *stmt = nullptr;
    // A blob handle gives the bytes as stored, without the conversion that sqlite3_column_text
    // does, so the encoding has to be known to decode them.
    bool utf16 = false;
    if (sqlite3_prepare_v2(m_db, "PRAGMA encoding", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        utf16 = qstrncmp(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), "UTF-16", 6) == 0;
    sqlite3_finalize(stmt);
    if (!utf16)
        text = QString::fromUtf8(bytes);
    else
        text = QString(reinterpret_cast<const QChar *>(bytes.constData()), wanted / 2);
    return size <= maxBytes;
}

// Parameter indexes start at 1. Check raises an index out of range, and also a bind made when no
// statement is prepared.
void TSQLiteDB::BindInt(int index, qint32 value)
{
    CheckAccess();
    Check(sqlite3_bind_int(m_stmt, index, value));
}

void TSQLiteDB::BindInt64(int index, qint64 value)
{
    CheckAccess();
    Check(sqlite3_bind_int64(m_stmt, index, value));
}

void TSQLiteDB::BindDouble(int index, double value)
{
    CheckAccess();
    Check(sqlite3_bind_double(m_stmt, index, value));
}

void TSQLiteDB::BindBool(int index, bool value)
{
    BindInt(index, value ? 1 : 0);
}

void TSQLiteDB::BindTextRaw(int index, const QString &value)
{
    // With m_emptyAsNull set, an empty text is stored as NULL, so conditions have to test for NULL
    // and not for ''.
    if (value.isEmpty() && m_emptyAsNull) {
        Check(sqlite3_bind_null(m_stmt, index));
        return;
    }
    const QByteArray text = value.toUtf8();
    // The size is in UTF-8 bytes, not characters, and SQLite copies them because the array ends
    // with this call.
    Check(sqlite3_bind_text(m_stmt, index, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

void TSQLiteDB::BindText(int index, const QString &value)
{
    CheckAccess();
    BindTextRaw(index, value);
}

// Dates and times are bound as text in the forms that GetDate, GetTime and GetDateTime parse;
// fractions of a second are lost on the way.
void TSQLiteDB::BindDate(int index, DayTime value)
{
    BindText(index, SQLiteDateText(value));
}

void TSQLiteDB::BindTime(int index, DayTime value)
{
    BindText(index, SQLiteTimeText(value));
}

void TSQLiteDB::BindDateTime(int index, DayTime value)
{
    BindText(index, SQLiteDateTimeText(value));
}

void TSQLiteDB::BindNull(int index)
{
    CheckAccess();
    Check(sqlite3_bind_null(m_stmt, index));
}

// The named forms test access themselves, because ParamIndex uses the statement before the inner
// call makes its own test.
void TSQLiteDB::BindIntByName(const QString &name, qint32 value) { CheckAccess(); BindInt(ParamIndex(name), value); }
void TSQLiteDB::BindInt64ByName(const QString &name, qint64 value) { CheckAccess(); BindInt64(ParamIndex(name), value); }
void TSQLiteDB::BindDoubleByName(const QString &name, double value) { CheckAccess(); BindDouble(ParamIndex(name), value); }
void TSQLiteDB::BindBoolByName(const QString &name, bool value) { CheckAccess(); BindBool(ParamIndex(name), value); }
void TSQLiteDB::BindTextByName(const QString &name, const QString &value) { CheckAccess(); BindText(ParamIndex(name), value); }
void TSQLiteDB::BindDateByName(const QString &name, DayTime value) { CheckAccess(); BindDate(ParamIndex(name), value); }
void TSQLiteDB::BindTimeByName(const QString &name, DayTime value) { CheckAccess(); BindTime(ParamIndex(name), value); }
void TSQLiteDB::BindDateTimeByName(const QString &name, DayTime value) { CheckAccess(); BindDateTime(ParamIndex(name), value); }

// Columns count from 0. NULL reads as 0, as does a call without a statement; IsNull tells NULL
// from a stored zero.
qint32 TSQLiteDB::GetInt(int column)
{
    CheckAccess();
    return m_stmt ? sqlite3_column_int(m_stmt, column) : 0;
}

qint64 TSQLiteDB::GetInt64(int column)
{
    CheckAccess();
    // Values beyond 32 bits need this form: GetInt keeps the low 32 bits, so 4294967297 would read
    // as 1.
    return m_stmt ? sqlite3_column_int64(m_stmt, column) : 0;
}

double TSQLiteDB::GetDouble(int column)
{
    CheckAccess();
    return m_stmt ? sqlite3_column_double(m_stmt, column) : 0.0;
}

bool TSQLiteDB::GetBool(int column)
{
    return GetInt(column) != 0;
}

QString TSQLiteDB::GetText(int column)
{
    CheckAccess();
    if (!m_stmt)
        return QString();
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    // NULL and an empty text both come back empty; IsNull tells them apart.
    if (!text)
        return QString();
    // The byte count is asked for after the text, so it fits the UTF-8 form, and a text with a
    // zero character in it is kept whole. The copy is needed because SQLite's pointer ends with
    // the next step.
    return QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, column));
}

DayTime TSQLiteDB::GetDate(int column)
{
    // Accepts a stored date with or without a time and drops the time.
    return SQLiteParseDateTime(GetText(column)).dateOnly();
}

DayTime TSQLiteDB::GetTime(int column)
{
    // Expects a time alone; a full date and time has another length and is not parsed.
    return DayTime(SQLiteParseTime(GetText(column)).timePart());
}

DayTime TSQLiteDB::GetDateTime(int column)
{
    return SQLiteParseDateTime(GetText(column));
}

bool TSQLiteDB::IsNull(int column)
{
    CheckAccess();
    return !m_stmt || sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

// As with the named binds, access is tested before ColumnIndex reads the column map.
qint32 TSQLiteDB::GetIntByName(const QString &name) { CheckAccess(); return GetInt(ColumnIndex(name)); }
qint64 TSQLiteDB::GetInt64ByName(const QString &name) { CheckAccess(); return GetInt64(ColumnIndex(name)); }
double TSQLiteDB::GetDoubleByName(const QString &name) { CheckAccess(); return GetDouble(ColumnIndex(name)); }
bool TSQLiteDB::GetBoolByName(const QString &name) { CheckAccess(); return GetBool(ColumnIndex(name)); }
QString TSQLiteDB::GetTextByName(const QString &name) { CheckAccess(); return GetText(ColumnIndex(name)); }
DayTime TSQLiteDB::GetDateByName(const QString &name) { CheckAccess(); return GetDate(ColumnIndex(name)); }
DayTime TSQLiteDB::GetTimeByName(const QString &name) { CheckAccess(); return GetTime(ColumnIndex(name)); }
DayTime TSQLiteDB::GetDateTimeByName(const QString &name) { CheckAccess(); return GetDateTime(ColumnIndex(name)); }
bool TSQLiteDB::IsNullByName(const QString &name) { CheckAccess(); return IsNull(ColumnIndex(name)); }

// ---------------------------------------------------------------------------

void TSQLiteDBEx::Lock()
{
    // Owner and depth are written only once the mutex is held. The depth counts how often the
    // holder has called Lock, and each call needs its own Unlock.
    m_mutex.lock();
    m_owner.store(std::this_thread::get_id());
    ++m_lockDepth;
}

void TSQLiteDBEx::Unlock()
{
    if (m_owner.load() == std::this_thread::get_id() && m_lockDepth.load() > 0) {
        // The owner is cleared while the mutex is still held; done later, it could wipe the id of
        // the thread that locked next.
        if (--m_lockDepth == 0)
            m_owner.store(std::thread::id());
        m_mutex.unlock();
        return;
    }
    // An Unlock without a matching Lock of this thread: the counter goes
    // negative and the next checked call reports it; the mutex, which this
    // thread does not hold, is left alone.
    --m_lockDepth;
}

void TSQLiteDBEx::CheckAccess()
{
    // Depth and owner are atomic, so a thread without the lock can run this test. A depth above
    // zero may be another thread's, hence the comparison of the owner.
    const int depth = m_lockDepth.load();
    if (depth < 0)
        throw ESQLiteException(QStringLiteral("Database locking is not balanced"));
    if (depth == 0 || m_owner.load() != std::this_thread::get_id())
        throw ESQLiteException(QStringLiteral("Database access requires locking"));
}

void TSQLiteDBEx::BackupTo(const QString &fileName, bool vacuum)
{
    // Held for the whole backup, so threads that need the lock wait until it is done.
    DBLocker lock(*this);
    TSQLiteDB::BackupTo(fileName, vacuum);
}

void TSQLiteDBEx::RestoreFrom(const QString &fileName)
{
    // Covers the checks and the copying as well as the final replacement, so no other thread
    // holding to the lock can use the connection halfway through.
    DBLocker lock(*this);
    TSQLiteDB::RestoreFrom(fileName);
}

} // namespace flowtally
