// Mixers and clocks on hand-built blocks; instrument control through whole
// performances.
#include "engine/core/options.h"
#include "opcodes/analysis/tests/spectra_misc_fixture.h"
#include "opcodes/analysis/instrument_control.h"
#include "tests/support/orchestra_run.h"

#include <cmath>
#include <string>

namespace {

using misctest::Op;
using sigtest::k;
using sigtest::sig;

// Tests the mixing and clock opcodes directly on small hand-filled blocks, then runs whole
// orchestras to see how instrument control affects notes. The direct tests call init before perf
// and read the opcode's outputs, state and engine errors. The orchestra tests judge mostly by the
// text a performance prints, either searching for a value or counting how often a refusal appears.
// Several checks inside the orchestras print only on a mismatch, so a count of zero means success.
struct Env : sigtest::Engine {
    Env() : sigtest::Engine(400.0, 4) {}
};

TEST(Mac, SumsProductsOfPairs)
{
    Env e;
    Op a(e, "maca", 1, {sig(4), sig(4), sig(4), sig(4)}, true);
    a.in[0].v = {1, 2, 3, 4};
    a.in[1].v = {2, 2, 2, 2};
    a.in[2].v = {0.5f, 0, -1, 1};
    a.in[3].v = {4, 4, 4, 4};
    ASSERT_EQ(0, a.init());
    ASSERT_EQ(0, a.perf('a'));
    // Sample by sample: 1*2 + 0.5*4 = 4, 2*2 + 0*4 = 4, 3*2 - 1*4 = 2 and 4*2 + 1*4 = 12.
    EXPECT_EQ((std::vector<MYFLT>{4, 4, 2, 12}), a.out[0]);

    Op m(e, "mac", 1, {k(3), sig(4, 1), k(-1), sig(4, 2)}, true);
    ASSERT_EQ(0, m.init());
    ASSERT_EQ(0, m.perf('a'));
    // Here each pair is a control value times a signal: 3*1 + (-1)*2 = 1 in every sample.
    EXPECT_EQ((std::vector<MYFLT>{1, 1, 1, 1}), m.out[0]);

    Op odd(e, "mac", 1, {k(3), sig(4, 1), k(-1)}, true);
    EXPECT_NE(0, odd.init());
    // The count of one also shows that the two valid mixers above raised no error, as they share
    // this engine.
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_NE(std::string::npos, e.errors[0].find("Must have even number of arguments in mac"));
}

TEST(Clocks, NumbersShareTheLastClockAndReadclockPrints)
{
    Env e;
    // Negative numbers and those from 32 up all land in slot 32, even 1e30, which is far beyond
    // what an int can hold.
    for (MYFLT n : {-1.0f, 32.0f, 40.0f, 1e30f}) {
        Op c(e, "clockon", 0, {k(n)}, false);
        ASSERT_EQ(0, c.init());
        EXPECT_EQ(32, c.as<ClockState>().clockIndex) << n;
    }
    Op read0(e, "readclock", 1, {k(0)}, false);
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, read0.init());
    EXPECT_EQ("readclock0: 0\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0.0f, read0.out[0][0]);
    // While the sound goes to standard output the line goes to the messages.
    e.q->stdoutUse |= QL_STDOUT_SOUND;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, read0.init());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_NE(std::string::npos, e.messages.find("readclock0: 0\n"));
    // Cleared again so that the later readclock prints to standard output, where the test captures
    // it.
    e.q->stdoutUse &= ~QL_STDOUT_SOUND;

    // 32 and 40 name the same slot, so this clockoff stops the clock that this clockon starts.
    Op on(e, "clockon", 0, {k(32)}, false), off(e, "clockoff", 0, {k(40)}, false);
    ASSERT_EQ(0, on.init());
    ASSERT_EQ(0, off.init());
    ASSERT_EQ(0, on.perf('k'));
    ClockCounters *c = on.as<ClockState>().counters;
    ASSERT_NE(nullptr, c);
    double started = c->elapsed[32];
    ASSERT_EQ(0, on.perf('k'));  // already running: counted once
    EXPECT_EQ(started, c->elapsed[32]);

    // 32.5 also leads to slot 32, whose clock is running at this point, so the read is refused at
    // init.
    Op busy(e, "readclock", 1, {k(32.5f)}, false);
    EXPECT_NE(0, busy.init());
    EXPECT_NE(std::string::npos, e.errors.back().find("clockread: clock still running, call clockoff first"));
    // volatile keeps the compiler from dropping the loop, which is there to let some time pass on
    // the running clock.
    volatile double spin = 0;
    for (int i = 0; i < 2000000; i++)
        spin = spin + std::sqrt(static_cast<double>(i));
    ASSERT_EQ(0, off.perf('k'));
    Op read32(e, "readclock", 1, {k(32.5f)}, false);
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, read32.init());
    std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, line.find("readclock32: "));
    EXPECT_GE(read32.out[0][0], 0.0f);
    // The opcode returns a thousand times the stored count, so an elapsed value of 0.25 reads as
    // 250.
    EXPECT_NEAR(c->elapsed[32] * 1000.0, read32.out[0][0], 1e-3);
}

using orchestratest::Performance;

TEST(InstrumentControl, ActiveCountsNotesOfOneOrAllInstruments)
{
    // Instrument 9 starts at 0.5, while the four notes begun at 0 are still sounding, and it
    // counts itself. The instrument named "three" is separate from number 3, so asking by name
    // finds one note.
    Performance run(R"(
instr 1
endin
instr 3
endin
instr 9
  iall active 0
  ione active 1
  ithree active "three"
  inone active 7
  print iall, ione, ithree, inone
  kone active 1
  if (kone != 2) then
    printks "wrong k count\n", 0
  endif
endin
instr three
endin
)", "i1 0 1\ni1 0 1\ni3 0 1\ni \"three\" 0 1\ni9 0.5 0.1\ne\n");
    ASSERT_EQ(0, run.compileResult) << run.messages;
    // all instruments: 1, plus two of instr 1, one each of 3, "three" and 9
    EXPECT_NE(std::string::npos, run.messages.find("iall = 6.000")) << run.messages;
    EXPECT_NE(std::string::npos, run.messages.find("ione = 2.000"));
    EXPECT_NE(std::string::npos, run.messages.find("ithree = 1.000"));
    EXPECT_NE(std::string::npos, run.messages.find("inone = 0.000"));
    EXPECT_EQ(0u, run.count("wrong k count"));
}

TEST(InstrumentControl, ActiveKWithAnUnknownNameFailsAtInit)
{
    // The lookup by name fails when the note starts, so the message appears although the output is
    // a k-rate variable.
    Performance run(R"(
instr 1
  k1 active "nobody"
endin
)", "i1 0 0.1\ne\n");
    EXPECT_NE(std::string::npos, run.messages.find("instr nobody not found")) << run.messages;
}

TEST(InstrumentControl, MuteMaxallocAndCpuprcRefuseNotes)
{
    struct Case {
        const char *setup;
        const char *score;
        const char *refusal;
        size_t refused;
    };
    // Instrument 1 applies the setup at time 0, before the notes at 0.5. A second argument of 1
    // lifts the mute, and a maxalloc of 0 removes the limit. With a limit of 2 the third
    // overlapping note is refused; at 60 percent each, the second note would bring the load to 120
    // and is refused.
    const Case cases[] = {
        {"mute 2", "i2 0.5 0.1\ni2 0.6 0.1\n", "Instrument 2 muted", 2},
        {"mute 2\n  mute 2, 1", "i2 0.5 0.1\n", "Instrument 2 muted", 0},
        {"maxalloc 2, 2", "i2 0.5 1\ni2 0.5 1\ni2 0.5 1\n", "exceeds instr maxalloc", 1},
        {"maxalloc 2, 2\n  maxalloc 2, 0", "i2 0.5 1\ni2 0.5 1\ni2 0.5 1\n", "exceeds instr maxalloc", 0},
        {"cpuprc 2, 60", "i2 0.5 1\ni2 0.5 1\n", "exceeds 100% of cpu time", 1},
    };
    for (const Case &c : cases) {
        std::string orc = std::string("instr 1\n  ") + c.setup + "\nendin\ninstr 2\nendin\n";
        std::string score = std::string("i1 0 0.1\n") + c.score + "e\n";
        Performance run(orc, score.c_str(), {"-m7"});
        ASSERT_EQ(0, run.compileResult) << run.messages;
        EXPECT_EQ(c.refused, run.count(c.refusal)) << c.setup << "\n" << run.messages;
    }
}

TEST(InstrumentControl, PfieldsByIndex)
{
    // The notes carry five p-fields, so indexes 9 and 1999 lie past the end and read as 0. At
    // k-rate, index 5 must match p5 and 5 + 4 = 9 must again give 0.
    Performance run(R"(
instr 1
  i4 = p(4)
  i0 = p(0)
  ibig = p(1999)
  ipast = p(9)
  print i4, i0, ibig, ipast
  kidx init 5
  k5 = p(kidx)
  kpast = p(kidx + 4)
  if (k5 != p5 || kpast != 0) then
    printks "wrong k p-field\n", 0
  endif
endin
)", "i1 0 0.1 7 8\ni1 0.05 0.1 9 10\ne\n");
    ASSERT_EQ(0, run.compileResult) << run.messages;
    EXPECT_NE(std::string::npos, run.messages.find("i4 = 7.000  i0 = 0.000  ibig = 0.000  ipast = 0.000"))
        << run.messages;
    // The second note overlaps the first yet prints 9, its own fourth field, so the lookup follows
    // the note and not the instrument.
    EXPECT_NE(std::string::npos, run.messages.find("i4 = 9.000"));
    EXPECT_EQ(0u, run.count("wrong k p-field"));
}

}  // namespace
