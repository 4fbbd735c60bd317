// Circular buffer on the engine allocator. Reads move only readIndex and
// writes only writeIndex; acquire/release on the indexes makes the slots a
// side sees complete.
#include "engine/core/circbuf.h"
#include "engine/core/memory.h"

#include <cstring>

namespace {

// Moves 32-bit items between a caller's array and a ring shared by one reading and one writing
// thread. Read and write share one pattern: load both indexes, limit the request to what fits,
// copy in up to two pieces, then publish the advanced index. Neither waits; each returns the
// number of items moved, possibly 0.
int load_own(const int *index) { return __atomic_load_n(index, __ATOMIC_RELAXED); }
int load_other(const int *index) { return __atomic_load_n(index, __ATOMIC_ACQUIRE); }
void publish(int *index, int value) { __atomic_store_n(index, value, __ATOMIC_RELEASE); }

// Copies k items between the ring, from slot `at` on, and the caller's
// array (taken as bytes: it need not be aligned).
void copy_out(const CircularBuffer *b, int at, unsigned char *dst, int k)
{
    // The first piece stops at the array's end and the rest wraps to slot 0: with 8 slots, at = 6
    // and k = 4, two items come from slots 6-7 and two from 0-1.
    size_t first = static_cast<size_t>(b->slotCount - at < k ? b->slotCount - at : k);
    size_t rest = static_cast<size_t>(k) - first;
    std::memcpy(dst, b->items + at, first * sizeof(uint32_t));
    std::memcpy(dst + first * sizeof(uint32_t), b->items, rest * sizeof(uint32_t));
}

void copy_in(CircularBuffer *b, int at, const unsigned char *src, int k)
{
    size_t first = static_cast<size_t>(b->slotCount - at < k ? b->slotCount - at : k);
    size_t rest = static_cast<size_t>(k) - first;
    std::memcpy(b->items + at, src, first * sizeof(uint32_t));
    std::memcpy(b->items, src + first * sizeof(uint32_t), rest * sizeof(uint32_t));
}

}  // namespace

extern "C" {

// A slotCount of 1 is accepted, but such a ring never takes an item.
QL_API CircularBuffer *quarelCreateCircularBuffer(QUAREL *q, int slotCount)
{
    // No slots, no buffer; nothing is allocated.
    if (slotCount <= 0)
        return nullptr;
    auto *b = static_cast<CircularBuffer *>(mmalloc(q, sizeof(CircularBuffer)));
    if (!b)
        return nullptr;
    b->slotCount = slotCount;
    b->writeIndex = 0;
    b->readIndex = 0;
    b->items = static_cast<uint32_t *>(mmalloc(q, static_cast<size_t>(slotCount) * sizeof(uint32_t)));
    if (!b->items) {
        mfree(q, b);
        return nullptr;
    }
    std::memset(b->items, 0, static_cast<size_t>(slotCount) * sizeof(uint32_t));
    return b;
}

QL_API int quarelReadCircularBuffer(QUAREL *, CircularBuffer *b, void *destination, int n)
{
    if (!b || !destination || n <= 0)
        return 0;
    int r = load_own(&b->readIndex);
    int w = load_other(&b->writeIndex);
    // Equal indexes mean empty. With 8 slots, r = 6 and w = 2 give 2 + 8 - 6 = 4 items.
    int available = w >= r ? w - r : w + b->slotCount - r;
    int k = n < available ? n : available;
    if (k == 0)
        return 0;
    copy_out(b, r, static_cast<unsigned char *>(destination), k);
    r += k;
    if (r >= b->slotCount)
        r -= b->slotCount;
    // Must follow the copy: publishing earlier would let the writer overwrite slots still being
    // read.
    publish(&b->readIndex, r);
    return k;
}

QL_API int quarelWriteCircularBuffer(QUAREL *, CircularBuffer *b, const void *source, int n)
{
    if (!b || !source || n <= 0)
        return 0;
    int w = load_own(&b->writeIndex);
    int r = load_other(&b->readIndex);
    // The -1 keeps a full ring distinct from an empty one: with 8 slots, r = w gives -1 + 8 = 7.
    int room = r - w - 1;
    if (room < 0)
        room += b->slotCount;
    int k = n < room ? n : room;
    if (k == 0)
        return 0;
    copy_in(b, w, static_cast<const unsigned char *>(source), k);
    // k is below slotCount, so one subtraction is enough to wrap.
    w += k;
    if (w >= b->slotCount)
        w -= b->slotCount;
    publish(&b->writeIndex, w);
    return k;
}

// Takes no part in the index protocol, so both sides must have finished with the ring.
QL_API void quarelFreeCircularBuffer(QUAREL *q, CircularBuffer *b)
{
    if (!b)
        return;
    mfree(q, b->items);
    mfree(q, b);
}

}  // extern "C"
