// The qlscore pool: events and lists carved from 32 KB segments of engine
// memory, and the operations on events and lists.
#include "engine/core/engine.h"
#include "engine/core/host_api.h"
#include "engine/score/qlscore_internal.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qlscore {

// Splits zeroed engine memory into chained blocks, hands them out as score events and event lists,
// and copies, joins, sorts and filters those lists. new_event and new_list ask allocate_block for
// room; release_block merges a freed block with its free neighbours. One global state serves all
// engines, and qlscoreRESET gives everything back at once, after which no event or list pointer
// may be used. A list holds pointers, so several lists can share an event, and freeing a list
// alone leaves its events alive. Calls that may move a list return its address, which replaces the
// one passed in.
constexpr size_t kSegmentBytes = 32768;
// The kind in a block's header steers the pool: allocation takes kFree blocks, release accepts
// kEvent and kList, and kSegment marks the head, so a merge stops at the start of a segment.
constexpr int kFree = 0, kEvent = 1, kList = 2, kSegment = 3;
// An append that finds a list full adds this many slots, or as many as the
// list has when that is more, so long lists are copied a few times only.
constexpr int kListGrowth = 100;

// The head of a segment: a block of its own, then the link to the next
// segment, the engine whose allocator holds it and its length. A block too
// large for a segment gets a longer one of its own; its size, which 16 bits
// cannot hold, is 0, so it is never split, and it serves later large blocks.
struct SegmentHead {
    ScoreBlockHeader header;
    SegmentHead *nextSegment;
    QUAREL *owner;
    size_t bytes;
    // The largest free block when the segment was last searched, and the
    // count of releases then: only a release makes room, so until the next
    // one a segment too full for a block is passed over unsearched.
    size_t largestFree;
    uint64_t searchedAt;
};

// The free block of a fresh ordinary segment, the largest size stored in a header, has to fit
// int16_t: 32768 less the head must not exceed 32767.
static_assert(kSegmentBytes - sizeof(SegmentHead) <= INT16_MAX, "block sizes are 16-bit");
// Events and lists begin with their block header, so one pointer serves as the object and as the
// block that release_block casts it to.
static_assert(offsetof(ScoreEvent, header) == 0 && offsetof(ScoreEventList, header) == 0);

namespace {

// No pool, no inputs, no current input.
constexpr State kEmptyState{nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr, nullptr, -1, nullptr, nullptr};
State g_state = kEmptyState;
// Goes up by one per block released. A segment whose searchedAt equals it has gained no room since
// its last search.
uint64_t g_releases = 0;

// True when the engine lent a segment or is recorded as owner of the input table or as reader; its
// reset must then empty the pool before that memory goes away.
bool holds_memory_of(QUAREL *q)
{
    State &s = g_state;
    if (s.inputFilesOwner == q || s.reader == q)
        return true;
    for (SegmentHead *seg = s.firstSegment; seg; seg = seg->nextSegment)
        if (seg->owner == q)
            return true;
    return false;
}

// Clears the whole state, segments of other engines included, since the blocks and the lists
// pointing at them are not tracked per engine. An engine that has no part in the state leaves it
// untouched.
int engine_going(QUAREL *q, void *)
{
    if (holds_memory_of(q))
        qlscoreRESET(q);
    return 0;
}

// The engine's reset clears the state first; false when that cannot be
// arranged.
bool watch(QUAREL *q)
{
    // The engine's own callback list shows whether the routine is registered, so calling watch
    // before each allocation adds it once.
    for (ResetCallbackEntry *c = q->resetCallbacks; c; c = c->next)
        if (c->routine == engine_going)
            return true;
    return quarelRegisterResetCallback(q, nullptr, engine_going) == 0;
}

ScoreBlockHeader *first_block(SegmentHead *seg)
{
    return static_cast<ScoreBlockHeader *>(seg->header.nextBlock);
}

// A segment of `bytes` holding one free block; null when the memory cannot
// be had.
ScoreBlockHeader *new_segment(QUAREL *q, size_t bytes = kSegmentBytes)
{
    // nextSegment is not set below, so the walks over the segments rely on this memory arriving
    // zeroed.
    auto *seg = static_cast<SegmentHead *>(engine_calloc(q, bytes));
    if (!seg)
        return nullptr;
    seg->header.kind = kSegment;
    seg->header.size = static_cast<int16_t>(sizeof(SegmentHead));
    seg->owner = q;
    seg->bytes = bytes;
    auto *free = reinterpret_cast<ScoreBlockHeader *>(reinterpret_cast<char *>(seg) +
                                                      sizeof(SegmentHead));
    // The first block points back to the segment head, whose kind is not kFree, so release_block
    // can test the previous block without a special case for the start.
    free->previousBlock = &seg->header;
    free->nextBlock = nullptr;
    free->kind = kFree;
    free->size = bytes == kSegmentBytes ? static_cast<int16_t>(bytes - sizeof(SegmentHead)) : 0;
    seg->header.nextBlock = free;
    seg->largestFree = static_cast<size_t>(free->size);
    seg->searchedAt = g_releases;
    // Added at the tail, so first_fit tries the older segments before the new one.
    SegmentHead **tail = &g_state.firstSegment;
    while (*tail)
        tail = &(*tail)->nextSegment;
    *tail = seg;
    return free;
}

// Accepts null because nextFree may be unset. A large block has size 0 and so fails here for the
// needs allocate_block passes.
bool fits(const ScoreBlockHeader *b, size_t need)
{
    return b && b->kind == kFree && static_cast<size_t>(b->size) >= need;
}

// Blocks hold pointers: every block starts on a pointer boundary.
constexpr size_t kAlign = alignof(void *);
static_assert(alignof(ScoreEvent) <= kAlign && alignof(ScoreEventList) <= kAlign &&
              sizeof(SegmentHead) % kAlign == 0);

// Rounds up to a multiple of kAlign, which must be a power of two for the mask to work. With
// kAlign 8, 13 becomes 20 with its low three bits cleared, which is 16.
size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// One slot more than n, because p-fields are numbered from 1 and p[0] takes up room too.
size_t event_bytes(int n) { return round_up(offsetof(ScoreEvent, p) + sizeof(MYFLT) * (static_cast<size_t>(n) + 1)); }

// Slots whose list size a size_t holds.
constexpr size_t kMaxSlots =
    (SIZE_MAX - offsetof(ScoreEventList, events) - kAlign) / sizeof(ScoreEvent *) - 1;

// Has the same extra slot as an event: events[1] to events[slots] are used. The caller keeps slots
// below kMaxSlots so that the product cannot overflow.
size_t list_bytes(int slots)
{
    return round_up(offsetof(ScoreEventList, events) +
                    sizeof(ScoreEvent *) * (static_cast<size_t>(slots) + 1));
}

// The largest block a segment holds, leaving room for the free block's
// header behind it.
constexpr size_t kLargestBlock = kSegmentBytes - sizeof(SegmentHead) - sizeof(ScoreBlockHeader);

// Reports the failure and returns null, so a caller can fail in a single return statement.
void *no_memory(QUAREL *q)
{
    quarelMessage(q, "%s", Str("Not enough memory\n"));
    return nullptr;
}

// The first free block of `need` bytes or more in a segment, or null.
ScoreBlockHeader *first_fit(size_t need)
{
    for (SegmentHead *seg = g_state.firstSegment; seg; seg = seg->nextSegment) {
        // Large segments are left to large_block. For the others largestFree is an upper bound:
        // carving only shrinks free blocks, and merging happens in a release, which changes
        // g_releases.
        if (seg->bytes != kSegmentBytes ||
            (seg->searchedAt == g_releases && seg->largestFree < need))
            continue;
        size_t largest = 0;
        for (ScoreBlockHeader *c = first_block(seg); c;
             c = static_cast<ScoreBlockHeader *>(c->nextBlock)) {
            if (fits(c, need))
                return c;
            if (c->kind == kFree)
                largest = std::max(largest, static_cast<size_t>(c->size));
        }
        // Reached only when the whole segment was searched in vain. An early return leaves the old
        // bound, since the blocks behind the hit were not seen.
        seg->largestFree = largest;
        seg->searchedAt = g_releases;
    }
    return nullptr;
}

// A block of more than kLargestBlock bytes: the free large block that
// wastes least, else a segment of its own.
ScoreBlockHeader *large_block(QUAREL *q, size_t bytes)
{
    // Keeps the sum with the segment head in the last line from wrapping round to a small size.
    if (bytes > SIZE_MAX - sizeof(SegmentHead))
        return nullptr;
    ScoreBlockHeader *best = nullptr;
    size_t bestBytes = SIZE_MAX;
    for (SegmentHead *seg = g_state.firstSegment; seg; seg = seg->nextSegment) {
        ScoreBlockHeader *b = first_block(seg);
        bool holds = seg->bytes - sizeof(SegmentHead) >= bytes;
        // Picks the shortest free segment that is long enough: with free ones of 50000 and 90000
        // bytes, a request for 40000 takes the first. Ordinary segments are skipped even when
        // empty.
        if (seg->bytes != kSegmentBytes && b->kind == kFree && holds && seg->bytes < bestBytes) {
            best = b;
            bestBytes = seg->bytes;
        }
    }
    return best ? best : new_segment(q, sizeof(SegmentHead) + bytes);
}

}  // namespace

State &state() { return g_state; }

bool watch_engine(QUAREL *q) { return watch(q); }

void *engine_calloc(QUAREL *q, size_t bytes)
{
    // Registers for the reset before memory is taken, so an engine that cannot be watched lends
    // none.
    if (!watch(q))
        return nullptr;
    return mcalloc(q, bytes);
}

// Bytes must be a multiple of kAlign, as event_bytes and list_bytes ensure, because the header of
// the remainder is written right behind the block. The contents are not cleared: a reused block
// still holds what its former user left there.
void *allocate_block(QUAREL *q, size_t bytes, int kind)
{
    if (bytes > kLargestBlock) {
        ScoreBlockHeader *b = large_block(q, bytes);
        if (!b)
            return no_memory(q);
        // Only the kind changes. The block fills its segment, so there is no remainder to chain,
        // and its size stays as new_segment set it.
        b->kind = static_cast<int16_t>(kind);
        return b;
    }
    // Asks for one header more than the block, so the split below leaves a remainder that can at
    // least hold its own header.
    size_t need = bytes + sizeof(ScoreBlockHeader);
    State &s = g_state;
    ScoreBlockHeader *b = fits(s.nextFree, need) ? s.nextFree : first_fit(need);
    if (!b) {
        b = new_segment(q);
        if (!b)
            return no_memory(q);
        // Makes the test at the end choose the new segment's remainder, even when the former
        // nextFree was larger.
        s.nextFree = b;
    }
    // Splits b in two: a free block of 1000 bytes asked for 200 becomes a block of 200 and a free
    // one of 800. The remainder takes over b's link and size, so it must be filled in before b's
    // own are overwritten.
    auto *rest = reinterpret_cast<ScoreBlockHeader *>(reinterpret_cast<char *>(b) + bytes);
    rest->previousBlock = b;
    rest->nextBlock = b->nextBlock;
    rest->kind = kFree;
    rest->size = static_cast<int16_t>(b->size - static_cast<int>(bytes));
    if (auto *after = static_cast<ScoreBlockHeader *>(b->nextBlock))
        after->previousBlock = rest;
    b->nextBlock = rest;
    b->kind = static_cast<int16_t>(kind);
    b->size = static_cast<int16_t>(bytes);
    // The rest of a hole found by the search serves the next blocks too,
    // rather than a search each.
    if (!s.nextFree || s.nextFree == b || s.nextFree->size < rest->size)
        s.nextFree = rest;
    return b;
}

// Marks the block free and joins it with free neighbours, so two free blocks do not stay side by
// side. With free blocks on both sides, b first absorbs the one behind it, then the one before
// absorbs b, and a single block is left.
void release_block(void *block)
{
    auto *b = static_cast<ScoreBlockHeader *>(block);
    if (!b || (b->kind != kEvent && b->kind != kList))
        return;  // not a live block of the pool: a second release does nothing
    State &s = g_state;
    // Absorbs the block after `into`; the remembered free block follows.
    auto absorb_next = [&](ScoreBlockHeader *into) {
        auto *n = static_cast<ScoreBlockHeader *>(into->nextBlock);
        // The sum fits 16 bits because both blocks lie in the same ordinary segment. A large block
        // has no next block, and the head before it is not free, so it does not get here.
        into->size = static_cast<int16_t>(into->size + n->size);
        into->nextBlock = n->nextBlock;
        if (auto *after = static_cast<ScoreBlockHeader *>(n->nextBlock))
            after->previousBlock = into;
        // nextFree must not point at a header that now lies inside a larger block, or the next
        // allocation would split from there.
        if (s.nextFree == n)
            s.nextFree = into;
        n->kind = kFree;
    };
    auto is_free = [](void *p) { return p && static_cast<ScoreBlockHeader *>(p)->kind == kFree; };
    b->kind = kFree;
    // Outdates the largestFree of every segment, so first_fit searches them again.
    g_releases++;
    if (is_free(b->nextBlock))
        absorb_next(b);
    if (is_free(b->previousBlock))
        absorb_next(static_cast<ScoreBlockHeader *>(b->previousBlock));
}

// Sets only the count. The opcode, the string argument and the p-fields may hold old bytes until
// the caller fills them.
ScoreEvent *new_event(QUAREL *q, int n)
{
    if (n < 0 || n > INT16_MAX)  // pfieldCount holds it
        return static_cast<ScoreEvent *>(no_memory(q));
    auto *e = static_cast<ScoreEvent *>(allocate_block(q, event_bytes(n), kEvent));
    if (e)
        e->pfieldCount = static_cast<int16_t>(n);
    return e;
}

// Views the part of an event from stringArgument on as an EventBlock; no copy is made, so writes
// through it change the event. The asserts below hold the two layouts together.
EventBlock *as_event_block(ScoreEvent *e)
{
    return reinterpret_cast<EventBlock *>(reinterpret_cast<char *>(e) +
                                          offsetof(ScoreEvent, stringArgument));
}

void release_look_ahead(ScoreEvent *e)
{
    if (!e)
        return;
    EventBlock *eb = as_event_block(e);
    // The overflow comes from the platform allocator and not from the pool, so it has to go before
    // the block that holds its pointer.
    std::free(eb->overflow);
    eb->overflow = nullptr;
    release_block(e);
}

// The reader writes an EventBlock into the look-ahead event: its fields
// must sit where the event's are.
constexpr size_t kEventBase = offsetof(ScoreEvent, stringArgument);
static_assert(kEventBase + offsetof(EventBlock, opcode) == offsetof(ScoreEvent, opcode));
static_assert(kEventBase + offsetof(EventBlock, pfieldCount) == offsetof(ScoreEvent, pfieldCount));
static_assert(kEventBase + offsetof(EventBlock, p2Unwarped) == offsetof(ScoreEvent, p2Unwarped));
static_assert(kEventBase + offsetof(EventBlock, p3Unwarped) == offsetof(ScoreEvent, p3Unwarped));
static_assert(kEventBase + offsetof(EventBlock, p) == offsetof(ScoreEvent, p));

namespace {

ScoreEventList *new_list(QUAREL *q, int slots)
{
    // The upper bound keeps list_bytes from overflowing; a negative count is refused the same way,
    // with a message and null.
    if (slots < 0 || static_cast<size_t>(slots) >= kMaxSlots)
        return static_cast<ScoreEventList *>(no_memory(q));
    auto *l = static_cast<ScoreEventList *>(allocate_block(q, list_bytes(slots), kList));
    if (!l)
        return nullptr;
    l->slotCount = slots;
    l->eventCount = 0;
    // Clears the slots, as a reused block has old pointers in them and live_count stops at the
    // first null.
    std::memset(l->events, 0, sizeof(ScoreEvent *) * (static_cast<size_t>(slots) + 1));
    return l;
}

// The list moved into a new block of `slots` slots (old block released);
// null, with the old list kept, when it cannot be had.
ScoreEventList *regrow(QUAREL *q, ScoreEventList *list, int slots)
{
    ScoreEventList *g = new_list(q, slots);
    if (!g)
        return nullptr;
    // A smaller slot count would cut the list to its first events; the callers here only ask for
    // more.
    int n = std::min(list->eventCount, slots);
    std::memcpy(&g->events[1], &list->events[1], sizeof(ScoreEvent *) * static_cast<size_t>(n));
    g->eventCount = n;
    // Released only after the copy. From here the old address is dead, and callers must go on with
    // the returned one.
    release_block(list);
    return g;
}

// Events up to the first empty slot.
int live_count(const ScoreEventList *l)
{
    // Looks no further than eventCount, and stops early at a null entry, so the callers may use
    // each event below the result without a test.
    int n = 0;
    while (n < l->eventCount && l->events[n + 1])
        n++;
    return n;
}

ScoreEventList *exact_copy(QUAREL *q, const ScoreEventList *list, bool copyEvents)
{
    if (!list)
        return nullptr;
    // The copy has as many slots as events, so the next append to it has to regrow.
    ScoreEventList *c = new_list(q, list->eventCount);
    if (!c)
        return nullptr;
    for (int i = 1; i <= list->eventCount; i++) {
        ScoreEvent *e = list->events[i];
        if (copyEvents && e && !(e = qlscoreCopyEvent(q, e))) {
            qlscoreListFreeEvents(q, c);
            return nullptr;
        }
        c->events[i] = e;
        // The count moves with the copies, so if one fails, qlscoreListFreeEvents releases just
        // the events made so far and not those of the source.
        c->eventCount = i;
    }
    return c;
}

// The pair stays when the upper event b may follow the lower event a.
bool in_order(const ScoreEvent *a, const ScoreEvent *b)
{
    // A 'w' that already comes first stays ahead of any event, whatever their times.
    if (a->opcode == 'w')
        return true;
    // A p-field the event does not have counts as 0, so short events can be compared without
    // reading past their count.
    auto p = [](const ScoreEvent *e, int i) { return e->pfieldCount >= i ? e->p[i] : 0.0f; };
    if (p(b, 2) > p(a, 2))
        return true;
    // At equal times, different opcodes go by character code, so 'f' comes before 'i'. Equal
    // opcodes go by p1 and then p3, except that two 'f' events keep the order they have.
    if (p(b, 2) == p(a, 2)) {
        if (a->opcode == b->opcode)
            return a->opcode == 'f' || p(b, 1) > p(a, 1) ||
                   (p(b, 1) == p(a, 1) && p(b, 3) >= p(a, 3));
        return a->opcode < b->opcode;
    }
    return false;
}

// Moves the events whose opcode is among the letters to a new list and closes the gaps in the old
// one. From f, i, f with "f", the result holds both f events and the old list just the i. The
// events themselves are not copied, so each is then reached through one of the two lists.
ScoreEventList *separate(QUAREL *q, ScoreEventList *list, const char *letters, const char *name)
{
    if (!list)
        return nullptr;
    int moved = 0, tables = 0;
    for (int i = 1; i <= list->eventCount; i++)
        if (list->events[i] && std::strchr(letters, list->events[i]->opcode))
            moved++;
    // Counting first gives the exact size, and allocating before any event moves leaves the list
    // untouched on failure.
    ScoreEventList *out = new_list(q, moved);
    if (!out)
        return nullptr;
    int kept = 0;
    for (int i = 1; i <= list->eventCount; i++) {
        ScoreEvent *e = list->events[i];
        if (e && std::strchr(letters, e->opcode)) {
            out->events[++out->eventCount] = e;
            // Only counted for the message after the loop; such an event is moved like the others.
            if (e->opcode == 'f' && e->pfieldCount >= 2 && e->p[2] != 0.0f)
                tables++;
        } else {
            list->events[++kept] = e;
        }
    }
    // Empties the slots behind the kept events, which still point at events that were moved or
    // shifted down.
    for (int i = kept + 1; i <= list->eventCount; i++)
        list->events[i] = nullptr;
    list->eventCount = kept;
    if (tables)
        quarelMessage(q, Str("%s found %d f event%s with non-zero p2\n"), name, tables,
                      tables == 1 ? "" : "s");
    return out;
}

}  // namespace
}  // namespace qlscore

using namespace qlscore;

extern "C" {

QL_API ScoreEvent *qlscoreCreateEvent(QUAREL *q, int n) { return new_event(q, n); }

QL_API ScoreEvent *qlscoreCopyEvent(QUAREL *q, const ScoreEvent *e)
{
    if (!e)
        return nullptr;
    // The copy has room for the p-fields the event uses, not for all those its source might hold.
    ScoreEvent *c = new_event(q, e->pfieldCount);
    if (!c)
        return nullptr;
    c->opcode = e->opcode;
    // Copies the pointer alone, so both events refer to the same argument.
    c->stringArgument = e->stringArgument;
    c->p2Unwarped = e->p2Unwarped;
    c->p3Unwarped = e->p3Unwarped;
    // The extra element is p[0], which travels with the p-fields.
    std::memcpy(c->p, e->p, sizeof(MYFLT) * (static_cast<size_t>(e->pfieldCount) + 1));
    return c;
}

// Parses the text into a work event with room for PMAX p-fields, then returns a copy of the size
// needed. From "i 1 0 2.5" come opcode 'i', three p-fields, p2Unwarped 0 and p3Unwarped 2.5. Null
// or empty text gives an event with opcode 0 and no p-fields.
QL_API ScoreEvent *qlscoreDefineEvent(QUAREL *q, const char *text)
{
    State &s = state();
    // Made on first use and kept for later calls. It lives in the pool, so a reset drops it and
    // the next call makes a new one.
    if (!s.workEvent && !(s.workEvent = new_event(q, PMAX)))
        return nullptr;
    ScoreEvent *w = s.workEvent;
    if (!text)
        text = "";
    while (*text == ' ' || *text == '\t')
        text++;
    w->opcode = *text;
    if (*text)
        text++;
    if (*text)
        text++;
    while (*text == ' ' || *text == '\t')
        text++;
    int n = 0;
    w->p[0] = 0.0f;
    while (*text) {
        // Tested before the next number is read, so exactly PMAX numbers pass without a message.
        if (n == PMAX) {
            quarelMessage(q, "%s", Str("PMAX exceeded, string event truncated.\n"));
            break;
        }
        char *end;
        double v = std::strtod(text, &end);
        // strtod consumed nothing, so this is not a number; the rest of the text is ignored and
        // the fields read so far are kept.
        if (end == text)
            break;
        // Beyond the float range a value is infinite, not undefined.
        if (std::fabs(v) > FLT_MAX && std::isfinite(v))
            v = std::copysign(HUGE_VAL, v);
        w->p[++n] = static_cast<MYFLT>(v);
        text = end;
        while (std::isspace(static_cast<unsigned char>(*text)))
            text++;
    }
    w->pfieldCount = static_cast<int16_t>(n);
    w->p2Unwarped = n >= 2 ? w->p[2] : 0.0f;
    w->p3Unwarped = n >= 3 ? w->p[3] : 0.0f;
    w->stringArgument = nullptr;
    return qlscoreCopyEvent(q, w);
}

QL_API void qlscoreFreeEvent(QUAREL *, ScoreEvent *e) { release_block(e); }

QL_API ScoreEventList *qlscoreListCreate(QUAREL *q, int n) { return new_list(q, n); }

// The list may move, so the caller must use the returned pointer. On null the old list is still
// valid and the event has not been added.
QL_API ScoreEventList *qlscoreListAppendEvent(QUAREL *q, ScoreEventList *list, ScoreEvent *e)
{
    if (!list)
        return nullptr;
    if (list->eventCount >= list->slotCount) {
        int slots = list->slotCount;
        if (slots == INT_MAX)
            return static_cast<ScoreEventList *>(no_memory(q));
        // A list of 10 slots grows to 110 and one of 250 to 500; the second bound stops the sum at
        // INT_MAX.
        int more = std::min(std::max(kListGrowth, slots), INT_MAX - slots);
        ScoreEventList *g = regrow(q, list, slots + more);
        if (!g)
            return nullptr;
        list = g;
    }
    list->events[++list->eventCount] = e;
    return list;
}

QL_API ScoreEventList *qlscoreListAppendStringEvent(QUAREL *q, ScoreEventList *list,
                                                    const char *text)
{
    if (!list)
        return nullptr;
    ScoreEvent *e = qlscoreDefineEvent(q, text);
    if (!e)
        return nullptr;
    ScoreEventList *r = qlscoreListAppendEvent(q, list, e);
    // The event was made here and nobody else knows it, so it is released when it cannot be added.
    // The list stays as it was.
    if (!r)
        release_block(e);
    return r;
}

// The new list points at the same events, so freeing the events through one list leaves the other
// with dead pointers.
QL_API ScoreEventList *qlscoreListCopy(QUAREL *q, const ScoreEventList *list)
{
    return exact_copy(q, list, false);
}

QL_API ScoreEventList *qlscoreListCopyEvents(QUAREL *q, const ScoreEventList *list)
{
    return exact_copy(q, list, true);
}

QL_API ScoreEventList *qlscoreListAppendList(QUAREL *q, ScoreEventList *list,
                                             const ScoreEventList *other)
{
    if (!list)
        return nullptr;
    if (!other)
        return list;
    int n = other->eventCount;
    // Subtracting on the right avoids overflowing the sum that is being checked.
    if (n > INT_MAX - list->eventCount)
        return static_cast<ScoreEventList *>(no_memory(q));
    int total = list->eventCount + n;
    // Noted before regrow, which releases the old list: if both are the same, other is then a dead
    // address. Appending a list of 3 events to itself fills slots 4 to 6 from slots 1 to 3.
    const bool self = other == list;
    if (total > list->slotCount) {
        // Grows to exactly the total, without the spare slots a single append adds.
        ScoreEventList *g = regrow(q, list, total);
        if (!g)
            return nullptr;
        list = g;
    }
    // A list appended to itself was moved with it.
    ScoreEvent *const *from = self ? &list->events[1] : &other->events[1];
    std::memmove(&list->events[list->eventCount + 1], from,
                 sizeof(ScoreEvent *) * static_cast<size_t>(n));
    list->eventCount = total;
    return list;
}

QL_API ScoreEventList *qlscoreListConcatenate(QUAREL *q, ScoreEventList *list,
                                              const ScoreEventList *other)
{
    return qlscoreListAppendList(q, list, other);
}

// Shell sort in place: the gap starts at half the count and halves down to 1, so 10 events use
// gaps 5, 2 and 1. Events behind the first empty slot are not touched, because in_order reads
// through both pointers.
QL_API void qlscoreListSort(QUAREL *, ScoreEventList *list)
{
    if (!list)
        return;
    ScoreEvent **e = &list->events[1];
    int n = live_count(list);
    if (n > 0 && (e[n - 1]->opcode == 's' || e[n - 1]->opcode == 'e'))
        n--;  // a closing section or end stays last
    for (int gap = n / 2; gap > 0; gap /= 2)
        for (int i = gap; i < n; i++)
            for (int j = i - gap; j >= 0 && !in_order(e[j], e[j + gap]); j -= gap)
                std::swap(e[j], e[j + gap]);
}

// Returns a list of the 'i' events whose instrument is among up to five numbers in the text, plus
// the events of other opcodes. The events are shared with the source list, not copied.
QL_API ScoreEventList *qlscoreListExtractInstruments(QUAREL *q, const ScoreEventList *list,
                                                     const char *instruments)
{
    if (!list)
        return nullptr;
    int wanted[5];
    int count = instruments ? std::sscanf(instruments, "%d%d%d%d%d", &wanted[0], &wanted[1],
                                          &wanted[2], &wanted[3], &wanted[4])
                            : 0;
    // sscanf returns a negative value for text without any input. As with null, no number is
    // wanted then and every 'i' event is left out.
    if (count < 0)
        count = 0;
    auto keep = [&](const ScoreEvent *e) {
        if (e->opcode != 'i')
            return true;
        MYFLT p1 = e->pfieldCount >= 1 ? e->p[1] : 0.0f;
        // Only the whole part of p1 counts, so 12.01 matches a wanted 12.
        for (int i = 0; i < count; i++)
            if (static_cast<MYFLT>(wanted[i]) == std::trunc(p1))
                return true;
        return false;
    };
    int live = live_count(list), kept = 0;
    for (int i = 1; i <= live; i++)
        kept += keep(list->events[i]);
    ScoreEventList *out = new_list(q, kept);
    if (!out)
        return nullptr;
    for (int i = 1; i <= live; i++)
        if (keep(list->events[i]))
            out->events[++out->eventCount] = list->events[i];
    return out;
}

// Copies the events that fall between from and to, with times counted from from. The source list
// and its events stay unchanged, and the copies belong to the caller.
QL_API ScoreEventList *qlscoreListExtractTime(QUAREL *q, const ScoreEventList *list, MYFLT from,
                                              MYFLT to)
{
    if (!list)
        return nullptr;
    int live = live_count(list);
    // As many slots as live events, which is enough because each gives at most one copy.
    ScoreEventList *out = new_list(q, live);
    if (!out)
        return nullptr;
    for (int i = 1; i <= live; i++) {
        const ScoreEvent *e = list->events[i];
        char op = e->opcode;
        // Only events with enough p-fields for a start, and for 'i' a duration, are tested and
        // shifted. The others are copied as they are.
        bool timed = (op == 'f' && e->pfieldCount >= 2) || (op == 'i' && e->pfieldCount >= 3);
        MYFLT start = timed ? e->p[2] : 0.0f;
        MYFLT dur = op == 'i' && timed ? e->p[3] : 0.0f;
        if (timed) {
            // An 'f' event from before the range is kept and moved to time 0 below; only one that
            // starts at or after to is dropped.
            if (op == 'f' && !(start < to))
                continue;
            if (op == 'i' && (start < from ? !(start + dur > from) : !(start < to)))
                continue;
        }
        ScoreEvent *c = qlscoreCopyEvent(q, e);
        if (!c) {
            qlscoreListFreeEvents(q, out);
            return nullptr;
        }
        if (timed && op == 'f') {
            c->p[2] = start > from ? start - from : 0.0f;
        } else if (timed) {
            // With from 10 and to 20, a note at 8 lasting 5 has 3 left and starts at 0. One at 18
            // lasting 5 is cut to 2 and starts at 8.
            if (start < from) {
                c->p[3] = std::min(dur - (from - start), to - from);
                c->p[2] = 0.0f;
            } else {
                c->p[3] = std::min(dur, to - start);
                c->p[2] = start - from;
            }
        }
        out->events[++out->eventCount] = c;
    }
    return out;
}

QL_API ScoreEventList *qlscoreListSeparateF(QUAREL *q, ScoreEventList *list)
{
    return separate(q, list, "f", "qlscoreListSeparateF");
}

QL_API ScoreEventList *qlscoreListSeparateTWF(QUAREL *q, ScoreEventList *list)
{
    return separate(q, list, "twf", "qlscoreListSeparateTWF");
}

// Releases the list's block only; its events stay allocated until they are released themselves or
// the pool is reset.
QL_API void qlscoreListFree(QUAREL *, ScoreEventList *list) { release_block(list); }

QL_API void qlscoreListFreeEvents(QUAREL *, ScoreEventList *list)
{
    // A list already released is no longer of kind kList, so its old slots are not followed a
    // second time.
    if (!list || list->header.kind != kList)
        return;
    // Events go first, since their pointers are read from the list's block. An event listed twice
    // is ignored by release_block the second time.
    for (int i = 1; i <= list->eventCount; i++)
        release_block(list->events[i]);
    release_block(list);
}

QL_API int qlscoreListCount(QUAREL *, const ScoreEventList *list)
{
    return list ? live_count(list) : 0;
}

// Closes the streams opened here, frees the memory outside the pool, then the segments, and leaves
// an empty state that can be used again.
QL_API void qlscoreRESET(QUAREL *q)
{
    State &s = state();
    if (s.inputFiles) {
        for (int i = 0; i < kInputFiles; i++) {
            InputEntry &in = s.inputFiles[i];
            if (in.used && in.openedHere && in.stream)
                std::fclose(in.stream);
            // The current look-ahead may also be that of an input entry. It is skipped here and
            // freed once below.
            if (in.used && in.lookAhead && in.lookAhead != s.lookAhead)
                std::free(as_event_block(in.lookAhead)->overflow);
        }
        mfree(s.inputFilesOwner, s.inputFiles);
    }
    // The look-ahead's extra p-fields come from the platform allocator.
    if (s.lookAhead)
        std::free(as_event_block(s.lookAhead)->overflow);
    for (SegmentHead *seg = s.firstSegment; seg;) {
        // Read before mfree, because the link is part of the segment being freed.
        SegmentHead *next = seg->nextSegment;
        mfree(seg->owner, seg);
        seg = next;
    }
    s = kEmptyState;
    // Needed even when the pool is empty, as this flag belongs to the engine and not to the shared
    // state.
    if (q && q->scoreState)
        static_cast<ScoreState *>(q->scoreState)->warpedLayout = 0;
}

}  // extern "C"
