/*
 * Drives the SQLite wrapper against real files in a temporary directory and checks its statements,
 * typed reads, error texts, transactions, access lock, backup and restore. A fixture test usually
 * opens a PlainDB, takes a DBLocker, then goes from Prepare through the binds to ExecPrepared or
 * Next and ends with CloseQuery. BackupTo and RestoreFrom are called with no lock held, and a new
 * DBLocker is taken to look at the outcome. Expected failures are mostly turned into message texts
 * by errorOf, so that the same connection can be used further and shown to still work.
 */
#include "engine/General.SQLiteDB.h"
#include "engine/SqliteShell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <stdexcept>
#include <unistd.h>
#include <thread>

using namespace flowtally;

namespace {

class PlainDB : public TSQLiteDBEx
{
public:
    // The call stands in this constructor's body, where the object already is a PlainDB, so the
    // override below runs. The same virtual call made from the base constructor would not reach
    // it.
    explicit PlainDB(const QString &file) : TSQLiteDBEx(file) { InitSchema(); }
    // IF NOT EXISTS lets an existing file be opened without losing its rows, which the journal
    // test needs when it opens a backup as a PlainDB. UNIQUE on NAME supplies the constraint
    // errors, yet SQLite still admits several NULL names. ID is the rowid, so ORDER BY ID gives
    // the order of insertion here.
    void InitSchema() override
    {
        // ExecSQL refuses to run without the lock. It is released at the end of this method, so a
        // new PlainDB has depth 0, from which LockRules starts.
        DBLocker lock(*this);
        ExecSQL(QStringLiteral("CREATE TABLE IF NOT EXISTS T (ID INTEGER PRIMARY KEY, NAME TEXT UNIQUE, D DATE, N INTEGER)"));
    }
};

// GoogleTest builds a new fixture object for each test, so each gets its own directory and names
// such as a.db3 can be used again. The databases are locals of the test bodies and are destroyed
// before the directory is removed.
class SQLiteDBTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }
};

// Gives the message of a thrown Exception, or a null string when f returns normally, so an empty
// result reads as "nothing was raised". An exception of another type is not caught and fails the
// test.
QString errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Exception &e) {
        return e.message();
    }
    return QString();
}

} // namespace

TEST(SQLiteErrorText, Codes)
{
    EXPECT_EQ(SQLiteErrorText(0), "Successful result");
    EXPECT_EQ(SQLiteErrorText(5), "The database file is locked");
    EXPECT_EQ(SQLiteErrorText(19), "Abort due to constraint violation");
    EXPECT_EQ(SQLiteErrorText(23), "Authorization denied");
    EXPECT_EQ(SQLiteErrorText(100), "sqlite_step() has another row ready");
    EXPECT_EQ(SQLiteErrorText(101), "sqlite_step() has finished executing");
    // 25 is SQLite's range error. It has no text of its own here, so the fallback with the number
    // is given, and ErrorsAndRecovery meets the same prefix when it binds an unknown parameter.
    EXPECT_EQ(SQLiteErrorText(25), "Unknown DB error (25)");
}

TEST_F(SQLiteDBTest, BindByNameReadByNameAnyCase)
{
    PlainDB db(path("a.db3"));
    DBLocker lock(db);
    // Has to be on before the second run below, which binds an empty NAME and expects to read it
    // back as NULL.
    db.SetEmptyAsNull(true);
    db.Prepare(QStringLiteral("INSERT INTO T (NAME, D, N) VALUES (:NAME, :D, :N)"));
    db.BindTextByName(QStringLiteral("NAME"), QStringLiteral("a"));
    db.BindDateByName(QStringLiteral("D"), DayTime::fromDateTime(QDate(2024, 3, 5), QTime(13, 7, 9)));
    // 1 << 40 is 1099511627776, whose low 32 bits are all zero: a value passed through a 32-bit
    // integer on the way in or out would read as 0.
    db.BindInt64ByName(QStringLiteral("N"), 1LL << 40);
    db.ExecPrepared();
    // Bindings stay for the next run; an empty text binds NULL.
    db.BindTextByName(QStringLiteral("NAME"), QString());
    db.ExecPrepared();
    // Two rows have been inserted by now, but the count covers the last run alone.
    EXPECT_EQ(db.ChangedRows(), 1);
    db.CloseQuery();

    db.Prepare(QStringLiteral("SELECT NAME, D, N FROM T ORDER BY ID"));
    ASSERT_TRUE(db.Next());
    EXPECT_EQ(db.GetTextByName(QStringLiteral("name")), "a");
    EXPECT_EQ(db.GetTextByName(QStringLiteral("d")), "2024-03-05");
    EXPECT_EQ(db.GetInt64ByName(QStringLiteral("n")), 1LL << 40);
    // A column name that is not in the result reads as NULL, empty text or 0 and raises nothing. A
    // parameter name that is not in the statement does raise, as ErrorsAndRecovery shows, so a
    // mistyped column name goes unnoticed by the getters.
    EXPECT_TRUE(db.IsNullByName(QStringLiteral("missing")));
    EXPECT_EQ(db.GetTextByName(QStringLiteral("missing")), QString());
    EXPECT_EQ(db.GetIntByName(QStringLiteral("missing")), 0);
    ASSERT_TRUE(db.Next());
    EXPECT_TRUE(db.IsNullByName(QStringLiteral("NAME")));
    EXPECT_FALSE(db.Next());
    db.CloseQuery();
}

TEST_F(SQLiteDBTest, ErrorsAndRecovery)
{
    PlainDB db(path("a.db3"));
    DBLocker lock(db);
    db.ExecSQL(QStringLiteral("INSERT INTO T (NAME) VALUES ('x')"));

    // A missing parameter name: SQLite's range error, and the wrapper stays usable.
    db.Prepare(QStringLiteral("INSERT INTO T (NAME) VALUES (:NAME)"));
    // Just the prefix is compared, because the rest of the message comes from SQLite. The
    // statement stays prepared after the failed bind: NAME is bound in it next without another
    // Prepare.
    EXPECT_TRUE(errorOf([&] { db.BindTextByName(QStringLiteral("NOPE"), QStringLiteral("y")); })
                    .startsWith(QStringLiteral("Unknown DB error (25): ")));
    // A unique violation raises at the step; CloseQuery raises it again.
    db.BindTextByName(QStringLiteral("NAME"), QStringLiteral("x"));
    EXPECT_TRUE(errorOf([&] { db.ExecPrepared(); }).startsWith(QStringLiteral("Abort due to constraint violation: UNIQUE")));
    EXPECT_TRUE(errorOf([&] { db.CloseQuery(); }).startsWith(QStringLiteral("Abort due to constraint violation: ")));

    // Next raises a failing step itself.
    db.Prepare(QStringLiteral("INSERT INTO T (NAME) VALUES ('x')"));
    EXPECT_TRUE(errorOf([&] { db.Next(); }).startsWith(QStringLiteral("Abort due to constraint violation: UNIQUE")));
    EXPECT_FALSE(errorOf([&] { db.CloseQuery(); }).isEmpty());

    EXPECT_EQ(errorOf([&] { db.ExecSQL(QStringLiteral("SELEKT 1")); }),
              QStringLiteral("SQL error or missing database: near \"SELEKT\": syntax error"));
    // Shows that the wrapper takes new work after all these errors, and that the failed inserts
    // left nothing: the count is 1, the row put in at the start.
    db.Prepare(QStringLiteral("SELECT COUNT(*) AS C FROM T"));
    ASSERT_TRUE(db.Next());
    EXPECT_EQ(db.GetIntByName(QStringLiteral("c")), 1);
    db.CloseQuery();
}

// A writing statement prepared again with the same text is the one kept
// from its last run: it must start without that run's values and follow
// the table when it changed in between.
TEST_F(SQLiteDBTest, AStatementRunAgainStartsCleanAndFollowsTheTable)
{
    PlainDB db(path("a.db3"));
    DBLocker lock(db);
    const QString insert = QStringLiteral("INSERT INTO T (NAME, N) VALUES (:NAME, :N)");
    db.Prepare(insert);
    db.BindTextByName(QStringLiteral("NAME"), QStringLiteral("a"));
    db.BindIntByName(QStringLiteral("N"), 7);
    db.ExecPrepared();
    db.CloseQuery();

    // The first run bound 7 to N. SQLite keeps bindings when a statement is merely reset, so
    // without clearing them row b would get 7 instead of NULL.
    db.Prepare(insert);
    db.BindTextByName(QStringLiteral("NAME"), QStringLiteral("b")); // N left unbound
    db.ExecPrepared();
    db.CloseQuery();
    db.Prepare(QStringLiteral("SELECT N FROM T WHERE NAME = 'b'"));
    ASSERT_TRUE(db.Next());
    EXPECT_TRUE(db.IsNull(0));
    db.CloseQuery();

    // The new table has N before NAME and a third column. The kept insert must be compiled anew
    // against it, or its values could land by the old column positions.
    db.ExecSQL(QStringLiteral("DROP TABLE T"));
    db.ExecSQL(QStringLiteral("CREATE TABLE T (N INTEGER, NAME TEXT, EXTRA TEXT DEFAULT 'x')"));
    db.Prepare(insert);
    db.BindTextByName(QStringLiteral("NAME"), QStringLiteral("c"));
    db.BindIntByName(QStringLiteral("N"), 3);
    db.ExecPrepared();
    db.CloseQuery();

    db.ExecSQL(QStringLiteral("ALTER TABLE T ADD COLUMN MORE INTEGER DEFAULT 5"));
    db.Prepare(QStringLiteral("SELECT * FROM T"));
    ASSERT_TRUE(db.Next());
    EXPECT_EQ(db.GetTextByName(QStringLiteral("NAME")), "c");
    EXPECT_EQ(db.GetIntByName(QStringLiteral("N")), 3);
    EXPECT_EQ(db.GetIntByName(QStringLiteral("MORE")), 5);
    EXPECT_FALSE(db.Next());
    db.CloseQuery();
    db.ExecSQL(QStringLiteral("ALTER TABLE T ADD COLUMN LAST INTEGER DEFAULT 6"));
    // The text equals that of the select before the column was added. A column list remembered
    // from that run would lack LAST, and GetIntByName would then give 0, as for any missing name.
    db.Prepare(QStringLiteral("SELECT * FROM T"));
    ASSERT_TRUE(db.Next());
    EXPECT_EQ(db.GetIntByName(QStringLiteral("LAST")), 6); // the new column is seen
    db.CloseQuery();
}

TEST_F(SQLiteDBTest, TransactionRollsBack)
{
    PlainDB db(path("a.db3"));
    DBLocker lock(db);
    db.BeginTransaction();
    EXPECT_TRUE(db.InTransaction());
    db.ExecSQL(QStringLiteral("INSERT INTO T (NAME) VALUES ('x')"));
    db.Rollback();
    EXPECT_FALSE(db.InTransaction());
    db.QueryTable(QStringLiteral("SELECT COUNT(*) FROM T"));
    // With a single column, cell 1 holds the value of the first row and cell 2 that of the second.
    // FreeTable ends the use of the result.
    EXPECT_EQ(db.TableCell(1), "0");
    db.FreeTable();
    db.SetUserVersion(7);
    EXPECT_EQ(db.GetUserVersion(), 7);
}

TEST_F(SQLiteDBTest, RunInTransactionCommitsOrRollsBackAndRethrows)
{
    PlainDB db(path("a.db3"));
    DBLocker lock(db);
    db.RunInTransaction([&] { db.ExecSQL(QStringLiteral("INSERT INTO T (NAME) VALUES ('kept')")); });
    EXPECT_FALSE(db.InTransaction());
    // The insert comes before the throw, so there is a row to undo. The caller must get the same
    // std::runtime_error back, not one wrapped in the wrapper's own type.
    EXPECT_THROW(db.RunInTransaction([&] {
        db.ExecSQL(QStringLiteral("INSERT INTO T (NAME) VALUES ('dropped')"));
        throw std::runtime_error("failed half way");
    }),
                 std::runtime_error);
    EXPECT_FALSE(db.InTransaction());
    // GROUP_CONCAT puts all names into one cell, so a row that survived the rollback would show as
    // "kept,dropped".
    db.QueryTable(QStringLiteral("SELECT GROUP_CONCAT(NAME) FROM T"));
    EXPECT_EQ(db.TableCell(1), "kept");
    db.FreeTable();

    // Inside an open transaction the work joins it: the owner's rollback undoes it.
    db.BeginTransaction();
    // SQLite allows no BEGIN inside a transaction, and a commit here would take the decision from
    // the owner. The call must therefore do neither and leave the transaction open.
    db.RunInTransaction([&] { db.ExecSQL(QStringLiteral("INSERT INTO T (NAME) VALUES ('joined')")); });
    EXPECT_TRUE(db.InTransaction());
    db.Rollback();
    db.QueryTable(QStringLiteral("SELECT GROUP_CONCAT(NAME) FROM T"));
    EXPECT_EQ(db.TableCell(1), "kept");
    db.FreeTable();
}

TEST_F(SQLiteDBTest, LockRules)
{
    PlainDB db(path("a.db3"));
    EXPECT_EQ(errorOf([&] { db.ExecSQL(QStringLiteral("SELECT 1")); }), "Database access requires locking");
    db.Lock();
    db.Lock();
    EXPECT_EQ(db.LockDepth(), 2);
    db.Unlock();
    db.Unlock();
    EXPECT_EQ(db.LockDepth(), 0);
    EXPECT_EQ(errorOf([&] { db.Prepare(QStringLiteral("SELECT 1")); }), "Database access requires locking");
    // The depth now lies below zero, which has its own message. The next Lock brings it just to 0
    // and the one after that to 1, where statements run again.
    db.Unlock(); // one too many
    EXPECT_EQ(errorOf([&] { db.ExecSQL(QStringLiteral("SELECT 1")); }), "Database locking is not balanced");
    db.Lock();
    EXPECT_EQ(db.LockDepth(), 0);
    db.Lock();
    EXPECT_NO_THROW(db.ExecSQL(QStringLiteral("SELECT 1")));
    // Another thread is refused while this one holds the lock.
    QString other;
    // The refusal has to come at once: a second thread that waited for the lock would never end,
    // as this one holds it during join. The exception is caught inside the thread, since one that
    // leaves a thread function ends the program.
    std::thread t([&] { other = errorOf([&] { db.ExecSQL(QStringLiteral("SELECT 1")); }); });
    t.join();
    EXPECT_EQ(other, "Database access requires locking");
    db.Unlock();
}

TEST(SQLiteDateText, FormsAndParsing)
{
    // The 999 milliseconds show that the written texts cut the fraction: 13:07:09.999 becomes
    // 13:07:09 and is not rounded up to 13:07:10.
    const DayTime d = DayTime::fromDateTime(QDate(2024, 3, 5), QTime(13, 7, 9, 999));
    EXPECT_EQ(SQLiteDateText(d), "2024-03-05");
    EXPECT_EQ(SQLiteDateTimeText(d), "2024-03-05 13:07:09");
    EXPECT_EQ(SQLiteTimeText(d), "13:07:09");

    struct Case { const char *text; QDateTime expected; };
    // The length picks the form: 19 characters are date and time, 10 a date at midnight. The 8 of
    // "2024-3-5" fit neither and give value 0, which is 1899-12-30.
    const Case reads[] = {
        {"2024-03-05 13:07:09", QDateTime(QDate(2024, 3, 5), QTime(13, 7, 9))},
        {"2024-03-05", QDateTime(QDate(2024, 3, 5), QTime(0, 0))},
        {"2024-3-5", QDateTime(QDate(1899, 12, 30), QTime(0, 0))}, // other lengths read as 0
    };
    for (const auto &c : reads)
        EXPECT_EQ(SQLiteParseDateTime(QString::fromLatin1(c.text)).toDateTime(), c.expected) << c.text;
    EXPECT_EQ(SQLiteParseTime(QStringLiteral("08:30:15.250")).time(), QTime(8, 30, 15, 250));
    EXPECT_EQ(SQLiteParseTime(QStringLiteral("08:30:15")).time(), QTime(8, 30, 15));
    // These have an accepted length but impossible contents, which raises instead of reading as 0.
    // The one text of 8 characters goes to the time parser and the others to the date parser, so
    // an 8-character date added here would test the wrong function.
    for (const char *bad : {"2024-02-30", "2024-0x-05", "2024-03-05 25:00:00", "8a:30:15"})
        EXPECT_THROW(QString::fromLatin1(bad).size() == 8 ? SQLiteParseTime(QString::fromLatin1(bad))
                                                          : SQLiteParseDateTime(QString::fromLatin1(bad)),
                     EConvertError)
            << bad;
}

TEST_F(SQLiteDBTest, GettersOfDateAndTime)
{
    PlainDB db(path("a.db3"));
    DBLocker lock(db);
    db.Prepare(QStringLiteral("SELECT '2024-03-05 13:07:09' AS A, '2024-03-05' AS B, '08:30:15.250' AS C"));
    ASSERT_TRUE(db.Next());
    EXPECT_EQ(db.GetDateByName(QStringLiteral("A")).toDateTime(), QDateTime(QDate(2024, 3, 5), QTime(0, 0)));
    EXPECT_EQ(db.GetDateTimeByName(QStringLiteral("B")).toDateTime(), QDateTime(QDate(2024, 3, 5), QTime(0, 0)));
    EXPECT_DOUBLE_EQ(db.GetTimeByName(QStringLiteral("C")).value(), (8 * 3600 + 30 * 60 + 15.25) / 86400.0);
    db.CloseQuery();
}

TEST_F(SQLiteDBTest, CollationsAndFunctions)
{
    PlainDB db(path("a.db3"));
    DBLocker lock(db);
    // SQLite's own upper and lower change ASCII letters alone. The expected STRASSE also shows
    // that one letter may become two, so the result can be longer than the input.
    db.Prepare(QStringLiteral("SELECT uupper('straße ä') AS U, ulower('ÄB') AS L, "
                              "('a' = 'A' COLLATE USERNOCASE) AS NC, ('a' = 'A' COLLATE USER) AS CS"));
    ASSERT_TRUE(db.Next());
    EXPECT_EQ(db.GetTextByName(QStringLiteral("U")), QStringLiteral("STRASSE Ä"));
    EXPECT_EQ(db.GetTextByName(QStringLiteral("L")), QStringLiteral("äb"));
    EXPECT_TRUE(db.GetBoolByName(QStringLiteral("NC")));
    EXPECT_FALSE(db.GetBoolByName(QStringLiteral("CS")));
    db.CloseQuery();
}

// A step that fails is an error, never the end of the rows: the rows read
// before it are all a caller gets, and it is told.
TEST_F(SQLiteDBTest, AFailingStepRaisesFromNext)
{
    PlainDB db(path("a.db3"));
    DBLocker lock(db);
    // Chosen to overflow at known rows: 1 plus the largest 64-bit integer does not fit, so the
    // running sum fails at b after one row. abs works for a, b and c and fails for d, the smallest
    // such integer, which has no positive counterpart.
    db.ExecSQL(QStringLiteral("INSERT INTO T (NAME, N) VALUES ('a', 1), ('b', 9223372036854775807), "
                              "('c', 9223372036854775807), ('d', -9223372036854775807 - 1)"));
    const struct
    {
        const char *sql;
        int rowsFirst; // rows delivered before the failing step
        const char *error;
    } cases[] = {
        {"SELECT SUM(N) FROM T", 0, "integer overflow"},
        {"SELECT NAME, SUM(N) OVER (ORDER BY ID) FROM T ORDER BY ID", 1, "integer overflow"},
        {"SELECT abs(N) FROM T ORDER BY ID", 3, "integer overflow"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        db.Prepare(QString::fromLatin1(c.sql));
        // No CloseQuery follows the failed step. This scope ends the query at the end of each
        // pass, and the next Prepare must then work.
        TQueryScope query(db);
        int rows = 0;
        QString error;
        try {
            while (db.Next())
                ++rows;
        } catch (const ESQLiteException &e) {
            error = e.message();
        }
        EXPECT_EQ(rows, c.rowsFirst);
        EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
    }
    // The connection goes on.
    db.Prepare(QStringLiteral("SELECT COUNT(*) FROM T"));
    TQueryScope query(db);
    ASSERT_TRUE(db.Next());
    EXPECT_EQ(db.GetInt(0), 4);
    EXPECT_FALSE(db.Next());
    query.Close();
}

// The open file is no backup target, by whatever path it is reached.
TEST_F(SQLiteDBTest, BackupRefusesTheOpenFileItself)
{
    PlainDB db(path("live.db3"));
    {
        DBLocker lock(db);
        db.ExecSQL(QStringLiteral("INSERT INTO T (NAME) VALUES ('live')"));
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    // A hard link has a path of its own that resolves to no other, so comparing resolved paths
    // would miss it. The targets after it cover a symbolic link to the file, one to its directory
    // and a detour through "..".
    ASSERT_EQ(::link(QFile::encodeName(path("live.db3")).constData(), QFile::encodeName(path("hard.db3")).constData()), 0);
    ASSERT_TRUE(QFile::link(path("live.db3"), path("soft.db3")));
    ASSERT_TRUE(QFile::link(dir.path(), path("sub/up")));
    for (const QString &target : {path("live.db3"), path("hard.db3"), path("soft.db3"), path("sub/up/live.db3"),
                                  path("sub/../live.db3")}) {
        SCOPED_TRACE(target.toStdString());
        EXPECT_TRUE(errorOf([&] { db.BackupTo(target, true); }).contains("database in use"));
    }
    // Recording goes on into the same file.
    DBLocker lock(db);
    db.ExecSQL(QStringLiteral("INSERT INTO T (NAME) VALUES ('after')"));
    db.QueryTable(QStringLiteral("SELECT COUNT(*) FROM T"));
    EXPECT_EQ(db.TableCell(1), "2");
    db.FreeTable();
    // A refused backup may leave no working file behind. QDir::Hidden makes names with a leading
    // dot appear, and live.db3 itself does not match because no dot stands before "live".
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral(".live")), QStringList());
}

TEST_F(SQLiteDBTest, BackupAndRestoreRoundTrip)
{
    PlainDB db(path("live.db3"));
    {
        DBLocker lock(db);
        db.ExecSQL(QStringLiteral("INSERT INTO T (NAME) VALUES ('kept')"));
    }
    db.BackupTo(path("copy.db3"), true);
    {
        DBLocker lock(db);
        // Emptying the table after the backup means the row found at the end can have come from
        // the copy alone. It is read through the same open object, without reopening it.
        db.ExecSQL(QStringLiteral("DELETE FROM T"));
    }
    db.RestoreFrom(path("copy.db3"));
    DBLocker lock(db);
    db.QueryTable(QStringLiteral("SELECT NAME FROM T"));
    EXPECT_EQ(db.TableRows(), 1);
    EXPECT_EQ(db.TableCell(1), "kept");
    db.FreeTable();
}

TEST_F(SQLiteDBTest, BadRestoreLeavesLiveDataAlone)
{
    PlainDB db(path("live.db3"));
    {
        DBLocker lock(db);
        db.ExecSQL(QStringLiteral("INSERT INTO T (NAME) VALUES ('live')"));
    }
    QFile junk(path("junk.db3"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    // Two times 4096 bytes look like whole pages, but the header of an SQLite database is missing.
    junk.write(QByteArray(8192, 'x'));
    junk.close();

    EXPECT_TRUE(errorOf([&] { db.RestoreFrom(path("missing.db3")); }).startsWith("Unable to open the database file"));
    EXPECT_FALSE(errorOf([&] { db.RestoreFrom(path("junk.db3")); }).isEmpty());
    // SQLite by default creates a file that it is asked to open and does not find, so the failed
    // restore must not leave an empty one.
    EXPECT_EQ(QFile(path("missing.db3")).exists(), false);

    DBLocker lock(db);
    db.QueryTable(QStringLiteral("SELECT NAME FROM T"));
    EXPECT_EQ(db.TableCell(1), "live");
    db.FreeTable();
}

// A backup written over an older copy whose write was cut short (a kill
// left its hot journal) does not leave that journal beside the new copy,
// where the next opening would roll it back into the new copy.
TEST_F(SQLiteDBTest, ABackupNeverMeetsAJournalLeftAtItsPath)
{
    PlainDB db(path("live.db3"));
    {
        DBLocker lock(db);
        db.ExecSQL(QStringLiteral("INSERT INTO T (NAME) VALUES ('live')"));
    }
    db.BackupTo(path("copy.db3"), false);
    {
        test::TSqliteShell Writer(path("copy.db3"));
        // With a cache of two pages, SQLite has to write changed pages to the file before the
        // commit, and it writes their old contents to the journal first. The 3000 rows of 600 hex
        // digits each make about 1.8 MB, so the kill hits a half-written file.
        ASSERT_TRUE(Writer.Run(QStringLiteral("PRAGMA cache_size = 2;\nBEGIN;\nWITH RECURSIVE N(I) AS (SELECT 1 UNION "
                                              "ALL SELECT I + 1 FROM N WHERE I < 3000) INSERT INTO T (NAME) SELECT "
                                              "hex(randomblob(300)) FROM N;"),
                               QStringLiteral("WRITING")))
            << Writer.Output().toStdString();
        Writer.Kill();
    }
    // Guards the test itself: without a filled journal the later checks would pass and prove
    // nothing.
    ASSERT_GT(QFileInfo(path("copy.db3-journal")).size(), 0) << "the kill left no hot journal";
    {
        DBLocker lock(db);
        // Makes the new copy differ from the old one, so old pages rolled back into it would be
        // noticed in the two rows expected below.
        db.ExecSQL(QStringLiteral("INSERT INTO T (NAME) VALUES ('later')"));
    }
    db.BackupTo(path("copy.db3"), false);
    EXPECT_FALSE(QFileInfo::exists(path("copy.db3-journal")));
    PlainDB copy(path("copy.db3"));
    DBLocker lock(copy);
    copy.QueryTable(QStringLiteral("SELECT NAME FROM T ORDER BY ID"));
    ASSERT_EQ(copy.TableRows(), 2);
    EXPECT_EQ(copy.TableCell(1), "live");
    EXPECT_EQ(copy.TableCell(2), "later");
    copy.FreeTable();
}

TEST_F(SQLiteDBTest, BackupRefusesNonRegularTarget)
{
    PlainDB db(path("live.db3"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    EXPECT_THROW(db.BackupTo(path("sub"), false), ESQLiteException);
    // The refusal must come before anything at the target is removed or replaced.
    EXPECT_TRUE(QFileInfo(path("sub")).isDir());
}
