// Phasors and oscillators: the fixed-point phase model, interpolation,
// one-shot and counted scans, the recursive sine, looping phasors and the
// windowed table read, with reads that never leave the table.
#include "opcodes/core/oscil.h"
#include "opcodes/core/tests/table_ops_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using opstest::Block;
using opstest::Engine;
using opstest::run;
using tabletest::PoisonedTable;
using tabletest::StoreSlot;

namespace {

// Kept in double precision so that reference angles add no rounding of their own to the float
// results under test.
constexpr double kTwoPi = 6.283185307179586;

// Table `number` of len points filled by f(i), the guard point f(len)
// unless given; other lengths than powers of two as an any-length table.
template <class F>
FunctionTable *fill_table(QUAREL *q, int number, int len, F f)
{
    // The engine owns the table; the returned pointer merely borrows it and must not outlive the
    // engine.
    EXPECT_EQ(0, quarelFTAlloc(q, number, len));
    FunctionTable *t = table_store(q)->tables[number];
    // The loop includes `len`, so f also supplies the guard point. A lambda can give that point a
    // value of its own, which shows whether a routine reads it.
    for (int i = 0; i <= len; i++)
        t->data[i] = static_cast<MYFLT>(f(i));
    // A mask of -1 is the mark of an any-length table. Index masking works for powers of two only,
    // and the tests use this mark to see which opcodes accept such a table.
    if (!tabletest::is_pow2(len))
        t->lenmask = -1;
    return t;
}

// Wires an oscillator's state to its own argument storage. The state holds pointers into this
// object, so it has to stay in place; the non-copyable statement inside the block rules out
// accidental copies.
struct Osc {
    MYFLT out[64]{};
    MYFLT amp[64]{};
    MYFLT cps[64]{};
    MYFLT fn = 1, iphs = 0;
    Block<OscilState> b{1, 4};
    Osc(MYFLT a, MYFLT f, int audioMask = 0)
    {
        // Filling whole arrays lets the same object serve both kinds of input: a control input
        // reads element 0, an audio input reads one element per sample.
        for (int n = 0; n < 64; n++) {
            amp[n] = a;
            cps[n] = f;
        }
        b.s.sr = out;
        b.s.xamp = amp;
        b.s.xcps = cps;
        b.s.ifn = &fn;
        b.s.iphs = &iphs;
        // Bit 0 marks the amplitude and bit 1 the frequency as audio signals.
        b.stmt.st.text.inputAudioMask = audioMask;
    }
    void *data() { return b.data(); }
};

class OscilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The 10 here has to agree with the block size the engine was built with, since the tests
        // read ten samples per audio call.
        tabletest::set_rates(e.q, 44100.0f, 10);
        sine = fill_table(e.q, 1, 4096, [](int i) { return std::sin(kTwoPi * i / 4096.0); });
    }
    Engine e{10};
    FunctionTable *sine = nullptr;
};

TEST_F(OscilTest, OscilFollowsTheTruncatedFixedPointPhase)
{
    const int64_t inc = static_cast<int64_t>(441.0 * static_cast<double>(e.q->sicvt));
    // One cycle is 2^24 phase units, so 441 Hz at 44100 Hz is 167772.16 units per sample, and the
    // fraction is dropped. A step that was rounded or kept fractional would drift away from the
    // model over the 500 samples.
    ASSERT_EQ(167772, inc);
    for (double cps : {441.0, -441.0, 1234.5}) {
        Osc o(0.5f, static_cast<MYFLT>(cps));
        ASSERT_EQ(0, run(e.q, "oscil.kk", 'i', o.data()));
        // The conversion truncates toward zero, so -441 Hz gives -167772, the exact mirror of the
        // positive step.
        const int64_t step = static_cast<int64_t>(cps * static_cast<double>(e.q->sicvt));
        int64_t phase = 0;
        for (int period = 0; period < 50; period++) {
            ASSERT_EQ(0, run(e.q, "oscil.kk", 'a', o.data()));
            for (int n = 0; n < 10; n++) {
                // The % operator keeps the sign of a negative phase, so one cycle is added before
                // the second remainder. After one step at -441 Hz, -167772 becomes 16609444, which
                // is table index 4055.
                int64_t phs = ((phase % 16777216) + 16777216) % 16777216;
                // Exact equality is possible because this oscillator does not interpolate: the
                // twelve low bits of the phase are simply dropped.
                ASSERT_EQ(0.5f * sine->data[phs >> 12], o.out[n]) << cps << " sample " << n;
                phase += step;
            }
        }
    }
    // The control-rate form steps once per period by the per-period increment.
    Osc k(1.0f, 441.0f);
    ASSERT_EQ(0, run(e.q, "oscil.kk", 'i', k.data()));
    // The period step is truncated on its own and is not ten times the sample step: 1677721
    // against 10 * 167772 = 1677720. Deriving one from the other would slowly part the two phases.
    const int64_t kstep = static_cast<int64_t>(441.0 * static_cast<double>(e.q->maxLenByKr));
    for (int period = 0; period < 20; period++) {
        ASSERT_EQ(0, run(e.q, "oscil.kk", 'k', k.data()));
        ASSERT_EQ(sine->data[((period * kstep) & 0xFFFFFF) >> 12], k.out[0]);
    }
}

TEST_F(OscilTest, InitialPhase)
{
    // Each point holds its own index, so at amplitude 1 the output tells directly where the phase
    // stands.
    fill_table(e.q, 2, 16, [](int i) { return i; });
    struct Case {
        MYFLT iphs;
        int32_t before;  // phase the instance held
        MYFLT first;     // first output
    };
    const Case cases[] = {
        {0.5f, 0, 8},          // half a cycle: index 8
        {1.5f, 0, 8},          // the whole cycles drop out
        {0.25f, 0, 4},
        {-1.0f, 12 << 20, 12},  // negative: the previous note's phase goes on
    };
    for (const Case &c : cases) {
        // Zero frequency keeps the phase where init left it.
        Osc o(1.0f, 0.0f);
        o.fn = 2;
        o.iphs = c.iphs;
        // Set before init, so the last case can show that a negative initial phase leaves this
        // value in place. With 16 points there are 20 fractional bits, hence 12 << 20 for index
        // 12.
        o.b.s.lphs = c.before;
        ASSERT_EQ(0, run(e.q, "oscil.kk", 'i', o.data()));
        ASSERT_EQ(0, run(e.q, "oscil.kk", 'a', o.data()));
        EXPECT_EQ(c.first, o.out[0]) << c.iphs;
    }
}

TEST_F(OscilTest, RateVariantsReadTheirInputsPerSampleOrPerPeriod)
{
    const char *const kFamilies[] = {"oscil", "oscili", "oscil3"};
    for (const char *fam : kFamilies) {
        std::string kk = std::string(fam) + ".kk";
        // Varying audio inputs: a per-sample model of phase and amplitude.
        for (const char *suffix : {".ka", ".ak", ".aa"}) {
            std::string name = std::string(fam) + suffix;
            // The first letter after the dot gives the rate of the amplitude and the second that
            // of the frequency; the audio mask has to say the same as the chosen row.
            bool ampA = suffix[1] == 'a', cpsA = suffix[2] == 'a';
            Osc o(0.7f, 300.0f, (ampA ? 1 : 0) | (cpsA ? 2 : 0));
            // The inputs rise from sample to sample, so a routine that read element 0 throughout
            // would be noticed from the second sample on.
            for (int n = 0; n < 10; n++) {
                if (ampA)
                    o.amp[n] = 0.1f * static_cast<MYFLT>(n + 1);
                if (cpsA)
                    o.cps[n] = 100.0f * static_cast<MYFLT>(n + 1);
            }
            ASSERT_EQ(0, run(e.q, name.c_str(), 'i', o.data()));
            ASSERT_EQ(0, run(e.q, name.c_str(), 'a', o.data()));
            // Each sample uses the phase before it is advanced: compare with
            // a control-rate oscillator stepped to the same phase.
            uint32_t phase = 0;
            for (int n = 0; n < 10; n++) {
                Osc probe(o.amp[n], 0.0f);
                ASSERT_EQ(0, run(e.q, kk.c_str(), 'i', probe.data()));
                // The phase is written after init, because init would reset it to the initial
                // phase 0. At zero frequency the probe then gives the table value at precisely
                // this phase.
                probe.b.s.lphs = static_cast<int32_t>(phase);
                ASSERT_EQ(0, run(e.q, kk.c_str(), 'k', probe.data()));
                EXPECT_EQ(probe.out[0], o.out[n]) << name << " sample " << n;
                // The frequency of sample n sets the phase of sample n + 1. With 100 Hz and then
                // 200 Hz the steps are 38043 and 76087, each truncated separately before the sum
                // is wrapped.
                phase = (phase + static_cast<uint32_t>(static_cast<int64_t>(
                                     static_cast<double>(o.cps[n]) * e.q->sicvt))) &
                        0xFFFFFF;
            }
        }
    }
}

TEST_F(OscilTest, OsciliInterpolatesBetweenTablePoints)
{
    Osc o(1.0f, 441.0f);
    ASSERT_EQ(0, run(e.q, "oscili.kk", 'i', o.data()));
    const int64_t step = static_cast<int64_t>(441.0 * static_cast<double>(e.q->sicvt));
    int64_t phase = 0;
    for (int period = 0; period < 100; period++) {
        ASSERT_EQ(0, run(e.q, "oscili.kk", 'a', o.data()));
        for (int n = 0; n < 10; n++, phase += step) {
            int64_t phs = phase & 0xFFFFFF;
            // 4096 points leave 12 fractional bits, so dividing by 4096 puts the table index in
            // the whole part and the interpolation weight in the fraction.
            double pos = static_cast<double>(phs) / 4096.0;  // 12 fractional bits
            int i = static_cast<int>(pos);
            double frac = pos - i;
            // At the last index, `i + 1` is 4096, the guard point, which fill_table set to the
            // sine of a full turn so that the final segment closes the cycle.
            double linear = sine->data[i] + (sine->data[i + 1] - sine->data[i]) * frac;
            // This bound only covers float rounding. The one after it also has to hold the error
            // of linear interpolation itself, at most (2 pi / 4096)^2 / 8, about 3e-7.
            ASSERT_NEAR(linear, o.out[n], 2e-7);
            // and close to the sine itself at the truncated phase
            ASSERT_NEAR(std::sin(kTwoPi * static_cast<double>(phs) / 16777216.0), o.out[n], 1e-6);
        }
    }
}

// The cubic of the oscillators, in double precision.
double cubic(double f, double ym1, double y0, double y1, double y2)
{
    // The curve passes through y0 at f = 0 and y1 at f = 1; the outer two points only shape it in
    // between. At f = 0.5 it reduces to (9 y0 + 9 y1 - ym1 - y2) / 16.
    double frsq = f * f, frcu = frsq * ym1, t1 = y2 + 3 * y0;
    return y0 + 0.5 * frcu + f * (y1 - frcu / 6 - t1 / 6 - ym1 / 3) +
           frsq * f * (t1 / 6 - 0.5 * y1) + frsq * (0.5 * y1 - y0);
}

TEST_F(OscilTest, Oscil3NeighboursWrapAtTheEnds)
{
    // eight points 1, 3, 2, 5, 4, 7, 6, 9 and a guard point of 20
    const MYFLT v[9] = {1, 3, 2, 5, 4, 7, 6, 9, 20};
    // The guard point 20 differs from point 0, so the expected values tell a read of the guard
    // from a wrap to the start.
    fill_table(e.q, 2, 8, [&](int i) { return v[i]; });
    struct Case {
        uint32_t phase;
        double expected;
    };
    const uint32_t half = 1u << 20;  // 21 fractional bits for 8 points
    // For the first case the neighbours are 9, 1, 3 and 2, which gives (9 + 27 - 9 - 2) / 16 =
    // 1.5625. Taking the guard point 20 as the left neighbour would give a clearly different
    // value.
    const Case cases[] = {
        {0 * (1u << 21) + half, cubic(0.5, v[7], v[0], v[1], v[2])},  // left of 0: the last value
        {7 * (1u << 21) + half, cubic(0.5, v[6], v[7], v[8], v[1])},  // guard point, then the second value
        {3 * (1u << 21) + half / 2, cubic(0.25, v[2], v[3], v[4], v[5])},
    };
    for (const Case &c : cases) {
        Osc o(1.0f, 0.0f);
        o.fn = 2;
        ASSERT_EQ(0, run(e.q, "oscil3.kk", 'i', o.data()));
        // The phase goes in after init, which would otherwise set it to the initial phase 0, and
        // the control-rate routine then reads one value at that place.
        o.b.s.lphs = static_cast<int32_t>(c.phase);
        ASSERT_EQ(0, run(e.q, "oscil3.kk", 'k', o.data()));
        EXPECT_NEAR(c.expected, o.out[0], 1e-5);
    }
}

TEST_F(OscilTest, Oscil1WaitsScansOnceAndHolds)
{
    tabletest::set_rates(e.q, 1280.0f, 10);  // kr 128: one index per period below
    fill_table(e.q, 2, 16, [](int i) { return i < 16 ? i + 1 : 100; });
    for (const char *row : {"oscil1", "oscil1i"}) {
        // At 128 periods per second the delay lasts 10 periods and the duration 16, one for each
        // of the 16 points. The divisions are exact in binary, so the period counts do not hang on
        // rounding.
        MYFLT out = 0, idel = 10.0f / 128.0f, kamp = 2, idur = 0.125f, ifn = 2;
        Block<Oscil1State> b{1, 4};
        b.s.rslt = &out;
        b.s.idel = &idel;
        b.s.kamp = &kamp;
        b.s.idur = &idur;
        b.s.ifn = &ifn;
        ASSERT_EQ(0, run(e.q, row, 'i', b.data()));
        std::vector<MYFLT> got;
        for (int period = 0; period < 30; period++) {
            ASSERT_EQ(0, run(e.q, row, 'k', b.data()));
            got.push_back(out);
        }
        // Eleven periods give the first point, 1 times amplitude 2: ten of delay and one in which
        // the scan stands at index 0.
        for (int period = 0; period <= 10; period++)
            EXPECT_EQ(2.0f, got[period]) << row << " period " << period;  // the delay
        // Period 11 gives 2 * 2 = 4 from the second point and period 25 gives 2 * 16 = 32 from the
        // last. Both rows agree because the scan lands on whole indexes, where interpolation
        // changes nothing.
        for (int period = 11; period <= 25; period++)
            EXPECT_EQ(2.0f * static_cast<MYFLT>(period - 9), got[period]) << row;
        for (int period = 26; period < 30; period++)
            EXPECT_EQ(200.0f, got[period]) << row;  // the guard point, held
        // A negative delay count marks a scan that has ended, after which the output only holds.
        EXPECT_EQ(-1, b.s.dcnt);
    }
    // A duration of 0 warns and goes straight to the end.
    MYFLT out = 0, idel = 0, kamp = 1, idur = 0, ifn = 2;
    Block<Oscil1State> b{1, 4};
    b.s.rslt = &out;
    b.s.idel = &idel;
    b.s.kamp = &kamp;
    b.s.idur = &idur;
    b.s.ifn = &ifn;
    ASSERT_EQ(0, run(e.q, "oscil1i", 'i', b.data()));
    EXPECT_NE(std::string::npos, e.messages.find("duration < zero"));
    for (int period = 0; period < 3; period++)
        ASSERT_EQ(0, run(e.q, "oscil1i", 'k', b.data()));
    // Only the guard point has the value 100, so the scan ended within three periods instead of
    // stopping inside the table.
    EXPECT_EQ(100.0f, out);
}

struct Osciln {
    MYFLT out[10]{};
    MYFLT kamp = 1, ifrq, ifn, itimes;
    Block<OscilnState> b{1, 4};
    // Binds the state to this object's own members, so the object must stay alive and in place
    // while its block is run.
    Osciln(MYFLT frq, MYFLT fn, MYFLT times) : ifrq(frq), ifn(fn), itimes(times)
    {
        b.s.rslt = out;
        b.s.kamp = &kamp;
        b.s.ifrq = &ifrq;
        b.s.ifn = &ifn;
        b.s.itimes = &itimes;
    }
};

TEST_F(OscilTest, OscilnPlaysWholePassesThenFallsSilent)
{
    tabletest::set_rates(e.q, 1000.0f, 10);
    fill_table(e.q, 2, 10, [](int i) { return i + 1; });  // 1..10, any length
    struct Case {
        MYFLT times;
        std::vector<MYFLT> expected;  // two periods
    };
    // A pass covers nine points, not ten: after the 10 the next pass goes on with the 2, the last
    // and the first point sharing one place in the cycle. One pass therefore sounds for 9 samples
    // and two for 18, and a count of -1 does not run out here.
    const Case cases[] = {
        {0, std::vector<MYFLT>(20, 0.0f)},
        {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0}},
        {-1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2}},
    };
    for (const Case &c : cases) {
        // 100 Hz over 10 points at 1000 samples per second moves exactly one point per sample, so
        // the results are table values and can be compared without a tolerance.
        Osciln o(100, 2, c.times);  // one point per sample
        ASSERT_EQ(0, run(e.q, "osciln", 'i', o.b.data()));
        std::vector<MYFLT> got;
        for (int period = 0; period < 2; period++) {
            ASSERT_EQ(0, run(e.q, "osciln", 'a', o.b.data()));
            // The two periods are joined into one list because the second pass begins in one and
            // ends in the other; the position has to survive between calls.
            got.insert(got.end(), o.out, o.out + 10);
        }
        EXPECT_EQ(c.expected, got) << "passes " << c.times;
    }
}

TEST_F(OscilTest, OscilsIsARecursiveSine)
{
    struct Osc2 {
        MYFLT out[10]{};
        MYFLT iamp = 1, icps = 1000, iphs = 0.25f, iflg;
        Block<OscilsState> b{1, 4};
        explicit Osc2(MYFLT flags) : iflg(flags)
        {
            b.s.ar = out;
            b.s.iamp = &iamp;
            b.s.icps = &icps;
            b.s.iphs = &iphs;
            b.s.iflg = &iflg;
        }
    };
    // Flag value 2 selects double precision for the recursion.
    for (MYFLT flags : {0.0f, 2.0f}) {
        Osc2 o(flags);
        ASSERT_EQ(0, run(e.q, "oscils", 'i', o.b.data()));
        EXPECT_EQ(flags == 2.0f ? 1 : 0, o.b.s.use_double);
        double w = 1000.0 * static_cast<double>(e.q->tpidsr);
        // The float value of two pi is used on purpose, so that the reference starts from the same
        // rounded phase as the opcode; 0.25 of a cycle puts the first sample near the sine's peak.
        double p = 0.25 * static_cast<double>(6.2831855f);
        for (int period = 0; period < 10; period++) {
            ASSERT_EQ(0, run(e.q, "oscils", 'a', o.b.data()));
            // Each sample is computed from the ones before it, so rounding errors build up over
            // the 100 samples. That is why single precision gets 2e-4 and double precision 1e-6.
            for (int n = 0; n < 10; n++)
                ASSERT_NEAR(std::sin(p + (period * 10 + n) * w), o.out[n], flags == 2 ? 1e-6 : 2e-4);
        }
    }
    // Flag 1 skips init: the state of the previous note goes on.
    Osc2 o(3);
    // With both other terms at 0 the recursion stands still at 0.5. Had init run, it would have
    // replaced this state, and the last sample would follow the sine instead.
    o.b.s.x = 0.5f;
    o.b.s.v = 0.0f;
    o.b.s.c = 0.0f;
    ASSERT_EQ(0, run(e.q, "oscils", 'i', o.b.data()));
    ASSERT_EQ(0, run(e.q, "oscils", 'a', o.b.data()));
    EXPECT_EQ(0.5f, o.out[9]);
}

TEST_F(OscilTest, PhasorsWrapAndTakeTheFractionOfTheInitialPhase)
{
    MYFLT out[10]{}, cps[10], iphs = 2.25f;
    for (MYFLT &c : cps)
        c = 4410;  // 0.1 of a cycle per sample
    Block<PhasorState> b{1, 2};
    b.s.sr = out;
    b.s.xcps = cps;
    b.s.iphs = &iphs;
    ASSERT_EQ(0, run(e.q, "phasor", 'i', b.data()));
    EXPECT_NE(std::string::npos, e.messages.find("init phase truncation"));
    ASSERT_EQ(0, run(e.q, "phasor", 'a', b.data()));
    // The initial phase 2.25 loses its whole cycles and starts at 0.25. The output precedes the
    // advance, and the step after 0.95 wraps to 0.05.
    const double expected[10] = {0.25, 0.35, 0.45, 0.55, 0.65, 0.75, 0.85, 0.95, 0.05, 0.15};
    for (int n = 0; n < 10; n++)
        EXPECT_NEAR(expected[n], out[n], 1e-6) << n;

    // A negative initial phase continues where the instance was.
    iphs = -1;
    // Placed before init to stand for the phase of a previous note, which the negative initial
    // phase must not overwrite.
    b.s.curphs = 0.7;
    ASSERT_EQ(0, run(e.q, "phasor", 'i', b.data()));
    ASSERT_EQ(0, run(e.q, "phasor", 'k', b.data()));
    EXPECT_FLOAT_EQ(0.7f, out[0]);
    EXPECT_NEAR(0.7, b.s.curphs, 1e-6);  // one whole cycle per period at kr 4410, wrapped

    // Audio-rate frequency: read per sample.
    b.stmt.st.text.inputAudioMask = 1;
    b.s.curphs = 0;
    for (int n = 0; n < 10; n++)
        cps[n] = n < 5 ? 4410.0f : -4410.0f;
    ASSERT_EQ(0, run(e.q, "phasor", 'a', b.data()));
    // Sample 5 still gives 0.5, because it is output before its own negative frequency takes
    // effect; the descent shows from sample 6.
    const double updown[10] = {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.4, 0.3, 0.2, 0.1};
    for (int n = 0; n < 10; n++)
        EXPECT_NEAR(updown[n], out[n], 1e-6) << n;

    // ephasor: the exponential restarts from R^(phase + 1) at each wrap.
    tabletest::set_rates(e.q, 1024.0f, 8);
    MYFLT aexp[10]{}, aphs[10]{}, ecps[10], kR = 0.5f, eph = 0.75f;
    // 256 Hz at 1024 samples per second is 0.25, which binary floating point holds exactly, so the
    // phase hits the wrap without rounding doubt.
    for (MYFLT &c : ecps)
        c = 256;  // a quarter cycle per sample, exactly
    Block<EphasorState> eb{2, 3};
    eb.s.aexp = aexp;
    eb.s.aphs = aphs;
    eb.s.xcps = ecps;
    eb.s.kR = &kR;
    eb.s.iphs = &eph;
    ASSERT_EQ(0, run(e.q, "ephasor", 'i', eb.data()));
    ASSERT_EQ(0, run(e.q, "ephasor", 'a', eb.data()));
    // The first output is 1 at phase 0.75. The next step reaches a full cycle, so sample 1
    // restarts at phase 0 with 0.5, and sample 2 multiplies that by R again to give 0.25.
    EXPECT_FLOAT_EQ(1.0f, aexp[0]);
    EXPECT_FLOAT_EQ(0.75f, aphs[0]);
    EXPECT_FLOAT_EQ(0.0f, aphs[1]);
    EXPECT_FLOAT_EQ(0.5f, aexp[1]);  // 0.5^(0 + 1)
    EXPECT_FLOAT_EQ(0.25f, aexp[2]);
}

TEST_F(OscilTest, LphasorLoopModes)
{
    struct Case {
        MYFLT mode, lps, lpe, start, trns;
        std::vector<MYFLT> expected;
    };
    // The loop runs from 2 to 5. Mode 1 jumps from the end to the start, so 5 is never output;
    // mode 2 turns at 5, runs down and jumps back to 5 on reaching 2; mode 3 turns round at both
    // ends.
    const Case cases[] = {
        {0, 2, 5, 0, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {1, 2, 5, 0, 1, {0, 1, 2, 3, 4, 2, 3, 4, 2, 3}},
        {2, 2, 5, 0, 1, {0, 1, 2, 3, 4, 5, 4, 3, 5, 4}},
        {3, 2, 5, 0, 1, {0, 1, 2, 3, 4, 5, 4, 3, 2, 3}},
        {1, 5, 2, 0, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // start not below end: no loop
        {1, 2, 5, 4, -1, {4, 3, 2, 3, 4, 2, 3, 4, 2, 3}},  // backward, turning at the start
    };
    for (const Case &c : cases) {
        MYFLT out[10]{}, trns = c.trns, lps = c.lps, lpe = c.lpe, mode = c.mode, start = c.start,
                         stor = 0;
        Block<LphasorState> b{1, 6};
        b.s.sr = out;
        b.s.xtrns = &trns;
        b.s.ilps = &lps;
        b.s.ilpe = &lpe;
        b.s.imode = &mode;
        b.s.istrt = &start;
        b.s.istor = &stor;
        ASSERT_EQ(0, run(e.q, "lphasor", 'i', b.data()));
        ASSERT_EQ(0, run(e.q, "lphasor", 'a', b.data()));
        // Steps of 1 between whole-numbered loop points are exact, so the phases can be compared
        // for equality.
        EXPECT_EQ(c.expected, std::vector<MYFLT>(out, out + 10)) << "mode " << c.mode;
        // the skip flag keeps the phase for the next note
        stor = 1;
        // The phase has moved on during the block just run, so an init that ignored the skip flag
        // would put it back to the start value and be noticed.
        double phs = b.s.phs;
        ASSERT_EQ(0, run(e.q, "lphasor", 'i', b.data()));
        EXPECT_EQ(phs, b.s.phs);
    }
}

struct Xkt {
    MYFLT out[10]{}, ndx[10]{}, kfn, kwarp = 0, iwsize, ixmode = 0, ixoff = 0, iwrap = 0;
    Block<TablexktState> b{1, 7};
    // By default the index is an audio signal; a mask of 0 makes the routine use `ndx[0]` for the
    // whole block.
    Xkt(MYFLT fn, MYFLT wsize, int audioMask = 1) : kfn(fn), iwsize(wsize)
    {
        b.s.ar = out;
        b.s.xndx = ndx;
        b.s.kfn = &kfn;
        b.s.kwarp = &kwarp;
        b.s.iwsize = &iwsize;
        b.s.ixmode = &ixmode;
        b.s.ixoff = &ixoff;
        b.s.iwrap = &iwrap;
        b.stmt.st.text.inputAudioMask = audioMask;
    }
};

TEST_F(OscilTest, TablexktWindowsInterpolateTheTable)
{
    struct Size {
        MYFLT arg;
        int32_t wsize;
    };
    // The requested sizes are chosen to hit the rounding: 5 goes down to 4, 3 and 7 go up to 4 and
    // 8, 1023 goes up to 1024, and 0 and 2000 are pulled to the limits 2 and 1024.
    for (Size s : {Size{5, 4}, Size{7, 8}, Size{2000, 1024}, Size{0, 2}, Size{3, 4}, Size{1023, 1024}}) {
        Xkt x(1, s.arg);
        ASSERT_EQ(0, run(e.q, "tablexkt", 'i', x.b.data()));
        EXPECT_EQ(s.wsize, x.b.s.wsize) << s.arg;
    }
    // A 1000-point table of one sine cycle, any length.
    fill_table(e.q, 2, 1000, [](int i) { return std::sin(kTwoPi * i / 1000.0); });
    for (MYFLT wsize : {2.0f, 4.0f, 8.0f, 32.0f}) {
        for (MYFLT warp : {0.0f, 2.0f}) {
            Xkt x(2, wsize);
            x.kwarp = warp;
            // Wrapping is needed by the positions near the ends: -0.5 lies between points 999 and
            // 0, and a window around 999.75 reaches past the last point.
            x.iwrap = 1;
            const MYFLT positions[10] = {0, 1, 17, 250.5f, 499.25f, 999.75f, 999, 3.125f, 600.9f, -0.5f};
            std::copy(positions, positions + 10, x.ndx);
            ASSERT_EQ(0, run(e.q, "tablexkt", 'i', x.b.data()));
            ASSERT_EQ(0, run(e.q, "tablexkt", 'a', x.b.data()));
            // The short windowed sincs gain up to 0.1% (1% warped) between
            // points; longer windows close in.
            double tol = wsize == 2   ? 3e-5
                         : wsize == 4 ? 1e-4
                         : wsize == 8 ? (warp > 0 ? 2e-2 : 2e-3)
                                      : (warp > 0 ? 1e-3 : 1e-4);
            for (int n = 0; n < 10; n++) {
                double pos = positions[n];
                // The table holds exactly one cycle, so the sine at the unwrapped position is the
                // right reference even for -0.5.
                EXPECT_NEAR(std::sin(kTwoPi * pos / 1000.0), x.out[n], tol)
                    << "window " << wsize << " warp " << warp << " at " << pos;
            }
        }
    }
    // Normalised index with an offset, control-rate index.
    Xkt k(2, 4, 0);
    // In the normalised mode the offset counts in table lengths as well: 0.25 of 1000 points is
    // point 250, where the sine is 1. The read falls on a table point, which allows the tight
    // tolerance.
    k.ixmode = 1;
    k.ixoff = 0.25f;
    k.ndx[0] = 0.0f;
    ASSERT_EQ(0, run(e.q, "tablexkt", 'i', k.b.data()));
    ASSERT_EQ(0, run(e.q, "tablexkt", 'a', k.b.data()));
    for (int n = 0; n < 10; n++)
        EXPECT_NEAR(1.0, k.out[n], 1e-6);  // a quarter cycle in

    // Never initialised: no window size.
    Xkt none(2, 4);
    EXPECT_NE(0, run(e.q, "tablexkt", 'a', none.b.data()));
    ASSERT_FALSE(e.errors.empty());
    EXPECT_EQ("PERF: tablexkt: not initialised", e.errors.back());
}

TEST_F(OscilTest, InitAndPerformanceErrors)
{
    fill_table(e.q, 3, 10, [](int) { return 1; });  // any length: not for oscil
    Osc o(1, 1);
    o.fn = 3;
    EXPECT_NE(0, run(e.q, "oscil.kk", 'i', o.data()));
    ASSERT_EQ(1u, e.errors.size());
    // The table number appears as 3.000000 because it is an ordinary float argument that gets
    // printed as such.
    EXPECT_EQ("INIT: illegal table length 10 in table 3.000000", e.errors[0]);

    // A table whose header disagrees with its length is refused, not read.
    PoisonedTable bad(16);
    // Sixteen points need four low bits per power of two, so 0 contradicts the length. Using it to
    // shift the phase would give indexes far outside the table.
    bad.t->lobits = 0;
    // Declared after `bad` and therefore destroyed before it, while the table it was given still
    // exists.
    StoreSlot slot(e.q, 4, bad.t);
    e.errors.clear();
    o.fn = 4;
    EXPECT_NE(0, run(e.q, "oscil.kk", 'i', o.data()));
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_EQ("INIT: illegal table length 16 in table 4.000000", e.errors[0]);

    struct Case {
        const char *row;
        char rate;
        const char *message;
    };
    const Case cases[] = {
        {"oscil.kk", 'k', "oscil(krate): not initialised"},
        {"oscil.kk", 'a', "oscil: not initialised"},
        {"oscil.aa", 'a', "oscil: not initialised"},
        {"oscili.kk", 'k', "oscili(krate): not initialised"},
        {"oscili.ka", 'a', "oscili: not initialised"},
        {"oscil3.kk", 'k', "oscil3(krate): not initialised"},
        {"oscil3.ak", 'a', "oscil3: not initialised"},
        {"oscil1", 'k', "oscil1(krate): not initialised"},
        {"oscil1i", 'k', "oscil1i(krate): not initialised"},
        {"osciln", 'a', "osciln: not initialised"},
    };
    for (const Case &c : cases) {
        e.errors.clear();
        // A block of zero bytes can stand for each of the state types, so a single loop can drive
        // all these rows. Its table pointer is null, which is the condition the routines have to
        // notice.
        std::vector<unsigned char> block(256, 0);  // no table: nothing else is read
        EXPECT_NE(0, run(e.q, c.row, c.rate, block.data()));
        ASSERT_EQ(1u, e.errors.size()) << c.row;
        EXPECT_EQ(std::string("PERF: ") + c.message, e.errors[0]);
    }
}

TEST_F(OscilTest, EveryOscillatorStaysInsideItsTable)
{
    const MYFLT inf = std::numeric_limits<float>::infinity();
    const MYFLT nan = std::numeric_limits<float>::quiet_NaN();
    // The list goes from ordinary values to ones that no integer phase step can hold. Converting
    // 1e30, an infinity or a NaN directly to an integer is undefined in C++, so the routines have
    // to deal with them before the conversion.
    const MYFLT freqs[] = {0, 441, -3, 22050, -44100, 1e9f, -1e30f, 1e30f, inf, -inf, nan};
    const char *const kOsc[][2] = {
        {"oscil.kk", "k"}, {"oscil.kk", "a"}, {"oscil.ka", "a"}, {"oscil.ak", "a"},
        {"oscil.aa", "a"}, {"oscili.kk", "k"}, {"oscili.kk", "a"}, {"oscili.aa", "a"},
        {"oscil3.kk", "k"}, {"oscil3.kk", "a"}, {"oscil3.ka", "a"}, {"oscil3.aa", "a"},
    };
    // The shortest lengths matter most: with one or two points the neighbours used by the
    // interpolating oscillators nearly all lie beyond an end and have to wrap.
    for (int len : {1, 2, 4, 16, 4096}) {
        PoisonedTable pt(len);
        for (const auto &r : kOsc) {
            for (MYFLT f : freqs) {
                for (MYFLT iphs : {0.0f, 0.9999999f, 1e30f}) {
                    Osc o(1, f, 3);
                    // The table is attached directly and init is left out, which also lets the
                    // one-point length through; the oscil1 part below has to skip it because the
                    // lookup refuses it.
                    o.b.s.ftp = pt.t;
                    // The remainder keeps the phase below 2^24 as init would. 0.9999999f becomes
                    // 16777214, two units before the end, so the read starts in the very last
                    // segment.
                    o.b.s.lphs = static_cast<int32_t>(std::fmod(std::fabs(iphs) * 16777216.0, 16777216.0));
                    for (int period = 0; period < 3; period++) {
                        ASSERT_EQ(0, run(e.q, r[0], r[1][0], o.data()));
                        // A control-rate call writes only element 0; the rest of the buffer still
                        // holds its initial zeros and would fail the check.
                        for (int n = 0; n < (r[1][0] == 'a' ? 10 : 1); n++)
                            ASSERT_NEAR(1.0f, o.out[n], 1e-5f)
                                << r[0] << " len " << len << " cps " << f;
                    }
                }
            }
        }
        // oscil1 and oscil1i with any duration and delay
        for (const char *row : {"oscil1", "oscil1i"}) {
            // Zero, negative, tiny and NaN durations have no usable scan rate, and huge ones make
            // a step close to 0. The output must be 1 in all of these cases, since the scan has to
            // stay on the table or its guard point.
            for (MYFLT dur : {1.0f, 0.0f, -1.0f, 1e-30f, 1e30f, nan, inf}) {
                for (MYFLT del : {0.0f, -1.0f, 1e30f, nan}) {
                    MYFLT out = 0, kamp = 1, ifn = 7;
                    Block<Oscil1State> b{1, 4};
                    b.s.rslt = &out;
                    b.s.idel = &del;
                    b.s.kamp = &kamp;
                    b.s.idur = &dur;
                    b.s.ifn = &ifn;
                    StoreSlot slot(e.q, 7, pt.t);
                    if (len == 1)
                        continue;  // the lookup refuses a one-point table
                    ASSERT_EQ(0, run(e.q, row, 'i', b.data()));
                    for (int period = 0; period < 5; period++) {
                        ASSERT_EQ(0, run(e.q, row, 'k', b.data()));
                        ASSERT_NEAR(1.0f, out, 1e-5f) << row << " dur " << dur;
                    }
                }
            }
        }
    }
    // osciln of any length with any frequency
    for (int len : {1, 3, 10, 16}) {
        PoisonedTable pt(len);
        StoreSlot slot(e.q, 8, pt.t);
        for (MYFLT f : freqs) {
            for (MYFLT times : {1.0f, 3.0f, -1.0f}) {
                Osciln o(f, 8, times);
                ASSERT_EQ(0, run(e.q, "osciln", 'i', o.b.data()));
                for (int period = 0; period < 5; period++) {
                    ASSERT_EQ(0, run(e.q, "osciln", 'a', o.b.data()));
                    // Only two results are possible: 0 once the passes are used up, or a table
                    // point, which is exactly 1 since osciln does not interpolate. A third value
                    // would come from outside the table.
                    for (MYFLT s : o.out)
                        ASSERT_TRUE(s == 0.0f || s == 1.0f) << "len " << len << " frq " << f;
                }
            }
        }
    }
    // tablexkt of any length, every window, wrap or limit, with or without warp
    for (int len : {1, 2, 3, 5, 10, 100}) {
        PoisonedTable pt(len);
        pt.t->lenmask = len == 1 ? -1 : pt.t->lenmask;  // one point, as an any-length table
        StoreSlot slot(e.q, 9, pt.t);
        // Windows far longer than the table, such as 1024 points over a single one, force the
        // neighbour index to wrap or to stop at the end many times within one sample.
        for (MYFLT wsize : {2.0f, 4.0f, 8.0f, 16.0f, 1024.0f}) {
            for (MYFLT wrap : {0.0f, 1.0f}) {
                for (MYFLT warp : {0.0f, 3.0f}) {
                    for (MYFLT mode : {0.0f, 1.0f}) {
                        Xkt x(9, wsize);
                        x.iwrap = wrap;
                        x.kwarp = warp;
                        x.ixmode = mode;
                        ASSERT_EQ(0, run(e.q, "tablexkt", 'i', x.b.data()));
                        std::vector<MYFLT> probes = tabletest::probe_indexes(len);
                        // The probe positions are fed in blocks of ten, one block per call; the
                        // remainder below refills the last block from the start of the list when
                        // the count is not a multiple of ten.
                        for (size_t at = 0; at < probes.size(); at += 10) {
                            for (int n = 0; n < 10; n++)
                                x.ndx[n] = probes[(at + n) % probes.size()];
                            ASSERT_EQ(0, run(e.q, "tablexkt", 'a', x.b.data()));
                            // A windowed sinc's weights need not add up to 1, so even a constant
                            // table does not return exactly 1. The check asks for a finite value
                            // below 2 in magnitude, which still exposes a stray read of a large or
                            // non-finite value.
                            for (MYFLT s : x.out)
                                ASSERT_TRUE(std::isfinite(s) && std::fabs(s) < 2.0f)
                                    << "len " << len << " window " << wsize << " wrap " << wrap
                                    << " warp " << warp << " value " << s;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
