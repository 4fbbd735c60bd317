// Entry points of subsystems that are not built yet. Each has a minimal
// stand-in in standins.cpp that the owning subsystem replaces.
#pragma once

#include "quarel.h"

extern "C" {
// first translator state
void tranRESET(QUAREL *);
}

namespace quarel {
void clear_xyin_window(XyInputWindow *);
}  // namespace quarel

// Reached by the compile driver.
extern "C" {
// first translator: leaves through the fatal-error jump on failure
void otran(QUAREL *);
}

// Reached by the performance (declared in engine/performance/kperf.h):
// remote events.
