// Repeated sections, loops, named sections and skipping.
#include "engine/score/tests/sread_fixture.h"

namespace {

TEST_F(SreadTest, RepeatPlaysTheSectionWithItsCounter)
{
    // The counter X runs from 1 to 3, so $X-1 gives the start times 0, 1 and 2. The 'r' also
    // closes the section open before it, which is where the first "s" comes from.
    EXPECT_EQ("i 1 0 1; s  | i 2 0 1; s  | i 2 1 1; s  | i 2 2 1; s  | i 3 0 1; e ",
              texts("i 1 0 1\nr 3 X\ni 2 [$X-1] 1\ns\ni 3 0 1\ne\n"));
    EXPECT_EQ(0, result);
    EXPECT_TRUE(said("Repeats=3"));
    EXPECT_TRUE(said("Repeat section (2)"));
    EXPECT_TRUE(said("Loop terminated"));
    // the counter is gone afterwards
    texts("r 2 X\ni 1 0 1\ns\ni 1 0 $X\n");
    EXPECT_TRUE(said("Undefined macro: 'X'"));
}

// An 'r' with nothing before it still yields a section holding just "s", so the expected texts
// begin with one and the passes follow it.
TEST_F(SreadTest, RepeatEndsAtEveryKindOfSectionEnd)
{
    // 'r' and the end of the input end a pass as 's' does
    EXPECT_EQ("s  | i 1 0 1; s  | i 1 0 1; s  | i 2 0 1; s  | i 2 0 1; s  | i 2 0 1; e ",
              texts("r 2\ni 1 0 1\nr 3\ni 2 0 1\n"));
    EXPECT_EQ(0, result);
    // An 'e' inside the repeat ends the first pass as "s" and shows as "e" only after the last.
    EXPECT_EQ("s  | i 1 0 1; s  | i 1 0 1; e ", texts("r 2\ni 1 0 1\ne\n"));
    // clock base, warp factor and previous start restart with every pass
    auto s = run("r 2\nb 5\nv 2\ni 1 1 1\n");
    // Index 0 is the section closed by 'r' itself; the two passes are at 1 and 2. Their start time
    // is 1 * 2 + 5 = 7.
    ASSERT_EQ(3u, s.size());
    EXPECT_FLOAT_EQ(7.0f, s[1][0].p2);
    EXPECT_FLOAT_EQ(7.0f, s[2][0].p2);
}

TEST_F(SreadTest, LoopsRepeatWithinTheSection)
{
    // Loop counters start at 0, unlike the counter of 'r', and all passes stay in one section.
    EXPECT_EQ("i 1 0 1; i 1 1 1; i 1 2 1; i 1 3 1; i 2 0 1",
              texts("{ 4 I\ni 1 $I 1\n}\ni 2 0 1\n"));
    EXPECT_EQ(0, result);
    // The inner loop starts again for each outer pass: A stays at 0 while B runs through 0, 1 and
    // 2, then A becomes 1.
    EXPECT_EQ("i 1 0 0; i 1 0 1; i 1 0 2; i 1 1 0; i 1 1 1; i 1 1 2",
              texts("{ 2 A\n{ 3 B\ni 1 $A $B\n}\n}\n"));
    EXPECT_TRUE(said("External LOOP=2 Level:1"));
    EXPECT_TRUE(said("   Nested LOOP=3 Level:2"));
    EXPECT_TRUE(said(" External LOOP section (1) Level:1"));
    EXPECT_TRUE(said("External LOOP terminated, level:1"));
    // a stray '}' does nothing
    EXPECT_EQ("i 1 0 1", texts("}\ni 1 0 1\n"));
    EXPECT_EQ(0, result);
}

TEST_F(SreadTest, LoopAndRepeatLimits)
{
    std::string deep;
    for (int i = 0; i < 40; i++)
        deep += "{ 2 L" + std::to_string(i) + "\n";
    texts(deep + "i 1 0 1\n");
    EXPECT_TRUE(said("score error:  Loops are nested too deeply"));

    // A count must be a positive whole number that fits and has nothing stuck to it. The last case
    // has a valid count but a counter name of 40 characters.
    const struct {
        const char *score;
        const char *message;
    } cases[] = {
        {"r 0\n", "r: invalid repeat count"},
        {"r 3x\n", "r: invalid repeat count"},
        {"r\n", "r: invalid repeat count"},
        {"r 99999999999\n", "r: invalid repeat count"},
        {"{ -1 I\n}\n", "{: invalid repeat count"},
        {"{ 2 I234567890123456789012345678901234567890\n}\n", "Name too long"},
    };
    for (const auto &c : cases) {
        texts(c.score);
        EXPECT_NE(0, result) << c.score;
        EXPECT_TRUE(said(c.message)) << c.score << "\n" << messages;
    }
}

TEST_F(SreadTest, NamedSectionsReplay)
{
    // The replay adds the marked statements to the section already open, so "i 3 0 1" comes before
    // them, and it includes the "s" that ended the marked section.
    EXPECT_EQ("i 1 0 1; i 2 0 1; s  | i 3 0 1; i 1 0 1; i 2 0 1; s  | i 4 0 1",
              texts("m A\ni 1 0 1\ni 2 0 1\ns\ni 3 0 1\nn A\ni 4 0 1\n"));
    EXPECT_EQ(0, result);
    EXPECT_TRUE(said("Named section >>>A<<<"));
    EXPECT_TRUE(said("Duplicate 0: A ("));
    // a mark may be moved
    EXPECT_EQ("i 1 0 1; s  | i 2 0 1; s  | i 2 0 1; s ",
              texts("m A\ni 1 0 1\ns\nm A\ni 2 0 1\ns\nn A\n"));

    // An unknown name is only reported, and reading goes on with the next statement.
    EXPECT_EQ("i 1 0 1", texts("n B\ni 1 0 1\n"));
    EXPECT_TRUE(said("sread: Name B not found"));
}

TEST_F(SreadTest, NamedSectionLimits)
{
    // a section that replays itself could never end
    texts("m A\ni 1 0 1\nn A\ns\n");
    EXPECT_NE(0, result);
    EXPECT_TRUE(said("Named section A replayed inside itself"));

    // The 31 names are all different, one more than can be held.
    std::string many;
    for (int i = 0; i < 31; i++)
        many += "m M" + std::to_string(i) + "\ni 1 0 1\n";
    texts(many);
    EXPECT_NE(0, result);
    EXPECT_TRUE(said("Too many named sections (at most 30)"));
    std::string enough;
    for (int i = 0; i < 30; i++)
        enough += "m M" + std::to_string(i) + "\n";
    // All 30 places are taken, yet marking M0 again succeeds because a known name needs no new
    // place.
    texts(enough + "m M0\ni 1 0 1\n");
    EXPECT_EQ(0, result);
}

TEST_F(SreadTest, SkipLeavesNothingUpToTheNextSectionStatement)
{
    // The skip drops notes and tables alike but keeps the 's' that ends it. In the next two scores
    // 'm' and the end of the input end it.
    EXPECT_EQ("i 1 0 1; s  | i 3 0 1", texts("i 1 0 1\nx\ni 2 0 1\nf 1 0 8 10 1\ns\ni 3 0 1\n"));
    EXPECT_EQ("i 3 0 1", texts("x\ni 2 0 1\nm A\ni 3 0 1\n"));
    EXPECT_EQ("i 1 0 1", texts("i 1 0 1\nx\ni 2 0 1\n"));
    EXPECT_EQ(0, result);
}

TEST_F(SreadTest, StateStatementsAtTheEndLeaveNoBlock)
{
    // Each score ends in a statement that only changes the state of the reader, even a loop left
    // open. The size checks are ASSERTs because the lines after them index into the result.
    for (const char *score : {"i 1 0 1\nb 4\n", "i 1 0 1\nm A\n", "i 1 0 1\n{ 2 I\n", "i 1 0 1\nx\n"}) {
        auto s = run(score);
        ASSERT_EQ(1u, s.size()) << score;
        ASSERT_EQ(1u, s[0].size()) << score;
        EXPECT_EQ("i 1 0 1", s[0][0].text) << score;
    }
}

}  // namespace
