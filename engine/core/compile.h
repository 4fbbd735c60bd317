// The compile driver: option passes, option files, the unified document,
// orchestra and score, worker threads and the start of the performance.
// quarelCompile and quarelCompileFromStrings are declared in quarel.h.
#pragma once

#include "quarel.h"

// One extra performance thread (engine memory), on QUAREL::workerThreads
// in start order.
struct WorkerThreadNode {
    WorkerThreadNode *next;
    void *threadId;
};

extern "C" {

// Rebuilds the opcode registry with the main opcode table first, followed
// by every entry registered before (which thus override same-named main
// entries). Fatal when the registry cannot be rebuilt.
void rebuild_opcode_list(QUAREL *engine);

}  // extern "C"
