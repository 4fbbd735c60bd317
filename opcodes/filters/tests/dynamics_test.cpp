// Dynamics: the compressor's delay, gate, knees and look-ahead window, the
// waveshaper's level-following divisor, and the amplitude modifier's gain
// walk.
#include "opcodes/filters/tests/effects_fixture.h"

#include <functional>

namespace {

using namespace filtertest;

constexpr double kSr = 8000.0;
constexpr int kKsmps = 16;
// Full scale 1: decibels refer to the input times 32768.
constexpr double kScale = 32768.0;

struct Env : effectstest::Env {
    Env() : effectstest::Env(kSr, kKsmps) {}
};

double db_to_input(double db) { return std::pow(10.0, db / 20.0) / kScale; }

struct Compressor {
    MYFLT thresh, loknee, hiknee, ratio, att, rel, look;
};

// Output of compress over n samples, the audio input and the control
// input given per sample.
std::vector<MYFLT> compress(Env &e, const Compressor &c, int n, const std::function<double(int)> &audio,
                            const std::function<double(int)> &control)
{
    Op op(e, "compress", 1,
          {sig(kKsmps), sig(kKsmps), k(c.thresh), k(c.loknee), k(c.hiknee), k(c.ratio), k(c.att), k(c.rel),
           k(c.look)});
    EXPECT_EQ(0, op.init());
    std::vector<MYFLT> y;
    for (int s = 0; s < n; s += kKsmps) {
        for (int i = 0; i < kKsmps; i++) {
            op.in[0].v[static_cast<size_t>(i)] = static_cast<MYFLT>(audio(s + i));
            op.in[1].v[static_cast<size_t>(i)] = static_cast<MYFLT>(control(s + i));
        }
        EXPECT_EQ(0, op.perf());
        y.insert(y.end(), op.out[0].begin(), op.out[0].end());
    }
    return y;
}

double noise(int n) { return 0.4 * std::sin(n * 1.3) * std::cos(n * 0.17) + 0.2 * std::sin(n * 2.9); }

TEST(Compress, RatioOneWithoutLookAheadDelaysByOneSample)
{
    // Attack and release of 0 follow the level at once; a threshold far
    // below the signal never gates, and a ratio of 1 never changes the
    // gain, with a hard knee or a soft one.
    Env e;
    for (MYFLT hiknee : {40.0f, 60.0f}) {
        std::vector<MYFLT> y = compress(e, {10, 40, hiknee, 1, 0, 0, 0}, 256, noise, [](int) { return 0.5; });
        EXPECT_EQ(0.0f, y[0]);
        for (int n = 1; n < 256; n++)
            ASSERT_EQ(static_cast<MYFLT>(noise(n - 1)), y[static_cast<size_t>(n)])
                << "hiknee " << hiknee << " sample " << n;
    }
}

TEST(Compress, GatePassesAndKneeRegions)
{
    // A steady control level against threshold 40 dB and a knee from 60 dB
    // at ratio 1: below the threshold silence, above it the audio unchanged.
    struct Case {
        double controlDb;
        bool passes;
    } cases[] = {{20, false}, {39, false}, {41, true}, {59, true}, {75, true}};
    for (const Case &c : cases) {
        Env e;
        const double level = db_to_input(c.controlDb);
        std::vector<MYFLT> y =
            compress(e, {40, 60, 70, 1, 0, 0, 0}, 128, [](int) { return 0.25; }, [&](int) { return level; });
        for (int n = 1; n < 128; n++)
            ASSERT_EQ(c.passes ? 0.25f : 0.0f, y[static_cast<size_t>(n)]) << c.controlDb << " dB";
    }
}

TEST(Compress, HardAndSoftKneeGains)
{
    // Steady level L dB over the low knee K at ratio 2 (slope -1/2 dB/dB):
    // a hard knee gives -(L-K)/2 dB; a soft knee of width W grows as the
    // square inside it, -(L-K)^2/(4W), and continues on the slope above.
    struct Case {
        MYFLT hiknee;  // below the low knee: a hard knee
        double levelDb, gainDb;
    } cases[] = {{50, 80, -10}, {50, 61, -0.5}, {70, 65, -0.625}, {70, 70, -2.5}, {70, 80, -7.5}};
    for (const Case &c : cases) {
        Env e;
        const double level = db_to_input(c.levelDb);
        std::vector<MYFLT> y = compress(e, {0, 60, c.hiknee, 2, 0, 0, 0}, 64, [&](int) { return level; },
                                        [&](int) { return level; });
        const double got = 20.0 * std::log10(y[40] / level);
        EXPECT_NEAR(c.gainDb, got, 0.01) << "level " << c.levelDb << " knee to " << c.hiknee;
    }
}

TEST(Compress, LevelHoldsWhileLoudValuesRemainInTheLookAhead)
{
    // Control: loud, a gap, loud again, then silence; look-ahead 32 samples,
    // instant attack and release. The gap reaches the level while the
    // second burst is in the window, so the level holds through it; once
    // the last loud value has left the window the gate closes.
    Env e;
    const double loud = db_to_input(80);
    const int look = 32;
    auto control = [&](int n) { return n < 16 || (n >= 32 && n < 64) ? loud : 0.0; };
    std::vector<MYFLT> y = compress(e, {30, 60, 50, 2, 0, 0, static_cast<MYFLT>(look / kSr)}, 256,
                                    [](int) { return 0.5; }, control);
    const MYFLT compressed = y[static_cast<size_t>(look)];
    EXPECT_NEAR(0.5 * std::pow(10.0, -10.0 / 20.0), compressed, 1e-3);
    for (int n = 0; n < look; n++)
        ASSERT_EQ(0.0f, y[static_cast<size_t>(n)]) << n;
    for (int n = look; n < 64 + look; n++)
        ASSERT_EQ(compressed, y[static_cast<size_t>(n)]) << n;
    for (int n = 64 + look; n < 256; n++)
        ASSERT_EQ(0.0f, y[static_cast<size_t>(n)]) << n;
}

// A ramp table of 8 points, i - 3 for i = 0..8 with the guard point: its
// middle value is 1, so an input of 0 shows the divisor.
void ramp_table(Env &e)
{
    std::vector<MYFLT> v;
    for (int i = 0; i < 8; i++)
        v.push_back(static_cast<MYFLT>(i - 3));
    e.table(1, v);
    MYFLT *data = nullptr;
    ASSERT_EQ(8, quarelGetTable(e.q, &data, 1));
    data[8] = 5.0f;
}

TEST(Distort, SilenceGlidesTheDivisorToItsFloor)
{
    // Previous divisor 1000 x 2^-15 at the start (for a fresh instance even
    // with the skip switch set); silence has rms 0, so the target is the
    // floor 2^-15 / amount, reached by the end of the first period.
    for (MYFLT skip : {0.0f, 1.0f}) {
        Env e;
        ramp_table(e);
        Op op(e, "distort", 1, {sig(kKsmps), k(0.5f), k(1), k(10), k(skip)});
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> y = op.run(3 * kKsmps, [](int) { return 0.0; });
        const double start = 1000.0 / 32768.0, target = 2.0 / 32768.0;
        for (int n = 0; n < kKsmps; n++)
            ASSERT_NEAR(start + (target - start) * n / kKsmps, y[static_cast<size_t>(n)], 1e-6) << skip;
        for (int n = kKsmps; n < 3 * kKsmps; n++)
            ASSERT_NEAR(target, y[static_cast<size_t>(n)], 1e-9) << skip;
    }
}

TEST(Distort, InputsBeyondTheDivisorReadTheEnds)
{
    Env e;
    ramp_table(e);
    Op op(e, "distort", 1, {sig(kKsmps), k(1), k(1), k(10), k(0)});
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> y = op.run(kKsmps, [&](int n) { return n % 2 ? -1e6 : 1e6; });
    // The guard value is 5, the first value -3; the first sample uses the
    // starting divisor, later ones a growing positive one.
    EXPECT_NEAR(5 * 1000.0 / 32768.0, y[0], 1e-6);
    for (int n = 1; n < kKsmps; n++)
        ASSERT_TRUE(n % 2 ? y[static_cast<size_t>(n)] < 0.0f : y[static_cast<size_t>(n)] > 0.0f) << n;
    // An input that is not a number spoils the level but never indexes the
    // table with it.
    y = op.run(kKsmps, [&](int) { return std::nan(""); });
    EXPECT_EQ(static_cast<size_t>(kKsmps), y.size());
}

TEST(Distort, MissingTableFailsInit)
{
    Env e;
    Op op(e, "distort", 1, {sig(kKsmps), k(1), k(7), k(10), k(0)});
    EXPECT_NE(0, op.init());
}

TEST(Dam, GainMovesOneStepPerSample)
{
    // Threshold 0.1 of the power estimate; a steady input far above or
    // below it. Above with ratio 0.5 and below with ratio 0.5 the target
    // is under 1 (the gain falls); below with ratio 2 it is over 1.
    struct Case {
        double input;
        MYFLT above, below;
        int direction;
    } cases[] = {{2.0, 0.5f, 2.0f, -1}, {0.001, 2.0f, 0.5f, -1}, {0.001, 0.5f, 2.0f, +1}};
    for (const Case &c : cases) {
        Env e;
        // Rise 2 and fall 4 gain units per second: per sample 2/8 and 4/8 per
        // thousand.
        Op op(e, "dam", 1, {sig(kKsmps), k(0.1f), k(c.above), k(c.below), k(0.002f), k(0.004f)});
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> y = op.run(256, [&](int) { return c.input; });
        const MYFLT step = c.direction > 0 ? 0.002f * e.q->onedsr * 1000.0f : -(0.004f * e.q->onedsr * 1000.0f);
        MYFLT gain = 1.0f;
        for (size_t n = 0; n < y.size(); n++) {
            gain += step;
            ASSERT_EQ(static_cast<MYFLT>(c.input) * gain, y[n]) << c.input << " sample " << n;
        }
    }
}

TEST(Dam, PowerAtThresholdHoldsTheGainNearOne)
{
    // The estimate of a steady input settles at 1000 x |x| / 1000 sqrt 2;
    // at the threshold the target is 1 and the gain dithers by one step.
    Env e;
    const MYFLT threshold = 0.5f;
    const double x = threshold * 1.4142135;
    Op op(e, "dam", 1, {sig(kKsmps), k(threshold), k(0.5f), k(2), k(0.01f), k(0.01f)});
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> y = op.run(4000, [&](int) { return x; });
    const double step = 0.01 * 1000.0 / kSr;
    for (size_t n = 2000; n < y.size(); n++)
        ASSERT_NEAR(1.0, y[n] / x, 2 * step + 1e-6) << n;
}

}  // namespace
