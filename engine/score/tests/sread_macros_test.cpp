// Macros, #include and the fatal score errors of the input stack.
#include "engine/score/tests/sread_fixture.h"

#include "engine/core/options.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

TEST_F(SreadTest, MacroExpansion)
{
    const struct {
        const char *score;
        const char *expected;
    } cases[] = {
        {"#define N #440#\ni 1 0 1 $N\n", "i 1 0 1 440"},
        {"#define N #4#\ni 1 0 1 $N.40\n", "i 1 0 1 440"},          // '.' ends the name
        {"#define P(a'b) #$a $b#\ni 1 0 $P(1'2)\n", "i 1 0 1 2"},
        {"#define P(a#b) #$b $a#\ni 1 0 $P(1#2)\n", "i 1 0 2 1"},
        {"#define NOTE(t) #i 1 $t 1#\n$NOTE(0)\n$NOTE(2)\n", "i 1 0 1; i 1 2 1"},
        {"#define A #1#\n#define B #$A $A#\ni 1 0 $B\n", "i 1 0 1 1"},
        {"#define S #x y#\ni 1 0 1 \"$S\"\n", "i 1 0 1 \"x y\""},
        {"#define L #i 1 0 1\ni 2 0 1#\n$L\n", "i 1 0 1; i 2 0 1"},
        {"#define N #1#\n#define N #2#\ni 1 0 $N\n#undef N\ni 1 0 $N\n", "i 1 0 2; i 1 0 1"},
        {"i 1 0 1 $INF\n", "i 1 0 1 800000000000.0"},
        {"#undef INF\n", ""},
        // a macro defined inside a section lives on into the next
        {"#define X #5#\ns\ni 1 0 $X\n", "s  | i 1 0 5"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, texts(c.score)) << c.score;
        EXPECT_EQ(0, result) << c.score << "\n" << messages;
    }
}

TEST_F(SreadTest, ArgumentMacrosEndWithTheirCall)
{
    texts("#define P(a) #$a#\ni 1 0 $P(3) $a\n");
    EXPECT_NE(0, result);
    EXPECT_TRUE(said("score error:  Undefined macro: 'a'"));

    // an expression inside the body does not disturb the removal
    EXPECT_EQ("i 1 0 4", texts("#define P(a) #[$a+1]#\ni 1 0 $P(3)\n"));
    EXPECT_EQ(0, result);
    texts("#define P(a) #[$a+1]#\ni 1 0 $P(3) $a\n");
    EXPECT_TRUE(said("Undefined macro: 'a'"));
}

// A newer macro of a name hides the older until it leaves; the arguments
// of a call hide a macro of their name during the body only.
TEST_F(SreadTest, NewerMacrosHideOlderOnesUntilTheyGo)
{
    const struct {
        const char *score;
        const char *expected;
    } cases[] = {
        {"#define N #1#\n#define M #5#\n#define N #2#\ni 1 0 $N $M\n#undef N\ni 2 0 $N $M\n"
         "#undef N\ni 3 0 $M\n",
         "i 1 0 2 5; i 2 0 1 5; i 3 0 5"},
        // the longest name defined wins, and a shorter one after #undef
        {"#define A #1#\n#define A2 #7#\ni 1 0 $A2 $A3\n#undef A2\ni 2 0 $A2\n",
         "i 1 0 7 13; i 2 0 12"},
        {"#define x #9#\n#define P(x) #$x#\ni 1 0 $P(1) $x\n", "i 1 0 1 9"},
        // a name read on past the body's end no longer sees the arguments
        {"#define ab #9#\n#define P(ab) #$a#\ni 1 0 $P(1)b\n", "i 1 0 9"},
        // #undef during the call (from its last argument, the only one that
        // may hold a '#') takes an argument, not the macro it hides
        {"#define a #6#\n#define b #8#\n#define P(a'b'c) #$a.$b.$c.$a.$b.#\n"
         "i 1 0 $P(1'2'\n#undef b\n#undef a\n#undef c\n) $a $b\n",
         "i 1 0 12 68 6 8"},
        // calls in arguments have arguments of their own, of the same names
        {"#define P(a) #[$a+1]#\n#define Q(a'b) #$a $b#\ni 1 0 $Q($P(1)'$P(5))\n", "i 1 0 2 6"},
        {"#define P(a) #[$a+1]#\ni 1 0 $P($P(1))\n", "i 1 0 3"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, texts(c.score)) << c.score;
        EXPECT_EQ(0, result) << c.score << "\n" << messages;
    }
}

TEST_F(SreadTest, ShorterMatchPushesTheRestBack)
{
    EXPECT_EQ("i 1 0 1 41", texts("#define N #4#\ni 1 0 1 $N1\n"));
    EXPECT_TRUE(said("WARNING: $N1 matches macro name $N"));

    // The name runs on past the body into a call, which must not remove the
    // argument matched before it.
    texts("#define B #q#\n#define P(x) #$x#\ni 1 0 $P(1)$B\n");
    EXPECT_TRUE(said("WARNING: $xq matches macro name $x")) << messages;
}

TEST_F(SreadTest, OptionMacros)
{
    // newest first, as the option decoder keeps them: the first given wins
    static char first[] = "smacro:A=1", second[] = "smacro:A=2", other[] = "smacro:B";
    OptionMacro n3{first, nullptr}, n2{second, &n3}, n1{other, &n2};
    q->scoreMacros = &n1;
    EXPECT_EQ("i 1 0 1 5", texts("i 1 0 $A $B 5\n"));
    EXPECT_EQ(0, result);
    EXPECT_TRUE(said("Macro definition for A"));
    // the second A replaced the first: one #undef after the score's own
    // A leaves none
    const char *shadowed = "i 1 0 $A\n#define A #3#\ni 1 0 $A\n#undef A\ni 1 0 $A\n";
    EXPECT_EQ("i 1 0 1; i 1 0 3; i 1 0 1", texts(shadowed));
    EXPECT_EQ(0, result) << messages;
    texts(std::string(shadowed) + "#undef A\n#undef A\n");
    EXPECT_NE(0, result);
    EXPECT_TRUE(said("score error:  Undefining undefined macro"));

    // INF comes after the option macros and hides one of its name
    static char inf[] = "smacro:INF=5";
    OptionMacro i1{inf, nullptr};
    q->scoreMacros = &i1;
    EXPECT_EQ("i 1 0 800000000000.0; i 1 0 5", texts("i 1 0 $INF\n#undef INF\ni 1 0 $INF\n"));
    EXPECT_EQ(0, result) << messages;

    static char bad[] = "smacro:=3";
    OptionMacro b{bad, nullptr};
    q->scoreMacros = &b;
    texts("i 1 0 1\n");
    EXPECT_NE(0, result);
    EXPECT_TRUE(said("Invalid macro name for --smacro"));
    q->scoreMacros = nullptr;
}

TEST_F(SreadTest, IncludeReadsTheFile)
{
    char dir[] = "/tmp/sreadXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string name = std::string(dir) + "/part.sco";
    std::ofstream(name) << "i 2 0 1\n#define FROM #7#\n";
    EXPECT_EQ("i 1 0 1; i 2 0 1; i 3 0 7",
              texts("i 1 0 1\n#include \"" + name + "\"\ni 3 0 $FROM\n"));
    EXPECT_EQ(0, result);
    EXPECT_EQ("i 2 0 1", texts("#include |" + name + "| rest ignored\n"));
    // a bare name is also looked for in the INCDIR directories
    ASSERT_EQ(0, quarelPreCompile(q));  // makes the environment table
    ASSERT_EQ(0, quarelSetEnv(q, "INCDIR", dir));
    EXPECT_EQ("i 2 0 1", texts("#include \"part.sco\"\n"));
    EXPECT_EQ(0, result) << messages;

    // a file that includes itself is stopped
    std::string self = std::string(dir) + "/self.sco";
    std::ofstream(self) << "#include \"" << self << "\"\n";
    texts("#include \"" + self + "\"\n");
    EXPECT_NE(0, result);
    EXPECT_TRUE(said("score error:  #include'd files nested too deeply"));

    std::remove(name.c_str());
    std::remove(self.c_str());
    rmdir(dir);

    texts("#include \"/nonexistent/nothing.sco\"\n");
    EXPECT_NE(0, result);
    EXPECT_TRUE(said("score error:  Cannot open #include'd file /nonexistent/nothing.sco"));
}

struct FatalCase {
    const char *score;
    const char *message;
};

TEST_F(SreadTest, FatalScoreErrors)
{
    const FatalCase cases[] = {
        {"i 1 0 1 $NOPE\n", "score error:  Undefined macro: 'NOPE'"},
        {"i 1 0 1 $ 4\n", "Macro expansion symbol ($) without macro name"},
        {"#undef INF\n#undef INF\n", "Undefining undefined macro"},
        {"#undef NOTHING\n", "Undefining undefined macro"},
        {"#define P(a) #$a#\ni 1 0 $P 1\n", "Syntax error in macro call"},
        {"#define P(a'b) #$a#\ni 1 0 $P(1\n", "Syntax error in macro call"},
        {"#define N 440\n", "Syntax error in macro definition"},
        {"#define N #440\n", "Syntax error in macro definition"},
        // a macro can never end once it is used inside its own expansion
        {"#define A #$A#\ni 1 0 $A\n", "Macro A used inside its own expansion"},
        {"#define A #i 1 0 1\n$A#\n$A\n", "Macro A used inside its own expansion"},
        {"#define A #$B#\n#define B #x $A#\n$A\n", "Macro A used inside its own expansion"},
        {"#define D #$D$D#\n$D\n", "used inside its own expansion"},
    };
    for (const FatalCase &c : cases) {
        texts(c.score);
        EXPECT_NE(0, result) << c.score;
        EXPECT_TRUE(said(c.message)) << c.score << "\n" << messages;
        EXPECT_TRUE(said("  section 1:  at position ")) << c.score;
    }
}

TEST_F(SreadTest, MacroErrorsReportTheMacroLine)
{
    texts("#define M #1\n2 $NOPE#\ni 1 0 $M\n");
    EXPECT_TRUE(said("Undefined macro: 'NOPE'"));
    EXPECT_TRUE(said("  in line 2 of macro M"));
}

TEST_F(SreadTest, PlainDirectiveMessages)
{
    const struct {
        const char *score;
        const char *message;
    } cases[] = {
        {"#defne X #1#\ni 1 0 1\n", "Not #define"},
        {"#inclde x\ni 1 0 1\n", "Not #include"},
        {"#undo X\ni 1 0 1\n", "Not #undef"},
        {"#define P(a b) #1#\ni 1 0 1\n", "macro error\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ("i 1 0 1", texts(c.score)) << c.score;
        EXPECT_EQ(0, result) << c.score;
        EXPECT_TRUE(said(c.message)) << c.score << "\n" << messages;
    }
}

TEST_F(SreadTest, DeepNestingIsRefusedNotOverflowed)
{
    std::string deep = "i 1 0 " + std::string(100000, '[') + "1" + std::string(100000, ']') + "\n";
    texts(deep);
    EXPECT_NE(0, result);
    EXPECT_TRUE(said("nested too deeply"));

    texts("i 1 0 " + std::string(100000, '$') + "\n");
    EXPECT_NE(0, result);
}

// Definitions of A0 to A<levels>, each body `copies` calls of the one
// before it joined by `join`.
std::string multiplying(const std::string &leaf, int levels, int copies, const std::string &join)
{
    std::string score = "#define A0 #" + leaf + "#\n";
    for (int i = 1; i <= levels; i++) {
        std::string body;
        for (int k = 0; k < copies; k++)
            body += (k ? join : "") + "$A" + std::to_string(i - 1) + ".";
        score += "#define A" + std::to_string(i) + " #" + body + "#\n";
    }
    return score;
}

// Macros that call each other twice over would multiply the text without
// end; past the bound of one call the run stops, naming it.
TEST_F(SreadTest, ExpansionsStopAtTheirBound)
{
    const struct {
        std::string score;
        const char *call;
    } cases[] = {
        {multiplying("1", 40, 2, " ") + "i 1 0 1 $A40\n", "A40"},
        {multiplying("", 24, 2, "") + "i 1 0 1 $A24\n", "A24"},  // nothing to write, all the work
        // calls in the arguments are part of the call
        {multiplying("1", 24, 2, " ") + "#define P(x) #$x#\ni 1 0 1 $P($A24)\n", "P"},
    };
    for (const auto &c : cases) {
        texts(c.score);
        EXPECT_NE(0, result) << c.call;
        EXPECT_TRUE(said(std::string("score error:  Expanding ") + c.call +
                         ": macro expansions pass 64 MB of text"))
            << messages.substr(0, 500);
        EXPECT_TRUE(said("  section 1:  at position "));
    }

    // A file included inside an expansion is part of it.
    char dir[] = "/tmp/sreadXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string big = std::string(dir) + "/big.sco";
    std::ofstream(big).close();
    std::filesystem::resize_file(big, (64 << 20) + 1);  // sparse: no disk to speak of
    texts("#define I(f) #$f#\n$I(#include \"" + big + "\"\n)\n");
    std::remove(big.c_str());
    rmdir(dir);
    EXPECT_NE(0, result);
    EXPECT_TRUE(said("score error:  Expanding I: macro expansions pass 64 MB of text")) << messages;

    // Every call written in the score text starts afresh, so a loop may repeat
    // one that is large but below the bound as often as it likes.
    std::vector<SreadSection> sections =
        run(multiplying("1", 18, 2, " ") + "{ 2 N\ni 1 0 1 \"$A18\"\n}\n");
    EXPECT_EQ(0, result) << messages.substr(0, 500);
    ASSERT_EQ(1u, sections.size());
    ASSERT_EQ(2u, sections[0].size());
    EXPECT_EQ(sections[0][1].text.size(), std::string("i 1 0 1 \"\"").size() + (2 << 18) - 1);
}

// Definitions of A0 to A<levels>, A0 holding `leaf` and every other a call
// of the one before it that ends its body: its name is read past the end.
std::string chain(const std::string &leaf, int levels)
{
    std::string score = "#define A0 #" + leaf + "#\n";
    for (int i = 1; i <= levels; i++)
        score += "#define A" + std::to_string(i) + " #$A" + std::to_string(i - 1) + "#\n";
    return score;
}

// As in the orchestra, 100 expansions inside each other and no more.
TEST_F(SreadTest, HundredNestedExpansionsAndNoMore)
{
    const std::string leafCall = "#define W(x) #$x#\n";
    const struct {
        std::string score;
        const char *expected;  // null: too deep
    } cases[] = {
        {chain("7", 99) + "i 1 0 $A99 $A99\n", "i 1 0 7 7"},
        {chain("7", 100) + "i 1 0 $A100\n", nullptr},
        {multiplying("7", 99, 1, "") + "i 1 0 $A99\n", "i 1 0 7"},
        {multiplying("7", 100, 1, "") + "i 1 0 $A100\n", nullptr},
        // an argument used in the body is one expansion more
        {leafCall + chain("$W(7)", 97) + "i 1 0 $A97\n", "i 1 0 7"},
        {leafCall + chain("$W(7)", 98) + "i 1 0 $A98\n", nullptr},
        {chain("7", 100000) + "i 1 0 $A100000\n", nullptr},
    };
    for (const auto &c : cases) {
        std::string got = texts(c.score);
        std::string last = c.score.substr(c.score.rfind('\n', c.score.size() - 2) + 1);
        if (c.expected) {
            EXPECT_EQ(c.expected, got) << last;
            EXPECT_EQ(0, result) << last << messages.substr(0, 500);
        } else {
            EXPECT_NE(0, result) << last;
            EXPECT_TRUE(said("score error:  Includes nested too deeply"))
                << last << messages.substr(0, 500);
        }
    }
}

TEST_F(SreadTest, EngineResetReleasesARunCutShort)
{
    texts("#define M #1#\ni 1 0 $NOPE\n");
    ASSERT_NE(0, result);
    quarelReset(q);  // the leak checker of the sanitizer build watches this
    EXPECT_EQ("i 1 0 1", texts("i 1 0 1\n"));
}

}  // namespace
