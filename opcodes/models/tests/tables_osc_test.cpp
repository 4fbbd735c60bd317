// Scanned mass-spring tables, table hammering and the cross-modulated
// oscillator pairs, rendered through the whole engine.
#include "opcodes/models/tests/synth_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using synthtest::instrument;
using synthtest::peak;
using synthtest::Render;

// Checks the table-driven opcodes and the oscillator pairs by comparing rendered samples, and the
// tables left after a render, with values worked out beforehand. The helper copies a table through
// the engine of a finished Render, so that object must still be alive; a missing table gives an
// empty vector. The copy holds one point more than the table length, the guard point, because the
// hammer writes there too. The scantable tests share one ring of 16 points and append further f
// statements to it.
std::vector<MYFLT> table_of(QUAREL *q, int number)
{
    MYFLT *data = nullptr;
    const int n = quarelGetTable(q, &data, number);
    if (n < 0)
        return {};
    return std::vector<MYFLT>(data, data + n + 1);
}

// Positions 2 (16 points), masses 3, stiffness 4, damping 5, velocities 6.
const std::string kRing = "f 2 0 16 -2 0 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.7 0.6 0.5 0.4 0.3 0.2 0.1\n"
                          "f 3 0 16 -2 0\nf 4 0 16 -2 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n"
                          "f 5 0 16 -2 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\nf 6 0 16 -2 0\n";

TEST(Scantable, FixedMassesPlayTheirPositionsAndKeepTheTables)
{
    // 16 points at sr 1600 and 100 Hz: one point per sample.
    Render r(instrument(1600, 16, "a1 scantable 1, 100, 2, 3, 4, 5, 6\nout a1\n"), (kRing + "i 1 0 0.1\ne\n").c_str());
    ASSERT_EQ(160u, r.samples.size()) << r.messages;
    const std::vector<MYFLT> positions = table_of(r.q, 2);
    ASSERT_EQ(17u, positions.size());
    // At i = 16 the scan position equals the table length and the guard point is read, which must
    // match point 0 for the comparison to hold.
    for (size_t i = 0; i < r.samples.size(); i++)
        ASSERT_EQ(positions[i % 16], r.samples[i]) << i;
    const std::vector<MYFLT> start = {0,    0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f,
                                      0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f};
    EXPECT_EQ(start, std::vector<MYFLT>(positions.begin(), positions.begin() + 16));
    EXPECT_EQ(std::vector<MYFLT>(17, 0.0f), table_of(r.q, 6));
}

TEST(Scantable, MovingMassesWriteBackAndAnyScanRateStaysOnTheRing)
{
    // This second f 3 takes the place of the fixed masses in kRing. Point 0, with both neighbours
    // at 0.1, then gets a velocity of 0.2 / 100 = 0.002 in the first block.
    const std::string masses = "f 3 0 16 -2 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n";
    // 5000 Hz steps 16 * 5000 / 1600 = 50 points per sample, several times round the ring, 1e7
    // steps 100000, and the negative rates walk backwards.
    for (const char *freq : {"100", "5000", "-70", "1e7", "-1e7"}) {
        Render r(instrument(1600, 16, std::string("a1 scantable 1, ") + freq + ", 2, 3, 4, 5, 6\nout a1\n"),
                 (kRing + masses + "i 1 0 0.1\ne\n").c_str());
        ASSERT_EQ(160u, r.samples.size()) << freq << r.messages;
        EXPECT_LT(peak(r.samples), 1.0) << freq;
        EXPECT_NE(0.0, peak(table_of(r.q, 6))) << freq;  // velocities written back
    }
}

TEST(Scantable, MissingOrMismatchedTablesAreRefused)
{
    struct Case {
        const char *tables, *message;
    };
    const Case cases[] = {
        {"f 7 0 -17 -2 0\n", "Table lengths do not agree!!"},
        {"", "Scantable: damping table not found"},
    };
    // Line i goes with case i: damping table 7 has 17 points against 16 in the others, and table 9
    // is not defined.
    const char *lines[] = {"a1 scantable 1, 100, 2, 3, 4, 7, 6\nout a1\n", "a1 scantable 1, 100, 2, 3, 4, 9, 6\nout a1\n"};
    for (int i = 0; i < 2; i++) {
        Render r(instrument(1600, 16, lines[i]), (kRing + cases[i].tables + "i 1 0 0.1\ne\n").c_str());
        EXPECT_NE(std::string::npos, r.messages.find(cases[i].message)) << r.messages;
        EXPECT_EQ(0.0, peak(r.samples));
    }
}

TEST(Scanhammer, WritesFromItsStartWrappingAfterTheGuardPoint)
{
    struct Case {
        const char *start;
        std::vector<MYFLT> dest;
    };
    // The source 1 2 3 4 doubled gives 2 4 6 8. From 6 it fills slots 6 and 7, the guard slot 8,
    // then slot 0; a start of -1 becomes slot 8.
    const Case cases[] = {
        {"6", {8, 0, 0, 0, 0, 0, 2, 4, 6}},
        {"-1", {4, 6, 8, 0, 0, 0, 0, 0, 2}},
        {"20", {0, 0, 2, 4, 6, 8, 0, 0, 0}},  // 20 lands on index 2 of the 9-slot ring
    };
    for (const Case &c : cases) {
        Render r(instrument(1000, 10, std::string("scanhammer 1, 2, ") + c.start + ", 2\n"),
                 "f 1 0 4 -2 1 2 3 4\nf 2 0 8 -2 0\ni 1 0 0.01\ne\n");
        EXPECT_EQ(std::string::npos, r.messages.find("ERROR")) << c.start << r.messages;
        EXPECT_EQ(c.dest, table_of(r.q, 2)) << c.start;
    }
    Render bigger(instrument(1000, 10, "scanhammer 2, 1, 0, 1\n"), "f 1 0 4 -2 1 2 3 4\nf 2 0 8 -2 0\ni 1 0 0.01\ne\n");
    EXPECT_NE(std::string::npos, bigger.messages.find("Source table must be same size or smaller than dest table"));
}

TEST(Wterrain, CentredOrbitSweepsEachTableOncePerOrbit)
{
    // x table 0 .. 15, y table all 1; a 10 Hz orbit at sr 1600 is 160 samples.
    Render r(instrument(1600, 16, "a1 wterrain 1, 10, 0.5, 0.5, 0.5, 0.5, 1, 2\nout a1\n"),
             "f 1 0 16 -2 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\nf 2 0 16 -2 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n"
             "i 1 0 0.1\ne\n");
    ASSERT_EQ(160u, r.samples.size()) << r.messages;
    std::vector<int> seen(16, 0);
    // Centre and radius 0.5 keep x = 0.5 + 0.5 sin(a) within 0 to 1, so one orbit crosses the
    // whole table. Whole-number samples show that points are read without interpolation.
    for (MYFLT x : r.samples) {
        ASSERT_EQ(std::floor(x), x);
        ASSERT_TRUE(x >= 0 && x <= 15) << x;
        seen[static_cast<size_t>(x)]++;
    }
    for (int i = 0; i < 16; i++)
        EXPECT_GT(seen[static_cast<size_t>(i)], 0) << i;
    Render missing(instrument(1600, 16, "a1 wterrain 1, 10, 0.5, 0.5, 0.5, 0.5, 1, 3\nout a1\n"),
                   "f 1 0 16 10 1\ni 1 0 0.1\ne\n");
    EXPECT_NE(std::string::npos, missing.messages.find("wterrain: ftable not found")) << missing.messages;
}

// ---- cross-modulated pairs ----

TEST(Crossfm, UnmodulatedPairsAreTwoSinesOneSampleLate)
{
    // Base 50 Hz, factors 1 and 3, at sr 8000 over a 4096-point sine.
    const char *variants[] = {"crossfm", "crossfmi", "crosspm", "crosspmi", "crossfmpm", "crossfmpmi"};
    // The rows pass the same factors 1 and 3 and the same zero modulation as constants or audio
    // signals, so each must give the same sound.
    const char *args[] = {"1, 3, 0, 0", "af1, 3, 0, ai0", "1, af3, ai0, 0", "af1, af3, ai0, ai0"};
    const std::string setup = "af1 = 1\naf3 = 3\nai0 = 0\n";
    for (const char *v : variants) {
        const bool interp = std::string(v).back() == 'i';
        for (const char *a : args) {
            // The orchestra has one output channel, so each oscillator of a pair needs its own
            // render.
            for (int osc = 0; osc < 2; osc++) {
                const std::string body = setup + "a1, a2 " + v + " " + a + ", 50, 1, 1\nout " + (osc ? "a2" : "a1") + "\n";
                Render r(instrument(8000, 10, body), "f 1 0 4096 10 1\ni 1 0 0.05\ne\n");
                ASSERT_EQ(400u, r.samples.size()) << v << " " << a << r.messages;
                EXPECT_EQ(0.0f, r.samples[0]);
                const double f = osc ? 150.0 : 50.0;
                for (size_t n = 1; n < r.samples.size(); n++) {
                    const double want = std::sin(2 * std::numbers::pi * f * n / 8000.0);
                    // Without interpolation the error can reach one table step, at most 2 pi /
                    // 4096 = 0.0015, hence 2e-3; the variants ending in i are held to 1e-4.
                    ASSERT_NEAR(want, r.samples[n], interp ? 1e-4 : 2e-3) << v << " " << a << " osc " << osc << " n " << n;
                }
            }
        }
    }
}

TEST(Crossfm, ModulationChangesTheSoundAndMissingTablesAreRefused)
{
    Render plain(instrument(8000, 10, "a1, a2 crossfm 1, 1.5, 0, 0, 100, 1, 1\nout a1\n"), "f 1 0 4096 10 1\ni 1 0 0.05\ne\n");
    Render mod(instrument(8000, 10, "a1, a2 crossfm 1, 1.5, 2, 3, 100, 1, 1\nout a1\n"), "f 1 0 4096 10 1\ni 1 0 0.05\ne\n");
    ASSERT_EQ(plain.samples.size(), mod.samples.size());
    EXPECT_NE(plain.samples, mod.samples);
    EXPECT_LE(peak(mod.samples), 1.0);
    Render missing(instrument(8000, 10, "a1, a2 crosspm 1, 1.5, 0, 0, 100, 1, 5\nout a1\n"), "f 1 0 4096 10 1\ni 1 0 0.05\ne\n");
    // crosspm reports a missing table under the crossfm name, so the search uses that prefix.
    EXPECT_NE(std::string::npos, missing.messages.find("crossfm: ftable not found")) << missing.messages;
}

}  // namespace
