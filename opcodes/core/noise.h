// Band-limited pulse trains (buzz, gbuzz), the plucked string (pluck) and
// the noise sources rand, randh and randi; the integer power service.
#pragma once

#include "quarel.h"

#include <cstdint>

struct BuzzState {
    OpcodeInstanceHeader h;
    MYFLT *out, *xamp, *xcps, *knh, *ifn, *iphs;
    int16_t ampcod, cpscod;  // amplitude, frequency audio-rate
    int32_t lphs;            // fixed-point phase in half cycles
    FunctionTable *ftp;
};

struct GbuzzState {
    OpcodeInstanceHeader h;
    MYFLT *out, *xamp, *xcps, *knh, *klh, *kr, *ifn, *iphs;
    int16_t ampcod, cpscod;
    int16_t prvn;  // harmonic count the coefficients were made for
    MYFLT prvr, twor, rsqp1, rtn, rtnp1, rsumr;
    int32_t lphs;
    FunctionTable *ftp;
    MYFLT last;  // sign of the output where the formula is 0/0
};

struct PluckState {
    OpcodeInstanceHeader h;
    MYFLT *out, *kamp, *kcps, *icps, *ifn, *imeth, *ipar1, *ipar2;
    MYFLT sicps;  // phase step per Hz
    MYFLT param1, param2;
    int16_t thresh1, thresh2;
    int16_t method;
    int32_t phs256;  // 8 fraction bits
    int32_t npts;
    int32_t maxpts;  // room in the buffer
    AuxChunk auxch;  // npts + 1 floats
};

struct RandState {
    OpcodeInstanceHeader h;
    MYFLT *out, *xamp, *iseed, *isize, *ioffset;
    int32_t rand;
    int16_t ampcod, is31;
};

struct RandhState {
    OpcodeInstanceHeader h;
    MYFLT *out, *xamp, *xcps, *iseed, *isize, *ioffset;
    int16_t ampcod, cpscod, is31;
    int32_t rand;
    int32_t phs;  // 24 bits used
    MYFLT num1;   // held value
};

struct RandiState {
    OpcodeInstanceHeader h;
    MYFLT *out, *xamp, *xcps, *iseed, *isize, *ioffset;
    int16_t ampcod, cpscod, is31;
    int32_t rand;
    int32_t phs;
    MYFLT num1, num2;  // the values interpolated between
    MYFLT dfdmax;      // slope per phase unit
};

extern "C" {

// x to the integer power n, by repeated squaring in single precision.
MYFLT intpow(MYFLT x, int n);

// One step of seed x 16807 mod (2^31 - 1).
int32_t randint31(int32_t seed);

// The engine-wide pluck generators.
uint16_t pluck_rand16(QUAREL *);
int32_t pluck_rand15(QUAREL *);

int bzzset(QUAREL *, void *);
int buzz(QUAREL *, void *);
int gbzset(QUAREL *, void *);
int gbuzz(QUAREL *, void *);
int plukset(QUAREL *, void *);
int pluck(QUAREL *, void *);
int rndset(QUAREL *, void *);
int krand(QUAREL *, void *);
int arand(QUAREL *, void *);
int rhset(QUAREL *, void *);
int krandh(QUAREL *, void *);
int randh(QUAREL *, void *);
int riset(QUAREL *, void *);
int krandi(QUAREL *, void *);
int randi(QUAREL *, void *);

}  // extern "C"
