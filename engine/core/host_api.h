// Host API: the typed host callback list and the reset and deinit callback
// records. The exported accessors and setters are declared in quarel.h.
#pragma once

#include "quarel.h"

// One typed host callback (platform allocator, newest first).
struct HostCallbackEntry {
    int typeMask;                 // 1, 2 or 3; -1 for every type
    HostCallbackEntry *next;
    void *userData;
    QuarelHostCallback routine;
};

// One routine run at reset (platform allocator, newest first).
struct ResetCallbackEntry {
    void *userData;
    QuarelResetRoutine routine;
    ResetCallbackEntry *next;
};

// One routine run when an instance is deactivated (platform allocator,
// newest first on the instance's deinitList).
struct DeinitCallbackEntry {
    void *dataBlock;
    QuarelDeinitRoutine routine;
    DeinitCallbackEntry *next;
};

extern "C" {

// Default hostCallbackDispatcher: 1 when no routine took the data,
// otherwise the first result of 0 or less.
int quarel_host_callback_dispatch(QUAREL *engine, void *data, unsigned int type);

}  // extern "C"

namespace quarel {

// Frees the typed host callback list (at destruction; reset keeps it).
void free_host_callbacks(QUAREL *engine);

}  // namespace quarel
