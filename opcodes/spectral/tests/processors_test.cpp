// One frame-by-frame processor per case: the amplitude it leaves in the bin
// of a sine, over the analysed amplitude, once the note has settled.
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using spectraltest::Render;

const char *kHeader = "sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n";

struct Case {
    const char *name;
    const char *statements;  // from fs (0.5 at 1000 Hz, bin 32) to fo
    float ratio;
};

float run_case(const Case &c, std::string *messages)
{
    std::string orc = "instr 1\n kenv linseg 0.5, 0.3, 0.5, 0, 0, 0.2, 0\n"
                      " asig oscili kenv, 1000, 1\n a2 oscili 1, 1000, 1\n"
                      " fs pvsanal asig, 256, 64, 256, 1\n fl pvsanal a2, 256, 64, 256, 1\n"
                      " kgo init 0\n" +
                      std::string(c.statements) +
                      "\n ka, kf pvsbin fs, 32\n kb, kg pvsbin fo, 32\n"
                      " kt timeinsts\n if kt < 0.25 then\n  chano ka, 0\n  chano kb, 1\n endif\n"
                      " chano kb, 2\nendin\n";
    Render r(kHeader, orc, "f1 0 8192 10 1\nf2 0 256 -7 1 256 1\ni1 0 0.5\n");
    *messages = r.messages;
    if (r.compileResult != 0 || r.q->controlOutCount < 3)
        return -1.0f;
    // channel 2: the amplitude at the end, after the input has stopped
    return r.q->controlOut[1] / r.q->controlOut[0];
}

TEST(Processors, AmplitudeOfTheBinAfterEachProcessor)
{
    const Case cases[] = {
        {"gain", "fo pvsgain fs, 0.25", 0.25f},
        {"louder wins", "fo pvsmix fs, fl", 2.0f},
        {"quieter loses", "fo pvsmix fl, fs", 2.0f},
        {"filter by itself", "fo pvsfilter fs, fs, 1, 1", 0.5f},
        {"filter depth 0", "fo pvsfilter fs, fl, 0, 1", 1.0f},
        {"smooth at Nyquist", "fo pvsmooth fs, 1, 1", 1.0f},
        {"smooth at 0", "fo pvsmooth fs, 0, 0", 0.0f},
        {"stencil masks", "fo pvstencil fs, 0, 1, 2", 0.0f},
        {"stencil level 0", "fo pvstencil fs, 0, 0, 2", 1.0f},
        {"assigned", "fo = fs", 1.0f},
        {"init copy is silent", "fo init fs", 0.0f},
        {"vector round trip", "tv init 258\n kfr pvs2tab tv, fs\n fo tab2pvs tv", 1.0f},
    };
    for (const Case &c : cases) {
        std::string messages;
        EXPECT_NEAR(run_case(c, &messages), c.ratio, 2e-3) << c.name << "\n" << messages;
    }
}

// Amplitude of the bin at the end of the note, after the input went silent.
float final_amplitude(const char *statements)
{
    std::string orc = std::string("instr 1\n kenv linseg 0.5, 0.3, 0.5, 0, 0, 0.2, 0\n"
                                  " asig oscili kenv, 1000, 1\n"
                                  " fs pvsanal asig, 256, 64, 256, 1\n") +
                      statements + "\n kb, kg pvsbin fo, 32\n chano kb, 0\nendin\n";
    Render r(kHeader, orc, "f1 0 8192 10 1\ni1 0 0.5\n");
    EXPECT_EQ(r.compileResult, 0) << r.messages;
    return r.q->controlOutCount > 0 ? r.q->controlOut[0] : -1.0f;
}

TEST(Processors, FollowersAndHolders)
{
    // readers follow a vector that changes: the stream goes silent with it
    EXPECT_EQ(final_amplitude("tv init 258\n kfr pvs2tab tv, fs\n fo tab2pvs tv"), 0.0f);
    EXPECT_EQ(final_amplitude("fo = fs"), 0.0f);
    // amplitudes held from a quarter second on keep sounding
    EXPECT_NEAR(final_amplitude("kt timeinsts\n kh = (kt > 0.25 ? 1 : 0)\n fo pvsfreeze fs, kh, 0"),
                0.5f, 1e-3);
    EXPECT_EQ(final_amplitude("fo pvsfreeze fs, 0, 0"), 0.0f);
}

TEST(Processors, AssignedTrackStreamIsSizedForTracks)
{
    // a partial-track header: the copy is sized for four floats a bin
    Render r(kHeader,
             "instr 1\n fs pvsinit 256, 64, 256, 1, 3\n fo = fs\n io, ib, iw, ifm pvsinfo fo\n"
             " kx = ifm\n chano kx, 0\nendin\n",
             "i1 0 0.1\n");
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    EXPECT_EQ(r.q->controlOut[0], 3.0f);
    EXPECT_FALSE(r.said("ERROR")) << r.messages;
}

}  // namespace
