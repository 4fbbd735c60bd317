// The sort driver end to end: small scores against their exact sorted-score
// text, reading that text back, and a fatal score error.
#include "engine/score/tests/scsort_fixture.h"

namespace {

class ScsortTest : public ScoreEngine {
protected:
    // Sorts a score as the compile driver does; the result code of the
    // API entry, and the text in `sorted`.
    int sortScore(const std::string &score)
    {
        corfile_rm(&state()->scoreText);
        state()->scoreText = corfile_create_r(score.c_str());
        int r = quarel::apiGuard(q, [&] {
            scsortstr(q);
            return 0;
        });
        sorted = state()->sortedScoreText ? corfile_body(state()->sortedScoreText) : "";
        return r;
    }
    std::string sorted;
};

TEST_F(ScsortTest, ScoresAsSortedScoreText)
{
    struct Case {
        const char *score, *text;
    } cases[] = {
        {"", "f0 800000000000.0\ne\n"},
        {"; only a comment\n", "f0 800000000000.0\ne\n"},
        {"i 1 0 2 440\n", "w 0 60\ni 1 0.000000 0.000000 2.000000 2.000000 440\ne\n"},
        {"i 2 0 1\ni 1 0 1\nf 1 0 4096 10 1\ne\n",
         "w 0 60\nf 1 0.000000 0.000000 4096 4096 10 1\n"
         "i 1 0.000000 0.000000 1.000000 1.000000\ni 2 0.000000 0.000000 1.000000 1.000000\n"
         "e\ne\n"},
        {"t 0 120\ni 1 4 2 +440\ns\ni 1 0 1\n",
         "w 0 120\ni 1 4.000000 2.000000 2.000000 1.000000 440\ns\n"
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000\ne\n"},
        {"t 0 60 4 120\ni 1 6 -1\n",
         "w 0 60 4 120\ni 1 6.000000 4.000000 -1.000000 -0.500000\ne\n"},
        {"i 1 0 1 440\ni 1 2\ni 1 + 1 <\ni 1 4 1 100\n",
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 440\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 440\n"
         "i 1 3.000000 3.000000 1.000000 1.000000 270.000000\n"
         "i 1 4.000000 4.000000 1.000000 1.000000 100\ne\n"},
        {"i 1 0 1 100\ni 1 1 1 (\ni 1 2 1 400\ns 5\n",
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 100\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 200.000000\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 400\n"
         "f 0 5.000000 5.000000\ns\ne\n"},
        {"i 1 0 1 \"a.wav\" 2\nq 1 0 1\na 0 1 2\n",
         "w 0 60\nq 1 0.000000 0.000000 1.000000 1.000000\n"
         "i 1 0.000000 0.000000 1.000000 1.000000 \"a.wav\" 2\n"
         "a 0 1.000000 1.000000 2.000000 2.000000\ne\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.score);
        messages.clear();
        ASSERT_EQ(sortScore(c.score), 0) << messages;
        EXPECT_EQ(sorted, c.text);
        EXPECT_EQ(messages, "");
        EXPECT_EQ(state()->scoreText, nullptr);  // released with the preprocessor
        EXPECT_EQ(corfile_tell(state()->sortedScoreText), 0);
    }
}

TEST_F(ScsortTest, SortedTextReadsBackAsEvents)
{
    ASSERT_EQ(sortScore("i \"lead\" 0 2 440\nf 1 0 16 10 1\ns\ni 3 1 1\n"), 0);
    EXPECT_NE(messages.find("instr lead not found, assuming insno = -1"), std::string::npos);
    auto *e = static_cast<EventBlock *>(std::calloc(1, sizeof(EventBlock)));
    std::string got;
    while (rdscor(q, e)) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%c%d:%g,%g,%g,%g,%g;", e->opcode, e->pfieldCount, e->p[1],
                      e->p2Unwarped, e->p[2], e->p3Unwarped, e->p[3]);
        got += buf;
        if (e->opcode == 'e')
            break;
    }
    // The name is a turn-off (-1), so it sorts before the table.
    EXPECT_EQ(got, "w2:0,60,60,0,0;i4:3.94547e+06,0,0,2,2;f5:1,0,0,16,16;s0:1,0,0,16,16;"
                   "w2:0,60,60,16,16;i3:3,1,1,1,1;e0:3,1,1,1,1;");
    EXPECT_STREQ(e->stringArgument, "lead");

    // A second tempo statement stays a "t" line and does not change how
    // the warped events behind it are read. (Nothing may stay before a
    // tempo statement, so of two the later one sorts first and applies.)
    ASSERT_EQ(sortScore("t 0 60\nt 0 120\ni 1 4 2 7\n"), 0);
    EXPECT_EQ(sorted, "w 0 120\nt 0 60\ni 1 4.000000 2.000000 2.000000 1.000000 7\ne\n");
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->opcode, 'i');
    EXPECT_EQ(e->pfieldCount, 4);
    EXPECT_EQ(e->p[2], 2.0f);
    EXPECT_EQ(e->p[3], 1.0f);
    EXPECT_EQ(e->p[4], 7.0f);
    std::free(e);
}

TEST_F(ScsortTest, FatalScoreErrorEndsTheSortAndANewOneStartsClean)
{
    EXPECT_EQ(sortScore("i 1 0 1\ni 1 1 [2-]\n"), QUAREL_ERROR);
    EXPECT_NE(messages.find("missing operand before closing bracket in []"), std::string::npos);
    ASSERT_EQ(sortScore("i 1 0 1\n"), 0);
    EXPECT_EQ(sorted, "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000\ne\n");
}

TEST_F(ScsortTest, ResetReleasesTheTexts)
{
    ASSERT_EQ(sortScore("i 1 0 1\n"), 0);
    q->engineOptions.playScore = state()->sortedScoreText;
    quarelReset(q);
    EXPECT_EQ(q->scoreState, nullptr);
    EXPECT_EQ(q->engineOptions.playScore, nullptr);
    ASSERT_EQ(sortScore("i 2 0 1\n"), 0);  // a fresh state after reset
    EXPECT_EQ(sorted, "w 0 60\ni 2 0.000000 0.000000 1.000000 1.000000\ne\n");
}

// The exported entry on stdio streams gives the same text.
TEST_F(ScsortTest, ScoreSortEntryWritesTheSortedText)
{
    const char score[] = "i 1 0 1 np4\ni 1 1 1 5\n";
    FILE *in = fmemopen(const_cast<char *>(score), sizeof score - 1, "r");
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    ASSERT_EQ(quarelScoreSort(q, in, out), 0);
    std::fclose(in);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, size), "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 5\n"
                                      "i 1 1.000000 1.000000 1.000000 1.000000 5\ne\n");
    std::free(buf);
}

}  // namespace

// Seeds of the score fuzzer: a quoted field that holds blanks, beside
// fields that look like references. The quoted field is one field, written
// whole, and a reference that finds no field is reported and zeroed.
TEST_F(ScsortTest, QuotedFieldsWithBlanksStayOneField)
{
    struct Case {
        const char *seed, *text, *message;
    } cases[] = {
        {"quoted_name_blanks_p.sco",
         "w 0 60\ni \"   p\"\ni 1 0.000000 0.000000 1.000000 1.000000\ne\n",
         "WARNING: instr    p not found, assuming insno = -1\n"},
        {"quoted_name_blanks_pp.sco",
         "w 0 60\ni \"   pp\"\ni 1 0.000000 0.000000 1.000000 1.000000\ne\n",
         "WARNING: instr    pp not found, assuming insno = -1\n"},
        {"quoted_name_blank_p.sco",
         "w 0 60\ni \" p\"\ni 1 0.000000 0.000000 1.000000 1.000000\ne\n",
         "WARNING: instr  p not found, assuming insno = -1\n"},
        {"quoted_name_blanks_np.sco",
         "w 0 60\ni \"  np\"\ni 1 0.000000 0.000000 1.000000 1.000000\ne\n",
         "WARNING: instr   np not found, assuming insno = -1\n"},
        {"quoted_name_blank_p5.sco",
         "w 0 60\ni \" p5\"\ni 1 0.000000 0.000000 1.000000 1.000000\ne\n",
         "WARNING: instr  p5 not found, assuming insno = -1\n"},
        {"quoted_mute_blanks_p.sco",
         "w 0 60\nq \"  p\"\ni 1 0.000000 0.000000 1.000000 1.000000\ne\n", ""},
        {"quoted_name_then_reference.sco",
         "w 0 60\ni \"a b\" 0.000000 0.000000 1.000000 1.000000 0\n"
         "i \"a b\" 1.000000 1.000000 1.000000 1.000000 5\ne\n",
         "WARNING: instr a b not found, assuming insno = -1\n"
         "WARNING: instr a b not found, assuming insno = -1\n"
         "swrite: output, sect1 line2 p4 makes illegal reference to pp4   Zero substituted\n"},
        {"quoted_field_then_reference.sco",
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 \"a  b\" 4 3\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 \"x y\" 3 4\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 \"x y\" 3 4\ne\n",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        std::string path = std::string(QUAREL_SOURCE_DIR) + "/tests/fuzz/corpus/score/" + c.seed;
        FILE *f = std::fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string score;
        for (int ch; (ch = std::fgetc(f)) != EOF;)
            score += static_cast<char>(ch);
        std::fclose(f);
        messages.clear();
        ASSERT_EQ(sortScore(score), 0) << messages;
        EXPECT_EQ(sorted, c.text);
        EXPECT_EQ(messages, c.message);
    }
}
