// Bitwise operators in orchestra expressions at every rate, and the filters
// and table morph of the same module.
#include "tests/support/orchestra_run.h"
#include "engine/core/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <string>
#include <vector>

namespace {

// One instrument per operator: the i-, k- and a-rate forms of p4 OP p5 (the
// audio forms aa, ka and ak), written to table 1 from index p6 on.
std::string operator_instrument(int number, const char *op)
{
    std::string o = op;
    return "instr " + std::to_string(number) +
           "\n"
           "  i1 = p4 " + o + " p5\n"
           "  k4 init p4\n  k5 init p5\n  a4 init p4\n  a5 init p5\n"
           "  k1 = k4 " + o + " k5\n"
           "  a1 = a4 " + o + " a5\n  a2 = k4 " + o + " a5\n  a3 = a4 " + o + " k5\n"
           "  kaa downsamp a1\n  kka downsamp a2\n  kak downsamp a3\n"
           "  tableiw i1, p6, 1\n  tablew k1, p6 + 1, 1\n  tablew kaa, p6 + 2, 1\n"
           "  tablew kka, p6 + 3, 1\n  tablew kak, p6 + 4, 1\n"
           "endin\n";
}

TEST(Bitwise, OperatorsAtEveryRate)
{
    struct Case {
        int instr;  // 1 and, 2 or, 3 xor, 4 shl, 5 shr, 6 not
        float a, b, expected;
    };
    const Case cases[] = {
        {1, 5.4f, 3, 1},      {1, 2.5f, 7, 2},   {1, 3.5f, 7, 4},
        {3, 6, 3, 5},         {2, 4.6f, 1, 5},   {6, 0, 0, -1},
        {6, -1.5f, 0, 1},     {4, 1, 33, 2},     {4, 1, -1, -2147483648.0f},
        {5, -8, 1, -4},       {5, -1, 31, -1},   {4, 3, 2, 12},
        // Outside int32 and NaN-free extremes saturate rather than wrap.
        {1, 1e20f, 255, 255}, {2, -1e20f, 0, -2147483648.0f},
    };
    std::string orc = operator_instrument(1, "&") + operator_instrument(2, "|") +
                      operator_instrument(3, "#") + operator_instrument(4, "<<") +
                      operator_instrument(5, ">>") +
                      "instr 6\n  i1 = ~p4\n  k4 init p4\n  a4 init p4\n  k1 = ~k4\n"
                      "  a1 = ~a4\n  kaa downsamp a1\n"
                      "  tableiw i1, p6, 1\n  tablew k1, p6 + 1, 1\n  tablew kaa, p6 + 2, 1\n"
                      "endin\n";
    std::string score = "f 1 0 128 -2 0\n";
    int base = 0;
    for (const Case &c : cases) {
        char line[128];
        std::snprintf(line, sizeof line, "i %d 0 0.01 %.9g %.9g %d\n", c.instr, c.a, c.b, base);
        score += line;
        base += 5;
    }
    orchestratest::Performance p(orc, score.c_str());
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    MYFLT *t = nullptr;
    ASSERT_EQ(128, quarelGetTable(p.q, &t, 1));
    base = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "instr " << c.instr << " " << c.a << ", " << c.b);
        int forms = c.instr == 6 ? 3 : 5;
        for (int f = 0; f < forms; f++)
            EXPECT_EQ(c.expected, t[base + f]) << "form " << f;
        base += 5;
    }
}

// Shifts bind looser than + and *, & looser than comparisons, | loosest,
// and # tighter than *.
TEST(Bitwise, PrecedenceInExpressions)
{
    struct Case {
        const char *expr;
        float expected;
    };
    const Case cases[] = {
        {"1 + 2 << 1", 6},    {"2 * 3 << 1", 12}, {"1 << 1 + 1", 4},
        {"3 | 4 & 6", 7},     {"2 # 3 * 4", 4},   {"16 >> 2 * 1", 4},
        {"(1 + 2) * 4 >> 1", 6}, {"~1 & 7", 6},
    };
    std::string orc = "instr 1\n";
    int i = 0;
    for (const Case &c : cases) {
        orc += "  i" + std::to_string(i) + " = " + c.expr + "\n";
        orc += "  k" + std::to_string(i) + " init 0\n  k" + std::to_string(i) + " = k" +
               std::to_string(i) + " + " + c.expr + "\n";
        orc += "  tableiw i" + std::to_string(i) + ", " + std::to_string(2 * i) + ", 1\n";
        orc += "  tablew k" + std::to_string(i) + ", " + std::to_string(2 * i + 1) + ", 1\n";
        i++;
    }
    orc += "endin\n";
    orchestratest::Performance p(orc, "f 1 0 32 -2 0\ni 1 0 0.01\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    MYFLT *t = nullptr;
    ASSERT_EQ(32, quarelGetTable(p.q, &t, 1));
    i = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, t[2 * i]) << c.expr;
        EXPECT_EQ(c.expected, t[2 * i + 1]) << c.expr << " (control rate)";
        i++;
    }
}

TEST(Bitwise, RowsInOrder)
{
    std::vector<std::string> names = {"dconv", "vcomb", "valpass", "ftmorf"};
    for (const char *op : {"and", "or", "xor"})
        for (const char *form : {".ii", ".kk", ".ka", ".ak", ".aa"})
            names.push_back(std::string(op) + form);
    for (const char *form : {".i", ".k", ".a"})
        names.push_back(std::string("not") + form);
    for (const char *op : {"shl", "shr"})
        for (const char *form : {".ii", ".kk", ".ka", ".ak", ".aa"})
            names.push_back(std::string(op) + form);
    ASSERT_EQ(32u, names.size());
    QUAREL *q = quarelCreate(nullptr);
    ASSERT_EQ(0, quarelPreCompile(q));
    int first = find_opcode(q, "dconv");
    ASSERT_GT(first, 0);
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(first + static_cast<int>(i), find_opcode(q, names[i].c_str())) << names[i];
    quarelDestroy(q);
}

std::vector<MYFLT> table(const orchestratest::Performance &p, int number)
{
    MYFLT *t = nullptr;
    int n = quarelGetTable(p.q, &t, number);
    return n < 0 ? std::vector<MYFLT>{} : std::vector<MYFLT>(t, t + n + 1);
}

// An impulse in sample 0 (table 7) through each filter; every output sample
// is written to table 8 at its own index.
std::string impulse_instrument(const std::string &filter)
{
    return "instr 1\n  aidx linseg 0, 1, 1000\n  ain tab aidx, 7\n  aout " + filter +
           "\n  tablew aout, aidx, 8\nendin\n";
}
const char *kImpulseTables = "f 7 0 1024 -2 1\nf 8 0 1024 -2 0\n"
                             "f 1 0 4 -2 1 0.5 0.25 0.125\nf 2 0 4 -2 1 0.5 0 0\n";

TEST(Filters, DirectConvolution)
{
    struct Case {
        const char *filter;
        std::vector<MYFLT> expected;
    };
    const Case cases[] = {
        {"dconv ain, 2, 2", {1, 0.5f, 0, 0}},
        {"dconv ain, 100, 1", {1, 0.5f, 0.25f, 0.125f, 0}},  // cut to the table
        {"dconv ain, -3, 1", {1, 0.5f, 0.25f, 0.125f, 0}},
        {"dconv ain, 0, 1", {0, 0, 0}},                     // no taps: silence
        {"dconv ain, 1e30, 1", {1, 0.5f, 0.25f, 0.125f, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        std::string score = std::string(kImpulseTables) + "i 1 0 0.05\n";
        orchestratest::Performance p(impulse_instrument(c.filter), score.c_str());
        ASSERT_EQ(0, p.compileResult) << p.messages;
        EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
        std::vector<MYFLT> out = table(p, 8);
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_FLOAT_EQ(c.expected[i], out[i]) << i;
    }
}

// At sr 1000, a 0.5 s line and a 0.25 s loop: echoes every 250 samples, each
// scaled by 0.001^0.25 once more. Loop times beyond the line, or negative,
// use the whole line.
TEST(Filters, CombEchoes)
{
    const float g = std::pow(0.001f, 0.25f);
    struct Case {
        const char *filter;
        std::vector<std::pair<int, float>> samples;
    };
    const Case cases[] = {
        {"vcomb ain, 1, 0.25, 0.5", {{0, 0}, {249, 0}, {250, 1}, {251, 0}, {500, g}, {750, g * g}}},
        // in samples: the gain takes the loop time in samples too, 0.001^250
        {"vcomb ain, 1, 250, 500, 0, 1", {{250, 1}, {500, 0}}},
        {"vcomb ain, 1, 2, 0.5", {{250, 0}, {500, 1}}},
        {"vcomb ain, 1, -0.1, 0.5", {{250, 0}, {500, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        std::string score = std::string(kImpulseTables) + "i 1 0 0.8\n";
        orchestratest::Performance p(impulse_instrument(c.filter), score.c_str());
        ASSERT_EQ(0, p.compileResult) << p.messages;
        EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
        std::vector<MYFLT> out = table(p, 8);
        for (auto [at, v] : c.samples)
            EXPECT_NEAR(v, out[static_cast<size_t>(at)], 1e-6) << at;
    }
}

TEST(Filters, AllpassSettlesOnConstantInput)
{
    orchestratest::Performance p("instr 1\n  ain init 1\n  aout valpass ain, 0.1, 0.01, 0.01\n"
                                 "  k1 downsamp aout\n  tablew k1, 0, 8\nendin\n",
                                 "f 8 0 4 -2 0\ni 1 0 2\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_NEAR(1, table(p, 8)[0], 1e-4);
}

TEST(Filters, CombErrors)
{
    orchestratest::Performance p("instr 1\n  ain init 1\n  aout vcomb ain, 1, 0.1, 0\nendin\n",
                                 "i 1 0 0.01\n");
    ASSERT_EQ(0, p.compileResult);
    EXPECT_EQ(1u, p.count("illegal loop time"));
}

// The morph writes 0.75 of table 10 and 0.25 of table 11 at index 0.25; an
// index past the list is held at its end and written back; below the list,
// the first table alone. A mix is made only when the index changes.
TEST(Filters, TableMorph)
{
    orchestratest::Performance p(
        "instr 1\n  kc init 0\n  kc = kc + 1\n  kndx = p4\n  ftmorf kndx, 20, 21\n"
        "  if kc == 1 then\n    tablew 100, 0, 10\n  endif\n"
        "  k0 tab 0, 21\n  k1 tab 1, 21\n  tablew k0, p5, 30\n  tablew k1, p5 + 1, 30\n"
        "  tablew kndx, p5 + 2, 30\nendin\n",
        "f 10 0 2 -2 0 4\nf 11 0 2 -2 8 12\nf 12 0 2 -2 16 20\nf 20 0 -3 -2 10 11 12\n"
        "f 21 0 2 -2 0\nf 30 0 16 -2 0\n"
        "i 1 0 0.03 0.25 0\ni 1 0.1 0.01 5 3\ni 1 0.2 0.01 -1 6\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    std::vector<MYFLT> r = table(p, 30);
    // The first note changed table 10 after its first mix: no new mix.
    EXPECT_FLOAT_EQ(2, r[0]);
    EXPECT_FLOAT_EQ(6, r[1]);
    EXPECT_FLOAT_EQ(16, r[3]);
    EXPECT_FLOAT_EQ(20, r[4]);
    EXPECT_FLOAT_EQ(2, r[5]);
    EXPECT_FLOAT_EQ(100, r[6]);
    EXPECT_FLOAT_EQ(4, r[7]);
}

TEST(Filters, TableMorphChecksItsList)
{
    orchestratest::Performance p("instr 1\n  ftmorf 0, 20, 21\nendin\n",
                                 "f 10 0 2 -2 0 4\nf 11 0 4 -2 0\nf 20 0 2 -2 10 11\n"
                                 "f 21 0 2 -2 0\ni 1 0 0.01\n"
                                 "f 20 0.05 2 -2 10 99\ni 1 0.1 0.01\n");
    ASSERT_EQ(0, p.compileResult);
    EXPECT_EQ(1u, p.count("table in iftfn for ftmorf wrong size"));
    EXPECT_EQ(1u, p.count("table in iftfn for ftmorf does not exist"));
}

}  // namespace
