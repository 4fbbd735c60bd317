// Analysis and resynthesis of f streams through whole performances.
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using spectraltest::Render;

// Both channels share full scale 1, so the float output compares directly with the 0.5 amplitudes
// in the scores.
const char *kStereo = "sr = 8000\nksmps = 16\nnchnls = 2\n0dbfs = 1\n";

// The lag at which y follows x best, and the remaining error relative to
// x's level, over the samples from `from` on.
struct Fit {
    // -1 means that no lag was accepted, and the huge starting error lets the first finite one
    // win.
    int lag = -1;
    double error = 1e9;
};

// Tries each lag from 0 to maxLag and keeps the smallest error. `from` must be at least maxLag,
// because x is read at n - lag in unsigned arithmetic, and x must be as long as y. The strict
// comparison keeps the shortest of equally good lags.
Fit best_lag(const std::vector<float> &x, const std::vector<float> &y, size_t from, int maxLag)
{
    Fit best;
    for (int lag = 0; lag <= maxLag; lag++) {
        double e = 0, p = 0;
        for (size_t n = from; n < y.size(); n++) {
            double d = y[n] - x[n - size_t(lag)];
            e += d * d;
            p += double(x[n - size_t(lag)]) * x[n - size_t(lag)];
        }
        // If x is silent over the range, the divisor 1 turns the ratio into a plain root of the
        // summed error.
        double r = std::sqrt(e / (p > 0 ? p : 1));
        if (r < best.error)
            best = {lag, r};
    }
    return best;
}

TEST(Stream, AnalysisThenSynthesisReturnsTheInputDelayed)
{
    struct Case {
        int N, D, M, type;
    };
    const Case cases[] = {
        {256, 64, 256, 1},   // von Hann, four hops a window
        {256, 64, 512, 1},   // window longer than N
        {1024, 256, 1024, 0},
        {250, 50, 250, 1},   // mixed-radix sizes
    };
    for (const Case &c : cases) {
        char orc[512];
        std::snprintf(orc, sizeof orc,
                      "instr 1\n asig rand 0.5\n fs pvsanal asig, %d, %d, %d, %d\n"
                      " ares pvsynth fs\n outs asig, ares\nendin\n",
                      c.N, c.D, c.M, c.type);
        Render r(kStereo, orc, "i1 0 1\n");
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        // The left channel is the untouched input and the right its resynthesis, both from the
        // same run, so the random signal needs no fixed seed.
        auto x = r.channel(0), y = r.channel(1);
        ASSERT_GT(y.size(), 6000u);
        // The largest window gives a maximum lag of 3 * 1024 = 3072, which is below the start at
        // 4000, so x is never read before its beginning.
        Fit f = best_lag(x, y, 4000, 3 * c.M);
        EXPECT_LT(f.error, 2e-3) << c.N << "/" << c.D << "/" << c.M << " lag " << f.lag;
        // the output starts silent and stays in step once it sounds
        for (int n = 0; n < c.D; n++)
            EXPECT_EQ(y[size_t(n)], 0.0f);
        // Starts soon after the output sounds. Lags above f.lag are not tried, so this check fails
        // only if a shorter one fits the early samples better.
        Fit early = best_lag(x, y, size_t(f.lag + 2 * c.M), f.lag);
        EXPECT_EQ(early.lag, f.lag);
    }
}

TEST(Stream, PvsinfoReportsTheHeader)
{
    // The expected values follow from the pvsanal arguments: hop 256, 1024 / 2 + 1 = 513 bins,
    // window 2048, and format 0.
    Render r("sr = 8000\nksmps = 16\nnchnls = 1\n",
             "instr 1\n asig rand 0.5\n fs pvsanal asig, 1024, 256, 2048, 1\n"
             " io, ib, iw, ifm pvsinfo fs\n kx = io\n chano kx, 0\n kx = ib\n chano kx, 1\n"
             " kx = iw\n chano kx, 2\n kx = ifm\n chano kx, 3\nendin\n",
             "i1 0 0.1\n");
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    // Checked first because the lines below read channels 0 to 3.
    ASSERT_GE(r.q->controlOutCount, 4);
    EXPECT_EQ(r.q->controlOut[0], 256.0f);
    EXPECT_EQ(r.q->controlOut[1], 513.0f);
    EXPECT_EQ(r.q->controlOut[2], 2048.0f);
    EXPECT_EQ(r.q->controlOut[3], 0.0f);
}

TEST(Stream, SynthesisOfAStreamNotYetProducedIsAnInitError)
{
    Render r("sr = 8000\nksmps = 16\nnchnls = 1\n",
             // the producer is written first but plays later
             "instr 2\n asig rand 0.5\n gfs pvsanal asig, 256, 64, 256, 1\nendin\n"
             "instr 1\n ares pvsynth gfs\n out ares\nendin\n",
             "i1 0 0.2\ni2 0.1 0.2\n");
    // The orchestra itself is valid; the failure belongs to the note of instrument 1, which starts
    // 0.1 s before instrument 2 sets up gfs.
    EXPECT_EQ(r.compileResult, 0) << r.messages;
    EXPECT_TRUE(r.said("INIT ERROR in instr 1")) << r.messages;
    EXPECT_TRUE(r.said("pvsynth: input stream not set up")) << r.messages;
}

TEST(Stream, SlidingRoundTripNearNyquist)
{
    // overlap below ksmps: one frame per sample; a sine at 3800 Hz of 4000
    Render r("sr = 8000\nksmps = 16\nnchnls = 2\n0dbfs = 1\n",
             "instr 1\n asig oscili 0.5, 3800, 1\n fs pvsanal asig, 64, 4, 64, 1\n"
             " ares pvsynth fs\n outs asig, ares\nendin\n",
             "f1 0 8192 10 1\ni1 0 0.5\n");
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    auto y = r.channel(1);
    ASSERT_GT(y.size(), 3000u);
    double e = 0;
    int crossings = 0;
    // Skips the onset, then covers 2000 samples, a quarter of a second.
    for (size_t n = 1000; n < 3000; n++) {
        e += double(y[n]) * y[n];
        // A change of sign counts once, with zero taken as positive.
        if ((y[n - 1] < 0) != (y[n] < 0))
            crossings++;
    }
    // A sine of amplitude 0.5 has an RMS of about 0.354.
    EXPECT_NEAR(std::sqrt(e / 2000), 0.5 / std::sqrt(2.0), 0.02);
    // 3800 Hz over a quarter second: 1900 crossings
    EXPECT_NEAR(crossings, 1900, 4);
}

TEST(Stream, SlidingAnalysisOfTwoPointsStaysInsideItsSpectrum)
{
    // N = 2 has two bins: every window reaches past both edges
    for (int type : {0, 1, 4, 5, 6, 7, 8}) {
        char orc[256];
        std::snprintf(orc, sizeof orc,
                      "instr 1\n asig rand 0.5\n fs pvsanal asig, 2, 1, 1, %d\n"
                      " ares pvsynth fs\n out ares\nendin\n",
                      type);
        // 0.01 s is 80 samples, or five control periods.
        Render r("sr = 8000\nksmps = 16\nnchnls = 1\n", orc, "i1 0 0.01\n");
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        EXPECT_FALSE(r.said("ERROR")) << type << r.messages;
        // Without this, an empty render would pass the loop below unchecked.
        ASSERT_FALSE(r.out.empty());
        for (float v : r.out)
            ASSERT_TRUE(std::isfinite(v)) << type;
    }
}

TEST(Stream, OneFramePerHopFromTheSecondPeriod)
{
    // One period is exactly one hop of 256 samples. The final `false` leaves the performance to
    // the loop below, which steps it by hand.
    Render r("sr = 8192\nksmps = 256\nnchnls = 1\n",
             "instr 1\n asig rand 0.5\n fs pvsanal asig, 1024, 256, 1024, 1\n tv init 10\n"
             " kc pvs2tab tv, fs\n chano kc, 0\nendin\n",
             "i1 0 1\n", false);
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    for (int period = 1; period <= 4; period++) {
        ASSERT_EQ(quarelPerformKsmps(r.q), 0);
        // The stream reads 1 after the first period and gains one frame in each period that
        // follows: 2, 3, 4.
        EXPECT_EQ(r.q->controlOut[0], static_cast<float>(period)) << period;
    }
}

TEST(Stream, SlidingAnalysisWarnsOfAnUnknownWindowEverySample)
{
    Render r("sr = 8000\nksmps = 16\nnchnls = 1\n",
             "instr 1\n asig rand 0.5\n fs pvsanal asig, 64, 4, 64, 2\nendin\n",
             "i1 0 0.004\n");  // two periods
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    // Counts occurrences of the warning: 0.004 s at 8000 Hz is 32 samples, so one a sample makes
    // 32.
    size_t n = 0;
    for (size_t at = r.messages.find("Unknown window type"); at != std::string::npos;
         at = r.messages.find("Unknown window type", at + 1))
        n++;
    EXPECT_EQ(n, 32u);
}

}  // namespace
