// Entry points of subsystems that are not built yet. Each has a minimal
// stand-in in standins.cpp that the owning subsystem replaces.
#pragma once

#include "quarel.h"

extern "C" {
// performance end
QL_API int quarelCleanup(QUAREL *);
// plug-in modules and static collections
int quarelInitStaticModules(QUAREL *);
int quarelLoadModules(QUAREL *);
int quarelDestroyModules(QUAREL *);
int quarelLoadAllPluginOpcodes(QUAREL *);
// open files and temporary files
void close_all_files(QUAREL *);
void remove_tmpfiles(QUAREL *);
// first translator state
void tranRESET(QUAREL *);
// spectral file handles
void pvsys_release(QUAREL *);
// memory-loaded files
void rlsmemfiles(QUAREL *);
// conversion tables of the core opcodes
void quarel_aops_init_tables(QUAREL *);
// text graphs
void MakeAscii(QUAREL *, GraphWindow *, const char *name);
void DrawAscii(QUAREL *, GraphWindow *);
void KillAscii(QUAREL *, GraphWindow *);
// score processing callback
int qlscore_(QUAREL *);
// host callback dispatch
int quarel_host_callback_dispatch(QUAREL *, void *data, unsigned int type);
}

namespace quarel {
void install_null_rtaudio(QUAREL *);
void install_null_rtmidi(MidiIoState *);
void clear_xyin_window(XyInputWindow *);
void free_host_callbacks(QUAREL *);
}  // namespace quarel
