// pow in every rate, the seed opcode, the random distributions against the
// engine's Mersenne Twister stream, the interpolating generators and the
// random table filler.
#include "opcodes/core/tests/ops_fixture.h"
#include "tests/support/orchestra_run.h"
#include "opcodes/core/power_random.h"
#include "tables/ftstore.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace opstest;

namespace {

// Scales a 32-bit draw to 0..1. The largest draw, 4294967295, still lands just under 1 in double
// precision.
constexpr double kUnit = 2.3283064370638567e-10;

// The engine's stream as pre-compilation leaves it: MT19937 seeded 5489.
struct Stream {
    RandMTState mt;
    // A comparison with this stream holds only for the first draws of a fresh engine, because the
    // distributions all consume the engine's one generator. That is why the stream tests build a
    // new engine per distribution.
    Stream(uint32_t seed = 5489) { quarelSeedRandMT(&mt, nullptr, seed); }
    uint32_t next() { return quarelRandMT(&mt); }
};

// One value of the named distribution at the given rate.
MYFLT draw(Engine &e, const char *name, char rate, MYFLT a1, MYFLT a2 = 0, MYFLT a3 = 0)
{
    // The opcode reads its arguments through pointers, so the copies have to live until run
    // returns. All three are connected even for distributions that use fewer.
    MYFLT r[4] = {}, x = a1, y = a2, z = a3;
    // The block is new on each call, so only the engine's generator carries over. Repeated calls
    // on one engine continue its stream.
    Block<RandomState> b(1, 3);
    b.s.r = r;
    b.s.arg1 = &x;
    b.s.arg2 = &y;
    b.s.arg3 = &z;
    // The rate letter serves twice: 'k' selects the row "unirand.k" and also the pass that run
    // executes.
    std::string row = std::string(name) + "." + rate;
    run(e.q, row.c_str(), rate, b.data());
    return r[0];
}

TEST(PowerRows, RowsTheCompilersNameHaveTheirLetters)
{
    struct Case {
        const char *name, *out, *in;
        // The flags are one bit per pass: 1 init, 2 control, 4 audio. No form of pow combines
        // them, so the k and a forms have no init pass to run first.
        int flags;
    } cases[] = {{"pow.i", "i", "iip", 1}, {"pow.k", "k", "kkp", 2}, {"pow.a", "a", "akp", 4}};
    for (const Case &c : cases) {
        EXPECT_STREQ(c.out, row(c.name).outputTypes) << c.name;
        EXPECT_STREQ(c.in, row(c.name).inputTypes) << c.name;
        EXPECT_EQ(c.flags, row(c.name).threadFlags) << c.name;
    }
    for (const char *name : {"pow", "unirand", "linrand", "trirand", "exprand", "bexprnd", "gauss",
                             "cauchy", "pcauchy", "betarand", "weibull", "poisson", "exprandi",
                             "gaussi", "cauchyi"}) {
        // The bare name is expected to carry 0xffff instead of a real state size; the usable forms
        // are the separate rows with a rate suffix.
        EXPECT_EQ(0xffff, row(name).dataSize) << name;
        // v + 1 skips the dot, so ".k" also supplies the expected output type "k".
        for (const char *v : {".i", ".k", ".a"})
            EXPECT_STREQ(v + 1, row((std::string(name) + v).c_str()).outputTypes) << name << v;
    }
}

TEST(Pow, EveryRate)
{
    Engine e(4);
    struct Case {
        MYFLT base, exponent, norm;
    } cases[] = {{2, 10, 1}, {2, 0.5f, 1}, {-8, 3, 2}, {9, -0.5f, 0}, {0, 3, 4}, {-2, 0.5f, 1}};
    // Worked results: 2 ^ 10 is 1024, -8 ^ 3 over 2 is -256, and 9 ^ -0.5 is 1/3, because a
    // normalisation of 0 counts as 1 instead of dividing by zero.
    for (const Case &c : cases) {
        MYFLT want = powf(c.base, c.exponent) / (c.norm != 0 ? c.norm : 1);
        for (char rate : {'i', 'k'}) {
            MYFLT r = -1, b = c.base, x = c.exponent, n = c.norm;
            Block<PowState> blk(1, 3);
            blk.s.r = &r;
            blk.s.base = &b;
            blk.s.exponent = &x;
            blk.s.norm = &n;
            EXPECT_EQ(0, run(e.q, rate == 'i' ? "pow.i" : "pow.k", rate, blk.data()));
            // NaN never compares equal, so -2 ^ 0.5 needs its own check. The pass still returns 0
            // for it: a NaN from a negative base is a result, not an error.
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(r)) << c.base << "^" << c.exponent;
            else
                EXPECT_FLOAT_EQ(want, r) << c.base << "^" << c.exponent << " " << rate;
        }
    }
    MYFLT in[4] = {1, 2, 3, 0.25f}, r[4], x = 2, n = 2;
    // The third argument marks audio-rate inputs by bit position. Bit 0 is the base, so it is read
    // per sample while exponent and normalisation stay single values.
    Block<PowState> blk(1, 3, 1);
    blk.s.r = r;
    blk.s.base = in;
    blk.s.exponent = &x;
    blk.s.norm = &n;
    EXPECT_EQ(0, run(e.q, "pow.a", 'a', blk.data()));
    for (int i = 0; i < 4; i++)
        EXPECT_FLOAT_EQ(in[i] * in[i] / 2, r[i]) << i;
    // Exponent 0: 1 / normalisation while no sample is 0.
    x = 0;
    n = 4;
    EXPECT_EQ(0, run(e.q, "pow.a", 'a', blk.data()));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(0.25f, r[i]) << i;
    EXPECT_TRUE(e.errors.empty());
}

TEST(Pow, ZeroToTheZeroIsAnErrorOfItsPass)
{
    Engine e(4);
    MYFLT r = -1, b = 0, x = 0, n = 1;
    Block<PowState> blk(1, 3);
    blk.s.r = &r;
    blk.s.base = &b;
    blk.s.exponent = &x;
    blk.s.norm = &n;
    EXPECT_NE(0, run(e.q, "pow.i", 'i', blk.data()));
    // No performance loop runs here, so the test itself points the engine at the statement being
    // performed, and does so again for the audio block below.
    e.q->currentPerfOpcode = &blk.s.h;
    EXPECT_NE(0, run(e.q, "pow.k", 'k', blk.data()));
    EXPECT_EQ(-1, r) << "the result is not written";

    MYFLT in[4] = {1, 2, 0, 3}, ar[4] = {-1, -1, -1, -1};
    Block<PowState> ablk(1, 3, 1);
    ablk.s.r = ar;
    ablk.s.base = in;
    ablk.s.exponent = &x;
    ablk.s.norm = &n;
    e.q->currentPerfOpcode = &ablk.s.h;
    // With exponent 0 the samples 1 and 2 give 1 each, then the 0 at index 2 ends the pass. Output
    // written before the error stays in place.
    EXPECT_NE(0, run(e.q, "pow.a", 'a', ablk.data()));
    EXPECT_EQ(1, ar[0]);
    EXPECT_EQ(1, ar[1]);
    EXPECT_EQ(-1, ar[2]) << "samples from the zero on are not written";
    EXPECT_EQ(-1, ar[3]);
    std::vector<std::string> want = {"INIT: NaN in pow\n", "PERF: NaN in pow\n",
                                     "PERF: NaN in pow\n"};
    EXPECT_EQ(want, e.errors);
}

// The documented formulas over the stream a fresh engine starts with.
TEST(RandomDistributions, FollowTheEngineStream)
{
    {
        Engine e;
        // 3499211612 is the first output of MT19937 seeded 5489. Scaled it is 0.8147237, the same
        // number the orchestra test expects to see printed.
        EXPECT_FLOAT_EQ(static_cast<MYFLT>(3499211612.0 * kUnit), draw(e, "unirand", 'i', 1));
    }
    {
        Engine e;
        Stream s;
        // The draws are widened to 64 bits because the sum of two can exceed 32 bits and the
        // centred result can be negative. Subtracting 0xFFFFFFFF gives a triangle from -1 to 1
        // after scaling.
        int64_t r1 = s.next(), r2 = s.next();
        MYFLT want = static_cast<MYFLT>(static_cast<double>(r1 + r2 - 0xFFFFFFFFll) * kUnit) * 3;
        EXPECT_EQ(want, draw(e, "trirand", 'k', 3));
    }
    {
        Engine e;
        Stream s;
        int64_t sum = 0;
        // Twelve uniform draws have a standard deviation of one full scale, and taking off six
        // full scales centres them on 0. The factor 6.079e-11 is kUnit / 3.83, so a range of 3.83
        // gives a deviation of 1.
        for (int i = 0; i < 12; i++)
            sum += s.next();
        sum -= 6 * 0xFFFFFFFFll;
        MYFLT want = static_cast<MYFLT>(static_cast<double>(sum) * 2 * 6.079129078495709e-11);
        EXPECT_EQ(want, draw(e, "gauss", 'i', 2));
    }
    {
        Engine e;
        Stream s;
        uint32_t r1 = s.next(), r2 = s.next();
        // The smaller of two uniform draws makes low values more likely; its mean is a third of
        // the range.
        MYFLT want = static_cast<MYFLT>((r1 < r2 ? r1 : r2) * kUnit) * 5;
        EXPECT_EQ(want, draw(e, "linrand", 'k', 5));
    }
    // Engines that never seed produce the same values.
    Engine a, b;
    // Both engines go through the names in the same order, so their streams stay aligned even if a
    // distribution takes a varying number of draws.
    for (const char *name : {"unirand", "exprand", "cauchy", "poisson"})
        EXPECT_EQ(draw(a, name, 'k', 2), draw(b, name, 'k', 2)) << name;
}

TEST(RandomDistributions, RangesAndMeans)
{
    // The stream starts at a fixed seed, so the sums below come out the same on every run and the
    // tolerances cannot fail by chance.
    Engine e;
    struct Case {
        const char *name;
        MYFLT a1, a2, a3;
        // Both limits are inclusive, and 1e9 stands for an open end. A tolerance of 0 turns the
        // mean check off, as for pcauchy, which has no finite mean. For betarand the mean is 2 * 2
        // / (2 + 6) = 0.5.
        double lo, hi, mean, tolerance;
    } cases[] = {
        {"unirand", 1, 0, 0, 0, 1, 0.5, 0.02},
        {"linrand", 3, 0, 0, 0, 3, 1.0, 0.05},
        {"trirand", 1, 0, 0, -1, 1, 0.0, 0.02},
        {"exprand", 2, 0, 0, 0, 1e9, 2.0, 0.1},
        {"bexprnd", 1, 0, 0, -1e9, 1e9, 0.0, 0.05},
        {"gauss", 3.83f, 0, 0, -30, 30, 0.0, 0.05},
        {"pcauchy", 1, 0, 0, 0, 1e9, -1, 0},
        {"betarand", 2, 2, 6, 0, 2, 0.5, 0.02},
        {"weibull", 1, 1, 0, 0, 1e9, 1.0, 0.05},
        {"poisson", 4, 0, 0, 0, 1e9, 4.0, 0.1},
    };
    const int n = 20000;
    for (const Case &c : cases) {
        double sum = 0, sq = 0;
        for (int i = 0; i < n; i++) {
            double v = draw(e, c.name, 'k', c.a1, c.a2, c.a3);
            ASSERT_GE(v, c.lo) << c.name;
            ASSERT_LE(v, c.hi) << c.name;
            sum += v;
            sq += v * v;
        }
        if (c.tolerance > 0)
            EXPECT_NEAR(c.mean, sum / n, c.tolerance) << c.name;
        // The mean is 0, so the root of the mean square is the standard deviation.
        if (std::string(c.name) == "gauss")
            EXPECT_NEAR(1.0, std::sqrt(sq / n), 0.03) << "standard deviation range / 3.83";
    }
    // The audio forms draw once per sample.
    MYFLT r[4], x = 1;
    Block<RandomState> b(1, 3);
    b.s.r = r;
    // One shared value of 1 is enough for each of the forms run here; only the number of draws
    // matters, not the shape.
    b.s.arg1 = b.s.arg2 = b.s.arg3 = &x;
    for (const char *name : {"unirand.a", "trirand.a", "gauss.a", "weibull.a"}) {
        run(e.q, name, 'a', b.data());
        EXPECT_NE(r[0], r[1]) << name;
        EXPECT_NE(r[2], r[3]) << name;
    }
}

TEST(RandomDistributions, DegenerateParametersGiveZeroAndLargeOnesEnd)
{
    Engine e;
    // A negative level, an alpha of 0, a negative beta or a tau of 0 must return 0, not NaN or an
    // endless loop.
    EXPECT_EQ(0, draw(e, "exprand", 'i', -1));
    EXPECT_EQ(0, draw(e, "bexprnd", 'i', -1));
    EXPECT_EQ(0, draw(e, "poisson", 'i', -1));
    EXPECT_EQ(0, draw(e, "betarand", 'i', 1, 0, 2));
    EXPECT_EQ(0, draw(e, "betarand", 'i', 1, 2, -1));
    EXPECT_EQ(0, draw(e, "weibull", 'i', 1, 0));

    // Parameters where the plain rejection or product test would not end.
    double beta = 0, small = 0, large = 0;
    for (int i = 0; i < 200; i++) {
        beta += draw(e, "betarand", 'k', 1, 10, 10);
        small += draw(e, "poisson", 'k', 500);
        large += draw(e, "poisson", 'k', 1e7f);
    }
    // The tolerances are several standard errors wide. For poisson 500 the deviation is about
    // 22.4, or 1.6 for a mean of 200 draws, against a tolerance of 5.
    EXPECT_NEAR(0.5, beta / 200, 0.03);
    EXPECT_NEAR(500, small / 200, 5);
    EXPECT_NEAR(1e7, large / 200, 1e3);
}

TEST(Seed, ReseedsEveryEngineGenerator)
{
    // Seeds a fresh engine and returns its next two values, so two seeds can be compared by the
    // streams they start.
    auto first = [](MYFLT seed) {
        Engine e;
        MYFLT s = seed;
        Block<SeedState> b(0, 1);
        b.s.seed = &s;
        run(e.q, "seed", 'i', b.data());
        return std::vector<MYFLT>{draw(e, "unirand", 'k', 1), draw(e, "unirand", 'k', 1)};
    };
    // A seed of 1.4 starts the same stream as 1: the fraction does not count.
    EXPECT_EQ(first(1), first(1.4f));
    EXPECT_NE(first(1), first(2));
    Stream s(7);
    EXPECT_FLOAT_EQ(static_cast<MYFLT>(s.next() * kUnit), first(7)[0]);

    Engine e;
    // 3e9 is too large for a signed 32-bit integer but fits an unsigned one, and a float holds it
    // exactly. The Mersenne Twister must get it whole.
    MYFLT v = 3e9f;
    Block<SeedState> b(0, 1);
    b.s.seed = &v;
    run(e.q, "seed", 'i', b.data());
    // The smaller generators get reduced seeds: 3000000000 - 2147483648 = 852516352 here, and
    // 3000000000 mod 2147483646, plus 1, = 852516355 for randSeed1, which keeps the latter within
    // 1..2147483646.
    EXPECT_EQ(852516352u, e.q->lcgSeed);
    EXPECT_EQ(852516355, e.q->randSeed1);
    Stream big(3000000000u);
    EXPECT_FLOAT_EQ(static_cast<MYFLT>(big.next() * kUnit), draw(e, "unirand", 'k', 1));

    // Seed 0 takes the clock, so the values cannot be predicted; only the message and the valid
    // range are checked.
    v = 0;
    run(e.q, "seed", 'i', b.data());
    EXPECT_NE(std::string::npos, e.messages.find("Seeding from current time"));
    EXPECT_GE(e.q->randSeed1, 1);
    EXPECT_LE(e.q->randSeed1, 2147483646);
}

// gaussi with an audio amplitude and a control-rate frequency.
TEST(RandomLines, AudioAmplitudePerSampleFrequencyPerPeriod)
{
    Engine e(4);
    e.q->sr = 1000;
    // This must match sr. It is the phase step per Hz: 10 Hz moves 167772 of the 16777216 steps of
    // a segment per sample.
    e.q->sicvt = 16777216.0f / 1000;
    MYFLT range = 1, r[4];
    MYFLT amp[4] = {1, 2, 3, 4}, cps[4] = {10, 20, 30, 40};
    for (int audioFreq : {0, 1}) {
        // Bit 1 marks the amplitude as audio rate and bit 2 the frequency, giving a mask of 2 or
        // 6.
        Block<RandomLineState> b(1, 3, 2 | (audioFreq << 2));
        b.s.r = r;
        b.s.range = &range;
        b.s.amplitude = amp;
        b.s.frequency = cps;
        run(e.q, "gaussi.a", 'i', b.data());
        // Start and slope are read between the passes. Four samples advance the phase by at most
        // 1677720, a tenth of a segment, so no new segment replaces them during the audio pass.
        MYFLT start = b.s.segmentStart, slope = b.s.segmentSlope;
        run(e.q, "gaussi.a", 'a', b.data());
        int32_t phase = 0;
        for (int n = 0; n < 4; n++) {
            EXPECT_FLOAT_EQ((start + static_cast<MYFLT>(phase) * slope) * amp[n], r[n]) << n;
            double f = audioFreq ? cps[n] : cps[0];
            // The step is cut to an integer for each sample, and the output uses the phase from
            // before the step. Summing in floating point would drift from the opcode's phase.
            phase += static_cast<int32_t>(f * static_cast<double>(e.q->sicvt));
        }
        EXPECT_EQ(phase, b.s.segmentPhase) << "audio frequency " << audioFreq;
    }
}

TEST(RandomLines, SegmentsFollowEachOtherAndStayInside)
{
    Engine e;
    e.q->kr = 100;
    e.q->maxLenByKr = 16777216.0f / 100;
    // At kr 100 a frequency of 60 covers 0.6 of a segment per period, so 50 periods pass through
    // about 30 segments. The negative frequency runs the phase downwards.
    for (MYFLT f : {60.0f, -60.0f}) {
        MYFLT range = 1, amp = 1, cps = f, r;
        Block<RandomLineState> b(1, 3);
        b.s.r = &r;
        b.s.range = &range;
        b.s.amplitude = &amp;
        b.s.frequency = &cps;
        run(e.q, "exprandi.k", 'i', b.data());
        MYFLT end = b.s.segmentEnd;
        bool moved = false;
        for (int k = 0; k < 50; k++) {
            // The limits are taken before the pass, because the pass may already replace the
            // segment after computing its output.
            MYFLT lo = std::min(b.s.segmentStart, b.s.segmentEnd);
            MYFLT hi = std::max(b.s.segmentStart, b.s.segmentEnd);
            run(e.q, "exprandi.k", 'k', b.data());
            EXPECT_GE(r, lo - 1e-6f) << f;
            EXPECT_LE(r, hi + 1e-6f) << f;
            EXPECT_GE(b.s.segmentPhase, 0);
            EXPECT_LE(b.s.segmentPhase, 0xffffff);
            if (!moved && b.s.segmentStart == end)
                moved = true;
        }
        EXPECT_TRUE(moved) << "a new segment starts at the old end, frequency " << f;
    }

    // The init-time form is the first draw times the amplitude.
    Engine fresh;
    Stream s;
    MYFLT range = 2, amp = 3, cps = 1, r;
    Block<RandomLineState> b(1, 3);
    b.s.r = &r;
    b.s.range = &range;
    b.s.amplitude = &amp;
    b.s.frequency = &cps;
    run(fresh.q, "exprandi.i", 'i', b.data());
    uint32_t d;
    // Zero draws are skipped, since their logarithm is infinite. The first draw of 0.8147 gives
    // 0.2049 * 2 * 3, about 1.23.
    while ((d = s.next()) == 0) {
    }
    EXPECT_FLOAT_EQ(-(static_cast<MYFLT>(std::log(d * kUnit)) * 2) * 3, r);
}

// A random table: p5 the distribution, p6 the level, p7 and p8 parameters.
TEST(RandomTable, FillsTheTableOrRefusesTheStatement)
{
    Engine e;
    const int len = 16;
    auto ctx = std::make_unique<GenCallContext>();
    // The table and its points share one block. Storage in 64-bit words keeps it aligned, and the
    // vector must outlive t.
    std::vector<uint64_t> mem((quarel::table_block_size(len) + 7) / 8 + 1);
    auto *t = reinterpret_cast<FunctionTable *>(mem.data());
    t->flen = len;
    ctx->engine = e.q;
    ctx->length = len;
    auto call = [&](std::vector<MYFLT> args, int guard) {
        ctx->extendedGuard = guard;
        // Arguments start at p5, so {10, 1} gives a count of 6. Fields from earlier calls stay in
        // p beyond the count and must be ignored.
        ctx->event.pfieldCount = static_cast<int16_t>(4 + args.size());
        for (size_t i = 0; i < args.size(); i++)
            ctx->event.p[5 + i] = args[i];
        // Marks every point, including the guard, so that a written point can be told from an
        // untouched one.
        for (int i = 0; i <= len; i++)
            t->data[i] = -7;
        return gen21_rand(ctx.get(), t);
    };
    EXPECT_EQ(-1, call({10, 1}, 0)) << "weibull needs tau";
    EXPECT_EQ(-1, call({9, 1, 2}, 0)) << "beta needs alpha and beta";
    EXPECT_EQ(-7, t->data[0]) << "nothing written before refusing";
    // An unknown distribution number returns -2, while missing parameters return -1.
    EXPECT_EQ(-2, call({0}, 0));
    EXPECT_EQ(-2, call({12, 1}, 0));

    EXPECT_EQ(0, call({1, 2}, 0));
    for (int i = 0; i < len; i++) {
        EXPECT_GE(t->data[i], 0);
        EXPECT_LE(t->data[i], 2);
    }
    EXPECT_EQ(-7, t->data[len]) << "the guard point is left to the caller";
    // p6 still holds the 2 of the previous call, so values within 1 show that the level comes from
    // the field count and not from what is left in p6.
    EXPECT_EQ(0, call({3}, 1));
    EXPECT_NE(-7, t->data[len]) << "an extended guard point is data";
    for (int i = 0; i <= len; i++)
        EXPECT_LE(std::fabs(t->data[i]), 1) << "level 1 without p6";
    EXPECT_EQ(0, call({10, 1, 2}, 0));
    EXPECT_EQ(0, call({9, 1, 2, 2}, 0));
}

// The ^ operator at init and control rate, a located init error, and the
// first value of the stream every performance starts with.
TEST(PowerOrchestra, PowAndRandomValuesPerform)
{
    // Instrument 2 gets p4 = 0 from the score, so its init computes 0 ^ 0. Its printf would report
    // "performed" if the note reached a control pass.
    orchestratest::Performance run(R"(
instr 1
 i1 = 2 ^ 10
 kb init 3
 kc = kb ^ 2
 iu unirand 1
 printf_i "i %g u %.7f\n", 1, i1, iu
 printf "k %g\n", 1, kc
endin
instr 2
 i0 = p4 ^ p4
 printf "performed %d\n", 1, 1
endin
)",
                                   "i1 0 0.05\ni2 0.1 0.05 0\n");
    ASSERT_EQ(0, run.compileResult) << run.messages;
    EXPECT_EQ(1u, run.count("i 1024 u 0.8147237\n")) << run.messages;
    EXPECT_EQ(1u, run.count("k 9\n"));
    EXPECT_EQ(1u, run.count("INIT ERROR in instr 2")) << run.messages;
    EXPECT_EQ(1u, run.count("NaN in pow"));
    EXPECT_EQ(0u, run.count("performed")) << "a note with an init error does not start";
}

}  // namespace
