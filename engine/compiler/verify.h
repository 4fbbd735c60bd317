// Tree checks between parsing and expansion: constant folding, type
// letters of tree nodes, polymorphic opcode resolution and default optional
// arguments.
#pragma once

#include "engine/compiler/compiler_state.h"

SyntaxTreeNode *verify_tree(QUAREL *engine, SyntaxTreeNode *tree);
char tree_argtyp(QUAREL *engine, SyntaxTreeNode *node);
char *get_assignment_type(QUAREL *engine, const char *target, SyntaxTreeNode *source);
void handle_polymorphic_opcode(QUAREL *engine, SyntaxTreeNode *statement);
void handle_optional_args(QUAREL *engine, SyntaxTreeNode *statement);
