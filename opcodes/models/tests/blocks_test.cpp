// The model building blocks on their own: delay-line indices and
// coefficients, envelope rates, formant sweeps, the nonlinear tables and the
// process-wide FM tables.
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/models/physutil.h"

#include <cmath>
#include <thread>
#include <vector>

extern "C" {
MYFLT FM4Op_gainTable(int i);
MYFLT FM4Op_sustainTable(int i);
void build_FM(void);
}

namespace {

using sigtest::Engine;

TEST(ModelBlocks, NoiseStaysInsideTheOpenRangeAndRepeatsFromTheSameSeed)
{
    // Each engine carries its own randSeed1, so b replays a's sequence only because both are set
    // to the same value.
    Engine a(44100, 10), b(44100, 10);
    a.q->randSeed1 = b.q->randSeed1 = 15937;
    MYFLT last = 0;
    for (int i = 0; i < 20000; i++) {
        // Noise_tick both returns the sample and stores it through the pointer. The call on b
        // below overwrites last, so the comparison with last has to come first.
        const MYFLT x = Noise_tick(a.q, &last);
        ASSERT_EQ(x, last);
        ASSERT_LT(std::fabs(x), 1.0f);
        ASSERT_EQ(x, Noise_tick(b.q, &last));
    }
}

TEST(ModelBlocks, LinearDelayLine)
{
    Engine e(44100, 10);
    struct Case {
        int length;
        MYFLT lag;
    };
    // A lag of 0 and a lag of the whole length both return the sample just written.
    for (Case c : {Case{8, 0.0f}, Case{8, 8.0f}, Case{1, 0.0f}}) {
        // A new zeroed line for each case, so no sample from an earlier case can be read back.
        DLineL d{};
        make_DLineL(e.q, &d, c.length);
        DLineL_setDelay(&d, c.lag);
        // A whole-number lag leaves nothing to interpolate. With any remainder the ramp below
        // would come out as a blend of i and a neighbour.
        EXPECT_EQ(0.0f, d.alpha);
        for (int i = 1; i <= 5; i++) {
            // The input is a ramp, so a read one slot late would give i - 1 and be caught.
            EXPECT_EQ(static_cast<MYFLT>(i), DLineL_tick(&d, static_cast<MYFLT>(i)))
                << c.length << " " << c.lag;
            EXPECT_GE(d.outPoint, 0);
            EXPECT_LT(d.outPoint, c.length);
        }
    }
    // A fractional lag interpolates between the two neighbours.
    DLineL d{};
    make_DLineL(e.q, &d, 16);
    DLineL_setDelay(&d, 2.25f);
    std::vector<MYFLT> y;
    for (int i = 0; i < 8; i++)
        y.push_back(DLineL_tick(&d, i == 0 ? 1.0f : 0.0f));
    // The impulse enters at tick 0. A lag of 2.25 splits it into 1 - 0.25 = 0.75 at tick 2 and
    // 0.25 at tick 3.
    EXPECT_FLOAT_EQ(0.75f, y[2]);
    EXPECT_FLOAT_EQ(0.25f, y[3]);
    // Non-finite and huge delays never hang and keep the indices in the line.
    for (MYFLT lag : {INFINITY, -INFINITY, NAN, 1.0e30f, -1.0e30f}) {
        // The same line is used for all five lags, so each one also starts from the state the one
        // before it left.
        DLineL_setDelay(&d, lag);
        EXPECT_GE(d.outPoint, 0);
        EXPECT_LT(d.outPoint, 16);
        EXPECT_TRUE(std::isfinite(DLineL_tick(&d, 1.0f)));
    }
}

TEST(ModelBlocks, AllPassDelayFractionAndCoefficient)
{
    Engine e(44100, 10);
    struct Case {
        MYFLT lag, alpha;
        int extraStep;
    };
    // extraStep is 1 when the raw fraction is small. For 10.05 the read point 66 - 10.05 = 55.95
    // floors to 55 with a fraction of 0.05, which is stored as 1.05 at index 56. That keeps the
    // coefficient at about -0.024, where 0.05 would give 0.905.
    for (Case c : {Case{10.0f, 1.0f, 0}, Case{10.95f, 0.95f, 0}, Case{10.05f, 1.05f, 1}}) {
        DLineA d{};
        make_DLineA(e.q, &d, 64);
        ASSERT_EQ(0, DLineA_setDelay(e.q, &d, c.lag));
        EXPECT_NEAR(c.alpha, d.alpha, 1e-5) << c.lag;
        EXPECT_NEAR((1 - c.alpha) / (1 + c.alpha), d.coeff, 1e-5) << c.lag;
        // Write index 0: o = 2 - lag wraps to 64 + 2 - lag.
        const int plain = static_cast<int>(std::floor(64.0f + 2.0f - c.lag));
        EXPECT_EQ((plain + c.extraStep) % 64, d.outPoint) << c.lag;
    }
    // A zeroed DLineA that make_DLineA has not seen is refused with a nonzero result. The three
    // calls above succeeded, so this is the engine's only error.
    DLineA never{};
    EXPECT_NE(0, DLineA_setDelay(e.q, &never, 5.0f));
    ASSERT_EQ(1u, Engine::of(e.q)->errors.size());
    EXPECT_EQ("PERF: DlineA not initialised", Engine::of(e.q)->errors[0]);
}

TEST(ModelBlocks, PlainDelayClampsToItsLength)
{
    Engine e(44100, 10);
    DLineN d{};
    make_DLineN(e.q, &d, 10);  // 11 slots
    DLineN_setDelay(e.q, &d, 10);
    EXPECT_EQ(std::string::npos, Engine::of(e.q)->messages.find("too big"));
    const int accepted = d.outPoint;
    // No tick has run since the delay of 10 was set, so the write index is the same and a clamped
    // 11 has to give the same outPoint.
    DLineN_setDelay(e.q, &d, 11);
    EXPECT_NE(std::string::npos, Engine::of(e.q)->messages.find(
                                     "DLineN: Delay length too big ... setting to maximum length of 10."));
    EXPECT_EQ(accepted, d.outPoint);

    // With the write index on the last slot the longest delay reads slot 0.
    for (int i = 0; i < 10; i++)
        DLineN_tick(&d, 0.0f);
    // Ten ticks move the write index from 0 to 10, the last of the 11 slots, so a delay of 10
    // reads slot 10 - 10 = 0.
    ASSERT_EQ(10, d.inPoint);
    DLineN_setDelay(e.q, &d, 1000);
    EXPECT_EQ(0, d.outPoint);
    // An impulse comes back after the longest delay the line holds.
    int arrival = -1;
    // The limit of 30 ticks ends the loop even if the impulse is lost, and arrival then stays -1.
    for (int i = 0; i < 30 && arrival < 0; i++)
        if (DLineN_tick(&d, i == 0 ? 1.0f : 0.0f) == 1.0f)
            arrival = i;
    EXPECT_EQ(10, arrival);
}

TEST(ModelBlocks, EnvelopesAndAdsr)
{
    Engine e(44100, 10);
    Envelope env{};
    make_Envelope(&env);
    Envelope_setValue(&env, 0.5f);
    Envelope_setTarget(&env, 0.5f);
    // A target equal to the current value leaves the envelope idle, in state 0, with no ramp to
    // run.
    EXPECT_EQ(0, env.state);

    ADSR a{};
    make_ADSR(&a);
    ADSR_setAttackRate(e.q, &a, 0.001f);
    // At sr 44100 the given rate is stored halved. A negative one is reported, its sign is
    // flipped, and it is then halved too: -0.002 becomes 0.001.
    EXPECT_FLOAT_EQ(0.0005f, a.attackRate);
    ADSR_setAttackRate(e.q, &a, -0.002f);
    EXPECT_FLOAT_EQ(0.001f, a.attackRate);
    EXPECT_NE(std::string::npos, Engine::of(e.q)->messages.find("negative rates not allowed!!, correcting"));
    ADSR_setSustainLevel(e.q, &a, -1.0f);
    EXPECT_EQ(0.0f, a.sustainLevel);
    ADSR_setAttackTime(e.q, &a, 0.5f);
    // A time is turned into a step per sample: 0.5 s at 44100 is 22050 samples, hence 1 / 22050.
    EXPECT_FLOAT_EQ(1.0f / 22050.0f, a.attackRate);

    // Attack toward a target below the value jumps to it and decays.
    ADSR b{};
    make_ADSR(&b);
    b.value = 0.8f;
    b.target = 0.3f;
    b.rate = 0.01f;
    b.state = ATTACK;
    EXPECT_FLOAT_EQ(0.3f, ADSR_tick(&b));
    EXPECT_EQ(DECAY, b.state);
}

TEST(ModelBlocks, FormantSweepReachesItsTargetsOnTick501)
{
    Engine e(44100, 10);
    FormSwep f{};
    make_FormSwep(&f);
    FormSwep_setTargets(&f, 1000.0f, 0.9f, 2.0f);
    for (int i = 1; i <= 500; i++)
        FormSwep_tick(e.q, &f, 0.0f);
    // After 500 ticks the sweep still counts as running. Tick 501 clears dirty and stores the
    // targets themselves, which is why the comparisons below can be exact.
    EXPECT_EQ(1, f.dirty);
    FormSwep_tick(e.q, &f, 0.0f);
    EXPECT_EQ(0, f.dirty);
    EXPECT_EQ(1000.0f, f.currentFreq);
    EXPECT_EQ(0.9f, f.currentReson);
    EXPECT_EQ(2.0f, f.currentGain);
    const MYFLT p0 = f.poleCoeffs[0], p1 = f.poleCoeffs[1];
    // With dirty cleared, a tick must leave the pole coefficients as they are, whatever the input.
    FormSwep_tick(e.q, &f, 1.0f);
    EXPECT_EQ(p0, f.poleCoeffs[0]);
    EXPECT_EQ(p1, f.poleCoeffs[1]);

    // States alone keep the coefficients: zero after make, so gain times input.
    FormSwep g{};
    make_FormSwep(&g);
    FormSwep_setStates(&g, 500.0f, 0.5f, 3.0f);
    EXPECT_EQ(6.0f, FormSwep_tick(e.q, &g, 2.0f));
}

TEST(ModelBlocks, FiltersAndNonlinearTables)
{
    Engine e(44100, 10);
    OnePole op{};
    make_OnePole(&op);
    OnePole_setPole(&op, 0.0f);
    EXPECT_EQ(1.0f, op.sgain);
    OnePole_setPole(&op, -0.5f);
    // The gain is 1 - |pole|, so the sign of the pole does not matter: 1 - 0.5 = 0.5.
    EXPECT_EQ(0.5f, op.sgain);
    OneZero oz{};
    make_OneZero(&oz);
    OneZero_setCoeff(&oz, -1.0f);
    EXPECT_EQ(0.5f, oz.sgain);
    DCBlock dc{};
    make_DCBlock(&dc);
    EXPECT_EQ(2.0f, DCBlock_tick(&dc, 2.0f));
    // The step from 2 to 2 adds nothing, so only 0.99 of the previous output is left: 0.99 * 2 =
    // 1.98.
    EXPECT_FLOAT_EQ(1.98f, DCBlock_tick(&dc, 2.0f));
    BiQuad bq{};
    make_BiQuad(&bq);
    bq.gain = 3.0f;
    EXPECT_EQ(6.0f, BiQuad_tick(&bq, 2.0f));
    LipFilt lip{};
    make_BiQuad(&lip);
    lip.gain = 100.0f;
    // With a gain this large the result is the first sample, 0.25, with no share of the second.
    EXPECT_EQ(0.25f, LipFilt_tick(&lip, 0.25f, -0.5f));

    // The reed is offset + slope * x, held to -1..1: 0.7 - 0.3 * 6 = -1.1 gives -1, and 0.7 - 0.3
    // = 0.4 passes unchanged. The jet is x * (x * x - 1) with the same limits. The bow is (3 * |x|
    // + 0.75) to the power -4, at most 1, so x = 0 gives about 3.16 and is cut to 1.
    ReedTabl reed{0.7f, -0.3f};
    BowTabl bow{0.0f, 3.0f};
    struct Case {
        const char *what;
        MYFLT got, want;
    };
    for (Case c : {Case{"reed -1", ReedTabl_lookup(&reed, -1.0f), 1.0f},
                   Case{"reed 6", ReedTabl_lookup(&reed, 6.0f), -1.0f},
                   Case{"reed 1", ReedTabl_lookup(&reed, 1.0f), 0.4f},
                   Case{"jet 0.5", JetTabl_lookup(0.5f), -0.375f},
                   Case{"jet 2", JetTabl_lookup(2.0f), 1.0f},
                   Case{"jet -2", JetTabl_lookup(-2.0f), -1.0f},
                   Case{"bow 0", BowTabl_lookup(e.q, &bow, 0.0f), 1.0f},
                   Case{"bow 0.5", BowTabl_lookup(e.q, &bow, 0.5f), 1.0f / (2.25f * 2.25f * 2.25f * 2.25f)}})
        EXPECT_NEAR(c.want, c.got, 1e-6) << c.what;
}

TEST(ModelBlocks, WaveTickWrapsBothWays)
{
    // Four points and a fifth that repeats the first, so a read at 3.5 can interpolate between
    // v[3] and v[4].
    const MYFLT v[5] = {0.0f, 1.0f, 2.0f, 3.0f, 0.0f};
    MYFLT phase = 0.0f;
    // Phase 0 - 0.5 wraps to 3.5, halfway between 3 and the repeated 0, which makes 1.5.
    EXPECT_FLOAT_EQ(3.5f * 0.0f + 3.0f * 0.5f, Wave_tick(&phase, 4, v, -0.5f, 0.0f));
    EXPECT_FLOAT_EQ(3.5f, phase);
    // An offset of exactly the length reads at the stored phase.
    phase = 1.0f;
    EXPECT_FLOAT_EQ(1.25f, Wave_tick(&phase, 4, v, 0.25f, 4.0f));
    EXPECT_FLOAT_EQ(1.25f, phase);
}

TEST(ModelBlocks, FmTablesAreBuiltOnceWhateverTheThreads)
{
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; i++)
        starters.emplace_back([] { build_FM(); });
    // All the threads are joined before the tables are read, so the checks below do not race with
    // the building.
    for (std::thread &t : starters)
        t.join();
    // Each step down divides the gain by the tenth root of 2: index 94 is 2^-0.5 and index 0 is
    // 2^-9.9. The sustain table falls by the square root of 2 per step, so two steps halve it.
    EXPECT_EQ(1.0f, FM4Op_gainTable(99));
    EXPECT_NEAR(0.707107f, FM4Op_gainTable(94), 1e-6);
    EXPECT_NEAR(0.001047f, FM4Op_gainTable(0), 1e-6);
    EXPECT_EQ(1.0f, FM4Op_sustainTable(15));
    EXPECT_EQ(0.5f, FM4Op_sustainTable(13));
    EXPECT_NEAR(0.25f, FM4Op_sustainTable(11), 1e-7);
}

}  // namespace
