// Rise-decay envelopes at kr 100 (sr 400, ksmps 4): one period is 10 ms.
// References are written from the envelope shapes, not the routines.
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/core/rise_decay.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using sigtest::k;
using sigtest::Op;

constexpr int kKsmps = 4;
// 2 to the power 24, the phase at which a table has been read once through. The expected rises
// divide by it.
constexpr double kPhaseMax = 16777216.0;

struct Env : sigtest::Engine {
    Env() : sigtest::Engine(400.0, kKsmps) {}

    // Table `number`: len points of f(i) and the guard point f(len).
    void table(int number, int len, const std::function<double(int)> &f)
    {
        ASSERT_EQ(0, quarelFTAlloc(q, number, len));
        MYFLT *d = nullptr;
        ASSERT_EQ(len, quarelGetTable(q, &d, number));
        // The loop runs to `len` inclusive, since the guard point lies one place after the table's
        // last point.
        for (int i = 0; i <= len; i++)
            d[i] = static_cast<MYFLT>(f(i));
    }
    // A straight rise 0 .. 1 over 1024 points, guard point `guard`.
    void ramp_table(int number, double guard = 1.0)
    {
        // The guard can differ from the ramp's natural end, so tests can tell whether an envelope
        // reads the guard or the point before it.
        table(number, 1024, [=](int i) { return i < 1024 ? i / 1024.0 : guard; });
    }
};

std::vector<sigtest::Arg> args(std::vector<MYFLT> v)
{
    std::vector<sigtest::Arg> a;
    for (MYFLT x : v)
        a.push_back(k(x));
    return a;
}

// Control-rate factors of `periods` periods (amplitude 1), the note
// released before period `releaseAt` (-1: never).
std::vector<MYFLT> play(Env &e, Op &op, char rate, int periods, int releaseAt = -1)
{
    // A control-rate run returns one value per period, and that value is the bare envelope factor
    // when the amplitude is 1.
    return op.run(e.q, rate, periods, [&](int n) {
        if (n == releaseAt)
            e.note.releasing = 1;
    });
}

void expect_curve(const std::vector<MYFLT> &got, const std::function<double(int)> &want,
                  const std::string &what, double tol = 1e-4)
{
    for (size_t n = 0; n < got.size(); n++) {
        double w = want(static_cast<int>(n));
        ASSERT_NEAR(w, got[n], tol * std::max(1.0, std::fabs(w))) << what << " at " << n;
    }
}

// The audio form over an audio-rate amplitude, checked as a ramp from the
// control-rate factor of period n to that of period n + 1, from period
// `from` on; from period `lagFrom` on, from that of n - 1 to that of n
// (the periods from the release to then, where the two forms part, are not
// checked).
void expect_audio_ramps(Env &e, const char *name, std::vector<MYFLT> in, int periods, int from,
                        int releaseAt = -1, int lagFrom = 1 << 30, double tol = 1e-4)
{
    std::vector<sigtest::Arg> ka = args(in);
    Op kop(e, name, 1, ka, 0);
    ASSERT_EQ(0, kop.init(e.q));
    e.note.releasing = 0;
    // One period more than the audio run, because the ramp of the last period ends on the factor
    // after it.
    std::vector<MYFLT> kf = play(e, kop, 'k', periods + 1, releaseAt);

    std::vector<sigtest::Arg> aa = args(in);
    aa[0] = sigtest::sig(kKsmps);
    Op aop(e, name, 1, aa);
    ASSERT_EQ(0, aop.init(e.q));
    // The control run has left the note released, and both runs share this engine. Without the
    // reset the audio form would start in its release.
    e.note.releasing = 0;
    for (int n = 0; n < periods; n++) {
        if (n == releaseAt)
            e.note.releasing = 1;
        // The amplitude differs from sample to sample, so a form that read it just once per period
        // would fail.
        for (int i = 0; i < kKsmps; i++)
            aop.in[0].v[static_cast<size_t>(i)] = static_cast<MYFLT>(1 + n + i);
        ASSERT_EQ(0, aop.perf(e.q, 'a'));
        // By default `lagFrom` lies beyond the run, so nothing after the release is skipped. With
        // a release at 80 and `lagFrom` 82, periods 80 and 81 go unchecked.
        if (n < from || (n >= releaseAt && releaseAt >= 0 && n < lagFrom && lagFrom < periods))
            continue;
        size_t m = static_cast<size_t>(n >= lagFrom ? n - 1 : n);
        for (int i = 0; i < kKsmps; i++) {
            // A ramp from 0.1 to 0.2 gives 0.1, 0.125, 0.15 and 0.175; the end value itself
            // belongs to the next period's first sample.
            double f = kf[m] + (kf[m + 1] - kf[m]) * i / kKsmps;
            double want = (1 + n + i) * f;
            ASSERT_NEAR(want, aop.out[0][static_cast<size_t>(i)], tol * std::max(1.0, std::fabs(want)))
                << name << " period " << n << " sample " << i;
        }
    }
}

TEST(Linen, ControlRateRisesHoldsAndDecaysUnclipped)
{
    // `want` is the factor for amplitude 1. The test plays amplitude 2 and doubles it, so a lost
    // amplitude would show.
    struct Case {
        MYFLT rise, dur, dec;
        std::function<double(int)> want;
    } cases[] = {
        {0.1f, 1.0f, 0.2f,
         [](int n) { return std::min(n / 10.0, 1.0) * (n < 80 ? 1.0 : 1.0 - (n - 80) / 20.5); }},
        // decay longer than the note: falls from the first period
        {0.0f, 0.5f, 1.0f, [](int n) { return 1.0 - n / 100.5; }},
        // no rise: full level at once
        {0.0f, 0.3f, 0.1f, [](int n) { return n < 20 ? 1.0 : 1.0 - (n - 20) / 10.5; }},
    };
    // The decay divides by its periods plus one half, 20.5 for 0.2 s. All runs go on past the end
    // of the note, where the line falls below 0: in the first case period 139 has 2 * (1 - 59 /
    // 20.5), about -3.76.
    for (const Case &c : cases) {
        Env e;
        Op op(e, "linen", 1, args({2.0f, c.rise, c.dur, c.dec}), 0);
        ASSERT_EQ(0, op.init(e.q));
        expect_curve(play(e, op, 'k', 140), [&](int n) { return 2.0 * c.want(n); },
                     "linen " + std::to_string(c.rise) + "," + std::to_string(c.dec));
    }
}

TEST(Linen, AudioRateRampsBetweenControlValues)
{
    Env e;
    expect_audio_ramps(e, "linen", {1.0f, 0.1f, 1.0f, 0.2f}, 120, 0);
    Env e2;
    // Here the decay is longer than the note, so rise and hold are missing and the ramps fall from
    // the first period.
    expect_audio_ramps(e2, "linen", {1.0f, 0.0f, 0.5f, 1.0f}, 60, 0);

    // a control-rate amplitude fills the period once the factor is steady
    Env e3;
    std::vector<sigtest::Arg> in = args({0.5f, 0.0f, 1.0f, 0.1f});
    Op op(e3, "linen", 1, in);
    ASSERT_EQ(0, op.init(e3.q));
    // Three periods lie well before the decay, which starts at period 90, and with no rise the
    // factor is 1 throughout.
    std::vector<MYFLT> out = op.run(e3.q, 'a', 3);
    for (MYFLT v : out)
        EXPECT_FLOAT_EQ(0.5f, v);
}

TEST(Linen, NoDurationLeavesTheStateAlone)
{
    Env e;
    Op op(e, "linen", 1, args({1.0f, 0.1f, 1.0f, 0.2f}), 0);
    ASSERT_EQ(0, op.init(e.q));
    play(e, op, 'k', 5);
    *op.in[2].v.data() = 0.0f;  // a reinit with idur 0
    // An init with no duration must succeed without touching the counters.
    ASSERT_EQ(0, op.init(e.q));
    // The next value is that of period 5, 5 / 10. A restarted envelope would give 0.
    EXPECT_NEAR(0.5, play(e, op, 'k', 1)[0], 1e-6);
}

TEST(Linenr, HoldsUntilReleasedThenFallsByIatdecPerIdec)
{
    Env e;
    // Less than the opcode's own 0.2 s, so init has to raise it to 20 periods.
    e.note.releaseTime = 5;
    Op op(e, "linenr", 1, args({1.0f, 0.05f, 0.2f, 0.01f}), 0);
    ASSERT_EQ(0, op.init(e.q));
    EXPECT_EQ(20, e.note.releaseTime);
    std::vector<MYFLT> f = play(e, op, 'k', 100, 60);
    // The fall does not stop at iatdec: it has 0.01 at period 80 and goes on at the same rate to
    // about 0.00013 at period 99.
    expect_curve(f, [](int n) {
        double rise = std::min(n / 5.0, 1.0);
        return n < 60 ? rise : std::pow(0.01, (n - 60) / 20.0);
    }, "linenr");

    Env e2;
    expect_audio_ramps(e2, "linenr", {1.0f, 0.05f, 0.2f, 0.01f}, 100, 0, 60);

    // never released: the full level stays
    Env e3;
    Op held(e3, "linenr", 1, args({1.0f, 0.0f, 0.2f, 0.5f}), 0);
    ASSERT_EQ(0, held.init(e3.q));
    for (MYFLT v : play(e3, held, 'k', 50))
        EXPECT_FLOAT_EQ(1.0f, v);
}

TEST(RiseDecay, InitErrors)
{
    struct Case {
        const char *name;
        std::vector<MYFLT> in;
        // The value of the rise table's guard point. With 0 the ramp before it stays the same, so
        // the error depends on the guard alone.
        double guard;
        const char *error;
    } cases[] = {
        {"linenr", {1, 0.1f, 0.2f, 0}, 1, "INIT: non-positive iatdec"},
        {"envlpx", {1, 0.1f, 1, 0.2f, 1, 0, 0.01f, 0}, 1, "INIT: iatss = 0"},
        {"envlpx", {1, 0.1f, 1, 0.2f, 1, 0.5f, 0.01f, 0.96f}, 1, "INIT: ixmod out of range."},
        {"envlpx", {1, 0.1f, 1, 0.2f, 1, 0.5f, 0.01f, 0}, 0, "INIT: rise func ends with zero"},
        {"envlpx", {1, 0.1f, 1, 0.2f, 1, 0.5f, -1, 0}, 1, "INIT: non-positive iatdec"},
        {"envlpxr", {1, 0.1f, 0.2f, 1, 0, 0.01f, 0, 0}, 1, "INIT: iatss = 0"},
        {"envlpxr", {1, 0.1f, 0.2f, 1, 2, 0.01f, -0.99f, 0}, 1, "INIT: ixmod out of range."},
        {"envlpxr", {1, 0.1f, 0.2f, 1, 2, 0.01f, 0, 0}, 0, "INIT: rise func ends with zero"},
        {"envlpxr", {1, 0.1f, 0.2f, 1, 2, 0, 0, 0}, 1, "INIT: non-positive iatdec"},
    };
    for (const Case &c : cases) {
        Env e;
        e.ramp_table(1, c.guard);
        Op op(e, c.name, 1, args(c.in), 0);
        EXPECT_NE(0, op.init(e.q)) << c.error;
        // Each row breaks one rule, and just its message may appear.
        ASSERT_EQ(1u, e.errors.size()) << c.error;
        EXPECT_EQ(c.error, e.errors[0]);
    }
    // no decay: iatdec is not checked
    Env e;
    // With idec 0 there is no fall whose rate iatdec could set, so even 0 is accepted.
    Op op(e, "linenr", 1, args({1, 0.1f, 0, 0}), 0);
    EXPECT_EQ(0, op.init(e.q));
    EXPECT_TRUE(e.errors.empty());

    // a missing rise table ends the init
    for (const char *name : {"envlpx", "envlpxr"}) {
        // This engine holds no tables. The two opcodes take the table number from different places
        // in the list, and neither can find one.
        Env m;
        Op t(m, name, 1, args({1, 0.1f, 1, 7, 0.5f, 0.01f, 0, 0}), 0);
        EXPECT_EQ(-1, t.init(m.q)) << name;
    }
}

TEST(Envlpx, RisesFromTheTableAttenuatesToIatssAndDecays)
{
    Env e;
    e.ramp_table(1);
    // rise 0.1 s, sustain 1 s, decay 0.1 s to 1/10 per 0.1 s
    Op op(e, "envlpx", 1, args({1, 0.1f, 1.2f, 0.1f, 1, 0.01f, 0.1f, 0}), 0);
    ASSERT_EQ(0, op.init(e.q));
    // The step is cut to a whole number: 1677721.6 becomes 1677721. Ten steps make 16777210, 6
    // short of the full phase.
    const double ki = std::trunc(kPhaseMax / 100.0 / 0.1);
    // 10 steps of ki fall just short of the table end: the rise takes 11
    std::vector<MYFLT> f = play(e, op, 'k', 140);
    // The sustain is the 1.2 s less rise and decay, 100 periods from 11 to 111, and it ends on
    // iatss = 0.01. After that each 10 periods divide the level by 10, past the end of the note
    // too.
    expect_curve(f, [&](int n) {
        if (n <= 10)
            return n * ki / kPhaseMax;
        if (n <= 110)
            return std::pow(0.01, (n - 11) / 100.0);
        return 0.01 * std::pow(0.1, (n - 111) / 10.0);
    }, "envlpx");
}

TEST(Envlpx, AsymptoteBendsTheSustainButKeepsItsEnd)
{
    // Both ends of the sustain stay put for every ixmod. The middle, period 61, is the geometric
    // mean 0.1 for 0 and has to move away from it otherwise.
    for (MYFLT ixmod : {0.0f, 0.5f, -0.5f}) {
        Env e;
        e.ramp_table(1);
        Op op(e, "envlpx", 1, args({1, 0.1f, 1.2f, 0.1f, 1, 0.01f, 0.1f, ixmod}), 0);
        ASSERT_EQ(0, op.init(e.q));
        std::vector<MYFLT> f = play(e, op, 'k', 112);
        EXPECT_NEAR(1.0, f[11], 1e-4) << ixmod;
        EXPECT_NEAR(0.01, f[111], 1e-4) << ixmod;
        if (ixmod == 0.0f)
            EXPECT_NEAR(0.1, f[61], 1e-4);
        else
            EXPECT_GT(std::fabs(f[61] - 0.1), 0.01) << ixmod;
        Env a;
        a.ramp_table(1);
        // The comparison starts at period 11, once the table rise is over.
        expect_audio_ramps(a, "envlpx", {1, 0.1f, 1.2f, 0.1f, 1, 0.01f, 0.1f, ixmod}, 130, 11);
    }
}

TEST(Envlpx, NoRiseStartsAtTheGuardAndShortSustainsUseSecondRates)
{
    Env e;
    e.ramp_table(1, 0.8);
    // irise 0, sustain 3 periods (<= 4): iatss 0.5 per second
    Op op(e, "envlpx", 1, args({1, 0, 0.13f, 0.1f, 1, 0.5f, 0.5f, 0}), 0);
    ASSERT_EQ(0, op.init(e.q));
    std::vector<MYFLT> f = play(e, op, 'k', 10);
    // Without a rise the level starts at the guard value, 0.8, not at the ramp's last point. It
    // has dropped to about 0.784 by period 3 and then halves every 10 periods, to about 0.517 at
    // period 9.
    expect_curve(f, [](int n) {
        return 0.8 * std::pow(0.5, std::min(n, 3) / 100.0) * std::pow(0.5, std::max(n - 3, 0) / 10.0);
    }, "envlpx no rise");
}

TEST(Envlpx, NotInitialisedIsAPerformanceError)
{
    // Both rates have to report the same text, the one that names krate.
    for (char rate : {'k', 'a'}) {
        Env e;
        Op op(e, "envlpx", 1, args({1, 0.1f, 1, 0.1f, 1, 0.01f, 0.1f, 0}), rate == 'a');
        EXPECT_NE(0, op.perf(e.q, rate));
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("PERF: envlpx(krate): not initialised", e.errors[0]);
    }
}

TEST(Envlpxr, AttenuatesPerSecondUntilReleasedThenDecays)
{
    Env e;
    e.ramp_table(1);
    // rise 0.1 s, iatss 0.5 per second, decay 0.2 s to 0.01
    std::vector<MYFLT> in = {1, 0.1f, 0.2f, 1, 0.5f, 0.01f, 0, 0};
    Op op(e, "envlpxr", 1, args(in), 0);
    ASSERT_EQ(0, op.init(e.q));
    EXPECT_EQ(20, e.note.releaseTime);
    const double ki = std::trunc(kPhaseMax / 100.0 / 0.1);
    std::vector<MYFLT> f = play(e, op, 'k', 120, 80);
    // The attenuation takes one more step in the period of the release: period 80 has 0.5^0.69,
    // and the decay then starts from 0.5^0.70, about 0.616.
    expect_curve(f, [&](int n) {
        if (n <= 10)
            return n * ki / kPhaseMax;
        if (n <= 80)
            return std::pow(0.5, (n - 11) / 100.0);
        return std::pow(0.5, (80 - 10) / 100.0) * std::pow(0.01, (n - 80) / 20.0);
    }, "envlpxr");

    // Periods 80 and 81 are left out of this check, and from 82 on the audio ramps are compared
    // with the control factors one period earlier.
    Env a;
    a.ramp_table(1);
    // the audio form starts its decay one period later than the control form
    expect_audio_ramps(a, "envlpxr", in, 110, 11, 80, 82);
}

TEST(Envlpxr, IndependentReleaseKeepsItsOwnLength)
{
    Env e;
    e.ramp_table(1);
    e.note.releaseTime = 50;  // another opcode asked for a longer release
    // The last argument, 1, makes the release independent. With iatss 1 the level stays at 1 until
    // the note-off, so the fall can be read directly.
    Op op(e, "envlpxr", 1, args({1, 0, 0.2f, 1, 1, 0.01f, 0, 1}), 0);
    ASSERT_EQ(0, op.init(e.q));
    EXPECT_EQ(50, e.note.releaseTime);
    std::vector<MYFLT> f = play(e, op, 'k', 40, 10);
    EXPECT_NEAR(1.0, f[10], 1e-5);
    // 20 periods after the release, from the opcode's own 0.2 s, although the note itself has 50.
    EXPECT_NEAR(0.01, f[30], 1e-4);

    // dependent form: the decay stretches over the note's release
    Env d;
    d.ramp_table(1);
    d.note.releaseTime = 50;
    Op dep(d, "envlpxr", 1, args({1, 0, 0.2f, 1, 1, 0.01f, 0, 0}), 0);
    ASSERT_EQ(0, dep.init(d.q));
    // The same fall to 0.01 now takes all 50 periods, so it arrives at 10 + 50 = 60.
    std::vector<MYFLT> g = play(d, dep, 'k', 70, 10);
    EXPECT_NEAR(0.01, g[60], 1e-4);
}

TEST(Envlpxr, ReleaseDuringTheRiseDecaysFromTheValueReached)
{
    Env e;
    e.ramp_table(1);
    Op op(e, "envlpxr", 1, args({1, 0.1f, 0.2f, 1, 1, 0.01f, 0, 0}), 0);
    ASSERT_EQ(0, op.init(e.q));
    const double ki = std::trunc(kPhaseMax / 100.0 / 0.1);
    std::vector<MYFLT> f = play(e, op, 'k', 30, 5);
    // Period 5 still shows the rise, just under 0.5. The decay takes that level as its start and
    // must not jump to the table's end first, so period 25 has about 0.005.
    expect_curve(f, [&](int n) {
        return n <= 5 ? n * ki / kPhaseMax : 5 * ki / kPhaseMax * std::pow(0.01, (n - 5) / 20.0);
    }, "envlpxr early release");
}

TEST(RiseDecay, ScoreNoteLengthenedByLinenr)
{
    sigtest::Render r("sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n0dbfs = 1\n"
                      "instr 1\na1 linenr 1, 0.1, 0.2, 0.01\nout a1\nendin\n",
                      "i1 0 1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    // 1 s of note and 0.2 s of release at sr 1000.
    ASSERT_GE(r.samples.size(), 1200u) << r.messages;
    EXPECT_NEAR(0.5, r.samples[50], 1e-4);
    EXPECT_NEAR(1.0, r.samples[900], 1e-5);
    // Halfway through the release, so the level is sqrt(0.01) = 0.1.
    EXPECT_NEAR(0.1, r.samples[1100], 1e-3);
}

TEST(RiseDecay, EnvlpxInAnOrchestra)
{
    // The table has 1025 points, so its last one, the 1 at the end of the segment, serves as the
    // guard from which an envelope without rise starts.
    sigtest::Render r("sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n0dbfs = 1\n"
                      "instr 1\nk1 envlpx 1, 0, 1, 0.1, 1, 0.01, 0.5\na1 = k1\nout a1\nendin\n",
                      "f1 0 1025 7 0 1024 1\ni1 0 1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 1000u) << r.messages;
    EXPECT_NEAR(1.0, r.samples[5], 1e-4);
    // The sustain is 1 s less 0.1 s of decay, 90 periods. Sample 905 lies in period 90, where
    // iatss has just been reached.
    EXPECT_NEAR(0.01, r.samples[905], 1e-3);
}

}  // namespace
