// Operators on "w" frames: sums, differences, scaling, running sums,
// smoothing, the bin total and the graph.
#pragma once

#include "opcodes/analysis/spectral_data.h"

// Instance blocks for operators that take a w frame and give a w frame, a control value or a
// graph. Each block starts with the instance header, then holds pointers to outputs and arguments,
// then what the operator keeps between calls.
struct SpecAddm {
    OpcodeInstanceHeader h;
    SpectrumData *wout, *wsig1, *wsig2;
    MYFLT *imul2;
    MYFLT mul2;
};

struct SpecDiff {
    OpcodeInstanceHeader h;
    SpectrumData *wout, *wsig;
    // A whole SpectrumData held by value, unlike wsig, which points at a frame elsewhere, so it
    // stays with this instance from call to call.
    SpectrumData specsave;  // the last input frame
};

struct SpecScal {
    OpcodeInstanceHeader h;
    SpectrumData *wout, *wsig;
    MYFLT *ifscale, *ifthresh;
    int32_t thresh;
    MYFLT *fscale, *fthresh;
    AuxChunk auxch;
};

struct SpecHist {
    OpcodeInstanceHeader h;
    SpectrumData *wout, *wsig;
    SpectrumData accumer;  // running sums
};

struct SpecFilt {
    OpcodeInstanceHeader h;
    SpectrumData *wout, *wsig;
    MYFLT *ifhtim;
    MYFLT *coefs, *states;
    AuxChunk auxch;
};

struct SpecSum {
    OpcodeInstanceHeader h;
    MYFLT *ksum;
    SpectrumData *wsig;
    MYFLT *interp;
    int32_t kinterp;
    MYFLT kval, kinc;
};

struct SpecDisp {
    OpcodeInstanceHeader h;
    SpectrumData *wsig;
    MYFLT *iprd, *iwtflg;
    int32_t countdown, timcount;
    GraphWindow dwindow;
};

// Every function below shares one signature; data is untyped, so the caller must pass the struct
// that the function expects.
int spadmset(QUAREL *, void *);
int specaddm(QUAREL *, void *);
int spdifset(QUAREL *, void *);
int specdiff(QUAREL *, void *);
int spsclset(QUAREL *, void *);
int specscal(QUAREL *, void *);
int sphstset(QUAREL *, void *);
int spechist(QUAREL *, void *);
int spfilset(QUAREL *, void *);
int specfilt(QUAREL *, void *);
int spsumset(QUAREL *, void *);
int specsum(QUAREL *, void *);
int spdspset(QUAREL *, void *);
int specdisp(QUAREL *, void *);
