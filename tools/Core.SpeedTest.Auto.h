#pragma once
// The scheduled speed test as the main loop drives it. The speed test
// engine is not written yet: the service data is never read, so no test can
// start and every due moment asks for the data again.
#include <atomic>

namespace flowtally {

class TAutoSpeedTest
{
public:
    TAutoSpeedTest();
    ~TAutoSpeedTest();

    std::atomic<bool> Busy{false};  // a test runs
    std::atomic<bool> Ready{false}; // the service data was read

    bool CanStart() const { return Ready && !Busy; }
    void Start();
    // Ends a running test; returns once it has ended.
    void Stop();
};

// The automatic speed test, created on first use.
TAutoSpeedTest &AutoSpeedTest();
// Frees and creates it again (retries reading the service data).
void RecreateAutoSpeedTest();
// Frees it (program end; tests).
void FreeAutoSpeedTest();
// How many times it was created (tests).
int AutoSpeedTestCreations();

} // namespace flowtally
