// Table convolution through the whole engine: a unit impulse brings back the
// table response one partition late, per column, with skip and length.
#include "opcodes/core/tests/signal_fixture.h"
#include "tests/support/orchestra_run.h"

#include <string>
#include <vector>

namespace {

using sigtest::Render;

// The tests render a small orchestra with a short score, then compare output samples with the
// table's values or search the engine's messages. Each render gets its own orchestra and score,
// and compileResult and the sample count are checked before the output is indexed. At 1000 samples
// a second a note of 0.05 s lasts 50 samples, or five control periods.
const std::string kHeader = "sr = 1000\nksmps = 10\nnchnls = 1\n0dbfs = 1\n";

// A unit impulse at the note's first sample, scaled by p4.
std::string instrument(const std::string &body)
{
    // diff gives each sample minus the one before, starting from zero, so a constant p4 comes out
    // once and is followed by zeros.
    return kHeader + "instr 1\naone = p4\naimp diff aone\n" + body + "endin\n";
}

TEST(Ftconv, ImpulseGivesTableColumnsOnePartitionLate)
{
    // Stereo table, frames (1,2) (3,4) (5,6) (7,8) (9,10).
    const char *score = "f 1 0 16 -2 1 2 3 4 5 6 7 8 9 10\ni 1 0 0.05 1\ne\n";
    // Frames are interleaved, so each column takes every other table value. GEN -2 stores the
    // values unscaled, which lets the output be compared with them directly.
    const std::vector<std::vector<MYFLT>> expected = {{1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}};
    for (int column = 0; column < 2; column++) {
        Render r(instrument("a1, a2 ftconv aimp, 1, 4\nout a" + std::to_string(column + 1) + "\n"),
                 score);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.samples.size(), 20u);
        for (size_t i = 0; i < 20; i++) {
            // With partitions of 4 frames, frame 0 leaves at sample 4 and frame 4 at sample 8; for
            // column 0 these are 1 and 9, with zeros on both sides.
            MYFLT want = (i >= 4 && i < 9) ? expected[column][i - 4] : 0;
            EXPECT_NEAR(r.samples[i], want, 1e-5) << "column " << column << " sample " << i;
        }
    }
}

TEST(Ftconv, SkipAndLengthChooseThePartUsed)
{
    const char *score = "f 1 0 8 -2 1 2 3 4 5 6 7 8\ni 1 0 0.05 1\ne\n";
    struct Case {
        const char *args;
        std::vector<MYFLT> response;
    } cases[] = {
        {"4", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"4, 3", {4, 5, 6, 7, 8}},
        // The length counts whole partitions, the last filled from the table.
        {"4, 3, 2", {4, 5, 6, 7}},
        {"4, 0, 6", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"4, 0, 100", {1, 2, 3, 4, 5, 6, 7, 8}},  // longer than the table: ignored
        {"4, -1e30, 4", {}},  // skipped to far before the table: silence
    };
    for (const Case &c : cases) {
        Render r(instrument(std::string("a1 ftconv aimp, 1, ") + c.args + "\nout a1\n"), score);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.samples.size(), 20u);
        for (size_t i = 0; i < 20; i++) {
            // For "4, 3, 2" the skip starts at value 4 and the length of 2 grows to one partition
            // of 4, so samples 4 to 7 hold 4, 5, 6, 7 and sample 8 is zero.
            MYFLT want = (i >= 4 && i - 4 < c.response.size()) ? c.response[i - 4] : 0;
            EXPECT_NEAR(r.samples[i], want, 1e-5) << c.args << " sample " << i;
        }
    }
}

TEST(Ftconv, BadArgumentsFailTheNote)
{
    const char *score = "f 1 0 8 -2 1 2 3 4 5 6 7 8\ni 1 0 0.05 1\ne\n";
    struct Case {
        const char *args;
        const char *message;
    } cases[] = {
        {"1, 2", "ftconv: invalid impulse response partition length"},
        {"1, 6", "ftconv: invalid impulse response partition length"},
        {"1, 4, 8", "ftconv: invalid length, or insufficient IR data for convolution"},
        {"1, 4, 100", "ftconv: invalid length, or insufficient IR data for convolution"},
        {"9, 4", "Invalid ftable no."},
        {"1, 4, -1e30", "ftconv: impulse response too long for this partition length"},
    };
    for (const Case &c : cases) {
        Render r(instrument(std::string("a1 ftconv aimp, ") + c.args + "\nout a1\n"), score);
        // The arguments are rejected when the note starts, so the orchestra must still compile and
        // the failure shows only in the messages.
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << c.args << "\n" << r.messages;
        EXPECT_NE(r.messages.find("INIT ERROR"), std::string::npos) << c.args;
    }
}

TEST(Ftconv, SkippedNonZeroSamplesWarn)
{
    Render r(instrument("a1 ftconv aimp, 1, 4, 2\nout a1\n"),
             "f 1 0 8 -2 1 2 3 4 5 6 7 8\ni 1 0 0.05 1\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_NE(r.messages.find("ftconv: skipped non-zero samples"), std::string::npos) << r.messages;
}

TEST(Ftconv, TiedNoteKeepsTheTailOnlyWithSkipInit)
{
    // A response of 128 ones: the first note's impulse rings from sample 16
    // to 143; the tied note starts at sample 50 without an impulse of its own.
    const char *score = "f 1 0 128 -7 1 128 1\ni 1.1 0 -1 1\ni 1.1 0.05 0.1 0\ne\n";
    for (int skipInit = 0; skipInit < 2; skipInit++) {
        Render r(instrument("a1 ftconv aimp, 1, 16, 0, 0, " + std::to_string(skipInit) +
                            "\nout a1\n"),
                 score);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        ASSERT_GE(r.samples.size(), 150u);
        EXPECT_NEAR(r.samples[40], 1, 1e-4);
        // These samples fall inside the tied note and before the first response ends at 143. The
        // tied note has p4 = 0, so only convolution state kept from the first note can make them
        // 1.
        for (size_t i : {70u, 100u, 140u})
            EXPECT_NEAR(r.samples[i], skipInit ? 1 : 0, 1e-4) << "skip-init " << skipInit << " at " << i;
    }
}

}  // namespace

namespace {

TEST(Ftconv, SkippedSamplesWarningFollowsTheMessageLevel)
{
    const std::string orc = "0dbfs = 1\ninstr 1\naone = 1\naimp diff aone\n"
                            "a1 ftconv aimp, 1, 4, 2\nout a1\nendin\n";
    const char *score = "f 1 0 8 -2 1 2 3 4 5 6 7 8\ni 1 0 0.05\ne\n";
    // Both runs skip the non-zero values 1 and 2 and differ only in the message level, so that
    // alone decides whether the warning appears.
    orchestratest::Performance quietly(orc, score, {"-m0"});
    ASSERT_EQ(0, quietly.compileResult) << quietly.messages;
    EXPECT_EQ(quietly.count("ftconv: skipped non-zero samples"), 0u) << quietly.messages;
    orchestratest::Performance warned(orc, score, {"-m7"});
    ASSERT_EQ(0, warned.compileResult) << warned.messages;
    EXPECT_EQ(warned.count("ftconv: skipped non-zero samples"), 1u) << warned.messages;
}

}  // namespace
