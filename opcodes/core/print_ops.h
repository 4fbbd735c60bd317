// Timing and printing opcodes: timek, times, timeinstk, timeinsts, peak,
// printk, printks, prints, printk2.
#pragma once

#include "quarel.h"

#include <cstddef>
#include <cstdint>

namespace quarel {

// Most values of one printks or prints statement.
inline constexpr int kPrintArgs = 1999;
// Size of the converted text and of one formatted line, terminator included.
inline constexpr size_t kPrintTextSize = 8192;

}  // namespace quarel

struct TimeState {  // timek, times
    OpcodeInstanceHeader h;
    MYFLT *out;
};

struct InstimState {  // timeinstk, timeinsts
    OpcodeInstanceHeader h;
    MYFLT *out;
    int32_t start;  // kcounter at the note's init
};

struct PeakState {
    OpcodeInstanceHeader h;
    MYFLT *out;  // the running peak
    MYFLT *in;
};

struct PrintkState {
    OpcodeInstanceHeader h;
    MYFLT *interval, *value, *spaces;
    MYFLT startTime;  // seconds
    MYFLT every;      // at least one control period
    int32_t spaceCount;
    int32_t printed;      // intervals printed so far; -1 before the first
    int32_t initialised;  // -1 after init
};

struct PrintksState {
    OpcodeInstanceHeader h;
    MYFLT *text;  // a string, or the event's string marker
    MYFLT *interval;
    MYFLT *values[quarel::kPrintArgs];
    MYFLT startTime;
    MYFLT every;
    int32_t printed;
    int32_t initialised;
    char converted[quarel::kPrintTextSize];
};

struct PrintsState {
    OpcodeInstanceHeader h;
    MYFLT *text;
    MYFLT *values[quarel::kPrintArgs];
};

struct Printk2State {
    OpcodeInstanceHeader h;
    MYFLT *value, *spaces;
    MYFLT last;  // -1.12123e35 after init, so the first period prints
    int32_t spaceCount;
};

// Formats the converted text with the values into `out` (kPrintTextSize
// bytes, always terminated): one value per % conversion, the last one
// repeated, 0 when there is none.
void sprints(char *out, const char *text, MYFLT *const *values, int count);

extern "C" {

int timek(QUAREL *, void *);
int timesr(QUAREL *, void *);
int instimset(QUAREL *, void *);
int instimek(QUAREL *, void *);
int instimes(QUAREL *, void *);
int peakk(QUAREL *, void *);
int peaka(QUAREL *, void *);
int printkset(QUAREL *, void *);
int printk(QUAREL *, void *);
int printksset(QUAREL *, void *);
int printks(QUAREL *, void *);
int printsset(QUAREL *, void *);
int printk2set(QUAREL *, void *);
int printk2(QUAREL *, void *);

}  // extern "C"
