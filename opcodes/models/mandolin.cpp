// Two detuned plucked strings excited by a body response played once
// through a comb that stands for the pluck position.
#include "opcodes/models/physmod.h"
#include "opcodes/models/physutil.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"

namespace {

// Plucks two recirculating delay lines with a table that is read once. mandolinset finds the
// table, sizes the three delay lines from the lowest frequency and starts the countdown to the
// note's end. Each period mandolin retunes the strings if the frequency moved, then feeds every
// sample of the excitation, combed by the pluck position, into both loops through their filters.
// Once the table has ended the strings ring on feedback alone.
struct Mandolin {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amp, *frequency, *pluckPos, *detuning, *baseLoopGain, *s_rate, *ifn, *lowestFreq;
    FunctionTable *soundfile;
    MYFLT s_time;
    MYFLT s_lastOutput;
    DLineA delayLine1, delayLine2;
    DLineL combDelay;
    OneZero filter1, filter2;
    int32_t length;
    MYFLT lastFreq;
    MYFLT lastLength;
    int32_t dampTime;
    int32_t waveDone;
    int32_t kloop;
};

// Returns 1 on the sample where the table runs out, after pinning the position to the last point.
// The read at i + 1 then touches data[flen], so the table must own a point beyond its length.
int body_tick(Mandolin *p, MYFLT rate)
{
    const FunctionTable *ftp = p->soundfile;
    const MYFLT len = static_cast<MYFLT>(ftp->flen);
    int done = 0;
    p->s_time += rate;
    if (p->s_time >= len) {
        p->s_time = len - 1.0f;
        done = 1;
    } else if (!(p->s_time >= 0.0f)) {  // NaN too
        p->s_time = 0.0f;
    }
    const int32_t i = static_cast<int32_t>(p->s_time);
    const MYFLT *v = ftp->data;
    const MYFLT a = 0.05f * v[i];
    p->s_lastOutput = a + (p->s_time - static_cast<MYFLT>(i)) * 0.05f * (v[i + 1] - a);
    return done;
}

}  // namespace

namespace physmod {

const size_t kMandolinSize = sizeof(Mandolin);

int mandolinset(QUAREL *q, void *data)
{
    auto *p = static_cast<Mandolin *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for Mandolin"));
    p->soundfile = ftp;
    // A negative lowest frequency skips the rest of the setup, so the delay lines and the
    // countdown carry on from the earlier note.
    if (*p->lowestFreq < 0.0f)
        return 0;
    double f;
    if (*p->lowestFreq != 0.0f) {
        // Taking 90 percent of the lowest frequency lengthens the lines by about a ninth, which
        // leaves room for the detuned string.
        f = *p->lowestFreq * 0.9f;
    } else if (*p->frequency != 0.0f) {
        f = *p->frequency;
    } else {
        quarelWarning(q, "%s", Str("No base frequency for mandolin"));
        f = 50.0;
    }
    p->length = line_length(q, f);
    if (p->length < 1)
        return quarel::init_error(q, Str("%s: lowest frequency %g gives no usable delay line"),
                                  "mandol", f);
    p->lastFreq = 50.0f;
    make_DLineA(q, &p->delayLine1, p->length);
    make_DLineA(q, &p->delayLine2, p->length);
    make_DLineL(q, &p->combDelay, p->length);
    make_OneZero(&p->filter1);
    make_OneZero(&p->filter2);
    p->lastLength = q->sr / p->lastFreq;
    p->s_time = 0.0f;
    DLineL_setDelay(&p->combDelay, *p->pluckPos * 0.5f * p->lastLength);
    p->dampTime = static_cast<int32_t>(p->lastLength);
    p->waveDone = 0;
    extend_release(&p->h, periods(q->kr * 0.1f));
    p->kloop = periods((p->h.instance ? p->h.instance->offtim : 0.0) * q->kr);
    return 0;
}

int mandolin(QUAREL *q, void *data)
{
    auto *p = static_cast<Mandolin *>(data);
    const MYFLT amp = *p->amp * dbfs_recip(q);
    MYFLT loopGain = *p->baseLoopGain + p->lastFreq * 0.000005f;
    // The gain rises slightly with pitch, by 0.0022 at 440 Hz, and a loop gain above 1 would make
    // the strings grow without end.
    if (loopGain > 1.0f)
        loopGain = 0.99999f;
    // An early release pulls the countdown to 1, so the decrement below reaches 0 in this same
    // period.
    if (p->kloop > 0 && p->h.instance && p->h.instance->releasing)
        p->kloop = 1;
    if (*p->frequency != p->lastFreq) {
        p->lastFreq = *p->frequency;
        p->lastLength = q->sr / p->lastFreq;
        // The strings are detuned in opposite directions: a length of 100 and a detuning of 1.01
        // give delays of about 98.5 and 100.5 samples.
        DLineA_setDelay(q, &p->delayLine1, p->lastLength / *p->detuning - 0.5f);
        DLineA_setDelay(q, &p->delayLine2, p->lastLength * *p->detuning - 0.5f);
    }
    if (--p->kloop == 0)
        loopGain = (1.0f - amp) * 0.5f;
    const MYFLT scale = q->zeroDbfs;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++) {
        MYFLT temp = 0.0f;
        if (!p->waveDone) {
            p->waveDone = body_tick(p, *p->s_rate);
            temp = amp * p->s_lastOutput;
            temp = temp - DLineL_tick(&p->combDelay, temp);
        }
        MYFLT gain = loopGain;
        // The first dampTime + 1 samples recirculate at 0.7, which holds the loops down while the
        // pluck comes in.
        if (p->dampTime >= 0) {
            p->dampTime--;
            gain = 0.7f;
        }
        const MYFLT y1 = DLineA_tick(&p->delayLine1,
                                     OneZero_tick(&p->filter1, temp + p->delayLine1.lastOutput * gain));
        const MYFLT y2 = DLineA_tick(&p->delayLine2,
                                     OneZero_tick(&p->filter2, temp + p->delayLine2.lastOutput * gain));
        out[i] = scale * ((y1 + y2) * 3.7f);
    }
    return 0;
}

}  // namespace physmod
