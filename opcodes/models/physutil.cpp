// Building blocks of the physical-model and FM instruments.
#include "opcodes/models/physutil.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/subsystems.h"

#include <cmath>

namespace physmod {

// Supplies the parts that instruments are built from: noise, delay lines, envelopes, a table
// reader, filters and nonlinear lookups. A make routine gives a record its starting state, setters
// change its parameters, and a tick takes one sample, updates the record and returns the output.
// Ticks depend on what earlier ticks stored, so a record must be made first and then ticked once
// per sample. Delay lines are circular buffers whose read and write indices advance together.
// Fractional positions in them and in tables are folded into 0 <= o < length by wrap_delay, which
// needs a positive length.
MYFLT wrap_delay(MYFLT o, int32_t length)
{
    const MYFLT len = static_cast<MYFLT>(length);
    // Infinity or NaN would stay NaN through fmod, and callers convert the result to an integer
    // index, so both become 0.
    if (!std::isfinite(o))
        return 0.0f;
    if (o < 0.0f || o >= len) {
        // fmod keeps the sign of its first argument: -3 with length 10 stays -3, and the next step
        // makes it 7.
        o = std::fmod(o, len);
        if (o < 0.0f)
            o += len;
        // A tiny negative value plus len can round up to len itself, which would be one slot past
        // the end.
        if (o >= len)
            o -= len;
        if (o < 0.0f || o >= len)  // rounding at the edges
            o = 0.0f;
    }
    return o;
}

}  // namespace physmod

using physmod::wrap_delay;

extern "C" {

MYFLT Noise_tick(QUAREL *q, MYFLT *lastOutput)
{
    // The seed belongs to the engine, so every caller of this routine draws from one shared
    // sequence.
    const int r = quarelRand31(&q->randSeed1);
    // Subtracts 2^30 and divides by about 2^30, which centres the value on zero: 0 gives -1 and
    // 1610612736 gives 0.5.
    const MYFLT out = static_cast<MYFLT>(r - 1073741824) * 9.313226e-10f;
    *lastOutput = out;
    return out;
}

// ---- delay lines ----

void make_DLineL(QUAREL *q, DLineL *p, int32_t n)
{
    p->length = n;
    // At least one slot is requested, even for a length of 0. The interpolation weights are not
    // set here, so DLineL_setDelay has to run before the first tick.
    quarelAuxAlloc(q, static_cast<size_t>(n > 0 ? n : 1) * sizeof(MYFLT), &p->inputs);
    p->outPoint = 0;
    p->lastOutput = 0.0f;
    p->inPoint = n >> 1;
}

void DLineL_setDelay(DLineL *p, MYFLT lag)
{
    if (p->length <= 0)
        return;
    // With length 100, write index 10 and a lag of 20.25 the position is -10.25, wrapped to 89.75.
    // That gives outPoint 89 and alpha 0.75, so the tick blends a quarter of slot 89 with three
    // quarters of slot 90. The buffer is not touched, so the lag may change on any sample.
    const MYFLT o = wrap_delay(static_cast<MYFLT>(p->inPoint) - lag, p->length);
    p->outPoint = static_cast<int32_t>(o);
    p->alpha = o - static_cast<MYFLT>(p->outPoint);
    p->omAlpha = 1.0f - p->alpha;
}

MYFLT DLineL_tick(DLineL *p, MYFLT x)
{
    if (p->length <= 0 || !p->inputs.auxp)
        return 0.0f;
    auto *buf = static_cast<MYFLT *>(p->inputs.auxp);
    // Writing comes before reading, so a lag below one sample can already use the new input.
    buf[p->inPoint++] = x;
    if (p->inPoint >= p->length)
        p->inPoint = 0;
    MYFLT y = buf[p->outPoint] * p->omAlpha;
    // The advanced index serves twice, as the neighbour for the interpolation and as the read
    // position of the next tick.
    p->outPoint++;
    if (p->outPoint < p->length) {
        y += buf[p->outPoint] * p->alpha;
    } else {
        // Past the last slot the neighbour is slot 0, and the read index wraps to match.
        y += buf[0] * p->alpha;
        p->outPoint -= p->length;
    }
    p->lastOutput = y;
    return y;
}

void make_DLineA(QUAREL *q, DLineA *p, int32_t n)
{
    p->length = n;
    quarelAuxAlloc(q, static_cast<size_t>(n > 0 ? n : 1) * sizeof(MYFLT), &p->inputs);
    p->lastIn = 0.0f;
    p->lastOutput = 0.0f;
    // The allpass coefficient is not set here, so DLineA_setDelay must run before the first tick.
    p->inPoint = 0;
    p->outPoint = n >> 1;
}

int32_t DLineA_setDelay(QUAREL *q, DLineA *p, MYFLT lag)
{
    // The 2 samples added back shorten the lag that is looked up in the buffer.
    MYFLT o = static_cast<MYFLT>(p->inPoint) - lag + 2.0f;
    if (p->length <= 0)
        return quarel::perf_error(q, "%s", Str("DlineA not initialised"));
    o = wrap_delay(o, p->length);
    p->outPoint = static_cast<int32_t>(o);
    // The distance to the next slot, above 0 and up to 1. It is the part of the delay that the
    // allpass has to supply.
    p->alpha = static_cast<MYFLT>(p->outPoint + 1) - o;
    // A very small alpha would put the coefficient near 1, where the allpass rings for long.
    // Moving one slot on and adding 1 keeps alpha between 0.1 and 1.1: 0.05 becomes 1.05 and the
    // coefficient about -0.024 instead of 0.905.
    if (p->alpha < 0.1f) {
        p->outPoint++;
        if (p->outPoint >= p->length)
            p->outPoint -= p->length;
        p->alpha += 1.0f;
    }
    p->coeff = (1.0f - p->alpha) / (1.0f + p->alpha);
    return 0;
}

MYFLT DLineA_tick(DLineA *p, MYFLT x)
{
    if (p->length <= 0 || !p->inputs.auxp)
        return 0.0f;
    auto *buf = static_cast<MYFLT *>(p->inputs.auxp);
    buf[p->inPoint++] = x;
    if (p->inPoint >= p->length)
        p->inPoint -= p->length;
    const MYFLT t = buf[p->outPoint++];
    if (p->outPoint >= p->length)
        p->outPoint -= p->length;
    // First-order allpass: the previous input plus coeff times the difference between the new
    // input and the last output. It delays by a fraction of a sample without dulling the sound, as
    // linear interpolation would.
    MYFLT y = -p->coeff * p->lastOutput;
    y = y + (p->lastIn + p->coeff * t);
    p->lastIn = t;
    p->lastOutput = y;
    return y;
}

// ---- envelopes ----

void make_Envelope(Envelope *e)
{
    e->target = 0.0f;
    e->value = 0.0f;
    e->rate = 0.001f;
    // A nonzero state means the value is still moving towards its target. Envelope_tick clears it
    // on arrival.
    e->state = 1;
}

void Envelope_keyOn(Envelope *e)
{
    e->target = 1.0f;
    // Set going only when there is some way to travel, so an envelope already at its target stays
    // at rest.
    if (e->value != e->target)
        e->state = 1;
}

void Envelope_keyOff(Envelope *e)
{
    e->target = 0.0f;
    if (e->value != e->target)
        e->state = 1;
}

void Envelope_setRate(QUAREL *q, Envelope *e, MYFLT rate)
{
    if (rate < 0.0f) {
        quarelWarning(q, "%s", Str("negative rates not allowed!!, correcting\n"));
        // The direction comes from comparing value and target in the tick, so the rate is kept as
        // a positive step.
        e->rate = -rate;
    } else {
        e->rate = rate;
    }
}

void Envelope_setTarget(Envelope *e, MYFLT target)
{
    e->target = target;
    if (e->value != target)
        e->state = 1;
}

void Envelope_setValue(Envelope *e, MYFLT value)
{
    // Jumps at once: with value and target alike and the state cleared, ticks return this value
    // until a new target is set.
    e->state = 0;
    e->target = value;
    e->value = value;
}

MYFLT Envelope_tick(Envelope *e)
{
    if (e->state) {
        if (e->target > e->value) {
            e->value += e->rate;
            // A step that reaches or passes the target is cut back to it, so the value does not
            // overshoot whatever the rate.
            if (e->value >= e->target) {
                e->value = e->target;
                e->state = 0;
            }
        } else {
            e->value -= e->rate;
            if (e->value <= e->target) {
                e->value = e->target;
                e->state = 0;
            }
        }
    }
    return e->value;
}

void Envelope_print(QUAREL *q, Envelope *e)
{
    quarelMessage(q, Str("Envelope: value=%f target=%f rate=%f state=%d\n"),
                  static_cast<double>(e->value), static_cast<double>(e->target),
                  static_cast<double>(e->rate), e->state);
}

void make_ADSR(ADSR *a)
{
    // Treats the record as an Envelope, so the leading members of ADSR must keep the same layout
    // as that type.
    make_Envelope(reinterpret_cast<Envelope *>(a));
    a->target = 0.0f;
    a->value = 0.0f;
    a->attackRate = 0.001f;
    a->decayRate = 0.001f;
    a->sustainLevel = 0.5f;
    a->releaseRate = 0.01f;
    // Call ADSR_keyOn or ADSR_setTarget before ticking. With the target still 0 the first tick
    // would end the attack at once and go on to the decay.
    a->state = ATTACK;
}

void ADSR_keyOn(ADSR *a)
{
    a->target = 1.0f;
    // The attack steps by this copy. Changing attackRate later has no effect on an attack already
    // running.
    a->rate = a->attackRate;
    a->state = ATTACK;
}

void ADSR_keyOff(ADSR *a)
{
    a->target = 0.0f;
    a->rate = a->releaseRate;
    a->state = RELEASE;
}

static MYFLT positive_rate(QUAREL *q, MYFLT r)
{
    if (r < 0.0f) {
        quarelWarning(q, "%s", Str("negative rates not allowed!!, correcting\n"));
        r = -r;
    }
    // Rates are given per sample at 22050 Hz. At 44100 Hz a rate of 0.02 becomes 0.01, so the
    // stage lasts equally long.
    return r * (22050.0f / q->sr);
}

static MYFLT time_rate(QUAREL *q, MYFLT t)
{
    if (t < 0.0f) {
        quarelWarning(q, "%s", Str("negative times not allowed!!, correcting\n"));
        t = -t;
    }
    // The step that crosses a full range of 1 in t seconds: 0.005 s at 44100 Hz is 220.5 samples,
    // or about 0.00454 per sample. A decay that stops at the sustain level covers less and so ends
    // sooner.
    return 1.0f / (t * q->sr);
}

void ADSR_setAttackRate(QUAREL *q, ADSR *a, MYFLT r) { a->attackRate = positive_rate(q, r); }
void ADSR_setDecayRate(QUAREL *q, ADSR *a, MYFLT r) { a->decayRate = positive_rate(q, r); }
void ADSR_setReleaseRate(QUAREL *q, ADSR *a, MYFLT r) { a->releaseRate = positive_rate(q, r); }

void ADSR_setSustainLevel(QUAREL *q, ADSR *a, MYFLT s)
{
    if (s < 0.0f) {
        quarelWarning(q, "%s", Str("Sustain level out of range!!, correcting\n"));
        a->sustainLevel = 0.0f;
    } else {
        a->sustainLevel = s;
    }
}

void ADSR_setAttackTime(QUAREL *q, ADSR *a, MYFLT t) { a->attackRate = time_rate(q, t); }
void ADSR_setDecayTime(QUAREL *q, ADSR *a, MYFLT t) { a->decayRate = time_rate(q, t); }
void ADSR_setReleaseTime(QUAREL *q, ADSR *a, MYFLT t) { a->releaseRate = time_rate(q, t); }

void ADSR_setAllTimes(QUAREL *q, ADSR *a, MYFLT at, MYFLT dt, MYFLT s, MYFLT rt)
{
    ADSR_setAttackTime(q, a, at);
    ADSR_setDecayTime(q, a, dt);
    ADSR_setSustainLevel(q, a, s);
    ADSR_setReleaseTime(q, a, rt);
}

void ADSR_setAll(QUAREL *q, ADSR *a, MYFLT ar, MYFLT dr, MYFLT s, MYFLT rr)
{
    ADSR_setAttackRate(q, a, ar);
    ADSR_setDecayRate(q, a, dr);
    ADSR_setSustainLevel(q, a, s);
    ADSR_setReleaseRate(q, a, rr);
}

void ADSR_setTarget(QUAREL *q, ADSR *a, MYFLT t)
{
    a->target = t;
    if (a->value < a->target) {
        a->state = ATTACK;
        // The sustain level moves with the target, so the decay that follows the attack comes to
        // rest there and does not fall back to the old level.
        ADSR_setSustainLevel(q, a, a->target);
        a->rate = a->attackRate;
    }
    if (a->value > a->target) {
        ADSR_setSustainLevel(q, a, a->target);
        a->state = DECAY;
        a->rate = a->decayRate;
    }
}

void ADSR_setValue(QUAREL *q, ADSR *a, MYFLT v)
{
    // Holds the value: in SUSTAIN the tick changes nothing.
    a->state = SUSTAIN;
    a->target = v;
    a->value = v;
    ADSR_setSustainLevel(q, a, v);
    a->rate = 0.0f;
}

MYFLT ADSR_tick(ADSR *a)
{
    switch (a->state) {
    case ATTACK:
        // This stage uses rate, while decay and release read their own rate fields. Changes to
        // those two therefore act at once.
        a->value += a->rate;
        if (a->value >= a->target) {
            a->value = a->target;
            a->rate = a->decayRate;
            // The sustain level is read at the end of the attack, so it can still be changed while
            // the attack runs.
            a->target = a->sustainLevel;
            a->state = DECAY;
        }
        break;
    case DECAY:
        a->value -= a->decayRate;
        // A value already below the sustain level is lifted to it in one step.
        if (a->value <= a->sustainLevel) {
            a->value = a->sustainLevel;
            a->rate = 0.0f;
            a->state = SUSTAIN;
        }
        break;
    case RELEASE:
        a->value -= a->releaseRate;
        if (a->value <= 0.0f) {
            a->value = 0.0f;
            a->state = CLEAR;
        }
        break;
    default:
        // SUSTAIN and CLEAR both end up here and hold the value.
        break;
    }
    return a->value;
}

MYFLT Wave_tick(MYFLT *phase, int32_t length, const MYFLT *v, MYFLT rate, MYFLT offset)
{
    if (length <= 0)
        return 0.0f;
    const MYFLT len = static_cast<MYFLT>(length);
    *phase = wrap_delay(*phase + rate, length);
    MYFLT t = *phase;
    // The offset shifts the read position alone and leaves the stored phase as it is.
    if (offset != 0.0f)
        t = wrap_delay(*phase + offset, length);
    const int32_t i = static_cast<int32_t>(t);
    (void)len;
    // For the last index this reads v[length], so the table needs one point beyond its length. A
    // position of 2.25 gives v[2] plus a quarter of the step to v[3].
    return v[i] + (v[i + 1] - v[i]) * (t - static_cast<MYFLT>(i));
}

// ---- filters ----

void make_OnePole(OnePole *f)
{
    f->poleCoeff = 0.9f;
    f->gain = 1.0f;
    f->sgain = 0.1f;
    f->outputs = 0.0f;
}

void OnePole_setPole(OnePole *f, MYFLT p)
{
    f->poleCoeff = p;
    // Scales the input so that the peak gain equals gain for either sign of the pole. The peak is
    // at 0 Hz for a positive pole and at half the sample rate for a negative one. Pole 0.65 with
    // gain 1 gives 0.35.
    f->sgain = p > 0.0f ? f->gain * (1.0f - p) : f->gain * (1.0f + p);
}

void OnePole_setGain(OnePole *f, MYFLT g)
{
    // Recomputes the input scale from the stored pole, so pole and gain may be set in either
    // order.
    f->gain = g;
    const MYFLT p = f->poleCoeff;
    f->sgain = p > 0.0f ? g * (1.0f - p) : g * (1.0f + p);
}

MYFLT OnePole_tick(OnePole *f, MYFLT x)
{
    f->outputs = f->sgain * x + f->poleCoeff * f->outputs;
    return f->outputs;
}

void OnePole_print(QUAREL *q, OnePole *f)
{
    quarelMessage(q, "OnePole: gain=%f outputs=%f poleCoeff=%f sgain=%f\n",
                  static_cast<double>(f->gain), static_cast<double>(f->outputs),
                  static_cast<double>(f->poleCoeff), static_cast<double>(f->sgain));
}

void make_OneZero(OneZero *f)
{
    f->gain = 1.0f;
    f->zeroCoeff = 1.0f;
    // Half, because the gain is shared between two samples: with a coefficient of 1 the filter
    // averages the new input and the one before.
    f->sgain = 0.5f;
    f->inputs = 0.0f;
}

void OneZero_setCoeff(OneZero *f, MYFLT z)
{
    f->zeroCoeff = z;
    f->sgain = z > 0.0f ? f->gain / (1.0f + z) : f->gain / (1.0f - z);
}

MYFLT OneZero_tick(OneZero *f, MYFLT x)
{
    // The stored input is already scaled, so a change of sgain acts on the older sample one tick
    // later.
    const MYFLT s = f->sgain * x;
    const MYFLT y = f->inputs * f->zeroCoeff + s;
    f->inputs = s;
    return y;
}

void make_TwoZero(TwoZero *f)
{
    f->gain = 1.0f;
    f->lastOutput = 0.0f;
    f->inputs[0] = f->inputs[1] = 0.0f;
    f->zeroCoeffs[0] = f->zeroCoeffs[1] = 0.0f;
}

void TwoZero_setZeroCoeffs(TwoZero *f, const MYFLT *c)
{
    f->zeroCoeffs[0] = c[0];
    f->zeroCoeffs[1] = c[1];
}

MYFLT TwoZero_tick(TwoZero *f, MYFLT x)
{
    const MYFLT i0 = f->inputs[0], i1 = f->inputs[1];
    f->inputs[1] = i0;
    const MYFLT s = f->gain * x;
    f->inputs[0] = s;
    // The newest input has a fixed weight of 1. The two coefficients apply to the inputs one and
    // two samples back, read before the shift above.
    const MYFLT y = s + (f->zeroCoeffs[0] * i0 + f->zeroCoeffs[1] * i1);
    f->lastOutput = y;
    return y;
}

void make_DCBlock(DCBlock *f)
{
    f->outputs = 0.0f;
    f->inputs = 0.0f;
}

MYFLT DCBlock_tick(DCBlock *f, MYFLT x)
{
    // For a constant input the difference is zero and the output shrinks by 0.99 per sample, so an
    // offset fades out while faster changes pass.
    const MYFLT y = x - f->inputs + 0.99f * f->outputs;
    f->outputs = y;
    f->inputs = x;
    return y;
}

void make_BiQuad(BiQuad *f)
{
    f->gain = 1.0f;
    f->inputs[0] = f->inputs[1] = 0.0f;
    f->lastOutput = 0.0f;
    f->poleCoeffs[0] = f->poleCoeffs[1] = 0.0f;
    f->zeroCoeffs[0] = f->zeroCoeffs[1] = 0.0f;
}

void BiQuad_clear(BiQuad *f)
{
    f->inputs[0] = f->inputs[1] = 0.0f;
    f->lastOutput = 0.0f;
}

void BiQuad_setPoleCoeffs(BiQuad *f, const MYFLT *c)
{
    // The tick adds these terms, so a resonance of radius r at angle w is given as 2 * r * cos(w)
    // and -r * r.
    f->poleCoeffs[0] = c[0];
    f->poleCoeffs[1] = c[1];
}

void BiQuad_setZeroCoeffs(BiQuad *f, const MYFLT *c)
{
    f->zeroCoeffs[0] = c[0];
    f->zeroCoeffs[1] = c[1];
}

MYFLT BiQuad_tick(BiQuad *f, MYFLT x)
{
    // inputs holds the intermediate value w of the last two ticks, not the raw input. The pole and
    // zero sums share it, so both must be formed before the history shifts.
    MYFLT w = f->gain * x;
    w = w + f->poleCoeffs[0] * f->inputs[0];
    w = w + f->poleCoeffs[1] * f->inputs[1];
    MYFLT y = w + f->zeroCoeffs[0] * f->inputs[0];
    y = y + f->zeroCoeffs[1] * f->inputs[1];
    f->lastOutput = y;
    f->inputs[1] = f->inputs[0];
    f->inputs[0] = w;
    return y;
}

void FormSwep_setStates(FormSwep *f, MYFLT freq, MYFLT reson, MYFLT gain)
{
    f->dirty = 0;
    f->freq = f->currentFreq = f->targetFreq = freq;
    f->reson = f->currentReson = f->targetReson = reson;
    f->gain = f->currentGain = f->targetGain = gain;
}

void FormSwep_setTargets(FormSwep *f, MYFLT freq, MYFLT reson, MYFLT gain)
{
    f->dirty = 1;
    f->targetFreq = freq;
    f->targetReson = reson;
    f->targetGain = gain;
    f->deltaFreq = freq - f->currentFreq;
    f->deltaReson = reson - f->currentReson;
    f->deltaGain = gain - f->currentGain;
    // Starts a new sweep from the beginning. The deltas above are taken before the tick moves any
    // current value.
    f->sweepState = 0.0f;
}

MYFLT FormSwep_tick(QUAREL *q, FormSwep *f, MYFLT x)
{
    if (f->dirty) {
        // With the rate 0.002 set by make_FormSwep a sweep takes about 500 ticks.
        f->sweepState += f->sweepRate;
        if (f->sweepState >= 1.0f) {
            f->sweepState = 1.0f;
            f->dirty = 0;
            // Copies the targets instead of adding a last step, so rounding leaves no error at the
            // end of the sweep.
            f->freq = f->currentFreq = f->targetFreq;
            f->reson = f->currentReson = f->targetReson;
            f->gain = f->currentGain = f->targetGain;
        } else {
            f->currentFreq = f->freq + f->deltaFreq * f->sweepState;
            f->currentReson = f->reson + f->deltaReson * f->sweepState;
            f->currentGain = f->gain + f->deltaGain * f->sweepState;
        }
        // Recomputed while a sweep runs, its last tick included. After that the coefficients stay
        // fixed and save a cosine per sample.
        f->poleCoeffs[1] = -(f->currentReson * f->currentReson);
        f->poleCoeffs[0] = std::cos(q->tpidsr * f->currentFreq) * (2.0f * f->currentReson);
    }
    const MYFLT y =
        f->poleCoeffs[1] * f->outputs[1] + (f->poleCoeffs[0] * f->outputs[0] + f->currentGain * x);
    f->outputs[1] = f->outputs[0];
    f->outputs[0] = y;
    return y;
}

void LipFilt_setFreq(QUAREL *q, LipFilt *f, MYFLT freq)
{
    // A narrow resonance of radius 0.997: 1.994 is twice that and 0.994009 its square.
    const MYFLT c[2] = {
        static_cast<MYFLT>(1.994 * std::cos(static_cast<double>(q->tpidsr) * freq)),
        -0.994009f};
    BiQuad_setPoleCoeffs(f, c);
    f->gain = 0.03f;
}

MYFLT LipFilt_tick(LipFilt *f, MYFLT m, MYFLT b)
{
    // The lip filter answers the difference between mouth and bore pressure. Squaring makes its
    // output a lip opening that is not negative, and the clip limits it to 1.
    MYFLT t = BiQuad_tick(f, m - b);
    t = t * t;
    if (t > 1.0f)
        t = 1.0f;
    // The opening mixes the two pressures: 0.25 passes a quarter of the mouth pressure and keeps
    // three quarters of the bore's.
    return t * m + (1.0f - t) * b;
}

MYFLT BowTabl_lookup(QUAREL *q, BowTabl *t, MYFLT x)
{
    // At zero speed difference 0.75 to the power -4 is about 3.16 and clips to 1, so the string
    // sticks to the bow. With slope 3 and a difference of 0.25 the sum is 1.5 and the result about
    // 0.2, so it slips. A steeper slope narrows the range that sticks.
    const MYFLT s = std::fabs(t->slope * x) + 0.75f;
    MYFLT y = intpow(s, -4);
    if (y > 1.0f)
        y = 1.0f;
    return y;
}

}  // extern "C"

void make_FormSwep(FormSwep *f)
{
    f->poleCoeffs[0] = f->poleCoeffs[1] = 0.0f;
    f->gain = 1.0f;
    f->freq = f->reson = 0.0f;
    f->currentGain = 1.0f;
    f->currentFreq = f->currentReson = 0.0f;
    f->targetGain = 1.0f;
    f->targetFreq = f->targetReson = 0.0f;
    f->deltaFreq = f->deltaReson = f->deltaGain = 0.0f;
    f->sweepState = 0.0f;
    f->sweepRate = 0.002f;
    f->dirty = 0;
    f->outputs[0] = f->outputs[1] = 0.0f;
}

MYFLT ReedTabl_lookup(ReedTabl *t, MYFLT x)
{
    // Clipping to -1 and 1 keeps the reflection from making the returning wave larger.
    MYFLT y = t->offSet + t->slope * x;
    if (y > 1.0f)
        y = 1.0f;
    if (y < -1.0f)
        y = -1.0f;
    return y;
}

MYFLT JetTabl_lookup(MYFLT x)
{
    // The cubic x^3 - x: 0.5 gives -0.375, and inputs beyond about 1.32 in size reach the clip.
    // The limit keeps a loud jet from driving the bore without bound.
    MYFLT y = x * (x * x - 1.0f);
    if (y > 1.0f)
        y = 1.0f;
    else if (y < -1.0f)
        y = -1.0f;
    return y;
}

void make_DLineN(QUAREL *q, DLineN *p, int32_t n)
{
    if (n < 0)
        n = 0;
    // One slot more than the longest delay, so that a lag of n reads a different slot from the one
    // being written.
    p->length = n + 1;
    quarelAuxAlloc(q, static_cast<size_t>(n + 1) * sizeof(MYFLT), &p->inputs);
    p->inPoint = 0;
    p->outPoint = (n + 1) >> 1;
    p->lastOutput = 0.0f;
}

void DLineN_setDelay(QUAREL *q, DLineN *p, int32_t lag)
{
    if (p->length <= 0)
        return;
    if (lag > p->length - 1) {
        quarelWarning(q, Str("DLineN: Delay length too big ... setting to maximum length of %ld.\n"),
                      static_cast<long>(p->length - 1));
        // The slot after the write index is the oldest sample.
        p->outPoint = (p->inPoint + 1) % p->length;
    } else {
        if (lag < 0)
            lag = 0;
        // With length 11, write index 3 and a lag of 5 this gives -2, which the loop below turns
        // into slot 9.
        p->outPoint = p->inPoint - lag;
    }
    while (p->outPoint < 0)
        p->outPoint += p->length;
}

MYFLT DLineN_tick(DLineN *p, MYFLT x)
{
    if (p->length <= 0 || !p->inputs.auxp)
        return 0.0f;
    auto *buf = static_cast<MYFLT *>(p->inputs.auxp);
    // Writing first lets a lag of 0 return the input of the same tick.
    buf[p->inPoint++] = x;
    if (p->inPoint == p->length)
        p->inPoint = 0;
    const MYFLT y = buf[p->outPoint++];
    if (p->outPoint >= p->length)
        p->outPoint -= p->length;
    p->lastOutput = y;
    return y;
}
