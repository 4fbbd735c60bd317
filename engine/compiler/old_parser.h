// The first translator ("--old-parser"): a line-based reader of the older
// orchestra dialect that builds the same templates as the default compiler.
// Stages: the reader (comments, macros, includes, conditionals), the line
// splitter, the statement reader, the expression compiler and otran.
#pragma once

#include "engine/compiler/compiler_state.h"
#include "engine/core/name_table.h"

#include <cstdio>

struct OldMacro {
    char *name;
    int argCount;
    char *body;
    OldMacro *next;
    OldMacro *prev;              // newer neighbour in the list, so #undef unlinks at once
    int argCapacity;
    char **argNames;
    // Out of the list (undefined, or its call ended) but kept while an
    // input level still reads its body or its call has not let it go.
    bool detached;
    bool heldByCall;             // an argument macro whose call's body is not done
    int readers;                 // open input levels reading its body
    OldMacro *nextArg;           // the call's next older argument macro
};

struct ReaderInput {
    int16_t isText;
    int argCount;                // argument macros of the call whose body this is
    OldMacro *args;              // the newest of them, linked through nextArg
    OldMacro *oldestArg;
    const char *position;        // next character of a text
    char *fileName;              // full name of an included file
    FILE *stream;
    FileHandle *fileHandle;
    OldMacro *macro;
    int depth;                   // nested expansions and includes that led here
    int line;
    int pushedBackCount;
    char pushedBack[128];
};

struct ReaderConditional {
    ReaderConditional *prev;
    unsigned char inverted;
    unsigned char isElse;
    unsigned char skip;
};

struct IfBlockRecord {
    char elseLabel[32];
    char endifLabel[32];
    int thenKind;                // -1 unknown yet, 0 control-rate, 1 init-time
    IfBlockRecord *prev;
};

struct LabelEntry {
    int line;                    // 0 defined; else the line of the first jump to it
    char *name;
};

struct ExprToken {
    char *text;
    int16_t precedence;
};

struct ExprCall {
    char *opcodeName;            // pooled: function names are user text
    int inputCount;
    char *result;
    char *inputs[3];
};

// Working record of the first translator (engine memory, one per engine).
struct OrchestraReaderState {
    OldMacro *macros;
    quarel::NameTable<OldMacro> macroIndex;  // the macros of the list, by name
    OldMacro *detachedMacros;    // out of the list, not yet released (linked through next)
    int lineBufferSize;
    char *orchestraLines;
    int *lineStarts;             // offsets into orchestraLines; entry after the last is -1
    int lineStartCapacity;
    int lineCount;
    int currentLine;
    // line splitter
    char *splitBuffer;
    int splitUsed;
    int *groupOffsets;           // offsets of the groups in splitBuffer
    char **groups;
    char **savedGroups;
    int groupCapacity;
    int opcodeGroup;
    int lineOpcodeIndex;
    const char *lineOpcodeName;
    int lineLabelCount;
    LabelEntry *labelTable;
    int labelTableCapacity;
    int labelTableCount;
    int *labelIndex;             // entries + 1 by name hash, open-addressed, at most half full
    int labelIndexSize;
    int lgprevdef;
    int foundOpcodeIndex;
    const char *foundOpcodeName;
    ArgumentNameList *emptyArgumentList;
    // reader inputs
    ReaderInput *inputs;
    ReaderInput *currentInput;
    int inputCapacity;
    int inputDepth;
    OldMacro *pendingArgs;       // argument macros of ended calls, still to remove
    OldMacro *oldestPendingArg;  // the last of them, so a call takes them over at once
    int popsEnabled;
    uint64_t expandedBytes;      // macro text expanded in this read, against its bound
    int column;
    int *typeMaskFound;
    int *typeMaskIn;
    int *typeMaskOut;
    int textSize;
    IfBlockRecord *ifStack;
    int elseifPass;
    int labelCounter;
    int elsePass;
    int groupCount;
    int nextGroup;
    int expressionGroup;
    int polishCount;
    int instrumentOpen;
    int instrumentCount;
    int opcodeOpen;
    int opcodeFlags;
    ReaderConditional *conditionals;
    StatementText statementText;
    // expression compiler
    ExprToken *exprTokens;
    int exprTokenCapacity;
    ExprToken **exprPostfix;
    char *exprText;
    size_t exprTextSize;
    ExprCall *exprCalls;
    int exprCallCapacity;
    int exprCallCountMade;       // calls of the last expression, in the order they run
    int exprArgumentOffset;
    int assignFlag;
    int assignType;
    char *assignTarget;
    // working arguments of one statement
    char **workArgs;
    int workArgCapacity;
};

OrchestraReaderState *reader_state(QUAREL *engine);

// ---- reader ----
void rdorchfile(QUAREL *engine);
int get_orchestra_char(QUAREL *engine);
void ungetorchar(QUAREL *engine, int c);
[[noreturn]] void orchestra_reader_error(QUAREL *engine, const char *format, ...)
    QL_PRINTF(2, 3);
// Start of output line n (from 1), or null past the last line.
const char *orchestra_line(OrchestraReaderState *r, int n);

// ---- line splitter ----
int split_statement_line(QUAREL *engine);

// ---- statement reader ----
StatementText *getoptxt(QUAREL *engine, int *init);
char argtyp(QUAREL *engine, const char *text);
void report_located_error(QUAREL *engine, int position, const char *message);
// A counted syntax error of the first translator, on a line of its own.
void old_synterr(QUAREL *engine, const char *format, ...) QL_PRINTF(2, 3);
int lookup_opcode_name(QUAREL *engine, const char *name);
void clear_labels(QUAREL *engine);
void release_line_data(QUAREL *engine);
void make_old_type_masks(QUAREL *engine, OrchestraReaderState *r);

// ---- expression compiler ----
int express(QUAREL *engine, const char *text);

extern "C" {
QL_API FileHandle *fopen_path(QUAREL *engine, FILE **stream, const char *name, const char *base,
                              const char *envList, int scoreFlag);
QL_API void putop(QUAREL *engine, StatementText *text);
}
