// The argument stack between instruments: init frames once per note,
// control and audio frames every period, and the errors that end the
// engine call.
#include "tests/support/orchestra_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using orchestratest::Performance;

// Copies the table out, guard point included, so the values do not depend on the engine's memory.
// A negative length, for a table that does not exist, becomes an empty vector.
std::vector<MYFLT> table(QUAREL *q, int number)
{
    MYFLT *t = nullptr;
    int n = quarelGetTable(q, &t, number);
    return n < 0 ? std::vector<MYFLT>{} : std::vector<MYFLT>(t, t + n + 1);
}

// Performs until the first failing call and returns its result.
int perform(const std::string &orc, const char *score, std::string &messages)
{
    QUAREL *q = quarelCreate(&messages);
    // A lambda converted to a C callback cannot capture, so the string travels as the engine's
    // host data. It has to outlive the engine, which is destroyed before this function returns.
    // vsnprintf cuts a message at 4095 characters.
    quarelSetMessageCallback(q, [](QUAREL *e, int, const char *format, va_list args) {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        *static_cast<std::string *>(quarelGetHostData(e)) += text;
    });
    const char *argv[] = {"quarel", "-n", "-d"};
    std::string full = orchestratest::kHeader + orc;
    int r = quarelCompileFromStrings(q, full.c_str(), score, 3, const_cast<char **>(argv));
    // Any non-zero result ends the loop. A failed compile therefore skips performing and is itself
    // returned.
    while (r == 0)
        r = quarelPerformKsmps(q);
    quarelDestroy(q);
    return r;
}

TEST(ArgumentStack, NumbersStringsAndVectors)
{
    // Instrument 1 pushes two init frames, (4, 2.5, "seven") and then (5, 6), and instrument 2
    // takes them back last in, first out. In each period instrument 1 runs before instrument 2, so
    // the control and audio values are popped in the period that pushed them.
    Performance p(R"(
instr 1
  i1 = p4
  S1 = "seven"
  push i1, 2.5, S1
  push i1 + 1, i1 + 2
  kc init 0
  kc = kc + 1
  a1 = kc * 10
  push kc, a1
endin
instr 2
  ia, ib, ic pop
  tableiw ia, 0, 1
  tableiw ib, 1, 1
  tableiw ic, 2, 1
  ix, iy, S2 pop
  tableiw ix, 3, 1
  tableiw iy, 4, 1
  il strlen S2
  ic2 strcmp S2, "seven"
  tableiw il, 5, 1
  tableiw ic2, 6, 1
  kn init 0
  kv, av pop
  tablew kv, 8 + kn, 1
  ka downsamp av
  tablew ka, 16 + kn, 1
  kn = kn + 1
endin
)",
                  "f1 0 32 -2 0\ni1 0 0.03 4\ni2 0 0.03\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    std::vector<MYFLT> t = table(p.q, 1);
    // The first pop gives 5 and 6, and its third output, which the frame does not cover, stays 0.
    // The second gives 4, 2.5 and the string, checked by its length of 5 and a strcmp result of 0.
    EXPECT_EQ((std::vector<MYFLT>{5, 6, 0, 4, 2.5, 5, 0}), std::vector<MYFLT>(t.begin(), t.begin() + 7));
    // Entries 8 on hold the control value of each of the three periods, entries 16 on the audio
    // value, ten times as large.
    EXPECT_EQ((std::vector<MYFLT>{1, 2, 3}), std::vector<MYFLT>(t.begin() + 8, t.begin() + 11));
    EXPECT_EQ((std::vector<MYFLT>{10, 20, 30}), std::vector<MYFLT>(t.begin() + 16, t.begin() + 19));
}

// Each failure ends the engine call with its pass's code and the
// statement's message.
TEST(ArgumentStack, ErrorsEndTheCall)
{
    const std::string longText(300, 'x');
    // The result tells the passes apart: -2 for a failure at init, -3 for one in a control period.
    // Popping an empty stack appears with both, through i1 and k1.
    struct Case {
        std::string orc;
        const char *score;
        int result;
        const char *message;
    } cases[] = {
        {"instr 1\n push 1, 2, \"s\"\nendin\ninstr 2\n i1, k1, S1 pop\nendin\n",
         "i1 0 0.1\ni2 0 0.1\n", -2, "pop: argument number or type mismatch"},
        {"instr 2\n i1 pop\nendin\n", "i2 0 0.1\n", -2, "pop: cannot pop from empty stack"},
        {"instr 2\n k1 pop\nendin\n", "i2 0 0.1\n", -3, "pop: cannot pop from empty stack"},
        {"instr 1\n push \"" + std::string(255, 'y') + "\"\n push \"" + longText + "\"\nendin\n",
         "i1 0 0.1\n", -2, "push: string argument is too long"},
        {"stack 100\ninstr 1\n push " + [] {
             // Builds the list 1 to 31, a frame of 264 bytes. The four notes would need 4 * 264 =
             // 1056 bytes, more than the 1024 the stack holds, so the last push overflows.
             std::string s = "1";
             for (int i = 2; i <= 31; i++)
                 s += ", " + std::to_string(i);
             return s;
         }() + "\nendin\n",
         "i1 0 0.1\ni1 0 0.1\ni1 0 0.1\ni1 0 0.1\n", -2, "push: stack overflow"},
    };
    for (const Case &c : cases) {
        std::string messages;
        EXPECT_EQ(c.result, perform(c.orc, c.score, messages)) << c.message << messages;
        EXPECT_NE(std::string::npos, messages.find(c.message)) << c.message << messages;
    }
}

TEST(ArgumentStack, SizeAndSecondStack)
{
    // 1024 bytes hold three frames of 31 numbers (264 bytes each).
    std::string args = "1";
    for (int i = 2; i <= 31; i++)
        args += ", " + std::to_string(i);
    // The counterpart of the overflow case: three frames take 792 bytes and fit. The notes last
    // several periods, but an init frame is pushed once a note, so their length adds nothing.
    // Instrument 2 then asks for a stack when there already is one, which only earns a message.
    Performance p("stack 100\ninstr 1\n push " + args + "\nendin\ninstr 2\n stack 9000\nendin\n",
                  "i1 0 0.1\ni1 0 0.1\ni1 0 0.1\ni2 0 0.1\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("stack overflow")) << p.messages;
    EXPECT_EQ(1u, p.count("the stack is already allocated")) << p.messages;

    // A pop with more outputs than the frame leaves the extra one alone.
    Performance extra("instr 1\n push 7, 8\nendin\ninstr 2\n i3 = 99\n i1, i2, i3 pop\n"
                      " tableiw i1, 0, 1\n tableiw i2, 1, 1\n tableiw i3, 2, 1\nendin\n",
                      "f1 0 4 -2 0\ni1 0 0.01\ni2 0 0.01\n");
    EXPECT_EQ(0u, extra.count("ERROR")) << extra.messages;
    std::vector<MYFLT> t = table(extra.q, 1);
    // The third output was set to 99 before the pop, and that value has to survive.
    EXPECT_EQ((std::vector<MYFLT>{7, 8, 99}), std::vector<MYFLT>(t.begin(), t.begin() + 3));
}

// A vector pushed under a smaller ksmps fills only the front of the
// popped one; nothing past its frame is read.
TEST(ArgumentStack, ShorterVectorFromALocalKsmps)
{
    // The opcode's vector has 5 samples and the caller's period has 10. Samples 4, 5 and 9 are the
    // last one filled, the first one after it and the end of the period. The table starts at -1,
    // so the zeros expected below must have been written by the note.
    Performance p(R"(
opcode pushhalf, 0, 0
  setksmps 5
  a1 = 7
  push a1
endop
instr 1
  pushhalf
endin
instr 2
  av pop
  k1 vaget 4, av
  k2 vaget 5, av
  k3 vaget 9, av
  tablew k1, 0, 1
  tablew k2, 1, 1
  tablew k3, 2, 1
endin
)",
                  "f1 0 4 -2 -1 -1 -1\ni1 0 0.02\ni2 0 0.02\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    std::vector<MYFLT> t = table(p.q, 1);
    EXPECT_EQ((std::vector<MYFLT>{7, 0, 0}), std::vector<MYFLT>(t.begin(), t.begin() + 3));
}

TEST(ArgumentStack, MonitorReadsTheOutputBuffer)
{
    // Instrument 2 listens for two periods and instrument 1 sounds only in the second, so the
    // readings are 0 and then 0.25. The lower instrument number matters: the output must be in the
    // buffer before monitor reads it. Instrument 3 asks for two signals where one was accepted,
    // and is refused.
    Performance p("instr 1\n a0 = 0.25\n out a0\nendin\ninstr 2\n a1 monitor\n k1 downsamp a1\n"
                  " kn init 0\n tablew k1, kn, 1\n kn = kn + 1\nendin\n"
                  "instr 3\n a1, a2 monitor\nendin\n",
                  "f1 0 8 -2 0\ni2 0 0.02\ni1 0.01 0.01\ni3 0.03 0.01\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> t = table(p.q, 1);
    EXPECT_EQ(0, t[0]);
    EXPECT_EQ(0.25f, t[1]) << p.messages;
    EXPECT_EQ(1u, p.count("number of arguments != nchnls")) << p.messages;
}

// A stream pushed by one instrument and popped by another resynthesises to
// what its producer analysed.
TEST(ArgumentStack, SpectralStreamsAcrossInstruments)
{
    // The producer has the lower number, so its stream is on the stack when the consumer pops it.
    // The consumer stores one rms reading a period, about 40 over the note, which fit in the 64
    // entries of table 2.
    Performance p("instr 1\n asig oscili 0.5, 50, 1\n fs pvsanal asig, 64, 16, 64, 1\n push_f fs\nendin\n"
                  "instr 2\n fo pop_f\n aout pvsynth fo\n krm rms aout\n kn init 0\n"
                  " tablew krm, kn, 2\n kn = kn + 1\nendin\n",
                  "f1 0 1024 10 1\nf2 0 64 -2 0\ni1 0 0.4\ni2 0 0.4\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(std::string::npos, p.messages.find("ERROR")) << p.messages;
    std::vector<MYFLT> t = table(p.q, 2);
    // Guards the fixed index 30 below, a period well inside the note.
    ASSERT_GE(t.size(), 30u);
    // once the analysis latency has passed, the sine is back at its level
    EXPECT_NEAR(0.5 / std::sqrt(2.0), t[30], 0.06) << p.messages;
}

}  // namespace
