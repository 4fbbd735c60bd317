// Sound output to files, standard output and pipes; sound input from files
// and pipes; dither, clipping, header rewriting and header strings.
#include "audio_fixture.h"

#include "io/sndfile_read.h"
#include "io/sndfile_types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <set>

using iotest::Engine;
using iotest::TempDir;
using iotest::read_all;

namespace {

// libsndfile keeps the file type above the low 16 bits of its format word. The engine's options
// hold the two parts separately, and (type << 16) | format joins them again.
constexpr int kWav = SF_FORMAT_WAV >> 16;
constexpr int kAiff = SF_FORMAT_AIFF >> 16;
constexpr int kAu = SF_FORMAT_AU >> 16;
constexpr int kIrcam = SF_FORMAT_IRCAM >> 16;
constexpr int kW64 = SF_FORMAT_W64 >> 16;

// Sets the encoding and its sample size together, since the two must agree. Call it before the
// output is opened.
void set_format(Engine &e, int type, int format)
{
    e.q->options->fileType = type;
    e.q->options->sampleFormat = format;
    e.q->options->sampleSize = sfsampsize(format);
}

// Left channel 1000, right -2500: exact in every encoding at 0dBFS 32768.
void constant_stereo(Engine &e)
{
    // Steps by pairs, so the engine must have two output channels.
    for (size_t i = 0; i < e.spout.size(); i += 2) {
        e.spout[i] = 1000.0f;
        e.spout[i + 1] = -2500.0f;
    }
}

}  // namespace

// Writes one constant through each encoding and checks it three ways: as floats, as raw integers,
// and through the engine's own reader. 1000 and 2500 are whole numbers at a full scale of 32768,
// so no encoding has to round and exact comparison is valid.
TEST(SoundOutput, ConstantBufferIsBitExactInEveryEncoding)
{
    struct Case {
        const char *label;
        int type;
        int format;
        bool scaled;  // stored at +-1.0 full scale, else at the engine's scale
    } cases[] = {
        {"wav16", kWav, SF_FORMAT_PCM_16, true},   {"wav24", kWav, SF_FORMAT_PCM_24, true},
        {"wav32", kWav, SF_FORMAT_PCM_32, true},   {"wavfloat", kWav, SF_FORMAT_FLOAT, true},
        {"aiff16", kAiff, SF_FORMAT_PCM_16, true}, {"aiff24", kAiff, SF_FORMAT_PCM_24, true},
        {"w64double", kW64, SF_FORMAT_DOUBLE, true}, {"aufloat", kAu, SF_FORMAT_FLOAT, false},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Engine e(44100, 10, 2);
        set_format(e, c.type, c.format);
        std::string path = dir.file(c.label);
        e.output(path);
        // 30 periods of 10 frames give 300 frames, or 600 samples.
        ASSERT_EQ(e.play(30, [&](int) { constant_stereo(e); }), 0) << e.messages;

        SF_INFO info;
        std::vector<float> f = read_all<float>(path, &info);
        EXPECT_EQ(info.format, (c.type << 16) | c.format);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, 44100);
        ASSERT_EQ(info.frames, 300);
        // At a full scale of 1.0, 1000 is stored as 1000 / 32768 = 0.030517578125, which a float
        // holds exactly.
        float left = c.scaled ? 1000.0f / 32768.0f : 1000.0f;
        float right = c.scaled ? -2500.0f / 32768.0f : -2500.0f;
        for (size_t i = 0; i < f.size(); i += 2) {
            ASSERT_EQ(f[i], left) << i;
            ASSERT_EQ(f[i + 1], right) << i;
        }
        if (c.format != SF_FORMAT_FLOAT && c.format != SF_FORMAT_DOUBLE) {
            // libsndfile returns integers aligned to the top of 32 bits, so every PCM width gives
            // the same numbers. In 24 bits the value 1000 is stored as 256000, and 256000 * 256 is
            // again 1000 << 16.
            std::vector<int> raw = read_all<int>(path, &info);
            ASSERT_EQ(raw.size(), 600u);
            EXPECT_EQ(raw[0], 1000 << 16);
            EXPECT_EQ(raw[599], -2500 * 65536);
        }

        // Read back through the init-time reader, on the engine's scale.
        SoundFileInput in{};
        std::snprintf(in.fileName, sizeof in.fileName, "%s", path.c_str());
        in.channel = 32767;
        void *sf = sndgetset(e.q, &in);
        ASSERT_NE(sf, nullptr) << e.messages;
        // More samples are requested than the file holds, over a filler of 99, so the zero at
        // index 600 shows that the reader clears what it could not fill.
        std::vector<MYFLT> v(700, 99.0f);
        EXPECT_EQ(getsndin(e.q, sf, v.data(), 700, &in), 600);
        EXPECT_EQ(v[0], 1000.0f);
        EXPECT_EQ(v[599], -2500.0f);
        EXPECT_EQ(v[600], 0.0f);
        quarelFileClose(e.q, in.fileHandle);

        // One full buffer of 512 samples and the rest at close.
        std::string report = "2 " + std::to_string(512 * sfsampsize(c.format)) + " sample blks";
        // The block size is reported in bytes: 600 samples are one block of 512 and a remainder of
        // 88, counted as 2.
        EXPECT_NE(e.messages.find(report), std::string::npos) << e.messages;
    }
}

// Both signs are driven past full scale. Clipping must stop at the 16-bit limits instead of
// wrapping around.
TEST(SoundOutput, IntegerOutputSaturatesAndCountsOutOfRange)
{
    TempDir dir;
    Engine e(44100, 10, 1);
    e.output(dir.file("clip.wav"));
    ASSERT_EQ(e.play(3, [&](int) {
        for (MYFLT &x : e.spout)
            x = 40000.0f;
        // The first sample of every period is negative and the other nine positive. All lie
        // outside 32768 in size, so three periods count 30 samples out of range.
        e.spout[0] = -50000.0f;
    }),
              0);
    SF_INFO info;
    std::vector<short> s = read_all<short>(dir.file("clip.wav"), &info);
    ASSERT_EQ(s.size(), 30u);
    EXPECT_EQ(s[0], -32768);
    EXPECT_EQ(s[1], 32767);
    EXPECT_EQ(e.q->outOfRangeCount[0], 30);
}

// Dither applies to 16-bit and 8-bit integers only: mode 1 selects triangular noise and mode 2
// rectangular, while wider or floating formats keep the plain writer whatever the mode.
TEST(SoundOutput, DitherWriterChoiceAndNoise)
{
    struct Case {
        int format;
        int mode;
        void (*writer)(QUAREL *, MYFLT *, int);
    } cases[] = {
        {SF_FORMAT_PCM_16, 0, writeSoundBuffer},
        {SF_FORMAT_PCM_16, 1, writeSoundBufferTriangular16},
        {SF_FORMAT_PCM_16, 2, writeSoundBufferRectangular16},
        {SF_FORMAT_PCM_S8, 1, writeSoundBufferTriangular8},
        {SF_FORMAT_PCM_S8, 2, writeSoundBufferRectangular8},
        {SF_FORMAT_PCM_24, 1, writeSoundBuffer},
        {SF_FORMAT_FLOAT, 1, writeSoundBuffer},
    };
    TempDir dir;
    for (const Case &c : cases) {
        Engine e(44100, 10, 1);
        set_format(e, kAiff, c.format);  // AIFF holds signed 8-bit data
        e.q->ditherMode = c.mode;
        e.output(dir.file("d.wav"));
        ASSERT_EQ(e.guarded([&] {
            iotranset(e.q);
            sfopenout(e.q);
        }),
                  0);
        // The writer is chosen while the output is opened, so the pointer can be compared before a
        // single sample is written.
        EXPECT_EQ(e.q->audioBufferWrite, c.writer) << c.format << " " << c.mode;
        e.guarded([&] { sfcloseout(e.q); });
    }

    Engine e(44100, 10, 1);
    e.q->ditherMode = 1;
    e.output(dir.file("noise.wav"));
    ASSERT_EQ(e.play(100, [&](int) { std::fill(e.spout.begin(), e.spout.end(), 1000.0f); }), 0);
    SF_INFO info;
    std::vector<short> s = read_all<short>(dir.file("noise.wav"), &info);
    ASSERT_EQ(s.size(), 1000u);
    // A set is sorted, so its first and last elements are the smallest and largest samples.
    // Triangular noise may move the constant 1000 by one step at most, and more than one distinct
    // value proves that it was added.
    std::set<short> seen(s.begin(), s.end());
    EXPECT_GT(seen.size(), 1u);  // the noise is there
    EXPECT_GE(*seen.begin(), 999);
    EXPECT_LE(*seen.rbegin(), 1001);
}

// Runs once without and once with the peak chunk, looking at the file both while the engine still
// has it open and after the close.
TEST(SoundOutput, HeaderStringsPeakChunkAndRewrite)
{
    TempDir dir;
    for (int peaks = 0; peaks <= 1; peaks++) {
        Engine e(44100, 10, 1);
        set_format(e, kWav, SF_FORMAT_FLOAT);
        e.q->peakChunks = peaks;
        e.q->options->rewriteHeader = 1;
        // Writable arrays, because the engine's fields take plain char pointers. They must stay
        // alive while the output is being opened and written.
        char title[] = "Night", artist[] = "Someone";
        e.q->idTitle = title;
        e.q->idArtist = artist;
        std::string path = dir.file("tags.wav");
        e.output(path);
        // With 20 frames to a buffer, six periods of 10 frames fill exactly three buffers. Nothing
        // waits in memory, so the header on disk can show all 60 frames before the close.
        e.frames(20);
        ASSERT_EQ(e.guarded([&] {
            iotranset(e.q);
            sfopenout(e.q);
            for (int k = 0; k < 6; k++) {
                std::fill(e.spout.begin(), e.spout.end(), 0.25f * 32768.0f);
                e.q->spoutTransfer(e.q);
            }
        }),
                  0);
        // With -R the header on disk already counts what was written.
        SF_INFO info{};
        SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr);
        EXPECT_EQ(info.frames, 60);
        sf_close(sf);
        e.guarded([&] { sfcloseout(e.q); });

        // The first open filled in the structure. libsndfile wants the format field to be 0 when
        // it opens a file for reading, so it is cleared before reuse.
        std::memset(&info, 0, sizeof info);
        sf = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr);
        EXPECT_STREQ(sf_get_string(sf, SF_STR_TITLE), "Night");
        EXPECT_STREQ(sf_get_string(sf, SF_STR_ARTIST), "Someone");
        double peak[1];
        // libsndfile answers SF_TRUE to this query only if the header carries peak values, so the
        // result must follow the engine's setting. It fills one double per channel, and this file
        // has one channel.
        EXPECT_EQ(sf_command(sf, SFC_GET_MAX_ALL_CHANNELS, peak, sizeof peak) == SF_TRUE,
                  peaks == 1);
        sf_close(sf);
    }
}

// A pipe cannot seek back to complete a WAV header, so the engine changes the file type: to IRCAM
// for 16-bit samples and to AU for doubles. The command stores the stream in a file, which is then
// read to see what was really sent.
TEST(SoundOutput, PipeRunsTheUsersCommand)
{
    TempDir dir;
    struct Case {
        int format;
        int expectType;
        const char *message;
        float right;  // doubles in AU keep the engine's scale
    } cases[] = {
        {SF_FORMAT_PCM_16, kIrcam, "Output file type changed to IRCAM for use in pipe",
         -2500.0f / 32768.0f},
        {SF_FORMAT_DOUBLE, kAu, "Output file type changed to AU for use in pipe", -2500.0f},
    };
    for (const Case &c : cases) {
        Engine e(22050, 10, 2);
        set_format(e, kWav, c.format);
        std::string path = dir.file("piped.snd");
        // The quotes keep the path a single word for the shell that runs the command.
        e.output("|cat > '" + path + "'");
        ASSERT_EQ(e.play(50, [&](int) { constant_stereo(e); }), 0) << e.messages;
        EXPECT_NE(e.messages.find(c.message), std::string::npos) << e.messages;
        SF_INFO info;
        // The file is read as soon as play returns, so the check depends on the close having
        // waited for the command to finish.
        std::vector<float> f = read_all<float>(path, &info);
        EXPECT_EQ((info.format & SF_FORMAT_TYPEMASK) >> 16, c.expectType);
        EXPECT_EQ(info.samplerate, 22050);
        // 50 periods of 10 stereo frames are 1000 samples.
        ASSERT_EQ(f.size(), 1000u);
        for (size_t i = 0; i < f.size(); i += 2)
            ASSERT_EQ(f[i + 1], c.right);
    }
}

TEST(SoundOutput, PipeWhoseReaderEndsIsAnErrorNotTheEndOfTheProcess)
{
    // The command takes the header and a little more, then ends.
    Engine e(44100, 100, 1);
    e.output("|head -c 100 > /dev/null");
    int r = e.guarded([&] {
        iotranset(e.q);
        sfopenout(e.q);
        // 20000 periods of 100 samples are far more data than a pipe can buffer, so a write is
        // certain to meet the closed end even if the command is slow to exit.
        for (int k = 0; k < 20000; k++)
            e.q->spoutTransfer(e.q);
    });
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
    // Reaching this line with an error code shows that the failure came back as an ordinary write
    // error.
    EXPECT_EQ(r, QUAREL_ERROR);
    EXPECT_NE(e.messages.find("soundfile write returned bytecount"), std::string::npos)
        << e.messages;
    // The test never closes the output itself, so these checks show that the error path did: the
    // output is marked closed and the pipe pointer cleared.
    EXPECT_EQ(e.state()->outputOpen, 0);
    EXPECT_EQ(e.state()->outputPipe, nullptr);
}

// Standard output is pointed at a regular file, which can seek, so WAV needs no replacement as it
// does in a pipe.
TEST(SoundOutput, StdoutKeepsWavWhenTheStreamCanSeek)
{
    TempDir dir;
    std::string path = dir.file("stdout.wav");
    // Text already buffered must leave before the switch, or it would end up in the sound file.
    std::fflush(stdout);
    // Keeps a second descriptor for the real standard output so that it can be put back
    // afterwards.
    int saved = dup(STDOUT_FILENO);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    // The result and messages are only stored here. An assertion that failed now would print into
    // the sound file and return with standard output still redirected.
    int r;
    std::string messages;
    {
        // The inner block destroys the engine before standard output is restored, so whatever its
        // shutdown writes still goes to the file.
        Engine e(44100, 10, 1);
        e.output("stdout");
        r = e.play(10, [&](int) { std::fill(e.spout.begin(), e.spout.end(), 3000.0f); });
        messages = e.messages;
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    ASSERT_EQ(r, 0) << messages;
    EXPECT_NE(messages.find("written to stdout (WAV)"), std::string::npos) << messages;
    SF_INFO info;
    std::vector<short> s = read_all<short>(path, &info);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(s.size(), 100u);
    EXPECT_EQ(s[99], 3000);
}

// First the name "null", which discards the sound, then the names used when none is given.
TEST(SoundOutput, NullAndDefaultNames)
{
    Engine e(44100, 10, 1);
    e.output("null");
    e.q->options->heartbeat = 2;
    // 600 mono samples pass through more than one buffer, so the missing heartbeat is not for want
    // of buffers.
    ASSERT_EQ(e.play(60, [&](int) { std::fill(e.spout.begin(), e.spout.end(), 100.0f); }), 0);
    // Peaks are still tracked although no file is written.
    EXPECT_EQ(e.q->channelPeak[0], 100.0f);
    EXPECT_EQ(std::count(e.messages.begin(), e.messages.end(), '.'), 0);  // no heartbeat
    EXPECT_NE(e.messages.find("written to null (WAV)"), std::string::npos) << e.messages;

    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The default names are relative, so the test moves into the temporary directory to keep the
    // files out of the caller's. It must move back before that directory is removed.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    struct Case {
        int type;
        int writeHeader;
        const char *name;
        const char *tail;
    } cases[] = {{kAiff, 1, "test.aif", "test.aif (AIFF)\n"},
                 {SF_FORMAT_RAW >> 16, 0, "test", "test (raw)\n"},
                 {SF_FORMAT_RAW >> 16, 1, "test", "test (RAW)\n"}};
    for (const Case &c : cases) {
        Engine d(44100, 10, 1);
        set_format(d, c.type, SF_FORMAT_PCM_16);
        // Both raw cases create the same headerless name and differ only in the report: "raw" in
        // small letters when the header is switched off, "RAW" when the type itself was chosen.
        d.q->options->writeHeader = c.writeHeader;
        d.q->options->heartbeat = 2;
        ASSERT_EQ(d.play(30, [&](int) {}), 0) << d.messages;
        // The engine stores the default name in its options, where the caller can read it
        // afterwards.
        EXPECT_STREQ(d.q->options->outputName, c.name);
        EXPECT_EQ(access(c.name, F_OK), 0);
        EXPECT_NE(d.messages.find(c.tail), std::string::npos) << d.messages;
        // A heartbeat per buffer (a full one and the rest at close) besides
        // the dots of the name in the two reports.
        std::string name = c.name;
        long nameDots = std::count(name.begin(), name.end(), '.');
        EXPECT_EQ(std::count(d.messages.begin(), d.messages.end(), '.') - 2 * nameDots, 2)
            << d.messages;
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(SoundOutput, OpenFailuresAreFatalAndNameTheFile)
{
    Engine e(44100, 10, 1);
    e.output("/nonexistent-dir/x.wav");
    EXPECT_EQ(e.play(1, [](int) {}), QUAREL_ERROR);
    EXPECT_NE(e.messages.find("/nonexistent-dir/x.wav"), std::string::npos) << e.messages;

    // A format the file type cannot hold leaves an existing file alone.
    TempDir dir;
    std::string path = dir.file("keep.wav");
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs("precious", f);
    std::fclose(f);
    Engine bad(44100, 10, 1);
    // WAV stores 8-bit samples unsigned, so this pairing has to be refused, and before the
    // existing file is truncated.
    set_format(bad, kWav, SF_FORMAT_PCM_S8);
    bad.output(path);
    EXPECT_EQ(bad.play(1, [](int) {}), QUAREL_ERROR);
    EXPECT_NE(bad.messages.find("WAV files cannot hold signed chars"), std::string::npos)
        << bad.messages;
    EXPECT_NE(bad.messages.find("sfinit: cannot open " + path + " [718]"), std::string::npos);
    SF_INFO info{};  // a reader's format field must be 0, or it asks for a raw file
    // The text is not a sound file, so a failed open here shows that no header was written over
    // it.
    EXPECT_EQ(sf_open(path.c_str(), SFM_READ, &info), nullptr);
    f = std::fopen(path.c_str(), "r");
    char text[16] = {};
    ASSERT_NE(std::fgets(text, sizeof text, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(text, "precious");
}

// The system's own reason must reach the user. Each case provokes a different one: a missing
// directory, a directory in place of a file, with and without a trailing slash, and a directory
// without write permission.
TEST(SoundOutput, CreateFailuresSayWhy)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0555), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Relative names let the messages be compared exactly as the user typed them.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    struct Case {
        const char *name;
        int err;
    } cases[] = {
        {"nodir/out.wav", ENOENT},
        {"sub", EISDIR},
        {"sub/", EISDIR},
        {"locked/out.wav", EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.err == EACCES && geteuid() == 0)
            continue;  // permissions do not stop root
        Engine e(44100, 10, 1);
        e.output(c.name);
        // The loop uses EXPECT rather than ASSERT, so a failing case cannot return early and leave
        // the process in the temporary directory.
        EXPECT_EQ(e.play(1, [](int) {}), QUAREL_ERROR);
        std::string expected =
            std::string("sfinit: cannot create output file ") + c.name + ": " + std::strerror(c.err);
        EXPECT_NE(e.messages.find(expected), std::string::npos) << e.messages;
    }
    ASSERT_EQ(chdir(cwd), 0);
}

namespace {

constexpr int kSvx = SF_FORMAT_SVX >> 16;
constexpr int kWavex = SF_FORMAT_WAVEX >> 16;
// 2^32 - 2^20 = 4293918720 bytes, 1 MiB below 4 GiB. The limit is on sample data, while the
// header's size field also counts the other chunks, so there has to be room between them.
constexpr int64_t kHeaderCountLimit = (int64_t{1} << 32) - (int64_t{1} << 20);

// The RIFF or FORM size and the chunk sizes of the file on disk add up to
// its length: the header describes exactly what is there.
void expect_header_matches_file(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> b;
    for (int c; (c = std::fgetc(f)) != EOF;)
        b.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    // The shortest valid start is 12 bytes: the identifier, the size and the form type. Checking
    // this first keeps the reads below in bounds.
    ASSERT_GE(b.size(), 12u);
    // RIFF files store numbers with the low byte first. Anything else is read as FORM, with the
    // high byte first.
    bool little = std::memcmp(b.data(), "RIFF", 4) == 0;
    auto u32 = [&](size_t at) -> uint64_t {
        // The top byte is widened before the shift. As a plain int, a value of 128 or more shifted
        // by 24 would reach the sign bit.
        return little ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint64_t{b[at + 3]} << 24
                      : uint64_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
    };
    // The size field does not count the identifier before it or its own four bytes, hence the 8.
    EXPECT_EQ(u32(4), b.size() - 8);
    size_t at = 12;
    while (at + 8 <= b.size()) {
        uint64_t size = u32(at + 4);
        // Skips the 8-byte chunk header, the data and, after an odd length, one pad byte that the
        // chunk's size does not count. Data of 10001 bytes thus advances 10010.
        at += 8 + size + (size & 1);
    }
    // Stopping exactly at the end rules out both a chunk that claims too much and stray bytes
    // after the last one.
    EXPECT_EQ(at, b.size());
}

}  // namespace

// The sizes in these headers count the whole file in 32 bits: the output
// stops before they would wrap, keeps whole frames and a true header, and
// the run fails. Types with 64-bit sizes or none go on.
TEST(SoundOutput, OutputStopsWhereAHeaderCountingIn32BitsWouldWrap)
{
    // The limited column separates the types whose header counts 32 bits from those that can go on
    // past the limit.
    struct Case {
        const char *label;
        int type;
        int format;
        int channels;
        bool limited;
    } cases[] = {
        {"wav", kWav, SF_FORMAT_PCM_16, 2, true},
        {"aiff", kAiff, SF_FORMAT_PCM_16, 2, true},
        {"wavex", kWavex, SF_FORMAT_PCM_16, 2, true},
        {"svx", kSvx, SF_FORMAT_PCM_16, 1, true},
        {"w64", kW64, SF_FORMAT_PCM_16, 2, false},
        {"rf64", SF_FORMAT_RF64 >> 16, SF_FORMAT_PCM_16, 2, false},
        {"caf", SF_FORMAT_CAF >> 16, SF_FORMAT_PCM_16, 2, false},
        {"au", kAu, SF_FORMAT_PCM_16, 2, false},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Engine e(44100, 10, c.channels);
        set_format(e, c.type, c.format);
        std::string path = dir.file(c.label);
        e.output(path);
        int r = e.guarded([&] {
            iotranset(e.q);
            sfopenout(e.q);
            // As if all but the last 4000 bytes below the limit were written.
            e.state()->outputDataBytes = kHeaderCountLimit - 4000;
            // 3000 frames are offered, more than fit into the last 4000 bytes in any limited case,
            // so the error comes from a transfer inside the loop. The close below is reached only
            // by the unlimited types.
            for (int k = 0; k < 300; k++) {
                std::fill(e.spout.begin(), e.spout.end(), 1000.0f);
                e.q->spoutTransfer(e.q);
            }
            sfcloseout(e.q);
        });
        SF_INFO info;
        std::vector<short> s = read_all<short>(path, &info);
        if (c.limited) {
            EXPECT_EQ(r, QUAREL_ERROR);
            // The 4000 bytes left hold 1000 stereo frames of 16 bits, or 2000 mono ones for SVX.
            // Only these were really written, so they are all the file contains.
            EXPECT_EQ(info.frames, 4000 / (2 * c.channels));
            // The message says WAVEX for this type, so the name is given here instead of being
            // looked up with type2string.
            std::string name = c.type == kWavex ? "WAVEX" : type2string(c.type);
            EXPECT_NE(e.messages.find("reached the 4 GiB limit of " + name + " files"),
                      std::string::npos)
                << e.messages;
        } else {
            EXPECT_EQ(r, 0) << e.messages;
            // 300 periods of 10 frames all arrive, because the raised byte count has no effect on
            // these types.
            EXPECT_EQ(info.frames, 3000);
        }
    }
}

// Lowers the limit itself, so that real files reach it quickly and every byte of their headers can
// be checked. The cases vary the frame size, the extra chunks and the rewriting of the header.
TEST(SoundOutput, OutputAtTheLimitKeepsWholeFramesAndATrueHeader)
{
    struct Case {
        const char *label;
        int type;
        int format;
        int channels;
        int rewrite;
    } cases[] = {
        {"wav16", kWav, SF_FORMAT_PCM_16, 2, 0},
        {"wavfloat", kWav, SF_FORMAT_FLOAT, 3, 1},  // PEAK chunk, header rewritten per buffer
        {"aiff24", kAiff, SF_FORMAT_PCM_24, 1, 0},
        {"aifc", kAiff, SF_FORMAT_FLOAT, 2, 1},
        {"wav8", kWav, SF_FORMAT_PCM_U8, 1, 0},  // odd data length: a pad byte follows
    };
    TempDir dir;
    // Chosen so that most frame sizes do not divide it. 4-byte frames stop at 2500, 12-byte frames
    // at 833 (9996 bytes), 3-byte frames at 3333 (9999 bytes) and 8-byte frames at 1250, while
    // single bytes use all 10001.
    const int64_t limit = 10001;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Engine e(44100, 10, c.channels);
        set_format(e, c.type, c.format);
        e.q->options->rewriteHeader = c.rewrite;
        std::string path = dir.file(c.label);
        e.output(path);
        int r = e.guarded([&] {
            iotranset(e.q);
            sfopenout(e.q);
            // Set once the output is open and before the first transfer, so that every byte
            // written is measured against the small limit.
            e.state()->outputDataLimit = limit;
            // Up to 20000 frames are offered, enough to pass the limit even with one byte to a
            // frame.
            for (int k = 0; k < 2000; k++) {
                std::fill(e.spout.begin(), e.spout.end(), 1000.0f);
                e.q->spoutTransfer(e.q);
            }
        });
        EXPECT_EQ(r, QUAREL_ERROR);
        EXPECT_GT(e.q->perfErrorCount, 0);
        // No close is called in this test, so the closed state, and the final report checked
        // below, come from the error path.
        EXPECT_EQ(e.state()->outputOpen, 0);
        EXPECT_NE(e.messages.find(path + " reached the 4 GiB limit of " +
                                  type2string(c.type) + " files"),
                  std::string::npos)
            << e.messages;
        EXPECT_NE(e.messages.find("written to " + path), std::string::npos) << e.messages;

        int frameBytes = sfsampsize(c.format) * c.channels;
        SF_INFO info;
        std::vector<float> v = read_all<float>(path, &info);
        // Integer division drops the incomplete frame, which is the rule the engine has to follow
        // when it cuts the last buffer.
        EXPECT_EQ(info.frames, limit / frameBytes);
        ASSERT_EQ(v.size(), static_cast<size_t>(limit / frameBytes * c.channels));
        // The input was constant, so any differing sample would reveal a misplaced cut or stray
        // bytes read as sound.
        for (float x : v)
            ASSERT_EQ(x, v[0]);
        EXPECT_NE(v[0], 0.0f);
        expect_header_matches_file(path);
    }
}

namespace {

// A 16-bit mono file holding a ramp of distinct values.
std::vector<short> write_ramp(const std::string &path, int type, int frames, int rate = 44100)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = (type << 16) | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    // EXPECT is used because ASSERT can only stand in a function that returns void, and this one
    // returns the samples for comparison.
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    std::vector<short> v(static_cast<size_t>(frames));
    // 37 shares no factor with 20000, so the values do not repeat within 20000 frames and a
    // shifted or dropped sample shows up. They run from -10000 to 9999, within 16 bits.
    for (int i = 0; i < frames; i++)
        v[static_cast<size_t>(i)] = static_cast<short>((i * 37) % 20000 - 10000);
    sf_write_short(sf, v.data(), frames);
    sf_close(sf);
    return v;
}

// Copies the input through spin and spout into the output for `periods`.
int pass_through(Engine &e, int periods)
{
    // Both sides are opened before the first period, and each period reads, copies and writes in
    // that order, so the output has no added delay. The copy takes all of spin, so spout must be
    // at least as long. A fatal error in any step ends the sequence, and its code is returned.
    return e.guarded([&] {
        iotranset(e.q);
        sfopenin(e.q);
        sfopenout(e.q);
        for (int k = 0; k < periods; k++) {
            e.q->spinTransfer(e.q);
            std::copy(e.spin.begin(), e.spin.end(), e.spout.begin());
            e.q->spoutTransfer(e.q);
        }
        sfclosein(e.q);
        sfcloseout(e.q);
    });
}

}  // namespace

// The input is shorter than the performance: 1234 samples against 100 periods of 16. The first
// 1234 must come back unchanged and the remaining 366 must be zero, whether the data comes from a
// file or from a command.
TEST(SoundInput, PassesThroughUnchangedThenSilence)
{
    TempDir dir;
    struct Case {
        const char *label;
        bool pipe;
    } cases[] = {{"file", false}, {"pipe", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<short> in = write_ramp(dir.file("in.au"), kAu, 1234);
        Engine e(44100, 16, 1, 1);
        // The first refill falls after sample 100, within the period that covers 96 to 111, so one
        // period draws on two buffers.
        e.frames(100);  // refills fall inside periods
        e.input(c.pipe ? "|cat '" + dir.file("in.au") + "'" : dir.file("in.au"));
        e.output(dir.file("out.wav"));
        ASSERT_EQ(pass_through(e, 100), 0) << e.messages;
        SF_INFO info;
        std::vector<short> out = read_all<short>(dir.file("out.wav"), &info);
        ASSERT_EQ(out.size(), 1600u);
        for (size_t i = 0; i < in.size(); i++)
            ASSERT_EQ(out[i], in[i]) << i;
        for (size_t i = in.size(); i < out.size(); i++)
            ASSERT_EQ(out[i], 0) << i;
        // 100 mono frames of two bytes each make the 200 bytes reported.
        EXPECT_NE(e.messages.find("reading 200-byte blks of shorts from"), std::string::npos)
            << e.messages;
    }
}

TEST(SoundInput, MismatchesWarnAndFloatScaling)
{
    TempDir dir;
    // A 48000 Hz input plays at the orchestra's rate, unchanged.
    write_ramp(dir.file("fast.wav"), kWav, 50, 48000);
    Engine e(44100, 10, 1, 1);
    e.input(dir.file("fast.wav"));
    e.output("null");
    // The rates differ, but this is only worth a warning: the run still succeeds.
    ASSERT_EQ(pass_through(e, 2), 0);
    EXPECT_NE(e.messages.find("has sr = 48000, orch sr = 44100"), std::string::npos) << e.messages;

    // Float AU data is on the engine's scale already; float WAV is at +-1.0.
    for (int type : {kAu, kWav}) {
        std::string path = dir.file(type == kAu ? "f.au" : "f.wav");
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = (type << 16) | SF_FORMAT_FLOAT;
        SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
        float v[10] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
        sf_write_float(sf, v, 10);
        sf_close(sf);
        Engine f(44100, 10, 1, 1);
        f.input(path);
        ASSERT_EQ(f.guarded([&] {
            iotranset(f.q);
            sfopenin(f.q);
            f.q->spinTransfer(f.q);
            sfclosein(f.q);
        }),
                  0);
        // The same stored 0.5 is passed on as it is from AU, but multiplied by the full scale from
        // WAV: 0.5 * 32768 = 16384.
        EXPECT_EQ(f.spin[9], type == kAu ? 0.5f : 16384.0f);
    }
}

// A file without a header cannot state its layout, so it is read with the encoding and channel
// count of the output, here 16-bit stereo. The input side has one channel, which brings the
// channel warning.
TEST(SoundInput, HeaderlessFileUsesTheOutputLayout)
{
    TempDir dir;
    std::string path = dir.file("raw.pcm");
    std::vector<short> data = {100, -200, 300, -400};
    FILE *f = std::fopen(path.c_str(), "wb");
    // Written as bare shorts in the machine's own byte order, with nothing before them.
    std::fwrite(data.data(), 2, data.size(), f);
    std::fclose(f);
    Engine e(44100, 2, 2, 1);
    e.input(path);
    ASSERT_EQ(e.guarded([&] {
        iotranset(e.q);
        sfopenin(e.q);
        e.q->spinTransfer(e.q);
        sfclosein(e.q);
    }),
              0)
        << e.messages;
    EXPECT_NE(e.messages.find("has 2 chnls, orch 1 chnls_i"), std::string::npos) << e.messages;
    // One period is two mono samples, and they take the first two values of the file in sequence:
    // no channel is picked out of the stereo pairs.
    EXPECT_EQ(e.spin[0], 100.0f);
    EXPECT_EQ(e.spin[1], -200.0f);
}

// The third case starts a command that succeeds but prints nothing. The pipe itself opens, and the
// failure comes only when no sound header can be read from it, after which the pipe pointer must
// be null again.
TEST(SoundInput, Failures)
{
    struct Case {
        const char *name;
        const char *message;
    } cases[] = {
        {"", "error: no input file name"},
        {"/nonexistent/in.wav", "/nonexistent/in.wav"},
        {"|true", "isfinit: cannot open |true"},
    };
    for (const Case &c : cases) {
        Engine e(44100, 10, 1, 1);
        e.input(c.name);
        EXPECT_EQ(e.guarded([&] {
            iotranset(e.q);
            sfopenin(e.q);
        }),
                  QUAREL_ERROR)
            << c.name;
        EXPECT_NE(e.messages.find(c.message), std::string::npos) << e.messages;
        EXPECT_EQ(e.state()->inputPipe, nullptr);
    }
}

// A sample rate beyond a header's 32-bit field is written as the largest it
// holds, and a file written so reads back at the same rate, unwarned.
TEST(SoundFiles, RatesBeyondTheHeaderFieldSaturate)
{
    TempDir dir;
    // Both rates exceed what 32 bits can hold, and the second is close to the largest float.
    // Converting such a value to an integer without a clamp is undefined in C++.
    for (float sr : {1.0e10f, 3.0e38f}) {
        SCOPED_TRACE(sr);
        std::string path = dir.file("wide.wav");
        {
            // The writing engine lives in its own block and is gone before the file is read back.
            Engine e;
            e.q->sr = sr;
            e.output(path);
            ASSERT_EQ(e.play(2, [&](int) { std::fill(e.spout.begin(), e.spout.end(), 100.0f); }),
                      0)
                << e.messages;
        }
        SF_INFO info;
        ASSERT_EQ(read_all<short>(path, &info).size(), 20u);
        // The rate reads back as 2147483647, the largest value of libsndfile's int field.
        EXPECT_EQ(info.samplerate, INT32_MAX);

        Engine e;
        // The reader's rate is as far out of range as the writer's was. It has to be clamped in
        // the same way before the comparison, or the file would seem not to match.
        e.q->sr = sr;
        e.input(path);
        e.output("null");
        ASSERT_EQ(pass_through(e, 2), 0) << e.messages;
        EXPECT_EQ(e.spin[9], 100.0f);
        SoundFileInput in{};
        std::snprintf(in.fileName, sizeof in.fileName, "%s", path.c_str());
        in.channel = 1;
        void *sf = sndgetset(e.q, &in);
        ASSERT_NE(sf, nullptr) << e.messages;
        quarelFileClose(e.q, in.fileHandle);
        // Checked after both the performance input and the init-time reader have opened the file,
        // so neither may have warned about the rate.
        EXPECT_EQ(e.messages.find("orch sr"), std::string::npos) << e.messages;
    }
}
