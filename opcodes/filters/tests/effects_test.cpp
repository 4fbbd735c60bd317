// The all-pass equaliser, the DC blockers, the flanger and waveguides, the
// envelope followers and the non-linear filters on hand-built data blocks.
#include "opcodes/filters/tests/effects_fixture.h"
#include "opcodes/filters/tests/runaway_fixture.h"

namespace {

using namespace filtertest;

// A rate whose sample period is a binary fraction, so delays in seconds
// are exact sample counts.
constexpr double kSr = 8192.0;
constexpr int kKsmps = 16;

struct Env : effectstest::Env {
    Env() : effectstest::Env(kSr, kKsmps) {}
};

double noise(int n) { return 0.4 * std::sin(n * 1.3) * std::cos(n * 0.17) + 0.2 * std::sin(n * 2.9); }
double step(int) { return 1.0; }

// Index of the first sample whose magnitude exceeds `floor`, or -1.
int first_above(const std::vector<MYFLT> &y, double floor = 0.0)
{
    for (size_t n = 0; n < y.size(); n++)
        if (std::fabs(y[n]) > floor)
            return static_cast<int>(n);
    return -1;
}

TEST(Eqfil, UnityGainPassesTheInput)
{
    for (MYFLT cf : {100.0f, 1000.0f, 3000.0f})
        for (MYFLT bw : {10.0f, 300.0f}) {
            Env e;
            Op op(e, "eqfil", 1, {sig(kKsmps), k(cf), k(bw), k(1), k(0)});
            ASSERT_EQ(0, op.init());
            std::vector<MYFLT> y = op.run(512, noise);
            for (int n = 0; n < 512; n++)
                ASSERT_FLOAT_EQ(static_cast<MYFLT>(noise(n)), y[static_cast<size_t>(n)]) << cf << " " << bw;
        }
}

TEST(Eqfil, CentreTakesTheGainAndFarAwayStaysUnity)
{
    const double cf = 1000, bw = 100;
    for (double gain : {0.0, 0.5, 2.0}) {
        auto filter = [&](int n, auto x) {
            Env e;
            Op op(e, "eqfil", 1, {sig(kKsmps), k(static_cast<MYFLT>(cf)), k(static_cast<MYFLT>(bw)),
                                  k(static_cast<MYFLT>(gain)), k(0)});
            EXPECT_EQ(0, op.init());
            return op.run(n, x);
        };
        EXPECT_NEAR(gain, sine_gain(kSr, cf, filter), 0.01) << gain;
        EXPECT_NEAR(1.0, sine_gain(kSr, 3500, filter), 0.02) << gain;
    }
}

// However wide the band, the all-pass inverts at the centre, so the centre
// takes the gain: up to sr/2, past it (folded back as a frequency), and for a
// negative width, which acts as its size.
TEST(Eqfil, WideAndNegativeBandwidthsKeepTheCentreGain)
{
    const double cf = 1000;
    auto filter = [&](MYFLT bw) {
        return [=](int n, auto x) {
            Env e;
            Op op(e, "eqfil", 1, {sig(kKsmps), k(static_cast<MYFLT>(cf)), k(bw), k(0.25f), k(0)});
            EXPECT_EQ(0, op.init());
            return op.run(n, x);
        };
    };
    for (double bw : {0.45 * kSr, 0.499 * kSr, 0.6 * kSr, 1.3 * kSr, -300.0})
        EXPECT_NEAR(0.25, sine_gain(kSr, cf, filter(static_cast<MYFLT>(bw))), 0.01) << bw;
    auto render = [&](MYFLT bw) { return filter(bw)(512, noise); };
    EXPECT_EQ(render(300), render(-300));
}

TEST(Dcblock, StepDecaysByTheGainAndOutOfRangeGainsMeanPointNineNine)
{
    struct Case {
        MYFLT gain;
        double pole;
    } cases[] = {{0.9f, 0.9}, {-0.5f, -0.5}, {0, 0.99}, {1, 0.99}, {-1, 0.99}, {1.5f, 0.99}};
    for (const Case &c : cases) {
        Env e;
        Op op(e, "dcblock", 1, {sig(kKsmps), k(c.gain)});
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> y = op.run(256, step);
        for (int n = 0; n < 256; n++)
            ASSERT_NEAR(std::pow(c.pole, n), y[static_cast<size_t>(n)], 1e-6) << c.gain << " sample " << n;
    }
}

TEST(Dcblock2, ConstantInputSettlesToExactZero)
{
    // The delay is 2 (order - 1) samples; once the four averages are full
    // the output is exactly 0.
    for (MYFLT order : {4.0f, 0.0f}) {
        Env e;
        const int len = order == 0.0f ? 128 : 4;
        Op op(e, "dcblock2", 1, {sig(kKsmps), k(order), k(0)});
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> y = op.run(8 * 128, [](int) { return 0.75; });
        EXPECT_NE(0.0f, y[static_cast<size_t>(2 * (len - 1))]) << order;
        for (size_t n = static_cast<size_t>(4 * len); n < y.size(); n++)
            ASSERT_EQ(0.0f, y[n]) << order << " sample " << n;
    }
}

TEST(Dcblock2, OrderRule)
{
    auto render = [](MYFLT order) {
        Env e;
        Op op(e, "dcblock2", 1, {sig(kKsmps), k(order), k(0)});
        EXPECT_EQ(0, op.init());
        return op.run(512, noise);
    };
    const std::vector<MYFLT> four = render(4), eight = render(8);
    EXPECT_NE(four, eight);
    for (MYFLT order : {1.0f, 2.0f, 3.9f, -7.0f})
        EXPECT_EQ(four, render(order)) << order;
    EXPECT_EQ(render(128), render(0));
    EXPECT_EQ(eight, render(8.7f));
}

TEST(Dcblock2, KeptStateMustFitTheNewOrder)
{
    // With the skip switch set, a note of another order starts from rest
    // rather than carrying sums and positions of rings of another length.
    Env e;
    Op op(e, "dcblock2", 1, {sig(kKsmps), k(16), k(1)});
    ASSERT_EQ(0, op.init());
    op.run(256, noise);
    op.in[1].v[0] = 8;
    ASSERT_EQ(0, op.init());
    Op fresh(e, "dcblock2", 1, {sig(kKsmps), k(8), k(0)});
    ASSERT_EQ(0, fresh.init());
    EXPECT_EQ(fresh.run(256, step), op.run(256, step));
}

TEST(Dcblock2, AbsurdOrderFailsInit)
{
    for (MYFLT order : {1e9f, -1e9f, std::numeric_limits<MYFLT>::infinity(), std::nanf("")}) {
        Env e;
        Op op(e, "dcblock2", 1, {sig(kKsmps), k(order), k(0)});
        EXPECT_NE(0, op.init()) << order;
    }
}

// Flanger output for a constant delay of `samples` samples, a line of 64.
std::vector<MYFLT> flange(double samples, MYFLT feedback, int n, double (*x)(int))
{
    Env e;
    Op op(e, "flanger", 1, {sig(kKsmps), sig(kKsmps, static_cast<MYFLT>(samples / kSr)), k(feedback),
                            k(static_cast<MYFLT>(64 / kSr))});
    EXPECT_EQ(0, op.init());
    return op.run(n, x);
}

TEST(Flanger, DelaysExactlyAndEchoesByTheFeedback)
{
    std::vector<MYFLT> y = flange(10, 0, 256, noise);
    for (int n = 0; n < 256; n++)
        ASSERT_EQ(n < 10 ? 0.0f : static_cast<MYFLT>(noise(n - 10)), y[static_cast<size_t>(n)]) << n;
    // The last output enters the line with the next input: echoes every
    // 11 samples.
    y = flange(10, 0.5f, 64, impulse);
    for (int n = 0; n < 64; n++) {
        const MYFLT want = n >= 10 && (n - 10) % 11 == 0 ? std::pow(0.5f, (n - 10) / 11) : 0.0f;
        ASSERT_FLOAT_EQ(want, y[static_cast<size_t>(n)]) << n;
    }
    // Half a sample: halfway between neighbours.
    y = flange(10.5, 0, 64, [](int n) { return static_cast<double>(n); });
    EXPECT_FLOAT_EQ(20 - 10.5, y[20]);
}

TEST(Flanger, DelaysWrapModuloTheLine)
{
    const std::vector<MYFLT> ten = flange(10, 0.3f, 512, noise);
    for (double samples : {74.0, 138.0, -54.0, 64.0 * 1000 + 10})
        EXPECT_EQ(ten, flange(samples, 0.3f, 512, noise)) << samples;
    // Neither loops for ever nor leaves the line.
    for (double samples : {1e30, std::numeric_limits<double>::infinity(), std::nan("")}) {
        std::vector<MYFLT> y = flange(samples, 0.3f, 256, noise);
        EXPECT_EQ(256u, y.size());
    }
}

TEST(Flanger, MaximumDelayOfLessThanOneSampleFailsInit)
{
    for (double samples : {0.0, 0.5, -3.0, std::nan(""), 1e12}) {
        Env e;
        Op op(e, "flanger", 1, {sig(kKsmps), sig(kKsmps), k(0), k(static_cast<MYFLT>(samples / kSr))});
        EXPECT_NE(0, op.init()) << samples;
        EXPECT_EQ(1u, e.errors.size()) << samples;
    }
    Env e;
    Op op(e, "flanger", 1, {sig(kKsmps), sig(kKsmps), k(0), k(static_cast<MYFLT>(1 / kSr))});
    EXPECT_EQ(0, op.init());
    op.run(64, noise);
}

// wguide1 output for an impulse; frequency audio-rate or not.
std::vector<MYFLT> waveguide(MYFLT freq, bool audio, MYFLT feedback = 0.0f)
{
    Env e;
    Op op(e, "wguide1", 1, {sig(kKsmps), audio ? sig(kKsmps, freq) : k(freq), k(2000), k(feedback)});
    EXPECT_EQ(0, op.init());
    return op.run(4096, impulse);
}

TEST(Wguide1, DelaysOnePeriodThroughTheLowPass)
{
    const double d = 2.0 - std::cos(2000 * 2 * std::numbers::pi / kSr);
    const double c2 = d - std::sqrt(d * d - 1.0);
    std::vector<MYFLT> y = waveguide(256, false);  // 32 samples
    ASSERT_EQ(32, first_above(y));
    EXPECT_NEAR(1 - c2, y[32], 1e-6);
    EXPECT_NEAR((1 - c2) * c2, y[33], 1e-6);
    EXPECT_EQ(y, waveguide(256, true));
    // Feedback returns the filtered echo one period later.
    // The loop adds one sample: the last output enters the line.
    EXPECT_NEAR(0.5 * (1 - c2) * (1 - c2), waveguide(256, false, 0.5f)[65], 1e-3);
}

TEST(Wguide1, FrequenciesBelowFiveHertzActAsFive)
{
    const std::vector<MYFLT> five = waveguide(5, false, 0.5f);
    for (MYFLT f : {4.0f, 0.0f, -20.0f, std::nanf("")}) {
        EXPECT_EQ(five, waveguide(f, false, 0.5f)) << f;
        EXPECT_EQ(five, waveguide(f, true, 0.5f)) << f;
    }
    // A frequency of infinity is a delay of none.
    EXPECT_EQ(4096u, waveguide(std::numeric_limits<MYFLT>::infinity(), true, 0.5f).size());
}

TEST(Wguide2, FrequenciesMustShareTheirRate)
{
    struct Case {
        bool audio1, audio2, ok;
    } cases[] = {{true, true, true}, {false, false, true}, {true, false, false}, {false, true, false}};
    for (const Case &c : cases) {
        Env e;
        auto freq = [&](bool audio, MYFLT f) { return audio ? sig(kKsmps, f) : k(f); };
        Op op(e, "wguide2", 1,
              {sig(kKsmps), freq(c.audio1, 256), freq(c.audio2, 512), k(2000), k(3000), k(0.2f), k(0.2f)});
        if (c.ok) {
            ASSERT_EQ(0, op.init());
            std::vector<MYFLT> y = op.run(256, impulse);
            EXPECT_EQ(16, first_above(y));  // the shorter of the two periods
        } else {
            EXPECT_NE(0, op.init());
            ASSERT_EQ(1u, e.errors.size());
            EXPECT_EQ("INIT: wguide2 xfreq1 and xfreq2 arguments must be both a-rate or k and i-rate",
                      e.errors[0]);
        }
    }
}

TEST(Follow, HoldsEachWindowsPeakFromItsLastSample)
{
    Env e;
    Op op(e, "follow", 1, {sig(kKsmps), k(static_cast<MYFLT>(16 / kSr))});
    ASSERT_EQ(0, op.init());
    // Peaks: window 0 has 0.5 at sample 3, window 1 has -0.9 at sample 20.
    std::vector<MYFLT> y = op.run(64, [](int n) { return n == 3 ? 0.5 : n == 20 ? -0.9 : 0.1; });
    for (int n = 0; n < 64; n++) {
        const MYFLT want = n < 15 ? 0.0f : n < 31 ? 0.5f : n < 47 ? 0.9f : 0.1f;
        ASSERT_FLOAT_EQ(want, y[static_cast<size_t>(n)]) << n;
    }
}

TEST(Follow, ZeroLengthWarnsAndUsesOneSecond)
{
    Env e;
    Op op(e, "follow", 1, {sig(kKsmps), k(0)});
    ASSERT_EQ(0, op.init());
    EXPECT_NE(std::string::npos, e.messages.find("follow - zero length!")) << e.messages;
    std::vector<MYFLT> y = op.run(static_cast<int>(kSr) + kKsmps, [](int n) { return n == 5 ? 0.7 : 0.0; });
    EXPECT_EQ(static_cast<int>(kSr) - 1, first_above(y));
}

TEST(Follow2, AttackAndReleaseCoverTheirTimes)
{
    // 99.9 % of a step within the attack time, down to 0.1 % within the
    // release time; a time of 0 acts as 0.1 s.
    struct Case {
        MYFLT att, rel;
        double attack, release;  // seconds expected
    } cases[] = {{0.01f, 0.05f, 0.01, 0.05}, {0, 0.02f, 0.1, 0.02}, {0.03f, -1, 0.03, 0.1}};
    for (const Case &c : cases) {
        Env e;
        Op op(e, "follow2", 1, {sig(kKsmps), k(c.att), k(c.rel)});
        ASSERT_EQ(0, op.init());
        const int on = 8192;
        std::vector<MYFLT> y = op.run(2 * on, [&](int n) { return n < on ? -1.0 : 0.0; });
        const auto at = [&](double seconds, int from) {
            return y[static_cast<size_t>(from + static_cast<int>(std::lround(seconds * kSr)) - 1)];
        };
        EXPECT_NEAR(0.999, at(c.attack, 0), 2e-4) << c.att;
        EXPECT_NEAR(0.001, at(c.release, on), 2e-4) << c.rel;
    }
}

// nlfilt output for an input given per sample.
std::vector<MYFLT> nonlinear(const char *name, std::vector<MYFLT> coefs, int n, double (*x)(int))
{
    Env e;
    std::vector<Arg> args = {sig(kKsmps)};
    for (MYFLT c : coefs)
        args.push_back(k(c));
    Op op(e, name, 1, args);
    EXPECT_EQ(0, op.init());
    return op.run(n, x);
}

TEST(Nlfilt, OutputsBeyondTheBoundFallToHalfOfIt)
{
    // No feedback: the output is half the input; past 1.953125 (full scale
    // 1) it is half the bound.
    struct Case {
        double in, out;
    } cases[] = {{1, 0.5}, {-3.8, -1.9}, {3.9, 1.95}, {4, 0.9765625}, {-50, -0.9765625}};
    for (const Case &c : cases) {
        Env e;
        Op op(e, "nlfilt", 1, {sig(kKsmps), k(0), k(0), k(0), k(0), k(1)});
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> y = op.run(kKsmps, [&](int) { return c.in; });
        EXPECT_NEAR(c.out, y[5], 1e-6) << c.in;
    }
}

TEST(Nlfilt, SquaredFeedbackComesFromTheDelayWithinLimits)
{
    // Only the squared term: an impulse returns Lt + 2 samples later, Lt
    // the delay clamped to 1 .. 1024; 1024 lands on the output two back.
    struct Case {
        MYFLT delay;
        int echo;
    } cases[] = {{0.5f, 3}, {1, 3}, {10.7f, 12}, {1022, 1024}, {1023, 1}, {1024, 2}, {5000, 2}};
    for (const Case &c : cases) {
        std::vector<MYFLT> y = nonlinear("nlfilt", {0, 0, 1, 0, c.delay}, 2048, impulse);
        ASSERT_NE(0.0f, y[0]);
        std::vector<MYFLT> rest(y.begin() + 1, y.end());
        EXPECT_EQ(c.echo - 1, first_above(rest)) << c.delay;
    }
    EXPECT_EQ(nonlinear("nlfilt", {0, 0, 1, 0, 1024}, 512, noise),
              nonlinear("nlfilt", {0, 0, 1, 0, 5000}, 512, noise));
}

TEST(Nlfilt2, FeedbackPassesThroughTanh)
{
    // y[n] = a tanh(y[n-1]) after the impulse; the output is y scaled.
    const double maxamp = 1.953125;
    std::vector<MYFLT> y = nonlinear("nlfilt2", {0.9f, 0, 0, 0, 1}, 16, impulse);
    double v = 1.0 / maxamp;
    for (int n = 0; n < 16; n++) {
        EXPECT_NEAR(v * maxamp / 2, y[static_cast<size_t>(n)], 1e-6) << n;
        v = 0.9 * std::tanh(v);
    }
    EXPECT_NE(y, nonlinear("nlfilt", {0.9f, 0, 0, 0, 1}, 16, impulse));
}

// The filters of this family with a frequency argument, and the range of
// their resonance: eqfil's bandwidth from narrow to past sr/2 (given below 1
// as a part of sr), the waveguides' feedback up to the edge of their loops
// (wguide2 feeds the sum of both back into both: the sum of its feedbacks
// stays below 0.5). The first setting is the one of the moments.
std::vector<runaway::Filter> effect_filters()
{
    using runaway::Setting;
    constexpr int ks = runaway::kKsmps;
    auto a = [] { return sig(ks); };
    return {
        {"eqfil", 1, [=](double sr, MYFLT hz, const Setting &s) {
             const MYFLT bw = s[0] < 1 ? s[0] * static_cast<MYFLT>(sr) : s[0];
             return std::vector<Arg>{a(), k(hz), k(bw), k(s[1]), k(0)};
         },
         {{100, 2}, {10, 0}, {2000, 0.5f}, {0.45f, 2}, {0.6f, 0}}, {1}, 4},
        {"wguide1", 1, [=](double, MYFLT hz, const Setting &s) { return std::vector<Arg>{a(), k(hz), k(hz), k(s[0])}; },
         {{0.5f}, {0.99f}, {-0.99f}}, {1, 2}},
        {"wguide2", 1, [=](double, MYFLT hz, const Setting &s) {
             return std::vector<Arg>{a(), k(hz), k(1.5f * hz), k(hz), k(hz), k(s[0]), k(s[1])};
         },
         {{0.2f, 0.2f}, {0.24f, 0.24f}, {-0.24f, -0.24f}}, {1, 2, 3, 4}},
    };
}

TEST(Runaway, EffectFiltersStayBoundedOverTheTopOfTheBand)
{
    EXPECT_EQ("", runaway::grid_failures(effect_filters()));
}

TEST(Runaway, EffectFiltersSoundAgainAfterAMomentPastNyquistOrBelowZero)
{
    EXPECT_EQ("", runaway::moment_failures(effect_filters()));
}

// Every recursive filter of the family, delay lines included: a line keeps
// what it held before the bad sample and goes on sounding.
TEST(Runaway, EffectFiltersSoundAgainAfterABadSample)
{
    using runaway::Setting;
    constexpr int ks = runaway::kKsmps;
    auto a = [] { return sig(ks); };
    auto fixed = [](std::vector<Arg> args) { return [=](double, MYFLT, const Setting &) { return args; }; };
    std::vector<runaway::Filter> filters = effect_filters();
    const std::vector<runaway::Filter> more = {
        {"flanger", 1, fixed({a(), sig(ks, 0.005f), k(0.5f), k(0.05f)}), {{}}, {}},
        {"dcblock", 1, fixed({a(), k(0.99f)}), {{}}, {}},
        {"dcblock2", 1, fixed({a(), k(0), k(0)}), {{}}, {}},
        {"follow2", 1, fixed({a(), k(0.01f), k(0.1f)}), {{}}, {}},
        {"nlfilt", 1, fixed({a(), k(0.5f), k(0.2f), k(0.1f), k(0), k(20)}), {{}}, {}},
        {"nlfilt2", 1, fixed({a(), k(0.5f), k(0.2f), k(0.1f), k(0), k(20)}), {{}}, {}},
    };
    filters.insert(filters.end(), more.begin(), more.end());
    EXPECT_EQ("", runaway::poison_failures(filters));
}

}  // namespace
