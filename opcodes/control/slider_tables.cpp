// Slider banks that write their values into a table, with a trigger that
// tells when a controller moved; the channel-volume bank over all sixteen
// channels; and the smoothed audio-rate controller reader.
#include "opcodes/common/support.h"
#include "opcodes/control/slider_common.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>

using quarel::init_error;
using namespace quarel::sliders;

namespace {

// Reads MIDI controllers and writes scaled values to a table, to sixteen outputs or to an audio
// signal. The table banks check their arguments and store starting positions in the channel's
// controller array at init, then on each call compare every controller with its previous whole
// value to decide the trigger and, without smoothing, which table entries to rewrite. The volume
// bank works the same array across all sixteen channels without change detection. The audio reader
// smooths one controller per control period and draws a straight ramp between the filtered values.
enum { kCtl, kMin, kMax, kInit, kMode, kCutoff };
// Positive selectors are not listed because they are table numbers; init refuses those below -1.
enum Mapping { kLinear = 0, kExponential = -1 };

template <int N, int Args>
struct TableBank {
    OpcodeInstanceHeader h;
    MYFLT *trigger;
    MYFLT *chan, *ftable, *offset;
    MYFLT *arg[N][Args];
    MYFLT min[N], max[N];
    MYFLT *dest;
    uint8_t channel;
    uint8_t ctl[N];
    int16_t previous[N];  // -1 until the slider is first written
    FunctionTable *ftp[N];
    int32_t mode[N];
    MYFLT c1[N], c2[N], yprev[N];  // smoothed banks only
};

// The number of arguments per slider doubles as the smoothing switch, since the sixth is the
// cutoff.
constexpr bool kFiltered(int args) { return args == 6; }

int32_t mode_of(MYFLT x)
{
    double t = std::trunc(static_cast<double>(x));
    // NaN and out-of-range selectors become -2, which lies below kExponential and is therefore
    // refused at init.
    if (!(t > -2147483648.0 && t < 2147483648.0))
        return -2;
    return static_cast<int32_t>(t);
}

// Slider value of a whole controller value c (0-127).
template <class B>
MYFLT table_slider_value(const B *p, int i, int32_t c)
{
    const MYFLT v = static_cast<MYFLT>(c) / 127.0f;
    const MYFLT min = p->min[i];
    const MYFLT r = p->max[i] - min;
    switch (p->mode[i]) {
    case kLinear:
        return v * r + min;
    case kExponential: {
        // Equals min * (max / min) ^ v, so equal slider steps multiply the value by equal factors.
        // With min 1 and max 100, controller 0 gives 1 and 127 gives 100. Init refuses a zero at
        // either end, which would break the ratio.
        const MYFLT base = std::pow(p->max[i] / min, 1.0f / r);
        return std::pow(base, v * r) * min;
    }
    default: {
        // Reached only for positive selectors, for which init has already stored a found table in
        // ftp.
        const FunctionTable *ftp = p->ftp[i];
        return ftp->data[table_index(v, ftp->flen)] * r + min;
    }
    }
}

// Controller value of the channel, whole and kept in 0-127.
int32_t controller_value(const MidiChannelState *c, uint8_t ctl)
{
    // Dropping the fraction means changes within one whole step do not count as movement. NaN
    // becomes 0.
    const MYFLT v = c->controllers[ctl];
    if (!(v > 0))
        return 0;
    return v >= 127 ? 127 : static_cast<int32_t>(v);
}

template <int N, int Args>
int table_bank_init(QUAREL *q, void *data)
{
    auto *p = static_cast<TableBank<N, Args> *>(data);
    MidiChannelState *c = bank_channel(q, *p->chan, p->channel);
    if (!c)
        return init_error(q, "%s", Str("illegal channel"));
    FunctionTable *out = quarelFTnp2Find(q, p->ftable);
    if (!out)
        return quarel::lookup_failed(q);
    const double offset = std::trunc(static_cast<double>(*p->offset));
    // All N entries must fit: with 8 sliders and a table of length 16, offsets 0 to 8 pass. The
    // negated test also refuses NaN.
    if (!(offset >= 0 && offset + N <= out->flen))
        return init_error(q, Str("sliderXtable: offset %.0f leaves %d sliders outside table %.0f"),
                          offset, N, static_cast<double>(*p->ftable));
    p->dest = out->data + static_cast<int32_t>(offset);
    for (int i = 0; i < N; i++) {
        MYFLT **a = p->arg[i];
        const int32_t mode = p->mode[i] = mode_of(*a[kMode]);
        if (bad_controller(*a[kCtl], p->ctl[i]))
            return init_error(q, Str("illegal control number at position n.%d"), i);
        if (mode < kExponential)
            return init_error(q, Str("sliderXtable: illegal mapping selector at position %d"), i);
        const MYFLT x = *a[kInit];
        const MYFLT min = p->min[i] = *a[kMin];
        const MYFLT max = p->max[i] = *a[kMax];
        const bool table = mode > 0;
        // A plain table slider skips the minimum and maximum test because its initial value is a
        // position in the table. A smoothed one must satisfy both this test and the 0 to 1 test
        // below.
        if ((!table || kFiltered(Args)) && (min > x || x > max))
            return init_error(q, Str("illegal initvalue at position n.%d"), i);
        if (table && (x >= 1 || x < 0))
            return init_error(q,
                              kFiltered(Args)
                                  ? Str("sliderXtable: illegal initvalue at position %d. When using "
                                        "table indexing, the init range is 0 to 1")
                                  : Str("sliderXtable: illegal initvalue at position %d.  When "
                                        "using table indexing, the init range is 0 to 1"),
                              i);
        MYFLT position;
        if (mode == kExponential) {
            if (min == 0 || max == 0)
                return init_error(q, "%s",
                                  Str("sliderXtable: zero is illegal in exponential operations"));
            const MYFLT r = max - min;
            const MYFLT base = std::pow(max / min, 1.0f / r);
            // Inverts the exponential mapping. With min 1, max 100 and x = 10, the two steps give
            // log 10 / log 100 = 0.5, which is stored as controller value 64.
            position = static_cast<MYFLT>(std::log(x / min) / std::log(base));
            position = position / r;
        } else if (table) {
            // The selector argument itself is the table number, so the same pointer serves the
            // lookup.
            if (!(p->ftp[i] = quarelFTnp2Find(q, a[kMode])))
                return quarel::lookup_failed(q);
            position = x;
        } else {
            position = static_cast<MYFLT>((x - min) / (max - min));
        }
        c->controllers[p->ctl[i]] = initial_position(position);
        // No controller value equals -1, so the first performance call sees each slider as moved,
        // raises the trigger and fills the table.
        p->previous[i] = -1;
        if constexpr (kFiltered(Args)) {
            const Smoothing s = smoothing(q, *a[kCutoff]);
            p->c1[i] = s.c1;
            p->c2[i] = s.c2;
            p->yprev[i] = 0;
        }
    }
    return 0;
}

template <int N, int Args>
int table_bank_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<TableBank<N, Args> *>(data);
    const MidiChannelState *c = q->midiChannels[p->channel];
    MYFLT *dest = p->dest;
    // One trigger serves the whole bank: it is 1 on calls where at least one slider changed.
    MYFLT trigger = 0;
    for (int i = 0; i < N; i++) {
        const int32_t v = controller_value(c, p->ctl[i]);
        const bool moved = v != p->previous[i];
        if (moved) {
            trigger = 1;
            p->previous[i] = static_cast<int16_t>(v);
        }
        // Smoothed values keep moving after the controller stops, so they are written on every
        // call even though the trigger reports only controller changes.
        if constexpr (kFiltered(Args)) {
            const MYFLT x = table_slider_value(p, i, v);
            p->yprev[i] = p->c1[i] * x + p->c2[i] * p->yprev[i];
            dest[i] = p->yprev[i];
        } else if (moved) {
            // Entries of resting sliders are left alone, so values stored there by other code last
            // until the slider moves.
            dest[i] = table_slider_value(p, i, v);
        }
    }
    *p->trigger = trigger;
    return 0;
}

// Sixteen sliders on controller 7 (channel volume) of the sixteen channels.
struct Kawai {
    OpcodeInstanceHeader h;
    MYFLT *out[16];
    MYFLT *arg[16][4];  // minimum, maximum, initial, table
    MYFLT min[16], max[16];
    FunctionTable *ftp[16];
};

int kawai_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Kawai *>(data);
    // All sixteen channels are checked before the next loop writes to one, so a missing channel
    // leaves every controller untouched.
    for (int i = 0; i < 16; i++)
        if (!q->midiChannels[i])
            return init_error(q, "%s", Str("illegal channel"));
    for (int i = 0; i < 16; i++) {
        MYFLT **a = p->arg[i];
        const MYFLT x = *a[2];
        p->min[i] = *a[0];
        if (p->min[i] > x)
            return init_error(q, Str("illegal initvalue at position n.%d"), i);
        p->max[i] = *a[1];
        if (x > p->max[i])
            return init_error(q, Str("illegal initvalue at position n.%d"), i);
        p->ftp[i] = *a[3] > 0 ? quarelFTnp2Find(q, a[3]) : nullptr;
        // Overwrites the channel's shared volume controller, so other readers of controller 7 see
        // the new value too.
        q->midiChannels[i]->controllers[7] = range_position(x, p->min[i], p->max[i]);
    }
    return 0;
}

int kawai_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Kawai *>(data);
    for (int i = 0; i < 16; i++) {
        MYFLT v = q->midiChannels[i]->controllers[7] * kScale7;
        // The table replaces the 0-1 position, and its entry is then scaled to the range.
        if (const FunctionTable *ftp = p->ftp[i])
            v = ftp->data[table_index(v, ftp->flen)];
        *p->out[i] = v * (p->max[i] - p->min[i]) + p->min[i];
    }
    return 0;
}

struct Ctrl7a {
    OpcodeInstanceHeader h;
    MYFLT *out, *chan, *ctl, *kmin, *kmax, *ifn, *icutoff;
    int16_t mapped;
    FunctionTable *ftp;
    int32_t controller;
    // yprev is the filter's state and last the final sample written; the audio ramp runs from one
    // to the other.
    MYFLT c1, c2, yprev, last;
    int32_t channel;
};

int ctrl7a_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Ctrl7a *>(data);
    const int32_t ctl = whole(*p->ctl);
    if (ctl < 0 || ctl > 127)
        return init_error(q, "%s", Str("illegal controller number"));
    // Subtracts in 64 bits because the saturated minimum of whole would overflow in 32.
    const int64_t ch = int64_t{whole(*p->chan)} - 1;
    if (ch < 0 || ch > 15 || !q->midiChannels[ch])
        return init_error(q, "%s", Str("illegal midi channel"));
    p->controller = ctl;
    p->channel = static_cast<int32_t>(ch);
    p->mapped = 0;
    p->ftp = nullptr;
    if (*p->ifn > 0) {
        p->ftp = quarelFTnp2Find(q, p->ifn);
        p->mapped = p->ftp != nullptr;
    }
    p->yprev = 0;
    MYFLT f = *p->icutoff;
    // Zero, negative and NaN cutoffs all fall back to 5. The negated comparison is what catches
    // NaN.
    if (!(f > 0))
        f = 5;
    // The filter runs once per control period, so the angle covers ksmps samples.
    const MYFLT angle = q->tpidsr * f * static_cast<MYFLT>(q->ksmps);
    const MYFLT b = 2.0f - std::cos(angle);
    p->c2 = b - std::sqrt(b * b - 1.0f);
    p->c1 = 1.0f - p->c2;
    p->last = 0;
    return 0;
}

int ctrl7a(QUAREL *q, void *data)
{
    auto *p = static_cast<Ctrl7a *>(data);
    MYFLT v = q->midiChannels[p->channel]->controllers[p->controller] * kScale7;
    if (p->mapped) {
        const int32_t len = p->ftp->flen;
        // Scaling by len - 1 makes controller 127 read the last regular entry, not the guard
        // point: index 7 for a length of 8.
        v = p->ftp->data[table_index(v, len - 1)];
    }
    // Minimum and maximum are read on each call and may vary. With both the minimum and the
    // controller at 0, the added constant lets the filter settle near 1e-25 and not sink into
    // subnormal numbers.
    const MYFLT x = (*p->kmax - *p->kmin) * v + *p->kmin + 1e-25f;
    p->yprev = p->c1 * x + p->c2 * p->yprev;
    const int n = q->ksmps;
    // Spreads the change evenly over the block. From 0 to 1 with n = 4 the samples are 0.25, 0.5,
    // 0.75 and 1.
    const MYFLT step = (p->yprev - p->last) / static_cast<MYFLT>(n);
    MYFLT last = p->last;
    MYFLT *out = p->out;
    for (int k = 0; k < n; k++) {
        last += step;
        out[k] = last;
    }
    // Keeps the sum actually reached, not yprev, so the next block joins on without a jump and its
    // step absorbs any rounding error.
    p->last = last;
    return 0;
}

}  // namespace

namespace {

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;
using quarel::kInitControl;
using quarel::kTableWrite;

// The banks write their table every period they change it.
#define QL_T(name, n) \
    row(name, sizeof(TableBank<n, 5>), kInitControl | kTableWrite, "k", \
        kLetters<'i', 3 + 5 * n>.s, table_bank_init<n, 5>, table_bank_perf<n, 5>, nullptr)
// Three leading arguments for channel, table and offset, then six per slider: 51 letters for eight
// sliders.
#define QL_TF(name, n) \
    row(name, sizeof(TableBank<n, 6>), kInitControl | kTableWrite, "k", \
        kLetters<'i', 3 + 6 * n>.s, table_bank_init<n, 6>, table_bank_perf<n, 6>, nullptr)

// The last row differs in having its performance function in the final slot, because ctrl7a fills
// an audio block and not a single control value.
const OpcodeEntry sliderTable_localops[] = {
    QL_T("slider8table", 8),    QL_T("slider16table", 16),   QL_T("slider32table", 32),
    QL_T("slider64table", 64),  QL_TF("slider8tablef", 8),   QL_TF("slider16tablef", 16),
    QL_TF("slider32tablef", 32), QL_TF("slider64tablef", 64),
    row("sliderKawai", sizeof(Kawai), kInitControl, kLetters<'k', 16>.s, kLetters<'i', 64>.s,
        kawai_init, kawai_perf, nullptr),
    row("ctrl7.a", sizeof(Ctrl7a), kInitAudio, "a", "iikkoo", ctrl7a_init, nullptr, ctrl7a),
};
#undef QL_T
#undef QL_TF
static_assert(sizeof sliderTable_localops / sizeof sliderTable_localops[0] == 10);

}  // namespace

extern "C" int slidertable_init_(QUAREL *q)
{
    return quarel::append_rows(q, sliderTable_localops);
}
