// The multi-pole cascade: gains at the cutoff against each design's
// analytic value, every correction and refusal of its arguments, and the
// cascades kept bounded to the top of the band and past it.
#include "opcodes/filters/tests/filter_fixture.h"
#include "opcodes/filters/tests/band_edge_fixture.h"
#include "opcodes/filters/tests/sweep_fixture.h"

namespace {

using namespace filtertest;

constexpr double kSr = 8000.0;
constexpr int kKsmps = 16;

struct Env : sigtest::Engine {
    Env() : sigtest::Engine(kSr, kKsmps) {}
};

struct Design {
    MYFLT type, poles, kind, ripple = 1, atten = 1;
};

std::vector<Arg> args(MYFLT cutoff, const Design &d)
{
    return {sig(kKsmps), k(cutoff), k(d.type), k(d.poles), k(d.kind), k(d.ripple), k(d.atten), k(0)};
}

double gain(const Design &d, double cutoff, double hz)
{
    Env e;
    Op op(e, "clfilt", 1, args(static_cast<MYFLT>(cutoff), d));
    EXPECT_EQ(0, op.init());
    if (hz == 0 || hz == kSr / 2) {  // DC or Nyquist: a settled constant or alternation
        std::vector<MYFLT> y = op.run(16000, [hz](int n) { return hz == 0 || n % 2 == 0 ? 1.0 : -1.0; });
        return std::fabs(y.back());
    }
    return sine_gain(kSr, hz, [&](int n, auto x) { return op.run(n, x); }, 16000, 8000);
}

TEST(Clfilt, GainsAtTheCutoff)
{
    const double half = std::sqrt(0.5);
    const double ripple1 = std::pow(10.0, -1.0 / 20);  // Chebyshev I at 1 dB ripple
    const double ripple3 = std::pow(10.0, -3.0 / 20);
    const double stop60 = 1e-3, stop40 = 1e-2;         // Chebyshev II attenuation
    struct Case {
        Design d;
        double cutoff, hz, want;
    } cases[] = {
        {{0, 2, 0}, 1000, 1000, half},
        {{0, 8, 0}, 1000, 1000, half},
        {{0, 80, 0}, 1000, 1000, half},
        {{0, 8, 0}, 3920, 3920, half},           // just below where the cutoff is held
        {{1, 8, 0}, 3920, 3920, half},
        {{1, 8, 0}, 1000, 1000, half},
        {{0, 8, 0}, 1000, 0, 1.0},
        {{0, 6, 1}, 1000, 1000, ripple1},
        {{0, 6, 1}, 1000, 0, ripple1},           // even order: DC sits at the ripple floor
        {{1, 6, 1, 3}, 1000, 1000, ripple3},
        {{1, 6, 1, 3}, 1000, kSr / 2, ripple3},
        {{0, 4, 2}, 1000, 1000, stop60},         // default attenuation: -60 dB
        {{0, 4, 2}, 1000, 0, 1.0},
        {{1, 4, 2, 1, -40}, 1000, 1000, stop40},
        {{1, 4, 2, 1, -40}, 1000, kSr / 2, 1.0},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(c.want, gain(c.d, c.cutoff, c.hz), 0.01 * c.want)
            << "type " << c.d.type << " poles " << c.d.poles << " kind " << c.d.kind << " at " << c.hz;
}

TEST(Clfilt, CutoffChangesAtPerformance)
{
    Env e;
    Op op(e, "clfilt", 1, args(500, {0, 4, 0}));
    ASSERT_EQ(0, op.init());
    op.in[1].v[0] = 1500;  // moves before the first period
    EXPECT_NEAR(std::sqrt(0.5), sine_gain(kSr, 1500, [&](int n, auto x) { return op.run(n, x); }), 5e-3);
}

TEST(Clfilt, ArgumentErrorsAndWarnings)
{
    struct Case {
        Design d;
        const char *error;    // init error, or null
        const char *warning;  // warning expected, or null
    } cases[] = {
        {{2, 4, 0}, "filter type not lowpass or highpass in clfilt", nullptr},
        {{0, 4, 4}, "filter kind, 4, out of range in clfilt", nullptr},
        {{0, 4, -1}, "filter kind, -1, out of range in clfilt", nullptr},
        {{0, 81, 0}, "number of poles, 81.000000, out of range in clfilt", nullptr},
        {{0, 0.5f, 0}, "number of poles, 0.500000, out of range in clfilt", nullptr},
        {{0, 4, 3}, "Lowpass Elliptical not implemented yet. Sorry!", nullptr},
        {{1, 4, 3}, "Highpass Elliptical not implemented yet. Sorry!", nullptr},
        {{0, 3, 0}, nullptr, "odd number of poles chosen in clfilt, rounded to 4"},
        {{0, 5.5f, 0}, nullptr, "odd number of poles chosen in clfilt, rounded to 6"},
        {{0, 4, 1, -2}, nullptr, "passband ripple must be positive in clfilt. Set to 2.000000"},
        {{0, 4, 1, 0}, nullptr, "passband ripple must be non-zero in clfilt. Set to 1.000000"},
        {{0, 4, 2, 1, 0}, nullptr, "stopband attenuation must be non-zero in clfilt. Set to -60.000000"},
        {{0, 4, 2, 1, 60}, nullptr, "stopband attenuation must be negative in clfilt. Set to -60.000000"},
        {{0, 4, 2, 1, 1}, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        Env e;
        Op op(e, "clfilt", 1, args(1000, c.d));
        int r = op.init();
        if (c.error) {
            EXPECT_NE(0, r);
            ASSERT_EQ(1u, e.errors.size()) << c.error;
            EXPECT_EQ(std::string("INIT: ") + c.error, e.errors[0]);
        }
        else {
            EXPECT_EQ(0, r);
            EXPECT_TRUE(e.errors.empty());
        }
        if (c.warning)
            EXPECT_NE(std::string::npos, e.messages.find(c.warning)) << e.messages;
        else if (!c.error)
            EXPECT_EQ(std::string::npos, e.messages.find("clfilt")) << e.messages;
    }
    // The corrected values are the ones used: 60 dB acts as -60 dB.
    EXPECT_NEAR(gain({0, 4, 2, 1, -60}, 1000, 1000), gain({0, 4, 2, 1, 60}, 1000, 1000), 1e-6);
}

// ---- bounded to the top of the band, and back from past it ----

using bandedge::Case;

std::vector<Case> cascades(std::vector<MYFLT> poles)
{
    std::vector<Case> v;
    for (MYFLT type : {0.0f, 1.0f})
        for (MYFLT kind : {0.0f, 1.0f, 2.0f})
            for (MYFLT n : poles)
                v.push_back({"clfilt type " + std::to_string(type) + " kind " + std::to_string(kind) +
                                 " poles " + std::to_string(n),
                             "clfilt", {0, type, n, kind, 1, 1, 0}, 1, 7});
    return v;
}

TEST(Runaway, CascadesStayBoundedToTheTopOfTheBand)
{
    const std::string failures = bandedge::grid_failures(cascades({2, 8, 80}), 0.1);
    EXPECT_TRUE(failures.empty()) << failures;
}

TEST(Runaway, CascadesComeBackFromPastTheBand)
{
    bandedge::expect_recovery(cascades({8}));
}

TEST(Runaway, CascadesSoundAgainAfterANanSample)
{
    bandedge::expect_nan_recovery(cascades({8}));
}

// The cascade of the design formulas in double precision, from rest: the
// prototype's poles (and Chebyshev II zeros) through the tangent-prewarped
// bilinear transform.
std::vector<double> designed(const Design &d, double cutoff, double sr, const std::vector<double> &x)
{
    const double pi = std::numbers::pi, T = std::tan(pi * cutoff / sr), C = 1 / T;
    const int S = static_cast<int>(d.poles) / 2;
    const bool low = d.type == 0, cot = low != (d.kind == 2);
    const double L = cot ? C : T;
    double eps = 0, u = 0;
    if (d.kind == 1)
        eps = std::sqrt(std::pow(10.0, d.ripple / 10.0) - 1);
    if (d.kind == 2)
        eps = std::sqrt(1 / (std::pow(10.0, 60 / 10.0) - 1));
    if (d.kind > 0)
        u = std::log(std::sqrt(1 / (eps * eps) + 1) + 1 / eps) * (0.5 / S);
    std::vector<double> y = x;
    for (int j = 0; j < S; j++) {
        const double phi = ((j + 0.5) / (2.0 * S) + 0.5) * pi;
        const double a = std::cos(phi) * (d.kind ? std::sinh(u) : 1), b = std::sin(phi) * (d.kind ? std::cosh(u) : 1);
        const double P = a * a + b * b, sign = low ? 1 : -1;
        double b0 = 1, b1 = 2 * sign, b2 = 1;
        if (d.kind == 1) {
            const double g = j == 0 ? P / std::sqrt(eps * eps + 1) : P;
            b0 = g, b1 = 2 * sign * g, b2 = g;
        }
        if (d.kind == 2) {
            const double c = std::cos((j + 0.5) * pi / (2.0 * S)), delta = c * c;
            b0 = b2 = delta + L * L, b1 = 2 * sign * (L * L - delta);
        }
        const double a0 = (L - 2 * a) * L + P, a1 = cot ? 2 * (P - L * L) : 2 * (L * L - P), a2 = (2 * a + L) * L + P;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double &v : y) {
            const double out = (b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
            x2 = x1, x1 = v, y2 = y1, y1 = out, v = out;
        }
    }
    return y;
}

TEST(Clfilt, CascadesFollowTheirDesignFormulas)
{
    constexpr double sr = 44100;
    struct Case {
        Design d;
        double cutoff;
    } cases[] = {
        {{0, 2, 0}, 3000},   {{0, 8, 0}, 0.4 * sr}, {{1, 8, 0}, 2000},  {{0, 6, 1}, 5000},
        {{1, 4, 1, 3}, 0.3 * sr}, {{0, 8, 2}, 4000}, {{1, 6, 2}, 0.35 * sr},
    };
    for (const Case &c : cases) {
        std::vector<double> x(4096);
        for (size_t i = 0; i < x.size(); i++)
            x[i] = static_cast<MYFLT>(0.5 * sigtest::noise(static_cast<int>(i)));
        const std::vector<double> want = designed(c.d, c.cutoff, sr, x);
        sigtest::Engine e(sr, kKsmps);
        Op op(e, "clfilt", 1, args(static_cast<MYFLT>(c.cutoff), c.d));
        ASSERT_EQ(0, op.init());
        const std::vector<MYFLT> got = op.run(static_cast<int>(x.size()), [&](int n) { return x[static_cast<size_t>(n)]; });
        double scale = 0, err = 0;
        for (size_t i = 0; i < want.size(); i++) {
            scale = std::max(scale, std::fabs(want[i]));
            err = std::max(err, std::fabs(want[i] - got[i]));
        }
        EXPECT_LT(err, 1e-4 * scale) << "type " << c.d.type << " kind " << c.d.kind << " poles " << c.d.poles
                                     << " at " << c.cutoff;
    }
}

// Up to 0.45 sr the cascades are their designs (the hold begins at 0.495
// sr): the low-passes' levels rise as a plain low-pass's, the high-passes'
// fall, and every one's brightness rises with its cutoff. (A Chebyshev II
// low-pass of 2 poles, whose passband ends far below the cutoff it is given,
// at the stopband, rises faster: its passband follows the tangent.)
TEST(Clfilt, SweepsToTheTopOfTheBandKeepLevelAndBrightness)
{
    std::vector<Case> v;
    for (const Case &c : cascades({2, 8}))
        if (c.controls[2] == 8 || c.controls[3] < 2)
            v.push_back(c);
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (const Case &c : v)
            EXPECT_EQ("", sweep::failures(c, sr)) << c.label;
}

}  // namespace
