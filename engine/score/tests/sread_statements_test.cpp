// Statements and p-fields: carry, relative starts, "!", strings, clock base
// and warp factor, warped input, section ends, comments and warnings.
#include "engine/score/tests/sread_fixture.h"

#include "engine/core/names.h"

#include <cmath>

namespace {

struct TextCase {
    const char *score;
    const char *expected;  // statement texts, sections separated by " | "
};

TEST_F(SreadTest, StatementTexts)
{
    const TextCase cases[] = {
        // carry of p1 to p3, "+" start, implicit carry of the missing fields
        {"i 1 0 1 440\ni 1 . 2\ni 1 + 1\n", "i 1 0 1 440; i 1 0 2 440; i 1 + 1 440"},
        {"i 1 0 1 440\ni 2 0 1\ni 1 2\n", "i 1 0 1 440; i 2 0 1; i 1 2 1 440"},
        {"i 1 0 1 440\ni\n", "i 1 0 1 440; i 1 0 1 440"},
        // a lone "!" drops the rest of the line and the implicit carry
        {"i 1 0 1 440 550\ni 1 2 1 ! 7\n", "i 1 0 1 440 550; i 1 2 1"},
        // p-fields go on over line ends and comments
        {"i 1 0 ; start\n 1 440\ni 1 /* two\n lines */ 1 2\n", "i 1 0 1 440; i 1 1 2 440"},
        {"i 1 0 \\\n 1 440\n", "i 1 0 1 440"},
        {"c a comment line\ni 1 0 1\n", "i 1 0 1"},
        // strings, numbers kept as written, ramp and reference symbols
        {"i \"lead\" 0 1 \"a b\" +2 4.4e2 < np4 pp5 ~\n",
         "i \"lead\" 0 1 \"a b\" +2 4.4e2 < np4 pp5 ~"},
        {"f 1 0 4096 10 1 .5\nq 3 1 0\na 0 2 3\n", "f 1 0 4096 10 1 .5; q 3 1 0; a 0 2 3"},
        {"t 0 60 4 120\nw 0 60\n", "t 0 60 4 120; w 0 60"},
        // the section ends keep the rest of their line
        {"i 1 0 1\ns 4 ; x\ni 1 0 1\ne\n", "i 1 0 1; s  4 ; x | i 1 0 1; e "},
        // CR LF and lone CR line ends
        {"i 1 0 1\r\ni 1 1 1\ri 1 2 1\n", "i 1 0 1; i 1 1 1; i 1 2 1"},
        // b, v, m, n, { and } leave no statement of their own
        {"b 2\nv 1\ni 1 0 1\n", "i 1 0 1"},
        // the last line need not end in a newline
        {"i 1 0 1", "i 1 0 1"},
        {"", ""},
        {"; only a comment\n", ""},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(c.expected, texts(c.score)) << c.score;
        EXPECT_EQ(0, result) << c.score;
    }
}

TEST_F(SreadTest, StartDurationAndInstrumentValues)
{
    auto s = run("i 1 0 2 440\ni 1 + 1\ni 1 ^+0.5 1\ni 1 ^-1 1\ni 1 ^2 1\ni 2 0 1\ni 1 . .\n"
                 "i 1.9 0 1\ni -3 0 1\nf 1 0 1024 10 1\n");
    ASSERT_EQ(1u, s.size());
    const SreadSection &b = s[0];
    ASSERT_EQ(10u, b.size());
    EXPECT_EQ(1, b[0].instrument);
    EXPECT_EQ(4, b[0].count);
    EXPECT_FLOAT_EQ(2.0f, b[1].p2);     // 0 + |2|
    EXPECT_FLOAT_EQ(2.5f, b[2].p2);     // previous start + 0.5
    EXPECT_FLOAT_EQ(1.5f, b[3].p2);
    EXPECT_FLOAT_EQ(3.5f, b[4].p2);
    EXPECT_FLOAT_EQ(3.5f, b[6].p2);     // carried from the latest instrument 1 note
    EXPECT_FLOAT_EQ(1.0f, b[6].p3);
    EXPECT_EQ(4, b[6].count);           // p4 carried too
    EXPECT_EQ(b[4].line, b[6].line);    // carried statements take the source's line
    EXPECT_EQ(1, b[7].instrument);      // truncated
    EXPECT_EQ(-3, b[8].instrument);
    EXPECT_EQ(0, b[9].instrument);
    EXPECT_FLOAT_EQ(1024.0f, b[9].p3);
    for (const SreadStatement &x : b) {
        EXPECT_FLOAT_EQ(x.p2, x.warpedP2) << x.text;
        EXPECT_FLOAT_EQ(x.p3, x.warpedP3) << x.text;
    }
    EXPECT_EQ(0, result);
}

TEST_F(SreadTest, ClockBaseAndWarpFactorLastUntilSectionEnd)
{
    auto s = run("b 10\ni 1 2 1\nv 2\ni 1 2 1\nf 1 2 3\ne\ni 1 2 1\ns\ni 1 2 1\n");
    ASSERT_EQ(3u, s.size());
    EXPECT_FLOAT_EQ(12.0f, s[0][0].p2);
    EXPECT_FLOAT_EQ(14.0f, s[0][1].p2);  // 10 + 2 x 2
    EXPECT_FLOAT_EQ(2.0f, s[0][1].p3);   // note durations are warped
    EXPECT_FLOAT_EQ(3.0f, s[0][2].p3);   // table sizes are not
    EXPECT_FLOAT_EQ(14.0f, s[1][0].p2);  // 'e' keeps both
    EXPECT_FLOAT_EQ(2.0f, s[2][0].p2);   // 's' resets them
    EXPECT_TRUE(said("Clockbase = 10.000000"));
    EXPECT_TRUE(said("Warp_factor = 2.000000"));
}

TEST_F(SreadTest, WarpedInputTakesTheSecondTimes)
{
    auto s = run("w 0 120\ni 1 4 2 2 1 440\nf 1 0 0 16 16 10 1\n");
    ASSERT_EQ(1u, s.size());
    ASSERT_EQ(3u, s[0].size());
    EXPECT_EQ("i 1 4 2 440", s[0][1].text);
    EXPECT_FLOAT_EQ(4.0f, s[0][1].p2);
    EXPECT_FLOAT_EQ(2.0f, s[0][1].warpedP2);
    EXPECT_FLOAT_EQ(2.0f, s[0][1].p3);
    EXPECT_FLOAT_EQ(1.0f, s[0][1].warpedP3);
    EXPECT_EQ("f 1 0 16 10 1", s[0][2].text);
    EXPECT_FLOAT_EQ(16.0f, s[0][2].warpedP3);
}

TEST_F(SreadTest, SectionEndTimes)
{
    auto s = run("i 1 0 1\ns 8\ni 1 0 1\ns x\ni 1 0 1\ne 2.5\n");
    ASSERT_EQ(3u, s.size());
    EXPECT_EQ(1, s[0][1].count);
    EXPECT_FLOAT_EQ(8.0f, s[0][1].p2);
    EXPECT_FLOAT_EQ(8.0f, s[0][1].warpedP2);
    EXPECT_EQ(0, s[1][1].count);
    EXPECT_FLOAT_EQ(0.0f, s[1][1].p2);
    EXPECT_FLOAT_EQ(2.5f, s[2][1].p1);
}

TEST_F(SreadTest, NamedInstruments)
{
    ASSERT_EQ(1, named_instr_alloc(q, "lead", nullptr, -1));
    named_instr_assign_numbers(q);
    int lead = named_instr_find(q, "lead");
    ASSERT_GT(lead, 0);
    auto s = run("i \"lead\" 0 1 3\ni \"lead\" 1\ni \"flute\" 0 1\n");
    ASSERT_EQ(3u, s[0].size());
    EXPECT_EQ(lead, s[0][0].instrument);
    EXPECT_FLOAT_EQ(static_cast<float>(STRING_ARG_MARKER), s[0][0].p1);
    EXPECT_EQ("i \"lead\" 1 1 3", s[0][1].text);  // carry finds the named instrument
    EXPECT_EQ(-1, s[0][2].instrument);
    EXPECT_TRUE(said("WARNING: instr flute not found, assuming insno = -1"));
}

struct WarningCase {
    const char *score;
    const char *message;
    const char *expected;
};

TEST_F(SreadTest, WarningsKeepReading)
{
    const WarningCase cases[] = {
        {"y 1 2\ni 1 0 1\n", "sread: illegal opcode y", "i 1 0 1"},
        {"i 1 0 1 i 2 0 1\ni 3 0 1\n", "sread: unexpected char i", "i 1 0 1; i 3 0 1"},
        {"i 1 \"x\" 1\ni 2 0 1\n", "sread: illegally placed string", "i 1; i 2 0 1"},
        {"f \"t\" 0 8 10 1\n", "sread: illegally placed string", "f"},
        {"i 1 0 1 \"open\ni 2 0 1\n", "sread: unmatched quote", "i 1 0 1; i 2 0 1"},
        {"i 1 1.5e 1\n", "sread: illegal number format:  1.5e   zero substituted.", "i 1 0000 1"},
        {"f . 0 8 10 1\n", "sread: illegal use of carry,   0 substituted\nf .<=", "f 0 0 8 10 1"},
        {"i 1 0 1\ni 1 0 1 2 .\n", "illegal use of carry", "i 1 0 1; i 1 0 1 2 0"},
        {"i 1 ^+1 1\n", "sread: No previous event for ^", "i 1 ^+1 1"},
        {"i 1 0 1\ni 1 ^ 1\n", "illegal space following ^, zero substituted", "i 1 0 1; i 1 ^ 1"},
        {"i 1 0 ! 2\ni 2 0 1\n", "sread: ! invalid in p1, p2, or p3", "i 1 0; i 2 0 1"},
        {"i 1 0 1 !x\ni 2 0 1\n", "sread: illegal character after !: 'x'", "i 1 0 1; i 2 0 1"},
        {"f 1 0 8 ! 10 1\n", "sread: ignoring '!' in 'f' event", "f 1 0 8 10 1"},
        {"#frob\ni 1 0 1\n", "sread: unknown # option", "i 1 0 1"},
        {"\\ x\ni 1 0 1\n", "Improper \\", "i 1 0 1"},
    };
    for (const WarningCase &c : cases) {
        EXPECT_EQ(c.expected, texts(c.score)) << c.score;
        EXPECT_TRUE(said(c.message)) << c.score << "\n" << messages;
        if (std::string(c.message).rfind("sread", 0) == 0) {
            EXPECT_TRUE(said("  section 1:  at position ")) << c.score;
        }
        EXPECT_EQ(0, result) << c.score;
    }
}

// A statement's field count is 16 bits: past it the rest of the statement
// goes with a warning, the count stays whole, and the next line reads on.
TEST_F(SreadTest, FieldsPastTheCountAreDropped)
{
    const struct {
        const char *letter;
        int fields;
    } cases[] = {{"i 1 0 1", 3}, {"t 0 60", 2}};
    for (const auto &[letter, fields] : cases) {
        std::string score = letter;
        for (int i = 0; i < 40000; i++)
            score += " 7";
        score += "\ni 2 0 1\n";
        std::vector<SreadSection> sections = run(score);
        ASSERT_EQ(sections.size(), 1u) << letter;
        ASSERT_EQ(sections[0].size(), 2u) << letter;
        EXPECT_EQ(sections[0][0].count, 32767) << letter;
        EXPECT_EQ(sections[0][0].text.size(), std::string(letter).size() + 2 * (32767 - fields))
            << letter;
        EXPECT_EQ(sections[0][1].text, "i 2 0 1") << letter;
        EXPECT_TRUE(said("too many pfields: more than 32767, the rest of the statement is dropped"))
            << messages.substr(0, 500);
        EXPECT_EQ(0, result);
    }
}

TEST_F(SreadTest, StofValues)
{
    char z[] = "z", big[] = "2z", plus[] = "+5", exp[] = "1e3", bad[] = "1.5x";
    EXPECT_FLOAT_EQ(800000000000.0f, stof(q, z));
    EXPECT_FLOAT_EQ(800000000000.0f, stof(q, big));
    EXPECT_FLOAT_EQ(5.0f, stof(q, plus));
    EXPECT_FLOAT_EQ(1000.0f, stof(q, exp));
    EXPECT_FLOAT_EQ(0.0f, stof(q, bad));
    EXPECT_STREQ("0000", bad);
    EXPECT_TRUE(said("sread: illegal number format:  1.5x   zero substituted."));
}

TEST_F(SreadTest, TextSpaceGrowsAndKeepsTheList)
{
    std::string score;
    for (int i = 0; i < 3000; i++)
        score += "i 1 " + std::to_string(i) + " 1 \"a string that takes some room\"\n";
    score += "i 1 + 1\n";
    auto s = run(score);
    ASSERT_EQ(1u, s.size());
    ASSERT_EQ(3001u, s[0].size());
    for (int i = 0; i < 3000; i++)
        ASSERT_FLOAT_EQ(static_cast<float>(i), s[0][i].p2);
    EXPECT_FLOAT_EQ(3000.0f, s[0][3000].p2);
    EXPECT_EQ("i 1 + 1 \"a string that takes some room\"", s[0][3000].text);
    // the list hangs together both ways
    int n = 0;
    SortBlock *last = nullptr;
    ScoreState *ss = score_state(q);
    ss->scoreText = corfile_create_r(score.c_str());
    quarel::apiGuard(q, [&] {
        sread_initstr(q);
        sread(q);
        for (SortBlock *b = ss->firstSortBlock; b; b = b->next, n++) {
            EXPECT_EQ(last, b->previous);
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % 8);
            last = b;
        }
        sfree(q);
        return 0;
    });
    EXPECT_EQ(3001, n);
}

TEST_F(SreadTest, CarriedFieldsSurviveTheTextSpaceMoving)
{
    // every statement copies a long field from the one before, so the text
    // space fills up (and moves) in the middle of copies
    std::string text = "\"" + std::string(300, 'w') + "\"";
    std::string score = "i 1 0 1 " + text + "\n";
    for (int i = 0; i < 1000; i++)
        score += "i 1 +\n";
    auto s = run(score);
    ASSERT_EQ(1u, s.size());
    ASSERT_EQ(1001u, s[0].size());
    for (int i = 0; i <= 1000; i++) {
        ASSERT_FLOAT_EQ(static_cast<float>(i), s[0][i].p2) << i;
        ASSERT_EQ(4, s[0][i].count);
        ASSERT_EQ(text, s[0][i].text.substr(s[0][i].text.size() - text.size())) << i;
    }
}

TEST_F(SreadTest, SreadInitReadsTheSortedScoreText)
{
    ScoreState *ss = score_state(q);
    ss->sortedScoreText = corfile_create_r("i 1 0 1 $INF\n");
    int sections = 0;
    std::string text;
    quarel::apiGuard(q, [&] {
        sread_init(q);
        while (sread(q) > 0) {
            sections++;
            text = sortblock_text(ss->firstSortBlock);
        }
        return 0;
    });
    EXPECT_EQ(1, sections);
    EXPECT_EQ("i 1 0 1 800000000000.0\n", text);
}

TEST_F(SreadTest, LongSectionEndLinesFit)
{
    std::string tail(50000, 'x');
    auto s = run("i 1 0 1\ns " + tail + "\n");
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ("s  " + tail, s[0][1].text);
}

}  // namespace
