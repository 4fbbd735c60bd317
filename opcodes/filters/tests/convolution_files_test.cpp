// Convolution with impulse responses from files written here: analysis
// files for "convolve"/"convle", sound files for "pconvolve". A unit impulse
// must bring back the stored response exactly as late as the block sizes fix.
#include "opcodes/core/tests/signal_fixture.h"

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sigtest::Render;

// Writes impulse responses to disk, renders a short instrument that convolves a unit impulse with
// them, and compares the result sample by sample. Each test owns a TempDir, fills it through
// AnalysisFile or write_sound, and splices the returned paths into opcode lines that instrument()
// wraps. Render runs the orchestra; good cases then go to expect_response, while for bad ones the
// messages are searched for the expected text. The directory must outlive the renders, since the
// files are read when the note starts. Expected delays are counted against the ksmps of 10 set
// here.
const std::string kHeader = "sr = 1000\nksmps = 10\nnchnls = 1\n0dbfs = 1\n";
// p4 = 1 is the impulse height. The note's 0.1 s gives 100 samples, enough for the longest check
// below: a delay of 26, 40 response samples and 10 of silence make 76.
const char *kScore = "i 1 0 0.1 1\ne\n";

// diff subtracts the previous sample, so the constant p4 turns into 1, 0, 0, ... and aimp is a
// unit impulse on the note's first sample. The body must end in a newline, or its last statement
// would run into endin.
std::string instrument(const std::string &body)
{
    return kHeader + "instr 1\naone = p4\naimp diff aone\n" + body + "endin\n";
}

struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array; path
        // keeps its own copy.
        char name[] = "/tmp/quarel_conv_XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Each response's unpacked spectrum at the padded length, as the analysis
// file stores it.
std::vector<float> spectra(const std::vector<std::vector<float>> &irs, int32_t &Lp)
{
    const size_t L = irs[0].size();
    Lp = 1;
    // The smallest power of two that holds the linear convolution of two L-sample blocks without
    // wraparound: L = 3 needs 5 and gets 8, L = 30 needs 59 and gets 64, L = 1 stays at 1.
    while (Lp < static_cast<int32_t>(2 * L - 1))
        Lp <<= 1;
    QUAREL *q = quarelCreate(nullptr);
    std::vector<float> out;
    for (const auto &h : irs) {
        // Lp / 2 + 1 complex bins take Lp + 2 floats, 10 for a three-sample response. The zero
        // fill doubles as the padding behind the response.
        std::vector<float> b(Lp + 2, 0.0f);
        std::copy(h.begin(), h.end(), b.begin());
        if (Lp > 1)
            quarelRealFFT(q, b.data(), Lp);
        // The packed transform keeps the real Nyquist value in b[1]. It moves to a bin of its own
        // at the end, and the imaginary parts of the first and last bins become 0. At length 1 no
        // transform runs: a response of 0.5 is stored as 0.5, 0, 0.
        b[Lp] = Lp > 1 ? b[1] : 0;
        if (Lp > 1)
            b[1] = 0;
        b[Lp + 1] = 0;
        out.insert(out.end(), b.begin(), b.end());
    }
    quarelDestroy(q);
    return out;
}

// The defaults describe a file the opcodes accept, so a test can spoil one field and know which
// check it provokes.
struct AnalysisFile {
    int32_t magic = 666, headBytes = 32, dataFormat = 36, channel = 0x7fff;
    int32_t srcChannels = 0;   // 0: the number of responses
    long dropBytes = 0;        // cut from the end
    std::string write(const std::string &path, const std::vector<std::vector<float>> &irs) const
    {
        int32_t Lp;
        std::vector<float> data = spectra(irs, Lp);
        // The byte count is taken before dropBytes cuts the file, so a truncated file still
        // announces its full data. Two three-sample responses give 2 * 10 * 4 = 80 bytes.
        const int32_t head[8] = {magic, headBytes, static_cast<int32_t>(data.size() * 4), dataFormat,
                                 0, srcChannels ? srcChannels : static_cast<int32_t>(irs.size()),
                                 channel, static_cast<int32_t>(irs[0].size())};
        std::vector<unsigned char> bytes(sizeof head);
        std::memcpy(bytes.data(), head, sizeof head);
        const float sr = 1000;
        // The sample rate is a float among integers: it overwrites the zero placeholder in the
        // fifth word, bytes 16 to 19.
        std::memcpy(bytes.data() + 16, &sr, 4);
        // Sizes of 16 and 1 << 20 are only claimed in the header; the file itself keeps 32 header
        // bytes, so the reader has to reject the number rather than the layout.
        if (headBytes > 32 && headBytes < (1 << 16))
            bytes.resize(headBytes, 0);
        const size_t at = bytes.size();
        bytes.resize(at + data.size() * 4);
        std::memcpy(bytes.data() + at, data.data(), data.size() * 4);
        bytes.resize(bytes.size() - dropBytes);
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
};

// Checks three stretches: silence before the delay, the response itself, and ten samples of
// silence after it, which would expose wraparound or a repeated block.
void expect_response(const std::vector<MYFLT> &got, const std::vector<float> &h, size_t delay,
                     const std::string &what)
{
    // A failed ASSERT leaves only this helper, and the calling test goes on with its next case.
    ASSERT_GE(got.size(), delay + h.size() + 10) << what;
    for (size_t i = 0; i < delay + h.size() + 10; i++) {
        const double want = (i >= delay && i < delay + h.size()) ? h[i - delay] : 0.0;
        EXPECT_NEAR(got[i], want, 1e-5) << what << " sample " << i;
    }
}

const std::vector<float> kLeft = {0.5f, -0.25f, 0.125f};
const std::vector<float> kRight = {-0.75f, 0.375f, 0.0625f};

TEST(Convolve, ImpulseReturnsTheStoredResponseOneRingLate)
{
    TempDir dir;
    const std::string mono = AnalysisFile{}.write(dir.file("mono.qcv"), {kLeft});
    const std::string stereo = AnalysisFile{}.write(dir.file("stereo.qcv"), {kLeft, kRight});
    // Thirty samples: the ring is one block of 30 at ksmps 10.
    std::vector<float> longer(30);
    for (size_t i = 0; i < longer.size(); i++)
        longer[i] = 0.01f * static_cast<float>(i + 1);
    const std::string thirty = AnalysisFile{}.write(dir.file("thirty.qcv"), {longer});
    const std::vector<float> gain = {0.5f};
    const std::string single = AnalysisFile{}.write(dir.file("single.qcv"), {gain});
    // The delays equal the smallest multiple of L that is not below ksmps: 12 for L = 3, 30 for L
    // = 30, 10 for L = 1. The two stereo outputs are checked in separate cases because the
    // instrument plays one channel.
    struct Case {
        std::string body;
        std::vector<float> h;
        size_t delay;
    } cases[] = {
        // L = 3, ksmps = 10: R = 12.
        {"a1 convolve aimp, \"" + mono + "\"\nout a1\n", kLeft, 12},
        {"a1, a2 convolve aimp, \"" + stereo + "\"\nout a1\n", kLeft, 12},
        {"a1, a2 convle aimp, \"" + stereo + "\"\nout a2\n", kRight, 12},
        {"a1 convle aimp, \"" + stereo + "\", 2\nout a1\n", kRight, 12},
        {"a1 convolve aimp, \"" + thirty + "\"\nout a1\n", longer, 30},
        {"a1 convolve aimp, \"" + single + "\"\nout a1\n", gain, 10},  // L = 1: R = ksmps
        // The output written over its own input.
        {"aimp convolve aimp, \"" + mono + "\"\nout aimp\n", kLeft, 12},
    };
    for (const Case &c : cases) {
        Render r(instrument(c.body), kScore);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_EQ(r.messages.find("INIT ERROR"), std::string::npos) << r.messages;
        expect_response(r.samples, c.h, c.delay, c.body);
    }
}

TEST(Convolve, BadFilesAndChannelsFailTheNote)
{
    TempDir dir;
    const std::string stereo = AnalysisFile{}.write(dir.file("stereo.qcv"), {kLeft, kRight});
    // The responses stay the same in each variant, so only the changed field can cause the
    // refusal.
    auto variant = [&](const char *name, auto change) {
        AnalysisFile f;
        change(f);
        return f.write(dir.file(name), {kLeft, kRight});
    };
    const std::string magic = variant("magic.qcv", [](AnalysisFile &f) { f.magic = 665; });
    const std::string format = variant("format.qcv", [](AnalysisFile &f) { f.dataFormat = 35; });
    const std::string shortHead = variant("head16.qcv", [](AnalysisFile &f) { f.headBytes = 16; });
    const std::string bigHead = variant("head.qcv", [](AnalysisFile &f) { f.headBytes = 1 << 20; });
    const std::string truncated = variant("cut.qcv", [](AnalysisFile &f) { f.dropBytes = 4; });
    const std::string noChannels = variant("zero.qcv", [](AnalysisFile &f) { f.srcChannels = -1; });
    const std::string tiny = dir.file("tiny.qcv");
    {
        // Six bytes: the complete little-endian magic 0x029a = 666, then half of the header size.
        // The length is passed explicitly because the literal contains zero bytes.
        FILE *f = std::fopen(tiny.c_str(), "wb");
        std::fwrite("\x9a\x02\0\0\x20\0", 1, 6, f);
        std::fclose(f);
    }
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"a1, a2 convolve aimp, \"" + magic + "\"", "not a CONVOLVE file (magic 665)"},
        {"a1, a2 convolve aimp, \"" + format + "\"", "unsupported CONVOLVE data format 35"},
        {"a1 convolve aimp, \"" + stereo + "\", 3",
         "CONVOLVE: channel number greater than number of channels in source"},
        {"a1, a2 convolve aimp, \"" + stereo + "\", 1",
         "CONVOLVE: output channels not equal to number of channels in source"},
        {"a1 convolve aimp, \"" + stereo + "\"",
         "CONVOLVE: output channels not equal to number of channels in source"},
        {"a1, a2 convolve aimp, \"" + shortHead + "\"", "CONVOLVE: invalid header size 16"},
        {"a1, a2 convolve aimp, \"" + bigHead + "\"", "CONVOLVE: invalid header size 1048576"},
        {"a1, a2 convolve aimp, \"" + truncated + "\"", "holds less filter data than its header"},
        {"a1, a2 convolve aimp, \"" + noChannels + "\"", "CONVOLVE: invalid channel count -1"},
        {"a1 convolve aimp, \"" + tiny + "\"", "is too short for its header"},
        {"a1 convolve aimp, \"" + dir.file("missing.qcv") + "\"", "CONVOLVE cannot load"},
    };
    for (const Case &c : cases) {
        Render r(instrument(c.body + "\nout a1\n"), kScore);
        // Compilation succeeds even for bad files; the failure belongs to the note's
        // initialisation and shows up in the messages.
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_NE(r.messages.find("INIT ERROR"), std::string::npos) << c.body << r.messages;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << c.body << "\n" << r.messages;
    }
}

// All channels must be as long as the first, whose length sets the frame count. Float samples keep
// the values unrounded.
std::string write_sound(const std::string &path, const std::vector<std::vector<float>> &channels)
{
    SF_INFO info{};
    info.samplerate = 1000;
    info.channels = static_cast<int>(channels.size());
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<float> frames;
    // Frames are interleaved, left then right for each index, as sf_writef_float expects.
    for (size_t i = 0; i < channels[0].size(); i++)
        for (const auto &c : channels)
            frames.push_back(c[i]);
    sf_writef_float(sf, frames.data(), static_cast<sf_count_t>(channels[0].size()));
    sf_close(sf);
    return path;
}

TEST(Pconvolve, DelayFollowsThePartitionSize)
{
    TempDir dir;
    // Forty samples, so the larger partitions hold several.
    std::vector<float> h(40);
    // A falling ramp from 0.5 to -0.28 has no repeated values, so swapped or shifted partitions
    // cannot cancel out. At size 16 it spans three partitions: 16, 16 and 8 samples.
    for (size_t i = 0; i < h.size(); i++)
        h[i] = 0.5f - 0.02f * static_cast<float>(i);
    const std::string mono = write_sound(dir.file("mono.wav"), {h});
    const std::string stereo = write_sound(dir.file("stereo.wav"), {kLeft, kRight});
    struct Case {
        std::string body;
        std::vector<float> h;
        size_t delay;
    } cases[] = {
        {"a1 pconvolve aimp, \"" + mono + "\", 16\nout a1\n", h, 26},   // P > ksmps: P + ksmps
        {"a1 pconvolve aimp, \"" + mono + "\", 2\nout a1\n", h, 0},     // P divides ksmps
        {"a1 pconvolve aimp, \"" + mono + "\", 5\nout a1\n", h, 10},    // rounds up to 8
        {"a1 pconvolve aimp, \"" + mono + "\", 4\nout a1\n", h, 10},    // P < ksmps: ksmps
        {"a1, a2 pconvolve aimp, \"" + stereo + "\", 4, 0\nout a1\n", kLeft, 10},
        {"a1, a2 pconvolve aimp, \"" + stereo + "\", 4, 0\nout a2\n", kRight, 10},
        {"a1 pconvolve aimp, \"" + stereo + "\", 4, 2\nout a1\n", kRight, 10},
    };
    for (const Case &c : cases) {
        Render r(instrument(c.body), kScore);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_EQ(r.messages.find("INIT ERROR"), std::string::npos) << r.messages;
        expect_response(r.samples, c.h, c.delay, c.body);
    }
}

TEST(Pconvolve, ReportsAndRefusals)
{
    TempDir dir;
    const std::string stereo = write_sound(dir.file("stereo.wav"), {kLeft, kRight});
    // One channel with no frames, not an absent channel list, so channels[0] exists and the file
    // has a valid header.
    const std::string empty = write_sound(dir.file("empty.wav"), {{}});
    {
        Render r(instrument("a1, a2 pconvolve aimp, \"" + stereo + "\", 4\nout a1\n"), kScore);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        // Three frames at 1000 Hz last 0.003 s, which prints as 0.0.
        EXPECT_NE(r.messages.find("analyzing 3 sample frames (0.0 secs)"), std::string::npos)
            << r.messages;
    }
    // A request of 1e30 must saturate at the largest 32-bit integer, as the message shows. Without
    // a channel argument the outputs must match the file's two channels; with channel 1 selected,
    // two outputs are one too many.
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"a1 pconvolve aimp, \"" + stereo + "\", 4, 5", "channel request 5 illegal"},
        {"a1 pconvolve aimp, \"" + stereo + "\", 4, 1e30", "channel request 2147483647 illegal"},
        {"a1 pconvolve aimp, \"" + stereo + "\", 4",
         "PCONVOLVE: number of output channels not equal to input channels"},
        {"a1, a2 pconvolve aimp, \"" + stereo + "\", 4, 1",
         "PCONVOLVE: number of output channels not equal to input channels"},
        {"a1 pconvolve aimp, \"" + dir.file("missing.wav") + "\", 4",
         "pconvolve: error while impulse file"},
        // No partitions to convolve with.
        {"a1 pconvolve aimp, \"" + empty + "\", 4", "holds no sound"},
    };
    for (const Case &c : cases) {
        Render r(instrument(c.body + "\nout a1\n"), kScore);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_NE(r.messages.find("INIT ERROR"), std::string::npos) << c.body << r.messages;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << c.body << "\n" << r.messages;
    }
}

}  // namespace
