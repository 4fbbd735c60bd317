// Unified documents: every section read into its place, embedded files
// decoded and removed at reset, and the refusals of unsafe or broken input.
#include "engine/core/corfile.h"
#include "engine/core/optfiles.h"
#include "engine/score/score.h"
#include "driver_fixture.h"

#include <algorithm>

namespace {

using driver_test::DriverTest;
using driver_test::exists;
using driver_test::list_dir;
using driver_test::read_file;
using driver_test::write_file;

// Reads small documents with read_unified_file and checks where each section ends up: in the
// options, the orchestra and score texts, or decoded files on disk. read_document prepares the
// engine, clears the collected messages, writes the text as piece.qld and runs the reader under
// the guard. Its result is 1 for a document read in full, 0 for one that failed without a fatal
// error, and -1 for a fatal error. What a document leaves is there only until the next call, which
// pre-compiles again, so each test checks it before reading another.
class DocumentTest : public DriverTest {
protected:
    // Reads text as the document "piece.qld" into a freshly reset engine.
    int read_document(const std::string &text)
    {
        EXPECT_EQ(quarelPreCompile(q), 0);
        if (allowCommands) {
            int yes = 1;
            EXPECT_EQ(quarelSetConfigurationVariable(q, "allow_commands", &yes), 0);
        }
        // Cleared after the preparation, so that both strings hold only what the read itself
        // prints.
        all.clear();
        errors.clear();
        write_file("piece.qld", text);
        // Reset for every read because the reader changes the pointer: after a document it leads
        // to an empty string, not to the file name.
        orcName = nameBuffer;
        scoName = nullptr;
        return guarded([&] { return read_unified_file(q, &orcName, &scoName); });
    }
    // An embedded file as the orchestra would find it; "" when not found.
    std::string embedded(const char *name)
    {
        // The caller owns the returned path and frees it with mfree once the file has been read.
        // An empty file also gives "", so the tests embed data with at least one byte where they
        // expect to find it.
        char *path = quarelFindInputFile(q, name, "SSDIR");
        if (!path)
            return "";
        std::string text = read_file(path);
        EXPECT_EQ(std::string(path).rfind(tmp, 0), 0u) << path;  // beside the temporary files
        mfree(q, path);
        return text;
    }
    std::string score_text()
    {
        Corfile *f = score_state(q)->scoreText;
        return f ? corfile_body(f) : "(none)";
    }
    bool tmp_has(const char *suffix)
    {
        // The length is compared first because the subtraction is unsigned and would wrap for a
        // name shorter than the suffix. For "x.mid" and ".mid" the comparison starts at 5 - 4 = 1.
        for (const std::string &n : list_dir(tmp))
            if (n.size() >= std::strlen(suffix) && n.compare(n.size() - std::strlen(suffix),
                                                             std::string::npos, suffix) == 0)
                return true;
        return false;
    }
    // The whole text of the engine's temporary directory tree, for "left nothing" checks.
    size_t tmp_files() { return list_dir(tmp).size(); }

    // A member rather than a local, so that orcName still points at valid memory when a test looks
    // at it after the read.
    char nameBuffer[16] = "piece.qld";
    char *orcName = nullptr;
    bool allowCommands = false;  // set allow_commands after each pre-compile
    char *scoName = nullptr;
};

TEST_F(DocumentTest, EverySectionLandsInItsPlaceAndResetRemovesTheFiles)
{
    // The encoded sections decode to short words: aGVs and bG8= give "hel" and "lo", split over
    // two lines on purpose. Two score sections stand apart, with the embedded files between them,
    // to show that they are joined.
    const char *doc =
        "<QuarelSynthesizer>\n"
        "<QlOptions>\n"
        "-d -W\n"
        "</QlOptions>\n"
        "<QlInstruments>\n"
        "instr 1\n"
        "endin\n"
        "</QlInstruments>\n"
        "<QlScore>\n"
        "i1 0 1\n"
        "</QlScore>\n"
        "  <QlSampleB filename=\"7\">\n"
        "aGVs\n"
        "bG8=\n"
        "</QlSampleB>\n"
        "<QlFileB filename=\"data/notes.txt\">\n"
        "d29ybGQ=\n"
        "</QlFileB>\n"
        "<QlMidifileB>\n"
        "TVRoZA==\n"
        "</QlMidifileB>\n"
        "<QlScore>\n"
        "i1 1 1\n"
        "</QlScore>\n"
        "<QlVersion>\n"
        "After 5.18\n"
        "Before 5.20\n"
        "</QlVersion>\n"
        "<QlLicence>\n"
        "CC BY\n"
        "</QlLicence>\n"
        "</QuarelSynthesizer>\n";
    ASSERT_EQ(read_document(doc), 1) << all;
    EXPECT_EQ(errors, "");

    EXPECT_EQ(q->engineOptions.displays, 0);
    EXPECT_EQ(q->engineOptions.fileType, 1);
    ASSERT_NE(q->orchestraText, nullptr);
    // The reader adds an empty line and "#exit" behind the section's own text.
    EXPECT_STREQ(corfile_body(q->orchestraText), "instr 1\nendin\n\n#exit\n");
    EXPECT_EQ(q->orchestraLineOffset, 6);
    // Both score sections appear, in document order and with nothing between them.
    EXPECT_EQ(score_text(), "i1 0 1\ni1 1 1\n");
    // The text is already back at its start, ready to be read.
    EXPECT_EQ(score_state(q)->scoreText->position, 0);
    // Both names become empty strings rather than null, although scoName was null before the read.
    EXPECT_STREQ(orcName, "");
    EXPECT_STREQ(scoName, "");

    // A sample named 7 becomes soundin.7 in the working directory, unlike the plain embedded file
    // below.
    EXPECT_EQ(read_file("soundin.7"), "hello");
    EXPECT_EQ(embedded("data/notes.txt"), "world");
    EXPECT_FALSE(exists("data"));  // not in the working directory
    ASSERT_NE(q->engineOptions.midiFileName, nullptr);
    EXPECT_EQ(read_file(q->engineOptions.midiFileName), "MThd");
    EXPECT_EQ(q->engineOptions.midiFileInput, 1);
    // An exact comparison: the MIDI bit is on and no other document flag is.
    EXPECT_EQ(q->documentFlags, qlMidiScoMask);
    EXPECT_STREQ(q->licenceText, "CC BY\n");
    EXPECT_TRUE(printed("**** Licence Information ****\nCC BY\n**** End of Licence Information ****\n"));
    EXPECT_EQ(q->openFileList, nullptr);

    // The name is copied first, since the options record is not to be relied on once the engine
    // has been reset.
    std::string midi = q->engineOptions.midiFileName;
    quarelReset(q);
    EXPECT_FALSE(exists("soundin.7"));
    EXPECT_FALSE(exists(midi));
    // Directories are counted as well, so one left over from data/notes.txt would show up here.
    EXPECT_EQ(tmp_files(), 0u);
}

TEST_F(DocumentTest, Base64Decoding)
{
    struct Case {
        const char *data;
        const char *decoded;  // null: fatal
        const char *error;
    };
    // Four characters carry three bytes, and each "=" takes one away, so "YQ==" is a single byte.
    // Blanks, tabs and line ends between the characters are skipped. In "YR==" the R is 17, binary
    // 010001: its first two bits complete the "a", and the remaining 0001 is not zero, so the data
    // is cut off inside a byte. Q is 16, binary 010000, and leaves only zeros.
    const Case cases[] = {
        {"YWJj\n", "abc", ""},
        {"YWI=\n", "ab", ""},
        {"YQ==\n", "a", ""},
        {" Y W\r\nJ\tj\r", "abc", ""},
        {"YWJj", "abc", ""},  // stops at the '<' of the end tag on the same line
        {"YW*j\n", nullptr, "Non base64 character *(2a)\n"},
        {"YR==\n", nullptr, "Truncated byte at end of base64 stream\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        // The end tag follows the data directly, so the row without a newline puts both on one
        // line. The file name is left unquoted, which the reader accepts as well.
        std::string doc = std::string("<QuarelSynthesizer>\n<QlFileB filename=f.bin>\n") + c.data +
                          "</QlFileB>\n</QuarelSynthesizer>\n";
        int r = read_document(doc);
        if (c.decoded) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(embedded("f.bin"), c.decoded);
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_EQ(r, -1);
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the first error is the expected one and allows more text behind it.
            EXPECT_EQ(errors.rfind(c.error, 0), 0u) << errors;
            EXPECT_EQ(embedded("f.bin"), "");  // no partial file left
        }
        EXPECT_EQ(q->openFileList, nullptr);
    }
}

TEST_F(DocumentTest, EmbeddedFileNamesThatLeaveTheirDirectoryAreRefused)
{
    // An absolute path, a climb at the start, a climb hidden behind a directory, an empty part and
    // an empty name. "a/../../escape" goes down one level and up two, so it ends one level above
    // where it began.
    for (const char *name : {"\"/tmp/quarel-escape\"", "../escape", "a/../../escape",
                             "\"a//b\"", "\"\""}) {
        SCOPED_TRACE(name);
        std::string doc = std::string("<QuarelSynthesizer>\n<QlFileB filename=") + name +
                          ">\nYWJj\n</QlFileB>\n</QuarelSynthesizer>\n";
        EXPECT_EQ(read_document(doc), -1);
        EXPECT_NE(errors.find("refused"), std::string::npos) << errors;
        EXPECT_FALSE(exists("/tmp/quarel-escape"));
        // The working and temporary directories are both children of root, so a name that climbs
        // one level out of either would land here.
        EXPECT_FALSE(exists(root + "/escape"));
        EXPECT_FALSE(exists(work + "/escape"));
        EXPECT_EQ(q->openFileList, nullptr);
    }
}

TEST_F(DocumentTest, ExistingFilesAreNeverOverwritten)
{
    write_file("soundin.3", "keep");
    write_file("notes.txt", "mine");
    EXPECT_EQ(read_document("<QuarelSynthesizer>\n<QlSampleB filename=\"3\">\nYWJj\n"
                            "</QlSampleB>\n</QuarelSynthesizer>\n"),
              -1);
    EXPECT_NE(errors.find("File soundin.3 already exists"), std::string::npos) << errors;
    // The contents are compared because a file that had been replaced would exist just the same.
    EXPECT_EQ(read_file("soundin.3"), "keep");

    // The embedded file would be decoded beside the temporary files, yet a file of that name in
    // the working directory is enough to refuse it.
    EXPECT_EQ(read_document("<QuarelSynthesizer>\n<QlFileB filename=\"notes.txt\">\nYWJj\n"
                            "</QlFileB>\n</QuarelSynthesizer>\n"),
              -1);
    EXPECT_NE(errors.find("File notes.txt already exists"), std::string::npos) << errors;
    EXPECT_EQ(read_file("notes.txt"), "mine");
}

TEST_F(DocumentTest, DocumentEndingInsideASectionFailsWithItsMissingEndTag)
{
    struct Case {
        const char *sections;
        const char *error;
    };
    // The second row ends in the middle of a line, without even a final newline. The encoded data
    // is complete in every row, so only the missing end tag can be the cause of the failure.
    const Case cases[] = {
        {"<QlFileB filename=\"f\">\nZm9v\n", "Missing end tag </QlFileB>"},
        {"<QlFileB filename=\"f\">\nZm9v", "Missing end tag </QlFileB>"},
        {"<QlMidifileB>\nTVRoZA==\n", "Missing end tag </QlMidifileB>"},
        {"<QlSampleB filename=\"2\">\naGk=\n", "Missing end tag </QlSampleB>"},
        {"<QlInstruments>\ninstr 1\n", "Missing end tag </QlInstruments>"},
        {"<QlScore>\ni1 0 1\n", "Missing end tag </QlScore>"},
        {"<QlOptions>\n-d\n", "Missing end tag </QlOptions>"},
        {"<QlVersion>\n5.18\n", "Missing end tag </QlVersion>"},
        {"<QlLicence>\nfree\n", "Missing end tag </QlLicence>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sections);
        EXPECT_EQ(read_document(std::string("<QuarelSynthesizer>\n") + c.sections), 0);
        EXPECT_EQ(errors.rfind(c.error, 0), 0u) << errors;
        EXPECT_NE(errors.find("in the section at line 2 of piece.qld"), std::string::npos);
        // The checks for leftovers run for every row and matter for those that embed a file: the
        // data was decoded, but without its end tag the file must not stay.
        EXPECT_FALSE(exists("soundin.2"));
        // Searched by suffix because the test does not know the rest of the temporary file's name.
        EXPECT_FALSE(tmp_has(".mid"));
        EXPECT_EQ(embedded("f"), "");
        EXPECT_EQ(q->openFileList, nullptr);
    }
}

TEST_F(DocumentTest, VersionRequirements)
{
    struct Case {
        const char *lines;
        const char *error;  // null: accepted
    };
    // The engine counts as 5.19 here. A bare number is a minimum, so 5.20 is refused and 5.19
    // passes, while "Before 5.19" fails because 5.19 does not come before itself. Several lines
    // must all hold, and a line without a version sets no condition.
    const Case cases[] = {
        {"5.20\n", "This QLD file requires a version of Quarel after 5.20"},
        {"Before 5.19\n", "This QLD file requires a version of Quarel before 5.19"},
        {"Before 5.20\nAfter 5.18\n", nullptr},
        {"After 5.18\n5.19\n", nullptr},
        {"  any text\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        int r = read_document(std::string("<QuarelSynthesizer>\n<QlVersion>\n") + c.lines +
                              "</QlVersion>\n</QuarelSynthesizer>\n");
        if (c.error) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errors.rfind(c.error, 0), 0u) << errors;
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(errors, "");
        }
    }
}

TEST_F(DocumentTest, StartTagUnknownTagsAndIgnoredOptions)
{
    EXPECT_EQ(read_document("<QlScore>\ni1 0 1\n</QlScore>\n"), 0);
    EXPECT_TRUE(printed("Could not find <QuarelSynthesizer> tag in QLD file.\n"));
    EXPECT_EQ(score_text(), "i1 0 1\n");  // the sections were still read

    // The spelling with an "s" is accepted as the opening tag too, hence the result 1. Of the two
    // unknown tags only <Foo> is reported; <Bar> is indented.
    EXPECT_EQ(read_document("<QuarelSynthesiser>\n<Foo>\n  <Bar>\n</QuarelSynthesiser>\n"), 1);
    EXPECT_TRUE(printed("unknown QLD tag: <Foo>\n"));
    EXPECT_FALSE(printed("Bar"));

    // Done by hand because read_document pre-compiles first, and the variable has to be set
    // between that step and the read.
    ASSERT_EQ(quarelPreCompile(q), 0);
    int yes = 1;
    ASSERT_EQ(quarelSetConfigurationVariable(q, "ignore_qlopts", &yes), 0);
    write_file("piece.qld", "<QuarelSynthesizer>\n<QlOptions>\n-d\n</QlOptions>\n"
                            "</QuarelSynthesizer>\n");
    orcName = nameBuffer;
    EXPECT_EQ(guarded([&] { return read_unified_file(q, &orcName, &scoName); }), 1);
    EXPECT_TRUE(printed("Skipping <QlOptions>\n"));
    // -d would have turned this to 0, as it does in the first test, so 1 shows that the section
    // had no effect.
    EXPECT_EQ(q->engineOptions.displays, 1);
}

// The generator runs only when the run allows documents to run programs.
class ScoreGeneratorTest : public DocumentTest {
protected:
    // The flag is enough: read_document looks at it on every call and sets the variable after its
    // pre-compile.
    ScoreGeneratorTest() { allowCommands = true; }
    std::string script(const char *name, const char *body)
    {
        std::string path = work + "/" + name;
        write_file(path, std::string("#!/bin/sh\n") + body);
        // The file is started as a program by its path, so it needs the execute bits that a newly
        // written file lacks.
        chmod(path.c_str(), 0755);
        return path;
    }
    int run(const std::string &bin)
    {
        return read_document("<QuarelSynthesizer>\n<QlScore bin=\"" + bin +
                             "\">\nNOTE\n</QlScore>\n</QuarelSynthesizer>\n");
    }
};

TEST_F(ScoreGeneratorTest, GeneratorWritesTheScoreAndItsFilesGo)
{
    // The generator gets two file names: the first holds the text of the section, the second is
    // where it must write the score. Here NOTE becomes "i1 0 1" on the way.
    std::string gen = script("gen.sh", "sed 's/NOTE/i1 0 1/' \"$1\" > \"$2\"\n");
    ASSERT_EQ(run(gen), 1) << all;
    EXPECT_EQ(score_text(), "i1 0 1\n");
    EXPECT_EQ(q->documentFlags, qlScoInMask);
    // The engine still remembers the name of the generated score, and scoName matches it, but the
    // file itself is gone once its text has been read.
    EXPECT_NE(std::string(get_sconame(q)), "");
    EXPECT_STREQ(scoName, get_sconame(q));
    EXPECT_FALSE(exists(get_sconame(q)));
    EXPECT_EQ(tmp_files(), 0u);
}

TEST_F(ScoreGeneratorTest, GeneratorTextIsNeverACommandLine)
{
    std::string gen = script("gen.sh", "cp \"$1\" \"$2\"\n");
    // The whole attribute is taken as the name of one program. No file has that name, so the run
    // fails and the part after the semicolon is never carried out.
    EXPECT_EQ(run(gen + "; touch pwned"), 0);
    EXPECT_TRUE(errors.find("External generation failed") == 0) << errors;
    EXPECT_FALSE(exists("pwned"));
    EXPECT_EQ(tmp_files(), 0u);

    // A generator that starts but exits with a status other than 0 counts as failed too, and its
    // temporary files are removed as well.
    EXPECT_EQ(run(script("fails.sh", "exit 3\n")), 0);
    EXPECT_TRUE(errors.find("External generation failed") == 0) << errors;
    EXPECT_EQ(tmp_files(), 0u);

    EXPECT_EQ(read_document("<QuarelSynthesizer>\n<QlScore bin=>\nNOTE\n</QlScore>\n"
                            "</QuarelSynthesizer>\n"),
              0);
    EXPECT_TRUE(errors.find("Missing program in tag <QlScore>") == 0) << errors;
}

}  // namespace
