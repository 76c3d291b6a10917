// Finding the country database and downloading it from a local HTTPS
// server: only a complete, readable database replaces the old file.
#include "tools/Core.GeoLocation.h"

#include "tools/LocalService.h"
#include "tools/MaxMindFixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

using namespace flowtally;
using flowtally::test::LocalService;

namespace {

QByteArray ReadAll(const QString &Name)
{
    QFile f(Name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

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
    while (!F.wait(10))
        QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

} // namespace

TEST(GeoLocation, TheFirstDatabaseOfTheFirstFolderThatHasOne)
{
    QTemporaryDir A, B, C;
    WriteAll(B.filePath("zz.mmdb"), "x");
    WriteAll(B.filePath("GeoLite2-Country.mmdb"), "x");
    WriteAll(C.filePath("a.mmdb"), "x");
    WriteAll(A.filePath("notes.txt"), "x");
    EXPECT_EQ(FindCountryDatabase({A.path(), B.path(), C.path()}), B.filePath("GeoLite2-Country.mmdb"));
    EXPECT_EQ(FindCountryDatabase({A.path()}), QString());
    EXPECT_EQ(CountryDatabaseFolders().mid(CountryDatabaseFolders().size() - 2),
              (QStringList{"/var/lib/GeoIP", "/usr/share/GeoIP"}));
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
            ASSERT_FALSE(Progress.empty());
            EXPECT_EQ(Progress.back(), Database.size());
            EXPECT_TRUE(std::is_sorted(Progress.begin(), Progress.end()));
        }
    }
}

TEST(GeoLocation, CancelHalfWayLeavesTheOldFile)
{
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
    ASSERT_GE(F.BytesReceived.load(), 300000);
    F.Terminate();
    ASSERT_TRUE(F.wait(5000));
    EXPECT_TRUE(F.Cancelled);
    EXPECT_FALSE(F.Success);
    EXPECT_LT(F.BytesReceived.load(), 5000000);
    EXPECT_EQ(ReadAll(Target), QByteArray("old database"));
    EXPECT_EQ(QDir(Folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"geolite2.mmdb"});
}
