// Sound output and input through the quarel program: what an orchestra
// writes must come back from the file exactly, in every encoding, through
// pipes and standard output, and audio input must pass through unchanged.
#include "e2e_support.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

using e2e::readSound;
using e2e::RunResult;
using e2e::runHost;
using e2e::TempDir;

// Two constant channels at the default full scale (32768): 8192 is a quarter
// and -12288 three eighths of full scale, exact in every integer encoding
// whichever of 2^(n-1) or 2^(n-1)-1 the library scales by.
const char *kConstantOrc =
    "sr = 8000\nksmps = 8\nnchnls = 2\n"
    "instr 1\n"
    "  aleft = 8192\n"
    "  aright = -12288\n"
    "  outs aleft, aright\n"
    "endin\n";
const char *kHalfSecond = "i 1 0 0.5\ne\n";

struct Encoding {
    const char *name;
    std::vector<std::string> flags;
    int container;  // SF_FORMAT_TYPEMASK part expected in the file
    int encoding;   // SF_FORMAT_SUBMASK part
    double left, right;  // stored values
};

class ConstantRender : public ::testing::TestWithParam<Encoding> {};

TEST_P(ConstantRender, ReadsBackBitExact)
{
    const Encoding &e = GetParam();
    TempDir dir;
    e2e::writeFile(dir.file("c.orc"), kConstantOrc);
    e2e::writeFile(dir.file("c.sco"), kHalfSecond);
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), e.flags.begin(), e.flags.end());
    args.insert(args.end(), {"-o", "out.snd", "c.orc", "c.sco"});
    RunResult r = runHost(args, dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "") << "nothing may reach standard output";

    e2e::Sound s = readSound(dir.file("out.snd"));
    ASSERT_TRUE(s.ok) << sf_strerror(nullptr);
    EXPECT_EQ(s.info.format & SF_FORMAT_TYPEMASK, e.container);
    EXPECT_EQ(s.info.format & SF_FORMAT_SUBMASK, e.encoding);
    EXPECT_EQ(s.info.channels, 2);
    EXPECT_EQ(s.info.samplerate, 8000);
    ASSERT_EQ(s.info.frames, 4000);
    for (sf_count_t i = 0; i < s.info.frames; i++) {
        ASSERT_EQ(s.at(i, 0), e.left) << "frame " << i;
        ASSERT_EQ(s.at(i, 1), e.right) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, ConstantRender,
    ::testing::Values(
        Encoding{"Wav16", {"-W", "-s"}, SF_FORMAT_WAV, SF_FORMAT_PCM_16, 8192, -12288},
        Encoding{"Wav24", {"-W", "-3"}, SF_FORMAT_WAV, SF_FORMAT_PCM_24, 2097152, -3145728},
        Encoding{"WavFloat", {"-W", "-f"}, SF_FORMAT_WAV, SF_FORMAT_FLOAT, 0.25, -0.375},
        Encoding{"Aiff16", {"-A", "-s"}, SF_FORMAT_AIFF, SF_FORMAT_PCM_16, 8192, -12288},
        Encoding{"Aiff24LongOption", {"--format=aiff:24bit"}, SF_FORMAT_AIFF, SF_FORMAT_PCM_24,
                 2097152, -3145728},
        // Float data outside WAV, AIFF and W64 carries the engine's own scale.
        Encoding{"AuFloatUnscaled", {"--format=au:float"}, SF_FORMAT_AU, SF_FORMAT_FLOAT, 8192,
                 -12288}),
    [](const ::testing::TestParamInfo<Encoding> &i) { return std::string(i.param.name); });

// Audio input read with "-i" and written again with "-o" is unchanged.
TEST(SoundInput, PassesThroughUnchanged)
{
    struct Case {
        int format;
        std::vector<std::string> flags;
    };
    const Case cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, {"-f"}},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, {"-s"}},
    };
    const char *orc =
        "sr = 8000\nksmps = 16\nnchnls = 1\n"
        "instr 1\n"
        "  a1 in\n"
        "  out a1\n"
        "endin\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags[0]);
        TempDir dir;
        // A varied signal: a sine plus a ramp, on the 16-bit grid and below
        // half scale so every integer encoding holds it exactly.
        std::vector<float> in(4000);
        for (size_t i = 0; i < in.size(); i++) {
            double v = 0.3 * std::sin(0.013 * static_cast<double>(i)) + 0.1 * (static_cast<double>(i % 97) / 97.0);
            in[i] = static_cast<float>(std::lround(v * 32768.0) / 32768.0);
        }
        ASSERT_TRUE(e2e::writeSound(dir.file("in.wav"), c.format, 8000, 1, in));
        e2e::writeFile(dir.file("p.orc"), orc);
        e2e::writeFile(dir.file("p.sco"), "i 1 0 0.5\ne\n");
        std::vector<std::string> args = {"-d", "-W"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.insert(args.end(), {"-i", "in.wav", "-o", "out.wav", "p.orc", "p.sco"});
        RunResult r = runHost(args, dir);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        e2e::Sound s = readSound(dir.file("out.wav"), false);
        ASSERT_TRUE(s.ok);
        ASSERT_EQ(s.info.frames, 4000);
        EXPECT_EQ(s.info.format, c.format);
        size_t mismatches = 0;
        for (size_t i = 0; i < in.size(); i++)
            if (static_cast<float>(s.samples[i]) != in[i] && mismatches++ < 5)
                ADD_FAILURE() << "sample " << i << ": " << s.samples[i] << " != " << in[i];
        EXPECT_EQ(mismatches, 0u);
    }
}

// Output through a pipe: WAV cannot be rewound there, so the type becomes
// IRCAM with a message, and the command receives the whole performance.
TEST(SoundOutput, ThroughPipeBecomesIrcam)
{
    TempDir dir;
    e2e::writeFile(dir.file("c.orc"), kConstantOrc);
    e2e::writeFile(dir.file("c.sco"), kHalfSecond);
    RunResult r = runHost({"-d", "-W", "-s", "-o", "|cat > piped.sf", "c.orc", "c.sco"}, dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Output file type changed to IRCAM for use in pipe"), std::string::npos)
        << r.err;
    e2e::Sound s = readSound(dir.file("piped.sf"));
    ASSERT_TRUE(s.ok) << sf_strerror(nullptr);
    EXPECT_EQ(s.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_IRCAM);
    ASSERT_EQ(s.info.channels, 2);
    ASSERT_EQ(s.info.frames, 4000);
    for (sf_count_t i = 0; i < s.info.frames; i++) {
        ASSERT_EQ(s.at(i, 0), 8192) << "frame " << i;
        ASSERT_EQ(s.at(i, 1), -12288) << "frame " << i;
    }
}

// Headerless output to standard output: exactly the samples, nothing else
// (no message may be mixed into the audio).
TEST(SoundOutput, RawToStdoutCarriesOnlySamples)
{
    TempDir dir;
    e2e::writeFile(dir.file("c.orc"), kConstantOrc);
    e2e::writeFile(dir.file("c.sco"), kHalfSecond);
    RunResult r = runHost({"-d", "-h", "-s", "-o", "stdout", "c.orc", "c.sco"}, dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.out.size(), 4000u * 2 * sizeof(int16_t));
    for (size_t i = 0; i < 4000; i++) {
        int16_t frame[2];
        std::memcpy(frame, r.out.data() + i * sizeof frame, sizeof frame);
        ASSERT_EQ(frame[0], 8192) << "frame " << i;
        ASSERT_EQ(frame[1], -12288) << "frame " << i;
    }
}

// An output file that cannot be created fails the run and says why.
TEST(SoundOutput, UncreatableFileFailsWithTheReason)
{
    TempDir dir;
    e2e::writeFile(dir.file("c.orc"), kConstantOrc);
    e2e::writeFile(dir.file("c.sco"), kHalfSecond);
    RunResult r = runHost({"-d", "-W", "-o", "nodir/out.wav", "c.orc", "c.sco"}, dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("sfinit: cannot create output file nodir/out.wav: " +
                         std::string(std::strerror(ENOENT))),
              std::string::npos)
        << r.err;
}

}  // namespace

namespace {

// Real-time output on the null module is paced by the clock: half a second
// of score takes about half a second, and nothing is written anywhere.
TEST(SoundOutput, NullRealtimeModuleIsPacedByTheClock)
{
    TempDir dir;
    e2e::writeFile(dir.file("c.orc"), kConstantOrc);
    e2e::writeFile(dir.file("c.sco"), kHalfSecond);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    RunResult r = runHost({"-d", "-odac", "-+rtaudio=null", "c.orc", "c.sco"}, dir);
    clock_gettime(CLOCK_MONOTONIC, &end);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
    EXPECT_GE(seconds, 0.4) << r.err;
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(e2e::fileExists(dir.file("dac")));
}

}  // namespace
