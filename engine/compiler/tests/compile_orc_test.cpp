// Compilation into instrument templates: layouts, argument indexes,
// numbering, header rates and the refusals.
#include "engine/compiler/tests/test_opcodes.h"
#include "engine/core/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using compiler_test::Compiler;

// Follows the statement links n times, so 0 is the first statement. It gives null when the
// template has no more than n statements, and the callers read through the result without a test,
// so a test must keep n within what its orchestra compiles to.
const OpcodeStatement *statement(const InstrumentTemplate *ip, int n)
{
    const OpcodeStatement *s = ip->firstStatement;
    while (s && n-- > 0)
        s = s->nextStatement;
    return s;
}

// Copies the list into a vector, so that gtest can compare it and print both sides on a mismatch.
// A null list becomes an empty vector.
std::vector<int> indexes(const ArgumentIndexList *l)
{
    return l ? std::vector<int>(l->indexes, l->indexes + l->count) : std::vector<int>{};
}

// The order of these lines fixes the numbers expected below. "x" enters the string pool ahead of
// "hello", giamp takes the first global slot after the reserved ones, and the opcode comes before
// the instruments. A line added or moved shifts statement positions, pool positions or slots.
const char kOrchestra[] =
    "sr = 48000\n"
    "ksmps = 32\n"
    "nchnls = 2\n"
    "0dbfs = 1\n"
    "giamp = 0.5\n"
    "gSname = \"x\"\n"
    "opcode myop, a, k\n"
    "kin xin\n"
    "aout upsamp kin\n"
    "xout aout\n"
    "endop\n"
    "instr 1\n"
    "i1 = p4\n"
    "k1 = i1 * giamp\n"
    "a1 oscil k1, p5, 1\n"
    "S1 = \"hello\"\n"
    "a2 myop k1\n"
    "gaout = a1\n"
    "loop:\n"
    "kgoto loop\n"
    "out a1\n"
    "endin\n"
    "instr 2, 3\n"
    "out gaout\n"
    "endin\n"
    "instr named\n"
    "endin\n";

TEST(CompileOrchestra, SmallOrchestraTemplates)
{
    Compiler c;
    // Everything after this reads through templates and pools, so a failed compile has to stop the
    // test here; the engine's messages are then printed with the failure.
    ASSERT_EQ(c.compile(kOrchestra), 0) << c.e.messages;
    QUAREL *q = c.q;

    EXPECT_EQ(q->orcSr, 48000.0f);
    // The header gives no kr, so it follows from the other two: 48000 / 32 = 1500.
    EXPECT_EQ(q->orcKr, 1500.0f);
    EXPECT_EQ(q->orcKsmps, 32.0f);
    EXPECT_EQ(q->orcZeroDbfs, 1.0f);
    EXPECT_EQ(q->nchnls, 2);
    EXPECT_EQ(q->nchnls_i, 2);

    // numbering: a list enters one template twice, a name takes the first
    // free number, the opcode body comes after the instrument numbers
    InstrumentTemplate *t1 = c.instr(1), *t2 = c.instr(2);
    // Stops before the pointers are used; a null t1 or t2 would crash the checks that follow.
    ASSERT_TRUE(t1 && t2);
    EXPECT_EQ(c.instr(3), t2);
    ASSERT_TRUE(c.instr(4));
    EXPECT_STREQ(c.instr(4)->templateName, "named");
    UserOpcodeInfo *u = q->opcodeInfo;
    ASSERT_TRUE(u);
    // The instruments are 1, 2, 3 and the named one at 4, so the opcode body is found under 5. The
    // body and the opcode's description point at each other.
    EXPECT_EQ(u->instrumentNumber, q->maxInstrumentNumber + 1);
    EXPECT_EQ(c.instr(u->instrumentNumber), u->bodyTemplate);
    EXPECT_EQ(u->bodyTemplate->userOpcode, u);
    EXPECT_STREQ(u->bodyTemplate->templateName, "myop");
    EXPECT_EQ(q->maxOpcodeInstrumentNumber, q->maxInstrumentNumber + 200);

    // template list in definition order, instrument 0 first
    const InstrumentTemplate *ip = q->templateAnchor->nextTemplate;
    EXPECT_EQ(ip, c.instr(0));
    EXPECT_STREQ(ip->instrStatement.inputNames->names[0], "0");
    EXPECT_EQ(ip->nextTemplate, u->bodyTemplate);
    EXPECT_EQ(ip->nextTemplate->nextTemplate, t1);
    EXPECT_STREQ(t1->instrStatement.inputNames->names[0], "1");

    // The two products of i1 and giamp are init-time values, so the multiplication goes into #i0
    // and only the assignment runs at k-rate. The trailing 0 of oscil and of myop is an argument
    // the source leaves out and the compiler supplies. The closing "endin" is not part of this
    // text, though it is a statement of its own.
    EXPECT_EQ(c.statements(t1),
              "i1 =.i p4 | #i0 mul.ii i1,giamp | k1 =.k #i0 | a1 oscil k1,p5,1,0 | "
              "S1 strcpy \"hello\" | a2 myop k1,0 | gaout =.a a1 | loop: | kgoto loop | out a1");
    // The highest p-field named in the instrument is p5. This number also sets where the local
    // indexes start, so the index checks below depend on it.
    EXPECT_EQ(t1->pmax, 5);
    EXPECT_EQ(t1->extraPfieldBytes, 8);
    EXPECT_EQ(t1->localScalarCount, 3);  // i1, #i0, k1
    EXPECT_EQ(t1->localAudioCount, 2);   // a1, a2
    EXPECT_EQ(t1->localStringCount, 1);
    // Counts the words of the three scalars only. It is also the position of the first audio
    // variable, which is how a1 gets -(5 + 1 + 3) = -9.
    EXPECT_EQ(t1->localFixedSize, 3);
    EXPECT_EQ(t1->enabled, 1);

    // globals: nine reserved scalars and giamp, then gaout and gSname
    EXPECT_EQ(q->poolFixedSize, 10);
    EXPECT_EQ(q->poolAudioCount, 1);
    EXPECT_EQ(q->poolStringCount, 1);
    EXPECT_EQ(q->constantPool[0], 0.0f);
    // Constant indexes run from 1 to pc and globals follow at pc + 1 + position, so every global
    // index below is written relative to pc.
    int pc = q->poolConstantCount;
    // Gives the 1-based index of a pooled value, or -1 when the pool lacks it. Working it out from
    // the pool keeps the test free of the order in which constants were entered.
    auto constant = [&](float v) {
        for (int i = 0; i < pc; i++)
            if (q->constantPool[i] == v)
                return i + 1;
        return -1;
    };

    // locals are -(pmax + 1 + position): scalars, then audio from the fixed
    // size, then strings after the audio
    EXPECT_EQ(indexes(statement(t1, 0)->text.outputIndexes), (std::vector<int>{-6}));
    // A p-field's index is its negated number, so p4 is -4. With pmax 5 these take -1 to -5, and
    // the first local, i1, comes next at -6.
    EXPECT_EQ(indexes(statement(t1, 0)->text.inputIndexes), (std::vector<int>{-4}));
    // giamp sits at position 9 because the nine reserved scalars fill positions 0 to 8.
    EXPECT_EQ(indexes(statement(t1, 1)->text.inputIndexes), (std::vector<int>{-6, pc + 1 + 9}));
    EXPECT_EQ(indexes(statement(t1, 2)->text.outputIndexes), (std::vector<int>{-8}));
    EXPECT_EQ(indexes(statement(t1, 3)->text.outputIndexes), (std::vector<int>{-9}));
    // k1 is the third scalar, -(5 + 1 + 2) = -8, and p5 is -5. The last index is the supplied 0,
    // which is the first constant in the pool and so has index 1.
    EXPECT_EQ(indexes(statement(t1, 3)->text.inputIndexes),
              (std::vector<int>{-8, -5, constant(1), 1}));
    // S1 follows three scalars and two audio variables, which puts it at position 5: -(5 + 1 + 5)
    // = -11.
    EXPECT_EQ(indexes(statement(t1, 4)->text.outputIndexes), (std::vector<int>{-11}));
    EXPECT_EQ(indexes(statement(t1, 4)->text.inputIndexes),
              (std::vector<int>{STRING_INDEX_BASE + 1 + 2}));  // after "" and "x"
    EXPECT_EQ(indexes(statement(t1, 5)->text.outputIndexes), (std::vector<int>{-10}));
    // gaout is the first audio global and lies right after the 10 words of fixed-size globals, at
    // position 10.
    EXPECT_EQ(indexes(statement(t1, 6)->text.outputIndexes), (std::vector<int>{pc + 1 + 10}));
    // A label argument holds the label's number above LABEL_INDEX_BASE; "loop" is the first label,
    // hence 0.
    EXPECT_EQ(indexes(statement(t1, 8)->text.inputIndexes),
              (std::vector<int>{LABEL_INDEX_BASE + 0}));
    const StatementText &out = statement(t1, 9)->text;
    // A statement without outputs does not get a null list: it points at the start of the argument
    // index space, where a list with count 0 lies. Code that reads the count therefore needs no
    // null test.
    EXPECT_EQ(out.outputIndexes, reinterpret_cast<ArgumentIndexList *>(q->argumentIndexSpace));
    EXPECT_EQ(out.outputIndexes->count, 0);
    // Bit 0 stands for the first argument, so a lone audio input gives 1. The string mask of the
    // outputs works the same way for S1.
    EXPECT_EQ(out.inputAudioMask, 1);
    EXPECT_EQ(statement(t1, 4)->text.outputStringMask, 1);

    // the call uses the opcode's own row; rates of statements
    EXPECT_EQ(statement(t1, 5)->text.opcodeIndex, find_opcode(q, "myop"));
    EXPECT_EQ(statement(t1, 8)->text.firstInputType, 'l');
    EXPECT_EQ(statement(t1, 0)->text.pftype, 'i');
    EXPECT_EQ(statement(t1, 9)->text.pftype, 'a');
    EXPECT_EQ(statement(t1, 10)->text.opcodeIndex, 2);  // closed by "endin"
    EXPECT_EQ(c.statements(u->bodyTemplate), "kin xin | aout upsamp kin | xout aout");
}

// Checks the padding that puts wide variables on an even word, for globals and for locals.
TEST(CompileOrchestra, WideLocalsAndGlobalsKeepEvenSlots)
{
    Compiler c;
    ASSERT_EQ(c.compile("gi1 = 0.5\ngi2 = .5\ngt1 vector 4\n"
                        "instr 1\ni1 = 1\nwsig spectrum 1\nt1 vector 4\na1 = 0\nendin\n"),
              0)
        << c.e.messages;
    QUAREL *q = c.q;
    // "0.5" and ".5" are one constant
    const InstrumentTemplate *t0 = c.instr(0);
    EXPECT_EQ(indexes(statement(t0, 0)->text.inputIndexes),
              indexes(statement(t0, 1)->text.inputIndexes));
    // 11 global scalars round to 12 before the 16-word vector
    EXPECT_EQ(q->poolFixedSize, 12 + 16);
    EXPECT_EQ(indexes(statement(t0, 2)->text.outputIndexes),
              (std::vector<int>{q->poolConstantCount + 1 + 12}));
    // one scalar and a spare word, a 16-word spectrum, a 16-word vector
    const InstrumentTemplate *t1 = c.instr(1);
    // Only i1 is a scalar here; the spare word that pads it is counted too.
    EXPECT_EQ(t1->localScalarCount, 2);
    EXPECT_EQ(t1->localFixedSize, 2 + 16 + 16);
    // No p-field is named and the locals start at -4, so wsig at position 2, after i1 and the
    // spare word, is -(4 + 2) = -6. The vector follows 16 words later at -22, and a1 comes after
    // all 34 fixed words at -38.
    EXPECT_EQ(indexes(statement(t1, 1)->text.outputIndexes), (std::vector<int>{-(4 + 2)}));
    EXPECT_EQ(indexes(statement(t1, 2)->text.outputIndexes), (std::vector<int>{-(4 + 2 + 16)}));
    EXPECT_EQ(indexes(statement(t1, 3)->text.outputIndexes), (std::vector<int>{-(4 + 34)}));
}

TEST(CompileOrchestra, ManyXinOutputsUseTheWideRows)
{
    // One count on each side of the 64-output limit: 20 fits the first wide row, 70 needs the next
    // one.
    for (int n : {20, 70}) {
        SCOPED_TRACE(n);
        Compiler c;
        std::string ins(static_cast<size_t>(n), 'k'), outs;
        // Builds "k0,k1,..." with no comma before the first name. The number of names has to equal
        // the number of 'k' letters in the type list.
        for (int i = 0; i < n; i++)
            outs += (i ? ",k" : "k") + std::to_string(i);
        ASSERT_EQ(c.compile("opcode big, 0, " + ins + "\n" + outs + " xin\nendop\n"), 0)
            << c.e.messages;
        EXPECT_STREQ(c.q->opcodeInfo->bodyTemplate->firstStatement->text.opcodeName,
                     n <= 64 ? ".xin64" : ".xin256");
    }
}

// All labels stand before the jumps, so jump i is statement 12 + i and refers to label i % 12. For
// i = 13 that is statement 25, which must hold LABEL_INDEX_BASE + 1. An entry lost while a table
// grows would show as a wrong index.
TEST(CompileOrchestra, LabelTablesGrowWithTheTemplate)
{
    std::string body;
    for (int i = 0; i < 12; i++)
        body += "l" + std::to_string(i) + ":\n";
    for (int i = 0; i < 50; i++)
        body += "kgoto l" + std::to_string(i % 12) + "\n";
    Compiler c;
    ASSERT_EQ(c.compile("instr 1\n" + body + "endin\n"), 0) << c.e.messages;
    EXPECT_GE(c.q->labelCapacity, 12);
    EXPECT_GE(c.q->labelReferenceCapacity, 50);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(indexes(statement(c.instr(1), 12 + i)->text.inputIndexes),
                  (std::vector<int>{LABEL_INDEX_BASE + i % 12}));
}

// A header, the compile's result and the three rates it leaves. The rates are compared after a
// refusal as well, so a refused row lists the values reached when the fault was found.
struct Rates {
    const char *header;
    int result;
    float sr, kr, ksmps;
    const char *message;
};

// A missing rate is worked out from the others: kr 1000 and ksmps 48 give sr 48000, and 44100 /
// 10.5 gives kr 4200. In the inconsistent row 44100 / 4000 is 11.025, which is kept as 11, and 11
// * 4000 = 44000 no longer matches sr.
const Rates kRates[] = {
    {"", 0, 44100, 4410, 10, ""},
    {"sr = 48000\nksmps = 32", 0, 48000, 1500, 32, ""},
    {"kr = 1000\nksmps = 48", 0, 48000, 1000, 48, ""},
    {"sr = 44100\nkr = 4000", -1, 44100, 4000, 11, "inconsistent sr, kr, ksmps\n"},
    {"ksmps = 10.5", -1, 44100, 4200, 10.5f, "invalid ksmps value\n"},
    {"sr = 0", -1, 0, 4410, 0, "invalid sample rate\n"},
};

TEST(CompileOrchestra, HeaderSettlesRates)
{
    for (const Rates &r : kRates) {
        SCOPED_TRACE(r.header);
        Compiler c;
        EXPECT_EQ(c.compile(std::string(r.header) + "\ninstr 1\nendin\n"), r.result);
        EXPECT_FLOAT_EQ(c.q->orcSr, r.sr);
        EXPECT_FLOAT_EQ(c.q->orcKr, r.kr);
        EXPECT_FLOAT_EQ(c.q->orcKsmps, r.ksmps);
        EXPECT_NE(c.e.messages.find(r.message), std::string::npos) << c.e.messages;
    }
}

// The message is written without its line end; the test adds that before it searches.
struct Refusal {
    const char *orc;
    const char *message;
};

// Line numbers count from the first line of the orchestra given here. The 'later' rows show that a
// label belongs to its own instrument: one defined in instr 2 cannot be reached from instr 3.
// 2147483648 is one more than a 32-bit int holds, and the message must still show it as written.
const Refusal kRefusals[] = {
    {"instr 2147483648\nendin", "illegal instr number 2147483648, line 1"},
    {"instr 1, 40000\nendin", "illegal instr number 40000, line 1"},
    {"instr 1\nendin\ninstr 1\nendin", "instr 1 redefined"},
    {"instr 1\nkgoto nowhere\nendin", "target label 'nowhere' not found"},
    {"instr 1\nendin\ninstr 2\nlater:\nendin\ninstr 3\nkgoto later\nendin",
     "target label 'later' not found"},
    {"instr 1\nk1 = k2\nendin", "input arg 'k2' used before defined (in opcode =.k), line 2"},
    {"instr 1\na1 oscil \"x\", 1, 1\nendin",
     "input arg 1 '\"x\"' of type string not allowed when expecting k (for opcode oscil), "
     "line 2"},
    {"instr 1\nk1 oscil 1, 1, 1\nendin", "output arg 'k1' illegal type (for opcode oscil), line 2"},
    {"instr 1\nk1 linseg 1, 1, 2, 3\nendin", "missing or extra arg, line 2"},
    {"instr 1\nout 1, 2\nendin", "too many input args, line 2"},
    {"instr 1\nopt3\nendin", "insufficient required arguments for opcode opt3 on line 2"},
    {"instr 1\nS1 tone \"x\", 1\nendin", "opcode tone.S not found, line 2"},
    {"instr 1\nwsig spectrum 1\nwsig spectrum 2\nendin",
     "output name previously used, type 'w' must be uniquely defined, line 3"},
    {"k1 = 1\ninstr 1\nendin", "perf-pass statements illegal in header blk"},
    {"nchnls = 0\ninstr 1\nendin", "invalid number of channels '0', line 1"},
    {"0dbfs = 0\ninstr 1\nendin", "bad value for 0dbfs: must be positive., line 1"},
    {"instr 1\ni1 = 1\nif i1 > 0 then\nkgoto missing\nendif\nendin",
     "target label 'missing' not found"},
};

TEST(CompileOrchestra, RefusalsEndTheCompileWithTheirMessage)
{
    for (const Refusal &r : kRefusals) {
        SCOPED_TRACE(r.orc);
        Compiler c;
        // -1 means that the text was parsed and the compile then refused it. Syntax errors give
        // other results, listed in the driver cases.
        EXPECT_EQ(c.compile(r.orc), -1);
        // Each report ends its line: the next message starts a new one.
        EXPECT_NE(c.e.messages.find(std::string(r.message) + "\n"), std::string::npos)
            << c.e.messages;
    }
}

TEST(CompileOrchestra, AcceptedNeighboursOfRefusals)
{
    // Each text stays just inside a rule that a refusal breaks: linseg gets the one argument it
    // lacked, 32767 is still a legal instrument number, and 2.0 channels is a whole number
    // although written with a point.
    const char *const accepted[] = {
        "instr 1\nk1 linseg 1, 1, 2, 3, 4\nendin",
        "instr 32767\nendin",
        "nchnls = 2.0\ninstr 1\nendin",
        "i1 = 1\nib = i1 > 0 ? 1 : 2\ninstr 1\nendin",  // init-time comparison in the header
        "",
    };
    for (const char *orc : accepted) {
        SCOPED_TRACE(orc);
        Compiler c;
        EXPECT_EQ(c.compile(orc), 0) << c.e.messages;
        ASSERT_TRUE(c.q->templateAnchor);
        // Instrument 0 heads the template list even where the orchestra has no header statements.
        EXPECT_EQ(c.q->templateAnchor->nextTemplate, c.instr(0));
    }
}

struct DriverCase {
    const char *orc;
    int result;
    const char *message;
};

// An instrument without its "endin" gives 1, counted syntax errors give 3 and a preprocessor
// failure gives -1. In the row with two faults the parser takes up again at the next line, so each
// bad line counts once.
const DriverCase kDriverCases[] = {
    {"", 0, "Parsing successful!\n"},
    {"instr 1\nk1 = 1\n", 1, "Parsing failed due to invalid input!\n"},
    {"instr 1\nk1 = 1 *\nk2 = 2\nendin\n", 3, "Parsing failed due to 1 syntax error!\n"},
    {"instr 1\nk1 = 1 *\nk2 = 2 *\nendin\n", 3, "Parsing failed due to 2 syntax errors!\n"},
    {"#ifdef NOTSET\ninstr 1\nendin\n", -1, "Unmatched #ifdef\n"},
};

TEST(CompileOrchestra, DriverResults)
{
    for (const DriverCase &d : kDriverCases) {
        SCOPED_TRACE(d.orc);
        Compiler c;
        EXPECT_EQ(c.compile(d.orc), d.result);
        EXPECT_NE(c.e.messages.find(d.message), std::string::npos) << c.e.messages;
        if (d.result >= 0) {  // the texts go once the parse is over
            EXPECT_EQ(c.q->orchestraText, nullptr);
            EXPECT_EQ(c.q->expandedOrchestra, nullptr);
        }
        // A failure at this stage comes before any template is made. This differs from a compile
        // refused later, which also gives -1 but can leave templates behind.
        if (d.result != 0)
            EXPECT_EQ(c.q->templateAnchor, nullptr);
    }
}

// Sets the text up by hand and runs the parser directly, because the orchestra's name has to be
// null when parsing starts.
TEST(CompileOrchestra, OrchestraWithoutNameTakesTheDocumentName)
{
    Compiler c;
    char document[] = "piece.qld";
    c.q->unifiedDocumentName = document;
    corfile_rm(&c.q->orchestraText);
    c.q->orchestraText = corfile_create_w();
    corfile_puts("instr 1\nendin\n\n#exit\n", c.q->orchestraText);
    // corfile_puts takes a C string, which ends at its first NUL, so the two closing NULs are put
    // one by one.
    corfile_putc('\0', c.q->orchestraText);
    corfile_putc('\0', c.q->orchestraText);
    c.q->orchestraName = nullptr;
    EXPECT_EQ(quarel::apiGuard(c.q, [&] { return new_orc_parser(c.q); }), 0) << c.e.messages;
    EXPECT_STREQ(c.q->sourceFileNames[0], "**unknown**");
    EXPECT_STREQ(c.q->sourceFileNames[1], "piece.qld");
    // Compares pointers, not characters: the engine takes over the document name itself and makes
    // no copy.
    EXPECT_EQ(c.q->orchestraName, document);
}

// The compile fails, yet the number leads to the second template; the assignment to i1 occurs only
// there.
TEST(CompileOrchestra, RedefinedInstrumentKeepsTheLaterDefinition)
{
    Compiler c;
    EXPECT_EQ(c.compile("instr 1\nendin\ninstr 1\ni1 = 1\nendin\n"), -1);
    ASSERT_TRUE(c.instr(1));
    EXPECT_EQ(c.statements(c.instr(1)), "i1 =.i 1");
}

// Generated orchestras: instruments of many thousands of statements,
// variables, constants, strings and labels. Each lookup must still find what
// was declared or pooled before, however far its tables have grown.
TEST(CompileOrchestra, LongInstrumentKeepsItsNamesConstantsAndStrings)
{
    // Each line number yields a number statement and a string statement, and the whole is written
    // twice, which makes 4 * 3000 statements.
    constexpr int kLines = 3000;
    std::string body;
    // The same constants and strings twice, into the same variables.
    for (int pass = 0; pass < 2; pass++)
        for (int n = 0; n < kLines; n++)
            body += "i" + std::to_string(n) + " = " + std::to_string(n) + ".5\nS" +
                    std::to_string(n) + " = \"s" + std::to_string(n) + "\"\n";
    // These two follow the repeated part, so they are statements 4 * kLines and 4 * kLines + 1.
    body += "i0 = -0\ni0 = 0\n";
    Compiler c;
    // Only the start of the messages is printed, since a fault in generated text may be reported
    // thousands of times.
    ASSERT_EQ(c.compile("instr 1\n" + body + "endin\n"), 0) << c.e.messages.substr(0, 400);
    std::vector<const StatementText *> texts;
    for (const OpcodeStatement *s = c.instr(1)->firstStatement; s; s = s->nextStatement)
        texts.push_back(&s->text);
    // The three extra statements are the two zero assignments and "endin". Checking the size first
    // keeps the indexing below within the vector.
    ASSERT_EQ(texts.size(), 4u * kLines + 3);
    std::vector<int> numbers, strings, outputs;
    // Statement 2n assigns a number and 2n + 1 a string. The outputs are stored in the same
    // alternation, so variable n of the first pass is compared with entry 2 * (n + kLines) of the
    // second.
    for (int n = 0; n < 2 * kLines; n++) {
        const StatementText &number = *texts[2 * n];
        const StatementText &string = *texts[2 * n + 1];
        ASSERT_EQ(number.outputNames->names[0], "i" + std::to_string(n % kLines));
        numbers.push_back(indexes(number.inputIndexes)[0]);
        strings.push_back(indexes(string.inputIndexes)[0]);
        outputs.push_back(indexes(number.outputIndexes)[0]);
        outputs.push_back(indexes(string.outputIndexes)[0]);
    }
    for (int n = 0; n < kLines; n++) {
        EXPECT_EQ(numbers[n], numbers[n + kLines]) << n;
        EXPECT_EQ(strings[n], strings[n + kLines]) << n;
        EXPECT_EQ(outputs[2 * n], outputs[2 * (n + kLines)]) << n;
        EXPECT_EQ(outputs[2 * n + 1], outputs[2 * (n + kLines) + 1]) << n;
    }
    // Takes its vector by value, so sorting leaves the caller's order alone. The sort is needed
    // because std::unique drops only neighbouring duplicates.
    auto distinct = [](std::vector<int> v) {
        std::sort(v.begin(), v.end());
        return std::unique(v.begin(), v.end()) - v.begin();
    };
    // Equality between the passes would also hold if all names shared one index; these counts rule
    // that out. Outputs have twice as many because i and S variables are both collected.
    EXPECT_EQ(distinct(numbers), kLines);
    EXPECT_EQ(distinct(strings), kLines);
    EXPECT_EQ(distinct(outputs), 2 * kLines);
    // Zero and minus zero are two constants; "0" is constant 0 (index 1).
    int minusZero = indexes(texts[4 * kLines]->inputIndexes)[0];
    int zero = indexes(texts[4 * kLines + 1]->inputIndexes)[0];
    EXPECT_EQ(zero, 1);
    EXPECT_NE(minusZero, zero);
    // Minus zero compares equal to 0.0f, so this shows that the separate entry really is a zero.
    // The - 1 turns the 1-based index into a pool position.
    EXPECT_EQ(c.q->constantPool[minusZero - 1], 0.0f);
}

// Guards against reordering and against recursion that deepens with the length of the input.
TEST(CompileOrchestra, LongInstrumentsAndIfBlocksKeepTheirOrder)
{
    constexpr int kLines = 20000;
    std::string body;
    for (int n = 0; n < kLines; n++)
        body += "i" + std::to_string(n) + " = " + std::to_string(n % 7) + "\n";
    // An if-block of many elseif parts is as deep as one of a single part.
    constexpr int kParts = 6000;
    body += "if i0 == 0 then\ni1 = 1\n";
    for (int n = 1; n <= kParts; n++)
        body += "elseif i0 == " + std::to_string(n) + " then\ni1 = " + std::to_string(n) + "\n";
    body += "else\ni1 = -1\nendif\n";
    // As long an instrument list as the parser takes: one level each.
    std::string numbers = "2";
    for (int n = 3; n <= 4999; n++)
        numbers += "," + std::to_string(n);
    Compiler c;
    ASSERT_EQ(c.compile("instr 1\n" + body + "endin\ninstr " + numbers + "\nendin\n"), 0)
        << c.e.messages.substr(0, 400);
    EXPECT_EQ(c.instr(4999), c.instr(2));
    const OpcodeStatement *s = c.instr(1)->firstStatement;
    // s is left at the first statement of the if-block, where the next loop goes on counting.
    for (int n = 0; n < kLines; n++, s = s->nextStatement) {
        ASSERT_TRUE(s);
        ASSERT_EQ(s->text.outputNames->names[0], "i" + std::to_string(n));
    }
    // Each part: its test, its jump, its assignment, the jump to the end
    // and its label; then the else part, the end label and "endin".
    int rest = 0;
    int lastTarget = -1;
    for (; s; s = s->nextStatement, rest++)
        if (std::string(s->text.opcodeName) == "cngoto")
            lastTarget = s->text.inputIndexes->indexes[1];
    // The opening if and its 6000 elseif parts make 6001 parts, so 5 * 6001 + 3 = 30008 statements
    // are left.
    EXPECT_EQ(rest, 5 * (kParts + 1) + 3);
    // The last part's jump skips to the last but one label: the else part's.
    EXPECT_EQ(lastTarget, LABEL_INDEX_BASE + kParts);
}

}  // namespace
