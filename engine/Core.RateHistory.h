#pragma once
// Per-second traffic figures as plain value records: the hour-long history of
// one traffic direction of an adapter, and the one-minute rate meter of a
// connection. No heap memory, no locking: the owner decides which thread
// touches them.
#include <cstdint>
#include <span>
#include <type_traits>

namespace flowtally {

// Last hour of per-second byte counts, newest first. Copied whole by value
// (3601 eight-byte words); a zero-filled record is an empty history.
struct TRateHistory
{
    static constexpr int kSize = 3600;

    int64_t Samples[kSize]{};
    int32_t Count = 0;   // valid samples, 0..3600; samples beyond are zero
    uint32_t Pushes = 0; // pushes since the last Init, modulo 2^32

    void Init();
    // The new second's figure becomes sample 0; the oldest one drops out when full.
    void Push(int64_t Value);
    // No range check: callers keep Index within 0..3599.
    int64_t GetSample(uint32_t Index) const { return Samples[Index]; }
    void SetSample(uint32_t Index, int64_t Value) { Samples[Index] = Value; }
    // Mean (truncated toward zero) of the newest min(MeanSamples, Count)
    // samples; sample 0 when either is not positive.
    int64_t Average() const;
    // Largest, compared unsigned, of the same samples; sample 0 when either
    // count is not positive.
    int64_t Max() const;
    // Element-wise sum, aligned by age; the result is built apart from both
    // arguments, so Total = Sum(Total, Item) is fine.
    static TRateHistory Sum(const TRateHistory &A, const TRateHistory &B);
    // The same in place, without the two whole-record copies:
    // H.Accumulate(B) leaves H equal to Sum(H, B).
    void Accumulate(const TRateHistory &B);
    // Init followed by Accumulate of each part, in one pass that writes every
    // sample once: the first part is copied, only the rest of the old total
    // is cleared. No part may be this history itself.
    void SetSum(std::span<const TRateHistory *const> Parts);
};

static_assert(sizeof(TRateHistory) == 3601 * 8, "TRateHistory is copied as 3601 words");
static_assert(std::is_trivially_copyable_v<TRateHistory>);

// Rate meter of one connection: slot 0 collects the running second, slots
// 1..60 hold the completed seconds, slot 1 the newest. Zero-filled is empty.
struct TRateWindow
{
    static constexpr int kSlots = 61;

    int64_t Slots[kSlots]{};
    int32_t Count = 0; // completed seconds held, 0..60

    void Add(int64_t Bytes);
    // Closes the running second: Bytes := its total, slots move one place older.
    void Shift(int64_t &Bytes);
    // Mean of the newest min(MeanSamples, Count) completed seconds; slot 1
    // when either is not positive. The running second never counts.
    int64_t Average() const;
};

// Where the histories read the hidden setting MeanSamples. The value is stored
// unsigned and taken as signed here. The settings object installs its source;
// without one the setting's default, 5, applies.
using TMeanSamplesSource = uint32_t (*)();
void SetMeanSamplesSource(TMeanSamplesSource Source);
int32_t GetMeanSamples();

} // namespace flowtally
