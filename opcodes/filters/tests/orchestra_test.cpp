// The filter opcodes through the whole engine: every row compiles with its
// type strings, "filter2" resolves by its output, audio-rate "x" arguments
// are told apart by the compiled statement, and errors arrive located.
#include "opcodes/core/tests/signal_fixture.h"

#include <string>

namespace {

using sigtest::Render;

// The tests wrap opcode lines in a common instrument, render it with one score, and look at the
// compile result, the samples or the messages. The instrument offers an audio signal and a control
// signal for the opcode lines to use. A note of 0.1 s at 8000 samples a second gives 800 samples,
// or 80 control periods.
const std::string kHeader = "sr = 8000\nkr = 800\nksmps = 10\nnchnls = 1\n0dbfs = 1\n";

std::string instrument(const std::string &body)
{
    // A body may read asig, a 440 Hz sine of amplitude 0.5 from table 1, and ksig, a ramp from 0
    // to 1 over the note. It must bring its own out statement.
    return kHeader + "instr 1\nasig oscili 0.5, 440, 1\nksig line 0, p3, 1\n" + body + "endin\n";
}

const char *kScore = "f 1 0 4096 10 1\ni 1 0 0.1\ne\n";

TEST(FilterOrchestra, EveryOpcodeCompilesAndRuns)
{
    // All the rows share one instrument, so a single bad type string fails the whole compilation.
    // The a-rate and k-rate outputs ad2 and k1 select the two forms of filter2, and a(k1) lets the
    // second join the audio sum.
    Render r(instrument(
                 "a1 biquad asig, 1, 0, 0, 1, 0, 0\n"
                 "aone = 1\nazero = 0\nacut = 1000\n"
                 "a2 biquada asig, aone, azero, azero, aone, azero, azero\n"
                 "a3 moogvcf asig, 1000, 0.5\n"
                 "a4 moogvcf2 asig, acut, 0.5, 1\n"
                 "a5 rezzy asig, 1000, 2\n"
                 "a6 bqrez asig, 1000, 2, 1\n"
                 "a7 distort1 asig, 1, 1, 0, 0, 2\n"
                 "a8 vco 0.2, 220, 2, 0.5, 1\n"
                 "a9 tbvcf asig, 1000, 0.5, 0.5, 0.5\n"
                 "aax, aay, aaz planet 1, 1, 1, 0.1, 0, 0, 0, 0.1, 0, 0.01\n"
                 "ab1 pareq asig, 1000, 2, 0.7, 1\n"
                 "ab2 nestedap asig, 3, 1, 0.05, 0.3, 0.01, 0.3, 0.01, 0.3\n"
                 "alx, aly, alz lorenz 10, 28, 2.667, 0.01, 0.1, 0.1, 0.1, 1\n"
                 "ab3 mode asig, 500, 10\n"
                 "ac1 butterhp asig, 200\nac2 butterlp asig, 2000\n"
                 "ac3 butterbp asig, 1000, 100\nac4 butterbr asig, 1000, 100\n"
                 "ac5 buthp asig, 200\nac6 butlp asig, 2000\nac7 butbp asig, 1000, 100\nac8 butbr asig, 1000, 100\n"
                 "ad1 clfilt asig, 1000, 0, 8, 1, 1\n"
                 "ad2 filter2 asig, 3, 0, 0.25, 0.5, 0.25\n"
                 "k1 filter2 ksig, 1, 1, 0.5, -0.5\n"
                 "ad3 zfilter2 asig, 0.1, 0.1, 1, 2, 1, -1.6, 0.81\n"
                 "ad4 lowres asig, 50, 5\nad5 lowresx asig, 50, 5, 3\nad6 vlowres asig, 50, 5, 3, 0.5\n"
                 "ad7 moogladder asig, 1000, 0.5\n"
                 "ash, asl, asb, asr statevar asig, 1000, 2\n"
                 "ad8 fofilter asig, 1000, 0.005, 0.02\n"
                 "avl, avh, avb svfilter asig, 1000, 2\n"
                 "ah1, ah2 hilbert asig\n"
                 "ae1 resonr asig, 1000, 100, 1\nae2 resonz asig, 1000, 100, 2\n"
                 "ae3 lowpass2 asig, 1000, 2\n"
                 "ae4 phaser2 asig, 500, 2, 4, 1, 0.5, 0.3\n"
                 "ae5 phaser1 asig, 500, 4, 0.3\n"
                 "out a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + aax + alx + ab1 + ab2 + ab3 + ac1 + ac2 + "
                 "ac3 + ac4 + ac5 + ac6 + ac7 + ac8 + ad1 + ad2 + a(k1) + ad3 + ad4 + ad5 + ad6 + ad7 + ash + asl + "
                 "asb + asr + ad8 + avl + avh + avb + ah1 + ah2 + ae1 + ae2 + ae3 + ae4 + ae5\n"),
             kScore);
    ASSERT_EQ(0, r.compileResult) << r.messages;
    // An opcode can still fail at note start or while running after a clean compilation, so the
    // messages are searched as well.
    EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << r.messages;
    EXPECT_GE(r.samples.size(), 800u);
}

TEST(FilterOrchestra, AudioRateArgumentsAreDetected)
{
    // A constant audio-rate cutoff gives what the same control-rate one
    // gives; a moving one changes the output.
    auto render = [](const std::string &cutoff) {
        // The word "k" selects the control-rate argument; other strings are used as the expression
        // for acf. Both variables are set in each case, so only the argument of moogvcf and the
        // value of acf differ.
        const bool control = cutoff == "k";
        Render r(instrument("acf = " + (control ? std::string("1000") : cutoff) +
                            "\nkcf = 1000\na1 moogvcf asig, " + (control ? "kcf" : "acf") +
                            ", 0.6\nout a1\n"),
                 kScore);
        EXPECT_EQ(0, r.compileResult) << r.messages;
        return r.samples;
    };
    std::vector<MYFLT> k = render("k"), a = render("1000"), moving = render("1000 + 800 * asig");
    // Equality is exact: a constant cutoff must give identical samples whichever rate it arrives
    // at. The moving cutoff swings between about 600 and 1400 Hz, as asig reaches 0.5 either way.
    EXPECT_EQ(k, a);
    EXPECT_NE(k, moving);
}

TEST(FilterOrchestra, ErrorsAndWarningsArriveLocated)
{
    // The bodies compile but break a rule checked at note start. For filter2, 3 and 2 ask for 3 +
    // 2 = 5 coefficients while only two follow; lowresx asks for 11 sections where 10 is the
    // limit.
    struct Case {
        std::string body, text;
    } cases[] = {
        {"a1 lowresx asig, 50, 5, 11\nout a1\n", "illegal order num. (min 1, max 10)"},
        {"a1 filter2 asig, 3, 2, 1, 1\nout a1\n", "filter2: 5 coefficients needed, 2 given"},
        {"a1 nestedap asig, 2, 1, 0.01, 0.5, 0.02, 0.5\nout a1\n", "illegal delay time"},
        {"a1 resonz asig, 1000, 100, 3\nout a1\n", "illegal reson iscl value, 3.000000"},
        {"a1 clfilt asig, 1000, 0, 90\nout a1\n", "number of poles, 90.000000, out of range in clfilt"},
    };
    for (const Case &c : cases) {
        Render r(instrument(c.body), kScore);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_NE(std::string::npos, r.messages.find("INIT ERROR in instr 1: " + c.text)) << r.messages;
    }
    // The final -1 is replaced by zero with a warning, so the text is searched without the INIT
    // ERROR prefix.
    Render w(instrument("a1 vco 0.2, 220, 2, 0.5, 1, 1, 0, 0.5, -1\nout a1\n"), kScore);
    ASSERT_EQ(0, w.compileResult) << w.messages;
    EXPECT_NE(std::string::npos, w.messages.find("Initial value of lphs set to zero")) << w.messages;
}

}  // namespace
