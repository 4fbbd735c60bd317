// Parallel performance of a control period: the main thread and the
// workers take the instances of the period's dependency graph, and the
// workers' lives from their start at compile to their end.
#include "engine/performance/parallel.h"

#include "engine/core/engine.h"
#include "engine/performance/instance.h"
#include "engine/performance/kperf.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sched.h>
#include <cstring>
#include <mutex>
#include <new>

namespace quarel {
thread_local ThreadSlot *currentThreadSlot = nullptr;
}

namespace {

// Guards performanceComplete against the workers, and their start
// lines, across engines.
std::mutex completionMutex;
std::mutex startLineMutex;

// Memory exhaustion that no message has told of yet: the engine's
// allocator reports its failures before it jumps, a std::bad_alloc does not.
constexpr int kUnreportedMemory = 1000 + quarel::kMemoryJumpValue;

// Fatal jump value of an unwinding, for the main thread to raise again.
int jump_value_of_current_exception()
{
    try {
        throw;
    } catch (const quarel::FatalJump &j) {
        return j.value;
    } catch (const std::bad_alloc &) {
        return kUnreportedMemory;
    } catch (...) {
        return 255;  // as quarelDie
    }
}

void record_fatal(ParallelState *ps, int value)
{
    int none = 0;
    ps->fatalCode.compare_exchange_strong(none, value);
}

void run_chain(quarel::ThreadSlot *slot, QUAREL *q, InstrumentInstance *ip)
{
    // A note turned off earlier in the period, as in list order.
    if (!ip || !ip->actflg)
        return;
    slot->cursor = chain_head(ip);
    while (OpcodeInstanceHeader *op = slot->cursor->nextPerf) {
        slot->cursor = op;
        op->opadr(q, op);
    }
    slot->cursor = nullptr;
}

// Read on the host's thread, the only one that writes performanceComplete.
bool workers_running(QUAREL *q)
{
    return q->workerThreads && q->performanceComplete == 0 && q->barrierStart;
}

// Frames of every performance thread, each on its own cache lines; made
// once, on the main thread while the workers wait for a period.
constexpr size_t kLine = 64;

void prepare_outputs(QUAREL *q, ParallelState *ps)
{
    const int threads = q->engineOptions.numThreads;
    if (ps->outputs && ps->outputCount == threads && ps->outputSamples >= q->nspout)
        return;
    if (ps->outputMemory)
        mfree(q, ps->outputMemory);
    ps->outputs = nullptr;
    ps->outputMemory = nullptr;
    ps->outputCount = ps->outputSamples = 0;
    const size_t frameBytes =
        (static_cast<size_t>(q->nspout) * sizeof(MYFLT) + kLine - 1) / kLine * kLine;
    const size_t n = static_cast<size_t>(threads);
    void *mem = mcalloc(q, kLine + n * (sizeof(quarel::ThreadOutput) + frameBytes));
    auto base = (reinterpret_cast<uintptr_t>(mem) + kLine - 1) / kLine * kLine;
    auto *slots = reinterpret_cast<quarel::ThreadOutput *>(base);
    auto *frames = reinterpret_cast<unsigned char *>(slots + n);
    for (size_t i = 0; i < n; i++) {
        auto *own = reinterpret_cast<MYFLT *>(frames + i * frameBytes);
        new (slots + i) quarel::ThreadOutput{own, 0};
    }
    ps->outputMemory = mem;
    ps->outputs = slots;
    ps->outputCount = threads;
    ps->outputSamples = q->nspout;
}

quarel::ThreadOutput *output_of(ParallelState *ps, int thread)
{
    if (!ps->outputs || thread < 0 || thread >= ps->outputCount)
        return nullptr;
    return ps->outputs + thread;
}

// A thread's frames added into spout, which then holds them.
void flush_output(QUAREL *q, quarel::ThreadOutput *o)
{
    if (!o || !o->active)
        return;
    o->active = 0;
    const int n = q->nspout;
    MYFLT *spout = q->spout;
    const MYFLT *src = o->frames;
    if (q->spoutactive) {
        for (int i = 0; i < n; i++)
            spout[i] += src[i];
    } else {
        std::memcpy(spout, src, sizeof(MYFLT) * static_cast<size_t>(n));
        q->spoutactive = 1;
    }
}

// The threads' frames summed into spout, which then holds every instance
// performed so far in the period.
void flush_outputs(QUAREL *q, ParallelState *ps)
{
    for (int t = 0; t < ps->outputCount; t++)
        flush_output(q, output_of(ps, t));
}

// An instance that runs alone sees, and writes, spout itself: what the
// threads have added so far goes there first.
void run_alone(quarel::ThreadSlot *slot, QUAREL *q, ParallelState *ps, InstrumentInstance *ip)
{
    struct Restore {
        quarel::ThreadSlot *slot;
        quarel::ThreadOutput *own;
        ~Restore() { slot->output = own; }
    } restore{slot, slot->output};
    if (slot->output) {
        flush_outputs(q, ps);
        slot->output = nullptr;
    }
    run_chain(slot, q, ip);
}

void run_deferred(QUAREL *q, ParallelState *ps)
{
    for (int i = 0; i < ps->deferredCount; i++)
        if (ps->deferred[i]->actflg)
            xturnoff_now(q, ps->deferred[i]);
    ps->deferredCount = 0;
}

using quarel::cost_clock;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits spin: a period is short, and a thread that slept would come back
// late. After a short while the spinning thread offers its core to any
// other thread that is ready to run there (on a busy machine that may be
// the very thread it waits for); a worker sleeps only when no period comes
// for a longer while (the host busy elsewhere, no notes).
constexpr auto kSpinFor = std::chrono::microseconds(20);
constexpr auto kYieldFor = std::chrono::microseconds(2000);

template <class Done>
bool spin_until(Done &&done, bool mayGiveUp)
{
    const auto start = std::chrono::steady_clock::now();
    bool yielding = false;
    for (unsigned i = 1;; i++) {
        if (done())
            return true;
        if (yielding)
            sched_yield();
        else
            cpu_relax();
        if (yielding || (i & 63) == 0) {
            auto waited = std::chrono::steady_clock::now() - start;
            if (mayGiveUp && waited > kYieldFor)
                return false;
            yielding = waited > kSpinFor;
        }
    }
}

// A worker waits for the period counter to leave `seen`, or for its end.
void wait_for_period(ParallelState *ps, unsigned seen)
{
    auto moved = [&] {
        return ps->period.load(std::memory_order_acquire) != seen ||
               ps->stopWorkers.load(std::memory_order_acquire) != 0;
    };
    if (spin_until(moved, true))
        return;
    pthread_mutex_lock(&ps->wakeMutex);
    ps->sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (!moved())
        pthread_cond_wait(&ps->wakeCond, &ps->wakeMutex);
    ps->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    pthread_mutex_unlock(&ps->wakeMutex);
}

void wake_workers(ParallelState *ps, bool always)
{
    if (!always && ps->sleepers.load(std::memory_order_seq_cst) == 0)
        return;
    pthread_mutex_lock(&ps->wakeMutex);
    pthread_cond_broadcast(&ps->wakeCond);
    pthread_mutex_unlock(&ps->wakeMutex);
}

// Performs with nodePerf as thread `index` until every node of the graph
// is handed out, looking for work again whenever a node becomes ready.
void perform_until_handed_out(QUAREL *q, Dag *dag, int index);

// Handed-out periods left unmeasured when the threads are taken up again:
// workers that slept meanwhile take a while to come back.
constexpr int kWarmup = 4;
// Windows alone before the threads are tried again after a try that did
// not pay; doubled after each such try in a row, up to the last.
constexpr int kFirstCooldown = 4;
constexpr int kLastCooldown = 1024;
// Work that has grown past this many times what the last try had is tried
// at once.
constexpr double kGrownAbove = 2;
// Windows handed out between two windows alone that check a saving that
// is not clear; doubled while the checks find it, up to the last.
constexpr int kFirstCheck = 8;
constexpr int kLastCheck = 512;
// The threads are taken up when they are foreseen to take at most this
// share of the time alone, and kept while they take less than the next
// share of it (a margin against the noise of a shared machine); below the
// last share the saving is clear and needs no check.
constexpr double kTakeUpBelow = 0.7;
constexpr double kKeepBelow = 0.85;
constexpr double kClearlyBelow = 0.5;

// A list that weighs this many times less or more than the one measured
// alone is another piece of music: the weights that relate the two tell
// little of what their instruments cost (a light voice and a heavy one may
// weigh the same). Periods handed out that take this many times less or
// more than the first window after the threads were taken up tell the
// same of a list whose weight stayed; they are noisier than weights, hence
// the wider bound.
constexpr double kWeightMovedBeyond = 2;
constexpr double kTimeMovedBeyond = 4;

// Whether `now` lies `beyond` times below (less) or above (more) `then`;
// nothing is known of a `then` of 0 or below.
bool fell(double now, double then, double beyond) { return then > 0 && now * beyond <= then; }
bool rose(double now, double then, double beyond) { return then > 0 && now >= beyond * then; }

// Adds a period's time and its list's weight to the window; once the
// window is full, its middle time and the weight of that period (the
// window emptied).
bool window_filled(HandOut &h, uint64_t ticks, double &middle, unsigned &weight)
{
    constexpr int n = HandOut::kWindow;
    h.took[h.samples] = ticks;
    h.weights[h.samples] = h.weight;
    if (++h.samples < n)
        return false;
    h.samples = 0;
    int order[n];
    for (int i = 0; i < n; i++)
        order[i] = i;
    std::nth_element(order, order + n / 2, order + n,
                     [&](int a, int b) { return h.took[a] < h.took[b]; });
    middle = static_cast<double>(h.took[order[n / 2]]);
    weight = h.weights[order[n / 2]];
    return true;
}

// Threads the period's graph can keep busy.
double usable_threads(QUAREL *q, const HandOut &h)
{
    return std::clamp(static_cast<double>(h.spread), 1.0,
                      static_cast<double>(q->engineOptions.numThreads));
}

// A window's time for an active list of weight `from`, for one of `to`.
double scaled(double took, unsigned from, unsigned to)
{
    return from && to ? took * to / from : took;
}

// The time of a window of `work` alone when handed out.
double foreseen_handed_out(QUAREL *q, const HandOut &h, double work)
{
    return (h.cost < 0 ? 0 : h.cost) + work / usable_threads(q, h);
}

void take_up_threads(HandOut &h)
{
    h.alone = false;
    h.warmup = kWarmup;
    h.handedFirst = -1;
}

// Once the active list has stayed for two windows, one period alone in
// this many is timed: reading the clock twice costs a light period more
// than the rule may. A list that changes (the notes that make a heavy
// burst, or end it) is timed period by period again at once.
constexpr int kTimedOneIn = 8;

void time_every_period(HandOut &h, int periods)
{
    h.timedInARow = periods;
    h.untimed = 0;
}

// A window alone, from the next period on, amid periods handed out.
void check_alone(HandOut &h)
{
    h.alone = true;
    h.checking = true;
    h.samples = 0;
    time_every_period(h, HandOut::kWindow);
}

}  // namespace

ParallelState *parallel_state(QUAREL *q)
{
    if (!q->parallelState) {
        void *mem = mcalloc(q, sizeof(ParallelState));
        auto *ps = new (mem) ParallelState{};
        // The first window alone measures the work.
        HandOut &h = ps->handOut;
        h.alone = true;
        h.cost = -1;
        h.handedFirst = -1;
        time_every_period(h, 2 * HandOut::kWindow);
        h.cooldownLength = kFirstCooldown;
        h.checkInterval = kFirstCheck;
        quarelSpinInit(&ps->deferLock);
        pthread_mutex_init(&ps->wakeMutex, nullptr);
        pthread_cond_init(&ps->wakeCond, nullptr);
        q->parallelState = ps;
    }
    return static_cast<ParallelState *>(q->parallelState);
}

namespace quarel {

namespace {
std::recursive_mutex messageMutex;
}

ParallelMessageGuard::ParallelMessageGuard(QUAREL *q) : held_(q && in_parallel_period(q))
{
    if (held_)
        messageMutex.lock();
}

ParallelMessageGuard::~ParallelMessageGuard()
{
    if (held_)
        messageMutex.unlock();
}

// The error path of a period must not change the active list under the
// other threads: its notes end after the period, in the order met.
void defer_turnoff(QUAREL *q, InstrumentInstance *ip)
{
    ParallelState *ps = parallel_state(q);
    quarelSpinLock(&ps->deferLock);
    if (ps->deferredCount == ps->deferredCapacity) {
        int cap = ps->deferredCapacity ? ps->deferredCapacity * 2 : 16;
        auto *grown = static_cast<InstrumentInstance **>(
            std::realloc(ps->deferred, sizeof(InstrumentInstance *) * static_cast<size_t>(cap)));
        if (!grown) {
            quarelSpinUnLock(&ps->deferLock);
            return;  // the note goes on; its chain is already cut for this period
        }
        ps->deferred = grown;
        ps->deferredCapacity = cap;
    }
    ps->deferred[ps->deferredCount++] = ip;
    quarelSpinUnLock(&ps->deferLock);
}

}  // namespace quarel

extern "C" {

int nodePerf(QUAREL *q, int index)
{
    ParallelState *ps = parallel_state(q);
    Dag *dag = ps->currentDag;
    if (!dag)
        return 0;
    quarel::ThreadSlot *slot = quarel::currentThreadSlot;
    int performed = 0;
    // Members of a group, taken in runs; each member is charged its share
    // of its run's time, read once per run.
    auto run_group = [&](int g, bool helping) {
        DagNode *group = dag->nodes[dag->groupSlot[g]];
        int64_t *cost = dag->memberCost + dag->rangeStart[g];
        unsigned ran = 0;
        uint64_t last = cost_clock();
        for (int m, n; (m = helping ? qlp_dag_group_take_last(dag, g, &n)
                                    : qlp_dag_group_take(dag, g, &n)) >= 0;) {
            // A member that fails ends its run: the rest is skipped.
            ran += static_cast<unsigned>(n);
            try {
                for (int k = 0; k < n; k++)
                    run_chain(slot, q, group->members[m + k]->instance);
            } catch (...) {
                slot->cursor = nullptr;
                record_fatal(ps, jump_value_of_current_exception());
            }
            // A thread moved to a core whose counter lags counts nothing.
            const uint64_t now = cost_clock();
            const auto each =
                now > last ? static_cast<int64_t>((now - last) / static_cast<uint64_t>(n)) : 0;
            last = now;
            for (int k = 0; k < n; k++)
                cost[m + k] += each;
            qlp_dag_group_done(dag, g, n);
        }
        return ran;
    };
    // This thread's own groups that are ready; then ready nodes of no
    // group, and what is left of the others' groups, until nothing can be
    // taken.
    const int T = dag->groupThreads;
    for (;;) {
        if (dag->groupCount > 0 && index >= 0)
            for (int g = index % T; g < dag->groupCount; g += T)
                performed += static_cast<int>(run_group(g, false));
        // A node that the last one made ready comes straight to this thread.
        for (int next = -1; next >= 0 || !qlp_dag_is_finished(dag);) {
            DagNode *node;
            int update = next;
            if (update >= 0)
                node = dag->nodes[update];
            else
                qlp_dag_consume_as(dag, index, &node, &update);
            if (!node)
                break;
            try {
                performed++;
                if (node->kind == 2)
                    quarelDie(q, "%s", Str("Recursive DAGs not implemented"));
                else if (node->kind != 0)
                    quarelDie(q, "%s", Str("Unknown DAG node type"));
                if (node->record && node->record->exclusive)
                    run_alone(slot, q, ps, node->instance);
                else
                    run_chain(slot, q, node->instance);
            } catch (...) {
                // Handed to the main thread, which ends the call once all
                // threads have met.
                slot->cursor = nullptr;
                record_fatal(ps, jump_value_of_current_exception());
            }
            next = qlp_dag_consume_update_take(dag, update);
        }
        const int g = qlp_dag_group_to_help(dag, index);
        if (g < 0)
            break;
        performed += static_cast<int>(run_group(g, true));
    }
    return performed;
}

uintptr_t kperfThread(void *engine)
{
    auto *q = static_cast<QUAREL *>(engine);
    barrier_wait(static_cast<ParallelBarrier *>(q->barrierEnd));
    void *self = quarelGetCurrentThreadId();
    int index = getThreadIndex(q, self);
    {
        std::lock_guard<std::mutex> g(startLineMutex);
        quarelMessage(q, "Multithread performance: insno: %3d  thread %d of %d starting.\n", -1,
                      index, q->engineOptions.numThreads);
        // A worker cannot end the compile from its own thread, and leaving
        // would strand the others at the barriers: it reports and goes on.
        if (index < 0)
            quarelErrorMsg(q, "%s", Str("Bad ThreadId"));
    }
    // Meets the compile driver once more, so no start line is printed
    // while the compile goes on.
    barrier_wait(static_cast<ParallelBarrier *>(q->barrierEnd));
    quarel::ThreadSlot slot{q, nullptr, true, nullptr};
    quarel::currentThreadSlot = &slot;
    ParallelState *ps = parallel_state(q);
    // A flag of its own, on its own line, marks the periods it is in.
    std::atomic<unsigned> *flag =
        index >= 0 && index < kFlaggedWorkers ? &ps->workerFlags[index].period : nullptr;
    unsigned seen = ps->period.load(std::memory_order_acquire);
    for (;;) {
        wait_for_period(ps, seen);
        if (ps->stopWorkers.load(std::memory_order_acquire))
            break;
        const unsigned open = ps->period.load(std::memory_order_acquire);
        if (open == seen)
            continue;
        seen = open;
        if (!(open & 1u))
            continue;  // a period opened and closed meanwhile
        // In the period before looking again whether it is still open; the
        // main thread closes it before looking at the flags.
        if (flag)
            flag->store(open, std::memory_order_seq_cst);
        else
            ps->workersInPeriod.fetch_add(1, std::memory_order_seq_cst);
        if (ps->period.load(std::memory_order_seq_cst) == open) {
            // What the period's first take reads, asked for at once.
            if (Dag *d = ps->currentDag)
                __builtin_prefetch(&d->groupCursors);
            // A thread not on the list has no frames of its own.
            slot.output = index >= 0 ? output_of(ps, index + 1) : nullptr;
            // Until every node is handed out: what waits for nodes still
            // running becomes ready while they end.
            if (Dag *d = ps->currentDag)
                perform_until_handed_out(q, d, index + 1);
            slot.output = nullptr;
        }
        // Its frames are final for the period once this is seen.
        if (flag)
            flag->store(open + 1, std::memory_order_release);
        else
            ps->workersInPeriod.fetch_sub(1, std::memory_order_release);
    }
    quarel::currentThreadSlot = nullptr;
    std::free(self);
    return 0;
}

}  // extern "C"

namespace {

void perform_until_handed_out(QUAREL *q, Dag *dag, int index)
{
    unsigned seen = dag->opened.load(std::memory_order_acquire);
    nodePerf(q, index);
    spin_until(
        [&] {
            if (qlp_dag_is_finished(dag))
                return true;
            const unsigned now = dag->opened.load(std::memory_order_acquire);
            if (now != seen) {
                seen = now;
                nodePerf(q, index);
            }
            return false;
        },
        false);
}

}  // namespace

bool perform_period_parallel(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    InstrumentInstance *first = q->activeAnchor->nxtact;
    if (!workers_running(q)) {
        // The workers have ended (the score's end was performed): the host
        // goes on in one thread.
        return false;
    }
    HandOut &h = ps->handOut;
    const bool alone =
        h.rule == HandOutRule::Never || (h.rule == HandOutRule::Measured && h.alone);
    // The clock is read for a period alone only when kperf times it.
    const uint64_t started = alone ? 0 : cost_clock();
    // A period alone needs no graph, but each new active list still gets
    // one: its instruments' records are looked up as in a period handed
    // out, the threads find it ready, and its spread and weight are known.
    Dag *dag = alone ? nullptr : qlp_dag_cache_same_as_last(q, first);
    const bool fetched = !dag && !(alone && qlp_dag_cache_is_last(q, first));
    h.newList = fetched;
    if (fetched) {
        int count = 0;
        for (InstrumentInstance *ip = first; ip; ip = ip->nxtact)
            count++;
        // Beyond what a cache key and a group's cursor can count (16 bits),
        // the period runs in list order on this thread.
        if (count > 32767)
            return false;
        qlp_dag_cache_fetch(q, &dag, first);
        h.spread = dag->spread;
        h.weight = dag->weight;
    }
    if (alone)
        return false;
    prepare_outputs(q, ps);
    ps->currentDag = dag;
    ps->inPeriod.store(1, std::memory_order_relaxed);
    // Only this thread writes the counter.
    const unsigned open = ps->period.load(std::memory_order_relaxed) + 1;
    ps->period.store(open, std::memory_order_seq_cst);
    wake_workers(ps, false);
    quarel::ThreadSlot slot{q, nullptr, false, output_of(ps, 0)};
    quarel::currentThreadSlot = &slot;
    // This thread stays until the graph is done, taking what becomes ready:
    // the graph is done when every node is handed out (members are only
    // ever taken) and no thread is in the period with work in hand.
    nodePerf(q, 0);
    // With groups alone (nothing runs alone), the frames of threads that
    // are through are summed while the others finish; what this thread
    // adds after its own are summed goes in with the rest at the end.
    const int flagged = std::min(q->engineOptions.numThreads - 1, kFlaggedWorkers);
    const bool sumEarly = dag->count == dag->groupCount;
    uint64_t summed = 0;
    if (sumEarly)
        flush_output(q, output_of(ps, 0));
    perform_until_handed_out(q, dag, 0);
    spin_until(
        [&] {
            bool through = ps->workersInPeriod.load(std::memory_order_acquire) == 0;
            for (int w = 0; w < flagged; w++) {
                const unsigned at = ps->workerFlags[w].period.load(std::memory_order_acquire);
                if (at == open)
                    through = false;
                else if (sumEarly && at == open + 1 && !(summed >> w & 1)) {
                    flush_output(q, output_of(ps, w + 1));
                    summed |= uint64_t{1} << w;
                }
            }
            return through;
        },
        false);
    quarel::currentThreadSlot = nullptr;
    ps->period.store(open + 1, std::memory_order_seq_cst);
    spin_until(
        [&] {
            for (int w = 0; w < flagged; w++)
                if (ps->workerFlags[w].period.load(std::memory_order_seq_cst) == open)
                    return false;
            return ps->workersInPeriod.load(std::memory_order_seq_cst) == 0;
        },
        false);
    ps->inPeriod.store(0, std::memory_order_relaxed);
    ps->currentDag = nullptr;
    qlp_dag_balance(dag);
    flush_outputs(q, ps);
    run_deferred(q, ps);
    period_handed_out_took(q, cost_clock() - started, !fetched);
    if (int v = ps->fatalCode.exchange(0)) {
        // An allocation failure that ends the call says so.
        if (v == kUnreportedMemory) {
            quarel::report_memory_failure(q, nullptr);
            v = quarel::kMemoryJumpValue;
        }
        quarelLongJmp(q, v == 256 ? 0 : 256 - v);
    }
    return true;
}

void period_handed_out_took(QUAREL *q, uint64_t ticks, bool measured)
{
    HandOut &h = parallel_state(q)->handOut;
    h.periodsHandedOut++;
    if (h.rule != HandOutRule::Measured)
        return;
    if (!measured) {
        // The active list has changed: one that weighs far less than the
        // one measured alone is measured alone at once.
        if (fell(h.weight, h.aloneWeight, kWeightMovedBeyond))
            check_alone(h);
        return;
    }
    if (h.warmup > 0) {
        h.warmup--;
        return;
    }
    double took;
    unsigned weight;
    if (!window_filled(h, ticks, took, weight))
        return;
    h.handedTook = took;
    h.handedWeight = weight;
    if (h.handedFirst < 0)
        h.handedFirst = took;
    // A list far lighter, or periods far shorter, than the window alone
    // was timed with (it may have ended in the notes of the list before):
    // timed alone now.
    if (fell(weight, h.aloneWeight, kWeightMovedBeyond) ||
        fell(took, h.handedFirst, kTimeMovedBeyond)) {
        check_alone(h);
        return;
    }
    // Nothing measured alone stands for a list grown far heavier, nor
    // tells what handing it out costs: it is measured at the next check.
    if (rose(weight, h.aloneWeight, kWeightMovedBeyond) ||
        rose(took, h.handedFirst, kTimeMovedBeyond)) {
        if (--h.checkIn <= 0)
            check_alone(h);
        return;
    }
    const double alone = scaled(h.aloneTook, h.aloneWeight, weight);
    const double cost = std::max(0.0, took - alone / usable_threads(q, h));
    // The first window of a run stands for itself.
    h.cost = h.windows == 0 || h.cost < 0 ? cost : (h.cost + cost) / 2;
    h.windows++;
    if (took >= kKeepBelow * alone) {
        // Alone, for longer each time a try fails at once, unless the work
        // grows meanwhile.
        h.alone = true;
        h.triedWith = h.aloneTook;
        if (h.windows <= 1) {
            h.cooldown = h.cooldownLength;
            h.cooldownLength = std::min(2 * h.cooldownLength, kLastCooldown);
        } else {
            h.cooldown = h.cooldownLength = kFirstCooldown;
        }
        h.checkInterval = kFirstCheck;
        return;
    }
    if (took > kClearlyBelow * alone && --h.checkIn <= 0)
        check_alone(h);
}

bool alone_period_timed(QUAREL *q)
{
    HandOut &h = parallel_state(q)->handOut;
    h.periodsAlone++;
    if (h.rule != HandOutRule::Measured || !h.alone)
        return false;
    if (h.newList)
        time_every_period(h, 2 * HandOut::kWindow);
    if (h.timedInARow > 0) {
        h.timedInARow--;
        return true;
    }
    if (h.untimed > 0) {
        h.untimed--;
        return false;
    }
    h.untimed = kTimedOneIn - 1;
    return true;
}

void period_alone_took(QUAREL *q, uint64_t ticks)
{
    HandOut &h = parallel_state(q)->handOut;
    if (h.rule != HandOutRule::Measured || !h.alone)
        return;
    double work;
    unsigned weight;
    if (!window_filled(h, ticks, work, weight))
        return;
    h.aloneTook = work;
    h.aloneWeight = weight;
    if (h.checking) {
        h.checking = false;
        // The last window handed out, if its list was near this one; else
        // what handing this one out is foreseen to take.
        const bool near = h.handedWeight > 0 &&
                          !fell(weight, h.handedWeight, kWeightMovedBeyond) &&
                          !rose(weight, h.handedWeight, kWeightMovedBeyond);
        if (near ? scaled(h.handedTook, h.handedWeight, weight) < kKeepBelow * work
                 : foreseen_handed_out(q, h, work) < kTakeUpBelow * work) {
            // Still a saving: the next check comes later.
            h.checkInterval = std::min(2 * h.checkInterval, kLastCheck);
            h.checkIn = h.checkInterval;
            take_up_threads(h);
        } else {
            h.cooldown = h.cooldownLength = kFirstCooldown;
            h.checkInterval = kFirstCheck;
            h.triedWith = work;
        }
        return;
    }
    if (h.cooldown > 0 && work < kGrownAbove * h.triedWith) {
        h.cooldown--;
        return;
    }
    h.cooldown = 0;
    if (foreseen_handed_out(q, h, work) < kTakeUpBelow * work) {
        h.windows = 0;
        h.checkIn = h.checkInterval;
        take_up_threads(h);
        return;
    }
    // An estimate made long ago is put to the test again now and then.
    if (h.cost > 0)
        h.cost -= h.cost / 16;
}

void end_parallel_performance(QUAREL *q)
{
    if (!q->workerThreads || !q->barrierStart)
        return;
    {
        std::lock_guard<std::mutex> g(completionMutex);
        if (q->performanceComplete == 1)
            return;
        q->performanceComplete = 1;
    }
    // Wakes the workers waiting for the next period; they see the flag.
    ParallelState *ps = parallel_state(q);
    ps->stopWorkers.store(1, std::memory_order_seq_cst);
    wake_workers(ps, true);
}

void begin_parallel_performance(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    ps->stopWorkers.store(0, std::memory_order_seq_cst);
    ps->lastEntry = nullptr;  // the counts it was fetched by are another performance's
}
