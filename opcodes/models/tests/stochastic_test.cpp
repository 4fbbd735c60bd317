// Dynamic stochastic synthesis and the random impulse generators: walk
// mirrors, repetition without steps, impulse spacing and density, and
// renders that repeat in a fresh engine.
#include "opcodes/models/tests/synth_render.h"
#include "opcodes/models/gendy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using synthtest::instrument;
using synthtest::peak;
using synthtest::Render;

// Checks the random generators by properties that hold whatever numbers are drawn, or by settings
// that leave nothing to chance. The fold functions are called directly, while the opcodes run
// inside rendered orchestras. Equal step and frequency limits make gendy periodic, density limits
// make dust silent or constant, and zero deviation makes gausstrig a plain counter. Renders of the
// same orchestra in two engines must match exactly, and ticks turns a signal into the positions
// where it fired.
TEST(GendyWalk, MirrorsFoldBackIntoRange)
{
    struct Case {
        float in, amplitude, duration;
    };
    // Amplitudes reflect at -1 and 1, durations at 0 and 1. An input of 3.5 reflects at 1 to -1.5
    // and then at -1 to -0.5, while as a duration it ends at 0.5. Inputs several ranges away, such
    // as -6.5, need more than one reflection.
    const Case cases[] = {
        {0.4f, 0.4f, 0.4f},   {1.3f, 0.7f, 0.7f},   {-1.3f, -0.7f, 0.7f}, {3.5f, -0.5f, 0.5f},
        {1.2f, 0.8f, 0.8f},   {-0.3f, -0.3f, 0.3f}, {2.5f, -0.5f, 0.5f},  {-6.5f, 0.5f, 0.5f},
        {-2.5f, 0.5f, 0.5f},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(c.amplitude, quarel::gendy::fold_amplitude(c.in), 1e-6) << c.in;
        EXPECT_NEAR(c.duration, quarel::gendy::fold_duration(c.in), 1e-6) << c.in;
    }
}

TEST(Gendy, WithoutStepsTheCycleRepeats)
{
    // Ten breakpoints, each segment at 100 × 10 Hz: 8 samples at sr 8000,
    // so the waveform repeats every 80 samples.
    for (const char *op : {"gendy", "gendyx", "gendyc"}) {
        // gendyx takes two more arguments before the breakpoint counts; without them the later
        // values would land in the wrong places.
        const std::string extra = std::string(op) == "gendyx" ? "1, 2, " : "";
        Render r(instrument(8000, 10, std::string("a1 ") + op + " 0.5, 1, 1, 1, 1, 100, 100, 0, 0, " + extra +
                                          "12, 10\nout a1\n"),
                 "i 1 0 0.1\ne\n");
        ASSERT_EQ(800u, r.samples.size()) << op << r.messages;
        EXPECT_GT(peak(r.samples), 0.01) << op;
        EXPECT_LE(peak(r.samples), 0.5) << op;
        // The comparison starts at sample 80, so the first cycle is not itself held to the
        // repetition, and stops where i + 80 would leave the buffer.
        for (size_t i = 80; i + 80 < r.samples.size(); i++)
            // The parabolas accumulate slope and curvature, so they repeat to rounding.
            ASSERT_NEAR(r.samples[i], r.samples[i + 80], std::string(op) == "gendyc" ? 2e-3 : 1e-5)
                << op << " sample " << i;
    }
    // The control-rate form steps once a period: the cycle takes 80 periods.
    Render k(instrument(8000, 10, "k1 gendy 0.5, 1, 1, 1, 1, 100, 100, 0, 0, 12, 10\na1 = k1\nout a1\n"),
             "i 1 0 0.3\ne\n");
    ASSERT_EQ(2400u, k.samples.size()) << k.messages;
    // 80 control periods of 10 samples make a cycle of 800 samples, so the 2400 rendered hold
    // three. One sample in ten is enough, as a control value is held through its period.
    for (size_t i = 800; i + 800 < k.samples.size(); i += 10)
        ASSERT_NEAR(k.samples[i], k.samples[i + 800], 1e-5) << i;
}

TEST(Gendy, StepsWanderButStayInRangeAndRepeatInAFreshEngine)
{
    const std::string orc = instrument(8000, 10, "a1 gendy 1, 1, 3, 0.5, 0.5, 200, 800, 0.3, 0.3\n"
                                                 "a2 gendyx 1, 5, 2, 0.5, 0.5, 200, 800, 0.3, 0.3, 0.5, 2\n"
                                                 "a3 gendyc 1, 4, 6, 0.5, 0.5, 3000, 6000, 0.3, 0.3, 10000\n"
                                                 "out (a1 + a2 + a3) / 3\n");
    // Both renders come from identical text in separate engines, so the exact comparison below
    // fails if a seed depends on anything outside the engine.
    Render a(orc, "i 1 0 0.2\ne\n");
    Render b(orc, "i 1 0 0.2\ne\n");
    ASSERT_EQ(1600u, a.samples.size()) << a.messages;
    EXPECT_GT(peak(a.samples), 0.05);
    EXPECT_TRUE(std::all_of(a.samples.begin(), a.samples.end(), [](MYFLT x) { return std::isfinite(x); }));
    EXPECT_EQ(a.samples, b.samples);
}

TEST(Dust, DensityZeroIsSilentAndDensitySrFiresEverySample)
{
    // A negative density counts as none: -5 must be as silent as 0.
    Render none(instrument(1000, 10, "a1 dust 1, 0\na2 dust2 1, -5\nout a1 + a2\n"), "i 1 0 0.1\ne\n");
    ASSERT_EQ(100u, none.samples.size());
    EXPECT_EQ(0.0, peak(none.samples));
    for (const char *op : {"dust", "dust2"}) {
        Render all(instrument(1000, 10, std::string("a1 ") + op + " 0.5, 1000\nout a1\n"), "i 1 0 0.1\ne\n");
        ASSERT_EQ(100u, all.samples.size());
        // dust gives positive impulses only, while dust2 may give either sign, so the sign is
        // checked for dust alone.
        const bool signed_ = std::string(op) == "dust2";
        for (MYFLT x : all.samples) {
            EXPECT_NE(0.0f, x) << op;
            EXPECT_LE(std::fabs(x), 0.5f) << op;
            if (!signed_)
                EXPECT_GT(x, 0.0f);
        }
    }
    // Around density / sr of the samples fire.
    Render some(instrument(10000, 10, "a1 dust 1, 1000\nout a1\n"), "i 1 0 1\ne\n");
    const auto fired = std::count_if(some.samples.begin(), some.samples.end(), [](MYFLT x) { return x != 0; });
    // 10000 samples at a density of 1000 and sr 10000 each fire with a chance of 0.1. Independent
    // draws would spread by about sqrt(10000 * 0.1 * 0.9) = 30 around 1000, so 150 is a wide
    // margin.
    EXPECT_NEAR(1000, fired, 150);
}

TEST(Dust, InstancesDrawDifferentSeedsAndRendersRepeat)
{
    const std::string orc = instrument(1000, 10, "a1 dust 1, 1000\na2 dust 1, 1000\nout a1 - a2\n");
    Render a(orc, "i 1 0 0.1\ne\n");
    Render b(orc, "i 1 0 0.1\ne\n");
    // At this density both instances fire on every sample; had they shared one random sequence,
    // the difference would be zero throughout.
    EXPECT_GT(peak(a.samples), 0.0);
    EXPECT_EQ(a.samples, b.samples);
}

std::vector<size_t> ticks(const std::vector<MYFLT> &v)
{
    // Positions come out in ascending order, which the spacing test relies on when it subtracts
    // neighbours as unsigned values.
    std::vector<size_t> at;
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] != 0)
            at.push_back(i);
    return at;
}

TEST(Gausstrig, NoDeviationTicksEveryTruncatedPeriod)
{
    Render r(instrument(1000, 10, "a1 gausstrig 0.7, 30, 0\nout a1\n"), "i 1 0 0.2\ne\n");
    ASSERT_EQ(200u, r.samples.size()) << r.messages;
    // 1000 / 30 is 33.3 samples and is cut to 33. The fraction is not carried over, so the seventh
    // tick falls on 198 and not on 200.
    EXPECT_EQ((std::vector<size_t>{0, 33, 66, 99, 132, 165, 198}), ticks(r.samples));
    EXPECT_EQ(0.7f, r.samples[0]);
    // The control-rate form counts periods with the sample-rate period.
    Render k(instrument(1000, 10, "k1 gausstrig 1, 250, 0\na1 = k1\nout a1\n"), "i 1 0 0.2\ne\n");
    std::vector<MYFLT> periods;
    // One sample is kept per control period; otherwise each held tick would be listed ten times.
    // 1000 / 250 then gives a tick every 4 periods.
    for (size_t i = 0; i < k.samples.size(); i += 10)
        periods.push_back(k.samples[i]);
    EXPECT_EQ((std::vector<size_t>{0, 4, 8, 12, 16}), ticks(periods));
}

TEST(Gausstrig, RestartModeFiresOneValueAfterAFrequencyChange)
{
    // 1 Hz waits a second; on sample 50 the frequency changes.
    const std::string body = "ktime timeinstk\nkf = (ktime <= 50 ? 1 : 2)\na1 gausstrig 1, kf, 0, p4\nout a1\n";
    // p4 selects the mode: 1 restarts after a frequency change, 0 lets the running wait finish.
    Render restart(instrument(1000, 1, body), "i 1 0 0.1 1\ne\n");
    Render wait(instrument(1000, 1, body), "i 1 0 0.1 0\ne\n");
    ASSERT_EQ(100u, restart.samples.size()) << restart.messages;
    const std::vector<size_t> r = ticks(restart.samples);
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(0u, r[0]);
    // ktime counts from 1, so kf is still 1 on sample 49 and becomes 2 on sample 50; the restarted
    // generator fires one sample later.
    EXPECT_EQ(51u, r[1]);
    // Without restarting, the first wait of 1000 samples outlasts the 100 rendered, so the opening
    // tick stays alone.
    EXPECT_EQ(std::vector<size_t>{0}, ticks(wait.samples));
}

TEST(Gausstrig, LargeDeviationsKeepFiring)
{
    // Spacings of 10 + 15 g samples, g in -1 .. 1: some at once, none longer than 25.
    Render r(instrument(1000, 10, "a1 gausstrig 1, 100, 1.5\nout a1\n"), "i 1 0 0.5\ne\n");
    ASSERT_EQ(500u, r.samples.size());
    const std::vector<size_t> at = ticks(r.samples);
    // Ticks always 25 apart would number exactly 20 in 500 samples, at 0 to 475, so more than 20
    // means that shorter spacings occur too.
    ASSERT_GT(at.size(), 20u);
    for (size_t i = 1; i < at.size(); i++)
        EXPECT_LE(at[i] - at[i - 1], 25u);
}

}  // namespace
