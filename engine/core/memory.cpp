// Engine memory allocator. Blocks come from the platform allocator with a
// header in front that doubles as the node of the instance's block list.
#include "engine/core/memory.h"
#include "engine/core/engine.h"
#include "engine/core/threads.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The user area follows the header, so it keeps the platform's alignment.
static_assert(sizeof(MemBlockHeader) % alignof(std::max_align_t) == 0);

namespace {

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
    void *raw = size <= kMaxUserSize ? std::malloc(size + kHeader) : nullptr;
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
    void *raw = size <= kMaxUserSize ? std::calloc(size + kHeader, 1) : nullptr;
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
    std::free(h);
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
    void *raw = std::realloc(h, size + kHeader);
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
        std::free(h);
        h = next;
    }
}

}  // extern "C"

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
