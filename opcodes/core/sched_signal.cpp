// Power followers (rms, gain, balance), rate conversion between the audio
// and the control rate, integration, differentiation and sample-and-hold.
// Powers are followed in double precision; sqrt runs once per period.
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/sched_signal.h"
#include "engine/compiler/statement.h"
#include "engine/core/names.h"
#include "engine/performance/insert.h"
#include "engine/performance/instance.h"
#include "engine/performance/kperf.h"
#include "engine/score/score.h"
#include "opcodes/common/state_guard.h"

#include <cmath>
#include <cstring>

using quarel::init_error;

namespace {

// The argument pointers sit after the header in the order of the opcode's row, outputs first and
// then inputs, so reordering them means changing the row's type strings too. The same holds for
// the other state blocks here.
struct RmsState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *ihp, *istor;
    // q is the followed power, a mean square rather than an amplitude. It carries over from one
    // period to the next.
    double c1, c2, q;
};

struct GainState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *krms, *ihp, *istor;
    // prvg is the gain the last period ended on, and the start of the next ramp in apply_gain.
    double c1, c2, q, prvg;
};

struct BalanceState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *comp, *ihp, *istor;
    // q follows the power of in and r the power of comp, both with the same coefficients, so their
    // ratio compares like with like.
    double c1, c2, q, r, prvg;
};

struct DownsampState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *ilen;
    int n;
};

struct UpsampState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in;
};

// interp; a.k uses the same block without the two optional arguments, so
// its routines never read istor or imode.
struct InterpState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *istor, *imode;
    // One-shot flag: interp clears it in the first period that it runs.
    int startAtValue;
    MYFLT prev;
};

struct InteDiffState {  // integ, diff
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *istor;
    // For integ this is the running sum, for diff the last input value. Both opcodes share the
    // block and indfset.
    MYFLT state;
};

struct SampholdState {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *gate, *ival, *istor;
    MYFLT held;
    // Fixed at init by samphset, so samphold need not look up the gate's rate in each period.
    int audioGate;
};

// Whether input `i` of the statement is an audio variable; the audio
// routines of the "x" inputs read a control input as one value.
inline bool audio_input(const OpcodeInstanceHeader &h, int i)
{
    // Bit i of the mask stands for input i, counted from 0 without the outputs: a mask of binary
    // 10 means input 1 is audio and input 0 is not. Without a statement an input counts as
    // control.
    return h.statement && (h.statement->text.inputAudioMask >> i & 1) != 0;
}

// First-order low-pass coefficients of the followers, half-power frequency f.
void follower_coefs(QUAREL *q, MYFLT f, double *c1, double *c2)
{
    // b is at least 1, so the root below is real. With f at 0, b is 1, c2 is 1 and c1 is 0, and
    // the power never moves. Where the cosine is 0, b is 2, c2 about 0.268 and c1 about 0.732.
    double b = 2.0 - std::cos(static_cast<double>(f) * static_cast<double>(q->tpidsr));
    *c2 = b - std::sqrt(b * b - 1.0);
    *c1 = 1.0 - *c2;
}

// The power of one period's samples, followed from *state.
inline double follow_power(const MYFLT *x, int n, double c1, double c2, double q)
{
    for (int i = 0; i < n; i++) {
        double v = static_cast<double>(x[i]);
        // With c1 0.732, c2 0.268 and q 0, two samples of 1 give 0.732 and then about 0.928,
        // closing in on 1.
        q = c1 * v * v + c2 * q;
    }
    return q;
}

// out = x times the gain: constant, or a ramp from the previous gain that
// ends one step short of g (a running sum, no division per sample).
inline void apply_gain(QUAREL *q, MYFLT *out, const MYFLT *x, int n, double g, double *prvg)
{
    // An unchanged gain needs no ramp, and prvg already holds g.
    if (g == *prvg) {
        MYFLT gf = static_cast<MYFLT>(g);
        for (int i = 0; i < n; i++)
            out[i] = x[i] * gf;
        return;
    }
    double m = *prvg;
    // n must be q->ksmps, because the step is scaled by its reciprocal. From 0 to 1 over four
    // samples the gains are 0, 0.25, 0.5 and 0.75; the next period then starts at 1. Storing g
    // itself, not the running sum, keeps rounding from carrying over.
    double step = (g - *prvg) * static_cast<double>(q->ksmpsReciprocal);
    for (int i = 0; i < n; i++) {
        out[i] = static_cast<MYFLT>(static_cast<double>(x[i]) * m);
        m += step;
    }
    *prvg = g;
}

}  // namespace

extern "C" {

// The followers check their power states once a period, and at init when
// they keep them: a NaN or infinite sample would stay in them for the rest
// of the note. A gain ramp starting from what they gave goes with them.
int rmsset(QUAREL *q, void *data)
{
    auto *p = static_cast<RmsState *>(data);
    follower_coefs(q, *p->ihp, &p->c1, &p->c2);
    // A nonzero istor keeps the power of the earlier run, so that a reinitialised or tied note
    // goes on without a new attack of the follower.
    if (*p->istor == 0.0f)
        p->q = 0.0;
    else
        quarel::clear_unsound(p->q);
    return 0;
}

int rms(QUAREL *q, void *data)
{
    auto *p = static_cast<RmsState *>(data);
    quarel::clear_unsound(p->q);
    // The whole period is folded into the power before the root is taken, so the output reflects
    // the state after the last sample.
    p->q = follow_power(p->in, q->ksmps, p->c1, p->c2, p->q);
    *p->out = static_cast<MYFLT>(std::sqrt(p->q));
    return 0;
}

int gainset(QUAREL *q, void *data)
{
    auto *p = static_cast<GainState *>(data);
    follower_coefs(q, *p->ihp, &p->c1, &p->c2);
    if (*p->istor == 0.0f) {
        p->q = 0.0;
        p->prvg = 0.0;
    } else if (quarel::clear_unsound(p->q)) {
        // The kept gain came from a power that was just cleared, so the next ramp starts from
        // silence instead.
        p->prvg = 0.0;
    }
    return 0;
}

int gain(QUAREL *q, void *data)
{
    auto *p = static_cast<GainState *>(data);
    if (quarel::clear_unsound(p->q))
        p->prvg = 0.0;
    int n = q->ksmps;
    p->q = follow_power(p->in, n, p->c1, p->c2, p->q);
    double want = static_cast<double>(*p->krms);
    // Silence has a power of 0, which would divide by zero, so the wanted level itself serves as
    // the gain. Otherwise a wanted level of 0.5 against a power of 0.0625, an rms of 0.25, gives a
    // gain of 2.
    double g = p->q > 0.0 ? want / std::sqrt(p->q) : want;
    apply_gain(q, p->out, p->in, n, g, &p->prvg);
    return 0;
}

int balnset(QUAREL *q, void *data)
{
    auto *p = static_cast<BalanceState *>(data);
    follower_coefs(q, *p->ihp, &p->c1, &p->c2);
    if (*p->istor == 0.0f) {
        p->q = 0.0;
        p->r = 0.0;
        p->prvg = 0.0;
    } else if (quarel::clear_unsound(p->q, p->r)) {
        p->prvg = 0.0;
    }
    return 0;
}

int balance(QUAREL *q, void *data)
{
    auto *p = static_cast<BalanceState *>(data);
    if (quarel::clear_unsound(p->q, p->r))
        p->prvg = 0.0;
    int n = q->ksmps;
    // Both powers must be taken before apply_gain writes, since out may be the same variable as in
    // or comp.
    p->q = follow_power(p->in, n, p->c1, p->c2, p->q);
    p->r = follow_power(p->comp, n, p->c1, p->c2, p->r);
    // The root of the power ratio is the ratio of the rms values: r of 0.04 over q of 0.01 gives a
    // gain of 2. With q at 0 there is nothing to divide by, and the gain is the rms of comp alone.
    double g = p->q != 0.0 ? std::sqrt(p->r / p->q) : std::sqrt(p->r);
    apply_gain(q, p->out, p->in, n, g, &p->prvg);
    return 0;
}

int downset(QUAREL *q, void *data)
{
    auto *p = static_cast<DownsampState *>(data);
    p->n = quarel::trunc_to_int(static_cast<double>(*p->ilen));
    // downsamp reads the samples 0 to n - 1 of one period, so n may not exceed its length. Zero
    // and negative lengths pass and select the first sample.
    if (p->n > q->ksmps)
        return init_error(q, "ilen > ksmps");
    return 0;
}

int downsamp(QUAREL *, void *data)
{
    auto *p = static_cast<DownsampState *>(data);
    // An average over n samples: 1, 2, 3 and 6 with n at 4 give 3. For n of 1 or less the first
    // sample is taken as it is.
    if (p->n > 1) {
        MYFLT sum = 0.0f;
        for (int i = 0; i < p->n; i++)
            sum += p->in[i];
        *p->out = sum / static_cast<MYFLT>(p->n);
    } else {
        *p->out = p->in[0];
    }
    return 0;
}

int upsamp(QUAREL *q, void *data)
{
    auto *p = static_cast<UpsampState *>(data);
    MYFLT v = *p->in;
    MYFLT *out = p->out;
    int n = q->ksmps;
    for (int i = 0; i < n; i++)
        out[i] = v;
    return 0;
}

int interpset(QUAREL *, void *data)
{
    auto *p = static_cast<InterpState *>(data);
    // With a nonzero istor both the previous value and the flag stay as they were, and imode is
    // not looked at.
    if (*p->istor == 0.0f) {
        p->prev = 0.0f;
        p->startAtValue = *p->imode != 0.0f;
    }
    return 0;
}

int a_k_set(QUAREL *, void *data)
{
    auto *p = static_cast<InterpState *>(data);
    // The conversion has no options: its first period rises from zero to the input.
    p->prev = 0.0f;
    p->startAtValue = 0;
    return 0;
}

int interp(QUAREL *q, void *data)
{
    auto *p = static_cast<InterpState *>(data);
    MYFLT target = *p->in;
    // Setting prev to the target makes the step 0, so the first period is flat at the input value
    // instead of rising from zero.
    if (p->startAtValue) {
        p->startAtValue = 0;
        p->prev = target;
    }
    MYFLT v = p->prev;
    MYFLT step = (target - v) * q->ksmpsReciprocal;
    MYFLT *out = p->out;
    int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        // The step is added before the write, so the ramp ends on the target: from 0 to 1 over
        // four samples gives 0.25, 0.5, 0.75 and 1. apply_gain writes first and so ends a step
        // earlier.
        v += step;
        out[i] = v;
    }
    // The value actually reached is kept. The next step is worked out from it, so rounding errors
    // do not pile up over the periods.
    p->prev = v;
    return 0;
}

int indfset(QUAREL *, void *data)
{
    auto *p = static_cast<InteDiffState *>(data);
    if (*p->istor == 0.0f)
        p->state = 0.0f;
    return 0;
}

int kntegrate(QUAREL *, void *data)
{
    auto *p = static_cast<InteDiffState *>(data);
    // The sum grows by the input once per control period, not scaled by time. The audio form adds
    // once per sample instead.
    p->state = p->state + *p->in;
    *p->out = p->state;
    return 0;
}

int integrate(QUAREL *q, void *data)
{
    auto *p = static_cast<InteDiffState *>(data);
    const MYFLT *in = p->in;
    MYFLT *out = p->out;
    MYFLT s = p->state;
    int n = q->ksmps;
    // in points at a single value here, so indexing it by sample would read past it. An input of
    // 0.5 with four samples per period raises the sum by 2 each period.
    if (!audio_input(p->h, 0)) {  // a control input counts once per sample
        MYFLT x = *in;
        for (int i = 0; i < n; i++) {
            s = x + s;
            out[i] = s;
        }
        p->state = s;
        return 0;
    }
    for (int i = 0; i < n; i++) {
        s = in[i] + s;
        out[i] = s;
    }
    p->state = s;
    return 0;
}

int kdiff(QUAREL *, void *data)
{
    auto *p = static_cast<InteDiffState *>(data);
    MYFLT x = *p->in;
    *p->out = x - p->state;
    p->state = x;
    return 0;
}

int diff(QUAREL *q, void *data)
{
    auto *p = static_cast<InteDiffState *>(data);
    const MYFLT *in = p->in;
    MYFLT *out = p->out;
    MYFLT s = p->state;
    int n = q->ksmps;
    if (!audio_input(p->h, 0)) {  // a control input: only the first sample differs
        MYFLT x = *in;
        for (int i = 0; i < n; i++) {
            out[i] = x - s;
            s = x;
        }
        p->state = s;
        return 0;
    }
    for (int i = 0; i < n; i++) {
        MYFLT x = in[i];  // read first: out may be the input variable
        // From a state of 0, the inputs 1, 3 and 2 give 1, 2 and -1. The last input stays in
        // state, so the difference runs on across the period boundary.
        out[i] = x - s;
        s = x;
    }
    p->state = s;
    return 0;
}

int samphset(QUAREL *, void *data)
{
    auto *p = static_cast<SampholdState *>(data);
    // A nonzero istor keeps the value held by the earlier run, and ival is then ignored.
    if (*p->istor == 0.0f)
        p->held = *p->ival;
    p->audioGate = audio_input(p->h, 1);
    return 0;
}

int ksmphold(QUAREL *, void *data)
{
    auto *p = static_cast<SampholdState *>(data);
    // The output tracks the input in every period with a positive gate, not just when the gate
    // opens. Zero and negative gates hold.
    if (*p->gate > 0.0f)
        p->held = *p->in;
    *p->out = p->held;
    return 0;
}

int samphold(QUAREL *q, void *data)
{
    auto *p = static_cast<SampholdState *>(data);
    const MYFLT *in = p->in;
    const MYFLT *gate = p->gate;
    MYFLT *out = p->out;
    MYFLT held = p->held;
    int n = q->ksmps;
    if (p->audioGate) {
        // A stride of 0 reads the single value of a control input again for each sample; a stride
        // of 1 walks an audio input.
        size_t stride = audio_input(p->h, 0) ? 1 : 0;
        for (int i = 0; i < n; i++) {
            // Inputs 5, 6, 7, 8 with gates 1, 0, 0, 1 give 5, 5, 5, 8.
            if (gate[i] > 0.0f)
                held = in[stride * static_cast<size_t>(i)];
            out[i] = held;
        }
    } else if (*gate > 0.0f && !audio_input(p->h, 0)) {
        held = *in;
        for (int i = 0; i < n; i++)
            out[i] = held;
    } else if (*gate > 0.0f) {
        // A control gate that is open passes the whole audio period through. The copy is needless
        // when input and output are the same variable.
        if (out != in)
            std::memmove(out, in, static_cast<size_t>(n) * sizeof(MYFLT));
        // After the copy the last output sample equals the last input sample, which is the value
        // to hold once the gate closes.
        held = out[n - 1];
    } else {
        for (int i = 0; i < n; i++)
            out[i] = held;
    }
    p->held = held;
    return 0;
}

}  // extern "C"

// ---- scheduling ----

namespace {

struct ScheduleState {
    OpcodeInstanceHeader h;
    MYFLT *insno, *when, *dur, *argums[PMAX - 2];
    int midiMode;
    // Null when the note was queued rather than started at once.
    InstrumentInstance *startedInstance;
};

struct SchedwhenState {
    OpcodeInstanceHeader h;
    MYFLT *trigger, *insno, *when, *dur, *argums[PMAX - 2];
    // Set at init and cleared when the note is scheduled, which limits schedwhen to one note per
    // initialisation.
    int pending;
    // The p2 of the scheduling note, the base from which `when` counts, whatever the moment of the
    // trigger.
    MYFLT ownStart;
    int midiMode;
    InstrumentInstance *startedInstance;
};

struct TriginState {
    OpcodeInstanceHeader h;
    MYFLT *trigger, *mintime, *maxinst, *insno, *when, *dur, *argums[PMAX - 2];
    MYFLT previousMinInterval;
    // waitPeriods counts down to the next permitted note, intervalPeriods is the last changed
    // interval in periods, and periodAdjust shifts the period in which events are placed.
    int32_t waitPeriods, intervalPeriods, periodAdjust;
};

struct ScorelineState {
    OpcodeInstanceHeader h;
    // scoreline_i has only the text argument, so messi must not read trigger.
    MYFLT *text, *trigger;
};

struct ScoreposState {
    OpcodeInstanceHeader h;
    MYFLT *position;
};

inline bool string_input(const OpcodeInstanceHeader &h, int i)
{
    return h.statement && (h.statement->text.inputStringMask >> i & 1) != 0;
}

inline int input_count(const OpcodeInstanceHeader &h)
{
    return h.statement && h.statement->text.inputIndexes ? h.statement->text.inputIndexes->count : 0;
}

// Further p-field values of a statement with `fixed` leading inputs; an
// event block holds p-fields up to PMAX.
inline int further_count(const OpcodeInstanceHeader &h, int fixed)
{
    int n = input_count(h) - fixed;
    // The cap makes the last value land in p[PMAX], as the values start at p4. A schedule
    // statement with five inputs has two further ones, p4 and p5.
    return n < 0 ? 0 : n > PMAX - 3 ? PMAX - 3 : n;
}

// A number equal to the marker stands for a name, which is then found in the string of the current
// event.
inline bool is_marker(MYFLT v) { return v == static_cast<MYFLT>(STRING_ARG_MARKER); }

bool defined(QUAREL *q, int n)
{
    // The range is checked before the table is indexed. A null entry is a number without an
    // instrument.
    return n >= 1 && n <= q->maxInstrumentNumber && q->instrumentTemplates &&
           q->instrumentTemplates[n];
}

// Instrument of schedule and schedwhen: a name, the event's string, or the
// number rounded; 0 when undefined.
int find_instrument(QUAREL *q, const OpcodeInstanceHeader &h, MYFLT *arg)
{
    int n;
    if (string_input(h, 0))
        n = named_instr_find(q, reinterpret_cast<const char *>(arg));
    else if (is_marker(*arg))
        n = q->currentEvent && q->currentEvent->stringArgument
                ? named_instr_find(q, q->currentEvent->stringArgument) : 0;
    else
        n = quarel::trunc_to_int(std::trunc(static_cast<double>(*arg) + 0.5));
    return defined(q, n) ? n : 0;
}

// Ends a note a MIDI-mode schedule started, when it still plays.
void end_started(QUAREL *q, InstrumentInstance *&ip)
{
    // A note that has already ended is left alone. Clearing the caller's pointer makes a repeated
    // call do nothing.
    if (ip && ip->actflg)
        xturnoff(q, ip);
    ip = nullptr;
}

constexpr const char *kMidiModeWarning =
    "schedule in MIDI mode is not implemented correctly, do not use it\n";

// Starts the note now or queues it `when` seconds after `at`.
InstrumentInstance *start_or_queue(QUAREL *q, int insno, MYFLT dur, int count, MYFLT **argums,
                                   int midi, bool now, double at)
{
    if (now) {
        // insert_event gets a start relative to the section, so the section offset is taken off
        // the absolute time.
        double start = static_cast<double>(q->currentTimeSamples) / q->sr - q->sectionTimeOffset;
        return insert_event(q, static_cast<MYFLT>(insno), static_cast<MYFLT>(start), dur, count,
                            argums, midi);
    }
    EventBlock ev{};
    ev.opcode = 'i';
    ev.pfieldCount = static_cast<int16_t>(3 + count);
    ev.p[1] = static_cast<MYFLT>(insno);
    // The start travels in `at` as absolute seconds, so p2 stays 0.
    ev.p[2] = 0.0f;
    ev.p[3] = dur;
    for (int i = 0; i < count; i++)
        ev.p[4 + i] = *argums[i];
    insert_score_event(q, &ev, at);
    return nullptr;
}

}  // namespace

extern "C" {

int schedule(QUAREL *q, void *data)
{
    auto *p = static_cast<ScheduleState *>(data);
    // On a further init pass, a note still held from the last one is ended before its pointer is
    // overwritten.
    if (p->midiMode)
        end_started(q, p->startedInstance);
    p->startedInstance = nullptr;
    int insno = find_instrument(q, p->h, p->insno);
    if (!insno)
        return init_error(q, "%s", "Instrument not defined");
    p->midiMode = *p->dur <= 0.0f;
    if (p->midiMode) {
        quarelWarning(q, "%s", kMidiModeWarning);
        if (p->h.instance && p->h.instance->releaseTime < 1)
            p->h.instance->releaseTime = 1;
    }
    int count = further_count(p->h, 3);
    // `when` counts from the current time: at sample 96000 with a rate of 48000, a `when` of 0.5
    // queues the note at 2.5 seconds. Zero or less starts it at once.
    double w = static_cast<double>(*p->when);
    p->startedInstance = start_or_queue(
        q, insno, *p->dur, count, p->argums, p->midiMode, w <= 0.0,
        w + static_cast<double>(q->currentTimeSamples) / q->sr);
    return 0;
}

int schedwatch(QUAREL *q, void *data)
{
    auto *p = static_cast<ScheduleState *>(data);
    if (p->midiMode && p->h.instance && p->h.instance->releasing) {
        p->midiMode = 0;
        end_started(q, p->startedInstance);
    }
    return 0;
}

int ifschedule(QUAREL *, void *data)
{
    auto *p = static_cast<SchedwhenState *>(data);
    p->pending = 1;
    p->ownStart = p->h.instance ? p->h.instance->p2 : 0.0f;
    p->midiMode = 0;
    return 0;
}

int kschedule(QUAREL *q, void *data)
{
    auto *p = static_cast<SchedwhenState *>(data);
    if (p->pending && *p->trigger != 0.0f) {
        // The instrument is input 1 here.
        int insno;
        if (string_input(p->h, 1))
            insno = named_instr_find(q, reinterpret_cast<const char *>(p->insno));
        else if (is_marker(*p->insno))
            insno = q->currentEvent && q->currentEvent->stringArgument
                        ? named_instr_find(q, q->currentEvent->stringArgument) : 0;
        else
            insno = quarel::trunc_to_int(std::trunc(static_cast<double>(*p->insno) + 0.5));
        if (!defined(q, insno))
            return quarel::perf_error(q, "%s", "Instrument not defined");
        p->midiMode = *p->dur <= 0.0f;
        if (p->midiMode)
            quarelWarning(q, "%s", kMidiModeWarning);
        p->pending = 0;
        // p2 is relative to the section, so the offset is added to get absolute time. With p2 at
        // 1, `when` at 0.5 and no offset, t is 1.5: a trigger at 1 second queues the note, a
        // trigger at 2 seconds starts it immediately.
        double t = static_cast<double>(p->ownStart) + static_cast<double>(*p->when) +
                   q->sectionTimeOffset;
        int count = further_count(p->h, 4);
        bool now = static_cast<double>(q->currentTimeSamples) >= static_cast<double>(q->sr) * t;
        p->startedInstance =
            start_or_queue(q, insno, *p->dur, count, p->argums, p->midiMode, now, t);
    } else if (p->midiMode && p->h.instance && p->h.instance->releasing) {
        p->midiMode = 0;
        end_started(q, p->startedInstance);
    }
    return 0;
}

int ktriginstr(QUAREL *q, void *data)
{
    auto *p = static_cast<TriginState *>(data);
    // The countdown comes before the trigger test because it must run in periods without a trigger
    // as well.
    if (p->waitPeriods > 0)
        p->waitPeriods--;
    if (*p->trigger == 0.0f)
        return 0;
    MYFLT interval = *p->mintime;
    if (interval != p->previousMinInterval) {
        int32_t periods = quarel::trunc_to_int(
            std::trunc(static_cast<double>(interval) * q->globalKr + 0.5));
        if (periods > 0) {
            // Time already waited still counts: with 30 of 100 periods left, a change to 150
            // periods leaves 80.
            p->waitPeriods += periods - p->intervalPeriods;
            p->intervalPeriods = periods;
        } else {
            p->waitPeriods = 0;
        }
        p->previousMinInterval = interval;
    }
    bool isString = string_input(p->h, 3);
    // A negative instrument number skips both the interval and the instance limit and goes
    // straight to the event.
    if (isString || *p->insno >= 0.0f) {
        if (interval > 0.0f && p->waitPeriods > 0)
            return 0;
        // A maxinst below 1 means no limit on the instances.
        if (*p->maxinst >= 1.0f) {
            int insno;
            if (isString)
                insno = strarg2insno_p(q, reinterpret_cast<char *>(p->insno));
            else if (is_marker(*p->insno))
                insno = q->currentEvent && q->currentEvent->stringArgument
                            ? strarg2insno_p(q, q->currentEvent->stringArgument) : -1;
            else
                insno = quarel::trunc_to_int(std::fabs(static_cast<double>(*p->insno)));
            if (!defined(q, insno)) {
                quarelWarning(q, "schedkwhen ignored. Instrument %d undefined\n", insno);
                q->perfErrorCount++;
                return -1;
            }
            // At the limit the trigger is dropped, not postponed, and the wait is not restarted.
            if (q->instrumentTemplates[insno]->activeCount >=
                quarel::trunc_to_int(static_cast<double>(*p->maxinst)))
                return 0;
        }
    }
    EventBlock ev{};
    char name[512];
    ev.opcode = 'i';
    if (isString) {
        std::strncpy(name, reinterpret_cast<const char *>(p->insno), sizeof name - 1);
        // strncpy leaves a name that fills the buffer without its terminator.
        name[sizeof name - 1] = '\0';
        ev.stringArgument = name;
        ev.p[1] = static_cast<MYFLT>(STRING_ARG_MARKER);
    } else if (is_marker(*p->insno)) {
        const char *s = q->currentEvent && q->currentEvent->stringArgument
                            ? q->currentEvent->stringArgument : "";
        // Quotes around the event's string are stripped: the opening one is stepped over here, the
        // closing one cut after the copy.
        if (*s == '"')
            s++;
        size_t n = 0;
        for (; s[n] && n < sizeof name - 1; n++)
            name[n] = s[n];
        if (n > 0 && name[n - 1] == '"')
            n--;
        name[n] = '\0';
        ev.stringArgument = name;
        ev.p[1] = static_cast<MYFLT>(STRING_ARG_MARKER);
    } else {
        ev.p[1] = *p->insno;
    }
    int count = further_count(p->h, 6);
    ev.pfieldCount = static_cast<int16_t>(3 + count);
    ev.p[2] = *p->when;
    ev.p[3] = *p->dur;
    for (int i = 0; i < count; i++)
        ev.p[4 + i] = *p->argums[i];
    if (ev.p[2] < 0.0f) {
        ev.p[2] = 0.0f;
        quarelWarning(q, "%s", "schedkwhen warning: negative kwhen reset to zero");
    }
    // An interval of 0.5 at 100 periods per second sets 50. The count falls by one in each call,
    // so the next note can come 50 periods later.
    p->waitPeriods = interval > 0.0f
                         ? quarel::trunc_to_int(
                               std::trunc(static_cast<double>(interval) * q->globalKr + 0.5))
                         : 0;
    // The event is placed at a period boundary in samples: with ksmps 32, a counter of 5 and an
    // adjustment of -1 it falls on sample 128.
    if (insert_score_event_at_sample(q, &ev, q->ksmps * (q->globalKcounter + p->periodAdjust)) != 0)
        return -1;
    return 0;
}

int triginset(QUAREL *q, void *data)
{
    auto *p = static_cast<TriginState *>(data);
    p->previousMinInterval = *p->mintime;
    p->waitPeriods = 0;
    if (q->globalKcounter == 0 && *p->trigger != 0.0f) {
        // At counter 0 the adjustment must be 0, as -1 would place the event before sample 0.
        p->periodAdjust = 0;
        ktriginstr(q, data);
    }
    p->periodAdjust = -1;
    // A note with a p3 of zero that begins after the first period has its trigger handled here at
    // init, with the adjustment of -1 already in place.
    if (q->globalKcounter > 0 && *p->trigger != 0.0f && p->h.instance &&
        p->h.instance->p3 == 0.0f)
        ktriginstr(q, data);
    return 0;
}

int messi(QUAREL *q, void *data)
{
    auto *p = static_cast<ScorelineState *>(data);
    quarelInputMessage(q, reinterpret_cast<const char *>(p->text));
    return 0;
}

int messk(QUAREL *q, void *data)
{
    auto *p = static_cast<ScorelineState *>(data);
    // The text is sent in every period in which the trigger is nonzero, so a trigger that stays on
    // repeats it.
    if (*p->trigger != 0.0f)
        quarelInputMessage(q, reinterpret_cast<const char *>(p->text));
    return 0;
}

int setscorepos(QUAREL *q, void *data)
{
    quarelSetScoreOffsetSeconds(q, *static_cast<ScoreposState *>(data)->position);
    return 0;
}

int rewindscore(QUAREL *q, void *)
{
    quarelRewindScore(q);
    return 0;
}

}  // extern "C"

namespace {

using namespace quarel::row_flags;

constexpr auto &row = quarel::opcode_row;

}  // namespace

// The last three columns are the init, control and audio routines, null where a pass is absent.
// The size must be that of the block the routines cast to, and the leading fixed inputs must match
// the counts passed to further_count: 3 for schedule, 4 for schedwhen and 6 for schedkwhen.
extern "C" const OpcodeEntry sched_signal_rows[] = {
    row("rms", sizeof(RmsState), kInitControl, "k", "aqo", rmsset, rms, nullptr),
    row("gain", sizeof(GainState), kInitAudio, "a", "akqo", gainset, nullptr, gain),
    row("balance", sizeof(BalanceState), kInitAudio, "a", "aaqo", balnset, nullptr, balance),
    row("downsamp", sizeof(DownsampState), kInitControl, "k", "ao", downset, downsamp, nullptr),
    row("upsamp", sizeof(UpsampState), kAudioOnly, "a", "k", nullptr, nullptr, upsamp),
    row("interp", sizeof(InterpState), kInitAudio, "a", "koo", interpset, nullptr, interp),
    row("a.k", sizeof(InterpState), kInitAudio, "a", "k", a_k_set, nullptr, interp),
    row("integ", sizeof(InteDiffState), kAllPasses, "s", "xo", indfset, kntegrate, integrate),
    row("diff", sizeof(InteDiffState), kAllPasses, "s", "xo", indfset, kdiff, diff),
    row("samphold", sizeof(SampholdState), kAllPasses, "s", "xxoo", samphset, ksmphold, samphold),
    // schedwatch is named but the init-only flags keep it off the chain.
    row("schedule", sizeof(ScheduleState), kInitOnly, "", "Tiim", schedule, schedwatch, nullptr),
    row("schedwhen", sizeof(SchedwhenState), kInitControl, "", "kkkkm", ifschedule, kschedule,
        nullptr),
    row("schedkwhen", sizeof(TriginState), kInitControl, "", "kkkUkz", triginset, ktriginstr,
        nullptr),
    row("schedkwhennamed", sizeof(TriginState), kInitControl, "", "kkkUkz", triginset, ktriginstr,
        nullptr),
    quarel::kEndOfRows,
};

// Score-control rows: a module table of their own.
extern "C" const OpcodeEntry scoreline_rows[] = {
    row("scoreline_i", sizeof(ScorelineState), kInitOnly, "", "S", messi, nullptr, nullptr),
    row("scoreline", sizeof(ScorelineState), kControlOnly, "", "Sk", nullptr, messk, nullptr),
    row("setscorepos", sizeof(ScoreposState), kInitOnly, "", "i", setscorepos, nullptr, nullptr),
    row("rewindscore", sizeof(OpcodeInstanceHeader), kInitOnly, "", "", rewindscore, nullptr,
        nullptr),
};

// Static-module entry of the score-control opcodes.
extern "C" long scoreline_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(scoreline_rows, rows);
}
