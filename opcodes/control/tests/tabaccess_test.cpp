// Fast table reads and writes, the engine-wide table slots, the control
// recorder and player, change detection, early exit and the signal opcodes
// of the same module, through whole orchestras; resonxk also on its data
// block, at the edges of its settings.
#include "tests/support/orchestra_run.h"
#include "engine/core/registry.h"
#include "opcodes/core/tests/filter_stability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orchestratest::Performance;

std::vector<MYFLT> table(const Performance &p, int number)
{
    MYFLT *t = nullptr;
    int n = quarelGetTable(p.q, &t, number);
    if (n < 0)
        return {};
    return std::vector<MYFLT>(t, t + n + 1);  // with the guard point
}

// Both modules register their rows in their order, one after the other.
TEST(TableAccess, RowsInOrder)
{
    const std::vector<std::string> tabaccess = [] {
        std::vector<std::string> v = {"resonxk", "tab_i", "tab", "tabw_i", "tabw"};
        for (const char *form : {"%d_init", "%d.k", "%d.i"})
            for (int n = 0; n < 16; n++) {
                char name[16];
                std::snprintf(name, sizeof name, (std::string("tb") + form).c_str(), n);
                v.push_back(name);
            }
        for (const char *s : {"nlalp", "adsynt2", "exitnow", "tabrec", "tabplay", "changed",
                              "max_k", "mandel"})
            v.push_back(s);
        return v;
    }();
    ASSERT_EQ(61u, tabaccess.size());
    QUAREL *q = quarelCreate(nullptr);
    ASSERT_EQ(0, quarelPreCompile(q));
    int first = find_opcode(q, tabaccess[0].c_str());
    ASSERT_GT(first, 0);
    for (size_t i = 0; i < tabaccess.size(); i++)
        EXPECT_EQ(first + static_cast<int>(i), find_opcode(q, tabaccess[i].c_str())) << tabaccess[i];
    const OpcodeEntry &rec = q->opcodeEntries[find_opcode(q, "tabrec")];
    EXPECT_EQ(quarel::kInitControl | quarel::kTableWrite, rec.threadFlags);
    EXPECT_STREQ("kkkkz", rec.inputTypes);
    const OpcodeEntry &tab = q->opcodeEntries[find_opcode(q, "tab")];
    EXPECT_STREQ("s", tab.outputTypes);
    EXPECT_STREQ("xio", tab.inputTypes);
    quarelDestroy(q);
}

// tab accepts the guard point and normalised indexes; tab_i refuses the
// guard point, and its note alone fails.
TEST(TableAccess, TabAgainstTabI)
{
    Performance p("instr 1\n"
                  "  tabw_i 5, 2, 1\n"
                  "  tabw 99, 8, 1\n"
                  "  k1 tab 2, 1\n  k2 tab 8, 1\n  k3 tab 0.25, 1, 1\n  k4 tab -0.5, 1\n"
                  "  k5 tab 1, 1, 1\n"
                  "  aidx init 2\n  a1 tab aidx, 1\n  k6 downsamp a1\n"
                  "  tablew k1, 0, 2\n  tablew k2, 1, 2\n  tablew k3, 2, 2\n"
                  "  tablew k4, 3, 2\n  tablew k5, 4, 2\n  tablew k6, 5, 2\n"
                  "endin\n"
                  "instr 2\n  i1 tab_i 8, 1\n  tableiw 1, 6, 2\nendin\n"
                  "instr 3\n  i2 tab_i 0.5, 1, 1\n  tableiw i2, 7, 2\nendin\n"
                  "instr 4\n  k1 tab -1, 1\n  tablew 1, 8, 2\nendin\n",
                  "f 1 0 8 -2 10 11 12 13 14 15 16 17\nf 2 0 16 -2 0\n"
                  "i 1 0 0.01\ni 2 0.02 0.01\ni 3 0.04 0.01\ni 4 0.06 0.01\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> r = table(p, 2);
    ASSERT_EQ(17u, r.size());
    EXPECT_EQ(5, r[0]);
    EXPECT_EQ(99, r[1]);   // guard point
    EXPECT_EQ(5, r[2]);    // 0.25 of 8
    EXPECT_EQ(10, r[3]);   // -0.5 truncates to 0
    EXPECT_EQ(99, r[4]);   // normalised 1.0 is the length
    EXPECT_EQ(5, r[5]);    // audio rate
    EXPECT_EQ(14, r[7]);   // instr 3 ran after it
    EXPECT_EQ(0, r[8]);    // instr 4 ended at its first period
    EXPECT_EQ(1u, p.count("tab_i off end: table number: 1"));
    EXPECT_EQ(1u, p.count("i2 had 1 init errors"));
    EXPECT_EQ(1u, p.count("tab off end"));
}

// A slot is engine-wide: the last tbN_init decides what every reader sees;
// a replaced table is read as it is now, indexes are limited to the table
// and an unbound slot reads 0.
TEST(TableAccess, SlotsSharedReplacedAndLimited)
{
    Performance p("instr 10\n  tb2_init p4\nendin\n"
                  "instr 11\n  i1 = tb2(p4)\n  k4 init p4\n  k1 = tb2(k4)\n"
                  "  tableiw i1, p5, 1\n  tablew k1, p5 + 1, 1\nendin\n"
                  "instr 12\n  tb0_init 3.6\n  i1 = tb0(1)\n  i2 = tb5(0)\n"
                  "  tableiw i1, 20, 1\n  tableiw i2, 21, 1\nendin\n",
                  "f 1 0 32 -2 0\nf 3 0 4 -2 1 2 3 4\nf 4 0 4 -2 5 6 7 8\n"
                  "i 10 0 0.01 3\ni 11 0.02 0.01 1 0\n"
                  "i 10 0.04 0.01 4\ni 11 0.06 0.01 1 2\n"
                  "i 11 0.06 0.01 100 4\ni 11 0.06 0.01 -3 6\n"
                  "i 10 0.08 0.01 3\nf 3 0.1 8 -2 9 10 11 12 13 14 15 16\n"
                  "i 11 0.12 0.01 5 8\n"
                  "i 12 0.14 0.01\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> r = table(p, 1);
    ASSERT_EQ(33u, r.size());
    EXPECT_EQ(2, r[0]);
    EXPECT_EQ(2, r[1]);
    EXPECT_EQ(6, r[2]);   // the second binding
    EXPECT_EQ(6, r[3]);
    EXPECT_EQ(5, r[4]);   // index past the guard point: the guard point (a copy of 5)
    EXPECT_EQ(5, r[6]);   // negative index: the first value
    EXPECT_EQ(14, r[8]);  // table 3 replaced by a longer one
    EXPECT_EQ(14, r[9]);
    EXPECT_EQ(6, r[20]);  // 3.6 rounds to table 4
    EXPECT_EQ(0, r[21]);  // unbound slot
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
}

TEST(TableAccess, SlotInitWithoutTableKeepsTheSlot)
{
    Performance p("instr 1\n  tb1_init p4\nendin\n"
                  "instr 2\n  i1 = tb1(0)\n  tableiw i1, 0, 1\nendin\n",
                  "f 1 0 4 -2 0\nf 2 0 4 -2 7\ni 1 0 0.01 2\ni 1 0.02 0.01 9\ni 2 0.04 0.01\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(1u, p.count("tab_init: incorrect table number"));
    EXPECT_EQ(7, table(p, 1)[0]);
}

// Recording two values a period into a table of 8 keeps three frames; the
// player gives them back frame by frame and then holds the last.
TEST(TableAccess, RecordThenPlay)
{
    Performance p("instr 1\n  kc init 0\n  kc = kc + 1\n  ks = (kc == 1 ? 1 : 0)\n"
                  "  tabrec ks, 0, 3, 10, kc, kc * 10\nendin\n"
                  "instr 2\n  kc init 0\n  kc = kc + 1\n  ks = (kc == 1 ? 1 : 0)\n"
                  "  k1 init -1\n  k2 init -1\n"
                  "  tabplay ks, 3, 10, k1, k2\n"
                  "  tablew k1, kc - 1, 1\n  tablew k2, kc + 7, 1\nendin\n",
                  "f 1 0 16 -2 0\nf 10 0 8 -2 0\ni 1 0 0.05\ni 2 0.1 0.05\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> rec = table(p, 10);
    ASSERT_EQ(9u, rec.size());
    const MYFLT frames[] = {3, 1, 10, 2, 20, 3, 30, 0};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(frames[i], rec[i]) << i;
    std::vector<MYFLT> r = table(p, 1);
    const MYFLT k1[] = {1, 2, 3, 3, 3}, k2[] = {10, 20, 30, 30, 30};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(k1[i], r[i]) << i;
        EXPECT_EQ(k2[i], r[8 + i]) << i;
    }
}

// Zero tics stop playback at once, whatever the trigger.
TEST(TableAccess, PlayWithoutTics)
{
    Performance p("instr 1\n  kc init 0\n  kc = kc + 1\n  k1 init -1\n"
                  "  tabplay 1, 0, 10, k1\n  tabplay 1, 0.5, 10, k1\n  tablew k1, kc - 1, 1\nendin\n",
                  "f 1 0 8 -2 0\nf 10 0 8 -2 0 4 5 6\ni 1 0 0.03\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> r = table(p, 1);
    // 0.5 tics: every trigger restarts at frame 0
    EXPECT_EQ(4, r[0]);
    EXPECT_EQ(4, r[1]);
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
}

TEST(TableAccess, ChangedReportsOnePeriod)
{
    Performance p("instr 1\n  kc init 0\n  kc = kc + 1\n  ka = (kc >= 3 ? 1 : 0)\n  kz = 0\n"
                  "  kch changed kz, ka\n  tablew kch, kc - 1, 1\nendin\n",
                  "f 1 0 8 -2 0\ni 1 0 0.05\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> r = table(p, 1);
    const MYFLT expected[] = {0, 0, 1, 0, 0};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(expected[i], r[i]) << i;
}

TEST(TableAccess, ExitnowReturnsEarly)
{
    Performance p("instr 1\n  exitnow\nendin\n", "i 1 0.05 0.1\ne 2\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(1u, p.count("Early return from quarelPerformKsmps().")) << p.messages;
    EXPECT_LE(p.periods, 6);
}

TEST(TableAccess, MandelCountsAndTriggers)
{
    Performance p("instr 1\n  kc init 0\n  kc = kc + 1\n"
                  "  kx = (kc == 3 ? 2 : 0)\n"
                  "  kn, kt mandel 1, kx, kx, 100\n"
                  "  tablew kn, kc - 1, 1\n  tablew kt, kc + 3, 1\n"
                  "  iinf = 1e39\n  knan = iinf - iinf\n"
                  "  kw, kwt mandel 1, knan, 0, 1e9\n  tablew kw + 7, 8, 1\nendin\n",
                  "f 1 0 16 -2 0\ni 1 0 0.03\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> r = table(p, 1);
    EXPECT_EQ(100, r[0]);
    EXPECT_EQ(1, r[4]);
    EXPECT_EQ(100, r[1]);  // same point again: stored count, no trigger
    EXPECT_EQ(0, r[5]);
    EXPECT_EQ(0, r[2]);    // (2, 2) escapes at once
    EXPECT_EQ(1, r[6]);
    EXPECT_EQ(7, r[8]);    // so does a NaN point, whatever the limit
}

// nlalp with both factors 0 is a one-sample delay; max_k's four modes over
// a ramp -5, -4, ... with a trigger every period.
TEST(TableAccess, NlalpDelayAndMaxModes)
{
    Performance p("instr 1\n  aramp linseg 0, 1, 1000\n  ad nlalp aramp, 0, 0\n"
                  "  tablew ad, aramp, 1\n"
                  "  kc init 0\n  kc = kc + 1\n  as = aramp - 5\n"
                  "  k1 max_k as, 1, 1\n  k2 max_k as, 1, 2\n  k3 max_k as, 1, 3\n"
                  "  k4 max_k as, 1, 4\n"
                  "  tablew k1, 100 + kc, 2\n  tablew k2, 200 + kc, 2\n"
                  "  tablew k3, 300 + kc, 2\n  tablew k4, 400 + kc, 2\nendin\n",
                  "f 1 0 64 -2 0\nf 2 0 512 -2 0\ni 1 0 0.03\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> d = table(p, 1);
    for (int n = 1; n < 30; n++)
        EXPECT_EQ(static_cast<MYFLT>(n - 1), d[n]) << n;
    std::vector<MYFLT> m = table(p, 2);
    // period 1: -5 .. 4; period 2: 5 .. 14
    EXPECT_EQ(5, m[101]);
    EXPECT_EQ(4, m[201]);
    EXPECT_EQ(-5, m[301]);
    EXPECT_EQ(-0.5f, m[401]);
    EXPECT_EQ(14, m[102]);
    EXPECT_EQ(14, m[202]);
    EXPECT_EQ(0, m[302]);  // the minimum restarts from 0
    EXPECT_EQ(9.5f, m[402]);
}

// resonxk asked to keep state it never had allocates it; adsynt2 with no
// partials plays one.
TEST(TableAccess, ResonxkSkipWithoutMemoryAndOnePartial)
{
    Performance p("instr 1\n  kin init 1\n  k1 resonxk kin, 10, 5, 0, 0, 1\n"
                  "  a1 adsynt2 1, 100, 3, 4, 4, 0, 0.5\n  k2 downsamp a1\n"
                  "  tablew k1, 0, 1\n  tablew k2, 1, 1\nendin\n",
                  "f 1 0 4 -2 0\nf 3 0 16 7 0 8 1 8 -1\nf 4 0 4 -2 1 1 1 1\ni 1 0 0.02\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("ERROR")) << p.messages;
    std::vector<MYFLT> r = table(p, 1);
    EXPECT_NE(0, r[0]);
    // second period's first sample: phase 0x800000 plus 10 truncated steps
    // of 1677721 lands 6 short of index 8, on 0.875, at the full amplitude
    EXPECT_EQ(0.875f, r[1]);
}

// resonxk in each scaling mode; bandwidths, like frequencies, in terms of
// kr. The cascade multiplies its layers' peak gain, so modes 0 and 2 (not
// normalised to a unit peak) run with fewer layers.
std::vector<stability::Filter> resonxk_modes()
{
    std::vector<stability::Filter> f;
    for (int mode : {0, 1, 2}) {
        const MYFLT s = static_cast<MYFLT>(mode), layers = mode == 1 ? 4 : mode == 2 ? 2 : 1;
        f.push_back({"resonxk mode " + std::to_string(mode), "resonxk", true, 1,
                     [s, layers](int, MYFLT hz, MYFLT bw, bool keep) {
                         return std::vector<sigtest::Arg>{sigtest::k(0), sigtest::k(hz), sigtest::k(bw),
                                                          sigtest::k(layers), sigtest::k(s), sigtest::k(keep)};
                     },
                     {0.1f, 10, 100}});
    }
    return f;
}

TEST(Resonxk, BoundedToTheTopOfTheBand)
{
    for (const stability::Filter &f : resonxk_modes())
        stability::grid(f, 0.1);
}

TEST(Resonxk, SoundsAgainAfterAMomentPastTheBandOrANaN)
{
    for (const stability::Filter &f : resonxk_modes())
        stability::recovery(f);
}

// A negative bandwidth would put the poles outside the unit circle: it acts
// as its magnitude.
TEST(Resonxk, NegativeBandwidthActsAsItsMagnitude)
{
    for (const stability::Filter &f : resonxk_modes()) {
        sigtest::Engine e(44100, 32);
        stability::Driver pos(e, f, 4), neg(e, f, -4);
        ASSERT_EQ(0, pos.init(false));
        ASSERT_EQ(0, neg.init(false));
        for (int n = 0; n < 300; n++)
            ASSERT_EQ(pos.period(1000), neg.period(1000)) << f.label << " period " << n;
    }
}

}  // namespace
