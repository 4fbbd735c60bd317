// Time-stretching analysis of a table sound into f streams.
#pragma once

#include "quarel.h"

#include <cstdint>

namespace quarel {

struct PvsTanal {
    OpcodeInstanceHeader h;
    FsigStream *outs[16];
    MYFLT *ktimescal, *kamp, *kpitch, *ktab, *kdetect, *kwrap, *ioffset, *ifftsize, *ihop,
        *kdbthresh;
    uint32_t elapsed;
    int32_t noOnset;     // 0 when the current frame showed an onset
    MYFLT accumulated;   // onset frames still to make up
    double position;     // in table frames
    MYFLT freqFactor, binSpacing, rotation, windowSum;
    AuxChunk back[16], forward[16], next[16];
    AuxChunk window;
    int32_t outputs;
    int32_t N, hop;
};

int pvstanalset(QUAREL *, void *);
int pvstanal(QUAREL *, void *);

}  // namespace quarel
