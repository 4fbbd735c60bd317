// Release envelopes (linsegr, expsegr, cossegr) and the ADSR opcodes (adsr,
// madsr, xadsr, mxadsr). They reuse the segment records and states of the
// segment envelopes; expsegr and mxadsr have a state of their own.
#pragma once

#include "opcodes/core/envelopes.h"

// expsegr, mxadsr: exponential segments towards Segment end values.
struct ExpsegrState {
    OpcodeInstanceHeader h;
    Segment *current;  // null: the leading zero-length segment
    int segsRemaining;
    int periodsLeft;
    double value;
    double multiplier;        // per control period
    double sampleMultiplier;  // per sample
    AuxChunk segments;        // Segment list
    int32_t releaseLength;    // negative: the instance's release time
    MYFLT *out;  // the argument pointers last
    MYFLT *args[quarel::kEnvelopeArgs];
};

extern "C" {

int lsgrset(QUAREL *, void *);
int klnsegr(QUAREL *, void *);
int linsegr(QUAREL *, void *);
int xsgrset(QUAREL *, void *);
int kxpsegr(QUAREL *, void *);
int expsegr(QUAREL *, void *);
int csgrset(QUAREL *, void *);
int kcssegr(QUAREL *, void *);
int cossegr(QUAREL *, void *);
int adsrset(QUAREL *, void *);
int madsrset(QUAREL *, void *);
int xdsrset(QUAREL *, void *);
int mxdsrset(QUAREL *, void *);

// Fits the delay-attack-decay-sustain-release shape of adsr (madsr = 0) or
// madsr (madsr = 1) into the segment list of a linseg state.
void adsrsegs(QUAREL *, LinsegState *p, int madsr);

}  // extern "C"
