// Tempo warping: the beat-to-seconds map of tempo statements, its faults,
// and what twarp does to each kind of statement.
#include "engine/score/tests/scsort_fixture.h"

namespace {

using TwarpTest = ScoreEngine;

TEST_F(TwarpTest, TempoMaps)
{
    struct Case {
        const char *tempo;
        std::vector<std::pair<float, float>> beatToSeconds;
    } cases[] = {
        {"t 0 120", {{0, 0}, {4, 2}, {6, 3}}},
        {"t 0 60 4 120", {{0, 0}, {4, 3}, {6, 4}, {2, 1.75f}}},
        {"t 0 60 4 60 4 120", {{4, 4}, {5, 4.5f}}},
        {"t 0 120 2 120 2 60", {{2, 1}, {3, 2}}},
        // Before beat 0 the first tempo holds: no reading before the table.
        {"t 0 60 4 120", {{-2, -2}, {-1e30f, -1e30f}}},
        {"t 0 120", {{-4, -2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tempo);
        SortBlock *t = section({c.tempo});
        ASSERT_EQ(realtset(q, t), 1);
        for (auto [beat, seconds] : c.beatToSeconds)
            EXPECT_FLOAT_EQ(realt(q, beat), seconds) << "beat " << beat;
        // The search walks both ways from the segment used last.
        EXPECT_FLOAT_EQ(realt(q, c.beatToSeconds.back().first), c.beatToSeconds.back().second);
        EXPECT_FLOAT_EQ(realt(q, c.beatToSeconds.front().first),
                        c.beatToSeconds.front().second);
    }
    EXPECT_EQ(messages, "");
}

TEST_F(TwarpTest, FaultyTempoStatementsLeaveNoMap)
{
    const char *beat = "twarp: t has extra or disordered beat value\n";
    const char *tempo = "twarp: t has non-positive tempo\n";
    struct Case {
        const char *text, *message;
    } cases[] = {
        {"t 0 60 4", beat},   {"t 0 60 4 120 2 60", beat}, {"t 1 60", beat},
        {"t 0", beat},        {"t 0 -1", tempo},           {"t 0 60 4 0", tempo},
        {"t 0 60", ""},       // identity: nothing to warp
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        messages.clear();
        EXPECT_EQ(realtset(q, section({c.text})), 0);
        EXPECT_EQ(messages, c.message);
        EXPECT_EQ(realt(q, 3.0f), 3.0f);
    }
    std::string many = "t 0 60";
    for (int i = 1; i <= 98; i++)
        many += " " + std::to_string(i) + " 60";
    EXPECT_EQ(realtset(q, section({many})), 1);  // 99 segments fit
    messages.clear();
    EXPECT_EQ(realtset(q, section({many + " 99 60"})), 0);
    EXPECT_EQ(messages, "twarp: t segments exceed twarp array\n");
}

TEST_F(TwarpTest, WarpsEveryKindOfStatement)
{
    section({"i 1 4 2", "i 2 4 -2", "a 0 0 2", "f 1 2 16 10 1", "q 1 4 0", "t 0 120",
             "t 0 30", "s 8"});
    twarp(q);
    std::vector<std::pair<float, float>> expect = {{2, 1}, {2, -1}, {0, 1}, {1, 16},
                                                   {2, 0}, {0, 0},  {0, 0}, {4, 0}};
    int i = 0;
    for (SortBlock *b = state()->firstSortBlock; b; b = b->next, i++) {
        SCOPED_TRACE(sortblock_text(b));
        EXPECT_FLOAT_EQ(b->warpedP2, expect[i].first);
        EXPECT_FLOAT_EQ(b->warpedP3, expect[i].second);
    }
    // The first tempo statement becomes the section's "w" line; a second
    // one is not applied and stays a "t".
    EXPECT_EQ(order()[5], "w 0 120");
    EXPECT_EQ(order()[6], "t 0 30");
    EXPECT_EQ(state()->firstSortBlock->p2, 4.0f);  // the beats are kept

    // A faulty tempo statement still becomes "w"; the times stay beats.
    section({"i 1 4 2", "t 0 -5"});
    twarp(q);
    EXPECT_EQ(order()[1], "w 0 -5");
    EXPECT_EQ(state()->firstSortBlock->warpedP2, 4.0f);
}

}  // namespace
