// The control-period loop and the perform calls.
#include "perform_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using perf_run::Perf;

namespace {

using Periods = std::vector<int64_t>;
using Instruments = std::vector<int>;

const char *kRecorders = "instr 1\ntrec\nendin\ninstr 2\ntrec\nendin\ninstr 3\ntrec\nendin\n";

}  // namespace

TEST(Perform, FastForwardedPeriodsMoveTheClocksOnly)
{
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "i1 0 1\n"), 0) << r.messages;
    ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    r.q->advanceCount = 3;
    EXPECT_EQ(quarelPerformKsmps(r.q), 0) << r.messages;
    // Three skipped periods do not count: the call performs the fourth.
    EXPECT_EQ(r.q->globalKcounter, 5);
    EXPECT_EQ(r.q->currentTimeSamples, 50);
    EXPECT_EQ(r.periods_of(1), Periods({1, 5}));
    EXPECT_EQ(r.q->advanceCount, 0);
}

TEST(Perform, APeriodWithoutNotesStillOutputsSilence)
{
    Perf r;
    ASSERT_EQ(r.compile("instr 1\ntout 7\nendin\n", "i1 0 0.001\nf0 1\n"), 0) << r.messages;
    ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    EXPECT_EQ(r.q->spout[0], 7.0f);  // written by the note: not cleared
    while (r.q->activeAnchor->nxtact)
        ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    std::memset(r.q->spout, 0x7f, sizeof(MYFLT) * static_cast<size_t>(r.q->nspout));
    int64_t before = r.q->currentTimeSamples;
    ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    EXPECT_EQ(r.q->currentTimeSamples, before + 10);
    for (int i = 0; i < r.q->nspout; i++)
        EXPECT_EQ(r.q->spout[i], 0.0f) << i;
}

// The walk over the active list survives notes ending during it.
TEST(Perform, NotesEndingDuringThePeriodDoNotDerailTheWalk)
{
    struct Case {
        const char *first;  // instrument 1's statement
        Instruments period3;
        Periods second;     // periods instrument 2 performed
    } cases[] = {
        // ends itself: the note after it still performs
        {"tend 3, 0", {1, 2, 3}, {1, 2, 3, 4, 5}},
        // ends the note after it
        {"tkill 2, 3", {1, 3}, {1, 2}},
        // ends itself and the note after it
        {"tend 3, 1", {1, 3}, {1, 2}},
    };
    for (const Case &c : cases) {
        Perf r;
        std::string orc = std::string("instr 1\ntrec\n") + c.first +
                          "\nendin\ninstr 2\ntrec\nendin\ninstr 3\ntrec\nendin\n";
        ASSERT_EQ(r.compile(orc, "i1 0 1\ni2 0 1\ni3 0 1\n"), 0) << r.messages;
        for (int k = 0; k < 5; k++)
            ASSERT_EQ(quarelPerformKsmps(r.q), 0) << r.messages;
        EXPECT_EQ(r.performed_in(3), c.period3) << c.first;
        EXPECT_EQ(r.periods_of(2), c.second) << c.first;
        EXPECT_EQ(r.performed_in(4).back(), 3) << c.first;
    }
}

// A bank of instances too large for the cache, at a period long enough for
// the walk to prefetch ahead: every note still performs once a period in
// list order, and notes that end themselves and their successors mid-walk
// leave no stale step behind. Note n is instrument 1.n (four digits).
TEST(Perform, ALargeBankPerformsInOrderWhileNotesEnd)
{
    Perf r;
    const int notes = 1200;
    std::string score;
    char line[64];
    for (int n = 0; n < notes; n++) {
        // every hundredth note ends itself and the next in period 3
        std::snprintf(line, sizeof line, "i1.%04d 0 1 %s\n", n, n % 100 == 0 ? "1 3" : "0 1000");
        score += line;
    }
    ASSERT_EQ(r.compile("instr 1\na1 = 0\na2 = 0\na3 = 0\na4 = 0\ntrec\ntend p5, p4\nendin\n",
                        score, {}, "sr = 44100\nksmps = 64\nnchnls = 1\n"),
              0)
        << r.messages;
    for (int k = 0; k < 5; k++)
        ASSERT_EQ(quarelPerformKsmps(r.q), 0) << r.messages;
    // The walks after the first prefetch: the bank passed the size at which
    // they begin.
    EXPECT_GT(performance_state(r.q)->activeBytes, size_t{1} << 20);
    for (int64_t k = 1; k <= 5; k++) {
        std::vector<int> want, got;
        for (int n = 0; n < notes; n++) {
            bool killed = n % 100 == 1;  // by the note before it, in period 3
            bool ended = n % 100 == 0;
            if ((k == 3 && killed) || (k > 3 && (killed || ended)))
                continue;
            want.push_back(n);
        }
        for (const perf_run::Pass &p : r.passes)
            if (p.period == k)
                got.push_back(static_cast<int>(std::lround((p.p1 - 1.0) * 10000.0)));
        EXPECT_EQ(got, want) << "period " << k;
    }
}

TEST(Perform, BufferCallsCarryTheSurplusOver)
{
    Perf r;
    ASSERT_EQ(r.compile("", "f0 10\n", {"-b", "256"}, "ksmps = 10\nnchnls = 2\n"), 0)
        << r.messages;
    ASSERT_EQ(r.q->nspout, 20);
    ASSERT_EQ(r.q->options->outputBufferSize, 512);
    EXPECT_EQ(quarelPerformBuffer(r.q), 0);
    EXPECT_EQ(r.q->globalKcounter, 26);  // 520 samples for 512
    EXPECT_EQ(performance_state(r.q)->outputSamplesNeeded, -8);
    EXPECT_EQ(quarelPerformBuffer(r.q), 0);
    EXPECT_EQ(r.q->globalKcounter, 52);  // 504 still needed
}

TEST(Perform, StopRequestsEndOnlyTheWholePerformCall)
{
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "i1 0 10\n"), 0) << r.messages;
    r.onYield = [](Perf &run) {
        if (run.q->globalKcounter == 19)
            quarelStop(run.q);
        return 1;
    };
    // Yields come every 18 periods; the stop takes effect after the period.
    EXPECT_EQ(quarelPerform(r.q), 0);
    EXPECT_TRUE(r.said("quarelPerform(): stopped.\n"));
    EXPECT_EQ(r.q->globalKcounter, 19);
    EXPECT_EQ(r.periods_of(1).back(), 19);
    EXPECT_EQ(r.q->performStopRequested, 0);

    r.onYield = nullptr;
    quarelStop(r.q);
    EXPECT_EQ(quarelPerformKsmps(r.q), 0);
    EXPECT_EQ(r.q->globalKcounter, 20);
    EXPECT_EQ(r.q->performStopRequested, -1);  // not looked at by quarelPerformKsmps
}

// A fast-forward may last for hours: it keeps the host's yields, and a stop
// request ends quarelPerform after the skipped period and hands
// quarelPerformKsmps back to its caller after one.
TEST(Perform, AFastForwardYieldsAndStops)
{
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "i1 0 1\n"), 0) << r.messages;
    ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    r.q->advanceCount = 1000000;
    r.yields = 0;
    r.onYield = [](Perf &run) {
        if (run.yields == 3)
            quarelStop(run.q);
        return 1;
    };
    EXPECT_EQ(quarelPerform(r.q), 0) << r.messages;
    EXPECT_TRUE(r.said("quarelPerform(): stopped.\n"));
    EXPECT_EQ(r.q->globalKcounter, 55);  // the yields of periods 19, 37 and 55
    EXPECT_EQ(r.periods_of(1), Periods({1}));

    r.onYield = nullptr;
    quarelStop(r.q);
    EXPECT_EQ(quarelPerformKsmps(r.q), 0);
    EXPECT_EQ(r.q->globalKcounter, 56);
    EXPECT_EQ(r.q->advanceCount, 1000000 - 55);
}

TEST(Perform, AHostYieldOfZeroEndsTheCallWithMinusOne)
{
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "i1 0 10\n"), 0) << r.messages;
    r.yields = 0;  // the compile yields once too
    r.onYield = [](Perf &run) { return run.yields < 3 ? 1 : 0; };
    EXPECT_EQ(quarelPerform(r.q), -1);
    EXPECT_TRUE(r.said("Early return from quarelPerform().\n"));
    EXPECT_EQ(r.q->globalKcounter, 37);  // the yields of periods 1, 19 and 37
    EXPECT_EQ(r.q->errorJump, nullptr);
}

TEST(Perform, ThePerformanceRunsToTheScoreEnd)
{
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "i1 0 0.01\ni2 0.01 0.01\n"), 0) << r.messages;
    EXPECT_EQ(quarelPerform(r.q), 2);
    EXPECT_TRUE(r.said("Score finished in quarelPerform().\n"));
    EXPECT_EQ(r.periods_of(1).size(), 44u);  // 0.01 s at kr 4410, rounded
    EXPECT_EQ(r.periods_of(2).front(), 45);
    EXPECT_EQ(r.q->currentTimeSamples, 880);
    // The end is sticky.
    EXPECT_EQ(quarelPerformKsmps(r.q), 2);
    EXPECT_EQ(r.q->currentTimeSamples, 880);
    // The absolute call performs the period even so.
    EXPECT_EQ(quarelPerformKsmpsAbsolute(r.q), 2);
    EXPECT_EQ(r.q->currentTimeSamples, 890);
}

TEST(Perform, PerformCallsNeedAStartedPerformance)
{
    Perf r;
    EXPECT_EQ(quarelPerform(r.q), -1);
    EXPECT_EQ(quarelPerformKsmps(r.q), -1);
    EXPECT_EQ(quarelPerformBuffer(r.q), -1);
    EXPECT_TRUE(r.said("quarelPerformBuffer: no performance has been started"));

    ASSERT_EQ(r.compile(kRecorders, "i1 0 1\n"), 0) << r.messages;
    EXPECT_EQ(quarelPerformKsmps(r.q), 0);
    EXPECT_EQ(quarelCleanup(r.q), 0);
    EXPECT_EQ(quarelPerformKsmps(r.q), -1);  // nothing left to perform after cleanup
}

TEST(Perform, WorkerThreadsAndListHelpers)
{
    Perf r;
    ASSERT_EQ(r.compile(kRecorders, "i1 0 1\ni2 0 1\ni3 0 1\n"), 0) << r.messages;
    ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    InstrumentInstance *first = r.q->activeAnchor->nxtact;
    InstrumentInstance *held = first;
    advanceINSDSPointer(&held, 2);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->insno, 3);
    advanceINSDSPointer(&held, 5);
    EXPECT_EQ(held, nullptr);

    r.passes.clear();
    singleThreadedLayer(r.q, first, first->nxtact->nxtact);
    EXPECT_EQ(r.performed_in(r.q->kcounter), Instruments({1, 2}));
    EXPECT_EQ(r.q->currentPerfOpcode, nullptr);

    void *self = quarelGetCurrentThreadId();
    EXPECT_EQ(getThreadIndex(r.q, self), -1);
    std::free(self);
}
