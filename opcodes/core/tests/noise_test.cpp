// Pulse trains, the plucked string and the noise sources against
// references computed independently: sums of cosines, plain modular
// arithmetic for the generators, and the string's decay rules.
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/core/noise.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using sigtest::k;
using sigtest::Op;
using sigtest::sig;

// The reference phases below are 24 bits wide, so with 4096 points `phs >> 12` gives an index from
// 0 to 4095. A different size needs a different shift in both the buzz and the gbuzz test.
constexpr int kTable = 4096;  // lobits 12

// The 31-bit generator as the textbook recurrence.
int64_t park_miller(int64_t s) { return s * 16807 % 2147483647; }
// States run from 1 to 2147483646, so the result stays strictly inside -1 and 1; the largest state
// gives 2147483645 / 2147483648. Doubling happens in double precision, where the sum cannot
// overflow.
double map31(int64_t r) { return (2.0 * r - 2147483647.0) / 2147483648.0; }

// The 16-bit generator: s x 15625 + 1 modulo 2^16, read as signed.
int64_t lcg16(int64_t s)
{
    // The mask turns a negative state back into its unsigned form, -1 into 65535, so the remainder
    // is never negative. For the seed state 16384 the product is 256000001, and its remainder is
    // 16385.
    int64_t v = ((s & 0xFFFF) * 15625 + 1) % 65536;
    return v >= 32768 ? v - 65536 : v;
}

TEST(NoiseGenerators, Randint31IsTheMinimalStandardGenerator)
{
    // Two steps from 1 give 16807 and its square 282475249. Zero is a fixed point of a purely
    // multiplicative recurrence, so a generator started there would never leave it.
    EXPECT_EQ(16807, randint31(1));
    EXPECT_EQ(282475249, randint31(16807));
    EXPECT_EQ(0, randint31(0));
    // Each call is fed the expected state rather than the returned one, so a failure names the
    // single transition that went wrong.
    int64_t s = 42;
    for (int i = 0; i < 10000; i++) {
        int64_t want = park_miller(s);
        ASSERT_EQ(want, randint31(static_cast<int32_t>(s))) << "from " << s;
        s = want;
    }
    // The largest state is congruent to -1, so its successor must be 2147483647 - 16807 =
    // 2147466840. The product needs 64 bits, which makes this the sharpest test of overflow in a
    // 32-bit implementation.
    ASSERT_EQ(2147483646 * int64_t{16807} % 2147483647, randint31(2147483646));
}

TEST(NoiseGenerators, RandSequencesFromTheSeed)
{
    struct Case {
        MYFLT size;  // 0: 16-bit generator
        char rate;
    };
    for (Case c : {Case{0, 'k'}, Case{0, 'a'}, Case{1, 'k'}, Case{1, 'a'}}) {
        sigtest::Engine e(1000.0, 8);
        // In input order these are amplitude 2, seed 0.5, the generator choice and an offset of
        // 0.25. The offset is added after scaling, as the reference `0.25 + x * 2` shows.
        Op op(e, "rand", 1, {k(2.0f), k(0.5f), k(c.size), k(0.25f)});
        ASSERT_EQ(0, op.init(e.q));
        std::vector<MYFLT> out = op.run(e.q, c.rate, 20);
        // Seed 0.5: state 16384 (16-bit) or 2^30 and two steps (31-bit).
        int64_t s = c.size == 0 ? 16384 : park_miller(park_miller(int64_t{1} << 30));
        // The loop follows the length of the output, so one model covers both rates: a draw per
        // period at control rate and a draw per sample at audio rate.
        for (size_t n = 0; n < out.size(); n++) {
            double want;
            if (c.size == 0) {
                s = lcg16(s);
                want = 0.25 + s / 32768.0 * 2.0;
            } else {
                s = park_miller(s);
                want = 0.25 + map31(s) * 2.0;
            }
            ASSERT_NEAR(want, out[n], 1e-6) << c.size << c.rate << " value " << n;
        }
        // Checks the first 16-bit output without the helper: 0.25 + 16385 / 32768 * 2 is about
        // 1.25006. It also fixes that the state is advanced before it is output, so the seed
        // itself is not heard.
        if (c.size == 0)
            EXPECT_NEAR(0.25 + 16385 / 32768.0 * 2.0, out[0], 1e-7);
    }
}

TEST(NoiseGenerators, SeedAboveOneTakesTheTimeAndNegativeKeepsTheSequence)
{
    sigtest::Engine e(1000.0, 4);
    Op op(e, "rand", 1, {k(1.0f), k(2.0f), k(1.0f), k(0.0f)});
    ASSERT_EQ(0, op.init(e.q));
    // The sequence now depends on the clock, so only the message can be compared and not the
    // values.
    EXPECT_NE(std::string::npos, e.messages.find("Seeding from current time")) << e.messages;

    Op kept(e, "rand", 1, {k(1.0f), k(0.5f), k(0.0f), k(0.0f)});
    ASSERT_EQ(0, kept.init(e.q));
    std::vector<MYFLT> first = kept.run(e.q, 'k', 5);
    kept.in[1].v[0] = -1.0f;  // the tied note carries on
    ASSERT_EQ(0, kept.init(e.q));
    // Five values were drawn before the second init and this is the sixth. Six steps from 16384
    // therefore match only if that init left the state alone.
    std::vector<MYFLT> next = kept.run(e.q, 'k', 1);
    int64_t s = 16384;
    for (int n = 0; n < 6; n++)
        s = lcg16(s);
    EXPECT_NEAR(s / 32768.0, next[0], 1e-7);
}

TEST(NoiseGenerators, RandhHoldsAndRandiInterpolatesBetweenDraws)
{
    // kr 128 and 32 Hz: a new value every 4 periods (phase step 2^22).
    for (MYFLT size : {0.0f, 1.0f}) {
        // Entry 0 is the value held before the first draw: the seed itself for the 16-bit
        // generator, the mapped state after two steps for the other. The ten draws that follow are
        // enough, since 36 periods reach `values[9]` at most.
        std::vector<double> values;
        int64_t s = size == 0 ? 16384 : park_miller(park_miller(int64_t{1} << 30));
        values.push_back(size == 0 ? 0.5 : map31(s));
        for (int j = 0; j < 10; j++) {
            s = size == 0 ? lcg16(s) : park_miller(s);
            values.push_back(size == 0 ? s / 32768.0 : map31(s));
        }
        for (const char *name : {"randh", "randi"}) {
            sigtest::Engine e(512.0, 4);
            Op op(e, name, 1, {k(2.0f), k(32.0f), k(0.5f), k(size), k(0.25f)});
            ASSERT_EQ(0, op.init(e.q));
            std::vector<MYFLT> out = op.run(e.q, 'k', 36);
            bool hold = std::string(name) == "randh";
            for (int n = 0; n < 36; n++) {
                int j = n / 4;
                // Period 6 falls in segment 1, two quarters of the way along: randh still gives
                // `values[1]`, while randi gives the midpoint of `values[1]` and `values[2]`.
                double v = hold ? values[j] : values[j] + (n % 4) / 4.0 * (values[j + 1] - values[j]);
                ASSERT_NEAR(0.25 + 2.0 * v, out[n], 1e-5) << name << size << " period " << n;
            }
        }
    }
}

TEST(NoiseGenerators, ZeroFrequencyAndNegativeFrequencyStayBetweenTheirValues)
{
    for (const char *name : {"randh", "randi"}) {
        sigtest::Engine e(400.0, 4);
        // The zero frequency arrives as an audio signal. The phase never moves, so no draw happens
        // and the seed 0.3 comes out unchanged with amplitude 1 and offset 0.
        Op op(e, name, 1, {k(1.0f), sig(4, 0.0f), k(0.3f), k(0.0f), k(0.0f)});
        ASSERT_EQ(0, op.init(e.q));
        for (MYFLT v : op.run(e.q, 'a', 10))
            ASSERT_FLOAT_EQ(0.3f, v) << name << " holds its first value";

        // With the phase running backwards an interpolator could leave the segment between its two
        // values. Both generators stay within 1 in magnitude, so with amplitude 1 a larger output
        // would mean extrapolation.
        Op back(e, name, 1, {k(1.0f), k(-37.0f), k(0.3f), k(1.0f), k(0.0f)});
        ASSERT_EQ(0, back.init(e.q));
        for (MYFLT v : back.run(e.q, 'a', 200))
            ASSERT_LE(std::fabs(v), 1.0f) << name << " with a negative frequency";
    }
}

// buzz: (1/n) sum_{h=1..n} cos(2 h theta) at the table angle theta of the
// half-cycle phase; amp itself where the sine is (nearly) 0.
TEST(PulseTrains, BuzzIsASumOfEqualCosines)
{
    struct Case {
        MYFLT harmonics;
        int n;  // harmonics used
        bool audioAmp, audioCps;
    };
    // The second column is the count the opcode should settle on: 0 is raised to 1, -5 is used by
    // its magnitude and 7.9 is cut to 7.
    const Case cases[] = {
        {5, 5, false, false}, {0, 1, false, false}, {-5, 5, false, false},
        {7.9f, 7, true, false}, {3, 3, false, true}, {3, 3, true, true},
    };
    for (const Case &c : cases) {
        sigtest::Engine e(8000.0, 16);
        std::vector<MYFLT> t = sigtest::sine_table(kTable);
        t.pop_back();
        e.table(1, t);
        sigtest::Arg amp = c.audioAmp ? sig(16) : k(0.8f);
        sigtest::Arg cps = c.audioCps ? sig(16) : k(440.0f);
        Op op(e, "buzz", 1, {amp, cps, k(c.harmonics), k(1), k(0)});
        ASSERT_EQ(0, op.init(e.q));
        uint32_t phs = 0;
        // The phase advances at half the frequency because the cosines are taken at 2h theta. At
        // 8000 Hz `sicvt` is 2^24 / 8000 = 2097.152, so 440 Hz steps by 461373 after truncation.
        MYFLT half = e.q->sicvt * 0.5f;
        for (int period = 0; period < 30; period++) {
            for (int i = 0; i < 16; i++) {
                if (c.audioAmp)
                    op.in[0].v[i] = 0.5f + 0.01f * i;
                if (c.audioCps)
                    op.in[1].v[i] = 300.0f + 10.0f * i;
            }
            ASSERT_EQ(0, op.perf(e.q, 'a'));
            for (int i = 0; i < 16; i++) {
                double a = op.in[0].v[c.audioAmp ? i : 0];
                double f = op.in[1].v[c.audioCps ? i : 0];
                // The angle comes from the truncated table index and not from the full phase,
                // because the opcode reads its sine without interpolation.
                int idx = static_cast<int>(phs >> 12);
                double th = 2 * M_PI * idx / kTable;
                double want = a;
                // The smallest nonzero sine in the table is about 0.00153, so only indexes 0 and
                // 2048 fall under this limit. There the closed form is 0 / 0, and each cosine of
                // the sum is 1, which makes the mean exactly the amplitude.
                if (std::fabs(std::sin(th)) > 0.00021) {
                    double sum = 0;
                    for (int h = 1; h <= c.n; h++)
                        sum += std::cos(2 * h * th);
                    want = a * sum / c.n;
                }
                ASSERT_NEAR(want, op.out[0][i], 2e-3) << c.harmonics << " at " << period << "/" << i;
                // The phase moves after the sample is compared, so sample 0 uses phase 0.
                // Converting through int64 truncates toward zero before the 24-bit wrap.
                phs = (phs + static_cast<uint32_t>(static_cast<int64_t>(f * half))) & 0xFFFFFF;
            }
        }
    }
}

// gbuzz over a cosine table: scale x sum_{m<n} r^m cos((k + m) theta).
TEST(PulseTrains, GbuzzIsAGeometricSeriesOfCosines)
{
    sigtest::Engine e(8000.0, 16);
    std::vector<MYFLT> t(kTable);
    for (int i = 0; i < kTable; i++)
        t[i] = static_cast<MYFLT>(std::cos(2 * M_PI * i / kTable));
    e.table(1, t);
    struct Case {
        MYFLT k, r;
        int n;
    };
    // The second case alternates the signs of its partials, and the third starts at harmonic 0,
    // which adds a constant term to the series.
    for (Case c : {Case{1, 0.5f, 10}, Case{3, -0.7f, 4}, Case{0, 0.9f, 6}}) {
        Op op(e, "gbuzz", 1, {k(0.6f), k(330.0f), k(static_cast<MYFLT>(c.n)), k(c.k), k(c.r), k(1), k(0)});
        ASSERT_EQ(0, op.init(e.q));
        // This is the reciprocal of the sum of the |r|^m, so the peak cannot exceed the amplitude.
        // For r = 0.5 and n = 10 it is 0.5 / (1 - 1/1024), about 0.5005.
        double scale = (1 - std::fabs(c.r)) / (1 - std::fabs(std::pow(c.r, c.n)));
        uint32_t phs = 0;
        // Unlike buzz, gbuzz steps by the full frequency: 330 Hz at 8000 Hz gives 692060.
        auto inc = static_cast<uint32_t>(static_cast<int64_t>(330.0 * e.q->sicvt));
        for (int period = 0; period < 20; period++) {
            ASSERT_EQ(0, op.perf(e.q, 'a'));
            for (int i = 0; i < 16; i++) {
                double th = 2 * M_PI * static_cast<int>(phs >> 12) / kTable;
                double sum = 0;
                for (int m = 0; m < c.n; m++)
                    sum += std::pow(c.r, m) * std::cos((c.k + m) * th);
                ASSERT_NEAR(0.6 * scale * sum, op.out[0][i], 1e-4) << c.r << " at " << period << "/" << i;
                phs = (phs + inc) & 0xFFFFFF;
            }
        }
        EXPECT_NEAR(scale, op.as<GbuzzState>().rsumr, 1e-6);
    }
    // With ratio 1 the scale formula becomes 0 / 0, so this case needs its own branch; eight equal
    // partials give 1/8.
    Op unity(e, "gbuzz", 1, {k(1), k(100), k(8), k(1), k(1), k(1), k(0)});
    ASSERT_EQ(0, unity.init(e.q));
    ASSERT_EQ(0, unity.perf(e.q, 'a'));
    EXPECT_FLOAT_EQ(1.0f / 8, unity.as<GbuzzState>().rsumr) << "ratio 1 scales by 1/n";
}

TEST(PulseTrains, MissingOrUninitialisedTable)
{
    for (const char *name : {"buzz", "gbuzz"}) {
        sigtest::Engine e(8000.0, 16);
        // Table 9 is never created. It sits in the fourth input for buzz and in the sixth for
        // gbuzz, which takes two more inputs for the lowest harmonic and the ratio.
        std::vector<sigtest::Arg> in = {k(1), k(100), k(3), k(9), k(0)};
        if (std::string(name) == "gbuzz")
            in = {k(1), k(100), k(3), k(1), k(0.5f), k(9), k(0)};
        Op op(e, name, 1, in);
        EXPECT_NE(0, op.perf(e.q, 'a'));
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("PERF: " + std::string(name) + ": not initialised", e.errors[0]);
        EXPECT_NE(0, op.init(e.q)) << "table 9 does not exist";
    }
}

// ---- pluck ----

struct Pluck {
    // Each instance owns its engine, so a test that compares two strings starts both from the same
    // table and seeds.
    sigtest::Engine e{8000.0, 16};
    std::vector<MYFLT> table;

    Pluck()
    {
        // The table has as many points as the string buffer, so table point j becomes string point
        // j without resampling.
        for (int i = 0; i < 256; i++)
            table.push_back(static_cast<MYFLT>(std::sin(i * 0.37) * 0.5 + 0.001 * i));
        e.table(1, table);
        // Fixed seeds make the noise fill and the random choices of the decay methods repeatable
        // from one instance to the next.
        e.q->pluckSeed16 = e.q->pluckSeed15 = 1000;
    }
    // Samples of a string of 256 points (31.25 Hz at sr 8000: one point per
    // sample) playing at `cps`.
    std::vector<MYFLT> play(MYFLT fn, MYFLT method, MYFLT p1, MYFLT p2, int periods, MYFLT cps = 31.25f)
    {
        Op op(e, "pluck", 1, {k(1), k(cps), k(31.25f), k(fn), k(method), k(p1), k(p2)});
        EXPECT_EQ(0, op.init(e.q));
        // The message reads `errors[0]` only when the check fails, which is exactly when that
        // entry exists.
        EXPECT_TRUE(e.errors.empty()) << e.errors[0];
        EXPECT_EQ(256, op.as<PluckState>().npts);
        return op.run(e.q, 'a', periods);
    }
};

TEST(PluckedString, FirstCycleIsTheTableThenEachCycleDecays)
{
    Pluck pk;
    // 48 periods of 16 samples are 768 samples, three full cycles of the string.
    std::vector<MYFLT> out = pk.play(1, 1, 0, 0, 48);
    for (int j = 0; j < 256; j++)
        ASSERT_FLOAT_EQ(pk.table[j], out[j]) << j;
    // Simple averaging: each point becomes the mean of itself and its
    // predecessor; the first keeps the value it had.
    EXPECT_FLOAT_EQ(out[0], out[256]);
    // Sample 257, for instance, must be the mean of samples 1 and 0, both taken from the previous
    // cycle.
    for (int j = 1; j < 256; j++)
        ASSERT_FLOAT_EQ((out[j] + out[j - 1]) * 0.5f, out[256 + j]) << j;
    // The recursive filter averages with the point it has just renewed.
    Pluck rec;
    std::vector<MYFLT> r = rec.play(1, 6, 0, 0, 32);
    // The predecessor is now `r[256 + j - 1]` from the same cycle, where simple averaging would
    // read `r[j - 1]`.
    for (int j = 1; j < 256; j++)
        ASSERT_NEAR((r[j] + r[256 + j - 1]) * 0.5, r[256 + j], 1e-6) << j;
}

TEST(PluckedString, MethodsThatReduceToOthers)
{
    Pluck base;
    std::vector<MYFLT> averaged = base.play(1, 1, 0, 0, 100);
    struct Case {
        MYFLT method, p1, p2;
        bool same_as_averaging;  // else: no decay at all
    };
    const Case cases[] = {
        {3, 1, 0, true},     // threshold wraps to -32768: no sign flips
        {5, 0.5f, 0.5f, true},
        {2, 1, 0, false},    // stretch 1: threshold -32768, nothing averaged
        {4, 1, 1, false},    // stretch 1 as well
    };
    for (const Case &c : cases) {
        Pluck pk;
        std::vector<MYFLT> out = pk.play(1, c.method, c.p1, c.p2, 100);
        for (size_t j = 0; j < out.size(); j++) {
            // Without decay the string just repeats the table, hence the index modulo 256 over all
            // 1600 samples.
            MYFLT want = c.same_as_averaging ? averaged[j] : pk.table[j % 256];
            ASSERT_FLOAT_EQ(want, out[j]) << "method " << c.method << " sample " << j;
        }
    }
}

TEST(PluckedString, NoiseBufferFromTheSharedSeed)
{
    Pluck pk;
    // Function number 0 asks for noise instead of a table. Sixteen periods are exactly one cycle,
    // so the buffer is seen before the decay changes it.
    std::vector<MYFLT> out = pk.play(0, 1, 0, 0, 16);
    int64_t s = 1000;
    for (int j = 0; j < 256; j++) {
        // The state stays unsigned here and is read as signed only for output: from 1000 the first
        // draw is 27433, or about 0.837.
        s = (s * 15625 + 1) % 65536;
        ASSERT_FLOAT_EQ(static_cast<MYFLT>(static_cast<int16_t>(s)) / 32768.0f, out[j]) << j;
    }
    EXPECT_EQ(s, pk.e.q->pluckSeed16) << "the seed is the engine's, not the note's";
}

TEST(PluckedString, InitAndPerformanceErrors)
{
    struct Case {
        MYFLT method, p1, p2;
        const char *error;
    };
    // The values lie just outside the accepted ranges. The limits themselves, stretch 1, roughness
    // 1 and weights adding up to 1, are accepted in MethodsThatReduceToOthers.
    const Case cases[] = {
        {2, 0.5f, 0, "INIT: illegal stretch factor(param1) value"},
        {3, 1.5f, 0, "INIT: illegal roughness factor(param1) value"},
        {4, -0.1f, 2, "INIT: illegal roughness factor(param1) value"},
        {4, 0.5f, 0.5f, "INIT: illegal stretch factor(param2) value"},
        {5, 0.6f, 0.6f, "INIT: coefficients too large (param1 + param2)"},
        {7, 0, 0, "INIT: unknown method code"},
    };
    for (const Case &c : cases) {
        Pluck pk;
        Op op(pk.e, "pluck", 1, {k(1), k(100), k(100), k(1), k(c.method), k(c.p1), k(c.p2)});
        EXPECT_NE(0, op.init(pk.e.q));
        ASSERT_EQ(1u, pk.e.errors.size()) << c.error;
        EXPECT_EQ(c.error, pk.e.errors[0]);
    }
    {
        Pluck pk;
        // A buffer frequency of 7000 Hz asks for barely more than one point, which init raises to
        // 64. The playing frequency is judged only at performance time, so init succeeds and the
        // second perf call fails.
        Op op(pk.e, "pluck", 1, {k(1), k(7990), k(7000), k(1), k(1), k(0), k(0)});
        EXPECT_NE(0, op.perf(pk.e.q, 'a'));
        ASSERT_EQ(0, op.init(pk.e.q));
        EXPECT_EQ(64, op.as<PluckState>().npts) << "at least 64 points";
        EXPECT_NE(0, op.perf(pk.e.q, 'a'));
        ASSERT_EQ(2u, pk.e.errors.size());
        EXPECT_EQ("PERF: pluck: not initialised", pk.e.errors[0]);
        EXPECT_EQ("PERF: pluck: kcps more than sample rate", pk.e.errors[1]);
    }
    {
        Pluck pk;
        Op op(pk.e, "pluck", 1, {k(1), k(100), k(0), k(1), k(1), k(0), k(0)});
        EXPECT_NE(0, op.init(pk.e.q)) << "a zero buffer frequency asks for an endless buffer";
    }
}

TEST(PluckedString, NegativeFrequencyPlaysTheSameString)
{
    Pluck up, down;
    // At 200 Hz the read position moves 256 * 200 / 8000 = 6.4 points per sample, so the 960
    // samples cover 24 cycles and include the decay as well as the first pass.
    std::vector<MYFLT> a = up.play(1, 1, 0, 0, 60, 200.0f);
    std::vector<MYFLT> b = down.play(1, 1, 0, 0, 60, -200.0f);
    ASSERT_EQ(a, b);
}

TEST(IntegerPower, SquaringInSinglePrecision)
{
    EXPECT_EQ(1024.0f, intpow(2.0f, 10));
    EXPECT_EQ(0.25f, intpow(2.0f, -2));
    EXPECT_EQ(1.0f, intpow(7.5f, 0));
    // Rounding 1.0001 to single precision shifts it by up to 6e-8, which the power 1000 magnifies
    // to some 6e-5; the tolerance has to leave room for that.
    EXPECT_NEAR(std::pow(1.0001, 1000), intpow(1.0001f, 1000), 1e-4);
    // INT_MIN cannot be negated in an int, so a plain sign flip of the exponent would overflow.
    // For base 2 the true result is far below the smallest float and becomes 0.
    EXPECT_EQ(1.0f, intpow(1.0f, INT_MIN));
    EXPECT_EQ(0.0f, intpow(2.0f, INT_MIN)) << "returns for the one exponent without a magnitude";
    sigtest::Engine e(8000.0, 16);
    EXPECT_EQ(&intpow, e.q->intpow);
}

}  // namespace
