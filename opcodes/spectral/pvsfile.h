// Spectral streams to and from PVOC-EX analysis files: the records and
// routines that the basic stream module's table registers.
#pragma once

#include "quarel.h"

#include <cstdint>

namespace quarel {

struct PvsFileWrite {
    OpcodeInstanceHeader h;
    FsigStream *in;
    MYFLT *file;
    int32_t fd;          // -1 while no file is open
    int32_t closeQueued; // a deinit routine will close fd
    AuxChunk frame;
    uint32_t lastSeen;
};

struct PvsDiskIn {
    OpcodeInstanceHeader h;
    FsigStream *out;
    MYFLT *file, *kspeed, *kgain, *ioff, *ichan, *kinterp;
    double position;     // in single-channel frames of the file
    int32_t lastRead;    // the whole position whose frames are buffered
    int32_t channels;
    int32_t channel;     // 0-based
    int32_t fd;
    int32_t closeQueued;
    int32_t elapsed;     // samples since the last output frame
    uint32_t usable;     // single-channel frames minus 1
    AuxChunk buffer;     // two analysis times of every channel
};

int pvsfwrite_init(QUAREL *, void *);
int pvsfwrite(QUAREL *, void *);
int pvsdiskin_init(QUAREL *, void *);
int pvsdiskin(QUAREL *, void *);

}  // namespace quarel
