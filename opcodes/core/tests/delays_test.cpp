// Delays at sr 1000 and ksmps 8: a delay time in milliseconds is its
// length in samples. Echo positions, line pairing and the taps'
// interpolation against the signal they read.
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/core/delays.h"

#include <cmath>
#include <functional>
#include <memory>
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

// Ends the note of the opcodes declared before it, running their deinit
// callbacks while they still exist.
struct EndNote {
    Env &e;
    // Locals are destroyed in reverse order, so this must be declared after the opcodes whose
    // blocks the callbacks use.
    ~EndNote() { quarelDeinitialiseOpcodes(e.q, &e.note); }
};

double impulse(int n) { return n == 0 ? 1.0 : 0.0; }

// The input is an impulse on top of a slow ramp: the impulse marks the echo's position, and the
// ramp shows a wrong read at the other samples too.
TEST(FixedDelays, EchoComesExactlyTheDelayLater)
{
    struct Case {
        MYFLT seconds;
        int samples;
    };
    // The time is rounded to whole samples: 10.4 gives 10, 10.6 gives 11, and 0.3 gives 0, which
    // is refused.
    for (Case c : {Case{0.01f, 10}, Case{0.0104f, 10}, Case{0.0106f, 11}, Case{0.001f, 1}, Case{0.0003f, 0}}) {
        for (bool inPlace : {false, true}) {
            Env e;
            Op op(e, "delay", 1, {sig(kKsmps), k(c.seconds), k(0)});
            // The output then shares the input's buffer, so the opcode must read each input sample
            // before it writes over it.
            if (inPlace)
                op.alias(0);
            int r = op.init(e.q);
            if (c.samples == 0) {  // below half a sample
                EXPECT_NE(0, r);
                ASSERT_EQ(1u, e.errors.size());
                EXPECT_EQ("INIT: illegal delay time", e.errors[0]);
                // Leaves the in-place loop: a refused init has no output to compare.
                break;
            }
            ASSERT_EQ(0, r);
            std::vector<MYFLT> out = op.run(e.q, 'a', 4, [&](int n) {
                for (int i = 0; i < kKsmps; i++)
                    op.in[0].v[i] = static_cast<MYFLT>(impulse(n * kKsmps + i) + 0.25 * (n * kKsmps + i));
            });
            for (int t = 0; t < 32; t++) {
                int s = t - c.samples;
                // Before the first echo the line must give silence. With 10 samples of delay,
                // out[10] is the impulse, 1, and out[14] is 0.25 * 4 = 1.
                double want = s < 0 ? 0.0 : impulse(s) + 0.25 * s;
                ASSERT_FLOAT_EQ(static_cast<MYFLT>(want), out[t]) << c.seconds << " at " << t;
            }
        }
    }
}

TEST(FixedDelays, Delay1ShiftsByOneSampleAcrossPeriods)
{
    for (bool inPlace : {false, true}) {
        Env e;
        Op op(e, "delay1", 1, {sig(kKsmps), k(0)});
        if (inPlace)
            op.alias(0);
        ASSERT_EQ(0, op.init(e.q));
        std::vector<MYFLT> out = op.run(e.q, 'a', 3, [&](int n) {
            // The input at sample t is t + 1, so a one-sample delay outputs t itself. out[8] = 8
            // is the last input of the first period, carried over the boundary.
            for (int i = 0; i < kKsmps; i++)
                op.in[0].v[i] = static_cast<MYFLT>(n * kKsmps + i + 1);
        });
        for (int t = 0; t < 24; t++)
            ASSERT_EQ(static_cast<MYFLT>(t), out[t]) << t;
    }
}

// The same instance is initialised twice with an impulse already in its 20-sample line. A non-zero
// flag must keep that impulse, and 0 must clear it.
TEST(FixedDelays, SkipFlagKeepsTheLineOfATiedNote)
{
    for (MYFLT skip : {1.0f, 0.0f}) {
        Env e;
        Op op(e, "delay", 1, {sig(kKsmps), k(0.02f), k(0)});
        ASSERT_EQ(0, op.init(e.q));
        op.in[0].v[0] = 1;
        ASSERT_EQ(0, op.perf(e.q, 'a'));
        // Silences the input, so that a later 1 can come only from the stored line.
        op.in[0].v[0] = 0;
        op.in[2].v[0] = skip;
        ASSERT_EQ(0, op.init(e.q));
        std::vector<MYFLT> out = op.run(e.q, 'a', 3);
        // The impulse went in at sample 0 and is due at sample 20. One period was played before
        // this recording began, so it sits at index 20 - 8 = 12.
        EXPECT_EQ(skip != 0 ? 1.0f : 0.0f, out[20 - kKsmps]) << "skip " << skip;
    }
}

// One instrument's delay line: delayr, taps, then delayw, every period.
struct Line {
    Env &e;
    Op rd;
    std::vector<std::unique_ptr<Op>> taps;
    Op wr;
    std::vector<std::vector<MYFLT>> tapOut;
    std::vector<MYFLT> lineOut;

    Line(Env &env, MYFLT seconds, std::vector<std::pair<const char *, sigtest::Arg>> tapArgs = {})
        : e(env), rd(env, "delayr", 1, {k(seconds), k(0)}), wr(env, "delayw", 0, {sig(kKsmps)})
    {
        // The init order matters: delayr makes the line, taps look it up while it is pending, and
        // delayw claims it. A tap set up after delayw would find no line.
        EXPECT_EQ(0, rd.init(e.q));
        for (auto &[name, delay] : tapArgs) {
            // deltapx takes a window size between the delay and the line number. The final 0
            // selects the newest pending line.
            bool wide = std::string(name) == "deltapx";
            std::vector<sigtest::Arg> in = {delay};
            if (wide)
                in.push_back(k(4));
            in.push_back(k(0));
            // Held by pointer, so an Op stays at its address while the vector grows.
            taps.push_back(std::make_unique<Op>(e, name, 1, in));
            EXPECT_EQ(0, taps.back()->init(e.q)) << name;
        }
        EXPECT_EQ(0, wr.init(e.q));
        tapOut.resize(taps.size());
    }
    // The body runs before the members are destroyed, so the deinit callbacks still find the
    // opcodes' blocks.
    ~Line() { quarelDeinitialiseOpcodes(e.q, &e.note); }
    // A copy would end the same note a second time.
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Plays whole periods and appends to tapOut and lineOut, so index t there is the sample number
    // since the line's start. x gives the input at sample t. A failed ASSERT leaves this method
    // but not the calling test.
    void play(int periods, const std::function<double(int)> &x)
    {
        for (int n = 0; n < periods; n++) {
            // Reads come before the write: delayr and the taps see the line as the previous
            // period's delayw left it.
            ASSERT_EQ(0, rd.perf(e.q, 'a'));
            lineOut.insert(lineOut.end(), rd.out[0].begin(), rd.out[0].end());
            for (size_t j = 0; j < taps.size(); j++) {
                ASSERT_EQ(0, taps[j]->perf(e.q, 'a'));
                tapOut[j].insert(tapOut[j].end(), taps[j]->out[0].begin(), taps[j]->out[0].end());
            }
            for (int i = 0; i < kKsmps; i++)
                wr.in[0].v[i] = static_cast<MYFLT>(x(n * kKsmps + i));
            ASSERT_EQ(0, wr.perf(e.q, 'a'));
        }
    }
};

TEST(DelayLines, DelayrOutputsWhatDelaywWroteTheLineLengthAgo)
{
    Env e;
    Line line(e, 0.02f);
    line.play(8, [](int t) { return impulse(t) + 0.5 * impulse(t - 13); });
    // The impulses at 0 and 13 come out at 20 and 33. The 64 samples pass through the 20-sample
    // line more than three times, so one that was not overwritten would show again at 40.
    for (int t = 0; t < 64; t++)
        ASSERT_EQ(static_cast<MYFLT>(impulse(t - 20) + 0.5 * impulse(t - 33)), line.lineOut[t]) << t;
    // delayw has taken the line off the pending list.
    EXPECT_EQ(0, e.q->pendingDelayrCount);

    Env shortLine;
    // Five samples against a period of 8: delayr outputs a whole period before delayw writes, so
    // the line must hold at least that much.
    Op rd(shortLine, "delayr", 1, {k(0.005f), k(0)});
    EndNote end{shortLine};
    EXPECT_NE(0, rd.init(shortLine.q)) << "shorter than one period";
    EXPECT_EQ("INIT: illegal delay time", shortLine.errors.at(0));
}

// x(t) = 0.01 t^2 - 0.3 t + 2 at the sample times; taps read it between
// samples.
double quad(double t) { return t < 0 ? 0.0 : 0.01 * t * t - 0.3 * t + 2; }
// A straight line is reproduced by linear interpolation, so errors here point to a wrong read
// position. The value 1 at t = 0 marks the start.
double ramp(double t) { return t < 0 ? 0.0 : 0.5 * t + 1; }

TEST(DelayLines, TapsReadTheLineAtTheirDelay)
{
    Env e;
    sigtest::Arg varying = sig(kKsmps);
    Line line(e, 0.05f,
              {{"deltap", k(0.013f)},     // 13 samples
               {"deltapn", k(13.7f)},     // samples, truncated
               {"deltapi", k(0.0125f)},   // halfway between 12 and 13
               {"deltap3", k(0.0125f)},
               {"deltapi", varying},      // a delay per sample
               {"deltapx", sig(kKsmps, 0.0175f)},
               {"deltap", k(0.003f)}});   // shorter than the period
    // Gives tap 4, the deltapi with the audio-rate delay, 10 samples at j = 0 rising by a quarter
    // to 11.75 at j = 7. The index must follow the list above.
    for (int j = 0; j < kKsmps; j++)
        line.taps[4]->in[0].v[j] = 0.010f + 0.00025f * j;
    line.play(12, [](int t) { return ramp(t); });
    // The first line is already claimed by its delayw, so these taps can attach only to the new
    // one.
    Line cubic(e, 0.05f, {{"deltap3", k(0.0125f)}, {"deltapn", sig(kKsmps, 7.0f)}});
    cubic.play(12, [](int t) { return quad(t); });
    // By sample 40 the longest of the ordinary delays, 17.5, reads well past the start, where the
    // jump from 0 would upset interpolation.
    for (int t = 40; t < 96; t++) {
        int j = t % kKsmps;
        EXPECT_FLOAT_EQ(ramp(t - 13), line.tapOut[0][t]) << "deltap " << t;
        EXPECT_FLOAT_EQ(ramp(t - 13), line.tapOut[1][t]) << "deltapn " << t;
        EXPECT_NEAR(ramp(t - 12.5), line.tapOut[2][t], 1e-4) << "deltapi " << t;
        EXPECT_NEAR(ramp(t - 12.5), line.tapOut[3][t], 1e-4) << "deltap3 " << t;
        EXPECT_NEAR(ramp(t - (10 + 0.25 * j)), line.tapOut[4][t], 1e-3) << "deltapi a " << t;
        EXPECT_NEAR(ramp(t - 17.5), line.tapOut[5][t], 1e-4) << "deltapx " << t;
        // Samples of this period that delayw has not written yet are the
        // ones the line held a line length earlier.
        double shortWant = j < 3 ? ramp(t - 3) : ramp(t - 3 - 50);
        // With a delay of 3, j = 2 reads the last sample of the previous period. j = 5 wants
        // sample 2 of this period, not yet written, and gets the one from 50 samples before it.
        EXPECT_FLOAT_EQ(shortWant, line.tapOut[6][t]) << "short deltap " << t;
        EXPECT_NEAR(quad(t - 12.5), cubic.tapOut[0][t], 1e-3) << "deltap3 is exact for quadratics";
        // With a delay of 7, only j = 7 reaches into the current period.
        EXPECT_FLOAT_EQ(j < 7 ? quad(t - 7) : quad(t - 7 - 50), cubic.tapOut[1][t]) << "deltapn a " << t;
    }
}

TEST(DelayLines, WindowedTapsInterpolateASmoothSignal)
{
    struct Case {
        MYFLT window;
        int points;
    };
    // 40 Hz at sr 1000 is 25 samples a cycle, slow enough for four points to follow closely.
    auto wave = [](double t) { return t < 0 ? 0.0 : std::sin(2 * M_PI * 40 * t / 1000); };
    // The sizes fit rounding to the nearest multiple of 4, held between 4 and 1024: 5 gives 4 and
    // 6 gives 8. The last two values do not fit an int, so the limit has to apply before the
    // conversion.
    for (Case c : {Case{0, 4}, Case{1, 4}, Case{5, 4}, Case{6, 8}, Case{16, 16}, Case{2000, 1024},
                   Case{2147483647.0f, 1024}, Case{1e30f, 1024}}) {
        Env e;
        Op rd(e, "delayr", 1, {k(2.0f), k(0)});
        ASSERT_EQ(0, rd.init(e.q));
        // 625.3 samples, so the tap has to interpolate at a fraction that is not a half.
        Op tap(e, "deltapx", 1, {sig(kKsmps, 0.6253f), k(c.window), k(0)});
        ASSERT_EQ(0, tap.init(e.q));
        Op wr(e, "delayw", 0, {sig(kKsmps)});
        EndNote end{e};
        ASSERT_EQ(0, wr.init(e.q));
        EXPECT_EQ(c.points, tap.as<DeltapxState>().wsize) << c.window;
        // The large windows are checked for their size alone.
        if (c.points > 16)
            continue;
        for (int n = 0; n < 150; n++) {
            ASSERT_EQ(0, rd.perf(e.q, 'a'));
            ASSERT_EQ(0, tap.perf(e.q, 'a'));
            for (int i = 0; i < kKsmps; i++)
                wr.in[0].v[i] = static_cast<MYFLT>(wave(n * kKsmps + i));
            ASSERT_EQ(0, wr.perf(e.q, 'a'));
            // From period 100 the tap reads from about sample 800 - 625.3 = 174.7 on, clear of the
            // signal's start.
            if (n < 100)
                continue;
            for (int i = 0; i < kKsmps; i++) {
                double want = wave(n * kKsmps + i - 625.3);
                ASSERT_NEAR(want, tap.out[0][i], c.points == 4 ? 2e-3 : 2e-2) << c.window << " at " << n;
            }
        }
    }
}

TEST(DelayLines, DeltapxwAddsIntoTheLine)
{
    Env e;
    Op rd(e, "delayr", 1, {k(0.05f), k(0)});
    ASSERT_EQ(0, rd.init(e.q));
    // The inputs are the signal, its delay, the window size and the line number.
    Op add(e, "deltapxw", 0, {sig(kKsmps), sig(kKsmps, 0.0103f), k(4), k(0)});
    ASSERT_EQ(0, add.init(e.q));
    Op wr(e, "delayw", 0, {sig(kKsmps)});
    EndNote end{e};
    ASSERT_EQ(0, wr.init(e.q));
    std::vector<MYFLT> out;
    for (int n = 0; n < 10; n++) {
        ASSERT_EQ(0, rd.perf(e.q, 'a'));
        out.insert(out.end(), rd.out[0].begin(), rd.out[0].end());
        // Refilled each period so that the impulse of period 3 goes in once.
        add.in[0].v.assign(kKsmps, 0.0f);
        if (n == 3)
            add.in[0].v[2] = 1;  // at sample 26, 10.3 samples back
        // Must run between delayr and delayw, while the line's position still belongs to this
        // period.
        ASSERT_EQ(0, add.perf(e.q, 'a'));
        ASSERT_EQ(0, wr.perf(e.q, 'a'));
    }
    // Written 10.3 samples before sample 26 into a 50-sample line, it comes
    // out 50 samples after that place, spread over four points summing to 1.
    double sum = 0;
    for (size_t t = 0; t < out.size(); t++) {
        if (out[t] != 0.0f) {
            // The place is 26 - 10.3 = 15.7, which comes out at 65.7: two points on either side
            // are 64 to 67. Outside them the output must be exactly 0.
            EXPECT_GE(t, 64u);
            EXPECT_LE(t, 67u);
        }
        sum += out[t];
    }
    EXPECT_NEAR(1.0, sum, 1e-6);
}

TEST(DelayLines, TapsAndWritersFindTheirPendingLine)
{
    Env e;
    Op first(e, "delayr", 2, {k(0.01f), k(0)});
    Op second(e, "delayr", 2, {k(0.03f), k(0)});
    EndNote end{e};
    ASSERT_EQ(0, first.init(e.q));
    ASSERT_EQ(0, second.init(e.q));
    // The second output is the line's number, negative and counted in the order the lines were
    // made.
    EXPECT_EQ(-1.0f, first.out[1][0]);
    EXPECT_EQ(-2.0f, second.out[1][0]);

    struct Case {
        MYFLT number;
        DelayrState *line;  // null: error
        const char *error;
    };
    auto *a = &first.as<DelayrState>(), *b = &second.as<DelayrState>();
    // Zero means the newest line, a positive number counts back from it, and a negative one is the
    // number delayr gave out. With two lines, 1 is the first and 2 is out of range; 0.4 counts as
    // 0.
    const Case cases[] = {
        {0, b, nullptr}, {-1, a, nullptr}, {-2, b, nullptr}, {1, a, nullptr}, {0.4f, b, nullptr},
        {2, nullptr, "INIT: deltap: delayr index 2 is out of range"},
        {-3, nullptr, "INIT: deltap: delayr index -3 is out of range"},
    };
    for (const Case &c : cases) {
        e.errors.clear();
        Op tap(e, "deltapi", 1, {k(0.001f), k(c.number)});
        int r = tap.init(e.q);
        EXPECT_EQ(c.line, tap.as<DeltapState>().delayr) << c.number;
        if (c.error) {
            EXPECT_NE(0, r);
            ASSERT_EQ(1u, e.errors.size());
            EXPECT_EQ(c.error, e.errors[0]);
        }
    }
    // Writers pair with the lines in the order the lines were made.
    Op w1(e, "delayw", 0, {sig(kKsmps)}), w2(e, "delayw", 0, {sig(kKsmps)}), w3(e, "delayw", 0, {sig(kKsmps)});
    ASSERT_EQ(0, w1.init(e.q));
    ASSERT_EQ(0, w2.init(e.q));
    EXPECT_EQ(a, w1.as<DelaywState>().delayr);
    EXPECT_EQ(b, w2.as<DelaywState>().delayr);
    e.errors.clear();
    // Both lines are claimed by now. They still exist, but writers and taps search the pending
    // ones, so the third writer and the late tap fail alike.
    EXPECT_NE(0, w3.init(e.q));
    Op lost(e, "deltap", 1, {k(0.001f), k(0)});
    EXPECT_NE(0, lost.init(e.q));
    ASSERT_EQ(2u, e.errors.size());
    EXPECT_EQ("INIT: delayw: associated delayr not found", e.errors[0]);
    EXPECT_EQ("INIT: deltap: associated delayr not found", e.errors[1]);

    Op audioNumber(e, "delayr", 2, {k(0.01f), k(0)}, 3);
    e.errors.clear();
    EXPECT_NE(0, audioNumber.init(e.q));
    EXPECT_EQ("INIT: delayr: invalid outarg type", e.errors.at(0));
    // A refused delayr must leave nothing pending, or a later delayw could pair with it.
    EXPECT_EQ(0, e.q->pendingDelayrCount);
}

// perf is called with no init before it; each opcode has to notice the absent line and report once
// instead of reading through it.
TEST(DelayLines, RunningWithoutALineIsAPerformanceError)
{
    struct Case {
        const char *opcode;
        int outs;
        std::vector<sigtest::Arg> in;
        const char *error;
    };
    const Case cases[] = {
        {"delay", 1, {sig(kKsmps), k(0.01f), k(0)}, "PERF: delay: not initialised"},
        {"delayr", 1, {k(0.01f), k(0)}, "PERF: delayr: not initialised"},
        {"delayw", 0, {sig(kKsmps)}, "PERF: delayw: not initialised"},
        {"deltap", 1, {k(0.001f), k(0)}, "PERF: deltap: not initialised"},
        {"deltapi", 1, {k(0.001f), k(0)}, "PERF: deltapi: not initialised"},
        {"deltapn", 1, {k(1), k(0)}, "PERF: deltapn: not initialised"},
        {"deltap3", 1, {k(0.001f), k(0)}, "PERF: deltap3: not initialised"},
        {"deltapx", 1, {sig(kKsmps), k(4), k(0)}, "PERF: deltap: not initialised"},
        {"deltapxw", 0, {sig(kKsmps), sig(kKsmps), k(4), k(0)}, "PERF: deltap: not initialised"},
    };
    for (const Case &c : cases) {
        Env e;
        Op op(e, c.opcode, c.outs, c.in);
        EXPECT_NE(0, op.perf(e.q, 'a'));
        ASSERT_EQ(1u, e.errors.size()) << c.opcode;
        EXPECT_EQ(c.error, e.errors[0]);
    }
}

// kr has to agree with the other two: 1000 / 8 = 125.
const char *kHeader = "sr = 1000\nkr = 125\nksmps = 8\nnchnls = 1\n0dbfs = 1\n";

TEST(DelayLines, OrchestraEcho)
{
    // linseg holds 1 for 16 samples and then drops to 0. The direct sound at half level fills
    // samples 0 to 15, and the echo 50 to 65.
    sigtest::Render r(std::string(kHeader) +
                          "instr 1\nasig linseg 1, 0.016, 1, 0, 0\nadel delayr 0.05\ndelayw asig\n"
                          "out adel + asig * 0.5\nendin\n",
                      "i1 0 0.2\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 200u);
    for (int t : {0, 5, 15})  // two periods of 1, then 0
        EXPECT_NEAR(0.5, r.samples[t], 1e-6) << t;
    // 49 and 66 are the samples just outside the echo. 150 shows that it does not repeat, since
    // delayw is given the dry signal alone.
    for (int t : {20, 45, 49, 66, 150})
        EXPECT_NEAR(0.0, r.samples[t], 1e-6) << t;
    for (int t : {50, 55, 65})
        EXPECT_NEAR(1.0, r.samples[t], 1e-6) << t;
}

// A line whose note ended without a writer is not handed to a later one.
TEST(DelayLines, UnclaimedLineEndsWithItsNote)
{
    sigtest::Render r(std::string(kHeader) +
                          "instr 1\nadel delayr 0.05\nout adel\nendin\n"
                          "instr 2\nasig = 0\ndelayw asig\nendin\n",
                      "i1 0 0.1\ni2 0.5 0.1\ne\n");
    // Compiling succeeds because delayw looks for its line when the note starts, at 0.5, long
    // after the first note ended at 0.1.
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_NE(std::string::npos, r.messages.find("delayw: associated delayr not found")) << r.messages;
    EXPECT_EQ(0, r.q->pendingDelayrCount);
}

}  // namespace
