// Compiled statements of an orchestra, as both compilers leave them and the
// instance allocator and opcodes read them.
#pragma once

#include "quarel.h"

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

// A user-defined opcode: its declaration and the body that runs it.
struct UserOpcodeInfo {
    int instrumentNumber;              // body's instrument number, 0 until set
    char *name;
    const char *inputTypes;
    const char *outputTypes;
    int16_t inputCount;
    int16_t outputCount;
    int16_t perfInputCount;
    int16_t perfOutputCount;
    int16_t *inputIndexLists;          // six lists (i, S, a, k, f, t), each ended by -1
    int16_t *outputIndexLists;         // the outputs' six lists, same block
    InstrumentTemplate *bodyTemplate;
    UserOpcodeInfo *next;              // the record registered before this one
};
