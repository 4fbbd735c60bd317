// Symbol table of the orchestra lexer (every opcode name of the registry and
// the function-style operators) and the constructors of tokens.
#pragma once

#include "engine/compiler/lexer.h"

// Chains of tokens, rebuilt by every init_symbtab; process-wide. 4099 of
// them, chosen by symbol_hash, for the names of an ordinary registry; more
// once an orchestra's own opcodes outnumber them twice over.
extern SyntaxToken **symbolTable;

inline constexpr int kSymbolTableSize = 4099;

// Chain of a name among the first 4099.
unsigned int symbol_hash(const char *name);
// Builds a fresh table from the opcode registry.
void init_symbtab(QUAREL *engine);
// Enters `name` with `kind`, or gives an entered name the new kind.
SyntaxToken *add_token(QUAREL *engine, const char *name, int kind);
SyntaxToken *add_token_with_value(QUAREL *engine, const char *name, int kind, int value);
// The token of an identifier: a copy of its entry, or a new variable token
// typed by its first letters.
SyntaxToken *lookup_token(QUAREL *engine, const char *name);
// T_OPCODE for an opcode with outputs, else T_OPCODE0.
int get_opcode_type(const OpcodeEntry *entry);
// 1 when every character may stand in a user-defined opcode's output or
// input type list.
int isUDOAnsList(const char *text);
int isUDOArgList(const char *text);

SyntaxToken *new_token(QUAREL *engine, int kind);
SyntaxToken *make_token(QUAREL *engine, const char *text);
SyntaxToken *make_string(QUAREL *engine, const char *text);
SyntaxToken *make_label(QUAREL *engine, const char *text);
SyntaxToken *make_int(QUAREL *engine, const char *text);
SyntaxToken *make_num(QUAREL *engine, const char *text);
// INTEGER_TOKEN of an at-sign constant ("@n", or "@@n" with plusOne set).
SyntaxToken *do_at(QUAREL *engine, int plusOne, void *scanner);
