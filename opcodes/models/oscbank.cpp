// The oscillator-bank module: bipolar random numbers, table oscillators that
// switch tables without losing phase, control-rate delays, a denormal guard
// and a cookbook biquad equaliser, all on 31-bit phases and the module's own
// generator.
#include "opcodes/models/oscbank.h"
#include "opcodes/models/bandlimited.h"
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/compiler/statement.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace oscbank {

// Implements a set of oscillators, granulators, noise sources, control-rate delays and an
// equaliser, and registers their rows. Phases are unsigned 31-bit integers: an increment is added,
// the sum is masked with kPhaseMask, and table_phase supplies the shift that turns it into a table
// index. Init routines allocate memory, look up the fixed tables and call seed; a stored seed of 0
// marks a generator that was not set up. Performance routines check that state, look up the tables
// that may change, and save phases and filter history for the next period.
void seed(QUAREL *q, int32_t *seed, MYFLT iseed)
{
    // Adding 0.5 before truncating rounds positive seeds; anything below 0.5, and NaN, takes the
    // shared seed instead.
    const double n = std::trunc(static_cast<double>(iseed) + 0.5);
    uint32_t s;
    if (n > 0.0 && std::isfinite(n)) {
        // Maps any positive seed into 1 .. 2147483646, so the generator does not start from 0: 1
        // stays 1 and 2147483647 wraps to 1.
        s = static_cast<uint32_t>(std::fmod(n - 1.0, 2147483646.0)) + 1u;
    } else {
        StandardOpcodeGlobals *g = q->standardOpcodeGlobals;
        uint32_t shared = g ? static_cast<uint32_t>(g->oscbankSeed) : 0u;
        // The clock is read when no shared seed exists yet. Later instances add 23 to it, so two
        // that start together still differ.
        shared = shared == 0u ? q->quarelGetRandomSeedFromTime() : shared + 23u;
        shared = ((shared - 1u) % 2147483646u) + 1u;
        if (g)
            g->oscbankSeed = static_cast<int32_t>(shared);
        s = shared;
    }
    int32_t v = static_cast<int32_t>(s);
    v = next_random(v);
    *seed = next_random(v);
}

// Powers of 0, 1 and -1 share the plain mode 0. Otherwise the sign picks the mode and the size is
// the power: -3 becomes mode 2 with power 3.
Distribution distribution(MYFLT rpow)
{
    if (rpow == 0.0f || rpow == -1.0f || rpow == 1.0f)
        return {0, 1.0};
    if (rpow < 0.0f)
        return {2, -static_cast<double>(rpow)};
    return {1, static_cast<double>(rpow)};
}

// Finds how many low phase bits lie below the table index. A length of 1024 needs 21 shifts to
// reach bit 31, so phase >> 21 runs over 0 .. 1023. A length that is no power of two uses its
// largest power: 1500 points also give 21 shifts, and the points from 1024 on are left out.
TablePhase table_phase(uint32_t length)
{
    TablePhase tp;
    if (length < 2) {
        tp.lobits = 31;  // every 31-bit phase gives index 0
        return tp;
    }
    uint32_t mask = 1;
    while (!(length & 0x80000000u)) {
        mask <<= 1;
        tp.lobits++;
        length <<= 1;
    }
    // pfrac scales the bits selected by mask to a fraction from 0 to just under 1, for
    // interpolation between two points.
    tp.pfrac = static_cast<MYFLT>(1.0 / static_cast<double>(mask));
    tp.mask = mask - 1u;
    return tp;
}

}  // namespace oscbank

namespace {

using namespace oscbank;
using quarel::init_error;
using quarel::perf_error;

// Without a statement each input counts as control rate, so the caller reads one value per period.
bool audio_input(const OpcodeInstanceHeader &h, int i)
{
    return h.statement && ((h.statement->text.inputAudioMask >> i) & 1) != 0;
}

// The low bits of a truncated mode argument; non-finite values count as 0.
int mode_of(MYFLT x)
{
    // Reducing modulo 16 before the cast avoids an overflow: 18 gives 2.
    const double t = std::trunc(static_cast<double>(x));
    return std::isfinite(t) ? static_cast<int>(std::fmod(t, 16.0)) : 0;
}

int input_count(const OpcodeInstanceHeader &h)
{
    return h.statement && h.statement->text.inputIndexes ? h.statement->text.inputIndexes->count : 0;
}

// ---- oscillator bank

struct BankOscillator {
    uint32_t lfo1Phase;
    MYFLT lfo1Rate;
    uint32_t lfo2Phase;
    MYFLT lfo2Rate;
    uint32_t phase;
    MYFLT pm, fm, amp;
    // The equaliser's last two inputs and outputs, kept between periods so that the filter runs on
    // without a click.
    MYFLT xnm1, xnm2, ynm1, ynm2;
    MYFLT a1, a2, b0, b1, b2;
};

// The pointers follow the row's input string: the seven optional tables at its end start with
// il1fn.
struct Oscbnk {
    OpcodeInstanceHeader h;
    MYFLT *out, *kcps, *kamd, *kfmd, *kpmd, *iovrlap, *iseed, *kl1minf, *kl1maxf, *kl2minf, *kl2maxf,
        *ilfomode, *keqminf, *keqmaxf, *keqminl, *keqmaxl, *keqminq, *keqmaxq, *ieqmode, *kfn, *il1fn,
        *il2fn, *ieqffn, *ieqlfn, *ieqqfn, *itabl, *ioutfn;
    int firstPeriod;
    // Held at -1 when no oscillators are wanted; performance then writes silence and returns.
    int count;
    int32_t seed;
    int lfoMode;
    int eqMode;
    int eqInterp;
    MYFLT frqScale, l1Scale, l1Offset, l2Scale, l2Offset, eqfScale, eqfOffset, eqlScale, eqlOffset,
        eqqScale, eqqOffset;
    const MYFLT *l1Table;
    TablePhase l1;
    const MYFLT *l2Table;
    TablePhase l2;
    const MYFLT *eqfTable, *eqlTable, *eqqTable;
    int eqfLength, eqlLength, eqqLength;
    const MYFLT *startTable;
    int startLength;
    MYFLT *outTable;
    int outLength;
    // Counts the calls of bank_random since init, and serves as the index into the start and
    // output tables.
    int drawn;
    AuxChunk oscillators;
    BankOscillator *osc;
};

// Draws the next start value, five for each oscillator, in the order in which oscbnkset asks for
// them. The generator steps even when the start table supplies the value, so one overridden entry
// leaves the later random ones unchanged.
MYFLT bank_random(Oscbnk *p)
{
    p->seed = next_random(p->seed);
    MYFLT v = static_cast<MYFLT>(static_cast<double>(p->seed - 1) / 2147483648.0);
    const int c = p->drawn;
    // A negative entry, or one past the table's end, leaves the random value in place.
    if (c < p->startLength && p->startTable[c] >= 0.0f)
        v = p->startTable[c];
    // Draws 0, 1 and 3 of each five are phases and keep their fraction; draws 2 and 4 are rates
    // and stop at 1. An entry of 1.25 becomes 0.25 as a phase and 1 as a rate.
    const int kind = c % 5;
    if (kind == 0 || kind == 1 || kind == 3)
        v -= std::trunc(v);
    else if (v > 1.0f)
        v = 1.0f;
    if (c < p->outLength)
        p->outTable[c] = v;
    p->drawn = c + 1;
    return v;
}

// Reads a table of N intervals for u in 0 .. 1, held at both ends. With N = 4 and u = 0.6, x is
// 2.4 and the result lies 0.4 of the way from t[2] to t[3].
MYFLT eq_table_read(MYFLT u, const MYFLT *t, int N)
{
    if (u < 0.0f)
        return t[0];
    const MYFLT x = u * static_cast<MYFLT>(N);
    // The negated test also catches NaN before the cast. The point at t[N] must exist.
    if (!(x < static_cast<MYFLT>(N)))
        return t[N];
    const int i = static_cast<int>(x);
    return t[i] + (t[i + 1] - t[i]) * (x - static_cast<MYFLT>(i));
}

// Steps both LFOs by one control period and derives the targets for the period's end. In lfoMode
// the high four bits belong to LFO 1 and the low four to LFO 2; from the top down, each group
// switches frequency, amplitude, phase and equaliser modulation.
void bank_modulate(Oscbnk *p, BankOscillator &o)
{
    const int mode = p->lfoMode;
    MYFLT l1 = 0.0f, l2 = 0.0f;
    if (mode & 0xF0) {
        l1 = table_read(p->l1Table, o.lfo1Phase, p->l1);
        // The rate in 0 .. 1 picks a frequency between the current minimum and maximum, so the
        // bank's LFOs spread out and follow changes of either bound.
        o.lfo1Phase = (o.lfo1Phase + incrementf(o.lfo1Rate * p->l1Scale + p->l1Offset)) & kPhaseMask;
    }
    if (mode & 0x0F) {
        l2 = table_read(p->l2Table, o.lfo2Phase, p->l2);
        o.lfo2Phase = (o.lfo2Phase + incrementf(o.lfo2Rate * p->l2Scale + p->l2Offset)) & kPhaseMask;
    }
    o.fm = (mode & 0x88) ? ((mode & 0x80 ? l1 : 0.0f) + (mode & 0x08 ? l2 : 0.0f)) * *p->kfmd : 0.0f;
    // An LFO value of 1 leaves the amplitude at 1, and lower values reduce it: with kamd 0.5, a
    // value of -1 gives 0.
    o.amp = (mode & 0x44) ? ((mode & 0x40 ? l1 : 0.0f) + (mode & 0x04 ? l2 : 0.0f) - 1.0f) * *p->kamd + 1.0f
                          : 1.0f;
    o.pm = (mode & 0x22) ? ((mode & 0x20 ? l1 : 0.0f) + (mode & 0x02 ? l2 : 0.0f)) * *p->kpmd : 0.0f;
    if (p->eqMode < 0)
        return;
    MYFLT sf = 0.0f, sl = 0.0f, sq = 0.0f;
    for (int lfo = 0; lfo < 2; lfo++) {
        if (!(mode & (lfo == 0 ? 0x10 : 0x01)))
            continue;
        // Shifts the LFO from -1 .. 1 to 0 .. 1 for the table lookup. If both LFOs drive the
        // equaliser, their table values add up.
        const MYFLT u = (lfo == 0 ? l1 : l2) * 0.5f + 0.5f;
        sf += eq_table_read(u, p->eqfTable, p->eqfLength);
        sl += eq_table_read(u, p->eqlTable, p->eqlLength);
        sq += eq_table_read(u, p->eqqTable, p->eqqLength);
    }
    const MYFLT L = p->eqlOffset + p->eqlScale * sl;
    const MYFLT w = p->eqfOffset + p->eqfScale * sf;
    const MYFLT Q = p->eqqOffset + p->eqqScale * sq;
    const MYFLT s = std::sqrt(2.0f * L);
    // The high shelf is a low shelf mirrored in frequency: it is computed at pi - w, and the sign
    // change of a1 and b1 below mirrors it back.
    const MYFLT t = p->eqMode == 2 ? std::tan((3.1415927f - w) * 0.5f) : std::tan(w * 0.5f);
    const MYFLT k = t * t;
    MYFLT b0, b1, b2;
    if (p->eqMode == 0) {
        // L is the gain at the centre frequency. With L = 1 the numerator equals the denominator
        // and the signal passes unchanged.
        const MYFLT m = L * t / Q;
        b0 = 1.0f + m + k;
        b1 = 2.0f * (k - 1.0f);
        b2 = 1.0f - m + k;
    } else {
        // At 0 Hz the numerator sums to 4Lk and the denominator to 4k, which makes L the gain of
        // the shelf.
        const MYFLT m = L * k;
        b0 = 1.0f + s * t + m;
        b1 = 2.0f * (m - 1.0f);
        b2 = 1.0f - s * t + m;
    }
    MYFLT a1 = 2.0f * (k - 1.0f);
    const MYFLT a2 = 1.0f - t / Q + k;
    const MYFLT a0 = 1.0f + t / Q + k;
    if (p->eqMode == 2) {
        a1 = -a1;
        b1 = -b1;
    }
    const MYFLT r = 1.0f / a0;
    o.a1 = a1 * r;
    o.a2 = a2 * r;
    o.b0 = b0 * r;
    o.b1 = b1 * r;
    o.b2 = b2 * r;
}

// A table looked up at init: its data and length, or the error count.
int init_table(QUAREL *q, MYFLT *arg, const MYFLT **data, int *length)
{
    FunctionTable *ftp = q->quarelFTFind(q, arg);
    if (!ftp || ftp->flen < 1)
        return quarel::lookup_failed(q);
    *data = ftp->data;
    *length = ftp->flen;
    return 0;
}

// Reads the fixed options and looks up the tables the chosen modes need, then draws the start
// state of each oscillator. A failed lookup returns before any memory is allocated.
int oscbnkset(QUAREL *q, void *data)
{
    auto *p = static_cast<Oscbnk *>(data);
    p->firstPeriod = 1;
    const double n = std::trunc(static_cast<double>(*p->iovrlap));
    // Zero, negative and NaN counts become -1, and large ones stop at a million to bound the
    // allocation.
    p->count = !(n > 0.0) ? -1 : (n > 1.0e6 ? 1000000 : static_cast<int>(n));
    seed(q, &p->seed, *p->iseed);
    const double lm = std::trunc(static_cast<double>(*p->ilfomode));
    p->lfoMode = std::isfinite(lm) ? static_cast<int>(std::fmod(lm, 256.0)) & 0xFF : 0;
    p->eqInterp = 0;
    if (*p->ieqmode < -0.5f) {
        p->eqMode = -1;
        // Clears the two equaliser bits, so an LFO that served nothing else needs no table and is
        // not run: 0x90 becomes 0x80.
        p->lfoMode &= 0xEE;
    } else {
        const double e = std::trunc(static_cast<double>(*p->ieqmode));
        int em = !(e < 100.0) ? 100 : static_cast<int>(e);
        // Values 0 to 2 interpolate the coefficients across the period. Values 3 to 5 pick the
        // same shapes without that, and anything higher acts as 5.
        if (em <= 2)
            p->eqInterp = 1;
        else
            em -= 3;
        p->eqMode = em > 2 ? 2 : em;
    }
    int length = 0;
    p->l1Table = p->l2Table = nullptr;
    p->l1 = p->l2 = TablePhase{};
    if (p->lfoMode & 0xF0) {
        if (int e = init_table(q, p->il1fn, &p->l1Table, &length))
            return e;
        p->l1 = table_phase(static_cast<uint32_t>(length));
    }
    if (p->lfoMode & 0x0F) {
        if (int e = init_table(q, p->il2fn, &p->l2Table, &length))
            return e;
        p->l2 = table_phase(static_cast<uint32_t>(length));
    }
    p->eqfTable = p->eqlTable = p->eqqTable = nullptr;
    p->eqfLength = p->eqlLength = p->eqqLength = 0;
    if (p->eqMode >= 0) {
        if (int e = init_table(q, p->ieqffn, &p->eqfTable, &p->eqfLength))
            return e;
        if (int e = init_table(q, p->ieqlfn, &p->eqlTable, &p->eqlLength))
            return e;
        if (int e = init_table(q, p->ieqqfn, &p->eqqTable, &p->eqqLength))
            return e;
    }
    p->startTable = nullptr;
    p->startLength = 0;
    p->drawn = 0;
    if (*p->itabl >= 1.0f) {
        if (int e = init_table(q, p->itabl, &p->startTable, &p->startLength))
            return e;
    }
    p->outTable = nullptr;
    p->outLength = 0;
    if (*p->ioutfn >= 1.0f) {
        const MYFLT *t = nullptr;
        if (int e = init_table(q, p->ioutfn, &t, &p->outLength))
            return e;
        p->outTable = const_cast<MYFLT *>(t);
    }
    if (p->count == -1)
        return 0;
    const size_t need = static_cast<size_t>(p->count) * sizeof(BankOscillator);
    // Memory from an earlier note is kept when it is large enough.
    if (!p->oscillators.auxp || p->oscillators.size < need)
        quarelAuxAlloc(q, need, &p->oscillators);
    p->osc = static_cast<BankOscillator *>(p->oscillators.auxp);
    // Cleared before the draws below, which then record themselves here; entries beyond the last
    // draw stay 0.
    if (p->outTable)
        std::memset(p->outTable, 0, static_cast<size_t>(p->outLength) * sizeof(MYFLT));
    for (int i = 0; i < p->count; i++) {
        // The order of the five draws has to match the classes that bank_random derives from its
        // counter modulo 5.
        BankOscillator &o = p->osc[i];
        o.phase = incrementf(bank_random(p)) & kPhaseMask;
        o.lfo1Phase = incrementf(bank_random(p)) & kPhaseMask;
        o.lfo1Rate = bank_random(p);
        o.lfo2Phase = incrementf(bank_random(p)) & kPhaseMask;
        o.lfo2Rate = bank_random(p);
        o.xnm1 = o.xnm2 = o.ynm1 = o.ynm2 = 0.0f;
        o.a1 = o.a2 = o.b1 = o.b2 = 0.0f;
        // With b0 = 1 and the rest 0 the filter passes its input until the first coefficients are
        // computed.
        o.b0 = 1.0f;
    }
    return 0;
}

// Adds all oscillators into a cleared buffer. For each one the values at the period's start are
// saved, bank_modulate computes those at its end, and the loop moves between the two.
int oscbnk(QUAREL *q, void *data)
{
    auto *p = static_cast<Oscbnk *>(data);
    const int nsmps = q->ksmps;
    MYFLT *out = p->out;
    std::memset(out, 0, static_cast<size_t>(nsmps) * sizeof(MYFLT));
    if (p->count == -1)
        return 0;
    if (p->seed == 0 || !p->osc || !p->oscillators.auxp)
        return perf_error(q, "%s", Str("oscbnk: not initialised"));
    FunctionTable *ftp = q->quarelFTFindP(q, p->kfn);
    if (!ftp || ftp->flen < 1)
        return quarel::lookup_failed(q->perfErrorCount);
    const MYFLT *wave = ftp->data;
    const TablePhase tp = table_phase(static_cast<uint32_t>(ftp->flen));

    p->frqScale = q->onedsr;
    // Scaled by the control period, since the LFOs step once per period.
    p->l1Offset = *p->kl1minf * q->onedkr;
    p->l1Scale = (*p->kl1maxf - *p->kl1minf) * q->onedkr;
    p->l2Offset = *p->kl2minf * q->onedkr;
    p->l2Scale = (*p->kl2maxf - *p->kl2minf) * q->onedkr;
    p->eqfOffset = *p->keqminf * q->tpidsr;
    p->eqfScale = (*p->keqmaxf - *p->keqminf) * q->tpidsr;
    p->eqlOffset = *p->keqminl;
    p->eqlScale = *p->keqmaxl - *p->keqminl;
    p->eqqOffset = *p->keqminq;
    p->eqqScale = *p->keqmaxq - *p->keqminq;
    const bool pmOn = (p->lfoMode & 0x22) != 0, amOn = (p->lfoMode & 0x44) != 0;
    const bool eqOn = p->eqMode >= 0;
    const MYFLT rk = q->ksmpsReciprocal;
    const MYFLT cps = *p->kcps;

    for (int n = 0; n < p->count; n++) {
        BankOscillator &o = p->osc[n];
        // The first period needs values for its start as well as its end, so the LFOs are stepped
        // twice.
        if (p->firstPeriod)
            bank_modulate(p, o);
        uint32_t ph = o.phase;
        const MYFLT pm0 = o.pm;
        // Places the starting phase offset directly; afterwards phase modulation acts through the
        // increment, as a difference.
        if (p->firstPeriod && pmOn)
            ph = (ph + incrementf(pm0 - std::trunc(pm0))) & kPhaseMask;
        MYFLT amp = o.amp;
        const MYFLT fm0 = o.fm;
        const MYFLT pa1 = o.a1, pa2 = o.a2, pb0 = o.b0, pb1 = o.b1, pb2 = o.b2;
        bank_modulate(p, o);
        // The increment is constant within the period, so it uses the mean of the old and new
        // frequency modulation.
        MYFLT f = (cps + (fm0 + o.fm) * 0.5f) * p->frqScale;
        if (pmOn) {
            // Spreads the change of phase over the period: from 0.1 to 0.3 cycles with 10 samples
            // adds 0.02 cycles to each.
            f += (o.pm - pm0) * rk;
            f -= std::trunc(f);
        }
        const uint32_t inc = incrementf(f) & kPhaseMask;
        const MYFLT da = amOn ? (o.amp - amp) * rk : 0.0f;
        if (!eqOn) {
            for (int i = 0; i < nsmps; i++) {
                MYFLT v = table_read(wave, ph, tp);
                if (amOn) {
                    amp += da;
                    v *= amp;
                }
                out[i] += v;
                ph = (ph + inc) & kPhaseMask;
            }
        } else {
            MYFLT x1 = o.xnm1, x2 = o.xnm2, y1 = o.ynm1, y2 = o.ynm2;
            MYFLT a1 = pa1, a2 = pa2, b0 = pb0, b1 = pb1, b2 = pb2;
            const bool interp = p->eqInterp != 0;
            // Without interpolation the steps are 0, and the period runs on the coefficients saved
            // before bank_modulate was called.
            const MYFLT da1 = interp ? (o.a1 - pa1) * rk : 0.0f, da2 = interp ? (o.a2 - pa2) * rk : 0.0f;
            const MYFLT db0 = interp ? (o.b0 - pb0) * rk : 0.0f, db1 = interp ? (o.b1 - pb1) * rk : 0.0f;
            const MYFLT db2 = interp ? (o.b2 - pb2) * rk : 0.0f;
            for (int i = 0; i < nsmps; i++) {
                MYFLT v = table_read(wave, ph, tp);
                if (amOn) {
                    amp += da;
                    v *= amp;
                }
                a1 += da1, a2 += da2, b0 += db0, b1 += db1, b2 += db2;
                const MYFLT y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
                // The older samples have to move first, or x2 and y2 would receive the new values.
                x2 = x1, x1 = v, y2 = y1, y1 = y;
                out[i] += y;
                ph = (ph + inc) & kPhaseMask;
            }
            // Without interpolation the coefficients computed now serve the
            // next period.
            if (interp)
                o.a1 = a1, o.a2 = a2, o.b0 = b0, o.b1 = b1, o.b2 = b2;
            o.xnm1 = x1, o.xnm2 = x2, o.ynm1 = y1, o.ynm2 = y2;
        }
        o.amp = amp;
        o.phase = ph;
    }
    p->firstPeriod = 0;
    return 0;
}

// ---- granulators

struct Grain {
    // dev is used when the frequency follows its controls during the grain; otherwise inc is fixed
    // at the start and dev stays unset.
    uint32_t phase;
    uint32_t inc;
    MYFLT dev;
    uint32_t wphase;  // bit 31 set once the window has ended
};

// Takes the point at or below the phase without interpolation.
inline MYFLT read_plain(const MYFLT *t, uint32_t ph, const TablePhase &tp)
{
    return t[ph >> tp.lobits];
}

inline MYFLT read_table(const MYFLT *t, uint32_t ph, const TablePhase &tp, bool interpolate)
{
    return interpolate ? table_read(t, ph, tp) : read_plain(t, ph, tp);
}

// Advances the waveform phase of a grain whose window is already under way
// by the cycles it would have run.
void grain_phase_align(Grain &g, uint32_t base, uint32_t wi, MYFLT devScale, bool continuous)
{
    // A window increment of 0 cannot give an elapsed time and would divide by 0.
    if (wi == 0)
        return;
    const double c = continuous ? static_cast<double>(g.dev) * devScale * kOneCycle + base
                                : static_cast<double>(g.inc);
    // wphase / wi is the number of samples already elapsed, and c the phase step per sample. With
    // wphase 2^30, wi 2^20 and c 3 * 2^19 that is 1024 samples, or 0.75 cycles.
    const double e = static_cast<double>(g.wphase) / (static_cast<double>(wi) * kOneCycle) * c;
    g.phase = (g.phase + increment(e - std::trunc(e))) & kPhaseMask;
}

// Window table of a granulator, read from t[0] alone when too short.
int window_table(QUAREL *q, MYFLT *arg, const MYFLT **data, TablePhase *tp)
{
    FunctionTable *ftp = q->quarelFTFind(q, arg);
    if (!ftp || ftp->flen < 1)
        return quarel::lookup_failed(q);
    *data = ftp->data;
    *tp = table_phase(static_cast<uint32_t>(ftp->flen));
    return 0;
}

// Runs a fixed number of grains, each replaced as soon as its window ends, so the overlap count
// stays constant.
struct Grain2 {
    OpcodeInstanceHeader h;
    MYFLT *out, *kcps, *kfmd, *kgdur, *iovrlp, *kfn, *iwfn, *irpow, *iseed, *imode;
    int firstPeriod;
    int mode;
    int count;
    int32_t seed;
    int distMode;
    MYFLT distPower;
    MYFLT frq, fmd;
    const MYFLT *window;
    TablePhase wtp;
    AuxChunk grainData;
    Grain *grains;
};

// Gives the grain a random start phase and a random frequency offset. The window phase is left
// alone, so the caller's value for it stands.
void grain2_start(Grain2 *p, Grain &g)
{
    p->seed = next_random(p->seed);
    g.phase = static_cast<uint32_t>(p->seed);
    const MYFLT x = random_bipolar(&p->seed, p->distPower, p->distMode);
    if (p->mode & 2)
        g.dev = x;
    else
        g.inc = incrementf(p->frq + p->fmd * x) & kPhaseMask;
}

int grain2set(QUAREL *q, void *data)
{
    auto *p = static_cast<Grain2 *>(data);
    const int m = mode_of(*p->imode);
    // An odd mode keeps the whole state of the earlier note, including its running grains.
    if (m & 1)
        return 0;
    if (!(*p->kgdur > 0.0f))
        return init_error(q, "%s", Str("grain2: invalid grain duration"));
    p->firstPeriod = 1;
    p->mode = m & 0x0E;
    const double n = std::trunc(static_cast<double>(*p->iovrlp));
    p->count = !(n > 0.0) ? -1 : (n > 1.0e6 ? 1000000 : static_cast<int>(n));
    seed(q, &p->seed, *p->iseed);
    const Distribution d = distribution(*p->irpow);
    p->distMode = d.mode;
    p->distPower = static_cast<MYFLT>(d.power);
    if (int e = window_table(q, p->iwfn, &p->window, &p->wtp))
        return e;
    if (p->count == -1)
        return 0;
    const size_t need = static_cast<size_t>(p->count) * sizeof(Grain);
    if (!p->grainData.auxp || p->grainData.size < need)
        quarelAuxAlloc(q, need, &p->grainData);
    p->grains = static_cast<Grain *>(p->grainData.auxp);
    // Spreads the window phases evenly so that the grains do not peak together: four grains start
    // at 3/4, 1/2, 1/4 and 0 of the window. The extra 0.5 absorbs rounding in the repeated
    // subtraction.
    double e = 2147483648.5;
    for (int i = 0; i < p->count; i++) {
        e -= 2147483648.0 / p->count;
        if (e < 0.0)
            e = 0.0;
        p->grains[i].wphase = static_cast<uint32_t>(e);
    }
    return 0;
}

int grain2(QUAREL *q, void *data)
{
    auto *p = static_cast<Grain2 *>(data);
    const int nsmps = q->ksmps;
    MYFLT *out = p->out;
    std::memset(out, 0, static_cast<size_t>(nsmps) * sizeof(MYFLT));
    if (p->count == -1)
        return 0;
    if (p->seed == 0 || !p->grains || !p->grainData.auxp)
        return perf_error(q, "%s", Str("grain2: not initialised"));
    FunctionTable *ftp = q->quarelFTFindP(q, p->kfn);
    if (!ftp || ftp->flen < 1)
        return quarel::lookup_failed(q->perfErrorCount);
    if (!(*p->kgdur > 0.0f))
        return perf_error(q, "%s", Str("grain2: invalid grain duration"));
    const MYFLT *wave = ftp->data;
    const TablePhase tp = table_phase(static_cast<uint32_t>(ftp->flen));
    p->frq = *p->kcps * q->onedsr;
    p->fmd = *p->kfmd * q->onedsr;
    // The window passes once per grain: 0.1 seconds at 44100 samples per second takes 4410 steps.
    const uint32_t wi = incrementf(q->onedsr / *p->kgdur) & kPhaseMask;
    const bool continuous = (p->mode & 2) != 0;
    // The grains start here and not at init because they need the current frequency and duration.
    if (p->firstPeriod) {
        const uint32_t base = incrementf(p->frq) & kPhaseMask;
        for (int i = 0; i < p->count; i++) {
            grain2_start(p, p->grains[i]);
            grain_phase_align(p->grains[i], base, wi, p->fmd, continuous);
        }
        p->firstPeriod = 0;
    }
    // In continuous mode each grain keeps its random offset, while its increment follows kcps and
    // kfmd from period to period.
    if (continuous)
        for (int i = 0; i < p->count; i++)
            p->grains[i].inc = incrementf(p->frq + p->fmd * p->grains[i].dev) & kPhaseMask;
    const bool waveInterp = !(p->mode & 4), windowInterp = (p->mode & 8) != 0;
    for (int s = 0; s < nsmps; s++) {
        MYFLT sum = 0.0f;
        for (int i = 0; i < p->count; i++) {
            Grain &g = p->grains[i];
            const MYFLT v = read_table(wave, g.phase, tp, waveInterp);
            g.phase = (g.phase + g.inc) & kPhaseMask;
            const MYFLT w = read_table(p->window, g.wphase, p->wtp, windowInterp);
            g.wphase += wi;
            sum += w * v;
            // Bit 31 means that the window has passed its end. Masking keeps the overshoot, so the
            // replacement starts that far into its window and the timing does not drift.
            if (g.wphase & 0x80000000u) {
                g.wphase &= kPhaseMask;
                grain2_start(p, g);
                // grain2_start stored just the offset in this mode, so the increment has to be
                // derived before the next sample.
                if (continuous)
                    g.inc = incrementf(p->frq + p->fmd * g.dev) & kPhaseMask;
            }
        }
        out[s] = sum;
    }
    return 0;
}

// Grains live in a ring from read up to write, oldest first. first and last mark the ends of the
// storage, and read == write means that none is sounding.
struct Grain3 {
    OpcodeInstanceHeader h;
    MYFLT *out, *kcps, *kphs, *kfmd, *kpmd, *kgdur, *kdens, *imaxovr, *kfn, *iwfn, *kfrpow, *kprpow, *iseed,
        *imode;
    int firstPeriod;
    int mode;
    int ringSize;
    int32_t seed;
    int fMode;
    MYFLT fPower;
    int pMode;
    int phaseWrap;
    MYFLT pPower;
    uint32_t baseInc;
    MYFLT fDev;
    MYFLT oldPhase;
    uint32_t accumulator;
    const MYFLT *window;
    TablePhase wtp;
    AuxChunk ringData;
    uint32_t *refPhase;
    Grain *first, *read, *write, *last;
};

// Fills one slot from the reference phase at the sample where the grain starts. The phase offset
// is drawn before the frequency offset, and both use the same generator.
void grain3_start(Grain3 *p, Grain &g, uint32_t wphase, uint32_t ref)
{
    const MYFLT x = random_bipolar(&p->seed, p->pPower, p->pMode);
    // phaseWrap drops whole cycles from a large offset before the conversion; with a depth of at
    // most 0.9 this step is skipped.
    const MYFLT c = *p->kpmd * x;
    g.phase = (ref + incrementf(p->phaseWrap ? c - std::trunc(c) : c)) & kPhaseMask;
    g.wphase = wphase;
    const MYFLT y = random_bipolar(&p->seed, p->fPower, p->fMode);
    if (p->mode & 2)
        g.dev = y;
    else
        g.inc = (p->baseInc + incrementf(p->fDev * y)) & kPhaseMask;
}

int grain3set(QUAREL *q, void *data)
{
    auto *p = static_cast<Grain3 *>(data);
    const int m = static_cast<int>(std::fmod(std::trunc(std::isfinite(*p->imode) ? *p->imode : 0.0f), 128.0f));
    if (m & 1)
        return 0;
    p->firstPeriod = 1;
    p->mode = m & 0x7E;
    // The set top bit makes the first grain start on the first sample.
    p->accumulator = 0x80000000u;
    const double n = std::trunc(static_cast<double>(*p->imaxovr));
    if (n > 1048575.0)
        return init_error(q, "%s", Str("grain3: too many overlaps"));
    // One slot stays free so that a full ring differs from an empty one: four overlaps need five
    // slots.
    p->ringSize = n > 0.0 ? static_cast<int>(n) + 1 : 2;
    seed(q, &p->seed, *p->iseed);
    if (int e = window_table(q, p->iwfn, &p->window, &p->wtp))
        return e;
    // One block holds the ring and ksmps + 1 reference phases; the extra one carries the phase
    // into the next period.
    const size_t need =
        static_cast<size_t>(p->ringSize) * sizeof(Grain) + (static_cast<size_t>(q->ksmps) + 1) * sizeof(uint32_t);
    if (!p->ringData.auxp || p->ringData.size < need)
        quarelAuxAlloc(q, need, &p->ringData);
    // The grain records first keep them aligned; the reference phases follow.
    p->first = static_cast<Grain *>(p->ringData.auxp);
    p->refPhase = reinterpret_cast<uint32_t *>(p->first + p->ringSize);
    p->read = p->write = p->first;
    p->last = p->first + (p->ringSize - 1);
    return 0;
}

// Builds the reference phase for each sample, checks duration and density, fills the ring on the
// first period, then renders the grains while new ones start. The samples go straight into the
// output, so it is cleared first.
int grain3(QUAREL *q, void *data)
{
    auto *p = static_cast<Grain3 *>(data);
    const int nsmps = q->ksmps;
    MYFLT *out = p->out;
    std::memset(out, 0, static_cast<size_t>(nsmps) * sizeof(MYFLT));
    if (p->seed == 0 || !p->first || !p->ringData.auxp)
        return perf_error(q, "%s", Str("grain3: not initialised"));
    FunctionTable *ftp = q->quarelFTFindP(q, p->kfn);
    if (!ftp || ftp->flen < 1)
        return quarel::lookup_failed(q->perfErrorCount);
    const MYFLT *wave = ftp->data;
    const TablePhase tp = table_phase(static_cast<uint32_t>(ftp->flen));
    Distribution d = distribution(*p->kfrpow);
    p->fMode = d.mode;
    p->fPower = static_cast<MYFLT>(d.power);
    d = distribution(*p->kprpow);
    p->pMode = d.mode;
    p->pPower = static_cast<MYFLT>(d.power);

    uint32_t ph0;
    if (p->firstPeriod) {
        ph0 = incrementf(*p->kphs) & kPhaseMask;
        p->oldPhase = *p->kphs;
    } else {
        // Continues from the value computed one past the end of the previous period.
        ph0 = p->refPhase[nsmps];
    }
    const MYFLT dphs = (*p->kphs - p->oldPhase) * q->ksmpsReciprocal;
    p->oldPhase = *p->kphs;
    // A change of kphs acts as a small frequency offset over the period, without its whole cycles.
    const uint32_t pi = incrementf(dphs - std::trunc(dphs));
    const uint32_t fi = incrementf(*p->kcps * q->onedsr);
    const bool refWithFreq = (p->mode & 64) != 0;
    for (int j = 0; j <= nsmps; j++) {
        p->refPhase[j] = ph0;
        // Mode bit 64 lets the reference run at the grain frequency, so that each new grain starts
        // in step with a steady oscillator.
        ph0 = (ph0 + pi + (refWithFreq ? fi : 0u)) & kPhaseMask;
    }
    const MYFLT wd = q->onedsr / *p->kgdur;
    // Below 2^-31 the window would not move by a single phase unit; at 1 a grain would last one
    // sample or less. The negated form also rejects the results of a duration of 0 or NaN.
    if (!(wd >= 4.656613e-10f && wd < 1.0f))
        return perf_error(q, "%s", Str("grain3: invalid grain duration"));
    uint32_t wi = incrementf(wd);
    const MYFLT dd = q->onedsr * *p->kdens;
    if (!(dd >= 4.656613e-10f && dd < 1.0f))
        return perf_error(q, "%s", Str("grain3: invalid grain density"));
    const uint32_t di = incrementf(dd);
    p->baseInc = (pi + fi) & kPhaseMask;
    p->fDev = *p->kfmd * q->onedsr;
    p->phaseWrap = std::fabs(*p->kpmd) > 0.9f;
    // Turns the overshoot of the density counter into window phase. The overshoot divided by the
    // density step is the part of a sample since the grain was due, and wd is how far the window
    // moves in one sample.
    const double sf = static_cast<double>(wd) / (static_cast<double>(dd) * kOneCycle);
    wi &= kPhaseMask;
    const bool continuous = (p->mode & 2) != 0;
    auto advance = [p](Grain *g) { return g == p->last ? p->first : g + 1; };

    // Starts the grains that would already be sounding, unless mode bit 16 asks for a build-up
    // from nothing.
    if (p->firstPeriod && !(p->mode & 16)) {
        const double g = static_cast<double>(wd) / dd;
        // h is the window distance between neighbouring grains. A density of 100 with a duration
        // of 0.04 seconds gives a quarter of the window, so the loop below starts grains at 3/4,
        // 1/2 and 1/4, and the main loop adds the one at 0.
        const uint32_t h = g > 0.99999 ? 0x80000000u : (increment(g) & kPhaseMask);
        uint32_t r = h ? 0x80000000u % h : 0u;
        // A small remainder is treated as rounding error, and one spacing is added so that no
        // grain starts at the very end of its window.
        if (r <= 0x7FFFu)
            r += h;
        uint32_t w = 0x80000000u - r;
        while (w != 0 && h != 0) {
            grain3_start(p, *p->write, w, p->refPhase[0]);
            // With the frequency already in the reference, the reference alone fixes the phase, so
            // the cycles run so far are not added.
            if (!refWithFreq)
                grain_phase_align(*p->write, p->baseInc, wi, p->fDev, continuous);
            p->write = advance(p->write);
            if (p->write == p->read)
                return perf_error(q, "%s", Str("grain3 needs more overlaps"));
            w -= h;
        }
    }
    p->firstPeriod = 0;

    const bool waveInterp = !(p->mode & 4), windowInterp = (p->mode & 8) != 0;
    int left = nsmps, at = 0;
    // cursor walks the ring and renders each grain from sample at to the end of the period. When
    // it reaches write, every current grain is done, and time moves on until another is due.
    Grain *cursor = p->read;
    uint32_t acc = p->accumulator;
    while (left > 0) {
        // The top bit signals that a grain is due at sample at; masking it off afterwards keeps
        // the fraction for the next one.
        if (acc & 0x80000000u) {
            const uint32_t offset =
                (p->mode & 32) ? 0u : increment(static_cast<double>(acc & kPhaseMask) * sf) & kPhaseMask;
            grain3_start(p, *p->write, offset, p->refPhase[at]);
            p->write = advance(p->write);
            // Meeting read after the advance means that the ring is full, and going on would make
            // it look empty.
            if (p->write == p->read)
                return perf_error(q, "%s", Str("grain3 needs more overlaps"));
            acc &= kPhaseMask;
        }
        // Nothing is left to render, so the density counter moves by one sample. If a grain starts
        // there, it takes the slot that cursor already points to.
        if (cursor == p->write) {
            acc += di & kPhaseMask;
            at++;
            left--;
            continue;
        }
        Grain &g = *cursor;
        const uint32_t inc = continuous ? (pi + fi + incrementf(g.dev * p->fDev)) & kPhaseMask : g.inc;
        uint32_t ph = g.phase, wph = g.wphase;
        for (int j = at; j < at + left; j++) {
            const MYFLT w = read_table(p->window, wph, p->wtp, windowInterp);
            const MYFLT v = read_table(wave, ph, tp, waveInterp);
            out[j] += w * v;
            wph += wi;
            ph = (ph + inc) & kPhaseMask;
            if (wph & 0x80000000u) {
                // Dropping the oldest grain is right because all share one window speed and are
                // stored by age, so they end in ring order.
                p->read = advance(p->read);
                break;
            }
        }
        g.phase = ph;
        g.wphase = wph;
        cursor = advance(cursor);
    }
    p->accumulator = acc;
    return 0;
}

// ---- rnd31

struct Rnd31i {
    OpcodeInstanceHeader h;
    MYFLT *out, *scl, *rpow, *iseed;
    int32_t *seed;
};

struct Rnd31 {
    OpcodeInstanceHeader h;
    MYFLT *out, *scl, *rpow, *iseed;
    int32_t seed;
};

// Draws from one generator shared through the engine's globals, so successive calls continue a
// single sequence.
int rnd31i(QUAREL *q, void *data)
{
    auto *p = static_cast<Rnd31i *>(data);
    const Distribution d = distribution(*p->rpow);
    StandardOpcodeGlobals *g = q->standardOpcodeGlobals;
    if (!g)
        return init_error(q, "%s", Str("rnd31: not initialised"));
    if (!p->seed)
        p->seed = &g->rnd31Seed;
    // A seed of 0.5 or more restarts the shared sequence for every later user; otherwise it is
    // seeded only if it has no valid state yet.
    if (*p->iseed >= 0.5f)
        seed(q, p->seed, *p->iseed);
    else if (*p->seed < 1)
        seed(q, p->seed, 0.0f);
    *p->out = random_bipolar(p->seed, d.power, d.mode) * *p->scl;
    return 0;
}

int rnd31set(QUAREL *q, void *data)
{
    auto *p = static_cast<Rnd31 *>(data);
    seed(q, &p->seed, *p->iseed);
    return 0;
}

int rnd31k(QUAREL *q, void *data)
{
    auto *p = static_cast<Rnd31 *>(data);
    if (p->seed == 0)
        return perf_error(q, "%s", Str("rnd31: not initialised"));
    const Distribution d = distribution(*p->rpow);
    *p->out = random_bipolar(&p->seed, d.power, d.mode) * *p->scl;
    return 0;
}

int rnd31a(QUAREL *q, void *data)
{
    auto *p = static_cast<Rnd31 *>(data);
    if (p->seed == 0)
        return perf_error(q, "%s", Str("rnd31: not initialised"));
    const int n = q->ksmps;
    MYFLT *out = p->out;
    const MYFLT rpow = *p->rpow;
    // The uniform case runs in its own loop, and the test matches mode 0 in distribution. The
    // scale is 2^-30, so a state of 1073741823 gives 0 and the ends come close to 1 and -1.
    if (rpow == 0.0f || rpow == -1.0f || rpow == 1.0f) {
        const MYFLT scale = *p->scl * 9.313226e-10f;
        int32_t s = p->seed;
        for (int i = 0; i < n; i++) {
            s = next_random(s);
            out[i] = static_cast<MYFLT>(s - 1073741823) * scale;
        }
        p->seed = s;
        return 0;
    }
    const int mode = rpow < 0.0f ? 2 : 1;
    const double power = std::fabs(static_cast<double>(rpow));
    const MYFLT scale = *p->scl;
    for (int i = 0; i < n; i++)
        out[i] = random_bipolar(&p->seed, power, mode) * scale;
    return 0;
}

// ---- table oscillators with table switching

// The table in use, looked up again whenever the table number changes.
struct SwitchedTable {
    TablePhase tp;
    const MYFLT *data;
    MYFLT number;
};

// Looks the table up again only if the number changed or no valid table is held. The phase is not
// part of this state, so an oscillator goes on where it was in the new table.
int switch_table(QUAREL *q, SwitchedTable &t, MYFLT *kfn)
{
    if (t.data && *kfn == t.number)
        return 0;
    FunctionTable *ftp = q->quarelFTFindP(q, kfn);
    if (!ftp || ftp->flen < 1) {
        // Clearing data makes the next period try again, even with the same table number.
        t.data = nullptr;
        return quarel::lookup_failed(q->perfErrorCount);
    }
    t.number = *kfn;
    t.data = ftp->data;
    t.tp = table_phase(static_cast<uint32_t>(ftp->flen));
    return 0;
}

void reset_table(SwitchedTable &t)
{
    t.number = -1.0f;
    t.tp = TablePhase{};
    // The null pointer is what forces a lookup, whatever number is asked for first.
    t.data = nullptr;
}

struct Oscilikt {
    OpcodeInstanceHeader h;
    MYFLT *out, *amp, *freq, *kfn, *iphs, *istor;
    uint32_t phase;
    SwitchedTable table;
};

int oscilikt_set(QUAREL *, void *data)
{
    auto *p = static_cast<Oscilikt *>(data);
    // A non-zero istor keeps both phase and table, so a tied note continues without a jump.
    if (*p->istor != 0.0f)
        return 0;
    reset_table(p->table);
    p->phase = phase_of(*p->iphs);
    return 0;
}

int oscilikt_kk_k(QUAREL *q, void *data)
{
    auto *p = static_cast<Oscilikt *>(data);
    if (int e = switch_table(q, p->table, p->kfn))
        return e;
    *p->out = table_read(p->table.data, p->phase, p->table.tp) * *p->amp;
    p->phase = (p->phase + incrementf(*p->freq * q->onedkr)) & kPhaseMask;
    return 0;
}

// One routine for the four rate combinations of amplitude and frequency.
template <bool audioAmp, bool audioFreq>
int oscilikt_audio(QUAREL *q, void *data)
{
    auto *p = static_cast<Oscilikt *>(data);
    if (int e = switch_table(q, p->table, p->kfn))
        return e;
    const MYFLT *t = p->table.data;
    const TablePhase tp = p->table.tp;
    const MYFLT *amp = p->amp, *freq = p->freq;
    const MYFLT onedsr = q->onedsr;
    MYFLT *out = p->out;
    uint32_t ph = p->phase;
    // A control-rate frequency needs one conversion per period; at audio rate the increment is
    // computed for each sample instead.
    const uint32_t kinc = audioFreq ? 0u : incrementf(*freq * onedsr);
    for (int i = 0; i < q->ksmps; i++) {
        out[i] = table_read(t, ph, tp) * (audioAmp ? amp[i] : *amp);
        ph = (ph + (audioFreq ? incrementf(freq[i] * onedsr) : kinc)) & kPhaseMask;
    }
    p->phase = ph;
    return 0;
}

struct Osciliktp {
    OpcodeInstanceHeader h;
    MYFLT *out, *freq, *kfn, *kphs, *istor;
    uint32_t phase;
    SwitchedTable table;
    MYFLT oldPhase;
    int firstPeriod;
};

int osciliktp_set(QUAREL *, void *data)
{
    auto *p = static_cast<Osciliktp *>(data);
    if (*p->istor != 0.0f)
        return 0;
    reset_table(p->table);
    p->phase = 0;
    p->oldPhase = 0.0f;
    // The phase input is known at performance time, so the first period finishes the setup.
    p->firstPeriod = 1;
    return 0;
}

int osciliktp(QUAREL *q, void *data)
{
    auto *p = static_cast<Osciliktp *>(data);
    if (int e = switch_table(q, p->table, p->kfn))
        return e;
    const uint32_t inc = incrementf(*p->freq * q->onedsr);
    const MYFLT kphs = *p->kphs;
    // Starts at the given phase and takes it as the old value, so that the first period does not
    // glide up from 0.
    if (p->firstPeriod) {
        p->firstPeriod = 0;
        p->oldPhase = kphs;
        p->phase = phase_of(kphs);
    }
    // Jumps of ksmps cycles or more wrap like any other phase step.
    const uint32_t d = increment(static_cast<double>(kphs - p->oldPhase) * q->ksmpsReciprocal);
    p->oldPhase = kphs;
    const MYFLT *t = p->table.data;
    const TablePhase tp = p->table.tp;
    MYFLT *out = p->out;
    uint32_t ph = p->phase;
    for (int i = 0; i < q->ksmps; i++) {
        out[i] = table_read(t, ph, tp);
        ph = (ph + inc + d) & kPhaseMask;
    }
    p->phase = ph;
    return 0;
}

struct Oscilikts {
    OpcodeInstanceHeader h;
    MYFLT *out, *amp, *freq, *kfn, *async, *kphs, *istor;
    uint32_t phase;
    SwitchedTable table;
    int firstPeriod;
};

int oscilikts_set(QUAREL *, void *data)
{
    auto *p = static_cast<Oscilikts *>(data);
    if (*p->istor != 0.0f)
        return 0;
    reset_table(p->table);
    p->phase = 0;
    p->firstPeriod = 1;
    return 0;
}

// Amplitude and frequency may each come at control or audio rate, which is read from the statement
// at run time instead of through separate rows.
int oscilikts(QUAREL *q, void *data)
{
    auto *p = static_cast<Oscilikts *>(data);
    if (int e = switch_table(q, p->table, p->kfn))
        return e;
    const bool audioAmp = audio_input(p->h, 0);
    const bool audioFreq = audio_input(p->h, 1);
    const MYFLT onedsr = q->onedsr;
    uint32_t inc = audioFreq ? 0u : incrementf(*p->freq * onedsr) & kPhaseMask;
    const uint32_t syncPhase = phase_of(*p->kphs);
    if (p->firstPeriod) {
        p->firstPeriod = 0;
        p->phase = syncPhase;
    }
    const MYFLT *t = p->table.data;
    const TablePhase tp = p->table.tp;
    const MYFLT *amp = p->amp, *freq = p->freq, *sync = p->async;
    MYFLT *out = p->out;
    uint32_t ph = p->phase;
    for (int i = 0; i < q->ksmps; i++) {
        // The reset comes before the read, so the sample with the trigger already sounds at the
        // sync phase.
        if (sync[i] > 0.0f)
            ph = syncPhase;
        out[i] = table_read(t, ph, tp) * (audioAmp ? amp[i] : *amp);
        if (audioFreq)
            inc = incrementf(freq[i] * onedsr) & kPhaseMask;
        ph = (ph + inc) & kPhaseMask;
    }
    p->phase = ph;
    return 0;
}

// ---- denormal guard and control-rate delays

struct Denorm {
    OpcodeInstanceHeader h;
    // The signals are changed in place, and the array limits one call to 256 of them.
    MYFLT *ar[256];
    int32_t *seed;
};

int denorm(QUAREL *q, void *data)
{
    auto *p = static_cast<Denorm *>(data);
    if (!p->seed) {
        StandardOpcodeGlobals *g = q->standardOpcodeGlobals;
        if (!g)
            return perf_error(q, "%s", Str("denorm: not initialised"));
        p->seed = &g->denormSeed;
    }
    int count = input_count(p->h);
    // Bounds the loop to the pointer array, whatever the statement reports.
    count = count < 0 ? 0 : (count > 256 ? 256 : count);
    int32_t s = *p->seed;
    for (int a = 0; a < count; a++) {
        // A 16-bit congruential step: a state of 0 goes to 1, then to 15626.
        s = static_cast<int32_t>((static_cast<uint32_t>(s) * 15625u + 1u) & 0xFFFFu);
        // One constant per signal and period, at most about 3.3e-20 in size: enough to keep
        // decaying filters out of the denormal range and far below hearing.
        const MYFLT v = static_cast<MYFLT>(s - 32768) * 1.0e-24f;
        MYFLT *sig = p->ar[a];
        for (int i = 0; i < q->ksmps; i++)
            sig[i] += v;
    }
    *p->seed = s;
    return 0;
}

// Periods of a delay time, rounded; 0 or less when out of range.
int32_t periods_of(MYFLT seconds, MYFLT kr)
{
    // Adding 1.5 rounds and leaves one extra slot: a delay of 10 periods gives 11, and a delay of
    // 0 gives 1.
    const double n = std::trunc(static_cast<double>(seconds) * kr + 1.5);
    if (!(n > 0.0))
        return 0;
    return n > 1.0e8 ? -1 : static_cast<int32_t>(n);
}

MYFLT *delay_buffer(QUAREL *q, AuxChunk &aux, int32_t n)
{
    const size_t need = static_cast<size_t>(n) * sizeof(MYFLT);
    if (!aux.auxp || aux.size < need)
        quarelAuxAlloc(q, need, &aux);
    return static_cast<MYFLT *>(aux.auxp);
}

struct Delayk {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *idel, *imode;
    int32_t length, fill, write, mode;
    AuxChunk buffer;
};

int delayk_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Delayk *>(data);
    const int m = mode_of(*p->imode);
    if (m & 1)
        return 0;
    p->mode = m & 3;
    const int32_t n = periods_of(*p->idel, q->kr);
    if (n <= 0)
        return init_error(q, "%s", Str("delayk: invalid delay time (must be >= 0)"));
    p->write = 0;
    p->length = n;
    delay_buffer(q, p->buffer, n);
    // The first delayed value is ready after n - 1 periods, which is the delay without the extra
    // slot.
    p->fill = n - 1;
    return 0;
}

// Stores the input, steps on, and reads the slot that will be overwritten next, which holds the
// oldest value. With 11 slots that value is 10 periods old; with one slot it is the input just
// stored.
int delayk(QUAREL *q, void *data)
{
    auto *p = static_cast<Delayk *>(data);
    auto *buf = static_cast<MYFLT *>(p->buffer.auxp);
    if (!buf || p->length <= 0 || p->buffer.size < static_cast<size_t>(p->length) * sizeof(MYFLT))
        return perf_error(q, "%s", Str("delayk: not initialised"));
    buf[p->write] = *p->in;
    if (++p->write >= p->length)
        p->write = 0;
    // Until the buffer has filled, its slots do not hold values from this note, so the output is
    // 0, or the input itself with mode bit 2.
    if (p->fill > 0) {
        *p->out = (p->mode & 2) ? *p->in : 0.0f;
        p->fill--;
    } else {
        *p->out = buf[p->write];
    }
    return 0;
}

struct Vdelk {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kdel, *imdel, *imode;
    int32_t length, fill, write, mode;
    MYFLT first;
    AuxChunk buffer;
};

int vdelk_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vdelk *>(data);
    const int m = mode_of(*p->imode);
    if (m & 1)
        return 0;
    p->mode = m & 3;
    const int32_t n = periods_of(*p->imdel, q->kr);
    if (n <= 0)
        return init_error(q, "%s", Str("vdel_k: invalid max delay time (must be >= 0)"));
    p->write = 0;
    p->length = n;
    delay_buffer(q, p->buffer, n);
    // Starts at the full length because the delay can vary: each slot must have been written
    // before any delay may be read freely.
    p->fill = n;
    return 0;
}

int vdelk(QUAREL *q, void *data)
{
    auto *p = static_cast<Vdelk *>(data);
    auto *buf = static_cast<MYFLT *>(p->buffer.auxp);
    const int32_t len = p->length;
    if (!buf || len <= 0 || p->buffer.size < static_cast<size_t>(len) * sizeof(MYFLT))
        return perf_error(q, "%s", Str("vdel_k: not initialised"));
    buf[p->write] = *p->in;
    const double dd = std::trunc(static_cast<double>(*p->kdel) * q->kr);
    // Rejects negative delays of a period or more, and NaN; the input has already been stored by
    // then.
    if (!(dd >= 0.0))
        return perf_error(q, "%s", Str("vdel_k: invalid delay time (must be >= 0)"));
    // Delays beyond the buffer wrap around it; reducing first keeps any
    // size in range.
    const int32_t w = p->write;
    if (++p->write >= len)
        p->write = 0;
    if (p->fill > 0) {
        // During the first pass w equals the number of earlier periods, so a longer delay would
        // reach back before the note began.
        const bool before = dd > static_cast<double>(w);
        const MYFLT held = before ? 0.0f : buf[w - static_cast<int32_t>(dd)];
        if (p->mode & 2) {
            // The very first input is saved, and mode bit 2 plays it wherever the delay reaches
            // back too far.
            if (p->fill == len)
                p->first = *p->in;
            *p->out = before ? p->first : held;
        } else {
            *p->out = held;
        }
        p->fill--;
    } else {
        // An infinite delay has no place in the buffer: it reads as none.
        const double wrapped = std::isfinite(dd) ? std::fmod(dd, static_cast<double>(len)) : 0.0;
        const int32_t d = static_cast<int32_t>(wrapped);
        // Steps back around the ring: with length 11, w = 1 and d = 3 the index goes to -2 and
        // then to 9.
        int32_t at = w - d;
        if (at < 0)
            at += len;
        *p->out = buf[at];
    }
    return 0;
}

// ---- cookbook equaliser

struct Rbjeq {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kfco, *klvl, *kQ, *kS, *imode;
    MYFLT oldFreq, oldLevel, oldQ, oldS;
    // Kept between periods so that a change of level, Q or slope does not need the cosine again.
    double omega, cs, sn;
    MYFLT xnm1, xnm2, ynm1, ynm2;
    MYFLT b0, b1, b2, a1, a2;
    int type;
};

// A value no parameter takes, so the first period computes the coefficients.
constexpr MYFLT kUnset = -1.12123e35f;

int rbjeq_set(QUAREL *, void *data)
{
    auto *p = static_cast<Rbjeq *>(data);
    const int m = mode_of(*p->imode);
    if (m & 1) {
        // An odd mode keeps coefficients and history from the earlier note; the history is passed
        // through clear_unsound before it is used again.
        quarel::clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
        return 0;
    }
    // Bit 0 is the tie flag, so the type sits in the three bits above it: an imode of 8 selects
    // type 4.
    p->type = (m >> 1) & 7;
    p->oldFreq = p->oldLevel = p->oldQ = p->oldS = kUnset;
    p->xnm1 = p->xnm2 = p->ynm1 = p->ynm2 = 0.0f;
    p->b0 = p->b1 = p->b2 = p->a1 = p->a2 = 0.0f;
    return 0;
}

// The band-pass, band-reject and peaking alpha, tan(w / 2Q), and the cosine
// of w. Where the angle reaches pi/2 (w above pi Q: the band passing
// Nyquist) the tangent turns infinite, then negative, and the poles leave
// the unit circle. There the frequency is held where alpha reaches
// kBandTanLimit, poles just inside, so the response of the last sound
// setting goes on whole: with alpha alone held, the zeros of the
// band-reject and the peak would go on moving up to Nyquist. A negative
// frequency acts as its magnitude, as it already does through cos and sin
// in the other types.
constexpr double kBandTanLimit = 1000.0;

struct Band {
    double alpha, cs;
};

Band band(double omega, double cs, double Q)
{
    // With x = w / 2Q, a lower Q reaches the pole of the tangent at a lower frequency.
    const double x = std::fabs(omega) * 0.5 / Q, t = std::tan(x);
    if (x < std::numbers::pi / 2 && t < kBandTanLimit)
        return {t, cs};
    // Inverts the limit to find the held frequency. With Q = 0.25 that is w = 0.5 * atan(1000),
    // about 0.785, so everything above roughly an eighth of the sample rate acts as if set there.
    // A Q that is not positive gives no such frequency, and the cosine is passed on as it came.
    return {kBandTanLimit, Q > 0.0 ? std::cos(2.0 * Q * std::atan(kBandTanLimit)) : cs};
}

// Recomputes the coefficients of the type when a parameter it uses changed.
void rbjeq_coefficients(QUAREL *q, Rbjeq *p)
{
    bool changed = false;
    if (*p->kfco != p->oldFreq) {
        p->oldFreq = *p->kfco;
        p->omega = static_cast<double>(p->oldFreq * 6.2831855f) / q->sr;
        p->cs = std::cos(p->omega);
        // The root makes the sine non-negative, also for a negative frequency.
        p->sn = std::sqrt(1.0 - p->cs * p->cs);
        changed = true;
    }
    const double c = p->cs, s = p->sn;
    const int type = p->type;
    // Types 0 to 4 depend on Q, 4 to 6 on the level, and 5 and 6 on the slope. Changes of an input
    // the type does not use cost nothing.
    const bool usesQ = type <= 4, usesLevel = type >= 4, usesS = type >= 5;
    if (usesQ && *p->kQ != p->oldQ) {
        p->oldQ = *p->kQ;
        changed = true;
    }
    if (usesLevel && *p->klvl != p->oldLevel) {
        p->oldLevel = *p->klvl;
        changed = true;
    }
    if (usesS && *p->kS != p->oldS) {
        p->oldS = *p->kS;
        changed = true;
    }
    if (!changed)
        return;
    const double Q = p->oldQ, level = p->oldLevel, S = p->oldS;
    double b0 = 0, b1 = 0, b2 = 0, a1, a2;
    switch (type) {
    case 0:
    case 1: {
        // For the low-pass and high-pass only the gain is stored, since the sample loops apply the
        // 1, 2, 1 and 1, -2, 1 patterns themselves.
        const double alpha = s * 0.5 / Q, n = 1.0 / (1.0 + alpha);
        b0 = 0.5 * (type == 0 ? 1.0 - c : 1.0 + c) * n;  // the gain g
        a1 = -2.0 * c * n;
        a2 = (1.0 - alpha) * n;
        break;
    }
    case 2:
    case 3: {
        const Band w = band(p->omega, c, Q);
        const double n = 1.0 / (1.0 + w.alpha);
        // The band-pass peaks at 1 in its centre; the band-reject passes 1 away from it.
        b0 = type == 2 ? w.alpha * n : n;
        a1 = -2.0 * w.cs * n;
        a2 = (1.0 - w.alpha) * n;
        break;
    }
    case 4: {
        const Band w = band(p->omega, c, Q);
        const double A = std::sqrt(level), alpha = w.alpha;
        // The peak boosts by A in the numerator and narrows by A in the denominator, so the centre
        // gain is A * A, which is the level. b1 is not stored because it equals a1.
        const double d = alpha / A, n = 1.0 / (1.0 + d), t = alpha * A * n;
        b0 = n + t;
        b2 = n - t;
        a1 = -2.0 * w.cs * n;
        a2 = (1.0 - d) * n;
        break;
    }
    default: {
        const double A = std::sqrt(level);
        // For the shelves A * A is the level, so type 5 reaches that gain at 0 Hz and type 6 at
        // Nyquist.
        const double beta = s * std::sqrt((level + 1.0) / S - level + 2.0 * A - 1.0);
        const double pp = A + 1.0, mm = A - 1.0;
        if (type == 5) {
            const double n = 1.0 / (pp + mm * c + beta);
            a1 = -2.0 * (mm + pp * c) * n;
            a2 = (pp + mm * c - beta) * n;
            b0 = A * (pp - mm * c + beta) * n;
            b1 = 2.0 * A * (mm - pp * c) * n;
            b2 = A * (pp - mm * c - beta) * n;
        } else {
            const double n = 1.0 / (pp - mm * c + beta);
            a1 = 2.0 * (mm - pp * c) * n;
            a2 = (pp - mm * c - beta) * n;
            b0 = A * (pp + mm * c + beta) * n;
            b1 = -2.0 * A * (mm + pp * c) * n;
            b2 = A * (pp + mm * c - beta) * n;
        }
        break;
    }
    }
    p->b0 = static_cast<MYFLT>(b0);
    p->b1 = static_cast<MYFLT>(b1);
    p->b2 = static_cast<MYFLT>(b2);
    p->a1 = static_cast<MYFLT>(a1);
    p->a2 = static_cast<MYFLT>(a2);
}

// Updates the coefficients once per period, then runs one loop for the type, each with as few
// multiplications as its symmetry allows.
int rbjeq(QUAREL *q, void *data)
{
    auto *p = static_cast<Rbjeq *>(data);
    // The three type bits can hold 7, for which there is no filter, so it is refused here.
    if (p->type == 7)
        return perf_error(q, "%s", Str("rbjeq: invalid filter type"));
    quarel::clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
    rbjeq_coefficients(q, p);
    const MYFLT b0 = p->b0, b1 = p->b1, b2 = p->b2, a1 = p->a1, a2 = p->a2;
    MYFLT x1 = p->xnm1, x2 = p->xnm2, y1 = p->ynm1, y2 = p->ynm2;
    const MYFLT *in = p->in;
    MYFLT *out = p->out;
    const int n = q->ksmps;
    switch (p->type) {
    case 0:
        for (int i = 0; i < n; i++) {
            const MYFLT x = in[i], y = b0 * (x + x1 + x1 + x2) - a1 * y1 - a2 * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y, out[i] = y;
        }
        break;
    case 1:
        for (int i = 0; i < n; i++) {
            const MYFLT x = in[i], y = b0 * (x - x1 - x1 + x2) - a1 * y1 - a2 * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y, out[i] = y;
        }
        break;
    case 2:
        for (int i = 0; i < n; i++) {
            const MYFLT x = in[i], y = b0 * (x - x2) - a1 * y1 - a2 * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y, out[i] = y;
        }
        break;
    case 3:
        for (int i = 0; i < n; i++) {
            // Numerator and denominator share the middle coefficient in this type, so one
            // multiplication by a1 serves both x1 and y1.
            const MYFLT x = in[i], y = b0 * (x + x2) - a1 * (y1 - x1) - a2 * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y, out[i] = y;
        }
        break;
    case 4:
        for (int i = 0; i < n; i++) {
            const MYFLT x = in[i], y = b0 * x + b2 * x2 - a1 * (y1 - x1) - a2 * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y, out[i] = y;
        }
        break;
    default:
        for (int i = 0; i < n; i++) {
            const MYFLT x = in[i], y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y, out[i] = y;
        }
        break;
    }
    p->xnm1 = x1, p->xnm2 = x2, p->ynm1 = y1, p->ynm2 = y2;
    return 0;
}

using namespace quarel::row_flags;
constexpr auto &row = quarel::opcode_row;

// Rows without a struct size or routines stand for a family, whose variants follow under the same
// name with a suffix. The order of routines in a row is init, control, audio; oscilikt.kk supplies
// all three, and denorm has no init and so finds its seed on the first call.
const OpcodeEntry oscbank_rows[] = {
    row("oscbnk", sizeof(Oscbnk), kInitAudio | kTableRead, "a", "kkkkiikkkkikkkkkkikooooooo", oscbnkset, nullptr,
        oscbnk),
    row("grain2", sizeof(Grain2), kInitAudio | kTableRead, "a", "kkkikiooo", grain2set, nullptr, grain2),
    row("grain3", sizeof(Grain3), kInitAudio | kTableRead, "a", "kkkkkkikikkoo", grain3set, nullptr, grain3),
    row("rnd31", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("rnd31.i", sizeof(Rnd31i), kInitOnly, "i", "iio", rnd31i, nullptr, nullptr),
    row("rnd31.k", sizeof(Rnd31), kInitControl, "k", "kko", rnd31set, rnd31k, nullptr),
    row("rnd31.a", sizeof(Rnd31), kInitAudio, "a", "kko", rnd31set, nullptr, rnd31a),
    row("oscilikt", kByFirstTwo, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("oscilikt.kk", sizeof(Oscilikt), kAllPasses | kTableRead, "s", "kkkoo", oscilikt_set,
        oscilikt_kk_k, oscilikt_audio<false, false>),
    row("oscilikt.ka", sizeof(Oscilikt), kInitAudio | kTableRead, "a", "kakoo", oscilikt_set, nullptr,
        oscilikt_audio<false, true>),
    row("oscilikt.ak", sizeof(Oscilikt), kInitAudio | kTableRead, "a", "akkoo", oscilikt_set, nullptr,
        oscilikt_audio<true, false>),
    row("oscilikt.aa", sizeof(Oscilikt), kInitAudio | kTableRead, "a", "aakoo", oscilikt_set, nullptr,
        oscilikt_audio<true, true>),
    row("osciliktp", sizeof(Osciliktp), kInitAudio | kTableRead, "a", "kkko", osciliktp_set, nullptr,
        osciliktp),
    row("oscilikts", sizeof(Oscilikts), kInitAudio | kTableRead, "a", "xxkako", oscilikts_set, nullptr,
        oscilikts),
    row("vco2init", vco2init_size(), kInitOnly | kTableWrite, "i", "ijjjjj", vco2init, nullptr, nullptr),
    row("vco2ift", vco2ft_size(), kInitOnly | kTableWrite, "i", "iov", vco2ftset, nullptr, nullptr),
    row("vco2ft", vco2ft_size(), kInitControl | kTableWrite, "k", "kov", vco2ftset, vco2ft_unset, nullptr),
    row("vco2", vco2_size(), kInitAudio | kTableRead, "a", "kkoM", vco2set, nullptr, vco2),
    row("denorm", sizeof(Denorm), kAudioOnly, "", "y", nullptr, nullptr, denorm),
    row("delayk", sizeof(Delayk), kInitControl, "k", "kio", delayk_set, delayk, nullptr),
    row("vdel_k", sizeof(Vdelk), kInitControl, "k", "kkio", vdelk_set, vdelk, nullptr),
    row("rbjeq", sizeof(Rbjeq), kInitAudio, "a", "akkkko", rbjeq_set, nullptr, rbjeq),
};

}  // namespace

extern "C" int oscbnk_init_(QUAREL *q)
{
    return quarel::append_rows(q, oscbank_rows);
}
