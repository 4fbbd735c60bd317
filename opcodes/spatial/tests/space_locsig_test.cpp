// Quadraphonic placement and angle/distance localisation: gains and sends
// against their formulas, trajectories, and the sends' binding to the last
// producer while its note lasts.
#include "opcodes/spatial/tests/spatial_fixture.h"

#include <cmath>

namespace {

using namespace spatialtest;

constexpr int kKsmps = 4;

struct SpaceRun {
    std::vector<float> out, send;
};

// space for input 1 and send amount 1 at (x, y), no table.
SpaceRun space_at(float x, float y)
{
    Env e(kKsmps);
    Op op(e, "space", 4, {sig(kKsmps, 1.0f), k(0), k(0), k(1), k(x), k(y)});
    EXPECT_EQ(0, op.init());
    EXPECT_EQ(0, op.perf());
    Op send(e, "spsend", 4, {});
    EXPECT_EQ(0, send.init());
    EXPECT_EQ(0, send.perf());
    SpaceRun r;
    for (int c = 0; c < 4; c++) {
        r.out.push_back(op.out[c][0]);
        r.send.push_back(send.out[c][0]);
    }
    e.end_note();
    return r;
}

TEST(Space, GainsAndSendsAtLandmarkPositions)
{
    const float h = 1.5707964f, s = 1.4142135f;
    auto corner = [&](float xs, float ys) { return std::sin(xs * h) * std::sin(ys * h) * s; };
    struct Case {
        float x, y;
        float dist, xe, ye;  // distance and the position on the square
    } cases[] = {
        {0, 0, 1, 0, 0}, {-1, 1, std::hypot(1.0f, 1.0f), -1, 1}, {4, 2, std::hypot(4.0f, 2.0f), 1, 0.5f},
        {0.5f, -0.25f, 1, 0.5f, -0.25f},
    };
    for (const Case &c : cases) {
        SpaceRun r = space_at(c.x, c.y);
        const float g = 1 / c.dist, rv = 1 / std::sqrt(c.dist);
        const float xs = (c.xe + 1) * 0.5f, ys = (c.ye + 1) * 0.5f;
        const float gains[4] = {corner(1 - xs, ys), corner(xs, ys), corner(1 - xs, 1 - ys),
                                corner(xs, 1 - ys)};
        for (int k = 0; k < 4; k++) {
            EXPECT_NEAR(g * gains[k], r.out[k], 1e-6f) << c.x << "," << c.y << " out " << k;
            EXPECT_NEAR(rv * (1 - g) * gains[k] + rv * g, r.send[k], 1e-6f) << c.x << "," << c.y;
        }
    }
    // The centre: every corner at 1/sqrt(2), the sends are the reverb input.
    SpaceRun centre = space_at(0, 0);
    EXPECT_NEAR(0.70710677f, centre.out[3], 1e-6f);
    EXPECT_FLOAT_EQ(1.0f, centre.send[2]);
    // A corner: only its output sounds.
    SpaceRun corner1 = space_at(-1, 1);
    EXPECT_NEAR(1.4142135f * 0.70710677f, corner1.out[0], 1e-6f);
    EXPECT_NEAR(0.0f, corner1.out[3], 1e-6f);
}

TEST(Space, TrajectoryTableIsReadAtItsTime)
{
    // Pairs at 0, 0.01 and 0.02 s.
    const std::vector<MYFLT> path = {0, 0, 2, 4, 6, 8};
    struct Case {
        float time, x, y;
    } cases[] = {{0.005f, 1, 2}, {0.01f, 2, 4}, {1.0f, 6, 8}, {-1.0f, 0, 0}, {0.02f, 6, 8}};
    for (const Case &c : cases) {
        Env e(kKsmps);
        e.table(5, path);
        Op dist(e, "spdist", 1, {k(5), k(c.time), k(0), k(0)});
        ASSERT_EQ(0, dist.init());
        ASSERT_EQ(0, dist.perf());
        const float d = std::hypot(c.x, c.y);
        EXPECT_NEAR(d < 1 ? 1 : d, dist.out[0][0], 1e-5f) << c.time;
    }
    // Without a table the inputs are the position: 0.5 is raised to 1.
    Env e(kKsmps);
    for (auto [x, y, want] : {std::tuple{0.3f, 0.4f, 1.0f}, std::tuple{3.0f, 4.0f, 5.0f}}) {
        Op dist(e, "spdist", 1, {k(0), k(0), k(x), k(y)});
        ASSERT_EQ(0, dist.init());
        ASSERT_EQ(0, dist.perf());
        EXPECT_FLOAT_EQ(want, dist.out[0][0]);
    }
}

TEST(Space, MissingOrEmptyTrajectoryIsAnInitError)
{
    for (const char *opcode : {"space", "spdist"}) {
        Env e(kKsmps);
        e.table(6, {1});
        std::vector<Arg> args = std::string(opcode) == "space"
                                    ? std::vector<Arg>{sig(kKsmps), k(6), k(0), k(0), k(0), k(0)}
                                    : std::vector<Arg>{k(6), k(0), k(0), k(0)};
        Op op(e, opcode, std::string(opcode) == "space" ? 4 : 1, args);
        EXPECT_NE(0, op.init());
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_NE(std::string::npos, e.errors[0].find("holds no x, y pair")) << e.errors[0];
        args[std::string(opcode) == "space" ? 1 : 0] = k(9);
        Op missing(e, opcode, std::string(opcode) == "space" ? 4 : 1, args);
        EXPECT_NE(0, missing.init());
        EXPECT_EQ(2u, e.errors.size());
    }
}

struct LocRun {
    std::vector<float> out, send;
};

LocRun locsig_at(int outs, float angle, float distance, float amount)
{
    Env e(kKsmps);
    Op op(e, "locsig", outs, {sig(kKsmps, 1.0f), k(angle), k(distance), k(amount)});
    EXPECT_EQ(0, op.init());
    EXPECT_EQ(0, op.perf());
    Op send(e, "locsend", outs, {});
    EXPECT_EQ(0, send.init());
    EXPECT_EQ(0, send.perf());
    LocRun r;
    for (int c = 0; c < outs; c++) {
        r.out.push_back(op.out[c][0]);
        r.send.push_back(send.out[c][0]);
    }
    e.end_note();
    return r;
}

TEST(Locsig, GainsAndSendsFollowAngleAndDistance)
{
    const float r = 0.70710677f;
    struct Case {
        int outs;
        float angle, distance, amount;
        std::vector<float> out, send;
    } cases[] = {
        {2, 0, 1, 0.5f, {1, 0}, {0.5f, 0.5f}},
        {2, 0, 4, 1, {0.25f, 0}, {0.5f, 0.5f * 0.25f}},
        {2, 45, 1, 1, {r, r}, {1, 1}},
        {4, 180, 1, 0, {0, 0, 1, 0}, {0, 0, 0, 0}},
        {4, 450, 1, 0, {0, 1, 0, 0}, {0, 0, 0, 0}},
        {2, 225, 1, 0, {0, 0}, {0, 0}},
    };
    for (const Case &c : cases) {
        LocRun got = locsig_at(c.outs, c.angle, c.distance, c.amount);
        for (int k = 0; k < c.outs; k++) {
            EXPECT_NEAR(c.out[k], got.out[k], 1e-6f) << c.angle << " out " << k;
            EXPECT_NEAR(c.send[k], got.send[k], 1e-6f) << c.angle << " send " << k;
        }
    }
}

TEST(Locsig, DistanceOfZeroStaysFinite)
{
    for (float d : {0.0f, -2.0f}) {
        LocRun got = locsig_at(2, 0, d, 1);
        EXPECT_TRUE(std::isfinite(got.out[0]) && std::isfinite(got.send[0])) << d;
        EXPECT_GT(got.out[0], 1.0f);
    }
}

TEST(Locsig, InitErrors)
{
    Env e(kKsmps);
    Op three(e, "locsig", 3, {sig(kKsmps), k(0), k(1), k(0)});
    EXPECT_NE(0, three.init());
    Op unbound(e, "locsend", 2, {});
    EXPECT_NE(0, unbound.init());
    Op two(e, "locsig", 2, {sig(kKsmps), k(0), k(1), k(0)});
    ASSERT_EQ(0, two.init());
    Op four(e, "locsend", 4, {});
    EXPECT_NE(0, four.init());
    Op spsend(e, "spsend", 4, {});
    EXPECT_NE(0, spsend.init());
    ASSERT_EQ(4u, e.errors.size());
    EXPECT_EQ("INIT: Wrong number of outputs in locsig; must be 2 or 4", e.errors[0]);
    EXPECT_EQ("INIT: locsend: no locsig opcode is running", e.errors[1]);
    EXPECT_EQ("INIT: Number of outputs must be the same as the previous locsig", e.errors[2]);
    EXPECT_EQ("INIT: spsend: no space opcode is running", e.errors[3]);
    e.end_note();
}

// Whole orchestras: a send after its producer reads this period's sends, one
// before it the previous period's; a bound send follows its producer's
// instance from note to note; a producer's note that has ended leaves
// nothing to bind to, also once its instance is freed at a section end.
const char *kSendOrc = R"(
instr 1
  asig init p4
  a1, a2, a3, a4 space asig, 0, 0, 1, 0, 0
  aq1, aq2, aq3, aq4 spsend
  outq aq1, aq2, aq3, aq4
endin
instr 2
  aq1, aq2, aq3, aq4 spsend
  outq aq1, aq2, aq3, aq4
endin
instr 3
  asig init p4
  a1, a2, a3, a4 space asig, 0, 0, 1, 0, 0
endin
instr 4
  asig init p4
  a1, a2 locsig asig, 90, 1, 1
endin
instr 5
  aa, ab locsend
  outq aa, ab, aa, ab
endin
)";

TEST(Sends, AfterAndBeforeTheirProducer)
{
    // instr 2 runs before instr 3 in each period: one period late.
    MultiRender r(header(4) + kSendOrc,
                  "i 1 0 0.05 1\ni 3 0 0.1 2\ni 2 0.02 0.02\ni 5 0.06 0.02\ni 4 0.05 0.05 3\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.frames.size(), 9u);
    // Period 0: instr 1's own sends, after its space.
    EXPECT_FLOAT_EQ(1.0f, r.at(0, 0));
    // Period 2: instr 2 bound to instr 3 (the last space), whose sends of
    // period 2 come later: instr 1's sum stays on top of the previous value.
    EXPECT_FLOAT_EQ(1.0f + 2.0f, r.at(2, 0));
    // Periods 6 and 7: locsend after locsig of an earlier instrument number.
    EXPECT_FLOAT_EQ(3.0f, r.at(6, 1));
    EXPECT_FLOAT_EQ(3.0f, r.at(6, 0));
    EXPECT_EQ(std::string::npos, r.messages.find("INIT ERROR")) << r.messages;
}

TEST(Sends, FollowTheProducersInstanceFromNoteToNote)
{
    // instr 2 binds to the first note of instr 3; that note's end silences
    // the sends, and the next note, on the same instance, is heard again
    // (one period late, as instr 2 runs first).
    MultiRender r(header(4) + kSendOrc, "i 3 0 0.03 1\ni 3 0.05 0.03 2\ni 2 0.01 0.09\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.frames.size(), 8u);
    EXPECT_FLOAT_EQ(1.0f, r.at(1, 0));
    EXPECT_FLOAT_EQ(1.0f, r.at(2, 0));
    EXPECT_EQ(0.0f, r.at(3, 0));
    EXPECT_EQ(0.0f, r.at(4, 0));
    EXPECT_EQ(0.0f, r.at(5, 0));
    EXPECT_FLOAT_EQ(2.0f, r.at(6, 0));
    EXPECT_EQ(std::string::npos, r.messages.find("INIT ERROR")) << r.messages;
}

TEST(Sends, NothingToBindToIsAnInitError)
{
    // The only space has ended, and its instance is freed at the section end.
    MultiRender r(header(4) + kSendOrc, "i 3 0 0.02 1\ns\ni 2 0 0.02\ni 5 0 0.02\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_NE(std::string::npos, r.messages.find("spsend: no space opcode is running")) << r.messages;
    EXPECT_NE(std::string::npos, r.messages.find("locsend: no locsig opcode is running")) << r.messages;
    for (const auto &f : r.frames)
        for (const auto &c : f)
            for (MYFLT v : c)
                EXPECT_EQ(0.0f, v);
}

}  // namespace
