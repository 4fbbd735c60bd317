// MIDI output: one sender feeding the host's device callbacks and a
// format-0 standard MIDI file.
#include "engine/performance/parallel.h"
#include "io/midi_state.h"

#include "engine/core/engine.h"
#include "engine/core/subsystems.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

// Sends MIDI messages to the host's output device and records them in a standard MIDI file. The
// channel helpers build a status byte and call send_midi_message, which passes the bytes to the
// write callback and, if there is more than one, to append_event. The struct keeps what must last
// between events: the time reached, the last status and the track's byte count. openMIDIout writes
// a head with a zero length, and quarelCloseMidiOutFile must run to end the track and fill the
// length in.
struct MidiOutputFile {
    FILE *stream;
    FileHandle *fileHandle;
    uint32_t lastTicks;
    int trackBytes;
    unsigned char runningStatus;
};

namespace {

// Must agree with the head in openMIDIout, where 0x19 0x78 is 25 * 256 + 120 = 6520. No tempo
// event is written, so readers assume the default 120 bpm.
constexpr double kTicksPerSecond = 13040.0;  // 6520 per quarter at 120 bpm
constexpr int kMidiFileType = 38;

// Length of the message a status byte starts; 0: not sent.
int message_length(int status)
{
    if (status < 0x80 || (status >= 0xF0 && status < 0xF8))
        return 0;
    if (status >= 0xF8)
        return 1;
    if (status >= 0xC0 && status < 0xE0)
        return 2;
    return 3;
}

// Needs a length of 2 or 3, since bytes[1] is written without a test.
void append_event(QUAREL *q, MidiOutputFile *f, const unsigned char *bytes, int length)
{
    double t = static_cast<double>(q->currentTimeSamples) / q->sr;
    // Messages sent during a period are stamped at its start.
    if (!q->currentInitOpcode && quarel::perf_cursor(q))
        t -= static_cast<double>(q->ksmps) / q->sr;
    // Rounding the absolute time, not each gap, keeps errors from adding up.
    double rounded = std::nearbyint(t * kTicksPerSecond);
    // The file's clock stops at the last tick it can count.
    uint32_t ticks = !(rounded > 0.0)           ? 0u
                     : rounded >= 4294967295.0 ? UINT32_MAX
                                               : static_cast<uint32_t>(rounded);
    // A delta holds 28 bits: a longer gap is caught up by the next events,
    // and the clock never runs back.
    uint32_t delta = ticks > f->lastTicks ? std::min(ticks - f->lastTicks, 0x0FFFFFFFu) : 0u;
    f->lastTicks += delta;

    unsigned char out[8];
    int n = 0;
    // The delta goes out in 7-bit groups, highest first, with the top bit set on all but the last:
    // 200 becomes 0x81 0x48. At most four such bytes and three of message fit in out.
    if (delta >= (1u << 21))
        out[n++] = static_cast<unsigned char>(0x80 | ((delta >> 21) & 0x7F));
    if (delta >= (1u << 14))
        out[n++] = static_cast<unsigned char>(0x80 | ((delta >> 14) & 0x7F));
    if (delta >= (1u << 7))
        out[n++] = static_cast<unsigned char>(0x80 | ((delta >> 7) & 0x7F));
    out[n++] = static_cast<unsigned char>(delta & 0x7F);
    // Running status: a status equal to the previous one is left out of the file.
    if (bytes[0] != f->runningStatus) {
        out[n++] = bytes[0];
        f->runningStatus = bytes[0];
    }
    out[n++] = bytes[1];
    if (length == 3)
        out[n++] = bytes[2];
    f->trackBytes += n;
    // Write errors after the head are not fatal.
    (void) std::fwrite(out, 1, static_cast<size_t>(n), f->stream);
}

}  // namespace

extern "C" {

// Device and file are opened independently, each only if not open yet, so a repeated call opens
// nothing twice.
void openMIDIout(QUAREL *q)
{
    EngineOptions *o = q->options;
    MidiIoState *m = q->midiState;
    if (!m)
        return;
    if (o->midiOutDevice && !m->outputOpen) {
        if (!m->outOpen)
            quarelDie(q, "%s", Str(" *** no callback for opening MIDI output"));
        if (!m->write)
            quarelDie(q, "%s", Str(" *** no callback for writing MIDI data"));
        m->outputOpen = 1;
        int r = m->outOpen(q, &m->outUserData, o->midiOutDevice);
        if (r != 0)
            quarelDie(q, Str(" *** error opening MIDI out device: %d (%s)"), r,
                      quarelExternalMidiErrorString(q, r));
    }
    if (o->midiOutFileName && !m->outputFile) {
        auto *f = static_cast<MidiOutputFile *>(mcalloc(q, sizeof(MidiOutputFile)));
        f->fileHandle = quarelFileOpenWithType(q, &f->stream, QL_FILE_STREAM, o->midiOutFileName,
                                               const_cast<char *>("wb"), nullptr, kMidiFileType, 0);
        if (!f->fileHandle) {
            mfree(q, f);
            quarelDie(q, Str(" *** error opening MIDI out file '%s'"), o->midiOutFileName);
            return;
        }
        // Set before the head is written, so quarelCloseMidiOutFile can still close and free it if
        // that write falls short.
        m->outputFile = f;
        static const unsigned char head[22] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1,
                                               0x19, 0x78, 'M', 'T', 'r', 'k', 0, 0, 0, 0};
        if (std::fwrite(head, 1, sizeof head, f->stream) != sizeof head)
            quarelDie(q, "%s", Str("SHort write in MIDI\n"));
    }
}

void send_midi_message(QUAREL *q, int status, int data1, int data2)
{
    unsigned char bytes[3] = {static_cast<unsigned char>(status), static_cast<unsigned char>(data1),
                              static_cast<unsigned char>(data2)};
    // System exclusive and system common statuses give 0 and are dropped here.
    int length = message_length(bytes[0]);
    if (length == 0)
        return;
    MidiIoState *m = q->midiState;
    if (!m)
        return;
    if (q->options->midiOutDevice && m->write)
        (void) m->write(q, m->outUserData, bytes, length);
    // One-byte realtime messages go to the device only.
    if (m->outputFile && length > 1)
        append_event(q, m->outputFile, bytes, length);
}

// Only the low four bits of channel count, so 16 wraps to 0; the other helpers do the same.
void note_on(QUAREL *q, int channel, int key, int velocity)
{
    send_midi_message(q, 0x90 | (channel & 0x0F), key, velocity);
}

void note_off(QUAREL *q, int channel, int key, int velocity)
{
    send_midi_message(q, 0x80 | (channel & 0x0F), key, velocity);
}

void control_change(QUAREL *q, int channel, int controller, int value)
{
    send_midi_message(q, 0xB0 | (channel & 0x0F), controller, value);
}

void after_touch(QUAREL *q, int channel, int value)
{
    send_midi_message(q, 0xD0 | (channel & 0x0F), value, 0);
}

// The last 0 is filler: message_length gives 2 for this status, so it is not sent.
void program_change(QUAREL *q, int channel, int program)
{
    send_midi_message(q, 0xC0 | (channel & 0x0F), program, 0);
}

// The low seven bits travel first; lsb 0 with msb 64 is the centre, as m_chanmsg reads it.
void pitch_bend(QUAREL *q, int channel, int lsb, int msb)
{
    send_midi_message(q, 0xE0 | (channel & 0x0F), lsb, msb);
}

void poly_after_touch(QUAREL *q, int channel, int key, int value)
{
    send_midi_message(q, 0xA0 | (channel & 0x0F), key, value);
}

void quarelCloseMidiOutFile(QUAREL *q)
{
    MidiIoState *m = q->midiState;
    if (!m || !m->outputFile)
        return;
    MidiOutputFile *f = m->outputFile;
    static const unsigned char endOfTrack[3] = {0xFF, 0x2F, 0x00};
    // Appended before the length is taken, so that its own bytes are counted.
    append_event(q, f, endOfTrack, 3);
    auto len = static_cast<uint32_t>(f->trackBytes);
    // The length is stored high byte first: 300 becomes 0, 0, 1, 44.
    unsigned char size[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                             static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    // The 22-byte head ends with the track length, which therefore starts at offset 18.
    if (std::fseek(f->stream, 18, SEEK_SET) == 0)
        (void) std::fwrite(size, 1, sizeof size, f->stream);
    m->outputFile = nullptr;
    quarelFileClose(q, f->fileHandle);
    mfree(q, f);
}

}  // extern "C"
