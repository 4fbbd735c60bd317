// The control-generator module's rows, its draws on the engine-wide
// generator, the table-defined distributions, the held, interpolated and
// spline random generators, and the precise table oscillators.
#include "opcodes/control/tests/ctl_fixture.h"
#include "engine/core/registry.h"
#include "opcodes/core/families.h"
#include "opcodes/control/lcg.h"
#include "tests/support/same_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using ctltest::Lcg;
using ctltest::Performance;
using ctltest::Render;
using ctltest::table;

// Every module registers its rows in its own order, one after another.
TEST(ControlModules, RowsInOrder)
{
    const std::vector<std::vector<std::string>> modules = {
        {"wrap", "wrap.i", "wrap.k", "wrap.a", "mirror", "mirror.i", "mirror.k", "mirror.a",
         "ntrpol.i", "ntrpol.k", "ntrpol.a", "fold", "lineto", "tlineto", "vibrato", "vibr",
         "jitter2", "jitter", "jspline", "loopseg", "loopxseg", "looptseg", "lpshold",
         "loopsegp", "lpsholdp", "cuserrnd", "duserrnd", "random", "cuserrnd.i", "cuserrnd.k",
         "cuserrnd.a", "random.i", "random.k", "random.a", "rspline", "randomi", "randomh",
         "urd.i", "urd.k", "urd.a", "duserrnd.i", "duserrnd.k", "duserrnd.a", "poscil",
         "poscil.kk", "poscil.ka", "poscil.ak", "poscil.aa", "lposcil", "poscil3", "poscil3.kk",
         "poscil3.ak", "poscil3.ka", "poscil3.aa", "lposcil3", "trigger", "sum", "product",
         "resony"},
        {"metro", "splitrig", "timedseq"},
        {"seqtime", "seqtime2"},
        {"hvs1", "hvs2", "hvs3", "vphaseseg"},
        {"vtable1k", "trandom", "lposcila", "lposcilsa", "lposcilsa2", "inrg", "outrg"},
        {"tabmorph", "tabmorphi", "tabmorpha", "tabmorphak"},
    };
    ASSERT_EQ(59u, modules[0].size());
    QUAREL *q = quarelCreate(nullptr);
    ASSERT_EQ(0, quarelPreCompile(q));
    for (const auto &names : modules) {
        int first = find_opcode(q, names[0].c_str());
        ASSERT_GT(first, 0) << names[0];
        for (size_t i = 0; i < names.size(); i++)
            EXPECT_EQ(first + static_cast<int>(i), find_opcode(q, names[i].c_str())) << names[i];
    }
    struct Row {
        const char *name;
        unsigned size, flags;
        const char *outs, *ins;
    };
    using namespace quarel::row_flags;
    const Row rows[] = {
        {"wrap", kByOutput, 0, nullptr, nullptr},
        {"poscil", kByFirstTwo, kTableRead, nullptr, nullptr},
        {"cuserrnd", kByOutput, kTableRead, nullptr, nullptr},
        {"poscil.kk", 0, kAllPasses, "s", "kkio"},
        {"lposcil3", 0, kInitAudio | kTableRead, "a", "kkkkio"},
        {"vibrato", 0, kInitControl | kTableRead, "k", "kkkkkkkkio"},
        {"resony", 0, kInitAudio, "a", "akkikooo"},
        {"hvs3", 0, kInitControl | kTableRead | kTableWrite, "", "kkkiiiiiiio"},
        {"lposcilsa2", 0, kInitAudio | kTableRead, "aa", "akkkio"},
        {"trandom", 0, kControlOnly, "k", "kkk"},
    };
    for (const Row &r : rows) {
        const OpcodeEntry &e = q->opcodeEntries[find_opcode(q, r.name)];
        EXPECT_EQ(r.flags, e.threadFlags) << r.name;
        if (r.size)
            EXPECT_EQ(r.size, e.dataSize) << r.name;
        if (r.ins) {
            EXPECT_STREQ(r.outs, e.outputTypes) << r.name;
            EXPECT_STREQ(r.ins, e.inputTypes) << r.name;
        }
    }
    quarelDestroy(q);
    // The crossfade's undotted name is in the main table.
    const OpcodeEntry *r = opcodlst_1 + 1;
    while (r->name && std::string(r->name) != "ntrpol")
        r++;
    ASSERT_TRUE(r->name);
    EXPECT_EQ(kByOutput, r->dataSize);
}

// A fresh engine draws from its default state in statement order; seed
// restarts the sequence from its argument.
TEST(ControlRandom, DrawsFollowTheEngineGenerator)
{
    const std::string instr = "instr 1\n"
                              "  i1 random 0, 1\n  i2 random 0, 1\n  i3 random 2, 4\n"
                              "  k1 jitter 3, 1, 1\n"
                              "  tableiw i1, 0, 1\n  tableiw i2, 1, 1\n  tableiw i3, 2, 1\n"
                              "  tablew k1, 3, 1\n"
                              "endin\n";
    for (int seed : {0, 7}) {
        SCOPED_TRACE(seed);
        std::string orc = (seed ? "seed " + std::to_string(seed) + "\n" : std::string()) + instr;
        Performance p(orc, "f 1 0 8 -2 0\ni 1 0 0.01\n");
        ASSERT_EQ(0, p.compileResult) << p.messages;
        Lcg m;
        if (seed)
            m.state = static_cast<uint32_t>(seed);
        std::vector<MYFLT> t = table(p, 1);
        ASSERT_EQ(9u, t.size());
        EXPECT_EQ(m.uni(), t[0]);
        EXPECT_EQ(m.uni(), t[1]);
        EXPECT_EQ(m.uni() * 2 + 2, t[2]);
        EXPECT_EQ(m.bi() * 3, t[3]);  // jitter's first point
    }
}

// With worker threads the draws of different instances interleave in no
// fixed order, but none is lost or repeated.
TEST(ControlRandom, ThreadsShareTheSequence)
{
    QUAREL *q = quarelCreate(nullptr);
    q->engineOptions.numThreads = 4;
    constexpr int kPerThread = 50000;
    std::vector<std::vector<MYFLT>> drawn(4);
    {
        std::vector<std::thread> threads;
        for (auto &d : drawn)
            threads.emplace_back([q, &d] {
                for (int n = 0; n < kPerThread; n++)
                    d.push_back(quarel::unipolar_draw(q));
            });
        for (std::thread &t : threads)
            t.join();
    }
    std::vector<MYFLT> got;
    for (const auto &d : drawn)
        got.insert(got.end(), d.begin(), d.end());
    Lcg m;
    std::vector<MYFLT> want;
    for (int n = 0; n < 4 * kPerThread; n++)
        want.push_back(m.uni());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(testsupport::same_values(want, got));
    quarelDestroy(q);
}

// urd reads each of four values with probability one quarter; cuserrnd
// interpolates between neighbours and scales into its range.
TEST(ControlRandom, TableDistributions)
{
    Performance p(std::string("instr 1\n") + ctltest::kCounter +
                      "  ktab init 2\n  k1 = urd(ktab)\n  k2 cuserrnd 10, 20, 3\n" + ctltest::record_k("k1", 4) +
                      ctltest::record_k("k2", 5) + ctltest::kCount + "endin\n",
                  "f 2 0 4 -2 10 20 30 40\nf 3 0 2 -2 0 1\n"
                  "f 4 0 4096 -2 0\nf 5 0 4096 -2 0\ni 1 0 40\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> urd = table(p, 4), cu = table(p, 5), t = table(p, 3);
    ASSERT_EQ(3u, t.size());
    Lcg m;
    std::map<MYFLT, int> counts, expected;
    const MYFLT values[] = {10, 20, 30, 40};
    for (int n = 0; n < 4000; n++) {
        MYFLT r = m.uni();
        expected[values[static_cast<int>(static_cast<double>(r) * 4)]]++;
        MYFLT x = m.uni() * 2;
        int i = static_cast<int>(x);
        MYFLT frac = x - static_cast<MYFLT>(i);
        MYFLT v = t[i] + (t[i + 1] - t[i]) * frac;
        ASSERT_NEAR(v * 10 + 10, cu[static_cast<size_t>(n)], 1e-4) << n;
        counts[urd[static_cast<size_t>(n)]]++;
    }
    EXPECT_EQ(expected, counts);
    for (MYFLT v : values)
        EXPECT_NEAR(1000, counts[v], 100) << v;
}

// At 10 Hz and kr 100 a 24-bit cycle passes in the eleventh period: mode
// 0 and 1 start at the minimum, mode 2 at the given value, mode 3 at a
// draw; randomh holds for the cycle, randomi moves in a straight line
// except in mode 0.
TEST(ControlRandom, HeldAndInterpolatedModes)
{
    for (int mode = 0; mode < 4; mode++) {
        SCOPED_TRACE(mode);
        for (const char *op : {"randomh", "randomi"}) {
            SCOPED_TRACE(op);
            std::string orc = std::string("instr 1\n") + ctltest::kCounter + "  k1 " + op +
                              " 2, 4, 10, " + std::to_string(mode) + ", 3\n" +
                              ctltest::record_k("k1", 1) + ctltest::kCount + "endin\n";
            Performance p(orc, "f 1 0 32 -2 0\ni 1 0 0.2\n");
            ASSERT_EQ(0, p.compileResult) << p.messages;
            std::vector<MYFLT> t = table(p, 1);
            Lcg m;
            MYFLT start = mode == 2 ? 3.0f : mode == 3 ? m.uni() * 2 + 2 : 2.0f;
            EXPECT_FLOAT_EQ(start, t[0]);
            bool held = std::string(op) == "randomh" || mode == 0;
            for (int n = 1; n <= 10; n++) {
                if (held)
                    EXPECT_EQ(t[0], t[static_cast<size_t>(n)]) << n;
                else
                    EXPECT_NEAR(t[1] - t[0], t[static_cast<size_t>(n)] - t[static_cast<size_t>(n - 1)],
                                1e-5) << n;
            }
            if (std::string(op) == "randomi" && mode != 0) {
                MYFLT next = m.uni() * 2 + 2;  // where the line heads
                EXPECT_NEAR(next, t[0] + (t[1] - t[0]) * 16777216.0f / 1677721.0f, 1e-3);
            }
            if (std::string(op) == "randomh")
                EXPECT_NE(t[10], t[11]);
        }
    }
}

// rspline starts at its first point, scaled into the range; with equal
// minimum and maximum frequencies segments are of one length.
TEST(ControlRandom, SplineSegmentStarts)
{
    Performance p(std::string("instr 1\n") + ctltest::kCounter + "  k1 rspline 2, 4, 25, 25\n" +
                      ctltest::record_k("k1", 1) + ctltest::kCount + "endin\n",
                  "f 1 0 64 -2 0\ni 1 0 0.4\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> t = table(p, 1);
    Lcg m;
    MYFLT p1 = m.uni(), p2 = m.uni();
    EXPECT_EQ(p1 * 2 + 2, t[0]);
    // Four steps of a hair under 0.25 end the segment at its second point.
    EXPECT_NEAR(p2 * 2 + 2, t[4], 1e-4);
    for (MYFLT v : std::vector<MYFLT>(t.begin(), t.begin() + 40))
        EXPECT_TRUE(std::isfinite(v));
}

// The model of the linear and cubic reads at a position of a table.
double linear(const std::vector<MYFLT> &t, double pos)
{
    int i = static_cast<int>(pos);
    MYFLT frac = static_cast<MYFLT>(pos - i);
    return t[i] + (static_cast<double>(t[i + 1]) - t[i]) * frac;
}

double cubic(const std::vector<MYFLT> &t, int len, double pos)
{
    int i = static_cast<int>(pos);
    MYFLT x = static_cast<MYFLT>(pos - i);
    MYFLT a = i < 1 ? t[len - 1] : t[i - 1];
    if (i < 1)
        i = 0;
    MYFLT b = t[i], c = t[i + 1], d = i + 2 <= len ? t[i + 2] : t[1];
    MYFLT sq = x * x, sqA = sq * a, s = d + b + b + b;
    return b + 0.5 * sqA + x * (c - sqA / 6.0 - s / 6.0 - a / 3.0) +
           static_cast<double>(sq) * x * (s / 6.0 - 0.5 * c) + sq * (0.5 * c - b);
}

// poscil and poscil3 on a 1000-sample table: still, backwards, faster
// than the sample rate and from phases outside one cycle.
TEST(PreciseOscillators, ThousandSampleTable)
{
    struct Case {
        MYFLT freq, phase;
    };
    const Case cases[] = {{0, 0.25f}, {-7.3f, 0}, {2500, 0.1f}, {333, 1.25f}, {50, -0.5f}};
    for (const char *op : {"poscil", "poscil3"}) {
        bool cub = std::string(op) == "poscil3";
        std::string orc = std::string("instr 1\n  a1 ") + op + " 2, p4, 1, p5\n  out a1\nendin\n";
        std::string score = "f 1 0 -1000 -7 0 500 900 500 -300\n";
        for (size_t c = 0; c < std::size(cases); c++) {
            char line[96];
            std::snprintf(line, sizeof line, "i 1 %zu 0.2 %.9g %.9g\n", c, cases[c].freq,
                          cases[c].phase);
            score += line;
        }
        Render r(orc, score.c_str());
        ASSERT_EQ(0, r.compileResult) << r.messages;
        std::vector<MYFLT> t;
        {
            MYFLT *d = nullptr;
            int n = quarelGetTable(r.q, &d, 1);
            ASSERT_EQ(1000, n);
            t.assign(d, d + n + 1);
        }
        for (size_t c = 0; c < std::size(cases); c++) {
            SCOPED_TRACE(testing::Message() << op << " case " << c);
            double phs = cases[c].phase - std::floor(static_cast<double>(cases[c].phase));
            double pos = phs * 1000;
            double inc = static_cast<double>(cases[c].freq) * 1000 * static_cast<double>(1.0f / 1000.0f);
            for (int n = 0; n < 200; n++) {
                double want = 2 * (cub ? cubic(t, 1000, pos) : linear(t, pos));
                ASSERT_NEAR(want, r.samples[c * 1000 + static_cast<size_t>(n)], 2e-2) << n;
                pos += inc;
                while (pos >= 1000)
                    pos -= 1000;
                while (pos < 0)
                    pos += 1000;
            }
        }
    }
}

// The cubic read's neighbours: the last sample before the first, the guard
// point and then sample 1 after the end.
TEST(PreciseOscillators, CubicNeighboursAtBothEnds)
{
    Performance p("instr 1\n  k1 poscil3 1, 0, 2, p4\n  k2 poscil 1, 0, 2, p4\n"
                  "  tablew k1, p5, 3\n  tablew k2, p5 + 1, 3\nendin\n",
                  "f 2 0 8 -2 1 5 2 7 3 9 4 6\nf 3 0 8 -2 0\n"
                  "i 1 0 0.01 0.0625 0\ni 1 0.02 0.01 0.8125 2\ni 1 0.04 0.01 0.9375 4\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> t = table(p, 2), out = table(p, 3);
    ASSERT_EQ(9u, t.size());
    const double positions[] = {0.5, 6.5, 7.5};
    for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(cubic(t, 8, positions[c]), out[static_cast<size_t>(2 * c)], 1e-5) << c;
        EXPECT_NEAR(linear(t, positions[c]), out[static_cast<size_t>(2 * c + 1)], 1e-6) << c;
    }
    // The cubic at the first sample borrows the last one.
    EXPECT_NE(linear(t, 0.5), out[0]);
}

// lposcil loops forward between its points: a whole-table loop for an end
// of 0, a negative start as 0, a start beyond the loop reduced, and the
// guards for an empty loop and a negative ratio.
TEST(PreciseOscillators, LoopPlayerCases)
{
    struct Case {
        const char *args;  // ratio, start, end, initial position
        std::vector<double> positions;  // -1: not checked (reads the guard point)
    };
    const Case cases[] = {
        {"1 2 6 0.5", {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 2.5, 3.5, 4.5, 5.5, 2.5}},
        {"1 -3 0 13.5", {13.5, 14.5, -1, 0.5, 1.5}},
        {"1 2 6 13.5", {5.5, 2.5, 3.5, 4.5, 5.5, 2.5}},
        {"2 0 5 0.5", {0.5, 2.5, 4.5, 1.5, 3.5, 0.5}},
        {"1 5 5 3.5", {3.5, 4.5, 0.5, 1.5}},        // empty loop: the table up to its end
        {"-1 2 6 4.5", {4.5, 3.5, 2.5, 5.5, 4.5}},  // backwards within the loop
        {"40 2 6 0.5", {0.5, 4.5, 4.5, 4.5}},       // steps of ten loops
    };
    for (const char *op : {"lposcil", "lposcil3"}) {
        bool cub = std::string(op) == "lposcil3";
        std::string orc = std::string("instr 1\n  a1 ") + op +
                          " 1, p4, p5, p6, 1, p7\n  out a1\nendin\n";
        std::string score = "f 1 0 16 -7 0 16 16\n";
        for (size_t c = 0; c < std::size(cases); c++)
            score += "i 1 " + std::to_string(c) + " 0.1 " + cases[c].args + "\n";
        Render r(orc, score.c_str());
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_EQ(std::size(cases), r.count("losc: no sample rate stored in function assuming=sr"));
        MYFLT *d = nullptr;
        ASSERT_EQ(16, quarelGetTable(r.q, &d, 1));
        std::vector<MYFLT> t(d, d + 17);
        for (size_t c = 0; c < std::size(cases); c++) {
            SCOPED_TRACE(testing::Message() << op << " " << cases[c].args);
            for (size_t n = 0; n < cases[c].positions.size(); n++) {
                double pos = cases[c].positions[n];
                if (pos < 0)
                    continue;
                double want = cub ? cubic(t, 16, pos) : linear(t, pos);
                EXPECT_NEAR(want, r.samples[c * 1000 + n], 1e-4) << n;
            }
        }
    }
}

}  // namespace
