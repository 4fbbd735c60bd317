// Phasors and oscillators: phasor, ephasor, the fixed-point table
// oscillators (oscil, oscili, oscil3, oscil1, oscil1i), osciln, oscils,
// lphasor and tablexkt.
#pragma once

#include "quarel.h"

#include <cmath>
#include <cstdint>

// Fixed-point phase: 24 bits, the reach of the longest table.
#define PHASE_MAX 16777216
#define PHASE_MASK 0xFFFFFF

struct PhasorState {
    OpcodeInstanceHeader h;
    MYFLT *sr, *xcps, *iphs;
    double curphs;
};

struct EphasorState {
    OpcodeInstanceHeader h;
    MYFLT *aexp, *aphs, *xcps, *kR, *iphs;
    double curphs;
    double b;
};

struct OscilState {  // oscil, oscili, oscil3
    OpcodeInstanceHeader h;
    MYFLT *sr, *xamp, *xcps, *ifn, *iphs;
    int32_t lphs;
    FunctionTable *ftp;
    // The bits of the last control-rate frequency and its increment.
    uint32_t cpsSeen, incSeen;
};

struct Oscil1State {  // oscil1, oscil1i
    OpcodeInstanceHeader h;
    MYFLT *rslt, *idel, *kamp, *idur, *ifn;
    int32_t kinc, phs, dcnt;  // dcnt -1 once the scan has ended
    FunctionTable *ftp;
};

struct OscilnState {  // osciln, oscilx
    OpcodeInstanceHeader h;
    MYFLT *rslt, *kamp, *ifrq, *ifn, *itimes;
    MYFLT index, inc, maxndx;
    int32_t ntimes;
    FunctionTable *ftp;
};

struct OscilsState {
    OpcodeInstanceHeader h;
    MYFLT *ar, *iamp, *icps, *iphs, *iflg;
    int32_t use_double;
    double xd, cd, vd;
    MYFLT x, c, v;
};

struct LphasorState {
    OpcodeInstanceHeader h;
    MYFLT *sr, *xtrns, *ilps, *ilpe, *imode, *istrt, *istor;
    MYFLT *ignored[2];  // a seventh and eighth input are accepted
    int32_t loop_mode;
    double phs, lps, lpe;
    int32_t dir;        // 1 forward, 0 backward
};

struct TablexktState {
    OpcodeInstanceHeader h;
    MYFLT *ar, *xndx, *kfn, *kwarp, *iwsize, *ixmode, *ixoff, *iwrap;
    int32_t raw_ndx, ndx_scl, wrap_ndx, wsize;
    MYFLT win_fact;
};

extern "C" {

int phsset(QUAREL *, void *);
int kphsor(QUAREL *, void *);
int phsor(QUAREL *, void *);
int ephsset(QUAREL *, void *);
int ephsor(QUAREL *, void *);

int oscset(QUAREL *, void *);
int koscil(QUAREL *, void *);
int osckk(QUAREL *, void *);
int oscka(QUAREL *, void *);
int oscak(QUAREL *, void *);
int oscaa(QUAREL *, void *);
int koscli(QUAREL *, void *);
int osckki(QUAREL *, void *);
int osckai(QUAREL *, void *);
int oscaki(QUAREL *, void *);
int oscaai(QUAREL *, void *);
int koscl3(QUAREL *, void *);
int osckk3(QUAREL *, void *);
int oscka3(QUAREL *, void *);
int oscak3(QUAREL *, void *);
int oscaa3(QUAREL *, void *);

int ko1set(QUAREL *, void *);
int kosc1(QUAREL *, void *);
int kosc1i(QUAREL *, void *);

int oscnset(QUAREL *, void *);
int osciln(QUAREL *, void *);

int oscils_set(QUAREL *, void *);
int oscils(QUAREL *, void *);

int lphasor_set(QUAREL *, void *);
int lphasor(QUAREL *, void *);

int tablexkt_set(QUAREL *, void *);
int tablexkt(QUAREL *, void *);

}  // extern "C"

namespace quarel {

// Phase step of a frequency: trunc(cps x per-step factor), formed in
// double (exact for two floats). Only the step modulo 2^24 matters, so a
// product beyond the 64-bit range (or NaN) steps by 0 instead of being
// undefined.
inline uint32_t phase_increment(MYFLT cps, MYFLT factor)
{
    double d = static_cast<double>(cps) * static_cast<double>(factor);
    return std::fabs(d) < 4.0e18 ? static_cast<uint32_t>(static_cast<int64_t>(d)) : 0u;
}

// Recursive sine: iterating v = c x + v, x = x + v from the values set
// here yields a sin(p + k w) for k = 0, 1, 2, ...
inline void init_sine_osc(double a, double w, double p, double *x, double *c, double *v)
{
    double cw = std::cos(w);
    double sp = std::sin(p);
    *x = a * sp;
    *c = (cw + cw) - 2.0;
    *v = a * (std::sin(p + w) - *c * sp - sp);
}

}  // namespace quarel
