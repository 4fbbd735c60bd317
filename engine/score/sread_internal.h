// Score preprocessor internals shared by the sread*.cpp files: the input
// stack, macros, marks, repeats, loops and the text space of the blocks.
#pragma once

#include "engine/core/name_table.h"
#include "engine/score/score.h"

#include <cstdarg>
#include <cstdint>

// Fixed sizes of the score language.
inline constexpr int kSreadMarkCount = 30;        // named sections per run
inline constexpr int kSreadNameSize = 40;         // repeat and loop names, NUL included
inline constexpr int kSreadLoopLevels = 40;       // loop levels 1..39
inline constexpr int kSreadInputStep = 20;        // input stack growth
inline constexpr int kSreadTextInitial = 20480;   // first text space
inline constexpr int kSreadTextStep = 16384;      // limit rounding
inline constexpr int kSreadMargin = 4096;         // room kept behind the soft limit

// Guards against scores that would otherwise recurse or grow without end.
inline constexpr int kSreadMaxInputs = 10000;      // open inputs at once
inline constexpr int kSreadMaxIncludeDepth = 64;   // nested #include files
inline constexpr int kSreadMaxNesting = 200;       // macro calls and [] inside each other
// Macro expansions inside each other, as in the orchestra reader. A body
// that ends in a call has closed before the callee opens, so this counts
// the links of the expansion chain, not open inputs.
inline constexpr int kSreadMaxExpansionDepth = 100;
inline constexpr long kSreadMaxTextSpace = 1L << 30;  // one section's statements
// Text one macro call of the score may expand to, the calls in its
// arguments and its nested expansions and what they include or replay
// counted too: macros that call each other twice over would otherwise
// multiply it without end. Each call written in the score text starts
// afresh, so that loops and repeats may read calls as often as they ask.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Instrumented for fuzzing, reading is far slower: a bomb must still end
// well inside the fuzzer's time limit.
inline constexpr uint64_t kSreadMaxExpandedText = uint64_t{4} << 20;
#else
inline constexpr uint64_t kSreadMaxExpandedText = uint64_t{64} << 20;
#endif
// What one expansion costs beyond its text (an input and a chain link), so
// that a flood of tiny or empty expansions is bounded as well.
inline constexpr uint64_t kSreadExpansionCost = 64;

// A score macro (engine allocator; the body is a Corfile).
struct ScoreMacro {
    char *name;
    int parameterCount;
    Corfile *body;           // positioned at its start when not being read
    ScoreMacro *nextMacro;
    ScoreMacro *previousMacro;  // so that a macro leaves the list at once
    int parameterCapacity;
    char **parameterNames;
    int id;                  // unique within the run; expansion chains name it
    int argumentOf;          // call serial for an argument macro, else 0
    int pendingRemoval;      // its call has ended; removed at the next read
    // the other argument macros of its call, or of the calls whose removal
    // is pending
    ScoreMacro *nextArgument;
    ScoreMacro *previousArgument;
};

// One open input.
struct ScoreInput {
    int16_t isReplay;
    int16_t argumentCount;   // argument macros that end with this input
    Corfile *source;
    ScoreMacro *macro;       // macro whose body this is (reports), or null
    ScoreMacro *arguments;   // the argument macros of the call, linked by nextArgument
    int line;
    int ownsSource;          // free the text at the end, else rewind it (shared macro body)
    int callSerial;          // the call that made this macro body input
    int chain;               // expansion chain this input belongs to, -1 none
    int markIndex;           // mark replayed by this input, -1 none
    int isInclude;
};

// Link of the chain of macro expansions that led to an input: a macro may
// not be expanded again inside its own expansion (it could never end).
struct ScoreExpansion {
    int macroId;
    int parent;
    int depth;  // links from the first call of the chain, this one included
};

struct ScoreMark {
    char *name;        // engine allocator
    int position;      // in the input that was current at the mark
    int line;
    char *text;        // copy of that input's whole text (engine allocator)
};

struct ScoreReaderState {
    // statements and p-fields
    SortBlock *currentBlock;
    SortBlock *previousSameInstrument;
    char *fieldStart;
    char *textEnd;
    int statement;
    int warpedInput;
    int linePosition;
    int lineCount;
    MYFLT previousStart;
    MYFLT clockBase;
    MYFLT warpFactor;
    char *textSpace;
    char *textLimit;
    int characterPosition;

    // input stack: inputs[0] is the base, inputs[inputCount] the current one
    ScoreInput *inputs;
    int inputCapacity;
    int inputCount;
    int includeDepth;

    // macros: the list, newest first, and an index of those a call may
    // find by name (not the arguments of calls that have ended)
    ScoreMacro *macros;
    quarel::NameTable<ScoreMacro> macroIndex;
    ScoreMacro *pendingArguments;  // argument macros of ended calls, to remove
    int removalsEnabled;
    int nextMacroId;
    int callSerial;
    int nesting;                 // macro calls and [] being read inside each other
    int callsOpen;               // macro calls among them
    ScoreExpansion *expansions;  // chains of open expansions
    int expansionCount;
    int expansionCapacity;
    // the call written in the score text that the open expansions come
    // from, and the text it has pushed so far
    ScoreMacro *outerMacro;
    uint64_t expandedBytes;

    // named sections
    ScoreMark marks[kSreadMarkCount];
    int lastMark;

    // repeated sections
    char repeatName[kSreadNameSize];
    int repeatCount;
    int repeatPoint;
    // the input the repeat point lies in, and its place on the stack: a
    // point in an input that has ended cannot be gone back to
    const Corfile *repeatSource;
    int repeatLevel;
    int repeatStep;
    ScoreMacro *repeatMacro;

    // loops
    int loopLevel;
    char loopNames[kSreadLoopLevels][kSreadNameSize];
    int loopCounts[kSreadLoopLevels];
    int loopPoints[kSreadLoopLevels];
    const Corfile *loopSources[kSreadLoopLevels];
    int loopInputLevels[kSreadLoopLevels];
    ScoreMacro *loopMacros[kSreadLoopLevels];
    int loopStep;

    // where a macro call began, for its error reports (null: the current input)
    const char *callMacroName;
    int callLine;

    int resetHookRegistered;
};

namespace sreadint {

ScoreReaderState *state(QUAREL *q);

// messages
void info(QUAREL *q, const char *format, ...) QL_PRINTF(2, 3);
void warning(QUAREL *q, const char *format, ...) QL_PRINTF(2, 3);
[[noreturn]] void fatal(QUAREL *q, const char *format, ...) QL_PRINTF(2, 3);
[[noreturn]] void die(QUAREL *q, const char *format, ...) QL_PRINTF(2, 3);
void location(QUAREL *q);
void flushed(QUAREL *q);  // "remainder of line flushed", and rejected()
// Text of a statement dropped: an error of the run, whose count the host
// reads at its end.
void rejected(QUAREL *q);

// character source
int getscochar(QUAREL *q, int expand);
void ungetscochar(QUAREL *q, int c);
ScoreInput &current(ScoreReaderState *st);
void push_input(QUAREL *q, Corfile *text, int ownsText);
void close_input(QUAREL *q);
void set_position(ScoreInput &in, int position);

// statement-level reader and line skipping
int getstatementchar(QUAREL *q);
void flushline(QUAREL *q);
void directive(QUAREL *q);

// macros
ScoreMacro *add_macro(QUAREL *q, const char *name, const char *body);
void set_macro_body(QUAREL *q, ScoreMacro *m, const char *body);
void remove_macro(QUAREL *q, ScoreMacro *m);
void undefine(QUAREL *q, const char *name);
void undefine_all(QUAREL *q);
void macro_call(QUAREL *q, int originChain);
// Counts text pushed inside a macro expansion (an included file, a replayed
// section) against the bound of its outermost call.
void charge_expansion(QUAREL *q, size_t textBytes);
void install_option_macros(QUAREL *q);

// [] expressions
void expression(QUAREL *q);

// releases everything a run holds except the base text and the text space
void release_run(QUAREL *q);

inline bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_name_char(int c, bool first)
{
    return is_letter(c) || (!first && (is_digit(c) || c == '_'));
}

}  // namespace sreadint
