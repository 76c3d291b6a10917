// Backup, restore and reset of the recorded usage, without the window.
#include "reporting/Core.UsageData.h"

#include "reporting/UsageFixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <atomic>
#include <thread>

#include <unistd.h>

using namespace flowtally;
using flowtally::test::TempDatabase;

namespace {

// Gives each test a temporary folder for its backup files, beside the live database, the clock and
// the current user that the fixture supplies. FileValue reads a file through a SQLite connection
// of its own, so a check does not depend on the program's open connection.
class UsageDataTest : public test::UsageFixture
{
protected:
    QString Path(const QString &Name) const { return Dir.filePath(Name); }

    // The rows of a database file opened on its own.
    static QString FileValue(const QString &File, const char *Sql)
    {
        // Gives the first column of the first row as text. A file that does not open, a statement
        // that does not compile and a query without rows all end in an empty string, so a
        // comparison with an expected value fails instead of crashing.
        sqlite3 *Db = nullptr;
        sqlite3_open_v2(QFile::encodeName(File).constData(), &Db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt *St = nullptr;
        QString Result;
        if (sqlite3_prepare_v2(Db, Sql, -1, &St, nullptr) == SQLITE_OK && sqlite3_step(St) == SQLITE_ROW)
            Result = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(St, 0)));
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has one. Finalizing a null statement does nothing.
        sqlite3_finalize(St);
        sqlite3_close(Db);
        return Result;
    }

    // Deleted together with its files when the test object goes.
    QTemporaryDir Dir;
};

TEST_F(UsageDataTest, BackupWhileSavingThenRestoreBringsEveryRowBack)
{
    TAdapterItemEx *Eth0 = AddAdapter(QStringLiteral("eth0"));
    // The main loop's saves go on in another thread, one hour of the fake
    // clock per save, while the backup runs.
    std::atomic<bool> Stop{false};
    // Counts finished saves for the main thread, which waits on it before the first backup.
    std::atomic<int> Saves{0};
    std::thread Saver([&] {
        int Hour = 0;
        while (!Stop) {
            // Held to the end of the pass, so the clock step, the pending amounts and the save
            // form one unit for other holders of this lock.
            DBLocker Lock(Database());
            // The value counts days, so 1/24 moves the clock by one hour: pass 0 is midnight of 1
            // January, pass 25 is 01:00 on 2 January. Each save needs an hour of its own, since
            // two saves into one hour would add up to 2000 and 20 and fail the check on the copy.
            Clock = DayTime(At(2026, 1, 1, 0).value() + Hour++ / 24.0);
            Eth0->SetPending(1000, 10);
            Adapters().Save();
            ++Saves;
        }
    });
    // The lower bound of 20 rows in the copy rests on this wait.
    while (Saves < 20)
        std::this_thread::yield();
    const QString Backup = Path(QStringLiteral("usage.DB3"));
    for (int I = 0; I < 3; ++I)
        BackupUsageData(Backup); // over the previous copy, while saving
    // The thread has to be gone before the final copy and the comparison, or further saves would
    // change the live rows in between.
    Stop = true;
    Saver.join();
    EXPECT_EQ(FileValue(Backup, "PRAGMA integrity_check"), QStringLiteral("ok"));
    const int InCopy = FileValue(Backup, "SELECT COUNT(*) FROM USAGE").toInt();
    EXPECT_GE(InCopy, 20);
    // Each saved hour is whole in the copy.
    EXPECT_EQ(FileValue(Backup, "SELECT COUNT(*) FROM USAGE WHERE DATA_IN <> 1000 OR DATA_OUT <> 10"), QStringLiteral("0"));

    // A copy of the final state, then the live rows go; restore brings them back.
    BackupUsageData(Backup);
    const QStringList Before = TempDatabase::Rows(QStringLiteral("SELECT * FROM USAGE ORDER BY ID"));
    // With the live rows gone, rows equal to Before can come only from the backup.
    TempDatabase::Exec(QStringLiteral("DELETE FROM USER"));
    ASSERT_EQ(UsageRows(), 0);
    RestoreUsageData(Backup);
    EXPECT_EQ(TempDatabase::Rows(QStringLiteral("SELECT * FROM USAGE ORDER BY ID")), Before);
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    // Monitoring goes on into the restored data.
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 14, 11), 5, 5);
    // Eth0 was created before the restore and still records into the restored data, as one more
    // row.
    EXPECT_EQ(UsageRows(), Before.size() + 1);
}

TEST_F(UsageDataTest, BackupRefusesLinksAndSpecialFiles)
{
    AddAdapter(QStringLiteral("eth0"));
    const QString Target = Path(QStringLiteral("elsewhere.txt"));
    QFile F(Target);
    ASSERT_TRUE(F.open(QIODevice::WriteOnly));
    F.write("keep me");
    F.close();
    // Writing through this link would overwrite elsewhere.txt. The test therefore checks
    // afterwards both that the text is intact and that the link was not replaced by a regular
    // file.
    const QString Link = Path(QStringLiteral("link.DB3"));
    ASSERT_TRUE(QFile::link(Target, Link));
    EXPECT_THROW(BackupUsageData(Link), ESQLiteException);
    EXPECT_THROW(BackupUsageData(Dir.path()), ESQLiteException);
    ASSERT_TRUE(F.open(QIODevice::ReadOnly));
    EXPECT_EQ(F.readAll(), QByteArray("keep me"));
    EXPECT_TRUE(QFileInfo(Link).isSymLink());
}

TEST_F(UsageDataTest, RestoreRefusesWhatIsNotABackupOfThisProgram)
{
    TAdapterItemEx *Eth0 = AddAdapter(QStringLiteral("eth0"));
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 1, 9), 100, 10);
    Record(Eth0, QStringLiteral("bob"), At(2026, 12, 2, 9), 200, 20);
    const QString Good = Path(QStringLiteral("good.DB3"));
    BackupUsageData(Good);
    // Recorded after the backup, so the live database has three rows and the good copy two. A
    // restore that went through by mistake would show in the row comparison.
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 3, 9), 300, 30);
    const QStringList Live = TempDatabase::Rows(QStringLiteral("SELECT * FROM USAGE ORDER BY ID"));

    // A text file.
    const QString Text = Path(QStringLiteral("text.DB3"));
    {
        QFile F(Text);
        ASSERT_TRUE(F.open(QIODevice::WriteOnly));
        // 34 bytes repeated 200 times make 6800, well above the 100 bytes of a SQLite header, so
        // the file is not refused merely for being short.
        F.write(QByteArray("DAY,HOUR,DATA_IN\n2026-12-01,9,100\n").repeated(200));
    }
    // A truncated copy.
    const QString Truncated = Path(QStringLiteral("truncated.DB3"));
    {
        QFile In(Good);
        ASSERT_TRUE(In.open(QIODevice::ReadOnly));
        const QByteArray All = In.readAll();
        QFile Out(Truncated);
        ASSERT_TRUE(Out.open(QIODevice::WriteOnly));
        // The first half keeps the valid SQLite header, so a look at the start of the file is not
        // enough to refuse it.
        Out.write(All.left(All.size() / 2));
    }
    // Another program's SQLite file (and one claiming our version).
    const QString Other = Path(QStringLiteral("other.DB3"));
    const QString OtherVersioned = Path(QStringLiteral("other-versioned.DB3"));
    for (const QString &File : {Other, OtherVersioned}) {
        sqlite3 *Db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(File).constData(), &Db), SQLITE_OK);
        sqlite3_exec(Db, "CREATE TABLE NOTES (ID INTEGER PRIMARY KEY, BODY TEXT); INSERT INTO NOTES (BODY) VALUES ('x')",
                     nullptr, nullptr, nullptr);
        // Version 5 is lower than this program's own, so the number alone could pass for an old
        // backup. The refusal has to come from the tables, and the message check below expects "no
        // table".
        if (File == OtherVersioned)
            sqlite3_exec(Db, "PRAGMA user_version = 5", nullptr, nullptr, nullptr);
        sqlite3_close(Db);
    }
    // A newer schema than this program knows.
    const QString Newer = Path(QStringLiteral("newer.DB3"));
    QFile::copy(Good, Newer);
    {
        sqlite3 *Db = nullptr;
        sqlite3_open(QFile::encodeName(Newer).constData(), &Db);
        // Only the number is raised; the tables stay those of the good copy, which is why the
        // restore at the end of the test accepts this file.
        sqlite3_exec(Db, QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion + 1).toUtf8().constData(), nullptr,
                     nullptr, nullptr);
        sqlite3_close(Db);
    }
    // A link to the good copy, a folder and a missing file.
    const QString Link = Path(QStringLiteral("link.DB3"));
    ASSERT_TRUE(QFile::link(Good, Link));

    for (const QString &File : {Text, Truncated, Other, OtherVersioned, Link, Dir.path(),
                                Path(QStringLiteral("missing.DB3"))}) {
        EXPECT_THROW(RestoreUsageData(File), ESQLiteException) << File.toStdString();
        // Compared after each file, because an exception alone does not show that the live rows
        // were left untouched.
        EXPECT_EQ(TempDatabase::Rows(QStringLiteral("SELECT * FROM USAGE ORDER BY ID")), Live) << File.toStdString();
    }
    // The message says what is wrong with the file.
    try {
        RestoreUsageData(OtherVersioned);
        ADD_FAILURE() << "taken";
    } catch (const ESQLiteException &E) {
        EXPECT_TRUE(E.message().startsWith(QStringLiteral("The file is not a usage database backup: "))) << E.message().toStdString();
        EXPECT_TRUE(E.message().contains(QStringLiteral("no table"))) << E.message().toStdString();
    }
    // The good copy itself is taken, and so is one a newer version wrote.
    RestoreUsageData(Good);
    // The row of 3 December is gone, since it was recorded after the copy was made.
    EXPECT_EQ(UsageRows(), 2);
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 4, 9), 400, 40);
    // Between the two restores the row of 4 December made three, so a count of 2 shows that this
    // file really replaced the data.
    EXPECT_NO_THROW(RestoreUsageData(Newer));
    EXPECT_EQ(UsageRows(), 2);
}

// The live database is no backup target, however it is named.
TEST_F(UsageDataTest, BackupRefusesTheLiveDatabase)
{
    TAdapterItemEx *Eth0 = AddAdapter(QStringLiteral("eth0"));
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 1, 9), 100, 10);
    const QString Live = Database().FileName();
    const QString Hard = Path(QStringLiteral("hard.DB3"));
    ASSERT_EQ(::link(QFile::encodeName(Live).constData(), QFile::encodeName(Hard).constData()), 0);
    const QString Folder = Path(QStringLiteral("data"));
    ASSERT_TRUE(QFile::link(QFileInfo(Live).absolutePath(), Folder));
    // Three names for one file: its own path, a hard link and a path through a linked folder.
    // Comparing path texts would catch just the first, and the last part of the other two is no
    // symbolic link that could be refused as such.
    for (const QString &Target : {Live, Hard, Folder + QStringLiteral("/") + QFileInfo(Live).fileName()}) {
        try {
            BackupUsageData(Target);
            ADD_FAILURE() << "taken: " << Target.toStdString();
        } catch (const ESQLiteException &E) {
            EXPECT_TRUE(E.message().contains(QStringLiteral("database in use"))) << E.message().toStdString();
        }
    }
    // Recording goes on into the same file.
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 1, 10), 5, 5);
    EXPECT_EQ(UsageRows(), 2);
    // Read by path through a separate connection, which shows that the live name still leads to
    // the file being recorded into.
    EXPECT_EQ(FileValue(Live, "SELECT COUNT(*) FROM USAGE"), QStringLiteral("2"));
}

// A restore that fails at any step leaves the live file byte for byte as it
// was; one that passes brings an older backup up to date.
TEST_F(UsageDataTest, RestoreIsAllOrNothing)
{
    TAdapterItemEx *Eth0 = AddAdapter(QStringLiteral("eth0"));
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 1, 9), 100, 10);
    Record(Eth0, QStringLiteral("bob"), At(2026, 12, 2, 9), 200, 20);
    const QString Good = Path(QStringLiteral("good.DB3"));
    BackupUsageData(Good);
    // The two rows the backup holds, taken before a third is recorded. The successful restore at
    // the end has to bring back exactly these.
    const QStringList GoodRows = TempDatabase::Rows(QStringLiteral("SELECT * FROM USAGE ORDER BY ID"));
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 3, 9), 300, 30);
    const QString Live = Database().FileName();

    // A copy of the good backup changed by Sql (or, without From, a new file).
    auto Make = [&](const QString &Name, const char *Sql, bool FromGood = true) {
        const QString File = Path(Name);
        // Each variant needs a file name of its own, because QFile::copy does not overwrite an
        // existing file.
        if (FromGood) {
            EXPECT_TRUE(QFile::copy(Good, File));
        }
        sqlite3 *Db = nullptr;
        EXPECT_EQ(sqlite3_open(QFile::encodeName(File).constData(), &Db), SQLITE_OK);
        char *Err = nullptr;
        EXPECT_EQ(sqlite3_exec(Db, Sql, nullptr, nullptr, &Err), SQLITE_OK) << (Err ? Err : "");
        // Err stays null when the SQL succeeds, and sqlite3_free accepts null.
        sqlite3_free(Err);
        sqlite3_close(Db);
        return File;
    };
    // All files are made while this table is filled, before the first restore runs. The cases fail
    // at different points: those numbered 10 and 1 are taken for older schemas, and the upgrade
    // stops at a column they already have. The others carry the current number and fail because a
    // column or view is missing.
    const struct
    {
        const char *Name;
        QString File;
        const char *Reason;
    } Cases[] = {
        {"this version's number, other columns",
         Make(QStringLiteral("lookalike.DB3"),
              "CREATE TABLE CONFIG (PARAM_NAME TEXT, PARAM_VALUE); CREATE TABLE ADAPTER (ID INTEGER PRIMARY KEY, NAME TEXT);"
              "CREATE TABLE USER (ID INTEGER PRIMARY KEY, NAME TEXT); CREATE TABLE USAGE (ID INTEGER PRIMARY KEY, "
              "DATE TEXT, BYTES INTEGER); INSERT INTO USAGE VALUES (1, '2026-01-01', 5); PRAGMA user_version = 11;",
              false),
         "no column KIND in table ADAPTER"},
        {"version 10 that already has FILE_BASE", Make(QStringLiteral("v10.DB3"), "PRAGMA user_version = 10"),
         "duplicate column name: FILE_BASE"},
        {"version 1 that already has GRAPH_PINNED", Make(QStringLiteral("v1.DB3"), "PRAGMA user_version = 1"),
         "duplicate column name: GRAPH_PINNED"},
        {"a view missing", Make(QStringLiteral("noview.DB3"), "DROP VIEW USAGE_WITH_STATUS"),
         "no view USAGE_WITH_STATUS"},
        {"a column missing", Make(QStringLiteral("nocolumn.DB3"), "ALTER TABLE SPEEDTEST DROP COLUMN ISP_NAME"),
         "no column ISP_NAME in table SPEEDTEST"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        QFile LiveFile(Live);
        ASSERT_TRUE(LiveFile.open(QIODevice::ReadOnly));
        const QByteArray Before = LiveFile.readAll();
        // Closed here and opened again after the attempt, so the second read follows the path anew
        // and would also notice a file put in its place.
        LiveFile.close();
        try {
            RestoreUsageData(C.File);
            ADD_FAILURE() << "taken";
        } catch (const ESQLiteException &E) {
            EXPECT_TRUE(E.message().contains(QLatin1String(C.Reason))) << E.message().toStdString();
            EXPECT_TRUE(E.message().contains(QStringLiteral("unchanged"))) << E.message().toStdString();
        }
        ASSERT_TRUE(LiveFile.open(QIODevice::ReadOnly));
        EXPECT_TRUE(LiveFile.readAll() == Before);
        // No working copy or journal may stay beside the live file; hidden files are listed as
        // well.
        EXPECT_EQ(QDir(QFileInfo(Live).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QFileInfo(Live).fileName()});
    }
    // Still three, including the row that the backup does not have.
    EXPECT_EQ(UsageRows(), 3);

    // A version 10 backup (no FILE_BASE yet) is brought up to date in full.
    const QString Older =
        Make(QStringLiteral("older.DB3"), "DROP VIEW PROCESS_USAGE_WITH_STATUS; ALTER TABLE PROCESS DROP COLUMN FILE_BASE; "
                                          "CREATE VIEW PROCESS_USAGE_WITH_STATUS AS SELECT 1 AS X; PRAGMA user_version = 10");
    // In the SQL above, the view is dropped before the column because SQLite refuses to drop a
    // column that a view uses.
    RestoreUsageData(Older);
    EXPECT_EQ(TempDatabase::Rows(QStringLiteral("SELECT * FROM USAGE ORDER BY ID")), GoodRows);
    EXPECT_EQ(FileValue(Live, "PRAGMA user_version"), QStringLiteral("11"));
    // The older file's view had just the column X, so finding FILE_BASE here proves that the
    // upgrade rebuilt the view and did not merely add the column to the table.
    EXPECT_EQ(FileValue(Live, "SELECT COUNT(*) FROM pragma_table_info('PROCESS_USAGE_WITH_STATUS') WHERE name = 'FILE_BASE'"),
              QStringLiteral("1"));
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 14, 11), 5, 5);
    EXPECT_EQ(UsageRows(), GoodRows.size() + 1);
}

TEST_F(UsageDataTest, ResetOfOneUserWithStartingValues)
{
    TAdapterItemEx *Eth0 = AddAdapter(QStringLiteral("eth0"));
    TAdapterItemEx *Wlan0 = AddAdapter(QStringLiteral("wlan0"));
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 1, 9), 100, 10);
    Record(Eth0, QStringLiteral("bob"), At(2026, 12, 1, 9), 200, 20);
    Record(Wlan0, QStringLiteral("bob"), At(2026, 12, 2, 9), 300, 30);
    // Pending of the current user that has not been saved yet.
    User = QStringLiteral("alice");
    Clock = At(2026, 12, 14, 10);
    Eth0->SetPending(7, 7);
    // Set by hand, so that the zero expected after the reset is a visible change.
    Eth0->TotalIn = 1234;

    // 5 * 1024^3 = 5368709120 does not fit 32 bits, so a narrowed amount would show in the stored
    // row.
    const quint64 FiveGB = 5ull << 30;
    // Bob is reset while alice is the current user, so the rows removed and the starting amounts
    // added belong to different users.
    ResetUsageData(QStringLiteral("bob"), FiveGB, 1 << 20);

    const QString Rows = QStringLiteral("SELECT A.NAME, U.DAY, U.HOUR, U.DATA_IN, U.DATA_OUT FROM USAGE U "
                                        "JOIN USER S ON S.ID = U.USER_ID JOIN ADAPTER A ON A.ID = U.ADAPTER_ID "
                                        "WHERE S.NAME = '%1' ORDER BY U.DAY");
    // Bob's rows are gone.
    EXPECT_EQ(UsageRows(QStringLiteral("WHERE S.NAME = 'bob'")), 0);
    // Alice keeps hers; the minute pending at the reset was stored first, and
    // the starting amounts went to the first enabled adapter only, in the
    // current hour of the current user.
    EXPECT_EQ(TempDatabase::Rows(Rows.arg(QStringLiteral("alice"))),
              (QStringList{QStringLiteral("eth0|2026-12-01|9|100|10"),
                           QStringLiteral("eth0|2026-12-14|10|%1|%2").arg(FiveGB + 7).arg((1 << 20) + 7)}));
    EXPECT_EQ(Eth0->TotalIn, 0u);
    // The amounts are already stored; anything left pending would be added again by the next save.
    EXPECT_EQ(Eth0->PendingIn, 0u);
    EXPECT_EQ(Wlan0->PendingIn, 0u);
}

TEST_F(UsageDataTest, ResetOfAllUsersWithoutStartingValues)
{
    TAdapterItemEx *Eth0 = AddAdapter(QStringLiteral("eth0"));
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 1, 9), 100, 10);
    Record(Eth0, QStringLiteral("bob"), At(2026, 12, 1, 9), 200, 20);
    // Not usage of any user, so it has to survive even a reset of all users.
    TempDatabase::Exec(QStringLiteral("INSERT INTO PEER (ID, NAME) VALUES (1, 'laptop')"));
    ResetUsageData(QString(), 0, 0);
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM USAGE")), QStringLiteral("0"));
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM PEER")), QStringLiteral("1"));
    // The session totals are asked for separately, since empty tables do not show that the
    // counters in memory started again too.
    TUsageTotals Session;
    Adapters().GetSessionTotals(Session);
    EXPECT_EQ(Session.DataIn + Session.DataOut, 0u);
}

TEST_F(UsageDataTest, ResetNamesTheUserAsData)
{
    TAdapterItemEx *Eth0 = AddAdapter(QStringLiteral("eth0"));
    Record(Eth0, QStringLiteral("o'brien"), At(2026, 12, 1, 9), 100, 10);
    Record(Eth0, QStringLiteral("x' OR '1'='1"), At(2026, 12, 1, 9), 100, 10);
    Record(Eth0, QStringLiteral("carol"), At(2026, 12, 1, 9), 100, 10);
    // Placed in the SQL text as it stands, the apostrophe would end the literal after the o.
    ResetUsageData(QStringLiteral("o'brien"), 0, 0);
    EXPECT_EQ(UsageRows(), 2);
    // Inside a quoted literal this name would read as 'x' OR '1'='1', which is true for every row.
    // That carol's row remains shows the name is compared as a plain value.
    ResetUsageData(QStringLiteral("x' OR '1'='1"), 0, 0);
    EXPECT_EQ(UsageRows(), 1);
}

TEST_F(UsageDataTest, StartingValuesOnTheApplicationsItemGoToThisProgram)
{
    // Added before eth0, so as the first enabled adapter it receives the starting amounts.
    AddAdapter(QString::fromUtf16(kApplicationsAdapterName), akApplications);
    AddAdapter(QStringLiteral("eth0"));
    ResetUsageData(QString(), 3000, 4000);
    // Stored through the application rows, under this program's own entry.
    EXPECT_EQ(TempDatabase::Rows(QStringLiteral("SELECT A.KIND, U.DATA_IN, U.DATA_OUT FROM USAGE U "
                                                "JOIN ADAPTER A ON A.ID = U.ADAPTER_ID")),
              QStringList{QStringLiteral("3|3000|4000")});
    EXPECT_EQ(TempDatabase::Value(QStringLiteral("SELECT COUNT(*) FROM PROCESS_USAGE")), QStringLiteral("1"));
}

TEST_F(UsageDataTest, FailedResetKeepsDataAndSetsNoStartingValues)
{
    TAdapterItemEx *Eth0 = AddAdapter(QStringLiteral("eth0"));
    Record(Eth0, QStringLiteral("alice"), At(2026, 12, 1, 9), 100, 10);
    // A trigger makes the delete fail.
    TempDatabase::Exec(QStringLiteral("CREATE TRIGGER NO_DELETE BEFORE DELETE ON USER BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    // RAISE(ABORT) undoes the DELETE and makes the statement fail, and that error has to reach the
    // caller as an exception.
    EXPECT_THROW(ResetUsageData(QString(), 5000, 5000), ESQLiteException);
    EXPECT_EQ(UsageRows(), 1);
    // Starting amounts left pending here would be added by the next save to data that was never
    // reset.
    EXPECT_EQ(Eth0->PendingIn, 0u);
    EXPECT_EQ(Eth0->PendingOut, 0u);
}

} // namespace
