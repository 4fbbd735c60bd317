// Arguments at the ends of what a float holds (NaN, infinity, 1e30) reach
// the integer counts and positions these opcodes derive: each line must
// still render, or fail with its message.
#include "opcodes/analysis/tests/analysis_fixture.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using analysistest::Render;

TEST(ExtremeArguments, RenderOrFailWithTheirMessage)
{
    // sine, window, one-partial frequency and amplitude tables
    const char *score = "f1 0 1024 10 1\nf2 0 1024 20 2\nf3 0 4 -2 1 1 1 1\nf4 0 4 -2 1 1 1 1\n"
                        "i1 0 0.05\ne\n";
    struct Case {
        const char *name;
        const char *body;
        const char *message;  // null: the note plays with finite output
    } cases[] = {
        {"harmon2, NaN polarity", "a1 harmon2 asig, 8, 1, 1.5, 0, 6, inan\n", nullptr},
        {"hsboscil, infinite start phase", "a1 hsboscil 0.5, 0, 0, 100, 1, 2, 6, 1e39\n", nullptr},
        // an increment just below 2^31: the phase sum would overflow
        {"adsynt, frequency near the increment limit", "a1 adsynt 0.5, 5.62e6, 1, 3, 4, 1\n", nullptr},
        {"pitchamdf, negative frequencies", "kf, krm pitchamdf asig, -29400, -1\na1 = kf\n", nullptr},
        {"pitchamdf, huge up-sampling", "kf, krm pitchamdf asig, 1, 1e14, 0, 1, -1e30, 1e30\na1 = kf\n",
         "memory allocate failure"},
        {"ptrack, input of 1e30", "kp, ka ptrack asig * 1e30, 512\na1 = kp\n", nullptr},
        {"specptrk, NaN search range",
         "wsig spectrum asig, .02, 6, 24, 12, 1, 3\n"
         "koct, kamp specptrk wsig, inan, 7, 10, 8, 10, 3, 0.7, 0, inan\na1 = koct\n",
         nullptr},
    };
    for (const Case &c : cases) {
        const std::string body = std::string("instr 1\niinf = 1e39\ninan = iinf - iinf\nasig rand 0.5\n") +
                                 c.body + "out a1\nendin\n";
        Render r(44100, 10, body, score);
        ASSERT_EQ(0, r.compileResult) << c.name << "\n" << r.messages;
        if (c.message) {
            EXPECT_TRUE(r.said(c.message)) << c.name << "\n" << r.messages;
            continue;
        }
        EXPECT_FALSE(r.said("ERROR")) << c.name << "\n" << r.messages;
        ASSERT_FALSE(r.samples.empty()) << c.name;
        for (MYFLT x : r.samples)
            ASSERT_TRUE(std::isfinite(x)) << c.name;
    }
}

}  // namespace

namespace {

// A wave table sized by its sound file carries no phase bits of its own:
// hsboscil works them out from the length, here 64 frames.
TEST(ExtremeArguments, HsboscilOnATableSizedByItsFile)
{
    char path[] = "/tmp/quarel_hsboscil_XXXXXX.wav";
    int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(path, SFM_WRITE, &info);
    ASSERT_TRUE(sf);
    std::vector<float> cycle(64);
    for (int i = 0; i < 64; i++)
        cycle[static_cast<size_t>(i)] = static_cast<float>(std::sin(6.283185307 * i / 64));
    sf_write_float(sf, cycle.data(), 64);
    sf_close(sf);
    const std::string score = std::string("f1 0 0 1 \"") + path + "\" 0 0 0\nf2 0 1024 20 2\ni1 0 0.05\ne\n";
    Render r(44100, 10, "instr 1\na1 hsboscil 0.5, 0, 0, 440, 1, 2, 3\nout a1\nendin\n", score.c_str());
    std::remove(path);
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_FALSE(r.said("ERROR")) << r.messages;
    float peak = 0;
    for (MYFLT x : r.samples) {
        ASSERT_TRUE(std::isfinite(x));
        peak = std::max(peak, std::fabs(x));
    }
    EXPECT_GT(peak, 0.05f);
    EXPECT_LE(peak, 0.6f);
}

}  // namespace
