// General IIR/FIR filter in direct form II over one ring of doubles, and its
// pole-warping form, which finds the feedback polynomial's roots once and
// moves the complex ones every period.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

using quarel::init_error;

namespace {

constexpr int kMaxFeedForward = 51;
constexpr int kMaxFeedback = 50;
// The feedforward and feedback coefficients share one array, so every block that carries them is
// sized for the two limits together, 101 entries.
constexpr int kMaxCoefs = kMaxFeedForward + kMaxFeedback;

// What filter2 and zfilter2 share after their argument pointers.
struct Filter {
    // numa is the feedback count N and numb the feedforward count M. filter_setup bounds both, so
    // M + N fits coefs.
    int32_t numa, numb;
    double coefs[kMaxCoefs];  // b0 .. b(M-1), then a1 .. aN
    // Holds ndelay doubles of the intermediate signal w, not of the input or the output; it stays
    // unallocated when ndelay is 0.
    AuxChunk delay;
    int32_t pos;  // write slot in the ring
    // Ring length, max(N, M - 1). Zero means a plain gain by b0 without any history.
    int32_t ndelay;
};

struct Filter2 {
    OpcodeInstanceHeader h;
    // The statement's coefficients arrive as one run, the M feedforward ones directly followed by
    // the N feedback ones, which is the layout Filter::coefs keeps.
    MYFLT *out, *in, *nb, *na, *coefs[kMaxCoefs];
    Filter f;
};

struct ZFilter2 {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kdamp, *kfreq, *nb, *na, *coefs[kMaxCoefs];
    Filter f;
    AuxChunk roots;  // N complex roots: real and imaginary parts
};

// Truncates an order argument toward zero. A NaN or a value beyond 1000 either way becomes -1,
// which the bounds test in filter_setup rejects, so no unrepresentable value is cast to int.
int order(MYFLT v)
{
    double t = std::trunc(static_cast<double>(v));
    return t >= -1000.0 && t <= 1000.0 ? static_cast<int>(t) : -1;
}

// Orders, ring and coefficients; `given` is how many coefficient arguments
// the statement writes.
int filter_setup(QUAREL *q, const char *name, Filter &f, MYFLT *nb, MYFLT *na,
                 MYFLT *const *coefs, int given)
{
    const int M = order(*nb), N = order(*na);
    // This must come before anything indexes by M or N: it keeps M + N within both coefs arrays
    // and N within the fixed root arrays of zfilter2.
    if (M <= 0 || M > kMaxFeedForward || N < 0 || N > kMaxFeedback)
        return init_error(q, "%s",
                          Str("Filter order out of bounds: (1 <= nb < 51, 0 <= na <= 50)"));
    // Argument pointers past the given count must not be read, so a short list ends the setup
    // before the copy below.
    if (given < M + N)
        return init_error(q, Str("%s: %d coefficients needed, %d given"), name, M + N,
                          given < 0 ? 0 : given);
    f.numb = M;
    f.numa = N;
    // Direct form II runs both polynomials over the same past w values, so the longer reach
    // decides the length. With M = 3 and N = 1 that is max(1, 2) = 2 slots.
    f.ndelay = std::max(N, M - 1);
    if (f.ndelay > 0)
        quarelAuxAlloc(q, static_cast<size_t>(f.ndelay) * sizeof(double), &f.delay);
    f.pos = 0;
    // The values are copied at init, so performance works from f.coefs; zfilter2 depends on this,
    // since it overwrites the feedback part every period.
    for (int i = 0; i < M + N; i++)
        f.coefs[i] = *coefs[i];
    return 0;
}

// One sample through the filter.
inline MYFLT filter_step(Filter &f, double *ring, double x)
{
    const int D = f.ndelay, M = f.numb, N = f.numa;
    // Shifting the base by M - 1 lets a be indexed from 1: a[1] is coefs[M], the first value after
    // the feedforward block.
    const double *b = f.coefs, *a = f.coefs + M - 1;  // a[k] is ak
    double w = x, s = 0.0;
    int at = f.pos;
    // Walks from the newest stored w to the oldest, so at step k the slot holds w from k samples
    // ago. With b0 = 1 and a1 = -0.5, the input 1, 0, 0 gives w and output 1, 0.5, 0.25.
    for (int k = 1; k <= D; k++) {
        if (--at < 0)
            at += D;
        const double r = ring[at];
        if (k <= N)
            w -= a[k] * r;
        if (k <= M - 1)
            s += b[k] * r;
    }
    // After D steps back the walk has reached f.pos itself, the oldest value, which is no longer
    // needed and is overwritten. Storing before the loop would lose it too early.
    if (D > 0) {
        ring[f.pos] = w;
        if (++f.pos >= D)
            f.pos = 0;
    }
    // b0 multiplies the finished w, so this product has to wait until the feedback sum is
    // complete.
    return static_cast<MYFLT>(b[0] * w + s);
}

// Null for a filter without history; filter_step then runs its loop zero times and leaves the ring
// alone.
inline double *ring_of(Filter &f)
{
    return f.ndelay > 0 ? static_cast<double *>(f.delay.auxp) : nullptr;
}

// The ring is the filter's state: a value in it that is no longer finite (a
// NaN input, feedback that makes no stable filter) would stay for the rest
// of the note, so each period clears a ring that has gone.
inline double *period_ring(Filter &f)
{
    double *ring = ring_of(f);
    if (ring)
        quarel::clear_unsound(ring, static_cast<size_t>(f.ndelay));
    return ring;
}

int ifilter(QUAREL *q, void *data)
{
    auto *p = static_cast<Filter2 *>(data);
    // The three arguments ahead of the coefficients are in, nb and na.
    return filter_setup(q, "filter2", p->f, p->nb, p->na, p->coefs,
                        quarelGetInputArgCnt(data) - 3);
}

int afilter(QUAREL *q, void *data)
{
    auto *p = static_cast<Filter2 *>(data);
    double *ring = period_ring(p->f);
    const int n = q->ksmps;
    for (int i = 0; i < n; i++)
        p->out[i] = filter_step(p->f, ring, p->in[i]);
    return 0;
}

// Control-rate form: one filter step per call, so a delay of one slot is one control period here
// and one sample in afilter.
int kfilter(QUAREL *, void *data)
{
    auto *p = static_cast<Filter2 *>(data);
    *p->out = filter_step(p->f, period_ring(p->f), *p->in);
    return 0;
}

// ---- complex arithmetic of the root finder ----

struct Cx {
    double re, im;
};

inline Cx add(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx sub(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.im * b.re + a.re * b.im}; }
inline Cx scale(double s, Cx a) { return {s * a.re, s * a.im}; }

// Divides by scaling with the larger part of d, which avoids squaring it and overflowing. For 1 /
// (3 + 4i), r = 0.75 and den = 6.25, giving 0.12 - 0.16i. A zero d yields NaN, so callers must
// exclude it.
Cx quot(Cx n, Cx d)
{
    if (std::fabs(d.re) >= std::fabs(d.im)) {
        double r = d.im / d.re, den = d.re + r * d.im;
        return {(n.re + r * n.im) / den, (n.im - r * n.re) / den};
    }
    double r = d.re / d.im, den = d.im + r * d.re;
    return {(n.re * r + n.im) / den, (n.im * r - n.re) / den};
}

double modulus(Cx z)
{
    double x = std::fabs(z.re), y = std::fabs(z.im);
    if (x == 0.0 && y == 0.0)
        return 0.0;
    // Factoring out the larger part keeps the squares from overflowing: for 3 + 4i, t = 0.75 and
    // the result is 4 * 1.25 = 5.
    double big = std::max(x, y), small = std::min(x, y);
    double t = small / big;
    return big * std::sqrt(1.0 + t * t);
}

// Square root with a real part that is not negative. w is sqrt((|z| + |re|) / 2), the larger part
// of the result, and the other part follows by dividing im by 2w, which avoids cancellation. For
// -3 + 4i, w = 2 and the result is 1 + 2i.
Cx root(Cx z)
{
    if (z.re == 0.0 && z.im == 0.0)
        return {0.0, 0.0};
    double x = std::fabs(z.re), y = std::fabs(z.im), w;
    if (x >= y) {
        double r = y / x;
        w = std::sqrt(x) * std::sqrt(0.5 * (1.0 + std::sqrt(1.0 + r * r)));
    }
    else {
        double r = x / y;
        w = std::sqrt(y) * std::sqrt(0.5 * (r + std::sqrt(1.0 + r * r)));
    }
    if (z.re >= 0.0)
        return {w, z.im / (2.0 * w)};
    double v = z.im >= 0.0 ? w : -w;
    return {z.im / (2.0 * v), v};
}

// Refines x towards a root of a[0..m]; false after too many iterations.
bool laguer(const Cx *a, int m, Cx &x)
{
    // Fractions of a step for iterations 10, 20 up to 80, indexed by iter / 10. The last index is
    // 8, so raising kMaxIterations needs a longer table.
    static constexpr double frac[] = {0.0, 0.5, 0.25, 0.75, 0.13, 0.38, 0.62, 0.88, 1.0};
    constexpr int kMaxIterations = 80;
    for (int iter = 1; iter <= kMaxIterations; iter++) {
        Cx b = a[m], d = {0, 0}, f = {0, 0};
        double err = modulus(b);
        const double ax = modulus(x);
        // Horner's scheme gives the polynomial in b, its first derivative in d and half its second
        // derivative in f. The update order matters: f needs the old d, and d the old b. err
        // gathers a bound on the rounding error alongside.
        for (int k = m - 1; k >= 0; k--) {
            f = add(mul(x, f), d);
            d = add(mul(x, d), b);
            b = add(mul(x, b), a[k]);
            err = modulus(b) + ax * err;
        }
        err *= 1e-7;
        // Below the rounding bound the value of the polynomial is noise and x cannot be improved.
        // This also catches b = 0 before the divisions by b.
        if (modulus(b) <= err)
            return true;
        // Laguerre's step: g is p'/p, h is g squared minus p''/p, and dx is m / (g +- sq). For x^2
        // + 1 from x = 0, g = 0, h = -2 and sq = 2i, so dx = -i and x lands on the root i at once.
        Cx g = quot(d, b);
        Cx g2 = mul(g, g);
        Cx h = sub(g2, scale(2.0, quot(f, b)));
        Cx sq = root(scale(static_cast<double>(m - 1), sub(scale(static_cast<double>(m), h), g2)));
        Cx gp = add(g, sq), gm = sub(g, sq);
        double abp = modulus(gp), abm = modulus(gm);
        // The sign with the larger denominator gives the smaller step and avoids cancellation.
        if (abp < abm)
            gp = gm;
        Cx dx;
        // Both denominators vanish where p' and p'' are zero, as for x^3 + 1 at 0. A step of
        // length 1 + |x| in a direction that changes with iter then leaves that point.
        if (std::max(abp, abm) > 0.0)
            dx = quot(Cx{static_cast<double>(m), 0.0}, gp);
        else
            dx = scale(std::exp(std::log(1.0 + ax)), Cx{std::cos(iter), std::sin(iter)});
        Cx x1 = sub(x, dx);
        // The step is too small to change x in double precision, so further iterations would
        // repeat.
        if (x.re == x1.re && x.im == x1.im)
            return true;
        // Every tenth iteration takes a fractional step, to break a cycle that full steps could
        // repeat without end.
        if (iter % 10)
            x = x1;
        else
            x = sub(x, scale(frac[iter / 10], dx));
    }
    return false;
}

// Roots 1 .. m of a[0..m] into roots[1..m], by deflation then polishing,
// ordered by ascending real part; false when Laguerre's method fails.
bool zroots(const Cx *a, int m, Cx *roots)
{
    // Deflation destroys its polynomial, so it works on a copy; a must survive for the polishing
    // pass.
    Cx ad[kMaxFeedback + 1];
    for (int j = 0; j <= m; j++)
        ad[j] = a[j];
    for (int j = m; j >= 1; j--) {
        Cx x = {0.0, 0.0};
        if (!laguer(ad, j, x))
            return false;
        // Rounding can leave a real root with a tiny imaginary part; dropping it keeps the
        // deflated polynomial real.
        if (std::fabs(x.im) <= 4e-6 * std::fabs(x.re))
            x.im = 0.0;
        roots[j] = x;
        // Synthetic division by (z - x), with the remainder left in b and dropped. For z^2 - 3z +
        // 2 and root 1, ad goes from {2, -3, 1} to {-2, 1}, which is z - 2.
        Cx b = ad[j];
        for (int k = j - 1; k >= 0; k--) {
            Cx t = ad[k];
            ad[k] = b;
            b = add(mul(x, b), t);
        }
    }
    // Each deflation passes its error on to later roots, so every root is refined again on the
    // undivided polynomial.
    for (int j = 1; j <= m; j++)
        if (!laguer(a, m, roots[j]))
            return false;
    for (int j = 2; j <= m; j++) {
        Cx x = roots[j];
        int i = j - 1;
        for (; i >= 1 && roots[i].re > x.re; i--)
            roots[i + 1] = roots[i];
        roots[i + 1] = x;
    }
    return true;
}

int izfilter(QUAREL *q, void *data)
{
    auto *p = static_cast<ZFilter2 *>(data);
    Filter &f = p->f;
    // Five arguments precede the coefficients: the input, kdamp, kfreq, nb and na.
    if (int err = filter_setup(q, "zfilter2", f, p->nb, p->na, p->coefs,
                               quarelGetInputArgCnt(data) - 5))
        return err;
    const int N = f.numa;
    quarelAuxAlloc(q, static_cast<size_t>(N) * sizeof(Cx), &p->roots);
    if (N == 0)
        return 0;
    Cx poly[kMaxFeedback + 1], found[kMaxFeedback + 1];
    const double *a = f.coefs + f.numb - 1;
    // The denominator times z^N is a monic polynomial, stored with the lowest power first. For N =
    // 2 poly is {a2, a1, 1}, and its roots are the filter's poles.
    poly[N] = {1.0, 0.0};
    for (int k = 0; k < N; k++)
        poly[k] = {a[N - k], 0.0};
    if (!zroots(poly, N, found)) {
        q->quarelDie(q, "%s", Str("too many iterations in laguer"));
        return 1;
    }
    // Largest magnitude first: the damping warp scales by the first complex root.
    struct Polar {
        double mag, ang;
    } polar[kMaxFeedback];
    for (int i = 0; i < N; i++)
        polar[i] = {std::hypot(found[i + 1].re, found[i + 1].im),
                    std::atan2(found[i + 1].im, found[i + 1].re)};
    std::sort(polar, polar + N, [](const Polar &x, const Polar &y) { return x.mag > y.mag; });
    Cx *roots = static_cast<Cx *>(p->roots.auxp);
    for (int i = 0; i < N; i++)
        roots[i] = {polar[i].mag * std::cos(polar[i].ang), polar[i].mag * std::sin(polar[i].ang)};
    return 0;
}

// Rebuilds the feedback coefficients every period from the poles saved at init, which stay
// unchanged, so warps do not accumulate from one period to the next.
int azfilter(QUAREL *q, void *data)
{
    auto *p = static_cast<ZFilter2 *>(data);
    Filter &f = p->f;
    const int N = f.numa;
    const Cx *roots = static_cast<const Cx *>(p->roots.auxp);
    if (N > 0 && roots) {
        const double kd = *p->kdamp, kf = *p->kfreq;
        double mag[kMaxFeedback], ang[kMaxFeedback];
        bool complex[kMaxFeedback];
        int firstComplex = -1;
        for (int i = 0; i < N; i++) {
            mag[i] = std::hypot(roots[i].re, roots[i].im);
            ang[i] = std::atan2(roots[i].im, roots[i].re);
            // Poles this close to the real axis count as real and pass through unwarped.
            complex[i] = std::fabs(roots[i].im) > 1e-6;
            if (complex[i] && firstComplex < 0)
                firstComplex = i;
        }
        double magScale = 1.0;
        // A positive kdamp moves the largest complex pole toward the unit circle: at magnitude
        // 0.8, kdamp 0.5 gives a scale of 1.125 and magnitude 0.9, and 1 gives exactly 1. A
        // negative one shrinks toward 0 by 1 + kdamp. Zero and values outside [-1, 1] leave the
        // scale at 1.
        if (kd > 0.0 && kd <= 1.0) {
            if (firstComplex >= 0)
                magScale = kd * (1.0 / mag[firstComplex] - 1.0) + 1.0;
        }
        else if (kd >= -1.0 && kd < 0.0)
            magScale = kd + 1.0;
        double angScale = 1.0;
        // A positive kfreq stretches the angles toward pi: with a top angle of pi/2, kfreq 1 gives
        // 1.5 and moves that pole to 3pi/4. A negative one pulls them toward 0.
        if (kf > 0.0 && kf <= 1.0) {
            double top = 0.0;
            for (int i = 0; i < N; i++)
                top = std::max(top, ang[i]);
            angScale = kf * (1.0 - top / M_PI) + 1.0;
        }
        else if (kf >= -1.0 && kf < 0.0)
            angScale = kf + 1.0;
        Cx poly[kMaxFeedback + 1], prev[kMaxFeedback + 1];
        poly[0] = {1.0, 0.0};
        for (int j = 1; j <= N; j++)
            poly[j] = {0.0, 0.0};
        // Multiplies in one factor (1 - r z^-1) per pole, so poly[j] belongs to z^-j, the reverse
        // of the order in izfilter. prev is needed because each new coefficient uses its
        // neighbour's old value. Poles 0.5i and -0.5i give {1, 0, 0.25}.
        for (int i = 0; i < N; i++) {
            double m = mag[i], t = ang[i];
            if (complex[i]) {
                m *= magScale;
                t *= angScale;
            }
            const Cx r = {m * std::cos(t), m * std::sin(t)};
            for (int j = 0; j < N; j++)
                prev[j] = poly[j];
            for (int j = 1; j <= i + 1; j++)
                poly[j] = sub(poly[j], mul(r, prev[j - 1]));
        }
        double *a = f.coefs + f.numb - 1;
        // Conjugate poles get the same scales and stay conjugate, so imaginary parts cancel up to
        // rounding and the real part suffices. poly[0] is the implied 1.
        for (int k = 1; k <= N; k++)
            a[k] = poly[k].re;
    }
    double *ring = period_ring(f);
    const int n = q->ksmps;
    for (int i = 0; i < n; i++)
        p->out[i] = filter_step(f, ring, p->in[i]);
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kByOutput;
using quarel::kInitAudio;
using quarel::kInitControl;

// The bare filter2 row carries no functions; the .a and .k rows supply the audio and control
// forms, which share ifilter.
const OpcodeEntry filter_rows[] = {
    row("filter2", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("filter2.a", sizeof(Filter2), kInitAudio, "a", "aiim", ifilter, nullptr, afilter),
    row("filter2.k", sizeof(Filter2), kInitControl, "k", "kiim", ifilter, kfilter, nullptr),
    row("zfilter2", sizeof(ZFilter2), kInitAudio, "a", "akkiim", izfilter, nullptr, azfilter),
};

}  // namespace

int filter_init_(QUAREL *q)
{
    return quarel::append_rows(q, filter_rows);
}
