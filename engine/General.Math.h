#pragma once
// The two rounding rules of the program: reals rounded to integers go to the
// even neighbour on a half; scaled sizes are a * b / c, taken in 64 bits so
// that the product cannot overflow, with halves away from zero. A zero
// divisor answers -1 rather than a crash.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace flowtally {

inline int RoundEven(double value)
{
    return static_cast<int>(std::nearbyint(value));
}

inline int MulDiv(int a, int b, int c)
{
    if (c == 0)
        return -1;
    const long long n = static_cast<long long>(a) * b;
    long long q = n / c;
    const long long r = n % c;
    if (2 * std::llabs(r) >= std::llabs(c))
        q += ((n < 0) != (c < 0)) ? -1 : 1;
    return static_cast<int>(q);
}

// a * b, or the largest value when the product does not fit in 64 bits.
inline uint64_t SaturatingMul(uint64_t a, uint64_t b)
{
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

// a + b, or the largest value when the sum does not fit in 64 bits.
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// A sum taken in 128 bits, as 64 bits: the largest value when it does not fit.
inline uint64_t SaturatedTo64(unsigned __int128 value)
{
    return value > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(value);
}

// A size designed at 96 dots per inch, scaled to `dpi`.
inline int ScaleToDpi(int value, int dpi)
{
    return MulDiv(value, dpi, 96);
}

} // namespace flowtally
