// The ball-in-a-box room: early taps read at their path delays, the late
// resonators only after the pre-delay, rooms refused when absent or too
// large, and sources outside the room kept inside the tap line.
#include "opcodes/core/tests/loop_recovery.h"
#include "opcodes/spatial/tests/spatial_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace spatialtest;

constexpr int kKs = 10;

struct Room {
    Env e{kKs, 44100.0};
    Op op;
    Room(float sx, float lx, float ly, float lz, float diffusion = -1, float sy = 0, float sz = 0)
        : op(e, "babo", 2, {sig(kKs), k(sx), k(sy), k(sz), k(lx), k(ly), k(lz), k(diffusion), k(-1)})
    {
    }
};

// Impulse response of one ear's seven taps at sr 44100, weighted 0.8: a
// path of s metres has gain 1 / (s + 1) and delay D = s / 330 x sr, split
// over the samples D - 1 and D by the fraction of D (the newest sample is
// read one place back from the write position).
std::vector<double> early_taps(double ax, double sx, double sy, double sz, double lx, double ly, double lz,
                               size_t length)
{
    const double dx = ax - sx, dy = -sy, dz = -sz;
    const double paths[7] = {
        std::hypot(dx, dy, dz),          std::hypot(lx + ax + sx, dy, dz), std::hypot(lx - ax - sx, dy, dz),
        std::hypot(dx, ly - sy, dz),     std::hypot(dx, ly + sy, dz),      std::hypot(dx, dy, lz - sz),
        std::hypot(dx, dy, lz + sz),
    };
    std::vector<double> h(length, 0.0);
    for (double s : paths) {
        const double d = s / 330 * 44100, g = 0.8 / (s + 1);
        const size_t n = static_cast<size_t>(d);
        const double f = d - static_cast<double>(n);
        h.at(n - 1) += g * (1 - f);
        h.at(n) += g * f;
    }
    return h;
}

TEST(Babo, EarlyTapsAtTheirPathDelaysThenTheLatePart)
{
    // Source at (2, 1, 0.5), default ears at x = -0.15 and 0.15.
    Room r(2, 10, 8, 6, -1, 1, 0.5f);
    ASSERT_EQ(0, r.op.init());
    auto out = r.op.run_all(6000, filtertest::impulse);
    // The left direct path is 323.844 samples (worked out in single
    // precision, as the room is, to about 3e-5 of a sample).
    EXPECT_NEAR(0.036402, out[0][322], 2e-5);
    EXPECT_NEAR(0.197289, out[0][323], 2e-5);
    // The tap line of a 10 x 8 x 6 room holds 3780 samples; before the
    // pre-delay has passed only the seven taps of each ear sound.
    for (int ear = 0; ear < 2; ear++) {
        const std::vector<double> h = early_taps(ear ? 0.15 : -0.15, 2, 1, 0.5, 10, 8, 6, 3779);
        for (size_t i = 0; i < h.size(); i++)
            ASSERT_NEAR(h[i], out[static_cast<size_t>(ear)][i], 2e-5) << "ear " << ear << " sample " << i;
    }
    int late = 0;
    for (size_t i = 3790; i < 6000; i++)
        late += out[0][i] != 0.0f;
    EXPECT_GT(late, 100);

    // A source at the left ear: its direct path, shorter than a sample,
    // sounds at once, the right ear's 0.3 m after 40.09 samples.
    Room at(-0.15f, 10, 8, 6);
    ASSERT_EQ(0, at.op.init());
    out = at.op.run_all(100, filtertest::impulse);
    EXPECT_NEAR(0.8f, out[0][0], 1e-6f);
    const float d = 0.3f / 330.0f * 44100.0f, f = d - std::floor(d);
    EXPECT_EQ(0.0f, out[1][38]);
    EXPECT_NEAR(0.8f / 1.3f * (1 - f), out[1][39], 1e-4f);
    EXPECT_NEAR(0.8f / 1.3f * f, out[1][40], 1e-4f);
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
