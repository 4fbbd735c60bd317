// Pink and coloured noise at sr 400, ksmps 4.
#include "opcodes/analysis/tests/spectra_misc_fixture.h"
#include "opcodes/analysis/coloured_noise.h"

#include <cmath>

namespace {

using misctest::Op;
using sigtest::k;
using sigtest::sig;

// Checks the noise and pinkish opcodes by building each one on a small engine, running it for a
// few control periods and comparing samples or internal state with values worked out in the test.
// Reference sequences are produced by repeating the opcode's own random draws from the same seed,
// so the number and order of draws matter as much as the values. Each case gets a fresh engine,
// which keeps seeds, messages and errors from leaking between cases.
struct Env : sigtest::Engine {
    Env() : sigtest::Engine(400.0, 4) {}
};

// One step of the generator behind the Gardner rows. The unsigned arithmetic wraps modulo 2^32,
// and that wrap is part of the sequence, so a signed or wider type would not do.
uint32_t advance(uint32_t s) { return s * 196314165u + 907633515u; }

TEST(Noise, WhiteAtBetaZeroIsTheEngineSequenceScaled)
{
    Env e;
    e.q->randSeed1 = 12345;
    // Copied before the opcode runs, because the opcode moves the engine's seed on while the loop
    // below replays the draws from this copy.
    int seed = e.q->randSeed1;
    Op op(e, "noise", 1, {k(2), k(0)}, true);
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> got = op.run('a', 3);
    for (size_t i = 0; i < got.size(); i++) {
        double r = 2.0 * (quarelRand31(&seed) - 1) / 2147483648.0 - 1.0;
        EXPECT_NEAR(2 * r * 0.785, got[i], 1e-6) << i;
    }
    // Equal seeds show that the opcode took exactly one draw per output sample and stored the
    // result back in the engine.
    EXPECT_EQ(seed, e.q->randSeed1);
}

TEST(Noise, BetaColoursTheNoiseAndStaysFiniteAtItsLimits)
{
    // positive beta darkens: neighbouring samples correlate; negative brightens
    struct Case {
        MYFLT beta;
        int sign;  // of the lag-one correlation
    };
    for (Case c : {Case{0.9f, 1}, Case{-0.9f, -1}, Case{-1.0f, -1}, Case{1.0f, 1}, Case{3.0f, 1}}) {
        Env e;
        Op op(e, "noise", 1, {k(1), k(c.beta)}, true);
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> v = op.run('a', 500);
        double lag = 0, power = 0;
        for (size_t i = 1; i < v.size(); i++) {
            ASSERT_TRUE(std::isfinite(v[i])) << c.beta;
            lag += v[i] * v[i - 1];
            power += v[i] * v[i];
        }
        // Multiplying by the sign lets one bound serve both directions: a ratio of -0.9 with sign
        // -1 becomes 0.9. Silent output would give 0/0, and that NaN fails the comparison too.
        EXPECT_GT(c.sign * lag / power, 0.5) << c.beta;
    }
}

TEST(Pinkish, FilterMethodsFollowTheirCoefficients)
{
    // impulse response: first two samples
    const double m1a = (0.0555179 + 0.0750759 + 0.153852 + 0.3104856 + 0.5329522 - 0.016898 + 0.5362) * 0.11;
    // One sample later each gain has been multiplied once by its pole, the direct 0.5362 term is
    // gone and the delayed 0.115926 term arrives, giving about 0.1067.
    const double m1b = (0.99886 * 0.0555179 + 0.99332 * 0.0750759 + 0.969 * 0.153852 + 0.8665 * 0.3104856 +
                        0.55 * 0.5329522 + 0.7616 * 0.016898 + 0.115926) * 0.11;
    const double m2a = (0.099046 + 0.2965164 + 1.0526913 + 0.1848) * 0.11;
    const double m2b = (0.99765 * 0.099046 + 0.963 * 0.2965164 + 0.57 * 1.0526913) * 0.11;
    struct Case {
        MYFLT method;
        double first, second;
    };
    for (Case c : {Case{1, m1a, m1b}, Case{2, m2a, m2b}}) {
        Env e;
        Op op(e, "pinkish", 1, {sig(4), k(c.method), k(0), k(0), k(0)}, true);
        ASSERT_EQ(0, op.init());
        op.in[0].v = {1, 0, 0, 0};
        ASSERT_EQ(0, op.perf('a'));
        EXPECT_NEAR(c.first, op.out[0][0], 1e-6);
        EXPECT_NEAR(c.second, op.out[0][1], 1e-6);
        op.in[0].v = {0, 0, 0, 0};  // the state carries across periods
        ASSERT_EQ(0, op.perf('a'));
        EXPECT_NE(0.0f, op.out[0][0]);
    }
}

TEST(Pinkish, GardnerRowsComeFromTheSeed)
{
    Env e;
    Op op(e, "pinkish", 1, {k(1), k(0), k(0), k(0.5f), k(0)}, true);
    ASSERT_EQ(0, op.init());
    auto &s = op.as<PinkishState>();
    ASSERT_EQ(20, s.rowCount);
    EXPECT_EQ((1 << 20) - 1, s.rowIndexMask);
    EXPECT_FLOAT_EQ(1.0f / 209715200.0f, s.scale);
    // The seed argument 0.5 times 2^31.
    uint32_t seed = 1073741824u;
    int32_t sum = 0;
    for (int i = 0; i < 20; i++) {
        seed = advance(seed);
        // The signed shift keeps the top 25 bits, so a row lies between -2^24 and 2^24 - 1.
        EXPECT_EQ(static_cast<int32_t>(seed) >> 7, s.rows[i]) << i;
        sum += static_cast<int32_t>(seed) >> 7;
    }
    EXPECT_EQ(sum, s.runningSum);
    // first sample: row 0 is refreshed, then one more draw is added
    int32_t rows0 = s.rows[0];
    ASSERT_EQ(0, op.perf('a'));
    seed = advance(seed);
    int32_t fresh = static_cast<int32_t>(seed) >> 7;
    seed = advance(seed);
    int32_t w = static_cast<int32_t>(seed) >> 7;
    EXPECT_FLOAT_EQ(static_cast<float>(sum - rows0 + fresh + w) * (1.0f / 209715200.0f), op.out[0][0]);
    // the sum never leaves [-1, 1]
    for (MYFLT v : op.run('a', 300))
        ASSERT_LE(std::fabs(v), 1.0f);
}

TEST(Pinkish, BandCountsAndRefusals)
{
    struct Case {
        MYFLT bands;
        int rows;
        bool warned;
    };
    // Counts of 3 and 40 fall outside 4 to 32 and are replaced with a warning, 0 selects the
    // default silently, and 7.9 is truncated to 7.
    for (Case c : {Case{3, 20, true}, Case{40, 20, true}, Case{0, 20, false}, Case{32, 32, false}, Case{7.9f, 7, false}}) {
        Env e;
        Op op(e, "pinkish", 1, {k(1), k(0), k(c.bands), k(3), k(0)}, true);
        ASSERT_EQ(0, op.init());
        EXPECT_EQ(c.rows, op.as<PinkishState>().rowCount) << c.bands;
        EXPECT_EQ(c.warned, e.messages.find("Gardner method requires 4-32 bands. Default 20 substituted") !=
                                std::string::npos) << c.bands;
        // With 32 rows the mask needs all 32 bits, which reads as -1; shifting a 32-bit 1 left by
        // 32 is undefined, so this count can't use the usual formula.
        if (c.rows == 32)
            EXPECT_EQ(-1, op.as<PinkishState>().rowIndexMask);
    }
    struct Bad {
        std::vector<sigtest::Arg> args;
        const char *text;
    };
    const Bad bad[] = {
        {{k(1), k(1), k(0), k(0), k(0)}, "pinkish: Filter method requires a-rate (noise) input"},
        {{sig(4), k(3), k(0), k(0), k(0)}, "pinkish: Invalid method code"},
    };
    for (const Bad &b : bad) {
        Env e;
        Op op(e, "pinkish", 1, b.args, true);
        EXPECT_NE(0, op.init());
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_NE(std::string::npos, e.errors[0].find(b.text));
    }
}

TEST(Pinkish, SkipFlagContinuesThePreviousNote)
{
    Env e;
    Op op(e, "pinkish", 1, {k(1), k(0), k(0), k(9), k(1)}, true);
    ASSERT_EQ(0, op.init());  // a fresh instance starts anyway
    op.run('a', 5);
    // A copy by value, since the second init works on the same state object.
    PinkishState before = op.as<PinkishState>();
    ASSERT_EQ(0, op.init());
    EXPECT_EQ(before.generatorSeed, op.as<PinkishState>().generatorSeed);
    EXPECT_EQ(before.rowIndex, op.as<PinkishState>().rowIndex);
}

}  // namespace
