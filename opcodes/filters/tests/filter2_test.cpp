// The general IIR/FIR filter by its impulse responses, its order checks, and
// the pole-warping filter against the general one with the moved poles; and
// both past a NaN input.
#include "opcodes/filters/tests/filter_fixture.h"
#include "opcodes/filters/tests/band_edge_fixture.h"

namespace {

using namespace filtertest;

constexpr double kSr = 8000.0;
constexpr int kKsmps = 16;

struct Env : sigtest::Engine {
    Env() : sigtest::Engine(kSr, kKsmps) {}
};

std::vector<Arg> coefficient_args(std::vector<Arg> head, int M, int N, const std::vector<double> &c)
{
    head.push_back(k(static_cast<MYFLT>(M)));
    head.push_back(k(static_cast<MYFLT>(N)));
    for (double v : c)
        head.push_back(k(static_cast<MYFLT>(v)));
    return head;
}

std::vector<MYFLT> filter2_impulse(int M, int N, const std::vector<double> &c, int n = 64)
{
    Env e;
    Op op(e, "filter2.a", 1, coefficient_args({sig(kKsmps)}, M, N, c));
    EXPECT_EQ(0, op.init());
    return op.run(n, impulse);
}

TEST(Filter2, ImpulseResponses)
{
    {
        std::vector<MYFLT> h = filter2_impulse(3, 2, {1, 2, 1, 0, 0});
        std::vector<MYFLT> want(64, 0.0f);
        want[0] = 1, want[1] = 2, want[2] = 1;
        EXPECT_EQ(want, h);
    }
    {
        std::vector<MYFLT> h = filter2_impulse(1, 0, {0.5});
        EXPECT_EQ(0.5f, h[0]);
        EXPECT_EQ(0.0f, h[1]);
    }
    {
        // Integrator: the impulse response is a step.
        for (MYFLT v : filter2_impulse(1, 1, {1, -1}))
            ASSERT_EQ(1.0f, v);
    }
    {
        const double r = 0.95, w = 0.4;
        std::vector<MYFLT> h = filter2_impulse(1, 2, {1, -2 * r * std::cos(w), r * r});
        for (int n = 0; n < 64; n++)
            ASSERT_NEAR(std::pow(r, n) * std::sin((n + 1) * w) / std::sin(w), h[n], 1e-5) << n;
    }
    {
        // Nine feed-forward taps share the ring with two feedback ones.
        std::vector<double> c = {1, 0, 0, 0, 0, 0, 0, 0, 0.5, 0.5, 0.5, 0};
        std::vector<MYFLT> h = filter2_impulse(10, 2, c, 16);
        // y = x + 0.5 x[n-8] + 0.5 x[n-9] - 0.5 y[n-1]
        std::vector<double> y(16);
        for (int n = 0; n < 16; n++)
            y[n] = impulse(n) + 0.5 * (n >= 8 ? impulse(n - 8) : 0) + 0.5 * (n >= 9 ? impulse(n - 9) : 0) -
                   0.5 * (n ? y[n - 1] : 0);
        for (int n = 0; n < 16; n++)
            ASSERT_NEAR(y[n], h[n], 1e-6) << n;
    }
}

TEST(Filter2, ControlRateFiltersOneValuePerPeriod)
{
    Env e;
    Op op(e, "filter2.k", 1, coefficient_args({k(0)}, 2, 0, {1, 1}));
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> y;
    for (MYFLT v : {1.0f, 2.0f, 4.0f}) {
        op.in[0].v[0] = v;
        ASSERT_EQ(0, op.perf());
        y.push_back(op.out[0][0]);
    }
    EXPECT_EQ((std::vector<MYFLT>{1, 3, 6}), y);
}

TEST(Filter2, OrderChecks)
{
    const char *bounds = "INIT: Filter order out of bounds: (1 <= nb < 51, 0 <= na <= 50)";
    struct Case {
        const char *name;
        int M, N, given;
        std::string error;  // empty: accepted
    } cases[] = {
        {"filter2.a", 0, 1, 1, bounds},
        {"filter2.a", 52, 0, 52, bounds},
        {"filter2.a", 1, 51, 52, bounds},
        {"filter2.a", 1, -1, 1, bounds},
        {"filter2.a", 51, 50, 101, ""},
        {"filter2.a", 3, 2, 3, "INIT: filter2: 5 coefficients needed, 3 given"},
        {"zfilter2", 2, 2, 1, "INIT: zfilter2: 4 coefficients needed, 1 given"},
        {"zfilter2", 0, 2, 2, bounds},
    };
    for (const Case &c : cases) {
        Env e;
        std::vector<double> coefs(static_cast<size_t>(c.given), 0.0);
        if (c.given)
            coefs[0] = 1;
        bool z = c.name[0] == 'z';
        std::vector<Arg> head = z ? std::vector<Arg>{sig(kKsmps), k(0), k(0)} : std::vector<Arg>{sig(kKsmps)};
        Op op(e, c.name, 1, coefficient_args(head, c.M, c.N, coefs));
        int r = op.init();
        if (c.error.empty()) {
            EXPECT_EQ(0, r) << c.M << " " << c.N;
            EXPECT_TRUE(e.errors.empty());
        }
        else {
            EXPECT_NE(0, r);
            ASSERT_EQ(1u, e.errors.size()) << c.M << " " << c.N;
            EXPECT_EQ(c.error, e.errors[0]);
        }
    }
}

// Feedback coefficients a1 .. aN of the product of (1 - p z^-1) over the
// poles (conjugate pairs given once, by radius and angle).
std::vector<double> feedback(std::vector<double> real, std::vector<std::pair<double, double>> pairs)
{
    std::vector<double> a = {1};
    auto times = [&a](std::vector<double> f) {
        std::vector<double> r(a.size() + f.size() - 1, 0.0);
        for (size_t i = 0; i < a.size(); i++)
            for (size_t j = 0; j < f.size(); j++)
                r[i + j] += a[i] * f[j];
        a = r;
    };
    for (double p : real)
        times({1, -p});
    for (auto [r, w] : pairs)
        times({1, -2 * r * std::cos(w), r * r});
    a.erase(a.begin());
    return a;
}

TEST(Zfilter2, WarpsMoveTheComplexPoles)
{
    const double p = 0.5, r = 0.9, w = 0.6;
    const std::vector<double> b = {1, 0.3};
    auto with = [&b](const std::vector<double> &a) {
        std::vector<double> c = b;
        c.insert(c.end(), a.begin(), a.end());
        return c;
    };
    const std::vector<double> start = feedback({p}, {{r, w}});
    const double top = w;  // the largest angle among the roots
    struct Case {
        double kd, kf;
        std::vector<double> moved;
    } cases[] = {
        {0, 0, start},
        {-1, 0, feedback({p, 0, 0}, {})},
        {-0.5, 0, feedback({p}, {{r * 0.5, w}})},
        {1, 0, feedback({p}, {{1.0, w}})},
        {0, -1, feedback({p, r, r}, {})},
        {0, 0.5, feedback({p}, {{r, w * (0.5 * (1 - top / std::numbers::pi) + 1)}})},
        {2, 2, start},  // outside the range: no warp
    };
    for (const Case &c : cases) {
        Env e;
        Op op(e, "zfilter2", 1,
              coefficient_args({sig(kKsmps), k(static_cast<MYFLT>(c.kd)), k(static_cast<MYFLT>(c.kf))}, 2, 3, with(start)));
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> h = op.run(128, impulse);
        std::vector<MYFLT> want = filter2_impulse(2, 3, with(c.moved), 128);
        for (int n = 0; n < 128; n++)
            ASSERT_NEAR(want[n], h[n], 1e-4 * (1 + std::fabs(want[n]))) << "kd " << c.kd << " kf " << c.kf << " at " << n;
    }
}

TEST(Zfilter2, RealPolesIgnoreTheWarpsAndHighOrdersWork)
{
    Env e;
    Op op(e, "zfilter2", 1, coefficient_args({sig(kKsmps), k(1), k(1)}, 1, 1, {1, -0.8}));
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> h = op.run(32, impulse);
    for (int n = 0; n < 32; n++)
        ASSERT_NEAR(std::pow(0.8, n), h[n], 1e-6);
    // 25 pole pairs spread in angle: found, and with no warp re-expanded
    // into the same filter.
    std::vector<std::pair<double, double>> pairs;
    for (int i = 0; i < 25; i++)
        pairs.push_back({0.5 + 0.015 * i, 0.1 + 0.12 * i});
    std::vector<double> a = feedback({}, pairs), c = {1};
    c.insert(c.end(), a.begin(), a.end());
    Op big(e, "zfilter2", 1, coefficient_args({sig(kKsmps), k(0), k(0)}, 1, 50, c));
    ASSERT_EQ(0, big.init());
    std::vector<MYFLT> hz = big.run(64, impulse), hf = filter2_impulse(1, 50, c, 64);
    for (int n = 0; n < 64; n++)
        ASSERT_NEAR(hf[n], hz[n], 1e-3 * (1 + std::fabs(hf[n]))) << n;
}

// A NaN sample reaches the ring of every form; the next period clears it.
TEST(Filter2, SoundsAgainAfterANanSample)
{
    const MYFLT r = 0.95f, w = 0.4f;
    std::vector<MYFLT> c = {2, 2, 1, 0.5f, -2 * r * std::cos(w), r * r};  // M, N, b0, b1, a1, a2
    std::vector<MYFLT> warped = {0.5f, 0.2f};
    warped.insert(warped.end(), c.begin(), c.end());
    bandedge::expect_nan_recovery({
        {"filter2.a", "filter2.a", c, 0},
        {"filter2.k", "filter2.k", c, 0, -1, 0},
        {"zfilter2", "zfilter2", warped, 0},
    });
}

}  // namespace
