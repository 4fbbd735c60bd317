// Orchestra preprocessor: comments, continuations, macros, includes and
// conditionals, with "#source"/"#line" markers that keep source locations.
#pragma once

#include "quarel.h"
#include "engine/core/name_table.h"

#include <cstdint>

struct MacroDefinition {
    char *name;
    int argCount;            // > 0 for a macro with arguments
    char *body;
    MacroDefinition *next;
    int argCapacity;         // room in argNames
    char **argNames;
    MacroDefinition *prev;   // the newer neighbour, so that removal needs no walk
    uint32_t argOf;          // argument macro: its call's expansion record + 1; else 0
};

// One open macro expansion or included file.
struct ExpansionRecord {
    int argCount;                     // argument macros to remove at its end
    int line;                         // line counter to restore
    MacroDefinition *firstArgMacro;   // newest argument macro of the call
    bool isMacro;                     // a macro body, not an included file
};

struct ConditionalRecord {
    ConditionalRecord *prev;
    uint8_t isDef;
    uint8_t isElse;
    uint8_t isSkip;
};

inline constexpr int kExpansionStackSize = 100;
inline constexpr int kMaxNestingDepth = 1024;
// Text that macro expansions may produce in one run, nested ones and the
// files they include counted too: macros that call each other twice over
// would otherwise multiply it without end.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Instrumented for fuzzing, scanning is some thirty times slower: a bomb
// must still end well inside the fuzzer's time limit.
inline constexpr uint64_t kMaxExpandedText = uint64_t{4} << 20;
#else
inline constexpr uint64_t kMaxExpandedText = uint64_t{64} << 20;
#endif
// What one expansion costs beyond its text (a scanner buffer of its own),
// so that a flood of tiny or empty expansions is bounded as well.
inline constexpr uint64_t kExpansionCost = 48;

struct PreprocessorState {
    void *scanner;
    MacroDefinition *macros;          // newest first
    ExpansionRecord expansionStack[kExpansionStackSize];
    uint32_t macro_stack_ptr;
    ConditionalRecord *ifdefStack;    // innermost open conditional
    uint8_t isIfndef;
    uint8_t isString;                 // inside a double-quoted string
    uint16_t line;                    // line whose end was last written
    int locn;
    int lastLocn;                     // location last announced with "#source"
    uint16_t depth;                   // 0 for the orchestra text
    uint8_t fileIndexStack[kMaxNestingDepth + 1];
    QUAREL *engine;                   // for failures inside the scanner machinery
    uint64_t expandedBytes;           // text pushed and markers written by macro expansions
    int openMacros;                   // macro bodies being scanned
    char *outerCall;                  // call text of the outermost open macro
    // The macros by name, kept in step with `macros`: its newest record of
    // a name is the first of that name in the list.
    quarel::NameTable<MacroDefinition> macroIndex;
};

// One "--omacro:" option, newest first.
struct OptionMacro;

// Scans the orchestra text to its "#exit", writing the expanded text.
int quarel_prelex(QUAREL *engine, void *scanner);
// Empties the macro list and defines the math-constant macros.
void ql_init_math_constants_macros(QUAREL *engine, PreprocessorState *state);
// Defines or redefines the macros of "--omacro:" options.
void ql_init_omacros(QUAREL *engine, PreprocessorState *state, OptionMacro *list);
// Index of a source file name in sourceFileNames.
uint8_t file_to_int(QUAREL *engine, const char *name);
// Location code of the current nesting.
int make_location(PreprocessorState *state);
// Writes the markers due after a line end of the expanded text.
void quarel_pre_line(Corfile *expanded, void *scanner);
// Debug dump of the state.
void quarel_print_preextra(QUAREL *engine, PreprocessorState *state);

// Creates the preprocessor's scanner with `state` as its state record; the
// first quarel_prelex call scans orchestraText. 0 on success.
int quarel_prelex_begin(QUAREL *engine, PreprocessorState *state);
// Destroys the scanner and every buffer still open.
void quarel_prelex_end(PreprocessorState *state);
// Releases the copies held by sourceFileNames.
void quarel_free_source_file_names(QUAREL *engine);
