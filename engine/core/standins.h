// Entry points of subsystems that are not built yet. Each has a minimal
// stand-in in standins.cpp that the owning subsystem replaces.
#pragma once

#include "quarel.h"

namespace quarel {
void clear_xyin_window(XyInputWindow *);
}  // namespace quarel

