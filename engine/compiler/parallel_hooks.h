// Hooks through which the grammar feeds the analysis of global-variable use
// for parallel performance.
#pragma once

#include "engine/performance/parallel.h"

struct SyntaxToken;

extern "C" {
// Shared state an opcode touches, from its registry row's thread flags.
void qlp_orc_sa_interlocks(QUAREL *engine, SyntaxToken *opcode);
}
