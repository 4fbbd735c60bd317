// Pitch-synchronous harmonisers: two to four voices from one pitched input.
#pragma once

#include "opcodes/common/support.h"

#include <cstdint>

struct HarmonizerState {
    MYFLT *ar, *asig, *koct, *icpsmode, *ilowest, *ipolarity;
    int32_t bufsiz, bufsiz2;  // history half length A, and 2A
    int32_t period;           // D, the input's period in samples
    int32_t cpsmode, polarity, poslead;
    MYFLT prvoct, minoct, sicvt;
    MYFLT *hist;               // 2A samples, each written twice, A apart
    int32_t inp1, inp2;        // lower and upper write positions
    MYFLT *pulsbuf[4], *sinhtab;
    bool havePulse;
    int32_t pulsestart;        // history position of the current pulse
    MYFLT vocamp, vocinc, ampinc;
    struct Reader {
        const MYFLT *at;
        int32_t count;
    } readers[8];
    int32_t nreaders;
    struct Voice {
        MYFLT *kfrq;
        int32_t phase, incr;
    } voices[4];
    int32_t nvoices;
    int32_t curpuls, pulslen, newlen, vocmoving;
    AuxChunk auxch;
    int32_t hmrngflg;
};

struct Harmon2 {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *koct, *kfrq1, *kfrq2, *icpsmode, *ilowest, *ipolarity;
    HarmonizerState s;
};

struct Harmon3 {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *koct, *kfrq1, *kfrq2, *kfrq3, *icpsmode, *ilowest, *ipolarity;
    HarmonizerState s;
};

struct Harmon4 {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *koct, *kfrq1, *kfrq2, *kfrq3, *kfrq4, *icpsmode, *ilowest, *ipolarity;
    HarmonizerState s;
};

int harm2set(QUAREL *, void *);
int harm3set(QUAREL *, void *);
int harm4set(QUAREL *, void *);
int harmon2(QUAREL *, void *);
int harmon3(QUAREL *, void *);
int harmon4(QUAREL *, void *);
