// The speed test engine and the process's automatic speed test against a
// local HTTPS stand-in of the service (a throwaway CA through SSL_CERT_FILE).
#include "tools/Core.SpeedTest.Auto.h"

#include "engine/Core.ProcessTrack.h"
#include "engine/Core.Settings.h"
#include "engine/General.Cancel.h"
#include "engine/General.Lang.h"
#include "engine/SilentServer.h"
#include "engine/TempDatabase.h"
#include "tools/LocalService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

using namespace flowtally;
using flowtally::test::LocalService;

namespace {

// Milliseconds of a clock that tests move by hand.
std::atomic<uint64_t> g_tick{0};
uint64_t FakeTick()
{
    return g_tick.load();
}

// Real time running Factor times faster: a pass of one real second counts
// as Factor seconds, so the stages end after their first pass.
std::atomic<int> g_factor{1};
uint64_t FastTick()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return 1000000 + uint64_t(timer.elapsed()) * uint64_t(g_factor.load());
}

// FastTick, standing still while the service serves the first download
// pass, then going on from where it stood: that pass counts as short however
// slow a busy machine makes it, so the stage always goes on to a second pass.
const LocalService *g_firstPassService = nullptr;
uint64_t FastTickButTheFirstDownload()
{
    static std::mutex lock;
    static uint64_t heldAt = 0; // the fast tick when it stopped
    static uint64_t lost = 0;   // fast ticks that passed while it stood
    const bool hold = g_firstPassService->Requests().filter(QStringLiteral("GET /__down")).size() == 1;
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t now = FastTick();
    if (hold) {
        if (heldAt == 0)
            heldAt = now;
        return heldAt - lost;
    }
    if (heldAt != 0 && lost == 0)
        lost = now - heldAt;
    return now - lost;
}

class TickScope
{
public:
    explicit TickScope(TTickSource Source) { SetTickSource(Source); }
    ~TickScope() { SetTickSource(nullptr); }
};

// The test service of Service, timed by a clock that runs Factor times faster.
class FastServiceScope
{
public:
    FastServiceScope(const LocalService &Service, int Factor) : m_clock(FastTick)
    {
        g_factor = Factor;
        SetSpeedTestService(Service.Service());
    }

private:
    TickScope m_clock;
};

// A speed test whose events are recorded.
struct Recorder
{
    std::vector<std::string> Events;
    std::vector<std::pair<uint64_t, uint64_t>> Ping, Upload, Download;
    int Finished = 0;

    void Wire(TSpeedTest &T)
    {
        T.OnReady = [this](TSpeedTest *) { Events.push_back("ready"); };
        T.OnError = [this](TSpeedTest *) { Events.push_back("error"); };
        T.OnPing = [this](TSpeedTest *, uint64_t A, uint64_t B) { Events.push_back("ping"), Ping.push_back({A, B}); };
        T.OnUpload = [this](TSpeedTest *, uint64_t A, uint64_t B) { Events.push_back("up"), Upload.push_back({A, B}); };
        T.OnDownload = [this](TSpeedTest *, uint64_t A, uint64_t B) {
            Events.push_back("down"), Download.push_back({A, B});
        };
        T.OnFinished = [this](TSpeedTest *) { Events.push_back("finished"), ++Finished; };
    }
};

// A test against the service set, cancelled once its ping stage reported.
void RunPingStage(Recorder &R)
{
    TSpeedTest T;
    R.Wire(T);
    T.OnPing = [&](TSpeedTest *Sender, uint64_t A, uint64_t B) {
        R.Ping.push_back({A, B});
        Sender->CancelTest();
    };
    T.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return !R.Events.empty(); }, test::kReadyMs));
    T.StartTest();
    ASSERT_TRUE(test::WaitUntil([&] { return R.Finished == 1; }, test::kReadyMs));
}

} // namespace

TEST(NullStream, CountsSamplesAndRates)
{
    TickScope clock(FakeTick);
    g_tick = 5000;
    TNullStream S;
    std::vector<int64_t> Progress;
    S.OnProgress = [&](int64_t Rate) { Progress.push_back(Rate); };
    char Buffer[64];
    std::memset(Buffer, 0x55, sizeof Buffer);

    // Without a go-ahead nothing moves.
    EXPECT_EQ(S.Read(Buffer, 64), 0);
    bool Go = true;
    S.OnCanContinue = [&] { return Go; };

    EXPECT_EQ(S.Read(Buffer, 64), 64);
    EXPECT_EQ(Buffer[0], 0);
    EXPECT_EQ(Buffer[63], 0);
    ASSERT_EQ(S.Samples.size(), 1u); // the first sample holds the first call's bytes
    EXPECT_EQ(S.Samples[0].Bytes, 64);
    EXPECT_EQ(TNullStream::AverageRate(S), 0); // one sample: no rate
    g_tick = 6000; // not more than a second later: no sample
    S.Write(Buffer, 936);
    EXPECT_EQ(S.Samples.size(), 1u);
    g_tick = 6001;
    S.Write(Buffer, 1000);
    ASSERT_EQ(S.Samples.size(), 2u);
    EXPECT_EQ(S.Samples[1].Bytes, 2000);
    g_tick = 6501; // half a second: no sample
    S.Write(Buffer, 3000);
    g_tick = 7002;
    S.Write(Buffer, 1000);
    ASSERT_EQ(S.Samples.size(), 3u);
    // (2000 - 64) per 1001 ms, then 4000 per 1001 ms.
    EXPECT_EQ(Progress, (std::vector<int64_t>{1934, 3996}));
    EXPECT_EQ(TNullStream::AverageRate(S), (6000 - 64) * 1000 / 2002);
    EXPECT_EQ(TNullStream::PeakRate(S), 3996);
    EXPECT_EQ(S.Total, 6000);
    EXPECT_EQ(S.GetPosition(), 6000);
    EXPECT_EQ(S.GetSize(), 6000); // raised by the writes past it

    Go = false;
    EXPECT_EQ(S.Write(Buffer, 10), 0);
    EXPECT_EQ(S.Total, 6000);
    try {
        S.Seek(0, 0);
        FAIL() << "seeking must raise";
    } catch (const EInvalidOperation &E) {
        EXPECT_EQ(E.message(), QStringLiteral("Seeking NULL stream"));
    }
}

// The collector sees the program's own sockets as any other's: what it
// counts itself is not booked by hand as well (every byte once); what it
// does not count (a connection within the local network) is.
TEST(NullStream, BooksByHandOnlyWhatTheCollectorDoesNotCount)
{
    TickScope clock(FakeTick);
    FreeSettings();
    Settings().TrackMode = 1;
    for (const bool counted : {true, false}) {
        ProcessTrack().Clear();
        int asked = 0;
        TNullStream S;
        S.OnCanContinue = [] { return true; };
        S.CountedByCollector = [&] {
            ++asked;
            return counted;
        };
        char Buffer[100];
        S.Read(Buffer, 100);
        S.Write(Buffer, 40);
        EXPECT_EQ(asked, 1) << "asked once, at the first byte";
        TProcessTrackLock Lock;
        EXPECT_EQ(Lock.Processes().count(uint32_t(getpid())), counted ? 0u : 1u) << counted;
    }
    ProcessTrack().Clear();
    Settings().TrackMode = 0;
}

TEST(NullStream, BooksItsTrafficToTheProgramInApplicationMode)
{
    TickScope clock(FakeTick);
    FreeSettings();
    Settings().TrackMode = 1;
    ProcessTrack().Clear();
    for (int Run = 0; Run < 2; ++Run) { // two tests reuse one entry
        TNullStream S;
        S.OnCanContinue = [] { return true; };
        char Buffer[100];
        S.Read(Buffer, 100);  // upload: sent
        S.Write(Buffer, 40);  // download: received
    }
    {
        TProcessTrackLock Lock;
        auto &P = Lock.Processes();
        ASSERT_EQ(P.size(), 1u);
        const TProcessItem &Item = *P.at(uint32_t(getpid()));
        EXPECT_EQ(Item.DisplayName, QStringLiteral("Flowtally"));
        EXPECT_EQ(Item.ImagePath, QCoreApplication::applicationFilePath());
        ASSERT_EQ(Item.Connections.size(), 1u);
        const TConnectionItem &C = *Item.Connections.at(0);
        EXPECT_EQ(C.IntervalIn, 80u);
        EXPECT_EQ(C.IntervalOut, 200u);
    }
    ProcessTrack().Clear();
    Settings().TrackMode = 0;
    {
        TNullStream S;
        S.OnCanContinue = [] { return true; };
        char Buffer[10];
        S.Write(Buffer, 10);
    }
    TProcessTrackLock Lock;
    EXPECT_TRUE(Lock.Processes().empty());
    Lock.Release();
    FreeSettings();
}

TEST(SpeedTest, Metadata)
{
    LocalService Service;
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    struct Case
    {
        const char *Name;
        int Status;
        QByteArray Body;
        bool Ready;
        QString ErrorPart; // empty: ErrorText must be empty
        QString City, Location;
    };
    const QByteArray Big = "{\"x\":\"" + QByteArray(1024 * 1024, 'a') + "\"}";
    const std::vector<Case> Cases = {
        {"good", 200, R"({"clientIp":"192.0.2.7","asOrganization":"Example Net","colo":{"iata":"AMS","city":"Amsterdam","cca2":"NL"}})",
         true, "", "Amsterdam", "Amsterdam"},
        {"city not a string", 200, R"({"clientIp":"192.0.2.7","colo":{"iata":"AMS","city":5}})", true, "", "", "AMS"},
        {"no colo", 200, R"({"clientIp":"192.0.2.7"})", false, "colo", "", ""},
        {"colo not an object", 200, R"({"clientIp":"192.0.2.7","colo":"AMS"})", false, "colo", "", ""},
        {"empty iata", 200, R"({"clientIp":"192.0.2.7","colo":{"iata":""}})", false, "", "", ""},
        {"empty body", 200, "", false, "", "", ""},
        // A refusing service's status is told.
        {"status 500", 500, R"({"clientIp":"192.0.2.7","colo":{"iata":"AMS"}})", false,
         "HTTP status 500", "", ""},
        {"status 403", 403, "", false, "HTTP status 403", "", ""},
        {"not JSON", 200, "<html>", false, "JSON", "", ""},
        {"an array", 200, "[1,2]", false, "JSON object", "", ""},
        {"1 MB", 200, Big, false, "64 KB", "", ""},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        Service.SetMeta(C.Status, C.Body);
        SetSpeedTestService(Service.Service());
        Recorder R;
        TSpeedTest T;
        R.Wire(T);
        T.Start();
        ASSERT_TRUE(test::WaitUntil([&] { return !R.Events.empty(); }, test::kReadyMs));
        EXPECT_EQ(R.Events.front(), C.Ready ? "ready" : "error");
        if (C.ErrorPart.isEmpty())
            EXPECT_TRUE(T.ErrorText.isEmpty()) << T.ErrorText.toStdString();
        else
            EXPECT_TRUE(T.ErrorText.contains(C.ErrorPart)) << T.ErrorText.toStdString();
        if (C.Ready) {
            EXPECT_EQ(T.ClientIP, QStringLiteral("192.0.2.7"));
            EXPECT_EQ(T.ServerCity, C.City);
            EXPECT_EQ(T.Location(), C.Location);
        } else {
            EXPECT_TRUE(T.wait(5000)) << "the worker ends after a failed query";
        }
    }
    // Every request names the service as its referrer.
    for (const QString &Line : Service.Requests())
        EXPECT_TRUE(Line.endsWith("referer=" + Service.Url() + "/")) << Line.toStdString();
}

// A request that waits on a server that never answers (with time-outs of
// minutes) ends at once when the test is cancelled or its worker stopped
// (as the end of the program does), and says it was cancelled.
TEST(SpeedTest, CancelOrStopEndsARequestThatWaitsOnTheServer)
{
    for (const bool Cancel : {true, false}) {
        SCOPED_TRACE(Cancel ? "cancel" : "stop");
        test::SilentServer Server;
        ASSERT_GT(Server.Port(), 0);
        TSpeedTestService Service = DefaultSpeedTestService();
        Service.BaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(Server.Port());
        Service.MetaTimeoutMs = Service.ConnectTimeoutMs = 10 * 60 * 1000;
        Service.StallSeconds = 10 * 60;
        SetSpeedTestService(Service);
        Recorder R;
        TSpeedTest T;
        R.Wire(T);
        T.Start();
        ASSERT_TRUE(Server.WaitArrived()) << "the metadata request never connected";
        if (Cancel)
            T.CancelTest();
        else
            T.Terminate();
        ASSERT_TRUE(T.wait(test::kReadyMs)) << "the request still waits on the server";
        EXPECT_EQ(T.ErrorText, ETransferCancelled().message());
        SetSpeedTestService({});
    }
}

TEST(SpeedTest, CertificateOfAnotherAuthorityIsRefused)
{
    LocalService Service;
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    qunsetenv("SSL_CERT_FILE"); // the system store does not know the test CA
    SetSpeedTestService(Service.Service());
    Recorder R;
    TSpeedTest T;
    R.Wire(T);
    T.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return !R.Events.empty(); }, test::kReadyMs));
    EXPECT_EQ(R.Events.front(), "error");
    EXPECT_FALSE(T.ErrorText.isEmpty());
}

// A failed metadata query says why in the user's language: the sentence of
// its kind naming the service, libcurl's words after it.
TEST(SpeedTest, MetadataFailuresReadInTheUsersLanguage)
{
    LocalService Service;
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    const QString Server = Service.Url().mid(QStringLiteral("https://").size());
    // A port that was bound and let go: nothing listens there.
    int ClosedPort = 0;
    {
        const int S = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Len = sizeof A;
        if (::bind(S, reinterpret_cast<sockaddr *>(&A), sizeof A) == 0 &&
            ::getsockname(S, reinterpret_cast<sockaddr *>(&A), &Len) == 0)
            ClosedPort = ntohs(A.sin_port);
        ::close(S);
    }
    ASSERT_NE(ClosedPort, 0);
    const struct
    {
        const char *Language;
        bool OtherAuthority;
        QString Starts;
    } Cases[] = {
        {"German", false, QStringLiteral("127.0.0.1:%1 hat die Verbindung abgelehnt (").arg(ClosedPort)},
        {"French", false, QStringLiteral("127.0.0.1:%1 a refusé la demande de connexion (").arg(ClosedPort)},
        {"German", true, QStringLiteral("Das Zertifikat von %1 ist nicht vertrauenswürdig (").arg(Server)},
        {"French", true, QStringLiteral("Le certificat de %1 n'est pas approuvé (").arg(Server)},
    };
    const QByteArray CaFile = qgetenv("SSL_CERT_FILE");
    for (const auto &C : Cases) {
        SCOPED_TRACE(std::string(C.Language) + (C.OtherAuthority ? " certificate" : " refused"));
        TSpeedTestService Using = Service.Service();
        if (C.OtherAuthority)
            qunsetenv("SSL_CERT_FILE"); // the system store does not know the test CA
        else
            Using.BaseUrl = QStringLiteral("https://127.0.0.1:%1").arg(ClosedPort);
        SetSpeedTestService(Using);
        Lang().SetLanguage(QString::fromUtf8(C.Language));
        Recorder R;
        TSpeedTest T;
        R.Wire(T);
        T.Start();
        ASSERT_TRUE(test::WaitUntil([&] { return !R.Events.empty(); }, test::kReadyMs));
        Lang().SetLanguage(QStringLiteral("English"));
        qputenv("SSL_CERT_FILE", CaFile);
        EXPECT_EQ(R.Events.front(), "error");
        EXPECT_TRUE(T.ErrorText.startsWith(C.Starts) && T.ErrorText.endsWith(QLatin1Char(')')))
            << T.ErrorText.toStdString();
    }
    SetSpeedTestService({});
}

TEST(SpeedTest, StagesMeasureThePacedRates)
{
    // 1 MB/s for real; the clock runs ten times faster, so each stage ends
    // after its first pass (2 MiB in two real seconds = 20 counted seconds)
    // and the rates read a tenth of the pace.
    constexpr int Rate = 1000000;
    LocalService Service(Rate);
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    FastServiceScope Fast(Service, 10);
    Recorder R;
    TSpeedTest T;
    R.Wire(T);
    T.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return !R.Events.empty(); }, test::kReadyMs));
    ASSERT_EQ(R.Events.front(), "ready");
    T.StartTest();
    ASSERT_TRUE(test::WaitUntil([&] { return R.Finished == 1; }, 60000));
    EXPECT_EQ(R.Events, (std::vector<std::string>{"ready", "ping", "up", "down", "finished"}));
    EXPECT_EQ(R.Ping.front(), std::make_pair(uint64_t(0), uint64_t(0))); // no echo came back
    for (const auto &[Name, Result] : {std::pair{"upload", R.Upload.front()}, std::pair{"download", R.Download.front()}}) {
        SCOPED_TRACE(Name);
        EXPECT_NEAR(double(Result.first), Rate / 10.0, Rate / 100.0);
        EXPECT_GE(Result.second, Result.first);
    }
    EXPECT_EQ(T.Stage, 0);
    const QStringList Requests = Service.Requests();
    EXPECT_EQ(Requests.filter("POST /__up?measId=").size(), 1);
    EXPECT_EQ(Requests.filter(QRegularExpression("GET /__down\\?measId=\\d+&bytes=2097152 ")).size(), 1);
}

TEST(SpeedTest, UnpacedBodiesArriveWholeAndPassesFollowOnTheSameClient)
{
    // Unpaced, every body comes in one burst: reading ahead must not leave
    // the tail of a body waiting for bytes that never come (the pass would
    // then hang until the transfer gives up, and the failed pass would end
    // the stage). The clock runs a hundred times faster but stands still
    // through the first download pass, so that pass always counts as short
    // and a second one follows on the same client.
    LocalService Service(0);
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    FastServiceScope Fast(Service, 100);
    g_firstPassService = &Service;
    TickScope FirstPassHeld(FastTickButTheFirstDownload);
    Recorder R;
    TSpeedTest T;
    R.Wire(T);
    T.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return !R.Events.empty(); }, test::kReadyMs));
    T.StartTest();
    ASSERT_TRUE(test::WaitUntil([&] { return R.Finished == 1; }, 120000));
    EXPECT_EQ(R.Events, (std::vector<std::string>{"ready", "ping", "up", "down", "finished"}));
    ASSERT_EQ(R.Download.size(), 1u);
    EXPECT_GT(R.Download.front().first, 0u);
    EXPECT_GT(R.Upload.front().first, 0u);
    const QStringList Down = Service.Requests().filter("GET /__down");
    ASSERT_GE(Down.size(), 2) << "the first pass did not end whole";
    // Every pass doubled the one before: none failed on the way.
    for (qsizetype I = 0; I < Down.size(); ++I)
        EXPECT_TRUE(Down[I].contains(QStringLiteral("&bytes=%1 ").arg(qint64(2097152) << I))) << Down[I].toStdString();
}

TEST(SpeedTest, ShortDownloadEndsTheStageAndCancelSkipsWhatIsLeft)
{
    // Downloads deliver half of what is asked, at once; uploads take two
    // real seconds, which the clock counts as twenty.
    LocalService Service(0, true, 1000000);
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    FastServiceScope Fast(Service, 10);
    Recorder R;
    TSpeedTest T;
    R.Wire(T);
    // Cancel as soon as the upload is reported: the download is skipped.
    T.OnUpload = [&](TSpeedTest *S, uint64_t A, uint64_t B) {
        R.Events.push_back("up");
        S->CancelTest();
    };
    T.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return !R.Events.empty(); }, test::kReadyMs));
    T.StartTest();
    ASSERT_TRUE(test::WaitUntil([&] { return R.Finished == 1; }, 60000));
    EXPECT_EQ(R.Events, (std::vector<std::string>{"ready", "ping", "up", "finished"}));

    // A new test runs again in full; the short download ends after one pass.
    T.OnUpload = [&](TSpeedTest *, uint64_t, uint64_t) { R.Events.push_back("up"); };
    R.Events.clear();
    T.StartTest();
    ASSERT_TRUE(test::WaitUntil([&] { return R.Finished == 2; }, 60000));
    EXPECT_EQ(R.Events, (std::vector<std::string>{"ping", "up", "down", "finished"}));
    EXPECT_EQ(Service.Requests().filter("GET /__down").size(), 1);
}

TEST(SpeedTest, CancelDuringATransferEndsWithinOnePassAndFinishesOnce)
{
    constexpr int Rate = 1000000;
    LocalService Service(Rate);
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    FastServiceScope Fast(Service, 10); // an uncancelled upload ends after its first pass
    Recorder R;
    TSpeedTest T;
    R.Wire(T);
    T.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return !R.Events.empty(); }, test::kReadyMs));
    for (uint8_t Stage : {uint8_t(2), uint8_t(3)}) {
        SCOPED_TRACE(Stage);
        const int Before = R.Finished;
        T.StartTest();
        ASSERT_TRUE(test::WaitUntil([&] { return T.Stage == Stage && T.CurrentRate > 0; }, test::kReadyMs));
        QElapsedTimer Took;
        Took.start();
        T.CancelTest();
        ASSERT_TRUE(test::WaitUntil([&] { return R.Finished == Before + 1; }, test::kReadyMs));
        EXPECT_LT(Took.elapsed(), 3000);
        QTest::qWait(200);
        EXPECT_EQ(R.Finished, Before + 1);
        EXPECT_EQ(T.Stage, 0);
        if (Stage == 3)
            break;
        // The upload was cancelled: no download was reported.
        EXPECT_EQ(R.Download.size(), 0u);
    }
}

// Five echoes, some of them lost: the average is over the replies that came.
TEST(SpeedTest, PingAverageIsOverTheRepliesThatCame)
{
    LocalService Service;
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    const struct
    {
        std::vector<int> Trips; // milliseconds, -1 for a lost echo
        uint64_t Average, Maximum;
    } Cases[] = {
        {{-1, 990, -1, 970, -1}, 980, 990},
        {{1000, 1200, 1000, 1400, 1000}, 1120, 1400}, // none lost
        {{-1, -1, -1, -1, 1300}, 1300, 1300},
        {{-1, -1, -1, -1, -1}, 0, 0}, // no reply: no result
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Average);
        std::atomic<size_t> Asked{0};
        TSpeedTestService S = Service.Service();
        S.Pinger = [&](const TIPAddr &, uint32_t, uint32_t &RoundTrip) {
            const int Trip = C.Trips.at(Asked++);
            RoundTrip = uint32_t(std::max(Trip, 0));
            return Trip >= 0;
        };
        SetSpeedTestService(S);
        Recorder R;
        ASSERT_NO_FATAL_FAILURE(RunPingStage(R));
        EXPECT_EQ(Asked.load(), 5u);
        EXPECT_EQ(R.Ping, (std::vector<std::pair<uint64_t, uint64_t>>{{C.Average, C.Maximum}}));
    }
}

TEST(SpeedTest, PingStageThroughTheEnginePinger)
{
    // ICMP needs root or the user's group inside the ping group range.
    bool Allowed = geteuid() == 0;
    QFile Range(QStringLiteral("/proc/sys/net/ipv4/ping_group_range"));
    if (!Allowed && Range.open(QIODevice::ReadOnly)) {
        const QStringList Parts = QString::fromLatin1(Range.readAll()).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        Allowed = Parts.size() == 2 && Parts[0].toLongLong() <= getegid() && getegid() <= Parts[1].toLongLong();
    }
    if (!Allowed)
        GTEST_SKIP() << "this user may not send ICMP echoes (not root, group outside ping_group_range)";
    LocalService Service;
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    TSpeedTestService S = Service.Service();
    S.Pinger = nullptr; // the engine's own
    SetSpeedTestService(S);
    Recorder R;
    ASSERT_NO_FATAL_FAILURE(RunPingStage(R));
    ASSERT_EQ(R.Ping.size(), 1u);
    // Loopback answers in well under a millisecond: reported as 1.
    EXPECT_GE(R.Ping[0].first, 1u);
    EXPECT_GE(R.Ping[0].second, R.Ping[0].first);
    EXPECT_LT(R.Ping[0].second, 100u);
}

TEST(AutoSpeedTest, StoresValidResultsAndTellsItsListeners)
{
    test::TempDatabase Db;
    LocalService Service(1000000);
    ASSERT_TRUE(Service.Ok()) << Service.Error();
    FastServiceScope Fast(Service, 10); // each stage ends after its first pass
    FreeAutoSpeedTest();
    const int Created = AutoSpeedTestCreations();
    TAutoSpeedTest *Test = &AutoSpeedTest();
    EXPECT_EQ(AutoSpeedTestCreations(), Created + 1);
    EXPECT_FALSE(Test->CanStart()); // the metadata is still being read
    std::vector<std::string> Heard;
    int Owner = 0;
    TAutoSpeedTest::AddListener(Test->ReadyListeners, &Owner, [&](TAutoSpeedTest *) { Heard.push_back("ready"); });
    TAutoSpeedTest::AddListener(Test->StartedListeners, &Owner, [&](TAutoSpeedTest *) { Heard.push_back("started"); });
    TAutoSpeedTest::AddListener(Test->FinishedListeners, &Owner, [&](TAutoSpeedTest *S) {
        Heard.push_back(S->Saved ? "saved" : "not saved");
    });
    ASSERT_TRUE(test::WaitUntil([&] { return Test->Ready; }, test::kReadyMs));
    EXPECT_TRUE(Test->CanStart());

    // Pings fail, the transfers work: stored with PING 0.
    Test->StartTest();
    EXPECT_TRUE(Test->Busy);
    EXPECT_FALSE(Test->CanStart());
    ASSERT_TRUE(test::WaitUntil([&] { return !Test->Busy; }, 60000));
    const QStringList Rows = test::TempDatabase::Rows(
        "SELECT PING, AVG_IN > 0, AVG_OUT > 0, MAX_IN >= AVG_IN, MAX_OUT >= AVG_OUT, IP_ADDRESS, ISP_NAME, LOCATION "
        "FROM SPEEDTEST");
    EXPECT_EQ(Rows, QStringList{"0|1|1|1|1|192.0.2.7|Example Net|Amsterdam"});

    // Cancelled during the ping stage: nothing stored, finished once.
    Test->OnPing = [](TSpeedTest *S, uint64_t, uint64_t) { S->CancelTest(); };
    Test->StartTest();
    ASSERT_TRUE(test::WaitUntil([&] { return !Test->Busy; }, test::kReadyMs));
    EXPECT_EQ(Heard, (std::vector<std::string>{"ready", "started", "saved", "started", "not saved"}));
    EXPECT_EQ(test::TempDatabase::Rows("SELECT COUNT(*) FROM SPEEDTEST"), QStringList{"1"});

    // Removing takes out that owner's entry; a new instance starts afresh.
    TAutoSpeedTest::RemoveListener(Test->FinishedListeners, &Owner);
    EXPECT_TRUE(Test->FinishedListeners.empty());
    Service.SetMeta(500, "");
    RecreateAutoSpeedTest();
    Test = &AutoSpeedTest();
    EXPECT_EQ(AutoSpeedTestCreations(), Created + 2);
    EXPECT_TRUE(Test->ReadyListeners.empty());
    bool Failed = false;
    TAutoSpeedTest::AddListener(Test->ErrorListeners, &Owner, [&](TAutoSpeedTest *) { Failed = true; });
    ASSERT_TRUE(test::WaitUntil([&] { return Failed; }, test::kReadyMs));
    EXPECT_FALSE(Test->Ready);
    EXPECT_FALSE(Test->CanStart());
    FreeAutoSpeedTest();
}

TEST(AutoSpeedTest, ValidityOfAResult)
{
    struct Case { int32_t Ping; uint64_t AvgIn, AvgOut, MaxIn, MaxOut; bool Valid; };
    for (const Case &C : {Case{0, 1, 1, 1, 1, true}, Case{-1, 5, 5, 5, 5, true}, Case{-2, 5, 5, 5, 5, false},
                          Case{20, 0, 5, 5, 5, false}, Case{20, 5, 0, 5, 5, false}, Case{20, 5, 5, 0, 5, false},
                          Case{20, 5, 5, 5, 0, false}}) {
        TSpeedTestItem Item;
        Item.Ping = C.Ping;
        Item.AvgIn = C.AvgIn, Item.AvgOut = C.AvgOut, Item.MaxIn = C.MaxIn, Item.MaxOut = C.MaxOut;
        EXPECT_EQ(Item.IsValid(), C.Valid) << C.Ping << " " << C.AvgIn << C.AvgOut << C.MaxIn << C.MaxOut;
    }
}
