// The engine's open-file registry: every file opened by name through the
// engine is a FileHandle on the engine's list until it is closed; reset
// closes what is left.
#pragma once

#include "quarel.h"

#include <sndfile.h>

#include <cstdio>

// One open file (engine allocator, one block with its name).
struct FileHandle {
    FileHandle *next;   // older neighbour in openFileList
    FileHandle *prev;   // newer neighbour, NULL for the newest
    int type;           // the FileOpenType used
    int fd;             // -1 for streams and sound files (libsndfile owns theirs)
    FILE *stream;       // QL_FILE_STREAM only
    SNDFILE *soundFile; // QL_FILE_SOUND_READ and QL_FILE_SOUND_WRITE only
    char *fullName;     // path under which it was opened; in the same block
};

extern "C" {
// Closes every file still on the engine's list (reset).
void close_all_files(QUAREL *engine);
}
