// Vector-base amplitude panning: speaker tables read back from their global
// variable, gains of the static panners, the glide over a period, the zak
// channel mapping, the moving paths, and the refusals.
#include "opcodes/spatial/tests/spatial_fixture.h"
#include "opcodes/spatial/vbap.h"

#include <cmath>
#include <numbers>

namespace {

using namespace spatialtest;

// Four samples a period keep the expected glide steps at exact quarters: 0.25, 0.5, 0.75 and 1.
constexpr int kKsmps = 4;

// Runs vbaplsinit with these directions (the rest of the 128 slots 0).
int layout(Env &e, float first, int count, std::vector<float> directions)
{
    // The first value carries the dimension in its whole part and the layout number in its
    // hundredths: 2.01 is a 2-D set-up stored as vbap_ls_table_1, plain 3 a 3-D one stored as
    // vbap_ls_table_0.
    std::vector<Arg> args = {k(first), k(static_cast<float>(count))};
    // `count` is passed independently of the list, so a test can claim 65 loudspeakers and give no
    // directions. Values past the 128th are dropped.
    for (int i = 0; i < 128; i++)
        args.push_back(k(i < static_cast<int>(directions.size()) ? directions[static_cast<size_t>(i)] : 0.0f));
    // The Op ends with this call, but the table stays in a global variable of the engine, where
    // panners made later on the same Env find it.
    Op op(e, "vbaplsinit", 0, args);
    return op.init();
}

std::vector<float> table(QUAREL *q, const char *name)
{
    // The table starts with dimension, loudspeaker count and set count. The sets follow, each with
    // its loudspeaker numbers and then its inverse matrix: 2 + 4 = 6 values in 2-D, 3 + 9 = 12 in
    // 3-D. The result is a copy, so it outlives a later set-up of the same layout; a missing
    // variable gives an empty vector.
    auto *t = static_cast<const MYFLT *>(quarelQueryGlobalVariable(q, name));
    if (!t)
        return {};
    const int per = t[0] == 3.0f ? 12 : 6;
    return std::vector<float>(t, t + 3 + per * static_cast<int>(t[2]));
}

// Loudspeaker numbers of each set of a table.
std::vector<std::vector<int>> sets_of(const std::vector<float> &t)
{
    // The numbers count from 1 and are stored as floats, hence the casts. The matrix behind them
    // in each set is skipped.
    std::vector<std::vector<int>> s;
    const int dim = static_cast<int>(t[0]), per = dim == 3 ? 12 : 6;
    for (int i = 0; i < static_cast<int>(t[2]); i++) {
        std::vector<int> nos;
        for (int j = 0; j < dim; j++)
            nos.push_back(static_cast<int>(t[static_cast<size_t>(3 + per * i + j)]));
        s.push_back(nos);
    }
    return s;
}

TEST(VbapSetup, TwoDimensionalTables)
{
    Env e(kKsmps);
    ASSERT_EQ(0, layout(e, 2.01f, 4, {0, 90, 180, 270}));
    std::vector<float> t = table(e.q, "vbap_ls_table_1");
    ASSERT_EQ(3u + 4 * 6, t.size());
    EXPECT_EQ(2.0f, t[0]);
    EXPECT_EQ(4.0f, t[1]);
    // The pair that closes the circle, 4 and 1, comes first, which puts pair (1, 2) in the second
    // set. Its matrix therefore starts at 3 + 6 + 2, after the header, one whole set and two
    // loudspeaker numbers.
    EXPECT_EQ((std::vector<std::vector<int>>{{4, 1}, {1, 2}, {2, 3}, {3, 4}}), sets_of(t));
    // Pair (1, 2) at 0 and 90 degrees: the inverse of the identity.
    EXPECT_NEAR(1.0f, t[3 + 6 + 2], 1e-3f);
    EXPECT_NEAR(0.0f, t[3 + 6 + 3], 1e-3f);
    EXPECT_NEAR(1.0f, t[3 + 6 + 5], 1e-3f);
    EXPECT_NE(std::string::npos, e.messages.find("dim : 2"));
    EXPECT_NE(std::string::npos, e.messages.find("Pair 0 Loudspeakers: "));
    EXPECT_NE(std::string::npos, e.messages.find("\nMatrix "));

    // 2.125 is layout 12: 12.5 rounds to the even neighbour.
    ASSERT_EQ(0, layout(e, 2.125f, 3, {0, 120, 240}));
    // 2.125 has an exact binary form, so this is a true tie. Rounding halves away from zero would
    // have filled table 13 instead, which must stay absent.
    EXPECT_EQ(3u + 3 * 6, table(e.q, "vbap_ls_table_12").size());
    EXPECT_TRUE(table(e.q, "vbap_ls_table_13").empty());

    // A second set-up of a layout replaces its table.
    ASSERT_EQ(0, layout(e, 2.01f, 3, {0, 120, 240}));
    // The count falls from the 4 of the first set-up to 3, which shows that the old table was not
    // kept.
    EXPECT_EQ(3.0f, table(e.q, "vbap_ls_table_1")[1]);
}

TEST(VbapSetup, OppositeSpeakersLeaveNoPair)
{
    Env e(kKsmps);
    // Directions 180 degrees apart lie on one line, so the matrix of the pair has no inverse. The
    // return value is left unchecked; the table and the recorded error carry the result.
    layout(e, 2, 2, {0, 180});
    // The header is still published, with a set count of 0. Panners thus find a table that exists
    // but is empty, and have to test the count as well as the variable.
    EXPECT_EQ((std::vector<float>{2, 2, 0}), table(e.q, "vbap_ls_table_0"));
    EXPECT_EQ(2u, e.count_messages("Pair of speakers at"));
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("INIT: insufficient valid speakers", e.errors[0]);
    // Panners refuse the empty table.
    Op p(e, "vbap4", 4, {sig(kKsmps), k(0), k(0), k(0)});
    EXPECT_NE(0, p.init());
    EXPECT_EQ("INIT: vbap system NOT configured. \nMissing vbaplsinit opcode in orchestra?", e.errors.back());
    Op p8(e, "vbap8", 8, {sig(kKsmps), k(0), k(0), k(0)});
    EXPECT_NE(0, p8.init());
    // The text of vbap8 differs from that of vbap4 by the run of blanks before the line break, so
    // the two comparisons can't share one string.
    EXPECT_EQ("INIT: vbap system NOT configured.            \nMissing vbaplsinit opcode in orchestra?",
              e.errors.back());
}

TEST(VbapSetup, OctahedronTriplets)
{
    Env e(kKsmps);
    // In 3-D the directions are azimuth and elevation pairs: four loudspeakers on the equator,
    // then number 5 at the top and number 6 at the bottom. The hull has 8 faces, so the table
    // holds 3 + 8 * 12 = 99 values.
    ASSERT_EQ(0, layout(e, 3, 6, {0, 0, 90, 0, 180, 0, 270, 0, 0, 90, 0, -90}));
    std::vector<float> t = table(e.q, "vbap_ls_table_0");
    ASSERT_EQ(3u + 8 * 12, t.size());
    EXPECT_EQ(3.0f, t[0]);
    EXPECT_EQ(6.0f, t[1]);
    // Every face holds one of the poles and two neighbouring equator speakers,
    // and its matrix inverts the directions of its speakers.
    const double d = std::numbers::pi / 180;
    // Takes an index from 0, while the table numbers loudspeakers from 1; the caller subtracts the
    // difference.
    auto dir = [&](int n) {
        const double az[] = {0, 90, 180, 270, 0, 0}, el[] = {0, 0, 0, 0, 90, -90};
        return std::array<double, 3>{std::cos(az[n] * d) * std::cos(el[n] * d),
                                     std::sin(az[n] * d) * std::cos(el[n] * d), std::sin(el[n] * d)};
    };
    for (int s = 0; s < 8; s++) {
        const float *set = &t[static_cast<size_t>(3 + 12 * s)];
        int poles = 0;
        for (int j = 0; j < 3; j++)
            poles += set[j] >= 5;
        EXPECT_EQ(1, poles) << "set " << s;
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) {
                auto v = dir(static_cast<int>(set[c]) - 1);
                // Row r of the matrix times the direction of the set's loudspeaker c. The matrix
                // starts at offset 3, after the three numbers, so row 1 covers offsets 6 to 8. A
                // source exactly on one loudspeaker must give that one gain 1 and its two partners
                // 0.
                const double g = set[3 + 3 * r] * v[0] + set[4 + 3 * r] * v[1] + set[5 + 3 * r] * v[2];
                EXPECT_NEAR(r == c ? 1.0 : 0.0, g, 1e-4) << "set " << s;
            }
    }
    EXPECT_NE(std::string::npos, e.messages.find("Triplet 7 Loudspeakers: "));
}

TEST(VbapSetup, RefusalsAndFatalLayouts)
{
    {
        Env e(kKsmps);
        // The 128 direction slots hold 64 azimuth and elevation pairs, so 65 is the first count
        // refused. The refusal comes before a table is published, as the null variable below
        // shows.
        EXPECT_NE(0, layout(e, 2, 65, {}));
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: vbaplsinit: at most 64 loudspeakers, not 65", e.errors[0]);
        EXPECT_EQ(nullptr, quarelQueryGlobalVariable(e.q, "vbap_ls_table_0"));
    }
    // Fatal set-ups end the run with their text.
    struct Case {
        // In order: a dimension other than 2 or 3, a single loudspeaker, and four loudspeakers all
        // on the equator. The last lie in one plane through the listener, so no three of them span
        // a volume.
        const char *args, *text;
    } cases[] = {
        {"4, 4, 0, 90, 180, 270", "Error in loudspeaker dimension."},
        {"2, 1, 0", "Too few loudspeakers"},
        {"3, 4, 0, 0, 90, 0, 180, 0, 270, 0", "Not valid 3-D configuration"},
    };
    for (const Case &c : cases) {
        // vbaplsinit stands outside the instrument and so runs while the orchestra is being
        // compiled and started. That is why the failure shows in compileResult and no note is
        // needed to provoke it.
        MultiRender r(header(1) + "vbaplsinit " + c.args + "\ninstr 1\nendin\n", "i 1 0 0.1\ne\n");
        EXPECT_NE(0, r.compileResult) << c.args;
        EXPECT_NE(std::string::npos, r.messages.find(c.text)) << r.messages;
    }
}

// vbapg gains over a square layout 0 of four loudspeakers.
std::vector<float> gains(float azi, float spread, std::vector<float> speakers = {0, 90, 180, 270})
{
    Env e(kKsmps);
    EXPECT_EQ(0, layout(e, 2, static_cast<int>(speakers.size()), speakers));
    const int n = static_cast<int>(speakers.size());
    // One output per loudspeaker. The inputs are azimuth, elevation, spread and layout number; the
    // set-up above filled layout 0.
    Op g(e, "vbapg", n, {k(azi), k(0), k(spread), k(0)});
    EXPECT_EQ(0, g.init());
    EXPECT_EQ(0, g.perf());
    std::vector<float> r;
    for (auto &o : g.out)
        r.push_back(o[0]);
    return r;
}

TEST(VbapGains, StaticSourceDirections)
{
    // 30 degrees lies between loudspeakers 1 and 2, so the gains are cos 30 = 0.866 and sin 30 =
    // 0.5, whose squares add up to 1.
    std::vector<float> between = gains(30, 0);
    EXPECT_NEAR(std::cos(30 * std::numbers::pi / 180), between[0], 1e-4);
    EXPECT_NEAR(0.5, between[1], 1e-4);
    EXPECT_NEAR(1.0f, between[0] * between[0] + between[1] * between[1], 1e-5f);
    // Loudspeakers outside the chosen pair must be exactly 0, unlike the members of the pair,
    // which carry rounding error.
    EXPECT_EQ(0.0f, between[2]);
    EXPECT_EQ(0.0f, between[3]);

    // Loudspeaker 2 belongs to both pairs (1, 2) and (2, 3), and either gives the right answer.
    // Its neighbours on both sides therefore get a tolerance instead of an exact zero.
    std::vector<float> on = gains(90, 0);
    EXPECT_NEAR(0.0f, on[0], 1e-4f);
    EXPECT_NEAR(1.0f, on[1], 1e-6f);
    EXPECT_NEAR(0.0f, on[2], 1e-4f);

    // Spread 100 with the diffuse share: all four nearly equal.
    for (float g : gains(30, 100))
        EXPECT_NEAR(0.5f, g, 0.05f);
    // Spread is clamped: 150 behaves as 100.
    EXPECT_EQ(gains(30, 100), gains(30, 150));
}

TEST(VbapGains, ThreeDimensionalSourcesAndSpread)
{
    Env e(kKsmps);
    ASSERT_EQ(0, layout(e, 3, 6, {0, 0, 90, 0, 180, 0, 270, 0, 0, 90, 0, -90}));
    // Each call starts a fresh panner and returns its gains for three successive periods, so state
    // carried from one period to the next shows up.
    auto run = [&](float azi, float ele, float spread) {
        Op g(e, "vbapg", 6, {k(azi), k(ele), k(spread), k(0)});
        EXPECT_EQ(0, g.init());
        std::vector<std::vector<float>> periods;
        for (int n = 0; n < 3; n++) {
            EXPECT_EQ(0, g.perf());
            std::vector<float> v;
            for (auto &o : g.out)
                v.push_back(o[0]);
            periods.push_back(v);
        }
        return periods;
    };
    // Inside the face of loudspeakers 1, 2 and 5: those three, unit power.
    std::vector<float> face = run(45, 45, 0)[0];
    // The direction is (0.5, 0.5, 0.707): equal parts for loudspeakers 1 and 2 and a larger one
    // for 5, with squares 0.25 + 0.25 + 0.5 = 1.
    EXPECT_NEAR(face[0], face[1], 1e-5f);
    EXPECT_GT(face[4], face[0]);
    EXPECT_EQ(0.0f, face[2]);
    EXPECT_EQ(0.0f, face[5]);
    // A spread source reaches more loudspeakers and stays at unit power
    // while the spread base turns from period to period.
    for (const std::vector<float> &g : run(45, 45, 60)) {
        float power = 0;
        for (float v : g) {
            ASSERT_TRUE(std::isfinite(v));
            power += v * v;
        }
        EXPECT_NEAR(1.0f, power, 1e-4f);
        // Loudspeakers 3, 4 and 6 lie outside the face that holds the source, so only spreading
        // can give them a share.
        EXPECT_GT(g[2] + g[3] + g[5], 0.0f);
    }
}

TEST(VbapGains, HelperSigns)
{
    float w[3] = {3, -1, 4};
    // The negative weight is cleared before the length is taken: the root of 9 + 16 is 5, giving
    // 0.6 and 0.8. Counting the -1 would make the length 5.1 and both gains too small.
    normalize_wts(w);
    EXPECT_FLOAT_EQ(0.6f, w[0]);
    EXPECT_EQ(0.0f, w[1]);
    EXPECT_FLOAT_EQ(0.8f, w[2]);
    const CartVector src{1, 0, 0}, base{0, 1, 0};
    // The magnitude is the angle from src, and the sign tells on which side of it the vector lies:
    // positive towards base, negative away from it.
    EXPECT_NEAR(std::numbers::pi / 2, angle_in_base(src, base, {0, 1, 0}), 1e-6);
    EXPECT_NEAR(-std::numbers::pi / 2, angle_in_base(src, base, {0, -1, 0}), 1e-6);
}

TEST(VbapGains, LoudspeakersPastThePannerAreDropped)
{
    Env e(kKsmps);
    ASSERT_EQ(0, layout(e, 2, 8, {0, 45, 90, 135, 180, 225, 270, 315}));
    // 200 degrees lies between loudspeakers 5 and 6 of the eight, and this panner has only four
    // outputs. Both gains have nowhere to go, and the outputs must be silent although the input is
    // 1.
    Op p(e, "vbap4", 4, {sig(kKsmps, 1.0f), k(200), k(0), k(0)});
    ASSERT_EQ(0, p.init());
    ASSERT_EQ(0, p.perf());
    for (auto &o : p.out)
        EXPECT_EQ(0.0f, o[0]);
    // A 2-D layout under an elevated source: one warning, elevation zeroed.
    Arg ele = k(10);
    Op p8(e, "vbap8", 8, {sig(kKsmps, 1.0f), k(45), ele, k(0)});
    ASSERT_EQ(0, p8.init());
    ASSERT_EQ(0, p8.perf());
    // Input 2 is the elevation, so the panner's own argument block now holds 0. With the elevation
    // gone, 45 degrees falls exactly on loudspeaker 2.
    EXPECT_EQ(0.0f, p8.in[2].v[0]);
    EXPECT_EQ(1u, e.count_messages("Warning: truncating elevation to 2-D plane"));
    EXPECT_NEAR(1.0f, p8.out[1][0], 1e-6f);
}

TEST(VbapGains, RunningPannerKeepsItsSetsWhenTheLayoutIsReplaced)
{
    Env e(kKsmps);
    ASSERT_EQ(0, layout(e, 2, 4, {0, 90, 180, 270}));
    Op before(e, "vbap4", 4, {sig(kKsmps, 1.0f), k(90), k(0), k(0)});
    ASSERT_EQ(0, before.init());
    ASSERT_EQ(0, layout(e, 2, 4, {90, 180, 270, 0}));
    Op after(e, "vbap4", 4, {sig(kKsmps, 1.0f), k(90), k(0), k(0)});
    ASSERT_EQ(0, after.init());
    // The older panner runs only after its layout was replaced, so it can't be reading the table
    // anew. The source at 90 degrees is loudspeaker 2 in the first order and 1 in the second.
    ASSERT_EQ(0, before.perf());
    ASSERT_EQ(0, after.perf());
    EXPECT_NEAR(1.0f, before.out[1][0], 1e-6f);
    EXPECT_NEAR(1.0f, after.out[0][0], 1e-6f);
}

TEST(VbapGains, DirectionChangeGlidesOverOnePeriod)
{
    Env e(kKsmps);
    ASSERT_EQ(0, layout(e, 2, 4, {0, 90, 180, 270}));
    Op p(e, "vbap", 4, {sig(kKsmps, 1.0f), k(0), k(0), k(0), k(0)});
    ASSERT_EQ(0, p.init());
    ASSERT_EQ(0, p.perf());
    // The first period is already at full level: init sets the starting gains, so a new note
    // doesn't fade in from 0.
    EXPECT_EQ((std::vector<MYFLT>(kKsmps, 1.0f)), p.out[0]);
    p.in[1].v[0] = 90;
    ASSERT_EQ(0, p.perf());
    for (int i = 0; i < kKsmps; i++) {
        // The glide is linear in gain and reaches its target on the last sample of the period:
        // 0.75, 0.5, 0.25, 0 against 0.25, 0.5, 0.75, 1. Power isn't held on the way; halfway it
        // is 0.25 + 0.25 = 0.5.
        const float step = static_cast<float>(i + 1) / kKsmps;
        EXPECT_NEAR(1.0f - step, p.out[0][i], 1e-5f);
        EXPECT_NEAR(step, p.out[1][i], 1e-5f);
    }
    ASSERT_EQ(0, p.perf());
    EXPECT_NEAR(1.0f, p.out[1][0], 1e-6f);
}

// A zak space of `channels` audio channels owned by the test.
struct Zak {
    // Filled with -1, so a channel that was never written differs from one written with silence.
    std::vector<MYFLT> space;
    Zak(Env &e, int channels) : space(static_cast<size_t>(channels * e.ksmps()), -1.0f)
    {
        // The engine gets a bare pointer into the vector, so the Zak has to live as long as
        // panners run on it. zaLast is the highest channel index, not the count.
        e.q->zaStart = space.data();
        e.q->zaLast = channels - 1;
    }
    MYFLT at(Env &e, int channel) const { return space[static_cast<size_t>(channel * e.ksmps())]; }
};

TEST(VbapZak, ChannelsFollowTheIndex)
{
    Env e(kKsmps);
    ASSERT_EQ(0, layout(e, 2, 4, {0, 90, 180, 270}));
    Zak z(e, 8);
    // Four channels from index 3 on are 3 to 6. The source on loudspeaker 2 therefore sounds in
    // channel 4, and channels 2 and 7 on either side keep their -1.
    Op p(e, "vbapz", 0, {k(4), k(3), sig(kKsmps, 1.0f), k(90), k(0), k(0)});
    ASSERT_EQ(0, p.init());
    ASSERT_EQ(0, p.perf());
    EXPECT_EQ(-1.0f, z.at(e, 2));
    EXPECT_NEAR(0.0f, z.at(e, 3), 1e-5f);
    EXPECT_NEAR(1.0f, z.at(e, 4), 1e-6f);
    EXPECT_NEAR(0.0f, z.at(e, 6), 1e-5f);
    EXPECT_EQ(-1.0f, z.at(e, 7));
    // The last channel alone is accepted.
    Op last(e, "vbapz", 0, {k(1), k(7), sig(kKsmps, 1.0f), k(0), k(0), k(0)});
    // Index 7 plus one channel is 8, exactly the size of the space: the largest sum that is
    // allowed.
    ASSERT_EQ(0, last.init());
    ASSERT_EQ(0, last.perf());
    EXPECT_NEAR(1.0f, z.at(e, 7), 1e-6f);
}

TEST(VbapZak, ChannelsOutsideTheSpaceAreRefused)
{
    struct Case {
        int channels;  // 0: no zak space
        float n, index;
        const char *error;
    } cases[] = {
        {0, 1, 0, "No za space: zakinit has not been called yet."},
        {8, 4, 5, "outz index > isizea. No output"},
        {8, 1, 8, "outz index > isizea. No output"},
        {8, 1, -1, "outz index < 0. No output."},
    };
    for (const Case &c : cases) {
        for (const char *opcode : {"vbapz", "vbapzmove"}) {
            Env e(kKsmps);
            ASSERT_EQ(0, layout(e, 2, 4, {0, 90, 180, 270}));
            // Stays empty in the first case, so that the engine has no zak space at all.
            std::optional<Zak> z;
            if (c.channels)
                z.emplace(e, c.channels);
            std::vector<Arg> args = {k(c.n), k(c.index), sig(kKsmps, 1.0f)};
            // vbapz takes azimuth, elevation and spread. vbapzmove takes duration, spread, field
            // count and then the positions, here a path of two.
            if (std::string(opcode) == "vbapz")
                args.insert(args.end(), {k(0), k(0), k(0)});
            else
                args.insert(args.end(), {k(1), k(0), k(2), k(0), k(90)});
            Op p(e, opcode, 0, args);
            EXPECT_NE(0, p.init());
            ASSERT_EQ(1u, e.errors.size()) << opcode << " " << c.error;
            EXPECT_EQ(std::string("INIT: ") + c.error, e.errors[0]);
            // After a refused init, perf reports no error and leaves the space untouched, which
            // the -1 filling makes visible.
            ASSERT_EQ(0, p.perf());
            if (z)
                for (MYFLT v : z->space)
                    EXPECT_EQ(-1.0f, v);
        }
    }
}

// Azimuth of a source from the gains of a square layout's pair.
double azimuth(const std::vector<float> &g)
{
    // The gains weight the unit vectors of loudspeakers at 0, 90, 180 and 270 degrees, and
    // opposite ones subtract. Gains 0.866 and 0.5 on the first two give 30 degrees back. Results
    // run from -180 to 180, so 225 reads as -135.
    const double x = g[0] - g[2], y = g[1] - g[3];
    return std::atan2(y, x) * 180 / std::numbers::pi;
}

struct Moving {
    Env e{10, 44100.0};  // kr 4410
    std::unique_ptr<Op> op;
    Moving(float dur, std::vector<float> fields, float f)
    {
        EXPECT_EQ(0, layout(e, 2, 4, {0, 90, 180, 270}));
        // Duration, spread and field count. The count is passed separately from the list because
        // its sign selects the mode: positive for positions, negative for velocities.
        std::vector<Arg> args = {k(dur), k(0), k(f)};
        for (float v : fields)
            args.push_back(k(v));
        // Built here and not in the initialiser list, because the layout must be set up before the
        // panner's init looks for it.
        op = std::make_unique<Op>(e, "vbap1move", 4, args);
        EXPECT_EQ(0, op->init());
    }
    std::vector<float> gains() const
    {
        std::vector<float> r;
        for (auto &o : op->out)
            r.push_back(o[0]);
        return r;
    }
    void periods(int n)
    {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(0, op->perf());
    }
};

TEST(VbapMoving, PositionsStepAtTheirInterval)
{
    Moving m(2, {0, 90}, 2);  // interval 8820 periods
    // Init has already taken the first step, before any period has run. The tests below therefore
    // run one period fewer than the position they expect.
    EXPECT_NEAR(90.0 / 8820, azimuth(m.gains()), 1e-4);
    m.periods(8819);
    EXPECT_NEAR(90.0, azimuth(m.gains()), 1e-3);
    // The next step starts where this one ended, then heads back.
    m.periods(1);
    EXPECT_NEAR(90.0, azimuth(m.gains()), 1e-3);
    m.periods(1);
    // One step is 90 / 8820 = 0.0102 degrees, ten times the tolerance, so a path that stood still
    // would fail here.
    EXPECT_NEAR(90.0 - 90.0 / 8820, azimuth(m.gains()), 1e-3);
}

TEST(VbapMoving, ShorterWayAcross180)
{
    Moving m(20.0f / 4410, {170, -170}, 2);  // 20 periods a step
    // 14 periods and the step from init make 15 of 20. The long way round would have gone 255
    // degrees back instead, to -85, near loudspeaker 4.
    m.periods(14);  // r = 0.75: 170 + 15
    std::vector<float> g = m.gains();
    EXPECT_EQ(0.0f, g[0]);
    EXPECT_EQ(0.0f, g[1]);
    EXPECT_GT(g[2], 0.9f);
    EXPECT_GT(g[3], 0.0f);
    EXPECT_NEAR(-175.0, azimuth(g), 1e-3);
}

TEST(VbapMoving, VelocityModeTurnsAndWraps)
{
    Moving m(1, {0, 90}, -2);  // start at 0, 90 degrees a second
    m.periods(4410 - 1);
    EXPECT_NEAR(90.0, azimuth(m.gains()), 0.05);
    // 6615 periods are 1.5 seconds, or 135 degrees more. The path's duration of 1 second has
    // passed by then, and the source keeps turning at its only velocity.
    m.periods(4410 * 3 / 2);  // 225 degrees: past 180, so -135
    EXPECT_NEAR(-135.0, azimuth(m.gains()), 0.1);
    EXPECT_NEAR(m.gains()[2], m.gains()[3], 1e-3f);
}

TEST(VbapMoving, ZeroIntervalCountsAsOne)
{
    Moving m(0, {0, 90}, 2);
    // An interval of 0 would divide by zero. Counted as one period, the step taken by init already
    // covers the whole way to 90; the first period holds there and the second goes back to 0.
    EXPECT_NEAR(90.0, azimuth(m.gains()), 1e-3);
    m.periods(2);
    EXPECT_NEAR(0.0, azimuth(m.gains()), 1e-3);
    for (float g : m.gains())
        EXPECT_TRUE(std::isfinite(g));
}

TEST(VbapMoving, ThreeDimensionalLists)
{
    Env e(10, 44100.0);
    ASSERT_EQ(0, layout(e, 3, 6, {0, 0, 90, 0, 180, 0, 270, 0, 0, 90, 0, -90}));
    // An odd count reads azimuth-elevation pairs out of step.
    Op odd(e, "vbap1move", 6, {k(1), k(0), k(5), k(0), k(0), k(90), k(0), k(45)});
    EXPECT_NE(0, odd.init());
    ASSERT_EQ(1u, e.errors.size());
    // Velocity pairs cycle from the third value on: with one period a step
    // a valid list runs for ever and the elevation bounces between 0 and 90.
    Op vel(e, "vbap1move", 6, {k(0), k(0), k(-6), k(0), k(10), k(4410), k(441000), k(-4410), k(441000)});
    // The start is azimuth 0, elevation 10, followed by two velocity pairs. At 4410 periods a
    // second they turn the azimuth by 1 degree and move the elevation by 100 degrees a period, so
    // the limits of the elevation are hit right away. 50 periods go through both pairs many times.
    ASSERT_EQ(0, vel.init());
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(0, vel.perf());
        float power = 0;
        for (auto &o : vel.out)
            power += o[0] * o[0];
        ASSERT_NEAR(1.0f, power, 1e-4f) << i;
    }
    // Still only the error of the odd list: the velocity path added none.
    EXPECT_EQ(1u, e.errors.size());
}

}  // namespace

namespace {

using namespace spatialtest;

TEST(VbapOrchestra, PannersCompileAndPlaceTheSource)
{
    MultiRender r(header(4) + R"(
vbaplsinit 2, 4, 0, 90, 180, 270
vbaplsinit 2.01, 4, 90, 180, 270, 0
instr 1
  asig init 1
  a1, a2, a3, a4 vbap4 asig, 90
  ab1, ab2, ab3, ab4 vbap asig, 90, 0, 0, 1
  ac1, ac2, ac3, ac4 vbapmove asig, 1, 0, 2, 180, 180
  outq a1 + ab1, a2, a3 + ac3, a4
endin
)",
                  "i 1 0 0.05\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    // The checks read the second period, so at least two must have been rendered.
    ASSERT_GE(r.frames.size(), 2u);
    // Layout 0 puts 90 degrees on output 2, layout 1 on output 1.
    EXPECT_NEAR(1.0f, r.at(1, 0), 1e-5f);
    EXPECT_NEAR(1.0f, r.at(1, 1), 1e-5f);
    EXPECT_NEAR(1.0f, r.at(1, 2), 1e-5f);
    EXPECT_NEAR(0.0f, r.at(1, 3), 1e-5f);
}

TEST(VbapOrchestra, LiteralArgumentsAreNotRewritten)
{
    // Spread 150 is clamped and elevation 10 dropped for the panner alone:
    // the literals keep their values for every other statement.
    MultiRender r(header(4) + R"(
vbaplsinit 2, 4, 0, 90, 180, 270
instr 1
  asig init 1
  a1, a2, a3, a4 vbap4 asig, 90, 10, 150
  kspread = 150
  kele = 10
  as upsamp kspread
  ae upsamp kele
  outq a1 + a2 + a3 + a4, as, ae, a2
endin
)",
                  "i 1 0 0.05\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.frames.size(), 3u);
    // The spread literal is read in the third period, after the panner has clamped its own value
    // several times.
    EXPECT_EQ(150.0f, r.at(2, 1));
    EXPECT_EQ(10.0f, r.at(2, 2));
    size_t warnings = 0;
    for (size_t at = r.messages.find("truncating elevation"); at != std::string::npos;
         at = r.messages.find("truncating elevation", at + 1))
        warnings++;
    // The note lasts five periods, so the warning isn't repeated in each.
    EXPECT_EQ(1u, warnings);
    // Spread 100: every loudspeaker sounds.
    EXPECT_GT(r.at(2, 3), 0.3f);
}

TEST(VbapOrchestra, OverlongPathListIsRefused)
{
    std::string list;
    // 2050 values exceed the limit of 1999, and the list really holds as many as its count says,
    // so nothing but the length can be refused.
    for (int i = 0; i < 2050; i++)
        list += i % 2 ? ", 90" : ", 0";
    MultiRender r(header(4) + "vbaplsinit 2, 4, 0, 90, 180, 270\ninstr 1\n  asig init 1\n"
                  "  a1, a2, a3, a4 vbap4move asig, 1, 0, 2050" + list + "\n  outq a1, a2, a3, a4\nendin\n",
                  "i 1 0 0.05\ne\n");
    EXPECT_NE(std::string::npos, r.messages.find("vbap4move: more than 1999 values")) << r.messages;
}

TEST(VbapOrchestra, MovingPathsTooShortOrCutAreFatal)
{
    struct Case {
        // The first path gives two values where a 3-D layout needs two azimuth and elevation
        // pairs. The second announces three positions and supplies two, over one period, so the
        // gap is reached at once.
        const char *layout, *statement, *text;
    } cases[] = {
        {"3, 6, 0, 0, 90, 0, 180, 0, 270, 0, 0, 90, 0, -90", "a1, a2, a3, a4 vbap4move asig, 1, 0, 2, 0, 90",
         "Have to have at least 4 directions in vbap4move"},
        {"2, 4, 0, 90, 180, 270", "a1, a2, a3, a4 vbap4move asig, 0.01, 0, 3, 0, 90",
         "Missing fields in vbap4move"},
    };
    for (const Case &c : cases) {
        MultiRender r(header(4) + "vbaplsinit " + c.layout + "\ninstr 1\n  asig init 1\n  " + c.statement +
                          "\n  outq a1, a2, a3, a4\nendin\n",
                      "i 1 0 0.5\ne\n");
        EXPECT_NE(std::string::npos, r.messages.find(c.text)) << r.messages;
        // The note would last 0.5 seconds, 50 periods. Fewer frames show that the run was ended
        // and didn't just print the text.
        EXPECT_LT(r.frames.size(), 50u) << c.text;
    }
}

}  // namespace
