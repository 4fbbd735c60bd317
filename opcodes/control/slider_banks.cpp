// MIDI slider banks: groups of controllers of one channel turned into
// control values, each in its own range, plain, smoothed or 14-bit.
#include "opcodes/common/support.h"
#include "opcodes/control/slider_common.h"
#include "engine/core/engine.h"

#include <cstdint>

using quarel::init_error;
using namespace quarel::sliders;

namespace {

// Turns MIDI controller values of one channel into scaled outputs, one per slider. For the
// control-rate banks, init validates channel, controller numbers and ranges and writes the
// starting positions into the channel's controller array; performance then reads that same array
// back, so incoming controller changes replace the starting position. The init-only banks just
// read the array once and leave it unchanged. An optional table reshapes the 0-1 position before
// it is scaled to the slider's range, and the templates take the slider count from the rows at the
// end.
enum { kCtl, kMin, kMax, kInit, kFn, kCutoff };

template <int N>
struct Bank {
    OpcodeInstanceHeader h;
    MYFLT *out[N];
    MYFLT *chan;
    // One row per slider, indexed by kCtl to kFn. kCutoff would lie past the end here; it is valid
    // only for the six-argument rows of FilteredBank.
    MYFLT *arg[N][5];
    MYFLT min[N], max[N];
    uint8_t channel;
    uint8_t ctl[N];
    FunctionTable *ftp[N];
};

template <int N>
struct FilteredBank {
    OpcodeInstanceHeader h;
    MYFLT *out[N];
    MYFLT *chan;
    MYFLT *arg[N][6];
    MYFLT min[N], max[N];
    uint8_t channel;
    uint8_t ctl[N];
    FunctionTable *ftp[N];
    // Filter coefficients and last output per slider. The coefficients are fixed at init, so a
    // cutoff has no effect after that.
    MYFLT c1[N], c2[N], yprev[N];
};

template <int N>
struct InitBank {
    // Holds argument pointers alone, since nothing needs to survive from init to performance.
    OpcodeInstanceHeader h;
    MYFLT *out[N];
    MYFLT *chan;
    MYFLT *arg[N][4];  // controller, minimum, maximum, table
};

template <int N>
struct Bank14 {
    OpcodeInstanceHeader h;
    MYFLT *out[N];
    MYFLT *chan;
    MYFLT *arg[N][6];  // msb, lsb, minimum, maximum, initial, table
    MYFLT min[N], max[N];
    uint8_t channel;
    uint8_t msb[N], lsb[N];
    FunctionTable *ftp[N];
};

template <int N>
struct InitBank14 {
    OpcodeInstanceHeader h;
    MYFLT *out[N];
    MYFLT *chan;
    MYFLT *arg[N][5];  // msb, lsb, minimum, maximum, table
};

FunctionTable *mapping(QUAREL *q, MYFLT *fn)
{
    // Zero or a negative number asks for no table. Null, for whatever reason, makes the slider
    // linear.
    return *fn > 0 ? quarelFTnp2Find(q, fn) : nullptr;
}

// The checks and initial-position write of one slider of a control-rate
// bank (positions counted from 1); the slider's fields filled in.
template <class B>
int setup_slider(QUAREL *q, B *p, MidiChannelState *c, int i)
{
    MYFLT **a = p->arg[i];
    // The check also stores the controller number in ctl, which the write below and the
    // performance code rely on.
    if (bad_controller(*a[kCtl], p->ctl[i]))
        return init_error(q, Str("illegal control number at position n.%d"), i + 1);
    const MYFLT x = *a[kInit];
    p->min[i] = *a[kMin];
    // Together with the maximum test this keeps x inside the range, which also rules out a minimum
    // above the maximum.
    if (p->min[i] > x)
        return init_error(q, Str("illegal initvalue at position n.%d"), i + 1);
    p->max[i] = *a[kMax];
    if (x > p->max[i])
        return init_error(q, Str("illegal initvalue at position n.%d"), i + 1);
    p->ftp[i] = mapping(q, a[kFn]);
    // The position is rounded to a whole controller step, so the first output can differ slightly
    // from x. For x = 5 in 0 to 10 it stores 64, which reads back as about 5.04. A table is not
    // inverted here: it is applied to this position on reading.
    c->controllers[p->ctl[i]] = range_position(x, p->min[i], p->max[i]);
    return 0;
}

template <class B>
MidiChannelState *channel_block(QUAREL *q, B *p)
{
    return bank_channel(q, *p->chan, p->channel);
}

inline MYFLT slider_value(const MidiChannelState *c, uint8_t ctl, const FunctionTable *ftp)
{
    // Scales 0-127 to 0-1. Controller 64 gives about 0.504, which picks entry 4 of a table of
    // length 8; controller 127 gives 1 and picks the guard point, entry 8.
    MYFLT v = c->controllers[ctl] * kScale7;
    if (ftp)
        v = ftp->data[table_index(v, ftp->flen)];
    return v;
}

template <int N>
int bank_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Bank<N> *>(data);
    MidiChannelState *c = channel_block(q, p);
    if (!c)
        return init_error(q, "%s", Str("illegal channel"));
    for (int i = 0; i < N; i++)
        if (int err = setup_slider(q, p, c, i))
            return err;
    return 0;
}

template <int N>
int bank_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Bank<N> *>(data);
    // Needs no null test, because init fails when this channel has no block.
    const MidiChannelState *c = q->midiChannels[p->channel];
    for (int i = 0; i < N; i++) {
        const MYFLT v = slider_value(c, p->ctl[i], p->ftp[i]);
        *p->out[i] = v * (p->max[i] - p->min[i]) + p->min[i];
    }
    return 0;
}

template <int N>
int filtered_init(QUAREL *q, void *data)
{
    auto *p = static_cast<FilteredBank<N> *>(data);
    MidiChannelState *c = channel_block(q, p);
    if (!c)
        return init_error(q, "%s", Str("illegal channel"));
    for (int i = 0; i < N; i++) {
        if (int err = setup_slider(q, p, c, i))
            return err;
        const Smoothing s = smoothing(q, *p->arg[i][kCutoff]);
        // The filter starts from 0, not from the initial value, so the output glides up or down
        // from 0 after init.
        p->yprev[i] = 0;
        p->c1[i] = s.c1;
        p->c2[i] = s.c2;
    }
    return 0;
}

template <int N>
int filtered_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<FilteredBank<N> *>(data);
    const MidiChannelState *c = q->midiChannels[p->channel];
    for (int i = 0; i < N; i++) {
        const MYFLT v = slider_value(c, p->ctl[i], p->ftp[i]);
        const MYFLT x = v * (p->max[i] - p->min[i]) + p->min[i];
        // The coefficients add up to 1, so a steady input is reached without gain or loss. With c2
        // = 0.9 and a steady x of 10 the output goes 1, 1.9, 2.71.
        p->yprev[i] = p->c1[i] * x + p->c2[i] * p->yprev[i];
        *p->out[i] = p->yprev[i];
    }
    return 0;
}

template <int N>
int init_bank(QUAREL *q, void *data)
{
    auto *p = static_cast<InitBank<N> *>(data);
    uint8_t channel;
    const MidiChannelState *c = bank_channel(q, *p->chan, channel);
    if (!c)
        return init_error(q, "%s", Str("illegal channel"));
    for (int i = 0; i < N; i++) {
        MYFLT **a = p->arg[i];
        uint8_t ctl;
        if (bad_controller(*a[0], ctl))
            return init_error(q, Str("illegal control number at position n.%d"), i + 1);
        // Uses whatever value the controller holds at init. Unlike the control-rate banks, no
        // starting position is written.
        const MYFLT v = slider_value(c, ctl, mapping(q, a[3]));
        *p->out[i] = v * (*a[2] - *a[1]) + *a[1];
    }
    return 0;
}

inline MYFLT position14(const MidiChannelState *c, uint8_t msb, uint8_t lsb,
                        const FunctionTable *ftp)
{
    // The msb counts in steps of 128. Msb 64 with lsb 0 is 8192, or about 0.50003 after scaling.
    // Tables are interpolated here, so the finer resolution is not lost to whole entries.
    MYFLT v = (c->controllers[msb] * 128 + c->controllers[lsb]) * kScale14;
    return ftp ? interpolated(ftp, v) : v;
}

template <int N>
int bank14_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Bank14<N> *>(data);
    MidiChannelState *c = channel_block(q, p);
    if (!c)
        return init_error(q, "%s", Str("illegal channel"));
    for (int i = 0; i < N; i++) {
        MYFLT **a = p->arg[i];
        if (bad_controller(*a[0], p->msb[i]))
            return init_error(q, Str("illegal msb control number at position n.%d"), i + 1);
        if (bad_controller(*a[1], p->lsb[i]))
            return init_error(q, Str("illegal lsb control number at position n.%d"), i + 1);
        const MYFLT x = *a[4];
        p->min[i] = *a[2];
        if (p->min[i] > x)
            return init_error(q, Str("illegal initvalue at position n.%d"), i + 1);
        p->max[i] = *a[3];
        if (x > p->max[i])
            return init_error(q, Str("illegal initvalue at position n.%d"), i + 1);
        p->ftp[i] = mapping(q, a[5]);
        // An undefined position (minimum = maximum) writes 0.
        double e = (static_cast<double>(x) - p->min[i]) / (static_cast<double>(p->max[i]) - p->min[i]) *
                       16383.0 + 0.5;
        if (!(e >= 0))
            e = 0;
        // At x equal to the maximum the rounded sum is 16383.5. The limit keeps it within 14 bits,
        // giving 127 for both halves.
        if (e > 16383)
            e = 16383;
        const int32_t n = static_cast<int32_t>(e);
        // Splits the position into two seven-bit halves, the inverse of position14. For x = 5 in 0
        // to 10, n is 8192, stored as msb 64 and lsb 0.
        c->controllers[p->msb[i]] = static_cast<MYFLT>(n >> 7);
        c->controllers[p->lsb[i]] = static_cast<MYFLT>(n & 127);
    }
    return 0;
}

template <int N>
int bank14_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Bank14<N> *>(data);
    const MidiChannelState *c = q->midiChannels[p->channel];
    for (int i = 0; i < N; i++) {
        const MYFLT v = position14(c, p->msb[i], p->lsb[i], p->ftp[i]);
        *p->out[i] = v * (p->max[i] - p->min[i]) + p->min[i];
    }
    return 0;
}

template <int N>
int init_bank14(QUAREL *q, void *data)
{
    auto *p = static_cast<InitBank14<N> *>(data);
    uint8_t channel, msb, lsb;
    const MidiChannelState *c = bank_channel(q, *p->chan, channel);
    if (!c)
        return init_error(q, "%s", Str("illegal channel"));
    for (int i = 0; i < N; i++) {
        MYFLT **a = p->arg[i];
        if (bad_controller(*a[0], msb))
            return init_error(q, Str("illegal msb control number at position n.%d"), i + 1);
        if (bad_controller(*a[1], lsb))
            return init_error(q, Str("illegal lsb control number at position n.%d"), i + 1);
        // Reads the two controllers once, with the same scaling and interpolation as the
        // control-rate 14-bit bank.
        const MYFLT v = position14(c, msb, lsb, mapping(q, a[4]));
        *p->out[i] = v * (*a[3] - *a[2]) + *a[2];
    }
    return 0;
}

}  // namespace

namespace {

constexpr auto &row = quarel::opcode_row;
using quarel::kByOutput;
using quarel::kInitControl;
using quarel::kInitOnly;


#define QL_POLY(name) row(name, kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr)
// One channel argument plus five per slider, so eight sliders take 41 letters. The count must
// match the pointers in Bank.
#define QL_K(name, n) \
    row(name, sizeof(Bank<n>), kInitControl, kLetters<'k', n>.s, \
        kLetters<'i', 1 + 5 * n>.s, bank_init<n>, bank_perf<n>, nullptr)
#define QL_F(name, n) \
    row(name, sizeof(FilteredBank<n>), kInitControl, kLetters<'k', n>.s, \
        kLetters<'i', 1 + 6 * n>.s, filtered_init<n>, filtered_perf<n>, nullptr)
// Has no performance function, as init_bank does the whole job. Its rows take four arguments per
// slider because there is no initial value.
#define QL_I(name, n) \
    row(name, sizeof(InitBank<n>), kInitOnly, kLetters<'i', n>.s, \
        kLetters<'i', 1 + 4 * n>.s, init_bank<n>, nullptr, nullptr)
// Six per slider here, since the controller number is split into msb and lsb.
#define QL_K14(name, n) \
    row(name, sizeof(Bank14<n>), kInitControl, kLetters<'k', n>.s, \
        kLetters<'i', 1 + 6 * n>.s, bank14_init<n>, bank14_perf<n>, nullptr)
#define QL_I14(name, n) \
    row(name, sizeof(InitBank14<n>), kInitOnly, kLetters<'i', n>.s, \
        kLetters<'i', 1 + 5 * n>.s, init_bank14<n>, nullptr, nullptr)

const OpcodeEntry midiops3_rows[] = {
    QL_POLY("s16b14"),          QL_POLY("s32b14"),         QL_POLY("slider16"),
    QL_POLY("slider32"),        QL_POLY("slider64"),       QL_POLY("slider8"),
    QL_K("slider8.k", 8),       QL_F("slider8f", 8),       QL_I("slider8.i", 8),
    QL_K("slider16.k", 16),     QL_F("slider16f", 16),     QL_I("slider16.i", 16),
    QL_K("slider32.k", 32),     QL_F("slider32f", 32),     QL_I("slider32.i", 32),
    QL_K("slider64.k", 64),     QL_F("slider64f", 64),     QL_I("slider64.i", 64),
    QL_K14("s16b14.k", 16),     QL_K14("s32b14.k", 32),    QL_I14("s16b14.i", 16),
    QL_I14("s32b14.i", 32),
};
#undef QL_POLY
#undef QL_K
#undef QL_F
#undef QL_I
#undef QL_K14
#undef QL_I14
// Six bare names, twelve seven-bit banks and four 14-bit banks; adding a row means updating this
// count.
static_assert(sizeof midiops3_rows / sizeof midiops3_rows[0] == 22);

}  // namespace

extern "C" int midiops3_init_(QUAREL *q)
{
    return quarel::append_rows(q, midiops3_rows);
}
