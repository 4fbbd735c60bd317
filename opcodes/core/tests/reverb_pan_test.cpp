// Recirculating loops and reverberators against impulse responses worked
// out by hand or simulated here loop by loop; the panner against its four
// table products, with reads outside the table showing as NaN.
#include "opcodes/core/tests/loop_recovery.h"
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/core/tests/table_ops_fixture.h"
#include "opcodes/core/reverb_pan.h"

#include <cmath>
#include <deque>
#include <string>
#include <vector>

namespace {

using sigtest::k;
using sigtest::Op;
using sigtest::sig;

// The loops of 10 and 7 samples used below are not multiples of 4, so their rings wrap inside a
// period and not just at its edge.
constexpr int kKsmps = 4;

// At the default rate one sample lasts 1 ms, so loop times can be read as sample counts: 0.01 s is
// 10 samples.
struct Env : sigtest::Engine {
    explicit Env(double sr = 1000.0) : sigtest::Engine(sr, kKsmps) {}
};

// Impulse response of a loop opcode over `periods` periods.
std::vector<MYFLT> impulse_response(Env &e, Op &op, int periods)
{
    // The input is rewritten before each period, not just the first: otherwise the 1 would stay in
    // the buffer and go in again every period.
    return op.run(e.q, 'a', periods, [&](int n) {
        for (int i = 0; i < kKsmps; i++)
            op.in[0].v[static_cast<size_t>(i)] = n == 0 && i == 0 ? 1.0f : 0.0f;
    });
}

TEST(CombLoops, ImpulseResponsesEveryLoop)
{
    // Loop 0.01 s at sr 1000: 10 samples; reverb time 0.1 s gives exp(-0.69078).
    const double g = std::exp(-0.69078);
    // `want` is a plain function pointer, so its lambdas cannot capture anything and receive the
    // loop gain as an argument.
    struct Case {
        const char *name;
        MYFLT rvt;
        double (*want)(int k, double g);  // value at k loops after the impulse
    };
    // With g about 0.5012 the values at 0, 1 and 2 loops are 0, 1, g for comb, 1, -g, 0 for
    // combinv, and -g, 1 - g * g, g * (1 - g * g) for alpass.
    const Case cases[] = {
        {"comb", 0.1f, [](int k, double g) { return k == 0 ? 0.0 : std::pow(g, k - 1); }},
        {"comb", 0.0f, [](int k, double) { return k == 1 ? 1.0 : 0.0; }},
        {"combinv", 0.1f, [](int k, double g) { return k == 0 ? 1.0 : k == 1 ? -g : 0.0; }},
        {"alpass", 0.1f,
         [](int k, double g) { return k == 0 ? -g : std::pow(g, k - 1) * (1 - g * g); }},
    };
    for (const Case &c : cases) {
        for (bool inPlace : {false, true}) {
            Env e;
            Op op(e, c.name, 1, {sig(kKsmps), k(c.rvt), k(0.01f), k(0), k(0)});
            if (inPlace)
                op.alias(0);
            ASSERT_EQ(0, op.init(e.q));
            std::vector<MYFLT> out = impulse_response(e, op, 15);
            // A reverb time of 0 means no feedback, not a division by zero: the comb then passes
            // the impulse once, one loop late.
            double gain = c.rvt == 0.0f ? 0.0 : g;
            for (int t = 0; t < 60; t++) {
                // Between multiples of the loop length the output has to be 0. The first echo,
                // sample 10, falls on place 2 of its period.
                double want = t % 10 == 0 ? c.want(t / 10, gain) : 0.0;
                ASSERT_NEAR(want, out[static_cast<size_t>(t)], 1e-5) << c.name << " at " << t;
            }
        }
    }
    Env e;
    Op op(e, "comb", 1, {sig(kKsmps), k(1.0f), k(0.1f), k(0), k(0)});
    ASSERT_EQ(0, op.init(e.q));
    op.run(e.q, 'a', 1);
    // Loop and reverb time are both ten times those above. Only their ratio enters the
    // coefficient, so exp(-0.69078) comes out again.
    EXPECT_NEAR(0.5012, op.as<CombState>().coef, 1e-4);
}

TEST(CombLoops, SamplesFlagSkipInitAndErrors)
{
    Env e;
    // Loop of 7 samples given in samples; a re-init with the flag set keeps the ring.
    Op op(e, "comb", 1, {sig(kKsmps), k(0.0f), k(7.0f), k(0), k(1)});
    ASSERT_EQ(0, op.init(e.q));
    impulse_response(e, op, 1);
    // The impulse is still in the input buffer after the one period and would be fed a second
    // time.
    op.in[0].v[0] = 0.0f;
    op.in[3].v[0] = 1.0f;
    ASSERT_EQ(0, op.init(e.q));
    // These periods hold samples 4 to 11 of the whole run, so index 3 is sample 7, where the
    // impulse returns after one loop. A cleared ring would give 0 there.
    std::vector<MYFLT> rest = op.run(e.q, 'a', 2);
    EXPECT_FLOAT_EQ(1.0f, rest[3]);  // sample 7 overall
    // Leave a sample in the ring; a re-init without the flag clears it.
    op.in[0].v[0] = 1.0f;
    op.run(e.q, 'a', 1);
    op.in[0].v[0] = 0.0f;
    op.in[3].v[0] = 0.0f;
    ASSERT_EQ(0, op.init(e.q));
    // Two periods are 8 samples, more than the loop of 7, so every slot of the ring is read once.
    for (MYFLT v : op.run(e.q, 'a', 2))
        ASSERT_EQ(0.0f, v);

    for (const char *name : {"comb", "combinv", "alpass"}) {
        Env bad;
        // 0.0004 s is 0.4 of a sample at sr 1000, too short for a loop.
        Op loop(bad, name, 1, {sig(kKsmps), k(1.0f), k(0.0004f), k(0), k(0)});
        EXPECT_NE(0, loop.init(bad.q));
        // A failed init must leave the opcode unusable, so `perf` has to refuse and add the second
        // message.
        EXPECT_NE(0, loop.perf(bad.q, 'a'));
        ASSERT_EQ(2u, bad.errors.size());
        EXPECT_EQ("INIT: illegal loop time", bad.errors[0]);
        EXPECT_EQ(std::string("PERF: ") + name + ": not initialised", bad.errors[1]);
    }
}

TEST(Reverb, LoopLengthsAreTheEnginesFromTheFirstLoad)
{
    Env e(44100.0);
    // A total of 0 shows that the lengths have not been worked out yet.
    ASSERT_EQ(0, e.q->reverbLoopTotal);
    reverbinit(e.q);
    // These are the loop times of the simulation below at 44100 Hz in whole samples: 0.0297 s
    // gives 1309.77, so 1310. The six add up to 6981.
    const int32_t want[6] = {1310, 1636, 1813, 1927, 220, 75};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(want[i], e.q->reverbLoopSamples[i]);
    EXPECT_EQ(6981, e.q->reverbLoopTotal);
    // A second call must not work the lengths out anew: at sr 1000 the total would be 159.
    e.q->sr = 1000.0f;
    reverbinit(e.q);
    EXPECT_EQ(6981, e.q->reverbLoopTotal);
}

// A loop of the reverberator simulated on its own queue.
struct RefLoop {
    // The queue keeps its length n, so the head is the value put in n samples ago. A step has to
    // read `head` before it calls `put`, which drops that value.
    std::deque<double> q;
    explicit RefLoop(int n) : q(static_cast<size_t>(n), 0.0) {}
    double head() const { return q.front(); }
    void put(double v)
    {
        q.pop_front();
        q.push_back(v);
    }
};

TEST(Reverb, MatchesSixLoopSimulation)
{
    Env e;  // sr 1000: loops of 30, 37, 41, 44, 5 and 2 samples
    Op op(e, "reverb", 1, {sig(kKsmps), k(0.5f), k(0)});
    ASSERT_EQ(0, op.init(e.q));
    const double times[6] = {0.0297, 0.0371, 0.0411, 0.0437, 0.005, 0.0017};
    const int lens[6] = {30, 37, 41, 44, 5, 2};
    std::vector<RefLoop> loops;
    double g[6];
    for (int i = 0; i < 6; i++) {
        loops.emplace_back(lens[i]);
        // The gain brings a loop down to exp(-6.9078), about 0.001, after the reverb time of 0.5
        // s. It uses the nominal time, not the rounded length: 0.0297 s for the loop of 30 samples
        // gives about 0.663.
        g[i] = std::exp(-6.9078 * times[i] / 0.5);
    }
    // 400 samples let even the longest loop, 44, go round about nine times.
    std::vector<MYFLT> out = op.run(e.q, 'a', 100, [&](int n) {
        for (int i = 0; i < kKsmps; i++)
            op.in[0].v[static_cast<size_t>(i)] = static_cast<MYFLT>(std::sin(0.37 * (n * kKsmps + i)));
    });
    for (size_t t = 0; t < out.size(); t++) {
        // The cast gives the simulation the same rounded input as the opcode.
        double x = static_cast<MYFLT>(std::sin(0.37 * static_cast<double>(t)));
        double s = 0;
        // Four combs run side by side on the same input. What they add to the sum is the value
        // read from the ring, before the new sample goes in.
        for (int i = 0; i < 4; i++) {
            double r = loops[static_cast<size_t>(i)].head();
            s += r;
            loops[static_cast<size_t>(i)].put(r * g[i] + x);
        }
        // The comb sum goes through two allpasses in series. Each stores g * r + input and puts
        // out r - g * stored, so the second takes the first one's output `y`.
        double r5 = loops[4].head(), z = g[4] * r5 + s;
        loops[4].put(z);
        double y = r5 - g[4] * z;
        double r6 = loops[5].head(), z6 = g[5] * r6 + y;
        loops[5].put(z6);
        ASSERT_NEAR(r6 - g[5] * z6, out[t], 1e-3) << t;
    }

    Env bad;
    Op none(bad, "reverb", 1, {sig(kKsmps), k(1.0f), k(0)});
    EXPECT_NE(0, none.perf(bad.q, 'a'));
    ASSERT_EQ(1u, bad.errors.size());
    EXPECT_EQ("PERF: reverb: not intialised", bad.errors[0]);
}

TEST(Reverb2, PrimeTestAgreesWithTrialDivision)
{
    auto prime = [](int32_t x) {
        if (x < 2)
            return false;
        // The 64-bit divisor matters for 2147483647: the loop ends when 46341 * 46341 exceeds it,
        // and that product does not fit in 32 bits.
        for (int64_t d = 2; d * d <= x; d++)
            if (x % d == 0)
                return false;
        return true;
    };
    for (int32_t x = -3; x < 40000; x++)
        ASSERT_EQ(prime(x), quarel::isPrime(x)) << x;
    // Numbers whose smallest factor is close to or equal to their square root show a divisor
    // search that stops too early; 2147483647 is the largest int32_t.
    for (int32_t x : {12830723 /* 3581 x 3583 */, 12823561 /* 3581^2 */, 1000003, 2147483647})
        EXPECT_EQ(prime(x), quarel::isPrime(x)) << x;
}

TEST(Reverb2, BuiltInLoopsArePrimeLengths)
{
    Env e(44100.0);
    for (const char *name : {"reverb2", "nreverb"}) {
        // The two -1 arguments stand where the next test passes its table numbers, and they select
        // the built-in loops.
        Op op(e, name, 1, {sig(kKsmps), k(1.5f), k(0.3f), k(0), k(0), k(-1), k(0), k(-1)});
        ASSERT_EQ(0, op.init(e.q));
        auto &s = op.as<ReverbxState>();
        ASSERT_EQ(6, s.numCombs);
        ASSERT_EQ(5, s.numAlpas);
        // The length is made odd and then raised to a prime, 2465 being 5 * 493. Neighbouring
        // bounds differ by one loop's length, as the checks below use.
        EXPECT_EQ(2467, s.cbuf_bound[1]);  // 2464 -> 2465 -> 2467
        for (int i = 0; i < 6; i++)
            EXPECT_TRUE(quarel::isPrime(s.cbuf_bound[i + 1] - s.cbuf_bound[i]));
        for (int i = 0; i < 5; i++)
            EXPECT_TRUE(quarel::isPrime(s.abuf_bound[i + 1] - s.abuf_bound[i]));
        // The first comb's gain follows from its final prime length, a reverb time scaled by
        // 0.822, and 1 - 0.3 for the diffusion.
        EXPECT_NEAR(std::exp(2467.0 / 44100 * -6.9078 / (0.822 * 1.5)) * 0.7, s.c_gain[0], 1e-6);
        // 8000 samples take the impulse through the first comb three times.
        std::vector<MYFLT> out = op.run(e.q, 'a', 2000, [&](int n) {
            op.in[0].v[0] = n == 0 ? 1.0f : 0.0f;
        });
        for (MYFLT v : out)
            ASSERT_TRUE(std::isfinite(v));
        EXPECT_TRUE(e.errors.empty());
    }
}

TEST(Reverb2, TableLoopsMatchSimulation)
{
    Env e;
    // One comb of 7 samples, one allpass of 3 (negative times are samples).
    e.table(1, {-7.0f, 0.9f});
    e.table(2, {-3.0f, 0.6f});
    const MYFLT rvt = 0.8f, hdif = 0.25f;
    // After the skip switch come the comb count and table, then the allpass count and table: one
    // comb from table 1, one allpass from table 2.
    Op op(e, "nreverb", 1, {sig(kKsmps), k(rvt), k(hdif), k(0), k(1), k(1), k(1), k(2)});
    ASSERT_EQ(0, op.init(e.q));
    // The table's second value scales the reverb time. The factor 1 - hdif makes up for the
    // low-pass in the loop, whose gain for a constant signal is 1 / (1 - hdif). Here cg is about
    // 0.701.
    double cg = std::exp(0.007 * -6.9078 / (rvt * 0.9)) * (1 - hdif);
    double ag = std::exp(0.003 * -6.9078 / (rvt * 0.6));
    RefLoop c(7), a(3);
    double state = 0;
    auto feed = [&](int first) {
        // `first` is captured by value because the returned lambda outlives the call that holds
        // the parameter.
        return [&, first](int n) {
            for (int i = 0; i < kKsmps; i++)
                op.in[0].v[static_cast<size_t>(i)] = ((first + n) * kKsmps + i) % 5 == 0 ? 1.0f : -0.25f;
        };
    };
    std::vector<MYFLT> out = op.run(e.q, 'a', 10, feed(0));
    op.in[3].v[0] = 1.0f;  // a reused note that skips its set-up carries on
    ASSERT_EQ(0, op.init(e.q));
    // The feed goes on at period 10, so its pattern of 5 samples keeps its phase. The simulation
    // below runs all 80 samples without a break, and any state lost in the re-init would show from
    // sample 40.
    std::vector<MYFLT> more = op.run(e.q, 'a', 10, feed(10));
    out.insert(out.end(), more.begin(), more.end());
    for (size_t t = 0; t < out.size(); t++) {
        double x = t % 5 == 0 ? 1.0 : -0.25;
        double y = c.head();
        // `state` holds the filter's own last output, which makes the low-pass recursive. The
        // filtered `z` goes back into the ring, while the unfiltered `y` goes on to the allpass.
        double z = y + state * hdif;
        state = z;
        c.put(z * cg + x);
        double ya = a.head(), ta = ag * ya + y;
        a.put(ta);
        ASSERT_NEAR(ya - ag * ta, out[t], 1e-4) << t;
    }
    EXPECT_TRUE(e.errors.empty());
}

TEST(Reverb2, ArgumentErrorsAndClamps)
{
    {
        Env e;
        // Three combs need three times and three gains, six values; the table has five.
        e.table(1, {0.01f, 0.02f, 0.03f, 0.8f, 0.8f});
        Op op(e, "reverb2", 1, {sig(kKsmps), k(1.0f), k(0.5f), k(0), k(3), k(1), k(0), k(-1)});
        EXPECT_NE(0, op.init(e.q));
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: reverbx; Combs ftable must have 3 time and 3 gain values", e.errors[0]);
        EXPECT_NE(0, op.perf(e.q, 'a'));
        EXPECT_EQ("PERF: reverbx: not initialised", e.errors.back());
    }
    {
        Env e;
        // Two values where two allpasses need four.
        e.table(1, {0.01f, 0.8f});
        Op op(e, "reverb2", 1, {sig(kKsmps), k(1.0f), k(0.5f), k(0), k(0), k(-1), k(2), k(1)});
        EXPECT_NE(0, op.init(e.q));
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: reverbx; Alpas ftable must have 2 time and 2 gain values", e.errors[0]);
    }
    {
        Env e;
        Op op(e, "reverb2", 1, {sig(kKsmps), k(1.0f), k(1.5f), k(0), k(0), k(-1), k(0), k(-1)});
        // The result is not checked here, just the message; the periods below run on this state.
        op.init(e.q);
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: High frequency diffusion not in (0, 1)\n", e.errors[0]);
        // Out-of-range values warn and are clamped every period.
        op.in[1].v[0] = -1.0f;
        op.run(e.q, 'a', 3);
        size_t warnings = 0;
        // The search goes on one character after each hit, so every warning is counted once.
        for (size_t at = e.messages.find("High frequency diffusion>1"); at != std::string::npos;
             at = e.messages.find("High frequency diffusion>1", at + 1))
            warnings++;
        EXPECT_EQ(3u, warnings);
        EXPECT_NE(std::string::npos, e.messages.find("Non positive reverb time"));
        auto &s = op.as<ReverbxState>();
        EXPECT_FLOAT_EQ(1.0f, s.prev_hdif);
        EXPECT_FLOAT_EQ(0.001f, s.prev_time);
        // With the diffusion clamped to 1, the factor 1 - hdif makes every comb gain 0.
        for (int i = 0; i < s.numCombs; i++)
            EXPECT_FLOAT_EQ(0.0f, s.c_gain[i]);
    }
}

// A NaN or infinite sample sits in a slot of a ring and comes out once a
// loop: put in at place 2 of a period of 4, through a loop of 10 it comes
// out at places 0 and 2, never at the period's last sample. At sr 1000 the
// longest loops are 10 samples (comb), 44 (reverb) and 97 (reverb2's last
// comb).
TEST(ReverbLoops, SoundAgainAfterANaNOrInfiniteSample)
{
    struct Case {
        const char *name;
        std::vector<sigtest::Arg> args;  // the input first
        // The switch is not at one fixed place: it is argument 3 for most of these opcodes but 2
        // for reverb, which has fewer arguments.
        size_t keep;                     // the keep-state switch among them
        int loop;
    };
    const Case cases[] = {
        {"comb", {sig(kKsmps), k(1), k(0.01f), k(0), k(0)}, 3, 10},
        {"combinv", {sig(kKsmps), k(1), k(0.01f), k(0), k(0)}, 3, 10},
        {"alpass", {sig(kKsmps), k(1), k(0.01f), k(0), k(0)}, 3, 10},
        {"reverb", {sig(kKsmps), k(1), k(0)}, 2, 44},
        {"reverb2", {sig(kKsmps), k(1.5f), k(0.3f), k(0), k(0), k(-1), k(0), k(-1)}, 3, 97},
    };
    for (const Case &c : cases)
        for (MYFLT bad : looptest::kBad) {
            // A new engine for each bad value, so that nothing left in a ring by one run can
            // affect the next.
            Env e;
            Op op(e, c.name, 1, c.args);
            // The shared check drives the opcode through two callbacks: an init that keeps or
            // clears the state, and one period from input to output.
            const looptest::Loop l{
                [&](bool keep) {
                    op.in[c.keep].v[0] = keep ? 1.0f : 0.0f;
                    return op.init(e.q);
                },
                [&](const std::vector<MYFLT> &x) {
                    std::copy(x.begin(), x.end(), op.in[0].v.begin());
                    // A bad sample is not an error: `perf` has to go on succeeding while it
                    // circulates.
                    EXPECT_EQ(0, op.perf(e.q, 'a'));
                    return op.out[0];
                },
                kKsmps, c.loop};
            looptest::recovers(l, bad, std::string(c.name) + " after " + std::to_string(bad));
            EXPECT_TRUE(e.errors.empty()) << c.name;
        }
}

TEST(Pan, FourGainsFromTheTable)
{
    constexpr int N = 8;
    std::vector<MYFLT> values;
    // One value more than N, since index N is a legal read: x = 1 in fraction units lands on it.
    for (int i = 0; i <= N; i++)
        values.push_back(static_cast<MYFLT>(i + 1));  // T[i] = i + 1
    struct Case {
        MYFLT mode, offset, x, y;
        // The table indices expected after scaling, offset, rounding and clamping. With mode 1 and
        // offset 1, x = -0.5 gives -0.5 * 8 + 4 = 0.
        int i, j;
    };
    const Case cases[] = {
        {1, 0, 0.0f, 0.0f, 0, 0},       // fractions from the start
        {1, 0, 1.0f, 0.5f, 8, 4},
        {0, 0, 3.0f, 5.0f, 3, 5},       // table-index units
        {0, 1, 0.5f, 1.5f, 4, 6},       // from the middle; ties to even
        {1, 1, -0.5f, 0.5f, 0, 8},
        {0, 1, 100.0f, 10.0f, 8, 4},    // far outside: onto the square's edge
        {0, 1, -10.0f, -100.0f, 4, 0},
        {0, 0, NAN, 1e30f, 0, 8},
    };
    for (const Case &c : cases) {
        Env e;
        tabletest::PoisonedTable t(N, values);
        tabletest::StoreSlot slot(e.q, 1, t.t);
        Op op(e, "pan", 4, {sig(kKsmps, 0.5f), k(c.x), k(c.y), k(1), k(c.mode), k(c.offset)}, 15);
        ASSERT_EQ(0, op.init(e.q));
        ASSERT_EQ(0, op.perf(e.q, 'a'));
        auto T = [&](int n) { return values[static_cast<size_t>(n)]; };
        // Each output multiplies a read at i or its mirror N - i by one at j or N - j. For i = 3
        // and j = 5 the products are 6 * 6, 4 * 6, 6 * 4 and 4 * 4, so swapped outputs or indices
        // show up.
        const MYFLT want[4] = {T(N - c.i) * T(c.j), T(c.i) * T(c.j), T(N - c.i) * T(N - c.j),
                               T(c.i) * T(N - c.j)};
        for (int o = 0; o < 4; o++)
            for (int s = 0; s < kKsmps; s++)
                ASSERT_FLOAT_EQ(0.5f * want[o], op.out[static_cast<size_t>(o)][static_cast<size_t>(s)])
                    << c.x << "," << c.y << " out" << o + 1;
    }
    Env e;
    // No table 9 exists in this engine, so init fails and `perf` has to refuse as well.
    Op op(e, "pan", 4, {sig(kKsmps), k(0), k(0), k(9), k(0), k(0)}, 15);
    EXPECT_NE(0, op.init(e.q));
    EXPECT_NE(0, op.perf(e.q, 'a'));
    EXPECT_EQ("PERF: pan: not initialised", e.errors.back());
}

TEST(ReverbPan, WholeOrchestraRuns)
{
    // The opcodes are chained, so a value that is not finite in an early one would reach the
    // output. Several optional arguments are left out, which tests their defaults as well.
    sigtest::Render r(
        "sr = 1000\nkr = 250\nksmps = 4\nnchnls = 1\n"
        "instr 1\n"
        "a1 oscil 1000, 50, 1\n"
        "ac comb a1, 1, 0.05\n"
        "ai combinv ac, 1, 3, 0, 1\n"
        "ap alpass ai, 0.5, 0.01\n"
        "ar reverb ap, 1\n"
        "an nreverb ar, 1, 0.5\n"
        "a2 reverb2 an, 1, 0.5\n"
        "aq1, aq2, aq3, aq4 pan a2, 0.5, 0.5, 1, 1\n"
        "out aq1 + aq2 + aq3 + aq4\n"
        "endin\n",
        "f1 0 64 10 1\ni1 0 0.5\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << r.messages;
    ASSERT_GE(r.samples.size(), 400u);
    // Silence would pass the finite check, so at least one sample must differ from 0.
    bool sound = false;
    for (MYFLT v : r.samples) {
        ASSERT_TRUE(std::isfinite(v));
        sound = sound || v != 0.0f;
    }
    EXPECT_TRUE(sound);
}

}  // namespace
