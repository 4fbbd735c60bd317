// Sorted-score reader: both line layouts, strings, comments, faults and the
// overflow array of long lines.
#include "engine/score/tests/scsort_fixture.h"

#include <memory>

namespace {

class RdscorTest : public ScoreEngine {
protected:
    void SetUp() override
    {
        ScoreEngine::SetUp();
        // The zeroed block gives the first read a defined start: no overflow array to release and
        // no string argument.
        e = static_cast<EventBlock *>(std::calloc(1, sizeof(EventBlock)));
    }
    void TearDown() override
    {
        // The overflow array is allocated apart from the event block and has to go first, while
        // its pointer can still be read.
        std::free(e->overflow);
        std::free(e);
        ScoreEngine::TearDown();
    }
    // Replaces the text that rdscor reads and starts it from the beginning. The old text is
    // released first, so a test can call this repeatedly, also when there is no text yet.
    void text(const std::string &t)
    {
        corfile_rm(&state()->sortedScoreText);
        state()->sortedScoreText = corfile_create_r(t.c_str());
    }
    EventBlock *e = nullptr;
};

TEST_F(RdscorTest, SectionsSwitchBetweenLayouts)
{
    // After a "w" line, p2 and p3 appear twice, unwarped and then warped. "i 1 0 0 2 2 440"
    // therefore has six numbers but four p-fields, and 440 is p4.
    text("w 0 60\n"
         "i 1 0.000000 0.000000 2.000000 2.000000 440\n"
         "f 1 0.000000 0.000000 4096 4096 10 1\n"
         "s\n"
         "i 2 3 1 9\n"
         "w 0 60\n"
         "i 3 1.000000 0.500000\n"
         "e\n");
    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->opcode, 'w');
    EXPECT_EQ(e->pfieldCount, 2);
    // The "w" line itself is read plainly: 0 is p1 and 60 is p2, not a pair of times.
    EXPECT_EQ(e->p[1], 0.0f);
    EXPECT_EQ(e->p[2], 60.0f);

    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->opcode, 'i');
    EXPECT_EQ(e->pfieldCount, 4);
    EXPECT_EQ(e->p[1], 1.0f);
    EXPECT_EQ(e->p2Unwarped, 0.0f);
    EXPECT_EQ(e->p[2], 0.0f);
    EXPECT_EQ(e->p3Unwarped, 2.0f);
    EXPECT_EQ(e->p[3], 2.0f);
    EXPECT_EQ(e->p[4], 440.0f);
    EXPECT_EQ(e->overflow, nullptr);

    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->opcode, 'f');
    EXPECT_EQ(e->pfieldCount, 5);
    EXPECT_EQ(e->p[3], 4096.0f);
    EXPECT_EQ(e->p[4], 10.0f);
    EXPECT_EQ(e->p[5], 1.0f);

    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->opcode, 's');
    EXPECT_EQ(e->pfieldCount, 0);

    // After "s" the plain layout holds until the next "w" line.
    ASSERT_EQ(rdscor(q, e), 1);
    // In the plain layout four numbers are four fields, and the single time 3 goes into both forms
    // of p2.
    EXPECT_EQ(e->pfieldCount, 4);
    EXPECT_EQ(e->p[2], 3.0f);
    EXPECT_EQ(e->p2Unwarped, 3.0f);
    EXPECT_EQ(e->p[4], 9.0f);

    // Steps over the "w" line, which turns the warped layout on again.
    ASSERT_EQ(rdscor(q, e), 1);
    ASSERT_EQ(rdscor(q, e), 1);  // only p1 and p2 in the warped layout
    EXPECT_EQ(e->pfieldCount, 2);
    EXPECT_EQ(e->p2Unwarped, 1.0f);
    EXPECT_EQ(e->p[2], 0.5f);

    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->opcode, 'e');
    EXPECT_EQ(e->pfieldCount, 0);
    // The end of the text gives 0, and asking again still gives 0.
    EXPECT_EQ(rdscor(q, e), 0);
    EXPECT_EQ(rdscor(q, e), 0);
    EXPECT_EQ(messages, "");
}

TEST_F(RdscorTest, StringsCommentsAndBlankLines)
{
    // Blank lines and comments produce no event, and a comment may follow the fields. In "f0" the
    // number follows the letter without a blank.
    text("\n  \t; a comment line\n"
         "w 0 60 ; tempo\n"
         "i \"piano\" 0.000000 0.000000 1.000000 1.000000 \"a \\\"q\\\" b\" \"two\" 5\n"
         "s\nf0 800000000000.0\n");
    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->pfieldCount, 2);
    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->pfieldCount, 6);
    // A string field holds a marker number instead of text. The first string goes to
    // stringArgument; the later ones have markers of their own, and the second string is found at
    // index 0 of extraStrings, with the escaped quotes resolved.
    EXPECT_EQ(e->p[1], static_cast<float>(STRING_ARG_MARKER));
    ASSERT_NE(e->stringArgument, nullptr);
    EXPECT_STREQ(e->stringArgument, "piano");
    EXPECT_EQ(e->p[4], static_cast<float>(STRING_ARG_MARKER_2));
    EXPECT_EQ(e->p[5], static_cast<float>(STRING_ARG_MARKER_3));
    EXPECT_EQ(e->p[6], 5.0f);
    EXPECT_STREQ(state()->extraStrings[0], "a \"q\" b");

    // A line without a string leaves the string argument as it was.
    ASSERT_EQ(rdscor(q, e), 1);
    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->opcode, 'f');
    EXPECT_EQ(e->pfieldCount, 2);
    EXPECT_EQ(e->p[1], 0.0f);
    EXPECT_EQ(e->p[2], 800000000000.0f);
    EXPECT_STREQ(e->stringArgument, "piano");
    EXPECT_EQ(messages, "");
}

TEST_F(RdscorTest, FaultsAreReportedAndTheEventKept)
{
    // Reading stops at "x3": p1, the two pairs and the 2 make four p-fields, which are kept. The
    // message gives the character code in hexadecimal and quotes the rest of the line, and the
    // next call starts on the next line.
    text("w 0 60\ni 1 0 0 1 1 2 x3 4\ni 2 0 0 1 1\n");
    rdscor(q, e);
    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->pfieldCount, 4);
    EXPECT_EQ(e->p[4], 2.0f);
    EXPECT_EQ(messages,
              "ERROR: illegal character x(78) in scoreline: x3 4\n\tremainder of line flushed\n");
    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->p[1], 2.0f);
}

TEST_F(RdscorTest, LongStringsAreCutAndUnclosedOnesEndWithTheText)
{
    // Of the 300 characters 199 are kept. The rest is skipped up to the closing quote, so p3 is
    // still read correctly. A string without a closing quote takes in everything to the end of the
    // text, here " 0 0" too.
    std::string longName(300, 'n');
    text("w 0 60\ni \"" + longName + "\" 0 0 1 1\ni \"open 0 0");
    rdscor(q, e);
    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(std::string(e->stringArgument), longName.substr(0, 199));
    EXPECT_EQ(e->p[3], 1.0f);
    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_STREQ(e->stringArgument, "open 0 0");
    EXPECT_EQ(rdscor(q, e), 0);
}

TEST_F(RdscorTest, NotesBecomeEmptyTablesWhileTheScoreIsNotPending)
{
    // With this flag at 0 a note comes back as table 0 with two p-fields, and its instrument name
    // is dropped.
    q->scorePending = 0;
    text("w 0 60\ni \"x\" 1 1 2 2 440\n");
    rdscor(q, e);
    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->opcode, 'f');
    EXPECT_EQ(e->p[1], 0.0f);
    EXPECT_EQ(e->pfieldCount, 2);
    EXPECT_EQ(e->stringArgument, nullptr);
}

TEST_F(RdscorTest, MissingOrEmptyTextGivesTheHoldingTable)
{
    // The first round has no text at all, the second an empty one. Both must give one event, table
    // 0 at 2147483648 (2 to the 31st), together with the message.
    for (bool present : {false, true}) {
        corfile_rm(&state()->sortedScoreText);
        if (present)
            text("");
        messages.clear();
        ASSERT_EQ(rdscor(q, e), 1);
        EXPECT_EQ(e->opcode, 'f');
        EXPECT_EQ(e->p[1], 0.0f);
        EXPECT_EQ(e->p[2], 2147483648.0f);
        EXPECT_EQ(e->p2Unwarped, 2147483648.0f);
        EXPECT_EQ(e->pfieldCount, 2);
        EXPECT_EQ(messages, "THIS SHOULD NOT HAPPEN\n");
    }
}

// Warped lines of many p-fields spill into the overflow array, which
// grows as often as needed; plain lines stop at the last slot.
TEST_F(RdscorTest, OverflowArrayOfLongLines)
{
    // Builds a note in the warped layout with n p-fields. From p4 on each value equals its own
    // field number, so a misplaced field shows at once.
    auto line = [](int n) {
        std::string s = "i 1 0 0 1 1";
        for (int i = 4; i <= n; i++)
            s += " " + std::to_string(i);
        return s + "\n";
    };
    // Element 0 of the array is the field count minus PMAX plus 1, and the values follow from
    // element 1. With PMAX at 1998, 2000 fields give 3, with 1999 and 2000 behind it; exactly 1998
    // fields give 1 and no values. The -1 stands for no array.
    struct Case {
        int fields, element0;
    } cases[] = {{1997, -1}, {1998, 1}, {2000, 3}, {4000, 2003}, {6000, 4003}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        text("w 0 60\n" + line(c.fields) + "i 9 0 0 1 1\n");
        rdscor(q, e);
        ASSERT_EQ(rdscor(q, e), 1);
        EXPECT_EQ(e->pfieldCount, c.fields);
        // A long line fills the p array up to its last slot before anything goes to the overflow
        // array.
        EXPECT_EQ(e->p[c.fields < PMAX ? c.fields : PMAX],
                  static_cast<float>(c.fields < PMAX ? c.fields : PMAX));
        if (c.element0 < 0) {
            EXPECT_EQ(e->overflow, nullptr);
        } else {
            ASSERT_NE(e->overflow, nullptr);
            EXPECT_EQ(e->overflow[0], static_cast<float>(c.element0));
            for (int k = 1; k < c.element0; k++)
                ASSERT_EQ(e->overflow[k], static_cast<float>(PMAX + k));
        }
        // The next line releases the array.
        ASSERT_EQ(rdscor(q, e), 1);
        EXPECT_EQ(e->overflow, nullptr);
        EXPECT_EQ(e->p[1], 9.0f);
    }
    EXPECT_EQ(messages, "");

    // The leading fields of a long line may hold any value, huge ones too.
    for (const char *lead : {"1e30 -1e30 -1e30 1e39 1e39 -1e39", "-3e9 0 0 4e9 4e9 1e38"}) {
        SCOPED_TRACE(lead);
        std::string s = std::string("i ") + lead;
        for (int i = 5; i <= 2100; i++)
            s += " " + std::to_string(i);
        text("w 0 60\n" + s + "\n");
        rdscor(q, e);
        ASSERT_EQ(rdscor(q, e), 1);
        EXPECT_EQ(e->pfieldCount, 2100);
        EXPECT_EQ(e->overflow[2100 - PMAX], 2100.0f);
    }
    EXPECT_EQ(messages, "");

    // The "s" selects the plain layout, where 2001 fields do not spill over. The first 1998 are
    // kept, the message quotes the other three, and the following line is read normally.
    std::string plain = "s\ni";
    for (int i = 1; i <= 2001; i++)
        plain += " " + std::to_string(i);
    text(plain + "\ni 7\n");
    rdscor(q, e);
    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->pfieldCount, PMAX);
    EXPECT_EQ(e->p[PMAX], static_cast<float>(PMAX));
    EXPECT_EQ(messages, "ERROR: too many pfields:  1999 2000 2001\n\tremainder of line flushed\n");
    ASSERT_EQ(rdscor(q, e), 1);
    EXPECT_EQ(e->p[1], 7.0f);
}

}  // namespace
