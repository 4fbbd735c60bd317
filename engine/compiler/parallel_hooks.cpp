// Placeholders of the parallel-performance analysis hooks: the grammar calls
// them at the right moments, and they record nothing yet.
#include "engine/compiler/parallel_hooks.h"

void qlp_orc_sa_instr_add(QUAREL *, char *) {}
void qlp_orc_sa_instr_add_tree(QUAREL *, SyntaxTreeNode *) {}
void qlp_orc_sa_instr_finalize(QUAREL *) {}
NameSet *qlp_orc_sa_globals_find(QUAREL *, SyntaxTreeNode *) { return nullptr; }
void qlp_orc_sa_global_read_write_add_list(QUAREL *, NameSet *, NameSet *) {}
void qlp_orc_sa_global_read_add_list(QUAREL *, NameSet *) {}
void qlp_orc_sa_interlocks(QUAREL *, SyntaxToken *) {}
void qlp_orc_sa_interlocksf(QUAREL *, int) {}
