// Instantaneous-frequency analysis of audio into an amplitude-frequency and
// an amplitude-phase stream.
#pragma once

#include "quarel.h"

#include <cstdint>

namespace quarel {

struct PvsIfd {
    OpcodeInstanceHeader h;
    FsigStream *freqOut, *phaseOut;
    MYFLT *ain, *ifftsize, *ihop, *iwintype, *iscale;
    AuxChunk frames;    // bufferCount buffers of N samples, one after another
    AuxChunk diffSig;   // the differentiated-window product of one buffer
    AuxChunk window, diffWindow;
    AuxChunk counts;    // fill count of each buffer (int32)
    int32_t N, hop, windowType;
    int32_t bufferCount;
    int32_t skipped;    // completed buffers thrown away while they held start-up zeros
    double binSpacing;
    double radToHz;
    MYFLT windowSum;
    MYFLT scale;
};

int pvsifd_init(QUAREL *, void *);
int pvsifd_perf(QUAREL *, void *);

}  // namespace quarel
