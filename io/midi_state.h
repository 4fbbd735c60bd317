// MIDI input state of an engine: the device and file byte stream, the
// parser, the message ring, the sixteen channel states and the MIDI file
// reader.
#pragma once

#include "quarel.h"

#include <cstdint>

// The MIDI message being parsed or just completed.
struct MidiInputEvent {
    int16_t type;     // status & 0xF0; 255 with data1 47: end of a MIDI track
    int16_t channel;  // 0-based
    int16_t data1;
    int16_t data2;
};

// One received message as the ring-reading opcodes see it.
struct MidiRingMessage {
    unsigned char status;  // type | channel
    unsigned char data1;
    unsigned char data2;   // 0 for one-byte messages
    unsigned char unused;
};

struct MidiFileReader;
struct MidiOutputFile;

constexpr int kMidiRingSize = 1024;
constexpr int kMidiInputBufferSize = 4096;

struct MidiIoState {
    MidiInputEvent *currentEvent;  // made by MidiOpen
    int inSysex;
    int outputOpen;
    int ringIndex;
    MidiRingMessage ring[kMidiRingSize];
    int (*inOpen)(QUAREL *, void **userData, const char *device);
    int (*read)(QUAREL *, void *userData, unsigned char *buf, int size);
    int (*inClose)(QUAREL *, void *userData);
    int (*outOpen)(QUAREL *, void **userData, const char *device);
    int (*write)(QUAREL *, void *userData, const unsigned char *buf, int count);
    int (*outClose)(QUAREL *, void *userData);
    const char *(*errorString)(int code);
    void *inUserData;
    void *outUserData;
    MidiFileReader *fileReader;  // null when no MIDI file plays
    MidiOutputFile *outputFile;
    int rawControllerMode;       // "raw_controller_mode"
    char muteTrackPattern[256];  // "mute_tracks"
    unsigned char inputBuffer[kMidiInputBufferSize];
    unsigned char *bufferReadPos;   // next unparsed byte
    unsigned char *bufferWritePos;  // end of the valid bytes
    int16_t bytesNeeded;
    int16_t bytesReceived;
};

// One of the sixteen per-channel state blocks.
struct MidiChannelState {
    int16_t program;
    int16_t instrument;                   // -1: muted
    int16_t monoMode;
    void *monoBlock;
    InstrumentInstance *keyInstances[128]; // per key, its chain of MIDI notes
    MYFLT polyAftertouch[128];
    MYFLT controllers[136];               // 128..135: NRPN data entry slots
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

// The MIDI input file, all of it in memory.
struct MidiFileEvent {
    uint32_t time;  // ticks while reading, then control periods
    unsigned char status;
    unsigned char data1;
    unsigned char data2;
    unsigned char unused;
};

#pragma pack(push, 1)
struct MidiTempoEntry {
    int32_t time;
    double tempo;  // beats per minute
};
#pragma pack(pop)

struct MidiFileReader {
    double timeCode;  // > 0 ticks per quarter; < 0 minus ticks per second
    int endTime;
    int eventCount;
    int eventCapacity;
    int tempoCount;
    int tempoCapacity;
    MidiFileEvent *events;
    MidiTempoEntry *tempos;
    double currentTempo;
    int eventIndex;
    int tempoIndex;
};

static_assert(sizeof(MidiFileEvent) == 8);
static_assert(sizeof(MidiTempoEntry) == 12);

extern "C" {
void m_chn_init_all(QUAREL *engine);
void MidiOpen(QUAREL *engine);
int sensMidi(QUAREL *engine);
void MidiClose(QUAREL *engine);
void m_chanmsg(QUAREL *engine, MidiInputEvent *message);
MidiInputEvent *midi_current_event(QUAREL *engine);
void midi_ctl_reset(QUAREL *engine, int16_t channel);
int m_chinsno(QUAREL *engine, int16_t channel, int16_t instrument, int16_t reset);
void midifile_rewind_score(QUAREL *engine);
// Opens the MIDI output device and file the options name.
void openMIDIout(QUAREL *engine);
// The miditempo opcode's rows, for the main opcode table.
extern const OpcodeEntry midi_file_rows[];
int miditempo(QUAREL *engine, void *data);
}

// Data bytes of a fixed-length message with this status; -1 for none.
int midi_message_length(int status);
