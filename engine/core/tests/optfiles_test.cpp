// Option files: the shared line reader and the option-line tokeniser
// (quoting, comments, argument limits), seen through the options they set.
#include "engine/core/optfiles.h"
#include "driver_fixture.h"

namespace {

using driver_test::DriverTest;

class OptionFileTest : public DriverTest {
protected:
    // Reads text as an option file (or a document's options section) into a
    // freshly reset engine; returns the guarded result.
    int read_options(const std::string &text, int inDocument = 0)
    {
        EXPECT_EQ(quarelPreCompile(q), 0);
        all.clear();
        errors.clear();
        q->optionSource = inDocument ? 0 : 2;
        q->peakChunks = 1;
        std::string buffer = text;
        FILE *fp = fmemopen(buffer.data(), buffer.size(), "r");
        EXPECT_NE(fp, nullptr);
        int r = guarded([&] { return readOptions(q, fp, inDocument); });
        std::fclose(fp);
        return r;
    }
    EngineOptions &o() { return q->engineOptions; }
    std::string output_name() const
    {
        return q->engineOptions.outputName ? q->engineOptions.outputName : "(none)";
    }
};

TEST_F(OptionFileTest, LineReaderEndsLinesAtLfCrAndCrLfAndSplitsLongLines)
{
    std::string text = "a\rb\r\nc\nd";
    FILE *fp = fmemopen(text.data(), text.size(), "r");
    char buf[16];
    std::vector<std::string> lines;
    while (read_document_line(q, buf, sizeof buf, fp))
        lines.push_back(buf);
    std::fclose(fp);
    EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "b\n", "c\n", "d"}));
    EXPECT_EQ(static_cast<UnifiedDocumentState *>(q->documentState)->lineCount, 3);

    std::string longer = "abcde\n";
    fp = fmemopen(longer.data(), longer.size(), "r");
    lines.clear();
    while (read_document_line(q, buf, 3, fp))
        lines.push_back(buf);
    EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd", "e\n"}));
    EXPECT_EQ(read_document_line(q, buf, 1, fp), nullptr);
    std::fclose(fp);
}

TEST_F(OptionFileTest, WordsBlanksAndComments)
{
    struct Case {
        const char *text;
        int displays;  // 0 when -d was taken
        int fileType;
        int peakChunks;
    };
    const Case cases[] = {
        {"-d -W\n", 0, 1, 1},
        {"  \t-d\t -W   \t\n", 0, 1, 1},
        {"-d -W", 0, 1, 1},                       // last line without a line end
        {"; -d\n# -W\n\n-A\n", 1, 2, 1},          // comment and empty lines
        {"-A ; -d\n", 1, 2, 1},
        {"-A # -d\n", 1, 2, 1},
        {"-A // -d\n", 1, 2, 1},
        {"-A /* -d\n-W\n*/ -h\n-K\n", 1, 2, 0},   // block comment over lines
        {"-A /* -d */ -h\n", 1, 2, 1},            // nothing after "*/" on its line
        {"/* -d */\n// -W\n-A\n", 1, 2, 1},       // comments at the line start
        {"prog -d -A\n", 0, 2, 1},                // first word is the program name
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_options(c.text), 0);
        EXPECT_EQ(o().displays, c.displays);
        EXPECT_EQ(o().fileType, c.fileType);
        EXPECT_EQ(q->peakChunks, c.peakChunks);
        EXPECT_EQ(errors, "");
    }
}

TEST_F(OptionFileTest, QuotedArguments)
{
    struct Case {
        const char *text;
        std::string outputName;
        int displays;
    };
    const Case cases[] = {
        {"-o \"my file.wav\"\n", "my file.wav", 1},
        {"-o \"my file.wav\" -d\n", "my file.wav", 1},   // nothing after it is read
        {"-o \"a\\\"b\"\n", "a\\\"b", 1},                // escapes are kept as written
        {"-o \"open\n", "open\n", 1},                     // unclosed: to the line end
        {"-o x\"y z\"w -d\n", "x\3y z\3w", 0},            // quote inside a word: marks
        {"-o x\"y\\\"z\" -d\n", "x\3y\30\"z", 1},         // escape inside it: mark 24
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_options(c.text), 0);
        EXPECT_EQ(output_name(), c.outputName);
        EXPECT_EQ(o().displays, c.displays);
    }
    // The "-+" handler drops the marks from the value it sets.
    read_options("-+id_title=\"two words\"\n");
    EXPECT_STREQ(q->idTitle, "two words");
}

TEST_F(OptionFileTest, LinesWithoutArgumentsAreReportedNotFatal)
{
    EXPECT_EQ(read_options("prog\n-d\n"), 0);
    EXPECT_EQ(errors, "Invalid arguments in .quarelrc or -@ file: prog\n");
    EXPECT_EQ(o().displays, 0);

    EXPECT_EQ(read_options("prog\n</QlOptions>\n-W\n", 1), 1);
    EXPECT_EQ(errors, "Invalid arguments in <QlOptions>: prog\n");
    EXPECT_NE(o().fileType, 1);  // the line after the end tag was not read
}

TEST_F(OptionFileTest, DocumentSectionWithoutEndTag)
{
    EXPECT_EQ(read_options("-d\n", 1), 0);
    EXPECT_EQ(errors, "Missing end tag </QlOptions>\n");
    EXPECT_EQ(o().displays, 0);
}

TEST_F(OptionFileTest, ArgumentLimitAndOverlongLines)
{
    std::string hundred;
    for (int i = 0; i < 100; i++)
        hundred += "-d ";
    EXPECT_EQ(read_options(hundred + "\n"), 0);
    EXPECT_EQ(errors, "");

    EXPECT_EQ(read_options(hundred + "-W\n"), -1);
    EXPECT_EQ(errors, "More than 100 arguments in <QlOptions>\n");
    EXPECT_NE(o().fileType, 1);

    // A line too long for the buffer is refused whole, not cut into options.
    std::string huge = "-o " + std::string(5000, 'x') + " -W\n-d\n";
    EXPECT_EQ(read_options(huge), 0);
    EXPECT_EQ(errors, "Option line longer than 4095 characters ignored\n");
    EXPECT_EQ(q->engineOptions.outputName, nullptr);
    EXPECT_NE(o().fileType, 1);
    EXPECT_EQ(o().displays, 0);
}

TEST_F(OptionFileTest, OptionFileKeepsTheDocumentLineCount)
{
    read_options("");
    auto *st = document_state(q);
    st->lineCount = 41;
    std::string text = "-d\n-W\n";
    FILE *fp = fmemopen(text.data(), text.size(), "r");
    guarded([&] { return readOptions(q, fp, 0); });
    std::fclose(fp);
    EXPECT_EQ(st->lineCount, 41);
}

}  // namespace
