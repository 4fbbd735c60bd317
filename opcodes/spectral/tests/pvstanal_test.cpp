// pvstanal on a table sine: pitch, level, freezing and the end of the table.
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using spectraltest::Render;

// 1024 cycles in 8192 points: 1000 Hz at 8000 Hz.
const char *kTable = "f1 0 8192 9 1024 1 0\n";

// Bin `bin`'s amplitude and frequency after `periods` periods.
std::vector<float> bin_after(const std::string &args, int bin, int periods,
                             const std::string &tables = kTable,
                             std::vector<std::string> options = {})
{
    Render r("sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n",
             "instr 1\n fs pvstanal " + args + "\n ka, kf pvsbin fs, " + std::to_string(bin) +
                 "\n chano ka, 0\n chano kf, 1\nendin\n",
             (tables + "i1 0 2\n").c_str(), false, std::move(options));
    EXPECT_EQ(0, r.compileResult) << r.messages;
    for (int i = 0; r.compileResult == 0 && i < periods && quarelPerformKsmps(r.q) == 0; i++) {
    }
    if (r.q->controlOutCount < 2)
        return {-1, -1};
    return {r.q->controlOut[0], r.q->controlOut[1]};
}

TEST(PvsTanal, PitchLevelFreezeAndTableEnd)
{
    // N 256, hop 64: bin 32 is 1000 Hz; the window sums to 2, so a sine of
    // level 1 shows amplitude 1.
    std::vector<float> v = bin_after("1, 1, 1, 1, 0, 1, 0, 256, 64", 32, 40);
    EXPECT_NEAR(1.0f, v[0], 0.02f);
    EXPECT_NEAR(1000.0f, v[1], 1.0f);
    // Read twice as fast: 2000 Hz in bin 64.
    v = bin_after("1, 1, 2, 1, 0, 1, 0, 256, 64", 64, 40);
    EXPECT_NEAR(1.0f, v[0], 0.02f);
    EXPECT_NEAR(2000.0f, v[1], 1.0f);
    // Half the level.
    v = bin_after("1, 0.5, 1, 1, 0, 1, 0, 256, 64", 32, 40);
    EXPECT_NEAR(0.5f, v[0], 0.01f);

    // 0.9 s in, 992 frames from the end, not wrapping: the end arrives
    // after 16 hops and the frames fall silent; frozen, they never do.
    v = bin_after("1, 1, 1, 1, 0, 0, 0.9, 256, 64", 32, 80);
    EXPECT_EQ(0.0f, v[0]);
    v = bin_after("0, 1, 1, 1, 0, 0, 0.9, 256, 64", 32, 80);
    EXPECT_NEAR(1.0f, v[0], 0.05f);
    // Backwards from the start wraps to the end even without wrapping.
    v = bin_after("-1, 1, 1, 1, 0, 0, 0, 256, 64", 32, 40);
    EXPECT_NEAR(1.0f, v[0], 0.05f);
    EXPECT_NEAR(1000.0f, v[1], 1.0f);
}

TEST(PvsTanal, AnalysesADeferredSizeSoundFileTable)
{
    // A 1000 Hz sine of level 0.5 at 8000 Hz in a file, its table sized by
    // the file: loaded at once, or (with -D) at the first analysis frame.
    char dir[] = "/tmp/quarel-pvstanal-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/tone.wav";
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    std::vector<float> tone(8192);
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / 8000.0));
    sf_writef_float(sf, tone.data(), static_cast<sf_count_t>(tone.size()));
    sf_close(sf);
    const std::string table = "f 1 0 0 -1 \"" + path + "\" 0 0 0\n";
    for (const char *option : {"", "-D"}) {
        std::vector<std::string> options;
        if (*option)
            options.push_back(option);
        std::vector<float> v = bin_after("1, 1, 1, 1, 0, 1, 0, 256, 64", 32, 40, table, options);
        EXPECT_NEAR(0.5f, v[0], 0.01f) << option;
        EXPECT_NEAR(1000.0f, v[1], 1.0f) << option;
    }
    // A deferred file gone before the first frame stops the note.
    std::remove(path.c_str());
    Render r("sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n",
             "instr 1\n fs pvstanal 1, 1, 1, 1, 0, 1, 0, 256, 64\nendin\n",
             (table + "i1 0 0.1\n").c_str(), true, {"-D"});
    EXPECT_TRUE(r.said("Deferred load of '" + path + "' failed")) << r.messages;
    EXPECT_TRUE(r.said("pvstanal: table 1 could not be loaded")) << r.messages;
    EXPECT_TRUE(r.said("note aborted")) << r.messages;
    std::remove(dir);
}

TEST(PvsTanal, RefusedSizes)
{
    Render r("sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n",
             "instr 1\n fs pvstanal 1, 1, 1, 1, 0, 1, 0, 300, 64\nendin\n",
             (std::string(kTable) + "i1 0 0.1\n").c_str());
    EXPECT_TRUE(r.said("pvstanal: fft size 300 must be a power of two")) << r.messages;
}

}  // namespace
