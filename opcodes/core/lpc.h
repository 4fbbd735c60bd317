// Linear-prediction analysis files and resynthesis: lpread and lpinterp
// publish a frame in a numbered slot, lpform, lpreson and lpfreson consume
// the frame of the slot selected at their init.
#pragma once

#include "quarel.h"

#include <cstdint>

inline constexpr int MAXPOLES = 1000;
inline constexpr int kLpcFileType = 44;

// What a consumer sees of an lpread or lpinterp: n coefficients, or n
// (magnitude, angle) pairs when `poles` is set.
struct LpcSource {
    int npoles;
    int poles;
    MYFLT frame[2 * MAXPOLES];
};

struct LpcFileHeader {
    int32_t headersize;
    int32_t lpmagic;
    int32_t npoles;
    int32_t nvals;
    float framrate;
    float srate;
};

static_assert(sizeof(LpcFileHeader) == 24);

// A consumer's hold on a source: the slot it was taken from and the source
// it held then. The source counts only while the slot still holds it.
struct LpcLink {
    int slot;
    LpcSource *source;
};

struct LpreadState {
    OpcodeInstanceHeader h;
    MYFLT *krmr, *krmo, *kerr, *kcps, *ktimpt, *ifilcod, *inpoles, *ifrmrate;
    int32_t headlen;
    LpcSource src;
    int32_t nvals;
    int64_t lastfram16;  // last frame position, 16.16 fixed point
    int truncWarned;
    MYFLT framrat16;
    LoadedFile *mfp;
};

struct LpinterpState {
    OpcodeInstanceHeader h;
    MYFLT *islot1, *islot2, *kmix;
    LpcSource src;
    LpcLink a, b;
};

struct LpformState {
    OpcodeInstanceHeader h;
    MYFLT *kcf, *kbw, *kfor;
    LpcLink link;
};

struct LpresonState {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig;
    MYFLT past[2 * MAXPOLES];
    int32_t read;   // index in past
    int32_t limit;  // 2n
    int32_t npoles;
    MYFLT coef[MAXPOLES];  // the filter of the current frame
    LpcLink link;
};

struct LpfresonState {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *kfrqratio;
    MYFLT past[MAXPOLES];  // allpass chain
    MYFLT prvratio;
    MYFLT d;
    MYFLT prvout;
    int32_t npoles;
    MYFLT coef[MAXPOLES];  // warped copy of the source's frame
    LpcLink link;
};

struct LpslotState {
    OpcodeInstanceHeader h;
    MYFLT *islotnum;
};

extern "C" {

int lprdset(QUAREL *, void *);
int lpread(QUAREL *, void *);
int lpformantset(QUAREL *, void *);
int lpformant(QUAREL *, void *);
int lprsnset(QUAREL *, void *);
int lpreson(QUAREL *, void *);
int lpfrsnset(QUAREL *, void *);
int lpfreson(QUAREL *, void *);
int lpslotset(QUAREL *, void *);
int lpitpset(QUAREL *, void *);
int lpinterpol(QUAREL *, void *);

}  // extern "C"

// Mixes two pole sets of n poles (magnitudes and angles, sorted in place)
// by `factor`; false for an odd n.
bool interpolatePoles(int n, MYFLT *mag1, MYFLT *ang1, MYFLT *mag2, MYFLT *ang2, MYFLT factor,
                      MYFLT *magOut, MYFLT *angOut);
// Orders poles by |angle|, then magnitude, then signed angle.
void sortPoles(int n, MYFLT *mag, MYFLT *ang);
