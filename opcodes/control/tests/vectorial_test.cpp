// Tables as vectors through whole orchestras: rows to and from variables,
// range arithmetic with its cuts, mapping and limits, smoothing, random
// fills, delays, segment glides and the cellular automaton.
#include "tests/support/orchestra_run.h"
#include "engine/core/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using orchestratest::Performance;

std::vector<MYFLT> table(const Performance &p, int number)
{
    MYFLT *t = nullptr;
    int n = quarelGetTable(p.q, &t, number);
    if (n < 0)
        return {};
    return std::vector<MYFLT>(t, t + n + 1);  // with the guard point
}

void expect_values(const std::vector<MYFLT> &t, size_t from, const std::vector<MYFLT> &want,
                   const char *what)
{
    ASSERT_GE(t.size(), from + want.size()) << what;
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_FLOAT_EQ(want[i], t[from + i]) << what << " [" << i << "]";
}

TEST(Vectors, RowsInOrder)
{
    const char *names[] = {
        "vtablei", "vtablek", "vtablea", "vtablewi", "vtablewk", "vtablewa", "vtabi", "vtabk",
        "vtaba", "vtabwi", "vtabwk", "vtabwa", "vadd", "vadd_i", "vmult", "vmult_i", "vpow",
        "vpow_i", "vexp", "vexp_i", "vaddv", "vaddv_i", "vsubv", "vsubv_i", "vmultv", "vmultv_i",
        "vdivv", "vdivv_i", "vpowv", "vpowv_i", "vexpv", "vexpv_i", "vcopy", "vcopy_i", "vmap",
        "vlimit", "vwrap", "vmirror", "vlinseg", "vexpseg", "vrandh", "vrandi", "vport",
        "vecdelay", "vdelayk", "vcella"};
    static_assert(sizeof names / sizeof names[0] == 46);
    QUAREL *q = quarelCreate(nullptr);
    ASSERT_EQ(0, quarelPreCompile(q));
    int first = find_opcode(q, names[0]);
    ASSERT_GT(first, 0);
    for (int i = 0; i < 46; i++)
        EXPECT_EQ(first + i, find_opcode(q, names[i])) << names[i];
    // Writers of tables are ordered against readers.
    for (const char *w : {"vlimit", "vmirror", "vecdelay", "vexpseg", "vcella"})
        EXPECT_TRUE(q->opcodeEntries[find_opcode(q, w)].threadFlags & quarel::kTableWrite) << w;
    quarelDestroy(q);
}

// Rows of 3 in a 10-value table (rowCount 3) and a 9-value one.
TEST(Vectors, RowReadsWrapInterpolateAndScale)
{
    const char *orc =
        "instr 1\n"
        "  ka, kb, kc init 0\n"
        "  vtabk p4, 1, ka, kb, kc\n"
        "  tablew ka, p5, 9\n  tablew kb, p5 + 1, 9\n  tablew kc, p5 + 2, 9\nendin\n"
        "instr 2\n"  // interpolating, index mode p6
        "  ka, kb, kc init 0\n"
        "  vtablek p4, p7, 1, p6, ka, kb, kc\n"
        "  tablew ka, p5, 9\n  tablew kb, p5 + 1, 9\n  tablew kc, p5 + 2, 9\nendin\n"
        "instr 3\n"  // init-time, index mode: integer scale
        "  ia init 0\n  ib init 0\n  ic init 0\n  vtablei p4, 1, 0, 1, ia, ib, ic\n"
        "  tableiw ia, p5, 9\nendin\n"
        "instr 4\n"  // k-rate, index mode: float scale
        "  ka, kb, kc init 0\n  vtablek p4, 1, 0, 1, ka, kb, kc\n  tablew ka, p5, 9\nendin\n"
        "instr 5\n"  // the table number changes in the second period
        "  kn init 1\n  ka, kb, kc init 0\n  kcount init 0\n  kcount = kcount + 1\n"
        "  kn = (kcount > 1 ? 2 : 1)\n"
        "  vtablek 1, kn, 0, 0, ka, kb, kc\n  tablew ka, p5 + kcount - 1, 9\nendin\n";
    std::string score =
        "f 1 0 -10 -2 0 1 2 3 4 5 6 7 8 9\nf 2 0 -6 -2 10 11 12 13 14 15\n"
        "f 9 0 64 -2 0\n"
        "i 1 0 0.01 3 0\n"      // row 3 wraps to row 0
        "i 1 0 0.01 4.9 3\n"    // row 1
        "i 1 0 0.01 -1 6\n"     // negative: wrapped into the rows (row 2)
        "i 2 0 0.01 2.5 9 0 1\n"   // rows 2 and 0 half and half
        "i 2 0 0.01 3.25 12 0 1\n" // reduced to 0.25
        "i 2 0 0.01 1 15 1 2\n"    // index mode 1.0 reaches row 0
        "i 3 0 0.01 0.95 18\n"  // 0.95 x 3 = 2.85, row 2
        "i 4 0 0.01 0.95 19\n"  // 0.95 x 3.333 = 3.17, row 0
        "i 5 0 0.02 0 20\n";
    Performance p(orc, score.c_str());
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    std::vector<MYFLT> r = table(p, 9);
    expect_values(r, 0, {0, 1, 2}, "index 3");
    expect_values(r, 3, {3, 4, 5}, "index 4.9");
    expect_values(r, 6, {6, 7, 8}, "index -1");
    expect_values(r, 9, {3, 4, 5}, "interpolated 2.5");
    expect_values(r, 12, {0.75f, 1.75f, 2.75f}, "interpolated 3.25");
    expect_values(r, 15, {10, 11, 12}, "index mode 1.0");
    expect_values(r, 18, {6}, "vtablei scale");
    expect_values(r, 19, {0}, "vtablek scale");
    expect_values(r, 20, {3, 13}, "table change");
}

// A table number that names no table at performance time stops the note
// only: a later note still plays.
TEST(Vectors, RowTableMissingAtPerformanceStopsTheNote)
{
    const char *orc =
        "instr 1\n  kn init 1\n  ka init 0\n  kcount init 0\n  kcount = kcount + 1\n"
        "  kn = (kcount > 1 ? 8 : 1)\n  vtablek 0, kn, 0, 0, ka\nendin\n"
        "instr 2\n  tablew 7, 0, 9\nendin\n";
    Performance p(orc, "f 1 0 -4 -2 1 2 3 4\nf 9 0 4 -2 0\ni 1 0 0.1\ni 2 0.2 0.01\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(1u, p.count("Invalid ftable no. 8")) << p.messages;
    EXPECT_EQ(1u, p.count("mtable: incorrect table number")) << p.messages;
    std::vector<MYFLT> r = table(p, 9);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(7.0f, r[0]);
}

// The audio forms take one row per sample: rows of 2 in a 6-value table
// read as sample n % 3; a writer that hits one row in every sample leaves
// the period's last.
TEST(Vectors, RowsAtAudioRate)
{
    Performance p("instr 1\n  aidx linseg 0, 1, 1000\n  a1 init 0\n  a2 init 0\n"
                  "  vtablea aidx, 1, 0, 0, a1, a2\n  tablew a1, aidx, 8\n"
                  "  vtaba aidx + 1, 1, a1, a2\n  tablew a2, aidx + 32, 8\n"
                  "  azero init 0\n  vtablewa azero, 9, 0, aidx\n  vtabwa azero + 1, 9, aidx\n"
                  "endin\n",
                  "f 1 0 -6 -2 0 1 2 3 4 5\nf 8 0 64 -2 0\nf 9 0 -2 -2 0 0\ni 1 0 0.02\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    std::vector<MYFLT> r = table(p, 8);
    expect_values(r, 0, {0, 2, 4, 0, 2, 4}, "vtablea");
    expect_values(r, 32, {3, 5, 1, 3, 5, 1}, "vtaba");
    expect_values(table(p, 9), 0, {19, 19}, "vtablewa, vtabwa");
}

TEST(Vectors, RowWritersStayInTheTable)
{
    Performance p("instr 1\n  vtabwi p4, 1, 7, 8\n  vtablewi p5, 1, 0, 5, 6\nendin\n"
                  "instr 2\n  ka init 1\n  vtabwk p4, 2, ka, ka, ka\nendin\n",
                  "f 1 0 -6 -2 0 0 0 0 0 0\nf 2 0 -6 -2 0 0 0 0 0 0\n"
                  "i 1 0 0.01 1 99\n"        // row 1 = values 2, 3; row 99 wraps to row 0
                  "i 2 0.02 0.01 1e30\n");   // huge index: still a row of the table
    ASSERT_EQ(0, p.compileResult) << p.messages;
    expect_values(table(p, 1), 0, {5, 6, 7, 8, 0, 0, 0}, "vtabwi, vtablewi");
    expect_values(table(p, 2), 0, {1, 1, 1, 0, 0, 0, 0}, "vtabwk");
}

// Range arithmetic: cuts at the table ends with their warnings, count
// rounding, copies within one table, source starts before the table.
TEST(Vectors, RangeArithmetic)
{
    struct Case {
        const char *statement;
        int table;
        std::vector<MYFLT> expected;  // the table's first values
        const char *warning;
    };
    const Case cases[] = {
        {"vadd_i 1, 1, 10", 1, {2, 2, 2, 2, 2, 2, 2, 2, 1}, "vadd_i: ifn length exceeded"},
        {"vaddv_i 1, 2, 10", 1, {2, 3, 4, 5, 6, 7, 8, 9, 2}, "vaddv_i: ifn1 length exceeded"},
        {"vadd_i 1, 1, 2.5", 1, {2, 2, 1, 1}, nullptr},
        {"vadd_i 1, 1, 3.5", 1, {2, 2, 2, 2, 1}, nullptr},
        {"vpow_i 2, 2, 3.9", 2, {1, 4, 9, 4}, nullptr},
        {"vadd_i 1, 1, 5, -3", 1, {2, 2, 1}, nullptr},
        {"vcopy_i 2, 2, 4, 1, 0", 2, {1, 1, 2, 3, 4, 6}, nullptr},
        {"vcopy_i 2, 2, 4, 0, 1", 2, {2, 3, 4, 5, 5}, nullptr},
        {"vcopy_i 1, 2, 5, 0, -2", 1, {0, 0, 1, 2, 3, 1}, nullptr},
        {"vaddv_i 1, 2, 5, 0, -2", 1, {0, 0, 2, 3, 4, 1}, nullptr},
        {"vaddv 1, 2, 5, 0, -2", 1, {1, 1, 2, 3, 4, 1}, nullptr},
        {"vcopy 1, 2, 5, 0, 6, 1", 1, {7, 8, 1, 0, 0, 1}, "vcopy: ifn2 length exceeded"},
        {"vaddv 1, 2, 10, 0, 0, 0", 1, {2, 3, 4, 5, 6, 7, 8, 9, 2}, nullptr},
        {"vaddv_i 1, 2, 3, -4", 1, {1, 1, 1}, nullptr},
        {"vexp 3, 2, 1", 3, {11}, nullptr},
        {"vexp_i 3, 2, 1", 3, {8}, nullptr},
        {"vmult_i 1, 3, 1e30, -1e30", 1, {1, 1, 1}, nullptr},
        {"vcopy_i 1, 2, 1e30, 1e30, -1e30", 1, {1, 1, 1}, "vcopy_i: ifn1 length exceeded"},
        {"vaddv 1, 2, -5, 3, 2, 1", 1, {1, 1, 1}, nullptr},
        {"vsubv_i 2, 1, 3", 2, {0, 1, 2, 4}, nullptr},
        {"vmultv_i 2, 2, 3", 2, {1, 4, 9, 4}, nullptr},
        {"vdivv_i 1, 2, 2", 1, {1, 0.5f, 1}, nullptr},
        {"vpowv_i 2, 2, 3", 2, {1, 4, 27, 4}, nullptr},
        {"vexpv_i 1, 2, 3", 1, {1, 2, 3, 1}, nullptr},
        {"vmult 2, 3, 2", 2, {3, 6, 3}, nullptr},
        {"vpow 2, 2, 3", 2, {1, 4, 9, 4}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statement);
        std::string orc = std::string("instr 1\n  ") + c.statement + "\nendin\n";
        // Table 1: eight 1s; table 2: 1 .. 8; guard points copy the first
        // value; table 3: 3, 3.
        Performance p(orc, "f 1 0 8 -2 1 1 1 1 1 1 1 1\nf 2 0 8 -2 1 2 3 4 5 6 7 8\n"
                           "f 3 0 2 -2 3 3\ni 1 0 0.01\n");
        ASSERT_EQ(0, p.compileResult) << p.messages;
        EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
        std::vector<MYFLT> t = table(p, c.table);
        expect_values(t, 0, c.expected, c.statement);
        if (c.warning)
            EXPECT_EQ(1u, p.count(c.warning)) << p.messages;
        else
            EXPECT_EQ(0u, p.count("exceeded")) << p.messages;
    }
}

TEST(Vectors, MapWrapMirrorLimit)
{
    struct Case {
        const char *statement;
        std::vector<MYFLT> input, expected;
    };
    const Case cases[] = {
        {"vmap 1, 2, 3", {2, 0, 1}, {30, 10, 20}},
        {"vmap 1, 2, 4", {7, -1, 1, 3.5f}, {0, 0, 20, 40}},  // outside the map: 0
        {"vlimit 1, 0, 1, 4", {-0.5f, 0.5f, 1, 0}, {0, 0.5f, 1, 0}},
        {"vwrap 1, 0, 1, 5", {1.25f, 1, 0, -0.25f, -1}, {0.25f, 0, 1, 0.75f, 1}},
        {"vmirror 1, 0, 1, 4", {1.25f, -0.25f, 2.5f, 0.5f}, {0.75f, 0.25f, 0.5f, 0.5f}},
        {"vmirror 1, 0, 1, 2", {1e30f, -3e20f}, {-1, -1}},  // far out: somewhere in [0, 1]
        {"vwrap 1, 3, 3, 2", {7, -1}, {3, 3}},
        {"vmirror 1, 3, 3, 2", {7, -1}, {3, 3}},
        {"vlimit 1, 0, 1, -4", {-3, 5}, {-3, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statement);
        std::string values;
        for (MYFLT v : c.input)
            values += " " + std::to_string(v);
        std::string score = "f 1 0 -12 -2" + values +
                            "\nf 2 0 8 -2 10 20 30 40 50\ni 1 0 0.01\n";
        Performance p(std::string("instr 1\n  ") + c.statement + "\nendin\n", score.c_str());
        ASSERT_EQ(0, p.compileResult) << p.messages;
        EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
        std::vector<MYFLT> t = table(p, 1);
        ASSERT_GE(t.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); i++) {
            if (c.expected[i] == -1) {
                EXPECT_GE(t[i], 0) << i;
                EXPECT_LE(t[i], 1) << i;
            } else {
                EXPECT_FLOAT_EQ(c.expected[i], t[i]) << i;
            }
        }
    }
}

TEST(Vectors, MapErrors)
{
    Performance p("instr 1\n  vmap 1, 1, 2\nendin\ninstr 2\n  vlimit 1, 0, 1, 9\nendin\n",
                  "f 1 0 4 -2 1 2 3 4\ni 1 0 0.01\ni 2 0 0.01\n");
    ASSERT_EQ(0, p.compileResult);
    EXPECT_EQ(1u, p.count("vmap: Error: ifn1 and ifn2 can not be the same"));
    EXPECT_EQ(1u, p.count("vectorop: invalid num of elements"));
}

// A step from 0 to 1 written before every period is half way after the
// half-time.
TEST(Vectors, PortHalfWayAfterHalfTime)
{
    Performance p("instr 1\n  tablew 1, 0, 1\n  tablew 1, 1, 1\n  vport 1, 1, 2\nendin\n",
                  "f 1 0 2 -2 0 0\ni 1 0 1\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> t = table(p, 1);
    EXPECT_NEAR(0.5, t[0], 1e-4);
    EXPECT_NEAR(0.5, t[1], 1e-4);
}

// Generator values and renewals. With kr 100 and 1 Hz the phase grows by
// 167772 a period and first passes 2^24 in period 101: new values show in
// period 102.
TEST(Vectors, RandomFills)
{
    const double scale = 4.656612873077393e-10;
    auto big = [&](double state) {
        return static_cast<float>(static_cast<float>(static_cast<int32_t>(
                                      static_cast<uint32_t>(2 * state - 2147483647.0))) *
                                  static_cast<float>(scale));
    };
    Performance p(
        "instr 1\n  vrandh p4, p5, 1, 3, 0, p6, p7, p8\n"
        "  kc init 0\n  kc = kc + 1\n  k0 tab 0, p4\n  tablew k0, kc - 1, p9\nendin\n"
        "instr 2\n  vrandi p4, 1, 1, 2, 0, 0.5, 1\n"
        "  kc init 0\n  kc = kc + 1\n  k0 tab 0, p4\n  tablew k0, kc - 1, p9\nendin\n",
        "f 1 0 4 -2 0\nf 2 0 4 -2 0\nf 3 0 4 -2 0\nf 4 0 4 -2 0\nf 5 0 4 -2 0\n"
        "f 11 0 128 -2 0\nf 12 0 128 -2 0\nf 13 0 128 -2 0\nf 14 0 128 -2 0\nf 15 0 128 -2 0\n"
        "i 1 0 1.1 1 1 1 1 0 11\n"    // 31-bit, seed 1: states 2^31, 16807, 282475249
        "i 1 0 1.1 2 2 0 1 1 12\n"    // 31-bit, seed 0: -1 for ever; range 2, offset 1
        "i 1 0 1.1 3 1 0.5 0 0 13\n"  // 16-bit, seed 0.5: 0.5 in every element
        "i 1 0 1.1 4 1 -1 1 0 14\n"   // negative seed on a new instance acts as 0
        "i 2 0 0.6 5 0 0 0 0 15\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    std::vector<MYFLT> h1 = table(p, 11);
    // Element 0 holds its first value through period 101 and changes in 102.
    EXPECT_FLOAT_EQ(big(2147483648.0), h1[0]);
    EXPECT_FLOAT_EQ(big(2147483648.0), h1[100]);
    EXPECT_NE(h1[100], h1[101]);
    std::vector<MYFLT> h2 = table(p, 12);
    EXPECT_FLOAT_EQ(-1, h2[0]);
    EXPECT_FLOAT_EQ(-1, h2[105]);
    std::vector<MYFLT> h3 = table(p, 13);
    EXPECT_FLOAT_EQ(0.5f, h3[0]);
    EXPECT_FLOAT_EQ(0.5f, h3[100]);
    std::vector<MYFLT> t3 = table(p, 3);
    EXPECT_NE(t3[0], t3[1]);  // renewed: the elements differ now
    std::vector<MYFLT> h4 = table(p, 14);
    EXPECT_FLOAT_EQ(-1, h4[0]);
    // vrandi from 0 towards next values: 0 in the first period, then a
    // straight line.
    std::vector<MYFLT> h5 = table(p, 15);
    EXPECT_EQ(0, h5[0]);
    EXPECT_NEAR(h5[1] * 50, h5[50], 1e-5);
}

TEST(Vectors, RandomFirstStates)
{
    // The three elements of one fill with seed 1 show next(2^31) = 16807 and
    // next(16807) = 282475249.
    Performance p("instr 1\n  vrandh 1, 1, 0, 3, 0, 1, 1\nendin\n",
                  "f 1 0 4 -2 0\ni 1 0 0.01\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> t = table(p, 1);
    const double scale = 4.656612873077393e-10;
    EXPECT_FLOAT_EQ(static_cast<float>(-2147483647 * scale), t[0]);
    EXPECT_FLOAT_EQ(static_cast<float>((2.0 * 16807 - 2147483647) * scale), t[1]);
    EXPECT_FLOAT_EQ(static_cast<float>((2.0 * 282475249 - 2147483647) * scale), t[2]);
}

TEST(Vectors, RandomRangeChecks)
{
    Performance p("instr 1\n  vrandh 1, 1, 1, 10, 5\nendin\n"
                  "instr 2\n  vrandi 1, 1, 1, 4, 12\nendin\n"
                  "instr 3\n  vrandh 1, 1, 1, 3, -2\nendin\n",
                  "f 1 0 -12 -2 0\ni 1 0 0.01\ni 2 0 0.01\ni 3 0 0.01\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(1u, p.count("randh: Table length exceeded, last elements discarded."));
    EXPECT_EQ(1u, p.count("vrandi: idstoffset is greater thantable length."));
}

// A seed that is not a number seeds as 0, in both generator sizes.
TEST(Vectors, RandomNanSeedActsAsZero)
{
    Performance p("instr 1\n  iinf = 1e39\n  inan = iinf - iinf\n  vrandh p4, 1, 0, 3, 0, inan, p5\nendin\n"
                  "instr 2\n  vrandh p4, 1, 0, 3, 0, 0, p5\nendin\n",
                  "f 1 0 4 -2 0\nf 2 0 4 -2 0\nf 3 0 4 -2 0\nf 4 0 4 -2 0\n"
                  "i 1 0 0.01 1 1\ni 2 0 0.01 2 1\ni 1 0 0.01 3 0\ni 2 0 0.01 4 0\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    EXPECT_EQ(table(p, 2), table(p, 1));
    EXPECT_EQ(table(p, 4), table(p, 3));
}

// Delays in control periods: half a second back, modulo the line, and the
// two reading modes between periods.
TEST(Vectors, ControlDelays)
{
    Performance p("instr 1\n  kc init 0\n  kc = kc + 1\n"
                  "  k1 vdelayk kc, 0.5, 1\n  k2 vdelayk kc, 1.5, 1\n"
                  "  k3 vdelayk kc, 0.125, 1, 0, 1\n  k4 vdelayk kc, 0.125, 1, 0, 0\n"
                  "  tablew k1, 0, 1\n  tablew k2, 1, 1\n  tablew k3, 2, 1\n  tablew k4, 3, 1\n"
                  "  tablew kc, 0, 2\n  vecdelay 3, 2, 4, 1, 1\nendin\n",
                  "f 1 0 4 -2 0\nf 2 0 2 -2 0\nf 3 0 2 -2 0\nf 4 0 2 -2 0\ni 1 0 0.8\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> t = table(p, 1);
    EXPECT_EQ(80 - 50, t[0]);
    EXPECT_EQ(80 - 50, t[1]);
    EXPECT_EQ(80 - 13, t[2]);
    EXPECT_EQ(80 - 12.5, t[3]);
    EXPECT_EQ(80, table(p, 3)[0]);  // delay 0: this period's input
}

// A reused instance told to keep its lines while it needs longer ones, or
// more of them, gets new memory rather than writing past the old.
TEST(Vectors, KeptDelayLinesGrow)
{
    Performance p("instr 1\n  kc init 0\n  kc = kc + 1\n"
                  "  k1 vdelayk kc, p4 / 2, p4, 1\n  tablew k1, p6, 1\n"
                  "  vecdelay 3, 2, 4, p5, p4, 1\nendin\n",
                  "f 1 0 4 -2 0\nf 2 0 8 -2 1 2 3 4 5 6 7 8\nf 3 0 8 -2 0\n"
                  "f 4 0 8 -2 0\n"
                  "i 1 0 0.05 0.02 2 0\ni 1 0.1 0.5 1 8 1\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    std::vector<MYFLT> t = table(p, 1);
    EXPECT_EQ(0, t[1]);  // the new 100-period line is not half full yet
    expect_values(table(p, 3), 0, {1, 2, 3, 4, 5, 6, 7, 8}, "vecdelay after growth");
}

TEST(Vectors, SegmentGlides)
{
    Performance p("instr 1\n  vlinseg 3, 2, 1, 0.04, 2\n  vexpseg 4, 2, 1, 0.04, 2\n"
                  "  kc init 0\n  kc = kc + 1\n"
                  "  k1 tab 1, 3\n  k2 tab 1, 4\n  tablew k1, kc - 1, 5\n  tablew k2, kc + 7, 5\n"
                  "endin\n",
                  "f 1 0 2 -2 0 0\nf 2 0 2 -2 4 8\nf 3 0 2 -2 0\nf 4 0 2 -2 0\n"
                  "f 5 0 16 -2 0\ni 1 0 0.06\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    std::vector<MYFLT> t = table(p, 5);
    expect_values(t, 0, {0, 2, 4, 6, 8, 8}, "vlinseg");
    expect_values(t, 8, {0, 0.5f, 2, 4.5f, 8, 8}, "vexpseg");
}

TEST(Vectors, SegmentTablesMustHoldTheElements)
{
    Performance p("instr 1\n  vlinseg 3, 4, 1, 0.04, 2\nendin\n",
                  "f 1 0 4 -2 0\nf 2 0 2 -2 4 4\nf 3 0 4 -2 0\ni 1 0 0.02\n");
    ASSERT_EQ(0, p.compileResult);
    EXPECT_EQ(1u, p.count("vlinseg/vexpseg: invalid num. of elements"));
}

TEST(Vectors, CellularAutomaton)
{
    Performance p("instr 1\n  vcella 1, 0, 1, 2, 3, 8, p4, p5\nendin\n",
                  "f 1 0 8 -2 0\nf 2 0 8 -2 0 0 0 1 0 0 0 50\nf 3 0 4 -2 0 1 0 1\n"
                  "i 1 0 0.02 4 1\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    // Second clocked period: the generation after the initial state; cell
    // 7's sum of 50 wraps to rule 2, and its neighbours' 50 and 51 to 2, 3.
    expect_values(table(p, 1), 0, {0, 0, 1, 1, 1, 0, 0, 0}, "generation 1");
    for (const char *args : {"0 1", "-3 2", "100 2"}) {
        SCOPED_TRACE(args);
        Performance bad("instr 1\n  vcella 1, 0, 1, 2, 3, 8, p4, p5\nendin\n",
                        (std::string("f 1 0 8 -2 0\nf 2 0 8 -2 0 0 0 1 0 0 0 50\n"
                                     "f 3 0 4 -2 0 1 0 1\ni 1 0 0.03 ") +
                         args + "\n")
                            .c_str());
        ASSERT_EQ(0, bad.compileResult);
        EXPECT_EQ(0u, bad.count("ERROR")) << bad.messages;
    }
}

}  // namespace
