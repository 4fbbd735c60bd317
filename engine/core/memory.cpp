// Engine memory allocator. Blocks come from the platform allocator with a
// header in front that doubles as the node of the instance's block list.
#include "engine/core/memory.h"
#include "engine/core/engine.h"
#include "engine/core/threads.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#include <malloc.h>
#endif

// The user area follows the header, so it keeps the platform's alignment.
static_assert(sizeof(MemBlockHeader) % alignof(std::max_align_t) == 0);

namespace {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// A fuzzing run shares its machine with others: the blocks of every engine
// together may hold this much, and what an argument asks beyond it fails as
// it would on a smaller machine, with the engine's own memory error.
constexpr size_t kFuzzBudget = size_t{256} << 20;
std::atomic<size_t> fuzzLive{0};

void *counted(void *raw)
{
    if (raw)
        fuzzLive += malloc_usable_size(raw);
    return raw;
}
bool within_budget(size_t size) { return size <= kFuzzBudget - std::min(kFuzzBudget, fuzzLive.load()); }
void *platform_malloc(size_t size) { return within_budget(size) ? counted(std::malloc(size)) : nullptr; }
void *platform_calloc(size_t size) { return within_budget(size) ? counted(std::calloc(size, 1)) : nullptr; }
void platform_free(void *raw)
{
    if (raw)
        fuzzLive -= malloc_usable_size(raw);
    std::free(raw);
}
void *platform_realloc(void *raw, size_t size)
{
    size_t before = malloc_usable_size(raw);
    if (size > before && !within_budget(size - before))
        return nullptr;
    void *moved = std::realloc(raw, size);
    if (moved)
        fuzzLive += malloc_usable_size(moved) - before;
    return moved;
}
#else
void *platform_malloc(size_t size) { return std::malloc(size); }
void *platform_calloc(size_t size) { return std::calloc(size, 1); }
void platform_free(void *raw) { std::free(raw); }
void *platform_realloc(void *raw, size_t size) { return std::realloc(raw, size); }
#endif

constexpr size_t kHeader = sizeof(MemBlockHeader);
constexpr size_t kMaxUserSize = SIZE_MAX - kHeader;

MemBlockHeader *header_of(void *p)
{
    return reinterpret_cast<MemBlockHeader *>(static_cast<char *>(p) - kHeader);
}

// True when p is the user area of a live block. A misaligned pointer cannot
// be one, and its header is not read.
bool is_live_block(void *p)
{
    if (reinterpret_cast<uintptr_t>(p) % alignof(MemBlockHeader) != 0)
        return false;
    const MemBlockHeader *h = header_of(p);
    return h->magic == kMemBlockMagic && h->userArea == p;
}

void link_at_head(QUAREL *q, MemBlockHeader *h)
{
    quarel::SpinLockGuard lock(&q->memoryLock);
    h->prev = nullptr;
    h->next = q->memoryBlockList;
    if (h->next)
        h->next->prev = h;
    q->memoryBlockList = h;
}

void unlink_block(QUAREL *q, MemBlockHeader *h)
{
    quarel::SpinLockGuard lock(&q->memoryLock);
    if (h->next)
        h->next->prev = h->prev;
    if (h->prev)
        h->prev->next = h->next;
    else
        q->memoryBlockList = h->next;
}

void *start_block(QUAREL *q, void *raw)
{
    auto *h = static_cast<MemBlockHeader *>(raw);
    h->magic = kMemBlockMagic;
    h->userArea = static_cast<char *>(raw) + kHeader;
    link_at_head(q, h);
    return h->userArea;
}

// Fatal with -4 inside an API entry; NULL otherwise.
void *memory_failure(QUAREL *q, size_t size)
{
    quarelErrorMsg(q, Str("memory allocate failure for %lu"), static_cast<unsigned long>(size));
    quarelLongJmp(q, -4);
    return nullptr;
}

// A foreign or dead pointer: the list is left alone. Fatal with -1 inside an
// API entry; the caller returns otherwise.
void invalid_pointer(QUAREL *q, const char *format, void *p)
{
    quarelMessageS(q, QLMSG_ERROR, format, p);
    quarelLongJmp(q, -1);
}

}  // namespace

extern "C" {

QL_API void *mmalloc(QUAREL *q, size_t size)
{
    if (size == 0) {
        quarelDebugMsg(q, Str(" *** internal error: mmalloc() called with zero nbytes\n"));
        return nullptr;
    }
    void *raw = size <= kMaxUserSize ? platform_malloc(size + kHeader) : nullptr;
    if (!raw)
        return memory_failure(q, size);
    return start_block(q, raw);
}

QL_API void *mcalloc(QUAREL *q, size_t size)
{
    if (size == 0) {
        quarelDebugMsg(q, Str(" *** internal error: mcalloc() called with zero nbytes\n"));
        return nullptr;
    }
    void *raw = size <= kMaxUserSize ? platform_calloc(size + kHeader) : nullptr;
    if (!raw)
        return memory_failure(q, size);
    return start_block(q, raw);
}

QL_API void mfree(QUAREL *q, void *p)
{
    if (!p)
        return;
    if (!is_live_block(p)) {
        invalid_pointer(q, Str(" *** internal error: mfree() called with invalid pointer (%p)\n"), p);
        return;
    }
    MemBlockHeader *h = header_of(p);
    h->magic = 0;  // a second mfree of this block fails the check
    unlink_block(q, h);
    platform_free(h);
}

QL_API void *mrealloc(QUAREL *q, void *p, size_t size)
{
    if (!p)
        return mmalloc(q, size);
    if (!is_live_block(p)) {
        invalid_pointer(q, Str(" *** internal error: mrealloc() called with invalid pointer (%p)\n"), p);
        return nullptr;
    }
    if (size == 0) {
        mfree(q, p);
        return nullptr;
    }
    if (size > kMaxUserSize)
        return memory_failure(q, size);
    // Unlinked while the platform moves it, so no other thread's list
    // update can write into a header that realloc is about to release.
    MemBlockHeader *h = header_of(p);
    unlink_block(q, h);
    h->magic = 0;
    h->userArea = nullptr;
    void *raw = platform_realloc(h, size + kHeader);
    if (!raw) {
        h->magic = kMemBlockMagic;
        h->userArea = p;
        link_at_head(q, h);
        return memory_failure(q, size);
    }
    return start_block(q, raw);
}

void memRESET(QUAREL *q)
{
    MemBlockHeader *h = q->memoryBlockList;
    q->memoryBlockList = nullptr;
    while (h) {
        MemBlockHeader *next = h->next;
        h->magic = 0;
        platform_free(h);
        h = next;
    }
}

}  // extern "C"

namespace quarel {

void report_memory_failure(QUAREL *q, const char *reading)
{
    if (reading)
        quarelErrorMsg(q, Str("memory allocate failure reading %s"), reading);
    else
        quarelErrorMsg(q, "%s", Str("memory allocate failure"));
}

void memory_exhausted(QUAREL *q, const char *reading)
{
    report_memory_failure(q, reading);
    quarelLongJmp(q, -4);
    // Only reached when the jump was deferred: the entry guard catches this.
    throw FatalJump{kMemoryJumpValue};
}

}  // namespace quarel

char *copy_text(QUAREL *q, const char *s, size_t length)
{
    char *c = static_cast<char *>(mmalloc(q, length + 1));
    if (c) {
        std::memcpy(c, s, length);
        c[length] = '\0';
    }
    return c;
}

char *copy_text(QUAREL *q, const char *s) { return copy_text(q, s, std::strlen(s)); }
