// The biquad module: section identities, the equaliser's gains, resonant
// models against each other and their closed forms, the nested all-pass
// delays, the analogue-style oscillator, distortion and chaotic generators;
// and the filters kept bounded to the top of the band and through a moment
// past it.
#include "opcodes/filters/tests/filter_fixture.h"
#include "opcodes/filters/tests/band_edge_fixture.h"

namespace {

using namespace filtertest;

// At 8000 Hz the worked figures below come out whole: 1/64 s is 125 samples, a 100 Hz period is 80
// samples, and 1000 Hz is an eighth of the rate. Nyquist is 4000 Hz, so the 3990 Hz probes sit
// just under it.
constexpr double kSr = 8000.0;
constexpr int kKsmps = 16;

struct Env : sigtest::Engine {
    Env() : sigtest::Engine(kSr, kKsmps)
    {
        // The two fields are set as a pair, dbfsToOne being the reciprocal of zeroDbfs. 32768 is a
        // power of two, so the reciprocal is exact in single precision. A change to one needs the
        // same change to the other.
        q->zeroDbfs = 32768.0f;
        q->dbfsToOne = 1.0f / 32768.0f;
    }
};

double noise(int n) { return std::sin(n * 1.3) * std::cos(n * 0.17) + 0.3 * std::sin(n * 2.9); }

TEST(Biquad, IdentityAndNormalisation)
{
    // With only b0 and a0 set, the section is a plain gain of b0 / a0: 3 / 2 gives the 1.5 of the
    // last case. The cases with a0 = 2 fail if the division by a0 is left out.
    struct Case {
        std::vector<MYFLT> coefs;  // b0 b1 b2 a0 a1 a2
        double scale;
    } cases[] = {{{1, 0, 0, 1, 0, 0}, 1.0}, {{1, 0, 0, 2, 0, 0}, 0.5}, {{3, 0, 0, 2, 0, 0}, 1.5}};
    for (const Case &c : cases) {
        Env e;
        // The same coefficients go to both ops, as scalars for biquad and as constant signals for
        // biquada, so the two outputs must agree. The last input stays a scalar in both lists.
        std::vector<Arg> kargs = {sig(kKsmps)}, aargs = {sig(kKsmps)};
        for (MYFLT v : c.coefs) {
            kargs.push_back(k(v));
            aargs.push_back(sig(kKsmps, v));
        }
        kargs.push_back(k(0));
        aargs.push_back(k(0));
        Op bq(e, "biquad", 1, kargs), bqa(e, "biquada", 1, aargs);
        ASSERT_EQ(0, bq.init());
        ASSERT_EQ(0, bqa.init());
        std::vector<MYFLT> y = bq.run(64, noise), ya = bqa.run(64, noise);
        for (int n = 0; n < 64; n++) {
            // The noise is rounded to single precision before scaling because the op receives it
            // that way. Scaling the double value instead would compare against an input the op
            // never had.
            ASSERT_FLOAT_EQ(static_cast<MYFLT>(c.scale * static_cast<MYFLT>(noise(n))), y[n]);
            ASSERT_FLOAT_EQ(y[n], ya[n]);
        }
    }
}

TEST(Biquad, SectionMatchesItsDifferenceEquation)
{
    // A one-pole smoother through both forms: y = 0.25 x + 0.75 y[n-1],
    // written with a0 = 4.
    Env e;
    // The feedback coefficient is -3 because the section subtracts a1 y[n-1], so a negative a1
    // adds feedback. Dividing by a0 = 4 gives the impulse response 0.25, 0.1875, 0.140625 and so
    // on, each 0.75 of the one before.
    Op bq(e, "biquad", 1, {sig(kKsmps), k(1), k(0), k(0), k(4), k(-3), k(0), k(0)});
    ASSERT_EQ(0, bq.init());
    std::vector<MYFLT> y = bq.run(64, impulse);
    for (int n = 0; n < 64; n++)
        ASSERT_NEAR(0.25 * std::pow(0.75, n), y[n], 1e-7);
}

TEST(Pareq, GainsOfPeakAndShelves)
{
    const double v = 4.0;
    struct Case {
        int mode;
        double hz, want;
    } cases[] = {
        {0, 1000, v},   {0, 10, 1.0},   // peak at its centre, flat far away
        {1, 0, v},      {1, 3990, 1.0}, // low shelf: v at DC, 1 near Nyquist
        {2, 3990, v},   {2, 0, 1.0},    // high shelf: the mirror image
    };
    // Each case gets its own engine and op, so no filter state carries from one measurement to the
    // next.
    for (const Case &c : cases) {
        Env e;
        Op op(e, "pareq", 1, {sig(kKsmps), k(1000), k(static_cast<MYFLT>(v)), k(0.7071f), k(static_cast<MYFLT>(c.mode)), k(0)});
        ASSERT_EQ(0, op.init());
        double g;
        // A sine of 0 Hz is silent, so the gain at DC is read from a constant input of 1 instead:
        // after 4000 samples, half a second, the last output is taken as the settled gain.
        if (c.hz == 0) {
            std::vector<MYFLT> y = op.run(4000, [](int) { return 1.0; });
            g = y.back();
        }
        else
            g = sine_gain(kSr, c.hz, [&](int n, auto x) { return op.run(n, x); });
        // The tolerance is 2 percent of the wanted gain: 0.08 around 4 and 0.02 around 1.
        EXPECT_NEAR(c.want, g, 0.02 * c.want) << "mode " << c.mode << " at " << c.hz;
    }
    // Unity gain in peaking mode passes the signal.
    Env e;
    // At gain 1 the peaking numerator equals the denominator, as the closed form `peak_eq` further
    // down shows with v = 1, so the section cancels to the identity whatever the frequency and Q.
    Op op(e, "pareq", 1, {sig(kKsmps), k(700), k(1), k(2), k(0), k(0)});
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> y = op.run(64, noise);
    for (int n = 0; n < 64; n++)
        ASSERT_NEAR(noise(n), y[n], 1e-5);
}

TEST(Moogvcf, DefaultFullScalesDiffer)
{
    // moogvcf with full scale 32768 given equals moogvcf2 with its default.
    Env e;
    // The three ops differ only in the opcode and the full-scale input. The 0 given to moogvcf2
    // asks for its default.
    Op a(e, "moogvcf", 1, {sig(kKsmps), k(1500), k(0.6f), k(32768), k(0)});
    Op b(e, "moogvcf2", 1, {sig(kKsmps), k(1500), k(0.6f), k(0), k(0)});
    Op c(e, "moogvcf", 1, {sig(kKsmps), k(1500), k(0.6f), k(1), k(0)});
    ASSERT_EQ(0, a.init());
    ASSERT_EQ(0, b.init());
    ASSERT_EQ(0, c.init());
    // The level matters because the filter is not linear: it subtracts a cubic term from its
    // output. Peaks near 26000 are about 0.8 of a full scale of 32768, but thousands of times a
    // full scale of 1.
    auto x = [](int n) { return 20000 * noise(n); };
    std::vector<MYFLT> ya = a.run(256, x);
    EXPECT_EQ(ya, b.run(256, x));
    // Shows that the full scale changes the output for this input; without it the equality above
    // could hold for an op that ignores that input.
    EXPECT_NE(ya, c.run(256, x));
}

TEST(Moogvcf, AudioRateResonanceUsesItsSamples)
{
    // An audio-rate resonance holding a constant equals the control-rate one.
    Env e;
    Op kk(e, "moogvcf", 1, {sig(kKsmps), k(900), k(0.5f), k(1), k(0)});
    Op ka(e, "moogvcf", 1, {sig(kKsmps), k(900), sig(kKsmps, 0.5f), k(1), k(0)});
    // The control of the experiment: a resonance signal of 0 has to give another output than 0.5.
    // If it did not, the match between the scalar and the signal would say nothing about the
    // resonance being read.
    Op kz(e, "moogvcf", 1, {sig(kKsmps), k(900), sig(kKsmps, 0.0f), k(1), k(0)});
    ASSERT_EQ(0, kk.init());
    ASSERT_EQ(0, ka.init());
    ASSERT_EQ(0, kz.init());
    auto x = [](int n) { return 0.5 * noise(n); };
    std::vector<MYFLT> y = kk.run(128, x);
    EXPECT_EQ(y, ka.run(128, x));
    EXPECT_NE(y, kz.run(128, x));
}

TEST(Rezzy, ResonanceBelowOneActsAsOne)
{
    // Both modes are run, as either could treat the resonance in its own way. The ops differ only
    // in resonance, 0.5 against 1, and their outputs must match sample for sample.
    for (MYFLT mode : {0.0f, 1.0f}) {
        Env e;
        Op a(e, "rezzy", 1, {sig(kKsmps), k(800), k(0.5f), k(mode), k(0)});
        Op b(e, "rezzy", 1, {sig(kKsmps), k(800), k(1), k(mode), k(0)});
        ASSERT_EQ(0, a.init());
        ASSERT_EQ(0, b.init());
        std::vector<MYFLT> y = a.run(128, noise);
        EXPECT_EQ(y, b.run(128, noise)) << "mode " << mode;
        // Two silent outputs would also be equal, so the energy check makes sure there was
        // something to compare.
        double energy = 0;
        for (MYFLT v : y)
            energy += v * v;
        EXPECT_GT(energy, 0.1);
    }
}

TEST(Rezzy, LowPassPassesDcScaledAndRingsAtTheCutoff)
{
    // DC comes through as 1 / sqrt(1 + res); resonance 10 peaks near the
    // cutoff, resonance 1 does not; both stay bounded for seconds.
    constexpr double sr = 44100;
    // The DC gain is 1 / sqrt(11) = 0.302 for resonance 10 and 1 / sqrt(2) = 0.707 for resonance
    // 1. The least gains at the cutoff are therefore about 0.905 and 0.283.
    struct Case {
        MYFLT hz, res;
        double atCutoffOverDc;  // least ratio of the cutoff's gain to DC's
    } cases[] = {{500, 10, 3}, {200, 1, 0.4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz, resonance " + std::to_string(c.res));
        // Builds a new engine and op for each frequency, so ringing from one sine cannot leak into
        // the next reading.
        auto gain = [&](double hz) {
            sigtest::Engine e(sr, 32);
            Op op(e, "rezzy", 1, {sig(32), k(c.hz), k(c.res), k(0), k(0)});
            // EXPECT_EQ, not ASSERT_EQ: a failing ASSERT returns without a value, which does not
            // compile in a lambda that returns a gain.
            EXPECT_EQ(0, op.init());
            return sine_gain(sr, hz, [&](int n, auto x) { return op.run(n, x); }, 8000, 44100);
        };
        const double dc = 1 / std::sqrt(1.0 + c.res);
        // 10 Hz stands for DC here, being at most a twentieth of the cutoffs used. The last of the
        // three checks probes ten times the cutoff, 5000 and 2000 Hz, where a low-pass must have
        // fallen below 5 percent of its DC gain.
        EXPECT_NEAR(dc, gain(10), 0.02 * dc);
        EXPECT_GT(gain(c.hz), c.atCutoffOverDc * dc);
        EXPECT_LT(gain(10 * c.hz), 0.05 * dc);

        sigtest::Engine e(sr, 32);
        Op op(e, "rezzy", 1, {sig(32), k(c.hz), k(c.res), k(0), k(0)});
        ASSERT_EQ(0, op.init());
        // Two seconds of impulse response: a pole on or outside the unit circle would leave a last
        // sample that has not died away, even if the early ones looked small.
        std::vector<MYFLT> y = op.run(2 * 44100, impulse);
        for (MYFLT v : y)
            ASSERT_LT(std::fabs(v), 1.0f);
        EXPECT_LT(std::fabs(y.back()), 1e-6f);
    }
}

// Impulse responses up to 0.45 sr stay bounded and die away in both modes,
// while 1 kHz keeps the peaks it always had.
TEST(Rezzy, BoundedAndDecayingUpToNearNyquist)
{
    constexpr double sr = 44100;
    // An empty `{}` in the last column zero-initialises both peaks, which marks the row as having
    // no pinned value. The first row pins 0.01485 for mode 0 and 0.07463 for mode 1.
    struct Case {
        MYFLT hz, res;
        double peak[2];  // impulse peak per mode when it is pinned, else 0
    } cases[] = {
        {1000, 100, {0.01485, 0.07463}},
        {14000, 100, {}}, {18000, 10, {}}, {19800, 50, {}}, {16000, 5, {}},
        {17000, 5, {}}, {19845, 100, {}}, {19845, 1, {}},
    };
    for (const Case &c : cases)
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.hz) + " Hz, resonance " + std::to_string(c.res) + ", mode " +
                         std::to_string(mode));
            sigtest::Engine e(sr, 32);
            Op op(e, "rezzy", 1, {sig(32), k(c.hz), k(c.res), k(static_cast<MYFLT>(mode)), k(0)});
            ASSERT_EQ(0, op.init());
            std::vector<MYFLT> y = op.run(44100, impulse);
            double peak = 0, tail = 0;
            for (size_t n = 0; n < y.size(); n++) {
                ASSERT_TRUE(std::isfinite(y[n])) << n;
                peak = std::max(peak, std::fabs(static_cast<double>(y[n])));
                // The tail is the last 4410 samples, a tenth of a second, while the peak is taken
                // over the whole second.
                if (n >= y.size() - 4410)
                    tail = std::max(tail, std::fabs(static_cast<double>(y[n])));
            }
            EXPECT_LT(peak, 10.0);
            // The limit is relative, since the peaks differ widely between rows: a peak of 0.01485
            // allows a tail of about 1.5e-8. The strict comparison also fails a silent output, as
            // 0 is not below 0.
            EXPECT_LT(tail, 1e-6 * peak);
            if (c.peak[mode] != 0)
                EXPECT_NEAR(c.peak[mode], peak, 0.02 * c.peak[mode]);
        }
}

TEST(Rezzy, AudioRateSweepToTheTopStaysBounded)
{
    // Noise under a cutoff rising from 1 kHz to 0.45 sr over a second, then
    // silence with the cutoff held there.
    constexpr double sr = 44100;
    // The hold is 0.2 s. Neither length is a multiple of 32, so the sweep ends inside a period;
    // this is why the code below decides between noise and silence for each sample, not for each
    // period.
    constexpr int ks = 32, sweep = 44100, hold = 8820;
    for (int mode : {0, 1}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        sigtest::Engine e(sr, ks);
        // Signal and cutoff are both audio signals here, so the loop fills the two input vectors
        // by hand and calls `perf` once a period. Resonance is 100, the top of the range tested.
        Op op(e, "rezzy", 1, {sig(ks), sig(ks), k(100), k(static_cast<MYFLT>(mode)), k(0)});
        ASSERT_EQ(0, op.init());
        double loud = 0, tail = 0;
        for (int s = 0; s < sweep + hold; s += ks) {
            for (int i = 0; i < ks; i++) {
                const int t = s + i;
                op.in[0].v[static_cast<size_t>(i)] = t < sweep ? static_cast<MYFLT>(noise(t)) : 0.0f;
                // The ramp is linear in time: halfway, at t = 22050, the cutoff is 1000 + 18845 /
                // 2 = 10422.5 Hz. `std::min` holds it at 19845 Hz after the sweep, and
                // `double(sweep)` avoids an integer division that would give 0 until the end.
                op.in[1].v[static_cast<size_t>(i)] =
                    static_cast<MYFLT>(1000.0 + (0.45 * sr - 1000.0) * std::min(1.0, t / double(sweep)));
            }
            ASSERT_EQ(0, op.perf());
            for (MYFLT v : op.out[0]) {
                ASSERT_TRUE(std::isfinite(v)) << s;
                loud = std::max(loud, std::fabs(static_cast<double>(v)));
                // Only the second half of the hold counts as tail, giving the filter 0.1 s of
                // silence to ring down first.
                if (s >= sweep + hold / 2)
                    tail = std::max(tail, std::fabs(static_cast<double>(v)));
            }
        }
        EXPECT_LT(loud, 1e3);
        EXPECT_LT(tail, 1e-6);
    }
}

TEST(Rezzy, WritesOnlyFloats)
{
    // A resonant peak lifts a near-full-range float sine past the float
    // range while the double result is still finite: such samples are 0.
    constexpr double sr = 44100;
    for (const char *opcode : {"rezzy", "bqrez"})
        for (int mode : {0, 1}) {
            sigtest::Engine e(sr, 32);
            Op op(e, opcode, 1, {sig(32), k(1000), k(100), k(static_cast<MYFLT>(mode)), k(0)});
            ASSERT_EQ(0, op.init());
            // Each opcode is driven at its own frequency, 1060 Hz for rezzy and 1000 Hz for bqrez,
            // both with the cutoff at 1000 Hz. The first letter of the name tells them apart, so
            // another opcode in the list needs its own choice here.
            const double w = 2 * std::numbers::pi * (opcode[0] == 'r' ? 1060 : 1000) / sr;
            // The largest float is about 3.4e38, so a gain of little more than 1.13 takes the sine
            // of 3e38 out of range. The 8000 samples give the resonance time to build up.
            for (MYFLT v : op.run(8000, [w](int n) { return 3e38 * std::sin(w * n); }))
                ASSERT_TRUE(std::isfinite(v)) << opcode << " mode " << mode;
        }
}

TEST(Bqrez, ModesZeroToFive)
{
    const double pi = std::numbers::pi;
    const double f = 1000, res = 2;
    // The coefficients are worked out here apart from the op. At 1000 Hz and 8000 Hz the angle is
    // pi / 4, so s = 0.354, beta = 1.646 / 2.354 = 0.700 and gamma = 1.700 x 0.707 = 1.202. All
    // the modes with a pole pair share the denominator built from them.
    const double th = 2 * pi * f / kSr, s = std::sin(th) * 0.5;
    const double beta = (res - s) / (res + s), gamma = (1 + beta) * std::cos(th);
    const std::vector<double> den = {1, -gamma, beta};
    // Measures one point of the response on a new engine, so modes and frequencies do not disturb
    // each other.
    auto mode_gain = [&](MYFLT mode, double hz) {
        Env e;
        Op op(e, "bqrez", 1, {sig(kKsmps), k(static_cast<MYFLT>(f)), k(static_cast<MYFLT>(res)), k(mode), k(0)});
        EXPECT_EQ(0, op.init());
        return sine_gain(kSr, hz, [&](int n, auto x) { return op.run(n, x); });
    };
    auto w = [&](double hz) { return 2 * pi * hz / kSr; };
    const double bpAlpha = (1 + beta + gamma) * 0.5;
    // Mode -1 must match mode 2. The numerator of mode 3 has its zeros on the unit circle at the
    // filter's own angle, so the gain at 1000 Hz is exactly 0. Mode 4 is checked for gain 1 on
    // both sides of the resonance.
    struct Case {
        MYFLT mode;
        double hz, want;
    } cases[] = {
        {0, 200, response({(1 + beta - gamma) * 0.5, 1 + beta - gamma, (1 + beta - gamma) * 0.5}, den, w(200))},
        {0, 1000, response({(1 + beta - gamma) * 0.5, 1 + beta - gamma, (1 + beta - gamma) * 0.5}, den, w(1000))},
        {1, 3000, response({(1 + beta + gamma) * 0.5, -(1 + beta + gamma), (1 + beta + gamma) * 0.5}, den, w(3000))},
        {2, 1000, response({bpAlpha, 0, -bpAlpha}, den, w(1000))},
        {-1, 1000, response({bpAlpha, 0, -bpAlpha}, den, w(1000))},
        {3, 1000, 0.0},
        {3, 3000, response({(1 + beta) * 0.5, -(1 + beta) * std::cos(th), (1 + beta) * 0.5}, den, w(3000))},
        {4, 300, 1.0},
        {4, 2500, 1.0},
    };
    // The 1 in the tolerance keeps an absolute floor of 0.002; a purely relative one would demand
    // a perfect 0 from the notch.
    for (const Case &c : cases)
        EXPECT_NEAR(c.want, mode_gain(c.mode, c.hz), 2e-3 * (1 + c.want)) << "mode " << c.mode << " at " << c.hz;
    // Mode 5 leaves the output variable as it was.
    Env e;
    Op op(e, "bqrez", 1, {sig(kKsmps), k(1000), k(2), k(5), k(0)});
    ASSERT_EQ(0, op.init());
    // Filled after `init`, so nothing done there can disturb the mark. Any sample written during
    // `perf` would replace a 7.
    std::fill(op.out[0].begin(), op.out[0].end(), 7.0f);
    for (MYFLT v : op.run(32, noise))
        ASSERT_EQ(7.0f, v);
}

TEST(Tbvcf, KeepsStateByDefault)
{
    Env e;
    auto x = [](int n) { return 0.5 * noise(n); };
    Op a(e, "tbvcf", 1, {sig(kKsmps), k(1000), k(0.5f), k(0.5f), k(0.5f), k(1)});
    ASSERT_EQ(0, a.init());
    a.run(160, x);
    // The comma expression initialises the same op again and then runs it. With the switch at 1
    // the second `init` leaves the state of the first 160 samples in place.
    std::vector<MYFLT> reused = (a.init(), a.run(32, x));
    // The settings are those of the first op except for the switch, here 0, and this op starts on
    // its own data block. Its output has to differ from that of the op that kept its state.
    Op b(e, "tbvcf", 1, {sig(kKsmps), k(1000), k(0.5f), k(0.5f), k(0.5f), k(0)});
    ASSERT_EQ(0, b.init());
    std::vector<MYFLT> fresh = b.run(32, x);
    EXPECT_NE(fresh, reused);
    for (MYFLT v : fresh)
        ASSERT_TRUE(std::isfinite(v));
}

TEST(Mode, ResonanceStartsOneSampleLate)
{
    const double f = 500, Q = 20;
    Env e;
    Op op(e, "mode", 1, {sig(kKsmps), k(static_cast<MYFLT>(f)), k(static_cast<MYFLT>(Q)), k(0)});
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> y = op.run(64, impulse);
    // The recurrence uses the previous input sample, so the impulse at 0 is first heard at 1. With
    // f = 500, w = 2.546, h = 1.273 and a = 1 / (0.0637 + 6.4846) = 0.1527, which makes y[1] = a h
    // = 0.1944. By then feedback has not entered; it first shows in y[2].
    const double w = kSr / (f * 2 * std::numbers::pi), h = w * 0.5;
    const double a = 1 / (h / Q + w * w);
    EXPECT_EQ(0.0f, y[0]);
    EXPECT_NEAR(a * h, y[1], 1e-7);
    EXPECT_NE(0.0f, y[2]);
}

// 0 Hz (or, for pareq, a Q of 0) makes no filter: silence while it lasts,
// and the note sounds again once the control values do.
TEST(Biquads, NoFilterGivesSilenceThenResumes)
{
    struct Case {
        const char *name;
        std::vector<MYFLT> bad, good;  // the control inputs after the signal
    };
    // The third bad value, used in the trace text, is the mode for rezzy and bqrez and so
    // separates the two rezzy rows; for pareq it is the Q.
    const Case cases[] = {
        {"rezzy", {0, 0, 0, 0}, {800, 2, 0, 0}},
        {"rezzy", {0, 0, 1, 0}, {800, 2, 1, 0}},
        {"bqrez", {0, 0, 0, 0}, {800, 2, 0, 0}},
        {"pareq", {0, 1, 0, 0, 0}, {800, 2, 0.7f, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bad[2]));
        Env e;
        std::vector<Arg> args = {sig(kKsmps)};
        for (MYFLT v : c.bad)
            args.push_back(k(v));
        Op op(e, c.name, 1, args);
        ASSERT_EQ(0, op.init());
        for (MYFLT v : op.run(64, noise))
            ASSERT_EQ(0.0f, v);
        // The values change under a running note, with no second `init`: the op has to recover by
        // itself. Input 0 is the signal, hence the offset of one, and a scalar lives in `v[0]`.
        for (size_t i = 0; i < c.good.size(); i++)
            op.in[i + 1].v[0] = c.good[i];
        double energy = 0;
        for (MYFLT v : op.run(256, noise)) {
            ASSERT_TRUE(std::isfinite(v));
            energy += static_cast<double>(v) * v;
        }
        // Finite samples alone would be satisfied by lasting silence, so the energy has to show
        // that the filter runs again.
        EXPECT_GT(energy, 0.0);
    }
}

// 0 Hz or a Q of 0 makes no filter: silence while it lasts, and the note
// sounds again once the control values do.
TEST(Mode, NoFilterGivesSilenceThenResumes)
{
    for (int bad : {0, 1}) {
        SCOPED_TRACE(bad ? "Q 0" : "0 Hz");
        Env e;
        // One fault at a time: 0 Hz with the good Q of 20, then Q 0 with the good 500 Hz. Both
        // inputs are set to good values afterwards without a new `init`.
        Op op(e, "mode", 1, {sig(kKsmps), k(bad ? 500 : 0), k(bad ? 0 : 20), k(0)});
        ASSERT_EQ(0, op.init());
        for (MYFLT v : op.run(64, noise))
            ASSERT_EQ(0.0f, v);
        op.in[1].v[0] = 500;
        op.in[2].v[0] = 20;
        std::vector<MYFLT> y = op.run(256, noise);
        double energy = 0;
        for (MYFLT v : y) {
            ASSERT_TRUE(std::isfinite(v));
            energy += static_cast<double>(v) * v;
        }
        EXPECT_GT(energy, 0.0);
    }
}

TEST(Nestedap, DelaysAndErrors)
{
    {
        // Mode 1 with gain 0 delays by the outer length: 1/64 s at 8000 Hz.
        Env e;
        // 1/64 is exact in binary, so the delay is exactly 125 samples. With gain 0 nothing is
        // scaled or fed back, which allows the comparison for equality below.
        Op op(e, "nestedap", 1, {sig(kKsmps), k(1), k(1), k(0.015625f), k(0), k(0), k(0), k(0), k(0), k(0)});
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> y = op.run(320, noise);
        for (int n = 0; n < 320; n++)
            ASSERT_EQ(n < 125 ? 0.0f : static_cast<MYFLT>(noise(n - 125)), y[n]) << n;
    }
    // In mode 2 the inner delay must be shorter than the outer one and above 0: the rows try
    // equal, longer and zero. The mode 3 row has a valid second delay and a third of zero.
    struct Bad {
        MYFLT mode, d1, d2, d3;
    } bad[] = {{2, 0.01f, 0.01f, 0}, {2, 0.01f, 0.02f, 0}, {2, 0.01f, 0, 0}, {3, 0.02f, 0.01f, 0}};
    for (const Bad &b : bad) {
        Env e;
        Op op(e, "nestedap", 1, {sig(kKsmps), k(b.mode), k(1), k(b.d1), k(0.5f), k(b.d2), k(0.5f), k(b.d3), k(0.5f), k(0)});
        EXPECT_NE(0, op.init());
        // The count is asserted before the first entry is read, as indexing an empty vector would
        // be undefined.
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: illegal delay time", e.errors[0]);
    }
    {
        // The delay is reckoned in single precision: 0.01 s at 44100 Hz is
        // 441 samples.
        sigtest::Engine e(44100, 32);
        // 0.01f lies slightly below 0.01, so a product in double precision is 440.99999 and
        // truncates to 440. In single precision the product rounds to 441 before it is cut to an
        // integer.
        Op op(e, "nestedap", 1, {sig(32), k(1), k(1), k(0.01f), k(0), k(0), k(0), k(0), k(0), k(0)});
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> y = op.run(480, impulse);
        for (int n = 0; n < 480; n++)
            ASSERT_EQ(n == 441 ? 1.0f : 0.0f, y[n]) << n;
    }
    Env e;
    // This op is never initialised, so `perf` must return an error and report it once.
    Op op(e, "nestedap", 1, {sig(kKsmps), k(1), k(1), k(0.01f), k(0.5f), k(0), k(0), k(0), k(0), k(0)});
    EXPECT_NE(0, op.perf());
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("PERF: delay: not initialised", e.errors[0]);
}

// Nested all-passes with gains below 1 keep an impulse's energy and pass
// every frequency at unit gain.
TEST(Nestedap, NestedStagesStayAllPass)
{
    struct Case {
        MYFLT mode, d1, g1, d2, g2, d3, g3;
    } cases[] = {
        {1, 0.05f, 0.5f, 0, 0, 0, 0},
        {2, 0.05f, 0.5f, 0.011f, 0.5f, 0, 0},
        {3, 0.05f, 0.5f, 0.011f, 0.5f, 0.007f, 0.5f},
        {3, 0.05f, 0.7f, 0.013f, -0.6f, 0.005f, 0.8f},
    };
    constexpr double sr = 44100;
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", gain 1 " + std::to_string(c.g1));
        // One argument list serves the impulse op and both sine ops, so all of them measure the
        // same filter.
        const std::vector<Arg> args = {sig(32), k(c.mode), k(1), k(c.d1), k(c.g1), k(c.d2), k(c.g2), k(c.d3), k(c.g3), k(0)};
        sigtest::Engine e(sr, 32);
        Op op(e, "nestedap", 1, args);
        ASSERT_EQ(0, op.init());
        double energy = 0;
        // An all-pass response has total energy 1. The outer delay is 0.05 s, so three seconds
        // hold 60 passes round it; the lower limit allows for energy still circulating, while the
        // upper one leaves room only for rounding.
        for (MYFLT v : op.run(3 * 44100, impulse))
            energy += static_cast<double>(v) * v;
        EXPECT_GT(energy, 0.9);
        EXPECT_LT(energy, 1.0 + 1e-4);
        // Each sine gets a new engine and op, so the echoes of the impulse or of the other sine
        // are not in its reading.
        for (double hz : {300.0, 2500.0}) {
            sigtest::Engine e2(sr, 32);
            Op sine(e2, "nestedap", 1, args);
            ASSERT_EQ(0, sine.init());
            EXPECT_NEAR(1.0, sine_gain(sr, hz, [&](int n, auto x) { return sine.run(n, x); }, 88200, 44100), 0.02)
                << hz << " Hz";
        }
    }
}

TEST(Nestedap, SkippedInitLaysOutANewMode)
{
    // A mode-1 note, then a kept block meeting mode 3: its segments are laid
    // out, so the inner stages run instead of using unset positions.
    Env e;
    // The last input is 1, so the second `init` keeps the data block. The delays are 160, 40 and
    // 40 samples at 8000 Hz, and all three are given from the start although mode 1 uses only the
    // outer one.
    Op op(e, "nestedap", 1, {sig(kKsmps), k(1), k(1), k(0.02f), k(0.3f), k(0.005f), k(0.4f), k(0.005f), k(0.5f), k(1)});
    ASSERT_EQ(0, op.init());
    op.run(320, noise);
    // Only the mode changes between the two calls of `init`. The reference op below starts
    // directly in mode 3 with the same delays and gains.
    op.in[1].v[0] = 3;
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> y = op.run(320, noise);
    Env e2;
    Op ref(e2, "nestedap", 1, {sig(kKsmps), k(3), k(1), k(0.02f), k(0.3f), k(0.005f), k(0.4f), k(0.005f), k(0.5f), k(0)});
    ASSERT_EQ(0, ref.init());
    std::vector<MYFLT> r = ref.run(320, noise);
    // The kept block holds the first note's samples, so only the shape of
    // the filter is shared: both stay bounded and nonzero.
    double ey = 0, er = 0;
    for (int n = 0; n < 320; n++) {
        ASSERT_TRUE(std::isfinite(y[n]));
        ey += y[n] * y[n];
        er += r[n] * r[n];
    }
    // A loose limit on purpose: a tenth of the reference's energy is enough to show that the kept
    // block still sounds.
    EXPECT_GT(ey, 0.1 * er);
}

// ---- vco ----

struct Vco {
    // Members are initialised in the order they are declared, and `op` is built on `e`, so `e` has
    // to stay first.
    Env e;
    Op op;
    // Input 4 holds the table number, 1, and must match the number given to `e.table` below. The
    // table is made in the constructor's body, after the op is built but before a test calls
    // `init`.
    Vco(MYFLT wave, MYFLT pw, MYFLT cps = 100, MYFLT phase = 0, MYFLT leak = 0)
        : op(e, "vco", 1, {k(1), k(cps), k(wave), k(pw), k(1), k(1), k(leak), k(0.5f), k(phase), k(0)})
    {
        std::vector<MYFLT> sine = sigtest::sine_table(4096);
        sine.pop_back();
        e.table(1, sine);
        MYFLT *data = nullptr;
        quarelGetTable(e.q, &data, 1);
        // The last point was dropped before storing, so index 4096 is written by hand: one full
        // turn after index 0 the sine is 0 again. A read that interpolates past the last point
        // would otherwise use whatever stands there.
        data[4096] = 0;  // the guard point
    }
};

TEST(Vco, Waveforms)
{
    // Square: high for pulse width of the period, mean about 0 at width 0.5.
    for (MYFLT pw : {0.5f, 0.25f}) {
        // The first second is left out so that the start has settled; the next holds 100 periods
        // of 80 samples. At width 0.25 about 20 samples of each period, 2000 in all, should be
        // above 0.
        Vco v(2, pw);
        ASSERT_EQ(0, v.op.init());
        std::vector<MYFLT> y = v.op.run(8000 + 8000, [](int) { return 0; });
        int high = 0;
        double mean = 0;
        for (int n = 8000; n < 16000; n++) {
            high += y[n] > 0;
            mean += y[n];
        }
        EXPECT_NEAR(pw, high / 8000.0, 0.03) << "pw " << pw;
        if (pw == 0.5f)
            EXPECT_NEAR(0.0, mean / 8000, 0.05);
    }
    {
        // Sawtooth: falls between the pulses, once per period of 80 samples.
        Vco v(1, 0.5f);
        ASSERT_EQ(0, v.op.init());
        std::vector<MYFLT> y = v.op.run(16000, [](int) { return 0; });
        // A step of more than 0.2 between neighbours marks the jump of a period, so 100 Hz gives
        // about 100 in a second. Counting starts at 8001, which keeps y[n - 1] inside the measured
        // second.
        int rises = 0;
        for (int n = 8001; n < 16000; n++)
            rises += y[n] - y[n - 1] > 0.2f;
        EXPECT_NEAR(100, rises, 3);
    }
    {
        // Triangle: symmetric about zero with both slopes equal at width 0.5.
        Vco v(3, 0.5f);
        ASSERT_EQ(0, v.op.init());
        std::vector<MYFLT> y = v.op.run(16000, [](int) { return 0; });
        MYFLT lo = 1e9f, hi = -1e9f;
        for (int n = 8000; n < 16000; n++) {
            lo = std::min(lo, y[n]);
            hi = std::max(hi, y[n]);
        }
        EXPECT_NEAR(hi, -lo, 0.1 * hi);
        // Keeps the symmetry check honest: a silent output would have equal extremes too.
        EXPECT_GT(hi, 0.3f);
    }
}

TEST(Vco, StartValuesAndWarnings)
{
    {
        Vco v(1, 0.5f, 5000);  // above half the sample rate: one harmonic
        ASSERT_EQ(0, v.op.init());
        // The message is looked for after a period has run, not straight after `init`. Half the
        // sample rate over 5000 Hz is 0.8, which truncates to the 0 in the text.
        v.op.run(16, [](int) { return 0; });
        EXPECT_NE(std::string::npos, v.e.messages.find("vco knh (0) <= 0; taken as 1"));
    }
    {
        Vco v(2, 0.5f, 100, -1);
        ASSERT_EQ(0, v.op.init());
        EXPECT_NE(std::string::npos, v.e.messages.find("Initial value of lphs set to zero"));
    }
    {
        // Waveform 1 starts its integrator at -0.5: the first sample is a
        // full pulse on top of -0.5 x leak.
        Vco v(1, 0.5f);
        ASSERT_EQ(0, v.op.init());
        std::vector<MYFLT> y = v.op.run(16, [](int) { return 0; });
        // The leak input is 0 here, yet the expected value uses 0.999, the factor the op works
        // with in that case. That makes (-0.4995 + 1) x 1.5 = 0.75075.
        EXPECT_NEAR((-0.5f * 0.999f + 1.0f) * 1.5f, y[0], 1e-4);
    }
    {
        Vco v(2, 0.5f);
        // Overwrites the table number between construction and `init`. After the failed `init`,
        // `perf` has to fail as well, and its message is the last one in the list.
        v.op.in[4].v[0] = 9;  // no such table
        EXPECT_NE(0, v.op.init());
        EXPECT_NE(0, v.op.perf());
        EXPECT_EQ("PERF: vco: not initialised", v.e.errors.back());
    }
}

TEST(Distort1, ClosedForms)
{
    Env e;
    auto run = [&](MYFLT mode, MYFLT pre, MYFLT post, MYFLT s1, MYFLT s2) {
        Op op(e, "distort1", 1, {sig(kKsmps), k(pre), k(post), k(s1), k(s2), k(mode)});
        return op.run(64, [](int n) { return 0.9 * std::sin(n * 0.2); });
    };
    // With both shape inputs at 0 the curve is a plain tanh, scaled by 1.5. The sine's crest gives
    // about 1.5 x tanh(1.8) = 1.42.
    std::vector<MYFLT> y = run(2, 2, 1.5f, 0, 0);
    for (int n = 0; n < 64; n++)
        ASSERT_NEAR(2 * 0.75 * std::tanh(2 * 0.9 * std::sin(n * 0.2)), y[n], 1e-5);
    // Modes 0 and 1 agree at full scale 32768.
    std::vector<MYFLT> a = run(0, 2, 1, 0.3f, 0.1f), b = run(1, 2, 1, 0.3f, 0.1f);
    for (int n = 0; n < 64; n++)
        ASSERT_NEAR(a[n], b[n], 1e-3 * (1 + std::fabs(a[n])));
}

TEST(Chaos, FirstStepsOfPlanetAndLorenz)
{
    {
        Env e;
        const float x = 1, y = 0.5f, z = 0.2f, vx = 0.1f, vy = 0.2f, vz = 0, h = 0.01f;
        Op op(e, "planet", 3, {k(1), k(0.5f), k(2), k(x), k(y), k(z), k(vx), k(vy), k(vz), k(h), k(0), k(0)});
        ASSERT_EQ(0, op.init());
        ASSERT_EQ(0, op.perf());
        // The masses lie on the z axis at +1 and -1, half the separation of 2 each way. For the
        // first, d1 = 0.8 and r = 1.25, so s = 0.64 + 1.25 + 1 = 2.89 and a = 1 / (2.89 x 1.7) =
        // 0.2035. The 1 added to s keeps the division finite at a mass.
        float d1 = 1 - z, r = x * x + y * y, s = d1 * d1 + r + 1, a = 1 / s / std::sqrt(s);
        float ax = -x * a, ay = -y * a, az = d1 * a;
        float d2 = -1 - z;
        s = r + d2 * d2 + 1;
        a = 0.5f / s / std::sqrt(s);
        ax += -x * a;
        ay += -y * a;
        az += d2 * a;
        // The position moves with the velocity already updated in the same step: x becomes 1 +
        // 0.01 x (0.1 - 0.00274) = 1.00097. Using the old velocity would give 1.001. Working in
        // float follows the op's rounding.
        EXPECT_FLOAT_EQ(x + h * (vx + h * ax), op.out[0][0]);
        EXPECT_FLOAT_EQ(y + h * (vy + h * ay), op.out[1][0]);
        EXPECT_FLOAT_EQ(z + h * (vz + h * az), op.out[2][0]);
    }
    {
        // Without masses the point moves in a line, slowed by the friction.
        Env e;
        Op op(e, "planet", 3, {k(0), k(0), k(2), k(0), k(0), k(0), k(1), k(0), k(0), k(0.5f), k(100), k(0)});
        ASSERT_EQ(0, op.init());
        ASSERT_EQ(0, op.perf());
        double px = 0, v = 1;
        for (int n = 0; n < kKsmps; n++) {
            // Friction acts before the move: a value of 100 keeps 0.99 of the velocity each step,
            // so the positions run 0.495, 0.98505 and so on. Swapping the two lines would start at
            // 0.5.
            v *= 1 - 100 / 10000.0;
            px += 0.5 * v;
            ASSERT_NEAR(px, op.out[0][n], 1e-4);
            ASSERT_EQ(0.0f, op.out[1][n]);
        }
    }
    {
        Env e;
        const float s = 10, r = 28, b = 8.0f / 3, h = 0.01f, x = 1, y = 2, z = 3;
        // A step count of 0 must behave as 1. All three expectations use the starting point, not
        // values updated within the step: x = 1 + 0.1 = 1.1, y = 2 + 0.01 x 23 = 2.23, z = 3 -
        // 0.06 = 2.94.
        for (MYFLT steps : {0.0f, 1.0f}) {
            Op op(e, "lorenz", 3, {k(s), k(r), k(b), k(h), k(x), k(y), k(z), k(steps), k(0)});
            ASSERT_EQ(0, op.init());
            ASSERT_EQ(0, op.perf());
            EXPECT_FLOAT_EQ(x + (h * s) * (y - x), op.out[0][0]);
            EXPECT_FLOAT_EQ(y + h * (-x * z + r * x - y), op.out[1][0]);
            EXPECT_FLOAT_EQ(z + h * (x * y - b * z), op.out[2][0]);
        }
    }
}

// ---- bounded to the top of the band, and back from past it ----

using bandedge::Case;

// Resonance ranges: moogvcf 0 to 1; rezzy 1 to 100; bqrez 0.5 to 100;
// tbvcf resonance 0 to 2, distortion 0 to 2, asymmetry 0 to 1; mode Q 0.5
// to 10000; pareq gain 0.01 to 10, Q 0.1 to 10. The frequency slot's value
// is set by each run.
std::vector<Case> resonant_grid()
{
    const uint32_t cutoffA = 3;  // the signal and an audio-rate cutoff
    std::vector<Case> v;
    auto label = [](const char *name, std::vector<MYFLT> c) {
        std::string s = name;
        for (MYFLT x : c)
            s += " " + std::to_string(x);
        return s;
    };
    // The first control is a placeholder: `args` replaces input 1 by the frequency of the run.
    // Keep is -1 because the grid starts each point on a new op and never touches the switch. Bits
    // 0 and 1 of the mask make signal and cutoff audio signals.
    auto add = [&](const char *name, std::vector<MYFLT> c, uint32_t audio = 1) {
        v.push_back({label(name, c) + (audio == cutoffA ? " a-rate" : ""), name, c, 1, -1, audio});
    };
    for (MYFLT r : {0.0f, 0.5f, 1.0f})
        add("moogvcf", {0, r, 1, 0});
    add("moogvcf2", {0, 1, 1, 0});
    add("moogvcf", {0, 1, 1, 0}, cutoffA);
    for (MYFLT r : {1.0f, 10.0f, 100.0f})
        for (MYFLT m : {0.0f, 1.0f})
            add("rezzy", {0, r, m, 0});
    add("rezzy", {0, 100, 0, 0}, cutoffA);
    for (MYFLT r : {0.5f, 10.0f, 100.0f})
        for (MYFLT m : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f})
            add("bqrez", {0, r, m, 0});
    // All combinations are taken, 18 settings, because distortion and asymmetry act inside the
    // feedback path together with the resonance. With the others the grid has 59 settings, each
    // run at every frequency and rate, so a new value here lengthens the test noticeably.
    for (MYFLT r : {0.0f, 1.0f, 2.0f})
        for (MYFLT d : {0.0f, 0.5f, 2.0f})
            for (MYFLT as : {0.0f, 1.0f})
                add("tbvcf", {0, r, d, as, 0});
    add("tbvcf", {0, 1, 0.5f, 0.5f, 0}, cutoffA);
    for (MYFLT Q : {0.5f, 10.0f, 1000.0f, 10000.0f})
        add("mode", {0, Q, 0});
    // Only the first pair names its type; the braces after it are converted to the type deduced
    // from it.
    for (MYFLT m : {0.0f, 1.0f, 2.0f})
        for (auto [g, Q] : {std::pair{0.01f, 0.1f}, {10.0f, 0.707f}, {10.0f, 10.0f}})
            add("pareq", {0, g, Q, m, 0});
    return v;
}

TEST(Runaway, ResonantFiltersStayBoundedToTheTopOfTheBand)
{
    // A tenth of a second for each point. The result is the list of points that failed, so an
    // empty string means that all stayed below 1000, and the text shows which did not.
    const std::string failures = bandedge::grid_failures(resonant_grid(), 0.1);
    EXPECT_TRUE(failures.empty()) << failures;
}

// Ordinary settings, with the keep-state switch where each has it.
std::vector<Case> resonant_ordinary()
{
    // The numbers after the controls are the frequency input, the keep-state input and, where
    // given, the mask of audio inputs. Inputs are counted from the signal at 0, so the switch is
    // the last control: input 4 for moogvcf, 5 for tbvcf, 3 for mode.
    std::vector<Case> v = {
        {"moogvcf", "moogvcf", {0, 0.5f, 1, 0}, 1, 4},
        {"moogvcf a-rate cutoff", "moogvcf", {0, 0.9f, 1, 0}, 1, 4, 3},
        {"rezzy", "rezzy", {0, 4, 0, 0}, 1, 4},
        {"rezzy high-pass", "rezzy", {0, 4, 1, 0}, 1, 4},
        {"rezzy a-rate cutoff", "rezzy", {0, 4, 0, 0}, 1, 4, 3},
        {"bqrez a-rate cutoff", "bqrez", {0, 2, 0, 0}, 1, 4, 3},
        {"tbvcf", "tbvcf", {0, 0.5f, 0.5f, 0.5f, 1}, 1, 5},
        {"tbvcf linear", "tbvcf", {0, 0.5f, 0, 0, 1}, 1, 5},
        {"tbvcf a-rate cutoff", "tbvcf", {0, 0.5f, 0.5f, 0.5f, 1}, 1, 5, 3},
        {"mode", "mode", {0, 10, 0}, 1, 3},
    };
    for (MYFLT m : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f})
        v.push_back({"bqrez mode " + std::to_string(m), "bqrez", {0, 2, m, 0}, 1, 4});
    for (MYFLT m : {0.0f, 1.0f, 2.0f})
        v.push_back({"pareq mode " + std::to_string(m), "pareq", {0, 2, 1, m, 0}, 1, 5});
    return v;
}

TEST(Runaway, ResonantFiltersComeBackFromPastTheBand)
{
    bandedge::expect_recovery(resonant_ordinary());
}

TEST(Runaway, ResonantFiltersSoundAgainAfterANanSample)
{
    std::vector<Case> v = resonant_ordinary();
    const std::vector<MYFLT> section = {0.2f, 0.3f, 0.1f, 1, -0.5f, 0.2f, 0};
    // The frequency index 0 means no control is replaced: `args` compares it with the number of
    // inputs so far, which is at least 1 once the signal is in. The coefficients therefore reach
    // the op as listed.
    v.push_back({"biquad", "biquad", section, 0});
    // Mask 0x7f sets bits 0 to 6: the signal and the six coefficients are audio signals, while the
    // switch stays a scalar.
    v.push_back({"biquada", "biquada", section, 0, -1, 0x7f});
    // The outer delay of 0.005 s is about 220 samples, so the 0.1 s checked afterwards covers some
    // twenty passes; a NaN left in the delay line would come round well within it.
    v.push_back({"nestedap", "nestedap", {3, 1, 0.005f, 0.3f, 0.001f, 0.4f, 0.001f, 0.5f, 0}, 0});
    bandedge::expect_nan_recovery(v);
}

// Below where each hold or sub-step begins the recurrences are the ones
// they always were, step for step.
TEST(Runaway, ResponsesBelowTheHoldsAreUnchanged)
{
    constexpr double sr = 44100;
    const int n = 4096;
    std::vector<double> x(n);
    for (int i = 0; i < n; i++)
        x[i] = 0.3 * sigtest::noise(i);
    auto moog = [&](double f, double res) {
        // The cutoff is taken relative to Nyquist. At 0.48 sr fc = 0.96, so kp = 3.456 - 1.475 - 1
        // = 0.981, still below 1, which keeps each one-pole stage stable.
        const double fc = 2 * f / sr, kp = 3.6 * fc - 1.6 * fc * fc - 1, pp = (kp + 1) * 0.5;
        const double kk = res * std::exp((1 - pp) * 1.386249);
        double xm = 0, y1m = 0, y2m = 0, y3m = 0, y1 = 0, y2 = 0, y3 = 0, y4 = 0;
        std::vector<double> y(n);
        for (int i = 0; i < n; i++) {
            double u = x[i] - kk * y4;
            y1 = (u + xm) * pp - kp * y1;
            y2 = (y1 + y1m) * pp - kp * y2;
            y3 = (y2 + y2m) * pp - kp * y3;
            y4 = (y3 + y3m) * pp - kp * y4;
            // The cubic is applied to the stored y4 itself, so it acts on the next sample's
            // feedback and on the stage's own memory, not on the output alone.
            y4 = y4 - y4 * y4 * y4 / 6;
            y[i] = y4;
            xm = u, y1m = y1, y2m = y2, y3m = y3;
        }
        return y;
    };
    auto tb = [&](double f, double res, double dist, double asym) {
        const double qq = res / (1 + std::sqrt(dist)), fc = std::pow(f * 260 / (1 + qq * 0.5), 0.58);
        const double qf = qq * fc * fc * 0.0005, a = fc / sr * 5512.5;
        double y = 0, y1 = 0, y2 = 0;
        std::vector<double> out(n);
        for (int i = 0; i < n; i++) {
            // The order of the steps matters: t uses the old y, y2 uses the new y1, and y uses the
            // new y2. With distortion 0 the cubic term drops out, but the asymmetry still shapes
            // t.
            double t = qf * y / (1 + std::exp(-3 * y) * asym);
            y1 += ((x[i] - y1) * a - t) * 0.001;
            double u = -2 * y;
            y2 += ((y1 - y2) * a + (u * u * u + y2) * 100 * dist) * 0.001;
            y += (y2 - y) * a * 0.001;
            out[i] = y * a / 1000 * (1 + qq) * 3.2;
        }
        return out;
    };
    auto resonator = [&](double f, double Q) {
        const double w = sr / (f * 2 * std::numbers::pi), h = w / 2, a = 1 / (h / Q + w * w);
        // Stability needs b1 < 1 + b2, which comes down to w > 0.5, a frequency below sr / pi or
        // about 0.318 sr. The row at 0.31 sr is just inside: b1 = 1.76 against 1 + b2 = 1.96.
        const double b1 = (1 - 2 * w * w) * a, b2 = (w * w - h / Q) * a;
        double xm = 0, ym1 = 0, ym2 = 0;
        std::vector<double> y(n);
        for (int i = 0; i < n; i++) {
            double v = a * xm - b1 * ym1 - b2 * ym2;
            // The stored values are those before the factor h, and x[i] is saved only after use;
            // that gives the one-sample delay tested in `ResonanceStartsOneSampleLate`.
            ym2 = ym1, ym1 = v, xm = x[i];
            y[i] = v * h;
        }
        return y;
    };
    // A second-order section from its coefficients, a0 = 1.
    auto section = [&](double b0, double b1, double b2, double a1, double a2) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        std::vector<double> y(n);
        for (int i = 0; i < n; i++) {
            y[i] = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = x[i], y2 = y1, y1 = y[i];
        }
        return y;
    };
    auto bqrez_lp = [&](double f, double res) {
        const double th = 2 * std::numbers::pi * f / sr, s = std::sin(th) / 2;
        const double beta = (res - s) / (res + s), gamma = (1 + beta) * std::cos(th);
        const double al = (1 + beta - gamma) / 2;
        return section(al, 2 * al, al, -gamma, beta);
    };
    auto peak_eq = [&](double f, double v, double Q) {
        // The gain v stands only in the numerator. At the centre the other terms cancel and v
        // remains; far from it T / Q is small beside the rest and the gain tends to 1.
        const double T = std::tan(std::numbers::pi * f / sr), a0 = 1 + T / Q + T * T;
        return section((1 + v * T / Q + T * T) / a0, 2 * (T * T - 1) / a0, (1 - v * T / Q + T * T) / a0,
                       2 * (T * T - 1) / a0, (1 - T / Q + T * T) / a0);
    };
    // The frequencies as the opcodes take them, in single precision.
    const MYFLT f48 = static_cast<MYFLT>(0.48 * sr), f49 = static_cast<MYFLT>(0.49 * sr);
    const MYFLT f31 = static_cast<MYFLT>(0.31 * sr);
    // Each row computes its reference as the table is built, from the same values as the controls.
    // A control changed without its twin in the last column makes the row fail.
    struct Row {
        const char *label, *name;
        std::vector<MYFLT> controls;  // the inputs after the signal
        std::vector<double> want;
    } rows[] = {
        {"moogvcf at 0.48 sr, res 0.9", "moogvcf", {f48, 0.9f, 1, 0}, moog(f48, 0.9f)},
        {"tbvcf at 3 kHz, res 1", "tbvcf", {3000, 1, 0, 0.5f, 0}, tb(3000, 1, 0, 0.5f)},
        {"tbvcf at 13 kHz, res 0", "tbvcf", {13000, 0, 0.5f, 0.5f, 0}, tb(13000, 0, 0.5f, 0.5f)},
        {"tbvcf at 100 Hz, dist 0.5", "tbvcf", {100, 0.5f, 0.5f, 0.5f, 0}, tb(100, 0.5f, 0.5f, 0.5f)},
        {"mode at 0.31 sr", "mode", {f31, 50, 0}, resonator(f31, 50)},
        {"bqrez at 0.49 sr", "bqrez", {f49, 2, 0, 0}, bqrez_lp(f49, 2)},
        {"bqrez at 3 Hz", "bqrez", {3, 2, 0, 0}, bqrez_lp(3, 2)},
        {"pareq at 0.49 sr", "pareq", {f49, 4, 2, 0, 0}, peak_eq(f49, 4, 2)},
    };
    for (const Row &r : rows) {
        // The shared period length is named in full, since the plain name in this scope is the 16
        // used by the tests above. 4096 samples are 128 whole periods of 32.
        sigtest::Engine e(sr, bandedge::kKsmps);
        std::vector<Arg> args = {sig(bandedge::kKsmps)};
        for (MYFLT c : r.controls)
            args.push_back(k(c));
        Op op(e, r.name, 1, args);
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> y = op.run(n, [&](int i) { return x[static_cast<size_t>(i)]; });
        // The reference runs in double precision and the op returns floats, so the limit is 1e-5
        // with a relative part for larger outputs. Checking every sample catches a drift that a
        // comparison of peaks would miss.
        for (int i = 0; i < n; i++)
            ASSERT_NEAR(r.want[i], y[i], 1e-5 * (1 + std::fabs(r.want[i]))) << r.label << " at " << i;
    }
}

}  // namespace
