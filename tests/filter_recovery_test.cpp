// Every filter and resonator through a bad moment, as an orchestra meets it:
// a cutoff swept past Nyquist or below 0 for 0.1 s (an LFO's overshoot) and
// then back to 1 kHz. The filter must sound again, finite, within a period
// of the settings coming back, and the next note on the reused instance,
// keep-state switches at their defaults, must be finite from its first
// sample.
#include "opcodes/core/tests/signal_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <string>

namespace {

constexpr double kSr = 44100;
constexpr int kKsmps = 32;

// `aout` from noise `ain` and the cutoff or centre frequency `kf`.
struct Filter {
    const char *name;
    const char *statement;
};

const Filter kFilters[] = {
    {"tone", "aout tone ain, kf"},
    {"atone", "aout atone ain, kf"},
    {"tonex", "aout tonex ain, kf, 4"},
    {"atonex", "aout atonex ain, kf, 4"},
    {"reson", "aout reson ain, kf, 100, 1"},
    {"areson", "aout areson ain, kf, 100, 1"},
    {"resonx", "aout resonx ain, kf, 100, 4, 1"},
    {"resony", "aout resony ain, kf, 100, 4, 1"},
    {"butterlp", "aout butterlp ain, kf"},
    {"butterhp", "aout butterhp ain, kf"},
    {"butterbp", "aout butterbp ain, kf, 200"},
    {"butterbr", "aout butterbr ain, kf, 200"},
    {"clfilt", "aout clfilt ain, kf, 0, 8"},
    {"moogvcf", "aout moogvcf ain, kf, 0.9"},
    {"moogvcf2", "aout moogvcf2 ain, kf, 0.9, 1"},
    {"rezzy", "aout rezzy ain, kf, 50"},
    {"rezzy high-pass", "aout rezzy ain, kf, 50, 1"},
    {"bqrez", "aout bqrez ain, kf, 20"},
    {"tbvcf", "aout tbvcf ain, kf, 1, 0.5, 0.5"},
    {"mode", "aout mode ain, kf, 50"},
    {"pareq", "aout pareq ain, kf, 4, 0.7"},
    {"rbjeq", "aout rbjeq ain, kf, 1, 4, 1, 0"},
    {"eqfil", "aout eqfil ain, kf, 200, 4"},
    {"moogladder", "aout moogladder ain, kf, 0.9"},
    {"statevar", "ahp, aout, abp, abr statevar ain, kf, 10"},
    {"statevar low Q", "ahp, aout, abp, abr statevar ain, kf, 0.3"},
    {"fofilter", "aout fofilter ain, kf, 0.003, 0.03"},
    {"svfilter", "aout, ahp, abp svfilter ain, kf, 10"},
    {"resonr", "aout resonr ain, kf, 100"},
    {"resonz", "aout resonz ain, kf, 100"},
    {"lowpass2", "aout lowpass2 ain, kf, 10"},
    {"phaser1", "aout phaser1 ain, kf, 8, 0.9"},
    {"phaser2", "aout phaser2 ain, kf, 0.9, 8, 1, 2, 0.9"},
    {"lpf18", "aout lpf18 ain, kf, 0.9, 0.5"},
    {"streson", "aout streson ain, kf, 0.9"},
    {"wguide1", "aout wguide1 ain, kf, 5000, 0.9"},
    {"wguide2", "aout wguide2 ain, kf, kf * 1.5, 5000, 5000, 0.2, 0.2"},
};

void PrintTo(const Filter &f, std::ostream *os) { *os << f.name; }

std::string orchestra(const Filter &f)
{
    return "sr = 44100\nksmps = 32\nnchnls = 1\n0dbfs = 1\n"
           "instr 1\n"
           "kf = 1000\n"
           "kt timeinsts\n"
           "if kt >= 0.1 && kt < 0.2 then\n"
           "  kf = p4\n"
           "endif\n"
           "ain rand 1\n" +
           std::string(f.statement) +
           "\n"
           "out aout\n"
           "endin\n";
}

double rms(const std::vector<MYFLT> &v, double from, double to)
{
    const size_t a = static_cast<size_t>(from * kSr), b = static_cast<size_t>(to * kSr);
    double s = 0;
    for (size_t i = a; i < b && i < v.size(); i++)
        s += static_cast<double>(v[i]) * v[i];
    return std::sqrt(s / static_cast<double>(b - a));
}

class BadMoment : public ::testing::TestWithParam<Filter> {};

TEST_P(BadMoment, SoundsAgainAndLeavesTheNextNoteSound)
{
    const Filter &f = GetParam();
    for (double bad : {0.7 * kSr, -500.0}) {
        SCOPED_TRACE(bad);
        // The second note, at ordinary settings, reuses the first's instance.
        const std::string score = "i1 0 0.8 " + std::to_string(bad) + "\ni1 0.9 0.3 1000\ne\n";
        sigtest::Render r(orchestra(f), score.c_str());
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.samples.size(), static_cast<size_t>(1.2 * kSr));
        const auto &y = r.samples;
        EXPECT_LT(sigtest::peak(y), INFINITY) << "never non-finite";
        // One period after the settings come back, and on to the note's end.
        const double back = 0.2 + 2.0 * kKsmps / kSr;
        std::vector<MYFLT> after(y.begin() + static_cast<long>(back * kSr), y.begin() + static_cast<long>(0.8 * kSr));
        EXPECT_LT(sigtest::peak(after), 1000);
        EXPECT_GT(rms(y, back, back + 0.05), 1e-3) << "sounding within a period";
        EXPECT_GT(rms(y, 0.7, 0.8), 1e-3) << "sounding 0.5 s on";
        // The next note from its first sample.
        std::vector<MYFLT> next(y.begin() + static_cast<long>(0.9 * kSr), y.begin() + static_cast<long>(1.2 * kSr));
        EXPECT_LT(sigtest::peak(next), 1000);
        EXPECT_GT(rms(y, 0.9, 0.95), 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, BadMoment, ::testing::ValuesIn(kFilters),
                         [](const ::testing::TestParamInfo<Filter> &i) {
                             std::string n;
                             for (const char *c = i.param.name; *c; c++)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

}  // namespace
