// Operators on "w" frames, through whole orchestras at sr 8000 and kr 800
// with a frame every 4 periods (the 4th, 8th, ... period).
#include "opcodes/analysis/spectral_ops.h"
#include "opcodes/analysis/tests/analysis_fixture.h"
#include "opcodes/core/tests/signal_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using analysistest::Render;

namespace {

const char *kScore = "f1 0 1024 10 1 0.5\nf2 0 16 -7 2 16 2\nf3 0 16 -7 0.005 16 0.005\n"
                     "i1 0 0.1\n";

// The per-period values of `ks` after the lines, on a two-partial tone.
std::vector<MYFLT> run(const std::string &lines, std::string *messages = nullptr)
{
    Render r(8000, 10,
             "instr 1\nasig oscili 0.5, 440, 1\nw1 spectrum asig, 0.005, 3, 6\n" + lines +
                 "out a(ks)\nendin\n",
             kScore);
    EXPECT_EQ(r.compileResult, 0) << r.messages;
    if (messages)
        *messages = r.messages;
    return r.periods;
}

std::vector<MYFLT> plain()
{
    return run("ks specsum w1\n");
}

TEST(SpectralOps, AddmMismatchesInOrder)
{
    struct Case {
        const char *second;
        const char *message;
    } cases[] = {
        {"0.005, 2, 6", "inputs have different sizes"},
        {"0.01, 3, 6", "inputs have diff. time periods"},
        {"0.005, 1, 18", "inputs have different freq resolution"},
        {"0.005, 3, 6, 10, 0, 1", "inputs have different amptypes"},
        {"0.01, 2, 6", "inputs have different sizes"},  // the first check wins
    };
    for (const Case &c : cases) {
        std::string m;
        run(std::string("w2 spectrum asig, ") + c.second + "\nw3 specaddm w1, w2\nks = 0\n", &m);
        EXPECT_NE(m.find(c.message), std::string::npos) << c.second << ": " << m;
    }
}

TEST(SpectralOps, SumsOfDerivedFrames)
{
    const std::vector<MYFLT> s = plain();
    ASSERT_GT(s.size(), 20u);
    EXPECT_EQ(s[2], 0.0f);
    EXPECT_GT(s[3], 0.0f);  // the first frame, in the 4th period
    EXPECT_EQ(s[4], s[3]);  // held between frames

    const auto addm = run("w2 specaddm w1, w1, 2\nks specsum w2\n");
    const auto scal = run("w2 specscal w1, 2, 0\nks specsum w2\n");
    const auto hist = run("w2 spechist w1\nks specsum w2\n");
    const auto diff = run("w2 specdiff w1\nks specsum w2\n");
    std::string m;
    const auto filt = run("w2 specfilt w1, 3\nks specsum w2\n", &m);
    EXPECT_NE(m.find("coef range:  0.500 -  0.500"), std::string::npos) << m;
    for (size_t i = 3; i < 20; i += 4) {
        EXPECT_NEAR(addm[i], 3 * s[i], 1e-3 * s[i]) << i;
        EXPECT_NEAR(scal[i], 2 * s[i], 1e-3 * s[i]) << i;
    }
    // Running sums; the first difference is the whole first frame.
    EXPECT_NEAR(hist[3], s[3], 1e-3 * s[3]);
    EXPECT_NEAR(hist[7], s[3] + s[7], 1e-3 * s[7]);
    EXPECT_NEAR(hist[11], s[3] + s[7] + s[11], 1e-3 * s[11]);
    EXPECT_NEAR(diff[3], s[3], 1e-3 * s[3]);
    // Smoothing by 0.5 per frame, one frame late.
    EXPECT_EQ(filt[3], 0.0f);
    EXPECT_NEAR(filt[7], s[3], 1e-3 * s[3]);
    EXPECT_NEAR(filt[11], 0.5 * s[3] + s[7], 1e-3 * s[7]);
}

// A control signal is analysed at kr with the unrounded limit 0.375 x kr.
TEST(SpectralOps, ControlInputAtKr)
{
    Render r(8000, 10,
             "instr 1\nksig oscili 0.5, 50, 1\nw1 spectrum ksig, 0.01, 2, 12\n"
             "ks specsum w1\nout a(ks)\nendin\n",
             kScore);
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    EXPECT_TRUE(r.said("\thigh cps   300.0\n\t low cps    75.0\n")) << r.messages;
    EXPECT_GT(r.periods.back(), 0.0f);
}

TEST(SpectralOps, DisplayCaptionAndPeriod)
{
    Render shown(8000, 10,
                 "instr 3\nasig oscili 0.5, 440, 1\nwlow spectrum asig, 0.005, 3, 6\n"
                 "specdisp wlow, 0.05\nendin\n",
                 "f1 0 1024 10 1\ni3 0 0.1\n", true);
    ASSERT_EQ(shown.compileResult, 0) << shown.messages;
    EXPECT_TRUE(shown.said("instr 3 wlow, dft (mag), 3 octaves (")) << shown.messages;
    std::string m;
    run("specdisp w1, 0\nks = 0\n", &m);
    EXPECT_NE(m.find("illegal iperiod"), std::string::npos) << m;
}

TEST(SpectralOps, SpecsumRamp)
{
    const std::vector<MYFLT> s = plain();
    const auto ramp = run("ks specsum w1, 1\n");
    EXPECT_EQ(ramp[3], 0.0f);
    EXPECT_NEAR(ramp[5], s[3] / 2, 1e-3 * s[3]);
    EXPECT_NEAR(ramp[7], s[3], 1e-3 * s[3]);
}

// An operator placed before its producer sees each frame stamped with the
// period before the current one, and never acts.
TEST(SpectralOps, StaleFrameNeverActs)
{
    sigtest::Engine e(8000, 10);
    e.q->kcounter = 8;
    SpectrumData w{};
    w.pointCount = 4;
    w.framePeriod = 4;
    quarelAuxAlloc(e.q, 4 * sizeof(MYFLT), &w.values);
    std::fill_n(static_cast<MYFLT *>(w.values.auxp), 4, 1.0f);
    MYFLT out = -1, interp = 0;
    SpecSum p{};
    p.ksum = &out;
    p.wsig = &w;
    p.interp = &interp;
    ASSERT_EQ(spsumset(e.q, &p), 0);
    w.timeStamp = 7;
    ASSERT_EQ(specsum(e.q, &p), 0);
    EXPECT_EQ(out, 0.0f);
    w.timeStamp = 8;
    ASSERT_EQ(specsum(e.q, &p), 0);
    EXPECT_EQ(out, 4.0f);
}

TEST(SpectralOps, TableErrorsStopTheNote)
{
    for (const char *line : {"w2 specscal w1, 2, 9\n", "w2 specscal w1, 9, 0\n",
                             "w2 specfilt w1, 9\n"}) {
        std::string m;
        const auto v = run(std::string(line) + "ks specsum w2\n", &m);
        EXPECT_NE(m.find("INIT ERROR"), std::string::npos) << line << m;
        for (MYFLT x : v)
            EXPECT_EQ(x, 0.0f) << line;
    }
    std::string m;
    run("w2 specfilt w1, 1\nks = 0\n", &m);  // a table of negative values
    EXPECT_NE(m.find("htim ftable must be all-positive"), std::string::npos) << m;
}

}  // namespace
