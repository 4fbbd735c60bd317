// Circular buffer: capacity, wrapping, bad arguments, engine ownership and
// one producer with one consumer.
#include "engine/core/circbuf.h"
#include "engine/core/engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

namespace {

// Checks a fixed-size queue of MYFLT items that is created from, and owned by, an engine. Writes
// and reads move as many items as they can and return that count, so callers must carry on from
// the count and not assume a full transfer. The tests cover capacity, wrapping against a
// std::deque model, refused arguments, release at reset, and a writer and a reader on separate
// threads.
class CircularBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        q = quarelCreate(nullptr);
        ASSERT_NE(q, nullptr);
    }
    void TearDown() override { quarelDestroy(q); }
    QUAREL *q = nullptr;
};

TEST_F(CircularBufferTest, HoldsOneItemLessThanItsSlots)
{
    CircularBuffer *b = quarelCreateCircularBuffer(q, 4);
    ASSERT_NE(b, nullptr);
    const MYFLT in[5] = {1, 2, 3, 4, 5};
    // Five items are offered to four slots: three are taken, and the next write gets 0 instead of
    // overwriting unread items.
    EXPECT_EQ(quarelWriteCircularBuffer(q, b, in, 5), 3);
    EXPECT_EQ(quarelWriteCircularBuffer(q, b, in, 5), 0);
    MYFLT out[10] = {};
    EXPECT_EQ(quarelReadCircularBuffer(q, b, out, 10), 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(out[3], 0);  // nothing past what was read
    EXPECT_EQ(quarelReadCircularBuffer(q, b, out, 10), 0);
    quarelFreeCircularBuffer(q, b);
}

// A run of writes and reads of assorted sizes, checked against a queue,
// crosses the end of the slot array many times.
TEST_F(CircularBufferTest, WrapsAcrossTheEndOfTheSlots)
{
    constexpr int kSlots = 7;
    CircularBuffer *b = quarelCreateCircularBuffer(q, kSlots);
    ASSERT_NE(b, nullptr);
    std::deque<MYFLT> model;
    MYFLT next = 1;
    const int sizes[] = {3, 5, 2, 6, 1, 7, 4, 4, 0, 9};
    for (int round = 0; round < 60; round++) {
        // Stepping the read index by 3 visits all ten sizes in a different order from the writes,
        // so the fill level keeps changing between empty and full.
        int w = sizes[round % 10], r = sizes[(round * 3 + 1) % 10];
        std::vector<MYFLT> in(static_cast<size_t>(w));
        for (MYFLT &v : in)
            v = next++;
        int wrote = quarelWriteCircularBuffer(q, b, in.data(), w);
        int room = kSlots - 1 - static_cast<int>(model.size());
        ASSERT_EQ(wrote, std::min(w, room)) << "round " << round;
        model.insert(model.end(), in.begin(), in.begin() + wrote);
        // Takes back the numbers of refused items so that the stream has no gaps. In round 3 the
        // queue holds 2 items, so 4 of the 6 offered fit and next drops by 2.
        next -= static_cast<MYFLT>(w - wrote);

        // One extra element stays at -1, a value the stream never contains, to catch a read that
        // writes beyond its count.
        std::vector<MYFLT> out(static_cast<size_t>(r) + 1, -1);
        int got = quarelReadCircularBuffer(q, b, out.data(), r);
        ASSERT_EQ(got, std::min(r, static_cast<int>(model.size()))) << "round " << round;
        for (int i = 0; i < got; i++) {
            ASSERT_EQ(out[static_cast<size_t>(i)], model.front()) << "round " << round;
            model.pop_front();
        }
        ASSERT_EQ(out[static_cast<size_t>(got)], -1) << "wrote past the count";
    }
    quarelFreeCircularBuffer(q, b);
}

TEST_F(CircularBufferTest, BadArgumentsAllocateNothing)
{
    MemBlockHeader *before = q->memoryBlockList;
    for (int slots : {0, -1, -1000})
        EXPECT_EQ(quarelCreateCircularBuffer(q, slots), nullptr) << slots;
    EXPECT_EQ(q->memoryBlockList, before);

    MYFLT v[2] = {1, 2};
    EXPECT_EQ(quarelWriteCircularBuffer(q, nullptr, v, 2), 0);
    EXPECT_EQ(quarelReadCircularBuffer(q, nullptr, v, 2), 0);
    quarelFreeCircularBuffer(q, nullptr);

    CircularBuffer *b = quarelCreateCircularBuffer(q, 4);
    ASSERT_NE(b, nullptr);
    // Negative counts move nothing and leave the positions alone: the write and read of 2 that
    // follow still go through in full.
    EXPECT_EQ(quarelWriteCircularBuffer(q, b, v, -3), 0);
    EXPECT_EQ(quarelWriteCircularBuffer(q, b, v, 2), 2);
    EXPECT_EQ(quarelReadCircularBuffer(q, b, v, -3), 0);
    EXPECT_EQ(quarelReadCircularBuffer(q, b, v, 2), 2);

    CircularBuffer *one = quarelCreateCircularBuffer(q, 1);  // room for nothing
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(quarelWriteCircularBuffer(q, one, v, 1), 0);
    quarelFreeCircularBuffer(q, one);
    quarelFreeCircularBuffer(q, b);
    EXPECT_EQ(q->memoryBlockList, before);
}

TEST_F(CircularBufferTest, AnUnfreedBufferGoesAtReset)
{
    ASSERT_NE(quarelCreateCircularBuffer(q, 64), nullptr);
    EXPECT_NE(q->memoryBlockList, nullptr);
    // Reset releases the buffer's memory, so the pointer is dead afterwards and must not be freed
    // again.
    quarelReset(q);
    EXPECT_EQ(q->memoryBlockList, nullptr);
}

TEST_F(CircularBufferTest, OneProducerOneConsumerKeepOrder)
{
    constexpr int kItems = 200000;  // exact in float
    CircularBuffer *b = quarelCreateCircularBuffer(q, 64);
    ASSERT_NE(b, nullptr);
    std::thread producer([&] {
        MYFLT chunk[13];
        int sent = 0;
        while (sent < kItems) {
            int n = std::min(13, kItems - sent);
            for (int i = 0; i < n; i++)
                chunk[i] = static_cast<MYFLT>(sent + i);
            int k = quarelWriteCircularBuffer(q, b, chunk, n);
            // Only the accepted items are counted; the next pass rebuilds the chunk from the first
            // refused one.
            sent += k;
            if (k == 0)
                std::this_thread::yield();
        }
    });
    int received = 0;
    // Collected in a flag and checked after the join, because an ASSERT failing inside the loop
    // would return while the thread is still joinable, which terminates the program.
    bool inOrder = true;
    MYFLT chunk[17];
    while (received < kItems) {
        int k = quarelReadCircularBuffer(q, b, chunk, 17);
        for (int i = 0; i < k; i++)
            inOrder &= chunk[i] == static_cast<MYFLT>(received + i);
        received += k;
        if (k == 0)
            std::this_thread::yield();
    }
    // The producer has to be finished before the buffer is freed, since it uses the buffer until
    // its last write returns.
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, kItems);
    quarelFreeCircularBuffer(q, b);
}

}  // namespace
