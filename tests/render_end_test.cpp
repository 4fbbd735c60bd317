// How a render through the quarel program ends and what it leaves behind:
// non-finite samples, every listed file format, a score without events and
// an interrupted render.
#include "e2e_support.h"

#include <cmath>
#include <map>
#include <sys/stat.h>
#include <sys/types.h>
#include <regex>

namespace {

using e2e::readSound;
using e2e::RunResult;
using e2e::runHost;
using e2e::startHost;
using e2e::TempDir;

// Left channel NaN (0/0 at init time), right channel a quarter of full scale.
const char *kNanOrc =
    "sr = 8000\nksmps = 8\nnchnls = 2\n"
    "instr 1\n"
    "  izero = p4\n"
    "  aleft = izero / izero\n"
    "  aright = 8192\n"
    "  outs aleft, aright\n"
    "endin\n";

// The per-channel counts of the end report's out-of-range line.
std::vector<int> overall_out_of_range(const std::string &err)
{
    std::smatch m;
    std::vector<int> counts;
    if (std::regex_search(err, m, std::regex("overall samples out of range:([ 0-9]*)"))) {
        std::istringstream in(m[1].str());
        for (int n; in >> n;)
            counts.push_back(n);
    }
    return counts;
}

TEST(NonFiniteOutput, WrittenAsSilenceAndCountedOutOfRange)
{
    struct Case {
        const char *flag;
        double right;  // stored value of the finite channel
    } cases[] = {{"-s", 8192}, {"-f", 0.25}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        TempDir dir;
        e2e::writeFile(dir.file("n.orc"), kNanOrc);
        e2e::writeFile(dir.file("n.sco"), "i 1 0 0.5 0\ne\n");
        RunResult r = runHost({"-d", "-W", c.flag, "-o", "out.wav", "n.orc", "n.sco"}, dir);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        e2e::Sound s = readSound(dir.file("out.wav"));
        ASSERT_TRUE(s.ok);
        ASSERT_EQ(s.info.frames, 4000);
        for (sf_count_t i = 0; i < s.info.frames; i++) {
            ASSERT_EQ(s.at(i, 0), 0) << "frame " << i;
            ASSERT_EQ(s.at(i, 1), c.right) << "frame " << i;
        }
        EXPECT_EQ(overall_out_of_range(r.err), (std::vector<int>{4000, 0})) << r.err;

        if (c.right != 0.25)
            continue;
        // The float file's peak chunk: the finite channel's peak, 0 for the other.
        SF_INFO info{};
        SNDFILE *f = sf_open(dir.file("out.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        double peaks[2] = {-1, -1};
        EXPECT_EQ(sf_command(f, SFC_GET_MAX_ALL_CHANNELS, peaks, sizeof peaks), SF_TRUE);
        sf_close(f);
        EXPECT_EQ(peaks[0], 0);
        EXPECT_NEAR(peaks[1], 0.25, 1e-4);
    }
}

}  // namespace

namespace {

// A quarter of full scale on one channel for a tenth of a second.
const char *kQuarterOrc = "sr = 44100\nksmps = 10\nnchnls = 1\n"
                          "instr 1\n  a1 = 8192\n  out a1\nendin\n";

struct Format {
    const char *name;
    std::vector<std::string> flags;
    int format;        // container and encoding expected in the file
    double tolerance;  // on the normalised value read back
};

// Named, not dumped: the bytes of a Format include padding never written.
void PrintTo(const Format &f, std::ostream *os) { *os << f.name; }

class FormatRoundTrip : public ::testing::TestWithParam<Format> {};

TEST_P(FormatRoundTrip, ReadsBackWhatWasRendered)
{
    const Format &f = GetParam();
    TempDir dir;
    e2e::writeFile(dir.file("q.orc"), kQuarterOrc);
    e2e::writeFile(dir.file("q.sco"), "i 1 0 0.1\ne\n");
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), f.flags.begin(), f.flags.end());
    args.insert(args.end(), {"-o", "out.snd", "q.orc", "q.sco"});
    RunResult r = runHost(args, dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    SF_INFO rawInfo{};
    rawInfo.samplerate = 44100;
    rawInfo.channels = 1;
    rawInfo.format = f.format;
    bool raw = (f.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW;
    e2e::Sound s = readSound(dir.file("out.snd"), false, raw ? &rawInfo : nullptr);
    ASSERT_TRUE(s.ok) << sf_strerror(nullptr);
    EXPECT_EQ(s.info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), f.format);
    EXPECT_EQ(s.info.channels, 1);
    ASSERT_EQ(s.info.frames, 4410);
    // Lossy encoders settle after their first block.
    for (sf_count_t i = 2048; i < 4000; i++)
        ASSERT_NEAR(s.at(i), 0.25, f.tolerance) << "frame " << i;
}

constexpr int kPcm16 = SF_FORMAT_PCM_16;
constexpr double kExact = 1e-6;

INSTANTIATE_TEST_SUITE_P(
    EveryListedFormat, FormatRoundTrip,
    ::testing::Values(
        Format{"wav", {"--format=wav"}, SF_FORMAT_WAV | kPcm16, kExact},
        Format{"aiff", {"--format=aiff"}, SF_FORMAT_AIFF | kPcm16, kExact},
        Format{"au", {"--format=au"}, SF_FORMAT_AU | kPcm16, kExact},
        Format{"raw", {"--format=raw"}, SF_FORMAT_RAW | kPcm16, kExact},
        Format{"paf", {"--format=paf"}, SF_FORMAT_PAF | kPcm16, kExact},
        Format{"svx", {"--format=svx"}, SF_FORMAT_SVX | kPcm16, kExact},
        Format{"nist", {"--format=nist"}, SF_FORMAT_NIST | kPcm16, kExact},
        Format{"voc", {"--format=voc"}, SF_FORMAT_VOC | kPcm16, kExact},
        Format{"ircam", {"--format=ircam"}, SF_FORMAT_IRCAM | kPcm16, kExact},
        Format{"w64", {"--format=w64"}, SF_FORMAT_W64 | kPcm16, kExact},
        Format{"mat4", {"--format=mat4"}, SF_FORMAT_MAT4 | kPcm16, kExact},
        Format{"mat5", {"--format=mat5"}, SF_FORMAT_MAT5 | kPcm16, kExact},
        Format{"pvf", {"--format=pvf"}, SF_FORMAT_PVF | kPcm16, kExact},
        Format{"xi", {"--format=xi"}, SF_FORMAT_XI | SF_FORMAT_DPCM_16, kExact},
        Format{"htk", {"--format=htk"}, SF_FORMAT_HTK | kPcm16, kExact},
        Format{"sds", {"--format=sds"}, SF_FORMAT_SDS | kPcm16, 1e-4},
        Format{"avr", {"--format=avr"}, SF_FORMAT_AVR | kPcm16, kExact},
        Format{"wavex", {"--format=wavex"}, SF_FORMAT_WAVEX | kPcm16, kExact},
        Format{"sd2", {"--format=sd2"}, SF_FORMAT_SD2 | kPcm16, kExact},
        Format{"flac", {"--format=flac"}, SF_FORMAT_FLAC | kPcm16, kExact},
        Format{"flac24", {"--format=flac:24bit"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, kExact},
        Format{"caf", {"--format=caf"}, SF_FORMAT_CAF | kPcm16, kExact},
        Format{"wve", {"--format=wve"}, SF_FORMAT_WVE | SF_FORMAT_ALAW, 0.01},
        Format{"ogg", {"--format=ogg"}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.02},
        Format{"oggFlag", {"--ogg", "-+vorbis_quality=0.9"}, SF_FORMAT_OGG | SF_FORMAT_VORBIS,
               0.02},
        Format{"mpc2k", {"--format=mpc2k"}, SF_FORMAT_MPC2K | kPcm16, kExact},
        Format{"rf64", {"--format=rf64"}, SF_FORMAT_RF64 | kPcm16, kExact},
        // The sample formats, each in a container that holds it.
        Format{"alaw", {"--format=alaw"}, SF_FORMAT_WAV | SF_FORMAT_ALAW, 0.01},
        Format{"ulaw", {"-u"}, SF_FORMAT_WAV | SF_FORMAT_ULAW, 0.01},
        Format{"schar", {"-A", "-c"}, SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, kExact},
        Format{"uchar", {"-8"}, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, kExact},
        Format{"float", {"-f"}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kExact},
        Format{"double", {"--format=double"}, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, kExact},
        Format{"long", {"-l"}, SF_FORMAT_WAV | SF_FORMAT_PCM_32, kExact},
        Format{"int24", {"-3"}, SF_FORMAT_WAV | SF_FORMAT_PCM_24, kExact},
        Format{"ircamFlag", {"-J", "-l"}, SF_FORMAT_IRCAM | SF_FORMAT_PCM_32, kExact},
        Format{"noheader", {"-h", "-s"}, SF_FORMAT_RAW | kPcm16, kExact}),
    [](const ::testing::TestParamInfo<Format> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// The refusal lists the modules by the names the option takes, and every
// one of them is then taken.
TEST(RealtimeModule, UnknownNameIsRefusedWithTheLoadedModules)
{
    TempDir dir;
    e2e::writeFile(dir.file("q.orc"), kQuarterOrc);
    e2e::writeFile(dir.file("q.sco"), "i 1 0 0.1\ne\n");
    RunResult r = runHost({"-d", "-odac", "-+rtaudio=nosuch", "q.orc", "q.sco"}, dir);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("unknown rtaudio module: 'nosuch'"), std::string::npos) << r.err;
    std::smatch listed;
    ASSERT_TRUE(std::regex_search(
        r.err, listed, std::regex("rtaudio modules loaded: (.*) \\(choose one with -\\+rtaudio=\\)\n")))
        << r.err;
    EXPECT_EQ(listed[1].str(), "null, haiku");

    RunResult midi = runHost({"-d", "-n", "-M0", "-+rtmidi=nosuch", "q.orc", "q.sco"}, dir);
    EXPECT_NE(midi.exitCode, 0);
    EXPECT_NE(midi.err.find("rtmidi modules loaded: null, haiku (choose one with -+rtmidi=)\n"),
              std::string::npos)
        << midi.err;

    std::istringstream names(listed[1].str());
    for (std::string name; std::getline(names >> std::ws, name, ',');) {
        SCOPED_TRACE(name);
        RunResult taken = runHost({"-d", "-odac", "-+rtaudio=" + name, "q.orc", "q.sco"}, dir);
        EXPECT_EQ(taken.exitCode, 0) << taken.err;
        EXPECT_EQ(taken.err.find("unknown rtaudio module"), std::string::npos) << taken.err;
        EXPECT_NE(taken.err.find("written to dac"), std::string::npos) << taken.err;
    }
}

// A library named on the command line is loaded or the run ends, saying why;
// the directory scan still only warns about what it cannot open.
TEST(CommandLineLibrary, ThatCannotBeLoadedEndsTheRun)
{
    TempDir dir;
    e2e::writeFile(dir.file("q.orc"), kQuarterOrc);
    e2e::writeFile(dir.file("q.sco"), "i 1 0 0.1\ne\n");
    e2e::writeFile(dir.file("text.so"), "not a library");
    for (const char *library : {"nosuch.so", "./text.so"}) {
        SCOPED_TRACE(library);
        RunResult r = runHost({"-n", "-m", "1023", std::string("--opcode-lib=") + library, "q.orc", "q.sco"},
                              dir);
        EXPECT_NE(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("could not open library '") + library + "' (" + library + ": "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(std::string(" *** error loading '") + library + "'"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Sorting score"), std::string::npos) << r.err;
    }

    std::string plugins = dir.file("plugins");
    mkdir(plugins.c_str(), 0755);
    e2e::writeFile(plugins + "/broken.so", "not a library");
    setenv("OPCODEDIR", plugins.c_str(), 1);
    RunResult scanned = runHost({"-n", "q.orc", "q.sco"}, dir);
    unsetenv("OPCODEDIR");
    EXPECT_EQ(scanned.exitCode, 0) << scanned.err;
    EXPECT_NE(scanned.err.find("WARNING: could not open library '" + plugins + "/broken.so' ("),
              std::string::npos)
        << scanned.err;
}

}  // namespace

namespace {

// With file output and nothing but the score to bring events, a score
// without any ends the performance at once instead of writing silence
// without end.
TEST(EventlessScore, FileRenderEndsAtOnceWithAWarning)
{
    struct Case {
        const char *name;
        std::vector<std::string> inputs;  // after the options
        std::map<std::string, std::string> files;
        sf_count_t frames = 0;
    } cases[] = {
        {"empty score", {"q.orc", "q.sco"}, {{"q.sco", ""}}},
        {"comment-only score", {"q.orc", "q.sco"}, {{"q.sco", "; nothing yet\n\n"}}},
        {"document without a score",
         {"d.qld"},
         {{"d.qld", std::string("<QuarelSynthesizer>\n<QlInstruments>\n") + kQuarterOrc +
                        "</QlInstruments>\n</QuarelSynthesizer>\n"}}},
        {"orchestra only", {"--orc", "q.orc"}, {}},
        // A note the orchestra header starts plays to its end: 0.1 s.
        {"note from the header",
         {"--orc", "s.orc"},
         {{"s.orc", std::string(kQuarterOrc) + "schedule 1, 0, 0.1\n"}},
         4410},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        e2e::writeFile(dir.file("q.orc"), kQuarterOrc);
        for (const auto &[name, text] : c.files)
            e2e::writeFile(dir.file(name), text);
        std::vector<std::string> args = {"-d", "-o", "out.wav"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        RunResult r = runHost(args, dir, "/dev/null", 20);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("the score has no events"), std::string::npos) << r.err;
        e2e::Sound s = readSound(dir.file("out.wav"));
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.info.frames, c.frames);
    }
}

// Line events may still come: the dummy score stays.
TEST(EventlessScore, LineEventsKeepTheDummyScore)
{
    TempDir dir;
    e2e::writeFile(dir.file("q.orc"), kQuarterOrc);
    e2e::writeFile(dir.file("events"), "i 1 0 0.1\ne\n");
    RunResult r = runHost({"-d", "-L", "stdin", "-o", "out.wav", "--orc", "q.orc"}, dir,
                          dir.file("events"), 20);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("no events"), std::string::npos) << r.err;
}

}  // namespace

namespace {

off_t fileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A quarter of full scale on one channel, and a second note that keeps each
// period busy for milliseconds, so that signals land inside periods.
const char *kSlowPeriodsOrc = "sr = 44100\nksmps = 100\nnchnls = 1\n"
                              "instr 1\n  a1 = 8192\n  out a1\nendin\n"
                              "instr 2\n  kn = 0\n  until kn >= 1000000 do\n"
                              "    kn = kn + 1\n  od\nendin\n";

// An hour-long note interrupted once its render is under way: the file is
// closed with the sizes of what was rendered and the usual end report. A
// burst of further signals, inside the last period and while the file is
// closed, ends it the same way.
TEST(StopSignal, InterruptedRenderLeavesAReadableFile)
{
    struct Case {
        int signo;
        int burstMicros;  // when not 0, signal again at this interval until the end
    } cases[] = {{SIGINT, 0}, {SIGTERM, 0}, {SIGINT, 2000}, {SIGINT, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.signo << " every " << c.burstMicros << " us");
        TempDir dir;
        e2e::writeFile(dir.file("q.orc"), kSlowPeriodsOrc);
        e2e::writeFile(dir.file("q.sco"), "i 1 0 3600\ni 2 0 3600\n");
        std::string out = dir.file("out.wav"), err = dir.file("err");
        pid_t pid = startHost({"-d", "-o", "out.wav", "q.orc", "q.sco"}, dir, err);
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 12000 && fileSize(out) < 4096; i++)
            usleep(5000);
        ASSERT_GE(fileSize(out), 4096) << e2e::readFile(err);
        kill(pid, c.signo);
        int status = 0;
        const int pause = c.burstMicros ? c.burstMicros : 5000;
        for (long waited = 0; waited < 60000000 && waitpid(pid, &status, WNOHANG) == 0; waited += pause) {
            usleep(pause);
            if (c.burstMicros)
                kill(pid, c.signo);
        }
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "did not stop";
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signo);
        std::string log = e2e::readFile(err);
        EXPECT_NE(log.find("end of score."), std::string::npos) << log;

        e2e::Sound s = readSound(out);
        ASSERT_TRUE(s.ok);
        off_t size = fileSize(out);
        ASSERT_GT(s.info.frames, 0);
        // The header counts every frame in the file, and nothing more.
        EXPECT_LE(s.info.frames * 2, size);
        EXPECT_LT(size - s.info.frames * 2, 200);
        EXPECT_EQ(s.at(s.info.frames - 1), 8192);
        // As many frames as the end report says were rendered: whole
        // 256-frame blocks and a last one that may be partial.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, std::regex("([0-9]+) 512 sample blks of shorts")))
            << log;
        sf_count_t blocks = std::stoll(m[1].str());
        EXPECT_LE(s.info.frames, blocks * 256);
        EXPECT_GT(s.info.frames, (blocks - 1) * 256);
    }
}

// A signal while the orchestra is still being read ends the run at once
// with the signal's status, however long the compile would take: here the
// orchestra is a pipe that never ends.
TEST(StopSignal, BeforeThePerformanceEndsTheRunAtOnce)
{
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        TempDir dir;
        std::string orc = dir.file("slow.orc"), err = dir.file("err");
        ASSERT_EQ(mkfifo(orc.c_str(), 0600), 0);
        e2e::writeFile(dir.file("q.sco"), "i 1 0 1\n");
        pid_t pid = startHost({"-d", "-o", "out.wav", "slow.orc", "q.sco"}, dir, err);
        ASSERT_GT(pid, 0);
        // The pipe opens for writing once the program opens it to read.
        int writer = -1;
        int status = 0;
        for (int i = 0; i < 12000 && writer < 0; i++) {
            writer = open(orc.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer < 0 && (errno != ENXIO || waitpid(pid, &status, WNOHANG) != 0))
                break;
            if (writer < 0)
                usleep(5000);
        }
        if (writer < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "never opened the orchestra: " << e2e::readFile(err);
        }
        kill(pid, signo);
        for (int i = 0; i < 12000 && waitpid(pid, &status, WNOHANG) == 0; i++)
            usleep(5000);
        bool stopped = waitpid(pid, &status, WNOHANG) != 0;
        close(writer);
        if (!stopped) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "went on compiling";
        }
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + signo);
    }
}

}  // namespace
