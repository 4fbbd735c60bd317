// Tokens of the orchestra language and the lexer that makes them from the
// preprocessor's expanded text.
#pragma once

#include "quarel.h"

#include <cstddef>

// One token: its kind, its own copy of its text and its value. Symbol-table
// entries are chained through `next`; tokens handed to the parser have none.
struct SyntaxToken {
    int type;
    char *lexeme;
    int value;      // INTEGER_TOKEN value; 1024 for functions that read tables
    double fvalue;  // NUMBER_TOKEN value
    SyntaxToken *next;
};

// Working record of one lexer run.
struct LexerState {
    void *scanner;
    int locn;                // location code of the last "#source" marker
    char *extendedString;    // "{{ ... }}" text being collected (platform allocator)
    int extendedLength;
    int extendedCapacity;
    QUAREL *engine;          // for failures inside the scanner machinery
};

struct SyntaxTreeNode;
union QLORC_STYPE;

// Next token kind (0 at the end of the text); stores a token value only for
// the kinds that carry one.
int quarel_orclex(union QLORC_STYPE *value, QUAREL *engine, void *scanner);
// No further input after the text.
int quarel_orcwrap(void *scanner);
// Location code of the last "#source" marker.
int quarel_orcget_locn(void *scanner);
// Scan position: just after the last token read, lookahead included.
char *quarel_orcget_current_pointer(void *scanner);
// First character of the text being scanned.
char *quarel_orcget_buffer_start(void *scanner);
// Line counter of the lexer.
int quarel_orcget_lineno(void *scanner);
// Text of the last token read.
char *quarel_orcget_text(void *scanner);

// Creates the lexer's scanner for `state` and lets it scan `size` bytes of
// `text` in place; the last two of them must be NUL. 0 on success.
int quarel_orclex_begin(QUAREL *engine, LexerState *state, char *text, size_t size);
// Destroys the scanner of `state` and drops an unfinished extended string.
void quarel_orclex_end(LexerState *state);

// Token kinds: the same numbers name the kinds of the syntax tree's nodes.
#include "orc_grammar.tab.hpp"
