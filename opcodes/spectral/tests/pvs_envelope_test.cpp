// Partials moved by pvscale and pvshift, envelopes by pvswarp, and the
// envelope written to a table by pvsenvftw, on a known spectrum.
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using spectraltest::Render;

struct TempDir {
    fs::path dir;
    TempDir()
    {
        dir = fs::temp_directory_path() /
              ("quarel_pvsenv_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir);
    }
    ~TempDir() { fs::remove_all(dir); }
    std::string file(const std::string &name) const { return (dir / name).string(); }
};

// Every frame: bin k has amplitude k and frequency 500 k (the bin centres
// at 8000 Hz for N 16).
std::string write_spectrum(const TempDir &dir, int N)
{
    std::string path = dir.file("s" + std::to_string(N) + ".pvx");
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, [](QUAREL *, int, const char *, va_list) {});
    EXPECT_EQ(0, quarelPreCompile(q));
    int fd = pvoc_createfile(q, path.c_str(), N, N, 1, 0, 8000, 0, 0, 0.0f, nullptr, 0);
    EXPECT_GE(fd, 0);
    std::vector<float> frame(static_cast<size_t>(N) + 2);
    for (int k = 0; k <= N / 2; k++) {
        frame[2 * k] = static_cast<float>(k);
        frame[2 * k + 1] = 500.0f * static_cast<float>(k);
    }
    for (int i = 0; i < 8; i++)
        pvoc_putframes(q, fd, frame.data(), 1);
    pvoc_closefile(q, fd);
    quarelDestroy(q);
    return path;
}

// Amplitude and frequency of bins 1 to 7 of `stream` after three periods,
// in control channels 0 to 13.
struct Bins {
    std::vector<float> amp, freq;
    std::string messages;
    int compileResult = 0;
};

Bins bins_of(const std::string &body, const std::string &score = "i1 0 1\n")
{
    std::string orc = "instr 1\n" + body + "\n";
    for (int k = 1; k <= 7; k++)
        orc += " ka" + std::to_string(k) + ", kf" + std::to_string(k) + " pvsbin fo, " +
               std::to_string(k) + "\n chano ka" + std::to_string(k) + ", " +
               std::to_string(k - 1) + "\n chano kf" + std::to_string(k) + ", " +
               std::to_string(k + 6) + "\n";
    orc += "endin\n";
    Render r("sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n", orc, score.c_str(), false);
    Bins b;
    b.compileResult = r.compileResult;
    for (int i = 0; r.compileResult == 0 && i < 3 && quarelPerformKsmps(r.q) == 0; i++) {
    }
    if (r.compileResult == 0 && r.q->controlOutCount >= 14)
        for (int k = 0; k < 7; k++) {
            b.amp.push_back(r.q->controlOut[k]);
            b.freq.push_back(r.q->controlOut[k + 7]);
        }
    b.messages = r.messages;
    return b;
}

std::string q(const std::string &s) { return "\"" + s + "\""; }

TEST(PvsEnvelope, ScaleAndShiftMoveBins)
{
    TempDir dir;
    std::string in = " fi pvsfread 0, " + q(write_spectrum(dir, 16)) + "\n";
    struct Case {
        const char *what;
        std::string op;
        std::vector<float> amp, freq;
    } cases[] = {
        {"scale 1, gain 2", "fo pvscale fi, 1, 0, 2", {2, 4, 6, 8, 10, 12, 14},
         {500, 1000, 1500, 2000, 2500, 3000, 3500}},
        // Bin k goes to 2k; odd bins are left unfilled, sources from 4 up lost.
        {"scale 2", "fo pvscale fi, 2", {0, 1, 0, 2, 0, 3, 0},
         {-1, 1000, -1, 2000, -1, 3000, -1}},
        // Two sources per target (k to trunc(k / 2 + 0.5)): the higher wins.
        {"scale 0.5", "fo pvscale fi, 0.5", {2, 4, 6, 7, 0, 0, 0},
         {500, 1000, 1500, 1750, -1, -1, -1}},
        // 2.5 bin widths: bin k to k + 2, bins 1 and 2 left empty.
        {"shift", "fo pvshift fi, 1250, 0", {0, 0, 1, 2, 3, 4, 5},
         {-1, -1, 1750, 2250, 2750, 3250, 3750}},
        // Below the lowest bin (3) nothing moves and no gain applies.
        {"shift above a floor", "fo pvshift fi, 1000, 1500, 0, 2", {1, 2, 0, 0, 6, 8, 10},
         {500, 1000, -1, -1, 2500, 3000, 3500}},
    };
    for (const Case &c : cases) {
        Bins b = bins_of(in + " " + c.op);
        ASSERT_EQ(0, b.compileResult) << c.what << b.messages;
        EXPECT_EQ(c.amp, b.amp) << c.what;
        EXPECT_EQ(c.freq, b.freq) << c.what;
    }
}

TEST(PvsEnvelope, KeptFormsWarpIdentityAndTheEnvelopeTable)
{
    TempDir dir;
    std::string in = " fi pvsfread 0, " + q(write_spectrum(dir, 16)) + "\n";
    // The envelope taken out and put back at the same bin: the input.
    for (const char *method : {"1", "2", "3"}) {
        Bins w = bins_of(in + " fo pvswarp fi, 1, 0, 0, " + method);
        ASSERT_EQ(0, w.compileResult) << w.messages;
        for (int k = 0; k < 7; k++) {
            EXPECT_NEAR(k + 1.0f, w.amp[k], 1e-3f * (k + 1)) << method << " bin " << k + 1;
            EXPECT_EQ(500.0f * (k + 1), w.freq[k]);
        }
    }
    // Kept forms with a scale of 1 give the input back too.
    Bins s = bins_of(in + " fo pvscale fi, 1, 1");
    ASSERT_EQ(0, s.compileResult) << s.messages;
    EXPECT_NEAR(3.0f, s.amp[2], 1e-3f);
    Bins h = bins_of(in + " fo pvshift fi, 0, 0, 2");
    ASSERT_EQ(0, h.compileResult) << h.messages;
    EXPECT_NEAR(3.0f, h.amp[2], 1e-3f);

    // 80 coefficients zero nothing at N 16: the envelope is the spectrum.
    Render r("sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n",
             "instr 1\n" + in + " kflag pvsenvftw fi, 1, 1, 2\n kv table 3, 1\n chano kv, 0\n"
             " chano kflag, 1\nendin\n",
             "f1 0 16 -2 0\ni1 0 1\n", false);
    ASSERT_EQ(0, r.compileResult) << r.messages;
    std::vector<float> flags;
    for (int i = 0; i < 3 && quarelPerformKsmps(r.q) == 0; i++)
        flags.push_back(r.q->controlOut[1]);
    EXPECT_NEAR(6.0f, r.q->controlOut[0], 1e-3f);
    EXPECT_EQ((std::vector<float>{1, 1, 1}), flags);
}

TEST(PvsEnvelope, EnvelopeNeedsAPowerOfTwoHalfSize)
{
    TempDir dir;
    std::string in = " fi pvsfread 0, " + q(write_spectrum(dir, 24)) + "\n";
    for (const char *op : {"fo pvscale fi, 1, 1", "fo pvshift fi, 100, 0, 1", "fo pvswarp fi, 1, 0"}) {
        Bins b = bins_of(in + " " + op);
        EXPECT_NE(std::string::npos, b.messages.find("needs an fft size whose half is a power of two"))
            << op << "\n" << b.messages;
    }
    // Without kept forms the size is fine.
    Bins plain = bins_of(in + " fo pvscale fi, 1");
    ASSERT_EQ(0, plain.compileResult);
    EXPECT_EQ(std::string::npos, plain.messages.find("power of two")) << plain.messages;
    EXPECT_EQ(3.0f, plain.amp[2]);
}

}  // namespace
