// What the core calls of the subsystems above it (audio and file I/O, the
// function tables, the opcode families): the routines that fill the default
// record's function table and devices, the main opcode table and a few
// start-up and option hooks. Declared here so that the core includes none
// of their headers; each defining file includes this one, so a
// declaration that drifts from its definition does not compile.
#pragma once

#include "quarel.h"

extern "C" {

// The first translator (engine/compiler/otran.cpp): its state is reset with
// the engine; otran leaves through the fatal-error jump on failure.
void tranRESET(QUAREL *);
void otran(QUAREL *);

// Sound-file types and sample formats (io/sndfile_types.h).
int type2qlfiletype(int type, int format);
int sftype2qlfiletype(int sfFormat);
int sfsampsize(int format);
const char *type2string(int type);
const char *getstrformat(int format);
// The sample format a file type is written with when none is chosen.
int default_sample_format(int type);

// Sound-file input (io/sndfile_read.h).
void *sndgetset(QUAREL *engine, SoundFileInput *input);
int getsndin(QUAREL *engine, void *soundFile, MYFLT *destination, int count, SoundFileInput *input);

// Memory-loaded data and sound files (io/memfiles.h): the function-table
// services, and the release of data files at reset.
LoadedFile *ldmemfile(QUAREL *engine, const char *name);
LoadedFile *ldmemfile2(QUAREL *engine, const char *name, int fileTypeCode);
LoadedFile *ldmemfile2withCB(QUAREL *engine, const char *name, int fileTypeCode,
                             QuarelLoadedFileRoutine callback);
void rlsmemfiles(QUAREL *engine);
LoadedSoundFile *quarelLoadSoundFile(QUAREL *engine, const char *name, void *sfInfo);

// Graph displays (io/graphs.h): the routine chooser run at performance
// start and the character graphs of the default record.
void dispinit(QUAREL *);
void MakeAscii(QUAREL *, GraphWindow *, const char *name);
void DrawAscii(QUAREL *, GraphWindow *);
void KillAscii(QUAREL *, GraphWindow *);

// MIDI output device and file, opened by the compile driver (io/midi_out.cpp).
void openMIDIout(QUAREL *);

// Named GEN routines linked into the engine (tables/gens.h).
NamedGenEntry *ftest_fgens_init(QUAREL *);

// Core opcodes: the main opcode table (opcodes/core/families.h), the
// function-table services 2^x and x^n and the conversion tables built at
// pre-compilation (opcodes/core/core_ops.h, noise.h), and "--strset"
// (opcodes/core/strings.h).
extern const OpcodeEntry *const opcodlst_1;
MYFLT quarelPow2(QUAREL *q, MYFLT x);
MYFLT intpow(MYFLT x, int n);
void quarel_aops_init_tables(QUAREL *q);
void strset_option(QUAREL *q, const char *text);

}  // extern "C"

namespace quarel {
// The sound output's configuration variables (io/audio_io.h).
void create_sound_output_settings(QUAREL *engine);
// The null real-time audio routines of the default record (io/rtnull.h).
void install_null_rtaudio(QUAREL *engine);
// A new engine's MIDI state (io/midi_state.cpp): zero-filled from the
// engine's allocator, with the null MIDI devices and an empty input ring;
// then the configuration variables that point into it.
MidiIoState *create_midi_state(QUAREL *engine);
void create_midi_cfg(QUAREL *engine, MidiIoState *midi);
}  // namespace quarel
