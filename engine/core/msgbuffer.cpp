// Message buffer: the host takes the engine's messages as queued texts with
// their attribute words instead of having them printed.
#include "engine/core/engine.h"
#include "engine/core/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Captures the engine's messages through one of two callbacks that quarelEnableMessageBuffer
// installs, and queues them in a linked list guarded by a mutex. The echoing callback also writes
// the text to standard error; the other only stores it. The host reads the oldest entry through
// the getters and removes it with quarelPopFirstMessage, so messages leave in the order they were
// queued. While q->messageBuffer is null, the callbacks pass messages to the default writer and
// the getters return null or 0.
constexpr size_t kFormatBufferSize = 16384;

struct MessageBufferEntry {
    MessageBufferEntry *next;
    int attributes;
    char text[];
};

struct MessageBuffer {
    void *mutex;
    MessageBufferEntry *first;
    MessageBufferEntry *last;
    int count;
    char *formatBuffer;  // null when messages are echoed
};

// The buffer is found through the engine's own field, never through the
// host data, which the host may have replaced.
MessageBuffer *buffer_of(QUAREL *q)
{
    return q ? static_cast<MessageBuffer *>(q->messageBuffer) : nullptr;
}

// Header and text share one block, so a single free releases both. The terminator is written here,
// which lets a caller copy just the `length` bytes.
MessageBufferEntry *new_entry(int attributes, size_t length)
{
    auto *e = static_cast<MessageBufferEntry *>(std::malloc(sizeof(MessageBufferEntry) + length + 1));
    if (!e)
        return nullptr;
    e->next = nullptr;
    e->attributes = attributes;
    e->text[length] = '\0';
    return e;
}

// Caller holds the mutex.
void append(MessageBuffer *mb, MessageBufferEntry *e)
{
    if (mb->last)
        mb->last->next = e;
    else
        mb->first = e;
    mb->last = e;
    mb->count++;
}

void message_buffer_store(QUAREL *q, int attr, const char *format, va_list args)
{
    MessageBuffer *mb = buffer_of(q);
    if (!mb || !mb->formatBuffer) {
        quarel_default_message_writer(q, attr, format, args);
        return;
    }
    if (!format)
        return;
    va_list again;
    // The first vsnprintf consumes `args`, so a second formatting pass needs its own copy.
    va_copy(again, args);
    // The lock also covers the formatting, because all storing threads share the one format
    // buffer.
    quarelLockMutex(mb->mutex);
    int n = std::vsnprintf(mb->formatBuffer, kFormatBufferSize, format, args);
    // vsnprintf returns the full length even when it cuts the text. With n = 16383 the text and
    // its terminator just fit; n = 16384 has lost its last character and is formatted again.
    MessageBufferEntry *e = n < 0 ? nullptr : new_entry(attr, static_cast<size_t>(n));
    if (e) {
        // A message longer than the format buffer gets an entry of its own
        // size, formatted again into it.
        if (static_cast<size_t>(n) < kFormatBufferSize)
            std::memcpy(e->text, mb->formatBuffer, static_cast<size_t>(n));
        else
            std::vsnprintf(e->text, static_cast<size_t>(n) + 1, format, again);
        append(mb, e);
    }
    quarelUnlockMutex(mb->mutex);
    va_end(again);
}

// Echoes to standard error only: standard output may carry audio.
void message_buffer_echo(QUAREL *q, int attr, const char *format, va_list args)
{
    MessageBuffer *mb = buffer_of(q);
    if (!mb) {
        quarel_default_message_writer(q, attr, format, args);
        return;
    }
    if (!format)
        return;
    va_list again;
    va_copy(again, args);
    // Measures only. There is no shared format buffer in echo mode, so the lock is needed just for
    // the append.
    int n = std::vsnprintf(nullptr, 0, format, args);
    MessageBufferEntry *e = n < 0 ? nullptr : new_entry(attr, static_cast<size_t>(n));
    if (e) {
        std::vsnprintf(e->text, static_cast<size_t>(n) + 1, format, again);
        std::fwrite(e->text, 1, static_cast<size_t>(n), stderr);
        quarelLockMutex(mb->mutex);
        append(mb, e);
        quarelUnlockMutex(mb->mutex);
    }
    va_end(again);
}

}  // namespace

extern "C" {

QL_API void quarelEnableMessageBuffer(QUAREL *q, int echo)
{
    // Enabling again discards the earlier buffer together with its unread messages.
    quarelDestroyMessageBuffer(q);
    size_t size = sizeof(MessageBuffer) + (echo ? 0 : kFormatBufferSize);
    auto *mb = static_cast<MessageBuffer *>(std::malloc(size));
    if (!mb)
        return;
    mb->mutex = quarelCreateMutex(0);
    if (!mb->mutex) {
        std::free(mb);
        return;
    }
    mb->first = mb->last = nullptr;
    mb->count = 0;
    // The format buffer lies directly behind the structure in the same allocation and goes away
    // with it.
    mb->formatBuffer = echo ? nullptr : reinterpret_cast<char *>(mb + 1);
    if (mb->formatBuffer)
        mb->formatBuffer[0] = '\0';
    q->messageBuffer = mb;
    quarelSetHostData(q, mb);
    quarelSetMessageCallback(q, echo ? message_buffer_echo : message_buffer_store);
}

QL_API const char *quarelGetFirstMessage(QUAREL *q)
{
    MessageBuffer *mb = buffer_of(q);
    if (!mb)
        return nullptr;
    quarelLockMutex(mb->mutex);
    // The text still belongs to the queue: the pointer is good only until this entry is popped or
    // the buffer destroyed.
    const char *text = mb->count > 0 && mb->first ? mb->first->text : nullptr;
    quarelUnlockMutex(mb->mutex);
    return text;
}

QL_API int quarelGetFirstMessageAttr(QUAREL *q)
{
    MessageBuffer *mb = buffer_of(q);
    if (!mb)
        return 0;
    quarelLockMutex(mb->mutex);
    int attr = mb->count > 0 && mb->first ? mb->first->attributes : 0;
    quarelUnlockMutex(mb->mutex);
    return attr;
}

QL_API void quarelPopFirstMessage(QUAREL *q)
{
    MessageBuffer *mb = buffer_of(q);
    if (!mb)
        return;
    quarelLockMutex(mb->mutex);
    MessageBufferEntry *e = mb->first;
    if (e) {
        mb->first = e->next;
        // An empty list must have a null `last`, or the next append would write through a freed
        // entry.
        if (!mb->first)
            mb->last = nullptr;
        mb->count--;
    }
    quarelUnlockMutex(mb->mutex);
    // The entry is already unlinked, so it can be freed outside the lock; on an empty queue this
    // frees null, which does nothing.
    std::free(e);
}

QL_API int quarelGetMessageCnt(QUAREL *q)
{
    MessageBuffer *mb = buffer_of(q);
    if (!mb)
        return 0;
    quarelLockMutex(mb->mutex);
    int n = mb->count;
    quarelUnlockMutex(mb->mutex);
    return n;
}

QL_API void quarelDestroyMessageBuffer(QUAREL *q)
{
    MessageBuffer *mb = buffer_of(q);
    if (!mb)
        return;
    // Draining finds the buffer through q->messageBuffer, so that field may be cleared only
    // afterwards.
    while (quarelGetMessageCnt(q) > 0)
        quarelPopFirstMessage(q);
    // Host data the host has set since is its own.
    if (q->hostData == mb)
        quarelSetHostData(q, nullptr);
    q->messageBuffer = nullptr;
    quarelDestroyMutex(mb->mutex);
    std::free(mb);
}

}  // extern "C"
