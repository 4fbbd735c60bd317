// The second orchestra compiler: its driver, and the headers of its stages
// for the compile driver and the template loader, which use them all.
// Inside the compiler each stage includes only the stages below it:
// compiler_state.h (working state, name tables, argument typing), udo.h,
// verify.h, expand.h and compile_orc.h.
#pragma once

#include "engine/compiler/compiler_state.h"
#include "engine/compiler/udo.h"
#include "engine/compiler/verify.h"
#include "engine/compiler/expand.h"
#include "engine/compiler/compile_orc.h"

extern "C" {
// The second compiler: preprocess, parse, check, expand and compile
// orchestraText. 0 compiled; 1 parse abandoned, 2 parser stack exhausted,
// 3 syntax errors.
int new_orc_parser(QUAREL *engine);
}
