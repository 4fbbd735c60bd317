// The compile driver: argument checks, option passes and option files,
// documents and plain files, score handling, result codes and threads.
#include "engine/core/compile.h"
#include "engine/core/corfile.h"
#include "engine/core/registry.h"
#include "engine/score/score.h"
#include "driver_fixture.h"

namespace {

using driver_test::DriverTest;
using driver_test::exists;
using driver_test::write_file;

// Compiles small orchestras, scores and documents through the public entry points and checks the
// result code, the messages and the state left in the engine. The fixture supplies a pre-compiled
// engine and an empty working directory, where a.orc and a.sco are put so that relative names
// resolve. Several tests compile more than once on the same engine, and messages pile up in `all`.
// A test therefore clears that string before it asks what a later run did or did not print, while
// engine fields are read straight after the run they belong to.
class CompileTest : public DriverTest {
protected:
    void SetUp() override
    {
        // The base step creates the working directory and enters it, so it has to come before any
        // file is written under a relative name.
        DriverTest::SetUp();
        write_file("a.orc", "; no instruments: the driver is what is tested\n");
        write_file("a.sco", "i1 0 1\n");
    }
    std::string sorted()
    {
        // The text stays the engine's and is only read here. "(none)" holds neither an "i" nor a
        // newline, so the searches for score lines in these tests fail when there is no sorted
        // text at all.
        Corfile *f = score_state(q)->sortedScoreText;
        return f ? corfile_body(f) : "(none)";
    }
};

TEST_F(CompileTest, OrchestraAndScoreFilesCompile)
{
    EXPECT_EQ(compile({"-d", "a.orc", "a.sco"}), 0) << all;
    EXPECT_TRUE(printed("Quarel version 5.19.02 beta (float samples) Feb 17 2013\n"));
    EXPECT_TRUE(printed("orchname: a.orc\n"));
    EXPECT_TRUE(printed("Sorting score\n"));
    EXPECT_NE(sorted().find("i"), std::string::npos) << sorted();
    // Compares pointers: the performance reads the very text that sorting left, not a second one
    // with equal contents.
    EXPECT_EQ(q->engineOptions.playScore, score_state(q)->sortedScoreText);
    // Masking with both bits and comparing with both demands that the two are set together, and
    // ignores whatever other state bits are on.
    EXPECT_EQ(q->engineState & (QL_STATE_COMPILED | QL_STATE_CLEANUP),
              QL_STATE_COMPILED | QL_STATE_CLEANUP);
    EXPECT_EQ(q->engineOptions.fileType, 1);   // no type given, no SFOUTYP: WAV
    EXPECT_EQ(q->engineOptions.writeHeader, 1);
    EXPECT_EQ(q->engineOptions.sampleFormat, 2);
    // An empty list means that the files opened during the compile were closed again by the time
    // it returned.
    EXPECT_EQ(q->openFileList, nullptr);
}

TEST_F(CompileTest, ResultCodesOfTheDriver)
{
    struct Case {
        std::vector<const char *> args;
        int result;
        const char *message;
    };
    // 0 is a finished compile, -1 a refusal, and 256 a run that ends early on request, after the
    // help text or the syntax check. Adding -I to --syntax-check-only lets the run go on to the
    // score, so that row expects 0.
    const Case cases[] = {
        {{}, -1, "insufficient arguments"},
        {{"--help"}, 256, "Long format:"},
        {{"-d"}, -1, "no orchestra name"},
        {{"-r", "48000", "a.orc", "a.sco"}, -1, "srate and krate overrides must occur jointly"},
        {{"-r", "48000", "-k", "4800", "a.orc", "a.sco"}, 0, "Sorting score"},
        {{"-i", "stdin", "-L", "stdin", "a.orc", "a.sco"}, -1, "error: multiple uses of stdin"},
        {{"--syntax-check-only", "a.orc", "a.sco"}, 256, "Syntax check completed.\n"},
        {{"--syntax-check-only", "-I", "a.orc", "a.sco"}, 0, "Sorting score"},
        {{"missing.orc", "a.sco"}, -1, "Failed to open input file missing.orc"},
        {{"a.orc", "missing.sco"}, -1, "cannot open scorefile missing.sco"},
        {{"--no-such-option", "a.orc", "a.sco"}, -1, "no-such-option"},
    };
    // The rows share one engine and run in order, so each also starts from what the one before it
    // left: the joint -r and -k row, for instance, follows the row refused for giving -r alone.
    for (const Case &c : cases) {
        std::string shown;
        for (const char *a : c.args)
            shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        all.clear();
        // The program name always takes the first place, so the row without arguments calls the
        // driver with a count of 1, not 0.
        std::vector<std::string> store{"quarel"};
        for (const char *a : c.args)
            store.emplace_back(a);
        std::vector<char *> argv;
        // Pointers are taken only once the store is complete, since adding another string could
        // move the earlier ones.
        for (auto &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        EXPECT_EQ(quarelCompile(q, static_cast<int>(store.size()), argv.data()), c.result);
        EXPECT_TRUE(printed(c.message)) << all;
        // Checked for the refused rows too: a compile that stops at missing.sco must also close
        // what it had opened.
        EXPECT_EQ(q->openFileList, nullptr);
    }
}

TEST_F(CompileTest, OutputTypeFromSfoutyp)
{
    struct Case {
        const char *value;
        const char *flag;  // null: none
        int fileType;      // -1: refused
    };
    // The names are case sensitive: "WAV" gives type 1 and "wav" is refused. The last row shows
    // that a type given by an option wins over the variable, as RAW alone gives 4 but RAW with -A
    // gives 2.
    const Case cases[] = {
        {"AIFF", nullptr, 2}, {"WAVE", nullptr, 1}, {"WAV", nullptr, 1}, {"IRCAM", nullptr, 10},
        {"RAW", nullptr, 4},  {"wav", nullptr, -1}, {"RAW", "-A", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // The value arrives through the --env option, because the fixture removes SFOUTYP from the
        // process environment.
        std::string env = std::string("--env:SFOUTYP=") + c.value;
        int r = c.flag ? compile({env.c_str(), c.flag, "a.orc", "a.sco"})
                       : compile({env.c_str(), "a.orc", "a.sco"});
        if (c.fileType < 0) {
            EXPECT_EQ(r, -1);
            // The text can name wav outright because that is the only refused row; another one
            // would need its own message.
            EXPECT_TRUE(printed("wav not a recognised SFOUTYP env setting")) << all;
        } else {
            EXPECT_EQ(r, 0) << all;
            EXPECT_EQ(q->engineOptions.fileType, c.fileType);
            // Only type 4 goes without a header, and the final type decides: RAW alone expects 0,
            // while RAW overridden by -A ends as type 2 and expects 1.
            EXPECT_EQ(q->engineOptions.writeHeader, c.fileType == 4 ? 0 : 1);
        }
    }
}

TEST_F(CompileTest, OptionFilesInOrderAndTheCommandLineLast)
{
    write_file(home + "/.quarelrc", "-A\n-m 7\n");
    write_file(root + "/rc", "-J\n");
    write_file(".quarelrc", "-h\n--keep-sorted-score\n");

    // $HOME/.quarelrc, then the local file overrides it.
    EXPECT_EQ(compile({"a.orc", "a.sco"}), 0) << all;
    EXPECT_TRUE(printed("Reading options from $HOME/.quarelrc\n"));
    EXPECT_TRUE(printed("Reading options from local directory .quarelrc \n"));
    // The home file asks for -A, which is type 2, and the local file then asks for -h, which is
    // type 4, so the later one wins. Level 7 survives because the local file says nothing about
    // it.
    EXPECT_EQ(q->engineOptions.fileType, 4);
    EXPECT_EQ(q->engineOptions.messageLevel, 7);
    EXPECT_FALSE(exists("score.srt"));  // each pass starts without it

    // $QUARELRC replaces $HOME/.quarelrc; the command line beats both.
    set_env("QUARELRC", (root + "/rc").c_str());
    // Without this the first run's "$HOME" line would still be in the text and the check below
    // that it is absent would fail.
    all.clear();
    EXPECT_EQ(compile({"-W", "a.orc", "a.sco"}), 0) << all;
    EXPECT_TRUE(printed("Reading options from $QUARELRC: " + root + "/rc \n"));
    EXPECT_FALSE(printed("$HOME"));
    EXPECT_EQ(q->engineOptions.fileType, 1);
    // Level 7 comes only from the home file, so any other level shows that its options were not
    // applied.
    EXPECT_NE(q->engineOptions.messageLevel, 7);

    // A $QUARELRC that names no readable file costs only a warning: the home file is read in its
    // place and the compile still succeeds.
    set_env("QUARELRC", (root + "/none").c_str());
    all.clear();
    EXPECT_EQ(compile({"a.orc", "a.sco"}), 0) << all;
    EXPECT_TRUE(printed("WARNING: cannot open quarelrc file " + root + "/none\n"));
    EXPECT_TRUE(printed("Reading options from $HOME/.quarelrc\n"));
}

TEST_F(CompileTest, BadOptionFilesFailAndLeaveNothingOpen)
{
    std::string rc = home + "/.quarelrc";
    std::string other = root + "/other.opt";
    // This file points back at the option file, so the last row makes a loop of two files. It is
    // written once, while the option file itself is replaced for each row.
    write_file(other, "-@ " + rc + "\n");
    struct Case {
        std::string text;
        const char *message;
    };
    const Case cases[] = {
        {"-d\n-W something.orc\n", "orchestra and score name not allowed in .quarelrc"},
        {"--no-such-option\n", "no-such-option"},
        {"-@ " + rc + "\n", "already being read"},     // names itself
        {"-@ " + other + "\n", "already being read"},  // names itself through other.opt
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write_file(rc, c.text);
        all.clear();
        EXPECT_EQ(compile({"a.orc", "a.sco"}), -1);
        EXPECT_TRUE(printed(c.message)) << all;
        // The last row is refused while one option file is being read from inside another, so both
        // must be closed on the way out.
        EXPECT_EQ(q->openFileList, nullptr);
    }
}

TEST_F(CompileTest, SingleNameIsADocumentUnlessOrc)
{
    // The file exists, but a single name is taken as a document, and this one fails because it has
    // no opening tag.
    EXPECT_EQ(compile({"a.orc"}), -1);
    EXPECT_TRUE(printed("UnifiedQLD: a.orc\n"));
    EXPECT_TRUE(printed("Could not find <QuarelSynthesizer> tag in QLD file.\n"));
    EXPECT_TRUE(printed("Reading QLD failed ... stopping"));

    all.clear();
    // --orc turns the single name into an orchestra. No score file is named, so the compile falls
    // back on a dummy score.
    EXPECT_EQ(compile({"--orc", "-L", "stdin", "a.orc"}), 0) << all;
    EXPECT_TRUE(printed("orchname: a.orc\n"));
    EXPECT_TRUE(printed("realtime performance using dummy numeric scorefile\n"));
    // The newline in the pattern ties the match to the start of a line, so it cannot be found in
    // the middle of another one.
    EXPECT_NE(sorted().find("\nf 0 7999999"), std::string::npos) << sorted();
}

TEST_F(CompileTest, DocumentCompilesAndTheCommandLineOverridesItsOptions)
{
    write_file("piece.qld",
               "<QuarelSynthesizer>\n<QlOptions>\n-A -m 3\n</QlOptions>\n"
               "<QlInstruments>\n</QlInstruments>\n"
               "<QlScore>\ni1 0 2\n</QlScore>\n</QuarelSynthesizer>\n");
    EXPECT_EQ(compile({"-W", "piece.qld"}), 0) << all;
    EXPECT_TRUE(printed("Creating orchestra\n"));
    // No orchestra file name is announced, since the orchestra came out of the document.
    EXPECT_FALSE(printed("orchname:"));
    EXPECT_STREQ(q->unifiedDocumentName, "piece.qld");
    EXPECT_EQ(q->engineOptions.fileType, 1);       // command line last
    EXPECT_EQ(q->engineOptions.messageLevel, 3);   // from the document
    EXPECT_NE(sorted().find("i"), std::string::npos);
    EXPECT_EQ(q->openFileList, nullptr);

    // A document with no score section runs on the dummy score.
    write_file("noscore.qld", "<QuarelSynthesizer>\n<QlInstruments>\n"
                              "</QlInstruments>\n</QuarelSynthesizer>\n");
    // This runs on the engine that has just held piece.qld; finding the dummy line shows that the
    // earlier score was not taken in its place.
    EXPECT_EQ(compile({"noscore.qld"}), 0) << all;
    EXPECT_NE(sorted().find("\nf 0 7999999"), std::string::npos) << sorted();
}

TEST_F(CompileTest, PresortedScoreIsNotSortedAgain)
{
    write_file("old.srt", "i 1 0 1\ne\n");
    EXPECT_EQ(compile({"a.orc", "old.srt"}), 0) << all;
    EXPECT_TRUE(printed("using previous old.srt\n"));
    EXPECT_FALSE(printed("Sorting score"));
    // Equality, not a search: the file's text has to come through unchanged.
    EXPECT_EQ(sorted(), "i 1 0 1\ne\n");
}

TEST_F(CompileTest, KeepSortedScoreOnTheCommandLineWritesIt)
{
    // The same option in the local option file leaves no score.srt in the option file test above;
    // given on the command line it has to.
    EXPECT_EQ(compile({"--keep-sorted-score", "a.orc", "a.sco"}), 0) << all;
    // Stops here when the file is missing, because read_file would return an empty string and the
    // comparison would hide the real cause.
    ASSERT_TRUE(exists("score.srt"));
    EXPECT_EQ(driver_test::read_file("score.srt"), sorted());
}

TEST_F(CompileTest, FromStrings)
{
    char program[] = "quarel";
    char flag[] = "-A";
    char name[] = "ignored.orc";
    char *argv[] = {program, flag, name, nullptr};
    // The orchestra and score come from the strings, so the file name in argv is passed over: no
    // such file exists, and orchestraName stays null.
    EXPECT_EQ(quarelCompileFromStrings(q, "", "i1 0 1\n", 3, argv), 0) << all;
    EXPECT_EQ(q->engineOptions.fileType, 2);
    EXPECT_EQ(q->orchestraName, nullptr);
    EXPECT_NE(sorted().find("i"), std::string::npos);

    // With a count of 1 only the program name is seen, although the array still holds -A. A null
    // score selects the dummy score.
    EXPECT_EQ(quarelCompileFromStrings(q, "", nullptr, 1, argv), 0) << all;
    EXPECT_NE(sorted().find("\nf 0 7999999"), std::string::npos) << sorted();

    // A null orchestra is refused, whereas the empty one above is accepted.
    EXPECT_EQ(quarelCompileFromStrings(q, nullptr, nullptr, 1, argv), -1);
}

TEST_F(CompileTest, WorkerThreadsStartBeforeThePerformance)
{
    EXPECT_EQ(compile({"-j", "4", "a.orc", "a.sco"}), 0) << all;
    int n = 0;
    for (WorkerThreadNode *w = q->workerThreads; w; w = w->next) {
        // The handles must exist as soon as the compile returns, since nothing has been performed
        // yet.
        ASSERT_NE(w->threadId, nullptr);
        n++;
    }
    // A count of 4 gives three nodes, one fewer than the number asked for.
    EXPECT_EQ(n, 3);

    // The next compile joins them and frees their handles and barriers.
    EXPECT_EQ(compile({"-j", "1", "a.orc", "a.sco"}), 0);
    EXPECT_EQ(q->workerThreads, nullptr);
    EXPECT_EQ(q->barrierStart, nullptr);
    EXPECT_EQ(q->barrierEnd, nullptr);
}

// A count above the bound is refused wherever it comes from, before the
// orchestra is compiled and before any worker starts.
TEST_F(CompileTest, TooManyThreadsAreRefusedBeforeAnyStarts)
{
    write_file("j.qld", "<QuarelSynthesizer>\n<QlOptions>\n-j 1000\n</QlOptions>\n"
                        "<QlInstruments>\n</QlInstruments>\n</QuarelSynthesizer>\n");
    struct Case {
        const char *name;
        std::function<int()> run;
        const char *message;
    };
    char program[] = "quarel";
    char *argv[] = {program, nullptr};
    // 257 is the first count above the bound of 256. Each row keeps its run as a function, so that
    // its files and options are set up only when its turn comes.
    const Case cases[] = {
        {"command line", [&] { return compile({"-j", "257", "a.orc", "a.sco"}); },
         "too many performance threads (257): at most 256"},
        {"document", [&] { return compile({"j.qld"}); },
         "too many performance threads (1000): at most 256"},
        {"option file",
         [&] {
             write_file(home + "/.quarelrc", "--num-threads=300\n");
             int r = compile({"a.orc", "a.sco"});
             // Removed before returning, so that the count of 300 cannot be picked up by the row
             // that follows.
             unlink((home + "/.quarelrc").c_str());
             return r;
         },
         "too many performance threads (300): at most 256"},
        // A host may write the record itself once the engine is pre-compiled.
        {"options record",
         [&] {
             q->engineOptions.numThreads = 100000;
             // The argument count of 1 leaves no option on the command line that could replace the
             // number written into the record.
             return quarelCompileFromStrings(q, "", "i1 0 1\n", 1, argv);
         },
         "too many performance threads (100000): at most 256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The last row writes into the options record before it calls the compiler, so the engine
        // has to be pre-compiled by then.
        ASSERT_EQ(quarelPreCompile(q), 0);
        all.clear();
        EXPECT_EQ(c.run(), -1);
        EXPECT_TRUE(printed(c.message)) << all;
        EXPECT_FALSE(printed("Sorting score")) << all;
        EXPECT_EQ(q->workerThreads, nullptr);
    }
}

TEST_F(CompileTest, RebuildPutsTheMainTableFirst)
{
    ASSERT_EQ(quarelAppendOpcode(q, "modop", 0, 1, "", "", nullptr, nullptr, nullptr), 0);
    // The guard turns a fatal error into -1, so 0 means that the rebuild ran to its end.
    EXPECT_EQ(guarded([&] {
                  rebuild_opcode_list(q);
                  return 0;
              }),
              0);
    ASSERT_NE(q->opcodeEntries, nullptr);
    // The row with the empty name must be at index 0, which is why the appended opcode has to be
    // found at an index above 0.
    EXPECT_STREQ(q->opcodeEntries[0].name, "");
    int modop = find_opcode(q, "modop");
    EXPECT_GT(modop, 0);

    // A second rebuild keeps the same rows.
    int rows = static_cast<int>(q->opcodeEntriesEnd - q->opcodeEntries);
    guarded([&] {
        rebuild_opcode_list(q);
        return 0;
    });
    EXPECT_EQ(static_cast<int>(q->opcodeEntriesEnd - q->opcodeEntries), rows);
    EXPECT_EQ(find_opcode(q, "modop"), modop);
}

}  // namespace
