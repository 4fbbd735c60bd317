// Resonant low-passes and their cascades, the ladder, state-variable and
// formant filters, resonators, the Hilbert transformer and the phasers.
#include "opcodes/filters/tests/filter_fixture.h"
#include "opcodes/filters/tests/runaway_fixture.h"

#include <limits>
#include <memory>

namespace {

using namespace filtertest;

constexpr double kSr = 8000.0;
constexpr int kKsmps = 16;

struct Env : sigtest::Engine {
    Env() : sigtest::Engine(kSr, kKsmps) {}
};

double noise(int n) { return std::sin(n * 1.3) * std::cos(n * 0.17) + 0.3 * std::sin(n * 2.9); }
double one(int) { return 1.0; }

TEST(Lowres, UnitGainAtDc)
{
    struct Case {
        const char *name;
        std::vector<Arg> rest;  // after the input
    } cases[] = {
        {"lowres", {k(40), k(5), k(0)}},
        {"lowresx", {k(40), k(5), k(3), k(0)}},
        {"vlowres", {k(40), k(5), k(4), k(0.5f)}},
        // Past the top of the band the held sections still pass DC at 1.
        {"lowres", {k(20000), k(5), k(0)}},
        {"lowresx", {k(20000), k(0.5f), k(3), k(0)}},
        {"vlowres", {k(3000), k(0.5f), k(4), k(8)}},
    };
    for (const Case &c : cases) {
        Env e;
        std::vector<Arg> args = {sig(kKsmps)};
        args.insert(args.end(), c.rest.begin(), c.rest.end());
        Op op(e, c.name, 1, args);
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> y = op.run(16000, one);
        EXPECT_NEAR(1.0, y.back(), 1e-3) << c.name;
    }
}

TEST(Lowres, SectionCounts)
{
    auto out = [](const char *name, MYFLT count, MYFLT spread) {
        Env e;
        Op op(e, name, 1, {sig(kKsmps), k(60), k(3), k(count), k(spread)});
        EXPECT_EQ(0, op.init());
        return op.run(256, noise);
    };
    // No count means 4; a spread of 0 makes vlowres n equal sections.
    EXPECT_EQ(out("lowresx", 0, 0), out("lowresx", 4, 0));
    EXPECT_EQ(out("vlowres", 0, 0), out("vlowres", 4, 0));
    std::vector<MYFLT> x = out("lowresx", 4, 0), v = out("vlowres", 4, 0);
    for (size_t n = 0; n < x.size(); n++)
        ASSERT_NEAR(x[n], v[n], 1e-4 * (1 + std::fabs(x[n])));
    for (const char *name : {"lowresx", "vlowres"}) {
        Env e;
        Op op(e, name, 1, {sig(kKsmps), k(60), k(3), k(11), k(0)});
        EXPECT_NE(0, op.init());
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: illegal order num. (min 1, max 10)", e.errors[0]) << name;
    }
}

// Up to a resonance peak near the top of the band, where the cut-off value
// starts to be held, the section is the one of its formulas.
TEST(Lowres, FollowsItsSectionEquation)
{
    struct Case {
        double c, r;
    } cases[] = {{30, 4}, {2700, 10}, {4400, 0.5}};
    for (const Case &cs : cases) {
        const double c = cs.c, r = cs.r;
        const double b = 10 / (std::sqrt(c) * r) - 1, kk = 1000 / c;
        const double c1 = 2 * kk + b, c2 = 1 / (b + 1 + kk);
        Env e;
        Op op(e, "lowres", 1, {sig(kKsmps), k(static_cast<MYFLT>(c)), k(static_cast<MYFLT>(r)), k(0)});
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> y = op.run(256, noise);
        double y1 = 0, y2 = 0;
        for (int n = 0; n < 256; n++) {
            double want = (c1 * y1 - kk * y2 + static_cast<MYFLT>(noise(n))) * c2;
            y2 = y1;
            y1 = want;
            ASSERT_NEAR(want, y[n], 1e-6 * (1 + std::fabs(want))) << c << " sample " << n;
        }
    }
}

// A cut-off value or resonance of 0 or below makes no section: the period is
// silent and the filter goes on afterwards as though it had not happened.
TEST(Lowres, NoSectionIsSilentAndLeavesTheStateAlone)
{
    struct Case {
        const char *name;
        MYFLT res, count;  // count: sections of lowresx, vlowres
        size_t arg;        // 1 cut-off, 2 resonance
        MYFLT value;
    } cases[] = {
        {"lowres", 3, 0, 1, 0}, {"lowres", 3, 0, 1, -500}, {"lowres", 3, 0, 2, 0},
        {"lowresx", 2, 3, 1, -500}, {"lowresx", 2, 3, 2, -1}, {"vlowres", 2, 3, 1, std::nanf("")},
    };
    for (const Case &c : cases) {
        auto make = [&](Env &e) {
            std::vector<Arg> args = {sig(kKsmps), k(60), k(c.res)};
            if (c.count > 0)
                args.push_back(k(c.count));
            args.push_back(k(0));
            return std::make_unique<Op>(e, c.name, 1, args);
        };
        Env e;
        auto plain = make(e), skipped = make(e);
        ASSERT_EQ(0, plain->init());
        ASSERT_EQ(0, skipped->init());
        EXPECT_EQ(plain->run(64, noise), skipped->run(64, noise));
        skipped->in[c.arg].v[0] = c.value;
        for (MYFLT v : skipped->run(kKsmps, noise))
            ASSERT_EQ(0.0f, v) << c.name << " " << c.value;
        skipped->in[c.arg].v[0] = c.arg == 1 ? 60 : c.res;
        auto later = [](int n) { return noise(n + 64); };
        EXPECT_EQ(plain->run(128, later), skipped->run(128, later)) << c.name << " " << c.value;
    }
}

TEST(Moogladder, NegativeResonanceActsAsZeroAndStateIsKept)
{
    Env e;
    auto x = [](int n) { return 10000 * noise(n); };
    Op a(e, "moogladder", 1, {sig(kKsmps), k(1200), k(-0.5f), k(1)});
    Op b(e, "moogladder", 1, {sig(kKsmps), k(1200), k(0), k(1)});
    ASSERT_EQ(0, a.init());
    ASSERT_EQ(0, b.init());
    std::vector<MYFLT> y = a.run(256, x);
    EXPECT_EQ(y, b.run(256, x));
    // Low-pass: a constant passes at unit gain.
    Op dc(e, "moogladder", 1, {sig(kKsmps), k(1200), k(0), k(1)});
    ASSERT_EQ(0, dc.init());
    EXPECT_NEAR(1000.0, dc.run(8000, [](int) { return 1000.0; }).back(), 5.0);
    // With the switch at its default a reused instance keeps ringing.
    ASSERT_EQ(0, dc.init());
    EXPECT_NEAR(1000.0, dc.run(16, [](int) { return 0.0; })[0], 50.0);
    dc.in.back().v[0] = 0;
    ASSERT_EQ(0, dc.init());
    EXPECT_EQ(0.0f, dc.run(16, [](int) { return 0.0; })[0]);
}

TEST(Statevar, OutputsAddUpAndLowPassesDc)
{
    for (MYFLT os : {0.0f, 3.0f, 2.0f}) {
        Env e;
        Op op(e, "statevar", 4, {sig(kKsmps), k(500), k(2), k(os), k(0)});
        ASSERT_EQ(0, op.init());
        auto y = op.run_all(4000, [](int n) { return 0.5 + noise(n); });
        for (size_t n = 0; n < y[0].size(); n++)
            ASSERT_NEAR(y[0][n] + y[1][n], y[3][n], 1e-5) << "band-reject = low + high";
        if (os == 0.0f) {
            Op three(e, "statevar", 4, {sig(kKsmps), k(500), k(2), k(3), k(0)});
            ASSERT_EQ(0, three.init());
            EXPECT_EQ(y[1], three.run(4000, [](int n) { return 0.5 + noise(n); }, 1));
        }
        Op dc(e, "statevar", 4, {sig(kKsmps), k(500), k(2), k(os), k(0)});
        ASSERT_EQ(0, dc.init());
        EXPECT_NEAR(1.0, dc.run(8000, one, 1).back(), 1e-3);
    }
}

TEST(Statevar, ZeroQActsAsTheLeastAboveIt)
{
    auto render = [](MYFLT Q) {
        Env e;
        Op op(e, "statevar", 4, {sig(kKsmps), k(500), k(Q), k(0), k(0)});
        EXPECT_EQ(0, op.init());
        return op.run_all(512, noise);
    };
    const auto y = render(0);
    EXPECT_EQ(render(std::numeric_limits<MYFLT>::denorm_min()), y);
    for (const std::vector<MYFLT> &o : y)
        EXPECT_LT(sigtest::peak(o), 10.0);
}

// Where 2 sin(pi f / (sr m)) exceeds 1/Q: bounded, passing low and high
// sines through their outputs, and ringing Q times at the centre.
TEST(Statevar, StaysBoundedPastTheOldLimit)
{
    constexpr double sr = 44100;
    struct Case {
        MYFLT hz, Q, os;
    } cases[] = {{1000, 30, 0}, {3000, 5, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz, Q " + std::to_string(c.Q));
        auto gain = [&](int output, double hz) {
            sigtest::Engine e(sr, 32);
            Op op(e, "statevar", 4, {sig(32), k(c.hz), k(c.Q), k(c.os), k(0)});
            EXPECT_EQ(0, op.init());
            return sine_gain(sr, hz, [&](int n, auto x) { return op.run(n, x, output); }, 8000, 44100);
        };
        EXPECT_NEAR(1.0, gain(1, 100), 0.03);   // low-pass
        EXPECT_LT(gain(0, 100), 0.05);          // high-pass
        EXPECT_NEAR(c.Q, gain(2, c.hz), 0.05 * c.Q);  // band-pass
        EXPECT_LT(gain(3, c.hz), 0.15);         // band-reject
        EXPECT_NEAR(1.0, gain(0, 10000), 0.1);
        EXPECT_LT(gain(1, 10000), 0.15);

        sigtest::Engine e(sr, 32);
        Op op(e, "statevar", 4, {sig(32), k(c.hz), k(c.Q), k(c.os), k(0)});
        ASSERT_EQ(0, op.init());
        for (const std::vector<MYFLT> &y : op.run_all(2 * 44100, noise))
            for (MYFLT v : y)
                ASSERT_LT(std::fabs(v), 4 * c.Q);
    }
}

TEST(Fofilter, EqualTimesAreSilentAndDecayShapesTheBurst)
{
    Env e;
    Op same(e, "fofilter", 1, {sig(kKsmps), k(500), k(0.01f), k(0.01f), k(0)});
    ASSERT_EQ(0, same.init());
    for (MYFLT v : same.run(256, impulse))
        ASSERT_EQ(0.0f, v);
    Op burst(e, "fofilter", 1, {sig(kKsmps), k(500), k(0.002f), k(0.02f), k(0)});
    ASSERT_EQ(0, burst.init());
    std::vector<MYFLT> y = burst.run(800, impulse);
    double early = 0, late = 0;
    for (int n = 0; n < 400; n++)
        (n < 200 ? early : late) += y[n] * y[n];
    EXPECT_GT(early, late);
    EXPECT_GT(late, 0.0);
}

TEST(Svfilter, ZeroQActsAsOne)
{
    Env e;
    Op a(e, "svfilter", 3, {sig(kKsmps), k(700), k(0), k(0)});
    Op b(e, "svfilter", 3, {sig(kKsmps), k(700), k(1), k(0)});
    ASSERT_EQ(0, a.init());
    ASSERT_EQ(0, b.init());
    auto ya = a.run_all(256, noise), yb = b.run_all(256, noise);
    EXPECT_EQ(ya, yb);
    // Low-pass output: unit gain at DC.
    Op dc(e, "svfilter", 3, {sig(kKsmps), k(700), k(1), k(0)});
    ASSERT_EQ(0, dc.init());
    EXPECT_NEAR(1.0, dc.run(8000, one).back(), 1e-3);
}

TEST(Hilbert, OutputsInQuadrature)
{
    const double sr = 44100;
    sigtest::Engine e(sr, 32);
    for (double hz : {200.0, 1000.0, 5000.0}) {
        Op op(e, "hilbert", 2, {sig(32)});
        ASSERT_EQ(0, op.init());
        const double w = 2 * std::numbers::pi * hz / sr;
        auto y = op.run_all(44100, [w](int n) { return std::sin(w * n); });
        // Phase of each output's projection over the last 22050 samples.
        double phase[2], amp[2];
        for (int o = 0; o < 2; o++) {
            double c = 0, s = 0;
            for (int n = 22050; n < 44100; n++) {
                c += y[o][n] * std::cos(w * n);
                s += y[o][n] * std::sin(w * n);
            }
            phase[o] = std::atan2(c, s);
            amp[o] = 2 * std::hypot(c, s) / 22050;
        }
        double d = std::remainder(phase[0] - phase[1], 2 * std::numbers::pi);
        EXPECT_NEAR(std::numbers::pi / 2, std::fabs(d), 0.02) << hz;
        EXPECT_NEAR(1.0, amp[0], 0.01);
        EXPECT_NEAR(1.0, amp[1], 0.01);
    }
}

TEST(Resonators, ScalingModesAndRejectedMode)
{
    const double pi = std::numbers::pi;
    const double cf = 1000, bw = 100;
    const double wc = 2 * pi * cf / kSr;
    for (const char *name : {"resonr", "resonz"}) {
        const bool z = name[5] == 'z';
        const double r = std::exp(-bw * pi / kSr);
        const std::vector<double> den = {1, -2 * r * std::cos(wc), r * r};
        for (int mode : {0, 1, 2}) {
            double scale;
            if (z)
                scale = mode == 1 ? (1 - r * r) / 2 : mode == 2 ? std::sqrt((1 - r * r) / 2) : 1;
            else
                scale = mode == 1 ? 1 - r : mode == 2 ? std::sqrt(1 - r) : 1;
            const std::vector<double> num = {scale, 0, -scale * (z ? 1 : r)};
            Env e;
            Op op(e, name, 1, {sig(kKsmps), k(static_cast<MYFLT>(cf)), k(static_cast<MYFLT>(bw)), k(static_cast<MYFLT>(mode)), k(0)});
            ASSERT_EQ(0, op.init());
            for (double hz : {cf, 600.0}) {
                double want = response(num, den, 2 * pi * hz / kSr);
                double got = sine_gain(kSr, hz, [&](int n, auto x) { return op.run(n, x); });
                EXPECT_NEAR(want, got, 3e-3 * want) << name << " mode " << mode << " at " << hz;
            }
            if (mode == 1)  // peak scaling: near unit gain at the centre
                EXPECT_NEAR(1.0, response(num, den, wc), 0.05);
        }
        Env e;
        Op op(e, name, 1, {sig(kKsmps), k(1000), k(100), k(3), k(0)});
        EXPECT_NE(0, op.init());
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: illegal reson iscl value, 3.000000", e.errors[0]);
    }
}

TEST(Lowpass2, GainsAtDcAndCutoff)
{
    const double pi = std::numbers::pi;
    const double fc = 800, Q = 5;
    const double ee = -pi / kSr * fc / Q;
    const double c1 = std::exp(ee) * 2 * std::cos(2 * pi * fc / kSr), c2 = std::exp(2 * ee);
    const double g = 1 - c1 + c2;
    Env e;
    Op op(e, "lowpass2", 1, {sig(kKsmps), k(static_cast<MYFLT>(fc)), k(static_cast<MYFLT>(Q)), k(0)});
    ASSERT_EQ(0, op.init());
    double got = sine_gain(kSr, fc, [&](int n, auto x) { return op.run(n, x); });
    EXPECT_NEAR(response({g}, {1, -c1, c2}, 2 * pi * fc / kSr), got, 1e-3 * got);
    Op dc(e, "lowpass2", 1, {sig(kKsmps), k(static_cast<MYFLT>(fc)), k(static_cast<MYFLT>(Q)), k(0)});
    ASSERT_EQ(0, dc.init());
    EXPECT_NEAR(1.0, dc.run(8000, one).back(), 1e-4);
}

TEST(Phasers, SectionsModesAndErrors)
{
    {
        // A negative section count runs no section: silence, no working memory.
        Env e;
        Op op(e, "phaser1", 1, {sig(kKsmps), k(500), k(-3), k(0.5f), k(0)});
        ASSERT_EQ(0, op.init());
        for (MYFLT v : op.run(64, noise))
            ASSERT_EQ(0.0f, v);
        Op op2(e, "phaser2", 1, {sig(kKsmps), k(500), k(2), k(-3), k(1), k(0.5f), k(0.5f)});
        ASSERT_EQ(0, op2.init());
        for (MYFLT v : op2.run(64, noise))
            ASSERT_EQ(0.0f, v);
    }
    {
        // phaser1 is all-pass: with no feedback a sine keeps its amplitude.
        Env e;
        Op op(e, "phaser1", 1, {sig(kKsmps), k(500), k(8), k(0), k(0)});
        ASSERT_EQ(0, op.init());
        EXPECT_NEAR(1.0, sine_gain(kSr, 1300, [&](int n, auto x) { return op.run(n, x); }), 1e-3);
    }
    {
        // Mode 0 spaces the notches as mode 2; negative values act as their size.
        Env e;
        auto run = [&](MYFLT base, MYFLT mode, MYFLT sep) {
            Op op(e, "phaser2", 1, {sig(kKsmps), k(base), k(3), k(4), k(mode), k(sep), k(0.3f)});
            EXPECT_EQ(0, op.init());
            return op.run(256, noise);
        };
        std::vector<MYFLT> two = run(300, 2, 1.5f);
        EXPECT_EQ(two, run(300, 0, 1.5f));
        EXPECT_EQ(two, run(-300, 2, -1.5f));
        EXPECT_NE(two, run(300, 1, 1.5f));
        Op bad(e, "phaser2", 1, {sig(kKsmps), k(300), k(3), k(4), k(3), k(1.5f), k(0.3f)});
        EXPECT_NE(0, bad.init());
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: Phaser mode must be either 1 or 2", e.errors[0]);
    }
}

// Heavily damped near the top of the band a real pole of the state-variable
// loop nears -1 and the filter shrieks at Nyquist. Just short of where the
// cutoff is held the outputs are those of the recurrence; where it is held
// the low-pass still passes DC at 1.
TEST(StateVariable, RecurrenceUpToTheHeldCutoff)
{
    constexpr double sr = 44100;
    struct Case {
        const char *name;
        MYFLT hz, Q;
        bool held;
    } cases[] = {{"svfilter", 6400, 0.707f, false}, {"statevar", 8600, 0.3f, false},
                 {"svfilter", 9000, 0.707f, true}, {"statevar", 12000, 0.3f, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.hz));
        const bool sv = std::string(c.name) == "svfilter";
        auto make = [&](sigtest::Engine &e) {
            std::vector<Arg> args = {sig(32), k(c.hz), k(c.Q), k(0)};
            if (!sv)
                args.push_back(k(0));
            return std::make_unique<Op>(e, c.name, sv ? 3 : 4, args);
        };
        sigtest::Engine e(sr, 32);
        auto op = make(e);
        ASSERT_EQ(0, op->init());
        auto y = op->run_all(2048, noise);
        if (c.held) {
            for (const std::vector<MYFLT> &o : y)
                EXPECT_LT(sigtest::peak(o), 100.0);
            auto dc = make(e);
            ASSERT_EQ(0, dc->init());
            EXPECT_NEAR(1.0, dc->run(4096, one, sv ? 0 : 1).back(), 1e-4);
            continue;
        }
        if (sv) {  // single precision, one pass: low, high, band
            const MYFLT f = 2.0f * static_cast<MYFLT>(std::sin(c.hz * std::numbers::pi / sr));
            const MYFLT q = 1.0f / c.Q;
            MYFLT b = 0, l = 0;
            for (size_t n = 0; n < y[0].size(); n++) {
                const MYFLT low = f * b + l, high = static_cast<MYFLT>(noise(static_cast<int>(n))) - low - q * b;
                b = f * high + b;
                l = low;
                ASSERT_NEAR(low, y[0][n], 1e-5 * (1 + std::fabs(low))) << n;
                ASSERT_NEAR(high, y[1][n], 1e-5 * (1 + std::fabs(high))) << n;
            }
        } else {  // three passes a sample: the low-pass moves first
            const double f = 2 * std::sin(c.hz * std::numbers::pi / sr / 3), q = 1.0 / c.Q;
            double bpd = 0, lpd = 0, lp = 0, hp = 0, bp = 0;
            for (size_t n = 0; n < y[0].size(); n++) {
                const double x = static_cast<MYFLT>(noise(static_cast<int>(n)));
                for (int j = 0; j < 3; j++) {
                    lp = bpd * f + lpd;
                    hp = x - q * bpd - lp;
                    bp = hp * f + bpd;
                    bpd = bp;
                    lpd = lp;
                }
                ASSERT_NEAR(hp, y[0][n], 1e-5 * (1 + std::fabs(hp))) << n;
                ASSERT_NEAR(lp, y[1][n], 1e-5 * (1 + std::fabs(lp))) << n;
            }
        }
    }
}

// A negative frequency gives the filter of its size, where the recurrences
// would otherwise grow.
TEST(Resonant, NegativeFrequencyActsAsItsSize)
{
    struct Case {
        const char *name;
        int outs;
        std::vector<Arg> rest;  // after the input and the frequency
    } cases[] = {
        {"svfilter", 3, {k(2), k(0)}},
        {"statevar", 4, {k(2), k(0), k(0)}},
        {"moogladder", 1, {k(0.6f), k(0)}},
        {"lowpass2", 1, {k(3), k(0)}},
    };
    for (const Case &c : cases) {
        auto render = [&](MYFLT hz) {
            Env e;
            std::vector<Arg> args = {sig(kKsmps), k(hz)};
            args.insert(args.end(), c.rest.begin(), c.rest.end());
            Op op(e, c.name, c.outs, args);
            EXPECT_EQ(0, op.init());
            return op.run_all(512, noise);
        };
        EXPECT_EQ(render(700), render(-700)) << c.name;
    }
}

// The resonant filters of this family, with the range of each one's
// resonance argument: Q from heavily damped to sharp, bandwidths from narrow
// to wide in each scaling mode, the ladder below self-oscillation (at 1 and
// above it rings on at a level its tanh sets), and for the cascades the
// resonances at which their sections, multiplying, stay below the bound in
// the ordinary band. The first setting is the one of the moments.
std::vector<runaway::Filter> resonant_filters()
{
    using runaway::Setting;
    constexpr int ks = runaway::kKsmps;
    auto a = [] { return sig(ks); };
    return {
        {"svfilter", 3, [=](double, MYFLT hz, const Setting &s) { return std::vector<Arg>{a(), k(hz), k(s[0]), k(s[1])}; },
         {{0.707f, 0}, {0.1f, 0}, {0.5f, 1}, {1, 0}, {5, 1}, {30, 0}}, {1}},
        {"statevar", 4, [=](double, MYFLT hz, const Setting &s) { return std::vector<Arg>{a(), k(hz), k(s[0]), k(s[1]), k(1)}; },
         {{0.707f, 0}, {0.1f, 0}, {0.3f, 0}, {0.3f, 1}, {0.707f, 1}, {5, 2}, {30, 0}}, {1}, 4},
        {"moogladder", 1, [=](double, MYFLT hz, const Setting &s) { return std::vector<Arg>{a(), k(hz), k(s[0]), k(1)}; },
         {{0.5f}, {0}, {0.9f}}, {1}, 3},
        {"fofilter", 1, [=](double, MYFLT hz, const Setting &s) { return std::vector<Arg>{a(), k(hz), k(s[0]), k(s[1]), k(1)}; },
         {{0.003f, 0.03f}, {0.0005f, 0.01f}, {0.003f, 0.5f}}, {1}, 4},
        {"lowres", 1, [=](double, MYFLT c, const Setting &s) { return std::vector<Arg>{a(), k(c), k(s[0]), k(0)}; },
         {{3}, {0.5f}, {20}}, {1}, 3},
        {"lowresx", 1, [=](double, MYFLT c, const Setting &s) { return std::vector<Arg>{a(), k(c), k(s[0]), k(s[1]), k(0)}; },
         {{0.5f, 4}, {1, 2}, {0.2f, 10}}, {1}, 4},
        {"vlowres", 1, [=](double, MYFLT c, const Setting &s) { return std::vector<Arg>{a(), k(c), k(s[0]), k(s[1]), k(s[2])}; },
         {{0.5f, 4, 0}, {0.5f, 4, 1}, {0.2f, 10, 0.5f}}, {1}},
        {"resonr", 1, [=](double, MYFLT hz, const Setting &s) { return std::vector<Arg>{a(), k(hz), k(s[0]), k(s[1]), k(0)}; },
         {{100, 1}, {10, 0}, {10, 2}, {1000, 0}}, {1}, 4},
        {"resonz", 1, [=](double, MYFLT hz, const Setting &s) { return std::vector<Arg>{a(), k(hz), k(s[0]), k(s[1]), k(0)}; },
         {{100, 1}, {10, 0}, {10, 2}, {1000, 0}}, {1}, 4},
        {"lowpass2", 1, [=](double, MYFLT hz, const Setting &s) { return std::vector<Arg>{a(), k(hz), k(s[0]), k(0)}; },
         {{2}, {0.5f}, {10}, {100}}, {1}, 3},
        {"phaser1", 1, [=](double, MYFLT hz, const Setting &s) { return std::vector<Arg>{a(), k(hz), k(s[0]), k(s[1]), k(0)}; },
         {{4, 0.5f}, {12, 0.9f}, {1, -0.9f}}, {1}, 4},
        {"phaser2", 1, [=](double, MYFLT hz, const Setting &s) { return std::vector<Arg>{a(), k(hz), k(s[0]), k(8), k(s[1]), k(s[2]), k(s[3])}; },
         {{1, 1, 1, 0.5f}, {5, 2, 2, 0.9f}, {0.5f, 2, 0.5f, -0.9f}}, {1}},
    };
}

// The cut-off value of the lowres family is no frequency: the values of the
// band's top lie past where its resonance peak reaches Nyquist.
TEST(Runaway, ResonantFiltersStayBoundedOverTheTopOfTheBand)
{
    EXPECT_EQ("", runaway::grid_failures(resonant_filters()));
}

TEST(Runaway, ResonantFiltersSoundAgainAfterAMomentPastNyquistOrBelowZero)
{
    EXPECT_EQ("", runaway::moment_failures(resonant_filters()));
}

TEST(Runaway, ResonantFiltersSoundAgainAfterABadSample)
{
    std::vector<runaway::Filter> filters = resonant_filters();
    filters.push_back({"hilbert", 2, [](double, MYFLT, const runaway::Setting &) { return std::vector<Arg>{sig(runaway::kKsmps)}; },
                       {{}}, {}});
    EXPECT_EQ("", runaway::poison_failures(filters));
}

}  // namespace
