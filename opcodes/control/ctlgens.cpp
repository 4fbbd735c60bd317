// Control generators: range wrapping and mirroring, crossfades, glides,
// vibrato and jitter, looping segments, random generators on the
// engine-wide generator, precise table oscillators, threshold triggers,
// signal sums and products, a resonator bank and foldover.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "opcodes/control/ctl_math.h"
#include "opcodes/control/lcg.h"
#include "engine/core/engine.h"
#include "engine/compiler/statement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::bipolar_draw;
using quarel::init_error;
using quarel::perf_error;
using quarel::phase_step;
using quarel::trunc_int;
using quarel::unipolar_draw;
using quarel::wrap_loop;
using quarel::wrap_position;

namespace {

constexpr int kMaxArgs = 1999;
constexpr uint32_t kPhaseMask = 0xFFFFFF;  // one cycle of a 24-bit phase
// Phase units in one cycle, 2 to the 24th. Dividing a rise by it gives the slope per phase unit.
constexpr float kPhaseUnit = 16777216.0f;

// Tells whether input n, counted from 0, is a signal, by bit n of the statement's mask. A block
// without a statement counts as having control-rate inputs.
bool audio_input(void *data, int n)
{
    auto *h = static_cast<OpcodeInstanceHeader *>(data);
    return h->statement && (h->statement->text.inputAudioMask >> n & 1) != 0;
}

// ---- wrap, mirror ----

// wrap and mirror share the block.
struct Wrap {
    OpcodeInstanceHeader h;
    MYFLT *out, *sig, *low, *high;
};

// Brings sig into the range by remainders. With limits -1 and 1, 1.5 gives -1 + fmod(2.5, 2) =
// -0.5, and -1.5 gives 1 - fmod(2.5, 2) = 0.5.
inline MYFLT wrap_value(MYFLT sig, MYFLT low, MYFLT high)
{
    // An empty or reversed range gives its midpoint. This also keeps a range of 0 away from fmod,
    // which would return NaN.
    if (low >= high)
        return (low + high) * 0.5f;
    MYFLT range = std::fabs(low - high);
    if (sig >= low)
        return low + std::fmod(static_cast<MYFLT>(sig - low), range);
    // Measured down from high, so a value whole ranges below low gives high, while one whole
    // ranges above gives low: with limits -1 and 1, -3 gives 1 and 3 gives -1.
    return high - std::fmod(static_cast<MYFLT>(high - sig), range);
}

// The audio form of wrap_value. It takes the difference and the remainder in double, so its
// results can differ from the control form in the last digits.
inline MYFLT wrap_value_a(MYFLT sig, MYFLT low, MYFLT high)
{
    if (low >= high)
        return (low + high) * 0.5f;
    double range = std::fabs(low - high);
    if (sig >= low)
        return static_cast<MYFLT>(low + std::fmod(static_cast<double>(sig) - low, range));
    return static_cast<MYFLT>(high - std::fmod(static_cast<double>(high) - sig, range));
}

int wrap_ik(QUAREL *, void *data)
{
    auto *p = static_cast<Wrap *>(data);
    *p->out = wrap_value(*p->sig, *p->low, *p->high);
    return 0;
}

int wrap_a(QUAREL *q, void *data)
{
    auto *p = static_cast<Wrap *>(data);
    MYFLT low = *p->low, high = *p->high;
    for (int n = 0; n < q->ksmps; n++)
        p->out[n] = wrap_value_a(p->sig[n], low, high);
    return 0;
}

// Reflection at the limits. Values far outside are first brought within
// one period (twice the range) of the low limit: the reflections repeat
// with that period, and one at a time would never end for them.
MYFLT mirror_value(MYFLT sig, MYFLT low, MYFLT high)
{
    if (low >= high)
        return (low + high) * 0.5f;
    if (std::isnan(sig))
        return sig;
    // fmod of infinity is NaN, so an infinite input is settled here as the limit on its own side.
    if (std::isinf(sig))
        return sig > 0 ? high : low;
    MYFLT x = sig;
    double period = 2.0 * (static_cast<double>(high) - low);
    // With limits 0 and 1 the period is 2. An input of 20.25 lies past 16 and becomes fmod(20.25,
    // 2) = 0.25, while 2.5 goes straight to the loop and is reflected to -0.5 and then to 0.5.
    if (std::fabs(static_cast<double>(x) - low) > 8.0 * period) {
        double r = std::fmod(static_cast<double>(x) - low, period);
        // fmod keeps the sign of its first argument, so distances below low come out negative and
        // need one period added.
        if (r < 0)
            r += period;
        x = static_cast<MYFLT>(low + r);
    }
    // Two reflections move the value by one period, so from 8 periods away about 16 are enough.
    // The guard of 64 ends the loop where rounding in a very narrow range stops the progress.
    for (int guard = 0; (x > high || x < low) && guard < 64; guard++)
        x = x > high ? static_cast<MYFLT>(2.0f * high - x) : static_cast<MYFLT>(2.0f * low - x);
    // Rounding may leave a value a hair outside after the reduction.
    return x > high ? high : (x < low ? low : x);
}

int mirror_ik(QUAREL *, void *data)
{
    auto *p = static_cast<Wrap *>(data);
    *p->out = mirror_value(*p->sig, *p->low, *p->high);
    return 0;
}

int mirror_a(QUAREL *q, void *data)
{
    auto *p = static_cast<Wrap *>(data);
    MYFLT low = *p->low, high = *p->high;
    for (int n = 0; n < q->ksmps; n++)
        p->out[n] = mirror_value(p->sig[n], low, high);
    return 0;
}

// ---- ntrpol ----

struct Ntrpol {
    OpcodeInstanceHeader h;
    MYFLT *out, *in1, *in2, *point, *imin, *imax;
    // Reciprocal of imax - imin, worked out at init for the control and audio forms.
    MYFLT pointFactor;
};

int ntrpol_i(QUAREL *q, void *data)
{
    auto *p = static_cast<Ntrpol *>(data);
    if (*p->imax == *p->imin)
        return init_error(q, "%s", Str("Min and max the same"));
    // Place of the point between imin and imax: 0 gives in1 and 1 gives in2. It is not clamped, so
    // points outside extrapolate; with limits 0 and 1, a point of 2 gives twice in2 less in1.
    MYFLT w = static_cast<MYFLT>((*p->point - *p->imin) / (*p->imax - *p->imin));
    *p->out = (*p->in2 - *p->in1) * w + *p->in1;
    return 0;
}

int ntrpol_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Ntrpol *>(data);
    // Equal limits would make the factor below infinite, so the note is refused at init.
    if (*p->imax == *p->imin)
        return init_error(q, "%s", Str("Min and max the same"));
    p->pointFactor = 1.0f / (*p->imax - *p->imin);
    return 0;
}

int ntrpol_k(QUAREL *, void *data)
{
    auto *p = static_cast<Ntrpol *>(data);
    MYFLT w = (*p->point - *p->imin) * p->pointFactor;
    *p->out = (*p->in2 - *p->in1) * w + *p->in1;
    return 0;
}

int ntrpol_a(QUAREL *q, void *data)
{
    auto *p = static_cast<Ntrpol *>(data);
    // One weight serves the whole block, so a moving point changes the mix at block boundaries
    // while the two signals are blended sample by sample.
    MYFLT w = (*p->point - *p->imin) * p->pointFactor;
    const MYFLT *a = p->in1, *b = p->in2;
    MYFLT *out = p->out;
    for (int n = 0; n < q->ksmps; n++)
        out[n] = (b[n] - a[n]) * w + a[n];
    return 0;
}

// ---- fold ----

struct Fold {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *incr;
    // The next input is taken at the first sample whose number exceeds this; a take moves it on by
    // incr.
    double index;
    int64_t sampleIndex;  // wide: a long note must not overflow it
    MYFLT value;
};

int fold_set(QUAREL *, void *data)
{
    auto *p = static_cast<Fold *>(data);
    p->index = 0;
    p->sampleIndex = 0;
    // Sample 0 does not exceed an index of 0, so a note puts out this 0 before its first take.
    p->value = 0;
    return 0;
}

// Samples the input and holds it for incr samples. With incr 2 the takes fall on samples 1, 3 and
// 5, with 1.5 on 1, 2, 4, 5 and 7. From 1 down, the input passes unchanged after sample 0.
int fold(QUAREL *q, void *data)
{
    auto *p = static_cast<Fold *>(data);
    double index = p->index, incr = *p->incr;
    int64_t s = p->sampleIndex;
    MYFLT value = p->value;
    for (int n = 0; n < q->ksmps; n++, s++) {
        if (static_cast<double>(s) > index) {
            index += incr;
            value = p->in[n];
        }
        p->out[n] = value;
    }
    p->index = index;
    p->sampleIndex = s;
    p->value = value;
    return 0;
}

// ---- lineto, tlineto ----

// Periods are counted, not summed from 1/kr in floats: a summed clock
// drifts by whole periods over a long glide, and a step more or fewer
// leaves the value past its input or short of it.
struct Lineto {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *ktime;
    // target is the input last accepted, val the present output and dur the glide time that was
    // read together with the target.
    MYFLT target, step, val, dur;
    int64_t periods;  // since the glide started
    int64_t steps;    // still to take
    int32_t first;
};

struct Tlineto {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *ktime, *trig;
    MYFLT target, step, val, dur;
    int64_t steps;  // still to take
    int32_t first;
};

// One step toward `end`, landing on it with the last and never passing it.
inline MYFLT glide_step(MYFLT val, MYFLT step, MYFLT end, int64_t &steps)
{
    // The last step returns end itself, so rounding errors from the added steps leave no offset.
    if (--steps == 0)
        return end;
    val += step;
    // The direction of the step decides which side of end counts as past it.
    return step > 0 ? std::min(val, end) : std::max(val, end);
}

// With dur and periods both 0, the first period is not yet over and the second is, so a glide can
// begin from the second period on.
int lineto_set(QUAREL *, void *data)
{
    auto *p = static_cast<Lineto *>(data);
    p->periods = 0;
    p->steps = 0;
    p->step = 0;
    p->dur = 0;
    p->first = 1;
    return 0;
}

int lineto(QUAREL *q, void *data)
{
    auto *p = static_cast<Lineto *>(data);
    MYFLT in = *p->in;
    if (p->first) {
        // The first period takes its input as both value and target, so the output begins there
        // without a glide.
        p->target = p->val = in;
        p->first = 0;
    }
    // Over once more than kr x glide time periods have passed.
    auto over = [p, q] {
        return static_cast<double>(p->periods) > static_cast<double>(q->kr) * p->dur;
    };
    // A new input is accepted once the current glide time is over. Changes before that are not
    // followed; the input as it stands at that moment starts the next glide from the old target.
    if (in != p->target && over()) {
        p->dur = *p->ktime;
        p->val = p->target;
        p->periods = 0;
        // At kr 100 a time of 0.5 gives 50 - 1 = 49 steps. The present period still puts out the
        // old target and the next 49 take the steps.
        int64_t steps = int64_t{trunc_int(static_cast<double>(q->kr) * p->dur)} - 1;
        // Under two periods there is no glide to take: the value jumps.
        if (steps > 0) {
            p->step = (in - p->target) / static_cast<MYFLT>(steps);
            p->steps = steps;
        } else {
            p->step = 0;
            p->steps = 0;
            p->val = in;
        }
        // Set in both cases, so the same input does not start another glide.
        p->target = in;
    } else if (p->steps > 0) {
        p->val = glide_step(p->val, p->step, p->target, p->steps);
    }
    // Counting stops once over, so the count cannot overflow.
    if (!over())
        p->periods++;
    *p->out = p->val;
    return 0;
}

int tlineto_set(QUAREL *, void *data)
{
    auto *p = static_cast<Tlineto *>(data);
    p->steps = 0;
    p->step = 0;
    p->dur = 1;
    p->first = 1;
    return 0;
}

int tlineto(QUAREL *q, void *data)
{
    auto *p = static_cast<Tlineto *>(data);
    MYFLT in = *p->in;
    if (p->first) {
        p->target = p->val = in;
        p->first = 0;
    }
    // A nonzero trigger sets a glide up but takes no step in that period. Held nonzero with a
    // positive time, it sets the glide up again each period and the value stays put, so a pulse of
    // one period is what lets it move.
    if (*p->trig != 0) {
        p->dur = *p->ktime;
        // At kr 100 a time of 0.5 gives 51 steps, the first of them in the period after the
        // trigger.
        const int64_t steps = int64_t{trunc_int(static_cast<double>(q->kr) * p->dur)} + 1;
        // A glide time of 0 or less has no steps to take: the value jumps.
        if (steps > 0 && p->dur > 0) {
            // From where the value is, so a glide cut short still ends on
            // the new input; from rest the value is the old target.
            p->step = (in - p->val) / static_cast<MYFLT>(steps);
            p->steps = steps;
        } else {
            p->step = 0;
            p->steps = 0;
            p->val = in;
        }
        p->target = in;
    } else if (p->steps > 0) {
        // Runs in periods without a trigger; changes of the input are ignored here, as the glide
        // heads for the stored target.
        p->val = glide_step(p->val, p->step, p->target, p->steps);
    }
    *p->out = p->val;
    return 0;
}

// ---- vibrato, vibr ----

struct VibratoState {
    // Rates at which new amplitude and frequency deviations are drawn. The phases, end points and
    // slopes below come in the same two sets.
    MYFLT ampRate, freqRate;
    double position;
    // Table positions to move per control period for 1 Hz.
    double incrPerHz;
    int32_t tablen;
    uint32_t ampPhase, freqPhase;
    MYFLT ampNum1, ampNum2, freqNum1, freqNum2;
    MYFLT ampSlope, freqSlope;
    FunctionTable *ftp;
};

struct Vibrato {
    OpcodeInstanceHeader h;
    MYFLT *out, *avgAmp, *avgFreq, *ampAmount, *freqAmount;
    MYFLT *ampMinRate, *ampMaxRate, *freqMinRate, *freqMaxRate, *ifn, *iphs;
    VibratoState s;
};

// Has its ranges fixed as constants. Sharing VibratoState lets vibrato_step serve both opcodes.
struct Vibr {
    OpcodeInstanceHeader h;
    MYFLT *out, *avgAmp, *avgFreq, *ifn;
    VibratoState s;
};

// The deviation ranges of vibr.
constexpr MYFLT kVibrAmpAmount = 1.59055f, kVibrFreqAmount = 0.629921f;
constexpr MYFLT kVibrSlowSpan = 1.0872298f, kVibrSlowMin = 1.19377f;
constexpr MYFLT kVibrFastSpan = 2.0f, kVibrFastMin = 1.0f;

// The length and the increment are stored with the table because both depend on it. vibrato_step
// takes a null ftp as a sign that init did not get this far.
void vibrato_table(QUAREL *q, VibratoState &s, FunctionTable *ftp)
{
    s.ftp = ftp;
    s.tablen = ftp->flen;
    s.incrPerHz = static_cast<double>(s.tablen) * q->onedkr;
}

int vibrato_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vibrato *>(data);
    VibratoState &s = p->s;
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::lookup_failed(q);
    MYFLT phs = *p->iphs;
    // A negative iphs matches neither branch, so the position already in the block carries on.
    if (phs == 0) {
        s.position = 0;
    } else if (phs > 0) {
        // A positive phase is a fraction of one cycle of the table.
        double f = phs - std::floor(static_cast<double>(phs));
        // A phase of 0.25 in a table of 1024 gives position 256, and 3.25 gives the same.
        s.position = wrap_position(f * ftp->flen, ftp->flen);
    }
    s.ampRate = unipolar_draw(q) * (*p->freqMaxRate - *p->freqMinRate) + *p->freqMinRate;
    s.freqRate = unipolar_draw(q) * (*p->ampMaxRate - *p->ampMinRate) + *p->ampMinRate;
    vibrato_table(q, s, ftp);
    return 0;
}

int vibr_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vibr *>(data);
    VibratoState &s = p->s;
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::lookup_failed(q);
    s.position = 0;
    s.ampRate = unipolar_draw(q) * kVibrSlowSpan + kVibrSlowMin;
    s.freqRate = unipolar_draw(q) * kVibrFastSpan + kVibrFastMin;
    vibrato_table(q, s, ftp);
    return 0;
}

// Moves one random line along. When the phase passes 24 bits, the old end point becomes the start,
// so the line does not jump, and a new rate, end point and slope are set. The excess stays in the
// phase, which keeps the timing.
inline void next_deviation(QUAREL *q, uint32_t &phase, MYFLT &rate, MYFLT &num1, MYFLT &num2,
                           MYFLT &slope, MYFLT minRate, MYFLT maxRate)
{
    // A negative rate arrives as a large unsigned step: it runs the phase downward, and a new
    // segment is drawn when the phase passes below 0.
    phase += phase_step(static_cast<double>(rate * q->maxLenByKr));
    if (phase > kPhaseMask) {
        rate = unipolar_draw(q) * (maxRate - minRate) + minRate;
        phase &= kPhaseMask;
        num1 = num2;
        num2 = bipolar_draw(q);
        slope = (num2 - num1) / kPhaseUnit;
    }
}

int vibrato_step(QUAREL *q, VibratoState &s, MYFLT *out, MYFLT avgAmp, MYFLT avgFreq,
                 MYFLT ampAmount, MYFLT freqAmount, MYFLT ampMin, MYFLT ampMax, MYFLT freqMin,
                 MYFLT freqMax)
{
    if (!s.ftp)
        return perf_error(q, "%s", Str("vibrato(krate): not initialised"));
    // The exponent lies on the line from num1 to num2 and works in powers of 2: with an amount of
    // 1, a deviation of 1 doubles the average and -1 halves it.
    MYFLT ampExp = (s.ampNum1 + static_cast<MYFLT>(s.ampPhase) * s.ampSlope) * ampAmount;
    MYFLT freqExp = (s.freqNum1 + static_cast<MYFLT>(s.freqPhase) * s.freqSlope) * freqAmount;
    // A position kept from an earlier note may belong to a longer table.
    double pos = wrap_position(s.position, s.tablen);
    const MYFLT *t = s.ftp->data;
    int32_t i = static_cast<int32_t>(pos);
    MYFLT frac = static_cast<MYFLT>(pos - i);
    // At the last sample t[i + 1] is the guard point behind the table.
    MYFLT v = t[i] + (t[i + 1] - t[i]) * frac;
    *out = std::pow(2.0f, ampExp) * avgAmp * v;
    // The position and the deviations move after the output is formed, so the first value of a
    // note is read at its starting phase.
    pos += static_cast<double>(std::pow(2.0f, freqExp) * avgFreq) * s.incrPerHz;
    s.position = wrap_position(pos, s.tablen);
    next_deviation(q, s.ampPhase, s.ampRate, s.ampNum1, s.ampNum2, s.ampSlope, ampMin, ampMax);
    next_deviation(q, s.freqPhase, s.freqRate, s.freqNum1, s.freqNum2, s.freqSlope, freqMin,
                   freqMax);
    return 0;
}

int vibrato(QUAREL *q, void *data)
{
    auto *p = static_cast<Vibrato *>(data);
    return vibrato_step(q, p->s, p->out, *p->avgAmp, *p->avgFreq, *p->ampAmount, *p->freqAmount,
                        *p->ampMinRate, *p->ampMaxRate, *p->freqMinRate, *p->freqMaxRate);
}

int vibr(QUAREL *q, void *data)
{
    auto *p = static_cast<Vibr *>(data);
    // Passes constants where vibrato passes its arguments; the rest of the work is the same.
    return vibrato_step(q, p->s, p->out, *p->avgAmp, *p->avgFreq, kVibrAmpAmount,
                        kVibrFreqAmount, kVibrFastMin, kVibrFastMin + kVibrFastSpan,
                        kVibrSlowMin, kVibrSlowMin + kVibrSlowSpan);
}

// ---- jitter2, jitter, jspline ----

struct Jitter2 {
    OpcodeInstanceHeader h;
    MYFLT *out, *gamp, *amp1, *cps1, *amp2, *cps2, *amp3, *cps3;
    int32_t defaultMode;
    uint32_t phase[3];
    // A line from num1 at phase 0 to num2 at a full cycle.
    struct Segment {
        MYFLT num1, num2, slope;
    } seg[3];
};

int jitter2_set(QUAREL *, void *data)
{
    auto *p = static_cast<Jitter2 *>(data);
    // Six zero arguments choose built-in amplitudes and rates. The choice is made at init, so
    // arguments that turn nonzero later do not affect the running note.
    p->defaultMode = *p->amp1 == 0 && *p->amp2 == 0 && *p->amp3 == 0 && *p->cps1 == 0 &&
                     *p->cps2 == 0 && *p->cps3 == 0;
    for (int j = 0; j < 3; j++) {
        p->seg[j].slope = 0;
        p->phase[j] = 0;
    }
    return 0;
}

int jitter2(QUAREL *q, void *data)
{
    auto *p = static_cast<Jitter2 *>(data);
    // The three line values are taken before the phases move, so the first period reads them at
    // phase 0.
    MYFLT s[3];
    for (int j = 0; j < 3; j++)
        s[j] = p->seg[j].num1 + static_cast<MYFLT>(p->phase[j]) * p->seg[j].slope;
    MYFLT scale = q->maxLenByKr;
    // The built-in weights 0.5, 0.3 and 0.2 add up to 1, which leaves the level to gamp.
    if (p->defaultMode) {
        *p->out = (s[0] * 0.5f + s[1] * 0.3f + s[2] * 0.2f) * *p->gamp;
        p->phase[0] += phase_step(scale * 0.8207123f);
        p->phase[1] += phase_step(scale * 7.009019f);
        p->phase[2] += phase_step(scale * 10.0f);
    } else {
        *p->out = (s[0] * *p->amp1 + s[1] * *p->amp2 + s[2] * *p->amp3) * *p->gamp;
        p->phase[0] += phase_step(*p->cps1 * scale);
        p->phase[1] += phase_step(*p->cps2 * scale);
        p->phase[2] += phase_step(*p->cps3 * scale);
    }
    // The lines renew independently of one another. Going through them in index order fixes which
    // draw of the shared generator goes to which line.
    for (int j = 0; j < 3; j++) {
        if (p->phase[j] > kPhaseMask) {
            Jitter2::Segment &g = p->seg[j];
            p->phase[j] &= kPhaseMask;
            g.num1 = g.num2;
            g.num2 = bipolar_draw(q);
            g.slope = (g.num2 - g.num1) / kPhaseUnit;
        }
    }
    return 0;
}

struct Jitter {
    OpcodeInstanceHeader h;
    MYFLT *out, *amp, *cpsMin, *cpsMax;
    MYFLT rate;
    uint32_t phase;
    int32_t first;
    MYFLT num1, num2, slope;
};

int jitter_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Jitter *>(data);
    // Drawn at init so that the first period has a value to put out; it then becomes the start of
    // the first line.
    p->num2 = bipolar_draw(q);
    p->first = 1;
    p->phase = 0;
    return 0;
}

int jitter(QUAREL *q, void *data)
{
    auto *p = static_cast<Jitter *>(data);
    // The first period puts out num2 itself and then goes on to the renewal below, which draws a
    // rate and makes num2 the start point. Later periods get that far once the phase passes its 24
    // bits.
    if (p->first) {
        p->first = 0;
        *p->out = p->num2 * *p->amp;
    } else {
        *p->out = (p->num1 + static_cast<MYFLT>(p->phase) * p->slope) * *p->amp;
        p->phase += phase_step(p->rate * q->maxLenByKr);
        if (p->phase <= kPhaseMask)
            return 0;
    }
    p->rate = unipolar_draw(q) * (*p->cpsMax - *p->cpsMin) + *p->cpsMin;
    p->phase &= kPhaseMask;
    p->num1 = p->num2;
    p->num2 = bipolar_draw(q);
    p->slope = (p->num2 - p->num1) / kPhaseUnit;
    return 0;
}

// The cubic segments of jspline and rspline: Hermite from point 0 to
// point 1 with slopes 0 and 1.
struct Spline {
    // pos runs from 0 to 1 within a segment, and incr is its step per period or per sample.
    double incr, pos;
    // Set until the first advance has built a segment from the points drawn at init.
    int32_t first;
    int32_t audioFirst;   // the first input (amplitude or minimum) is a-rate
    MYFLT p0, p1, p2, s0, s1, cubic, square;

    // Drops the oldest point and takes next as the point after the segment's end. The end slope is
    // half the distance between the points on either side of it and becomes the next start slope,
    // so neighbouring segments meet without a kink.
    void shift(MYFLT next)
    {
        p0 = p1;
        p1 = p2;
        p2 = next;
        s0 = s1;
        s1 = (p2 - p0) * 0.5f;
        MYFLT d = p1 - p0;
        MYFLT a = s0 - d, b = s1 - d;
        // For p0 = 0, p1 = 1 and both slopes 0 the coefficients are -2 and 3, so value() gives 0.5
        // at 0.5 and 1 at 1.
        cubic = a + b;
        square = -(b + 2.0f * a);
    }
    // Nested evaluation of the cubic; at pos 0 it gives p0 and at pos 1 it gives p1, up to
    // rounding.
    MYFLT value() const
    {
        MYFLT x = static_cast<MYFLT>(pos);
        return ((cubic * x + square) * x + s0) * x + p0;
    }
};

struct Jspline {
    OpcodeInstanceHeader h;
    MYFLT *out, *amp, *cpsMin, *cpsMax;
    Spline s;
};

int jspline_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Jspline *>(data);
    // The first shift moves these two draws into p0 and p1 and adds a third, so the opening
    // segment runs from the first draw to the second.
    p->s.p1 = bipolar_draw(q);
    p->s.p2 = bipolar_draw(q);
    // Shifted into the start slope of the opening segment, so the curve leaves its first point
    // flat.
    p->s.s1 = 0;
    p->s.first = 1;
    p->s.audioFirst = audio_input(data, 0);
    p->s.pos = 0;
    return 0;
}

inline void jspline_segment(QUAREL *q, Spline &s, MYFLT fmin, MYFLT fmax, MYFLT period)
{
    s.incr = static_cast<double>(unipolar_draw(q) * (fmax - fmin) + fmin) * period;
    // An increment of 0 would leave pos where it is, and the rate would not be drawn again. With
    // 1, the next advance starts a new segment.
    if (s.incr == 0)
        s.incr = 1;
    // Whole segments off, a position of exactly 1 staying.
    if (s.pos > 1)
        s.pos = s.pos - std::ceil(s.pos) + 1.0;
    s.shift(bipolar_draw(q));
}

inline void jspline_advance(QUAREL *q, Spline &s, MYFLT fmin, MYFLT fmax, MYFLT period)
{
    // The first call builds a segment without moving, so the curve is heard from its first point.
    if (s.first) {
        s.first = 0;
        jspline_segment(q, s, fmin, fmax, period);
        return;
    }
    s.pos += s.incr;
    if (s.pos >= 1)
        jspline_segment(q, s, fmin, fmax, period);
}

int jspline_k(QUAREL *q, void *data)
{
    auto *p = static_cast<Jspline *>(data);
    jspline_advance(q, p->s, *p->cpsMin, *p->cpsMax, q->onedkr);
    *p->out = p->s.value() * *p->amp;
    return 0;
}

int jspline_a(QUAREL *q, void *data)
{
    auto *p = static_cast<Jspline *>(data);
    MYFLT fmin = *p->cpsMin, fmax = *p->cpsMax;
    for (int n = 0; n < q->ksmps; n++) {
        // Advances once per sample with the sample period, where jspline_k advances once per block
        // with the control period; the rates keep their meaning in Hz.
        jspline_advance(q, p->s, fmin, fmax, q->onedsr);
        p->out[n] = p->s.value() * (p->s.audioFirst ? p->amp[n] : *p->amp);
    }
    return 0;
}

// ---- loopseg, loopxseg, lpshold, looptseg, loopsegp, lpsholdp ----

// The working copy needs two entries beyond the list.
constexpr int kMaxListArgs = kMaxArgs - 2;

struct LoopSeg {
    OpcodeInstanceHeader h;
    MYFLT *out, *freq, *retrig, *iphase;
    MYFLT *argums[kMaxArgs];
    // Rebuilt by segment_value in each call, with a leading 0 in front of the list and a copy of
    // the first value behind it.
    MYFLT args[kMaxArgs];
    double phase;
    int32_t listLength;
};

struct LoopTSeg {
    OpcodeInstanceHeader h;
    MYFLT *out, *freq, *retrig, *iphase;
    // Groups the argument pointers in threes. The final value of the list falls into the value
    // slot of the entry after the last segment, where looptseg reads it.
    struct {
        MYFLT *value, *type, *time;
    } seg[kMaxArgs / 3];
    double phase;
    int32_t segments;
};
// The looptseg row reserves sizeof(LoopSeg), so this block has to fit inside that size.
static_assert(sizeof(LoopTSeg) <= sizeof(LoopSeg));

struct LoopSegP {
    OpcodeInstanceHeader h;
    MYFLT *out, *kphase;
    MYFLT *argums[kMaxArgs];
    MYFLT args[kMaxArgs];
    int32_t listLength;
};

int too_long(QUAREL *q, int n)
{
    return init_error(q, Str("loop opcode: %d list arguments, at most %d allowed"), n,
                      kMaxListArgs);
}

int loopseg_set(QUAREL *q, void *data)
{
    auto *p = static_cast<LoopSeg *>(data);
    // Arguments left after freq, retrig and iphase.
    int n = quarelGetInputArgCnt(data) - 3;
    if (n < 0)
        n = 0;
    if (n > kMaxListArgs)
        return too_long(q, n);
    p->listLength = n;
    // The list is made of value and time pairs, so an odd count leaves one incomplete; the note
    // continues after the warning.
    if (n & 1)
        quarelWarning(q, "%s", Str("loop opcode: wrong argument count"));
    // Start time of the first segment. segment_value fills the entries from 1 on and relies on
    // this one being 0.
    p->args[0] = 0;
    p->phase = *p->iphase;
    return 0;
}

int looptseg_set(QUAREL *q, void *data)
{
    auto *p = static_cast<LoopTSeg *>(data);
    int list = quarelGetInputArgCnt(data) - 3;
    if (list > kMaxListArgs)
        return too_long(q, list);
    // Whole segments of value, type and time, then the final value.
    if (list < 4 || (list - 1) % 3 != 0)
        return init_error(q, Str("looptseg: %d list arguments; it needs segments of value, "
                                 "type and time followed by a final value"),
                          list < 0 ? 0 : list);
    // A list of 7 holds two segments and the final value: 8 / 3 gives 2.
    p->segments = (list + 1) / 3;
    p->phase = *p->iphase;
    return 0;
}

int loopsegp_set(QUAREL *q, void *data)
{
    auto *p = static_cast<LoopSegP *>(data);
    int n = quarelGetInputArgCnt(data) - 1;
    if (n < 0)
        n = 0;
    if (n > kMaxListArgs)
        return too_long(q, n);
    p->listLength = n;
    p->args[0] = 0;
    return 0;
}

enum class Shape { Linear, Exponential, Hold };

// The fraction keeps the sign of x, -0.25 for -1.25, which is why loopseg adds 1 to a negative
// phase.
inline double frac_part(double x)
{
    return x - std::trunc(x);
}

// Finds the segment of the cycle that holds `pos` and writes its value;
// no segment (a total of 0, or rounding below 1) leaves the output alone.
template <Shape S>
void segment_value(MYFLT *out, MYFLT *args, MYFLT *const *argums, int32_t len, double pos)
{
    for (int32_t j = 1; j <= len; j++)
        args[j] = *argums[j - 1];
    // Closes the cycle: in a list of whole pairs, the last segment leads back to the first value.
    args[len + 1] = len > 0 ? *argums[0] : 0.0f;
    // The even entries are the times. A list of 0, 1, 10, 3 becomes 0, 0, 1, 10, 3, 0 and has a
    // total of 4.
    MYFLT total = 0;
    for (int32_t j = 0; j < len + 1; j += 2)
        total += args[j];
    MYFLT beg = 0;
    int32_t m = len / 2;
    MYFLT fpos = static_cast<MYFLT>(pos);
    // That list covers 0 to 0.25 and 0.25 to 1 of the cycle. At pos 0.5 the second segment
    // applies: fract is 0.25 / 0.75 = 1/3, and the linear value is 10 + (0 - 10) / 3, about 6.67.
    for (int32_t k = 0; k < m; k++) {
        int32_t j = 2 * k;
        beg += args[j] / total;
        MYFLT end = args[j + 2] / total + beg;
        if (beg <= pos && pos < end) {
            MYFLT a = args[j + 1], b = args[j + 3];
            MYFLT fract = (fpos - beg) / (end - beg);
            // The factor in the exponential form is 1 / (1 - e), so its curve starts at a and
            // reaches b when fract is 1.
            if (S == Shape::Linear)
                *out = a + (b - a) * fract;
            else if (S == Shape::Exponential)
                *out = a + (1.0f - std::exp(fract)) * static_cast<MYFLT>(b - a) * -0.5819767f;
            else
                *out = a;
            return;
        }
    }
}

template <Shape S>
int loopseg(QUAREL *q, void *data)
{
    auto *p = static_cast<LoopSeg *>(data);
    double incr = static_cast<double>(*p->freq) * q->onedkr;
    // The phase is reset before the value is read, so a retrig held nonzero keeps the output at
    // iphase.
    if (*p->retrig != 0)
        p->phase = frac_part(*p->iphase);
    double pos = p->phase;
    segment_value<S>(p->out, p->args, p->argums, p->listLength, pos);
    // Negative rates run the cycle backwards: 0.1 - 0.25 = -0.15 is lifted to 0.85.
    double phs = frac_part(pos + incr);
    if (phs < 0)
        phs += 1;
    p->phase = phs;
    return 0;
}

// Differs from loopseg in that a segment carries its own curve type and the cycle ends on a
// separate final value instead of the first one.
int looptseg(QUAREL *q, void *data)
{
    auto *p = static_cast<LoopTSeg *>(data);
    double incr = static_cast<double>(*p->freq) * q->onedkr;
    if (*p->retrig != 0)
        p->phase = frac_part(*p->iphase);
    double pos = p->phase;
    MYFLT fpos = static_cast<MYFLT>(pos);
    int32_t nseg = p->segments;
    MYFLT total = 0;
    for (int32_t i = 0; i < nseg; i++)
        total += *p->seg[i].time;
    MYFLT beg = 0;
    for (int32_t i = 0; i < nseg; i++) {
        MYFLT end = *p->seg[i].time / total + beg;
        if (beg <= pos && pos < end) {
            MYFLT fract = (fpos - beg) / (end - beg);
            MYFLT a = *p->seg[i].value, b = *p->seg[i + 1].value, type = *p->seg[i].type;
            // Type 0 is a straight line and has to be kept out of the formula below, which would
            // divide 0 by 0. Both forms run from a at fract 0 to b at fract 1.
            if (type == 0)
                *p->out = a + fract * (b - a);
            else
                *p->out = static_cast<MYFLT>((1.0f - std::exp(type * fract)) * (b - a)) /
                              (1.0f - std::exp(type)) + a;
            break;
        }
        beg = end;
    }
    MYFLT phs = static_cast<MYFLT>(pos + incr);
    phs -= std::trunc(phs);
    if (phs < 0)
        phs += 1;
    p->phase = phs;
    return 0;
}

template <Shape S>
int loopsegp(QUAREL *, void *data)
{
    auto *p = static_cast<LoopSegP *>(data);
    // The phase comes from the caller, so whole cycles are taken off and negative phases lifted:
    // 2.25 and -0.75 both read the cycle at 0.25.
    MYFLT ph = *p->kphase;
    ph -= std::trunc(ph);
    if (ph < 0)
        ph += 1;
    segment_value<S>(p->out, p->args, p->argums, p->listLength, ph);
    return 0;
}

// ---- urd, duserrnd, cuserrnd, random ----

struct Durand {
    OpcodeInstanceHeader h;
    MYFLT *out, *tableNum;
    int32_t stored;
    FunctionTable *ftp;
};

struct Curand {
    OpcodeInstanceHeader h;
    MYFLT *out, *min, *max, *tableNum;
    int32_t stored;
    FunctionTable *ftp;
};

// Looks the table up again only when its number changed.
template <class P>
int table_check(QUAREL *q, P *p)
{
    // Numbers are compared after truncation, so 3.2 and 3.7 count as the same table and cause no
    // new lookup.
    int32_t n = trunc_int(*p->tableNum);
    if (n != p->stored || !p->ftp) {
        FunctionTable *ftp = quarelFTFindP(q, p->tableNum);
        if (!ftp)
            return perf_error(q, Str("Invalid ftable no. %f"), static_cast<double>(*p->tableNum));
        p->ftp = ftp;
        p->stored = n;
    }
    return 0;
}

// The init-time forms: a performance-time report would end the whole
// run while no note is performing, so they look up and report at init.
template <class P>
int table_check_init(QUAREL *q, P *p)
{
    p->stored = 0;
    FunctionTable *ftp = quarelFTnp2Find(q, p->tableNum);
    if (!ftp)
        return init_error(q, Str("Invalid ftable no. %f"), static_cast<double>(*p->tableNum));
    p->ftp = ftp;
    p->stored = trunc_int(*p->tableNum);
    return 0;
}

inline MYFLT discrete_draw(QUAREL *q, const FunctionTable *ftp)
{
    // Given uniform draws, a value's share of the entries is its probability. A draw of 0.6 from 4
    // entries picks index 2.
    double r = unipolar_draw(q);
    int32_t index = static_cast<int32_t>(r * ftp->flen);
    return ftp->data[index];
}

// A draw of exactly 1 reads the guard point itself.
inline MYFLT continuous_draw(QUAREL *q, const FunctionTable *ftp)
{
    // A draw of 0.6 from 4 entries gives 2.4 and reads 0.4 of the way from entry 2 to entry 3.
    MYFLT x = unipolar_draw(q) * static_cast<MYFLT>(ftp->flen);
    int32_t i = static_cast<int32_t>(x);
    MYFLT frac = x - static_cast<MYFLT>(i);
    if (i >= ftp->flen) {
        i = ftp->flen - 1;
        frac = 1;
    }
    const MYFLT *t = ftp->data;
    return t[i] + (t[i + 1] - t[i]) * frac;
}

int durand_k(QUAREL *q, void *data)
{
    auto *p = static_cast<Durand *>(data);
    if (int r = table_check(q, p))
        return r;
    *p->out = discrete_draw(q, p->ftp);
    return 0;
}

int durand_i(QUAREL *q, void *data)
{
    auto *p = static_cast<Durand *>(data);
    if (int r = table_check_init(q, p))
        return r;
    *p->out = discrete_draw(q, p->ftp);
    return 0;
}

int durand_a(QUAREL *q, void *data)
{
    auto *p = static_cast<Durand *>(data);
    if (int r = table_check(q, p))
        return r;
    // The table number is checked once per block, so a change takes effect at a block boundary.
    const FunctionTable *ftp = p->ftp;
    for (int n = 0; n < q->ksmps; n++)
        p->out[n] = discrete_draw(q, ftp);
    return 0;
}

// Table values are taken as fractions of the range: 0 maps to min and 1 to max, and values outside
// 0 to 1 go beyond the limits.
int curand_k(QUAREL *q, void *data)
{
    auto *p = static_cast<Curand *>(data);
    if (int r = table_check(q, p))
        return r;
    *p->out = continuous_draw(q, p->ftp) * (*p->max - *p->min) + *p->min;
    return 0;
}

int curand_i(QUAREL *q, void *data)
{
    auto *p = static_cast<Curand *>(data);
    if (int r = table_check_init(q, p))
        return r;
    *p->out = continuous_draw(q, p->ftp) * (*p->max - *p->min) + *p->min;
    return 0;
}

int curand_a(QUAREL *q, void *data)
{
    auto *p = static_cast<Curand *>(data);
    if (int r = table_check(q, p))
        return r;
    MYFLT min = *p->min, range = *p->max - *p->min;
    const FunctionTable *ftp = p->ftp;
    for (int n = 0; n < q->ksmps; n++)
        p->out[n] = min + continuous_draw(q, ftp) * range;
    return 0;
}

struct Range {
    OpcodeInstanceHeader h;
    MYFLT *out, *min, *max;
};

int range_rand_ik(QUAREL *q, void *data)
{
    auto *p = static_cast<Range *>(data);
    *p->out = unipolar_draw(q) * (*p->max - *p->min) + *p->min;
    return 0;
}

int range_rand_a(QUAREL *q, void *data)
{
    auto *p = static_cast<Range *>(data);
    MYFLT min = *p->min, range = *p->max - *p->min;
    for (int n = 0; n < q->ksmps; n++)
        p->out[n] = unipolar_draw(q) * range + min;
    return 0;
}

// ---- randomh, randomi, rspline ----

struct RandomH {
    OpcodeInstanceHeader h;
    MYFLT *out, *min, *max, *freq, *mode, *first;
    int16_t audioFreq;
    uint32_t phase;
    // The held value is a fraction of the range, so moving limits move the output between draws
    // too.
    MYFLT current;
};

struct RandomI {
    OpcodeInstanceHeader h;
    MYFLT *out, *min, *max, *freq, *mode, *first;
    int16_t audioFreq;
    uint32_t phase;
    MYFLT current, next, slope;
};

// The first value of mode 2, as a fraction of the range.
inline MYFLT start_fraction(MYFLT first, MYFLT min, MYFLT max)
{
    // With limits 0 and 20 a first value of 5 becomes 0.25. Equal limits give 0, since the
    // division would be by 0.
    MYFLT range = max - min;
    return range != 0 ? (first - min) / range : 0.0f;
}

int randomh_set(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomH *>(data);
    p->phase = 0;
    // Mode 2 starts from the given value and mode 3 from a random one; the others start at the
    // minimum.
    int32_t mode = trunc_int(*p->mode);
    if (mode == 2)
        p->current = start_fraction(*p->first, *p->min, *p->max);
    else if (mode == 3)
        p->current = unipolar_draw(q);
    else
        p->current = 0;
    p->audioFreq = audio_input(data, 2);
    return 0;
}

int randomh_k(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomH *>(data);
    *p->out = p->current * (*p->max - *p->min) + *p->min;
    // The phase moves after the output, so the starting value is heard before the first draw can
    // replace it.
    p->phase += phase_step(*p->freq * q->maxLenByKr);
    if (p->phase > kPhaseMask) {
        p->phase &= kPhaseMask;
        p->current = unipolar_draw(q);
    }
    return 0;
}

int randomh_a(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomH *>(data);
    MYFLT min = *p->min, range = *p->max - *p->min;
    // Stands for the whole block when the frequency is a control value; a signal frequency
    // replaces it sample by sample in the loop.
    uint32_t inc = phase_step(*p->freq * q->sicvt);
    for (int n = 0; n < q->ksmps; n++) {
        p->out[n] = min + p->current * range;
        if (p->audioFreq)
            inc = phase_step(p->freq[n] * q->sicvt);
        p->phase += inc;
        if (p->phase > kPhaseMask) {
            p->current = unipolar_draw(q);
            p->phase &= kPhaseMask;
        }
    }
    return 0;
}

int randomi_set(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomI *>(data);
    p->phase = 0;
    int32_t mode = trunc_int(*p->mode);
    // Modes 1 to 3 draw an end point now, so the line moves from the start. Other modes hold the
    // minimum for one cycle, and the first wrap begins the motion from there.
    if (mode >= 1 && mode <= 3) {
        if (mode == 1)
            p->current = 0;
        else if (mode == 2)
            p->current = start_fraction(*p->first, *p->min, *p->max);
        else
            p->current = unipolar_draw(q);
        p->next = unipolar_draw(q);
        p->slope = (p->next - p->current) / kPhaseUnit;
    } else {
        p->current = p->next = p->slope = 0;
    }
    p->audioFreq = audio_input(data, 2);
    return 0;
}

// The end point becomes the new start, so the line goes on from where it was; the excess phase is
// kept.
inline void randomi_segment(QUAREL *q, RandomI *p)
{
    p->phase &= kPhaseMask;
    p->current = p->next;
    p->next = unipolar_draw(q);
    p->slope = (p->next - p->current) / kPhaseUnit;
}

int randomi_k(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomI *>(data);
    *p->out = (p->current + static_cast<MYFLT>(p->phase) * p->slope) * (*p->max - *p->min) +
              *p->min;
    p->phase += phase_step(*p->freq * q->maxLenByKr);
    if (p->phase > kPhaseMask)
        randomi_segment(q, p);
    return 0;
}

int randomi_a(QUAREL *q, void *data)
{
    auto *p = static_cast<RandomI *>(data);
    MYFLT min = *p->min, range = *p->max - *p->min;
    uint32_t inc = phase_step(*p->freq * q->sicvt);
    for (int n = 0; n < q->ksmps; n++) {
        // The line is worked out as a fraction first and scaled afterwards, with limits that hold
        // for the block.
        p->out[n] = min + (p->current + static_cast<MYFLT>(p->phase) * p->slope) * range;
        if (p->audioFreq)
            inc = phase_step(p->freq[n] * q->sicvt);
        p->phase += inc;
        if (p->phase > kPhaseMask)
            randomi_segment(q, p);
    }
    return 0;
}

struct Rspline {
    OpcodeInstanceHeader h;
    MYFLT *out, *min, *max, *cpsMin, *cpsMax;
    Spline s;
    int32_t audioMax;  // the maximum is read per sample only when it is a-rate
};

// Like jspline_set, but the points are unipolar draws that serve as fractions of the range between
// min and max.
int rspline_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Rspline *>(data);
    p->s.p1 = unipolar_draw(q);
    p->s.p2 = unipolar_draw(q);
    p->s.s1 = 0;
    p->s.first = 1;
    p->s.audioFirst = audio_input(data, 0);
    p->audioMax = audio_input(data, 1);
    p->s.pos = 0;
    return 0;
}

inline void rspline_advance(QUAREL *q, Spline &s, MYFLT fmin, MYFLT fmax, MYFLT period)
{
    // The first call and those that reach the end of a segment go on to build a new one; the
    // others return once pos has moved.
    if (s.first) {
        s.first = 0;
    } else {
        s.pos += s.incr;
        if (s.pos < 1)
            return;
    }
    s.incr = static_cast<double>(unipolar_draw(q) * (fmax - fmin) + fmin) * period;
    // A position of exactly 1 becomes 0 here, whereas jspline_segment leaves it at 1.
    s.pos = frac_part(static_cast<MYFLT>(s.pos));
    s.shift(unipolar_draw(q));
}

int rspline_k(QUAREL *q, void *data)
{
    auto *p = static_cast<Rspline *>(data);
    rspline_advance(q, p->s, *p->cpsMin, *p->cpsMax, q->onedkr);
    *p->out = p->s.value() * (*p->max - *p->min) + *p->min;
    return 0;
}

int rspline_a(QUAREL *q, void *data)
{
    auto *p = static_cast<Rspline *>(data);
    MYFLT fmin = *p->cpsMin, fmax = *p->cpsMax;
    for (int n = 0; n < q->ksmps; n++) {
        rspline_advance(q, p->s, fmin, fmax, q->onedsr);
        // Each limit may be a signal or a control value on its own. A control value is a single
        // number, so it must not be indexed by n.
        MYFLT lo = p->s.audioFirst ? p->min[n] : *p->min;
        MYFLT hi = p->audioMax ? p->max[n] : *p->max;
        p->out[n] = p->s.value() * (hi - lo) + lo;
    }
    return 0;
}

// ---- poscil, poscil3, lposcil, lposcil3 ----

struct Poscil {
    OpcodeInstanceHeader h;
    MYFLT *out, *amp, *freq, *ift, *iphs;
    FunctionTable *ftp;
    int32_t tablen;
    // Table positions per sample for a frequency of 1 Hz.
    double incScale;
    double position;
};

struct Lposcil {
    OpcodeInstanceHeader h;
    MYFLT *out, *amp, *ratio, *kloop, *kend, *ift, *iphs;
    FunctionTable *ftp;
    int32_t tablen;
    // Sample rate stored with the table, or the engine's own when none is stored.
    MYFLT fsr;
    double position;
};

// pos has to lie in [0, len), so that i + 1 reaches the guard point at most.
inline MYFLT linear_read(const MYFLT *t, double pos)
{
    int32_t i = static_cast<int32_t>(pos);
    MYFLT frac = static_cast<MYFLT>(pos - i);
    return static_cast<MYFLT>(t[i] + (static_cast<double>(t[i + 1]) - t[i]) * frac);
}

// Four points around pos in a cycle of len samples: the last sample stands
// before the first, sample 1 after the guard point.
inline double cubic_read(const MYFLT *t, int32_t len, double pos)
{
    int32_t i = static_cast<int32_t>(pos);
    MYFLT frac = static_cast<MYFLT>(pos - i);
    MYFLT a;
    if (i - 1 < 0) {
        a = t[len - 1];
        i = 0;
    } else {
        a = t[i - 1];
    }
    MYFLT b = t[i], c = t[i + 1];
    // In a cycle of 8 samples, pos 7.5 uses t[6], t[7], t[8] and t[1], while pos 0.5 uses t[7],
    // t[0], t[1] and t[2].
    MYFLT d = i + 2 <= len ? t[i + 2] : t[1];
    MYFLT sq = frac * frac;
    MYFLT sqA = sq * a;
    // The terms below form a cubic that gives b at frac 0 and c at frac 1, so neighbouring spans
    // join.
    MYFLT s = d + b + b + b;
    double x = frac;
    return b + 0.5 * sqA + x * (c - sqA / 6.0 - s / 6.0 - a / 3.0) +
           static_cast<double>(sq) * x * (s / 6.0 - 0.5 * c) + sq * (0.5 * c - b);
}

int poscil_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Poscil *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ift);
    if (!ftp)
        return init_error(q, "%s", Str("table not found in poscil"));
    p->ftp = ftp;
    p->tablen = ftp->flen;
    p->incScale = static_cast<double>(p->tablen) * q->onedsr;
    // A phase outside one cycle is reduced into it.
    double phs = *p->iphs;
    // Phases of -0.25 and 1.75 both become 0.75; NaN and infinity start at 0.
    if (!(phs >= 0 && phs < 1))
        phs = std::isfinite(phs) ? phs - std::floor(phs) : 0.0;
    // The product can round up to the table length, which wrap_position brings back to 0.
    p->position = wrap_position(phs * p->tablen, p->tablen);
    return 0;
}

template <bool Cubic>
inline double read_at(const Poscil *p, double pos)
{
    if (Cubic)
        return cubic_read(p->ftp->data, p->tablen, pos);
    return linear_read(p->ftp->data, pos);
}

// The flags say which of amplitude and frequency is a signal, so the four rate mixes share one
// loop.
template <bool Cubic, bool AmpA, bool FreqA>
int poscil_a(QUAREL *q, void *data)
{
    auto *p = static_cast<Poscil *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Cubic ? Str("poscil3: not initialised")
                                         : Str("poscil: not initialised"));
    double len = p->tablen, pos = p->position, inc = 0;
    if (!FreqA)
        inc = Cubic ? static_cast<double>(*p->freq) * p->tablen * q->onedsr
                    : static_cast<double>(*p->freq) * p->incScale;
    MYFLT *out = p->out;
    for (int n = 0; n < q->ksmps; n++) {
        MYFLT amp = AmpA ? p->amp[n] : *p->amp;
        out[n] = static_cast<MYFLT>(read_at<Cubic>(p, pos) * amp);
        // The sample is read first and the position wrapped afterwards, which keeps the next read
        // inside the table for negative frequencies and for steps of several lengths as well.
        pos += FreqA ? static_cast<double>(p->freq[n]) * p->incScale : inc;
        pos = wrap_position(pos, len);
    }
    p->position = pos;
    return 0;
}

template <bool Cubic>
int poscil_k(QUAREL *q, void *data)
{
    auto *p = static_cast<Poscil *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Cubic ? Str("poscil3: not initialised")
                                         : Str("poscil: not initialised"));
    *p->out = static_cast<MYFLT>(read_at<Cubic>(p, p->position) * *p->amp);
    // Moves by a whole control period at once, since this form reads the table once per period.
    double pos = p->position + static_cast<double>(*p->freq) * p->tablen * q->onedkr;
    p->position = wrap_position(pos, p->tablen);
    return 0;
}

// Loop points of a period: a negative start counts as 0, an end beyond
// the table or not positive as the table's end; a start at or after the
// end loops the table from its start, so the loop is never empty.
inline void loop_points(MYFLT kloop, MYFLT kend, int32_t len, double &start, double &end)
{
    // In a table of 1000, points 500 and 400 become 0 and 400, and points -1 and 0 become 0 and
    // 1000.
    start = kloop > 0 ? kloop : 0.0;
    end = (kend > len || !(kend > 0)) ? static_cast<double>(len) : static_cast<double>(kend);
    if (!(start < end))
        start = 0;
}

int lposcil_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Lposcil *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ift);
    if (!ftp)
        return quarel::lookup_failed(q);
    p->fsr = ftp->gen01args.sample_rate;
    // A rate of 0 would give an increment of 0 and leave the playback standing still.
    if (p->fsr == 0) {
        quarelWarning(q, "%s", Str("losc: no sample rate stored in function assuming=sr\n"));
        p->fsr = q->sr;
    }
    p->ftp = ftp;
    p->tablen = ftp->flen;
    double start, end;
    loop_points(*p->kloop, *p->kend, p->tablen, start, end);
    // A negative iphs keeps the position already in the block, which continues an earlier note.
    if (*p->iphs >= 0)
        p->position = *p->iphs;
    if (p->position >= end)
        p->position = wrap_loop(p->position, start, end);
    return 0;
}

template <bool Cubic>
int lposcil_a(QUAREL *q, void *data)
{
    auto *p = static_cast<Lposcil *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str("lposcil: not initialised"));
    // With a ratio of 1, a table recorded at 24000 moves 0.5 positions per sample in an engine
    // running at 48000.
    double inc = static_cast<double>(*p->ratio) * (static_cast<double>(p->fsr) * q->onedsr);
    // An infinite or NaN step would spoil the position, so the playback holds still for this
    // block.
    if (!std::isfinite(inc))
        inc = 0;
    double start, end;
    loop_points(*p->kloop, *p->kend, p->tablen, start, end);
    // Playing forward, a position ahead of the loop start is left alone: that part is heard once
    // and the looping begins when the end is reached.
    double pos = p->position;
    // Kept from an earlier note on another table, or past a moved loop end.
    if (!(pos >= 0 && pos < p->tablen))
        pos = start;
    const MYFLT *t = p->ftp->data;
    MYFLT amp = *p->amp;
    for (int n = 0; n < q->ksmps; n++) {
        double v = Cubic ? cubic_read(t, p->tablen, pos) : linear_read(t, pos);
        p->out[n] = static_cast<MYFLT>(v * amp);
        pos += inc;
        // Forward looping; a negative ratio loops backwards rather than
        // running off the table's start.
        if (pos >= end || (inc < 0 && pos < start))
            pos = wrap_loop(pos, start, end);
    }
    p->position = pos;
    return 0;
}

// ---- trigger ----

struct Trigger {
    OpcodeInstanceHeader h;
    MYFLT *out, *sig, *thresh, *mode;
    MYFLT old;
};

int trig_set(QUAREL *, void *data)
{
    // The previous value starts at 0, so a signal that begins at 1 with a threshold of 0.5 counts
    // as an upward crossing in the first period.
    static_cast<Trigger *>(data)->old = 0;
    return 0;
}

int trig(QUAREL *q, void *data)
{
    auto *p = static_cast<Trigger *>(data);
    MYFLT sig = *p->sig, th = *p->thresh, old = p->old;
    // The threshold itself belongs to the side being left: resting on it fires nothing, and moving
    // off it fires in the direction taken.
    bool up = old <= th && sig > th, down = old >= th && sig < th;
    switch (trunc_int(*p->mode)) {
    case 0: *p->out = up ? 1.0f : 0.0f; break;
    case 1: *p->out = down ? 1.0f : 0.0f; break;
    case 2: *p->out = up || down ? 1.0f : 0.0f; break;
    default: return perf_error(q, "%s", Str(" bad imode value"));
    }
    p->old = sig;
    return 0;
}

// ---- sum, product ----

struct SumProduct {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *in[kMaxArgs];
};

template <bool Product>
int sum_product(QUAREL *q, void *data)
{
    auto *p = static_cast<SumProduct *>(data);
    int count = quarelGetInputArgCnt(data);
    if (count < 1)
        return perf_error(q, "%s", Product ? Str("product: no input signals")
                                           : Str("sum: no input signals"));
    // Keeps the index below within the in array.
    if (count > kMaxArgs)
        count = kMaxArgs;
    int ks = q->ksmps;
    MYFLT *out = p->out;
    // memmove allows the output to be the first input's own memory. The other inputs are then
    // added or multiplied in one at a time.
    std::memmove(out, p->in[0], static_cast<size_t>(ks) * sizeof(MYFLT));
    for (int k = 1; k < count; k++) {
        const MYFLT *in = p->in[k];
        for (int n = 0; n < ks; n++)
            out[n] = Product ? out[n] * in[n] : out[n] + in[n];
    }
    return 0;
}

// ---- resony ----

struct Resony {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kbf, *kbw, *inum, *ksep, *isepmode, *iscl, *istor;
    int32_t scale;
    int32_t loop;
    AuxChunk aux;
    AuxChunk buffer;
    // Last and last but one output of the filters, one entry per filter. Both arrays lie in aux,
    // with yt2 directly behind yt1.
    MYFLT *yt1, *yt2;
};

// Beyond this the bank's memory could not be described in one chunk.
constexpr int32_t kMaxFilters = 1 << 20;
// The pole term is the square of the pole radius. A bandwidth at or below 0
// would take it to 1 or past, where each filter rings for ever or grows
// without bound; held at the largest float below 1, every term a positive
// bandwidth gives stays as it is.
constexpr MYFLT kMaxPoleTerm = 1.0f - 0x1p-24f;

int rsnsety(QUAREL *q, void *data)
{
    auto *p = static_cast<Resony *>(data);
    p->scale = trunc_int(*p->iscl);
    int32_t loop = trunc_int(*p->inum);
    if (loop < 1)
        loop = 4;
    if (loop > kMaxFilters)
        return init_error(q, Str("resony: %d filters, at most %d allowed"), loop, kMaxFilters);
    // Two past values per filter.
    size_t need = static_cast<size_t>(loop) * 2 * sizeof(MYFLT);
    // Kept memory continues the ringing, but only memory that is there
    // and large enough; otherwise the bank starts afresh.
    bool keep = *p->istor != 0 && p->aux.auxp && p->aux.size >= need;
    // Checked ahead of the allocation and the clearing, so a bad iscl leaves the stored values as
    // they were.
    if (p->scale < 0 || p->scale > 2)
        return init_error(q, Str("illegal reson iscl value: %f"), static_cast<double>(*p->iscl));
    if (!keep && (!p->aux.auxp || p->aux.size < need))
        quarelAuxAlloc(q, need, &p->aux);
    p->loop = loop;
    p->yt1 = static_cast<MYFLT *>(p->aux.auxp);
    p->yt2 = p->yt1 + loop;
    if (!keep)
        std::memset(p->aux.auxp, 0, need);
    else
        quarel::clear_unsound(p->yt1, 2 * static_cast<size_t>(loop));
    size_t bufBytes = static_cast<size_t>(q->ksmps) * sizeof(MYFLT);
    if (!p->buffer.auxp || p->buffer.size < bufBytes)
        quarelAuxAlloc(q, bufBytes, &p->buffer);
    return 0;
}

int resony(QUAREL *q, void *data)
{
    auto *p = static_cast<Resony *>(data);
    int ks = q->ksmps, loop = p->loop;
    if (!p->yt1 || !p->buffer.auxp)
        return perf_error(q, "%s", Str("resony: not initialised"));
    // In mode 0 ksep is a spread in octaves: 2 with 4 filters puts the centres at 1, 1.41, 2 and
    // 2.83 times kbf. In other modes they lie at 0, 0.5, 1 and 1.5 times kbf, and the one at 0 is
    // skipped below.
    MYFLT sep = *p->ksep / static_cast<MYFLT>(loop);
    int32_t sepmode = trunc_int(*p->isepmode);
    // The sum is gathered away from the output, which may share memory with the input that later
    // filters still have to read.
    auto *sum = static_cast<MYFLT *>(p->buffer.auxp);
    std::memset(sum, 0, static_cast<size_t>(ks) * sizeof(MYFLT));
    MYFLT bf = *p->kbf, bw = *p->kbw;
    const MYFLT *in = p->in;
    for (int j = 0; j < loop; j++) {
        double cf = sepmode == 0 ? std::pow(2.0, static_cast<double>(j * sep)) * bf
                                 : static_cast<double>(bf) * sep * j;
        // A filter at 0 Hz would only sum the input's DC without bound; one
        // at no finite frequency has no centre to ring at.
        if (!(cf > 0 && cf < HUGE_VAL))
            continue;
        MYFLT cosf = static_cast<MYFLT>(std::cos(q->tpidsr * cf));
        // The bandwidth is scaled by cf / bf, so the filters keep the same ratio of centre to
        // bandwidth across the bank.
        MYFLT c = std::exp(bw * static_cast<MYFLT>(cf / bf) * q->mtpdsr);
        // Negated so that a NaN pole term is replaced as well.
        if (!(c < kMaxPoleTerm))
            c = kMaxPoleTerm;
        MYFLT c1 = c + 1, c4 = c * 4;
        // In the recursion below b carries the centre frequency and c the damping.
        MYFLT b = c4 * cosf / c1;
        MYFLT bsq = b * b;
        MYFLT a = 1 - c;
        // iscl 0 leaves the gain at 1. The formulas for 1 and 2 shrink as c nears 1, which offsets
        // the louder resonance of a narrow filter.
        MYFLT g = 1;
        if (p->scale == 1)
            g = a * std::sqrt(1.0f - bsq / c4);
        else if (p->scale == 2)
            g = std::sqrt((c1 * c1 - bsq) * a / c1);
        // The past values stay in locals through the block and are stored back after it, so the
        // next block continues the ringing.
        MYFLT y1 = p->yt1[j], y2 = p->yt2[j];
        quarel::clear_unsound(y1, y2);
        for (int n = 0; n < ks; n++) {
            MYFLT w = in[n] * g + b * y1 - c * y2;
            sum[n] += w;
            y2 = y1;
            y1 = w;
        }
        p->yt1[j] = y1;
        p->yt2[j] = y2;
    }
    std::memcpy(p->out, sum, static_cast<size_t>(ks) * sizeof(MYFLT));
    return 0;
}

// ---- the module's table ----

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

// Rows marked kByOutput or kByFirstTwo hold no routines; the suffixed rows do the work, the suffix
// naming the output rate or the rates of the first two inputs. The three routines of a row are for
// init, control and audio, with null for an unused pass.
const OpcodeEntry ctlgens_rows[] = {
    row("wrap", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("wrap.i", sizeof(Wrap), kInitOnly, "i", "iii", wrap_ik, nullptr, nullptr),
    row("wrap.k", sizeof(Wrap), kControlOnly, "k", "kkk", nullptr, wrap_ik, nullptr),
    row("wrap.a", sizeof(Wrap), kAudioOnly, "a", "akk", nullptr, nullptr, wrap_a),
    row("mirror", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("mirror.i", sizeof(Wrap), kInitOnly, "i", "iii", mirror_ik, nullptr, nullptr),
    row("mirror.k", sizeof(Wrap), kControlOnly, "k", "kkk", nullptr, mirror_ik, nullptr),
    row("mirror.a", sizeof(Wrap), kAudioOnly, "a", "akk", nullptr, nullptr, mirror_a),
    row("ntrpol.i", sizeof(Ntrpol), kInitOnly, "i", "iiiop", ntrpol_i, nullptr, nullptr),
    row("ntrpol.k", sizeof(Ntrpol), kInitControl, "k", "kkkop", ntrpol_set, ntrpol_k, nullptr),
    row("ntrpol.a", sizeof(Ntrpol), kInitAudio, "a", "aakop", ntrpol_set, nullptr, ntrpol_a),
    row("fold", sizeof(Fold), kInitAudio, "a", "ak", fold_set, nullptr, fold),
    row("lineto", sizeof(Lineto), kInitControl, "k", "kk", lineto_set, lineto, nullptr),
    row("tlineto", sizeof(Tlineto), kInitControl, "k", "kkk", tlineto_set, tlineto, nullptr),
    row("vibrato", sizeof(Vibrato), kInitControl | kTableRead, "k", "kkkkkkkkio", vibrato_set,
        vibrato, nullptr),
    row("vibr", sizeof(Vibrato), kInitControl | kTableRead, "k", "kki", vibr_set, vibr, nullptr),
    row("jitter2", sizeof(Jitter2), kInitControl, "k", "kkkkkkk", jitter2_set, jitter2, nullptr),
    row("jitter", sizeof(Jitter), kInitControl, "k", "kkk", jitter_set, jitter, nullptr),
    row("jspline", sizeof(Jspline), kAllPasses, "s", "xkk", jspline_set, jspline_k, jspline_a),
    row("loopseg", sizeof(LoopSeg), kInitControl, "k", "kkiz", loopseg_set,
        loopseg<Shape::Linear>, nullptr),
    row("loopxseg", sizeof(LoopSeg), kInitControl, "k", "kkiz", loopseg_set,
        loopseg<Shape::Exponential>, nullptr),
    row("looptseg", sizeof(LoopSeg), kInitControl, "k", "kkiz", looptseg_set, looptseg, nullptr),
    row("lpshold", sizeof(LoopSeg), kInitControl, "k", "kkiz", loopseg_set, loopseg<Shape::Hold>,
        nullptr),
    row("loopsegp", sizeof(LoopSegP), kInitControl, "k", "kz", loopsegp_set,
        loopsegp<Shape::Linear>, nullptr),
    row("lpsholdp", sizeof(LoopSegP), kInitControl, "k", "kz", loopsegp_set,
        loopsegp<Shape::Hold>, nullptr),
    row("cuserrnd", kByOutput, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("duserrnd", kByOutput, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("random", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("cuserrnd.i", sizeof(Curand), kInitOnly, "i", "iii", curand_i, nullptr, nullptr),
    row("cuserrnd.k", sizeof(Curand), kControlOnly, "k", "kkk", nullptr, curand_k, nullptr),
    row("cuserrnd.a", sizeof(Curand), kAudioOnly, "a", "kkk", nullptr, nullptr, curand_a),
    row("random.i", sizeof(Range), kInitOnly, "i", "ii", range_rand_ik, nullptr, nullptr),
    row("random.k", sizeof(Range), kControlOnly, "k", "kk", nullptr, range_rand_ik, nullptr),
    row("random.a", sizeof(Range), kAudioOnly, "a", "kk", nullptr, nullptr, range_rand_a),
    row("rspline", sizeof(Rspline), kAllPasses, "s", "xxkk", rspline_set, rspline_k, rspline_a),
    row("randomi", sizeof(RandomI), kAllPasses, "s", "kkxoo", randomi_set, randomi_k, randomi_a),
    row("randomh", sizeof(RandomH), kAllPasses, "s", "kkxoo", randomh_set, randomh_k, randomh_a),
    row("urd.i", sizeof(Durand), kInitOnly, "i", "i", durand_i, nullptr, nullptr),
    row("urd.k", sizeof(Durand), kControlOnly, "k", "k", nullptr, durand_k, nullptr),
    row("urd.a", sizeof(Durand), kAudioOnly, "a", "k", nullptr, nullptr, durand_a),
    row("duserrnd.i", sizeof(Durand), kInitOnly, "i", "i", durand_i, nullptr, nullptr),
    row("duserrnd.k", sizeof(Durand), kControlOnly, "k", "k", nullptr, durand_k, nullptr),
    row("duserrnd.a", sizeof(Durand), kAudioOnly, "a", "k", nullptr, nullptr, durand_a),
    row("poscil", kByFirstTwo, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("poscil.kk", sizeof(Poscil), kAllPasses, "s", "kkio", poscil_set, poscil_k<false>,
        poscil_a<false, false, false>),
    row("poscil.ka", sizeof(Poscil), kInitAudio, "a", "kaio", poscil_set, nullptr,
        poscil_a<false, false, true>),
    row("poscil.ak", sizeof(Poscil), kInitAudio, "a", "akio", poscil_set, nullptr,
        poscil_a<false, true, false>),
    row("poscil.aa", sizeof(Poscil), kInitAudio, "a", "aaio", poscil_set, nullptr,
        poscil_a<false, true, true>),
    row("lposcil", sizeof(Lposcil), kInitAudio | kTableRead, "a", "kkkkio", lposcil_set, nullptr,
        lposcil_a<false>),
    row("poscil3", kByFirstTwo, kTableRead, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("poscil3.kk", sizeof(Poscil), kAllPasses, "s", "kkio", poscil_set, poscil_k<true>,
        poscil_a<true, false, false>),
    row("poscil3.ak", sizeof(Poscil), kInitAudio, "a", "akio", poscil_set, nullptr,
        poscil_a<true, true, false>),
    row("poscil3.ka", sizeof(Poscil), kInitAudio, "a", "kaio", poscil_set, nullptr,
        poscil_a<true, false, true>),
    row("poscil3.aa", sizeof(Poscil), kInitAudio, "a", "aaio", poscil_set, nullptr,
        poscil_a<true, true, true>),
    row("lposcil3", sizeof(Lposcil), kInitAudio | kTableRead, "a", "kkkkio", lposcil_set,
        nullptr, lposcil_a<true>),
    row("trigger", sizeof(Trigger), kInitControl, "k", "kkk", trig_set, trig, nullptr),
    row("sum", sizeof(SumProduct), kAudioOnly, "a", "y", nullptr, nullptr, sum_product<false>),
    row("product", sizeof(SumProduct), kAudioOnly, "a", "y", nullptr, nullptr,
        sum_product<true>),
    row("resony", sizeof(Resony), kInitAudio, "a", "akkikooo", rsnsety, nullptr, resony),
};
// The number of rows, to be changed together with the table.
static_assert(sizeof ctlgens_rows / sizeof ctlgens_rows[0] == 59);

}  // namespace

extern "C" int ctlgens_init_(QUAREL *q)
{
    return quarel::append_rows(q, ctlgens_rows);
}
