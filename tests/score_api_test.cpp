// Scores cut by an extract file, and scores run through the default qlscore
// routine, as a user performs them.
#include "e2e_support.h"
#include "support/orchestra_run.h"

#include <string>
#include <unistd.h>

namespace {

using orchestratest::Performance;

// Each note reports its p4 and start time.
const char *kReportingOrc = "instr 1\n  prints \"note %d at %.2f\\n\", p4, p2\nendin\n";

bool contains(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// Works in a fresh directory (qlscore processing writes its files in the
// current one) and returns to the old one however the test ends.
struct InScratchDirectory {
    e2e::TempDir dir;
    char here[4096] = {};
    bool moved = getcwd(here, sizeof here) && chdir(dir.path().c_str()) == 0;
    ~InScratchDirectory()
    {
        if (moved && chdir(here) != 0)
            std::abort();
    }
};

TEST(ScoreExtraction, ExtractFilePlaysOnlyTheWindow)
{
    e2e::TempDir dir;
    std::string control = dir.file("window.xtr");
    e2e::writeFile(control, "i 1\nf 1:2\nt 1:5\n");
    Performance p(kReportingOrc, "i 1 0 1 1\ni 1 1 2 2\ni 1 3 1 3\ni 1 6 1 4\ni 2 3 1 5\n",
                  {"-x", control});
    ASSERT_EQ(p.compileResult, 0) << p.messages;
    EXPECT_TRUE(contains(p.messages, "  ... extracting ...\n")) << p.messages;
    EXPECT_FALSE(contains(p.messages, "note 1 ")) << p.messages;
    EXPECT_TRUE(contains(p.messages, "note 2 at 2.00")) << p.messages;  // cut at the window's start
    EXPECT_TRUE(contains(p.messages, "note 3 at 3.00")) << p.messages;
    EXPECT_FALSE(contains(p.messages, "note 4 ")) << p.messages;
    // Instrument 2 is not selected, so no note of it is started at all.
    EXPECT_FALSE(contains(p.messages, "instr 2")) << p.messages;
    // The performance runs from the window's start to its end: 3 seconds.
    EXPECT_NEAR(p.periods, 300, 2) << p.messages;
}

TEST(ScoreExtraction, MissingExtractFileFailsTheCompile)
{
    Performance p(kReportingOrc, "i 1 0 1 1\n", {"-x", "/nonexistent/window.xtr"});
    EXPECT_NE(p.compileResult, 0);
    EXPECT_TRUE(contains(p.messages, "cannot open extract file /nonexistent/window.xtr"))
        << p.messages;
}

TEST(QlscoreProcessing, DefaultRoutinePlaysSectionBySection)
{
    InScratchDirectory scratch;
    ASSERT_TRUE(scratch.moved);  // qlscore.out is written here
    {
        Performance p(kReportingOrc, "i 1 0 0.5 1\ni 1 0.5 0.5 2\ns\ni 1 0 0.5 3\ne\n", {"-C"});
        EXPECT_EQ(p.compileResult, 0) << p.messages;
        const std::string &m = p.messages;
        EXPECT_TRUE(contains(m, "using Qlscore processing\n")) << m;
        size_t s1 = m.find("SECTION 1:"), n1 = m.find("note 1 at 0.00"),
               n2 = m.find("note 2 at 0.50"), s2 = m.find("SECTION 2:"),
               n3 = m.find("note 3 at 0.00");
        ASSERT_NE(s1, std::string::npos) << m;
        ASSERT_NE(n1, std::string::npos) << m;
        ASSERT_NE(n2, std::string::npos) << m;
        ASSERT_NE(s2, std::string::npos) << m;
        ASSERT_NE(n3, std::string::npos) << m;
        EXPECT_LT(s1, n1);
        EXPECT_LT(n1, n2);
        EXPECT_LT(n2, s2);
        EXPECT_LT(s2, n3);
        // Then the end: nothing more is played.
        EXPECT_EQ(m.find("note ", n3 + 1), std::string::npos) << m;
        EXPECT_EQ(p.count("new alloc for instr 1:"), 2u) << m;
        // The routine played the score itself: no second pass over qlscore.srt.
        EXPECT_FALSE(contains(m, "playing from qlscore.srt")) << m;
    }
}

// Instrument 1 counts the notes that start; instrument 2 reports the count.
const char *kCountingOrc = "gicount init 0\n"
                           "instr 1\n  gicount = gicount + 1\nendin\n"
                           "instr 2\n  prints \"started %d\\n\", gicount\nendin\n";

// Sections of many short notes, each closed by the report of instrument 2.
std::string counted_sections(std::initializer_list<int> notes)
{
    std::string score;
    char line[64];
    for (int n : notes) {
        for (int i = 0; i < n; i++) {
            std::snprintf(line, sizeof line, "i 1 %.4f 0.01\n", i * 0.0001);
            score += line;
        }
        std::snprintf(line, sizeof line, "i 2 %.4f 0.01\ns\n", n * 0.0001 + 0.02);
        score += line;
    }
    return score;
}

// Sections longer than the first lists hold are played whole.
TEST(QlscoreProcessing, LongSectionsStartEveryNote)
{
    InScratchDirectory scratch;
    ASSERT_TRUE(scratch.moved);
    struct Case {
        std::initializer_list<int> notes;
        std::vector<std::string> reports;
    } cases[] = {
        {{4000}, {"started 4000\n"}},
        {{4001}, {"started 4001\n"}},
        {{20000}, {"started 20000\n"}},
        {{6000, 5000}, {"started 6000\n", "started 11000\n"}},
    };
    for (const Case &c : cases) {
        std::string score = counted_sections(c.notes);
        Performance p(kCountingOrc, score.c_str(), {"-C"});
        SCOPED_TRACE(c.reports.back());
        EXPECT_EQ(p.compileResult, 0);
        EXPECT_FALSE(contains(p.messages, "Not enough memory")) << p.messages.substr(0, 2000);
        size_t at = 0;
        for (const std::string &report : c.reports) {
            at = p.messages.find(report, at);
            ASSERT_NE(at, std::string::npos) << report;
        }
        EXPECT_EQ(p.count("started "), c.reports.size());
    }
}

// A host routine that keeps instrument 1 of each section and writes it out:
// the performance then plays the sorted result.
TEST(QlscoreProcessing, HostRoutineWritesTheScoreThatIsPlayed)
{
    InScratchDirectory scratch;
    ASSERT_TRUE(scratch.moved);
    {
        QUAREL *q = quarelCreate(nullptr);
        std::string messages;
        quarelSetHostData(q, &messages);
        quarelSetMessageCallback(q, [](QUAREL *e, int, const char *format, va_list args) {
            char text[4096];
            std::vsnprintf(text, sizeof text, format, args);
            *static_cast<std::string *>(quarelGetHostData(e)) += text;
        });
        quarelSetQlscoreCallback(q, [](QUAREL *e) {
            for (;;) {
                ScoreEventList *section = qlscoreListGetSection(e);
                if (!section || section->eventCount == 0) {
                    qlscoreListFree(e, section);
                    break;
                }
                ScoreEventList *kept = qlscoreListExtractInstruments(e, section, "1");
                qlscoreListPut(e, kept);
                qlscorePutString(e, "s");
                qlscoreListFree(e, kept);
                qlscoreListFreeEvents(e, section);
            }
            qlscorePutString(e, "e");
            return 0;
        });
        std::string orc = std::string(orchestratest::kHeader) + kReportingOrc +
                          "instr 2\n  prints \"other\\n\"\nendin\n";
        const char *argv[] = {"quarel", "-n", "-d", "-C"};
        ASSERT_EQ(quarelCompileFromStrings(q, orc.c_str(),
                                           "t 0 120\ni 1 0 1 1\ni 2 0 1 9\ni 1 2 1 2\ns\ni 1 0 1 3\n",
                                           4, const_cast<char **>(argv)),
                  0)
            << messages;
        int periods = 0;
        while (periods < 10000 && quarelPerformKsmps(q) == 0)
            periods++;
        EXPECT_TRUE(contains(messages, "sorting qlscore.out ..\n")) << messages;
        EXPECT_TRUE(contains(messages, "playing from qlscore.srt\n")) << messages;
        EXPECT_TRUE(contains(messages, "note 1 at 0.00")) << messages;
        EXPECT_TRUE(contains(messages, "note 2 at 1.00")) << messages;  // beat 2 at 120
        EXPECT_TRUE(contains(messages, "note 3 at 0.00")) << messages;
        EXPECT_FALSE(contains(messages, "other")) << messages;
        std::string written = e2e::readFile("qlscore.out");
        EXPECT_TRUE(contains(written, "w 0 120\ni 1 0 0 1 0.5 1\n")) << written;
        quarelDestroy(q);
    }
}

}  // namespace
