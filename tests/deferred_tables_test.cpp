// Opcodes that take a table of any length, fed a table sized by its sound
// file: it must sound as an ordinary table of the same values does, both
// when the file is read with its f statement and when the read is deferred
// to the table's first use (-D), which may come at performance time. A table
// whose size the statement gives sounds the same with -D as without.
#include "e2e_support.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using e2e::Engine;
using e2e::TempDir;

constexpr const char *kRates = "sr = 1000\nksmps = 8\nnchnls = 1\n0dbfs = 1\n";
constexpr int kFrames = 64;

float value(int i) { return static_cast<float>(i + 1) / 128.0f; }

// Table 1 from the sound file, or the same values from the score.
std::string table_one(const std::string &wav)
{
    if (!wav.empty())
        return "f 1 0 0 -1 \"" + wav + "\" 0 0 0\n";
    std::string f = "f 1 0 -" + std::to_string(kFrames) + " -2";
    for (int i = 0; i < kFrames; i++) {
        char text[32];
        std::snprintf(text, sizeof text, " %.9g", static_cast<double>(value(i)));
        f += text;
    }
    return f + "\n";
}

TEST(DeferredSizeTables, SoundAsOrdinaryTablesOfTheSameValues)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string wav = dir.file("ramp.wav");
    std::vector<float> ramp;
    for (int i = 0; i < kFrames; i++)
        ramp.push_back(value(i));
    ASSERT_TRUE(e2e::writeSound(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1000, 1, ramp));

    struct Case {
        const char *what;
        const char *body;
    } cases[] = {
        // A control-rate table number followed at performance time.
        {"vtablek", "kfn init 2\nk1 init 0\nvtablek 3, kfn, 0, 0, k1\nkfn = 1\na1 upsamp k1\n"},
        // Waveform tables are looked up every period.
        {"partikkel",
         "azero = 0\na1 partikkel 64, 0, -1, azero, 0, -1, -1, -1, 0.5, 0.5, 7.8125, 1, -1, 128, "
         "0.5, -1, -1, azero, -1, -1, 4, 100, 10, 1, -1, 0, 1, -1, -1, -1, -1, azero, azero, "
         "azero, azero, 1, 1, 1, 1, 10, 0\n"},
        // Frames written into and read from the table every period.
        {"pvsftw",
         "asig oscili 0.5, 125, 4\nfs pvsanal asig, 64, 16, 64, 1\nkf pvsftw fs, 1\n"
         "k1 table 4, 1\na1 upsamp k1\n"},
        {"pvsftr", "asig oscili 0.5, 125, 4\nfs pvsanal asig, 64, 16, 64, 1\npvsftr fs, 1\n"
                   "a1 pvsynth fs\n"},
        // Found again every analysis frame.
        {"pvstanal", "fs pvstanal 1, 1, 1, 1, 0, 1, 0, 32, 8\nkamp, kfr pvsbin fs, 4\n"
                     "a1 upsamp kamp\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string orc = std::string(kRates) + "instr 1\n" + c.body + "out a1\nendin\n";
        auto render = [&](const std::string &table, bool defer, std::string *messages) {
            const std::string score =
                table + "f 2 0 8 -2 9 9 9 9 9 9 9 9\nf 4 0 1024 10 1\ni 1 0 0.25\ne\n";
            Engine e;
            std::vector<std::string> options = {"-n", "-d"};
            if (defer)
                options.push_back("-D");
            EXPECT_EQ(0, e.compile(orc, score.c_str(), options)) << e.messages();
            std::vector<float> out = e.performAll();
            *messages = e.messages();
            return out;
        };
        std::string plain;
        const std::vector<float> want = render(table_one(""), false, &plain);
        ASSERT_EQ(std::string::npos, plain.find("ERROR")) << plain;
        ASSERT_GE(want.size(), 200u);
        double energy = 0;
        for (float v : want)
            energy += static_cast<double>(v) * v;
        EXPECT_GT(energy, 0.0);
        for (bool defer : {false, true}) {
            std::string messages;
            const std::vector<float> got = render(table_one(wav), defer, &messages);
            EXPECT_EQ(std::string::npos, messages.find("ERROR")) << (defer ? "-D\n" : "") << messages;
            EXPECT_EQ(want, got) << (defer ? "with -D" : "read at once");
        }
    }
}

TEST(DeferredSizeTables, SizedTablesSoundTheSameWithDeferGen1)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string wav = dir.file("tone.wav");
    std::vector<float> tone;
    for (int i = 0; i < 1000; i++)
        tone.push_back(0.5f * static_cast<float>(std::sin(i * 0.37)) + value(i % kFrames) / 4);
    ASSERT_TRUE(e2e::writeSound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000, 1, tone));

    // Normalised with a copied guard point, raw with a guard point read from
    // the file; an oscillator's look-up at init, a table read's each period.
    const std::string score = "f 2 0 1024 1 \"" + wav + "\" 0 0 0\n" +
                              "f 3 0 1025 -1 \"" + wav + "\" 0 0 0\n" +
                              "i 1 0 0.5\ne\n";
    const std::string orc = std::string(kRates) +
                            "instr 1\na1 oscil 0.5, 7, 2\nkfn init 2\nkfn = 3\n"
                            "kx line 0, p3, 1025\nk1 tablekt kx, kfn\na2 upsamp k1\n"
                            "out a1 + a2\nendin\n";
    auto render = [&](bool defer, std::string *messages) {
        Engine e;
        std::vector<std::string> options = {"-n", "-d"};
        if (defer)
            options.push_back("-D");
        EXPECT_EQ(0, e.compile(orc, score.c_str(), options)) << e.messages();
        std::vector<float> out = e.performAll();
        *messages = e.messages();
        return out;
    };
    std::string plain, deferred;
    const std::vector<float> want = render(false, &plain);
    ASSERT_EQ(std::string::npos, plain.find("ERROR")) << plain;
    ASSERT_GE(want.size(), 400u);
    double energy = 0;
    for (float v : want)
        energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 1.0);
    const std::vector<float> got = render(true, &deferred);
    EXPECT_EQ(std::string::npos, deferred.find("ERROR")) << deferred;
    EXPECT_EQ(std::string::npos, deferred.find("replacing previous ftable")) << deferred;
    EXPECT_EQ(want, got);
}

}  // namespace
