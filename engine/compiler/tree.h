// Syntax tree of an orchestra as the grammar builds it and the later stages
// check, expand and compile it.
#pragma once

#include "engine/compiler/lexer.h"

struct SyntaxTreeNode {
    int type;              // token kind; single-character operators carry their code
    SyntaxToken *value;    // token the node stands for; none for inner nodes
    int rate;              // -1, or '+' on an instrument name written "+name"
    int len;               // 2 for an inner node, 0 for a leaf
    int line;
    int locn;
    SyntaxTreeNode *left;
    SyntaxTreeNode *right;
    SyntaxTreeNode *next;  // following node of the same list
};

// Inner node without a value.
SyntaxTreeNode *make_node(QUAREL *engine, int line, int locn, int type, SyntaxTreeNode *left,
                          SyntaxTreeNode *right);
// Leaf standing for `token`.
SyntaxTreeNode *make_leaf(QUAREL *engine, int line, int locn, int type, SyntaxToken *token);
// Links `b` after the last node of `a`'s next chain; returns the list.
SyntaxTreeNode *appendToTree(SyntaxTreeNode *a, SyntaxTreeNode *b);

// Lists the grammar builds (SyntaxTreeList, with the token kinds): the list that `first` and the nodes following it make.
SyntaxTreeList tree_list(SyntaxTreeNode *first);
// Links `b` and the nodes following it after the list's last node.
SyntaxTreeList tree_list_append(SyntaxTreeList list, SyntaxTreeNode *b);

// The parser's trace switch; process-wide.
extern int orcDebug;

// Parses the whole token stream of the scanner: 0 accepted (syntax errors
// the grammar recovered from included), 1 abandoned, 2 stack exhausted.
int quarel_orcparse(LexerState *state, void *scanner, QUAREL *engine, SyntaxTreeNode *root);
// Prints a syntax error with an excerpt of the offending line.
void quarel_orcerror(LexerState *state, void *scanner, QUAREL *engine, SyntaxTreeNode *root,
                     const char *message);
