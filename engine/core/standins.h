// Entry points of subsystems that are not built yet. Each has a minimal
// stand-in in standins.cpp that the owning subsystem replaces.
#pragma once

#include "quarel.h"

extern "C" {
// first translator state
void tranRESET(QUAREL *);
// spectral file handles
void pvsys_release(QUAREL *);
}

namespace quarel {
void clear_xyin_window(XyInputWindow *);
}  // namespace quarel

// Reached by the compile driver.
extern "C" {
// spectral file error state
int init_pvsys(QUAREL *);
// first translator: leaves through the fatal-error jump on failure
void otran(QUAREL *);
// barrier of the performance threads, stored in *barrier; 0 on success
int qlp_barrier_alloc(QUAREL *, void **barrier, int threadCount);
// weights and graph setup of parallel performance
void qlp_parallel_compute_spec_setup(QUAREL *);
// body of a performance worker thread; the argument is the engine
uintptr_t kperfThread(void *engine);
}

