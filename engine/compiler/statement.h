// Compiled orchestra as both compilers leave it and the template loader,
// the instance allocator and the opcodes read it: instrument templates,
// their statements and the encoded argument lists.
#pragma once

#include "quarel.h"

#include <cstdint>

// Argument index encoding. Positive indexes below STRING_INDEX_BASE are
// constants and globals, STRING_INDEX_BASE + 1 + n string constant n; 0 and
// negative indexes are p-fields and locals down to LABEL_INDEX_LIMIT;
// LABEL_INDEX_BASE + n is label n of the template.
inline constexpr int STRING_INDEX_BASE = 0x78000000;
inline constexpr int LABEL_INDEX_BASE = -0x40000000;
inline constexpr int LABEL_INDEX_LIMIT = -0x38000000;

// A count followed by that many pooled argument texts, as written.
struct ArgumentNameList {
    int count;
    char *names[];
};

// A count followed by that many encoded argument indexes.
struct ArgumentIndexList {
    int count;
    int indexes[];
};

struct StatementText {
    int lineNumber;                    // source line; 0 from the second compiler
    int opcodeIndex;                   // row of the opcode registry
    char *opcodeName;                  // pooled copy of the row's name (a label's name)
    ArgumentNameList *inputNames;
    ArgumentNameList *outputNames;
    ArgumentIndexList *inputIndexes;   // into argumentIndexSpace
    ArgumentIndexList *outputIndexes;
    int inputAudioMask;                // bit i: argument i is "a" (0 to 30 only)
    int outputAudioMask;
    int inputStringMask;               // bit i: argument i is "S"
    int outputStringMask;
    char firstInputType;
    char pftype;
};

struct OpcodeStatement {
    OpcodeStatement *nextStatement;
    StatementText text;
};

// One instrument or user-defined opcode body.
struct InstrumentTemplate {
    OpcodeStatement *firstStatement;   // ends with "endin" (index 2) or "endop" (4)
    StatementText instrStatement;      // "instr" with the number as its one input, or none
    int pmax;                          // highest p-field named; at least 3
    int extraPfieldBytes;              // (pmax - 3) * 4, rounded up to 8
    int dependencyFlags;               // OR of the rows' flag words, >> 4 once closed
    int localScalarCount;              // one-word locals, even when wider locals follow
    int localSpectrumCount;            // "w" locals, 11 words each
    int localAudioCount;               // "a" locals, ksmps words each
    int localStreamCount;              // "f" and "t" locals, 13 words each
    int localStringCount;              // "S" locals
    int localFixedSize;                // words of scalars, spectra and streams
    int16_t enabled;                   // 0 mutes the instrument
    int localsSize;                    // bytes of an instance's locals (template loader)
    int opcodeDataSize;                // sum of the rows' data-block sizes
    int *instrumentNumbers;            // numbers it stands under, ended by -1 (loader)
    MYFLT *psetData;                   // p-field defaults of a "pset" statement
    InstrumentInstance *firstInstance;
    InstrumentInstance *lastInstance;
    InstrumentInstance *freeInstances;
    InstrumentTemplate *nextTemplate;
    int activeCount;
    int releasingCount;
    int maxAlloc;                      // 0: no limit
    float cpuLoad;                     // 0: not declared
    UserOpcodeInfo *userOpcode;        // the opcode whose body this is
    char *templateName;                // instrument or opcode name; null when numbered
    int activationCount;
};

// A user-defined opcode: its declaration and the body that runs it.
struct UserOpcodeInfo {
    int instrumentNumber;              // body's instrument number, 0 until set
    char *name;
    const char *inputTypes;            // as declared
    const char *outputTypes;
    int16_t inputCount;
    int16_t outputCount;
    int16_t perfInputCount;            // a, k, f and t inputs
    int16_t perfOutputCount;
    int16_t *inputIndexLists;          // six lists (i, S, a, k, f, t), each ended by -1
    int16_t *outputIndexLists;         // the outputs' six lists, same block
    InstrumentTemplate *bodyTemplate;
    UserOpcodeInfo *next;              // the record registered before this one
};
