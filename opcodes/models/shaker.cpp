// A gourd of beans: a re-triggered envelope is the shaking energy, random
// bean collisions feed a decaying level, and the level scales noise through
// a two-pole shell resonance.
#include "opcodes/models/physmod.h"
#include "opcodes/models/physutil.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace physmod;

// One note's state. shakerset fills it when the note starts and shaker updates it once per block.
// num_beans, adsr_rate and freq hold the control values last acted on, so the derived settings are
// redone when an input changes. shakeEnergy and noiseGain carry the decay across block borders.
struct Shaker {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amp, *kfreq, *beancount, *shake_damp, *times, *dettack;
    BiQuad filter;
    ADSR envelope;
    int32_t num_beans;
    int32_t wait_time;
    int32_t shake_num;
    MYFLT adsr_rate;
    MYFLT res_freq;
    MYFLT coll_damp;
    MYFLT shakeEnergy;
    MYFLT noiseGain;
    MYFLT gain_norm;
    int32_t kloop;
    MYFLT freq;
};

// The result is used as a divisor for wait_time, so it must stay at 1 or more. Fractions are cut:
// 8.7 gives 8. The upper cap keeps the cast inside the int32_t range.
int32_t beans_of(MYFLT k)
{
    if (!(k > 1.0f))  // 0, negative or NaN: one bean
        return 1;
    return k >= 2.0e9f ? 2000000000 : static_cast<int32_t>(k);
}

// The coefficients have the form 2r cos(angle) and -r squared with r = 0.96: 2 * 0.96 = 1.92 and
// 0.96 * 0.96 = 0.9216. Changing one number without the other moves both the tuning and the ring
// time.
void set_shell(QUAREL *q, Shaker *p, MYFLT f)
{
    const MYFLT poles[2] = {
        static_cast<MYFLT>(std::cos(static_cast<double>(f) * (2.0 * 3.14159265358979323846 / q->sr))) *
            1.92f,
        -0.9216f};
    BiQuad_setPoleCoeffs(&p->filter, poles);
}

}  // namespace

namespace physmod {

const size_t kShakerSize = sizeof(Shaker);

int shakerset(QUAREL *q, void *data)
{
    auto *p = static_cast<Shaker *>(data);
    const MYFLT amp = *p->amp * dbfs_recip(q);
    p->adsr_rate = amp * 0.0004f + 0.0008f;
    make_BiQuad(&p->filter);
    make_ADSR(&p->envelope);
    p->res_freq = 3200.0f;
    set_shell(q, p, p->res_freq);
    const MYFLT zeros[2] = {0.0f, -1.0f};
    BiQuad_setZeroCoeffs(&p->filter, zeros);
    p->filter.gain = 1.0f;
    p->shakeEnergy = 0.0f;
    p->noiseGain = 0.0f;
    p->coll_damp = 0.95f;
    // With a sustain level of 0 a shake is a pulse that rises and falls back, and reaching SUSTAIN
    // tells shaker that the pulse is over.
    ADSR_setAll(q, &p->envelope, p->adsr_rate, p->adsr_rate, 0.0f, p->adsr_rate);
    p->num_beans = beans_of(*p->beancount);
    // Threshold for the 31-bit draw in shaker. With 8 beans it is 268435455, so about one sample
    // in 8 has a collision. More beans collide less often, but gain grows with their number.
    p->wait_time = 2147483646 / p->num_beans;
    p->gain_norm = 0.0005f;
    p->shake_num = periods(*p->times);
    ADSR_keyOn(&p->envelope);
    p->kloop = periods((p->h.instance ? p->h.instance->offtim : 0.0) * q->kr) -
               periods(q->kr * *p->dettack);
    // Differs from any ordinary frequency, so the first shaker call retunes the shell from 3200 to
    // kfreq.
    p->freq = -1.0f;
    return 0;
}

int shaker(QUAREL *q, void *data)
{
    auto *p = static_cast<Shaker *>(data);
    const MYFLT amp = *p->amp * dbfs_recip(q);
    if (*p->kfreq != p->freq) {
        p->freq = *p->kfreq;
        set_shell(q, p, p->freq);
    }
    const int32_t beans = beans_of(*p->beancount);
    if (beans != p->num_beans) {
        p->num_beans = beans;
        p->wait_time = 2147483646 / beans;
    }
    const MYFLT r = amp * 0.0004f + 0.0008f;
    if (r != p->adsr_rate) {
        p->adsr_rate = r;
        ADSR_setAll(q, &p->envelope, r, r, 0.0f, r);
    }
    // Setting 1 makes the decrement below reach 0 in this same block. A count that has already run
    // out is left alone.
    if (p->kloop > 0 && p->h.instance && p->h.instance->releasing)
        p->kloop = 1;
    if (--p->kloop == 0)
        p->shake_num = 0;
    const MYFLT gain = static_cast<MYFLT>(p->num_beans) * p->gain_norm;
    // Past 1 in size the shake energy would grow every sample until it
    // overflows: it holds at 1 (energy that never decays) or -1, and a NaN
    // damping keeps the energy too.
    const MYFLT kdamp = *p->shake_damp;
    const MYFLT damp = !(kdamp <= 1.0f) ? 1.0f : (kdamp < -1.0f ? -1.0f : kdamp);
    MYFLT shakeEnergy = p->shakeEnergy, level = p->noiseGain;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++) {
        ADSR_tick(&p->envelope);
        const MYFLT v = p->envelope.value * 2.0f * amp;
        // A shake_num of 3 gives three re-triggers after the first shake. From 64 up it is not
        // counted down, and shaking goes on until kloop runs out and clears it.
        if (p->shake_num > 0 && p->envelope.state == SUSTAIN) {
            if (p->shake_num < 64)
                p->shake_num--;
            ADSR_keyOn(&p->envelope);
        }
        shakeEnergy = std::max(v, shakeEnergy) * damp;
        const int c = quarelRand31(&q->randSeed1);
        if (c <= p->wait_time)
            level += gain * shakeEnergy;
        const int nz = quarelRand31(&q->randSeed1);
        // Subtracting 2^30 centres the draw and 9.313226e-10 is about 1 / 2^30, so the noise spans
        // roughly -1 to 1 before level scales it.
        const MYFLT x = static_cast<MYFLT>(nz - 1073741824) * level * 9.313226e-10f;
        level = level * p->coll_damp;
        out[i] = q->zeroDbfs * BiQuad_tick(&p->filter, x) * 7.0f;
    }
    p->shakeEnergy = shakeEnergy;
    p->noiseGain = level;
    return 0;
}

}  // namespace physmod
