// Pitch and spectral-envelope transformations of f streams: the records
// and routines that the basic stream module's table registers.
#pragma once

#include "quarel.h"

#include <cstdint>

namespace quarel {

struct PvsEnvelopeBuffers {
    AuxChunk env;   // N/2 floats: the log spectrum, then the envelope
    AuxChunk ceps;  // N floats: the cepstrum work area
    uint32_t lastSeen;
};

struct PvScale {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *kscal, *keepform, *kgain, *kcoefs;
    PvsEnvelopeBuffers b;
};

struct PvShift {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *kshift, *klowest, *keepform, *kgain, *kcoefs;
    PvsEnvelopeBuffers b;
};

struct PvsWarp {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *kscal, *kshift, *klowest, *kmeth, *kgain, *kcoefs;
    PvsEnvelopeBuffers b;
};

struct PvsEnvFtw {
    OpcodeInstanceHeader h;
    MYFLT *kflag;
    FsigStream *in;
    MYFLT *ktab, *kmeth, *kgain, *kcoefs;
    PvsEnvelopeBuffers b;
};

int pvscale_init(QUAREL *, void *);
int pvscale(QUAREL *, void *);
int pvshift_init(QUAREL *, void *);
int pvshift(QUAREL *, void *);
int pvswarp_init(QUAREL *, void *);
int pvswarp(QUAREL *, void *);
int pvsenvftw_init(QUAREL *, void *);
int pvsenvftw(QUAREL *, void *);

}  // namespace quarel
