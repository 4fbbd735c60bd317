// GEN routines built from sinusoidal partials: harmonic sums, free partials,
// closed-form cosine series, spectral copies of other tables and sums of
// sinusoids read from a table.
#include "tables/ftstore.h"
#include "tables/gens.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using quarel::gen_arg;
using quarel::round_arg;
using quarel::trunc_arg;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr MYFLT kTwoPiF = 6.2831855f;
constexpr MYFLT kPiF = 3.1415927f;

// Reads p-fields by number through gen_arg. With trace set, the first read past PMAX logs one
// debug message; traced then stays true and later reads are silent.
struct ArgList {
    const GenCallContext *ctx;
    bool trace;
    bool traced = false;
    MYFLT operator()(int k)
    {
        if (trace && k > PMAX && !traced) {
            traced = true;
            quarelDebugMsg(ctx->engine, "Switch to extra args\n");
        }
        return gen_arg(ctx, k);
    }
};

// Working buffers of the spectral GENs (C allocator, freed on every path).
struct Buffer {
    MYFLT *p = nullptr;
    // Zeroed memory matters to the callers: output spectra are summed into it, and a buffer longer
    // than its source holds zeros past it. Calling make again frees the former block first, so
    // gen32 can reuse one Buffer for source tables of different lengths.
    bool make(size_t n)
    {
        std::free(p);
        p = static_cast<MYFLT *>(std::calloc(n, sizeof(MYFLT)));
        return p != nullptr;
    }
    ~Buffer() { std::free(p); }
};

// A power of two has a single bit set, so n & (n - 1) leaves nothing: 8 & 7 is 0, but 12 & 11 is
// 8. Zero, one and negative lengths fail the first test.
bool power_of_two(int n) { return n > 1 && (n & (n - 1)) == 0; }

// The FFT services the spectral GENs need, checked before any work.
int check_fft(GenCallContext *ctx, int gen, int sourceLength, int length)
{
    QUAREL *q = ctx->engine;
    if (!q->quarelRealFFT || !q->quarelInverseRealFFT || !q->quarelGetInverseRealFFTScale)
        return ft_error(ctx, Str("GEN%d: FFT services not available"), gen);
    // GEN33 transforms no source table and passes 2 as sourceLength, which meets this test and
    // leaves its output length to decide.
    if (!power_of_two(sourceLength) || !power_of_two(length))
        return ft_error(ctx, Str("GEN%d: table lengths must be powers of two"), gen);
    return 0;
}

// Forward transform of n points; the Nyquist bin moves to elements n, n + 1.
void forward_unpacked(QUAREL *q, MYFLT *buf, int n)
{
    // buf must hold n + 2 elements. The packed form keeps the real Nyquist value in buf[1], as bin
    // 0 of real data has no imaginary part. Once it is moved, bin m sits at elements 2m and 2m +
    // 1: for n = 8, bins 0 to 4 fill elements 0 to 9.
    q->quarelRealFFT(q, buf, n);
    buf[n] = buf[1];
    buf[1] = buf[n + 1] = 0;
}

// Packs the Nyquist bin back and transforms n bins to n points.
void inverse_packed(QUAREL *q, MYFLT *buf, int n)
{
    // Overwriting buf[1] and clearing buf[n + 1] drops any imaginary part that rotated partials
    // left in bin 0 or the Nyquist bin; a real signal has none there.
    buf[1] = buf[n];
    buf[n] = buf[n + 1] = 0;
    q->quarelInverseRealFFT(q, buf, n);
}

// Phase in cycles to radians: the fractional part, made positive.
MYFLT phase_radians(MYFLT cycles)
{
    // Truncation keeps the sign, so -0.25 cycles stays -0.25 here, becomes 0.75 below and leaves
    // as about 4.712 radians.
    MYFLT f = cycles - std::trunc(cycles);
    if (f < 0)
        f += 1;
    return f * kTwoPiF;
}

// Adds bin m of a source spectrum to bin n·m of the output, rotated by the
// partial's phase, while both bins exist.
void add_partial(MYFLT *out, int length, const MYFLT *src, int sourceLength, int n, MYFLT a,
                 MYFLT phase)
{
    double c = std::cos(static_cast<double>(phase)), s = std::sin(static_cast<double>(phase));
    // cr + i·ci is the rotation for bin m, starting at 1 for m = 0. Bin m turns by m times the
    // phase, which shifts the whole copied waveform in time instead of changing its shape.
    double cr = 1, ci = 0;
    const int64_t stride = 2 * static_cast<int64_t>(n);
    // The writes reach out[length + 1], so out needs length + 2 elements. With n = 3 and length =
    // 16 the stride is 6: source bins 0, 1 and 2 land on bins 0, 3 and 6, and m = 3 would need
    // element 18. The 64-bit stride keeps a huge partial number from overflowing the product.
    for (int64_t m = 0; stride * m <= length && 2 * m <= sourceLength; m++) {
        MYFLT X = src[2 * m], Y = src[2 * m + 1];
        MYFLT rf = static_cast<MYFLT>(cr), imf = static_cast<MYFLT>(ci);
        int64_t k = stride * m;
        out[k] += a * (X * rf - Y * imf);
        out[k + 1] += a * (Y * rf + X * imf);
        // One complex multiplication by c + i·s moves the rotation on to the next bin without
        // another sin and cos. nr holds the new real part because the line for ci still needs the
        // old one.
        double nr = cr * c - ci * s;
        ci = ci * c + cr * s;
        cr = nr;
    }
}

MYFLT integer_power(QUAREL *q, MYFLT x, int n)
{
    // The engine's own power function is preferred; the loop below is the fallback, squaring x
    // once per bit of n. For n = 5, binary 101, it multiplies x and x to the fourth. An exponent
    // of 0 gives 1.
    if (q->intpow)
        return q->intpow(x, n);
    if (n < 0) {
        x = 1 / x;
        n = -n;
    }
    MYFLT r = 1;
    while (n) {
        if (n & 1)
            r *= x;
        x *= x;
        n >>= 1;
    }
    return r;
}

int partial_number(MYFLT v)
{
    // Rounds to the nearest whole partial and lifts anything lower to 1: 2.6 gives 3, 0.2 gives 1.
    // add_partial relies on n >= 1, since a stride of 0 would pile every source bin onto bin 0.
    int n = trunc_arg(v + 0.5f);
    return n < 1 ? 1 : n;
}

// GEN09 and GEN19: partials with phase in degrees; GEN19 adds an offset.
int free_partials(GenCallContext *ctx, FunctionTable *t, int width)
{
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx, width == 3};
    int L = t->flen;
    // Arguments start at p5 and come in groups of width; a last, incomplete group is ignored.
    // Eleven p-fields with width 3 leave seven arguments, so two groups are used.
    int groups = (ctx->event.pfieldCount - 4) / width;
    const double step = kTwoPi / L;
    for (int k = 0; k < groups; k++) {
        int base = 5 + width * k;
        MYFLT partial = arg(base), strength = arg(base + 1);
        double theta = static_cast<double>(arg(base + 2)) * static_cast<double>(0.017453292f);
        double offset = width == 4 ? arg(base + 3) : 0;
        double inc = partial * step;
        // Runs to i = L, so the extra point continues the curve. For a fractional partial it need
        // not equal point 0: partial 0.5 ends at half a turn. Each group adds onto what the table
        // already holds, offset included.
        for (int i = 0; i <= L; i++) {
            t->data[i] += static_cast<MYFLT>(std::sin(theta) * strength + offset);
            theta += inc;
            // A single subtraction keeps theta below one turn as long as the step itself is below
            // a turn, that is for partials under L.
            if (theta >= kTwoPi)
                theta -= kTwoPi;
        }
    }
    return 0;
}

// The packed spectrum of a source table, scaled, in Ls + 2 floats.
bool source_spectrum(QUAREL *q, Buffer &buf, size_t size, const MYFLT *src, int Ls, MYFLT scale)
{
    // size must be at least Ls + 2 for the unpacked Nyquist pair. GEN30 asks for more, because it
    // runs its longer inverse transform in the same buffer. Scaling the samples scales every bin
    // alike, as the transform is linear.
    if (!buf.make(size))
        return false;
    for (int i = 0; i < Ls; i++)
        buf.p[i] = src[i] * scale;
    forward_unpacked(q, buf.p, Ls);
    return true;
}

int out_of_memory(GenCallContext *ctx, int gen)
{
    return ft_error(ctx, Str("GEN%d: not enough memory"), gen);
}

}  // namespace

extern "C" {

int gen10(GenCallContext *ctx, FunctionTable *t)
{
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx, false};
    const int L = t->flen;
    const double step = kTwoPi / L;
    // Strength n of the list sits in p-field 4 + n and belongs to harmonic n. Harmonics are added
    // from the highest down, and zero strengths cost nothing.
    for (int n = ctx->event.pfieldCount - 4; n >= 1; n--) {
        MYFLT s = arg(4 + n);
        if (s == 0)
            continue;
        // Integer phase index: no drift over long tables.
        int64_t j = 0, inc = n % L;
        // Since j and inc are both below L, one subtraction brings j back in range. With L = 8 and
        // n = 3, j runs 0, 3, 6, 1, 4, 7, 2, 5 and returns to 0 at i = 8, so the extra point
        // repeats point 0.
        for (int i = 0; i <= L; i++) {
            t->data[i] += s * static_cast<MYFLT>(std::sin(static_cast<double>(j) * step));
            j += inc;
            if (j >= L)
                j -= L;
        }
    }
    return 0;
}

int gen09(GenCallContext *ctx, FunctionTable *t) { return free_partials(ctx, t, 3); }

int gen19(GenCallContext *ctx, FunctionTable *t) { return free_partials(ctx, t, 4); }

int gen11(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    const MYFLT *p = ctx->event.p;
    int count = ctx->event.pfieldCount;
    int nh = trunc_arg(p[5]);
    if (nh < 1)
        return ft_error(ctx, "%s", Str("nh partials < 1"));
    int lh = count > 5 ? trunc_arg(p[6]) : 1;
    MYFLT r = count > 6 ? p[7] : 1.0f;
    const int L = t->flen;
    MYFLT *d = t->data;
    // Equal-strength harmonics 1 to nh have a shorter closed form: sin((2nh + 1)θ) / sin(θ), with
    // θ half the phase angle, is 1 plus twice the cosine sum. Subtracting 1 and dividing by 2nh
    // gives a peak of 1.
    if (count == 5 || (lh == 1 && r == 1)) {
        const MYFLT step = kPiF / static_cast<MYFLT>(L);
        const MYFLT scale = 0.5f / static_cast<MYFLT>(nh);
        const double harmonics = 2.0 * nh + 1.0;
        for (int i = 0; i <= L; i++) {
            MYFLT theta = static_cast<MYFLT>(i) * step;
            MYFLT s = static_cast<MYFLT>(std::sin(static_cast<double>(theta)));
            // The quotient is 0/0 here and its limit is 2nh + 1. For nh = 4 that gives (9 - 1) *
            // 0.125 = 1, the value stored.
            if (s == 0) {
                d[i] = 1;
            } else {
                MYFLT num = static_cast<MYFLT>(std::sin(harmonics * theta));
                d[i] = (num / s - 1) * scale;
            }
        }
        return 0;
    }
    // General case: nh cosines from harmonic lh upward, each r times as strong as the one before.
    // rho is r to the nh, the factor the geometric series needs for its end terms.
    MYFLT rho = integer_power(q, r, nh);
    MYFLT ar = std::fabs(r);
    // Divides by the sum of the strengths' magnitudes. For r = 0.5 and nh = 3 they are 1, 0.5 and
    // 0.25, and 0.5 / 0.875 is 1 / 1.75. Near |r| = 1 that formula tends to 0/0, so the sum nh is
    // used directly.
    MYFLT scale = (ar > 0.999f && ar < 1.001f) ? 1.0f / static_cast<MYFLT>(nh)
                                                : (1 - ar) / (1 - std::fabs(rho));
    const double step = kTwoPi / L;
    const double top = static_cast<double>(nh) + lh, low = lh;
    auto fcos = [](double x) { return static_cast<MYFLT>(std::cos(x)); };
    for (int i = 0; i <= L; i++) {
        double theta = i * step;
        MYFLT num = fcos((top - 1) * theta) * r * rho + fcos(low * theta) -
                    r * fcos((low - 1) * theta) - fcos(top * theta) * rho;
        MYFLT den = 1 + r * r - 2 * r * fcos(theta);
        // With r close to 1 the denominator vanishes around theta = 0, where the cosines line up
        // and the scaled sum is at its peak of 1.
        d[i] = std::fabs(den) > 0.0001f ? num / den * scale : 1.0f;
    }
    return 0;
}

int gen30(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    const MYFLT *p = ctx->event.p;
    int count = ctx->event.pfieldCount;
    if (count - 4 < 3)
        return ft_error(ctx, "%s", Str("insufficient gen arguments"));
    MYFLT k = 1;
    // A positive p8 stretches the upper limit by sr / p8: at sr = 48000, p7 = 100 and p8 = 24000
    // the limit becomes harmonic 200.
    if (count >= 8 && p[8] > 0)
        k = q->sr / p[8];
    MYFLT *src = nullptr;
    int Ls = quarelGetTable(q, &src, trunc_arg(p[5]));
    if (Ls < 0 || !src)
        return ft_error(ctx, "%s", Str("GEN30: source ftable not found"));
    const int L = t->flen;
    MYFLT minh = p[6], maxh = p[7] * k;
    int H = std::min(Ls, L) / 2;
    // H is the highest bin that both tables have. A band wholly outside 0 to H returns success and
    // leaves the table untouched, before any FFT requirement is checked.
    if (maxh < 0 || minh > H)
        return 0;
    if (maxh > H)
        maxh = static_cast<MYFLT>(H);
    if (minh < 0)
        minh = 0;
    int lo, hi;
    MYFLT wlo = 1, whi = 1;
    if (count < 9 || p[9] == 0) {
        // Whole harmonics only: the lower limit rounds up and the upper one down, with a small
        // tolerance for inexact limits. minh = 2.005 still starts at 2, 2.3 starts at 3, and maxh
        // = 5.995 still includes 6. Above 9999 bins the tolerance widens, as floats are coarser
        // there.
        MYFLT up = H > 9999 ? 0.9f : 0.99f, down = H > 9999 ? 0.1f : 0.01f;
        lo = trunc_arg(minh + up);
        hi = trunc_arg(maxh + down);
    } else {
        // Fractional limits fade the edge bins. minh = 2.25 and maxh = 5.5 give bin 2 at 0.75,
        // bins 3 to 5 in full and bin 6 at 0.5.
        lo = trunc_arg(minh);
        wlo = 1 - (minh - static_cast<MYFLT>(lo));
        hi = trunc_arg(maxh) + 1;
        whi = maxh - std::trunc(maxh);
        // Happens when maxh is at H itself: there is no bin above to fade, so bin H stays whole.
        if (hi > H) {
            hi = H;
            whi = 1;
        }
    }
    if (lo > hi)
        return 0;
    if (int e = check_fft(ctx, 30, Ls, L))
        return e;
    Buffer buf;
    // A bin of an Ls-point transform grows with Ls, so L / Ls brings it to the size an L-point
    // transform would give. A source of 1024 points copied to 4096 has its bins multiplied by 4.
    MYFLT scale = q->quarelGetInverseRealFFTScale(q, L) * static_cast<MYFLT>(L) /
                  static_cast<MYFLT>(Ls);
    if (!source_spectrum(q, buf, static_cast<size_t>(std::max(Ls, L)) + 2, src, Ls, scale))
        return out_of_memory(ctx, 30);
    MYFLT *b = buf.p;
    for (int i = 0; i < 2 * lo; i++)
        b[i] = 0;
    b[2 * lo] *= wlo;
    b[2 * lo + 1] *= wlo;
    b[2 * hi] *= whi;
    b[2 * hi + 1] *= whi;
    // Clears from above the band to the Nyquist bin of the output. If the source is longer than L,
    // its higher bins stay in the buffer, but an L-point inverse does not read them.
    for (int i = 2 * (hi + 1); i <= L + 1; i++)
        b[i] = 0;
    inverse_packed(q, b, L);
    std::memcpy(t->data, b, static_cast<size_t>(L) * sizeof(MYFLT));
    t->data[L] = t->data[0];
    return 0;
}

int gen31(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    int count = ctx->event.pfieldCount;
    if (count - 4 < 4)
        return ft_error(ctx, "%s", Str("insufficient gen arguments"));
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx, false};
    MYFLT *src = nullptr;
    int Ls = quarelGetTable(q, &src, trunc_arg(arg(5)));
    if (Ls < 0 || !src)
        return ft_error(ctx, "%s", Str("GEN31: source ftable not found"));
    const int L = t->flen;
    if (int e = check_fft(ctx, 31, Ls, L))
        return e;
    Buffer in, out;
    MYFLT scale = q->quarelGetInverseRealFFTScale(q, L) * static_cast<MYFLT>(L) /
                  static_cast<MYFLT>(Ls);
    if (!source_spectrum(q, in, static_cast<size_t>(Ls) + 2, src, Ls, scale) ||
        !out.make(static_cast<size_t>(L) + 2))
        return out_of_memory(ctx, 31);
    // p5 is the source table; partial number, strength and phase in cycles follow from p6 in
    // threes. Leftover arguments are ignored.
    int triples = (count - 5) / 3;
    for (int k = 0; k < triples; k++) {
        int n = partial_number(arg(6 + 3 * k));
        add_partial(out.p, L, in.p, Ls, n, arg(7 + 3 * k), phase_radians(arg(8 + 3 * k)));
    }
    inverse_packed(q, out.p, L);
    std::memcpy(t->data, out.p, static_cast<size_t>(L) * sizeof(MYFLT));
    t->data[L] = t->data[0];
    return 0;
}

int gen32(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    int count = ctx->event.pfieldCount;
    if (count - 4 < 4)
        return ft_error(ctx, "%s", Str("insufficient gen arguments"));
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx, false};
    int quads = (count - 4) / 4;
    // Partials of one source table next to each other share one transform.
    std::vector<int> order(static_cast<size_t>(quads));
    std::vector<MYFLT> key(static_cast<size_t>(quads));
    for (int i = 0; i < quads; i++) {
        order[static_cast<size_t>(i)] = i;
        MYFLT v = arg(5 + 4 * i);
        key[static_cast<size_t>(i)] = std::isnan(v) ? 0 : v;  // NaN would break the order
    }
    // Ascending order brings negative table numbers, the resampled ones, first. The stable sort
    // keeps partials of one table in the order they were written.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return key[static_cast<size_t>(a)] < key[static_cast<size_t>(b)];
    });
    const int L = t->flen;
    MYFLT *d = t->data;
    for (int i = 0; i < L; i++)
        d[i] = 0;
    Buffer in, out;
    bool haveSource = false;
    int lastTable = 0;
    int Ls = 0;
    for (int idx : order) {
        int base = 5 + 4 * idx;
        int tn = round_arg(arg(base));
        MYFLT partial = arg(base + 1), a = arg(base + 2), phase = arg(base + 3);
        MYFLT *src = nullptr;
        int number = tn < 0 ? -tn : tn;
        Ls = quarelGetTable(q, &src, number);
        if (Ls < 0 || !src)
            return ft_error(ctx, Str("GEN32: source ftable %d not found"), number);
        if (tn < 0) {
            // Resampled: no transform, and point L is written too.
            MYFLT f = phase - std::trunc(phase);
            // Adding 1 to a tiny negative phase can round to exactly 1, which would start reading
            // at Ls; wrap turns that into 0.
            if (f < 0)
                f += 1;
            // Positions stay in 0 <= x < Ls, whatever the phase or partial.
            auto wrap = [Ls](double x) {
                if (x >= 0 && x < Ls)
                    return x;
                // fmod keeps the sign, so a negative partial, which reads backwards, needs Ls
                // added. That sum can round up to Ls, and an infinite x gives NaN; the final test
                // maps both to 0.
                x = std::fmod(x, static_cast<double>(Ls));
                if (x < 0)
                    x += Ls;
                return x >= 0 && x < Ls ? x : 0.0;
            };
            double x = wrap(static_cast<double>(f) * Ls);
            // Source points per output point. With Ls = 1024, L = 256 and partial 2 the step is 8,
            // so 256 points cover the source twice.
            double inc = static_cast<double>(Ls) / L * partial;
            for (int i = 0; i <= L; i++) {
                int j = static_cast<int>(x);
                double frac = x - j;
                if (j >= Ls)
                    j -= Ls;
                // Linear interpolation. At j = Ls - 1 the second read is the source's extra point
                // at index Ls, so no wrap is needed between the two reads.
                d[i] += static_cast<MYFLT>(src[j] * a * (1 - frac) + src[j + 1] * a * frac);
                x = wrap(x + inc);
            }
            continue;
        }
        if (int e = check_fft(ctx, 32, Ls, L))
            return e;
        // The spectrum in `in` belongs to lastTable and is reused until the number changes. It is
        // left unscaled, since the factor for Ls goes into each partial's strength below.
        if (!haveSource || tn != lastTable) {
            if (!source_spectrum(q, in, static_cast<size_t>(Ls) + 2, src, Ls, 1))
                return out_of_memory(ctx, 32);
            haveSource = true;
            lastTable = tn;
        }
        if (!out.p && !out.make(static_cast<size_t>(L) + 2))
            return out_of_memory(ctx, 32);
        MYFLT scaled = a * static_cast<MYFLT>(L) / static_cast<MYFLT>(Ls) *
                       q->quarelGetInverseRealFFTScale(q, L);
        add_partial(out.p, L, in.p, Ls, partial_number(partial), scaled, phase_radians(phase));
    }
    // out exists once some partial took the transform path. Their spectra were summed, so a single
    // inverse serves them all, and its result joins the resampled partials already in d.
    if (out.p) {
        inverse_packed(q, out.p, L);
        for (int i = 0; i < L; i++)
            d[i] += out.p[i];
        d[L] += out.p[0];
    }
    return 0;
}

int gen33(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    const MYFLT *p = ctx->event.p;
    int count = ctx->event.pfieldCount;
    if (count - 4 < 3)
        return ft_error(ctx, "%s", Str("insufficient gen arguments"));
    MYFLT *src = nullptr;
    int Ls = quarelGetTable(q, &src, trunc_arg(p[5]));
    if (Ls < 0 || !src)
        return ft_error(ctx, "%s", Str("GEN33: source ftable not found"));
    const int L = t->flen;
    if (int e = check_fft(ctx, 33, 2, L))
        return e;
    // The source holds triples of strength, frequency and phase in cycles, so Ls / 3 bounds how
    // many can be read.
    int nh = std::clamp(trunc_arg(p[6] + 0.5f), 0, Ls / 3);
    MYFLT mode = count >= 8 ? p[8] : 0;
    MYFLT A = static_cast<MYFLT>(L) * 0.5f * p[7] * q->quarelGetInverseRealFFTScale(q, L);
    // F turns a stored frequency into a bin. A negative mode reads it against sr times -mode: at
    // mode -1, sr = 48000 and L = 4800, 440 becomes bin 44. A positive mode takes the mode itself
    // as the rate, and 0 takes the frequency as a bin number.
    MYFLT F = mode < 0 ? static_cast<MYFLT>(L) / (q->sr * -mode)
                       : (mode > 0 ? static_cast<MYFLT>(L) / mode : 1.0f);
    Buffer buf;
    if (!buf.make(static_cast<size_t>(L) + 2))
        return out_of_memory(ctx, 33);
    MYFLT *b = buf.p;
    for (int k = 0; k < nh; k++) {
        MYFLT a = src[3 * k] * A;
        int f = round_arg(src[3 * k + 1] * F);
        if (f > L / 2 || f < -(L / 2))
            continue;
        MYFLT psi = src[3 * k + 2] * kTwoPiF;
        // A negative frequency is folded to its positive bin, because sin(psi - x) equals sin(x +
        // pi - psi).
        if (f < 0) {
            psi = kPiF - psi;
            f = -f;
        }
        // a·sin(x + psi) has the bin value a·(sin psi - i·cos psi). Adding instead of storing lets
        // partials rounded to the same bin mix.
        b[2 * f] += std::sin(psi) * a;
        b[2 * f + 1] -= std::cos(psi) * a;
    }
    q->quarelInverseRealFFT(q, b, L);
    std::memcpy(t->data, b, static_cast<size_t>(L) * sizeof(MYFLT));
    t->data[L] = t->data[0];
    return 0;
}

int gen34(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    const MYFLT *p = ctx->event.p;
    int count = ctx->event.pfieldCount;
    if (count - 4 < 3)
        return ft_error(ctx, "%s", Str("insufficient gen arguments"));
    MYFLT number = p[5];
    FunctionTable *source = quarelFTnp2Find(q, &number);
    if (!source)
        return -1;
    const int L = t->flen;
    int nh = std::clamp(trunc_arg(p[6] + 0.5f), 0, source->flen / 3);
    MYFLT mode = count >= 8 ? p[8] : 0;
    // Radians per output point for a stored frequency of 1, with the same three modes as GEN33.
    // Frequencies are not rounded to bins here, and L need not be a power of two.
    MYFLT omega = mode < 0 ? kTwoPiF / (q->sr * -mode)
                           : (mode > 0 ? kTwoPiF / mode : kTwoPiF / static_cast<MYFLT>(L));
    struct Oscillator {
        double x, v, c;
    };
    std::vector<Oscillator> partials;
    partials.reserve(static_cast<size_t>(nh));
    const MYFLT *s = source->data;
    for (int k = 0; k < nh; k++) {
        MYFLT a = s[3 * k], f = s[3 * k + 1], phi = s[3 * k + 2];
        double w = static_cast<double>(omega * f);
        // Written as a negated <= so that a NaN frequency is skipped as well.
        if (!(std::fabs(w) <= kPi))
            continue;  // above the Nyquist frequency: silent
        double P = static_cast<double>(phi) * kTwoPi;
        double x = std::sin(P);
        double c = 2.0 * std::cos(w) - 2.0;
        // Seeds the recurrence so that its first step lands on sin(w + P). For w = pi/2 and P = 0,
        // x = 0, c = -2 and v = 1, and the loop below yields 0, 1, 0, -1. The amplitude scales x
        // and v but not c, which depends on the frequency alone.
        double v = std::sin(w + P) - c * x - x;
        double amp = static_cast<double>(a * p[7]);
        partials.push_back({x * amp, v * amp, c});
    }
    double block[256];
    // Covers L + 1 points, the extra one included: L = 1024 takes four full blocks and one of a
    // single point. Oscillators carry their state from block to block, so blocks must be computed
    // in order.
    for (int start = 0; start <= L; start += 256) {
        int n = std::min(256, L + 1 - start);
        std::fill(block, block + n, 0.0);
        for (Oscillator &o : partials) {
            for (int i = 0; i < n; i++) {
                block[i] += o.x;
                // v must be updated before x, as the new v is the difference between the next
                // point and this one.
                o.v = o.x * o.c + o.v;
                o.x += o.v;
            }
        }
        for (int i = 0; i < n; i++)
            t->data[start + i] = static_cast<MYFLT>(block[i]);
    }
    return 0;
}

}  // extern "C"
