// Phasors and oscillators.
#include "opcodes/common/simd.h"
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/oscil.h"
#include "opcodes/core/table_read.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

using quarel::init_error;
using quarel::lookup_failed;
using quarel::perf_error;
using quarel::phase_increment;
using quarel::trunc_to_int;

namespace {

// Whether input n of the statement is an audio signal.
inline bool audio_input(void *data, int n)
{
    return (quarelGetInputArgAMask(data) >> n) & 1;
}

// Initial phase of the phasors: the fraction of a non-negative value; a
// negative one keeps the phase of the instance's previous note.
void phasor_init_phase(QUAREL *q, MYFLT iphs, double *phase)
{
    if (!(iphs >= 0.0f))
        return;
    double v = iphs;
    double whole = std::trunc(v);
    if (whole != 0.0)
        quarelWarning(q, "%s", Str("init phase truncation\n"));
    *phase = v - whole;
}

// ---- fixed-point table oscillators ----

// What the phase lookups need of a power-of-two table.
struct PhaseTable {
    const MYFLT *v;
    uint32_t flen;
    int lobits;
    uint32_t lomask;
    MYFLT lodiv;
};

PhaseTable phase_table(const FunctionTable *ftp)
{
    return {ftp->data, static_cast<uint32_t>(ftp->flen), ftp->lobits,
            static_cast<uint32_t>(ftp->lomask), ftp->lodiv};
}

// A phase of 24 bits indexes flen = 2^(24 - lobits) points only when the
// header agrees with itself; a table whose does not is refused, not read.
bool phase_table_ok(const FunctionTable *ftp)
{
    int b = ftp->lobits;
    return b >= 0 && b <= 24 && ftp->flen == (PHASE_MAX >> b) &&
           static_cast<uint32_t>(ftp->lomask) == (1u << b) - 1u;
}

FunctionTable *find_phase_table(QUAREL *q, MYFLT *ifn, int *err)
{
    FunctionTable *ftp = quarelFTFind(q, ifn);
    if (!ftp) {
        *err = lookup_failed(q->initErrorCount);
        return nullptr;
    }
    if (!phase_table_ok(ftp)) {
        *err = init_error(q, Str("illegal table length %d in table %f"), ftp->flen,
                          static_cast<double>(*ifn));
        return nullptr;
    }
    return ftp;
}

enum class Interp { None, Linear, Cubic };

// Value at a phase in 0 .. PHASE_MASK.
template <Interp I>
inline MYFLT phase_lookup(const PhaseTable &t, uint32_t phs)
{
    uint32_t i = phs >> t.lobits;
    if constexpr (I == Interp::None) {
        return t.v[i];
    } else {
        MYFLT f = static_cast<MYFLT>(static_cast<int32_t>(phs & t.lomask)) * t.lodiv;
        if constexpr (I == Interp::Linear) {
            MYFLT a = t.v[i];
            return a + (t.v[i + 1] - a) * f;
        } else {
            MYFLT ym1 = t.v[(i - 1) & (t.flen - 1)];  // the last value left of index 0
            MYFLT y2 = i + 2 > t.flen ? t.v[1] : t.v[i + 2];
            return quarel::cubic_interp(f, ym1, t.v[i], t.v[i + 1], y2);
        }
    }
}

template <Interp I>
int osc_k(QUAREL *q, void *data, const char *uninitialised)
{
    auto *p = static_cast<OscilState *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str(uninitialised));
    PhaseTable t = phase_table(p->ftp);
    uint32_t phs = static_cast<uint32_t>(p->lphs) & PHASE_MASK;
    *p->sr = phase_lookup<I>(t, phs) * *p->xamp;
    phs = (phs + phase_increment(*p->xcps, q->maxLenByKr)) & PHASE_MASK;
    p->lphs = static_cast<int32_t>(phs);
    return 0;
}

// W samples at a constant increment from phase phs. Sample n's phase is
// phs plus n increments, AND the mask (stepping it masked n times gives the
// same), so no sample waits for the one before and the lookups vectorise;
// a fixed W leaves the compiler no remainder to step through one sample at
// a time. The output aliases neither the table nor the amplitude signal.
template <Interp I, bool AmpA, int W>
inline void osc_lanes(const PhaseTable &t, uint32_t phs, uint32_t inc, MYFLT kamp,
                      const MYFLT *__restrict amp, MYFLT *__restrict out)
{
    // v1[i] is v[i + 1] at the same index: the index is widened once.
    const MYFLT *__restrict v = t.v;
    const MYFLT *__restrict v1 = t.v + 1;
    const int lobits = t.lobits;
    const int32_t lomask = static_cast<int32_t>(t.lomask);
    const MYFLT lodiv = t.lodiv;
    // Kept a loop, for the vectoriser to take whole instead of unrolled.
#pragma GCC unroll 1
    for (int n = 0; n < W; n++) {
        // Unsigned indexes need no widening before the loads; the fraction,
        // below 2^24, converts as a signed integer, which vectorises.
        const uint32_t ph = (phs + static_cast<uint32_t>(n) * inc) & PHASE_MASK;
        const uint32_t i = ph >> lobits;
        MYFLT value;
        if constexpr (I == Interp::None) {
            value = v[i];
        } else {
            MYFLT f = static_cast<MYFLT>(static_cast<int32_t>(ph) & lomask) * lodiv;
            MYFLT a = v[i];
            value = a + (v1[i] - a) * f;
        }
        out[n] = value * (AmpA ? amp[n] : kamp);
    }
}

// The sample at phase phs + n inc of a period, as osc_lanes forms it.
template <Interp I>
inline MYFLT osc_sample(const PhaseTable &t, uint32_t phs, uint32_t inc, int n)
{
    const uint32_t ph = (phs + static_cast<uint32_t>(n) * inc) & PHASE_MASK;
    const uint32_t i = ph >> t.lobits;
    if constexpr (I == Interp::None) {
        return t.v[i];
    } else {
        MYFLT f = static_cast<MYFLT>(static_cast<int32_t>(ph) & static_cast<int32_t>(t.lomask)) *
                  t.lodiv;
        MYFLT a = t.v[i];
        return a + ((t.v + 1)[i] - a) * f;
    }
}

// One period at a constant increment: the samples past the last whole run
// of eight first, a run of four and then one by one (a vector run for the
// last one to three costs as much as a run of eight), while the values
// they need are at hand; then the runs of eight, after which nothing is
// left to do.
template <Interp I, bool AmpA>
inline void osc_period(const PhaseTable &t, uint32_t phs, uint32_t inc, MYFLT kamp,
                       const MYFLT *__restrict amp, MYFLT *__restrict out, int nsmps)
{
    const int whole = nsmps & ~7;
    int n = whole;
    if (n + 4 <= nsmps) {
        osc_lanes<I, AmpA, 4>(t, phs + static_cast<uint32_t>(n) * inc, inc, kamp,
                              AmpA ? amp + n : nullptr, out + n);
        n += 4;
    }
    if (n < nsmps) {
        out[n] = osc_sample<I>(t, phs, inc, n) * (AmpA ? amp[n] : kamp);
        if (n + 1 < nsmps)
            out[n + 1] = osc_sample<I>(t, phs, inc, n + 1) * (AmpA ? amp[n + 1] : kamp);
        if (n + 2 < nsmps)
            out[n + 2] = osc_sample<I>(t, phs, inc, n + 2) * (AmpA ? amp[n + 2] : kamp);
    }
    for (n = 0; n < whole; n += 8)
        osc_lanes<I, AmpA, 8>(t, phs + static_cast<uint32_t>(n) * inc, inc, kamp,
                              AmpA ? amp + n : nullptr, out + n);
}

// The output as its own amplitude: the lookups times 1 are the lookups
// themselves, so scaling them afterwards forms the products the one loop
// would.
inline void scale_by_itself(MYFLT *out, int nsmps)
{
    for (int n = 0; n < nsmps; n++)
        out[n] = out[n] * out[n];
}

// The increment of a control-rate frequency, formed again only when the
// frequency changed since the last period (the rate's factor is fixed for
// a performance): the conversion and its range check stand between the
// p-field's load and the first lookup. Frequencies are compared as bits,
// so a NaN or a negative zero keeps its own increment.
inline uint32_t cached_increment(OscilState *p, MYFLT cps, MYFLT sicvt)
{
    const uint32_t bits = std::bit_cast<uint32_t>(cps);
    if (bits != p->cpsSeen) [[unlikely]] {
        p->cpsSeen = bits;
        p->incSeen = phase_increment(cps, sicvt);
    }
    return p->incSeen;
}

template <Interp I, bool AmpA, bool CpsA>
inline int osc_a(QUAREL *q, void *data, const char *uninitialised)
{
    auto *p = static_cast<OscilState *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str(uninitialised));
    const PhaseTable t = phase_table(p->ftp);
    const int nsmps = q->ksmps;
    const MYFLT sicvt = q->sicvt;
    const MYFLT *amp = p->xamp;
    const MYFLT *cps = p->xcps;
    MYFLT *out = p->sr;
    const MYFLT kamp = *amp;
    if constexpr (!CpsA && I != Interp::Cubic) {
        // Every phase formed from it is masked, so the stored one needs no
        // mask of its own.
        const uint32_t phs = static_cast<uint32_t>(p->lphs);
        const uint32_t inc = cached_increment(p, *cps, sicvt);
        // Stored first: nothing is kept for after the period.
        p->lphs = static_cast<int32_t>((phs + static_cast<uint32_t>(nsmps) * inc) & PHASE_MASK);
        if (AmpA && amp == out) {
            osc_period<I, false>(t, phs, inc, 1.0f, nullptr, out, nsmps);
            scale_by_itself(out, nsmps);
        } else {
            osc_period<I, AmpA>(t, phs, inc, kamp, amp, out, nsmps);
        }
        return 0;
    }
    uint32_t phs = static_cast<uint32_t>(p->lphs) & PHASE_MASK;
    uint32_t inc = phase_increment(*cps, sicvt);
    for (int n = 0; n < nsmps; n++) {
        if constexpr (CpsA)
            inc = phase_increment(cps[n], sicvt);
        out[n] = phase_lookup<I>(t, phs) * (AmpA ? amp[n] : kamp);
        phs = (phs + inc) & PHASE_MASK;
    }
    p->lphs = static_cast<int32_t>(phs);
    return 0;
}

}  // namespace

// The audio routines of a control-rate frequency, whose periods vectorise,
// built for AVX2 as well as the baseline and chosen at load time;
// contraction is off, so both give the same samples.
#define QL_OSC_FIXED_STEP(name, I, AmpA, uninitialised)                                        \
    QL_MULTIVERSION int name(QUAREL *q, void *p)                                               \
    {                                                                                          \
        return osc_a<I, AmpA, false>(q, p, Str_noop(uninitialised));                           \
    }
QL_OSC_FIXED_STEP(osckk, Interp::None, false, "oscil: not initialised")
QL_OSC_FIXED_STEP(oscak, Interp::None, true, "oscil: not initialised")
QL_OSC_FIXED_STEP(osckki, Interp::Linear, false, "oscili: not initialised")
QL_OSC_FIXED_STEP(oscaki, Interp::Linear, true, "oscili: not initialised")
#undef QL_OSC_FIXED_STEP

namespace {

template <Interp I>
int osc1(QUAREL *q, void *data, const char *uninitialised)
{
    auto *p = static_cast<Oscil1State *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str(uninitialised));
    const PhaseTable t = phase_table(p->ftp);
    uint32_t phs = static_cast<uint32_t>(p->phs);
    if (phs > PHASE_MAX)
        phs = PHASE_MAX;
    MYFLT v;
    if (phs >> t.lobits >= t.flen)  // the end: the guard point
        v = t.v[t.flen];
    else
        v = phase_lookup<I == Interp::None ? Interp::None : Interp::Linear>(t, phs);
    *p->rslt = v * *p->kamp;
    if (p->dcnt > 0) {
        p->dcnt--;
    } else if (p->dcnt == 0) {
        phs += static_cast<uint32_t>(p->kinc);
        if (phs > PHASE_MASK) {
            phs = PHASE_MAX;
            p->dcnt = -1;
        }
    }
    p->phs = static_cast<int32_t>(phs);
    return 0;
}

// Brings an index that one step of a pass end did not return to 0..maxndx
// (a negative frequency, a step longer than the table, or no usable step)
// back into the table.
MYFLT refold_index(MYFLT index, MYFLT maxndx)
{
    if (!(maxndx > 0.0f) || !std::isfinite(index))
        return 0.0f;
    MYFLT r = std::fmod(index, maxndx);
    if (r < 0.0f)
        r += maxndx;
    return r >= 0.0f && r <= maxndx ? r : 0.0f;
}

// ---- tablexkt ----

constexpr double kPi = 3.141592653589793;

// Table position j for a tap, kept inside the table: wrapped into
// 0..len-1, or held between 0 and the guard point.
inline int64_t xkt_pos(int64_t j, int64_t len, bool wrap)
{
    if (wrap) {
        if (j >= len || j < 0) {
            j %= len;
            if (j < 0)
                j += len;
        }
        return j;
    }
    return j < 0 ? 0 : j > len ? len : j;
}

}  // namespace

extern "C" {

// ---- phasor, ephasor ----

int phsset(QUAREL *q, void *data)
{
    auto *p = static_cast<PhasorState *>(data);
    phasor_init_phase(q, *p->iphs, &p->curphs);
    return 0;
}

int kphsor(QUAREL *q, void *data)
{
    auto *p = static_cast<PhasorState *>(data);
    double phs = p->curphs;
    *p->sr = static_cast<MYFLT>(phs);
    phs += static_cast<double>(*p->xcps) * q->onedkr;
    if (phs >= 1.0)
        phs -= 1.0;
    else if (phs < 0.0)
        phs += 1.0;
    p->curphs = phs;
    return 0;
}

int phsor(QUAREL *q, void *data)
{
    auto *p = static_cast<PhasorState *>(data);
    const int nsmps = q->ksmps;
    const double onedsr = q->onedsr;
    const MYFLT *cps = p->xcps;
    MYFLT *out = p->sr;
    double phs = p->curphs;
    const bool audio = audio_input(data, 0);
    double incr = static_cast<double>(*cps) * onedsr;
    for (int n = 0; n < nsmps; n++) {
        if (audio)
            incr = static_cast<double>(cps[n]) * onedsr;
        out[n] = static_cast<MYFLT>(phs);
        phs += incr;
        if (static_cast<MYFLT>(phs) >= 1.0f)
            phs -= 1.0;
        else if (static_cast<MYFLT>(phs) < 0.0f)
            phs += 1.0;
    }
    p->curphs = phs;
    return 0;
}

int ephsset(QUAREL *q, void *data)
{
    auto *p = static_cast<EphasorState *>(data);
    phasor_init_phase(q, *p->iphs, &p->curphs);
    p->b = 1.0;
    return 0;
}

int ephsor(QUAREL *q, void *data)
{
    auto *p = static_cast<EphasorState *>(data);
    const int nsmps = q->ksmps;
    const double onedsr = q->onedsr;
    const MYFLT *cps = p->xcps;
    const double R = *p->kR;
    const bool audio = audio_input(data, 0);
    double phs = p->curphs;
    double b = p->b;
    double incr = static_cast<double>(*cps) * onedsr;
    for (int n = 0; n < nsmps; n++) {
        if (audio)
            incr = static_cast<double>(cps[n]) * onedsr;
        p->aexp[n] = static_cast<MYFLT>(b);
        p->aphs[n] = static_cast<MYFLT>(phs);
        phs += incr;
        b *= R;
        if (phs >= 1.0) {
            phs -= 1.0;
            b = std::pow(R, phs + 1.0);
        } else if (phs < 0.0) {
            phs += 1.0;
            b = std::pow(R, phs + 1.0);
        }
    }
    p->curphs = phs;
    p->b = b;
    return 0;
}

// ---- oscil, oscili, oscil3 ----

int oscset(QUAREL *q, void *data)
{
    auto *p = static_cast<OscilState *>(data);
    int err = 0;
    FunctionTable *ftp = find_phase_table(q, p->ifn, &err);
    if (!ftp)
        return err;
    p->ftp = ftp;
    // A frequency of 0 steps by 0: the cache starts consistent.
    p->cpsSeen = 0;
    p->incSeen = 0;
    MYFLT iphs = *p->iphs;
    if (iphs >= 0.0f) {
        // trunc(iphs x 2^24) AND the mask, without overflowing for large phases
        double ph = std::fmod(std::trunc(static_cast<double>(iphs) * 16777216.0), 16777216.0);
        p->lphs = std::isfinite(ph) ? static_cast<int32_t>(ph) : 0;
    }
    return 0;
}

int koscil(QUAREL *q, void *p)
{
    return osc_k<Interp::None>(q, p, Str_noop("oscil(krate): not initialised"));
}
int koscli(QUAREL *q, void *p)
{
    return osc_k<Interp::Linear>(q, p, Str_noop("oscili(krate): not initialised"));
}
int koscl3(QUAREL *q, void *p)
{
    return osc_k<Interp::Cubic>(q, p, Str_noop("oscil3(krate): not initialised"));
}

int oscka(QUAREL *q, void *p)
{
    return osc_a<Interp::None, false, true>(q, p, Str_noop("oscil: not initialised"));
}
int oscaa(QUAREL *q, void *p)
{
    return osc_a<Interp::None, true, true>(q, p, Str_noop("oscil: not initialised"));
}
int osckai(QUAREL *q, void *p)
{
    return osc_a<Interp::Linear, false, true>(q, p, Str_noop("oscili: not initialised"));
}
int oscaai(QUAREL *q, void *p)
{
    return osc_a<Interp::Linear, true, true>(q, p, Str_noop("oscili: not initialised"));
}
int osckk3(QUAREL *q, void *p)
{
    return osc_a<Interp::Cubic, false, false>(q, p, Str_noop("oscil3: not initialised"));
}
int oscka3(QUAREL *q, void *p)
{
    return osc_a<Interp::Cubic, false, true>(q, p, Str_noop("oscil3: not initialised"));
}
int oscak3(QUAREL *q, void *p)
{
    return osc_a<Interp::Cubic, true, false>(q, p, Str_noop("oscil3: not initialised"));
}
int oscaa3(QUAREL *q, void *p)
{
    return osc_a<Interp::Cubic, true, true>(q, p, Str_noop("oscil3: not initialised"));
}

// ---- oscil1, oscil1i ----

int ko1set(QUAREL *q, void *data)
{
    auto *p = static_cast<Oscil1State *>(data);
    int err = 0;
    FunctionTable *ftp = find_phase_table(q, p->ifn, &err);
    if (!ftp)
        return err;
    p->ftp = ftp;
    MYFLT dur = *p->idur;
    if (dur <= 0.0f)
        quarelWarning(q, "%s", Str("duration < zero\n"));
    p->phs = 0;
    p->dcnt = trunc_to_int(static_cast<double>(*p->idel) * q->kr);
    double inc = static_cast<double>(q->maxLenByKr) / dur;
    if (inc >= 0.0 && inc < 1.0)
        p->kinc = 1;
    else if (inc >= 1.0 && inc < PHASE_MAX)
        p->kinc = static_cast<int32_t>(inc);
    else
        p->kinc = PHASE_MAX;  // no usable duration: the scan ends at the first step
    return 0;
}

int kosc1(QUAREL *q, void *p)
{
    return osc1<Interp::None>(q, p, Str_noop("oscil1(krate): not initialised"));
}

int kosc1i(QUAREL *q, void *p)
{
    return osc1<Interp::Linear>(q, p, Str_noop("oscil1i(krate): not initialised"));
}

// ---- osciln, oscilx ----

int oscnset(QUAREL *q, void *data)
{
    auto *p = static_cast<OscilnState *>(data);
    p->ftp = nullptr;
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return lookup_failed(q->initErrorCount);
    p->inc = static_cast<MYFLT>(ftp->flen) * *p->ifrq * q->onedsr;
    p->index = 0.0f;
    p->maxndx = static_cast<MYFLT>(ftp->flen - 1);
    p->ntimes = trunc_to_int(*p->itimes);
    p->ftp = ftp;
    return 0;
}

int osciln(QUAREL *q, void *data)
{
    auto *p = static_cast<OscilnState *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str("osciln: not initialised"));
    const int nsmps = q->ksmps;
    MYFLT *out = p->rslt;
    if (p->ntimes == 0) {
        std::memset(out, 0, static_cast<size_t>(nsmps) * sizeof(MYFLT));
        return 0;
    }
    const MYFLT *v = p->ftp->data;
    const MYFLT amp = *p->kamp;
    const MYFLT inc = p->inc;
    const MYFLT maxndx = p->maxndx;
    MYFLT index = p->index;
    if (!(index >= 0.0f && index <= maxndx))
        index = refold_index(index, maxndx);
    for (int n = 0; n < nsmps; n++) {
        out[n] = v[static_cast<int32_t>(index)] * amp;
        index += inc;
        if (!(index >= 0.0f && index <= maxndx)) {
            // a pass has ended
            if (p->ntimes > 0 && --p->ntimes == 0) {
                std::memset(out + n, 0, static_cast<size_t>(nsmps - n) * sizeof(MYFLT));
                return 0;
            }
            index = index > maxndx ? index - maxndx : index + maxndx;
            if (!(index >= 0.0f && index <= maxndx))
                index = refold_index(index, maxndx);
        }
    }
    p->index = index;
    return 0;
}

// ---- oscils ----

int oscils_set(QUAREL *q, void *data)
{
    auto *p = static_cast<OscilsState *>(data);
    int flags = trunc_to_int(static_cast<double>(*p->iflg) + 0.5) & 7;
    if (flags & 1)
        return 0;  // keep the previous note's state
    p->use_double = (flags & 2) ? 1 : 0;
    quarel::init_sine_osc(*p->iamp, static_cast<double>(*p->icps) * q->tpidsr,
                          static_cast<double>(*p->iphs) * static_cast<double>(6.2831855f),
                          &p->xd, &p->cd, &p->vd);
    p->x = static_cast<MYFLT>(p->xd);
    p->c = static_cast<MYFLT>(p->cd);
    p->v = static_cast<MYFLT>(p->vd);
    return 0;
}

int oscils(QUAREL *q, void *data)
{
    auto *p = static_cast<OscilsState *>(data);
    const int nsmps = q->ksmps;
    MYFLT *out = p->ar;
    if (p->use_double) {
        double x = p->xd, c = p->cd, v = p->vd;
        for (int n = 0; n < nsmps; n++) {
            out[n] = static_cast<MYFLT>(x);
            v = c * x + v;
            x = x + v;
        }
        p->xd = x;
        p->vd = v;
    } else {
        MYFLT x = p->x, c = p->c, v = p->v;
        for (int n = 0; n < nsmps; n++) {
            out[n] = x;
            v = c * x + v;
            x = x + v;
        }
        p->x = x;
        p->v = v;
    }
    return 0;
}

// ---- lphasor ----

int lphasor_set(QUAREL *q, void *data)
{
    auto *p = static_cast<LphasorState *>(data);
    if (*p->istor != 0.0f)
        return 0;
    p->phs = *p->istrt;
    p->lps = *p->ilps;
    p->lpe = *p->ilpe;
    p->loop_mode = trunc_to_int(static_cast<double>(*p->imode) + 0.5) & 3;
    if (!(p->lps < p->lpe))
        p->loop_mode = 0;
    p->dir = 1;
    return 0;
}

int lphasor(QUAREL *q, void *data)
{
    auto *p = static_cast<LphasorState *>(data);
    const int nsmps = q->ksmps;
    const MYFLT *trns = p->xtrns;
    const bool audio = audio_input(data, 0);
    const int mode = p->loop_mode;
    const double lps = p->lps, lpe = p->lpe, len = lpe - lps;
    double phs = p->phs;
    int dir = p->dir;
    double tr = *trns;
    for (int n = 0; n < nsmps; n++) {
        if (audio)
            tr = trns[n];
        p->sr[n] = static_cast<MYFLT>(phs);
        phs += dir ? tr : -tr;
        if (mode == 0)
            continue;
        bool forward = (dir != 0) != (tr < 0.0);
        if (forward && phs >= lpe) {
            phs += std::trunc((lps - phs) / len) * len;
            if (mode & 2) {
                phs = lps + lpe - phs;
                dir = !dir;
            }
        } else if (!forward && phs <= lps) {
            phs += std::trunc((lpe - phs) / len) * len;
            if (mode & 1) {
                phs = lps + lpe - phs;
                dir = !dir;
            }
        }
    }
    p->phs = phs;
    p->dir = dir;
    return 0;
}

// ---- tablexkt ----

int tablexkt_set(QUAREL *q, void *data)
{
    auto *p = static_cast<TablexktState *>(data);
    int ws = trunc_to_int(static_cast<double>(*p->iwsize) + 0.5);
    if (ws <= 2)
        ws = 2;
    else if (ws >= 1024)
        ws = 1024;
    else
        ws = std::min((ws + 2) & ~3, 1024);
    p->wsize = ws;
    // Just below 1/R^2 (R = ws/2), so the window (1 - d^2 f)^2 reaches zero
    // just beyond the outermost taps.
    p->win_fact = (1.0f - std::pow(0.85172f * static_cast<MYFLT>(ws), -0.89624f)) /
                  static_cast<MYFLT>((ws * ws) >> 2);
    p->ndx_scl = *p->ixmode != 0.0f ? 1 : 0;
    p->wrap_ndx = *p->iwrap != 0.0f ? 1 : 0;
    p->raw_ndx = *p->ixoff == 0.0f && *p->ixmode == 0.0f ? 1 : 0;
    return 0;
}

int tablexkt(QUAREL *q, void *data)
{
    auto *p = static_cast<TablexktState *>(data);
    const int wsize = p->wsize;
    if (wsize < 2 || wsize > 1024)
        return perf_error(q, "%s", Str("tablexkt: not initialised"));
    FunctionTable *ftp = quarelFTFindP(q, p->kfn);
    if (!ftp)
        return lookup_failed(q->perfErrorCount);
    if (ftp->flen < 1)
        return perf_error(q, "%s", Str("tablexkt: not initialised"));
    const MYFLT *v = ftp->data;
    const int64_t len = ftp->flen;
    const int R = wsize >> 1;
    const bool wrap = p->wrap_ndx != 0;
    const bool audio = audio_input(data, 0);
    const int nsmps = q->ksmps;
    const double offset = *p->ixoff;
    const MYFLT warpArg = *p->kwarp;

    MYFLT winFact = p->win_fact;
    const bool warp = wsize > 4 && warpArg > 1.001f;
    MYFLT warpInv = 1.0f;
    double stepW = 0.0;
    if (warp) {
        warpInv = 1.0f / warpArg;
        stepW = kPi / warpArg;
        MYFLT e = static_cast<MYFLT>(R) * warpInv;
        e = e - (std::trunc(e) + 0.5f);
        e = 4.0f * e * e;
        MYFLT r2 = 1.0f / static_cast<MYFLT>(R * R);
        winFact = (winFact - r2) * e + r2;
    }

    for (int n = 0; n < nsmps; n++) {
        double ndx = audio ? p->xndx[n] : *p->xndx;
        if (!p->raw_ndx) {
            ndx += offset;
            if (p->ndx_scl)
                ndx *= static_cast<double>(len);
        }
        constexpr double kLimit = 4611686018427387904.0;  // 2^62
        if (!(ndx > -kLimit && ndx < kLimit))
            ndx = ndx > 0 ? kLimit : ndx < 0 ? -kLimit : 0.0;  // NaN lands on 0
        int64_t i = static_cast<int64_t>(ndx);
        MYFLT x = static_cast<MYFLT>(ndx - static_cast<double>(i));
        if (x < 0.0f) {
            x += 1.0f;
            i--;
        }
        if (wrap) {
            i = xkt_pos(i, len, true);
        } else if (i < 0) {
            i = 0;
            x = 0.0f;
        } else if (i >= len) {
            i = len;
            x = 0.0f;
        }
        auto at = [&](int64_t j) { return v[xkt_pos(j, len, wrap)]; };

        MYFLT result;
        if (wsize == 2) {
            MYFLT y0 = v[i];
            result = y0 + (at(i + 1) - y0) * x;
        } else if (wsize == 4) {
            MYFLT ym1 = at(i - 1), y0 = v[i], y1 = at(i + 1), y2 = at(i + 2);
            MYFLT a = (x * x - 1.0f) * 0.16666667f;
            MYFLT b = (x + 1.0f) * 0.5f - 3.0f * a;
            MYFLT c = (x + 1.0f) * 0.5f - 1.0f - a;
            MYFLT d = 3.0f * a - x;
            result = y0 + x * (c * ym1 + d * y0 + b * y1 + a * y2);
        } else {
            const int64_t first = i + 1 - R;
            const int taps = 2 * R;
            const bool inside = first >= 0 && first + taps - 1 <= (wrap ? len - 1 : len);
            const MYFLT d0 = (1.0f - static_cast<MYFLT>(R)) - x;
            auto tap = [&](int k) { return inside ? v[first + k] : at(first + k); };
            if (!warp) {
                if (x < 0.00001f) {
                    result = v[i];
                } else if (x > 0.99999f) {
                    result = at(i + 1);
                } else {
                    MYFLT sum = 0.0f;
                    MYFLT sign = 1.0f;
                    for (int k = 0; k < taps; k++) {
                        MYFLT dk = d0 + static_cast<MYFLT>(k);
                        MYFLT w = 1.0f - dk * dk * winFact;
                        sum += sign * tap(k) * (w * w) / dk;
                        sign = -sign;
                    }
                    constexpr MYFLT kPiF = 3.14159274101f;
                    result = (std::sin(x * kPiF) / kPiF) * sum;
                }
            } else {
                double sx, sc, sv;
                quarel::init_sine_osc(1.0 / kPi, stepW, stepW * d0, &sx, &sc, &sv);
                MYFLT sum = 0.0f;
                for (int k = 0; k < taps; k++) {
                    MYFLT dk = d0 + static_cast<MYFLT>(k);
                    MYFLT val = tap(k);
                    MYFLT sk = static_cast<MYFLT>(sx);
                    sv = sc * sx + sv;
                    sx = sx + sv;
                    if (k == R - 1 && x < 0.00003f) {
                        sum += val * warpInv;
                    } else if (k == R && x > 0.99997f) {
                        sum += val * warpInv;
                    } else {
                        MYFLT w = 1.0f - dk * dk * winFact;
                        sum += val * sk * (w * w) / dk;
                    }
                }
                result = sum;
            }
        }
        p->ar[n] = result;
    }
    return 0;
}

}  // extern "C"

namespace {

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

constexpr uint16_t kOsc = sizeof(OscilState);

}  // namespace

extern "C" const OpcodeEntry oscil_rows[] = {
    row("phasor", sizeof(PhasorState), kAllPasses, "s", "xo", phsset, kphsor, phsor),
    row("ephasor", sizeof(EphasorState), kInitAudio, "ss", "xko", ephsset, nullptr, ephsor),
    row("oscil1", sizeof(Oscil1State), kTableRead | kInitControl, "k", "ikii", ko1set, kosc1,
        nullptr),
    row("oscil1i", sizeof(Oscil1State), kTableRead | kInitControl, "k", "ikii", ko1set, kosc1i,
        nullptr),
    row("osciln", sizeof(OscilnState), kTableRead | kInitAudio, "a", "kiii", oscnset, nullptr,
        osciln),
    row("oscilx", sizeof(OscilnState), kTableRead | kInitAudio, "a", "kiii", oscnset, nullptr,
        osciln),
    row("oscil", kByFirstTwo, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("oscil.kk", kOsc, kAllPasses, "s", "kkio", oscset, koscil, osckk),
    row("oscil.ka", kOsc, kInitAudio, "a", "kaio", oscset, nullptr, oscka),
    row("oscil.ak", kOsc, kInitAudio, "a", "akio", oscset, nullptr, oscak),
    row("oscil.aa", kOsc, kInitAudio, "a", "aaio", oscset, nullptr, oscaa),
    row("oscili", kByFirstTwo, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("oscili.kk", kOsc, kAllPasses, "s", "kkio", oscset, koscli, osckki),
    row("oscili.ka", kOsc, kInitAudio, "a", "kaio", oscset, nullptr, osckai),
    row("oscili.ak", kOsc, kInitAudio, "a", "akio", oscset, nullptr, oscaki),
    row("oscili.aa", kOsc, kInitAudio, "a", "aaio", oscset, nullptr, oscaai),
    row("oscil3", kByFirstTwo, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("oscil3.kk", kOsc, kAllPasses, "s", "kkio", oscset, koscl3, osckk3),
    row("oscil3.ka", kOsc, kInitAudio, "a", "kaio", oscset, nullptr, oscka3),
    row("oscil3.ak", kOsc, kInitAudio, "a", "akio", oscset, nullptr, oscak3),
    row("oscil3.aa", kOsc, kInitAudio, "a", "aaio", oscset, nullptr, oscaa3),
    row("oscils", sizeof(OscilsState), kInitAudio, "a", "iiio", oscils_set, nullptr, oscils),
    row("lphasor", sizeof(LphasorState), kInitAudio, "a", "xooooooo", lphasor_set, nullptr,
        lphasor),
    row("tablexkt", sizeof(TablexktState), kTableRead | kInitAudio, "a", "xkkiooo", tablexkt_set,
        nullptr, tablexkt),
    quarel::kEndOfRows,
};
