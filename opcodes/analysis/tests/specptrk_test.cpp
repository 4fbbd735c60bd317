// The frame pitch tracker on hand-built frames: 12 bins per octave from
// octave 5.0, so bin i stands for octave 5 + i / 12; and on the frames of
// "spectrum" in whole orchestras.
#include "opcodes/analysis/specptrk.h"
#include "opcodes/analysis/tests/analysis_fixture.h"
#include "opcodes/core/tests/signal_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

struct Tracker {
    sigtest::Engine e{8000, 10};
    OctdownData od{};
    SpectrumData w{};
    SpecPtrk p{};
    MYFLT oct = 0, amp = 0;
    MYFLT kvar = 1, ilo = 5, ihi = 9, istrt = 7.5, idb = 0, inptls = 1, iroll = 0, iodd = 0,
          iconfs = 10, interp = 0, ifprd = 0, iwt = 0;

    explicit Tracker(int amplitudeType = 0)
    {
        od.lowOctave = 5.0f;
        od.octaveCount = 4;
        w.octdownSource = &od;
        w.freqsPerOctave = 12;
        w.framePeriod = 4;
        w.amplitudeType = amplitudeType;
        SPECset(e.q, &w, 48);
        p.koct = &oct;
        p.kamp = &amp;
        p.wsig = &w;
        MYFLT *args[] = {&kvar, &ilo, &ihi, &istrt, &idb, &inptls, &iroll, &iodd,
                         &iconfs, &interp, &ifprd, &iwt};
        MYFLT **slots[] = {&p.kvar, &p.ilo, &p.ihi, &p.istrt, &p.idbthresh, &p.inptls,
                           &p.irolloff, &p.iodd, &p.iconfs, &p.interp, &p.ifprd, &p.iwtflg};
        for (size_t i = 0; i < 12; i++)
            *slots[i] = args[i];
    }
    MYFLT *bins() { return static_cast<MYFLT *>(w.values.auxp); }
    int init() { return sptrkset(e.q, &p); }
    // One period that carries a new frame.
    void frame()
    {
        e.q->kcounter++;
        w.timeStamp = static_cast<int32_t>(e.q->kcounter);
        ASSERT_EQ(specptrk(e.q, &p), 0);
    }
};

TEST(Specptrk, DistancesWeightsAndReport)
{
    Tracker t;
    t.inptls = 3;
    t.iroll = 0.5f;
    t.idb = 20;
    ASSERT_EQ(t.init(), 0);
    EXPECT_EQ(t.p.pdist[1], 12);
    EXPECT_EQ(t.p.pdist[2], 19);
    EXPECT_FLOAT_EQ(t.p.pmult[1], 0.5f);
    EXPECT_FLOAT_EQ(t.p.pmult[2], 1 - 19 * 0.5f / 12);
    const std::string &m = t.e.messages;
    // One warning line per call.
    for (const char *line : {"WARNING: specptrk: 12 freqs, 3 ptls at \n", "WARNING: \t12\n",
                              "WARNING: \t19\n", "rolloff vals:\n", "WARNING: \t0.50\n",
                              "WARNING: \t0.21\n"})
        EXPECT_NE(m.find(line), std::string::npos) << line << m;
    EXPECT_NE(m.find("dbthresh 20.0: X-corr mag threshon 17.1, threshoff  8.5"),
              std::string::npos)
        << m;

    Tracker odd;
    odd.inptls = 3;
    odd.iodd = 1;
    ASSERT_EQ(odd.init(), 0);
    EXPECT_EQ(odd.p.pdist[1], 19);
    EXPECT_EQ(odd.p.pdist[2], 28);
    EXPECT_NE(odd.e.messages.find("3 odd ptls at "), std::string::npos);
    EXPECT_EQ(odd.e.messages.find("rolloff"), std::string::npos);
}

TEST(Specptrk, ThresholdsByAmplitudeType)
{
    struct Case {
        int type;
        MYFLT on, off;
        const char *name;
    } cases[] = {
        {0, 10, 5, "mag"},
        {1, 20, 14, "db"},
        {2, 100, 25, "mag sqrd"},
        {3, std::sqrt(10.0f), std::sqrt(10.0f) / 1.414f, "root mag"},
    };
    for (const Case &c : cases) {
        Tracker t(c.type);
        t.idb = 20;
        t.inptls = 2;  // no rolloff: a weight sum of 2
        ASSERT_EQ(t.init(), 0);
        EXPECT_NEAR(t.p.threshon, 2 * c.on, 1e-3) << c.name;
        EXPECT_NEAR(t.p.threshoff, 2 * c.off, 1e-3) << c.name;
        EXPECT_NE(t.e.messages.find(std::string("X-corr ") + c.name + " threshon"),
                  std::string::npos)
            << t.e.messages;
    }
}

TEST(Specptrk, InitErrors)
{
    struct Case {
        MYFLT nptls, roll, lo, hi;
        const char *message;
    } cases[] = {
        {0, 0, 5, 9, "INIT: illegal no of partials"},
        {11, 0, 5, 9, "INIT: illegal no of partials"},
        {3, -5, 5, 9, "INIT: per oct rolloff too steep"},
        {1, 0, 8, 7, "INIT: illegal lo-hi values"},
        {1, 0, 10, 12, "INIT: illegal lo-hi values"},  // above the frame
    };
    for (const Case &c : cases) {
        Tracker t;
        t.inptls = c.nptls;
        t.iroll = c.roll;
        t.ilo = c.lo;
        t.ihi = c.hi;
        EXPECT_NE(t.init(), 0) << c.message;
        ASSERT_FALSE(t.e.errors.empty());
        EXPECT_EQ(t.e.errors[0], c.message);
    }
}

// A note half an octave from the saved pitch: accepted on the 6th frame
// with 10 confirmations per octave; silence then saves the pitch.
TEST(Specptrk, ConfirmedJumpAndRelease)
{
    Tracker t;
    ASSERT_EQ(t.init(), 0);
    t.bins()[24] = 10;  // octave 7.0
    for (int k = 1; k <= 5; k++) {
        t.frame();
        EXPECT_EQ(t.oct, 0.0f) << k;
        EXPECT_EQ(t.amp, 0.0f) << k;
    }
    t.frame();
    EXPECT_FLOAT_EQ(t.oct, 7.0f);
    EXPECT_FLOAT_EQ(t.amp, 10.0f);
    std::fill_n(t.bins(), 48, 0.0f);
    t.frame();
    EXPECT_EQ(t.oct, 0.0f);
    EXPECT_FLOAT_EQ(t.p.kvalsav, 7.0f);
    // Between frames the outputs hold.
    t.e.q->kcounter++;
    ASSERT_EQ(specptrk(t.e.q, &t.p), 0);
    EXPECT_EQ(t.oct, 0.0f);
}

// A start pitch far above the range: the window keeps to the last bin.
TEST(Specptrk, WindowOutsideRangeStaysInFrame)
{
    Tracker t;
    t.istrt = 30;
    ASSERT_EQ(t.init(), 0);
    t.bins()[47] = 10;
    t.frame();
    EXPECT_EQ(t.p.playing, 1);
}


// Sines through "spectrum" read true at every rate, the high limit rounded
// to a semitone (a fractional low bin at 10 bins an octave from sr 48000
// on) or, for a control signal, not rounded at all.
TEST(Specptrk, ReadsSinesFromSpectrumAtEveryRate)
{
    struct Band {
        int sr, ksmps;
        bool control;
        double low, high;  // Hz
    } bands[] = {{22050, 32, false, 200, 2400}, {44100, 32, false, 350, 3600},
                 {48000, 32, false, 350, 3600}, {96000, 32, false, 700, 3600},
                 {44100, 10, true, 160, 800}};
    for (const Band &b : bands) {
        const int steps = 8;
        for (int k = 0; k <= steps; k++) {
            const double hz = b.low * std::pow(b.high / b.low, static_cast<double>(k) / steps);
            char orc[512];
            std::snprintf(orc, sizeof orc,
                          "instr 1\n%s1 poscil 0.5, %.3f, 1\n"
                          "w1 spectrum %s1, 0.01, %d, 10\n"
                          "koct, kamp specptrk w1, 8, 6, 12.5, 9, -40, 1, 0, 0, 0\n"
                          "out a(koct)\nendin\n",
                          b.control ? "k" : "a", hz, b.control ? "k" : "a", b.control ? 4 : 6);
            analysistest::Render r(b.sr, b.ksmps, orc, "f1 0 16384 10 1\ni1 0 0.5\n");
            ASSERT_EQ(r.compileResult, 0) << r.messages;
            ASSERT_FALSE(r.said("INIT ERROR")) << r.messages;
            const double want = std::log2(hz / 1.02197486);
            double worst = 0;
            for (size_t i = static_cast<size_t>(0.2 * b.sr / b.ksmps); i < r.periods.size(); i++)
                worst = std::max(worst, std::fabs(r.periods[i] - want));
            EXPECT_LT(worst, 0.02) << "sr " << b.sr << (b.control ? " k" : " a") << ", " << hz
                                   << " Hz";
        }
    }
}

}  // namespace
