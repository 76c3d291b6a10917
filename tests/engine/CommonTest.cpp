#include "engine/Core.Common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

using namespace flowtally;

namespace {

// A worker that waits a minute per round, as the slow pollers do.
class MinuteWorker : public TWaitableThread
{
public:
    struct Log
    {
        TEvent waiting;                    // set when the first wait begins
        std::atomic<int> result{-1};       // what that wait answered
        std::atomic<bool> sawTerminated{false};
    };

    MinuteWorker(bool suspended, Log &log, bool fail = false)
        : TWaitableThread(suspended), m_log(log), m_fail(fail)
    {
        AfterConstruction();
    }
    ~MinuteWorker() override
    {
        Terminate();
        WaitFor();
    }

protected:
    void Process() override
    {
        if (m_fail)
            throw std::runtime_error("first run fails");
        while (!Terminated()) {
            m_log.waiting.SetEvent();
            const TWaitResult r = WakeEvent.WaitFor(60000);
            m_log.result = r;
            if (r == wrSignaled)
                break;
        }
        m_log.sawTerminated = Terminated();
    }

private:
    Log &m_log;
    bool m_fail;
};

} // namespace

TEST(WaitableThread, FreeingAWaitingThreadWakesIt)
{
    MinuteWorker::Log log;
    auto worker = std::make_unique<MinuteWorker>(false, log);
    EXPECT_EQ(worker->stackSize(), 0x400000u);
    ASSERT_EQ(log.waiting.WaitFor(TEvent::INFINITE), wrSignaled);
    worker.reset(); // must not sit out the minute
    EXPECT_EQ(log.result.load(), wrSignaled);
    EXPECT_TRUE(log.sawTerminated);
}

TEST(WaitableThread, SuspendedThreadRunsOnlyWhenStarted)
{
    MinuteWorker::Log log;
    auto idle = std::make_unique<MinuteWorker>(true, log);
    EXPECT_FALSE(idle->isRunning());
    idle.reset(); // a thread that never ran frees at once
    EXPECT_EQ(log.result.load(), -1);

    // Terminate before Start: the loop sees Terminated and never waits.
    auto late = std::make_unique<MinuteWorker>(true, log);
    late->Terminate();
    late->Start();
    late->WaitFor();
    EXPECT_TRUE(log.sawTerminated);
    EXPECT_EQ(log.result.load(), -1);
}

TEST(WaitableThread, FailingProcessEndsTheThreadQuietly)
{
    MinuteWorker::Log log;
    auto worker = std::make_unique<MinuteWorker>(false, log, true);
    worker->WaitFor();
    EXPECT_TRUE(worker->isFinished());
    worker.reset();
    EXPECT_EQ(log.result.load(), -1);
}

TEST(WaitableThread, EventIsAutoReset)
{
    TEvent e;
    EXPECT_EQ(e.WaitFor(0), wrTimeout);
    e.SetEvent();
    e.SetEvent(); // a second set before the wait is not counted
    EXPECT_EQ(e.WaitFor(0), wrSignaled);
    EXPECT_EQ(e.WaitFor(0), wrTimeout);
    e.SetEvent();
    e.ResetEvent();
    EXPECT_EQ(e.WaitFor(0), wrTimeout);
}

TEST(UsageTotals, SumsAndTimeRange)
{
    TUsageTotals a, b;
    EXPECT_EQ(a.GetTotal(), 0u);
    a.Add(1, 0);
    b.DayLo = DayTime(5.0);
    b.Add(2, 0);
    a.AddTotals(b);
    EXPECT_EQ(a.DataIn, 3u);
    EXPECT_EQ(a.DayLo.value(), 0.0); // only the byte counts are added

    TUsageTotals c;
    c.Add(3, 4);
    EXPECT_EQ(c.GetTotal(), 7u);

    TUsageTotals hour;
    hour.DayLo = DayTime::fromDateTime(QDate(2024, 3, 5), QTime(14, 0));
    hour.DayHi = DayTime::fromDateTime(QDate(2024, 3, 5), QTime(14, 59));
    EXPECT_EQ(hour.GetTimeRangeText(QLocale(QLocale::German, QLocale::Germany)).toStdString(), "14:00 - 14:59");
    EXPECT_EQ(hour.GetTimeRangeText(QLocale(QLocale::English, QLocale::UnitedStates)).toStdString(),
              "2:00 PM - 2:59 PM");
}
