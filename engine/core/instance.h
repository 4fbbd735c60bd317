// Internal entries of the instance lifecycle.
#pragma once

#include "quarel.h"

namespace quarel {

// Writes every built service into its function-table slot.
void fill_function_table(QUAREL *defaults);

// The built-in option defaults.
void default_engine_options(EngineOptions *options);

}  // namespace quarel

extern "C" void quarelSetInternalYieldCallback(QUAREL *, QuarelYieldRoutine);
