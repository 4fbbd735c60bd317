// Constant-Q spectrum frames on hand-built data blocks.
#include "opcodes/analysis/spectrum.h"
#include "engine/compiler/statement.h"
#include "opcodes/core/tests/signal_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Ties one engine, one Spectrum and its output block to plain member variables, so a test sets
// arguments, calls init() and then period() for each control period. The opcode gets pointers to
// these members, so a value changed after construction is seen by the next init(). A copied
// Analysis would still point into the object it was copied from.
struct Analysis {
    sigtest::Engine e;
    OpcodeStatement statement{};
    Spectrum p{};
    SpectrumData w{};
    std::vector<MYFLT> in;
    MYFLT prd, octs, freqs, Q = 10, hann = 0, dbout = 0, dsprd = 0, dsinrs = 0;

    Analysis(double sr, int ksmps, MYFLT period, MYFLT octaves, MYFLT perOctave)
        : e(sr, ksmps), in(ksmps), prd(period), octs(octaves), freqs(perOctave)
    {
        statement.text.firstInputType = 'a';
        p.h.statement = &statement;
        p.wsig = &w;
        p.signal = in.data();
        p.iprd = &prd;
        p.iocts = &octs;
        p.ifrqs = &freqs;
        p.iq = &Q;
        p.ihann = &hann;
        p.idbout = &dbout;
        p.idsprd = &dsprd;
        p.idsinrs = &dsinrs;
    }
    int init() { return spectset(e.q, &p); }
    void period()
    {
        // The counter moves before the opcode runs, so the first call is period 1 and a frame made
        // in the fourth call is stamped 4.
        e.q->kcounter++;
        spectrum(e.q, &p);
    }
};

TEST(Spectrum, ProgressReportOnlyWhenTablesChange)
{
    Analysis a(44100, 10, 0.01f, 1, 12);
    ASSERT_EQ(a.init(), 0);
    const std::string &m = a.e.messages;
    EXPECT_NE(m.find("spectrum: hamming window, mag out, making tables ..."), std::string::npos) << m;
    EXPECT_NE(m.find("\thigh cps 16744.0\n\t low cps  8372.0\n"), std::string::npos) << m;
    // The lowest frequency needs the longest window: 10 x 44100 / 8372 is 52.7, so 53 samples, or
    // 1.2 ms.
    EXPECT_NE(m.find("\tQ 10.0 uses a 53 sample window each octdown\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\t1 oct analysis window delay = 53 samples (1 msecs)\n"),
              std::string::npos) << m;
    EXPECT_EQ(a.p.tables.winlen[0], 53);

    // A second note with equal arguments, or another amplitude type or period.
    a.e.messages.clear();
    a.dbout = 1;
    a.prd = 0.02f;
    ASSERT_EQ(a.init(), 0);
    EXPECT_EQ(a.e.messages, "");
    // The window type does force new tables. The report now says "db out" because dbout has been 1
    // since the silent init before it.
    a.hann = 1;
    ASSERT_EQ(a.init(), 0);
    EXPECT_NE(a.e.messages.find("hanning window, db out"), std::string::npos);
}

TEST(Spectrum, ArgumentErrors)
{
    // Each row spoils one argument and keeps the others acceptable, so the message shows which
    // check fired.
    struct Case {
        MYFLT prd, octs, freqs, Q, dbout;
        const char *message;
    } cases[] = {
        {0.0001f, 1, 12, 10, 0, "INIT: illegal iprd"},
        {0.01f, 9, 12, 10, 0, "INIT: illegal iocts"},
        {0.01f, 1, 121, 10, 0, "INIT: illegal ifrqs"},
        {0.01f, 1, 12, 0, 0, "INIT: illegal Q value"},
        {0.01f, 1, 12, 10, 4, "INIT: unknown dbout code"},
        // A window of one sample.
        {0.01f, 1, 12, 0.0001f, 0, "INIT: illegal Q value"},
    };
    for (const Case &c : cases) {
        // A fresh engine for each row keeps the error count at one.
        Analysis a(44100, 10, c.prd, c.octs, c.freqs);
        a.Q = c.Q;
        a.dbout = c.dbout;
        EXPECT_NE(a.init(), 0) << c.message;
        ASSERT_EQ(a.e.errors.size(), 1u) << c.message;
        EXPECT_EQ(a.e.errors[0], c.message);
    }
}

// Silence in decibels: -30 in every bin, from the frame-period-th period on.
TEST(Spectrum, SilenceFramesInDecibels)
{
    Analysis a(8000, 10, 0.005f, 3, 6);  // kr 800: a frame every 4 periods
    a.dbout = 1;
    ASSERT_EQ(a.init(), 0);
    EXPECT_EQ(a.w.timeStamp, 0);
    // 3 octaves of 6 frequencies each.
    EXPECT_EQ(a.w.pointCount, 18);
    EXPECT_EQ(a.w.framePeriod, 4);
    for (int k = 1; k <= 3; k++) {
        a.period();
        EXPECT_EQ(a.w.timeStamp, 0) << k;
    }
    a.period();
    EXPECT_EQ(a.w.timeStamp, 4);
    const MYFLT *v = static_cast<const MYFLT *>(a.w.values.auxp);
    for (int i = 0; i < 18; i++)
        EXPECT_NEAR(v[i], -30.0f, 1e-4) << i;
}

// A sine shows in the bins nearest its frequency, in its own octave.
TEST(Spectrum, SinePeaksInItsBin)
{
    // At kr 800 a period of 0.05 s is 40 control periods, as many as the loop below runs, so the
    // frame read afterwards covers the tone.
    Analysis a(8000, 10, 0.05f, 2, 12);
    ASSERT_EQ(a.init(), 0);
    const double high = a.p.octdown.highFreq;
    // The 7th frequency of the upper octave: high / 2 x 2^(6/12).
    const double hz = high / 2 * std::pow(2.0, 6.0 / 12);
    // The phase lives outside the period loop; restarting it every 10 samples would break the sine
    // and spread its energy over other bins.
    double phase = 0;
    for (int k = 0; k < 40; k++) {
        for (MYFLT &x : a.in) {
            x = static_cast<MYFLT>(std::sin(phase));
            phase += 2 * std::numbers::pi * hz / 8000;
        }
        a.period();
    }
    const MYFLT *v = static_cast<const MYFLT *>(a.w.values.auxp);
    int best = 0;
    for (int i = 1; i < 24; i++)
        if (v[i] > v[best])
            best = i;
    // Bins run from the lower octave up: 12 bins of the lower one come first, then index 6 is the
    // seventh of the upper.
    EXPECT_EQ(best, 12 + 6);
}

}  // namespace
