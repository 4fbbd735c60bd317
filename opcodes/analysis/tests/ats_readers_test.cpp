// ATS files through whole performances: header values, interpolated
// partials and bands, clamped time pointers, and refused files.
#include "opcodes/analysis/tests/ats_fixture.h"
#include "tests/support/orchestra_run.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using atstest::AtsSpec;
using orchestratest::Performance;

// Plays one-note orchestras on generated ATS files and looks for the expected text in the engine's
// messages. The fixture's amplitude, frequency and energy rules supply both the file contents and
// the expected numbers. The reader helper builds the orchestra for most of the partial and band
// cases, taking the time pointer from p4 of the score. A case that must fail is checked for its
// error text and, where the orchestra would print, for the absence of printed values.
std::string quoted(const std::string &s) { return "\"" + s + "\""; }

TEST(AtsInfo, LocationsRoundToEvenInEitherByteOrder)
{
    atstest::Dir dir;
    AtsSpec plain, swapped;
    swapped.swapped = true;
    const std::string a = dir.write("a.ats", plain), b = dir.write("b.ats", swapped);
    for (const std::string &file : {a, b}) {
        Performance run("instr 1\n"
                        "  i1 ATSinfo " + quoted(file) + ", 7.5\n"
                        "  i2 ATSinfo " + quoted(file) + ", 8.5\n"
                        "  i3 ATSinfo " + quoted(file) + ", -0.4\n"
                        "  i4 ATSinfo " + quoted(file) + ", 3\n"
                        "  print i1, i2, i3, i4\n"
                        "endin\n",
                        "i1 0 0.01\ne\n");
        ASSERT_EQ(0, run.compileResult) << run.messages;
        EXPECT_NE(std::string::npos, run.messages.find("i1 = 1.000  i2 = 1.000  i3 = 44100.000  i4 = 2.000"))
            << run.messages;
    }
    // 9 is the first location past the end.
    Performance bad("instr 1\n  i1 ATSinfo " + quoted(a) + ", 9\nendin\n", "i1 0 0.01\ne\n");
    EXPECT_EQ(1u, bad.count("ATSINFO: location is out of bounds: 0-8 are the only possible selections"));
}

TEST(AtsInfo, ByteOrderWarningOncePerEngine)
{
    atstest::Dir dir;
    AtsSpec s;
    s.swapped = true;
    const std::string a = dir.write("a.ats", s), b = dir.write("b.ats", s);
    // Two files and two notes make four reads of swapped data, yet the warning must appear once.
    Performance run("instr 1\n  i1 ATSinfo " + quoted(a) + ", 0\n  i2 ATSinfo " + quoted(b) +
                        ", 0\nendin\n",
                    "i1 0 0.01\ni1 0.01 0.01\ne\n");
    EXPECT_EQ(1u, run.count("is byte-swapped")) << run.messages;
}

// Prints the reader's outputs once, at the note's first period.
std::string reader(const std::string &file, const char *opcode, const char *index)
{
    // ATSread yields a frequency and an amplitude, while the band reader yields a single energy,
    // so the outputs and the print format have to change together.
    std::string outs = std::string(opcode) == "ATSread" ? "kf, ka" : "ke";
    std::string fmt = std::string(opcode) == "ATSread" ? "\"v %.4f %.4f\\n\", 0, kf, ka" : "\"v %.5f\\n\", 0, ke";
    // A printks interval of 0 would print in every period; turnoff ends the note after the first,
    // which lets callers expect a count of one.
    return "instr 1\n  " + outs + " " + opcode + " p4, " + quoted(file) + ", " + index +
           "\n  printks " + fmt + "\n  turnoff\nendin\n";
}

TEST(AtsRead, InterpolatesBetweenFramesAndClampsTimePointers)
{
    atstest::Dir dir;
    for (bool swapped : {false, true})
        for (int type : {1, 2, 3, 4}) {
            AtsSpec s;
            s.type = type;
            s.swapped = swapped;
            const std::string file = dir.write("r.ats", s);
            struct Case {
                const char *time;
                double f, a;
                const char *warning;
            };
            // Three frames over 0.3 seconds lie 0.1 apart, so 0.15 is frame 1.5 and partial 2
            // gives 200 + 15 Hz and 0.2 + 0.015. Time 0.5 is held at frame 2, and -1 at frame 0.
            const Case cases[] = {
                {"0.15", 215, 0.215, nullptr},  // frame 1.5 of partial 2
                {"0.2", 220, 0.22, nullptr},    // the last frame as it is
                {"0.5", 220, 0.22, "ATSREAD: timepointer out of range, truncated to last frame"},
                {"-1", 200, 0.2, "ATSREAD: only positive time pointer values allowed, setting to zero"},
            };
            for (const Case &c : cases) {
                std::string score = std::string("i1 0 0.1 ") + c.time + "\ne\n";
                Performance run(reader(file, "ATSread", "2"), score.c_str());
                char want[64];
                std::snprintf(want, sizeof want, "v %.4f %.4f", c.f, c.a);
                EXPECT_EQ(1u, run.count(want)) << type << " " << c.time << "\n" << run.messages;
                if (c.warning)
                    EXPECT_EQ(1u, run.count(c.warning));
            }
        }
}

TEST(AtsRead, BandsOfNoiseFiles)
{
    atstest::Dir dir;
    for (int type : {3, 4}) {
        AtsSpec s;
        s.type = type;
        const std::string file = dir.write("n.ats", s);
        for (int band : {1, 25}) {
            Performance run(reader(file, "ATSreadnz", std::to_string(band).c_str()), "i1 0 0.1 0.05\ne\n");
            char want[64];
            // Time 0.05 is halfway between the first two frames: band 1 gives (0.001 + 0.0011) / 2
            // = 0.00105 and band 25 gives 0.02505.
            std::snprintf(want, sizeof want, "v %.5f", (atstest::energy(band, 0) + atstest::energy(band, 1)) / 2);
            EXPECT_EQ(1u, run.count(want)) << type << " band " << band << "\n" << run.messages;
        }
    }
}

TEST(AtsRead, OutOfRangeSelectionsAreInitErrors)
{
    atstest::Dir dir;
    AtsSpec noiseless, noisy;
    noisy.type = 3;
    const std::string plain = dir.write("p.ats", noiseless), nz = dir.write("z.ats", noisy);
    struct Case {
        std::string orchestra;
        const char *text;
    };
    // Partials and bands count from 1, so 0 is refused as well as the number just past the end.
    const Case cases[] = {
        {reader(plain, "ATSread", "0"), "ATSREAD: partial 0 out of range, max allowed is 2"},
        {reader(plain, "ATSread", "3"), "ATSREAD: partial 3 out of range, max allowed is 2"},
        {reader(plain, "ATSread", "-1"), "ATSREAD: partial -1 out of range"},
        {reader(nz, "ATSreadnz", "26"), "ATSREADNZ: band 26 out of range, 1-25 are the valid band values"},
        {reader(plain, "ATSreadnz", "1"), "ATSREADNZ: Type either not implemented or does not contain noise"},
    };
    for (const Case &c : cases) {
        Performance run(c.orchestra, "i1 0 0.1 0\ne\n");
        EXPECT_EQ(1u, run.count(c.text)) << c.text << "\n" << run.messages;
        // Each print line starts with "v ", so a count of zero shows that the refused note never
        // performed.
        EXPECT_EQ(0u, run.count("v "));
    }
}

TEST(AtsRead, DamagedFilesAreRefusedNamingTheFile)
{
    atstest::Dir dir;
    struct Case {
        const char *what;
        AtsSpec spec;
        const char *text;
    };
    // Starts from a valid default spec and applies one change, so that each case departs from a
    // good file only in what it names.
    auto with = [](auto change) {
        AtsSpec s;
        change(s);
        return s;
    };
    // The default file is 25 doubles, 200 bytes: a header of 10 and three frames of 5. Cutting 120
    // bytes leaves just the 80-byte header, a valid header without its frames; cutting 140 leaves
    // 60 bytes, too few for a header, so the message differs.
    const Case cases[] = {
        {"magic", with([](AtsSpec &s) { s.magic = 124; }), "is not an ATS file or the byte endianness is wrong"},
        {"type", with([](AtsSpec &s) { s.type = 5; }), "of an ATS type other than 1 to 4"},
        {"partials", with([](AtsSpec &s) { s.partials = 0; }), "has no partials or no frames"},
        {"frames", with([](AtsSpec &s) { s.frames = 0; }), "has no partials or no frames"},
        {"duration", with([](AtsSpec &s) { s.duration = 0; }), "has no positive duration"},
        {"nan duration", with([](AtsSpec &s) { s.duration = std::nan(""); }), "has no positive duration"},
        {"truncated", with([](AtsSpec &s) { s.truncateBy = 8; }), "is shorter than its header says"},
        {"truncated noise", with([](AtsSpec &s) { s.type = 4; s.truncateBy = 1; }), "is shorter than its header says"},
        {"header only", with([](AtsSpec &s) { s.truncateBy = 3 * 5 * 8; }), "is shorter than its header says"},
        {"short header", with([](AtsSpec &s) { s.truncateBy = 3 * 5 * 8 + 20; }), "is not an ATS file"},
    };
    for (const Case &c : cases) {
        const std::string file = dir.write(std::string(c.what) + ".ats", c.spec);
        Performance run(reader(file, "ATSread", "1"), "i1 0 0.1 0\ne\n");
        EXPECT_EQ(1u, run.count(c.text)) << c.what << "\n" << run.messages;
        // The message must carry the full path, so a user with several files can tell which one
        // was refused.
        EXPECT_NE(std::string::npos, run.messages.find(file)) << c.what;
        EXPECT_EQ(0u, run.count("v "));
    }
    // This name is never written to the directory, so opening the file has to fail.
    Performance missing(reader((dir.path / "none.ats").string(), "ATSread", "1"), "i1 0 0.1 0\ne\n");
    EXPECT_EQ(1u, missing.count("ATSREAD: Ats file " + (dir.path / "none.ats").string() + " not read (does it exist?)"))
        << missing.messages;
}

}  // namespace
