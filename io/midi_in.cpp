// MIDI input: the byte parser fed by the device and the MIDI file, the
// message ring, and the sixteen channel states that MIDI notes, controllers
// and opcodes share.
#include "io/midi_state.h"

#include "engine/core/engine.h"
#include "engine/performance/instance.h"
#include "opcodes/common/support.h"

#include <cstring>

namespace {

// Turns raw MIDI bytes into channel state and hands notes to the caller. sensMidi takes bytes from
// a buffer that refill loads from the device and the MIDI file, assembles them in currentEvent and
// logs completed channel messages in a ring. A note ends the call with 2; other messages go to
// m_chanmsg, which updates the MidiChannelState of their channel. m_chn_init_all must have filled
// q->midiChannels before a channel can keep state, and sensMidi reads nothing until currentEvent
// exists, which MidiOpen allocates. MidiClose shuts down input and output alike.
MidiIoState *midi_state(QUAREL *q) { return q->midiState; }

// The range test comes first so that n can index the table; 0 and the -1 of a muted channel count
// as undefined.
bool instrument_defined(QUAREL *q, int n)
{
    return n >= 1 && n <= q->maxInstrumentNumber && q->instrumentTemplates &&
           q->instrumentTemplates[n];
}

// False when there is no MidiIoState, so the usual controller handling then applies.
bool raw_mode(QUAREL *q)
{
    MidiIoState *m = midi_state(q);
    return m && m->rawControllerMode;
}

bool verbose_midi(QUAREL *q) { return (q->options->messageLevel & 7) == 7; }

const char *device_error_text(QUAREL *q, int code)
{
    return quarelExternalMidiErrorString(q, code);
}

// Turns off every pedal-held note of the channel; xturnoff unlinks each
// instance from its key chain and lowers the count.
void release_sustained(QUAREL *q, MidiChannelState *chn)
{
    if (chn->sustainCount > 0) {
        for (int key = 0; key < 128; key++) {
            for (InstrumentInstance *ip = chn->keyInstances[key]; ip;) {
                // Read before xturnoff, which takes ip out of this chain.
                InstrumentInstance *next = ip->nextOverlap;
                if (ip->sustained)
                    xturnoff(q, ip);
                ip = next;
            }
        }
        // A count left after the walk disagrees with the key chains; it is reported, then forced
        // to 0 so that it does not carry over to the next release.
        if (chn->sustainCount)
            quarelMessage(q, Str("sustain count still %d\n"), chn->sustainCount);
    }
    chn->sustainCount = 0;
}

// Walks the key chains of every channel, so controller 123 received on one channel ends the notes
// of all. Sustained and unsustained instances get the same xturnoff call.
void all_notes_off(QUAREL *q)
{
    for (MidiChannelState *chn : q->midiChannels) {
        if (!chn)
            continue;
        for (int key = 0; key < 128; key++) {
            for (InstrumentInstance *ip = chn->keyInstances[key]; ip;) {
                InstrumentInstance *next = ip->nextOverlap;
                xturnoff(q, ip);
                ip = next;
            }
        }
    }
}

// The eight NRPN data slots (MSB 1) by their LSB.
int nrpn_slot(int lsb)
{
    // The position in the list picks the slot: LSB 8 gives 128, 32 gives 131 and 102 gives 135. A
    // longer list also needs a higher bound in midi_ctl_reset.
    static const int lsbs[8] = {8, 9, 10, 32, 33, 99, 100, 102};
    for (int i = 0; i < 8; i++)
        if (lsbs[i] == lsb)
            return 128 + i;
    return -1;
}

// Applies a controller 6 value to the parameter last chosen with controllers 98 to 101. MSB 0 with
// LSB 0 sets the bend range; MSB 1 writes an extra controller slot, centred so that 64 is stored
// as 0 and 0 as -64. Other combinations only print a message.
void data_entry(QUAREL *q, int channel, MidiChannelState *chn, int v)
{
    int msb = chn->paramMsb, lsb = chn->paramLsb;
    if (msb == 0 && lsb == 0) {
        chn->bendRange = static_cast<MYFLT>(v);
    } else if (msb == 1) {
        int slot = nrpn_slot(lsb);
        if (slot < 0)
            quarelMessage(q, Str("unknown NPRN lsb %d\n"), lsb);
        else
            chn->controllers[slot] = static_cast<MYFLT>(v - 64);
    } else if ((msb == 24 || msb == 26 || (msb >= 28 && msb <= 31)) && lsb >= 25 && lsb <= 87) {
        quarelMessage(q, Str("CHAN %d DRUMKEY %d not in keylst, PARAM %d NOT UPDATED\n"),
                      channel + 1, lsb, msb);
    } else {
        quarelMessage(q, Str("unknown drum param nos, msb %d lsb %d\n"), msb, lsb);
    }
}

// m_chanmsg has already checked that c is 0 to 127. Outside raw mode, cases that return do not
// store v in controllers[c]; those that break do.
void control_change(QUAREL *q, int channel, MidiChannelState *chn, int c, int v)
{
    // Raw mode stores the value before any special meaning is looked at, so pedal, reset and data
    // entry do not act here.
    if (raw_mode(q)) {
        chn->controllers[c] = static_cast<MYFLT>(v);
        return;
    }
    if (c >= 111 && c <= 120) {
        if (verbose_midi(q))
            quarelMessage(q, Str("ctrl %d has no exclus list\n"), c);
        return;
    }
    switch (c) {
    case 121:
        midi_ctl_reset(q, static_cast<int16_t>(channel));
        return;
    case 122:
        return;
    case 123:
        all_notes_off(q);
        return;
    case 124:
    case 125:
        quarelMessage(q, Str("chnl mode msg %d not implemented\n"), c);
        return;
    case 126:
        // Allocated only if absent, so a repeated 126 does not leak the earlier block; 127 frees
        // it. Each of the eight 8-byte entries starts with a 16-bit -1.
        if (!chn->monoBlock) {
            auto *block = static_cast<unsigned char *>(mcalloc(q, 64));
            for (int i = 0; i < 8; i++) {
                const int16_t none = -1;
                std::memcpy(block + 8 * i, &none, sizeof none);
            }
            chn->monoBlock = block;
        }
        chn->monoMode = 1;
        return;
    case 127:
        if (chn->monoBlock) {
            mfree(q, chn->monoBlock);
            chn->monoBlock = nullptr;
        }
        chn->monoMode = 0;
        return;
    case 99:
    case 101:
        chn->paramMsb = v;
        return;
    case 98:
    case 100:
        chn->paramLsb = v;
        // Worked out only when the LSB arrives, using the MSB already stored, so the MSB has to
        // come first. 101 = 127 followed by 100 = 127 switches data entry off.
        chn->dataEntryEnabled = !(chn->paramLsb == 127 && chn->paramMsb == 127);
        return;
    case 6:
        // With data entry off, controller 6 is stored like a plain controller.
        if (chn->dataEntryEnabled) {
            data_entry(q, channel, chn, v);
            return;
        }
        break;
    default:
        break;
    }
    chn->controllers[c] = static_cast<MYFLT>(v);
    if (c == 64) {
        // Any value from 1 up holds the pedal down. Only the change from down to up releases
        // notes, so repeated zeros do nothing.
        if (v >= 1) {
            chn->sustainPedal = 1;
        } else if (chn->sustainPedal) {
            chn->sustainPedal = 0;
            release_sustained(q, chn);
        }
    }
}

// Refills the input buffer from the device and the MIDI file: false when
// nothing came.
bool refill(QUAREL *q, MidiIoState *m)
{
    EngineOptions *o = q->options;
    // This discards the buffer's contents, so refill may run only when all bytes are consumed, as
    // sensMidi checks.
    m->bufferReadPos = m->bufferWritePos = m->inputBuffer;
    // The device is polled only while advanceCount is 0; the file read below does not depend on
    // it.
    if (o->midiDeviceInput && q->advanceCount == 0 && m->read) {
        int n = m->read(q, m->inUserData, m->inputBuffer, kMidiInputBufferSize);
        // A negative count is an error code. The write position then stays put, and file data can
        // still follow.
        if (n < 0)
            quarelErrorMsg(q, Str(" *** error reading MIDI device: %d (%s)"), n,
                           device_error_text(q, n));
        else if (n > kMidiInputBufferSize)
            m->bufferWritePos += kMidiInputBufferSize;  // a routine that overstates its count
        else
            m->bufferWritePos += n;
    }
    if (o->midiFileInput) {
        // File bytes go behind the device's and may use only the room that is left.
        int space = static_cast<int>(m->inputBuffer + kMidiInputBufferSize - m->bufferWritePos);
        int n = quarelMIDIFileRead(q, m->bufferWritePos, space);
        if (n > 0)
            m->bufferWritePos += n > space ? space : n;
    }
    return m->bufferWritePos != m->bufferReadPos;
}

}  // namespace

extern "C" {

// Restores a channel's defaults for controller 121, m_chn_init_all and m_chinsno. A channel out of
// range or without state is ignored.
void midi_ctl_reset(QUAREL *q, int16_t channel)
{
    if (channel < 0 || channel > 15 || !q->midiChannels[channel])
        return;
    MidiChannelState *chn = q->midiChannels[channel];
    bool raw = raw_mode(q);
    // Starting at 1 spares controller 0, which only raw mode clears below. The bound takes in the
    // data slots 128 to 135.
    for (int i = 1; i < 136; i++)
        chn->controllers[i] = 0;
    if (raw) {
        chn->controllers[0] = 0;
    } else {
        chn->controllers[7] = 127;
        chn->controllers[8] = 64;
        chn->controllers[10] = 64;
        chn->controllers[11] = 127;
    }
    chn->bendRange = 2;
    chn->dataEntryEnabled = 0;
    chn->aftertouch = 127;
    for (MYFLT &p : chn->polyAftertouch)
        p = 127;
    // Notes held by the pedal end with the reset, except in raw mode, where the count stays as it
    // is.
    if (chn->sustainCount && !raw)
        release_sustained(q, chn);
    chn->sustainPedal = 0;
    chn->pitchBend = 0;
}

// Gives each channel the instrument of its own number if defined, else the lowest defined one,
// else -1 for muted. With only 3 and 5 defined, channels 3 and 5 get their own and the others get
// 3.
void m_chn_init_all(QUAREL *q)
{
    int lowest = 0;
    for (int n = 1; n <= q->maxInstrumentNumber; n++)
        if (instrument_defined(q, n)) {
            lowest = n;
            break;
        }
    EngineOptions *o = q->options;
    bool report = o->midiDeviceInput || o->midiFileInput;
    for (int j = 0; j < 16; j++) {
        auto *chn = static_cast<MidiChannelState *>(mcalloc(q, sizeof(MidiChannelState)));
        // Must be stored before midi_ctl_reset, which looks the channel up here and returns if it
        // is null.
        q->midiChannels[j] = chn;
        int n = instrument_defined(q, j + 1) ? j + 1 : lowest > 0 ? lowest : -1;
        chn->instrument = static_cast<int16_t>(n);
        // -1 marks that no program change has come yet; m_chinsno replays only values from 0 up.
        chn->program = -1;
        midi_ctl_reset(q, static_cast<int16_t>(j));
        // Programs count from 0 and instruments from 1, so program 0 selects instrument 1 by
        // default.
        for (int p = 0; p < 128; p++)
            chn->programMap[p] = static_cast<int16_t>(p + 1);
        if (report) {
            if (n > 0)
                quarelMessage(q, Str("midi channel %d using instr %d\n"), j + 1, n);
            else
                quarelMessage(q, Str("midi channel %d is muted\n"), j + 1);
        }
    }
}

// Does nothing without a MidiIoState. Both callbacks are checked before the device is opened, so
// one that cannot be read is not opened.
void MidiOpen(QUAREL *q)
{
    MidiIoState *m = midi_state(q);
    EngineOptions *o = q->options;
    if (!m)
        return;
    if (!m->currentEvent)
        m->currentEvent = static_cast<MidiInputEvent *>(mcalloc(q, sizeof(MidiInputEvent)));
    m->inSysex = 0;
    if (o->midiDeviceInput) {
        if (!m->inOpen) {
            quarelDie(q, "%s", Str(" *** no callback for opening MIDI input"));
            return;
        }
        if (!m->read) {
            quarelDie(q, "%s", Str(" *** no callback for reading MIDI data"));
            return;
        }
        int r = m->inOpen(q, &m->inUserData, o->midiDevice);
        if (r != 0) {
            quarelDie(q, Str(" *** error opening MIDI in device: %d (%s)"), r,
                      device_error_text(q, r));
            return;
        }
    }
    if (o->midiFileInput && o->midiFileName && *o->midiFileName) {
        if (quarelMIDIFileOpen(q, o->midiFileName) != 0)
            quarelDie(q, "%s", Str("Failed to load MIDI file."));
    }
}

// Holds the finished note after sensMidi returns 2. It is the parser's working record, so use it
// before the next sensMidi call overwrites it.
MidiInputEvent *midi_current_event(QUAREL *q)
{
    MidiIoState *m = midi_state(q);
    return m ? m->currentEvent : nullptr;
}

// Returns 2 when a note is complete and 0 when input runs out. The parser state lives outside the
// call, so a message split across two calls is resumed. A note-on with velocity 0 is passed on as
// type 0x90.
int sensMidi(QUAREL *q)
{
    MidiIoState *m = midi_state(q);
    if (!m || !m->currentEvent)
        return 0;
    MidiInputEvent *e = m->currentEvent;
    for (;;) {
        if (m->bufferReadPos >= m->bufferWritePos && !refill(q, m))
            return 0;
        int b = *m->bufferReadPos++;
        // Realtime bytes may fall inside another message, so they are skipped before any parser
        // state is touched.
        if (b >= 0xF8) {
            if (b == 0xF9 || b == 0xFD)
                quarelMessage(q, Str("undefined sys-realtime msg %x\n"), b);
            continue;
        }
        if (b >= 0xF0) {
            m->inSysex = 0;
            switch (b) {
            case 0xF0:
                m->inSysex = 1;
                break;
            case 0xF1:
            case 0xF3:
            case 0xF2:
                m->bytesNeeded = b == 0xF2 ? 2 : 1;
                e->type = 0xF0;
                // The low three bits, 1 to 3, take the place of a channel; m_chanmsg checks them
                // under type 0xF0.
                e->channel = static_cast<int16_t>(b & 7);
                m->bytesReceived = 0;
                break;
            case 0xF4:
            case 0xF5:
                quarelMessage(q, Str("undefined sys_common msg %x\n"), b);
                // A count this high lets up to 32766 stray data bytes pass without completing a
                // message under the old type.
                m->bytesNeeded = 0x7FFF;
                m->bytesReceived = 0;
                break;
            default:
                break;
            }
            continue;
        }
        if (b >= 0x80) {
            m->inSysex = 0;
            e->type = static_cast<int16_t>(b & 0xF0);
            e->channel = static_cast<int16_t>(b & 0x0F);
            m->bytesReceived = 0;
            int nibble = b >> 4;
            m->bytesNeeded = (nibble == 0xC || nibble == 0xD) ? 1 : 2;
            continue;
        }
        if (m->inSysex)
            continue;
        if (m->bytesReceived == 0)
            e->data1 = static_cast<int16_t>(b);
        else
            e->data2 = static_cast<int16_t>(b);
        if (m->bytesReceived < 0x7FFF)
            m->bytesReceived++;
        if (m->bytesReceived < m->bytesNeeded)
            continue;
        if (e->type != 0xF0) {
            MidiRingMessage &r = m->ring[m->ringIndex];
            r.status = static_cast<unsigned char>(e->type | e->channel);
            r.data1 = static_cast<unsigned char>(e->data1);
            // After a one-byte message the event still holds data2 from an earlier one, so the
            // ring gets 0.
            r.data2 = m->bytesNeeded > 1 ? static_cast<unsigned char>(e->data2) : 0;
            // The mask wraps correctly only if kMidiRingSize is a power of two.
            m->ringIndex = (m->ringIndex + 1) & (kMidiRingSize - 1);
        }
        // Type and bytesNeeded are kept, which gives running status: 90 3C 40 3E 40 yields two
        // note-ons from one status byte.
        m->bytesReceived = 0;
        // Notes must not go on to m_chanmsg, which treats their types as unrecognised.
        if (e->type <= 0x90)
            return 2;
        m_chanmsg(q, e);
    }
}

void m_chanmsg(QUAREL *q, MidiInputEvent *msg)
{
    if (!msg)
        return;
    int channel = msg->channel & 15;
    MidiChannelState *chn = q->midiChannels[channel];
    // Remote hosts send these records as they are: data outside 0..127
    // would index past the channel's tables.
    int d1 = msg->data1, d2 = msg->data2;
    bool inRange = d1 >= 0 && d1 <= 127;
    switch (msg->type) {
    case 0xC0: {
        if (!chn || !inRange)
            return;
        // Remembered even on a muted channel, so that m_chinsno can apply it later. If the mapped
        // instrument is undefined, the current one stays.
        chn->program = static_cast<int16_t>(d1);
        if (chn->instrument > 0) {
            int n = chn->programMap[d1];
            if (n > 0 && instrument_defined(q, n)) {
                chn->instrument = static_cast<int16_t>(n);
                quarelMessage(q, Str("midi channel %d now using instr %d\n"), channel + 1, n);
            }
        }
        return;
    }
    case 0xA0:
        if (chn && inRange)
            chn->polyAftertouch[d1] = static_cast<MYFLT>(d2);
        return;
    case 0xD0:
        if (chn)
            chn->aftertouch = static_cast<MYFLT>(d1);
        return;
    case 0xE0:
        // Joins the two 7-bit halves around the centre and scales to -1 up to just under 1: d2 =
        // 96 with d1 = 0 gives 32 * 128 / 8192 = 0.5.
        if (chn)
            chn->pitchBend = static_cast<MYFLT>((d2 - 64) * 128 + d1) / 8192.0f;
        return;
    case 0xB0:
        if (chn && inRange)
            control_change(q, channel, chn, d1, d2);
        return;
    case 0xF0:
        if (msg->channel < 1 || msg->channel > 3)
            quarelDie(q, Str("unrecognised sys_common type %d"), msg->channel);
        return;
    default:
        quarelDie(q, Str("unrecognised message type %d"), msg->type);
        return;
    }
}

// Assigns an instrument to a zero-based channel; 0 or a negative number mutes it. Errors return
// before any field changes.
int m_chinsno(QUAREL *q, int16_t channel, int16_t instrument, int16_t reset)
{
    if (channel < 0 || channel > 15)
        return quarel::init_error(q, "%s", Str("illegal channel number"));
    MidiChannelState *chn = q->midiChannels[channel];
    if (!chn)
        return quarel::init_error(q, "%s", Str("illegal channel number"));
    if (instrument > 0) {
        if (!instrument_defined(q, instrument)) {
            quarelMessage(q, Str("Insno = %d\n"), instrument);
            return quarel::init_error(q, "%s", Str("unknown instr"));
        }
        chn->instrument = instrument;
        quarelMessage(q, Str("chnl %d using instr %d\n"), channel + 1, instrument);
        // The replayed program can override the instrument just set: with program 4 and the
        // default map, the channel ends on instrument 5 if that is defined.
        if (chn->program >= 0) {
            MidiInputEvent pc{0xC0, channel, chn->program, 0};
            m_chanmsg(q, &pc);
        }
    } else {
        chn->instrument = -1;
        quarelMessage(q, Str("MIDI channel %d muted\n"), channel + 1);
    }
    if (reset)
        midi_ctl_reset(q, channel);
    return 0;
}

// A failed close is reported but does not stop the later steps.
void MidiClose(QUAREL *q)
{
    MidiIoState *m = midi_state(q);
    if (!m) {
        quarelMessage(q, "%s", Str("No MIDI"));
        return;
    }
    if (m->inClose) {
        int r = m->inClose(q, m->inUserData);
        if (r != 0)
            quarelErrorMsg(q, Str("Error closing MIDI in device: %d (%s)"), r,
                           device_error_text(q, r));
    }
    m->inUserData = nullptr;
    if (m->outputOpen && m->outClose) {
        int r = m->outClose(q, m->outUserData);
        if (r != 0)
            quarelErrorMsg(q, Str("Error closing MIDI out device: %d (%s)"), r,
                           device_error_text(q, r));
    }
    // Cleared so that a second MidiClose skips the output device and openMIDIout can open it
    // again.
    m->outputOpen = 0;
    m->outUserData = nullptr;
    if (m->fileReader) {
        quarelMIDIFileClose(q);
        m->fileReader = nullptr;
    }
    quarelCloseMidiOutFile(q);
}

}  // extern "C"
