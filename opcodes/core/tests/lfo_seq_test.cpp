// lfo and trigseq driven through their rows on hand-built blocks.
#include "opcodes/core/tests/ops_fixture.h"

#include <cmath>
#include <vector>

using opstest::Block;
using opstest::Engine;
using opstest::run;

namespace {

// Argument layout of the rows; the private state follows in the room left.
struct LfoArgs {
    OpcodeInstanceHeader h;
    // The order must match the row's arguments: the output first, then amplitude, frequency and
    // wave type.
    MYFLT *res, *kamp, *xcps, *iwave;
    // The Lfo constructor compares the whole struct with the row's dataSize, so private state that
    // outgrows this room shows up as a test failure.
    alignas(8) unsigned char priv[128];
};

struct SeqArgs {
    OpcodeInstanceHeader h;
    MYFLT *ktrig, *kstart, *kloop, *kinit, *kfn;
    // Keep the full length although the tests connect at most three: the private state starts
    // after the whole array.
    MYFLT *outs[1994];
    alignas(8) unsigned char priv[128];
};

// The wave at a 24-bit phase, from its definition in double precision.
double reference(int type, uint32_t p)
{
    const double x = p / 16777216.0;
    switch (type) {
    case 0: {
        // The upper 12 bits pick one of 4096 table elements and the lower 12 the fraction between
        // neighbours. Phase 0xfff800 gives element 4095 and fraction 0.5.
        uint32_t i = p >> 12;
        double f = (p & 0xfff) / 4096.0;
        double a = std::sin(i * 2.0 * M_PI / 4096.0);
        // The element after the last is exactly 0, where sin(2 pi) in double leaves a tiny
        // remainder.
        double b = i + 1 == 4096 ? 0.0 : std::sin((i + 1) * 2.0 * M_PI / 4096.0);
        return a + (b - a) * f;
    }
    case 1:
        // Triangle from 0 up to 1 at a quarter, down through 0 at the half to -1 at three
        // quarters, and back to 0.
        return x < 0.25 ? 4 * x : x < 0.5 ? 2 - 4 * x : x < 0.75 ? 2 - 4 * x : 4 * x - 4;
    case 2: return x < 0.5 ? 1 : -1;
    case 3: return x < 0.5 ? 1 : 0;
    case 4: return x;
    default: return 1 - x;
    }
}

// The block points at this object's own members, so a changed amp or cps is seen by the next run.
// A copy would still point into the old object. Call init() before running the k or a row.
struct Lfo {
    Engine &e;
    Block<LfoArgs> b{1, 3};
    MYFLT out[16]{}, amp = 1, cps = 1, type = 0;
    Lfo(Engine &eng, MYFLT t, MYFLT a, MYFLT f) : e(eng), amp(a), cps(f), type(t)
    {
        EXPECT_GE(sizeof(LfoArgs), opstest::row("lfo").dataSize);
        b.s.res = out;
        b.s.kamp = &amp;
        b.s.xcps = &cps;
        b.s.iwave = &type;
    }
    int init() { return run(e.q, "lfo", 'i', b.data()); }
};

TEST(Lfo, ControlRateFollowsEveryWaveOverSeveralCycles)
{
    Engine e;
    e.q->onedkr = 0.01f;  // kr 100: 1 Hz steps trunc(167772.16)
    for (int type = 0; type <= 5; type++) {
        Lfo l(e, static_cast<MYFLT>(type), 2.0f, 1.0f);
        ASSERT_EQ(0, l.init());
        for (uint32_t n = 0; n < 300; n++) {
            ASSERT_EQ(0, run(e.q, "lfo", 'k', l.b.data()));
            // The output is taken before the phase moves, so period 0 has phase 0. The mask wraps
            // at 24 bits; 300 periods make almost three cycles.
            uint32_t p = (n * 167772u) & 0xffffff;
            ASSERT_NEAR(2.0 * reference(type, p), l.out[0], 2e-6) << "type " << type << " k " << n;
            // 50 * 167772 = 8388600 is still below the half cycle at 8388608, so period 50 is high
            // and 51 is the first low one.
            if (type == 2 && n < 100)
                ASSERT_EQ(n <= 50 ? 2.0f : -2.0f, l.out[0]) << n;  // 51 periods high
        }
    }
    EXPECT_TRUE(e.errors.empty());
}

TEST(Lfo, SineInterpolatesTowardsZeroAtTheEndOfTheTable)
{
    Engine e;
    e.q->onedkr = 1.0f / 16.0f;
    // One period moves the phase to 0xfff800, half-way from element 4095 to 4096.
    Lfo l(e, 0, 1.0f, 0xfff800 / 1048576.0f);
    ASSERT_EQ(0, l.init());
    ASSERT_EQ(0, run(e.q, "lfo", 'k', l.b.data()));
    EXPECT_FLOAT_EQ(0.0f, l.out[0]);
    ASSERT_EQ(0, run(e.q, "lfo", 'k', l.b.data()));
    EXPECT_NEAR(0.5 * std::sin(4095 * 2.0 * M_PI / 4096.0), l.out[0], 1e-7);
}

TEST(Lfo, AudioRateStepsPerSampleWithAmplitudeTakenPerPeriod)
{
    struct Case { int type; MYFLT cps; };
    for (Case c : {Case{0, 3.0f}, Case{1, 7.0f}, Case{3, 2.0f}, Case{4, -1.0f}, Case{5, 5.0f}}) {
        Engine e(4);
        e.q->onedsr = 1.0f / 400.0f;
        Lfo l(e, static_cast<MYFLT>(c.type), 1.0f, c.cps);
        ASSERT_EQ(0, l.init());
        // Uses the same float 1/400 as the engine, so that truncation gives the same step. For -1
        // Hz it is -41943: truncation goes towards zero, not down.
        int64_t inc = static_cast<int64_t>(std::trunc(c.cps * 16777216.0 * (1.0f / 400.0f)));
        uint32_t p = 0;
        for (int k = 0; k < 200; k++) {
            // Changed before the run and then expected on all four samples of the period.
            l.amp = 0.5f + 0.01f * k;
            ASSERT_EQ(0, run(e.q, "lfo", 'a', l.b.data()));
            for (int i = 0; i < 4; i++) {
                ASSERT_NEAR(l.amp * reference(c.type, p), l.out[i], 3e-6)
                    << "type " << c.type << " period " << k << " sample " << i;
                // A negative step wraps backwards: from phase 0, -41943 leads to 16735273.
                p = static_cast<uint32_t>(p + inc) & 0xffffff;
            }
        }
    }
}

TEST(Lfo, UnknownTypeIsAnInitErrorWithTheTruncatedType)
{
    // 6.7 is cut to 6, just above the last type, 5; -1 lies below the first.
    for (MYFLT t : {6.7f, -1.0f}) {
        Engine e;
        Lfo l(e, t, 1.0f, 1.0f);
        EXPECT_NE(0, l.init());
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: LFO: unknown oscilator type " + std::to_string(static_cast<int>(t)),
                  e.errors[0]);
    }
}

// The defaults trigger on every step and read table 1, which must exist before set(). Like Lfo,
// the block points into this object. At most three outputs fit in out.
struct Seq {
    Engine &e;
    Block<SeqArgs> b;
    MYFLT trig = 1, start = 0, loop = 4, init = 0, fn = 1;
    MYFLT out[3]{};
    // The values come back through pointers that the row counts as inputs, so there are no outputs
    // and 5 + outs inputs.
    Seq(Engine &eng, int outs = 3) : e(eng), b(0, 5 + outs)
    {
        EXPECT_GE(sizeof(SeqArgs), opstest::row("trigseq").dataSize);
        b.s.ktrig = &trig;
        b.s.kstart = &start;
        b.s.kloop = &loop;
        b.s.kinit = &init;
        b.s.kfn = &fn;
        for (int j = 0; j < outs; j++)
            b.s.outs[j] = &out[j];
    }
    int set() { return run(e.q, "trigseq", 'i', b.data()); }
    int step() { return run(e.q, "trigseq", 'k', b.data()); }
};

// Each element equals its index, so with three outputs group g must give 3g, 3g + 1 and 3g + 2.
std::vector<MYFLT> counting(int n)
{
    std::vector<MYFLT> v(n);
    for (int i = 0; i < n; i++)
        v[i] = static_cast<MYFLT>(i);
    return v;
}

TEST(Trigseq, StepsThroughGroupsWithItsLoop)
{
    // groups lists the group expected at each trigger. With start 2 and loop 4, group 3 is
    // followed by 2, not 0, although init began at 0.
    struct Case { MYFLT start, loop, init; std::vector<int> groups; };
    const Case cases[] = {
        {0, 4, 0, {0, 1, 2, 3, 0, 1}},
        {2, 4, 0, {0, 1, 2, 3, 2, 3, 2}},
        {4, 4, 0, {0, 1, 2, 3, 3, 3}},   // finished after group 3: outputs stay
        {0, -4, 3, {3, 2, 1, 0, 3, 2}},  // negative loop runs backwards
        {1, 0, 1, {1, 1, 1}},            // loop 0 holds the group
    };
    for (const Case &c : cases) {
        Engine e;
        e.table(1, counting(12));
        Seq s(e);
        s.start = c.start;
        s.loop = c.loop;
        s.init = c.init;
        ASSERT_EQ(0, s.set());
        for (size_t n = 0; n < c.groups.size(); n++) {
            ASSERT_EQ(0, s.step());
            for (int j = 0; j < 3; j++)
                ASSERT_EQ(static_cast<MYFLT>(c.groups[n] * 3 + j), s.out[j])
                    << "start " << c.start << " loop " << c.loop << " trigger " << n;
        }
        EXPECT_TRUE(e.errors.empty());
    }
}

TEST(Trigseq, ZeroTriggerWritesNothingAndKeepsTheGroup)
{
    Engine e;
    e.table(1, counting(12));
    Seq s(e);
    ASSERT_EQ(0, s.set());
    ASSERT_EQ(0, s.step());
    // A marker no table element equals, to reveal any write while the trigger is 0.
    s.out[0] = -7;
    s.trig = 0;
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(0, s.step());
    EXPECT_EQ(-7.0f, s.out[0]);
    s.trig = 1;
    ASSERT_EQ(0, s.step());
    // 3 is the first element of group 1, so the three idle steps did not advance the group.
    EXPECT_EQ(3.0f, s.out[0]);
}

TEST(Trigseq, TableErrorsAndChanges)
{
    Engine e;
    e.table(1, counting(12));
    e.table(2, {100, 101, 102, 103, 104, 105, 106, 107});
    {
        Seq s(e);
        s.fn = 9;
        EXPECT_NE(0, s.set());
        ASSERT_FALSE(e.errors.empty());
        EXPECT_EQ("INIT: trigseq: incorrect table number", e.errors.back());
    }
    e.errors.clear();
    Seq s(e);
    ASSERT_EQ(0, s.set());
    ASSERT_EQ(0, s.step());
    s.fn = 2;  // follows the new table from the next group on
    ASSERT_EQ(0, s.step());
    // Group 1 starts at element 3, so table 2 gives 103: changing the table does not restart the
    // sequence.
    EXPECT_EQ(103.0f, s.out[0]);
    s.fn = 9;
    EXPECT_NE(0, s.step());
    ASSERT_FALSE(e.errors.empty());
    EXPECT_EQ("PERF: trigseq: incorrect table number", e.errors.back());
}

TEST(Trigseq, GroupBeyondTheTableIsAPerformanceError)
{
    // Twelve elements in threes make groups 0 to 3, so 4 is just past the end and -1 just before
    // the start.
    for (MYFLT init : {4.0f, -1.0f}) {
        Engine e;
        e.table(1, counting(12));
        Seq s(e);
        // Puts the loop point beyond group 4, so that the table's size is what rules the group
        // out.
        s.loop = 8;
        s.init = init;
        s.out[0] = -7;
        // Init accepts the group; its range is checked only when a step reads it.
        ASSERT_EQ(0, s.set());
        EXPECT_NE(0, s.step());
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("PERF: trigseq: group " + std::to_string(static_cast<int>(init)) +
                      " is outside table 1",
                  e.errors[0]);
        EXPECT_EQ(-7.0f, s.out[0]);
    }
}

}  // namespace

#include "tests/support/orchestra_run.h"

namespace {

TEST(LfoSeqOrchestra, RatesCompileAndErrorsAreReported)
{
    orchestratest::Performance ok(
        "instr 1\n"
        "k1 lfo 1, 25, 2\n"
        "a1 lfo 0.5, 10, 4\n"
        "k2, k3 init 0\n"
        "trigseq 1, 0, 2, 0, 1, k2, k3\n"
        "printk 0, k2 + k3\n"
        "endin\n",
        "f1 0 4 -2 1 2 3 4\ni1 0 0.05\ne\n");
    ASSERT_EQ(0, ok.compileResult) << ok.messages;
    EXPECT_EQ(std::string::npos, ok.messages.find("ERROR")) << ok.messages;
    // Groups (1, 2) and (3, 4) alternate on every period's trigger.
    EXPECT_EQ(3u, ok.count("3.00000")) << ok.messages;
    // Five periods give the sums 3, 7, 3, 7, 3. The negative GEN number in the f statement keeps
    // the table at 1 to 4 without rescaling.
    EXPECT_EQ(2u, ok.count("7.00000")) << ok.messages;

    orchestratest::Performance bad("instr 1\nk1 lfo 1, 1, 9\nendin\n", "i1 0 0.05\ne\n");
    EXPECT_NE(std::string::npos, bad.messages.find("LFO: unknown oscilator type 9")) << bad.messages;
}

}  // namespace
