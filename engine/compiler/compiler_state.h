// The working state both orchestra compilers share and every stage below
// the parser reads: the variable name tables, the typing of argument texts
// and, through syntax_errors.h, the syntax-error report. The tree checks,
// the expansion and the compilation all call into it; it calls none of them.
#pragma once

#include "engine/compiler/statement.h"
#include "engine/compiler/syntax_errors.h"

#include <cstring>

struct SyntaxTreeNode;

// A declared variable name (platform allocator). The name is the pooled
// argument text, not a copy.
struct NameEntry {
    const char *name;
    NameEntry *next;     // next entry of the bucket
    int kind;            // 1 scalar, 2 spectrum, 3 audio, 4 stream or vector, 5 string
    int position;        // within its kind, in declaration order
};

// Declared names by hash (entries and buckets: platform allocator). The
// buckets double as the names grow, so a lookup stays short in an
// instrument of a million variables.
struct NameTable {
    NameEntry **buckets;  // `size` heads; none before the first name
    unsigned size;        // a power of two
    unsigned count;
};

inline constexpr int kScalarKind = 1;
inline constexpr int kSpectrumKind = 2;
inline constexpr int kAudioKind = 3;
inline constexpr int kStreamKind = 4;
inline constexpr int kStringKind = 5;

// Working state of the orchestra compilers (engine allocator, zero-filled).
struct CompilerState {
    NameTable globalNames;
    NameTable localNames;
    ArgumentIndexList *emptyIndexList;
    int layoutScalarCount, layoutSpectrumCount, layoutFixedSize, layoutStreamCount,
        layoutStringCount, layoutAudioCount;
    int nextLocalStream, nextLocalScalar, nextLocalSpectrum, nextLocalAudio, nextLocalString;
    int nextGlobalScalar, nextGlobalStream, nextGlobalAudio, nextGlobalString;
    int globalFixedSize, globalScalarCountRounded, globalAudioCount, globalStringCount;
    int *nextArgIndex;
    int *argIndexLimit;
    int currentPmax;
    char **stringConstants;
    int poolcount;
    int strpool_cnt;
    int argIndexSpaceSize;
    int constantCapacity;
    // Constants by hash: constantBuckets heads, then one link per constant
    // slot; an entry holds a constant's index + 1, 0 ends a chain. The heads
    // double as the pool grows.
    int *constantHash;
    int constantBuckets;
    int *typeMaskFound;
    int *typeMaskIn;
    int *typeMaskOut;
    int lgprevdef;
    // Failed opcode declarations of the current parse. The grammar's top rule
    // overwrites syntaxErrorCount with the parser's own count, so these are
    // kept apart and added once the parse is over.
    int udoDeclarationErrors;
    // The user-defined opcode whose body is being compiled; null elsewhere.
    UserOpcodeInfo *currentOpcode;
    // String constants by hash: string numbers + 1, open-addressed, at most
    // half full; rebuilt from stringConstants when a compile starts anew.
    int *stringIndex;
    int stringIndexSize;
    LineMessages lineMessages;
};

// Argument texts: a numeric constant ("0dbfs" is a name), and a p-field: "p"
// or "P" followed by an integer >= 0 as "%d" reads it ("p3x" is p3).
inline bool is_numeric_text(const char *s)
{
    if (!s)
        return false;
    char c = s[0];
    if ((c >= '1' && c <= '9') || c == '+' || c == '-' || c == '.')
        return true;
    return c == '0' && std::strcmp(s, "0dbfs") != 0;
}

inline bool pfield_number(const char *s, long long *n)
{
    if (!s || (s[0] != 'p' && s[0] != 'P'))
        return false;
    const char *p = s + 1;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        if (v < (1LL << 40))
            v = v * 10 + (*p - '0');
    if (negative && v > 0)
        return false;
    *n = v;
    return true;
}

// The engine's CompilerState, made when absent.
CompilerState *compiler_state(QUAREL *engine);

// Float slots taken by a spectral-data ("w") and a spectral-stream ("f")
// variable: their records hold pointers, so both are sized for the 64-bit
// layout and kept even so that every record stays 8-byte aligned.
inline constexpr int kSpectrumWords = 16;
inline constexpr int kStreamWords = 16;

// ---- names ----
void gblnamset(QUAREL *engine, const char *name);
NameEntry *lclnamset(QUAREL *engine, const char *name);
int global_name_position(QUAREL *engine, const char *name);
int local_name_position(QUAREL *engine, const char *name);
int lgexist(QUAREL *engine, const char *name);
// The entry of `name` in a name table, or null.
NameEntry *find_name(const NameTable &table, const char *name);
// Frees the entries of the local and global name tables.
void clear_local_names(QUAREL *engine);
void clear_name_tables(QUAREL *engine);

// ---- argument texts and tree nodes ----
// Type letter of an argument text; records in lgprevdef whether the name
// is declared.
char argtyp2(QUAREL *engine, const char *text);
int tree_arg_list_count(SyntaxTreeNode *node);
// Source line of a statement. The grammar gives a node the line counter at
// its reduction, after the line end for an assignment, so an assignment
// takes its target's line.
int statement_line(const SyntaxTreeNode *node);
