// The finite-difference bar and prepared piano strings, rendered through
// the whole engine: boundary codes, continuation, decay and the checks on
// rattle and rubber tables.
#include "opcodes/models/tests/synth_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using synthtest::instrument;
using synthtest::peak;
using synthtest::Render;

// Renders small orchestras through the whole engine and judges the two string models by the
// message log and the samples each Render keeps. For both opcodes the tests cover refused
// arguments, continuing a previous note through a negative stiffness, and notes that must sound.
// Refusals are matched by message text, so rewording an error in an opcode breaks them. The
// finiteness check runs beside peak because peak keeps its old maximum when it meets a NaN and
// would report silence.
bool finite(const std::vector<MYFLT> &v)
{
    return std::all_of(v.begin(), v.end(), [](MYFLT x) { return std::isfinite(x); });
}

TEST(Barmodel, BoundaryCodesOutsideZeroToThreeAbortTheNote)
{
    const char *kError = "Ends must be clamped(1), pivoting(2) or free(3)";
    struct Case {
        const char *ends;
        bool refused;
    };
    // The cases sit on and just outside the limits: 4 and -1 are refused, and one bad end is
    // enough, while 0 passes even though the message lists only 1 to 3.
    for (Case c : {Case{"4, 1", true}, Case{"1, -1", true}, Case{"0, 0", false}, Case{"3, 2", false}}) {
        Render r(instrument(8000, 10, std::string("a1 barmodel ") + c.ends + ", 32, 0.001, 0, 1, 0.3, 500, 0.1\nout a1\n"),
                 "i 1 0 0.1\ne\n");
        EXPECT_EQ(c.refused, r.messages.find(kError) != std::string::npos) << c.ends << r.messages;
        // This refusal comes at performance time, unlike the prepiano checks below, which expect
        // INIT ERROR.
        EXPECT_EQ(c.refused, r.messages.find("PERF ERROR") != std::string::npos) << c.ends;
        EXPECT_TRUE(finite(r.samples)) << c.ends;
        if (c.refused)
            EXPECT_EQ(0.0, peak(r.samples)) << c.ends;
    }
}

TEST(Barmodel, NegativeStiffnessNeedsAPreviousNote)
{
    Render fresh(instrument(8000, 10, "a1 barmodel 1, 1, -1, 0.001, 0, 1, 0.3, 500, 0.1\nout a1\n"), "i 1 0 0.1\ne\n");
    EXPECT_NE(std::string::npos, fresh.messages.find("No data to continue")) << fresh.messages;
    // The second note continues the first one's bar and strikes it again.
    Render kept(instrument(8000, 10, "a1 barmodel 1, 1, p4, 0.001, 0, 1, 0.3, 500, 0.1\nout a1\n"),
                "i 1 0 0.1 32\ni 1 0.1 0.1 -1\ne\n");
    EXPECT_EQ(std::string::npos, kept.messages.find("ERROR")) << kept.messages;
    // The first note fills 0.1 s at 8000 Hz, samples 0 to 799, so a peak taken from 800 hears only
    // the second note.
    EXPECT_GT(peak(kept.samples, 800), 1e-4);
}

TEST(Barmodel, LosesSixtyDecibelsOverTheDecayTime)
{
    Render r(instrument(8000, 10, "a1 barmodel 1, 1, 32, 0, 0, 1, 0.3, 1000, 0.1\nout a1\n"), "i 1 0 1.2\ne\n");
    ASSERT_EQ(9600u, r.samples.size()) << r.messages;
    // Both windows last 0.1 s and start 8000 samples apart, which is the decay time of 1 s, so the
    // peak should fall to about a thousandth. The 6 dB tolerance allows a factor of two either
    // way.
    const double start = peak(r.samples, 0, 800), later = peak(r.samples, 8000, 8800);
    ASSERT_GT(start, 0.0);
    const double db = 20 * std::log10(later / start);
    EXPECT_NEAR(-60.0, db, 6.0);
}

TEST(Barmodel, GridlessOrUndampedParametersAreRefused)
{
    struct Case {
        const char *line, *message;
    };
    for (Case c : {Case{"a1 barmodel 1, 1, 1e9, 0, 0, 1, 0.3, 500, 0.1", "no usable grid"},
                   Case{"a1 barmodel 1, 1, 32, 0, 0, 0, 0.3, 500, 0.1", "decay time 0 must be positive"}}) {
        Render r(instrument(8000, 10, std::string(c.line) + "\nout a1\n"), "i 1 0 0.1\ne\n");
        EXPECT_NE(std::string::npos, r.messages.find(c.message)) << r.messages;
        EXPECT_EQ(0.0, peak(r.samples));
    }
    // A strike of no width leaves the bar silent rather than undefined.
    Render r(instrument(8000, 10, "a1 barmodel 3, 3, 32, 0, 0, 1, 0, 500, 0\nout a1\n"), "i 1 0 0.1\ne\n");
    EXPECT_EQ(0.0, peak(r.samples));
    EXPECT_TRUE(finite(r.samples));
}

// Ends in a comma so that a test can append the rattle and rubber table numbers, and starts with a
// two-character output name that the stereo case replaces.
const char *kPiano = "a1 prepiano 60, 3, 10, 100, 10, 0.002, 2, 2, 1, 5000, -0.01, 0.3, 20, 0, 0.1, ";

TEST(Prepiano, StrikesMonoAndStereoWithPreparations)
{
    // Each table is a row count followed by rows of four values: 1 + 2 * 4 = 9 for the rattles and
    // 1 + 4 = 5 for the rubber.
    const char *tables = "f 1 0 -9 -2 2  0.6 0.1 100 0.001  0.7 0.1 200 0.0005\n"
                         "f 2 0 -5 -2 1  0.8 0.1 100 10\n";
    for (std::string tail : {"0, 0\nout a1\n", "1, 2\nout a1\n", "1, 2\nout a1 + a2\n"}) {
        const std::string outs = tail.find("a2") != std::string::npos ? "a1, a2" : "a1";
        std::string line = std::string(kPiano) + tail;
        // Only the tail that mentions a2 asks for two outputs. The orchestra has one channel, so
        // that tail sums the pair into out.
        line.replace(0, 2, outs);
        Render r(instrument(8000, 10, line), (std::string(tables) + "i 1 0 0.3\ne\n").c_str());
        EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << line << r.messages;
        EXPECT_TRUE(finite(r.samples)) << line;
        EXPECT_GT(peak(r.samples), 1e-6) << line;
    }
}

TEST(Prepiano, NegativeStiffnessContinuesThePreviousNote)
{
    Render r(instrument(8000, 10, "a1 prepiano 60, 3, 10, p4, 10, 0.002, 2, 2, 1, 5000, -0.01, 0.3, 20, 0, 0.1\nout a1\n"),
             "i 1 0 0.1 100\ni 1 0.1 0.1 -1\ne\n");
    ASSERT_EQ(1600u, r.samples.size()) << r.messages;
    EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << r.messages;
    EXPECT_TRUE(finite(r.samples));
    EXPECT_GT(peak(r.samples, 800), 1e-6);
}

TEST(Prepiano, UnsafeSetupsAreRefusedAtInit)
{
    struct Case {
        const char *what, *line, *tables, *message;
    };
    // Each message must name the rule its case breaks. In the first case 3 rows need 1 + 3 * 4 =
    // 13 values and the table has 8; a count of -1 has to fail the same check rather than slip
    // under it.
    const Case cases[] = {
        {"rows beyond the table", "a1 prepiano 60, 3, 10, 100, 10, 0.002, 2, 2, 1, 5000, -0.01, 0.09, 20, 0, 0.1, 1, 0",
         "f 1 0 -8 -2 3  0.6 1 10000 0.001  0.7 1 20000\n", "too few for 3 rows"},
        {"rattle off the strings", "a1 prepiano 60, 3, 10, 100, 10, 0.002, 2, 2, 1, 5000, -0.01, 0.09, 20, 0, 0.1, 1, 0",
         "f 1 0 -5 -2 1  1.5 1 10000 0.001\n", "lies off the strings"},
        {"rubber off the strings", "a1 prepiano 60, 3, 10, 100, 10, 0.002, 2, 2, 1, 5000, -0.01, 0.09, 20, 0, 0.1, 0, 1",
         "f 1 0 -5 -2 1  -0.2 1 1000 100\n", "lies off the strings"},
        {"negative row count", "a1 prepiano 60, 3, 10, 100, 10, 0.002, 2, 2, 1, 5000, -0.01, 0.09, 20, 0, 0.1, 1, 0",
         "f 1 0 -5 -2 -1  0.5 1 10000 0.001\n", "too few for -1 rows"},
        {"one string", "a1 prepiano 60, 1, 10, 100, 10, 0.002, 2, 2, 1, 5000, -0.01, 0.09, 20, 0, 0.1", "",
         "needs 2 to 1024 strings"},
        {"no grid", "a1 prepiano 60, 3, 10, 1e9, 10, 0.002, 2, 2, 1, 5000, -0.01, 0.09, 20, 0, 0.1", "",
         "no usable grid"},
        {"no previous note", "a1 prepiano 60, 3, 10, -1, 10, 0.002, 2, 2, 1, 5000, -0.01, 0.09, 20, 0, 0.1", "",
         "needs a previous note"},
        {"no decay", "a1 prepiano 60, 3, 10, 100, -1, 0.002, 2, 2, 1, 5000, -0.01, 0.3, 20, 0, 0.1", "",
         "decay time -1 must be positive"},
        {"strike off the strings", "a1 prepiano 60, 3, 10, 100, 10, 0.002, 2, 2, 1, 5000, -0.01, 1.09, 20, 0, 0.1", "",
         "lies off the strings"},
    };
    for (const Case &c : cases) {
        Render r(instrument(8000, 10, std::string(c.line) + "\nout a1\n"),
                 (std::string(c.tables) + "i 1 0 0.1\ne\n").c_str());
        // The kind of error is checked as well as its text, so a setup that fails only in
        // performance does not pass.
        EXPECT_NE(std::string::npos, r.messages.find("INIT ERROR")) << c.what << r.messages;
        EXPECT_NE(std::string::npos, r.messages.find(c.message)) << c.what << r.messages;
        EXPECT_EQ(0.0, peak(r.samples)) << c.what;
    }
}

}  // namespace
