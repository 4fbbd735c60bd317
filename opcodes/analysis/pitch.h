// The constant-Q pitch tracker: its own analysis and harmonic-sum tracking.
#pragma once

#include "opcodes/analysis/spectral_data.h"

struct Pitch {
    OpcodeInstanceHeader h;
    MYFLT *koct, *kamp;
    MYFLT *asig, *iprd, *ilo, *ihi, *idbthresh, *ifrqs, *iconf, *istrt, *iocts, *iq, *inptls,
        *irolloff, *istor;
    double c1, c2, prvq;  // mean-square filter
    SpectrumData wsig;
    int32_t countdown, timcount;
    ConstantQTables tables;
    OctdownData octdown;
    int32_t pdist[10], nptls, rolloff;
    MYFLT pmult[10];
    MYFLT confact, kvalsav, kval, kavl;
    int32_t lo, hi, oct0;  // bins of the search limits and of octave 0.0
    MYFLT threshon, threshoff;
    int32_t winpts, jmpcount, playing;
    SpectrumData wfund;  // harmonic sums
};

int pitchset(QUAREL *, void *);
int pitch(QUAREL *, void *);
