// Soft clipping (clip), impulse trains (mpulse), the resonant saturating
// low-pass lpf18, waveset repetition (waveset) and running medians
// (median, mediank).
#pragma once

#include "quarel.h"

#include <cstdint>

struct ClipState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *in, *method, *level, *curve;
    // Meaning depends on method_: knee and factor2 serve method 0 alone, with knee held as an
    // absolute level, while factor1 is a different constant for each method.
    float knee, limit, factor1, factor2;
    int32_t method_;
};

struct ImpulseState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *amplitude, *interval, *delay;
    // Silent samples left before the next impulse, kept between blocks; the sign is ignored.
    int32_t samplesToNext;
};

struct Lpf18State {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *in, *cutoff, *resonance, *distortion, *keep;
    float stage1, stage2, stage3, lastInput;
};

struct WavesetState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *in, *repetitions, *length;
    AuxChunk ringBuffer;
    // The three positions index ringBuffer and stay below ringLength. halfCycle is 1 or -1, for
    // the first or second half of the waveset.
    int32_t ringLength, repeatCount, wavesetStart, readIndex, halfCycle, writeIndex;
    float lastNonZero;
    int32_t inputHeld;
};

struct MedianState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *in, *windowSize, *maxSize, *clear;
    AuxChunk ringBuffer;
    // Both pointers lie inside ringBuffer, which owns the memory, scratch starting maxWindow
    // samples after window.
    MYFLT *window;
    MYFLT *scratch;
    int32_t ringIndex;
    int32_t maxWindow;
};

extern "C" {
int clip_set(QUAREL *, void *);
int clip(QUAREL *, void *);
int impulse_set(QUAREL *, void *);
int impulse(QUAREL *, void *);
int lpf18set(QUAREL *, void *);
int lpf18db(QUAREL *, void *);
int wavesetset(QUAREL *, void *);
int waveset(QUAREL *, void *);
int medfiltset(QUAREL *, void *);
int medfilt(QUAREL *, void *);
int kmedfilt(QUAREL *, void *);
}
