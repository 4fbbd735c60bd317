// What the MIDI slider banks share: the channel and controller checks, the
// 0-127 controller scale, the initial-position write and the one-pole
// smoothing filter.
#pragma once

#include "quarel.h"
#include "io/midi_state.h"
#include "opcodes/common/support.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quarel::sliders {

// The single-precision values nearest 1/127 and 1/16383.
inline constexpr MYFLT kScale7 = 0.007874016f;
inline constexpr MYFLT kScale14 = 0.00006103888f;

// Low eight bits of an argument truncated toward zero; NaN and values past
// the int32 range give 255, which every check refuses.
inline uint8_t low_byte(double x)
{
    double t = std::trunc(x);
    if (!(t > -2147483648.0 && t < 2147483648.0))
        return 255;
    return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int64_t>(t)));
}

// Argument truncated toward zero; NaN gives 0, and values past the int32
// range saturate.
inline int32_t whole(double x) { return trunc_int(x); }

// Channel block of a bank's channel argument (1-16), or null when refused.
inline MidiChannelState *bank_channel(QUAREL *q, MYFLT argument, uint8_t &channel)
{
    channel = low_byte(static_cast<double>(argument) - 1.0);
    return channel > 15 ? nullptr : q->midiChannels[channel];
}

inline bool bad_controller(MYFLT argument, uint8_t &controller)
{
    controller = low_byte(argument);
    return controller >= 128;
}

// Controller value (0-127) of a position 0-1 of a slider's range. An
// undefined position (minimum = maximum, or NaN) writes 0.
inline MYFLT initial_position(MYFLT p)
{
    if (!(p >= 0))
        return 0;
    if (p > 1)
        p = 1;
    return static_cast<MYFLT>(static_cast<int32_t>(p * 127 + 0.5f));
}

inline MYFLT range_position(MYFLT x, MYFLT min, MYFLT max)
{
    return initial_position(static_cast<MYFLT>((x - min) / (max - min)));
}

// Index trunc(len * v) kept inside 0..len (the guard point included), for
// controller values that stray outside 0-127.
inline int32_t table_index(MYFLT v, int32_t len)
{
    MYFLT x = static_cast<MYFLT>(len) * v;
    if (!(x > 0))
        return 0;
    if (x >= static_cast<MYFLT>(len))
        return len;
    return static_cast<int32_t>(x);
}

// Linear interpolation at len * v, 0..len; the guard point ends the table.
inline MYFLT interpolated(const FunctionTable *ftp, MYFLT v)
{
    const int32_t len = ftp->flen;
    MYFLT x = static_cast<MYFLT>(len) * v;
    if (!(x > 0))
        x = 0;
    if (x >= static_cast<MYFLT>(len))
        return ftp->data[len];
    const int32_t j = static_cast<int32_t>(x);
    const MYFLT a = ftp->data[j];
    return a + (ftp->data[j + 1] - a) * (x - static_cast<MYFLT>(j));
}

// One-pole low-pass of a control signal with its cut-off in Hz.
struct Smoothing {
    MYFLT c1, c2;
};

inline Smoothing smoothing(QUAREL *q, MYFLT hz)
{
    const MYFLT angle = hz * q->tpidsr * static_cast<MYFLT>(q->ksmps);
    const MYFLT b = static_cast<MYFLT>(2.0 - std::cos(static_cast<double>(angle)));
    const double bd = b;
    const MYFLT c2 = static_cast<MYFLT>(bd - std::sqrt(bd * bd - 1.0));
    return {1.0f - c2, c2};
}

// Letter strings of repeated argument types, built at compile time.
template <char C, size_t N>
struct Letters {
    char s[N + 1]{};
    constexpr Letters()
    {
        for (size_t i = 0; i < N; i++)
            s[i] = C;
    }
};
template <char C, size_t N>
inline constexpr Letters<C, N> kLetters{};

}  // namespace quarel::sliders
