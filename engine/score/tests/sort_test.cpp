// Section sort: precedence classes, tie-breaks, the closing statement, and
// smoothsort against a reference sort of the same order.
#include "engine/score/tests/scsort_fixture.h"

#include <algorithm>
#include <random>

namespace {

using SortTest = ScoreEngine;

TEST_F(SortTest, EqualTimesFollowPrecedenceAndTieBreaks)
{
    section({"a 0 1", "i 2 0 1", "i 1 0 3", "i 1 0 2", "f 1 0 16 10 1", "i -1 0 1", "t 0 120",
             "q 1 0 0", "s"});
    sort(q);
    EXPECT_EQ(order(), (std::vector<std::string>{"t 0 120", "q 1 0 0", "i -1 0 1",
                                                 "f 1 0 16 10 1", "i 1 0 2", "i 1 0 3", "i 2 0 1",
                                                 "a 0 1", "s"}));
    EXPECT_EQ(state()->firstSortBlock->previous, nullptr);
    int n = 0;
    for (SortBlock *b = state()->firstSortBlock; b; b = b->next, n++) {
        if (b->next) {
            EXPECT_EQ(b->next->previous, b);
        }
    }
    EXPECT_EQ(n, 9);
}

TEST_F(SortTest, TimesOrderFirstAndTheSectionEndStaysLast)
{
    // Held notes (negative p3) come before others of the same instrument.
    section({"i 1 5 1", "i 1 2 1", "i 1 2 -1", "i 1 0 1", "s 3"});
    sort(q);
    EXPECT_EQ(order(), (std::vector<std::string>{"i 1 0 1", "i 1 2 -1", "i 1 2 1", "i 1 5 1",
                                                 "s 3"}));
    // Without a section end every block takes part.
    section({"i 1 3 1", "i 1 1 1", "i 1 2 1"});
    sort(q);
    EXPECT_EQ(order(), (std::vector<std::string>{"i 1 1 1", "i 1 2 1", "i 1 3 1"}));
}

TEST_F(SortTest, EqualKeysKeepLineOrderAndOneBlockKeepsNoLinks)
{
    section({"f 2 0 16 10 1", "f 1 0 16 10 1", "f 3 0 16 10 1"});
    sort(q);
    EXPECT_EQ(order(), (std::vector<std::string>{"f 2 0 16 10 1", "f 1 0 16 10 1",
                                                 "f 3 0 16 10 1"}));
    SortBlock *b = section({"i 1 0 1"});
    sort(q);
    EXPECT_EQ(state()->firstSortBlock, b);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->previous, nullptr);
}

TEST_F(SortTest, UnknownLetterIsReported)
{
    section({"i 1 1 1", "x 0 0"});
    sort(q);
    EXPECT_NE(messages.find("sort: illegal opcode x(78)\n"), std::string::npos);
}

// Many random sections, every key distinct through the line numbers: the
// result must be exactly the one order the predicate defines.
TEST_F(SortTest, SmoothsortAgreesWithReferenceSort)
{
    std::mt19937 rng(7);
    const char *letters = "iiiiifaq";
    for (int round = 0; round < 300; round++) {
        int n = 1 + static_cast<int>(rng() % 120);
        std::vector<std::string> lines;
        for (int i = 0; i < n; i++) {
            // At most one 'w': two of them have no order between them.
            char op = (i == n / 2 && rng() % 2) ? 'w' : letters[rng() % 8];
            int instr = static_cast<int>(rng() % 4) - 1;
            char buf[64];
            std::snprintf(buf, sizeof buf, "%c %d %d %d", op, instr, static_cast<int>(rng() % 5),
                          static_cast<int>(rng() % 3) - 1);
            lines.push_back(op == 'w' ? "w 0 60" : buf);
        }
        section(lines);
        std::vector<SortBlock *> expect;
        for (SortBlock *b = state()->firstSortBlock; b; b = b->next)
            expect.push_back(b);
        sort(q);
        // The reference: the predicate of the sort spelled out as a key.
        auto key = [](const SortBlock *b) {
            char c = sortblock_text(b)[0];
            return std::make_tuple(c == 'w' ? 0 : 1, b->warpedP2, b->precedence,
                                   c == 'i' ? b->instrumentNumber : 0,
                                   c == 'i' ? b->warpedP3 : 0.0f, b->lineNumber);
        };
        std::stable_sort(expect.begin(), expect.end(),
                         [&](SortBlock *x, SortBlock *y) { return key(x) < key(y); });
        std::vector<SortBlock *> got;
        for (SortBlock *b = state()->firstSortBlock; b; b = b->next)
            got.push_back(b);
        ASSERT_EQ(got, expect) << "round " << round << " n " << n;
    }
}

}  // namespace
