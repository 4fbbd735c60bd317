// Hooks through which the grammar feeds the analysis of global-variable use
// for parallel performance. The analysis itself comes later; until then the
// hooks record nothing.
#pragma once

#include "quarel.h"

struct SyntaxToken;
struct SyntaxTreeNode;
struct NameSet;

// A new instrument record for a named instrument of a list.
void qlp_orc_sa_instr_add(QUAREL *engine, char *name);
// One record per element of an instrument list.
void qlp_orc_sa_instr_add_tree(QUAREL *engine, SyntaxTreeNode *list);
// End of an instrument definition.
void qlp_orc_sa_instr_finalize(QUAREL *engine);
// Names of the global variables in a subtree; the caller owns the set.
NameSet *qlp_orc_sa_globals_find(QUAREL *engine, SyntaxTreeNode *node);
// Records one statement; takes ownership of both sets.
void qlp_orc_sa_global_read_write_add_list(QUAREL *engine, NameSet *write, NameSet *read);
// Records the globals a statement only reads; takes ownership of the set.
void qlp_orc_sa_global_read_add_list(QUAREL *engine, NameSet *read);
// Shared state an opcode touches, from its registry row's thread flags.
void qlp_orc_sa_interlocks(QUAREL *engine, SyntaxToken *opcode);
void qlp_orc_sa_interlocksf(QUAREL *engine, int threadFlags);
