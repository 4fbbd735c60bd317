// Partial tracking: a pair of amplitude-frequency and amplitude-phase
// streams into a stream of tracks (amplitude, frequency, phase, identifier).
#pragma once

#include "quarel.h"

#include <cstdint>

namespace quarel {

struct Partials {
    OpcodeInstanceHeader h;
    FsigStream *out, *freqIn, *phaseIn;
    MYFLT *kthresh, *kminpoints, *kmaxgap, *imaxtracks;
    int32_t outCount;    // tracks output by the last frame
    int32_t bins;        // N/2 + 1
    int32_t maxTracks;
    int32_t prevSide, curSide;  // offsets of the two halves of the track arrays
    int32_t nextId;      // kept below 4 * maxTracks
    uint32_t lastSeen;
    uint32_t frameCounter;
    // one entry a bin
    AuxChunk mags, logMags, peakBins, peakPos, peakMags;
    // one entry a track
    AuxChunk cont, outIds, outPos, outMags;
    // two entries a track: the previous frame's and this frame's
    AuxChunk trackIds, startFrames, lastPeakFrames, trackPos, trackMags, jumpLimits;
    int32_t noPhase;
};

int partials_init(QUAREL *, void *);
int partials_perf(QUAREL *, void *);

}  // namespace quarel
