// The multi-pole cascade: gains at the cutoff against each design's
// analytic value, every correction and refusal of its arguments, and the
// cascades kept bounded to the top of the band and past it.
#include "opcodes/filters/tests/filter_fixture.h"
#include "opcodes/filters/tests/band_edge_fixture.h"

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

}  // namespace
