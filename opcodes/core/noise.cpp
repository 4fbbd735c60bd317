// Band-limited pulse trains from a sine table, the Karplus-Strong plucked
// string and drum, and the 16- and 31-bit noise sources.
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/noise.h"
#include "opcodes/core/oscil.h"
#include "opcodes/core/table_read.h"
#include "engine/core/engine.h"
#include "engine/core/subsystems.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

using quarel::init_error;
using quarel::lookup_failed;
using quarel::perf_error;
using quarel::phase_increment;
using quarel::trunc_to_int;

namespace {

constexpr MYFLT kTwoPowMinus31 = 4.656612873077392578125e-10f;  // 2^-31
constexpr MYFLT kTwoPowMinus15 = 0.000030517578125f;           // 2^-15

// Bit n of the mask stands for input n, counted from 0. The setup routines store the answer, and
// the audio loops then read either one value per sample or only the first element for the whole
// block.
inline bool audio_input(void *data, int n)
{
    return (quarelGetInputArgAMask(data) >> n) & 1;
}

// A 31-bit value as a sample in (-1, 1): 2r - (2^31 - 1), wrapping in 32 bits.
inline MYFLT map31(int32_t r)
{
    // Unsigned arithmetic keeps the wrap well defined; the cast back to signed then gives the
    // centred value. For r = 1073741824 the difference is 1, so the sample is 2^-31, just above
    // the middle of the range.
    uint32_t d = 2u * static_cast<uint32_t>(r) - 2147483647u;
    return static_cast<MYFLT>(static_cast<int32_t>(d)) * kTwoPowMinus31;
}

// One step of the 16-bit generator, kept as a signed 16-bit value.
inline int32_t rand16(int32_t state)
{
    // Only the low 16 bits of the state affect the result, so a state held as unsigned (from
    // seed16) and one held as signed (from here) continue identically. From 0 the sequence runs 1,
    // 15626, -30885.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(state) * 15625u + 1u));
}

// Seed x 32768 truncated to 16 bits, read as unsigned.
inline int32_t seed16(MYFLT seed)
{
    // A seed of 0.5 gives 16384. A seed of 1 gives 32768, which stays positive here because the
    // last cast is to an unsigned type.
    return static_cast<uint16_t>(static_cast<uint32_t>(trunc_to_int(static_cast<double>(seed) * 32768.0)));
}

// Seed x 2^31 truncated, then two generator steps.
inline int32_t seed31(MYFLT seed)
{
    double d = static_cast<double>(seed) * 2147483648.0;
    // A seed of 1 scales to exactly 2^31, one more than a signed 32-bit integer can hold, so that
    // bit pattern is supplied directly instead of going through the truncation.
    uint32_t s = d >= 2147483648.0 ? 0x80000000u : static_cast<uint32_t>(trunc_to_int(d));
    return randint31(randint31(static_cast<int32_t>(s)));
}

// The time seed that a seed above 1 asks for, announced as a warning.
uint32_t time_seed(QUAREL *q)
{
    uint32_t s = quarelGetRandomSeedFromTime();
    quarelWarning(q, Str("Seeding from current time %lu\n"), static_cast<unsigned long>(s));
    return s;
}

// Phase of the sample-and-hold and interpolating sources: 2^24 steps per
// new value. A negative frequency runs backwards and wraps the same way, so
// the output never leaves its two values.
inline bool advance_phase(int32_t *phs, uint32_t inc)
{
    // The sum is formed in 64 bits, so a large increment cannot overflow before the wrap test.
    // With the phase at 16777000 and an increment of 1000, the sum 16778000 passes the mask, and
    // the new phase is 784. A step spanning several cycles still reports a single wrap.
    int64_t ph = static_cast<int64_t>(*phs) + static_cast<int32_t>(inc);
    bool wrapped = ph > PHASE_MASK || ph < 0;
    *phs = static_cast<int32_t>(ph & PHASE_MASK);
    return wrapped;
}

// ---- buzz, gbuzz ----

// A sine table whose header agrees with itself, so that a 24-bit phase
// shifted by lobits always indexes inside it.
FunctionTable *find_sine(QUAREL *q, MYFLT *ifn, int *err)
{
    FunctionTable *ftp = quarelFTFind(q, ifn);
    if (!ftp) {
        *err = lookup_failed(q->initErrorCount);
        return nullptr;
    }
    // The tests tie the three header fields together: with lobits 14 the table must have 1024
    // points and a mask of 1023, and the largest 24-bit phase shifted right by 14 is 1023. The
    // power-of-two length also lets the callers use the mask as a modulo. On failure the null
    // return signals the error and err holds the code to pass on.
    int b = ftp->lobits;
    if (b < 0 || b > 24 || ftp->flen != (PHASE_MAX >> b) || ftp->lenmask != ftp->flen - 1) {
        *err = init_error(q, Str("illegal table length %d in table %f"), ftp->flen,
                          static_cast<double>(*ifn));
        return nullptr;
    }
    return ftp;
}

inline uint32_t harmonics(MYFLT knh)
{
    // Widening to 64 bits before taking the magnitude keeps the most negative 32-bit integer
    // representable. A count of -5 becomes 5, and 0.7 truncates to 0 and then becomes 1, so
    // callers can divide by the result.
    int64_t n = std::llabs(static_cast<int64_t>(trunc_to_int(knh)));
    return n == 0 ? 1u : static_cast<uint32_t>(n > INT32_MAX ? INT32_MAX : n);
}

// Computes a sum of n equal cosine harmonics in closed form, sin((2n+1)x)/sin(x) - 1, where x is
// half the angle of the fundamental. The cost per sample is therefore two table reads whatever n
// is. The template flags settle outside the loop whether amplitude and frequency are read per
// sample or once per block.
template <bool AmpA, bool CpsA>
void buzz_run(QUAREL *q, BuzzState *p)
{
    const FunctionTable *ftp = p->ftp;
    const MYFLT *v = ftp->data;
    const int lobits = ftp->lobits;
    const uint32_t mask = static_cast<uint32_t>(ftp->lenmask);
    const uint32_t n = harmonics(*p->knh);
    const uint32_t tnp1 = 2u * n + 1u;  // only its value modulo the length matters
    const MYFLT scale = static_cast<MYFLT>(0.5 / n);
    // The phase is the half angle of the formula, so it advances at half the requested frequency.
    const MYFLT half = q->sicvt * 0.5f;
    const MYFLT *amp = p->xamp, *cps = p->xcps;
    MYFLT *out = p->out;
    uint32_t phs = static_cast<uint32_t>(p->lphs) & PHASE_MASK;
    uint32_t inc = phase_increment(*cps, half);
    const int ks = q->ksmps;
    for (int i = 0; i < ks; i++) {
        MYFLT a = AmpA ? amp[i] : *amp;
        if constexpr (CpsA)
            inc = phase_increment(cps[i], half);
        // Multiplying the table index by 2n+1 may overflow 32 bits, which does no harm: the length
        // is a power of two, so the low bits kept by the mask are still right.
        uint32_t k = phs >> lobits;
        MYFLT d = v[k];
        // Near a zero of the sine the quotient is ill-conditioned, so its limit is used. The ratio
        // tends to 2n+1; with n = 4 that is (9 - 1) * 0.125 = 1, which leaves just the amplitude.
        if (d > 0.0002f || d < -0.0002f)
            out[i] = (v[(tnp1 * k) & mask] / d - 1.0f) * (a * scale);
        else
            out[i] = a;
        phs = (phs + inc) & PHASE_MASK;
    }
    p->lphs = static_cast<int32_t>(phs);
}

// x^n for n >= 0 by squaring, rounding to float after every product.
inline MYFLT ipow_pos(MYFLT x, uint32_t n)
{
    MYFLT r = 1.0f;
    while (n) {
        // Each set bit of n multiplies in the current square. For n = 5, binary 101, the result
        // collects x and then x^4. For n = 0 the loop is skipped and the result is 1.
        if (n & 1u)
            r = r * x;
        x = x * x;
        n >>= 1;
    }
    return r;
}

// Sums n cosine harmonics starting at number k, each r times as strong as the one before, using
// the closed form of a geometric series. The formula takes the table values as cosines: the
// denominator is 1 + r^2 - 2r cos(x), and four reads make up the numerator.
template <bool AmpA, bool CpsA>
void gbuzz_run(QUAREL *q, GbuzzState *p)
{
    const FunctionTable *ftp = p->ftp;
    const MYFLT *v = ftp->data;
    const int lobits = ftp->lobits;
    const uint32_t mask = static_cast<uint32_t>(ftp->lenmask);
    const uint32_t n = harmonics(*p->knh);
    const int32_t k = trunc_to_int(*p->klh);
    const MYFLT r = *p->kr;
    // The powers and the normalising factor depend only on r and n, so they are kept in the state
    // between blocks and rebuilt when either one changes.
    if (r != p->prvr || static_cast<int16_t>(n) != p->prvn) {
        p->twor = r + r;
        p->rsqp1 = r * r + 1.0f;
        p->rtn = ipow_pos(r, n);
        p->rtnp1 = r * p->rtn;
        MYFLT a = std::fabs(r);
        // This is the reciprocal of the sum of the magnitudes |r|^j for j from 0 to n-1, which
        // keeps the peak at the amplitude. For r = 0.5 and n = 3 the sum is 1.75, and 0.5 / 0.875
        // gives 1 / 1.75. Close to |r| = 1 that quotient approaches 0/0, so its limit 1/n is used.
        p->rsumr = (a > 0.999f && a < 1.001f) ? 1.0f / static_cast<MYFLT>(n)
                                                : (1.0f - a) / (1.0f - std::fabs(p->rtn));
        p->prvr = r;
        p->prvn = static_cast<int16_t>(n);
    }
    const MYFLT scale = p->rsumr, twor = p->twor, rsqp1 = p->rsqp1, rtn = p->rtn,
                rtnp1 = p->rtnp1;
    // Harmonic multipliers modulo the length; negative ones wrap the same way.
    const uint32_t mk = static_cast<uint32_t>(k), mk1 = mk - 1u, mkn = mk + n, mkn1 = mkn - 1u;
    const MYFLT *amp = p->xamp, *cps = p->xcps;
    MYFLT *out = p->out;
    MYFLT last = p->last;
    uint32_t phs = static_cast<uint32_t>(p->lphs) & PHASE_MASK;
    uint32_t inc = phase_increment(*cps, q->sicvt);
    const int ks = q->ksmps;
    for (int i = 0; i < ks; i++) {
        MYFLT a = AmpA ? amp[i] : *amp;
        if constexpr (CpsA)
            inc = phase_increment(cps[i], q->sicvt);
        uint32_t x = phs >> lobits;
        MYFLT denom = rsqp1 - twor * v[x];
        MYFLT num = v[(mk * x) & mask] - r * v[(mk1 * x) & mask] - rtn * v[(mkn * x) & mask] +
                    rtnp1 * v[(mkn1 * x) & mask];
        MYFLT y;
        // The denominator vanishes when |r| is near 1 and the cosine peaks with the matching sign.
        // The output there is put at full amplitude with the sign of the previous sample, which is
        // why the last output is carried from sample to sample and from block to block.
        if (denom > 0.0002f || denom < -0.0002f)
            y = num / denom * (a * scale);
        else
            y = last < 0.0f ? -a : a;
        out[i] = last = y;
        phs = (phs + inc) & PHASE_MASK;
    }
    p->last = last;
    p->lphs = static_cast<int32_t>(phs);
}

}  // namespace

extern "C" {

// Raises x to a signed integer power. A negative exponent inverts the base first and then uses the
// magnitude, so intpow(2, -3) is 0.5 cubed, 0.125. An exponent of 0 gives 1 for any base.
MYFLT intpow(MYFLT x, int n)
{
    // The magnitude of INT32_MIN is taken as an unsigned 2^31.
    uint32_t m = static_cast<uint32_t>(n);
    if (n < 0) {
        x = 1.0f / x;
        m = 0u - m;
    }
    return ipow_pos(x, m);
}

// Multiplies the seed by 16807 modulo 2^31 - 1 using 32-bit arithmetic only. The product is built
// from two 16-bit halves, and whatever lies at or above bit 31 is folded back in at the bottom,
// since 2^31 is congruent to 1. A seed of 0 returns 0, so callers that draw a seed from the clock
// keep it at 1 or more.
int32_t randint31(int32_t seed)
{
    uint32_t s = static_cast<uint32_t>(seed);
    uint32_t lo = (s & 0xFFFFu) * 16807u;
    uint32_t hi = (s >> 16) * 16807u;
    // The low 15 bits of the upper product fit below bit 31 once shifted; the rest counts
    // multiples of 2^31 and is added unshifted further down. For a seed of 131072, hi is 33614:
    // 846 shifted by 16 gives 55443456, and the remaining 1 makes 55443457.
    lo += (hi & 0x7FFFu) << 16;
    if (static_cast<int32_t>(lo) < 0)
        lo = (lo & 0x7FFFFFFFu) + 1u;
    lo += hi >> 15;
    if (static_cast<int32_t>(lo) < 0)
        lo = (lo & 0x7FFFFFFFu) + 1u;
    return static_cast<int32_t>(lo);
}

// The state lives in the engine object, so all pluck instances on one engine draw from a single
// sequence, and what each gets depends on the order in which they run.
uint16_t pluck_rand16(QUAREL *q)
{
    q->pluckSeed16 = (q->pluckSeed16 * 15625u + 1u) & 0xFFFFu;
    return static_cast<uint16_t>(q->pluckSeed16);
}

// Same recurrence as pluck_rand16 but reduced to 15 bits and with its own state. Results lie in 0
// to 32767, the range the decay thresholds are compared against.
int32_t pluck_rand15(QUAREL *q)
{
    q->pluckSeed15 = (q->pluckSeed15 * 15625u + 1u) & 0x7FFFu;
    return static_cast<int32_t>(q->pluckSeed15);
}

// ---- buzz ----

int bzzset(QUAREL *q, void *data)
{
    auto *p = static_cast<BuzzState *>(data);
    int err = 0;
    FunctionTable *ftp = find_sine(q, p->ifn, &err);
    if (!ftp)
        return err;
    p->ftp = ftp;
    // A negative starting phase leaves the stored phase alone, so the oscillator carries on from
    // where it was. The factor 0.5 matches the half-rate phase of buzz_run: a start of 0.25 cycle
    // becomes 2097152, an eighth of 2^24.
    if (*p->iphs >= 0.0f)
        p->lphs = static_cast<int32_t>(static_cast<uint32_t>(
                      trunc_to_int(*p->iphs * 0.5 * 16777216.0))) & PHASE_MASK;
    p->ampcod = audio_input(data, 0);
    p->cpscod = audio_input(data, 1);
    return 0;
}

int buzz(QUAREL *q, void *data)
{
    auto *p = static_cast<BuzzState *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str("buzz: not initialised"));
    if (p->ampcod)
        p->cpscod ? buzz_run<true, true>(q, p) : buzz_run<true, false>(q, p);
    else
        p->cpscod ? buzz_run<false, true>(q, p) : buzz_run<false, false>(q, p);
    return 0;
}

// ---- gbuzz ----

int gbzset(QUAREL *q, void *data)
{
    auto *p = static_cast<GbuzzState *>(data);
    int err = 0;
    FunctionTable *ftp = find_sine(q, p->ifn, &err);
    if (!ftp)
        return err;
    p->ftp = ftp;
    // Unlike buzz, the phase here covers a full cycle of the fundamental, so there is no halving.
    // A negative value keeps the running phase.
    if (*p->iphs >= 0.0f) {
        p->lphs = static_cast<int32_t>(static_cast<uint32_t>(
                      trunc_to_int(*p->iphs * 16777216.0))) & PHASE_MASK;
        p->prvr = 0.0f;
    }
    p->ampcod = audio_input(data, 0);
    p->cpscod = audio_input(data, 1);
    // Positive, so that if the very first sample falls where the denominator vanishes, it comes
    // out as plus the amplitude.
    p->last = 1.0f;
    return 0;
}

int gbuzz(QUAREL *q, void *data)
{
    auto *p = static_cast<GbuzzState *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str("gbuzz: not initialised"));
    if (p->ampcod)
        p->cpscod ? gbuzz_run<true, true>(q, p) : gbuzz_run<true, false>(q, p);
    else
        p->cpscod ? gbuzz_run<false, true>(q, p) : gbuzz_run<false, false>(q, p);
    return 0;
}

// ---- pluck ----

int plukset(QUAREL *q, void *data)
{
    auto *p = static_cast<PluckState *>(data);
    // The phase keeps 8 fraction bits in 32 and may reach twice the cycle
    // before it wraps: below 2^22 points it always indexes inside.
    constexpr int32_t kMaxPoints = (1 << 22) - 1;
    // One cycle of the string at the buffer frequency: 44100 / 100 gives 441 points. A frequency
    // of 0 makes the quotient infinite, and the comparison that follows catches this before any
    // conversion to an integer.
    double pts = static_cast<double>(q->sr) / *p->icps;
    int32_t npts = pts >= kMaxPoints + 1.0 ? INT32_MAX : trunc_to_int(pts);
    if (npts > kMaxPoints)
        return init_error(q, Str("pluck: buffer frequency %f needs too long a buffer"),
                          static_cast<double>(*p->icps));
    if (npts < 64)
        npts = 64;
    // The extra point is a guard at index npts, which lets the interpolation read one past the
    // last position. An existing buffer that is large enough is reused.
    size_t need = (static_cast<size_t>(npts) + 1) * sizeof(MYFLT);
    if (!p->auxch.auxp || p->auxch.size < need) {
        quarelAuxAlloc(q, need, &p->auxch);
        p->maxpts = npts;
    }
    p->npts = npts;
    auto *buf = static_cast<MYFLT *>(p->auxch.auxp);
    if (*p->ifn != 0.0f) {
        FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
        if (!ftp)
            return lookup_failed(q->initErrorCount);
        int32_t flen = ftp->flen;
        MYFLT step = static_cast<MYFLT>(flen / npts);
        MYFLT x = 0.0f;
        for (int32_t j = 0; j < npts; j++, x += step) {
            int32_t at = static_cast<int32_t>(x);
            buf[j] = ftp->data[at < flen ? at : flen - 1];
        }
    } else {
        for (int32_t j = 0; j < npts; j++)
            buf[j] = static_cast<MYFLT>(static_cast<int16_t>(pluck_rand16(q))) * kTwoPowMinus15;
    }
    // The guard repeats the first point, so the interpolation between the last point and the wrap
    // joins up.
    buf[npts] = buf[0];
    // Converts a frequency into a phase step with 8 fraction bits. For 441 points at 44100 Hz the
    // factor is about 2.563, so 100 Hz gives 256.29, truncated to 256: one point per sample. The
    // added 128 keeps rounding from dropping such a step to 255.
    p->sicps = (static_cast<MYFLT>(npts) * 256.0f + 128.0f) * q->onedsr;
    p->phs256 = 0;
    p->method = static_cast<int16_t>(trunc_to_int(*p->imeth));
    p->param1 = *p->ipar1;
    p->param2 = *p->ipar2;
    // Thresholds are 16-bit: 32768 wraps to -32768 (so nothing passes).
    auto threshold = [](double x) { return static_cast<int16_t>(trunc_to_int(x)); };
    switch (p->method) {
    case 1:
    case 6:
        break;
    case 2:
        // Written as a negated comparison so that a NaN is rejected too; the division after it
        // then never sees a value below 1.
        if (!(p->param1 >= 1.0f))
            return init_error(q, "%s", Str("illegal stretch factor(param1) value"));
        p->thresh1 = threshold(32768.0 / p->param1);
        break;
    case 3:
        if (!(p->param1 >= 0.0f && p->param1 <= 1.0f))
            return init_error(q, "%s", Str("illegal roughness factor(param1) value"));
        p->thresh1 = threshold(32768.0 * p->param1);
        break;
    case 4:
        if (!(p->param1 >= 0.0f && p->param1 <= 1.0f))
            return init_error(q, "%s", Str("illegal roughness factor(param1) value"));
        p->thresh1 = threshold(32768.0 * p->param1);
        if (!(p->param2 >= 1.0f))
            return init_error(q, "%s", Str("illegal stretch factor(param2) value"));
        p->thresh2 = threshold(32768.0 / p->param2);
        break;
    case 5:
        // The filter of method 5 scales a constant signal by the sum of the two coefficients, so a
        // sum above 1 would make it grow with each pass. Coefficients of 0.5 and 0.5 give the same
        // average as method 1.
        if (!(p->param1 + p->param2 <= 1.0f))
            return init_error(q, "%s", Str("coefficients too large (param1 + param2)"));
        break;
    default:
        return init_error(q, "%s", Str("unknown method code"));
    }
    return 0;
}

}  // extern "C"

namespace {

// One pass of the decay filter over the buffer, at each end of a cycle.
void pluck_decay(QUAREL *q, PluckState *p, MYFLT *b)
{
    const int32_t n = p->npts;
    // The value at the guard, where the finished cycle ended, becomes the new first point, so the
    // waveform stays continuous over the wrap. The old first point is saved beforehand because
    // point 1 still needs it.
    MYFLT prev = b[0];
    b[0] = b[n];
    switch (p->method) {
    case 1:
        // Plain averaging of each point with its left neighbour. The neighbour is the unfiltered
        // one, held in prev, because the array is overwritten in place.
        for (int32_t m = 1; m <= n; m++) {
            MYFLT cur = b[m];
            b[m] = (cur + prev) * 0.5f;
            prev = cur;
        }
        break;
    case 2:
        for (int32_t m = 1; m <= n; m++) {
            MYFLT cur = b[m];
            // A point is averaged only when its draw falls below the threshold, and otherwise
            // stays as it was, which stretches the decay. A factor of 2 sets the threshold to
            // 16384, so about half the points are smoothed per pass.
            if (pluck_rand15(q) < p->thresh1)
                b[m] = (cur + prev) * 0.5f;
            prev = cur;
        }
        break;
    case 3:
        for (int32_t m = 1; m <= n; m++) {
            MYFLT cur = b[m];
            // Each point is averaged, and its sign is flipped with a probability set by the
            // threshold: a roughness of 0.5 flips about half of them.
            b[m] = (prev + cur) * (pluck_rand15(q) < p->thresh1 ? -0.5f : 0.5f);
            prev = cur;
        }
        break;
    case 4:
        for (int32_t m = 1; m <= n; m++) {
            MYFLT cur = b[m];
            // The second draw happens only if the first one passes, so the number of values taken
            // from the shared generator varies from pass to pass.
            if (pluck_rand15(q) < p->thresh2)
                b[m] = (prev + cur) * (pluck_rand15(q) < p->thresh1 ? -0.5f : 0.5f);
            prev = cur;
        }
        break;
    case 5: {
        MYFLT c1 = p->param1, c2 = p->param2;
        for (int32_t m = 1; m <= n; m++) {
            MYFLT cur = b[m];
            b[m] = c1 * cur + c2 * prev;
            prev = cur;
        }
        break;
    }
    // Recursive form: prev takes the filtered value, so each point feeds the next. Starting from
    // 1, 0, 0 the second and third points become 0.5 and 0.25, where method 1 would give 0.5 and
    // 0.
    case 6:
        for (int32_t m = 1; m <= n; m++)
            prev = b[m] = static_cast<MYFLT>((b[m] + prev) * 0.5);
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" {

int pluck(QUAREL *q, void *data)
{
    auto *p = static_cast<PluckState *>(data);
    auto *b = static_cast<MYFLT *>(p->auxch.auxp);
    if (!b || p->npts < 1)
        return perf_error(q, "%s", Str("pluck: not initialised"));
    const int32_t cycle = p->npts * 256;
    // Pitch is the magnitude of the frequency: a negative one must not
    // run the phase out of the buffer.
    int64_t step = std::llabs(static_cast<int64_t>(trunc_to_int(*p->kcps * p->sicps)));
    // A step of at most one cycle means a single subtraction brings the phase back in range, and
    // the index never goes past the guard point.
    if (step > cycle)
        return perf_error(q, "%s", Str("pluck: kcps more than sample rate"));
    const MYFLT amp = *p->kamp;
    MYFLT *out = p->out;
    int32_t phs = p->phs256;
    const int ks = q->ksmps;
    for (int i = 0; i < ks; i++) {
        int32_t k = phs >> 8;
        MYFLT f = static_cast<MYFLT>(phs & 255) * (1.0f / 256.0f);
        MYFLT y = b[k];
        out[i] = (y + (b[k + 1] - y) * f) * amp;
        phs += static_cast<int32_t>(step);
        // The filter runs once per completed cycle, so a higher pitch applies it more often per
        // second and the sound dies away sooner.
        if (phs >= cycle) {
            phs -= cycle;
            pluck_decay(q, p, b);
        }
    }
    p->phs256 = phs;
    return 0;
}

// ---- rand ----

int rndset(QUAREL *q, void *data)
{
    auto *p = static_cast<RandState *>(data);
    p->is31 = *p->isize != 0.0f;
    MYFLT seed = *p->iseed;
    // A negative seed leaves the generator state as it was, so a reinitialised note continues its
    // sequence.
    if (seed >= 0.0f) {
        if (seed > 1.0f) {
            uint32_t s = time_seed(q);
            // The remainder plus 1 lies in 1 to 2147483646. That excludes 0 and 2^31 - 1, which
            // randint31 maps to themselves.
            p->rand = p->is31 ? static_cast<int32_t>(s % 2147483646u + 1u)
                              : static_cast<int32_t>(s & 0xFFFFu);
        } else {
            p->rand = p->is31 ? seed31(seed) : seed16(seed);
        }
    }
    p->ampcod = audio_input(data, 0);
    return 0;
}

int krand(QUAREL *, void *data)
{
    auto *p = static_cast<RandState *>(data);
    if (p->is31) {
        p->rand = randint31(p->rand);
        *p->out = *p->ioffset + map31(p->rand) * *p->xamp;
    } else {
        p->rand = rand16(p->rand);
        *p->out = *p->ioffset + static_cast<MYFLT>(p->rand) * *p->xamp * kTwoPowMinus15;
    }
    return 0;
}

int arand(QUAREL *q, void *data)
{
    auto *p = static_cast<RandState *>(data);
    const MYFLT *amp = p->xamp;
    const MYFLT offset = *p->ioffset;
    MYFLT *out = p->out;
    const int ks = q->ksmps;
    int32_t r = p->rand;
    // The generator size and the amplitude rate are fixed for the whole block, so they are tested
    // here, outside the four sample loops. The state runs in a local copy and is stored back at
    // the end.
    if (p->is31) {
        if (p->ampcod) {
            for (int i = 0; i < ks; i++) {
                r = randint31(r);
                out[i] = offset + map31(r) * amp[i];
            }
        } else {
            // 2r - (2^31 - 1) scaled once by the amplitude.
            MYFLT f = static_cast<MYFLT>(static_cast<double>(*amp) * kTwoPowMinus31);
            for (int i = 0; i < ks; i++) {
                r = randint31(r);
                uint32_t d = 2u * static_cast<uint32_t>(r) - 2147483647u;
                out[i] = offset + static_cast<MYFLT>(static_cast<int32_t>(d)) * f;
            }
        }
    } else {
        if (p->ampcod) {
            for (int i = 0; i < ks; i++) {
                r = rand16(r);
                out[i] = offset + static_cast<MYFLT>(r) * amp[i] * kTwoPowMinus15;
            }
        } else {
            MYFLT f = static_cast<MYFLT>(static_cast<double>(*amp) * kTwoPowMinus15);
            for (int i = 0; i < ks; i++) {
                r = rand16(r);
                out[i] = offset + static_cast<MYFLT>(r) * f;
            }
        }
    }
    p->rand = r;
    return 0;
}

}  // extern "C"

namespace {

// A new value of randh and randi.
template <class S>
inline MYFLT draw(S *p)
{
    // Advances the stored generator state and returns it as a sample, with the generator chosen
    // when the seed was set up.
    if (p->is31) {
        p->rand = randint31(p->rand);
        return map31(p->rand);
    }
    p->rand = rand16(p->rand);
    return static_cast<MYFLT>(p->rand) * kTwoPowMinus15;
}

}  // namespace

extern "C" {

// ---- randh ----

int rhset(QUAREL *q, void *data)
{
    auto *p = static_cast<RandhState *>(data);
    p->is31 = *p->isize != 0.0f;
    MYFLT seed = *p->iseed;
    if (seed >= 0.0f) {
        if (seed > 1.0f) {
            uint32_t s = time_seed(q);
            if (p->is31) {
                p->rand = static_cast<int32_t>(s % 2147483646u + 1u);
                p->num1 = map31(p->rand);
            } else {
                p->rand = static_cast<int32_t>(s & 0xFFFFu);
                p->num1 = static_cast<MYFLT>(static_cast<int16_t>(s)) * kTwoPowMinus15;
            }
        } else if (p->is31) {
            p->rand = seed31(seed);
            p->num1 = map31(p->rand);
        } else {
            p->rand = seed16(seed);
            // The first held value is the seed itself; the generator only supplies the values
            // after it.
            p->num1 = seed;
        }
        p->phs = 0;
    }
    p->ampcod = audio_input(data, 0);
    p->cpscod = audio_input(data, 1);
    return 0;
}

int krandh(QUAREL *q, void *data)
{
    auto *p = static_cast<RandhState *>(data);
    *p->out = *p->ioffset + p->num1 * *p->xamp;
    // The output is written before the phase moves, so a fresh value is first heard on the next
    // call. This routine steps once per call and therefore scales the frequency with maxLenByKr,
    // where randh steps per sample and uses sicvt.
    if (advance_phase(&p->phs, phase_increment(*p->xcps, q->maxLenByKr)))
        p->num1 = draw(p);
    return 0;
}

int randh(QUAREL *q, void *data)
{
    auto *p = static_cast<RandhState *>(data);
    const MYFLT *amp = p->xamp, *cps = p->xcps;
    const MYFLT offset = *p->ioffset;
    MYFLT *out = p->out;
    const int ks = q->ksmps;
    uint32_t inc = phase_increment(*cps, q->sicvt);
    for (int i = 0; i < ks; i++) {
        out[i] = offset + p->num1 * (p->ampcod ? amp[i] : *amp);
        // An audio-rate frequency replaces the increment before it is used, so the one computed
        // ahead of the loop matters only when the frequency is constant over the block.
        if (p->cpscod)
            inc = phase_increment(cps[i], q->sicvt);
        if (advance_phase(&p->phs, inc))
            p->num1 = draw(p);
    }
    return 0;
}

// ---- randi ----

int riset(QUAREL *q, void *data)
{
    auto *p = static_cast<RandiState *>(data);
    p->is31 = *p->isize != 0.0f;
    MYFLT seed = *p->iseed;
    // Two end points are needed before the first sample. In each branch the state is left at the
    // value that produced num2, so later draws carry on directly from it. A negative seed keeps
    // both points, the slope and the phase.
    if (seed >= 0.0f) {
        if (seed > 1.0f) {
            uint32_t s = time_seed(q);
            if (p->is31) {
                p->rand = randint31(static_cast<int32_t>(s % 2147483646u + 1u));
                p->rand = randint31(p->rand);
                p->num1 = map31(p->rand);
                p->rand = randint31(p->rand);
                p->num2 = map31(p->rand);
            } else {
                p->num1 = static_cast<MYFLT>(static_cast<int16_t>(s)) * kTwoPowMinus15;
                p->rand = rand16(static_cast<int32_t>(s));
                p->num2 = static_cast<MYFLT>(p->rand) * kTwoPowMinus15;
            }
        } else if (p->is31) {
            p->rand = seed31(seed);
            p->num1 = map31(p->rand);
            p->rand = randint31(p->rand);
            p->num2 = map31(p->rand);
        } else {
            p->num1 = seed;
            p->rand = rand16(seed16(seed));
            p->num2 = static_cast<MYFLT>(p->rand) * kTwoPowMinus15;
        }
        p->phs = 0;
        // The slope is per phase step. From -0.25 to 0.75 it is 1 / 16777216, so at phase 8388608,
        // halfway, the output is 0.25 before amplitude and offset.
        p->dfdmax = (p->num2 - p->num1) / 16777216.0f;
    }
    p->ampcod = audio_input(data, 0);
    p->cpscod = audio_input(data, 1);
    return 0;
}

}  // extern "C"

namespace {

inline void randi_next(RandiState *p)
{
    // The old end point becomes the new start before draw replaces it, which keeps the line
    // segments joined. The slope has to be recomputed last, from the new pair.
    p->num1 = p->num2;
    p->num2 = draw(p);
    p->dfdmax = (p->num2 - p->num1) / 16777216.0f;
}

}  // namespace

extern "C" {

int krandi(QUAREL *q, void *data)
{
    auto *p = static_cast<RandiState *>(data);
    *p->out = *p->ioffset + (p->num1 + static_cast<MYFLT>(p->phs) * p->dfdmax) * *p->xamp;
    if (advance_phase(&p->phs, phase_increment(*p->xcps, q->maxLenByKr)))
        randi_next(p);
    return 0;
}

int randi(QUAREL *q, void *data)
{
    auto *p = static_cast<RandiState *>(data);
    const MYFLT *amp = p->xamp, *cps = p->xcps;
    const MYFLT offset = *p->ioffset;
    MYFLT *out = p->out;
    const int ks = q->ksmps;
    uint32_t inc = phase_increment(*cps, q->sicvt);
    for (int i = 0; i < ks; i++) {
        MYFLT a = p->ampcod ? amp[i] : *amp;
        // The value is interpolated from the current phase before that phase advances, so a
        // segment starts exactly on num1 when the phase is 0.
        out[i] = offset + (p->num1 + static_cast<MYFLT>(p->phs) * p->dfdmax) * a;
        if (p->cpscod)
            inc = phase_increment(cps[i], q->sicvt);
        if (advance_phase(&p->phs, inc))
            randi_next(p);
    }
    return 0;
}

}  // extern "C"

namespace {

using namespace quarel::row_flags;

constexpr auto &row = quarel::opcode_row;

}  // namespace

// Each entry pairs a state size with its setup, control-rate and audio-rate routines; buzz, gbuzz
// and pluck have no control-rate version and pass null. The leading x inputs in the argument
// string are the ones the setup routines test with audio_input, so their positions must stay in
// step. The closing sentinel has to remain last.
extern "C" const OpcodeEntry noise_rows[] = {
    row("buzz", sizeof(BuzzState), kTableRead | kInitAudio, "a", "xxkio", bzzset, nullptr, buzz),
    row("gbuzz", sizeof(GbuzzState), kTableRead | kInitAudio, "a", "xxkkkio", gbzset, nullptr,
        gbuzz),
    row("pluck", sizeof(PluckState), kTableRead | kInitAudio, "a", "kkiiioo", plukset, nullptr,
        pluck),
    row("rand", sizeof(RandState), kAllPasses, "s", "xvoo", rndset, krand, arand),
    row("randh", sizeof(RandhState), kAllPasses, "s", "xxvoo", rhset, krandh, randh),
    row("randi", sizeof(RandiState), kAllPasses, "s", "xxvoo", riset, krandi, randi),
    quarel::kEndOfRows,
};
