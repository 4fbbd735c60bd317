// The formant-wave and stored-sound grain generators and the harmoniser
// through the whole engine, at 1024 Hz so that 64 Hz is exactly 16 samples
// and the 24-bit phase steps are whole numbers.
#include "opcodes/core/tests/signal_fixture.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using sigtest::Render;

const std::string kHeader = "sr = 1024\nkr = 128\nksmps = 8\nnchnls = 1\n0dbfs = 1\n";

// Table 1: the 8 points 1..8; table 2: a 16-point ramp 0..15; table 3: a
// flat envelope of ones.
const std::string kTables = "gi1 ftgen 1, 0, 8, -2, 1, 2, 3, 4, 5, 6, 7, 8\n"
                            "gi2 ftgen 2, 0, 16, -2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, "
                            "12, 13, 14, 15\n"
                            "gi3 ftgen 3, 0, 8, -2, 1, 1, 1, 1, 1, 1, 1, 1\n";

std::string orchestra(const std::string &body)
{
    return kHeader + kTables + "instr 1\n" + body + "out a1\nendin\n";
}

// fof with a 64 Hz fundamental, a 128 Hz formant (one point a sample), no
// bandwidth decay, no attack, no fade, grains of `grain` samples.
std::string fof_line(const std::string &oct, int grain, int olaps)
{
    return "a1 fof 1, 64, 128, " + oct + ", 0, 0, " + std::to_string(grain) + "/1024, 0, " +
           std::to_string(olaps) + ", 1, 3, p3\n";
}

TEST(Fof, GrainsStartEachCycleWithTheWaveform)
{
    Render r(orchestra(fof_line("0", 8, 4)), "i1 0 0.125\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 128u);
    for (size_t i = 0; i < 128; i++) {
        const float want = i % 16 < 8 ? static_cast<float>(i % 8 + 1) : 0.0f;
        EXPECT_FLOAT_EQ(want, r.samples[i]) << "sample " << i;
    }
}

TEST(Fof, OctaviationOneKeepsEverySecondGrain)
{
    Render r(orchestra(fof_line("1", 8, 4)), "i1 0 0.125\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 128u);
    for (size_t i = 0; i < 128; i++) {
        const float want = i % 32 < 8 ? static_cast<float>(i % 8 + 1) : 0.0f;
        EXPECT_FLOAT_EQ(want, r.samples[i]) << "sample " << i;
    }
}

TEST(Fof, OverlappingGrainsBeyondThePoolStopTheNote)
{
    Render r(orchestra(fof_line("0", 24, 1)), "i1 0 0.125\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_NE(std::string::npos, r.messages.find("FOF needs more overlaps")) << r.messages;
    // The first grain sounded until the second was due.
    ASSERT_GE(r.samples.size(), 24u);
    EXPECT_FLOAT_EQ(1.0f, r.samples[0]);
    for (size_t i = 16; i < r.samples.size(); i++)
        EXPECT_EQ(0.0f, r.samples[i]) << "sample " << i;
}

TEST(Fof, ExtremeArgumentsStaySilentOrFinite)
{
    // A fundamental far above sr, a negative one, a rise longer than the
    // phase step allows, and an envelope table of the wrong kind.
    for (std::string body : {
             "a1 fof 1, 5000000, 128, 0, 10, 0, 8/1024, 0, 100000, 1, 3, p3\n",
             "a1 fof 1, -900000, -300, 0, 10, 0.001, 8/1024, 0.002, 50000, 1, 3, p3\n",
             "a1 fof 1, 64, 128, 0, 0, 100000, 0.1, 0.01, 20, 1, 3, p3\n",
             "a1 fof2 1, 64, 128, 40.5, 10, 0.01, 0.1, 0.01, 20, 1, 3, p3, 0.25, 1\n",
             // Grain and total lengths at minus infinity count down without overflow.
             "a1 fof 1, 64, 128, 0, 10, 0.001, -1e39, 0.002, 20, 1, 3, p3\n",
             "a1 fof 1, 64, 128, 0, 10, 0.001, 0.1, 0.002, 20, 1, 3, -1e39\n",
             "aptr = 0\na1 fog 1, 64, 1, aptr, 0, 10, 0.001, -1e39, 0.002, 20, 2, 3, p3\n",
             "aptr = 0\na1 fog 1, 64, 1, aptr, 0, 10, 0.001, 0.1, 0.002, 20, 2, 3, -1e39\n",
         }) {
        Render r(orchestra(body), "i1 0 0.1\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        for (float v : r.samples)
            ASSERT_TRUE(std::isfinite(v)) << body;
    }
}

TEST(Fof, ArgumentErrorsAreReported)
{
    struct Case {
        const char *body, *message;
    } cases[] = {
        {"a1 fof 1, 64, 128, 0, 0, 0, 0.01, 0, 0, 1, 3, p3\n", "illegal value for iolaps"},
        {"a1 fof 1, 64, 128, 0, 0, 0, 0.01, 0, 4, 9, 3, p3\n", "Invalid ftable no."},
        {"aptr = 0\na1 fog 1, 64, 1, aptr, 0, 0, 0, 0.01, 0, 0, 2, 3, p3\n", "illegal value for iolaps"},
    };
    for (const Case &c : cases) {
        Render r(orchestra(c.body), "i1 0 0.1\ne\n");
        EXPECT_NE(std::string::npos, r.messages.find(c.message)) << c.body << r.messages;
        for (float v : r.samples)
            EXPECT_EQ(0.0f, v);
    }
}

TEST(Fof2, GlissandoOfOneOctaveDoublesTheStep)
{
    // The waveform step grows from 1 point a sample towards 2 over the
    // grain: positions 0, 1, 1+1+1/16·1, … truncated to whole phase steps.
    Render r(orchestra("a1 fof2 1, 64, 128, 0, 0, 0, 16/1024, 0, 4, 1, 3, p3, 0, 1\n"),
             "i1 0 0.02\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 16u);
    const double inc = 1 << 21, step = inc / 16.0;
    double phase = 0;
    for (int i = 0; i < 16; i++) {
        const double point = std::fmod(phase / inc, 8.0);
        const int k = static_cast<int>(point);
        const double frac = point - k;
        const double a = k + 1, b = k == 7 ? 1.0 : k + 2;
        EXPECT_NEAR(a + (b - a) * frac, r.samples[static_cast<size_t>(i)], 1e-3) << i;
        phase += std::trunc(inc + step * i);
    }
}

TEST(Fog, GrainsReadFromThePreviousPointerAtTheRatio)
{
    // The pointer rises by 1/256 a sample; the grain due at sample 16
    // starts at the pointer of sample 15: 15/256 of the table, point 0.9375.
    struct Case {
        const char *ratio;
        double step;  // points a sample
    } cases[] = {{"1", 1.0}, {"0.5", 0.5}};
    for (const Case &c : cases) {
        Render r(orchestra(std::string("aptr line 0, 0.25, 1\na1 fog 1, 64, ") + c.ratio +
                           ", aptr, 0, 0, 0, 8/1024, 0, 4, 2, 3, p3\n"),
                 "i1 0 0.05\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.samples.size(), 40u);
        for (int i = 0; i < 8; i++) {
            EXPECT_NEAR(c.step * i, r.samples[static_cast<size_t>(i)], 1e-4) << c.ratio << " " << i;
            EXPECT_NEAR(15.0 / 16.0 + c.step * i, r.samples[static_cast<size_t>(16 + i)], 1e-4)
                << c.ratio << " " << i;
            EXPECT_NEAR(31.0 / 16.0 + c.step * i, r.samples[static_cast<size_t>(32 + i)], 1e-4)
                << c.ratio << " " << i;
        }
    }
}

// Positive-going zero crossings from `from` on.
int crossings(const std::vector<MYFLT> &s, size_t from)
{
    int n = 0;
    for (size_t i = from + 1; i < s.size(); i++)
        if (s[i - 1] <= 0.0f && s[i] > 0.0f)
            n++;
    return n;
}

const std::string kHarmonHeader = "sr = 8000\nkr = 500\nksmps = 16\nnchnls = 1\n0dbfs = 1\n";

TEST(Harmon, NoEstimateWarnsAndIsSilent)
{
    Render r(kHarmonHeader + "instr 1\nain oscils 0.5, 200, 0\n"
                             "a1 harmon ain, 0, 0.1, 1, 1, 0, 100, 0.01\nout a1\nendin\n",
             "i1 0 0.1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ(50u, [&] {
        size_t n = 0;
        for (size_t at = r.messages.find("Period zero"); at != std::string::npos;
             at = r.messages.find("Period zero", at + 1))
            n++;
        return n;
    }());
    for (float v : r.samples)
        EXPECT_EQ(0.0f, v);
}

TEST(Harmon, RatioOneKeepsThePitch)
{
    Render r(kHarmonHeader + "instr 1\nain oscils 0.5, 200, 0\n"
                             "a1 harmon ain, 200, 0.2, 1, 0, 0, 100, 0.01\nout a1\nendin\n",
             "i1 0 1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 8000u);
    // 200 cycles a second over the last half second.
    EXPECT_NEAR(100, crossings(r.samples, 4000), 3);
    float peak = 0;
    for (size_t i = 4000; i < r.samples.size(); i++)
        peak = std::max(peak, std::fabs(r.samples[i]));
    EXPECT_GT(peak, 0.3f);
    EXPECT_LT(peak, 0.7f);
}

TEST(Harmon, HzModeStartsPulsesAtTheGivenRate)
{
    // 50 pulses a second, each one 40-sample period of the input, with
    // silence between them.
    Render r(kHarmonHeader + "instr 1\nain oscils 0.5, 200, 0\n"
                             "a1 harmon ain, 200, 0.2, 50, 0, 1, 100, 0.01\nout a1\nendin\n",
             "i1 0 1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 8000u);
    int bursts = 0;
    size_t longest = 0, run = 0;
    for (size_t i = 4000; i < 8000; i++) {
        if (r.samples[i] != 0.0f) {
            bursts += run == 0 && r.samples[i - 1] == 0.0f;
            longest = std::max(longest, ++run);
        } else {
            run = 0;
        }
    }
    EXPECT_NEAR(25, bursts, 1);
    EXPECT_LE(longest, 41u);
}

TEST(Harmon, LowestFrequencyBelow64IsRefused)
{
    Render r(kHarmonHeader + "instr 1\nain oscils 0.5, 200, 0\n"
                             "a1 harmon ain, 200, 0.2, 1, 0, 0, 50, 0.01\nout a1\nendin\n",
             "i1 0 0.1\ne\n");
    EXPECT_NE(std::string::npos, r.messages.find("Minimum frequency too low")) << r.messages;
}

TEST(Harmon, FarLowEstimateAndTinyPeriodsStayInside)
{
    for (const char *args : {"1, 0.1, 1, 1, 0, 64, 0.01", "4000, 0, 1, 1, 0, 64, 0.01",
                             "3000, 0.9, 300, 2, 1, 64, 0.01", "200, -1, 1, 1, 0, 64, 0.01"}) {
        Render r(kHarmonHeader + "instr 1\nain oscils 0.5, 200, 0\na1 harmon ain, " + args +
                     "\nout a1\nendin\n",
                 "i1 0 0.2\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        for (float v : r.samples)
            ASSERT_TRUE(std::isfinite(v)) << args;
    }
}

}  // namespace
