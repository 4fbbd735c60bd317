// The older phase vocoder on small PVOC-EX files written here: pvread,
// pvoc, vpvoc with table morphs, pvbufread with pvinterp and pvcross, pvadd,
// and the frame building blocks they share.
#include "opcodes/spectral/pvoc.h"
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using spectraltest::Render;

// sr 8000 and a hop of 125: 64 frames a second, so frame times are exact.
const char *kHeader = "sr = 8000\nksmps = 32\nnchnls = 1\n0dbfs = 1\n";
constexpr int kN = 256;
constexpr float kBinHz = 8000.0f / kN;  // 31.25

struct TempDir {
    fs::path dir;
    TempDir()
    {
        dir = fs::temp_directory_path() /
              ("quarel_pvoc_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir);
    }
    ~TempDir() { fs::remove_all(dir); }
    std::string file(const std::string &name) const { return (dir / name).string(); }
};

// Frame j's bins: fill(j, frame) sets the (amplitude, frequency) pairs;
// every frequency starts at its bin's centre.
using Fill = std::function<void(int, std::vector<float> &)>;

void write_pvx(const std::string &path, int frames, const Fill &fill, int N = kN)
{
    QUAREL *q = quarelCreate(nullptr);
    quarelSetMessageCallback(q, [](QUAREL *, int, const char *, va_list) {});
    ASSERT_EQ(0, quarelPreCompile(q));
    int fd = pvoc_createfile(q, path.c_str(), N, 125, 1, 0, 8000, 0, 2, 0.0f, nullptr, 0);
    ASSERT_GE(fd, 0);
    std::vector<float> frame(static_cast<size_t>(N) + 2);
    for (int j = 0; j < frames; j++) {
        for (int b = 0; b <= N / 2; b++) {
            frame[2 * b] = 0;
            frame[2 * b + 1] = b * 8000.0f / N;
        }
        fill(j, frame);
        ASSERT_EQ(1, pvoc_putframes(q, fd, frame.data(), 1));
    }
    ASSERT_EQ(1, pvoc_closefile(q, fd));
    quarelDestroy(q);
}

// One sinusoid on a bin centre.
Fill sine(int bin, float amp)
{
    return [=](int, std::vector<float> &f) { f[2 * bin] = amp; };
}

std::string in_quotes(const std::string &s) { return "\"" + s + "\""; }

std::string number(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

double rms(const std::vector<float> &x, size_t from, size_t to)
{
    double s = 0;
    for (size_t i = from; i < to; i++)
        s += double(x[i]) * x[i];
    return std::sqrt(s / double(to - from));
}

// Amplitude of the component at `hz` over a whole number of its periods.
double level_at(const std::vector<float> &x, size_t from, size_t count, double hz)
{
    double re = 0, im = 0;
    for (size_t i = 0; i < count; i++) {
        double w = 2 * M_PI * hz * double(i) / 8000.0;
        re += x[from + i] * std::cos(w);
        im += x[from + i] * std::sin(w);
    }
    return 2 * std::hypot(re, im) / double(count);
}

// Upward zero crossings per second.
double pitch(const std::vector<float> &x, size_t from, size_t to)
{
    int n = 0;
    for (size_t i = from + 1; i < to; i++)
        if (x[i - 1] < 0 && x[i] >= 0)
            n++;
    return n * 8000.0 / double(to - from);
}

// ---- building blocks ----

TEST(PvocBlocks, FetchInCopiesWholeFramesAndAveragesHalfWay)
{
    const int N = 4;  // frames of 6 floats
    std::vector<float> frames = {1, 10, 2, 20, 3, 30, 5, 14, 6, 24, 7, 34};
    std::vector<float> buf(6);
    quarel::FetchIn(frames.data(), buf.data(), N, 1.0f);
    EXPECT_EQ(buf, std::vector<float>(frames.begin() + 6, frames.end()));
    quarel::FetchIn(frames.data(), buf.data(), N, 0.5f);
    EXPECT_EQ(buf, (std::vector<float>{3, 12, 4, 22, 5, 32}));
}

TEST(PvocBlocks, AmplitudeGateStaysInsideItsTable)
{
    std::vector<char> mem(sizeof(FunctionTable) + 5 * sizeof(MYFLT), 0);
    auto *t = reinterpret_cast<FunctionTable *>(mem.data());
    t->flen = 4;
    const float values[] = {0.5f, 1, 2, 3, 4};  // guard point last
    std::copy(values, values + 5, t->data);
    struct Case {
        float amp, maxAmp, expected;
    } cases[] = {
        {1, 4, 1 * 1.0f},   // index 1
        {4, 4, 4 * 4.0f},   // the maximum reads the guard point
        {9, 4, 9 * 4.0f},   // above the maximum: held at the guard point
        {-1, 4, -1 * 0.5f}, // below 0: the first value
        {2, 0, 2 * 0.5f},   // no maximum: the first value
    };
    for (const Case &c : cases) {
        float buf[2] = {c.amp, 100};
        quarel::PvAmpGate(buf, 1, t, c.maxAmp);
        EXPECT_FLOAT_EQ(buf[0], c.expected) << c.amp << " of " << c.maxAmp;
        EXPECT_EQ(buf[1], 100);
    }
}

TEST(PvocBlocks, ExtractionKeepsSteadyOrFluctuatingComponents)
{
    // N = 2: bins 0 and 1; three frames, bin 1's frequency moves by 1 per
    // frame, bin 0's stays.
    const int N = 2;
    std::vector<float> frames = {1, 50, 1, 100, 1, 50, 1, 101, 1, 50, 1, 102};
    std::vector<float> out(4 * 4, -1);
    // Mode 2 with a limit above every deviation: all stay, scaled.
    quarel::SpectralExtract(frames.data(), out.data(), N, 2, 2, 1000.0f);
    // Frame 0, bin 1: deviations |100-101| and |101-0| (frame 2 of the copy
    // is cleared), mean 51.
    EXPECT_FLOAT_EQ(out[2], (1000.0f - 51.0f) / 1000.0f);
    // Frame 1, bin 1: |101 - 0| alone.
    EXPECT_FLOAT_EQ(out[6], (1000.0f - 101.0f) / 1000.0f);
    for (int k = 8; k < 12; k++)
        EXPECT_EQ(out[k], 0) << "the last frame of the copy stays clear";
    // Mode 1 with a limit of 40: bin 1 of frame 0 (d = 51) is scaled by
    // 11/40, bin 1 of frame 1 (d = 101 >= 80) is kept, bin 0 of frame 0
    // (d = 25) goes.
    quarel::SpectralExtract(frames.data(), out.data(), N, 2, 1, 40.0f);
    EXPECT_FLOAT_EQ(out[2], 11.0f / 40.0f);
    EXPECT_FLOAT_EQ(out[6], 1.0f);
    EXPECT_EQ(out[0], 0);
}

// ---- pvread ----

TEST(Pvread, ReadsExactAndInterpolatedBinsAndHoldsTheLastFrame)
{
    TempDir dir;
    std::string path = dir.file("ramp.pvx");
    // Frame j, bin b: amplitude 10 (b + 1) + j, frequency 100 b + 5 j.
    write_pvx(path, 4, [](int j, std::vector<float> &f) {
        for (int b = 0; b <= kN / 2; b++) {
            f[2 * b] = 10.0f * (b + 1) + j;
            f[2 * b + 1] = 100.0f * b + 5.0f * j;
        }
    });
    struct Case {
        float frame;
        int bin;
        float freq, amp;
    } cases[] = {
        {2, 3, 310, 42},
        {1.5f, 3, 307.5f, 41.5f},
        {0, -4, 0, 10},             // bins below 0 read bin 0
        {3, 1000, 12815, 1293},     // and above N/2 bin N/2
        {9, 3, 315, 43},            // past the end: the last frame
    };
    for (const Case &c : cases) {
        Render r(kHeader,
                 "instr 1\n kf, ka pvread " + number(c.frame / 64.0) + ", " +
                     in_quotes(path) + ", " + std::to_string(c.bin) +
                     "\n chano kf, 0\n chano ka, 1\nendin\n",
                 "i1 0 0.1\n", false);
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(quarelPerformKsmps(r.q), 0);
        EXPECT_FLOAT_EQ(r.q->controlOut[0], c.freq) << c.frame << " bin " << c.bin;
        EXPECT_FLOAT_EQ(r.q->controlOut[1], c.amp) << c.frame << " bin " << c.bin;
        size_t first = r.messages.find("PVOC ktimpnt truncated to last frame");
        EXPECT_EQ(first != std::string::npos, c.frame > 3) << r.messages;
        if (first != std::string::npos)
            EXPECT_EQ(r.messages.find("truncated", first + 20), std::string::npos)
                << "warned once";
    }
}

// ---- pvoc ----

struct Sound {
    std::vector<float> out;
    std::string messages;
};

Sound render(const std::string &orchestra, const std::string &score = "i1 0 0.5\n")
{
    Render r(kHeader, orchestra, score.c_str());
    EXPECT_EQ(r.compileResult, 0) << r.messages;
    return {r.out, r.messages};
}

TEST(Pvoc, ResynthesisesASineAtItsLevelAndTransposed)
{
    TempDir dir;
    std::string path = dir.file("sine.pvx");
    write_pvx(path, 40, sine(16, 0.5f));  // 500 Hz
    const std::string file = in_quotes(path);
    const std::string moving = "instr 1\n kt line 0, 0.5, 0.5\n a1 pvoc kt, 1, " + file;
    Sound plain = render(moving + "\n out a1\nendin\n");
    ASSERT_EQ(plain.out.size(), 4000u);
    EXPECT_NEAR(rms(plain.out, 800, 3200), 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(pitch(plain.out, 800, 3200), 500, 5);

    Sound up = render("instr 1\n a1 pvoc 0.1, 1.5, " + file + "\n out a1\nendin\n");
    EXPECT_NEAR(pitch(up.out, 800, 3200), 750, 8);
    // Resampled, the level is the kernel's: a sinc of cutoff 0.9 passes
    // 1 / 0.9 once the output scale has taken out p.
    EXPECT_NEAR(level_at(up.out, 800, 2400, 750), 0.5 / 0.9, 0.01);
    Sound down = render("instr 1\n a1 pvoc 0.1, 0.5, " + file + "\n out a1\nendin\n");
    EXPECT_NEAR(pitch(down.out, 800, 3200), 250, 5);
    EXPECT_NEAR(level_at(down.out, 800, 2400, 250), 0.5 / 0.9, 0.01);

    // Frames of other even sizes go through the mixed-radix transform.
    std::string odd = dir.file("n200.pvx");
    write_pvx(odd, 40, sine(16, 0.5f), 200);  // 640 Hz
    Sound other = render("instr 1\n a1 pvoc 0.1, 1, " + in_quotes(odd) + "\n out a1\nendin\n");
    EXPECT_NEAR(level_at(other.out, 800, 2400, 640), 0.5, 0.01);

    // Extraction: a steady sine is all kept by mode 2 with a wide limit
    // (its deviation is 0 far from the end) and all removed by mode 1.
    Sound steady = render("instr 1\n a1 pvoc 0.1, 1, " + file + ", 0, 2, 1000\n out a1\nendin\n");
    EXPECT_NEAR(level_at(steady.out, 800, 2400, 500), 0.5, 0.01);
    Sound moving_only = render("instr 1\n a1 pvoc 0.1, 1, " + file + ", 0, 1, 1\n out a1\nendin\n");
    EXPECT_EQ(rms(moving_only.out, 0, moving_only.out.size()), 0);

    // A gate table of ones changes nothing.
    Sound gated = render(moving + ", 0, 0, 0, 2\n out a1\nendin\n",
                         "f2 0 16 -7 1 16 1\ni1 0 0.5\n");
    EXPECT_EQ(gated.out, plain.out);
}

TEST(Pvoc, RefusesTranspositionsTheFrameCannotHold)
{
    TempDir dir;
    std::string path = dir.file("sine.pvx");
    write_pvx(path, 4, sine(16, 0.5f));
    struct Case {
        const char *trans, *message;
    } cases[] = {
        // trunc(256 / 4.5) = 56 is below 2 x ksmps
        {"4.5", "PVOC transpose too high"},
        {"0.01", "PVOC transpose too low"},
        {"0", "PVOC transpose too low"},
        {"-1", "PVOC transpose too high"},
    };
    for (const Case &c : cases) {
        Sound s = render("instr 1\n a1 pvoc 0, " + std::string(c.trans) + ", " + in_quotes(path) +
                         "\n out a1\nendin\n");
        EXPECT_NE(s.messages.find(c.message), std::string::npos) << c.trans << s.messages;
        EXPECT_NE(s.messages.find("PERF ERROR"), std::string::npos) << c.trans;
    }
    Sound late = render("instr 1\n a1 pvoc 10, 1, " + in_quotes(path) + "\n out a1\nendin\n");
    EXPECT_NE(late.messages.find("PVOC ktimpnt truncated to last frame"), std::string::npos);
    Sound early = render("instr 1\n a1 pvoc -1, 1, " + in_quotes(path) + "\n out a1\nendin\n");
    EXPECT_NE(early.messages.find("PVOC timpnt < 0"), std::string::npos);
    Sound missing = render("instr 1\n a1 pvoc 0, 1, \"" + dir.file("none.pvx") +
                           "\"\n out a1\nendin\n");
    EXPECT_NE(missing.messages.find("PVOC cannot load"), std::string::npos) << missing.messages;
}

// ---- vpvoc and table morphs ----

TEST(Vpvoc, WeightsBinsByAMagnitudeTableOrAMorph)
{
    TempDir dir;
    std::string path = dir.file("sine.pvx");
    write_pvx(path, 40, sine(16, 0.5f));
    const std::string file = in_quotes(path);
    const std::string tables = "f1 0 256 -7 0 256 0\nf2 0 256 -7 1 256 1\n"
                               "f3 0 64 -7 1 64 1\n";
    Sound ref = render("instr 1\n a1 pvoc 0.2, 1, " + file + "\n out a1\nendin\n");
    Sound ones = render("instr 1\n a1 vpvoc 0.2, 1, " + file + ", 0, 2\n out a1\nendin\n",
                        tables + "i1 0 0.5\n");
    ASSERT_EQ(ones.out.size(), ref.out.size());
    for (size_t i = 0; i < ref.out.size(); i++)
        ASSERT_NEAR(ones.out[i], ref.out[i], 1e-5) << i;
    Sound zeros = render("instr 1\n a1 vpvoc 0.2, 1, " + file + ", 0, 1\n out a1\nendin\n",
                         tables + "i1 0 0.5\n");
    EXPECT_EQ(rms(zeros.out, 0, zeros.out.size()), 0);

    // From zeros to ones over 1 second (250 periods of 32 samples).
    Sound morph = render("instr 1\n tableseg 1, 1, 2\n a1 vpvoc 0.2, 1, " + file +
                             "\n out a1\nendin\n",
                         tables + "i1 0 1.5\n");
    ASSERT_EQ(morph.out.size(), 12000u);
    double quarter = level_at(morph.out, 1800, 400, 500);
    double half = level_at(morph.out, 3800, 400, 500);
    double held = level_at(morph.out, 10400, 1600, 500);
    EXPECT_NEAR(quarter, 0.5 * 0.25, 0.02);
    EXPECT_NEAR(half, 0.5 * 0.5, 0.02);
    EXPECT_NEAR(held, 0.5, 0.01);
    // tablexseg starts slowly: a quarter of the way it is at a sixteenth.
    Sound slow = render("instr 1\n tablexseg 1, 1, 2\n a1 vpvoc 0.2, 1, " + file +
                            "\n out a1\nendin\n",
                        tables + "i1 0 1.5\n");
    EXPECT_NEAR(level_at(slow.out, 1800, 400, 500), 0.5 / 16, 0.01);

    // A warp switch of -3: one unwindowed frame, overlap-added over the
    // third and fourth periods, and silence around it.
    Sound debug = render("instr 1\n a1 vpvoc 0.2, 1, " + file + ", -3, 2\n out a1\nendin\n",
                         tables + "i1 0 0.1\n");
    EXPECT_GT(rms(debug.out, 64, 128), 0.1);
    EXPECT_EQ(rms(debug.out, 0, 64), 0);
    EXPECT_EQ(rms(debug.out, 128, debug.out.size()), 0);
    size_t said = debug.messages.find("PVOC debug: one frame gets through");
    ASSERT_NE(said, std::string::npos) << debug.messages;
    EXPECT_EQ(debug.messages.find("PVOC debug", said + 1), std::string::npos);
    // The envelope-keeping warp transposes too. Its envelope needs a floor:
    // from an amplitude of 0 at DC it finds no peak and keeps nothing.
    std::string floored = dir.file("floored.pvx");
    write_pvx(floored, 40, [](int, std::vector<float> &f) {
        for (int b = 0; b <= kN / 2; b++)
            f[2 * b] = b == 16 ? 0.5f : 0.001f;
    });
    Sound warped = render("instr 1\n tableseg 2, 1, 2\n a1 vpvoc 0.2, 1.5, " + in_quotes(floored) +
                              ", 1\n out a1\nendin\n",
                          tables + "i1 0 0.5\n");
    EXPECT_NEAR(pitch(warped.out, 800, 3200), 750, 8);

    struct Case {
        const char *orchestra, *message;
    } cases[] = {
        {" a1 vpvoc 0.2, 1, FILE\n", "vpvoc: associated tableseg not found"},
        {" a1 vpvoc 0.2, 1, FILE, 0, 3\n", "vpvoc: magnitude table holds 65 values, needs 129"},
        {" a1 vpvoc 0.2, 1, FILE, 0, 9\n", "vpvoc: Could not find ifnmagctrl table 9"},
        {" tableseg 1, 1, 3\n a1 vpvoc 0.2, 1, FILE\n", "tableseg: table 1 has 256 values, table 3 has 64"},
    };
    for (const Case &c : cases) {
        std::string orc = c.orchestra;
        orc.replace(orc.find("FILE"), 4, file);
        Sound s = render("instr 1\n" + orc + " out a1\nendin\n", tables + "i1 0 0.1\n");
        EXPECT_NE(s.messages.find(c.message), std::string::npos) << c.message << "\n"
                                                                  << s.messages;
    }
}

// ---- pvbufread, pvinterp, pvcross ----

TEST(PvBufRead, InterpolatesAndCrossesWithTheLastBufferRead)
{
    TempDir dir;
    std::string a = in_quotes(dir.file("a.pvx")), b = in_quotes(dir.file("b.pvx"));
    write_pvx(dir.file("a.pvx"), 40, sine(16, 0.5f));   // 500 Hz
    write_pvx(dir.file("b.pvx"), 40, sine(24, 0.25f));  // 750 Hz
    write_pvx(dir.file("big.pvx"), 40, sine(16, 0.5f), 512);
    Sound ref = render("instr 1\n a1 pvoc 0.2, 1, " + a + "\n out a1\nendin\n");
    auto with_buffer = [&](const std::string &statement) {
        return render("instr 1\n pvbufread 0.2, " + b + "\n a1 " + statement +
                      "\n out a1\nendin\n");
    };
    // Its own analysis only: pvoc's sound.
    Sound own = with_buffer("pvinterp 0.2, 1, " + a + ", 1, 1, 1, 1, 0, 0");
    ASSERT_EQ(own.out.size(), ref.out.size());
    for (size_t i = 0; i < ref.out.size(); i++)
        ASSERT_NEAR(own.out[i], ref.out[i], 1e-5) << i;
    // The buffer's analysis only: its frequency and level.
    Sound other = with_buffer("pvinterp 0.2, 1, " + a + ", 1, 1, 1, 1, 1, 1");
    EXPECT_NEAR(level_at(other.out, 800, 2400, 750), 0.25, 0.01);
    EXPECT_LT(level_at(other.out, 800, 2400, 500), 0.01);
    // Halfway in amplitude, the buffer's amplitude scaled by 2.
    Sound mixed = with_buffer("pvinterp 0.2, 1, " + a + ", 1, 1, 2, 1, 0, 0.5");
    EXPECT_NEAR(level_at(mixed.out, 800, 2400, 500), 0.25, 0.01);
    EXPECT_NEAR(level_at(mixed.out, 800, 2400, 750), 0.25, 0.01);

    // pvcross: amplitudes weighted, its own frequencies.
    Sound cross = with_buffer("pvcross 0.2, 1, " + a + ", 1, 0");
    EXPECT_NEAR(level_at(cross.out, 800, 2400, 750), 0.25, 0.01);
    EXPECT_LT(level_at(cross.out, 800, 2400, 500), 0.01);
    Sound kept = with_buffer("pvcross 0.2, 1, " + a + ", 0, 1");
    for (size_t i = 0; i < ref.out.size(); i++)
        ASSERT_NEAR(kept.out[i], ref.out[i], 1e-5) << i;

    struct Case {
        std::string orchestra, message;
    } cases[] = {
        {" a1 pvinterp 0, 1, " + a + ", 1, 1, 1, 1, 0, 0\n",
         "pvinterp: associated pvbufread not found"},
        {" a1 pvcross 0, 1, " + a + ", 1, 0\n", "pvcross: associated pvbufread not found"},
        {" pvbufread 0, " + b + "\n a1 pvinterp 0, 1, " + in_quotes(dir.file("big.pvx")) +
             ", 1, 1, 1, 1, 0, 0\n",
         "frame size 512 does not match pvbufread frame size 256"},
    };
    for (const Case &c : cases) {
        Sound s = render("instr 1\n" + c.orchestra + " out a1\nendin\n", "i1 0 0.1\n");
        EXPECT_NE(s.messages.find(c.message), std::string::npos) << c.message << "\n"
                                                                  << s.messages;
    }
}

TEST(PvBufRead, PartnersFreedAtASectionEndAreNotFound)
{
    TempDir dir;
    std::string a = in_quotes(dir.file("a.pvx"));
    write_pvx(dir.file("a.pvx"), 8, sine(16, 0.5f));
    const std::string orc = "instr 1\n pvbufread 0, " + a + "\n tableseg 1, 1, 1\nendin\n"
                            "instr 2\n a1 pvinterp 0, 1, " + a + ", 1, 1, 1, 1, 0, 0\n out a1\nendin\n"
                            "instr 3\n a1 vpvoc 0, 1, " + a + "\n out a1\nendin\n";
    // Within a section the partners' memory stays after their note ends.
    Sound same = render(orc, "f1 0 256 -7 1 256 1\ni1 0 0.1\ni2 0.2 0.1\ni3 0.2 0.1\n");
    EXPECT_EQ(same.messages.find("not found"), std::string::npos) << same.messages;
    EXPECT_GT(rms(same.out, 1800, 2400), 0.1);
    Sound later = render(orc, "f1 0 256 -7 1 256 1\ni1 0 0.1\ns\ni2 0 0.1\ni3 0 0.1\n");
    EXPECT_NE(later.messages.find("pvinterp: associated pvbufread not found"), std::string::npos)
        << later.messages;
    EXPECT_NE(later.messages.find("vpvoc: associated tableseg not found"), std::string::npos);
}

// ---- pvadd ----

// Every bin b of 1 .. N/2 - 1 at amplitude 0.01 on its centre.
void every_bin(int, std::vector<float> &f)
{
    for (int b = 1; b < kN / 2; b++)
        f[2 * b] = 0.01f;
}

TEST(Pvadd, PlaysTheSelectedBinsAtTheirLevel)
{
    TempDir dir;
    std::string path = in_quotes(dir.file("all.pvx"));
    write_pvx(dir.file("all.pvx"), 8, every_bin);
    auto play = [&](const std::string &args) {
        return render("instr 1\n a1 pvadd 0, " + args.substr(0, args.find(',')) + ", " + path +
                          args.substr(args.find(',')) + "\n out a1\nendin\n",
                      "f1 0 4096 10 1\ni1 0 0.5\n");
    };
    struct Case {
        std::string args;  // multiplier, then pvadd's arguments after the file
        std::vector<int> played;
    } cases[] = {
        {"1, 1, 10, 5, 2", {5, 7, 9, 11, 13}},
        {"1, 1, 3", {1, 2}},            // bins 0 .. 2; bin 0 has no frequency
        {"1, 1, 0, 120", {120, 121, 122, 123, 124, 125, 126, 127}},
        {"2, 1, 0, 60", {60, 61, 62, 63}},  // doubled, 64 and up reach Nyquist
        {"1, 1, 10, 5, 2, 2, 1000", {5, 7, 9, 11, 13}},  // steady: kept
        {"1, 1, 10, 5, 2, 1, 1", {}},                    // fluctuating only: none
    };
    for (const Case &c : cases) {
        Sound s = play(c.args);
        ASSERT_EQ(s.out.size(), 4000u) << s.messages;
        const double mult = c.args[0] == '2' ? 2 : 1;
        for (int b = 1; b < kN / 2; b++) {
            bool on = std::find(c.played.begin(), c.played.end(), b) != c.played.end();
            double level = level_at(s.out, 256, 2048, b * kBinHz * mult);
            if (on)
                EXPECT_NEAR(level, 0.01, 5e-4) << c.args << " bin " << b;
            else if (b * kBinHz * mult < 4000)
                EXPECT_LT(level, 5e-4) << c.args << " bin " << b;
        }
    }
    struct Error {
        std::string args, message;
    } errors[] = {
        {"1, 1, 0, 0, 0", "pvadd: bin step 0 is below 1"},
        {"1, 0, 0", "pvadd: no oscillator table"},
        {"1, 1, 0, -1", "pvadd: first bin -1 is negative"},
    };
    for (const Error &e : errors) {
        Sound s = play(e.args);
        EXPECT_NE(s.messages.find(e.message), std::string::npos) << e.args << s.messages;
    }
}

// Steps, first bins and counts of no number or past any bin, on a frame
// large enough that a step held in int32 would overflow past the first bin.
TEST(Pvadd, ExtremeBinArguments)
{
    TempDir dir;
    constexpr int N = 512;
    std::string path = in_quotes(dir.file("wide.pvx"));
    write_pvx(dir.file("wide.pvx"), 8, [](int, std::vector<float> &f) {
        for (int b = 1; b < N / 2; b++)
            f[2 * b] = 0.01f;
    }, N);
    struct Case {
        std::string args;  // ifn, ibins, ibinoffset, ibinincr
        std::vector<int> played;
        const char *message;
    } cases[] = {
        {"1, 0, 200, 1e30", {200}, nullptr},
        {"1, 0, 200, 1e39", {200}, nullptr},
        {"1, 1e30, 250, 1", {250, 251, 252, 253, 254, 255}, nullptr},
        {"1, 0, 1e30, 1", {}, nullptr},
        {"1, 0, 0, sqrt(-1)", {}, "pvadd: bin step 0 is below 1"},
    };
    for (const Case &c : cases) {
        Sound s = render("instr 1\n a1 pvadd 0, 1, " + path + ", " + c.args + "\n out a1\nendin\n",
                         "f1 0 4096 10 1\ni1 0 0.5\n");
        if (c.message) {
            EXPECT_NE(s.messages.find(c.message), std::string::npos) << c.args << s.messages;
            continue;
        }
        ASSERT_EQ(s.out.size(), 4000u) << c.args << s.messages;
        for (int b = 1; b < N / 2; b++) {
            bool on = std::find(c.played.begin(), c.played.end(), b) != c.played.end();
            double level = level_at(s.out, 256, 2048, b * 8000.0 / N);
            if (on)
                EXPECT_NEAR(level, 0.01, 5e-4) << c.args << " bin " << b;
            else
                EXPECT_LT(level, 5e-4) << c.args << " bin " << b;
        }
    }
}

}  // namespace
