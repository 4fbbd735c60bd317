// Remote events: instruments and MIDI channels assigned to other hosts over
// TCP, and the messages that carry their events.
#pragma once

#include "quarel.h"

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

struct MidiInputEvent;

inline constexpr int kRemoteTableSize = 10;
inline constexpr int kRemoteSendBufferSize = 8040;
inline constexpr int kRemoteDefaultPort = 40002;
inline constexpr int kRemoteAll = -99;
// Message kinds on the wire.
inline constexpr int kRemoteScoreEvent = 1;
inline constexpr int kRemoteMidiEvent = 2;
inline constexpr int kRemoteMidiMessage = 3;
inline constexpr int kRemoteHeaderSize = 8;
inline constexpr int kRemoteMidiSize = 16;

struct RemoteOutgoing {
    const void *key;  // the destination argument of the statement that opened it
    int fd;
};

struct RemoteGlobals {
    RemoteOutgoing socksout[kRemoteTableSize];
    int socksin[kRemoteTableSize];
    int insrfd_list[kRemoteTableSize];
    int chnrfd_list[kRemoteTableSize];
    int insrfd_count;
    int chnrfd_count;
    int insrfd[129];
    int chnrfd[17];
    char local_ip[16];
    sockaddr_in connectAddress;
    sockaddr_in listenAddress;
    unsigned char sendBuffer[kRemoteSendBufferSize];
    int remote_port;
    int acceptTimeoutMs;  // how long a destination waits for its source
};

namespace quarel {

// Size of the wire form of a score event of this many p-fields.
inline constexpr size_t remote_score_size(int count) { return 28 + 4 * static_cast<size_t>(count); }
// Writes the wire form of a score event into out (remote_score_size bytes);
// the string argument is never sent.
void encode_score_event(const EventBlock &e, unsigned char *out);
// Writes the 16-byte wire form of a MIDI message of the given kind.
void encode_midi_event(const MidiInputEvent &m, int kind, unsigned char *out);
// Reads the payload of a score-event message (size bytes after the header)
// into e; false when the count does not fit the size. The string argument
// is always left null.
bool decode_score_event(const unsigned char *payload, size_t size, EventBlock &e);

RemoteGlobals *remote_globals(QUAREL *q);

// For every engine of the process from now on: take `address` as this
// host's own (empty: look it up again) and wait at most acceptTimeoutMs
// (0: the default) for a source to connect.
void remote_use_address(const char *address, int acceptTimeoutMs);

}  // namespace quarel

extern "C" {

int remote_init(QUAREL *engine);
int remote_connect(QUAREL *engine, const void *key, const char *address);
int remote_listen(QUAREL *engine, const char *source);
int CLsend(QUAREL *engine, int descriptor, const void *data, int length);
int SVrecv(QUAREL *engine, int descriptor, void *buffer, int size);
int insSendevt(QUAREL *engine, EventBlock *event, int descriptor);
int insGlobevt(QUAREL *engine, EventBlock *event);
int MIDIsendevt(QUAREL *engine, MidiInputEvent *message, int descriptor);
int MIDIsend_msg(QUAREL *engine, MidiInputEvent *message, int descriptor);
int MIDIGlobevt(QUAREL *engine, MidiInputEvent *message);
int MIDIGlob_msg(QUAREL *engine, MidiInputEvent *message);
int *getRemoteSocksIn(QUAREL *engine);
int getRemoteInsRfdCount(QUAREL *engine);
int getRemoteInsRfd(QUAREL *engine, int insno);
int getRemoteChnRfd(QUAREL *engine, int channel);
char remoteID(QUAREL *engine);
void remote_Cleanup(QUAREL *engine);
void remoteRESET(QUAREL *engine);
// Closes incoming connection `index` after a protocol error.
void remote_drop_incoming(QUAREL *engine, int index);

extern const OpcodeEntry remote_rows[];

}  // extern "C"
