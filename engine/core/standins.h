// Entry points of subsystems that are not built yet. Each has a minimal
// stand-in in standins.cpp that the owning subsystem replaces.
#pragma once

#include "quarel.h"
// Built: close_all_files and remove_tmpfiles, still reached through here.
#include "engine/core/files.h"
#include "engine/core/tmpfiles.h"
// Built: the plug-in module loader and static collections, still reached
// through here.
#include "engine/core/modules.h"
// Built: the null real-time audio and MIDI modules, still reached through
// here.
#include "io/rtnull.h"
// Built: the text graph routines of the default record, still reached
// through here.
#include "io/graphs.h"
// Built: rlsmemfiles, still reached through here.
#include "io/memfiles.h"
// Built: the main opcode table and the core opcodes' conversion tables,
// still reached through here.
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
// Built: "--strset" (strset_option), still reached through here.
#include "opcodes/core/strings.h"
// Built: the host callback list and its dispatcher, still reached through
// here; quarelNotifyFileOpened is in quarel.h.
#include "engine/core/host_api.h"
// Built: the performance start and end (musmon, quarelCleanup,
// print_benchmark_info), still reached through here; quarelCleanup is in
// quarel.h.
#include "engine/performance/kperf.h"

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
// MIDI output device and file
void openMIDIout(QUAREL *);
// barrier of the performance threads, stored in *barrier; 0 on success
int qlp_barrier_alloc(QUAREL *, void **barrier, int threadCount);
// weights and graph setup of parallel performance
void qlp_parallel_compute_spec_setup(QUAREL *);
// body of a performance worker thread; the argument is the engine
uintptr_t kperfThread(void *engine);
}

// Reached by the performance (declared in engine/performance/kperf.h):
// remote events.
