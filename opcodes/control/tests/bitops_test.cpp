// Bitwise operators in orchestra expressions at every rate, and the filters
// and table morph of the same module.
#include "tests/support/orchestra_run.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
