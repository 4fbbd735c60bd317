// Mixers, processor clocks and instrument control.
#include "opcodes/analysis/instrument_control.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"
#include "engine/compiler/statement.h"
#include "engine/score/score.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

using quarel::init_error;

// Holds several small independent groups of opcodes: sums of products, processor clocks,
// instrument settings and p-field access. The clocks share one set of counters, found through a
// named global variable and cached in each opcode. The instrument routines resolve a name or
// number and then read or change the template in the engine's table. Checks on floating values
// come before the integer casts, so NaN and huge arguments take a defined path.
constexpr int kLastClock = quarel::kClockCount - 1;
constexpr int kHighestPfield = 1998;
constexpr const char *kClockVariable = "readClock::counters";

// Fractions are cut off: 5.9 selects clock 5 and -0.5 clock 0, while -3, 33 and NaN all select
// clock 32.
int clock_number(MYFLT v)
{
    // out-of-range numbers share the last clock
    if (!(v > -1.0f) || v >= static_cast<MYFLT>(kLastClock + 1))
        return kLastClock;
    int n = static_cast<int>(v);
    return n < 0 ? kLastClock : n;
}

// The cache is passed by reference, so the caller's own field is filled and later calls skip the
// lookup. If the variable cannot be made, null is returned and the next call tries again.
ClockCounters *counters(QUAREL *q, ClockCounters *&cached)
{
    if (cached)
        return cached;
    auto *c = static_cast<ClockCounters *>(quarelQueryGlobalVariable(q, kClockVariable));
    if (!c) {
        quarelCreateGlobalVariable(q, kClockVariable, sizeof(ClockCounters));
        c = static_cast<ClockCounters *>(quarelQueryGlobalVariable(q, kClockVariable));
        // The timer starts only when the counters are created. Restarting it later would shift the
        // time base under clocks that are already running.
        if (c)
            quarelInitTimerStruct(&c->timer);
    }
    return cached = c;
}

InstrumentTemplate *template_of(QUAREL *q, int n)
{
    // Instrument 0 is refused here, although count_instances takes it as a request for the total.
    if (n < 1 || n > q->maxInstrumentNumber || !q->instrumentTemplates)
        return nullptr;
    return q->instrumentTemplates[n];
}

// Instrument of an argument given by name or number, with the lookup's
// init error when there is none.
int resolve(QUAREL *q, void *data, MYFLT *arg)
{
    return strarg2insno(q, arg, quarelGetInputArgSMask(data) & 1);
}

int count_instances(QUAREL *q, int n, bool started, bool noRelease)
{
    if (n < 0 || n > q->maxInstrumentNumber || !q->instrumentTemplates)
        return 0;
    if (n == 0) {
        // The total starts at 1, so instruments with 2 and 3 instances give 6. The release flag
        // has no influence on it.
        int total = 1;
        for (int i = 1; i <= q->maxInstrumentNumber; i++)
            if (InstrumentTemplate *tp = q->instrumentTemplates[i])
                total += started ? tp->activationCount : tp->activeCount;
        return total;
    }
    InstrumentTemplate *tp = q->instrumentTemplates[n];
    if (!tp)
        return 0;
    int c = started ? tp->activationCount : tp->activeCount;
    // With 5 active instances of which 2 are releasing, the result is 3.
    if (noRelease)
        c -= tp->releasingCount;
    return c;
}

int pfield_index(MYFLT v)
{
    // Returns 0 for anything unusable, including NaN and fractions below 1, and callers read 0 as
    // no p-field.
    return v > 0.0f && v < static_cast<MYFLT>(kHighestPfield + 1) ? static_cast<int>(v) : 0;
}

}  // namespace

extern "C" {

int macset(QUAREL *q, void *data)
{
    if (quarelGetInputArgCnt(data) & 1)
        return init_error(q, "%s", Str("Must have even number of arguments in mac\n"));
    return 0;
}

int maca(QUAREL *q, void *data)
{
    auto *p = static_cast<MacState *>(data);
    // Rounding down to an even count keeps args[j + 1] within the arguments passed. Four arguments
    // give a0 * a1 + a2 * a3.
    const int count = quarelGetInputArgCnt(data) & ~1;
    MYFLT *out = p->out;
    for (int i = 0; i < q->ksmps; i++) {
        float sum = 0.0f;
        for (int j = 0; j < count; j += 2)
            sum += p->args[j][i] * p->args[j + 1][i];
        out[i] = sum;
    }
    return 0;
}

int mac(QUAREL *q, void *data)
{
    auto *p = static_cast<MacState *>(data);
    const int count = quarelGetInputArgCnt(data) & ~1;
    MYFLT *out = p->out;
    for (int i = 0; i < q->ksmps; i++) {
        float sum = 0.0f;
        // Unlike in maca, the first of each pair is a single control value, applied to every
        // sample of the second.
        for (int j = 0; j < count; j += 2)
            sum += *p->args[j] * p->args[j + 1][i];
        out[i] = sum;
    }
    return 0;
}

int clockset(QUAREL *, void *data)
{
    auto *p = static_cast<ClockState *>(data);
    // The clock is fixed at init; clockon and clockoff do not look at the argument again.
    p->clockIndex = clock_number(*p->clock);
    return 0;
}

int clockon(QUAREL *q, void *data)
{
    auto *p = static_cast<ClockState *>(data);
    ClockCounters *c = counters(q, p->counters);
    if (c && !c->running[p->clockIndex]) {
        c->running[p->clockIndex] = 1;
        // Subtracting the time now and adding it in clockoff accumulates the intervals: on at 2,
        // off at 2.5, on at 4, off at 4.25 leaves 0.75. The running flag makes a second clockon
        // harmless to the sum.
        c->elapsed[p->clockIndex] -= quarelGetCPUTime(&c->timer);
    }
    return 0;
}

int clockoff(QUAREL *q, void *data)
{
    auto *p = static_cast<ClockState *>(data);
    ClockCounters *c = counters(q, p->counters);
    if (c && c->running[p->clockIndex]) {
        c->running[p->clockIndex] = 0;
        c->elapsed[p->clockIndex] += quarelGetCPUTime(&c->timer);
    }
    return 0;
}

int clockread(QUAREL *q, void *data)
{
    auto *p = static_cast<ClockReadState *>(data);
    ClockCounters *c = counters(q, p->counters);
    if (!c)
        return init_error(q, "%s", Str("clockread: clock still running, call clockoff first"));
    const int n = clock_number(*p->clock);
    // While a clock runs, its sum lacks the closing time and means nothing by itself.
    if (c->running[n])
        return init_error(q, "%s", Str("clockread: clock still running, call clockoff first"));
    // Prints the sum as stored but returns it times 1000, so 0.75 is printed and 750 returned.
    quarel::print_stdout(q, "readclock%d: %g\n", n, c->elapsed[n]);
    *p->out = static_cast<MYFLT>(c->elapsed[n] * 1000.0);
    return 0;
}

int mute_inst(QUAREL *q, void *data)
{
    auto *p = static_cast<MuteState *>(data);
    int n = resolve(q, data, p->instrument);
    InstrumentTemplate *tp = template_of(q, n);
    if (!tp)
        return -1;  // the lookup has reported
    const bool allow = *p->flag != 0.0f;
    if (allow)
        quarelWarning(q, Str("Allowing instrument %d to start\n"), n);
    else
        quarelWarning(q, Str("Muting new instances of instr %d\n"), n);
    // Only the template's flag changes; instances already playing are not touched here.
    tp->enabled = allow ? 1 : 0;
    return 0;
}

// active.i: everything at init.
int instcount(QUAREL *q, void *data)
{
    auto *p = static_cast<ActiveState *>(data);
    int n;
    if (quarelGetInputArgSMask(data) & 1) {
        n = resolve(q, data, p->instrument);
        if (n < 0)
            return quarel::lookup_failed(q);
    } else {
        MYFLT v = *p->instrument;
        // INT_MAX rounds up to 2^31 as a float, so the strict comparison keeps the cast in range.
        // The -1 for other values makes count_instances return 0.
        n = v > -1.0f && v < static_cast<MYFLT>(INT_MAX) ? static_cast<int>(v) : -1;
    }
    *p->out = static_cast<MYFLT>(
        count_instances(q, n, *p->startedFlag != 0.0f, *p->noReleaseFlag != 0.0f));
    return 0;
}

// active.k: a name is looked up once, here, so that an unknown one is an
// init error rather than a failure at every period.
int instcount_set(QUAREL *q, void *data)
{
    auto *p = static_cast<ActiveState *>(data);
    p->named = quarelGetInputArgSMask(data) & 1;
    if (p->named) {
        p->number = resolve(q, data, p->instrument);
        if (p->number < 0)
            return quarel::lookup_failed(q);
    }
    return 0;
}

int instcount_k(QUAREL *q, void *data)
{
    auto *p = static_cast<ActiveState *>(data);
    int n = p->number;
    // A number, unlike a name, is read afresh each period and may change during performance.
    if (!p->named) {
        MYFLT v = *p->instrument;
        n = v > -1.0f && v < static_cast<MYFLT>(INT_MAX) ? static_cast<int>(v) : -1;
    }
    *p->out = static_cast<MYFLT>(
        count_instances(q, n, *p->startedFlag != 0.0f, *p->noReleaseFlag != 0.0f));
    return 0;
}

int cpuperc(QUAREL *q, void *data)
{
    auto *p = static_cast<InstrumentSettingState *>(data);
    if (InstrumentTemplate *tp = template_of(q, resolve(q, data, p->instrument)))
        tp->cpuLoad = *p->value;
    return 0;
}

int maxalloc(QUAREL *q, void *data)
{
    auto *p = static_cast<InstrumentSettingState *>(data);
    if (InstrumentTemplate *tp = template_of(q, resolve(q, data, p->instrument))) {
        MYFLT v = *p->value;
        // Values too large become INT_MAX; those too far below zero, and NaN, become 0.
        tp->maxAlloc = v > static_cast<MYFLT>(INT_MIN) && v < static_cast<MYFLT>(INT_MAX)
                           ? static_cast<int>(v)
                           : (v > 0 ? INT_MAX : 0);
    }
    return 0;
}

// p-fields the event did not set read as 0.
int pfun(QUAREL *q, void *data)
{
    auto *p = static_cast<PfieldState *>(data);
    const EventBlock *e = q->currentEvent;
    // The index must lie within both the event's own count and the array bound PMAX.
    int n = pfield_index(*p->index);
    *p->out = e && n >= 1 && n <= e->pfieldCount && n <= PMAX ? e->p[n] : 0.0f;
    return 0;
}

int pfunk_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PfieldState *>(data);
    // Gives the output its value at init, before pfunk first runs.
    pfun(q, data);
    const EventBlock *e = q->currentEvent;
    int count = e && e->pfieldCount > 0 ? e->pfieldCount : 0;
    if (count > PMAX)
        count = PMAX;
    // The copy frees pfunk from q->currentEvent, which is read only at init. One extra slot lets
    // p-fields keep their numbers from 1, and without an event the count is 0 and e is never
    // followed.
    quarelAuxAlloc(q, static_cast<size_t>(count + 1) * sizeof(MYFLT), &p->savedPfields);
    auto *saved = static_cast<MYFLT *>(p->savedPfields.auxp);
    for (int i = 1; i <= count; i++)
        saved[i] = e->p[i];
    p->savedCount = count;
    return 0;
}

int pfunk(QUAREL *q, void *data)
{
    auto *p = static_cast<PfieldState *>(data);
    auto *saved = static_cast<const MYFLT *>(p->savedPfields.auxp);
    int n = pfield_index(*p->index);
    *p->out = saved && n >= 1 && n <= p->savedCount ? saved[n] : 0.0f;
    return 0;
}

}  // extern "C"
