// ATS resynthesis and the frame buffer through whole performances, against
// oscillator models built from the fixture files' known partials.
#include "opcodes/analysis/tests/analysis_fixture.h"
#include "opcodes/analysis/tests/ats_fixture.h"
#include "engine/core/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using analysistest::Render;
using atstest::AtsSpec;

// Renders short orchestras with the ATS resynthesis and buffer opcodes and compares samples or
// messages with what the fixture's rules predict. Where the sound can be computed, bank models
// table oscillators with an amplitude ramp and cosines models partials without one. Noise is
// measured by band_powers instead, or compared between two renders. Runs use 8000 Hz and 10-sample
// periods, except the band measurements, which need 44100 Hz so that band 25, centred on 17750 Hz,
// lies below half the rate.
constexpr int kSr = 8000, kKsmps = 10;
constexpr double kTwoPi = 2 * std::numbers::pi;
// Table 1, one sine cycle in 4096 points, which the oscillator statements name as their waveform.
constexpr const char *kSine = "f1 0 4096 10 1\n";

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

AtsSpec spec(int type, int partials, bool swapped = false)
{
    AtsSpec s;
    s.type = type;
    s.partials = partials;
    s.swapped = swapped;
    return s;
}

// The table oscillator bank: every partial at frame position `pos`, its
// amplitude (times `gain`) ramping up over the first period.
std::vector<double> bank(const std::vector<int> &partials, double pos, double factor, size_t samples,
                         double gain = 1.0)
{
    std::vector<double> out(samples, 0.0);
    // Phase is an integer with 2^24 steps to a cycle. A 200 Hz partial at 8000 Hz advances
    // 419430.4 steps a sample, cut to 419430; keeping the fraction would make the model drift from
    // the rendered sound.
    const float scale = 16777216.0f / kSr;
    for (int p : partials) {
        // The fixture's values rise by 0.01 and 10 Hz a frame in a straight line, so adding slope
        // times position equals interpolating between the two nearest frames.
        const double a = atstest::amp(p, 0) + 0.01 * pos, f = atstest::freq(p, 0) + 10 * pos;
        const double target = static_cast<float>(a) * gain;
        const int32_t increment = static_cast<int32_t>(f * scale * factor);
        int32_t phase = 0;
        for (size_t s = 0; s < samples; s++) {
            // The ramp starts from zero at sample 0 and reaches the target at sample 10, the start
            // of the second period. After that the amplitude is constant because the time pointer
            // does not move.
            const double g = s < kKsmps ? target * s / kKsmps : target;
            out[s] += std::sin(kTwoPi * phase / 16777216.0) * g;
            // The mask wraps the phase at one full cycle.
            phase = (phase + increment) & 0xffffff;
        }
    }
    return out;
}

void expect_near(const std::vector<double> &want, const std::vector<MYFLT> &got, double tolerance,
                 const std::string &what)
{
    // The render may be longer than the model, and the extra samples go unchecked. A failed ASSERT
    // leaves only this helper, so the calling test carries on.
    ASSERT_GE(got.size(), want.size()) << what;
    for (size_t s = 0; s < want.size(); s++)
        ASSERT_NEAR(want[s], got[s], tolerance) << what << " at sample " << s;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Restarting one character after each hit means overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

bool silent(const Render &r)
{
    // The comparison with zero is exact. An empty render passes as silent, so tests that need
    // proof of output check for samples separately.
    for (MYFLT v : r.samples)
        if (v != 0.0f)
            return false;
    return true;
}

TEST(AtsModule, TenRowsInOrder)
{
    using namespace quarel::row_flags;
    // The expected opcode table rows; order matters because the test looks up only the first by
    // name and takes the other nine as its neighbours.
    struct Row {
        const char *name, *outs, *ins;
        unsigned flags;
    };
    const Row rows[] = {
        {"ATSread", "kk", "kTi", kInitControl},
        {"ATSreadnz", "k", "kTi", kInitControl},
        {"ATSadd", "a", "kkTiiopo", kInitAudio | kTableRead},
        {"ATSaddnz", "a", "kTiop", kInitAudio},
        {"ATSsinnoi", "a", "kkkkTiop", kInitAudio},
        // The buffer hand-off is ordered like a table write and its reads.
        {"ATSbufread", "", "kkTiop", kInitControl | kTableWrite},
        {"ATSpartialtap", "kk", "i", kInitControl | kTableRead},
        {"ATSinterpread", "k", "k", kInitControl | kTableRead},
        {"ATScross", "a", "kkTikkiopoo", kInitAudio | kTableRead},
        {"ATSinfo", "i", "Ti", kInitOnly},
    };
    QUAREL *q = quarelCreate(nullptr);
    // Nothing is compiled here: this call is enough to make the opcode table searchable.
    ASSERT_EQ(0, quarelPreCompile(q));
    const int first = find_opcode(q, "ATSread");
    ASSERT_GT(first, 0);
    for (int i = 0; i < 10; i++) {
        const OpcodeEntry &e = q->opcodeEntries[first + i];
        EXPECT_STREQ(rows[i].name, e.name);
        EXPECT_STREQ(rows[i].outs, e.outputTypes) << rows[i].name;
        EXPECT_STREQ(rows[i].ins, e.inputTypes) << rows[i].name;
        // Flags are compared whole, so an extra flag fails just as a lacking one does. The table
        // flags tell which opcodes depend on table contents or on the shared buffer.
        EXPECT_EQ(rows[i].flags, e.threadFlags) << rows[i].name;
    }
    quarelDestroy(q);
}

TEST(AtsAdd, PlaysTheSelectedPartialsWithRampAndFrequencyFactor)
{
    atstest::Dir dir;
    struct Case {
        const char *timeAndFactor, *selection;  // n, offset, step
        double pos, factor;
        std::vector<int> partials;
    };
    // Selected partials are offset + 1, then onward by step: "4, 1, 2" gives 2, 4, 6 and 8, and a
    // step of 0 repeats one partial, so "2, 3, 0" plays partial 4 twice. Time 0.05 is half of the
    // 0.1 second frame spacing, hence position 0.5.
    const Case cases[] = {
        {"0, 1", "1, 1, 1", 0, 1, {2}},
        {"0, 1", "4, 1, 2", 0, 1, {2, 4, 6, 8}},
        {"0, 1", "10, 0, 1", 0, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"0, 2", "3, 0, 1", 0, 2, {1, 2, 3}},
        {"0, 1", "2, 3, 0", 0, 1, {4, 4}},
        {"0.05, 1", "2, 0, 1", 0.5, 1, {1, 2}},  // halfway to the second frame
    };
    for (int type : {1, 2, 3, 4}) {
        const std::string plain = dir.write("p.ats", spec(type, 10));
        const std::string swapped = dir.write("s.ats", spec(type, 10, true));
        for (const Case &c : cases) {
            const std::string what = std::to_string(type) + ": " + c.selection;
            std::vector<MYFLT> first;
            // The plain file is rendered first and its samples kept; the swapped file must then
            // match them exactly, not just within the model's tolerance.
            for (const std::string &file : {plain, swapped}) {
                Render r(kSr, kKsmps,
                         std::string("instr 1\na1 ATSadd ") + c.timeAndFactor + ", " + quoted(file) + ", 1, " +
                             c.selection + "\nout a1\nendin\n",
                         (std::string(kSine) + "i1 0 0.05\n").c_str());
                ASSERT_EQ(0, r.compileResult) << r.messages;
                // 400 samples are the whole 0.05 second note at 8000 Hz.
                expect_near(bank(c.partials, c.pos, c.factor, 400), r.samples, 2e-4, what);
                if (first.empty())
                    first = r.samples;
                else
                    EXPECT_EQ(first, r.samples) << "byte orders differ, " << what;
            }
        }
    }
}

TEST(AtsAdd, NextNoteOfTheInstanceCarriesPhasesAndAmplitudesOn)
{
    atstest::Dir dir;
    const std::string file = quoted(dir.write("c.ats", spec(1, 3)));
    // The second note starts as the first ends. The model is one unbroken note of 800 samples with
    // a single ramp at its start, so a restarted phase or a second ramp from zero would show as a
    // mismatch from sample 400 on.
    Render r(kSr, kKsmps, "instr 1\na1 ATSadd 0, 1, " + file + ", 1, 2, 1\nout a1\nendin\n",
             (std::string(kSine) + "i1 0 0.05\ni1 0.05 0.05\n").c_str());
    expect_near(bank({2, 3}, 0, 1, 800), r.samples, 2e-4, "two notes as one");
}

TEST(AtsAdd, GateTablesScaleByAmplitudeAndClampAtTheirEnd)
{
    atstest::Dir dir;
    AtsSpec loud = spec(1, 2);
    loud.ampMax = 0.05;  // below every amplitude: the gate index passes the table's end
    const std::string file = dir.write("g.ats", spec(1, 2)), overMax = dir.write("o.ats", loud);
    // Gate tables of 1024 points: 2 is all ones, 3 all zeros, 4 all 0.5, and 5 rises from 0 to 1.
    // The negative generator number keeps the values unscaled; otherwise the 0.5 table would be
    // normalised to ones.
    const std::string tables = std::string(kSine) +
                               "f2 0 1024 -7 1 1024 1\n"
                               "f3 0 1024 -7 0 1024 0\n"
                               "f4 0 1024 -7 0.5 1024 0.5\n"
                               "f5 0 1024 -7 0 1024 1\n"
                               "i1 0 0.05\n";
    // Plays one partial after an offset of 1, that is partial 2 with amplitude 0.2, through the
    // given gate table; table number 0 means no gate.
    auto play = [&](const std::string &f, int gate) {
        return std::make_unique<Render>(
            kSr, kKsmps,
            "instr 1\na1 ATSadd 0, 1, " + quoted(f) + ", 1, 1, 1, 1, " + std::to_string(gate) + "\nout a1\nendin\n",
            tables.c_str());
    };
    const auto plainRun = play(file, 0);
    expect_near(bank({2}, 0, 1, 400), plainRun->samples, 2e-4, "no gate");
    EXPECT_EQ(plainRun->samples, play(file, 2)->samples) << "a gate of ones";
    EXPECT_TRUE(silent(*play(file, 3))) << "a gate of zeros";
    // amplitude 0.2 of maximum 1 reads value 204 of 1024
    expect_near(bank({2}, 0, 1, 400, 204.0 / 1024), play(file, 5)->samples, 2e-4, "a linear gate");
    // 0.2 against a maximum of 0.05 is a ratio of 4, which would index 4096 in a table of 1024.
    // The flat table gives 0.5 wherever the clamped index lands.
    const auto clamped = play(overMax, 4);
    EXPECT_EQ(0, clamped->compileResult);
    expect_near(bank({2}, 0, 1, 400, 0.5), clamped->samples, 2e-4, "above the maximum");
    // No table 9 is defined in the score.
    EXPECT_TRUE(play(file, 9)->said("ATSADD: Gate Function table number not valid"));
}

TEST(AtsResynthesis, SelectionsOutsideTheFileAreInitErrors)
{
    atstest::Dir dir;
    const std::string f = quoted(dir.write("ten.ats", spec(3, 10)));
    const std::string plain = quoted(dir.write("one.ats", spec(1, 10)));
    const std::string add = "ATSADD: Partial(s) out of range, max partial allowed is 10";
    const std::string addnz = "ATSADDNZ: Band(s) out of range, max band allowed is 25";
    struct Case {
        std::string statement;
        std::string error;  // empty: the note plays
    };
    // The limit applies to offset + count x step, not to the last partial played. "4, 1, 2"
    // reaches 9 and passes; noise bands follow the same rule against 25, so "2, 19, 3" reaches
    // exactly 25 and plays, while "1, 25" reaches 26 and is refused.
    const Case cases[] = {
        {"a1 ATSadd 0, 1, " + f + ", 1, 10", ""},
        {"a1 ATSadd 0, 1, " + f + ", 1, 11", add},
        {"a1 ATSadd 0, 1, " + f + ", 1, 4, 1, 2", ""},
        {"a1 ATSadd 0, 1, " + f + ", 1, 5, 1, 2", add},  // partial 10 exists, 1 + 5 x 2 does not
        {"a1 ATSadd 0, 1, " + f + ", 1, -1", add},
        {"a1 ATSadd 0, 1, " + f + ", 1, 1, -1", add},
        {"a1 ATSadd 0, 1, " + f + ", 1, 2, 3, -1", add},
        {"a1 ATSadd 0, 1, " + f + ", 1, 3, 9, 0", ""},
        {"a1 ATSadd 0, 1, " + f + ", 1, 1, 10, 0", add},    // no partial 11 to repeat
        {"a1 ATSadd 0, 1, " + f + ", 1, 2, 9, 0.5", ""},    // partial 10 twice
        {"a1 ATSadd 0, 1, " + f + ", 1, 1, 10, 0.5", add},  // nor with a fractional step
        {"a1 ATSadd 0, 1, " + f + ", 9, 1", "ATSADD: Function table number for synthesis waveform not valid"},
        {"a1 ATSsinnoi 0, 1, 1, 1, " + f + ", 11", "ATSSINNOI: Partial(s) out of range, max partial allowed is 10"},
        {"a1 ATSsinnoi 0, 1, 1, 1, " + f + ", 1, 0, -2", "ATSSINNOI: Partial(s) out of range"},
        {"ATSbufread 0, 1, " + f + ", 11", "ATSBUFREAD: Partial out of range, max partial is 10"},
        {"ATSbufread 0, 1, " + f + ", -3", "ATSBUFREAD: Partial out of range, max partial is 10"},
        {"ATSbufread 0, 1, " + f + ", 2, -1", "ATSBUFREAD: Partial out of range"},
        {"a1 ATScross 0, 1, " + f + ", 1, 1, 0, 6, 5", "ATSCROSS: Partial(s) out of range, max partial allowed is 10"},
        {"a1 ATScross 0, 1, " + f + ", 1, 1, 0, 1, 0, -1", "ATSCROSS: Partial(s) out of range"},
        {"a1 ATScross 0, 1, " + f + ", 7, 1, 0, 1", "ATSCROSS: Function table number for synthesis waveform not valid"},
        {"a1 ATSaddnz 0, " + f + ", 1, 24", ""},
        {"a1 ATSaddnz 0, " + f + ", 2, 19, 3", ""},
        {"a1 ATSaddnz 0, " + f + ", 1, 25", addnz},
        {"a1 ATSaddnz 0, " + f + ", -1", addnz},
        {"a1 ATSaddnz 0, " + f + ", 1, -1", addnz},
        {"a1 ATSaddnz 0, " + plain + ", 1", "ATSADDNZ: This file type contains no noise"},
    };
    for (const Case &c : cases) {
        // ATSbufread has no output, so only statements that begin with a1 get an out line.
        const bool audio = c.statement.rfind("a1", 0) == 0;
        Render r(kSr, kKsmps,
                 "instr 1\n" + c.statement + "\n" + (audio ? "out a1\n" : "") + "endin\n",
                 (std::string(kSine) + "i1 0 0.02\n").c_str());
        // A bad selection is found when the note starts, not at compile time, so even the failing
        // orchestras must compile.
        ASSERT_EQ(0, r.compileResult) << c.statement << "\n" << r.messages;
        if (c.error.empty()) {
            EXPECT_FALSE(r.said("out of range, max")) << c.statement << "\n" << r.messages;
            EXPECT_FALSE(silent(r)) << c.statement;
        } else {
            EXPECT_TRUE(r.said(c.error)) << c.statement << "\n" << r.messages;
            // The refused note contributes nothing, yet the engine goes on rendering periods of
            // zeros.
            EXPECT_TRUE(silent(r)) << c.statement;
        }
    }
}

// Power of the signal within each critical band's central half, by DFT.
std::vector<double> band_powers(const std::vector<MYFLT> &x, size_t from, size_t length, double sr)
{
    // Band centres and widths in Hz. Only a quarter of the width on each side of the centre is
    // counted, which keeps energy at a shared edge out of both bands: band 25 is measured from
    // 16625 to 18875 Hz.
    static const double centres[25] = {50,   150,  250,  350,  455,  570,  700,  845,   1000,
                                       1175, 1375, 1600, 1860, 2160, 2510, 2925, 3425,  4050,
                                       4850, 5850, 7050, 8600, 10750, 13750, 17750};
    static const double widths[25] = {100, 100, 100, 100, 110, 120, 140, 150,  160,  190,  210,  240, 280,
                                      320, 380, 450, 550, 700, 900, 1100, 1300, 1800, 2500, 3500, 4500};
    std::vector<double> power(26, 0.0);  // the last: everything
    // Starts at bin 1 to leave out any constant offset. With 4096 samples at 44100 Hz a bin is
    // about 10.8 Hz wide, so even the 50 Hz central half of band 1 holds four bins.
    for (size_t bin = 1; bin < length / 2; bin++) {
        const double f = bin * sr / length;
        std::complex<double> sum = 0;
        // Each step multiplies w by this fixed rotation, which saves computing a sine and cosine
        // for every sample of every bin.
        const std::complex<double> turn = std::polar(1.0, -kTwoPi * bin / length);
        std::complex<double> w = 1;
        for (size_t s = 0; s < length; s++, w *= turn)
            sum += w * static_cast<double>(x[from + s]);
        const double p = std::norm(sum);
        power[25] += p;
        for (int b = 0; b < 25; b++)
            if (f >= centres[b] - widths[b] / 4 && f < centres[b] + widths[b] / 4)
                power[b] += p;
    }
    return power;
}

TEST(AtsAddNz, NoiseOnlyInTheChosenBands)
{
    atstest::Dir dir;
    const std::string file = quoted(dir.write("n.ats", spec(4, 2)));
    struct Case {
        const char *args;
        std::vector<int> bands;  // 1-based
    };
    // Count, offset and step pick bands as they pick partials: offset 24 starts at band 25, and
    // "2, 19, 3" takes 20 and 23.
    const Case cases[] = {{"1, 24", {25}}, {"2, 19, 3", {20, 23}}, {"3, 0, 1", {1, 2, 3}}};
    for (const Case &c : cases) {
        // ATSaddnz prints a trace line every period, so standard output is captured to keep it out
        // of the test log.
        testing::internal::CaptureStdout();
        Render r(44100, 441, "instr 1\na1 ATSaddnz 0, " + file + ", " + c.args + "\nout a1\nendin\n",
                 "i1 0 0.2\n");
        testing::internal::GetCapturedStdout();
        ASSERT_GE(r.samples.size(), 4096u + 441) << r.messages;
        // Skips the first period of 441 samples and analyses the next 4096, well inside the 8820
        // samples of the note.
        const std::vector<double> power = band_powers(r.samples, 441, 4096, 44100);
        ASSERT_GT(power[25], 0.0) << c.args;
        for (int b = 1; b <= 25; b++) {
            bool chosen = false, beside = false;
            for (int w : c.bands) {
                chosen |= w == b;
                // Direct neighbours of a chosen band are left unjudged, because noise spills over
                // a band's edges. Chosen bands need more than 5% of the total power, and bands
                // farther away must stay below 1%.
                beside |= std::abs(w - b) == 1;
            }
            if (chosen)
                EXPECT_GT(power[b - 1], 0.05 * power[25]) << c.args << " band " << b;
            else if (!beside)
                EXPECT_LT(power[b - 1], 0.01 * power[25]) << c.args << " band " << b;
        }
    }
}

TEST(AtsAddNz, DrawsOnTheEngineSeedAndTracesEveryPeriod)
{
    atstest::Dir dir;
    AtsSpec s = spec(3, 2);
    const std::string file = quoted(dir.write("n.ats", s));
    testing::internal::CaptureStdout();
    Render r(kSr, kKsmps, "instr 1\na1 ATSaddnz 0, " + file + ", 1, 24\nout a1\nendin\n", "i1 0 0.05\n");
    const std::string trace = testing::internal::GetCapturedStdout();
    // band 25's generator holds the 49th value drawn from the engine's first seed
    int seed = 15937, drawn = 0;
    // 49 is 2 x 24 + 1, which fits two draws for each of the 24 lower bands followed by band 25's
    // own first draw. A change in the number or order of draws breaks this test.
    for (int k = 0; k < 49; k++)
        drawn = quarelRand31(&seed);
    // Energy 0.025 divided by 0.04 is 0.625, whose root is about 0.7906; the float casts repeat
    // single-precision rounding.
    const double amplitude = static_cast<float>(std::sqrt(static_cast<float>(atstest::energy(25, 0) / (1.0 * 0.04f))));
    ASSERT_FALSE(r.samples.empty()) << r.messages;
    // Maps a 31-bit draw onto the range from 1 down to -1: 0 gives 1, and 2^30 gives 0.
    EXPECT_NEAR((1.0 - drawn / 1073741824.0) * amplitude, r.samples[0], 1e-6);
    size_t lines = 0;
    // The first search insists on position 0, later ones accept any position. The total must equal
    // the number of periods rendered.
    for (size_t at = trace.find("FetchADDNZbands: position 0.000000\n"); at != std::string::npos;
         at = trace.find("FetchADDNZbands: position", at + 1))
        lines++;
    EXPECT_EQ(r.samples.size() / kKsmps, lines);

    // Noise energy is divided by this normaliser, so zero has to be handled apart and give
    // silence, not infinite or NaN samples.
    s.noiseNorm = 0;
    const std::string zero = quoted(dir.write("z.ats", s));
    testing::internal::CaptureStdout();
    Render z(kSr, kKsmps, "instr 1\na1 ATSaddnz 0, " + zero + ", 25\nout a1\nendin\n", "i1 0 0.05\n");
    testing::internal::GetCapturedStdout();
    // Needed because silent() is also true of an empty render.
    EXPECT_FALSE(z.samples.empty());
    EXPECT_TRUE(silent(z)) << "a zero normaliser";
}

// Cosine partials at frame 0, without ramps.
std::vector<double> cosines(int n, size_t samples)
{
    std::vector<double> out(samples, 0.0);
    for (int p = 1; p <= n; p++) {
        // Phase advance in radians per sample, about 0.0785 for 100 Hz at 8000 Hz. All partials
        // start at their peak, so with three partials sample 0 is 0.1 + 0.2 + 0.3 = 0.6.
        const double increment = static_cast<float>(atstest::freq(p, 0)) * kTwoPi * (1.0f / kSr);
        for (size_t s = 0; s < samples; s++)
            out[s] += atstest::amp(p, 0) * std::cos(increment * s);
    }
    return out;
}

TEST(AtsSinNoi, SineAndNoiseLevelsApartAndTogether)
{
    atstest::Dir dir;
    const std::string noisy = quoted(dir.write("n.ats", spec(3, 3))), plain = quoted(dir.write("p.ats", spec(1, 3)));
    AtsSpec z = spec(4, 3);
    z.noiseNorm = 0;
    const std::string zero = quoted(dir.write("z.ats", z));
    // The levels string holds the sine level and then the noise level; the 1 after it is the
    // frequency factor and the 3 is the number of partials.
    auto play = [&](const std::string &file, const char *levels) {
        testing::internal::CaptureStdout();
        auto r = std::make_unique<Render>(kSr, kKsmps,
                                          "instr 1\na1 ATSsinnoi 0, " + std::string(levels) + ", 1, " + file +
                                              ", 3\nout a1\nendin\n",
                                          "i1 0 0.05\n");
        testing::internal::GetCapturedStdout();
        return r;
    };
    expect_near(cosines(3, 400), play(noisy, "1, 0")->samples, 1e-5, "noise level 0");
    expect_near(cosines(3, 400), play(plain, "1, 0")->samples, 1e-5, "a file without noise");
    EXPECT_EQ(play(plain, "1, 0")->samples, play(plain, "1, 1")->samples) << "the noise level is ignored";
    // The sine level is 0 here, so any sound could come only from the noise part.
    EXPECT_TRUE(silent(*play(zero, "0, 1"))) << "a zero normaliser";
    const auto both = play(noisy, "1, 1");
    const auto noiseOnly = play(noisy, "0, 1");
    ASSERT_FALSE(silent(*noiseOnly));
    double difference = 0;
    // Both renders come from new engines that start with the same seed, so their noise is
    // identical and subtracting one from the other leaves just the cosines.
    for (size_t s = 0; s < 400; s++)
        difference = std::max(difference, std::fabs(both->samples[s] - noiseOnly->samples[s] - cosines(3, 400)[s]));
    EXPECT_LT(difference, 1e-4) << "noise and partials add";

    // three bands of noise: 0 to 300 Hz, widened by the bands' noise rates
    testing::internal::CaptureStdout();
    Render wide(44100, 441, "instr 1\na1 ATSsinnoi 0, 0, 1, 1, " + noisy + ", 3\nout a1\nendin\n", "i1 0 0.2\n");
    testing::internal::GetCapturedStdout();
    const std::vector<double> power = band_powers(wide.samples, 441, 4096, 44100);
    ASSERT_GT(power[25], 0.0);
    // Only the central halves of bands 1 to 4 are summed, so a good part of the noise falls
    // between them; hence the modest 30%.
    EXPECT_GT(power[0] + power[1] + power[2] + power[3], 0.3 * power[25]);
    // Index 7 is band 8, centred on 845 Hz. Bands 5 to 7 are not judged, as they lie where the
    // widened noise fades out.
    for (int b = 7; b < 25; b++)
        EXPECT_LT(power[b], 0.01 * power[25]) << "band " << b + 1;
}

// Partials out of frequency order: 3000, 1000 and 2000 Hz (plus 10 Hz a frame).
double shuffled(int p, int n) { return (p == 1 ? 3000 : p == 2 ? 1000 : 2000) + 10.0 * n; }

// Amplitudes stay 0.1, 0.2 and 0.3 while the frequencies are out of order, so reading by partial
// number and reading by sorted frequency give different answers.
std::string buffer_file(const atstest::Dir &dir)
{
    AtsSpec s = spec(2, 3);
    s.frequency = shuffled;
    return quoted(dir.write("b.ats", s));
}

// Prints the taps' outputs at the note's first period.
std::string taps(const std::string &file, const char *time, const char *factor, const char *partial,
                 const char *frequency)
{
    // Buffers all three partials first, then reads them both ways: ATSpartialtap by number and
    // ATSinterpread by frequency. The buffer must be filled before either tap runs.
    return std::string("instr 1\nATSbufread ") + time + ", " + factor + ", " + file +
           ", 3\nkf, ka ATSpartialtap " + partial + "\nki ATSinterpread " + frequency +
           "\nprintks \"v %.2f %.4f %.5f\\n\", 0, kf, ka, ki\nturnoff\nendin\n";
}

TEST(AtsBuffer, TapsReadFileOrderAndInterpolateTheSortedSpectrum)
{
    atstest::Dir dir;
    const std::string file = buffer_file(dir);
    struct Case {
        const char *time, *factor, *partial, *frequency;
        const char *want;
    };
    // Sorted, frame 0 is 1000 Hz at 0.2, 2000 at 0.3 and 3000 at 0.1, so 1500 Hz gives 0.25. At
    // 11500 Hz, half of the 17000 Hz up to 20000 remains: 0.05. The last row holds frame 2 with
    // factor 0.5, giving 510 Hz at 0.22 and 1010 Hz at 0.32, so 1000 Hz reads 0.22 + 0.98 x 0.1 =
    // 0.318.
    const Case cases[] = {
        {"0", "1", "1", "1000", "v 3000.00 0.1000 0.20000"},  // a buffered partial's own amplitude
        {"0", "1", "2", "1500", "v 1000.00 0.2000 0.25000"},  // between two partials
        {"0", "1", "3", "500", "v 2000.00 0.3000 0.00000"},   // below the lowest
        {"0", "1", "1", "3000", "v 3000.00 0.1000 0.10000"},
        {"0", "1", "1", "11500", "v 3000.00 0.1000 0.05000"},  // falling to 0 at 20000 Hz
        {"0", "0.5", "1", "750", "v 1500.00 0.1000 0.25000"},
        {"0.1", "1", "2", "1005", "v 1010.00 0.2100 0.00000"},   // the next frame
        {"9", "0.5", "1", "1000", "v 1510.00 0.1200 0.31800"},   // held at the last frame
    };
    for (const Case &c : cases) {
        Render r(kSr, kKsmps, taps(file, c.time, c.factor, c.partial, c.frequency), "i1 0 0.1\n");
        EXPECT_TRUE(r.said(c.want)) << c.want << "\n" << r.messages;
    }
    // Both limits are themselves excluded. The note runs for 40 periods, but the message must come
    // only once, and the output is 0.
    for (const char *edge : {"20", "20000"}) {
        Render r(kSr, kKsmps,
                 "instr 1\nATSbufread 0, 1, " + file + ", 3\nki ATSinterpread " + edge +
                     "\nprintks \"v %.5f\\n\", 0, ki\nendin\n",
                 "i1 0 0.05\n");
        EXPECT_EQ(1u, count(r.messages, "ATSINTERPREAD: frequency must be greater than 20 and less than 20000 Hz"))
            << r.messages;
        EXPECT_TRUE(r.said("v 0.00000")) << r.messages;
    }
}

TEST(AtsBuffer, TapsRefuseMissingOrSmallerBuffers)
{
    atstest::Dir dir;
    const std::string file = buffer_file(dir);
    struct Case {
        std::string orchestra;
        const char *score, *error;
    };
    // In the three-instrument case the tap on partial 3 starts validly at 0.01 against a
    // three-partial buffer. The smaller buffer takes over at 0.05, so the limit has to be checked
    // again while the note plays, not just at its start.
    const Case cases[] = {
        {taps(file, "0", "1", "4", "1000"), "i1 0 0.1\n", "ATSPARTIALTAP: exceeded max partial 3"},
        {taps(file, "0", "1", "0", "1000"), "i1 0 0.1\n", "ATSPARTIALTAP: partial must be positive and nonzero"},
        {"instr 1\nkf, ka ATSpartialtap 1\nendin\n", "i1 0 0.1\n",
         "ATSPARTIALTAP: you must have an atsbufread before an atspartialtap"},
        {"instr 1\nki ATSinterpread 100\nendin\n", "i1 0 0.1\n",
         "ATSINTERPREAD: you must have an atsbufread before an atsinterpread"},
        // instrument 3's one-partial buffer is the current one once it starts
        {"instr 1\nkf, ka ATSpartialtap 3\nendin\ninstr 2\nATSbufread 0, 1, " + file +
             ", 3\nendin\ninstr 3\nATSbufread 0, 1, " + file + ", 1\nendin\n",
         "i2 0 0.1\ni1 0.01 0.09\ni3 0.05 0.05\n", "ATSPARTIALTAP: exceeded max partial 1"},
        // the buffer's instance is freed at the section's end
        {"instr 1\nATSbufread 0, 1, " + file + ", 3\nendin\ninstr 2\nki ATSinterpread 100\nendin\n",
         "i1 0 0.05\ns\ni2 0 0.05\n", "ATSINTERPREAD: you must have an atsbufread before an atsinterpread"},
    };
    for (const Case &c : cases) {
        Render r(kSr, kKsmps, c.orchestra, c.score);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        // Only the message is checked, since these orchestras send nothing to the output.
        EXPECT_TRUE(r.said(c.error)) << c.error << "\n" << r.messages;
    }
}

TEST(AtsCross, MixesOwnAndBufferedAmplitudes)
{
    atstest::Dir dir;
    const std::string file = quoted(dir.write("c.ats", spec(1, 3)));
    // Each orchestra fills the buffer from the same file with all three partials before the
    // statement under test, so own and buffered amplitudes come from equal data.
    auto play = [&](const std::string &statement) {
        return std::make_unique<Render>(kSr, kKsmps,
                                        "instr 1\nATSbufread 0, 1, " + file + ", 3\n" + statement + "\nout a1\nendin\n",
                                        (std::string(kSine) + "i1 0 0.05\n").c_str());
    };
    const auto own = play("a1 ATScross 0, 1, " + file + ", 1, 1, 0, 3");
    ASSERT_FALSE(silent(*own)) << own->messages;
    // With own level 1 and buffer level 0, the result must equal ATSadd exactly, sample for
    // sample.
    EXPECT_EQ(play("a1 ATSadd 0, 1, " + file + ", 1, 3")->samples, own->samples);
    expect_near(bank({1, 2, 3}, 0, 1, 400), own->samples, 2e-4, "own level 1");
    // buffer only: partial 1 interpolates to its own amplitude, partial 2
    // matches the highest record searched, partial 3 is above them all
    const auto buffered = play("a1 ATScross 0, 1, " + file + ", 1, 0, 1, 3");
    EXPECT_EQ(play("a1 ATSadd 0, 1, " + file + ", 1, 2")->samples, buffered->samples);
    // The last argument is an amplitude threshold of 0.15. Partial 1, at 0.1, drops out and
    // partial 2, at 0.2, stays, which equals ATSadd with one partial after an offset of 1.
    const auto threshold = play("a1 ATScross 0, 1, " + file + ", 1, 0, 1, 3, 0, 1, 0, 0.15");
    EXPECT_EQ(play("a1 ATSadd 0, 1, " + file + ", 1, 1, 1")->samples, threshold->samples);

    // Even with buffer level 0 a buffer has to exist: without one the opcode reports an error and
    // gives silence, although its own partials could be played.
    Render alone(kSr, kKsmps, "instr 1\na1 ATScross 0, 1, " + file + ", 1, 1, 0, 3\nout a1\nendin\n",
                 (std::string(kSine) + "i1 0 0.05\n").c_str());
    EXPECT_TRUE(alone.said("ATSCROSS: you must have an ATSbufread before an ATScross")) << alone.messages;
    EXPECT_TRUE(silent(alone));
}

}  // namespace
