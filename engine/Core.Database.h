#pragma once
// The program's database: Flowtally.db3 in the per-user data folder, brought
// to schema version 11 step by step. One instance, reached through Database().
#include "engine/Core.Common.h"
#include "engine/General.SQLiteDB.h"

#include <QByteArray>

#include <functional>
#include <vector>

namespace flowtally {

// Status of an hour of the week, stored in HOUR.STATUS as 'P', 'N', 'I'.
enum class THourStatus { hsOnPeakHour, hsOffPeakHour, hsIgnoreHour };

inline constexpr int kSchemaVersion = 11;

// How long the database waits for another program's lock, how often a file
// that was locked at start is tried again, and how long a lock lasts before
// the user is told (tests shorten them).
struct TDatabaseTimings
{
    int BusyTimeoutMs = 10000;
    int RetryMs = 5000;
    int NoticeAfterMs = 60000;
    // The wait for a lock of a save tried again, and of the final save.
    int ShortBusyTimeoutMs = 500;
};
TDatabaseTimings &DatabaseTimings();

// The usage of every stored day under one filter, read in a single pass, from
// which the sums of any day range are taken without further queries.
class TDailyUsage
{
public:
    struct TDay
    {
        QByteArray Key; // the stored DAY text
        quint64 DataIn = 0;
        quint64 DataOut = 0;
    };

    // The days with usage that passed the filter, in the database's order
    // of their DAY texts.
    explicit TDailyUsage(std::vector<TDay> Days = {});

    // The totals GetUsage gives for the days DayLo..DayHi under the same
    // filter.
    TUsageTotals Sum(DayTime DayLo, DayTime DayHi) const;
    bool IsEmpty() const { return m_days.empty(); }
    const std::vector<TDay> &Days() const { return m_days; }

private:
    std::vector<TDay> m_days;
};

// A settings text that the opening took out of the file unread, being longer
// than any setting can be.
struct TRemovedText
{
    qint64 RowId = 0;
    QString Name;
    qint64 Bytes = 0;
};

class TFlowtallyDB : public TSQLiteDBEx
{
public:
    // Opens the file (creating folder and file when missing), lets SQLite
    // recover what a write cut short left (a hot journal or log), checks it
    // in full after such a recovery and before an upgrade (a normal start
    // reads only the schema) and upgrades it, then checks that it takes a
    // write. A file of a newer schema than this program's is used as it is:
    // no upgrade step runs. When any of that fails, runs on a private
    // in-memory database and keeps the reason in
    // FallbackReason(). A file that another program holds locked past the
    // busy timeout, or one on a disk too full to write it, is not refused:
    // the object runs on an empty memory database until TryOpenFile gets the
    // file (WaitingForFile()); so does a start whose copies and checks were
    // cut short by the program's end. SQLite rolls a hot journal back only
    // after the file and the journal were copied; a file that fails its
    // full check after that gets both back as they were, and is refused.
    explicit TFlowtallyDB(const QString &fileName);
    ~TFlowtallyDB() override = default;

    void InitSchema() override;

    // Why the file could not be used (empty when it is used).
    const QString &FallbackReason() const { return m_fallbackReason; }

    // The file was locked by another program at start and has not been
    // opened since; LockReason() is the engine's word for it.
    bool WaitingForFile() const { return !m_waitingFor.isEmpty(); }
    const QString &LockReason() const { return m_lockReason; }
    // What is waited for is room on the disk, not another program's lock
    // (LockReason() then says the disk is full).
    bool WaitingForRoom() const { return WaitingForFile() && m_waitingForRoom; }
    // The room waited for is that of the copies kept before a recovery: the
    // disk is not full, and LockReason() says how much more is needed.
    bool RecoveryNeedsRoom() const { return WaitingForRoom() && m_recoveryNeedsRoom; }
    // The opening of the file waited for another program's lock, or
    // recovered what a write cut short left: it took time in which the
    // adapters' counters moved.
    bool OpeningWaited() const { return m_openingWaited; }
    enum class TFileState { Open, StillLocked, Refused };
    // Tries the locked file again without waiting for its lock. Open: the
    // file is in use now; StillLocked: still on the memory database (whose
    // content is not kept between tries: nothing is to be written while
    // waiting); Refused: the file cannot be used for another reason, kept in
    // FallbackReason(), and the memory database stays for the run.
    TFileState TryOpenFile();

    // Before a save: when the open file has been deleted (or another file
    // put in its place) the database is made again at its path from what
    // the connection still holds (or the new file is opened after the same
    // checks as at start), so the save goes to the file at the path. Raises
    // when that cannot be done; the caller's save then fails and keeps what
    // it would have written. What was done is told through TakeNotices.
    void KeepFileInPlace();
    // The messages for the user that KeepFileInPlace left, once each.
    QStringList TakeNotices();
    // The settings texts the opening of the file took out (longer than any
    // setting: the check would have read them whole), once each; the
    // settings name them as reset.
    QList<TRemovedText> TakeRemovedTexts();

    // Cache of the last hour-status lookup (usage queries): day and hour.
    qint32 HourKey = -1;
    THourStatus HourStatus = THourStatus::hsIgnoreHour;

    // Usage queries. Each takes the database lock for its run (a caller may
    // hold it already) and raises ESQLiteException. An empty user or adapter
    // name means all; HourFilter hsOnPeakHour keeps peak hours, hsOffPeakHour
    // off-peak hours, hsIgnoreHour every hour that is not ignored.

    // Status of the current week day and hour; the table is read once per
    // hour (the key is stored before the read).
    THourStatus GetCurrentHourStatus();
    void ResetHourCache();
    // Sums of the days DayLo..DayHi (times of day do not count).
    void GetUsage(TUsageTotals &Totals, DayTime DayLo, DayTime DayHi, THourStatus HourFilter,
                  const QString &UserName, const QString &AdapterName);
    // Everything up to today; Caption is the first stored day.
    void GetUsageAllTime(TUsageTotals &Totals, QString &Caption, THourStatus HourFilter, const QString &UserName,
                         const QString &AdapterName);
    // Rows whose hour began 0 to Hours hours ago. The periods the settings
    // define (today, this week, the last hours) are asked through
    // engine/Core.UsagePeriods.h.
    void GetUsageWithinHours(TUsageTotals &Totals, double Hours, THourStatus HourFilter, const QString &UserName,
                             const QString &AdapterName);
    // One item per program (base name and description), largest total first;
    // programs without traffic in the period are left out.
    std::vector<TProcessUsageItem> GetProcessUsage(DayTime DayLo, DayTime DayHi, THourStatus HourFilter,
                                                   const QString &UserName, const QString &AdapterName);
    // The usage of every stored day under the filter, for the lists that show
    // many days or periods at once.
    TDailyUsage GetDailyUsage(THourStatus HourFilter, const QString &UserName, const QString &AdapterName);
    // Whole-database sums; false when nothing is stored.
    bool GetTotals(quint64 &Total, quint64 &DataIn, quint64 &DataOut, int &Days);
    int GetProcessCount();
    bool GetSpeedTestMaxima(quint64 &MaxIn, quint64 &MaxOut);
    // Availability in percent, -1 when nothing was measured.
    double GetUptimePercent();

    // The local time of the hour status and of the last hours' totals (tests
    // put a fixed clock here).
    std::function<DayTime()> Clock;

    // The default place of the database file.
    static QString DefaultFileName();

protected:
    int MaxSchemaVersion() const override { return kSchemaVersion; }
    // Upgrades the copy on a connection of its own, then checks that it has
    // every table and view of this version with all their columns.
    void PrepareRestoreCopy(const QString &copyFileName) override;

private:
    // Clock, or the local time when no clock is set.
    DayTime Now() const;
    // Opens and upgrades FileName, raising instead of falling back.
    struct Strict {};
    TFlowtallyDB(const QString &fileName, Strict);
    // Raises naming the first table, view or column of a new database that
    // this one lacks.
    void CheckSchemaAgainst(TFlowtallyDB &Reference);
    void RunUpgradeSteps();
    // Reads the sums and day bounds of the current statement's one row.
    void ReadTotals(TUsageTotals &Totals);
    // The whole opening of a file: the first look (waiting FirstLookBusyMs
    // for a lock), the folder and file, the connection, the schema and the
    // write check. Raises; a lock raises ESQLiteException with IsLocked().
    void OpenFile(const QString &fileName, int FirstLookBusyMs);
    void OpenMemory();
    QString m_fallbackReason;
    QString m_waitingFor;
    QString m_lockReason;
    bool m_waitingForRoom = false;
    bool m_recoveryNeedsRoom = false;
    bool m_openingWaited = false;
    QStringList m_notices;
    QList<TRemovedText> m_removedTexts;
    // The identity of the open file, to notice it deleted or replaced.
    quint64 m_fileDevice = 0;
    quint64 m_fileInode = 0;
};

// The program's database, created on first use (at the default file name, or
// at the one given to SetDatabaseFileName before that).
TFlowtallyDB &Database();
void SetDatabaseFileName(const QString &fileName);
// Frees the database (program end; tests).
void FreeDatabase();

} // namespace flowtally
