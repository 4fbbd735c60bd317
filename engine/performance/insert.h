// Starting notes on instrument instances and ending them: score, real-time,
// MIDI and opcode-started notes, the timed turn-off list and release.
// xturnoff, xturnoff_now and infoff are exported (quarel.h).
#pragma once

#include "quarel.h"

struct MidiInputEvent;

extern "C" {

// Activates instrument 0 and runs its init pass once; the init error count.
int init0(QUAREL *engine);

// Starts a score or real-time note: 0 (started or refused with a warning),
// 1 (the instrument needs MIDI data) or the init error count.
int insert(QUAREL *engine, int insno, EventBlock *event);

// Starts a MIDI note: 0 or the init error count.
int MIDIinsert(QUAREL *engine, int insno, MidiChannelState *channel,
               MidiInputEvent *message);

// Starts a note at once from an opcode; null when refused, failed or ended
// at once. `values` holds `count` pointers for p4 onwards.
InstrumentInstance *insert_event(QUAREL *engine, MYFLT p1, MYFLT p2, MYFLT p3, int count,
                                 MYFLT **values, int midi);

// Puts a note on the timed turn-off list; a note already due ends now.
void schedofftim(QUAREL *engine, InstrumentInstance *ip);
// Holds the note until it is turned off (no off time).
void hold_note(QUAREL *engine, InstrumentInstance *ip);

// End every timed note whose off beat or off time is at or before `x`.
void beatexpire(QUAREL *engine, double x);
void timexpire(QUAREL *engine, double x);

// Begins the release phase.
void start_release(QUAREL *engine, InstrumentInstance *ip);

}  // extern "C"
