// First-order and resonant filters: port, portk, tone, atone, tonex,
// atonex, tonek, atonek, reson, areson, resonx, resonk, aresonk, limit.
#pragma once

#include "quarel.h"

// An opcode block is handed to its routines as a void pointer and can be read through a plain
// OpcodeInstanceHeader pointer, so h has to stay the first member here and in the blocks below.
struct PortState {
    OpcodeInstanceHeader h;
    MYFLT *kr, *ksig, *ihtim, *isig;
    double c1, c2, yt1;
};

// The coefficients and the last output are MYFLT here but double in PortState, so the two blocks
// cannot stand in for each other.
struct KPortState {
    OpcodeInstanceHeader h;
    MYFLT *kr, *ksig, *khtim, *isig;
    MYFLT c1, c2, yt1, prvhtim;
};

struct ToneState {  // tone, atone
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *khp, *istor;
    double c1, c2, yt1;
    double prvhp;
};

// The single pair c1, c2 is shared by all layers; only the past output in yt1 is separate for
// each.
struct ToneXState {  // tonex, atonex
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *khp, *ord, *istor;
    double c1, c2;
    double *yt1;  // one state per layer
    double prvhp;
    int loop;
    AuxChunk aux;
};

struct KToneState {  // tonek, atonek
    OpcodeInstanceHeader h;
    MYFLT *kr, *ksig, *khp, *istor;
    MYFLT c1, c2, yt1, prvhp;
};

struct ResonState {  // reson, areson
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *kcf, *kbw, *iscl, *istor;
    int scale;
    double c1, c2, c3, yt1, yt2, cosf, prvcf, prvbw;
};

// Each layer needs its own two past outputs, while one set of c1, c2, c3 serves them all.
struct ResonXState {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *kcf, *kbw, *ord, *iscl, *istor;
    int scale;
    int loop;
    double c1, c2, c3;
    double *yt1, *yt2;  // one pair per layer
    double cosf, prvcf, prvbw;
    AuxChunk aux;
};

struct KResonState {  // resonk, aresonk
    OpcodeInstanceHeader h;
    MYFLT *kr, *ksig, *kcf, *kbw, *iscl, *istor;
    int scale;
    MYFLT c1, c2, c3, yt1, yt2, cosf, prvcf, prvbw;
};

// Holds argument pointers only, so nothing carries over from one period to the next.
struct LimitState {
    OpcodeInstanceHeader h;
    MYFLT *out, *sig, *low, *high;
};

extern "C" {

// The block arrives untyped, so the compiler cannot notice a routine paired with the wrong struct
// or size.
int porset(QUAREL *, void *);
int port(QUAREL *, void *);
int kporset(QUAREL *, void *);
int kport(QUAREL *, void *);
int tonset(QUAREL *, void *);
int tone(QUAREL *, void *);
int atone(QUAREL *, void *);
int tonsetx(QUAREL *, void *);
int tonex(QUAREL *, void *);
int atonex(QUAREL *, void *);
int ktonset(QUAREL *, void *);
int ktone(QUAREL *, void *);
int katone(QUAREL *, void *);
int rsnset(QUAREL *, void *);
int reson(QUAREL *, void *);
int areson(QUAREL *, void *);
int rsnsetx(QUAREL *, void *);
int resonx(QUAREL *, void *);
int krsnset(QUAREL *, void *);
int kreson(QUAREL *, void *);
int kareson(QUAREL *, void *);
int klimit(QUAREL *, void *);
int limit(QUAREL *, void *);

}  // extern "C"
