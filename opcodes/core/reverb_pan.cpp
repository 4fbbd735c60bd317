// Reverberators and panning. Gains are recomputed only when a control
// argument changes; every loop runs a whole period with one wrap test per
// sample.
#include "opcodes/core/reverb_pan.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/families.h"
#include "opcodes/common/state_guard.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

using quarel::init_error;
using quarel::perf_error;
using quarel::lookup_failed;

namespace {

// Runs audio through rings of delayed samples and spreads one signal over four outputs. A set-up
// function must run first: it sizes, clears or keeps the ring, or looks up the pan table, and
// leaves the state that the matching audio function works on once a period. Audio functions report
// an error when the ring or table pointer in that state is null. The recirculating ones also store
// the control values their gains were made from, and a set-up steers the next period through these
// stored values. The table of rows at the end ties opcode names to states and functions.
constexpr float kLog60dB = -6.9078f;
// Exponent below which the comb and inverse comb take a gain of exactly 0; exp(-36.84) is about
// 1e-16.
constexpr double kGainFloor = -36.8413615;
// A chunk records its size in 32 bits: longer loops cannot be held.
constexpr double kMaxLoop = static_cast<double>((int64_t{1} << 28) - 1);

// Loop times of reverb in seconds: four parallel combs, then two allpasses in series.
constexpr float kReverbTimes[6] = {0.0297f, 0.0371f, 0.0411f, 0.0437f, 0.005f, 0.0017f};

// Loops of reverb2 and nreverb when the caller asks for fewer than one comb or allpass. Time i
// goes with gain i. These gains are not feedback values: they multiply the reverb time in the
// exponent, so a larger one makes its loop die away more slowly.
constexpr MYFLT kCombTimes[6] = {0.055887055f, 0.06243906f, 0.07281307f,
                                 0.08006708f,  0.08778909f, 0.09356109f};
constexpr MYFLT kCombGains[6] = {0.822f, 0.802f, 0.773f, 0.753f, 0.753f, 0.753f};
constexpr MYFLT kAlpasTimes[5] = {0.013533014f, 0.0044070045f, 0.0014430014f, 0.0023010024f,
                                  0.0016770017f};
constexpr MYFLT kAlpasGains[5] = {0.7f, 0.7f, 0.7f, 0.7f, 0.7f};

constexpr std::array<int32_t, 500> make_primes()
{
    std::array<int32_t, 500> p{};
    int n = 0;
    for (int32_t x = 2; n < 500; x++) {
        bool prime = true;
        // Only primes up to the square root of x are tried. For x = 9, 2 leaves a remainder, 3 * 3
        // <= 9 still holds and 3 divides it. For x = 2 the list is empty, so 2 enters it untested.
        for (int k = 0; k < n && p[k] * p[k] <= x; k++)
            if (x % p[k] == 0) {
                prime = false;
                break;
            }
        if (prime)
            p[n++] = x;
    }
    return p;
}

constexpr std::array<int32_t, 500> kPrimes = make_primes();
// isPrime depends on this value: it is the top of its lookup and the odd number its search
// continues from.
static_assert(kPrimes[499] == 3571);


inline MYFLT *ring_of(const AuxChunk &c) { return static_cast<MYFLT *>(c.auxp); }

// Differs from every reverb time: the next period sets its gains again.
constexpr MYFLT kUnset = std::numeric_limits<MYFLT>::quiet_NaN();

using quarel::all_sound;

// A ring kept into a new note: cleared when anything in it has gone.
void clear_unsound_ring(const AuxChunk &c)
{
    // The size is in bytes, the check counts samples. A chunk that was never allocated is left
    // alone.
    if (c.auxp && !all_sound(ring_of(c), c.size / sizeof(MYFLT)))
        std::memset(c.auxp, 0, c.size);
}

enum class Loop { Comb, Inverse, Allpass };

// One body for three loops. Each reads the sample written one ring length ago; they differ in what
// they write back and put out. The kind is a template argument, so the choice is made at compile
// time and not for every sample.
template <Loop kind>
int comb_run(QUAREL *q, CombState *p, const char *notInit)
{
    MYFLT *buf = ring_of(p->auxch);
    if (!buf)
        return perf_error(q, "%s", Str(notInit));
    // A NaN in prvt differs from every krvt, so this also runs after a set-up that stored kUnset.
    // A fresh set-up leaves prvt and coef at 0: a krvt of 0 then skips the division and keeps the
    // gain at 0.
    if (p->prvt != *p->krvt) {
        p->prvt = *p->krvt;
        if constexpr (kind == Loop::Allpass) {
            p->coef = std::exp(*p->xlpt * kLog60dB / p->prvt);
        } else {
            // The gain lets the signal fall to about 0.001 in krvt seconds. For xlpt 0.1 and krvt
            // 1.5 the exponent is 0.1 * -6.9078 / 1.5 = -0.4605 and the gain 0.631; after 15
            // passes, 1.5 seconds, 0.631 to the 15th is 0.001.
            double e = static_cast<double>(*p->xlpt * kLog60dB) / static_cast<double>(p->prvt);
            p->coef = e < kGainFloor ? 0.0f : static_cast<MYFLT>(std::exp(e));
        }
    }
    const int32_t len = static_cast<int32_t>(p->auxch.size / sizeof(MYFLT));
    const MYFLT coef = p->coef;
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    int32_t pos = p->pos;
    const int ks = q->ksmps;
    for (int n = 0; n < ks; n++) {
        // The input is read before out[n] is written, so the loop also works when both point to
        // the same buffer.
        MYFLT x = in[n];
        MYFLT y = buf[pos];
        if constexpr (kind == Loop::Comb) {
            // The old sample goes out as it was stored, without the new input: a sound is first
            // heard one loop after it came in.
            buf[pos] = static_cast<MYFLT>(y * coef) + x;
            out[n] = y;
        } else if constexpr (kind == Loop::Inverse) {
            buf[pos] = x;
            out[n] = x - coef * y;
        } else {
            // With a gain of 0.5, an input of 1 into an empty ring stores 1 and gives -0.5 at
            // once; one loop later it gives 1 - 0.5 * 0.5 = 0.75, then 0.375, halving on every
            // further pass.
            MYFLT z = coef * y + x;
            buf[pos] = z;
            out[n] = y - coef * z;
        }
        if (++pos >= len)
            pos = 0;
    }
    p->pos = pos;
    // A NaN or infinite sample settles in one slot of the ring and comes out
    // once a loop, at a place in the period that need not recur: the whole
    // output is looked at. The inverse comb only delays its input.
    if constexpr (kind != Loop::Inverse)
        if (!all_sound(out, static_cast<size_t>(ks)))
            std::memset(buf, 0, p->auxch.size);
    return 0;
}

// Length of one reverb2 loop from its time: samples as given when
// negative, otherwise the smallest prime not below the odd start; 0 when
// the time gives no loop a chunk can hold.
int32_t reverbx_length(QUAREL *q, MYFLT t)
{
    // Only NaN is unequal to itself. It would pass the comparisons below and reach an integer
    // conversion that is undefined for it.
    if (!(t == t))
        return 0;
    if (t < 0.0f) {
        double s = -static_cast<double>(t);
        if (s > kMaxLoop)
            return 0;
        int32_t n = static_cast<int32_t>(s);
        // A fraction of a sample, such as -0.5, truncates to 0 and is raised to a loop of 1.
        return n < 1 ? 1 : n;
    }
    double s = static_cast<double>(t) * q->sr;
    if (s > kMaxLoop)
        return 0;
    int32_t n = static_cast<int32_t>(s);
    // At a rate of 44100 a time of 0.05 gives 2205, which 5 divides, so the search ends at 2207. A
    // time of 0 becomes 1, which is not prime, and ends at 3.
    if ((n & 1) == 0)
        n++;
    while (!quarel::isPrime(n))
        n += 2;
    return n;
}

// Sets up count loops in one ring: lengths (stored as seconds in time),
// boundaries and positions. Gains are left to the caller.
int reverbx_loops(QUAREL *q, int count, const MYFLT *times, MYFLT *time, int32_t *bound,
                  int32_t *pos, AuxChunk *ring)
{
    // The sum is kept in 64 bits and tested after each addition, because the boundaries formed
    // from it below are 32-bit ring indexes.
    int64_t total = 0;
    for (int i = 0; i < count; i++) {
        int32_t n = reverbx_length(q, times[i]);
        if (n < 1)
            return init_error(q, "%s", Str("reverbx: illegal loop time"));
        time[i] = static_cast<MYFLT>(n);
        total += n;
        if (static_cast<double>(total) > kMaxLoop)
            return init_error(q, "%s", Str("reverbx: illegal loop time"));
    }
    quarelAuxAlloc(q, static_cast<size_t>(total) * sizeof(MYFLT), ring);
    bound[0] = pos[0] = 0;
    // Lengths 3, 5 and 7 give boundaries 0, 3, 8 and 15: loop i spans bound[i] up to, but not
    // including, bound[i + 1]. The length must serve for the next boundary before it is turned
    // into seconds.
    for (int i = 0; i < count; i++) {
        bound[i + 1] = pos[i + 1] = bound[i] + static_cast<int32_t>(time[i]);
        time[i] *= q->onedsr;
    }
    return 0;
}

// Both rings and the combs' low-pass states, as a set-up leaves them.
void clear_reverbx(ReverbxState *p)
{
    std::memset(p->caux.auxp, 0, p->caux.size);
    std::memset(p->aaux.auxp, 0, p->aaux.size);
    for (int i = 0; i < p->numCombs; i++)
        p->z[i] = 0.0f;
}

}  // namespace

namespace quarel {

bool isPrime(int32_t x)
{
    // The lookup also answers false for 1, 0 and negative numbers.
    if (x <= kPrimes[499])
        return std::binary_search(kPrimes.begin(), kPrimes.end(), x);
    int32_t r = static_cast<int32_t>(std::sqrt(static_cast<double>(x)));
    for (int32_t p : kPrimes) {
        // No divisor up to the root was found, and a composite number would have one.
        if (p > r)
            return true;
        if (x % p == 0)
            return false;
    }
    // Reached only when the root is at least 3571, that is for x from 12752041 up. Multiples of 2
    // have been ruled out, so odd divisors from 3573 on are enough.
    for (int32_t j = kPrimes[499] + 2; j <= r; j += 2)
        if (x % j == 0)
            return false;
    return true;
}

}  // namespace quarel

extern "C" {

// Sizes the ring to one loop. A ring of the same size can carry its sound into a new note when
// istor is not 0; then position, gain and previous reverb time stay too, and the function returns
// early.
int cmbset(QUAREL *q, void *data)
{
    auto *p = static_cast<CombState *>(data);
    // Rounds to the nearest sample. With insmps set, xlpt already counts samples; otherwise 0.05
    // at a rate of 44100 gives 2205.5, truncated to 2205 below.
    double lt = *p->insmps != 0.0f ? static_cast<double>(*p->xlpt) + 0.5
                                   : static_cast<double>(*p->xlpt) * q->sr + 0.5;
    // Written as a negated test so that NaN is refused as well.
    if (!(lt >= 1.0) || lt > kMaxLoop)
        return init_error(q, "%s", Str("illegal loop time"));
    size_t bytes = static_cast<size_t>(static_cast<int32_t>(lt)) * sizeof(MYFLT);
    if (!p->auxch.auxp || p->auxch.size != bytes) {
        quarelAuxAlloc(q, bytes, &p->auxch);
    } else if (*p->istor == 0.0f) {
        std::memset(p->auxch.auxp, 0, bytes);
    } else {
        // What is kept carries no NaN or infinite value into the note.
        clear_unsound_ring(p->auxch);
        // The ring may be sound while the gain is not; kUnset makes comb_run compute it from the
        // current arguments.
        if (!quarel::state_sound(p->coef))
            p->prvt = kUnset;
        return 0;
    }
    // An old position could lie beyond the end of a new, shorter ring.
    p->pos = 0;
    p->prvt = 0.0f;
    p->coef = 0.0f;
    return 0;
}

// Feedback comb: the output is the input one loop late plus coef times the output one loop ago.
int comb(QUAREL *q, void *data)
{
    return comb_run<Loop::Comb>(q, static_cast<CombState *>(data), "comb: not initialised");
}

// Takes coef times the input of one loop ago from the current input. Fed with comb's output, at
// the same length and an unchanging gain, it gives back comb's input one loop late, apart from
// rounding.
int invcomb(QUAREL *q, void *data)
{
    return comb_run<Loop::Inverse>(q, static_cast<CombState *>(data), "combinv: not initialised");
}

// Feeds back like comb but also subtracts coef times the newly stored sample, which evens out the
// loop's response over frequency while its echoes remain.
int alpass(QUAREL *q, void *data)
{
    return comb_run<Loop::Allpass>(q, static_cast<CombState *>(data), "alpass: not initialised");
}

// The total doubles as the mark that the lengths are set. Without this test a second call would
// add them to the total again.
void reverbinit(QUAREL *q)
{
    if (q->reverbLoopTotal != 0)
        return;
    for (int i = 0; i < 6; i++) {
        double n = static_cast<double>(kReverbTimes[i]) * q->sr + 0.5;
        // At a rate of 44100, 0.0297 gives 1310.27 and so 1310 samples. A result outside the
        // permitted range, NaN included, becomes a loop of one sample.
        q->reverbLoopSamples[i] = n >= 1.0 && n <= kMaxLoop ? static_cast<int32_t>(n) : 1;
        q->reverbLoopTotal += q->reverbLoopSamples[i];
    }
}

// The ring is allocated once per state and reused by later notes: cleared with the positions put
// back when istor is 0, kept with its positions otherwise.
int rvbset(QUAREL *q, void *data)
{
    auto *p = static_cast<ReverbState *>(data);
    if (!p->auxch.auxp) {
        reverbinit(q);  // a no-op once an orchestra load has set the lengths
        quarelAuxAlloc(q, static_cast<size_t>(q->reverbLoopTotal) * sizeof(MYFLT), &p->auxch);
        int32_t at = 0;
        // The six loops lie end to end in one ring; at a rate of 44100 the first four start at 0,
        // 1310, 2946 and 4759.
        for (int i = 0; i < 6; i++) {
            p->start[i] = p->pos[i] = at;
            at += q->reverbLoopSamples[i];
        }
        // The last loop takes its end from the chunk's size, so the lengths must fill the ring
        // exactly.
        if (static_cast<size_t>(at) * sizeof(MYFLT) != p->auxch.size)
            quarelDie(q, "%s", Str("revlpsiz inconsistent\n"));
    } else if (*p->istor == 0.0f) {
        std::memset(p->auxch.auxp, 0, p->auxch.size);
        for (int i = 0; i < 6; i++)
            p->pos[i] = p->start[i];
    } else {
        // What is kept carries no NaN or infinite value into the note.
        clear_unsound_ring(p->auxch);
        if (!all_sound(p->c, 6))
            p->prvt = kUnset;
        return 0;
    }
    p->prvt = 0.0f;
    return 0;
}

// The four combs all get the input; their sum passes through one allpass and then the other. All
// six loops move on one sample together.
int reverb(QUAREL *q, void *data)
{
    auto *p = static_cast<ReverbState *>(data);
    MYFLT *buf = ring_of(p->auxch);
    if (!buf)
        return perf_error(q, "%s", Str("reverb: not intialised"));
    if (p->prvt != *p->krvt) {
        p->prvt = *p->krvt;
        // Each loop's gain is 0.001 to the power of loop time over reverb time. For krvt 2 the
        // first is exp(0.0297 * -3.4539), about 0.9025.
        const MYFLT a = kLog60dB / p->prvt;
        for (int i = 0; i < 6; i++)
            p->c[i] = std::exp(kReverbTimes[i] * a);
    }
    int32_t end[6];
    for (int i = 0; i < 5; i++)
        end[i] = p->start[i + 1];
    end[5] = static_cast<int32_t>(p->auxch.size / sizeof(MYFLT));
    int32_t pos[6];
    // Local copies: a write through buf could, as far as the compiler can tell, change p->c, which
    // would then be read again for each sample.
    MYFLT c[6];
    for (int i = 0; i < 6; i++) {
        pos[i] = p->pos[i];
        c[i] = p->c[i];
    }
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    const int ks = q->ksmps;
    for (int n = 0; n < ks; n++) {
        MYFLT x = in[n];
        MYFLT r1 = buf[pos[0]], r2 = buf[pos[1]], r3 = buf[pos[2]], r4 = buf[pos[3]];
        // The sum is made of the old samples, before the feedback and the new input go into the
        // slots just read.
        MYFLT s = r1 + r2 + r3 + r4;
        buf[pos[0]] = r1 * c[0] + x;
        buf[pos[1]] = r2 * c[1] + x;
        buf[pos[2]] = r3 * c[2] + x;
        buf[pos[3]] = r4 * c[3] + x;
        MYFLT r5 = buf[pos[4]];
        // First allpass: y is its output and the input of the second one below.
        MYFLT z = c[4] * r5 + s;
        buf[pos[4]] = z;
        MYFLT y = r5 - c[4] * z;
        MYFLT r6 = buf[pos[5]];
        MYFLT z6 = c[5] * r6 + y;
        buf[pos[5]] = z6;
        out[n] = r6 - c[5] * z6;
        for (int i = 0; i < 6; i++)
            if (++pos[i] >= end[i])
                pos[i] = p->start[i];
    }
    for (int i = 0; i < 6; i++)
        p->pos[i] = pos[i];
    // A NaN or infinite sample settles in a slot of each loop and reaches the
    // output once a loop, where the whole period is looked at.
    if (!all_sound(out, static_cast<size_t>(ks)))
        std::memset(buf, 0, p->auxch.size);
    return 0;
}

// Builds or keeps the loops of reverb2. First it finds where times and gain factors come from,
// then decides whether the old rings can stay, and only for a rebuild lays out the chunks, the
// loops and their gains.
int reverbx_set(QUAREL *q, void *data)
{
    auto *p = static_cast<ReverbxState *>(data);
    if (*p->khdif > 1.0f || *p->khdif < 0.0f)
        init_error(q, "%s", Str("High frequency diffusion not in (0, 1)\n"));

    int n, m;
    const MYFLT *ctimes, *atimes, *cgainsrc, *againsrc;
    if (*p->inumCombs < 1.0f) {
        n = 6;
        ctimes = kCombTimes;
        cgainsrc = kCombGains;
    } else {
        n = quarel::trunc_to_int(*p->inumCombs);
        FunctionTable *ftp = quarelFTnp2Find(q, p->ifnCombs);
        if (!ftp)
            return lookup_failed(q);
        // The table holds n times followed by n gains: 4 combs need 8 points, times at 0 to 3 and
        // gains at 4 to 7. The product is formed in 64 bits so that a huge count cannot overflow.
        if (ftp->flen < 2 * static_cast<int64_t>(n))
            return init_error(q, Str("reverbx; Combs ftable must have %d time and %d gain values"),
                              n, n);
        ctimes = ftp->data;
        cgainsrc = ftp->data + n;
    }
    if (*p->inumAlpas < 1.0f) {
        m = 5;
        atimes = kAlpasTimes;
        againsrc = kAlpasGains;
    } else {
        m = quarel::trunc_to_int(*p->inumAlpas);
        FunctionTable *ftp = quarelFTnp2Find(q, p->ifnAlpas);
        if (!ftp)
            return lookup_failed(q);
        if (ftp->flen < 2 * static_cast<int64_t>(m))
            return init_error(q, Str("reverbx; Alpas ftable must have %d time and %d gain values"),
                              m, m);
        atimes = ftp->data;
        againsrc = ftp->data + m;
    }

    const size_t ks = static_cast<size_t>(q->ksmps);
    // Rings are kept only if the counts match and temp still holds a whole period. Loop times are
    // not compared: kept loops retain the lengths they were built with.
    bool keep = *p->istor != 0.0f && p->temp.auxp && p->temp.size >= ks * sizeof(MYFLT) &&
                p->numCombs == n && p->numAlpas == m;
    if (!keep) {
        p->numCombs = n;
        p->numAlpas = m;
        size_t un = static_cast<size_t>(n), um = static_cast<size_t>(m);
        // A copy of the gain factors follows the arrays: the table may be
        // replaced while the note plays.
        quarelAuxAlloc(q, (5 * un) * sizeof(MYFLT) + 2 * (un + 1) * sizeof(int32_t), &p->cparams);
        quarelAuxAlloc(q, (3 * um) * sizeof(MYFLT) + 2 * (um + 1) * sizeof(int32_t), &p->aparams);
        quarelAuxAlloc(q, ks * sizeof(MYFLT), &p->temp);
        // Cuts one chunk into the arrays of the combs. For n = 6 that is 24 MYFLT values, two runs
        // of 7 ring indexes and 6 gain factors. The order and sizes must agree with the allocation
        // above; a new array needs a change in both.
        auto *cp = static_cast<MYFLT *>(p->cparams.auxp);
        p->c_time = cp;
        p->c_gain = cp + un;
        p->z = cp + 2 * un;
        p->g = cp + 3 * un;
        p->cbuf_bound = reinterpret_cast<int32_t *>(cp + 4 * un);
        p->cbuf_pos = p->cbuf_bound + un + 1;
        p->c_orggains = reinterpret_cast<MYFLT *>(p->cbuf_pos + un + 1);
        auto *ap = static_cast<MYFLT *>(p->aparams.auxp);
        p->a_time = ap;
        p->a_gain = ap + um;
        p->abuf_bound = reinterpret_cast<int32_t *>(ap + 2 * um);
        p->abuf_pos = p->abuf_bound + um + 1;
        p->a_orggains = reinterpret_cast<MYFLT *>(p->abuf_pos + um + 1);

        std::copy(cgainsrc, cgainsrc + n, p->c_orggains);
        std::copy(againsrc, againsrc + m, p->a_orggains);
        int e = reverbx_loops(q, n, ctimes, p->c_time, p->cbuf_bound, p->cbuf_pos, &p->caux);
        if (!e)
            e = reverbx_loops(q, m, atimes, p->a_time, p->abuf_bound, p->abuf_pos, &p->aaux);
        if (e) {  // no loop may run over a ring of an earlier note
            p->numCombs = p->numAlpas = 0;
            return e;
        }
        const double rvt = *p->krvt;
        for (int i = 0; i < n; i++) {
            // Multiplying by the rate and rounding recovers the whole sample count from the time
            // stored in seconds.
            double samples = std::round(static_cast<double>(p->c_time[i]) * q->sr);
            p->c_gain[i] = static_cast<MYFLT>(
                std::exp(samples * static_cast<double>(q->onedsr) * static_cast<double>(kLog60dB) /
                         (static_cast<double>(p->c_orggains[i]) * rvt)));
            p->g[i] = *p->khdif;
            // The low-pass in the loop amplifies a steady signal by 1 / (1 - g); this factor
            // cancels that, so diffusion shortens only the higher frequencies. For a loop of
            // 0.055887 s, factor 0.822 and krvt 2 the gain is 0.7907, and with khdif 0.3 it
            // becomes 0.5535.
            p->c_gain[i] *= 1.0f - p->g[i];
            p->z[i] = 0.0f;
        }
        for (int i = 0; i < m; i++) {
            double samples = std::round(static_cast<double>(p->a_time[i]) * q->sr);
            p->a_gain[i] = static_cast<MYFLT>(
                std::exp(samples * static_cast<double>(q->onedsr) * static_cast<double>(kLog60dB) /
                         (static_cast<double>(p->a_orggains[i]) * rvt)));
        }
    } else {
        std::copy(cgainsrc, cgainsrc + n, p->c_orggains);
        std::copy(againsrc, againsrc + m, p->a_orggains);
    }
    p->prev_time = *p->krvt;
    p->prev_hdif = *p->khdif;
    if (keep) {
        // What is kept carries no NaN or infinite value into the note.
        const size_t un = static_cast<size_t>(n), um = static_cast<size_t>(m);
        if (!all_sound(p->z, un) || !all_sound(ring_of(p->caux), p->caux.size / sizeof(MYFLT)) ||
            !all_sound(ring_of(p->aaux), p->aaux.size / sizeof(MYFLT)))
            clear_reverbx(p);
        // With prev_time unset, the next period computes all gains and diffusions again and zeroes
        // the low-pass states.
        if (!all_sound(p->c_gain, un) || !all_sound(p->g, un) || !all_sound(p->a_gain, um))
            p->prev_time = kUnset;
    }
    return 0;
}

// Adds up the parallel combs in out, one whole period per comb, then sends the sum through the
// allpasses one after another.
int reverbx(QUAREL *q, void *data)
{
    auto *p = static_cast<ReverbxState *>(data);
    auto *temp = static_cast<MYFLT *>(p->temp.auxp);
    if (!temp || !p->caux.auxp || !p->aaux.auxp)
        return perf_error(q, "%s", Str("reverbx: not initialised"));
    // A NaN or infinite sample reaches a comb's low-pass state within a loop
    // and stays there; the rings are cleared with the states.
    if (!all_sound(p->z, static_cast<size_t>(p->numCombs)))
        clear_reverbx(p);
    const int ks = q->ksmps;
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    // The input is saved before out is cleared: were both the same buffer, clearing first would
    // lose it.
    for (int j = 0; j < ks; j++)
        temp[j] = in[j];
    for (int j = 0; j < ks; j++)
        out[j] = 0.0f;

    if (*p->krvt != p->prev_time || *p->khdif != p->prev_hdif) {
        MYFLT hdif = *p->khdif, time = *p->krvt;
        if (hdif > 1.0f) {
            quarelWarning(q, "%s", Str("High frequency diffusion>1\n"));
            hdif = 1.0f;
        }
        if (hdif < 0.0f) {
            quarelWarning(q, "%s", Str("High frequency diffusion<0\n"));
            hdif = 0.0f;
        }
        if (time <= 0.0f) {
            quarelWarning(q, "%s", Str("Non positive reverb time\n"));
            time = 0.001f;
        }
        p->prev_hdif = hdif;
        p->prev_time = time;
        for (int i = 0; i < p->numCombs; i++) {
            // c_time is already in seconds here. The low-pass states restart from 0 with the new
            // gains, while the rings keep their sound.
            p->c_gain[i] = std::exp(p->c_time[i] * kLog60dB / (time * p->c_orggains[i]));
            p->g[i] = hdif;
            p->c_gain[i] *= 1.0f - p->g[i];
            p->z[i] = 0.0f;
        }
        for (int i = 0; i < p->numAlpas; i++)
            p->a_gain[i] = std::exp(p->a_time[i] * kLog60dB / (time * p->a_orggains[i]));
    }

    MYFLT *cbuf = ring_of(p->caux);
    for (int i = 0; i < p->numCombs; i++) {
        int32_t pos = p->cbuf_pos[i];
        const int32_t begin = p->cbuf_bound[i], end = p->cbuf_bound[i + 1];
        const MYFLT gain = p->c_gain[i], diff = p->g[i];
        MYFLT state = p->z[i];
        for (int j = 0; j < ks; j++) {
            MYFLT y = cbuf[pos];
            out[j] += y;
            // One-pole low-pass inside the loop: what comes round again loses more of its high
            // frequencies the larger diff is. Only the fed-back part is filtered; out receives the
            // sample as read.
            MYFLT z = y + state * diff;
            state = z;
            cbuf[pos] = static_cast<MYFLT>(z * gain) + temp[j];
            if (++pos >= end)
                pos = begin;
        }
        p->z[i] = state;
        p->cbuf_pos[i] = pos;
    }

    MYFLT *abuf = ring_of(p->aaux);
    for (int i = 0; i < p->numAlpas; i++) {
        // The combs are done with the saved input, so temp can now hold the previous stage's
        // output as the input of this one.
        for (int j = 0; j < ks; j++)
            temp[j] = out[j];
        int32_t pos = p->abuf_pos[i];
        const int32_t begin = p->abuf_bound[i], end = p->abuf_bound[i + 1];
        const MYFLT gain = p->a_gain[i];
        for (int j = 0; j < ks; j++) {
            MYFLT y = abuf[pos];
            MYFLT t = gain * y + temp[j];
            abuf[pos] = t;
            out[j] = y - gain * t;
            if (++pos >= end)
                pos = begin;
        }
        p->abuf_pos[i] = pos;
    }
    return 0;
}

// Turns the two options into a factor and an offset, so that pan maps a position to a distance
// from the table's middle in one step.
int panset(QUAREL *q, void *data)
{
    auto *p = static_cast<PanState *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return lookup_failed(q);
    p->ftp = ftp;
    const MYFLT flen = static_cast<MYFLT>(ftp->flen);
    // With imode set, positions run over 0 to 1 instead of table points. With ioffset 0 they count
    // from the table's start: for 1024 points and imode 1, kx 0.5 gives 512 - 512 = 0, the middle,
    // and kx 1 gives 512, the far edge.
    p->xmul = *p->imode != 0.0f ? flen : 1.0f;
    p->xoff = *p->ioffset != 0.0f ? 0.0f : flen * 0.5f;
    return 0;
}

// Position and gains are worked out once a period and hold for all its samples, so a moving source
// changes level in steps of one period.
int pan(QUAREL *q, void *data)
{
    auto *p = static_cast<PanState *>(data);
    FunctionTable *ftp = p->ftp;
    if (!ftp)
        return perf_error(q, "%s", Str("pan: not initialised"));
    const int32_t N = ftp->flen;
    const MYFLT fN = static_cast<MYFLT>(N);
    const MYFLT h = fN * 0.5f;
    MYFLT x = *p->kx * p->xmul - p->xoff;
    MYFLT y = *p->ky * p->xmul - p->xoff;
    const MYFLT ax = std::fabs(x), ay = std::fabs(y);
    if (ax > h || ay > h) {
        // Pulls an outside point back along its direction from the centre. For N = 1024, x = 1024
        // and y = 256 become y = 128; x itself stays too large and index() limits it to N, giving
        // i = 1024 and j = 640.
        if (ax > ay)
            y *= h / ax;
        else
            x *= h / ay;
    }
    // Nearest index, ties to even, kept inside 0 .. N (NaN gives 0).
    auto index = [&](MYFLT v) {
        MYFLT r = std::nearbyint(h + v);
        if (!(r >= 0.0f))
            return int32_t{0};
        return r > fN ? N : static_cast<int32_t>(r);
    };
    const int32_t i = index(x), j = index(y);
    const MYFLT *T = ftp->data;
    // Each gain is the product of a horizontal and a vertical table value. With a table rising
    // from 0 to 1, i = 0 and j = N sends everything to r1. If the squares of T[i] and T[N - i] add
    // up to 1, as on a quarter sine, the total power is the same at every position. Index N reads
    // the point after the flen regular ones.
    const MYFLT g1 = T[N - i] * T[j], g2 = T[i] * T[j];
    const MYFLT g3 = T[N - i] * T[N - j], g4 = T[i] * T[N - j];
    const MYFLT *in = p->asig;
    MYFLT *o1 = p->r1, *o2 = p->r2, *o3 = p->r3, *o4 = p->r4;
    const int ks = q->ksmps;
    for (int n = 0; n < ks; n++) {
        MYFLT s = in[n];
        o1[n] = s * g1;
        o2[n] = s * g2;
        o3[n] = s * g3;
        o4[n] = s * g4;
    }
    return 0;
}

}  // extern "C"

namespace {

using namespace quarel::row_flags;

// Builds a row with an audio function and no control-rate one. The cast to 16 bits cuts a larger
// size silently, so states must stay below 65536 bytes.
constexpr OpcodeEntry row(const char *name, size_t size, const char *out, const char *in, SUBR init,
                          SUBR ar)
{
    return OpcodeEntry{
        name, static_cast<uint16_t>(size), kInitAudio, out, in, init, nullptr, ar, nullptr, 0};
}

}  // namespace

// The output and input letters together must match, in number and order, the argument pointers
// after h in the state: comb has 1 + 5 for ar to insmps. kEndOfRows must stay last.
extern "C" const OpcodeEntry reverb_pan_rows[] = {
    row("comb", sizeof(CombState), "a", "akioo", cmbset, comb),
    row("combinv", sizeof(CombState), "a", "akioo", cmbset, invcomb),
    row("alpass", sizeof(CombState), "a", "akioo", cmbset, alpass),
    row("reverb", sizeof(ReverbState), "a", "ako", rvbset, reverb),
    row("reverb2", sizeof(ReverbxState), "a", "akkoojoj", reverbx_set, reverbx),
    row("nreverb", sizeof(ReverbxState), "a", "akkoojoj", reverbx_set, reverbx),
    row("pan", sizeof(PanState), "aaaa", "akkioo", panset, pan),
    quarel::kEndOfRows,
};
