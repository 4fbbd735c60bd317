// The channel bus: numbered channels in engine arrays and named channels
// in a 256-bucket table, shared by the host and the orchestra.
#include "io/channel_bus.h"

#include "engine/core/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quarel {

namespace {

constexpr int kBuckets = 256;

BusChannel **buckets(QUAREL *q) { return static_cast<BusChannel **>(q->channelTable); }

// Each byte is XORed with the running value and the result is looked up in the table, so the order
// of the characters matters as well as their values. Creation and lookup both hash through here;
// if they disagreed, a stored channel could not be found again.
unsigned bucket_of(const char *name)
{
    unsigned h = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; c++)
        h = strhash_tabl_8[h ^ *c];
    return h;
}

// Locale-independent letters and digits: names are ASCII.
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts a letter followed by letters, digits, '_', '-' or '.', so "osc1.freq-hi" passes while
// "1osc" and "my chan" fail. A null name fails too.
bool ascii_name(const char *name)
{
    if (!name || !is_letter(static_cast<unsigned char>(name[0])))
        return false;
    for (const char *c = name + 1; *c; c++) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (!is_letter(u) && !(u >= '0' && u <= '9') && u != '_' && u != '-' && u != '.')
            return false;
    }
    return true;
}

// Reset callback, registered by create_channel. A channel is one block holding its name and any
// data of its own, so a single free releases both; external data stays with whoever supplied it.
// Clearing channelTable makes later lookups find nothing and lets the next create_channel build a
// new table. Data pointers, locks and names handed out before this must not be used after it.
int free_channels(QUAREL *q, void *)
{
    BusChannel **table = buckets(q);
    if (!table)
        return 0;
    for (int i = 0; i < kBuckets; i++) {
        for (BusChannel *c = table[i]; c;) {
            // The link lives inside the block about to be freed, so it is read first.
            BusChannel *next = c->next;
            std::free(c->params);
            quarelSpinDestroy(&c->lock);
            std::free(c);
            c = next;
        }
    }
    std::free(table);
    q->channelTable = nullptr;
    return 0;
}

// Largest engine block we ask for; beyond it the request is a typing slip.
constexpr long long kMaxBytes = 1LL << 31;

}  // namespace

BusChannel *find_channel(QUAREL *q, const char *name)
{
    BusChannel **table = buckets(q);
    if (!table || !name)
        return nullptr;
    for (BusChannel *c = table[bucket_of(name)]; c; c = c->next)
        if (std::strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

// Does not look for an existing channel of the same name, so callers run find_channel first; a
// duplicate would sit in front of the older entry and hide it. A channel is linked in as the last
// step, so a failure leaves the chains unchanged.
int create_channel(QUAREL *q, MYFLT **data, const char *name, int type)
{
    // 0x33 covers the two kind bits and the two direction bits. 17 (control, input) passes; 1 has
    // no direction, 16 has no kind and 20 carries a stray bit 4, so those are refused.
    if ((type & ~0x33) || !(type & kChannelKindMask) || !(type & (kChannelInput | kChannelOutput)))
        return QUAREL_ERROR;
    if (!ascii_name(name))
        return QUAREL_ERROR;
    if (!q->channelTable) {
        // Registered before the table is allocated: if the allocation then fails, the callback
        // merely meets a null table, whereas a table without its callback would not be released on
        // reset.
        if (quarelRegisterResetCallback(q, nullptr, free_channels) != 0)
            return QUAREL_MEMORY;
        void *table = std::calloc(kBuckets, sizeof(BusChannel *));
        if (!table)
            return QUAREL_MEMORY;
        q->channelTable = table;
    }
    size_t dataSize = 0;
    if (!*data) {
        // Sized from the engine's settings at this moment and not resized later, which is why
        // dataSize is recorded. String sizes are rounded up to a multiple of 4, so 257 becomes
        // 260.
        switch (type & kChannelKindMask) {
        case kChannelControl: dataSize = sizeof(MYFLT); break;
        case kChannelAudio:
            dataSize = sizeof(MYFLT) * static_cast<size_t>(std::max({q->ksmps, q->globalKsmps, 1}));
            break;
        default: dataSize = (static_cast<size_t>(std::max(q->strVarMaxLen, 1)) + 3) & ~size_t{3}; break;
        }
    }
    size_t head = offsetof(BusChannel, name) + std::strlen(name) + 1;
    // The channel's own data starts right behind the name, so the offset is rounded up to the
    // strictest alignment: where that is 16, an offset of 45 becomes 48.
    head = (head + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    auto *c = static_cast<BusChannel *>(std::calloc(1, head + dataSize));
    if (!c)
        return QUAREL_MEMORY;
    std::strcpy(c->name, name);
    quarelSpinInit(&c->lock);
    c->type = type;
    if (*data) {
        c->data = *data;
    } else {
        c->data = reinterpret_cast<char *>(c) + head;
        c->dataSize = dataSize;
        *data = static_cast<MYFLT *>(c->data);
    }
    BusChannel **slot = &buckets(q)[bucket_of(name)];
    c->next = *slot;
    *slot = c;
    return 0;
}

// Arrays only get longer here; a smaller n is a no-op. Growing can move the block, so callers must
// read the engine's pointer again afterwards instead of keeping an earlier one.
int grow_channel_array(QUAREL *q, MYFLT **array, int *count, long long n)
{
    if (n <= *count)
        return 0;
    // The first test also keeps the multiplication in the second from overflowing, and guarantees
    // that the new count fits an int.
    if (n > INT32_MAX || n * static_cast<long long>(sizeof(MYFLT)) > kMaxBytes)
        return QUAREL_MEMORY;
    void *p = guarded_alloc(q, [&] { return mrealloc(q, *array, static_cast<size_t>(n) * sizeof(MYFLT)); });
    if (!p)
        return QUAREL_MEMORY;
    auto *f = static_cast<MYFLT *>(p);
    std::fill(f + *count, f + n, MYFLT(0));
    *array = f;
    *count = static_cast<int>(n);
    return 0;
}

// Entries skipped over are filled in as well: growing from 2 to 5 gives entries 2, 3 and 4 each a
// data block of their own and the same shape.
int grow_fsig_channels(QUAREL *q, FsigChannelFrame **array, int *count, long long n,
                       const FsigChannelFrame &shape)
{
    if (n <= *count)
        return 0;
    // A frame of size N takes N + 2 floats, so 1024 needs 1026.
    long long frameBytes = (static_cast<long long>(shape.fftSize) + 2) * sizeof(MYFLT);
    if (shape.fftSize < 0 || n > INT32_MAX || frameBytes > kMaxBytes ||
        n * static_cast<long long>(sizeof(FsigChannelFrame)) > kMaxBytes)
        return QUAREL_MEMORY;
    // The data blocks first, so a failure leaves the array as it was.
    int added = static_cast<int>(n - *count);
    MYFLT **blocks = static_cast<MYFLT **>(std::calloc(static_cast<size_t>(added), sizeof(MYFLT *)));
    if (!blocks)
        return QUAREL_MEMORY;
    int made = 0;
    for (; made < added; made++) {
        blocks[made] = static_cast<MYFLT *>(
            guarded_alloc(q, [&] { return mmalloc(q, static_cast<size_t>(frameBytes)); }));
        if (!blocks[made])
            break;
    }
    // The array is resized only when every block was obtained. The count of blocks made so far
    // tells the failure path how many to give back.
    void *p = made == added ? guarded_alloc(q, [&] {
        return mrealloc(q, *array, static_cast<size_t>(n) * sizeof(FsigChannelFrame));
    })
                            : nullptr;
    if (!p) {
        for (int i = 0; i < made; i++)
            mfree(q, blocks[i]);
        std::free(blocks);
        return QUAREL_MEMORY;
    }
    auto *frames = static_cast<FsigChannelFrame *>(p);
    for (int i = 0; i < added; i++) {
        FsigChannelFrame &e = frames[*count + i];
        // The grown part of the array holds no usable values yet, so the entry is reset before its
        // fields are filled in.
        e = FsigChannelFrame{};
        e.fftSize = shape.fftSize;
        e.overlap = shape.overlap;
        e.windowSize = shape.windowSize;
        e.windowType = shape.windowType;
        e.format = shape.format;
        e.frameCount = shape.frameCount;
        e.frame = blocks[i];
    }
    // Frees just the temporary list; the blocks themselves now belong to the entries.
    std::free(blocks);
    *array = frames;
    *count = static_cast<int>(n);
    return 0;
}

}  // namespace quarel

using namespace quarel;

namespace {

// The eight header fields, without the data pointer.
void copy_header(FsigChannelFrame &to, const FsigChannelFrame &from)
{
    // Both sides own their data block. A plain struct assignment would leave the engine's entry
    // pointing at host memory, or the other way round, so the destination's pointer is put back.
    MYFLT *keep = to.frame;
    to = from;
    to.frame = keep;
}

// A period of at least 1 keeps the channel offsets valid before ksmps has been set.
int host_ksmps(QUAREL *q) { return q->ksmps > 0 ? q->ksmps : 1; }

}  // namespace

extern "C" {

// The array grows to index + 1 entries, so setting channel 7 first makes channels 0 to 7, the
// others reading 0. The sum is done in long long because the largest int index would overflow an
// int.
QL_API int quarelChanIKSet(QUAREL *q, MYFLT value, int index)
{
    if (index < 0)
        return QUAREL_ERROR;
    if (int r = grow_channel_array(q, &q->controlIn, &q->controlInCount, index + 1LL))
        return r;
    q->controlIn[index] = value;
    return 0;
}

QL_API int quarelChanIKSetValue(QUAREL *q, int index, MYFLT value)
{
    return quarelChanIKSet(q, value, index);
}

// Reading a channel nobody has written also grows the array, so it yields 0 and succeeds.
QL_API int quarelChanOKGet(QUAREL *q, MYFLT *value, int index)
{
    if (index < 0 || !value)
        return QUAREL_ERROR;
    if (int r = grow_channel_array(q, &q->controlOut, &q->controlOutCount, index + 1LL))
        return r;
    *value = q->controlOut[index];
    return 0;
}

// An error code comes back as the value itself, so callers who must tell it from a real channel
// value should use quarelChanOKGet.
QL_API MYFLT quarelChanOKGetValue(QUAREL *q, int index)
{
    MYFLT v = 0;
    int r = quarelChanOKGet(q, &v, index);
    return r ? static_cast<MYFLT>(r) : v;
}

// Channels lie one after another, a period each: with ksmps 10, channel 2 occupies samples 20 to
// 29. The caller must supply a full period.
QL_API int quarelChanIASet(QUAREL *q, const MYFLT *samples, int index)
{
    if (index < 0 || !samples)
        return QUAREL_ERROR;
    long long n = host_ksmps(q), at = index * n;
    if (int r = grow_channel_array(q, &q->audioIn, &q->audioInCount, at + n))
        return r;
    std::memcpy(q->audioIn + at, samples, static_cast<size_t>(n) * sizeof(MYFLT));
    return 0;
}

QL_API int quarelChanIASetSample(QUAREL *q, int index, int frame, MYFLT sample)
{
    long long n = host_ksmps(q);
    // A frame outside the period would land in a neighbouring channel, hence the upper bound.
    if (index < 0 || frame < 0 || frame >= n)
        return QUAREL_ERROR;
    if (int r = grow_channel_array(q, &q->audioIn, &q->audioInCount, index * n + n))
        return r;
    q->audioIn[index * n + frame] = sample;
    return 0;
}

QL_API int quarelChanOAGet(QUAREL *q, MYFLT *samples, int index)
{
    if (index < 0 || !samples)
        return QUAREL_ERROR;
    long long n = host_ksmps(q), at = index * n;
    if (int r = grow_channel_array(q, &q->audioOut, &q->audioOutCount, at + n))
        return r;
    std::memcpy(samples, q->audioOut + at, static_cast<size_t>(n) * sizeof(MYFLT));
    return 0;
}

QL_API MYFLT quarelChanOAGetSample(QUAREL *q, int index, int frame)
{
    long long n = host_ksmps(q);
    if (index < 0 || frame < 0 || frame >= n)
        return static_cast<MYFLT>(QUAREL_ERROR);
    if (int r = grow_channel_array(q, &q->audioOut, &q->audioOutCount, index * n + n))
        return static_cast<MYFLT>(r);
    return q->audioOut[index * n + frame];
}

// The first write to an index creates the entry with the frame's own shape; later writes reuse its
// block and copy no more than the recorded size allows.
QL_API int quarelPvsinSet(QUAREL *q, const FsigChannelFrame *frame, int index)
{
    if (index < 0 || !frame || frame->fftSize < 0 || !frame->frame)
        return QUAREL_ERROR;
    if (index >= q->fsigInCount) {
        if (int r = grow_fsig_channels(q, &q->fsigIn, &q->fsigInCount, index + 1LL, *frame))
            return r;
        std::memcpy(q->fsigIn[index].frame, frame->frame,
                    (static_cast<size_t>(frame->fftSize) + 2) * sizeof(MYFLT));
        return 0;
    }
    FsigChannelFrame &e = q->fsigIn[index];
    // With an entry of 1024 and an incoming frame of 2048, m is 1024 and 1026 floats are copied.
    int m = std::min(e.fftSize, frame->fftSize);
    // The entry's block holds its own N + 2 floats: the recorded N never
    // grows past what it can hold.
    int capacity = e.fftSize;
    copy_header(e, *frame);
    e.fftSize = std::min(e.fftSize, capacity);
    if (m > 0)
        std::memcpy(e.frame, frame->frame, (static_cast<size_t>(m) + 2) * sizeof(MYFLT));
    return 0;
}

// Asking for an index not yet present creates a cleared entry in the shape the host passed, and
// the host's frame is left unwritten.
QL_API int quarelPvsoutGet(QUAREL *q, FsigChannelFrame *frame, int index)
{
    if (index < 0 || !frame || frame->fftSize < 0)
        return QUAREL_ERROR;
    if (index >= q->fsigOutCount) {
        if (int r = grow_fsig_channels(q, &q->fsigOut, &q->fsigOutCount, index + 1LL, *frame))
            return r;
        std::fill(q->fsigOut[index].frame, q->fsigOut[index].frame + frame->fftSize + 2, MYFLT(0));
        return 0;
    }
    const FsigChannelFrame &e = q->fsigOut[index];
    // Must be worked out before copy_header, which replaces the host's fftSize with the entry's.
    int m = std::min(e.fftSize, frame->fftSize);
    copy_header(*frame, e);
    if (m > 0 && frame->frame)
        std::memcpy(frame->frame, e.frame, (static_cast<size_t>(m) + 2) * sizeof(MYFLT));
    return 0;
}

// Finds or creates a channel. A result above 0 is the type of an existing channel of another kind,
// below 0 an error; in both cases *data stays null.
QL_API int quarelGetChannelPtr(QUAREL *q, MYFLT **data, const char *name, int type)
{
    if (!data)
        return QUAREL_ERROR;
    *data = nullptr;
    if (!name)
        return QUAREL_ERROR;
    if (BusChannel *c = find_channel(q, name)) {
        if ((c->type & 0xF) != (type & 0xF))
            return c->type;
        // Directions add up: a channel made as input (16) and later requested as output (32) ends
        // up with both (48).
        c->type |= type & (kChannelInput | kChannelOutput);
        *data = static_cast<MYFLT *>(c->data);
        return 0;
    }
    MYFLT *p = nullptr;
    int r = create_channel(q, &p, name, type);
    if (r == 0)
        *data = p;
    return r;
}

QL_API void *quarelGetChannelLock(QUAREL *q, const char *name, int)
{
    BusChannel *c = find_channel(q, name);
    return c ? const_cast<int *>(&c->lock) : nullptr;
}

// Returns the number of items, sorted by name in byte order. The names point into the channels
// themselves, so the list may be read only until the channels are freed by a reset; the array
// belongs to the caller, who hands it to quarelDeleteChannelList.
QL_API int quarelListChannels(QUAREL *q, ChannelListItem **list)
{
    if (!list)
        return QUAREL_ERROR;
    *list = nullptr;
    BusChannel **table = buckets(q);
    if (!table)
        return 0;
    size_t n = 0;
    for (int i = 0; i < kBuckets; i++)
        for (BusChannel *c = table[i]; c; c = c->next)
            n++;
    if (n == 0)
        return 0;
    auto *items = static_cast<ChannelListItem *>(std::malloc(n * sizeof(ChannelListItem)));
    if (!items)
        return QUAREL_MEMORY;
    size_t k = 0;
    for (int i = 0; i < kBuckets; i++)
        for (BusChannel *c = table[i]; c; c = c->next)
            items[k++] = ChannelListItem{c->name, c->type};
    std::sort(items, items + n, [](const ChannelListItem &a, const ChannelListItem &b) {
        return std::strcmp(a.name, b.name) < 0;
    });
    *list = items;
    return static_cast<int>(n);
}

QL_API void quarelDeleteChannelList(QUAREL *, ChannelListItem *list) { std::free(list); }

QL_API int quarelSetControlChannelParams(QUAREL *q, const char *name, int type, MYFLT dflt,
                                         MYFLT minimum, MYFLT maximum)
{
    BusChannel *c = find_channel(q, name);
    if (!c || (c->type & kChannelKindMask) != kChannelControl)
        return QUAREL_ERROR;
    // Type 0 removes the parameters, and quarelGetControlChannelParams then reports 0 again.
    if (type == 0) {
        std::free(c->params);
        c->params = nullptr;
        return 0;
    }
    if (type < 1 || type > 3)
        return QUAREL_ERROR;
    // Rounding comes before the range test, so limits of 0.2 and 0.4 both become 0 and are refused
    // as an empty range.
    if (type == 1) {
        dflt = std::round(dflt);
        minimum = std::round(minimum);
        maximum = std::round(maximum);
    }
    // Written so that NaN fails every test.
    if (!(minimum < maximum) || !(minimum <= dflt && dflt <= maximum))
        return QUAREL_ERROR;
    // Type 3 needs limits that are non-zero and of the same sign: 20 to 20000 passes, 0 to 1 and
    // -1 to 1 do not.
    if (type == 3 && !(minimum * maximum > 0))
        return QUAREL_ERROR;
    if (!c->params) {
        c->params = static_cast<ControlChannelParams *>(std::calloc(1, sizeof(ControlChannelParams)));
        if (!c->params)
            return QUAREL_MEMORY;
    }
    *c->params = ControlChannelParams{type, dflt, minimum, maximum};
    return 0;
}

// Returns the parameter type, or 0 with the outputs untouched when none are set. Any output
// pointer may be null.
QL_API int quarelGetControlChannelParams(QUAREL *q, const char *name, MYFLT *dflt,
                                         MYFLT *minimum, MYFLT *maximum)
{
    BusChannel *c = find_channel(q, name);
    if (!c || (c->type & kChannelKindMask) != kChannelControl)
        return QUAREL_ERROR;
    if (!c->params)
        return 0;
    if (dflt)
        *dflt = c->params->dflt;
    if (minimum)
        *minimum = c->params->minimum;
    if (maximum)
        *maximum = c->params->maximum;
    return c->params->type;
}

QL_API void quarelSetChannelIOCallback(QUAREL *q, QuarelChannelIoRoutine routine)
{
    q->channelIoCallback = routine;
}

}  // extern "C"
