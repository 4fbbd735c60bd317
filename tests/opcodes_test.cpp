// The first opcode vocabulary end to end: oscillators against their
// fixed-point phase model, envelopes at their breakpoints, conversions
// printed by the orchestra, and the output buffer shared by output opcodes.
#include "e2e_support.h"

#include <cmath>

namespace {

using e2e::Engine;
using e2e::TempDir;

constexpr double kTwoPi = 6.283185307179586;

// The 24-bit oscillator phase: index = phase >> lobits, fraction from the
// low bits; the increment is trunc(cps * 16777216/sr), the factor a float.
struct PhaseModel {
    int32_t phase;
    int32_t increment;
    int lobits;

    PhaseModel(double initialPhase, double cps, double rate, int tableLength)
    {
        phase = static_cast<int32_t>(initialPhase * 16777216.0) & 0xFFFFFF;
        float maxLenByRate = static_cast<float>(16777216.0 / rate);
        increment = static_cast<int32_t>(cps * static_cast<double>(maxLenByRate));
        lobits = 24 - static_cast<int>(std::lround(std::log2(tableLength)));
    }
    int index() const { return phase >> lobits; }
    float fraction() const
    {
        return static_cast<float>(phase & ((1 << lobits) - 1)) * (1.0f / static_cast<float>(1 << lobits));
    }
    void advance() { phase = (phase + increment) & 0xFFFFFF; }
};

double sineAt(int index, int length) { return std::sin(kTwoPi * index / length); }

// oscil rendered by the program to a float WAV: every sample is the table
// value at the truncated phase, forwards, backwards and from a start phase.
TEST(Oscil, FloatWavMatchesPhaseTruncation)
{
    struct Case {
        double cps, amp, iphase;
        int length;
    };
    const Case cases[] = {
        {441, 0.5, 0, 4096},     // increment 167772
        {-441, 0.5, 0, 4096},    // runs the table backwards
        {1000, 0.75, 0.5, 16},   // starts at index 8
        {123.45, 1, 0.25, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cps " << c.cps << " phase " << c.iphase << " length " << c.length);
        TempDir dir;
        e2e::writeFile(dir.file("o.orc"),
                       "sr = 44100\nksmps = 21\nnchnls = 1\n0dbfs = 1\n"
                       "instr 1\n  a1 oscil p4, p5, 1, p6\n  out a1\nendin\n");
        e2e::writeFile(dir.file("o.sco"), "f 1 0 " + std::to_string(c.length) + " 10 1\ni 1 0 0.1 " +
                                              std::to_string(c.amp) + " " + std::to_string(c.cps) + " " +
                                              std::to_string(c.iphase) + "\ne\n");
        e2e::RunResult r = e2e::runHost({"-d", "-W", "-f", "-o", "o.wav", "o.orc", "o.sco"}, dir);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        e2e::Sound s = e2e::readSound(dir.file("o.wav"));
        ASSERT_TRUE(s.ok);
        ASSERT_EQ(s.info.frames, 4410);
        PhaseModel m(c.iphase, c.cps, 44100, c.length);
        for (sf_count_t i = 0; i < s.info.frames; i++, m.advance())
            ASSERT_NEAR(s.at(i), c.amp * sineAt(m.index(), c.length), 1e-6) << "sample " << i;
    }
}

// oscili interpolates between the two table values around the phase, at
// audio rate and (one value per period) at control rate.
TEST(Oscili, InterpolatesBetweenNeighbours)
{
    struct Case {
        const char *statement;
        bool controlRate;
    };
    const Case cases[] = {
        {"  a1 oscili 0.5, 37.7, 1\n", false},
        {"  k1 oscili 0.5, 3.3, 1\n  a1 = k1\n", true},
    };
    const int length = 256;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statement);
        Engine e;
        std::string orc = std::string(e2e::kSmallRates) + "instr 1\n" + c.statement + "  out a1\nendin\n";
        ASSERT_EQ(e.compile(orc, "f 1 0 256 10 1\ni 1 0 1\ne\n"), 0) << e.messages();
        std::vector<float> out = e.performAll();
        ASSERT_GE(out.size(), 1000u);
        PhaseModel m(0, c.controlRate ? 3.3 : 37.7, c.controlRate ? 100 : 1000, length);
        for (size_t i = 0; i < 1000; i++) {
            int k = m.index();
            double f = m.fraction();
            double v0 = sineAt(k, length), v1 = sineAt(k + 1, length);
            double expected = 0.5 * (v0 + (v1 - v0) * f);
            ASSERT_NEAR(out[i], expected, 2e-6) << "sample " << i;
            if (!c.controlRate || i % 10 == 9)
                m.advance();
        }
    }
}

// Envelopes reach their breakpoint values at the breakpoint times (1000
// samples, 100 periods a second) and hold or continue as they should.
TEST(Envelopes, ValuesAtBreakpoints)
{
    struct Point {
        size_t sample;
        double value;
    };
    struct Case {
        const char *statements;
        std::vector<Point> points;
        double tolerance;
    };
    const Case cases[] = {
        {"  a1 linseg 0, 0.5, 1, 0.5, 0.25\n",
         {{0, 0}, {250, 0.5}, {500, 1}, {750, 0.625}, {1000, 0.25}, {1900, 0.25}}, 1e-6},
        {"  k1 linseg 0, 0.5, 1, 0.5, 0.25\n  a1 = k1\n",
         {{0, 0}, {500, 1}, {1000, 0.25}, {1900, 0.25}}, 1e-6},
        // expseg keeps rising along its last segment's curve.
        {"  k1 expseg 1, 1, 2\n  a1 = k1\n", {{0, 1}, {1000, 2}, {1900, 3.7321}}, 1e-3},
        {"  k1 line 0, 1, 1\n  a1 = k1\n", {{0, 0}, {500, 0.5}, {1000, 1}, {1500, 1.5}}, 1e-5},
        {"  a1 expon 1, 1, 2\n", {{0, 1}, {1000, 2}}, 1e-4},
        // A zero-length middle segment jumps to its value.
        {"  a1 linseg 0, 0.5, 1, 0, 0.5, 0.5, 0\n", {{499, 0.998}, {500, 0.5}, {750, 0.25}, {1000, 0}},
         1e-6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statements);
        Engine e;
        std::string orc = std::string(e2e::kSmallRates) + "instr 1\n" + c.statements + "  out a1\nendin\n";
        ASSERT_EQ(e.compile(orc, "i 1 0 2\ne\n"), 0) << e.messages();
        std::vector<float> out = e.performAll();
        ASSERT_GE(out.size(), 2000u) << e.messages();
        for (const Point &p : c.points)
            EXPECT_NEAR(out[p.sample], p.value, c.tolerance) << "sample " << p.sample;
    }
}

// Table reads in wrap and limit mode, on power-of-two and other lengths:
// the ramp tables hold their index as value (guard point included), so a
// read shows which point it took, and every read stays inside the table
// (size 9 gives 8 points with their own guard point, size -10 ten points).
TEST(TableReads, WrapAndLimitStayInsideTheTable)
{
    struct Case {
        const char *read;  // statement giving k1
        double index;
        double expected;   // NaN: any value of the table
    };
    const double any = std::nan("");
    const Case cases[] = {
        {"table", 7.9, 7}, {"table", 100, 7}, {"table", -3, 0},        // 8 points, limit
        {"tablew", -1, 7}, {"tablew", 8, 0},                            // 8 points, wrap
        {"ptablew10", 23, 3}, {"ptablew10", -3, 7}, {"ptablew10", -10, 10},
        {"ptable10", 12, 9}, {"ptable10", -2, 0},
        {"tablei", 8, 8}, {"tablei", 3.25, 3.25},                       // guard point at flen
        {"tablew10", 23, any}, {"tablew10", -17, any}, {"tableiw10", 1234.5, any},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.read << " at " << c.index);
        std::string r = c.read;
        bool ten = r.size() > 2 && r.substr(r.size() - 2) == "10";
        if (ten)
            r.resize(r.size() - 2);
        bool wrap = r.back() == 'w';
        if (wrap)
            r.pop_back();
        std::string statement = "  k1 " + r + " p4, " + (ten ? "2" : "1") + ", 0, 0, " + (wrap ? "1" : "0") + "\n";
        Engine e;
        std::string orc = std::string(e2e::kSmallRates) + "instr 1\n" + statement + "  a1 = k1\n  out a1\nendin\n";
        std::string score = "f 1 0 9 -7 0 8 8\nf 2 0 -10 -7 0 10 10\ni 1 0 0.01 " + std::to_string(c.index) + "\ne\n";
        ASSERT_EQ(e.compile(orc, score.c_str()), 0) << e.messages();
        std::vector<float> out = e.performAll();
        ASSERT_EQ(out.size(), 10u) << e.messages();
        if (std::isnan(c.expected)) {
            EXPECT_GE(out[0], 0.0f);
            EXPECT_LE(out[0], 10.0f);
        } else {
            EXPECT_FLOAT_EQ(out[0], c.expected) << e.messages();
        }
    }
}

// Conversions computed at init time and printed through prints.
TEST(Printing, ConversionsPrintedByPrints)
{
    Engine e;
    std::string orc = std::string(e2e::kSmallRates) +
                      "instr 1\n"
                      "  icps = cpspch(8.09)\n"
                      "  ioct = octpch(8.09)\n"
                      "  ipch = pchoct(8.75)\n"
                      "  iamp = ampdb(20)\n"
                      "  prints \"cps %.3f oct %.4f pch %.4f amp %.3f\\n\", icps, ioct, ipch, iamp\n"
                      "endin\n";
    ASSERT_EQ(e.compile(orc, "i 1 0 0.1\ne\n"), 0) << e.messages();
    e.performAll();
    EXPECT_EQ(e.count("cps 440.000 oct 8.7500 pch 8.0900 amp 10.000\n"), 1u) << e.messages();
}

// Output opcodes share one buffer per period: the first overwrites, later
// ones add, channels nobody wrote are zero, and a period without output
// is silent.
TEST(AudioOutput, OutputOpcodesAddIntoOneBuffer)
{
    Engine e;
    std::string orc =
        "sr = 1000\nksmps = 10\nnchnls = 2\n0dbfs = 1\n"
        "instr 1\n  a1 = 0.25\n  a2 = 0.125\n  outs a1, a2\n  outs a2, a1\nendin\n"
        "instr 2\n  a1 = 0.5\n  outs1 a1\nendin\n";
    ASSERT_EQ(e.compile(orc, "i 1 0 0.5\ni 2 0.2 0.1\ni 1 0.7 0.1\ne\n"), 0) << e.messages();
    std::vector<float> out = e.performAll();
    ASSERT_GE(out.size(), 2u * 800);
    auto frame = [&](size_t i) { return std::make_pair(out[2 * i], out[2 * i + 1]); };
    EXPECT_EQ(frame(0), std::make_pair(0.375f, 0.375f));
    EXPECT_EQ(frame(250), std::make_pair(0.875f, 0.375f));  // instr 2 adds into the left channel
    EXPECT_EQ(frame(350), std::make_pair(0.375f, 0.375f));
    EXPECT_EQ(frame(600), std::make_pair(0.0f, 0.0f));      // no output opcode ran
    EXPECT_EQ(frame(750), std::make_pair(0.375f, 0.375f));
}

}  // namespace
