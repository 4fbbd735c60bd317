// [] expressions: values, precedence, where they may stand, and their errors.
#include "engine/score/tests/sread_fixture.h"

namespace {

// Each expression stands as p3 of a note, so its value is checked through the statement text,
// which shows six significant digits: 1/3 reads 0.333333.
TEST_F(SreadTest, ExpressionValues)
{
    // In 2-3*4+5 the product 12 takes the 5 first, and 2-17 gives -15. In 2^3*2 the product 6
    // becomes the exponent, giving 64. @ gives the next power of two above a whole operand, so 4
    // gives 8, while @@ takes the power of two at or above it and adds one, so 4 gives 5 and 5
    // gives 9.
    const struct {
        const char *expression;
        const char *value;
    } cases[] = {
        {"[1/3]", "0.333333"},
        {"[1000000]", "1e+06"},
        {"[1+2*3]", "7"},
        {"[2*3+1]", "7"},
        {"[10-4-3]", "3"},
        {"[2-3*4+5]", "-15"},   // the pending '-' is applied last
        {"[2^3*2]", "64"},      // '^' waits for the end
        {"[3*2^2]", "12"},
        {"[(1+2)*3]", "9"},
        {"[-2*3]", "-6"},
        {"[2*-3]", "-6"},
        {"[7%3]", "1"},
        {"[-7%3]", "-1"},
        {"[7%-3]", "1"},
        {"[7%0]", "0"},
        {"[6&3]", "2"},
        {"[6|3]", "7"},
        {"[6#3]", "5"},
        {"[2.6&7]", "3"},       // rounded first
        {"[@1000]", "1024"},
        {"[@4]", "8"},
        {"[@5]", "8"},
        {"[@@4]", "5"},
        {"[@@5]", "9"},
        {"[@@1024]", "1025"},
        {"[@1024]", "2048"},
        {"[@999999999999]", "6.71089e+07"},  // never beyond 2^26
        {"[ 1 + 2 ]", "3"},
        {"[1.5e1*2]", "30"},
        {"[[2*3]+1]", "7"},
    };
    for (const auto &c : cases) {
        std::string score = std::string("i 1 0 ") + c.expression + "\n";
        EXPECT_EQ(std::string("i 1 0 ") + c.value, texts(score)) << c.expression;
        // Valid only after texts() above, because each run overwrites result and messages.
        EXPECT_EQ(0, result) << c.expression << "\n" << messages;
    }
}

TEST_F(SreadTest, ExpressionsInMacrosStringsAndCounts)
{
    // With $A replaced by 2 the inner bracket gives 6 and the outer one 7.
    EXPECT_EQ("i 1 0 7", texts("#define A #2#\ni 1 0 [[$A*3]+1]\n"));
    EXPECT_EQ("i 1 0 1 \"x3\"", texts("i 1 0 1 \"x[1+2]\"\n"));
    EXPECT_EQ("i 1 0 1; i 1 1 1", texts("{ [1+1] I\ni 1 $I 1\n}\n"));
    EXPECT_EQ(0, result);
}

TEST_F(SreadTest, RandomValuesComeFromTheEngineSeed)
{
    q->randSeed1 = 15937;
    auto s = run("i 1 0 [~]\n");
    // A local copy of the seed is stepped once in parallel. The final comparison therefore fails
    // if the expression drew no number or more than one.
    int seed = 15937;
    float expected = static_cast<float>((quarelRand31(&seed) - 1) / 2147483648.0);
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(expected));
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(std::string("i 1 0 ") + text, s[0][0].text);
    EXPECT_EQ(seed, q->randSeed1);
}

TEST_F(SreadTest, ExpressionErrors)
{
    const struct {
        const char *expression;
        const char *message;
    } cases[] = {
        {"[2-]", "score error:  missing operand before closing bracket in []"},
        {"[1 2]", "score error:  illegal placement of number in [] expression"},
        {"[*2]", "illegal placement of operator * in [] expression"},
        {"[|2]", "illegal placement of operator | in [] expression"},
        {"[2(1)]", "illegal placement of '(' in [] expression"},
        {"[(2*)]", "missing operand before ')' in [] expression"},
        {"[2~]", "illegal placement of operator ~ in [] expression"},
        {"[2@4]", "illegal placement of operator @ or @@ in [] expression"},
        {"[2$]", "Macro expansion symbol ($) without macro name"},
        {"[2;]", "illegal character ;(3b) in [] expression"},
        {"[(1+2]", "Internal error op=("},
        {"[1+2)]", "Internal error op=["},
        {"[^2]", "illegal placement of operator ^ in [] expression"},
        {"[1+2\n", "illegal character \n(0a) in [] expression"},
        {"[1+2", "missing closing bracket in [] expression"},
    };
    for (const auto &c : cases) {
        // No newline is added here, so "[1+2" runs into the end of the input while "[1+2\n" meets
        // a newline character first, and each has its own message.
        texts(std::string("i 1 0 ") + c.expression);
        EXPECT_NE(0, result) << c.expression;
        EXPECT_TRUE(said(c.message)) << c.expression << "\n" << messages;
    }

    // Forty groups stay open, each behind a waiting '+'. The parentheses balance, so only the
    // depth is at fault.
    std::string many = "i 1 0 [";
    for (int i = 0; i < 40; i++)
        many += "1+(";
    texts(many + "1" + std::string(40, ')') + "]\n");
    EXPECT_TRUE(said("[] expression too complex"));
    texts("i 1 0 [" + std::string(200, '1') + "]\n");
    EXPECT_TRUE(said("Number too long in [] expression"));
}

TEST_F(SreadTest, MalformedNumberInsideBracketsIsZero)
{
    // The malformed number counts as 0, so 0+1 leaves 1 and the run goes on after the message.
    EXPECT_EQ("i 1 0 1", texts("i 1 0 [1.2.3+1]\n"));
    EXPECT_TRUE(said("sread: illegal number format:  1.2.3"));
    EXPECT_EQ(0, result);
}

}  // namespace
