// The AMDF pitch tracker: the median selection, the resampled buffer and
// whole-orchestra runs on a sine.
#include "opcodes/analysis/pitchamdf.h"
#include "opcodes/analysis/tests/analysis_fixture.h"
#include "opcodes/core/tests/signal_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using analysistest::Render;

namespace {

TEST(MedianValue, MatchesSortedRank)
{
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> pick(-5, 5);  // small range: many ties
    for (uint32_t n = 1; n <= 15; n++)
        for (int trial = 0; trial < 40; trial++) {
            std::vector<MYFLT> v(n);
            for (MYFLT &x : v)
                x = static_cast<MYFLT>(pick(gen));
            std::vector<MYFLT> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            std::vector<MYFLT> work = v;
            EXPECT_EQ(medianvalue(n, work.data()), sorted[(n + 1) / 2 - 1]) << n;
            std::sort(work.begin(), work.end());
            EXPECT_EQ(work, sorted) << "reordered, not changed";
        }
    MYFLT even[] = {4, 1, 3, 2};
    EXPECT_EQ(medianvalue(4, even), 2.0f);  // the lower median
}

// A hand-built block on an engine at sr 1000 with 10-sample periods.
struct Amdf {
    sigtest::Engine e{1000, 10};
    PitchAmdf p{};
    MYFLT cps = 0, rms = 0, in[10] = {};
    MYFLT mincps, maxcps, icps = 0, imedi = 0, idowns, iexcps = 0, irmsmedi = 0;

    Amdf(MYFLT lo, MYFLT hi, MYFLT resample) : mincps(lo), maxcps(hi), idowns(resample)
    {
        p.kcps = &cps;
        p.krms = &rms;
        p.asig = in;
        p.imincps = &mincps;
        p.imaxcps = &maxcps;
        p.icps = &icps;
        p.imedi = &imedi;
        p.idowns = &idowns;
        p.iexcps = &iexcps;
        p.irmsmedi = &irmsmedi;
    }
    const MYFLT *buffer() const { return static_cast<const MYFLT *>(p.buffer.auxp); }
};

TEST(PitchAmdf, UpSamplingInterpolates)
{
    Amdf a(10, 100, -2);
    ASSERT_EQ(pitchamdfset(a.e.q, &a.p), 0);
    EXPECT_EQ(a.p.srate, 2000.0f);
    for (int i = 0; i < 10; i++)
        a.in[i] = static_cast<MYFLT>((i + 1) * (i + 1));
    ASSERT_EQ(pitchamdf(a.e.q, &a.p), 0);
    // Each sample x after y gives x + (x - y) / 2 and x + (x - y).
    const MYFLT *b = a.buffer();
    EXPECT_EQ(b[0], 1.5f);
    EXPECT_EQ(b[1], 2.0f);
    EXPECT_EQ(b[2], 4.0f + 1.5f);
    EXPECT_EQ(b[3], 4.0f + 3.0f);
    EXPECT_EQ(a.p.index, 20);
}

TEST(PitchAmdf, DownSamplingCarriesPhase)
{
    Amdf a(10, 100, 3);
    ASSERT_EQ(pitchamdfset(a.e.q, &a.p), 0);
    for (int period = 0; period < 2; period++) {
        for (int i = 0; i < 10; i++)
            a.in[i] = static_cast<MYFLT>(period * 10 + i);
        ASSERT_EQ(pitchamdf(a.e.q, &a.p), 0);
    }
    const std::vector<MYFLT> got(a.buffer(), a.buffer() + a.p.index);
    EXPECT_EQ(got, (std::vector<MYFLT>{0, 3, 6, 9, 12, 15, 18}));
    EXPECT_EQ(a.p.readp, 1);
}

// A 50 Hz sine at sr 1000: a period of 20 samples between lags 5 and 50.
// With the median of three the first two analyses report 0.
TEST(PitchAmdf, SineAfterMedianDelay)
{
    Render r(1000, 10,
             "instr 1\nasig oscili 0.5, 50, 1\nkf, krm pitchamdf asig, 20, 200\nout a(kf)\n"
             "endin\ninstr 2\nasig oscili 0.5, 50, 1\nkf, krm pitchamdf asig, 20, 200\n"
             "out a(krm)\nendin\n",
             "f1 0 1024 10 1\ni1 0 1\ni2 1 1\n");
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    ASSERT_GE(r.periods.size(), 200u);
    // Buffer of 50 + 50 samples: analyses in periods 9, 14, 19, ...
    EXPECT_NEAR(r.periods[8], 1000.0 / 27, 1e-3);  // the middle of the period range
    EXPECT_NEAR(r.periods[9], 0.0f, 1e-4);
    EXPECT_NEAR(r.periods[14], 0.0f, 1e-4);
    EXPECT_NEAR(r.periods[19], 50.0f, 1e-3);
    EXPECT_NEAR(r.periods[99], 50.0f, 1e-3);
    EXPECT_NEAR(r.periods[199], 0.5 / std::sqrt(2.0), 0.01);  // RMS of the sine
}

TEST(PitchAmdf, RangeErrorStopsNote)
{
    Render asig(1000, 10, "instr 1\nasil = 0\nkf, krm pitchamdf asil, 200, 100\nendin\n",
                "i1 0 0.1\n");
    EXPECT_TRUE(asig.said("pitchamdf: maxcps must be > mincps !")) << asig.messages;
    EXPECT_FALSE(asig.said("pitchamdf: not initialised"));
}

// An initial estimate below the minimum frequency: a period longer than the
// buffer until the first analysis; the RMS stays inside the samples.
TEST(PitchAmdf, LongInitialPeriodKeepsRmsInBuffer)
{
    Amdf a(20, 100, 1);
    a.icps = 2;
    ASSERT_EQ(pitchamdfset(a.e.q, &a.p), 0);
    EXPECT_EQ(a.p.peri, 500);
    std::fill(a.in, a.in + 10, 1.0f);
    ASSERT_EQ(pitchamdf(a.e.q, &a.p), 0);
    EXPECT_EQ(a.cps, 2.0f);
    // The window, cut to the buffer's 100 samples, lies in its unwritten part.
    EXPECT_EQ(a.rms, 0.0f);
}

}  // namespace
