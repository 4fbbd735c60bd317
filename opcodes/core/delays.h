// Fixed delays (delay, delay1) and open delay lines: delayr, delayw and
// the taps deltap, deltapi, deltapn, deltap3, deltapx and deltapxw.
#pragma once

#include "quarel.h"

#include <cstdint>

struct DelayState {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *idlt, *istor;
    int32_t curp;  // next sample read and overwritten
    int32_t npts;
    AuxChunk auxch;  // npts floats
};

struct Delay1State {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *istor;
    MYFLT sav1;  // last input sample of the previous period
};

// The line itself. curp is where delayw writes the period's first sample;
// until it does, the buffer from there on holds samples npts old.
struct DelayrState {
    OpcodeInstanceHeader h;
    MYFLT *ar, *indx, *idlt, *istor;
    int32_t curp;
    int32_t npts;
    AuxChunk auxch;
    DelayrState *nextPending;  // pending list, oldest first
};

struct DelaywState {
    OpcodeInstanceHeader h;
    MYFLT *asig;
    DelayrState *delayr;
};

struct DeltapState {  // deltap, deltapi, deltapn, deltap3
    OpcodeInstanceHeader h;
    MYFLT *ar, *xdlt, *indx;
    DelayrState *delayr;
};

struct DeltapxState {  // deltapx (sig is the output), deltapxw (sig is the input)
    OpcodeInstanceHeader h;
    MYFLT *sig, *adlt, *iwsize, *indx;
    int32_t wsize;
    double d2x;  // window coefficient
    DelayrState *delayr;
};

extern "C" {

int delset(QUAREL *, void *);
int delay(QUAREL *, void *);
int del1set(QUAREL *, void *);
int delay1(QUAREL *, void *);
int delrset(QUAREL *, void *);
int delayr(QUAREL *, void *);
int delwset(QUAREL *, void *);
int delayw(QUAREL *, void *);
int tapset(QUAREL *, void *);
int deltap(QUAREL *, void *);
int deltapi(QUAREL *, void *);
int deltapn(QUAREL *, void *);
int deltap3(QUAREL *, void *);
int tapxset(QUAREL *, void *);
int deltapx(QUAREL *, void *);
int deltapxw(QUAREL *, void *);

// The pending line a tap's line number names (0 newest, -j the j-th
// oldest, k the k-th before the newest), or null after an init error,
// whose count is stored in *err.
DelayrState *findDelayLine(QUAREL *, MYFLT *lineNumber, int *err);

}  // extern "C"
