// mp3in and mp3len on MP3 files that libsndfile writes (skipped where it
// writes none).
#include "io/tests/render_fixture.h"

#include <cmath>
#include <fstream>

using rendertest::Render;
using rendertest::TempDir;

namespace {

// Encodes short sine files with libsndfile, plays them through mp3in in small orchestras, and
// checks the rendered samples and messages. The Mp3Test fixture writes a mono and a stereo file
// before each of its tests, or skips the test if no MP3 can be written. Rendered output is
// interleaved stereo, which channel splits before peaks are measured or samples are compared with
// an uninterrupted render. The last test needs no file and looks at the module's opcode table
// directly.
const char *kHeader = "sr = 44100\nksmps = 100\nnchnls = 2\n0dbfs = 1\n";

// One second of a 441 Hz sine, left at 0.5 and right at 0.25.
std::string write_mp3(const TempDir &dir, const std::string &name, int channels, int rate)
{
    std::string p = dir.file(name);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    SNDFILE *sf = sf_open(p.c_str(), SFM_WRITE, &info);
    // The empty name tells SetUp that this libsndfile cannot write the format.
    if (!sf)
        return "";
    std::vector<float> data(static_cast<size_t>(rate * channels));
    // At 44100 Hz one period of the sine is exactly 100 frames. Samples are interleaved, frame i
    // starting at i * channels.
    for (int i = 0; i < rate; i++)
        for (int c = 0; c < channels; c++)
            data[static_cast<size_t>(i * channels + c)] =
                (c == 0 ? 0.5f : 0.25f) * static_cast<float>(std::sin(6.283185307179586 * 441 * i / rate));
    // The count is in frames, not samples, so rate frames make one second whatever the channel
    // count.
    sf_writef_float(sf, data.data(), rate);
    sf_close(sf);
    return p;
}

// The extra arguments land right after the closing quote, so the text must begin with a comma.
std::string play(const std::string &file, const std::string &more = "")
{
    return "instr 1\na1, a2 mp3in \"" + file + "\"" + more + "\nouts a1, a2\nendin\n";
}

struct Mp3Test : ::testing::Test {
    TempDir dir;
    std::string mono, stereo;
    void SetUp() override
    {
        mono = write_mp3(dir, "mono.mp3", 1, 44100);
        // Skipping in SetUp also keeps the test body from running, so no test meets an empty file
        // name.
        if (mono.empty())
            GTEST_SKIP() << "libsndfile here writes no MP3";
        stereo = write_mp3(dir, "stereo.mp3", 2, 44100);
    }
};

std::vector<float> channel(const std::vector<float> &out, int c)
{
    std::vector<float> v;
    for (size_t i = static_cast<size_t>(c); i < out.size(); i += 2)
        v.push_back(out[i]);
    return v;
}

// The range is half open and cut at the end of v. An empty range gives 0, so callers check the
// length before they test for silence.
float peak(const std::vector<float> &v, size_t from, size_t to)
{
    float m = 0;
    for (size_t i = from; i < to && i < v.size(); i++)
        m = std::max(m, std::fabs(v[i]));
    return m;
}

TEST_F(Mp3Test, MonoOnBothOutputsThenSilence)
{
    Render r(kHeader, play(mono), "i1 0 1.5\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_TRUE(r.said("Input:  MPEG-1 Layer III, mono, ")) << r.messages;
    EXPECT_TRUE(r.said(" kbps, 44100 Hz  (0:01)")) << r.messages;
    EXPECT_FALSE(r.said("sample rate")) << r.messages;
    std::vector<float> l = channel(r.out, 0), rt = channel(r.out, 1);
    ASSERT_GE(l.size(), 66000u);
    EXPECT_EQ(l, rt);
    EXPECT_NEAR(0.5f, peak(l, 5000, 40000), 0.05f);
    // The file lasts 1 s and the note 1.5 s. The check starts at 1.3 s, clear of any decoder tail,
    // and expects exact zeros.
    EXPECT_EQ(0.0f, peak(l, 57330, 66150));

    Render s(kHeader, play(stereo), "i1 0 0.5\n");
    ASSERT_EQ(0, s.compileResult) << s.messages;
    EXPECT_TRUE(s.said("Input:  MPEG-1 Layer III, stereo, ")) << s.messages;
    EXPECT_NEAR(0.5f, peak(channel(s.out, 0), 5000, 20000), 0.05f);
    // Half the left level on the right shows that the channels are neither mixed nor swapped.
    EXPECT_NEAR(0.25f, peak(channel(s.out, 1), 5000, 20000), 0.03f);
}

TEST_F(Mp3Test, SkipStartsOnAWholeBuffer)
{
    Render whole(kHeader, play(mono), "i1 0 1\n");
    // The last argument divided by 4 and rounded up gives the frames in a buffer, and the skip is
    // rounded down to whole buffers. For 8192 that is 2048 frames, so 22050 becomes 10 * 2048 =
    // 20480.
    struct Case {
        const char *args;
        size_t start;  // first stream frame played
    } cases[] = {
        {", 0.5", 21504},           // 22050 rounded down to 1024-frame buffers
        {", 0.5, 0, 0, 8192", 20480},
        {", 0.25, 0, 0, 2", 11025},  // rounded up to one frame a buffer
        {", 0.01, 0, 0, 4097", 0}, // 1025 frames a buffer
        {", -1", 0},
    };
    std::vector<float> w = channel(whole.out, 0);
    ASSERT_GE(w.size(), 44100u);
    for (const Case &c : cases) {
        Render r(kHeader, play(mono, c.args), "i1 0 0.3\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        std::vector<float> v = channel(r.out, 0);
        ASSERT_GE(v.size(), 13000u) << c.args;
        // Samples must match exactly, so a start wrong by even one frame fails.
        for (size_t n = 0; n < 13000; n++)
            ASSERT_EQ(w[n + c.start], v[n]) << c.args << " at " << n;
    }
}

TEST_F(Mp3Test, TiedNotesWithSkipInitContinueTheStream)
{
    Render whole(kHeader, play(mono), "i1 0 0.6\n");
    // The negative duration holds the first note, and the second one takes it over. The final
    // argument 1 keeps that second init from restarting the file.
    Render tied(kHeader, play(mono, ", 0, 0, 1"), "i1 0 -0.3\ni1 0.3 0.3\n");
    ASSERT_EQ(0, tied.compileResult) << tied.messages;
    std::vector<float> w = channel(whole.out, 0), t = channel(tied.out, 0);
    ASSERT_GE(t.size(), 26400u);
    for (size_t n = 0; n < 26400; n++)
        ASSERT_EQ(w[n], t[n]) << n;
    // The file is announced once only, so the tied note did not open it again.
    EXPECT_EQ(1u, tied.count("Input:  MPEG-1")) << tied.messages;
}

TEST_F(Mp3Test, OtherRateAndLength)
{
    std::string half = write_mp3(dir, "half.mp3", 1, 22050);
    ASSERT_FALSE(half.empty());
    Render r(kHeader, play(half), "i1 0 0.1\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_TRUE(r.said("Input:  MPEG-2 Layer III, mono, ")) << r.messages;
    // A differing sample rate is only reported; the orchestra still compiles and runs.
    EXPECT_TRUE(r.said("mp3in: file sample rate (22050) != orchestra sr (44100)")) << r.messages;

    // The length is computed at init and sent out as audio, so the first output sample carries it.
    // An empty render also gives -1, which is why the missing file is checked by its message too.
    auto length = [&](const std::string &file, std::string *said) {
        Render l(kHeader, "instr 1\nilen mp3len \"" + file + "\"\na1 init ilen\nouts a1, a1\nendin\n",
                 "i1 0 0.01\n");
        *said = l.messages;
        return l.out.empty() ? -1.0f : l.out[0];
    };
    std::string said;
    EXPECT_FLOAT_EQ(1.0f, length(mono, &said)) << said;
    EXPECT_FLOAT_EQ(-1.0f, length(dir.file("none.mp3"), &said));
    EXPECT_NE(std::string::npos,
              said.find("mp3in: " + dir.file("none.mp3") + ": failed to open file"))
        << said;
    std::string junk = dir.file("junk.mp3");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // render opens it.
    std::ofstream(junk) << "not an mp3 at all";
    Render bad(kHeader, play(junk), "i1 0 0.1\n");
    EXPECT_TRUE(bad.said("INIT ERROR")) << bad.messages;
}

}  // namespace

extern "C" long mp3in_localops_init(QUAREL *, OpcodeEntry **);

TEST(Mp3Module, HandsOverItsTwoRows)
{
    OpcodeEntry *rows = nullptr;
    // The return value is the table's size in bytes, not its number of rows.
    EXPECT_EQ(static_cast<long>(2 * sizeof(OpcodeEntry)), mp3in_localops_init(nullptr, &rows));
    ASSERT_NE(rows, nullptr);
    EXPECT_STREQ("mp3in", rows[0].name);
    EXPECT_STREQ("aa", rows[0].outputTypes);
    // T takes the file name, and the four o's are the optional arguments that play appends or
    // leaves out.
    EXPECT_STREQ("Toooo", rows[0].inputTypes);
    EXPECT_STREQ("mp3len", rows[1].name);
    EXPECT_STREQ("T", rows[1].inputTypes);
}
