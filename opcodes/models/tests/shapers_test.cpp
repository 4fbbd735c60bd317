// VOSIM pulse trains, the waveshapers, phase-distortion shapers and the
// sync phasor, rendered through the whole engine; and the rows of every
// synthesis module added beside them.
#include "opcodes/models/tests/synth_render.h"
#include "engine/core/modules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using synthtest::count;
using synthtest::instrument;
using synthtest::peak;
using synthtest::Render;

// Holds the synthesis opcodes to literal expectations, first in their registration tables and then
// in their sound. The table test calls the init function of each listed module directly, while
// most of the others build a short orchestra, render it at a low rate such as 1000 Hz and compare
// samples or messages. The VOSIM tests share a flat pulse table, so the output shows each pulse's
// amplitude directly. The shaper tests render a sine both plain and shaped, and apply the expected
// transfer function to the plain one.
TEST(SynthesisRegistration, RowsCarryTheirNamesRatesAndTypes)
{
    // A null out marks a row that carries only a name, with no types and no routines to compare.
    struct Row {
        const char *name;
        unsigned flags;
        const char *out, *in;
    };
    // init stores the address of the module's table through its second argument and returns the
    // table's length in bytes.
    struct Module {
        long (*init)(QUAREL *, OpcodeEntry **);
        std::vector<Row> rows;
    };
    // Rows are compared by index, so their order here must follow the module's own table; a new
    // opcode needs its row at the same position.
    const Module modules[] = {
        {vosim_localops_init, {{"vosim", 0x405, "a", "kkkkkkio"}}},
        {bilbar_localops_init, {{"barmodel", 5, "a", "kkiikiiii"}, {"prepiano", 5, "mm", "iiiiiikkiiiiiiioo"}}},
        {shape_localops_init,
         {{"powershape", 5, "a", "akp"}, {"polynomial", 4, "a", "az"}, {"chebyshevpoly", 5, "a", "az"},
          {"pdclip", 4, "a", "akkop"}, {"pdhalf", 4, "a", "akop"}, {"pdhalfy", 4, "a", "akop"},
          {"syncphasor", 5, "aa", "xao"}}},
        {crossfm_localops_init,
         {{"crossfm", 0x405, "aa", "xxxxkiioo"}, {"crossfmi", 0x405, "aa", "xxxxkiioo"},
          {"crosspm", 0x405, "aa", "xxxxkiioo"}, {"crosspmi", 0x405, "aa", "xxxxkiioo"},
          {"crossfmpm", 0x405, "aa", "xxxxkiioo"}, {"crossfmpmi", 0x405, "aa", "xxxxkiioo"}}},
        {gendy_localops_init,
         {{"gendy", 0, nullptr, nullptr}, {"gendyx", 0, nullptr, nullptr}, {"gendyc", 0, nullptr, nullptr},
          {"gendy.k", 3, "k", "kkkkkkkkkoO"}, {"gendy.a", 5, "a", "kkkkkkkkkoO"},
          {"gendyx.k", 3, "k", "kkkkkkkkkkkoO"}, {"gendyx.a", 5, "a", "kkkkkkkkkkkoO"},
          {"gendyc.k", 3, "k", "kkkkkkkkkoO"}, {"gendyc.a", 5, "a", "kkkkkkkkkoO"}}},
        {scnoise_localops_init,
         {{"dust", 0, nullptr, nullptr}, {"dust2", 0, nullptr, nullptr}, {"gausstrig", 0, nullptr, nullptr},
          {"dust.k", 3, "k", "kk"}, {"dust.a", 5, "a", "kk"}, {"dust2.k", 3, "k", "kk"},
          {"dust2.a", 5, "a", "kk"}, {"gausstrig.k", 3, "k", "kkko"}, {"gausstrig.a", 5, "a", "kkko"}}},
    };
    for (const Module &m : modules) {
        OpcodeEntry *rows = nullptr;
        // The byte count is checked before a row is read, and the assertion leaves the test on a
        // mismatch, so the loop below cannot index past a shorter table.
        ASSERT_EQ(static_cast<long>(m.rows.size() * sizeof(OpcodeEntry)), m.init(nullptr, &rows));
        for (size_t i = 0; i < m.rows.size(); i++) {
            const Row &want = m.rows[i];
            const OpcodeEntry &got = rows[i];
            EXPECT_STREQ(want.name, got.name);
            EXPECT_EQ(want.flags, got.threadFlags) << want.name;
            // Bare names such as gendy stand ahead of their .k and .a forms and carry the size
            // 0xffff. They skip the checks below, which need type strings and a real data size.
            if (want.out == nullptr) {
                EXPECT_EQ(0xffff, got.dataSize) << want.name;
                EXPECT_EQ(nullptr, got.inputTypes);
                continue;
            }
            EXPECT_STREQ(want.out, got.outputTypes) << want.name;
            EXPECT_STREQ(want.in, got.inputTypes) << want.name;
            // An opcode's data begins with the header, so a size no larger than that would leave
            // no room for its arguments.
            EXPECT_GT(got.dataSize, sizeof(OpcodeInstanceHeader)) << want.name;
            // Bit 2 asks for a control routine and bit 4 for an audio routine. Flags 3 therefore
            // need only the control routine and flags 5 only the audio one; a routine set without
            // its bit fails as well.
            const bool control = want.flags & 2, audio = want.flags & 4;
            EXPECT_EQ(control, got.controlRoutine != nullptr) << want.name;
            EXPECT_EQ(audio, got.audioRoutine != nullptr) << want.name;
        }
    }
}

TEST(SynthesisRegistration, TerrainAndScanRowsAreInTheEngine)
{
    Render r(instrument(1000, 10, "a1 wterrain 1, 10, 0.5, 0.5, 0.5, 0.5, 1, 1\n"
                                  "scanhammer 1, 2, 0, 1\n"
                                  "a2 scantable 1, 10, 2, 3, 3, 3, 3\n"
                                  "out a1 + a2\n"),
             "f 1 0 16 10 1\nf 2 0 16 10 1\nf 3 0 16 7 0 16 0\ni 1 0 0.05\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_FALSE(synthtest::has_error(r)) << r.messages;
    // 0.05 seconds at sr 1000 make 50 samples, so the note ran for its whole length.
    EXPECT_EQ(50u, r.samples.size());
}

// ---- VOSIM ----

const char *kFlatPulse = "f 1 0 1024 7 1 1024 1\n";

std::string vosim_score(double dur)
{
    // The flat table is always f 1, the number the vosim lines pass as their last argument; a line
    // naming another table finds none in this score.
    return std::string(kFlatPulse) + "i 1 0 " + std::to_string(dur) + "\ne\n";
}

TEST(Vosim, PulsesThatFitThePeriodSoundAndTheRestIsSilent)
{
    // sr 1000, fundamental 100: 10-sample periods; formant 250 gives
    // 4-sample pulses, so the third pulse no longer fits and is silence.
    Render r(instrument(1000, 10, "a1 vosim 1, 100, 250, 0.1, 3, 1, 1\nout a1\n"), vosim_score(0.05).c_str());
    ASSERT_EQ(50u, r.samples.size()) << r.messages;
    // The amplitude drops by 0.1 with each pulse, from 1 to 0.9. The third would start at 0.8, but
    // after 4 + 4 samples only 2 of the 10 are left.
    const float period[] = {1, 1, 1, 1, 0.9f, 0.9f, 0.9f, 0.9f, 0, 0};
    for (size_t i = 0; i < r.samples.size(); i++)
        EXPECT_NEAR(period[i % 10], r.samples[i], 1e-6) << "sample " << i;
}

TEST(Vosim, WidthFactorStretchesEachPulse)
{
    // Factor 0.5 doubles each pulse of the 20-sample period: 2, 4 and 8
    // samples (formant 500); the 16-sample fourth does not fit the 6 left.
    Render r(instrument(1000, 10, "a1 vosim 1, 50, 500, 0.25, 5, 0.5, 1\nout a1\n"), vosim_score(0.04).c_str());
    ASSERT_EQ(40u, r.samples.size()) << r.messages;
    // The last six samples stay at the zero they are filled with, as 2 + 4 + 8 = 14 of the 20 are
    // used; the levels fall by 0.25 per pulse.
    std::vector<float> want(20, 0.0f);
    std::fill(want.begin(), want.begin() + 2, 1.0f);
    std::fill(want.begin() + 2, want.begin() + 6, 0.75f);
    std::fill(want.begin() + 6, want.begin() + 14, 0.5f);
    for (size_t i = 0; i < r.samples.size(); i++)
        EXPECT_NEAR(want[i % 20], r.samples[i], 1e-6) << "sample " << i;
}

TEST(Vosim, ZeroFundamentalWarnsOnceAndAboveSrEveryPeriod)
{
    // 0.1 seconds at 100 control periods a second are ten periods, so a warning repeated each
    // period would be counted ten times instead of once.
    Render zero(instrument(1000, 10, "a1 vosim 1, 0, 250, 0.1, 3, 1, 1\nout a1\n"), vosim_score(0.1).c_str());
    EXPECT_EQ(1u, count(zero.messages, "vosim: zero kfund. 'Infinite' length event generated."));
    // Three pulses, then silence for the rest of the endless period.
    EXPECT_NEAR(0.8, zero.samples[11], 1e-6);
    // Three pulses of 4 samples end with sample 11, still at 1 - 2 * 0.1 = 0.8, so silence must
    // begin exactly at sample 12.
    EXPECT_EQ(0.0, peak(zero.samples, 12));

    Render high(instrument(1000, 10, "a1 vosim 1, 2000, 250, 0.1, 3, 1, 1\nout a1\n"), vosim_score(0.1).c_str());
    // Here the warning belongs to the control period, and the ten periods of the note give ten of
    // them.
    EXPECT_EQ(10u, count(high.messages, "vosim: kfund (2000.000000) > sr. Generating ksmps silence."));
    EXPECT_EQ(0.0, peak(high.samples));
}

TEST(Vosim, ExtremeFormantsStayFiniteAndMissingTableIsRefused)
{
    // Huge, tiny and negative formants are joined by extreme pulse counts and width factors,
    // values at which a pulse length or count may leave the range of an integer.
    for (const char *line : {"a1 vosim 1, 100, 1e9, 0.1, 3, 1, 1", "a1 vosim 1, 100, -1e9, 0.1, 3, 3, 1",
                             "a1 vosim 1, 100, -250, 0.1, 3, 1, 1", "a1 vosim 1, 1e-9, 1e-9, 0.1, 1e12, 1e9, 1"}) {
        Render r(instrument(1000, 10, std::string(line) + "\nout a1\n"), vosim_score(0.05).c_str());
        ASSERT_EQ(50u, r.samples.size()) << line << r.messages;
        EXPECT_TRUE(std::all_of(r.samples.begin(), r.samples.end(), [](float x) { return std::isfinite(x); }));
    }
    Render missing(instrument(1000, 10, "a1 vosim 1, 100, 250, 0.1, 3, 1, 7\nout a1\n"), vosim_score(0.05).c_str());
    EXPECT_NE(std::string::npos, missing.messages.find("vosim: pulse table not found")) << missing.messages;
}

// ---- shapers ----

double chebyshev(int n, double x)
{
    // Each round computes the next polynomial from the last two. For n = 3 and x = 0.5 the values
    // run 1, 0.5, -0.5, -1, and the last is returned.
    double t0 = 1, t1 = x;
    // Order 0 needs its own exit, since the loop would not run and t1, which is x, would be
    // returned.
    if (n == 0)
        return t0;
    for (int i = 1; i < n; i++) {
        const double t2 = 2 * x * t1 - t0;
        t0 = t1;
        t1 = t2;
    }
    return t1;
}

double chebyshev_sum(const std::vector<double> &k, double x)
{
    // k[n] weights the polynomial of order n, as the opcode's arguments do. With 0.5, -0.25, 0.3,
    // 0.7 and x = 0 the sum is 0.5 - 0.3 = 0.2, because the odd orders vanish there.
    double y = 0;
    for (size_t n = 0; n < k.size(); n++)
        y += k[n] * chebyshev(static_cast<int>(n), x);
    return y;
}

TEST(Shapers, FollowTheirTransferFunctionsOnASine)
{
    // The same sine rendered alone and through each shaper.
    const std::string sine = "asig oscili 0.9, 30, 1\n";
    const char *tables = "f 1 0 1024 10 1\ni 1 0 0.1\ne\n";
    // The expected values are computed from these rendered samples and not from an ideal sine, so
    // the oscillator's own table and rounding errors cancel out of the comparison.
    Render plain(instrument(1000, 10, sine + "out asig\n"), tables);
    ASSERT_EQ(100u, plain.samples.size());
    struct Case {
        const char *line;
        std::function<double(double)> f;
    };
    // Besides identities at neutral settings, the list covers the edges. powershape with exponent
    // 0 gives 1 for negative input too, but 0 at exactly 0. With full scale 2 and exponent 2, an
    // input of -0.5 becomes -2 * 0.0625 = -0.125, keeping its sign. The last pdhalf case bends at
    // 0.5: -1 stays -1, 0.5 becomes 0 and 1 stays 1.
    const Case cases[] = {
        {"chebyshevpoly asig, 0, 0, 1", [](double x) { return 2 * x * x - 1; }},
        {"chebyshevpoly asig, 0.5, -0.25, 0.3, 0.7", [](double x) { return chebyshev_sum({0.5, -0.25, 0.3, 0.7}, x); }},
        {"chebyshevpoly asig, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6",
         [](double x) { return chebyshev_sum({0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, x); }},
        {"chebyshevpoly asig, 0.7", [](double) { return 0.7; }},
        {"polynomial asig, 1, 2, 3", [](double x) { return 1 + 2 * x + 3 * x * x; }},
        {"polynomial asig, -0.5", [](double) { return -0.5; }},
        {"powershape asig, 1", [](double x) { return x; }},
        {"powershape asig, 2, 2", [](double x) { return (x < 0 ? -2 : 2) * (x / 2) * (x / 2); }},
        {"powershape asig, 0", [](double x) { return x == 0 ? 0.0 : 1.0; }},
        {"pdhalf asig, 0", [](double x) { return x; }},
        {"pdhalf asig, 0, 1", [](double x) { return x; }},
        {"pdhalfy asig, 0, 1", [](double x) { return x; }},
        {"pdclip asig, 0, 0, 1", [](double x) { return x; }},
        {"pdclip asig, 1, 0, 1, 2", [](double x) { return x <= 0 ? -2.0 : 2.0; }},
        {"pdhalf asig, 0.5, 1", [](double x) { return x < 0.5 ? (x - 0.5) / 1.5 : (x - 0.5) * 2; }},
    };
    for (const Case &c : cases) {
        Render r(instrument(1000, 10, sine + "a1 " + c.line + "\nout a1\n"), tables);
        ASSERT_EQ(plain.samples.size(), r.samples.size()) << c.line << r.messages;
        // The tolerance leaves room for single-precision arithmetic in the shaper against the
        // double-precision function here.
        for (size_t i = 0; i < r.samples.size(); i++)
            ASSERT_NEAR(c.f(plain.samples[i]), r.samples[i], 2e-5) << c.line << " sample " << i;
    }
}

TEST(Shapers, NoCoefficientsGiveSilence)
{
    sigtest::Engine e(1000, 8);
    for (const char *name : {"polynomial", "chebyshevpoly"}) {
        // The row is driven directly, with only the audio input and no coefficient behind it.
        synthtest::RowOp op(e, synthtest::module_row(shape_localops_init, name), 1,
                            {std::vector<MYFLT>(8, 0.5f)}, 1);
        // The buffer starts at 9, so zeros afterwards prove that the opcode wrote the silence
        // itself.
        op.out[0].assign(8, 9.0f);
        ASSERT_EQ(0, op.init(e.q));
        ASSERT_EQ(0, op.audio(e.q));
        EXPECT_EQ(std::vector<MYFLT>(8, 0.0f), op.out[0]) << name;
    }
}

TEST(Shapers, NonPositiveFullScaleIsRefused)
{
    Render r(instrument(1000, 10, "asig oscili 0.9, 30, 1\na1 powershape asig, 2, 0\nout a1\n"),
             "f 1 0 1024 10 1\ni 1 0 0.1\ne\n");
    // Zero is the boundary of the refused range, as full scale must be strictly above it.
    EXPECT_NE(std::string::npos, r.messages.find("powershape: ifullscale must be strictly positive"));
}

TEST(SyncPhasor, SyncZeroesThisSampleAndTheNextAndSignals)
{
    // 100 Hz at sr 1000: steps of 0.1; a sync on sample 5.
    const std::string body = "ktime timeinstk\nasync = (ktime == 6 ? 1 : 0)\n"
                             "aph, asyn syncphasor 100, async\n";
    // The orchestra has a single output channel, so the phase and the sync signal are taken from
    // two renders of the same body.
    Render ph(instrument(1000, 1, body + "out aph\n"), "i 1 0 0.012\ne\n");
    Render sy(instrument(1000, 1, body + "out asyn\n"), "i 1 0 0.012\ne\n");
    ASSERT_EQ(12u, ph.samples.size()) << ph.messages;
    // ktime counts from 1, so the value 6 falls on sample 5. The phase is 0 there and 0 again on
    // sample 6, where counting restarts, and first moves to 0.1 on sample 7.
    const float phase[] = {0, 0.1f, 0.2f, 0.3f, 0.4f, 0, 0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    for (size_t i = 0; i < 12; i++) {
        EXPECT_NEAR(phase[i], ph.samples[i], 1e-6) << i;
        // Only the synced sample signals; the second zero on sample 6 does not.
        EXPECT_EQ(i == 5 ? 1.0f : 0.0f, sy.samples[i]) << i;
    }
    // Wrapping past 1 signals too.
    Render wrap(instrument(1000, 1, "aph, asyn syncphasor 300, a(0), 0.5\nout asyn\n"), "i 1 0 0.01\ne\n");
    const float wraps[] = {0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
    for (size_t i = 0; i < wrap.samples.size(); i++)
        EXPECT_EQ(wraps[i], wrap.samples[i]) << i;
}

}  // namespace
