// Power followers, rate conversion, integration, differentiation and
// sample-and-hold against references computed here, sample by sample.
#include "opcodes/core/tests/signal_fixture.h"
#include "tests/support/orchestra_run.h"
#include "opcodes/core/sched_signal.h"
#include "engine/core/modules.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using sigtest::k;
using sigtest::Op;
using sigtest::sig;

// 8000 / 8 makes 1000 control periods a second. A period of 8 samples also makes 1.0 / kKsmps an
// exact binary fraction, so the reference ramps add no rounding of their own there.
constexpr double kSr = 8000.0;
constexpr int kKsmps = 8;

// Each Op built on an Env keeps a pointer to its note member, so the Env must be declared before
// the Op and outlive it.
struct Env : sigtest::Engine {
    Env() : sigtest::Engine(kSr, kKsmps) {}
};

// Both test signals take the absolute sample index, so they run on without a jump across period
// borders. A follower that loses its state between periods would then drift from the reference.
double x_at(int n) { return std::sin(n * 0.37) * 0.8 + 0.1 * std::cos(n * 1.9); }
double y_at(int n) { return 0.3 * std::sin(n * 0.11 + 0.5); }

// c1, c2 of the followers, from the float angle the engine holds.
void coefs(Env &e, double f, double *c1, double *c2)
{
    // b is at least 1, so the root is real and c2 lies between 0 and 1. Because c1 + c2 = 1, a
    // constant power passes with unity gain. The float tpidsr is widened only after it is read,
    // because the exact comparison in the rms test depends on using the engine's rounded angle.
    double b = 2.0 - std::cos(f * static_cast<double>(e.q->tpidsr));
    *c2 = b - std::sqrt(b * b - 1.0);
    *c1 = 1.0 - *c2;
}

// Writes the samples of one period into an audio input: period 2 gets f(16) to f(23). The values
// are replaced in place, because the opcode's data block already points at this vector's storage.
void fill(Op &op, int arg, int period, double (*f)(int))
{
    for (int i = 0; i < kKsmps; i++)
        op.in[arg].v[i] = static_cast<MYFLT>(f(period * kKsmps + i));
}

TEST(PowerFollowers, RmsFollowsPowerAndConstantConverges)
{
    Env e;
    double c1, c2;
    coefs(e, 20.0, &c1, &c2);
    // The inputs are the signal, the follower frequency and the skip-init flag. The final 0 is the
    // audio mask of the outputs: it overrides the default of 1, so output 0 counts as a control
    // variable.
    Op op(e, "rms", 1, {sig(kKsmps), k(20), k(0)}, 0);
    ASSERT_EQ(0, op.init(e.q));
    double q = 0;
    for (int p = 0; p < 50; p++) {
        fill(op, 0, p, x_at);
        ASSERT_EQ(0, op.perf(e.q, 'k'));
        for (int i = 0; i < kKsmps; i++) {
            // The round trip through MYFLT gives the reference the same rounded sample the opcode
            // reads. Without it the exact comparison below would fail.
            double x = static_cast<double>(static_cast<MYFLT>(x_at(p * kKsmps + i)));
            q = c1 * x * x + c2 * q;
        }
        // The opcode delivers one value per period, taken after the period's last sample. q stays
        // a mean square between periods; the root is applied to the output alone and never fed
        // back.
        ASSERT_EQ(static_cast<MYFLT>(std::sqrt(q)), op.out[0][0]) << "period " << p;
    }

    Env e2;
    // A constant -0.5 has power 0.25 and so an rms of 0.5, with the sign gone. 2000 periods are
    // 16000 samples, or two seconds, long enough for a 100 Hz follower to settle within 1e-4.
    Op c(e2, "rms", 1, {sig(kKsmps, -0.5f), k(100), k(0)}, 0);
    ASSERT_EQ(0, c.init(e2.q));
    std::vector<MYFLT> r = c.run(e2.q, 'k', 2000);
    EXPECT_NEAR(0.5, r.back(), 1e-4);
    EXPECT_LT(r.front(), r.back());
}

// With an input of 1 and a 10 Hz follower, 20 periods bring the rms to about 0.85. A kept estimate
// must rise further in the next period, while a cleared one restarts and reaches only about 0.25.
TEST(PowerFollowers, SkipInitKeepsPowerEstimate)
{
    Env e;
    Op op(e, "rms", 1, {sig(kKsmps, 1.0f), k(10), k(0)}, 0);
    ASSERT_EQ(0, op.init(e.q));
    MYFLT last = op.run(e.q, 'k', 20).back();
    op.in[2].v[0] = 1;  // tied note
    ASSERT_EQ(0, op.init(e.q));
    ASSERT_EQ(0, op.perf(e.q, 'k'));
    EXPECT_GT(op.out[0][0], last);
    op.in[2].v[0] = 0;
    ASSERT_EQ(0, op.init(e.q));
    ASSERT_EQ(0, op.perf(e.q, 'k'));
    // Input 2 is back at 0, so this init clears the power and one period of 8 samples cannot climb
    // back to the earlier level.
    EXPECT_LT(op.out[0][0], last);
}

// Reference of gain and balance: constant gain, or a ramp from the
// previous gain ending one step short of the new one.
void expect_gain_period(const std::vector<MYFLT> &out, const std::vector<MYFLT> &x, double g,
                        double &prvg, int period)
{
    // Going from gain 0 to 0.5 the step is 0.0625, so the samples are scaled by 0, 0.0625 and so
    // on up to 0.4375. The full 0.5 is first used by the next period's opening sample.
    double m = prvg, step = (g - prvg) * (1.0 / kKsmps);
    for (int i = 0; i < kKsmps; i++) {
        // An unchanged gain is multiplied in MYFLT, a ramp in double. The tolerance below covers
        // what rounding differences remain.
        double want = g == prvg ? static_cast<double>(x[i] * static_cast<MYFLT>(g)) : x[i] * m;
        ASSERT_NEAR(want, out[i], 1e-6) << "period " << period << " sample " << i;
        m += step;
    }
    // prvg is a reference into the caller, so the next call starts its ramp where this one was
    // heading.
    prvg = g;
}

TEST(PowerFollowers, GainRampsToWantedRms)
{
    Env e;
    double c1, c2;
    coefs(e, 10.0, &c1, &c2);
    Op op(e, "gain", 1, {sig(kKsmps), k(0.25f), k(10), k(0)});
    ASSERT_EQ(0, op.init(e.q));
    // A zero previous gain means the first period fades in from silence, whatever gain the first
    // power estimate asks for.
    double q = 0, prvg = 0;
    for (int p = 0; p < 40; p++) {
        fill(op, 0, p, x_at);
        ASSERT_EQ(0, op.perf(e.q, 'a'));
        for (int i = 0; i < kKsmps; i++) {
            double x = op.in[0].v[i];
            q = c1 * x * x + c2 * q;
        }
        // The gain is computed once per period, after all 8 samples have entered the power. Zero
        // power would divide by zero, so the wanted rms itself serves as the gain.
        double g = q > 0 ? 0.25 / std::sqrt(q) : 0.25;
        expect_gain_period(op.out[0], op.in[0].v, g, prvg, p);
    }
}

TEST(PowerFollowers, GainOnSilenceUsesWantedRms)
{
    Env e;
    Op op(e, "gain", 1, {sig(kKsmps, 0.0f), k(0.5f), k(10), k(0)});
    ASSERT_EQ(0, op.init(e.q));
    ASSERT_EQ(0, op.perf(e.q, 'a'));
    // Silent input: the gain became the wanted rms, so the next period's
    // ramp starts there.
    op.in[0].v.assign(kKsmps, 0.5f);
    ASSERT_EQ(0, op.perf(e.q, 'a'));
    // The first sample still uses the starting gain before any step is added: 0.5 in times 0.5
    // gain is exactly 0.25.
    EXPECT_EQ(0.25f, op.out[0][0]);
    // Wanted rms 0 on silence: g = previous gain 0, output exactly zero.
    Env e2;
    Op z(e2, "gain", 1, {sig(kKsmps, 0.0f), k(0), k(10), k(0)});
    ASSERT_EQ(0, z.init(e2.q));
    for (MYFLT v : z.run(e2.q, 'a', 3))
        EXPECT_EQ(0.0f, v);
}

TEST(PowerFollowers, BalanceMatchesComparator)
{
    Env e;
    double c1, c2;
    // One pair of coefficients serves both followers, as the opcode has a single frequency input
    // for signal and comparator.
    coefs(e, 10.0, &c1, &c2);
    Op op(e, "balance", 1, {sig(kKsmps), sig(kKsmps), k(10), k(0)});
    ASSERT_EQ(0, op.init(e.q));
    double q = 0, r = 0, prvg = 0;
    for (int p = 0; p < 40; p++) {
        fill(op, 0, p, x_at);
        fill(op, 1, p, y_at);
        ASSERT_EQ(0, op.perf(e.q, 'a'));
        for (int i = 0; i < kKsmps; i++) {
            double x = op.in[0].v[i], y = op.in[1].v[i];
            q = c1 * x * x + c2 * q;
            r = c1 * y * y + c2 * r;
        }
        // The ratio is taken between powers, so a single root yields the rms ratio. When the input
        // has no power, the comparator's own rms becomes the gain.
        double g = q != 0 ? std::sqrt(r / q) : std::sqrt(r);
        expect_gain_period(op.out[0], op.in[0].v, g, prvg, p);
    }
}

TEST(RateConversion, DownsampWindows)
{
    struct Case {
        MYFLT ilen;
        double want;  // from input samples 1..8
    };
    // The window is truncated to whole samples, and anything up to 1, negatives included, returns
    // the first sample. 3 averages 1, 2, 3 to 2; 5.9 counts as 5 and averages 1 to 5 to 3; 8
    // covers the full period and gives 4.5.
    const Case cases[] = {{0, 1}, {1, 1}, {-3, 1}, {3, 2}, {8, 4.5}, {5.9f, 3}};
    for (const Case &c : cases) {
        Env e;
        Op op(e, "downsamp", 1, {sig(kKsmps), k(c.ilen)}, 0);
        for (int i = 0; i < kKsmps; i++)
            op.in[0].v[i] = static_cast<MYFLT>(i + 1);
        ASSERT_EQ(0, op.init(e.q)) << c.ilen;
        ASSERT_EQ(0, op.perf(e.q, 'k'));
        EXPECT_FLOAT_EQ(static_cast<MYFLT>(c.want), op.out[0][0]) << c.ilen;
    }
    Env e;
    // A window of 9 samples cannot be filled from a period of 8, so init must fail with a single
    // message.
    Op op(e, "downsamp", 1, {sig(kKsmps), k(kKsmps + 1)}, 0);
    EXPECT_NE(0, op.init(e.q));
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("INIT: ilen > ksmps", e.errors[0]);
}

TEST(RateConversion, UpsampHoldsAndInterpRamps)
{
    Env e;
    // upsamp is performed straight from its zeroed block without an init call, so its routine must
    // not rely on prepared state.
    Op up(e, "upsamp", 1, {k(0.75f)});
    ASSERT_EQ(0, up.perf(e.q, 'a'));
    for (MYFLT v : up.out[0])
        EXPECT_EQ(0.75f, v);

    struct Case {
        const char *name;
        MYFLT mode;
        bool flat;
    };
    // Mode 1 makes the first period flat by starting from the current input instead of 0. The a.k
    // row has no mode argument and must behave like interp in mode 0.
    for (Case c : {Case{"interp", 0, false}, Case{"interp", 1, true}, Case{"a.k", 0, false}}) {
        Env e2;
        std::vector<sigtest::Arg> args = {k(2)};
        if (c.name[0] == 'i')
            args = {k(2), k(0), k(c.mode)};
        Op op(e2, c.name, 1, args);
        ASSERT_EQ(0, op.init(e2.q));
        ASSERT_EQ(0, op.perf(e2.q, 'a'));
        // From 0 to 2 the step is 0.25. It is added before each comparison, so the samples run
        // 0.25, 0.5 up to 2: unlike the gain ramp, this one reaches its target within the period.
        // Using the engine's own float reciprocal allows exact comparison.
        MYFLT v = c.flat ? 2.0f : 0.0f, step = (2.0f - v) * e2.q->ksmpsReciprocal;
        for (int i = 0; i < kKsmps; i++) {
            v += step;
            EXPECT_EQ(v, op.out[0][i]) << c.name << c.mode << " " << i;
        }
        op.in[0].v[0] = -1;  // the next period ramps from where this one ended
        ASSERT_EQ(0, op.perf(e2.q, 'a'));
        // The move from 2 to -1 has a step of -0.375, so the first sample is 1.625 and the last is
        // -1. Both modes agree here, since mode 1 affects only the first period.
        EXPECT_NEAR(2.0 - 3.0 / kKsmps, op.out[0][0], 1e-6);
        EXPECT_NEAR(-1.0, op.out[0][kKsmps - 1], 1e-6);
    }
}

TEST(IntegDiff, ControlAndAudioRates)
{
    Env e;
    Op ki(e, "integ", 1, {k(1), k(0)}, 0);
    ASSERT_EQ(0, ki.init(e.q));
    // The sum includes the current input, so a constant 1 yields 1 in the first period, not 0.
    EXPECT_EQ((std::vector<MYFLT>{1, 2, 3, 4}), ki.run(e.q, 'k', 4));

    Op kd(e, "diff", 1, {k(0), k(0)}, 0);
    ASSERT_EQ(0, kd.init(e.q));
    // The feed sets the input before each period: 0, 1, 4, 9. The first difference is taken
    // against an initial 0, which gives 0, 1, 3, 5.
    std::vector<MYFLT> d = kd.run(e.q, 'k', 4, [&](int n) { kd.in[0].v[0] = static_cast<MYFLT>(n * n); });
    EXPECT_EQ((std::vector<MYFLT>{0, 1, 3, 5}), d);

    Op ai(e, "integ", 1, {sig(kKsmps), k(0)});
    Op ad(e, "diff", 1, {sig(kKsmps), k(0)});
    ASSERT_EQ(0, ai.init(e.q));
    ASSERT_EQ(0, ad.init(e.q));
    // Both references stay in MYFLT because the comparisons are exact; a double sum would round
    // differently. They live outside the period loop, so a reset at a period border would show.
    MYFLT s = 0, prev = 0;
    for (int p = 0; p < 3; p++) {
        fill(ai, 0, p, x_at);
        fill(ad, 0, p, x_at);
        ASSERT_EQ(0, ai.perf(e.q, 'a'));
        ASSERT_EQ(0, ad.perf(e.q, 'a'));
        for (int i = 0; i < kKsmps; i++) {
            MYFLT x = ai.in[0].v[i];
            s = x + s;
            EXPECT_EQ(s, ai.out[0][i]);
            EXPECT_EQ(x - prev, ad.out[0][i]);
            prev = x;
        }
    }
    // A tied note keeps the integral.
    ai.in[1].v[0] = 1;
    ASSERT_EQ(0, ai.init(e.q));
    std::fill(ai.in[0].v.begin(), ai.in[0].v.end(), 0.0f);
    ASSERT_EQ(0, ai.perf(e.q, 'a'));
    // With the input at zero, the first sample can equal s only if the second init left the
    // accumulated sum alone.
    EXPECT_EQ(s, ai.out[0][0]);
}

TEST(Samphold, GatesAtEveryRate)
{
    Env e;
    // Control gate 0 holds the initial value for the whole note.
    Op hold(e, "samphold", 1, {sig(kKsmps, 3.0f), k(0), k(7), k(0)});
    ASSERT_EQ(0, hold.init(e.q));
    for (MYFLT v : hold.run(e.q, 'a', 3))
        EXPECT_EQ(7.0f, v);
    // Control gate open: the block passes, the last sample is held.
    hold.in[1].v[0] = 1;
    fill(hold, 0, 0, x_at);
    ASSERT_EQ(0, hold.perf(e.q, 'a'));
    EXPECT_EQ(hold.in[0].v, hold.out[0]);
    hold.in[1].v[0] = 0;
    ASSERT_EQ(0, hold.perf(e.q, 'a'));
    // The input still holds the whole block from the open period, but with the gate shut only its
    // last sample, index 7, may appear.
    for (MYFLT v : hold.out[0])
        EXPECT_EQ(hold.in[0].v[kKsmps - 1], v);

    // Audio gate: per-sample hold.
    Op ag(e, "samphold", 1, {sig(kKsmps), sig(kKsmps), k(-1), k(0)});
    ASSERT_EQ(0, ag.init(e.q));
    for (int i = 0; i < kKsmps; i++) {
        ag.in[0].v[i] = static_cast<MYFLT>(i + 10);
        ag.in[1].v[i] = (i == 2 || i == 5) ? 1.0f : 0.0f;
    }
    ASSERT_EQ(0, ag.perf(e.q, 'a'));
    // Inputs are 10 to 17 and the gate opens at samples 2 and 5. The initial -1 lasts until 12 is
    // taken, which then holds until 15 replaces it.
    EXPECT_EQ((std::vector<MYFLT>{-1, -1, 12, 12, 12, 15, 15, 15}), ag.out[0]);

    // Control rate.
    Op kh(e, "samphold", 1, {k(4), k(0), k(2), k(0)}, 0);
    ASSERT_EQ(0, kh.init(e.q));
    // The inputs are 4, 5, 6, 7 and the gate is 1 in the third period alone, so the initial 2
    // lasts two periods and 6 is held after that.
    std::vector<MYFLT> r = kh.run(e.q, 'k', 4, [&](int n) {
        kh.in[0].v[0] = static_cast<MYFLT>(n + 4);
        kh.in[1].v[0] = n == 2 ? 1.0f : 0.0f;
    });
    EXPECT_EQ((std::vector<MYFLT>{2, 2, 6, 6}), r);
}

TEST(SignalUtilities, OrchestraUsesEveryRow)
{
    // "a = k" and a(k) compile to the conversion rows; downsamp with a
    // window longer than the period stops the note at init.
    orchestratest::Performance p(
        "instr 1\n"
        "k1 line 0, p3, 1\n"
        "a1 = k1\n"
        "a2 = a(k1)\n"
        "a3 interp k1, 0, 1\n"
        "k2 rms a1\n"
        "a4 gain a2, k2\n"
        "a5 balance a3, a1\n"
        "k3 downsamp a4, 4\n"
        "a6 integ a5\n"
        "k4 diff k3\n"
        "a7 samphold a6, k4\n"
        "k5 samphold k2, 1\n"
        "out a7 + a6\n"
        "endin\n"
        "instr 2\n"
        "a0 upsamp 1\n"
        "k1 downsamp a0, 11\n"
        "endin\n",
        "i1 0 0.1\ni2 0 0.1\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    // Periods were still rendered although the note of instrument 2 fails at init: the error ends
    // that note, not the performance.
    EXPECT_GT(p.periods, 0);
    EXPECT_EQ(1u, p.count("ilen > ksmps")) << p.messages;
}

}  // namespace

namespace {

// Instruments 2 and 3 report their start: "go <p4> at <time>".
constexpr const char *kReporter =
    "instr 2, 3\n"
    "it times\n"
    "prints \"go %.0f at %.2f in %.0f\\n\", p4, it, p1\n"
    "endin\n";

TEST(Scheduling, ScheduleStartsNowLaterAndRounds)
{
    orchestratest::Performance p(std::string("instr 1\n"
                                             "schedule 2, 0, 0.05, 7\n"
                                             "schedule 2, 0.5, 0.05, 8\n"
                                             "schedule 2.6, 0, 0.05, 9\n"
                                             "endin\n") + kReporter,
                                 "i1 0.2 1\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    // p4 tags each event so the messages can be told apart. Start times count from the scheduling
    // note at 0.2 s, so a delay of 0.5 gives 0.70, and instrument 2.6 must round to 3 rather than
    // truncate to 2.
    EXPECT_EQ(1u, p.count("go 7 at 0.20 in 2")) << p.messages;
    EXPECT_EQ(1u, p.count("go 8 at 0.70 in 2")) << p.messages;
    EXPECT_EQ(1u, p.count("go 9 at 0.20 in 3")) << p.messages;
}

// The scheduled duration here is 0. That brings the warning, yet the note must still start.
TEST(Scheduling, ScheduleInMidiModeWarnsAndStarts)
{
    orchestratest::Performance p(std::string("instr 1\n"
                                             "schedule 2, 0, 0, 1\n"
                                             "endin\n") + kReporter,
                                 "i1 0 0.1\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(1u, p.count("schedule in MIDI mode is not implemented correctly, do not use it\n"))
        << p.messages;
    EXPECT_EQ(1u, p.count("go 1 at 0.00 in 2")) << p.messages;
}

TEST(Scheduling, NotesStartingThemselvesAtOnceNestOnlySoDeep)
{
    // a chain that counts down ends by itself
    orchestratest::Performance chain("instr 1\nif p4 > 0 then\nschedule 1, 0, 0.01, p4 - 1\n"
                                     "else\nprints \"bottom\\n\"\nendif\nendin\n",
                                     "i1 0 0.01 300\n");
    ASSERT_EQ(0, chain.compileResult) << chain.messages;
    // p4 counts from 300 down to 0, so 300 notes are started from within one another. That stays
    // below the limit of 500, and the chain reaches its end without a message.
    EXPECT_EQ(1u, chain.count("bottom")) << chain.messages;
    EXPECT_EQ(0u, chain.count("nested")) << chain.messages;
    // one that never ends is cut off, once, and the performance goes on
    orchestratest::Performance endless("instr 1\nschedule 1, 0, 0.01\nendin\n", "i1 0 0.01\n");
    ASSERT_EQ(0, endless.compileResult) << endless.messages;
    // One message is enough: the note whose event is dropped starts no successor, so nothing is
    // left to hit the limit again.
    EXPECT_EQ(1u, endless.count("schedule event ignored. instr 1 started from notes nested over "
                                "500 deep"))
        << endless.messages;
}

TEST(Scheduling, UndefinedInstrumentIsInitError)
{
    for (const char *call : {"schedule 9, 0, 1", "schedule \"nosuch\", 0, 1"}) {
        orchestratest::Performance p(std::string("instr 1\n") + call + "\nendin\n" + kReporter,
                                     "i1 0 0.1\n");
        // Compilation succeeds for the unknown number and for the unknown name alike. The error
        // belongs to the init of the note that makes the call.
        ASSERT_EQ(0, p.compileResult) << p.messages;
        EXPECT_EQ(1u, p.count("Instrument not defined")) << call << p.messages;
    }
}

TEST(Scheduling, SchedwhenWaitsForTrigger)
{
    // The trigger rises in the 10th period of a note at 1 s; when 0.5 puts
    // the new note at 1.5 s.
    orchestratest::Performance p(std::string("instr 1\n"
                                             "kt timeinstk\n"
                                             "ktrig = (kt >= 10 ? 1 : 0)\n"
                                             "schedwhen ktrig, 2, 0.5, 0.05, 4\n"
                                             "endin\n") + kReporter,
                                 "i1 1 1\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    // The delay counts from the start of the calling note, 1 + 0.5, and not from the moment of the
    // trigger, which would print a later time.
    EXPECT_EQ(1u, p.count("go 4 at 1.50 in 2")) << p.messages;
    // The trigger stays at 1 for the rest of the note, so this shorter pattern checks that no
    // second event follows.
    EXPECT_EQ(1u, p.count("go 4")) << p.messages;
}

TEST(Scheduling, SchedkwhenIntervalCountAndWhen)
{
    {
        // Interval 0.1 s at kr 100 with a trigger held at 1: one event every
        // 10 periods over one second.
        orchestratest::Performance p(std::string("instr 1\n"
                                                 "schedkwhen 1, 0.1, 0, 2, 0, 0.01, 1\n"
                                                 "endin\n") + kReporter,
                                     "i1 0 1\n");
        ASSERT_EQ(0, p.compileResult) << p.messages;
        EXPECT_EQ(10u, p.count("go 1")) << p.messages;
    }
    {
        // At most two notes at once.
        orchestratest::Performance p(std::string("instr 1\n"
                                                 "schedkwhen 1, 0, 2, 2, 0, 5, 2\n"
                                                 "endin\n") + kReporter,
                                     "i1 0 0.5\n");
        ASSERT_EQ(0, p.compileResult) << p.messages;
        // The trigger is held and the interval is 0, so only the limit stops further events. Each
        // note lasts 5 s against a caller of 0.5 s, so neither ends in time to make room for a
        // third.
        EXPECT_EQ(2u, p.count("go 2")) << p.messages;
    }
    {
        orchestratest::Performance p(std::string("instr 1\n"
                                                 "schedkwhen 1, 1, 0, 2, -1, 0.01, 3\n"
                                                 "schedkwhen 1, 1, 1, 9, 0, 0.01, 3\n"
                                                 "endin\n") + kReporter,
                                     "i1 0.3 0.05\n");
        ASSERT_EQ(0, p.compileResult) << p.messages;
        EXPECT_EQ(1u, p.count("schedkwhen warning: negative kwhen reset to zero")) << p.messages;
        // The pattern stops after one decimal, so a start one period late, printed as 0.31, still
        // matches.
        EXPECT_EQ(1u, p.count("go 3 at 0.3")) << p.messages;  // queued for the next period
        EXPECT_LE(1u, p.count("schedkwhen ignored. Instrument 9 undefined")) << p.messages;
    }
}

}  // namespace

namespace {

TEST(ScoreControl, ScorelineStartsEveryStatement)
{
    QUAREL *q = quarelCreate(nullptr);
    std::string messages;
    // The host data must be set before messages arrive, because the callback dereferences it
    // without a check. The string also has to exist until the engine is destroyed.
    quarelSetHostData(q, &messages);
    quarelSetMessageCallback(q, [](QUAREL *e, int, const char *f, va_list a) {
        char text[4096];
        std::vsnprintf(text, sizeof text, f, a);
        *static_cast<std::string *>(quarelGetHostData(e)) += text;
    });
    // The module table is not on the main table: run its routines on a
    // compiled engine the way the instrument's chains would.
    std::string orc = std::string(orchestratest::kHeader) + kReporter;
    const char *argv[] = {"quarel", "-n", "-d"};
    // The score contains no note, so every "go" message must come from the scoreline calls below.
    ASSERT_EQ(0, quarelCompileFromStrings(q, orc.c_str(), "f0 1\n", 3,
                                          const_cast<char **>(argv)))
        << messages;
    // Mirrors the data block the routines expect: the header first, then one pointer per argument
    // in order. The text travels as a MYFLT pointer although it addresses characters.
    struct Block {
        OpcodeInstanceHeader h;
        MYFLT *text, *trigger;
    };
    char two[] = "i2 0 0.05 5\ni2 0.2 0.05 6\n";
    char one[] = "i3 0 0.05 7\n";
    MYFLT on = 1, off = 0;
    Block bi{{}, reinterpret_cast<MYFLT *>(two), nullptr};
    Block bk{{}, reinterpret_cast<MYFLT *>(one), &off};
    // The routines are called by row index below, so the names are checked first; a reordered
    // table stops here instead of running the wrong routine.
    ASSERT_STREQ("scoreline_i", scoreline_rows[0].name);
    ASSERT_STREQ("scoreline", scoreline_rows[1].name);
    ASSERT_EQ(0, scoreline_rows[0].initRoutine(q, &bi));
    ASSERT_EQ(0, scoreline_rows[1].controlRoutine(q, &bk));  // trigger 0: nothing
    bk.trigger = &on;
    // The loop condition performs a period before the body runs, so the trigger fires after the
    // second period, and once only. 100 periods at kr 100 cover one second, enough for the note at
    // 0.2 s.
    for (int n = 0; n < 100 && quarelPerformKsmps(q) == 0; n++) {
        if (n == 1)
            ASSERT_EQ(0, scoreline_rows[1].controlRoutine(q, &bk));
    }
    EXPECT_NE(std::string::npos, messages.find("go 5 at 0.0")) << messages;
    EXPECT_NE(std::string::npos, messages.find("go 6 at 0.2")) << messages;
    EXPECT_NE(std::string::npos, messages.find("go 7 at 0.0")) << messages;
    // The first and last occurrence coincide, so the note started exactly once and the call with
    // trigger 0 left nothing behind.
    EXPECT_EQ(messages.find("go 7"), messages.rfind("go 7")) << messages;
    quarelDestroy(q);
}

}  // namespace

// The score-control opcodes come from their static module, so an orchestra
// can name them.
TEST(ScoreControl, ScorelineStartsANoteFromTheOrchestra)
{
    orchestratest::Performance run(R"(
instr 1
 scoreline_i {{i 2 0 0.01}}
endin
instr 2
 prints "two ran\n"
endin
)",
                                   "i1 0 0.01\ne 0.1\n");
    ASSERT_EQ(0, run.compileResult) << run.messages;
    // The score itself starts instrument 1 alone, so this text can only come from the note written
    // inside the scoreline_i string.
    EXPECT_EQ(1u, run.count("two ran")) << run.messages;
}

// The static-module entry hands over the whole score-control table, and
// pre-compilation registers every row of it.
TEST(ScoreControl, ModuleEntryRegistersEveryRow)
{
    OpcodeEntry *rows = nullptr;
    // The entry is called without an engine, so it must fill in the table pointer without touching
    // one. Its result is a size in bytes, not a number of rows.
    long size = scoreline_localops_init(nullptr, &rows);
    ASSERT_EQ(scoreline_rows, rows);
    EXPECT_EQ(static_cast<long>(4 * sizeof(OpcodeEntry)), size);
    QUAREL *q = quarelCreate(nullptr);
    ASSERT_EQ(0, quarelPreCompile(q));
    // Scan the rows: before the first compile the module rows start at row
    // 0, which no name look-up returns.
    for (const char *name : {"scoreline_i", "scoreline", "setscorepos", "rewindscore"}) {
        int found = 0;
        // The null checks cover an engine with no table and rows without a name. Counting matches
        // instead of stopping at the first one also catches a row registered twice.
        for (const OpcodeEntry *e = q->opcodeEntries; e && e < q->opcodeEntriesEnd; e++)
            found += e->name && std::string(e->name) == name;
        EXPECT_EQ(1, found) << name;
    }
    quarelDestroy(q);
}
