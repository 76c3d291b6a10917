/*
 * Tests the import of an older database into the current one, and the search for the old file by
 * name. The fixture points XDG_DATA_HOME and the current database into a temporary folder, seeds
 * that database and keeps a text snapshot of it. A test then writes an old file into the default
 * data folder, runs the import and compares a new snapshot with the expected rows or the earlier
 * state. After an import it is also checked that no transaction is open and the lock depth is back
 * to zero.
 */
#include "engine/Core.Database.h"
#include "engine/Core.Legacy.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace flowtally;

namespace {

// Builds the previous version's database with the bare C API.
void buildOldDatabase(const QString &file, const QStringList &statements)
{
    sqlite3 *db = nullptr;
    // A fatal assertion returns from this helper only, and it compiles here because the function
    // returns void. sqlite3_open creates a missing file but not a missing folder, so the folder
    // must exist by now.
    ASSERT_EQ(sqlite3_open(QFile::encodeName(file).constData(), &db), SQLITE_OK);
    for (const QString &sql : statements) {
        char *err = nullptr;
        if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &err) != SQLITE_OK) {
            // The message belongs to SQLite and is released with sqlite3_free. The loop goes on,
            // so each failing statement gets its own report.
            ADD_FAILURE() << err << " in " << sql.toStdString();
            sqlite3_free(err);
        }
    }
    sqlite3_close(db);
}

// The old layout names the user in the row itself, stores the day as a number and knows no
// adapter. The current one uses ids and date text.
const QString kOldSchema = QStringLiteral(
    "CREATE TABLE USAGE (USER_NAME TEXT, DAY INTEGER, HOUR INTEGER, DATA_IN BIGINT, DATA_OUT BIGINT)");

class LegacyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_savedData = qgetenv("XDG_DATA_HOME");
        // qgetenv gives an empty array both for an unset and for an empty variable, so this flag
        // is what lets TearDown tell them apart. It must be read before qputenv below.
        m_hadData = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("data"))));
        SetDatabaseFileName(m_dir.filePath(QStringLiteral("current.db3")));
        // Adapter 1 is inactive, adapter 2 active; alice is known already and
        // has a row that the import replaces.
        exec(QStringLiteral("INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES "
                            "(1, 'eth0', 0, 'Wired', 0), (2, 'wlan0', 0, 'Wireless', 1)"));
        exec(QStringLiteral("INSERT INTO USER (ID, NAME) VALUES (1, 'alice')"));
        // The first row shares user, day and hour with an old row imported later. The second sits
        // on the inactive adapter at an hour that is also imported, which shows up a write to the
        // wrong adapter.
        exec(QStringLiteral("INSERT INTO USAGE (ADAPTER_ID, USER_ID, DAY, HOUR, DATA_IN, DATA_OUT) VALUES "
                            "(2, 1, '2023-03-16', 23, 999, 999), (1, 1, '2023-03-15', 3, 7, 7)"));
        m_before = snapshot();
    }
    void TearDown() override
    {
        // The database goes first, while its folder still exists: m_dir is removed only when the
        // fixture is destroyed, after TearDown.
        FreeDatabase();
        SetDatabaseFileName(QString());
        if (m_hadData)
            qputenv("XDG_DATA_HOME", m_savedData);
        else
            qunsetenv("XDG_DATA_HOME");
    }

    QString oldFolder() const { return QFileInfo(TFlowtallyDB::DefaultFileName()).path(); }

    static void exec(const QString &sql)
    {
        DBLocker lock(Database());
        Database().ExecSQL(sql);
    }
    static QStringList snapshot()
    {
        TFlowtallyDB &db = Database();
        DBLocker lock(db);
        TQueryScope query(db);
        // User rows are padded with four empty strings to match the six columns of the usage rows.
        // SQLite sorts integers before text, so adapter ids come ahead of 'user'.
        db.Prepare(QStringLiteral(
            "SELECT 'user', NAME, '', '', '', '' FROM USER UNION ALL "
            "SELECT U.ADAPTER_ID, R.NAME, U.DAY, U.HOUR, U.DATA_IN, U.DATA_OUT FROM USAGE U JOIN USER R ON R.ID = U.USER_ID "
            "ORDER BY 1, 2, 3, 4"));
        QStringList out;
        while (db.Next()) {
            QStringList cells;
            for (int i = 0; i < 6; ++i)
                cells << db.GetText(i);
            out << cells.join(QLatin1Char('|'));
        }
        query.Close();
        return out;
    }
    void expectUnchanged()
    {
        EXPECT_EQ(snapshot(), m_before);
        EXPECT_FALSE(Database().InTransaction());
        EXPECT_EQ(Database().LockDepth(), 0);
    }

    QTemporaryDir m_dir;
    QByteArray m_savedData;
    bool m_hadData = false;
    QStringList m_before;
};

TEST_F(LegacyTest, NoOldFileImportsNothing)
{
    // The current database itself is no old file.
    EXPECT_FALSE(TLegacyData().Import());
    expectUnchanged();
    EXPECT_FALSE(TLegacyDeskBand().HideLegacyDeskBand());
}

TEST_F(LegacyTest, EmptyOldUsageCommitsNothing)
{
    buildOldDatabase(oldFolder() + QStringLiteral("/Flowtally.DB"), {kOldSchema});
    // True although no row was brought over: the result tells that an old file was found, not that
    // it held data.
    EXPECT_TRUE(TLegacyData().Import());
    expectUnchanged();
}

TEST_F(LegacyTest, OldUsageLandsOnTheActiveAdapter)
{
    buildOldDatabase(oldFolder() + QStringLiteral("/flowtally.db"),
                     {kOldSchema, QStringLiteral("INSERT INTO USAGE VALUES ('alice', 45000, 3, 100, 200), "
                                                 "('bob', 45000, 3, 1, 2), ('alice', 45000, 3, 111, 222), "
                                                 "('alice', 45001, 23, 5, 6)")});
    // Day 45000 becomes 2023-03-15 and 45001 the day after, so alice's 5 and 6 replace the seeded
    // 999s. bob is not in the current database and gains a USER row.
    EXPECT_TRUE(TLegacyData().Import());
    // Duplicates: the last one read remains; the existing row is replaced;
    // the inactive adapter's row is left alone.
    EXPECT_EQ(snapshot(), (QStringList{"1|alice|2023-03-15|3|7|7", "2|alice|2023-03-15|3|111|222",
                                       "2|alice|2023-03-16|23|5|6", "2|bob|2023-03-15|3|1|2",
                                       "user|alice||||", "user|bob||||"}));
    EXPECT_FALSE(Database().InTransaction());
    EXPECT_EQ(Database().LockDepth(), 0);
}

TEST_F(LegacyTest, ErrorsRollEverythingBack)
{
    struct Case
    {
        const char *name;
        // Empty means that the old file gets no USAGE table at all.
        QStringList rows; // old USAGE rows
        const char *sqlBefore; // on the current database before the import
        bool sqliteError;
    };
    // Several cases put a good row for bob before the bad one, so a partial import would show in
    // the snapshot. Hour 24 is just past the range; 23 is accepted in the test above.
    const Case cases[] = {
        {"hour out of range", {"('bob', 45000, 3, 1, 2)", "('carol', 45000, 24, 1, 2)"}, nullptr, false},
        {"day out of range", {"('bob', 45000, 3, 1, 2)", "('carol', 9999999, 1, 1, 2)"}, nullptr, false},
        {"negative count", {"('bob', 45000, 3, -1, 2)"}, nullptr, false},
        {"no user name", {"('bob', 45000, 3, 1, 2)", "(NULL, 45000, 4, 1, 2)"}, nullptr, false},
        {"empty user name", {"('', 45000, 3, 1, 2)"}, nullptr, false},
        {"no active adapter", {"('bob', 45000, 3, 1, 2)"}, "UPDATE ADAPTER SET ACTIVE = 0", false},
        {"no usage table", {}, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = oldFolder() + QStringLiteral("/Flowtally.DB");
        // Without this the next case would open the previous file, and its CREATE TABLE would
        // fail.
        QFile::remove(file);
        QStringList sql;
        if (!c.rows.isEmpty())
            sql << kOldSchema << QStringLiteral("INSERT INTO USAGE VALUES ") + c.rows.join(QLatin1Char(','));
        else
            sql << QStringLiteral("CREATE TABLE OTHER (X)");
        buildOldDatabase(file, sql);
        if (c.sqlBefore)
            exec(QString::fromLatin1(c.sqlBefore));
        const QStringList before = snapshot();
        if (c.sqliteError)
            EXPECT_THROW(TLegacyData().Import(), ESQLiteException);
        else
            EXPECT_THROW(TLegacyData().Import(), ELegacyData);
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(Database().InTransaction());
        EXPECT_EQ(Database().LockDepth(), 0);
        // Undoes the "no active adapter" case, so that a later case fails for its own reason.
        exec(QStringLiteral("UPDATE ADAPTER SET ACTIVE = 1 WHERE ID = 2"));
    }
}

TEST_F(LegacyTest, DamagedOldFileIsAnErrorNotAPartialImport)
{
    const QString file = oldFolder() + QStringLiteral("/Flowtally.DB");
    // The page size takes effect only if set before the first table is created. Small pages spread
    // the rows over many of them, and one transaction keeps the 2000 inserts quick.
    QStringList sql{QStringLiteral("PRAGMA page_size = 512"), kOldSchema, QStringLiteral("BEGIN")};
    for (int i = 0; i < 2000; ++i)
        sql << QStringLiteral("INSERT INTO USAGE VALUES ('user%1', 45000, %2, 1, 2)").arg(i % 50).arg(i % 24);
    sql << QStringLiteral("COMMIT");
    buildOldDatabase(file, sql);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The damage covers bytes 10240 to 15359, so a file above 20480 bytes holds it entirely. The
    // header and schema at the start stay intact.
    ASSERT_GT(f.size(), 512 * 40);
    // Pages from the middle of the table on turn to rubbish.
    f.seek(512 * 20);
    f.write(QByteArray(512 * 10, '\xA5'));
    f.close();

    EXPECT_THROW(TLegacyData().Import(), ESQLiteException);
    expectUnchanged();
}

TEST(LegacyFile, NameMatchesWithoutRegardToCase)
{
    struct Case
    {
        QStringList files;
        QStringList folders;
        QString expected;
    };
    // The three spellings in one folder need a case-sensitive file system. The expected one lies
    // between the others in byte order, so taking simply the first or last name would fail.
    const Case cases[] = {
        {{"Flowtally.db3"}, {}, ""},
        {{"flowtally.db", "Flowtally.db3"}, {}, "flowtally.db"},
        {{"FLOWTALLY.DB", "Flowtally.DB", "flowtally.db"}, {}, "Flowtally.DB"},
        {{}, {"Flowtally.DB"}, ""},
        {{"Flowtally.DB.bak", "old-Flowtally.DB"}, {}, ""},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        for (const QString &name : c.files) {
            // Opening for writing creates an empty file, so a match here rests on the name and not
            // on the content.
            QFile f(dir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        for (const QString &name : c.folders)
            ASSERT_TRUE(QDir(dir.path()).mkdir(name));
        const QString found = TLegacyData::FindLegacyFile(dir.path());
        // filePath with an empty name would give the folder's own path, hence the separate empty
        // result for "none found".
        EXPECT_EQ(found, c.expected.isEmpty() ? QString() : dir.filePath(c.expected)) << c.files.join(',').toStdString();
    }
    EXPECT_EQ(TLegacyData::FindLegacyFile(QString()), QString());
}

} // namespace
