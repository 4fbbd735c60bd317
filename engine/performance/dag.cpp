// The dependency graph of the active instances, the graph cache and its
// statistics.
#include "engine/performance/parallel.h"

#include "engine/core/engine.h"
#include "engine/core/names.h"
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
#include <utility>
#include <vector>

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

// How an instance uses a shared name. Readers may run beside readers, and
// adders beside adders (each sum is locked, and comes out the same in any
// order but for rounding); a writer, or one that both reads and adds,
// beside nothing else that uses the name.
constexpr int kUseRead = 1, kUseAdd = 2, kUseWrite = 3;
// Name number 0 stands for the whole engine: every instance reads it, one
// that runs alone writes it.
constexpr int kEngineName = 0;

using Edges = std::vector<std::pair<int, int>>;

bool meets(QUAREL *q, NameSet *a, NameSet *b)
{
    if (!a->count || !b->count)
        return false;
    for (NameSetElement *e = a->head; e; e = e->next)
        if (qlp_set_exists(q, b, e->data))
            return true;
    return false;
}

template <class T>
T *alloc_array(QUAREL *q, size_t n)
{
    return static_cast<T *>(mcalloc(q, sizeof(T) * (n > 0 ? n : 1)));
}

unsigned name_slot(const ParallelState *ps, const char *name)
{
    const unsigned mask = static_cast<unsigned>(ps->sharedNameSlots - 1);
    unsigned i = quarel::text_hash(name) & mask;
    while (ps->sharedNames[i] && std::strcmp(ps->sharedNames[i], name) != 0)
        i = (i + 1) & mask;
    return i;
}

// The number of a shared name, from 1; the same text has the same number
// whichever set holds it.
int name_number(QUAREL *q, const char *name)
{
    ParallelState *ps = parallel_state(q);
    if (ps->sharedNameSlots) {
        const unsigned i = name_slot(ps, name);
        if (ps->sharedNames[i])
            return ps->sharedNameIds[i];
    }
    if (2 * (ps->sharedNameCount + 1) > ps->sharedNameSlots) {
        const int size = ps->sharedNameSlots ? 2 * ps->sharedNameSlots : 256;
        ParallelState grown = {};
        grown.sharedNames = alloc_array<const char *>(q, static_cast<size_t>(size));
        grown.sharedNameIds = alloc_array<int>(q, static_cast<size_t>(size));
        grown.sharedNameSlots = size;
        for (int i = 0; i < ps->sharedNameSlots; i++)
            if (ps->sharedNames[i]) {
                const unsigned j = name_slot(&grown, ps->sharedNames[i]);
                grown.sharedNames[j] = ps->sharedNames[i];
                grown.sharedNameIds[j] = ps->sharedNameIds[i];
            }
        mfree(q, ps->sharedNames);
        mfree(q, ps->sharedNameIds);
        ps->sharedNames = grown.sharedNames;
        ps->sharedNameIds = grown.sharedNameIds;
        ps->sharedNameSlots = size;
    }
    const unsigned i = name_slot(ps, name);
    ps->sharedNames[i] = name;
    ps->sharedNameIds[i] = ++ps->sharedNameCount;
    return ps->sharedNameCount;
}

// A record's uses, one per name whatever sets hold it, made again only
// when a set has grown (the rows of its body add names at the first graph).
void make_uses(QUAREL *q, InstrSemantics *r)
{
    const int from = r->read->count + r->write->count + r->read_write->count + 1;
    if (r->usesMadeFrom == from)
        return;
    std::vector<std::pair<int, int>> marks;  // name number, 1 read, 2 add, 4 write
    auto mark = [&](NameSet *set, int bit) {
        for (NameSetElement *e = set->head; e; e = e->next)
            marks.emplace_back(name_number(q, static_cast<const char *>(e->data)), bit);
    };
    mark(r->read, 1);
    mark(r->read_write, 2);
    mark(r->write, 4);
    std::sort(marks.begin(), marks.end());
    std::vector<int> uses;
    for (size_t k = 0; k < marks.size();) {
        const int name = marks[k].first;
        int bits = 0;
        for (; k < marks.size() && marks[k].first == name; k++)
            bits |= marks[k].second;
        const int use = bits == 1 ? kUseRead : bits == 2 ? kUseAdd : kUseWrite;
        uses.push_back(name << 2 | use);
    }
    if (r->uses)
        mfree(q, r->uses);
    r->uses = alloc_array<int>(q, uses.size());
    std::copy(uses.begin(), uses.end(), r->uses);
    r->useCount = static_cast<int>(uses.size());
    r->usesMadeFrom = from;
}

void free_arrays(QUAREL *q, Dag *d)
{
    for (void *p : {static_cast<void *>(d->remaining),
                    static_cast<void *>(d->workRemaining), static_cast<void *>(d->successors),
                    static_cast<void *>(d->successorStart), static_cast<void *>(d->ready),
                    static_cast<void *>(d->groupMemory), static_cast<void *>(d->rangeStart),
                    static_cast<void *>(d->memberCost), static_cast<void *>(d->groupSlot),
                    static_cast<void *>(d->groupsMovable)})
        if (p)
            mfree(q, p);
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

// Predecessor counts, successor lists (each edge once, in the order
// given within a node) and a trial run, from the edges.
void derive(QUAREL *q, Dag *d, const Edges &edges)
{
    const int n = d->count;
    // Successors are found by int offsets.
    if (edges.size() > static_cast<size_t>(INT_MAX))
        quarelDie(q, Str("%d notes at once are too many for a parallel period"), n);
    d->remaining = alloc_array<int>(q, static_cast<size_t>(n));
    d->workRemaining = alloc_array<int>(q, static_cast<size_t>(n));
    d->successorStart = alloc_array<int>(q, static_cast<size_t>(n) + 1);
    d->ready = alloc_array<int>(q, static_cast<size_t>(n));
    std::vector<int> placed(static_cast<size_t>(n) + 1, 0), seen(static_cast<size_t>(n), -1);
    for (const auto &e : edges)
        placed[static_cast<size_t>(e.first) + 1]++;
    for (int i = 0; i < n; i++)
        placed[static_cast<size_t>(i) + 1] += placed[static_cast<size_t>(i)];
    std::vector<int> targets(edges.size());
    for (const auto &e : edges)
        targets[static_cast<size_t>(placed[static_cast<size_t>(e.first)]++)] = e.second;
    d->successors = alloc_array<int>(q, edges.size());
    int k = 0, from = 0;
    for (int i = 0; i < n; i++) {
        d->successorStart[i] = k;
        for (; from < placed[static_cast<size_t>(i)]; from++) {
            const int j = targets[static_cast<size_t>(from)];
            if (j == i || seen[static_cast<size_t>(j)] == i)
                continue;
            seen[static_cast<size_t>(j)] = i;
            d->successors[k++] = j;
            d->remaining[j]++;
        }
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
    // 1 where the row's node comes before the column's, row by row while
    // the text has room.
    std::vector<uint8_t> row(static_cast<size_t>(d->count), 0);
    for (int i = 0; i < d->count && s.size() < 8195; i++) {
        for (int k = d->successorStart[i]; k < d->successorStart[i + 1]; k++)
            row[static_cast<size_t>(d->successors[k])] = 1;
        for (int j = 0; j < d->count && s.size() < 8195; j++)
            s += row[static_cast<size_t>(j)] ? "1 " : "0 ";
        s += "\n";
        for (int k = d->successorStart[i]; k < d->successorStart[i + 1]; k++)
            row[static_cast<size_t>(d->successors[k])] = 0;
    }
    // The text buffer of the dump holds 8,196 bytes.
    if (s.size() > 8195)
        s.resize(8195);
    return s;
}

// The weights of all nodes over those of the heaviest chain of nodes that
// wait for each other, found in the order the nodes become ready.
float weighted_spread(const Dag *d)
{
    const size_t n = static_cast<size_t>(d->count);
    std::vector<double> chain(n, 0.0);
    std::vector<int> waiting(d->remaining, d->remaining + n), ready;
    for (size_t i = 0; i < n; i++)
        if (waiting[i] == 0)
            ready.push_back(static_cast<int>(i));
    double total = 0, heaviest = 0;
    while (!ready.empty()) {
        const int i = ready.back();
        ready.pop_back();
        const DagNode *node = d->nodes[i];
        const double w = node->record ? node->record->weight : 0.0;
        total += w;
        chain[static_cast<size_t>(i)] += w;
        heaviest = std::max(heaviest, chain[static_cast<size_t>(i)]);
        for (int k = d->successorStart[i]; k < d->successorStart[i + 1]; k++) {
            const size_t j = static_cast<size_t>(d->successors[k]);
            chain[j] = std::max(chain[j], chain[static_cast<size_t>(i)]);
            if (--waiting[j] == 0)
                ready.push_back(static_cast<int>(j));
        }
    }
    return heaviest > 0 ? static_cast<float>(total / heaviest) : 1.0f;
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

int qlp_relation(QUAREL *q, InstrSemantics *i, InstrSemantics *j)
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

namespace {

// Appends a node to the nodes array, which grows by half its size.
void add_node(QUAREL *q, Dag *dag, DagNode *n)
{
    if (dag->count == dag->capacity) {
        const int capacity = dag->capacity < 16 ? 16 : dag->capacity + dag->capacity / 2;
        dag->nodes = static_cast<DagNode **>(
            mrealloc(q, dag->nodes, sizeof(DagNode *) * static_cast<size_t>(capacity)));
        dag->capacity = capacity;
    }
    dag->nodes[dag->count++] = n;
}

// The edges of a fresh graph, one instance at a time in list order. Each
// name keeps its users since the last change of use: a run of readers, a
// run of adders, or one writer, and what the run waits for. A user of
// another kind waits for the whole run: a writer for each of its members,
// a reader or an adder for one node that joins them (or for the member
// itself when there is one). A user of the run's kind waits for what the
// run waits for. So every node gets at most two edges per name it uses.
struct GraphBuilder {
    GraphBuilder(QUAREL *engine, Dag *graph, int names)
        : q(engine), d(graph), runs(static_cast<size_t>(names) + 1)
    {
    }
    QUAREL *q;
    Dag *d;
    struct Run {
        int use = 0;
        int members = -1;  // the newest member's entry
        int count = 0;
        int waitsFor = -1;
    };
    std::vector<Run> runs;                   // by name number
    std::vector<int> entryNode, entryNext;   // the members of runs
    std::vector<unsigned> seenBy;            // by node: the instance it last became a predecessor of
    std::vector<int> predecessors, names;
    unsigned instance = 0;
    Edges edges;

    void node_added() { seenBy.push_back(0); }

    void waits_for(int p)
    {
        if (p >= 0 && seenBy[static_cast<size_t>(p)] != instance) {
            seenBy[static_cast<size_t>(p)] = instance;
            predecessors.push_back(p);
        }
    }

    int join(const Run &r)
    {
        auto *n = static_cast<DagNode *>(mcalloc(q, sizeof(DagNode)));
        if (!n)
            quarelDie(q, "%s", Str("Failed to allocate dag_node"));
        std::memcpy(n->magic, "DN2", 4);
        const int j = d->count;
        add_node(q, d, n);
        node_added();
        for (int e = r.members; e >= 0; e = entryNext[static_cast<size_t>(e)])
            edges.emplace_back(entryNode[static_cast<size_t>(e)], j);
        return j;
    }

    void use(int name, int kind)
    {
        Run &r = runs[static_cast<size_t>(name)];
        names.push_back(name);
        if (r.count > 0 && r.use == kind && kind != kUseWrite) {
            waits_for(r.waitsFor);
            return;
        }
        int waitsFor = r.waitsFor;
        if (r.count == 1) {
            waitsFor = entryNode[static_cast<size_t>(r.members)];
        } else if (r.count > 1 && kind == kUseWrite) {
            for (int e = r.members; e >= 0; e = entryNext[static_cast<size_t>(e)])
                waits_for(entryNode[static_cast<size_t>(e)]);
            waitsFor = -1;
        } else if (r.count > 1) {
            waitsFor = join(r);
        }
        waits_for(waitsFor);
        r = Run{kind, -1, 0, waitsFor};
    }

    void add(InstrSemantics *record, InstrumentInstance *ip, bool engineWide)
    {
        instance++;
        predecessors.clear();
        names.clear();
        if (engineWide)
            use(kEngineName, record->exclusive ? kUseWrite : kUseRead);
        for (int k = 0; k < record->useCount; k++)
            use(record->uses[k] >> 2, record->uses[k] & 3);
        const int u = d->count;
        qlp_dag_add(q, d, record, ip);
        node_added();
        for (int p : predecessors)
            edges.emplace_back(p, u);
        for (int name : names) {
            Run &r = runs[static_cast<size_t>(name)];
            entryNode.push_back(u);
            entryNext.push_back(r.members);
            r.members = static_cast<int>(entryNode.size()) - 1;
            r.count++;
        }
    }
};

}  // namespace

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

bool qlp_dag_cache_is_last(QUAREL *q, InstrumentInstance *first)
{
    ParallelState *ps = parallel_state(q);
    auto *perf = static_cast<PerformanceState *>(q->performanceState);
    return ps->lastEntry && perf && first == ps->lastFirst &&
           perf->activeInsertions == ps->lastInsertions && perf->activeRemovals == ps->lastRemovals;
}

Dag *qlp_dag_cache_same_as_last(QUAREL *q, InstrumentInstance *first)
{
    if (!qlp_dag_cache_is_last(q, first))
        return nullptr;
    DagCacheEntry *e = parallel_state(q)->lastEntry;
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
    // The chain links the instances' nodes, past joining nodes.
    int last = dag->count - 1;
    while (last >= 0 && qlp_dag_is_join(dag->nodes[last]))
        last--;
    if (last >= 0)
        dag->nodes[last]->next = n;
    else
        dag->first = n;
    add_node(q, dag, n);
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
    std::vector<std::pair<InstrSemantics *, InstrumentInstance *>> list;
    bool anyAlone = false;
    for (InstrumentInstance *ip = first; ip; ip = ip->nxtact) {
        InstrSemantics *r = qlp_orc_sa_instr_get_by_num(q, ip->insno);
        if (!r)
            quarelDie(q, Str("Failed to find semantic information for instrument '%i'"),
                      static_cast<int>(ip->insno));
        qlp_orc_sa_instr_rows(q, r, ip->insno);
        make_uses(q, r);
        list.emplace_back(r, ip);
        anyAlone |= r->exclusive != 0;
        d->weight += r->weight;
    }
    GraphBuilder b(q, d, parallel_state(q)->sharedNameCount);
    for (auto [r, ip] : list)
        b.add(r, ip, anyAlone);
    free_arrays(q, d);
    derive(q, d, b.edges);
    d->spread = weighted_spread(d);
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

int qlp_dag_consume_update_take(Dag *dag, int index)
{
    if (dag->successorStart[index] == dag->successorStart[index + 1])
        return -1;
    int kept = -1;
    bool pushed = false;
    quarelSpinLock(&dag->lock);
    for (int k = dag->successorStart[index]; k < dag->successorStart[index + 1]; k++) {
        const int j = dag->successors[k];
        if (--dag->workRemaining[j] != 0)
            continue;
        if (kept < 0 && !is_group(dag, j)) {
            kept = j;
        } else {
            push_ready(dag, j);
            pushed = true;
        }
    }
    quarelSpinUnLock(&dag->lock);
    if (pushed)
        dag->opened.fetch_add(1, std::memory_order_release);
    if (kept >= 0)
        dag->untaken.fetch_sub(1, std::memory_order_relaxed);
    return kept;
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

// The level of each node: the most edges on a path that leads to it. An
// edge always goes to a higher level, so the nodes of one level never wait
// for each other, directly or through others.
std::vector<int> node_levels(const Dag *d)
{
    const size_t n = static_cast<size_t>(d->count);
    std::vector<int> level(n, 0), waiting(d->remaining, d->remaining + n), ready;
    for (size_t i = 0; i < n; i++)
        if (waiting[i] == 0)
            ready.push_back(static_cast<int>(i));
    while (!ready.empty()) {
        const int i = ready.back();
        ready.pop_back();
        for (int k = d->successorStart[i]; k < d->successorStart[i + 1]; k++) {
            const size_t j = static_cast<size_t>(d->successors[k]);
            level[j] = std::max(level[j], level[i] + 1);
            if (--waiting[j] == 0)
                ready.push_back(static_cast<int>(j));
        }
    }
    return level;
}

}  // namespace

// The instances of each level, where there are more than threads, are
// dealt into one list node per thread, so that a thread takes one node for
// many instances; the nodes they wait for and that wait for them keep
// their edges.
void qlp_dag_optimization(QUAREL *q, Dag *d)
{
    const int T = q->engineOptions.numThreads;
    if (T < 1 || d->count <= T || d->groupCount > 0)
        return;
    const int n = d->count;
    const size_t N = static_cast<size_t>(n);
    const std::vector<int> level = node_levels(d);
    const int levels = n ? *std::max_element(level.begin(), level.end()) + 1 : 0;
    // The instances of each level, in index order.
    std::vector<int> levelStart(static_cast<size_t>(levels) + 1, 0), byLevel(N);
    for (int i = 0; i < n; i++)
        if (!qlp_dag_is_join(d->nodes[i]))
            levelStart[level[i] + 1]++;
    for (int l = 0; l < levels; l++)
        levelStart[l + 1] += levelStart[l];
    {
        std::vector<int> at(levelStart.begin(), levelStart.end() - 1);
        for (int i = 0; i < n; i++)
            if (!qlp_dag_is_join(d->nodes[i]))
                byLevel[at[level[i]]++] = i;
    }
    // Each level is cut, in list order, into T runs of about the same
    // weight, one group each: a thread then meets its instances in the
    // order of their memory, and the balancing moves the cuts. The list
    // nodes take the places of the level's first T instances.
    std::vector<int> groupOf(N, -1), listAt(N, -1);
    std::vector<std::vector<DagNode *>> groups;
    for (int l = 0; l < levels; l++) {
        const int from = levelStart[l], to = levelStart[l + 1];
        if (to - from <= T)
            continue;
        dagOptimizedCount.fetch_add(1, std::memory_order_relaxed);
        const int base = static_cast<int>(groups.size());
        groups.resize(static_cast<size_t>(base + T));
        double total = 0;
        for (int k = from; k < to; k++)
            total += d->nodes[byLevel[k]]->record->weight;
        double sum = 0;
        int k = from;
        for (int g = 0; g < T; g++) {
            // Every group takes one at least, the last all that are left.
            const double share = total * (g + 1) / T;
            const int last = to - (T - 1 - g);
            do {
                const int i = byLevel[k++];
                sum += d->nodes[i]->record->weight;
                groupOf[i] = base + g;
                groups[base + g].push_back(d->nodes[i]);
            } while (k < last &&
                     (g == T - 1 || sum + d->nodes[byLevel[k]]->record->weight / 2.0 <= share));
        }
        for (int t = 0; t < T; t++)
            listAt[byLevel[from + t]] = base + t;
    }
    if (groups.empty())
        return;
    const int G = static_cast<int>(groups.size());
    std::vector<DagNode *> lists(static_cast<size_t>(G));
    for (int g = 0; g < G; g++) {
        auto *ln = static_cast<DagNode *>(mcalloc(q, sizeof(DagNode)));
        if (!ln)
            quarelDie(q, "%s", Str("Failed to allocate dag_node"));
        std::memcpy(ln->magic, "DN2", 4);
        ln->kind = 1;
        ln->group = g;
        lists[g] = ln;
    }
    // New places: the nodes left as they were and the list nodes, in order.
    std::vector<int> to(N), groupSlot(static_cast<size_t>(G));
    std::vector<DagNode *> moved;
    for (int i = 0; i < n; i++) {
        if (groupOf[i] < 0) {
            to[i] = static_cast<int>(moved.size());
            moved.push_back(d->nodes[i]);
        } else if (listAt[i] >= 0) {
            groupSlot[listAt[i]] = static_cast<int>(moved.size());
            moved.push_back(lists[listAt[i]]);
        }
    }
    for (int i = 0; i < n; i++)
        if (groupOf[i] >= 0)
            to[i] = groupSlot[groupOf[i]];
    // An edge between two nodes becomes one between their places.
    Edges edges;
    edges.reserve(static_cast<size_t>(d->successorStart[n]));
    for (int i = 0; i < n; i++)
        for (int k = d->successorStart[i]; k < d->successorStart[i + 1]; k++)
            edges.emplace_back(to[i], to[d->successors[k]]);
    // The groups of one making may trade members between periods when they
    // all wait for the same nodes and the same nodes wait for them.
    std::vector<std::vector<int>> before(static_cast<size_t>(G)), after(static_cast<size_t>(G));
    for (const auto &[a, b] : edges) {
        if (moved[a]->kind == 1)
            after[moved[a]->group].push_back(b);
        if (moved[b]->kind == 1)
            before[moved[b]->group].push_back(a);
    }
    for (auto *sides : {&before, &after})
        for (std::vector<int> &v : *sides) {
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
        }
    auto *movable = alloc_array<uint8_t>(q, static_cast<size_t>(G / T));
    for (int k = 0; k < G; k += T) {
        bool same = true;
        for (int x = 1; x < T && same; x++)
            same = before[k] == before[k + x] && after[k] == after[k + x];
        movable[k / T] = same;
    }
    const int m = static_cast<int>(moved.size());
    int memberCount = 0;
    for (const auto &members : groups)
        memberCount += static_cast<int>(members.size());
    auto **groupMembers = alloc_array<DagNode *>(q, static_cast<size_t>(memberCount));
    auto *rangeStart = alloc_array<int>(q, static_cast<size_t>(G) + 1);
    auto *slots = alloc_array<int>(q, static_cast<size_t>(G));
    auto **nodes = alloc_array<DagNode *>(q, static_cast<size_t>(m));
    std::copy(moved.begin(), moved.end(), nodes);
    std::copy(groupSlot.begin(), groupSlot.end(), slots);
    int at = 0;
    for (int k = 0; k < G; k++) {
        rangeStart[k] = at;
        for (DagNode *member : groups[k])
            groupMembers[at++] = member;
        DagNode *list = lists[k];
        list->members = groupMembers + rangeStart[k];
        list->count = at - rangeStart[k];
    }
    rangeStart[G] = at;
    mfree(q, d->nodes);
    free_arrays(q, d);
    d->nodes = nodes;
    d->count = d->capacity = m;
    d->groupCount = G;
    d->groupThreads = T;
    d->groupSlot = slots;
    d->groupsMovable = movable;
    d->groupMembers = groupMembers;
    d->memberCount = memberCount;
    d->rangeStart = rangeStart;
    d->memberCost = alloc_array<int64_t>(q, static_cast<size_t>(memberCount));
    // The cursors of the groups on whole cache lines, a line each.
    constexpr size_t kLine = 64;
    static_assert(sizeof(GroupCursor) == kLine);
    d->groupMemory = alloc_array<unsigned char>(q, kLine + static_cast<size_t>(G) * kLine);
    auto *base = reinterpret_cast<unsigned char *>(
        (reinterpret_cast<uintptr_t>(d->groupMemory) + kLine - 1) / kLine * kLine);
    d->groupCursors = reinterpret_cast<GroupCursor *>(base);
    for (int k = 0; k < G; k++)
        new (&d->groupCursors[k]) GroupCursor{};
    derive(q, d, edges);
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
