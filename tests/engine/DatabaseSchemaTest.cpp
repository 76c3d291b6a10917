/*
 * Checks how the program's database class creates, upgrades, opens, refuses and restores its
 * SQLite file. The tests build a file, either through TFlowtallyDB itself or as a hand-written
 * version 3 layout, then mark, damage or re-mode it with plain SQLite and file calls, open it with
 * TFlowtallyDB and look at the result. A file that cannot be used is expected to leave the program
 * on a memory database with a reason given, and the file as it was. Handles are scoped so that one
 * side has closed the file before the other inspects it. Where tests run SQL through TFlowtallyDB
 * they hold a DBLocker, declared after the database so that it is released first.
 */
#include "engine/Core.Database.h"
#include "engine/General.Lang.h"
#include "engine/RestrictedThread.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextStream>
#include <gtest/gtest.h>

#include <QDir>

#include <sqlite3.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

using namespace flowtally;

namespace {

// Runs SQL on a file with the bare C API, for building and inspecting
// fixtures without the code under test.
class RawDB
{
public:
    // sqlite3_open creates a missing file but not a missing folder, so a test that starts from a
    // raw file in a subfolder has to make that folder first.
    explicit RawDB(const QString &file) { sqlite3_open(QFile::encodeName(file).constData(), &m_db); }
    ~RawDB() { sqlite3_close(m_db); }
    // Runs several statements separated by semicolons and stops at the first that fails. The
    // failure is recorded without ending the test, and the message belongs to SQLite's allocator,
    // hence sqlite3_free.
    void exec(const QString &sql)
    {
        char *err = nullptr;
        if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << err << " in " << sql.toStdString();
            sqlite3_free(err);
        }
    }
    // Flattens each row into one string with its cells joined by '|', so the row (1, 'x.exe', 0)
    // reads "1|x.exe|0" and a whole result compares as a list. SQL NULL becomes the text "NULL". A
    // statement that does not compile leaves st null and gives an empty list, the same as a query
    // without rows.
    QStringList rows(const QString &sql)
    {
        QStringList out;
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &st, nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            QStringList cells;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // The text belongs to the statement and lasts only until the next step or
                // finalize, so it is copied into a QString at once.
                const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
                cells << (t ? QString::fromUtf8(t) : QStringLiteral("NULL"));
            }
            out << cells.join(QLatin1Char('|'));
        }
        sqlite3_finalize(st);
        return out;
    }
    // Gives the first row only, still joined by '|' if it has several columns, and a null string
    // when there is no row. Numbers come back as text, which is why the tests compare with "11"
    // and not 11.
    QString value(const QString &sql)
    {
        const QStringList r = rows(sql);
        return r.isEmpty() ? QString() : r.first();
    }

private:
    sqlite3 *m_db = nullptr;
};

// Columns, indexes and foreign keys of every table and the names of the views.
QString describeSchema(RawDB &db)
{
    QStringList out;
    // Sorting by name makes the text independent of the order in which objects were created, so an
    // upgraded file and a newly made one can give the same description.
    for (const QString &table : db.rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))) {
        out << QStringLiteral("table ") + table;
        // Each line holds position, name, type, not-null flag, default and primary key rank:
        // PARAM_NAME in CONFIG gives "0|PARAM_NAME|TEXT|1|NULL|1". The position is part of it, so
        // a column added in another place counts as a difference.
        for (const QString &c : db.rows(QStringLiteral("PRAGMA table_info('%1')").arg(table)))
            out << QStringLiteral("  column ") + c;
        for (const QString &i : db.rows(QStringLiteral("SELECT name, \"unique\", origin FROM pragma_index_list('%1') ORDER BY name").arg(table))) {
            const QString name = i.section(QLatin1Char('|'), 0, 0);
            // Ordered by position within the index, because (DAY, HOUR) and (HOUR, DAY) are
            // different indexes. IDX_ADAPTER_NAME ends up as "index IDX_ADAPTER_NAME|1|c|NAME":
            // unique, made by CREATE INDEX, on NAME.
            const QStringList cols = db.rows(QStringLiteral("SELECT name FROM pragma_index_info('%1') ORDER BY seqno").arg(name));
            // SQLite names the indexes behind PRIMARY KEY and UNIQUE clauses itself, from the
            // table's name and a number. Only their properties and columns are compared, not those
            // names.
            QString shown = name.startsWith(QLatin1String("sqlite_autoindex")) ? QStringLiteral("(auto)") : name;
            out << QStringLiteral("  index %1|%2|%3").arg(shown, i.section(QLatin1Char('|'), 1), cols.join(QLatin1Char(',')));
        }
        for (const QString &f : db.rows(QStringLiteral("SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('%1')").arg(table)))
            out << QStringLiteral("  foreign key ") + f;
    }
    for (const QString &v : db.rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'view' ORDER BY name"))) {
        out << QStringLiteral("view ") + v;
        // Of a view only the column names are kept: field 1 of "0|ADAPTER_NAME|..." is
        // ADAPTER_NAME.
        for (const QString &c : db.rows(QStringLiteral("PRAGMA table_info('%1')").arg(v)))
            out << QStringLiteral("  column ") + c.section(QLatin1Char('|'), 1, 1);
    }
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Reads the expected description from the fixtures folder, a path fixed when the tests are
// compiled. A file that cannot be opened gives a null string, which never equals a real
// description because that ends with at least a newline.
QString golden()
{
    QFile f(QStringLiteral(FLOWTALLY_FIXTURES "/schema-v11.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// The database as version 3 of the program left it.
void buildVersion3(const QString &file)
{
    // Expects an existing folder and a file without these tables, since the CREATE statements have
    // no IF NOT EXISTS.
    RawDB db(file);
    db.exec(QStringLiteral(
        "CREATE TABLE CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT);"
        "CREATE TABLE ADAPTER (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL, KIND INTEGER NOT NULL, DESC TEXT NOT NULL, "
        "ACTIVE BOOLEAN NOT NULL CHECK (ACTIVE IN (0, 1)) DEFAULT 0, LAST_SEEN DATETIME, GRAPH_LEFT INTEGER, "
        "GRAPH_TOP INTEGER, GRAPH_WIDTH INTEGER, GRAPH_HEIGHT INTEGER, "
        "GRAPH_PINNED BOOLEAN NOT NULL CHECK (GRAPH_PINNED IN (0, 1)) DEFAULT 0);"
        "CREATE TABLE USER (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL);"
        "CREATE TABLE USAGE(ID INTEGER PRIMARY KEY, ADAPTER_ID INTEGER NOT NULL, USER_ID INTEGER NOT NULL, DAY DATE NOT NULL, "
        "HOUR INTEGER DEFAULT 0 NOT NULL CHECK (HOUR BETWEEN 0 AND 23), DATA_IN BIGINT NOT NULL, DATA_OUT BIGINT NOT NULL, "
        "FOREIGN KEY(ADAPTER_ID) REFERENCES ADAPTER(ID) ON UPDATE CASCADE ON DELETE CASCADE, "
        "FOREIGN KEY(USER_ID) REFERENCES USER(ID) ON UPDATE CASCADE ON DELETE CASCADE);"
        "CREATE TABLE GATEWAY (HWADDR CHAR(12) PRIMARY KEY, ENABLED BOOLEAN NOT NULL CHECK (ENABLED IN (0, 1)) DEFAULT 0, "
        "LAST_SEEN DATETIME NOT NULL, NAME TEXT);"
        "CREATE TABLE AUTOREPORT (NAME GUID NOT NULL PRIMARY KEY, OUTPUT INTEGER NOT NULL, PERIOD INTEGER NOT NULL, "
        "FORMAT INTEGER NOT NULL, TARGET TEXT NOT NULL, LAST_RUN DATE NOT NULL);"
        "CREATE TABLE HOUR (WEEK_DAY INTEGER NOT NULL CHECK (WEEK_DAY BETWEEN 0 AND 6),HOUR_DAY INTEGER NOT NULL "
        "CHECK (HOUR_DAY BETWEEN 0 AND 23), STATUS CHAR(1) NOT NULL CHECK (STATUS IN ('P', 'N', 'I')),"
        "PRIMARY KEY (WEEK_DAY, HOUR_DAY));"
        "CREATE UNIQUE INDEX IDX_ADAPTER_NAME ON ADAPTER(NAME);"
        "CREATE UNIQUE INDEX IDX_USER_NAME ON USER(NAME);"
        "CREATE INDEX IDX_USAGE_DAY ON USAGE(DAY);"
        "CREATE INDEX IDX_USAGE_HOUR ON USAGE(HOUR);"
        "CREATE UNIQUE INDEX IDX_USAGE_UNIQUE ON USAGE(ADAPTER_ID, USER_ID, DAY, HOUR);"
        "CREATE VIEW USAGE_WITH_STATUS AS SELECT A.NAME AS ADAPTER_NAME, US.NAME AS USER_NAME, U.DAY, U.HOUR, U.DATA_IN, "
        "U.DATA_OUT, H.STATUS FROM USAGE U JOIN HOUR H ON strftime('%w', DAY) = H.WEEK_DAY AND U.HOUR = H.HOUR_DAY "
        "JOIN ADAPTER A ON A.ID = U.ADAPTER_ID JOIN USER US ON US.ID = U.USER_ID WHERE A.ACTIVE = 1;"
        "CREATE TABLE SPEEDTEST (TIMESTAMP DATETIME PRIMARY KEY NOT NULL, PING INTEGER NOT NULL, AVG_IN INTEGER NOT NULL, "
        "AVG_OUT INTEGER NOT NULL, MAX_IN INTEGER NOT NULL, MAX_OUT INTEGER NOT NULL, IP_ADDRESS TEXT, LOCATION TEXT, ISP_NAME TEXT);"
        "CREATE TABLE PROCESS (ID INTEGER PRIMARY KEY NOT NULL, FILE_NAME TEXT NOT NULL UNIQUE, FILE_DESC TEXT NOT NULL);"
        "CREATE TABLE PROCESS_USAGE(ID INTEGER PRIMARY KEY, USAGE_ID INTEGER NOT NULL, PROCESS_ID INTEGER NOT NULL, "
        "DATA_IN BIGINT NOT NULL, DATA_OUT BIGINT NOT NULL, FOREIGN KEY(PROCESS_ID) REFERENCES PROCESS(ID) ON UPDATE CASCADE "
        "ON DELETE CASCADE, FOREIGN KEY(USAGE_ID) REFERENCES USAGE(ID) ON UPDATE CASCADE ON DELETE CASCADE, "
        "UNIQUE(USAGE_ID, PROCESS_ID));"
        "CREATE VIEW PROCESS_USAGE_WITH_STATUS AS SELECT PU.PROCESS_ID, P.FILE_NAME, P.FILE_DESC, A.NAME AS ADAPTER_NAME, "
        "US.NAME AS USER_NAME, U.DAY, U.HOUR, PU.DATA_IN, PU.DATA_OUT, H.STATUS FROM USAGE U JOIN HOUR H ON "
        "strftime('%w', DAY) = H.WEEK_DAY AND U.HOUR = H.HOUR_DAY JOIN ADAPTER A ON A.ID = U.ADAPTER_ID JOIN USER US ON "
        "US.ID = U.USER_ID JOIN PROCESS_USAGE PU ON PU.USAGE_ID = U.ID JOIN PROCESS P ON P.ID = PU.PROCESS_ID "
        "WHERE A.ACTIVE = 1 AND A.KIND = 3;"));
    // The rows are chosen for the upgrade checks. 2024-03-05 is a Tuesday, so strftime('%w') gives
    // 2 and the single HOUR row (2, 10) matches the usage at hour 10 but not the one at hour 11.
    // The only PROCESS_USAGE row hangs on that second usage, which belongs to the inactive adapter
    // 2. The process names cover a backslash path with a quote in it, a name without a folder and
    // a slash path.
    db.exec(QStringLiteral(
        "INSERT INTO HOUR VALUES (2, 10, 'I');"
        "INSERT INTO ADAPTER (ID, NAME, KIND, DESC, ACTIVE) VALUES (1, 'eth0', 0, 'Ethernet', 1), (2, 'apps', 3, 'Applications', 0);"
        "INSERT INTO USER VALUES (1, 'alice');"
        "INSERT INTO USAGE VALUES (1, 1, 1, '2024-03-05', 10, 100, 200), (2, 2, 1, '2024-03-05', 11, 5, 6);"
        "INSERT INTO AUTOREPORT VALUES ('{A}', 0, 1, 2, 'x', '2024-03-01');"
        "INSERT INTO PROCESS VALUES (1, 'C:\\Program Files\\A''B\\x.exe', 'X'), (2, 'plain', 'P'), (3, '/usr/bin/curl', 'C');"
        "INSERT INTO PROCESS_USAGE VALUES (1, 2, 1, 5, 6);"
        "PRAGMA user_version = 3;"));
}

// Gives each test its own temporary folder, removed with its contents when the test ends. The
// "sub" folder in the path does not exist at first, so a test that opens TFlowtallyDB directly
// also checks that the folder gets created.
class DatabaseSchemaTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString file() const { return dir.filePath(QStringLiteral("sub/Flowtally.db3")); }
};

} // namespace

TEST_F(DatabaseSchemaTest, NewFileIsVersion11)
{
    {
        TFlowtallyDB db(file());
        EXPECT_TRUE(db.FallbackReason().isEmpty());
    }
    // Qt gives each class of users one hexadecimal digit, with group and others in the last two,
    // so the mask is 0x0077 and not the octal 077 used with stat below.
    EXPECT_EQ(QFileInfo(file()).permissions() & 0x0077, 0); // no group or other bits
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QStringLiteral("sub"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    RawDB raw(file());
    EXPECT_EQ(raw.value(QStringLiteral("PRAGMA user_version")), "11");
    EXPECT_EQ(raw.value(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")), "14");
    EXPECT_EQ(raw.value(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'IDX_%'")), "7");
    // 63 and 105 add up to 168, which is 7 days of 24 hours: a new file has one row for each hour
    // of the week.
    EXPECT_EQ(raw.rows(QStringLiteral("SELECT STATUS, COUNT(*) FROM HOUR GROUP BY STATUS ORDER BY 1")),
              QStringList({"N|63", "P|105"}));
    // Together with the count above this fixes the whole pattern: hours 9 to 23 are 15 a day, and
    // 7 times 15 is 105, so with no 'P' before 9 each of those slots must be 'P' and the 63
    // earlier ones 'N'.
    EXPECT_EQ(raw.value(QStringLiteral("SELECT MIN(HOUR_DAY) FROM HOUR WHERE STATUS = 'P'")), "9");
    // With this variable set the fixture is rewritten from the file just made, before the
    // comparison below, so such a run compares the description with itself.
    if (qEnvironmentVariableIsSet("FLOWTALLY_WRITE_GOLDEN")) {
        // Regenerates the golden description; review the diff by eye.
        QFile out(QStringLiteral(FLOWTALLY_FIXTURES "/schema-v11.txt"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(describeSchema(raw).toUtf8());
    }
    const QString expected = golden();
    // Separates a missing or empty fixture from a schema that really differs, and stops before a
    // long, misleading comparison.
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(describeSchema(raw).toStdString(), expected.toStdString());
}

TEST_F(DatabaseSchemaTest, Version3UpgradesWithRowsIntact)
{
    QDir().mkpath(dir.filePath(QStringLiteral("sub")));
    buildVersion3(file());
    {
        TFlowtallyDB db(file());
        EXPECT_TRUE(db.FallbackReason().isEmpty()) << db.FallbackReason().toStdString();
    }
    RawDB raw(file());
    EXPECT_EQ(raw.value(QStringLiteral("PRAGMA user_version")), "11");
    // The upgraded file must match the description used for a new one, so a schema change has to
    // be made both for new files and as an upgrade step.
    EXPECT_EQ(describeSchema(raw).toStdString(), golden().toStdString());
    // FILE_BASE is what follows the last separator, whether backslash or slash: C:\Program
    // Files\A'B\x.exe gives x.exe and /usr/bin/curl gives curl, while a name without a separator
    // stays whole.
    EXPECT_EQ(raw.rows(QStringLiteral("SELECT ID, FILE_BASE, EXCLUDED FROM PROCESS ORDER BY ID")),
              QStringList({"1|x.exe|0", "2|plain|0", "3|curl|0"}));
    EXPECT_EQ(raw.value(QStringLiteral("SELECT CONTENT FROM AUTOREPORT")), "3");
    // Joining with || turns the whole result into NULL if one part is NULL, so this also shows
    // that the existing adapter row got a value in each of the three columns.
    EXPECT_EQ(raw.value(QStringLiteral("SELECT GRAPH_FONT || '|' || GRAPH_DOCK || '|' || GRAPH_LOCKED FROM ADAPTER WHERE ID = 1")), "1.0|0|0");
    // The row the user had set must survive and not be overwritten by the 'P' or 'N' that a new
    // file gets.
    EXPECT_EQ(raw.value(QStringLiteral("SELECT STATUS FROM HOUR WHERE WEEK_DAY = 2 AND HOUR_DAY = 10")), "I");
    EXPECT_EQ(raw.value(QStringLiteral("SELECT COUNT(*) FROM HOUR")), "1"); // the seed belongs to the first step only
    // From version 10 on, the views cover inactive adapters too.
    EXPECT_EQ(raw.rows(QStringLiteral("SELECT FILE_BASE, ADAPTER_NAME, DATA_IN FROM PROCESS_USAGE_WITH_STATUS")), QStringList());
    // The views join on HOUR, so the usage at hour 11 stays out of them until its slot exists.
    // With this row added, the inactive adapter's process usage must appear.
    raw.exec(QStringLiteral("INSERT INTO HOUR VALUES (2, 11, 'P')"));
    EXPECT_EQ(raw.rows(QStringLiteral("SELECT FILE_BASE, ADAPTER_NAME, DATA_IN, EXCLUDED FROM PROCESS_USAGE_WITH_STATUS")),
              QStringList({"x.exe|apps|5|0"}));
    // One usage belongs to the active adapter and one to the inactive one. A view that still
    // filtered on ACTIVE = 1 would count 1.
    EXPECT_EQ(raw.value(QStringLiteral("SELECT COUNT(*) FROM USAGE_WITH_STATUS")), "2");
}

// A file of this version that an earlier build gave two more indexes opens
// as it is: its indexes stay, its rows read the same, and a new file never
// gets them.
TEST_F(DatabaseSchemaTest, AFileWithMoreIndexesOpensUnchanged)
{
    {
        TFlowtallyDB db(file());
    }
    {
        RawDB raw(file());
        raw.exec(QStringLiteral(
            "INSERT INTO ADAPTER (ID, NAME, KIND, DESC) VALUES (1, 'eth0', 0, 'eth0');"
            "INSERT INTO USER VALUES (1, 'me');"
            "INSERT INTO USAGE VALUES (1, 1, 1, '2024-03-05', 10, 100, 200);"
            "CREATE INDEX IDX_USAGE_DAY_TOTALS ON USAGE(DAY, HOUR, ADAPTER_ID, USER_ID, DATA_IN, DATA_OUT);"
            "CREATE INDEX IDX_PROCESS_USAGE_TOTALS ON PROCESS_USAGE(USAGE_ID, PROCESS_ID, DATA_IN, DATA_OUT);"));
    }
    {
        TFlowtallyDB db(file());
        EXPECT_TRUE(db.FallbackReason().isEmpty()) << db.FallbackReason().toStdString();
        quint64 total = 0, in = 0, out = 0;
        int days = 0;
        ASSERT_TRUE(db.GetTotals(total, in, out, days));
        // The one usage row has 100 in and 200 out, so the total is 300 with the additional
        // indexes in place.
        EXPECT_EQ(total, 300u);
    }
    RawDB raw(file());
    EXPECT_EQ(raw.value(QStringLiteral("PRAGMA user_version")), "11");
    // The 7 indexes of a new file plus the 2 added above: opening has neither dropped them nor
    // added others.
    EXPECT_EQ(raw.value(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'IDX_%'")), "9");
}

namespace {

// The marker text keeps a file that cannot be read apart from one that is empty.
QByteArray fileBytes(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

} // namespace

// A file whose version is above 11 is used as it is: no upgrade step runs
// (a version-3 layout marked 12 gains none of the later tables or columns),
// nothing is reported, and what the program records goes into the file.
// A file in WAL mode keeps the rows its log held.
TEST_F(DatabaseSchemaTest, AFileOfANewerVersionIsUsedUnchanged)
{
    for (const bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "write-ahead log with rows in it" : "rollback journal");
        const QString folder = dir.filePath(wal ? QStringLiteral("wal") : QStringLiteral("journal"));
        QDir().mkpath(folder);
        const QString name = folder + QStringLiteral("/Flowtally.db3");
        buildVersion3(name);
        {
            sqlite3 *handle = nullptr;
            ASSERT_EQ(sqlite3_open(QFile::encodeName(name).constData(), &handle), SQLITE_OK);
            // Both variants add a table the program does not know, with a row, and set the version
            // to 12. With wal_autocheckpoint at 0, commits on this connection do not copy the log
            // into the database file.
            const char *sql = wal ? "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE FUTURE (X); "
                                    "INSERT INTO FUTURE VALUES (1); PRAGMA user_version = 12;"
                                  : "CREATE TABLE FUTURE (X); INSERT INTO FUTURE VALUES (1); PRAGMA user_version = 12;";
            ASSERT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK);
            // Leaving without copying the log into the file, as a crash does.
            if (wal)
                sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            sqlite3_close(handle);
        }
        // Taken before the program opens the file and compared with the same query afterwards, so
        // a table, index or view that was added or dropped would show.
        QStringList objects = RawDB(name).rows(QStringLiteral("SELECT type || ' ' || name FROM sqlite_master ORDER BY 1"));
        {
            TFlowtallyDB db(name);
            EXPECT_TRUE(db.FallbackReason().isEmpty()) << db.FallbackReason().toStdString();
            EXPECT_TRUE(db.TakeNotices().isEmpty());
            EXPECT_EQ(db.FileName(), name);
            DBLocker lock(db);
            EXPECT_EQ(db.GetUserVersion(), 12);
            // Written through the program and read back below with a separate connection, which
            // shows that it went into the file and not into a memory database.
            db.ExecSQL(QStringLiteral("INSERT INTO USER (NAME) VALUES ('bob')"));
        }
        RawDB raw(name);
        EXPECT_EQ(raw.value(QStringLiteral("PRAGMA user_version")), "12");
        EXPECT_EQ(raw.rows(QStringLiteral("SELECT type || ' ' || name FROM sqlite_master ORDER BY 1")), objects);
        EXPECT_EQ(raw.rows(QStringLiteral("SELECT name FROM pragma_table_info('PROCESS') WHERE name = 'FILE_BASE'")),
                  QStringList());
        EXPECT_EQ(raw.value(QStringLiteral("SELECT COUNT(*) FROM FUTURE")), "1");
        // The comma inside the braces would otherwise split the macro's arguments, hence the
        // additional parentheses.
        EXPECT_EQ(raw.rows(QStringLiteral("SELECT NAME FROM USER ORDER BY ID")), (QStringList{"alice", "bob"}));
    }
}

// A database that cannot be written or whose schema is damaged is found at
// start: the program runs on its memory database, says why, and the file is
// untouched. (A normal start reads no more of the file than it uses: damage
// elsewhere shows where it is read.)
TEST_F(DatabaseSchemaTest, AFileThatCannotBeWrittenOrIsDamagedIsFoundAtStart)
{
    const struct
    {
        // Serves as the trace text and also as the folder's name, so it must be unique among the
        // cases.
        const char *name;
        bool folderOfAnotherUser; // read-only to us, and we cannot change that
        mode_t fileMode;
        bool damagePage;
        const char *reason;
    } cases[] = {
        {"read-only file", false, 0400, false, "Unable to open the database file"},
        {"damaged schema", false, 0600, true, "damaged"},
        {"read-only data folder", true, 0600, false, "cannot be written"},
    };
    bool skipped = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir.filePath(QString::fromLatin1(c.name));
        const QString name = folder + QStringLiteral("/Flowtally.db3");
        {
            // The file is first made in good order and closed, so that what is found at the second
            // opening comes from the case's own change alone.
            TFlowtallyDB db(name);
            ASSERT_TRUE(db.FallbackReason().isEmpty()) << db.FallbackReason().toStdString();
            DBLocker lock(db);
            db.ExecSQL(QStringLiteral("INSERT INTO SPEEDTEST VALUES ('2026-12-01 10:00:00', 5, 1, 1, 1, 1, '', '', '')"));
        }
        if (c.damagePage) {
            // The schema's page, after the file header.
            QFile f(name);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            // The first 100 bytes are SQLite's file header and the b-tree page of the schema table
            // starts right after them. Overwriting from there leaves the file recognisable as a
            // database while its schema cannot be read.
            ASSERT_TRUE(f.seek(100));
            f.write(QByteArray(64, '\xEE'));
        }
        ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), c.fileMode), 0);
        const QByteArray folderPath = QFile::encodeName(folder);
        if (c.folderOfAnotherUser) {
            if (::chown(folderPath.constData(), 65534, 65534) != 0) {
                skipped = true; // only root can hand a folder to another user
                continue;
            }
            // The file itself stays writable for its owner, but no journal can be created beside
            // it in a folder without write permission.
            ASSERT_EQ(::chmod(folderPath.constData(), 0555), 0);
        }
        const QByteArray before = fileBytes(name);
        QString reason, fileName;
        // Root may write regardless of mode bits, which would make 0400 and 0555 meaningless, so
        // the opening runs with that override dropped. The results are copied out because the
        // database lives only inside the lambda.
        ASSERT_TRUE(test::RunWithoutFileOverride([&] {
            TFlowtallyDB db(name);
            reason = db.FallbackReason();
            fileName = db.FileName();
        })) << "the file permission override cannot be dropped";
        EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << reason.toStdString();
        EXPECT_EQ(fileName, ":memory:");
        EXPECT_EQ(fileBytes(name), before);
        ::chown(folderPath.constData(), ::getuid(), ::getgid());
        ::chmod(folderPath.constData(), 0700);
        ::chmod(QFile::encodeName(name).constData(), 0600);
    }
    // Reported after the loop, so the cases that need no root have been checked by then.
    if (skipped)
        GTEST_SKIP() << "the read-only folder case needs root to hand the folder to another user";
}

// A normal start reads no more of the file than it uses, however much
// history it holds: a damaged page of a table the start does not read
// neither keeps the file from being used nor is read; a query that reads it
// fails with the engine's error, and the file is used on.
TEST_F(DatabaseSchemaTest, ANormalStartDoesNotReadTheWholeFile)
{
    {
        TFlowtallyDB db(file());
        ASSERT_TRUE(db.FallbackReason().isEmpty()) << db.FallbackReason().toStdString();
        DBLocker lock(db);
        db.ExecSQL(QStringLiteral("INSERT INTO SPEEDTEST VALUES ('2026-12-01 10:00:00', 5, 1, 1, 1, 1, '', '', '')"));
    }
    {
        RawDB raw(file());
        const int page = raw.value(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'SPEEDTEST'")).toInt();
        const int pageSize = raw.value(QStringLiteral("PRAGMA page_size")).toInt();
        // Page 1 holds the schema, which a start does read, so damaging it would test something
        // else. A table that was not found would give 0 and is caught here too.
        ASSERT_GT(page, 1);
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Pages are numbered from 1, so page 5 of 4096 bytes starts at 4 * 4096 = 16384.
        ASSERT_TRUE(f.seek(qint64(page - 1) * pageSize));
        f.write(QByteArray(64, '\xEE'));
    }
    TFlowtallyDB db(file());
    EXPECT_TRUE(db.FallbackReason().isEmpty()) << db.FallbackReason().toStdString();
    EXPECT_EQ(db.FileName(), file());
    DBLocker lock(db);
    try {
        // PING is in no index of this table, so the sum has to read the damaged page.
        db.QueryTable(QStringLiteral("SELECT SUM(PING) FROM SPEEDTEST"));
        db.FreeTable();
        ADD_FAILURE() << "the damaged page was read without an error";
    } catch (const ESQLiteException &e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("The database disk image is malformed"))) << e.what();
    }
    // The error must not leave the connection unusable: a write and a read on another table still
    // have to work after it.
    db.ExecSQL(QStringLiteral("INSERT INTO USER (NAME) VALUES ('alice')"));
    db.QueryTable(QStringLiteral("SELECT COUNT(*) FROM USER"));
    // Cells are addressed from 1, so this is the first column of the current row. FreeTable then
    // releases the result.
    EXPECT_EQ(db.TableCell(1), "1");
    db.FreeTable();
}

TEST_F(DatabaseSchemaTest, FailingStepKeepsOldVersionAndFallsBackToMemory)
{
    QDir().mkpath(dir.filePath(QStringLiteral("sub")));
    buildVersion3(file());
    {
        // A table that the step to version 6 creates already exists: that step fails.
        RawDB raw(file());
        raw.exec(QStringLiteral("CREATE TABLE PEER (X)"));
    }
    {
        TFlowtallyDB db(file());
        EXPECT_FALSE(db.FallbackReason().isEmpty());
        EXPECT_EQ(db.FileName(), ":memory:");
        DBLocker lock(db);
        EXPECT_EQ(db.GetUserVersion(), 11);
        db.QueryTable(QStringLiteral("SELECT COUNT(*) FROM HOUR"));
        // The memory database is a new one with all 168 hour slots, not a copy of the file, which
        // has a single HOUR row.
        EXPECT_EQ(db.TableCell(1), "168");
        db.FreeTable();
    }
    RawDB raw(file());
    // The version still reads 3 and ADAPTER lacks GRAPH_FONT, a column the completed upgrade adds,
    // so a failed upgrade leaves neither behind and the next start meets the file as it was.
    EXPECT_EQ(raw.value(QStringLiteral("PRAGMA user_version")), "3");
    EXPECT_EQ(raw.value(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('ADAPTER') WHERE name = 'GRAPH_FONT'")), "0");
}

TEST_F(DatabaseSchemaTest, UnopenableFileFallsBackToMemory)
{
    QDir().mkpath(file()); // a folder where the file should be
    TFlowtallyDB db(file());
    EXPECT_FALSE(db.FallbackReason().isEmpty());
    DBLocker lock(db);
    // The replacement in memory carries the full current schema even though there was no file to
    // read.
    EXPECT_EQ(db.GetUserVersion(), 11);
}

TEST_F(DatabaseSchemaTest, DeletingAnAdapterCascades)
{
    TFlowtallyDB db(file());
    DBLocker lock(db);
    // SQLite enforces foreign keys per connection and normally has them off, so the cascade works
    // only if the program turned them on. PROCESS names its columns because the table has gained
    // some since version 3.
    db.ExecSQL(QStringLiteral(
        "INSERT INTO ADAPTER (ID, NAME, KIND, DESC) VALUES (1, 'apps', 3, 'Applications');"
        "INSERT INTO USER VALUES (1, 'alice');"
        "INSERT INTO USAGE VALUES (1, 1, 1, '2024-03-05', 10, 100, 200);"
        "INSERT INTO PROCESS (ID, FILE_NAME, FILE_DESC) VALUES (1, '/usr/bin/x', 'X');"
        "INSERT INTO PROCESS_USAGE VALUES (1, 1, 1, 5, 6);"
        "DELETE FROM ADAPTER WHERE ID = 1;"));
    db.QueryTable(QStringLiteral("SELECT (SELECT COUNT(*) FROM USAGE) || '|' || (SELECT COUNT(*) FROM PROCESS_USAGE) || '|' || (SELECT COUNT(*) FROM PROCESS)"));
    // Deleting the adapter removes its usage, and that removes the process usage hanging on it.
    // The PROCESS row is a parent and not a child, so it stays: 0, 0 and 1.
    EXPECT_EQ(db.TableCell(1), "0|0|1");
    db.FreeTable();
}

// A restored older file is brought up to version 11; a newer one is taken
// as it is, as long as it holds this program's tables.
TEST_F(DatabaseSchemaTest, RestoreRunsTheUpgradeAndTakesANewerFileAsItIs)
{
    const QString old = dir.filePath(QStringLiteral("v3.db3"));
    buildVersion3(old);
    const QString future = dir.filePath(QStringLiteral("v12.db3"));
    {
        TFlowtallyDB made(future);
        DBLocker lock(made);
        // Made by the program and therefore complete, then marked as version 12 with a user to
        // recognise it by. The foreign file below has the same version but none of the program's
        // tables.
        made.ExecSQL(QStringLiteral("CREATE TABLE FUTURE (X); INSERT INTO USER (NAME) VALUES ('carol'); "
                                    "PRAGMA user_version = 12;"));
    }
    const QString foreign = dir.filePath(QStringLiteral("foreign.db3"));
    {
        RawDB raw(foreign);
        raw.exec(QStringLiteral("CREATE TABLE FUTURE (X); PRAGMA user_version = 12;"));
    }
    TFlowtallyDB db(file());
    // The refused restore comes first and the same object is used on, so a failed restore must
    // leave the database able to take the next one.
    EXPECT_THROW(db.RestoreFrom(foreign), ESQLiteException);
    db.RestoreFrom(future);
    {
        DBLocker lock(db);
        EXPECT_EQ(db.GetUserVersion(), 12);
        db.QueryTable(QStringLiteral("SELECT NAME FROM USER"));
        EXPECT_EQ(db.TableCell(1), "carol");
        db.FreeTable();
    }
    // Replaces a version 12 database with a version 3 file. The version afterwards depends on the
    // restored file, upgraded to 11, and not on what was open before.
    db.RestoreFrom(old);
    DBLocker lock(db);
    EXPECT_EQ(db.GetUserVersion(), 11);
    db.QueryTable(QStringLiteral("SELECT FILE_BASE FROM PROCESS WHERE ID = 1"));
    EXPECT_EQ(db.TableCell(1), "x.exe");
    db.FreeTable();
}

namespace {

// The mask keeps the set-id and sticky bits as well as the permissions, so a change to those is
// seen too. A path that cannot be examined gives 0.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

QStringList entriesOf(const QString &folder)
{
    // Hidden files are included so that a temporary or journal file left behind shows up, and
    // sorting makes two listings comparable.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

} // namespace

// What the user made read-only keeps its mode and gets nothing written into
// it: the program says why and records into memory. A folder that others may
// enter is the user's alone afterwards and is used.
TEST_F(DatabaseSchemaTest, WhatTheUserMadeReadOnlyStaysSoAndAWideFolderIsTightened)
{
    const struct
    {
        const char *name;
        // The owner's digit decides. With 5 the folder is refused and left alone, even in 0577
        // where everyone else may write; with 7 it is used and narrowed to 0700, as for 0755 and
        // 0777.
        mode_t folderMode;
        mode_t fileMode; // 0: no database file yet
        const char *reason; // empty: the file is used
    } cases[] = {
        {"own folder read-only", 0555, 0600, "cannot be written"},
        {"own folder read-only, no file yet", 0555, 0, "cannot be written"},
        {"own folder for the owner to read only", 0500, 0600, "cannot be written"},
        {"read-only folder with others' write", 0577, 0600, "cannot be written"},
        {"own file read-only", 0700, 0400, "Unable to open the database file"},
        {"folder others may enter", 0755, 0600, ""},
        {"folder others may write", 0777, 0600, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir.filePath(QString::fromLatin1(c.name));
        const QString name = folder + QStringLiteral("/Flowtally.db3");
        ASSERT_TRUE(QDir().mkpath(folder));
        if (c.fileMode) {
            {
                TFlowtallyDB db(name);
                ASSERT_TRUE(db.FallbackReason().isEmpty()) << db.FallbackReason().toStdString();
            }
            ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), c.fileMode), 0);
        }
        // Has to come after the file is made: a read-only folder would not let it be created, and
        // opening the database narrows a wide folder to 0700.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.folderMode), 0);
        const QByteArray before = c.fileMode ? fileBytes(name) : QByteArray();
        const QStringList entries = entriesOf(folder);
        QString reason, fileName;
        ASSERT_TRUE(test::RunWithoutFileOverride([&] {
            TFlowtallyDB db(name);
            reason = db.FallbackReason();
            fileName = db.FileName();
            // Writes only when the file is in use, so that the check below can tell from the file
            // itself that recording went there.
            if (reason.isEmpty()) {
                DBLocker lock(db);
                db.ExecSQL(QStringLiteral("INSERT INTO USER (NAME) VALUES ('alice')"));
            }
        })) << "the file permission override cannot be dropped";
        if (*c.reason) {
            EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << reason.toStdString();
            EXPECT_EQ(fileName, ":memory:");
            EXPECT_EQ(modeOf(folder), c.folderMode);
            // Nothing may be added to the folder, neither a journal nor, in the case without a
            // file, a new database.
            EXPECT_EQ(entriesOf(folder), entries);
            if (c.fileMode) {
                EXPECT_EQ(modeOf(name), c.fileMode);
                EXPECT_EQ(fileBytes(name), before);
            }
        } else {
            EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
            EXPECT_EQ(fileName, name);
            EXPECT_EQ(modeOf(folder), 0700u);
            // A separate connection reads the row, which proves that it reached the disk.
            EXPECT_EQ(RawDB(name).value(QStringLiteral("SELECT NAME FROM USER")), "alice");
        }
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
}

// A damaged file of an older schema is refused as it is: no upgrade step is
// written into it before the damage is found, and a restore does not take
// it. The full check finds what the quick one does not: an index whose
// entries no longer match its table.
TEST_F(DatabaseSchemaTest, ADamagedOlderDatabaseIsRefusedBeforeAnyUpgradeStep)
{
    const struct
    {
        const char *name;
        // Selects between two kinds of damage: one in a page's structure, the other only in how an
        // index relates to its table.
        bool mismatchedIndex; // else a damaged page
    } cases[] = {{"damaged page", false}, {"index that does not match its table", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = dir.filePath(QString::fromLatin1(c.name)) + QStringLiteral("/Flowtally.db3");
        QDir().mkpath(QFileInfo(name).absolutePath());
        buildVersion3(name);
        {
            // zeroblob(100000) written as hex is 200,000 '0' characters, so the CONFIG value
            // becomes a text of 200,000 times 'x'.
            RawDB raw(name);
            // A settings text longer than any setting: the opening takes it
            // out before the check, and must put it back for a refused file.
            raw.exec(QStringLiteral("INSERT OR REPLACE INTO CONFIG VALUES ('NotifyMessage', "
                                    "CAST(replace(hex(zeroblob(100000)), '0', 'x') AS TEXT))"));
            // Editing sqlite_master changes the index's definition without rebuilding its content:
            // a check looks for hour 10 of the first usage where the index still holds
            // '2024-03-05'.
            if (c.mismatchedIndex) {
                // The index keeps its entries (the days) but says it holds
                // the hours: every row is missing from it.
                raw.exec(QStringLiteral("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
                                        "'CREATE INDEX IDX_USAGE_DAY ON USAGE(HOUR)' WHERE name = 'IDX_USAGE_DAY'; "
                                        "PRAGMA writable_schema = OFF;"));
            } else {
                // The page of a table that no upgrade step reads.
                raw.exec(QStringLiteral("INSERT INTO SPEEDTEST VALUES ('2024-03-05 10:00:00', 5, 1, 1, 1, 1, '', '', '')"));
                const int page = raw.value(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'SPEEDTEST'")).toInt();
                const int pageSize = raw.value(QStringLiteral("PRAGMA page_size")).toInt();
                // Page 1 is the schema's, and damage there would be found for another reason than
                // the one tested.
                ASSERT_GT(page, 1);
                QFile f(name);
                ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                ASSERT_TRUE(f.seek(qint64(page - 1) * pageSize));
                f.write(QByteArray(64, '\xEE'));
            }
        }
        if (c.mismatchedIndex) {
            // Confirms that the quick check passes this file, so a refusal below can come only
            // from a check that compares index entries with the table.
            ASSERT_EQ(RawDB(name).value(QStringLiteral("PRAGMA quick_check")), "ok");
        }
        const QByteArray before = fileBytes(name);
        {
            TFlowtallyDB db(name);
            EXPECT_TRUE(db.FallbackReason().contains(QStringLiteral("damaged"))) << db.FallbackReason().toStdString();
            EXPECT_EQ(db.FileName(), ":memory:");
        }
        // Byte for byte, so this covers the long settings text as well as the schema and the
        // version.
        EXPECT_EQ(fileBytes(name), before);
        EXPECT_EQ(RawDB(name).value(QStringLiteral("PRAGMA user_version")), "3");
        TFlowtallyDB live(dir.filePath(QString::fromLatin1(c.name)) + QStringLiteral("/live.db3"));
        // The same file must be refused as the source of a restore, by an exception this time and
        // not by falling back to memory, and again without being changed.
        EXPECT_THROW(live.RestoreFrom(name), ESQLiteException);
        EXPECT_EQ(fileBytes(name), before);
    }
}


