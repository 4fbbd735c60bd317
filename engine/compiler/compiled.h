// Back end of the second orchestra compiler: the working state shared by
// both compilers, user-defined opcode declarations, tree checks, expansion
// of expressions and control flow, and compilation into templates.
#pragma once

#include "engine/compiler/statement.h"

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

inline constexpr int kScalarKind = 1;
inline constexpr int kSpectrumKind = 2;
inline constexpr int kAudioKind = 3;
inline constexpr int kStreamKind = 4;
inline constexpr int kStringKind = 5;

// Working state of the orchestra compilers (engine allocator, zero-filled).
struct CompilerState {
    NameEntry *globalNames[256];
    NameEntry *localNames[256];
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
    int *constantHash;      // 256 bucket heads, then one link per constant slot
    int *typeMaskFound;
    int *typeMaskIn;
    int *typeMaskOut;
    int lgprevdef;
    // Failed opcode declarations of the current parse. The grammar's top rule
    // overwrites syntaxErrorCount with the parser's own count, so these are
    // kept apart and added once the parse is over.
    int udoDeclarationErrors;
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

extern "C" {
// Syntax error of either compiler: "error:  " and the message, counted in
// syntaxErrorCount.
void synterr(QUAREL *engine, const char *format, ...) QL_PRINTF(2, 3);
// The second compiler: preprocess, parse, check, expand and compile
// orchestraText. 0 compiled; 1 parse abandoned, 2 parser stack exhausted,
// 3 syntax errors.
int new_orc_parser(QUAREL *engine);
}

// ---- user-defined opcode declarations ----
// 0 registered, -1 invalid name, -2 protected name, -3 invalid type letters.
int add_udo_definition(QUAREL *engine, char *name, char *outtypes, char *intypes);
// Fills the row's type strings, counts, data size and index lists from its
// UserOpcodeInfo; the number of invalid letters.
int parse_udo_argument_types(QUAREL *engine, OpcodeEntry *row);

// ---- pools, names and argument indexes ----
int pool_numeric_constant(QUAREL *engine, const char *text);
int pool_string_constant(QUAREL *engine, const char *text);
void gblnamset(QUAREL *engine, const char *name);
NameEntry *lclnamset(QUAREL *engine, const char *name);
int global_name_position(QUAREL *engine, const char *name);
int local_name_position(QUAREL *engine, const char *name);
int argument_index(QUAREL *engine, const char *text);
int lgexist(QUAREL *engine, const char *name);
// Frees the entries of the local and global name tables.
void clear_local_names(QUAREL *engine);
void clear_name_tables(QUAREL *engine);

// ---- tree checks and opcode resolution ----
SyntaxTreeNode *verify_tree(QUAREL *engine, SyntaxTreeNode *tree);
char argtyp2(QUAREL *engine, const char *text);
char tree_argtyp(QUAREL *engine, SyntaxTreeNode *node);
char *get_assignment_type(QUAREL *engine, const char *target, SyntaxTreeNode *source);
void handle_polymorphic_opcode(QUAREL *engine, SyntaxTreeNode *statement);
void handle_optional_args(QUAREL *engine, SyntaxTreeNode *statement);

// ---- expression and control-flow expansion ----
SyntaxTreeNode *quarel_orc_expand_expressions(QUAREL *engine, SyntaxTreeNode *list);
SyntaxTreeNode *quarel_orc_optimize(QUAREL *engine, SyntaxTreeNode *list);
SyntaxTreeNode *create_expression(QUAREL *engine, SyntaxTreeNode *node, int line, int locn);
SyntaxTreeNode *create_boolean_expression(QUAREL *engine, SyntaxTreeNode *node, int line,
                                          int locn);
char *create_out_arg(QUAREL *engine, char letter);
char *get_boolean_arg(QUAREL *engine, int controlRate);
char *set_expression_type(QUAREL *engine, char *name, char t1, char t2);
int get_expression_ans_type(const char *name);
SyntaxTreeNode *create_empty_token(QUAREL *engine);
SyntaxTreeNode *create_minus_token(QUAREL *engine);
SyntaxTreeNode *create_opcode_token(QUAREL *engine, const char *name);
SyntaxTreeNode *create_ans_token(QUAREL *engine, const char *name);
SyntaxTreeNode *create_goto_token(QUAREL *engine, const char *booleanName, SyntaxTreeNode *node,
                                  int controlRate);
SyntaxTreeNode *create_simple_goto_token(QUAREL *engine, SyntaxTreeNode *label, int which);
SyntaxTreeNode *create_synthetic_label(QUAREL *engine, long n);
// Counter of the synthetic labels; process-wide, from 300, never reset.
extern long syntheticLabelCount;

// ---- compilation to instrument templates ----
void quarel_orc_compile(QUAREL *engine, SyntaxTreeNode *tree);
InstrumentTemplate *create_instrument0(QUAREL *engine, SyntaxTreeNode *tree);
InstrumentTemplate *create_instrument(QUAREL *engine, SyntaxTreeNode *node);
OpcodeStatement *create_opcode(QUAREL *engine, SyntaxTreeNode *node, InstrumentTemplate *ip);
void set_xincod(QUAREL *engine, StatementText *text, const OpcodeEntry *entry, int line);
void set_xoutcod(QUAREL *engine, StatementText *text, const OpcodeEntry *entry, int line);
void close_instrument(QUAREL *engine, InstrumentTemplate *ip);
void insert_instrtxt(QUAREL *engine, InstrumentTemplate *ip, int number);
UserOpcodeInfo *find_opcode_info(QUAREL *engine, const char *name);
int tree_arg_list_count(SyntaxTreeNode *node);
// Source line of a statement. The grammar gives a node the line counter at
// its reduction, after the line end for an assignment, so an assignment
// takes its target's line.
int statement_line(const SyntaxTreeNode *node);
void register_argument(QUAREL *engine, const char *text, int isInput);
// 0, or -1 after a fatal error (a jump target missing).
int assign_argument_indexes(QUAREL *engine, InstrumentTemplate *ip);
void reset_temporary_counters(QUAREL *engine);


// Highest number a template may stand under: an instance keeps its
// instrument number in 16 bits.
inline constexpr int kMaxTemplateNumber = 32767;
