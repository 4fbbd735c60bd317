// The control-period loop and the perform calls through which a host drives
// it.
#include "engine/performance/kperf.h"

#include "engine/core/compile.h"
#include "engine/core/engine.h"
#include "engine/performance/parallel.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <pthread.h>

namespace {

// Runs one instance's performance chain. A performance error moves
// currentPerfOpcode to the chain's end, which ends the walk.
inline void perform_instance(QUAREL *q, InstrumentInstance *ip)
{
    q->currentPerfOpcode = chain_head(ip);
    while (OpcodeInstanceHeader *op = q->currentPerfOpcode->nextPerf) {
        q->currentPerfOpcode = op;
        op->opadr(q, op);
    }
}

// Where the walk goes on when notes left the active list while `ip` ran:
// `next` if it is still there, else the successor of `ip` or of `prev`, the
// instance before it, whichever is still on the list.
InstrumentInstance *resume_after(QUAREL *q, InstrumentInstance *ip, InstrumentInstance *prev,
                                 InstrumentInstance *next)
{
    if (!next || on_active_list(q, next))
        return next;
    if (on_active_list(q, ip))
        return ip->nxtact;
    if (!prev)
        prev = q->activeAnchor;
    if (prev && (prev == q->activeAnchor || on_active_list(q, prev)))
        return prev->nxtact;
    return nullptr;  // no position left to go on from in this period
}

// Past this many bytes of instances a period brings most of them from
// beyond a core's second-level cache (512 KB on the development machine).
// With periods of kPrefetchFrom samples and more the bank then waits on the
// memory's latency: the hardware does not follow the jumps between an
// instance's record, locals and opcode blocks far enough ahead, so the
// walk prefetches the instance after the next one while one performs
// (+10 % at ksmps 32, +25 % at 64 for 10,000 voices). Shorter periods are
// bound by its bandwidth instead, which prefetches do not raise: there,
// and below the size, they only cost.
constexpr size_t kPrefetchAbove = size_t{1} << 20;
constexpr int kPrefetchFrom = 32;

constexpr size_t kCacheLine = 64;

inline void prefetch_instance(const InstrumentInstance *ip)
{
    const char *c = reinterpret_cast<const char *>(ip);
    for (size_t at = 0; at < ip->blockBytes; at += kCacheLine)
        __builtin_prefetch(c + at);
}

// Performs the active instances from `ip` up to, not including, `end`. The
// successor is taken before an instance runs, so an instance may end
// itself; only a note leaving the list can leave that successor stale, and
// the count of removals spares every other instance the look at its
// neighbours. A walk that counts (`Count`: the whole list, one thread) also
// sums the bytes of the instances it performs, which decides whether the
// walks after it prefetch (`Prefetch`).
template <bool Count, bool Prefetch>
void perform_instances(QUAREL *q, PerformanceState *ps, InstrumentInstance *ip,
                       InstrumentInstance *end)
{
    struct NoCurrentOpcode {
        QUAREL *q;
        ~NoCurrentOpcode() { q->currentPerfOpcode = nullptr; }
    } clear{q};
    unsigned removals = ps->activeRemovals;
    size_t bytes = 0;
    while (ip && ip != end) {
        InstrumentInstance *next = ip->nxtact, *prev = ip->prvact;
        if constexpr (Count)
            bytes += ip->blockBytes;
        if constexpr (Prefetch) {
            if (next && next->nxtact)
                prefetch_instance(next->nxtact);
        }
        perform_instance(q, ip);
        if (ps->activeRemovals != removals) [[unlikely]] {
            removals = ps->activeRemovals;
            next = resume_after(q, ip, prev, next);
        }
        ip = next;
    }
    if constexpr (Count)
        ps->activeBytes = bytes;
}

// The whole active list on one thread. Its bytes are counted every
// kCountEvery periods, often enough to follow a bank that grows or shrinks.
constexpr unsigned kCountEvery = 16;

void perform_active_list(QUAREL *q, PerformanceState *ps, InstrumentInstance *first)
{
    const bool count = ps->activeWalks++ % kCountEvery == 0;
    if (ps->activeBytes > kPrefetchAbove && q->ksmps >= kPrefetchFrom) {
        if (count)
            perform_instances<true, true>(q, ps, first, nullptr);
        else
            perform_instances<false, true>(q, ps, first, nullptr);
    } else if (count) {
        perform_instances<true, false>(q, ps, first, nullptr);
    } else {
        perform_instances<false, false>(q, ps, first, nullptr);
    }
}

bool performance_started(QUAREL *q, const char *entry)
{
    auto *ps = static_cast<PerformanceState *>(q->performanceState);
    if ((q->engineState & QL_STATE_CLEANUP) && ps && ps->musmon)
        return true;
    quarelErrorMsg(q, Str("%s: no performance has been started"), entry);
    return false;
}

// A perform call: fatal errors end it with their code after its own
// early-return message.
template <class F>
int perform_call(QUAREL *q, const char *entry, const char *earlyReturn, F &&body)
{
    return quarel::apiGuard(q, [&]() -> int {
        if (!performance_started(q, entry))
            return QUAREL_ERROR;
        try {
            return body(performance_state(q));
        } catch (const quarel::FatalJump &) {
            quarelMessage(q, "%s", Str(earlyReturn));
            throw;
        } catch (const std::bad_alloc &) {
            quarel::report_memory_failure(q, nullptr);
            quarelMessage(q, "%s", Str(earlyReturn));
            throw quarel::FatalJump{quarel::kMemoryJumpValue};
        }
    });
}

// The host's yield, every yieldPeriod + 1 periods; a 0 from it ends the
// perform call with -1.
inline void yield_when_due(QUAREL *q, PerformanceState *ps)
{
    if (--ps->yieldCountdown < 0) {
        ps->yieldCountdown = ps->yieldPeriod;
        if (quarel::foreignCall(q, [&] { return quarelYield(q); }) == 0)
            quarelLongJmp(q, 1);
    }
}

inline bool stop_requested(const QUAREL *q) { return (q->performStopRequested & 0xff) != 0; }

}  // namespace

extern "C" {

int kperf(QUAREL *q)
{
    q->globalKcounter += 1;
    q->kcounter = q->globalKcounter;
    q->currentTimeSamples += q->ksmps;
    q->currentBeat += q->beatIncrement;
    PerformanceState *ps = performance_state(q);
    if (q->advanceCount != 0) {
        q->advanceCount--;
        // A skip may last for hours of real time: the host keeps its
        // yields, and with them its means to stop the run.
        yield_when_due(q, ps);
        return 1;
    }
    if (q->initOnly)
        return 1;

    yield_when_due(q, ps);
    if (q->options->soundInput && q->spinTransfer)
        q->spinTransfer(q);
    q->spoutactive = 0;
    InstrumentInstance *anchor = q->activeAnchor;
    if (anchor && anchor->nxtact) {
        if (!q->workerThreads) {
            perform_active_list(q, ps, anchor->nxtact);
        } else if (!perform_period_parallel(q)) {
            if (alone_period_timed(q)) {
                const uint64_t started = quarel::cost_clock();
                perform_active_list(q, ps, anchor->nxtact);
                period_alone_took(q, quarel::cost_clock() - started);
            } else {
                perform_active_list(q, ps, anchor->nxtact);
            }
        }
    }
    if (!q->spoutactive && q->spout && q->nspout > 0)
        std::memset(q->spout, 0, sizeof(MYFLT) * static_cast<size_t>(q->nspout));
    if (q->spoutTransfer)
        q->spoutTransfer(q);
    return 0;
}

// Workers started at compile are joined and their handles and the two
// barriers freed; the nodes themselves are engine memory.
void stop_worker_threads(QUAREL *q)
{
    // Workers waiting for a period are released first, or the joins hang.
    end_parallel_performance(q);
    // Set under the workers' lock when they run; written here only when no
    // worker reads it.
    if (q->performanceComplete != 1)
        q->performanceComplete = 1;
    for (WorkerThreadNode *w = q->workerThreads; w; w = w->next) {
        if (w->threadId) {
            quarelJoinThread(w->threadId);
            std::free(w->threadId);
            w->threadId = nullptr;
        }
    }
    q->workerThreads = nullptr;
    if (q->parallelState) {
        ParallelState *ps = parallel_state(q);
        std::free(ps->deferred);
        ps->deferred = nullptr;
        ps->deferredCount = ps->deferredCapacity = 0;
    }
    for (void **barrier : {&q->barrierStart, &q->barrierEnd}) {
        if (*barrier && barrier_destroy(static_cast<ParallelBarrier *>(*barrier)) == 0)
            *barrier = nullptr;  // engine memory, freed at reset
    }
}

int getThreadIndex(QUAREL *q, void *threadId)
{
    if (!threadId)
        return -1;
    int index = 0;
    for (WorkerThreadNode *w = q->workerThreads; w; w = w->next, index++) {
        if (w->threadId && pthread_equal(*static_cast<pthread_t *>(w->threadId),
                                         *static_cast<pthread_t *>(threadId)))
            return index;
    }
    return -1;
}

QL_API int quarelPerformKsmps(QUAREL *q)
{
    return perform_call(q, "quarelPerformKsmps", "Early return from quarelPerformKsmps().\n",
                        [&](PerformanceState *) -> int {
                            // A stop request hands a skip back to the host
                            // after each skipped period.
                            do {
                                if (int r = sensevents(q)) {
                                    quarelMessage(q, "%s",
                                                  Str("Score finished in quarelPerformKsmps().\n"));
                                    return r;
                                }
                            } while (kperf(q) && !stop_requested(q));
                            return 0;
                        });
}

QL_API int quarelPerformKsmpsAbsolute(QUAREL *q)
{
    return perform_call(q, "quarelPerformKsmpsAbsolute",
                        "Early return from quarelPerformKsmps().\n",
                        [&](PerformanceState *) -> int {
                            int done = 0;
                            do
                                done |= sensevents(q);
                            while (kperf(q) && !stop_requested(q));
                            return done;
                        });
}

QL_API int quarelPerformBuffer(QUAREL *q)
{
    return perform_call(q, "quarelPerformBuffer", "Early return from quarelPerformBuffer().\n",
                        [&](PerformanceState *ps) -> int {
                            ps->outputSamplesNeeded += q->options->outputBufferSize;
                            const int perPeriod = q->nspout > 0 ? q->nspout : 1;
                            while (ps->outputSamplesNeeded > 0) {
                                for (;;) {
                                    if (int r = sensevents(q))
                                        return r;
                                    if (!kperf(q))
                                        break;
                                    if (stop_requested(q))
                                        return 0;  // a skip goes back to the host
                                }
                                ps->outputSamplesNeeded -= perPeriod;
                            }
                            return 0;
                        });
}

QL_API int quarelPerform(QUAREL *q)
{
    return perform_call(q, "quarelPerform", "Early return from quarelPerform().\n",
                        [&](PerformanceState *) -> int {
                            q->performStopRequested = 0;
                            for (;;) {
                                if (int r = sensevents(q)) {
                                    quarelMessage(q, "%s",
                                                  Str("Score finished in quarelPerform().\n"));
                                    if (q->options->numThreads > 1) {
                                        qlp_dag_cache_print(q);
                                        end_parallel_performance(q);
                                    }
                                    if (q->options->calculateWeights)
                                        qlp_weights_dump_normalised(q);
                                    return r;
                                }
                                // Skipped periods too: a fast-forward may
                                // last for hours.
                                kperf(q);
                                if (stop_requested(q)) {
                                    quarelMessage(q, "%s", Str("quarelPerform(): stopped.\n"));
                                    q->performStopRequested = 0;
                                    return 0;
                                }
                            }
                        });
}

QL_API void singleThreadedLayer(QUAREL *q, InstrumentInstance *start, InstrumentInstance *end)
{
    quarel::apiGuard(q, [&] {
        if (PerformanceState *ps = performance_state(q))
            perform_instances<false, false>(q, ps, start, end);
        return 0;
    });
}

QL_API void advanceINSDSPointer(InstrumentInstance **holder, int count)
{
    if (!holder || !*holder)
        return;
    InstrumentInstance *ip = *holder;
    for (int i = 0; i < count && ip; i++)
        ip = ip->nxtact;
    *holder = ip;
}

}  // extern "C"
