/*
 * Checks message printing, fatal exits and message translation through the engine's C entry
 * points. Printing and fatal-exit tests build a MsgEngine, a zeroed QUAREL record whose callback
 * stores what is printed, then compare the stored prints or the record's fields. Code that may
 * jump out runs under apiGuard, which turns the jump into a return value. The localisation tests
 * work on the process-wide locale instead, and those that switch LC_MESSAGES put the old setting
 * back.
 */
#include "engine/core/engine.h"
#include "engine/core/messages.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <libintl.h>

#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Msg = std::pair<int, std::string>;

// A bare record with a message routine that keeps what it is given.
struct MsgEngine {
    // Owned here and made with calloc, so no engine start-up code runs and a field the constructor
    // doesn't set is zero or null.
    QUAREL *q;
    std::vector<Msg> msgs;

    MsgEngine()
    {
        q = static_cast<QUAREL *>(std::calloc(1, sizeof(QUAREL)));
        // Tests set the level through engineOptions and read it through options, so both must lead
        // to the same storage.
        q->options = &q->engineOptions;
        // 135 is 128 + 4 + 2 + 1, so the bit of value 4, which lets warnings through, is set.
        q->engineOptions.messageLevel = 135;
        q->messageAttributesEnabled = 1;
        // The static callback finds its way back to this object through hostData, so a MsgEngine
        // must stay at its address and not be copied.
        q->hostData = this;
        q->messageCallback = record;
    }
    ~MsgEngine() { std::free(q); }

    // Formats at once, because the va_list is only valid during the call. Each call adds one
    // entry, so tests see how a message was split into prints; text beyond 511 characters is cut.
    static void record(QUAREL *q, int attr, const char *format, va_list args)
    {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, format, args);
        static_cast<MsgEngine *>(q->hostData)->msgs.emplace_back(attr, buf);
    }
};

// quarelErrMsgV takes a va_list, so this wrapper builds one from ordinary arguments for the case
// table.
void callErrMsgV(QUAREL *q, const char *prefix, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    quarelErrMsgV(q, prefix, format, args);
    va_end(args);
}

TEST(Messages, PrintingEntriesPassAttributesAndNewlines)
{
    struct Case {
        const char *name;
        int messageLevel;
        int debug;
        // A plain function pointer, so the lambdas in the table cannot capture and get the engine
        // as their argument.
        void (*call)(QUAREL *);
        std::vector<Msg> expected;
    };
    // Warnings need bit 4 of the level and debug messages the debug option, while errors print
    // even at level 0. Warnings, debug messages and errors send their newline as a print of its
    // own; quarelMessage adds none. The error prefix is passed on as plain text: "pre: %d" comes
    // back unchanged and the 5 goes to "m%d".
    const Case cases[] = {
        {"message", 135, 0, [](QUAREL *q) { quarelMessage(q, "a%d", 1); }, {{0, "a1"}}},
        {"messageS", 135, 0, [](QUAREL *q) { quarelMessageS(q, 0x2012, "b%s", "x"); },
         {{0x2012, "bx"}}},
        {"warning shown", 4, 0, [](QUAREL *q) { quarelWarning(q, "w%d", 2); },
         {{0x4000, "WARNING: "}, {0x4000, "w2"}, {0x4000, "\n"}}},
        {"warning hidden", 0, 0, [](QUAREL *q) { quarelWarning(q, "w"); }, {}},
        {"warning hidden by other bits", 135 & ~4, 0, [](QUAREL *q) { quarelWarning(q, "w"); },
         {}},
        {"debug off", 135, 0, [](QUAREL *q) { quarelDebugMsg(q, "d"); }, {}},
        {"debug on", 135, 1, [](QUAREL *q) { quarelDebugMsg(q, "d%d", 3); },
         {{0, "d3"}, {0, "\n"}}},
        {"error", 0, 0, [](QUAREL *q) { quarelErrorMsg(q, "e%d", 4); },
         {{0x1000, "e4"}, {0x1000, "\n"}}},
        {"errmsgv prefix", 0, 0, [](QUAREL *q) { callErrMsgV(q, "pre: %d", "m%d", 5); },
         {{0x1000, "pre: %d"}, {0x1000, "m5"}, {0x1000, "\n"}}},
        {"errmsgv no prefix", 0, 0, [](QUAREL *q) { callErrMsgV(q, nullptr, "m"); },
         {{0x1000, "m"}, {0x1000, "\n"}}},
    };
    for (const Case &c : cases) {
        MsgEngine e;
        e.q->engineOptions.messageLevel = c.messageLevel;
        e.q->engineOptions.debug = c.debug;
        c.call(e.q);
        EXPECT_EQ(e.msgs, c.expected) << c.name;
    }
}

TEST(Messages, DefaultWriterColourSequences)
{
    struct Case {
        int attr;
        int enabled;
        const char *expected;
    };
    // In the combined row 0x30 gives background 43, 0x08 bold, 0x80 underline and 0x02 foreground
    // 32, in that order, with the reset after the text. Colour 0 needs a bit of its own, 0x0100
    // for the foreground or 0x0200 for the background, since zero colour bits alone select
    // nothing, as 0x4000 shows.
    const Case cases[] = {
        {0, 1, "hi"},
        {0x1001, 0, "hi"},                      // msg_color off: plain
        {0x1001, 1, "\033[31mhi\033[m"},
        {0x2200, 1, "\033[40mhi\033[m"},        // orchestra, background colour 0 given
        {0x1200, 1, "hi\033[m"},                // no background for errors
        {0x2000 | 0x30 | 0x08 | 0x80 | 0x02, 1, "\033[43m\033[1m\033[4m\033[32mhi\033[m"},
        {0x0100, 1, "\033[30mhi\033[m"},        // foreground colour 0 given
        {0x4000, 1, "hi\033[m"},
    };
    for (const Case &c : cases) {
        MsgEngine e;
        e.q->messageAttributesEnabled = c.enabled;
        // A null callback replaces the recording one with the default writer, whose output goes to
        // stderr.
        quarelSetMessageCallback(e.q, nullptr);
        testing::internal::CaptureStderr();
        quarelMessageS(e.q, c.attr, "%s", "hi");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << std::hex << c.attr;
    }
}

TEST(Messages, MessageLevelAccessors)
{
    MsgEngine e;
    EXPECT_EQ(quarelGetMessageLevel(e.q), 135);
    quarelSetMessageLevel(e.q, 4);
    EXPECT_EQ(quarelGetMessageLevel(e.q), 4);
    EXPECT_EQ(e.q->options->messageLevel, 4);
}

TEST(FatalExit, JumpCodeBecomesApiResult)
{
    // Pairs of jump code and expected result. The sign is dropped and the low eight bits are
    // negated: 300 leaves 44 and gives -44. Where those bits are zero, as for 0, 256 and
    // INT32_MIN, the result is 256, so the exit cannot be mistaken for a 0 return.
    const std::pair<int, int> cases[] = {
        {1, -1},   {-1, -1},  {4, -4},     {-4, -4},     {0, 256}, {300, -44},
        {-300, -44}, {255, -255}, {-255, -255}, {256, 256}, {-256, 256}, {44, -44},
        {INT32_MIN, 256}, {INT32_MAX, -255},
    };
    for (const auto &[jumpCode, result] : cases) {
        const int code = jumpCode;  // a lambda may not capture a binding
        MsgEngine e;
        bool after = false;
        int r = quarel::apiGuard(e.q, [&] {
            quarelLongJmp(e.q, code);
            after = true;
            // 7 is not an expected result, so a body that ran to its end would fail the
            // comparison.
            return 7;
        });
        EXPECT_EQ(r, result) << code;
        EXPECT_FALSE(after) << code;
        // The guard must take its jump target away again, as the frame it refers to ends with the
        // call.
        EXPECT_EQ(e.q->errorJump, nullptr);
    }
}

TEST(FatalExit, JumpClearsCurrentPassAndFoldsCounters)
{
    // The clean-up of the record must be the same with and without an active entry; only the way
    // control leaves the body differs.
    for (bool inEntry : {true, false}) {
        MsgEngine e;
        OpcodeInstanceHeader op{};
        // Only the address matters here: a non-null pointer that the jump has to clear.
        e.q->currentInstance = reinterpret_cast<InstrumentInstance *>(&op);
        e.q->currentInitOpcode = &op;
        e.q->currentPerfOpcode = &op;
        e.q->reinitFlag = 1;
        e.q->tieFlag = 1;
        e.q->initErrorCount = 3;
        e.q->perfErrorCount = 2;
        e.q->engineState = QL_STATE_PRECOMPILED;
        bool after = false;
        auto body = [&] {
            quarelLongJmp(e.q, -4);
            after = true;
            return 0;
        };
        int r = inEntry ? quarel::apiGuard(e.q, body) : body();
        EXPECT_EQ(r, inEntry ? -4 : 0);
        EXPECT_EQ(after, !inEntry);  // with no entry active it returns
        EXPECT_EQ(e.q->currentInstance, nullptr);
        EXPECT_EQ(e.q->currentInitOpcode, nullptr);
        EXPECT_EQ(e.q->currentPerfOpcode, nullptr);
        EXPECT_EQ(e.q->reinitFlag, 0);
        EXPECT_EQ(e.q->tieFlag, 0);
        EXPECT_EQ(e.q->initErrorCount, 0);
        // The 3 init errors are added to the 2 performance errors, and the init count restarts at
        // 0.
        EXPECT_EQ(e.q->perfErrorCount, 5);
        // The jumped bit is added to the state without losing the precompiled one.
        EXPECT_EQ(e.q->engineState, QL_STATE_PRECOMPILED | QL_STATE_JUMPED);
        EXPECT_TRUE(e.msgs.empty());
    }
}

TEST(FatalExit, DiePrintsErrorCountsAndLeavesWithMinusOne)
{
    MsgEngine e;
    int r = quarel::apiGuard(e.q, [&] {
        quarelDie(e.q, "bad %s", "option");
        return 0;
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(e.q->perfErrorCount, 1);
    EXPECT_EQ(e.msgs, (std::vector<Msg>{{0x1000, "bad option"}, {0x1000, "\n"}}));

    e.msgs.clear();
    quarelDie(e.q, "again");  // no entry active: returns
    EXPECT_EQ(e.q->perfErrorCount, 2);
    EXPECT_EQ(e.msgs.size(), 2u);
}

// Inside foreignCall a jump is only noted, so both quarelLongJmp calls return and the foreign code
// finishes. The jump is taken when foreignCall ends, which keeps afterForeign false. Had the
// second code won, the result would be -1.
TEST(FatalExit, JumpInsideForeignCodeIsRaisedWhenItReturns)
{
    MsgEngine e;
    bool foreignFinished = false, afterForeign = false;
    int r = quarel::apiGuard(e.q, [&] {
        quarel::foreignCall(e.q, [&] {
            quarelLongJmp(e.q, -4);
            quarelLongJmp(e.q, 1);  // the first error is the one reported
            foreignFinished = true;
        });
        afterForeign = true;
        return 0;
    });
    EXPECT_TRUE(foreignFinished);
    EXPECT_FALSE(afterForeign);
    EXPECT_EQ(r, -4);
    EXPECT_EQ(e.q->pendingJump, 0);
}

// Writes a message catalogue for one translation.
void writeCatalogue(const std::string &path, const char *msgid, const char *msgstr)
{
    // The empty msgid carries the catalogue header, including the charset, and comes first because
    // gettext expects the originals in sorted order.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"", "Content-Type: text/plain; charset=UTF-8\n"}, {msgid, msgstr}};
    const uint32_t n = entries.size();
    // The strings start after the 28-byte header and two tables of 8 bytes per entry, at offset 60
    // for two entries.
    const uint32_t base = 28 + 16 * n;
    std::vector<uint32_t> orig, trans;
    std::string strings;
    for (auto &p : entries) {
        // A table entry is the length without the terminator, then the offset from the start of
        // the file. The terminator is still stored, so the text after the empty msgid starts at
        // 61.
        orig.push_back(p.first.size());
        orig.push_back(base + strings.size());
        strings += p.first + '\0';
    }
    for (auto &p : entries) {
        trans.push_back(p.second.size());
        trans.push_back(base + strings.size());
        strings += p.second + '\0';
    }
    // Magic number, revision, entry count, offsets of the two tables (28 and 44 for two entries),
    // and an empty hash table, which makes gettext search the sorted originals.
    const uint32_t head[7] = {0x950412de, 0, n, 28, 28 + 8 * n, 0, 0};
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(head, 4, 7, f);
    std::fwrite(orig.data(), 4, orig.size(), f);
    std::fwrite(trans.data(), 4, trans.size(), f);
    std::fwrite(strings.data(), 1, strings.size(), f);
    std::fclose(f);
}

TEST(Localisation, LooksTextsUpInTheEngineDomain)
{
    char dirTemplate[] = "/tmp/quarel_l10n_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    // gettext looks for locale name, category, then domain name with .mo, so the directory must be
    // named like the locale set below.
    std::string messages = dir + "/C.utf8/LC_MESSAGES";
    mkdir((dir + "/C.utf8").c_str(), 0755);
    mkdir(messages.c_str(), 0755);
    writeCatalogue(messages + "/quarel5.mo", "Sound output: %d\n", "Klangausgabe: %d\n");

    // Copied into a string, because a later setlocale call may overwrite the returned text.
    std::string oldLocale = std::setlocale(LC_MESSAGES, nullptr);
    // In the plain C locale gettext returns texts untranslated, so another locale must be active
    // for the lookup to happen.
    if (!std::setlocale(LC_MESSAGES, "C.utf8"))
        GTEST_SKIP() << "no C.utf8 locale";
    bindtextdomain("quarel5", dir.c_str());

    EXPECT_STREQ(quarelLocalizeString("Sound output: %d\n"), "Klangausgabe: %d\n");
    EXPECT_STREQ(quarelLocalizeString("untranslated"), "untranslated");
    // The empty text is the catalogue header in gettext, never a message.
    EXPECT_STREQ(quarelLocalizeString(""), "");
    EXPECT_EQ(quarelLocalizeString(nullptr), nullptr);

    std::setlocale(LC_MESSAGES, oldLocale.c_str());
    // rmdir only removes empty directories, so the clean-up goes from the file outwards.
    std::remove((messages + "/quarel5.mo").c_str());
    rmdir(messages.c_str());
    rmdir((dir + "/C.utf8").c_str());
    rmdir(dir.c_str());
}

TEST(Localisation, SetLanguageAnnouncesAndRefusesUnknownCodes)
{
    const std::string before = std::setlocale(LC_MESSAGES, nullptr);
    struct Case {
        int code;
        const char *expected;
    };
    // Codes 1 and 72 are accepted and their neighbours -1 and 73 print nothing; 0 has a text of
    // its own.
    const Case cases[] = {
        {0, "Localisation of messages is disabled, using default language.\n"},
        {1, "Setting language of messages to af ...\n"},
        {14, "Setting language of messages to cs ...\n"},
        {17, "Setting language of messages to en_GB ...\n"},
        {38, "Setting language of messages to kok ...\n"},
        {72, "Setting language of messages to es_CO ...\n"},
        {-1, ""},
        {73, ""},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        quarelSetLanguage(c.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.code;
        std::setlocale(LC_MESSAGES, before.c_str());
    }
    // Code 0 and refused codes leave the locale alone.
    std::setlocale(LC_MESSAGES, "C.utf8");
    // Read back rather than assumed: if C.utf8 is not installed, the previous locale stays and is
    // what must be kept.
    const std::string set = std::setlocale(LC_MESSAGES, nullptr);
    for (int code : {0, -5, 73, 1000}) {
        testing::internal::CaptureStderr();
        quarelSetLanguage(code);
        // The text is not needed, but the capture has to end before the next one starts.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::setlocale(LC_MESSAGES, nullptr), set) << code;
    }
    std::setlocale(LC_MESSAGES, before.c_str());
}

TEST(Localisation, InitGetstringSetsNumericLocaleToC)
{
    // A program starts in the C locale, so another one is set first; otherwise the check would
    // pass without init_getstring doing anything.
    if (!std::setlocale(LC_NUMERIC, "C.utf8"))
        GTEST_SKIP() << "no C.utf8 locale";
    init_getstring();
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
}

}  // namespace
