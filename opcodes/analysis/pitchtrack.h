// Records of the pitch trackers of audio signals (ptrack, pitchac,
// plltrack), seen by their tests.
#pragma once

#include "opcodes/common/support.h"

#include <cstdint>

struct Ptrack {
    OpcodeInstanceHeader h;
    MYFLT *freq, *amp;
    MYFLT *asig, *size, *peak;
    AuxChunk signal;     // hop input samples
    AuxChunk prev;       // previous half-spectrum, N + 20 floats
    AuxChunk sin;        // modulation table, hop complex values
    AuxChunk spec1;      // working spectrum: re, im, power, running power per bin
    AuxChunk spec2;      // half-spectrum; from position 10 also the pitch histogram
    AuxChunk peakarray;  // peaks: frequency in bins, width, power, loudness
    int32_t numpks, cnt, histcnt, hopsize, fftSize;
    MYFLT sr, cps;
    MYFLT dbs[20];       // level history
    MYFLT amplo;         // level threshold
    MYFLT npartial;      // partial weight offset
    MYFLT dbfs;          // input scale to a 32768 full scale
};

struct Pitchac {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *asig, *lowFreq, *highFreq, *bufferFreq;
    AuxChunk buff1, buff2, cor;  // previous frame, current frame ring, correlations
    int32_t index;
    MYFLT pitch;
    int32_t len, size;
};

struct BiquadSection {
    double a0, a1, a2, b1, b2, state1, state2;
    double process(double x);
};

struct Plltrack {
    OpcodeInstanceHeader h;
    MYFLT *freq, *lock;
    MYFLT *asig, *kgain, *klpf_, *klpfQ_, *khpf_, *kinlpf_, *kthresh;
    // 0-2 input low-pass, 3 input high-pass, 4 envelope follower, 5 loop filter
    BiquadSection sec[6];
    double ace, xprev, dcos, dsin, sin, cos;
    MYFLT klpf, klpfQ, khpf, kinlpf;  // parameters of the current coefficients
};

int pitchtrackinit(QUAREL *, void *);
int pitchtrackprocess(QUAREL *, void *);
void ptrack(QUAREL *, Ptrack *);
int pitchafset(QUAREL *, void *);
int pitchafproc(QUAREL *, void *);
int plltrack_set(QUAREL *, void *);
int plltrack_perf(QUAREL *, void *);
// Sets a section's coefficients: type 0 low-pass, 1 resonant low-pass, 2 high-pass.
void update_coefs(QUAREL *, double freq, double Q, BiquadSection *, int type);
