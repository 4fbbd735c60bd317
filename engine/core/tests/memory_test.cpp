#include "engine/core/engine.h"
#include "engine/core/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct MemEngine {
    QUAREL *q;
    int unlockedWord;
    std::vector<std::pair<int, std::string>> msgs;

    MemEngine()
    {
        q = static_cast<QUAREL *>(std::calloc(1, sizeof(QUAREL)));
        q->options = &q->engineOptions;
        q->engineOptions.messageLevel = 135;
        quarelSpinInit(&q->memoryLock);
        unlockedWord = q->memoryLock;
        q->hostData = this;
        q->messageCallback = [](QUAREL *e, int attr, const char *format, va_list args) {
            char buf[512];
            std::vsnprintf(buf, sizeof buf, format, args);
            static_cast<MemEngine *>(e->hostData)->msgs.emplace_back(attr, buf);
        };
    }
    ~MemEngine()
    {
        memRESET(q);
        quarelSpinDestroy(&q->memoryLock);
        std::free(q);
    }

    // The user areas on the list from newest to oldest; checks every link.
    std::vector<void *> blocks() const
    {
        std::vector<void *> out;
        const MemBlockHeader *prev = nullptr;
        for (const MemBlockHeader *h = q->memoryBlockList; h; h = h->next) {
            EXPECT_EQ(h->prev, prev);
            EXPECT_EQ(h->magic, kMemBlockMagic);
            EXPECT_EQ(h->userArea, static_cast<const void *>(h + 1));
            out.push_back(h->userArea);
            prev = h;
        }
        return out;
    }

    bool printed(const char *text) const
    {
        for (auto &m : msgs)
            if (m.second.find(text) != std::string::npos)
                return true;
        return false;
    }
};

using Blocks = std::vector<void *>;

TEST(EngineAllocator, ZeroSizeGivesNullAndSpeaksOnlyInDebug)
{
    for (int debug : {0, 1}) {
        MemEngine e;
        e.q->engineOptions.debug = debug;
        EXPECT_EQ(mmalloc(e.q, 0), nullptr);
        EXPECT_EQ(mcalloc(e.q, 0), nullptr);
        EXPECT_EQ(e.q->memoryBlockList, nullptr);
        EXPECT_EQ(e.printed("mmalloc() called with zero nbytes"), debug == 1);
        EXPECT_EQ(e.printed("mcalloc() called with zero nbytes"), debug == 1);
        EXPECT_EQ(e.q->engineState & QL_STATE_JUMPED, 0);
    }
}

TEST(EngineAllocator, BlocksAreListedNewestFirstAndUnlinkFromAnyPlace)
{
    MemEngine e;
    void *a = mmalloc(e.q, 10);
    void *b = mcalloc(e.q, 100);
    void *c = mmalloc(e.q, 1);
    void *d = mmalloc(e.q, 7);
    EXPECT_EQ(e.blocks(), (Blocks{d, c, b, a}));
    for (void *p : {a, b, c, d})
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    const auto *bytes = static_cast<const unsigned char *>(b);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(bytes[i], 0) << i;

    mfree(e.q, b);  // middle
    EXPECT_EQ(e.blocks(), (Blocks{d, c, a}));
    mfree(e.q, d);  // newest: the head moves
    EXPECT_EQ(e.blocks(), (Blocks{c, a}));
    mfree(e.q, a);  // oldest
    EXPECT_EQ(e.blocks(), (Blocks{c}));
    mfree(e.q, nullptr);
    EXPECT_EQ(e.blocks(), (Blocks{c}));
    mfree(e.q, c);
    EXPECT_EQ(e.q->memoryBlockList, nullptr);
    EXPECT_TRUE(e.msgs.empty());
}

TEST(EngineAllocator, ReallocKeepsContentsAndTheList)
{
    MemEngine e;
    void *a = mmalloc(e.q, 8);
    char *b = static_cast<char *>(mrealloc(e.q, nullptr, 16));  // as mmalloc
    void *c = mmalloc(e.q, 8);
    EXPECT_EQ(e.blocks(), (Blocks{c, b, a}));
    std::memcpy(b, "0123456789abcdef", 16);

    char *grown = static_cast<char *>(mrealloc(e.q, b, 1 << 20));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::memcmp(grown, "0123456789abcdef", 16), 0);
    Blocks now = e.blocks();
    EXPECT_EQ(now.size(), 3u);
    EXPECT_EQ(now.front(), grown);

    char *shrunk = static_cast<char *>(mrealloc(e.q, grown, 4));
    EXPECT_EQ(std::memcmp(shrunk, "0123", 4), 0);
    EXPECT_EQ(e.blocks().size(), 3u);

    EXPECT_EQ(mrealloc(e.q, shrunk, 0), nullptr);  // frees
    EXPECT_EQ(e.blocks(), (Blocks{c, a}));
    EXPECT_TRUE(e.msgs.empty());
}

TEST(EngineAllocator, InvalidPointersAreRefusedWithoutTouchingTheList)
{
    struct Case {
        const char *name;
        bool realloc;
        void *(*pick)(void *live, void *freed);
    };
    const Case cases[] = {
        {"double free", false, [](void *, void *freed) { return freed; }},
        {"inside a block", false,
         [](void *live, void *) { return static_cast<void *>(static_cast<char *>(live) + 64); }},
        {"misaligned", false,
         [](void *live, void *) { return static_cast<void *>(static_cast<char *>(live) + 1); }},
        {"realloc freed", true, [](void *, void *freed) { return freed; }},
        {"realloc inside", true,
         [](void *live, void *) { return static_cast<void *>(static_cast<char *>(live) + 64); }},
    };
    for (const Case &c : cases) {
        for (bool inEntry : {true, false}) {
            MemEngine e;
            void *live = mcalloc(e.q, 256);
            // A freed block whose memory stays ours, so its header can be read.
            void *freed = mmalloc(e.q, 32);
            MemBlockHeader *fh = reinterpret_cast<MemBlockHeader *>(freed) - 1;
            std::memset(fh, 0, sizeof *fh);  // what mfree leaves: magic cleared
            e.q->memoryBlockList = fh->next = reinterpret_cast<MemBlockHeader *>(live) - 1;
            e.q->memoryBlockList->prev = nullptr;
            void *bad = c.pick(live, freed);

            void *result = reinterpret_cast<void *>(1);
            auto body = [&] {
                if (c.realloc)
                    result = mrealloc(e.q, bad, 512);
                else
                    mfree(e.q, bad);
                return 0;
            };
            int r = inEntry ? quarel::apiGuard(e.q, body) : body();
            EXPECT_EQ(r, inEntry ? -1 : 0) << c.name;
            if (c.realloc && !inEntry) {
                EXPECT_EQ(result, nullptr) << c.name;
            }
            EXPECT_EQ(e.blocks(), (Blocks{live})) << c.name;
            ASSERT_EQ(e.msgs.size(), 1u) << c.name;
            EXPECT_EQ(e.msgs[0].first, QLMSG_ERROR);
            char expected[128];
            std::snprintf(expected, sizeof expected,
                          " *** internal error: %s() called with invalid pointer (%p)\n",
                          c.realloc ? "mrealloc" : "mfree", bad);
            EXPECT_EQ(e.msgs[0].second, expected) << c.name;
            std::free(fh);
        }
    }
}

// The exhaustion tests ask for impossible sizes: under AddressSanitizer or
// ThreadSanitizer such a request must fail with null, as the platform
// allocator's does.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMORY_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define MEMORY_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(MEMORY_TEST_ASAN)
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__) || defined(MEMORY_TEST_TSAN)
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

TEST(EngineAllocator, ExhaustionIsFatalWithMinusFour)
{
    const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX / 2};
    for (size_t size : sizes) {
        for (int which = 0; which < 2; which++) {
            MemEngine e;
            void *keep = mmalloc(e.q, 8);
            auto call = [&] { return which ? mcalloc(e.q, size) : mmalloc(e.q, size); };
            int r = quarel::apiGuard(e.q, [&] {
                call();
                return 0;
            });
            EXPECT_EQ(r, -4) << size;
            char expected[64];
            std::snprintf(expected, sizeof expected, "memory allocate failure for %lu",
                          static_cast<unsigned long>(size));
            ASSERT_FALSE(e.msgs.empty());
            EXPECT_EQ(e.msgs[0], (std::pair<int, std::string>{QLMSG_ERROR, expected}));
            // With no entry active the caller gets NULL.
            EXPECT_EQ(call(), nullptr);
            EXPECT_EQ(e.blocks(), (Blocks{keep}));
        }
    }
}

TEST(EngineAllocator, FailedReallocLeavesTheOldBlockValid)
{
    MemEngine e;
    void *a = mmalloc(e.q, 8);
    char *b = static_cast<char *>(mmalloc(e.q, 16));
    void *c = mmalloc(e.q, 8);
    std::memcpy(b, "keep me", 8);
    for (size_t size : {SIZE_MAX / 2, SIZE_MAX}) {
        int r = quarel::apiGuard(e.q, [&] {
            mrealloc(e.q, b, size);
            return 0;
        });
        EXPECT_EQ(r, -4);
        EXPECT_EQ(mrealloc(e.q, b, size), nullptr);
    }
    EXPECT_STREQ(b, "keep me");
    Blocks now = e.blocks();
    EXPECT_EQ(now.size(), 3u);
    EXPECT_NE(std::find(now.begin(), now.end(), b), now.end());
    mfree(e.q, b);  // still a live block
    EXPECT_EQ(e.blocks(), (Blocks{c, a}));
}

TEST(EngineAllocator, ResetReleasesEveryBlockAndStartsAFreshList)
{
    MemEngine e;
    for (int i = 0; i < 100; i++)
        mmalloc(e.q, 1 + i);
    EXPECT_EQ(e.blocks().size(), 100u);
    memRESET(e.q);
    EXPECT_EQ(e.q->memoryBlockList, nullptr);
    void *p = mmalloc(e.q, 4);
    EXPECT_EQ(e.blocks(), (Blocks{p}));
}

TEST(EngineAllocator, ConcurrentUseKeepsTheListWhole)
{
    MemEngine e;
    constexpr int kThreads = 8;
    std::vector<std::vector<void *>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<void *> &mine = kept[t];
            for (int i = 0; i < 20000; i++) {
                unsigned op = rng() % 4;
                if (mine.empty() || op == 0) {
                    mine.push_back(mmalloc(e.q, 1 + rng() % 200));
                } else if (op == 1) {
                    mine.push_back(mcalloc(e.q, 1 + rng() % 200));
                } else if (op == 2) {
                    size_t k = rng() % mine.size();
                    mine[k] = mrealloc(e.q, mine[k], 1 + rng() % 4000);
                } else {
                    size_t k = rng() % mine.size();
                    mfree(e.q, mine[k]);
                    mine[k] = mine.back();
                    mine.pop_back();
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    size_t expected = 0;
    for (auto &v : kept)
        expected += v.size();
    EXPECT_EQ(e.blocks().size(), expected);
    EXPECT_EQ(e.q->memoryLock, e.unlockedWord);  // released
    EXPECT_TRUE(e.msgs.empty());
}

}  // namespace
