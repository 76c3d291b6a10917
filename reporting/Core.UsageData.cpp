/*
 * Copies the usage database out to a file, checks such a file and copies it back in, and clears
 * usage with optional starting amounts. Backup and check first test the path itself without
 * following a link, and a restore holds the database lock from the check to the end of the copy.
 * The reset saves through the adapter list twice: first to store what is pending, then with a
 * callback that deletes and sets the starting amounts. If that second save fails, the amounts are
 * taken out of memory again before the error goes on.
 */
#include "reporting/Core.UsageData.h"

#include "engine/Core.Adapters.h"
#include "engine/Core.Database.h"
#include "engine/Core.ProcessTrack.h"
#include "engine/General.Lang.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flowtally {

namespace {

// The tables every schema version of the program has.
const char *const kRequiredTables[] = {"CONFIG", "ADAPTER", "USER", "USAGE"};

// The reason is appended in parentheses as it stands, untranslated; a missing USER table ends the
// text with "(no table USER)". Since this never returns, callers use it as a plain guard and go on
// as if the test had passed.
[[noreturn]] void NotABackup(const QString &FileName, const QString &Reason)
{
    QString Text = Lang().Translate(QStringLiteral("The file is not a usage database backup: %s"));
    Text.replace(QStringLiteral("%s"), FileName);
    throw ESQLiteException(Text + QStringLiteral(" (") + Reason + QStringLiteral(")"));
}

[[noreturn]] void NotRegular(const QString &FileName)
{
    QString Text = Lang().Translate(QStringLiteral("Only a regular file can be used: %s"));
    Text.replace(QStringLiteral("%s"), FileName);
    throw ESQLiteException(Text);
}

// Refuses a path whose last part is a symbolic link or not a regular file,
// without following links or blocking on a pipe. Missing is allowed when
// MayBeMissing.
void CheckRegularFile(const QString &FileName, bool MayBeMissing)
{
    const QByteArray Path = QFile::encodeName(FileName);
    // O_NOFOLLOW makes a link in the last part fail with ELOOP, O_NONBLOCK keeps a pipe without a
    // writer from holding up the open, and O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    const int Fd = ::open(Path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (Fd < 0) {
        // Kept at once, because the calls below may overwrite errno.
        const int Error = errno;
        if (Error == ENOENT && MayBeMissing)
            return;
        if (Error == ELOOP)
            NotRegular(FileName);
        // Some kinds of file, such as a socket, cannot be opened at all. lstat tells these from a
        // regular file that failed for another reason, such as missing permission, which is
        // reported with the system's text.
        struct stat St {};
        if (::lstat(Path.constData(), &St) == 0 && !S_ISREG(St.st_mode))
            NotRegular(FileName);
        throw ESQLiteException(FileName + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(Error)));
    }
    // Asked of the open descriptor and not of the path, so the answer is about the very file that
    // was opened.
    struct stat St {};
    const bool Regular = ::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode);
    ::close(Fd);
    if (!Regular)
        NotRegular(FileName);
}

} // namespace

void BackupUsageData(const QString &FileName)
{
    CheckRegularFile(FileName, true);
    Database().BackupTo(FileName, true);
}

void CheckUsageBackup(const QString &FileName)
{
    CheckRegularFile(FileName, false);
    sqlite3 *Db = nullptr;
    const QByteArray Path = QFile::encodeName(FileName);
    const int Rc = sqlite3_open_v2(Path.constData(), &Db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    // sqlite3_open_v2 can hand back a handle even when it fails, so the closer is in place before
    // the result is tested. Closing a null handle does nothing.
    struct Closer
    {
        sqlite3 *Db;
        ~Closer() { sqlite3_close_v2(Db); }
    } Close{Db};
    if (Rc != SQLITE_OK)
        NotABackup(FileName, QString::fromUtf8(sqlite3_errstr(Rc)));

    // Every row of a one-column query; false with the error text on failure.
    auto Column = [Db](const char *Sql, QStringList &Rows, QString &Error) {
        sqlite3_stmt *St = nullptr;
        int R = sqlite3_prepare_v2(Db, Sql, -1, &St, nullptr);
        // R goes back to SQLITE_OK after each row to keep the loop running, and leaves it as
        // SQLITE_DONE or an error code. A failed prepare skips the loop and leaves St null, which
        // sqlite3_finalize accepts.
        while (R == SQLITE_OK && (R = sqlite3_step(St)) == SQLITE_ROW) {
            Rows << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(St, 0)));
            R = SQLITE_OK;
        }
        // Read before the finalize, since a later call on the handle may replace the message.
        if (R != SQLITE_DONE)
            Error = QString::fromUtf8(sqlite3_errmsg(Db));
        sqlite3_finalize(St);
        return R == SQLITE_DONE;
    };
    QStringList Rows;
    QString Error;
    if (!Column("PRAGMA integrity_check", Rows, Error))
        NotABackup(FileName, Error);
    // A sound database gives the single row "ok"; otherwise each row describes a problem, and the
    // first three go into the message.
    if (Rows != QStringList{QStringLiteral("ok")})
        NotABackup(FileName, Rows.mid(0, 3).join(QStringLiteral("; ")));
    Rows.clear();
    if (!Column("PRAGMA user_version", Rows, Error) || Rows.size() != 1)
        NotABackup(FileName, Error);
    // A newer version's file is taken as it is, as at start.
    const int Version = Rows.first().toInt();
    // SQLite reports 0 for a database whose user_version was never set, so an empty file or one of
    // another program usually stops here.
    if (Version < 1)
        NotABackup(FileName, QStringLiteral("schema version %1").arg(Version));
    Rows.clear();
    if (!Column("SELECT UPPER(name) FROM sqlite_master WHERE type = 'table'", Rows, Error))
        NotABackup(FileName, Error);
    for (const char *Table : kRequiredTables)
        if (!Rows.contains(QLatin1String(Table)))
            NotABackup(FileName, QStringLiteral("no table %1").arg(QLatin1String(Table)));
}

void RestoreUsageData(const QString &FileName)
{
    TFlowtallyDB &Db = Database();
    DBLocker Lock(Db);
    // Stays outside the try block: a refusal by the check already names the file and gives its
    // reason, so it is passed on unchanged.
    CheckUsageBackup(FileName);
    try {
        Db.RestoreFrom(FileName);
    } catch (const ESQLiteException &E) {
        // Whatever failed, the live data are as they were: say both.
        QString Text = Lang().Translate(QStringLiteral("Nothing was restored from %s, the usage data are unchanged"));
        Text.replace(QStringLiteral("%s"), FileName);
        throw ESQLiteException(Text + QStringLiteral(" (") + E.message() + QStringLiteral(")"));
    }
    // Reached only after a successful copy. The restored PROCESS rows may carry other EXCLUDED
    // flags than the ones in use until now.
    ExcludedProgramsChanged();
}

void ResetUsageData(const QString &UserName, quint64 ReceivedBytes, quint64 SentBytes)
{
    TAdapterListEx &List = Adapters();
    // The last minute is stored first, under its own user, so a reset of
    // another user does not take it with it.
    List.Save();
    List.ResetCounters();
    TAdapterItemEx *First = nullptr;
    for (const auto &Item : List)
        if (Item->Enabled()) {
            First = Item.get();
            break;
        }
    // With 0 received and 500 sent the amounts are set; with both 0, or with no enabled adapter,
    // the reset only deletes.
    const bool Start = First && (ReceivedBytes != 0 || SentBytes != 0);
    // Set only once the amounts have been added to this program's own entry, which tells the
    // handler below whether there is traffic to take back.
    TConnectionItem *Own = nullptr;
    try {
        List.Save([&] {
            TFlowtallyDB &Db = Database();
            // The usage and application rows of the users go with them
            // (cascading keys).
            if (UserName.isEmpty()) {
                Db.ExecSQL(QStringLiteral("DELETE FROM USER"));
            } else {
                Db.Prepare(QStringLiteral("DELETE FROM USER WHERE NAME = :NAME"));
                TQueryScope Query(Db);
                Db.BindTextByName(QStringLiteral("NAME"), UserName);
                Db.ExecPrepared();
                Query.Close();
            }
            // Leaves the callback only; the save around it goes on.
            if (!Start)
                return;
            First->SetPending(ReceivedBytes, SentBytes);
            if (First->Kind != akApplications)
                return;
            // The Applications item's hours are rebuilt from the application
            // rows: the amounts go to this program's own entry.
            TProcessTrackLock Track;
            const uint32_t Pid = static_cast<uint32_t>(QCoreApplication::applicationPid());
            auto &Process = Track.Processes()[Pid];
            // The lookup above adds a null entry when this process is not in the table yet, so it
            // has to be filled before use.
            if (!Process) {
                Process = std::make_unique<TProcessItem>();
                Process->DisplayName = QStringLiteral("Flowtally");
                Process->ImagePath = QCoreApplication::applicationFilePath();
                Process->ProcessId = Pid;
            }
            auto &Connection = Process->Connections[0];
            if (!Connection)
                Connection = std::make_unique<TConnectionItem>(nullptr, TConnectionInfo());
            Connection->AddTraffic(ReceivedBytes, SentBytes);
            Own = Connection.get();
        });
    } catch (...) {
        // Nothing was deleted: the starting amounts are not kept either.
        if (Start) {
            // The starting amounts are held in memory, where undoing the database transaction does
            // not reach them.
            First->ClearPending();
            if (Own) {
                TProcessTrackLock Track;
                // The process table lock was released when the callback ended, so the entry may
                // have gone or been replaced. It is looked up again, and Own is dereferenced only
                // when the same pointer is still found under key 0.
                const auto Process = Track.Processes().find(static_cast<uint32_t>(QCoreApplication::applicationPid()));
                if (Process != Track.Processes().end() && Process->second) {
                    const auto Connection = Process->second->Connections.find(0);
                    if (Connection != Process->second->Connections.end() && Connection->second.get() == Own) {
                        // The interval may hold less than was added. Subtracting the smaller value
                        // keeps an unsigned count from wrapping: with 300 left and 500 to take
                        // back it ends at 0.
                        Own->IntervalIn -= std::min<uint64_t>(Own->IntervalIn, ReceivedBytes);
                        Own->IntervalOut -= std::min<uint64_t>(Own->IntervalOut, SentBytes);
                    }
                }
            }
        }
        throw;
    }
}

} // namespace flowtally
