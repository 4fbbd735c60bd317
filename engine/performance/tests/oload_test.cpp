// Template loading: rates, the global pool, argument offsets, string
// constants, pset data and the init pass of instrument 0.
#include "engine/performance/tests/load_fixture.h"

#include <cstring>

namespace {

using perf_test::Engine;

// Compiles small orchestras, changes engine fields between compile and load where a case needs it,
// and checks what oload settles or refuses. Rates, overrides and the string length are set in that
// gap because oload is what turns them into sizes. Successful loads are checked through derived
// rates, argument addresses and template data, failed ones through the result, the message and,
// for bad rates, the absence of new storage. The orchestra here uses one global and one local
// audio variable, whose sizes depend on ksmps.
const char *const kAudioOrc = R"(
instr 1
 gaOut tsig 1
 aLocal tsig 2
endin
)";

struct RateCase {
    const char *name;
    float headerSr, headerKr, headerKsmps;  // -1: as compiled
    float srOverride, krOverride;           // 0: none
    int ksmps;                              // expected, when loaded
    const char *error;                      // expected message, or null
};

// Carries the parameter only; each case builds its own Engine in the test body.
class Rates : public ::testing::TestWithParam<RateCase> {};

TEST_P(Rates, AreSettledOrRefusedBeforeAnythingIsSized)
{
    const RateCase &c = GetParam();
    Engine e;
    ASSERT_EQ(e.compile(kAudioOrc), 0) << e.messages;
    QUAREL *q = e.q;
    // headerSr alone decides whether the three header values are replaced, so a row gives either
    // all of them or none.
    if (c.headerSr >= 0) {
        q->orcSr = c.headerSr;
        q->orcKr = c.headerKr;
        q->orcKsmps = c.headerKsmps;
    }
    q->engineOptions.srOverride = c.srOverride;
    q->engineOptions.krOverride = c.krOverride;
    // Kept to show later that a refused load left the compiled pool in place.
    MYFLT *compiledPool = q->constantPool;
    int result = e.load();
    if (c.error) {
        EXPECT_EQ(result, -1);
        EXPECT_NE(e.messages.find(c.error), std::string::npos) << e.messages;
        // Nothing was laid out with the bad rates.
        EXPECT_EQ(q->constantPool, compiledPool);
        EXPECT_EQ(q->spout, nullptr);
        EXPECT_EQ(e.instr(1)->localsSize, 0);
    } else {
        ASSERT_EQ(result, 0) << e.messages;
        EXPECT_EQ(q->ksmps, c.ksmps);
        EXPECT_EQ(q->nspout, c.ksmps * q->nchnls);
        // The rates must agree with each other however they came about, from header or override.
        EXPECT_FLOAT_EQ(q->kr * q->ksmps, q->sr);
        EXPECT_FLOAT_EQ(q->globalKr, q->kr);
        EXPECT_FLOAT_EQ(q->ksmpsReciprocal, 1.0f / c.ksmps);
        EXPECT_FLOAT_EQ(q->maxLenByKr, 16777216.0f / q->kr);
    }
}

// The ksmps of an override is sr / kr: 48000 / 480 is 100, while 44100 / 4000 is 11.025 and
// refused as not whole. Two negative rates divide to a valid 10, so the sample rate needs a check
// of its own. In the last row 4000 * 10 is 40000, not 44100.
INSTANTIATE_TEST_SUITE_P(
    Load, Rates,
    ::testing::Values(
        RateCase{"defaults", -1, -1, -1, 0, 0, 10, nullptr},
        RateCase{"override", -1, -1, -1, 48000, 480, 100, nullptr},
        RateCase{"negativeKr", -1, -1, -1, 44100, -441, 0,
                 "sr = 44100, kr = -441, ksmps = -100\nerror: invalid ksmps value"},
        RateCase{"fractionalOverride", -1, -1, -1, 44100, 4000, 0, "invalid ksmps value"},
        RateCase{"negativeRates", -1, -1, -1, -44100, -4410, 0, "invalid sample rate"},
        RateCase{"fractionalHeader", 44100, 4244.465f, 10.4f, 0, 0, 0, "invalid ksmps value"},
        RateCase{"zeroKr", 44100, 0, 10, 0, 0, 0, "invalid control rate"},
        RateCase{"inconsistent", 44100, 4000, 10, 0, 0, 0, "inconsistent sr, kr, ksmps"}),
    [](const auto &info) { return std::string(info.param.name); });

// The frames of one period on every channel are counted in an int: a ksmps
// that would make them more is refused before anything is sized.
TEST(Load, PeriodOfEveryChannelFitsACount)
{
    // The first pass has three outputs and one input, the second one output and three inputs, so
    // each side is shown to be limited by itself.
    for (int inputs : {0, 3}) {
        SCOPED_TRACE(inputs);
        Engine e;
        std::string header = "nchnls = " + std::string(inputs ? "1" : "3") +
                             "\nnchnls_i = " + std::to_string(inputs ? inputs : 1) + "\n";
        ASSERT_EQ(e.compile(header + kAudioOrc), 0) << e.messages;
        // Written as sr = kr * ksmps with kr 1, so the rates agree and the channel check is the
        // one that refuses. 8e8 frames fit an int, but three channels make 2.4e9, above
        // 2147483647.
        e.q->orcSr = 8.0e8f;
        e.q->orcKr = 1;
        e.q->orcKsmps = 8.0e8f;
        EXPECT_EQ(e.load(), -1);
        EXPECT_NE(e.messages.find("invalid number of channels"), std::string::npos) << e.messages;
        EXPECT_EQ(e.q->spout, nullptr);
    }
}

TEST(Load, OverrideIsAnnouncedWithoutDebug)
{
    Engine e;
    ASSERT_EQ(e.compile("sr = 22050\nkr = 2205\nksmps = 10\n" + std::string(kAudioOrc)), 0)
        << e.messages;
    e.q->engineOptions.srOverride = 48000;
    e.q->engineOptions.krOverride = 480;
    ASSERT_EQ(e.load(), 0) << e.messages;
    EXPECT_NE(e.messages.find("sample rate overrides: esr = 48000.0000, ekr = 480.0000, "
                              "ksmps = 100\n"),
              std::string::npos)
        << e.messages;
    EXPECT_FLOAT_EQ(e.q->sr, 48000);
}

TEST(Load, LaysOutVariablesWithoutOverlap)
{
    Engine e;
    ASSERT_EQ(e.compile(R"(
nchnls = 2
instr 1
 gaA tsig 1
 gaB tsig 2
 aL tsig 3
 aM tsig 4
 SL tsets "x"
 SM tsets "y"
 gSG tsets "z"
 targs gaA, gaB, aL, aM, SL, SM, "\101\n", p4
endin
)"),
              0)
        << e.messages;
    QUAREL *q = e.q;
    // An odd length on purpose: loading rounds 255 up to 256 bytes, which is 64 words of four
    // bytes.
    q->strVarMaxLen = 255;
    ASSERT_EQ(e.load(), 0) << e.messages;
    EXPECT_EQ(q->strVarMaxLen, 256);
    EXPECT_EQ(q->stringVarWords, 64);

    // The header values open the fixed globals.
    const MYFLT *header = q->constantPool + q->poolConstantCount;
    // In order: sr, kr, ksmps, output channels, input channels and full scale. Just nchnls was
    // written as 2, and the input count follows it.
    EXPECT_EQ(std::vector<MYFLT>(header, header + 6),
              (std::vector<MYFLT>{44100, 4410, 10, 2, 2, 32768}));

    // Allocates an instance without starting a note; it is then found on the template's free list.
    auto *ip = [&] {
        instance_alloc(q, 1);
        return e.instr(1)->freeInstances;
    }();
    // Run the instrument's init pass to see its argument pointers.
    q->currentInitOpcode = chain_head(ip);
    // Steps before it calls, because chain_head gives the block in front of the first opcode. The
    // targs at the end of the instrument records the pointers.
    while ((q->currentInitOpcode = q->currentInitOpcode->nextInit) != nullptr)
        q->currentInitOpcode->iopadr(q, q->currentInitOpcode);
    const std::vector<MYFLT *> &a = e.recordedArgs;
    ASSERT_EQ(a.size(), 8u);
    int ksmps = q->ksmps;
    EXPECT_EQ(a[1] - a[0], ksmps);                 // global audio, ksmps apart
    EXPECT_EQ(a[3] - a[2], ksmps);                 // local audio
    EXPECT_EQ(a[5] - a[4], q->stringVarWords);     // local strings
    // A p-field argument points into the instance itself, not at a copy.
    EXPECT_EQ(a[7], pfield(ip, 4));
    EXPECT_GT(a[2], pfield(ip, 4));                // locals follow the p-fields
    const char *text = reinterpret_cast<const char *>(a[6]);
    // Compares three characters so that the closing zero is checked too: the octal escape \101 is
    // A, then the newline.
    EXPECT_EQ(std::string(text, 3), std::string("A\n\0", 3));
    EXPECT_STREQ(reinterpret_cast<const char *>(a[4]), "x");
    EXPECT_STREQ(reinterpret_cast<const char *>(a[5]), "y");

    // Locals end before the first opcode block; globals lie in the pool.
    auto *firstBlock = reinterpret_cast<MYFLT *>(ip->nextPerf);
    EXPECT_LE(a[5] + q->stringVarWords, firstBlock);
    // The six header values take offsets 0 to 5 behind the constants, so variables must start
    // beyond offset 5.
    EXPECT_GT(a[0], q->constantPool + q->poolConstantCount + 5);
    EXPECT_LT(a[1] + ksmps, reinterpret_cast<const MYFLT *>(text));
}

TEST(Load, PsetDataAndInstrumentNumbers)
{
    Engine e;
    e.start(R"(
instr 3, 7
 pset 3, 0, 2
 i1 tset p4
endin
instr 5, 2, lead
endin
)");
    InstrumentTemplate *tp = e.instr(3);
    ASSERT_EQ(tp, e.instr(7));
    // The list ends with -1, which is why three entries are compared for two numbers.
    EXPECT_EQ(std::vector<int>(tp->instrumentNumbers, tp->instrumentNumbers + 3),
              (std::vector<int>{3, 7, -1}));
    // Numbers of templates that interleave, each list ascending.
    InstrumentTemplate *other = e.instr(2);
    // The name lead was given 1, the lowest number not taken by 2, 3, 5 or 7, and the list is
    // sorted although the source says 5, 2, lead.
    ASSERT_EQ(other, e.instr(5));
    EXPECT_EQ(std::vector<int>(other->instrumentNumbers, other->instrumentNumbers + 4),
              (std::vector<int>{1, 2, 5, -1}));
    // Using p4 makes pmax 4, while pset supplies three values. The missing fourth is filled with 0
    // and the mismatch is reported.
    ASSERT_EQ(tp->pmax, 4);
    ASSERT_NE(tp->psetData, nullptr);
    EXPECT_EQ(std::vector<MYFLT>(tp->psetData, tp->psetData + 4),
              (std::vector<MYFLT>{3, 0, 2, 0}));
    EXPECT_NE(e.messages.find("PSET: isno=3, pmax=4\n"), std::string::npos) << e.messages;
    EXPECT_NE(e.messages.find("i3 pset args != pmax"), std::string::npos);
}

TEST(Load, EndsWithTheHeaderInitPass)
{
    Engine ok;
    ok.start("i0 tset 5\ninstr 1\n i1 tset 1\nendin\n");
    // One call and not two: the header's tset runs during the load, that of instrument 1 waits for
    // a note.
    ASSERT_EQ(ok.calls.size(), 1u);
    EXPECT_EQ(ok.calls[0].what, "tset");
    EXPECT_EQ(ok.calls[0].insno, 0);
    // Instrument 0 is active but never performs.
    EXPECT_EQ(ok.instr(0)->activeCount, 1);
    EXPECT_TRUE(ok.active().empty());

    Engine bad;
    // The compile succeeds, since terr fails when it runs; the error appears in the load's init
    // pass and makes the load fail.
    ASSERT_EQ(bad.compile("terr 2\ninstr 1\n i1 tset 1\nendin\n"), 0) << bad.messages;
    EXPECT_EQ(bad.load(), -1);
    EXPECT_NE(bad.messages.find("INIT ERROR in instr 0: bad value 2\n"), std::string::npos)
        << bad.messages;
    EXPECT_NE(bad.messages.find("header init errors"), std::string::npos);
}

}  // namespace
