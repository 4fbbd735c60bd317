// The plucked strings and the string resonator through the whole engine;
// streson also on its data block, at the edges of its settings.
#include "opcodes/core/tests/filter_stability.h"
#include "opcodes/core/tests/signal_fixture.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using sigtest::Render;

std::string orchestra(int sr, const std::string &body)
{
    return "sr = " + std::to_string(sr) + "\nkr = " + std::to_string(sr / 10) +
           "\nksmps = 10\nnchnls = 1\n0dbfs = 1\ninstr 1\n" + body + "endin\n";
}

bool all_finite(const std::vector<MYFLT> &v)
{
    return std::all_of(v.begin(), v.end(), [](MYFLT x) { return std::isfinite(x); });
}

double peak(const std::vector<MYFLT> &v, size_t from = 0)
{
    double m = 0;
    for (size_t i = from; i < v.size(); i++)
        m = std::max(m, static_cast<double>(std::fabs(v[i])));
    return m;
}

// The lag in lo .. hi with the strongest normalised autocorrelation.
int period_of(const std::vector<MYFLT> &v, int lo, int hi)
{
    int best = 0;
    double bestR = -1;
    const size_t n = std::min<size_t>(v.size(), 8000);
    for (int lag = lo; lag <= hi; lag++) {
        double r = 0, e = 0;
        for (size_t i = 0; i + static_cast<size_t>(lag) < n; i++) {
            r += static_cast<double>(v[i]) * v[i + static_cast<size_t>(lag)];
            e += static_cast<double>(v[i]) * v[i];
        }
        if (e > 0 && r / e > bestR)
            bestR = r / e, best = lag;
    }
    return best;
}

TEST(PluckedStrings, SoundAtTheirPitch)
{
    const char *lines[] = {
        "a0 = 0\na1 wgpluck 441, 0.5, 0.3, 0.2, 10, 1000, a0",
        "a1 wgpluck2 0.2, 0.5, 441, 0.3, 0.3",
        "anoise rand 0.5\nkt timeinsts\nkon = (kt < 0.005 ? 1 : 0)\naex = anoise * kon\na1 repluck 0.2, 0.5, 441, 0.3, 0.3, aex",
    };
    for (const char *line : lines) {
        Render r(orchestra(44100, std::string(line) + "\nout a1\n"), "i 1 0 0.3\ne\n");
        ASSERT_EQ(0, r.compileResult) << line << r.messages;
        EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << line << r.messages;
        EXPECT_TRUE(all_finite(r.samples)) << line;
        EXPECT_GT(peak(r.samples), 1e-3) << line;
        // The loop delay is the rails plus the filters' fractional delays.
        EXPECT_NEAR(100, period_of(r.samples, 70, 130), 1) << line;
    }
}

TEST(PluckedStrings, FrequenciesWithoutARailAreRefused)
{
    // sr 3000: wgpluck's rails vanish from about 1000 Hz on.
    const char *lines[] = {
        "a1 wgpluck 1000, 0.5, 0.3, 0.2, 10, 1000, a0",
        "a1 wgpluck 2900, 0.5, 0.3, 0.2, 10, 1000, a0",
        "a1 wgpluck 0, 0.5, 0.3, 0.2, 10, 1000, a0",
        "a1 wgpluck -100, 0.5, 0.3, 0.2, 10, 1000, a0",
        "a1 wgpluck2 0.2, 0.5, 3000, 0.3, 0.3",
        "a1 wgpluck2 0.2, 0.5, 0, 0.3, 0.3",
        "a1 repluck 0.2, 0.5, 5000, 0.3, 0.3, a0",
        "a1 repluck 0.2, 0.5, -1, 0.3, 0.3, a0",
    };
    for (const char *line : lines) {
        Render r(orchestra(3000, "a0 = 0\n" + std::string(line) + "\nout a1\n"), "i 1 0 0.1\ne\n");
        ASSERT_EQ(0, r.compileResult) << line << r.messages;
        EXPECT_NE(std::string::npos, r.messages.find("INIT ERROR")) << line << r.messages;
        EXPECT_NE(std::string::npos, r.messages.find("out of range")) << line << r.messages;
        EXPECT_EQ(0.0, peak(r.samples)) << line;
    }
    // Just below a third of sr still has one-sample rails.
    Render ok(orchestra(3000, "a0 = 0\na1 wgpluck 900, 0.5, 0.3, 5, 10, 1000, a0\nout a1\n"), "i 1 0 0.1\ne\n");
    EXPECT_EQ(std::string::npos, ok.messages.find("ERROR")) << ok.messages;
    EXPECT_TRUE(all_finite(ok.samples));
}

TEST(PluckedStrings, PluckBeyondTheStringIsHeldAtItsEnd)
{
    Render r(orchestra(44100, "a0 = 0\na1 wgpluck 441, 0.5, 0.3, 7, 10, 1000, a0\nout a1\n"), "i 1 0 0.1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << r.messages;
    EXPECT_TRUE(all_finite(r.samples));
    EXPECT_GT(peak(r.samples), 1e-3);
}

TEST(Repluck, WarnsForPickupAndReflectionOutOfRange)
{
    Render r(orchestra(44100, "a1 wgpluck2 0.2, 0.5, 441, 1.1, 1\nout a1\n"), "i 1 0 0.01\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_NE(std::string::npos, r.messages.find("Pickup out of range (1.100000)")) << r.messages;
    EXPECT_NE(std::string::npos, r.messages.find("Reflection invalid (1.000000)")) << r.messages;
    EXPECT_TRUE(all_finite(r.samples));
    // A pickup of exactly 1 is allowed.
    Render one(orchestra(44100, "a1 wgpluck2 0.2, 0.5, 441, 1, 0.5\nout a1\n"), "i 1 0 0.01\ne\n");
    EXPECT_EQ(std::string::npos, one.messages.find("Pickup out of range")) << one.messages;
}

TEST(Repluck, SilentAmplitudeSkipsTheExcitation)
{
    Render r(orchestra(44100, "anoise rand 0.5\nkt timeinsts\nkamp = (kt < 0.05 ? 0 : 0.5)\n"
                              "a1 repluck 0, kamp, 220, 0.3, 0.5, anoise\nout a1\n"),
             "i 1 0 0.2\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_TRUE(all_finite(r.samples));
    EXPECT_GT(peak(r.samples, 4410), 1e-3) << "the string sounds once the amplitude returns";
}

TEST(Streson, BelowTwentyHertzActsAsTwenty)
{
    auto render = [](const char *freq) {
        Render r(orchestra(8000, std::string("anoise rand 0.5\na1 streson anoise, ") + freq + ", 0.9\nout a1\n"),
                 "i 1 0 0.2\ne\n");
        EXPECT_EQ(0, r.compileResult) << r.messages;
        return r.samples;
    };
    const std::vector<MYFLT> at10 = render("10"), at20 = render("20"), at0 = render("0");
    ASSERT_FALSE(at20.empty());
    EXPECT_EQ(at20, at10);
    EXPECT_EQ(at20, at0);
    // And it rings at its frequency: 200 Hz at sr 8000 is 40 samples.
    const std::vector<MYFLT> at200 = render("200");
    EXPECT_EQ(40, period_of(at200, 25, 60));
}

// The resonator's recurrence written out: a line of sr / 20 samples, d
// whole samples of it, the all-pass for the fraction, the one-zero for the
// last half sample; double precision, the output and the line as floats.
std::vector<MYFLT> streson_model(double sr, MYFLT hz, MYFLT gain, const std::vector<MYFLT> &in)
{
    const int size = static_cast<int>(sr / 20);
    std::vector<MYFLT> line(static_cast<size_t>(size), 0.0f), out;
    const double c = sr / std::max(static_cast<double>(hz), 20.0);
    const int d = static_cast<int>(c - 0.5);
    const double phi = c - (d + 0.5), a = (1 - phi) / (1 + phi);
    double last = 0, ap = 0;
    int w = 0;
    for (MYFLT x : in) {
        const int h = (size + w - d) % size;
        const double l = x + static_cast<double>(line[static_cast<size_t>(h)]);
        const double m = (last + l) * 0.5, y = ap + m * a;
        out.push_back(static_cast<MYFLT>(y));
        line[static_cast<size_t>(w)] = static_cast<MYFLT>(gain * y);
        last = l;
        ap = m - a * y;
        w = (w + 1) % size;
    }
    return out;
}

// Feedback gains up to just below 1, also negative; streson has no
// keep-state switch (every note starts a clear line).
const stability::Filter kStreson = {
    "streson", "streson", false, 1,
    [](int ks, MYFLT hz, MYFLT g, bool) { return std::vector<sigtest::Arg>{sigtest::sig(ks), sigtest::k(hz), sigtest::k(g)}; },
    {-0.99f, 0.5f, 0.9f, 0.99f, 0.999f}};

TEST(Streson, BoundedToTheTopOfTheBand)
{
    stability::grid(kStreson, 0.1);
}

// Every tuning up to twice the rate, also those whose loop is shorter than
// a sample, rings as its recurrence gives.
TEST(Streson, FollowsItsRecurrenceUpToTwiceTheRate)
{
    const double sr = 8000;
    sigtest::Engine e(sr, stability::kKsmps);
    for (double hz : {200.0, 441.3, 3999.0, 7000.0, 12345.0, 15999.0, 16000.0}) {
        stability::Driver d(e, kStreson, 0.9f);
        ASSERT_EQ(0, d.init(false));
        std::vector<MYFLT> in, got;
        for (int k = 0; k < 50; k++) {
            d.period(hz);
            got.insert(got.end(), d.out.begin(), d.out.end());
        }
        for (int t = 0; t < d.t; t++)
            in.push_back(static_cast<MYFLT>(sigtest::noise(t)));
        EXPECT_EQ(streson_model(sr, static_cast<MYFLT>(hz), 0.9f, in), got) << hz;
    }
}

// Past twice the rate the fraction of a sample would be negative and the
// all-pass grow without bound: it plays as at twice the rate.
TEST(Streson, AboveTwiceTheRateActsAsTwiceTheRate)
{
    auto render = [](const char *freq) {
        Render r(orchestra(44100, std::string("anoise rand 0.5\na1 streson anoise, ") + freq + ", 0.9\nout a1\n"),
                 "i 1 0 0.5\ne\n");
        EXPECT_EQ(0, r.compileResult) << r.messages;
        return r.samples;
    };
    const std::vector<MYFLT> twice = render("88200");
    ASSERT_FALSE(twice.empty());
    for (const char *freq : {"100000", "1e30", "1e30 * 1e30"}) {
        const std::vector<MYFLT> got = render(freq);
        EXPECT_LT(sigtest::peak(got), 10.0) << freq;
        EXPECT_EQ(twice, got) << freq;
    }
}

// A NaN sample reaches the delay line too: the line is cleared with the
// filter's states.
TEST(Streson, SoundsAgainAfterAMomentPastTheBandOrANaN)
{
    stability::recovery(kStreson);
}

}  // namespace
