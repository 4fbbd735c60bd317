// adsyn resynthesises analysis files written word by word.
#include "io/tests/render_fixture.h"

#include <cmath>
#include <cstdint>
#include <fstream>

using rendertest::kHeader1;
using rendertest::Render;
using rendertest::TempDir;

namespace {

// Dumps the words as they lie in memory, with no header and in the byte order of the host, so a
// test's word list is the exact content of the file.
void write_words(const std::string &path, const std::vector<int16_t> &words)
{
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char *>(words.data()),
            static_cast<std::streamsize>(words.size() * sizeof(int16_t)));
}

// Builds a one-instrument orchestra with the first two adsyn arguments fixed at 1. The speed comes
// in as text because it is pasted into the source.
std::string play(const std::string &file, const std::string &speed = "1")
{
    return "instr 1\na1 adsyn 1, 1, " + speed + ", \"" + file + "\"\nout a1\nendin\n";
}

// One partial: amplitude 10000 until 1000 ms, 100 Hz throughout.
const std::vector<int16_t> kOnePartial = {1,  -1, 0, 10000, 1000, 10000, 32767, 0,
                                          -2, 0,  100, 32767, 0};

// The additive formula at sr 1000 for a partial of amplitude a and frequency f.
std::vector<double> expected_partial(int samples, int a, int f)
{
    std::vector<double> v;
    uint32_t phase = 0;
    // The cast drops the fraction, and the expected signal must do the same or it drifts out of
    // phase. For 100 Hz, 3276.8 becomes 3276, so the partial runs slightly below 100 Hz.
    const uint32_t inc = static_cast<uint32_t>(static_cast<int32_t>(f * 32768.0f / 1000.0f));
    for (int n = 0; n < samples; n++) {
        // The sine is cut to a 16-bit integer before scaling, a rounding step the comparison has
        // to reproduce.
        int16_t s = static_cast<int16_t>(std::sin(6.283185307179586 * phase / 32768) * 32767.0);
        // This comes to s * a / 65536, so an amplitude of 10000 peaks near 5000, not 10000.
        v.push_back(s * 32768.0 * a / 2147483648.0);
        // One cycle is 32768 phase steps, so the mask wraps the phase without a branch.
        phase = (phase + inc) & 0x7FFF;
    }
    return v;
}

TEST(Adsyn, OnePartialFollowsTheFormulaAndItsSpeed)
{
    TempDir dir;
    std::string f = dir.file("one.ads");
    write_words(f, kOnePartial);
    for (int speed : {1, 2}) {
        Render r(kHeader1, play(f, std::to_string(speed)), "i1 0 1.2\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.out.size(), 1200u);
        // Speed divides the time axis but leaves the pitch alone: at speed 2 the 1000 ms track
        // ends at sample 500. That sample still sounds, so the expected signal has last + 1 values
        // and silence is checked from 501.
        const int last = 1000 / speed;  // the track ends in this period
        std::vector<double> e = expected_partial(last + 1, 10000, 100);
        for (int n = 0; n <= last; n++)
            ASSERT_NEAR(e[n], r.out[n], 0.01) << "speed " << speed << " at " << n;
        for (int n = last + 1; n < 1200; n++)
            ASSERT_EQ(0.0f, r.out[n]) << "speed " << speed << " at " << n;
    }
}

TEST(Adsyn, AmplitudeRampsToTheNextPoint)
{
    TempDir dir;
    std::string f = dir.file("ramp.ads");
    // Here the file opens directly with a track code instead of a partial count. The amplitude
    // track has points at 0, 100 and 200 ms.
    write_words(f, {-1, 0, 0, 100, 1000, 200, 1000, 32767, 0, -2, 0, 50, 32767, 0});
    Render r(kHeader1, play(f), "i1 0 0.3\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    // 0 to 1000 over 100 ms: one step of 10 a period.
    double peak = 0;
    // At 50 Hz a cycle is 20 samples, so this window holds one whole cycle while the amplitude
    // climbs from about 400 to 590.
    for (int n = 40; n < 60; n++)
        peak = std::fmax(peak, std::fabs(r.out[n]));
    // The expected value, about 250, is for the middle of the ramp. The largest sample falls near
    // n = 55, where the amplitude is about 550 and the output about 275, hence the wide tolerance.
    EXPECT_NEAR(500 * 32768.0 * 32767 / 2147483648.0, peak, 40.0);
}

TEST(Adsyn, FileErrors)
{
    TempDir dir;
    // In these files -1 opens an amplitude track, -2 a frequency track, and 32767 ends a track. A
    // leading positive word is the partial count.
    struct Case {
        std::vector<int16_t> words;
        const char *message;
    } cases[] = {
        {{1, -1, 0, 1, 32767, 0, -1, 0, 1, 32767, 0, -2, 0, 1, 32767, 0},
         "partial count exceeds MAXPTLS"},
        {{-1, 0, 1, 32767, 0, -3, 0, 0}, "illegal code -3 encountered"},
        {{-5, -1, 0, 1, 32767, 0}, "illegal code -5 encountered"},
        {{2, -1, 0, 1, 32767, 0, -1, 0, 1, 32767, 0, -2, 0, 5, 32767, 0},
         "2 amp tracks, 1 freq tracks"},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string f = dir.file("bad" + std::to_string(i++) + ".ads");
        write_words(f, c.words);
        Render r(kHeader1, play(f), "i1 0 0.1\n");
        EXPECT_TRUE(r.said(c.message)) << c.message << "\n" << r.messages;
        // A rejected file must also leave the output silent; reporting the message is not enough.
        for (float v : r.out)
            ASSERT_EQ(0.0f, v);
    }
    Render missing(kHeader1, play(dir.file("none.ads")), "i1 0 0.1\n");
    EXPECT_TRUE(missing.said("ADSYN cannot load " + dir.file("none.ads"))) << missing.messages;
}

TEST(Adsyn, TruncatedTracksEndAtTheFileEnd)
{
    TempDir dir;
    // Amplitude tracks without their end point: one runs into the next
    // track's code word, one into the end of the file.
    const std::vector<int16_t> files[] = {
        {-1, 0, 8000, 300, 8000, -2, 0, 100, 32767, 0},
        {1, -2, 0, 100, 32767, 0, -1, 0, 8000, 300, 8000},
        {1, -2, 0, 100, -1, 0, 8000},
    };
    int i = 0;
    for (const auto &words : files) {
        std::string f = dir.file("cut" + std::to_string(i++) + ".ads");
        write_words(f, words);
        Render r(kHeader1, play(f), "i1 0 0.5\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.out.size(), 500u) << r.messages;
        // A partial of amplitude 8000 sums to roughly 250000 over 100 samples, so the limit of
        // 1000 only tells sound from silence.
        double early = 0;
        for (int n = 0; n < 100; n++)
            early += std::fabs(r.out[n]);
        // The counter has already been advanced, so i < 3 selects the first two files.
        if (i < 3)  // the last one's amplitude track has no second point
            EXPECT_GT(early, 1000.0) << "file " << i;
        // The last amplitude point lies at 300 ms at the latest, so by 450 the cut tracks must
        // have stopped.
        for (int n = 450; n < 500; n++)
            ASSERT_EQ(0.0f, r.out[n]) << "file " << i << " at " << n;
    }
}

TEST(Adsyn, NotesShareOneLoadAndASectionEndReleasesIt)
{
    TempDir dir;
    std::string f = dir.file("one.ads");
    write_words(f, kOnePartial);
    // The second note starts after the first has ended, so the loaded file has to outlive the note
    // that asked for it.
    Render same(kHeader1, play(f), "i1 0 0.1\ni1 0.2 0.1\n");
    EXPECT_EQ(1u, same.count("loaded into memory")) << same.messages;
    Render sections(kHeader1, play(f), "i1 0 0.1\ns\ni1 0 0.1\n");
    EXPECT_EQ(2u, sections.count("loaded into memory")) << sections.messages;
    // The subtraction of 100 below is unsigned and would wrap on a shorter output.
    ASSERT_GE(sections.out.size(), 150u);
    // The second section's note plays the reloaded file.
    size_t start = sections.out.size() - 100;
    double sum = 0;
    for (size_t n = start; n < start + 50; n++)
        sum += std::fabs(sections.out[n]);
    EXPECT_GT(sum, 1000.0);
}

}  // namespace
