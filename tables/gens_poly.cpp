// GEN routines that evaluate a formula over the table: polynomials, the
// Chebyshev waveshaping expansions built on them, ln I0 and analysis windows.
#include "tables/ftstore.h"
#include "tables/gens_more.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstring>
#include <vector>

using quarel::gen_arg;
using quarel::trunc_arg;

// I0 of the spectral library; until it is linked in the standard library's
// modified Bessel function serves.
extern "C" double besseli(double x) __attribute__((weak));

namespace {

constexpr double kPi = 3.141592653589793;

// Reads p-fields by number, from the p array or the overflow array; traced limits the message to
// one per reader object.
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

// Writes p-field k of the context's statement (its overflow array is the
// context's own copy); fields beyond the statement are left alone.
void set_arg(GenCallContext *ctx, int k, MYFLT v)
{
    if (k < 1 || k > ctx->event.pfieldCount)
        return;
    if (k <= PMAX) {
        ctx->event.p[k] = v;
        return;
    }
    // x[0] holds the number of overflow values, so p-field PMAX + 1 lies at x[1]. A field past
    // that count is dropped.
    MYFLT *x = ctx->event.overflow;
    if (x && k - PMAX <= static_cast<int>(x[0]))
        x[k - PMAX] = v;
}

double bessel_i0(double x)
{
    // The weak symbol has a null address when no definition is linked, so this test picks the
    // implementation.
    if (besseli)
        return besseli(x);
    return std::cyl_bessel_i(0.0, x);
}

// Rows of the Chebyshev expansions: v and the first scale differ by kind.
int gen13_14_common(GenCallContext *ctx, FunctionTable *t, MYFLT v, MYFLT s)
{
    // Turns the nh strengths from p7 on into polynomial coefficients, writes them back over the
    // strengths and lets gen03 evaluate them. p5 and p6 change too, so a caller that needs them
    // again must save them, as gen15 does.
    int nh = ctx->event.pfieldCount - 6;
    if (nh <= 0)
        return ft_error(ctx, "%s", Str("insufficient arguments"));
    MYFLT xint = ctx->event.p[5];
    if (!(xint > 0))
        return ft_error(ctx, "%s", Str("illegal xint value"));
    MYFLT xamp = ctx->event.p[6];
    if (!(xamp > 0))
        return ft_error(ctx, "%s", Str("illegal xamp value"));
    quarel::warn_extended_args(ctx);
    // gen03 reads p5 and p6 as the ends of its x interval, so the table runs from -xint to xint.
    ctx->event.p[5] = -xint;
    ctx->event.p[6] = xint;

    ArgList arg{ctx};
    std::vector<MYFLT> h(static_cast<size_t>(nh));
    for (int j = 0; j < nh; j++)
        h[static_cast<size_t>(j)] = arg(7 + j);
    // m[i] multiplies the strength two places further on per step.
    std::vector<MYFLT> m(static_cast<size_t>(nh / 2) + 1, 0.0f);
    int init = (nh + 1) / 2 - 1;
    // With nh 5 and v 2, m begins as -2, 2, so coefficient 0 gathers h0 - 2 h2 + 2 h4 before
    // scaling.
    for (int i = 0; i < init; i++)
        m[static_cast<size_t>(i)] = (i & 1) ? v : -v;
    for (int j = 0; j < nh; j++) {
        int r = nh - j;
        int terms = (r + 1) / 2 - 1;
        MYFLT sum = h[static_cast<size_t>(j)];
        for (int i = 0; i < terms; i++)
            sum += m[static_cast<size_t>(i)] * h[static_cast<size_t>(j + 2 * (i + 1))];
        // Overwriting h[j] does not disturb later rows, which read only strengths after j.
        h[static_cast<size_t>(j)] = sum * s;
        MYFLT prev = 1;
        // Each m loses its left neighbour's new value, with 1 standing before the first. In the
        // case of nh 5 and v 2, m[0] goes from -2 to -3 and coefficient 1 becomes h1 - 3 h3.
        for (int i = 0; i < r / 2 - 1; i++) {
            m[static_cast<size_t>(i)] -= prev;
            prev = m[static_cast<size_t>(i)];
        }
        // With xamp 1 the scales of gen13 run 0.5, 1, 2, 4 and those of gen14 run 1, 2, 4, 8.
        s *= 2.0f / xamp;
    }
    for (int j = 0; j < nh; j++)
        set_arg(ctx, 7 + j, h[static_cast<size_t>(j)]);
    return gen03(ctx, t);
}

// Bounded conversion for grid positions.
int64_t trunc_position(double v)
{
    // Casting NaN or a double outside the int64_t range is undefined, hence the checks. Stopping
    // at 2^62 leaves gen03 room to count k up without overflow.
    if (std::isnan(v))
        return 0;
    constexpr double kLimit = 4611686018427387904.0;  // 2^62
    if (v >= kLimit)
        return static_cast<int64_t>(kLimit);
    if (v <= -kLimit)
        return -static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(v);
}

}  // namespace

extern "C" {

int gen03(GenCallContext *ctx, FunctionTable *t)
{
    int count = ctx->event.pfieldCount;
    if (count - 4 < 3)
        return ft_error(ctx, "%s", Str("no coefs present"));
    MYFLT x1 = ctx->event.p[5], x2 = ctx->event.p[6];
    if (!(x2 - x1 > 0))
        return ft_error(ctx, "%s", Str("illegal x interval"));
    ArgList arg{ctx};
    int ncoef = count - 6;
    std::vector<MYFLT> c(static_cast<size_t>(ncoef));
    for (int i = 0; i < ncoef; i++)
        c[static_cast<size_t>(i)] = arg(7 + i);

    int len = t->flen;
    MYFLT step = (x2 - x1) / static_cast<MYFLT>(len);
    // The grid is whole multiples of the step.
    int64_t k = trunc_position(static_cast<double>(x1 / step));
    MYFLT *d = t->data;
    // With x1 -1, x2 1 and flen 8 the step is 0.25 and k runs from -4 to 4, so x is exactly 0 at
    // point 4. Multiplying by k avoids the drift that repeated adding would build up.
    for (int i = 0; i <= len; i++, k++) {
        MYFLT x = static_cast<MYFLT>(k) * step;
        // Horner's rule from the highest coefficient down; p7 is the constant term.
        MYFLT sum = c[static_cast<size_t>(ncoef - 1)];
        for (int j = ncoef - 2; j >= 0; j--)
            sum = sum * x + c[static_cast<size_t>(j)];
        d[i] = sum;
    }
    return 0;
}

// With strengths 0, 0, 1 and xamp 1 the coefficients give 2x² - 1 here and 4x² - 1 in gen14.
int gen13(GenCallContext *ctx, FunctionTable *t) { return gen13_14_common(ctx, t, 2.0f, 0.5f); }

int gen14(GenCallContext *ctx, FunctionTable *t) { return gen13_14_common(ctx, t, 1.0f, 1.0f); }

int gen15(GenCallContext *ctx, FunctionTable *t)
{
    int count = ctx->event.pfieldCount;
    if (count & 1)
        return ft_error(ctx, "%s", Str("uneven number of args"));
    quarel::warn_extended_args(ctx);
    int n = (count - 6) / 2;
    MYFLT xint = ctx->event.p[5], xamp = ctx->event.p[6];
    ArgList arg{ctx};
    std::vector<MYFLT> sines(static_cast<size_t>(n > 0 ? n : 0));
    for (int k = 0; k < n; k++) {
        MYFLT h = arg(7 + 2 * k);
        MYFLT phi = arg(8 + 2 * k) * 0.017453292f;
        // Written in place: pair k lies at or after coefficient k.
        set_arg(ctx, 7 + k, h * std::cos(phi));
        sines[static_cast<size_t>(k)] = h * std::sin(phi);
    }
    // Only the n cosine parts may reach gen13, so the count shrinks from 6 + 2n to 6 + n. Each
    // return below puts the old count back.
    ctx->event.pfieldCount = static_cast<int16_t>(6 + n);
    if (gen13(ctx, t) != 0) {
        ctx->event.pfieldCount = static_cast<int16_t>(count);
        return -1;
    }

    // The sine parts go into the next table.
    int first = ctx->tableNumber;
    int second = first + 1;
    if (second > MAX_TABLE_LENGTH) {
        ctx->event.pfieldCount = static_cast<int16_t>(count);
        return ft_error(ctx, Str("illegal table number %d"), second);
    }
    ctx->tableNumber = second;
    FunctionTable *t2 = ft_alloc(ctx);
    if (!t2) {
        ctx->tableNumber = first;
        ctx->event.pfieldCount = static_cast<int16_t>(count);
        return -1;
    }
    // Copies only the fields in front of data, so t2 keeps its own points; the copied table number
    // is then corrected.
    std::memcpy(t2, t, offsetof(FunctionTable, data));
    t2->fno = second;
    // gen13 left the interval ends in p5 and p6, so the saved values go back before gen14 reads
    // them.
    ctx->event.p[5] = xint;
    ctx->event.p[6] = xamp;
    // Sine part 0 is dropped and the others move down one place, which leaves n - 1 strengths for
    // gen14.
    for (int k = 1; k < n; k++)
        set_arg(ctx, 7 + k - 1, sines[static_cast<size_t>(k)]);
    ctx->event.pfieldCount = static_cast<int16_t>(6 + n - 1);
    int r = gen14(ctx, t2);
    if (r == 0)
        ft_finish(ctx, t2);
    ctx->tableNumber = first;
    ctx->event.pfieldCount = static_cast<int16_t>(count);
    return r;
}

int gen12(GenCallContext *ctx, FunctionTable *t)
{
    int len = t->flen;
    // p5 is the x reached at point flen. At point 0 the polynomial is 1 and its logarithm 0.
    double step = static_cast<double>(ctx->event.p[5]) / len / 3.75;
    MYFLT *d = t->data;
    for (int i = 0; i <= len; i++) {
        double x = i * step;
        double u = x * x;
        double poly = 1 + u * (3.5156229 +
                               u * (3.0899424 +
                                    u * (1.2067492 + u * (0.2659732 + u * (0.0360768 + u * 0.0045813)))));
        d[i] = static_cast<MYFLT>(std::log(poly));
    }
    return 0;
}

int gen20(GenCallContext *ctx, FunctionTable *t)
{
    int count = ctx->event.pfieldCount;
    int type = trunc_arg(ctx->event.p[5]);
    double g = 1;
    // p6 counts as a gain only when p4 is negative; otherwise g stays 1.
    if (ctx->event.p[4] < 0 && count >= 6)
        g = ctx->event.p[6];
    bool haveParam = count >= 7;
    double param = haveParam ? static_cast<double>(ctx->event.p[7]) : 0;
    int len = t->flen;
    int half = len / 2;
    MYFLT *d = t->data;
    double a, b, c, e;
    switch (type) {
    case 1: a = 0.54f, b = 0.46f, c = 0, e = 0; break;
    case 2: a = 0.5f, b = 0.5f, c = 0, e = 0; break;
    case 4: a = 0.42f, b = 0.5f, c = 0.08f, e = 0; break;
    case 5: a = 0.35878f, b = 0.48829f, c = 0.14128f, e = 0.01168f; break;
    default: a = b = c = e = 0; break;
    }
    switch (type) {
    case 1:
    case 2:
    case 4:
    case 5: {
        double step = 2 * kPi / len;
        // At point 0 each cosine is 1, so with gain 1 type 1 begins at 0.54 - 0.46 = 0.08 and type
        // 2 at 0.
        for (int i = 0; i <= len; i++) {
            double th = i * step;
            d[i] = static_cast<MYFLT>(g * (a - b * std::cos(th) + c * std::cos(2 * th) -
                                           e * std::cos(3 * th)));
        }
        break;
    }
    case 3: {
        double step = 2.0 / len;
        for (int i = 0; i < half; i++)
            d[i] = static_cast<MYFLT>(g * i * step);
        for (int i = half; i < len; i++)
            d[i] = static_cast<MYFLT>(g * (2 - i * step));
        break;
    }
    case 6: {
        double width = haveParam ? param : 1;
        double step = 12.0 / len;
        for (int i = 0; i <= len; i++) {
            // For an even flen x runs from -6 at point 0 through 0 at the middle to 6 at point
            // flen.
            double x = i < half ? -6 + i * step : (i - half) * step;
            d[i] = static_cast<MYFLT>(g * std::pow(M_E, -x * x / (2 * width * width)));
        }
        break;
    }
    case 7: {
        double beta = param;
        double A = 1 / bessel_i0(beta);
        // At both ends the root in the formula below is zero and I0(0) is 1, which leaves g * A.
        d[0] = static_cast<MYFLT>(g * A);
        d[len] = static_cast<MYFLT>(g * A);
        double l2 = static_cast<double>(len) * len;
        for (int i = 1; i < len; i++) {
            double u = i - len * 0.5;
            d[i] = static_cast<MYFLT>(A * g * bessel_i0(beta * std::sqrt(1 - u * u * 4 / l2)));
        }
        break;
    }
    case 8:
        for (int i = 0; i <= len; i++)
            d[i] = 1;
        break;
    case 9: {
        double step = 2 * kPi / len;
        for (int i = 0; i < half; i++) {
            double x = -kPi + i * step;
            d[i] = static_cast<MYFLT>(g * std::sin(x) / x);
        }
        // sin(x) / x would be 0 / 0 at the centre, so its limit of 1, scaled by g, is written
        // directly.
        d[half] = static_cast<MYFLT>(g);
        for (int i = half + 1; i <= len; i++) {
            double x = (i - half) * step;
            d[i] = static_cast<MYFLT>(g * std::sin(x) / x);
        }
        break;
    }
    default:
        return ft_error(ctx, "%s", Str("No such window!"));
    }
    return 0;
}

}  // extern "C"
