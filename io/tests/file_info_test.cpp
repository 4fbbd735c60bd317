// filelen, filenchnls, filesr, filebit, filepeak and filevalid on
// generated files.
#include "io/tests/render_fixture.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

using rendertest::kHeader1;
using rendertest::Render;
using rendertest::TempDir;
using rendertest::write_sound;

namespace {

// The init value the statement gives, played as one sample; NAN when the
// note did not start.
float ask(const std::string &statement, std::string *messages = nullptr)
{
    // The init value is copied into an audio variable and sent to the output, so the first
    // rendered sample carries the opcode's answer unchanged.
    Render r(kHeader1, "instr 1\nival " + statement + "\na1 init ival\nout a1\nendin\n",
             "i1 0 0.01\n");
    // The messages are copied before the result is judged, so a statement that stops its note
    // still hands its error text to the caller. The assignment replaces whatever an earlier call
    // left there.
    if (messages)
        *messages = r.messages;
    // NAN equals nothing, itself included, so a failed note cannot satisfy an EXPECT_FLOAT_EQ.
    // Tests that expect the failure use std::isnan.
    return r.compileResult == 0 && !r.out.empty() ? r.out[0] : NAN;
}

// Wraps a path in double quotes so that it can be spliced into orchestra text as a string
// constant. Nothing inside the path is escaped.
std::string q(const std::string &s)
{
    return "\"" + s + "\"";
}

TEST(FileInfo, LengthChannelsRateAndWidth)
{
    TempDir dir;
    struct Case {
        int format;
        int rate;
        int channels;
        // The expected filebit answer. Integer PCM gives its width as a positive number, while
        // float, double and mu-law are expected as -1, -2 and -16.
        float bits;
    } cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 16},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 22050, 2, 24},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, -1},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 11025, 1, 8},
        {SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1000, 3, -2},
        {SF_FORMAT_WAV | SF_FORMAT_ULAW, 8000, 1, -16},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string f = dir.file("f" + std::to_string(i++) + ".snd");
        // The value count makes each file two seconds long whatever its rate and width: 22050 Hz
        // stereo takes 2 * 22050 * 2 = 88200 values, which is 44100 frames. One expected length of
        // 2.0 therefore serves every row.
        write_sound(f, c.format, c.rate, c.channels,
                    std::vector<float>(static_cast<size_t>(2 * c.rate * c.channels), 0.1f));
        EXPECT_FLOAT_EQ(2.0f, ask("filelen " + q(f))) << f;
        EXPECT_FLOAT_EQ(c.channels, ask("filenchnls " + q(f))) << f;
        EXPECT_FLOAT_EQ(c.rate, ask("filesr " + q(f))) << f;
        EXPECT_FLOAT_EQ(c.bits, ask("filebit " + q(f))) << f;
    }
}

TEST(FileInfo, HeaderlessDataOnlyWhenAllowed)
{
    TempDir dir;
    std::string f = dir.file("notes.txt");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any note opens the file.
    std::ofstream(f) << std::string(4000, 'x');
    // Read as mono 16-bit output-format samples at sr 1000: 2000 samples.
    EXPECT_FLOAT_EQ(2.0f, ask("filelen " + q(f) + ", 1"));
    // With the last argument 0 the same file answers 0, and the note still starts; a stopped note
    // would give NAN and fail here.
    EXPECT_FLOAT_EQ(0.0f, ask("filelen " + q(f) + ", 0"));
    EXPECT_FLOAT_EQ(0.0f, ask("filesr " + q(f) + ", 0"));
}

TEST(FileInfo, ConvolutionAnalysisHeader)
{
    TempDir dir;
    std::string f = dir.file("impulse.qcv");
    // A header with no samples after it, so the answers below have to come from these ten words
    // alone. The expected length of 0.5 is 8000 / 16000.
    int32_t words[10] = {666, 0, 0, 36, 0, 3, 32767, 8000, 1, 0};
    float rate = 16000.0f;
    // The rate is stored as the bit pattern of a float. Assigning it to the integer element would
    // store the number 16000 instead, and reading it back as a float would give another value.
    std::memcpy(&words[4], &rate, sizeof rate);
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char *>(words), sizeof words);
    EXPECT_FLOAT_EQ(0.5f, ask("filelen " + q(f)));
    EXPECT_FLOAT_EQ(3.0f, ask("filenchnls " + q(f)));
    EXPECT_FLOAT_EQ(16000.0f, ask("filesr " + q(f)));
    EXPECT_FLOAT_EQ(0.0f, ask("filebit " + q(f)));
}

TEST(FileInfo, DashIMeansThePerformanceInput)
{
    TempDir dir;
    std::string f = dir.file("in.wav");
    write_sound(f, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000, 1, std::vector<float>(1500, 0));
    // Does the work of ask, but also passes command-line options, which is how the performance
    // gets its input file.
    auto run = [&](const std::string &statement, std::vector<std::string> options) {
        Render r(kHeader1, "instr 1\nival " + statement + "\na1 init ival\nout a1\nendin\n",
                 "i1 0 0.01\n", options);
        return r.out.empty() ? NAN : r.out[0];
    };
    // 1500 samples at 1000 Hz last 1.5 seconds.
    EXPECT_FLOAT_EQ(1.5f, run("filelen \"-i\"", {"-i", f}));
    EXPECT_FLOAT_EQ(1.0f, run("filevalid \"-i\"", {"-i", f}));
    EXPECT_FLOAT_EQ(0.0f, run("filevalid \"-i\"", {}));
    // Without an input the two opcodes part: filevalid answers 0 and lets the note run, whereas
    // filelen stops it, leaving no output.
    EXPECT_TRUE(std::isnan(run("filelen \"-i\"", {})));
}

TEST(FileInfo, PeakFromTheChunkOrByScanning)
{
    TempDir dir;
    std::string plain = dir.file("plain.wav"), chunk = dir.file("chunk.wav");
    // The peak is a magnitude, so -0.5 counts as 0.5. Giving the channels different peaks lets the
    // tests tell a whole-file answer from a channel 1 answer.
    std::vector<float> v = {0.1f, -0.5f, 0.25f, 0.2f};  // stereo: left peak 0.25, right 0.5
    write_sound(plain, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1000, 2, v);
    {
        SF_INFO info{};
        info.samplerate = 1000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *sf = sf_open(chunk.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr);
        // The request for a PEAK chunk has to come before the first samples are written. This is
        // why the file is made here directly with the sound-file library.
        sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_TRUE);
        // The count is in frames, so 2 stands for all four values of the stereo data.
        sf_writef_float(sf, v.data(), 2);
        sf_close(sf);
    }
    std::string said;
    // Results are on a scale where full scale is 32768, so 0.5 becomes 16384 and the left
    // channel's 0.25 becomes 8192.
    EXPECT_FLOAT_EQ(0.5f * 32768, ask("filepeak " + q(plain), &said));
    EXPECT_NE(std::string::npos, said.find("no PEAK chunk was found")) << said;
    EXPECT_FLOAT_EQ(0.25f * 32768, ask("filepeak " + q(plain) + ", 1", &said));
    EXPECT_FLOAT_EQ(0.5f * 32768, ask("filepeak " + q(chunk), &said));
    EXPECT_EQ(std::string::npos, said.find("no PEAK chunk")) << said;
    EXPECT_FLOAT_EQ(0.25f * 32768, ask("filepeak " + q(chunk) + ", 1", &said));
    // Channel 3 of a two-channel file stops the note instead of falling back to the whole-file
    // peak.
    EXPECT_TRUE(std::isnan(ask("filepeak " + q(plain) + ", 3", &said)));
    EXPECT_NE(std::string::npos,
              said.find("Input channel for peak exceeds number of channels in file"));
}

TEST(FileInfo, ValidAndMissingFiles)
{
    TempDir dir;
    std::string f = dir.file("here.wav");
    write_sound(f, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000, 1, std::vector<float>(10, 0));
    std::string said;
    EXPECT_FLOAT_EQ(1.0f, ask("filevalid " + q(f)));
    // A missing file is an ordinary answer for filevalid: it gives 0, and the messages do not
    // mention the name. The same path makes filelen below fail with an error.
    EXPECT_FLOAT_EQ(0.0f, ask("filevalid " + q(dir.file("gone.wav")), &said));
    EXPECT_EQ(std::string::npos, said.find("gone.wav")) << said;
    EXPECT_TRUE(std::isnan(ask("filelen " + q(dir.file("gone.wav")), &said)));
    EXPECT_NE(std::string::npos, said.find("filelen cannot open \"" + dir.file("gone.wav")))
        << said;
    // An empty sound file has no length, and no division by its rate.
    std::string empty = dir.file("empty.wav");
    write_sound(empty, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000, 1, {});
    EXPECT_FLOAT_EQ(0.0f, ask("filelen " + q(empty)));
}

}  // namespace

TEST(FileInfo, PvocexAnalysisFile)
{
    TempDir dir;
    std::string f = dir.file("two.pvx");
    QUAREL *maker = quarelCreate(nullptr);
    // Discards the messages of this helper engine, which exists only to write the analysis file.
    quarelSetMessageCallback(maker, [](QUAREL *, int, const char *, va_list) {});
    ASSERT_EQ(0, quarelPreCompile(maker));
    int fd = pvoc_createfile(maker, f.c_str(), 512, 256, 2, 0, 8000, 0, 0, 0.0f, nullptr, 0);
    ASSERT_GE(fd, 0);
    // A 512-point analysis has 257 bins of two values each, so a frame is 514 floats. Each channel
    // has its own frame, so 10 frames are 5 analysis times in stereo.
    std::vector<float> frames(10 * 514, 0.0f);
    ASSERT_EQ(1, pvoc_putframes(maker, fd, frames.data(), 10));
    // The file is closed and its engine destroyed before the first question, since ask opens the
    // file from an engine of its own.
    ASSERT_EQ(1, pvoc_closefile(maker, fd));
    quarelDestroy(maker);
    // Five analysis times of both channels, 256 samples apart.
    EXPECT_FLOAT_EQ(5 * 256 / 8000.0f, ask("filelen " + q(f)));
    EXPECT_FLOAT_EQ(2.0f, ask("filenchnls " + q(f)));
    EXPECT_FLOAT_EQ(8000.0f, ask("filesr " + q(f)));
    EXPECT_FLOAT_EQ(0.0f, ask("filebit " + q(f)));
}
