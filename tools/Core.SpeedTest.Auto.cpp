#include "tools/Core.SpeedTest.Auto.h"

#include <memory>

namespace flowtally {

namespace {
std::unique_ptr<TAutoSpeedTest> g_autoSpeedTest;
int g_creations = 0;
} // namespace

TAutoSpeedTest::TAutoSpeedTest()
{
    ++g_creations;
}

TAutoSpeedTest::~TAutoSpeedTest() = default;

void TAutoSpeedTest::Start()
{
    // Nothing to measure against until the service data can be read.
}

void TAutoSpeedTest::Stop()
{
    Busy = false;
}

TAutoSpeedTest &AutoSpeedTest()
{
    if (!g_autoSpeedTest)
        g_autoSpeedTest = std::make_unique<TAutoSpeedTest>();
    return *g_autoSpeedTest;
}

void RecreateAutoSpeedTest()
{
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
