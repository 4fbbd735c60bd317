// Variable delays at sr 1000 and ksmps 8, so that a millisecond (vdelay,
// vdelay3) or a thousandth of a second (vdelayx, multitap) is one sample:
// impulse responses at the positions the ring lengths give, interpolation
// against smooth signals, and delays no ring can hold.
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/core/vdelay.h"
#include "engine/core/engine.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using sigtest::k;
using sigtest::Op;
using sigtest::sig;

constexpr int kKsmps = 8;

struct Env : sigtest::Engine {
    Env() : sigtest::Engine(1000.0, kKsmps) {}
};

// Zero for negative n too, so impulse(t - at) is the full expected output of a delay of `at`
// samples.
double impulse(int n) { return n == 0 ? 1.0 : 0.0; }
// Jumps from 0 to 2 at t = 0, so comparisons must start late enough that no interpolation point
// lies before that jump.
double quad(double t) { return t < 0 ? 0.0 : 0.01 * t * t - 0.3 * t + 2; }

// Runs `op` for `periods` periods with input(t) on input 0 (and on every
// input listed in `chans`); the delay input `del` gets delay(t) per sample
// when it is a signal.
template <class In>
std::vector<MYFLT> play(Env &e, Op &op, int periods, In input, std::vector<int> chans = {0})
{
    return op.run(e.q, 'a', periods, [&](int n) {
        // n counts periods, so n * 8 + i is the absolute sample number: sample 2 of period 1 is t
        // = 10. Just the inputs in `chans` are written here; a delay signal keeps the values given
        // when the Op was built.
        for (int i = 0; i < kKsmps; i++)
            for (int c : chans)
                op.in[static_cast<size_t>(c)].v[i] = static_cast<MYFLT>(input(n * kKsmps + i, c));
    });
}

auto imp = [](int t, int) { return impulse(t); };

TEST(VariableDelay, ImpulseAnswersAtTheDelay)
{
    // Samples not named in `hits` must be 0. A delay of 2.5 splits the impulse: at t = 2 and t = 3
    // the read position lies halfway between it and a neighbouring 0, giving 0.5 twice.
    struct Case {
        const char *name;
        MYFLT ms;
        bool audio;
        std::vector<std::pair<int, double>> hits;  // sample, value
    };
    // vdelay's ring holds maximum + 1 samples (11 here), vdelay3's one
    // fewer; a delay beyond the ring wraps around it.
    for (const Case &c : std::vector<Case>{
             {"vdelay", 3, false, {{3, 1.0}}},
             {"vdelay", 3, true, {{3, 1.0}}},
             {"vdelay", 0, false, {{0, 1.0}}},
             {"vdelay", 2.5f, false, {{2, 0.5}, {3, 0.5}}},
             {"vdelay", 14, false, {{3, 1.0}}},
             {"vdelay3", 3, false, {{3, 1.0}}},
             {"vdelay3", 3, true, {{3, 1.0}}},
             {"vdelay3", 0, false, {{0, 1.0}}},
             {"vdelay3", 13, true, {{3, 1.0}}},
         }) {
        Env e;
        Op op(e, c.name, 1, {sig(kKsmps), c.audio ? sig(kKsmps, c.ms) : k(c.ms), k(10), k(0)});
        ASSERT_EQ(0, op.init(e.q));
        // 24 samples are more than two turns of either ring, so an impulse that came back after a
        // turn would fail. The wrapped delays come to 14 - 11 = 3 and 13 - 10 = 3.
        std::vector<MYFLT> out = play(e, op, 3, imp);
        std::vector<double> want(out.size(), 0.0);
        for (auto [n, v] : c.hits)
            want[static_cast<size_t>(n)] = v;
        for (size_t t = 0; t < out.size(); t++)
            ASSERT_NEAR(want[t], out[t], 1e-6) << c.name << " " << c.ms << (c.audio ? " a" : " k") << " at " << t;
    }
}

TEST(VariableDelay, RingLengthsFollowTheMaximum)
{
    sigtest::Engine e(44100.0, 10);
    // 10 ms at 44.1 samples each is 441, plus one is 442. The chunk is newly taken, so its size
    // matches the request.
    Op op(e, "vdelay", 1, {sig(10), k(1), k(10), k(0)});
    ASSERT_EQ(0, op.init(e.q));
    EXPECT_EQ(442, op.as<VDelState>().len);
    EXPECT_EQ(442u * sizeof(MYFLT), op.as<VDelState>().aux.size);

    // -5 ms gives -220 + 1, below one sample, which is raised to a ring of 1 instead of being
    // refused.
    Op neg(e, "vdelay", 1, {sig(10), k(1), k(-5), k(0)});
    ASSERT_EQ(0, neg.init(e.q));
    EXPECT_EQ(1, neg.as<VDelState>().len);
    Op huge(e, "vdelay", 1, {sig(10), k(1), k(1e30f), k(0)});
    EXPECT_NE(0, huge.init(e.q));
    EXPECT_EQ("INIT: illegal delay time", e.errors.at(0));
}

TEST(VariableDelay, InterpolationBetweenSamples)
{
    Env e;
    // Cubic interpolation is exact for a quadratic, linear is not.
    Op cubic(e, "vdelay3", 1, {sig(kKsmps), k(4.5f), k(20), k(0)});
    Op linear(e, "vdelay", 1, {sig(kKsmps), k(4.5f), k(20), k(0)});
    // A ring of three samples falls back to linear interpolation.
    Op shortRing(e, "vdelay3", 1, {sig(kKsmps), k(1.5f), k(3), k(0)});
    for (Op *op : {&cubic, &linear, &shortRing})
        ASSERT_EQ(0, op->init(e.q));
    auto in = [](int t, int) { return quad(t); };
    std::vector<MYFLT> c = play(e, cubic, 6, in), l = play(e, linear, 6, in), s = play(e, shortRing, 6, in);
    // At t = 8 the oldest point the cubic reads is sample 2, past the jump of the input at 0.
    for (int t = 8; t < 48; t++) {
        EXPECT_NEAR(quad(t - 4.5), c[t], 1e-4) << t;
        // Halfway between samples the mean of the neighbours lies 0.01 / 4 = 0.0025 above the
        // parabola, 25 times the tolerance, so one method cannot pass both this check and the one
        // before.
        EXPECT_NEAR((quad(t - 4) + quad(t - 5)) / 2, l[t], 1e-4) << t;
        EXPECT_NEAR((quad(t - 1) + quad(t - 2)) / 2, s[t], 1e-4) << t;
    }
}

TEST(VariableDelay, WindowSizes)
{
    struct Case {
        MYFLT quality;
        int points;
    };
    // Quality / 4 is rounded and multiplied by 4, and results outside 4 to 1024 are held there: 10
    // gives 2.5, rounded to 3, so 12 points.
    for (Case c : {Case{0, 4}, Case{3, 4}, Case{10, 12}, Case{64, 64}, Case{5000, 1024}}) {
        Env e;
        Op op(e, "vdelayx", 1, {sig(kKsmps), sig(kKsmps), k(1), k(c.quality), k(0)});
        ASSERT_EQ(0, op.init(e.q));
        EXPECT_EQ(c.points, op.as<VDelXState<1>>().wsize) << c.quality;
        EXPECT_EQ(1000, op.as<VDelXState<1>>().len);
    }
}

TEST(VariableDelay, WindowedSincReadsAndWrites)
{
    // A whole-sample delay reads that sample; delay 0 through the writing
    // form passes the input straight through.
    for (const char *name : {"vdelayx", "vdelayxw"}) {
        // As floats, 0.005 lies just under five samples and 0.005000001 just over, so both go
        // through the window with one divisor close to 0, while the delay of 0 takes the plain
        // copy. 0.105 s exceeds the ring of 100 samples and wraps to 105 - 100 = 5.
        for (MYFLT seconds : {0.0f, 0.005f, 0.005000001f, 0.105f}) {
            Env e;
            Op op(e, name, 1, {sig(kKsmps), sig(kKsmps, seconds), k(0.1f), k(8), k(0)});
            ASSERT_EQ(0, op.init(e.q));
            std::vector<MYFLT> out = play(e, op, 3, imp);
            int at = seconds > 0.1f ? 5 : static_cast<int>(seconds * 1000 + 0.5f);
            for (int t = 0; t < 24; t++)
                ASSERT_NEAR(impulse(t - at), out[t], 1e-5) << name << " " << seconds << " at " << t;
        }
    }
    // Between samples both forms follow a slow sine.
    auto wave = [](double t) { return t < 0 ? 0.0 : std::sin(2 * M_PI * 20 * t / 1000); };
    for (const char *name : {"vdelayx", "vdelayxw"}) {
        Env e;
        // The sine repeats every 1000 / 20 = 50 samples, the length of this ring, so slots one
        // turn apart stand for equal wave values. That matters because the 32-point window reaches
        // 16 samples to either side of a delay of 12.5; keep frequency and ring length matched.
        Op op(e, name, 1, {sig(kKsmps), sig(kKsmps, 0.0125f), k(0.05f), k(32), k(0)});
        ASSERT_EQ(0, op.init(e.q));
        std::vector<MYFLT> out = play(e, op, 40, [&](int t, int) { return wave(t); });
        // By sample 120 the ring has turned more than twice, so the silence before the start no
        // longer weighs in.
        for (int t = 120; t < 320; t++)
            ASSERT_NEAR(wave(t - 12.5), out[t], 2e-3) << name << " at " << t;
    }
}

TEST(VariableDelay, MultichannelFormsKeepTheirChannelsApart)
{
    struct Case {
        const char *name;
        int chans;
    };
    for (Case c : {Case{"vdelayxs", 2}, Case{"vdelayxws", 2}, Case{"vdelayxq", 4}, Case{"vdelayxwq", 4}}) {
        Env e;
        std::vector<sigtest::Arg> in;
        std::vector<int> chans;
        for (int i = 0; i < c.chans; i++) {
            in.push_back(sig(kKsmps));
            chans.push_back(i);
        }
        in.push_back(sig(kKsmps, 0.003f));
        for (MYFLT v : {0.01f, 4.0f, 0.0f})
            in.push_back(k(v));
        Op op(e, c.name, c.chans, in, (1 << c.chans) - 1);
        ASSERT_EQ(0, op.init(e.q));
        for (int n = 0; n < 3; n++) {
            // Channel ch gets an impulse of height ch + 1 at sample ch, so a swapped or leaking
            // channel shows in both time and level: channel 2 sends 3 at sample 2 and must answer
            // 3 at sample 5.
            for (int i = 0; i < kKsmps; i++)
                for (int ch = 0; ch < c.chans; ch++)
                    op.in[static_cast<size_t>(ch)].v[i] = static_cast<MYFLT>(impulse(n * kKsmps + i - ch) * (ch + 1));
            ASSERT_EQ(0, op.perf(e.q, 'a'));
            for (int i = 0; i < kKsmps; i++)
                for (int ch = 0; ch < c.chans; ch++)
                    ASSERT_NEAR(impulse(n * kKsmps + i - ch - 3) * (ch + 1), op.out[static_cast<size_t>(ch)][i], 1e-6)
                        << c.name << " channel " << ch << " at " << n * kKsmps + i;
        }
    }
}

TEST(Multitap, TapsAnswerOneSampleEarly)
{
    // `pairs` alternates tap time and gain. A tap of k samples answers at k - 1: 0.25 s is 250
    // samples and comes out at 249. The negative tap of -1 in a ring of 4 acts as 3, so it answers
    // at 2.
    struct Case {
        std::vector<MYFLT> pairs;
        int ring;
        std::vector<std::pair<int, double>> hits;
    };
    for (const Case &c : std::vector<Case>{
             {{0.5f, 1, 0.25f, 0.5f}, 500, {{249, 0.5}, {499, 1.0}}},
             {{0.004f, 1, 0.002f, 0.25f}, 4, {{1, 0.25}, {3, 1.0}}},
             // A tap of 0 reads the oldest sample of the ring.
             {{0.004f, 1, 0, 0.5f}, 4, {{3, 1.5}}},
             // No positive tap: one sample, the input itself.
             {{0, 2}, 1, {{0, 2.0}}},
             {{}, 1, {}},
             // A negative tap is wrapped modulo the ring.
             {{0.004f, 1, -0.001f, 0.5f}, 4, {{2, 0.5}, {3, 1.0}}},
         }) {
        Env e;
        std::vector<sigtest::Arg> in = {sig(kKsmps)};
        for (MYFLT v : c.pairs)
            in.push_back(k(v));
        Op op(e, "multitap", 1, in);
        ASSERT_EQ(0, op.init(e.q));
        EXPECT_EQ(c.ring, op.as<MultitapState>().max);
        std::vector<MYFLT> out = play(e, op, 64, imp);
        std::vector<double> want(out.size(), 0.0);
        for (auto [n, v] : c.hits)
            want[static_cast<size_t>(n)] = v;
        for (size_t t = 0; t < out.size(); t++)
            ASSERT_NEAR(want[t], out[t], 1e-6) << "ring " << c.ring << " at " << t;
    }
}

TEST(Multitap, EvenInputCountIsFatal)
{
    Env e;
    Op op(e, "multitap", 1, {sig(kKsmps), k(0.1f), k(1), k(0.2f)});
    // The init does not return normally here; apiGuard turns the abort into a negative result the
    // test can check.
    int r = quarel::apiGuard(e.q, [&] { return op.init(e.q); });
    EXPECT_LT(r, 0);
    EXPECT_NE(std::string::npos, e.messages.find("Wrong input count in multitap")) << e.messages;
}

TEST(VariableDelay, UninitialisedRingIsAPerformanceError)
{
    struct Case {
        const char *name, *message;
        std::vector<sigtest::Arg> in;
    };
    for (const Case &c : std::vector<Case>{
             {"vdelay", "vdelay: not initialised", {sig(kKsmps), k(1), k(10), k(1)}},
             {"vdelay3", "vdelay3: not initialised", {sig(kKsmps), k(1), k(10), k(1)}},
             {"vdelayx", "vdelay: not initialised", {sig(kKsmps), sig(kKsmps), k(1), k(4), k(1)}},
             {"multitap", "multitap: not initialised", {sig(kKsmps), k(0.1f), k(1)}},
         }) {
        Env e;
        // No init runs, so the ring pointer is still empty whatever the skip flag says. The
        // vdelayx form reports under the name vdelay.
        Op op(e, c.name, 1, c.in);
        EXPECT_NE(0, op.perf(e.q, 'a'));
        ASSERT_EQ(1u, e.errors.size()) << c.name;
        EXPECT_EQ(std::string("PERF: ") + c.message, e.errors[0]);
    }
}

TEST(VariableDelay, HugeAndNonFiniteDelaysStayInTheRingAndReturnPromptly)
{
    const MYFLT inf = std::numeric_limits<MYFLT>::infinity();
    const MYFLT nan = std::numeric_limits<MYFLT>::quiet_NaN();
    auto start = std::chrono::steady_clock::now();
    for (MYFLT d : {3e38f, -3e38f, 1e12f, inf, -inf, nan}) {
        for (const char *name : {"vdelay", "vdelay3", "vdelayx", "vdelayxw"}) {
            Env e;
            // Index 6 is just past "vdelay": the terminating null there, '3' for vdelay3, 'x' for
            // the windowed forms, which take seconds and a quality.
            bool x = name[6] == 'x';
            std::vector<sigtest::Arg> in = {sig(kKsmps), sig(kKsmps, d), k(x ? 0.01f : 10.0f)};
            if (x)
                in.push_back(k(8));
            in.push_back(k(0));
            Op op(e, name, 1, in);
            ASSERT_EQ(0, op.init(e.q));
            std::vector<MYFLT> out = play(e, op, 4, [](int t, int) { return 1.0 + t; });
            for (MYFLT v : out)
                ASSERT_TRUE(std::isfinite(v)) << name << " delay " << d;
        }
    }
    // Wrapping 3e38 by taking off one ring length at a time would not finish in practice; the time
    // limit catches such a loop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(VariableDelay, SkipFlagKeepsTheRingOfATiedNote)
{
    for (MYFLT skip : {1.0f, 0.0f}) {
        Env e;
        Op op(e, "vdelay", 1, {sig(kKsmps), k(6), k(10), k(0)});
        ASSERT_EQ(0, op.init(e.q));
        // Sample 4 delayed by 6 is due at sample 10, which is index 2 of the second period.
        op.in[0].v[4] = 1;
        ASSERT_EQ(0, op.perf(e.q, 'a'));
        op.in[0].v[4] = 0;
        op.in[3].v[0] = skip;
        // With the flag set this init keeps both ring and write position, so the impulse still
        // comes out; with 0 it clears the ring and the impulse is lost.
        ASSERT_EQ(0, op.init(e.q));
        ASSERT_EQ(0, op.perf(e.q, 'a'));
        EXPECT_EQ(skip != 0 ? 1.0f : 0.0f, op.out[0][2]) << "skip " << skip;
    }
}

}  // namespace

namespace {

TEST(VariableDelay, OrchestraDelaysAnImpulse)
{
    // An impulse in the first sample, delayed 5 ms (vdelay, control delay)
    // and, by a 3 ms tap, 2 ms (multitap); sr 1000, so each millisecond is one sample.
    sigtest::Render r("sr = 1000\nksmps = 1\nnchnls = 1\n0dbfs = 1\n"
                      "instr 1\n"
                      "kimp init 1\n"
                      "a1 = kimp\n"
                      "kimp = 0\n"
                      "kd = 5\n"
                      "a2 vdelay a1, kd, 10\n"
                      "a3 multitap a1, 0.003, 0.5\n"
                      "out a2 + a3\n"
                      "endin\n",
                      "i1 0 0.04\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    // Sixteen samples go past vdelay's ring of 11, so a repeat after a full turn would show.
    ASSERT_GE(r.samples.size(), 16u);
    for (size_t t = 0; t < 16; t++)
        EXPECT_NEAR(t == 5 ? 1.0 : t == 2 ? 0.5 : 0.0, r.samples[t], 1e-6) << t << r.messages;
}

}  // namespace
