// Snapshot grids, the phase through a chain of tables and table morphing.
#include "opcodes/control/tests/ctl_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ctltest::Performance;
using ctltest::table;

// Snapshot k holds k*10 + 1, k*10 + 2, k*10 + 3.
constexpr const char *kSnapshots =
    "f 3 0 32 -2  1 2 3  11 12 13  21 22 23  31 32 33  41 42 43  51 52 53  61 62 63  71 72 73\n";

// The text OUT must occur in each statement, since check_grids looks it up and replaces it without
// testing the result. want may hold fewer entries than the output table, because only its own
// entries are compared.
struct Grid {
    const char *statement;  // with OUT for the output table
    std::vector<MYFLT> want;
};

// Runs each statement into an output table of its own (tables 10 on,
// prefilled with 99) and compares the first three entries.
void check_grids(const std::vector<Grid> &grids, const std::string &tables)
{
    // Everything goes into one orchestra and one score: case i becomes instrument i + 1 writing
    // table 10 + i. The tables in the `tables` argument therefore have to keep to numbers below
    // 10, and 3 is already taken by the snapshots.
    std::string orc, score = std::string(kSnapshots) + tables;
    for (size_t i = 0; i < grids.size(); i++) {
        std::string s = grids[i].statement;
        // std::string::replace throws std::out_of_range when find gives npos, so a statement
        // without OUT stops the test here instead of running with a wrong table.
        s.replace(s.find("OUT"), 3, std::to_string(10 + i));
        orc += "instr " + std::to_string(i + 1) + "\n  " + s + "\nendin\n";
        // The 99s make an entry the opcode leaves alone visible. No snapshot holds that value, so
        // a 99 in want means "not written".
        score += "f " + std::to_string(10 + i) + " 0 4 -2 99 99 99 99\n";
        score += "i " + std::to_string(i + 1) + " 0 0.01\n";
    }
    Performance p(orc, score.c_str());
    ASSERT_EQ(0, p.compileResult) << p.messages;
    for (size_t i = 0; i < grids.size(); i++) {
        std::vector<MYFLT> t = table(p, static_cast<int>(10 + i));
        // Four entries and the guard point. The check also keeps the indexing below in range, as
        // each want has three entries.
        ASSERT_EQ(5u, t.size());
        for (size_t k = 0; k < grids[i].want.size(); k++)
            EXPECT_FLOAT_EQ(grids[i].want[k], t[k]) << grids[i].statement << " entry " << k;
    }
}

// A coordinate from 0 to 1 is stretched over the points less one. With three points 0.75 lands on
// 1.5, halfway between positions entries 1 and 2, which name snapshots 0 and 1: (1 + 11) / 2 = 6.
// The middle of the square averages snapshots 0 to 3, (1 + 11 + 21 + 31) / 4 = 16, and the middle
// of the cube averages all eight, giving 36.
TEST(Snapshots, GridCornersAndConfiguration)
{
    // Positions: line 2 0 1; square 0 1 2 3; cube 0 .. 7; configuration
    // leaves entries 1 and 2 alone.
    const std::string tables = "f 4 0 4 -2 2 0 1\nf 5 0 8 -2 0 1 2 3 4 5 6 7\n"
                               "f 6 0 4 -2 0 -1 1\n";
    // In the square and the cube the first coordinate moves by one positions entry, the second by
    // a row of two and the third by a layer of four. With a single layer the third coordinate has
    // no effect, so 1, 1, 1 stays on snapshot 3.
    check_grids(
        {
            {"hvs1 0.5, 3, 3, OUT, 4, 3", {1, 2, 3}},
            {"hvs1 0.75, 3, 3, OUT, 4, 3", {6, 7, 8}},
            {"hvs1 1, 3, 3, OUT, 4, 3", {11, 12, 13}},
            {"hvs1 1.7, 3, 3, OUT, 4, 3", {11, 12, 13}},   // held at the last point
            {"hvs1 -3, 3, 3, OUT, 4, 3", {21, 22, 23}},    // held at the first
            {"hvs2 0, 0, 3, 2, 2, OUT, 5, 3", {1, 2, 3}},
            {"hvs2 1, 0, 3, 2, 2, OUT, 5, 3", {11, 12, 13}},
            {"hvs2 0, 1, 3, 2, 2, OUT, 5, 3", {21, 22, 23}},
            {"hvs2 1, 1, 3, 2, 2, OUT, 5, 3", {31, 32, 33}},
            {"hvs2 0.5, 0.5, 3, 2, 2, OUT, 5, 3", {16, 17, 18}},
            {"hvs2 1, 1, 3, 2, 2, OUT, 5, 3, 6", {31, 99, 99}},
            {"hvs3 1, 1, 1, 3, 2, 2, 2, OUT, 5, 3", {71, 72, 73}},
            {"hvs3 0.5, 0.5, 0.5, 3, 2, 2, 2, OUT, 5, 3", {36, 37, 38}},
            {"hvs3 1, 1, 1, 3, 2, 2, 1, OUT, 5, 3", {31, 32, 33}},  // one layer only
        },
        tables);
}

// Grids that are too small, or do not fit their tables, must be reported once each. The sizes are
// checked against products: 3 by 3 points need nine positions, and table 5 has eight.
TEST(Snapshots, RefusedGrids)
{
    struct Case {
        const char *statement, *message;
    };
    const Case cases[] = {
        {"hvs1 0.5, 3, 1, 10, 4, 3", "hvs1: a line segment must be delimited by 2 points at least"},
        {"hvs2 0.5, 0.5, 3, 2, 1, 10, 5, 3", "hvs2: a square area must be delimited by 2 lines at least"},
        {"hvs3 0, 0, 0, 3, 1, 2, 2, 10, 5, 3", "hvs3: a square area must be delimited by 2 lines at least"},
        {"hvs1 0.5, 9, 3, 10, 4, 3", "hvs: 9 parameters do not fit the output table of 4"},
        {"hvs2 0.5, 0.5, 3, 3, 3, 10, 5, 3", "hvs: 9 grid points do not fit the positions table of 8"},
    };
    // Every case gets an engine of its own, so a count of exactly one cannot be met or spoiled by
    // the message of another case.
    for (const Case &c : cases) {
        Performance p(std::string("instr 1\n  ") + c.statement + "\nendin\n",
                      (std::string(kSnapshots) +
                       "f 4 0 4 -2 2 0 1\nf 5 0 8 -2 0 1 2 3 4 5 6 7\nf 10 0 4 -2 0\ni 1 0 0.01\n")
                          .c_str());
        EXPECT_EQ(1u, p.count(c.message)) << c.statement << "\n" << p.messages;
    }
    // A positions entry naming a snapshot past the table ends the note.
    Performance far("instr 1\n  hvs1 0.5, 3, 3, 10, 4, 3\nendin\n",
                    (std::string(kSnapshots) + "f 4 0 4 -2 2 50 1\nf 10 0 4 -2 0\ni 1 0 0.01\n").c_str());
    // The coordinate 0.5 of three points falls on the middle positions entry, 50. At three
    // parameters a snapshot it would start at entry 150, far past the 32 of the snapshots table.
    EXPECT_EQ(1u, far.count("hvs: a snapshot lies outside the snapshots table of 32"));
}

// Tables A, B, C at distances 1 and 3: the halfway mixes, a phase above 1
// wrapped and a negative one at the start.
TEST(Snapshots, PhaseThroughTables)
{
    // Table 2 is A, 3 is B and 4 is C. Table 5 receives the mix, and its 16 entries leave room
    // beyond the two elements asked for.
    const char *tables = "f 2 0 2 -2 0 0\nf 3 0 2 -2 10 20\nf 4 0 2 -2 100 200\n"
                         "f 5 0 16 -2 0\n";
    struct Case {
        MYFLT phase;
        MYFLT a, b;
    };
    // The distances add up to 4, so phase 0.125 is 0.5 along the chain, halfway from A to B: 5 and
    // 10. Phase 0.625 is 2.5, which is 1.5 into the 3 between B and C: 55 and 110. Phase 1.25
    // wraps to 0.25, exactly at B.
    const Case cases[] = {{0.125f, 5, 10}, {0.625f, 55, 110}, {1.25f, 10, 20}, {-1, 0, 0}};
    // Each note overwrites table 5, so it reads the two elements back after vphaseseg and saves
    // them in table 6 at its own offset p5. The reads must stay below the opcode to see this
    // note's mix.
    std::string orc = "instr 1\n  vphaseseg p4, 5, 2, 2, 1, 3, 3, 4\n"
                      "  k1 table 0, 5\n  k2 table 1, 5\n"
                      "  tablew k1, p5, 6\n  tablew k2, p5 + 1, 6\nendin\n";
    std::string score = std::string(tables) + "f 6 0 16 -2 0\n";
    // Starts 0.02 apart with a length of 0.01 keep the notes from overlapping in table 5. The
    // phases survive the six decimals of std::to_string unchanged.
    for (int i = 0; i < 4; i++)
        score += "i 1 " + std::to_string(i * 0.02) + " 0.01 " + std::to_string(cases[i].phase) +
                 " " + std::to_string(2 * i) + "\n";
    Performance p(orc, score.c_str());
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> t = table(p, 6);
    for (int i = 0; i < 4; i++) {
        EXPECT_FLOAT_EQ(cases[i].a, t[static_cast<size_t>(2 * i)]) << cases[i].phase;
        EXPECT_FLOAT_EQ(cases[i].b, t[static_cast<size_t>(2 * i + 1)]) << cases[i].phase;
    }

    struct Bad {
        const char *statement, *message;
    };
    // The list after the element count alternates table, distance, table, so it needs at least
    // three entries. The zero distance is the second one, and the message counts distances from 1.
    // The missing output table is reported in the engine's general wording, without the opcode's
    // name.
    const Bad bad[] = {
        {"vphaseseg 0.5, 5, 2, 9, 1, 3", "vphaseseg: the first function is invalid or missing"},
        {"vphaseseg 0.5, 5, 20, 2, 1, 3", "vphaseseg: invalid num. of elements"},
        {"vphaseseg 0.5, 5, 2, 2, 1, 9", "vphaseseg: function invalid or missing"},
        {"vphaseseg 0.5, 5, 2, 2, 1, 3, 0, 4", "vphaseseg: distance 2 is not positive"},
        {"vphaseseg 0.5, 9, 2, 2, 1, 3", "Invalid ftable no. 9"},
        {"vphaseseg 0.5, 5, 2, 2", "vphaseseg: the list needs two tables and a distance"},
        {"vphaseseg 0.5, 5, 2, 2, 1", "vphaseseg: the list needs two tables and a distance"},
    };
    for (const Bad &b : bad) {
        Performance e(std::string("instr 1\n  ") + b.statement + "\nendin\n",
                      (std::string(tables) + "i 1 0 0.01\n").c_str());
        EXPECT_EQ(1u, e.count(b.message)) << b.statement << "\n" << e.messages;
        // The "i1 had" line is the error summary of the note, so the note must fail once as well
        // as print its message.
        EXPECT_EQ(1u, e.count("i1 had")) << b.statement;
    }

    // A last distance without its table adds no segment.
    auto morph = [&](const char *statement) {
        // Returns the whole output table, so the comparison below also covers the entries past the
        // two elements.
        Performance m(std::string("instr 1\n  ") + statement + "\nendin\n",
                      (std::string(tables) + "i 1 0 0.01\n").c_str());
        EXPECT_EQ(0u, m.count("ERROR")) << statement << "\n" << m.messages;
        return table(m, 5);
    };
    // Both calls should give a quarter of the way from A to B, 2.5 and 5. If the trailing 7
    // counted as length, 0.25 would mean 2 of 8 and land beyond B.
    EXPECT_EQ(morph("vphaseseg 0.25, 5, 2, 2, 1, 3"), morph("vphaseseg 0.25, 5, 2, 2, 1, 3, 7"));
}

// Morphs over three tables of eight: element 2 of table k is 2 * 10^k.
TEST(TableMorph, Cases)
{
    struct Case {
        const char *statement;
        MYFLT want;
    };
    // The arguments are index, weight, two positions in the table list, then the list itself,
    // counted from 0. A position of 2.5 mixes elements 200 and 2 into 101. For tabmorphi the
    // weight 1.5 counts as 0.5, halfway between 2.5 and 25, where tabmorph limits it to 1. The
    // audio forms take a normalised index: 0.25 of 8 is element 2, and 0.5 is element 4, mixed
    // from 4 and 40 to 22. The last case reads the weight signal back after the opcode, which has
    // left only its fraction, 0.25.
    const Case cases[] = {
        {"k1 tabmorph 10.7, 0, 0, 1, 2, 3, 4", 2},      // index wraps to element 2
        {"k1 tabmorph 2, 1.5, 0, 1, 2, 3, 4", 20},      // weight limited to 1
        {"k1 tabmorph 2, 0, 2.5, 0, 2, 3, 4", 101},     // table 2 and table 0
        {"k1 tabmorph 2, 0, 3, 0, 2, 3, 4", 2},         // 3 is table 0 alone
        {"k1 tabmorph 2, 0, -0.5, 0, 2, 3, 4", 101},    // negative: from the list's end
        {"k1 tabmorph -1, 0, 0, 0, 2, 3, 4", 7},        // negative index: the last element
        {"k1 tabmorphi 2.5, 1.5, 0, 1, 2, 3, 4", 13.75f},
        {"k1 tabmorphi 7.5, 0, 0, 0, 2, 3, 4", 3.5f},   // with the guard point
        {"a0 init 0.25\n  az init 0\n  a1 tabmorpha a0, az, az, az, 2, 3, 4\n  k1 downsamp a1", 2},
        {"a0 init 0.5\n  a1 tabmorphak a0, 0.5, 0, 1, 2, 3, 4\n  k1 downsamp a1", 22},
        {"aw init 2.25\n  ah init 0.5\n  az init 0\n  a1i init 1\n"
         "  a1 tabmorpha ah, aw, az, a1i, 2, 3, 4\n  k1 downsamp aw", 0.25f},
    };
    std::string orc, score = "f 2 0 8 -2 0 1 2 3 4 5 6 7\nf 3 0 8 -2 0 10 20 30 40 50 60 70\n"
                             "f 4 0 8 -2 0 100 200 300 400 500 600 700\nf 9 0 16 -2 0\n";
    // Each statement has to leave its result in k1, which the appended tablew stores at the case's
    // number. Table 9 holds 16 results, so a longer list of cases needs a larger table.
    for (size_t i = 0; i < std::size(cases); i++) {
        orc += "instr " + std::to_string(i + 1) + "\n  " + cases[i].statement + "\n  tablew k1, " +
               std::to_string(i) + ", 9\nendin\n";
        score += "i " + std::to_string(i + 1) + " 0 0.01\n";
    }
    Performance p(orc, score.c_str());
    ASSERT_EQ(0, p.compileResult) << p.messages;
    std::vector<MYFLT> t = table(p, 9);
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_FLOAT_EQ(cases[i].want, t[i]) << cases[i].statement;

    // Tables of 8 and 16 entries cannot share one index range, so the mixed list is refused.
    Performance lengths("instr 1\n  k1 tabmorph 0, 0, 0, 1, 2, 5\nendin\n",
                        "f 2 0 8 -2 0\nf 5 0 16 -2 0\ni 1 0 0.01\n");
    EXPECT_EQ(1u, lengths.count("tabmorph: all tables must have the same length!"));
    Performance missing("instr 1\n  k1 tabmorph 0, 0, 0, 1, 2, 7\nendin\n",
                        "f 2 0 8 -2 0\ni 1 0 0.01\n");
    EXPECT_EQ(1u, missing.count("tabmorph: invalid table number"));
}

}  // namespace
