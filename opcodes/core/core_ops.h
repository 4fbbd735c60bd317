// Data blocks and shared routines of the assignment, arithmetic, math,
// conversion and audio I/O opcodes.
#pragma once

#include "quarel.h"
#include "opcodes/common/support.h"

#include <cstdint>

// Value of a t variable.
struct VectorVariable {
    int32_t highestIndex;  // elements 0 .. highestIndex
    MYFLT *values;         // engine memory; null until init.t
};

namespace quarel {

// Argument slots of the multiple assignments (=, init).
inline constexpr int kAssignSlots = 24;
// Most arguments of one variadic statement.
inline constexpr int kMaxArgs = kMaxArgumentPointers;
// Output slots of the variadic input opcodes (inch, _in, inx, in32).
inline constexpr int kInputSlots = 40;

struct AssignState {  // =.i, =.k, init.i, init.k, init.a
    OpcodeInstanceHeader h;
    MYFLT *r[kAssignSlots];
    MYFLT *a[kAssignSlots];
};

struct UnaryState {  // result, argument
    OpcodeInstanceHeader h;
    MYFLT *r, *a;
};

struct BinaryState {  // result, first operand, second operand
    OpcodeInstanceHeader h;
    MYFLT *r, *a, *b;
};

struct TernaryState {  // divz: result, dividend, divisor, substitute
    OpcodeInstanceHeader h;
    MYFLT *r, *a, *b, *def;
};

struct CondState {  // :i, :k, :a
    OpcodeInstanceHeader h;
    MYFLT *r, *cond, *a, *b;
};

struct VectorInitState {  // init.t
    OpcodeInstanceHeader h;
    VectorVariable *vector;
    MYFLT *size, *value;
};

struct VectorSetState {  // =.t
    OpcodeInstanceHeader h;
    VectorVariable *vector;
    MYFLT *index, *value;
};

struct VectorGetState {  // ##tabref
    OpcodeInstanceHeader h;
    MYFLT *r;
    VectorVariable *vector;
    MYFLT *index;
};

struct CpsxpchState {  // cpsxpch: pch, divisions, repeat ratio, base
    OpcodeInstanceHeader h;
    MYFLT *r, *pch, *et, *cy, *ref;
};

struct CpstunState {  // cpstun: trigger, index, table; last result kept
    OpcodeInstanceHeader h;
    MYFLT *r, *trigger, *index, *table;
    MYFLT last;
};

struct NoArgState {  // rtclock
    OpcodeInstanceHeader h;
    MYFLT *r;
};

struct InputState {  // in ... in32, _in: outputs only
    OpcodeInstanceHeader h;
    MYFLT *out[kInputSlots];
};

struct InchState {  // inch: outputs, then the channel numbers
    OpcodeInstanceHeader h;
    MYFLT *out[kInputSlots];
    MYFLT *channel[kMaxArgs];
};

struct OutputState {  // out family, outch: inputs only
    OpcodeInstanceHeader h;
    MYFLT *in[kMaxArgs];
};
// Header and argument pointers alone: each statement gets only the room its
// own arguments take and one null pointer after them (when fewer than
// kMaxArgs), so the routines walk them up to that one.
static_assert(sizeof(OutputState) == kArgumentListBlock);

// Truncation toward zero of an argument into int32 (bounded; NaN gives 0).
inline int32_t trunc_to_int(double v) { return trunc_int(v); }

}  // namespace quarel

extern "C" {

// a % b as the orchestra computes it: 0 when b is 0, else fmod(a, |b|).
MYFLT MOD(MYFLT a, MYFLT b);
// Fills an audio output with ksmps copies of its one input value.
int ainit(QUAREL *q, void *data);
// Adds one signal to both channels of stereo frames.
int outs12(QUAREL *q, void *data);

// 2^x at 1/4096-octave resolution, x clamped to [-15, 15].
MYFLT quarelPow2(QUAREL *q, MYFLT x);
// Builds cpsOctTable and pow2Table (once per pre-compilation).
void quarel_aops_init_tables(QUAREL *q);

}  // extern "C"
