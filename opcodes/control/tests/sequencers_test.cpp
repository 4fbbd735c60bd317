// The metronome, the trigger-driven table stepper, the timed-row sequencer
// and the interval sequencers, through whole orchestras.
#include "opcodes/control/tests/ctl_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ctltest::Performance;
using ctltest::table;

// Records `outs` k-rate variables per period into table 1, `outs` slots a
// period.
std::vector<MYFLT> run(const std::string &body, const std::vector<std::string> &outs,
                       double seconds, const std::string &tables, std::string *messages = nullptr)
{
    std::string orc = std::string("instr 1\n") + ctltest::kCounter + body;
    for (size_t i = 0; i < outs.size(); i++)
        orc += "  tablew " + outs[i] + ", kc_ * " + std::to_string(outs.size()) + " + " +
               std::to_string(i) + ", 1\n";
    orc += std::string(ctltest::kCount) + "endin\n";
    std::string score = "f 1 0 4096 -2 0\n" + tables + "i 1 0 " + std::to_string(seconds) + "\n";
    Performance p(orc, score.c_str());
    EXPECT_EQ(0, p.compileResult) << p.messages;
    if (messages)
        *messages = p.messages;
    std::vector<MYFLT> t = table(p, 1);
    t.resize(static_cast<size_t>(seconds * 100 + 0.5) * outs.size());
    return t;
}

// The periods in which a metronome should fire: a float step added to a
// double phase.
std::vector<int> metro_periods(MYFLT freq, double phase, int periods)
{
    std::vector<int> r;
    bool first = true;
    for (int n = 0; n < periods; n++) {
        if (phase == 0 && first) {
            r.push_back(n);
            first = false;
            continue;
        }
        phase += static_cast<double>(freq * (1.0f / 100.0f));
        if (phase >= 1) {
            r.push_back(n);
            phase -= 1;
            first = false;
        }
    }
    return r;
}

TEST(Metro, TriggerPeriods)
{
    struct Case {
        MYFLT freq;
        const char *phase;
        double start;
        size_t expectedCount;
    };
    const Case cases[] = {{10, "0", 0, 10}, {25, "0.5", 0.5, 25}, {7, "1.25", 0.25, 7},
                          {250, "0", 0, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.freq << " Hz from " << c.phase);
        std::string msgs;
        std::vector<MYFLT> t = run("  kout metro " + std::to_string(c.freq) + ", " + c.phase + "\n",
                                   {"kout"}, 1, "", &msgs);
        std::vector<int> fired;
        for (size_t n = 0; n < t.size(); n++) {
            if (t[n] != 0) {
                EXPECT_EQ(1, t[n]);
                fired.push_back(static_cast<int>(n));
            }
        }
        EXPECT_EQ(metro_periods(c.freq, c.start, 100), fired);
        EXPECT_NEAR(c.expectedCount, fired.size(), 1);
        EXPECT_EQ(c.start == 0.25, msgs.find("metro:init phase truncation") != std::string::npos);
    }
    // The default phase fires in the first period.
    std::vector<MYFLT> d = run("  kout metro 1\n", {"kout"}, 0.05, "");
    EXPECT_EQ(1, d[0]);
}

// splitrig steps through the frames of the block its index names on every
// trigger, restarts at the first frame when the index changes and clears
// its outputs without a trigger; blocks without tics or beyond the table
// give zeros.
TEST(Splitrig, Blocks)
{
    const char *tables = "f 2 0 32 -2  2 1 2 3 4 0 0  3 10 20 30 40 50 60  0 7 7 7 7 7 7\n"
                         "f 3 0 16 -2  1 1 1 1  0  0 0 0 0 0  2 2  10 10\n";
    std::vector<MYFLT> t = run("  kndx table kc_, 3\n  ktrig = (kc_ == 4 ? 0 : 1)\n"
                               "  k1 init 0\n  k2 init 0\n"
                               "  splitrig ktrig, kndx, 3, 2, k1, k2\n",
                               {"k1", "k2"}, 0.14, tables);
    // Index 1 for the first four periods: block 1.
    EXPECT_EQ((std::vector<MYFLT>{10, 20, 30, 40, 50, 60, 10, 20}),
              std::vector<MYFLT>(t.begin(), t.begin() + 8));
    EXPECT_EQ(0, t[8]);
    EXPECT_EQ(0, t[9]);
    // Back to block 0 after the pause: index 0 restarts at its first frame.
    EXPECT_EQ((std::vector<MYFLT>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2}),
              std::vector<MYFLT>(t.begin() + 10, t.begin() + 20));
    EXPECT_EQ((std::vector<MYFLT>{0, 0, 0, 0, 0, 0, 0, 0}),
              std::vector<MYFLT>(t.begin() + 20, t.begin() + 28));
}

// timedseq lands on a row whose time equals the pointer in its first
// period and gives each row's values and trigger value as the time passes
// it; tables it cannot loop through are refused.
TEST(Timedseq, LandsOnRowsAndRefusesEndlessTables)
{
    const char *rows = "f 2 0 16 -2  1 0 10 100  1 0.055 20 200  1 0.105 30 300  -1 0.2 0 0\n";
    std::vector<MYFLT> t = run("  ktime = kc_ * 0.01\n"
                               "  k1 init 0\n  k2 init 0\n  k3 init 0\n  k4 init 0\n"
                               "  ktrig timedseq ktime, 2, k1, k2, k3, k4\n",
                               {"ktrig", "k3", "k4"}, 0.12, rows);
    auto at = [&](int period, int k) { return t[static_cast<size_t>(period * 3 + k)]; };
    EXPECT_EQ(1, at(0, 0));
    EXPECT_EQ(10, at(0, 1));
    EXPECT_EQ(100, at(0, 2));
    for (int n = 1; n <= 5; n++)
        EXPECT_EQ(0, at(n, 0)) << n;
    EXPECT_EQ(200, at(6, 0));
    EXPECT_EQ(20, at(6, 1));
    for (int n = 7; n <= 10; n++)
        EXPECT_EQ(0, at(n, 0)) << n;
    EXPECT_EQ(300, at(11, 0));
    EXPECT_EQ(30, at(11, 1));

    struct Bad {
        const char *table, *message;
    };
    const Bad bad[] = {
        {"f 2 0 8 -2  1 0 1 1  1 0.5 2 2\n", "timedseq: the table has no end row"},
        {"f 2 0 8 -2  -1 0.5 1 1  1 0.5 2 2\n", "timedseq: the end row comes first"},
        {"f 2 0 8 -2  1 0 1 1  -1 0 2 2\n", "timedseq: loop length 0.000000 is not positive"},
    };
    for (const Bad &b : bad) {
        std::string msgs;
        run("  k1 init 0\n  k2 init 0\n  k3 init 0\n  k4 init 0\n"
            "  ktrig timedseq 3, 2, k1, k2, k3, k4\n",
            {"ktrig"}, 0.05, b.table, &msgs);
        EXPECT_NE(std::string::npos, msgs.find(b.message)) << b.message;
    }
}

// seqtime maps initial index 0 to the loop start and gives the intervals
// times the unit as they begin (the first at once, the clock having
// passed the note's start), stopping for good when start and end meet; a
// first event still ahead shows the raw entry in the first period.
TEST(Seqtime, LoopAndDone)
{
    const char *tables = "f 2 0 8 -2  0 0.2021 0.3071 0.4 0.0537 0 0 0\n";
    std::vector<MYFLT> t = run("  kout seqtime 2, 4, 4, 0, 2\n", {"kout"}, 1.3, tables);
    std::vector<std::pair<int, MYFLT>> fired;
    for (size_t n = 0; n < t.size(); n++)
        if (t[n] != 0)
            fired.push_back({static_cast<int>(n), t[n]});
    const std::vector<std::pair<int, MYFLT>> want = {
        {0, 2 * 0.0537f}, {10, 2 * 0.2021f}, {51, 2 * 0.3071f}};
    ASSERT_EQ(want.size(), fired.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(want[i].first, fired[i].first) << i;
        EXPECT_FLOAT_EQ(want[i].second, fired[i].second) << i;
    }

    // A forward loop over entries 1 and 2 keeps going.
    std::vector<MYFLT> loop = run("  kout seqtime 1, 1, 3, 1, 3\n", {"kout"}, 1,
                                  "f 3 0 4 -2  0.5 0.105 0.205 0.5\n");
    EXPECT_FLOAT_EQ(0.105f, loop[0]);
    int events = 0;
    for (size_t n = 1; n < loop.size(); n++)
        events += loop[n] != 0;
    EXPECT_GE(events, 4);

    // A backward loop whose start and end do not bring the index back up.
    std::string msgs;
    run("  kout seqtime 1, 2, -1, 0, 2\n", {"kout"}, 0.05, tables, &msgs);
    EXPECT_NE(std::string::npos, msgs.find("make a backward loop that never ends")) << msgs;
    run("  kout seqtime2 0, 1, 2, 3, 0, 9\n", {"kout"}, 0.05, tables, &msgs);
    EXPECT_NE(std::string::npos, msgs.find("seqtim: incorrect table number"));
}

// Extreme arguments take the path of an ordinary value that the code reads
// the same way: a phase with no fraction, a block past the table, a start
// index an even distance behind a backward loop.
TEST(Sequencers, ExtremeArgumentsActAsTheirNearestValues)
{
    const char *tables = "f 2 0 8 -2  0.02 0.03 0.04 0.05\n"
                         "f 3 0 16 -2  2 1 2 3 4 0 0  3 10 20 30 40 50 60\n";
    struct Case {
        const char *line, *same;
    } cases[] = {
        {"kout metro 10, 1e30", "kout metro 10, 0"},
        {"kout metro 10, 1e39", "kout metro 10, 0"},
        {"kout init 0\n  k2 init 0\n  k3 init 0\n  splitrig 1, 1e30, 1e30, 3, kout, k2, k3",
         "kout init 0"},
        {"kout init 0\n  k2 init 0\n  k3 init 0\n  splitrig 1, -1e30, 1e30, 3, kout, k2, k3",
         "kout init 0"},
        {"kout seqtime 1, 0, -2, -1e30, 2", "kout seqtime 1, 0, -2, -1, 2"},
        {"kout seqtime2 1, 1, 0, -2, -1e30, 2", "kout seqtime2 1, 1, 0, -2, -1, 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string msgs;
        std::vector<MYFLT> got = run(std::string("  ") + c.line + "\n", {"kout"}, 0.5, tables, &msgs);
        EXPECT_EQ(std::string::npos, msgs.find("ERROR")) << msgs;
        EXPECT_EQ(run(std::string("  ") + c.same + "\n", {"kout"}, 0.5, tables), got);
    }
}

}  // namespace
