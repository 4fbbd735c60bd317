// soundin, diskin and diskin2 play generated files; soundout and soundouts
// write raw data.
#include "io/tests/render_fixture.h"
#include "opcodes/core/tests/ops_fixture.h"

#include <cmath>
#include <fstream>
#include <iterator>

using rendertest::kHeader1;
using rendertest::kHeader2;
using rendertest::ramp;
using rendertest::Render;
using rendertest::TempDir;
using rendertest::write_sound;

// Runs small orchestras that play files generated on the spot, then compares each output sample
// with the value computed for that file position. Most tests take the same path: a TempDir holds
// the file, write_sound or a plain stream fills it, instr wraps the opcode call, and Render
// compiles and performs it, leaving samples in out and text in messages. Output is on a scale
// where full level is 32768, and the orchestra rate is 1000, so sample n falls at n milliseconds.
// One test skips Render and calls the perform function declared here on a zeroed opcode block.
extern "C" int diskin2_perf(QUAREL *, void *);

namespace {

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// The body always becomes instrument 1, which is why the scores here start their notes with i1.
std::string instr(const std::string &body)
{
    return "instr 1\n" + body + "\nendin\n";
}

// Adds the quotes an orchestra string needs but escapes nothing, so the text must not contain a
// double quote itself.
std::string in_quotes(const std::string &s)
{
    return "\"" + s + "\"";
}

TEST(SoundStream, OtherRateFileResampledOnlyByDiskin2)
{
    // Declared before any Render so that the directory outlives the performance reading from it.
    TempDir dir;
    std::string f = dir.file("fast.wav");
    write_sound(f, kWav16, 2000, 1, ramp(2048));
    struct Case {
        const char *call;
        // At step 2, output sample 100 must equal file frame 200, which is 1600; at step 1 it is
        // frame 100, or 800.
        int step;  // file frames per output sample
        // Null means that no text about sample rates may appear at all.
        const char *warning;
    } cases[] = {
        {"diskin2 %s, 1", 2, nullptr},
        {"diskin2 %s, 1, 0, 0, 0, 1", 1, "diskin2: warning: file sample rate (2000) != orchestra sr (1000)"},
        {"diskin %s, 1", 1, "diskin: warning: file sample rate (2000) != orchestra sr (1000)"},
        {"soundin %s", 1, "soundin: file sample rate (2000) != orchestra sr (1000)"},
    };
    for (const Case &c : cases) {
        char call[512];
        // The table entry is itself the format string, and its %s takes the quoted path.
        std::snprintf(call, sizeof call, c.call, in_quotes(f).c_str());
        Render r(kHeader1, instr(std::string("a1 ") + call + "\nout a1"), "i1 0 0.9\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.out.size(), 900u) << call;
        // With step 2 the last frame read is 1798, still inside the 2048 written, so the end of
        // the file never plays a part.
        for (int n = 0; n < 900; n++)
            ASSERT_FLOAT_EQ(8.0f * n * c.step, r.out[n]) << call << " at " << n;
        if (c.warning)
            EXPECT_TRUE(r.said(c.warning)) << call << r.messages;
        else
            EXPECT_FALSE(r.said("sample rate")) << r.messages;
    }
}

TEST(SoundStream, DiskinBackwardsFromTheEnd)
{
    TempDir dir;
    std::string f = dir.file("r.wav");
    // The ramp makes position visible: frame k plays as 8 * k, so a wrong value tells which frame
    // was read instead.
    write_sound(f, kWav16, 1000, 1, ramp(500));
    Render r(kHeader1, instr("a1 diskin " + in_quotes(f) + ", -1\nout a1"), "i1 0 0.6\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.out.size(), 600u);
    // Reading starts at position 500, one past the last frame, so sample 0 is silent. Sample 1 is
    // frame 499, or 3992, and sample 500 reaches frame 0.
    for (int n = 0; n <= 500; n++)
        ASSERT_FLOAT_EQ(n == 0 ? 0.0f : 8.0f * (500 - n), r.out[n]) << n;
    // Without wrap, nothing is left to read once the position drops below frame 0.
    for (int n = 501; n < 600; n++)
        ASSERT_EQ(0.0f, r.out[n]) << n;
}

TEST(SoundStream, WrapLoopsWithoutAGap)
{
    TempDir dir;
    std::string f = dir.file("loop.wav");
    write_sound(f, kWav16, 1000, 1, ramp(100));
    for (const char *op : {"diskin", "diskin2"}) {
        // Speed 2 gets through 100 frames in 50 output samples, so the 500 samples checked cover
        // ten passes. Sample 49 is frame 98 and sample 50 must be frame 0 again, with no silent
        // sample between.
        std::string call = std::string("a1 ") + op + " " + in_quotes(f) + ", 2, 0, 1";
        Render r(kHeader1, instr(call + "\nout a1"), "i1 0 0.5\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.out.size(), 500u);
        for (int n = 0; n < 500; n++)
            ASSERT_FLOAT_EQ(8.0f * ((2 * n) % 100), r.out[n]) << op << " at " << n;
    }
}

TEST(SoundStream, Diskin2WindowSizes)
{
    TempDir dir;
    std::string f = dir.file("sine.wav");
    std::vector<float> sine;
    for (int k = 0; k < 2000; k++)
        sine.push_back(0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 10.0f * k / 1000.0f));
    write_sound(f, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1000, 1, sine);
    // Uses EXPECT because a fatal ASSERT can only return from a function that returns void, and
    // this lambda returns the samples.
    auto play = [&](int window) {
        std::string call = "a1 diskin2 " + in_quotes(f) + ", 0.5, 0, 0, 0, " + std::to_string(window);
        Render r(kHeader1, instr(call + "\nout a1"), "i1 0 1\n");
        EXPECT_EQ(0, r.compileResult) << r.messages;
        return r.out;
    };
    // Window argument, and the size it must act as.
    const int cases[][2] = {{0, 4}, {3, 4}, {5, 4}, {6, 8}, {2000, 1024}};
    // Compares whole outputs for exact equality, so both window arguments must lead to the very
    // same arithmetic, not just to similar sound.
    for (const auto &c : cases)
        EXPECT_EQ(play(c[1]), play(c[0])) << "window " << c[0];
    std::vector<float> cubic = play(4), sinc = play(8);
    // Guards the comparisons above: if the window argument were ignored, they would all pass
    // trivially.
    EXPECT_NE(cubic, sinc);
    // Both kernels follow the signal between its samples.
    for (const std::vector<float> *v : {&cubic, &sinc}) {
        ASSERT_GE(v->size(), 1000u);
        // Starts at sample 20, file position 10, since near the start the window reaches before
        // the first frame. At half speed sample 51 falls at position 25.5, which only
        // interpolation can supply.
        for (int n = 20; n < 1000; n++) {
            double expect = 0.5 * 32768 * std::sin(2 * M_PI * 10 * (n / 2.0) / 1000);
            ASSERT_NEAR(expect, (*v)[n], 0.01 * 16384) << n;
        }
    }
}

TEST(SoundStream, Diskin2FasterThanNormalStaysBandLimited)
{
    TempDir dir;
    std::string f = dir.file("slow.wav");
    std::vector<float> sine;
    for (int k = 0; k < 4000; k++)
        sine.push_back(0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 5.0f * k / 1000.0f));
    write_sound(f, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1000, 1, sine);
    // The pitch of 1.5 moves the 5 Hz tone to 7.5 Hz, and two seconds use 3000 of the 4000 frames.
    Render r(kHeader1, instr("a1 diskin2 " + in_quotes(f) + ", 1.5, 0, 0, 0, 16\nout a1"),
             "i1 0 2\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.out.size(), 2000u);
    // A 7.5 Hz tone well inside the band passes nearly unchanged.
    for (int n = 30; n < 2000; n++) {
        double expect = 0.5 * 32768 * std::sin(2 * M_PI * 5 * (1.5 * n) / 1000);
        ASSERT_NEAR(expect, r.out[n], 0.03 * 16384) << n;
    }
}

TEST(SoundStream, SoundinNegativeSkipGivesSilenceFirst)
{
    TempDir dir;
    std::string f = dir.file("r.wav");
    write_sound(f, kWav16, 1000, 1, ramp(1000));
    // A skip of -0.5 s is 500 samples of silence, so sample 500 plays frame 0 and sample 1199
    // plays frame 699, short of the end.
    Render r(kHeader1, instr("a1 soundin " + in_quotes(f) + ", -0.5\nout a1"), "i1 0 1.2\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.out.size(), 1200u);
    for (int n = 0; n < 1200; n++)
        ASSERT_FLOAT_EQ(n < 500 ? 0.0f : 8.0f * (n - 500), r.out[n]) << n;
}

TEST(SoundStream, ChannelCountMustMatchTheOutputs)
{
    TempDir dir;
    std::string f = dir.file("st.wav");
    write_sound(f, kWav16, 1000, 2, ramp(200, 2));
    for (const char *op : {"soundin", "diskin", "diskin2"}) {
        for (const char *level : {"-m7", "-m0"}) {
            // Only soundin lacks a pitch argument, and it is the only one of the three names
            // starting with s.
            std::string call = std::string("a1 ") + op + " " + in_quotes(f) + (op[0] == 's' ? "" : ", 1");
            Render r(kHeader1, instr(call + "\nout a1"), "i1 0 0.1\n", {level});
            std::string expect = std::string(op) +
                                 ": number of output args inconsistent with number of file channels";
            EXPECT_TRUE(r.said(expect)) << op << level << r.messages;
            // What the file holds is told before it is refused.
            const size_t opened = r.messages.find(std::string(op) + ": opened '");
            // Converting to std::string compares the text; comparing two char pointers would
            // compare addresses.
            if (level == std::string("-m7")) {
                ASSERT_NE(std::string::npos, opened) << op << r.messages;
                EXPECT_NE(std::string::npos, r.messages.find("2 channel(s)", opened)) << op;
                // The offset of the refusal must be the larger one, which fixes the order of the
                // two messages.
                EXPECT_LT(opened, r.messages.find(expect)) << op << r.messages;
            } else {
                EXPECT_EQ(std::string::npos, opened) << op << r.messages;
            }
            for (float v : r.out)
                ASSERT_EQ(0.0f, v) << op;
        }
        // Two outputs read the two channels.
        std::string call = std::string("a1, a2 ") + op + " " + in_quotes(f) + (op[0] == 's' ? "" : ", 1");
        Render r(kHeader2, instr(call + "\nouts a1, a2"), "i1 0 0.1\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.out.size(), 200u);
        // Output is interleaved, so frame n has its first channel at 2 * n and its second at 2 * n
        // + 1. The second ramp is twice as steep, which exposes swapped or duplicated channels.
        for (int n = 0; n < 100; n++) {
            ASSERT_FLOAT_EQ(8.0f * n, r.out[2 * n]) << op;
            ASSERT_FLOAT_EQ(16.0f * n, r.out[2 * n + 1]) << op;
        }
    }
}

TEST(SoundStream, FloatDataScalesByItsFileType)
{
    TempDir dir;
    std::string wav = dir.file("f.wav"), au = dir.file("f.au");
    write_sound(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1000, 1, std::vector<float>(200, 0.25f));
    // Outside WAV, AIFF and W64 float data is on the engine's own scale.
    SF_INFO info{};
    info.samplerate = 1000;
    info.channels = 1;
    info.format = SF_FORMAT_AU | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(au.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr);
    sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    std::vector<float> big(200, 1000.0f);
    sf_writef_float(sf, big.data(), 200);
    // Closing completes the file before any opcode opens it.
    sf_close(sf);
    for (const char *op : {"soundin", "diskin", "diskin2"}) {
        // In the WAV file 0.25 of full level becomes 0.25 * 32768 = 8192, while the AU value 1000
        // must come through unscaled.
        for (const auto &[path, level] : {std::pair{wav, 8192.0f}, std::pair{au, 1000.0f}}) {
            std::string call = std::string("a1 ") + op + " " + in_quotes(path) + (op[0] == 's' ? "" : ", 1");
            Render r(kHeader1, instr(call + "\nout a1"), "i1 0 0.1\n");
            ASSERT_EQ(0, r.compileResult) << r.messages;
            ASSERT_GE(r.out.size(), 100u);
            // Each file holds one constant value, so a single sample away from the start is
            // enough.
            EXPECT_FLOAT_EQ(level, r.out[50]) << op << " " << path;
        }
    }
}

TEST(SoundStream, HeaderlessFilesAndSampleFormats)
{
    TempDir dir;
    std::string f = dir.file("data.raw");
    {
        // The inner block closes the stream before the file is played; otherwise buffered samples
        // might not be on disk yet.
        std::ofstream o(f, std::ios::binary);
        for (int16_t k = 0; k < 300; k++)
            o.write(reinterpret_cast<const char *>(&k), 2);
    }
    // Format 4 reads 16-bit samples; 10 is refused.
    Render ok(kHeader1, instr("a1 diskin " + in_quotes(f) + ", 1, 0, 0, 4\nout a1"), "i1 0 0.2\n");
    ASSERT_EQ(0, ok.compileResult) << ok.messages;
    ASSERT_GE(ok.out.size(), 200u);
    // A 16-bit sample keeps its integer value on the engine's scale, so frame 100 reads as 100.
    EXPECT_FLOAT_EQ(100.0f, ok.out[100]);
    for (const char *op : {"soundin", "diskin", "diskin2"}) {
        // The format is the third argument of soundin, after the skip time, but the fifth of the
        // diskin pair.
        std::string args = op[0] == 's' ? ", 0, 10" : ", 1, 0, 0, 10";
        Render bad(kHeader1, instr(std::string("a1 ") + op + " " + in_quotes(f) + args + "\nout a1"),
                   "i1 0 0.1\n");
        EXPECT_TRUE(bad.said(std::string(op) + ": unknown sample format")) << bad.messages;
    }
    Render missing(kHeader1, instr("a1 diskin2 \"nowhere.wav\", 1\nout a1"), "i1 0 0.1\n");
    EXPECT_TRUE(missing.said("diskin2: nowhere.wav: failed to open file")) << missing.messages;
}

TEST(SoundStream, ReadsCommonEncodings)
{
    TempDir dir;
    // Values k / 128 that 8 bits hold exactly; µ-law within its step.
    std::vector<float> v;
    for (int k = 0; k < 100; k++)
        v.push_back(static_cast<float>(k % 64) / 128.0f);
    struct Case {
        const char *name;
        int format;
        const char *formatArg;  // for a headerless file
        // Relative to the signal, as the step of µ-law grows with level; 0 demands an exact match.
        float tolerance;
    } cases[] = {
        {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "0", 0},
        {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "0", 0},
        {"mu.raw", SF_FORMAT_RAW | SF_FORMAT_ULAW, "3", 0.05f},
        {"s8.raw", SF_FORMAT_RAW | SF_FORMAT_PCM_S8, "1", 0},
    };
    for (const Case &c : cases) {
        std::string f = dir.file(c.name);
        write_sound(f, c.format, 1000, 1, v);
        for (const char *op : {"soundin", "diskin", "diskin2"}) {
            std::string args = op[0] == 's' ? std::string(", 0, ") + c.formatArg
                                             : std::string(", 1, 0, 0, ") + c.formatArg;
            Render r(kHeader1, instr(std::string("a1 ") + op + " " + in_quotes(f) + args + "\nout a1"),
                     "i1 0 0.1\n");
            ASSERT_EQ(0, r.compileResult) << r.messages;
            ASSERT_GE(r.out.size(), 100u);
            // The added 0.01 keeps some room where the value is 0: for µ-law that is 0.05 * 32768
            // * 0.01, about 16. At 0.25 the allowance is about 426.
            for (int n = 0; n < 100; n++)
                ASSERT_NEAR(v[n] * 32768, r.out[n], c.tolerance * 32768 * (v[n] + 0.01f))
                    << c.name << " " << op << " at " << n;
        }
    }
}

TEST(SoundStream, SkipInitKeepsThePositionAcrossTiedNotes)
{
    TempDir dir;
    std::string f = dir.file("r.wav");
    write_sound(f, kWav16, 1000, 1, ramp(1000));
    // The negative duration holds the first note, so the second takes over the same instance, and
    // the final 1 tells diskin to skip its init. If init ran again, sample 200 would fall back to
    // 0 instead of going on with 1600.
    Render r(kHeader1, instr("a1 diskin " + in_quotes(f) + ", 1, 0, 0, 0, 1\nout a1"),
             "i1 0 -0.2\ni1 0.2 0.2\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    ASSERT_GE(r.out.size(), 400u);
    for (int n = 0; n < 400; n++)
        ASSERT_FLOAT_EQ(8.0f * n, r.out[n]) << n;
}

TEST(SoundStream, Diskin2WithoutAFileSilencesAndReportsOnce)
{
    opstest::Engine e(4);
    // All zero bytes stand for an opcode whose init never ran. Since the block is raw memory, the
    // alignment has to be asked for explicitly.
    alignas(16) unsigned char block[4096] = {};
    // Filled with 7 so that the zeros checked below must have been written by the call.
    float out[4] = {7, 7, 7, 7};
    // The argument pointers follow directly after the header, the output coming first.
    auto **args = reinterpret_cast<MYFLT **>(block + sizeof(OpcodeInstanceHeader));
    args[0] = out;
    EXPECT_NE(0, diskin2_perf(e.q, block));
    for (float v : out)
        EXPECT_EQ(0.0f, v);
    ASSERT_EQ(1u, e.errors.size());
    EXPECT_NE(std::string::npos, e.errors[0].find("diskin2: file descriptor closed or invalid"));
}

TEST(SoundStream, SoundoutWritesRawSamplesAndFlushesAtNoteEnd)
{
    TempDir dir;
    std::string mono = dir.file("mono.raw"), stereo = dir.file("st.raw");
    // The line reaches 1000 after one second, so sample n is close to n. Format 6 stores 4-byte
    // floats and format 4 stores 16-bit integers.
    std::string orc = "instr 1\na1 line 0, 1, 1000\nsoundout a1, " + in_quotes(mono) +
                      ", 6\nsoundouts a1, -a1, " + in_quotes(stereo) + ", 4\nendin\n";
    Render r(kHeader1, orc, "i1 0 1.5\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_TRUE(r.said("soundout is deprecated; use fout instead")) << r.messages;
    EXPECT_TRUE(r.said("soundouts: opening RAW outfile")) << r.messages;
    // The stream buffer iterator takes every byte as it is, whereas formatted reading would skip
    // whitespace bytes.
    auto bytes = [](const std::string &p) {
        std::ifstream i(p, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(i), {});
    };
    std::vector<char> m = bytes(mono), s = bytes(stereo);
    // An exact size shows that the last, partly filled buffer was written too: 1500 samples of 4
    // bytes.
    ASSERT_EQ(1500u * 4, m.size());
    ASSERT_EQ(1500u * 2 * 2, s.size());
    for (int n = 0; n < 1000; n++) {
        float v;
        // Copying the bytes avoids reading a float through a char pointer, which the aliasing
        // rules forbid.
        std::memcpy(&v, m.data() + 4 * n, 4);
        ASSERT_NEAR(n, v, 1e-3) << n;
        int16_t l, rr;
        std::memcpy(&l, s.data() + 4 * n, 2);
        // A stereo frame takes 4 bytes, so the second channel lies 2 bytes after the first.
        std::memcpy(&rr, s.data() + 4 * n + 2, 2);
        // A difference of 1 covers the step from float to integer.
        ASSERT_NEAR(n, l, 1) << n;
        ASSERT_NEAR(-n, rr, 1) << n;
    }
    // Format 3 is refused for writing, although the reading opcodes accept it above for the µ-law
    // file.
    Render bad(kHeader1, "instr 1\nasig init 0\nsoundout asig, \"x.raw\", 3\nendin\n", "i1 0 0.1\n");
    EXPECT_TRUE(bad.said("soundout: invalid sample format: 3")) << bad.messages;
}

}  // namespace
