// The 3-D room spatialisers: the image-source tree and its reflection rule,
// image gains, the read filter, direct and wall-reflected sources through
// spat3d, spat3di and spat3dt, and rooms or positions that cannot be built.
#include "opcodes/spatial/tests/spatial_fixture.h"
#include "opcodes/spatial/spat3d_room.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

namespace {

using namespace spatialtest;
namespace sp = quarel::spat3d;

constexpr int kKs = 10;
// 100 samples per metre of travel.
constexpr double kSr = 34000.0;

// A room table: depth, then walls at distance D with a flat equaliser
// (peaking at level 1) times `gain`. Values 2 to 4 keep the arguments.
std::vector<MYFLT> room(int depth, std::initializer_list<int> walls, float D = 5.0f, float gain = 0.5f)
{
    std::vector<MYFLT> v(sp::kRoomValues, 0.0f);
    v[0] = v[1] = static_cast<MYFLT>(depth);
    v[2] = v[3] = v[4] = -1.0f;
    v[5] = 0.0f;
    for (int w : walls) {
        const float rec[8] = {1.0f, D, 0.0f, gain, 1000.0f, 1.0f, 1.0f, 0.0f};
        std::copy(rec, rec + 8, v.begin() + 6 + 8 * (w - 1));
    }
    return v;
}

struct Room {
    Env e{kKs, kSr};
};

TEST(Spat3dRoom, NodeCountsAndLevels)
{
    struct Case {
        std::initializer_list<int> walls;
        int depth;
        int64_t nodes;
        int levels;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6}, 0, 1, 1},   {{1, 2, 3, 4, 5, 6}, 1, 7, 2},
        {{1, 2, 3, 4, 5, 6}, 2, 25, 3},  {{1, 2, 3, 4, 5, 6}, 3, 63, 4},
        {{1, 2, 3, 4, 5, 6}, 4, 129, 5}, {{}, 9, 1, 1},
        // A single pair bounces to the end: two chains of 256 reflections.
        {{1, 2}, 256, 513, 257},
        // Ascending walls without a pair stop when they run out.
        {{1, 3, 5}, 10, 8, 4},
    };
    for (const Case &c : cases) {
        sp::State s{};
        s.hasRoom = true;
        std::vector<MYFLT> v = room(c.depth, c.walls);
        std::copy(v.begin(), v.end(), s.room);
        s.maxDepth = c.depth;
        int64_t nodes = 0;
        int levels = 0;
        sp::count_nodes(s, nodes, levels);
        EXPECT_EQ(c.nodes, nodes) << c.depth;
        EXPECT_EQ(c.levels, levels) << c.depth;
    }
    sp::State s{};
    s.hasRoom = true;
    std::vector<MYFLT> v = room(256, {1, 2, 3, 4, 5, 6});
    std::copy(v.begin(), v.end(), s.room);
    s.maxDepth = 256;
    int64_t nodes = 0;
    int levels = 0;
    sp::count_nodes(s, nodes, levels);
    EXPECT_EQ(sp::kMaxNodes + 1, nodes);
}

TEST(Spat3dRoom, ReflectionRuleAndWallPlanes)
{
    Room r;
    r.e.table(7, room(2, {1, 2, 3, 4, 5, 6}, 3.0f));
    MYFLT mode = 0, unit = 1, table = 7, maxDelay = 0.1f, over = 1;
    sp::State s{};
    s.kind = sp::kMoving;
    ASSERT_EQ(0, sp::setup(r.e.q, s, {&mode, &unit, &table, &maxDelay, &over, nullptr, nullptr}, "spat3d"));
    EXPECT_EQ(25, s.nodeCount);
    sp::build_tree(r.e.q, s, 0, 0, 0);
    // Children of the node reached over wall w: bit c - 1 for wall c.
    const int expected[6] = {0b111110, 0b111101, 0b111000, 0b110100, 0b100000, 0b010000};
    for (int w = 1; w <= 6; w++) {
        const sp::Node *n = s.root->child[w - 1];
        ASSERT_NE(nullptr, n);
        EXPECT_EQ((6 - w) / 2, n->axis);
        // Jitter 0: the wall plane at exactly +D or -D.
        EXPECT_EQ((w & 1) ? 6.0f : -6.0f, n->wall);
        int bits = 0;
        for (int c = 1; c <= 6; c++)
            bits |= n->child[c - 1] ? 1 << (c - 1) : 0;
        EXPECT_EQ(expected[w - 1], bits) << "wall " << w;
    }
}

TEST(Spat3dRoom, TableSizeAndDepthRules)
{
    Room r;
    MYFLT mode = 0, unit = 1, maxDelay = 0.1f, over = 1;
    auto depth_of = [&](MYFLT table, int kind) {
        sp::State s{};
        s.kind = kind;
        EXPECT_EQ(0, sp::setup(r.e.q, s, {&mode, &unit, &table, &maxDelay, &over, nullptr, nullptr}, "t"));
        return std::make_pair(s.minDepth, s.maxDepth);
    };
    std::vector<MYFLT> v = room(3, {1});
    r.e.table(2, std::vector<MYFLT>(v.begin(), v.begin() + 53));
    MYFLT *guard = nullptr;
    ASSERT_EQ(53, quarelGetTable(r.e.q, &guard, 2));
    guard[53] = 0;
    r.e.table(3, std::vector<MYFLT>(v.begin(), v.begin() + 52));
    EXPECT_EQ(std::make_pair(0, 3), depth_of(2, sp::kMoving));
    EXPECT_EQ(std::make_pair(0, 0), depth_of(3, sp::kMoving));
    EXPECT_EQ(std::make_pair(0, 0), depth_of(99, sp::kMoving));
    // spat3dt renders from value 0 + 1 to value 1; -0.5 rounds up to 0.
    v[0] = 1;
    v[1] = 3;
    r.e.table(4, v);
    EXPECT_EQ(std::make_pair(2, 3), depth_of(4, sp::kResponse));
    for (auto [value, depth] : {std::pair{-0.5f, 0}, {-0.6f, -1}, {1e9f, 256}, {NAN, -1}}) {
        v[0] = value;
        r.e.table(4, v);
        EXPECT_EQ(depth, depth_of(4, sp::kMoving).second) << value;
    }
}

TEST(Spat3dRoom, ImageGains)
{
    sp::Image im;
    // On and outside the unit circle, mode 3: omni g(1 - 0.293), the
    // directional gains' squares add up to g squared.
    for (auto [x, y, z] : {std::tuple{2.0f, 0.0f, 0.0f}, {1.0f, -2.0f, 2.0f}, {0.0f, 0.0f, 1.0f}}) {
        ASSERT_TRUE(sp::image_at(3, 1.0f, x, y, z, im));
        const float d = std::sqrt(x * x + y * y + z * z), g = 1 / (d + 0.1f);
        EXPECT_NEAR(g * (1 - 0.293f), im.gain[0], 1e-6f);
        EXPECT_NEAR(g * g, im.gain[1] * im.gain[1] + im.gain[2] * im.gain[2] + im.gain[3] * im.gain[3], 1e-6f);
        EXPECT_NEAR(-x / d * g, im.gain[2], 1e-6f);
        EXPECT_FLOAT_EQ(d / 340.0f, im.delay1);
    }
    // Inside it the directional part shrinks.
    ASSERT_TRUE(sp::image_at(3, 4.0f, 1.0f, 0.0f, 0.0f, im));
    EXPECT_NEAR(-0.25f / 1.1f, im.gain[2], 1e-6f);
    // Two ears: each pair adds up to its ear's distance gain; a source at
    // the second ear's side faces it.
    ASSERT_TRUE(sp::image_at(4, 0.2f, 3.0f, 0.0f, 0.0f, im));
    EXPECT_NEAR(1 / (3.1f + 0.1f), im.gain[0] + im.gain[1], 1e-6f);
    EXPECT_NEAR(1 / (2.9f + 0.1f), im.gain[2] + im.gain[3], 1e-6f);
    EXPECT_NEAR(0.0f, im.gain[1], 3e-3f);
    EXPECT_GT(im.gain[3], im.gain[2]);
    EXPECT_FLOAT_EQ(3.1f / 340.0f, im.delay1);
    EXPECT_FLOAT_EQ(2.9f / 340.0f, im.delay2);
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        EXPECT_FALSE(sp::image_at(0, 1.0f, bad, 0.0f, 0.0f, im));
        EXPECT_FALSE(sp::image_at(4, 1.0f, 0.0f, bad, 0.0f, im));
        EXPECT_EQ(0.0f, im.gain[0]);
        EXPECT_EQ(0.0f, im.delay1);
    }
}

TEST(Spat3dRoom, WallEqualiserModes)
{
    Room r;
    // Level 4: the low shelf lifts DC, the high shelf Nyquist, the peak neither.
    struct Case {
        float mode, dc, nyquist;
    } cases[] = {{-3, 1, 1}, {0.49f, 1, 1}, {0.5f, 4, 1}, {1.49f, 4, 1}, {1.5f, 1, 4}, {7, 1, 4}};
    for (const Case &c : cases) {
        sp::Node n{};
        sp::wall_filter(r.e.q, n, 3000, 4, 0.7, c.mode);
        const sp::WallFilter &f = n.eq;
        EXPECT_NEAR(c.dc, (f.b0 + f.b1 + f.b2) / (1 + f.a1 + f.a2), 1e-3) << c.mode;
        EXPECT_NEAR(c.nyquist, (f.b0 - f.b1 + f.b2) / (1 - f.a1 + f.a2), 1e-3) << c.mode;
    }
}

TEST(Spat3dRoom, InterpolationTableSizes)
{
    // A sinc with zeros every v taps: offset 0 and those between the zeros.
    Room r;
    for (auto [v, taps, first] : {std::tuple{1, 1, 0}, {2, 33, -31}, {8, 225, -127}}) {
        sp::State s{};
        s.oversample = v;
        sp::sinc_table(r.e.q, s);
        ASSERT_EQ(taps, s.taps) << v;
        EXPECT_EQ(first, s.offsets[0]);
        EXPECT_EQ(-first, s.offsets[taps - 1]);
        for (int t = 0; t < s.taps; t++)
            EXPECT_EQ(s.offsets[t] == 0, s.offsets[t] % v == 0) << v << " offset " << s.offsets[t];
        EXPECT_EQ(1.0f, s.weights[taps / 2]);
    }
}

// spat3di or spat3d with input 1 an impulse, mode and room as given.
struct Fixed {
    Room r;
    Op op;
    Fixed(float x, float y, float z, int table, int mode, float unit = 1.0f)
        : op(r.e, "spat3di", 4, {sig(kKs), k(x), k(y), k(z), k(unit), k(static_cast<float>(table)),
                                  k(static_cast<float>(mode)), k(0)})
    {
    }
};

TEST(Spat3di, DirectSoundAndOneWall)
{
    // Source 1 m along X, wall 5 at X = 5 m: the image at 9 m, through the
    // wall's gain of -0.5.
    Fixed f(1, 0, 0, 1, 1);
    f.r.e.table(1, room(1, {5}));
    ASSERT_EQ(0, f.op.init());
    auto out = f.op.run_all(1000, filtertest::impulse);
    const float g = 1 / 1.1f, gw = -0.5f / 9.1f;
    for (size_t i = 0; i < out[0].size(); i++) {
        const float want = i == 100 ? g * (1 - 0.293f) : i == 900 ? gw * (1 - 0.293f) : 0.0f;
        ASSERT_NEAR(want, out[0][i], 1e-6f) << i;
        // Output 3 from -X: the image lies on the same side as the source.
        ASSERT_NEAR(i == 100 ? -g : i == 900 ? -gw : 0.0f, out[2][i], 1e-6f) << i;
        ASSERT_EQ(0.0f, out[1][i]);
        ASSERT_EQ(0.0f, out[3][i]);
    }
    // At the listener the sound is heard in the same period.
    Fixed here(0, 0, 0, 0, 0);
    ASSERT_EQ(0, here.op.init());
    EXPECT_NEAR(10.0f, here.op.run(kKs, filtertest::impulse)[0], 1e-5f);
}

TEST(Spat3di, BadInputIsRefused)
{
    Fixed nan(NAN, 0, 0, 0, 0);
    EXPECT_NE(0, nan.op.init());
    ASSERT_EQ(1u, nan.r.e.errors.size());
    EXPECT_NE(std::string::npos, nan.r.e.errors[0].find("spat3di: source position (nan, 0, 0) is not finite"));
    // A wall so far that its echo needs more lines than memory allows.
    Fixed far(1, 0, 0, 1, 0);
    far.r.e.table(1, room(1, {5}, 1e8f));
    EXPECT_NE(0, far.op.init());
    ASSERT_EQ(1u, far.r.e.errors.size());
    EXPECT_NE(std::string::npos, far.r.e.errors[0].find("needs too much memory"));
    // Six walls at depth 256: millions of images.
    Fixed deep(1, 0, 0, 1, 0);
    deep.r.e.table(1, room(256, {1, 2, 3, 4, 5, 6}));
    EXPECT_NE(0, deep.op.init());
    ASSERT_EQ(1u, deep.r.e.errors.size());
    EXPECT_NE(std::string::npos, deep.r.e.errors[0].find("depth 256 reflects into more than"));
    // Init skipped on a fresh instance.
    Room r;
    Op skipped(r.e, "spat3di", 4, {sig(kKs), k(1), k(0), k(0), k(1), k(0), k(0), k(1)});
    EXPECT_EQ(0, skipped.init());
    EXPECT_NE(0, skipped.perf());
    ASSERT_EQ(1u, r.e.errors.size());
    EXPECT_EQ("PERF: spat3di: not initialised", r.e.errors[0]);
}

// spat3dt into table 9 of `length` values.
struct Response {
    Room r;
    Op op;
    Response(float x, int mode, int length, float add, float seconds = 0.05f)
        : op(r.e, "spat3dt", 0, {k(9), k(x), k(0), k(0), k(1), k(1), k(static_cast<float>(mode)),
                                 k(seconds), k(add)})
    {
        r.e.table(9, std::vector<MYFLT>(static_cast<size_t>(length), 0.0f));
    }
    std::vector<MYFLT> table()
    {
        MYFLT *v = nullptr;
        const int n = quarelGetTable(r.e.q, &v, 9);
        return std::vector<MYFLT>(v, v + n);
    }
};

TEST(Spat3dt, ResponseOfDirectSoundAndWall)
{
    Response t(1, 0, 4 * 1000, 0);
    std::vector<MYFLT> rm = room(1, {5});
    rm[0] = -1;  // depths 0 and 1
    t.r.e.table(1, rm);
    ASSERT_EQ(0, t.op.init());
    auto v = t.table();
    const float g = 1 / 1.1f, gw = -0.5f / 9.1f;
    EXPECT_FLOAT_EQ(g, v[4 * 100]);
    EXPECT_FLOAT_EQ(gw, v[4 * 900]);
    EXPECT_EQ(0.0f, v[4 * 100 + 1]);
    EXPECT_EQ(0.0f, v[4 * 99]);
    // Adding on request, clearing otherwise.
    *t.op.in[8].v.data() = 1;
    ASSERT_EQ(0, t.op.init());
    EXPECT_FLOAT_EQ(2 * g, t.table()[4 * 100]);
    *t.op.in[8].v.data() = 0;
    ASSERT_EQ(0, t.op.init());
    EXPECT_FLOAT_EQ(g, t.table()[4 * 100]);
    // Only depth 1: the direct sound is built but silent.
    rm[0] = 0;
    t.r.e.table(1, rm);
    ASSERT_EQ(0, t.op.init());
    EXPECT_NEAR(0.0f, t.table()[4 * 100], 1e-20f);
    EXPECT_FLOAT_EQ(gw, t.table()[4 * 900]);
}

TEST(Spat3dt, ShortAndMissingTables)
{
    // 10 values hold 2 frames; the direct sound at frame 1 is written, the
    // fade tail beyond the table dropped.
    Response small(0.01f, 0, 10, 0);
    ASSERT_EQ(0, small.op.init());
    auto v = small.table();
    EXPECT_FLOAT_EQ(1 / 0.11f, v[4]);
    EXPECT_EQ(0.0f, v[8]);
    EXPECT_EQ(0.0f, v[9]);
    Response none(1, 0, 3, 0);
    EXPECT_EQ(-1, none.op.init());
    EXPECT_TRUE(none.r.e.errors.empty());
    EXPECT_NE(std::string::npos, none.r.e.messages.find("spat3dt: table 9 cannot hold a response"));
    Response nan(INFINITY, 0, 40, 0);
    EXPECT_NE(0, nan.op.init());
    ASSERT_EQ(1u, nan.r.e.errors.size());
}

// spat3d at a fixed or moving position, no room, mode 0.
struct Moving {
    Room r;
    Op op;
    Moving(float x, float maxDelay, int over, int mode = 0, float skip = 0, int table = 0, float unit = 1)
        : op(r.e, "spat3d", 4, {sig(kKs), k(x), k(0), k(0), k(unit), k(static_cast<float>(table)),
                                k(static_cast<float>(mode)), k(maxDelay), k(static_cast<float>(over)),
                                k(skip)})
    {
    }
};

TEST(Spat3d, FixedSourceDelay)
{
    // 1 m: 100 samples, whole, with any oversampling.
    for (int over : {1, 2, 8}) {
        Moving m(1, 0.05f, over);
        ASSERT_EQ(0, m.op.init());
        auto out = m.op.run(400, filtertest::impulse);
        for (size_t i = 0; i < out.size(); i++)
            ASSERT_NEAR(i == 100 ? 1 / 1.1f : 0.0f, out[i], 1e-5f) << over << " at " << i;
    }
    // Half a sample more: the four Lagrange weights of the fraction 0.5.
    Moving half(1.005f, 0.05f, 1);
    ASSERT_EQ(0, half.op.init());
    auto out = half.op.run(400, filtertest::impulse);
    const float g = 1 / 1.105f, w[4] = {-0.0625f, 0.5625f, 0.5625f, -0.0625f};
    for (int i = 0; i < 4; i++)
        EXPECT_NEAR(g * w[i], out[static_cast<size_t>(99 + i)], 1e-5f) << i;
}

TEST(Spat3d, WallImageAndTwoEars)
{
    // Wall 5 at 5 m mirrors the source at 1 m to 9 m, every period.
    Moving wall(1, 0.05f, 2, 0, 0, 1);
    wall.r.e.table(1, room(1, {5}));
    ASSERT_EQ(0, wall.op.init());
    auto out = wall.op.run(1200, filtertest::impulse);
    for (size_t i = 0; i < out.size(); i++)
        ASSERT_NEAR(i == 100 ? 1 / 1.1f : i == 900 ? -0.5f / 9.1f : 0.0f, out[i], 1e-5f) << i;
    // Ears 0.2 m apart: the source at 1 m reaches the far ear at 1.1 m, the
    // near one at 0.9 m, each pair adding up to its distance gain.
    Moving ears(1, 0.05f, 1, 4, 0, 0, 0.2f);
    ASSERT_EQ(0, ears.op.init());
    auto o = ears.op.run_all(200, filtertest::impulse);
    for (size_t i = 0; i < o[0].size(); i++) {
        ASSERT_NEAR(i == 110 ? 1 / 1.2f : 0.0f, o[0][i] + o[1][i], 1e-5f) << i;
        ASSERT_NEAR(i == 90 ? 1 / 1.0f : 0.0f, o[2][i] + o[3][i], 1e-5f) << i;
    }
    EXPECT_GT(o[3][90], o[2][90]);
    // An equaliser that cannot be computed is refused.
    Moving bad(1, 0.05f, 1, 0, 0, 1);
    std::vector<MYFLT> rm = room(1, {5});
    rm[6 + 8 * 4 + 6] = 0;  // Q
    bad.r.e.table(1, rm);
    EXPECT_NE(0, bad.op.init());
    ASSERT_EQ(1u, bad.r.e.errors.size());
    EXPECT_NE(std::string::npos, bad.r.e.errors[0].find("spat3d: the equaliser of wall 5 (1000 Hz, level 1, Q 0) is not usable"));
}

TEST(Spat3d, FarSourceIsHeldAtTheLongestDelay)
{
    // Lines for 0.01 s (340 samples); the source 10 m away would need 1000.
    Moving m(10, 0.01f, 1);
    ASSERT_EQ(0, m.op.init());
    auto out = m.op.run(2000, filtertest::impulse);
    for (size_t i = 0; i < out.size(); i++)
        ASSERT_NEAR(i == 340 ? 1 / 10.1f : 0.0f, out[i], 1e-5f) << i;
    EXPECT_EQ(1u, m.r.e.count_messages("farther than the 0.01 seconds"));
}

TEST(Spat3d, RecedingSourceIsStretchedAndScaled)
{
    // Receding 0.05 m a period: the delay grows half a sample per sample,
    // so input sample i arrives at about 1.5 i + 95, written 1.5 times as
    // strong and 1.5 times as sparse: a steady input keeps its level g.
    Moving m(1, 0.2f, 1);
    ASSERT_EQ(0, m.op.init());
    std::vector<MYFLT> out;
    for (int p = 0; p < 70; p++) {
        m.op.in[1].v[0] = 1.0f + 0.05f * static_cast<float>(p);
        auto o = m.op.run(kKs, [](int) { return 1.0; });
        out.insert(out.end(), o.begin(), o.end());
    }
    EXPECT_EQ(0.0f, out[94]);
    for (int t0 : {300, 450, 600}) {
        double sum = 0, want = 0;
        for (int t = t0; t < t0 + 30; t++) {
            sum += out[static_cast<size_t>(t)];
            const double i = (t - 95.25) / 1.5, d = 0.9525 + 0.005 * i;
            want += 1 / (d + 0.1);
        }
        EXPECT_NEAR(want / 30, sum / 30, 0.02 * want / 30) << t0;
    }
}

TEST(Spat3d, BadPositionsAndSkippedInit)
{
    // Positions that are not finite silence the source, never break the lines.
    for (float bad : {NAN, INFINITY, -1e30f}) {
        Moving b(bad, 0.1f, 2, 4);
        ASSERT_EQ(0, b.op.init());
        auto o = b.op.run_all(400, [](int) { return 1.0; });
        for (const auto &ch : o)
            for (float v : ch)
                ASSERT_TRUE(std::isfinite(v)) << bad;
    }
    Moving skipped(1, 0.1f, 1, 0, 1);
    EXPECT_EQ(0, skipped.op.init());
    EXPECT_NE(0, skipped.op.perf());
    ASSERT_EQ(1u, skipped.r.e.errors.size());
    EXPECT_EQ("PERF: spat3d: not initialised", skipped.r.e.errors[0]);
}

TEST(Spat3d, InAnOrchestra)
{
    // The room from an f statement: wall 5 at 5 m; the source at 1 m.
    std::string f = "f1 0 64 -2";
    for (MYFLT v : room(1, {5}))
        f += " " + std::to_string(v);
    MultiRender r(header(4) + "instr 1\na1 mpulse 1, 0\naw, ax, ay, az spat3di a1, 1, 0, 0, 1, 1, 0\n"
                              "outq aw, ax, ay, az\nendin\n",
                  (f + "\ni1 0 0.2\n").c_str());
    ASSERT_EQ(0, r.compileResult) << r.messages;
    // At 1000 Hz: the direct sound 3 samples late, the image (at 9 m) 26.
    EXPECT_NEAR(1 / 1.1f, r.at(0, 0, 3), 1e-5f) << r.messages;
    EXPECT_NEAR(-0.5f / 9.1f, r.at(2, 0, 6), 1e-5f);
    EXPECT_EQ(0.0f, r.at(2, 0, 5));
}

}  // namespace
