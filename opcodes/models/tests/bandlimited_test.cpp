// Band-limited table arrays and the vco2 oscillator through the engine.
#include "opcodes/core/tests/signal_fixture.h"
#include "opcodes/models/bandlimited.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

namespace {

using sigtest::Render;

// kr comes from an integer division, so sr should be a multiple of ksmps: 44100 and 10 give 4410.
// A full scale of 1 lets the tests compare samples directly with the expected levels.
std::string orchestra(int sr, int ksmps, const std::string &body)
{
    return "sr = " + std::to_string(sr) + "\nkr = " + std::to_string(sr / ksmps) +
           "\nksmps = " + std::to_string(ksmps) + "\nnchnls = 1\n0dbfs = 1\n" + body;
}

// The partial counts of a waveform's default tables.
std::vector<int> partial_series(int waveform)
{
    bandlimited::WaveformParams p = bandlimited::default_params(waveform);
    // Default arrays reach 64 times the smallest size: 128 gives 8192 points, and half of that,
    // 4096, is the limit on partials.
    p.maxSize = std::min(p.minSize * 64, 16384);
    const int limit = p.maxSize > 8193 ? 4096 : p.maxSize / 2;
    // The leading 0 is the silent table, so a position in this list is also the offset of that
    // table from the array's base number.
    std::vector<int> v{0};
    for (double x = bandlimited::next_partial_count(0.0, p); x <= limit;
         x = bandlimited::next_partial_count(x, p))
        v.push_back(static_cast<int>(x + 0.5));
    return v;
}

// Position of the richest table with at most `partials` partials.
int richest(const std::vector<int> &series, int partials)
{
    // Relies on the series rising and on its first entry being 0. A request for 0 partials
    // therefore returns position 0.
    int j = 0;
    while (j + 1 < static_cast<int>(series.size()) && series[static_cast<size_t>(j + 1)] <= partials)
        j++;
    return j;
}

// First output sample of an instrument whose body sets kv.
MYFLT first_value(const std::string &body, std::string *messages = nullptr, const std::string &tables = "")
{
    Render r(orchestra(44100, 10, "instr 1\n" + body + "out a(kv)\nendin\n"),
             (tables + "i 1 0 0.001\ne\n").c_str());
    EXPECT_EQ(0, r.compileResult) << r.messages;
    if (messages)
        *messages = r.messages;
    // A render that is too short returns a value no test expects, so the comparison fails and
    // nothing past the end is read.
    return r.samples.size() < 10 ? -12345.0f : r.samples[9];  // a(k) ramps over the period
}

// Sizes are asked for by partial count: 0 partials need 16 points, 1 needs 128 and 5 needs 512.
// The series goes up by ones while a 5 percent step is less than one partial. After 21 the
// unrounded product is carried on: 21 * 1.05 = 22.05, then 22.05 * 1.05 = 23.1525.
TEST(BandlimitedTables, SeriesAndSizes)
{
    const bandlimited::WaveformParams p = bandlimited::default_params(0);
    EXPECT_EQ(128, p.minSize);
    EXPECT_EQ(8192, p.maxSize);
    const int sizes[] = {16, 128, 256, 256, 256, 512};
    for (int n = 0; n < 6; n++)
        EXPECT_EQ(sizes[n], bandlimited::table_size(n, p)) << n;
    EXPECT_EQ(8192, bandlimited::table_size(4096, p));
    const std::vector<int> s = partial_series(0);
    EXPECT_EQ(21, s[21]);
    EXPECT_EQ(22, s[22]);  // 22.05
    EXPECT_EQ(23, s[23]);  // 23.1525
    EXPECT_EQ(4096 >= s.back(), true);
}

// 31 is 1 + 2 + 4 + 8 + 16, which selects all five built-in waveforms. With base 100 the tables
// fill 100 to 99 + total, and the opcode returns the next free number, 100 + total.
TEST(BandlimitedTables, Vco2initNumbersConsecutiveTables)
{
    size_t total = 0;
    for (int w = 0; w < 5; w++)
        total += partial_series(w).size();
    const size_t saw = partial_series(0).size();
    std::string messages;
    EXPECT_FLOAT_EQ(static_cast<MYFLT>(100 + total), first_value("i1 vco2init 31, 100\nkv = i1\n", &messages));
    EXPECT_EQ(std::string::npos, messages.find("ERROR")) << messages;
    // Table 100 is the silent first sawtooth table, 101 its one-partial one,
    // and the integrated sawtooth starts right after the sawtooths.
    const std::string lens = "i1 vco2init 31, 100\ni2 = ftlen(100)\ni3 = ftlen(101)\ni4 = ftlen(100 + " +
                             std::to_string(saw) + ")\ni5 = ftlen(" + std::to_string(99 + total) + ")\n";
    EXPECT_FLOAT_EQ(16.0f, first_value(lens + "kv = i2\n"));
    EXPECT_FLOAT_EQ(128.0f, first_value(lens + "kv = i3\n"));
    EXPECT_FLOAT_EQ(16.0f, first_value(lens + "kv = i4\n"));
    EXPECT_FLOAT_EQ(8192.0f, first_value(lens + "kv = i5\n"));
    // Private tables output -1.
    EXPECT_FLOAT_EQ(-1.0f, first_value("i1 vco2init 1\nkv = i1\n"));
}

// The expected partials are half the sample rate over the frequency: 22050 / 441 = 50, and 22050 /
// 20000 leaves 1. At 30000 no partial fits, which selects the silent table, and frequency 0 allows
// the full 4096. The sign of the frequency makes no difference.
TEST(BandlimitedTables, Vco2iftChoosesTheRichestTableBelowTheLimit)
{
    const std::vector<int> s = partial_series(0);
    struct Case {
        const char *freq;
        int partials;
    } cases[] = {{"441", 50}, {"-441", 50}, {"0", 4096}, {"20000", 1}, {"30000", 0}};
    for (const Case &c : cases) {
        // The array starts at table 10, so subtracting 10 from the result gives the position in
        // the series.
        const MYFLT got = first_value(std::string("i1 vco2init 1, 10\ni2 vco2ift ") + c.freq + ", 0\nkv = i2\n");
        EXPECT_FLOAT_EQ(static_cast<MYFLT>(10 + richest(s, c.partials)), got) << c.freq;
    }
    // vco2ft follows its frequency at control rate, the limit held to 0.5 sr.
    const MYFLT k = first_value("i1 vco2init 1, 10\nkv vco2ft 441, 0, 0.9\n");
    EXPECT_FLOAT_EQ(static_cast<MYFLT>(10 + richest(s, 50)), k);
}

// Each refused statement must give an init error and its own message, so a failure for some other
// reason does not pass. In the second vco2ift case an array exists, but it was made without a base
// number, and private tables have no number to return.
TEST(BandlimitedTables, RefusalsAndRedefinition)
{
    struct Case {
        const char *body, *text;
    } cases[] = {
        {"i1 vco2init -2\n", "vco2init: invalid base ftable number"},
        {"i1 vco2init 40\n", "vco2init: invalid waveform number: 40.000000"},
        {"i1 vco2init 1, 1, 1.0\n", "vco2init: invalid partial number multiplier"},
        {"i1 vco2init 1, 1, 0, 100\n", "vco2init: invalid min table size"},
        {"i1 vco2init 1, 1, 0, 256, 128\n", "vco2init: invalid max table size"},
        {"i1 vco2init -1, 0, 0, 0, 0, 5\n", "vco2init: invalid source ftable"},
        {"i1 vco2ift 440, 0\n", "vco2ft: table array not found for this waveform"},
        {"i0 vco2init 1\ni1 vco2ift 440, 0\n", "vco2ft: table array not found for this waveform"},
        {"a1 vco2 1, 440, 2\n", "vco2: insufficient required arguments"},
        {"a1 vco2 1, 440, 16, 0.5\n", "vco2: insufficient required arguments"},
        {"a1 vco2 1, 440, 0, 0.5, 0, 0.5, 1\n", "vco2: too many input arguments"},
        {"a1 vco2 1, 440, 14\n", "vco2: table array not found for user defined waveform"},
    };
    for (const Case &c : cases) {
        std::string messages;
        // The appended kv line gives the instrument's output statement a value to read. Table 5
        // has three points here and serves as the unusable source for the source-table case.
        first_value(std::string(c.body) + "kv = 0\n", &messages, "f 5 0 3 -2 1 2 3\n");
        EXPECT_NE(std::string::npos, messages.find("INIT ERROR")) << c.body << messages;
        EXPECT_NE(std::string::npos, messages.find(c.text)) << c.body << messages;
    }
    // 1.00999 is a valid multiplier; a user waveform from a table, twice.
    std::string messages;
    // With a 1024-point source the same waveform is defined twice. The second definition replaces
    // the first and is reported by a message, not an error.
    first_value("i1 vco2init 1, 1, 1.00999\ni2 vco2init -1, 0, 0, 0, 0, 5\ni3 vco2init -1, 0, 0, 0, 0, 5\n"
                "a1 vco2 1, 440, 14\nkv = i1\n",
                &messages, "f 5 0 1024 10 1 0.5\n");
    EXPECT_EQ(std::string::npos, messages.find("ERROR")) << messages;
    EXPECT_NE(std::string::npos, messages.find("redefined table array for waveform -1")) << messages;
}

// One note plays a sawtooth while a second instrument rebuilds its array at 0.05 and 0.1 seconds.
// Reading released tables would tend to show up as wild samples, so the output is held to 0.6, a
// little above the 0.5 amplitude. The message check proves that a redefinition took place.
TEST(Vco2, KeepsPlayingAnArrayRedefinedUnderIt)
{
    Render r(orchestra(8000, 10, "instr 1\na1 vco2 0.5, 200\nout a1\nendin\ninstr 2\ni1 vco2init 1\nendin\n"),
             "i 1 0 0.2\ni 2 0.05 0.01\ni 2 0.1 0.01\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_NE(std::string::npos, r.messages.find("redefined table array for waveform 0")) << r.messages;
    for (MYFLT x : r.samples)
        ASSERT_LE(std::fabs(x), 0.6f);
}

// Amplitude of harmonic h of a signal of period `period` samples.
double harmonic(const std::vector<MYFLT> &v, size_t from, size_t n, int period, int h)
{
    // Correlates the signal with one complex sinusoid. n should cover whole periods, or
    // neighbouring harmonics leak into the sum. Dividing by n and doubling turns the result into a
    // sine's amplitude.
    std::complex<double> sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += static_cast<double>(v[from + i]) *
               std::polar(1.0, -2.0 * std::numbers::pi * h * static_cast<double>(i) / period);
    return 2.0 * std::abs(sum) / static_cast<double>(n);
}

TEST(Vco2, SawtoothHasOneOverKHarmonicsUpToItsTable)
{
    // 147 Hz at sr 44100: 300-sample periods. A limit of 0.25 sr allows 75
    // partials, so the richest table below it has at most that many, and
    // every harmonic above it up to the Nyquist frequency is absent.
    Render r(orchestra(44100, 10, "instr 1\na1 vco2 1, 147, 0, 0, 0, 0.25\nout a1\nendin\n"),
             "i 1 0 0.3\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.samples.size(), 10000u);
    const std::vector<int> series = partial_series(0);
    const int P = series[static_cast<size_t>(richest(series, 75))];
    ASSERT_LE(P, 75);
    // The step between table sizes is about 5 percent, so a limit of 75 must find a table with
    // more than 70 partials. A much poorer one would also pass the check above.
    ASSERT_GT(P, 70);
    // 150 * 147 Hz is 22050, half the sample rate, so the loop covers the harmonics below it.
    for (int h = 1; h < 150; h++) {
        // Skips the first four periods and measures 9000 samples, which is exactly 30 periods of
        // 300.
        const double a = harmonic(r.samples, 1200, 9000, 300, h);
        // A sawtooth of amplitude 1 has harmonics of 2 / (pi h): about 0.637, 0.318 and 0.212 for
        // the first three. The tolerance is 3 percent plus a small absolute part for the weak high
        // ones.
        if (h <= P)
            EXPECT_NEAR(2.0 / std::numbers::pi / h, a, 0.03 * 2.0 / std::numbers::pi / h + 1e-4) << h;
        else
            EXPECT_LT(a, 1e-3) << h;
    }
}

// Covers widths at both ends of the range and a frequency of 0, where a division could give an
// infinite or undefined result. Only the triangle has its peak checked closely; the other lines
// are held under a loose bound of 2.5.
TEST(Vco2, PulseWidthModes)
{
    // Mode 2 at width 0.5 is a unit triangle; a whole-number width stays finite.
    for (const char *line : {"a1 vco2 1, 100, 4, 0.5", "a1 vco2 1, 100, 4, 1", "a1 vco2 1, 100, 4, 0",
                             "a1 vco2 1, 100, 2, 0.25", "a1 vco2 1, 0, 2, 0.5"}) {
        Render r(orchestra(8000, 10, std::string("instr 1\n") + line + "\nout a1\nendin\n"), "i 1 0 0.1\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << line << r.messages;
        double m = 0;
        for (MYFLT x : r.samples) {
            // Must come before the maximum: std::max(m, NaN) returns m here, so a NaN would pass
            // through unnoticed.
            ASSERT_TRUE(std::isfinite(x)) << line;
            m = std::max(m, static_cast<double>(std::fabs(x)));
        }
        if (std::string(line) == "a1 vco2 1, 100, 4, 0.5")
            EXPECT_NEAR(1.0, m, 0.05);
        EXPECT_LT(m, 2.5) << line;
    }
}

}  // namespace
