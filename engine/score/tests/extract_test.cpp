// Extraction through the host entry: a plain score is sorted, then cut by a
// control text; the result is compared as sorted-score text.
#include "engine/score/tests/scsort_fixture.h"

namespace {

// A stream holding the text, positioned at its start.
FILE *stream_of(const std::string &text)
{
    // The caller owns the stream; closing it also deletes the temporary file behind it.
    FILE *f = std::tmpfile();
    std::fputs(text.c_str(), f);
    // Writing leaves the position at the end, so without the rewind a reader would meet end of
    // file at once.
    std::rewind(f);
    return f;
}

std::string read_all(FILE *f)
{
    // The stream was just written to, and C requires a repositioning call before an update stream
    // switches from output to input.
    std::rewind(f);
    std::string s;
    // `c` is an int so that EOF stays distinct from a byte of value 0xFF.
    for (int c; (c = std::fgetc(f)) != EOF;)
        s += static_cast<char>(c);
    return s;
}

// Runs both host entries on the fixture's engine `q`, passing the text between them through
// temporary streams, so a test needs only strings.
class ExtractTest : public ScoreEngine {
protected:
    // The score sorted, then extracted with the control text.
    std::string extracted(const std::string &score, const std::string &control)
    {
        FILE *in = stream_of(score);
        FILE *sorted = std::tmpfile();
        // EXPECT rather than ASSERT: the fatal macros return void, which a function returning a
        // string can't do, and going on lets the streams be closed below.
        EXPECT_EQ(quarelScoreSort(q, in, sorted), 0) << messages;
        std::rewind(sorted);
        FILE *ctl = stream_of(control);
        FILE *out = std::tmpfile();
        EXPECT_EQ(quarelScoreExtract(q, sorted, out, ctl), 0) << messages;
        std::string text = read_all(out);
        for (FILE *f : {in, sorted, ctl, out})
            std::fclose(f);
        return text;
    }
};

TEST_F(ExtractTest, CutsToInstrumentsAndWindow)
{
    // In the expected notes p2 and p3 are each followed by their warped value. With "f 1:2 t 1:5"
    // a note from 0 to 10 starts at 2 and lasts 5 - 2 = 3; an 'a' line advances over the first 2
    // beats and "f 0 5" closes the section. At tempo 120 a beat warps to half, so a window from 2
    // to 6 gives a length of 4 and a warped length of 2.
    struct Case {
        const char *name, *score, *control, *text;
    } cases[] = {
        {"empty control keeps everything", "f 1 0 16 10 1\ni 1 0 2\ni 2 1 2\n", "",
         "w 0 60\nf 1 0.000000 0.000000 16 16 10 1\n"
         "i 1 0.000000 0.000000 2.000000 2.000000\n"
         "i 2 1.000000 1.000000 2.000000 2.000000\ne\n"},
        {"i 2 alone", "f 1 0 16 10 1\ni 1 0 2\ni 2 1 2\n", "i 2",
         "w 0 60\nf 1 0.000000 0.000000 16 16 10 1\n"
         "i 2 1.000000 1.000000 2.000000 2.000000\ne\n"},
        {"named instruments pass when none is chosen", "i \"lead\" 0 1\n", "",
         "w 0 60\ni \"lead\" 0.000000 0.000000 1.000000 1.000000\ne\n"},
        {"named instruments are not numbers", "i \"lead\" 0 1\ni 1 0 1\n", "i 1",
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000\ne\n"},
        {"several instruments", "i 1 0 1\ni 2 0 1\ni 3 0 1\n", "i 1 3",
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000\n"
         "i 3 0.000000 0.000000 1.000000 1.000000\ne\n"},
        {"from 1:4 shortens, drops and advances", "i 1 2 4\ni 1 0 3\ni 1 5 1\n", "f 1:4",
         "w 0 60\na 0 0.000000 0.000000 4.000000 4.000000\n"
         "i 1 4.000000 4.000000 2.000000 2.000000\n"
         "i 1 5.000000 5.000000 1.000000 1.000000\ne\n"},
        {"to 1:4 cuts and closes", "i 1 2 4\ni 1 4 1\ni 1 0 1\n", "t 1:4",
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000\n"
         "i 1 2.000000 2.000000 2.000000 2.000000\n"
         "f 0 4.000000 4.000000\ne\n"},
        {"window inside one section", "i 1 0 10\n", "f 1:2 t 1:5",
         "w 0 60\na 0 0.000000 0.000000 2.000000 2.000000\n"
         "i 1 2.000000 2.000000 3.000000 3.000000\n"
         "f 0 5.000000 5.000000\ne\n"},
        {"tables of earlier sections at time 1",
         "f 1 0 16 10 1\ni 1 0 1\ns\nf 2 0.5 16 10 1\ni 1 0 1\ne\n", "f 2:0",
         "w 0 60\nf 1 1.000000 1.000000 16 16 10 1\ns\n"
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000\n"
         "f 2 0.500000 0.500000 16 16 10 1\ne\ne\n"},
        {"later sections dropped", "i 1 0 1\ns\ni 2 0 1\ns\ni 3 0 1\n", "f 1:0 t 2:0.5",
         "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000\ns\n"
         "w 0 60\ni 2 0.000000 0.000000 0.500000 0.500000\n"
         "f 0 0.500000 0.500000\ne\n"},
        {"tempo warps the window", "t 0 120\ni 1 0 8\n", "f 1:2 t 1:6",
         "w 0 120\na 0 0.000000 0.000000 2.000000 1.000000\n"
         "i 1 2.000000 1.000000 4.000000 2.000000\n"
         "f 0 6.000000 3.000000\ne\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the text of earlier cases, so that a failure prints only its own messages.
        messages.clear();
        EXPECT_EQ(extracted(c.score, c.control), c.text) << messages;
    }
}

TEST_F(ExtractTest, EmptyControlEndsAtSection999)
{
    std::string score;
    // Section i + 1 holds one note of instrument 1, which puts the note of instrument 2 in section
    // 1000, past the default end.
    for (int i = 0; i < 999; i++)
        score += "i 1 0 1\ns\n";
    score += "i 2 0 1\ne\n";
    std::string text = extracted(score, "");
    size_t notes = 0;
    for (size_t at = text.find("i 1 "); at != std::string::npos; at = text.find("i 1 ", at + 1))
        notes++;
    // With no control text the window ends at 999:0: sections 1 to 998 keep their note, while the
    // one in section 999 starts at the end time and is dropped.
    EXPECT_EQ(notes, 998u);
    EXPECT_EQ(text.find("i 2 "), std::string::npos);
    const std::string tail = "s\nw 0 60\nf 0 0.000000 0.000000\ne\n";
    // Must be fatal: on a shorter text the unsigned subtraction below would wrap and substr would
    // throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(ExtractTest, BadInstrumentWordsAreReportedAndIgnored)
{
    // Far too many digits for any integer type, and it must still be reported as out of range,
    // with its digits echoed whole.
    std::string huge(300, '9');
    std::string longWord = "f" + std::string(200, 'x');
    std::string text = extracted("i 1 0 1\ni 2 0 1\ni 4095 0 1\n",
                                 "i 5000 -1 x " + huge + " 2 4095 " + longWord + " 1:0");
    // Instruments 2 and 4095 come after the bad words and are still selected, so a bad word
    // doesn't end the list; 4095 is the highest number accepted. Instrument 1 is left out because
    // a selection exists.
    EXPECT_EQ(text,
              "w 0 60\ni 2 0.000000 0.000000 1.000000 1.000000\n"
              "i 4095 0.000000 0.000000 1.000000 1.000000\ne\n");
    EXPECT_NE(messages.find("extract: instrument 5000 out of range 0 to 4095, ignored"),
              std::string::npos);
    EXPECT_NE(messages.find("extract: instrument -1 out of range"), std::string::npos);
    EXPECT_NE(messages.find("extract: 'x' is not an instrument number, ignored"),
              std::string::npos);
    EXPECT_NE(messages.find("extract: instrument " + huge + " out of range"), std::string::npos);
}

// A second run starts from a clean window and selection.
TEST_F(ExtractTest, EachRunStartsAfresh)
{
    // Both runs share one engine. Were the first run's state kept, the second would lose
    // instrument 1 and start at 0.5.
    EXPECT_NE(extracted("i 1 0 1\ni 2 0 1\n", "i 2 f 1:0.5"), "");
    EXPECT_EQ(extracted("i 1 0 1\ni 2 0 1\n", ""),
              "w 0 60\ni 1 0.000000 0.000000 1.000000 1.000000\n"
              "i 2 0.000000 0.000000 1.000000 1.000000\ne\n");
}

}  // namespace
