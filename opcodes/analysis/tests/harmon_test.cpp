// The harmonisers through whole orchestras at sr 10000 and kr 1000.
#include "opcodes/analysis/tests/analysis_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using analysistest::Render;

namespace {

// f1 a sine; f2 a steep rise then a slow fall through zero; f3 its mirror;
// f4 one narrow bump per cycle, so the output shows each grain.
const char *kTables = "f1 0 1024 10 1\nf2 0 1024 7 0 50 1 924 -1 50 0\n"
                      "f3 0 1024 7 0 50 -1 924 1 50 0\nf4 0 1024 7 0 487 0 25 1 25 0 487 0\n";

Render harmonise(const std::string &source, const std::string &call, double seconds = 1)
{
    return Render(10000, 10,
                  "instr 1\nasig " + source + "\nas " + call + "\nout as\nendin\n",
                  (std::string(kTables) + "i1 0 " + std::to_string(seconds) + "\n").c_str());
}

// The strongest period of the last `count` samples, in Hz.
double pitch_of(const std::vector<MYFLT> &x, size_t count)
{
    const size_t from = x.size() - count;
    double best = -1;
    int bestLag = 0;
    for (int lag = 10; lag <= 200; lag++) {
        double c = 0, e = 0;
        for (size_t i = from; i + lag < x.size(); i++) {
            c += x[i] * x[i + lag];
            e += x[i + lag] * x[i + lag];
        }
        const double r = e > 0 ? c / std::sqrt(e) : 0;
        if (r > best * 1.05) {  // the first of near-equal peaks: the period, not a multiple
            best = r;
            bestLag = lag;
        }
    }
    return bestLag ? 10000.0 / bestLag : 0;
}

TEST(Harmon, DryWhileUnpitched)
{
    // An input pitch below the lowest pitch: the input passes untouched.
    Render r = harmonise("oscili 0.5, 200, 1", "harmon2 asig, 5, 1, 2, 0, 6");
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    Render dry(10000, 10, "instr 1\nasig oscili 0.5, 200, 1\nout asig\nendin\n",
               (std::string(kTables) + "i1 0 1\n").c_str());
    ASSERT_EQ(r.samples.size(), dry.samples.size());
    EXPECT_EQ(r.samples, dry.samples);
}

// Voices of 0 make no grains: once pitched, the output fades to silence
// in 0.1 s.
TEST(Harmon, FadesToTheVoices)
{
    Render r = harmonise("oscili 0.5, 200, 1", "harmon2 asig, 7.64, 0, 0, 0, 6", 0.5);
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    ASSERT_GT(r.samples.size(), 3000u);
    double early = 0;
    for (size_t i = 0; i < 200; i++)
        early = std::max(early, std::fabs(static_cast<double>(r.samples[i])));
    EXPECT_GT(early, 0.3);
    for (size_t i = 1500; i < r.samples.size(); i++)
        ASSERT_EQ(r.samples[i], 0.0f) << i;
}

TEST(Harmon, RatioAndHzModes)
{
    struct Case {
        const char *call;
        double hz;
    } cases[] = {
        // Octave 7.6124 is 200 Hz.
        {"harmon2 asig, 7.6124, 1, 0, 0, 6, 1", 200},  // ratio 1: the input's pitch
        {"harmon2 asig, 7.6124, 2, 0, 0, 6, 1", 400},  // ratio 2: an octave up
        {"harmon3 asig, 7.6124, 0, 0, 0.75, 0, 6, 1", 150},
        {"harmon4 asig, 7.6124, 0, 0, 0, 250, 1, 6, 1", 250},  // Hz mode
    };
    for (const Case &c : cases) {
        Render r = harmonise("oscili 0.5, 200, 4", c.call);
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        EXPECT_NEAR(pitch_of(r.samples, 4000), c.hz, c.hz * 0.04) << c.call;
    }
}

TEST(Harmon, NegativeOrNoNumberRatiosRunForAWholeNote)
{
    for (const char *call : {"harmon2 asig, 7.6124, -1e6, -1, 0, 6, 1",
                             "harmon4 asig, 7.6124, -1e9, -2, -3, -4, 0, 6, 1",
                             "harmon2 asig, 7.6124, sqrt(-1), 1, 0, 6, 1"}) {
        Render r = harmonise("oscili 0.5, 200, 4", call, 0.5);
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        ASSERT_GT(r.samples.size(), 4000u) << call;
        for (MYFLT v : r.samples)
            ASSERT_TRUE(std::isfinite(v)) << call;
    }
}

TEST(Harmon, Warnings)
{
    struct Case {
        const char *source;
        const char *call;
        const char *warning;
    } cases[] = {
        {"oscili 0.5, 100, 2", "harmon2 asig, 6.64, 1, 1.5, 0, 6, 0",
         "harm signal has positive lead"},
        {"oscili 0.5, 100, 3", "harmon2 asig, 6.64, 1, 1.5, 0, 6, 0",
         "harm signal has negative lead"},
        {"oscili 0.5, 100, 1", "harmon4 asig, 6.64, 3000, 3000, 3000, 3000, 1, 6",
         "harmon234: out of range"},
    };
    for (const Case &c : cases) {
        Render r = harmonise(c.source, c.call);
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        EXPECT_NE(r.messages.find(c.warning), std::string::npos) << c.warning << r.messages;
        if (std::string(c.warning).find("lead") != std::string::npos) {
            EXPECT_EQ(r.messages.find(c.warning), r.messages.rfind(c.warning)) << "once";
        }
    }
}

// Sizes kept in 16 bits: a lowest pitch of a few Hz is refused.
TEST(Harmon, LowestPitchBeyondTheStateIsAnError)
{
    for (const char *lowest : {"0", "0.5", "-3"}) {
        Render r = harmonise("oscili 0.5, 200, 1",
                             std::string("harmon2 asig, 7.64, 1, 2, 0, ") + lowest, 0.1);
        EXPECT_NE(r.messages.find("harmon234: lowest pitch out of range"), std::string::npos)
            << lowest << r.messages;
    }
}

}  // namespace
