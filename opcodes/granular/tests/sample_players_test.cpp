// The memory-loaded sample player and the sound-file granulator, on WAV
// files the tests write themselves.
#include "opcodes/core/tests/signal_fixture.h"

#include <sndfile.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using sigtest::Render;

// Renders short orchestras around loscilx, sndload and diskgrain and compares their output with
// sound files whose frames are known. A WavFile writes its file in the constructor, orchestra()
// wraps the opcode line in an instrument, and Render compiles and plays it, leaving samples and
// messages to check. The engine runs at the files' own rate of 1000 Hz, so a player at unit speed
// moves one frame a sample and output index equals frame index. Each WavFile has to outlive the
// Render that reads it, because its destructor removes the file.
const std::string kHeader = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n0dbfs = 1\n";

// Table 3: 8 ones; table 5: the 8 points 0 .. 7.
const std::string kTables = "gi3 ftgen 3, 0, 8, -7, 1, 8, 1\n"
                            "gi5 ftgen 5, 0, 8, -2, 0, 1, 2, 3, 4, 5, 6, 7\n";

// The closing line sends a1 to the output, so a body has to assign a1 even when it only tests an
// init-time opcode; the sndload error cases add "a1 = 0" for that reason.
std::string orchestra(const std::string &body)
{
    return kHeader + kTables + "instr 1\n" + body + "out a1\nendin\n";
}

bool has(const Render &r, const char *text) { return r.messages.find(text) != std::string::npos; }

// A float WAV at 1000 Hz whose frame i holds (i % 97) / 100 (plus 0.5 on
// the second channel), removed when the test ends.
struct WavFile {
    std::string path;
    std::vector<float> frames; // first channel

    WavFile(const char *tag, int channels, int count)
    {
        // The tag keeps the files of one process apart and the process id keeps two simultaneous
        // runs apart.
        path = "/tmp/quarel_" + std::string(tag) + "_" + std::to_string(getpid()) + ".wav";
        SF_INFO info{};
        info.samplerate = 1000;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(nullptr, sf);
        std::vector<float> data;
        for (int i = 0; i < count; i++) {
            // The pattern repeats after 97 frames rather than a round number, so a read that is
            // 100 frames off shows: frame 100 holds 0.03, not 0.
            frames.push_back(static_cast<float>(i % 97) / 100.0f);
            data.push_back(frames.back());
            if (channels > 1)
                data.push_back(frames.back() + 0.5f);
        }
        // A constructor cannot use the ASSERT macros, so a failed open is recorded by the EXPECT
        // above and the write is skipped here.
        if (sf) {
            // The count is in frames, not floats: 50 stereo frames take 100 values from data.
            sf_writef_float(sf, data.data(), count);
            sf_close(sf);
        }
    }
    ~WavFile() { std::remove(path.c_str()); }
    std::string quoted() const { return "\"" + path + "\""; }
};

TEST(Loscilx, LoopModesOnASmallTable)
{
    // One frame a sample, no interpolation, loop from frame 2 to frame 6.
    struct Case {
        // Mode 1 wraps from 5 back to 2, so the end point 6 is not read and the period is 4. Mode
        // 2 climbs to 6, falls to 2, then restarts each fall at 5. Mode 3 swings between 6 and 2
        // with a period of 8.
        int mode;
        std::vector<float> want;
    } cases[] = {
        {1, {0, 1, 2, 3, 4, 5, 2, 3, 4, 5, 2, 3, 4, 5, 2, 3, 4, 5, 2, 3}},
        {2, {0, 1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 5, 4, 3, 2, 5, 4, 3, 2, 5}},
        {3, {0, 1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 3, 4, 5, 6, 5, 4, 3, 2, 3}},
    };
    for (const Case &c : cases) {
        // The note lasts 0.02 s, which is 20 samples at sr 1000, the length of the expected lists.
        Render r(orchestra("a1 loscilx 1, 1, 5, 1, 0, 0, " + std::to_string(c.mode) + ", 2, 6\n"),
                 "i1 0 0.02\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.samples.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_FLOAT_EQ(c.want[i], r.samples[i]) << "mode " << c.mode << " sample " << i;
    }
}

TEST(Loscilx, FileAtItsBaseFrequencyPlaysSampleForSample)
{
    WavFile wav("loscilx", 1, 300);
    // At the base frequency the read position stays on whole frames, where each interpolation
    // setting has to return the frame itself.
    for (const char *interp : {"0", "1", "2", "16"}) {
        Render r(orchestra("a1 loscilx 1, 440, " + wav.quoted() + ", " + interp + ", 440\n"),
                 "i1 0 0.4\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_FALSE(has(r, "ERROR")) << r.messages;
        ASSERT_GE(r.samples.size(), 400u);
        // The note is 400 samples long and the file 300 frames. Samples 300 and 301 lie between
        // the two checks and are not compared.
        for (size_t i = 0; i < 300; i++)
            ASSERT_FLOAT_EQ(wav.frames[i], r.samples[i]) << "window " << interp << " frame " << i;
        // No loop: past the end is silence.
        for (size_t i = 302; i < 400; i++)
            ASSERT_EQ(0.0f, r.samples[i]) << "window " << interp << " sample " << i;
    }
}

TEST(Loscilx, SndloadSetsTheBaseForLaterPlayers)
{
    WavFile wav("sndload", 1, 200);
    // The sndload line stands outside the instrument, so it runs before the note starts. The
    // player names no base frequency and gets 220 from sndload, and its amplitude 0.5 cancels the
    // sndload scale of 2, which is why plain frames are expected.
    Render r(kHeader + "sndload " + wav.quoted() + ", 0, 0, 0, 220, 2\n" +
                 "instr 1\na1 loscilx 0.5, 220, " + wav.quoted() + "\nout a1\nendin\n",
             "i1 0 0.15\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_FALSE(has(r, "ERROR")) << r.messages;
    ASSERT_GE(r.samples.size(), 150u);
    for (size_t i = 0; i < 150; i++)
        ASSERT_FLOAT_EQ(wav.frames[i], r.samples[i]) << "frame " << i;
}

TEST(Loscilx, Errors)
{
    WavFile stereo("loscilx_st", 2, 50);
    struct Case {
        std::string body;
        const char *message;
    } cases[] = {
        {"a1 loscilx 1, 1, " + stereo.quoted() + "\n",
         "number of output arguments inconsistent with number of sound file channels"},
        {"a1 loscilx 1, 1, \"/nonexistent/none.wav\"\n", "could not load '/nonexistent/none.wav'"},
        {"a1 loscilx 1, 1, 5, 1, 0, 0, 4\n", "invalid loop mode: 4"},
        {"sndload " + stereo.quoted() + ", 0, 0, 0, 0, 0, -1, 5\na1 = 0\n", "invalid loop mode: 5"},
        {"sndload " + stereo.quoted() + ", 12\na1 = 0\n", "invalid sample format: 12"},
    };
    for (const Case &c : cases) {
        // The refusals come from the opcodes' init work, so the test looks for the message text
        // and leaves the compile result alone.
        Render r(orchestra(c.body), "i1 0 0.05\ne\n");
        EXPECT_TRUE(has(r, c.message)) << c.message << "\n" << r.messages;
    }
}

TEST(Loscilx, StereoTableAndSincTranspositionStayInside)
{
    // A stereo table read past its end under a whole-sound loop, and sinc
    // kernels while transposing up and down.
    WavFile stereo("loscilx_tab", 2, 64);
    // The six players mix awkward arguments: 3.7 frames a sample crosses the 64-frame loop about
    // every 17 samples, a5 and a6 run at 1e12 and -1e9 with window sizes 300 and -4, and the loop
    // points 9 and 1 are reversed and reach past the 8-point table.
    Render r(kHeader + kTables + "gi7 ftgen 7, 0, 0, 1, " + stereo.quoted() +
                 ", 0, 0, 0\ninstr 1\na1, a2 loscilx 1, 3.7, 7, 64, 1, 0, 1, 0, 64\n"
                 "a3 loscilx 1, -2.3, 5, 16, 1, 0, 1\na4 loscilx 1, 0.3, 5, 8, 1, 0, 3, 1, 7\n"
                 "a5 loscilx 1, 1e12, 5, 300, 1, 3, 2, 9, 1\na6 loscilx 1, -1e9, 5, -4, 1, -7, 0\n"
                 "out a1 + a2 + a3 + a4 + a5 + a6\nendin\n",
             "i1 0 0.3\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_FALSE(has(r, "ERROR")) << r.messages;
    ASSERT_GE(r.samples.size(), 300u);
    // Exact values are not pinned; the sum has to stay free of NaN and infinity.
    for (MYFLT v : r.samples)
        ASSERT_TRUE(std::isfinite(v));
}

// How many of this process's descriptors are open on `path`.
int open_descriptors(const std::string &path)
{
    int n = 0;
    for (int fd = 0; fd < 4096; fd++) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink writes no terminating zero, so the target is built from the returned length. An
        // unused descriptor gives -1 and is skipped. The link holds an absolute path, so the path
        // argument has to be absolute too.
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len > 0 && path == std::string(target, static_cast<size_t>(len)))
            n++;
    }
    return n;
}

TEST(Diskgrain, GrainsOfAMonoFile)
{
    WavFile wav("diskgrain", 1, 500);
    // Ten grains a second put a grain every 100 samples, and 0.008 s makes it 8 samples long. A
    // pointer rate of 1 moves the start on by one grain length, 8 frames, and table 3 of ones
    // leaves the frames unshaped.
    Render r(orchestra("a1 diskgrain " + wav.quoted() + ", 1, 10, 1, 0.008, 1, 3, 2\n"),
             "i1 0 0.3\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_FALSE(has(r, "ERROR")) << r.messages;
    ASSERT_GE(r.samples.size(), 300u);
    // Grain g starts at sample 100 g, reading 9 frames from frame 8 g.
    for (size_t g = 0; g < 3; g++)
        for (size_t j = 0; j < 100; j++) {
            // Index 8 still sounds, so grain 1 covers frames 8 to 16 and shares frame 8 with the
            // end of grain 0.
            const float want = j <= 8 ? wav.frames[8 * g + j] : 0.0f;
            EXPECT_FLOAT_EQ(want, r.samples[100 * g + j]) << "grain " << g << " sample " << j;
        }
}

TEST(Diskgrain, PointerRunsThroughBufferRefillsAndTheFileEnd)
{
    // 4-sample grains every 8 samples with the pointer 800 frames on per
    // grain: the reads cross both buffer halves and wrap at the file's end.
    WavFile wav("diskgrain_long", 1, 100000);
    Render r(orchestra("a1 diskgrain " + wav.quoted() + ", 1, 125, 1, 0.004, 200, 3, 2\n"),
             "i1 0 1.5\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_FALSE(has(r, "ERROR")) << r.messages;
    ASSERT_GE(r.samples.size(), 1500u);
    for (size_t k = 0; k < 187; k++) {
        // Grain 125 starts at 800 * 125 = 100000, which wraps to frame 0, and grain 186 starts at
        // frame 48800.
        const float want = wav.frames[(800 * k) % 100000];
        // Neighbouring frames differ by at least 0.01, so this tolerance still catches a read that
        // is one frame off.
        ASSERT_NEAR(want, r.samples[8 * k], 2e-3f) << "grain " << k;
    }
}

TEST(Diskgrain, PointerRunningBackwards)
{
    WavFile wav("diskgrain_back", 1, 100000);
    Render r(orchestra("a1 diskgrain " + wav.quoted() + ", 1, 125, 1, 0.004, -200, 3, 2\n"),
             "i1 0 1.5\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_FALSE(has(r, "ERROR")) << r.messages;
    ASSERT_GE(r.samples.size(), 1500u);
    for (size_t k = 0; k < 187; k++) {
        // Grain 1 starts at frame 99200. The outer modulo is for grain 0, where 100000 - 0 would
        // be one past the last frame.
        const float want = wav.frames[(100000 - (800 * k) % 100000) % 100000];
        ASSERT_NEAR(want, r.samples[8 * k], 2e-3f) << "grain " << k;
    }
}

TEST(Diskgrain, ChannelMismatchAndClosing)
{
    WavFile stereo("diskgrain_st", 2, 100);
    Render bad(orchestra("a1 diskgrain " + stereo.quoted() + ", 1, 10, 1, 0.008, 1, 3, 2\n"),
               "i1 0 0.05\ne\n");
    EXPECT_TRUE(has(bad, "diskgrain: soundfile channel numbers do not match the number of outputs"))
        << bad.messages;
    // Each note closes its file when it ends, long before the engine is reset.
    WavFile mono("diskgrain_many", 1, 100);
    // Two notes share the file at the same time and a third starts at 0.02 s while they still
    // play, so each has to close its own descriptor.
    Render notes(orchestra("a1 diskgrain " + mono.quoted() + ", 1, 10, 1, 0.008, 1, 3, 2\n"),
                 "i1 0 0.05\ni1 0 0.05\ni1 0.02 0.05\ne\n");
    ASSERT_EQ(0, notes.compileResult) << notes.messages;
    EXPECT_FALSE(has(notes, "ERROR")) << notes.messages;
    EXPECT_EQ(0, open_descriptors(mono.path));
}

}  // namespace
