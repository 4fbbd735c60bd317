// Oscillator and phasor banks: adsynt (partials from two tables),
// hsboscil (octave-spaced copies under a window) and phasorbnk.
#pragma once

#include "quarel.h"

#include <cstdint>

struct AdsyntState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *amplitude, *frequency, *waveNumber, *frequencyNumber, *amplitudeNumber, *count, *phase;
    FunctionTable *waveTable, *frequencyTable, *amplitudeTable;
    int32_t partialCount;
    int32_t initFailed;
    AuxChunk phases;
};

struct HsboscilState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *amplitude, *tone, *brightness, *baseFrequency, *waveNumber, *windowNumber, *octaves, *phase;
    int32_t phases[10];
    int32_t octaveCount;
    float previousAmplitude;
    FunctionTable *waveTable, *windowTable;
    // The wave table's place in the 24-bit phase, from its length: a table
    // sized by its sound file carries none of its own.
    int32_t lobits, lomask;
    MYFLT lodiv;
};

struct PhasorBankState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *frequency, *index, *count, *phase;
    AuxChunk phases;
};

extern "C" {
int adsyntset(QUAREL *, void *);
int adsynt(QUAREL *, void *);
int hsboscset(QUAREL *, void *);
int hsboscil(QUAREL *, void *);
int phsbnkset(QUAREL *, void *);
int kphsorbnk(QUAREL *, void *);
int phsorbnk(QUAREL *, void *);
}
