// FM oscillators (foscil, foscili) and the looping sample players
// (loscil, loscil3).
#pragma once

#include "quarel.h"

#include <cstdint>

// Lays out the state that the FM oscillators and sample players keep for an instance, and declares
// their C-linkage routines. Each layout starts with the opcode header, then argument pointers,
// then working values. The routines take their state as an untyped pointer.
struct FoscilState {
    OpcodeInstanceHeader h;
    MYFLT *rslt, *xamp, *kcps, *xcar, *xmod, *kndx, *ifn, *iphs;
    int32_t mphs, cphs;
    int16_t ampcod, carcod, modcod;
    FunctionTable *ftp;
};

struct LoscilState {
    OpcodeInstanceHeader h;
    MYFLT *ar1, *ar2, *xamp, *kcps, *ifn, *ibas, *imod1, *ibeg1, *iend1, *imod2, *ibeg2,
        *iend2;
    MYFLT cpscvt;
    int32_t lphs;
    int16_t mod1, mod2;
    int32_t beg1, beg2, end1, end2;
    int16_t seg1, curmod, looping, stereo;
    FunctionTable *ftp;
};

extern "C" {

int foscset(QUAREL *q, void *data);
int foscil(QUAREL *q, void *data);
int foscili(QUAREL *q, void *data);
int losset(QUAREL *q, void *data);
int loscil(QUAREL *q, void *data);
int loscil3(QUAREL *q, void *data);

}  // extern "C"
