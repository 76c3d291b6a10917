/*
 * Turns the stage results of a speed test into one SPEEDTEST row and tells listeners about each
 * turn of the test. StartTest makes an empty CurrentItem, the ping, upload and download handlers
 * fill it, and the finished handler takes it out and stores it when valid. The handlers run on the
 * object's own thread and share CurrentItem and the flags with StartTest without a lock, so
 * StartTest belongs on that thread too. One instance lives in g_autoSpeedTest, made on first use.
 */
#include "tools/Core.SpeedTest.Auto.h"

#include "engine/Core.Database.h"

#include <QDateTime>

namespace flowtally {

namespace {
std::unique_ptr<TAutoSpeedTest> g_autoSpeedTest;
int g_creations = 0;
} // namespace

TAutoSpeedTest::TAutoSpeedTest()
{
    ++g_creations;
    OnReady = [this](TSpeedTest *) {
        Ready = true;
        CallListeners(ReadyListeners);
    };
    OnError = [this](TSpeedTest *) {
        QueryFailed = true;
        CallListeners(ErrorListeners);
    };
    OnPing = [this](TSpeedTest *, uint64_t Average, uint64_t) {
        // Ping has only 32 bits, so a larger average is cut to INT32_MAX; wrapping could make it
        // negative, which IsValid may refuse.
        if (CurrentItem)
            CurrentItem->Ping = int32_t(std::min<uint64_t>(Average, INT32_MAX));
    };
    OnUpload = [this](TSpeedTest *, uint64_t Average, uint64_t Peak) {
        if (CurrentItem) {
            CurrentItem->AvgOut = Average;
            CurrentItem->MaxOut = Peak;
        }
    };
    OnDownload = [this](TSpeedTest *, uint64_t Average, uint64_t Peak) {
        if (CurrentItem) {
            CurrentItem->AvgIn = Average;
            CurrentItem->MaxIn = Peak;
        }
    };
    OnFinished = [this](TSpeedTest *) { SaveSpeedTestResult(); };
}

TAutoSpeedTest::~TAutoSpeedTest()
{
    // The worker ends before the handlers it calls go.
    StopWorker();
}

void TAutoSpeedTest::StartTest()
{
    // Flags and item must stand before the worker is woken: started listeners see Busy, and the
    // stage handlers drop results while CurrentItem is null.
    Busy = true;
    Saved = false;
    CurrentItem = std::make_unique<TSpeedTestItem>();
    CallListeners(StartedListeners);
    TSpeedTest::StartTest();
}

void TAutoSpeedTest::AddListener(TListenerList &List, const void *Owner, TNotifyHandler Handler)
{
    List.push_back({Owner, std::move(Handler)});
}

void TAutoSpeedTest::RemoveListener(TListenerList &List, const void *Owner)
{
    for (auto it = List.begin(); it != List.end(); ++it)
        if (it->Owner == Owner) {
            List.erase(it);
            return;
        }
}

void TAutoSpeedTest::CallListeners(const TListenerList &List)
{
    // A listener may remove itself (or others) while it is called.
    const TListenerList copy = List;
    for (const TListener &listener : copy)
        if (listener.Handler)
            listener.Handler(this);
}

void TAutoSpeedTest::SaveSpeedTestResult()
{
    // Cleared before the database work, so a throw there leaves no test marked as running. A test
    // cancelled before its download stage still has zero rates and is not stored.
    Busy = false;
    std::unique_ptr<TSpeedTestItem> item = std::move(CurrentItem);
    if (item && item->IsValid()) {
        TFlowtallyDB &db = Database();
        DBLocker lock(db);
        db.Prepare(QStringLiteral(
            "INSERT OR REPLACE INTO SPEEDTEST (TIMESTAMP, PING, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT, IP_ADDRESS, "
            "ISP_NAME, LOCATION) VALUES (:TIMESTAMP, :PING, :AVG_IN, :AVG_OUT, :MAX_IN, :MAX_OUT, :IP_ADDRESS, "
            ":ISP_NAME, :LOCATION)"));
        TQueryScope query(db);
        db.BindDateTimeByName(QStringLiteral("TIMESTAMP"), DayTime::fromDateTime(QDateTime::currentDateTime()));
        db.BindIntByName(QStringLiteral("PING"), item->Ping);
        db.BindInt64ByName(QStringLiteral("AVG_IN"), qint64(item->AvgIn));
        db.BindInt64ByName(QStringLiteral("AVG_OUT"), qint64(item->AvgOut));
        db.BindInt64ByName(QStringLiteral("MAX_IN"), qint64(item->MaxIn));
        db.BindInt64ByName(QStringLiteral("MAX_OUT"), qint64(item->MaxOut));
        db.BindTextByName(QStringLiteral("IP_ADDRESS"), ClientIP);
        db.BindTextByName(QStringLiteral("ISP_NAME"), ISPName);
        db.BindTextByName(QStringLiteral("LOCATION"), Location());
        db.ExecPrepared();
        query.Close();
        Saved = true;
    }
    CallListeners(FinishedListeners);
}

TAutoSpeedTest &AutoSpeedTest()
{
    if (!g_autoSpeedTest) {
        g_autoSpeedTest = std::make_unique<TAutoSpeedTest>();
        // Started here, not in the constructor, so that no event can come before the handlers are
        // set.
        g_autoSpeedTest->Start();
    }
    return *g_autoSpeedTest;
}

TAutoSpeedTest *ExistingAutoSpeedTest()
{
    return g_autoSpeedTest.get();
}

void RecreateAutoSpeedTest()
{
    // The old worker has ended before the new object is built, so the two never run side by side.
    g_autoSpeedTest.reset();
    AutoSpeedTest();
}

void FreeAutoSpeedTest()
{
    g_autoSpeedTest.reset();
}

int AutoSpeedTestCreations()
{
    return g_creations;
}

} // namespace flowtally
