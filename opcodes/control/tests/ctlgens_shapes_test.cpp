// Glides, vibrato and jitter, looping segments, wrapping and mirroring,
// triggers and crossfades, sums and products, foldover and the resonator
// bank of the control-generator module.
#include "opcodes/control/tests/ctl_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using ctltest::Lcg;
using ctltest::Performance;
using ctltest::Render;
using ctltest::table;

// A k-rate statement recorded into table 1 for `seconds`.
std::vector<MYFLT> k_series(const std::string &body, double seconds, const char *tables = "",
                            std::string *messages = nullptr)
{
    std::string orc = std::string("instr 1\n") + ctltest::kCounter + body +
                      ctltest::record_k("kout", 1) + ctltest::kCount + "endin\n";
    std::string score = std::string("f 1 0 1024 -2 0\n") + tables + "i 1 0 " +
                        std::to_string(seconds) + "\n";
    Performance p(orc, score.c_str());
    EXPECT_EQ(0, p.compileResult) << p.messages;
    if (messages)
        *messages = p.messages;
    std::vector<MYFLT> t = table(p, 1);
    t.resize(static_cast<size_t>(seconds * 100 + 0.5));
    return t;
}

// lineto glides 0 to 1 in 49 steps over 0.5 s at kr 100 after holding the
// old value in the period of the change; a glide under two periods jumps.
// tlineto moves only on a trigger.
TEST(Glides, LinetoAndTlineto)
{
    const std::string step = "  kin = 0\n  if kc_ < 5 kgoto hold\n  kin = 1\nhold:\n";
    std::vector<MYFLT> g = k_series(step + "  kout lineto kin, 0.5\n", 0.7);
    for (int n = 0; n <= 5; n++)
        EXPECT_EQ(0, g[static_cast<size_t>(n)]) << n;
    for (int k = 1; k <= 49; k++)
        EXPECT_NEAR(k / 49.0, g[static_cast<size_t>(5 + k)], 1e-5) << k;
    EXPECT_NEAR(g[60], g[69], 1e-6);

    std::vector<MYFLT> j = k_series(step + "  kout lineto kin, 0.005\n", 0.1);
    EXPECT_EQ(0, j[4]);
    EXPECT_EQ(1, j[5]);
    EXPECT_EQ(1, j[9]);
    // A glide time below any count of periods jumps too.
    EXPECT_EQ(1, k_series(step + "  kout lineto kin, -1e30\n", 0.1)[5]);

    std::vector<MYFLT> still = k_series(step + "  kout tlineto kin, 0.1, 0\n", 0.2);
    for (MYFLT v : still)
        EXPECT_EQ(0, v);
    std::vector<MYFLT> t = k_series(step + "  ktrig = (kc_ == 5 ? 1 : 0)\n"
                                           "  kout tlineto kin, 0.1, ktrig\n", 0.3);
    // Ten periods make eleven parts of the distance, the last landing on the input.
    EXPECT_EQ(0, t[5]);
    for (int k = 1; k <= 10; k++)
        EXPECT_NEAR(k / 11.0, t[static_cast<size_t>(5 + k)], 1e-5) << k;
    EXPECT_NEAR(t[16], t[29], 1e-6);
    // a glide longer than any step count barely moves
    std::vector<MYFLT> slow = k_series(step + "  ktrig = (kc_ == 5 ? 1 : 0)\n"
                                              "  kout tlineto kin, 1e30, ktrig\n", 0.1);
    EXPECT_EQ(0, slow[5]);
    EXPECT_NEAR(1 / 2147483648.0, slow[6], 1e-12);
    for (const char *time : {"0", "-0.005", "-1"}) {
        std::vector<MYFLT> jt = k_series(step + "  ktrig = (kc_ == 5 ? 1 : 0)\n"
                                                "  kout tlineto kin, " + time + ", ktrig\n", 0.1);
        EXPECT_EQ(0, jt[4]) << time;
        EXPECT_EQ(1, jt[5]) << time;
        EXPECT_EQ(1, jt[9]) << time;
    }
}

// Every glide, of any length, ends on its input without passing it, up or
// down; the period count that ends one does not drift over long glides.
TEST(Glides, EndOnTheirInputAndNeverPassIt)
{
    for (const std::string time : {"0.07", "0.1", "0.3", "0.5", "5"}) {
        for (const bool up : {true, false}) {
            const std::string step = std::string("  kin = ") + (up ? "0" : "1") +
                                     "\n  if kc_ < 5 kgoto hold\n  kin = " + (up ? "1" : "0") +
                                     "\nhold:\n  ktrig = (kc_ == 5 ? 1 : 0)\n";
            const std::string ops[] = {"lineto kin, " + time, "tlineto kin, " + time + ", ktrig"};
            for (const std::string &op : ops) {
                const std::vector<MYFLT> g = k_series(step + "  kout " + op + "\n",
                                                      std::stod(time) + 0.3);
                const MYFLT furthest = up ? *std::max_element(g.begin(), g.end())
                                          : *std::min_element(g.begin(), g.end());
                EXPECT_EQ(up ? 1.0f : 0.0f, furthest) << op;
                EXPECT_NEAR(up ? 1.0 : 0.0, g.back(), 1e-6) << op;
            }
        }
    }
}

// tlineto retriggered toward 2 (or down to -1) while gliding 0 to 1 (ten
// periods, eleven steps) glides from where it is: eleven equal steps of what
// is left, the last landing on the new input, none past it, and the input
// held from there on. A trigger after the glide starts from rest at 1.
TEST(Glides, TlinetoRetriggeredGlidesFromWhereItIs)
{
    for (const int to : {2, -1}) {
        for (const int at : {7, 11, 12, 16, 17, 25}) {
            const std::string body = "  kin = (kc_ < 5 ? 0 : (kc_ < " + std::to_string(at) +
                                     " ? 1 : " + std::to_string(to) + "))\n  ktrig = (kc_ == 5 || kc_ == " +
                                     std::to_string(at) + " ? 1 : 0)\n"
                                     "  kout tlineto kin, 0.1, ktrig\n";
            const std::vector<MYFLT> g = k_series(body, 0.5);
            const MYFLT from = g[static_cast<size_t>(at)];
            EXPECT_NEAR(std::min(1.0, (at - 6) / 11.0), from, 1e-5) << at;
            for (int k = 1; k <= 10; k++)
                EXPECT_NEAR(from + (to - from) * k / 11, g[static_cast<size_t>(at + k)], 1e-5)
                    << to << " " << at << " " << k;
            const auto after = g.begin() + at;
            if (to > 1)
                EXPECT_LE(*std::max_element(after, g.end()), to) << at;
            else
                EXPECT_GE(*std::min_element(after, g.end()), to) << at;
            for (size_t n = static_cast<size_t>(at) + 11; n < g.size(); n++)
                ASSERT_EQ(static_cast<MYFLT>(to), g[n]) << to << " " << at << " " << n;
        }
    }
}

// A change during a glide waits until the glide time has passed, then
// glides on from the first glide's target.
TEST(Glides, LinetoTakesAChangeAfterTheGlide)
{
    const std::vector<MYFLT> g =
        k_series("  kin = (kc_ < 5 ? 0 : (kc_ < 10 ? 1 : 2))\n  kout lineto kin, 0.1\n", 0.3);
    EXPECT_EQ(0, g[5]);
    for (int k = 1; k <= 9; k++)
        EXPECT_NEAR(k / 9.0, g[static_cast<size_t>(5 + k)], 1e-6) << k;
    EXPECT_EQ(1, g[14]);
    EXPECT_EQ(1, g[16]);
    for (int k = 1; k <= 9; k++)
        EXPECT_NEAR(1 + k / 9.0, g[static_cast<size_t>(16 + k)], 1e-6) << k;
    EXPECT_EQ(2, g[25]);
    EXPECT_EQ(2, g[29]);
}

// jitter2 with no amplitudes and frequencies uses its default weights and
// rates: the 10 Hz generator takes its first point in period 10.
TEST(Jitter, Jitter2DefaultsAndSplineAtZeroFrequency)
{
    std::vector<MYFLT> j = k_series("  kout jitter2 2, 0, 0, 0, 0, 0, 0\n", 0.2);
    for (int n = 0; n <= 10; n++)
        EXPECT_EQ(0, j[static_cast<size_t>(n)]) << n;
    Lcg m;
    MYFLT b = m.bi();
    // Eleven steps of 1677721 wrapped into the cycle, times the new slope.
    MYFLT s3 = static_cast<MYFLT>(11 * 1677721 - 16777216) * (b / 16777216.0f);
    EXPECT_NEAR(0.2f * s3 * 2, j[11], 1e-6);

    // At frequency 0 every period starts a segment at its far end.
    std::vector<MYFLT> s = k_series("  kout jspline 3, 0, 0\n", 0.1);
    Lcg r;
    MYFLT first = r.bi();
    r.bi();
    EXPECT_FLOAT_EQ(first * 3, s[0]);
    for (int n = 1; n < 10; n++) {
        r.uni();
        EXPECT_NEAR(r.bi() * 3, s[static_cast<size_t>(n)], 1e-5) << n;
    }
}

// vibrato without deviation is a table oscillator of its average amplitude
// and frequency; jitter stays within its amplitude.
TEST(Jitter, VibratoWithoutDeviationAndJitterRange)
{
    std::vector<MYFLT> v = k_series("  kout vibrato 2, 7, 0, 0, 1, 3, 1, 3, 2\n", 0.5,
                                    "f 2 0 1024 10 1\n");
    std::vector<MYFLT> o = k_series("  kout poscil 2, 7, 2\n", 0.5, "f 2 0 1024 10 1\n");
    for (size_t n = 0; n < v.size(); n++)
        EXPECT_NEAR(o[n], v[n], 1e-4) << n;
    // A positive initial phase is a fraction of the cycle, as poscil's.
    std::vector<MYFLT> vp = k_series("  kout vibrato 2, 7, 0, 0, 1, 3, 1, 3, 2, 1.25\n", 0.2,
                                     "f 2 0 1024 10 1\n");
    std::vector<MYFLT> op = k_series("  kout poscil 2, 7, 2, 0.25\n", 0.2, "f 2 0 1024 10 1\n");
    EXPECT_NEAR(2, vp[0], 1e-4);
    for (size_t n = 0; n < vp.size(); n++)
        EXPECT_NEAR(op[n], vp[n], 1e-4) << n;
    std::vector<MYFLT> j = k_series("  kout jitter 0.5, 5, 20\n", 2);
    Lcg m;
    EXPECT_EQ(m.bi() * 0.5f, j[0]);
    for (MYFLT x : j)
        EXPECT_LE(std::fabs(x), 0.5f);
}

// Two equal segments at 1 Hz rise and fall over half a second each; the
// held form steps; looptseg with linear curves equals loopseg; loopsegp
// reads a negative phase from the end; a trigger restarts at the initial
// phase's fraction.
TEST(LoopSegments, ShapesAndResets)
{
    std::vector<MYFLT> lin = k_series("  kout loopseg 1, 0, 0, 0, 1, 1, 1\n", 1.5);
    std::vector<MYFLT> hold = k_series("  kout lpshold 1, 0, 0, 0, 1, 1, 1\n", 1.5);
    std::vector<MYFLT> tseg = k_series("  kout looptseg 1, 0, 0, 0, 0, 1, 1, 0, 1, 0\n", 1.5);
    for (int n = 0; n < 150; n++) {
        double ph = (n % 100) / 100.0;
        double want = ph < 0.5 ? 2 * ph : 2 - 2 * ph;
        EXPECT_NEAR(want, lin[static_cast<size_t>(n)], 1e-4) << n;
        EXPECT_NEAR(lin[static_cast<size_t>(n)], tseg[static_cast<size_t>(n)], 1e-4) << n;
        // Rounding may land a boundary in the neighbouring segment.
        if (n % 50 != 0)
            EXPECT_EQ(ph < 0.5 ? 0 : 1, hold[static_cast<size_t>(n)]) << n;
    }
    std::vector<MYFLT> p = k_series("  kout loopsegp -0.25, 0, 1, 1, 1\n", 0.05);
    EXPECT_NEAR(0.5, p[0], 1e-6);
    std::vector<MYFLT> h = k_series("  kout lpsholdp 0.75, 0, 1, 1, 1\n", 0.05);
    EXPECT_EQ(1, h[0]);

    std::vector<MYFLT> r = k_series("  ktrig = (kc_ == 20 ? 1 : 0)\n"
                                    "  kout loopseg 1, ktrig, 1.25, 0, 1, 1, 1\n", 0.3);
    EXPECT_EQ(0, r[0]);  // phase 1.25 is in no segment: the output stays as it was
    EXPECT_NEAR(0.5, r[20], 1e-5);
    EXPECT_NEAR(0.52, r[21], 1e-4);

    // A curved segment starts slowly and ends fast.
    std::vector<MYFLT> c = k_series("  kout looptseg 1, 0, 0, 0, 3, 1, 1\n", 0.5);
    EXPECT_LT(c[50], 0.5f * 0.5f);
    EXPECT_NEAR(0, c[0], 1e-6);
}

TEST(LoopSegments, ListsThatCannotBePlayedAreRefused)
{
    std::string msgs;
    k_series("  kout looptseg 1, 0, 0, 0, 0, 1, 1, 5\n", 0.05, "", &msgs);
    EXPECT_NE(std::string::npos, msgs.find("looptseg: 5 list arguments")) << msgs;
    std::string list;
    for (int i = 0; i < 999; i++)
        list += ", 1, 1";
    k_series("  kout loopseg 1, 0, 0" + list + "\n", 0.05, "", &msgs);
    EXPECT_NE(std::string::npos, msgs.find("loop opcode: 1998 list arguments, at most 1997"))
        << msgs.substr(0, 400);
    k_series("  kout loopseg 1, 0, 0, 0, 1, 1\n", 0.05, "", &msgs);
    EXPECT_NE(std::string::npos, msgs.find("loop opcode: wrong argument count"));
}

// wrap, mirror and ntrpol at every rate, from one table of cases.
TEST(RangeOps, WrapMirrorNtrpol)
{
    struct Case {
        const char *op;
        MYFLT a, b, c, want;
    };
    const Case cases[] = {
        {"wrap", 1.25f, 0, 1, 0.25f},   {"wrap", -0.25f, 0, 1, 0.75f},
        {"wrap", 1, 0, 1, 0},           {"wrap", 7, 2, 1, 1.5f},
        {"mirror", 1.25f, 0, 1, 0.75f}, {"mirror", -0.25f, 0, 1, 0.25f},
        {"mirror", 2.5f, 0, 1, 0.5f},   {"mirror", 7, 2, 1, 1.5f},
        {"mirror", 1e30f, 0, 1, -1},    {"mirror", -3e38f, -1, 1, -1},
        {"ntrpol", 0.25f, 0, 0, 0},
    };
    std::string orc = "instr 1\n"
                      "  i1 OP p4, p5, p6\n  k4 init p4\n  a4 init p4\n"
                      "  k1 OP k4, p5, p6\n  a1 OP a4, p5, p6\n  k2 downsamp a1\n"
                      "  tableiw i1, p7, 1\n  tablew k1, p7 + 1, 1\n  tablew k2, p7 + 2, 1\n"
                      "endin\n";
    std::string all;
    for (const char *op : {"wrap", "mirror"}) {
        std::string o = orc;
        o.replace(o.find("instr 1"), 7, std::string("instr ") + (op[0] == 'w' ? "1" : "2"));
        for (size_t at; (at = o.find("OP")) != std::string::npos;)
            o.replace(at, 2, op);
        all += o;
    }
    all += "instr 3\n  i1 ntrpol 10, 20, 0.25\n  k1 ntrpol 10, 20, 0.25\n"
           "  a1 init 10\n  a2 init 20\n  a3 ntrpol a1, a2, 0.25\n  k2 downsamp a3\n"
           "  tableiw i1, 90, 1\n  tablew k1, 91, 1\n  tablew k2, 92, 1\nendin\n"
           "instr 4\n  k1 ntrpol 1, 2, 5, 3, 3\nendin\n";
    std::string score = "f 1 0 128 -2 0\n";
    int base = 0;
    for (const Case &c : cases) {
        if (c.op[0] == 'n')
            continue;
        char line[128];
        std::snprintf(line, sizeof line, "i %d 0 0.01 %.9g %.9g %.9g %d\n", c.op[0] == 'w' ? 1 : 2,
                      c.a, c.b, c.c, base);
        score += line;
        base += 3;
    }
    score += "i 3 0 0.01\ni 4 0 0.01\n";
    Performance p(all, score.c_str());
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> t = table(p, 1);
    base = 0;
    for (const Case &c : cases) {
        if (c.op[0] == 'n')
            continue;
        SCOPED_TRACE(testing::Message() << c.op << " " << c.a << " in " << c.b << ".." << c.c);
        for (int f = 0; f < 3; f++) {
            MYFLT v = t[static_cast<size_t>(base + f)];
            if (c.want == -1) {  // far outside: anywhere inside the range, reached at once
                EXPECT_GE(v, c.b);
                EXPECT_LE(v, c.c);
            } else {
                EXPECT_NEAR(c.want, v, 1e-6) << "form " << f;
            }
        }
        base += 3;
    }
    for (int f = 0; f < 3; f++)
        EXPECT_FLOAT_EQ(12.5f, t[static_cast<size_t>(90 + f)]);
    EXPECT_EQ(1u, p.count("Min and max the same"));
}

// trigger in each direction; a signal resting on the threshold fires when
// it leaves it; an unknown mode ends the note.
TEST(RangeOps, TriggerModes)
{
    const char *signal = "f 2 0 8 -2 1 -1 -1 1 0 0 1 1\n";
    struct Case {
        int mode;
        std::vector<MYFLT> want;
    };
    const Case cases[] = {{2, {1, 1, 0, 1, 0, 0, 1, 0}},
                          {0, {1, 0, 0, 1, 0, 0, 1, 0}},
                          {1, {0, 1, 0, 0, 0, 0, 0, 0}}};
    for (const Case &c : cases) {
        std::vector<MYFLT> r = k_series("  ksig table kc_, 2\n  kout trigger ksig, 0, " +
                                            std::to_string(c.mode) + "\n",
                                        0.08, signal);
        EXPECT_EQ(c.want, r) << "mode " << c.mode;
    }
    std::string msgs;
    k_series("  kout trigger 1, 0, 3\n", 0.05, "", &msgs);
    EXPECT_NE(std::string::npos, msgs.find(" bad imode value"));
    EXPECT_NE(std::string::npos, msgs.find("note aborted"));
}

// sum and product sample by sample; fold takes a sample whenever its
// counter passes the accumulated increment.
TEST(SignalOps, SumProductFold)
{
    Render r("instr 1\n  a1 line 0, 1, 1000\n  a2 init 2\n  a3 init 1\n"
             "  a4 sum a1, a2, a2\n  a5 product a1, a3\n  a6 product a1, a2, a2\n"
             "  a7 sum a1\n  a8 fold a1, p4\n"
             "  out (p5 == 0 ? a4 : (p5 == 1 ? a5 : (p5 == 2 ? a6 : (p5 == 3 ? a7 : a8))))\n"
             "endin\n",
             "i 1 0 0.1 1 0\ni 1 1 0.1 1 1\ni 1 2 0.1 1 2\ni 1 3 0.1 1 3\n"
             "i 1 4 0.1 1 4\ni 1 5 0.1 3.5 4\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    auto at = [&](int note, int n) { return r.samples[static_cast<size_t>(note * 1000 + n)]; };
    for (int n = 0; n < 50; n++) {
        MYFLT x = at(3, n);  // the ramp itself
        EXPECT_NEAR(n, x, 1e-3);
        EXPECT_FLOAT_EQ(x + 4, at(0, n));
        EXPECT_FLOAT_EQ(x, at(1, n));
        EXPECT_FLOAT_EQ(x * 4, at(2, n));
        EXPECT_FLOAT_EQ(n == 0 ? 0 : at(3, n), at(4, n));  // increment 1: all but the first
    }
    const int takes[] = {1, 4, 8, 11, 15, 18};
    int held = 0;
    for (int n = 0; n < 20; n++) {
        for (int tk : takes)
            if (n == tk)
                held = tk;
        EXPECT_NEAR(held, at(5, n), 1e-3) << n;
    }

    Performance none("instr 1\n  a1 sum\nendin\n", "i 1 0 0.01\n");
    EXPECT_NE(0, none.compileResult);
}

// resony: a filter count of 0 means four filters, and in octave mode the
// bank is the sum of single filters at 2^(k sep / n) times the base, each
// with its bandwidth scaled alike; kept memory on a first note is taken
// afresh.
TEST(SignalOps, ResonatorBank)
{
    Render r("instr 1\n  asig poscil 1000, 37, 1\n"
             "  a0 resony asig, 50, 10, 0, 2, 0, p4\n"
             "  a9 resony asig, 50, 10, 8, 2, 0, 0, 1\n"
             "  a4 resony asig, 50, 10, 4, 2, 0, p4\n"
             "  aa resony asig, 50, 10, 1, 0, 0, p4\n"
             "  ab resony asig, 50 * 2^0.5, 10 * 2^0.5, 1, 0, 0, p4\n"
             "  ac resony asig, 100, 20, 1, 0, 0, p4\n"
             "  ad resony asig, 50 * 2^1.5, 10 * 2^1.5, 1, 0, 0, p4\n"
             "  out (p5 == 0 ? a0 : (p5 == 1 ? a4 : aa + ab + ac + ad))\n"
             "endin\n",
             "f 1 0 1024 10 1\n"
             "i 1 0 0.2 0 0\ni 1 1 0.2 0 1\ni 1 2 0.2 0 2\n"
             "i 1 3 0.2 1 0\ni 1 4 0.2 1 1\ni 1 5 0.2 1 2\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    for (int scale = 0; scale < 2; scale++) {
        double peak = 0;
        for (int n = 0; n < 200; n++) {
            size_t i = static_cast<size_t>(n);
            MYFLT zero = r.samples[(3 * scale) * 1000 + i], four = r.samples[(3 * scale + 1) * 1000 + i];
            MYFLT parts = r.samples[(3 * scale + 2) * 1000 + i];
            EXPECT_EQ(zero, four) << n;
            EXPECT_NEAR(four, parts, 1e-3 * (1 + std::fabs(parts))) << n;
            peak = std::max(peak, static_cast<double>(std::fabs(four)));
        }
        EXPECT_GT(peak, 1.0);
    }
    Performance bad("instr 1\n  a0 init 0\n  a1 resony a0, 50, 10, 4, 2, 0, 3\nendin\n", "i 1 0 0.01\n");
    EXPECT_EQ(1u, bad.count("illegal reson iscl value: 3.000000"));
}

}  // namespace
