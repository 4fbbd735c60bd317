// Expansion of expressions and structured control flow into opcode calls.
#pragma once

#include "engine/compiler/compiler_state.h"

// The compiler driver calls this after verify_tree, and after inserting locks when it runs in
// parallel. The list returned here replaces the caller's and goes on to quarel_orc_optimize, whose
// own result is then compiled. The create_ functions below build the nodes, labels and argument
// names that such rewriting needs.
SyntaxTreeNode *quarel_orc_expand_expressions(QUAREL *engine, SyntaxTreeNode *list);
// Takes the list that quarel_orc_expand_expressions returned. In a parallel build the weights are
// calculated between the two calls, so they are based on the expanded but not yet optimized list.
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
