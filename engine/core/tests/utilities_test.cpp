/*
 * Checks the engine's utility registry through its public calls, and the score sort and extract
 * entries through temporary streams. Each test builds its own UtilityEngine, which owns one engine
 * and gathers everything that engine prints. The two sample routines, echo and dies, are
 * registered by name and reach that fixture through the engine's host data. Tests then compare
 * return codes, the gathered text and some fields of the engine record itself, so a change to
 * those fields or to message wording shows up here.
 */
#include "engine/core/engine.h"
#include "engine/core/utilities.h"
#include "engine/score/score.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Passes itself to quarelCreate as host data, which is how the static callbacks get from a QUAREL
// pointer back to the fixture. The strings are declared before q, so they exist before the engine
// is made and outlive its destruction in the destructor body.
struct UtilityEngine {
    std::string messages;
    std::vector<std::string> argsSeen;
    QUAREL *q = quarelCreate(this);

    static void collect(QUAREL *q, int, const char *format, va_list args)
    {
        // A single message longer than 2047 characters is cut here, because vsnprintf keeps the
        // last byte for the NUL.
        char buffer[2048];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        self(q)->messages += buffer;
    }
    static UtilityEngine *self(QUAREL *q) { return static_cast<UtilityEngine *>(quarelGetHostData(q)); }

    UtilityEngine() { quarelSetMessageCallback(q, collect); }
    ~UtilityEngine() { quarelDestroy(q); }
};

// Records its arguments and returns 42, a value that differs from both 0 and -1, so a test can
// tell the routine's own result from a status of the runner.
int echo(QUAREL *q, int argc, char **argv)
{
    for (int i = 0; i < argc; i++)
        UtilityEngine::self(q)->argsSeen.push_back(argv[i]);
    return 42;
}

// Keeps running after quarelDie so the tests can see that the call returns inside a utility. The 7
// must not come out of quarelRunUtility, which is expected to give -1 instead.
int dies(QUAREL *q, int, char **)
{
    quarelDie(q, "utility gave up");
    quarelMessage(q, "utility went on\n");
    return 7;
}

TEST(Utilities, RegisteredOnceAndListedSorted)
{
    UtilityEngine e;
    EXPECT_EQ(0, quarelAddUtility(e.q, "b", echo));
    EXPECT_EQ(0, quarelAddUtility(e.q, "a", echo));
    EXPECT_EQ(0, quarelAddUtility(e.q, "c", dies));
    // A taken name is refused even with a different routine.
    EXPECT_EQ(-1, quarelAddUtility(e.q, "b", dies));
    EXPECT_EQ(-1, quarelAddUtility(e.q, "", echo));
    EXPECT_EQ(-1, quarelAddUtility(e.q, nullptr, echo));
    EXPECT_EQ(-1, quarelAddUtility(e.q, "d", nullptr));
    EXPECT_EQ(-1, quarelAddUtility(nullptr, "d", echo));

    char **names = quarelListUtilities(e.q);
    ASSERT_NE(nullptr, names);
    // The names are copied into strings because the list is deleted before the comparison.
    std::vector<std::string> listed;
    for (char **n = names; *n; n++)
        listed.push_back(*n);
    quarelDeleteUtilityList(e.q, names);
    quarelDeleteUtilityList(e.q, nullptr);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), listed);
    // Registration order is kept on the list itself.
    EXPECT_STREQ("b", e.q->utilityList->name);
    // With b, a, c registered in that order, the second node is a.
    EXPECT_EQ(echo, e.q->utilityList->next->routine);
}

TEST(Utilities, RunPassesArgumentsAndResult)
{
    UtilityEngine e;
    ASSERT_EQ(0, quarelAddUtility(e.q, "echo", echo));
    char a0[] = "echo", a1[] = "-x";
    char *argv[] = {a0, a1, nullptr};
    EXPECT_EQ(42, quarelRunUtility(e.q, "echo", 2, argv));
    EXPECT_EQ((std::vector<std::string>{"echo", "-x"}), e.argsSeen);
    EXPECT_EQ("util echo:\n", e.messages);
    // The state bit and both names are read after the run has ended, so they are expected to stay
    // set.
    EXPECT_TRUE(e.q->engineState & QL_STATE_UTILITY);
    EXPECT_STREQ("echo", e.q->orchestraName);
    EXPECT_STREQ("echo", e.q->scoreName);
    EXPECT_EQ(-1, quarelRunUtility(nullptr, "echo", 0, nullptr));
}

TEST(Utilities, UnknownNameListsWhatThereIs)
{
    UtilityEngine e;
    // With nothing registered, the error stands alone and no heading for a list follows.
    EXPECT_EQ(-1, quarelRunUtility(e.q, "zz", 0, nullptr));
    EXPECT_EQ("Error: utility 'zz' not found\n", e.messages);

    ASSERT_EQ(0, quarelAddUtility(e.q, "b", echo));
    ASSERT_EQ(0, quarelAddUtility(e.q, "a", echo));
    ASSERT_EQ(0, quarelSetUtilityDescription(e.q, "a", "does a"));
    struct Case {
        const char *name;
        const char *error;
    };
    // A null or empty name drops the quoted part of the error, but the list still follows. It
    // comes out sorted, and only a has a tab and a description because b was given none.
    for (const Case &c : {Case{"zz", "Error: utility 'zz' not found\n"},
                          Case{"", "Error: utility not found\n"},
                          Case{nullptr, "Error: utility not found\n"}}) {
        e.messages.clear();
        EXPECT_EQ(-1, quarelRunUtility(e.q, c.name, 0, nullptr));
        EXPECT_EQ(std::string(c.error) + "The available utilities are:\n    a\tdoes a\n    b\n",
                  e.messages);
    }
    EXPECT_TRUE(e.argsSeen.empty());
}

TEST(Utilities, FatalErrorReturnsItsCodeAndRestoresTheTarget)
{
    UtilityEngine e;
    ASSERT_EQ(0, quarelAddUtility(e.q, "dies", dies));
    EXPECT_EQ(-1, quarelRunUtility(e.q, "dies", 0, nullptr));
    // Searches instead of comparing the whole text, since other output may surround these two
    // lines. Their order shows that the routine went on after the fatal error.
    EXPECT_NE(std::string::npos, e.messages.find("utility gave up\nutility went on\n"));
    EXPECT_EQ(nullptr, e.q->errorJump);
    EXPECT_EQ(0, e.q->pendingJump);
    EXPECT_EQ(0, e.q->foreignCallDepth);

    // Run inside the host's own API call, whose later fatal error still
    // reaches that call.
    bool reachedEnd = false;
    int inner = 0;
    // The inner run catches its own fatal error and hands -1 back to the lambda. The second
    // quarelDie then has to leave through the outer guard, so reachedEnd stays false and outer
    // becomes -1.
    int outer = quarel::apiGuard(e.q, [&] {
        inner = quarelRunUtility(e.q, "dies", 0, nullptr);
        quarelDie(e.q, "host call failed");
        reachedEnd = true;
        return 0;
    });
    EXPECT_EQ(-1, inner);
    EXPECT_EQ(-1, outer);
    EXPECT_FALSE(reachedEnd);
    EXPECT_EQ(nullptr, e.q->errorJump);
}

TEST(Utilities, Descriptions)
{
    UtilityEngine e;
    ASSERT_EQ(0, quarelAddUtility(e.q, "u", echo));
    EXPECT_EQ(nullptr, quarelGetUtilityDescription(e.q, "u"));
    EXPECT_EQ(0, quarelSetUtilityDescription(e.q, "u", "first"));
    EXPECT_EQ(0, quarelSetUtilityDescription(e.q, "u", "second"));
    EXPECT_STREQ("second", quarelGetUtilityDescription(e.q, "u"));
    // An empty string clears the description just as a null pointer does, and the getter then
    // returns null, not an empty string.
    EXPECT_EQ(0, quarelSetUtilityDescription(e.q, "u", ""));
    EXPECT_EQ(nullptr, quarelGetUtilityDescription(e.q, "u"));
    EXPECT_EQ(0, quarelSetUtilityDescription(e.q, "u", "third"));
    EXPECT_EQ(0, quarelSetUtilityDescription(e.q, "u", nullptr));
    EXPECT_EQ(nullptr, quarelGetUtilityDescription(e.q, "u"));
    EXPECT_EQ(-1, quarelSetUtilityDescription(e.q, "v", "x"));
    EXPECT_EQ(-1, quarelSetUtilityDescription(e.q, nullptr, "x"));
    EXPECT_EQ(nullptr, quarelGetUtilityDescription(e.q, "v"));
    EXPECT_EQ(nullptr, quarelGetUtilityDescription(e.q, nullptr));
}

TEST(Utilities, ResetForgetsEveryUtility)
{
    UtilityEngine e;
    ASSERT_EQ(0, quarelAddUtility(e.q, "u", echo));
    quarelReset(e.q);
    EXPECT_EQ(nullptr, e.q->utilityList);
    // The name is free again after the reset; a surviving entry would make this return -1 as a
    // duplicate.
    EXPECT_EQ(0, quarelAddUtility(e.q, "u", echo));
}

// Feeds the score text through a temporary input stream and returns what the sort wrote. Both
// streams are rewound between writing and reading, as each is used in both directions.
std::string run_sort(QUAREL *q, const std::string &score, int *result)
{
    FILE *in = tmpfile(), *out = tmpfile();
    std::fputs(score.c_str(), in);
    std::rewind(in);
    *result = quarelScoreSort(q, in, out);
    std::rewind(out);
    std::string text;
    for (int c; (c = std::getc(out)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(in);
    std::fclose(out);
    return text;
}

TEST(ScoreSortEntry, WritesTheSortedScore)
{
    UtilityEngine e;
    // Starts at a value other than 0, so a result that was not stored cannot pass for success.
    int r = -99;
    std::string sorted = run_sort(e.q, "i1 0 1\n", &r);
    EXPECT_EQ(0, r) << e.messages;
    EXPECT_NE(std::string::npos, sorted.find("i 1 0.000000 0.000000 1.000000 1.000000\n")) << sorted;
    // Stops the test on shorter text, where size minus 2 would wrap around to a huge position.
    ASSERT_GE(sorted.size(), 2u);
    EXPECT_EQ("e\n", sorted.substr(sorted.size() - 2));
    // The sorted text went to the stream and is released.
    EXPECT_EQ(nullptr, score_state(e.q)->sortedScoreText);
    // A second sort starts from its own input.
    std::string again = run_sort(e.q, "i2 0 1\n", &r);
    EXPECT_EQ(0, r);
    EXPECT_EQ(std::string::npos, again.find("i 1 ")) << again;
}

TEST(ScoreSortEntry, MissingStreamsAreRefused)
{
    UtilityEngine e;
    FILE *f = tmpfile();
    EXPECT_EQ(-1, quarelScoreSort(e.q, nullptr, f));
    EXPECT_EQ(-1, quarelScoreSort(e.q, f, nullptr));
    // The extract entry takes one more stream than the sort, and here only that last one is
    // missing.
    EXPECT_EQ(-1, quarelScoreExtract(e.q, f, f, nullptr));
    EXPECT_EQ(-1, quarelScoreSort(nullptr, f, f));
    EXPECT_NE(std::string::npos, e.messages.find("quarelScoreSort: missing input or output stream"));
    std::fclose(f);
}

}  // namespace
