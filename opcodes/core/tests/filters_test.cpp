// First-order and resonant filters against closed forms: impulse
// responses, the band-reject complement, cascades and kept state; and at
// the edges of their settings.
#include "opcodes/core/tests/filter_stability.h"
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/core/filters.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using sigtest::k;
using sigtest::Op;
using sigtest::sig;

// With kKsmps below this fixes the control rate at 8000 / 16 = 500 Hz, which the portamento and
// control-rate tests build their expected numbers on.
constexpr double kSr = 8000.0;
constexpr int kKsmps = 16;

struct Env : sigtest::Engine {
    Env() : sigtest::Engine(kSr, kKsmps) {}
};

// Output of an audio filter for `n` input samples given by `x`.
template <class X>
std::vector<MYFLT> filter(Env &e, Op &op, int n, X &&x)
{
    // The op must already be initialised, and its state carries over from one call to the next.
    // The index given to `x` does not: it restarts at 0 on each call, so a caller continuing a
    // signal adds the offset itself. Output comes in whole periods of 16 samples, so an `n` that
    // is not a multiple of 16 is rounded up; the tests pass only multiples (160, 320, 800, 4000).
    std::vector<MYFLT> out;
    for (int s = 0; s < n; s += kKsmps) {
        // Only input 0 is rewritten; the other arguments keep the values they were built with or
        // that the test has set since.
        for (int i = 0; i < kKsmps; i++)
            op.in[0].v[i] = static_cast<MYFLT>(x(s + i));
        EXPECT_EQ(0, op.perf(e.q, 'a'));
        out.insert(out.end(), op.out[0].begin(), op.out[0].end());
    }
    return out;
}

double impulse(int n) { return n == 0 ? 1.0 : 0.0; }
// Deterministic and a pure function of the index, so a reference recurrence can ask again for any
// earlier sample, such as noise(n - 1), and two ops can be fed the same signal.
double noise(int n) { return std::sin(n * 1.3) * std::cos(n * 0.17) + 0.3 * std::sin(n * 2.9); }

// c2 of the first-order sections at angle w (radians per step).
double lowpass_c2(double w)
{
    // Setting the gain of (1 - c2) / (1 - c2/z) to half power at w gives c2^2 - 2 b c2 + 1 = 0
    // with b = 2 - cos(w). The smaller root is the stable one. At 500 Hz, w = 0.3927, b = 1.0761
    // and c2 = 0.6786.
    double b = 2 - std::cos(w);
    return b - std::sqrt(b * b - 1);
}

TEST(FirstOrderFilters, ToneAndAtoneImpulseResponses)
{
    // The cosine is even, so -500 must give the same response as 500. At 0 Hz c2 is 1: tone is
    // then silent, and atone passes its input unchanged because the differences add up again.
    for (double f : {500.0, -500.0, 2500.0, 0.0}) {
        double c2 = lowpass_c2(2 * M_PI * f / kSr);
        {
            Env e;
            Op op(e, "tone", 1, {sig(kKsmps), k(static_cast<MYFLT>(f)), k(0)});
            // A new Env and Op for each frequency and opcode means every response starts from
            // rest, as the closed form requires.
            ASSERT_EQ(0, op.init(e.q));
            std::vector<MYFLT> h = filter(e, op, 160, impulse);
            for (int n = 0; n < 160; n++)  // y[n] = (1 - c2) c2^n
                ASSERT_NEAR((1 - c2) * std::pow(c2, n), h[n], 1e-6) << "tone " << f << " at " << n;
        }
        {
            // H(z) = c2 (1 - 1/z) / (1 - c2/z)
            Env e;
            Op op(e, "atone", 1, {sig(kKsmps), k(static_cast<MYFLT>(f)), k(0)});
            ASSERT_EQ(0, op.init(e.q));
            std::vector<MYFLT> y = filter(e, op, 160, noise);
            // The reference feeds back its own previous value, not the op's, so an error in the op
            // cannot leak into the expectation and hide itself.
            double yp = 0;
            for (int n = 0; n < 160; n++) {
                double want = c2 * (noise(n) - (n ? noise(n - 1) : 0.0) + yp);
                ASSERT_NEAR(want, y[n], 1e-5) << "atone " << f << " at " << n;
                yp = want;
            }
        }
    }
}

// Two poles at radius sqrt(c3) and angle w: h[n] = c1 r^n sin((n+1)w)/sin w.
// Angles use the engine's single-precision 2 pi / sr, so that an undamped
// resonator stays in phase over thousands of samples.
struct Resonator {
    // Coefficients of y[n] = c1 x[n] + c2 y[n-1] - c3 y[n-2], so that c3 is the squared pole
    // radius and c2 is twice the radius times the cosine of the pole angle.
    double c1, c2, c3;
    Resonator(double cf, double bw, int mode)
    {
        const double tpidsr = static_cast<float>(2 * M_PI / kSr);
        // A bandwidth of 0 gives c3 = 1, poles on the unit circle and a response that never
        // decays. For a bandwidth of 100 at 8000 Hz, c3 = exp(-0.0785) = 0.9245.
        c3 = std::exp(-tpidsr * bw);
        // The factor 4 c3 / (1 + c3) puts the peak of the gain, rather than the pole angle, at cf.
        // The two coincide only when c3 is 1 or the cosine is 0.
        c2 = 4 * c3 * std::cos(tpidsr * cf) / (1 + c3);
        // Mode 0 leaves the gain alone, mode 1 makes the peak gain 1, and mode 2 makes the squares
        // of the impulse response add up to 1. In modes 1 and 2 a bandwidth of 0 would make c1
        // zero, so the undamped case in the test uses mode 0.
        if (mode == 0)
            c1 = 1;
        else if (mode == 1)
            c1 = (1 - c3) * std::sqrt(1 - c2 * c2 / (4 * c3));
        else
            c1 = std::sqrt((1 - c3) * ((1 + c3) * (1 + c3) - c2 * c2) / (1 + c3));
    }
    double h(int n) const
    {
        // The pole angle is recovered from c2 and c3 because it is not quite cf. The division by
        // sin(w) needs an angle strictly between 0 and pi; that fails only for an undamped
        // resonator at 0 Hz or Nyquist.
        double r = std::sqrt(c3), w = std::acos(c2 / (2 * r));
        return c1 * std::pow(r, n) * std::sin((n + 1) * w) / std::sin(w);
    }
};

TEST(ResonantFilters, ResonImpulseResponseInEveryScalingMode)
{
    // `scale` is the argument as passed and `mode` the scaling expected in the state: 1.9 has to
    // arrive as 1, so the fraction is dropped, not rounded.
    struct Case {
        double cf, bw;
        MYFLT scale;
        int mode;
    };
    const Case cases[] = {
        {1000, 100, 0, 0}, {1000, 100, 1, 1}, {1000, 100, 2, 2},
        {300, 20, 1.9f, 1}, {2000, 0, 0, 0},  // bandwidth 0: undamped
    };
    for (const Case &c : cases) {
        Env e;
        Op op(e, "reson", 1, {sig(kKsmps), k(static_cast<MYFLT>(c.cf)), k(static_cast<MYFLT>(c.bw)), k(c.scale), k(0)});
        ASSERT_EQ(0, op.init(e.q));
        EXPECT_EQ(c.mode, op.as<ResonState>().scale);
        Resonator ref(c.cf, c.bw, c.mode);
        // 4000 samples let the damped responses die away, so the energy sum below misses nothing
        // that counts. For the undamped case at 2000 Hz they are 1000 full cycles, long enough for
        // a small error in the angle to show as a phase drift.
        std::vector<MYFLT> h = filter(e, op, 4000, impulse);
        double energy = 0;
        for (int n = 0; n < 4000; n++) {
            ASSERT_NEAR(ref.h(n), h[n], 1e-4 * std::max(1.0, ref.c1)) << c.cf << "/" << c.bw << " at " << n;
            // For white noise, the ratio of output to input power is the sum of the squared
            // impulse response, which is why an impulse can test a claim about noise.
            energy += double(h[n]) * h[n];
        }
        if (c.mode == 2)
            EXPECT_NEAR(1.0, energy, 1e-3) << "mode 2 keeps the energy of white noise";
    }
}

TEST(ResonantFilters, AresonIsTheComplementOfReson)
{
    // areson = g x - reson, g = 2 in mode 2 and 1 otherwise.
    for (int mode : {0, 1, 2}) {
        Env e;
        // Called once for each op, so both are built from equal but separate arguments.
        auto args = [&] { return std::vector<sigtest::Arg>{sig(kKsmps), k(700), k(150), k(static_cast<MYFLT>(mode)), k(0)}; };
        Op band(e, "reson", 1, args()), notch(e, "areson", 1, args());
        ASSERT_EQ(0, band.init(e.q));
        ASSERT_EQ(0, notch.init(e.q));
        // The identity holds sample by sample only because both ops start from rest and receive
        // the same noise from index 0.
        std::vector<MYFLT> b = filter(e, band, 800, noise);
        std::vector<MYFLT> a = filter(e, notch, 800, noise);
        double g = mode == 2 ? 2 : 1;
        for (int n = 0; n < 800; n++)
            ASSERT_NEAR(g * noise(n) - b[n], a[n], 1e-4) << "mode " << mode << " at " << n;
    }
}

TEST(ResonantFilters, IllegalScalingModes)
{
    struct Case {
        const char *opcode;
        MYFLT scale;
        const char *error;
    };
    // The messages are compared whole, so the wording matters: resonk writes "Illegal" with a
    // capital and names itself, while areson reports itself as reson. A null `error` means that
    // init must succeed.
    const Case cases[] = {
        {"reson", 3, "INIT: illegal reson iscl value, 3.000000"},
        {"areson", -1, "INIT: illegal reson iscl value, -1.000000"},
        {"resonx", 2.5f, nullptr},
        {"resonk", 3, "INIT: Illegal resonk iscl value, 3.000000"},
        {"aresonk", -0.5f, nullptr},  // truncates to 0
    };
    for (const Case &c : cases) {
        // One engine for each case, so that the error count below covers this init alone.
        Env e;
        // Opcodes whose name ends in k take a single value as input; the others take a block of 16
        // samples.
        bool k_rate = std::string(c.opcode).back() == 'k';
        std::vector<sigtest::Arg> in = {k_rate ? k(0) : sig(kKsmps), k(500), k(50)};
        // resonx has its layer count between bandwidth and scaling, so it must be added before the
        // scale.
        if (std::string(c.opcode) == "resonx")
            in.push_back(k(1));
        in.push_back(k(c.scale));
        in.push_back(k(0));
        Op op(e, c.opcode, 1, in);
        int r = op.init(e.q);
        if (c.error) {
            EXPECT_NE(0, r);
            // Fatal on purpose: errors[0] on the next line may be read only if there is an entry.
            ASSERT_EQ(1u, e.errors.size()) << c.opcode;
            EXPECT_EQ(c.error, e.errors[0]);
        } else {
            EXPECT_EQ(0, r) << c.opcode;
        }
    }
    // Omitted scaling: mode 0 for reson, mode 1 for resonk.
    EXPECT_STREQ("akkoo", opstest::row("reson").inputTypes);
    EXPECT_STREQ("kkkpo", opstest::row("resonk").inputTypes);
}

TEST(Cascades, LayersRunOneAfterTheOther)
{
    struct Case {
        const char *cascade, *single;
        MYFLT layers;
        int expected;  // layers used
    };
    // Here 2.5 layers become 3, so the count is rounded where the scaling mode is truncated, and 0
    // layers selects 4. The cases with one layer check that a cascade of one equals the plain
    // filter.
    const Case cases[] = {
        {"tonex", "tone", 1, 1}, {"atonex", "atone", 1, 1}, {"resonx", "reson", 2, 2},
        {"tonex", "tone", 2.5f, 3}, {"resonx", "reson", 0, 4},
    };
    for (const Case &c : cases) {
        Env e;
        bool res = std::string(c.single) == "reson";
        // Builds the arguments for both sides, so that they differ only in the layer count. The
        // order is signal, frequency, bandwidth, layers, scaling and skip flag, with bandwidth and
        // scaling for the resonators alone.
        auto params = [&](bool cascade) {
            std::vector<sigtest::Arg> a = {sig(kKsmps), k(900)};
            if (res)
                a.push_back(k(120));
            if (cascade)
                a.push_back(k(c.layers));
            if (res)
                a.push_back(k(1));
            a.push_back(k(0));
            return a;
        };
        Op cas(e, c.cascade, 1, params(true));
        ASSERT_EQ(0, cas.init(e.q));
        // The state type has to match the opcode, as the two cascade families keep different
        // structs; tonex and atonex share one.
        int layers = res ? cas.as<ResonXState>().loop : cas.as<ToneXState>().loop;
        EXPECT_EQ(c.expected, layers) << c.cascade << " " << c.layers;
        std::vector<MYFLT> got = filter(e, cas, 320, noise);
        // The same filter applied `layers` times in a row.
        std::vector<double> want(320);
        for (int n = 0; n < 320; n++)
            want[n] = noise(n);
        // Each pass uses a new op, so it starts from rest like a layer of the cascade, and takes
        // the previous pass's output as its input. Those outputs are stored as MYFLT between
        // passes, one reason to compare within a tolerance.
        for (int l = 0; l < layers; l++) {
            Op one(e, c.single, 1, params(false));
            ASSERT_EQ(0, one.init(e.q));
            std::vector<MYFLT> y = filter(e, one, 320, [&](int n) { return want[n]; });
            for (int n = 0; n < 320; n++)
                want[n] = y[n];
        }
        for (int n = 0; n < 320; n++)
            ASSERT_NEAR(want[n], got[n], 1e-4) << c.cascade << " at " << n;
    }
}

TEST(FirstOrderFilters, CoefficientsFollowTheFrequencyOnlyWhenItChanges)
{
    Env e;
    Op op(e, "tone", 1, {sig(kKsmps, 1.0f), k(500), k(0)});
    ASSERT_EQ(0, op.init(e.q));
    // A reference into the op's own data block: writes here reach the filter, and what perf
    // recalculates can be read back through it.
    auto &s = op.as<ToneState>();
    s.c1 = 0.75;  // stand-in coefficients: kept while the frequency stays
    // With c2 at 0 the filter has no memory, so an input of 1 comes out as exactly 0.75 at every
    // sample. Any recalculation in the first period would replace both values; the check therefore
    // also needs init to have taken in the 500 Hz already.
    s.c2 = 0.0;
    ASSERT_EQ(0, op.perf(e.q, 'a'));
    EXPECT_FLOAT_EQ(0.75f, op.out[0][5]);
    // A change of 0.01 Hz must be enough to trigger the recalculation, so no tolerance may be put
    // on the comparison of frequencies.
    op.in[1].v[0] = 500.01f;
    ASSERT_EQ(0, op.perf(e.q, 'a'));
    EXPECT_NEAR(lowpass_c2(2 * M_PI * 500.01 / kSr), s.c2, 1e-7);
}

// A tied note with the skip flag set continues the filter's memory.
TEST(FirstOrderFilters, SkipFlagKeepsTheStateOfATiedNote)
{
    struct Case {
        const char *opcode;
        // The skip flag has to be the last argument in each list, because the test changes it
        // through in.back().
        std::vector<sigtest::Arg> (*args)(MYFLT skip);
    };
    const Case cases[] = {
        {"tone", [](MYFLT s) { return std::vector<sigtest::Arg>{sig(kKsmps), k(400), k(s)}; }},
        {"atonex", [](MYFLT s) { return std::vector<sigtest::Arg>{sig(kKsmps), k(400), k(3), k(s)}; }},
        {"reson", [](MYFLT s) { return std::vector<sigtest::Arg>{sig(kKsmps), k(400), k(40), k(1), k(s)}; }},
        {"resonx", [](MYFLT s) { return std::vector<sigtest::Arg>{sig(kKsmps), k(400), k(40), k(2), k(1), k(s)}; }},
    };
    for (const Case &c : cases) {
        Env e;
        // The reference is one unbroken run of 320 samples. The tied op covers the same noise in
        // two halves of 160 with a second init between them.
        Op whole(e, c.opcode, 1, c.args(0));
        ASSERT_EQ(0, whole.init(e.q));
        std::vector<MYFLT> ref = filter(e, whole, 320, noise);
        for (MYFLT skip : {1.0f, 0.0f}) {
            Op tied(e, c.opcode, 1, c.args(0));
            ASSERT_EQ(0, tied.init(e.q));
            std::vector<MYFLT> a = filter(e, tied, 160, noise);
            // Set only before the second init; the first one ran with 0, so the block starts out
            // cleared in both variants.
            tied.in.back().v[0] = skip;
            ASSERT_EQ(0, tied.init(e.q));
            // The index restarts at 0 in each call to filter(), so 160 is added to go on with the
            // noise where the first half stopped.
            std::vector<MYFLT> b = filter(e, tied, 160, [](int n) { return noise(n + 160); });
            if (skip != 0) {
                for (int n = 0; n < 160; n++)
                    ASSERT_FLOAT_EQ(ref[160 + n], b[n]) << c.opcode << " kept, at " << n;
            } else {
                // With the flag at 0 nothing of the first half may remain, so the result must
                // equal, value for value, that of a new op given only the second half.
                std::vector<MYFLT> fresh;
                Op again(e, c.opcode, 1, c.args(0));
                ASSERT_EQ(0, again.init(e.q));
                fresh = filter(e, again, 160, [](int n) { return noise(n + 160); });
                EXPECT_EQ(fresh, b) << c.opcode << " cleared";
            }
        }
    }
}

TEST(Portamento, HalfwayAfterTheHalfTime)
{
    for (const char *name : {"port", "portk"}) {
        Env e;  // kr 500: a half-time of 0.02 s is 10 periods
        Op op(e, name, 1, {k(1), k(0.02f), k(0)});
        ASSERT_EQ(0, op.init(e.q));
        // The first output is already one step along, hence n + 1 in the formula: periods 9, 19
        // and 29 give 0.5, 0.75 and 0.875. The 31st value, y[30], is where the next note has to
        // pick up.
        std::vector<MYFLT> y = op.run(e.q, 'k', 31);
        for (int n : {9, 19, 29})
            EXPECT_NEAR(1 - std::pow(0.5, (n + 1) / 10.0), y[n], 1e-5) << name << " at " << n;
        // A negative initial value starts the next note where this one was.
        op.in[2].v[0] = -1;
        // With the target now 0, the output falls from the old level by one step: y[30] = 0.8834
        // times 0.5^0.1 = 0.9330 gives 0.8242. Had init reset the level to 0 or to -1, the result
        // would be far off.
        op.in[0].v[0] = 0;
        ASSERT_EQ(0, op.init(e.q));
        ASSERT_EQ(0, op.perf(e.q, 'k'));
        EXPECT_NEAR(y[30] * std::pow(0.5, 0.1), op.out[0][0], 1e-5) << name;
    }
    Env e;
    Op follow(e, "port", 1, {k(3), k(0), k(0)});
    ASSERT_EQ(0, follow.init(e.q));
    ASSERT_EQ(0, follow.perf(e.q, 'k'));
    EXPECT_EQ(3.0f, follow.out[0][0]) << "a half-time of 0 follows the input";
}

TEST(ControlRateFilters, ImpulseResponsesAtTheControlRate)
{
    // The angle for each control period: 2 pi 20 / 500 = 0.2513.
    const double w = 2 * M_PI * 20 * kKsmps / kSr;  // 20 Hz at kr 500
    double c2 = lowpass_c2(w);
    // Resonator divides by the audio rate, so frequency and bandwidth are multiplied by 16: 320
    // and 80 at 8000 Hz are the same angles as 20 and 5 at 500 Hz.
    Resonator res(20 * kKsmps, 5 * kKsmps, 1);  // the same angles at sr
    struct Case {
        const char *opcode;
        std::vector<sigtest::Arg> args;
        double (*want)(int n, double c2, const Resonator &r);
    };
    // The atonek form is the expansion of c2 (1 - 1/z) / (1 - c2/z): c2 at n = 0, then c2^n -
    // c2^(n-1) times c2. The aresonk form is the unit impulse minus reson, as the scaling is mode
    // 1, where the complement has a gain of 1.
    const Case cases[] = {
        {"tonek", {k(0), k(20), k(0)}, [](int n, double c2, const Resonator &) { return (1 - c2) * std::pow(c2, n); }},
        {"atonek", {k(0), k(20), k(0)},
         [](int n, double c2, const Resonator &) { return n == 0 ? c2 : (c2 - 1) * std::pow(c2, n); }},
        {"resonk", {k(0), k(20), k(5), k(1), k(0)}, [](int n, double, const Resonator &r) { return r.h(n); }},
        {"aresonk", {k(0), k(20), k(5), k(1), k(0)},
         [](int n, double, const Resonator &r) { return (n == 0 ? 1.0 : 0.0) - r.h(n); }},
    };
    for (const Case &c : cases) {
        Env e;
        Op op(e, c.opcode, 1, c.args);
        ASSERT_EQ(0, op.init(e.q));
        // The callback sets the input for period n, so the impulse lasts one control period.
        std::vector<MYFLT> h = op.run(e.q, 'k', 60, [&](int n) { op.in[0].v[0] = n == 0 ? 1.0f : 0.0f; });
        for (int n = 0; n < 60; n++)
            ASSERT_NEAR(c.want(n, c2, res), h[n], 1e-5) << c.opcode << " at " << n;
    }
}

TEST(Limiter, ValuesBetweenTheLimits)
{
    struct Case {
        MYFLT v, lo, hi, want;
    };
    // Limits in the wrong order give their midpoint whatever the input: 2 and 1 give 1.5. A NaN
    // comes out as the lower limit, so it does not pass through.
    const Case cases[] = {
        {0.5f, 0, 1, 0.5f}, {2, 0, 1, 1}, {-2, 0, 1, 0}, {7, 2, 1, 1.5f}, {7, 1, 1, 1}, {NAN, -1, 1, -1},
    };
    for (const Case &c : cases) {
        for (const char *name : {"limit.i", "limit.k"}) {
            Env e;
            Op op(e, name, 1, {k(c.v), k(c.lo), k(c.hi)});
            // limit.i does its work in init and limit.k in perf, so each is run only through the
            // routine that produces its output.
            ASSERT_EQ(0, std::string(name) == "limit.i" ? op.init(e.q) : op.perf(e.q, 'k'));
            EXPECT_EQ(c.want, op.out[0][0]) << name << " " << c.v;
        }
        Env e;
        sigtest::Arg in = sig(kKsmps, c.v);
        // One sample below the lower limit among others that may be above or inside it shows that
        // each sample is limited on its own.
        in.v[3] = c.lo - 5;
        Op a(e, "limit.a", 1, {in, k(c.lo), k(c.hi)});
        ASSERT_EQ(0, a.perf(e.q, 'a'));
        for (int i = 0; i < kKsmps; i++) {
            // Crossed or equal limits are tested first because the midpoint then applies to sample
            // 3 as well.
            MYFLT want = c.lo >= c.hi ? (c.lo + c.hi) * 0.5f : i == 3 ? c.lo : c.want;
            ASSERT_EQ(want, a.out[0][i]) << c.v << " sample " << i;
        }
        // A control-rate signal is one value for the period.
        Op kin(e, "limit.a", 1, {k(c.v), k(c.lo), k(c.hi)});
        ASSERT_EQ(0, kin.perf(e.q, 'a'));
        for (int i = 0; i < kKsmps; i++)
            ASSERT_EQ(c.want, kin.out[0][i]);
    }
}

// ---- at the edges of their settings ----

using stability::Filter;

// Gives the lambdas below a plain vector as their deduced return type, which a bare braced list
// could not.
std::vector<sigtest::Arg> args(std::initializer_list<sigtest::Arg> a) { return a; }

// Every filter of the family. Bandwidths run from narrow to wide, as far as
// the filter's own gain stays within the bound: unscaled resonators gain as
// the band narrows (mode 0 at 1 Hz passes 2000 at 500 Hz), and cascades
// multiply their layers' peaks (resonx in mode 0 or 2 with four layers and
// a narrow band passes 1e5 on noise). Control-rate bandwidths, like their
// frequencies, are in terms of kr.
std::vector<Filter> family()
{
    // Where the lambda ignores its resonance argument, the range {0} just makes for a single run;
    // for tonex and atonex the range holds layer counts. port and portk have no frequency input,
    // which their index of -1 states.
    std::vector<Filter> f = {
        {"tone", "tone", false, 1, [](int ks, MYFLT hz, MYFLT, bool keep) { return args({sig(ks), k(hz), k(keep)}); }, {0}},
        {"atone", "atone", false, 1, [](int ks, MYFLT hz, MYFLT, bool keep) { return args({sig(ks), k(hz), k(keep)}); }, {0}},
        {"tonex", "tonex", false, 1,
         [](int ks, MYFLT hz, MYFLT n, bool keep) { return args({sig(ks), k(hz), k(n), k(keep)}); }, {1, 4}},
        {"atonex", "atonex", false, 1,
         [](int ks, MYFLT hz, MYFLT n, bool keep) { return args({sig(ks), k(hz), k(n), k(keep)}); }, {1, 4}},
        {"tonek", "tonek", true, 1, [](int, MYFLT hz, MYFLT, bool keep) { return args({k(0), k(hz), k(keep)}); }, {0}},
        {"atonek", "atonek", true, 1, [](int, MYFLT hz, MYFLT, bool keep) { return args({k(0), k(hz), k(keep)}); }, {0}},
        // An initial value of -1 keeps the last output.
        {"port", "port", true, -1, [](int, MYFLT, MYFLT, bool keep) { return args({k(0), k(0.01f), k(keep ? -1 : 0)}); }, {0}},
        {"portk", "portk", true, -1, [](int, MYFLT, MYFLT, bool keep) { return args({k(0), k(0.01f), k(keep ? -1 : 0)}); }, {0}},
    };
    for (int mode : {0, 1, 2}) {
        const std::string m = " mode " + std::to_string(mode);
        // Captured by value in the lambdas: they are stored in the returned list and outlive this
        // loop, so a reference would dangle.
        const MYFLT s = static_cast<MYFLT>(mode);
        for (const char *name : {"reson", "areson"})
            f.push_back({name + m, name, false, 1,
                         [s](int ks, MYFLT hz, MYFLT bw, bool keep) { return args({sig(ks), k(hz), k(bw), k(s), k(keep)}); },
                         mode == 0 ? std::vector<MYFLT>{100, 2000} : std::vector<MYFLT>{1, 100, 2000}});
        for (const char *name : {"resonk", "aresonk"})
            f.push_back({name + m, name, true, 1,
                         [s](int, MYFLT hz, MYFLT bw, bool keep) { return args({k(0), k(hz), k(bw), k(s), k(keep)}); },
                         {0.1f, 10, 100}});
        // Four layers go with mode 1, where each layer peaks at a gain of 1 and the product cannot
        // grow. The other modes can have peaks above 1 that multiply, so they get two layers or
        // one.
        const MYFLT layers = mode == 1 ? 4 : mode == 2 ? 2 : 1;
        f.push_back({"resonx" + m, "resonx", false, 1,
                     [s, layers](int ks, MYFLT hz, MYFLT bw, bool keep) {
                         return args({sig(ks), k(hz), k(bw), k(layers), k(s), k(keep)});
                     },
                     {100, 2000}});
    }
    return f;
}

TEST(FilterStability, BoundedToTheTopOfTheBand)
{
    for (const Filter &f : family())
        if (f.freq >= 0)
            stability::grid(f, 0.1);
}

TEST(FilterStability, SoundAgainAfterAMomentPastTheBandOrANaN)
{
    // Filters without a frequency input are included: recovery() skips the out-of-band part for
    // them but still runs the NaN and second-note checks.
    for (const Filter &f : family())
        stability::recovery(f);
}

// A negative bandwidth would put the poles outside the unit circle (and
// make the mode-2 scaling imaginary): it acts as its magnitude.
TEST(ResonantFilters, NegativeBandwidthActsAsItsMagnitude)
{
    for (const char *name : {"reson", "areson", "resonx", "resonk", "aresonk"})
        for (MYFLT mode : {0.0f, 1.0f, 2.0f}) {
            const bool control = std::string(name).back() == 'k';
            auto make = [&](Env &e, MYFLT bw) {
                // The control-rate values are relative to kr: 20 Hz and a bandwidth of 4 at 500
                // Hz, against 700 and 150 at the audio rate.
                std::vector<sigtest::Arg> a = {control ? k(0) : sig(kKsmps), k(control ? 20.0f : 700.0f), k(bw)};
                if (std::string(name) == "resonx")
                    a.push_back(k(2));
                a.push_back(k(mode));
                a.push_back(k(0));
                return std::make_unique<Op>(e, name, 1, a);
            };
            Env e;
            const MYFLT bw = control ? 4.0f : 150.0f;
            auto pos = make(e, bw), neg = make(e, -bw);
            ASSERT_EQ(0, pos->init(e.q));
            ASSERT_EQ(0, neg->init(e.q));
            auto feed = [](Op &op) {
                // The samples depend only on the period and the position in it, so both ops hear
                // the same signal. The stride of 100 exceeds the 16 samples of a period, so no
                // noise index is used twice. The op is held by reference and must outlive the run.
                return [&op](int n) {
                    for (size_t i = 0; i < op.in[0].v.size(); i++)
                        op.in[0].v[i] = static_cast<MYFLT>(sigtest::noise(n * 100 + static_cast<int>(i)));
                };
            };
            const char rate = control ? 'k' : 'a';
            // The outputs are compared for exact equality: once the sign is dropped, both ops must
            // go through identical arithmetic.
            std::vector<MYFLT> want = pos->run(e.q, rate, 200, feed(*pos));
            EXPECT_EQ(want, neg->run(e.q, rate, 200, feed(*neg))) << name << " mode " << mode;
        }
}

TEST(Portamento, NegativeHalfTimeActsAsItsMagnitude)
{
    for (const char *name : {"port", "portk"}) {
        Env e;
        Op pos(e, name, 1, {k(1), k(0.02f), k(0)}), neg(e, name, 1, {k(1), k(-0.02f), k(0)});
        ASSERT_EQ(0, pos.init(e.q));
        ASSERT_EQ(0, neg.init(e.q));
        // Exact equality again, over 100 periods or ten half-times, so the whole approach to the
        // target is covered.
        EXPECT_EQ(pos.run(e.q, 'k', 100), neg.run(e.q, 'k', 100)) << name;
    }
}

}  // namespace
