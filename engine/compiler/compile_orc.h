// Compilation of the expanded syntax tree into instrument templates: the
// constant and string pools, the argument indexes and the templates.
#pragma once

#include "engine/compiler/compiler_state.h"

// ---- pools and argument indexes ----
// An empty constant pool of 256 floats; then constant 0 is pooled.
void start_constant_pool(QUAREL *engine);
// Frees the pool's hash (the constants stay for the template loader).
void end_constant_pool(QUAREL *engine);
int pool_numeric_constant(QUAREL *engine, const char *text);
int pool_string_constant(QUAREL *engine, const char *text);
int argument_index(QUAREL *engine, const char *text);

// ---- compilation to instrument templates ----
void quarel_orc_compile(QUAREL *engine, SyntaxTreeNode *tree);
InstrumentTemplate *create_instrument0(QUAREL *engine, SyntaxTreeNode *tree);
InstrumentTemplate *create_instrument(QUAREL *engine, SyntaxTreeNode *node);
OpcodeStatement *create_opcode(QUAREL *engine, SyntaxTreeNode *node, InstrumentTemplate *ip);
void set_xincod(QUAREL *engine, StatementText *text, const OpcodeEntry *entry, int line);
// Whether a statement of this opcode whose first output has type letter
// `first` runs the audio routine (as the instance builder chooses).
bool audio_routine_runs(const OpcodeEntry *e, char first);
void set_xoutcod(QUAREL *engine, StatementText *text, const OpcodeEntry *entry, int line);
void close_instrument(QUAREL *engine, InstrumentTemplate *ip);
void insert_instrtxt(QUAREL *engine, InstrumentTemplate *ip, int number);
UserOpcodeInfo *find_opcode_info(QUAREL *engine, const char *name);
void register_argument(QUAREL *engine, const char *text, int isInput);
// 0, or -1 after a fatal error (a jump target missing).
int assign_argument_indexes(QUAREL *engine, InstrumentTemplate *ip);
void reset_temporary_counters(QUAREL *engine);
// The three 256-entry type-bit tables of the argument checks (zero-filled).
void fill_type_masks(int *found, int *in, int *out);

// Steps shared by both compilers once the templates are built.
void settle_rates(QUAREL *engine);
void check_header(QUAREL *engine, InstrumentTemplate *ip0);
void number_opcode_bodies(QUAREL *engine);
void print_pools(QUAREL *engine, CompilerState *st);
void global_layout(QUAREL *engine, CompilerState *st);

// Highest number a template may stand under: an instance keeps its
// instrument number in 16 bits.
inline constexpr int kMaxTemplateNumber = 32767;
