// MIDI channel state and the MIDI message record, as the note starter and
// turn-off read them; they live with the MIDI input manager.
#pragma once

#include "io/midi_state.h"
