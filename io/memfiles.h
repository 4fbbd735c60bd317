// Files loaded whole at init time and shared by name: data files as bytes
// (released at a section end with no active note, and at reset) and sound
// files as floats (kept until reset).
#pragma once

#include "quarel.h"

extern "C" {

LoadedFile *ldmemfile(QUAREL *engine, const char *name);
LoadedFile *ldmemfile2(QUAREL *engine, const char *name, int fileTypeCode);
// The callback, when given, runs once on the freshly loaded bytes; non-zero
// refuses the file.
LoadedFile *ldmemfile2withCB(QUAREL *engine, const char *name, int fileTypeCode,
                             QuarelLoadedFileRoutine callback);
// Frees every loaded data file.
void rlsmemfiles(QUAREL *engine);
// 0, or -1 when no data file has that name.
int delete_memfile(QUAREL *engine, const char *name);
// `sfInfo` (an SF_INFO, optional) describes a headerless file, and is
// refilled from the cache on a hit.
LoadedSoundFile *quarelLoadSoundFile(QUAREL *engine, const char *name, void *sfInfo);

}  // extern "C"
