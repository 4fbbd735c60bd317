// Data blocks and routines of the flow-control opcodes.
#pragma once

#include "quarel.h"
#include "engine/performance/instance.h"

#include <cstdint>

struct GotoState {  // igoto, kgoto, goto, reinit, rigoto, tigoto
    OpcodeInstanceHeader h;
    LabelBlock *label;
};

struct CondGotoState {  // cigoto, ckgoto, cggoto, cngoto
    OpcodeInstanceHeader h;
    MYFLT *cond;  // boolean word
    LabelBlock *label;
};

struct TimoutState {
    OpcodeInstanceHeader h;
    MYFLT *start, *duration;
    LabelBlock *label;
    int32_t startPeriods;
    int32_t durationPeriods;
};

struct TivalState {
    OpcodeInstanceHeader h;
    MYFLT *r;
};

struct Turnoff2State {
    OpcodeInstanceHeader h;
    MYFLT *instrument;  // a number, or the name's characters for turnoff2.S
    MYFLT *mode, *release;
};

struct LoopState {  // loop_lt, loop_le, loop_gt, loop_ge
    OpcodeInstanceHeader h;
    MYFLT *index, *step, *limit;
    LabelBlock *label;
};

extern "C" {

int igoto(QUAREL *, void *);
int kgoto(QUAREL *, void *);
int icgoto(QUAREL *, void *);
int kcgoto(QUAREL *, void *);
int ingoto(QUAREL *, void *);
int kngoto(QUAREL *, void *);
int timset(QUAREL *, void *);
int timout(QUAREL *, void *);
// Runs the init chain again from the label up to rireturn or the end.
int reinit(QUAREL *, void *);
int rigoto(QUAREL *, void *);
// Does nothing: its address marks where a reinit pass ends.
int rireturn(QUAREL *, void *);
int tigoto(QUAREL *, void *);
int tival(QUAREL *, void *);
int ihold(QUAREL *, void *);
int turnoff(QUAREL *, void *);
int turnoff2k(QUAREL *, void *);
int turnoff2S(QUAREL *, void *);
int loop_l_i(QUAREL *, void *);
int loop_le_i(QUAREL *, void *);
int loop_g_i(QUAREL *, void *);
int loop_ge_i(QUAREL *, void *);
int loop_l_p(QUAREL *, void *);
int loop_le_p(QUAREL *, void *);
int loop_g_p(QUAREL *, void *);
int loop_ge_p(QUAREL *, void *);

}  // extern "C"
