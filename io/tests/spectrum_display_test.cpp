// dispfft and pvsdisp run through whole orchestras: the spectra a host's
// graph routines receive, the character graphs, and the init errors.
#include "tests/support/orchestra_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using orchestratest::Performance;

struct Graph {
    std::string caption;
    std::vector<MYFLT> points;
    MYFLT scale;  // the window's absMaximum, what a graph is drawn to
};

// A host that draws graphs itself: it keeps a copy of every graph an
// instrument draws (the score's tables are shown too).
struct GraphHost {
    std::vector<Graph> graphs;
    std::vector<std::pair<std::string, MYFLT>> values;
    std::string messages;

    GraphHost(const std::string &orchestra, const char *score,
              std::vector<std::string> options = {"--displays"})
    {
        QUAREL *q = quarelCreate(this);
        quarelSetMessageCallback(q, [](QUAREL *e, int, const char *format, va_list args) {
            char text[4096];
            std::vsnprintf(text, sizeof text, format, args);
            self(e)->messages += text;
        });
        // Pre-compiled first: its reset clears the graphable flag.
        EXPECT_EQ(0, quarelPreCompile(q));
        quarelSetIsGraphable(q, 1);
        quarelSetMakeGraphCallback(q, [](QUAREL *, GraphWindow *w, const char *) {
            w->windowId = 1;
        });
        quarelSetDrawGraphCallback(q, [](QUAREL *e, GraphWindow *w) {
            if (std::string(w->caption).starts_with("instr "))
                self(e)->graphs.push_back(
                    {w->caption, {w->samples, w->samples + w->pointCount}, w->absMaximum});
        });
        quarelSetOutputValueCallback(q, [](QUAREL *e, const char *name, MYFLT v) {
            self(e)->values.emplace_back(name, v);
            return 0;
        });
        std::vector<std::string> args = {"quarel", "-n"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        std::string orc = orchestratest::kHeader + orchestra;
        EXPECT_EQ(0, quarelCompileFromStrings(q, orc.c_str(), score,
                                              static_cast<int>(argv.size()), argv.data()))
            << messages;
        while (quarelPerformKsmps(q) == 0) {
        }
        quarelDestroy(q);
    }
    static GraphHost *self(QUAREL *e) { return static_cast<GraphHost *>(quarelGetHostData(e)); }
};

// 125 Hz at sr 1000 is bin 32 of a 256-point window: eight samples a cycle,
// read exactly from the table, 32 whole cycles a window.
const char *kSineOrchestra = "instr 1\nasig oscil 1000, 125, 1\n"
                             "dispfft asig, 0.256, 256, %d, %d\nendin\n";
const char *kSineScore = "f1 0 8192 10 1\ni1 0 0.3\n";

std::string sine_orchestra(int windowType, int decibels)
{
    char text[200];
    std::snprintf(text, sizeof text, kSineOrchestra, windowType, decibels);
    return text;
}

TEST(DispfftOpcode, SineOnABinCentre)
{
    // The window a - b cos(2 pi n / N) turns a sine of amplitude A on bin k
    // into |X_k| = a A N / 2 and |X_(k +- 1)| = b A N / 4, nothing further
    // out; the graph shows them times 1/N.
    const double amp = 1000, n = 256;
    struct Case {
        int windowType, decibels;
        double peak, neighbour;
    } cases[] = {
        {0, 0, 0.54 * amp / 2, 0.46 * amp / 4},
        {1, 0, 0.5 * amp / 2, 0.5 * amp / 4},
        // In decibels the log comes first: 20 log10(|X|) / N.
        {0, 1, 20 * std::log10(0.54 * amp * n / 2) / n, 20 * std::log10(0.46 * amp * n / 4) / n},
        {1, 1, 20 * std::log10(0.5 * amp * n / 2) / n, 20 * std::log10(0.5 * amp * n / 4) / n},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.windowType << " db " << c.decibels);
        GraphHost host(sine_orchestra(c.windowType, c.decibels), kSineScore);
        // One spectrum per 256 samples of a 300-sample note.
        ASSERT_EQ(host.graphs.size(), 1u) << host.messages;
        const Graph &g = host.graphs[0];
        EXPECT_EQ(g.caption,
                  c.decibels ? "instr 1, signal asig, fft (db):" : "instr 1, signal asig, fft (mag):");
        ASSERT_EQ(g.points.size(), 128u);
        auto peak = std::max_element(g.points.begin(), g.points.end());
        EXPECT_EQ(peak - g.points.begin(), 32);
        EXPECT_NEAR(g.points[32], c.peak, 1e-3 * std::fabs(c.peak));
        EXPECT_NEAR(g.points[31], c.neighbour, 1e-3 * std::fabs(c.neighbour));
        EXPECT_NEAR(g.points[33], c.neighbour, 1e-3 * std::fabs(c.neighbour));
        if (!c.decibels) {
            EXPECT_NEAR(g.points[0], 0, 0.05);
            EXPECT_NEAR(g.points[40], 0, 0.05);
        }
    }
}

TEST(DispfftOpcode, DecibelGraphsKeepAFiniteScale)
{
    // Off bins k and k +- 1 a raised-cosine window leaves nothing of a
    // bin-centred sine, and in single precision some of those bins come out
    // exactly 0, whose logarithm is -inf.
    for (int windowType : {0, 1, 2}) {
        for (int n : {16, 256, 4096}) {
            SCOPED_TRACE(testing::Message() << "type " << windowType << " size " << n);
            char orc[200];
            std::snprintf(orc, sizeof orc,
                          "instr 1\nasig oscil 1000, 125, 1\ndispfft asig, %g, %d, %d, 1\nendin\n",
                          n / 1000.0, n, windowType);
            const std::string score =
                "f1 0 8192 10 1\ni1 0 " + std::to_string(n / 1000.0 + 0.01) + "\n";
            GraphHost host(orc, score.c_str());
            ASSERT_EQ(host.graphs.size(), 1u) << host.messages;
            const Graph &g = host.graphs[0];
            ASSERT_EQ(g.points.size(), static_cast<size_t>(n / 2));
            EXPECT_TRUE(std::isfinite(g.scale)) << g.scale;
            for (size_t i = 0; i < g.points.size(); i++)
                ASSERT_TRUE(std::isfinite(g.points[i])) << "bin " << i;
            // The bins that hold the sine are as before.
            const double a = windowType == 0 ? 0.54 : 0.5;
            const double want = 20 * std::log10(a * 1000 * n / 2) / n;
            EXPECT_NEAR(g.points[n / 8], want, 1e-3 * want);
            // Zero bins take the lowest real bin's level, not the floor of
            // silence below it.
            const double silence = 20 * std::log10(std::numeric_limits<float>::min()) / n;
            EXPECT_GT(*std::min_element(g.points.begin(), g.points.end()), silence);
        }
    }

    // Silence has no non-zero bin to go by: every bin shows the level of
    // the smallest normal float.
    GraphHost silent("instr 1\nasig = 0\ndispfft asig, 0.256, 256, 1, 1\nendin\n", "i1 0 0.3\n");
    ASSERT_EQ(silent.graphs.size(), 1u) << silent.messages;
    const float floor = static_cast<float>(
        std::log(static_cast<double>(std::numeric_limits<float>::min())) * 8.68589 / 256);
    for (MYFLT v : silent.graphs[0].points)
        ASSERT_FLOAT_EQ(v, floor);
    EXPECT_FLOAT_EQ(silent.graphs[0].scale, -floor);

    Performance ascii(sine_orchestra(1, 1), kSineScore, {"--displays"});
    ASSERT_EQ(ascii.compileResult, 0) << ascii.messages;
    EXPECT_EQ(ascii.count("fft (db):\t128 points, scalemax "), 1u) << ascii.messages;
    EXPECT_EQ(ascii.count("scalemax inf"), 0u) << ascii.messages;
}

TEST(DispfftOpcode, CharacterGraphsAndNoneWithDisplaysOff)
{
    Performance on(sine_orchestra(0, 0), kSineScore, {"--displays"});
    ASSERT_EQ(on.compileResult, 0) << on.messages;
    EXPECT_EQ(on.count("instr 1, signal asig, fft (mag):\t128 points, scalemax 270.000\n"), 1u)
        << on.messages;

    Performance off(sine_orchestra(0, 0), kSineScore);
    ASSERT_EQ(off.compileResult, 0) << off.messages;
    EXPECT_EQ(off.count("fft (mag)"), 0u) << off.messages;
    EXPECT_EQ(off.count("INIT ERROR"), 0u) << off.messages;
}

TEST(DispfftOpcode, SpectraOverlapOrSkip)
{
    // sr 1000, kr 100. Windows closer than their length share samples;
    // further apart, the values between them are skipped.
    struct Case {
        const char *signal;
        const char *args;
        const char *duration;
        size_t spectra;
    } cases[] = {
        // hop 100 samples: at samples 256, 356, ... 956.
        {"asig oscil 1000, 125, 1", "asig, 0.1, 256", "1", 8},
        // hop 500: 256 collected, 244 skipped, 256 collected: at 256, 756, 1256.
        {"asig oscil 1000, 125, 1", "asig, 0.5, 256", "1.25", 2},
        {"asig oscil 1000, 125, 1", "asig, 0.5, 256", "1.26", 3},
        // A control signal counts control periods: hop 5, at 16, 21, ... 96.
        {"ksig oscil 1000, 5, 1", "ksig, 0.05, 16", "1", 17},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.args << " for " << c.duration);
        GraphHost host(std::string("instr 1\n") + c.signal + "\ndispfft " + c.args + "\nendin\n",
                       (std::string("f1 0 8192 10 1\ni1 0 ") + c.duration + "\n").c_str());
        EXPECT_EQ(host.graphs.size(), c.spectra) << host.messages;
    }
}

TEST(DispfftOpcode, InitErrors)
{
    struct Case {
        const char *args;
        const char *message;
    } cases[] = {
        {"0.1, 8192", "too many points requested"},
        {"0.1, 8", "too few points requested"},
        {"0.1, 1000", "window size must be power of two"},
        {"0.0001, 256", "illegal iprd in ffy display"},
    };
    for (const Case &c : cases) {
        Performance p(std::string("instr 1\nasig = 0\ndispfft asig, ") + c.args + "\nendin\n",
                      "i1 0 0.05\n", {"--displays"});
        ASSERT_EQ(p.compileResult, 0) << p.messages;
        EXPECT_NE(p.messages.find(std::string("INIT ERROR in instr 1: ") + c.message),
                  std::string::npos)
            << c.args << p.messages;
        EXPECT_EQ(p.count("fft (mag)"), 0u) << c.args;
    }
}

TEST(PvsdispOpcode, ShowsTheAmplitudesOfEachNewFrame)
{
    // ibins 0 or beyond N/2 shows all N/2 + 1 bins.
    struct Case {
        const char *ibins;
        size_t bins;
    } cases[] = {{"", 129}, {", 20", 20}, {", 128", 128}, {", 200", 129}, {", -3", 129}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ibins);
        GraphHost host(std::string("instr 1\nasig oscil 1000, 125, 1\n"
                                   "fsig pvsanal asig, 256, 64, 256, 1\n"
                                   "kamp, kfr pvsbin fsig, 32\n"
                                   "pvsdisp fsig") +
                           c.ibins + "\noutvalue \"amp\", kamp\nendin\n",
                       "f1 0 8192 10 1\ni1 0 1\n");
        ASSERT_FALSE(host.graphs.empty()) << host.messages;
        // The silent first frame, then one graph per frame: one every 64
        // samples, not one every period.
        EXPECT_LT(host.graphs.size(), 20u);
        EXPECT_GT(host.graphs.size(), 10u);
        const Graph &last = host.graphs.back();
        EXPECT_EQ(last.caption, "instr 1, pvs-signal fsig:");
        ASSERT_EQ(last.points.size(), c.bins);
        if (c.bins > 32) {
            // Amplitudes, not the frequencies beside them.
            ASSERT_FALSE(host.values.empty());
            EXPECT_EQ(last.points[32], host.values.back().second);
            EXPECT_EQ(std::max_element(last.points.begin(), last.points.end()) -
                          last.points.begin(),
                      32);
        }
    }

    Performance ascii("instr 1\nasig oscil 1000, 125, 1\n"
                      "fsig pvsanal asig, 256, 64, 256, 1\npvsdisp fsig, 16\nendin\n",
                      "f1 0 8192 10 1\ni1 0 0.1\n", {"--displays"});
    ASSERT_EQ(ascii.compileResult, 0) << ascii.messages;
    EXPECT_GT(ascii.count("instr 1, pvs-signal fsig:\t16 points"), 0u) << ascii.messages;
}

}  // namespace
