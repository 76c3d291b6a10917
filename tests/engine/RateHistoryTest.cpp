/*
 * Checks the records behind the traffic rates: TRateHistory, which keeps up to 3600 samples with
 * the newest at index 0, and TRateWindow, which gathers the running second's bytes in slot 0 until
 * Shift closes it. Both average over a span that comes from a replaceable source, which the
 * fixture points at g_meanSamples. The faster ways to push and to total are compared byte for byte
 * with plain reference versions.
 */
#include "engine/Core.RateHistory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

using namespace flowtally;

namespace {

// The source reads this at each call, so a test can change the span between two averages without
// installing the source again.
uint32_t g_meanSamples = 5;

class RateHistoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_meanSamples = 5;
        SetMeanSamplesSource([] { return g_meanSamples; });
    }
    // The source is shared by the whole program; a null one brings back the default answer of 5.
    void TearDown() override { SetMeanSamplesSource(nullptr); }

    // Histories are 28 KB; keep them off the test's stack.
    static std::unique_ptr<TRateHistory> Pushed(std::initializer_list<int64_t> oldestFirst)
    {
        auto h = std::make_unique<TRateHistory>();
        // The last value of the list is pushed last and so becomes sample 0.
        for (int64_t v : oldestFirst)
            h->Push(v);
        return h;
    }
};

} // namespace

TEST_F(RateHistoryTest, DefaultSourceAnswersFive)
{
    SetMeanSamplesSource(nullptr);
    EXPECT_EQ(GetMeanSamples(), 5);
    // Stored unsigned, read as signed.
    g_meanSamples = 0xFFFFFFFFu;
    SetMeanSamplesSource([] { return g_meanSamples; });
    EXPECT_EQ(GetMeanSamples(), -1);
}

TEST_F(RateHistoryTest, AverageAndMaxOverPartialHistories)
{
    struct Case
    {
        const char *what;
        uint32_t meanSamples;
        std::initializer_list<int64_t> pushes; // oldest first
        // The divisor is the smaller of the mean and the number of samples, and at least 1 once
        // there is a sample; the division truncates, so 6 and 5 give 11 / 2 = 5.
        int64_t average;
        // Max looks at the same newest samples as Average, so the 1000 in front of 2 and 4 is left
        // out with a mean of 2.
        int64_t max;
    };
    const Case cases[] = {
        {"empty history", 5, {}, 0, 0},
        {"empty history, no mean", 0, {}, 0, 0},
        {"mean 0 gives the last second", 0, {9, 4}, 4, 4},
        {"negative mean gives the last second", 0xFFFFFFFEu, {9, 4}, 4, 4},
        {"3 pushes divide by 3", 5, {3, 6, 9}, 6, 9},
        {"5 and 6 over 2 truncate", 2, {6, 5}, 5, 6},
        {"1 and 0 over 2 truncate", 2, {1, 0}, 0, 1},
        {"only the newest count", 2, {1000, 2, 4}, 3, 4},
        {"mean beyond count uses count", 500, {10, 20}, 15, 20},
        // Max compares unsigned: -1 is the largest 64-bit pattern.
        {"max compares unsigned", 3, {5, -1, 7}, 3, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_meanSamples = c.meanSamples;
        const auto h = Pushed(c.pushes);
        EXPECT_EQ(h->Average(), c.average);
        EXPECT_EQ(h->Max(), c.max);
    }
}

TEST_F(RateHistoryTest, PushShiftsAndCapsAtAnHour)
{
    auto h = std::make_unique<TRateHistory>();
    // One push more than fits, so the oldest value has to fall out.
    for (int64_t i = 1; i <= 3601; ++i)
        h->Push(i);
    EXPECT_EQ(h->Count, 3600);
    EXPECT_EQ(h->Pushes, 3601u);
    EXPECT_EQ(h->GetSample(0), 3601);
    EXPECT_EQ(h->GetSample(3599), 2); // the first pushed value is gone

    h->SetSample(3, -7);
    EXPECT_EQ(h->GetSample(3), -7);

    // Pushes counts modulo 2^32 while Count stays full.
    h->Pushes = 0xFFFFFFFFu;
    h->Push(0);
    EXPECT_EQ(h->Pushes, 0u);
    EXPECT_EQ(h->Count, 3600);

    // The last slot still holds a pushed value here, so reading 0 afterwards proves that Init
    // clears the samples and not only the counters.
    h->Init();
    EXPECT_EQ(h->Count, 0);
    EXPECT_EQ(h->Pushes, 0u);
    EXPECT_EQ(h->GetSample(0), 0);
    EXPECT_EQ(h->GetSample(3599), 0);
}

TEST_F(RateHistoryTest, SumAlignsByAgeAndMayOverwriteItsArgument)
{
    auto longer = std::make_unique<TRateHistory>();
    for (int64_t i = 1; i <= 10; ++i)
        longer->Push(i * 100); // sample k = (10 - k) * 100
    auto shorter = Pushed({1, 2, 3});
    // The shorter history gets the larger Pushes, so the expected 50 can be neither the longer
    // one's 10 nor the sum of 60.
    shorter->Pushes = 50;

    auto total = std::make_unique<TRateHistory>();
    *total = TRateHistory::Sum(*total, *longer);
    total->Accumulate(*shorter); // in place, same as Sum(total, shorter)
    EXPECT_EQ(total->Count, 10);
    EXPECT_EQ(total->Pushes, 50u);
    // Samples are added by age, newest to newest: 1000 + 3 at index 0 and 800 + 1 at index 2,
    // where the shorter history ends.
    EXPECT_EQ(total->GetSample(0), 1000 + 3);
    EXPECT_EQ(total->GetSample(2), 800 + 1);
    for (uint32_t k = 3; k < 10; ++k)
        EXPECT_EQ(total->GetSample(k), longer->GetSample(k)) << k;
    EXPECT_EQ(total->GetSample(10), 0);

    // Samples beyond a history's Count never enter the sum.
    shorter->SetSample(5, 99999);
    EXPECT_EQ(TRateHistory::Sum(*longer, *shorter).GetSample(5), longer->GetSample(5));
}

TEST_F(RateHistoryTest, TotalsRebuiltInOnePassEqualInitAndSumOfEachPart)
{
    // The long way: the whole record cleared, every part added.
    const auto reference = [](const TRateHistory &old, const std::vector<const TRateHistory *> &parts) {
        // Starting from a copy of the old total gives the reference the same leftovers that SetSum
        // has to deal with.
        auto r = std::make_unique<TRateHistory>(old);
        r->Init();
        for (const TRateHistory *part : parts)
            r->Accumulate(*part);
        return r;
    };
    const auto histories = [](int64_t pushes, int64_t base) {
        auto h = std::make_unique<TRateHistory>();
        for (int64_t i = 1; i <= pushes; ++i)
            h->Push(base + i);
        return h;
    };
    auto none = std::make_unique<TRateHistory>();
    auto three = histories(3, 10);
    auto ten = histories(10, 1000);
    auto full = histories(3700, 5); // wrapped: Count 3600, Pushes 3700
    auto fifty = histories(50, 7);
    const struct
    {
        const char *name;
        const TRateHistory *old;
        std::vector<const TRateHistory *> parts;
    } cases[] = {
        {"no parts over a used total", fifty.get(), {}},
        {"one part", none.get(), {ten.get()}},
        {"a shorter part first", none.get(), {three.get(), ten.get()}},
        {"a longer part first", none.get(), {ten.get(), three.get()}},
        {"the old total was longer than every part", fifty.get(), {three.get(), ten.get()}},
        {"a full part", fifty.get(), {ten.get(), full.get()}},
        {"an empty part first", full.get(), {none.get(), three.get()}},
    };
    for (const auto &c : cases) {
        auto got = std::make_unique<TRateHistory>(*c.old);
        got->SetSum(c.parts);
        // The comparison covers samples beyond Count too: where a total of 50 samples is rebuilt
        // from parts of 3 and 10, indexes 10 to 49 must be 0 again.
        EXPECT_EQ(std::memcmp(got.get(), reference(*c.old, c.parts).get(), sizeof(TRateHistory)), 0) << c.name;
    }
}

TEST_F(RateHistoryTest, PushLeavesWhatAWholeBlockMoveLeaves)
{
    auto h = std::make_unique<TRateHistory>();
    auto whole = std::make_unique<TRateHistory>();
    for (int64_t i = 1; i <= TRateHistory::kSize + 5; ++i) {
        h->Push(i * 3);
        // The reference moves every sample at each push, however few are in use; Push may do less
        // but must leave the same bytes.
        std::memmove(&whole->Samples[1], &whole->Samples[0], (TRateHistory::kSize - 1) * sizeof(int64_t));
        whole->Samples[0] = i * 3;
        whole->Count = std::min<int32_t>(whole->Count + 1, TRateHistory::kSize);
        ++whole->Pushes;
        // Comparing whole records is costly, so while the history fills only every seventh push is
        // checked, then each one from just before it is full until after it has begun dropping
        // values.
        if (i % 7 == 0 || i >= TRateHistory::kSize - 1) {
            ASSERT_EQ(std::memcmp(h.get(), whole.get(), sizeof(TRateHistory)), 0) << "after push " << i;
        }
    }
}

TEST_F(RateHistoryTest, WindowShiftAndAverage)
{
    TRateWindow w{};
    w.Add(30);
    w.Add(12);
    // Shift must overwrite this with the closed second's total, 30 + 12.
    int64_t closed = -1;
    w.Shift(closed);
    EXPECT_EQ(closed, 42);
    EXPECT_EQ(w.Count, 1);
    EXPECT_EQ(w.Slots[0], 0); // the new second starts at 0

    // Bytes of the running second are not averaged.
    w.Add(1000);
    // Averaging starts at slot 1 and divides by the one closed second, although the mean is 5.
    EXPECT_EQ(w.Average(), 42);

    for (int i = 0; i < 100; ++i) {
        // The first turn closes the second holding 1000, which later drops out of the 60 kept.
        w.Shift(closed);
        w.Add(i);
    }
    EXPECT_EQ(w.Count, 60);
    // Slots 1..60 hold 98 down to 39; slot 0 holds 99.
    g_meanSamples = 500;
    // A mean of 500 is cut to the 60 closed seconds: 98 down to 39 add up to 4110, and 4110 / 60
    // truncates to 68.
    EXPECT_EQ(w.Average(), (98 + 39) * 60 / 2 / 60);
    g_meanSamples = 2;
    EXPECT_EQ(w.Average(), (98 + 97) / 2);
    g_meanSamples = 0;
    EXPECT_EQ(w.Average(), 98);

    TRateWindow empty{};
    g_meanSamples = 5;
    // With no closed second the average is 0, not a division by zero.
    EXPECT_EQ(empty.Average(), 0);
}
