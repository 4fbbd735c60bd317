// User-defined opcode declarations of the second compiler.
#pragma once

#include "engine/compiler/compiler_state.h"

// 0 registered, -1 invalid name, -2 protected name, -3 invalid type letters.
int add_udo_definition(QUAREL *engine, char *name, char *outtypes, char *intypes);
// Fills the row's type strings, counts, data size and index lists from its
// UserOpcodeInfo; the number of invalid letters.
int parse_udo_argument_types(QUAREL *engine, OpcodeEntry *row);
