// Data blocks and routines of the string opcodes, and the engine's
// numbered string table (strset, strget, "--strset").
#pragma once

#include "quarel.h"

// Value slots of the formatting opcodes.
inline constexpr int kFormatSlots = 64;

struct StrsetState {
    OpcodeInstanceHeader h;
    MYFLT *index;
    char *str;
};

struct StrgetState {
    OpcodeInstanceHeader h;
    char *r;
    MYFLT *index;
};

// Opcodes with a string result and one argument (a string, or for strcpy
// a string or a number).
struct StrUnaryState {  // strcpy, strupper, strlower
    OpcodeInstanceHeader h;
    char *r;
    MYFLT *str;
};

struct StrcatState {
    OpcodeInstanceHeader h;
    char *r;
    char *a, *b;
};

// A number from two strings: strcmp, strindex, strrindex.
struct StrPairState {
    OpcodeInstanceHeader h;
    MYFLT *r;
    char *a, *b;
};

struct SprintfState {
    OpcodeInstanceHeader h;
    char *r;
    char *format;
    MYFLT *values[kFormatSlots];
};

struct PrintfState {  // printf, printf_i
    OpcodeInstanceHeader h;
    char *format;
    MYFLT *trigger;
    MYFLT *values[kFormatSlots];
    MYFLT previousTrigger;
};

struct PutsState {
    OpcodeInstanceHeader h;
    char *str;
    MYFLT *trigger, *noNewlineFlag;
    MYFLT previousTrigger;
    int noNewline;
};

// A number from a string argument: strtod, strtol (string or strset
// index), strlen.
struct StrNumberState {
    OpcodeInstanceHeader h;
    MYFLT *r;
    MYFLT *str;
};

struct StrsubState {
    OpcodeInstanceHeader h;
    char *r;
    char *str;
    MYFLT *start, *end;
};

struct StrcharState {
    OpcodeInstanceHeader h;
    MYFLT *r;
    char *str;
    MYFLT *pos;
};

struct GetcfgState {
    OpcodeInstanceHeader h;
    char *r;
    MYFLT *code;
};

extern "C" {

// "--strsetN=VALUE": `text` is what follows "--strset".
void strset_option(QUAREL *q, const char *text);

int strset_init(QUAREL *, void *);
int strget_init(QUAREL *, void *);
int strcpy_opcode(QUAREL *, void *);
int strcat_opcode(QUAREL *, void *);
int strcmp_opcode(QUAREL *, void *);
int sprintf_opcode(QUAREL *, void *);
int printf_opcode_init(QUAREL *, void *);
int printf_opcode_set(QUAREL *, void *);
int printf_opcode_perf(QUAREL *, void *);
int puts_opcode_init(QUAREL *, void *);
int puts_opcode_perf(QUAREL *, void *);
int strtod_opcode(QUAREL *, void *);
int strtol_opcode(QUAREL *, void *);
int strsub_opcode(QUAREL *, void *);
int strchar_opcode(QUAREL *, void *);
int strlen_opcode(QUAREL *, void *);
int strupper_opcode(QUAREL *, void *);
int strlower_opcode(QUAREL *, void *);
int getcfg_opcode(QUAREL *, void *);
int strindex_opcode(QUAREL *, void *);
int strrindex_opcode(QUAREL *, void *);

}  // extern "C"
