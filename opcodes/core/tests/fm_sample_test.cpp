// FM oscillators and looping sample players: phase arithmetic against
// independent references, loop walks, release, errors, and reads that
// never leave the table.
#include "opcodes/core/fm_sample.h"
#include "engine/performance/instance.h"
#include "tests/support/orchestra_run.h"
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/core/tests/table_ops_fixture.h"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using opstest::Block;
using opstest::Engine;
using opstest::run;
using tabletest::PoisonedTable;
using tabletest::StoreSlot;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kK = 8;  // ksmps

// Arguments and state of one FM oscillator. The block points into the struct's own members, so an
// object must not be copied or moved. The same pointers let a test change fn or iphs after
// construction and have the opcode see it.
struct Fm {
    MYFLT out[kK]{}, amp[kK]{}, car[kK]{}, mod[kK]{};
    MYFLT cps, ndx, fn = 1, iphs = 0;
    Block<FoscilState> b;
    // Bit n of mask marks input n as an audio signal: 1 is the amplitude, 4 the carrier ratio, 8
    // the modulator ratio and 13 all three. The frequency, input 1, is a single value here and has
    // no array to read.
    Fm(MYFLT a, MYFLT c, MYFLT cr, MYFLT mr, MYFLT i, int mask = 0)
        : cps(c), ndx(i), b(1, 7, mask)
    {
        // Each element gets the same value, so a variant that reads just the first and one that
        // reads all eight must agree.
        for (int n = 0; n < kK; n++) {
            amp[n] = a;
            car[n] = cr;
            mod[n] = mr;
        }
        b.s.rslt = out;
        b.s.xamp = amp;
        b.s.kcps = &cps;
        b.s.xcar = car;
        b.s.xmod = mod;
        b.s.kndx = &ndx;
        b.s.ifn = &fn;
        b.s.iphs = &iphs;
    }
};

class FmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tabletest::set_rates(e.q, 8000.0f, kK);
        // The extra entry is the guard point: interpolating between point 1023 and the end of the
        // cycle reads index 1024, which repeats the start of the sine.
        std::vector<MYFLT> v(1025);
        for (int i = 0; i <= 1024; i++)
            v[i] = static_cast<MYFLT>(std::sin(kTwoPi * i / 1024.0));
        sine = std::make_unique<PoisonedTable>(1024, v);
        slot = std::make_unique<StoreSlot>(e.q, 1, sine->t);
    }
    // The order of these members matters on destruction. The slot goes first, then the table, and
    // the engine that the slot was given goes last.
    Engine e{kK};
    std::unique_ptr<PoisonedTable> sine;
    std::unique_ptr<StoreSlot> slot;
};

// FM written in continuous phase (cycles, double). foscil reads the point
// at or below the phase; foscili is modelled by the sine itself, which its
// interpolated 1024-point table follows to within 5e-6. Beyond that the
// oscillators differ from the model only by their 24-bit phase: where that
// puts foscil's modulator on the other side of a point, the carrier's
// frequency moves by index x modulator frequency x one table step for a
// sample, and its phase by most of a point.
std::vector<double> fm_model(const FunctionTable *t, bool interpolated, double sr, double amp,
                             double cps, double car, double mod, double ndx, int count)
{
    auto read = [&](double phase) {
        // Subtracting the floor wraps either direction into one cycle: 1.25 becomes 0.25 and -0.25
        // becomes 0.75, which the negative frequency case needs.
        phase -= std::floor(phase);
        return interpolated ? std::sin(kTwoPi * phase)
                            : static_cast<double>(t->data[static_cast<int>(phase * 1024)]);
    };
    std::vector<double> r;
    double carrier = 0, modulator = 0;
    for (int n = 0; n < count; n++) {
        // Both phases are read before they move, so the first sample sits at phase 0 and a
        // modulator value affects the carrier from the next sample on.
        const double m = read(modulator);
        r.push_back(amp * read(carrier));
        // The modulator swings the carrier by index x modulator frequency. With 220 Hz, ratio 1.5
        // and index 3 that is up to 990 Hz around the carrier's 220.
        carrier += (cps * car + m * ndx * cps * mod) / sr;
        modulator += cps * mod / sr;
    }
    return r;
}

// Constant inputs read as audio signals give the same samples.
constexpr int kRateMasks[] = {0, 1, 4, 8, 13};

TEST_F(FmTest, FollowsTheContinuousPhaseModelInEveryRateVariant)
{
    struct Case {
        const char *name;
        MYFLT cps, car, mod, ndx;
        double tolerance;
    };
    // One table step of the amplitude 0.5 sine is 0.5 x 2 pi / 1024.
    constexpr double kStep = 0.5 * kTwoPi / 1024;
    const Case cases[] = {
        {"foscil", 220.0f, 1.0f, 2.0f, 0.0f, 1.01 * kStep},  // index 0: a plain oscillator
        {"foscil", 220.0f, 1.0f, 1.5f, 3.0f, 4 * kStep},
        {"foscili", 110.0f, 2.0f, 0.5f, 5.0f, 5e-4},
        {"foscili", -330.0f, 1.0f, 1.0f, 2.0f, 5e-4},  // negative frequency wraps
    };
    constexpr int kPeriods = 40;
    for (const Case &c : cases) {
        const bool interpolated = std::string(c.name) == "foscili";
        // Computed once per case, because the rate mask must not change the result.
        const std::vector<double> want = fm_model(sine->t, interpolated, 8000.0, 0.5, c.cps, c.car,
                                                  c.mod, c.ndx, kK * kPeriods);
        for (int mask : kRateMasks) {
            // A new object for each mask, so that every variant starts from phase 0 like the
            // model.
            Fm f(0.5f, c.cps, c.car, c.mod, c.ndx, mask);
            ASSERT_EQ(0, run(e.q, c.name, 'i', f.b.data()));
            for (int period = 0; period < kPeriods; period++) {
                ASSERT_EQ(0, run(e.q, c.name, 'a', f.b.data()));
                for (int n = 0; n < kK; n++)
                    ASSERT_NEAR(want[period * kK + n], f.out[n], c.tolerance)
                        << c.name << " " << c.cps << " Hz, mask " << mask << ", sample "
                        << period * kK + n;
            }
        }
    }
}

// Worked by hand at sr 8000, where 250 Hz steps exactly 32 of the 1024
// points a sample. A modulator at 8 x 250 Hz steps 256 points and reads 0,
// 1, 0, -1 in turn; with a deviation of 250 Hz the carrier then steps 32, 64,
// 32 and 0 points. The listed positions are where the carrier reads.
TEST_F(FmTest, HandWorkedSamplesInEveryRateVariant)
{
    struct Case {
        const char *what, *name;
        MYFLT cps, car, mod, ndx, iphs;
        double position[kK];  // table points; .5 lies halfway between two
    };
    // The negative case in numbers: the modulator runs backwards and reads 0, -1, 0, 1, while the
    // deviation is -250 Hz. The carrier therefore steps -32, 0, -32 and -64 points, which gives 0,
    // 992, 992, 960, 896. An iphs of 1/2048 cycle is half of one of the 1024 points.
    const Case cases[] = {
        {"modulated", "foscil", 250, 1, 8, 0.125f, 0, {0, 32, 96, 128, 128, 160, 224, 256}},
        {"interpolating, on the points", "foscili", 250, 1, 8, 0.125f, 0,
         {0, 32, 96, 128, 128, 160, 224, 256}},
        {"both ratios scale the base frequency", "foscil", 125, 2, 16, 0.125f, 0,
         {0, 32, 96, 128, 128, 160, 224, 256}},
        {"negative frequency runs both phases back", "foscil", -250, 1, 8, 0.125f, 0,
         {0, 992, 992, 960, 896, 864, 864, 832}},
        {"index 0: a plain oscillator at cps x carrier ratio", "foscil", 250, 2, 3, 0, 0,
         {0, 64, 128, 192, 256, 320, 384, 448}},
        {"interpolating halfway between points", "foscili", 250, 1, 1, 0, 1.0f / 2048,
         {0.5, 32.5, 64.5, 96.5, 128.5, 160.5, 192.5, 224.5}},
    };
    const MYFLT *v = sine->t->data;
    for (const Case &c : cases) {
        for (int mask : kRateMasks) {
            Fm f(1.0f, c.cps, c.car, c.mod, c.ndx, mask);
            f.iphs = c.iphs;
            ASSERT_EQ(0, run(e.q, c.name, 'i', f.b.data()));
            ASSERT_EQ(0, run(e.q, c.name, 'a', f.b.data()));
            for (int n = 0; n < kK; n++) {
                const int k = static_cast<int>(c.position[n]);
                // A position on a point expects the point itself. A position ending in .5 expects
                // the mean of its two neighbours, which is what linear interpolation gives
                // halfway.
                const double want = c.position[n] == k ? v[k] : (v[k] + v[k + 1]) / 2.0;
                EXPECT_NEAR(want, f.out[n], 1e-7) << c.what << ", mask " << mask << ", sample " << n;
            }
        }
    }
}

TEST_F(FmTest, InitialPhaseAndErrors)
{
    // Frequency 0 keeps the phase still, so the first sample shows just where init put it: 0.25 of
    // a cycle is point 256.
    Fm f(1.0f, 0.0f, 1.0f, 1.0f, 0.0f);
    f.iphs = 0.25f;
    ASSERT_EQ(0, run(e.q, "foscil", 'i', f.b.data()));
    ASSERT_EQ(0, run(e.q, "foscil", 'a', f.b.data()));
    EXPECT_EQ(sine->t->data[256], f.out[0]);
    f.iphs = -1.0f;  // keeps the phase the instance held
    // The phase has 24 bits for 1024 points, which leaves 14 bits below the point number. 512 <<
    // 14 is therefore exactly half a cycle.
    f.b.s.cphs = f.b.s.mphs = 512 << 14;
    ASSERT_EQ(0, run(e.q, "foscil", 'i', f.b.data()));
    ASSERT_EQ(0, run(e.q, "foscil", 'a', f.b.data()));
    EXPECT_EQ(sine->t->data[512], f.out[0]);

    // 1000 is not a power of two, and the oscillator's init has to refuse such a table.
    PoisonedTable odd(1000);
    StoreSlot s2(e.q, 2, odd.t);
    Fm g(1.0f, 100.0f, 1.0f, 1.0f, 1.0f);
    g.fn = 2;
    EXPECT_NE(0, run(e.q, "foscili", 'i', g.b.data()));
    // Skips the init call on purpose. The performance routine must report that and not run on an
    // empty block.
    Fm h(1.0f, 100.0f, 1.0f, 1.0f, 1.0f);
    EXPECT_NE(0, run(e.q, "foscili", 'a', h.b.data()));
    ASSERT_FALSE(e.errors.empty());
    EXPECT_EQ("PERF: foscili: not initialised", e.errors.back());
}

// ---- loscil ----

struct Los {
    // Arguments and outputs of one sample player. As in Fm, the block points at these members, so
    // changing cps between periods changes the speed of a playing sound.
    MYFLT out1[kK]{}, out2[kK]{}, amp[kK]{};
    // cps equals ibas, so by default the sound plays at its recorded pitch. imod2 is -1 for "no
    // release loop given"; an explicit 0 without points is an init error, as the error cases show.
    MYFLT cps = 1, fn = 1, ibas = 1, imod1 = 0, ibeg1 = 0, iend1 = 0, imod2 = -1, ibeg2 = 0,
          iend2 = 0;
    // Each player has its own note, whose releasing flag play() raises to trigger the release.
    InstrumentInstance inst{};
    Block<LoscilState> b;
    explicit Los(int outs = 1) : b(outs, 10)
    {
        for (MYFLT &a : amp)
            a = 1.0f;
        b.s.ar1 = out1;
        // Set for mono players too. The output count handed to the block, and not this pointer,
        // tells the opcode whether it is stereo.
        b.s.ar2 = out2;
        b.s.xamp = amp;
        b.s.kcps = &cps;
        b.s.ifn = &fn;
        b.s.ibas = &ibas;
        b.s.imod1 = &imod1;
        b.s.ibeg1 = &ibeg1;
        b.s.iend1 = &iend1;
        b.s.imod2 = &imod2;
        b.s.ibeg2 = &ibeg2;
        b.s.iend2 = &iend2;
        b.s.h.instance = &inst;
    }
    void *data() { return b.data(); }
};

class LoscilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tabletest::set_rates(e.q, 8000.0f, kK);
        std::vector<MYFLT> v(kLen + 1);
        // Each frame holds its own number, so the output of a walk reads directly as the list of
        // positions visited. Index 20 is the guard point behind the 20 frames.
        for (int i = 0; i <= kLen; i++)
            v[i] = static_cast<MYFLT>(i);
        ramp = std::make_unique<PoisonedTable>(kLen, v);
        ramp->t->cvtbas = 1024.0f;  // one frame per sample at the recorded pitch
        slot = std::make_unique<StoreSlot>(e.q, 1, ramp->t);
    }
    // Frame values (the ramp's values) over `periods` periods.
    std::vector<MYFLT> play(const char *name, Los &l, int periods, int releaseAt = -1)
    {
        std::vector<MYFLT> r;
        for (int k = 0; k < periods; k++) {
            // Raised before the period is run, so that whole period already plays as released.
            // With the default of -1 it never happens.
            if (k == releaseAt)
                l.inst.releasing = 1;
            EXPECT_EQ(0, run(e.q, name, 'a', l.data()));
            r.insert(r.end(), l.out1, l.out1 + kK);
        }
        return r;
    }
    static constexpr int kLen = 20;
    Engine e{kK};
    std::unique_ptr<PoisonedTable> ramp;
    std::unique_ptr<StoreSlot> slot;
};

std::vector<MYFLT> seq(std::initializer_list<int> v)
{
    // Lets the expected walks be written as plain integers. Parentheses are needed to pick the
    // range constructor, which converts each value.
    return std::vector<MYFLT>(v.begin(), v.end());
}

TEST_F(LoscilTest, LoopWalks)
{
    struct Case {
        const char *what;
        MYFLT cps, mod1, beg1, end1, mod2, beg2, end2;
        int releaseAt;
        // A forward loop leaves out its end: 4..8 plays 4 to 7. A forward-backward loop plays both
        // 4 and 8. A release in period 1 comes at sample 8, at frame 4; that pass still ends at 7
        // before frame 8 follows.
        std::vector<MYFLT> expect;  // first 24 samples
    };
    const Case cases[] = {
        {"no loop: plays to the end, then silence", 1, 0, 0, 0, -1, 0, 0, -1,
         seq({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0, 0, 0})},
        {"forward loop 4..8", 1, 1, 4, 8, -1, 0, 0, -1,
         seq({0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7})},
        {"forward loop, negative frequency plays forward", -1, 1, 4, 8, -1, 0, 0, -1,
         seq({0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7})},
        {"forward-backward loop turns at both points", 1, 2, 4, 8, -1, 0, 0, -1,
         seq({0, 1, 2, 3, 4, 5, 6, 7, 8, 7, 6, 5, 4, 5, 6, 7, 8, 7, 6, 5, 4, 5, 6, 7})},
        {"released: finishes the pass, then plays on to the end", 1, 1, 4, 8, -1, 0, 0, 1,
         seq({0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19})},
        {"released into a forward release loop 10..12", 1, 1, 4, 8, 1, 10, 12, 1,
         seq({0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 8, 9, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11})},
        {"double speed", 2, 0, 0, 0, -1, 0, 0, -1,
         seq({0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case &c : cases) {
        Los l;
        l.cps = c.cps;
        l.imod1 = c.mod1;
        l.ibeg1 = c.beg1;
        l.iend1 = c.end1;
        l.imod2 = c.mod2;
        l.ibeg2 = c.beg2;
        l.iend2 = c.end2;
        ASSERT_EQ(0, run(e.q, "loscil", 'i', l.data())) << c.what;
        std::vector<MYFLT> got = play("loscil", l, 3, c.releaseAt);
        EXPECT_EQ(c.expect, got) << c.what;
    }
}

TEST_F(LoscilTest, InterpolationAgainstLagrangeAndLinear)
{
    // The curve is neither flat nor straight, so linear and cubic interpolation give different
    // values and cannot pass for each other.
    std::vector<MYFLT> v(kLen + 1);
    for (int i = 0; i <= kLen; i++)
        v[i] = static_cast<MYFLT>(std::sin(0.7 * i) + 0.1 * i * i);
    PoisonedTable curve(kLen, v);
    curve.t->cvtbas = 1024.0f;
    StoreSlot s2(e.q, 2, curve.t);
    for (const char *name : {"loscil", "loscil3"}) {
        Los l;
        l.fn = 2;
        l.cps = 0.375f;  // 384/1024 frame per sample
        ASSERT_EQ(0, run(e.q, name, 'i', l.data()));
        std::vector<MYFLT> got = play(name, l, 4);
        for (int n = 0; n < 4 * kK; n++) {
            // The position counts in 1/1024 of a frame. Sample 5 is at 1920, which is frame 1 with
            // 896 left over, so x is 0.875.
            int64_t phs = 384 * n;
            int64_t i = phs >> 10;
            double x = (phs & 1023) / 1024.0;
            // The cubic asks for the frame before the first one at the start; clamping makes the
            // reference use frame 0 twice there.
            auto at = [&](int64_t k) { return static_cast<double>(v[std::clamp<int64_t>(k, 0, kLen)]); };
            double want;
            if (std::string(name) == "loscil") {
                want = at(i) + x * (at(i + 1) - at(i));
            } else {
                // Lagrange weights for the frames i - 1 to i + 2. At x = 0 they are 0, 1, 0, 0, so
                // the curve passes through the stored frames.
                want = at(i - 1) * (-x * (x - 1) * (x - 2) / 6) + at(i) * ((x + 1) * (x - 1) * (x - 2) / 2) +
                       at(i + 1) * (-(x + 1) * x * (x - 2) / 2) + at(i + 2) * ((x + 1) * x * (x - 1) / 6);
            }
            EXPECT_NEAR(want, got[n], 1e-4) << name << " sample " << n;
        }
    }
}

TEST_F(LoscilTest, StereoReadsBothChannels)
{
    const int frames = 10;
    // Ten interleaved frames and one guard value. Even entries go left with positive values and
    // odd ones right with negative values, so swapped channels would show at once.
    std::vector<MYFLT> v(2 * frames + 1);
    for (int i = 0; i <= 2 * frames; i++)
        v[i] = static_cast<MYFLT>(i % 2 ? -i : i);
    PoisonedTable st(2 * frames, v);
    st.t->nchnls = 2;
    // The length is 20 values but 10 frames, and positions count in frames, so both have to be
    // given.
    st.t->flenfrms = frames;
    st.t->cvtbas = 1024.0f;
    StoreSlot s2(e.q, 2, st.t);
    for (const char *name : {"loscil", "loscil3"}) {
        Los l(2);
        l.fn = 2;
        l.cps = 0.5f;
        ASSERT_EQ(0, run(e.q, name, 'i', l.data()));
        ASSERT_EQ(0, run(e.q, name, 'a', l.data()));
        // the cubic holds frame 0 for the frame before it, so it starts at frame 1
        for (int n = std::string(name) == "loscil" ? 0 : 2; n < kK; n++) {
            MYFLT frame = 0.5f * n;  // left holds 2f, right -(2f + 1): linear in the frame
            EXPECT_NEAR(2 * frame, l.out1[n], 1e-4) << name << n;
            EXPECT_NEAR(-(2 * frame + 1), l.out2[n], 1e-4) << name << n;
        }
        // Past the last frame the reads hold inside the table.
        l.cps = 3.0f;
        for (int k = 0; k < 4; k++) {
            ASSERT_EQ(0, run(e.q, name, 'a', l.data()));
            for (int n = 0; n < kK; n++)
                ASSERT_TRUE(std::isfinite(l.out1[n]) && std::isfinite(l.out2[n])) << name;
        }
    }
}

TEST_F(LoscilTest, StepsLongerThanTheLoopStayInsideTheTable)
{
    for (const char *name : {"loscil", "loscil3"})
        for (MYFLT mode : {1.0f, 2.0f}) {
            Los l;
            l.imod1 = mode;
            l.ibeg1 = 4;
            l.iend1 = 6;
            // One step of 37.3 frames is more than 18 times the loop of 2 frames, so pulling the
            // position back by a single loop length would not bring it inside again.
            l.cps = 37.3f;
            ASSERT_EQ(0, run(e.q, name, 'i', l.data()));
            for (int k = 0; k < 50; k++) {
                ASSERT_EQ(0, run(e.q, name, 'a', l.data()));
                for (int n = 0; n < kK; n++)
                    ASSERT_TRUE(std::isfinite(l.out1[n])) << name << " mode " << mode;
            }
        }
}

TEST_F(LoscilTest, BaseFrequencyAndInitErrors)
{
    {  // no base frequency anywhere: warning, and the sound taken as middle C
        Los l;
        l.ibas = 0;
        ASSERT_EQ(0, run(e.q, "loscil", 'i', l.data()));
        EXPECT_NE(std::string::npos, e.messages.find("no legal base frequency"));
        // A conversion of 1024 per 261.6256 Hz, about 3.914, means that asking for middle C
        // advances one whole frame per sample.
        EXPECT_FLOAT_EQ(1024.0f / 261.6256f, l.b.s.cpscvt);
        // sustain taken from a table without loop data
        l.imod1 = -1;
        ASSERT_EQ(0, run(e.q, "loscil", 'i', l.data()));
        EXPECT_NE(std::string::npos, e.messages.find("loscil: sustain defers to non-looping source"));
        // ibas is still 0 here, so this shows that a conversion stored with the table is preferred
        // to the middle C assumption.
        ramp->t->cpscvt = 4.0f;  // the table's own conversion
        ASSERT_EQ(0, run(e.q, "loscil", 'i', l.data()));
        EXPECT_FLOAT_EQ(4.0f, l.b.s.cpscvt);
    }
    struct Case {
        const char *what;
        int outs;
        MYFLT mod1, beg1, end1, mod2, beg2, end2;
        const char *error;
        // Whether the message with the loop points is expected too. It accompanies bad start and
        // end values, not a bad mode number.
        bool beg_message;
    };
    const Case cases[] = {
        {"sustain mode 4", 1, 4, 0, 0, -1, 0, 0, "illegal sustain loop data", false},
        {"sustain start after end", 1, 1, 10, 5, -1, 0, 0, "illegal sustain loop data", true},
        {"sustain end past the table", 1, 1, 0, 30, -1, 0, 0, "illegal sustain loop data", true},
        {"sustain start negative", 1, 1, -2, 5, -1, 0, 0, "illegal sustain loop data", true},
        {"explicit release mode 0 without points", 1, 0, 0, 0, 0, 0, 0,
         "illegal release loop data", false},
        {"release mode 5", 1, 0, 0, 0, 5, 1, 2, "illegal release loop data", false},
        {"two outputs, mono table", 2, 0, 0, 0, -1, 0, 0,
         "stereo loscil cannot read from mono ftable", false},
    };
    for (const Case &c : cases) {
        // The engine is shared by all cases, so old errors and messages have to go before the
        // count and the search below mean anything.
        e.errors.clear();
        e.messages.clear();
        Los l(c.outs);
        l.imod1 = c.mod1;
        l.ibeg1 = c.beg1;
        l.iend1 = c.end1;
        l.imod2 = c.mod2;
        l.ibeg2 = c.beg2;
        l.iend2 = c.end2;
        EXPECT_NE(0, run(e.q, "loscil", 'i', l.data())) << c.what;
        ASSERT_EQ(1u, e.errors.size()) << c.what;
        EXPECT_EQ(std::string("INIT: ") + c.error, e.errors[0]) << c.what;
        EXPECT_EQ(c.beg_message, e.messages.find("beg: ") != std::string::npos) << c.what;
    }
    // A stereo table read by one output.
    e.errors.clear();
    // Only the channel count changes; it alone must make the one-output form fail at init.
    ramp->t->nchnls = 2;
    Los l;
    EXPECT_NE(0, run(e.q, "loscil3", 'i', l.data()));
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("INIT: mono loscil cannot read from stereo ftable", e.errors[0]);
    ramp->t->nchnls = 1;
}

// A sound file that records no base pitch, at the orchestra's rate: played
// at middle C without a base frequency, each player steps one frame per
// sample through all 1000 frames, as with the base frequency given.
TEST(LoscilFile, WithoutABasePitchMiddleCPlaysAtTheRecordedRate)
{
    constexpr int kFrames = 1000;
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/quarel-loscil-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // Deletes the directory on every way out, including the early return of a failed ASSERT.
    struct Removed {
        const char *dir;
        ~Removed() { std::filesystem::remove_all(dir); }
    } removed{dir};
    const std::string path = std::string(dir) + "/plain.wav";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(nullptr, sf) << sf_strerror(nullptr);
    std::vector<float> frames(kFrames);
    // Values climb from 0.001 to 1 and are never zero, so each frame can be told from its
    // neighbours and from the silence after the sound.
    for (int f = 0; f < kFrames; f++)
        frames[static_cast<size_t>(f)] = static_cast<float>(f + 1) / kFrames;
    sf_writef_float(sf, frames.data(), kFrames);
    sf_close(sf);

    // The note lasts 0.05 s, which is 2205 samples at 44100: enough for the 1000 frames and a long
    // stretch of silence behind them.
    const std::string score = "f 1 0 0 1 \"" + path + "\" 0 0 0\ni 1 0 0.05\ne\n";
    for (const char *name : {"loscil", "loscil3"})
        for (const char *base : {"", ", 261.6256"}) {
            const std::string what = std::string(name) + " 1, 261.6256, 1" + base;
            sigtest::Render r("sr = 44100\nksmps = 10\nnchnls = 1\n0dbfs = 1\ninstr 1\na1 " + what +
                                  "\nout a1\nendin\n",
                              score.c_str());
            ASSERT_EQ(0, r.compileResult) << what << r.messages;
            EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << what << r.messages;
            EXPECT_EQ(*base == 0, r.messages.find("no legal base frequency") != std::string::npos) << what;
            ASSERT_GE(r.samples.size(), 2205u) << what;
            for (int n = 0; n < kFrames; n++)
                ASSERT_NEAR(frames[static_cast<size_t>(n)], r.samples[static_cast<size_t>(n)], 1e-6) << what << n;
            // Starts one sample late. As in LoopWalks, the player still reads the position just
            // behind the last frame before it goes silent, so sample 1000 is left open.
            for (size_t n = kFrames + 1; n < r.samples.size(); n++)
                ASSERT_EQ(0.0f, r.samples[n]) << what << n;
        }
}

// The rows compile in every argument form an orchestra writes.
TEST(FmSampleOrchestra, CompilesAndPlaysThroughTheEngine)
{
    // Mixes the argument forms: a1 serves as audio-rate amplitude and carrier ratio, optional
    // arguments are left out or given in full. The release mode 0 in the last player is accepted
    // because loop points come with it.
    orchestratest::Performance ok(
        "instr 1\n"
        "a1 foscil 1000, 100, 1, 2, 3, 1\n"
        "a2 foscili a1, 100, a1, 1, 2, 1, 0.25\n"
        "a3 loscil 1000, 1, 2, 1\n"
        "a4 loscil3 a3, 2, 2, 1, 1, 10, 500, 0, 600, 900\n"
        "out a1 + a2 + a3 + a4\n"
        "endin\n",
        "f 1 0 1024 10 1\nf 2 0 -1000 10 1\ni 1 0 0.5\n");
    ASSERT_EQ(0, ok.compileResult) << ok.messages;
    EXPECT_EQ(0u, ok.count("ERROR")) << ok.messages;
    EXPECT_EQ(0u, ok.count("illegal")) << ok.messages;

    // Compiling succeeds, since the number of channels is not known until the note looks up its
    // table. The mismatch then shows up as an error when the note starts.
    orchestratest::Performance bad(
        "instr 1\n"
        "aL, aR loscil 1000, 1, 2, 1\n"
        "out aL\n"
        "endin\n",
        "f 2 0 -1000 10 1\ni 1 0 0.1\n");
    ASSERT_EQ(0, bad.compileResult) << bad.messages;
    EXPECT_EQ(1u, bad.count("stereo loscil cannot read from mono ftable")) << bad.messages;
}

}  // namespace
