// MIDI channel state and the MIDI message record, as the note starter and
// turn-off read them. They belong with the MIDI input manager and move to
// its header when it lands.
#pragma once

#include "quarel.h"

// The MIDI message being parsed or just completed.
struct MidiInputEvent {
    int16_t type;     // status & 0xF0
    int16_t channel;  // 0-based
    int16_t data1;
    int16_t data2;
};

// One of the sixteen per-channel state blocks.
struct MidiChannelState {
    int16_t program;
    int16_t instrument;                   // -1: muted
    int16_t monoMode;
    void *monoBlock;
    InstrumentInstance *keyInstances[128]; // per key, its chain of MIDI notes
    MYFLT polyAftertouch[128];
    MYFLT controllers[136];
    int16_t programMap[128];
    MYFLT aftertouch;
    MYFLT pitchBend;
    MYFLT bendRange;
    int16_t sustainCount;                 // notes held by the sustain pedal
    int16_t sustainPedal;
    int paramMsb;
    int paramLsb;
    int dataEntryEnabled;
};
