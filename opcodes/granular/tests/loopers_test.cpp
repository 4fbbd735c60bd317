// The crossfading loopers and the spectral arpeggiator, vocoder and morpher
// through the whole engine.
#include "opcodes/core/tests/signal_fixture.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using sigtest::Render;

// At 1000 Hz a time in seconds times 1000 is a sample count, so 0.05 s is 50 samples and, at pitch
// 1, 50 table points. The expected values below rest on this.
const std::string kHeader = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n0dbfs = 1\n";

// Table 1: 1024 ones; table 2: a ramp whose point i is i; table 3: 8 ones.
const std::string kTables = "gi1 ftgen 1, 0, 1024, -7, 1, 1024, 1\n"
                            "gi2 ftgen 2, 0, 1024, -7, 0, 1024, 1024\n"
                            "gi3 ftgen 3, 0, 8, -7, 1, 8, 1\n";

// The body must assign a1, since the closing "out a1" is added here. The tables sit ahead of the
// instrument, so their numbers can be used in any body.
std::string orchestra(const std::string &body)
{
    return kHeader + kTables + "instr 1\n" + body + "out a1\nendin\n";
}

bool has(const Render &r, const char *text) { return r.messages.find(text) != std::string::npos; }

TEST(Flooper, FlatTableStaysFlatThroughTheCrossfade)
{
    // The loop runs from point 100 for 200 points with a 50-point fade. As the table holds only
    // ones, the output stays at 1 only if the two fade gains sum to one at each sample.
    Render r(orchestra("a1 flooper 1, 1, 0.1, 0.2, 0.05, 1\n"), "i1 0 1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    // A short render ends the test here, before the loop below could index past the last sample.
    ASSERT_GE(r.samples.size(), 1000u);
    for (size_t i = 0; i < 1000; i++)
        ASSERT_NEAR(1.0f, r.samples[i], 1e-5f) << "sample " << i;
}

TEST(Flooper, PlaysFromTheStartThenRepeatsTheLoop)
{
    Render r(orchestra("a1 flooper 1, 1, 0.1, 0.2, 0.05, 2\n"), "i1 0 1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 1000u);
    // The first pass starts at table point 0, not at the loop start, and runs up to the loop end
    // at point 100 + 200 = 300.
    for (size_t i = 0; i < 300; i++)
        ASSERT_FLOAT_EQ(static_cast<float>(i), r.samples[i]) << "sample " << i;
    // The loop's untouched middle, then the same 200 samples over again.
    EXPECT_FLOAT_EQ(150.0f, r.samples[300 + 50]);
    // Stops at 800 because each sample is compared with the one a loop length later, and i + 200
    // must stay below 1000.
    for (size_t i = 300; i < 800; i++)
        ASSERT_FLOAT_EQ(r.samples[i], r.samples[i + 200]) << "sample " << i;
}

TEST(Flooper, InitChecks)
{
    // Table 3 has 8 points, which is 8 ms. The loop and the fade after it must both fit: 2 + 4 + 2
    // = 8 is accepted, 2 + 4 + 3 = 9 is refused.
    struct Case {
        const char *body;
        const char *error; // null: accepted
    } cases[] = {
        {"a1 flooper 1, 1, 0.002, 0.004, 0.002, 3\n", nullptr},  // ends exactly at the end
        {"a1 flooper 1, 1, 0.002, 0.004, 0.003, 3\n", "table not long enough for loop"},
        {"a1 flooper 1, 1, 0, 0.004, 0.006, 3\n", "crossfade longer than loop duration"},
        {"a1 flooper 1, 1, 0.01, 0.001, 0, 3\n", "start time beyond end of table"},
        {"a1 flooper 1, 1, 0, 0, 0, 3\n", "flooper: loop start, duration or crossfade"},
        {"a1 flooper 1, 1, 0, 0.004, 0, 9\n", "function table not found"},
    };
    for (const Case &c : cases) {
        Render r(orchestra(c.body), "i1 0 0.1\ne\n");
        // Compilation succeeds even for the refused cases; the errors are raised when the note
        // starts and show up only in the messages.
        ASSERT_EQ(0, r.compileResult) << r.messages;
        if (c.error)
            EXPECT_TRUE(has(r, c.error)) << c.body << r.messages;
        else
            EXPECT_FALSE(has(r, "INIT ERROR")) << c.body << r.messages;
    }
}

// The trailing 0.05 and 1 are the start time and the backwards mode. Reading begins at point 200,
// the loop end, rather than at point 50. The 50 samples stop at point 151, well short of the
// 10-point fade region by the loop start, so the ramp values are exact.
TEST(Flooper2, BackwardsStartsAtTheLoopEnd)
{
    Render r(orchestra("a1 flooper2 1, 1, 0.1, 0.2, 0.01, 2, 0.05, 1\n"), "i1 0 0.05\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 50u);
    for (size_t i = 0; i < 50; i++)
        EXPECT_FLOAT_EQ(static_cast<float>(200 - i), r.samples[i]) << "sample " << i;
}

TEST(Flooper2, ForwardLoopsWithinItsPoints)
{
    // The fourth argument is the loop's end here, where flooper takes a duration, so the loop is
    // 100 points long. With no crossfade the wrap is exact.
    Render r(orchestra("a1 flooper2 1, 1, 0.1, 0.2, 0, 2\n"), "i1 0 0.5\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 500u);
    for (size_t i = 0; i < 200; i++)
        EXPECT_FLOAT_EQ(static_cast<float>(i), r.samples[i]) << "sample " << i;
    // Sample 299 reads point 199 and sample 300 is back at point 100.
    for (size_t i = 200; i < 500; i++)
        EXPECT_FLOAT_EQ(static_cast<float>(100 + (i - 200) % 100), r.samples[i]) << i;
}

TEST(Flooper2, EmptyOrOutsideLoopsStayInsideTheTable)
{
    // The loops here are empty, lie past the 1024-point table (5 s is point 5000) or end before
    // they start; the last case has an ordinary loop but a negative pitch.
    for (const char *body : {
             "a1 flooper2 1, 1, 0.1, 0.1, 0.01, 2\n",
             "a1 flooper2 1, 1, 0.1, 0.1, 0.01, 2, 0, 1\n",
             "a1 flooper2 1, 1, 0.1, 0.1, 0.01, 2, 0, 2\n",
             "a1 flooper2 1, 3, 5, 9, 0.5, 2, 0, 2, 3\n",
             "a1 flooper2 1, 7, 0.3, 0.1, 2, 2, 9, 0, 3, 0, 2\n",
             "a1 flooper2 1, -1, 0.1, 0.2, 0.01, 2\n",
         }) {
        Render r(orchestra(body), "i1 0 0.3\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_FALSE(has(r, "ERROR")) << body << r.messages;
        for (MYFLT v : r.samples) {
            ASSERT_TRUE(std::isfinite(v)) << body;
            // Allows for two overlapping reads of the ramp, each at most 1024.
            ASSERT_LE(std::fabs(v), 2 * 1024.0f) << body;
        }
    }
}

TEST(Sndloop, RecordsThenReplaysTheLoop)
{
    // The line climbs 1000 in a second, or one a sample, so input sample i has the value i and a
    // recorded value tells its position in the loop.
    Render r(orchestra("ain line 0, 1, 1000\na1, krec sndloop ain, 1, 1, 0.05, 0\n"),
             "i1 0 0.3\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 300u);
    // While the 50-sample loop is being recorded the input is heard directly.
    for (size_t i = 0; i < 50; i++)
        ASSERT_FLOAT_EQ(static_cast<float>(i), r.samples[i]) << "sample " << i;
    // Playback follows without a gap: sample 50 gives 0 again and sample 137 gives 37.
    for (size_t i = 50; i < 300; i++)
        ASSERT_FLOAT_EQ(static_cast<float>(i % 50), r.samples[i]) << "sample " << i;
}

TEST(Sndloop, CrossfadedLoopAndBadLengths)
{
    // A flat input recorded with a crossfade loops back flat, read at any speed.
    const std::string in = "ain linseg 1, 1, 1\n";
    Render flat(orchestra(in + "a1, krec sndloop ain, -1.7, 1, 0.05, 0.01\n"), "i1 0 0.3\ne\n");
    ASSERT_EQ(0, flat.compileResult) << flat.messages;
    ASSERT_GE(flat.samples.size(), 300u);
    // Starts at 60, which is the 50-sample loop plus its 10-sample crossfade. From there a
    // constant 1 is expected whatever the read position.
    for (size_t i = 60; i < 300; i++)
        ASSERT_NEAR(1.0f, flat.samples[i], 1e-5f) << "sample " << i;
    // 0.0001 s is a tenth of a sample, below the minimum of one.
    Render tiny(orchestra(in + "a1, krec sndloop ain, 1, 1, 0.0001, 0\n"), "i1 0 0.1\ne\n");
    EXPECT_TRUE(has(tiny, "sndloop: loop duration must be at least one sample")) << tiny.messages;
    Render longer(orchestra(in + "a1, krec sndloop ain, 1, 1, 0.01, 0.02\n"), "i1 0 0.1\ne\n");
    EXPECT_TRUE(has(longer, "crossfade cannot be longer than loop")) << longer.messages;
}

// Spectral tests at 1024 Hz with 1024-point frames: bin k is k Hz, and the
// first full frame comes after a second.
const std::string kSpectral = "sr = 1024\nkr = 64\nksmps = 16\nnchnls = 1\n0dbfs = 1\n";

// Returns 0 when from is at or past the end, which would satisfy any upper bound, so callers check
// the sample count first.
float max_abs(const std::vector<MYFLT> &v, size_t from)
{
    float m = 0.0f;
    for (size_t i = from; i < v.size(); i++)
        m = std::max(m, std::fabs(v[i]));
    return m;
}

TEST(Pvsmorph, EndsReproduceEitherStream)
{
    const std::string streams = "an1 rand 0.5, 0.3\nan2 rand 0.3, 0.7\n"
                                "f1 pvsanal an1, 1024, 256, 1024, 1\n"
                                "f2 pvsanal an2, 1024, 256, 1024, 1\n";
    // The value is used for both the amplitude and the frequency interpolation: 0 must give f1 and
    // 1 must give f2. The different seeds and levels keep the two streams apart.
    for (const char *c : {"0", "1"}) {
        const std::string ref = std::string(c) == "0" ? "f1" : "f2";
        Render r(kSpectral + "instr 1\n" + streams + "fm pvsmorph f1, f2, " + c + ", " + c +
                     "\nam pvsynth fm\nar pvsynth " + ref + "\nout am - ar\nendin\n",
                 "i1 0 3\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_FALSE(has(r, "ERROR")) << r.messages;
        ASSERT_GE(r.samples.size(), 3000u);
        // The output is the morph's resynthesis minus the reference's, so near silence means they
        // match. It can be measured from sample 0 because both go through the same synthesis.
        EXPECT_LT(max_abs(r.samples, 0), 1e-6f) << "interpolation " << c;
    }
}

// The instrument adds up its own errors: bin 256 must be twice its input, bin 100 must be silent,
// and each input bin that is empty adds 1, so silent input cannot pass.
TEST(Pvsarp, LiftsTheTargetBin)
{
    // Target 0.5 of 513 bins is bin 256; depth 1 silences the others.
    Render r(kSpectral +
                 "instr 1\nan rand 0.5, 0.3\nfi pvsanal an, 1024, 256, 1024, 1\n"
                 "fa pvsarp fi, 0.5, 1, 2\n"
                 "ka, kf pvsbin fa, 256\nkb, kg pvsbin fi, 256\nkc, kh pvsbin fa, 100\n"
                 "kd, ki pvsbin fi, 100\n"
                 "a1 = a(abs(ka - 2 * kb) + abs(kc) + (kb > 0 ? 0 : 1) + (kd > 0 ? 0 : 1))\n"
                 "out a1\nendin\n",
             "i1 0 3\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_FALSE(has(r, "ERROR")) << r.messages;
    ASSERT_GE(r.samples.size(), 3000u);
    // Until the first frame arrives the input bins are empty and the sum is not zero, so measuring
    // starts at two seconds.
    EXPECT_LT(max_abs(r.samples, 2048), 1e-6f);
}

// The note lasts 0.2 s, less than either analysis needs for a full frame, so the refusal cannot
// depend on spectral data having arrived.
TEST(PvsvocPvsmorph, RefuseStreamsOfDifferentSizes)
{
    for (const char *op : {"pvsvoc", "pvsmorph"}) {
        Render r(kSpectral + "instr 1\nan rand 0.5\nf1 pvsanal an, 1024, 256, 1024, 1\n"
                             "f2 pvsanal an, 512, 128, 512, 1\nfo " + op +
                     " f1, f2, 1, 1\na1 pvsynth fo\nout a1\nendin\n",
                 "i1 0 0.2\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_TRUE(has(r, "the two streams must have the same FFT size")) << op << r.messages;
    }
}

TEST(Pvsvoc, VocodesIntoAFiniteSpectrum)
{
    Render r(kSpectral + "instr 1\nan rand 0.5, 0.3\nab rand 0.3, 0.7\n"
                         "f1 pvsanal an, 1024, 256, 1024, 1\nf2 pvsanal ab, 1024, 256, 1024, 1\n"
                         "fo pvsvoc f1, f2, 1, 1\na1 pvsynth fo\nout a1\nendin\n",
             "i1 0 3\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_FALSE(has(r, "ERROR")) << r.messages;
    ASSERT_GE(r.samples.size(), 3000u);
    // Finiteness is tested sample by sample because max_abs keeps its previous maximum when it
    // meets a NaN.
    for (MYFLT v : r.samples)
        ASSERT_TRUE(std::isfinite(v));
    // Rules out a silent result, which would also be finite.
    EXPECT_GT(max_abs(r.samples, 2048), 0.0f);
}

}  // namespace
