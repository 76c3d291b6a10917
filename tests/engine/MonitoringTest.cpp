// The device thread base and the Applications device.
#include "engine/Core.Monitoring.h"

#include "engine/SqliteShell.h"
#include "engine/TempDatabase.h"
#include "Readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace flowtally;

namespace {

std::atomic<uint64_t> g_tick{1000};
uint64_t FakeTick()
{
    return g_tick.load();
}

// A device that plays a script: each poll advances the clock, may raise, and
// may end the thread; the waits the loop asks for are recorded and end at
// once, as if they had timed out.
class ScriptedDevice : public TRemoteDevice
{
public:
    struct Step
    {
        uint64_t Takes = 0;
        bool Raises = false;
        bool Ends = false;
    };
    struct Seen
    {
        uint32_t InOctets, OutOctets, InPackets;
        bool PollFailed;
    };

    explicit ScriptedDevice(std::vector<Step> Script) : m_script(std::move(Script)) {}
    ~ScriptedDevice() override
    {
        Terminate();
        WaitFor();
    }

    void Poll() override
    {
        const Step step = m_script.at(Polls.size());
        Polls.push_back({InOctets.load(), OutOctets.load(), InPackets.load(), PollFailed.load()});
        InOctets = 100;
        OutOctets = 50;
        InPackets = 7;
        g_tick += step.Takes;
        if (step.Ends)
            Terminate();
        if (step.Raises)
            throw Exception(QStringLiteral("no answer"));
    }
    void LoadConfig(const QString &) override {}
    QString SaveConfig() override { return QString(); }

    std::vector<Seen> Polls;  // state at the start of each poll
    std::vector<uint32_t> Waits;

protected:
    bool WaitNextPoll(uint32_t Ms) override
    {
        Waits.push_back(Ms);
        return Terminated() ? TRemoteDevice::WaitNextPoll(Ms) : true;
    }

private:
    std::vector<Step> m_script;
};

class DeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_tick = 1000;
        SetTickSource(&FakeTick);
        ProcessTrack().Clear();
    }
    void TearDown() override
    {
        ProcessTrack().Clear();
        SetTickSource(nullptr);
    }
};

TEST_F(DeviceTest, PollLoopKeepsTheSecondFromStartToStartAndMarksFailures)
{
    ScriptedDevice device({{1500, false, false}, {200, true, false}, {0, false, true}});
    device.Start();
    device.WaitFor();

    ASSERT_EQ(device.Polls.size(), 3u);
    // The slow first poll is followed at once; the others wait out their second.
    EXPECT_EQ(device.Waits, (std::vector<uint32_t>{800, 1000}));
    // A failing poll zeroes the octets only.
    EXPECT_TRUE(device.Polls[2].PollFailed);
    EXPECT_EQ(device.Polls[2].InOctets, 0u);
    EXPECT_EQ(device.Polls[2].OutOctets, 0u);
    EXPECT_EQ(device.Polls[2].InPackets, 7u);
    EXPECT_FALSE(device.PollFailed.load()) << "the next good poll clears the mark";
}

// Terminate while the loop waits ends the thread without another poll.
class WaitingDevice : public TRemoteDevice
{
public:
    ~WaitingDevice() override
    {
        Terminate();
        WaitFor();
    }
    void Poll() override
    {
        std::lock_guard lock(Mutex);
        ++Polls;
        Cond.notify_all();
    }
    void LoadConfig(const QString &) override {}
    QString SaveConfig() override { return QString(); }

    std::mutex Mutex;
    std::condition_variable Cond;
    int Polls = 0;
    // How each wait ended: true when it ran out its time.
    std::vector<bool> TimedOut;

protected:
    // The real wait, stretched so that only the wake event can end it while
    // the test runs.
    bool WaitNextPoll(uint32_t) override
    {
        const bool timedOut = TRemoteDevice::WaitNextPoll(30000);
        TimedOut.push_back(timedOut);
        return timedOut;
    }
};

TEST_F(DeviceTest, TerminateEndsTheWaitAtOnce)
{
    SetTickSource(nullptr);
    WaitingDevice device;
    device.Start();
    {
        std::unique_lock lock(device.Mutex);
        device.Cond.wait(lock, [&] { return device.Polls > 0; });
    }
    device.Terminate();
    device.WaitFor();
    EXPECT_EQ(device.Polls, 1);
    EXPECT_EQ(device.TimedOut, std::vector<bool>{false}) << "the wake event ended the wait";
}

// A collector that adds the given bytes to every connection of the table.
class FakeCollector : public TProcessCollector
{
public:
    explicit FakeCollector(int *Updates) : m_updates(Updates) {}
    void Update() override
    {
        ++*m_updates;
        TProcessTrackLock lock;
        for (auto &[pid, process] : lock.Processes())
            for (auto &[id, conn] : process->Connections)
                conn->AddTraffic(1000 * pid + id, 10 * pid + id);
    }

private:
    int *m_updates;
};

void AddProcess(uint32_t pid, const QString &path, int connections)
{
    auto process = std::make_unique<TProcessItem>();
    process->ProcessId = pid;
    process->ImagePath = path;
    for (int i = 1; i <= connections; ++i)
        process->Connections.emplace(uint64_t(i), std::make_unique<TConnectionItem>(nullptr, TConnectionInfo{}));
    TProcessTrackLock lock;
    lock.Processes().emplace(pid, std::move(process));
}

class ProcessDeviceTest : public DeviceTest
{
protected:
    std::unique_ptr<TProcessDevice> MakeDevice()
    {
        TProcessDeviceHooks hooks;
        hooks.IsPrimary = [this] { return primary; };
        hooks.CreateCollector = [this]() -> std::unique_ptr<TProcessCollector> {
            ++created;
            if (collectorFails)
                throw Exception(QStringLiteral("Driver error: 13"));
            return std::make_unique<FakeCollector>(&updates);
        };
        return std::make_unique<TProcessDevice>(hooks);
    }

    test::TempDatabase db;
    bool primary = true;
    bool collectorFails = false;
    int created = 0;
    int updates = 0;
};

TEST_F(ProcessDeviceTest, SumsTheSecondOfEveryProcessThatIsNotExcluded)
{
    db.Exec(QStringLiteral("INSERT INTO PROCESS (FILE_NAME, FILE_BASE, FILE_DESC, EXCLUDED) VALUES "
                           "('/usr/bin/b', 'b', 'b', 1), ('/usr/bin/a', 'a', 'a', 0)"));
    AddProcess(1, QStringLiteral("/usr/bin/a"), 2); // connections 1, 2
    auto device = MakeDevice();
    device->LoadConfig(QStringLiteral("{03601C0F-0C5E-4B17-8CCF-C6064A780364}"));
    EXPECT_EQ(device->SaveConfig(), QStringLiteral("{03601C0F-0C5E-4B17-8CCF-C6064A780364}"));
    {
        TProcessTrackLock lock;
        EXPECT_TRUE(lock.Processes().empty()) << "a new device starts from an empty table";
    }
    AddProcess(1, QStringLiteral("/usr/bin/a"), 2);
    AddProcess(2, QStringLiteral("/usr/bin/b"), 1);
    AddProcess(3, QString(), 1); // no path: keeps its flag
    {
        TProcessTrackLock lock;
        lock.Processes().at(3)->Excluded = true;
    }

    device->Poll();
    device->Poll();
    EXPECT_EQ(updates, 2);
    // Process 1: (1001 + 1002) in, (11 + 12) out, each poll.
    EXPECT_EQ(device->SumIn, 2 * 2003u);
    EXPECT_EQ(device->SumOut, 2 * 23u);
    EXPECT_EQ(device->InOctets.load(), 4006u);
    EXPECT_EQ(device->OutOctets.load(), 46u);
    EXPECT_EQ(device->InPackets.load(), 0u);
    TProcessTrackLock lock;
    EXPECT_TRUE(lock.Processes().at(2)->Excluded);
    EXPECT_FALSE(lock.Processes().at(1)->Excluded);
    EXPECT_TRUE(lock.Processes().at(3)->Excluded);
    // Excluded processes' seconds still close.
    EXPECT_EQ(lock.Processes().at(2)->Connections.at(1)->RateIn().Count, 2);
    EXPECT_EQ(lock.Processes().at(2)->Connections.at(1)->RateIn().Slots[1], 2001);
}

// A connection is judged once, when first seen: the collector starts only
// once the custom ranges of the settings are in force.
TEST_F(ProcessDeviceTest, NoCollectorBeforeTheCustomRangesAreInForce)
{
    CustomRanges().Pending = true;
    auto device = MakeDevice();
    device->Poll();
    EXPECT_EQ(created, 0);
    EXPECT_EQ(updates, 0);
    CustomRanges().Parse(QStringLiteral("10.0.0.0/8"), false);
    EXPECT_FALSE(CustomRanges().Pending.load());
    device->Poll();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(updates, 1);
    CustomRanges().Parse(QString(), false);
}

// The excluded programs are kept between polls and read again once the user
// excludes or includes one.
TEST_F(ProcessDeviceTest, FollowsAnExclusionOnceItIsAnnounced)
{
    db.Exec(QStringLiteral("INSERT INTO PROCESS (FILE_NAME, FILE_BASE, FILE_DESC, EXCLUDED) VALUES "
                           "('/usr/bin/a', 'a', 'a', 0)"));
    auto device = MakeDevice();
    AddProcess(1, QStringLiteral("/usr/bin/a"), 1);
    device->Poll();
    EXPECT_EQ(device->SumIn, 1001u);

    db.Exec(QStringLiteral("UPDATE PROCESS SET EXCLUDED = 1 WHERE FILE_NAME = '/usr/bin/a'"));
    ExcludedProgramsChanged();
    device->Poll();
    EXPECT_EQ(device->SumIn, 1001u) << "an excluded program's second is not counted";
    {
        TProcessTrackLock lock;
        EXPECT_TRUE(lock.Processes().at(1)->Excluded);
    }

    db.Exec(QStringLiteral("UPDATE PROCESS SET EXCLUDED = 0"));
    ExcludedProgramsChanged();
    device->Poll();
    EXPECT_EQ(device->SumIn, 2002u);
}

// Another program holds the database locked while the device reads which
// programs are excluded: a stop of the device (as the end of the program
// makes) ends that wait at once, however long the busy time-out, and the
// poll gives up rather than waiting the lock out.
TEST_F(ProcessDeviceTest, AStopEndsAReadThatWaitsOnAnotherProgramsLock)
{
    Database().SetBusyTimeout(10 * 60 * 1000); // far beyond the test's patience
    std::atomic<int> polled{0};
    TProcessDeviceHooks hooks;
    hooks.IsPrimary = [] { return true; };
    hooks.CreateCollector = [&polled]() -> std::unique_ptr<TProcessCollector> {
        // Counts its polls; the read of the excluded programs follows each.
        class Counting : public TProcessCollector
        {
        public:
            explicit Counting(std::atomic<int> &Polled) : m_polled(Polled) {}
            void Update() override { ++m_polled; }

        private:
            std::atomic<int> &m_polled;
        };
        return std::make_unique<Counting>(polled);
    };
    TProcessDevice device(hooks);
    // Made after the device, so gone before it: a device that does not stop
    // is not left waiting ten minutes once the test has failed.
    test::TSqliteShell holder(Database().FileName());
    ASSERT_TRUE(holder.Run(QStringLiteral("BEGIN EXCLUSIVE;"), QStringLiteral("LOCKED"))) << holder.Output().toStdString();
    AddProcess(1, QStringLiteral("/usr/bin/a"), 1);
    device.Start();
    ASSERT_TRUE(test::PollUntil([&] { return polled.load() > 0; })) << "the device never polled";
    device.Terminate();
    ASSERT_TRUE(device.wait(test::kReadyMs)) << "the stop waits out the lock";
    EXPECT_TRUE(device.PollFailed.load());
}

TEST_F(ProcessDeviceTest, SecondInstanceReportsNothingUntilItBecomesPrimary)
{
    primary = false;
    auto device = MakeDevice();
    AddProcess(1, QStringLiteral("/usr/bin/a"), 1);
    device->Poll();
    EXPECT_EQ(created, 0);
    EXPECT_EQ(device->InOctets.load(), 0u);
    EXPECT_TRUE(device->CollectorPending);

    primary = true;
    device->Poll();
    device->Poll();
    EXPECT_EQ(created, 1) << "created once, at the first poll as primary";
    EXPECT_EQ(device->InOctets.load(), 2 * 1001u);

    device->Reset();
    EXPECT_EQ(device->InOctets.load(), 0u);
    TProcessTrackLock lock;
    EXPECT_TRUE(lock.Processes().empty());
}

TEST_F(ProcessDeviceTest, NoCollectorMeansEveryPollFails)
{
    collectorFails = true;
    auto device = MakeDevice();
    EXPECT_EQ(device->Collector, nullptr);
    EXPECT_THROW(device->Poll(), EAbort);
    EXPECT_THROW(device->Poll(), EAbort);
    EXPECT_EQ(created, 1) << "not tried again";
}

// The device as its thread runs it, with its wait between two polls open to
// the test.
class FollowingDevice : public TProcessDevice
{
public:
    using TProcessDevice::TProcessDevice;
    using TProcessDevice::WaitNextPoll;
};

// Once the GUI thread reads the counters, the next poll follows its read
// instead of a clock of its own; a read too soon after a poll is left for
// the next one. Seen from the wait: it goes on past its own second (up to
// one and a half) until a read comes.
TEST_F(ProcessDeviceTest, APollFollowsTheReadOfTheGuiThread)
{
    TProcessDeviceHooks hooks;
    hooks.IsPrimary = [] { return true; };
    hooks.CreateCollector = [this]() -> std::unique_ptr<TProcessCollector> {
        return std::make_unique<FakeCollector>(&updates);
    };
    FollowingDevice device(hooks);

    // A wait that the next read ends: still waiting 100 ms after its own
    // second, when it would have ended on its own clock.
    const auto waitsForTheNextRead = [&] {
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            EXPECT_TRUE(device.WaitNextPoll(1000));
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const bool waited = !done;
        device.Ticked();
        EXPECT_TRUE(test::PollUntil([&] { return done.load(); }));
        waiter.join();
        return waited;
    };

    // The first read half a second or more after a poll's start ends the
    // wait: the poll follows it.
    device.Ticked();
    EXPECT_TRUE(device.WaitNextPoll(500)); // the last poll began 500 ms ago
    EXPECT_TRUE(waitsForTheNextRead()) << "a followed read makes the next wait wait for the next read";

    // When the reads stop, a wait ends by itself, half a second after the
    // poll's second, and the device goes by its own clock again.
    EXPECT_TRUE(device.WaitNextPoll(0));

    // A read right after a poll's start is left for the next one.
    device.Ticked();
    EXPECT_TRUE(waitsForTheNextRead()) << "a read too soon after the poll ended the wait";
}

} // namespace
