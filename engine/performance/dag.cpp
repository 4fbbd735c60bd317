// The dependency graph of the active instances, the graph cache and its
// statistics.
#include "engine/performance/parallel.h"

#include "engine/core/engine.h"
#include "engine/performance/instance.h"
#include "engine/performance/kperf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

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

template <class T>
T *alloc_array(QUAREL *q, int n)
{
    return static_cast<T *>(mcalloc(q, sizeof(T) * static_cast<size_t>(n > 0 ? n : 1)));
}

void free_arrays(QUAREL *q, Dag *d)
{
    for (void *p : {static_cast<void *>(d->table), static_cast<void *>(d->remaining),
                    static_cast<void *>(d->workRemaining), static_cast<void *>(d->successors),
                    static_cast<void *>(d->successorStart), static_cast<void *>(d->ready),
                    static_cast<void *>(d->groupMemory), static_cast<void *>(d->rangeStart),
                    static_cast<void *>(d->memberCost)})
        if (p)
            mfree(q, p);
    d->table = nullptr;
    d->groupClaims = nullptr;
    d->memberCost = nullptr;
    d->rangeStart = nullptr;
    d->groupCursors = nullptr;
    d->groupMemory = nullptr;
    d->remaining = d->workRemaining = d->successors = d->successorStart = d->ready = nullptr;
}

// Ready queue in index order, counts of unfinished predecessors restored.
void reset_consumption(Dag *d)
{
    d->readyHead = d->readyTail = 0;
    for (int j = 0; j < d->count; j++) {
        d->workRemaining[j] = d->remaining[j];
        if (d->remaining[j] == 0)
            d->ready[d->readyTail++] = j;
    }
    d->untaken.store(d->count - d->groupCount, std::memory_order_relaxed);
    if (++d->consumption == 0)
        d->consumption = 1;  // 0 is the flags' first value
}

bool group_claimed(Dag *d, int g)
{
    return __atomic_load_n(&d->groupClaims[g * kClaimStride], __ATOMIC_RELAXED) == d->consumption;
}

bool claim_group(Dag *d, int g)
{
    unsigned *flag = &d->groupClaims[g * kClaimStride];
    unsigned seen = __atomic_load_n(flag, __ATOMIC_RELAXED);
    return seen != d->consumption &&
           __atomic_compare_exchange_n(flag, &seen, d->consumption, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

bool is_group(const Dag *d, int i) { return i < d->groupCount; }

// Predecessor counts, successor lists and a trial run, from the table.
void derive(QUAREL *q, Dag *d)
{
    const int n = d->count;
    d->remaining = alloc_array<int>(q, n);
    d->workRemaining = alloc_array<int>(q, n);
    d->successorStart = alloc_array<int>(q, n + 1);
    d->ready = alloc_array<int>(q, n);
    int edges = 0;
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (d->table[i * n + j] == 1) {
                edges++;
                d->remaining[j]++;
            }
    d->successors = alloc_array<int>(q, edges);
    int k = 0;
    for (int i = 0; i < n; i++) {
        d->successorStart[i] = k;
        for (int j = i + 1; j < n; j++)
            if (d->table[i * n + j] == 1)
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
            std::snprintf(line, sizeof line, "%hhi ", static_cast<signed char>(d->table[i * d->count + j]));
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
    if (!ps->relations && ps->recordCount > 0) {
        ps->relationSize = ps->recordCount;
        ps->relations = alloc_array<uint8_t>(q, ps->relationSize * ps->relationSize);
        std::memset(ps->relations, 0xff, static_cast<size_t>(ps->relationSize) * ps->relationSize);
    }
    if (a->id >= ps->relationSize || b->id >= ps->relationSize)
        return compute_relation(q, a, b);
    uint8_t &r = ps->relations[a->id * ps->relationSize + b->id];
    if (r == 0xff)
        r = static_cast<uint8_t>(compute_relation(q, a, b));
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
        qlp_dag_add(q, d, r, ip);
        d->weight += r->weight;
    }
    const int n = d->count;
    free_arrays(q, d);
    d->table = alloc_array<uint8_t>(q, n * n);
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            d->table[i * n + j] =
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
    if (thread >= 0 && dag->untaken.load(std::memory_order_acquire) <= 0)
        return;
    quarelSpinLock(&dag->lock);
    // Groups leave the head of the queue: a thread never takes them here,
    // a taker of no thread once they are claimed.
    while (dag->readyHead < dag->readyTail && is_group(dag, dag->ready[dag->readyHead]) &&
           (thread >= 0 || group_claimed(dag, dag->ready[dag->readyHead])))
        dag->readyHead++;
    int pick = -1;
    for (int r = dag->readyHead; r < dag->readyTail && pick < 0; r++) {
        const int j = dag->ready[r];
        if (!is_group(dag, j) || (thread < 0 && !group_claimed(dag, j) && claim_group(dag, j)))
            pick = r;
    }
    if (pick < 0) {
        quarelSpinUnLock(&dag->lock);
        return;
    }
    std::swap(dag->ready[pick], dag->ready[dag->readyHead]);
    const int i = dag->ready[dag->readyHead++];
    if (!is_group(dag, i))
        dag->untaken.fetch_sub(1, std::memory_order_relaxed);
    quarelSpinUnLock(&dag->lock);
    *node = dag->nodes[i];
    *index = i;
}

void qlp_dag_consume_update(Dag *dag, int index)
{
    // A node without successors, every group among them, needs no lock.
    if (dag->successorStart[index] != dag->successorStart[index + 1]) {
        quarelSpinLock(&dag->lock);
        for (int k = dag->successorStart[index]; k < dag->successorStart[index + 1]; k++) {
            int j = dag->successors[k];
            if (--dag->workRemaining[j] == 0)
                dag->ready[dag->readyTail++] = j;
        }
        quarelSpinUnLock(&dag->lock);
    }
}

void qlp_dag_balance(Dag *d)
{
    constexpr int kPeriods = 32;
    const int G = d->groupCount, M = d->memberCount;
    if (G < 2 || M <= G || ++d->periodsMeasured < kPeriods)
        return;
    d->periodsMeasured = 0;
    auto cost = [&](int m) { return static_cast<double>(d->memberCost[m]); };
    double total = 0;
    for (int m = 0; m < M; m++)
        total += cost(m);
    if (total <= 0)
        return;
    // Group g starts where the measured time before it reaches g / G of
    // the whole; every group keeps at least one member.
    d->rangeStart[0] = 0;
    double sum = 0;
    int m = 0;
    for (int g = 1; g < G; g++) {
        const double share = total * g / G;
        while (m < M - (G - g) && (m <= d->rangeStart[g - 1] || sum + cost(m) / 2 < share))
            sum += cost(m++);
        d->rangeStart[g] = m;
    }
    d->rangeStart[G] = M;
    for (int g = 0; g < G; g++) {
        d->nodes[g]->members = d->groupMembers + d->rangeStart[g];
        d->nodes[g]->count = d->rangeStart[g + 1] - d->rangeStart[g];
    }
    // Half of the past stays in the next measure, so the ranges settle.
    for (int k = 0; k < M; k++)
        d->memberCost[k] /= 2;
}

namespace {

// A group's cursor: the consumption in the high half, then the members
// taken from the back (bits 16 to 31) and from the front (bits 0 to 15);
// a graph holds at most 32767 instances, so the counts fit.
int take_member(Dag *dag, int group, bool fromBack, int *taken)
{
    *taken = 0;
    if (!dag->groupCursors || group < 0 || group >= dag->groupCount)
        return -1;
    std::atomic<uint64_t> &next = dag->groupCursors[group].next;
    const uint64_t tag = static_cast<uint64_t>(dag->consumption) << 32;
    const uint64_t count = static_cast<uint64_t>(dag->nodes[group]->count);
    uint64_t seen = next.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t now = (seen & ~0xffffffffull) == tag ? seen & 0xffffffffull : 0;
        const uint64_t front = now & 0xffff, back = now >> 16;
        if (front + back >= count)
            return -1;
        // Runs of a quarter of what is left, at most eight: few exchanges
        // while much is left, single instances to share at the end.
        const uint64_t n = std::clamp<uint64_t>((count - front - back) / 4, 1, 8);
        const uint64_t moved = fromBack ? now + (n << 16) : now + n;
        if (next.compare_exchange_weak(seen, tag | moved, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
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

int qlp_dag_group_to_help(Dag *dag, int thread)
{
    const int G = dag->groupCount;
    if (G <= 0 || !dag->groupCursors)
        return -1;
    const uint64_t tag = static_cast<uint64_t>(dag->consumption) << 32;
    const int own = thread >= 0 ? thread % G : -1;
    int best = -1;
    uint64_t most = 0;
    for (int g = 0; g < G; g++) {
        if (g == own)
            continue;
        const uint64_t seen = dag->groupCursors[g].next.load(std::memory_order_relaxed);
        const uint64_t taken =
            (seen & ~0xffffffffull) == tag ? (seen & 0xffff) + ((seen >> 16) & 0xffff) : 0;
        const uint64_t count = static_cast<uint64_t>(dag->nodes[g]->count);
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

// Nodes with no ordering to any other are split by weight into list nodes,
// one per thread: a thread then takes one node for many instances. Only
// such free nodes are grouped, so a group never depends on itself or on a
// node that depends on it. A thread that starts late or is slowed down
// leaves the end of its group to the others, a few members at a time.
void qlp_dag_optimization(QUAREL *q, Dag *d)
{
    const int T = q->engineOptions.numThreads;
    const int n = d->count;
    if (T < 1 || n <= T)
        return;
    int *freeNodes = alloc_array<int>(q, n);
    int freeCount = 0;
    for (int j = 0; j < n; j++) {
        bool bound = d->remaining[j] != 0 || d->successorStart[j + 1] != d->successorStart[j];
        if (!bound)
            freeNodes[freeCount++] = j;
    }
    if (freeCount <= T) {
        mfree(q, freeNodes);
        return;
    }
    const int groupCount = T;
    dagOptimizedCount.fetch_add(1, std::memory_order_relaxed);
    // Members neighbouring in memory: each thread then works on a stretch
    // of memory of its own.
    std::stable_sort(freeNodes, freeNodes + freeCount, [&](int a, int b) {
        return reinterpret_cast<uintptr_t>(d->nodes[a]->instance) <
               reinterpret_cast<uintptr_t>(d->nodes[b]->instance);
    });
    auto *taken = alloc_array<uint8_t>(q, n);
    auto **members = alloc_array<DagNode *>(q, freeCount);
    auto *rangeStart = alloc_array<int>(q, groupCount + 1);
    // Group g starts once the ones before it have their share of the
    // weight, as long as every later group can still have a member.
    double total = 0, sum = 0;
    for (int c = 0; c < freeCount; c++)
        total += d->nodes[freeNodes[c]]->record->weight;
    for (int c = 0, g = 0; c < freeCount; c++) {
        const int j = freeNodes[c];
        const bool full = c > rangeStart[g] && sum >= total * (g + 1) / groupCount;
        if (g + 1 < groupCount && (full || freeCount - c <= groupCount - 1 - g))
            rangeStart[++g] = c;
        taken[j] = 1;
        sum += d->nodes[j]->record->weight;
        members[c] = d->nodes[j];
    }
    rangeStart[groupCount] = freeCount;
    // The bound nodes keep their order; the groups come first.
    const int newCount = n - freeCount + groupCount;
    auto **nodes = alloc_array<DagNode *>(q, newCount);
    auto *oldIndex = alloc_array<int>(q, newCount);
    for (int g = 0; g < groupCount; g++) {
        auto *ln = static_cast<DagNode *>(mcalloc(q, sizeof(DagNode)));
        if (!ln)
            quarelDie(q, "%s", Str("Failed to allocate dag_node"));
        std::memcpy(ln->magic, "DN2", 4);
        ln->kind = 1;
        ln->members = members + rangeStart[g];
        ln->count = rangeStart[g + 1] - rangeStart[g];
        nodes[g] = ln;
        oldIndex[g] = -1;
    }
    int k = groupCount;
    for (int j = 0; j < n; j++)
        if (!taken[j]) {
            oldIndex[k] = j;
            nodes[k++] = d->nodes[j];
        }
    auto *table = alloc_array<uint8_t>(q, newCount * newCount);
    for (int a = groupCount; a < newCount; a++)
        for (int b = a + 1; b < newCount; b++)
            table[a * newCount + b] = d->table[oldIndex[a] * n + oldIndex[b]];
    mfree(q, d->nodes);
    free_arrays(q, d);
    d->nodes = nodes;
    d->table = table;
    d->count = newCount;
    d->groupCount = groupCount;
    d->groupThreads = T;
    d->groupMembers = members;
    d->memberCount = freeCount;
    d->rangeStart = rangeStart;
    d->memberCost = alloc_array<int64_t>(q, freeCount);
    // The claims and cursors of the groups on whole cache lines, a line
    // per group in each.
    constexpr size_t kLine = 64;
    static_assert(kClaimStride * sizeof(unsigned) == kLine && sizeof(GroupCursor) == kLine);
    const size_t lines = static_cast<size_t>(groupCount) * kLine;
    d->groupMemory = alloc_array<unsigned char>(q, static_cast<int>(kLine + 2 * lines));
    auto *base = reinterpret_cast<unsigned char *>(
        (reinterpret_cast<uintptr_t>(d->groupMemory) + kLine - 1) / kLine * kLine);
    d->groupClaims = reinterpret_cast<unsigned *>(base);
    d->groupCursors = reinterpret_cast<GroupCursor *>(base + lines);
    for (int g = 0; g < groupCount; g++)
        new (&d->groupCursors[g]) GroupCursor{};
    derive(q, d);
    mfree(q, oldIndex);
    mfree(q, taken);
    mfree(q, freeNodes);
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
