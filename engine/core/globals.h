// Global variables: named, zero-filled memory blocks owned by one instance,
// through which modules and plug-ins share state.
#pragma once

#include "quarel.h"

// One variable: this header, the name and the memory in one platform
// allocation, name and memory each starting on a 16-byte boundary.
struct GlobalVariable {
    GlobalVariable *next;   // next variable of the same bucket, in creation order
    char *name;
    void *memory;
};

extern "C" {
// Frees every variable and the table; reset calls it.
void quarelDeleteAllGlobalVariables(QUAREL *engine);
}
