// Minimal stand-ins for services whose subsystems are not built yet.
// Each keeps the engine's start-up and reset paths complete; the owning
// subsystem replaces it (and removes it from here) when it lands.
#include "engine/core/standins.h"
#include "engine/core/engine.h"
#include "engine/performance/kperf.h"
#include "engine/score/score.h"

#include <cstdlib>
#include <cstring>

namespace quarel {

void clear_xyin_window(XyInputWindow *) {}

}  // namespace quarel
