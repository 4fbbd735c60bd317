// Reused instances: with the skip (or keep-state) switch set a new note
// continues exactly where the old one stopped; with it clear it starts from
// rest. Switches that default to keeping are run at their default.
#include "opcodes/filters/tests/filter_fixture.h"

#include <set>
#include <string>

namespace {

using namespace filtertest;

constexpr double kSr = 8000.0;
constexpr int kKsmps = 16;

struct Env : sigtest::Engine {
    Env() : sigtest::Engine(kSr, kKsmps) {}
};

double noise(int n) { return std::sin(n * 1.3) * std::cos(n * 0.17) + 0.3 * std::sin(n * 2.9); }

struct Case {
    const char *name;
    int outs;
    std::vector<Arg> args;
    size_t keep;  // index of the switch among the inputs
};

std::vector<Case> cases()
{
    auto a = [] { return sig(kKsmps); };
    return {
        {"biquad", 1, {a(), k(0.2f), k(0.3f), k(0.1f), k(1), k(-0.5f), k(0.2f), k(0)}, 7},
        {"pareq", 1, {a(), k(800), k(3), k(2), k(1), k(0)}, 5},
        {"moogvcf", 1, {a(), k(900), k(0.7f), k(1), k(0)}, 4},
        {"rezzy", 1, {a(), k(900), k(4), k(1), k(0)}, 4},
        {"bqrez", 1, {a(), k(900), k(4), k(2), k(0)}, 4},
        {"tbvcf", 1, {a(), k(900), k(0.5f), k(0.5f), k(0.5f), k(1)}, 5},
        {"mode", 1, {a(), k(600), k(30), k(0)}, 3},
        {"nestedap", 1, {a(), k(3), k(1), k(0.005f), k(0.3f), k(0.001f), k(0.4f), k(0.001f), k(0.5f), k(0)}, 9},
        {"planet", 3, {k(1), k(0.5f), k(2), k(1), k(0.5f), k(0.2f), k(0.1f), k(0.2f), k(0), k(0.01f), k(1), k(0)}, 11},
        {"lorenz", 3, {k(10), k(28), k(2.667f), k(0.005f), k(1), k(2), k(3), k(1), k(0)}, 8},
        {"butterlp", 1, {a(), k(700), k(0)}, 2},
        {"butterbr", 1, {a(), k(700), k(100), k(0)}, 3},
        {"clfilt", 1, {a(), k(700), k(0), k(6), k(1), k(1), k(1), k(0)}, 7},
        {"lowres", 1, {a(), k(40), k(4), k(0)}, 3},
        {"lowresx", 1, {a(), k(40), k(4), k(3), k(0)}, 4},
        {"moogladder", 1, {a(), k(900), k(0.6f), k(1)}, 3},
        {"statevar", 4, {a(), k(900), k(4), k(0), k(1)}, 4},
        {"fofilter", 1, {a(), k(900), k(0.003f), k(0.03f), k(1)}, 4},
        {"resonr", 1, {a(), k(900), k(50), k(1), k(0)}, 4},
        {"resonz", 1, {a(), k(900), k(50), k(2), k(0)}, 4},
        {"lowpass2", 1, {a(), k(900), k(4), k(0)}, 3},
        {"phaser1", 1, {a(), k(900), k(6), k(0.5f), k(0)}, 4},
    };
}

TEST(ReusedInstance, SwitchKeepsOrClearsState)
{
    auto later = [](int n) { return noise(n + 96); };
    for (const Case &c : cases()) {
        Env e;
        Op whole(e, c.name, c.outs, c.args);
        ASSERT_EQ(0, whole.init()) << c.name;
        whole.run(96, noise);
        std::vector<MYFLT> rest = whole.run(48, later);

        Op reused(e, c.name, c.outs, c.args);
        ASSERT_EQ(0, reused.init());
        reused.run(96, noise);
        reused.in[c.keep].v[0] = 1;
        ASSERT_EQ(0, reused.init());
        EXPECT_EQ(rest, reused.run(48, later)) << c.name << ": state not kept";

        Op fresh(e, c.name, c.outs, c.args);
        fresh.in[c.keep].v[0] = 0;
        ASSERT_EQ(0, fresh.init());
        reused.in[c.keep].v[0] = 0;
        ASSERT_EQ(0, reused.init());
        EXPECT_EQ(fresh.run(48, later), reused.run(48, later)) << c.name << ": state not cleared";
    }
}

// A note whose last input sample was not a number leaves a state that is
// not either; the keep-state switch must not carry it into the next note.
TEST(ReusedInstance, StateThatRanAwayIsNotKept)
{
    const std::set<std::string> guarded = {"lowres", "lowresx", "moogladder", "statevar", "fofilter",
                                           "resonr", "resonz", "lowpass2", "phaser1"};
    for (const Case &c : cases()) {
        if (!guarded.count(c.name))
            continue;
        Env e;
        Op op(e, c.name, c.outs, c.args);
        op.in[c.keep].v[0] = 1;
        ASSERT_EQ(0, op.init()) << c.name;
        op.run(96, [](int n) { return n == 95 ? std::nan("") : noise(n); });
        ASSERT_EQ(0, op.init());
        for (const std::vector<MYFLT> &y : op.run_all(kKsmps, noise))
            EXPECT_TRUE(std::isfinite(sigtest::peak(y))) << c.name;
    }
}

TEST(ReusedInstance, PhaserTwoRestartsItsSectionsButKeepsFeedback)
{
    Env e;
    Op op(e, "phaser2", 1, {sig(kKsmps), k(300), k(3), k(4), k(2), k(1.5f), k(0.8f)});
    ASSERT_EQ(0, op.init());
    op.run(96, noise);
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> reused = op.run(16, [](int) { return 0.0; });
    // Sections from rest, yet the kept feedback memory enters the first sample.
    EXPECT_NE(0.0f, reused[0]);
    Op fresh(e, "phaser2", 1, {sig(kKsmps), k(300), k(3), k(4), k(2), k(1.5f), k(0.8f)});
    ASSERT_EQ(0, fresh.init());
    for (MYFLT v : fresh.run(16, [](int) { return 0.0; }))
        ASSERT_EQ(0.0f, v);
}

}  // namespace
