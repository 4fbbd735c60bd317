// The table granulators and the time warper through the whole engine, at
// 1000 Hz so that grain lengths in seconds are whole sample counts.
#include "opcodes/core/tests/signal_fixture.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using sigtest::Render;

const std::string kHeader = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n0dbfs = 1\n";

// Table 1: 1024 ones; table 2: a ramp whose point i is i; table 3: 8 ones.
const std::string kTables = "gi1 ftgen 1, 0, 1024, -7, 1, 1024, 1\n"
                            "gi2 ftgen 2, 0, 1024, -7, 0, 1024, 1024\n"
                            "gi3 ftgen 3, 0, 8, -7, 1, 8, 1\n";

std::string orchestra(const std::string &body)
{
    return kHeader + kTables + "instr 1\n" + body + "out a1\nendin\n";
}

bool has(const Render &r, const char *text) { return r.messages.find(text) != std::string::npos; }

TEST(Grain, OverlapAddOfFlatGrains)
{
    // Density sr/4 with 8-sample grains: one grain every 4 samples, so two
    // overlap once the second has started.
    Render r(orchestra("a1 grain 1, 10, 250, 0, 0, 0.008, 1, 1, 0.05, 1\n"), "i1 0 0.1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 100u);
    for (size_t i = 0; i < 100; i++)
        EXPECT_FLOAT_EQ(i < 4 ? 1.0f : 2.0f, r.samples[i]) << "sample " << i;
}

TEST(Grain, DensityOfSrStartsAGrainEverySample)
{
    Render r(orchestra("a1 grain 1, 10, 1000, 0, 0, 0.008, 1, 1, 0.05, 1\n"), "i1 0 0.05\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 50u);
    for (size_t i = 0; i < 50; i++)
        EXPECT_FLOAT_EQ(static_cast<float>(std::min<size_t>(i + 1, 8)), r.samples[i]) << i;
}

TEST(Grain, ShorterGrainsKeepTheTailsOfLongerOnes)
{
    // One 31-sample grain at the start, then the duration drops to 2
    // samples with no further grain: the long grain still plays out whole.
    Render r(orchestra("kc init 0\nkd = (kc == 0 ? 0.03125 : 0.002)\n"
                       "a1 grain 1, 10, 1, 0, 0, kd, 1, 1, 0.05, 1\nkc = kc + 1\n"),
             "i1 0 0.06\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 60u);
    for (size_t i = 0; i < 60; i++)
        EXPECT_FLOAT_EQ(i < 31 ? 1.0f : 0.0f, r.samples[i]) << "sample " << i;
}

TEST(Grain, NegativePitchAndZeroLength)
{
    Render neg(orchestra("a1 grain 1, -123, 300, 0.5, 7, 0.01, 2, 3, 0.05, 0\n"), "i1 0 0.1\ne\n");
    ASSERT_EQ(0, neg.compileResult) << neg.messages;
    for (MYFLT v : neg.samples)
        ASSERT_TRUE(std::isfinite(v));
    Render zero(orchestra("a1 grain 1, 10, 100, 0, 0, 0, 1, 1, 0.05, 1\n"), "i1 0 0.1\ne\n");
    EXPECT_TRUE(has(zero, "grain: grain length zero")) << zero.messages;
}

// granule with one voice over the ramp: 4-sample grains (3 sounding), a
// 2-sample gap, and each cycle starting 4 table points further on.
const char *kGranule = "a1 granule 1, %s, 1, 1, 0, 2, 1, 0, 0, 0.5, 0.002, 0, 0.004, 0, 0, 0, "
                       "0.5, 1\n";

std::string granule(const char *voices)
{
    char line[256];
    std::snprintf(line, sizeof line, kGranule, voices);
    return orchestra(line);
}

TEST(Granule, OneVoiceGrainGapAndStep)
{
    Render r(granule("1"), "i1 0 0.05\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 48u);
    for (size_t i = 0; i < 48; i++) {
        const size_t cycle = i / 6, u = i % 6;
        const float want = u < 3 ? static_cast<float>(cycle * 4 + u) : 0.0f;
        EXPECT_FLOAT_EQ(want, r.samples[i]) << "sample " << i;
    }
}

TEST(Granule, InitErrors)
{
    struct Case {
        std::string body;
        const char *message;
    } cases[] = {
        {granule("129"), "granule_set: Too many voices"},
        {orchestra("a1 granule 1, 1, 1, 1, 0, 2, 1, 0, 0, 0.0001, 0.002, 0, 0.004, 0, 0, 0\n"),
         "ilength must be at least one sample"},
        {orchestra("a1 granule 1, 1, 1, 1, 0, 2, 1, 0.9, 0, 0.5, 0.002, 0, 0.004, 0, 0, 0\n"),
         "granule_set: Illegal combination of igskip and ilength"},
        {orchestra("a1 granule 1, 1, 1, 2, 0, 2, 1, 0, 0, 0.5, 0.002, 0, 0.004, 0, 0, 0\n"),
         "granule_set: imode must be -1, 0 or +1"},
        {orchestra("a1 granule 1, 1, 1, 1, 0, 2, 1, 0, 0, 0.5, 0.002, 150, 0.004, 0, 0, 0\n"),
         "granule_set: igap_os must be 0% to 100%\n"},
    };
    for (const Case &c : cases) {
        Render r(c.body, "i1 0 0.05\ne\n");
        EXPECT_TRUE(has(r, c.message)) << c.message << "\n" << r.messages;
    }
    Render ok(granule("128"), "i1 0 0.05\ne\n");
    EXPECT_FALSE(has(ok, "INIT ERROR")) << ok.messages;
}

TEST(Granule, EnvelopeTableAndRandomVoicesStayFinite)
{
    Render r(orchestra("a1 granule 1, 7, 1.5, 0, 0.1, 2, 0, 0.01, 0.05, 0.6, 0.003, 50, 0.01, "
                       "50, 30, 30, 0.3, 1, 1, 1, 1, 3\n"),
             "i1 0 0.2\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_FALSE(has(r, "INIT ERROR")) << r.messages;
    for (MYFLT v : r.samples)
        ASSERT_TRUE(std::isfinite(v));
}

TEST(Syncgrain, GrainLengthAndEnvelopeEnd)
{
    // 8-sample grains over an 8-point envelope: positions 0 .. 8 sound (the
    // last at the guard point), then silence until the next grain at 100.
    Render r(orchestra("a1 syncgrain 1, 10, 1, 0.008, 1, 1, 3, 2\n"), "i1 0 0.2\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 200u);
    for (size_t i = 0; i < 200; i++)
        EXPECT_FLOAT_EQ(i % 100 <= 8 ? 1.0f : 0.0f, r.samples[i]) << "sample " << i;
}

TEST(Syncgrain, GrainBelowOneSampleStopsTheNote)
{
    Render r(orchestra("a1 syncgrain 1, 10, 1, 0.0005, 1, 1, 3, 2\n"), "i1 0 0.1\ne\n");
    EXPECT_TRUE(has(r, "grain size smaller than 1 sample")) << r.messages;
}

TEST(Syncgrain, ExtremeArgumentsStayFinite)
{
    for (const char *body : {
             "a1 syncgrain 1, -300, 1e6, 0.01, -1e5, 2, 3, 1\n",
             "a1 syncgrain 1, 0, -3, 0.05, 0.5, 2, 3, 0\n",
             "a1 syncloop 1, 400, 2, 0.02, -3, 0.5, 0.1, 2, 3, 4, 2\n",
             "a1 syncloop 1, 50, -1, 0.01, 1, 2, 9, 2, 3, 4, -5, 1\n",
             "a1 syncgrain 1, 10, 1, 0.008, 1, 1, 3, 1e39\n",
         }) {
        Render r(orchestra(body), "i1 0 0.2\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_FALSE(has(r, "ERROR")) << body << r.messages;
        for (MYFLT v : r.samples)
            ASSERT_TRUE(std::isfinite(v)) << body;
    }
}

TEST(Syncloop, StartsBeforeTheLoopThenStaysInIt)
{
    // 4-sample grains every 8 samples over the ramp, the pointer moving 8
    // points a grain; the loop is 0.1 s .. 0.2 s.
    Render r(orchestra("a1 syncloop 1, 125, 1, 0.004, 2, 0.1, 0.2, 2, 3, 2\n"), "i1 0 0.5\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 500u);
    for (size_t s = 0; s < 500; s += 8) {
        const float v = r.samples[s];
        if (s < 100) {
            EXPECT_FLOAT_EQ(static_cast<float>(s), v) << "grain at " << s;
        } else {
            EXPECT_GE(v, 100.0f) << "grain at " << s;
            EXPECT_LT(v, 200.0f) << "grain at " << s;
        }
    }
}

TEST(Syncloop, DegenerateLoopKeepsGrainsFromTheLoopStart)
{
    // Loop end 0.05 s before the start 0.1 s: the loop is one grain long
    // (4 points) from point 100, and the pointer moves 4.5 points a grain.
    // Once past the end, each start goes back by 4 while at or past 100,
    // then forward while below it.
    Render r(orchestra("a1 syncloop 1, 125, 1, 0.004, 1.125, 0.1, 0.05, 2, 3, 2\n"),
             "i1 0 0.5\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 500u);
    for (size_t grain = 0; grain < 62; grain++) {
        const float v = r.samples[grain * 8];
        if (grain < 23)
            EXPECT_FLOAT_EQ(4.5f * grain, v) << "grain " << grain;
        else
            EXPECT_GE(v, 100.0f) << "grain " << grain;
    }
    const float after[] = {103.5f, 100, 100.5f, 101, 101.5f};
    for (size_t i = 0; i < 5; i++)
        EXPECT_FLOAT_EQ(after[i], r.samples[(23 + i) * 8]) << "grain " << 23 + i;
}

TEST(Sndwarp, StretchModeAdvancesByLengthOverWarp)
{
    // One 8-sample window over a flat window table, stretch 2: each window
    // reads 8 ramp points starting 4 further on than the last.
    Render r(orchestra("a1 sndwarp 1, 2, 1, 2, 0, 8, 0, 1, 3, 0\n"), "i1 0 0.05\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 48u);
    for (size_t i = 0; i < 48; i++)
        EXPECT_FLOAT_EQ(static_cast<float>((i / 8) * 4 + i % 8), r.samples[i]) << i;
}

TEST(Sndwarp, ExtremeArgumentsStayInsideTheTable)
{
    for (const char *body : {
             "a1 sndwarp 1, -3, 1, 2, 0, 8, 0, 2, 3, 0\n",
             "a1 sndwarp 1, -5, -2, 2, 0, 1, 0, 2, 3, 1\n",
             "a1 sndwarp 1, 100, 1, 2, 0.5, 0, 1, 3, 3, 1\n",
         }) {
        Render r(orchestra(body), "i1 0 0.05\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        for (MYFLT v : r.samples) {
            ASSERT_TRUE(std::isfinite(v)) << body;
            ASSERT_GE(v, 0.0f) << body;
            ASSERT_LE(v, 3 * 1024.0f) << body; // at most three windows of the ramp
        }
    }
}

TEST(Sndwarp, WindowEndsAtTheGuardPoint)
{
    // A flat source through a 1024-point half sine: the last sample of each
    // window is read toward the guard point (0), not held at point 1023
    // (0.003), and the windows still reach their top. The window position
    // sums to just under 1024 over 99 samples and just over it over 100.
    const std::string tables = "gi4 ftgen 4, 0, 1024, 9, 0.5, 1, 0\n"
                               "gi5 ftgen 5, 0, 2048, -7, 1, 2048, 1\n";
    const struct {
        const char *opcode, *source;
    } cases[] = {{"a1 sndwarp", "1"}, {"a1, a2 sndwarpst", "5"}, {"a2, a1 sndwarpst", "5"}};
    for (const auto &c : cases) {
        for (int size : {99, 100}) {
            const std::string body = std::string(c.opcode) + " 1, 1, 1, " + c.source + ", 0, " +
                                     std::to_string(size) + ", 0, 1, 4, 0\n";
            Render r(kHeader + kTables + tables + "instr 1\n" + body + "out a1\nendin\n", "i1 0 0.5\ne\n");
            ASSERT_EQ(0, r.compileResult) << r.messages;
            ASSERT_GE(r.samples.size(), 500u) << body;
            for (size_t w = 0; w < 4; w++) {
                const size_t start = w * static_cast<size_t>(size);
                EXPECT_NEAR(1.0f, r.samples[start + size / 2], 1e-3) << body << " window " << w;
                EXPECT_LT(std::fabs(r.samples[start + size - 1]), 3e-4) << body << " window " << w;
            }
        }
    }
}

TEST(Sndwarpst, ThreeOutputsAreRefused)
{
    Render r(kHeader + kTables +
                 "instr 1\na1, a2, a3 sndwarpst 1, 1, 1, 2, 0, 8, 0, 1, 3, 0\nout a1\nendin\n",
             "i1 0 0.05\ne\n");
    EXPECT_TRUE(has(r, "Wrong number of outputs in sndwarpst; must be 2 or 4")) << r.messages;
}

}  // namespace
