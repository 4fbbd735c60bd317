// Temporary files of an engine: fresh files made for the unified-document
// reader, and the list of files that reset removes.
#pragma once

#include "quarel.h"

extern "C" {

// Makes a fresh file "<TMPDIR or /tmp>/quarel-XXXXXX<extension>" (created
// empty, mode 0600, never reopened by name in between) and returns its name
// in `buffer` (204 bytes) or, when that is NULL, in new engine memory. The
// engine keeps a descriptor on the file and removes it at reset if it is
// still the same file. Fatal when no file can be made; NULL then if no API
// entry is active.
char *quarelTmpFileName(QUAREL *engine, char *buffer, const char *extension);

// The same without an engine: "<TMPDIR or /tmp>/quarel-XXXXXX" in `buffer`
// (the directory, 14 more characters and the NUL). The file is created
// and left in place for the caller. NULL when no file could be made.
char *mytmpnam(char *buffer);

// The descriptor the engine keeps on a file made by quarelTmpFileName
// (read-write, at its start), or -1. It stays the engine's: dup it.
int tmpfile_descriptor(QUAREL *engine, const char *name);

// Lists a file for removal at reset (a copy of the name, newest first).
void add_tmpfile(QUAREL *engine, const char *name);

// Removes every listed file and every file made by quarelTmpFileName that
// is still there, and empties the lists (reset).
void remove_tmpfiles(QUAREL *engine);

}  // extern "C"
