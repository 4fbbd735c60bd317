// Streams written to PVOC-EX files by pvsfwrite and read back by pvsdiskin.
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using spectraltest::Render;
using Bytes = std::vector<unsigned char>;

// Checks pvsfwrite and pvsdiskin from both sides: files the engine writes are examined byte by
// byte, and files with known frames are played back. write_analysis makes the known files, and
// diskin plays one and collects bin 1 after each period. The hop of those files equals ksmps, 16
// samples, so at speed 1 each period moves on by exactly one frame and the results can be listed
// frame by frame. The remaining tests look at the engine's table of open files to see that notes
// release what they opened.
const char *kHeader = "sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n";

// Owns a directory named after the process id and its own address. It is declared first in each
// test, so it is destroyed last, after the engines that use its files.
struct TempDir {
    fs::path dir;
    TempDir()
    {
        dir = fs::temp_directory_path() /
              ("quarel_pvsfile_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir);
    }
    ~TempDir() { fs::remove_all(dir); }
    std::string file(const std::string &name) const { return (dir / name).string(); }
};

// A file that cannot be opened gives an empty vector, so callers check the size before they index
// into it.
Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads a little-endian word whatever the host's byte order. The top byte is widened to unsigned
// first, because a value of 128 or more shifted by 24 would not fit in an int. The caller ensures
// that at + 3 lies inside the data.
uint32_t get32(const Bytes &b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

float float_at(const Bytes &b, size_t at)
{
    // The bits are copied with memcpy, since reading an integer through a float pointer would be
    // undefined behaviour.
    uint32_t u = get32(b, at);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// A file of `times` analysis times of N = 16 (9 bins) with a hop of 16:
// single-channel frame s has amplitude s + 1 in bin 1 and frequency 100 s.
void write_analysis(const std::string &path, int channels, int times, int N = 16)
{
    // The function returns void because the ASSERT macros leave it with a plain return.
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, [](QUAREL *, int, const char *, va_list) {});
    ASSERT_EQ(0, quarelPreCompile(q));
    int fd = pvoc_createfile(q, path.c_str(), N, 16, channels, 0, 8000, 0, 2, 0.0f, nullptr, 0);
    ASSERT_GE(fd, 0);
    std::vector<float> frame(static_cast<size_t>(N) + 2);
    // Channels alternate within each analysis time, so in a stereo file time t of channel c (from
    // 0) is frame 2t + c: the first channel has amplitudes 1, 3, 5 and the second 2, 4, 6.
    for (int s = 0; s < channels * times; s++) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        // Each bin takes two floats, so bin 1 is at indices 2 and 3.
        frame[2] = static_cast<float>(s + 1);
        frame[3] = 100.0f * static_cast<float>(s);
        ASSERT_EQ(1, pvoc_putframes(q, fd, frame.data(), 1));
    }
    ASSERT_EQ(1, pvoc_closefile(q, fd));
    quarelDestroy(q);
}

// Bin 1's amplitude and frequency of the first `periods` output frames.
struct Read {
    // One entry per period performed; both stay empty if compilation fails.
    std::vector<float> amp, freq;
    std::string messages;
    int compileResult = 0;
};

Read diskin(const std::string &path, const std::string &args, int periods,
            const std::string &score = "i1 0 1\n")
{
    // Left unperformed so that the loop can sample the channels after every period rather than
    // only at the end. The cases below give args as speed, gain, offset in seconds, channel and
    // interpolation.
    Render r(kHeader,
             "instr 1\n fs pvsdiskin \"" + path + "\", " + args +
                 "\n ka, kf pvsbin fs, 1\n chano ka, 0\n chano kf, 1\nendin\n",
             score.c_str(), false);
    Read out;
    out.compileResult = r.compileResult;
    for (int i = 0; r.compileResult == 0 && i < periods && quarelPerformKsmps(r.q) == 0; i++) {
        out.amp.push_back(r.q->controlOut[0]);
        out.freq.push_back(r.q->controlOut[1]);
    }
    out.messages = r.messages;
    return out;
}

TEST(PvsFile, WrittenStreamHasTheHeaderAndLevelsOfItsSource)
{
    TempDir dir;
    std::string path = dir.file("sine.pvx");
    {
        // The scope destroys the engine before the file is read. Amplitude 16384 against a 0dbfs
        // of 32768 should be stored as 0.5.
        Render r("sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 32768\n",
                 "instr 1\n asig oscili 16384, 1000, 1\n fs pvsanal asig, 256, 64, 256, 1\n"
                 " pvsfwrite fs, \"" + path + "\"\nendin\n",
                 "f1 0 8192 10 1\ni1 0 0.5\n");
        ASSERT_EQ(r.compileResult, 0) << r.messages;
    }
    Bytes b = read_file(path);
    ASSERT_GT(b.size(), 108u);

    // The same header made directly: N 256, hop 64, Hann (file type 2), 256.
    std::string direct = dir.file("direct.pvx");
    {
        QUAREL *q = quarelCreate(nullptr);
        quarelSetMessageCallback(q, [](QUAREL *, int, const char *, va_list) {});
        ASSERT_EQ(0, quarelPreCompile(q));
        int fd = pvoc_createfile(q, direct.c_str(), 256, 64, 1, 0, 8000, 0, 2, 0.0f, nullptr, 256);
        ASSERT_GE(fd, 0);
        pvoc_closefile(q, fd);
        quarelDestroy(q);
    }
    Bytes d = read_file(direct);
    ASSERT_EQ(108u, d.size());
    // Bytes 4 to 7 and 104 to 107 are left out: they hold lengths that grow with the number of
    // frames, and the direct file has none.
    EXPECT_EQ(Bytes(d.begin() + 8, d.begin() + 104), Bytes(b.begin() + 8, b.begin() + 104));
    uint32_t dataLength = get32(b, 104);
    EXPECT_EQ(b.size() - 108, dataLength);
    EXPECT_EQ(b.size() - 8, get32(b, 4));
    // A frame is 129 bins of two 4-byte floats, 1032 bytes, and the data must hold whole frames
    // only.
    EXPECT_EQ(0u, dataLength % (129 * 8));
    // 0.5 s at a hop of 64: about 62 frames.
    EXPECT_NEAR(dataLength / (129 * 8), 62, 2);
    // A late frame: bin 32 at half of full scale, near 1000 Hz.
    size_t last = 108 + dataLength - 129 * 8;
    // Bins are 8000 / 256 = 31.25 Hz apart, so 1000 Hz is bin 32, and its amplitude starts 8 x 32
    // bytes into the frame.
    EXPECT_NEAR(0.5f, float_at(b, last + 8 * 32), 0.01f);
    EXPECT_NEAR(1000.0f, float_at(b, last + 8 * 32 + 4), 1.0f);

    // Read back with the engine's scale restored, and the window type kept.
    Render r("sr = 8000\nksmps = 64\nnchnls = 1\n0dbfs = 32768\n",
             "instr 1\n fs pvsdiskin \"" + path + "\", 1, 1, 0.25\n ka, kf pvsbin fs, 32\n"
             " chano ka, 0\n io, ib, iw, ifm pvsinfo fs\n chano iw, 1\nendin\n",
             "i1 0 0.1\n");
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    // The stored 0.5 is multiplied by this orchestra's 0dbfs of 32768, giving 16384 again.
    EXPECT_NEAR(16384.0f, r.q->controlOut[0], 200.0f);
    EXPECT_EQ(256.0f, r.q->controlOut[1]);
}

TEST(PvsFile, DiskinSpeedsInterpolationAndChannels)
{
    TempDir dir;
    std::string mono = dir.file("mono.pvx");
    std::string stereo = dir.file("stereo.pvx");
    write_analysis(mono, 1, 5);
    write_analysis(stereo, 2, 5);
    // The length of amp also sets how many periods are played. Positions wrap at 4, so playing
    // backwards goes from 0 to -1, which becomes 3 and reads amplitude 4. Without interpolation
    // the fraction is dropped: position 2.5 reads frame 2, amplitude 3.
    struct Case {
        const char *what;
        std::string path;
        std::string args;
        std::vector<float> amp;
    } cases[] = {
        // Five frames: four usable before the position wraps.
        {"forwards", mono, "1, 1", {1, 2, 3, 4, 1, 2}},
        {"frozen", mono, "0, 1", {1, 1, 1}},
        {"backwards", mono, "-1, 1", {1, 4, 3, 2, 1}},
        {"half speed, interpolated", mono, "0.5, 1", {1, 1.5f, 2, 2.5f, 3}},
        {"half speed, held", mono, "0.5, 1, 0, 1, 0", {1, 1, 2, 2, 3}},
        {"gain", mono, "1, 2", {2, 4, 6}},
        {"second channel", stereo, "1, 1, 0, 2", {2, 4, 6, 8}},
        {"channel past the last", stereo, "1, 1, 0, 3", {2, 4, 6}},
        {"channel 0 is the first", stereo, "1, 1, 0, 0", {1, 3, 5}},
        // 0.125 s at 8000 Hz is 1000 samples, 62.5 frames of N 16: past the
        // end, so wrapped to 2.5, then 3.5, then 0.5.
        {"offset", mono, "1, 1, 0.125, 1, 0", {3, 4, 1}},
    };
    for (const Case &c : cases) {
        Read r = diskin(c.path, c.args, static_cast<int>(c.amp.size()));
        ASSERT_EQ(0, r.compileResult) << c.what << r.messages;
        // Exact comparison works because the halves and small integers here have exact float
        // values.
        EXPECT_EQ(c.amp, r.amp) << c.what << "\n" << r.messages;
    }
    Read f = diskin(mono, "0.5, 1", 2);
    // Frequencies are interpolated too: position 0.5 lies between 0 Hz and 100 Hz, giving 50.
    EXPECT_EQ((std::vector<float>{0, 50}), f.freq);
}

TEST(PvsFile, DiskinRefusesUnusableFilesAndClosesWithEachNote)
{
    TempDir dir;
    std::string one = dir.file("one.pvx");
    // A single frame leaves no span to move through, as the last frame only serves as the end of
    // the wrapping range.
    write_analysis(one, 1, 1, 64);
    Read r = diskin(one, "1, 1", 2);
    EXPECT_NE(std::string::npos, r.messages.find("needs at least two frames")) << r.messages;
    Read missing = diskin(dir.file("none.pvx"), "1, 1", 2);
    EXPECT_NE(std::string::npos, missing.messages.find("pvsdiskin: could not open file"))
        << missing.messages;

    // Forty short notes in turn: every one closes its file again.
    std::string mono = dir.file("mono.pvx");
    // Notes start 0.01 s apart and last 0.005 s, so each has ended before the next opens the file.
    write_analysis(mono, 1, 5);
    std::string score;
    for (int i = 0; i < 40; i++)
        score += "i1 " + std::to_string(i * 0.01) + " 0.005\n";
    Render many(kHeader, "instr 1\n fs pvsdiskin \"" + mono + "\", 1, 1\nendin\n",
                score.c_str());
    ASSERT_EQ(many.compileResult, 0) << many.messages;
    // Forty files left open could not fit in eight slots, so a leak would show as a larger table
    // or as a slot still in use.
    EXPECT_EQ(8, many.q->pvocFileTableSize);
    for (int i = 0; i < many.q->pvocFileTableSize; i++)
        EXPECT_EQ(nullptr, many.q->pvocFileTable[i]);
}

TEST(PvsFile, FwriteOneFilePerNote)
{
    TempDir dir;
    std::string a = dir.file("a.pvx"), b = dir.file("b.pvx");
    // strset binds numbers to the paths and p4 picks one, so the first note writes a.pvx and the
    // second b.pvx.
    Render r(kHeader,
             "strset 1, \"" + a + "\"\nstrset 2, \"" + b + "\"\n"
             "instr 1\n asig oscili 0.5, 1000, 1\n fs pvsanal asig, 64, 16, 64, 0\n"
             " pvsfwrite fs, p4\nendin\n",
             "f1 0 8192 10 1\ni1 0 0.1 1\ni1 0.2 0.1 2\n");
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    for (const std::string &p : {a, b}) {
        // The engine still exists here, so the lengths in the header must have been completed when
        // the note ended, not when the engine is destroyed.
        Bytes f = read_file(p);
        ASSERT_GT(f.size(), 108u) << p;
        EXPECT_EQ(1u, f[74]) << p;  // Hamming
        EXPECT_EQ(f.size() - 8, get32(f, 4)) << p;
        // N 64 gives 33 bins of 8 bytes each.
        EXPECT_EQ(0u, (f.size() - 108) % (33 * 8)) << p;
    }
    EXPECT_EQ(nullptr, r.q->pvocFileTable[0]);
}

}  // namespace
