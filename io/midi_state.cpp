// A new engine's MIDI state, the configuration variables that point into
// it and the host's MIDI device routines it holds.
#include "io/midi_state.h"
#include "io/rtnull.h"
#include "engine/core/engine.h"
#include "engine/core/subsystems.h"

namespace quarel {

// Allocates the engine's MIDI state, exposes two of its fields as configuration variables and
// stores the host's device routines in it. install_null_rtmidi runs at creation, so a routine set
// later replaces what is there. The setters work on q->midiState and drop the routine without any
// report while that is null, so a host has to call them after the state exists. The error text
// lookup also copes with a missing state.
MidiIoState *create_midi_state(QUAREL *q)
{
    auto *midi = static_cast<MidiIoState *>(mcalloc(q, sizeof(MidiIoState)));
    install_null_rtmidi(midi);
    midi->bufferReadPos = midi->bufferWritePos = midi->inputBuffer;
    return midi;
}

void create_midi_cfg(QUAREL *q, MidiIoState *midi)
{
    // Repeats the size of muteTrackPattern in io/midi_state.h; the two must change together.
    int patternSize = 256;
    // Both variables point straight into midi, so it must stay allocated for as long as they are
    // in use.
    quarelCreateConfigurationVariable(
        q, "mute_tracks", midi->muteTrackPattern, QUAREL_CFG_STRING, 0, nullptr, &patternSize,
        "Ignore events (other than tempo changes) in tracks defined by pattern", nullptr);
    quarelCreateConfigurationVariable(
        q, "raw_controller_mode", &midi->rawControllerMode, QUAREL_CFG_BOOLEAN, 0, nullptr, nullptr,
        "Do not handle special MIDI controllers (sustain pedal etc.)", nullptr);
}

}  // namespace quarel

// The MIDI device routines live in the MIDI state, which pre-compilation
// makes; before it there is nothing to set.
QL_API void quarelSetExternalMidiInOpenCallback(QUAREL *q, QuarelMidiInOpenRoutine r)
{
    if (q->midiState)
        q->midiState->inOpen = r;
}
QL_API void quarelSetExternalMidiReadCallback(QUAREL *q, QuarelMidiReadRoutine r)
{
    if (q->midiState)
        q->midiState->read = r;
}
QL_API void quarelSetExternalMidiInCloseCallback(QUAREL *q, QuarelMidiInCloseRoutine r)
{
    if (q->midiState)
        q->midiState->inClose = r;
}
QL_API void quarelSetExternalMidiOutOpenCallback(QUAREL *q, QuarelMidiOutOpenRoutine r)
{
    if (q->midiState)
        q->midiState->outOpen = r;
}
QL_API void quarelSetExternalMidiWriteCallback(QUAREL *q, QuarelMidiWriteRoutine r)
{
    if (q->midiState)
        q->midiState->write = r;
}
QL_API void quarelSetExternalMidiOutCloseCallback(QUAREL *q, QuarelMidiOutCloseRoutine r)
{
    if (q->midiState)
        q->midiState->outClose = r;
}
QL_API void quarelSetExternalMidiErrorStringCallback(QUAREL *q, QuarelMidiErrorStringRoutine r)
{
    if (q->midiState)
        q->midiState->errorString = r;
}

QL_API const char *quarelExternalMidiErrorString(QUAREL *q, int code)
{
    if (q->midiState && q->midiState->errorString) {
        auto routine = q->midiState->errorString;
        // Unlike the other device routines, this one gets only the code and no engine pointer. Its
        // result is passed on unchanged.
        return quarel::foreignCall(q, [&] { return routine(code); });
    }
    return Str("Unknown MIDI error");
}
