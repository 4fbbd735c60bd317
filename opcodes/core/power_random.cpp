// pow, the seed opcode and the random-distribution opcodes. Every draw
// comes from the engine's Mersenne Twister, so a score repeats exactly
// until seed is used.
#include "engine/performance/parallel.h"
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/power_random.h"
#include "engine/core/engine.h"
#include "tables/ftstore.h"

#include <cmath>
#include <cstdint>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Slightly below 1 / (2^32 - 1), so the largest draw maps to about 1 - 7.3e-12 in double. Narrowed
// to a 32-bit float that rounds to 1.0, so casts of unit() can give exactly 1.
constexpr double kUnit = 2.3283064370638567e-10;  // about 1 / (2^32 - 1)
constexpr uint32_t kMaxDraw = 0xFFFFFFFFu;

inline uint32_t draw(QUAREL *q) { return quarelRandMT(&q->randMTState); }

inline uint32_t draw_nonzero(QUAREL *q)
{
    uint32_t r;
    do
        r = draw(q);
    while (r == 0);
    return r;
}

inline double unit(uint32_t r) { return static_cast<double>(r) * kUnit; }


// A standard normal value (Box-Muller), for the fallbacks below.
double normal(QUAREL *q)
{
    double u1 = unit(draw_nonzero(q)), u2 = unit(draw(q));
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// A gamma(k) value, k > 0 (Marsaglia and Tsang).
double gamma_draw(QUAREL *q, double k)
{
    // Shapes below 1 are lifted by one and scaled back: k = 0.5 draws a gamma(1.5) value and
    // multiplies it by a uniform value squared. The lifted shape is at least 1, so the recursion
    // is one level deep.
    if (k < 1.0)
        return gamma_draw(q, k + 1.0) * std::pow(unit(draw_nonzero(q)), 1.0 / k);
    double d = k - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        double x = normal(q), v = 1.0 + c * x;
        if (v <= 0.0)
            continue;
        v = v * v * v;
        double u = unit(draw_nonzero(q));
        // The polynomial test comes first because it needs no logarithm; when it fails, the
        // logarithmic test gives the final verdict. A rejected candidate starts over with fresh
        // draws.
        if (u < 1.0 - 0.0331 * x * x * x * x ||
            std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v)))
            return d * v;
    }
}

// The documented count for lambda up to this; beyond it exp(-lambda) is
// no longer a normal float and the product test loses the count.
constexpr MYFLT kPoissonDirect = 87.0f;
// Beyond this a normal approximation keeps the cost bounded.
constexpr MYFLT kPoissonSummed = 1.0e6f;

// Multiplies uniform draws together and counts the products that stay at or above exp(-x). With x
// = 1 the limit is 0.368: draws of 0.8, 0.6 and 0.5 give products 0.8, 0.48 and 0.24, so the count
// is 2. The number of draws grows with x.
MYFLT poisson_direct(QUAREL *q, MYFLT x)
{
    MYFLT d = static_cast<MYFLT>(unit(draw(q)));
    MYFLT b = std::exp(-x);
    MYFLT count = 0;
    while (d >= b) {
        count += 1.0f;
        d *= static_cast<MYFLT>(unit(draw(q)));
    }
    return count;
}

// Tries of the documented beta rejection before an exact fallback: its
// acceptance falls steeply with alpha + beta (about 1 in 185000 at 10, 10).
constexpr int kBetaTries = 1000;

}  // namespace

namespace quarel {

MYFLT rand_uniform(QUAREL *q, MYFLT x) { return static_cast<MYFLT>(unit(draw(q))) * x; }

MYFLT rand_linear(QUAREL *q, MYFLT x)
{
    // The smaller of two uniform draws has a density falling in a straight line from its peak at
    // 0, so the mean is x / 3.
    uint32_t r1 = draw(q), r2 = draw(q);
    return static_cast<MYFLT>(unit(r1 < r2 ? r1 : r2)) * x;
}

MYFLT rand_triangle(QUAREL *q, MYFLT x)
{
    // Held in 64 bits because the sum can pass 2^32. Taking off kMaxDraw centres it: two draws of
    // 0 give about -x, two of the largest about x, and results near 0 are the most likely.
    int64_t r1 = draw(q), r2 = draw(q);
    int64_t s = r1 + r2 - static_cast<int64_t>(kMaxDraw);
    return static_cast<MYFLT>(static_cast<double>(s) * kUnit) * x;
}

MYFLT rand_exponential(QUAREL *q, MYFLT x)
{
    // A negative range gives 0 without touching the generator, so the random sequence does not
    // move on for that call.
    if (x < 0)
        return 0;
    return -(static_cast<MYFLT>(std::log(unit(draw_nonzero(q)))) * x);
}

MYFLT rand_biexponential(QUAREL *q, MYFLT x)
{
    if (x < 0)
        return 0;
    // One draw read as a signed number supplies both side and size. Its magnitude, 1 to 2^31, is
    // scaled by about 2^-31 to a uniform value; with x above 0, negative draws give the positive
    // side. The widening to 64 bits matters for -2^31, whose negation does not fit 32 bits.
    auto s = static_cast<int32_t>(draw_nonzero(q));
    if (s < 0)
        return -(logf(static_cast<MYFLT>(-static_cast<int64_t>(s)) * 4.656613e-10f) * x);
    return logf(static_cast<MYFLT>(s) * 4.656613e-10f) * x;
}

MYFLT rand_gauss(QUAREL *q, MYFLT x)
{
    int64_t s = 0;
    for (int i = 0; i < 12; i++)
        s += draw(q);
    s -= 6 * static_cast<int64_t>(kMaxDraw);
    // The factor turns one full draw into about 0.261, so the standard deviation is about 0.261 x
    // and the result stays within about 1.57 x on either side of 0.
    return static_cast<MYFLT>(static_cast<double>(s) * x * 6.079129078495709e-11);
}

MYFLT rand_cauchy(QUAREL *q, MYFLT x)
{
    // The draw becomes an angle from 0 to pi, with the tangent's pole at r = 2^31. Draws next to
    // the pole, about one in 500, are thrown away, which bounds the tangent near 318; the last
    // factor then brings the result within about x on either side of 0.
    uint32_t r;
    do
        r = draw(q);
    while (r > 0x7fbe7650u && r < 0x804189afu);  // around the pole
    MYFLT t = tanf(static_cast<MYFLT>(r) * 7.3145906e-10f) * 0.0031416903f;
    return t * x;
}

MYFLT rand_pcauchy(QUAREL *q, MYFLT x)
{
    // Here the draws cover angles from 0 to pi / 2, so the factor on x is not negative. The pole
    // lies at the top end, and cutting it off holds the factor to about 1.
    uint32_t r;
    do
        r = draw(q);
    while (r > 0xff7ceca1u);
    MYFLT t = tanf(static_cast<MYFLT>(r) * 3.6572953e-10f) * 0.0031416903f;
    return t * x;
}

MYFLT rand_beta(QUAREL *q, MYFLT x, MYFLT a, MYFLT b)
{
    if (!(a > 0) || !(b > 0) || !std::isfinite(a) || !std::isfinite(b))
        return 0;
    const double ia = 1.0 / a, ib = 1.0 / b;
    for (int t = 0; t < kBetaTries; t++) {
        // A pair of powered uniforms is accepted when its sum is at most 1, and the ratio then has
        // the beta distribution. With a = b = 1, values 0.3 and 0.5 sum to 0.8 and give 0.375
        // times x.
        double e = std::pow(unit(draw_nonzero(q)), ia);
        double g = std::pow(unit(draw_nonzero(q)), ib) + e;
        if (g <= 1.0)
            return static_cast<MYFLT>(e) / static_cast<MYFLT>(g) * x;
    }
    // One gamma value over the sum of two has the same beta distribution. Very small shapes can
    // make both values underflow to 0, hence the test on the sum.
    double ga = gamma_draw(q, a), gb = gamma_draw(q, b);
    double sum = ga + gb;
    return sum > 0 ? static_cast<MYFLT>(ga / sum) * x : 0;
}

MYFLT rand_weibull(QUAREL *q, MYFLT x, MYFLT t)
{
    if (t <= 0)
        return 0;
    // Both end draws are rejected: the factor below is 1 / (2^32 - 1), so the largest draw would
    // give u = 0 with an infinite logarithm, and draw 0 would give u = 1.
    uint32_t r;
    do
        r = draw(q);
    while (r == 0 || r == kMaxDraw);
    double u = 1.0 - static_cast<double>(r) * 2.3283064370807974e-10;
    return static_cast<MYFLT>(std::pow(-std::log(u), 1.0 / t)) * x;
}

MYFLT rand_poisson(QUAREL *q, MYFLT x)
{
    if (!(x >= 0))
        return 0;
    if (x <= kPoissonDirect)
        return poisson_direct(q, x);
    if (std::isinf(x))
        return x;
    // For x = 200 the quotient 2.3 rounds up to 3 pieces of 66.7 each, so every piece stays within
    // the reach of poisson_direct.
    if (x <= kPoissonSummed) {
        // A sum of independent Poisson counts is a Poisson count.
        int pieces = static_cast<int>(std::ceil(x / kPoissonDirect));
        MYFLT each = x / static_cast<MYFLT>(pieces), count = 0;
        for (int i = 0; i < pieces; i++)
            count += poisson_direct(q, each);
        return count;
    }
    double v = std::nearbyint(x + std::sqrt(static_cast<double>(x)) * normal(q));
    return v > 0 ? static_cast<MYFLT>(v) : 0;
}

}  // namespace quarel

using namespace quarel;

namespace {

// Control-rate and init-time steps read arguments once; audio steps draw
// one value per sample with the arguments of the period.
template <MYFLT (*F)(QUAREL *, MYFLT)>
int random1(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomState *>(data);
    *p->r = F(q, *p->arg1);
    return 0;
}

template <MYFLT (*F)(QUAREL *, MYFLT)>
int arandom1(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomState *>(data);
    MYFLT x = *p->arg1, *r = p->r;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = F(q, x);
    return 0;
}

}  // namespace

extern "C" {

int ikuniform(QUAREL *q, void *d) { return random1<rand_uniform>(q, d); }
int iklinear(QUAREL *q, void *d) { return random1<rand_linear>(q, d); }
int iktrian(QUAREL *q, void *d) { return random1<rand_triangle>(q, d); }
int ikexp(QUAREL *q, void *d) { return random1<rand_exponential>(q, d); }
int ikbiexp(QUAREL *q, void *d) { return random1<rand_biexponential>(q, d); }
int ikgaus(QUAREL *q, void *d) { return random1<rand_gauss>(q, d); }
int ikcauchy(QUAREL *q, void *d) { return random1<rand_cauchy>(q, d); }
int ikpcauchy(QUAREL *q, void *d) { return random1<rand_pcauchy>(q, d); }
int ikpoiss(QUAREL *q, void *d) { return random1<rand_poisson>(q, d); }

int ikbeta(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomState *>(data);
    *p->r = rand_beta(q, *p->arg1, *p->arg2, *p->arg3);
    return 0;
}

int ikweib(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomState *>(data);
    *p->r = rand_weibull(q, *p->arg1, *p->arg2);
    return 0;
}

// Each sample is the draw times a scale held in double precision.
int auniform(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomState *>(data);
    // Folding range and unit factor into one double means each sample is rounded to MYFLT once,
    // whereas rand_uniform narrows the unit value before it multiplies. The two can differ in the
    // last bits.
    const double scale = static_cast<double>(*p->arg1) * kUnit;
    MYFLT *r = p->r;
    RandMTState *mt = &q->randMTState;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = static_cast<MYFLT>(static_cast<double>(quarelRandMT(mt)) * scale);
    return 0;
}

int alinear(QUAREL *q, void *d) { return arandom1<rand_linear>(q, d); }
int atrian(QUAREL *q, void *d) { return arandom1<rand_triangle>(q, d); }
int aexp(QUAREL *q, void *d) { return arandom1<rand_exponential>(q, d); }
int abiexp(QUAREL *q, void *d) { return arandom1<rand_biexponential>(q, d); }
int agaus(QUAREL *q, void *d) { return arandom1<rand_gauss>(q, d); }
int acauchy(QUAREL *q, void *d) { return arandom1<rand_cauchy>(q, d); }
int apcauchy(QUAREL *q, void *d) { return arandom1<rand_pcauchy>(q, d); }
int apoiss(QUAREL *q, void *d) { return arandom1<rand_poisson>(q, d); }

int abeta(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomState *>(data);
    MYFLT x = *p->arg1, a = *p->arg2, b = *p->arg3, *r = p->r;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = rand_beta(q, x, a, b);
    return 0;
}

int aweib(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomState *>(data);
    MYFLT x = *p->arg1, t = *p->arg2, *r = p->r;
    for (int n = 0, ks = q->ksmps; n < ks; n++)
        r[n] = rand_weibull(q, x, t);
    return 0;
}

// pow.i and pow.k share this routine; the cursor tells which pass runs.
int ipow(QUAREL *q, void *data)
{
    auto *p = static_cast<PowState *>(data);
    MYFLT base = *p->base, e = *p->exponent;
    // powf(0, 0) returns 1, so this case has to be tested by hand to be reported as an error.
    if (base == 0.0f && e == 0.0f) {
        if (quarel::perf_cursor(q) == &p->h)
            return perf_error(q, "%s", Str("NaN in pow\n"));
        return init_error(q, "%s", Str("NaN in pow\n"));
    }
    MYFLT v = powf(base, e);
    if (p->norm && *p->norm != 0.0f)
        v /= *p->norm;
    *p->r = v;
    return 0;
}

int apow(QUAREL *q, void *data)
{
    auto *p = static_cast<PowState *>(data);
    MYFLT n = p->norm && *p->norm != 0.0f ? *p->norm : 1.0f;
    MYFLT e = *p->exponent;
    const MYFLT *in = p->base;
    MYFLT *r = p->r;
    int ks = q->ksmps;
    if (e != 0.0f) {
        for (int i = 0; i < ks; i++)
            r[i] = powf(in[i], e) / n;
        return 0;
    }
    // With exponent 0 each nonzero sample gives the constant 1 / n. A zero sample ends the routine
    // with an error and leaves the rest of the output block unwritten.
    MYFLT one = 1.0f / n;
    for (int i = 0; i < ks; i++) {
        if (in[i] == 0.0f)
            return perf_error(q, "%s", Str("NaN in pow\n"));
        r[i] = one;
    }
    return 0;
}

int seedrand(QUAREL *q, void *data)
{
    MYFLT v = *static_cast<SeedState *>(data)->seed;
    uint32_t s;
    if (v > 0) {
        // Adding 0.5 before the cut to an integer rounds to the nearest: 1.6 becomes 2, and 0.3
        // becomes the fixed seed 0. Zero, negative and NaN inputs take the clock branch instead.
        double t = static_cast<double>(v) + 0.5;
        // Far beyond 2^64 the low 32 bits of the integer are 0 anyway.
        s = t < 1.8446744073709552e19 ? static_cast<uint32_t>(static_cast<uint64_t>(t)) : 0u;
    } else {
        s = quarelGetRandomSeedFromTime();
        quarelWarning(q, Str("Seeding from current time %u\n"), s);
    }
    quarelSeedRandMT(&q->randMTState, nullptr, s);
    q->lcgSeed = s & 0x7fffffffu;
    uint32_t r = s;
    // Brings r into 0 to 0x7ffffffd, so randSeed1 ends between 1 and 0x7ffffffe and is never 0.
    // For s = 0xffffffff, r goes to 0x80000001, then to 3, and the seed is 4.
    while (r > 0x7ffffffdu)
        r -= 0x7ffffffeu;
    q->randSeed1 = static_cast<int>(r + 1);
    return 0;
}

}  // extern "C"

namespace {

// Interpolating generators: a straight line from one draw to the next,
// 2^24 phase steps per segment.
template <MYFLT (*F)(QUAREL *, MYFLT)>
inline void next_segment(QUAREL *q, RandomLineState *p)
{
    // The old end becomes the new start, which keeps the line unbroken. The range is read here, so
    // a changed range takes effect at the next segment and not within the current one.
    p->segmentStart = p->segmentEnd;
    p->segmentEnd = F(q, *p->range);
    p->segmentSlope = (p->segmentEnd - p->segmentStart) / 16777216.0f;
}

// Past either end of the segment (a negative frequency runs backwards)
// the phase wraps into the next one, so the line never leaves its draws.
template <MYFLT (*F)(QUAREL *, MYFLT)>
inline void advance(QUAREL *q, RandomLineState *p, int32_t inc)
{
    int64_t ph = static_cast<int64_t>(p->segmentPhase) + inc;
    if (ph > 0xffffff || ph < 0) {
        // The mask wraps both ways: 16777000 + 1000 becomes 784, and -1 becomes 0xffffff. However
        // many segments a large step crosses, one new draw is made.
        ph &= 0xffffff;
        next_segment<F>(q, p);
    }
    p->segmentPhase = static_cast<int32_t>(ph);
}

template <MYFLT (*F)(QUAREL *, MYFLT)>
int line_set(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomLineState *>(data);
    p->segmentStart = F(q, *p->range);
    p->segmentEnd = F(q, *p->range);
    p->segmentSlope = (p->segmentEnd - p->segmentStart) / 16777216.0f;
    p->segmentPhase = 0;
    // Bit 0 of the mask belongs to the range, bits 1 and 2 to amplitude and frequency. line_a uses
    // the flags to choose between one value per period and one per sample.
    int mask = quarelGetInputArgAMask(data);
    p->audioAmplitude = (mask >> 1) & 1;
    p->audioFrequency = (mask >> 2) & 1;
    return 0;
}

template <MYFLT (*F)(QUAREL *, MYFLT)>
int line_k(QUAREL *q, void *data)
{
    // The output is computed before the phase moves, so the first pass gives the first draw
    // itself, times the amplitude.
    auto *p = static_cast<RandomLineState *>(data);
    *p->r = (p->segmentStart + static_cast<MYFLT>(p->segmentPhase) * p->segmentSlope) *
            *p->amplitude;
    advance<F>(q, p, quarel::trunc_int(static_cast<double>(*p->frequency) * q->maxLenByKr));
    return 0;
}

template <MYFLT (*F)(QUAREL *, MYFLT)>
int line_a(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomLineState *>(data);
    const MYFLT *amp = p->amplitude, *cps = p->frequency;
    const bool aAmp = p->audioAmplitude, aCps = p->audioFrequency;
    const double sicvt = q->sicvt;
    int32_t inc = quarel::trunc_int(static_cast<double>(*cps) * sicvt);
    MYFLT *r = p->r;
    for (int n = 0, ks = q->ksmps; n < ks; n++) {
        MYFLT a = aAmp ? amp[n] : *amp;
        r[n] = (p->segmentStart + static_cast<MYFLT>(p->segmentPhase) * p->segmentSlope) * a;
        if (aCps)
            inc = quarel::trunc_int(static_cast<double>(cps[n]) * sicvt);
        advance<F>(q, p, inc);
    }
    return 0;
}

template <MYFLT (*F)(QUAREL *, MYFLT)>
int line_i(QUAREL *q, void *data)
{
    line_set<F>(q, data);
    return line_k<F>(q, data);
}

}  // namespace

extern "C" {

int exprndiset(QUAREL *q, void *d) { return line_set<rand_exponential>(q, d); }
int kexprndi(QUAREL *q, void *d) { return line_k<rand_exponential>(q, d); }
int aexprndi(QUAREL *q, void *d) { return line_a<rand_exponential>(q, d); }
int iexprndi(QUAREL *q, void *d) { return line_i<rand_exponential>(q, d); }
int gaussiset(QUAREL *q, void *d) { return line_set<rand_gauss>(q, d); }
int kgaussi(QUAREL *q, void *d) { return line_k<rand_gauss>(q, d); }
int agaussi(QUAREL *q, void *d) { return line_a<rand_gauss>(q, d); }
int igaussi(QUAREL *q, void *d) { return line_i<rand_gauss>(q, d); }
int cauchyiset(QUAREL *q, void *d) { return line_set<rand_cauchy>(q, d); }
int kcauchyi(QUAREL *q, void *d) { return line_k<rand_cauchy>(q, d); }
int acauchyi(QUAREL *q, void *d) { return line_a<rand_cauchy>(q, d); }
int icauchyi(QUAREL *q, void *d) { return line_i<rand_cauchy>(q, d); }

int gen21_rand(GenCallContext *ctx, FunctionTable *table)
{
    QUAREL *q = ctx->engine;
    int args = ctx->event.pfieldCount - 4;
    int type = quarel::trunc_arg(quarel::gen_arg(ctx, 5));
    MYFLT x = args > 1 ? quarel::gen_arg(ctx, 6) : 1.0f;
    MYFLT a = 0, b = 0;
    if (type < 1 || type > 11)
        return -2;
    // Type 9 needs p6 to p8 and type 10 needs p6 and p7. The checks return before the loop, so a
    // failed call leaves the table data alone.
    if (type == 9) {
        if (args < 4)
            return -1;
        a = quarel::gen_arg(ctx, 7);
        b = quarel::gen_arg(ctx, 8);
    } else if (type == 10) {
        if (args < 3)
            return -1;
        a = quarel::gen_arg(ctx, 7);
    }
    // An extended guard point gets a draw of its own and is not a copy of the first point.
    int points = table->flen + (ctx->extendedGuard ? 1 : 0);
    MYFLT *v = table->data;
    for (int i = 0; i < points; i++) {
        switch (type) {
        case 1: v[i] = rand_uniform(q, x); break;
        case 2: v[i] = rand_linear(q, x); break;
        case 3: v[i] = rand_triangle(q, x); break;
        case 4: v[i] = rand_exponential(q, x); break;
        case 5: v[i] = rand_biexponential(q, x); break;
        case 6: v[i] = rand_gauss(q, x); break;
        case 7: v[i] = rand_cauchy(q, x); break;
        case 8: v[i] = rand_pcauchy(q, x); break;
        case 9: v[i] = rand_beta(q, x, a, b); break;
        case 10: v[i] = rand_weibull(q, x, a); break;
        default: v[i] = rand_poisson(q, x); break;
        }
    }
    return 0;
}

}  // extern "C"

namespace {

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

constexpr size_t PW = sizeof(PowState);
constexpr size_t RS = sizeof(RandomState);
constexpr size_t RL = sizeof(RandomLineState);

#define PARENT(name) row(name, kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr)
#define RANDOM(name, in, ik, a)                                                                    \
    PARENT(name), row(name ".i", RS, kInitOnly, "i", in, ik, nullptr, nullptr),                    \
        row(name ".k", RS, kControlOnly, "k", in, nullptr, ik, nullptr),                           \
        row(name ".a", RS, kAudioOnly, "a", in, nullptr, nullptr, a)
// The .k and .a rows pair an init routine with a performance routine because a segment must be
// drawn before the first output.
#define RANDOM_LINE(name, i, set, k, a)                                                            \
    PARENT(name), row(name ".i", RL, kInitOnly, "i", "kxx", i, nullptr, nullptr),                  \
        row(name ".k", RL, kInitControl, "k", "kxx", set, k, nullptr),                             \
        row(name ".a", RL, kInitAudio, "a", "kxx", set, nullptr, a)

}  // namespace

extern "C" const OpcodeEntry power_rows[] = {
    PARENT("pow"),
    row("pow.i", PW, kInitOnly, "i", "iip", ipow, nullptr, nullptr),
    row("pow.k", PW, kControlOnly, "k", "kkp", nullptr, ipow, nullptr),
    row("pow.a", PW, kAudioOnly, "a", "akp", nullptr, nullptr, apow),
    row("seed", sizeof(SeedState), kInitOnly, "", "i", seedrand, nullptr, nullptr),
    RANDOM("unirand", "k", ikuniform, auniform),
    RANDOM("linrand", "k", iklinear, alinear),
    RANDOM("trirand", "k", iktrian, atrian),
    RANDOM("exprand", "k", ikexp, aexp),
    RANDOM("bexprnd", "k", ikbiexp, abiexp),
    RANDOM("gauss", "k", ikgaus, agaus),
    RANDOM("cauchy", "k", ikcauchy, acauchy),
    RANDOM("pcauchy", "k", ikpcauchy, apcauchy),
    RANDOM("betarand", "kkk", ikbeta, abeta),
    RANDOM("weibull", "kk", ikweib, aweib),
    RANDOM("poisson", "k", ikpoiss, apoiss),
    RANDOM_LINE("exprandi", iexprndi, exprndiset, kexprndi, aexprndi),
    RANDOM_LINE("gaussi", igaussi, gaussiset, kgaussi, agaussi),
    RANDOM_LINE("cauchyi", icauchyi, cauchyiset, kcauchyi, acauchyi),
    quarel::kEndOfRows,
};
