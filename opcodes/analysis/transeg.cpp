// Transition-segment envelopes. A curved segment follows
// start + coefficient * (1 - e^x) with x running from 0 to its curvature,
// so it lands exactly on its end value; curvature 0 is a straight line.
#include "opcodes/analysis/transeg.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

using quarel::init_error;
using quarel::perf_error;

// Init turns the argument triples into an array of segments and puts the state before the first
// one; the form says how a triple's time is read and whether the last segment waits for the
// release. Each performance period then counts down the current segment, moves on through
// next_segment when it has run out, and advances the value. The release variants first ask
// release_jump whether the note has been let go. All of them share the currentValue, segmentsLeft
// and periodsLeft of the state.
enum class Form { Durations, Times, Release };

// May return null when neither is set, so both callers test the result.
InstrumentInstance *owner(QUAREL *q, TransegState *p)
{
    return p->h.instance ? p->h.instance : q->currentInstance;
}

int setup(QUAREL *q, TransegState *p, Form form)
{
    int inputs = quarelGetInputArgCnt(p);
    // The cap of 1999 is 1 + 3 x 666, so a capped list still ends on a whole triple.
    if (inputs > quarel::kTransegArgs)
        inputs = quarel::kTransegArgs;
    if (inputs % 3 != 1) {
        const char *msg = form == Form::Durations ? "Incorrect argument count in transeg"
                          : form == Form::Times   ? "Incorrect argument count in transegb"
                                                  : "Incorrect argument count in transegr";
        // A short list has no value for its last triple: stop before reading it.
        return init_error(q, "%s", Str(msg));
    }
    int n = inputs / 3;
    size_t need = static_cast<size_t>(n) * sizeof(TransegSegment);
    // A later init reuses the block unless it now needs more segments than fit.
    if (!p->segmentMemory.auxp || p->segmentMemory.size < need) {
        quarelAuxAlloc(q, need, &p->segmentMemory);
        p->currentSegment = static_cast<TransegSegment *>(p->segmentMemory.auxp);
    }
    // Leaves before the playback fields are set: on a zeroed state segmentsLeft stays 0 and the
    // start value is not loaded.
    if (*p->args[1] <= 0.0f)
        return 0;
    auto *segs = static_cast<TransegSegment *>(p->segmentMemory.auxp);
    float prev = *p->args[0];
    p->currentValue = prev;
    p->periodsLeft = 0;
    p->currentSegment = nullptr;
    // One more than the segments, because next_segment also counts down on entering the first.
    // With no current segment and no periods left, the first performance period goes straight
    // there.
    p->segmentsLeft = n + 1;
    p->curvePosition = 0.0f;
    double elapsed = 0.0;
    for (int i = 0; i < n; i++) {
        MYFLT **t = p->args + 1 + 3 * i;
        double dur = *t[0];
        if (form == Form::Times) {
            // Breakpoints 0.1 and 0.3 give lengths 0.1 and 0.2. A time earlier than the one before
            // gives a negative length, which becomes a count of 0 below.
            dur = *t[0] - elapsed;
            elapsed += dur;
        }
        float curve = *t[1], value = *t[2];
        float d = static_cast<float>(dur * q->sr);
        double test = form == Form::Release ? d + 0.5 : d;
        TransegSegment &s = segs[i];
        const double periods = dur * q->kr;
        // Lengths are cut to whole control periods: at kr 100, 0.1 s is 10 and 0.015 s is 1.
        // Negative and NaN lengths give 0, and very long ones saturate because casting them to
        // int32 would be undefined.
        s.count = std::trunc(test) < 0 || !(periods >= 0.0) ? 0
                  : periods < 2147483647.0          ? static_cast<int32_t>(periods)
                                                    : INT32_MAX;
        s.endValue = value;
        s.startValue = prev;
        // Curvature 0 needs its own formula, as 1 - e^0 would be a zero divisor. A length of 0
        // makes these quotients infinite or NaN, but next_segment passes a segment with count 0
        // without loading them.
        if (curve == 0.0f)
            s.coefficient = (value - prev) / d;
        else
            s.coefficient = static_cast<float>((value - prev) / (1.0 - std::exp(curve)));
        s.step = curve / d;
        // Overwritten on each pass, so the last segment's end value remains. The curvature kept is
        // the last one that is not 0; release_jump reads it when the last segment is curved, and
        // then it is that segment's own.
        if (form == Form::Release) {
            p->finalValue = value;
            if (curve != 0.0f)
                p->lastCurvature = curve;
        }
        prev = value;
    }
    p->releaseCount = -1;
    p->curveStep = segs[0].step;
    p->increment = segs[0].coefficient;
    if (form == Form::Release) {
        p->releaseCount = segs[n - 1].count;
        if (InstrumentInstance *ip = owner(q, p))
            if (ip->releaseTime < p->releaseCount)
                ip->releaseTime = p->releaseCount;
    }
    return 0;
}

// Playing: carry on computing this period. Finished: the last value is set and segmentsLeft is 0.
// Holding: the last segment waits for the release.
enum class Step { Playing, Finished, Holding };

// Moves to the next segment once the current one has run out, passing
// segments of no length at once. `release` holds before the last segment.
Step next_segment(TransegState *p, float &v, bool release)
{
    auto *first = static_cast<TransegSegment *>(p->segmentMemory.auxp);
    for (;;) {
        // Tested before the countdown, so a waiting envelope stays unchanged and asks again next
        // period. After release_jump segmentsLeft is 1 and this no longer applies.
        if (release && p->segmentsLeft == 2)
            return Step::Holding;
        // A plain envelope is set to the exact end value here, which removes summed rounding and
        // the last gap of a k-rate curve.
        if (--p->segmentsLeft == 0) {
            // The release keeps the value it reached.
            if (!release && p->currentSegment)
                v = p->currentSegment->endValue;
            p->currentValue = v;
            return Step::Finished;
        }
        p->currentSegment = p->currentSegment ? p->currentSegment + 1 : first;
        p->periodsLeft = p->currentSegment->count;
        if (p->periodsLeft > 0)
            break;
        // With a count of 0 the value jumps to the segment's end and the loop goes on, so the next
        // segment starts from there.
        v = p->currentSegment->endValue;
        p->currentValue = v;
    }
    p->increment = p->currentSegment->coefficient;
    p->curveStep = p->currentSegment->step;
    // Each curve measures its exponent from its own start.
    p->curvePosition = 0.0f;
    p->currentValue = v;
    return Step::Playing;
}

// The note has been released: skip to the last segment and aim it from
// the current value at the final one over the release length.
Step release_jump(QUAREL *q, TransegState *p, float &v)
{
    auto *first = static_cast<TransegSegment *>(p->segmentMemory.auxp);
    InstrumentInstance *ip = owner(q, p);
    // Playing here means there is nothing to redirect. Once the jump is made segmentsLeft is 1, so
    // it happens a single time per init.
    if (!ip || !ip->releasing || p->segmentsLeft <= 1)
        return Step::Playing;
    // Pointer and count move together: with three segments and none begun, three steps lead from
    // null to the third.
    while (p->segmentsLeft > 1) {
        p->currentSegment = p->currentSegment ? p->currentSegment + 1 : first;
        p->segmentsLeft--;
    }
    TransegSegment &s = *p->currentSegment;
    s.count = p->releaseCount >= 0 ? p->releaseCount : ip->releaseTime;
    if (s.count > 0) {
        // Coefficients are per sample. From 0.3 to 0 over 20 periods of 4 samples the change is
        // -0.3 / 80 = -0.00375 a sample.
        double samples = static_cast<double>(s.count) * q->ksmps;
        if (s.step == 0.0f) {
            s.coefficient = static_cast<float>((p->finalValue - v) / samples);
        } else {
            s.coefficient =
                static_cast<float>((p->finalValue - v) / (1.0 - std::exp(p->lastCurvature)));
            s.step = static_cast<float>(p->lastCurvature / samples);
            // A curve is computed from startValue, so it has to begin at the value heard now; a
            // straight segment just adds to currentValue.
            s.startValue = v;
        }
        p->periodsLeft = s.count;
        p->increment = s.coefficient;
        p->curveStep = s.step;
        p->curvePosition = 0.0f;
        return Step::Playing;
    }
    // No release time: straight to the end.
    v = s.endValue;
    p->currentValue = v;
    p->segmentsLeft = 0;
    return Step::Finished;
}

// The output is the value computed in the period before; the rest prepares the next one. A final
// value set by release_jump is therefore heard one period later.
int kperf(QUAREL *q, TransegState *p, bool release)
{
    *p->out = p->currentValue;
    if (!p->segmentMemory.auxp)
        quarelDie(q, "%s", Str("Error: transeg not initialised (krate)\n"));
    if (p->segmentsLeft == 0)
        return 0;
    float v = p->currentValue;
    if (release && release_jump(q, p, v) == Step::Finished)
        return 0;
    // A segment of 10 periods entered here plays in this period and nine more, then the next
    // countdown reaches 0 and moves on.
    if (--p->periodsLeft <= 0) {
        Step s = next_segment(p, v, release);
        if (s != Step::Playing) {
            // Keeps the count from sinking further during a long hold; the next period takes it to
            // -1 and asks again.
            p->periodsLeft = 0;
            return 0;
        }
    }
    if (p->curveStep == 0.0f)
        p->currentValue += p->increment * q->ksmps;
    else
        p->currentValue = static_cast<float>(p->currentSegment->startValue +
                                             p->increment * (1.0 - std::exp(p->curvePosition)));
    // Moved after the value is computed, so a curve's first period computes x = 0 and repeats its
    // start value.
    p->curvePosition += q->ksmps * p->curveStep;
    return 0;
}

// Works as kperf does, but steps the value sample by sample and writes before each step, so a
// segment's first sample is its start value.
int aperf(QUAREL *q, TransegState *p, bool release)
{
    if (!p->segmentMemory.auxp)
        return perf_error(q, "%s", Str("transeg: not initialised (arate)\n"));
    float v = p->currentValue;
    if (p->segmentsLeft == 0)
        return 0;
    MYFLT *out = p->out;
    const int n = q->ksmps;
    // Nothing is left to ramp, so the whole period takes the final value.
    if (release && release_jump(q, p, v) == Step::Finished) {
        for (int i = 0; i < n; i++)
            out[i] = v;
        return 0;
    }
    if (--p->periodsLeft <= 0) {
        Step s = next_segment(p, v, release);
        if (s != Step::Playing) {
            p->periodsLeft = 0;
            for (int i = 0; i < n; i++)
                out[i] = v;
            return 0;
        }
    }
    const float inc = p->increment;
    if (p->curveStep == 0.0f) {
        for (int i = 0; i < n; i++) {
            out[i] = v;
            v += inc;
        }
    } else {
        const float start = p->currentSegment->startValue, step = p->curveStep;
        float x = p->curvePosition;
        for (int i = 0; i < n; i++) {
            out[i] = v;
            // The exponent moves before the value is computed, since the current value has just
            // been written. After a segment's last sample x has reached the full curvature and v
            // its end value.
            x += step;
            v = static_cast<float>(start + inc * (1.0 - std::exp(x)));
        }
        p->curvePosition = x;
    }
    p->currentValue = v;
    return 0;
}

TransegState *state(void *data) { return static_cast<TransegState *>(data); }

}  // namespace

extern "C" {
int trnset(QUAREL *q, void *d) { return setup(q, state(d), Form::Durations); }
int trnset_bkpt(QUAREL *q, void *d) { return setup(q, state(d), Form::Times); }
int trnsetr(QUAREL *q, void *d) { return setup(q, state(d), Form::Release); }
// The breakpoint form needs no performance routines of its own, because setup has already turned
// its times into lengths.
int ktrnseg(QUAREL *q, void *d) { return kperf(q, state(d), false); }
int trnseg(QUAREL *q, void *d) { return aperf(q, state(d), false); }
int ktrnsegr(QUAREL *q, void *d) { return kperf(q, state(d), true); }
int trnsegr(QUAREL *q, void *d) { return aperf(q, state(d), true); }
}

// The argument array dominates the struct, so raising kTransegArgs is what would trip this.
static_assert(sizeof(TransegState) <= quarel::kLastRealSize, "a row's data size is 16 bits");
