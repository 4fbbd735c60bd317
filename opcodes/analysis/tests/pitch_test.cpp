// The constant-Q pitch tracker through whole orchestras.
#include "opcodes/analysis/tests/analysis_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

using analysistest::Render;

namespace {

// A tone of four partials at 220 Hz for a second, then 440 Hz:
// octave-point-decimal 7.75 and 8.75.
const char *kOctaveStep =
    "instr 1\nkf linseg 220, 1, 220, 0.001, 440, 1, 440\nasig oscili 0.5, kf, 1\n"
    "kp, ka pitch asig, 0.01, 6, 10, 10, 12, 10, 0, 8%s\nout a(kp)\nendin\n";

std::string step_orchestra(const char *extra)
{
    char text[512];
    std::snprintf(text, sizeof text, kOctaveStep, extra);
    return text;
}

TEST(Pitch, FollowsAnOctaveStep)
{
    for (const char *partials : {"", ", 0, 0", ", 0, 0.5"}) {
        Render r(44100, 32, step_orchestra(partials), "f1 0 8192 10 1 0.5 0.3 0.25\ni1 0 2\n");
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        const size_t perSecond = 44100 / 32;
        ASSERT_GE(r.periods.size(), 2 * perSecond - 2);
        const double low = r.periods[perSecond - 10], high = r.periods[2 * perSecond - 10];
        EXPECT_NEAR(low, 7.75, 0.01) << partials;
        EXPECT_NEAR(high - low, 1.0, 0.005) << partials;
        EXPECT_FALSE(r.said("INIT ERROR")) << r.messages;
    }
}

// Sines one bin inside the band each rate searches read true to a quarter
// of a semitone in every period after the first 0.1 s: the bins stand for
// the unrounded low limit (octave 7.982 at sr 44100, a fractional bin at 10
// bins an octave), and a pure tone's sub-harmonic bins must not outweigh its
// own.
TEST(Pitch, ReadsSinesAcrossTheBandAtEveryRate)
{
    struct Band {
        int sr;
        double low, high;  // Hz
    } bands[] = {{22050, 140, 3850}, {44100, 280, 3850}, {48000, 300, 3650}, {96000, 600, 3650}};
    for (const Band &b : bands) {
        const int steps = 16;
        for (int k = 0; k <= steps; k++) {
            const double hz = b.low * std::pow(b.high / b.low, static_cast<double>(k) / steps);
            char orc[256];
            std::snprintf(orc, sizeof orc,
                          "instr 1\na1 poscil 0.5, %.3f, 1\n"
                          "koct, kamp pitch a1, 0.01, 6, 12.5, 10\nout a(koct)\nendin\n",
                          hz);
            Render r(b.sr, 32, orc, "f1 0 16384 10 1\ni1 0 0.4\n");
            ASSERT_EQ(r.compileResult, 0) << r.messages;
            const double want = std::log2(hz / 1.02197486);
            double worst = 0;
            for (size_t i = static_cast<size_t>(0.1 * b.sr / 32); i < r.periods.size(); i++)
                worst = std::max(worst, std::fabs(r.periods[i] - want));
            EXPECT_LT(worst, 0.02) << "sr " << b.sr << ", " << hz << " Hz";
        }
    }
}

TEST(Pitch, SilenceKeepsZero)
{
    Render r(44100, 32,
             "instr 1\nasil = 0\nkp, ka pitch asil, 0.01, 6, 10, 10\nout a(kp + ka)\nendin\n",
             "i1 0 0.5\n");
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    for (MYFLT v : r.periods)
        ASSERT_EQ(v, 0.0f);
}

TEST(Pitch, ArgumentErrors)
{
    struct Case {
        const char *args;
        const char *message;
    } cases[] = {
        {"0, 6, 10, 10", "illegal iprd"},
        {"0.01, 6, 10, 10, 12, 10, 0, 9", "illegal iocts"},
        {"0.01, 6, 10, 10, 121", "illegal ifrqs"},
        {"0.01, 6, 10, 10, 12, 10, 0, 6, 0.001", "illegal Q value"},
        {"0.01, 6, 10, 10, 12, 10, 0, 6, 15, 11", "illegal no of partials"},
        {"0.01, 6, 10, 10, 12, 10, 0, 6, 15, 10, 0.01", "per octave rolloff too steep"},
        {"0.01, 10, 6, 10", "illegal lo-hi values"},
    };
    for (const Case &c : cases) {
        Render r(44100, 32,
                 std::string("instr 1\nasil = 0\nkp, ka pitch asil, ") + c.args +
                     "\nout a(kp)\nendin\n",
                 "i1 0 0.1\n");
        EXPECT_TRUE(r.said(c.message)) << c.args << ": " << r.messages;
        EXPECT_FALSE(r.said("pitch: not initialised")) << c.args;
    }
}

// The weighting taken when no rolloff is given starts at every resolution
// with the most partials.
TEST(Pitch, DefaultWeightingNeverTooSteep)
{
    for (const char *freqs : {"1", "10", "120"}) {
        Render r(44100, 32,
                 std::string("instr 1\nasil = 0\nkp, ka pitch asil, 0.01, 6, 10, 10, ") + freqs +
                     ", 0, 0, 6, 15, 10\nout a(kp)\nendin\n",
                 "i1 0 0.05\n");
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        EXPECT_FALSE(r.said("INIT ERROR")) << freqs << ": " << r.messages;
    }
}

// A start pitch far above the search range: the window keeps to the range.
TEST(Pitch, WindowOutsideRangeStaysInside)
{
    Render r(44100, 32,
             "instr 1\nasig oscili 0.0001, 440, 1\n"
             "kp, ka pitch asig, 0.01, 6, 10, 10, 12, 10, 30, 8\nout a(kp)\nendin\n",
             "f1 0 8192 10 1\ni1 0 0.5\n");
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    EXPECT_FALSE(r.said("INIT ERROR")) << r.messages;
}


// One sample of no number, then the sine again: each tracker reads it within
// a few update periods (or frames), and the next note on the instance reads
// it from the start ("pitch" keeps its mean-square state into that note).
TEST(Trackers, RecoverFromANanSample)
{
    const char *trackers[] = {
        "koct, kamp pitch a1 + anan, 0.01, 6, 12.5, 10, 10, 0, 0, 6, 15, 0, 0, 1\n",
        "w1 spectrum a1 + anan, 0.01, 6, 10\n"
        "koct, kamp specptrk w1, 8, 6, 12.5, 9, -40, 1, 0, 0, 0\n",
    };
    for (const char *tracker : trackers) {
        SCOPED_TRACE(tracker);
        Render r(44100, 32,
                 std::string("instr 1\niinf = 1e39\ninan = p4 == 0 ? 0 : iinf - iinf\n"
                             "a1 poscil 0.5, 440, 1\nanan mpulse inan, 0, 0.2\n") +
                     tracker + "out a(koct)\nendin\n",
                 "f1 0 16384 10 1\ni1 0 0.5 1\ni1 0.6 0.3 0\n");
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        const double want = std::log2(440 / 1.02197486);
        const size_t perSecond = 44100 / 32;
        ASSERT_GE(r.periods.size(), perSecond * 9 / 10 - 2);
        // Note 1 from 0.1 s on but for the 0.1 s from the sample, note 2 from 0.1 s on.
        for (size_t i = perSecond / 10; i < r.periods.size(); i++) {
            const double t = static_cast<double>(i) / perSecond;
            if ((t >= 0.19 && t < 0.3) || (t >= 0.5 && t < 0.7))
                continue;
            ASSERT_NEAR(r.periods[i], want, 0.02) << t << " s";
        }
    }
}

}  // namespace
