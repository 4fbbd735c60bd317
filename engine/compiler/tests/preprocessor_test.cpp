// Orchestra preprocessor: the expanded text, its line and source markers,
// macros, includes, conditionals and the fatal errors.
#include "frontend_support.h"
#include "engine/core/environment.h"
#include "engine/core/options.h"
#include "tests/e2e_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace frontend;

namespace {

struct Case {
    const char *orc;
    const char *expanded;
};

// Expanded texts end where "#exit" stood: the appended "\n" is the last
// line end of each of them.
const Case kExpansions[] = {
    // comments, strings and continuations
    {"a ; c\nb // d\nc /* x */ d", "a \nb \nc  d\n"},
    {"S1 = \"a;b//c\" ; c", "S1 = \"a;b//c\" \n"},
    {"a \\\nb\nc", "a b\n#line 3\nc\n"},
    {"a \\ ; note\nb", "a b\n#line 3\n"},
    {"a /* x\ny */ b\nc", "a  b\n#line 3\nc\n"},
    {"a\rb\r\nc", "a\nb\nc\n"},
    {"x \\q y", "x \\q y\n"},
    {"S1 = {{a;$X\n}}\nq", "S1 = {{a;$X\n}}\n#line 3\nq\n"},
    {"S1 = \"{{$M_E}}\"", "S1 = \"{{2.71828182845904523536}}\"\n"},
    // macro calls of the four forms, longest prefix for the plain form
    {"#define X #1#\n$X+$X", "\n1+1\n"},
    {"$M_PIx", "3.14159265358979323846x\n"},
    {"#define M #m#\n#define M_P #p#\n$M_PIx $M_PI_2x $M_Px $Mx $M_",
     "\n\n3.14159265358979323846x 1.57079632679489661923x px mx m_\n"},
    {"#define A #5#\n$A.0", "\n50\n"},
    {"#define SUM(a'b) #$a+$b#\nk = $SUM(1'2)", "\nk = 1+2\n#source 1\n"},
    {"#define F(x#y) #[$x,$y]#\n$F.(3#4)", "\n[3,4]\n#source 1\n"},
    {"\"$M_E\"", "\"2.71828182845904523536\"\n"},
    {"#define B #x\\#y#\n$B", "\nx\\#y\n"},
    // a body over three lines keeps the structure and the numbering
    {"#define M #a\nb\nc#\nx $M y\nz", "\n\n\nx a\n#line 2\nb\nc y\n#line 5\nz\n"},
    // conditionals keep one expanded line per source line
    {"#ifdef FOO\na\n#else\nb\n#end\nc", "\n\n\nb\n\nc\n"},
    {"#define FOO ##\n#ifdef FOO\na\n#else\nb\n#end\nc", "\n\na\n\n\n\nc\n"},
    {"#ifdef X\n#ifdef Y\na\n#end\nb\n#end\nc", "\n\n\n\n\n\nc\n"},
    {"#ifndef X\na\n#endif\nb", "\na\n\nb\n"},
    {"#define X ##\n#ifdef X\n#else\r\nb\n#end", "\n\n#else\nb\n\n"},
    {"#define X #1#\n#undef X\n#ifdef X\na\n#end\nb", "\n\n#line 4\n\n\nb\n"},
    {"S1 = \"#ifdef X\"", "S1 = \"#ifdef X\"\n"},
};

TEST(Preprocessor, ExpandedTexts)
{
    for (const Case &c : kExpansions) {
        Engine e;
        int r = 0;
        EXPECT_EQ(preprocess(e, c.orc, &r), c.expanded) << c.orc;
        EXPECT_EQ(r, 0) << c.orc << "\n" << e.messages;
    }
}

TEST(Preprocessor, ArgumentValuesAreAnnouncedAndRemovedAfterTheCall)
{
    Engine e;
    int r = 0;
    std::string out = preprocess(e, "#define SUM(a'b) #$a+$b#\n$SUM(1'2)\n#ifdef a\nbad\n#end", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out.find("bad"), std::string::npos);
    EXPECT_NE(e.messages.find("defining argument a as...#1#\n"), std::string::npos);
    EXPECT_NE(e.messages.find("defining argument b as...#2#\n"), std::string::npos);
}

// An argument value may hold "#": here it undefines its own argument macro
// while the body that uses it runs. Later macros must stay intact.
TEST(Preprocessor, UndefOfAnArgumentInsideItsBody)
{
    Engine e;
    int r = 0;
    std::string out = preprocess(e,
                                 "#define F(a) #<$a>#\n"
                                 "$F(#undef a\n)\n"
                                 "#define a #A#\n"
                                 "$F(x) $a $F(y) $a",
                                 &r);
    EXPECT_EQ(r, 0) << e.messages;
    EXPECT_NE(out.find("<x> A <y> A"), std::string::npos) << out;
}

// The newest definition of a name is the one found; removing it finds the
// one before it again, in every form of call and in "#ifdef".
TEST(Preprocessor, NewerDefinitionsHideOlderOnesUntilUndefined)
{
    Engine e;
    int r = 0;
    std::string out = preprocess(e,
                                 "#define X #1#\n"
                                 "#define F(a) #<$a>#\n"
                                 "#define X #2#\n"
                                 "#define F(a) #[$a]#\n"
                                 "$X $X. $F(3) $F.(4)\n"
                                 "#undef X\n"
                                 "#undef F\n"
                                 "$X $X. $F(5) $F.(6)\n"
                                 "#ifdef X\n"
                                 "good\n"
                                 "#end\n"
                                 "#undef X\n"
                                 "#ifdef X\n"
                                 "bad\n"
                                 "#end",
                                 &r);
    EXPECT_EQ(r, 0) << e.messages;
    EXPECT_NE(out.find("\n2 2 [3] [4]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n1 1 <5> <6>\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("bad"), std::string::npos) << out;
    EXPECT_NE(out.find("good"), std::string::npos) << out;

    // Enough names that the index grows while the older definitions wait.
    std::string orc, calls, want;
    for (int round : {1, 2})
        for (int i = 0; i < 300; i++)
            orc += "#define N" + std::to_string(i) + " #" + std::to_string(round) + "#\n";
    for (int i = 0; i < 300; i++) {
        orc += "#undef N" + std::to_string(i) + "\n";
        calls += "$N" + std::to_string(i) + ".";
        want += "1";
    }
    Engine e2;
    out = preprocess(e2, orc + calls + "\n#undef N7\n$N7", &r);
    EXPECT_EQ(r, -1);
    EXPECT_NE(out.find("\n" + want + "\n"), std::string::npos);
    EXPECT_NE(e2.messages.find("Undefined macro: '$N7'"), std::string::npos) << e2.messages;
}

// The argument macros of a call hide global macros of their names, and
// those of an outer call, only while the body runs.
TEST(Preprocessor, ArgumentMacrosHideGlobalsOnlyDuringTheCall)
{
    Engine e;
    int r = 0;
    std::string out = preprocess(e,
                                 "#define a #G#\n"
                                 "#define F(a) #($a)#\n"
                                 "#define H(a'b) #[$a $F($b) $a]#\n"
                                 "$a $H(x'y) $a $a.\n"
                                 "#undef a\n"
                                 "#ifdef a\n"
                                 "bad\n"
                                 "#end",
                                 &r);
    EXPECT_EQ(r, 0) << e.messages;
    EXPECT_NE(out.find("G [x (y) x] G G"), std::string::npos) << out;
    EXPECT_EQ(out.find("bad"), std::string::npos) << out;
}

TEST(Preprocessor, LinesSeenByTheLexerFollowTheSource)
{
    Engine e;
    std::string out = preprocess(e, "#define M #a\nb\nc#\nk1 = $M\n/* one\ntwo */\nzz = 1");
    Lexer lx(e, "#source 1\n#line 1\n" + out);
    QLORC_STYPE v{};
    int kind;
    while ((kind = quarel_orclex(&v, e.q, lx.st.scanner)) != 0)
        if (kind == T_IDENT && std::string(v.token->lexeme) == "zz")
            break;
    ASSERT_NE(kind, 0);
    EXPECT_EQ(quarel_orcget_lineno(lx.st.scanner), 7);
}

// A directory of this process's own: fixed names under /tmp are shared
// with every other run of the suite at the same time.
const e2e::TempDir &scratch()
{
    static const e2e::TempDir dir;
    return dir;
}

std::string write_file(const std::string &name, const std::string &text)
{
    std::string path = scratch().file(name);
    std::ofstream(path) << text;
    return path;
}

TEST(Preprocessor, IncludeInsertsTheFileWithItsLocation)
{
    Engine e;
    std::string inc = write_file("ql_inc1.orc", "i1 = 1\ni2 = 2\n");
    int r = 0;
    std::string out = preprocess(e, "a\n#include \"" + inc + "\"\nb", &r);
    EXPECT_EQ(r, 0) << e.messages;
    // file index 2 inside the orchestra (index 1): location code 1 * 64 + 2
    EXPECT_EQ(out, "a\n#source 66\n#line 1\ni1 = 1\ni2 = 2\n#source 1\n#line 3\n#line 3\nb\n");
    EXPECT_STREQ(e.q->sourceFileNames[2], inc.c_str());
}

TEST(Preprocessor, IncludeSearchesIncdir)
{
    Engine e;
    write_file("ql_inc5.orc", "k9 = 9\n");
    const std::string &dir = scratch().path();
    ASSERT_EQ(quarelInitEnv(e.q), 0);
    ASSERT_EQ(quarelSetEnv(e.q, "INCDIR", dir.c_str()), 0);
    int r = 0;
    std::string out = preprocess(e, "#include \"ql_inc5.orc\"", &r);
    EXPECT_EQ(r, 0) << e.messages;
    EXPECT_NE(out.find("k9 = 9\n"), std::string::npos) << out;
}

TEST(Preprocessor, ExitInsideAnIncludeEndsEverything)
{
    Engine e;
    std::string inc = write_file("ql_inc2.orc", "x\n#exit\ny\n");
    int r = 0;
    std::string out = preprocess(e, "a\n#include |" + inc + "|\nb", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "a\n#source 66\n#line 1\nx\n");
    size_t end = corfile_tell(e.q->expandedOrchestra);
    ASSERT_GE(end, 2u);
    EXPECT_EQ(corfile_body(e.q->expandedOrchestra)[end - 1], '\0');
    EXPECT_EQ(corfile_body(e.q->expandedOrchestra)[end - 2], '\0');
}

struct ErrorCase {
    const char *orc;
    const char *message;
};

const ErrorCase kErrors[] = {
    {"$Q", "Undefined macro: '$Q'"},
    {"#define QQ #1#\n$Q.", "Undefined macro: '$Q'"},
    {"#else\n", "#else without #if\n"},
    {"#ifdef X\n#else\n#else\n#end", "#else after #else\n"},
    {"#end\n", "Unmatched #end\n"},
    {"#ifdef A\nfoo", "Unmatched #ifdef\n"},
    {"#define A ##\n#ifndef A\nfoo", "Unmatched #ifndef\n"},
    {"#undef Q\n", "Undefining undefined macro"},
    {"#define R #$R#\n$R", "Includes nested too deeply"},
    {"#define R(a) #$R(a)#\n$R(1)", "macro_stack_ptr beyond end: 100 \n"},
    {"#include \"/nonexistent/x.orc\"\n", "Cannot open #include'd file /nonexistent/x.orc\n"},
    {"#include \"never closed\n", "#include: file name not closed by \""},
};

TEST(Preprocessor, FatalErrorsAreReportedWithTheirPlace)
{
    for (const ErrorCase &c : kErrors) {
        Engine e;
        int r = 0;
        preprocess(e, c.orc, &r);
        EXPECT_EQ(r, -1) << c.orc;
        EXPECT_NE(e.messages.find(c.message), std::string::npos) << c.orc << "\n" << e.messages;
        EXPECT_NE(e.messages.find("main.orc, line "), std::string::npos) << e.messages;
    }
}

TEST(Preprocessor, ArgumentValuesHoldAtMost99Characters)
{
    std::string v99(99, 'x');
    Engine e;
    int r = 0;
    std::string out = preprocess(e, "#define F(a) #<$a>#\n$F(" + v99 + ")", &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("<" + v99 + ">"), std::string::npos);

    Engine e2;
    preprocess(e2, "#define F(a) #<$a>#\n$F(" + v99 + "y)", &r);
    EXPECT_EQ(r, -1);
    EXPECT_NE(e2.messages.find("Missing argument terminator\n" + std::string(98, 'x') + "\n"),
              std::string::npos)
        << e2.messages;
}

TEST(Preprocessor, TextEndingInsideAMacroBodyIsFatal)
{
    Engine e;
    std::string inc = write_file("ql_inc3.orc", "#define X #abc");
    int r = 0;
    preprocess(e, "#include \"" + inc + "\"", &r);
    EXPECT_EQ(r, -1);
    EXPECT_NE(e.messages.find("define macro: unexpected EOF"), std::string::npos);

    Engine e2;
    inc = write_file("ql_inc4.orc", "#define X(a) #abc");
    preprocess(e2, "#include \"" + inc + "\"", &r);
    EXPECT_EQ(r, -1);
    EXPECT_NE(e2.messages.find("define macro with args: unexpected EOF"), std::string::npos);

    Engine e3;
    preprocess(e3, "a = 1\n", &r, nullptr, false);
    EXPECT_EQ(r, -1);
    EXPECT_NE(e3.messages.find("unexpected EOF"), std::string::npos);
}

// Macro calls and includes share the 100 expansion records.
TEST(Preprocessor, HundredNestedExpansionsAndNoMore)
{
    std::string defs = "#define M0 #x#\n";
    for (int i = 1; i <= 100; i++)
        defs += "#define M" + std::to_string(i) + " #$M" + std::to_string(i - 1) + ".#\n";
    Engine e;
    int r = 0;
    std::string out = preprocess(e, defs + "$M99.", &r);
    EXPECT_EQ(r, 0) << e.messages;
    EXPECT_NE(out.find("x"), std::string::npos);

    Engine e2;
    preprocess(e2, defs + "$M100.", &r);
    EXPECT_EQ(r, -1);
    EXPECT_NE(e2.messages.find("Includes nested too deeply"), std::string::npos);
}

// Definitions of A0 to A<levels>, each body `copies` calls of the one
// before it joined by `join`, and a call of the last after them.
std::string multiplying(const std::string &leaf, int levels, int copies, const std::string &join)
{
    std::string orc = "#define A0 #" + leaf + "#\n";
    for (int i = 1; i <= levels; i++) {
        std::string body;
        for (int k = 0; k < copies; k++)
            body += (k ? join : "") + "$A" + std::to_string(i - 1) + ".";
        orc += "#define A" + std::to_string(i) + " #" + body + "#\n";
    }
    return orc + "i1 = $A" + std::to_string(levels) + "\n";
}

// Macros that call each other twice over would multiply the text without
// end; past the bound the run stops at the line of the outermost call,
// naming it, with the expanded text kept below the bound.
TEST(Preprocessor, ExpansionsStopAtTheirBound)
{
    const struct {
        std::string orc;
        const char *call;
    } cases[] = {
        {multiplying("1+1", 40, 2, "+"), "$A40"},
        {multiplying("\n", 24, 2, ""), "$A24"},  // little text, line markers after every body
    };
    for (const auto &c : cases) {
        Engine e;
        int r = 0;
        preprocess(e, c.orc, &r);
        EXPECT_EQ(r, -1) << c.call;
        EXPECT_NE(e.messages.find(std::string("Expanding ") + c.call +
                                  ": macro expansions pass 64 MB of text"),
                  std::string::npos)
            << e.messages;
        int callLine = static_cast<int>(std::count(c.orc.begin(), c.orc.end(), '\n'));
        EXPECT_NE(e.messages.find("main.orc, line " + std::to_string(callLine) + ":"),
                  std::string::npos)
            << c.call << "\n" << e.messages;
        EXPECT_LT(static_cast<uint64_t>(corfile_tell(e.q->expandedOrchestra)), kMaxExpandedText);
    }

    // Below the bound everything is written.
    Engine e;
    int r = 0;
    std::string out = preprocess(e, multiplying("1", 16, 2, "+"), &r);
    EXPECT_EQ(r, 0) << e.messages;
    EXPECT_EQ(std::count(out.begin(), out.end(), '+'), (1 << 16) - 1);
}

TEST(Preprocessor, OptionMacros)
{
    // newest option first: the oldest one for a name decides its body
    OptionMacro older{const_cast<char *>("omacro:A=1"), nullptr};
    OptionMacro newer{const_cast<char *>("omacro:A=2"), &older};
    OptionMacro pi{const_cast<char *>("omacro:M_PI=3"), &newer};
    OptionMacro empty{const_cast<char *>("omacro:E"), &pi};
    Engine e;
    int r = 0;
    EXPECT_EQ(preprocess(e, "$A $M_PI [$E.]", &r, &empty), "1 3 []\n");
    EXPECT_EQ(r, 0);
    EXPECT_NE(e.messages.find("Macro definition for omacro:A=2\n"), std::string::npos) << e.messages;

    // An option that redefines a macro takes its place: one "#undef" after
    // a newer definition of the name removes it for good.
    OptionMacro pi2{const_cast<char *>("omacro:M_PI=3"), nullptr};
    Engine e3;
    std::string out = preprocess(e3,
                                 "#define M_PI #4#\n"
                                 "[$M_PI]\n"
                                 "#undef M_PI\n"
                                 "[$M_PI]\n"
                                 "#undef M_PI\n"
                                 "#ifdef M_PI\n"
                                 "bad\n"
                                 "#end\n"
                                 "$M_PI",
                                 &r, &pi2);
    EXPECT_EQ(r, -1);
    EXPECT_NE(out.find("[4]"), std::string::npos) << out;
    EXPECT_NE(out.find("[3]"), std::string::npos) << out;
    EXPECT_EQ(out.find("bad"), std::string::npos) << out;
    EXPECT_NE(e3.messages.find("Undefined macro: '$M_PI'"), std::string::npos) << e3.messages;

    OptionMacro bad{const_cast<char *>("omacro:=1"), nullptr};
    Engine e2;
    preprocess(e2, "", &r, &bad);
    EXPECT_EQ(r, -1);
    EXPECT_NE(e2.messages.find("Invalid macro name for --omacro"), std::string::npos);
}

TEST(Preprocessor, SourceFileIndexes)
{
    Engine e;
    QUAREL *q = e.q;
    EXPECT_EQ(file_to_int(q, nullptr), 0);
    EXPECT_EQ(file_to_int(q, "**unknown**"), 0);
    EXPECT_EQ(file_to_int(q, "a.orc"), 1);
    EXPECT_EQ(file_to_int(q, "**unknown**"), 0);
    for (int i = 2; i < 63; i++)
        EXPECT_EQ(file_to_int(q, ("f" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(file_to_int(q, "one too many"), 63);
    EXPECT_EQ(file_to_int(q, "another"), 63);
    EXPECT_STREQ(q->sourceFileNames[63], "**unknown**");
    EXPECT_EQ(file_to_int(q, "f40"), 40);
}

TEST(Preprocessor, LocationCodeKeepsTheSixInnermostLevels)
{
    static PreprocessorState st;
    std::memset(&st, 0, sizeof st);
    for (int level = 0; level <= 7; level++)
        st.fileIndexStack[level] = static_cast<uint8_t>(level + 1);
    st.depth = 0;
    EXPECT_EQ(make_location(&st), 1);
    st.depth = 2;
    EXPECT_EQ(make_location(&st), (1 * 64 + 2) * 64 + 3);
    st.depth = 7;  // levels 2 to 7
    uint32_t code = 0;
    for (int level = 2; level <= 7; level++)
        code = code * 64 + static_cast<uint32_t>(level + 1);
    EXPECT_EQ(make_location(&st), static_cast<int>(code));
}

}  // namespace
