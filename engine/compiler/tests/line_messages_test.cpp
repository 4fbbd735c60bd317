// The messages of one orchestra line: under either compiler each text is
// shown once, at most ten are, the rest are counted in a closing note and
// in the summary, so a line of a hundred thousand faults prints a few lines.
#include "tests/e2e_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char *kScore = "i1 0 0.1\ne\n";

std::string repeated(const std::string &unit, int n, const std::string &last)
{
    std::string s;
    s.reserve(unit.size() * static_cast<size_t>(n) + last.size());
    for (int i = 0; i < n; i++)
        s += unit;
    return s + last;
}

std::vector<std::string> options(bool old)
{
    std::vector<std::string> o = {"-n", "-d"};
    if (old)
        o.push_back("--old-parser");
    return o;
}

// One line of many bad arguments, written out or made by a macro.
TEST(LineMessages, ALineOfManyFaultsPrintsAFew)
{
    struct Flood {
        const char *what;
        std::string orc;
        const char *total;
        bool bothCompilers;
    };
    const Flood floods[] = {
        {"150,000 strings where strcat takes two",
         "instr 1\nS1 strcat " + repeated("\"\",", 149999, "\"\"") + "\nendin\n",
         "149999 syntax errors", true},
        {"a macro of 1,000 strings used 60 times",
         "#define M #" + repeated("\"\",", 1000, "") + "#\ninstr 1\nS1 strcat " +
             repeated("$M", 60, "\"\"") + "\nendin\n",
         "60000 syntax errors", true},
        {"20,000 calls of a function that takes no string",
         "instr 1\nk1 sum " + repeated("abs(\"a\"),", 19999, "abs(\"a\")") + "\nendin\n",
         "40001 syntax errors", false},
    };
    for (const Flood &f : floods)
        for (bool old : {false, true}) {
            if (old && !f.bothCompilers)
                continue;
            SCOPED_TRACE(std::string(f.what) + (old ? " (--old-parser)" : ""));
            e2e::Engine e;
            EXPECT_NE(e.compile(f.orc, kScore, options(old)), 0);
            const std::string &m = e.messages();
            EXPECT_LT(m.size(), 100u << 10);
            EXPECT_LE(e.count("error:  "), 10u) << m.substr(0, 3000);
            EXPECT_NE(m.find("more errors in this line not shown\n"), std::string::npos)
                << m.substr(0, 3000);
            EXPECT_NE(m.find(f.total), std::string::npos) << m.substr(m.size() - 600);
        }

    // a message of the parse, one per word, is capped the same way
    std::string words;
    for (int i = 0; i < 150000; i++)
        words += "x" + std::to_string(i) + ",";
    e2e::Engine untyped;
    EXPECT_NE(untyped.compile("instr 1\n" + words + "x oscil 1, 1, 1\nendin\n", kScore), 0);
    EXPECT_LT(untyped.messages().size(), 100u << 10);
    EXPECT_EQ(untyped.count("Unexpected untyped word"), 10u) << untyped.messages().substr(0, 3000);
}

// The closing note and the count at the edge of the cap; the next line's
// faults are its own.
TEST(LineMessages, TheDefaultCompilerShowsTenOfALine)
{
    struct Case {
        std::string line;
        size_t shown;       // "error:  " lines of the line
        const char *more;   // the closing note, or null
        const char *total;
    };
    const Case cases[] = {
        {"S1 strcat " + repeated("\"\", ", 10, "\"\""), 10, nullptr, "12 syntax errors"},
        {"S1 strcat " + repeated("\"\", ", 11, "\"\""), 10, "1 more error in this line not shown\n",
         "13 syntax errors"},
        {"S1 strcat " + repeated("\"\", ", 12, "\"\""), 10, "2 more errors in this line not shown\n",
         "14 syntax errors"},
        // one text once, also across the statements an expression makes
        {"k1 = " + repeated("\"a\" + ", 19, "\"a\""), 2, "18 more errors in this line not shown\n",
         "22 syntax errors"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        e2e::Engine e;
        EXPECT_NE(e.compile("instr 1\n" + c.line + "\nS2 strcat \"\", \"\", \"\"\nendin\n", kScore), 0);
        const std::string &m = e.messages();
        EXPECT_EQ(e.count(", line 2"), c.shown) << m;
        if (c.more)
            EXPECT_NE(m.find(c.more), std::string::npos) << m;
        else
            EXPECT_EQ(m.find("not shown"), std::string::npos) << m;
        EXPECT_NE(m.find("error:  too many input args, line 3\n"), std::string::npos) << m;
        EXPECT_NE(m.find(c.total), std::string::npos) << m;
    }
}

}  // namespace
