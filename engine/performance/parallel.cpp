// Parallel performance of a control period: the main thread and the
// workers take the instances of the period's dependency graph, and the
// workers' lives from their start at compile to their end.
#include "engine/performance/parallel.h"

#include "engine/core/engine.h"
#include "engine/performance/instance.h"
#include "engine/performance/kperf.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace quarel {
thread_local ThreadSlot *currentThreadSlot = nullptr;
}

namespace {

// Guards the workers' reading of performanceComplete, and their start
// lines, across engines.
std::mutex completionMutex;
std::mutex startLineMutex;

// Fatal jump value of an unwinding, for the main thread to raise again.
int jump_value_of_current_exception()
{
    try {
        throw;
    } catch (const quarel::FatalJump &j) {
        return j.value;
    } catch (const std::bad_alloc &) {
        return 252;  // memory exhaustion: the code -4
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

bool workers_running(ParallelState *ps, QUAREL *q)
{
    (void)ps;
    std::lock_guard<std::mutex> g(completionMutex);
    return q->workerThreads && q->performanceComplete == 0 && q->barrierStart;
}

void run_deferred(QUAREL *q, ParallelState *ps)
{
    for (int i = 0; i < ps->deferredCount; i++)
        if (ps->deferred[i]->actflg)
            xturnoff_now(q, ps->deferred[i]);
    ps->deferredCount = 0;
}

}  // namespace

ParallelState *parallel_state(QUAREL *q)
{
    if (!q->parallelState) {
        void *mem = mcalloc(q, sizeof(ParallelState));
        auto *ps = new (mem) ParallelState{};
        quarelSpinInit(&ps->deferLock);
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

bool in_parallel_period(QUAREL *q)
{
    return q->parallelState && parallel_state(q)->inPeriod.load(std::memory_order_relaxed);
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
    (void)index;
    ParallelState *ps = parallel_state(q);
    Dag *dag = ps->currentDag;
    quarel::ThreadSlot *slot = quarel::currentThreadSlot;
    int performed = 0;
    while (dag && !qlp_dag_is_finished(dag)) {
        DagNode *node;
        int update;
        qlp_dag_consume(dag, &node, &update);
        if (!node)
            break;
        try {
            if (node->kind == 0) {
                performed++;
                run_chain(slot, q, node->instance);
            } else if (node->kind == 1) {
                performed += node->count;
                for (int m = 0; m < node->count; m++)
                    run_chain(slot, q, node->members[m]->instance);
            } else if (node->kind == 2) {
                quarelDie(q, "%s", Str("Recursive DAGs not implemented"));
            } else {
                quarelDie(q, "%s", Str("Unknown DAG node type"));
            }
        } catch (...) {
            // Handed to the main thread, which ends the call once all
            // threads have met; the node counts as done so nobody waits.
            slot->cursor = nullptr;
            record_fatal(ps, jump_value_of_current_exception());
        }
        qlp_dag_consume_update(dag, update);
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
    quarel::ThreadSlot slot{q, nullptr, true};
    quarel::currentThreadSlot = &slot;
    ParallelState *ps = parallel_state(q);
    for (;;) {
        barrier_wait(static_cast<ParallelBarrier *>(q->barrierStart));
        {
            std::lock_guard<std::mutex> g(completionMutex);
            if (q->performanceComplete == 1)
                break;
        }
        nodePerf(q, index + 1);
        barrier_wait(static_cast<ParallelBarrier *>(q->barrierEnd));
    }
    (void)ps;
    quarel::currentThreadSlot = nullptr;
    std::free(self);
    return 0;
}

}  // extern "C"

bool perform_period_parallel(QUAREL *q)
{
    ParallelState *ps = parallel_state(q);
    InstrumentInstance *first = q->activeAnchor->nxtact;
    if (!workers_running(ps, q)) {
        // The workers have ended (the score's end was performed): the host
        // goes on in one thread.
        return false;
    }
    int count = 0;
    for (InstrumentInstance *ip = first; ip; ip = ip->nxtact)
        count++;
    // Beyond what a cache key and a byte table comfortably hold, the period
    // runs in list order on this thread.
    if (count > 32767) {
        return false;
    }
    Dag *dag = nullptr;
    qlp_dag_cache_fetch(q, &dag, first);
    ps->currentDag = dag;
    ps->inPeriod.store(1, std::memory_order_relaxed);
    barrier_wait(static_cast<ParallelBarrier *>(q->barrierStart));
    quarel::ThreadSlot slot{q, nullptr, false};
    quarel::currentThreadSlot = &slot;
    nodePerf(q, 0);
    quarel::currentThreadSlot = nullptr;
    barrier_wait(static_cast<ParallelBarrier *>(q->barrierEnd));
    ps->inPeriod.store(0, std::memory_order_relaxed);
    ps->currentDag = nullptr;
    run_deferred(q, ps);
    if (int v = ps->fatalCode.exchange(0))
        quarelLongJmp(q, v == 256 ? 0 : 256 - v);
    return true;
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
    // Releases the workers waiting for the next period; they see the flag.
    barrier_wait(static_cast<ParallelBarrier *>(q->barrierStart));
}
