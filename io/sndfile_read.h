// Buffered reading of sound files at init time, and the engine's full-scale
// amplitude.
#pragma once

#include "quarel.h"

extern "C" {

// Opens input->fileName (searched on SFDIR;SSDIR) and primes the buffer at
// the skip position. Returns the SNDFILE *, or NULL after an error message.
void *sndgetset(QUAREL *engine, SoundFileInput *input);

// Delivers up to `count` samples (one channel, or all interleaved) on the
// engine's scale; the rest of `destination` is zero-filled. Returns the
// number delivered.
int getsndin(QUAREL *engine, void *soundFile, MYFLT *destination, int count,
             SoundFileInput *input);

// Fills `count` samples from the file; a read error is fatal. Returns what
// the file may still deliver of them.
int readSoundChunk(QUAREL *engine, void *soundFile, MYFLT *destination, int count,
                   SoundFileInput *input);

// Sets zeroDbfs and its reciprocal.
void dbfs_init(QUAREL *engine, MYFLT level);

}  // extern "C"
