// Band-limited table arrays (vco2init, vco2ift, vco2ft) and the oscillator
// vco2 that plays from them.
#include "opcodes/models/bandlimited.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/compiler/statement.h"

#include <cmath>
#include <cstring>

namespace bandlimited {

using namespace oscbank;

// Waveform 2 starts from a larger range (256 to 16384 samples), the others from 128 to 8192. The
// null source and -1 harmonics mean no user spectrum, so table_fill must compute the waveform from
// its number.
WaveformParams default_params(int waveform)
{
    WaveformParams p{};
    p.waveform = waveform;
    p.sourceHarmonics = -1;
    p.multiplier = 1.05;
    p.minSize = waveform == 2 ? 256 : 128;
    p.maxSize = waveform == 2 ? 16384 : 8192;
    p.source = nullptr;
    return p;
}

// Counts grow by the multiplier, but by at least one. With 1.05 the sequence climbs 1, 2, 3 up to
// 21, then continues 22.05, 23.15 and so on. The minimum step of one gets the sequence off zero
// and keeps rounded counts distinct.
double next_partial_count(double x, const WaveformParams &params)
{
    return x * params.multiplier - x < 1.0 ? x + 1.0 : x * params.multiplier;
}

// Size depends on a stepped multiple of minSize, capped at maxSize. With minSize 128, 100 partials
// take the factor 16 and give 2048 samples. The zero-partial table is fixed at 16 samples,
// whatever minSize is.
int table_size(int partials, const WaveformParams &params)
{
    if (partials <= 0)
        return 16;
    const int m = partials == 1 ? 1 : partials <= 4 ? 2 : partials <= 16 ? 4 : partials <= 64 ? 8
                  : partials <= 256 ? 16 : partials <= 1024 ? 32 : 64;
    const int64_t size = static_cast<int64_t>(m) * params.minSize;
    return static_cast<int>(size < params.maxSize ? size : params.maxSize);
}

namespace {

void table_fill(QUAREL *q, BandlimitedTable &t, const WaveformParams &params)
{
    const int N = t.size;
    auto *buf = static_cast<MYFLT *>(q->mmalloc(q, (static_cast<size_t>(N) + 2) * sizeof(MYFLT)));
    // Compensates for the transform's scaling at this length, so that tables of different sizes in
    // one array come out at matching amplitude.
    double s = N * 0.5 * q->quarelGetInverseRealFFTScale(q, N);
    static const double factor[5] = {-0.63661975, -0.4052847, 1.0, -1.2732395, 0.8105694};
    const int w = params.waveform;
    if (w >= 0 && w <= 4)
        s *= factor[w];
    std::memset(buf, 0, (static_cast<size_t>(N) + 2) * sizeof(MYFLT));
    const int P = t.partials;
    // Built-in waveforms start at bin 1, since bin 0 would divide by zero; user spectra start at 0
    // and keep their DC term. Bins above the partial count stay zero from the memset, which is
    // what limits the band.
    for (int i = w < 0 ? 0 : 1; i <= N / 2 && i <= P; i++) {
        double re = 0.0, im = 0.0;
        const double di = i;
        switch (w) {
        case 0:
            im = s / di;
            break;
        case 1:
            re = s / (di * di);
            break;
        case 2:
            re = s;
            break;
        case 3:
            im = (i & 1) ? s / di : 0.0;
            break;
        case 4:
            if (i & 1)
                im = (i & 2) ? s / (di * di) : -s / (di * di);
            break;
        default:
            // Harmonics beyond those the source table can supply are left at zero.
            if (params.source && i <= params.sourceHarmonics) {
                re = params.source[2 * i] * s;
                im = params.source[2 * i + 1] * s;
            }
            break;
        }
        buf[2 * i] = static_cast<MYFLT>(re);
        buf[2 * i + 1] = static_cast<MYFLT>(im);
    }
    // The inverse transform expects the Nyquist real part packed into the imaginary slot of DC. It
    // must be moved there before the two trailing elements are cleared.
    buf[1] = buf[N];
    buf[N] = buf[N + 1] = 0.0f;
    q->quarelInverseRealFFT(q, buf, N);
    std::memcpy(t.data, buf, static_cast<size_t>(N) * sizeof(MYFLT));
    // Repeats the first sample past the end, so a read that interpolates from the last sample can
    // wrap without a special case.
    t.data[N] = t.data[0];
    q->mfree(q, buf);
}

// Non-negative waveforms use their own number as slot; negative ones follow from 5 upward, so -1
// maps to 5 and -2 to 6.
int slot_of(int waveform)
{
    return waveform >= 0 ? waveform : 4 - waveform;
}

}  // namespace

// Yields null both for a slot outside the allocated range and for one that has not been built, so
// callers need one test for either case.
BandlimitedTableArray *array_of(QUAREL *q, int slot)
{
    StandardOpcodeGlobals *g = q->standardOpcodeGlobals;
    if (!g || slot < 0 || slot >= g->bandlimitedSlotCount || !g->bandlimitedArrays)
        return nullptr;
    return g->bandlimitedArrays[slot];
}

// Builds all tables of one waveform and publishes them in its slot. With a positive base the
// tables become numbered function tables and the return value is the next number after them;
// otherwise they are private memory and base comes back unchanged. Zero signals failure in the
// numbered case.
int array_build(QUAREL *q, int waveform, int base, const WaveformParams *given)
{
    WaveformParams params;
    if (given)
        params = *given;
    else if (waveform < 0)
        return -1;
    else
        params = default_params(waveform);
    StandardOpcodeGlobals *g = q->standardOpcodeGlobals;
    if (!g)
        return 0;
    const int slot = slot_of(waveform);
    if (slot >= g->bandlimitedSlotCount) {
        // The slot directory grows in blocks of 16: slot 5 gives 16 entries, slot 20 gives 32. The
        // new entries must be nulled because array_of reads null as not built.
        const int grown = (slot / 16) * 16 + 16;
        auto **arrays = static_cast<BandlimitedTableArray **>(
            q->mrealloc(q, g->bandlimitedArrays, static_cast<size_t>(grown) * sizeof(BandlimitedTableArray *)));
        for (int i = g->bandlimitedSlotCount; i < grown; i++)
            arrays[i] = nullptr;
        g->bandlimitedArrays = arrays;
        g->bandlimitedSlotCount = grown;
    }
    if (g->bandlimitedArrays[slot])
        q->quarelWarning(q, Str("redefined table array for waveform %d\n"), waveform);

    const int limit = params.maxSize > 8193 ? kMaxPartials : params.maxSize / 2;
    // Starts at one for the zero-partial table. This loop and the filling loop below step through
    // the same sequence, so the count matches the tables that get written.
    int count = 1;
    for (double x = next_partial_count(0.0, params); x <= limit; x = next_partial_count(x, params))
        count++;

    auto *array = static_cast<BandlimitedTableArray *>(q->mcalloc(q, sizeof(BandlimitedTableArray)));
    array->lookup = static_cast<BandlimitedTable **>(
        q->mmalloc(q, (kMaxPartials + 1) * sizeof(BandlimitedTable *)));
    array->tables = static_cast<BandlimitedTable *>(
        q->mcalloc(q, static_cast<size_t>(count) * sizeof(BandlimitedTable)));
    array->count = count;
    array->base = base;
    double x = 0.0;
    for (int j = 0; j < count; j++, x = next_partial_count(x, params)) {
        BandlimitedTable &t = array->tables[j];
        t.partials = static_cast<int>(x + 0.5);
        t.size = table_size(t.partials, params);
        t.tp = table_phase(static_cast<uint32_t>(t.size));
        if (base <= 0) {
            t.data = static_cast<MYFLT *>(q->mmalloc(q, (static_cast<size_t>(t.size) + 1) * sizeof(MYFLT)));
        } else {
            MYFLT *data = nullptr;
            // The length reported for the new function table must equal the requested one, because
            // table_fill writes according to t.size.
            if (q->quarelFTAlloc(q, base, t.size) != 0 || q->quarelGetTable(q, &data, base) != t.size ||
                !data)
                return 0;  // the slot keeps what it had; the array stays engine memory
            t.data = data;
            base++;
        }
        table_fill(q, t, params);
    }
    // Maps each allowed partial count to the richest table that does not exceed it. With the
    // default multiplier the counts run 24, 26, 27 there, so a request for 25 gets the 24-partial
    // table. Rounding down is what prevents aliasing.
    for (int p = 0, j = 0; p <= kMaxPartials; p++) {
        while (j + 1 < count && array->tables[j + 1].partials <= p)
            j++;
        array->lookup[p] = &array->tables[j];
    }
    // The replaced array stays allocated until reset: oscillators started
    // before may still read it.
    g->bandlimitedArrays[slot] = array;
    return base;
}

}  // namespace bandlimited

namespace {

using namespace oscbank;
using namespace bandlimited;
using quarel::init_error;
using quarel::perf_error;

// An instance without a statement or index list counts as having no inputs.
int input_count(const OpcodeInstanceHeader &h)
{
    return h.statement && h.statement->text.inputIndexes ? h.statement->text.inputIndexes->count : 0;
}

bool is_power_of_two(int n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

struct Vco2Init {
    OpcodeInstanceHeader h;
    MYFLT *out, *iwaveforms, *iftnum, *ipmul, *iminsiz, *imaxsiz, *isrcft;
};

// lookup and tables are borrowed from the array found at init. They stay as they were if that
// waveform is redefined later, until the next init.
struct Vco2Ft {
    OpcodeInstanceHeader h;
    MYFLT *out, *kcps, *iwave, *inyx;
    MYFLT minFreq, limitHz;
    BandlimitedTable **lookup;
    BandlimitedTable *tables;
    int base;
};

// Optional inputs are read only after vco2set has checked their count or a mode that requires
// them. phase and phase2 are fixed-point phases wrapped by kPhaseMask; phase2, oldNegPw and the
// second reader matter only when pwMode is set.
struct Vco2 {
    OpcodeInstanceHeader h;
    MYFLT *out, *kamp, *kcps, *imode, *kpw, *kphs, *inyx;
    BandlimitedTable **lookup;
    int firstPeriod;
    int pwMode;
    int phaseInput;
    MYFLT onedsr;
    MYFLT minFreq, limit;
    MYFLT oldPhase;
    MYFLT oldNegPw;
    uint32_t phase, phase2;
};

}  // namespace

size_t vco2init_size() { return sizeof(Vco2Init); }
size_t vco2ft_size() { return sizeof(Vco2Ft); }
size_t vco2_size() { return sizeof(Vco2); }

// For positive values the waveform number is a bit mask, so 5 builds waveforms 0 and 2; a negative
// number builds one user waveform from isrcft. The output is the next free table number, or -1
// when no base was given.
int vco2init(QUAREL *q, void *data)
{
    auto *p = static_cast<Vco2Init *>(data);
    const MYFLT wArg = *p->iwaveforms;
    // Written as a negated range test so that NaN is rejected too. The integer check after
    // rounding is still needed: 31.5 passes here but rounds to 32.
    if (!(wArg >= -1000000.5f && wArg <= 31.5f))
        return init_error(q, Str("vco2init: invalid waveform number: %f"), static_cast<double>(wArg));
    const int w = static_cast<int>(lrintf(wArg));
    if (w < -1000000 || w > 31)
        return init_error(q, Str("vco2init: invalid waveform number: %f"), static_cast<double>(wArg));
    const double bd = std::trunc(static_cast<double>(*p->iftnum));
    int b = -1;
    if (bd > 1000000.0)
        return init_error(q, "%s", Str("vco2init: invalid base ftable number"));
    if (bd > 0.0)
        b = static_cast<int>(bd);
    // Waveform -1 may live in private memory because vco2 can play it directly. Lower numbers are
    // reachable only through vco2ft, which needs table numbers, so they require a base.
    if (w < -1 && b == -1)
        return init_error(q, "%s", Str("vco2init: invalid base ftable number"));
    const bool baseGiven = b > 0;
    *p->out = static_cast<MYFLT>(b);
    if (w == 0)
        return 0;
    // A negative w runs a single pass with i equal to w and leaves at the break. Otherwise b is
    // carried from one array to the next, so their table numbers follow on without gaps.
    for (int i = w < 0 ? w : 0; i <= 4; i++) {
        WaveformParams params = default_params(i);
        if (*p->ipmul > 0.0f) {
            if (*p->ipmul < 1.00999f || *p->ipmul > 2.00001f)
                return init_error(q, "%s", Str("vco2init: invalid partial number multiplier"));
            params.multiplier = *p->ipmul;
        }
        if (*p->iminsiz > 0.0f) {
            const double n = std::trunc(static_cast<double>(*p->iminsiz));
            if (n < 16.0 || n > 262144.0 || !is_power_of_two(static_cast<int>(n)))
                return init_error(q, "%s", Str("vco2init: invalid min table size"));
            params.minSize = static_cast<int>(n);
        }
        if (*p->imaxsiz > 0.0f) {
            const double n = std::trunc(static_cast<double>(*p->imaxsiz));
            if (n < 16.0 || n > 16777216.0 || !is_power_of_two(static_cast<int>(n)) || n < params.minSize)
                return init_error(q, "%s", Str("vco2init: invalid max table size"));
            params.maxSize = static_cast<int>(n);
        } else {
            // Without an explicit maximum it is 64 times the minimum, capped at 16384 but never
            // below the minimum: 128 gives 8192, while 32768 gives 32768.
            const int64_t m = static_cast<int64_t>(params.minSize) * 64;
            params.maxSize = static_cast<int>(m > 16384 ? 16384 : m);
            if (params.maxSize < params.minSize)
                params.maxSize = params.minSize;
        }
        if (i < 0) {
            FunctionTable *ftp = q->quarelFTFind(q, p->isrcft);
            if (!ftp)
                return quarel::lookup_failed(q);
            const int L = ftp->flen;
            // The forward transform takes power-of-two lengths only.
            if (L < 4 || !is_power_of_two(L))
                return init_error(q, "%s", Str("vco2init: invalid source ftable"));
            // A table of L samples yields harmonics 0 to L/2, hence the L + 2 elements in the
            // buffer that table_fill indexes in pairs.
            params.sourceHarmonics = L / 2;
            auto *buf = static_cast<MYFLT *>(q->mmalloc(q, (static_cast<size_t>(L) + 2) * sizeof(MYFLT)));
            const MYFLT scale = 1.0f / static_cast<MYFLT>(L / 2);
            for (int j = 0; j < L; j++)
                buf[j] = ftp->data[j] * scale;
            q->quarelRealFFT(q, buf, L);
            // Unpacks the Nyquist value from the DC imaginary slot into its own pair, the layout
            // table_fill reads. The copy must come before buf[1] is cleared.
            buf[L] = buf[1];
            buf[L + 1] = 0.0f;
            buf[1] = 0.0f;
            params.source = buf;
            b = array_build(q, w, b, &params);
            // The spectrum is needed only while array_build runs, since the finished tables hold
            // samples.
            q->mfree(q, buf);
        } else if (w & (1 << i)) {
            b = array_build(q, i, b, &params);
        }
        if (baseGiven && b <= 0)
            return init_error(q, "%s", Str("ftgen error"));
        *p->out = static_cast<MYFLT>(b);
        if (i < 0)
            break;
    }
    return 0;
}

namespace {

// Converts a frequency into a table number: partials that fit below the limit, then the lookup,
// then the position within the contiguous tables. At 1000 Hz with a 22050 Hz limit, 22 partials
// fit; with default spacing that is entry 22, so base 100 gives 122.
int vco2ft_select(QUAREL *, void *data)
{
    auto *p = static_cast<Vco2Ft *>(data);
    const MYFLT f = std::fmax(std::fabs(*p->kcps), p->minFreq);
    const double k = std::trunc(static_cast<double>(p->limitHz) / f);
    const int index = k >= kMaxPartials ? kMaxPartials : (k > 0.0 ? static_cast<int>(k) : 0);
    *p->out = static_cast<MYFLT>(p->base + static_cast<int>(p->lookup[index] - p->tables));
    return 0;
}

}  // namespace

// Only arrays built with a base qualify, because privately held tables have no number to return.
// NaN or out-of-range waveforms become 1000000, which fails the same lookup.
int vco2ftset(QUAREL *q, void *data)
{
    auto *p = static_cast<Vco2Ft *>(data);
    const MYFLT wArg = *p->iwave;
    int w = wArg >= -1000000.0f && wArg <= 1000000.0f ? static_cast<int>(lrintf(wArg)) : 1000000;
    BandlimitedTableArray *a = w > 4 ? nullptr : array_of(q, w < 0 ? 4 - w : w);
    if (!a || a->base <= 0)
        return init_error(q, "%s", Str("vco2ft: table array not found for this waveform"));
    p->lookup = a->lookup;
    p->tables = a->tables;
    p->base = a->base;
    const MYFLT nyx = *p->inyx;
    // The limit is a fraction of the sample rate held between 0.001 and 0.5; the negated
    // comparison sends NaN to the lower bound.
    const MYFLT n = nyx > 0.5f ? 0.5f * q->sr : (!(nyx >= 0.001f) ? 0.001f * q->sr : nyx * q->sr);
    p->limitHz = n;
    // At this frequency the limit holds kMaxPartials partials. Using it as a floor also avoids
    // dividing by zero when kcps is 0.
    p->minFreq = n / static_cast<MYFLT>(kMaxPartials);
    const char *name = p->h.statement ? p->h.statement->text.opcodeName : nullptr;
    // vco2ift needs its answer once, at init. The other form installs vco2ft_select as the
    // performance routine instead.
    if (name && std::strcmp(name, "vco2ift") == 0)
        return vco2ft_select(q, p);
    p->h.opadr = vco2ft_select;
    return 0;
}

int vco2ft_unset(QUAREL *q, void *)
{
    return perf_error(q, "%s", Str("vco2ft: not initialised"));
}

int vco2set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vco2 *>(data);
    const int inputs = input_count(p->h);
    if (inputs >= 7)
        return init_error(q, "%s", Str("vco2: too many input arguments"));
    const double md = std::trunc(static_cast<double>(*p->imode));
    // The mask folds negative modes into 0 to 31 after the remainder, so -1 becomes 31. Bit 0
    // skips init and leaves phase and table pointers untouched.
    const int m = std::isfinite(md) ? static_cast<int>(std::fmod(md, 32.0)) & 31 : 0;
    if (m & 1)
        return 0;
    // Phase input (bit 4) needs arguments up to kphs, pulse-width modes need them up to kpw, and
    // the rest only amplitude and frequency.
    const int required = (m & 16) ? 5 : ((m & 0x0E) == 2 || (m & 0x0E) == 4) ? 4 : 2;
    if (inputs < required)
        return init_error(q, "%s", Str("vco2: insufficient required arguments"));
    // vco2 reads each input once per call, so an audio-rate signal would not be followed.
    if (p->h.statement && p->h.statement->text.inputAudioMask)
        return init_error(q, "%s", Str("vco2: invalid argument type"));
    static const int slotOf[8] = {0, 0, 1, 2, 1, 3, 4, 5};
    static const int pwOf[8] = {0, 1, 2, 0, 0, 0, 0, 0};
    // Bits 1 to 3 select the waveform. Mode 2 gives wf 1, which plays slot 0 with pwMode 1; mode
    // 10 gives wf 5, which plays slot 3 without pulse width.
    const int wf = (m >> 1) & 7;
    const int slot = slotOf[wf];
    p->pwMode = pwOf[wf];
    BandlimitedTableArray *a = array_of(q, slot);
    // Built-in arrays are created on first use with default settings and no table numbers. Slot 5
    // depends on a source spectrum, so it has to exist already.
    if (!a) {
        if (slot == 5)
            return init_error(q, "%s", Str("vco2: table array not found for user defined waveform"));
        array_build(q, slot, -1, nullptr);
        a = array_of(q, slot);
        if (!a)
            return init_error(q, "%s", Str("vco2: not initialised"));
    }
    p->lookup = a->lookup;
    p->firstPeriod = 1;
    p->phaseInput = (m >> 4) & 1;
    // With phase input the starting phase is taken in the first performance period instead, when
    // kphs is read.
    p->phase = ((m & 16) || inputs < 5) ? 0u : phase_of(*p->kphs);
    p->onedsr = q->onedsr;
    MYFLT limit = inputs < 6 ? 0.5f : *p->inyx;
    limit = limit > 0.5f ? 0.5f : (!(limit >= 0.001f) ? 0.001f : limit);
    p->limit = limit;
    p->minFreq = limit / static_cast<MYFLT>(kMaxPartials);
    return 0;
}

namespace {

inline MYFLT frac(MYFLT x)
{
    return x - std::trunc(x);
}

}  // namespace

// Picks one table per control period from the current frequency, then reads it once, or twice at
// an offset for the pulse-width modes. The two-reader modes subtract the shifted copy to form
// their shape.
int vco2(QUAREL *q, void *data)
{
    auto *p = static_cast<Vco2 *>(data);
    if (!p->lookup)
        return perf_error(q, "%s", Str("vco2: not initialised"));
    const int n = q->ksmps;
    // Storing the current inputs as the old ones makes the first period's phase and width ramps
    // zero. phase must be set before phase2, which is derived from it.
    if (p->firstPeriod) {
        p->firstPeriod = 0;
        if (p->phaseInput) {
            p->oldPhase = *p->kphs;
            p->phase = phase_of(*p->kphs);
        }
        if (p->pwMode) {
            p->oldNegPw = -*p->kpw;
            p->phase2 = (p->phase + incrementf(frac(-*p->kpw))) & kPhaseMask;
        }
    }
    MYFLT f = *p->kcps * p->onedsr;
    uint32_t inc = incrementf(f) & kPhaseMask;
    if (p->phaseInput) {
        // Spreads the change of kphs evenly over the period. It is added to f as well, so that the
        // table choice reflects the frequency actually played.
        const MYFLT d = (*p->kphs - p->oldPhase) * q->ksmpsReciprocal;
        p->oldPhase = *p->kphs;
        inc = (inc + incrementf(d)) & kPhaseMask;
        f += d;
    }
    const double k = std::trunc(static_cast<double>(p->limit) / std::fmax(std::fabs(f), p->minFreq));
    const int index = k >= kMaxPartials ? kMaxPartials : (k > 0.0 ? static_cast<int>(k) : 0);
    const BandlimitedTable *t = p->lookup[index];
    const MYFLT *td = t->data;
    const TablePhase tp = t->tp;
    const MYFLT amp = *p->kamp;
    MYFLT *out = p->out;
    uint32_t ph = p->phase;
    if (!p->pwMode) {
        for (int i = 0; i < n; i++) {
            out[i] = amp * table_read(td, ph, tp);
            ph = (ph + inc) & kPhaseMask;
        }
        p->phase = ph;
        return 0;
    }
    const MYFLT negPw = -*p->kpw;
    const MYFLT dw = (negPw - p->oldNegPw) * q->ksmpsReciprocal;
    // D is the offset between the readers at the start of the period, wrapped into 0 to 1: a width
    // of 0.25 gives -0.25 and then 0.75. It must be taken before oldNegPw is overwritten below.
    MYFLT D = frac(p->oldNegPw);
    if (D < 0.0f)
        D += 1.0f;
    p->oldNegPw = negPw;
    // The second reader advances by the extra dw per sample, so its offset glides to the new width
    // instead of jumping.
    const uint32_t inc2 = (inc + incrementf(dw)) & kPhaseMask;
    uint32_t ph2 = p->phase2;
    if (p->pwMode == 1) {
        // Subtracting two zero-mean tables removes any DC, so h adds the width-dependent offset
        // back. Going from width 0.25 to 0.5 over 10 samples, dw is -0.025 and h climbs from -0.5
        // to 0.
        MYFLT h = 1.0f - 2.0f * D;
        for (int i = 0; i < n; i++) {
            out[i] = (table_read(td, ph, tp) - table_read(td, ph2, tp) + h) * amp;
            h -= 2.0f * dw;
            ph = (ph + inc) & kPhaseMask;
            ph2 = (ph2 + inc2) & kPhaseMask;
        }
    } else {
        // D stays strictly inside 0 .. 1, where the scale is finite.
        constexpr MYFLT lo = 1.0e-5f, hi = 1.0f - 1.0e-5f;
        for (int i = 0; i < n; i++) {
            // Only the copy is clamped; D itself keeps ramping and is wrapped afresh next period.
            // The scale is 1 at D = 0.5 and about 2.78 at 0.1, offsetting the smaller difference
            // between closer readers.
            const MYFLT Dc = D < lo ? lo : (D > hi ? hi : D);
            out[i] = (0.25f / (Dc - Dc * Dc)) * (table_read(td, ph, tp) - table_read(td, ph2, tp)) * amp;
            D += dw;
            ph = (ph + inc) & kPhaseMask;
            ph2 = (ph2 + inc2) & kPhaseMask;
        }
    }
    // Both phases are kept so the next period continues without a jump.
    p->phase = ph;
    p->phase2 = ph2;
    return 0;
}
