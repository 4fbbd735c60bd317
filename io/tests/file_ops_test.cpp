// The file opcodes through whole orchestras: sound files written and read
// through the shared open-file table, handles, text and data files, and
// formatted text (with hostile formats).
#include "tests/support/orchestra_run.h"
#include "io/file_table.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orchestratest::Performance;

// Reads a whole file without newline translation, so binary samples survive as they are. A file
// that cannot be opened reads as an empty string, which then fails the caller's comparison.
std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reinterprets a file's bytes as values of T in the machine's own byte order. T must be trivially
// copyable, because the bytes are copied straight over its elements.
template <typename T>
std::vector<T> raw_values(const std::string &path)
{
    std::string bytes = file_text(path);
    // The division drops an incomplete value at the end: 10 bytes read as floats give 2 values.
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

// Gives each test a fresh directory, so files and expected names from one test cannot meet those
// of another. path names a file for C++ code, and quoted gives the same path as an orchestra
// string.
class FileOps : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quarel-fileops-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string quoted(const std::string &name) const { return "\"" + path(name) + "\""; }

    // Writes a 1000 Hz float WAV, a format that keeps the given values exactly. Samples are
    // interleaved when there are several channels, and their number must then be a multiple of
    // channels.
    void write_wav(const std::string &name, const std::vector<float> &samples, int channels = 1)
    {
        SF_INFO info{};
        info.samplerate = 1000;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *sf = sf_open(path(name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr);
        // This call counts single values, not frames, so the vector's size is passed as it is.
        sf_write_float(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(sf);
    }
};

TEST_F(FileOps, FoutFormatsSharedByTwoNotes)
{
    // Three different iflag values are expected to end up as 16-bit WAV, while 26 yields a float
    // AIFF file even though -W is given.
    struct Case {
        int iflag;
        int major, encoding;
    } cases[] = {
        {14, SF_FORMAT_WAV, SF_FORMAT_PCM_16},
        {2, SF_FORMAT_WAV, SF_FORMAT_PCM_16},
        {10, SF_FORMAT_WAV, SF_FORMAT_PCM_16},
        {26, SF_FORMAT_AIFF, SF_FORMAT_FLOAT},
    };
    for (const Case &c : cases) {
        std::string name = "f" + std::to_string(c.iflag);
        // Two overlapping notes of 100 samples each write to one file.
        Performance p("instr 1\nasig = p4 * 0dbfs\nfout " + quoted(name) + ", " +
                          std::to_string(c.iflag) + ", asig\nendin\n",
                      "i1 0 0.1 0.25\ni1 0.05 0.1 -0.5\n", {"-W"});
        ASSERT_EQ(p.compileResult, 0) << p.messages;
        SF_INFO info{};
        SNDFILE *sf = sf_open(path(name).c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << c.iflag << p.messages;
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major) << c.iflag;
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.encoding) << c.iflag;
        EXPECT_EQ(info.samplerate, 1000);
        // This stops the test on a wrong length, since the read below fills a vector of exactly
        // 200 values.
        ASSERT_EQ(info.frames, 200) << c.iflag;
        std::vector<float> v(200);
        sf_read_float(sf, v.data(), 200);
        sf_close(sf);
        // Only the number of samples from each note is checked. During the overlap the notes take
        // turns writing, so their blocks alternate and no single boundary separates the two
        // values.
        int quarter = 0, half = 0;
        for (float x : v) {
            // The comparison adds 1 or 0. The tolerance of 0.001 is far wider than a 16-bit step
            // of about 0.00003, yet far narrower than the gap between the two notes.
            quarter += std::fabs(x - 0.25f) < 1e-3f;
            half += std::fabs(x + 0.5f) < 1e-3f;
        }
        EXPECT_EQ(quarter, 100) << c.iflag;
        EXPECT_EQ(half, 100) << c.iflag;
    }
}

// Samples past full scale, infinite or NaN reach an integer or companded
// file as full scale or silence: the sound-file library would index its
// tables by them.
TEST_F(FileOps, FoutKeepsSamplesWithinTheFileFullScale)
{
    for (int iflag : {3, 2}) {  // mu-law, 16-bit
        std::string name = "clip" + std::to_string(iflag);
        // +inf for 50 samples, then -inf, then NaN
        Performance p("instr 1\niinf = 1e39\nkc timeinstk\n"
                      "kv = (kc <= 5 ? iinf : (kc <= 10 ? -iinf : iinf - iinf))\nasig = kv\nfout " +
                          quoted(name) + ", " + std::to_string(iflag) + ", asig\nendin\n",
                      "i1 0 0.15\n", {"-W"});
        ASSERT_EQ(p.compileResult, 0) << p.messages;
        SF_INFO info{};
        SNDFILE *sf = sf_open(path(name).c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << iflag << p.messages;
        // The length must be exact even for the unusable values: they are replaced, not dropped.
        ASSERT_EQ(info.frames, 150) << iflag;
        std::vector<float> v(150);
        sf_read_float(sf, v.data(), 150);
        sf_close(sf);
        // Samples 10, 60 and 110 each lie inside one of the three 50-sample stretches. The bound
        // of 0.95 leaves room for mu-law, whose largest code decodes to about 0.98 of full scale.
        EXPECT_GT(v[10], 0.95f) << iflag;
        EXPECT_LT(v[60], -0.95f) << iflag;
        EXPECT_EQ(v[110], 0.0f) << iflag;
    }
}

TEST_F(FileOps, VincrAccumulatesAndClearEmpties)
{
    // Each period adds 1 and then 2 to aacc, writes the sum and empties it. Without the clear the
    // periods would give 3, 6 and 9; with the clear placed before fout they would give 0.
    Performance p("instr 1\naacc init 0\na1 = 1\na2 = 2\nvincr aacc, a1\nvincr aacc, a2\n"
                  "fout " + quoted("acc.raw") + ", 0, aacc\nclear aacc\nendin\n",
                  "i1 0 0.03\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    // 0.03 seconds at 1000 Hz are 30 samples, all equal to 3 and stored as raw floats.
    EXPECT_EQ(raw_values<float>(path("acc.raw")), std::vector<float>(30, 3.0f));
}

TEST_F(FileOps, AFailingWriteIsReportedOnce)
{
    // The device accepts being opened but refuses every write for lack of space, which provokes a
    // write error without filling a disk. Systems without it skip the test.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // The note lasts two seconds, so it produces many blocks that cannot be written. The count
    // below shows that they lead to one message and not to one per block.
    Performance p("instr 1\nasig = 0.5\nfout \"/dev/full\", 0, asig\nendin\n", "i1 0 2\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    EXPECT_EQ(p.count("could not write all samples to '/dev/full'"), 1u) << p.messages;
}

TEST_F(FileOps, FoutkWritesHeaderlessSamplesAtTheControlRate)
{
    // Two control values make a two-channel file, so each period adds the pair kc, -kc.
    Performance p("instr 1\nkc init 0\nkc = kc + 1\nfoutk " + quoted("k.raw") +
                      ", 14, kc, -kc\nendin\n",
                  "i1 0 0.1\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    std::vector<int16_t> v = raw_values<int16_t>(path("k.raw"));
    // Ten periods of two values give 20 numbers, 40 bytes in all. A header at the front would make
    // the count larger, and the loop below relies on the exact size for its indexes.
    ASSERT_EQ(v.size(), 20u);
    for (int i = 0; i < 10; i++) {
        // The values arrive as plain integers: the third period stores 3 and -3.
        EXPECT_EQ(v[2 * i], i + 1);
        EXPECT_EQ(v[2 * i + 1], -(i + 1));
    }
}

TEST_F(FileOps, ReinitFlushesOnceAndLosesNothing)
{
    // A counter written as raw floats; the note reinitialises fout twice.
    Performance p("instr 1\nkc init 0\nkc = kc + 1\nasig = a(kc)\n"
                  "if kc == 4 || kc == 7 then\nreinit again\nendif\n"
                  "again:\nfout " + quoted("r.raw") + ", 0, asig\nrireturn\nendin\n",
                  "i1 0 0.1\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    std::vector<float> v = raw_values<float>(path("r.raw"));
    // A block flushed twice would make the file longer than 100 samples, and a block lost at a
    // reinit would make it shorter.
    ASSERT_EQ(v.size(), 100u) << p.messages;
    for (size_t i = 0; i < v.size(); i++)
        // a() ramps each period's value in from the last one.
        EXPECT_NEAR(v[i], 0.1 * static_cast<double>(i + 1), 1e-4) << i;
}

TEST_F(FileOps, FinAndFinkScaleAndEnd)
{
    // Five samples are fewer than the periods or samples each note below asks for, so both readers
    // run past the end of the file.
    write_wav("in.wav", {0.25f, 0.5f, -0.5f, 1.0f, 0.125f});
    {
        std::ofstream raw(path("in.raw"), std::ios::binary);
        int16_t s[3] = {100, -200, 300};
        raw.write(reinterpret_cast<const char *>(s), sizeof s);
    }
    // fink: one frame a period, scaled by 0dbfs for a file with a header,
    // unscaled for a headerless one, 0 past the end.
    Performance k("0dbfs = 1000\ninstr 1\nk1 init 0\nk2 init 0\nfink " + quoted("in.wav") +
                      ", 0, 0, k1\nfink " + quoted("in.raw") +
                      ", 0, 1, k2\nprintks \"%d %d\\n\", 0, k1, k2\nendin\n",
                  "i1 0 0.07\n");
    ASSERT_EQ(k.compileResult, 0) << k.messages;
    // Seven periods give seven lines. The raw file runs out after three and the WAV file after
    // five, and the finished one keeps giving 0 while the other goes on.
    EXPECT_NE(k.messages.find("250 100\n500 -200\n-500 300\n1000 0\n125 0\n0 0\n0 0\n"),
              std::string::npos)
        << k.messages;

    // fin: ksmps samples a period, skipping frames, written back unscaled.
    Performance a("0dbfs = 1000\ninstr 1\na1 init 0\nfin " + quoted("in.wav") + ", 2, 0, a1\nfout " +
                      quoted("out.raw") + ", 0, a1\nendin\n",
                  "i1 0 0.02\n");
    ASSERT_EQ(a.compileResult, 0) << a.messages;
    std::vector<float> v = raw_values<float>(path("out.raw"));
    ASSERT_EQ(v.size(), 20u);
    // The note asks for 20 samples but only three are left, so the rest of the first period and
    // the whole second period must be silence.
    std::vector<float> expected(20, 0.0f);
    expected[0] = -500;
    expected[1] = 1000;
    expected[2] = 125;
    EXPECT_EQ(v, expected);
}

TEST_F(FileOps, WriterAndReaderOfOneNameGetTheirOwnEntries)
{
    write_wav("both.wav", std::vector<float>(50, 0.5f));
    // fin holds the file for reading while fout writes it: the writer gets
    // a writable entry and every sample lands.
    Performance p("instr 1\na1 init 0\nfin " + quoted("both.wav") +
                      ", 0, 0, a1\nendin\ninstr 2\nasig = 0.25 * 0dbfs\nfout " + quoted("both.wav") +
                      ", 14, asig\nendin\n",
                  "i1 0 0.1\ni2 0.01 0.05\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    // A note that fails at init does not make compilation fail, so the messages have to be
    // searched for the error.
    EXPECT_EQ(p.messages.find("INIT ERROR"), std::string::npos) << p.messages;
    SF_INFO info{};
    SNDFILE *sf = sf_open(path("both.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    // The writing note lasts 0.05 seconds, which is 50 frames at 1000 Hz.
    EXPECT_EQ(info.frames, 50);
    sf_close(sf);
}

TEST_F(FileOps, HandlesAndClosing)
{
    // Opening a.txt twice returns the same handle 0, and b.txt gets 1. Closing b.txt frees its
    // number, which c.txt then takes. The two bad ficlose calls in between only report their
    // problem, since the instrument still reaches its last prints.
    Performance p("instr 1\n"
                  "i1 fiopen " + quoted("a.txt") + ", 0\n"
                  "i2 fiopen " + quoted("a.txt") + ", 0\n"
                  "i3 fiopen " + quoted("b.txt") + ", 0\n"
                  "prints \"handles %d %d %d\\n\", i1, i2, i3\n"
                  "ficlose " + quoted("never.txt") + "\n"
                  "ficlose 17\n"
                  "ficlose i3\n"
                  "i4 fiopen " + quoted("c.txt") + ", 0\n"
                  "prints \"reused %d\\n\", i4\n"
                  "endin\n"
                  "instr 2\n"
                  "fprintks " + quoted("held.txt") + ", \"x\"\n"
                  "endin\n"
                  "instr 3\n"
                  "ficlose " + quoted("held.txt") + "\n"
                  "endin\n",
                  "i1 0 0.01\ni2 0.02 0.05\ni3 0.03 0.01\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    EXPECT_NE(p.messages.find("handles 0 0 1"), std::string::npos) << p.messages;
    EXPECT_NE(p.messages.find("reused 1"), std::string::npos) << p.messages;
    EXPECT_NE(p.messages.find("cannot close '" + path("never.txt") +
                              "': not found in list of open files"),
              std::string::npos);
    EXPECT_NE(p.messages.find("cannot close file #17: not a valid handle"), std::string::npos);
    // Instrument 3 asks for the close at 0.03 while instrument 2 writes from 0.02 to 0.07, so the
    // request is noted and put off until that note ends.
    EXPECT_NE(p.messages.find("(" + path("held.txt") + ") is in use, will be closed when released"),
              std::string::npos)
        << p.messages;
    // The held file was written to its end, and closed with its last user.
    EXPECT_EQ(file_text(path("held.txt")), std::string(5, 'x'));
}

TEST_F(FileOps, FoutiAndFoutirLines)
{
    // The performance is held by a pointer so that it can be destroyed before the file is read,
    // while the fixture's directory still exists.
    auto p = std::make_unique<Performance>("instr 1\n"
                  "ih fiopen " + quoted("score.txt") + ", 0\n"
                  "fouti ih, 0, 1, p4, 7\n"
                  "fouti ih, 0, 2, p4\n"
                  "foutir ih, 0, 1, p4\n"
                  "endin\n"
                  "instr 2\n"
                  "ih fiopen " + quoted("score.txt") + ", 0\n"
                  "fouti ih, 0, 3, 0\n"
                  "fouti ih, 0, 2, p4\n"
                  "fouti ih, 0, 0, p4\n"
                  "ib fiopen " + quoted("values.bin") + ", 2\n"
                  "fouti ib, 1, 0, p4, 2\n"
                  "endin\n",
                  "i1 0 0.05 1.5\ni1 0.1 -1 2.5\ni2 0.2 0.01 9\ne 0.3\n");
    ASSERT_EQ(p->compileResult, 0) << p->messages;
    // The streams are flushed when the engine closes them.
    p.reset();
    std::string text = file_text(path("score.txt"));
    // The first line pair comes from iflags 1 and 2 in the note at 0. The foutir line shows 0.06
    // because the note's 0.05 is extended by one control period of 0.01. The fouti call with iflag
    // 3 adds no line of its own, and iflag 0 writes the values without the leading note fields.
    const char *expected =
        "i 1 0.000000 0.050000  1.500000 7.000000\n"
        "i 1 0.000000 0.050000  1.500000\n"
        // foutir: one line in the first period of the release.
        "i 1 0.000000 0.060000  1.500000\n"
        // A held note: a dot for its length; iflag 2 counts from the first
        // note's start, and the held note never releases.
        "i 1 0.100000 .  2.500000 7.000000\n"
        "i 1 0.100000 .  2.500000\n"
        // iflag 3 cleared the base: the next iflag 2 line starts at 0.
        "i 2 0.000000 0.010000  9.000000\n"
        " 9.000000\n";
    EXPECT_EQ(text, expected);
    // The second handle is written in binary, so the values 9 and 2 appear as two bare floats with
    // no text around them.
    std::vector<float> b = raw_values<float>(path("values.bin"));
    EXPECT_EQ(b, (std::vector<float>{9.0f, 2.0f}));

    // No file has been opened in this engine, so 5 cannot be a handle. The check is on the
    // message, because the failure happens when the note starts and not in compilation.
    Performance bad("instr 1\nfouti 5, 0, 0, 1\nendin\n", "i1 0 0.01\n");
    EXPECT_NE(bad.messages.find("fouti: invalid file handle"), std::string::npos);
}

TEST_F(FileOps, FiniFormats)
{
    // These files differ in the details that matter to the parser: a last number with or without a
    // newline, a leading i, no number at all, and a number far longer than usual. Each stream is a
    // temporary and is closed by the end of its statement.
    std::ofstream(path("plain.txt")) << "1 2 3";
    std::ofstream(path("newline.txt")) << "i 1 2 3\n";
    std::ofstream(path("two.txt")) << "4 5\n";
    std::ofstream(path("twoend.txt")) << "4 5";
    std::ofstream(path("empty.txt")) << "  i i \n";
    std::ofstream(path("long.txt")) << std::string(500, '7') << " 8\n";
    {
        std::ofstream b(path("rec.bin"), std::ios::binary);
        float v[6] = {1, 2, 3, 4, 5, 6};
        b.write(reinterpret_cast<const char *>(v), sizeof v);
    }
    struct Case {
        std::string file;
        int format;
        // A null second means that only the first note's line is checked.
        const char *first, *second;  // two notes of one instance
    } cases[] = {
        {"plain.txt", 0, "got 1 2 3\n", "got 1 2 3\n"},
        {"newline.txt", 0, "got 1 2 3\n", "got 1 2 3\n"},
        {"two.txt", 1, "got 4 5 0\n", nullptr},
        {"twoend.txt", 1, "got 4 5 -1\n", nullptr},
        {"empty.txt", 0, "got -1 -1 -1\n", "got -1 -1 -1\n"},
        {"rec.bin", 2, "got 1 2 3\n", "got 4 5 6\n"},
    };
    for (const Case &c : cases) {
        // The variables start at -1, a value none of the files holds, so a -1 in the output means
        // that fini left the variable untouched. With format 0 a second note reads the same
        // numbers again, while the binary file carries on with its next three.
        Performance p("instr 1\ni1 = -1\ni2 = -1\ni3 = -1\nfini " + quoted(c.file) + ", 0, " +
                          std::to_string(c.format) +
                          ", i1, i2, i3\nprints \"got %d %d %d\\n\", i1, i2, i3\nendin\n",
                      "i1 0 0.01\ni1 0.02 0.01\n");
        ASSERT_EQ(p.compileResult, 0) << p.messages;
        size_t at = p.messages.find(c.first);
        ASSERT_NE(at, std::string::npos) << c.file << p.messages;
        // The search resumes just after the first match, so the second note must have printed its
        // own line even when both lines read the same.
        if (c.second)
            EXPECT_NE(p.messages.find(c.second, at + 1), std::string::npos) << c.file;
    }
    Performance big("instr 1\ni1 = -1\ni2 = -1\nfini " + quoted("long.txt") +
                        ", 0, 1, i1, i2\nprints \"big %d\\n\", i2\nendin\n",
                    "i1 0 0.01\n");
    // The run of 500 digits has to be taken as one number. If it were split at some length, i2
    // would receive a piece of it instead of 8.
    EXPECT_NE(big.messages.find("big 8"), std::string::npos) << big.messages;
    Performance none("instr 1\ni1 = 0\nfini " + quoted("absent") + ", 0, 0, i1\nendin\n", "i1 0 0.01\n");
    EXPECT_NE(none.messages.find("error opening file"), std::string::npos);
}

TEST(FormatText, Conversions)
{
    // Each text goes through two steps: escapes are expanded first, then the values are put in.
    // Three rows show rules that are easy to miss: %d rounds 2.6 to 3, a conversion without a
    // value of its own repeats the last one, and %hd wraps 70000 to 70000 - 65536 = 4464.
    struct Case {
        const char *text;
        std::vector<MYFLT> values;
        std::string expected;
    } cases[] = {
        {"a^b", {}, "a\033b"},
        {"a^^b~c~~", {}, "a^b\033[c~"},
        {"\\t\\N\\\\\\q", {}, "\t\n\\q"},
        {"x%!%n%T", {}, "x;\n\t"},
        {"no conversions", {1}, "no conversions"},
        {"v=%d.", {2.6f}, "v=3."},
        {"%d %d\n", {4}, "4 4\n"},
        {"%5.2f|%-4i|%x|%c", {3.14159f, 7, 255, 65}, " 3.14|7   |ff|A"},
        {"%ld %hd", {5e9f, 70000}, "5000000000 4464"},
        {"%e %G", {1500, 0.5f}, "1.500000e+03 0.5"},
        {"100%% %d", {1}, "100% 1"},
        // A field that fits the 8,192-byte buffer is formatted, a longer one
        // written as text; a %g precision past a double's digits adds none.
        {"%1000d|", {1}, std::string(999, ' ') + "1|"},
        {"%99999d", {1}, "%99999d"},
        {"%.99999g|%.2147483647g", {1.5f}, "1.5|1.5"},
        {"end\\", {}, "end"},
        {"", {1}, ""},
    };
    for (const Case &c : cases) {
        char converted[quarel::kFormatBufferSize];
        char out[quarel::kFormatBufferSize];
        // The escapes have to be expanded first, because the formatter works on the converted
        // text. %n has become a newline by then and is no longer seen as a conversion.
        quarel::convert_format_text(c.text, converted);
        // The table is const, but the formatter takes pointers to modifiable values as an opcode's
        // arguments would be, so it gets the addresses of a copy. The copy must not grow after the
        // addresses are taken.
        std::vector<MYFLT> values = c.values;
        std::vector<MYFLT *> ptrs;
        for (MYFLT &v : values)
            ptrs.push_back(&v);
        quarel::format_segments(out, converted, ptrs.data(), static_cast<int>(ptrs.size()));
        EXPECT_EQ(std::string(out), c.expected) << c.text;
    }
}

TEST(FormatText, OnlyNumberConversionsAreFormatted)
{
    // Straight to the formatter: %n here is a conversion, not a newline.
    MYFLT v[2] = {1, 2};
    MYFLT *ptrs[2] = {&v[0], &v[1]};
    char out[quarel::kFormatBufferSize];
    // In printf %n writes to memory, %p and %s expect pointers and * takes an extra argument. None
    // of these fits a list of numbers, so they have to come out as plain text.
    quarel::format_segments(out, "%s %n %p %*d %q %.*f %lf %hc %d", ptrs, 2);
    // The last %d prints 1, the first value, and not 2. This shows that the conversions left as
    // text used up no values.
    EXPECT_EQ(std::string(out), "%s %n %p %*d %q %.*f %lf %hc 1");
}

TEST(FormatText, LongTextsStayInTheirBuffers)
{
    std::string text;
    // 3000 conversions of 9 characters make 27000 characters, more than the converted buffer
    // holds. Each one then expands to 1001 characters, so the second step would overflow as well
    // without a limit.
    for (int i = 0; i < 3000; i++)
        text += "%999.999f";
    char converted[quarel::kFormatBufferSize];
    char out[quarel::kFormatBufferSize];
    quarel::convert_format_text(text.c_str(), converted);
    MYFLT v = 1;
    MYFLT *ptr = &v;
    quarel::format_segments(out, converted, &ptr, 1);
    // The output fills the buffer up to its last byte, which holds the terminator. A shorter
    // result would mean that text was dropped while there was still room.
    EXPECT_EQ(std::strlen(out), quarel::kFormatBufferSize - 1);
}

TEST_F(FileOps, FprintsAndFprintks)
{
    // fprints runs once at init and turns %%s into a literal %s. fprintks runs in each period, and
    // its single value kc serves both %d conversions, which gives pairs such as 2-2.
    Performance p("instr 1\n"
                  "fprints " + quoted("p.txt") + ", \"a^b %d %%s\\n\", 7\n"
                  "kc init 0\nkc = kc + 1\n"
                  "fprintks " + quoted("k.txt") + ", \"%d-%d;\", kc\n"
                  "endin\n",
                  "i1 0 0.03\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    EXPECT_EQ(file_text(path("p.txt")), "a\033b 7 %s\n");
    EXPECT_EQ(file_text(path("k.txt")), "1-1;2-2;3-3;");
}

}  // namespace
