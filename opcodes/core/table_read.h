// Table reads by index: table, tablei, table3 (length-mask wrap, modulo the
// length for other than power-of-two tables), ptable, ptablei, ptable3 (any
// length), tablekt and tableikt (control-rate table number).
#pragma once

#include "quarel.h"
#include "opcodes/core/core_ops.h"

#include <cstdint>

// Data block shared by every table read.
struct TableReadState {
    OpcodeInstanceHeader h;
    MYFLT *rslt;    // one value, or ksmps samples for the audio forms
    MYFLT *xndx;
    MYFLT *xfn;
    MYFLT *ixmode;  // 0 raw index, else 0..1 covers the table
    MYFLT *ixoff;   // in index units
    MYFLT *iwrap;   // 0 limit, else wrap
    MYFLT offset;   // index scale x offset argument
    int32_t pfn;    // table number in use (control-rate number forms); 0 before the first
    int32_t xbmul;  // 1 raw, flen normalised
    int32_t wrap;
    FunctionTable *ftp;
};

extern "C" {

// Init: the index/output rate check, then the lookup step, which becomes
// the instance's init routine for later passes.
int tblset(QUAREL *, void *);
int tblsetkt(QUAREL *, void *);

// Lookup steps.
int itblchk(QUAREL *, void *);
int iptblchk(QUAREL *, void *);
int tblinitkt(QUAREL *, void *);
int ktblchk(QUAREL *, void *);

// Init-time reads: lookup and one control-rate read.
int itable(QUAREL *, void *);
int itabli(QUAREL *, void *);
int itabl3(QUAREL *, void *);
int pitable(QUAREL *, void *);
int pitabli(QUAREL *, void *);
int pitabl3(QUAREL *, void *);

// Control-rate and audio-rate reads.
int ktable(QUAREL *, void *);
int ktabli(QUAREL *, void *);
int ktabl3(QUAREL *, void *);
int tablefn(QUAREL *, void *);
int tabli(QUAREL *, void *);
int tabl3(QUAREL *, void *);
int pktable(QUAREL *, void *);
int pktabli(QUAREL *, void *);
int pktabl3(QUAREL *, void *);
int ptablefn(QUAREL *, void *);
int ptabli(QUAREL *, void *);
int ptabl3(QUAREL *, void *);

// Control-rate table number: the check, then the plain read.
int ktablekt(QUAREL *, void *);
int tablekt(QUAREL *, void *);
int ktablikt(QUAREL *, void *);
int tablikt(QUAREL *, void *);

}  // extern "C"

namespace quarel {

// A table index split into its floor and fraction: i = trunc(x) for x >= 0
// and trunc(x - 0.99999999) below (so a negative x above -1e-8 gives 0);
// f = x - i. NaN counts as 0 and magnitudes are bounded, so i is always a
// valid integer and x the value the limit tests compare.
struct TableIndex {
    int64_t i;
    MYFLT f;
    MYFLT x;
};

inline TableIndex table_index(MYFLT x)
{
    constexpr MYFLT kLimit = 4611686018427387904.0f;  // 2^62
    if (!(x > -kLimit))
        x = x < 0 ? -kLimit : 0.0f;
    else if (x > kLimit)
        x = kLimit;
    double d = x;
    int64_t i = d >= 0 ? static_cast<int64_t>(d) : static_cast<int64_t>(d - 0.99999999);
    return {i, x - static_cast<MYFLT>(i), x};
}

// The one cubic shared by the table reads and the oscillators.
inline MYFLT cubic_interp(MYFLT f, MYFLT ym1, MYFLT y0, MYFLT y1, MYFLT y2)
{
    MYFLT frsq = f * f;
    MYFLT frcu = frsq * ym1;
    MYFLT t1 = ((y2 + y0) + y0) + y0;
    return y0 + 0.5f * frcu + f * (y1 - frcu / 6.0f - t1 / 6.0f - ym1 / 3.0f) +
           frsq * f * (t1 / 6.0f - 0.5f * y1) + frsq * (0.5f * y1 - y0);
}

}  // namespace quarel
