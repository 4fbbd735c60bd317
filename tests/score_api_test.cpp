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
    e2e::TempDir dir;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // qlscore.out is written here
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
    ASSERT_EQ(chdir(here), 0);
}

// A host routine that keeps instrument 1 of each section and writes it out:
// the performance then plays the sorted result.
TEST(QlscoreProcessing, HostRoutineWritesTheScoreThatIsPlayed)
{
    e2e::TempDir dir;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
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
    ASSERT_EQ(chdir(here), 0);
}

}  // namespace
