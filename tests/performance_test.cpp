// Notes over time, heard in the output: ties, turnoff, releases, user-defined
// opcodes with their own control period, events from the host and from
// line-event files, and instances that end each other within one period.
#include "e2e_support.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

using e2e::Engine;
using e2e::RunResult;
using e2e::runHost;
using e2e::TempDir;

// Every instrument adds its p4 to the output while it plays.
const std::string kLevelOrc = std::string(e2e::kSmallRates) +
                              "instr 1\n  a1 = p4\n  out a1\nendin\n"
                              "instr 2\n  a1 = p4\n  out a1\nendin\n";

// Output level over [from, to) samples: one value, or a failure naming the
// first sample that differs.
struct Span {
    size_t from, to;
    float value;
};

void expectSpans(const std::vector<float> &out, const std::vector<Span> &spans, const std::string &log)
{
    for (const Span &s : spans) {
        ASSERT_LE(s.to, out.size()) << log;
        for (size_t i = s.from; i < s.to; i++)
            ASSERT_FLOAT_EQ(out[i], s.value) << "sample " << i << "\n" << log;
    }
}

// Held notes, ties and negative p1: a tied note reuses the held instance
// (the levels never add up), and "i -p1" ends a held note.
TEST(Notes, TiesHeldNotesAndNegativeP1)
{
    struct Case {
        const char *score;
        size_t length;
        std::vector<Span> spans;
    };
    const Case cases[] = {
        // Held, then tied: one instance with the second note's p4, ending
        // with the tie's duration.
        {"i 1.1 0 -1 0.25\ni 1.1 0.3 0.2 0.5\ne\n", 500, {{0, 300, 0.25}, {300, 500, 0.5}}},
        // Different p1: a second instance that adds; the held note goes on
        // until "i -1.1" ends it.
        {"i 1.1 0 -1 0.25\ni 1.2 0.2 0.2 0.5\ni -1.1 0.3 0\nf 0 0.6\ne\n", 600,
         {{0, 200, 0.25}, {200, 300, 0.75}, {300, 400, 0.5}, {400, 600, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.score);
        Engine e;
        ASSERT_EQ(e.compile(kLevelOrc, c.score), 0) << e.messages();
        std::vector<float> out = e.performAll();
        EXPECT_EQ(out.size(), c.length);
        expectSpans(out, c.spans, e.messages());
    }
}

// turnoff ends the note itself; turnoff2 ends other instances, here the
// ones that follow the caller in the active list within the same period:
// the loop must go on with the instance after them.
TEST(Notes, TurnoffWithinThePeriod)
{
    std::string orc = std::string(e2e::kSmallRates) +
                      "instr 1\n"
                      "  a1 = p4\n  out a1\n"
                      "  ktime timeinsts\n"
                      "  if ktime >= 0.2 then\n    turnoff\n  endif\n"
                      "endin\n"
                      "instr 2\n"
                      "  ktime timeinsts\n"
                      "  if ktime >= 0.3 then\n    turnoff2 3, 0, 0\n  endif\n"
                      "endin\n"
                      "instr 3\n  a1 = p4\n  out a1\nendin\n"
                      "instr 4\n  a1 = p4\n  out a1\nendin\n";
    Engine e;
    ASSERT_EQ(e.compile(orc, "i 1 0 1 0.5\ni 2 0 1\ni 3 0 1 0.25\ni 3 0 1 0.125\ni 4 0 1 0.0625\ne\n"), 0)
        << e.messages();
    std::vector<float> out = e.performAll();
    ASSERT_EQ(out.size(), 1000u) << e.messages();
    // instr 1 sounds in the period where it turns itself off (at 0.2 s) and
    // not after; instr 2 ends both instr 3 notes at 0.3 s before they run.
    expectSpans(out, {{0, 210, 0.9375f}, {210, 300, 0.4375f}, {300, 1000, 0.0625f}}, e.messages());
}

// Releases lengthen a note: a test opcode asks for 20 periods of release
// and reports the release flag, which the instrument turns into a level.
struct ReleaseProbe {
    OpcodeInstanceHeader h;
    MYFLT *flag;
};

int releaseProbeInit(QUAREL *, void *data)
{
    quarelSetReleaseLength(data, 20);
    return 0;
}

int releaseProbePerf(QUAREL *, void *data)
{
    *static_cast<ReleaseProbe *>(data)->flag = static_cast<MYFLT>(quarelGetReleaseFlag(data));
    return 0;
}

TEST(Notes, ReleaseLengthensTheNote)
{
    std::string orc = std::string(e2e::kSmallRates) +
                      "instr 1\n  krel e2erelease\n  a1 = 0.25 + krel * 0.5\n  out a1\nendin\n";
    struct Case {
        const char *score;
        std::vector<Span> spans;
    };
    const Case cases[] = {
        // Timed note: 0.5 s, then 20 periods releasing.
        {"i 1 0 0.5\ne\n", {{0, 500, 0.25}, {500, 700, 0.75}}},
        // Held note ended by negative p1: the release starts there.
        {"i 1.5 0 -1\ni -1.5 0.3 0\ne\n", {{0, 300, 0.25}, {300, 500, 0.75}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.score);
        Engine e;
        // Pre-compiled first, so the compile keeps the registered opcode.
        ASSERT_EQ(quarelPreCompile(e.q()), 0);
        ASSERT_EQ(quarelAppendOpcode(e.q(), "e2erelease", sizeof(ReleaseProbe), 3, "k", "",
                                     releaseProbeInit, releaseProbePerf, nullptr),
                  0);
        ASSERT_EQ(e.compile(orc, c.score), 0) << e.messages();
        std::vector<float> out = e.performAll();
        expectSpans(out, c.spans, e.messages());
        EXPECT_EQ(out.size(), c.spans.back().to) << e.messages();
    }
}

// A user-defined opcode with a local ksmps of 1 runs its body once per
// sample; one given a local ksmps as its extra argument runs that often.
TEST(UserOpcodes, LocalKsmps)
{
    std::string orc = std::string(e2e::kSmallRates) +
                      "opcode PerSample, a, 0\n"
                      "  setksmps 1\n"
                      "  kn init 0\n"
                      "  kn = kn + 1\n"
                      "  aout = kn\n"
                      "  xout aout\n"
                      "endop\n"
                      "opcode Count, k, 0\n"
                      "  kn init 0\n"
                      "  kn = kn + 1\n"
                      "  xout kn\n"
                      "endop\n"
                      "instr 1\n  a1 PerSample\n  out a1\nendin\n"
                      "instr 2\n  kc Count 2\n  a1 = kc\n  out a1\nendin\n"
                      "instr 3\n  kc Count\n  a1 = kc\n  out a1\nendin\n";
    struct Case {
        const char *score;
        float (*expected)(size_t sample);
    };
    const Case cases[] = {
        {"i 1 0 0.1\ne\n", [](size_t i) { return static_cast<float>(i + 1); }},
        // Five body periods of 2 samples in each period of 10.
        {"i 2 0 0.1\ne\n", [](size_t i) { return static_cast<float>(5 * (i / 10 + 1)); }},
        {"i 3 0 0.1\ne\n", [](size_t i) { return static_cast<float>(i / 10 + 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.score);
        Engine e;
        ASSERT_EQ(e.compile(orc, c.score), 0) << e.messages();
        std::vector<float> out = e.performAll();
        ASSERT_EQ(out.size(), 100u) << e.messages();
        for (size_t i = 0; i < out.size(); i++)
            ASSERT_EQ(out[i], c.expected(i)) << "sample " << i << "\n" << e.messages();
    }
}

TEST(UserOpcodes, InvalidLocalKsmpsIsAnInitError)
{
    Engine e;
    std::string orc = std::string(e2e::kSmallRates) +
                      "opcode Count, k, 0\n  kn init 0\n  kn = kn + 1\n  xout kn\nendop\n"
                      "instr 1\n  kc Count 3\n  a1 = kc\n  out a1\nendin\n";
    ASSERT_EQ(e.compile(orc, "i 1 0 0.1\ne\n"), 0) << e.messages();
    std::vector<float> out = e.performAll();
    EXPECT_EQ(e.count("INIT ERROR in instr 1"), 1u) << e.messages();
    EXPECT_EQ(e.count("Count: invalid local ksmps value: 3"), 1u) << e.messages();
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
}

// Spectral streams go in and out of a user-defined opcode: the call sounds
// as the same chain written in the instrument.
TEST(UserOpcodes, SpectralArgumentsPassThrough)
{
    const std::string rates = "sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n";
    const std::string chain = "  a1 oscili 0.3, 440, 1\n  f1 pvsanal a1, 256, 64, 256, 1\n";
    const std::string inline_orc =
        rates + "instr 1\n" + chain + "  f2 pvscale f1, 1.5\n  a2 pvsynth f2\n  out a2\nendin\n";
    const std::string udo_orc = rates +
                                "opcode Shift, f, fk\n  fsrc, kratio xin\n"
                                "  fres pvscale fsrc, kratio\n  xout fres\nendop\n"
                                "instr 1\n" + chain + "  f2 Shift f1, 1.5\n  a2 pvsynth f2\n  out a2\nendin\n";
    const char *sco = "f1 0 1024 10 1\ni1 0 0.2\ne\n";
    std::vector<float> expected, got;
    {
        Engine e;
        ASSERT_EQ(e.compile(inline_orc, sco), 0) << e.messages();
        expected = e.performAll();
    }
    Engine e;
    ASSERT_EQ(e.compile(udo_orc, sco), 0) << e.messages();
    got = e.performAll();
    ASSERT_EQ(got.size(), expected.size());
    float peak = 0;
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i], expected[i]) << "sample " << i;
        peak = std::max(peak, std::fabs(got[i]));
    }
    EXPECT_GT(peak, 0.05f);
}

// A body that works only at init still delivers its control results,
// every period: constants, and i-time values given to k outputs; k values
// pass at init too.
TEST(UserOpcodes, InitOnlyBodiesDeliverControlOutputs)
{
    struct Case {
        const char *opcode, *call;
        float expected;
    };
    const Case cases[] = {
        {"opcode Op, kk, 0\n  xout 3, 4\nendop\n", "  kx, ky Op\n  a1 = kx * ky\n", 12.0f},
        {"opcode Op, k, i\n  ival xin\n  xout ival / 2\nendop\n", "  kx Op 5\n  a1 = kx\n", 2.5f},
        // With a local ksmps the body runs as before.
        {"opcode Op, k, i\n  setksmps 2\n  ival xin\n  xout ival * 2\nendop\n", "  kx Op 5\n  a1 = kx\n", 10.0f},
        // k values as they stand at init: in the body's init pass, and in
        // the caller's statements after the call.
        {"opcode Op, k, k\n  kin xin\n  iv = i(kin)\n  xout iv + 1\nendop\n", "  kx Op 5\n  a1 = kx\n", 6.0f},
        {"opcode Op, k, 0\n  xout 7\nendop\n", "  kx Op\n  iv = i(kx)\n  a1 = iv\n", 7.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcode);
        const std::string orc =
            std::string(e2e::kSmallRates) + c.opcode + "instr 1\n" + c.call + "  out a1\nendin\n";
        Engine e;
        ASSERT_EQ(e.compile(orc, "i1 0 0.1\ne\n"), 0) << e.messages();
        std::vector<float> out = e.performAll();
        ASSERT_EQ(out.size(), 100u) << e.messages();
        for (size_t i = 0; i < out.size(); i++)
            ASSERT_EQ(out[i], c.expected) << "sample " << i << "\n" << e.messages();
    }
}

// Where the opcode declares an audio or spectral argument, xin's output and
// xout's input must be of that kind: anything else is a located syntax error
// (the call would move a vector or a stream record through a scalar).
TEST(UserOpcodes, XinAndXoutTakeTheDeclaredKinds)
{
    struct Case {
        const char *opcode, *call, *said;
    };
    const Case cases[] = {
        {"opcode Op, 0, f\n  kx xin\nendop\n", "  Op f1\n", "output arg 'kx' illegal type (for opcode xin)"},
        {"opcode Op, 0, a\n  kx xin\nendop\n", "  Op a1\n", "output arg 'kx' illegal type (for opcode xin)"},
        {"opcode Op, f, 0\n  kx = 1\n  xout kx\nendop\n", "  f2 Op\n", "input arg 1 'kx' of type k not allowed when expecting f (for opcode xout)"},
        {"opcode Op, a, 0\n  kx = 1\n  xout kx\nendop\n", "  a2 Op\n", "input arg 1 'kx' of type k not allowed when expecting a (for opcode xout)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcode);
        const std::string orc = std::string(e2e::kSmallRates) + c.opcode +
                                "instr 1\n  a1 oscili 0.3, 44, 1\n  f1 pvsanal a1, 64, 16, 64, 1\n" +
                                c.call + "endin\n";
        Engine e;
        EXPECT_NE(e.compile(orc, "f1 0 1024 10 1\ni1 0 0.1\ne\n"), 0);
        EXPECT_EQ(e.count(c.said), 1u) << e.messages();
    }
}

// quarelScoreEvent starts notes counted from the current time, also while
// the performance runs on the dummy score.
TEST(HostEvents, ScoreEventStartsNotes)
{
    Engine e;
    ASSERT_EQ(e.compile(kLevelOrc, nullptr), 0) << e.messages();
    const MYFLT first[] = {1, 0.1f, 0.2f, 0.25f};
    ASSERT_EQ(quarelScoreEvent(e.q(), 'i', first, 4), 0);
    std::vector<float> out;
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(e.period(out), 0);
    const MYFLT second[] = {2, 0, 0.1f, 0.5f};
    ASSERT_EQ(quarelScoreEvent(e.q(), 'i', second, 4), 0);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(e.period(out), 0);
    expectSpans(out, {{0, 100, 0}, {100, 300, 0.25f}, {300, 400, 0}, {400, 500, 0.5f}, {500, 600, 0}},
                e.messages());
}

TEST(HostEvents, ScoreEventRefusesMorePfieldsThanAnEventHolds)
{
    Engine e;
    ASSERT_EQ(e.compile(kLevelOrc, nullptr), 0) << e.messages();
    std::vector<MYFLT> many(5000, 0.0f);
    many[0] = 1;
    many[2] = 0.1f;
    EXPECT_NE(quarelScoreEvent(e.q(), 'i', many.data(), static_cast<int>(many.size())), 0);
    std::vector<float> out;
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(e.period(out), 0) << e.messages();
}

// Line events from a file named with -L: the good lines play at their
// times from the start, the bad ones are reported and dropped.
TEST(LineEvents, FromAFile)
{
    TempDir dir;
    e2e::writeFile(dir.file("l.orc"), kLevelOrc);
    e2e::writeFile(dir.file("l.sco"), "f 0 1\ne\n");
    e2e::writeFile(dir.file("events.txt"),
                   "i 1 0.2 0.3 0.25\n"
                   "x 1 2 3\n"
                   "i 2 -1 1 0.5\n"
                   "i . 0.6 0.2 .\n"
                   "i2 0.7 0.1 0.125\n");
    RunResult r = runHost({"-d", "-W", "-f", "-L", "events.txt", "-o", "l.wav", "l.orc", "l.sco"}, dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("unknown opcode x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-L with negative p2 illegal"), std::string::npos) << r.err;
    e2e::Sound s = e2e::readSound(dir.file("l.wav"));
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.info.frames, 1000);
    std::vector<float> out(s.samples.begin(), s.samples.end());
    expectSpans(out,
                {{0, 200, 0}, {200, 500, 0.25f}, {500, 600, 0}, {600, 700, 0.25f}, {700, 800, 0.375f},
                 {800, 1000, 0}},
                r.err);
}

}  // namespace

namespace {

// Init and performance errors name the instrument and the statement; the
// failed note never sounds, the aborted one stops at once, and the rest of
// the performance goes on.
TEST(ErrorReports, InitAndPerformanceErrors)
{
    std::string orc = std::string(e2e::kSmallRates) +
                      "instr 1\n  a1 oscil 0.5, 10, 99\n  out a1\nendin\n"
                      "instr 2\n"
                      "  ktime timeinsts\n"
                      "  kt = (ktime >= 0.1 ? 77 : 1)\n"
                      "  k1 tablekt 0, kt\n"
                      "  a1 = 0.25\n  out a1\n"
                      "endin\n"
                      "instr 3\n  a1 = 0.125\n  out a1\nendin\n";
    Engine e;
    ASSERT_EQ(e.compile(orc, "f 1 0 16 10 1\ni 1 0 0.3\ni 2 0 0.3\ni 3 0 0.3\ne\n"), 0) << e.messages();
    std::vector<float> out = e.performAll();
    ASSERT_EQ(out.size(), 300u) << e.messages();
    EXPECT_EQ(e.count("INIT ERROR in instr 1: "), 1u) << e.messages();
    EXPECT_EQ(e.count("Invalid ftable no. 99"), 1u) << e.messages();
    EXPECT_EQ(e.count("oscil"), 1u) << e.messages();
    EXPECT_EQ(e.count("PERF ERROR in instr 2: "), 1u) << e.messages();
    EXPECT_EQ(e.count("Invalid ftable no. 77"), 1u) << e.messages();
    EXPECT_EQ(e.count("   note aborted\n"), 1u) << e.messages();
    expectSpans(out, {{0, 100, 0.375f}, {100, 300, 0.125f}}, e.messages());
}

// Line events handed over by the host: parsed at the next period, timed
// from then; a text without its final newline is still one line.
TEST(HostEvents, InputMessageQueuesLineEvents)
{
    Engine e;
    ASSERT_EQ(e.compile(kLevelOrc, nullptr), 0) << e.messages();
    std::vector<float> out;
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(e.period(out), 0);
    quarelInputMessage(e.q(), "i 1 0 0.1 0.25\ni 2 0.05 0.1 0.5");
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(e.period(out), 0);
    expectSpans(out, {{0, 100, 0}, {100, 150, 0.25f}, {150, 200, 0.75f}, {200, 250, 0.5f}, {250, 400, 0}},
                e.messages());
}

// The message buffer keeps messages of any length without ending the
// process, and hands them back in order.
TEST(HostEvents, MessageBufferKeepsLongMessages)
{
    QUAREL *q = quarelCreate(nullptr);
    quarelEnableMessageBuffer(q, 0);
    std::string longText(20000, 'x');
    quarelMessage(q, "%s\n", longText.c_str());
    quarelMessage(q, "short\n");
    ASSERT_GE(quarelGetMessageCnt(q), 2);
    std::string first = quarelGetFirstMessage(q);
    EXPECT_EQ(first.substr(0, 100), longText.substr(0, 100));
    quarelPopFirstMessage(q);
    int left = quarelGetMessageCnt(q);
    std::string rest;
    for (; left > 0; left--) {
        rest += quarelGetFirstMessage(q);
        quarelPopFirstMessage(q);
    }
    EXPECT_NE(rest.find("short\n"), std::string::npos) << rest;
    quarelDestroyMessageBuffer(q);
    quarelDestroy(q);
}

}  // namespace

// Hosts may run one engine per thread: orchestras compiled at the same time,
// by either compiler, each get their own instruments and render as they
// would alone.
TEST(EngineThreads, ConcurrentCompilesInSeveralEngines)
{
    constexpr int kEngines = 6;
    std::vector<std::string> logs(kEngines);
    std::vector<int> results(kEngines, -1);
    std::vector<std::vector<float>> outs(kEngines);
    std::vector<std::thread> threads;
    for (int e = 0; e < kEngines; e++)
        threads.emplace_back([&, e] {
            Engine engine;
            const std::string orc = std::string(e2e::kSmallRates) +
                                    "instr 1\n  k1 linseg 0, p3, p4\n  a1 oscili k1, 440, 1\n"
                                    "  a2 tone a1, 1000\n  out a2\nendin\n";
            const std::string sco = "f1 0 1024 10 1\ni1 0 0.05 " + std::to_string(e + 1) + "\ne\n";
            // Both orchestra compilers at once.
            std::vector<std::string> options = {"-n", "-d"};
            if (e % 2)
                options.push_back("--old-parser");
            for (int round = 0; round < 4 && results[e] <= 0; round++) {
                results[e] = engine.compile(orc, sco.c_str(), options);
                if (results[e] != 0)
                    break;
                outs[e] = engine.performAll();
                quarelReset(engine.q());
            }
            logs[e] = engine.messages();
        });
    for (std::thread &t : threads)
        t.join();
    for (int e = 0; e < kEngines; e++) {
        ASSERT_EQ(results[e], 0) << logs[e];
        ASSERT_FALSE(outs[e].empty()) << logs[e];
        // The level is p4, so engine e's output is (e + 1) times engine 0's.
        for (size_t i = 0; i < outs[e].size(); i++)
            ASSERT_NEAR(outs[e][i], (e + 1) * outs[0][i], 1e-4f * (e + 1)) << "engine " << e;
    }
}

// A table replaced at another length (or deleted) while a note reads it:
// the note goes on with the table it looked up, so it sounds as though
// nothing happened, and no freed memory is read.
TEST(Tables, ReplacedWhilePlayingStaysWithItsNotes)
{
    const std::string orc = std::string(e2e::kSmallRates) +
                            "instr 1\n  a1 oscili 0.5, 30, 1\n  out a1\nendin\n"
                            "instr 2\n  i1 ftgen 1, 0, 4096, 10, 0, 1\nendin\n"
                            "instr 3\n  ftfree 1, 0\nendin\n";
    const char *plain = "f1 0 1024 10 1\ni1 0 0.5\ne\n";
    const char *replaced = "f1 0 1024 10 1\ni1 0 0.5\ni2 0.1 0.01\ne\n";
    const char *deleted = "f1 0 1024 10 1\ni1 0 0.5\ni3 0.1 0.01\ne\n";
    std::vector<float> expected;
    {
        Engine engine;
        ASSERT_EQ(engine.compile(orc, plain), 0) << engine.messages();
        expected = engine.performAll();
    }
    ASSERT_FALSE(expected.empty());
    for (const char *sco : {replaced, deleted}) {
        Engine engine;
        ASSERT_EQ(engine.compile(orc, sco), 0) << engine.messages();
        std::vector<float> out = engine.performAll();
        ASSERT_EQ(out.size(), expected.size()) << engine.messages();
        for (size_t i = 0; i < out.size(); i++)
            ASSERT_FLOAT_EQ(out[i], expected[i]) << "sample " << i << "\n" << sco;
    }
}
