// Butterworth sections: gains of rendered sines against the prewarped
// analogue design, the pass-through and silent cases, the denormal guard,
// and the sections kept bounded to the top of the band and past it.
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

double gain(const char *name, std::vector<MYFLT> freqs, double hz)
{
    Env e;
    std::vector<Arg> args = {sig(kKsmps)};
    for (MYFLT f : freqs)
        args.push_back(k(f));
    args.push_back(k(0));
    Op op(e, name, 1, args);
    EXPECT_EQ(0, op.init());
    return sine_gain(kSr, hz, [&](int n, auto x) { return op.run(n, x); });
}

TEST(Butterworth, GainsMatchTheBilinearDesign)
{
    const double pi = std::numbers::pi;
    auto t = [&](double f) { return std::tan(pi * f / kSr); };
    // |H|^2 of the prewarped second-order prototype.
    auto lp = [&](double f, double fc) { return 1 / std::sqrt(1 + std::pow(t(f) / t(fc), 4)); };
    auto hp = [&](double f, double fc) { return 1 / std::sqrt(1 + std::pow(t(fc) / t(f), 4)); };
    struct Case {
        const char *name;
        double fc, hz, want;
    } cases[] = {
        {"butterlp", 1000, 1000, std::sqrt(0.5)}, {"butlp", 1000, 500, lp(500, 1000)},
        {"butterlp", 500, 2000, lp(2000, 500)},   {"butterhp", 1000, 1000, std::sqrt(0.5)},
        {"buthp", 1000, 250, hp(250, 1000)},      {"butterhp", 300, 3000, hp(3000, 300)},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(c.want, gain(c.name, {static_cast<MYFLT>(c.fc)}, c.hz), 2e-3)
            << c.name << " fc " << c.fc << " at " << c.hz;
}

TEST(Butterworth, BandFiltersAtAndAwayFromTheCentre)
{
    const double pi = std::numbers::pi;
    // The band-pass design from its coefficients, evaluated analytically.
    auto bp = [&](double fc, double bw, double hz) {
        double c = 1 / std::tan(pi * bw / kSr), d = 2 * std::cos(2 * pi * fc / kSr);
        double c1 = 1 / (1 + c);
        return response({c1, 0, -c1}, {1, -c * d * c1, (c - 1) * c1}, 2 * pi * hz / kSr);
    };
    EXPECT_NEAR(1.0, gain("butterbp", {1000, 200}, 1000), 2e-3);
    EXPECT_NEAR(bp(1000, 200, 1500), gain("butbp", {1000, 200}, 1500), 2e-3);
    EXPECT_NEAR(0.0, gain("butterbr", {1000, 200}, 1000), 2e-3);
    EXPECT_NEAR(1.0, gain("butbr", {1000, 200}, 100), 2e-2);
}

TEST(Butterworth, NonPositiveFrequencyPassesOrSilences)
{
    struct Case {
        const char *name;
        std::vector<MYFLT> freqs;
        bool passes;
    } cases[] = {{"butterhp", {0}, true},       {"butterlp", {-5}, false},
                 {"butterbr", {1000, 0}, true}, {"butterbp", {1000, -1}, false}};
    for (const Case &c : cases) {
        Env e;
        std::vector<Arg> args = {sig(kKsmps)};
        for (MYFLT f : c.freqs)
            args.push_back(k(f));
        args.push_back(k(0));
        Op op(e, c.name, 1, args);
        ASSERT_EQ(0, op.init());
        auto x = [](int n) { return std::sin(n * 0.3) + 0.25; };
        std::vector<MYFLT> y = op.run(64, x);
        for (int n = 0; n < 64; n++)
            ASSERT_EQ(c.passes ? static_cast<MYFLT>(x(n)) : 0.0f, y[static_cast<size_t>(n)])
                << c.name << " at " << n;
    }
}

// The record as laid out after the header and the argument pointers.
struct LowpassRecord {
    OpcodeInstanceHeader h;
    MYFLT *args[4];
    MYFLT freq;
    double c[5], w1, w2;
};

TEST(Butterworth, DecayEndsAtExactZero)
{
    Env e;
    Op op(e, "butterlp", 1, {sig(kKsmps), k(1000), k(0)});
    ASSERT_EQ(0, op.init());
    op.run(1104, [](int n) { return n < 16 ? 30000.0 : 0.0; });
    // The poles lie at radius 0.58: without the guard the state would still
    // be about 1e-240 here; with it, it is exactly zero.
    const auto *r = static_cast<const LowpassRecord *>(op.data());
    EXPECT_EQ(0.0, r->w1);
    EXPECT_EQ(0.0, r->w2);
}

TEST(Butterworth, SkipKeepsStateAndAliasesAgree)
{
    Env e;
    auto x = [](int n) { return std::sin(n * 0.7); };
    auto later = [&](int n) { return x(n + 64); };
    Op whole(e, "butterhp", 1, {sig(kKsmps), k(700), k(0)});
    ASSERT_EQ(0, whole.init());
    std::vector<MYFLT> first = whole.run(64, x), rest = whole.run(32, later);
    Op alias(e, "buthp", 1, {sig(kKsmps), k(700), k(0)});
    ASSERT_EQ(0, alias.init());
    EXPECT_EQ(first, alias.run(64, x));
    // A reused instance with the skip switch set continues the old state;
    // with it clear it starts from rest.
    alias.in.back().v[0] = 1;
    ASSERT_EQ(0, alias.init());
    EXPECT_EQ(rest, alias.run(32, later));
    Op fresh(e, "buthp", 1, {sig(kKsmps), k(700), k(0)});
    ASSERT_EQ(0, fresh.init());
    alias.in.back().v[0] = 0;
    ASSERT_EQ(0, alias.init());
    EXPECT_EQ(fresh.run(32, later), alias.run(32, later));
}

// ---- bounded to the top of the band, and back from past it ----

using bandedge::Case;

// Band filters at the centre given, or with the bandwidth as the frequency
// moved (centre 1 kHz).
std::vector<Case> butterworth(std::vector<MYFLT> bands)
{
    std::vector<Case> v = {
        {"butterlp", "butterlp", {0, 0}, 1, 2},
        {"butterhp", "butterhp", {0, 0}, 1, 2},
    };
    for (const char *name : {"butterbp", "butterbr"}) {
        for (MYFLT bw : bands)
            v.push_back({std::string(name) + " bandwidth " + std::to_string(bw), name, {0, bw, 0}, 1, 3});
        v.push_back({std::string(name) + " moving its bandwidth", name, {1000, 0, 0}, 2, 3});
    }
    return v;
}

TEST(Runaway, ButterworthStaysBoundedToTheTopOfTheBand)
{
    const std::string failures = bandedge::grid_failures(butterworth({10, 1000}), 0.1);
    EXPECT_TRUE(failures.empty()) << failures;
}

TEST(Runaway, ButterworthComesBackFromPastTheBand)
{
    bandedge::expect_recovery(butterworth({200}));
}

TEST(Runaway, ButterworthSoundsAgainAfterANanSample)
{
    bandedge::expect_nan_recovery(butterworth({200}));
}

// Below the hold at 0.99 of Nyquist the designs are the ones they were.
TEST(Runaway, DesignsBelowTheHoldAreUnchanged)
{
    constexpr double sr = 44100, f = 0.49 * sr;
    const double pi = std::numbers::pi, r2 = std::sqrt(2.0);
    const double lc = 1 / std::tan(pi * f / sr), lc1 = 1 / (1 + r2 * lc + lc * lc);
    const double bc = 1 / std::tan(pi * f / sr), bd = 2 * std::cos(2 * pi * 1000 / sr), bc1 = 1 / (1 + bc);
    const double hc = std::tan(pi * 2000 / sr), hc1 = 1 / (1 + r2 * hc + hc * hc);
    const double rc = std::tan(pi * 300 / sr), rd = 2 * std::cos(2 * pi * 5000 / sr), rc1 = 1 / (1 + rc);
    struct Row {
        const char *name;
        std::vector<MYFLT> controls;
        double c[5];
    } rows[] = {
        {"butterlp", {static_cast<MYFLT>(f), 0},
         {lc1, 2 * lc1, lc1, 2 * (1 - lc * lc) * lc1, (1 - r2 * lc + lc * lc) * lc1}},
        {"butterbp", {1000, static_cast<MYFLT>(f), 0}, {bc1, 0, -bc1, -bc * bd * bc1, (bc - 1) * bc1}},
        {"buthp", {2000, 0}, {hc1, -2 * hc1, hc1, 2 * (hc * hc - 1) * hc1, (1 - r2 * hc + hc * hc) * hc1}},
        {"butbr", {5000, 300, 0}, {rc1, -rd * rc1, rc1, -rd * rc1, (1 - rc) * rc1}},
    };
    for (const Row &r : rows) {
        sigtest::Engine e(sr, bandedge::kKsmps);
        std::vector<Arg> args = {sig(bandedge::kKsmps)};
        for (MYFLT c : r.controls)
            args.push_back(k(c));
        Op op(e, r.name, 1, args);
        ASSERT_EQ(0, op.init());
        auto x = [](int n) { return 0.3 * sigtest::noise(n); };
        std::vector<MYFLT> y = op.run(4096, x);
        double w1 = 0, w2 = 0;
        for (int n = 0; n < 4096; n++) {
            const double t = x(n) - r.c[3] * w1 - r.c[4] * w2;
            const double want = r.c[0] * t + r.c[1] * w1 + r.c[2] * w2;
            w2 = w1, w1 = t;
            ASSERT_NEAR(want, y[static_cast<size_t>(n)], 1e-5 * (1 + std::fabs(want)))
                << r.name << " at " << n;
        }
    }
}

// Up to 0.45 sr the designs are their own (the hold begins at 0.495 sr):
// the low-pass's level rises as a plain low-pass's, the high-pass's falls,
// and the brightness of every one rises with its frequency.
TEST(Butterworth, SweepsToTheTopOfTheBandKeepLevelAndBrightness)
{
    const Case cases[] = {
        {"butterlp", "butterlp", {0, 0}, 1},
        {"butterhp", "butterhp", {0, 0}, 1},
        {"butterbp centre", "butterbp", {0, 200, 0}, 1},
        {"butterbp bandwidth", "butterbp", {1000, 0, 0}, 2},
        {"butterbr bandwidth", "butterbr", {1000, 0, 0}, 2},
    };
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (const Case &c : cases)
            EXPECT_EQ("", sweep::failures(c, sr)) << c.label;
}

}  // namespace
