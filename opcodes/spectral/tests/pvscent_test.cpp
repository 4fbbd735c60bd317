// Centroids of streams and signals, and the pitch of a stream's peaks, on
// known spectra.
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

// Checks pvscent, centroid and pvspitch on spectra whose answers can be worked out by hand.
// write_frame puts small analysis files in a TempDir, and after() plays an instrument for a few
// periods and returns control channels 0 and 1, where the instrument's chano lines leave their
// results. The directory's name joins the process id and the object's own address, so concurrent
// runs do not share files. Its destructor deletes the directory, so a TempDir must outlive the
// performances that read from it.
struct TempDir {
    fs::path dir;
    TempDir()
    {
        dir = fs::temp_directory_path() /
              ("quarel_pvscent_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir);
    }
    ~TempDir() { fs::remove_all(dir); }
    std::string file(const std::string &name) const { return (dir / name).string(); }
};

// N 16 at 8000 Hz, every frame the same: amplitude and frequency of bins 0-8.
std::string write_frame(const TempDir &dir, const std::string &name, std::vector<float> amps,
                        std::vector<float> freqs)
{
    std::string path = dir.file(name);
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, [](QUAREL *, int, const char *, va_list) {});
    EXPECT_EQ(0, quarelPreCompile(q));
    int fd = pvoc_createfile(q, path.c_str(), 16, 16, 1, 0, 8000, 0, 0, 0.0f, nullptr, 0);
    EXPECT_GE(fd, 0);
    // Bins the caller leaves out become 0: N 16 has N / 2 + 1 = 9 bins, stored below as 18 floats
    // of alternating amplitude and frequency.
    amps.resize(9);
    freqs.resize(9);
    std::vector<float> frame(18);
    for (int k = 0; k < 9; k++) {
        frame[2 * k] = amps[k];
        frame[2 * k + 1] = freqs[k];
    }
    // All eight frames are identical, so the expected values do not depend on which one is read.
    for (int i = 0; i < 8; i++)
        pvoc_putframes(q, fd, frame.data(), 1);
    pvoc_closefile(q, fd);
    quarelDestroy(q);
    return path;
}

const char *kHeader = "sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n";

// Control channels 0 and 1 after some periods.
std::vector<float> after(const std::string &body, std::string *messages = nullptr,
                         int periods = 3)
{
    // Not performed by the constructor: the loop below sets the number of periods, so the channels
    // are read while the note still sounds.
    Render r(kHeader, "instr 1\n" + body + "\nendin\n", "i1 0 1\n", false);
    EXPECT_EQ(0, r.compileResult) << r.messages;
    for (int i = 0; r.compileResult == 0 && i < periods && quarelPerformKsmps(r.q) == 0; i++) {
    }
    if (messages)
        *messages = r.messages;
    // With fewer than two channels the result is empty and must not be indexed, which is why
    // bodies that need only channel 0 still write something to channel 1.
    if (r.q->controlOutCount < 2)
        return {};
    return {r.q->controlOut[0], r.q->controlOut[1]};
}

std::string q(const std::string &s) { return "\"" + s + "\""; }

TEST(SpectralCentroid, StreamCentroidOfKnownFrames)
{
    TempDir dir;
    // Only bin 3 sounds, so its amplitude of 2 cancels out and the centroid is 3.5 x 500 = 1750
    // Hz. The stored frequencies are all 0, which shows that the bin's position counts and not its
    // frequency.
    std::string single = write_frame(dir, "one.pvx", {0, 0, 0, 2}, {});
    std::string zero = write_frame(dir, "zero.pvx", {}, {});
    std::string two = write_frame(dir, "two.pvx", {0, 1, 0, 0, 0, 3}, {});
    // The middle of bin k's band: (k + 0.5) x 500 Hz.
    std::vector<float> both = after(" fs pvsfread 0, " + q(single) +
                                    "\n kc pvscent fs\n ac pvscent fs\n chano kc, 0\n"
                                    " kd downsamp ac\n chano kd, 1");
    EXPECT_FLOAT_EQ(1750.0f, both[0]);
    EXPECT_FLOAT_EQ(1750.0f, both[1]);
    // With every amplitude 0 the weights sum to 0, and the result must be 0 rather than the
    // outcome of a division by that sum.
    EXPECT_FLOAT_EQ(0.0f, after(" fs pvsfread 0, " + q(zero) + "\n kc pvscent fs\n chano kc, 0"
                                "\n chano kc, 1")[0]);
    // Bin 1 (750 Hz) weighs 1 and bin 5 (2750 Hz) weighs 3: (750 + 8250) / 4 = 2250 Hz.
    EXPECT_FLOAT_EQ((750.0f + 3 * 2750.0f) / 4,
                    after(" fs pvsfread 0, " + q(two) + "\n ac pvscent fs\n kd downsamp ac\n chano kd, 0"
                          "\n chano 0, 1")[0]);
}

TEST(SpectralCentroid, SignalCentroidSizesAndTrigger)
{
    std::string messages;
    // 1000 Hz is bin 128 of 1024 points: the centroid lies near it.
    std::vector<float> c = after(" a1 oscils 0.5, 1000, 0\n kc centroid a1, 1, 1000\n"
                                 " chano kc, 0\n chano 0, 1",
                                 &messages, 100);
    EXPECT_NE(std::string::npos, messages.find("centroid requested fftsize = 1000, actual = 1024"));
    EXPECT_GT(c[0], 900.0f);
    EXPECT_LT(c[0], 1100.0f);
    // A size that is already a power of two is used as it is, so no notice about a changed size
    // may appear.
    after(" a1 oscils 0.5, 1000, 0\n kc centroid a1, 1, 1024\n chano kc, 0\n chano 0, 1",
          &messages);
    EXPECT_EQ(std::string::npos, messages.find("centroid requested")) << messages;
    // Never triggered: the held value, 0.
    EXPECT_EQ(0.0f, after(" a1 oscils 0.5, 1000, 0\n kc centroid a1, 0, 256\n chano kc, 0\n"
                          " chano 0, 1")[0]);
    Render neg(kHeader, "instr 1\n a1 oscils 0.5, 1000, 0\n kc centroid a1, 1, -8\nendin\n",
               "i1 0 0.1\n");
    EXPECT_TRUE(neg.said("centroid: fft size -8 out of range")) << neg.messages;
}

TEST(SpectralPitch, FundamentalAndLevelOfPeaks)
{
    TempDir dir;
    std::string harmonics =
        write_frame(dir, "h.pvx", {0, 1, 0, 1, 0, 1, 0, 0, 0}, {0, 200, 0, 400, 0, 600});
    // The peaks at 200, 400 and 600 Hz have amplitude 1, above the threshold of 0.5, and share 200
    // Hz as their fundamental.
    std::vector<float> v = after(" fs pvsfread 0, " + q(harmonics) +
                                 "\n kf, ka pvspitch fs, 0.5\n chano kf, 0\n chano ka, 1");
    EXPECT_FLOAT_EQ(200.0f, v[0]);
    EXPECT_FLOAT_EQ(0.0f, v[1]);  // peak bins are not summed, their zero neighbours are

    // Nothing above the threshold: no pitch, but the level of every bin.
    v = after(" fs pvsfread 0, " + q(harmonics) + "\n kf, ka pvspitch fs, 2\n chano kf, 0\n"
              " chano ka, 1");
    EXPECT_EQ(0.0f, v[0]);
    // Three bins of amplitude 1 give 1.5, half their sum.
    EXPECT_FLOAT_EQ(1.5f, v[1]);

    // A first peak below 20 Hz tries no candidate; a 0 Hz peak divides nothing.
    std::string low = write_frame(dir, "l.pvx", {0, 1, 0, 1}, {0, 10, 0, 20});
    EXPECT_EQ(0.0f, after(" fs pvsfread 0, " + q(low) + "\n kf, ka pvspitch fs, 0.5\n"
                          " chano kf, 0\n chano ka, 1")[0]);
    std::string zeroHz = write_frame(dir, "z.pvx", {0, 1, 0, 1}, {0, 0, 0, 400});
    v = after(" fs pvsfread 0, " + q(zeroHz) + "\n kf, ka pvspitch fs, 0.5\n chano kf, 0\n"
              " chano ka, 1");
    // Only finiteness is checked, since dividing by the 0 Hz peak would show up as infinity or
    // NaN.
    EXPECT_TRUE(std::isfinite(v[0]));
}

}  // namespace
