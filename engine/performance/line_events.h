// Line events: score lines read while the performance runs, from the "-L"
// device (standard input, a command's output or a file) or handed in by the
// host, and the event and event_i opcodes.
#pragma once

#include "quarel.h"
#include "engine/score/score.h"

// Bytes of text buffered between two parses.
inline constexpr int kLineBufferSize = 32768;
// Characters of the one string p-field of a line.
inline constexpr int kLineStringMax = 199;

// Per-engine line-event state (engine memory, zero-filled).
struct LineEventState {
    char *writePos;           // end of the text buffered so far
    char *bufferEnd;          // one past lineBuffer
    int stdmode;              // saved status flags of standard input
    int droppingLine;         // skipping to the newline of an over-long line
    EventBlock previousEvent; // last valid "i" line, the reference of "."
    char lineBuffer[kLineBufferSize];
    // Working records of the parser.
    EventBlock event;
    char stringField[kLineStringMax + 1];
};

// Data block of event and event_i: the letter, then up to 1998 p-fields.
struct EventOpcodeCall {
    OpcodeInstanceHeader h;
    MYFLT *args[PMAX + 1];
};

extern "C" {

// Opens the line-input device of the options and registers the reader;
// failures are fatal.
void RTLineset(QUAREL *engine);

// Closes the line-input device and frees the state.
void RTclose(QUAREL *engine);

// Sense-event callback: reads what the device has and queues every
// complete line.
void senseLineEvents(QUAREL *engine, void *userData);

// Routines of event (control rate) and event_i (init).
int eventOpcode(QUAREL *engine, void *dataBlock);
int eventOpcodeI(QUAREL *engine, void *dataBlock);

// Rows of event and event_i for the main opcode table, ended by a null name.
extern const OpcodeEntry line_event_rows[];

}  // extern "C"
