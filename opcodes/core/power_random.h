// Data blocks and routines of pow, seed and the random-distribution
// opcodes, and the distributions shared with the random table GEN.
#pragma once

#include "quarel.h"

#include <cstdint>

struct PowState {
    OpcodeInstanceHeader h;
    MYFLT *r, *base, *exponent, *norm;
};

struct SeedState {
    OpcodeInstanceHeader h;
    MYFLT *seed;
};

// unirand ... poisson: the rows give every one three input slots.
struct RandomState {
    OpcodeInstanceHeader h;
    MYFLT *r, *arg1, *arg2, *arg3;
};

// exprandi, gaussi, cauchyi: a line from one draw to the next per segment.
struct RandomLineState {
    OpcodeInstanceHeader h;
    MYFLT *r, *range, *amplitude, *frequency;
    MYFLT segmentSlope;     // (end - start) / 2^24
    MYFLT segmentStart;
    MYFLT segmentEnd;
    int32_t segmentPhase;   // 0 .. 2^24 - 1 through the segment
    int audioAmplitude;
    int audioFrequency;
};

namespace quarel {

// One value of each distribution from the engine's Mersenne Twister.
MYFLT rand_uniform(QUAREL *q, MYFLT range);
MYFLT rand_linear(QUAREL *q, MYFLT range);
MYFLT rand_triangle(QUAREL *q, MYFLT range);
MYFLT rand_exponential(QUAREL *q, MYFLT range);
MYFLT rand_biexponential(QUAREL *q, MYFLT range);
MYFLT rand_gauss(QUAREL *q, MYFLT range);
MYFLT rand_cauchy(QUAREL *q, MYFLT range);
MYFLT rand_pcauchy(QUAREL *q, MYFLT range);
MYFLT rand_beta(QUAREL *q, MYFLT range, MYFLT a, MYFLT b);
MYFLT rand_weibull(QUAREL *q, MYFLT sigma, MYFLT tau);
MYFLT rand_poisson(QUAREL *q, MYFLT lambda);

}  // namespace quarel

extern "C" {

// Fills a table of the random GEN from p5 (distribution) and p6 on; 0, -1
// (too few arguments for the distribution) or -2 (unknown distribution).
int gen21_rand(GenCallContext *ctx, FunctionTable *table);

int ipow(QUAREL *, void *);
int apow(QUAREL *, void *);
int seedrand(QUAREL *, void *);

}  // extern "C"
