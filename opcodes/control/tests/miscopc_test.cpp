// Table rows into variables, the triggered random value, the looping
// players with an audio amplitude, channel-range input and output, and the
// collection initialiser that registers them.
#include "opcodes/control/tests/ctl_fixture.h"
#include "engine/core/modules.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using ctltest::Lcg;
using ctltest::Performance;
using ctltest::Render;
using ctltest::table;

// vtable1k copies the table's values and guard point; variables beyond
// them get 0; a table changed to a missing one ends the note.
TEST(MiscOps, Vtable1kAndTrandom)
{
    Performance p("instr 1\n  k1 init 0\n  k2 init 0\n  k3 init 0\n  k4 init 0\n"
                  "  vtable1k 2, k1, k2, k3, k4\n"
                  "  tablew k1, 0, 1\n  tablew k2, 1, 1\n  tablew k3, 2, 1\n  tablew k4, 3, 1\n"
                  "endin\n"
                  "instr 2\n  kfn init 2\n  k1 init 0\n  vtable1k kfn, k1\n  kfn = 7\nendin\n",
                  "f 1 0 8 -2 -1 -1 -1 -1\nf 2 0 2 -2 5 6\ni 1 0 0.01\ni 2 0.02 0.05\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> t = table(p, 1), src = table(p, 2);
    EXPECT_EQ(5, t[0]);
    EXPECT_EQ(6, t[1]);
    EXPECT_EQ(src[2], t[2]);
    EXPECT_EQ(0, t[3]);
    EXPECT_EQ(1u, p.count("vtable1: incorrect table number"));

    // trandom holds its value between triggers, 0 before the first.
    Performance r(std::string("instr 1\n") + ctltest::kCounter +
                      "  ktrig = (kc_ == 3 || kc_ == 7 ? 1 : 0)\n  kout trandom ktrig, 2, 4\n" +
                      ctltest::record_k("kout", 1) + ctltest::kCount + "endin\n",
                  "f 1 0 16 -2 0\ni 1 0 0.1\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    std::vector<MYFLT> h = table(r, 1);
    Lcg m;
    MYFLT v1 = m.uni() * 2 + 2, v2 = m.uni() * 2 + 2;
    const std::vector<MYFLT> want = {0, 0, 0, v1, v1, v1, v1, v2, v2, v2};
    EXPECT_EQ(want, std::vector<MYFLT>(h.begin(), h.begin() + 10));
}

// lposcila loops backwards on a negative ratio; lposcilsa reads frames of
// interleaved samples; lposcilsa2 steps whole frames; tables too short for
// a loop are refused.
TEST(MiscOps, LoopingPlayers)
{
    Render mono("instr 1\n  a1 init 1\n  a2 lposcila a1, -1, 2, 10, 1, 5.5\n  out a2\nendin\n",
                "f 1 0 16 -7 0 16 16\ni 1 0 0.01\n");
    ASSERT_EQ(0, mono.compileResult) << mono.messages;
    EXPECT_EQ(1u, mono.count("lposc: no sample rate stored in function; assuming=sr"));
    const double back[] = {5.5, 4.5, 3.5, 2.5, 9.5, 8.5};
    for (size_t n = 0; n < std::size(back); n++)
        EXPECT_NEAR(back[n], mono.samples[n], 1e-4) << n;

    // Frame i holds i on the left and -i on the right.
    std::string frames = "f 2 0 32 -2";
    for (int i = 0; i < 16; i++)
        frames += " " + std::to_string(i) + " " + std::to_string(-i);
    frames += "\n";
    Render st("instr 1\n  a1 init 1\n  aL, aR lposcilsa a1, 1, 0, 12, 2, 3.5\n"
              "  aM, aN lposcilsa2 a1, 2.7, 0, 12, 2, 1\n"
              "  outs (p4 == 0 ? aL : aM), (p4 == 0 ? aR : aN)\nendin\n",
              (frames + "i 1 0 0.01 0\ni 1 1 0.01 1\n").c_str(), 2);
    ASSERT_EQ(0, st.compileResult) << st.messages;
    const double sa[] = {3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 0.5};
    for (size_t n = 0; n < std::size(sa); n++) {
        EXPECT_NEAR(sa[n], st.frames[2 * n], 1e-4) << n;
        EXPECT_NEAR(-sa[n], st.frames[2 * n + 1], 1e-4) << n;
    }
    const int sa2[] = {1, 3, 5, 7, 9, 11, 1, 3};
    for (size_t n = 0; n < std::size(sa2); n++) {
        EXPECT_EQ(sa2[n], st.frames[2000 + 2 * n]) << n;
        EXPECT_EQ(-sa2[n], st.frames[2000 + 2 * n + 1]) << n;
    }

    Performance shortT("instr 1\n  a1 init 1\n  a2 lposcila a1, 1, 0, 0, 1\n"
                       "  aL, aR lposcilsa a1, 1, 0, 0, 2\nendin\n",
                       "f 1 0 2 -2 1 2\nf 2 0 4 -2 1 2 3 4\ni 1 0 0.01\n");
    EXPECT_EQ(1u, shortT.count("lposcila: the table has 2 samples, at least 3 are needed"));
    EXPECT_EQ(1u, shortT.count("lposcilsa: the table has 2 frames, at least 3 are needed"));
}

// outrg refuses channels past nchnls unless it wraps, wraps each channel
// (a first channel above nchnls too), and as the first writer clears the
// rest of the frame.
TEST(MiscOps, OutputRange)
{
    Render r("instr 1\n  a1 init 1\n  a2 init 2\n  outrg p4, a1, a2\nendin\n"
             "instr 2\n  a1 init 5\n  outrg 2, a1\nendin\n",
             "i 1 0 0.01 2.1\ni 1 1 0.01 3.1\ni 2 2 0.01\ni 1 3 0.01 2\n"
             "i 1 4 0.01 -1e30\n", 2);
    ASSERT_EQ(0, r.compileResult) << r.messages;
    auto frame = [&](int second) {
        size_t i = static_cast<size_t>(second) * 2000;
        return std::vector<MYFLT>{r.frames[i], r.frames[i + 1]};
    };
    EXPECT_EQ((std::vector<MYFLT>{2, 1}), frame(0));  // channels 2 and 1
    EXPECT_EQ((std::vector<MYFLT>{1, 2}), frame(1));  // 3 wraps to 1
    EXPECT_EQ((std::vector<MYFLT>{0, 5}), frame(2));
    EXPECT_EQ(1u, r.count("outrg: channel number cannot be > 2 (1 is the first channel)"));
    EXPECT_EQ((std::vector<MYFLT>{0, 0}), frame(3));
    EXPECT_EQ(1u, r.count("outrg: channel number cannot be < 1 (1 is the first channel)"));
}

// inrg reads a range of the input's channels; channels the input lacks
// read silence; without audio input the note does not start.
TEST(MiscOps, InputRange)
{
    char path[] = "/tmp/quarel_inrg_XXXXXX.wav";
    int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    SF_INFO info{};
    info.samplerate = 1000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(path, SFM_WRITE, &info);
    ASSERT_TRUE(sf);
    std::vector<float> data;
    for (int i = 0; i < 200; i++) {
        data.push_back(0.25f);
        data.push_back(0.5f);
    }
    sf_writef_float(sf, data.data(), 200);
    sf_close(sf);

    const std::string orc = "nchnls_i = 2\n0dbfs = 1\n"
                            "instr 1\n  a1 init 0\n  a2 init 7\n  inrg 2, a1, a2\n  k1 downsamp a1\n  k2 downsamp a2\n"
                            "  tablew k1, 0, 1\n  tablew k2, 1, 1\nendin\n";
    const char *score = "f 1 0 4 -2 -1 -1\ni 1 0 0.05\n";
    Performance p(orc, score, {"-i", path});
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> t = table(p, 1);
    EXPECT_FLOAT_EQ(0.5f, t[0]);
    EXPECT_EQ(0, t[1]);
    std::remove(path);

    Performance off(orc, score);
    EXPECT_EQ(1u, off.count("inrg: audio input is not enabled"));
}

// The collection initialiser runs every registration and reports any that
// failed.
int failingAppends = 0;
int appendCalls = 0;
int (*realAppend)(QUAREL *, const OpcodeEntry *, int) = nullptr;

int append_failing_misc(QUAREL *q, const OpcodeEntry *rows, int count)
{
    appendCalls++;
    if (rows && std::string(rows[0].name) == "vtable1k") {
        failingAppends++;
        return -1;
    }
    return realAppend(q, rows, count);
}

TEST(MiscOps, ModuleInitReportsAFailedRegistration)
{
    failingAppends = appendCalls = 0;  // counts of this run only
    QUAREL *q = quarelCreate(nullptr);
    ASSERT_EQ(0, quarelPreCompile(q));
    EXPECT_EQ(0, miscopc_ModuleInit(q));
    realAppend = q->quarelAppendOpcodes;
    q->quarelAppendOpcodes = append_failing_misc;
    EXPECT_EQ(-1, miscopc_ModuleInit(q));
    EXPECT_EQ(1, failingAppends);
    EXPECT_EQ(4, appendCalls);  // the snapshot, slider-table and morph tables still came
    q->quarelAppendOpcodes = realAppend;
    quarelDestroy(q);
}

}  // namespace
