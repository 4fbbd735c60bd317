// pvsbuffer and its readers: frames recorded by one instrument read back by
// another, handle numbers, and handles withdrawn with the recorder's memory.
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using spectraltest::Render;

// N 256 at 8000 Hz: bin 16 is 500 Hz, bin 32 1000 Hz; hop 64 makes a
// one-second buffer 125 frames long.
const char *kHeader = "sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n";

// Records a 1000 Hz sine (p4 its level, 0 after p6 seconds when p6 > 0)
// plus p7 of 500 Hz, and reports the handle on channel p5.
const char *kWriter = R"(
instr 1
 know timeinsts
 kenv = (p6 > 0 && know >= p6 ? 0 : 1)
 a1 oscils p4, 1000, 0
 a2 oscils p7, 500, 0
 fs pvsanal (a1 + a2) * kenv, 256, 64, 256, 1
 ih, kt pvsbuffer fs, 1
 gkt = kt
 chano ih, p5
endin
)";

// Channel values after `periods` periods.
std::vector<float> channels_after(const std::string &orchestra, const std::string &score,
                                  int periods, int count, std::string *messages = nullptr)
{
    Render r(kHeader, orchestra, score.c_str(), false);
    EXPECT_EQ(0, r.compileResult) << r.messages;
    for (int i = 0; r.compileResult == 0 && i < periods && quarelPerformKsmps(r.q) == 0; i++) {
    }
    if (messages)
        *messages = r.messages;
    std::vector<float> v(static_cast<size_t>(count), -1.0f);
    for (int c = 0; c < count && c < r.q->controlOutCount; c++)
        v[static_cast<size_t>(c)] = r.q->controlOut[c];
    return v;
}

TEST(PvsBuffer, AnotherInstrumentReadsAnyTimeOfTheRing)
{
    // The sine stops at 0.5 s; at 0.9 s the reader looks back to 0.25 s,
    // at the newest frame, and across the step between two frames.
    const std::string reader = R"(
instr 2
 f1 pvsbufread 0.25, 0
 f2 pvsbufread gkt, 0
 f3 pvsbufread 63/125, 0
 f4 pvsbufread 64/125, 0
 f5 pvsbufread 63.5/125, 0
 f6 pvsbufread2 gkt, 0, 3, 3
 f7 pvsbufread gkt - 0.4, 0
 ka1, kf1 pvsbin f1, 32
 ka2, kf2 pvsbin f2, 32
 ka3, kf3 pvsbin f3, 32
 ka4, kf4 pvsbin f4, 32
 ka5, kf5 pvsbin f5, 32
 ka6, kf6 pvsbin f6, 32
 ka7, kf7 pvsbin f7, 32
 chano ka1, 1
 chano kf1, 2
 chano ka2, 3
 chano ka3, 4
 chano ka4, 5
 chano ka5, 6
 chano ka6, 7
 chano ka7, 8
 chano gkt, 9
endin
)";
    // Constant amplitude delays of 0.4 s for pvsbufread2.
    std::vector<float> v = channels_after(
        std::string(kWriter) + reader,
        "f3 0 256 -7 0.4 256 0.4\ni1 0 1 0.5 0 0.5 0\ni2 0.8 0.2\n", 450, 10);
    EXPECT_GT(v[1], 0.1f);
    EXPECT_NEAR(1000.0f, v[2], 5.0f);
    EXPECT_LT(v[3], 1e-3f);  // silence is the newest frame
    // The step lies between slots 63 and 64; half-way reads their mean.
    EXPECT_GT(std::fabs(v[4] - v[5]), 0.01f);
    EXPECT_NEAR(0.5f * (v[4] + v[5]), v[6], 1e-3f);
    // Per-bin delays read what a reader 0.4 s back reads.
    EXPECT_GT(v[8], 0.1f);
    EXPECT_NEAR(v[8], v[7], 1e-4f);
    // The writer's time is that of the frame it last wrote.
    EXPECT_NEAR(450 * 16 / 8000.0, v[9], 0.02);
}

TEST(PvsBuffer, BandLimitsWhichBinsAreRead)
{
    const std::string reader = R"(
instr 2
 fall pvsbufread gkt, 0
 fband pvsbufread gkt, 0, 900, 1100
 fup pvsbufread gkt, 0, 1000, 500
 ka1, kf_ka1 pvsbin fall, 16
 ka2, kf_ka2 pvsbin fband, 16
 ka3, kf_ka3 pvsbin fband, 32
 ka4, kf_ka4 pvsbin fup, 16
 ka5, kf_ka5 pvsbin fup, 32
 chano ka1, 1
 chano ka2, 2
 chano ka3, 3
 chano ka4, 4
 chano ka5, 5
endin
)";
    std::vector<float> v =
        channels_after(std::string(kWriter) + reader, "i1 0 1 0.5 0 0 0.5\ni2 0 1\n", 200, 6);
    EXPECT_GT(v[1], 0.1f);  // 500 Hz, every bin read
    EXPECT_EQ(0.0f, v[2]);  // 500 Hz is outside 900 .. 1100 Hz
    EXPECT_GT(v[3], 0.1f);
    EXPECT_EQ(0.0f, v[4]);  // hi below lo: from 1000 Hz to the top
    EXPECT_GT(v[5], 0.1f);
}

TEST(PvsBuffer, HandleNumbersAndWithdrawnHandles)
{
    // Reads handle p4 at 0.1 s, reporting bin 32 on channel p5; after p6
    // seconds (when p6 > 0) it reads handle p7 instead.
    const std::string reader = R"(
instr 3
 know timeinsts
 kh = (p6 > 0 && know >= p6 ? p7 : p4)
 fs pvsbufread 0.1, kh
 ka, kf_ka pvsbin fs, 32
 chano ka, p5
endin
)";
    std::string messages;
    std::vector<float> v = channels_after(std::string(kWriter) + reader,
                                          "i1 0 0.3 0.5 0 0 0\n"
                                          "i1 0 0.3 0.5 1 0 0\n"
                                          "i1 0.4 0.2 0.5 2 0 0\n"
                                          "i3 0.7 0.1 1 3\n"
                                          "s\n"
                                          "i3 0 0.1 1 4\n"
                                          "i1 0.2 0.5 0.5 5 0 0\n"
                                          "i3 0.5 0.2 0 6 0.1 1\n"
                                          "e\n",
                                          1000, 7, &messages);
    EXPECT_EQ(0.0f, v[0]);
    EXPECT_EQ(1.0f, v[1]);
    // A reused instance finds its own number again.
    EXPECT_LT(v[2], 2.0f);
    EXPECT_GE(v[2], 0.0f);
    // The recorder's note has ended but its memory, and the buffer, remain.
    EXPECT_GT(v[3], 0.1f);
    // The section end freed the recorders: their handles are gone, and a
    // reader of one is refused at init.
    EXPECT_NE(std::string::npos, messages.find("INIT ERROR in instr 3: error... could not read "
                                               "handle from global variable"))
        << messages;
    EXPECT_EQ(0.0f, v[4]);
    // A new recorder takes the lowest freed number; a reader switched to
    // the other, withdrawn, one stops.
    EXPECT_GT(v[6], 0.1f);
    EXPECT_NE(std::string::npos, messages.find("PERF ERROR in instr 3: Invalid buffer handle"))
        << messages;
}

TEST(PvsBuffer, Refusals)
{
    struct Case {
        const char *instrument;
        const char *message;
    } cases[] = {
        {" a1 oscils 0.5, 1000, 0\n fs pvsanal a1, 256, 64, 256, 1\n ih, kt pvsbuffer fs, 0.01\n",
         "pvsbuffer: a length of 0.01 s holds fewer than 2 frames"},
        {" fs pvsbufread 0, 7\n", "error... could not read handle from global variable"},
        {" a1 oscils 0.5, 1000, 0\n fs pvsanal a1, 256, 64, 256, 1\n ih, kt pvsbuffer fs, 1\n"
         " fr pvsbufread2 kt, ih, 2, 2\n",
         "table length too small: needed 129, got 128"},
    };
    for (const Case &c : cases) {
        Render r(kHeader, std::string("instr 1\n") + c.instrument + "endin\n",
                 "f2 0 128 -7 0 128 0\ni1 0 0.2\n");
        EXPECT_TRUE(r.said(c.message)) << c.instrument << r.messages;
    }
}

}  // namespace
