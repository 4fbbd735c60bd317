// MIDI input opcodes: note data, channel state, the received-message ring
// and the channel-to-instrument mapping.
#include "quarel.h"
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
#include "engine/compiler/statement.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/performance/instance.h"
#include "io/midi_state.h"

#include <cmath>
#include <cstdint>

namespace {

using quarel::init_error;
using quarel::trunc_to_int;
using namespace quarel::row_flags;

// Multiplying a 7-bit value by this maps 0..127 onto 0..1, with 127 landing on the upper limit.
constexpr MYFLT kOneOver127 = 1.0f / 127.0f;

// In the state structs the argument pointers follow the header, outputs first and then inputs, in
// the order of the type strings in midi_ops_rows. A change to one has to be matched in the other.
struct MassignState {
    OpcodeInstanceHeader h;
    MYFLT *chnl, *insno, *reset;
};

struct PgmassignState {
    OpcodeInstanceHeader h;
    MYFLT *pgm, *insno, *chnl;
};

// ctlval holds the rest of the inputs as alternating controller number and value.
struct CtrlinitState {
    OpcodeInstanceHeader h;
    MYFLT *chnl;
    MYFLT *ctlval[quarel::kMaxArgs];
};

struct Out0State {  // notnum, octmidi, pchmidi, cpsmidi, midichn
    OpcodeInstanceHeader h;
    MYFLT *r;
};

// cpstmid has one input, so it uses a and must leave b alone.
struct Out2State {  // veloc, ampmidi, cpstmid
    OpcodeInstanceHeader h;
    MYFLT *r, *a, *b;
};

// range is settled by midibset, and the control-rate routines then read it without looking at
// irange again.
struct BendState {  // octmidib, pchmidib, cpsmidib
    OpcodeInstanceHeader h;
    MYFLT *r, *irange;
    MYFLT range;
};

// base and scale are filled by the init routines of the control-rate forms. The init-only ipchbend
// works from imin and imax directly and leaves them unset.
struct RangeState {  // aftouch, pchbend
    OpcodeInstanceHeader h;
    MYFLT *r, *imin, *imax;
    MYFLT base, scale;
};

// number, scale and base are set by mctlset for the control-rate forms. number is a controller for
// midictrl and a key for polyaft.
struct CtrlState {  // midictrl, polyaft
    OpcodeInstanceHeader h;
    MYFLT *r, *num, *imin, *imax;
    int number;
    MYFLT scale, base;
};

// channel is zero-based here, while the chnl input counts from 1.
struct ChanctrlState {
    OpcodeInstanceHeader h;
    MYFLT *r, *chnl, *ctl, *ilow, *ihigh;
    int channel, controller;
    MYFLT scale, base;
};

// readIndex is this instance's own place in the shared ring, so several readers can each see the
// same message.
struct MidiinState {
    OpcodeInstanceHeader h;
    MYFLT *status, *chan, *data1, *data2;
    int readIndex;
};

struct PgmchnState {
    OpcodeInstanceHeader h;
    MYFLT *pgm, *chn, *ichn;
    int readIndex, channel;
};

struct CtlchnState {
    OpcodeInstanceHeader h;
    MYFLT *ctl, *val, *chn, *ichn, *ictl;
    int readIndex, channel, filter;
};

// Null both when the header has no instance and when the instance has no MIDI channel, so callers
// must test the result.
MidiChannelState *channel_of(void *data)
{
    InstrumentInstance *ip = static_cast<OpcodeInstanceHeader *>(data)->instance;
    return ip ? ip->midiChannel : nullptr;
}

int key_of(void *data)
{
    InstrumentInstance *ip = static_cast<OpcodeInstanceHeader *>(data)->instance;
    return ip ? ip->noteNumber : 0;
}

int velocity_of(void *data)
{
    InstrumentInstance *ip = static_cast<OpcodeInstanceHeader *>(data)->instance;
    return ip ? ip->velocity : 0;
}

// Number of inputs actually written in the orchestra statement, or 0 if the statement or its input
// list is absent.
int input_count(void *data)
{
    const OpcodeStatement *st = static_cast<OpcodeInstanceHeader *>(data)->statement;
    return st && st->text.inputIndexes ? st->text.inputIndexes->count : 0;
}

// Nonzero when input n, counted from 0, was given as a string: massign_p asks for bit 1, its
// second input.
int string_input(void *data, int n)
{
    const OpcodeStatement *st = static_cast<OpcodeInstanceHeader *>(data)->statement;
    return st ? (st->text.inputStringMask >> n) & 1 : 0;
}

// Frequency of an octave value through the 1/8192-octave table; the
// arithmetic shift and mask floor negative octaves correctly.
MYFLT oct_to_cps(QUAREL *q, MYFLT oct)
{
    // The table is built on first use, so it must be checked before the lookup below.
    if (!q->cpsOctTable)
        quarel_aops_init_tables(q);
    // The low 13 bits pick the table entry and the rest is the power of two. Octave 8.75 gives
    // 71680, which is entry 6144 times 2^8; octave -0.25 gives -2048, which is entry 6144 times
    // 2^-1.
    int32_t a = trunc_to_int(static_cast<double>(oct) * 8192.0);
    return static_cast<MYFLT>(std::ldexp(static_cast<double>(q->cpsOctTable[a & 8191]), a >> 13));
}

// Turns the octave fraction into twelve steps of 0.01, so octave 8.75 becomes 8.09.
MYFLT oct_to_pch(MYFLT oct)
{
    MYFLT whole = std::floor(oct);
    return whole + (oct - whole) * 0.12f;
}

// Key 60 gives octave 8.0 and key 69 gives 8.75.
MYFLT key_oct(int key) { return static_cast<MYFLT>(key) / 12.0f + 3.0f; }

// The bend is added in semitones before the conversion: key 60 with bend 0.5 and range 2 acts as
// key 61, octave 8.083. Without a MIDI channel the bend counts as 0.
MYFLT bend_oct(void *data, MYFLT range)
{
    MidiChannelState *c = channel_of(data);
    MYFLT bend = c ? c->pitchBend : 0.0f;
    return (static_cast<MYFLT>(key_of(data)) + bend * range) / 12.0f + 3.0f;
}

// A channel's controller value, 0 for an instance not started by MIDI.
MYFLT controller_of(void *data, int n)
{
    // n is not checked here; callers must already have limited it to 0..127.
    MidiChannelState *c = channel_of(data);
    return c ? c->controllers[n] : 0.0f;
}

// Same contract as controller_of, with a key number as index: n must be in 0..127, and the result
// is 0 without a MIDI channel.
MYFLT polyaft_of(void *data, int n)
{
    MidiChannelState *c = channel_of(data);
    return c ? c->polyAftertouch[n] : 0.0f;
}

// Next unread ring entry, or null; advances the reader's index.
const MidiRingMessage *next_message(QUAREL *q, int &readIndex)
{
    MidiIoState *m = q->midiState;
    // Equal indexes mean that this reader has caught up with the ring.
    if (!m || readIndex == m->ringIndex)
        return nullptr;
    // The mask keeps the index inside the ring, which relies on kMidiRingSize being a power of
    // two.
    const MidiRingMessage *e = &m->ring[readIndex & (kMidiRingSize - 1)];
    readIndex = (readIndex + 1) % kMidiRingSize;
    return e;
}

// Starting at the ring's current index makes a new reader skip everything received before its init
// pass.
int ring_start(QUAREL *q) { return q->midiState ? q->midiState->ringIndex : 0; }

}  // namespace

extern "C" {

// Sends the mapping through m_chinsno, for one channel or for all sixteen. The instrument may be
// given by number or by name.
int massign_p(QUAREL *q, void *data)
{
    auto *p = static_cast<MassignState *>(data);
    // Any channel below 1, however far, means all of them.
    const double given = static_cast<double>(*p->chnl) + 0.5;
    // Channels become zero-based: 3 gives 3.5, truncated to 3 and stored as 2. The value -1
    // selects all channels.
    int chnl = given >= 1.0 ? trunc_to_int(given) - 1 : -1;
    int isString = string_input(data, 1);
    int16_t instr = 0;
    // A number below 0.5 skips the lookup, and instr goes to m_chinsno as 0.
    if (isString || *p->insno >= 0.5f) {
        int n = strarg2insno(q, p->insno, isString);
        if (n <= 0)
            return -1;
        instr = static_cast<int16_t>(n);
    }
    auto reset = static_cast<int16_t>(*p->reset != 0.0f);
    // The cap comes before the narrowing to 16 bits; otherwise an index such as 65536 would wrap
    // to 0 and hit the first channel.
    if (chnl >= 0)
        return m_chinsno(q, static_cast<int16_t>(chnl > 32767 ? 32767 : chnl), instr, reset);
    // A failure on one channel does not stop the loop: the others are still assigned, and the
    // result is -1 if any call failed.
    int result = 0;
    for (int16_t c = 0; c < 16; c++)
        if (m_chinsno(q, c, instr, reset) != 0)
            result = -1;
    return result;
}

// Writes the instrument number straight into the program maps of the chosen channels. Channel 0
// means all channels, and a program below 0.5 means all programs.
int pgmassign(QUAREL *q, void *data)
{
    auto *p = static_cast<PgmassignState *>(data);
    int chnl = trunc_to_int(static_cast<double>(*p->chnl) + 0.5);
    if (chnl < 0 || chnl > 16)
        return init_error(q, "%s", Str("illegal channel number"));
    int instr;
    if (string_input(data, 1)) {
        instr = strarg2insno(q, p->insno, 1);
    }
    else if (*p->insno == static_cast<MYFLT>(STRING_ARG_MARKER)) {
        char *name = strarg2name(q, nullptr, p->insno, "", 0);
        instr = strarg2insno(q, name, 1);
        mfree(q, name);
    }
    else {
        instr = trunc_to_int(static_cast<double>(*p->insno) + 0.5);
    }
    // -1 stands for the whole program map.
    int program = -1;
    if (*p->pgm >= 0.5f) {
        // Rounds and makes the number zero-based in one step: 1 gives 0, 128 gives 127, and 129
        // gives 128, which is refused.
        program = trunc_to_int(static_cast<double>(*p->pgm) - 0.5);
        if (program < 0 || program > 127)
            return init_error(q, "%s", Str("pgmassign: invalid program number"));
    }
    // Both ends are inclusive: channel 0 runs over 0..15, channel 10 over 9..9.
    int first = chnl == 0 ? 0 : chnl - 1;
    int last = chnl == 0 ? 15 : chnl - 1;
    for (int c = first; c <= last; c++) {
        MidiChannelState *s = q->midiChannels[c];
        // A channel without state is passed over and does not count as an error.
        if (!s)
            continue;
        if (program < 0)
            for (int16_t &e : s->programMap)
                e = static_cast<int16_t>(instr);
        else
            s->programMap[program] = static_cast<int16_t>(instr);
    }
    return 0;
}

// Presets controller values on one channel. Values are stored as given, without a range check or
// scaling.
int ctrlinit(QUAREL *q, void *data)
{
    auto *p = static_cast<CtrlinitState *>(data);
    int n = input_count(data);
    // One channel plus complete pairs makes an odd count, so an even count means that a controller
    // lacks its value.
    if (!(n & 1))
        return init_error(q, "%s", Str("uneven ctrl pairs"));
    int chnl = trunc_to_int(static_cast<double>(*p->chnl) - 0.5);
    if (chnl < 0 || chnl > 15 || !q->midiChannels[chnl])
        return init_error(q, "%s", Str("illegal channel number"));
    MidiChannelState *s = q->midiChannels[chnl];
    // Pairs are applied in order, so a repeated controller keeps its last value. An illegal number
    // stops the loop but leaves the earlier pairs in place.
    for (int i = 0; i + 1 < n; i += 2) {
        int ctl = trunc_to_int(static_cast<double>(*p->ctlval[i]));
        if (ctl < 0 || ctl > 127)
            return init_error(q, "%s", Str("illegal ctrl no"));
        s->controllers[ctl] = *p->ctlval[i + 1];
    }
    return 0;
}

int notnum(QUAREL *, void *data)
{
    *static_cast<Out0State *>(data)->r = static_cast<MYFLT>(key_of(data));
    return 0;
}

// Linear map of the note's velocity: 0 gives a, 127 gives b, and 64 with limits 0 and 1 gives
// about 0.504.
int veloc(QUAREL *, void *data)
{
    auto *p = static_cast<Out2State *>(data);
    *p->r = *p->a + static_cast<MYFLT>(velocity_of(data)) * (*p->b - *p->a) * kOneOver127;
    return 0;
}

int octmidi(QUAREL *, void *data)
{
    *static_cast<Out0State *>(data)->r = key_oct(key_of(data));
    return 0;
}

int pchmidi(QUAREL *, void *data)
{
    *static_cast<Out0State *>(data)->r = oct_to_pch(key_oct(key_of(data)));
    return 0;
}

int cpsmidi(QUAREL *q, void *data)
{
    *static_cast<Out0State *>(data)->r = oct_to_cps(q, key_oct(key_of(data)));
    return 0;
}

// Looks up the note's frequency in a tuning table: entry 0 is the number of grades, 1 the repeat
// interval, 2 the base frequency, 3 the base key, and the grade ratios start at 4.
int cpstmid(QUAREL *q, void *data)
{
    auto *p = static_cast<Out2State *>(data);
    FunctionTable *ft = quarelFTnp2Find(q, p->a);
    // The four header entries must exist before any of them is read.
    if (!ft || ft->flen < 4)
        return init_error(q, "%s", Str("cpstabm: invalid modulator table"));
    const MYFLT *t = ft->data;
    int grades = trunc_to_int(static_cast<double>(t[0]));
    // Keeps the divisions below off zero and the index 4 + grade inside the table.
    if (grades <= 0 || grades > ft->flen - 4)
        return init_error(q, "%s", Str("cpstabm: invalid modulator table"));
    double interval = t[1], base = t[2];
    // The table's base key may lie anywhere in int range: the distance to
    // the note's key is taken in 64 bits.
    int64_t offset = static_cast<int64_t>(key_of(data)) - trunc_to_int(static_cast<double>(t[3]));
    // Division rounding down, where plain integer division would round towards zero. With 12
    // grades and base key 60, key 59 has offset -1 and gets power -1, grade 11; key 48 gets power
    // -1, grade 0.
    int64_t power = offset >= 0 ? offset / grades : -((grades - offset - 1) / grades);
    // The second modulo lifts a negative remainder into 0..grades-1.
    int64_t index = (offset % grades + grades) % grades;
    *p->r = static_cast<MYFLT>(t[4 + index] * std::pow(interval, static_cast<double>(power)) *
                               base);
    return 0;
}

// Scales the amplitude by velocity / 128, or by a table entry chosen by that fraction: velocity 64
// reads entry 512 of a 1024-point table.
int ampmidi(QUAREL *q, void *data)
{
    auto *p = static_cast<Out2State *>(data);
    MYFLT s = static_cast<MYFLT>(velocity_of(data)) / 128.0f;
    // A table number that truncates to 0 or less means no table, and the plain fraction is used.
    if (trunc_to_int(static_cast<double>(*p->b)) > 0) {
        FunctionTable *ft = quarelFTnp2Find(q, p->b);
        if (!ft || ft->flen <= 0)
            return -1;
        // velocity < 128, so the index stays below the length
        int32_t i = trunc_to_int(static_cast<double>(ft->flen) * s);
        if (i > ft->flen - 1)
            i = ft->flen - 1;
        s = ft->data[i];
    }
    *p->r = *p->a * s;
    return 0;
}

// Channels are reported from 1, which leaves 0 free to mean a note without a MIDI channel.
int midichn(QUAREL *, void *data)
{
    *static_cast<Out0State *>(data)->r =
        channel_of(data) ? static_cast<MYFLT>(quarelGetMidiChannelNumber(data) + 1) : 0.0f;
    return 0;
}

int midibset(QUAREL *, void *data)
{
    auto *p = static_cast<BendState *>(data);
    MidiChannelState *c = channel_of(data);
    // A positive argument wins, then the channel's own bend range, then 2 semitones. The choice is
    // made once, so a later change of the channel's range does not reach this instance until the
    // next init pass.
    p->range = *p->irange > 0.0f ? *p->irange : c ? c->bendRange : 2.0f;
    return 0;
}

int octmidib(QUAREL *, void *data)
{
    auto *p = static_cast<BendState *>(data);
    *p->r = bend_oct(data, p->range);
    return 0;
}

int pchmidib(QUAREL *, void *data)
{
    auto *p = static_cast<BendState *>(data);
    *p->r = oct_to_pch(bend_oct(data, p->range));
    return 0;
}

int cpsmidib(QUAREL *q, void *data)
{
    auto *p = static_cast<BendState *>(data);
    *p->r = oct_to_cps(q, bend_oct(data, p->range));
    return 0;
}

// The init-only forms run midibset first because the pitch routine reads the range it stores.
int ioctmidib(QUAREL *q, void *data) { return midibset(q, data) ? -1 : octmidib(q, data); }
int ipchmidib(QUAREL *q, void *data) { return midibset(q, data) ? -1 : pchmidib(q, data); }
int icpsmidib(QUAREL *q, void *data) { return midibset(q, data) ? -1 : cpsmidib(q, data); }

// Folding the division by 127 into scale leaves one multiply and one add per control period in
// aftouch.
int aftouchset(QUAREL *, void *data)
{
    auto *p = static_cast<RangeState *>(data);
    p->base = *p->imin;
    p->scale = (*p->imax - *p->imin) * kOneOver127;
    return 0;
}

int aftouch(QUAREL *, void *data)
{
    auto *p = static_cast<RangeState *>(data);
    MidiChannelState *c = channel_of(data);
    *p->r = p->base + (c ? c->aftertouch : 0.0f) * p->scale;
    return 0;
}

// pitchBend is used as a fraction, without the division by 127: bend 0 gives imin and bend 1 gives
// imax.
int ipchbend(QUAREL *, void *data)
{
    auto *p = static_cast<RangeState *>(data);
    MidiChannelState *c = channel_of(data);
    *p->r = *p->imin + (*p->imax - *p->imin) * (c ? c->pitchBend : 0.0f);
    return 0;
}

int kbendset(QUAREL *, void *data)
{
    auto *p = static_cast<RangeState *>(data);
    p->base = *p->imin;
    p->scale = *p->imax - *p->imin;
    return 0;
}

int kpchbend(QUAREL *, void *data)
{
    auto *p = static_cast<RangeState *>(data);
    MidiChannelState *c = channel_of(data);
    *p->r = p->base + (c ? c->pitchBend : 0.0f) * p->scale;
    return 0;
}

// Reads the controller once, at init. A value of 0 gives imin and 127 gives imax.
int imidictl(QUAREL *q, void *data)
{
    auto *p = static_cast<CtrlState *>(data);
    int n = trunc_to_int(static_cast<double>(*p->num));
    if (n < 0 || n > 127)
        return init_error(q, "%s", Str("illegal controller number"));
    *p->r = controller_of(data, n) * (*p->imax - *p->imin) * kOneOver127 + *p->imin;
    return 0;
}

// Init for both midictrl.k and polyaft.k. The range check here is what lets midictl and midiaft
// index their arrays without one.
int mctlset(QUAREL *q, void *data)
{
    auto *p = static_cast<CtrlState *>(data);
    int n = trunc_to_int(static_cast<double>(*p->num));
    if (n < 0 || n > 127)
        return init_error(q, "%s", Str("illegal controller number"));
    p->number = n;
    p->scale = (*p->imax - *p->imin) * kOneOver127;
    p->base = *p->imin;
    return 0;
}

int midictl(QUAREL *, void *data)
{
    auto *p = static_cast<CtrlState *>(data);
    *p->r = controller_of(data, p->number) * p->scale + p->base;
    return 0;
}

int imidiaft(QUAREL *q, void *data)
{
    auto *p = static_cast<CtrlState *>(data);
    int n = trunc_to_int(static_cast<double>(*p->num));
    if (n < 0 || n > 127)
        return init_error(q, "%s", Str("illegal controller number"));
    *p->r = polyaft_of(data, n) * (*p->imax - *p->imin) * kOneOver127 + *p->imin;
    return 0;
}

int midiaft(QUAREL *, void *data)
{
    auto *p = static_cast<CtrlState *>(data);
    *p->r = polyaft_of(data, p->number) * p->scale + p->base;
    return 0;
}

// Channel and controller of chanctrl, checked; nonzero after an init error.
static int chanctrl_check(QUAREL *q, ChanctrlState *p)
{
    // Subtracting before truncating refuses channel 0, which becomes -1, and drops fractions: 2.9
    // becomes 1.9 and then index 1.
    int chan = trunc_to_int(static_cast<double>(*p->chnl) - 1.0);
    if (chan < 0 || chan > 15 || !q->midiChannels[chan])
        return init_error(q, "%s", Str("illegal channel number"));
    int ctl = trunc_to_int(static_cast<double>(*p->ctl));
    if (ctl < 0 || ctl > 127)
        return init_error(q, "%s", Str("illegal controller number"));
    // Stored once both checks have passed, so an error leaves the old pair untouched.
    p->channel = chan;
    p->controller = ctl;
    return 0;
}

// Addresses a channel by number and not through the note, so it also works in instances that MIDI
// did not start.
int ichanctl(QUAREL *q, void *data)
{
    auto *p = static_cast<ChanctrlState *>(data);
    if (int r = chanctrl_check(q, p))
        return r;
    *p->r = q->midiChannels[p->channel]->controllers[p->controller] * (*p->ihigh - *p->ilow) *
                kOneOver127 +
            *p->ilow;
    return 0;
}

int chctlset(QUAREL *q, void *data)
{
    auto *p = static_cast<ChanctrlState *>(data);
    if (int r = chanctrl_check(q, p))
        return r;
    p->scale = (*p->ihigh - *p->ilow) * kOneOver127;
    p->base = *p->ilow;
    return 0;
}

int chanctl(QUAREL *q, void *data)
{
    auto *p = static_cast<ChanctrlState *>(data);
    // The channel is looked up afresh in each pass, and if it has no state the output rests at
    // ilow.
    MidiChannelState *c = q->midiChannels[p->channel];
    *p->r = (c ? c->controllers[p->controller] : 0.0f) * p->scale + p->base;
    return 0;
}

int midiin_set(QUAREL *q, void *data)
{
    static_cast<MidiinState *>(data)->readIndex = ring_start(q);
    return 0;
}

// Delivers at most one message per control period. A status byte of 0x93 comes out as 144 with
// channel 4.
int midiin(QUAREL *q, void *data)
{
    auto *p = static_cast<MidiinState *>(data);
    const MidiRingMessage *e = next_message(q, p->readIndex);
    // An empty ring is shown by status 0 alone; the other three outputs keep their last values.
    if (!e) {
        *p->status = 0.0f;
        return 0;
    }
    *p->status = static_cast<MYFLT>(e->status & 0xF0);
    *p->chan = static_cast<MYFLT>((e->status & 0x0F) + 1);
    *p->data1 = static_cast<MYFLT>(e->data1);
    *p->data2 = static_cast<MYFLT>(e->data2);
    return 0;
}

int pgmin_set(QUAREL *q, void *data)
{
    auto *p = static_cast<PgmchnState *>(data);
    p->readIndex = ring_start(q);
    p->channel = trunc_to_int(static_cast<double>(*p->ichn));
    return 0;
}

// Takes one message from the ring per pass, whether it matches or not, so other message types are
// used up and reported as -1.
int pgmin(QUAREL *q, void *data)
{
    auto *p = static_cast<PgmchnState *>(data);
    const MidiRingMessage *e = next_message(q, p->readIndex);
    int chan = e ? (e->status & 0x0F) + 1 : 0;
    // 0xC0 is program change. A channel setting of 0 accepts all channels, and programs are
    // reported from 1.
    if (e && (e->status & 0xF0) == 0xC0 && (p->channel == 0 || p->channel == chan)) {
        *p->pgm = static_cast<MYFLT>(e->data1 + 1);
        *p->chn = static_cast<MYFLT>(chan);
    }
    else {
        *p->pgm = -1.0f;
        *p->chn = 0.0f;
    }
    return 0;
}

int ctlin_set(QUAREL *q, void *data)
{
    auto *p = static_cast<CtlchnState *>(data);
    p->readIndex = ring_start(q);
    p->channel = trunc_to_int(static_cast<double>(*p->ichn));
    p->filter = trunc_to_int(static_cast<double>(*p->ictl));
    return 0;
}

// Works like pgmin, but for control changes (0xB0). -1 in ctl and val with channel 0 means that
// this pass brought nothing suitable.
int ctlin(QUAREL *q, void *data)
{
    auto *p = static_cast<CtlchnState *>(data);
    const MidiRingMessage *e = next_message(q, p->readIndex);
    int chan = e ? (e->status & 0x0F) + 1 : 0;
    if (e && (e->status & 0xF0) == 0xB0 && (p->channel == 0 || p->channel == chan) &&
        (p->filter == 0 || p->filter == e->data2)) {
        *p->ctl = static_cast<MYFLT>(e->data1);
        *p->val = static_cast<MYFLT>(e->data2);
        *p->chn = static_cast<MYFLT>(chan);
    }
    else {
        *p->ctl = -1.0f;
        *p->val = -1.0f;
        *p->chn = 0.0f;
    }
    return 0;
}

}  // extern "C"

namespace {

// Fills the trailing fields that none of these opcodes use.
constexpr OpcodeEntry row(const char *name, uint16_t size, uint16_t flags, const char *out,
                          const char *in, SUBR init, SUBR kr)
{
    return OpcodeEntry{name, size, flags, out, in, init, kr, nullptr, nullptr, 0};
}

// A flag bit the pitch-bend rows carry; no engine pass reads it.
constexpr unsigned kPitchBendBit = 0x20;

}  // namespace

// A bare name marked kByOutput has no routines of its own; the rows with suffix .i and .k carry
// the two forms. Each size must be that of the struct its routines cast to, and kEndOfRows has to
// stay last.
extern "C" const OpcodeEntry midi_ops_rows[] = {
    row("massign", sizeof(MassignState), kInitOnly, "", "iTp", massign_p, nullptr),
    row("pgmassign", sizeof(PgmassignState), kInitOnly, "", "iTo", pgmassign, nullptr),
    row("ctrlinit", sizeof(CtrlinitState), kInitOnly, "", "im", ctrlinit, nullptr),
    row("notnum", sizeof(Out0State), kInitOnly, "i", "", notnum, nullptr),
    row("veloc", sizeof(Out2State), kInitOnly, "i", "oh", veloc, nullptr),
    row("octmidi", sizeof(Out0State), kInitOnly, "i", "", octmidi, nullptr),
    row("pchmidi", sizeof(Out0State), kInitOnly, "i", "", pchmidi, nullptr),
    row("cpsmidi", sizeof(Out0State), kInitOnly, "i", "", cpsmidi, nullptr),
    row("cpstmid", sizeof(Out2State), kInitOnly, "i", "i", cpstmid, nullptr),
    row("ampmidi", sizeof(Out2State), kInitOnly, "i", "io", ampmidi, nullptr),
    row("midichn", sizeof(Out0State), kInitOnly, "i", "", midichn, nullptr),
    row("octmidib", kByOutput, 0, nullptr, nullptr, nullptr, nullptr),
    row("octmidib.i", sizeof(BendState), kInitOnly, "i", "o", ioctmidib, nullptr),
    row("octmidib.k", sizeof(BendState), kInitControl, "k", "o", midibset, octmidib),
    row("pchmidib", kByOutput, 0, nullptr, nullptr, nullptr, nullptr),
    row("pchmidib.i", sizeof(BendState), kInitOnly, "i", "o", ipchmidib, nullptr),
    row("pchmidib.k", sizeof(BendState), kInitControl, "k", "o", midibset, pchmidib),
    row("cpsmidib", kByOutput, 0, nullptr, nullptr, nullptr, nullptr),
    row("cpsmidib.i", sizeof(BendState), kInitOnly, "i", "o", icpsmidib, nullptr),
    row("cpsmidib.k", sizeof(BendState), kInitControl, "k", "o", midibset, cpsmidib),
    row("aftouch", sizeof(RangeState), kInitControl, "k", "oh", aftouchset, aftouch),
    row("pchbend", kByOutput, 0, nullptr, nullptr, nullptr, nullptr),
    row("pchbend.i", sizeof(RangeState), kPitchBendBit | kInitOnly, "i", "jp", ipchbend, nullptr),
    row("pchbend.k", sizeof(RangeState), kPitchBendBit | kInitControl, "k", "jp", kbendset,
        kpchbend),
    row("midictrl", kByOutput, 0, nullptr, nullptr, nullptr, nullptr),
    row("midictrl.i", sizeof(CtrlState), kInitOnly, "i", "ioh", imidictl, nullptr),
    row("midictrl.k", sizeof(CtrlState), kInitControl, "k", "ioh", mctlset, midictl),
    row("polyaft", kByOutput, 0, nullptr, nullptr, nullptr, nullptr),
    row("polyaft.i", sizeof(CtrlState), kInitOnly, "i", "ioh", imidiaft, nullptr),
    row("polyaft.k", sizeof(CtrlState), kInitControl, "k", "ioh", mctlset, midiaft),
    row("chanctrl", kByOutput, 0, nullptr, nullptr, nullptr, nullptr),
    row("chanctrl.i", sizeof(ChanctrlState), kInitOnly, "i", "iioh", ichanctl, nullptr),
    row("chanctrl.k", sizeof(ChanctrlState), kInitControl, "k", "iioh", chctlset, chanctl),
    row("midiin", sizeof(MidiinState), kInitControl, "kkkk", "", midiin_set, midiin),
    row("pgmchn", sizeof(PgmchnState), kInitControl, "kk", "o", pgmin_set, pgmin),
    row("ctlchn", sizeof(CtlchnState), kInitControl, "kkk", "oo", ctlin_set, ctlin),
    quarel::kEndOfRows,
};
