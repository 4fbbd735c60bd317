// Transition-segment envelopes at sr 400, ksmps 4 (kr 100): 0.1 s is ten
// periods or forty samples.
#include "opcodes/analysis/tests/spectra_misc_fixture.h"
#include "opcodes/analysis/transeg.h"

#include <cmath>
#include <functional>

namespace {

using misctest::Op;
using misctest::scalars;

// Runs the envelopes by opcode name through Op and compares what comes out with a formula for each
// output index. A 'k' run yields one value per period and an 'a' run four, so the formulas count
// periods in the first case and samples in the second.
struct Env : sigtest::Engine {
    Env() : sigtest::Engine(400.0, 4) {}
};

// The index passed to `want` is the position in `got`. A mismatch ends this helper at once, but
// the calling test goes on with its next case.
void expect_curve(const std::vector<MYFLT> &got, const std::function<double(int)> &want,
                  const char *what)
{
    for (size_t n = 0; n < got.size(); n++)
        ASSERT_NEAR(want(static_cast<int>(n)), got[n], 1e-5) << what << " at " << n;
}

// Share of a segment covered when the exponent has reached x out of c: 0 at x = 0 and 1 at x = c.
// For c = 2 the midpoint x = 1 gives 0.27, so a positive curvature starts slowly. c must not be 0,
// which would divide by zero.
double curve(double x, double c) { return (1 - std::exp(x)) / (1 - std::exp(c)); }

TEST(Transeg, SegmentsFollowTheirCurvesAndHoldTheLastValue)
{
    struct Case {
        const char *what;
        const char *opcode;
        // Start value, then triples of time, curvature and end value.
        std::initializer_list<MYFLT> args;
        char rate;
        int periods;
        std::function<double(int)> want;  // per period at 'k', per sample at 'a'
    };
    // In the jump row the 5 itself does not appear at k-rate: period 10 still shows 1, and period
    // 11 shows 4.8, already one step of 0.2 into the last segment. In the final row the first
    // duration of 0 makes init return before the start value 7 is loaded, so the output stays 0.
    const Case cases[] = {
        {"straight k", "transeg", {0, 0.1f, 0, 1}, 'k', 14,
         [](int n) { return std::min(n * 0.1, 1.0); }},
        {"straight a", "transeg", {0, 0.1f, 0, 1}, 'a', 13,
         [](int s) { return std::min(s * 0.025, 1.0); }},
        // the curve is evaluated before it moves: the start value shows twice
        {"curved k", "transeg", {0, 0.1f, 2, 1}, 'k', 14,
         [](int n) { return n == 0 ? 0.0 : n <= 10 ? curve(0.2 * (n - 1), 2) : 1.0; }},
        {"curved a", "transeg", {0, 0.1f, -3, 1}, 'a', 12,
         [](int s) { return s < 40 ? curve(-3.0 * s / 40, -3) : 1.0; }},
        // times 0.1 and 0.3: segments of ten and twenty periods
        {"breakpoint times", "transegb", {0, 0.1f, 0, 1, 0.3f, 0, 0}, 'k', 34,
         [](int n) { return n <= 10 ? n * 0.1 : std::max(0.0, 1 - (n - 10) * 0.05); }},
        // a segment of no length jumps; the next starts from its value
        {"zero-length jump", "transeg", {0, 0.1f, 0, 1, 0, 0, 5, 0.1f, 0, 3}, 'k', 24,
         [](int n) { return n <= 10 ? n * 0.1 : std::max(3.0, 5 - (n - 10) * 0.2); }},
        {"no first duration", "transeg", {7, 0, 0, 1}, 'k', 5, [](int) { return 0.0; }},
    };
    for (const Case &c : cases) {
        Env e;
        Op op(e, c.opcode, 1, scalars(c.args), c.rate == 'a');
        ASSERT_EQ(0, op.init()) << c.what;
        expect_curve(op.run(c.rate, c.periods), c.want, c.what);
    }
}

TEST(Transeg, BreakpointTimesGiveSegmentLengths)
{
    Env e;
    // Times 1 and 3 become lengths of 1 s and 2 s, which at kr 100 are 100 and 200 periods.
    Op op(e, "transegb", 1, scalars({0, 1, 0, 1, 3, 0, 0}), false);
    ASSERT_EQ(0, op.init());
    auto *segs = static_cast<TransegSegment *>(op.as<TransegState>().segmentMemory.auxp);
    EXPECT_EQ(100, segs[0].count);
    EXPECT_EQ(200, segs[1].count);
}

TEST(Transeg, ArgumentCountsOutsideTriplesAreRefused)
{
    for (const char *name : {"transeg", "transegb", "transegr"})
        for (int count : {3, 5}) {
            Env e;
            std::vector<sigtest::Arg> args(static_cast<size_t>(count), sigtest::k(0.5f));
            Op op(e, name, 1, args, false);
            EXPECT_NE(0, op.init()) << name << " " << count;
            ASSERT_EQ(1u, e.errors.size());
            EXPECT_NE(std::string::npos, e.errors[0].find(std::string("Incorrect argument count in ") + name));
        }
}

TEST(Transeg, AudioRateWithoutInitIsAPerformanceError)
{
    Env e;
    Op op(e, "transeg", 1, scalars({0, 1, 0, 1}), true);
    // Without init there is no segment memory, and the audio routine reports that as a counted
    // error. The k-rate routine calls quarelDie instead.
    EXPECT_NE(0, op.perf('a'));
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_NE(std::string::npos, e.errors[0].find("transeg: not initialised (arate)"));
}

TEST(Transegr, HoldsBeforeTheLastSegmentAndReleasesFromWhereItIs)
{
    // rise to 1, fall to 0.5, release to 0 over 20 periods
    struct Case {
        int releaseAt;
        double from;  // value when released
    };
    // Released at period 30 the envelope has been holding 0.5 since period 20; released at period
    // 3 it is still rising at 0.3 and skips the fall to 0.5.
    for (char rate : {'k', 'a'})
        for (Case c : {Case{30, 0.5}, Case{3, 0.3}}) {
            Env e;
            Op op(e, "transegr", 1, scalars({0, 0.1f, 0, 1, 0.1f, 0, 0.5f, 0.2f, 0, 0}), rate == 'a');
            ASSERT_EQ(0, op.init());
            // Init has raised the note's release time to the last segment's 0.2 s.
            EXPECT_EQ(20, e.note.releaseTime);
            std::vector<MYFLT> got = op.run(rate, 60, [&](int n) {
                if (n == c.releaseAt)
                    e.note.releasing = 1;
            });
            const int per = rate == 'k' ? 1 : 4;
            // The release count of 20 is already decremented in the period of the jump, so 19
            // periods move the value. From 0.3 it therefore stops at 0.3 x (1 - 19/20) = 0.015.
            auto want = [&](int i) {
                double t = static_cast<double>(i) / per;  // in periods
                if (t < c.releaseAt)
                    return t <= 10 ? t / 10 : t <= 20 ? 1 - (t - 10) * 0.05 : 0.5;
                // the release runs to its last period and keeps what it reached
                return c.from * (1 - std::min(t - c.releaseAt, 19.0) / 20);
            };
            expect_curve(got, want, rate == 'k' ? "transegr k" : "transegr a");
        }
}

TEST(Transegr, SingleSegmentHoldsTheStartValue)
{
    // The one segment is also the last, so it is kept for the release. Released, it climbs from
    // 0.25 to 1 over 10 periods, 0.075 each, and stays at the 0.925 reached after nine of them.
    Env e;
    Op op(e, "transegr", 1, scalars({0.25f, 0.1f, 0, 1}), false);
    ASSERT_EQ(0, op.init());
    expect_curve(op.run('k', 5), [](int) { return 0.25; }, "held");
    e.note.releasing = 1;
    std::vector<MYFLT> rel = op.run('k', 12);
    EXPECT_FLOAT_EQ(0.25f, rel[0]);
    EXPECT_NEAR(0.25 + 0.075, rel[1], 1e-6);
    EXPECT_NEAR(rel[10], rel[11], 1e-7);
}

}  // namespace
