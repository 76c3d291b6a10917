/*
 * Checks how a connection turns running byte totals into interval counts and per-second rates,
 * when it goes idle and is purged with its process, and how custom address ranges are parsed and
 * matched. The fixture puts a hand-driven clock under the engine, so time moves only when a test
 * adds to g_tick. Totals go in through UpdateTotals, ShiftRates closes a second, and Purge works
 * on the locked process table. That table and the tick source outlive a single test, so the
 * fixture restores both.
 */
#include "engine/Core.ProcessTrack.h"

#include <gtest/gtest.h>

#include <functional>

using namespace flowtally;

namespace {

// Milliseconds. The engine reads it through FakeTick, so adding 60000 ages a connection by a
// minute without waiting.
uint64_t g_tick = 1000;
uint64_t FakeTick()
{
    return g_tick;
}

class ProcessTrackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_tick = 1000;
        SetTickSource(&FakeTick);
    }
    void TearDown() override
    {
        // The purge test leaves process 2 in the shared table; it must not reach the next test.
        ProcessTrack().Clear();
        SetTickSource(nullptr);
    }

    // A connection as the collector adds it: created, then given its base.
    static std::unique_ptr<TConnectionItem> NewConnection()
    {
        auto conn = std::make_unique<TConnectionItem>(nullptr, TConnectionInfo{});
        // The first totals only set the base. With 0/0 as base, a later total of 100 counts as 100
        // bytes; without this call those 100 would become the base and count as nothing.
        conn->UpdateTotals(0, 0);
        return conn;
    }
};

TEST_F(ProcessTrackTest, UpdateTotalsCountsGrowthAndTakesAFallAsNewBase)
{
    TConnectionItem conn(nullptr, TConnectionInfo{});
    conn.UpdateTotals(500, 500); // never updated: only the base
    EXPECT_EQ(conn.IntervalIn, 0u);
    EXPECT_EQ(conn.LastIn, 500u);

    auto fresh = NewConnection();
    fresh->UpdateTotals(100, 50);
    EXPECT_EQ(fresh->IntervalIn, 100u);
    EXPECT_EQ(fresh->IntervalOut, 50u);
    EXPECT_EQ(fresh->RateIn().Slots[0], 100);
    EXPECT_EQ(fresh->RateOut().Slots[0], 50);
    // Received falls from 100 to 90, which adds nothing and makes 90 the base; sent grows from 50
    // to 60 and adds 10.
    fresh->UpdateTotals(90, 60);
    EXPECT_EQ(fresh->IntervalIn, 100u);
    EXPECT_EQ(fresh->IntervalOut, 60u);
    EXPECT_EQ(fresh->LastIn, 90u);
    EXPECT_EQ(fresh->LastUpdate, 1000u);
    // The sent counter falls: it becomes the new base as well, and growth on
    // both sides counts from the fallen values.
    fresh->UpdateTotals(95, 20);
    EXPECT_EQ(fresh->LastOut, 20u);
    fresh->UpdateTotals(110, 45);
    // Received: 100, then 90 to 95 adds 5 and 95 to 110 adds 15, so 120. Sent: 60, nothing for the
    // fall to 20, then 20 to 45 adds 25, so 85.
    EXPECT_EQ(fresh->IntervalIn, 120u);
    EXPECT_EQ(fresh->IntervalOut, 85u);

    int64_t in = 0;
    int64_t out = 0;
    // Hands out the bytes of the current slot and opens an empty one. No shift came before, so the
    // slot still holds the whole 120 and 85.
    fresh->ShiftRates(in, out);
    EXPECT_EQ(in, 120);
    EXPECT_EQ(out, 85);
    EXPECT_EQ(fresh->RateIn().Slots[0], 0);
}

// A quiet connection holds no meters, yet its rates read as if it held them
// all along: traffic after a quiet minute, a meter released and taken up
// again, a little traffic now and then that must keep them, every second
// compared with plain meters fed the same bytes.
TEST_F(ProcessTrackTest, QuietConnectionRatesMatchPlainMeters)
{
    // Averages run over 60 one-second slots, the same length as the quiet time that releases the
    // meters.
    SetMeanSamplesSource([] { return uint32_t(60); });
    const struct
    {
        const char *what;
        std::function<bool(int)> busy;
        bool releases; // at some second after the first traffic
    } patterns[] = {
        {"bursts a quiet minute apart", [](int s) { return (s >= 30 && s < 35) || (s >= 100 && s < 104); }, true},
        {"a second every 30 s", [](int s) { return s >= 10 && s % 30 == 10; }, false},
        {"a second every 59 s", [](int s) { return s >= 10 && s % 59 == 10; }, false},
        {"a second every 61 s", [](int s) { return s >= 10 && s % 61 == 10; }, true},
    };
    // The last two patterns sit on either side of the limit. Traffic at seconds 10 and 69 leaves
    // 58 quiet seconds between, so the meters stay; at 10 and 71 it leaves 60, and they go.
    for (const auto &p : patterns) {
        SCOPED_TRACE(p.what);
        auto conn = NewConnection();
        TRateWindow plainIn;
        TRateWindow plainOut;
        uint64_t totalIn = 0;
        uint64_t totalOut = 0;
        bool released = false;
        bool seenTraffic = false;
        for (int second = 0; second < 400; ++second) {
            if (p.busy(second)) {
                seenTraffic = true;
                // The connection takes running totals, the plain meters only the growth. The
                // amount changes with the second, so bytes put in a wrong slot show up in the
                // average.
                totalIn += 1000 + uint64_t(second);
                totalOut += 10;
                conn->UpdateTotals(totalIn, totalOut);
                plainIn.Add(1000 + second);
                plainOut.Add(10);
            }
            // Starts at -1 so that a connection without meters must still write 0 rather than
            // leave the values untouched.
            int64_t in = -1;
            int64_t out = -1;
            int64_t plainInBytes = 0;
            int64_t plainOutBytes = 0;
            // Both sides shift exactly once a second, after that second's traffic; otherwise their
            // slots would no longer line up.
            conn->ShiftRates(in, out);
            plainIn.Shift(plainInBytes);
            plainOut.Shift(plainOutBytes);
            ASSERT_EQ(in, plainInBytes) << "second " << second;
            ASSERT_EQ(out, plainOutBytes) << "second " << second;
            ASSERT_EQ(conn->GetRateIn(), plainIn.Average()) << "second " << second;
            ASSERT_EQ(conn->GetRateOut(), plainOut.Average()) << "second " << second;
            if (!seenTraffic) {
                // Setting the base in NewConnection must not create meters by itself.
                EXPECT_FALSE(conn->HoldsRates()) << "second " << second;
            }
            // Latches, because later traffic takes the meters up again and would hide an earlier
            // release.
            released = released || (seenTraffic && !conn->HoldsRates());
        }
        EXPECT_EQ(released, p.releases) << "a minute without traffic, and only that, releases the meters";
    }
    // The fixture does not restore this source, so the test does.
    SetMeanSamplesSource(nullptr);
}

TEST_F(ProcessTrackTest, IdleAfterSixtySecondsWithoutChange)
{
    auto conn = NewConnection();
    // One millisecond short of the limit; the next step reaches exactly 60000, which already
    // counts as idle.
    g_tick += 59999;
    EXPECT_FALSE(conn->IsIdle());
    g_tick += 1;
    EXPECT_TRUE(conn->IsIdle());
    TConnectionItem never(nullptr, TConnectionInfo{});
    // Without a first update there is no time to measure from, so it is not idle even with the
    // clock at 61000.
    EXPECT_FALSE(never.IsIdle());
}

TEST_F(ProcessTrackTest, PurgeDropsIdleConnectionsThenEmptyProcesses)
{
    // Held to the end of the test, since the references below point into the shared table.
    TProcessTrackLock lock;
    TProcessDict &table = lock.Processes();
    auto addProcess = [&](uint32_t pid) -> TProcessItem & {
        auto p = std::make_unique<TProcessItem>();
        p->ProcessId = pid;
        // The reference stays good when more processes are added: the table holds pointers, and
        // the item itself does not move.
        return *table.emplace(pid, std::move(p)).first->second;
    };
    TProcessItem &allIdle = addProcess(1);
    TProcessItem &mixed = addProcess(2);
    for (uint64_t id = 1; id <= 3; ++id)
        allIdle.Connections.emplace(id, NewConnection());
    mixed.Connections.emplace(10, NewConnection());
    // The four connections made so far are now exactly at the idle limit; the one made next is
    // not.
    g_tick += 60000;
    auto active = NewConnection(); // updated now
    active->UpdateTotals(70, 7);
    mixed.Connections.emplace(11, std::move(active));

    Purge(table);

    ASSERT_EQ(table.size(), 1u);
    const TProcessItem &kept = *table.at(2);
    ASSERT_EQ(kept.Connections.size(), 1u);
    EXPECT_EQ(kept.Connections.count(11), 1u);
    // Connection 11 brought 70 and 7 bytes, so the zeros expected below show that Purge also
    // starts the interval counts anew. Starting at 1 proves that they are written.
    uint64_t in = 1;
    uint64_t out = 1;
    kept.GetIntervalTraffic(in, out);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 0u);
}

struct RangeCase
{
    const char *text;
    std::vector<std::pair<const char *, const char *>> ranges;
};

TEST_F(ProcessTrackTest, CustomRangesParse)
{
    const RangeCase cases[] = {
        {"10.0.0.0/8,192.168.1.10-192.168.1.20",
         {{"10.0.0.0", "10.255.255.255"}, {"192.168.1.10", "192.168.1.20"}}},
        {" 10.0.0.5/8 ", {{"10.0.0.0", "10.255.255.255"}}},
        {"10.1.2.3/32", {{"10.1.2.3", "10.1.2.3"}}},
        {"fd00::/8", {{"fd00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
        {"fe80::1 - fe80::9", {{"fe80::1", "fe80::9"}}},
        {"   ", {}},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(c.text);
        TCustomRanges ranges;
        ranges.Parse(QString::fromLatin1(c.text), false);
        const TIPAddrPairList got = ranges.GetRanges();
        ASSERT_EQ(got.size(), c.ranges.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(IPToStr(got[i].Low), QString::fromLatin1(c.ranges[i].first));
            EXPECT_EQ(IPToStr(got[i].High), QString::fromLatin1(c.ranges[i].second));
        }
        EXPECT_EQ(ranges.Enabled.load(), !c.ranges.empty());
    }
}

TEST_F(ProcessTrackTest, CustomRangesRejectTheOffendingItemAndKeepThePreviousRanges)
{
    // Each text with the item its error must quote. A single address needs its /32, and /0 is
    // refused although well formed. A blank item between commas is quoted with its blank, one
    // after the last comma as empty.
    const std::pair<const char *, const char *> bad[] = {
        {"10.0.0.0/33", "10.0.0.0/33"},
        {"10.0.0.1", "10.0.0.1"},
        {"10.0.0.9-10.0.0.1", "10.0.0.9-10.0.0.1"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"10.0.0.0/8,,192.168.0.0/16", ""},
        {"10.0.0.0/8, ", ""},
        {"10.0.0.0/8, ,1.1.1.1/32", " "},
        {"10.0.0.0/-1", "10.0.0.0/-1"},
        {"10.0.0.0/x", "10.0.0.0/x"},
        {"fd00::/129", "fd00::/129"},
    };
    TCustomRanges ranges;
    ranges.Parse(QStringLiteral("172.16.0.0/12"), false);
    for (const auto &[text, item] : bad) {
        SCOPED_TRACE(text);
        try {
            ranges.Parse(QString::fromLatin1(text), false);
            ADD_FAILURE() << "accepted";
        } catch (const EParserError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Erroneus string: ") + QString::fromLatin1(item));
        }
        // A parser that cleared the old ranges before it failed would leave 0 here.
        ASSERT_EQ(ranges.GetRanges().size(), 1u);
        EXPECT_TRUE(ranges.Enabled.load());
    }
}

TEST_F(ProcessTrackTest, CustomRangesContainsAndValidateOnly)
{
    TCustomRanges ranges;
    ranges.Parse(QStringLiteral("fd00::/8,10.0.0.0/8"), true); // validating changes nothing
    EXPECT_FALSE(ranges.Enabled.load());
    EXPECT_TRUE(ranges.GetRanges().empty());

    ranges.Parse(QStringLiteral("fd00::/8,10.0.0.0/8"), false);
    TIPAddr a;
    ASSERT_TRUE(StrToIP(QStringLiteral("fd12::1"), a));
    // The /8 fixes only the first byte, fd: fd12::1 lies inside, while fe00::1 is just past the
    // end. IPv4 and IPv6 ranges share one list.
    EXPECT_TRUE(ranges.Contains(a));
    ASSERT_TRUE(StrToIP(QStringLiteral("fe00::1"), a));
    EXPECT_FALSE(ranges.Contains(a));
    EXPECT_TRUE(ranges.Contains(IPAddrFromOctets(10, 200, 0, 1)));
    EXPECT_FALSE(ranges.Contains(IPAddrFromOctets(11, 0, 0, 1)));

    ranges.Parse(QString(), false);
    EXPECT_FALSE(ranges.Enabled.load());
    EXPECT_FALSE(ranges.Contains(IPAddrFromOctets(10, 200, 0, 1)));
}

} // namespace
