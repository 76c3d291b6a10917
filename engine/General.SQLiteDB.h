#pragma once
// A small wrapper around one SQLite connection: one current prepared
// statement, parameters bound by name, columns read by name, fixed text forms
// for dates and times, transactions, schema version, backup and restore.
// TSQLiteDBEx adds the re-entrant database lock that every statement-level
// call must be made under.
#include "engine/General.DayTime.h"
#include "engine/General.Exception.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace flowtally {

class ESQLiteException : public Exception
{
public:
    using Exception::Exception;
    ESQLiteException(const QString &message, int code) : Exception(message), m_code(code) {}
    // The engine's primary result code; 0 when the error is not the engine's.
    int ResultCode() const { return m_code; }
    // Another connection or program held the file locked past the busy
    // timeout: nothing is wrong with the file, it can be tried again.
    bool IsLocked() const;
    // The disk holding the file has no room for a write: nothing is wrong
    // with the file either, it can be tried again once there is room.
    bool IsDiskFull() const;
    // The work was cut short because the program is ending: nothing is
    // wrong with the file either.
    bool IsInterrupted() const;

private:
    int m_code = 0;
};

// Text of an SQLite result code ("Abort due to constraint violation", ...).
QString SQLiteErrorText(int code);
// Removes the rollback journal and write-ahead log at the path of a file that
// is about to be put there, so that nothing left by an earlier file is played
// into it; raises when one cannot be removed.
void RemoveLeftoverJournal(const QString &fileName);

// The fixed text forms of dates and times in the database.
QString SQLiteDateText(DayTime value);     // "yyyy-mm-dd"
QString SQLiteDateTimeText(DayTime value); // "yyyy-mm-dd hh:nn:ss"
QString SQLiteTimeText(DayTime value);     // "hh:nn:ss"
// Read by character positions; other lengths read as 0. A non-digit field or
// an impossible date or time raises EConvertError.
DayTime SQLiteParseDateTime(const QString &text); // 19 or 10 characters
DayTime SQLiteParseTime(const QString &text);     // 8 or 12 characters

class TSQLiteDB
{
public:
    // Opens (creating when missing) the file and registers the collations
    // "USER" and "USERNOCASE" and the functions "uupper" and "ulower".
    // InitSchema is virtual, so the most derived class calls it at the end of
    // its own constructor.
    explicit TSQLiteDB(const QString &fileName);
    virtual ~TSQLiteDB();

    TSQLiteDB(const TSQLiteDB &) = delete;
    TSQLiteDB &operator=(const TSQLiteDB &) = delete;

    virtual void CheckAccess() {}
    virtual void InitSchema() = 0;

    const QString &FileName() const { return m_fileName; }
    bool InTransaction() const { return m_inTransaction; }
    bool EmptyAsNull() const { return m_emptyAsNull; }
    void SetEmptyAsNull(bool value) { m_emptyAsNull = value; }

    // How long a statement waits for another connection's lock. A wait on
    // a worker thread (one with a cancel token, General.Cancel.h) ends at
    // once when its thread is stopped or the program ends, so that neither
    // waits on it; the GUI thread's waits run their course.
    void SetBusyTimeout(int milliseconds);
    void ExecSQL(const QString &sql);
    void BeginTransaction();
    void Commit();
    void Rollback();
    // Runs Work in a transaction: committed when Work returns; when it throws,
    // rolled back (a failing rollback is ignored) and the exception passed on.
    // Inside a transaction already open, Work joins it: its owner commits or
    // rolls back.
    void RunInTransaction(const std::function<void()> &Work);
    int GetUserVersion();
    void SetUserVersion(int version);
    qint64 ChangedRows();
    void QueryTable(const QString &sql);
    QString TableCell(int index);
    int TableRows() const { return m_tableRows; }
    int TableColumns() const { return m_tableColumns; }
    void FreeTable();

    // Copies the whole database into FileName (written to a temporary file
    // next to it and renamed into place) and optionally vacuums the copy. A
    // target that is the open database file itself (the same file reached
    // through any link or path) is refused.
    virtual void BackupTo(const QString &fileName, bool vacuum);
    // All or nothing: the file is checked, copied to a temporary file beside
    // the database, brought up to date and checked there (PrepareRestoreCopy),
    // and only then copied into the open connection in one transaction. A
    // file that is missing, not a database, damaged, too new or fails its
    // upgrade or check raises and leaves the open database as it was.
    virtual void RestoreFrom(const QString &fileName);
    // Raises unless the database takes a write (made in a transaction that
    // is rolled back, so the file is unchanged); nothing beyond the first
    // page is read. A file that another connection holds locked counts as
    // writable.
    void CheckWritable();

    // Statement operations.
    void Prepare(const QString &sql);
    // True when a row is ready, false at the end; a failing step raises.
    bool Next();
    void ExecPrepared();
    void ResetStatement();
    void CloseQuery();

    void BindInt(int index, qint32 value);
    void BindInt64(int index, qint64 value);
    void BindDouble(int index, double value);
    void BindBool(int index, bool value);
    void BindText(int index, const QString &value);
    void BindDate(int index, DayTime value);
    void BindTime(int index, DayTime value);
    void BindDateTime(int index, DayTime value);
    void BindNull(int index);

    void BindIntByName(const QString &name, qint32 value);
    void BindInt64ByName(const QString &name, qint64 value);
    void BindDoubleByName(const QString &name, double value);
    void BindBoolByName(const QString &name, bool value);
    void BindTextByName(const QString &name, const QString &value);
    void BindDateByName(const QString &name, DayTime value);
    void BindTimeByName(const QString &name, DayTime value);
    void BindDateTimeByName(const QString &name, DayTime value);

    qint32 GetInt(int column);
    qint64 GetInt64(int column);
    double GetDouble(int column);
    bool GetBool(int column);
    QString GetText(int column);
    DayTime GetDate(int column);
    DayTime GetTime(int column);
    DayTime GetDateTime(int column);
    bool IsNull(int column);

    qint32 GetIntByName(const QString &name);
    qint64 GetInt64ByName(const QString &name);
    double GetDoubleByName(const QString &name);
    bool GetBoolByName(const QString &name);
    QString GetTextByName(const QString &name);
    DayTime GetDateByName(const QString &name);
    DayTime GetTimeByName(const QString &name);
    DayTime GetDateTimeByName(const QString &name);
    bool IsNullByName(const QString &name);

    // Position of a result column by name (first match, any case), -1 when absent.
    int ColumnIndex(const QString &name) const;

    // The text or blob in Column of the row RowId of Table, read only when
    // it has at most MaxBytes bytes: its size comes from the row without
    // reading the value, so an oversized one costs no memory. True with
    // Text set (the bytes as a text of the database's encoding, as GetText
    // reads a blob); false when longer, with only Size set, or with Text
    // holding the first MaxBytes bytes when Prefix is set. Raises
    // ESQLiteException when there is no such row or the value is no text.
    bool ReadBoundedText(const QString &table, const QString &column, qint64 rowId, qint64 maxBytes, QString &text,
                         qint64 &size, bool prefix = false);

protected:
    // For subclasses that decide where to open (see TFlowtallyDB).
    struct DeferOpen {};
    TSQLiteDB(const QString &fileName, DeferOpen);
    void Open(const QString &fileName);
    void CloseConnection() noexcept;
    // The schema version this program writes: RestoreFrom checks a file
    // below it in full before it is upgraded.
    virtual int MaxSchemaVersion() const { return INT_MAX; }
    // Brings the temporary copy of a file offered to RestoreFrom up to date
    // and checks it; raises when it cannot serve as this database.
    virtual void PrepareRestoreCopy(const QString &copyFileName) { (void)copyFileName; }

    void Check(int result);
    sqlite3 *Handle() const { return m_db; }

private:
    static int BusyWait(void *Self, int Count);
    int ParamIndex(const QString &name);
    void RegisterCollations(sqlite3 *db);
    void RegisterFunctions(sqlite3 *db);
    void BindTextRaw(int index, const QString &value);

    std::atomic<int> m_busyTimeoutMs{0};
    char **m_table = nullptr;
    int m_tableRows = 0;
    int m_tableColumns = 0;
    sqlite3_stmt *m_stmt = nullptr;
    // Closed writing statements kept ready for the next Prepare of the same
    // text, newest last: the once-a-minute save runs the same few statements
    // every time, and parsing them again costs more than running them.
    std::vector<sqlite3_stmt *> m_idle;
    static constexpr size_t kIdleStatements = 16;
    void FinalizeIdle() noexcept;
    QStringList m_columnNames;
    QHash<QString, int> m_columnLookup; // case-folded name -> first position
    QHash<QString, int> m_paramIndexes; // parameter name -> index, per statement
    sqlite3 *m_db = nullptr;
    bool m_inTransaction = false;
    QString m_fileName;
    bool m_emptyAsNull = false;
};

// The locked variant: a re-entrant lock with a nesting counter; every
// statement-level call outside the lock raises.
class TSQLiteDBEx : public TSQLiteDB
{
public:
    explicit TSQLiteDBEx(const QString &fileName) : TSQLiteDB(fileName) {}
    ~TSQLiteDBEx() override = default;

    void Lock();
    void Unlock();
    int LockDepth() const { return m_lockDepth.load(); }
    void CheckAccess() override;

    void BackupTo(const QString &fileName, bool vacuum) override;
    void RestoreFrom(const QString &fileName) override;

protected:
    TSQLiteDBEx(const QString &fileName, DeferOpen tag) : TSQLiteDB(fileName, tag) {}

private:
    std::recursive_mutex m_mutex;
    std::atomic<int> m_lockDepth{0};
    std::atomic<std::thread::id> m_owner{};
};

// Holds the database lock for a scope.
class DBLocker
{
public:
    explicit DBLocker(TSQLiteDBEx &db) : m_db(db) { m_db.Lock(); }
    ~DBLocker() { m_db.Unlock(); }
    DBLocker(const DBLocker &) = delete;
    DBLocker &operator=(const DBLocker &) = delete;

private:
    TSQLiteDBEx &m_db;
};

// Closes the current statement when the scope ends. Close() reports the
// statement's error on the normal path; when the scope is left by an
// exception the statement is closed quietly so the caller's own error (and
// its rollback) is what propagates.
class TQueryScope
{
public:
    explicit TQueryScope(TSQLiteDB &db) : m_db(&db) {}
    ~TQueryScope()
    {
        if (m_db) {
            try {
                m_db->CloseQuery();
            } catch (...) {
            }
        }
    }
    void Close()
    {
        TSQLiteDB *db = m_db;
        m_db = nullptr;
        db->CloseQuery();
    }
    TQueryScope(const TQueryScope &) = delete;
    TQueryScope &operator=(const TQueryScope &) = delete;

private:
    TSQLiteDB *m_db;
};

} // namespace flowtally
