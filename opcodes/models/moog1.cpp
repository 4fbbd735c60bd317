// Monophonic analogue-style voice: a one-shot attack wave and a looped wave,
// smoothed, enveloped and swept down through two resonant sections.
#include "opcodes/models/physmod.h"
#include "opcodes/models/physutil.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

namespace {

using namespace physmod;

// Mixes a wave that plays once with a looped wave, then smooths, envelopes and filters the sum.
// Moog1set has to find all three tables and start the envelope before Moog1 runs. Each period
// Moog1 derives the table speeds from the note and restarts the filter sweep if the Q changed.
// Each sample passes the one-pole filter, the envelope and two pairs of a TwoZero followed by a
// FormSwep.
struct WaveReader {
    FunctionTable *wave;
    MYFLT rate;
    MYFLT time;
    MYFLT phase;  // offset, unused
};

struct Moog1Rec {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amp, *frequency, *filterQ, *filterRate, *vibf, *vibAmt, *iatt, *ifn, *ivfn;
    ADSR adsr;
    WaveReader attk, loop, vibr;
    OnePole filter;
    MYFLT baseFreq, attackGain, loopGain, oldfilterQ, oldfilterRate;
    FormSwep filters[2];
    TwoZero twozeroes[2];
};

// Looped read: the interpolation wraps to the table's start.
MYFLT loop_read(WaveReader *w)
{
    const FunctionTable *ftp = w->wave;
    const int32_t len = ftp->flen;
    // The position is advanced before it is read and wrapped into the table, so i is a valid
    // index.
    w->time = wrap_delay(w->time + w->rate, len);
    const int32_t i = static_cast<int32_t>(w->time);
    const MYFLT *v = ftp->data;
    const MYFLT next = i + 1 == len ? v[0] : v[i + 1];
    return v[i] + (w->time - static_cast<MYFLT>(i)) * (next - v[i]);
}

}  // namespace

namespace physmod {

const size_t kMoog1Size = sizeof(Moog1Rec);

int Moog1set(QUAREL *q, void *data)
{
    auto *p = static_cast<Moog1Rec *>(data);
    make_ADSR(&p->adsr);
    make_OnePole(&p->filter);
    const MYFLT zeros[2] = {0.0f, -1.0f};
    for (TwoZero &t : p->twozeroes) {
        make_TwoZero(&t);
        TwoZero_setZeroCoeffs(&t, zeros);
    }
    for (FormSwep &f : p->filters)
        make_FormSwep(&f);
    if (!(p->attk.wave = quarelFTnp2Find(q, p->iatt)))
        return quarel::lookup_failed(q);
    if (!(p->loop.wave = quarelFTnp2Find(q, p->ifn)))
        return quarel::lookup_failed(q);
    if (!(p->vibr.wave = quarelFTnp2Find(q, p->ivfn)))
        return quarel::lookup_failed(q);
    p->attk.time = p->attk.phase = 0.0f;
    p->loop.time = p->loop.phase = 0.0f;
    p->vibr.time = p->vibr.phase = 0.0f;
    // With both old values at 0, the first non-zero Q or rate counts as a change and sets up the
    // filters.
    p->oldfilterQ = 0.0f;
    p->oldfilterRate = 0.0f;
    ADSR_setAll(q, &p->adsr, 0.05f, 0.00003f, 0.6f, 0.0002f);
    ADSR_keyOn(&p->adsr);
    return 0;
}

int Moog1(QUAREL *q, void *data)
{
    auto *p = static_cast<Moog1Rec *>(data);
    const MYFLT amp = *p->amp * dbfs_recip(q);
    const MYFLT vibAmt = *p->vibAmt;
    p->baseFreq = *p->frequency;
    const MYFLT attLen = static_cast<MYFLT>(p->attk.wave->flen);
    const MYFLT loopLen = static_cast<MYFLT>(p->loop.wave->flen);
    // The attack table lasts 100 periods of the note: at 441 Hz and 44100 samples per second that
    // is 10000 samples.
    p->attk.rate = p->baseFreq * 0.01f * attLen / q->sr;
    p->loop.rate = p->baseFreq * loopLen / q->sr;
    p->attackGain = amp * 0.5f;
    p->loopGain = amp;
    if (*p->filterQ != p->oldfilterQ) {
        p->oldfilterQ = *p->filterQ;
        // Each Q change restarts the sweep from 2000 towards 0. The gain falls as the resonance
        // rises: Q = 0.8 gives u = 0.85 with gain 0.3, and w = 0.899 with gain 0.202.
        const MYFLT u = p->oldfilterQ + 0.05f;
        const MYFLT w = p->oldfilterQ + 0.099f;
        for (FormSwep &f : p->filters) {
            FormSwep_setStates(&f, 2000.0f, u, 2.0f * (1.0f - u));
            FormSwep_setTargets(&f, 0.0f, w, 2.0f * (1.0f - w));
        }
    }
    if (*p->filterRate != p->oldfilterRate) {
        p->oldfilterRate = *p->filterRate;
        // Dividing by the sample rate keeps the sweep equally fast in seconds.
        for (FormSwep &f : p->filters)
            f.sweepRate = p->oldfilterRate * 22050.0f / q->sr;
    }
    p->vibr.rate = *p->vibf * static_cast<MYFLT>(p->vibr.wave->flen) / q->sr;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++) {
        if (vibAmt != 0.0f) {
            const MYFLT v = loop_read(&p->vibr);
            // Recomputed from baseFreq for each sample, so the vibrato does not pile up in the
            // rate.
            p->loop.rate = p->baseFreq * (vibAmt * v + 1.0f) * loopLen / q->sr;
        }
        p->attk.time += p->attk.rate;
        MYFLT a = 0.0f;
        // Past its end the attack adds nothing; its position just keeps growing.
        if (p->attk.time < attLen)
            a = p->attackGain * table_at(p->attk.wave, p->attk.time);
        MYFLT x = OnePole_tick(&p->filter, loop_read(&p->loop) * p->loopGain + a);
        MYFLT y = ADSR_tick(&p->adsr) * x;
        y = TwoZero_tick(&p->twozeroes[0], y);
        y = FormSwep_tick(q, &p->filters[0], y);
        y = TwoZero_tick(&p->twozeroes[1], y);
        y = FormSwep_tick(q, &p->filters[1], y);
        out[i] = q->zeroDbfs * y * 8.0f;
    }
    return 0;
}

}  // namespace physmod
