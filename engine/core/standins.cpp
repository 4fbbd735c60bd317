// Minimal stand-ins for services whose subsystems are not built yet.
// Each keeps the engine's start-up and reset paths complete; the owning
// subsystem replaces it (and removes it from here) when it lands.
#include "engine/core/standins.h"
#include "engine/core/engine.h"
#include "engine/performance/kperf.h"
#include "engine/score/score.h"

#include <cstdlib>
#include <cstring>

extern "C" {

void pvsys_release(QUAREL *) {}

}  // extern "C"

namespace quarel {

void clear_xyin_window(XyInputWindow *) {}

}  // namespace quarel

extern "C" {

int init_pvsys(QUAREL *) { return 1; }

int qlp_barrier_alloc(QUAREL *q, void **barrier, int threadCount)
{
    if (!barrier || threadCount < 1) {
        quarelDie(q, "%s", Str("Invalid Parameter thread_count must be > 0"));
        return -1;
    }
    *barrier = quarelCreateBarrier(static_cast<unsigned>(threadCount));
    return *barrier ? 0 : -1;
}

void qlp_parallel_compute_spec_setup(QUAREL *) {}

// Meets the other threads once, then ends: there is no performance loop yet.
uintptr_t kperfThread(void *engine)
{
    auto *q = static_cast<QUAREL *>(engine);
    quarelWaitBarrier(q->barrierEnd);
    return 0;
}

}  // extern "C"

