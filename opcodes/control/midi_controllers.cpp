// 7-, 14- and 21-bit MIDI controller readers of the note's channel or a
// given one, the controller initialisers and the last program change.
#include "opcodes/common/support.h"
#include "opcodes/control/slider_common.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"

#include <cstdint>

using quarel::init_error;
using quarel::sliders::whole;

namespace {

// Controllers read by a statement: one, two (MSB first) or three.
template <int Bits>
constexpr int kControllers = Bits / 7;

// A reader's data block: output, the channel for the ctrl forms, the
// controller numbers, minimum, maximum and table; then its private state.
template <int Bits, bool Channel>
struct Reader {
    OpcodeInstanceHeader h;
    MYFLT *out;
    // Without a channel argument this array has no elements and takes no room, so ctl directly
    // follows out and the pointers stay in argument order.
    MYFLT *chan[Channel ? 1 : 0];
    MYFLT *ctl[kControllers<Bits>];
    MYFLT *min, *max, *ifn;
    // This field and the two after it are filled by read_k_init for read_k; the init-time form
    // works from locals instead.
    int16_t useTable;
    FunctionTable *ftp;
    int32_t controller[kControllers<Bits>];
};

// Joins the 7-bit parts, most significant first, and scales so that all parts at 127 give 1. For
// 14 bits, 64 and 0 make 8192 / 16383, just over a half. The divide flag matters for 21 bits
// alone: dividing and multiplying by the reciprocal can differ in the last bit, and the init and
// control forms keep to their own way.
template <int Bits>
MYFLT raw_value(const MidiChannelState *c, const int32_t *n, bool divide)
{
    const MYFLT *v = c->controllers;
    if constexpr (Bits == 7)
        return static_cast<MYFLT>(v[n[0]] * (1.0 / 127));
    else if constexpr (Bits == 14)
        return static_cast<MYFLT>((v[n[0]] * 128 + v[n[1]]) * (1.0 / 16383));
    else if (divide)
        return static_cast<MYFLT>((v[n[0]] * 16384 + v[n[1]] * 128 + v[n[2]]) / 2097151.0);
    else
        return static_cast<MYFLT>((v[n[0]] * 16384 + v[n[1]] * 128 + v[n[2]]) * (1.0 / 2097151));
}

// Table mapping of a raw value; the index stays inside 0..flen.
template <int Bits>
MYFLT mapped(const FunctionTable *ftp, MYFLT raw)
{
    const int32_t len = ftp->flen;
    if constexpr (Bits == 7) {
        // Seven-bit values pick a table entry directly; the wider forms below interpolate between
        // entries.
        return ftp->data[quarel::sliders::table_index(raw, len)];
    } else {
        MYFLT x = static_cast<MYFLT>(len) * raw;
        // Written as a negated test so that a NaN also becomes 0 before the cast to an integer.
        if (!(x > 0))
            x = 0;
        if (x > static_cast<MYFLT>(len))
            x = static_cast<MYFLT>(len);
        const int32_t i = static_cast<int32_t>(x);
        const MYFLT a = ftp->data[i];
        // At i == len the fraction is 0, so the neighbour has no weight and the result is the
        // guard point; data[0] merely keeps the read inside the table. For len 10 and raw 0.25, x
        // is 2.5 and the result lies midway between entries 2 and 3.
        const MYFLT b = i < len ? ftp->data[i + 1] : ftp->data[0];
        return a + (b - a) * (x - static_cast<MYFLT>(i));
    }
}

// Fills n with the controller numbers, as many as the block's ctl array holds, so n needs room for
// that many. On the first number outside 0..127 it returns false with the rest of n unset.
template <class R>
bool read_controllers(R *p, int32_t *n)
{
    for (size_t k = 0; k < sizeof p->ctl / sizeof p->ctl[0]; k++) {
        n[k] = whole(*p->ctl[k]);
        if (n[k] < 0 || n[k] > 127)
            return false;
    }
    return true;
}

// Null when the statement has no instance or its instance has no MIDI channel; callers must test
// for it.
MidiChannelState *own_channel(void *data)
{
    InstrumentInstance *ip = static_cast<OpcodeInstanceHeader *>(data)->instance;
    return ip ? ip->midiChannel : nullptr;
}

// Channels are numbered 1 to 16 for the user and 0 to 15 in the array. Null means the number was
// out of range or that the array entry is itself null.
MidiChannelState *given_channel(QUAREL *q, MYFLT argument)
{
    const int32_t ch = whole(argument);
    return ch < 1 || ch > 16 ? nullptr : q->midiChannels[ch - 1];
}

// The init-time forms. The 7-bit forms and the 14-bit midic form leave a
// missing table to the look-up's own report; the others report it again.
template <int Bits, bool Channel>
int read_i(QUAREL *q, void *data)
{
    auto *p = static_cast<Reader<Bits, Channel> *>(data);
    const MidiChannelState *c = Channel ? nullptr : own_channel(data);
    // A midic statement in a note without a MIDI channel is no error: it ends here, before the
    // controller numbers are checked, and leaves the output as it was.
    if (!Channel && !c)
        return 0;
    int32_t n[kControllers<Bits>];
    if (!read_controllers(p, n))
        return init_error(q, "%s", Str("illegal controller number"));
    if constexpr (Channel) {
        if (!(c = given_channel(q, *p->chan[0])))
            return init_error(q, "%s", Str("illegal midi channel"));
    }
    MYFLT v = raw_value<Bits>(c, n, false);
    if (*p->ifn > 0) {
        const FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
        if (!ftp) {
            if (Bits == 7 || (Bits == 14 && !Channel))
                return quarel::lookup_failed(q);
            return init_error(q, Str("Invalid ftable no. %f"), static_cast<double>(*p->ifn));
        }
        // The table replaces the 0 to 1 value before scaling, so minimum and maximum apply to what
        // the table holds. Without a table, 0 gives the minimum and 1 the maximum.
        v = mapped<Bits>(ftp, v);
    }
    *p->out = (*p->max - *p->min) * v + *p->min;
    return 0;
}

// Fixes the controller numbers and the table for the control passes, which take both from the
// block rather than from the arguments. The channel is only checked here; read_k looks it up anew.
template <int Bits, bool Channel>
int read_k_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Reader<Bits, Channel> *>(data);
    if (!read_controllers(p, p->controller))
        return init_error(q, "%s", Str("illegal controller number"));
    if (Channel && !given_channel(q, *p->chan[0]))
        return init_error(q, "%s", Str("illegal midi channel"));
    p->ftp = nullptr;
    p->useTable = 0;
    if (*p->ifn > 0) {
        p->ftp = quarelFTnp2Find(q, p->ifn);
        // A failed look-up does not fail the init: useTable stays 0 and read_k scales the raw
        // value without a table.
        p->useTable = p->ftp != nullptr;
    }
    return 0;
}

template <int Bits, bool Channel>
int read_k(QUAREL *q, void *data)
{
    auto *p = static_cast<Reader<Bits, Channel> *>(data);
    const MidiChannelState *c;
    if constexpr (Channel)
        c = given_channel(q, *p->chan[0]);
    else
        c = own_channel(data);
    // With no channel state to read, the output keeps its last value and the pass succeeds.
    if (!c)
        return 0;
    // Minimum and maximum are read through their pointers on each pass, so they may change while
    // the note runs, unlike the controller numbers.
    MYFLT v = raw_value<Bits>(c, p->controller, Channel);
    if (p->useTable)
        v = mapped<Bits>(p->ftp, v);
    *p->out = (*p->max - *p->min) * v + *p->min;
    return 0;
}

template <int Bits>
struct Initc {
    OpcodeInstanceHeader h;
    MYFLT *chan;
    MYFLT *ctl[kControllers<Bits>];
    MYFLT *value;
};

// Writes a value of 0 to 1 into the controllers in the form raw_value reads back. Every argument
// is checked before the first store, so an error leaves the channel's controllers unchanged.
template <int Bits>
int initc(QUAREL *q, void *data)
{
    auto *p = static_cast<Initc<Bits> *>(data);
    const MYFLT value = *p->value;
    // The negated test rejects a NaN along with values outside the range.
    if (!(value >= 0 && value <= 1))
        return init_error(q, "%s", Str("value out of range"));
    MidiChannelState *c = given_channel(q, *p->chan);
    if (!c)
        return init_error(q, "%s", Str("illegal midi channel"));
    int32_t n[kControllers<Bits>];
    for (int k = 0; k < kControllers<Bits>; k++) {
        n[k] = whole(*p->ctl[k]);
        if (n[k] < 0 || n[k] > 127)
            return init_error(q, "%s", Str("illegal controller number"));
    }
    MYFLT *v = c->controllers;
    if constexpr (Bits == 7) {
        // Rounds to the nearest step: 0.5 gives 63.5 + 0.5, stored as 64. The wider forms truncate
        // instead.
        v[n[0]] = static_cast<MYFLT>(static_cast<int32_t>(value * 127 + 0.5f));
    } else if constexpr (Bits == 14) {
        // 0.5 gives 8191, split into 63 for the first controller and 127 for the second.
        const int32_t x = static_cast<int32_t>(value * 16383);
        v[n[0]] = static_cast<MYFLT>(x >> 7);
        v[n[1]] = static_cast<MYFLT>(x & 0x7f);
    } else {
        // The product is taken in double so that a single-precision MYFLT does not round it before
        // the cut. 0.5 gives 1048575, split into 63, 127 and 127.
        const int32_t x = static_cast<int32_t>(static_cast<double>(value) * 2097151);
        v[n[0]] = static_cast<MYFLT>(x >> 14);
        v[n[1]] = static_cast<MYFLT>((x >> 7) & 0x7f);
        v[n[2]] = static_cast<MYFLT>(x & 0x7f);
    }
    return 0;
}

struct Midipgm {
    OpcodeInstanceHeader h;
    MYFLT *out, *chan;
};

// Programs are stored from 0 and reported from 1, which leaves 0 to mean that there is no channel
// or no program yet. A channel argument of 0 or below selects the note's own channel.
int midipgm(QUAREL *q, void *data)
{
    auto *p = static_cast<Midipgm *>(data);
    *p->out = 0;
    const int32_t ch = whole(*p->chan);
    if (ch > 16)
        return init_error(q, Str("invalid channel number: %d"), ch);
    const MidiChannelState *c = ch > 0 ? q->midiChannels[ch - 1] : own_channel(data);
    if (c && c->program >= 0)
        *p->out = static_cast<MYFLT>(c->program + 1);
    return 0;
}

}  // namespace

namespace {

constexpr auto &row = quarel::opcode_row;
using quarel::kByOutput;
using quarel::kInitControl;
using quarel::kInitOnly;

#define QL_READER(name, bits, chan, itypes, ktypes)                                          \
    row(name, kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),                    \
        row(name ".i", sizeof(Reader<bits, chan>), kInitOnly, "i", itypes, read_i<bits, chan>, \
            nullptr, nullptr),                                                               \
        row(name ".k", sizeof(Reader<bits, chan>), kInitControl, "k", ktypes,                \
            read_k_init<bits, chan>, read_k<bits, chan>, nullptr)

const OpcodeEntry midiops2_rows[] = {
    QL_READER("midic7", 7, false, "iiio", "ikko"),
    QL_READER("midic14", 14, false, "iiiio", "iikko"),
    QL_READER("midic21", 21, false, "iiiiio", "iiikko"),
    QL_READER("ctrl7", 7, true, "iiiio", "iikko"),
    QL_READER("ctrl14", 14, true, "iiiiio", "iiikko"),
    QL_READER("ctrl21", 21, true, "iiiiiio", "iiiikko"),
    row("initc7", sizeof(Initc<7>), kInitOnly, "", "iii", initc<7>, nullptr, nullptr),
    row("initc14", sizeof(Initc<14>), kInitOnly, "", "iiii", initc<14>, nullptr, nullptr),
    row("initc21", sizeof(Initc<21>), kInitOnly, "", "iiiii", initc<21>, nullptr, nullptr),
    row("midipgm", sizeof(Midipgm), kInitOnly, "i", "o", midipgm, nullptr, nullptr),
};
#undef QL_READER
// Six readers of three rows each and four single rows.
static_assert(sizeof midiops2_rows / sizeof midiops2_rows[0] == 22);

}  // namespace

extern "C" int midiops2_init_(QUAREL *q)
{
    return quarel::append_rows(q, midiops2_rows);
}
