// GEN routines that derive a table from others: the waveshaping normaliser,
// weighted composites, rescaled copies, interleaved channels and FIR filters
// designed from a magnitude response.
#include "tables/ftstore.h"
#include "tables/gens_more.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::gen_arg;
using quarel::round_arg;
using quarel::trunc_arg;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// A GEN makes one of these for itself, so the trace message appears at most once per statement,
// when a p-field past PMAX is first asked for.
struct ArgList {
    const GenCallContext *ctx;
    bool traced = false;
    MYFLT operator()(int k)
    {
        if (k > PMAX && !traced) {
            traced = true;
            quarelDebugMsg(ctx->engine, "Switch to extra args\n");
        }
        return gen_arg(ctx, k);
    }
};

// A source read straight from the store's array.
FunctionTable *source_table(GenCallContext *ctx, MYFLT number)
{
    TableStore *st = table_store(ctx->engine);
    // Truncation toward zero means 3.9 names table 3 and 0.9 names none. Null stands for a number
    // out of range as well as for a free slot, and reporting it is left to the caller.
    int n = trunc_arg(number);
    if (!st || n < 1 || n > st->maxTableNumber)
        return nullptr;
    return st->tables[n];
}

// Engine memory released on every way out, fatal jumps included.
struct EngineBlock {
    QUAREL *q;
    MYFLT *p = nullptr;
    ~EngineBlock() { mfree(q, p); }
    MYFLT *make(size_t n)
    {
        p = static_cast<MYFLT *>(mcalloc(q, n * sizeof(MYFLT)));
        return p;
    }
};

// Clearing the lowest set bit leaves nothing when there was one bit: 8 & 7 is 0, but 12 & 11 is 8.
// Zero has to be ruled out first, since it would pass the bit test.
bool power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Multiplies points 0 to len by a window stretched over them; positions
// from `start` in steps of `span / len` window points, the fraction kept in
// 32 fixed-point bits.
void apply_window(MYFLT *d, int len, const MYFLT *w, int wlen, uint64_t start, uint64_t span)
{
    // The high 32 bits count whole window points and the low 32 the fraction. A 256-point window
    // over a 512-point table steps by half a point, 0x80000000.
    uint64_t step = (span << 32) / static_cast<uint64_t>(len);
    uint64_t pos = start << 32;
    for (int i = 0; i <= len; i++, pos += step) {
        uint64_t idx = pos >> 32;
        MYFLT v;
        // The loop includes point len, whose position can reach the end of the window. It then
        // takes the window's guard point, which also keeps the idx + 1 read below inside the
        // block.
        if (idx >= static_cast<uint64_t>(wlen)) {
            v = w[wlen];
        } else {
            MYFLT frac = static_cast<MYFLT>(static_cast<double>(pos & 0xFFFFFFFFu) * (1.0 / 4294967296.0));
            v = w[idx] + (w[idx + 1] - w[idx]) * frac;
        }
        d[i] *= v;
    }
}

}  // namespace

extern "C" {

// Point i becomes the reciprocal of the largest magnitude met in the source so far, so multiplying
// by it normalises a waveshaper driven that far. While the source has shown only zeros, the factor
// stays 1.
int gen04(GenCallContext *ctx, FunctionTable *t)
{
    if (ctx->event.pfieldCount - 4 < 2)
        return ft_error(ctx, "%s", Str("insufficient arguments"));
    FunctionTable *s = source_table(ctx, ctx->event.p[5]);
    if (!s)
        return ft_error(ctx, "%s", Str("unknown srctable number"));
    bool symmetric = ctx->event.p[6] != 0;
    int len = t->flen;
    const MYFLT *src = s->data;
    int fwd, bwd = 0;
    int points;
    // A symmetric scan starts at the middle of the source and walks outward both ways, so half the
    // source has to supply the whole table. Otherwise it runs upward from point 0.
    if (symmetric) {
        int half = s->flen / 2;
        fwd = half;
        bwd = half - 1;
        points = half;
    } else {
        fwd = 0;
        points = s->flen;
    }
    // Source points consumed per table point, rounded down. A 1024-point source and a 256-point
    // table give 4, or 2 each way when symmetric. Rounding down keeps the forward reads within the
    // source's guard point and the backward reads at 0 or above.
    int ratio = points / len;
    if (ratio < 1)
        return ft_error(ctx, "%s", Str("table size too large"));
    MYFLT *d = t->data;
    MYFLT v = src[fwd++];
    MYFLT max = 0, inverse = 1;
    if (v != 0) {
        max = std::fabs(v);
        inverse = 1 / max;
    }
    d[0] = inverse;
    for (int i = 1; i <= len; i++) {
        for (int r = 0; r < ratio; r++) {
            MYFLT a = std::fabs(src[fwd++]);
            if (a != 0 && a > max) {
                max = a;
                inverse = 1 / max;
            }
            if (symmetric) {
                MYFLT b = std::fabs(src[bwd--]);
                if (b != 0 && b > max) {
                    max = b;
                    inverse = 1 / max;
                }
            }
        }
        d[i] = inverse;
    }
    // Point L is data, and the table is its own scale.
    ctx->extendedGuard = 1;
    ctx->event.p[4] = -4;
    return 0;
}

// Adds stretched, weighted copies of source tables into ranges of this one. Ranges may overlap
// because the points accumulate, which relies on the table arriving zeroed from ft_alloc.
int gen18(GenCallContext *ctx, FunctionTable *t)
{
    int count = ctx->event.pfieldCount;
    if (count - 4 < 4)
        return ft_error(ctx, "%s", Str("wrong number of args"));
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx};
    // Fields that do not complete a group of four are ignored: six arguments make one group.
    int quads = (count - 4) / 4;
    int len = t->flen;
    MYFLT *d = t->data;
    for (int k = 0; k < quads; k++) {
        int base = 5 + 4 * k;
        MYFLT number = arg(base);
        MYFLT weight = arg(base + 1);
        int first = trunc_arg(arg(base + 2));
        int last = trunc_arg(arg(base + 3));
        // A range may end at len itself, in which case the guard point is written too.
        if (first > len || last > len || first < 0 || last < 0)
            return ft_error(ctx, "%s", Str("a range given exceeds table length"));
        FunctionTable *s = quarelFTFind(ctx->engine, &number);
        if (!s)
            return ft_error(ctx, "%s", Str("an input function does not exist"));
        const MYFLT *src = s->data;
        // The end of the range lands on the source's last point, not its guard point. With 1024
        // source points on the range 0 to 255, j = 128 gives x = 128 * 1023 / 255, about 513.5,
        // halfway between points 513 and 514.
        int S = s->flen - 1;
        // Handled apart because the span would be 0 and the mapping below divides by it.
        if (first == last) {
            // A range of one point takes the source's start.
            d[first] += weight * src[0];
            continue;
        }
        double range = static_cast<double>(last - first);
        for (int j = first; j <= last; j++) {
            double x = (j - first) * static_cast<double>(S) / range;
            int w = static_cast<int>(x);
            if (w > S)
                w = S;
            if (w < 0)
                w = 0;
            MYFLT f = static_cast<MYFLT>(x - w);
            d[j] += weight * (src[w] + (src[w + 1] - src[w]) * f);
        }
    }
    return 0;
}

// One pass finds the source's extremes, a second maps them linearly onto p6 and p7. A source from
// -1 to 1 sent to 0 and 10 has the factor 5, so 0 becomes (0 + 1) * 5 + 0 = 5. The source's guard
// point takes no part in the search.
int gen24(GenCallContext *ctx, FunctionTable *t)
{
    if (ctx->event.pfieldCount - 4 < 3)
        return ft_error(ctx, "%s", Str("insufficient arguments"));
    FunctionTable *s = source_table(ctx, ctx->event.p[5]);
    if (!s)
        return ft_error(ctx, "%s", Str("unknown srctable number"));
    int len = t->flen;
    if (s->flen != len)
        return ft_error(ctx, "%s", Str("table size must be the same of source table"));
    const MYFLT *src = s->data;
    MYFLT lo = src[0], hi = src[0];
    for (int i = 1; i < len; i++) {
        if (src[i] < lo)
            lo = src[i];
        if (src[i] > hi)
            hi = src[i];
    }
    MYFLT newMin = ctx->event.p[6], newMax = ctx->event.p[7];
    // A constant source maps onto the new minimum.
    MYFLT factor = hi > lo ? (newMax - newMin) / (hi - lo) : 0;
    MYFLT *d = t->data;
    for (int i = 0; i < len; i++)
        d[i] = (src[i] - lo) * factor + newMin;
    d[len] = d[len - 1];
    return 0;
}

// Interleaves one source per channel. From p6 on, the arguments come in threes: table number,
// starting offset and step through the source.
int gen52(GenCallContext *ctx, FunctionTable *t)
{
    int count = ctx->event.pfieldCount;
    if (count - 4 <= 3)
        return ft_error(ctx, "%s", Str("insufficient gen arguments"));
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx};
    int channels = round_arg(arg(5));
    // There are at least 8 p-fields by now, so equality forces at least one channel and the
    // division below cannot meet 0. The product is 64-bit because a rounded argument may reach
    // 2^30.
    if (static_cast<int64_t>(count) != 3 * static_cast<int64_t>(channels) + 5)
        return ft_error(ctx, "%s", Str("number of channels inconsistent with number of args"));
    int len = t->flen;
    // Points left over after the last whole frame keep the zero set below: 1024 points in 3
    // channels give 341 frames and one spare point.
    int frames = len / channels;
    MYFLT *d = t->data;
    for (int i = 0; i < len; i++)
        d[i] = 0;
    for (int c = 0; c < channels; c++) {
        MYFLT number = arg(6 + 3 * c);
        FunctionTable *s = quarelFTFind(ctx->engine, &number);
        if (!s)
            return -1;
        int64_t offset = round_arg(arg(7 + 3 * c));
        int64_t step = round_arg(arg(8 + 3 * c));
        int64_t slen = s->flen;
        for (int k = 0; k < frames; k++) {
            // In 64 bits, since a large step times the frame number would overflow an int. A
            // negative step reads the source backwards, and positions outside it give 0.
            int64_t idx = offset + k * step;
            d[static_cast<int64_t>(k) * channels + c] = idx >= 0 && idx < slen ? s->data[idx] : 0;
        }
    }
    return 0;
}

// Bits of the mode: 1 asks for minimum phase, 2 says the source is an impulse response instead of
// magnitudes, 4 skips the first windowing and 8 the one after the minimum phase step. p6 and p7
// may be left out, as gen_arg then gives 0: linear phase, no window.
int gen53(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    int count = ctx->event.pfieldCount;
    if (count < 5 || count > 7)
        return ft_error(ctx, "%s", Str("GEN53: invalid number of gen arguments"));
    int len = t->flen;
    if (len < 8 || !power_of_two(len))
        return ft_error(ctx, "%s", Str("GEN53: invalid table length"));
    MYFLT *src = nullptr;
    int srcLen = quarelGetTable(q, &src, round_arg(gen_arg(ctx, 5)));
    if (srcLen < 0 || !src)
        return ft_error(ctx, "%s", Str("GEN53: invalid source table number"));
    int mode = round_arg(gen_arg(ctx, 6));
    if (mode < 0 || mode > 15)
        return ft_error(ctx, "%s", Str("GEN53: mode must be in the range 0 to 15"));
    bool impulse = (mode & 2) != 0;
    // Magnitudes cover the bins from 0 up to half the table, the last one held in the source's
    // guard point, so the source is half as long as the filter. An impulse response needs the full
    // length.
    if (srcLen != (impulse ? len : len / 2))
        return ft_error(ctx, "%s", Str("GEN53: invalid source table length"));
    int windowNumber = round_arg(gen_arg(ctx, 7));
    MYFLT *win = nullptr;
    int winLen = 0;
    if (windowNumber != 0) {
        winLen = quarelGetTable(q, &win, windowNumber);
        if (winLen < 1 || !win || !power_of_two(winLen))
            return ft_error(ctx, "%s", Str("GEN53: invalid window table"));
    }
    if (!q->quarelRealFFT || !q->quarelInverseRealFFT || !q->quarelRealFFTMult ||
        !q->quarelGetInverseRealFFTScale)
        return ft_error(ctx, "%s", Str("GEN53: FFT services not available"));
    MYFLT *d = t->data;
    int half = len / 2;

    EngineBlock mag{q};
    if (!mag.make(static_cast<size_t>(half) + 1))
        return -1;
    MYFLT *M = mag.p;
    if (!impulse) {
        // The guard point is copied as well, as the magnitude of the top bin. The private copy is
        // needed because d is overwritten while M is still read.
        std::memcpy(M, src, (static_cast<size_t>(half) + 1) * sizeof(MYFLT));
    } else {
        // The source may be this very table.
        std::memmove(d, src, static_cast<size_t>(len) * sizeof(MYFLT));
        q->quarelRealFFT(q, d, len);
        // The transform packs its two purely real bins into the first pair, bin 0 in d[0] and the
        // top bin in d[1]. The rest are real and imaginary pairs.
        M[0] = d[0];
        for (int k = 1; k < half; k++)
            M[k] = std::sqrt(d[2 * k] * d[2 * k] + d[2 * k + 1] * d[2 * k + 1]);
        M[half] = d[1];
    }

    // Linear phase: a real spectrum delayed by half the table.
    MYFLT c = q->quarelGetInverseRealFFTScale(q, len);
    for (int k = 0; k < half; k++) {
        MYFLT m = std::fabs(M[k]) * c;
        // A delay of len / 2 points turns bin k by k half-turns, which only flips the sign of odd
        // bins. The top bin, len / 2, is even for the lengths accepted here, so it needs no flip.
        d[2 * k] = (k & 1) ? -m : m;
        d[2 * k + 1] = 0;
    }
    d[1] = M[half] * c;
    q->quarelInverseRealFFT(q, d, len);
    d[len] = 0;
    // The whole window is stretched over the table, so its centre falls on the peak at len / 2.
    if (win && !(mode & 4))
        apply_window(d, len, win, winLen, 0, static_cast<uint64_t>(winLen));

    if (mode & 1) {
        // Minimum phase through the folded cepstrum of the magnitudes.
        int n2 = 2 * len;
        EngineBlock blockA{q}, blockB{q}, blockP{q};
        if (!blockA.make(static_cast<size_t>(n2)) || !blockB.make(static_cast<size_t>(n2)) ||
            !blockP.make(static_cast<size_t>(n2)))
            return -1;
        MYFLT *A = blockA.p, *B = blockB.p, *P = blockP.p;
        // Placing the response half a table in moves its peak to index len, the middle of the
        // doubled buffer. Its spectrum is then essentially real with alternating signs, which is
        // why the next loop takes magnitudes from the real parts. The points before and after the
        // copy have to be zero.
        std::memcpy(A + half, d, static_cast<size_t>(len) * sizeof(MYFLT));
        q->quarelRealFFT(q, A, n2);
        // The tiny term keeps the logarithm finite: a bin of 0 becomes 1e-10, whose logarithm is
        // about -23. These len + 1 magnitudes stay in d until the spectrum is rebuilt from them.
        for (int k = 0; k < len; k++)
            d[k] = std::sqrt(A[2 * k] * A[2 * k] + 1e-20f);
        d[len] = std::sqrt(A[1] * A[1] + 1e-20f);
        for (int k = 0; k <= len; k++)
            A[k] = std::log(d[k]);
        // Mirroring makes the log magnitudes an even sequence of n2 points, as the transform needs
        // for a full circle of bins.
        for (int k = 1; k < len; k++)
            A[len + k] = A[len - k];
        q->quarelRealFFT(q, A, n2);
        B[0] = B[1] = 0;
        for (int k = 1; k < len; k++) {
            B[2 * k] = 0;
            // Imaginary weights falling linearly from near 1 to near 0 turn the transformed log
            // magnitudes into a phase curve. With len = 8 they run from 14/16 at k = 1 to 2/16 at
            // k = 7.
            B[2 * k + 1] = static_cast<MYFLT>(n2 - 2 * k) / static_cast<MYFLT>(n2);
        }
        MYFLT c2 = q->quarelGetInverseRealFFTScale(q, n2);
        // The product goes to a buffer of its own: the service need not
        // allow its output to be one of its inputs.
        q->quarelRealFFTMult(q, P, A, B, n2, c2);
        q->quarelInverseRealFFT(q, P, n2);
        for (int k = 1; k < len; k++) {
            double cycles = P[k] / kTwoPi;
            // Whole turns are dropped, then half a turn is added or removed to bring the angle
            // within half a turn of 0. The negative sign in m undoes that shift. P = 7 leaves
            // 0.717, then -2.425, and -cos(-2.425) is 0.754, which is cos(7).
            double phi = (cycles - std::trunc(cycles)) * kTwoPi;
            phi += phi < 0 ? kPi : -kPi;
            double m = -static_cast<double>(c2) * d[k];
            B[2 * k] = static_cast<MYFLT>(m * std::cos(phi));
            B[2 * k + 1] = static_cast<MYFLT>(m * std::sin(phi));
        }
        B[0] = d[0] * c2;
        B[1] = d[len] * c2;
        q->quarelInverseRealFFT(q, B, n2);
        // The inverse transform yields n2 points, of which the first len + 1 are kept, guard point
        // included.
        std::memcpy(d, B, (static_cast<size_t>(len) + 1) * sizeof(MYFLT));
        // A minimum phase response has its weight at the start, so the falling half of the window
        // is used, from its centre to its end.
        if (win && !(mode & 8))
            apply_window(d, len, win, winLen, static_cast<uint64_t>(winLen / 2),
                         static_cast<uint64_t>(winLen / 2));
    }
    return 0;
}

}  // extern "C"
