// The older orchestra dialect ("--old-parser"): whole compiles through the
// engine, the statements it makes, its messages, and renders compared with
// the default compiler.
#include "engine/compiler/compiled.h"
#include "engine/compiler/old_parser.h"
#include "tests/e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Feeds small orchestras to real engines and checks what comes back through one helper, OldRun,
// which creates an engine, gathers its messages, compiles and, on request, performs. The tests
// read four things from it: the compile result, the message text, the stored samples, and the
// instrument templates turned back into text by statements(). Engines are not shared between
// tests; the temporary directory from scratch() is. An engine that compiles a second time goes
// through quarelReset first. Many compiles use a score of a lone "e", without notes, because
// templates and messages can be read without performing.
constexpr const char *kHeader = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n";
constexpr const char *kScore = "f1 0 1024 10 1\ni1 0 0.5\ne\n";

// A directory of this process's own: fixed names under /tmp are shared
// with every other run of the suite at the same time.
const e2e::TempDir &scratch()
{
    // Made on the first call and destroyed at program exit, so the directory outlives the single
    // tests; they therefore remove their own files when done.
    static const e2e::TempDir dir;
    return dir;
}

// One engine together with what it said and rendered. The constructor does the whole run, and a
// test may then call compile() or render() again on the same engine; messages and samples are
// appended to, not replaced, so a test that wants just the second run's text must clear it.
struct OldRun {
    QUAREL *q = nullptr;
    std::string messages;
    // The return value of the latest compile() of this struct, 0 for success. Tests that call
    // quarelCompile directly keep that result themselves, so this one then still belongs to the
    // earlier compile.
    int result = 0;
    // Filled by render() with the channels interleaved as the engine delivers them; stays empty
    // when the run was not asked to perform or did not compile.
    std::vector<float> samples;

    OldRun(const std::string &orc, const char *score = kScore, bool old = true,
        std::vector<std::string> options = {}, bool perform = false)
    {
        // The engine keeps this object's address as its host data, which is how the static
        // callback finds its way back to messages. The callback is set before compiling so that
        // the compiler's own messages are caught.
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        compile(orc, score, old, options);
        // A failed compile is not performed, so samples stays empty and the test sees the failure
        // in result.
        if (perform && result == 0)
            render();
    }
    ~OldRun() { quarelDestroy(q); }
    // A copy would destroy the same engine twice, and the engine's host data would still point at
    // the first object.
    OldRun(const OldRun &) = delete;
    OldRun &operator=(const OldRun &) = delete;

    // Runs the command line "quarel -n -d", with "--old-parser" when asked for, then the caller's
    // options, on texts held in memory. The engine must be new or have been reset.
    void compile(const std::string &orc, const char *score, bool old,
                 std::vector<std::string> options = {})
    {
        std::vector<std::string> args = {"quarel", "-n", "-d"};
        if (old)
            args.push_back("--old-parser");
        args.insert(args.end(), options.begin(), options.end());
        // The pointers go into the strings of args, so they are taken after the last insertion: a
        // vector that grows moves its strings and would leave earlier pointers dangling.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        result = quarelCompileFromStrings(q, orc.c_str(), score, static_cast<int>(argv.size()),
                                          argv.data());
    }

    // Performs period by period until the engine returns nonzero, copying the output of a period
    // before the next one is performed.
    void render()
    {
        // Values in one period over all channels; with kHeader that is 10 * 1 = 10.
        int frame = quarelGetKsmps(q) * quarelGetNchnls(q);
        // The bound ends the test even if the score does not: at kHeader's 100 periods a second it
        // allows 1000 seconds. The period whose call returns nonzero is not stored.
        for (int periods = 0; periods < 100000 && quarelPerformKsmps(q) == 0; periods++) {
            const MYFLT *spout = quarelGetSpout(q);
            samples.insert(samples.end(), spout, spout + frame);
        }
    }

    // Whole, however long: a located error prints its whole line.
    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        // The first vsnprintf just measures, and it uses up the list it is given; the real write
        // needs args untouched, so the measuring gets a copy.
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        // A negative or zero length gives an empty text and skips the write. Otherwise the string
        // holds n characters and vsnprintf may write n + 1, its closing null landing on the null
        // that std::string keeps at its end.
        std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        if (n > 0)
            std::vsnprintf(text.data(), text.size() + 1, format, args);
        static_cast<OldRun *>(quarelGetHostData(q))->messages += text;
    }

    bool said(const std::string &what) const { return messages.find(what) != std::string::npos; }

    // Statements of a template as "outs opcode ins", labels as "name:",
    // joined by " | ", the closing statement left out.
    std::string statements(int n) const
    {
        // User-defined opcodes have their bodies in the same array as instruments, under their own
        // numbers, so the upper limit is the larger of the two maxima.
        int top = std::max(q->maxInstrumentNumber, q->maxOpcodeInstrumentNumber);
        if (!q->instrumentTemplates || n < 0 || n > top || !q->instrumentTemplates[n])
            return "<none>";
        std::string out;
        for (const OpcodeStatement *s = q->instrumentTemplates[n]->firstStatement; s;
             s = s->nextStatement) {
            const StatementText &t = s->text;
            // Skipped before the separator is written, so no " | " is left hanging at the end.
            if (t.opcodeIndex == 2 || t.opcodeIndex == 4)
                continue;
            if (!out.empty())
                out += " | ";
            // A label is a statement of its own in the list, with a name and no arguments to join.
            if (t.opcodeIndex == 5) {
                out += std::string(t.opcodeName) + ":";
                continue;
            }
            // Accepts a null list as an empty one; names 1000, 440 and 1 become "1000,440,1".
            auto join = [](const ArgumentNameList *l) {
                std::string j;
                for (int i = 0; l && i < l->count; i++)
                    j += (i ? "," : "") + std::string(l->names[i]);
                return j;
            };
            std::string outs = join(t.outputNames), ins = join(t.inputNames);
            // The blanks belong to the lists, not to the opcode, so a missing side leaves none
            // behind: "k1 oscil.kk 1000,440,1,0" with both sides, "out a1" without outputs.
            out += (outs.empty() ? "" : outs + " ") + t.opcodeName + (ins.empty() ? "" : " " + ins);
        }
        return out;
    }
};

// ---- renders under both compilers ----

const char *const kReferenceOrchestras[] = {
    // instruments, a user-defined opcode, if/elseif/else, loops, functions,
    // selections, globals, table oscillators and envelopes
    "giamp init 0.5\n"
    "gaout init 0\n"
    "opcode twice, k, k\n"
    "kin xin\n"
    "kout = kin * 2\n"
    "xout kout\n"
    "endop\n"
    "instr 1\n"
    "iloop = 0\n"
    "top:\n"
    "iloop = iloop + 1\n"
    "if iloop < 3 igoto top\n"
    "kenv linseg 0, p3 * 0.5, 1, p3 * 0.5, 0\n"
    "kcount = 0\n"
    "again:\n"
    "kcount = kcount + 1\n"
    "if kcount < 4 kgoto again\n"
    "kd twice kenv\n"
    "if p4 == 1 then\n"
    "  kamp = kd * giamp\n"
    "elseif p4 == 2 then\n"
    "  kamp = (kd > 0.5 ? 0.5 : kd)\n"
    "else\n"
    "  kamp = abs(-kd) + int(kcount) * 0.01\n"
    "endif\n"
    "a1 oscil kamp * 1000, p5 * iloop, 1\n"
    "a2 oscili 500, p5, 1\n"
    "out a1 + a2 * kenv\n"
    "gaout = gaout + a1 * 0.1\n"
    "endin\n"
    "instr 2\n"
    "k1 expon 1, p3, 0.01\n"
    "a1 oscil k1 * 2000, p5, 1\n"
    "if k1 > 0.5 then\n"
    "a1 = a1 * 0.5\n"
    "endif\n"
    "out a1\n"
    "endin\n"
    "instr 3\n"
    "out gaout\n"
    "gaout = 0\n"
    "endin\n",
    // control-rate branches and i() of a control value
    "instr 1\n"
    "kt timeinsts\n"
    "if kt < 0.1 then\n"
    "  kv = 1\n"
    "elseif kt < 0.2 then\n"
    "  kv = 2\n"
    "else\n"
    "  kv = 3\n"
    "endif\n"
    "ktrig = (kv == 2 ? kv * 100 : kv + 7)\n"
    "kl linen 1, 0.05, p3, 0.1\n"
    "a1 oscil kl * ktrig, 20, 1\n"
    "out a1 - 0.5 * a1\n"
    "endin\n",
    // a local control period in an opcode, delays, table reads, noise
    "opcode lp, a, ak\n"
    "setksmps 1\n"
    "ain, kc xin\n"
    "aout tone ain, kc\n"
    "xout aout\n"
    "endop\n"
    "instr 1\n"
    "kph phasor 5\n"
    "ktab table kph, 1, 1\n"
    "a1 rand 1000\n"
    "a2 lp a1, 100 + ktab * 50\n"
    "adel delayr 0.05\n"
    "atap deltapi 0.01 + 0.005 * ktab\n"
    "delayw a2 + atap * 0.3\n"
    "a3 reson a2, p5, 20, 1\n"
    "out (a3 + atap) * 0.5\n"
    "endin\n"
    "instr 2\n"
    "endin\n"
    "instr 3\n"
    "endin\n",
};

// The notes of instrument 1 have p4 = 1, 2 and 3, one for each arm of the first orchestra's if
// chain, and they overlap: at 0.25 seconds all three sound. Instrument 3 runs to 0.6, past the end
// of the others, so what it reads from the global is heard as well.
const char kReferenceScore[] =
    "f1 0 1024 10 1 0.5\n"
    "i1 0 0.3 1 50\n"
    "i1 0.1 0.3 2 70\n"
    "i1 0.2 0.3 3 90\n"
    "i2 0 0.4 0 30\n"
    "i3 0 0.6\n"
    "e\n";

// Performs the same orchestra and score in two engines and asks for equal samples, not near ones:
// a different order of operations or a different opcode variant is enough to fail.
TEST(OldParser, RendersAsTheDefaultCompiler)
{
    for (const char *body : kReferenceOrchestras) {
        std::string orc = std::string(kHeader) + body;
        OldRun oldRun(orc, kReferenceScore, true, {}, true);
        OldRun newRun(orc, kReferenceScore, false, {}, true);
        ASSERT_EQ(oldRun.result, 0) << oldRun.messages;
        ASSERT_EQ(newRun.result, 0) << newRun.messages;
        // Printed by the older compiler; without this check an ignored option would compare the
        // default compiler with itself.
        EXPECT_TRUE(oldRun.said("orch compiler:\n")) << oldRun.messages;
        // Must stop the test on a mismatch, because the loop below takes its length from one
        // vector and indexes both.
        ASSERT_EQ(oldRun.samples.size(), newRun.samples.size());
        double energy = 0;
        for (float s : newRun.samples)
            energy += s * s;
        // Two silent renders would be equal too, so the sum of squares has to show that something
        // sounded.
        EXPECT_GT(energy, 1.0);
        for (size_t i = 0; i < oldRun.samples.size(); i++)
            ASSERT_EQ(oldRun.samples[i], newRun.samples[i]) << "sample " << i << "\n" << body;
    }
}

// ---- statements ----

struct StatementCase {
    const char *body;     // instrument 1's lines
    const char *expected; // its statements
};

// Compiles one short instrument per case and compares its whole statement list, so an extra,
// missing or reordered statement fails as well as a wrong one.
TEST(OldParser, StatementsOfLines)
{
    // Temporaries are "#", a letter for their kind and a count kept per letter: a2*0.5+a2 gives
    // #a0 for the product and #a1 for the sum, then a copy to a1. Comparisons go to #B at control
    // rate and #b at init. Power binds before the minus sign, so -k1^2 is a pow and then a
    // multiplication by -1, while -5 stays a plain constant. Assigning k1 to itself makes no
    // statement, and 1 + 2 is added at init even for a control-rate target.
    const StatementCase cases[] = {
        {"k1 oscil 1000, 440, 1\n", "k1 oscil.kk 1000,440,1,0"},  // optional input appended
        {"k2 init 1\nk1 = k2 + 1\n", "k2 init.k 1 | #k0 add.kk k2,1 | k1 =.k #k0"},
        {"k2 init 1\nk1 = -k2\nk3 = -5\n",
         "k2 init.k 1 | #k0 mul.kk -1,k2 | k1 =.k #k0 | k3 =.k -5"},
        {"a2 init 0\na1 = a2*0.5+a2\n",
         "a2 init.a 0 | #a0 mul.ak a2,0.5 | #a1 add.aa #a0,a2 | a1 =.a #a1"},
        {"k2 init 0\nk1 = (k2 > 0) ? 1 : k2\n",
         "k2 init.k 0 | #B0 > k2,0 | #k0 :k #B0,1,k2 | k1 =.k #k0"},
        {"i1 = 1\ni2 = 2\ni3 = (i1 > 1 && i2 < 2 ? 1 : 0)\n",
         "i1 =.i 1 | i2 =.i 2 | #b0 > i1,1 | #b1 < i2,2 | #b2 && #b0,#b1 | #i0 :i #b2,1,0 | "
         "i3 =.i #i0"},
        {"k2 init 0\nk1 = abs(k2)\ni1 = i(k2)\n",
         "k2 init.k 0 | #k0 abs.k k2 | k1 =.k #k0 | #i0 i.k k2 | i1 =.i #i0"},
        {"k2 init 0\nk1 = (k2)\n", "k2 init.k 0 | k1 =.k k2"},
        {"k2 init 0\nk1 = k2 + ~k2\n", "k2 init.k 0 | #k0 not.k k2 | #k1 add.kk k2,#k0 | k1 =.k #k1"},
        {"k1 init 2\nk2 = -k1^2\n", "k1 init.k 2 | #k0 pow.k k1,2,1 | #k1 mul.kk -1,#k0 | k2 =.k #k1"},
        {"k1 init 0\nk1 = k1\n", "k1 init.k 0"},
        {"k1 init 0\na1 = k1\n", "k1 init.k 0 | a1 upsamp k1"},
        {"S1 = \"x\"\nS2 = S1\n", "S1 strcpy \"x\" | S2 strcpy S1"},
        {"a1 init 0\nout a1\n", "a1 init.a 0 | out a1"},
        {"loop: k1 = 0\n", "loop: | k1 =.k 0"},
        {"k1 linseg 0, 1, 1, 1, 0\n", "k1 linseg 0,1,1,1,0"},
        {"S1 = {{a;b\nc}}\n", "S1 strcpy \"a;b\nc\""},
        {"k1 = 1 /* one\ntwo */ + 2\n", "#i0 add.ii 1,2 | k1 =.k #i0"},
    };
    for (const StatementCase &c : cases) {
        // The score has no notes; the statements are read from the template as compiled.
        OldRun r(std::string("instr 1\n") + c.body + "endin\n", "e\n");
        EXPECT_EQ(r.result, 0) << c.body << r.messages;
        EXPECT_EQ(r.statements(1), c.expected) << c.body;
    }
}

// Statements outside any instrument are collected in template 0. The header leaves out kr, which
// the engine must derive as 48000 / 32 = 1500.
TEST(OldParser, InstrumentZeroAndHeader)
{
    OldRun r("sr = 48000\nksmps = 32\nnchnls = 1\ninstr 1\nendin\n", "e\n");
    ASSERT_EQ(r.result, 0) << r.messages;
    EXPECT_EQ(r.statements(0), "sr =.r 48000 | ksmps =.r 32 | nchnls =.r 1");
    EXPECT_EQ(quarelGetKr(r.q), 1500.0f);
    EXPECT_TRUE(r.said("\tinstr\t1\t\n")) << r.messages;  // echoed once
    // The std::string on the right makes this compare the characters; two char pointers would be
    // compared by address.
    EXPECT_EQ(r.q->instrumentTemplates[0]->instrStatement.inputNames->names[0], std::string("0"));
}

// An if takes the next number for its end label, and its conditional arms take the ones after it:
// the first chain uses 300 for the end and 301 and 302 for its arms, so the second starts at 303.
// cngoto leaves an arm when its condition is false, and an arm jumps to the end just when another
// arm follows it. The goto forms need no labels of their own but still take a comparison
// temporary, here #B3 and #B4.
TEST(OldParser, IfChainsBecomeJumpsWithNumberedLabels)
{
    OldRun r("instr 1\n"
          "k1 init 0\n"
          "if k1 > 0 then\n"
          "k2 = 1\n"
          "elseif k1 < 0 then\n"
          "k2 = 2\n"
          "else\n"
          "k2 = 3\n"
          "endif\n"
          "if k1 > 1 then\n"
          "k2 = 4\n"
          "endif\n"
          "if k1 > 0 goto skip\n"
          "if k1 > 0 kgoto skip\n"
          "skip:\n"
          "endin\n",
          "e\n");
    ASSERT_EQ(r.result, 0) << r.messages;
    EXPECT_EQ(r.statements(1),
              "k1 init.k 0 | #B0 > k1,0 | cngoto #B0,__else_301 | k2 =.k 1 | kgoto __endif_300 | "
              "__else_301: | #B1 < k1,0 | cngoto #B1,__else_302 | k2 =.k 2 | kgoto __endif_300 | "
              "__else_302: | k2 =.k 3 | __endif_300: | #B2 > k1,1 | cngoto #B2,__else_304 | "
              "k2 =.k 4 | __else_304: | __endif_303: | #B3 > k1,0 | cggoto #B3,skip | "
              "#B4 > k1,0 | ckgoto #B4,skip | skip:");
}

// The note has p4 = 2, so the first condition is false and just 222 may be printed. The second
// condition's variable has "then" inside its name, and printing 333 shows that the condition was
// not cut short there.
TEST(OldParser, InitTimeConditionsJumpAtInit)
{
    // "ithen" skips its branch at init when the condition is false.
    OldRun r(std::string(kHeader) +
              "instr 1\n"
              "if p4 == 1 ithen\n"
              "  print 111\n"
              "else\n"
              "  print 222\n"
              "endif\n"
              "kthenx init 1\n"
              "if kthenx > 0 then\n"
              "  printk 0, 333\n"
              "endif\n"
              "endin\n",
          "i1 0 0.02 2\ne\n", true, {}, true);
    ASSERT_EQ(r.result, 0) << r.messages;
    EXPECT_FALSE(r.said("111")) << r.messages;
    EXPECT_TRUE(r.said("222")) << r.messages;
    EXPECT_TRUE(r.said("333")) << r.messages;
}

// The user's label goes after the jump that ends the first arm and before the generated
// __else_301, so a jump to "here" goes on to test the elseif condition. The last arm falls through
// to the end label without a jump.
TEST(OldParser, LabelsOnAnElseifLineComeOnce)
{
    OldRun r("instr 1\nk1 init 0\nif k1 > 0 then\nk2 = 1\nhere: elseif k1 < 0 then\nk2 = 2\n"
          "endif\nendin\n",
          "e\n");
    ASSERT_EQ(r.result, 0) << r.messages;
    EXPECT_EQ(r.statements(1),
              "k1 init.k 0 | #B0 > k1,0 | cngoto #B0,__else_301 | k2 =.k 1 | kgoto __endif_300 | "
              "here: | __else_301: | #B1 < k1,0 | cngoto #B1,__else_302 | k2 =.k 2 | "
              "__else_302: | __endif_300:");
}

// Checks the opcode's record, its body and a call of it. The body is the very template stored
// under the opcode's number, so the pointers must be equal, not just the contents.
TEST(OldParser, UserOpcodeDeclarationAndBody)
{
    OldRun r("opcode half, a, a\nain xin\naout = ain * 0.5\nxout aout\nendop\n"
          "instr 1\na1 init 1\na2 half a1\nout a2\nendin\n",
          "e\n");
    ASSERT_EQ(r.result, 0) << r.messages;
    UserOpcodeInfo *u = r.q->opcodeInfo;
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->name, "half");
    EXPECT_EQ(u->inputCount, 1);
    EXPECT_EQ(u->outputCount, 1);
    ASSERT_NE(u->bodyTemplate, nullptr);
    EXPECT_EQ(r.q->instrumentTemplates[u->instrumentNumber], u->bodyTemplate);
    EXPECT_TRUE(r.said("\topcode\thalf\ta\ta\t\n")) << r.messages;
    // The call carries a second input, 0, although the opcode declares one: inputCount stays 1 and
    // the extra value is appended like an omitted optional input.
    EXPECT_EQ(r.statements(1), "a1 init.a 1 | a2 half a1,0 | out a2");
}

// Twenty outputs select the 64-wide form of xout. The names are k0 to k19 and are used three
// times: to set the values, to return them, and to receive them in the instrument. The chosen form
// is looked for in the opcode's body, reached through its number.
TEST(OldParser, WideUserOpcodesUseTheWideRows)
{
    std::string outs(20, 'k'), names;
    for (int i = 0; i < 20; i++)
        names += (i ? ",k" : "k") + std::to_string(i);
    std::string orc = "opcode wide, " + outs + ", 0\n" + names + " init 0\nxout " + names +
                      "\nendop\ninstr 1\n" + names + " wide\nendin\n";
    OldRun r(orc, "e\n");
    ASSERT_EQ(r.result, 0) << r.messages;
    EXPECT_NE(r.statements(r.q->opcodeInfo->instrumentNumber).find(".xout64"), std::string::npos);
}

// The command line here is just the program and the document's name, so the older compiler can be
// chosen by the document alone.
TEST(OldParser, SelectedByADocumentsOptions)
{
    std::string doc = scratch().file("old_parser_doc.qld");
    {
        // The inner block closes the file, and so writes it out, before the engine opens it.
        std::ofstream f(doc);
        f << "<QuarelSynthesizer>\n<QlOptions>\n--old-parser -n -d\n</QlOptions>\n"
             "<QlInstruments>\n"
          << kHeader << "instr 1\nk1 = 1\nendin\n</QlInstruments>\n<QlScore>\ne\n</QlScore>\n"
             "</QuarelSynthesizer>\n";
    }
    OldRun r("", "e\n", false);  // an engine; the document compiles below
    // The constructor has already compiled an empty orchestra; without the reset the document
    // would be compiled on top of that state.
    quarelReset(r.q);
    std::string name = doc;
    char program[] = "quarel";
    char *argv[] = {program, name.data()};
    EXPECT_EQ(quarelCompile(r.q, 2, argv), 0) << r.messages;
    EXPECT_TRUE(r.said("orch compiler:\n")) << r.messages;
    EXPECT_EQ(r.statements(1), "k1 =.k 1");
    std::remove(doc.c_str());
}

// ---- reader ----

TEST(OldParser, ReaderDialect)
{
    // The compile result is left out on purpose: one case here ends with an error and its
    // instrument is still compared.
    struct Case {
        const char *orc;
        const char *expected;  // instrument 1
        const char *message;   // also printed, or null
    };
    // A period after a macro name ends the name and is consumed, so $X. gives 5, while $XY matches
    // X and keeps the Y, giving 5Y. Macro arguments are divided by an apostrophe. Inside a skipped
    // conditional, the #else of a nested one must not switch reading back on. A missing include
    // file is reported and reading goes on, #exit in the orchestra itself does not drop the lines
    // after it, and a last line needs no line end.
    const Case cases[] = {
        // joined lines count twice in the source, once in the output
        {"instr 1\nk1 = \\\n 1\nendin\n", "k1 =.k 1", "3 (5) lines read\n"},
        {"#define X #5#\ninstr 1\nk1 = $X.\nendin\n", "k1 =.k 5", nullptr},
        {"#define X #5#\ninstr 1\nk1 = $XY\nk2 = 0\nendin\n", "k1 =.k 5Y | k2 =.k 0",
         "$XY matches macro name $X"},
        {"#define SUM(a'b) #$a+$b#\ninstr 1\nk1 = $SUM(1'2)\nendin\n", "#i0 add.ii 1,2 | k1 =.k #i0",
         nullptr},
        {"#ifdef NOPE\ninstr 1\nk1 = 1\n#else\ninstr 1\nk1 = 2\n#end\nendin\n", "k1 =.k 2",
         "3 (9) lines read\n"},
        {"#ifdef NOPE\n#ifndef ALSO\nk1 = 1\n#else\nk1 = 3\n#end\n#end\ninstr 1\nk1 = 2\nendin\n",
         "k1 =.k 2", nullptr},
        {"#include \"no_such_file_here.orc\"\ninstr 1\nk1 = 1\nendin\n", "k1 =.k 1",
         "Cannot open #include'd file no_such_file_here.orc\n"},
        {"instr 1\n#exit\nk1 = 1\nendin\n", "k1 =.k 1", nullptr},
        {"instr 1\ni1 = $M_E\nendin", "i1 =.i 2.7182818284590452354", nullptr},
        {"instr 1\nS1 = \"a//b\"\nendin\n", "S1 strcpy \"a//b\"", nullptr},
        {"instr 1\n #define\nendin\n", "", "illegal character #"},
    };
    for (const Case &c : cases) {
        OldRun r(c.orc, "e\n");
        EXPECT_EQ(r.statements(1), c.expected) << c.orc << r.messages;
        if (c.message)
            EXPECT_TRUE(r.said(c.message)) << c.orc << r.messages;
    }
}

// A macro given as an option replaces a predefined constant of the same name: $M_PI reads as 3. An
// empty name fails the compile.
TEST(OldParser, OptionMacros)
{
    OldRun r("instr 1\ni1 = $V\ni2 = $M_PI\nendin\n", "e\n", true, {"--omacro:V=7", "--omacro:M_PI=3"});
    ASSERT_EQ(r.result, 0) << r.messages;
    EXPECT_EQ(r.statements(1), "i1 =.i 7 | i2 =.i 3");
    OldRun bad("instr 1\nendin\n", "e\n", true, {"--omacro:=1"});
    EXPECT_NE(bad.result, 0);
    EXPECT_TRUE(bad.said("Invalid macro name for --omacro")) << bad.messages;
}

// The comment swallows the closing quote, which is what the message complains of. Text between
// double braces is treated differently: StatementsOfLines keeps a semicolon there.
TEST(OldParser, SemicolonInAStringStartsAComment)
{
    OldRun r("instr 1\nS1 = \"a;b\"\nendin\n", "e\n");
    EXPECT_NE(r.result, 0);
    EXPECT_TRUE(r.said("unmatched quotes")) << r.messages;
}

// The undefined macro stands in the included file, so the message must be followed by a trace that
// names that file.
TEST(OldParser, IncludedFileWithTrace)
{
    std::string inc = scratch().file("old_parser_inc.orc");
    {
        std::ofstream f(inc);
        f << "k1 = 1\n$NOPE\n";
    }
    OldRun r("instr 1\n#include \"" + inc + "\"\nendin\n", "e\n");
    EXPECT_NE(r.result, 0);
    EXPECT_TRUE(r.said("Undefined macro: 'NOPE'")) << r.messages;
    EXPECT_TRUE(r.said("of file input " + inc)) << r.messages;
    std::remove(inc.c_str());
}

// Neither the file nor the macro body has a line end after its comment. If the comment ran on into
// the text that follows, k2 or k3 would be missing from the statements.
TEST(OldParser, CommentsEndWithTheirFileOrMacro)
{
    std::string inc = scratch().file("old_parser_tail.orc");
    {
        std::ofstream f(inc);
        f << "k1 = 1 ; no line end after this";
    }
    OldRun r("#define C #2 ; two#\ninstr 1\n#include \"" + inc + "\"\nk2 = $C\nk3 = 3\nendin\n",
             "e\n");
    EXPECT_EQ(r.statements(1), "k1 =.k 1 | k2 =.k 2 | k3 =.k 3") << r.messages;
    std::remove(inc.c_str());
}

// The list's order through its index: the longest macro name that starts
// the call, the newer of a name until it goes, argument macros only within
// their call's body.
TEST(OldParser, MacroLookupKeepsTheListOrder)
{
    struct Case {
        const char *orc;
        const char *expected;  // instrument 1
        const char *message;   // also printed, or null
    };
    // With A and AB defined, $ABC takes AB and leaves C, giving 2C. With A and ABC defined, $ABD
    // can match just A and gives 1BD. An #undef removes the newest definition of a name and
    // uncovers the older one, so after two definitions and one #undef the name still counts as
    // defined.
    const Case cases[] = {
        {"#define A #1#\n#define AB #2#\ninstr 1\nk1 = $ABC\nendin\n", "k1 =.k 2C",
         "$ABC matches macro name $AB"},
        {"#define A #1#\n#define ABC #3#\ninstr 1\nk1 = $ABD\nendin\n", "k1 =.k 1BD",
         "$ABD matches macro name $A"},
        {"#define X #1#\n#define X #2#\ninstr 1\nk1 = $X\n#undef X\nk2 = $X\nendin\n",
         "k1 =.k 2 | k2 =.k 1", nullptr},
        {"#define a #7#\n#define F(a) #$a#\ninstr 1\nk1 = $F(3)\nk2 = $a\nendin\n",
         "k1 =.k 3 | k2 =.k 7", nullptr},
        {"#define X #1#\n#define X #2#\n#undef X\n#ifdef X\ninstr 1\nk1 = 1\n#else\n"
         "instr 1\nk1 = 2\n#end\nendin\n",
         "k1 =.k 1", nullptr},
        {"#define X #1#\n#undef X\n#ifdef X\ninstr 1\nk1 = 1\n#else\ninstr 1\nk1 = 2\n#end\n"
         "endin\n",
         "k1 =.k 2", nullptr},
    };
    for (const Case &c : cases) {
        OldRun r(c.orc, "e\n");
        EXPECT_EQ(r.statements(1), c.expected) << c.orc << r.messages;
        if (c.message)
            EXPECT_TRUE(r.said(c.message)) << c.orc << r.messages;
    }
    // With a single definition there is nothing older to uncover, so the name is unknown
    // afterwards.
    OldRun gone("#define X #1#\n#undef X\ninstr 1\nk1 = $X\nendin\n", "e\n");
    EXPECT_TRUE(gone.said("Undefined macro: 'X'")) << gone.messages;
}

// An #undef inside a call, of the macro called, of an argument of the call
// or of another macro: the body being read is read to its end, later calls
// find the name gone, and the call's end removes its own arguments and no
// other macro; the same under both compilers.
TEST(OldParser, UndefInsideACall)
{
    const char *score = "i1 0 0.01\ne\n";
    const std::string tail = "print i8\nendin\n";
    struct Case {
        const char *what;
        std::string orc;
        const char *said;  // "i8 = ..." for a compile that runs, else its error
    };
    // The #undef is part of an argument's text, so it runs when the body reads that argument, with
    // the call still open. In the first case the rest of the body, i8 = 0.25, must still be read.
    // Using $a twice runs the #undef twice, and the second finds nothing to remove. With two
    // definitions of Z the newer 0.25 goes and 0.5 is found. In the case of another argument, Z
    // must survive although one of the call's own arguments is already gone.
    const Case cases[] = {
        {"the macro", "#define K(a) #$a i8 = 0.25#\ninstr 1\n$K(\n#undef K\n)\n" + tail,
         "i8 = 0.250"},
        {"the macro, called again after",
         "#define K(a) #$a i8 = 0.25#\ninstr 1\n$K(\n#undef K\n)\n$K(1)\n" + tail,
         "Undefined macro: '"},
        {"the macro, twice in its body", "#define K(a) #$a$a#\ninstr 1\n$K(\n#undef K\n)\n" + tail,
         "Undefining undefined macro"},
        {"the macro, then a definition",
         "#define K(a) #$a i8 = 0.25#\ninstr 1\n$K(\n#undef K\n#define L #0.5#\n)\n" + tail,
         "i8 = 0.250"},
        {"the argument, in its own value",
         "#define K(a) #$a i8 = 0.25#\ninstr 1\n$K(\n#undef a\n)\n" + tail, "i8 = 0.250"},
        {"the argument, used after",
         "#define K(a) #$a i8 = $a#\ninstr 1\n$K(\n#undef a\n)\n" + tail, "Undefined macro: '"},
        {"another argument",
         "#define K(a'b) #$b #\n#define Z #0.25#\ninstr 1\n$K(0.5'\n#undef a\ni9 = 1\n)\n"
         "i8 = $Z\n" + tail,
         "i8 = 0.250"},
        {"another macro, an older one found again",
         "#define Z #0.5#\n#define Z #0.25#\n#define K(a) #$a i8 = $Z#\ninstr 1\n$K(\n#undef Z\n)\n" +
             tail,
         "i8 = 0.500"},
        {"another macro, gone",
         "#define Z #0.25#\n#define K(a) #$a i8 = $Z#\ninstr 1\n$K(\n#undef Z\n)\n" + tail,
         "Undefined macro: '"},
    };
    for (const Case &c : cases)
        for (bool old : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (old ? " (--old-parser)" : ""));
            OldRun r(c.orc, score, old, {}, true);
            EXPECT_TRUE(r.said(c.said)) << r.messages;
            // The expected text also says whether the compile must succeed: one that starts with
            // "i8" is printed by a performance, the others are compile errors.
            EXPECT_EQ(r.result == 0, std::strncmp(c.said, "i8", 2) == 0) << r.messages;
        }

    // the trace of an error names the macro undefined while it is read
    OldRun traced("#define K(a) #$a $Q #\ninstr 1\n$K(\n#undef K\n)\n" + tail, score);
    EXPECT_TRUE(traced.said("error:  Undefined macro: 'Q'\ncalled from line 1 of macro K\n"))
        << traced.messages;

    // the same texts in a document
    for (const Case &c : {cases[0], cases[2], cases[6]}) {
        SCOPED_TRACE(c.what);
        std::string doc = scratch().file("old_parser_undef.qld");
        {
            std::ofstream f(doc);
            f << "<QuarelSynthesizer>\n<QlOptions>\n--old-parser -n -d\n</QlOptions>\n"
                 "<QlInstruments>\n"
              << c.orc << "</QlInstruments>\n<QlScore>\n" << score
              << "</QlScore>\n</QuarelSynthesizer>\n";
        }
        OldRun r("", "e\n", false);
        quarelReset(r.q);
        char program[] = "quarel";
        char *argv[] = {program, doc.data()};
        int result = quarelCompile(r.q, 2, argv);
        // Tests the result of this compile; r.result still holds that of the empty orchestra
        // compiled by the constructor.
        if (result == 0)
            r.render();
        EXPECT_TRUE(r.said("orch compiler:\n")) << r.messages;
        EXPECT_TRUE(r.said(c.said)) << r.messages;
        EXPECT_EQ(result == 0, std::strncmp(c.said, "i8", 2) == 0) << r.messages;
        std::remove(doc.c_str());
    }
}

// A body that ends in a call on its own argument: the argument lives
// until every expansion started inside the body has been read, however
// the bodies end, and goes after it; the same under both compilers.
TEST(OldParser, BodyEndingInACallOnItsArgument)
{
    const char *score = "f1 0 1024 10 1\ni1 0 0.05\ne\n";
    // The shortest body that hands its argument on. With foo below, $FOO(t) reads $BAR($x), then
    // $y, then $x, and only then the text t, so x is still needed after FOO's own body has nothing
    // left to read.
    const std::string bar = "#define BAR(y) #$y#\n";
    const std::string foo = "#define FOO(x) #$BAR($x)#\n";
    const std::string tail = "print i8\na1 oscil i8 * 4000, 50, 1\nout a1\nendin\n";
    struct Case {
        const char *what;
        std::string orc;
        const char *said;  // "i8 = ..." for a compile that runs, else its error
    };
    // The call's text either sets i8 itself or gives its value. In the case that reads the inner
    // argument twice, 0.125+0.125 makes the same 0.25, so every case that compiles prints one
    // value.
    const Case cases[] = {
        {"two bodies end at once", bar + foo + "instr 1\n$FOO(i8 = 0.25)\n" + tail, "i8 = 0.250"},
        {"a blank before the end", bar + "#define FOO(x) #$BAR($x) #\ninstr 1\n$FOO(i8 = 0.25)\n" + tail,
         "i8 = 0.250"},
        {"three bodies end at once",
         "#define C(z) #$z#\n#define B(y) #$C($y)#\n#define A(x) #$B($x)#\ninstr 1\n$A(i8 = 0.25)\n" +
             tail,
         "i8 = 0.250"},
        {"the inner argument read twice",
         "#define BAR(y) #$y+$y#\n" + foo + "instr 1\ni8 = $FOO(0.125)\n" + tail, "i8 = 0.250"},
        {"through a macro without arguments",
         "#define Q #$x#\n" + bar + "#define FOO(x) #$BAR($Q)#\ninstr 1\ni8 = $FOO(0.25)\n" + tail,
         "i8 = 0.250"},
        {"the argument gone after the call",
         bar + foo + "instr 1\ni8 = $FOO(0.25)\ni9 = $x\n" + tail, "Undefined macro: '"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OldRun oldRun(std::string(kHeader) + c.orc, score, true, {}, true);
        OldRun newRun(std::string(kHeader) + c.orc, score, false, {}, true);
        for (const OldRun *r : {&oldRun, &newRun}) {
            EXPECT_TRUE(r->said(c.said)) << r->messages;
            EXPECT_EQ(r->result == 0, std::strncmp(c.said, "i8", 2) == 0) << r->messages;
        }
        // Holds for the failing case as well, where neither engine performed and both vectors are
        // empty.
        EXPECT_EQ(oldRun.samples, newRun.samples);
        // The amplitude is 0.25 * 4000 = 1000, and a 50 Hz sine at 1000 samples a second has 20
        // samples to a cycle, so its crest is hit. The condition matters: the largest element of
        // an empty vector must not be read.
        if (oldRun.result == 0)
            EXPECT_GT(*std::max_element(oldRun.samples.begin(), oldRun.samples.end()), 900.0f);
    }
}

// A call's arguments are counted in full: past 32,767 of them the call's
// end still removes every one, and a later call's argument goes as well.
TEST(OldParser, CallsOfManyArguments)
{
    // The sizes stand at the largest signed 16-bit number, one past it, and past the unsigned
    // 16-bit range, where a count kept in 16 bits would wrap.
    for (int n : {32767, 32768, 65537}) {
        SCOPED_TRACE(n);
        // All parameters share the name a, so a single one left behind keeps $a defined. For n = 3
        // the names are a'a'a and the values 1'1'0.5; the newest is found first, hence i7 = 0.5.
        std::string names = "a", values;
        for (int i = 1; i < n; i++)
            names += "'a";
        for (int i = 1; i < n; i++)
            values += "1'";
        std::string head = "#define P(" + names + ") #i7 = $a\n#\n#define F(x) #$x#\ninstr 1\n$P(" +
                           values + "0.5)\ni2 = $F(3)\n";
        // If a or x were still defined, its "left" line would be read as a statement and fail the
        // compile.
        OldRun r(head + "#ifdef a\nleft a\n#end\n#ifdef x\nleft x\n#end\nprint i7\nendin\n",
                 "i1 0 0.01\ne\n", true, {}, true);
        EXPECT_EQ(r.result, 0) << r.messages.substr(0, 2000);
        EXPECT_TRUE(r.said("i7 = 0.500")) << r.messages.substr(0, 2000);
        // The same from the other side: using the name after the call must be an error.
        OldRun a(head + "i1 = $a\nendin\n", "e\n");
        EXPECT_TRUE(a.said("error:  Undefined macro: 'a'")) << a.messages.substr(0, 2000);
    }
}

// Each macro defined through the one before it: 100 nested expansions
// work under both compilers, the 101st fails, also when the bodies end in
// their call (so that each leaves its level before the next comes in), and
// included files count as levels too.
TEST(OldParser, NestedExpansionsStopAtTheDefaultCompilersDepth)
{
    // Defines A0 to An, each body calling the one before, so calling An makes n + 1 nested
    // expansions. The tail is text after the inner call; with an empty tail the body ends in that
    // call.
    auto chain = [](int n, const char *tail) {
        std::string orc = "#define A0 #1#\n";
        for (int i = 1; i <= n; i++)
            orc += "#define A" + std::to_string(i) + " #$A" + std::to_string(i - 1) + tail + "#\n";
        return orc;
    };
    auto called = [&](int n, const char *tail) {
        return chain(n, tail) + "instr 1\nk1 = $A" + std::to_string(n) + "\nendin\n";
    };
    // A99 makes 100 expansions and must work; A100 makes 101 and must fail, under either compiler.
    for (bool old : {true, false}) {
        OldRun deep(called(99, ""), "e\n", old);
        EXPECT_EQ(deep.result, 0) << old << deep.messages.substr(0, 2000);
        OldRun deeper(called(100, ""), "e\n", old);
        EXPECT_NE(deeper.result, 0) << old;
        EXPECT_TRUE(deeper.said("Includes nested too deeply")) << old << deeper.messages.substr(0, 2000);
    }
    // With "+1" left to read, the bodies stay open: A100 down to A1 fill the 100 levels, and the
    // refused one is A0, called from A1, as the trace says.
    OldRun open(called(100, "+1"), "e\n");
    EXPECT_NE(open.result, 0);
    EXPECT_TRUE(open.said("error:  Includes nested too deeply\ncalled from line 1 of macro A1\n"))
        << open.messages.substr(0, 2000);
    // Here each body is finished when the next begins, so counting open bodies alone would not
    // stop the chain; the depth must count the finished ones too.
    OldRun endless(called(100000, ""), "e\n");
    EXPECT_NE(endless.result, 0);
    EXPECT_TRUE(endless.said("Includes nested too deeply"))
        << endless.messages.substr(endless.messages.size() - 2000);

    // The file takes one level and A99 needs 100, so the same call that works in the orchestra
    // itself is one too deep here.
    std::string call = scratch().file("old_parser_call.orc");
    {
        std::ofstream f(call);
        f << "k1 = $A99\n";
    }
    OldRun included(chain(99, "") + "instr 1\n#include \"" + call + "\"\nendin\n", "e\n");
    EXPECT_NE(included.result, 0);
    EXPECT_TRUE(included.said("Includes nested too deeply")) << included.messages.substr(0, 2000);
    EXPECT_TRUE(included.said("of file input " + call)) << included.messages.substr(0, 2000);
    std::remove(call.c_str());
}

// ---- errors ----

TEST(OldParser, ErrorsAreReportedAndCounted)
{
    struct Case {
        const char *orc;
        const char *message;
    };
    // The search is case-sensitive and the table relies on it: input that ends inside a
    // conditional being read says "Unmatched #ifdef", inside a skipped one "unmatched #ifdef".
    // Line numbers in messages count from the start of the orchestra. A kr of 4000 is refused
    // because 44100 / 4000 = 11.025 is not whole. The last value of linseg is missing with four
    // inputs, where five are accepted elsewhere in these tests.
    const Case cases[] = {
        {"sr = 44100\n", "Missing endin"},
        {"sr = isr\ninstr 1\nendin\n", "numeric syntax 'isr'"},
        {"instr 1\nendin\ninstr 1\nendin\n", "instr 1 redefined\n"},
        {"opcode foo, a\nendop\n",
         "opcode declaration error (usage: opcode name, outtypes, intypes) -- opcode foo\n"},
        {"opcode pset, 0, 0\nendop\n", "cannot redefine pset"},
        {"instr 1\nkgoto nowhere\nendin\n", "error line 2.  unknown label:\nkgoto nowhere\n"},
        {"instr 1\nhere:\nhere:\nendin\n", "duplicate label"},
        {"instr 1\nendin\nstray:\n", "misplaced opcode"},
        {"instr 99999999999\nendin\n", "illegal instr number"},
        {"instr 1\nk1 = k2 + 1\nendin\n", "input arg 'k2' used before defined"},
        {"instr 1\nk1 linseg 0, 1, 1, 1\nendin\n", "missing or extra arg"},
        {"instr 1\nk1 = 1 + * 2\nendin\n", "unary mult or divide"},
        {"instr 1\nk1 = 2 ^ -1\nendin\n", "insufficient terms"},
        {"instr 1\na1 init 0\nk1 = (a1 > 0 ? 1 : 0)\nendin\n", "audio relational"},
        {"instr 1\nk1 = k2 == 1\nendin\n", "illegal character ="},
        {"instr 1\nk1 = abs(1\nendin\n", "unbalanced parens"},
        {"instr 1\n, k1\nendin\n", "misplaced comma"},
        {"instr 1\nelse\nendin\n", "invalid 'else' statement.  must have a corresponding 'if'"},
        {"instr 1\nendif\nendin\n", "invalid 'endif' statement.  must have a corresponding 'if'"},
        {"instr 1\nxin\nendin\n", "xin is allowed only in user defined opcodes"},
        {"instr 1\nfoo bar\nendin\n", "no legal opcode"},
        {"instr 1\nk1 = 1\n", "Missing endin"},
        {"instr 1\ninstr 2\nendin\n", "instr blocks cannot be nested (missing 'endin'?)"},
        {"instr 1\na2 init 1\na1 = 2 ^ a2\nendin\n", "illegal opcod from expr anal"},
        {"a1 init 0\nout a1\ninstr 1\nendin\n", "perf-pass statements illegal in header blk"},
        {"sr = 44100\nkr = 4000\ninstr 1\nendin\n", "inconsistent sr, kr, ksmps\n"},
        {"ksmps = 10.5\ninstr 1\nendin\n", "invalid ksmps value\n"},
        {"instr 1\nk1 = 1\nk1 = k1 +\nendin\n", "expression syntax"},
        {"#else\n", "Unmatched #else"},
        {"#end\n", "Unmatched #endif"},
        {"#define X #1#\n#ifdef X\n", "Unmatched #ifdef"},
        {"#ifdef X\n", "unmatched #ifdef"},
        {"instr 1\na1 oscil 1000\nendin\n", "insufficient required arguments"},
        {"#undef X\n", "Undefining undefined macro"},
        {"#frobnicate\n", "Unknown # option: 'frobnicate'"},
        {"instr 1\nk1 = $\nendin\n", "Macro expansion symbol ($) without macro name"},
        {"#define F(a) #$a#\ninstr 1\nk1 = $F\nendin\n", "Syntax error in macro call"},
    };
    for (const Case &c : cases) {
        OldRun r(c.orc, "e\n");
        EXPECT_NE(r.result, 0) << c.orc;
        EXPECT_TRUE(r.said(c.message)) << c.orc << "\n--\n" << r.messages;
    }
    // One undefined input on each of two lines: the second line is still compiled and counted
    // after the first has failed.
    OldRun counted("instr 1\nk1 = k2\nk3 = k4\nendin\n", "e\n");
    EXPECT_TRUE(counted.said("2 syntax errors in orchestra.  compilation invalid"))
        << counted.messages;
}

// Macros that call each other twice over multiply their text without end:
// the read stops once the expansions pass the bound, naming the macro, and
// below it a long expansion reads whole.
TEST(OldParser, MacroExpansionsStopAtTheirBound)
{
    // Each level writes the one below twice, joined by a plus, and A0 is 1+1, so level n adds up
    // to 2 * 2^n. The period after a name ends it, keeping the text that follows out of the macro
    // name.
    auto doubling = [](int levels) {
        std::string orc = std::string(kHeader) + "#define A0 #1+1#\n";
        for (int i = 1; i <= levels; i++)
            orc += "#define A" + std::to_string(i) + " #$A" + std::to_string(i - 1) + ".+$A" +
                   std::to_string(i - 1) + ".#\n";
        return orc + "instr 1\ni1 = $A" + std::to_string(levels) + ".\nprint i1\nendin\n";
    };
    // Forty levels would be 2^41 ones, yet the nesting stays far below the depth limit, so the
    // bound on text is the one that has to act.
    OldRun bomb(doubling(40));
    EXPECT_NE(bomb.result, 0);
    EXPECT_TRUE(bomb.said("macro expansions pass 64 MB of text")) << bomb.messages.substr(0, 2000);
    EXPECT_TRUE(bomb.said("Expanding $A")) << bomb.messages.substr(0, 2000);

    // Ten levels give 2 * 1024 = 2048, a value that comes out right just when no part of the text
    // was dropped.
    OldRun fine(doubling(10), kScore, true, {}, true);
    EXPECT_EQ(fine.result, 0) << fine.messages;
    EXPECT_TRUE(fine.said("i1 = 2048.000")) << fine.messages;
}

// With this option an expression's steps write straight into the target, and the final copy
// disappears. The second k3 expression also reads k3, so its product must go to #k0: written to
// k3, it would destroy the old value before the addition uses it.
TEST(OldParser, ExpressionsWriteTheTargetWithExpressionOpt)
{
    OldRun r("instr 1\nk1 init 1\nk2 init 2\nk3 = k1 * k2 + 1\nk3 = k1 * k2 + k3\nendin\n", "e\n",
             true, {"--expression-opt"});
    ASSERT_EQ(r.result, 0) << r.messages;
    EXPECT_EQ(r.statements(1), "k1 init.k 1 | k2 init.k 2 | k3 mul.kk k1,k2 | k3 add.kk k3,1 | "
                               "#k0 mul.kk k1,k2 | k3 add.kk #k0,k3");
}

// The same text is a warning by default and an error with --expression-opt, so both the message
// and the result are checked.
TEST(OldParser, InitValueOfAnExpression)
{
    const char *orc = "instr 1\nk1 init 1\ni1 = i(k1 + 1)\nendin\n";
    OldRun warned(orc, "e\n");
    EXPECT_EQ(warned.result, 0) << warned.messages;
    EXPECT_TRUE(warned.said("WARNING: i() should not be used with expression argument\n"));
    OldRun refused(orc, "e\n", true, {"--expression-opt"});
    EXPECT_NE(refused.result, 0);
    EXPECT_TRUE(refused.said("i() with expression argument not allowed with --expression-opt"))
        << refused.messages;
}

// Numbers are given to names after the whole orchestra is known: "later" stands before instrument
// 5 in the text but becomes 6, one past the highest number used.
TEST(OldParser, NamedInstrumentsAreNumberedAfterTheOthers)
{
    OldRun r("instr 1\nendin\ninstr +later\nendin\ninstr 5\nendin\n", "e\n");
    ASSERT_EQ(r.result, 0) << r.messages;
    ASSERT_NE(r.q->instrumentTemplates[6], nullptr);
    EXPECT_STREQ(r.q->instrumentTemplates[6]->templateName, "later");
}

TEST(OldParser, DebugOutput)
{
    OldRun r("instr 1\nk1 = 1 + 2\nendin\n", "e\n", true, {"-v"});
    ASSERT_EQ(r.result, 0) << r.messages;
    // The groups line shows the text after splitting: the blanks inside the expression are gone
    // and 1+2 is one group.
    for (const char *s : {"LINE 2:", "groups:\tk1 = 1+2 \n", "modified opcod: =.k", "poolcount = ",
                          "argoff array:\n", "pmax 3, kcnt "})
        EXPECT_TRUE(r.said(s)) << s << "\n" << r.messages;
}

// The compile fails, but the template stays readable until a reset, and slot 1 must still hold the
// first definition.
TEST(OldParser, RedefinedInstrumentKeepsTheFirst)
{
    OldRun r("instr 1\nk1 = 1\nendin\ninstr 1\nk2 = 2\nendin\n", "e\n");
    EXPECT_NE(r.result, 0);
    EXPECT_EQ(r.statements(1), "k1 =.k 1");
}

// The @ is at index 7 of the line, so seven blanks come before the caret.
TEST(OldParser, LocatedErrorsShowACaret)
{
    OldRun r("instr 1\nk1 = 1 @ 2\nendin\n", "e\n");
    EXPECT_TRUE(r.said("illegal character @")) << r.messages;
    EXPECT_TRUE(r.said("illegal character @\nk1 = 1 @ 2\n       ^\n")) << r.messages;
}

// A fault along a whole line is shown once, with the line and its caret,
// and counted every time; only the first ten faults of a line are shown.
// The splitter, the expression compiler and the statement reader share
// that cap, and a long line is shown clipped around the caret.
TEST(OldParser, LocatedErrorsOfALineAreShownOnce)
{
    struct Flood {
        const char *unit;
        int count;
        const char *shown;   // one of the messages shown
        const char *total;
    };
    // The totals follow from the unit: "(1," costs two faults each time, so 10,000 make 20,000,
    // and "(," costs three, so 15,000 make 45,000.
    const Flood floods[] = {
        {"(1,", 10000, "error:  expression syntax\n insufficient terms: (1\n", "20000 syntax errors"},
        {"(1,", 100000, "error:  expression syntax\n insufficient terms: (1\n", "200000 syntax errors"},
        {"(,", 15000, "error:  input arg '(' used before defined", "45000 syntax errors"},
    };
    for (const Flood &f : floods) {
        std::string nest = "k1 = ";
        for (int i = 0; i < f.count; i++)
            nest += f.unit;
        OldRun flood("instr 1\n" + nest + "\nendin\n", "e\n");
        SCOPED_TRACE(std::string(f.unit) + " x " + std::to_string(f.count));
        EXPECT_NE(flood.result, 0);
        // The longest line is itself about 300,000 characters, so printing it whole even once
        // would pass this bound.
        EXPECT_LT(flood.messages.size(), 100u << 10);
        // The caret stands on the character before the first comma: index 6 in "k1 = (1," and
        // index 5 in "k1 = (,". The line is clipped 70 characters from the caret onward and closed
        // with three dots.
        int caret = static_cast<int>(std::strlen(f.unit)) == 3 ? 6 : 5;
        EXPECT_TRUE(flood.said("error:  unbalanced parens\n" + nest.substr(0, caret + 70) + "...\n" +
                               std::string(static_cast<size_t>(caret), ' ') + "^\n"))
            << flood.messages.substr(0, 600);
        // Searches again from just after the first hit, so a second copy of the message fails.
        EXPECT_EQ(flood.messages.find("unbalanced parens", flood.messages.find("unbalanced parens") + 1),
                  std::string::npos);
        EXPECT_TRUE(flood.said(f.shown)) << flood.messages.substr(0, 600);
        EXPECT_TRUE(flood.said("more errors in this line not shown\n"));
        EXPECT_TRUE(flood.said(f.total)) << flood.messages.substr(flood.messages.size() - 400);
    }
    // far along a line, the caret stands under the clipped text
    OldRun far("instr 1\nk1 = " + std::string(200, '1') + " @ 2\nendin\n", "e\n");
    EXPECT_TRUE(far.said("illegal character @\n..." + std::string(69, '1') + " @ 2\n" +
                         std::string(73, ' ') + "^\n"))
        << far.messages;

    struct Case {
        const char *line;
        std::vector<std::string> shown;
        const char *hidden;  // a fault past the first ten, or null
        const char *more;    // the closing note, or null
        const char *count;
    };
    // The totals include one fault from the line that follows. Two different characters give 2 + 1
    // = 3. The same character twice is shown once and counted twice, hence one more not shown. The
    // last line has 13 different faults: ten are shown, up to the question mark, three are left
    // for the note, and the total is 14.
    const Case cases[] = {
        {"k1 = 1 @ 2 ` 3",
         {"illegal character @\nk1 = 1 @ 2 ` 3\n       ^\n",
          "illegal character `\nk1 = 1 @ 2 ` 3\n           ^\n"},
         nullptr, nullptr, "3 syntax errors"},
        {"k1 = 1 @ 2 @ 3", {"illegal character @\nk1 = 1 @ 2 @ 3\n       ^\n"}, nullptr,
         "1 more error in this line not shown\n", "3 syntax errors"},
        {"k1 = 1 @ ` ' [ ] { } ! = ? : < > 2", {"illegal character @", "illegal character ?"},
         "illegal character :", "3 more errors in this line not shown\n", "14 syntax errors"},
    };
    for (const Case &c : cases) {
        OldRun r(std::string("instr 1\n") + c.line + "\nk2 = 1 @ 2\nendin\n", "e\n");
        for (const std::string &s : c.shown)
            EXPECT_TRUE(r.said("error:  " + s)) << c.line << "\n" << r.messages;
        if (c.hidden)
            EXPECT_FALSE(r.said(c.hidden)) << c.line << "\n" << r.messages;
        if (c.more)
            EXPECT_TRUE(r.said(c.more)) << c.line << "\n" << r.messages;
        else
            EXPECT_FALSE(r.said("not shown")) << c.line << "\n" << r.messages;
        // the next line's fault is its own
        EXPECT_TRUE(r.said("illegal character @\nk2 = 1 @ 2\n       ^\n")) << r.messages;
        EXPECT_TRUE(r.said(c.count)) << c.line << "\n" << r.messages;
    }
}

// A string met while a group is being written ends that group, so a line
// of such strings does not copy the rest of itself into every group.
TEST(OldParser, AStringEndsTheGroupBeforeIt)
{
    // The group in the message is the string and the 1 after it, cut where the next string begins;
    // two strings in one group would mean that it ran on.
    OldRun r("instr 1\nk1 = 1\"a\"1\"a\"1\"a\"\nendin\n", "e\n");
    EXPECT_NE(r.result, 0);
    EXPECT_TRUE(r.said("error:  input arg '\"a\"1' of type string not allowed")) << r.messages;
    EXPECT_FALSE(r.said("\"a\"1\"a\"")) << r.messages;
    std::string line = "k1 = ";
    // Makes a line of 80,005 characters with 20,000 strings, where groups that kept the rest of
    // the line would grow with the square of its length.
    for (int i = 0; i < 20000; i++)
        line += "x\"a\"";
    OldRun flood("instr 1\n" + line + "\nendin\n", "e\n");
    EXPECT_NE(flood.result, 0);
    EXPECT_LT(flood.messages.size(), 100u << 10);
    EXPECT_TRUE(flood.said("more errors in this line not shown\n")) << flood.messages.substr(0, 600);
}

// ---- limits that the text leaves to the orchestra ----

TEST(OldParser, LongTextsStayInsideTheirBuffers)
{
    // Longer than an argument of a macro call may be, as the third case shows; the function and
    // macro names of this length must end in ordinary error messages.
    std::string longName(300, 'q');
    // a long unknown function name
    OldRun fn("instr 1\nk1 = " + longName + "(1)\nendin\n", "e\n");
    EXPECT_TRUE(fn.said("illegal opcod from expr anal")) << fn.messages;
    // a long macro name
    OldRun macro("instr 1\nk1 = $" + longName + "\nendin\n", "e\n");
    EXPECT_TRUE(macro.said("Undefined macro")) << macro.messages;
    // a long macro argument
    OldRun arg("#define F(a) #$a#\ninstr 1\nk1 = $F(" + longName + ")\nendin\n", "e\n");
    EXPECT_TRUE(arg.said("Missing argument terminator")) << arg.messages;
    // a long definition body and include name
    OldRun body("#define B #" + std::string(5000, '1') + "#\ninstr 1\ni1 = $B\nendin\n", "e\n");
    EXPECT_EQ(body.result, 0) << body.messages.substr(0, 400);
    OldRun inc("#include \"" + std::string(5000, 'x') + "\"\ninstr 1\nendin\n", "e\n");
    EXPECT_TRUE(inc.said("Cannot open #include'd file")) << inc.messages.substr(0, 200);
}

TEST(OldParser, LongLinesAndManyArguments)
{
    // a line longer than the split buffer and a statement with more than
    // 201 arguments
    std::string sum = "k0";
    // Gives 401 terms in one expression, over 1200 characters on a single line.
    for (int i = 0; i < 400; i++)
        sum += "+k0";
    // Gives 301 values, 0 to 300. They are all different, so the constants also outgrow their
    // pool, and their odd number suits linseg, which takes a first value and then pairs.
    std::string args = "0";
    for (int i = 0; i < 300; i++)
        args += ", " + std::to_string(i + 1);
    std::string labels;
    for (int i = 0; i < 8; i++)
        labels += "l" + std::to_string(i) + ":\n";
    OldRun r("instr 1\nk0 init 1\nk1 = " + sum + "\nk9 linseg " + args + "\n" + labels +
                 "endin\n",
             "e\n");
    ASSERT_EQ(r.result, 0) << r.messages.substr(0, 400);
    EXPECT_TRUE(r.said("extending Floating pool to 512\n")) << r.messages.substr(0, 400);
    EXPECT_TRUE(r.said("LABELS list is full...extending to 10\n")) << r.messages.substr(0, 400);
    const OpcodeStatement *s = r.q->instrumentTemplates[1]->firstStatement;
    // Finds the statement by name; the null test ends the walk if it is missing, and the assertion
    // after it reports that.
    while (s && std::string(s->text.opcodeName) != "linseg")
        s = s->nextStatement;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->text.inputNames->count, 301);
}

TEST(OldParser, LongInstrumentsFindTheirLabelsAndLines)
{
    // Thousands of lines, labels and temporaries: every label is found
    // again, and a message about line 9004 shows that line.
    constexpr int kBlocks = 3000;
    // Each block is three lines and becomes five statements: the label, mul, add, the copy and the
    // jump. The jumps would loop without end if performed, but the score has no notes.
    std::string body = "instr 1\nk1 init 0\n";
    for (int n = 0; n < kBlocks; n++)
        body += "l" + std::to_string(n) + ":\nk1 = k1 * 2 + " + std::to_string(n) +
                "\nkgoto l" + std::to_string(n) + "\n";
    OldRun good(body + "endin\n", "e\n");
    ASSERT_EQ(good.result, 0) << good.messages.substr(0, 400);
    std::string statements = good.statements(1);
    // One init and 5 * 3000 block statements make 15,001 in all, so there are 15,000 separators.
    EXPECT_EQ(std::count(statements.begin(), statements.end(), '|'), 5 * kBlocks);
    // Temporaries count on through the whole instrument, two to a block, so block 2999 uses 2 *
    // 2999 = 5998 and 5999.
    const std::string last =
        "l2999: | #k5998 mul.kk k1,2 | #k5999 add.kk #k5998,2999 | k1 =.k #k5999 | kgoto l2999";
    EXPECT_EQ(statements.substr(statements.size() - last.size()), last);

    OldRun bad(body + "l5:\nkgoto nowhere\nendin\n", "e\n");
    EXPECT_NE(bad.result, 0);
    size_t duplicates = 0;
    for (size_t at = bad.messages.find("duplicate label"); at != std::string::npos;
         at = bad.messages.find("duplicate label", at + 1))
        duplicates++;
    EXPECT_EQ(duplicates, 1u) << bad.messages.substr(0, 400);
    EXPECT_TRUE(bad.said("error line 9004.  unknown label:\nkgoto nowhere\n"))
        << bad.messages.substr(0, 400);
}

// One engine compiles with the older compiler twice, then the default one, then the older again,
// with a reset before each repeat. Equal statements in the first two show that label numbers and
// temporaries start over.
TEST(OldParser, ResetAndCompileAgainWithEitherCompiler)
{
    OldRun r(std::string(kHeader) + "instr 1\nk1 = 1\nif k1 > 0 then\nk2 = 1\nendif\nendin\n", "e\n");
    ASSERT_EQ(r.result, 0) << r.messages;
    std::string first = r.statements(1);
    quarelReset(r.q);
    r.messages.clear();
    r.compile(std::string(kHeader) + "instr 1\nk1 = 1\nif k1 > 0 then\nk2 = 1\nendif\nendin\n",
              "e\n", true);
    ASSERT_EQ(r.result, 0) << r.messages;
    EXPECT_EQ(r.statements(1), first);  // labels numbered from 300 again
    quarelReset(r.q);
    r.compile(std::string(kHeader) + "instr 1\nk1 = 1\nendin\n", "e\n", false);
    EXPECT_EQ(r.result, 0) << r.messages;
    quarelReset(r.q);
    r.compile(std::string(kHeader) + "instr 1\nk1 = 1\nendin\n", "e\n", true);
    EXPECT_EQ(r.result, 0) << r.messages;
}

// The first compile stops on an undefined macro with a conditional still open. The reset must
// clear what the reader left behind, and the predefined macros must work in the next compile.
TEST(OldParser, AbandonedCompileLeavesAResettableEngine)
{
    OldRun r("#define X #1#\n#ifdef X\n$NOPE\n", "e\n");
    EXPECT_NE(r.result, 0);
    quarelReset(r.q);
    r.compile(std::string(kHeader) + "instr 1\ni1 = $M_PI\nendin\n", "e\n", true);
    EXPECT_EQ(r.result, 0) << r.messages;
}

}  // namespace
