#pragma once
// The process's one speed test: it turns the engine's events into a result,
// stores every valid result in SPEEDTEST, keeps the flags that tell whether
// a test may start, and passes each event on to its listeners. The speed
// test window and the main loop's schedule share it.
#include "engine/General.DayTime.h"
#include "tools/Core.SpeedTest.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace flowtally {

class TSpeedTestItem
{
public:
    DayTime Timestamp;  // when stored (only when read back)
    int32_t Ping = 0;   // average round trip, ms; 0 when the ping stage failed
    uint64_t AvgIn = 0; // bytes per second
    uint64_t AvgOut = 0;
    uint64_t MaxIn = 0;
    uint64_t MaxOut = 0;
    QString IPAddress; // only when read back
    QString Location;  // only when read back

    // Every rate measured; a failed ping does not spoil a result.
    bool IsValid() const { return Ping >= -1 && AvgIn > 0 && AvgOut > 0 && MaxIn > 0 && MaxOut > 0; }
};

class TAutoSpeedTest : public TSpeedTest
{
public:
    using TNotifyHandler = std::function<void(TAutoSpeedTest *Sender)>;
    // Listeners are called in the order they were added; each entry carries
    // an owner by which it is removed again (the first entry of that owner).
    struct TListener
    {
        const void *Owner;
        TNotifyHandler Handler;
    };
    using TListenerList = std::vector<TListener>;

    TAutoSpeedTest();
    ~TAutoSpeedTest() override;

    void StartTest() override;

    bool CanStart() const { return Ready && !Busy; }

    bool Busy = false;  // a test was started and has not finished
    bool Ready = false; // the service's metadata was read
    bool QueryFailed = false; // reading the metadata failed (ErrorText says why)
    bool Saved = false; // the latest finished test was stored
    TListenerList FinishedListeners;
    TListenerList StartedListeners;
    TListenerList ErrorListeners;
    TListenerList ReadyListeners;
    std::unique_ptr<TSpeedTestItem> CurrentItem;

    static void AddListener(TListenerList &List, const void *Owner, TNotifyHandler Handler);
    static void RemoveListener(TListenerList &List, const void *Owner);

private:
    void CallListeners(const TListenerList &List);
    void SaveSpeedTestResult();
};

// The process's speed test; the first call creates it and starts its worker,
// which reads the service's metadata at once.
TAutoSpeedTest &AutoSpeedTest();
// The speed test when one exists, else null.
TAutoSpeedTest *ExistingAutoSpeedTest();
// Frees the speed test and creates a new one (the only way to retry a failed
// metadata query). Listeners must be added to the new one again.
void RecreateAutoSpeedTest();
// Frees it (program end).
void FreeAutoSpeedTest();
// How many speed tests were created so far.
int AutoSpeedTestCreations();

} // namespace flowtally
