// The null real-time audio and MIDI modules: the engine's devices when no
// plug-in module has installed its own.
#pragma once

#include "quarel.h"

extern "C" {

// Audio: plays into nothing and records silence, paced by the clock.
int nullPlayOpen(QUAREL *engine, const RealtimeAudioParams *params);
void nullRtPlay(QUAREL *engine, const MYFLT *buffer, int nbytes);
int nullRecordOpen(QUAREL *engine, const RealtimeAudioParams *params);
int nullRtRecord(QUAREL *engine, MYFLT *buffer, int nbytes);
void nullRtClose(QUAREL *engine);

// MIDI: input that never delivers a byte, output that drops everything.
int nullMidiInOpen(QUAREL *engine, void **userData, const char *device);
int nullMidiRead(QUAREL *engine, void *userData, unsigned char *buffer, int size);
int nullMidiOutOpen(QUAREL *engine, void **userData, const char *device);
int nullMidiWrite(QUAREL *engine, void *userData, const unsigned char *bytes, int count);

}  // extern "C"

namespace quarel {
// The defaults of the engine record's five real-time audio routines.
void install_null_rtaudio(QUAREL *engine);
// The MIDI device routines of a new MIDI state.
void install_null_rtmidi(MidiIoState *midi);
}  // namespace quarel
