// Pink noise (pinkish: summed random rows, or filtered white noise) and
// white noise through a one-pole filter of variable colour (noise).
#pragma once

#include "quarel.h"

#include <cstdint>

struct PinkishState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *input;  // amplitude, or the white noise to filter
    MYFLT *method, *bandCount, *seed, *skip;
    int32_t amplitudeStep;
    int32_t generatorSeed;
    double filterState[7];
    int32_t rows[32];
    int32_t rowCount;
    int32_t runningSum;
    int32_t rowIndex, rowIndexMask;
    float scale;
    int32_t method_;  // chosen at init
};

struct VaricolState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *amplitude, *beta;
    float lastValue;
    float lastBeta;
    float noiseGain;
    float outputScale;
    int32_t amplitudeStep;
};

extern "C" {
int pinkset(QUAREL *, void *);
int pinkish(QUAREL *, void *);
int varicolset(QUAREL *, void *);
int varicol(QUAREL *, void *);
}
