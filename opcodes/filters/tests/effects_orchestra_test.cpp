// The effect opcodes through the whole engine: every row compiles with its
// type strings and runs, p-field access reads the score events that start
// the notes, and a reverberation tail carries into a tied note.
#include "opcodes/core/tests/signal_fixture.h"

#include <string>

namespace {

using sigtest::Render;

const std::string kHeader = "sr = 8000\nkr = 800\nksmps = 10\nnchnls = 1\n0dbfs = 1\n";

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(EffectsOrchestra, EveryOpcodeCompilesAndRuns)
{
    const std::string orc = kHeader +
                            "instr 1\n"
                            "asig oscili 0.5, 440, 1\n"
                            "acut = 600\n"
                            "a1 compress asig, asig, 0, 40, 60, 3, 0.01, 0.1, 0.005\n"
                            "a2 distort asig, 0.5, 2\n"
                            "a3 eqfil asig, 1000, 100, 2\n"
                            "a4 dam asig, 0.1, 0.5, 1, 0.01, 0.01\n"
                            "a5 dcblock asig\n"
                            "a6 dcblock2 asig, 16\n"
                            "adel = 0.002 + 0.001 * asig\n"
                            "a7 flanger asig, adel, 0.5\n"
                            "a8 wguide1 asig, 300, 2000, 0.5\n"
                            "a9 wguide1 asig, acut, 2000, 0.5\n"
                            "ab1 wguide2 asig, 300, 450, 2000, 2000, 0.2, 0.2\n"
                            "ab2 wguide2 asig, acut, acut, 2000, 2000, 0.2, 0.2\n"
                            "ab3 follow asig, 0.01\n"
                            "ab4 follow2 asig, 0.01, 0.1\n"
                            "al, ar freeverb asig, asig, 0.8, 0.5\n"
                            "afl, afr reverbfdn asig, asig, 0.8, 4000\n"
                            "ab5 nlfilt asig, 0.5, 0.2, 0.1, 0, 20\n"
                            "ab6 nlfilt2 asig, 0.5, 0.2, 0.1, 0, 20\n"
                            "out a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + ab1 + ab2 + ab3 + ab4 + al + ar + "
                            "afl + afr + ab5 + ab6\n"
                            "endin\n";
    Render r(orc, "f 1 0 4096 10 1\nf 2 0 1024 7 -1 1024 1\ni 1 0 0.2\ne\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << r.messages;
    EXPECT_GE(r.samples.size(), 1600u);
}

TEST(EffectsOrchestra, ErrorsArriveLocated)
{
    struct Case {
        std::string body, text;
    } cases[] = {
        {"a1 wguide2 asig, acut, 300, 2000, 2000, 0.2, 0.2\n",
         "wguide2 xfreq1 and xfreq2 arguments must be both a-rate or k and i-rate"},
        {"a1 flanger asig, asig, 0.5, 0\n", "flanger: maximum delay 0 is shorter than one sample"},
        {"al, ar reverbfdn asig, asig, 0.8, 4000, 4000\na1 = al\n", "reverbfdn: sample rate is out of range"},
        {"al, ar reverbfdn asig, asig, 0.8, 4000, -1, 21\na1 = al\n",
         "reverbfdn: invalid pitch modulation factor"},
        {"i1, i2 passign -1\na1 = 0\n", "passign: p-field index -1 below 0"},
        {"a1 distort asig, 1, 9\n", "Invalid ftable no. 9"},
    };
    for (const Case &c : cases) {
        Render r(kHeader + "instr 1\nasig oscili 0.5, 440, 1\nacut = 600\n" + c.body + "out a1\nendin\n",
                 "f 1 0 4096 10 1\ni 1 0 0.1\ne\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_NE(std::string::npos, r.messages.find("INIT ERROR in instr 1: " + c.text)) << r.messages;
    }
}

TEST(EffectsOrchestra, PfieldsOfTheStartingEvent)
{
    // One body for instruments 1 and 2 (2 is given fewer p-fields, without
    // the carry of instrument 1's).
    const std::string body =
        "icnt pcount\n"
        "ia, ib, ic, id, S1, iff passign 1\n"
        "S2, S3 passign 5\n"
        "ix pindex 6\n"
        "iy pindex 7\n"
        "printf_i \"n=%d a=%g c=%g d=%g s=[%s] f=%g x=%g y=%g s2=[%s] s3=[%s]\\n\", 1, icnt, ia, ic, id, S1, "
        "iff, ix, iy, S2, S3\n";
    const std::string orc = kHeader + "instr 1\n" + body + "endin\ninstr 2\n" + body + "endin\n";
    Render r(orc, "i 1 0 0.1 7 \"hello\" 9\n"
                  "i 1 0.1 0.1 7 8 9\n"
                  "i 2 0.2 0.1\n"
                  "e\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << r.messages;
    // The string goes to the first string output only; without a string
    // every string output is empty.
    EXPECT_NE(std::string::npos,
              r.messages.find("n=6 a=1 c=0.1 d=7 s=[hello] f=9 x=9 y=0 s2=[hello] s3=[]"))
        << r.messages;
    EXPECT_NE(std::string::npos, r.messages.find("n=6 a=1 c=0.1 d=7 s=[] f=9 x=9 y=0 s2=[] s3=[]"))
        << r.messages;
    // Three p-fields for six outputs: a warning, and only the first three
    // are assigned.
    EXPECT_NE(std::string::npos, r.messages.find("n=3 a=2 c=0.1 d=0 s=[] f=0 x=0 y=0 s2=[] s3=[]"))
        << r.messages;
    EXPECT_EQ(1u, count(r.messages, "More arguments than p fields")) << r.messages;
}

// A short burst into freeverb: in one note, or in a held note tied into by
// a second event at 0.2 s whose p5 is the skip switch.
std::vector<MYFLT> reverb_render(const char *score)
{
    const std::string orc = kHeader +
                            "instr 1\n"
                            "kt timeinstk\n"
                            "kburst = (kt <= 2 ? p4 : 0)\n"
                            "ain = kburst\n"
                            "al, ar freeverb ain, ain, 0.8, 0.3, -1, p5\n"
                            "out al\n"
                            "endin\n";
    Render r(orc, score);
    EXPECT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << r.messages;
    return r.samples;
}

TEST(EffectsOrchestra, FreeverbTailContinuesIntoATiedNote)
{
    const std::vector<MYFLT> one = reverb_render("i 1 0 0.4 1 0\ne\n");
    const std::vector<MYFLT> tied = reverb_render("i 1 0 -1 1 0\ni 1 0.2 0.2 0 1\ne\n");
    const std::vector<MYFLT> cut = reverb_render("i 1 0 -1 1 0\ni 1 0.2 0.2 0 0\ne\n");
    ASSERT_GE(one.size(), 3200u);
    // The first echo returns after 1116 samples, within the first note.
    EXPECT_NE(0.0f, one[1600]);
    EXPECT_EQ(one, tied);
    ASSERT_EQ(one.size(), cut.size());
    for (size_t n = 1600; n < 1610; n++)
        EXPECT_EQ(0.0f, cut[n]) << n;
}

}  // namespace
