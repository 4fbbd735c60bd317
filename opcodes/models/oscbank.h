// What the oscillator-bank module's opcodes share: 31-bit phases, the
// interpolated table read and the module's own 31-bit random generator.
#pragma once

#include "quarel.h"

#include <cmath>
#include <cstdint>

namespace oscbank {

inline constexpr uint32_t kPhaseMask = 0x7FFFFFFFu;
inline constexpr double kOneCycle = 2147483648.0;

// A cycles-per-step value as a 31-bit increment; the conversion wraps, so a
// negative or huge value never overflows a signed sum.
inline uint32_t increment(double cycles)
{
    return static_cast<uint32_t>(std::lrint(cycles * kOneCycle));
}
inline uint32_t incrementf(float cycles)
{
    return static_cast<uint32_t>(lrintf(cycles * 2147483648.0f));
}

// The fractional part of a phase in cycles (toward zero) as a 31-bit phase.
inline uint32_t phase_of(MYFLT cycles)
{
    const MYFLT f = cycles - std::trunc(cycles);
    return incrementf(f) & kPhaseMask;
}

// Minimal-standard generator: s <- 16807 s mod (2^31 - 1), exactly.
inline int32_t next_random(int32_t seed)
{
    const uint64_t p = 16807u * static_cast<uint64_t>(static_cast<uint32_t>(seed));
    uint32_t r = static_cast<uint32_t>(p & kPhaseMask) + static_cast<uint32_t>(p >> 31);
    if (r >= 0x80000000u)
        r = (r + 1) & kPhaseMask;
    return static_cast<int32_t>(r);
}

// Seeds a generator from iseed, or from the engine's shared seed (the clock
// at first, then 23 further on each time) when iseed rounds to 0 or below.
void seed(QUAREL *q, int32_t *seed, MYFLT iseed);

// Distribution of the bipolar values: 0 uniform, 1 pulled toward 0,
// 2 pushed toward -1 and +1.
struct Distribution {
    int mode;
    double power;
};
Distribution distribution(MYFLT rpow);

// Advances the seed; a value in about -1 .. +1.
inline MYFLT random_bipolar(int32_t *seed, double power, int mode)
{
    *seed = next_random(*seed);
    const double x = (static_cast<double>(*seed) - 1073741823.0) * 9.313225754692877e-10;
    if (mode == 0)
        return static_cast<MYFLT>(x);
    const double s = x < 0.0 ? -1.0 : 1.0;
    const double a = std::fabs(x);
    if (mode == 1)
        return static_cast<MYFLT>(s * std::pow(a, power));
    return static_cast<MYFLT>(s * (1.0 - std::pow(std::fabs(1.0 - a), power)));
}

// Phase parameters of a table of length L. Tables under two points get a
// shift that always reads t[0].
struct TablePhase {
    uint32_t mask = 0;
    int lobits = 0;
    MYFLT pfrac = 0.0f;
};
TablePhase table_phase(uint32_t length);

inline MYFLT table_read(const MYFLT *t, uint32_t ph, const TablePhase &tp)
{
    const uint32_t i = ph >> tp.lobits;
    return t[i] + (t[i + 1] - t[i]) * (static_cast<MYFLT>(ph & tp.mask) * tp.pfrac);
}

}  // namespace oscbank
