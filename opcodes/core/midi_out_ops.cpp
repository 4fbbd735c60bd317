// MIDI output opcodes: notes, controllers, pressure, programs, bend, NRPNs,
// clock and delayed messages through the engine's MIDI senders (device and
// MIDI file alike); release sensing and extension; and the opcodes that copy
// a MIDI-started note's data into orchestra variables.
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/compiler/statement.h"
#include "engine/performance/instance.h"
#include "engine/performance/insert.h"
#include "engine/performance/kperf.h"
#include "io/midi_state.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

using quarel::init_error;
using quarel::trunc_to_int;

namespace {

struct ReleaseState {
    OpcodeInstanceHeader h;
    MYFLT *r;
};

struct XtratimState {
    OpcodeInstanceHeader h;
    MYFLT *extradur;
};

// nextTick is compared with the engine's count of control periods, so it is in that unit and not
// in seconds.
struct MclockState {
    OpcodeInstanceHeader h;
    MYFLT *freq;
    MYFLT period;  // control periods between clocks
    MYFLT nextTick;
    int first;
};

struct MrtmsgState {
    OpcodeInstanceHeader h;
    MYFLT *message;
};

// Shared by noteon and noteoff, which run at init and keep nothing between calls.
struct NoteState {  // noteon, noteoff
    OpcodeInstanceHeader h;
    MYFLT *chn, *num, *vel;
};

// channel, key and velocity are kept from the note-on so that the note-off matches it even if the
// arguments change. extended matters to noteondur2 alone.
struct NoteDurState {  // noteondur, noteondur2
    OpcodeInstanceHeader h;
    MYFLT *chn, *num, *vel, *dur;
    MYFLT start;
    int channel, key, velocity;
    int expired, extended;
};

// expired means that no note is sounding now; ended means that the release has come and no further
// note may start.
struct MoscilState {
    OpcodeInstanceHeader h;
    MYFLT *chn, *num, *vel, *dur, *pause;
    MYFLT start;
    int channel, key, velocity;
    MYFLT duration, rest;
    int expired, firstNote, ended;
};

// channel, key and velocity describe the note last sent, which is the one that a note-off must
// name.
struct MidionState {  // midion, midion2
    OpcodeInstanceHeader h;
    MYFLT *chn, *num, *vel, *trig;
    int channel, key, velocity;
    int expired, first;
};

// The last* fields remember what was sent, so that a steady signal does not repeat the same
// message every control period.
struct OutCtlState {  // outic, outkc
    OpcodeInstanceHeader h;
    MYFLT *chn, *num, *value, *min, *max;
    int last;
    MYFLT lastChannel, lastController;
};

struct OutCtl14State {  // outic14, outkc14
    OpcodeInstanceHeader h;
    MYFLT *chn, *msb, *lsb, *value, *min, *max;
    int last;
    MYFLT lastChannel, lastMsb;
};

// One layout serves bend, channel pressure and program change, since all of them go through
// out_value.
struct OutValueState {  // outipb, outkpb, outiat, outkat, outipc, outkpc
    OpcodeInstanceHeader h;
    MYFLT *chn, *value, *min, *max;
    int last;
    MYFLT lastChannel;
};

struct OutPolyState {  // outipat, outkpat
    OpcodeInstanceHeader h;
    MYFLT *chn, *key, *value, *min, *max;
    int last;
    MYFLT lastChannel, lastKey;
};

struct MidioutState {
    OpcodeInstanceHeader h;
    MYFLT *status, *chn, *data1, *data2;
};

struct NrpnState {
    OpcodeInstanceHeader h;
    MYFLT *chan, *param, *value;
    int lastChannel, lastParam, lastValue;
};

// Capacity of the delay ring: a slot is used again after this many further notes.
constexpr int kDelaySlots = 1000;

// Parallel arrays form a ring of waiting messages. A status of 0 marks a free slot, and writeIndex
// and readIndex both stay below kDelaySlots.
struct MdelayState {
    OpcodeInstanceHeader h;
    MYFLT *status, *chn, *data1, *data2, *delay;
    unsigned char statuses[kDelaySlots], channels[kDelaySlots];
    unsigned char d1[kDelaySlots], d2[kDelaySlots];
    MYFLT times[kDelaySlots];
    int writeIndex, readIndex;
};

// The roles of the pointers differ by opcode: a is mostly the variable written, but
// midicontrolchange reads its controller from a and writes to b. Opcodes with fewer arguments must
// not touch the later pointers.
struct MidiCopyState {  // the midinote* and midi* interoperability opcodes
    OpcodeInstanceHeader h;
    MYFLT *a, *b, *low, *high;
};

InstrumentInstance *instance_of(void *data) { return static_cast<OpcodeInstanceHeader *>(data)->instance; }

// Engine time in seconds, in steps of one control period.
MYFLT now(QUAREL *q) { return static_cast<MYFLT>(q->kcounter) * q->onedkr; }

bool releasing(void *data)
{
    InstrumentInstance *ip = instance_of(data);
    return ip && ip->releasing;
}

// Raises the note's extra time so that its opcodes see the release.
void want_release(void *data, int periods)
{
    // Raises the value but never lowers it, so the longest request among the note's opcodes
    // stands.
    if (InstrumentInstance *ip = instance_of(data); ip && ip->releaseTime < periods)
        ip->releaseTime = periods;
}

// Only the first-allocated instance of an instrument sends controllers.
bool has_older_sibling(void *data)
{
    InstrumentInstance *ip = instance_of(data);
    return ip && ip->prvinst;
}

// The channel number of a 1-based channel input: only its low four bits
// reach the status byte.
int channel_number(MYFLT chn) { return static_cast<int>((static_cast<int64_t>(trunc_to_int(chn)) - 1) & 0x0F); }

// Limits the upper side only; callers deal with negative values first.
int clamp(int v, int hi) { return v > hi ? hi : v; }

// Makes a channel zero-based and limits it, where channel_number would wrap it: 1 gives 0 and 20
// gives 15. Negative results are mirrored, and 64-bit arithmetic keeps the subtraction from
// overflowing.
int clamped_channel(MYFLT chn, int hi = 15)
{
    int64_t c = static_cast<int64_t>(trunc_to_int(chn)) - 1;
    c = c < 0 ? -c : c;
    return c > hi ? hi : static_cast<int>(c);
}

int clamped7(MYFLT v)
{
    int n = trunc_to_int(v);
    // The smallest int has no positive counterpart, so it gets directly the 127 that the limit
    // would have produced.
    if (n == INT32_MIN)
        return 127;
    return clamp(n < 0 ? -n : n, 127);
}

// (value - min) * top / (max - min) limited to 0..top; 0 for an empty range.
int scaled(MYFLT value, MYFLT min, MYFLT max, int top)
{
    MYFLT range = max - min;
    // Avoids a division by zero when both limits are equal.
    if (range == 0.0f)
        return 0;
    // Truncates, so 0.5 in 0..1 with top 127 gives 63. Reversed limits also work: value 0 with min
    // 1 and max 0 gives 127.
    int n = trunc_to_int((value - min) * static_cast<MYFLT>(top) / range);
    return n < 0 ? 0 : n > top ? top : n;
}

}  // namespace

extern "C" {

// ---- release, xtratim ----

int release_set(QUAREL *, void *data)
{
    // Without at least one extra period the note could end before release had a pass in which to
    // report 1.
    want_release(data, 1);
    return 0;
}

int release(QUAREL *, void *data)
{
    auto *p = static_cast<ReleaseState *>(data);
    *p->r = releasing(data) ? 1.0f : 0.0f;
    return 0;
}

// Converts seconds to control periods: 0.5 at a control rate of 100 asks for 50. A shorter time
// than one already requested changes nothing.
int xtratim(QUAREL *q, void *data)
{
    auto *p = static_cast<XtratimState *>(data);
    want_release(data, trunc_to_int(static_cast<double>(*p->extradur) * q->kr));
    return 0;
}

// ---- clock and real-time messages ----

int mclock_set(QUAREL *q, void *data)
{
    auto *p = static_cast<MclockState *>(data);
    // Periods between clocks may be fractional: a control rate of 1000 and 24 clocks per second
    // give about 41.67.
    p->period = q->kr / *p->freq;
    p->nextTick = p->period;
    p->first = 1;
    return 0;
}

int mclock(QUAREL *q, void *data)
{
    auto *p = static_cast<MclockState *>(data);
    // The first clock goes out in the first performance pass, without waiting for a full period.
    if (p->first) {
        send_midi_message(q, 0xF8, 0, 0);
        p->first = 0;
    } else if (static_cast<MYFLT>(q->kcounter) > p->nextTick) {
        send_midi_message(q, 0xF8, 0, 0);
        // Advancing from the due time and not from the current count keeps the fractions, so
        // rounding to control periods does not build up into drift.
        p->nextTick += p->period;
    }
    return 0;
}

int mrtmsg(QUAREL *q, void *data)
{
    auto *p = static_cast<MrtmsgState *>(data);
    int status;
    // System real-time bytes: 0 is stop, 1 start, 2 continue, -1 system reset and -2 active
    // sensing. They carry no data, hence the zeros sent with them.
    switch (trunc_to_int(*p->message)) {
    case 0: status = 0xFC; break;
    case 1: status = 0xFA; break;
    case 2: status = 0xFB; break;
    case -1: status = 0xFF; break;
    case -2: status = 0xFE; break;
    default: return init_error(q, "%s", Str("illegal mrtmsg argument"));
    }
    send_midi_message(q, status, 0, 0);
    return 0;
}

// ---- single notes ----

int iout_on(QUAREL *q, void *data)
{
    // Sends the note-on and nothing more: no note-off is arranged, so the orchestra has to send
    // one itself.
    auto *p = static_cast<NoteState *>(data);
    note_on(q, channel_number(*p->chn), trunc_to_int(*p->num), trunc_to_int(*p->vel));
    return 0;
}

int iout_off(QUAREL *q, void *data)
{
    auto *p = static_cast<NoteState *>(data);
    note_off(q, channel_number(*p->chn), trunc_to_int(*p->num), trunc_to_int(*p->vel));
    return 0;
}

// ---- notes with a duration ----

int iout_on_dur_set(QUAREL *q, void *data)
{
    auto *p = static_cast<NoteDurState *>(data);
    // Limited copies are kept because iout_on_dur and iout_on_dur2 send the note-off from them.
    p->channel = clamped_channel(*p->chn);
    p->key = clamped7(*p->num);
    p->velocity = clamped7(*p->vel);
    note_on(q, p->channel, p->key, p->velocity);
    p->start = now(q);
    p->expired = 0;
    p->extended = 0;
    // The extra period gives the performance routine a pass in which it sees the release and can
    // still send the note-off.
    want_release(data, 1);
    return 0;
}

// Ends the note when its duration is over or when the instance is released, whichever comes first.
int iout_on_dur(QUAREL *q, void *data)
{
    auto *p = static_cast<NoteDurState *>(data);
    // Ensures a single note-off, however long the instance goes on running.
    if (p->expired)
        return 0;
    if (now(q) - p->start > *p->dur || releasing(data)) {
        note_off(q, p->channel, p->key, p->velocity);
        p->expired = 1;
    }
    return 0;
}

}  // extern "C"

namespace {

// Takes a released note out of its release for `seconds` more: off the
// timed list, its release no longer counted, rescheduled at the new time.
void extend_note(QUAREL *q, InstrumentInstance *ip, double seconds)
{
    // Walking the links themselves and not the notes lets the first entry be removed in the same
    // way as a later one.
    for (InstrumentInstance **slot = &q->frstoff; *slot; slot = &(*slot)->nxtoff)
        if (*slot == ip) {
            *slot = ip->nxtoff;
            break;
        }
    ip->nxtoff = nullptr;
    forget_placement(q, ip);
    // The range check on the instrument number must come before it is used as an index into the
    // templates.
    if (ip->releaseTime > 0 && !ip->udoBuffers && ip->insno >= 0 && ip->insno <= q->maxInstrumentNumber)
        if (InstrumentTemplate *tp = q->instrumentTemplates[ip->insno])
            tp->releasingCount--;
    // From here on releasing() is false again for this note, until its new end time is reached.
    ip->releasing = 0;
    ip->offtim += seconds;
    // The same shift in beats: 2 seconds at 100 periods per second and 0.02 beats per period make
    // 4 beats.
    ip->offBeat += seconds * q->kr * q->beatIncrement;
    // Has to come last: the note must be off the list and carry its new times before it is
    // scheduled again.
    schedofftim(q, ip);
}

}  // namespace

extern "C" {

// Unlike iout_on_dur, an early release does not cut the note: the instance is kept alive until the
// duration has passed.
int iout_on_dur2(QUAREL *q, void *data)
{
    auto *p = static_cast<NoteDurState *>(data);
    if (p->expired)
        return 0;
    MYFLT elapsed = now(q) - p->start;
    MYFLT dur = *p->dur;
    if (elapsed > dur) {
        p->expired = 1;
        note_off(q, p->channel, p->key, p->velocity);
    } else if (releasing(data) && !p->extended && elapsed < dur) {
        // The note sounds its full duration.
        InstrumentInstance *ip = instance_of(data);
        // A negative offtim means that there is no end time to move. Otherwise the note gets the
        // remaining time plus a second of margin for the note-off: duration 3 released after 1
        // adds 3 seconds.
        if (ip->offtim >= 0)
            extend_note(q, ip, static_cast<double>(dur - elapsed) + 1.0);
        // Set even when nothing was moved, so the extension is tried once per note.
        p->extended = 1;
    } else if (p->extended && elapsed == dur) {
        note_off(q, p->channel, p->key, p->velocity);
    }
    return 0;
}

// ---- repeated notes ----

int moscil_set(QUAREL *q, void *data)
{
    // Sends nothing yet: the inputs are control signals, so the first note waits for the first
    // performance pass. expired starts at 1 because no note is sounding.
    auto *p = static_cast<MoscilState *>(data);
    p->start = now(q);
    p->firstNote = 1;
    p->expired = 1;
    p->ended = 0;
    want_release(data, 1);
    return 0;
}

}  // extern "C"

namespace {

// Reads the signals at the moment a note starts and keeps them, so later changes affect the next
// note and not the pending note-off.
void moscil_note(QUAREL *q, MoscilState *p)
{
    p->channel = clamped_channel(*p->chn);
    p->key = clamped7(*p->num);
    p->velocity = clamped7(*p->vel);
    p->expired = 0;
    note_on(q, p->channel, p->key, p->velocity);
}

}  // namespace

extern "C" {

int moscil(QUAREL *q, void *data)
{
    auto *p = static_cast<MoscilState *>(data);
    if (p->firstNote) {
        p->firstNote = 0;
        moscil_note(q, p);
        return 0;
    }
    MYFLT t = now(q);
    if (!p->expired) {
        // A release silences the current note at once, and ended blocks any further one.
        if (releasing(data)) {
            p->expired = 1;
            p->ended = 1;
            note_off(q, p->channel, p->key, p->velocity);
        } else if (t - p->start > p->duration) {
            p->expired = 1;
            note_off(q, p->channel, p->key, p->velocity);
        }
    } else if (!p->ended && t - p->start > p->rest + p->duration && !releasing(data)) {
        // Must use the old rest and duration, before the next lines replace them. Stepping by the
        // planned cycle and not to the current time keeps the rhythm steady: 0.3 on and 0.2 off
        // move the start by exactly 0.5.
        p->start += p->rest + p->duration;
        // A zero or negative length becomes one control period, so a cycle always takes time.
        p->duration = *p->dur > 0.0f ? *p->dur : q->onedkr;
        p->rest = *p->pause > 0.0f ? *p->pause : q->onedkr;
        moscil_note(q, p);
    }
    return 0;
}

// ---- notes that follow control signals ----

int kvar_out_on_set(QUAREL *, void *data)
{
    // Leaves the first note to kvar_out_on, which also clears expired when it sends it.
    auto *p = static_cast<MidionState *>(data);
    p->first = 1;
    want_release(data, 1);
    return 0;
}

// Holds one note and replaces it whenever the limited channel, key or velocity changes.
int kvar_out_on(QUAREL *q, void *data)
{
    auto *p = static_cast<MidionState *>(data);
    if (p->first) {
        p->channel = clamped_channel(*p->chn);
        p->key = clamped7(*p->num);
        p->velocity = clamped7(*p->vel);
        note_on(q, p->channel, p->key, p->velocity);
        p->first = 0;
        p->expired = 0;
        return 0;
    }
    if (p->expired)
        return 0;
    // Checked before the signals, so a change arriving together with the release does not start a
    // new note.
    if (releasing(data)) {
        note_off(q, p->channel, p->key, p->velocity);
        p->expired = 1;
        return 0;
    }
    int c = clamped_channel(*p->chn), k = clamped7(*p->num), v = clamped7(*p->vel);
    // The old note is switched off with its stored values before the new one starts. Comparing the
    // limited integers means that a key moving from 60.2 to 60.7 sends nothing, while a change of
    // velocity alone strikes the note again.
    if (c != p->channel || k != p->key || v != p->velocity) {
        note_off(q, p->channel, p->key, p->velocity);
        note_on(q, c, k, v);
        p->channel = c;
        p->key = k;
        p->velocity = v;
    }
    return 0;
}

int midion2_set(QUAREL *, void *data)
{
    auto *p = static_cast<MidionState *>(data);
    p->channel = p->key = p->velocity = 0;
    p->expired = 0;
    want_release(data, 1);
    return 0;
}

// A new note depends on the trigger and not on changed values. A trigger held at 1 sends a
// note-off and a note-on in every control period.
int midion2(QUAREL *q, void *data)
{
    auto *p = static_cast<MidionState *>(data);
    if (p->expired)  // done
        return 0;
    if (releasing(data)) {
        note_off(q, p->channel, p->key, p->velocity);
        p->expired = 1;
        return 0;
    }
    int c = clamped_channel(*p->chn, 16), k = clamped7(*p->num), v = clamped7(*p->vel);
    if (trunc_to_int(static_cast<double>(*p->trig) + 0.5) != 0) {
        note_off(q, p->channel, p->key, p->velocity);
        p->channel = c;
        p->key = k;
        p->velocity = v;
        note_on(q, c, k, v);
    }
    return 0;
}

// ---- controller-type outputs (one routine for the i- and k-forms) ----

int out_controller(QUAREL *q, void *data)
{
    auto *p = static_cast<OutCtlState *>(data);
    // With several notes of one instrument active, one sender is enough; the others would repeat
    // its messages or fight with it.
    if (has_older_sibling(data))
        return 0;
    int v = scaled(*p->value, *p->min, *p->max, 127);
    // The value is compared after scaling, so movement within one of the 128 steps sends nothing.
    // Channel and controller are compared as raw inputs.
    if (v != p->last || *p->chn != p->lastChannel || *p->num != p->lastController) {
        control_change(q, channel_number(*p->chn), trunc_to_int(*p->num), v);
        p->last = v;
        p->lastChannel = *p->chn;
        p->lastController = *p->num;
    }
    return 0;
}

// Sends one 14-bit value as two controller messages, the high seven bits first: 8192 goes out as
// 64 and then 0.
int out_controller14(QUAREL *q, void *data)
{
    auto *p = static_cast<OutCtl14State *>(data);
    if (has_older_sibling(data))
        return 0;
    int v = scaled(*p->value, *p->min, *p->max, 16383);
    if (v != p->last || *p->chn != p->lastChannel || *p->msb != p->lastMsb) {
        // Printed for each value sent, and not while the value stays the same.
        quarelWarning(q, Str("out contr14 msb:%x lsb:%x\n"), v >> 7, v & 0x7F);
        int c = channel_number(*p->chn);
        control_change(q, c, trunc_to_int(*p->msb), v >> 7);
        control_change(q, c, trunc_to_int(*p->lsb), v & 0x7F);
        p->last = v;
        p->lastChannel = *p->chn;
        p->lastMsb = *p->msb;
    }
    return 0;
}

}  // extern "C"

namespace {

// Pressure, program and bend: a scaled value that is sent when it or the
// channel changes.
template <int Top, class Send>
int out_value(QUAREL *q, void *data, Send send)
{
    // Top is the largest value of the message: 127, or 16383 for the 14-bit bend. send gets a
    // zero-based channel and a value already inside that range.
    auto *p = static_cast<OutValueState *>(data);
    if (has_older_sibling(data))
        return 0;
    int v = scaled(*p->value, *p->min, *p->max, Top);
    if (v != p->last || *p->chn != p->lastChannel) {
        send(q, channel_number(*p->chn), v);
        p->last = v;
        p->lastChannel = *p->chn;
    }
    return 0;
}

}  // namespace

extern "C" {

int out_aftertouch(QUAREL *q, void *data)
{
    return out_value<127>(q, data, [](QUAREL *e, int c, int v) { after_touch(e, c, v); });
}

int out_progchange(QUAREL *q, void *data)
{
    return out_value<127>(q, data, [](QUAREL *e, int c, int v) { program_change(e, c, v); });
}

// Splits the value into low and high seven bits, in that order. The middle of the range, 8192,
// becomes 0 and 64, which MIDI defines as no bend.
int out_pitchbend(QUAREL *q, void *data)
{
    return out_value<16383>(q, data, [](QUAREL *e, int c, int v) { pitch_bend(e, c, v & 0x7F, v >> 7); });
}

// Sent by every instance: each note may press its own key.
int out_poly_aftertouch(QUAREL *q, void *data)
{
    auto *p = static_cast<OutPolyState *>(data);
    int v = scaled(*p->value, *p->min, *p->max, 127);
    // The key is part of the comparison, so moving to another key sends its pressure even when the
    // value is unchanged.
    if (v != p->last || *p->chn != p->lastChannel || *p->key != p->lastKey) {
        poly_after_touch(q, channel_number(*p->chn), trunc_to_int(*p->key), v);
        p->last = v;
        p->lastChannel = *p->chn;
        p->lastKey = *p->key;
    }
    return 0;
}

// ---- raw messages, NRPNs, delayed notes ----

int midiout(QUAREL *q, void *data)
{
    auto *p = static_cast<MidioutState *>(data);
    int s = trunc_to_int(static_cast<double>(*p->status) + 0.5);
    // Status 0 means nothing to send, which lets the orchestra gate messages from a control
    // signal.
    if (s == 0)
        return 0;
    // Forces the status bit and keeps the message type, so any nonzero status gives a channel or
    // system status byte: 144 on channel 3 gives 0x90 | 2 = 0x92.
    int status = (s & 0x70) | 0x80 | (trunc_to_int(static_cast<double>(*p->chn) - 0.5) & 0x0F);
    send_midi_message(q, status, trunc_to_int(static_cast<double>(*p->data1) + 0.5) & 0x7F,
                      trunc_to_int(static_cast<double>(*p->data2) + 0.5) & 0x7F);
    return 0;
}

int nrpn(QUAREL *q, void *data)
{
    auto *p = static_cast<NrpnState *>(data);
    int chan = channel_number(*p->chan);
    int param = trunc_to_int(*p->param);
    int value = trunc_to_int(*p->value);
    // All three values must match the last ones for the message group to be skipped.
    if (chan == p->lastChannel && param == p->lastParam && value == p->lastValue)
        return 0;
    int status = 0xB0 | (chan & 0x0F);
    // Bounded so that the sum cannot overflow; the bytes keep their low bits.
    int64_t v = static_cast<int64_t>(value) + 8192;
    // Controllers 99 and 98 select the parameter and must precede 6 and 38, which carry its value.
    // Parameter 1000 goes out as 7 and 104; value 0 is centred to 8192 and goes out as 64 and 0.
    send_midi_message(q, status, 99, param >> 7);
    send_midi_message(q, status, 98, param & 0x7F);
    send_midi_message(q, status, 6, static_cast<int>(v >> 7));
    send_midi_message(q, status, 38, static_cast<int>(v % 128));
    p->lastChannel = chan;
    p->lastParam = param;
    p->lastValue = value;
    return 0;
}

int mdelay_set(QUAREL *, void *data)
{
    auto *p = static_cast<MdelayState *>(data);
    // Clearing the statuses is enough to empty the ring, since the other arrays are read only
    // where a status is set.
    for (unsigned char &s : p->statuses)
        s = 0;
    p->writeIndex = 0;
    p->readIndex = 0;
    return 0;
}

int mdelay(QUAREL *q, void *data)
{
    auto *p = static_cast<MdelayState *>(data);
    MYFLT t = now(q);
    int status = trunc_to_int(*p->status);
    // Note-on (144) and note-off (128) are queued; any other status is ignored.
    if (status == 144 || status == 128) {
        // Storing comes before sending in the same pass, so with an empty ring and a delay of 0
        // the note goes out at once.
        int w = p->writeIndex % kDelaySlots;
        p->statuses[w] = static_cast<unsigned char>(status);
        p->channels[w] = static_cast<unsigned char>(channel_number(*p->chn));
        p->d1[w] = static_cast<unsigned char>(trunc_to_int(*p->data1));
        p->d2[w] = static_cast<unsigned char>(trunc_to_int(*p->data2));
        p->times[w] = t;
        p->writeIndex = (p->writeIndex + 1) % kDelaySlots;
    }
    int r = p->readIndex % kDelaySlots;
    // Looks at the oldest waiting message alone, so order is kept and at most one goes out per
    // pass. The delay is read at sending time, so changing it also affects notes already waiting.
    if (p->statuses[r] && t >= p->times[r] + *p->delay) {
        send_midi_message(q, p->statuses[r] | p->channels[r], p->d1[r] > 127 ? 127 : p->d1[r],
                          p->d2[r] > 127 ? 127 : p->d2[r]);
        // Frees the slot before moving on; otherwise the same note would be sent again when the
        // index comes round.
        p->statuses[r] = 0;
        p->readIndex = (p->readIndex + 1) % kDelaySlots;
    }
    return 0;
}

}  // extern "C"

namespace {

// ---- data of a MIDI-started note ----

MidiChannelState *midi_channel(void *data)
{
    // A non-null result also proves that the instance exists, which is why callers then use
    // instance_of without a test.
    InstrumentInstance *ip = instance_of(data);
    return ip ? ip->midiChannel : nullptr;
}

// Key 60 gives octave 8.0.
MYFLT key_octave(InstrumentInstance *ip) { return static_cast<MYFLT>(ip->noteNumber) / 12.0f + 3.0f; }

constexpr MYFLT kOneBy127 = 1.0f / 127.0f;

}  // namespace

extern "C" {

// Serves midinoteoff and midinoteonkey alike. In a note without a MIDI channel the variables are
// left as they are, so values from the score survive; the other copy opcodes keep the same rule.
int midinoteoff(QUAREL *, void *data)
{
    auto *p = static_cast<MidiCopyState *>(data);
    if (!midi_channel(data))
        return 0;
    InstrumentInstance *ip = instance_of(data);
    *p->a = ip->noteNumber;
    *p->b = ip->velocity;
    return 0;
}

int midinoteoncps(QUAREL *q, void *data)
{
    auto *p = static_cast<MidiCopyState *>(data);
    if (!midi_channel(data))
        return 0;
    InstrumentInstance *ip = instance_of(data);
    if (!q->cpsOctTable)
        quarel_aops_init_tables(q);
    // Octave to frequency through the table: key 69 is octave 8.75, or 71680, which is entry 6144
    // raised by 8 octaves.
    int32_t a = trunc_to_int(static_cast<double>(key_octave(ip)) * 8192.0);
    *p->a = static_cast<MYFLT>(std::ldexp(static_cast<double>(q->cpsOctTable[a & 8191]), a >> 13));
    *p->b = ip->velocity;
    return 0;
}

int midinoteonoct(QUAREL *, void *data)
{
    auto *p = static_cast<MidiCopyState *>(data);
    if (!midi_channel(data))
        return 0;
    InstrumentInstance *ip = instance_of(data);
    *p->a = key_octave(ip);
    *p->b = ip->velocity;
    return 0;
}

int midinoteonpch(QUAREL *, void *data)
{
    auto *p = static_cast<MidiCopyState *>(data);
    if (!midi_channel(data))
        return 0;
    InstrumentInstance *ip = instance_of(data);
    MYFLT o = key_octave(ip);
    // The fraction is rescaled to hundredths per semitone, so key 69 gives 8.09.
    MYFLT whole = std::floor(o);
    *p->a = whole + (o - whole) * 0.12f;
    *p->b = ip->velocity;
    return 0;
}

// b is the key to read and a receives the scaled pressure. A key outside 0..127 leaves a unchanged
// and raises no error.
int midipolyaftertouch(QUAREL *, void *data)
{
    auto *p = static_cast<MidiCopyState *>(data);
    MidiChannelState *c = midi_channel(data);
    if (!c)
        return 0;
    int key = trunc_to_int(*p->b);
    if (key < 0 || key > 127)
        return 0;
    *p->a = *p->low + c->polyAftertouch[key] * (*p->high - *p->low) * kOneBy127;
    return 0;
}

// The roles are reversed against midipolyaftertouch: a names the controller and b receives the
// value.
int midicontrolchange(QUAREL *, void *data)
{
    auto *p = static_cast<MidiCopyState *>(data);
    MidiChannelState *c = midi_channel(data);
    if (!c)
        return 0;
    int ctl = trunc_to_int(*p->a);
    if (ctl < 0 || ctl > 127)
        return 0;
    *p->b = *p->low + c->controllers[ctl] * (*p->high - *p->low) * kOneBy127;
    return 0;
}

int midiprogramchange(QUAREL *, void *data)
{
    auto *p = static_cast<MidiCopyState *>(data);
    if (MidiChannelState *c = midi_channel(data))
        *p->a = c->program;
    return 0;
}

// Argument order: value, low, high.
int midichannelaftertouch(QUAREL *, void *data)
{
    // Without a third input the limits move up one pointer: b is the lower one and low the upper
    // one.
    auto *p = static_cast<MidiCopyState *>(data);
    if (MidiChannelState *c = midi_channel(data))
        *p->a = *p->b + c->aftertouch * (*p->low - *p->b) * kOneBy127;
    return 0;
}

int midipitchbend(QUAREL *, void *data)
{
    auto *p = static_cast<MidiCopyState *>(data);
    if (MidiChannelState *c = midi_channel(data))
        *p->a = *p->b + c->pitchBend * (*p->low - *p->b) * kOneBy127;
    return 0;
}

// Copies the first argument into the second for MIDI-started notes; other notes keep the value
// they already have.
int mididefault(QUAREL *, void *data)
{
    auto *p = static_cast<MidiCopyState *>(data);
    if (midi_channel(data))
        *p->b = *p->a;
    return 0;
}

}  // extern "C"

namespace {

// A reference to the shared row builder, which keeps the table below short.
constexpr auto &row = quarel::opcode_row;
using quarel::kControlOnly;
using quarel::kInitControl;
using quarel::kInitOnly;

}  // namespace

// The i- and k-forms of the controller outputs share a routine, placed in the init slot for one
// and the performance slot for the other. The note-data opcodes use both slots, so their variables
// are set at init and refreshed in each control period. The all-null row ends the table.
extern "C" const OpcodeEntry midi_out_rows[] = {
    row("release", sizeof(ReleaseState), kInitControl, "k", "", release_set, release, nullptr),
    row("xtratim", sizeof(XtratimState), kInitOnly, "", "i", xtratim, nullptr, nullptr),
    row("mclock", sizeof(MclockState), kInitControl, "", "i", mclock_set, mclock, nullptr),
    row("mrtmsg", sizeof(MrtmsgState), kInitOnly, "", "i", mrtmsg, nullptr, nullptr),
    row("noteon", sizeof(NoteState), kInitOnly, "", "iii", iout_on, nullptr, nullptr),
    row("noteoff", sizeof(NoteState), kInitOnly, "", "iii", iout_off, nullptr, nullptr),
    row("noteondur", sizeof(NoteDurState), kInitControl, "", "iiii", iout_on_dur_set, iout_on_dur, nullptr),
    row("noteondur2", sizeof(NoteDurState), kInitControl, "", "iiii", iout_on_dur_set, iout_on_dur2, nullptr),
    row("moscil", sizeof(MoscilState), kInitControl, "", "kkkkk", moscil_set, moscil, nullptr),
    row("midion", sizeof(MidionState), kInitControl, "", "kkk", kvar_out_on_set, kvar_out_on, nullptr),
    row("midion2", sizeof(MidionState), kInitControl, "", "kkkk", midion2_set, midion2, nullptr),
    row("outic", sizeof(OutCtlState), kInitOnly, "", "iiiii", out_controller, nullptr, nullptr),
    row("outkc", sizeof(OutCtlState), kControlOnly, "", "kkkkk", nullptr, out_controller, nullptr),
    row("outic14", sizeof(OutCtl14State), kInitOnly, "", "iiiiii", out_controller14, nullptr, nullptr),
    row("outkc14", sizeof(OutCtl14State), kControlOnly, "", "kkkkkk", nullptr, out_controller14, nullptr),
    row("outipb", sizeof(OutValueState), kInitOnly, "", "iiii", out_pitchbend, nullptr, nullptr),
    row("outkpb", sizeof(OutValueState), kControlOnly, "", "kkkk", nullptr, out_pitchbend, nullptr),
    row("outiat", sizeof(OutValueState), kInitOnly, "", "iiii", out_aftertouch, nullptr, nullptr),
    row("outkat", sizeof(OutValueState), kControlOnly, "", "kkkk", nullptr, out_aftertouch, nullptr),
    row("outipc", sizeof(OutValueState), kInitOnly, "", "iiii", out_progchange, nullptr, nullptr),
    row("outkpc", sizeof(OutValueState), kControlOnly, "", "kkkk", nullptr, out_progchange, nullptr),
    row("outipat", sizeof(OutPolyState), kInitOnly, "", "iiiii", out_poly_aftertouch, nullptr, nullptr),
    row("outkpat", sizeof(OutPolyState), kControlOnly, "", "kkkkk", nullptr, out_poly_aftertouch, nullptr),
    row("midiout", sizeof(MidioutState), kControlOnly, "", "kkkk", nullptr, midiout, nullptr),
    row("nrpn", sizeof(NrpnState), kControlOnly, "", "kkk", nullptr, nrpn, nullptr),
    row("mdelay", sizeof(MdelayState), kInitControl, "", "kkkkk", mdelay_set, mdelay, nullptr),
    row("midinoteoff", sizeof(MidiCopyState), kInitControl, "", "xx", midinoteoff, midinoteoff, nullptr),
    row("midinoteonkey", sizeof(MidiCopyState), kInitControl, "", "xx", midinoteoff, midinoteoff, nullptr),
    row("midinoteoncps", sizeof(MidiCopyState), kInitControl, "", "xx", midinoteoncps, midinoteoncps, nullptr),
    row("midinoteonoct", sizeof(MidiCopyState), kInitControl, "", "xx", midinoteonoct, midinoteonoct, nullptr),
    row("midinoteonpch", sizeof(MidiCopyState), kInitControl, "", "xx", midinoteonpch, midinoteonpch, nullptr),
    row("midipolyaftertouch", sizeof(MidiCopyState), kInitControl, "", "xxoh", midipolyaftertouch,
        midipolyaftertouch, nullptr),
    row("midicontrolchange", sizeof(MidiCopyState), kInitControl, "", "xxoh", midicontrolchange,
        midicontrolchange, nullptr),
    row("midiprogramchange", sizeof(MidiCopyState), kInitControl, "", "x", midiprogramchange,
        midiprogramchange, nullptr),
    row("midichannelaftertouch", sizeof(MidiCopyState), kInitControl, "", "xoh", midichannelaftertouch,
        midichannelaftertouch, nullptr),
    row("midipitchbend", sizeof(MidiCopyState), kInitControl, "", "xoh", midipitchbend, midipitchbend,
        nullptr),
    row("mididefault", sizeof(MidiCopyState), kInitControl, "", "xx", mididefault, mididefault, nullptr),
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
