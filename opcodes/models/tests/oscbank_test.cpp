// The oscillator-bank module: its generator and seeding, and its opcodes as
// an orchestra meets them; rbjeq also on its data block, at the edges of
// its settings.
#include "opcodes/core/tests/filter_stability.h"
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/filters/tests/filter_fixture.h"
#include "opcodes/models/oscbank.h"
#include "engine/core/modules.h"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using sigtest::Render;

// The control rate comes from integer division, so ksmps must divide sr exactly: 1000 and 5 give
// kr = 200. The body is pasted straight before "endin", so its last line must end in a newline.
std::string orchestra(int sr, int ksmps, const std::string &body)
{
    return "sr = " + std::to_string(sr) + "\nkr = " + std::to_string(sr / ksmps) +
           "\nksmps = " + std::to_string(ksmps) + "\nnchnls = 1\n0dbfs = 1\ninstr 1\n" + body +
           "endin\n";
}

int32_t advance(int32_t s, int times)
{
    for (int i = 0; i < times; i++)
        s = oscbank::next_random(s);
    return s;
}

// Expected rnd31 output for a state s. Subtracting 1073741823 centres the range 1 .. 2^31 - 2 on
// zero, and the factor, about 2^-30, brings the ends to about -1 and 1. The arithmetic stays in
// double, so rounding happens just once, in the final cast to float.
float uniform(int32_t s)
{
    return static_cast<float>((static_cast<double>(s) - 1073741823.0) * 9.313225754692877e-10);
}

TEST(OscbankGenerator, IsTheExactMinimalStandardSequence)
{
    // Each step is s * 16807 mod 2^31 - 1. The first two results are plain powers of 16807, since
    // 16807 squared is still below the modulus; the value after 10000 steps is the customary check
    // for this generator.
    EXPECT_EQ(16807, oscbank::next_random(1));
    EXPECT_EQ(282475249, advance(1, 2));
    EXPECT_EQ(1043618065, advance(1, 10000));
    // Zero is a fixed point: a generator that reached it would give the same value for ever. This
    // is why the seeding tests below insist on states of at least 1.
    EXPECT_EQ(0, oscbank::next_random(0));
    // The states sit where the reduction is most delicate. 16807 * 127773 = 2147480811 is the last
    // product below the modulus, and 2147483646 is the largest valid state. The reference needs 64
    // bits, as the products reach about 3.6e13.
    for (int64_t s : {1LL, 2LL, 127773LL, 2147483646LL, 1234567890LL, 2147483600LL})
        EXPECT_EQ((16807 * s) % 2147483647, oscbank::next_random(static_cast<int32_t>(s))) << s;
}

// A precompiled engine without an orchestra, enough to call oscbank::seed directly. It owns q and
// destroys it, so it must not be copied. shared() returns a reference, which lets a test set the
// engine-wide seed as well as read it.
struct SeedEngine {
    QUAREL *q = quarelCreate(nullptr);
    SeedEngine() { EXPECT_EQ(0, quarelPreCompile(q)); }
    ~SeedEngine() { quarelDestroy(q); }
    int32_t &shared() { return q->standardOpcodeGlobals->oscbankSeed; }
};

TEST(OscbankGenerator, SeedsFromTheArgumentOrTheSharedSeed)
{
    SeedEngine e;
    // A seed argument is rounded by adding 0.5 and truncating, so 0.5 and 1.4 both give 1. A
    // before of 0 marks the case whose start value is too large for the table and is worked out in
    // the loop.
    struct Case {
        float iseed;
        int32_t before;  // seed before the two advances
    } cases[] = {{0.5f, 1}, {5.0f, 5}, {2147483647.0f + 100.0f, 0}, {1.4f, 1}};
    for (const Case &c : cases) {
        int32_t s = 0;
        oscbank::seed(e.q, &s, c.iseed);
        // The large case is 2147483648 once stored as a float, because neighbouring floats are 256
        // apart there. Less 1 that is 2147483647, which leaves 1 modulo 2147483646, and adding 1
        // back gives the state 2. Shifting by 1 around the modulo keeps the result off zero.
        const int32_t before =
            c.before ? c.before
                     : static_cast<int32_t>(std::fmod(std::trunc(static_cast<double>(c.iseed) + 0.5) - 1.0,
                                                      2147483646.0)) + 1;
        EXPECT_EQ(advance(before, 2), s) << c.iseed;
    }
    EXPECT_EQ(0, e.shared()) << "explicit seeds leave the shared one alone";

    // 0.4 and negative seeds take the shared seed, 23 further each time.
    e.shared() = 100;
    // Only the caller's state is advanced twice; the shared seed keeps the plain value. It goes
    // 100, 123, 146, so a comes from 123 and b from 146.
    int32_t a = 0, b = 0, c = 0;
    oscbank::seed(e.q, &a, 0.4f);
    oscbank::seed(e.q, &b, -3.0f);
    EXPECT_EQ(advance(123, 2), a);
    EXPECT_EQ(advance(146, 2), b);
    // A shared seed at the top of the unsigned range reduces into 1 .. 2^31 - 2.
    e.shared() = static_cast<int32_t>(0xFFFFFFF0u);
    oscbank::seed(e.q, &c, 0.0f);
    // The sum is taken in 32-bit unsigned arithmetic and wraps: 0xFFFFFFF0 + 23 is 7, less 1 is 6,
    // and adding 1 after the modulo gives 7. Signed or 64-bit arithmetic would expect another
    // value.
    EXPECT_EQ(static_cast<int32_t>(((0xFFFFFFF0u + 23u - 1u) % 2147483646u) + 1u), e.shared());
}

TEST(OscbankGenerator, ClockSeedsOfOneEngineAre23Apart)
{
    SeedEngine e;
    int32_t a = 0, b = 0;
    oscbank::seed(e.q, &a, 0.0f);
    const int32_t first = e.shared();
    // The first seed of a fresh engine cannot be predicted here, so it is read back and the later
    // values are derived from it. The signed comparison excludes both zero and negative states.
    ASSERT_GE(first, 1);
    oscbank::seed(e.q, &b, 0.0f);
    EXPECT_EQ(static_cast<int32_t>(((static_cast<uint32_t>(first) + 23u - 1u) % 2147483646u) + 1u), e.shared());
    EXPECT_EQ(advance(first, 2), a);
    EXPECT_EQ(advance(e.shared(), 2), b);
}

TEST(OscbankGenerator, DistributionsAndTablePhases)
{
    for (float r : {0.0f, 1.0f, -1.0f}) {
        const oscbank::Distribution d = oscbank::distribution(r);
        EXPECT_EQ(0, d.mode) << r;
    }
    // The sign of the argument picks the direction and its magnitude becomes the power, once that
    // magnitude is above 1. Between -1 and 1 the cases above stay uniform.
    EXPECT_EQ(1, oscbank::distribution(2.0f).mode);
    EXPECT_EQ(2, oscbank::distribution(-3.0f).mode);
    EXPECT_DOUBLE_EQ(3.0, oscbank::distribution(-3.0f).power);
    // Mode 2 pushes values outward, mode 1 pulls them in.
    int32_t s1 = 77, s2 = 77, s0 = 77;
    // The three states start equal and each call gets its own, so all three draws shape the same
    // raw random value. With a shared state the calls would draw different numbers and the
    // comparisons below would mean nothing.
    const float u = oscbank::random_bipolar(&s0, 1.0, 0);
    const float in = oscbank::random_bipolar(&s1, 3.0, 1);
    const float outw = oscbank::random_bipolar(&s2, 3.0, 2);
    EXPECT_LE(std::fabs(in), std::fabs(u));
    EXPECT_GE(std::fabs(outw), std::fabs(u));

    const oscbank::TablePhase tp = oscbank::table_phase(4096);
    // Phases have 31 bits. A table of 4096 = 2^12 points takes the top 12 as its index, leaving 19
    // for the fraction: the mask is 2^19 - 1 = 524287 and pfrac scales the masked bits to 0 .. 1.
    EXPECT_EQ(19, tp.lobits);
    EXPECT_EQ(524287u, tp.mask);
    EXPECT_FLOAT_EQ(std::ldexp(1.0f, -19), tp.pfrac);
    // A one-point table reads only t[0], whatever the phase.
    const MYFLT one[2] = {0.25f, 1e30f};
    // The second element is huge so that even a tiny interpolation weight on it would show. The
    // largest phase tried, 0x7FFFFFFF, has all 31 bits set and must still give index 0.
    const oscbank::TablePhase tiny = oscbank::table_phase(1);
    for (uint32_t ph : {0u, 12345u, 0x7FFFFFFFu})
        EXPECT_EQ(0.25f, oscbank::table_read(one, ph, tiny));
}

// Successive values of one k variable, one per sample at ksmps 1.
std::vector<MYFLT> k_values(const std::string &body, int periods, const std::string &tables = "")
{
    // At sr 1000 and ksmps 1 a period lasts one sample, so a note of periods / 1000 seconds
    // returns that many values. The body has to assign kv, and tables must come as whole score
    // lines, since they are put before the note.
    Render r(orchestra(1000, 1, body + "out a(kv)\n"),
             (tables + "i 1 0 " + std::to_string(periods / 1000.0) + "\ne\n").c_str());
    EXPECT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << r.messages;
    return r.samples;
}

TEST(Rnd31, InitRateSeedsShareOneSequence)
{
    // The four values are drawn once at init time, in the order written; the counter kc then
    // merely shows one of them in each period. Reordering the rnd31 lines would change which step
    // of the sequence each one gets.
    const std::vector<MYFLT> v = k_values(
        "i1 rnd31 1, 0, 5\ni2 rnd31 1, 0, 5\ni3 rnd31 1, 0, 0\ni4 rnd31 2, 0\n"
        "kc init 0\nkv = (kc == 0 ? i1 : (kc == 1 ? i2 : (kc == 2 ? i3 : i4)))\nkc = kc + 1\n",
        4);
    ASSERT_EQ(4u, v.size());
    // Seeding already advances the state twice and the draw itself adds one step, hence 3. The
    // unseeded i3 and i4 carry on with steps 4 and 5.
    EXPECT_FLOAT_EQ(uniform(advance(5, 3)), v[0]);
    EXPECT_FLOAT_EQ(v[0], v[1]) << "reseeding with 5 gives the same value again";
    EXPECT_FLOAT_EQ(uniform(advance(5, 4)), v[2]) << "seed 0 continues the sequence";
    EXPECT_FLOAT_EQ(2.0f * uniform(advance(5, 5)), v[3]);
}

TEST(Rnd31, ControlAndAudioRatesOwnTheirGenerators)
{
    const std::vector<MYFLT> k = k_values("kv rnd31 1, 0, 9\n", 3);
    ASSERT_EQ(3u, k.size());
    // A control-rate instance is seeded once, giving steps 3, 4 and 5 over three periods;
    // reseeding in each period would repeat step 3.
    for (int i = 0; i < 3; i++)
        EXPECT_FLOAT_EQ(uniform(advance(9, 3 + i)), k[static_cast<size_t>(i)]);
    // The audio rate with power 0 scales (s - 1073741823) by 2^-30.
    Render r(orchestra(1000, 4, "a1 rnd31 1, 0, 9\na2 rnd31 1, 1, 9\nout a1 - a2\n"), "i 1 0 0.02\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_FALSE(r.samples.empty());
    for (MYFLT x : r.samples)
        EXPECT_NEAR(0.0f, x, 1e-7f) << "power 1 is uniform, as 0";
    Render one(orchestra(1000, 4, "a1 rnd31 1, 0, 9\nout a1\n"), "i 1 0 0.004\ne\n");
    ASSERT_EQ(4u, one.samples.size());
    // The difference is exact in integers and is converted to float before the scaling, so it is
    // rounded earlier than in uniform().
    EXPECT_FLOAT_EQ(static_cast<float>(advance(9, 3) - 1073741823) * 9.313226e-10f, one.samples[0]);
}

// The negative generator number in table 2 turns off rescaling, so its peak stays at 2 while table
// 1 peaks at 1. The difference in level is what tells the tables apart in the switching test.
const std::string kSines = "f 1 0 1024 10 1\nf 2 0 1024 -10 2\n";

TEST(Oscilikt, SwitchingTablesEveryPeriodKeepsThePhase)
{
    // 50 Hz at sr 1000, starting a quarter cycle back; tables alternate.
    Render r(orchestra(1000, 5, "kfn init 1\na1 oscilikt 1, 50, kfn, -0.25\nkfn = 3 - kfn\nout a1\n"),
             (kSines + "i 1 0 0.1\ne\n").c_str());
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_EQ(100u, r.samples.size());
    for (size_t n = 0; n < r.samples.size(); n++) {
        // n / 5 is the number of the control period: even ones read table 1, odd ones table 2. The
        // phase starts at -0.25, that is 0.75, and moves 50 / 1000 = 0.05 a sample. At n = 5 it
        // reaches 1.0 just as the table changes; a restart there would give -2 instead of 0.
        const double gain = (n / 5) % 2 == 0 ? 1.0 : 2.0;
        const double want = gain * std::sin(2.0 * std::numbers::pi * (0.75 + 0.05 * static_cast<double>(n)));
        EXPECT_NEAR(want, r.samples[n], 2e-3) << n;
    }
}

TEST(Oscilikt, PhaseAndSyncVariants)
{
    // osciliktp: a phase input of 0.25 from the start; oscilikts: a sync at
    // sample 3 jumps to the phase input at that very sample.
    Render p(orchestra(1000, 5, "a1 osciliktp 0, 1, 0.25\nout a1\n"), (kSines + "i 1 0 0.01\ne\n").c_str());
    ASSERT_EQ(0, p.compileResult) << p.messages;
    ASSERT_FALSE(p.samples.empty());
    // Frequency 0 holds the phase at 0.25, the crest of the sine, so each sample must be 1. A
    // phase input ignored at the start would give 0.
    for (MYFLT x : p.samples)
        EXPECT_NEAR(1.0, x, 1e-4);
    Render s(orchestra(1000, 5, "aph phasor 200\na1 oscilikts 1, 100, 1, aph - 0.7, 0.5\nout a1\n"),
             (kSines + "i 1 0 0.005\ne\n").c_str());
    ASSERT_EQ(0, s.compileResult) << s.messages;
    ASSERT_EQ(5u, s.samples.size());
    const double pi2 = 2.0 * std::numbers::pi;
    // The phasor runs 0, 0.2, 0.4, 0.6, 0.8, so the sync signal is first positive at index 4. The
    // phase goes 0.5, 0.6, 0.7, 0.8 and is then back at 0.5, where the sine is 0; without the sync
    // it would be at 0.9.
    const double want[5] = {0.0, std::sin(pi2 * 0.6), std::sin(pi2 * 0.7), std::sin(pi2 * 0.8), 0.0};
    for (int i = 0; i < 5; i++)
        EXPECT_NEAR(want[i], s.samples[static_cast<size_t>(i)], 2e-3) << i;
}

TEST(Oscilikt, ControlOutputAdvancesByFrequencyOverKr)
{
    // 250 Hz at kr 1000: a quarter cycle per period.
    const std::vector<MYFLT> v = k_values("kv oscilikt 1, 250, 1\n", 5, kSines);
    ASSERT_EQ(5u, v.size());
    const float want[5] = {0, 1, 0, -1, 0};
    for (int i = 0; i < 5; i++)
        EXPECT_NEAR(want[i], v[static_cast<size_t>(i)], 1e-3) << i;
}

TEST(Oscilikt, AudioRateInputsMatchControlRate)
{
    auto render = [](const char *line) {
        Render r(orchestra(1000, 5, std::string("aamp = 0.5\nafrq = 30\nazero = 0\n") + line + "\nout a1\n"),
                 (kSines + "i 1 0 0.05\ne\n").c_str());
        EXPECT_EQ(0, r.compileResult) << line << r.messages;
        EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << line << r.messages;
        return r.samples;
    };
    const std::vector<MYFLT> kk = render("a1 oscilikt 0.5, 30, 1, 0.1");
    ASSERT_EQ(50u, kk.size());
    // These lines cover the mixes of control-rate and audio-rate amplitude and frequency. For
    // oscilikts the sync input stays at zero and so never fires, which reduces it to a plain
    // oscillator starting at phase 0.1.
    for (const char *line : {"a1 oscilikt 0.5, afrq, 1, 0.1", "a1 oscilikt aamp, 30, 1, 0.1",
                             "a1 oscilikt aamp, afrq, 1, 0.1", "a1 oscilikts 0.5, 30, 1, azero, 0.1",
                             "a1 oscilikts aamp, afrq, 1, azero, 0.1"}) {
        const std::vector<MYFLT> v = render(line);
        ASSERT_EQ(kk.size(), v.size()) << line;
        for (size_t i = 0; i < v.size(); i++)
            EXPECT_NEAR(kk[i], v[i], 1e-5) << line << " " << i;
    }
}

TEST(ControlDelays, DelayInWholePeriods)
{
    const std::vector<MYFLT> d = k_values("kc init 1\nkv delayk kc, 0.003\nkc = kc + 1\n", 6);
    EXPECT_EQ((std::vector<MYFLT>{0, 0, 0, 1, 2, 3}), d);
    // With mode 2 the input passes through while the delay line fills: 1, 2, 3 instead of three
    // zeros. From the fourth period on both modes give the delayed input.
    const std::vector<MYFLT> m = k_values("kc init 1\nkv delayk kc, 0.003, 2\nkc = kc + 1\n", 5);
    EXPECT_EQ((std::vector<MYFLT>{1, 2, 3, 1, 2}), m);
    EXPECT_EQ((std::vector<MYFLT>{1, 2, 3}), k_values("kc init 1\nkv delayk kc, 0\nkc = kc + 1\n", 3));

    // vdel_k: 2 periods back, then 0; a delay of many buffer lengths wraps.
    const std::vector<MYFLT> v = k_values(
        "kc init 1\nkd = (kc <= 5 ? 0.002 : 0)\nkv vdel_k kc, kd, 0.01\nkc = kc + 1\n", 7);
    // The delay is 2 periods up to kc = 5, which gives 0, 0, 1, 2, 3. At kc = 6 it drops to 0 and
    // the input comes out at once, so 4 and 5 are never heard.
    EXPECT_EQ((std::vector<MYFLT>{0, 0, 1, 2, 3, 6, 7}), v);
    const std::vector<MYFLT> w = k_values("kc init 1\nkv vdel_k kc, 1e9, 0.01\nkc = kc + 1\n", 30);
    ASSERT_EQ(30u, w.size());
    // 1e12 periods back in an 11-period ring is 1e12 mod 11 = 1 period back.
    EXPECT_EQ(w[29], 29.0f);
}

TEST(ControlDelays, Refusals)
{
    // The kind tells when the check runs. The maximum delay of vdel_k sizes its buffer and is
    // refused at init time, whereas its delay may change in each period and is refused in
    // performance.
    struct Case {
        const char *line, *text, *kind;
    } cases[] = {
        {"kv delayk 1, -1", "delayk: invalid delay time (must be >= 0)", "INIT ERROR"},
        {"kv vdel_k 1, 0, -1", "vdel_k: invalid max delay time (must be >= 0)", "INIT ERROR"},
        {"kv vdel_k 1, -1, 1", "vdel_k: invalid delay time (must be >= 0)", "PERF ERROR"},
    };
    for (const Case &c : cases) {
        Render r(orchestra(1000, 1, std::string(c.line) + "\nout a(kv)\n"), "i 1 0 0.01\ne\n");
        EXPECT_NE(std::string::npos, r.messages.find(c.text)) << c.line << r.messages;
        EXPECT_NE(std::string::npos, r.messages.find(c.kind)) << c.line << r.messages;
    }
}

TEST(Denorm, GivesEachSignalItsOwnTinyOffset)
{
    // Equal offsets would cancel to exactly 0. Scaled by 1e20, the difference must be nonzero yet
    // below 10, which keeps the offsets less than 1e-19 apart.
    Render r(orchestra(1000, 4, "a1 = 0\na2 = 0\ndenorm a1, a2\nout (a1 - a2) * 1e20\n"), "i 1 0 0.01\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_FALSE(r.samples.empty());
    for (MYFLT x : r.samples) {
        EXPECT_NE(0.0f, x);
        EXPECT_LT(std::fabs(x), 10.0f);
    }
}

// Steady amplitude of rbjeq fed a sine at its own frequency.
double rbjeq_gain(const std::string &args)
{
    Render r(orchestra(44100, 10, "asig oscili 1, 1000, 1\na1 rbjeq asig, 1000, " + args + "\nout a1\n"),
             "f 1 0 4096 10 1\ni 1 0 0.3\ne\n");
    EXPECT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << r.messages;
    double m = 0;
    // The first half of the note is skipped so that the filter's onset does not count towards the
    // peak.
    for (size_t i = r.samples.size() / 2; i < r.samples.size(); i++)
        m = std::max(m, static_cast<double>(std::fabs(r.samples[i])));
    return m;
}

TEST(Rbjeq, GainsAtTheCentreFrequency)
{
    EXPECT_NEAR(4.0, rbjeq_gain("4, 2, 1, 8"), 0.02) << "peak";
    EXPECT_NEAR(1.0, rbjeq_gain("1, 2, 1, 8"), 1e-3) << "peak at level 1 passes";
    EXPECT_NEAR(5.0, rbjeq_gain("1, 5, 1, 0"), 0.05) << "low-pass: Q at the cutoff";
    EXPECT_NEAR(1.0, rbjeq_gain("1, 1, 1, 4"), 0.01) << "band-pass";
    EXPECT_LT(rbjeq_gain("1, 1, 1, 6"), 0.05) << "band-reject";
    // The corner of a shelf lies half way in decibels, which is the square root of the level: 2
    // for level 4.
    EXPECT_NEAR(2.0, rbjeq_gain("4, 1, 1, 10"), 0.05) << "low shelf: half way at the corner";
}

// Every type over Q from 0.1 to 20 (the shelves over their slope); mode + 1
// keeps the state.
std::vector<stability::Filter> rbjeq_types()
{
    struct Type {
        const char *label;
        MYFLT mode, level;
        bool shelf;
    };
    const Type types[] = {
        {"low-pass", 0, 1, false},     {"high-pass", 2, 1, false},   {"band-pass", 4, 1, false},
        {"band-reject", 6, 1, false},  {"peak up", 8, 4, false},     {"peak down", 8, 0.25f, false},
        {"low shelf", 10, 4, true},    {"high shelf", 12, 0.25f, true},
    };
    std::vector<stability::Filter> f;
    // The lambda captures t by value because it outlives this function, while the types array does
    // not.
    for (const Type &t : types)
        f.push_back({std::string("rbjeq ") + t.label, "rbjeq", false, 1,
                     [t](int ks, MYFLT hz, MYFLT r, bool keep) {
                         // The swept value r goes to the Q input for most types and to the slope
                         // input for the shelves; the other of the two is held at 1.
                         return std::vector<sigtest::Arg>{sigtest::sig(ks), sigtest::k(hz), sigtest::k(t.level),
                                                          sigtest::k(t.shelf ? 1 : r), sigtest::k(t.shelf ? r : 1),
                                                          sigtest::k(t.mode + (keep ? 1 : 0))};
                     },
                     t.shelf ? std::vector<MYFLT>{0.3f, 1} : std::vector<MYFLT>{0.1f, 0.5f, 0.707f, 1, 5, 20}});
    return f;
}

TEST(Rbjeq, BoundedToTheTopOfTheBand)
{
    for (const stability::Filter &f : rbjeq_types())
        stability::grid(f, 0.1);
}

TEST(Rbjeq, SoundsAgainAfterAMomentPastTheBandOrANaN)
{
    for (const stability::Filter &f : rbjeq_types())
        stability::recovery(f);
}

// Band-pass, band-reject and peaking take alpha = tan(w / 2Q) while the
// angle stays below pi/2, also above Nyquist; past it the frequency is held
// where alpha is 1000, the cosine with it. A negative frequency acts as its
// magnitude.
TEST(Rbjeq, BandAlphaFollowsTheTangentWhileItCan)
{
    constexpr double sr = 44100, pi = std::numbers::pi;
    struct Case {
        MYFLT mode, level, Q;
        double hz;
        bool held;
    };
    const Case cases[] = {
        {4, 1, 1, 0.45 * sr, false},       {4, 1, 0.5f, 0.45 * sr, true}, {4, 1, 0.5f, 0.7 * sr, true},
        {6, 1, 0.707f, 0.3 * sr, false},   {6, 1, 0.707f, 0.4 * sr, true},
        {8, 4, 2, 0.7 * sr, false},        {8, 0.25f, 0.5f, -500, false}, {8, 0.25f, 0.6f, 0.35 * sr, true},
    };
    for (const Case &c : cases) {
        const double w0 = 2 * pi * static_cast<float>(c.hz) / sr;
        const double x = std::fabs(w0) / (2 * c.Q);
        // The angle reaches pi/2 when hz / sr is Q / 2 or more. For Q = 0.707 the limit is 0.3535
        // of sr, so 0.3 follows the tangent and 0.4 is held. The assertion keeps the hand-set
        // flags in step with the numbers.
        ASSERT_EQ(c.held, x >= pi / 2) << c.hz;
        const double alpha = c.held ? 1000 : std::tan(x);
        // The held cosine belongs to the angle at which tan(w / 2Q) is 1000, so w = 2Q *
        // atan(1000). Using the cosine of the requested frequency would pair an alpha and a centre
        // from two different filters.
        const double cs = std::cos(c.held ? 2 * c.Q * std::atan(1000.0) : w0);
        std::vector<double> b, a;
        if (c.mode == 8) {
            // Coefficients are divided by 1 + alpha / A. At the centre the gain is (alpha * A) /
            // (alpha / A) = A * A, so A has to be the square root of the level.
            const double A = std::sqrt(c.level), d = alpha / A, n = 1 / (1 + d), t = alpha * A * n;
            b = {n + t, -2 * cs * n, n - t};
            a = {1, -2 * cs * n, (1 - d) * n};
        } else {
            const double n = 1 / (1 + alpha);
            b = c.mode == 4 ? std::vector<double>{alpha * n, 0, -alpha * n} : std::vector<double>{n, -2 * cs * n, n};
            a = {1, -2 * cs * n, (1 - alpha) * n};
        }
        for (double hz : {0.05 * sr, 0.3 * sr}) {
            const double want = filtertest::response(b, a, 2 * pi * hz / sr);
            sigtest::Engine e(sr, 32);
            filtertest::Op op(e, "rbjeq", 1,
                              {sigtest::sig(32), sigtest::k(static_cast<MYFLT>(c.hz)), sigtest::k(c.level),
                               sigtest::k(c.Q), sigtest::k(1), sigtest::k(c.mode)});
            ASSERT_EQ(0, op.init());
            const double got = filtertest::sine_gain(sr, hz, [&](int n, auto in) { return op.run(n, in); }, 44128, 44100);
            // The tolerance is 1% of the wanted gain plus a small absolute part, without which a
            // response close to zero could hardly pass.
            EXPECT_NEAR(want, got, 0.01 * want + 1e-4) << "mode " << c.mode << ", Q " << c.Q << ", " << c.hz << " Hz, at " << hz;
        }
    }
}

TEST(Rbjeq, InvalidTypeIsRefusedAtTheFirstPeriod)
{
    Render r(orchestra(1000, 10, "a0 = 0\na1 rbjeq a0, 100, 1, 1, 1, 14\nout a1\n"), "i 1 0 0.1\ne\n");
    EXPECT_NE(std::string::npos, r.messages.find("PERF ERROR")) << r.messages;
    EXPECT_NE(std::string::npos, r.messages.find("rbjeq: invalid filter type")) << r.messages;
    // The type is a control-rate input, so init must succeed and the refusal must come from the
    // first performance period.
    EXPECT_EQ(std::string::npos, r.messages.find("INIT ERROR")) << r.messages;
}

}  // namespace

namespace {

// oscbnk with the given count, LFO mode and equaliser mode, table 1 a sine
// as waveform and LFO, tables 3 to 5 the equaliser's, 6 start values, 7 out.
std::string oscbnk_line(const std::string &count, const std::string &lfoMode, const std::string &eqMode,
                        const std::string &startTable = "0")
{
    // The arguments are pasted as text. The 5 after the count is the seed: being fixed and
    // positive, it makes two renders of the same line comparable.
    return "a1 oscbnk 100, 0.5, 10, 0.1, " + count + ", 5, 1, 3, 0.5, 2, " + lfoMode +
           ", 200, 2000, 0.5, 2, 1, 2, " + eqMode + ", 1, 1, 1, 3, 4, 5, " + startTable + ", 7\n";
}

// Tables 3 and 4 rise from 0 to 1 and table 5 is constant at 1. Table 6 holds 16 zeros, enough for
// the five start values of each of three oscillators; table 7 starts cleared and receives the
// values drawn.
const std::string kBankTables =
    "f 1 0 1024 10 1\nf 3 0 16 -7 0 16 1\nf 4 0 16 -7 0 16 1\nf 5 0 16 -7 1 16 1\n"
    "f 6 0 16 -2 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\nf 7 0 32 -2 0\n";

TEST(Oscbnk, WithoutModulationIsNTimesTheWaveform)
{
    Render r(orchestra(1000, 10, oscbnk_line("3", "0", "-1", "6") + "out a1 / 3\n"),
             (kBankTables + "i 1 0 0.1\ne\n").c_str());
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_EQ(100u, r.samples.size());
    // All three oscillators start at phase 0 from table 6 and so add up in step, which makes a
    // third of the sum one plain sine of 100 / 1000 = 0.1 cycle a sample.
    for (size_t n = 0; n < r.samples.size(); n++)
        EXPECT_NEAR(std::sin(2.0 * std::numbers::pi * 0.1 * static_cast<double>(n)), r.samples[n], 2e-3) << n;
}

TEST(Oscbnk, StartValuesAreLimitedAndRecorded)
{
    // Values 0 .. 4 of the one oscillator: phase 2.7, LFO1 phase -1 (random),
    // LFO1 rate 1.5, LFO2 phase 0.25, LFO2 rate 0.5.
    const std::string tables = kBankTables + "f 8 0 8 -2 2.7 -1 1.5 0.25 0.5 0 0 0\n";
    std::string body = oscbnk_line("1", "0", "-1", "8");
    // The table reads run at init time and must follow oscbnk, whose own init fills table 7. The
    // counter then puts out one recorded value in each period.
    body += "i0 table 0, 7\ni1 table 1, 7\ni2 table 2, 7\ni3 table 3, 7\ni4 table 4, 7\ni5 table 5, 7\n"
            "kc init 0\nkv = (kc == 0 ? i0 : (kc == 1 ? i1 : (kc == 2 ? i2 : (kc == 3 ? i3 : "
            "(kc == 4 ? i4 : i5)))))\nkc = kc + 1\nout a(kv)\n";
    Render r(orchestra(1000, 1, body), (tables + "i 1 0 0.006\ne\n").c_str());
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_EQ(6u, r.samples.size());
    // Phases wrap, so 2.7 is recorded as 0.7, while a rate of 1.5 is limited to 1. The random
    // phase can only be checked for its range.
    EXPECT_NEAR(0.7, r.samples[0], 1e-6);
    EXPECT_GE(r.samples[1], 0.0f);
    EXPECT_LT(r.samples[1], 1.0f);
    EXPECT_FLOAT_EQ(1.0f, r.samples[2]);
    EXPECT_FLOAT_EQ(0.25f, r.samples[3]);
    EXPECT_FLOAT_EQ(0.5f, r.samples[4]);
    EXPECT_EQ(0.0f, r.samples[5]) << "values beyond those drawn stay cleared";
}

TEST(Oscbnk, ModulatedBanksStayBoundedAndRepeatTheirSeed)
{
    for (const char *eq : {"-1", "0", "-0.3", "1", "2", "4", "7"}) {
        auto render = [&] {
            Render r(orchestra(8000, 10, oscbnk_line("8", "255", eq) + "out a1\n"), (kBankTables + "i 1 0 0.3\ne\n").c_str());
            EXPECT_EQ(0, r.compileResult) << r.messages;
            EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << eq << r.messages;
            return r.samples;
        };
        const std::vector<MYFLT> a = render(), b = render();
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, b) << eq;
        double m = 0;
        for (MYFLT x : a) {
            ASSERT_TRUE(std::isfinite(x)) << eq;
            m = std::max(m, static_cast<double>(std::fabs(x)));
        }
        // The lower bound keeps a silent bank from passing; the upper one allows 10 for each of
        // the 8 oscillators.
        EXPECT_GT(m, 0.1) << eq;
        EXPECT_LT(m, 80.0) << eq;
    }
    // A count of 0 is silence without an error; a missing waveform is refused.
    Render none(orchestra(1000, 10, oscbnk_line("0", "0", "-1") + "out a1\n"), (kBankTables + "i 1 0 0.05\ne\n").c_str());
    EXPECT_EQ(std::string::npos, none.messages.find("ERROR")) << none.messages;
    // No table 9 exists, and as the waveform is a control-rate input its absence shows up in
    // performance.
    Render missing(orchestra(1000, 10, "a1 oscbnk 100, 0, 0, 0, 2, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 9\nout a1\n"),
                   (kBankTables + "i 1 0 0.05\ne\n").c_str());
    EXPECT_NE(std::string::npos, missing.messages.find("PERF ERROR")) << missing.messages;
}

}  // namespace

namespace {

const std::string kGrainTables = "f 1 0 1024 10 1\nf 2 0 1024 20 2\n";

struct GrainRun {
    std::vector<MYFLT> samples;
    std::string messages;
};

// Only the compile result is checked here, and the messages are handed back with the samples, so
// the same helper serves lines that should sound and lines that should be refused.
GrainRun grains(const std::string &line, const char *dur = "0.2")
{
    Render r(orchestra(8000, 10, line + "\nout a1\n"), (kGrainTables + "i 1 0 " + dur + "\ne\n").c_str());
    EXPECT_EQ(0, r.compileResult) << r.messages;
    return {r.samples, r.messages};
}

TEST(Granulators, SoundBoundedAndRepeatTheirSeeds)
{
    const char *lines[] = {
        "a1 grain2 440, 20, 0.05, 8, 1, 2, 0, 7",
        "a1 grain2 440, 20, 0.05, 8, 1, 2, 2, 7, 14",
        "a1 grain3 440, 0.1, 20, 0.2, 0.02, 200, 16, 1, 2, 0, 0, 7",
        "a1 grain3 440, 0.1, 20, 0.95, 0.02, 200, 16, 1, 2, -2, 3, 7, 46",
    };
    for (const char *line : lines) {
        const GrainRun a = grains(line), b = grains(line);
        EXPECT_EQ(std::string::npos, a.messages.find("ERROR")) << line << a.messages;
        ASSERT_FALSE(a.samples.empty()) << line;
        EXPECT_EQ(a.samples, b.samples) << line;
        double m = 0;
        for (MYFLT x : a.samples) {
            ASSERT_TRUE(std::isfinite(x)) << line;
            m = std::max(m, static_cast<double>(std::fabs(x)));
        }
        EXPECT_GT(m, 0.05) << line;
        EXPECT_LT(m, 16.0) << line;
    }
}

TEST(Granulators, Refusals)
{
    // Duration times density is the number of grains sounding together: 0.02 * 200 = 4, more than
    // the 0 or 1 overlaps allowed in the first two grain3 lines. A density of 8000 equals sr and
    // is refused just as 0 is. grain2 reports a bad duration at init time, grain3 in performance.
    struct Case {
        const char *line, *kind, *text;
    } cases[] = {
        {"a1 grain2 440, 20, 0, 8, 1, 2", "INIT ERROR", "grain2: invalid grain duration"},
        {"a1 grain2 440, 20, -1, 8, 1, 2", "INIT ERROR", "grain2: invalid grain duration"},
        {"a1 grain3 440, 0, 0, 0, 0.02, 200, 0, 1, 2, 0, 0", "PERF ERROR", "grain3 needs more overlaps"},
        {"a1 grain3 440, 0, 0, 0, 0.02, 200, 1, 1, 2, 0, 0, 0, 16", "PERF ERROR", "grain3 needs more overlaps"},
        {"a1 grain3 440, 0, 0, 0, 0, 200, 16, 1, 2, 0, 0", "PERF ERROR", "grain3: invalid grain duration"},
        {"a1 grain3 440, 0, 0, 0, 0.01, 0, 16, 1, 2, 0, 0", "PERF ERROR", "grain3: invalid grain density"},
        {"a1 grain3 440, 0, 0, 0, 0.01, 8000, 16, 1, 2, 0, 0", "PERF ERROR", "grain3: invalid grain density"},
    };
    for (const Case &c : cases) {
        const GrainRun r = grains(c.line, "0.05");
        EXPECT_NE(std::string::npos, r.messages.find(c.kind)) << c.line << r.messages;
        EXPECT_NE(std::string::npos, r.messages.find(c.text)) << c.line << r.messages;
    }
    // Duration times density of 1 pre-starts nothing, so one overlap suffices.
    const GrainRun ok = grains("a1 grain3 440, 0, 0, 0, 0.005, 200, 1, 1, 2, 0, 0", "0.05");
    EXPECT_EQ(std::string::npos, ok.messages.find("ERROR")) << ok.messages;
}

}  // namespace
