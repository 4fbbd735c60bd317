// Conversions and position wraps shared by the control generators, the
// sequencers and the looping players: defined for every float input.
#pragma once

#include "opcodes/common/support.h"

#include <cmath>
#include <cstdint>

namespace quarel {

// A 24-bit phase increment: truncated, kept as the unsigned word the phase
// arithmetic wraps in.
inline uint32_t phase_step(double x)
{
    return static_cast<uint32_t>(trunc_int(x));
}

// Brings a position into [0, len): the usual one subtraction or addition,
// a remainder for positions several lengths away, 0 for non-finite ones.
inline double wrap_position(double pos, double len)
{
    if (pos >= len) {
        pos -= len;
        if (pos >= len)
            pos = std::fmod(pos, len);
    } else if (pos < 0) {
        pos += len;
        if (pos < 0) {
            pos = std::fmod(pos, len);
            if (pos < 0)
                pos += len;
        }
    }
    if (!(pos >= 0 && pos < len))  // NaN, infinity, or a sum that rounded to len
        pos = 0;
    return pos;
}

// Brings a position into the loop [start, end) by whole loop lengths.
inline double wrap_loop(double pos, double start, double end)
{
    double len = end - start;
    if (pos >= end) {
        pos -= len;
        if (pos >= end)
            pos = start + std::fmod(pos - start, len);
    } else if (pos < start) {
        pos += len;
        if (pos < start) {
            pos = std::fmod(pos - start, len);
            pos += pos < 0 ? end : start;
        }
    }
    if (!(pos >= start && pos < end))
        pos = start;
    return pos;
}

}  // namespace quarel
