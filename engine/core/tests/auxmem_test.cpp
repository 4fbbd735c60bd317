// Aux memory and file records chained on instrument instances.
#include "engine/core/auxmem.h"
#include "engine/core/engine.h"
#include "engine/core/files.h"
#include "engine/core/memory.h"
#include "engine/performance/instance.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Exercises the two lists an instrument instance carries: auxiliary memory chunks and open file
// records. The fixture makes a zeroed instance the engine's current one, so allocations and file
// records made through the engine land on its lists. The tests then compare list order, memory
// contents, descriptors and captured messages. The chunk and file records themselves are locals of
// each test, linked by address, so a test has to leave none in use that the engine would visit
// after the body returns.
class AuxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        q = quarelCreate(&messages);
        ASSERT_NE(q, nullptr);
        quarelSetMessageCallback(q, [](QUAREL *e, int, const char *format, va_list args) {
            char buf[1024];
            // Text past 1023 characters is cut, which is ample for the messages searched for here.
            std::vsnprintf(buf, sizeof buf, format, args);
            *static_cast<std::string *>(e->hostData) += buf;
        });
        // The instance is a plain member with no initialiser, so this is what makes both lists
        // start out empty.
        std::memset(&instance, 0, sizeof instance);
        instance.insno = 3;
        instance.engine = q;
        // quarelAuxAlloc and fdrecord are not given an instance; they work on whichever one is
        // current.
        q->currentInstance = &instance;
    }
    void TearDown() override { quarelDestroy(q); }

    // The chunks from the head; stops (and fails) on a loop.
    std::vector<AuxChunk *> chunks()
    {
        std::vector<AuxChunk *> out;
        for (AuxChunk *p = instance.auxList; p; p = p->next) {
            if (out.size() > 16) {
                ADD_FAILURE() << "aux list loops";
                break;
            }
            out.push_back(p);
        }
        return out;
    }
    // Stops quietly after 17 records, so a looping list shows up as a mismatch in the caller's
    // comparison instead of a hang.
    std::vector<FdEntry *> entries()
    {
        std::vector<FdEntry *> out;
        for (FdEntry *e = instance.fdList; e && out.size() <= 16; e = e->next)
            out.push_back(e);
        return out;
    }

    // Counts every block the engine's allocator holds, so only differences between two calls are
    // meaningful.
    size_t block_count()
    {
        size_t n = 0;
        for (MemBlockHeader *h = q->memoryBlockList; h; h = h->next)
            n++;
        return n;
    }

    static bool all_zero(const void *p, size_t n)
    {
        auto *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; i++)
            if (b[i])
                return false;
        return true;
    }

    std::string messages;
    InstrumentInstance instance;
    QUAREL *q = nullptr;
};

TEST_F(AuxTest, SameSizeReusesAndZeroesTheMemory)
{
    AuxChunk a{}, b{};
    quarelAuxAlloc(q, 64, &a);
    quarelAuxAlloc(q, 16, &b);
    ASSERT_NE(a.auxp, nullptr);
    EXPECT_EQ(a.size, 64u);
    EXPECT_EQ(a.endp, static_cast<char *>(a.auxp) + 64);
    EXPECT_TRUE(all_zero(a.auxp, 64));
    // The newest chunk goes to the head, hence b before a.
    EXPECT_EQ(chunks(), (std::vector<AuxChunk *>{&b, &a}));

    // The next note on this instance: same size, same block, zeroed again.
    std::memset(a.auxp, 0x5A, 64);
    void *block = a.auxp;
    // Asking for the size the chunk already has must keep both the block and the chunk's place in
    // the list; the 0x5A fill proves that the clearing is done again.
    quarelAuxAlloc(q, 64, &a);
    EXPECT_EQ(a.auxp, block);
    EXPECT_TRUE(all_zero(a.auxp, 64));
    EXPECT_EQ(chunks(), (std::vector<AuxChunk *>{&b, &a}));
}

TEST_F(AuxTest, ResizingAndZeroSizeNeverLinkTwice)
{
    AuxChunk a{}, b{};
    quarelAuxAlloc(q, 32, &b);
    // 0 -> 0 -> 100 -> 0 -> 8 on one chunk: it stays on the list once.
    for (size_t size : {0, 0, 100, 0, 8}) {
        quarelAuxAlloc(q, size, &a);
        // Even a request for 0 bytes yields a non-null auxp, with endp equal to it. A null auxp
        // therefore cannot stand for an empty chunk.
        EXPECT_NE(a.auxp, nullptr) << size;
        EXPECT_EQ(a.size, size);
        EXPECT_EQ(a.endp, static_cast<char *>(a.auxp) + size);
        EXPECT_TRUE(all_zero(a.auxp, size));
        EXPECT_EQ(chunks(), (std::vector<AuxChunk *>{&a, &b})) << size;
    }
}

TEST_F(AuxTest, FreeingZeroesRecordsSoTheyLinkAgain)
{
    AuxChunk a{}, b{};
    quarelAuxAlloc(q, 10, &a);
    quarelAuxAlloc(q, 20, &b);
    size_t blocks = block_count();
    auxchfree(q, &instance);
    EXPECT_EQ(instance.auxList, nullptr);
    for (AuxChunk *p : {&a, &b})
        EXPECT_TRUE(all_zero(p, sizeof *p));
    // Each of the two chunks owned one block; the records themselves are the caller's and are only
    // cleared.
    EXPECT_EQ(block_count(), blocks - 2);

    // Clearing also wiped the old next pointer, so b links as a new chunk and does not bring a
    // back with it.
    quarelAuxAlloc(q, 10, &b);
    EXPECT_EQ(chunks(), (std::vector<AuxChunk *>{&b}));
}

TEST_F(AuxTest, OversizedRequestFailsAndKeepsTheChunk)
{
    if (SIZE_MAX <= UINT32_MAX)
        GTEST_SKIP() << "size_t holds no more than a chunk does";
    AuxChunk a{};
    quarelAuxAlloc(q, 8, &a);
    AuxChunk before = a;
    // apiGuard turns the fatal-error exit into a return code. The lambda's 0 would come back only
    // if the allocation had returned normally.
    int r = quarel::apiGuard(q, [&] {
        // 4294967296 bytes, one more than a 32-bit size can express; cut to 32 bits it would
        // become 0.
        quarelAuxAlloc(q, static_cast<size_t>(UINT32_MAX) + 1, &a);
        return 0;
    });
    EXPECT_EQ(r, QUAREL_MEMORY);
    // The whole record is compared, so the old block, its size and its link all have to survive
    // the refusal.
    EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
    EXPECT_EQ(chunks(), (std::vector<AuxChunk *>{&a}));
}

TEST_F(AuxTest, FileRecordsCloseAndUnlink)
{
    const char *name = "/dev/null";
    FdEntry e[3]{};
    int fds[3];
    for (int i = 0; i < 3; i++) {
        e[i].fd = quarelFileOpen(q, &fds[i], QL_FILE_READ, name, nullptr, nullptr);
        ASSERT_NE(e[i].fd, nullptr);
        fdrecord(q, &e[i]);
    }
    fdrecord(q, &e[1]);  // a second record of the same entry changes nothing
    EXPECT_EQ(entries(), (std::vector<FdEntry *>{&e[2], &e[1], &e[0]}));

    fdclose(q, &e[2]);  // the newest
    EXPECT_EQ(e[2].fd, nullptr);
    // fcntl gives -1 for a descriptor that is no longer open, which shows that the file was really
    // closed and not just forgotten.
    EXPECT_EQ(fcntl(fds[2], F_GETFD), -1);
    fdclose(q, &e[0]);  // an older one
    EXPECT_EQ(entries(), (std::vector<FdEntry *>{&e[1]}));

    // Already closed: only unlinked.
    FdEntry closed{};
    fdrecord(q, &closed);
    fdclose(q, &closed);
    EXPECT_EQ(entries(), (std::vector<FdEntry *>{&e[1]}));

    // An entry the instance does not hold is fatal.
    FdEntry stranger{};
    // It carries the same handle as e[1] but is a different record, so this shows that the lookup
    // goes by the record's address and not by its fd.
    stranger.fd = e[1].fd;
    int r = quarel::apiGuard(q, [&] {
        fdclose(q, &stranger);
        return 0;
    });
    EXPECT_EQ(r, QUAREL_ERROR);
    char expected[64];
    std::snprintf(expected, sizeof expected, "fdclose: no record of fd %p",
                  static_cast<void *>(e[1].fd));
    EXPECT_NE(messages.find(expected), std::string::npos) << messages;
    EXPECT_NE(messages.find("fdlist for instr 3"), std::string::npos);
    // The failed call must not have closed the handle it shares with e[1].
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);

    // Deactivation closes the rest.
    fdchclose(q, &instance);
    EXPECT_EQ(instance.fdList, nullptr);
    EXPECT_EQ(e[1].fd, nullptr);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    EXPECT_EQ(q->openFileList, nullptr);
}

TEST_F(AuxTest, DebugListsTheInstance)
{
    q->options->debug = 1;
    AuxChunk a{};
    quarelAuxAlloc(q, 12, &a);
    char line[128];
    // The expected text holds the final auxp, so the listing has to be printed after the chunk is
    // linked and its memory assigned.
    std::snprintf(line, sizeof line, "auxlist for instr 3 (%p):\n\tauxch at %p: size 12, auxp %p",
                  static_cast<void *>(&instance), static_cast<void *>(&a), a.auxp);
    EXPECT_NE(messages.find(line), std::string::npos) << messages;
    q->options->debug = 0;
}

}  // namespace
