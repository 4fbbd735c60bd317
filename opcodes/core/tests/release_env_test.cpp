// Release and ADSR envelopes at kr 100 (ksmps 4, sr 400): one period is
// 10 ms, so breakpoint times map to whole periods.
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/core/release_env.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using sigtest::k;
using sigtest::Op;

// Sample s of an audio-rate run lies s / 4 periods into the note, which is how the tests compare
// both rates with one curve.
constexpr int kKsmps = 4;

// Each test case builds its own engine: `releasing` stays set once a note-off has been played, and
// the release time left by one opcode would carry over to the next.
struct Env : sigtest::Engine {
    Env() : sigtest::Engine(400.0, kKsmps) {}
};

std::vector<sigtest::Arg> args(std::vector<MYFLT> v)
{
    std::vector<sigtest::Arg> a;
    for (MYFLT x : v)
        a.push_back(k(x));
    return a;
}

// Runs `periods` periods at rate 'k' or 'a', releasing the note before
// period `releaseAt` (-1: never).
std::vector<MYFLT> play(Env &e, Op &op, char rate, int periods, int releaseAt)
{
    // The flag is set once and not cleared, so the note stays released for the rest of the run.
    // The opcode must already be initialised, as this helper calls `perf` only through `run`.
    return op.run(e.q, rate, periods, [&](int n) {
        if (n == releaseAt)
            e.note.releasing = 1;
    });
}

// `got` has one value per period at rate 'k' but kKsmps per period at rate 'a', so the index
// handed to `want` is a period or a sample, and the caller has to scale it.
void expect_curve(const std::vector<MYFLT> &got, const std::function<double(int)> &want,
                  const std::string &what, double tol = 1e-5)
{
    for (size_t n = 0; n < got.size(); n++) {
        double w = want(static_cast<int>(n));
        // The tolerance is relative for values above 1 and absolute below. A purely relative one
        // would be zero where the curve reaches 0 and would fail on any rounding.
        ASSERT_NEAR(w, got[n], tol * std::max(1.0, std::fabs(w))) << what << " at " << n;
    }
}

TEST(ReleaseEnvelopes, LinsegrHoldsBeforeItsLastSegmentAndReleasesOnNoteOff)
{
    // `want` takes a fractional time, so one formula serves both rates: audio sample 2 is t = 0.5
    // and has to give 0.05 during the rise, which checks the ramp inside a period too.
    struct Case {
        int releaseAt;                       // period of the note-off
        std::function<double(double)> want;  // value at time t in periods
    };
    const Case cases[] = {
        // rises to 1 in 10 periods, holds, falls to 0 in 50 after the note-off
        {30, [](double t) { return t <= 10 ? t / 10 : t <= 30 ? 1.0 : std::max(0.0, 1 - (t - 30) / 50); }},
        // released during the rise: falls from where it was
        {5, [](double t) { return t <= 5 ? t / 10 : std::max(0.0, 0.5 - 0.5 * (t - 5) / 50); }},
    };
    for (const Case &c : cases) {
        for (char rate : {'k', 'a'}) {
            Env e;
            Op op(e, "linsegr", 1, args({0, 0.1f, 1, 0.5f, 0}));
            ASSERT_EQ(0, op.init(e.q));
            // The last segment of 0.5 s at 100 periods a second makes 50 periods.
            EXPECT_EQ(50, e.note.releaseTime) << "the note is lengthened by the release";
            // The releases end at periods 80 and 55, so 120 periods also cover the stretch in
            // which the final 0 has to hold.
            std::vector<MYFLT> out = play(e, op, rate, 120, c.releaseAt);
            if (rate == 'k')
                expect_curve(out, [&](int n) { return c.want(n); }, "linsegr k");
            else
                expect_curve(out, [&](int s) { return c.want(s / double(kKsmps)); }, "linsegr a");
        }
    }
}

TEST(ReleaseEnvelopes, ReleaseTimeIsOnlyRaisedAndExpsegrStretchesOverIt)
{
    // Both opcodes share one note here, so the request for 80 periods has to survive two inits
    // that need just 50 each.
    Env e;
    e.note.releaseTime = 80;  // another opcode asked for more
    Op lin(e, "linsegr", 1, args({0, 0.1f, 1, 0.5f, 0}));
    Op exp(e, "expsegr", 1, args({1, 0.1f, 2, 0.5f, 0.001f}));
    ASSERT_EQ(0, lin.init(e.q));
    ASSERT_EQ(0, exp.init(e.q));
    EXPECT_EQ(80, e.note.releaseTime);

    std::vector<MYFLT> l, x;
    // The loop is written out because both opcodes must see the note-off in the same period. The
    // flag is set before either of them runs.
    for (int n = 0; n < 150; n++) {
        if (n == 20)
            e.note.releasing = 1;
        ASSERT_EQ(0, lin.perf(e.q, 'k'));
        ASSERT_EQ(0, exp.perf(e.q, 'k'));
        l.push_back(lin.out[0][0]);
        x.push_back(exp.out[0][0]);
    }
    // linsegr keeps its own 50 periods and then holds its end.
    expect_curve(l, [](int n) { return n <= 10 ? n / 10.0 : n <= 20 ? 1.0 : std::max(0.0, 1 - (n - 20) / 50.0); },
                 "linsegr");
    // expsegr rises 2^(n/10), holds 2, then falls to 0.001 over all 80.
    expect_curve(x, [](int n) {
        if (n <= 10)
            return std::pow(2.0, n / 10.0);
        if (n <= 20)
            return 2.0;
        // The exponent stops growing at n = 100, where the curve has reached 0.001. Halfway, at n
        // = 60, it is 2 * sqrt(0.0005), about 0.0447.
        return 2.0 * std::pow(0.001 / 2.0, std::min(n - 20, 80) / 80.0);
    }, "expsegr", 1e-4);
}

TEST(ReleaseEnvelopes, ExpsegrValueChecks)
{
    struct Case {
        // Values and times alternate, beginning with a value, so ival3 in the messages is the
        // fifth argument.
        std::vector<MYFLT> args;
        const char *error;  // null: accepted
    };
    const Case cases[] = {
        {{0, 1, 1}, "INIT: ival1 is zero"},
        {{1, 1, 0}, "INIT: ival2 is zero"},
        {{1, 1, -1}, "INIT: ival2 sign conflict"},
        {{1, 1, 2, 1, -2}, "INIT: ival3 sign conflict"},
        {{1, 1, 2, 0, 0}, nullptr},  // zero-length segments need no curve
    };
    for (const Case &c : cases) {
        Env e;
        Op op(e, "expsegr", 1, args(c.args));
        int r = op.init(e.q);
        if (c.error) {
            EXPECT_NE(0, r);
            // Exactly one message is expected: the first bad value has to end the init before
            // another check can report.
            ASSERT_EQ(1u, e.errors.size());
            EXPECT_EQ(c.error, e.errors[0]);
        } else {
            EXPECT_EQ(0, r);
            // The streamed `errors[0]` is evaluated only when the expectation fails, that is when
            // the list has an element, so an empty list is not indexed.
            EXPECT_TRUE(e.errors.empty()) << e.errors[0];
        }
    }
}

TEST(ReleaseEnvelopes, CossegrRunsThroughOrRestartsItsInterruptedSegment)
{
    // Half a cosine period as a step from 0 to 1: rise(0) = 0, rise(0.5) = 0.5, rise(1) = 1.
    auto rise = [](double x) { return (1 - std::cos(M_PI * x)) / 2; };
    {
        Env e;
        Op op(e, "cossegr", 1, args({0, 1, 1, 1, 0}));
        ASSERT_EQ(0, op.init(e.q));
        // The release is the last segment, 1 s or 100 periods, and it is requested even though
        // this note is not released.
        EXPECT_EQ(100, e.note.releaseTime);
        std::vector<MYFLT> out = play(e, op, 'k', 260, -1);
        expect_curve(out, [&](int n) {
            // The first segment gives way after 99 values, not 100: period 98 has rise(0.98),
            // about 0.999, and period 99 already has the full 1. The second then fills periods 99
            // to 198.
            if (n < 99)
                return rise(n / 100.0);
            if (n < 199)
                return 1 - rise((n - 99) / 100.0);
            return 0.0;
        }, "cossegr without note-off");
    }
    {
        // Released halfway up the rise: back to the rise's start value 0,
        // then a half cosine to the last end value.
        Env e;
        Op op(e, "cossegr", 1, args({0, 1, 1, 1, 0.5f}));
        ASSERT_EQ(0, op.init(e.q));
        std::vector<MYFLT> out = play(e, op, 'k', 200, 50);
        expect_curve(out, [&](int n) {
            // Period 49 still has rise(0.49), about 0.484. Period 50 drops to 0, since the release
            // starts from the segment's start value and not from the level reached, and 99 periods
            // later the end value 0.5 is there.
            if (n < 50)
                return rise(n / 100.0);
            if (n < 149)
                return 0.5 * rise((n - 50) / 100.0);
            return 0.5;
        }, "cossegr released");
    }
}

TEST(ReleaseEnvelopes, NotInitialisedCossegrIsAPerformanceError)
{
    // `init` is left out on purpose. The two rates report through different texts, compared
    // exactly with their final newline, so changing either message means changing this test.
    for (char rate : {'k', 'a'}) {
        Env e;
        Op op(e, "cossegr", 1, args({0, 1, 1}));
        EXPECT_NE(0, op.perf(e.q, rate));
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ(rate == 'k' ? "PERF: cosseg not initialised (krate)\n"
                              : "PERF: cossegr: not initialised (arate)\n",
                  e.errors[0]);
    }
}

TEST(AdsrEnvelopes, AdsrFitsTheShapeIntoP3)
{
    {
        // 1 s note: a zero-length delay shows for one period, attack to 1
        // in 10, decay to 0.5 in 20, sustain 40, release to 0 in 30.
        Env e;
        Op op(e, "adsr", 1, args({0.1f, 0.2f, 0.5f, 0.3f, 0}));
        ASSERT_EQ(0, op.init(e.q));
        EXPECT_EQ(0, e.note.releaseTime) << "adsr plays its release inside p3";
        std::vector<MYFLT> out = play(e, op, 'k', 110, 50);  // a note-off changes nothing
        // The breakpoints are the stage lengths added up after the one period of delay: 1, 11, 31,
        // 71 and 101. Decay falls 0.5 / 20 = 0.025 a period, release 0.5 / 30 = 1/60.
        expect_curve(out, [](int n) {
            if (n <= 1)
                return 0.0;
            if (n <= 11)
                return (n - 1) / 10.0;
            if (n <= 31)
                return 1 - (n - 11) * 0.025;
            if (n <= 71)
                return 0.5;
            return std::max(0.0, 0.5 - (n - 71) / 60.0);
        }, "adsr");
    }
    {
        // p3 shorter than the release: the release takes p3, the rest none.
        Env e;
        // 20 periods, less than the 30 of the release argument.
        e.note.p3 = 0.2f;
        Op op(e, "adsr", 1, args({0.1f, 0.2f, 0.5f, 0.3f, 0}));
        ASSERT_EQ(0, op.init(e.q));
        std::vector<MYFLT> out = play(e, op, 'k', 30, -1);
        // Delay, attack, decay and sustain have no length here but pass one period each, so the
        // fall starts at period 4. It loses 0.5 / 20 a period: 0.25 at period 14 and 0 at period
        // 24.
        EXPECT_NEAR(0.5, out[4], 1e-6);
        EXPECT_NEAR(0.25, out[14], 1e-6);
        EXPECT_NEAR(0.0, out[24], 1e-6);
    }
    {
        Env e;
        // The first argument, the attack, is 0. Init still reports success, and the output stays
        // silent.
        Op op(e, "adsr", 1, args({0, 0.2f, 0.5f, 0.3f, 0}));
        ASSERT_EQ(0, op.init(e.q));
        for (MYFLT v : play(e, op, 'a', 5, -1))
            ASSERT_EQ(0.0f, v) << "no attack: the set-up is skipped";
    }
}

TEST(AdsrEnvelopes, MadsrAndMxadsrSustainUntilTheRelease)
{
    {
        Env e;
        e.note.p3 = -1;  // held, as a MIDI note
        Op op(e, "madsr", 1, args({0.1f, 0.2f, 0.5f, 0.3f, 0, -1}));
        ASSERT_EQ(0, op.init(e.q));
        EXPECT_EQ(30, e.note.releaseTime);
        std::vector<MYFLT> out = play(e, op, 'a', 100, 60);
        expect_curve(out, [](int s) {
            // Unlike the adsr curve above, this one has no extra period for the zero delay: the
            // attack starts at t = 0 and reaches 1 at t = 10.
            double t = s / double(kKsmps);
            if (t <= 10)
                return t / 10;
            if (t <= 30)
                return 1 - (t - 10) * 0.025;
            if (t <= 60)
                return 0.5;
            // The 30 periods of release end at t = 90, with 0.25 at t = 75; the last 10 periods
            // check that 0 holds.
            return std::max(0.0, 0.5 - (t - 60) / 60);
        }, "madsr");
    }
    {
        Env e;
        e.note.p3 = -1;
        Op op(e, "mxadsr", 1, args({0.1f, 0.2f, 0.5f, 0.3f, 0, -1}));
        ASSERT_EQ(0, op.init(e.q));
        EXPECT_EQ(30, e.note.releaseTime);
        std::vector<MYFLT> out = play(e, op, 'k', 120, 60);
        expect_curve(out, [](int n) {
            // Exponential stages cannot start at 0, so the attack climbs from 0.001 by a factor of
            // 1000 in 10 periods, passing about 0.0316 at n = 5.
            if (n <= 10)  // the zero delay is passed at once
                return 0.001 * std::pow(1000.0, n / 10.0);
            if (n <= 30)
                return std::pow(0.5, (n - 10) / 20.0);
            if (n <= 60)
                return 0.5;
            // A factor of 0.002 over the release leads from 0.5 to 0.001, and the clamp on the
            // exponent says that this value then holds.
            return 0.5 * std::pow(0.002, std::min(n - 60, 30) / 30.0);
        }, "mxadsr", 1e-4);
    }
}

TEST(AdsrEnvelopes, XadsrCurvesAndKeepsFallingAfterItsRelease)
{
    Env e;
    Op op(e, "xadsr", 1, args({0.1f, 0.2f, 0.5f, 0.3f, 0}));
    ASSERT_EQ(0, op.init(e.q));
    std::vector<MYFLT> out = play(e, op, 'k', 131, -1);
    EXPECT_NEAR(0.001, out[0], 1e-9);
    EXPECT_NEAR(1.0, out[10], 1e-6) << "the decay starts from its own start value";
    // Halfway through an exponential decay from 1 to 0.5 the level is the geometric mean, about
    // 0.707, where a straight line would give 0.75.
    EXPECT_NEAR(std::sqrt(0.5), out[20], 1e-4);
    for (int n = 30; n < 70; n++)
        ASSERT_NEAR(0.5, out[n], 1e-6) << n;
    EXPECT_NEAR(0.5 * std::sqrt(0.002), out[85], 1e-5);
    EXPECT_NEAR(0.001, out[100], 2e-5);
    // Nothing stops the last stage: 30 periods after the release ended at 0.001, the level has
    // been multiplied by 0.002 once more.
    EXPECT_NEAR(0.001 * 0.002, out[130], 1e-7);
}

// The whole engine lengthens a score note by its release.
TEST(ReleaseEnvelopes, ScoreNotePlaysOnThroughItsRelease)
{
    sigtest::Render r("sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n0dbfs = 1\n"
                      "instr 1\na1 linsegr 0, 0.1, 1, 0.5, 0\nout a1\nendin\n",
                      "i1 0 1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    // 1 s of score note and 0.5 s of release at sr 1000 make 1500 samples. Without the lengthening
    // the render could end near 1000.
    ASSERT_GE(r.samples.size(), 1500u) << r.messages;
    EXPECT_NEAR(0.5, r.samples[50], 1e-5);
    EXPECT_NEAR(1.0, r.samples[900], 1e-5);
    // 0.25 s into the 0.5 s release, so half of the level is left.
    EXPECT_NEAR(0.5, r.samples[1250], 1e-3);
    EXPECT_NEAR(0.0, r.samples[1499], 1e-2);
}

}  // namespace
