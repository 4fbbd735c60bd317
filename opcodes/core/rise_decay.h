// Data blocks and routines of the rise-decay amplitude envelopes.
#pragma once

#include "quarel.h"

#include <cstdint>

struct LinenState {  // linen: amplitude, irise, idur, idec
    OpcodeInstanceHeader h;
    MYFLT *rslt, *sig, *iris, *idur, *idec;
    double lin1, inc1;  // rise value and its step per period
    double val;         // previous factor: the audio form's ramp start
    double lin2, inc2;  // decay value and its step per period
    int32_t cnt1, cnt2; // rise and sustain periods left
};

struct LinenrState {  // linenr: amplitude, irise, idec, iatdec
    OpcodeInstanceHeader h;
    MYFLT *rslt, *sig, *iris, *idec, *iatdec;
    double lin1, inc1;
    double val;
    double lin2, mlt2;  // decay value and its multiplier per period
    int32_t cnt1;
};

struct EnvlpxState {  // envlpx: amplitude, irise, idur, idec, ifn, iatss, iatdec, ixmod
    OpcodeInstanceHeader h;
    MYFLT *rslt, *xamp, *irise, *idur, *idec, *ifn, *iatss, *iatdec, *ixmod;
    int32_t phs;   // rise table phase; -1 once the rise has ended
    int32_t ki;    // phase step per period
    int32_t cnt1;  // attenuation periods left
    double val, mlt1, mlt2, asym;
    FunctionTable *ftp;
};

struct EnvlpxrState {  // envlpxr: amplitude, irise, idec, ifn, iatss, iatdec, ixmod, irind
    OpcodeInstanceHeader h;
    MYFLT *rslt, *xamp, *irise, *idec, *ifn, *iatss, *iatdec, *ixmod, *irind;
    int32_t phs, ki;
    int32_t rlsing;  // release seen
    int32_t rlscnt;  // own release length (release-independent form)
    int32_t rindep;
    double val, mlt1, mlt2, asym, atdec;
    FunctionTable *ftp;
};

extern "C" {

int lnnset(QUAREL *q, void *data);
int klinen(QUAREL *q, void *data);
int linen(QUAREL *q, void *data);
int lnrset(QUAREL *q, void *data);
int klinenr(QUAREL *q, void *data);
int linenr(QUAREL *q, void *data);
int evxset(QUAREL *q, void *data);
int knvlpx(QUAREL *q, void *data);
int envlpx(QUAREL *q, void *data);
int evrset(QUAREL *q, void *data);
int knvlpxr(QUAREL *q, void *data);
int envlpxr(QUAREL *q, void *data);

}  // extern "C"
