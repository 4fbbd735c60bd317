// The particle synthesiser through the whole engine at 1024 Hz: a 64 Hz
// grain rate is exactly 16 samples, so grains land on known samples.
#include "opcodes/granular/partikkel.h"
#include "quarel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Every output channel of every period until the score ends.
struct Perf {
    QUAREL *q = nullptr;
    std::string messages;
    int compileResult = 0;
    std::vector<std::vector<MYFLT>> ch;

    Perf(int channels, const std::string &instruments, const char *score)
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        const std::string orc = "sr = 1024\nkr = 128\nksmps = 8\nnchnls = " +
                                std::to_string(channels) + "\n0dbfs = 1\n" + kTables + instruments;
        const char *argv[] = {"quarel", "-n", "-d"};
        compileResult = quarelCompileFromStrings(q, orc.c_str(), score, 3, const_cast<char **>(argv));
        ch.resize(static_cast<size_t>(channels));
        if (compileResult != 0)
            return;
        for (int n = 0; n < 10000 && quarelPerformKsmps(q) == 0; n++) {
            const MYFLT *spout = quarelGetSpout(q);
            for (int i = 0; i < quarelGetKsmps(q); i++)
                for (int c = 0; c < channels; c++)
                    ch[static_cast<size_t>(c)].push_back(spout[i * channels + c]);
        }
    }
    ~Perf() { quarelDestroy(q); }
    Perf(const Perf &) = delete;
    Perf &operator=(const Perf &) = delete;

    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Perf *>(quarelGetHostData(q))->messages += text;
    }
    bool said(const char *text) const { return messages.find(text) != std::string::npos; }

    // Table 1: points 1..8; table 2: a ramp of 1024 points (value = index);
    // table 4: a cosine.
    static constexpr const char *kTables =
        "gi1 ftgen 1, 0, 8, -2, 1, 2, 3, 4, 5, 6, 7, 8\n"
        "gi2 ftgen 2, 0, 1024, -7, 0, 1024, 1024\n"
        "gi4 ftgen 4, 0, 1024, 11, 1\n";
};

// One partikkel statement; the fields name the arguments a test changes.
struct Args {
    std::string outs = "a1";
    std::string rate = "64", dur = "7.8125", gainmask = "-1", sweep = "0.5", startmask = "-1",
                endmask = "-1", cosine = "4", trainfreq = "100", partials = "10", chroma = "1",
                chanmask = "-1", wave1 = "1", wavegain = "-1", wavfreq = "128", maxgrains = "10",
                id = "0", panlaw = "", sync = "azero";
    std::string line() const
    {
        return outs + " partikkel " + rate + ", 0, -1, " + sync + ", 0, -1, -1, -1, 0.5, 0.5, " +
               dur + ", 1, " + gainmask + ", " + wavfreq + ", " + sweep + ", " + startmask + ", " +
               endmask + ", azero, -1, -1, " + cosine + ", " + trainfreq + ", " + partials + ", " +
               chroma + ", " + chanmask + ", 0, " + wave1 + ", -1, -1, -1, " + wavegain +
               ", azero, azero, azero, azero, 1, 1, 1, 1, " + maxgrains + ", " + id +
               (panlaw.empty() ? "" : ", " + panlaw) + "\n";
    }
};

std::string instr(int n, const std::string &body)
{
    return "instr " + std::to_string(n) + "\nazero = 0\n" + body + "endin\n";
}

TEST(Partikkel, GrainsLandOnExactSamplesWithTheirLengthAndLevel)
{
    // 8-sample grains every 16 samples, waveform 1 read one point a sample
    // at the default wave gain 0.5; the sync output shows every start.
    Args a;
    a.id = "7";
    Perf r(2, instr(1, a.line() + "async, aphs partikkelsync 7\nouts a1, async\n"), "i1 0 0.125\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.ch[0].size(), 128u);
    for (size_t i = 0; i < 128; i++) {
        const float want = i % 16 < 8 ? 0.5f * static_cast<float>(i % 16 + 1) : 0.0f;
        EXPECT_FLOAT_EQ(want, r.ch[0][i]) << "sample " << i;
        EXPECT_EQ(i % 16 == 0 ? 1.0f : 0.0f, r.ch[1][i]) << "pulse " << i;
    }
}

TEST(Partikkel, SyncReadBeforeTheGeneratorIsOnePeriodLate)
{
    // Instrument 1 performs first but starts after instrument 2 has made
    // the entry, so it reads the pulses of the period before.
    Args a;
    a.id = "7";
    Perf r(1, instr(1, "async partikkelsync 7\nout async\n") + instr(2, a.line()),
          "i2 0 0.125\ni1 0.0078125 0.1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.ch[0].size(), 96u);
    for (size_t i = 0; i < 96; i++)
        EXPECT_EQ(i >= 8 && (i - 8) % 16 == 0 ? 1.0f : 0.0f, r.ch[0][i]) << "sample " << i;
}

TEST(Partikkel, GetReadsAndSetMovesTheMaskPosition)
{
    // One grain a period through a gain mask of four positions.
    Args a;
    a.rate = "128";
    a.id = "3";
    a.gainmask = "5";
    Perf r(2,
          "gi5 ftgen 5, 0, 8, -2, 0, 3, 1, 1, 1, 1, 0, 0\n" +
              instr(1, a.line() + "kpos partikkelget 0, 3\nkfm partikkelget 3, 3\n"
                                  "kno partikkelget 6, 3\nap upsamp kpos\naf upsamp kfm + kno\nouts ap, af\n"),
          "i1 0 0.0625\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.ch[0].size(), 64u);
    for (size_t m = 0; m < 8; m++) {
        EXPECT_EQ(static_cast<float>(m % 4 + 1), r.ch[0][m * 8]) << "period " << m;
        EXPECT_EQ(1.0f, r.ch[1][m * 8]) << "period " << m;  // FM index mask; 6 selects nothing
    }

    // A position past the last one brings the next grain back to the first.
    Perf s(1,
          "gi5 ftgen 5, 0, 8, -2, 0, 3, 1, 1, 1, 1, 0, 0\n" +
              instr(1, a.line() + "partikkelset 0, 100, 3\nkpos partikkelget 0, 3\nap upsamp kpos\nout ap\n"),
          "i1 0 0.03125\ne\n");
    ASSERT_EQ(0, s.compileResult) << s.messages;
    for (size_t m = 0; m < 4; m++)
        EXPECT_EQ(100.0f, s.ch[0][m * 8]) << "period " << m;
}

TEST(Partikkel, AccessAfterTheGeneratorEndedDoesNothing)
{
    Args a;
    a.id = "9";
    Perf r(1, instr(1, a.line()) + instr(2, "partikkelset 0, 2, 9\nk1 partikkelget 0, 9\nap upsamp k1\nout ap\n"),
          "i1 0 0.05\ni2 0.1 0.05\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.ch[0].size(), 150u);
    for (size_t i = 103; i < 150; i++)
        EXPECT_EQ(0.0f, r.ch[0][i]) << "sample " << i;
}

TEST(Partikkel, ChannelMaskAndPanning)
{
    // Channel 1.25: 0.75 to output 1, 0.25 to output 2 (or, with two
    // outputs, to output 0); a single output gets both shares.
    struct Case {
        int outs;
        std::string mask, panlaw;
        std::vector<float> share;
    } cases[] = {
        {3, "1.25", "", {0.0f, 0.75f, 0.25f}},
        {2, "1.25", "", {0.25f, 0.75f}},
        {1, "0.25", "", {1.0f}},
        // Pan-law table 1..16 (value = index + 1): G = 2, gains at trunc(2 (1 - c + 2C))
        // and trunc(2 c).
        {2, "0.5", "6", {2.0f, 2.0f}},
        // A channel between -1 and 0 keeps its reads inside the pan table.
        {2, "-0.5", "6", {4.0f, 1.0f}},
    };
    for (const Case &c : cases) {
        Args a;
        a.outs = c.outs == 1 ? "a1" : c.outs == 2 ? "a1, a2" : "a1, a2, a3";
        a.chanmask = "5";
        a.panlaw = c.panlaw;
        a.wave1 = "7";
        std::string outs = c.outs == 1 ? "out a1\n" : c.outs == 2 ? "outs a1, a2\n" : "outch 1, a1, 2, a2, 3, a3\n";
        Perf r(c.outs,
              "gi5 ftgen 5, 0, 4, -2, 0, 0, " + c.mask + ", 0\n"
              "gi6 ftgen 6, 0, 16, -7, 1, 16, 17\n"
              "gi7 ftgen 7, 0, 8, -2, 2, 2, 2, 2, 2, 2, 2, 2\n" +
                  instr(1, a.line() + outs),
              "i1 0 0.03\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        for (size_t o = 0; o < c.share.size(); o++) {
            ASSERT_GE(r.ch[o].size(), 8u);
            // Waveform value 2 at wave gain 0.5: one unit times the share.
            EXPECT_NEAR(c.share[o], r.ch[o][3], 1e-6) << c.outs << " outputs, mask " << c.mask
                                                      << " output " << o;
        }
    }
}

TEST(Partikkel, SweepShapes)
{
    // Ramp waveform (value = point), start 8 and end 16 points a sample
    // over an 8-sample grain; the output is half the phase.
    struct Case {
        const char *shape;
        double second;  // frequency from the second sample on, before sweeping
        int kind;       // 0 linear, 1 held, 2 jump
    } cases[] = {{"0.5", 0, 0}, {"0.0005", 0, 1}, {"0.9995", 0, 2}};
    for (const Case &c : cases) {
        Args a;
        a.wave1 = "2";
        a.wavfreq = "8";
        a.startmask = "-1";
        a.endmask = "5";
        a.sweep = c.shape;
        a.rate = "32";
        Perf r(1, "gi5 ftgen 5, 0, 4, -2, 0, 0, 2, 0\n" + instr(1, a.line() + "out a1\n"),
              "i1 0 0.02\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.ch[0].size(), 8u);
        double phase = 0, freq = 8;
        for (size_t i = 0; i < 8; i++) {
            EXPECT_NEAR(0.5 * phase, r.ch[0][i], 1e-4) << c.shape << " sample " << i;
            phase += freq;
            freq = c.kind == 0 ? freq + 1.0 : c.kind == 1 ? 8.0 : 16.0;
        }
    }
}

TEST(Partikkel, TrainletAtAlignedPhases)
{
    // A quarter cycle a sample from phase 0.5: three harmonics (two
    // partials) at chroma 1, normalised by 1/3; all partials align at 0.
    Args a;
    a.wavegain = "5";
    a.trainfreq = "256";
    a.dur = "7.8125";
    Perf r(1, "gi5 ftgen 5, 0, 8, -2, 0, 0, 0, 0, 0, 0, 1, 0\n" + instr(1, a.line() + "out a1\n"),
          "i1 0 0.01\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.ch[0].size(), 8u);
    const float want[] = {0.0f, -1.0f, 2.0f, -1.0f, 0.0f, -1.0f, 2.0f, -1.0f};
    for (size_t i = 0; i < 8; i++)
        EXPECT_NEAR(want[i] / 3.0f, r.ch[0][i], 1e-3) << "sample " << i;
}

TEST(Partikkel, InitAndPerformanceErrors)
{
    struct Case {
        std::string body;
        const char *message;
    } cases[] = {
        {[] { Args a; a.maxgrains = "0"; return a.line(); }(),
         "partikkel: maximum number of grains needs to be non-zero and positive"},
        {[] { Args a; a.cosine = "99"; return a.line(); }(), "partikkel: unable to load cosine table"},
        {"async partikkelsync 0.5\n", "partikkelsync: opcode id needs to be a non-zero integer"},
        {"async partikkelsync 12\n", "partikkelsync: could not find opcode id"},
        {[] { Args a; a.wave1 = "99"; return a.line(); }(), "partikkel: unable to load waveform table"},
        {[] { Args a; a.chanmask = "5"; return "gi5 ftgen 5, 0, 4, -2, 0, 0, 3, 0\n" + a.line(); }(),
         "partikkel: channel mask specifies non-existing output channel"},
    };
    for (const Case &c : cases) {
        Perf r(1, instr(1, c.body + "out azero\n"), "i1 0 0.05\ni1 0.1 0.05\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_TRUE(r.said(c.message)) << c.body << r.messages;
    }
}

TEST(Partikkel, FullPoolReplacesTheOldestGrainAndWarnsOnce)
{
    Args a;
    a.maxgrains = "1";
    a.dur = "20";
    Perf r(1, instr(1, a.line() + "out a1\n"), "i1 0 0.125\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    size_t warnings = 0;
    for (size_t at = r.messages.find("maximum number of grains reached"); at != std::string::npos;
         at = r.messages.find("maximum number of grains reached", at + 1))
        warnings++;
    EXPECT_EQ(1u, warnings);
    // Each new grain restarts the waveform at its first point.
    for (size_t i = 0; i < 128; i += 16)
        EXPECT_FLOAT_EQ(0.5f, r.ch[0][i]) << "sample " << i;
}

TEST(Partikkel, FixedSeedRepeatsTheRandomMask)
{
    Args a;
    a.rate = "128";
    std::string body = a.line();
    body.replace(body.find(", 0, 1, -1, -1, -1, -1"), 3, ", 0.5");
    partikkel_hooks::set_fixed_seed(1234);
    Perf r1(1, instr(1, body + "out a1\n"), "i1 0 0.25\ne\n");
    Perf r2(1, instr(1, body + "out a1\n"), "i1 0 0.25\ne\n");
    partikkel_hooks::clear_fixed_seed();
    ASSERT_EQ(0, r1.compileResult) << r1.messages;
    EXPECT_EQ(r1.ch[0], r2.ch[0]);
    size_t silent = 0;
    for (size_t i = 0; i < r1.ch[0].size(); i += 8)
        silent += r1.ch[0][i] == 0.0f;
    EXPECT_GT(silent, 4u);
    EXPECT_LT(silent, 28u);
}

}  // namespace
