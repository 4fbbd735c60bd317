// Records of the partial-track opcodes: oscillator-bank resynthesis of a
// track list (tradsyn, sinsyn, resyn) and the transformations that turn
// track lists into other lists, control values or a spectrum.
#pragma once

#include "quarel.h"

#include <cstdint>

namespace quarel::tracks {

// What the three resynthesis opcodes keep between hops.
struct SynthState {
    int32_t tracks;  // tracks synthesised in the last hop
    int32_t pos;     // next sample of the hop buffer to play
    int32_t bins;    // B = N/2 + 1 of the input
    int32_t hop;     // D, the input's overlap
    FunctionTable *table;
    AuxChunk sum;     // D floats: the hop being played
    AuxChunk amps;    // B doubles
    AuxChunk freqs;   // B doubles: Hz (tradsyn) or rad/s
    AuxChunk phases;  // B doubles: table points (tradsyn) or radians
    AuxChunk ids;     // B int32
    double T;         // hop duration
    double T2;
};

// tradsyn and resyn
struct Psynth {
    OpcodeInstanceHeader h;
    MYFLT *out;
    FsigStream *in;
    MYFLT *scale, *pitch, *maxTracks, *ftable;
    SynthState s;
};

// sinsyn
struct Sinsyn {
    OpcodeInstanceHeader h;
    MYFLT *out;
    FsigStream *in;
    MYFLT *scale, *maxTracks, *ftable;
    SynthState s;
};

// trscale, trshift: factor or shift, then the optional gain
struct TrScale {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *value, *gain;
    uint32_t lastSeen;
    int32_t bins;
};

struct TrSplit {
    OpcodeInstanceHeader h;
    FsigStream *low, *high, *in;
    MYFLT *split, *lowGain, *highGain;
    uint32_t lastSeen;
    int32_t bins;
};

struct TrMix {
    OpcodeInstanceHeader h;
    FsigStream *out, *in1, *in2;
    uint32_t lastSeen;
    int32_t bins;
};

// trlowest, trhighest
struct TrPick {
    OpcodeInstanceHeader h;
    FsigStream *out;
    MYFLT *freq, *amp;
    FsigStream *in;
    MYFLT *scale;
    uint32_t lastSeen;
    int32_t bins;
};

struct TrFilter {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *amount, *ftable;
    uint32_t lastSeen;
    int32_t bins;
    FunctionTable *table;
    int32_t length;
};

struct TrCross {
    OpcodeInstanceHeader h;
    FsigStream *out, *in1, *in2;
    MYFLT *ratio, *depth, *mode;
    uint32_t lastSeen;
    int32_t bins;
};

struct Binit {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *size;
    uint32_t lastSeen;
    int32_t bins;
    int32_t N;        // FFT size of the output
    AuxChunk winner;  // per output bin, the track it takes (-1: none)
};

// Init and control routines of the transformations, for the module's table.
int trscale_init(QUAREL *, void *);
int trscale(QUAREL *, void *);
int trshift(QUAREL *, void *);
int trsplit_init(QUAREL *, void *);
int trsplit(QUAREL *, void *);
int trmix_init(QUAREL *, void *);
int trmix(QUAREL *, void *);
int trpick_init(QUAREL *, void *);
int trlowest(QUAREL *, void *);
int trhighest(QUAREL *, void *);
int trfilter_init(QUAREL *, void *);
int trfilter(QUAREL *, void *);
int trcross_init(QUAREL *, void *);
int trcross(QUAREL *, void *);
int binit_init(QUAREL *, void *);
int binit(QUAREL *, void *);

}  // namespace quarel::tracks
