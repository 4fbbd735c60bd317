// Utilities registry: named entry points that hosts run with an argument
// vector. The exported calls are declared in quarel.h.
#pragma once

#include "quarel.h"

// One registered utility (engine allocator), in registration order on
// QUAREL::utilityList. Entries live until reset.
struct UtilityEntry {
    char *name;
    UtilityEntry *next;
    QuarelUtilityRoutine routine;
    char *description;  // NULL when none
};
