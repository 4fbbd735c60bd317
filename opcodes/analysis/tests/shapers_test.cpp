// Shapers, impulses and running filters at sr 400, ksmps 4, and lpf18 at
// the edges of its settings.
#include "opcodes/analysis/tests/spectra_misc_fixture.h"
#include "opcodes/analysis/shapers.h"
#include "opcodes/core/tests/filter_stability.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using misctest::Op;
using sigtest::k;
using sigtest::sig;

struct Env : sigtest::Engine {
    Env() : sigtest::Engine(400.0, 4) {}
};

TEST(Clip, CurvesMeetTheirLimits)
{
    struct Case {
        MYFLT method, limit, arg, x;
        double want;
    };
    const Case cases[] = {
        {0, 1, 0.5f, 0.75f, 0.7},   {0, 1, 0.5f, 2.0f, 0.75},  {0, 1, 0.5f, -0.4f, -0.4},
        {0, 1, 0.5f, -0.75f, -0.7}, {0, 1, 0.5f, -3.0f, -0.75}, {5, 1, 0.5f, 0.75f, 0.7},
        {1, 2, 0.5f, 2.0f, 2.0},    {1, 2, 0.5f, 1.0f, 2 * std::sin(3.1415927 / 4)},
        {1, 2, 0.5f, -5.0f, -2.0},  {2, 2, 0.5f, 1.0f, 0.6068 * 2},
        {2, 1, 0.5f, 0.9999f, 1.0}, {2, 1, 0.5f, -1.5f, -1.0},
    };
    for (const Case &c : cases) {
        Env e;
        Op op(e, "clip", 1, {sig(4, c.x), k(c.method), k(c.limit), k(c.arg)}, true);
        ASSERT_EQ(0, op.init());
        ASSERT_EQ(0, op.perf('a'));
        EXPECT_NEAR(c.want, op.out[0][3], 1e-3) << "method " << c.method << " x " << c.x;
    }
}

TEST(Mpulse, ImpulsesAtTheirIntervals)
{
    struct Case {
        MYFLT interval, delay;
        std::vector<int> at;  // samples with an impulse within the first 40
    };
    const Case cases[] = {
        {-10, 0, {0, 10, 20, 30}},
        {0.025f, 0, {0, 10, 20, 30}},  // seconds
        {0, 0, {0}},
        {-10, 0.0125f, {5, 15, 25, 35}},
    };
    for (const Case &c : cases) {
        Env e;
        Op op(e, "mpulse", 1, {k(0.5f), k(c.interval), k(c.delay)}, true);
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> v = op.run('a', 10);
        std::vector<int> at;
        for (int i = 0; i < 40; i++)
            if (v[static_cast<size_t>(i)] != 0.0f) {
                EXPECT_EQ(0.5f, v[static_cast<size_t>(i)]);
                at.push_back(i);
            }
        EXPECT_EQ(c.at, at) << c.interval << " " << c.delay;
    }
}

TEST(Lpf18, KeepsItsStateWhenAsked)
{
    Env e;
    Op op(e, "lpf18", 1, {sig(4, 0.5f), k(50), k(0.3f), k(0.2f), k(1)}, true);
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> v = op.run('a', 200);
    for (MYFLT x : v)
        ASSERT_LE(std::fabs(x), 1.0f);
    // a DC input settles to a steady positive value
    EXPECT_GT(v.back(), 0.1f);
    EXPECT_NEAR(v[v.size() - 2], v.back(), 1e-4);
    MYFLT settled = v.back();
    ASSERT_EQ(0, op.init());  // keep-state: continues where it was
    ASSERT_EQ(0, op.perf('a'));
    EXPECT_NEAR(settled, op.out[0][0], 1e-4);
    op.in[4].v[0] = 0;  // cleared: starts from rest
    ASSERT_EQ(0, op.init());
    ASSERT_EQ(0, op.perf('a'));
    EXPECT_LT(std::fabs(op.out[0][0]), 0.05f);
}

// Resonance from none to self-oscillation, with and without distortion. The
// output's tanh hides a state that runs away, so the state is bounded too.
std::vector<stability::Filter> lpf18_cases()
{
    std::vector<stability::Filter> f;
    for (MYFLT dist : {0.0f, 1.0f})
        f.push_back({"lpf18 distortion " + std::to_string(dist), "lpf18", false, 1,
                     [dist](int ks, MYFLT hz, MYFLT res, bool keep) {
                         return std::vector<sigtest::Arg>{sig(ks), k(hz), k(res), k(dist), k(keep)};
                     },
                     {0, 0.5f, 1, 1.5f},
                     [](void *data) {
                         auto *p = static_cast<Lpf18State *>(data);
                         return static_cast<double>(std::max({std::fabs(p->stage1), std::fabs(p->stage2),
                                                              std::fabs(p->stage3), std::fabs(p->lastInput)}));
                     }});
    return f;
}

TEST(Lpf18, BoundedToTheTopOfTheBand)
{
    for (const stability::Filter &f : lpf18_cases())
        stability::grid(f, 0.1);
}

TEST(Lpf18, SoundsAgainAfterAMomentPastTheBandOrANaN)
{
    for (const stability::Filter &f : lpf18_cases())
        stability::recovery(f);
}

// Without resonance or distortion, and at an amplitude where tanh is
// linear, lpf18 is three stages kp1h (1 + 1/z) / (1 + kp/z). Its tuning
// polynomial gives kp wherever that keeps the stages stable, also above
// Nyquist; elsewhere kp is held at +-0.999.
TEST(Lpf18, SmallSignalResponseFollowsTheTuningWhereItIsStable)
{
    constexpr double sr = 44100;
    struct Case {
        double cutoff;  // Hz
        float held;     // 0: the polynomial's kp
    };
    const Case cases[] = {
        {1000, 0}, {0.3 * sr, 0}, {0.44 * sr, 0}, {0.6 * sr, 0}, {0.7 * sr, 0},
        {0.45 * sr, 0.999f}, {0.48 * sr, 0.999f}, {0.8 * sr, -0.999f}, {-500, -0.999f},
    };
    for (const Case &c : cases) {
        const float f = 2.0f * static_cast<float>(c.cutoff) * static_cast<float>(1.0 / sr);
        const float tuned = ((-2.7528f * f + 3.0429f) * f + 1.718f) * f - 0.9984f;
        ASSERT_EQ(c.held != 0, std::fabs(tuned) > 0.999f) << c.cutoff;
        const float kp = c.held != 0 ? c.held : tuned;
        const double h = 0.5 * (kp + 1.0);
        for (double hz : {0.02 * sr, 0.2 * sr}) {
            const double w = 2 * std::numbers::pi * hz / sr;
            const double want = std::pow(filtertest::response({h, h}, {1, kp}, w), 3);
            sigtest::Engine e(sr, 32);
            Op op(e, "lpf18", 1, {sig(32), k(static_cast<MYFLT>(c.cutoff)), k(0), k(0), k(0)}, true);
            ASSERT_EQ(0, op.init());
            const double got = 1e3 * filtertest::sine_gain(sr, hz, [&](int n, auto x) {
                return op.run('a', n / 32, [&](int p) {
                    for (int i = 0; i < 32; i++)
                        op.in[0].v[static_cast<size_t>(i)] = static_cast<MYFLT>(1e-3 * x(p * 32 + i));
                });
            }, 44128, 44100);  // a pole at 0.999 takes its time to settle
            EXPECT_NEAR(want, got, 0.01 * want + 1e-9) << "cut-off " << c.cutoff << ", " << hz << " Hz";
        }
    }
}

// A square-ish input whose wavesets are 8 samples long.
std::vector<MYFLT> wavesets(int n)
{
    std::vector<MYFLT> v;
    for (int i = 0; i < n; i++)
        v.push_back(static_cast<MYFLT>((i % 8 < 4 ? 1 : -1) * (1 + i / 8)));
    return v;
}

TEST(Waveset, RepeatsEachWaveset)
{
    for (int reps : {1, 2, 3}) {
        Env e;
        Op op(e, "waveset", 1, {sig(4), k(static_cast<MYFLT>(reps)), k(64)}, true);
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> in = wavesets(400);
        std::vector<MYFLT> got = op.run('a', 100, [&](int n) {
            std::copy(in.begin() + 4 * n, in.begin() + 4 * n + 4, op.in[0].v.begin());
        });
        // a waveset runs to the sample that completes its cycle: input
        // 0..8, then 8k+1..8k+8, each played `reps` times in a row
        std::vector<MYFLT> want;
        for (int r = 0; r < reps; r++)
            want.insert(want.end(), in.begin(), in.begin() + 9);
        for (int c = 1; want.size() < 300; c++)
            for (int r = 0; r < reps; r++)
                want.insert(want.end(), in.begin() + 8 * c + 1, in.begin() + 8 * c + 9);
        // (input arriving while the ring is full is dropped: look only
        // at what was played before that)
        for (size_t i = 0; i < 120; i++)
            ASSERT_EQ(want[i], got[i]) << "reps " << reps << " at " << i;
    }
}

TEST(Waveset, RingNeverOverwritesTheWavesetBeingRepeated)
{
    // a ring of 16 samples, the first waveset repeated many times: the
    // input that arrives meanwhile must not replace it
    Env e;
    Op op(e, "waveset", 1, {sig(4), k(20), k(15)}, true);
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> in = wavesets(400);
    std::vector<MYFLT> got = op.run('a', 30, [&](int n) {
        std::copy(in.begin() + 4 * n, in.begin() + 4 * n + 4, op.in[0].v.begin());
    });
    for (size_t i = 0; i < 120; i++)
        ASSERT_EQ(in[i % 9], got[i]) << i;
}

TEST(Median, RunningMedianOverItsWindow)
{
    struct Case {
        MYFLT window, maximum;
        std::vector<MYFLT> in, want;
    };
    const Case cases[] = {
        {3, 3, {1, 5, 2, 8, 3}, {0, 1, 2, 5, 3}},
        {4, 4, {1, 2, 3, 4}, {0, 0, 1, 2}},  // even windows: the lower middle
        {0, 4, {1, 2, 3}, {1, 2, 3}},  // a window of at least one sample
        {9, 3, {1, 5, 2, 8, 3}, {0, 1, 2, 5, 3}},
    };
    for (const Case &c : cases) {
        Env e;
        Op op(e, "mediank", 1, {k(0), k(c.window), k(c.maximum), k(0)}, false);
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> got = op.run('k', static_cast<int>(c.in.size()), [&](int n) {
            op.in[0].v[0] = c.in[static_cast<size_t>(n)];
        });
        EXPECT_EQ(c.want, got) << "window " << c.window;
        EXPECT_EQ(c.window > c.maximum, e.messages.find("median: window (9)larger than maximum(3); truncated") !=
                                            std::string::npos);
    }
}

TEST(Median, AudioRateAndRefusals)
{
    Env e;
    Op op(e, "median", 1, {sig(4), k(3), k(8), k(0)}, true);
    ASSERT_EQ(0, op.init());
    op.in[0].v = {3, 1, 2, 9};
    ASSERT_EQ(0, op.perf('a'));
    EXPECT_EQ((std::vector<MYFLT>{0, 1, 2, 2}), op.out[0]);

    for (MYFLT bad : {-1.0f, 0.0f}) {
        Env e2;
        Op m(e2, "median", 1, {sig(4), k(3), k(bad), k(0)}, true);
        EXPECT_NE(0, m.init()) << bad;
        EXPECT_EQ(1u, e2.errors.size());
    }
    Env e3;
    Op fresh(e3, "mediank", 1, {k(0), k(3), k(3), k(0)}, false);
    EXPECT_NE(0, fresh.perf('k'));
    ASSERT_EQ(1u, e3.errors.size());
    EXPECT_NE(std::string::npos, e3.errors[0].find("median: not initialised (krate)"));
}

}  // namespace
