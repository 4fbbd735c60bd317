// Segment envelopes: line, expon, linseg, expseg, expsega, cosseg and their
// breakpoint-time forms. The release envelopes build on the same records,
// set-ups and performance routines.
#pragma once

#include "quarel.h"
#include "engine/core/registry.h"

#include <cstddef>
#include <cstdint>

namespace quarel {

// Most input arguments of one segment envelope.
inline constexpr int kEnvelopeArgs = 1999;

// The segment envelopes' states come first in their blocks and their
// argument pointers (`out` the first) last, so that a statement's block
// holds only its own arguments: the StateFirstRow entry of the row whose
// init routine is `init` and whose record is State.
template <class State>
constexpr StateFirstRow state_first_row(SUBR init)
{
    static_assert(sizeof(State) > kArgumentListBlock, "the loader looks among larger rows only");
    return {init, static_cast<uint16_t>(sizeof(State)),
            static_cast<uint16_t>(offsetof(State, out) - sizeof(OpcodeInstanceHeader))};
}

}  // namespace quarel

// A straight or raised-cosine segment.
struct Segment {
    int32_t count;  // control periods
    double end;     // value reached at the end
};

// An exponential segment; its curve starts from its own start value.
struct ExpSegment {
    int32_t count;     // control periods (samples for expsega)
    MYFLT value;       // current value
    MYFLT multiplier;  // per period (per sample for expsega)
};

struct LineState {  // line
    OpcodeInstanceHeader h;
    MYFLT *out, *ia, *idur, *ib;
    double value;
    double increment;  // per control period
};

struct ExponState {  // expon
    OpcodeInstanceHeader h;
    MYFLT *out, *ia, *idur, *ib;
    double value;
    double multiplier;  // per control period
};

struct LinsegState {  // linseg, linsegb (and the straight release forms)
    OpcodeInstanceHeader h;
    Segment *current;  // null: the leading zero-length segment
    int unused;
    int segsRemaining;
    int periodsLeft;
    double value;
    double increment;        // per control period
    double sampleIncrement;  // per sample
    AuxChunk segments;       // Segment list
    int32_t releaseLength;   // -1: no release segment
    MYFLT *out;  // the argument pointers last
    MYFLT *args[quarel::kEnvelopeArgs];
};

struct ExpsegState {  // expseg, expsegb
    OpcodeInstanceHeader h;
    ExpSegment *current;  // null until a set-up ran
    int segCount;
    AuxChunk segments;  // ExpSegment list
    MYFLT *out;  // the argument pointers last
    MYFLT *args[quarel::kEnvelopeArgs];
};

struct Expseg2State {  // expsega, expsegba
    OpcodeInstanceHeader h;
    ExpSegment *current;  // null until a set-up ran
    int segCount;
    AuxChunk segments;  // ExpSegment list, counts in samples
    MYFLT *out;  // the argument pointers last
    MYFLT *args[quarel::kEnvelopeArgs];
};

struct CossegState {  // cosseg, cossegb
    OpcodeInstanceHeader h;
    Segment *next;  // record taken when the current segment ends
    int unused;
    int segsRemaining;
    int periodsLeft;
    double y1;         // value at the start of the current segment
    double y2;         // its end value
    double x;          // position in the segment, 0 .. 1
    double increment;  // of x per control period
    AuxChunk segments;  // Segment list
    int32_t releaseLength;
    MYFLT *out;  // the argument pointers last
    MYFLT *args[quarel::kEnvelopeArgs];
};

extern "C" {

int linset(QUAREL *, void *);
int kline(QUAREL *, void *);
int aline(QUAREL *, void *);
int expset(QUAREL *, void *);
int kexpon(QUAREL *, void *);
int expon(QUAREL *, void *);
int lsgset(QUAREL *, void *);
int lsgset_bkpt(QUAREL *, void *);
int klnseg(QUAREL *, void *);
int linseg(QUAREL *, void *);
int xsgset(QUAREL *, void *);
int xsgset_bkpt(QUAREL *, void *);
int kxpseg(QUAREL *, void *);
int expseg(QUAREL *, void *);
int xsgset2(QUAREL *, void *);
int xsgset2b(QUAREL *, void *);
int expseg2(QUAREL *, void *);
int csgset(QUAREL *, void *);
int csgset_bkpt(QUAREL *, void *);
int kosseg(QUAREL *, void *);
int cosseg(QUAREL *, void *);

}  // extern "C"
