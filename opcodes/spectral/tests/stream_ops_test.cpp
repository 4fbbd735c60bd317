// The stream processors through whole performances: a sine analysed, then
// processed, read back with pvsbin and handed to the host.
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using spectraltest::Render;

const char *kHeader = "sr = 8000\nksmps = 16\nnchnls = 2\n0dbfs = 1\n";
const char *kSine = "f1 0 8192 10 1\n";

// Control output channel n after the performance.
float chan(const Render &r, int n)
{
    return n < r.q->controlOutCount ? r.q->controlOut[n] : -999.0f;
}

std::string score(const char *notes) { return std::string(kSine) + notes; }

TEST(StreamOps, BinCentredSineThroughPvsbin)
{
    // 1000 Hz is bin 32 of 256 points at 8000 Hz; bins past N/2 read nothing
    Render r(kHeader,
             "instr 1\n asig oscili 0.5, 1000, 1\n fs pvsanal asig, 256, 64, 256, 1\n"
             " ka, kf pvsbin fs, 32\n chano ka, 0\n chano kf, 1\n"
             " kb, kg pvsbin fs, 128.5\n chano kb, 2\n chano kg, 3\n"
             " kc, kh pvsbin fs, 128\n chano kh, 4\nendin\n",
             score("i1 0 0.5\n").c_str());
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    EXPECT_NEAR(chan(r, 0), 0.5f, 1e-3);
    EXPECT_NEAR(chan(r, 1), 1000.0f, 0.01);
    EXPECT_EQ(chan(r, 2), 0.0f);
    EXPECT_EQ(chan(r, 3), 0.0f);
    EXPECT_NEAR(chan(r, 4), 4000.0f, 1.0f);  // the Nyquist bin is the last one read
}

TEST(StreamOps, PvsoutToPvsinThroughTheHost)
{
    // instrument 1 publishes its stream; the host hands each frame on to
    // the input channel that instrument 2 reads
    Render r(kHeader,
             "instr 1\n asig oscili 0.5, 1000, 1\n fs pvsanal asig, 256, 64, 256, 1\n"
             " pvsout fs, 3\nendin\n"
             "instr 2\n fbus pvsin 3, 256, 64, 256, 1\n ka, kf pvsbin fbus, 32\n"
             " chano ka, 0\n chano kf, 1\n io, ib, iw, ifm pvsinfo fbus\n kb = ib\n chano kb, 2\n"
             " ares pvsynth fbus\n outs ares, ares\nendin\n",
             score("i1 0 0.5\ni2 0 0.5\n").c_str(), false);
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    std::vector<MYFLT> data(258);
    FsigChannelFrame relay{256, 0, 0, 0, 0, 0, 0, 0, data.data()};
    while (quarelPerformKsmps(r.q) == 0) {
        r.step();
        ASSERT_EQ(quarelPvsoutGet(r.q, &relay, 3), 0);
        ASSERT_EQ(quarelPvsinSet(r.q, &relay, 3), 0);
    }
    EXPECT_NEAR(chan(r, 0), 0.5f, 1e-3);
    EXPECT_NEAR(chan(r, 1), 1000.0f, 0.01);
    EXPECT_EQ(chan(r, 2), 129.0f);
    EXPECT_EQ(relay.overlap, 64);
    EXPECT_GT(relay.frameCount, 50u);
    // the resynthesis of the received stream sounds the sine
    r.channels = 2;
    auto y = r.channel(0);
    ASSERT_GT(y.size(), 3000u);
    double e = 0;
    for (size_t n = 2000; n < 3000; n++)
        e += double(y[n]) * y[n];
    EXPECT_NEAR(std::sqrt(e / 1000), 0.5 / std::sqrt(2.0), 0.01);
}

// Amplitude of the bin of a sine at `hz` after a band opcode, over the
// unfiltered amplitude.
float band_ratio(const char *opcode, float hz, float type)
{
    char orc[1024];
    std::snprintf(orc, sizeof orc,
                  "instr 1\n asig oscili 0.5, %g, 1\n fs pvsanal asig, 1024, 256, 1024, 1\n"
                  " fb %s fs, 100, 200, 1000, 2000, %g\n"
                  " ibin = int(%g * 1024 / 8000 + 0.5)\n"
                  " ka, kf pvsbin fs, ibin\n kb, kg pvsbin fb, ibin\n"
                  " chano ka, 0\n chano kb, 1\n chano kg, 2\nendin\n",
                  hz, opcode, type, hz);
    Render r(kHeader, orc, score("i1 0 0.5\n").c_str());
    EXPECT_EQ(r.compileResult, 0) << r.messages;
    if (chan(r, 1) == 0.0f && chan(r, 2) != -1.0f)
        ADD_FAILURE() << opcode << " " << hz << ": amplitude 0 but frequency " << chan(r, 2);
    return chan(r, 1) / chan(r, 0);
}

TEST(StreamOps, BandPassAndRejectRamps)
{
    struct Case {
        const char *opcode;
        float hz, type, ratio;
    };
    const Case cases[] = {
        {"pvsbandp", 150, 0, 0.5f},  {"pvsbandp", 1500, 0, 0.5f}, {"pvsbandp", 500, 0, 1.0f},
        {"pvsbandp", 50, 0, 0.0f},   {"pvsbandp", 3000, 0, 0.0f},
        {"pvsbandp", 150, -3, 0.8176f},
        {"pvsbandr", 150, 0, 0.5f},  {"pvsbandr", 1500, 0, 0.5f}, {"pvsbandr", 500, 0, 0.0f},
        {"pvsbandr", 50, 0, 1.0f},   {"pvsbandr", 3000, 0, 1.0f},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(band_ratio(c.opcode, c.hz, c.type), c.ratio, 2e-3) << c.opcode << " " << c.hz;
}

TEST(StreamOps, BlurAveragesThePreviousFramesAndFades)
{
    // a frame every 80 samples (5 periods); kdel 0.05 s is 5 frames
    Render r(kHeader,
             "instr 1\n kenv linseg 0.5, 0.5, 0.5, 0, 0, 0.5, 0\n asig oscili kenv, 1000, 1\n"
             " fs pvsanal asig, 256, 80, 256, 1\n fb pvsblur fs, 0.05, 0.2\n"
             " a1, af1 pvsbin fs, 32\n a2, af2 pvsbin fb, 32\n outs a1, a2\nendin\n",
             score("i1 0 1\n").c_str());
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    auto a = r.channel(0), b = r.channel(1);
    // the frame of period m*5 is held from sample 80 m on
    std::vector<float> fa, fb;
    for (size_t n = 15; n < a.size(); n += 80) {
        fa.push_back(a[n]);
        fb.push_back(b[n]);
    }
    ASSERT_GT(fa.size(), 90u);
    // frame 0 is the stream's initial silent frame, averaged against silence
    for (size_t m = 0; m < fa.size(); m++) {
        double mean = 0;
        for (size_t j = 1; j <= 5; j++)
            mean += m >= j ? fa[m - j] : 0.0;
        EXPECT_NEAR(fb[m], mean / 5, 1e-5) << "frame " << m;
    }
    EXPECT_NEAR(fb[40], 0.5f, 1e-3);
    EXPECT_EQ(fb.back(), 0.0f);  // faded once five silent frames passed
}

TEST(StreamOps, DemixFindsTheSourceAtItsPan)
{
    struct Case {
        float gl, gr, pos, width, amp;
    };
    const Case cases[] = {
        {1, 1, 0, 1, 0.5f * 0.99f},   // centred: cancels at gain 1
        {1, 0, -1, 2, 0.5f * 0.99f},  // left only: found on the right plane's last row
        {1, 0, 1, 2, 0.0f},
    };
    for (const Case &c : cases) {
        char orc[1024];
        std::snprintf(orc, sizeof orc,
                      "instr 1\n asig oscili 0.5, 1000, 1\n fl pvsanal asig * %g, 256, 64, 256, 1\n"
                      " fr pvsanal asig * %g, 256, 64, 256, 1\n fd pvsdemix fl, fr, %g, %g, 100\n"
                      " ka, kf pvsbin fd, 32\n chano ka, 0\nendin\n",
                      c.gl, c.gr, c.pos, c.width);
        Render r(kHeader, orc, score("i1 0 0.3\n").c_str());
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        EXPECT_NEAR(chan(r, 0), c.amp, 2e-3) << c.gl << "/" << c.gr << " at " << c.pos;
    }
    // A position and width of no number: the centre, at the narrowest width.
    Render n(kHeader,
             "instr 1\n asig oscili 0.5, 1000, 1\n fl pvsanal asig, 256, 64, 256, 1\n"
             " fd pvsdemix fl, fl, sqrt(-1), sqrt(-1), 100\n ka, kf pvsbin fd, 32\n chano ka, 0\n"
             "endin\n",
             score("i1 0 0.3\n").c_str());
    ASSERT_EQ(n.compileResult, 0) << n.messages;
    EXPECT_NEAR(chan(n, 0), 0.5f * 0.99f, 2e-3);
}

TEST(StreamOps, RefusedArguments)
{
    struct Case {
        const char *statement, *message;
    };
    const Case cases[] = {
        {"fd pvsdemix fs, fs, 0, 1, 0", "pvsdemix: azimuth points"},
        {"fd pvsblur fs, 0, 0.001", "pvsblur: maximum delay"},
        {"fd pvsinit 7", "pvsinit: fft size 7"},
        {"fd pvsinit 0", "pvsinit: fft size 0"},
        {"fd pvsosc 0.5, 100, 1, 255", "pvsosc: fft size 255"},
        {"fd pvsanal asig, 256, 64, 256, 5", "invalid window type"},
        {"fd pvsanal asig, 256, 64, 256, -9", "ftable for window not found"},
        {"fd pvsanal asig, 256, 4, 0, 1", "out of range for sliding analysis"},
        {"fd pvsanal asig, 1e12, 64, 1e12, 1", "above 16777216"},
        {"fd pvsinit 1e12", "pvsinit: fft size"},
        // a window or hop past any analysis size reaches no synthesis ring
        {"fd pvsinit 256, 64, 1e30\n aout pvsynth fd", "pvsynth: input stream not set up"},
        {"fd pvsinit 256, 1e30\n aout pvsynth fd", "pvsynth: input stream not set up"},
    };
    for (const Case &c : cases) {
        std::string orc = "instr 1\n asig oscili 0.5, 1000, 1\n fs pvsanal asig, 256, 64, 256, 1\n " +
                          std::string(c.statement) + "\nendin\n";
        Render r(kHeader, orc, score("i1 0 0.1\n").c_str());
        EXPECT_TRUE(r.said("INIT ERROR in instr 1")) << c.statement << "\n" << r.messages;
        EXPECT_TRUE(r.said(c.message)) << c.statement << "\n" << r.messages;
    }
}

TEST(StreamOps, OscillatorWithZeroFrequencyStops)
{
    // no harmonics below Nyquist can be counted at 0 Hz: bounded, not endless
    Render r(kHeader,
             "instr 1\n fo pvsosc 0.5, 0, 1, 256\n ka, kf pvsbin fo, 0\n chano ka, 0\n"
             " fp pvsosc 0.5, 1000, 0, 256\n kb, kg pvsbin fp, 32\n chano kb, 1\n chano kg, 2\nendin\n",
             score("i1 0 0.1\n").c_str());
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    EXPECT_NEAR(chan(r, 1), 0.5f * 1.456f, 1e-4);
    EXPECT_EQ(chan(r, 2), 1000.0f);
}

TEST(StreamOps, OscillatorTypesOutsideTheListGiveOnePartial)
{
    for (const char *type : {"9", "1e30", "-1e30", "sqrt(-1)"}) {
        Render r(kHeader,
                 std::string("instr 1\n fp pvsosc 0.5, 1000, ") + type +
                     ", 256\n kb, kg pvsbin fp, 32\n chano kb, 1\n chano kg, 2\nendin\n",
                 score("i1 0 0.1\n").c_str());
        ASSERT_EQ(r.compileResult, 0) << type << r.messages;
        EXPECT_NEAR(chan(r, 1), 0.5f * 1.456f, 1e-4) << type;
        EXPECT_EQ(chan(r, 2), 1000.0f) << type;
    }
}

}  // namespace
