// print, display and tempest, and the control-signal dump files, run
// through whole orchestras.
#include "tests/support/orchestra_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orchestratest::Performance;

// Runs small orchestras to the end and checks what they printed or wrote to disk. Each Performance
// takes orchestra and score text and then offers its compile result and collected messages, so
// init errors are looked for in the messages. The dump tests use FileDir for a fresh directory,
// and file_bytes to compare whole files byte by byte. Reading back relies on an earlier
// Performance having finished its file.
std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test its own directory and removes it with everything in it afterwards, so tests can
// write files without deleting them.
class FileDir : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/quarel-dump-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

TEST(PrintOpcode, OneLineWithNamesAndValues)
{
    Performance p("instr 1\nix = 2.5\niy = -1\nprint ix, iy\nendin\n", "i1 0 0.01\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    EXPECT_NE(p.messages.find("instr 1:  ix = 2.500  iy = -1.000\n"), std::string::npos)
        << p.messages;
}

TEST(DisplayOpcode, GraphsPerPeriodAndScrolling)
{
    // sr 1000, kr 100: 0.1 s is 100 samples or 10 control values. The
    // character graphs name their point count and largest value.
    Performance a("instr 1\nasig phasor 10\ndisplay asig, 0.1\nendin\n", "i1 0 0.35\n",
                  {"--displays"});
    // A graph appears only when its period is full: 0.35 s holds three whole periods of 0.1 s, and
    // the remaining 0.05 s draws nothing.
    ASSERT_EQ(a.compileResult, 0) << a.messages;
    EXPECT_EQ(a.count("instr 1, signal asig:\t100 points"), 3u) << a.messages;

    // Scrolling over three periods: a graph of 30 values every 10 values,
    // the newest value of the ramp in it.
    Performance k("instr 1\nkc init 0\nkc = kc + 1\ndisplay kc, 0.1, 3\nendin\n",
                  "i1 0 0.5\n", {"--displays"});
    ASSERT_EQ(k.compileResult, 0) << k.messages;
    // 0.5 s gives 50 control values and a graph follows every 10, hence five. Each has the full 30
    // points, even before 30 values have arrived.
    EXPECT_EQ(k.count("instr 1, signal kc:\t30 points"), 5u) << k.messages;
    // kc grows by 1 each control period, so the largest value in a graph is also the newest one.
    for (int newest : {10, 20, 30, 40, 50})
        EXPECT_EQ(k.count("30 points, scalemax " + std::to_string(newest) + ".000"), 1u)
            << newest;
}

TEST(DisplayOpcode, RefusesAnEmptyPeriod)
{
    // At 100 control periods a second, 0.001 s is a tenth of one period, which leaves no value to
    // draw.
    Performance p("instr 1\nkc = 1\ndisplay kc, 0.001\nendin\n", "i1 0 0.01\n");
    EXPECT_NE(p.messages.find("illegal iprd in display"), std::string::npos) << p.messages;
}

TEST(TempestOpcode, InitErrors)
{
    // kin iprd imindur imemdur ihp ithresh ihtim ixfdbak istartempo ifn idisprd itweek
    struct Case {
        // Each row spoils one argument of an otherwise accepted list, so that the message can be
        // tied to it.
        const char *args;
        const char *message;
    } cases[] = {
        {"0.001, 0.1, 3, 2, 1, 0.005, 0, 60, 1", "illegal iperiod"},
        {"0.01, 0.1, 3, 2, 1, 0.005, 0, 60, 1, -1", "illegal idisprd"},
        {"0.01, 0.1, 3, 2, 1, 0.005, 0, 60, 1, 0, 0", "illegal itweek"},
        {"0.01, 0.001, 3, 2, 1, 0.005, 0, 60, 1", "illegal imindur"},
        {"0.01, 0.1, 0.001, 2, 1, 0.005, 0, 60, 1", "illegal imemdur"},
        {"0.01, 0.1, 3, 2, 1, 0, 0, 60, 1", "illegal ihtim"},
        {"0.01, 0.1, 3, 2, 1, 0.005, 0, 0, 1", "illegal startempo"},
        {"0.01, 0.1, 3, 2, 1, 0.005, 0, 60, 2", "ifn table begins with zero"},
    };
    for (const Case &c : cases) {
        // Table 1 falls from 1 to 0 and table 2 rises from 0 to 1, so choosing table 2 in the last
        // row triggers the check on the first value.
        Performance p(std::string("instr 1\nk1 = 0\nkt tempest k1, ") + c.args + "\nendin\n",
                      "f1 0 16 7 1 16 0\nf2 0 16 7 0 16 1\ni1 0 0.01\n");
        // The arguments are refused when the note starts, not at compile time, so compiling must
        // still succeed.
        ASSERT_EQ(p.compileResult, 0) << p.messages;
        EXPECT_NE(p.messages.find(c.message), std::string::npos) << c.args << p.messages;
    }
}

TEST(TempestOpcode, SteadyClicksGiveTheirTempo)
{
    // A click every 0.5 s (120 beats a minute), starting from a guess of 110.
    Performance p("instr 1\n"
                  "kph phasor 2\n"
                  "kenv = kph < 0.1 ? 1000 * (1 - 10 * kph) : 0\n"
                  "kt tempest kenv, 0.01, 0.1, 3, 2, 30, 0.005, 0, 110, 1, 0, 1\n"
                  "printks \"tempo %f\\n\", 0.5, kt\n"
                  "endin\n",
                  "f1 0 256 7 1 256 0.1\ni1 0 8\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    // tempest is 0 until its first estimate.
    EXPECT_NE(p.messages.find("tempo 0.000000"), std::string::npos);
    // Only the last printed estimate counts, after 8 s of clicks; the 6 added below skips the text
    // "tempo ".
    size_t last = p.messages.rfind("tempo ");
    ASSERT_NE(last, std::string::npos);
    double tempo = std::atof(p.messages.c_str() + last + 6);
    // The starting guess of 110 lies outside this tolerance, so an opcode that merely returned its
    // guess would fail.
    EXPECT_NEAR(tempo, 120.0, 6.0) << p.messages.substr(last);
}

TEST_F(FileDir, DumpFormats)
{
    // Values are cut toward zero for the integer formats: 300.25 becomes 300 and -2.7 becomes -2.
    // 300 is 0x012C, stored low byte first, and format 1 keeps only 0x2C. The binary strings carry
    // explicit lengths because a zero byte would otherwise end them.
    struct Case {
        int format;
        std::string bytes;
    } cases[] = {
        {1, std::string("\x2c\xfe", 2)},
        {4, std::string("\x2c\x01\xfe\xff", 4)},
        {5, std::string("\x2c\x01\0\0\xfe\xff\xff\xff", 8)},
        {7, "300\t-2\n"},
        {8, "300.2500\t-2.7000\n"},
    };
    for (const Case &c : cases) {
        std::string f = path("d" + std::to_string(c.format));
        // Two periods of 5 control periods: one record after each.
        Performance p("instr 1\ndumpk2 300.25, -2.7, \"" + f + "\", " +
                          std::to_string(c.format) + ", 0.05\nendin\n",
                      "i1 0 0.1\n");
        ASSERT_EQ(p.compileResult, 0) << p.messages;
        // The expected bytes appear twice because 0.1 s holds two dump periods of 0.05 s.
        EXPECT_EQ(file_bytes(f), c.bytes + c.bytes) << c.format;
    }
    std::string f6 = path("d6");
    // A period of 0 writes a record every control period, so 0.02 s gives two floats.
    Performance p6("instr 1\ndumpk 1.5, \"" + f6 + "\", 6, 0\nendin\n", "i1 0 0.02\n");
    float v = 1.5f;
    std::string one(reinterpret_cast<const char *>(&v), 4);
    EXPECT_EQ(file_bytes(f6), one + one);

    struct Refused {
        int format;
        const char *message;
    } refused[] = {{2, "alaw and ulaw not implemented here"},
                   {3, "alaw and ulaw not implemented here"},
                   {0, "unknown format request"},
                   {9, "unknown format request"}};
    for (const Refused &r : refused) {
        Performance p("instr 1\ndumpk 1, \"" + path("r") + "\", " + std::to_string(r.format) +
                          ", 0\nendin\n",
                      "i1 0 0.01\n");
        EXPECT_NE(p.messages.find(r.message), std::string::npos) << r.format;
    }
}

TEST_F(FileDir, ReadBackWhatWasDumped)
{
    // The values stay between -5 and 5, so they survive even the one-byte format unchanged.
    for (int format : {1, 4, 5, 6, 7, 8}) {
        std::string f = path("r" + std::to_string(format));
        // Values 1, 2, 3 ... one record every period; read back 3 records
        // as one pair and the next values across record ends.
        Performance w("instr 1\nkc init 0\nkc = kc + 1\ndumpk2 kc, -kc, \"" + f + "\", " +
                          std::to_string(format) + ", 0\nendin\n",
                      "i1 0 0.05\n");
        Performance r("instr 1\nk1, k2 readk2 \"" + f + "\", " + std::to_string(format) +
                          ", 0\nprintks \"got %d %d\\n\", 0, k1, k2\nendin\n",
                      "i1 0 0.03\n");
        ASSERT_EQ(r.compileResult, 0) << r.messages;
        EXPECT_NE(r.messages.find("got 1 -1\ngot 2 -2\ngot 3 -3\n"), std::string::npos)
            << format << r.messages;
    }
    // This reuses the format 7 file written by the loop above. readk takes one value at a time, so
    // its second read gives the -1 that ends the first record.
    std::string f = path("r7");
    Performance one("instr 1\nk1 readk \"" + f + "\", 7, 0\nprintks \"one %d\\n\", 0, k1\nendin\n",
                    "i1 0 0.02\n");
    EXPECT_NE(one.messages.find("one 1\none -1\n"), std::string::npos) << one.messages;

    // A token longer than the reader's buffer is cut, not overrun.
    std::string longToken = path("long.txt");
    std::ofstream(longToken) << std::string(1000, '1') << "\t5\n";
    Performance cut("instr 1\nk1, k2 readk2 \"" + longToken +
                        "\", 8, 0\nprintks \"cut %d\\n\", 0, k2\nendin\n",
                    "i1 0 0.01\n");
    // The second value still reads as 5, so the rest of the long token is skipped and not taken as
    // the next value.
    EXPECT_NE(cut.messages.find("cut 5\n"), std::string::npos) << cut.messages;
}

TEST_F(FileDir, ReadLinesAndTheirEnd)
{
    std::string f = path("lines.txt");
    std::ofstream(f) << "first line\nsecond\n";
    // The file has two lines but the note lasts five control periods, so the later reads run past
    // the end and must report it.
    Performance p("instr 1\nkc init 0\nkc = kc + 1\nS1 readks \"" + f +
                      "\", 0\nputs S1, kc, 1\nendin\n",
                  "i1 0 0.05\n");
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    EXPECT_NE(p.messages.find("first line\nsecond\n"), std::string::npos) << p.messages;
    EXPECT_NE(p.messages.find("Read failure in readks"), std::string::npos) << p.messages;

    Performance none("instr 1\nk1 readk \"" + path("absent") + "\", 8, 0\nendin\n", "i1 0 0.01\n");
    EXPECT_NE(none.messages.find("Cannot open " + path("absent")), std::string::npos);
}

}  // namespace
