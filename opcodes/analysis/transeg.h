// Transition-segment envelopes (transeg, transegb, transegr): straight or
// exponentially curved segments, each with its own curvature.
#pragma once

#include "quarel.h"

#include <cstdint>

namespace quarel {
inline constexpr int kTransegArgs = 1999;
}

struct TransegSegment {
    int32_t count;      // control periods
    float step;         // curvature per sample; 0: straight
    float startValue;
    float endValue;
    float coefficient;  // straight: change per sample; curved: scale of 1 - e^x
};

struct TransegState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *args[quarel::kTransegArgs];
    TransegSegment *currentSegment;  // null: before the first
    int32_t segmentsLeft;            // unfinished segments + 1; 0 when done
    int32_t periodsLeft;
    float currentValue;
    float increment;
    float curveStep;
    float curvePosition;
    AuxChunk segmentMemory;
    int32_t releaseCount;  // transegr: release length in periods; -1 otherwise
    float finalValue;
    float lastCurvature;
};

extern "C" {
int trnset(QUAREL *, void *);
int trnset_bkpt(QUAREL *, void *);
int trnsetr(QUAREL *, void *);
int ktrnseg(QUAREL *, void *);
int trnseg(QUAREL *, void *);
int ktrnsegr(QUAREL *, void *);
int trnsegr(QUAREL *, void *);
}
