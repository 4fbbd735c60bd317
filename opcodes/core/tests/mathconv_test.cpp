// Math functions, amplitude and pitch conversions, powers of two, tuning
// tables and table information.
#include "opcodes/core/tests/ops_fixture.h"

#include <cmath>
#include <limits>
#include <string>

using namespace opstest;
using quarel::BinaryState;
using quarel::UnaryState;

namespace {

const MYFLT Inf = std::numeric_limits<MYFLT>::infinity();

bool has_row(const std::string &name)
{
    // The search starts behind the first entry of the table and ends at the entry with a null
    // name.
    for (const OpcodeEntry *r = opcodlst_1 + 1; r->name; r++)
        if (name == r->name)
            return true;
    return false;
}

// Each case runs through the .i, .k and (where there is one) .a row.
TEST(MathFunctions, EveryRateGivesTheSameValue)
{
    Engine e(4);
    // A tolerance of 0 asks for the exact value. Halves round to the even neighbour, so 2.5 gives
    // 2 and 3.5 gives 4. floor and ceil forgive a tiny distance: -1e-9 floors to 0 and not to -1.
    // Full scale is 32768, hence 0 for dbfsamp and half of it at -6.0206 dB. Exponents stop at 15
    // either way, so powoftwo of 20 is 32768 and octave of -20 is 1 / 32768. In 8.09 the fraction
    // counts semitones: 9 / 12 gives octave 8.75.
    struct Case {
        const char *fn;
        MYFLT x, want, tol;
    } cases[] = {
        {"int", -2.7f, -2, 0},           {"frac", -2.7f, -0.7f, 1e-6f},
        {"round", 2.5f, 2, 0},           {"round", 3.5f, 4, 0},
        {"floor", -2.5f, -3, 0},         {"floor", -1e-9f, 0, 0},
        {"ceil", 2.1f, 3, 0},            {"ceil", -2.7f, -2, 0},
        {"ceil", 1e-9f, 0, 0},           {"abs", -3, 3, 0},
        {"sqrt", 2, 1.4142135f, 1e-6f},  {"exp", 1, 2.7182817f, 1e-6f},
        {"log", 1, 0, 0},                {"log10", 1000, 3, 1e-6f},
        {"log2", 8, 3, 1e-6f},           {"sin", 0, 0, 0},
        {"cosinv", 1, 0, 0},             {"tanh", 0, 0, 0},
        {"dbamp", 0, -Inf, 0},           {"dbamp", 32768, 90.309f, 1e-3f},
        {"ampdb", 20, 10, 1e-4f},        {"ampdbfs", 0, 32768, 0},
        {"ampdbfs", -6.0206f, 16384, 0.1f}, {"dbfsamp", 32768, 0, 0},
        {"cpsoct", 8, 261.6256f, 1e-3f}, {"cpsoct", 9, 523.2511f, 1e-3f},
        {"octcps", 440, 8.75f, 1e-4f},   {"cpspch", 8.09f, 440, 0.04f},
        {"octpch", 8.09f, 8.75f, 1e-5f}, {"pchoct", 8.75f, 8.09f, 1e-5f},
        {"cpsmidinn", 69, 440, 0.04f},   {"octmidinn", 69, 8.75f, 1e-6f},
        {"pchmidinn", 69, 8.09f, 1e-6f}, {"powoftwo", 20, 32768, 0},
        {"octave", -20, 1.0f / 32768, 0}, {"semitone", 12, 2, 1e-4f},
        {"cent", 1200, 2, 1e-4f},        {"db", 20, 10, 2e-3f},
        {"logbtwo", 8, 3, 1e-5f},        {"logbtwo", 2, 1, 1e-3f},
    };
    for (const Case &c : cases) {
        for (char rate : {'i', 'k', 'a'}) {
            std::string name = std::string(c.fn) + "." + rate;
            // A function may lack a .k or .a row, but a missing .i row fails the test, which also
            // catches a misspelt name in the cases.
            if (!has_row(name)) {
                EXPECT_NE('i', rate) << name;
                continue;
            }
            const OpcodeEntry &r = row(name.c_str());
            MYFLT x[4] = {c.x, c.x, c.x, c.x}, out[4] = {};
            Block<UnaryState> blk(1, 1, rate == 'a');
            blk.s.r = out;
            blk.s.a = x;
            // For the .i rows init does the whole computation; for the others it is optional and
            // has to run before the first period.
            if (r.initRoutine)
                EXPECT_EQ(0, r.initRoutine(e.q, blk.data())) << name;
            if (rate == 'k')
                EXPECT_EQ(0, r.controlRoutine(e.q, blk.data())) << name;
            if (rate == 'a')
                EXPECT_EQ(0, r.audioRoutine(e.q, blk.data())) << name;
            // The audio rows must fill the whole block of 4; the other rates write one value.
            for (int n = 0; n < (rate == 'a' ? 4 : 1); n++) {
                // The difference of two equal infinities is NaN, which no tolerance accepts, so
                // infinite results are compared directly.
                if (std::isinf(c.want))
                    EXPECT_EQ(c.want, out[n]) << name << "(" << c.x << ")";
                else
                    EXPECT_NEAR(c.want, out[n], c.tol) << name << "(" << c.x << ")";
            }
        }
    }
}

TEST(MathFunctions, TwoArgumentArctangent)
{
    Engine e(2);
    MYFLT y[2] = {1, -1}, x[2] = {1, 0}, r[2];
    // The first input is y and the second x: (1, 1) gives pi / 4, and (-1, 0) gives -pi / 2, where
    // a plain division would fail.
    Block<BinaryState> blk(1, 2, 3);
    blk.s.r = r;
    blk.s.a = y;
    blk.s.b = x;
    run(e.q, "taninv2.a", 'a', blk.data());
    EXPECT_FLOAT_EQ(0.78539819f, r[0]);
    EXPECT_FLOAT_EQ(-1.5707964f, r[1]);
    run(e.q, "taninv2.i", 'i', blk.data());
    EXPECT_FLOAT_EQ(0.78539819f, r[0]);
    EXPECT_EQ(0xffff, row("taninv2").dataSize);
}

TEST(PowerOfTwo, ServiceTablesAndLogTable)
{
    Engine e(4);
    QUAREL *q = e.q;
    ASSERT_NE(nullptr, q->quarelPow2);
    // The exponent is held within -15 to 15, so 15.5 gives 2^15 and -40 gives 2^-15. In between
    // the result is approximate, hence the tolerance at 0.5, and NaN comes out as NaN.
    EXPECT_EQ(2.0f, q->quarelPow2(q, 1));
    EXPECT_EQ(32768.0f, q->quarelPow2(q, 15.5f));
    EXPECT_EQ(1.0f / 32768, q->quarelPow2(q, -40));
    EXPECT_NEAR(1.4142135f, q->quarelPow2(q, 0.5f), 3e-4f);
    EXPECT_TRUE(std::isnan(q->quarelPow2(q, std::nanf(""))));

    ASSERT_NE(nullptr, q->cpsOctTable);
    // The first entry times 2^8 is 261.6256, the frequency of octave 8. Entry 4096 is larger by
    // the square root of 2, half an octave, which makes 8192 entries to the octave.
    EXPECT_FLOAT_EQ(1.02197486f, q->cpsOctTable[0]);
    EXPECT_FLOAT_EQ(1.02197486f * 1.4142135f, q->cpsOctTable[4096]);
    EXPECT_FLOAT_EQ(1.0f / 32768, q->pow2Table[0]);

    // logbtwo(1) reads the table point just above 1, not log2(1) itself.
    EXPECT_EQ(nullptr, q->log2Table);
    MYFLT x[4] = {1, 8, 2, 0.5f}, r[4];
    Block<UnaryState> blk(1, 1, 1);
    blk.s.r = r;
    blk.s.a = x;
    // The log table doesn't exist until an init of logbtwo builds it, so the init must come before
    // the audio pass.
    run(q, "logbtwo.a", 'i', blk.data());
    ASSERT_NE(nullptr, q->log2Table);
    run(q, "logbtwo.a", 'a', blk.data());
    // The result for 1 is small but not 0, and callers can't count on an exact zero.
    EXPECT_GT(r[0], 6e-5f);
    EXPECT_LT(r[0], 7e-5f);
    EXPECT_NEAR(3, r[1], 1e-5f);
    EXPECT_NEAR(1, r[2], 1e-3f);
    EXPECT_NEAR(-1, r[3], 1e-3f);
}

TEST(Random, RndSequenceStartsAtTheEngineSeed)
{
    // A new engine on every call, so the sequence starts from the seed each time.
    auto first_two = []() {
        Engine e;
        MYFLT r1, r2, one = 1;
        Block<UnaryState> blk(1, 1);
        blk.s.a = &one;
        blk.s.r = &r1;
        run(e.q, "rnd.i", 'i', blk.data());
        // birnd runs on the same data block with the result pointer moved, and it draws the number
        // after rnd's, as both share the engine's generator.
        blk.s.r = &r2;
        run(e.q, "birnd.k", 'k', blk.data());
        return std::make_pair(r1, r2);
    };
    auto [r1, r2] = first_two();
    // Each number is the fraction of the last one times 105.947. From 0.5 comes 52.9735, so
    // 0.9735, and from that about 0.1394. birnd stretches the range to -1 up to 1, giving about
    // -0.7212.
    double s1 = 0.5 * 105.947 - std::floor(0.5 * 105.947);
    double s2 = s1 * 105.947 - std::floor(s1 * 105.947);
    EXPECT_FLOAT_EQ(static_cast<MYFLT>(s1), r1);
    EXPECT_FLOAT_EQ(static_cast<MYFLT>(2 * s2 - 1), r2);
    EXPECT_EQ(first_two(), std::make_pair(r1, r2));
}

TEST(Tuning, GradesFactorsAndBadTables)
{
    Engine e;
    // The table starts with the number of grades, the ratio at which the scale repeats, the base
    // frequency and the base key; the ratios of the grades follow.
    std::vector<MYFLT> t = {12, 2, 200, 60};
    for (int k = 0; k < 12; k++)
        t.push_back(std::pow(2.0f, k / 12.0f));
    e.table(1, t);
    e.table(2, {12, 2, 200, 60, 1, 1});  // too few ratios for 12 grades

    MYFLT r, note, table = 1;
    Block<BinaryState> ti(1, 2);
    ti.s.r = &r;
    ti.s.a = &note;
    ti.s.b = &table;
    // Key 59 is one below the base: it takes grade 11 of the repeat below, 200 * 0.5 * 2^(11/12),
    // about 188.8. Grades must wrap downwards and not come out negative.
    struct Case {
        MYFLT note, want;
    } cases[] = {{59, std::pow(2.0f, 11 / 12.0f) * 0.5f * 200}, {72, 400}, {60, 200}, {48, 100}};
    for (const Case &c : cases) {
        note = c.note;
        EXPECT_EQ(0, run(e.q, "cpstuni", 'i', ti.data()));
        EXPECT_FLOAT_EQ(c.want, r) << c.note;
    }

    // cpstun keeps its last result while the trigger is 0.
    quarel::CpstunState k{};
    // The output starts at -1 to show that a period without a trigger does write: it gives the
    // stored result, which is 0 at first.
    MYFLT trig = 0, out = -1;
    k.r = &out;
    k.trigger = &trig;
    k.index = &note;
    k.table = &table;
    note = 72;
    run(e.q, "cpstun", 'k', &k);
    EXPECT_EQ(0, out);
    trig = 1;
    run(e.q, "cpstun", 'k', &k);
    EXPECT_FLOAT_EQ(400, out);
    trig = 0;
    // Key 60 would give 200, so the 400 that follows can only be the kept result.
    note = 60;
    run(e.q, "cpstun", 'k', &k);
    EXPECT_FLOAT_EQ(400, out);

    for (MYFLT bad : {2.0f, 9.0f}) {
        e.errors.clear();
        table = bad;
        // The trigger has to be 1, as cpstun would otherwise repeat its last result without an
        // error.
        trig = 1;
        EXPECT_NE(0, run(e.q, "cpstuni", 'i', ti.data()));
        EXPECT_NE(0, run(e.q, "cpstun", 'k', &k));
        ASSERT_EQ(2u, e.errors.size()) << bad;
        EXPECT_EQ("INIT: cpstun: invalid table", e.errors[0]);
        EXPECT_EQ("PERF: cpstun: invalid table", e.errors[1]);
    }
}

TEST(Tuning, EqualDivisionsAndScaleTables)
{
    Engine e;
    e.table(5, {1, 1.25f, 1.5f});
    MYFLT r, pch, et, cy = 2, ref = 100;
    quarel::CpsxpchState s{};
    s.r = &r;
    s.pch = &pch;
    s.et = &et;
    s.cy = &cy;
    s.ref = &ref;
    // The integer part counts repeats of cy, and the fraction is a degree in hundredths. 1.06 with
    // 12 divisions is 100 * 2 * 2^(6/12); 0.12 with 24 is half a repeat, 141.42. A negative et
    // names a table: 1.01 with -5 is 100 * 2 * 1.25. Degree 4 wraps to degree 1 with another
    // factor of 2, which gives 500.
    struct Case {
        MYFLT pch, et, want;
    } cases[] = {
        {1.06f, 12, 282.8427f}, {0.12f, 24, 141.42136f}, {1.01f, -5, 250},
        {1.04f, -5, 500},  // degree 4 of a 3-degree scale: one repeat up
    };
    for (const Case &c : cases) {
        pch = c.pch;
        et = c.et;
        EXPECT_EQ(0, run(e.q, "cpsxpch", 'i', &s));
        EXPECT_NEAR(c.want, r, c.want * 1e-5f) << c.pch << " / " << c.et;
    }
    // The sign marks a table, and the message names it as 6.
    et = -6;
    EXPECT_NE(0, run(e.q, "cpsxpch", 'i', &s));
    EXPECT_EQ("INIT: No tuning table 6", e.errors.at(0));

    Block<BinaryState> b(1, 2);
    b.s.r = &r;
    b.s.a = &pch;
    b.s.b = &et;
    pch = 8.09f;
    et = 12;
    run(e.q, "cps2pch", 'i', b.data());
    EXPECT_NEAR(440, r, 0.01f);
    pch = 8.01f;
    et = -5;
    run(e.q, "cps2pch", 'i', b.data());
    // cps2pch takes no repeat or reference: octave 8 is 2^8 times the constant, and degree 1 of
    // table 5 adds the ratio 1.25.
    EXPECT_NEAR(256 * 1.25 * 1.02197503906, r, 1e-3);
}

TEST(TableInfo, LengthAndMissingTables)
{
    Engine e;
    // The length isn't a power of two, so a length rounded to one would show.
    e.table(3, std::vector<MYFLT>(1000, 0.0f));
    MYFLT r, n = 3;
    Block<UnaryState> blk(1, 1);
    blk.s.r = &r;
    blk.s.a = &n;
    EXPECT_EQ(0, run(e.q, "ftlen.i", 'i', blk.data()));
    EXPECT_EQ(1000, r);
    EXPECT_EQ(0, run(e.q, "ftchnls.i", 'i', blk.data()));
    EXPECT_EQ(1, r);

    n = 42;
    struct Case {
        const char *name;
        MYFLT want;
    } cases[] = {{"ftlen.i", -1}, {"ftchnls.i", -1}, {"ftcps.i", -1}, {"nsamp.i", 0}, {"ftsr.i", 0}};
    for (const Case &c : cases) {
        // A value that no case expects, so that the check proves the result was written even
        // though the call fails. The opcodes differ in what they leave for a missing table, -1 or
        // 0.
        r = 7;
        EXPECT_NE(0, run(e.q, c.name, 'i', blk.data())) << c.name;
        EXPECT_EQ(c.want, r) << c.name;
    }
    EXPECT_EQ("INIT: Invalid ftable no. 42.000000", e.errors.at(0));

    // A table without a base frequency has no ftcps; a non-looping one has
    // a loop start of 0 with a warning.
    n = 3;
    // Set again, so that the -1 below must come from this call.
    r = 7;
    EXPECT_NE(0, run(e.q, "ftcps.i", 'i', blk.data()));
    EXPECT_EQ(-1, r);
    EXPECT_EQ(0, run(e.q, "ftlptim.i", 'i', blk.data()));
    EXPECT_EQ(0, r);
    EXPECT_NE(std::string::npos, e.messages.find("non-looping sample"));
}

}  // namespace
