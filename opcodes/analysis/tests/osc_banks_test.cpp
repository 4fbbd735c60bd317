// Oscillator and phasor banks against sines read from hand-built tables.
#include "opcodes/analysis/tests/spectra_misc_fixture.h"
#include "opcodes/analysis/osc_banks.h"
#include "opcodes/core/tests/table_ops_fixture.h"

#include <cmath>
#include <numbers>

namespace {

using misctest::Op;
using misctest::scalars;
using tabletest::PoisonedTable;
using tabletest::StoreSlot;

constexpr double kTwoPi = 2 * std::numbers::pi;

// 8 samples a period at 8000 Hz make 1000 control periods a second, which the expected values
// below rely on.
struct Env : sigtest::Engine {
    Env() : sigtest::Engine(8000.0, 8) {}
};

// Frequency ratios 1, 2, 3 and amplitudes 1, 0.5, 0.25, each followed by one extra point past the
// table's length of 3. The slots are declared after the tables they refer to, so they are built
// later and destroyed first.
struct Tables {
    PoisonedTable sine{1024, sigtest::sine_table(1024)};
    PoisonedTable freqs{3, {1, 2, 3, 0}};
    PoisonedTable amps{3, {1, 0.5f, 0.25f, 0}};
    StoreSlot s1, s2, s3;
    explicit Tables(QUAREL *q) : s1(q, 1, sine.t), s2(q, 2, freqs.t), s3(q, 3, amps.t) {}
};

TEST(Adsynt, PartialsFollowTheirTables)
{
    struct Case {
        MYFLT count, phase;
        int partials;
    };
    // A count of 0 still plays one partial, and a count of 2 leaves the third table entry unheard.
    // The phase is in cycles: 0.25 starts the sine at its peak.
    for (Case c : {Case{3, 0, 3}, Case{2, 0, 2}, Case{0, 0, 1}, Case{1, 0.25f, 1}}) {
        Env e;
        Tables t(e.q);
        Op op(e, "adsynt", 1, scalars({2, 50, 1, 2, 3, c.count, c.phase}), true);
        ASSERT_EQ(0, op.init());
        std::vector<MYFLT> v = op.run('a', 20);
        for (size_t s = 0; s < v.size(); s++) {
            double want = 0;
            // With amplitude 2 and base 50 Hz the partials are 2 at 50 Hz, 1 at 100 Hz and 0.5 at
            // 150 Hz. The 160 samples span one cycle of the lowest.
            for (int k = 1; k <= c.partials; k++)
                want += 2 * std::pow(0.5, k - 1) * std::sin(kTwoPi * (50.0 * k * s / 8000 + c.phase));
            ASSERT_NEAR(want, v[s], 0.03) << c.count << " at " << s;
        }
    }
}

TEST(Adsynt, TablesTooShortOrMissingAreRefused)
{
    struct Case {
        std::initializer_list<MYFLT> args;
        const char *text;
    };
    // The first case asks for 4 partials from tables of 3; the others name table 9, which no slot
    // fills, once in each table argument.
    const Case cases[] = {
        {{1, 50, 1, 2, 3, 4, 0}, "adsynt: partial count is greater than freqtable size!"},
        {{1, 50, 9, 2, 3, 1, 0}, "adsynt: wavetable not found!"},
        {{1, 50, 1, 9, 3, 1, 0}, "adsynt: freqtable not found!"},
        {{1, 50, 1, 2, 9, 1, 0}, "adsynt: amptable not found!"},
    };
    for (const Case &c : cases) {
        Env e;
        Tables t(e.q);
        Op op(e, "adsynt", 1, scalars(c.args), true);
        EXPECT_NE(0, op.init());
        bool found = false;
        for (const std::string &m : e.errors)
            found |= m.find(c.text) != std::string::npos;
        EXPECT_TRUE(found) << c.text;
        EXPECT_NE(0, op.perf('a'));  // and it will not play
    }
}

TEST(Adsynt, NegativePhaseContinuesAReusedInstance)
{
    Env e;
    Tables t(e.q);
    Op op(e, "adsynt", 1, scalars({1, 50, 1, 2, 3, 1, 0}), true);
    ASSERT_EQ(0, op.init());
    op.run('a', 3);
    // A negative phase makes the second init keep the running phase. Three periods are 24 samples,
    // or 0.15 of a cycle, so the next sample is near 0.81, where a restart would give 0.
    op.in[6].v[0] = -1;
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> v = op.run('a', 1);
    EXPECT_NEAR(std::sin(kTwoPi * 50 * 24 / 8000), v[0], 0.01);
}

// Tables for hsboscil: a sine, a window whose scale can be 0, and one of length 1000, not a power
// of two.
struct HsTables {
    PoisonedTable sine{1024, sigtest::sine_table(1024)};
    PoisonedTable window;
    PoisonedTable odd{1000};
    StoreSlot s1, s2, s3;
    static std::vector<MYFLT> hann(MYFLT scale)
    {
        // 1025 points, so index 1024 closes the window: 0 at both ends and the full scale at 512.
        std::vector<MYFLT> w(1025);
        for (int i = 0; i <= 1024; i++)
            w[static_cast<size_t>(i)] = scale * static_cast<MYFLT>(0.5 - 0.5 * std::cos(kTwoPi * i / 1024));
        return w;
    }
    HsTables(QUAREL *q, MYFLT scale = 1)
        : window(1024, hann(scale)), s1(q, 1, sine.t), s2(q, 2, window.t), s3(q, 3, odd.t) {}
};

TEST(Hsboscil, OctaveCountsAndRefusals)
{
    struct Case {
        MYFLT octaves;
        int used;
    };
    // The octave count is held to 3..10 and loses its fraction: 1 becomes 3, 5.7 becomes 5 and 12
    // becomes 10.
    for (Case c : {Case{1, 3}, Case{5.7f, 5}, Case{12, 10}}) {
        Env e;
        HsTables t(e.q);
        Op op(e, "hsboscil", 1, scalars({1, 0, 0, 20, 1, 2, c.octaves, 0}), true);
        ASSERT_EQ(0, op.init());
        EXPECT_EQ(c.used, op.as<HsboscilState>().octaveCount);
    }
    Env e;
    HsTables t(e.q);
    // Table 3, of length 1000, stands in as the wave; init refuses it and the performance call
    // then fails too.
    Op odd(e, "hsboscil", 1, scalars({1, 0, 0, 20, 3, 2, 3, 0}), true);
    EXPECT_NE(0, odd.init());
    EXPECT_NE(0, odd.perf('a'));

    Env z;
    // A window of zeros is accepted and must give exact silence; a NaN from dividing by its zero
    // sum would fail the comparison.
    HsTables zero(z.q, 0);
    Op silent(z, "hsboscil", 1, scalars({1, 0, 0, 20, 1, 2, 3, 0}), true);
    ASSERT_EQ(0, silent.init());
    for (MYFLT x : silent.run('a', 4))
        ASSERT_EQ(0.0f, x);
}

TEST(Hsboscil, GlideStaysContinuousAcrossOctaveWraps)
{
    Env e;
    HsTables t(e.q);
    Op op(e, "hsboscil", 1, scalars({1, 0, 0, 10, 1, 2, 3, 0}), true);
    ASSERT_EQ(0, op.init());
    const int periods = 3000;
    std::vector<MYFLT> v = op.run('a', periods, [&](int n) {
        // The argument moves by 0.001 a period, so a jump in the output comes from a wrap and not
        // from the control itself.
        op.in[1].v[0] = -1.5f + 3.0f * n / periods;  // through -1, 0 and 1
    });
    // the highest octave is below 320 Hz: at most 0.25 a sample
    double worst = 0;
    for (size_t i = 1; i < v.size(); i++)
        worst = std::max(worst, static_cast<double>(std::fabs(v[i] - v[i - 1])));
    EXPECT_LT(worst, 0.3);
    // Silence would pass the step check above, so the output must also reach a real level.
    double peak = 0;
    for (MYFLT x : v)
        peak = std::max(peak, static_cast<double>(std::fabs(x)));
    EXPECT_GT(peak, 0.2);
}

TEST(Phasorbnk, RampsWrapAndOutOfRangeIndexesGiveZero)
{
    Env e;  // kr 1000
    Op op(e, "phasorbnk", 1, scalars({100, 0, 1, 0}), false);
    ASSERT_EQ(0, op.init());
    EXPECT_EQ(2 * sizeof(double), op.as<PhasorBankState>().phases.size);
    std::vector<MYFLT> up = op.run('k', 12);
    // 100 Hz at 1000 periods a second steps by 0.1, so the ramp wraps at n = 10. A remainder
    // within 0.001 of 1 is rounding and counts as 0.
    for (int n = 0; n < 12; n++)
        EXPECT_NEAR(std::fmod(n * 0.1, 1.0) < 0.999 ? std::fmod(n * 0.1, 1.0) : 0.0, up[static_cast<size_t>(n)],
                    1e-5) << n;
    op.in[0].v[0] = -100;
    // Only the indexed phasor advances. At -100 Hz it gives 0 first, then wraps below 0 to 0.9.
    op.in[1].v[0] = 1;  // the second phasor, still at 0
    std::vector<MYFLT> down = op.run('k', 3);
    EXPECT_NEAR(0.0, down[0], 1e-6);
    EXPECT_NEAR(0.9, down[1], 1e-6);
    EXPECT_NEAR(0.8, down[2], 1e-6);
    // One past the last phasor, one before the first, and a value too large for an int.
    for (MYFLT idx : {2.0f, -1.0f, 1e30f}) {
        op.in[1].v[0] = idx;
        // The 7 shows that the zero is written, not left over.
        op.out[0][0] = 7;
        EXPECT_EQ(0, op.perf('k'));
        EXPECT_EQ(0.0f, op.out[0][0]) << idx;
    }
}

TEST(Phasorbnk, AudioRateFollowsItsFrequencySignal)
{
    Env e;
    Op op(e, "phasorbnk", 1, {sigtest::sig(8, 1000), sigtest::k(0), sigtest::k(3), sigtest::k(0.5f)}, true);
    ASSERT_EQ(0, op.init());
    std::vector<MYFLT> v = op.run('a', 2);
    // 1000 Hz at 8000 is 0.125 a sample; from 0.5 the ramp first wraps at sample 4.
    for (size_t i = 0; i < v.size(); i++)
        EXPECT_NEAR(std::fmod(0.5 + i * 0.125, 1.0), v[i], 1e-6) << i;
}

}  // namespace
