// Table opcodes run through whole orchestras: ftgen and its numbering,
// named GENs and string arguments, deletions at the note's end, table files
// in both layouts (and foreign or damaged ones), and resizing.
#include "tests/support/orchestra_run.h"
#include "tables/ftstore.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orchestratest::Performance;

// Gives each test a directory of its own, removed with its contents afterwards, so table files of
// one test cannot meet those of another.
class TableOpsTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, which is why this is a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/quarel-ftops-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// Copies the table with its extra point, so a table of length 8 gives 9 values. A missing table
// gives an empty vector, which the size assertions catch before any element is read.
std::vector<float> table_values(QUAREL *q, int n)
{
    MYFLT *v = nullptr;
    int len = quarelGetTable(q, &v, n);
    if (len < 0)
        return {};
    return std::vector<float>(v, v + len + 1);
}

// Looks straight into the store, with the number checked against the bounds first. A null result
// means an empty slot or a number out of range.
FunctionTable *table_of(QUAREL *q, int n)
{
    TableStore *st = table_store(q);
    return n >= 1 && n <= st->maxTableNumber ? st->tables[n] : nullptr;
}

TEST_F(TableOpsTest, FtgenNumbersNamesAndStringArguments)
{
    std::string numbers = path("numbers.txt");
    std::ofstream(numbers) << "0.25 0.5 0.75 1\n";
    std::string sound = path("s.wav");
    SF_INFO info{};
    info.samplerate = 1000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *sf = sf_open(sound.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr);
    // Five points, no power of two, so the table made from them must take its length from the
    // file.
    const float samples[5] = {0.5f, -0.25f, 0.125f, 0, 1};
    sf_write_float(sf, samples, 5);
    // Closing completes the WAV header; the orchestra opens the file by name afterwards.
    sf_close(sf);
    Performance p("instr 1\n"
                  "ia ftgen 0, 0, 16, 10, 1\n"
                  "ib ftgen 0, 0, 8, 7, 0, 8, 1\n"
                  "ic ftgen 50, 0, 8, 7, 0, 8, 1\n"
                  "id ftgen -50, 0, 0, 0, 0\n"
                  "ie ftgen 0, 0, 8, \"exp\", 0, 1, 0\n"
                  "ig ftgen 0, 0, 4, -23, \"" + numbers + "\"\n"
                  "ih ftgen 0, 0, 0, -1, \"" + sound + "\", 0, 0, 0\n"
                  "prints \"nums %d %d %d %d %d %d %d\\n\", ia, ib, ic, id, ie, ig, ih\n"
                  "endin\n",
                  "i1 0 0.01\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    // Automatic numbers start at 101. The explicit 50 takes none of them, and the call with -50
    // deletes table 50 and returns 0, so the next automatic table is 103.
    EXPECT_NE(p.messages.find("nums 101 102 50 0 103 104 105"), std::string::npos) << p.messages;
    EXPECT_EQ(table_of(p.q, 50), nullptr);
    // A named GEN is normalised: its largest point becomes 1.
    std::vector<float> e = table_values(p.q, 103);
    ASSERT_EQ(e.size(), 9u);
    EXPECT_FLOAT_EQ(e[7], 1.0f);
    // Points 0 and 7 lie seven steps of 1/8 apart, so dividing by point 7 leaves exp(-7/8) at
    // point 0.
    EXPECT_NEAR(e[0], std::exp(-7.0 / 8.0), 1e-6);
    // The file name reaches GEN23 as the event's string argument.
    std::vector<float> f = table_values(p.q, 104);
    ASSERT_GE(f.size(), 4u);
    EXPECT_FLOAT_EQ(f[0], 0.25f);
    EXPECT_FLOAT_EQ(f[3], 1.0f);
    // And the sound file's name reaches GEN01, which sizes the table.
    std::vector<float> s = table_values(p.q, 105);
    ASSERT_GE(s.size(), 5u) << p.messages;
    // Comparing a ratio, -0.25 / 0.5, holds whatever overall gain the loader or normalisation
    // applies.
    EXPECT_FLOAT_EQ(s[1] / s[0], -0.5f);
}

// Each statement compiles and then fails while its note is initialised, so both the specific
// message and the INIT ERROR report are expected. Every case runs in a performance of its own.
TEST_F(TableOpsTest, FtgenErrors)
{
    struct Case {
        const char *statement;
        const char *message;
    } cases[] = {
        {"i1 ftgen 0, 0, 16, 10, \"x\"", "ftgen string arg not allowed"},
        {"i1 ftgen 0, 0, 16, \"nosuchgen\", 1", "Named gen \"nosuchgen\" not defined"},
        {"i1 ftgen 0, 0, 15, 10, 1", "ftgen error"},
        {"ftfree 0, 0", "Invalid table number: 0"},
        {"ftfree 77, 0", "Error deleting ftable 77"},
    };
    for (const Case &c : cases) {
        Performance p(std::string("instr 1\n") + c.statement + "\nendin\n", "i1 0 0.01\n");
        ASSERT_EQ(p.compileResult, 0) << c.statement << p.messages;
        EXPECT_NE(p.messages.find(c.message), std::string::npos) << c.statement << p.messages;
        EXPECT_NE(p.messages.find("INIT ERROR"), std::string::npos) << c.statement;
    }
}

// In score time, instrument 1 plays from 0 to 0.1 and instrument 3 looks at 0.05. Instrument 4
// makes table 63 at 0 and defers its deletion to 0.2, while instrument 2 frees and remakes 63 at
// 0.1, in between.
TEST_F(TableOpsTest, DeletionsAtTheNotesEnd)
{
    // Instrument 1 makes temporary tables; instrument 3 looks at them while
    // 1 still plays and after it ended.
    Performance p("instr 1\n"
                  "it ftgentmp 0, 0, 8, 10, 1\n"
                  "ik ftgentmp 60, 0, 8, 10, 1\n"
                  "ig ftgen 61, 0, 8, 10, 1\n"
                  "ftfree 61, 1\n"
                  "ih ftgen 62, 0, 8, 10, 1\n"
                  "ftfree 62, 0\n"
                  "endin\n"
                  "instr 2\n"
                  "; made again under the number of a deferred deletion\n"
                  "ftfree 63, 0\n"
                  "ix ftgen 63, 0, 8, 10, 1\n"
                  "endin\n"
                  "instr 4\n"
                  "iy ftgen 63, 0, 8, 10, 1\n"
                  "ftfree 63, 1\n"
                  "endin\n"
                  "instr 3\n"
                  "i1 = ftlen(101)\n"
                  "prints \"alive %d\\n\", i1\n"
                  "endin\n",
                  "i1 0 0.1\ni3 0.05 0.01\ni4 0 0.2\ni2 0.1 0.01\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    // The length 8 printed at 0.05 shows that temporary table 101 lives as long as its note; the
    // null check after the performance shows that it goes with it.
    EXPECT_NE(p.messages.find("alive 8"), std::string::npos) << p.messages;
    EXPECT_EQ(table_of(p.q, 101), nullptr);
    // Table 60 also came from ftgentmp but under an explicit number, and such a table is expected
    // to stay.
    EXPECT_NE(table_of(p.q, 60), nullptr);
    // 61 was freed with the deferring flag and 62 at once; by the end of the performance both must
    // be gone.
    EXPECT_EQ(table_of(p.q, 61), nullptr);
    EXPECT_EQ(table_of(p.q, 62), nullptr);
    // Instrument 4's deletion finds the table instrument 2 made in its
    // place and leaves it alone.
    EXPECT_NE(table_of(p.q, 63), nullptr) << p.messages;
    EXPECT_EQ(p.messages.find("Error deleting ftable"), std::string::npos) << p.messages;
}

// Tables 1 and 2 go through the binary layout into 11 and 12 and through the text layout into 21
// and 22, hence the offsets of 10 and 20 below. Table 2 has 13 points, which covers a length that
// is not a power of two.
TEST_F(TableOpsTest, SaveAndLoadRoundTrips)
{
    std::string bin = path("t.bin"), txt = path("t.txt");
    Performance p("instr 1\n"
                  "i1 ftgen 1, 0, 16, 10, 1, 0.3, 0.1\n"
                  "i2 ftgen 2, 0, -13, 7, -1, 13, 1\n"
                  "ftsave \"" + bin + "\", 0, 1, 2\n"
                  "ftload \"" + bin + "\", 0, 11, 12\n"
                  "ftsave \"" + txt + "\", 1, 1, 2\n"
                  "ftload \"" + txt + "\", 1, 21, 22\n"
                  "endin\n",
                  "i1 0 0.01\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    EXPECT_EQ(p.messages.find("INIT ERROR"), std::string::npos) << p.messages;
    // Each table takes an 88-byte header and flen + 1 floats: 176 + 4 * 31 = 300 bytes, with
    // nothing else in the file.
    EXPECT_EQ(fs::file_size(bin), 2 * 88u + 4 * (17u + 14u));
    for (int n : {1, 2}) {
        FunctionTable *a = table_of(p.q, n), *b = table_of(p.q, n + 10), *c = table_of(p.q, n + 20);
        ASSERT_TRUE(a && b && c) << n;
        // Binary: header (stored fno included) and data bit for bit.
        EXPECT_EQ(std::memcmp(a, b, 88), 0) << n;
        EXPECT_EQ(std::memcmp(a->data, b->data, sizeof(MYFLT) * (a->flen + 1)), 0) << n;
        // Text: six decimals.
        EXPECT_EQ(c->flen, a->flen);
        EXPECT_EQ(c->fno, a->fno);
        EXPECT_EQ(c->lenmask, a->lenmask);
        // Rounding to six decimals moves a value by at most half a unit of the last place, which
        // is the tolerance used here.
        for (int i = 0; i <= a->flen; i++)
            EXPECT_NEAR(c->data[i], a->data[i], 5e-7) << n << " " << i;
    }
    std::ifstream in(txt);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "======= TABLE 1 size: 16 values ======");
}

// Binary table files written by hand: foreign fields are replaced by ones
// derived from the length; sizes that do not fit the file are refused.
TEST_F(TableOpsTest, ForeignAndDamagedBinaryFiles)
{
    // Builds an 88-byte header in the machine's own byte order, with the length at offset 0,
    // lenmask at 4 and lobits at 8. Fields not set here stay zero.
    auto header = [](int32_t flen, int32_t lenmask, int32_t lobits) {
        std::vector<unsigned char> h(88, 0);
        std::memcpy(&h[0], &flen, 4);
        std::memcpy(&h[4], &lenmask, 4);
        std::memcpy(&h[8], &lobits, 4);
        int32_t one = 1;
        std::memcpy(&h[56], &one, 4);
        return h;
    };
    // Appends points whose values are their own indices, so a load that starts at a wrong offset
    // shows up as a wrong value.
    auto write = [&](const std::string &name, std::vector<unsigned char> bytes, size_t points) {
        for (size_t i = 0; i < points; i++) {
            float v = static_cast<float>(i);
            const auto *b = reinterpret_cast<const unsigned char *>(&v);
            bytes.insert(bytes.end(), b, b + 4);
        }
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path(name);
    };
    // The length 16 agrees with the 17 points that follow, while lenmask and lobits do not fit it.
    std::string foreign = write("foreign.bin", header(16, 0x7fffffff, 0), 17);
    // The header is consistent this time; the fault is 5 points where 17 are due. The next two
    // files carry lengths that cannot be right: 2^30 with three points behind it, and -4.
    std::string shortData = write("short.bin", header(16, 15, 20), 5);
    std::string huge = write("huge.bin", header(1 << 30, 0, 0), 3);
    std::string negative = write("neg.bin", header(-4, 0, 0), 3);
    std::string truncated = path("trunc.bin");
    // Four bytes, just the length field of a header. The explicit count is needed because the
    // literal contains zero bytes.
    std::ofstream(truncated, std::ios::binary).write("\x10\0\0\0", 4);

    Performance ok("instr 1\nftload \"" + foreign + "\", 0, 5\nendin\n", "i1 0 0.01\n");
    ASSERT_EQ(ok.compileResult, 0);
    FunctionTable *t = table_of(ok.q, 5);
    ASSERT_NE(t, nullptr) << ok.messages;
    EXPECT_EQ(t->flen, 16);
    // Both values follow from the length: 15 is 16 - 1, and 16 * 2^20 makes 2^24. lomask is then
    // 2^20 - 1.
    EXPECT_EQ(t->lenmask, 15);
    EXPECT_EQ(t->lobits, 20);
    EXPECT_EQ(t->lomask, (1 << 20) - 1);
    // The last of the 17 points, so the data was read to its end and from the right place.
    EXPECT_FLOAT_EQ(t->data[16], 16.0f);

    for (const std::string &f : {shortData, huge, negative, truncated}) {
        Performance p("instr 1\nftload \"" + f + "\", 0, 5\nendin\n", "i1 0 0.01\n");
        ASSERT_EQ(p.compileResult, 0);
        EXPECT_NE(p.messages.find("ftload: incorrect file"), std::string::npos) << f << p.messages;
    }
}

TEST_F(TableOpsTest, DamagedTextFilesAndOtherLoadErrors)
{
    std::string good = path("good.txt"), cut = path("cut.txt");
    {
        // A real ftsave writes the sample file, so the damaged variants differ from a valid one in
        // a single spot. The inner scope ends this performance before its file is read.
        Performance p("instr 1\ni1 ftgen 1, 0, 4, 7, 0, 4, 1\nftsave \"" + good + "\", 1, 1\nendin\n",
                      "i1 0 0.01\n");
        ASSERT_EQ(p.compileResult, 0);
    }
    std::ifstream in(good);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string end = "---------END OF TABLE---------------\n";
    ASSERT_EQ(text.substr(text.size() - end.size()), end);
    // All values are still present; the missing end line alone has to make the load fail.
    std::ofstream(cut) << text.substr(0, text.size() - end.size());
    std::string bigText = path("big.txt");
    std::string big = text;
    // Replaces the seven characters of "flen: 4", so the header promises sixteen million points
    // while the file still holds the few of a four-point table.
    big.replace(big.find("flen: 4"), 7, "flen: 16000000");
    std::ofstream(bigText) << big;

    struct Case {
        // A std::string here, since the statements are joined from temporary paths and must
        // outlive the initialiser; the messages are plain literals.
        std::string statement;
        const char *message;
    } cases[] = {
        {"ftload \"" + cut + "\", 1, 3", "ftload: incorrect file"},
        {"ftload \"" + bigText + "\", 1, 3", "ftload: incorrect file"},
        {"ftload \"" + path("none") + "\", 0, 3", "ftload: unable to open file"},
        {"ftload \"" + good + "\", 1", "ftload: no table numbers"},
        {"ftsave \"" + path("x") + "\", 0, 99", "ftsave: Bad table number."},
        {"ftsave \"" + path("x") + "\", 0", "ftsave: no table numbers"},
    };
    for (const Case &c : cases) {
        Performance p("instr 1\n" + c.statement + "\nendin\n", "i1 0 0.01\n");
        ASSERT_EQ(p.compileResult, 0);
        EXPECT_NE(p.messages.find(c.message), std::string::npos) << c.statement << p.messages;
    }
}

// kc counts control cycles: the save fires in the second and the load in the third, so the file
// exists when it is read. The note must last at least three cycles.
TEST_F(TableOpsTest, TriggeredSaveAndLoad)
{
    std::string f = path("k.bin");
    Performance p("instr 1\n"
                  "i1 ftgen 1, 0, 8, 7, 0, 8, 1\n"
                  "kc init 0\n"
                  "kc = kc + 1\n"
                  "ftsavek \"" + f + "\", kc == 2 ? 1 : 0, 0, 1\n"
                  "ftloadk \"" + f + "\", kc == 3 ? 1 : 0, 0, 9\n"
                  "endin\n",
                  "i1 0 0.05\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    FunctionTable *a = table_of(p.q, 1), *b = table_of(p.q, 9);
    ASSERT_TRUE(a && b) << p.messages;
    // Nine values are the 8 points and the extra one. Table 9 was not made by ftgen, so its
    // presence already proves that the load ran.
    EXPECT_EQ(std::memcmp(a->data, b->data, sizeof(MYFLT) * 9), 0);
}

// A table may shrink and grow back, but not beyond the 16 points it was made with. Instrument 2
// takes its length from p4 and tries 0 and 17, the values just outside the range.
TEST_F(TableOpsTest, ResizeLimits)
{
    Performance p("instr 1\n"
                  "i1 ftgen 1, 0, 16, 7, 0, 16, 1\n"
                  "i0 ftresizei 1, 8\n"
                  "prints \"short %d\\n\", ftlen(1)\n"
                  "i0 ftresizei 1, 16\n"
                  "prints \"back %d\\n\", ftlen(1)\n"
                  "endin\n"
                  "instr 2\n"
                  "i0 ftresizei 1, p4\n"
                  "endin\n"
                  "instr 3\n"
                  "k0 ftresize 1, 32\n"
                  "endin\n",
                  "i1 0 0.01\ni2 0.02 0.01 0\ni2 0.04 0.01 17\ni3 0.06 0.02\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    EXPECT_NE(p.messages.find("short 8"), std::string::npos) << p.messages;
    EXPECT_NE(p.messages.find("back 16"), std::string::npos) << p.messages;
    EXPECT_NE(p.messages.find("ftresize: length 0 outside 1 to 16"), std::string::npos);
    EXPECT_NE(p.messages.find("ftresize: length 17 outside 1 to 16"), std::string::npos);
    // Instrument 3 asks for 32 at control rate, so the refusal comes as a performance error and
    // not as an initialisation error.
    EXPECT_NE(p.messages.find("PERF ERROR"), std::string::npos) << p.messages;
    // Three refused requests later the length is still the 16 that instrument 1 restored.
    EXPECT_EQ(table_of(p.q, 1)->flen, 16);
}

}  // namespace
