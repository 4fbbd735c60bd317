// Variable delays that own their ring: vdelay (linear), vdelay3 (cubic),
// the windowed-sinc vdelayx family in one, two and four channels, and
// multitap.
#pragma once

#include "quarel.h"
#include "opcodes/core/core_ops.h"

#include <cstdint>

struct VDelState {  // vdelay, vdelay3
    OpcodeInstanceHeader h;
    MYFLT *ar, *ain, *adel, *imaxd, *istod;
    AuxChunk aux;
    int32_t left;  // write index
    int32_t len;   // floats of the ring
};

// vdelayx, vdelayxw (N = 1), the stereo (2) and quad (4) forms.
template <int N>
struct VDelXState {
    OpcodeInstanceHeader h;
    MYFLT *out[N];
    MYFLT *in[N];
    MYFLT *adel, *imaxd, *iquality, *istod;
    AuxChunk aux[N];
    int32_t wsize;
    int32_t left;
    int32_t len;
};

// Pairs of tap time and gain follow the input.
struct MultitapState {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig;
    MYFLT *taps[quarel::kMaxArgs - 1];
    AuxChunk aux;
    int32_t left;
    int32_t max;  // ring length m
};

extern "C" {

int vdelset(QUAREL *, void *);
int vdelay(QUAREL *, void *);
int vdelay3(QUAREL *, void *);
int vdelxset(QUAREL *, void *);
int vdelxsset(QUAREL *, void *);
int vdelxqset(QUAREL *, void *);
int vdelayx(QUAREL *, void *);
int vdelayxw(QUAREL *, void *);
int vdelayxs(QUAREL *, void *);
int vdelayxws(QUAREL *, void *);
int vdelayxq(QUAREL *, void *);
int vdelayxwq(QUAREL *, void *);
int multitap_set(QUAREL *, void *);
int multitap_play(QUAREL *, void *);

}  // extern "C"
