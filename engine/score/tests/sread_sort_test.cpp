// The preprocessor's statements through sort, tempo warp and writer.
#include "engine/score/tests/sread_fixture.h"

namespace {

// Feeds whole scores to scsortstr and checks sorted text, reports and result code together. Each
// test goes through sorted(), which swaps in a new score, sorts it under the API guard and leaves
// the outcome in result and messages; a further call overwrites both, so they must be checked
// first.
class SreadSortTest : public SreadTest {
protected:
    std::string sorted(const std::string &score)
    {
        messages.clear();
        ScoreState *ss = score_state(q);
        corfile_rm(&ss->scoreText);
        ss->scoreText = corfile_create_r(score.c_str());
        result = quarel::apiGuard(q, [&] {
            scsortstr(q);
            return 0;
        });
        // Without sorted text this yields an empty string, since a std::string cannot be built
        // from a null pointer.
        return ss->sortedScoreText ? corfile_body(ss->sortedScoreText) : "";
    }
};

TEST_F(SreadSortTest, NotationsReachTheSortedScore)
{
    // At tempo 120 a beat lasts 0.5 seconds, so the "+" note at beat 2 starts at 1.000000. The "<"
    // at beat 1 lies halfway between 100 and 300, giving 200.
    EXPECT_EQ("w 0 120\n"
              "i 1 0.000000 0.000000 2.000000 1.000000 440\n"
              "i 2 0.000000 0.000000 1.000000 0.500000 100\n"
              "i 2 1.000000 0.500000 1.000000 0.500000 200.000000\n"
              "i 1 2.000000 1.000000 1.000000 0.500000 440\n"
              "i 2 2.000000 1.000000 1.000000 0.500000 300\n"
              "e\n"
              "e\n",
              sorted("t 0 120\ni 1 0 2 440\ni 1 + 1\ni 2 0 1 100\ni 2 1 1 <\ni 2 2 1 [100*3]\ne\n"));
    EXPECT_EQ(0, result);
}

TEST_F(SreadSortTest, RepeatedSectionsAreWrittenOnePassEach)
{
    EXPECT_EQ("s\n"
              "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 1\ns\n"
              "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 2\ne\n"
              "e\n",
              sorted("r 2 X\ni 1 0 1 $X\n"));
    EXPECT_EQ(0, result);
}

TEST_F(SreadSortTest, ReferencesThatAnswerEachOtherEnd)
{
    // The first note's np4 leads to the second's pp4, which leads straight back, so neither finds
    // a number.
    std::string out = sorted("i 1 0 1 np4\ni 1 1 1 pp4\n");
    EXPECT_EQ(0, result);
    EXPECT_EQ("w 0 60\n"
              "i 1 0.000000 0.000000 1.000000 1.000000 0\n"
              "i 1 1.000000 1.000000 1.000000 1.000000 0\n"
              "e\n",
              out);
    EXPECT_TRUE(said("makes illegal reference to"));
}

TEST_F(SreadSortTest, FatalScoreErrorEndsTheSort)
{
    // Only the result and the reports matter here, so the returned text is dropped.
    sorted("i 1 0 1\ns\ni 1 0 $NOPE\n");
    EXPECT_LT(result, 0);
    EXPECT_TRUE(said("score error:  Undefined macro: 'NOPE'"));
    EXPECT_TRUE(said("  section 2:  at position "));
    // the engine can sort again afterwards
    EXPECT_EQ("w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000\ne\n", sorted("i 1 0 1\n"));
    EXPECT_EQ(0, result);
}

}  // namespace
