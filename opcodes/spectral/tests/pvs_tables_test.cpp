// Streams read from analysis files in memory, exchanged with tables,
// cross-mixed, masked and resynthesised by oscillators.
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using spectraltest::Render;

// The process id and the object's own address go into the directory name, so test processes
// running side by side, and two objects alive at once, get separate directories. The files last
// only as long as the object, so each test declares it first and runs its renders while it is in
// scope.
struct TempDir {
    fs::path dir;
    TempDir()
    {
        dir = fs::temp_directory_path() /
              ("quarel_pvstables_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir);
    }
    ~TempDir() { fs::remove_all(dir); }
    std::string file(const std::string &name) const { return (dir / name).string(); }
};

// A file of N = 16 (9 bins) unless the hop needs more, at 8000 Hz; `fill`
// sets single-channel frame s.
void write_analysis(const std::string &path, int channels, int frames, int hop,
                    const std::function<void(int, std::vector<float> &)> &fill)
{
    // This instance exists only to write the file; its message callback swallows whatever it
    // prints. The function returns void because the ASSERT macros need that, and a failed one
    // leaves this helper, not the calling test.
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, [](QUAREL *, int, const char *, va_list) {});
    ASSERT_EQ(0, quarelPreCompile(q));
    // The FFT size grows with the hop: a hop of 32 gives N = 32 and 17 bins.
    int N = hop > 16 ? hop : 16;
    int fd = pvoc_createfile(q, path.c_str(), N, hop, channels, 0, 8000, 0, 0, 0.0f, nullptr, 0);
    ASSERT_GE(fd, 0);
    // N / 2 + 1 bins, each an amplitude followed by its frequency, so bin k sits at 2k and 2k + 1.
    std::vector<float> frame(static_cast<size_t>(N) + 2);
    for (int s = 0; s < frames; s++) {
        // Cleared each time so that bins `fill` leaves alone are silent and keep nothing from the
        // frame before.
        std::fill(frame.begin(), frame.end(), 0.0f);
        fill(s, frame);
        // One call writes one channel's frame. In a stereo file even s is channel 0 and odd s
        // channel 1, so 6 frames make 3 analysis times.
        ASSERT_EQ(1, pvoc_putframes(q, fd, frame.data(), 1));
    }
    ASSERT_EQ(1, pvoc_closefile(q, fd));
    quarelDestroy(q);
}

// Frame s: amplitude s + 1 and frequency 100 s in bin 1.
void counting(int s, std::vector<float> &f)
{
    f[2] = static_cast<float>(s + 1);
    f[3] = 100.0f * static_cast<float>(s);
}

// A control period is 16 samples, or 2 ms. A file with a hop of 16 therefore has 500 frames a
// second, one per period, and a hop of 32 gives one every other period.
const char *kHeader = "sr = 8000\nksmps = 16\nnchnls = 1\n0dbfs = 1\n";

// Control channels 0 and 1 of the first `periods` periods.
struct Periods {
    // One entry per period performed: empty when compilation failed, shorter than asked when the
    // performance ended early. Check compileResult before indexing.
    std::vector<float> c0, c1;
    std::string messages;
    int compileResult = 0;
};

Periods run(const std::string &body, int periods, const std::string &score = "i1 0 1\n")
{
    Render r(kHeader, "instr 1\n" + body + "\nendin\n", score.c_str(), false);
    Periods out;
    out.compileResult = r.compileResult;
    for (int i = 0; r.compileResult == 0 && i < periods && quarelPerformKsmps(r.q) == 0; i++) {
        // A channel that does not exist yet reads as 0, which keeps both vectors the same length.
        out.c0.push_back(r.q->controlOutCount > 0 ? r.q->controlOut[0] : 0);
        out.c1.push_back(r.q->controlOutCount > 1 ? r.q->controlOut[1] : 0);
    }
    out.messages = r.messages;
    return out;
}

std::string q(const std::string &s) { return "\"" + s + "\""; }

TEST(PvsFread, InterpolatesHoldsAndChoosesChannels)
{
    TempDir dir;
    std::string mono = dir.file("mono.pvx"), stereo = dir.file("stereo.pvx");
    write_analysis(mono, 1, 10, 16, counting);
    write_analysis(stereo, 2, 6, 16, counting);
    // With `counting`, file frame s has amplitude s + 1. Time 0.003 is 1.5 frames, so the read
    // lands on 1 + 1.5 = 2.5 and gives 3.5. In the stereo file, channel 1 at analysis time 1 is
    // file frame 3, hence 4.
    struct Case {
        const char *what;
        std::string file, time, chan;
        std::vector<float> amp;
    } cases[] = {
        // The first period shows frame 0; later ones frame 1 + time x 500.
        {"time 0", mono, "0", "0", {1, 2, 2}},
        {"between frames", mono, "0.003", "0", {1, 3.5f, 3.5f}},
        {"negative", mono, "-5", "0", {1, 2}},
        {"past the end holds the last", mono, "1e30", "0", {1, 10, 10}},
        {"second channel", stereo, "0", "1", {2, 4}},
        // Three analysis times: the last is time 2, frame 5 of the file.
        {"second channel, rounded, past the end", stereo, "0.6", "0.6", {2, 6}},
    };
    for (const Case &c : cases) {
        Periods r = run(" fs pvsfread " + c.time + ", " + q(c.file) + ", " + c.chan +
                        "\n ka, kf pvsbin fs, 1\n chano ka, 0\n chano kf, 1",
                    static_cast<int>(c.amp.size()));
        ASSERT_EQ(0, r.compileResult) << c.what << r.messages;
        EXPECT_EQ(c.amp, r.c0) << c.what;
    }
    // Frequency is interpolated as well: position 2.5 lies half-way between 200 and 300 Hz.
    Periods f = run(" fs pvsfread 0.003, " + q(mono) + "\n ka, kf pvsbin fs, 1\n chano kf, 0", 2);
    EXPECT_EQ((std::vector<float>{0, 250}), f.c0);
}

TEST(PvsFread, RefusesFilesItCannotStream)
{
    TempDir dir;
    std::string one = dir.file("one.pvx"), mono = dir.file("mono.pvx");
    // Two channels but a single analysis time.
    write_analysis(one, 2, 2, 16, counting);
    // Four frames are enough to stream, so the refusals for this file come from the channel
    // argument alone; 0.6 rounds to channel 1 of a file that has only channel 0.
    write_analysis(mono, 1, 4, 16, counting);
    struct Case {
        std::string body, text;
    } cases[] = {
        {" fs pvsfread 0, " + q(one), "pvsfread: file has only one frame"},
        {" fs pvsfread 0, " + q(mono) + ", 0.6", "pvsfread: ichan value exceeds file channel count"},
        {" fs pvsfread 0, " + q(mono) + ", -1", "pvsfread: ichan cannot be negative"},
        {" fs pvsfread 0, " + q(dir.file("none.pvx")), "Failed to load PVOC-EX file"},
    };
    for (const Case &c : cases) {
        // Only the message text is checked, so it does not matter at which stage the opcode
        // refuses.
        Periods r = run(c.body, 3);
        EXPECT_NE(std::string::npos, r.messages.find(c.text)) << c.text << "\n" << r.messages;
    }
}

TEST(PvsTables, FtwWritesNewFramesAndFtrReplacesThem)
{
    TempDir dir;
    std::string slow = dir.file("slow.pvx");
    write_analysis(slow, 1, 10, 32, counting);
    // A new frame every other period; the flag says when.
    Periods w = run(" kt timeinsts\n fs pvsfread 0.004 * kt, " + q(slow) +
                    "\n kflag pvsftw fs, 1, 2\n ka table 1, 1\n kf table 1, 2\n"
                    " chano kflag, 0\n chano ka + kf / 1000, 1",
                6, "f1 0 16 -2 0\nf2 0 16 -2 0\ni1 0 1\n");
    ASSERT_EQ(0, w.compileResult) << w.messages;
    EXPECT_EQ((std::vector<float>{1, 0, 1, 0, 1, 0}), w.c0) << w.messages;
    // Bin 1 is stored at index 1 of both tables. Frame 0 has amplitude 1 and frequency 0, so the
    // sum is 1 + 0 / 1000.
    EXPECT_FLOAT_EQ(1.0f, w.c1[0]);

    // The table's amplitudes replace those of every frame.
    Periods r = run(" fs pvsfread 0, " + q(slow) +
                    "\n pvsftr fs, 3\n ka, kf pvsbin fs, 1\n kb, kg pvsbin fs, 2\n"
                    " chano ka, 0\n chano kb, 1",
                4, "f3 0 16 -2 0 7 9\ni1 0 1\n");
    // Bin 2 is silent in the file, so its 9 can only come from the table. Periods 2 and 4 bring no
    // new frame and must still show the table's values.
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ((std::vector<float>{7, 7, 7, 7}), r.c0) << r.messages;
    EXPECT_EQ((std::vector<float>{9, 9, 9, 9}), r.c1);

    Periods bad = run(" fs pvsfread 0, " + q(slow) + "\n k1 pvsftw fs, 0", 2);
    EXPECT_NE(std::string::npos, bad.messages.find("pvsftw: bad value for ifna")) << bad.messages;
    // Four points cannot hold the 17 bins of this file.
    Periods small = run(" fs pvsfread 0, " + q(slow) + "\n k1 pvsftw fs, 1", 2,
                    "f1 0 4 -2 0\ni1 0 1\n");
    EXPECT_NE(std::string::npos, small.messages.find("pvsftw: amps ftable too small"))
        << small.messages;
}

TEST(PvsTables, CrossAndMaskGains)
{
    TempDir dir;
    std::string file = dir.file("f.pvx");
    write_analysis(file, 1, 10, 16, counting);
    std::string two = " fa pvsfread 0, " + q(file) + "\n fb pvsfread 0.002, " + q(file) + "\n";
    // Scales are taken as magnitudes; frequencies come from the source.
    Periods c = run(two + " fc pvscross fa, fb, -0.5, 1\n ka, kf pvsbin fc, 1\n chano ka, 0\n"
                      " chano kf, 1",
                2);
    ASSERT_EQ(0, c.compileResult) << c.messages;
    // Period 2: fa at frame 1 (2), fb at frame 2 (3).
    EXPECT_FLOAT_EQ(0.5f * 2 + 3, c.c0[1]);
    // 100 Hz is the frequency of fa's frame 1; fb's frame 2 has 200 Hz.
    EXPECT_FLOAT_EQ(100.0f, c.c1[1]);

    // The mask at bin 1 is 0.25 and the source amplitude in period 2 is 2. Depth blends between no
    // mask and the full one: at 0.5 the gain is 0.5 + 0.5 x 0.25 = 0.625, giving 1.25. Depths
    // outside 0 to 1 act as the nearer limit.
    struct Case {
        const char *depth;
        float amp;
    } cases[] = {{"0", 2}, {"1", 0.5f}, {"0.5", 1.25f}, {"1.5", 0.5f}, {"-1", 2}};
    for (const Case &m : cases) {
        Periods r = run(" fa pvsfread 0, " + q(file) + "\n fm pvsmaska fa, 4, " + m.depth +
                        "\n ka, kf pvsbin fm, 1\n chano ka, 0\n kt table 0, 4\n chano kt, 1",
                    3, "f4 0 16 -2 -3 0.25\ni1 0 1\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_FLOAT_EQ(m.amp, r.c0[1]) << m.depth;
        // The instrument reads the table back after pvsmaska: the -3 at point 0 is replaced in the
        // table itself, by the first period.
        EXPECT_EQ(0.0f, r.c1[0]) << "negative mask values are cleared";
        if (std::string(m.depth) == "1.5") {
            // Three periods run with the depth too high, yet the warning must appear exactly once.
            size_t first = r.messages.find("kdepth > 1: clipped");
            ASSERT_NE(std::string::npos, first) << r.messages;
            EXPECT_EQ(std::string::npos, r.messages.find("kdepth > 1: clipped", first + 1));
        }
    }
}

TEST(PvsAdsyn, LevelAndBinSelection)
{
    TempDir dir;
    std::string file = dir.file("tone.pvx");
    // Bin 1 at 1000 Hz and level 0.5; bin 2 silent.
    write_analysis(file, 1, 20, 16, [](int, std::vector<float> &f) {
        f[2] = 0.5f;
        f[3] = 1000.0f;
        f[5] = 2000.0f;
    });
    // Unlike `run`, this leaves Render's last argument at its default and reads the output without
    // stepping periods. EXPECT is used inside because ASSERT cannot return from a lambda that
    // yields a float.
    auto peak = [&](const std::string &args) {
        Render r(kHeader,
                 "instr 1\n fs pvsfread 0, " + q(file) + "\n a1 pvsadsyn fs, " + args +
                     "\n out a1\nendin\n",
                 "i1 0 0.1\n");
        EXPECT_EQ(0, r.compileResult) << r.messages;
        float m = 0;
        // The first 200 of about 800 samples are skipped, so the onset does not count towards the
        // peak.
        for (size_t i = 200; i < r.out.size(); i++)
            m = std::max(m, std::fabs(r.out[i]));
        return m;
    };
    // The arguments are oscillator count, frequency factor, first bin and bin step. Four
    // oscillators from bin 0 in steps of 1 cover bins 0 to 3, of which only bin 1 sounds, so the
    // level matches that of the single oscillator.
    EXPECT_NEAR(0.5f, peak("1, 1, 1"), 0.01f);
    EXPECT_EQ(0.0f, peak("1, 1, 2"));
    EXPECT_NEAR(0.5f, peak("4, 1, 0, 1"), 0.01f);
    // Step 0 uses no bin.
    EXPECT_EQ(0.0f, peak("4, 1, 0, 0"));
    // Scaled past Nyquist, the oscillator fades out.
    EXPECT_EQ(0.0f, peak("1, 5, 1"));

    // Five oscillators from bin 6 would reach bin 10, but the last of the 9 bins is 8.
    Render big(kHeader,
               "instr 1\n fs pvsfread 0, " + q(file) + "\n a1 pvsadsyn fs, 5, 1, 6\n out a1\nendin\n",
               "i1 0 0.1\n");
    EXPECT_NE(std::string::npos, big.messages.find("pvsadsyn: ibin + inoscs too large"))
        << big.messages;
}

}  // namespace
