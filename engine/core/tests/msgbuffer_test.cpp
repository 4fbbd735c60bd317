// Message buffer: queued texts and attributes, echo, long messages, the
// host data it takes and gives back, reset, and writers on several threads.
#include "engine/core/engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Collects what is written to standard error while it lives.
struct StderrCapture {
    int saved;
    std::FILE *file;
    StderrCapture()
    {
        // Text still waiting in the stderr buffer belongs to the old target, so it is flushed
        // before descriptor 2 is switched. Otherwise it would end up in the captured text.
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        file = std::tmpfile();
        dup2(fileno(file), STDERR_FILENO);
    }
    std::string text()
    {
        std::fflush(stderr);
        std::string s;
        // After dup2 the temporary file and descriptor 2 share one file offset. Reading on to the
        // end of the file leaves that offset behind the last byte, so later writes to stderr are
        // appended and do not overwrite what was captured.
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;)
            s += static_cast<char>(c);
        return s;
    }
    ~StderrCapture()
    {
        // The last captured bytes have to reach the temporary file before descriptor 2 goes back
        // to its saved target; flushed later, they would appear on the real standard error.
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::fclose(file);
    }
};

// Owns one engine for the length of a test. The message buffer is destroyed before the engine,
// because giving it up needs a live engine.
struct Buffered {
    QUAREL *q;
    explicit Buffered(void *hostData = nullptr) : q(quarelCreate(hostData)) {}
    ~Buffered()
    {
        quarelDestroyMessageBuffer(q);
        quarelDestroy(q);
    }
    // Empties the queue from the front and returns attribute and text in arrival order. The text
    // is copied into a std::string before the pop removes the message it came from.
    std::vector<std::pair<int, std::string>> drain()
    {
        std::vector<std::pair<int, std::string>> v;
        while (quarelGetMessageCnt(q) > 0) {
            v.emplace_back(quarelGetFirstMessageAttr(q), quarelGetFirstMessage(q));
            quarelPopFirstMessage(q);
        }
        return v;
    }
};

using Queue = std::vector<std::pair<int, std::string>>;

TEST(MessageBuffer, QueuesWithoutPrintingWhenNotEchoing)
{
    Buffered b;
    StderrCapture err;
    quarelEnableMessageBuffer(b.q, 0);
    EXPECT_EQ(quarelGetHostData(b.q), b.q->messageBuffer);
    quarelMessage(b.q, "%d", 5);
    quarelMessageS(b.q, QLMSG_ORCH, "orch %s\n", "out");
    quarelErrorMsg(b.q, "bad %s", "thing");
    EXPECT_EQ(err.text(), "");
    // Three calls leave four entries: quarelErrorMsg queues its text and the closing line end as
    // two messages, both marked as errors. A plain quarelMessage has attribute 0.
    EXPECT_EQ(b.drain(), (Queue{{0, "5"},
                                {QLMSG_ORCH, "orch out\n"},
                                {QLMSG_ERROR, "bad thing"},
                                {QLMSG_ERROR, "\n"}}));
    // Empty: popping changes nothing.
    quarelPopFirstMessage(b.q);
    EXPECT_EQ(quarelGetFirstMessage(b.q), nullptr);
    EXPECT_EQ(quarelGetFirstMessageAttr(b.q), 0);
    EXPECT_EQ(quarelGetMessageCnt(b.q), 0);
}

TEST(MessageBuffer, EchoPrintsEveryKindOnStandardErrorAndQueues)
{
    Buffered b;
    StderrCapture err;
    quarelEnableMessageBuffer(b.q, 1);
    quarelMessageS(b.q, QLMSG_ERROR, "error %d\n", 1);
    quarelMessageS(b.q, QLMSG_ORCH | 0x103, "orchestra %d\n", 2);
    EXPECT_EQ(err.text(), "error 1\norchestra 2\n");  // no terminal sequences
    // The attribute is stored as passed, low bits included, even though those bits leave no trace
    // in the echoed text.
    EXPECT_EQ(b.drain(), (Queue{{QLMSG_ERROR, "error 1\n"}, {QLMSG_ORCH | 0x103, "orchestra 2\n"}}));
}

TEST(MessageBuffer, LongMessagesAreKeptWhole)
{
    for (int echo : {0, 1}) {
        SCOPED_TRACE(echo);
        Buffered b;
        StderrCapture err;
        quarelEnableMessageBuffer(b.q, echo);
        std::string longText(40000, 'x');
        longText += "end";
        quarelMessage(b.q, "%s", longText.c_str());
        quarelMessage(b.q, "%s", std::string(16383, 'y').c_str());
        quarelMessage(b.q, "after");
        Queue q = b.drain();
        ASSERT_EQ(q.size(), 3u);
        // The text of 40003 characters ends in "end", so a cut anywhere would show in this
        // comparison. The next entries prove that the long one neither split in two nor disturbed
        // its neighbours.
        EXPECT_EQ(q[0].second, longText);
        EXPECT_EQ(q[1].second.size(), 16383u);
        EXPECT_EQ(q[2].second, "after");
    }
}

TEST(MessageBuffer, EnablingAgainDiscardsWhatWasQueued)
{
    Buffered b;
    quarelEnableMessageBuffer(b.q, 0);
    quarelMessage(b.q, "first");
    quarelEnableMessageBuffer(b.q, 0);
    EXPECT_EQ(quarelGetMessageCnt(b.q), 0);
    quarelMessage(b.q, "second");
    EXPECT_EQ(b.drain(), (Queue{{0, "second"}}));
}

TEST(MessageBuffer, HostDataIsNeverTakenForABuffer)
{
    // The host's own data is replaced, not destroyed or written into.
    std::string hostRecord = "the host's record";
    Buffered b(&hostRecord);
    quarelEnableMessageBuffer(b.q, 0);
    EXPECT_NE(quarelGetHostData(b.q), &hostRecord);
    // A host that puts its data back keeps receiving messages in the buffer.
    quarelSetHostData(b.q, &hostRecord);
    quarelMessage(b.q, "still queued");
    quarelEnableMessageBuffer(b.q, 0);  // destroys the buffer, not the host's data
    EXPECT_EQ(hostRecord, "the host's record");
    EXPECT_EQ(quarelGetHostData(b.q), b.q->messageBuffer);
    quarelSetHostData(b.q, &hostRecord);
    quarelDestroyMessageBuffer(b.q);
    // Destroying the buffer leaves the host data pointer alone here, because by then it points to
    // the host's record and no longer to the buffer.
    EXPECT_EQ(quarelGetHostData(b.q), &hostRecord);
    EXPECT_EQ(quarelGetMessageCnt(b.q), 0);
    EXPECT_EQ(hostRecord, "the host's record");
    // Without a buffer the routine left behind prints as the default one.
    StderrCapture err;
    quarelMessage(b.q, "to stderr");
    EXPECT_EQ(err.text(), "to stderr");
}

TEST(MessageBuffer, SurvivesReset)
{
    Buffered b;
    quarelEnableMessageBuffer(b.q, 0);
    quarelMessage(b.q, "before");
    quarelReset(b.q);
    quarelMessage(b.q, "after");
    // The message queued before the reset is still there, and the one sent after it lands behind
    // it, so the reset keeps both the queue and the message routine.
    EXPECT_EQ(b.drain(), (Queue{{0, "before"}, {0, "after"}}));
}

TEST(MessageBuffer, ThreadsAddWhileTheHostReads)
{
    Buffered b;
    quarelEnableMessageBuffer(b.q, 0);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++)
                quarelMessage(b.q, "%d:%d", t, i);
        });
    int read = 0;
    std::vector<int> next(kThreads, 0);
    // This thread alone pops, so once the count is above zero the first message stays in place
    // until the pop below. The loop ends after 4 * 500 = 2000 messages.
    while (read < kThreads * kEach) {
        if (quarelGetMessageCnt(b.q) == 0)
            continue;
        int t, i;
        ASSERT_EQ(std::sscanf(quarelGetFirstMessage(b.q), "%d:%d", &t, &i), 2);
        // Messages of different writers may interleave freely. The counter next[t] follows one
        // writer, so 0:0, 1:0, 0:1 passes while 0:1 before 0:0 fails.
        EXPECT_EQ(i, next[t]++);  // each writer's messages stay in order
        quarelPopFirstMessage(b.q);
        read++;
    }
    for (std::thread &w : writers)
        w.join();
    EXPECT_EQ(quarelGetMessageCnt(b.q), 0);
}

}  // namespace
