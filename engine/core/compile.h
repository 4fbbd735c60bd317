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

// The configuration variable through which a host says whether it may send
// score events of its own (through the API or its callbacks) while it
// performs; yes by default. A host that sends none, as the quarel program,
// sets it to 0 before the first period: a score without events then ends at
// once when nothing else could bring any.
inline constexpr const char *kHostEventsVariable = "host_events";

// False once the host has said it sends no score events.
bool host_may_send_events(QUAREL *engine);

extern "C" {

// Rebuilds the opcode registry with the main opcode table first, followed
// by every entry registered before (which thus override same-named main
// entries). Fatal when the registry cannot be rebuilt.
void rebuild_opcode_list(QUAREL *engine);

}  // extern "C"
