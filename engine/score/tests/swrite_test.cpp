// Sorted-score writer: line layouts, field normalisation, references,
// ramps and random values, and their reports.
#include "engine/score/tests/scsort_fixture.h"

#include <sstream>

namespace {

// A section's statements, the text written for it and the reports.
struct Case {
    // One statement per string, in score order; the first also names the case in failure output.
    std::vector<std::string> lines;
    // Both are compared in full, so an empty messages means that the writer must report nothing.
    std::string text, messages;
};

// Checks the writer by itself: section() builds the statement list straight from strings and
// written() returns the text for it. No tempo warp runs in between, so the beat time and the
// warped time of each field pair come out equal unless a test sets them apart.
struct SwriteTest : ScoreEngine {
    // Taking the array by reference lets N follow the table, so cases can be added without keeping
    // a count.
    template <size_t N>
    void expect_written(const Case (&cases)[N])
    {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.lines[0]);
            section(c.lines);
            // The reports quote this number as "sect1", so it is set anew for each case.
            state()->sectionCount = 1;
            // Cleared after the section is built, so that only reports made while writing are
            // compared.
            messages.clear();
            EXPECT_EQ(written(), c.text);
            EXPECT_EQ(messages, c.messages);
        }
    }
};

// Each case is a complete section with its exact output. Line numbers in the reports count output
// lines: without a tempo statement the writer puts "w 0 60" first, so the first statement is
// reported as line2.
TEST_F(SwriteTest, SectionsAsSortedScoreText)
{
    // Some values worked out: "+440" loses its sign while "4.4e2" stays as written, and "s 8"
    // becomes an "f 0" at time 8 followed by a bare "s". In the reference case the first np4 skips
    // the instrument 2 note and follows the next np4 to 5. A "<" between 100 at time 0 and 300 at
    // time 2 gives 200 at time 1, and a ">" at 1.5 gives 250. A "(" halfway between 100 and 400
    // gives 200, because equal times multiply by equal factors, here 2.
    const Case cases[] = {
        {{"i 1 0 2 440"}, "w 0 60\ni 1 0.000000 0.000000 2.000000 2.000000 440\n", ""},
        {{"i 1 0 1 +440", "i 1 1 1 4.4e2", "i 1 2 1 -.5E-3"},
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 440\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 4.4e2\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 -.5E-3\n",
         ""},
        {{"f 1 0 4096 10 1", "f 2 0 -1024 1 \"a b.wav\" 0 0 0"},
         "w 0 60\nf 1 0.000000 0.000000 4096 4096 10 1\n"
         "f 2 0.000000 0.000000 -1024 -1024 1 \"a b.wav\" 0 0 0\n",
         ""},
        {{"w 0 120 4 60", "i \"lead\" 0 1", "q 2", "a 0 0 3", "i 1 5", "s 8"},
         "w 0 120 4 60\ni \"lead\" 0.000000 0.000000 1.000000 1.000000\nq 2\n"
         "a 0 0.000000 0.000000 3.000000 3.000000\ni 1 5.000000 5.000000\n"
         "f 0 8.000000 8.000000\ns\n",
         ""},
        {{"e"}, "e\n", ""},
        {{"i 1 0 1 12p", "i 1 1 1 abc"},
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 12\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 0\n",
         "swrite: output, sect1 line2 p4 has illegal number  12p    String truncated\n"
         "swrite: output, sect1 line3 p4 has illegal number  abc    String truncated\n"},
        {{"i 1 0 1 \"ab\"cd 7"},
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 \"ab\" 7\n",
         "swrite: output, sect1 line2 p4 has illegally terminated string   cd\n"},
        // References: nearest note of the same p1, chained, cycles broken.
        {{"i 1 0 1 np4", "i 2 0.5 1 9", "i 1 1 1 np4 6", "i 1 2 1 5 pp5"},
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 5\n"
         "i 2 0.500000 0.500000 1.000000 1.000000 9\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 5 6\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 5 6\n",
         ""},
        {{"i 1 0 1 pp4", "i 1 1 1 np9"},
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 0\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 0\n",
         "swrite: output, sect1 line2 p4 makes illegal reference to pp4   Zero substituted\n"
         "swrite: output, sect1 line3 p4 makes illegal reference to np9   Zero substituted\n"},
        {{"i 1 0 1 np4", "i 1 1 1 pp4"},
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 0\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 0\n",
         "swrite: output, sect1 line2 p4 makes illegal reference to pp4   Zero substituted\n"
         "swrite: output, sect1 line3 p4 makes illegal reference to np4   Zero substituted\n"},
        // Ramps interpolate over (warped) time between their neighbours.
        {{"i 1 0 1 100", "i 1 1 1 <", "i 1 1.5 1 >", "i 1 2 1 300"},
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 100\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 200.000000\n"
         "i 1 1.500000 1.500000 1.000000 1.000000 250.000000\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 300\n",
         ""},
        {{"i 1 0 1 100", "i 1 1 1 (", "i 1 2 1 400", "i 1 3 1 ~", "i 1 4 1 400"},
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 100\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 200.000000\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 400\n"
         "i 1 3.000000 3.000000 1.000000 1.000000 400.000000\n"
         "i 1 4.000000 4.000000 1.000000 1.000000 400\n",
         ""},
        {{"i 1 0 1 1", "i 1 1 1 <", "i 1 2 1 <x"},
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 1\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 0\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 0\n",
         "swrite: output, sect1 line3 p4 ramp has illegal forward or backward ref\n"
         "swrite: output, sect1 line4 p4 has illegal ramp symbol\n"},
        // Exponential ramps without a finite value write 0, never nan or inf.
        {{"i 1 0 1 0", "i 1 1 1 (", "i 1 2 1 5", "i 1 3 1 )", "i 1 4 1 -5", "i 1 5 1 ~"},
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000 0\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 0\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 5\n"
         "i 1 3.000000 3.000000 1.000000 1.000000 0\n"
         "i 1 4.000000 4.000000 1.000000 1.000000 -5\n"
         "i 1 5.000000 5.000000 1.000000 1.000000 0\n",
         "swrite: output, sect1 line3 p4 expramp has no finite value   Zero substituted\n"
         "swrite: output, sect1 line5 p4 expramp has no finite value   Zero substituted\n"
         "swrite: output, sect1 line7 p4 expramp has illegal forward or backward ref\n"},
    };
    expect_written(cases);
}

TEST_F(SwriteTest, RandomValuesLieBetweenTheirNeighbours)
{
    q->randSeed1 = 15937;  // as pre-compilation leaves it
    // The 0.5 durations serve as a marker in the output: none of the start times 0, 1, 2 and 3
    // prints as 0.500000, so only the duration pair matches the search below.
    section({"i 1 0 0.5 10", "i 1 1 0.5 ~", "i 1 2 0.5 ~", "i 1 3 0.5 20"});
    std::string t = written();
    std::vector<float> values;
    for (size_t at = 0; (at = t.find("0.500000 0.500000 ", at)) != std::string::npos;) {
        // The marker is two numbers of eight characters, each with a space after it, 18 in all,
        // which leaves at on the first character of p4.
        at += 18;
        values.push_back(std::stof(t.substr(at)));
    }
    // An assertion rather than an expectation, because the checks below index values and must not
    // run on a shorter vector.
    ASSERT_EQ(values.size(), 4u);
    // Entries 0 and 3 are the written 10 and 20; only the two between them are random. Both limits
    // are allowed.
    for (int i : {1, 2}) {
        EXPECT_GE(values[i], 10.0f);
        EXPECT_LE(values[i], 20.0f);
    }
    // Both "~" fields share the same neighbours, yet each must get a value of its own rather than
    // one for the whole run.
    EXPECT_NE(values[1], values[2]);
    EXPECT_EQ(messages, "");
}

TEST_F(SwriteTest, UnexpectedLetterIsReportedAndSkipped)
{
    section({"i 1 0 1", "x 1 2"});
    state()->sectionCount = 2;
    EXPECT_EQ(written(), "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000\n");
    EXPECT_EQ(messages, "swrite: unexpected opcode, section 2 line 3\n");
}

TEST_F(SwriteTest, HostStreamGetsTheSameText)
{
    section({"i 1 0 2 440", "s"});
    // Taken before the stream is set, as the reference for the second pass; writing must therefore
    // leave the statement list fit to be written again.
    std::string expect = written();
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    state()->sortedScoreStream = f;
    swrite(q);
    // Closing the stream flushes it and brings buf and size up to date, so they may be read only
    // from here on. The buffer then belongs to the caller, hence the free.
    std::fclose(f);
    EXPECT_EQ(std::string(buf, size), expect);
    std::free(buf);
    // The stream is closed by now, so the pointer must be cleared before swrite runs again.
    state()->sortedScoreStream = nullptr;
    swrite(q);  // without a stream nothing happens
}

}  // namespace

// Runs of ramps and chains of references are resolved once and shared:
// what is shared must be what each field would find on its own, also
// where an illegal anchor is zeroed on the way and changes what others see.
TEST_F(SwriteTest, SharedRunsAndChainsGiveWhatEachFieldFinds)
{
    // In the first case note 1 climbs from 2 at time 2 to 6 at time 4, giving 4 at time 3,
    // untouched by note 2's run. Where a ramp meets a symbol as its anchor, that text is zeroed in
    // place, character by character: np4 becomes 000, the "<" before it gives 0.5 between 1 and 0,
    // and the "<" after it gives 4.5 between 0 and 9. In the loop case each field gets its own
    // report, naming the reference that closes the loop: pp4 when entered from the front, np4 when
    // entered from behind.
    const Case cases[] = {
        // Two runs of one note, another note's run between them.
        {{"i 1 0 1 0", "i 2 0 1 10", "i 1 1 1 <", "i 2 1 1 <", "i 1 2 1 2", "i 2 2 1 30",
          "i 1 3 1 <", "i 1 4 1 6"},
         "w 0 60\n"
         "i 1 0.000000 0.000000 1.000000 1.000000 0\n"
         "i 2 0.000000 0.000000 1.000000 1.000000 10\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 1.000000\n"
         "i 2 1.000000 1.000000 1.000000 1.000000 20.000000\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 2\n"
         "i 2 2.000000 2.000000 1.000000 1.000000 30\n"
         "i 1 3.000000 3.000000 1.000000 1.000000 4.000000\n"
         "i 1 4.000000 4.000000 1.000000 1.000000 6\n",
         ""},
        // Two fields, a note without them, a run with no end.
        {{"i 1 0 1 0 100", "i 1 1 1 < (", "i 1 2 1", "i 1 3 1 < (", "i 1 4 1 4"},
         "w 0 60\n"
         "i 1 0.000000 0.000000 1.000000 1.000000 0 100\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 1.000000 0\n"
         "i 1 2.000000 2.000000 1.000000 1.000000\n"
         "i 1 3.000000 3.000000 1.000000 1.000000 3.000000 0\n"
         "i 1 4.000000 4.000000 1.000000 1.000000 4\n",
         "swrite: output, sect1 line3 p5 expramp has illegal forward or backward ref\n"
         "swrite: output, sect1 line5 p5 expramp has illegal forward or backward ref\n"},
        // Anchors of one family inside a run of another.
        {{"i 1 0 1 1", "i 1 1 1 (", "i 1 2 1 (", "i 1 3 1 <", "i 1 4 1 (", "i 1 5 1 16",
          "i 1 6 1 7"},
         "w 0 60\n"
         "i 1 0.000000 0.000000 1.000000 1.000000 1\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 0.000000\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 0.000000\n"
         "i 1 3.000000 3.000000 1.000000 1.000000 0\n"
         "i 1 4.000000 4.000000 1.000000 1.000000 0\n"
         "i 1 5.000000 5.000000 1.000000 1.000000 16\n"
         "i 1 6.000000 6.000000 1.000000 1.000000 7\n",
         "sread: illegal number format:  <   zero substituted.\n"
         "swrite: output, sect1 line6 p4 expramp has no finite value   Zero substituted\n"},
        {{"i 1 0 1 1", "i 1 1 1 <", "i 1 2 1 np4", "i 1 3 1 <", "i 1 4 1 9", "i 1 5 1 pp4"},
         "w 0 60\n"
         "i 1 0.000000 0.000000 1.000000 1.000000 1\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 0.500000\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 000\n"
         "i 1 3.000000 3.000000 1.000000 1.000000 4.500000\n"
         "i 1 4.000000 4.000000 1.000000 1.000000 9\n"
         "i 1 5.000000 5.000000 1.000000 1.000000 9\n",
         "sread: illegal number format:  np4   zero substituted.\n"},
        // A chain into a loop of references.
        {{"i 1 0 1 np4", "i 1 1 1 np4", "i 1 2 1 np4", "i 1 3 1 pp4", "i 1 4 1 pp4"},
         "w 0 60\n"
         "i 1 0.000000 0.000000 1.000000 1.000000 0\n"
         "i 1 1.000000 1.000000 1.000000 1.000000 0\n"
         "i 1 2.000000 2.000000 1.000000 1.000000 0\n"
         "i 1 3.000000 3.000000 1.000000 1.000000 0\n"
         "i 1 4.000000 4.000000 1.000000 1.000000 0\n",
         "swrite: output, sect1 line2 p4 makes illegal reference to pp4   Zero substituted\n"
         "swrite: output, sect1 line3 p4 makes illegal reference to pp4   Zero substituted\n"
         "swrite: output, sect1 line4 p4 makes illegal reference to pp4   Zero substituted\n"
         "swrite: output, sect1 line5 p4 makes illegal reference to np4   Zero substituted\n"
         "swrite: output, sect1 line6 p4 makes illegal reference to np4   Zero substituted\n"},
    };
    expect_written(cases);
}

// Long generated sections: a chain of references as deep as the section
// (which used to recurse once per link), a long run of ramps and a long run
// with no end.
TEST_F(SwriteTest, LongChainsAndRunsResolve)
{
    constexpr int kNotes = 100000;
    std::vector<std::string> lines;
    // The first note is "np4 0 1", those between are "np4 < )" and the last is "np4 2 )". So p4 is
    // a chain through all the notes, p5 one ramp from 0 to 2, and p6 a run that starts at 1 and
    // has no end.
    for (int i = 0; i < kNotes; i++)
        lines.push_back("i 1 " + std::to_string(i) + " 1 np4 " +
                        (i == 0 ? "0" : i == kNotes - 1 ? "2" : "<") + (i == 0 ? " 1" : " )"));
    // This note ends the p4 chain with 5. It has no p5 or p6, so it adds no anchor to either run.
    lines.push_back("i 1 " + std::to_string(kNotes) + " 1 5");
    section(lines);
    state()->sectionCount = 1;
    messages.clear();
    std::string t = written();
    size_t fives = 0, ramps = 0, line = 0;
    for (size_t at = 0, next; (next = t.find('\n', at)) != std::string::npos; at = next + 1, line++) {
        std::string l = t.substr(at, next - at);
        if (line == 0 || line > static_cast<size_t>(kNotes))
            continue;
        // p4 is the referenced 5; p5 climbs from 0 to 2 over the notes.
        std::istringstream in(l);
        std::string word;
        // Skips the letter, p1, and the beat and warped values of p2 and p3, which leaves p4 as
        // the next word.
        for (int field = 0; field < 6; field++)
            in >> word;
        float p4 = -1, p5 = -1;
        in >> p4 >> p5;
        // Matches are counted and compared once after the loop, so a broken chain gives one
        // failure instead of up to 100000.
        fives += p4 == 5;
        float expected = 2.0f * static_cast<float>(line - 1) / (kNotes - 1);
        // The margin allows for single precision and for the six decimals written.
        ramps += std::fabs(p5 - expected) < 1e-4f;
    }
    EXPECT_EQ(fives, static_cast<size_t>(kNotes));
    EXPECT_EQ(ramps, static_cast<size_t>(kNotes));
    // p6: every ")" after the first note has no later end.
    size_t reports = 0;
    // Stepping one character past each hit keeps the search from finding the same report again.
    for (size_t at = 0; (at = messages.find("p6 expramp has illegal forward or backward ref", at)) !=
                        std::string::npos;
         at++)
        reports++;
    // One report for each ")" even though the run is resolved as a whole; the first note's p6 is a
    // plain 1 and gives none.
    EXPECT_EQ(reports, static_cast<size_t>(kNotes - 1));
}
