// Fixed-point grain phases shared by the formant-wave and stored-sound grain
// generators: 24-bit fractions of a cycle kept unsigned, so that any
// frequency, however large or negative, only wraps and never overflows.
#pragma once

#include "quarel.h"

#include <cmath>
#include <cstdint>

namespace grainphase {

inline constexpr uint32_t kCycle = 1u << 24;  // one whole cycle; also the wrap bit
inline constexpr uint32_t kPhaseMask = kCycle - 1;

// Truncates toward zero into int64, saturating; NaN gives 0.
inline int64_t trunc64(double x)
{
    if (!(x == x))
        return 0;
    if (x >= 9.2e18)
        return INT64_MAX;
    if (x <= -9.2e18)
        return INT64_MIN;
    return static_cast<int64_t>(x);
}

// Truncates toward zero into int32, saturating; NaN gives 0.
inline int32_t trunc32(double x)
{
    int64_t v = trunc64(x);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A value truncated to an integer and reduced to the low 24 bits of its
// two's-complement form, as a phase (negative values wrap from the top).
inline uint32_t phase24(double x)
{
    if (!std::isfinite(x))
        return 0;
    double r = std::fmod(std::trunc(x), static_cast<double>(kCycle));
    return static_cast<uint32_t>(static_cast<int64_t>(r)) & kPhaseMask;
}

// Truncation to an unsigned 32-bit count, clamped at both ends.
inline uint32_t truncu32(double x)
{
    if (!(x > 0))
        return 0;
    if (x >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(x);
}

// One grain slot of the pool.
struct Grain {
    Grain *nextActive;
    Grain *nextFree;
    int32_t remaining;   // samples left
    int32_t decayLength; // samples of the closing fade
    uint32_t formPhase;
    int32_t formInc;
    uint32_t risePhase;  // kCycle or more: attack over
    uint32_t riseInc;
    uint32_t decayPhase;
    uint32_t decayInc;
    float amp;
    float decayFactor;
    float glissStep;     // fof2 only
    int32_t count;       // fof2 only: samples since start
};

// Links the `n` slots of the pool into the anchor's free list, none active.
inline void reset_pool(Grain &anchor, Grain *pool, int32_t n)
{
    anchor.nextActive = nullptr;
    anchor.nextFree = pool;
    for (int32_t i = 0; i < n; i++)
        pool[i].nextFree = i + 1 < n ? &pool[i + 1] : nullptr;
}

// Table value at a 24-bit phase, without interpolation.
inline float at(const FunctionTable *ft, uint32_t phase)
{
    return ft->data[phase >> ft->lobits];
}

// Table value at a 24-bit phase, interpolated with the next point (the
// guard point serves the last one).
inline float interp(const FunctionTable *ft, uint32_t phase)
{
    const MYFLT *p = ft->data + (phase >> ft->lobits);
    float frac = static_cast<float>(phase & static_cast<uint32_t>(ft->lomask)) * ft->lodiv;
    return p[0] + (p[1] - p[0]) * frac;
}

}  // namespace grainphase
