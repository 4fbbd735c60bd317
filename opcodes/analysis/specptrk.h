// Pitch and amplitude tracking on the frames of a "w" variable.
#pragma once

#include "opcodes/analysis/spectral_ops.h"

struct SpecPtrk {
    OpcodeInstanceHeader h;
    MYFLT *koct, *kamp;
    SpectrumData *wsig;
    MYFLT *kvar, *ilo, *ihi, *istrt, *idbthresh, *inptls, *irolloff, *iodd, *iconfs, *interp,
        *ifprd, *iwtflg;
    int32_t pdist[10], nptls, rolloff, kinterp, ftimcnt;
    MYFLT pmult[10];
    MYFLT confact, kvalsav, kval, kavl, kinc, kanc;
    int32_t lo, hi, oct0;  // bins of the search limits and of octave 0.0
    double lowbin;         // octave of bin 0, in bins
    MYFLT threshon, threshoff;
    int32_t winpts, jmpcount, playing;
    SpectrumData wfund;  // harmonic sums
    SpecDisp fdisplay;   // shows the harmonic sums
};

int sptrkset(QUAREL *, void *);
int specptrk(QUAREL *, void *);
