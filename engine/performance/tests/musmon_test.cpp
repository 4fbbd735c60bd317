// Start of a performance, its reports, the tempo clock, rewind, list play
// and the end of a performance.
#include "perform_fixture.h"

#include "engine/compiler/statement.h"
#include "engine/score/score.h"

#include <cstdlib>
#include <unistd.h>

using perf_run::Perf;

namespace {

// Plays short scores on a full engine and checks the report text, the clocks and the periods in
// which notes ran. A test usually lets Perf compile an orchestra and a score, with flags and a
// header where needed, then performs to the end or for a fixed number of periods and looks at
// messages or passes. Instrument 1 here feeds p4 to tout, so p4 is the peak a report should name;
// instrument 2 runs trec, whose trace periods_of reads. Expected counts rest on 44100 samples a
// second and periods of 10 samples: 0.01 s is 441 samples, played as 44 periods.
const char *kOut = "instr 1\ntout p4\nendin\ninstr 2\ntrec\nendin\n";

// Runs the test in a directory of its own and leaves it afterwards.
struct TempDirectory {
    std::string path;
    std::string previous;
    // Changes the working directory of the whole process, so other code that uses relative paths
    // is affected while the object lives.
    TempDirectory()
    {
        char buf[4096];
        previous = getcwd(buf, sizeof buf) ? buf : ".";
        // A writable array, because mkdtemp puts the final name over the X characters.
        char pattern[] = "/tmp/musmon_test_XXXXXX";
        path = mkdtemp(pattern);
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~TempDirectory()
    {
        // Goes back first, so the directory is no longer in use when it is removed.
        EXPECT_EQ(chdir(previous.c_str()), 0);
        std::string command = "rm -rf '" + path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
};

}  // namespace

TEST(Musmon, SectionsAndTheEndAreReported)
{
    Perf r;
    ASSERT_EQ(r.compile(kOut, "i1 0 0.01 1000\ns\ni1 0 0.01 3000\ne\n"), 0) << r.messages;
    // The tests in this file expect 2 from quarelPerform when the score has played to its end.
    EXPECT_EQ(quarelPerform(r.q), 2);
    EXPECT_EQ(quarelCleanup(r.q), 0);
    const std::string &m = r.messages;
    // Start of the previous match. Each search begins there, so the texts must appear in the
    // listed order, not merely somewhere. The overall peak is the larger section peak, 3000.
    size_t at = 0;
    for (const char *text :
         {"orch now loaded\n", "audio buffered in 256 sample-frame blocks\n", "SECTION 1:\n",
          "end of section 1\t sect peak amps:   1000.0\n", "SECTION 2:\n",
          "end of section 2\t sect peak amps:   3000.0\n", "Score finished in quarelPerform().\n",
          "end of score.\t\t   overall amps:   3000.0\n\t   overall samples out of range:        0"
          "\n0 errors in performance\n",
          "no sound written to disk\n"}) {
        size_t found = m.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n---\n" << m;
        at = found;
    }
    // A second cleanup has nothing to end.
    r.messages.clear();
    EXPECT_EQ(quarelCleanup(r.q), 0);
    EXPECT_EQ(r.messages, "");
}

// An amplitude of 40000 is beyond the 32768 full scale in each of the 44 periods of 10 samples,
// which makes 440. With -f the section's count is still printed and just the overall line is
// missing.
TEST(Musmon, OutOfRangeSamplesAreCountedUnlessTheyAreFloats)
{
    struct Case {
        std::vector<std::string> flags;
        const char *overall;  // expected text, or null when the line is left out
    } cases[] = {
        {{}, "\t   overall samples out of range:      440"},
        {{"-f"}, nullptr},
    };
    for (const Case &c : cases) {
        Perf r;
        ASSERT_EQ(r.compile(kOut, "i1 0 0.01 40000\n", c.flags), 0) << r.messages;
        EXPECT_EQ(quarelPerform(r.q), 2);
        EXPECT_NE(r.messages.find("\t number of samples out of range:      440\n"),
                  std::string::npos)
            << r.messages;
        EXPECT_EQ(quarelCleanup(r.q), 0);
        size_t line = r.messages.find("overall samples out of range");
        if (c.overall)
            EXPECT_NE(r.messages.find(c.overall), std::string::npos) << r.messages;
        else
            EXPECT_EQ(line, std::string::npos) << r.messages;
    }
}

TEST(Musmon, AmplitudesArePrintedByScaleAndLevel)
{
    // At level 0 the number of decimals follows the full scale: five for 1, four for 10, three for
    // 100, two for 1000, one for 32768. The rows with 0x20 set print decibels below full scale, so
    // 16384 of 32768 is 20 * log10(0.5) = -6.02, and a zero value prints a bare 0 as it has no
    // logarithm.
    struct Case {
        int level;
        MYFLT dbfs;
        MYFLT value;
        // Zero means plain text. At level 0x100 the 40000 above full scale is marked but 20000 is
        // not; at 0x300 lower values get marks of their own.
        int attr;
        const char *text;
    } cases[] = {
        {0, 32768, 1000, 0, "   1000.0"},
        {0x100, 32768, 40000, 0x109, "  40000.0"},
        {0x100, 32768, 20000, 0, "  20000.0"},
        {0x300, 32768, 20000, 0x10E, "  20000.0"},
        {0x300, 32768, 5000, 0x10A, "   5000.0"},
        {0x300, 32768, 100, 0x10C, "    100.0"},
        {0, 1, 0.5f, 0, "  0.50000"},
        {0, 1000, 0.5f, 0, "     0.50"},
        {0, 100, 0.5f, 0, "    0.500"},
        {0, 10, 0.5f, 0, "   0.5000"},
        {0x20, 32768, 16384, 0, "    -6.02"},
        {0x60, 32768, 32768, 0x109, "    +0.00"},
        {0x60, 32768, 16500, 0x10B, "    -5.96"},
        {0x60, 32768, 2000, 0x10C, "   -24.29"},
        {0x60, 32768, 0, 0, "      0  "},
    };
    Perf r;
    for (const Case &c : cases) {
        // Level and scale are set anew for each row, which lets one Perf serve the whole table.
        r.q->options->messageLevel = c.level;
        r.q->zeroDbfs = c.dbfs;
        r.attributed.clear();
        print_amp(r.q, c.value);
        // Must hold before element 0 is read below; it also shows that a value is printed as a
        // single message.
        ASSERT_EQ(r.attributed.size(), 1u);
        EXPECT_EQ(r.attributed[0].text, c.text) << c.level << " " << c.value;
        EXPECT_EQ(r.attributed[0].attr, c.attr) << c.level << " " << c.value;
    }
}

// The period count is the control rate over 250 with the fraction cut: 4410 gives 17, 500 gives 2
// and 240 gives 0.
TEST(Musmon, TheHostYieldsAboutTwoHundredAndFiftyTimesASecond)
{
    struct Case {
        const char *header;
        int period;
    } cases[] = {
        {"sr = 44100\nkr = 4410\nksmps = 10\n", 17},
        {"sr = 48000\nkr = 500\n", 2},
        {"sr = 24000\nkr = 240\n", 0},
    };
    for (const Case &c : cases) {
        Perf r;
        ASSERT_EQ(r.compile("", "f0 1\n", {}, c.header), 0) << r.messages;
        EXPECT_EQ(performance_state(r.q)->yieldPeriod, c.period) << c.header;
        // Yields made while compiling must not count.
        r.yields = 0;
        // One yield comes in every yieldPeriod + 1 periods, so a value of 17 needs 36 periods for
        // two yields and a value of 0 yields each period.
        for (int k = 0; k < 2 * (c.period + 1); k++)
            ASSERT_EQ(quarelPerformKsmps(r.q), 0);
        EXPECT_EQ(r.yields, 2) << c.header;
    }
}

// Clocks set from a tempo near zero or a control rate beyond an int stop at
// their largest count instead of leaving their range.
TEST(Musmon, ClocksBeyondTheirRangeSaturate)
{
    // A rate of 1e12 periods a second over 250 is 4e9, more than an int holds. At tempo 1e-30 a
    // beat lasts about 2.6e36 samples, far past 64 bits; at 1e-45 even 60 divided by the tempo
    // overflows a float.
    struct Case {
        std::vector<std::string> flags;
        const char *header;
        MYFLT tempo;  // given to settempo; 0: none
        int yieldPeriod;
        int64_t beatSamples;
    } cases[] = {
        {{}, "sr = 1e12\nksmps = 1\n", 0, INT32_MAX, 1},
        {{"-t", "60"}, perf_run::kHeader, 1.0e-30f, 17, 9000000000000000000},
        {{"-t", "60"}, perf_run::kHeader, 1.0e-45f, 17, 9000000000000000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        Perf r;
        ASSERT_EQ(r.compile("", "f0 1\n", c.flags, c.header), 0) << r.messages;
        if (c.tempo != 0)
            settempo(r.q, c.tempo);
        EXPECT_EQ(performance_state(r.q)->yieldPeriod, c.yieldPeriod);
        EXPECT_EQ(r.q->beatTimeSamples, c.beatSamples);
    }
}

// A negative -b counts periods, so -4 gives 40 samples. With two channels 128 frames are 256
// samples. A hardware size of 400 for a buffer of 300 becomes 600, while 300 for 300 halves the
// buffer to 150. Host sizes go up to whole periods: 1000 becomes 16 * 64 = 1024, and 20 becomes
// 64.
TEST(Musmon, AudioBuffersAreSizedFromTheOptions)
{
    struct Case {
        std::vector<std::string> flags;
        const char *header;
        int hostBuffer;  // host-implemented audio I/O with this size; -1 none
        int output;      // samples
        int hardware;    // frames
        bool aligned;    // "k-period aligned audio buffering"
    } cases[] = {
        {{}, perf_run::kHeader, -1, 256, 1024, false},
        {{"-b-4"}, perf_run::kHeader, -1, 40, 1024, true},
        {{"-b-200", "-B100"}, perf_run::kHeader, -1, 2000, 4000, true},
        {{"-b", "128"}, "nchnls = 2\n", -1, 256, 1024, false},
        {{"-odac", "-+rtaudio=null", "-b", "300", "-B", "400"}, perf_run::kHeader, -1, 300, 600, false},
        {{"-odac", "-+rtaudio=null", "-b", "300", "-B", "300"}, perf_run::kHeader, -1, 150, 300, false},
        {{}, "sr = 44100\nksmps = 64\n", 1000, 1024, 0, false},
        {{}, "sr = 44100\nksmps = 64\n", 20, 64, 0, false},
    };
    for (const Case &c : cases) {
        Perf r;
        // Set before the compile, which is where the sizes checked below are settled.
        if (c.hostBuffer >= 0)
            quarelSetHostImplementedAudioIO(r.q, 1, c.hostBuffer);
        ASSERT_EQ(r.compile("", "f0 1\n", c.flags, c.header), 0) << r.messages;
        const EngineOptions *o = r.q->options;
        EXPECT_EQ(o->outputBufferSize, c.output) << r.messages;
        // Output samples become frames first and are then multiplied by the input channels, so
        // both directions hold the same stretch of time.
        EXPECT_EQ(o->inputBufferSize, c.output / r.q->nchnls * r.q->nchnls_i);
        // The table's hardware size has no meaning for rows with host-implemented audio, so it is
        // left unchecked there.
        if (c.hostBuffer < 0)
            EXPECT_EQ(o->hardwareBufferSize, c.hardware);
        EXPECT_EQ(r.said("k-period aligned audio buffering\n"), c.aligned);
    }
}

// No score was started, so nothing may be reported, yet the registered callback still has to go.
TEST(Musmon, CleanupWithoutAPerformanceOnlyDropsTheCallbacks)
{
    Perf r;
    ASSERT_EQ(quarelRegisterSenseEventCallback(
                  r.q, [](QUAREL *, void *) {}, nullptr),
              0);
    r.messages.clear();
    EXPECT_EQ(quarelCleanup(r.q), 0);
    EXPECT_EQ(r.messages, "");
    EXPECT_EQ(performance_state(r.q)->senseEventCallbacks, nullptr);
}

TEST(Musmon, BeatModeRunsTheScoreByTheTempo)
{
    Perf r;
    ASSERT_EQ(r.compile(kOut, "i2 0 4\n", {"-t", "120"}), 0) << r.messages;
    EXPECT_EQ(quarelPerform(r.q), 2);
    EXPECT_EQ(r.q->currentTimeSamples, 88200);  // four beats at 120 are two seconds

    // Stands in for the opcode's block: the header first, then the pointer through which gettempo
    // delivers its result.
    struct {
        OpcodeInstanceHeader h;
        MYFLT *result;
    } tempoval{};
    MYFLT value = 0;
    tempoval.result = &value;
    settempo(r.q, 90.0f);
    gettempo(r.q, &tempoval);
    EXPECT_FLOAT_EQ(value, 90.0f);
    settempo(r.q, 0.0f);  // ignored
    gettempo(r.q, &tempoval);
    EXPECT_FLOAT_EQ(value, 90.0f);
    // Outside beat mode the answer is 60, although 90 was set before.
    r.q->options->beatMode = 0;
    gettempo(r.q, &tempoval);
    EXPECT_FLOAT_EQ(value, 60.0f);
}

TEST(Musmon, TempoNeedsBeatModeAndAPositiveStart)
{
    struct Case {
        std::vector<std::string> flags;
        const char *statement;
        const char *error;
    } cases[] = {
        {{}, "tempo 60, 60", "Beat mode not in force"},
        {{"-t", "60"}, "tempo 60, 0", "illegal istartempo value"},
    };
    for (const Case &c : cases) {
        Perf r;
        ASSERT_EQ(quarelAppendOpcodes(r.q, musmon_rows, 3), 0);
        // The trec after the failing statement would record a pass if the note performed. Empty
        // passes thus prove that the init error removed it first, while the performance itself
        // still ends normally.
        std::string orc = std::string("instr 1\n") + c.statement + "\ntrec\nendin\n";
        ASSERT_EQ(r.compile(orc, "i1 0 0.01\n", c.flags), 0) << r.messages;
        EXPECT_EQ(quarelPerform(r.q), 2);
        EXPECT_TRUE(r.said(c.error)) << r.messages;
        EXPECT_TRUE(r.said(" - note deleted.  i1 had 1 init errors")) << r.messages;
        EXPECT_TRUE(r.passes.empty());
    }
}

// The f0 keeps the score open for a second, so the 50 periods do not run into its end after the
// short i3.
TEST(Musmon, TurnonStartsAHeldNote)
{
    Perf r;
    ASSERT_EQ(quarelAppendOpcodes(r.q, musmon_rows, 3), 0);
    ASSERT_EQ(r.compile("instr 3\nturnon 2, 0.01\nendin\n" + std::string(kOut),
                        "i3 0 0.001\nf0 1\n"),
              0)
        << r.messages;
    for (int k = 0; k < 50; k++)
        ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    std::vector<int64_t> periods = r.periods_of(2);
    ASSERT_FALSE(periods.empty());
    // 0.01 s is sample 441. Periods are numbered from 1, so period 45 begins at sample 440, the
    // boundary nearest the due time.
    EXPECT_EQ(periods.front(), 45);  // queued at time 0, due 0.01 s later
    InstrumentInstance *held = r.q->instrumentTemplates[2]->firstInstance;
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->actflg);
    // An off time of -1 marks a held note: no duration was given to turnon.
    EXPECT_EQ(held->offtim, -1.0);
}

TEST(Musmon, RewindPlaysTheScoreAgain)
{
    Perf r;
    ASSERT_EQ(r.compile(kOut, "i2 0 0.01\ni2 0.01 0.01 2\n"), 0) << r.messages;
    // 50 periods reach past the first note's 44, so the second note is sounding when the score is
    // rewound. The empty active list checked below shows that the rewind ended it.
    for (int k = 0; k < 50; k++)
        ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    // Copied before passes is cleared, as the second run is compared with it entry by entry.
    std::vector<perf_run::Pass> first = r.passes;
    r.passes.clear();
    r.messages.clear();
    musmon_rewind_score(r.q);
    EXPECT_EQ(r.q->globalKcounter, 0);
    EXPECT_EQ(r.q->currentTimeSamples, 0);
    EXPECT_EQ(r.q->activeAnchor->nxtact, nullptr);
    EXPECT_TRUE(r.said("SECTION 1:\n")) << r.messages;
    for (int k = 0; k < 50; k++)
        ASSERT_EQ(quarelPerformKsmps(r.q), 0);
    // Stops the test on unequal lengths, so the loop below cannot index past the shorter list.
    ASSERT_EQ(r.passes.size(), first.size());
    for (size_t i = 0; i < first.size(); i++) {
        EXPECT_EQ(r.passes[i].p1, first[i].p1);
        EXPECT_EQ(r.passes[i].period, first[i].period);
    }
}

TEST(Musmon, AListPlaysUntilItIsExhausted)
{
    Perf r;
    ASSERT_EQ(r.compile(kOut, "f0 10\n"), 0) << r.messages;
    // The extra values give the record room for p-fields beyond the array it declares; p[1] to
    // p[3] are written through a plain pointer.
    struct Event {
        QlscoreEventRecord head;
        MYFLT more[3];
    } events[2] = {};
    for (int i = 0; i < 2; i++) {
        QlscoreEventRecord &e = events[i].head;
        e.opcode = 'i';
        e.pfieldCount = 3;
        MYFLT *p = e.p;
        p[1] = 2;
        // The times are 0 for the first event and 0.01 for the second. Both the plain and the
        // unwarped fields are filled with the same value, as no tempo is applied here.
        p[2] = e.p2Unwarped = 0.01f * static_cast<float>(i);
        p[3] = e.p3Unwarped = 0.01f;
    }
    struct {
        QlscoreEventList head;
        QlscoreEventRecord *more[2];
    } list{};
    list.head.slotCount = list.head.eventCount = 2;
    QlscoreEventRecord **slots = list.head.events;
    // Slots count from 1, and slot 0 stays null.
    slots[1] = &events[0].head;
    slots[2] = &events[1].head;
    r.q->options->useQlscore = 1;
    EXPECT_EQ(lplay(r.q, &list.head), 0);
    EXPECT_TRUE(r.said("end of lplay event list\t      peak amps:")) << r.messages;
    // Two notes of 44 periods each, which come from the list, since the score itself has no i
    // statements.
    EXPECT_EQ(r.periods_of(2).size(), 88u);
}

TEST(Musmon, TheQlscoreRoutineRewritesTheScore)
{
    // Declared before Perf so that it is destroyed after it: the engine closes down while its
    // directory still exists.
    TempDirectory dir;
    Perf r;
    // Installed before the compile, during which the routine already runs. What it writes takes
    // the place of the score given below.
    r.q->qlscoreCallback = [](QUAREL *q) {
        std::fputs("i2 0 0.01\ni2 0.01 0.01\ne\n", performance_state(q)->scoreOutputStream);
        return 0;
    };
    ASSERT_EQ(r.compile(kOut, "i2 0 5\n", {"--qlscore"}), 0) << r.messages;
    EXPECT_TRUE(r.said("using Qlscore processing\n"));
    EXPECT_TRUE(r.said("playing from qlscore.srt\n"));
    // The request is cleared once the rewritten score is in use, so the performance that follows
    // is an ordinary one.
    EXPECT_EQ(r.q->options->useQlscore, 0);
    EXPECT_EQ(quarelPerform(r.q), 2);
    EXPECT_EQ(r.periods_of(2).size(), 88u);  // the rewritten score, not the five seconds
    EXPECT_EQ(access("qlscore.srt", R_OK), 0);
}

TEST(Musmon, TheLastSegmentEndsWithTheLastNote)
{
    // Without a tempo the wait for the last note is measured in seconds.
    Perf r;
    ASSERT_EQ(r.compile(kOut, "i1 0 0.5 1000\ni1 0.5 0.5 1000\ne\n"), 0) << r.messages;
    EXPECT_EQ(quarelPerform(r.q), 2);
    // The second note runs from 0.5 to 1.0 s, and the last reported segment has to cover precisely
    // that span.
    EXPECT_NE(r.messages.find("B  0.500 ..  1.000 T  1.000"), std::string::npos) << r.messages;
}
