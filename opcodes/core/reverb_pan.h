// Recirculating loops (comb, combinv, alpass), the reverberators reverb and
// reverb2/nreverb, and the four-channel table panner pan.
#pragma once

#include "quarel.h"

#include <cstdint>

struct CombState {  // comb, combinv, alpass
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *krvt, *xlpt, *istor, *insmps;
    MYFLT coef;
    MYFLT prvt;
    int32_t pos;     // index into the ring
    AuxChunk auxch;  // the loop's samples
};

struct ReverbState {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *krvt, *istor;
    MYFLT c[6];
    MYFLT prvt;
    int32_t pos[6];    // indexes into the ring
    int32_t start[6];  // loop i spans start[i] .. start[i + 1] (the ring's end for the last)
    AuxChunk auxch;
};

// reverb2/nreverb. The parameter chunks hold, for the combs, times, gains,
// low-pass states and diffusions (n floats each), then boundaries and
// positions (n + 1 ring indexes each); for the allpasses times and gains
// (m floats each), boundaries and positions (m + 1 each); each ends with a
// copy of its gain factors.
struct ReverbxState {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *krvt, *khdif, *istor, *inumCombs, *ifnCombs, *inumAlpas, *ifnAlpas;
    int numCombs, numAlpas;
    MYFLT *c_time, *c_gain, *z, *g;
    int32_t *cbuf_bound, *cbuf_pos;
    MYFLT *a_time, *a_gain;
    int32_t *abuf_bound, *abuf_pos;
    MYFLT *c_orggains, *a_orggains;  // copies of the gain factors, in the chunks
    AuxChunk temp;  // ksmps floats
    AuxChunk caux, aaux;  // comb ring, allpass ring
    AuxChunk cparams, aparams;
    MYFLT prev_time, prev_hdif;
};

struct PanState {
    OpcodeInstanceHeader h;
    MYFLT *r1, *r2, *r3, *r4, *asig, *kx, *ky, *ifn, *imode, *ioffset;
    MYFLT xmul;
    MYFLT xoff;
    FunctionTable *ftp;
};

extern "C" {

int cmbset(QUAREL *, void *);
int comb(QUAREL *, void *);
int invcomb(QUAREL *, void *);
int alpass(QUAREL *, void *);
int rvbset(QUAREL *, void *);
int reverb(QUAREL *, void *);
int reverbx_set(QUAREL *, void *);
int reverbx(QUAREL *, void *);
int panset(QUAREL *, void *);
int pan(QUAREL *, void *);

// Loop lengths of reverb for the engine's rate, once per creation or reset.
void reverbinit(QUAREL *);

}  // extern "C"

namespace quarel {
// Primality as reverb2 decides it for its loop lengths.
bool isPrime(int32_t x);
}  // namespace quarel
