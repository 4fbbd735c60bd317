// Parallel performance: name sets, the orchestra's global-use records,
// global-variable locks, weights and the dependency graph of the active
// instances that the performance threads consume each period.
#pragma once

#include "quarel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <pthread.h>

struct SyntaxTreeNode;
struct InstrumentInstance;

// ---- name sets ----

struct NameSetElement {
    char magic[4];
    void *data;
    NameSetElement *next;
};

struct NameSet {
    char magic[4];
    NameSetElement *head, *tail;
    int count;
    int (*eq)(NameSetElement *, NameSetElement *);
    void (*print)(QUAREL *, NameSetElement *);
    NameSetElement **cache;    // the elements in order, room for the next power of two
    NameSetElement **index;    // open-addressed by hash once the set is not small; or null
    int indexSize;
};

extern "C" {
int qlp_set_alloc(QUAREL *q, NameSet **set, int (*eq)(NameSetElement *, NameSetElement *),
                  void (*print)(QUAREL *, NameSetElement *));
int qlp_set_alloc_string(QUAREL *q, NameSet **set);
int qlp_set_dealloc(QUAREL *q, NameSet **set);
int qlp_set_element_string_eq(NameSetElement *a, NameSetElement *b);
int qlp_set_element_ptr_eq(NameSetElement *a, NameSetElement *b);
void qlp_set_element_string_print(QUAREL *q, NameSetElement *e);
void qlp_set_element_ptr_print(QUAREL *q, NameSetElement *e);
int qlp_set_add(QUAREL *q, NameSet *set, void *data);
int qlp_set_remove(QUAREL *q, NameSet *set, void *data);
int qlp_set_exists(QUAREL *q, NameSet *set, void *data);
int qlp_set_print(QUAREL *q, NameSet *set);
int qlp_set_count(NameSet *set);
int qlp_set_get_num(NameSet *set, int index, void **data);
int qlp_set_union(QUAREL *q, NameSet *a, NameSet *b, NameSet **result);
// Adds the elements of `from` to `into`, in order: a union in place.
int qlp_set_merge(QUAREL *q, NameSet *into, NameSet *from);
int qlp_set_intersection(QUAREL *q, NameSet *a, NameSet *b, NameSet **result);

// ---- barriers ----

struct ParallelBarrier {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    unsigned arrived;      // threads waiting in this cycle
    unsigned threadCount;  // threads that make up a cycle
    unsigned cycle;        // rises each time the barrier opens
    unsigned sleepers;     // waiters asleep on the condition variable
};
int barrier_init(ParallelBarrier *b, void *attributes, unsigned count);
int barrier_wait(ParallelBarrier *b);
int barrier_destroy(ParallelBarrier *b);
// Fewer threads make up a cycle (nobody may be waiting).
void barrier_resize(ParallelBarrier *b, unsigned count);
int qlp_barrier_alloc(QUAREL *q, void **barrier, int threadCount);
void qlp_barrier_dealloc(QUAREL *q, void **barrier);
QL_API int qlp_thread_index_get(QUAREL *q);
}

// ---- orchestra analysis ----

struct InstrSemantics {
    char magic[4];
    char *name;
    int insno;
    NameSet *read;
    NameSet *write;
    NameSet *read_write;
    uint32_t weight;
    InstrSemantics *next;
    // Touches engine-wide state no lock covers (local ksmps, spout
    // redirection, turning notes on or off, messages, tables written while
    // the others perform): runs alone.
    int exclusive;
    int rowsSeen;  // the rows of its body have been looked at
    // Its shared names as the graph uses them, made when a graph first
    // needs them: name number << 2 | use (1 read, 2 add, 3 write).
    int *uses;
    int useCount;
    int usesMadeFrom;  // the sizes of the three sets they were made from, summed, plus 1
};

extern "C" {
void qlp_orc_sa_instr_add(QUAREL *q, char *name);
void qlp_orc_sa_instr_add_tree(QUAREL *q, SyntaxTreeNode *list);
void qlp_orc_sa_instr_finalize(QUAREL *q);
void qlp_orc_sa_udo_add(QUAREL *q, char *name);
NameSet *qlp_orc_sa_globals_find(QUAREL *q, SyntaxTreeNode *node);
void qlp_orc_sa_global_read_write_add_list(QUAREL *q, NameSet *write, NameSet *read);
// The global an assignment accumulates into: one global that the expression
// adds to terms that do not read it (g = g + e, g = e + g, g = g - e, and
// longer sums), whose updates give the same sum in any order; else none.
const char *qlp_orc_sa_accumulation(QUAREL *q, SyntaxTreeNode *target, SyntaxTreeNode *expr);
// An assignment of an expression to a target: an accumulation records its
// global as read-write; any other statement that reads and writes a global
// records it as read and as written, so that its instances keep their order.
void qlp_orc_sa_assignment_add(QUAREL *q, SyntaxTreeNode *target, SyntaxTreeNode *expr);
// An opcode statement's outputs and inputs: an output that is also an input
// (gk1 portk gk1, 0.1) is read and written, never an accumulation.
void qlp_orc_sa_opcode_add(QUAREL *q, NameSet *write, NameSet *read);
void qlp_orc_sa_global_write_add_list(QUAREL *q, NameSet *set);
void qlp_orc_sa_global_read_add_list(QUAREL *q, NameSet *set);
void qlp_orc_sa_interlocksf(QUAREL *q, int flags);
InstrSemantics *qlp_orc_sa_instr_get_by_name(QUAREL *q, const char *name);
InstrSemantics *qlp_orc_sa_instr_get_by_num(QUAREL *q, int16_t insno);
void qlp_orc_sa_cleanup(QUAREL *q);
void qlp_orc_sa_print_list(QUAREL *q);
}
// Adds to a record what the statements of instrument `insno`'s body (and
// the bodies of the opcodes it calls) do while they perform, as the rows
// they took tell: once per record, before its first graph.
void qlp_orc_sa_instr_rows(QUAREL *q, InstrSemantics *r, int insno);

// ---- global-variable locks ----

struct GlobalVarLock {
    char magic[4];
    const char *name;
    int index;
    QuarelSpinLock lock;
    GlobalVarLock *next;
};

extern "C" {
SyntaxTreeNode *qlp_locks_insert(QUAREL *q, SyntaxTreeNode *first);
void qlp_locks_cache_build(QUAREL *q);
void qlp_locks_lock(QUAREL *q, int index);
void qlp_locks_unlock(QUAREL *q, int index);
GlobalVarLock *gvl_find_or_add(QUAREL *q, const char *name);
}

// ---- weights ----

struct OpcodeWeight {
    uint32_t hash;
    OpcodeWeight *next;
    char *name;
    double average;
    uint32_t weight;
};

extern "C" {
uint32_t hash32(uint32_t a);
uint32_t qlp_name_bucket(const char *name);
uint32_t qlp_opcode_weight_fetch(QUAREL *q, const char *name);
void qlp_opcode_weight_set(QUAREL *q, const char *name, double value);
void opcode_weight_add(QUAREL *q, const char *name, uint32_t weight);
void qlp_weights_calculate(QUAREL *q, SyntaxTreeNode *root);
void qlp_weights_dump(QUAREL *q);
void qlp_weights_dump_normalised(QUAREL *q);
void qlp_weights_dump_file(QUAREL *q);
QL_API void qlp_weights_load(QUAREL *q);
void qlp_parallel_compute_spec_setup(QUAREL *q);
void qlp_orc_sa_parallel_compute_spec_read(QUAREL *q, const char *name);
}
// Normalised weight of an average between min and max: 1 to 100.
uint32_t qlp_weight_normalised(double average, double min, double max);
// Process-wide values of the last weight-info file read.
struct ParallelWeightInfo {
    uint32_t weight_min, weight_max;
    int32_t roots_avail_min, roots_avail_max;
};
ParallelWeightInfo qlp_parallel_weight_info();

// ---- dependency graph ----

struct DagNode {
    char magic[4];
    int kind;                // 0 one instance, 1 a list of nodes
    InstrSemantics *record;  // kind 0
    InstrumentInstance *instance;
    int count;               // kind 1
    DagNode **members;       // kind 1
    DagNode *next;           // chain of kind-0 nodes in building order
    int group;               // kind 1: its number among the graph's groups
};

struct Dag {
    char magic[4];
    int kind;  // 2
    int count;
    int capacity;  // of nodes
    // How many threads the graph can keep busy by the instruments' weights:
    // their sum over that of the heaviest chain of nodes that wait for each
    // other (1 when every node waits for the one before).
    float spread;
    QuarelSpinLock lock;
    // Nodes of instances in the order of the active list, with the nodes
    // that join one set of users of a name to the next set between them
    // (kind 0 with no record and no instance).
    DagNode **nodes;
    DagNode *first;
    // Edges as lists of successors: only those that order the users of
    // each shared name (each writer after the previous writer and the users
    // since it, each other user after the last writer, or the users before
    // it through a joining node), so that they grow with the notes, not
    // with their pairs. A fresh graph's edges go from a lower to a higher
    // index; once nodes are grouped an edge may go back.
    int *remaining;      // unfinished hard predecessors of each node
    int *workRemaining;
    int *successors;     // hard successors of every node, by successorStart
    int *successorStart; // count + 1 offsets
    int *ready;          // queue of ready node indices
    int readyHead, readyTail;
    // Taking a node changes these: they keep apart from the fields the
    // threads only read.
    char padBefore[64];
    // Nodes not handed out yet in this consumption; a group counts until
    // its last members are taken.
    std::atomic<int> untaken;
    // Rises whenever a node becomes ready while the threads consume: a
    // thread waiting for work looks again only then.
    std::atomic<unsigned> opened;
    char padAfter[64];
    // Rises with each consumption; cursors and flags tagged with another
    // number are of an earlier one, so none needs clearing between periods.
    unsigned consumption;
    unsigned maxRootsAvailable;
    unsigned weight;
    // Groups are made groupThreads at a time, one per thread: groups g with
    // g % groupThreads == t belong to thread t, whose cache keeps their
    // instances period after period. Group g is the list node at
    // groupSlot[g] and holds members rangeStart[g] up to rangeStart[g + 1]
    // of groupMembers. The ranges of the groups of one making move between
    // periods with the measured time where those groups wait for the same
    // nodes and are waited for by the same (groupsMovable).
    int groupCount, groupThreads;
    int *groupSlot;
    int *rangeStart;
    uint8_t *groupsMovable;  // per making of groupThreads groups
    DagNode **groupMembers;
    int memberCount;
    // Time each member took (in clock ticks) since the ranges were last set.
    int64_t *memberCost;
    // Where each group stands in this consumption: its thread takes runs
    // from the front, the others take runs from the back once they have
    // nothing else, so the end of a period is shared out a few instances
    // at a time.
    struct GroupCursor *groupCursors;
    void *groupMemory;  // the cursors
    int periodsMeasured;
};
// One line per group, every field tagged with the consumption number.
struct GroupCursor {
    std::atomic<uint64_t> next;   // members taken from the front and back
    std::atomic<uint64_t> done;   // members performed
    std::atomic<unsigned> readyIn;  // the consumption in which it became ready
    char pad[44];
};

extern "C" {
void qlp_dag_alloc(QUAREL *q, Dag **dag);
void qlp_dag_add(QUAREL *q, Dag *dag, InstrSemantics *record, InstrumentInstance *ip);
void qlp_dag_build(QUAREL *q, Dag **dag, InstrumentInstance *first);
// Takes a ready node: the node and its index, or none and -1.
void qlp_dag_consume(Dag *dag, DagNode **node, int *index);
void qlp_dag_consume_update(Dag *dag, int index);
// qlp_dag_consume_update that hands the caller one node of no group that
// it makes ready, taken already, instead of queueing it: a chain of nodes
// stays on one thread, and the others are not woken for it. -1 for none.
int qlp_dag_consume_update_take(Dag *dag, int index);
// qlp_dag_consume for performance thread `thread`: a ready node of no
// group (groups go to threads through their cursors); a negative thread
// takes in queue order, groups whole.
void qlp_dag_consume_as(Dag *dag, int thread, DagNode **node, int *index);
// Between periods: every so many periods the groups' ranges of members are
// set anew so that each takes about the same time by what was measured.
void qlp_dag_balance(Dag *dag);
// Members of group `group` to perform in this consumption, or -1 when all
// are taken or the group is not ready: a run of `*taken` from the front for
// the group's thread, from the back for a helper, so that a helper meets
// the same few instances period after period and the owner's stay in its
// cache.
int qlp_dag_group_take(Dag *dag, int group, int *taken);
int qlp_dag_group_take_last(Dag *dag, int group, int *taken);
// `performed` members of group `group` are done; the last of them makes
// the nodes waiting for the group ready.
void qlp_dag_group_done(Dag *dag, int group, int performed);
// The ready group of this consumption with the most members left to take,
// other than thread `thread`'s own; -1 when there is none.
int qlp_dag_group_to_help(Dag *dag, int thread);
int qlp_dag_is_finished(Dag *dag);
void qlp_dag_dealloc(QUAREL *q, Dag **dag);
void qlp_dag_optimization(QUAREL *q, Dag *dag);
void qlp_dag_cache_fetch(QUAREL *q, Dag **dag, InstrumentInstance *first);
void qlp_dag_cache_print(QUAREL *q);
void qlp_dag_print(QUAREL *q, Dag *dag);
}
// The graph of the last fetch, ready for a new consumption, when no note
// has joined or left the active list since (counted as a fetch); else none.
// It spares the period the key, the search and a walk of the instances,
// whose memory the other threads are using.
Dag *qlp_dag_cache_same_as_last(QUAREL *q, InstrumentInstance *first);
// Whether the last fetch was of this active list (no note has joined or
// left it since); nothing is counted.
bool qlp_dag_cache_is_last(QUAREL *q, InstrumentInstance *first);
// Frees this engine's cached graphs (section ends keep them; reset and a
// full cache do not).
void qlp_dag_cache_clear(QUAREL *q);
// Relation of two records: 0 independent, 1 ordered, 2 only shared
// accumulations. The graph orders two instances exactly when a chain of
// ordered pairs leads from one to the other.
int qlp_relation(QUAREL *q, InstrSemantics *a, InstrSemantics *b);
// A node that only joins one set of users of a name to the next.
inline bool qlp_dag_is_join(const DagNode *n) { return n->kind == 0 && !n->record; }

// ---- per-engine state ----

struct DagCacheEntry;
namespace quarel {
struct ThreadOutput;

// Time for costs that are only compared with each other: the processor's
// counter where there is a cheap one.
inline uint64_t cost_clock()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
#endif
}
}  // namespace quarel

// Whether a period is handed to the threads or performed by the main
// thread alone in list order, as one thread performs it: handing out pays
// only when the period's work, shared out, saves more than the start and
// end of a parallel period cost. The periods' times are taken in windows
// of kWindow periods of one kind (alone, of every period while the active
// list is new, else of one in a few). A window alone measures the work; from
// it, the graph's spread and the cost of handing out, the time of the
// same periods handed out is foreseen. A window handed out is compared
// with the last window alone, in proportion to the instruments' weights
// of both active lists, which gives the cost of handing out; but only
// while the list is near the one measured alone: weights tell little of
// what different instruments cost, so a list that weighs far less, or
// periods that take far less than when the threads were taken up, are
// measured alone again at once, and a list grown far heavier is measured
// at the next check.
// Tests and benchmarks may fix the rule.
enum class HandOutRule {
    Measured,
    Always,  // every period to the threads
    Never,   // every period alone
};
struct HandOut {
    static constexpr int kWindow = 8;
    HandOutRule rule;
    bool alone;              // the periods run alone for now
    bool checking;           // a window alone amid periods handed out
    int warmup;              // handed-out periods left before they are measured
    int samples;             // periods measured in the window
    uint64_t took[kWindow];  // each period's time on the main thread
    unsigned weights[kWindow];  // and the weight of its active list
    bool newList;            // the active list changed in this period
    // Periods alone still timed one after the other; then those left
    // untimed before the next one timed.
    int timedInARow, untimed;
    // Of the graph of the active list: spread and weight.
    float spread;
    unsigned weight;
    // The last window alone: its middle time and the weight it had.
    double aloneTook;
    unsigned aloneWeight;
    // The last window handed out, likewise.
    double handedTook;
    unsigned handedWeight;
    // The first window handed out since the last window alone; below 0
    // until it is full.
    double handedFirst;
    // Ticks a handed-out period takes beyond its share of the work; below 0
    // while unknown.
    double cost;
    int windows;             // measured windows of the current run handed out
    int cooldown;            // windows alone before the threads are tried again
    double triedWith;        // the time alone of the work the last failed try had
    int cooldownLength;      // the next such wait, longer after each failed try
    int checkIn;             // windows handed out before the next one alone
    int checkInterval;
    uint64_t periodsAlone, periodsHandedOut;  // so far, whatever the rule
};
// Records by name, open-addressed and at most half full (engine memory).
struct RecordIndex {
    InstrSemantics **slots;
    int size, count;
};
constexpr int kFlaggedWorkers = 64;

struct ParallelState {
    InstrSemantics *instruments;  // definition order
    InstrSemantics *current;      // the record statements go to
    InstrSemantics *definition;   // first record of the definition being read
    InstrSemantics *udos;         // bodies of user-defined opcodes
    InstrSemantics *lastInstrument;  // the end of `instruments`, appended to
    // The first of `instruments` and the newest of `udos` by name: a call
    // or a weight finds its record without a walk of every record.
    RecordIndex instrumentNames, udoNames;
    InstrSemantics **recordsByNumber;  // by instrument number, filled when first missing
    // Numbers of the shared names the graph orders by, from 1; open-
    // addressed by text and at most half full (engine memory).
    const char **sharedNames;
    int *sharedNameIds;
    int sharedNameSlots, sharedNameCount;
    // Globals the statement being read takes as inputs, until its opcode
    // is known: a few opcodes write what they are given.
    NameSet *statementInputs;

    GlobalVarLock *locks;
    GlobalVarLock **lockArray;
    int lockCount;

    OpcodeWeight *weightBuckets[128];
    int weightsLoaded;
    int weightCount;

    DagCacheEntry *cacheBuckets[128];
    int cacheEntries;
    // The entry fetched last, and the active list it was fetched for: its
    // first instance and the counts of notes linked and unlinked by then.
    DagCacheEntry *lastEntry;
    InstrumentInstance *lastFirst;
    unsigned lastInsertions, lastRemovals;
    double graphSeconds;  // time spent building graphs

    // Set by the main thread around the threads' part of a period.
    std::atomic<int> inPeriod;
    // The main thread opens a period to the workers by making `period` odd
    // and closes it by making it even; a worker takes part only between
    // the two, marked in its own flag (workers past the flags are counted
    // in `workersInPeriod`), so one that comes late cannot hold the period
    // up nor touch the next one's graph.
    char padBefore[64];
    std::atomic<unsigned> period;
    // The period's graph, on the period's line: a worker that sees the
    // period open has it at hand.
    Dag *currentDag;
    char padPeriod[64];
    std::atomic<int> workersInPeriod;
    char padWorkers[64];
    struct WorkerFlag {
        // The period it is in (odd), or the one it has left (that one + 1).
        std::atomic<unsigned> period;
        char pad[124];  // no two flags on one line
    } workerFlags[kFlaggedWorkers];
    std::atomic<int> stopWorkers;
    std::atomic<int> sleepers;  // workers asleep on wakeCond
    pthread_mutex_t wakeMutex;
    pthread_cond_t wakeCond;
    // First fatal error of a period, from any thread; 0 none.
    std::atomic<int> fatalCode;
    // Output frames of each performance thread (main first), and their
    // memory; sized for `outputSamples` samples each.
    quarel::ThreadOutput *outputs;
    void *outputMemory;
    int outputCount, outputSamples;
    // Notes to turn off after the period (performance errors in it).
    QuarelSpinLock deferLock;
    InstrumentInstance **deferred;
    int deferredCount, deferredCapacity;
    HandOut handOut;
};

ParallelState *parallel_state(QUAREL *q);

namespace quarel {
// The performance chain cursor of the calling thread: a thread's own while
// it performs graph nodes, else the engine's currentPerfOpcode.
// A performance thread's own output frames during a parallel period: its
// instances add into them without a lock, and the frames are summed into
// spout after the period, or before an instance that runs alone.
struct alignas(64) ThreadOutput {
    MYFLT *frames;
    int active;
};
struct ThreadSlot {
    QUAREL *engine;
    OpcodeInstanceHeader *cursor;
    bool worker;
    ThreadOutput *output;  // none: instances write spout itself, locked
};
extern thread_local ThreadSlot *currentThreadSlot;
// Where an output opcode of the calling thread adds its frames, and the
// lock to hold while it does (none when the frames are the thread's own).
struct OutputFrames {
    MYFLT *spout;
    int *active;
    QuarelSpinLock *lock;
};
// During the threads' part of a parallel period.
inline bool in_parallel_period(QUAREL *q)
{
    auto *ps = static_cast<const ParallelState *>(q->parallelState);
    return ps && ps->inPeriod.load(std::memory_order_relaxed);
}
// The frames of the calling thread while it performs a parallel period.
[[gnu::noinline]] inline OutputFrames thread_output_frames(QUAREL *q)
{
    ThreadSlot *t = currentThreadSlot;
    if (t && t->engine == q && t->output)
        return {t->output->frames, &t->output->active, nullptr};
    return {q->spout, &q->spoutactive,
            q->engineOptions.numThreads > 1 ? &q->spoutBufferLock : nullptr};
}
inline OutputFrames output_frames(QUAREL *q)
{
    // Without worker threads no thread has frames of its own for `q`: the
    // thread-local slot, dear in a shared library, is not looked at.
    if (!q->workerThreads)
        return {q->spout, &q->spoutactive,
                q->engineOptions.numThreads > 1 ? &q->spoutBufferLock : nullptr};
    // Outside the threads' part of a period only the main thread performs.
    if (q->parallelState && !in_parallel_period(q))
        return {q->spout, &q->spoutactive, nullptr};
    return thread_output_frames(q);
}
inline OpcodeInstanceHeader *&perf_cursor(QUAREL *q)
{
    ThreadSlot *t = currentThreadSlot;
    return t && t->engine == q ? t->cursor : q->currentPerfOpcode;
}
// True on a worker thread of `q`'s performance.
inline bool on_worker_thread(QUAREL *q)
{
    ThreadSlot *t = currentThreadSlot;
    return t && t->engine == q && t->worker;
}
// Held around each message, and around a whole error report, while the
// threads of a parallel period run: the host's message routine is called
// from one thread at a time.
class ParallelMessageGuard {
public:
    explicit ParallelMessageGuard(QUAREL *q);
    ~ParallelMessageGuard();
    ParallelMessageGuard(const ParallelMessageGuard &) = delete;
    ParallelMessageGuard &operator=(const ParallelMessageGuard &) = delete;

private:
    bool held_;
};
// A note to turn off once every thread has finished the period.
void defer_turnoff(QUAREL *q, InstrumentInstance *ip);
}  // namespace quarel

extern "C" {
int nodePerf(QUAREL *q, int index);
uintptr_t kperfThread(void *engine);
}
// The threads' part of one parallel period (kperf); false when the period
// is to run in list order instead (the workers have ended, the list is too
// long for a graph, or the period's work is too small to hand out).
bool perform_period_parallel(QUAREL *q);
// Counts a period left to kperf, which runs it in list order; true when
// kperf is to time it and hand the time to period_alone_took.
bool alone_period_timed(QUAREL *q);
// A period left to kperf took `ticks` of quarel::cost_clock in list order;
// one handed out took them on the main thread (`measured`: it fetched no
// graph). Once a window is full they decide how the next periods run.
void period_alone_took(QUAREL *q, uint64_t ticks);
void period_handed_out_took(QUAREL *q, uint64_t ticks, bool measured);
// Ends the workers at the end of a parallel performance.
void end_parallel_performance(QUAREL *q);
// Lets workers started anew take part in periods.
void begin_parallel_performance(QUAREL *q);
