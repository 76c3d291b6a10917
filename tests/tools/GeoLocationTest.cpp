// Finding the country database and downloading it from a local HTTPS
// server: only a complete, readable database replaces the old file.
#include "tools/Core.GeoLocation.h"

#include "engine/SilentServer.h"
#include "tools/LocalService.h"
#include "tools/MaxMindFixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <utility>
#include <vector>

using namespace flowtally;
using flowtally::test::LocalService;

namespace {

// A file that cannot be opened reads as empty, so tests that rely on a fixture's content check
// that it is there first.
QByteArray ReadAll(const QString &Name)
{
    QFile f(Name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because gtest's ASSERT macros need that; a failure leaves only this helper, not the
// calling test. The file is flushed and closed when f goes out of scope, so a reader afterwards
// sees the full content.
void WriteAll(const QString &Name, const QByteArray &Data)
{
    QFile f(Name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(Data);
}

// Runs a download to its end, with the GUI thread's events processed.
void RunToEnd(TGeoLocationFetcher &F)
{
    F.Start();
    // Waits in slices of 10 ms so that callbacks queued for this thread, such as OnProgress, run
    // during the download.
    while (!F.wait(10))
        QCoreApplication::processEvents();
    // Delivers what the thread queued between the last round and its end. Without it the final
    // progress value could be lost.
    QCoreApplication::processEvents();
}

// Data as one gzip member.
QByteArray Gzip(const QByteArray &Data)
{
    // Zeroed fields make zlib use its own allocation functions.
    z_stream z{};
    // 15 is the largest window, and adding 16 asks for a gzip header and trailer instead of the
    // zlib ones.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the worst case for this stream, so a single deflate call with Z_FINISH
    // has room to complete.
    QByteArray out(int(deflateBound(&z, uLong(Data.size()))) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Data.constData()));
    z.avail_in = uInt(Data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    // Only Z_STREAM_END means that the whole input and the trailer were written; anything else
    // gives an empty array, which the caller can check for.
    return result == Z_STREAM_END ? out : QByteArray();
}

} // namespace

TEST(GeoLocation, MonthlyAddressesThisMonthThenTheOneBefore)
{
    const QString Pattern = QStringLiteral("https://download.db-ip.com/free/dbip-country-lite-{YYYY-MM}.mmdb.gz");
    // January is the case where the month before lies in another year: 2026-01 is followed by
    // 2025-12.
    EXPECT_EQ(TGeoLocationFetcher::Candidates(Pattern, QDate(2026, 1, 31)),
              (QStringList{"https://download.db-ip.com/free/dbip-country-lite-2026-01.mmdb.gz",
                           "https://download.db-ip.com/free/dbip-country-lite-2025-12.mmdb.gz"}));
    // February has no 31st, so the step back has to go by month: 30 days before 31 March 2024
    // would still be in March.
    EXPECT_EQ(TGeoLocationFetcher::Candidates(Pattern, QDate(2024, 3, 31)).last(),
              "https://download.db-ip.com/free/dbip-country-lite-2024-02.mmdb.gz");
    // Without the placeholder both months would give the same address, so it is listed once.
    EXPECT_EQ(TGeoLocationFetcher::Candidates("https://example.org/x.mmdb", QDate(2024, 3, 1)),
              QStringList{"https://example.org/x.mmdb"});
}

TEST(GeoLocation, MonthlyGzipDownloadIsUnpackedCheckedAndOnlyThenSaved)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty());
    LocalService Service;
    ASSERT_TRUE(Service.Ok());
    const QByteArray Database = ReadAll(test::MaxMindFixture("dbip-country"));
    const QByteArray Packed = Gzip(Database);
    ASSERT_FALSE(Packed.isEmpty());
    QByteArray Corrupt = Packed;
    // Flipping bits in the middle leaves the gzip header intact, so the file is still taken for
    // gzip and the damage shows up while unpacking.
    Corrupt[Corrupt.size() / 2] = char(Corrupt[Corrupt.size() / 2] ^ 0x55);
    const QString This = "/free/dbip-country-lite-2026-01.mmdb.gz";
    const QString Before = "/free/dbip-country-lite-2025-12.mmdb.gz";
    struct Case
    {
        const char *Name;
        QByteArray ThisMonth;   // null: 404
        QByteArray MonthBefore; // null: 404
        const char *ErrorPart;  // empty: success
        QStringList Requested;  // the paths asked for, in order
    };
    // The month before is asked for only after a 404. Where this month's file is broken, a good
    // one is still offered for the month before, and the expected requests show that it is not
    // fetched.
    const std::vector<Case> Cases = {
        {"this month", Packed, Packed, "", {This}},
        {"the month before after a 404", {}, Packed, "", {This, Before}},
        {"neither month", {}, {}, "404", {This, Before}},
        {"truncated gzip", Packed.left(Packed.size() / 2), Packed, "ends early", {This}},
        {"damaged gzip", Corrupt, Packed, "damaged", {This}},
        {"gzip of no database", Gzip("<html>not here</html>"), Packed, "not a country database", {This}},
        {"a database without countries", Gzip(ReadAll(test::MaxMindFixture("types"))), Packed,
         "not a country database", {This}},
        {"unpacks beyond the limit", Gzip(QByteArray(3000000, 'x')), Packed, "larger than 2 MB", {This}},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        QTemporaryDir Folder;
        const QString Target = Folder.filePath("geolite2.mmdb");
        WriteAll(Target, "old database");
        Service.ServeFile(This, C.ThisMonth);
        Service.ServeFile(Before, C.MonthBefore);
        // The service is shared by the cases and its list of requests keeps growing, so each case
        // looks only at what was added after this point.
        const int Asked = Service.Requests().size();
        TGeoLocationFetcher F(Service.Url() + "/free/dbip-country-lite-{YYYY-MM}.mmdb.gz", Target);
        // A fixed date makes the placeholder resolve to 2026-01 and 2025-12, the two paths served
        // above.
        F.Today = [] { return QDate(2026, 1, 5); };
        // 2097152 bytes: the case with 3000000 equal characters packs to very little and goes over
        // this only while being unpacked.
        F.MaxUnpackedBytes = 2 * 1024 * 1024;
        RunToEnd(F);
        const bool Good = *C.ErrorPart == 0;
        EXPECT_EQ(F.Success, Good);
        // Every string contains the empty one, so for the successful cases this says nothing and
        // the check of Success decides.
        EXPECT_TRUE(F.ErrorMessage.contains(C.ErrorPart)) << F.ErrorMessage.toStdString();
        EXPECT_EQ(ReadAll(Target), Good ? Database : QByteArray("old database"));
        EXPECT_EQ(F.SourceUrl, Good ? Service.Url() + C.Requested.last() : QString());
        // Hidden files are listed too, so a temporary file left beside the target would be
        // noticed.
        EXPECT_EQ(QDir(Folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"geolite2.mmdb"});
        QStringList Requested;
        // The second word of a request line is the path.
        for (const QString &Line : Service.Requests().mid(Asked))
            Requested << Line.section(' ', 1, 1);
        EXPECT_EQ(Requested, C.Requested);
    }
    // The saved database is DB-IP's, and the list's cache says so.
    QTemporaryDir Folder;
    WriteAll(Folder.filePath("dbip.mmdb"), Database);
    QObject Owner;
    EXPECT_TRUE(TGeoLocationCache(&Owner, Folder.filePath("dbip.mmdb")).FromDbIp);
    // The counterpart: a database from another source must not be marked as DB-IP's.
    EXPECT_FALSE(TGeoLocationCache(&Owner, test::MaxMindFixture("v4-24")).FromDbIp);
}

// The limits hold to the byte, however the body arrives in pieces: a
// database just one byte or up to a whole piece (libcurl's or the unpacker's)
// over a limit is refused as too large, one of exactly the limit is taken.
TEST(GeoLocation, SizeLimitsHoldToTheByte)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty());
    LocalService Service;
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    // A country database of a few unpacking pieces: the fixture with unused
    // bytes at the end of its data section.
    QByteArray Database = ReadAll(test::MaxMindFixture("dbip-country"));
    // This marker starts the metadata of a MaxMind DB file, and readers look for its last
    // occurrence, so the search runs from the end.
    const qsizetype Marker = Database.lastIndexOf(QByteArray("\xAB\xCD\xEFMaxMind.com"));
    ASSERT_GT(Marker, 0);
    // Brings the file to 3 * 65536 + 1000 = 197608 bytes. The zeros go in just before the
    // metadata, where no record points, so the database stays readable. The fixture has to be
    // smaller than that total, or the count would be negative.
    Database.insert(Marker, QByteArray(3 * 65536 + 1000 - Database.size(), '\0'));
    const int64_t Size = Database.size();
    Service.ServeFile("/plain.mmdb", Database);
    Service.ServeFile("/packed.mmdb.gz", Gzip(Database));
    const int64_t Packed = Gzip(Database).size();
    struct Case
    {
        const char *Name;
        const char *Path;
        int64_t MaxBytes;
        int64_t MaxUnpackedBytes;
        bool Taken;
    };
    // Far above the size of either file, so in each case only the limit under test can take
    // effect.
    const int64_t Free = 1 << 30;
    // The near misses by almost a piece put the limit inside a piece: Size - 65535 is 132073,
    // which lies between the second unpacking step at 131072 and the third at 196608. A check made
    // only before a piece is added would let the rest through.
    const std::vector<Case> Cases = {
        {"unpacked, exactly the limit", "/packed.mmdb.gz", Free, Size, true},
        {"unpacked, one byte over", "/packed.mmdb.gz", Free, Size - 1, false},
        {"unpacked, a piece less a byte over", "/packed.mmdb.gz", Free, Size - 65535, false},
        {"unpacked, half a piece over", "/packed.mmdb.gz", Free, Size - 32768, false},
        {"packed body, exactly the limit", "/packed.mmdb.gz", Packed, Free, true},
        {"packed body, one byte over", "/packed.mmdb.gz", Packed - 1, Free, false},
        {"plain, exactly both limits", "/plain.mmdb", Size, Size, true},
        {"plain, one byte over the unpacked limit", "/plain.mmdb", Free, Size - 1, false},
        {"plain, a piece less a byte over the unpacked limit", "/plain.mmdb", Free, Size - 16383, false},
        {"plain, one byte over the body's limit", "/plain.mmdb", Size - 1, Free, false},
        {"plain, a piece less a byte over the body's limit", "/plain.mmdb", Size - 16383, Free, false},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        QTemporaryDir Folder;
        const QString Target = Folder.filePath("geolite2.mmdb");
        WriteAll(Target, "old database");
        TGeoLocationFetcher F(Service.Url() + C.Path, Target);
        F.MaxBytes = C.MaxBytes;
        F.MaxUnpackedBytes = C.MaxUnpackedBytes;
        RunToEnd(F);
        EXPECT_EQ(F.Success, C.Taken) << F.ErrorMessage.toStdString();
        // Either limit gives this wording, so the test does not tell which of the two was hit.
        if (!C.Taken) {
            EXPECT_TRUE(F.ErrorMessage.contains("larger than")) << F.ErrorMessage.toStdString();
        }
        EXPECT_EQ(ReadAll(Target), C.Taken ? Database : QByteArray("old database"));
        EXPECT_EQ(QDir(Folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"geolite2.mmdb"});
    }
}

// The program's own folder gives its first database by name, as it is; the
// system's folders, where the updaters keep network and city databases
// beside the country one, give the first database by name that holds
// country data (a network database sorts first), and none when no file
// there does, so that the download is offered.
TEST(GeoLocation, OwnFolderFirstThenTheFirstSystemDatabaseWithCountries)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty());
    const QByteArray Asn = ReadAll(test::MaxMindFixture("asn"));
    const QByteArray Country = ReadAll(test::MaxMindFixture("dbip-country"));
    const QByteArray City = ReadAll(test::MaxMindFixture("v4-24"));
    ASSERT_FALSE(Asn.isEmpty());
    struct Case
    {
        const char *Name;
        std::vector<std::vector<std::pair<const char *, QByteArray>>> Folders; // own first
        int Folder;       // of the expected file; -1: none
        const char *File;
    };
    // In the first case "b.mmdb" holds no database at all and is still expected, since the own
    // folder goes by name alone. It is written after "zz.mmdb", so the order of writing cannot
    // pass for the order of names.
    const std::vector<Case> Cases = {
        {"own folder, first by name whatever it holds", {{{"zz.mmdb", Country}, {"b.mmdb", "x"}}, {{"a.mmdb", Country}}}, 0, "b.mmdb"},
        {"a network database before the country one",
         {{}, {{"GeoLite2-ASN.mmdb", Asn}, {"GeoLite2-Country.mmdb", Country}}}, 1, "GeoLite2-Country.mmdb"},
        {"a city database holds countries", {{}, {{"GeoLite2-ASN.mmdb", Asn}, {"GeoLite2-City.mmdb", City}}}, 1,
         "GeoLite2-City.mmdb"},
        {"damaged and network databases passed over for a further folder",
         {{{"notes.txt", "x"}}, {{"a.mmdb", Country.left(500)}, {"GeoLite2-ASN.mmdb", Asn}}, {{"dbip.mmdb", Country}}},
         2, "dbip.mmdb"},
        {"only a network database", {{}, {{"GeoLite2-ASN.mmdb", Asn}}, {}}, -1, ""},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        // The folders are deleted with these objects, so they are kept until the lookups of the
        // case are done.
        std::vector<std::unique_ptr<QTemporaryDir>> Dirs;
        QStringList Folders;
        for (const auto &Files : C.Folders) {
            Dirs.push_back(std::make_unique<QTemporaryDir>());
            Folders << Dirs.back()->path();
            for (const auto &[Name, Data] : Files)
                WriteAll(Dirs.back()->filePath(QString::fromLatin1(Name)), Data);
        }
        const QString Expected = C.Folder < 0 ? QString() : Dirs[size_t(C.Folder)]->filePath(QString::fromLatin1(C.File));
        EXPECT_EQ(FindCountryDatabase(Folders), Expected);
        // Without a folder of its own, the system's are still searched as such.
        Folders[0].clear();
        // The emptied first entry keeps its place, so the system folders behind it are not taken
        // for the own one. Where the expected file was in the own folder, that result no longer
        // applies and the check is left out.
        if (C.Folder != 0) {
            EXPECT_EQ(FindCountryDatabase(Folders), Expected);
        }
    }
    const QStringList Standard = CountryDatabaseFolders();
    // The first entry is the program's own folder, so only the two system folders after it are
    // compared, in their order.
    EXPECT_EQ(Standard.mid(1), (QStringList{"/var/lib/GeoIP", "/usr/share/GeoIP"}));
}

TEST(GeoLocation, DownloadReplacesTheFileOnlyWhenItIsADatabase)
{
    ASSERT_FALSE(test::MaxMindFixtureDir().isEmpty());
    LocalService Service;
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    const QByteArray Database = ReadAll(test::MaxMindFixture("v4-24"));
    struct Case
    {
        const char *Name;
        int Status;
        QByteArray Body;
        QString Path;         // on the server
        const char *ErrorPart; // empty: success
    };
    // The 404 case sends a valid database as its body, so the status alone must cause the refusal.
    // The too large case asks the service for 3000000 bytes, against a limit of 1048576.
    const std::vector<Case> Cases = {
        {"404", 404, Database, "/meta", "404"},
        {"not a database", 200, "<html>not here</html>", "/meta", "not a country database"},
        {"empty", 200, "", "/meta", "empty"},
        {"too large", 200, "", "/__down?bytes=3000000", "larger than 1 MB"},
        {"good", 200, Database, "/meta", ""},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        QTemporaryDir Folder;
        const QString Target = Folder.filePath("geolite2.mmdb");
        WriteAll(Target, "old database");
        Service.SetMeta(C.Status, C.Body);
        TGeoLocationFetcher F(Service.Url() + C.Path, Target);
        F.MaxBytes = 1024 * 1024;
        std::vector<int64_t> Progress;
        F.OnProgress = [&](int64_t Received) {
            // The download runs in its own thread, but progress has to arrive in the GUI thread,
            // where the callback can touch the vector without a lock.
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            Progress.push_back(Received);
        };
        RunToEnd(F);
        const bool Good = *C.ErrorPart == 0;
        EXPECT_EQ(F.Success, Good);
        EXPECT_TRUE(F.ErrorMessage.contains(C.ErrorPart)) << F.ErrorMessage.toStdString();
        EXPECT_EQ(ReadAll(Target), Good ? Database : QByteArray("old database"));
        EXPECT_EQ(QDir(Folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"geolite2.mmdb"});
        if (Good) {
            // back() on an empty vector is undefined, so the test stops here if no progress came.
            ASSERT_FALSE(Progress.empty());
            EXPECT_EQ(Progress.back(), Database.size());
            // Equal neighbours are allowed; the count just must not go back.
            EXPECT_TRUE(std::is_sorted(Progress.begin(), Progress.end()));
        }
    }
}

TEST(GeoLocation, CancelHalfWayLeavesTheOldFile)
{
    // At this rate the 5000000 bytes take about five seconds and the first 300000 about a third of
    // one, which leaves time to cancel in between.
    LocalService Service(1000000); // 1 MB a second
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    QTemporaryDir Folder;
    const QString Target = Folder.filePath("geolite2.mmdb");
    WriteAll(Target, "old database");
    TGeoLocationFetcher F(Service.Url() + "/__down?bytes=5000000", Target);
    F.Start();
    QElapsedTimer T;
    T.start();
    while (F.BytesReceived < 300000 && T.elapsed() < test::kReadyMs)
        QTest::qWait(10);
    // Proves that the download was under way; a cancel before the first byte would not test a
    // half-received file.
    ASSERT_GE(F.BytesReceived.load(), 300000);
    F.Terminate();
    // The thread must have ended before its results are read and before F is destroyed.
    ASSERT_TRUE(F.wait(5000));
    EXPECT_TRUE(F.Cancelled);
    EXPECT_FALSE(F.Success);
    EXPECT_LT(F.BytesReceived.load(), 5000000);
    EXPECT_EQ(ReadAll(Target), QByteArray("old database"));
    EXPECT_EQ(QDir(Folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"geolite2.mmdb"});
}

// A download that waits on a server that never answers (with time-outs of
// minutes) ends at once when it is stopped (a closed window, the end of the
// program), leaving the old file.
TEST(GeoLocation, StopEndsADownloadThatWaitsOnTheServer)
{
    test::SilentServer Server;
    ASSERT_GT(Server.Port(), 0);
    QTemporaryDir Folder;
    const QString Target = Folder.filePath("geolite2.mmdb");
    WriteAll(Target, "old database");
    // The address is https, so the client waits for the server's part of the TLS handshake, which
    // does not come.
    TGeoLocationFetcher F(QStringLiteral("https://127.0.0.1:%1/geolite2.mmdb").arg(Server.Port()), Target);
    // Ten minutes here and for the stall limit, so a prompt end after Terminate() is due to the
    // stop and not to a time-out.
    F.ConnectTimeoutMs = 10 * 60 * 1000;
    F.StallSeconds = 10 * 60;
    F.Start();
    // Stopping before the connection exists would not test the wait on the server, so the test
    // first sees it arrive.
    ASSERT_TRUE(Server.WaitArrived()) << "the download never connected";
    F.Terminate();
    ASSERT_TRUE(F.wait(test::kReadyMs)) << "the download still waits on the server";
    EXPECT_TRUE(F.Cancelled);
    EXPECT_FALSE(F.Success);
    EXPECT_EQ(ReadAll(Target), QByteArray("old database"));
    EXPECT_EQ(QDir(Folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"geolite2.mmdb"});
}
