// The stereo reverberators on hand-built data blocks, and the switches with
// which a reused instance carries its state (a reverberation tail among it)
// into the next note.
#include "opcodes/core/tests/loop_recovery.h"
#include "opcodes/filters/tests/effects_fixture.h"

namespace {

using namespace filtertest;

constexpr int kKsmps = 16;

double noise(int n) { return 0.4 * std::sin(n * 1.3) * std::cos(n * 0.17) + 0.2 * std::sin(n * 2.9); }

// Both outputs of a two-in, two-out opcode over n samples.
template <class L, class R>
std::vector<std::vector<MYFLT>> stereo(Op &op, int n, L &&left, R &&right)
{
    std::vector<std::vector<MYFLT>> y(2);
    for (int s = 0; s < n; s += kKsmps) {
        for (int i = 0; i < kKsmps; i++) {
            op.in[0].v[static_cast<size_t>(i)] = static_cast<MYFLT>(left(s + i));
            op.in[1].v[static_cast<size_t>(i)] = static_cast<MYFLT>(right(s + i));
        }
        EXPECT_EQ(0, op.perf());
        for (size_t o = 0; o < 2; o++)
            y[o].insert(y[o].end(), op.out[o].begin(), op.out[o].end());
    }
    return y;
}

int first_nonzero(const std::vector<MYFLT> &y)
{
    for (size_t n = 0; n < y.size(); n++)
        if (y[n] != 0.0f)
            return static_cast<int>(n);
    return -1;
}

TEST(Freeverb, ImpulseReturnsAtTheCombLengths)
{
    // The delays are those of 44100 Hz whatever the engine's rate. Each comb
    // gives its impulse back once within the first pass, through four
    // all-passes that each invert it: +0.015. At 1557 an all-pass echo of
    // the first comb coincides.
    const int left[] = {1116, 1188, 1277, 1356, 1422, 1491, 1617};
    const int right[] = {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640};
    effectstest::Env e(8000, kKsmps);
    Op op(e, "freeverb", 2, {sig(kKsmps), sig(kKsmps), k(0.5f), k(0.5f), k(-1), k(0)});
    ASSERT_EQ(0, op.init());
    auto y = stereo(op, 1700, impulse, impulse);
    EXPECT_EQ(1116, first_nonzero(y[0]));
    EXPECT_EQ(1139, first_nonzero(y[1]));
    for (int n : left)
        EXPECT_EQ(0.015f, y[0][static_cast<size_t>(n)]) << n;
    for (int n : right)
        EXPECT_EQ(0.015f, y[1][static_cast<size_t>(n)]) << n;
}

TEST(Freeverb, RateArgumentScalesTheDelays)
{
    // trunc(1116/44100 x 48000 + 0.5) = 1215, trunc(1139/44100 x 48000 + 0.5) = 1240.
    effectstest::Env e(8000, kKsmps);
    Op op(e, "freeverb", 2, {sig(kKsmps), sig(kKsmps), k(0.5f), k(0.5f), k(48000), k(0)});
    ASSERT_EQ(0, op.init());
    auto y = stereo(op, 1400, impulse, impulse);
    EXPECT_EQ(1215, first_nonzero(y[0]));
    EXPECT_EQ(1240, first_nonzero(y[1]));
    EXPECT_EQ(0.015f, y[0][1215]);
}

TEST(Freeverb, RoomSizeSetsTheCombFeedback)
{
    // No damping: the first comb's second return is the feedback, 0.7 +
    // 0.28 x room size, on top of whatever else arrives there; the
    // difference between two room sizes isolates it.
    auto second_pass = [](MYFLT room) {
        effectstest::Env e(8000, kKsmps);
        Op op(e, "freeverb", 2, {sig(kKsmps), sig(kKsmps), k(room), k(0), k(-1), k(0)});
        EXPECT_EQ(0, op.init());
        return stereo(op, 2240, impulse, [](int) { return 0.0; })[0][2232];
    };
    EXPECT_NEAR((0.98 - 0.7) * 0.015, second_pass(1) - second_pass(0), 1e-6);
}

TEST(Freeverb, SampleRateBeyondReachFailsInit)
{
    for (MYFLT rate : {1e12f, std::numeric_limits<MYFLT>::infinity()}) {
        effectstest::Env e(8000, kKsmps);
        Op op(e, "freeverb", 2, {sig(kKsmps), sig(kKsmps), k(0.5f), k(0.5f), k(rate), k(0)});
        EXPECT_NE(0, op.init()) << rate;
    }
}

constexpr double kFdnRate = 44100.0;

struct Fdn {
    MYFLT feedback = 0.8f, cutoff = 10000, rate = -1, pitchMod = 1;
};

Op &fdn(effectstest::Env &e, std::unique_ptr<Op> &holder, const Fdn &f)
{
    holder = std::make_unique<Op>(
        e, "reverbfdn", 2,
        std::vector<Arg>{sig(kKsmps), sig(kKsmps), k(f.feedback), k(f.cutoff), k(f.rate), k(f.pitchMod), k(0)});
    return *holder;
}

TEST(Reverbfdn, FirstEchoComesFromTheShortestEvenLine)
{
    // Without pitch modulation every delay is its table value: an impulse
    // on the left returns first through line 6 (2143 samples) as
    // 0.35 x feedback x (1 - damping); the right stays silent meanwhile.
    effectstest::Env e(kFdnRate, kKsmps);
    std::unique_ptr<Op> holder;
    Fdn f;
    f.pitchMod = 0;
    Op &op = fdn(e, holder, f);
    ASSERT_EQ(0, op.init());
    auto y = stereo(op, 6000, impulse, [](int) { return 0.0; });
    const double c = 2.0 - std::cos(10000 * 6.283185307179586 / kFdnRate);
    const double damping = c - std::sqrt(c * c - 1.0);
    ASSERT_EQ(2143, first_nonzero(y[0]));
    EXPECT_FLOAT_EQ(static_cast<MYFLT>(0.35 * 0.8 * (1.0 - damping)), y[0][2143]);
    // The right lines hear it through the feedback matrix only afterwards.
    EXPECT_GT(first_nonzero(y[1]), 2143);
}

TEST(Reverbfdn, RendersAreIdenticalAndPitchModulationMoves)
{
    auto render = [](MYFLT pitchMod) {
        effectstest::Env e(kFdnRate, kKsmps);
        std::unique_ptr<Op> holder;
        Fdn f;
        f.pitchMod = pitchMod;
        Op &op = fdn(e, holder, f);
        EXPECT_EQ(0, op.init());
        return stereo(op, 8192, noise, [](int n) { return noise(n + 500); });
    };
    const auto first = render(1);
    EXPECT_EQ(first, render(1));
    EXPECT_NE(first, render(0));
    EXPECT_NE(first[0], first[1]);
}

TEST(Reverbfdn, CutoffZeroKeepsEveryLineSilent)
{
    effectstest::Env e(kFdnRate, kKsmps);
    std::unique_ptr<Op> holder;
    Fdn f;
    f.cutoff = 0;
    Op &op = fdn(e, holder, f);
    ASSERT_EQ(0, op.init());
    auto y = stereo(op, 8192, noise, noise);
    for (const auto &channel : y)
        for (MYFLT v : channel)
            ASSERT_EQ(0.0f, v);
}

TEST(Reverbfdn, RateAndPitchModulationLimits)
{
    const std::string rateError = "INIT: reverbfdn: sample rate is out of range";
    const std::string pitchError = "INIT: reverbfdn: invalid pitch modulation factor";
    struct Case {
        MYFLT rate, pitchMod;
        std::string error;
    } cases[] = {{-1, 1, ""},          {0, 1, ""},       {4000, 1, rateError}, {4999, 1, rateError},
                 {5000, 1, ""},        {1000000, 1, ""}, {1000001, 1, rateError},
                 {-1, -0.01f, pitchError}, {-1, 20, ""}, {-1, 20.01f, pitchError}};
    for (const Case &c : cases) {
        effectstest::Env e(kFdnRate, kKsmps);
        std::unique_ptr<Op> holder;
        Fdn f;
        f.rate = c.rate;
        f.pitchMod = c.pitchMod;
        Op &op = fdn(e, holder, f);
        const int r = op.init();
        if (c.error.empty()) {
            EXPECT_EQ(0, r) << c.rate << " " << c.pitchMod;
            stereo(op, 64, noise, noise);
        } else {
            EXPECT_NE(0, r);
            ASSERT_EQ(1u, e.errors.size());
            EXPECT_EQ(c.error, e.errors[0]) << c.rate << " " << c.pitchMod;
        }
    }
}

TEST(Reverbs, PerformanceBeforeInitIsRefused)
{
    for (const char *name : {"freeverb", "reverbfdn"}) {
        effectstest::Env e(kFdnRate, kKsmps);
        std::vector<Arg> args = {sig(kKsmps), sig(kKsmps), k(0.5f), k(0.5f), k(-1), k(0)};
        if (name[0] == 'r')
            args.push_back(k(0));
        Op op(e, name, 2, args);
        EXPECT_NE(0, op.perf());
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ(std::string("PERF: ") + name + ": not initialised", e.errors[0]);
    }
}

// A NaN or infinite sample on both inputs goes round the combs or the
// network for good. The longest loops are freeverb's last right comb (1640
// samples) and reverbfdn's line 5 (4198).
TEST(Reverbs, SoundAgainAfterANaNOrInfiniteSample)
{
    struct Case {
        const char *name;
        std::vector<Arg> args;  // the two inputs first
        size_t keep;            // the skip switch among them
        int loop;
    };
    const Case cases[] = {
        {"freeverb", {sig(kKsmps), sig(kKsmps), k(0.8f), k(0.3f), k(-1), k(0)}, 5, 1640},
        {"reverbfdn", {sig(kKsmps), sig(kKsmps), k(0.9f), k(8000), k(-1), k(1), k(0)}, 6, 4198},
    };
    for (const Case &c : cases)
        for (MYFLT bad : looptest::kBad) {
            effectstest::Env e(kFdnRate, kKsmps);
            Op op(e, c.name, 2, c.args);
            const looptest::Loop l{
                [&](bool keep) {
                    op.in[c.keep].v[0] = keep ? 1.0f : 0.0f;
                    return op.init();
                },
                [&](const std::vector<MYFLT> &x) {
                    for (size_t i = 0; i < 2; i++)
                        std::copy(x.begin(), x.end(), op.in[i].v.begin());
                    EXPECT_EQ(0, op.perf());
                    std::vector<MYFLT> y = op.out[0];
                    y.insert(y.end(), op.out[1].begin(), op.out[1].end());
                    return y;
                },
                kKsmps, c.loop};
            looptest::recovers(l, bad, std::string(c.name) + " after " + std::to_string(bad));
        }
}

// With the skip switch set a reused instance continues exactly where the
// old note stopped; with it clear it starts from rest.
TEST(KeepState, SwitchKeepsOrClearsState)
{
    struct Case {
        const char *name;
        int outs;
        std::vector<Arg> args;
        size_t keep;  // index of the switch among the inputs
        int before, after;
    };
    auto a = [] { return sig(kKsmps); };
    const Case cases[] = {
        {"eqfil", 1, {a(), k(900), k(200), k(3), k(0)}, 4, 96, 48},
        {"distort", 1, {a(), k(2), k(1), k(50), k(0)}, 4, 96, 48},
        {"dcblock2", 1, {a(), k(8), k(0)}, 2, 96, 48},
        {"freeverb", 2, {a(), a(), k(0.8f), k(0.3f), k(-1), k(0)}, 5, 1024, 1536},
        {"reverbfdn", 2, {a(), a(), k(0.9f), k(8000), k(-1), k(1), k(0)}, 6, 4096, 4096},
    };
    auto later = [](int n) { return noise(n + 96); };
    for (const Case &c : cases) {
        effectstest::Env e(kFdnRate, kKsmps);
        std::vector<MYFLT> sine = sigtest::sine_table(1024);
        e.table(1, std::vector<MYFLT>(sine.begin(), sine.end() - 1));
        MYFLT *table = nullptr;
        ASSERT_EQ(1024, quarelGetTable(e.q, &table, 1));
        table[1024] = sine[1024];
        Op whole(e, c.name, c.outs, c.args);
        ASSERT_EQ(0, whole.init()) << c.name;
        whole.run(c.before, noise);
        std::vector<MYFLT> rest = whole.run(c.after, later);

        Op reused(e, c.name, c.outs, c.args);
        ASSERT_EQ(0, reused.init());
        reused.run(c.before, noise);
        reused.in[c.keep].v[0] = 1;
        ASSERT_EQ(0, reused.init());
        EXPECT_EQ(rest, reused.run(c.after, later)) << c.name << ": state not kept";

        Op fresh(e, c.name, c.outs, c.args);
        ASSERT_EQ(0, fresh.init());
        reused.in[c.keep].v[0] = 0;
        ASSERT_EQ(0, reused.init());
        const std::vector<MYFLT> restarted = reused.run(c.after, later);
        EXPECT_EQ(fresh.run(c.after, later), restarted) << c.name << ": state not cleared";
        EXPECT_NE(rest, restarted) << c.name;
    }
}

}  // namespace
