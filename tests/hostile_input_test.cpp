// Inputs that once crashed, hung or leaked the engine: each must now give a
// clean result (the sanitizer build turns any leak or bad access into a
// failure of these tests).
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using e2e::Engine;

// Score shared by most tests here: one note on instrument 1, from time 0 for 0.1 s. An orchestra
// that compiles therefore has something to play, while one that is refused never reaches the note.
constexpr const char *kOneNote = "i1 0 0.1\n";

// One row of the table below. A row that compiles is also performed, so it covers faults that show
// only while playing; a refused row stops at the compiler.
struct Case {
    const char *what;
    std::string orchestra;
    std::string score;
    bool compiles;
    const char *message;  // expected in the messages; null: no check
};

// Named, not dumped: the bytes of a Case include padding never written.
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

// Builds an instrument whose only statement adds the given number of ones. The first 1 stands in
// the opening text, so the loop appends one fewer: 3 terms give "i1 = 1+1+1". A count of 1 or less
// still gives the single 1. No rates header is put in front.
std::string sum_of_ones(int terms)
{
    std::string s = "instr 1\ni1 = 1";
    for (int i = 1; i < terms; i++)
        s += "+1";
    return s + "\nendin\n";
}

class HostileInput : public ::testing::TestWithParam<Case> {};

TEST_P(HostileInput, FailsCleanlyOrRuns)
{
    // A reference is enough, since the parameter outlives the test body, and it avoids copying
    // orchestras of several hundred kilobytes.
    const Case &c = GetParam();
    Engine e;
    int r = e.compile(c.orchestra, c.score.c_str());
    if (c.compiles) {
        EXPECT_EQ(r, 0) << e.messages();
        // The return code alone does not settle these rows: the note has to be played through
        // without a crash or a hang.
        e.performAll(2000);
    } else {
        EXPECT_NE(r, 0) << e.messages();
    }
    // Searched after the performance, so that text reported while playing counts as well as text
    // from the compiler. The self-calling rows need this order: they compile with 0 and still have
    // to report the nesting.
    if (c.message)
        EXPECT_NE(e.messages().find(c.message), std::string::npos) << e.messages();
}

// The rates header and an instrument left open: a row adds its statements and its own "endin". The
// row with a comment open at the end of an instrument leaves "endin" out on purpose.
const std::string kInstr = std::string(e2e::kSmallRates) + "instr 1\n";

// Each row becomes a test of its own, named by the function at the end, so one failing input does
// not hide the others. The flag after the score says whether compilation must succeed; the last
// field is a part of the expected message, or null where finishing is the whole requirement. Rows
// that compile and still expect a message cover input that is reported without being refused.
INSTANTIATE_TEST_SUITE_P(
    Reproducers, HostileInput,
    ::testing::Values(
        Case{"unterminated comment", "/*", kOneNote, false, "unexpected EOF"},
        Case{"comment open at the end of an instrument", kInstr + "a1 = 0 /* open", kOneNote,
             false, "unexpected EOF"},
        Case{"unterminated macro arguments", "#define0(", kOneNote, false,
             "define macro with args: unexpected EOF"},
        Case{"unterminated macro body", "#define X # 1", kOneNote, false, "unexpected EOF"},
        Case{"macro call without argument end", "#define M(a) #$a#\n$M(1", kOneNote, false,
             "Missing argument terminator"},
        Case{"undefined macro", "$i", kOneNote, false, "Undefined macro: '$i'\n"},
        Case{"undefining an undefined macro", "#undef X\n", kOneNote, false,
             "Undefining undefined macro\n"},
        Case{"unmatched ifdef", "#ifdef X", kOneNote, false, "Unmatched #ifdef"},
        Case{"missing include", "#include \"no-such-file.orc\"\n", kOneNote, false,
             "Cannot open #include'd file"},
        Case{"two outputs of four", kInstr + "a1 = 0\nal, ar pan a1, 0.5, 0.5, 1\nendin\n",
             kOneNote, false, "illegal no of output args (opcode pan needs 4, 2 given)"},
        Case{"one output of three", kInstr + "k1 ctlchn\nendin\n", kOneNote, false,
             "(opcode ctlchn needs 3, 1 given)"},
        Case{"global vector after an odd count of constants",
             std::string(e2e::kSmallRates) + "gt1 init 3\ninstr 1\ngt1 init 2\nendin\n", kOneNote,
             true, nullptr},
        Case{"local vectors after an even count of p-fields",
             kInstr + "i1 = p4\nk2 = 1\nt1 init 3\nt2 init 2\nendin\n", "i1 0 0.02 1\n", true,
             nullptr},
        Case{"100,000-term sum", sum_of_ones(100000), kOneNote, false,
             "expression nested too deeply"},
        // Deeper than an 8 MiB stack holds a recursive walk of it, before
        // the depth is checked.
        Case{"300,000-term sum", sum_of_ones(300000), kOneNote, false,
             "expression nested too deeply"},
        Case{"self-calling opcode",
             std::string(e2e::kSmallRates) +
                 "opcode selfcall, 0, 0\nselfcall\nendop\ninstr 1\nselfcall\nendin\n",
             kOneNote, true, "nested too deeply"},
        Case{"self-calling sub-instrument", kInstr + "a1 subinstr 1\nout a1\nendin\n", kOneNote,
             true, "subinstr: instrument 1 calls nested too deeply"},
        Case{"number at the end of the text space", kInstr + "endin\n", "r6310\nf0 1024\n",
             true, nullptr},
        Case{"replay of the section that holds it", kInstr + "endin\n", "m\nn\n", false,
             "replayed inside itself"},
        Case{"skip past any count of periods", kInstr + "endin\n", "i1 0 0.01\na 0 0 1e37\n",
             true, "time advanced"},
        Case{"repeat begun inside a macro", kInstr + "endin\n", "#define N #r2\n#\n$N", true,
             "the repeated text has ended"},
        Case{"loop begun inside a macro", kInstr + "endin\n",
             "#define L #{ 3 I\n#\n$L\ni1 0 0.01\n}\n", true, "the loop's text has ended"},
        Case{"named replay without final line end", kInstr + "endin\n", "m x\nn x", false,
             "replayed inside itself"},
        // An audio routine writes a whole period to each of these outputs.
        Case{"control outputs of an audio-only opcode", kInstr + "k1, k2 ephasor 1, 1\nendin\n",
             kOneNote, false, "output arg 'k1' illegal type (for opcode ephasor)"},
        Case{"mixed rates of an opcode's outputs",
             kInstr + "f1 pvsinit 256\na1, k1 pvsbin f1, 3\nendin\n", kOneNote, false,
             "output arg 'k1' illegal type (for opcode pvsbin)"},
        // Arguments of no number, or beyond any integer.
        Case{"local ksmps of no number",
             std::string(e2e::kSmallRates) +
                 "opcode nan_ksmps, 0, 0\nsetksmps sqrt(-1)\nendop\ninstr 1\nnan_ksmps\nendin\n",
             kOneNote, true, "setksmps: invalid ksmps value: -1"},
        Case{"pitch update period of no number",
             kInstr + "a1 = 0\nk1, k2 pitch a1, sqrt(-1), 6, 10, 10\nendin\n", kOneNote, true,
             nullptr},
        Case{"display wait flag beyond any integer",
             kInstr + "a1 = 0\nw1 spectrum a1, 0.02, 6, 24\nspecdisp w1, 0.02, 1e30\nendin\n",
             kOneNote, true, nullptr},
        Case{"stream channel of no number",
             kInstr + "f1 pvsinit 64\npvsout f1, sqrt(-1)\nendin\n", kOneNote, true, nullptr},
        Case{"envelope times far below zero",
             kInstr + "k1 adsr 1, -1e30, 1, 1\nk2 madsr 1, -1e39, 1, 1\nendin\n", kOneNote, true,
             nullptr},
        Case{"a billion subdivisions of a bar",
             kInstr + "a1 = 0\na2, a3 bbcuts a1, a1, 103, 1e39, 103, 0, 0\nendin\n", kOneNote,
             true, nullptr},
        Case{"cut repeats of no number",
             kInstr + "a1 = 0\na2, a3 bbcuts a1, a1, 0, sqrt(-1), 4, 0, 0, 0, 0, 0\nendin\n",
             kOneNote, true, nullptr}),
    [](const ::testing::TestParamInfo<Case> &info) {
        // Test names may hold only letters, digits and underscores, and must differ within the
        // suite. "100,000-term sum" becomes "100_000_term_sum", so two labels that differ only in
        // punctuation would collide. The cast keeps negative char values away from isalnum, which
        // is undefined for them.
        std::string name;
        for (const char *p = info.param.what; *p; p++)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// An instance keeps its instrument number in 16 bits: a name needing a
// number past 32767 is a compile error with either compiler, never a
// number that wraps; the last number itself still plays, by name.
TEST(HostileInput, NamedInstrumentsPastTheLastNumber)
{
    // Empty instruments under every number from 1 to 32767, so that a named one added behind them
    // finds no gap to take.
    std::string allNumbers = e2e::kSmallRates;
    for (int n = 1; n <= 32767; n++)
        allNumbers += "instr " + std::to_string(n) + "\nendin\n";
    struct Named {
        const char *what;
        std::string orchestra;
        const char *score;
        const char *message;  // null: compiles and plays
    };
    // In the first row 32767 is taken, so "+N", which asks for a number after the highest, would
    // need 32768, although lower numbers are free. In the second a plain name finds every number
    // used. In the third the highest is 32766, so "+N" gets exactly 32767, and the instrument
    // prints its own number when the score calls it by name.
    const Named cases[] = {
        {"after the highest", kInstr + "endin\ninstr 32767\nendin\ninstr +N\nendin\n", kOneNote,
         "instr N: no instrument number left\n"},
        {"no gap left", allNumbers + "instr N\nendin\n", kOneNote,
         "instr N: no instrument number left\n"},
        {"the last number",
         std::string(e2e::kSmallRates) +
             "instr 32766\nendin\ninstr +N\niN nstrnum \"N\"\nprintf_i \"N is %d\\n\", 1, iN\nendin\n",
         "i \"N\" 0 0.01\n", nullptr},
    };
    for (const Named &c : cases)
        for (bool oldParser : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (oldParser ? " (--old-parser)" : ""));
            // A new engine for each run: messages left by an earlier case or by the other compiler
            // could otherwise satisfy the search below.
            Engine e;
            std::vector<std::string> options = {"-n", "-d"};
            if (oldParser)
                options.push_back("--old-parser");
            int r = e.compile(c.orchestra, c.score, options);
            if (c.message) {
                EXPECT_NE(r, 0);
                // A failure prints only the last 2000 characters. The size is compared first
                // because the subtraction is unsigned and would wrap for a shorter text.
                EXPECT_NE(e.messages().find(c.message), std::string::npos)
                    << e.messages().substr(e.messages().size() > 2000 ? e.messages().size() - 2000 : 0);
                // A refused orchestra leaves nothing to perform.
                continue;
            }
            ASSERT_EQ(r, 0) << e.messages();
            e.performAll(100);
            EXPECT_NE(e.messages().find("N is 32767"), std::string::npos) << e.messages();
        }
}

// The counterpart to the refused chains: 3000 terms stay below the limit of 4000 levels and must
// give a working program.
TEST(HostileInput, LongSumOfVariablesStillCompiles)
{
    // The first i0 is already in this text, so the loop adds 2999 more and the sum of 3000 ones is
    // 3000.
    std::string orc = std::string(e2e::kSmallRates) + "instr 1\ni0 = 1\ni1 = i0";
    for (int i = 1; i < 3000; i++)
        orc += "+i0";
    orc += "\nprintf_i \"sum %.0f\\n\", 1, i1\nendin\n";
    Engine e;
    ASSERT_EQ(e.compile(orc, kOneNote), 0) << e.messages();
    e.performAll(100);
    // The printed total shows that no term was lost, which a successful compile alone would not.
    EXPECT_NE(e.messages().find("sum 3000"), std::string::npos) << e.messages();
}

// Programs that write orchestras produce expressions of any length. A
// left-nested chain is a tree as deep as it has terms: the default compiler
// refuses one deeper than its limit, at its line, before anything walks
// it; none of them may exhaust the stack, whatever its size.
struct LongExpression {
    const char *what;
    std::string statement;  // on line 10 of its orchestra, or the header's line 6
    bool header;
};

// Joins first, then term repeated terms - 1 times, then last; first counts as one of the terms.
// chain("i1 = 1", "+1", 3) gives "i1 = 1+1+1".
std::string chain(const std::string &first, const std::string &term, int terms,
                  const std::string &last = "")
{
    std::string s = first;
    // Reserves once, with room for one term more than is used, so that a million appends do not
    // regrow the string. The cast makes the product size_t rather than int.
    s.reserve(first.size() + term.size() * static_cast<size_t>(terms) + last.size());
    for (int i = 1; i < terms; i++)
        s += term;
    return s + last;
}

std::string long_expression_orchestra(const LongExpression &c)
{
    std::string orc = e2e::kSmallRates;
    if (c.header)
        return orc + c.statement + "\ninstr 1\nendin\n";
    return orc + "instr 1\ni0 init 1\nk0 init 1\na0 = 0\n" + c.statement + "\nend:\nendin\n";
}

void PrintTo(const LongExpression &c, std::ostream *os) { *os << c.what; }

class LongExpressions : public ::testing::TestWithParam<LongExpression> {};

TEST_P(LongExpressions, AreRefusedAtTheirLine)
{
    const LongExpression &c = GetParam();
    Engine e;
    EXPECT_NE(e.compile(long_expression_orchestra(c), kOneNote), 0);
    std::string expected = std::string("expression nested too deeply (more than 4000 levels), line ") +
                           (c.header ? "6" : "10");
    // The position is kept so that the second search can start just behind this message and find
    // only a repetition.
    const size_t at = e.messages().find(expected);
    EXPECT_NE(at, std::string::npos) << e.messages().substr(0, 2000);
    // once for the statement, however many of its branches cross the limit
    EXPECT_EQ(e.messages().find("nested too deeply", at + expected.size()), std::string::npos)
        << e.messages().substr(0, 2000);
}

// Far beyond the limit of 4000 levels, and as long as the larger sum in the first table, which is
// deeper than a recursive walk on an 8 MiB stack can go.
constexpr int kTerms = 300000;

INSTANTIATE_TEST_SUITE_P(
    Shapes, LongExpressions,
    ::testing::Values(
        LongExpression{"a million ones", chain("i1 = 1", "+1", 1000000), false},
        LongExpression{"variables", chain("i1 = i0", "+i0", kTerms), false},
        LongExpression{"products", chain("k1 = k0", "*k0", kTerms), false},
        LongExpression{"powers", chain("k1 = k0", "^k0", kTerms), false},
        LongExpression{"bits", chain("i1 = 1", "|1", kTerms), false},
        LongExpression{"conditions", chain("if k0 > 0", " || k0 > 0", kTerms, " kgoto end"),
                       false},
        LongExpression{"negated conditions",
                       chain("if !(k0 > 0", " || k0 > 0", kTerms, ") kgoto end"), false},
        LongExpression{"function argument", chain("k1 = abs(k0", "+k0", kTerms, ")"), false},
        LongExpression{"opcode argument", chain("out a0", "+a0", kTerms), false},
        LongExpression{"header", chain("gi1 = 1", "+1", kTerms), true}),
    [](const ::testing::TestParamInfo<LongExpression> &info) {
        // Same naming rule as in the first table: "a million ones" becomes "a_million_ones".
        std::string name;
        for (const char *p = info.param.what; *p; p++)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Trees up to the depth limit are checked and expanded with stacks of
// their own: they compile on a thread of a 256 KiB stack, as small as a
// host's worker thread may have.
TEST(HostileInput, DeepestAcceptedTreesCompileOnASmallStack)
{
    // A thousand conditionals, each inside the "else" of the one before, so the depth comes from
    // statements instead of from one expression. The second loop closes them with as many "endif"
    // lines.
    std::string nested;
    for (int i = 0; i < 1000; i++)
        nested += "if k0 > " + std::to_string(i) + " then\nk1 = 1\nelse\n";
    nested += "k1 = 2\n";
    for (int i = 0; i < 1000; i++)
        nested += "endif\n";
    // All four stay on the accepted side of the limit. In the third, chain opens "abs(" 3000
    // times, counting the first, which is why exactly 3000 closing brackets follow.
    const std::string statements[] = {
        chain("k1 = k0", "+k0", 3990),
        chain("if k0 > 0", " || k0 > 0", 1990, " kgoto end"),
        chain("k1 = abs(", "abs(", 3000, "k0") + std::string(3000, ')'),
        nested,
    };
    for (const std::string &s : statements) {
        // The label is empty because only the statement and the header flag are used to build the
        // orchestra.
        std::string orc = long_expression_orchestra({"", s, false});
        Engine e;
        // A value that is not success, so a thread that never stored its result fails the check
        // below.
        int result = -99;
        // A thread's start function takes a single pointer, so this carries what it needs. The
        // pointers lead to locals of this loop pass, which stay alive because the thread is joined
        // before the pass ends.
        struct Job {
            Engine *e;
            const std::string *orc;
            int *result;
        } job{&e, &orc, &result};
        // The thread is made with pthreads because std::thread has no way to set a stack size.
        pthread_attr_t small;
        pthread_attr_init(&small);
        pthread_attr_setstacksize(&small, 256 * 1024);
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, &small,
                                 [](void *j) -> void * {
                                     auto *job = static_cast<Job *>(j);
                                     *job->result = job->e->compile(*job->orc, kOneNote);
                                     return nullptr;
                                 },
                                 &job),
                  0);
        // Joining comes before result is read: it makes the thread's write visible here, and the
        // engine and orchestra must not go away while the thread uses them.
        pthread_join(t, nullptr);
        pthread_attr_destroy(&small);
        // The statements have no labels, so their first 60 characters tell which one failed.
        EXPECT_EQ(result, 0) << s.substr(0, 60) << "\n" << e.messages().substr(0, 2000);
    }
}

TEST(HostileInput, MillionTermSumCompilesWithTheOldParser)
{
    // The older compiler evaluates with a stack of its own: the sum becomes
    // a million additions and runs.
    std::string orc = std::string(e2e::kSmallRates) + "instr 1\n" + chain("i1 = 1", "+1", 1000000) +
                      "\nprintf_i \"sum %.0f\\n\", 1, i1\nendin\n";
    Engine e;
    // The option is essential: the default compiler refuses this same sum, as the "a million ones"
    // row requires.
    ASSERT_EQ(e.compile(orc, kOneNote, {"-n", "-d", "--old-parser"}), 0)
        << e.messages().substr(0, 2000);
    e.performAll(100);
    // One million is below 2^24, so counting up to it by ones is exact even in single precision,
    // and the text can be compared literally.
    EXPECT_NE(e.messages().find("sum 1000000"), std::string::npos) << e.messages().substr(0, 2000);
}

// Recursion that ends must not be caught by the check that stops endless self-calls. countdown(0)
// skips the branch and returns 0; any larger argument returns the result of the next lower one
// plus 1. countdown(900) thus returns 900 only if every level ran and handed its value back.
TEST(HostileInput, RecursionWithAnEndStillRuns)
{
    std::string orc = std::string(e2e::kSmallRates) +
                      "opcode countdown, i, i\niN xin\niR = iN\nif iN > 0 then\n"
                      "iR countdown iN - 1\niR = iR + 1\nendif\nxout iR\nendop\n"
                      "instr 1\ni1 countdown 900\nprintf_i \"depth %.0f\\n\", 1, i1\nendin\n";
    Engine e;
    ASSERT_EQ(e.compile(orc, kOneNote), 0) << e.messages();
    e.performAll(100);
    EXPECT_NE(e.messages().find("depth 900"), std::string::npos) << e.messages();
}

TEST(HostileInput, UnifiedDocumentWithOpenComment)
{
    e2e::TempDir dir;
    std::string doc = dir.file("open.qld");
    // The comment opens in the instruments section and is never closed, although closing tags and
    // a score follow it. The end of input must still be reported.
    e2e::writeFile(doc, "<QuarelSynthesizer>\n<QlInstruments>\n/*\n</QlInstruments>\n"
                        "<QlScore>\ni1 0 1\n</QlScore>\n</QuarelSynthesizer>\n");
    Engine e;
    std::vector<std::string> args = {"quarel", "-n", "-d", doc};
    // These pointers lead into the strings of args, so args must not change or grow until the call
    // has returned.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // The closing null follows the argv convention and is not counted: the call passes 4 arguments
    // while argv holds 5 entries.
    argv.push_back(nullptr);
    EXPECT_NE(quarelCompile(e.q(), static_cast<int>(args.size()), argv.data()), 0);
    EXPECT_NE(e.messages().find("unexpected EOF"), std::string::npos) << e.messages();
}

// A variable-length quantity of the MIDI file format.
void put_vlq(std::string &out, uint32_t v)
{
    // Five bytes are enough for 32 bits in groups of seven.
    char bytes[5];
    int n = 0;
    // The test comes after the body so that zero still gives one byte. Groups are collected lowest
    // first.
    do {
        bytes[n++] = static_cast<char>(v & 0x7F);
        v >>= 7;
    } while (v);
    // Writes the groups highest first, with the top bit set on all but the last, where n has
    // reached 0. 200 gives 81 48 in hex, and 0x0FFFFFFF gives FF FF FF 7F.
    while (n-- > 0)
        out += static_cast<char>(bytes[n] | (n ? 0x80 : 0));
}

// One track whose ticks run past 2^31 after a tempo change, so that the
// end of the track lies before the last event once converted.
std::string late_end_midi_file()
{
    std::string track;
    // The length is passed because the data begins with a zero byte, at which a plain C string
    // would end.
    track += std::string("\x00\xFF\x51\x03\x07\xA1\x20", 7);
    // Nine steps are the fewest that pass 2^31 = 2147483648: eight of 268435455 ticks reach
    // 2147483640, nine reach 2415919095.
    for (int i = 0; i < 9; i++) {
        put_vlq(track, 0x0FFFFFFF);
        track += std::string("\x90\x3C\x40", 3);
    }
    track += std::string("\x00\xFF\x2F\x00", 4);
    // Writes the highest byte first whatever the host's byte order. The braces build a string of
    // exactly four characters, zero bytes included.
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // The track length is taken from the finished data, here 7 + 9 * 7 + 4 = 74 bytes, so it stays
    // right if events are added.
    return std::string("MThd") + be32(6) + std::string("\x00\x00\x00\x01\x00\x60", 6) +
           "MTrk" + be32(static_cast<uint32_t>(track.size())) + track;
}

TEST(HostileInput, MidiFileEndBeforeItsLastEvent)
{
    e2e::TempDir dir;
    std::string midi = dir.file("late.mid");
    e2e::writeFile(midi, late_end_midi_file());
    Engine e;
    ASSERT_EQ(e.compile(kInstr + "endin\n", "f0 0.2\n", {"-n", "-d", "-F", midi}), 0)
        << e.messages();
    // Nothing is compared afterwards: what matters is that the performance returns even though the
    // end comes before the last event.
    e.performAll(50);
}

TEST(HostileInput, WorkerThreadsAreJoinedAtDestroy)
{
    // The second round shows that threads can be started again in the same process after a full
    // cleanup.
    for (int round = 0; round < 2; round++) {
        Engine e;
        ASSERT_EQ(e.compile(kInstr + "a1 = 0.1\nout a1\nendin\n", kOneNote,
                            {"-n", "-d", "-j", "4"}),
                  0)
            << e.messages();
        std::vector<float> out = e.performAll(100);
        EXPECT_FALSE(out.empty());
        // Checked while the engine is still set up: without it, the null checks below would also
        // pass if no worker had ever been started.
        EXPECT_EQ(e.q()->workerThreads != nullptr, true);
        // Called directly, while the instance still exists, so that its fields can be read
        // afterwards.
        quarelCleanup(e.q());
        EXPECT_EQ(e.q()->workerThreads, nullptr);
        EXPECT_EQ(e.q()->barrierStart, nullptr);
        EXPECT_EQ(e.q()->barrierEnd, nullptr);
    }
}

}  // namespace
