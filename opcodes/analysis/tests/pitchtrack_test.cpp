// The pitch trackers of audio signals, through whole orchestras, and the
// loop tracker's filter sections on their own.
#include "opcodes/analysis/pitchtrack.h"
#include "opcodes/analysis/tests/analysis_fixture.h"
#include "opcodes/core/tests/signal_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

using analysistest::Render;

namespace {

std::string instr(const std::string &lines)
{
    return "instr 1\n" + lines + "endin\n";
}

TEST(Ptrack, FftSizeCorrections)
{
    struct Case {
        const char *hop;
        const char *warning;
    } cases[] = {
        {"32", "ptrack: FFT size out of range; using 1024"},
        {"5000", "ptrack: FFT size out of range; using 1024"},
        {"300", "ptrack: FFT size not a power of 2; using 512"},
    };
    for (const Case &c : cases) {
        Render r(44100, 32, instr(std::string("asil = 0\nkp, kl ptrack asil, ") + c.hop + "\n"), "i1 0 0.01\n");
        ASSERT_EQ(r.compileResult, 0);
        EXPECT_TRUE(r.said(c.warning)) << c.hop << ": " << r.messages;
    }
    Render clean(44100, 32, instr("asil = 0\nkp, kl ptrack asil, 256\n"), "i1 0 0.01\n");
    EXPECT_FALSE(clean.said("ptrack: FFT size")) << clean.messages;
}

// Silence: -144 until the first frame, which comes with the sample after the
// first hop; then -92.3, and the pitch stays at its start of 100 Hz.
TEST(Ptrack, SilenceLevelsAndStartPitch)
{
    Render lvl(1000, 10, instr("asil = 0\nkp, kl ptrack asil, 64\nout a(kl)\n"), "i1 0 0.3\n");
    ASSERT_EQ(lvl.compileResult, 0);
    ASSERT_GT(lvl.periods.size(), 10u);
    // 64 samples fill in period 7 (samples 60..69); the 65th sample arrives there.
    EXPECT_FLOAT_EQ(lvl.periods[5], -144.0f);
    EXPECT_NEAR(lvl.periods[6], -92.3f, 1e-4);
    EXPECT_NEAR(lvl.periods.back(), -92.3f, 1e-4);
    Render pit(1000, 10, instr("asil = 0\nkp, kl ptrack asil, 64\nout a(kp)\n"), "i1 0 0.3\n");
    EXPECT_FLOAT_EQ(pit.periods.back(), 100.0f);
}

TEST(Ptrack, FollowsSinePitch)
{
    for (double hz : {220.0, 440.0}) {
        Render r(44100, 32,
              instr("asig oscili 0.5, " + std::to_string(hz) +
                    ", 1\nkp, kl ptrack asig, 512\nout a(kp)\n"),
              "f1 0 8192 10 1\ni1 0 1\n");
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        EXPECT_NEAR(r.periods.back(), hz, hz * 0.01) << hz;
    }
}

// A level below the threshold (40 on the 3.333 x ln scale, -52.3 out)
// skips the peaks: the pitch keeps its start.
TEST(Ptrack, QuietSineKeepsPitch)
{
    Render pit(44100, 32, instr("asig oscili 0.0001, 440, 1\nkp, kl ptrack asig, 512\nout a(kp)\n"),
               "f1 0 8192 10 1\ni1 0 0.3\n");
    Render lvl(44100, 32, instr("asig oscili 0.0001, 440, 1\nkp, kl ptrack asig, 512\nout a(kl)\n"),
               "f1 0 8192 10 1\ni1 0 0.3\n");
    ASSERT_EQ(pit.compileResult, 0);
    EXPECT_FLOAT_EQ(pit.periods.back(), 100.0f);
    EXPECT_GT(lvl.periods.back(), -92.3f);
    EXPECT_LT(lvl.periods.back(), -52.3f);
}

// A peak count below 0 takes the default instead of sizing the list negative.
TEST(Ptrack, NegativePeakCountUsesDefault)
{
    Render r(44100, 32, instr("asig oscili 0.5, 330, 1\nkp, kl ptrack asig, 512, -3\nout a(kp)\n"),
          "f1 0 8192 10 1\ni1 0 0.5\n");
    ASSERT_EQ(r.compileResult, 0);
    EXPECT_NEAR(r.periods.back(), 330.0, 3.3);
}

TEST(Pitchac, ReportsLagOfStrongestCorrelation)
{
    // 100 Hz at sr 1000: a period of 10 samples in frames of 50.
    Render sine(1000, 10, instr("asig oscili 1, 100, 1\nk1 pitchac asig, 20, 400, 20\nout a(k1)\n"),
             "f1 0 1024 10 1\ni1 0 0.5\n");
    ASSERT_EQ(sine.compileResult, 0);
    EXPECT_FLOAT_EQ(sine.periods.back(), 100.0f);
    // Nothing before the end of the second frame (the first meets zeros).
    EXPECT_FLOAT_EQ(sine.periods[8], 0.0f);

    // A steady signal correlates most at lag 0: no lag is ever chosen.
    Render dc(1000, 10, instr("adc = 1\nk1 pitchac adc, 20, 400, 20\nout a(k1)\n"), "i1 0 0.5\n");
    EXPECT_FLOAT_EQ(dc.periods.back(), 0.0f);

    // Estimates above the highest frequency are refused; only a multiple of
    // the period can pass.
    Render high(1000, 10, instr("asig oscili 1, 100, 1\nk1 pitchac asig, 20, 90, 20\nout a(k1)\n"),
             "f1 0 1024 10 1\ni1 0 0.5\n");
    for (MYFLT v : high.periods)
        EXPECT_LE(v, 90.0f);
}

TEST(Pitchac, NonPositiveFrequenciesKeepBuffersValid)
{
    for (const char *args : {"20, 400, 0", "0, 400, 20", "-5, 400, -1"}) {
        Render r(1000, 10,
              instr(std::string("asig oscili 1, 100, 1\nk1 pitchac asig, ") + args +
                    "\nout a(k1)\n"),
              "f1 0 1024 10 1\ni1 0 0.2\n");
        EXPECT_EQ(r.compileResult, 0) << args;
        for (MYFLT v : r.periods)
            EXPECT_TRUE(std::isfinite(v)) << args;
    }
}

// Gain of a section at a frequency, from its coefficients.
double response(const BiquadSection &s, double f, double sr)
{
    const std::complex<double> z = std::polar(1.0, 2 * std::numbers::pi * f / sr);
    const std::complex<double> zi = 1.0 / z, zi2 = zi * zi;
    return std::abs((s.a0 + s.a1 * zi + s.a2 * zi2) / (1.0 + s.b1 * zi + s.b2 * zi2));
}

TEST(Plltrack, SectionResponses)
{
    sigtest::Engine e(44100, 10);
    BiquadSection lp{}, hp{}, res{};
    update_coefs(e.q, 1000, 0, &lp, 0);
    update_coefs(e.q, 1000, 0, &hp, 2);
    update_coefs(e.q, 1000, 2, &res, 1);
    EXPECT_NEAR(response(lp, 0, 44100), 1.0, 1e-9);
    EXPECT_NEAR(response(lp, 1000, 44100), std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(response(lp, 22050, 44100), 0.0, 1e-9);
    EXPECT_NEAR(response(hp, 0, 44100), 0.0, 1e-9);
    EXPECT_NEAR(response(hp, 1000, 44100), std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(response(hp, 22050, 44100), 1.0, 1e-9);
    EXPECT_NEAR(response(res, 0, 44100), 1.0, 1e-9);
    EXPECT_NEAR(response(res, 1000, 44100), 2.0, 1e-3);  // the Q at the corner

    BiquadSection other = lp;
    update_coefs(e.q, 500, 0, &other, 3);
    EXPECT_EQ(other.a0, lp.a0);
    EXPECT_EQ(other.b2, lp.b2);

    // One sample through a section: the direct form the loop runs.
    BiquadSection s{0.5, 0.25, 0.125, 0.1, 0.2, 1.0, 2.0};
    EXPECT_DOUBLE_EQ(s.process(1.0), 0.5 * (1 - 0.1 - 0.4) + 0.25 + 0.25);
    EXPECT_DOUBLE_EQ(s.state1, 1 - 0.1 - 0.4);
    EXPECT_DOUBLE_EQ(s.state2, 1.0);
}

TEST(Plltrack, LocksOnSine)
{
    Render r(44100, 32,
          instr("asig oscili 0.5, 220, 1\nafr, alk plltrack asig, 0.1\nout afr\n"),
          "f1 0 8192 10 1\ni1 0 2\n");
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    const size_t n = r.samples.size();
    ASSERT_GT(n, 44100u);
    double sum = 0;
    for (size_t i = n - 4410; i < n; i++)
        sum += r.samples[i];
    EXPECT_NEAR(sum / 4410, 220.0, 5.0);
}

TEST(Plltrack, QuietInputDecays)
{
    Render r(44100, 32, instr("aq = 0.00001\nafr, alk plltrack aq, 0.3, 0, 0, 0, 0, 0.5\nout alk\n"),
          "i1 0 0.5\n");
    ASSERT_EQ(r.compileResult, 0);
    for (MYFLT v : r.samples)
        ASSERT_EQ(v, 0.0f);
}

}  // namespace
