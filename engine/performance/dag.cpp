// The dependency graph of the active instances, the graph cache and its
// statistics.
#include "engine/performance/parallel.h"

#include "engine/core/engine.h"
#include "engine/performance/instance.h"
#include "engine/performance/kperf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

struct RelationCache {
    uint64_t *keys;  // the lower id in the upper half; kNoPair where empty
    uint8_t *values;
    size_t size, count;  // size a power of two
};

struct DagCacheEntry {
    uint32_t hash;
    DagCacheEntry *next;
    Dag *dag;
    unsigned uses;
    unsigned age;
    int16_t count;
    int16_t *insnos;
};

namespace {

// Shared by every engine of the process.
std::atomic<uint32_t> dagCacheSize{0};
std::atomic<uint32_t> dagCacheFetches{0};
std::atomic<uint64_t> dagOptimizedCount{0};

// The cache keeps at most this many graphs per engine; a new sequence of
// active instruments beyond it empties the cache first, so memory stays
// bounded while the sequences still in use are soon cached again.
constexpr int kMaxCacheEntries = 512;
constexpr unsigned kInitialAge = 131072;

bool meets(QUAREL *q, NameSet *a, NameSet *b)
{
    if (!a->count || !b->count)
        return false;
    for (NameSetElement *e = a->head; e; e = e->next)
        if (qlp_set_exists(q, b, e->data))
            return true;
    return false;
}

int compute_relation(QUAREL *q, InstrSemantics *i, InstrSemantics *j)
{
    if (i->exclusive || j->exclusive)
        return 1;
    if (meets(q, i->write, j->read) || meets(q, i->read, j->write) ||
        meets(q, i->write, j->write) || meets(q, i->read_write, j->write) ||
        meets(q, i->read_write, j->read) || meets(q, i->read, j->read_write) ||
        meets(q, i->write, j->read_write))
        return 1;
    return meets(q, i->read_write, j->read_write) ? 2 : 0;
}

// Relations of record pairs are kept by the pair of ids, open-addressed and
// at most half full: memory grows with the pairs that graphs have asked
// for, not with the square of the orchestra's instruments. Past the most
// slots (36 MB, two million pairs) a relation is computed each time.
constexpr size_t kFirstPairSlots = 1024;
constexpr size_t kMostPairSlots = size_t{1} << 22;
constexpr uint64_t kNoPair = ~uint64_t{0};  // ids are below 2^31

template <class T>
T *alloc_array(QUAREL *q, size_t n)
{
    return static_cast<T *>(mcalloc(q, sizeof(T) * (n > 0 ? n : 1)));
}

// Entry (i, j) of a graph's n x n table, counted in size_t: tens of
// thousands of notes at once pass what an int holds.
inline size_t cell(int i, int j, int n) { return static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j); }

// The pair's slot, or the empty one where it would go.
size_t pair_slot(const RelationCache &c, uint64_t key)
{
    const size_t mask = c.size - 1;
    uint64_t h = key * 0x9E3779B97F4A7C15ull;
    size_t i = static_cast<size_t>(h ^ h >> 32) & mask;
    while (c.keys[i] != key && c.keys[i] != kNoPair)
        i = (i + 1) & mask;
    return i;
}

// Twice the slots, the entries moved over; false at the largest size.
bool grow(QUAREL *q, RelationCache &c)
{
    const size_t size = c.size ? 2 * c.size : kFirstPairSlots;
    if (size > kMostPairSlots)
        return false;
    RelationCache grown{static_cast<uint64_t *>(mmalloc(q, size * sizeof(uint64_t))),
                        static_cast<uint8_t *>(mmalloc(q, size)), size, c.count};
    if (!grown.keys || !grown.values) {
        for (void *p : {static_cast<void *>(grown.keys), static_cast<void *>(grown.values)})
            if (p)
                mfree(q, p);
        return false;
    }
    std::memset(grown.keys, 0xff, size * sizeof(uint64_t));
    for (size_t i = 0; i < c.size; i++)
        if (c.keys[i] != kNoPair) {
            const size_t j = pair_slot(grown, c.keys[i]);
            grown.keys[j] = c.keys[i];
            grown.values[j] = c.values[i];
        }
    if (c.keys) {
        mfree(q, c.keys);
        mfree(q, c.values);
    }
    c = grown;
    return true;
}

void free_arrays(QUAREL *q, Dag *d)
{
    for (void *p : {static_cast<void *>(d->table), static_cast<void *>(d->remaining),
                    static_cast<void *>(d->workRemaining), static_cast<void *>(d->successors),
                    static_cast<void *>(d->successorStart), static_cast<void *>(d->ready),
                    static_cast<void *>(d->groupMemory), static_cast<void *>(d->rangeStart),
                    static_cast<void *>(d->memberCost), static_cast<void *>(d->groupSlot),
                    static_cast<void *>(d->groupsMovable)})
        if (p)
            mfree(q, p);
    d->table = nullptr;
    d->memberCost = nullptr;
    d->rangeStart = nullptr;
    d->groupSlot = nullptr;
    d->groupsMovable = nullptr;
    d->groupCursors = nullptr;
    d->groupMemory = nullptr;
    d->remaining = d->workRemaining = d->successors = d->successorStart = d->ready = nullptr;
}

bool is_group(const Dag *d, int i) { return d->nodes[i]->kind == 1; }

uint64_t consumption_tag(const Dag *d) { return static_cast<uint64_t>(d->consumption) << 32; }

// The count kept under a tag, 0 when the tag is of an earlier consumption.
uint64_t tagged_count(uint64_t value, uint64_t tag)
{
    return (value & ~0xffffffffull) == tag ? value & 0xffffffffull : 0;
}

// The queue's ends are read without the lock by threads looking for work.
void set_ready_head(Dag *d, int v) { __atomic_store_n(&d->readyHead, v, __ATOMIC_RELAXED); }

// Node j is ready: onto the queue, and a group's members may be taken.
void push_ready(Dag *d, int j)
{
    d->ready[d->readyTail] = j;
    __atomic_store_n(&d->readyTail, d->readyTail + 1, __ATOMIC_RELEASE);
    if (is_group(d, j))
        d->groupCursors[d->nodes[j]->group].readyIn.store(d->consumption, std::memory_order_release);
}

// Ready queue in index order, counts of unfinished predecessors restored.
void reset_consumption(Dag *d)
{
    if (++d->consumption == 0)
        d->consumption = 1;  // 0 is the tags' first value
    set_ready_head(d, 0);
    __atomic_store_n(&d->readyTail, 0, __ATOMIC_RELAXED);
    for (int j = 0; j < d->count; j++) {
        d->workRemaining[j] = d->remaining[j];
        if (d->remaining[j] == 0)
            push_ready(d, j);
    }
    d->untaken.store(d->count, std::memory_order_relaxed);
}

int group_size(const Dag *d, int g) { return d->nodes[d->groupSlot[g]]->count; }

bool group_all_taken(const Dag *d, int g)
{
    const uint64_t now = tagged_count(d->groupCursors[g].next.load(std::memory_order_relaxed),
                                      consumption_tag(d));
    return (now & 0xffff) + (now >> 16) >= static_cast<uint64_t>(group_size(d, g));
}

// A group taken whole, by a taker of no thread: only while none of its
// members is taken.
bool claim_group(Dag *d, int g)
{
    std::atomic<uint64_t> &next = d->groupCursors[g].next;
    const uint64_t tag = consumption_tag(d);
    uint64_t seen = next.load(std::memory_order_relaxed);
    return tagged_count(seen, tag) == 0 &&
           next.compare_exchange_strong(seen, tag | static_cast<uint64_t>(group_size(d, g)),
                                        std::memory_order_acquire, std::memory_order_relaxed);
}

// Predecessor counts, successor lists and a trial run, from the table.
void derive(QUAREL *q, Dag *d)
{
    const int n = d->count;
    d->remaining = alloc_array<int>(q, n);
    d->workRemaining = alloc_array<int>(q, n);
    d->successorStart = alloc_array<int>(q, n + 1);
    d->ready = alloc_array<int>(q, n);
    size_t edges = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            if (j != i && d->table[cell(i, j, n)] == 1) {
                edges++;
                d->remaining[j]++;
            }
    // Successors are found by int offsets.
    if (edges > static_cast<size_t>(INT_MAX))
        quarelDie(q, Str("%d notes at once are too many for a parallel period"), n);
    d->successors = alloc_array<int>(q, edges);
    int k = 0;
    for (int i = 0; i < n; i++) {
        d->successorStart[i] = k;
        for (int j = 0; j < n; j++)
            if (j != i && d->table[cell(i, j, n)] == 1)
                d->successors[k++] = j;
    }
    d->successorStart[n] = k;
    reset_consumption(d);
    d->maxRootsAvailable = 0;
    for (;;) {
        unsigned roots = static_cast<unsigned>(d->readyTail - d->readyHead);
        if (roots > d->maxRootsAvailable)
            d->maxRootsAvailable = roots;
        DagNode *node;
        int index;
        qlp_dag_consume(d, &node, &index);
        if (index < 0)
            break;
        qlp_dag_consume_update(d, index);
    }
    reset_consumption(d);
}

uint32_t sequence_hash(InstrumentInstance *first)
{
    uint32_t h = 0;
    for (InstrumentInstance *ip = first; ip; ip = ip->nxtact)
        h = hash32(h ^ static_cast<uint32_t>(static_cast<int32_t>(ip->insno)));
    return h;
}

bool same_sequence(const DagCacheEntry *e, InstrumentInstance *first)
{
    int i = 0;
    for (InstrumentInstance *ip = first; ip; ip = ip->nxtact, i++)
        if (i >= e->count || e->insnos[i] != ip->insno)
            return false;
    return i == e->count;
}

void rebind(Dag *d, InstrumentInstance *first)
{
    InstrumentInstance *ip = first;
    // Written only when changed: the nodes stay in the other threads' caches.
    for (DagNode *n = d->first; n && ip; n = n->next, ip = ip->nxtact)
        if (n->instance != ip)
            n->instance = ip;
}

void node_text(std::string &s, DagNode *n)
{
    char line[256];
    if (n->kind == 0) {
        std::snprintf(line, sizeof line, "  %s [%p]\n", n->record && n->record->name ? n->record->name : "",
                      static_cast<void *>(n));
        s += line;
        return;
    }
    s += "  ";
    for (int m = 0; m < n->count; m++) {
        DagNode *e = n->members[m];
        std::snprintf(line, sizeof line, "%s [%p] ", e->record && e->record->name ? e->record->name : "",
                      static_cast<void *>(e));
        s += line;
    }
    s += "\n";
}

std::string dag_text(Dag *d)
{
    std::string s = "Dag2:\n";
    char line[64];
    for (int i = 0; i < d->count; i++)
        node_text(s, d->nodes[i]);
    s += "roots:\n";
    for (int r = d->readyHead; r < d->readyTail; r++)
        node_text(s, d->nodes[d->ready[r]]);
    s += "remaining:\n";
    for (int i = 0; i < d->count; i++) {
        std::snprintf(line, sizeof line, "  %i\n", d->workRemaining[i]);
        s += line;
    }
    std::snprintf(line, sizeof line, "remaining:      %i\n", d->untaken.load());
    s += line;
    std::snprintf(line, sizeof line, "first_root:     %i\n",
                  d->readyHead < d->readyTail ? d->ready[d->readyHead] : -1);
    s += line;
    s += "table:\n";
    for (int i = 0; i < d->count; i++) {
        for (int j = 0; j < d->count; j++) {
            std::snprintf(line, sizeof line, "%hhi ", static_cast<signed char>(d->table[cell(i, j, d->count)]));
            s += line;
        }
        s += "\n";
    }
    // The text buffer of the dump holds 8,196 bytes.
    if (s.size() > 8195)
        s.resize(8195);
    return s;
}

void remember_last(QUAREL *q, ParallelState *ps, DagCacheEntry *e, InstrumentInstance *first)
{
    ps->lastEntry = e;
    ps->lastFirst = first;
    if (auto *perf = static_cast<PerformanceState *>(q->performanceState)) {
        ps->lastInsertions = perf->activeInsertions;
        ps->lastRemovals = perf->activeRemovals;
    }
}

}  // namespace

int qlp_relation(QUAREL *q, InstrSemantics *a, InstrSemantics *b)
{
    ParallelState *ps = parallel_state(q);
    if (!ps->relations)
        ps->relations = static_cast<RelationCache *>(mcalloc(q, sizeof(RelationCache)));
    RelationCache &c = *ps->relations;
    // The relation is the same both ways round: one entry per pair.
    const uint32_t x = static_cast<uint32_t>(a->id), y = static_cast<uint32_t>(b->id);
    const uint64_t key = static_cast<uint64_t>(std::min(x, y)) << 32 | std::max(x, y);
    if (c.size) {
        const size_t i = pair_slot(c, key);
        if (c.keys[i] == key)
            return c.values[i];
    }
    const int r = compute_relation(q, a, b);
    if (2 * (c.count + 1) > c.size && !grow(q, c))
        return r;  // asked for more pairs than are kept
    const size_t i = pair_slot(c, key);
    c.keys[i] = key;
    c.values[i] = static_cast<uint8_t>(r);
    c.count++;
    return r;
}

void qlp_dag_cache_clear(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    for (DagCacheEntry *&bucket : ps->cacheBuckets) {
        for (DagCacheEntry *e = bucket; e;) {
            DagCacheEntry *next = e->next;
            qlp_dag_dealloc(q, &e->dag);
            mfree(q, e->insnos);
            mfree(q, e);
            e = next;
        }
        bucket = nullptr;
    }
    ps->cacheEntries = 0;
    ps->lastEntry = nullptr;
}

Dag *qlp_dag_cache_same_as_last(QUAREL *q, InstrumentInstance *first)
{
    ParallelState *ps = parallel_state(q);
    DagCacheEntry *e = ps->lastEntry;
    auto *perf = static_cast<PerformanceState *>(q->performanceState);
    if (!e || !perf || first != ps->lastFirst || perf->activeInsertions != ps->lastInsertions ||
        perf->activeRemovals != ps->lastRemovals)
        return nullptr;
    dagCacheFetches.fetch_add(1, std::memory_order_relaxed);
    e->uses++;
    reset_consumption(e->dag);
    return e->dag;
}

extern "C" {

void qlp_dag_alloc(QUAREL *q, Dag **dag)
{
    void *mem = mcalloc(q, sizeof(Dag));
    if (!mem)
        quarelDie(q, "%s", Str("Failed to allocate dag"));
    Dag *d = new (mem) Dag{};
    std::memcpy(d->magic, "DG2", 4);
    d->kind = 2;
    quarelSpinInit(&d->lock);
    *dag = d;
}

void qlp_dag_add(QUAREL *q, Dag *dag, InstrSemantics *record, InstrumentInstance *ip)
{
    auto *n = static_cast<DagNode *>(mcalloc(q, sizeof(DagNode)));
    if (!n)
        quarelDie(q, "%s", Str("Failed to allocate dag_node"));
    std::memcpy(n->magic, "DN2", 4);
    n->kind = 0;
    n->record = record;
    n->instance = ip;
    dag->nodes = static_cast<DagNode **>(
        mrealloc(q, dag->nodes, sizeof(DagNode *) * static_cast<size_t>(dag->count + 1)));
    if (dag->count > 0)
        dag->nodes[dag->count - 1]->next = n;
    else
        dag->first = n;
    dag->nodes[dag->count++] = n;
}

void qlp_dag_build(QUAREL *q, Dag **dag, InstrumentInstance *first)
{
    Dag *d;
    qlp_dag_alloc(q, &d);
    struct Guard {
        QUAREL *q;
        Dag *d;
        ~Guard() { if (d) qlp_dag_dealloc(q, &d); }
    } guard{q, d};
    for (InstrumentInstance *ip = first; ip; ip = ip->nxtact) {
        InstrSemantics *r = qlp_orc_sa_instr_get_by_num(q, ip->insno);
        if (!r)
            quarelDie(q, Str("Failed to find semantic information for instrument '%i'"),
                      static_cast<int>(ip->insno));
        qlp_orc_sa_instr_rows(q, r, ip->insno);
        qlp_dag_add(q, d, r, ip);
        d->weight += r->weight;
    }
    const int n = d->count;
    free_arrays(q, d);
    d->table = alloc_array<uint8_t>(q, cell(n, 0, n));
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            d->table[cell(i, j, n)] =
                static_cast<uint8_t>(qlp_relation(q, d->nodes[i]->record, d->nodes[j]->record));
    derive(q, d);
    guard.d = nullptr;
    *dag = d;
}

void qlp_dag_consume(Dag *dag, DagNode **node, int *index) { qlp_dag_consume_as(dag, -1, node, index); }

void qlp_dag_consume_as(Dag *dag, int thread, DagNode **node, int *index)
{
    *node = nullptr;
    *index = -1;
    // A thread's groups come through their cursors: the queue holds only
    // the nodes of no group for it, and nothing once they are all taken.
    if (thread >= 0 && (dag->untaken.load(std::memory_order_acquire) <= 0 ||
                        __atomic_load_n(&dag->readyHead, __ATOMIC_RELAXED) ==
                            __atomic_load_n(&dag->readyTail, __ATOMIC_ACQUIRE)))
        return;
    quarelSpinLock(&dag->lock);
    // Groups leave the head of the queue: a thread never takes them here,
    // a taker of no thread once their members are taken.
    int head = dag->readyHead;
    while (head < dag->readyTail && is_group(dag, dag->ready[head]) &&
           (thread >= 0 || group_all_taken(dag, dag->nodes[dag->ready[head]]->group)))
        head++;
    int pick = -1;
    for (int r = head; r < dag->readyTail && pick < 0; r++) {
        const int j = dag->ready[r];
        if (!is_group(dag, j) || (thread < 0 && claim_group(dag, dag->nodes[j]->group)))
            pick = r;
    }
    if (pick < 0) {
        set_ready_head(dag, head);
        quarelSpinUnLock(&dag->lock);
        return;
    }
    std::swap(dag->ready[pick], dag->ready[head]);
    const int i = dag->ready[head];
    set_ready_head(dag, head + 1);
    dag->untaken.fetch_sub(1, std::memory_order_relaxed);
    quarelSpinUnLock(&dag->lock);
    *node = dag->nodes[i];
    *index = i;
}

void qlp_dag_consume_update(Dag *dag, int index)
{
    // A node without successors needs no lock.
    if (dag->successorStart[index] != dag->successorStart[index + 1]) {
        quarelSpinLock(&dag->lock);
        for (int k = dag->successorStart[index]; k < dag->successorStart[index + 1]; k++) {
            int j = dag->successors[k];
            if (--dag->workRemaining[j] == 0)
                push_ready(dag, j);
        }
        quarelSpinUnLock(&dag->lock);
        dag->opened.fetch_add(1, std::memory_order_release);
    }
}

namespace {

// Group g of groups first .. first + G - 1 starts where the measured time
// before it reaches g / G of theirs; every group keeps at least one member.
void balance_making(Dag *d, int first, int G)
{
    const int from = d->rangeStart[first], to = d->rangeStart[first + G];
    if (to - from <= G)
        return;
    auto cost = [&](int m) { return static_cast<double>(d->memberCost[m]); };
    double total = 0;
    for (int m = from; m < to; m++)
        total += cost(m);
    if (total <= 0)
        return;
    int *start = d->rangeStart + first;
    double sum = 0;
    int m = from;
    for (int g = 1; g < G; g++) {
        const double share = total * g / G;
        while (m < to - (G - g) && (m <= start[g - 1] || sum + cost(m) / 2 < share))
            sum += cost(m++);
        start[g] = m;
    }
    for (int g = first; g < first + G; g++) {
        DagNode *group = d->nodes[d->groupSlot[g]];
        group->members = d->groupMembers + d->rangeStart[g];
        group->count = d->rangeStart[g + 1] - d->rangeStart[g];
    }
}

}  // namespace

void qlp_dag_balance(Dag *d)
{
    constexpr int kPeriods = 32;
    const int T = d->groupThreads;
    if (T < 2 || d->groupCount < T || ++d->periodsMeasured < kPeriods)
        return;
    d->periodsMeasured = 0;
    // Members move only between groups that wait for, and are waited for
    // by, the same nodes.
    for (int first = 0; first + T <= d->groupCount; first += T)
        if (d->groupsMovable[first / T])
            balance_making(d, first, T);
    // Half of the past stays in the next measure, so the ranges settle.
    for (int k = 0; k < d->memberCount; k++)
        d->memberCost[k] /= 2;
}

namespace {

// A group's cursor: the consumption in the high half, then the members
// taken from the back (bits 16 to 31) and from the front (bits 0 to 15);
// a graph holds at most 32767 instances, so the counts fit. The taker of
// the last members hands the group out of the count of untaken nodes.
int take_member(Dag *dag, int group, bool fromBack, int *taken)
{
    *taken = 0;
    if (!dag->groupCursors || group < 0 || group >= dag->groupCount)
        return -1;
    GroupCursor &cursor = dag->groupCursors[group];
    if (cursor.readyIn.load(std::memory_order_acquire) != dag->consumption)
        return -1;
    std::atomic<uint64_t> &next = cursor.next;
    const uint64_t tag = consumption_tag(dag);
    const uint64_t count = static_cast<uint64_t>(group_size(dag, group));
    uint64_t seen = next.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t now = tagged_count(seen, tag);
        const uint64_t front = now & 0xffff, back = now >> 16;
        if (front + back >= count)
            return -1;
        // Runs of a quarter of what is left, at most eight: few exchanges
        // while much is left, single instances to share at the end.
        const uint64_t n = std::clamp<uint64_t>((count - front - back) / 4, 1, 8);
        const uint64_t moved = fromBack ? now + (n << 16) : now + n;
        if (next.compare_exchange_weak(seen, tag | moved, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
            if (front + back + n == count)
                dag->untaken.fetch_sub(1, std::memory_order_relaxed);
            *taken = static_cast<int>(n);
            return static_cast<int>(fromBack ? count - back - n : front);
        }
    }
}

}  // namespace

int qlp_dag_group_take(Dag *dag, int group, int *taken) { return take_member(dag, group, false, taken); }

int qlp_dag_group_take_last(Dag *dag, int group, int *taken)
{
    return take_member(dag, group, true, taken);
}

void qlp_dag_group_done(Dag *dag, int group, int performed)
{
    const int slot = dag->groupSlot[group];
    // Nothing waits for most groups: then nothing is counted.
    if (dag->successorStart[slot] == dag->successorStart[slot + 1])
        return;
    std::atomic<uint64_t> &done = dag->groupCursors[group].done;
    const uint64_t tag = consumption_tag(dag);
    uint64_t seen = done.load(std::memory_order_relaxed), now;
    do
        now = tagged_count(seen, tag) + static_cast<uint64_t>(performed);
    while (!done.compare_exchange_weak(seen, tag | now, std::memory_order_acq_rel,
                                       std::memory_order_relaxed));
    if (now == static_cast<uint64_t>(group_size(dag, group)))
        qlp_dag_consume_update(dag, slot);
}

int qlp_dag_group_to_help(Dag *dag, int thread)
{
    const int G = dag->groupCount, T = dag->groupThreads;
    if (G <= 0 || T <= 0 || !dag->groupCursors)
        return -1;
    const uint64_t tag = consumption_tag(dag);
    const int own = thread >= 0 ? thread % T : -1;
    int best = -1;
    uint64_t most = 0;
    for (int g = 0; g < G; g++) {
        if (g % T == own ||
            dag->groupCursors[g].readyIn.load(std::memory_order_acquire) != dag->consumption)
            continue;
        const uint64_t now = tagged_count(dag->groupCursors[g].next.load(std::memory_order_relaxed), tag);
        const uint64_t taken = (now & 0xffff) + (now >> 16);
        const uint64_t count = static_cast<uint64_t>(group_size(dag, g));
        if (taken < count && count - taken > most) {
            most = count - taken;
            best = g;
        }
    }
    return best;
}

int qlp_dag_is_finished(Dag *dag) { return dag->untaken.load(std::memory_order_acquire) <= 0; }

void qlp_dag_dealloc(QUAREL *q, Dag **dag)
{
    if (!dag || !*dag)
        return;
    Dag *d = *dag;
    // A group's members are a part of groupMembers.
    for (int i = 0; i < d->count; i++)
        mfree(q, d->nodes[i]);
    for (int m = 0; m < d->memberCount; m++)
        mfree(q, d->groupMembers[m]);
    if (d->groupMembers)
        mfree(q, d->groupMembers);
    if (d->nodes)
        mfree(q, d->nodes);
    free_arrays(q, d);
    mfree(q, d);
    *dag = nullptr;
}

namespace {

// The optimisation's working copy of a graph: its nodes in order and their
// table, changed as windows are grouped, and the groups made so far.
struct Grouping {
    QUAREL *q;
    int threads;
    int n;
    std::vector<DagNode *> nodes;
    std::vector<uint8_t> table;  // n x n
    // Per column from s on: the first row from s on with a hard edge into
    // it, n for none.
    std::vector<int> first;
    std::vector<std::vector<DagNode *>> groups;  // members in the order taken
    // Cells looked at, and how many the whole optimisation may look at:
    // a graph of many ordered nodes is left partly grouped rather than
    // holding up the period for long.
    int64_t work = 0, workLimit = 0;
    std::vector<int> candidates, beyond;
    std::vector<uint8_t> out, expanded;
    std::vector<int> stack;

    bool hard(int r, int c) const { return r != c && table[cell(r, c, n)] == 1; }
    bool spent() const { return work > workLimit; }

    void find_first(int s)
    {
        first.assign(static_cast<size_t>(n), n);
        for (int r = s; r < n; r++)
            for (int j = s; j < n; j++)
                if (first[j] == n && hard(r, j))
                    first[j] = r;
        work += static_cast<int64_t>(n - s) * n;
    }

    // From s to s + 1: the columns whose first hard row was s look on.
    void advance_first(int s)
    {
        for (int j = s + 1; j < n; j++) {
            if (first[j] != s)
                continue;
            int r = s + 1;
            while (r < n && !hard(r, j))
                r++;
            work += r - s;
            first[j] = r;
        }
    }

    // The window of rows s to s + w - 1: its candidates are the nodes from
    // s on that none of its rows has a hard edge into. Two kinds are left
    // out, so that no group can wait for itself: a candidate beyond the
    // window with a hard edge to another candidate beyond it (both would
    // otherwise be free to share a group), and a candidate that another
    // candidate reaches through hard edges (its group would wait for a node
    // that waits for the group). `members` gets the first w of the rest.
    bool window(int s, int w, std::vector<int> &members)
    {
        const int end = s + w;
        candidates.clear();
        beyond.clear();
        for (int j = s; j < n; j++)
            if (nodes[j]->kind == 0 && first[j] >= end) {
                candidates.push_back(j);
                if (j >= end)
                    beyond.push_back(j);
            }
        out.assign(static_cast<size_t>(n), 0);
        for (int b : beyond)
            for (int c : beyond)
                if (hard(b, c)) {
                    out[b] = 1;
                    break;
                }
        work += static_cast<int64_t>(beyond.size()) * static_cast<int64_t>(beyond.size());
        // Everything the remaining candidates reach, each row read once.
        expanded.assign(static_cast<size_t>(n), 0);
        std::vector<uint8_t> reached(static_cast<size_t>(n), 0);
        stack.clear();
        auto expand = [&](int r) {
            if (expanded[r])
                return;
            expanded[r] = 1;
            work += n;
            for (int k = 0; k < n; k++)
                if (!reached[k] && hard(r, k)) {
                    reached[k] = 1;
                    stack.push_back(k);
                }
        };
        for (int c : candidates)
            if (!out[c])
                expand(c);
        while (!stack.empty()) {
            int k = stack.back();
            stack.pop_back();
            expand(k);
        }
        members.clear();
        for (int c : candidates)
            if (!out[c] && !reached[c] && static_cast<int>(members.size()) < w)
                members.push_back(c);
        return static_cast<int>(members.size()) == w;
    }

    // The members, in index order, dealt into one list node per thread by
    // weight; the list nodes take the first vacated places, and the nodes
    // after them close up in order.
    void group(const std::vector<int> &members)
    {
        const int T = threads;
        std::vector<int> order(members);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return nodes[a]->record->weight > nodes[b]->record->weight;
        });
        const int base = static_cast<int>(groups.size());
        groups.resize(static_cast<size_t>(base + T));
        std::vector<int> groupOf(static_cast<size_t>(n), -1);
        for (size_t k = 0; k < order.size(); k++) {
            const int g = static_cast<int>(k % static_cast<size_t>(T));
            groupOf[order[k]] = g;
            groups[static_cast<size_t>(base + g)].push_back(nodes[order[k]]);
        }
        std::vector<DagNode *> lists(static_cast<size_t>(T));
        for (int g = 0; g < T; g++) {
            auto *ln = static_cast<DagNode *>(mcalloc(q, sizeof(DagNode)));
            if (!ln)
                quarelDie(q, "%s", Str("Failed to allocate dag_node"));
            std::memcpy(ln->magic, "DN2", 4);
            ln->kind = 1;
            ln->group = base + g;
            lists[g] = ln;
        }
        std::vector<int> to(static_cast<size_t>(n)), listAt(static_cast<size_t>(T));
        int placed = 0, vacated = 0;
        for (int old = 0; old < n; old++)
            if (groupOf[old] < 0)
                to[old] = placed++;
            else if (vacated++ < T)
                listAt[vacated - 1] = placed++;
        for (int old = 0; old < n; old++)
            if (groupOf[old] >= 0)
                to[old] = listAt[groupOf[old]];
        const int m = placed;
        std::vector<DagNode *> moved(static_cast<size_t>(m));
        for (int old = 0; old < n; old++)
            if (groupOf[old] < 0)
                moved[to[old]] = nodes[old];
        for (int g = 0; g < T; g++)
            moved[listAt[g]] = lists[g];
        // An edge between two nodes becomes one between their places; a
        // hard edge wins over a soft one.
        std::vector<uint8_t> mapped(static_cast<size_t>(m) * m, 0);
        for (int a = 0; a < n; a++)
            for (int b = 0; b < n; b++) {
                const uint8_t v = table[cell(a, b, n)];
                if (!v)
                    continue;
                uint8_t &cell = mapped[static_cast<size_t>(to[a]) * m + to[b]];
                if (v == 1)
                    cell = 1;
                else if (cell != 1)
                    cell = 2;
            }
        work += static_cast<int64_t>(n) * n;
        nodes.swap(moved);
        table.swap(mapped);
        n = m;
    }
};

}  // namespace

// Windows of nodes that nothing in the window waits for are dealt into one
// list node per thread, so that a thread takes one node for many instances;
// the nodes they wait for and that wait for them keep their edges.
void qlp_dag_optimization(QUAREL *q, Dag *d)
{
    const int T = q->engineOptions.numThreads;
    if (T < 1 || d->count <= T || d->groupCount > 0)
        return;
    Grouping g{};
    g.q = q;
    g.threads = T;
    g.n = d->count;
    g.nodes.assign(d->nodes, d->nodes + d->count);
    g.table.assign(d->table, d->table + static_cast<size_t>(d->count) * d->count);
    g.workLimit = 8 * static_cast<int64_t>(d->count) * d->count + 65536;
    std::vector<int> spans, members;
    int s = 0;
    bool firstValid = false;
    while (s < g.n - T && !g.spent()) {
        if (!firstValid) {
            g.find_first(s);
            firstValid = true;
        }
        // How many nodes from s on no row of the window s .. s + w - 1
        // points into, before anything is left out: only where that
        // reaches w is the window looked at.
        const int span = g.n - s;
        spans.assign(static_cast<size_t>(span + 1), 0);
        for (int j = s; j < g.n; j++)
            if (g.nodes[j]->kind == 0)
                spans[g.first[j] - s]++;
        int found = 0, free = 0;
        for (int w = span; w > T && !g.spent(); w--) {
            free += spans[w];
            if (free >= w && g.window(s, w, members)) {
                found = w;
                break;
            }
        }
        if (found) {
            dagOptimizedCount.fetch_add(1, std::memory_order_relaxed);
            g.group(members);
            s += T;
            firstValid = false;
        } else {
            g.advance_first(s);
            s++;
        }
    }
    if (g.groups.empty())
        return;
    const int n = g.n, G = static_cast<int>(g.groups.size());
    int memberCount = 0;
    for (const auto &members : g.groups)
        memberCount += static_cast<int>(members.size());
    auto **groupMembers = alloc_array<DagNode *>(q, memberCount);
    auto *rangeStart = alloc_array<int>(q, G + 1);
    auto *groupSlot = alloc_array<int>(q, G);
    auto **nodes = alloc_array<DagNode *>(q, n);
    for (int i = 0; i < n; i++) {
        nodes[i] = g.nodes[i];
        if (nodes[i]->kind == 1)
            groupSlot[nodes[i]->group] = i;
    }
    int at = 0;
    for (int k = 0; k < G; k++) {
        rangeStart[k] = at;
        for (DagNode *m : g.groups[k])
            groupMembers[at++] = m;
        DagNode *list = nodes[groupSlot[k]];
        list->members = groupMembers + rangeStart[k];
        list->count = at - rangeStart[k];
    }
    rangeStart[G] = at;
    auto *table = alloc_array<uint8_t>(q, cell(n, 0, n));
    std::memcpy(table, g.table.data(), cell(n, 0, n));
    // The groups of one making may trade members between periods when they
    // all wait for the same nodes and the same nodes wait for them.
    auto *movable = alloc_array<uint8_t>(q, G / T);
    for (int k = 0; k < G; k += T) {
        bool same = true;
        for (int other = 0; other < n && same; other++) {
            const int s0 = groupSlot[k];
            if (nodes[other]->kind == 1 && nodes[other]->group / T == k / T)
                continue;
            for (int x = 1; x < T && same; x++) {
                const int sx = groupSlot[k + x];
                same = g.hard(other, s0) == g.hard(other, sx) && g.hard(s0, other) == g.hard(sx, other);
            }
        }
        movable[k / T] = same;
    }
    mfree(q, d->nodes);
    free_arrays(q, d);
    d->nodes = nodes;
    d->table = table;
    d->count = n;
    d->groupCount = G;
    d->groupThreads = T;
    d->groupSlot = groupSlot;
    d->groupsMovable = movable;
    d->groupMembers = groupMembers;
    d->memberCount = memberCount;
    d->rangeStart = rangeStart;
    d->memberCost = alloc_array<int64_t>(q, memberCount);
    // The cursors of the groups on whole cache lines, a line each.
    constexpr size_t kLine = 64;
    static_assert(sizeof(GroupCursor) == kLine);
    d->groupMemory = alloc_array<unsigned char>(q, static_cast<int>(kLine + G * kLine));
    auto *base = reinterpret_cast<unsigned char *>(
        (reinterpret_cast<uintptr_t>(d->groupMemory) + kLine - 1) / kLine * kLine);
    d->groupCursors = reinterpret_cast<GroupCursor *>(base);
    for (int k = 0; k < G; k++)
        new (&d->groupCursors[k]) GroupCursor{};
    derive(q, d);
}

void qlp_dag_cache_fetch(QUAREL *q, Dag **dag, InstrumentInstance *first)
{
    ParallelState *ps = parallel_state(q);
    dagCacheFetches.fetch_add(1, std::memory_order_relaxed);
    const uint32_t h = sequence_hash(first);
    const uint32_t bucket = h % 128;
    for (DagCacheEntry *e = ps->cacheBuckets[bucket]; e; e = e->next) {
        if (e->hash != bucket || !same_sequence(e, first))
            continue;
        e->uses++;
        rebind(e->dag, first);
        reset_consumption(e->dag);
        remember_last(q, ps, e, first);
        *dag = e->dag;
        return;
    }
    auto started = std::chrono::steady_clock::now();
    if (ps->cacheEntries >= kMaxCacheEntries)
        qlp_dag_cache_clear(q);
    int count = 0;
    for (InstrumentInstance *ip = first; ip; ip = ip->nxtact)
        count++;
    Dag *d = nullptr;
    qlp_dag_build(q, &d, first);
    qlp_dag_optimization(q, d);
    auto *e = static_cast<DagCacheEntry *>(mcalloc(q, sizeof(DagCacheEntry)));
    if (!e) {
        qlp_dag_dealloc(q, &d);
        quarelDie(q, "%s", Str("Failed to allocate Dag2 cache entry"));
    }
    e->hash = bucket;
    e->dag = d;
    e->uses = 1;
    e->age = kInitialAge;
    e->count = static_cast<int16_t>(count);
    e->insnos = alloc_array<int16_t>(q, count);
    int i = 0;
    for (InstrumentInstance *ip = first; ip; ip = ip->nxtact)
        e->insnos[i++] = ip->insno;
    e->next = ps->cacheBuckets[bucket];
    ps->cacheBuckets[bucket] = e;
    ps->cacheEntries++;
    remember_last(q, ps, e, first);
    dagCacheSize.fetch_add(1, std::memory_order_relaxed);
    ps->graphSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    *dag = d;
}

void qlp_dag_cache_print(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    uint64_t uses = 0, age = 0, weight = 0, instr = 0, roots = 0;
    unsigned minUses = 4294967295u, maxUses = 0, minW = 4294967295u, maxW = 0;
    unsigned minI = 4294967295u, maxI = 0, minR = 4294967295u, maxR = 0;
    unsigned empty = 0, used = 0, binsMax = 0;
    unsigned entries = 0;
    for (DagCacheEntry *b : ps->cacheBuckets) {
        unsigned inBin = 0;
        for (DagCacheEntry *e = b; e; e = e->next) {
            inBin++;
            entries++;
            uses += e->uses;
            age += e->age;
            weight += e->dag->weight;
            instr += static_cast<unsigned>(e->count);
            roots += e->dag->maxRootsAvailable;
            auto range = [](unsigned v, unsigned &lo, unsigned &hi) {
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            };
            range(e->uses, minUses, maxUses);
            range(e->dag->weight, minW, maxW);
            range(static_cast<unsigned>(e->count), minI, maxI);
            range(e->dag->maxRootsAvailable, minR, maxR);
        }
        if (inBin) used++; else empty++;
        if (inBin > binsMax) binsMax = inBin;
    }
    auto avg = [&](uint64_t sum) { return entries ? static_cast<unsigned>(sum / entries) : 0u; };
    quarelMessage(q, "Dag2 Cache Size: %i\n", static_cast<int>(dagCacheSize.load()));
    quarelMessage(q, "Dag2 Avg Uses: %u\n", avg(uses));
    quarelMessage(q, "Dag2 Min Uses: %u\n", minUses);
    quarelMessage(q, "Dag2 Max Uses: %u\n", maxUses);
    quarelMessage(q, "Dag2 Avg Age: %u\n", avg(age));
    quarelMessage(q, "Dag2 Fetches:  %u\n", dagCacheFetches.load());
    quarelMessage(q, "Dag2 Empty Bins:  %u\n", empty);
    quarelMessage(q, "Dag2 Used Bins:  %u\n", used);
    quarelMessage(q, "Dag2 Bins Max:  %u\n", binsMax);
    quarelMessage(q, "Dag2 Bins Avg:  %u\n", used ? entries / used : 0u);
    quarelMessage(q, "Weights Avg: %u\n", avg(weight));
    quarelMessage(q, "Weights Min: %u\n", minW);
    quarelMessage(q, "Weights Max: %u\n", maxW);
    quarelMessage(q, "Weights InstrNum Avg: %u\n", avg(instr));
    quarelMessage(q, "Weights InstrNum Min: %u\n", minI);
    quarelMessage(q, "Weights InstrNum Max: %u\n", maxI);
    quarelMessage(q, "Roots Available Avg: %u\n", avg(roots));
    quarelMessage(q, "Roots Available Min: %u\n", minR);
    quarelMessage(q, "Roots Available Max: %u\n", maxR);
    quarelMessage(q, "Number Optimized: %llu\n",
                  static_cast<unsigned long long>(dagOptimizedCount.load()));
    if (!q->weightDumpFile)
        return;
    FILE *f = std::fopen(q->weightDumpFile, "w+");
    if (!f)
        return;  // no dump where it cannot be written
    for (DagCacheEntry *b : ps->cacheBuckets)
        for (DagCacheEntry *e = b; e; e = e->next) {
            for (int i = 0; i < e->count; i++)
                std::fprintf(f, i ? ", %hi" : "%hi", e->insnos[i]);
            std::fprintf(f, "\n%u\n%u\n%s\n", e->dag->weight, e->dag->maxRootsAvailable,
                         dag_text(e->dag).c_str());
        }
    std::fclose(f);
}

void qlp_dag_print(QUAREL *q, Dag *dag) { quarelMessage(q, "%s", dag_text(dag).c_str()); }

}  // extern "C"
