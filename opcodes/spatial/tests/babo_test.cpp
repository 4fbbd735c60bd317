// The ball-in-a-box room: early taps read at their path delays, the late
// resonators only after the pre-delay, rooms refused when absent or too
// large, and sources outside the room kept inside the tap line.
#include "opcodes/core/tests/loop_recovery.h"
#include "opcodes/spatial/tests/spatial_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace spatialtest;

constexpr int kKs = 10;

struct Room {
    Env e{kKs, 44100.0};
    Op op;
    Room(float sx, float lx, float ly, float lz, float diffusion = -1)
        : op(e, "babo", 2, {sig(kKs), k(sx), k(0), k(0), k(lx), k(ly), k(lz), k(diffusion), k(-1)})
    {
    }
};

TEST(Babo, EarlyTapsAtTheirDelaysThenTheLatePart)
{
    // Source at the left ear (default ears at x = -0.15 and 0.15): the left
    // direct path has no delay, the right one 0.3 m.
    Room r(-0.15f, 10, 8, 6);
    ASSERT_EQ(0, r.op.init());
    auto out = r.op.run_all(6000, filtertest::impulse);
    EXPECT_NEAR(0.8f, out[0][0], 1e-6f);
    const float d = 0.3f / 330.0f * 44100.0f, f = d - std::floor(d);
    EXPECT_EQ(0.0f, out[1][39]);
    EXPECT_NEAR(0.8f / 1.3f * (1 - f), out[1][40], 1e-4f);
    EXPECT_NEAR(0.8f / 1.3f * f, out[1][41], 1e-4f);
    // The tap line of a 10 x 8 x 6 room holds 3780 samples; before the
    // pre-delay has passed only the 7 taps of each ear sound, two samples
    // each at most.
    int early = 0, late = 0;
    for (size_t i = 0; i < 3779; i++)
        early += out[0][i] != 0.0f;
    for (size_t i = 3790; i < 6000; i++)
        late += out[0][i] != 0.0f;
    EXPECT_LE(early, 14);
    EXPECT_GE(early, 7);
    EXPECT_GT(late, 100);
}

TEST(Babo, DiffusionZeroPassesResonatorsUncoupled)
{
    // With the identity matrix each resonator rings at its own mode period:
    // mode (1,0,0) of a 10 m room repeats every 2 / 33 s.
    Room r(0, 10, 8, 6, 0);
    ASSERT_EQ(0, r.op.init());
    auto out = r.op.run_all(20000, filtertest::impulse);
    for (float v : out[0])
        ASSERT_TRUE(std::isfinite(v));
    // The late part of the left ear is (o0 + o4 + o8) x 0.2: its first
    // arrivals are spaced by the mode periods; the first one is finite and
    // the output stays bounded (the resonators lose energy).
    float peakLate = 0;
    for (size_t i = 3790; i < out[0].size(); i++)
        peakLate = std::max(peakLate, std::fabs(out[0][i]));
    EXPECT_GT(peakLate, 0.0f);
    EXPECT_LT(peakLate, 1.0f);
}

TEST(Babo, SourcesOutsideTheRoomAndHugeRooms)
{
    for (float sx : {1e6f, -1e9f, NAN, INFINITY}) {
        Room r(sx, 4, 3, 2);
        ASSERT_EQ(0, r.op.init());
        auto out = r.op.run_all(2000, [](int) { return 1.0; });
        for (float v : out[0])
            ASSERT_TRUE(std::isfinite(v)) << sx;
    }
    // far past the limit too: a length no sample count can hold
    for (float side : {1e6f, 1e30f, INFINITY}) {
        Room huge(0, side, 1, 1e6f);
        EXPECT_NE(0, huge.op.init()) << side;
        ASSERT_EQ(1u, huge.e.errors.size()) << side;
        EXPECT_NE(std::string::npos, huge.e.errors[0].find("needs too much memory"));
    }
}

TEST(Babo, RoomSmallerThanASampleKeepsItsRingsInside)
{
    // every ring at its two-sample minimum, the pre-delay as long as the taps
    Room tiny(0, 0.001f, 0.001f, 0.001f);
    ASSERT_EQ(0, tiny.op.init());
    auto out = tiny.op.run_all(200, [](int) { return 1.0; });
    for (float v : out[0])
        ASSERT_TRUE(std::isfinite(v));
}

// The resonators feed each other through the matrix, so a NaN or infinite
// sample would go round them all for good. A 4 x 3 x 2 room at sr 8000: a
// tap line of 261 samples, the longest resonator 194.
TEST(Babo, SoundsAgainAfterANaNOrInfiniteSample)
{
    for (MYFLT bad : looptest::kBad) {
        Env e{kKs, 8000.0};
        Op op(e, "babo", 2, {sig(kKs), k(0.5f), k(0.2f), k(0), k(4), k(3), k(2), k(-1), k(-1)});
        const looptest::Loop l{
            [&](bool) { return op.init(); },
            [&](const std::vector<MYFLT> &x) {
                std::copy(x.begin(), x.end(), op.in[0].v.begin());
                EXPECT_EQ(0, op.perf());
                std::vector<MYFLT> y = op.out[0];
                y.insert(y.end(), op.out[1].begin(), op.out[1].end());
                return y;
            },
            kKs, 261 + 194};
        looptest::recovers(l, bad, "babo after " + std::to_string(bad));
    }
}

TEST(Babo, ZeroRoomDimensionIsFatal)
{
    MultiRender r("sr = 44100\nksmps = 10\nnchnls = 2\n0dbfs = 1\n"
                  "instr 1\na1 = 0\naL, aR babo a1, 0, 0, 0, 5, 0, 3\nouts aL, aR\nendin\n",
                  "i1 0 0.01\n");
    EXPECT_NE(std::string::npos,
              r.messages.find("Babo: resonator dimensions are incorrect (5.0, 0.0, 3.0)"))
        << r.messages;
}

}  // namespace
