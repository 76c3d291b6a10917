#include "engine/Core.Database.h"

#include "engine/Core.DatabaseRecovery.h"
#include "engine/General.Failure.h"
#include "engine/General.DayTime.h"
#include "engine/General.Lang.h"
#include "engine/OSUtil.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

namespace flowtally {

namespace {

// SQLite's julianday() of day 0 of DayTime (1899-12-30 00:00).
constexpr double kJulianDayOfDayZero = 2415018.5;

QString boolColumn(const QString &name)
{
    return name + QStringLiteral(" BOOLEAN NOT NULL CHECK (") + name + QStringLiteral(" IN (0, 1)) DEFAULT 0");
}

const QString kUsageViewV11 = QStringLiteral(
    "CREATE VIEW USAGE_WITH_STATUS AS SELECT A.NAME AS ADAPTER_NAME, US.NAME AS USER_NAME, U.DAY, U.HOUR, "
    "U.DATA_IN, U.DATA_OUT, H.STATUS FROM USAGE U JOIN HOUR H ON strftime('%w', DAY) = H.WEEK_DAY AND "
    "U.HOUR = H.HOUR_DAY JOIN ADAPTER A ON A.ID = U.ADAPTER_ID JOIN USER US ON US.ID = U.USER_ID");

// The application view; earlier versions lacked FILE_BASE and EXCLUDED and
// left inactive adapters out.
QString processView(bool fileBase, bool excluded, const QString &where)
{
    return QStringLiteral("CREATE VIEW PROCESS_USAGE_WITH_STATUS AS SELECT PU.PROCESS_ID, P.FILE_NAME")
        + (fileBase ? QStringLiteral(", P.FILE_BASE") : QString())
        + QStringLiteral(", P.FILE_DESC, A.NAME AS ADAPTER_NAME, US.NAME AS USER_NAME, U.DAY, U.HOUR, "
                         "PU.DATA_IN, PU.DATA_OUT, H.STATUS")
        + (excluded ? QStringLiteral(", P.EXCLUDED") : QString())
        + QStringLiteral(" FROM USAGE U JOIN HOUR H ON strftime('%w', DAY) = H.WEEK_DAY AND U.HOUR = H.HOUR_DAY "
                         "JOIN ADAPTER A ON A.ID = U.ADAPTER_ID JOIN USER US ON US.ID = U.USER_ID "
                         "JOIN PROCESS_USAGE PU ON PU.USAGE_ID = U.ID JOIN PROCESS P ON P.ID = PU.PROCESS_ID ")
        + where;
}

// The file name part of a stored path: after the last "\", "/" or ":".
QString fileBase(const QString &fileName)
{
    const qsizetype cut = std::max({fileName.lastIndexOf(QLatin1Char('\\')), fileName.lastIndexOf(QLatin1Char('/')),
                                    fileName.lastIndexOf(QLatin1Char(':'))});
    return cut < 0 ? fileName : fileName.mid(cut + 1);
}

QString damagedText(const QString &check)
{
    return Lang().Translate(QStringLiteral("The database is damaged: %s")).replace(QStringLiteral("%s"), check);
}

// The reason for a first look that failed with the engine's code: another
// program's lock stays a lock (tried again later), a write the file or its
// folder refuses is no damage either.
[[noreturn]] void raiseFirstLook(int code, const QString &detail)
{
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_INTERRUPT)
        throw ESQLiteException(SQLiteErrorText(code) + QStringLiteral(": ") + detail, code);
    if (code == SQLITE_FULL)
        throw ESQLiteException(SQLiteErrorText(code) + QStringLiteral(": ") + detail, code);
    if (code == SQLITE_READONLY || code == SQLITE_PERM || code == SQLITE_CANTOPEN)
        throw ESQLiteException(Lang().Translate(QStringLiteral("The database cannot be written: %s"))
                                   .replace(QStringLiteral("%s"), detail),
                               code);
    throw ESQLiteException(damagedText(detail), code);
}

// Looks at an existing file before the program writes to it. SQLite opens it
// for writing, which rolls back a journal left hot by a write cut short (a
// crash, a kill, a power cut) and recovers a write-ahead log; only then is
// the version read (a log may hold a newer one) and the file checked: in
// full when an upgrade step is to run or a journal was rolled back; a normal
// start reads only its schema. A refused file in WAL mode keeps its log:
// this connection never copies it into the file.
// A settings text this long is longer than any setting can be: it was put
// there from outside.
constexpr qint64 kForeignTextBytes = 64 * 1024;

// The CONFIG texts longer than any setting, sized through their row without
// being read. Nothing when the table cannot be listed (the check that
// follows says what is wrong with it).
QList<TRemovedText> foreignTexts(sqlite3 *db)
{
    QList<TRemovedText> found;
    sqlite3_stmt *stmt = nullptr;
    // TYPEOF alone does not read the value.
    if (sqlite3_prepare_v2(db, "SELECT ROWID, PARAM_NAME FROM CONFIG WHERE TYPEOF(PARAM_VALUE) = 'text'", -1, &stmt,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return found;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const qint64 rowId = sqlite3_column_int64(stmt, 0);
        sqlite3_blob *blob = nullptr;
        if (sqlite3_blob_open(db, "main", "CONFIG", "PARAM_VALUE", rowId, 0, &blob) == SQLITE_OK) {
            const qint64 bytes = sqlite3_blob_bytes(blob);
            if (bytes > kForeignTextBytes)
                found.append({rowId, QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1))),
                              bytes});
        }
        sqlite3_blob_close(blob);
    }
    sqlite3_finalize(stmt);
    return found;
}

// How long the first look may wait for another program's lock, and whether
// it did.
struct TLockWait
{
    int LimitMs = 0;
    bool Waited = false;
};

QList<TRemovedText> lookInside(const QString &fileName, TLockWait &wait, bool fullCheck);

// A write-ahead log beside a file whose header says it is kept with a
// rollback journal, as the program keeps it, was never that file's (a log
// of another database, or of a copy since changed): SQLite would apply it
// all the same. It is set aside, bytes unchanged, and the user is told. A
// file in WAL mode keeps SQLite's own handling of its log.
void setAsideStrayLog(const QString &fileName, QStringList &notices)
{
    const QString log = fileName + QStringLiteral("-wal");
    struct stat st{};
    if (::lstat(QFile::encodeName(log).constData(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0)
        || !HeaderSaysRollbackMode(fileName))
        return;
    const QString aside = SetAsideName(log);
    if (::rename(QFile::encodeName(log).constData(), QFile::encodeName(aside).constData()) != 0)
        throw ESQLiteException(FileFailureText(errno, log, true), SQLITE_CANTOPEN);
    notices << Lang().Translate(QStringLiteral("A write-ahead log beside the database was not its own and was not "
                                               "used; it was kept as %s"))
                   .replace(QStringLiteral("%s"), aside);
}

// Slow is set when the look waited for another program's lock or recovered
// the file.
QList<TRemovedText> firstLook(const QString &fileName, int busyMs, QStringList &notices, bool &slow)
{
    RefuseReadOnly(fileName);
    setAsideStrayLog(fileName, notices);
    // SQLite judges the journal beside the file and plays it; the copy kept
    // first puts a file that fails its check afterwards back as it was.
    TRecoveryCopy kept(fileName);
    // A failure after the copies were made: the file and the journal go back
    // as they were, and the user is told why.
    const auto fail = [&kept](const ESQLiteException &e) {
        // A stop: the copies stay for the next start, which checks again.
        if (e.IsInterrupted())
            throw e;
        if (e.IsLocked() || !kept.Active()) {
            kept.Forget();
            throw e;
        }
        QString reason = e.message();
        const QString failed = kept.PutBack();
        // No room to finish the rollback: the file is as it was, and is
        // tried again once there is room.
        if (e.IsDiskFull() && failed.isEmpty())
            throw e;
        if (!failed.isEmpty())
            reason += QStringLiteral("; ") + failed;
        throw ESQLiteException(Lang().Translate(QStringLiteral("The database could not be recovered with the journal "
                                                               "beside it, which may belong to another copy of the "
                                                               "file; the file and the journal were left as they "
                                                               "were: %s"))
                                   .replace(QStringLiteral("%s"), reason),
                               SQLITE_CORRUPT);
    };
    try {
        // A rolled-back file that passes its full check is what SQLite
        // promises after a crash: nothing to tell, nothing to keep.
        TLockWait wait{busyMs};
        const bool recovering = kept.Active();
        const auto note = qScopeGuard([&] { slow = slow || wait.Waited || recovering; });
        QList<TRemovedText> removed = lookInside(fileName, wait, kept.Active());
        kept.Drop();
        return removed;
    } catch (const ESQLiteException &e) {
        fail(e);
    }
    return {};
}

// Waits for another program's lock up to the time given (a TLockWait behind
// the pointer), and not at all once the program is ending.
int busyWait(void *lockWait, int count)
{
    constexpr int kStepMs = 10;
    auto &wait = *static_cast<TLockWait *>(lockWait);
    if (DatabaseStopCheck()() || count * kStepMs >= wait.LimitMs)
        return 0;
    wait.Waited = true;
    ::usleep(kStepMs * 1000);
    return 1;
}

QList<TRemovedText> lookInside(const QString &fileName, TLockWait &wait, bool fullCheck)
{
    sqlite3 *db = nullptr;
    const auto close = qScopeGuard([&db] { sqlite3_close_v2(db); });
    auto scalar = [&db](const char *sql) {
        sqlite3_stmt *stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        QString value;
        if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW)
            value = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        const QString message = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        if (rc != SQLITE_ROW)
            raiseFirstLook(rc, message);
        return value;
    };
    // Without create: a file deleted since it was seen is not made here.
    if (const int rc = sqlite3_open_v2(QFile::encodeName(fileName).constData(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        rc != SQLITE_OK)
        throw ESQLiteException(SQLiteErrorText(rc) + QStringLiteral(": ") + QString::fromUtf8(sqlite3_errmsg(db)), rc);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_handler(db, busyWait, &wait);
    // The check of a large file ends at a stop.
    sqlite3_progress_handler(
        db, 1000, [](void *) { return DatabaseStopCheck()() ? 1 : 0; }, nullptr);
    const int version = scalar("PRAGMA user_version").toInt();
    // The check reads every text of a column of numeric affinity whole, a
    // settings text of megabytes too. Such a text is taken out first, in a
    // transaction that is kept only when the check passes: a damaged file is
    // rolled back to what it was.
    const QList<TRemovedText> foreign = foreignTexts(db);
    if (!foreign.isEmpty()) {
        if (const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); rc != SQLITE_OK)
            raiseFirstLook(rc, QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_stmt *remove = nullptr;
        int rc = sqlite3_prepare_v2(db, "DELETE FROM CONFIG WHERE ROWID = ?", -1, &remove, nullptr);
        for (const TRemovedText &text : foreign) {
            if (rc != SQLITE_OK)
                break;
            sqlite3_bind_int64(remove, 1, text.RowId);
            rc = sqlite3_step(remove) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
            sqlite3_reset(remove);
        }
        const QString message = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(remove);
        if (rc != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            raiseFirstLook(rc, message);
        }
    }
    const auto rollBack = qScopeGuard([&] {
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    });
    // A file that SQLite has just rolled back, or that an upgrade step is
    // about to change, is checked in full: every page, and every index read
    // against its table. A normal start reads no more of the file than it
    // uses (years of history are not read to start counting): only the
    // schema, whose damage would stop everything, is read here.
    if (version < kSchemaVersion || fullCheck) {
        const QString check = scalar("PRAGMA integrity_check");
        if (check != QLatin1String("ok"))
            throw ESQLiteException(damagedText(check), SQLITE_CORRUPT);
    } else {
        scalar("SELECT COUNT(*) FROM sqlite_master");
    }
    if (!foreign.isEmpty())
        if (const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK)
            raiseFirstLook(rc, QString::fromUtf8(sqlite3_errmsg(db)));
    return foreign;
}

// Creates the database file private to the user when missing; a link in its
// place is refused. A folder the program makes is the user's alone (0700),
// and so is made one that others may enter. A folder or file whose owner
// took its write permission away is the user's choice: it keeps its mode and
// the database is refused, so nothing is written there (whoever runs this).
void preparePrivateFile(const QString &fileName)
{
    const QFileInfo info(fileName);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    const QByteArray file = QFile::encodeName(fileName);
    struct stat st{};
    if (::stat(folder.constData(), &st) != 0) {
        MakePrivateFolder(info.absolutePath());
    } else if (S_ISDIR(st.st_mode)) {
        if (FolderIsReadOnly(folder))
            RaiseReadOnlyFolder(folder);
        if ((st.st_mode & 0777) != 0700)
            ::chmod(folder.constData(), 0700);
    }
    if (::lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
        throw ESQLiteException(SQLiteErrorText(14) + QStringLiteral(": ") + ReadOnlyText(file));
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && FileFailureKind(errno, true) == TFailureKind::DiskFull)
        RaiseDiskFull(fileName);
    if (fd < 0)
        throw ESQLiteException(SQLiteErrorText(14) + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno)));
    ::close(fd);
}

QString &pendingFileName()
{
    static QString name;
    return name;
}

std::unique_ptr<TFlowtallyDB> &instance()
{
    static std::unique_ptr<TFlowtallyDB> db;
    return db;
}

} // namespace

QString TFlowtallyDB::DefaultFileName()
{
    // No data folder gives an empty name, which fails to open and sends the
    // program to its memory database (never a file in the working folder).
    const QString folder = GetOSUtil().GetAppDataPath(QStringLiteral("Orvane"), QStringLiteral("Flowtally"));
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/Flowtally.db3");
}

TDatabaseTimings &DatabaseTimings()
{
    static TDatabaseTimings timings;
    return timings;
}

TFlowtallyDB::TFlowtallyDB(const QString &fileName) : TSQLiteDBEx(fileName, DeferOpen{})
{
    try {
        OpenFile(fileName, DatabaseTimings().BusyTimeoutMs);
    } catch (const ESQLiteException &e) {
        // Another program's lock or a full disk is no reason to give the
        // file up: it is tried again (TryOpenFile).
        if (e.IsLocked() || e.IsDiskFull() || e.IsInterrupted()) {
            m_waitingFor = fileName;
            m_lockReason = e.message();
            m_waitingForRoom = e.IsDiskFull();
            m_recoveryNeedsRoom = dynamic_cast<const ENoRoomForRecovery *>(&e) != nullptr;
        } else {
            m_fallbackReason = e.message();
        }
        OpenMemory();
    } catch (const Exception &e) {
        // Run on a private memory database so the program still works; the
        // reason is kept for the main window to tell the user once.
        m_fallbackReason = e.message();
        OpenMemory();
    }
}

void TFlowtallyDB::OpenFile(const QString &fileName, int FirstLookBusyMs)
{
    const bool file = fileName != QLatin1String(":memory:");
    try {
        if (file) {
            // A damaged file is refused before anything (the folder's mode
            // included) is changed.
            if (QFileInfo::exists(fileName))
                m_removedTexts += firstLook(fileName, FirstLookBusyMs, m_notices, m_openingWaited);
            preparePrivateFile(fileName);
        }
        Open(fileName);
        InitSchema();
        if (file) {
            // A read-only file or folder shows here, not at the first save.
            DBLocker lock(*this);
            CheckWritable();
            struct stat st{};
            if (::stat(QFile::encodeName(fileName).constData(), &st) == 0) {
                m_fileDevice = st.st_dev;
                m_fileInode = st.st_ino;
            }
        }
    } catch (const ESQLiteException &e) {
        CloseConnection();
        // Whichever write of SQLite's found the disk full says so in the
        // same words.
        if (e.IsDiskFull() && file && !dynamic_cast<const ENoRoomForRecovery *>(&e))
            RaiseDiskFull(fileName);
        throw;
    } catch (...) {
        CloseConnection();
        throw;
    }
}

void TFlowtallyDB::OpenMemory()
{
    CloseConnection();
    m_fileDevice = m_fileInode = 0;
    Open(QStringLiteral(":memory:"));
    InitSchema();
}

TFlowtallyDB::TFileState TFlowtallyDB::TryOpenFile()
{
    DBLocker lock(*this);
    if (m_waitingFor.isEmpty())
        return m_fallbackReason.isEmpty() ? TFileState::Open : TFileState::Refused;
    CloseConnection();
    try {
        OpenFile(m_waitingFor, 0);
        m_waitingFor.clear();
        m_lockReason.clear();
        m_waitingForRoom = m_recoveryNeedsRoom = false;
        ResetHourCache();
        return TFileState::Open;
    } catch (const Exception &e) {
        const auto *sqlite = dynamic_cast<const ESQLiteException *>(&e);
        if (sqlite && (sqlite->IsLocked() || sqlite->IsDiskFull() || sqlite->IsInterrupted())) {
            m_lockReason = e.message();
            m_waitingForRoom = sqlite->IsDiskFull();
            m_recoveryNeedsRoom = dynamic_cast<const ENoRoomForRecovery *>(&e) != nullptr;
            OpenMemory();
            return TFileState::StillLocked;
        }
        m_fallbackReason = e.message();
        m_waitingFor.clear();
        m_lockReason.clear();
        m_waitingForRoom = m_recoveryNeedsRoom = false;
        OpenMemory();
        return TFileState::Refused;
    }
}

void TFlowtallyDB::KeepFileInPlace()
{
    DBLocker lock(*this);
    if (m_fileInode == 0 || InTransaction())
        return;
    const QString name = FileName();
    const QByteArray path = QFile::encodeName(name);
    struct stat st{};
    const bool present = ::lstat(path.constData(), &st) == 0;
    if (present && quint64(st.st_dev) == m_fileDevice && quint64(st.st_ino) == m_fileInode)
        return;
    if (present) {
        // Another file was put in its place (a backup moved there): it is
        // opened as at start, and refused as at start. While it is locked the
        // connection stays as it is and the save that follows fails, keeping
        // its bytes for the next one.
        QString refusal;
        try {
            bool slow = false;
            m_removedTexts += firstLook(name, DatabaseTimings().BusyTimeoutMs, m_notices, slow);
            CloseConnection();
            OpenFile(name, DatabaseTimings().BusyTimeoutMs);
        } catch (const ESQLiteException &e) {
            if ((e.IsLocked() || e.IsDiskFull() || e.IsInterrupted()) && Handle())
                throw;
            refusal = e.message();
        } catch (const Exception &e) {
            refusal = e.message();
        }
        if (refusal.isEmpty()) {
            m_notices << Lang().Translate(QStringLiteral("The database file was replaced while the program ran; the "
                                                         "new file is used from now on"));
            return;
        }
        OpenMemory();
        m_fallbackReason = Lang().Translate(QStringLiteral("The database file was replaced while the program ran and "
                                                           "cannot be used: %s"))
                               .replace(QStringLiteral("%s"), refusal);
        m_notices << Lang().Translate(QStringLiteral("Usage is not being recorded: %s"))
                         .replace(QStringLiteral("%s"), m_fallbackReason);
        return;
    }
    // Deleted: the connection still reads the deleted file, so everything
    // recorded so far goes into a new file at the same path, which is used
    // from now on.
    try {
        // A journal or log left at the path belongs to no file there now,
        // yet the connection would roll it back into the deleted file as it
        // reads (and the next opening into the new one): it is set aside.
        for (const QString &left : {name + QStringLiteral("-journal"), name + QStringLiteral("-wal")}) {
            const QByteArray leftPath = QFile::encodeName(left);
            struct stat leftStat{};
            if (::lstat(leftPath.constData(), &leftStat) == 0
                && ::rename(leftPath.constData(), QFile::encodeName(SetAsideName(left)).constData()) != 0)
                throw ESQLiteException(FileFailureText(errno, left, false));
        }
        preparePrivateFile(name);
        QFile::remove(name); // the empty file made above; the copy is renamed into place
        BackupTo(name, false);
        CloseConnection();
        OpenFile(name, DatabaseTimings().BusyTimeoutMs);
    } catch (const Exception &e) {
        const QString text = Lang().Translate(QStringLiteral("The database file was deleted and cannot be made "
                                                             "again: %s"))
                                 .replace(QStringLiteral("%s"), e.message());
        // While the connection still holds the deleted file, the save that
        // follows fails and keeps its bytes, and this is tried again before
        // the next one. A connection already closed (the new file could not
        // be opened) gives way to the memory database for the rest of the
        // run, which the user is told.
        if (!Handle()) {
            OpenMemory();
            m_fallbackReason = text;
            m_notices << Lang().Translate(QStringLiteral("Usage is not being recorded: %s"))
                             .replace(QStringLiteral("%s"), text);
            return;
        }
        throw ESQLiteException(text);
    }
    m_notices << Lang().Translate(QStringLiteral("The database file was deleted while the program ran; it was made "
                                                 "again with everything recorded so far"));
}

QList<TRemovedText> TFlowtallyDB::TakeRemovedTexts()
{
    return std::exchange(m_removedTexts, {});
}

QStringList TFlowtallyDB::TakeNotices()
{
    DBLocker lock(*this);
    return std::exchange(m_notices, {});
}

TFlowtallyDB::TFlowtallyDB(const QString &fileName, Strict) : TSQLiteDBEx(fileName, DeferOpen{})
{
    Open(fileName);
    InitSchema();
}

void TFlowtallyDB::InitSchema()
{
    DBLocker lock(*this);
    SetEmptyAsNull(true);
    SetBusyTimeout(DatabaseTimings().BusyTimeoutMs);
    ExecSQL(QStringLiteral("PRAGMA temp_store = 2"));
    ExecSQL(QStringLiteral("PRAGMA foreign_keys = ON"));
    ExecSQL(QStringLiteral("PRAGMA synchronous = NORMAL"));
    ExecSQL(QStringLiteral("PRAGMA journal_mode = DELETE"));
    RunInTransaction([this] { RunUpgradeSteps(); });
}

void TFlowtallyDB::PrepareRestoreCopy(const QString &copyFileName)
{
    TFlowtallyDB copy(copyFileName, Strict{});
    TFlowtallyDB reference(QStringLiteral(":memory:"), Strict{});
    copy.CheckSchemaAgainst(reference);
}

void TFlowtallyDB::CheckSchemaAgainst(TFlowtallyDB &Reference)
{
    // The names of the tables and views, and the columns of one of them.
    auto objects = [](TFlowtallyDB &db) {
        QStringList names;
        DBLocker lock(db);
        db.Prepare(QStringLiteral("SELECT type || ' ' || upper(name) FROM sqlite_master WHERE type IN ('table', 'view') "
                                  "AND name NOT LIKE 'sqlite%'"));
        TQueryScope query(db);
        while (db.Next())
            names << db.GetText(0);
        query.Close();
        return names;
    };
    auto columns = [](TFlowtallyDB &db, const QString &object) {
        QStringList names;
        DBLocker lock(db);
        db.Prepare(QStringLiteral("SELECT upper(name) FROM pragma_table_info(:NAME)"));
        TQueryScope query(db);
        db.BindTextByName(QStringLiteral("NAME"), object);
        while (db.Next())
            names << db.GetText(0);
        query.Close();
        return names;
    };
    const QStringList have = objects(*this);
    for (const QString &object : objects(Reference)) {
        const QString kind = object.section(QLatin1Char(' '), 0, 0);
        const QString name = object.section(QLatin1Char(' '), 1);
        if (!have.contains(object))
            throw ESQLiteException(QStringLiteral("no %1 %2").arg(kind, name));
        // Reading a view's columns also compiles it: a view over a missing
        // column raises here.
        const QStringList present = columns(*this, name);
        for (const QString &column : columns(Reference, name)) {
            if (!present.contains(column))
                throw ESQLiteException(QStringLiteral("no column %1 in %2 %3").arg(column, kind, name));
        }
    }
}

void TFlowtallyDB::RunUpgradeSteps()
{
    auto step = [this](int number, auto &&body) {
        if (GetUserVersion() != number)
            return;
        body();
        SetUserVersion(number + 1);
    };

    step(0, [this] {
        ExecSQL(QStringLiteral("CREATE TABLE IF NOT EXISTS CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT)"));
        ExecSQL(QStringLiteral("CREATE TABLE IF NOT EXISTS ADAPTER (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL, "
                               "KIND INTEGER NOT NULL, DESC TEXT NOT NULL, ")
                + boolColumn(QStringLiteral("ACTIVE"))
                + QStringLiteral(", LAST_SEEN DATETIME, GRAPH_LEFT INTEGER, GRAPH_TOP INTEGER, "
                                 "GRAPH_WIDTH INTEGER, GRAPH_HEIGHT INTEGER)"));
        ExecSQL(QStringLiteral("CREATE TABLE IF NOT EXISTS USER (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL)"));
        ExecSQL(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS USAGE(ID INTEGER PRIMARY KEY, ADAPTER_ID INTEGER NOT NULL, USER_ID INTEGER NOT NULL, "
            "DAY DATE NOT NULL, HOUR INTEGER DEFAULT 0 NOT NULL CHECK (HOUR BETWEEN 0 AND 23), DATA_IN BIGINT NOT NULL, "
            "DATA_OUT BIGINT NOT NULL, FOREIGN KEY(ADAPTER_ID) REFERENCES ADAPTER(ID) ON UPDATE CASCADE ON DELETE CASCADE, "
            "FOREIGN KEY(USER_ID) REFERENCES USER(ID) ON UPDATE CASCADE ON DELETE CASCADE)"));
        ExecSQL(QStringLiteral("CREATE TABLE IF NOT EXISTS GATEWAY (HWADDR CHAR(12) PRIMARY KEY, ")
                + boolColumn(QStringLiteral("ENABLED")) + QStringLiteral(", LAST_SEEN DATETIME NOT NULL, NAME TEXT)"));
        ExecSQL(QStringLiteral("CREATE TABLE IF NOT EXISTS AUTOREPORT (NAME GUID NOT NULL PRIMARY KEY, OUTPUT INTEGER NOT NULL, "
                               "PERIOD INTEGER NOT NULL, FORMAT INTEGER NOT NULL, TARGET TEXT NOT NULL, LAST_RUN DATE NOT NULL)"));
        ExecSQL(QStringLiteral("CREATE TABLE IF NOT EXISTS HOUR (WEEK_DAY INTEGER NOT NULL CHECK (WEEK_DAY BETWEEN 0 AND 6),"
                               "HOUR_DAY INTEGER NOT NULL CHECK (HOUR_DAY BETWEEN 0 AND 23), STATUS CHAR(1) NOT NULL "
                               "CHECK (STATUS IN ('P', 'N', 'I')),PRIMARY KEY (WEEK_DAY, HOUR_DAY))"));
        Prepare(QStringLiteral("INSERT OR IGNORE INTO HOUR (WEEK_DAY, HOUR_DAY, STATUS) VALUES (?, ?, ?)"));
        TQueryScope query(*this);
        for (int day = 0; day <= 6; ++day) {
            for (int hour = 0; hour <= 23; ++hour) {
                BindInt(1, day);
                BindInt(2, hour);
                BindText(3, hour >= 9 ? QStringLiteral("P") : QStringLiteral("N"));
                ExecPrepared();
            }
        }
        query.Close();
        ExecSQL(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IDX_ADAPTER_NAME ON ADAPTER(NAME)"));
        ExecSQL(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IDX_USER_NAME ON USER(NAME)"));
        ExecSQL(QStringLiteral("CREATE INDEX IF NOT EXISTS IDX_USAGE_DAY ON USAGE(DAY)"));
        ExecSQL(QStringLiteral("CREATE INDEX IF NOT EXISTS IDX_USAGE_HOUR ON USAGE(HOUR)"));
        ExecSQL(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IDX_USAGE_UNIQUE ON USAGE(ADAPTER_ID, USER_ID, DAY, HOUR)"));
        ExecSQL(QString(kUsageViewV11).replace(QStringLiteral("CREATE VIEW"), QStringLiteral("CREATE VIEW IF NOT EXISTS"))
                + QStringLiteral(" WHERE A.ACTIVE = 1"));
        ExecSQL(QStringLiteral("CREATE TABLE SPEEDTEST (TIMESTAMP DATETIME PRIMARY KEY NOT NULL, PING INTEGER NOT NULL, "
                               "AVG_IN INTEGER NOT NULL, AVG_OUT INTEGER NOT NULL, MAX_IN INTEGER NOT NULL, "
                               "MAX_OUT INTEGER NOT NULL, IP_ADDRESS TEXT, LOCATION TEXT, ISP_NAME TEXT)"));
    });
    step(1, [this] {
        ExecSQL(QStringLiteral("ALTER TABLE ADAPTER ADD COLUMN ") + boolColumn(QStringLiteral("GRAPH_PINNED")));
    });
    step(2, [this] {
        ExecSQL(QStringLiteral("CREATE TABLE PROCESS (ID INTEGER PRIMARY KEY NOT NULL, FILE_NAME TEXT NOT NULL UNIQUE, "
                               "FILE_DESC TEXT NOT NULL)"));
        ExecSQL(QStringLiteral(
            "CREATE TABLE PROCESS_USAGE(ID INTEGER PRIMARY KEY, USAGE_ID INTEGER NOT NULL, PROCESS_ID INTEGER NOT NULL, "
            "DATA_IN BIGINT NOT NULL, DATA_OUT BIGINT NOT NULL, FOREIGN KEY(PROCESS_ID) REFERENCES PROCESS(ID) "
            "ON UPDATE CASCADE ON DELETE CASCADE, FOREIGN KEY(USAGE_ID) REFERENCES USAGE(ID) ON UPDATE CASCADE "
            "ON DELETE CASCADE, UNIQUE(USAGE_ID, PROCESS_ID))"));
        ExecSQL(processView(false, false, QStringLiteral("WHERE A.ACTIVE = 1 AND A.KIND = 3")));
    });
    step(3, [this] {
        ExecSQL(QStringLiteral("ALTER TABLE ADAPTER ADD COLUMN GRAPH_FONT DOUBLE NOT NULL DEFAULT 1"));
    });
    step(4, [this] {
        ExecSQL(QStringLiteral("CREATE TABLE UPTIME (DAY DATE NOT NULL, HOUR INTEGER NOT NULL, BEST_PING INTEGER NOT NULL, "
                               "PING_TOTAL INTEGER NOT NULL, PING_COUNT INTEGER NOT NULL, PRIMARY KEY (DAY, HOUR))"));
        ExecSQL(QStringLiteral("CREATE TABLE DOWNTIME (DAY DATE NOT NULL, STARTED TIME NOT NULL, DURATION INTEGER NOT NULL, "
                               "PRIMARY KEY (DAY, STARTED))"));
    });
    step(5, [this] {
        ExecSQL(QStringLiteral("CREATE TABLE PEER (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL)"));
        ExecSQL(QStringLiteral(
            "CREATE TABLE PEER_USAGE (PEER_ID INTEGER NOT NULL, DAY DATE NOT NULL, HOUR INTEGER DEFAULT 0 NOT NULL "
            "CHECK (HOUR BETWEEN 0 AND 23), DATA_IN BIGINT NOT NULL, DATA_OUT BIGINT NOT NULL, FOREIGN KEY(PEER_ID) "
            "REFERENCES PEER(ID) ON UPDATE CASCADE ON DELETE CASCADE)"));
        ExecSQL(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IDX_PEER_NAME_UNIQUE ON PEER(NAME)"));
        ExecSQL(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS IDX_PEER_USAGE_UNIQUE ON PEER_USAGE(PEER_ID, DAY, HOUR)"));
        ExecSQL(QStringLiteral("ALTER TABLE ADAPTER ADD COLUMN GRAPH_DOCK INTEGER NOT NULL DEFAULT 0"));
    });
    step(6, [this] {
        ExecSQL(QStringLiteral("ALTER TABLE PROCESS ADD COLUMN ") + boolColumn(QStringLiteral("EXCLUDED")));
        ExecSQL(QStringLiteral("DROP VIEW PROCESS_USAGE_WITH_STATUS"));
        ExecSQL(processView(false, true, QStringLiteral("WHERE A.ACTIVE = 1 AND A.KIND = 3")));
    });
    step(7, [this] {
        ExecSQL(QStringLiteral("ALTER TABLE ADAPTER ADD COLUMN ") + boolColumn(QStringLiteral("GRAPH_LOCKED")));
    });
    step(8, [this] {
        ExecSQL(QStringLiteral("ALTER TABLE AUTOREPORT ADD COLUMN CONTENT NOT NULL DEFAULT 3"));
    });
    step(9, [this] {
        ExecSQL(QStringLiteral("DROP VIEW USAGE_WITH_STATUS"));
        ExecSQL(kUsageViewV11);
        ExecSQL(QStringLiteral("DROP VIEW PROCESS_USAGE_WITH_STATUS"));
        ExecSQL(processView(false, true, QStringLiteral("WHERE A.KIND = 3")));
    });
    step(10, [this] {
        ExecSQL(QStringLiteral("ALTER TABLE PROCESS ADD COLUMN FILE_BASE TEXT NOT NULL DEFAULT ''"));
        // Read the names first, then update each row through a bound statement.
        QList<QPair<qint64, QString>> rows;
        Prepare(QStringLiteral("SELECT ID, FILE_NAME FROM PROCESS"));
        {
            TQueryScope query(*this);
            while (Next())
                rows.append({GetInt64ByName(QStringLiteral("ID")), GetTextByName(QStringLiteral("FILE_NAME"))});
            query.Close();
        }
        if (!rows.isEmpty()) {
            // FILE_BASE is NOT NULL: an empty base is stored as '' here.
            SetEmptyAsNull(false);
            const auto restore = qScopeGuard([this] { SetEmptyAsNull(true); });
            Prepare(QStringLiteral("UPDATE PROCESS SET FILE_BASE = :BASE WHERE ID = :ID"));
            TQueryScope query(*this);
            for (const auto &[id, name] : rows) {
                BindTextByName(QStringLiteral("BASE"), fileBase(name));
                BindInt64ByName(QStringLiteral("ID"), id);
                ExecPrepared();
            }
            query.Close();
        }
        ExecSQL(QStringLiteral("DROP VIEW PROCESS_USAGE_WITH_STATUS"));
        ExecSQL(processView(true, true, QStringLiteral("WHERE A.KIND = 3")));
    });
}

// ---------------------------------------------------------------------------
// Usage queries

namespace {

// The hour-status, user and adapter lines shared by the usage queries; the
// names are bound as :USER_NAME and :ADAPTER_NAME.
QString StatusFilter(THourStatus hourFilter)
{
    switch (hourFilter) {
    case THourStatus::hsOnPeakHour:
        return QStringLiteral("AND STATUS = 'P'");
    case THourStatus::hsOffPeakHour:
        return QStringLiteral("AND STATUS = 'N'");
    case THourStatus::hsIgnoreHour:
        return QStringLiteral("AND STATUS <> 'I'");
    }
    return QString();
}

void AddUsageFilters(QStringList &sql, THourStatus hourFilter, const QString &userName, const QString &adapterName)
{
    sql << StatusFilter(hourFilter);
    if (!userName.isEmpty())
        sql << QStringLiteral("AND USER_NAME = :USER_NAME");
    if (!adapterName.isEmpty())
        sql << QStringLiteral("AND ADAPTER_NAME = :ADAPTER_NAME");
}

void BindUsageNames(TSQLiteDB &db, const QString &userName, const QString &adapterName)
{
    if (!userName.isEmpty())
        db.BindTextByName(QStringLiteral("USER_NAME"), userName);
    if (!adapterName.isEmpty())
        db.BindTextByName(QStringLiteral("ADAPTER_NAME"), adapterName);
}

const QStringList &TotalsSelect()
{
    static const QStringList lines{
        QStringLiteral("SELECT"),
        QStringLiteral("COALESCE(SUM(DATA_IN), 0) AS DATA_IN,"),
        QStringLiteral("COALESCE(SUM(DATA_OUT), 0) AS DATA_OUT,"),
        QStringLiteral("COALESCE(MIN(DAY), 0) AS DAY_LO,"),
        QStringLiteral("COALESCE(MAX(DAY), 0) AS DAY_HI"),
        QStringLiteral("FROM USAGE_WITH_STATUS"),
    };
    return lines;
}

} // namespace

void TFlowtallyDB::ResetHourCache()
{
    HourKey = -1;
    HourStatus = THourStatus::hsIgnoreHour;
}

DayTime TFlowtallyDB::Now() const
{
    return Clock ? Clock() : DayTime::now();
}

THourStatus TFlowtallyDB::GetCurrentHourStatus()
{
    DBLocker lock(*this);
    const DayTime now = Now();
    const int hour = now.time().hour();
    const qint32 key = now.dayNumber() * 24 + hour;
    if (key != HourKey) {
        HourKey = key; // a failed read is not retried within the hour
        QString status;
        Prepare(QStringLiteral("SELECT STATUS FROM HOUR WHERE WEEK_DAY = :WEEK_DAY AND HOUR_DAY = :HOUR_DAY"));
        {
            TQueryScope query(*this);
            BindIntByName(QStringLiteral("WEEK_DAY"), now.date().dayOfWeek() % 7); // 0 is Sunday
            BindIntByName(QStringLiteral("HOUR_DAY"), hour);
            if (Next())
                status = GetText(0);
            query.Close();
        }
        const QChar letter = status.isEmpty() ? QChar() : status.at(0);
        HourStatus = letter == QLatin1Char('P')   ? THourStatus::hsOnPeakHour
                     : letter == QLatin1Char('N') ? THourStatus::hsOffPeakHour
                                                  : THourStatus::hsIgnoreHour;
    }
    return HourStatus;
}

void TFlowtallyDB::ReadTotals(TUsageTotals &Totals)
{
    Totals.DayLo = GetDateByName(QStringLiteral("DAY_LO"));
    Totals.DayHi = GetDateByName(QStringLiteral("DAY_HI"));
    Totals.DataIn = static_cast<quint64>(GetInt64ByName(QStringLiteral("DATA_IN")));
    Totals.DataOut = static_cast<quint64>(GetInt64ByName(QStringLiteral("DATA_OUT")));
}

void TFlowtallyDB::GetUsage(TUsageTotals &Totals, DayTime DayLo, DayTime DayHi, THourStatus HourFilter,
                            const QString &UserName, const QString &AdapterName)
{
    Totals = TUsageTotals{};
    Totals.PeriodFrom = DayLo;
    Totals.PeriodTo = DayHi;
    QStringList sql = TotalsSelect();
    sql << QStringLiteral("WHERE DAY BETWEEN :DAY_LO AND :DAY_HI");
    AddUsageFilters(sql, HourFilter, UserName, AdapterName);
    DBLocker lock(*this);
    Prepare(sql.join(QLatin1Char('\n')));
    TQueryScope query(*this);
    BindDateByName(QStringLiteral("DAY_LO"), DayLo);
    BindDateByName(QStringLiteral("DAY_HI"), DayHi);
    BindUsageNames(*this, UserName, AdapterName);
    if (Next())
        ReadTotals(Totals);
    query.Close();
}

void TFlowtallyDB::GetUsageAllTime(TUsageTotals &Totals, QString &Caption, THourStatus HourFilter,
                                   const QString &UserName, const QString &AdapterName)
{
    GetUsage(Totals, DayTime(), DayTime::today(), HourFilter, UserName, AdapterName);
    // Without stored usage there is no first day to name.
    Caption = Totals.DayLo.value() == 0 ? QString() : DateText(Totals.DayLo.date());
}

void TFlowtallyDB::GetUsageWithinHours(TUsageTotals &Totals, double Hours, THourStatus HourFilter,
                                       const QString &UserName, const QString &AdapterName)
{
    Totals = TUsageTotals{};
    QStringList sql = TotalsSelect();
    // Both sides in local time: the rows hold the local day and hour.
    sql << QStringLiteral("WHERE") << QStringLiteral("(") << QStringLiteral(":NOW")
        << QStringLiteral(" - ") << QStringLiteral("julianday(datetime(day, '+' || hour || ' hour'))")
        << QStringLiteral(") * 24 BETWEEN 0 AND :HOURS");
    AddUsageFilters(sql, HourFilter, UserName, AdapterName);
    DBLocker lock(*this);
    Prepare(sql.join(QLatin1Char('\n')));
    TQueryScope query(*this);
    BindDoubleByName(QStringLiteral("NOW"), Now().value() + kJulianDayOfDayZero);
    BindDoubleByName(QStringLiteral("HOURS"), Hours);
    BindUsageNames(*this, UserName, AdapterName);
    if (Next())
        ReadTotals(Totals);
    query.Close();
}

std::vector<TProcessUsageItem> TFlowtallyDB::GetProcessUsage(DayTime DayLo, DayTime DayHi, THourStatus HourFilter,
                                                             const QString &UserName, const QString &AdapterName)
{
    std::vector<TProcessUsageItem> result;
    // The rows of the application view, summed per process first (a short
    // integer key) and then per program; the Applications adapters and the
    // user are picked by their ids before the rows are read.
    QStringList sql{
        QStringLiteral("WITH"),
        QStringLiteral("LATEST_PROCESS AS (SELECT FILE_BASE, FILE_DESC, MAX(ID) AS MAX_ID"),
        QStringLiteral("FROM PROCESS GROUP BY FILE_BASE, FILE_DESC),"),
        QStringLiteral("PROCESS_SUMMARY AS (SELECT PU.PROCESS_ID,"),
        QStringLiteral("SUM(PU.DATA_IN) AS DATA_IN,"),
        QStringLiteral("SUM(PU.DATA_OUT) AS DATA_OUT"),
        QStringLiteral("FROM USAGE U JOIN HOUR H ON strftime('%w', U.DAY) = H.WEEK_DAY AND U.HOUR = H.HOUR_DAY"),
        QStringLiteral("JOIN PROCESS_USAGE PU ON PU.USAGE_ID = U.ID"),
        QStringLiteral("WHERE U.DAY BETWEEN :DAY_LO AND :DAY_HI"),
        QStringLiteral("AND U.ADAPTER_ID IN (SELECT ID FROM ADAPTER WHERE KIND = 3")
            + (AdapterName.isEmpty() ? QString() : QStringLiteral(" AND NAME = :ADAPTER_NAME")) + QStringLiteral(")"),
        QStringLiteral("AND U.USER_ID IN (SELECT ID FROM USER")
            + (UserName.isEmpty() ? QString() : QStringLiteral(" WHERE NAME = :USER_NAME")) + QStringLiteral(")"),
        StatusFilter(HourFilter),
        QStringLiteral("GROUP BY PU.PROCESS_ID),"),
        QStringLiteral("USAGE_SUMMARY AS (SELECT P.FILE_BASE, P.FILE_DESC,"),
        QStringLiteral("COALESCE(SUM(PS.DATA_IN), 0) AS DATA_IN,"),
        QStringLiteral("COALESCE(SUM(PS.DATA_OUT), 0) AS DATA_OUT,"),
        QStringLiteral("COALESCE(SUM(PS.DATA_IN + PS.DATA_OUT), 0) AS DATA_BOTH"),
        QStringLiteral("FROM PROCESS_SUMMARY AS PS JOIN PROCESS AS P ON P.ID = PS.PROCESS_ID"),
        QStringLiteral("GROUP BY P.FILE_BASE, P.FILE_DESC"),
        QStringLiteral("HAVING DATA_BOTH > 0)"),
        QStringLiteral("SELECT P.FILE_NAME, US.FILE_BASE, US.FILE_DESC, P.EXCLUDED,"),
        QStringLiteral("US.DATA_IN, US.DATA_OUT, US.DATA_BOTH"),
        QStringLiteral("FROM USAGE_SUMMARY AS US JOIN LATEST_PROCESS AS LP"),
        QStringLiteral("ON LP.FILE_BASE = US.FILE_BASE AND LP.FILE_DESC = US.FILE_DESC"),
        QStringLiteral("JOIN PROCESS AS P ON P.ID = LP.MAX_ID"),
        QStringLiteral("ORDER BY US.DATA_BOTH DESC"),
    };
    DBLocker lock(*this);
    Prepare(sql.join(QLatin1Char('\n')));
    TQueryScope query(*this);
    BindDateByName(QStringLiteral("DAY_LO"), DayLo);
    BindDateByName(QStringLiteral("DAY_HI"), DayHi);
    BindUsageNames(*this, UserName, AdapterName);
    while (Next()) {
        TProcessUsageItem item;
        item.FileName = GetTextByName(QStringLiteral("FILE_NAME"));
        item.FileBase = GetTextByName(QStringLiteral("FILE_BASE"));
        item.Description = GetTextByName(QStringLiteral("FILE_DESC"));
        item.DataIn = static_cast<quint64>(GetInt64ByName(QStringLiteral("DATA_IN")));
        item.DataOut = static_cast<quint64>(GetInt64ByName(QStringLiteral("DATA_OUT")));
        item.Excluded = GetIntByName(QStringLiteral("EXCLUDED")) != 0;
        if (TrimBlanks(item.Description).isEmpty())
            item.Description = item.FileBase;
        result.push_back(std::move(item));
    }
    query.Close();
    return result;
}

TDailyUsage::TDailyUsage(std::vector<TDay> Days) : m_days(std::move(Days))
{
    const auto byKey = [](const TDay &A, const TDay &B) { return A.Key < B.Key; };
    if (!std::is_sorted(m_days.begin(), m_days.end(), byKey))
        std::sort(m_days.begin(), m_days.end(), byKey);
}

TUsageTotals TDailyUsage::Sum(DayTime DayLo, DayTime DayHi) const
{
    TUsageTotals totals;
    totals.PeriodFrom = DayLo;
    totals.PeriodTo = DayHi;
    // The keys compare as SQLite compares texts (bytes, then length), so the
    // days kept are those that DAY BETWEEN :DAY_LO AND :DAY_HI keeps.
    const QByteArray lo = SQLiteDateText(DayLo).toUtf8();
    const QByteArray hi = SQLiteDateText(DayHi).toUtf8();
    const auto first = std::lower_bound(m_days.begin(), m_days.end(), lo,
                                        [](const TDay &Day, const QByteArray &Key) { return Day.Key < Key; });
    const auto last = std::upper_bound(first, m_days.end(), hi,
                                       [](const QByteArray &Key, const TDay &Day) { return Key < Day.Key; });
    if (first >= last)
        return totals;
    for (auto day = first; day != last; ++day)
        totals.Add(day->DataIn, day->DataOut);
    totals.DayLo = SQLiteParseDateTime(QString::fromUtf8(first->Key)).dateOnly();
    totals.DayHi = SQLiteParseDateTime(QString::fromUtf8(std::prev(last)->Key)).dateOnly();
    return totals;
}

TDailyUsage TFlowtallyDB::GetDailyUsage(THourStatus HourFilter, const QString &UserName, const QString &AdapterName)
{
    DBLocker lock(*this);
    // The hours the filter keeps, a bit per hour for each day of the week
    // (0 is Sunday, as strftime's %w).
    std::array<qint64, 7> kept{};
    Prepare(QStringList{QStringLiteral("SELECT WEEK_DAY, HOUR_DAY FROM HOUR WHERE 1 = 1"), StatusFilter(HourFilter)}
                .join(QLatin1Char('\n')));
    {
        TQueryScope query(*this);
        while (Next()) {
            const int weekDay = GetInt(0);
            const int hour = GetInt(1);
            if (weekDay >= 0 && weekDay < 7 && hour >= 0 && hour < 24)
                kept[weekDay] |= qint64(1) << hour;
        }
        query.Close();
    }
    // One set of sums per distinct set of hours: the hour filter then costs
    // a bit test per row instead of a date calculation and a join.
    std::vector<qint64> hourSets;
    std::array<int, 7> setOfDay{};
    for (int weekDay = 0; weekDay < 7; ++weekDay) {
        setOfDay[weekDay] = -1;
        if (kept[weekDay] == 0)
            continue;
        auto found = std::find(hourSets.begin(), hourSets.end(), kept[weekDay]);
        if (found == hourSets.end())
            found = hourSets.insert(hourSets.end(), kept[weekDay]);
        setOfDay[weekDay] = int(found - hourSets.begin());
    }
    if (hourSets.empty())
        return TDailyUsage();

    // The adapters and users the names keep: the joins of the usage view.
    // Where every id the usage refers to is kept, the rows need no test;
    // otherwise a single id is compared and more are looked up.
    struct TIdFilter
    {
        QString Sql;
        qint64 OnlyId = 0;
    };
    const auto idFilter = [this](const QString &column, const QString &table, const QString &name,
                                 const std::vector<qint64> &used, bool allUsedKnown, TIdFilter &filter) {
        const QString keep = QStringLiteral("SELECT ID FROM ") + table
                             + (name.isEmpty() ? QString() : QStringLiteral(" WHERE NAME = :NAME"));
        std::vector<qint64> kept;
        Prepare(keep);
        {
            TQueryScope query(*this);
            if (!name.isEmpty())
                BindTextByName(QStringLiteral("NAME"), name);
            while (Next())
                kept.push_back(GetInt64(0));
            query.Close();
        }
        std::sort(kept.begin(), kept.end());
        if (kept.empty())
            return false;
        if (allUsedKnown && std::includes(kept.begin(), kept.end(), used.begin(), used.end()))
            return true;
        if (kept.size() == 1) {
            filter.Sql = QStringLiteral("AND +") + column + QStringLiteral(" = :") + column;
            filter.OnlyId = kept.front();
        } else {
            QString lookUp = keep;
            lookUp.replace(QStringLiteral(":NAME"), QStringLiteral(":") + table + QStringLiteral("_NAME"));
            filter.Sql = QStringLiteral("AND +") + column + QStringLiteral(" IN (") + lookUp + QStringLiteral(")");
        }
        return true;
    };

    // The read of the ids and the sums see the same rows.
    ExecSQL(QStringLiteral("SAVEPOINT DAILY_USAGE"));
    const auto release = qScopeGuard([this] {
        try {
            ExecSQL(QStringLiteral("RELEASE DAILY_USAGE"));
        } catch (...) {
            // Nothing was written.
        }
    });
    // The adapter and user ids of the usage, one step along the unique
    // index each (up to a bound; beyond it the rows are tested).
    std::vector<qint64> usedAdapters;
    std::vector<qint64> usedUsers;
    bool usedKnown = true;
    const auto nextId = [this, &usedKnown](const QString &column, std::optional<qint64> adapter,
                                           std::optional<qint64> previous) {
        QString sql = QStringLiteral("SELECT %1, typeof(%1) FROM USAGE WHERE 1 = 1").arg(column);
        if (adapter)
            sql += QStringLiteral(" AND ADAPTER_ID = :ADAPTER");
        if (previous)
            sql += QStringLiteral(" AND %1 > :PREVIOUS").arg(column);
        Prepare(sql + QStringLiteral(" ORDER BY %1 LIMIT 1").arg(column));
        TQueryScope query(*this);
        if (adapter)
            BindInt64ByName(QStringLiteral("ADAPTER"), *adapter);
        if (previous)
            BindInt64ByName(QStringLiteral("PREVIOUS"), *previous);
        std::optional<qint64> id;
        if (Next()) {
            if (GetText(1) == QLatin1String("integer"))
                id = GetInt64(0);
            else
                usedKnown = false; // an id that is not a number
        }
        query.Close();
        return id;
    };
    constexpr int kMostIdSteps = 256;
    int steps = 0;
    std::optional<qint64> adapter;
    while (usedKnown && ++steps <= kMostIdSteps && (adapter = nextId(QStringLiteral("ADAPTER_ID"), {}, adapter))) {
        usedAdapters.push_back(*adapter);
        std::optional<qint64> user;
        while (usedKnown && ++steps <= kMostIdSteps && (user = nextId(QStringLiteral("USER_ID"), adapter, user)))
            usedUsers.push_back(*user);
    }
    if (steps > kMostIdSteps)
        usedKnown = false;
    std::sort(usedUsers.begin(), usedUsers.end());
    usedUsers.erase(std::unique(usedUsers.begin(), usedUsers.end()), usedUsers.end());
    TIdFilter adapterFilter;
    TIdFilter userFilter;
    if (!idFilter(QStringLiteral("ADAPTER_ID"), QStringLiteral("ADAPTER"), AdapterName, usedAdapters, usedKnown,
                  adapterFilter)
        || !idFilter(QStringLiteral("USER_ID"), QStringLiteral("USER"), UserName, usedUsers, usedKnown, userFilter))
        return TDailyUsage();

    // Per set: received, sent and the number of rows kept (a day's group
    // always has rows, so all hours keep at least one).
    constexpr qint64 kAllHours = (qint64(1) << 24) - 1;
    QStringList sql{QStringLiteral("SELECT DAY, typeof(DAY), strftime('%w', DAY) AS WEEK_DAY")};
    for (size_t i = 0; i < hourSets.size(); ++i) {
        if (hourSets[i] == kAllHours) {
            sql << QStringLiteral(", SUM(DATA_IN), SUM(DATA_OUT), 1");
            continue;
        }
        const QString inSet = QStringLiteral("(:HOURS_%1 >> HOUR) & 1").arg(i);
        sql << QStringLiteral(", SUM(CASE WHEN %1 THEN DATA_IN ELSE 0 END)").arg(inSet)
            << QStringLiteral(", SUM(CASE WHEN %1 THEN DATA_OUT ELSE 0 END)").arg(inSet)
            << QStringLiteral(", SUM(%1)").arg(inSet);
    }
    // Every DAY from the texts up (numbers sort below texts; blobs, above
    // them, are dropped by their type); the unary plus keeps the planner on
    // the day order.
    sql << QStringLiteral("FROM USAGE") << QStringLiteral("WHERE DAY >= ''") << adapterFilter.Sql << userFilter.Sql
        << QStringLiteral("GROUP BY DAY");
    Prepare(sql.join(QLatin1Char('\n')));
    TQueryScope query(*this);
    for (size_t i = 0; i < hourSets.size(); ++i)
        if (hourSets[i] != kAllHours)
            BindInt64ByName(QStringLiteral("HOURS_%1").arg(i), hourSets[i]);
    if (adapterFilter.Sql.contains(QLatin1String(":ADAPTER_ID")))
        BindInt64ByName(QStringLiteral("ADAPTER_ID"), adapterFilter.OnlyId);
    if (adapterFilter.Sql.contains(QLatin1String(":ADAPTER_NAME")))
        BindTextByName(QStringLiteral("ADAPTER_NAME"), AdapterName);
    if (userFilter.Sql.contains(QLatin1String(":USER_ID")))
        BindInt64ByName(QStringLiteral("USER_ID"), userFilter.OnlyId);
    if (userFilter.Sql.contains(QLatin1String(":USER_NAME")))
        BindTextByName(QStringLiteral("USER_NAME"), UserName);
    std::vector<TDailyUsage::TDay> days;
    while (Next()) {
        if (GetText(1) != QLatin1String("text") || IsNull(2))
            continue; // not a date: no hour of the week matches it
        const int weekDay = GetInt(2);
        const int set = weekDay >= 0 && weekDay < 7 ? setOfDay[weekDay] : -1;
        if (set < 0)
            continue;
        const int column = 3 + 3 * set;
        if (GetInt64(column + 2) == 0)
            continue; // none of the day's hours is kept
        TDailyUsage::TDay day;
        day.Key = GetText(0).toUtf8();
        day.DataIn = static_cast<quint64>(GetInt64(column));
        day.DataOut = static_cast<quint64>(GetInt64(column + 1));
        days.push_back(std::move(day));
    }
    query.Close();
    return TDailyUsage(std::move(days));
}

bool TFlowtallyDB::GetTotals(quint64 &Total, quint64 &DataIn, quint64 &DataOut, int &Days)
{
    Total = DataIn = DataOut = 0;
    Days = 0;
    TUsageTotals totals;
    {
        DBLocker lock(*this);
        Prepare(QStringLiteral("SELECT COALESCE(SUM(DATA_IN), 0) AS DATA_IN, COALESCE(SUM(DATA_OUT), 0) AS DATA_OUT, "
                               "COALESCE(MIN(DAY), 0) AS DAY_LO, COALESCE(MAX(DAY), 0) AS DAY_HI FROM USAGE"));
        TQueryScope query(*this);
        if (Next())
            ReadTotals(totals);
        query.Close();
    }
    DataIn = totals.DataIn;
    DataOut = totals.DataOut;
    Total = DataIn + DataOut;
    if (Total == 0)
        return false;
    const double span = std::fabs(totals.DayHi.value() - totals.DayLo.value());
    Days = static_cast<int>(std::floor(span + 0.5 / 86400000.0)) + 1;
    return true;
}

int TFlowtallyDB::GetProcessCount()
{
    DBLocker lock(*this);
    Prepare(QStringLiteral("SELECT COUNT(*) AS CNT FROM PROCESS"));
    TQueryScope query(*this);
    const int count = Next() ? GetIntByName(QStringLiteral("CNT")) : 0;
    query.Close();
    return count;
}

bool TFlowtallyDB::GetSpeedTestMaxima(quint64 &MaxIn, quint64 &MaxOut)
{
    MaxIn = MaxOut = 0;
    DBLocker lock(*this);
    Prepare(QStringLiteral("SELECT COALESCE(MAX(MAX_IN), 0) AS MAX_IN, COALESCE(MAX(MAX_OUT), 0) AS MAX_OUT FROM SPEEDTEST"));
    TQueryScope query(*this);
    if (Next()) {
        MaxIn = static_cast<quint64>(GetInt64ByName(QStringLiteral("MAX_IN")));
        MaxOut = static_cast<quint64>(GetInt64ByName(QStringLiteral("MAX_OUT")));
    }
    query.Close();
    return MaxIn != 0 || MaxOut != 0;
}

double TFlowtallyDB::GetUptimePercent()
{
    DBLocker lock(*this);
    qint64 pings = 0;
    Prepare(QStringLiteral("SELECT COALESCE(SUM(PING_COUNT), 0) AS TOTAL FROM UPTIME"));
    {
        TQueryScope query(*this);
        if (Next())
            pings = GetInt64ByName(QStringLiteral("TOTAL"));
        query.Close();
    }
    if (pings <= 0)
        return -1;
    qint64 down = 0;
    Prepare(QStringLiteral("SELECT COALESCE(SUM(DURATION), 0) AS TOTAL FROM DOWNTIME"));
    {
        TQueryScope query(*this);
        if (Next())
            down = GetInt64ByName(QStringLiteral("TOTAL"));
        query.Close();
    }
    // One ping stands for 10 seconds of monitoring; DURATION is in seconds.
    const float percent = static_cast<float>((1.0 - static_cast<double>(down) / (static_cast<double>(pings) * 10.0)) * 100.0);
    return percent < 0 ? 0.0 : static_cast<double>(percent);
}

TFlowtallyDB &Database()
{
    auto &db = instance();
    if (!db) {
        const QString name = pendingFileName().isEmpty() ? TFlowtallyDB::DefaultFileName() : pendingFileName();
        db = std::make_unique<TFlowtallyDB>(name);
    }
    return *db;
}

void SetDatabaseFileName(const QString &fileName)
{
    pendingFileName() = fileName;
}

void FreeDatabase()
{
    instance().reset();
}

} // namespace flowtally
