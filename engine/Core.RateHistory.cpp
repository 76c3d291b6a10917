#include "engine/Core.RateHistory.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace flowtally {

namespace {

uint32_t DefaultMeanSamples()
{
    return 5;
}

std::atomic<TMeanSamplesSource> g_meanSamplesSource{&DefaultMeanSamples};

// Signed mean of the first n values with the wrap-around of 64-bit sums
// (done in unsigned arithmetic, where wrapping is defined).
int64_t MeanOf(const int64_t *values, int32_t n)
{
    uint64_t sum = 0;
    for (int32_t i = 0; i < n; ++i)
        sum += static_cast<uint64_t>(values[i]);
    return static_cast<int64_t>(sum) / n;
}

} // namespace

void SetMeanSamplesSource(TMeanSamplesSource Source)
{
    g_meanSamplesSource.store(Source ? Source : &DefaultMeanSamples);
}

int32_t GetMeanSamples()
{
    // The hidden setting MeanSamples: stored unsigned, taken as signed.
    return static_cast<int32_t>(g_meanSamplesSource.load()());
}

void TRateHistory::Init()
{
    std::memset(this, 0, sizeof(*this));
}

void TRateHistory::Push(int64_t Value)
{
    // Samples from Count on are zero, so until the history is full only the
    // counted ones need to move: the result is that of moving all 3599.
    const int32_t moved = (Count >= 0 && Count < kSize) ? Count : kSize - 1;
    std::memmove(&Samples[1], &Samples[0], size_t(moved) * sizeof(Samples[0]));
    Samples[0] = Value;
    if (Count < kSize)
        ++Count;
    ++Pushes;
}

int64_t TRateHistory::Average() const
{
    const int32_t n = GetMeanSamples();
    if (n <= 0 || Count <= 0)
        return Samples[0];
    return MeanOf(Samples, std::min({n, Count, kSize}));
}

int64_t TRateHistory::Max() const
{
    const int32_t mean = GetMeanSamples();
    if (mean <= 0 || Count <= 0)
        return Samples[0];
    const int32_t n = std::min({mean, Count, kSize});
    uint64_t best = static_cast<uint64_t>(Samples[0]);
    for (int32_t i = 1; i < n; ++i)
        best = std::max(best, static_cast<uint64_t>(Samples[i]));
    return static_cast<int64_t>(best);
}

TRateHistory TRateHistory::Sum(const TRateHistory &A, const TRateHistory &B)
{
    TRateHistory r; // zero-filled
    r.Accumulate(A);
    r.Accumulate(B);
    return r;
}

void TRateHistory::Accumulate(const TRateHistory &B)
{
    // Counts of a sound history lie in 0..3600; clamp so that a damaged record
    // cannot make the loop run past the array.
    const int32_t nb = std::clamp(B.Count, 0, kSize);
    for (int32_t i = 0; i < nb; ++i)
        Samples[i] = static_cast<int64_t>(static_cast<uint64_t>(Samples[i]) + static_cast<uint64_t>(B.Samples[i]));
    Count = std::max(Count, B.Count);
    Pushes = std::max(Pushes, B.Pushes);
}

void TRateHistory::SetSum(std::span<const TRateHistory *const> Parts)
{
    // What the old total may hold beyond zero: its counted samples (all of
    // them when its count is not a sound one).
    const int32_t used = (Count >= 0 && Count <= kSize) ? Count : kSize;
    if (Parts.empty()) {
        std::memset(Samples, 0, size_t(used) * sizeof(Samples[0]));
        Count = 0;
        Pushes = 0;
        return;
    }
    int32_t length = 0; // the longest part's counted samples
    for (const TRateHistory *part : Parts)
        length = std::max(length, std::clamp(part->Count, 0, kSize));
    const TRateHistory &first = *Parts.front();
    const int32_t copied = std::clamp(first.Count, 0, kSize);
    std::memcpy(Samples, first.Samples, size_t(copied) * sizeof(Samples[0]));
    const int32_t cleared = std::max(used, length);
    if (cleared > copied)
        std::memset(&Samples[copied], 0, size_t(cleared - copied) * sizeof(Samples[0]));
    Count = std::max(0, first.Count);
    Pushes = first.Pushes;
    for (const TRateHistory *part : Parts.subspan(1))
        Accumulate(*part);
}

void TRateWindow::Add(int64_t Bytes)
{
    Slots[0] = static_cast<int64_t>(static_cast<uint64_t>(Slots[0]) + static_cast<uint64_t>(Bytes));
}

void TRateWindow::Shift(int64_t &Bytes)
{
    Bytes = Slots[0];
    std::memmove(&Slots[1], &Slots[0], (kSlots - 1) * sizeof(Slots[0]));
    Slots[0] = 0;
    if (Count < kSlots - 1)
        ++Count;
}

int64_t TRateWindow::Average() const
{
    const int32_t n = GetMeanSamples();
    if (n <= 0 || Count <= 0)
        return Slots[1];
    return MeanOf(&Slots[1], std::min({n, Count, kSlots - 1}));
}

} // namespace flowtally
