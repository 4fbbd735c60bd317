// The AMDF pitch tracker and the median selection other analysis opcodes share.
#pragma once

#include "opcodes/common/support.h"

#include <cstdint>

// The value of rank (n + 1) / 2 in ascending order (the lower median for an
// even n) among values[0 .. n - 1], which are reordered in place.
MYFLT medianvalue(uint32_t n, MYFLT *values);

struct PitchAmdf {
    OpcodeInstanceHeader h;
    MYFLT *kcps, *krms;
    MYFLT *asig, *imincps, *imaxcps, *icps, *imedi, *idowns, *iexcps, *irmsmedi;
    MYFLT srate;    // analysis sample rate
    MYFLT lastval;  // last input sample, for up-sampling
    int32_t downsamp, upsamp;
    int32_t minperi, maxperi;
    int32_t index, readp;
    int32_t size;  // maximum period + analysis interval
    int32_t peri;  // current period in analysis samples
    int32_t medisize, mediptr, rmsmedisize, rmsmediptr;
    int32_t inerr;
    AuxChunk median, rmsmedian, buffer;
};

int pitchamdfset(QUAREL *, void *);
int pitchamdf(QUAREL *, void *);
