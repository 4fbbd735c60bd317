// Multiply-accumulate mixers (maca, mac), shared processor clocks
// (clockon, clockoff, readclock) and instrument control (mute, active,
// cpuprc, maxalloc, p).
#pragma once

#include "quarel.h"

#include <cstdint>

namespace quarel {
// Declares the state blocks and entry points for the mixers, clocks, instrument settings and
// p-field readers. Each block begins with the instance header, followed by argument pointers and
// then any values kept between calls. ClockCounters is the exception: it is one shared record to
// which the clock blocks hold cached pointers.
inline constexpr int kMacArgs = 1999;
inline constexpr int kClockCount = 33;
}

struct MacState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *args[quarel::kMacArgs];
};

struct ClockCounters {
    TimerStruct timer;
    // Negative or partial while the clock runs, since the start time has been subtracted but no
    // stop time added.
    double elapsed[quarel::kClockCount];
    int32_t running[quarel::kClockCount];
};

struct ClockState {
    OpcodeInstanceHeader h;
    MYFLT *clock;
    // Null until the first use finds or creates the shared record.
    ClockCounters *counters;
    int32_t clockIndex;
};

struct ClockReadState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *clock;
    ClockCounters *counters;
};

struct MuteState {
    OpcodeInstanceHeader h;
    MYFLT *instrument, *flag;
};

struct ActiveState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *instrument, *startedFlag, *noReleaseFlag;
    int32_t named;  // a name resolved at init to `number`
    int32_t number;
};

struct InstrumentSettingState {
    OpcodeInstanceHeader h;
    MYFLT *instrument, *value;
};

struct PfieldState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *index;
    // Filled at init and indexed from 1; slot 0 is left unset.
    AuxChunk savedPfields;
    int32_t savedCount;
};

extern "C" {
int macset(QUAREL *, void *);
int maca(QUAREL *, void *);
int mac(QUAREL *, void *);
int clockset(QUAREL *, void *);
int clockon(QUAREL *, void *);
int clockoff(QUAREL *, void *);
int clockread(QUAREL *, void *);
int mute_inst(QUAREL *, void *);
int instcount(QUAREL *, void *);
int instcount_set(QUAREL *, void *);
int instcount_k(QUAREL *, void *);
int cpuperc(QUAREL *, void *);
int maxalloc(QUAREL *, void *);
int pfun(QUAREL *, void *);
int pfunk_init(QUAREL *, void *);
int pfunk(QUAREL *, void *);
}
