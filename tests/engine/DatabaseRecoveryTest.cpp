// The record survives what SQLite survives, each shown with a second
// process (the sqlite3 program, rm, mv): a write cut short by a kill leaves a
// hot journal or log that the next start recovers, a lock held across the
// start is waited for, and a file deleted or replaced while the program runs
// is made again or opened as at start.
#include "Readiness.h"
#include "engine/Core.Adapters.h"
#include "engine/Core.Database.h"
#include "engine/Core.DatabaseRecovery.h"
#include "engine/General.Cancel.h"
#include "engine/General.Lang.h"
#include "engine/RestrictedThread.h"
#include "engine/SqliteShell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <csignal>
#include <cstring>

using namespace flowtally;
using flowtally::test::kReadyMs;
using flowtally::test::RunProgram;
using flowtally::test::TSqliteShell;

namespace {

QByteArray FileBytes(const QString &File)
{
    QFile F(File);
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray("(missing)");
}

// Every row of a query on a file through a connection of its own.
QStringList Rows(const QString &File, const char *Sql)
{
    QStringList Out;
    sqlite3 *Db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(File).constData(), &Db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *St = nullptr;
        if (sqlite3_prepare_v2(Db, Sql, -1, &St, nullptr) == SQLITE_OK)
            while (sqlite3_step(St) == SQLITE_ROW)
                Out << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(St, 0)));
        else
            Out << QStringLiteral("error: ") + QString::fromUtf8(sqlite3_errmsg(Db));
        sqlite3_finalize(St);
    }
    sqlite3_close(Db);
    return Out;
}

void Insert(TFlowtallyDB &Db, const QString &Stamp)
{
    DBLocker Lock(Db);
    Db.ExecSQL(QStringLiteral("INSERT INTO SPEEDTEST VALUES ('%1', 5, 1, 1, 1, 1, '', '', '')").arg(Stamp));
}

// A new database of this version holding the speed test of Stamp.
void MakeDatabase(const QString &File, const QString &Stamp)
{
    TFlowtallyDB Db(File);
    ASSERT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
    Insert(Db, Stamp);
}

// The timings of a test, put back afterwards.
class DatabaseRecoveryTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        DatabaseTimings() = TDatabaseTimings();
        DatabaseStopCheck() = [] { return QuitRequested(); };
    }
    // A folder of its own for one case of a table.
    QString CaseFolder(const char *Name)
    {
        const QString Folder = Dir.filePath(QString::fromLatin1(Name));
        EXPECT_TRUE(QDir().mkpath(Folder)) << Folder.toStdString();
        return Folder;
    }
    QTemporaryDir Dir;
};

// A transaction large enough that its pages reach the file before it ends,
// so the kill leaves the file half written.
const QString kCutShortWrite = QStringLiteral(
    "PRAGMA cache_size = 2;\n"
    "BEGIN;\n"
    "WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < 3000) "
    "INSERT INTO %1 SELECT %2 FROM N;");
const QString kSpeedTestRows = QStringLiteral("printf('2027-%05d', I), 1, 1, 1, 1, 1, hex(randomblob(400)), '', ''");
// 2000 rows committed, with other times than the cut-short write's.
const QString kCommittedRows = QStringLiteral(
    "WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < 2000) INSERT INTO SPEEDTEST SELECT "
    "printf('2028-%05d', I), 1, 1, 1, 1, 1, hex(randomblob(400)), '', '' FROM N;");

// Kills the sqlite3 program in the middle of a large write to File: the hot
// journal it leaves beside File. Empty when the kill left none.
QString CutShortWrite(const QString &File)
{
    TSqliteShell Child(File);
    if (!Child.Run(kCutShortWrite.arg(QStringLiteral("SPEEDTEST"), kSpeedTestRows), QStringLiteral("WRITING")))
        return QString();
    Child.Kill();
    const QString Journal = File + QStringLiteral("-journal");
    return QFileInfo(Journal).size() > 0 ? Journal : QString();
}

// Another program's write with the sqlite3 library, in a process of its own
// (this test program started with kWriterVar naming the file): a large
// UPDATE of an indexed column with a page cache of two pages, so that its
// pages reach the file long before it ends. "spill" is killed before the
// commit; "commit" dies in the middle of it, once every page, the first
// one (with its change counter one on) included, is in the file and the
// journal is about to be deleted.
const char kWriterVar[] = "FLOWTALLY_RECOVERY_WRITER";
const char kWriterModeVar[] = "FLOWTALLY_RECOVERY_WRITER_MODE";

sqlite3_vfs *g_realVfs = nullptr;

int DieAtJournalDelete(sqlite3_vfs *, const char *Name, int SyncDir)
{
    if (std::strstr(Name, "-journal"))
        ::raise(SIGKILL);
    return g_realVfs->xDelete(g_realVfs, Name, SyncDir);
}

const bool g_writerMode = [] {
    const QByteArray File = qgetenv(kWriterVar);
    if (File.isEmpty())
        return false;
    const bool AtCommit = qgetenv(kWriterModeVar) == "commit";
    static sqlite3_vfs Shim;
    g_realVfs = sqlite3_vfs_find(nullptr);
    Shim = *g_realVfs;
    Shim.zName = "die-at-commit";
    Shim.xDelete = DieAtJournalDelete;
    sqlite3_vfs_register(&Shim, 0);
    sqlite3 *Db = nullptr;
    if (sqlite3_open_v2(File.constData(), &Db, SQLITE_OPEN_READWRITE, AtCommit ? "die-at-commit" : nullptr) != SQLITE_OK)
        std::_Exit(2);
    if (sqlite3_exec(Db,
                     "PRAGMA cache_size = 2; BEGIN; UPDATE SPEEDTEST SET TIMESTAMP = '2029' || substr(TIMESTAMP, 5), "
                     "IP_ADDRESS = hex(randomblob(450));",
                     nullptr, nullptr, nullptr)
        != SQLITE_OK)
        std::_Exit(3);
    if (AtCommit)
        sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
    ::raise(SIGKILL);
    std::_Exit(4);
}();

// Runs that write on File and waits for its death; whether it died by the
// kill with a journal left beside File.
bool KilledWriter(const QString &File, const char *Mode)
{
    QProcess Writer;
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert(QString::fromLatin1(kWriterVar), File);
    Env.insert(QString::fromLatin1(kWriterModeVar), QString::fromLatin1(Mode));
    Writer.setProcessEnvironment(Env);
    Writer.start(QCoreApplication::applicationFilePath(), {});
    return Writer.waitForFinished(60000) && Writer.exitStatus() == QProcess::CrashExit
        && QFileInfo(File + QStringLiteral("-journal")).size() > 0;
}

// The program's own minute save, in a process of its own (this test
// program started with kOwnSaveVar naming the file and the test's filter):
// the adapter list on the database at that file, its counters moved since
// the last save, and a kill at the save's second write to the file itself.
// That write is the one after the first page, whose change counter is then
// one on already, while the other pages are not yet written.
const char kOwnSaveVar[] = "FLOWTALLY_RECOVERY_OWN_SAVE";

struct TOwnSaveState
{
    uint32_t In = 1000000;
    bool Armed = false;
    int FileWrites = 0;
    QByteArray File;
};
TOwnSaveState g_ownSave;
sqlite3_syscall_ptr g_realPwrite = nullptr;
sqlite3_syscall_ptr g_realPwrite64 = nullptr;

// Whether a descriptor is the database file (not its journal).
bool IsTheFile(int Fd)
{
    char Link[4096];
    const ssize_t N = ::readlink(QByteArray("/proc/self/fd/" + QByteArray::number(Fd)).constData(), Link, sizeof Link);
    return N > 0 && QByteArray(Link, int(N)) == g_ownSave.File;
}

void KillAtTheSecondWrite(int Fd)
{
    if (g_ownSave.Armed && IsTheFile(Fd) && ++g_ownSave.FileWrites == 2)
        ::raise(SIGKILL);
}

ssize_t CountedPwrite(int Fd, const void *Buffer, size_t Count, off_t Offset)
{
    KillAtTheSecondWrite(Fd);
    return reinterpret_cast<ssize_t (*)(int, const void *, size_t, off_t)>(g_realPwrite)(Fd, Buffer, Count, Offset);
}

ssize_t CountedPwrite64(int Fd, const void *Buffer, size_t Count, off64_t Offset)
{
    KillAtTheSecondWrite(Fd);
    return reinterpret_cast<ssize_t (*)(int, const void *, size_t, off64_t)>(g_realPwrite64)(Fd, Buffer, Count, Offset);
}

std::unique_ptr<TIfList> OwnSaveSnapshot()
{
    auto List = std::make_unique<TIfList>();
    TIfItem *Item = List->FindOrAdd(QStringLiteral("eth0"));
    Item->Caption = QStringLiteral("eth0");
    Item->InOctets = Item->InOctets64 = g_ownSave.In;
    Item->OutOctets = Item->OutOctets64 = g_ownSave.In / 10;
    Item->Gateways.push_back(IPAddrFromOctets(192, 168, 1, 1));
    return List;
}

// The adapter list of the program on the database at File, at a fixed hour.
void UseAdapters(const QString &File)
{
    FreeAdapters();
    FreeDatabase();
    SetDatabaseFileName(File);
    Adapters().SetSources({&OwnSaveSnapshot, [] { return DayTime(DayTime::encodeDate(2026, 12, 1).value() + DayTime::encodeTime(10, 0, 0).value()); },
                           [] { return QStringLiteral("tester"); }});
}

QStringList FolderEntries(const QString &Folder)
{
    return QDir(Folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

} // namespace

// A write killed in the middle leaves a hot rollback journal or a log with
// a transaction that never committed: the next start lets SQLite roll it
// back or recover the log, records on in the file and keeps every row that
// was committed. A newer program's file in the same state is recovered the
// same way and used as it is.
TEST_F(DatabaseRecoveryTest, AWriteCutShortIsRecoveredAtTheNextStart)
{
    const struct
    {
        const char *Name;
        bool Wal;
        bool Newer;
    } Cases[] = {
        {"rollback journal", false, false},
        {"write-ahead log", true, false},
        {"rollback journal of a newer version", false, true},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        const QString Folder = CaseFolder(C.Name);
        const QString File = Folder + QStringLiteral("/Flowtally.db3");
        QString Committed;
        if (C.Newer) {
            ASSERT_TRUE(RunProgram(QStringLiteral("sqlite3"),
                                {File, QStringLiteral("CREATE TABLE FUTURE (X); PRAGMA user_version = 12;")}));
        } else {
            MakeDatabase(File, QStringLiteral("2026-12-01 10:00:00"));
            if (C.Wal)
                Committed = QStringLiteral("PRAGMA journal_mode = WAL;\nPRAGMA wal_autocheckpoint = 0;\n"
                                           "INSERT INTO SPEEDTEST VALUES ('2026-12-01 11:00:00', 5, 1, 1, 1, 1, '', '', '');\n");
        }
        const QString Table = C.Newer ? QStringLiteral("FUTURE") : QStringLiteral("SPEEDTEST");
        const QString Values = C.Newer ? QStringLiteral("randomblob(400)") : kSpeedTestRows;
        {
            TSqliteShell Child(File);
            ASSERT_TRUE(Child.Run(Committed + kCutShortWrite.arg(Table, Values), QStringLiteral("WRITING")))
                << Child.Output().toStdString();
            Child.Kill();
        }
        const QString Hot = File + (C.Wal ? QStringLiteral("-wal") : QStringLiteral("-journal"));
        ASSERT_GT(QFileInfo(Hot).size(), 0) << "the kill left no hot journal or log";

        TFlowtallyDB Db(File);
        EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
        EXPECT_EQ(Db.FileName(), File);
        if (C.Newer) {
            // Used as it is: the cut write is gone, no upgrade step ran.
            EXPECT_EQ(Rows(File, "SELECT COUNT(*) FROM FUTURE"), QStringList{"0"});
            EXPECT_EQ(Rows(File, "PRAGMA user_version"), QStringList{"12"});
            EXPECT_EQ(Rows(File, "SELECT name FROM sqlite_master"), QStringList{"FUTURE"});
            EXPECT_EQ(FolderEntries(Folder), QStringList{"Flowtally.db3"});
            continue;
        }
        Insert(Db, QStringLiteral("2026-12-01 12:00:00"));
        const QStringList Expected = C.Wal ? QStringList{"2026-12-01 10:00:00", "2026-12-01 11:00:00", "2026-12-01 12:00:00"}
                                           : QStringList{"2026-12-01 10:00:00", "2026-12-01 12:00:00"};
        EXPECT_EQ(Rows(File, "SELECT TIMESTAMP FROM SPEEDTEST ORDER BY 1"), Expected);
        EXPECT_EQ(Rows(File, "PRAGMA integrity_check"), QStringList{"ok"});
        // What was kept to undo the recovery went once the file passed.
        EXPECT_EQ(FolderEntries(Folder), QStringList{"Flowtally.db3"});
    }
}

// Another program's large write that SQLite cut short with its pages
// already in the file (the first page too, when it died committing) leaves
// a journal that SQLite rolls back exactly: the start lets it, records on in
// the file as it was before that write, says nothing and keeps nothing of
// what it set aside for the recovery.
TEST_F(DatabaseRecoveryTest, AJournalThatAnotherProgramsWriteLeftIsRolledBackBySQLite)
{
    const struct
    {
        const char *Mode;
        bool Committing;
    } Cases[] = {{"spill", false}, {"commit", true}};
    const char *const Summary = "SELECT COUNT(*) || ' ' || MIN(TIMESTAMP) || ' ' || MAX(TIMESTAMP) || ' ' || "
                                "SUM(LENGTH(IP_ADDRESS)) FROM SPEEDTEST";
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Mode);
        const QString Folder = Dir.filePath(QString::fromLatin1(C.Mode));
        ASSERT_TRUE(QDir().mkpath(Folder));
        const QString File = Folder + QStringLiteral("/Flowtally.db3");
        MakeDatabase(File, QStringLiteral("2026-12-01 10:00:00"));
        ASSERT_TRUE(RunProgram(QStringLiteral("sqlite3"), {File, kCommittedRows}));
        const QStringList Before = Rows(File, Summary);
        const QByteArray Header = FileBytes(File).left(100);
        ASSERT_TRUE(KilledWriter(File, C.Mode)) << "the writer left no hot journal";
        // The write's pages are in the file: alone, it is half written
        // (spill), or whole with its first page one commit on (commit).
        const QString Alone = Folder + QStringLiteral("/alone.db3");
        ASSERT_TRUE(QFile::copy(File, Alone));
        if (C.Committing) {
            ASSERT_NE(FileBytes(Alone).mid(24, 4), Header.mid(24, 4)) << "the first page is not in the file";
        } else {
            ASSERT_NE(Rows(Alone, "PRAGMA integrity_check"), QStringList{"ok"}) << "no page reached the file";
        }
        const QStringList After = Rows(Alone, Summary);
        ASSERT_TRUE(QFile::remove(Alone));
        {
            TFlowtallyDB Db(File);
            EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
            EXPECT_EQ(Db.FileName(), File);
            EXPECT_EQ(Db.TakeNotices(), QStringList());
            Insert(Db, QStringLiteral("2026-12-01 12:00:00"));
        }
        EXPECT_EQ(Rows(File, "PRAGMA integrity_check"), QStringList{"ok"});
        EXPECT_EQ(Rows(File, "DELETE FROM SPEEDTEST WHERE TIMESTAMP = '2026-12-01 12:00:00' RETURNING 1"),
                  QStringList{"1"});
        EXPECT_EQ(Rows(File, Summary), Before);
        if (C.Committing) {
            EXPECT_NE(After, Before) << "the write that died committing changed nothing";
        }
        EXPECT_EQ(FolderEntries(Folder), QStringList{"Flowtally.db3"});
    }
}

// The program's own minute save killed inside its commit, at its second
// write to the file (the first page, one commit on, is written; the rest is
// not): the next start lets SQLite roll the journal back, checks the file in
// full, says nothing and keeps no copy. What the earlier saves wrote is all
// there, the killed save's bytes are not, and the start records on.
TEST_F(DatabaseRecoveryTest, TheOwnSaveKilledInItsCommitIsRolledBackWithoutAWord)
{
    if (const QByteArray File = qgetenv(kOwnSaveVar); !File.isEmpty()) {
        // The program that is killed.
        g_ownSave.File = QFile::encodeName(QFileInfo(QFile::decodeName(File)).canonicalFilePath());
        sqlite3_vfs *Unix = sqlite3_vfs_find(nullptr);
        g_realPwrite = Unix->xGetSystemCall(Unix, "pwrite");
        g_realPwrite64 = Unix->xGetSystemCall(Unix, "pwrite64");
        Unix->xSetSystemCall(Unix, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&CountedPwrite));
        Unix->xSetSystemCall(Unix, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&CountedPwrite64));
        UseAdapters(QFile::decodeName(File));
        Adapters().Load();
        Adapters().Refresh();
        g_ownSave.In += 3000;
        Adapters().Refresh();
        g_ownSave.Armed = true;
        Adapters().Save();
        std::_Exit(4); // not killed: the parent sees no crash
    }
    const QString File = Dir.filePath(QStringLiteral("Flowtally.db3"));
    // Two saves of the same hour: the second updates the row in place.
    UseAdapters(File);
    Adapters().Refresh();
    Adapters().Save();
    g_ownSave.In += 2000;
    Adapters().Refresh();
    Adapters().Save();
    FreeAdapters();
    FreeDatabase();
    SetDatabaseFileName(QString());
    const char *const Saved = "SELECT SUM(DATA_IN) || ' ' || SUM(DATA_OUT) FROM USAGE";
    const QStringList Before = Rows(File, Saved);
    ASSERT_EQ(Before, QStringList{"2000 200"});
    const QByteArray Header = FileBytes(File).left(100);

    QProcess Program;
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert(QString::fromLatin1(kOwnSaveVar), File);
    Program.setProcessEnvironment(Env);
    Program.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=DatabaseRecoveryTest.TheOwnSaveKilledInItsCommitIsRolledBackWithoutAWord")});
    ASSERT_TRUE(Program.waitForFinished(60000));
    ASSERT_EQ(Program.exitStatus(), QProcess::CrashExit) << "the save was not killed";
    const QString Journal = File + QStringLiteral("-journal");
    ASSERT_GT(QFileInfo(Journal).size(), 0) << "the kill left no hot journal";
    // The first page went one commit on, nothing else was written.
    ASSERT_NE(FileBytes(File).mid(24, 4), Header.mid(24, 4));

    {
        TFlowtallyDB Db(File);
        EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
        EXPECT_FALSE(Db.WaitingForFile());
        EXPECT_EQ(Db.FileName(), File);
        EXPECT_EQ(Db.TakeNotices(), QStringList());
        Insert(Db, QStringLiteral("2026-12-01 12:00:00"));
    }
    EXPECT_EQ(Rows(File, Saved), Before);
    EXPECT_EQ(Rows(File, "PRAGMA integrity_check"), QStringList{"ok"});
    EXPECT_EQ(FolderEntries(Dir.path()), QStringList{"Flowtally.db3"});
}

// A write-ahead log beside a file kept with a rollback journal, as the
// program keeps it, is not that file's: one of another database or of a
// copy changed since is set aside, bytes unchanged, never applied, and the
// intact file is used as it is.
TEST_F(DatabaseRecoveryTest, AWriteAheadLogBesideAFileInRollbackModeIsSetAside)
{
    const struct
    {
        const char *Name;
        bool OfACopy;
    } Cases[] = {{"a log of another database", false}, {"a log of a changed copy", true}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        const QString Folder = CaseFolder(C.Name);
        const QString File = Folder + QStringLiteral("/Flowtally.db3");
        MakeDatabase(File, QStringLiteral("2026-12-01 10:00:00"));
        const QString Other = Folder + QStringLiteral("/other.db3");
        if (C.OfACopy) {
            ASSERT_TRUE(QFile::copy(File, Other));
        }
        {
            TSqliteShell Child(Other);
            ASSERT_TRUE(Child.Run(QStringLiteral("PRAGMA journal_mode = WAL;\nPRAGMA wal_autocheckpoint = 0;\n")
                                      + (C.OfACopy ? QStringLiteral("INSERT INTO SPEEDTEST VALUES ('2026-12-02 10:00:00', "
                                                                    "5, 1, 1, 1, 1, '', '', '');")
                                                   : QStringLiteral("CREATE TABLE X (A); INSERT INTO X VALUES (1);")),
                                  QStringLiteral("WRITTEN")))
                << Child.Output().toStdString();
            Child.Kill();
        }
        const QString Log = File + QStringLiteral("-wal");
        ASSERT_GT(QFileInfo(Other + QStringLiteral("-wal")).size(), 0) << "the kill left no log";
        ASSERT_TRUE(QFile::rename(Other + QStringLiteral("-wal"), Log));
        const QByteArray LogBytes = FileBytes(Log);
        {
            TFlowtallyDB Db(File);
            EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
            EXPECT_EQ(Db.FileName(), File);
            EXPECT_EQ(Db.TakeNotices(), QStringList{QStringLiteral("A write-ahead log beside the database was not its "
                                                                   "own and was not used; it was kept as %1")
                                                        .arg(Log + QStringLiteral(".set-aside"))});
            Insert(Db, QStringLiteral("2026-12-01 11:00:00"));
        }
        EXPECT_EQ(Rows(File, "SELECT TIMESTAMP FROM SPEEDTEST ORDER BY 1"),
                  QStringList({"2026-12-01 10:00:00", "2026-12-01 11:00:00"}));
        EXPECT_EQ(Rows(File, "PRAGMA integrity_check"), QStringList{"ok"});
        EXPECT_EQ(FileBytes(Log + QStringLiteral(".set-aside")), LogBytes);
        EXPECT_FALSE(QFileInfo::exists(Log));
    }
}

// A stop (SIGTERM at a logout) while the start copies a file with a hot
// journal, or checks it after the rollback, ends that work at once: the
// database waits as for a lock, nothing is lost or left half done, and the
// next start recovers the file in full.
TEST_F(DatabaseRecoveryTest, AStopEndsTheCopyAndTheCheckOfTheStart)
{
    const struct
    {
        const char *Name;
        bool DuringCheck;
    } Cases[] = {{"during the copy", false}, {"during the check", true}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        const QString Folder = CaseFolder(C.Name);
        const QString File = Folder + QStringLiteral("/Flowtally.db3");
        MakeDatabase(File, QStringLiteral("2026-12-01 10:00:00"));
        ASSERT_TRUE(RunProgram(QStringLiteral("sqlite3"), {File, kCommittedRows}));
        const QStringList Before = Rows(File, "SELECT COUNT(*) || ' ' || SUM(LENGTH(IP_ADDRESS)) FROM SPEEDTEST");
        const QString Journal = CutShortWrite(File);
        ASSERT_FALSE(Journal.isEmpty()) << "the kill left no hot journal";
        const QByteArray Bytes = FileBytes(File);
        const QByteArray JournalBytes = FileBytes(Journal);
        const QString Copy = File + QStringLiteral(".before-recovery");
        int Asked = 0;
        DatabaseStopCheck() = [&] {
            ++Asked;
            return !C.DuringCheck || QFileInfo::exists(Copy);
        };
        {
            TFlowtallyDB Db(File);
            EXPECT_TRUE(Db.WaitingForFile());
            EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
            EXPECT_TRUE(Db.LockReason().startsWith(QStringLiteral("Operation terminated by sqlite_interrupt()")))
                << Db.LockReason().toStdString();
            EXPECT_EQ(Db.FileName(), ":memory:");
        }
        EXPECT_GT(Asked, 0);
        if (!C.DuringCheck) {
            EXPECT_EQ(FileBytes(File), Bytes);
            EXPECT_EQ(FileBytes(Journal), JournalBytes);
            EXPECT_EQ(FolderEntries(Folder), QStringList({"Flowtally.db3", "Flowtally.db3-journal"}));
        }
        DatabaseStopCheck() = [] { return false; };
        {
            TFlowtallyDB Db(File);
            EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
            EXPECT_FALSE(Db.WaitingForFile());
            EXPECT_EQ(Db.FileName(), File);
        }
        EXPECT_EQ(Rows(File, "PRAGMA integrity_check"), QStringList{"ok"});
        EXPECT_EQ(Rows(File, "SELECT COUNT(*) || ' ' || SUM(LENGTH(IP_ADDRESS)) FROM SPEEDTEST"), Before);
        EXPECT_EQ(FolderEntries(Folder), QStringList{"Flowtally.db3"});
    }
}

// A write cut short leaves a hot journal, then the user puts a backup in
// the file's place: SQLite plays that journal into the backup all the same,
// and the result fails its full check. The backup and the journal are put
// back as they were, byte for byte, the user is told, and nothing damaged is
// recorded into.
TEST_F(DatabaseRecoveryTest, AJournalOfAnotherCopyThatDamagesTheFileIsUndone)
{
    const QString File = Dir.filePath(QStringLiteral("Flowtally.db3"));
    MakeDatabase(File, QStringLiteral("2026-12-01 10:00:00"));
    const QString Backup = Dir.filePath(QStringLiteral("backup.db3"));
    ASSERT_TRUE(RunProgram(QStringLiteral("cp"), {File, Backup}));
    ASSERT_TRUE(RunProgram(QStringLiteral("sqlite3"), {File, kCommittedRows}));
    const QString Journal = CutShortWrite(File);
    ASSERT_FALSE(Journal.isEmpty()) << "the kill left no hot journal";
    ASSERT_TRUE(RunProgram(QStringLiteral("mv"), {Backup, File}));
    const QByteArray Bytes = FileBytes(File);
    const QByteArray JournalBytes = FileBytes(Journal);
    {
        TFlowtallyDB Db(File);
        EXPECT_TRUE(Db.FallbackReason().startsWith(QStringLiteral("The database could not be recovered with the "
                                                                  "journal beside it")))
            << Db.FallbackReason().toStdString();
        EXPECT_EQ(Db.FileName(), ":memory:");
    }
    EXPECT_EQ(FileBytes(File), Bytes);
    EXPECT_EQ(FileBytes(Journal), JournalBytes);
    EXPECT_EQ(FolderEntries(Dir.path()), QStringList({"Flowtally.db3", "Flowtally.db3-journal"}));
}

// A file that fails its check after its journal was rolled back is put
// back as it was, byte for byte, and so is its journal; the user is told,
// and nothing the recovery kept is left behind. The check is the full one:
// besides a damaged page (one the cut-short write never touched), an index
// whose entries no longer match its table is found, which only the full
// check reads.
TEST_F(DatabaseRecoveryTest, AFileThatFailsItsCheckAfterTheRollbackIsPutBackAsItWas)
{
    for (const bool MismatchedIndex : {false, true}) {
        SCOPED_TRACE(MismatchedIndex ? "an index that differs from its table" : "a damaged page");
        const QString Folder = CaseFolder(MismatchedIndex ? "index" : "page");
        const QString File = Folder + QStringLiteral("/Flowtally.db3");
        MakeDatabase(File, QStringLiteral("2026-12-01 10:00:00"));
        if (MismatchedIndex) {
            // The index keeps its entries (the days) but says it holds the
            // hours: every usage row is missing from it. The journal's first
            // page, written before the damage, is the damaged one too.
            ASSERT_TRUE(RunProgram(
                QStringLiteral("sqlite3"),
                {File, QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC) VALUES (1, 'eth0', 0, 'eth0');"
                                      "INSERT INTO USER VALUES (1, 'tester');"
                                      "INSERT INTO USAGE VALUES (1, 1, 1, '2026-12-01', 10, 100, 200);"
                                      "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
                                      "'CREATE INDEX IDX_USAGE_DAY ON USAGE(HOUR)' WHERE name = 'IDX_USAGE_DAY';")}));
            ASSERT_EQ(Rows(File, "PRAGMA quick_check"), QStringList{"ok"});
            ASSERT_NE(Rows(File, "PRAGMA integrity_check"), QStringList{"ok"});
        }
        // The first page of the week's hours, which the write does not touch.
        const int Page = Rows(File, "SELECT rootpage FROM sqlite_master WHERE name = 'HOUR'").value(0).toInt();
        const int PageSize = Rows(File, "PRAGMA page_size").value(0).toInt();
        ASSERT_GT(Page, 1);
        const QString Journal = CutShortWrite(File);
        ASSERT_FALSE(Journal.isEmpty()) << "the kill left no hot journal";
        if (!MismatchedIndex) {
            QFile F(File);
            ASSERT_TRUE(F.open(QIODevice::ReadWrite));
            ASSERT_TRUE(F.seek(qint64(Page - 1) * PageSize));
            F.write(QByteArray(64, '\xEE'));
        }
        const QByteArray Bytes = FileBytes(File);
        const QByteArray JournalBytes = FileBytes(Journal);
        {
            TFlowtallyDB Db(File);
            EXPECT_TRUE(Db.FallbackReason().startsWith(QStringLiteral("The database could not be recovered with the "
                                                                      "journal beside it")))
                << Db.FallbackReason().toStdString();
            EXPECT_EQ(Db.FileName(), ":memory:");
        }
        EXPECT_EQ(FileBytes(File), Bytes);
        EXPECT_EQ(FileBytes(Journal), JournalBytes);
        EXPECT_EQ(FolderEntries(Folder), QStringList({"Flowtally.db3", "Flowtally.db3-journal"}));
    }
}

// The file made again while the program runs (the old one was deleted) is
// put at a path where a journal of another file may lie: that journal is set
// aside first, so nothing of it is played into the deleted file the copy is
// read from, nor into the new one.
TEST_F(DatabaseRecoveryTest, AFileMadeAgainNeverMeetsAJournalLeftAtItsPath)
{
    const QString File = Dir.filePath(QStringLiteral("Flowtally.db3"));
    TFlowtallyDB Db(File);
    ASSERT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
    Insert(Db, QStringLiteral("2026-12-01 10:00:00"));
    const QString Other = Dir.filePath(QStringLiteral("other/Flowtally.db3"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(Other).absolutePath()));
    MakeDatabase(Other, QStringLiteral("2026-11-01 10:00:00"));
    ASSERT_TRUE(RunProgram(QStringLiteral("sqlite3"),
                           {Other, kCommittedRows}));
    const QString OtherJournal = CutShortWrite(Other);
    ASSERT_FALSE(OtherJournal.isEmpty()) << "the kill left no hot journal";

    const QByteArray JournalBytes = FileBytes(OtherJournal);
    ASSERT_TRUE(RunProgram(QStringLiteral("rm"), {File}));
    ASSERT_TRUE(RunProgram(QStringLiteral("mv"), {OtherJournal, File + QStringLiteral("-journal")}));
    Db.KeepFileInPlace();
    const QStringList Notices = Db.TakeNotices();
    ASSERT_EQ(Notices.size(), 1) << Notices.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(Notices[0].contains(QLatin1String("made again"))) << Notices[0].toStdString();
    EXPECT_EQ(Db.FileName(), File);
    Insert(Db, QStringLiteral("2026-12-01 11:00:00"));
    EXPECT_FALSE(QFileInfo::exists(File + QStringLiteral("-journal")));
    EXPECT_EQ(FileBytes(File + QStringLiteral("-journal.set-aside")), JournalBytes);
    EXPECT_EQ(Rows(File, "SELECT TIMESTAMP FROM SPEEDTEST ORDER BY 1"),
              QStringList({"2026-12-01 10:00:00", "2026-12-01 11:00:00"}));
    EXPECT_EQ(Rows(File, "PRAGMA integrity_check"), QStringList{"ok"});
}

// A hot journal in a folder the user made read-only (or one this user may
// not write) is not rolled back: nothing there is written or removed,
// whoever runs the program, and the user is told that the folder is
// read-only, in the program's language.
TEST_F(DatabaseRecoveryTest, AHotJournalInAReadOnlyFolderIsLeftThereAndTheFolderIsNamed)
{
    const struct
    {
        const char *Name;
        bool OrdinaryUser; // without the capabilities that override permissions
        const char *Language;
        const char *Reason;
    } Cases[] = {
        {"as an ordinary user", true, "English", "The database cannot be written: the folder %1 is read-only"},
        {"as root", false, "English", "The database cannot be written: the folder %1 is read-only"},
        {"in German", true, "German", "In die Datenbank kann nicht geschrieben werden: der Ordner %1 ist schreibgeschützt"},
    };
    const auto Language = qScopeGuard([] { Lang().SetLanguage(QStringLiteral("English")); });
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        const QString Folder = CaseFolder(C.Name);
        const QString File = Folder + QStringLiteral("/Flowtally.db3");
        MakeDatabase(File, QStringLiteral("2026-12-01 10:00:00"));
        const QString Journal = CutShortWrite(File);
        ASSERT_FALSE(Journal.isEmpty()) << "the kill left no hot journal";
        const QByteArray Bytes = FileBytes(File);
        const QByteArray JournalBytes = FileBytes(Journal);
        const QStringList Before = FolderEntries(Folder);
        const QByteArray Path = QFile::encodeName(Folder);
        ASSERT_EQ(::chmod(Path.constData(), 0555), 0);
        const auto Writable = qScopeGuard([&Path] { ::chmod(Path.constData(), 0700); });
        Lang().SetLanguage(QString::fromLatin1(C.Language));
        QString Reason, FileName;
        const auto Start = [&] {
            TFlowtallyDB Db(File);
            Reason = Db.FallbackReason();
            FileName = Db.FileName();
        };
        if (C.OrdinaryUser)
            ASSERT_TRUE(test::RunWithoutFileOverride(Start)) << "the file permission override cannot be dropped";
        else
            Start();
        EXPECT_EQ(Reason, QString::fromUtf8(C.Reason).arg(Folder));
        EXPECT_EQ(FileName, ":memory:");
        EXPECT_EQ(FileBytes(File), Bytes);
        EXPECT_EQ(FileBytes(Journal), JournalBytes);
        EXPECT_EQ(FolderEntries(Folder), Before);
    }
}

// A disk too full for the database at the start (a small tmpfs, filled) is
// no damage: the database waits for room as for a lock, says that the disk
// is full, and opens the file once room is made, with everything in it. A
// new database on a full disk waits the same way.
TEST_F(DatabaseRecoveryTest, AFullDiskAtTheStartIsWaitedOutAndNothingIsLost)
{
    DatabaseTimings().BusyTimeoutMs = 100;
    const QString Disk = Dir.filePath(QStringLiteral("disk"));
    ASSERT_TRUE(QDir().mkpath(Disk));
    const QString Filler = Disk + QStringLiteral("/filler");
    // Writes until the disk has no room left.
    const auto Fill = [&Filler] {
        QFile F(Filler);
        if (!F.open(QIODevice::Append))
            return false;
        const QByteArray Block(4096, 'x');
        while (F.write(Block) == Block.size() && F.flush()) {
        }
        return true;
    };
    const QString Why = test::RunOnSmallDisk(Disk, "1m", [&] {
        for (const bool Existing : {true, false}) {
            SCOPED_TRACE(Existing ? "existing database" : "new database");
            const QString File = Disk + (Existing ? QStringLiteral("/Flowtally.db3") : QStringLiteral("/new/Flowtally.db3"));
            if (Existing)
                MakeDatabase(File, QStringLiteral("2026-12-01 10:00:00"));
            ASSERT_TRUE(Fill());
            TFlowtallyDB Db(File);
            EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
            EXPECT_TRUE(Db.WaitingForRoom());
            EXPECT_EQ(Db.LockReason(), QStringLiteral("There is no space left on the disk for the file %1").arg(File));
            EXPECT_EQ(Db.TryOpenFile(), TFlowtallyDB::TFileState::StillLocked);
            EXPECT_TRUE(Db.WaitingForRoom());

            ASSERT_TRUE(QFile::remove(Filler));
            EXPECT_EQ(Db.TryOpenFile(), TFlowtallyDB::TFileState::Open);
            EXPECT_FALSE(Db.WaitingForFile());
            EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
            EXPECT_EQ(Db.FileName(), File);
            Insert(Db, QStringLiteral("2026-12-01 11:00:00"));
            EXPECT_EQ(Rows(File, "SELECT TIMESTAMP FROM SPEEDTEST ORDER BY 1"),
                      Existing ? QStringList({"2026-12-01 10:00:00", "2026-12-01 11:00:00"})
                               : QStringList({"2026-12-01 11:00:00"}));
        }
    });
    if (!Why.isEmpty())
        GTEST_SKIP() << "needs a mount namespace with a tmpfs of its own: " << Why.toStdString();
}

// A hot journal on a disk with no room for the copies the recovery keeps
// before it rolls the journal back: nothing is rolled back without them, and
// nothing is written to try. The database waits for room with the file and
// its journal as they were, says how much more room it needs (the disk is
// not full), and recovers once room is made, every committed row kept. The
// journal here is as large as the file (a write that changed every row), and
// the room is enough for the file's copy alone: the journal's copy counts.
TEST_F(DatabaseRecoveryTest, AHotJournalIsNotRolledBackWithoutRoomForItsCopies)
{
    DatabaseTimings().BusyTimeoutMs = 100;
    const QString Disk = Dir.filePath(QStringLiteral("disk"));
    ASSERT_TRUE(QDir().mkpath(Disk));
    const QString Why = test::RunOnSmallDisk(Disk, "16m", [&] {
        const QString File = Disk + QStringLiteral("/Flowtally.db3");
        MakeDatabase(File, QStringLiteral("2026-12-01 10:00:00"));
        ASSERT_TRUE(RunProgram(QStringLiteral("sqlite3"), {File, kCommittedRows}));
        ASSERT_TRUE(KilledWriter(File, "spill")) << "the writer left no hot journal";
        const QString Journal = File + QStringLiteral("-journal");
        const QByteArray Bytes = FileBytes(File);
        const QByteArray JournalBytes = FileBytes(Journal);
        const QString Filler = Disk + QStringLiteral("/filler");
        {
            QFile F(Filler);
            ASSERT_TRUE(F.open(QIODevice::Append));
            const QByteArray Block(4096, 'x');
            while (F.write(Block) == Block.size() && F.flush()) {
            }
        }
        // Room for the file's copy and the rollback's own writes, and for
        // half the journal's copy.
        const auto Blocks = [](qint64 Size) { return (Size + 4095) / 4096 * 4096; };
        ASSERT_GT(JournalBytes.size(), 1 << 20);
        const qint64 Room = Blocks(Bytes.size()) + (1 << 20) + JournalBytes.size() / 2;
        ASSERT_EQ(::truncate(QFile::encodeName(Filler).constData(), QFileInfo(Filler).size() - Room), 0);
        const auto FreeBytes = [&Disk] {
            struct statvfs St{};
            return ::statvfs(QFile::encodeName(Disk).constData(), &St) == 0 ? quint64(St.f_bavail) * St.f_frsize : 0;
        };
        const quint64 Free = FreeBytes();
        quint64 LeastFree = Free;
        DatabaseStopCheck() = [&] {
            LeastFree = std::min(LeastFree, FreeBytes());
            return false;
        };
        try {
            TRecoveryCopy Copy(File);
            ADD_FAILURE() << "the copies were taken as made on a full disk";
        } catch (const ESQLiteException &E) {
            EXPECT_TRUE(E.IsDiskFull()) << E.what();
        }
        EXPECT_EQ(LeastFree, Free) << "the copy was begun";
        EXPECT_EQ(FolderEntries(Disk), QStringList({"Flowtally.db3", "Flowtally.db3-journal", "filler"}));
        TFlowtallyDB Db(File);
        EXPECT_TRUE(Db.WaitingForRoom()) << Db.FallbackReason().toStdString();
        EXPECT_TRUE(Db.RecoveryNeedsRoom());
        const auto Megabytes = [](quint64 Bytes) { return QString::number((Bytes + 999999) / 1000000); };
        const quint64 Needed = quint64(Bytes.size() + 4095) / 4096 * 4096 + quint64(JournalBytes.size() + 4095) / 4096 * 4096
            + (1u << 20);
        EXPECT_EQ(Db.LockReason(), QStringLiteral("Recording starts once %1 MB more are free on the disk of the "
                                                  "database: a copy of it is kept before it is recovered (%2 MB "
                                                  "needed, %3 MB free)")
                                       .arg(Megabytes(Needed - Free), Megabytes(Needed), Megabytes(Free)));
        EXPECT_EQ(LeastFree, Free) << "the copy was begun";
        EXPECT_EQ(FileBytes(File), Bytes);
        EXPECT_EQ(FileBytes(Journal), JournalBytes);
        EXPECT_EQ(FolderEntries(Disk), QStringList({"Flowtally.db3", "Flowtally.db3-journal", "filler"}));

        ASSERT_TRUE(QFile::remove(Filler));
        EXPECT_EQ(Db.TryOpenFile(), TFlowtallyDB::TFileState::Open);
        EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
        EXPECT_EQ(Rows(File, "SELECT COUNT(*) FROM SPEEDTEST WHERE TIMESTAMP LIKE '2029%'"), QStringList({"0"}));
        EXPECT_EQ(Rows(File, "SELECT COUNT(*) FROM SPEEDTEST"), QStringList({"2001"}));
    });
    if (!Why.isEmpty())
        GTEST_SKIP() << "needs a mount namespace with a tmpfs of its own: " << Why.toStdString();
}

// Another program holding the file locked across the start does not make
// it damaged: the database waits (on an empty memory database, nothing kept
// there) and opens the file as soon as the lock is gone. A lock shorter than
// the busy timeout is simply waited out.
TEST_F(DatabaseRecoveryTest, AFileLockedAcrossTheStartIsOpenedOnceTheLockIsGone)
{
    const QString File = Dir.filePath(QStringLiteral("Flowtally.db3"));
    MakeDatabase(File, QStringLiteral("2026-12-01 10:00:00"));
    DatabaseTimings().BusyTimeoutMs = 100;
    TSqliteShell Holder(File);
    ASSERT_TRUE(Holder.Run(QStringLiteral("BEGIN EXCLUSIVE;"), QStringLiteral("LOCKED"))) << Holder.Output().toStdString();
    {
        TFlowtallyDB Db(File);
        EXPECT_TRUE(Db.WaitingForFile());
        EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
        EXPECT_EQ(Db.LockReason(), QStringLiteral("The database file is locked: database is locked"));
        EXPECT_EQ(Db.FileName(), ":memory:");
        EXPECT_EQ(Db.TryOpenFile(), TFlowtallyDB::TFileState::StillLocked);
        EXPECT_TRUE(Db.WaitingForFile());

        ASSERT_TRUE(Holder.Run(QStringLiteral("COMMIT;"), QStringLiteral("FREE")));
        EXPECT_EQ(Db.TryOpenFile(), TFlowtallyDB::TFileState::Open);
        EXPECT_FALSE(Db.WaitingForFile());
        EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
        EXPECT_EQ(Db.FileName(), File);
        Insert(Db, QStringLiteral("2026-12-01 11:00:00"));
    }
    EXPECT_EQ(Rows(File, "SELECT TIMESTAMP FROM SPEEDTEST ORDER BY 1"),
              QStringList({"2026-12-01 10:00:00", "2026-12-01 11:00:00"}));

    // Held for a second, within a busy timeout longer than that.
    DatabaseTimings().BusyTimeoutMs = kReadyMs;
    ASSERT_TRUE(Holder.Run(QStringLiteral("BEGIN EXCLUSIVE;\n.print LOCKED AGAIN\n.system sleep 1\nCOMMIT;"),
                           QStringLiteral("LOCKED AGAIN")));
    TFlowtallyDB Db(File);
    EXPECT_FALSE(Db.WaitingForFile());
    EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
    EXPECT_EQ(Db.FileName(), File);
}

// A lock that SQLite reports on a table or the schema rather than on the
// file (another connection of this process that shares its cache and
// writes) is a lock all the same: the file is waited for, not given up for
// the memory database, and opened once the other connection has finished.
TEST_F(DatabaseRecoveryTest, ATableLockAcrossTheStartIsWaitedForLikeAFileLock)
{
    const QString File = Dir.filePath(QStringLiteral("Flowtally.db3"));
    MakeDatabase(File, QStringLiteral("2026-12-01 10:00:00"));
    DatabaseTimings().BusyTimeoutMs = 100;
    // Connections opened from here on share one cache per file.
    sqlite3_enable_shared_cache(1);
    const auto Unshare = qScopeGuard([] { sqlite3_enable_shared_cache(0); });
    sqlite3 *Holder = nullptr;
    const auto CloseHolder = qScopeGuard([&Holder] { sqlite3_close(Holder); });
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(File).constData(), &Holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(Holder,
                           "BEGIN EXCLUSIVE; INSERT INTO SPEEDTEST VALUES ('2026-12-01 11:00:00', 5, 1, 1, 1, 1, '', '', '')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(Holder);

    TFlowtallyDB Db(File);
    EXPECT_TRUE(Db.WaitingForFile());
    EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
    EXPECT_EQ(Db.LockReason(), QStringLiteral("A table in the database is locked: database schema is locked: main"));
    EXPECT_EQ(Db.FileName(), ":memory:");
    EXPECT_EQ(Db.TryOpenFile(), TFlowtallyDB::TFileState::StillLocked);
    EXPECT_TRUE(Db.WaitingForFile());

    ASSERT_EQ(sqlite3_exec(Holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(Holder);
    EXPECT_EQ(Db.TryOpenFile(), TFlowtallyDB::TFileState::Open);
    EXPECT_FALSE(Db.WaitingForFile());
    EXPECT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
    EXPECT_EQ(Db.FileName(), File);
    Insert(Db, QStringLiteral("2026-12-01 12:00:00"));
    EXPECT_EQ(Rows(File, "SELECT TIMESTAMP FROM SPEEDTEST ORDER BY 1"),
              QStringList({"2026-12-01 10:00:00", "2026-12-01 11:00:00", "2026-12-01 12:00:00"}));
}

// The file deleted while the program runs is made again before the next
// save, with everything the connection still holds; a file put in its place
// is opened after the checks of a start, a newer program's as it is (no
// upgrade step runs). Each is told once.
TEST_F(DatabaseRecoveryTest, AFileDeletedOrReplacedWhileRunningIsMadeAgainOrOpenedAsAtStart)
{
    const struct
    {
        const char *Name;
        bool DeleteFolder;
        int Replacement; // 0: none, else the replacement's schema version
        const char *Notice;
        QStringList Rows; // what the database then reads
    } Cases[] = {
        {"deleted", false, 0, "made again", {"2026-12-01 10:00:00", "2026-12-01 11:00:00"}},
        {"deleted with its folder", true, 0, "made again", {"2026-12-01 10:00:00", "2026-12-01 11:00:00"}},
        {"replaced by another database", false, 11, "new file is used", {"2026-12-02 09:00:00", "2026-12-01 11:00:00"}},
        {"replaced by a newer program's database", false, 12, "new file is used", {"2026-12-02 09:00:00", "2026-12-01 11:00:00"}},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        const QString Folder = Dir.filePath(QString::fromLatin1(C.Name));
        const QString File = Folder + QStringLiteral("/Flowtally.db3");
        TFlowtallyDB Db(File);
        ASSERT_TRUE(Db.FallbackReason().isEmpty()) << Db.FallbackReason().toStdString();
        Insert(Db, QStringLiteral("2026-12-01 10:00:00"));
        Db.KeepFileInPlace(); // in place: nothing to do, nothing to tell
        EXPECT_TRUE(Db.TakeNotices().isEmpty());

        if (C.Replacement) {
            const QString Other = Dir.filePath(QStringLiteral("other.db3"));
            MakeDatabase(Other, QStringLiteral("2026-12-02 09:00:00"));
            if (C.Replacement == 12) {
                ASSERT_TRUE(RunProgram(QStringLiteral("sqlite3"), {Other, QStringLiteral("PRAGMA user_version = 12;")}));
            }
            ASSERT_TRUE(RunProgram(QStringLiteral("mv"), {Other, File}));
        } else {
            ASSERT_TRUE(RunProgram(QStringLiteral("rm"), {QStringLiteral("-r"), C.DeleteFolder ? Folder : File}));
        }
        Db.KeepFileInPlace();
        const QStringList Notices = Db.TakeNotices();
        ASSERT_EQ(Notices.size(), 1) << Notices.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(Notices[0].contains(QLatin1String(C.Notice))) << Notices[0].toStdString();
        Insert(Db, QStringLiteral("2026-12-01 11:00:00"));
        {
            DBLocker Lock(Db);
            Db.QueryTable(QStringLiteral("SELECT TIMESTAMP FROM SPEEDTEST ORDER BY ROWID"));
            QStringList Read;
            for (int R = 1; R <= Db.TableRows(); ++R)
                Read << Db.TableCell(R);
            Db.FreeTable();
            EXPECT_EQ(Read, C.Rows);
        }
        if (C.Replacement == 12) {
            EXPECT_EQ(Rows(File, "PRAGMA user_version"), QStringList{"12"});
        }
        // The file at the path is the one written, private to the user.
        EXPECT_EQ(Db.FileName(), File);
        EXPECT_EQ(Rows(File, "SELECT TIMESTAMP FROM SPEEDTEST ORDER BY ROWID"), C.Rows);
        EXPECT_EQ(QFileInfo(File).permissions() & 0x0077, 0);
        struct stat St{};
        ASSERT_EQ(::stat(QFile::encodeName(Folder).constData(), &St), 0);
        EXPECT_EQ(St.st_mode & 0777, 0700u);
        Db.KeepFileInPlace(); // told once
        EXPECT_TRUE(Db.TakeNotices().isEmpty());
    }
}
