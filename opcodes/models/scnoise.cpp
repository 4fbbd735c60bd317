// Sparse random impulses: "dust" and "dust2" fire at random instants with
// a given average density, "gausstrig" at spacings spread around a
// frequency with a Gaussian deviation.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr float kInv2to31 = 4.656613e-10f;

// Advances the caller's seed in place, so each opcode record runs its own random sequence.
inline MYFLT draw(int32_t *seed)
{
    *seed = quarelRand31(seed);
    return static_cast<MYFLT>(*seed) * kInv2to31;
}

struct Dust {
    OpcodeInstanceHeader h;
    MYFLT *out, *kamp, *kdensity;
    // thresh and scale are derived from density0 and recomputed only when the density changes.
    MYFLT density0, thresh, scale;
    int32_t rand;
};

int dust_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Dust *>(data);
    // Zeros agree with a density of 0, so the first nonzero density triggers the computation in
    // dust_run().
    p->density0 = p->thresh = p->scale = 0.0f;
    p->rand = quarelRand31(&q->randSeed1);
    return 0;
}

// `Signed`: heights in -amp .. amp instead of 0 .. amp.
template <bool Signed, bool Audio>
int dust_run(QUAREL *q, void *data)
{
    auto *p = static_cast<Dust *>(data);
    const MYFLT density = *p->kdensity;
    if (density != p->density0) {
        p->thresh = density * q->onedsr;
        // The draws that fire are those below thresh, so this scale stretches them over the full
        // height range. The test avoids dividing by 0.
        p->scale = p->thresh > 0.0f ? (Signed ? 2.0f : 1.0f) / p->thresh : 0.0f;
        p->density0 = density;
    }
    const MYFLT thresh = p->thresh, scale = p->scale, amp = *p->kamp;
    MYFLT *out = p->out;
    const int n = Audio ? q->ksmps : 1;
    for (int i = 0; i < n; i++) {
        // One draw decides both whether to fire and how high. In dust.a at 44100 Hz with density
        // 100, thresh is 0.00227; r = 0.001 fires at 0.441 * amp, or at -0.118 * amp in dust2.a.
        const MYFLT r = draw(&p->rand);
        if (r < thresh)
            out[i] = Signed ? amp * (r * scale - 1.0f) : amp * r * scale;
        else
            out[i] = 0.0f;
    }
    return 0;
}

struct Gausstrig {
    OpcodeInstanceHeader h;
    MYFLT *out, *kamp, *kfrq, *kdev, *imode;
    // The frequency as given, not the one limited to 0.001. Storing the limited value would make
    // the change test in gausstrig_run() succeed on every waiting sample for lower inputs.
    MYFLT frq0;
    int32_t count;
    int32_t rand;
    int32_t mmode;
};

int gausstrig_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Gausstrig *>(data);
    p->rand = quarelRand31(&q->randSeed1);
    p->count = 0;
    // A NaN mode counts as on.
    p->mmode = *p->imode > 0.0f || std::isnan(*p->imode) ? 1 : 0;
    return 0;
}

// Samples to the impulse after this one, around sr / frequency.
int32_t gauss_spacing(QUAREL *q, Gausstrig *p)
{
    p->frq0 = *p->kfrq;
    const MYFLT f = p->frq0 > 0.001f ? p->frq0 : 0.001f;
    const MYFLT r1 = draw(&p->rand);
    const MYFLT r2 = draw(&p->rand);
    // Box-Muller transform: two uniform draws give one Gaussian value.
    MYFLT g = std::sqrt(-2.0f * std::log(r1)) * std::sin(r2 * 6.2831855f);
    // Values beyond 1 in magnitude are folded back, so -1.5 becomes -0.5 and 1.5 becomes 0.5, then
    // capped to stay within -1 to 1.
    if (g < -1.0f)
        g = std::fmin(-g - 2.0f, 1.0f);
    else if (g > 1.0f)
        g = std::fmax(2.0f - g, -1.0f);
    const double period = std::trunc(static_cast<double>(q->sr / f));
    // At 44100 Hz and 100 Hz the period is 441; g = 0.5 with a deviation of 0.2 gives 485.
    const double count = std::trunc(period + period * static_cast<double>(g * *p->kdev));
    // Beyond int32 the wait is longer than any performance anyway.
    if (!(count > -2147483647.0))
        return 0;
    return count > 2147483647.0 ? 2147483647 : static_cast<int32_t>(count);
}

template <bool Audio>
int gausstrig_run(QUAREL *q, void *data)
{
    auto *p = static_cast<Gausstrig *>(data);
    MYFLT *out = p->out;
    const int n = Audio ? q->ksmps : 1;
    for (int i = 0; i < n; i++) {
        if (p->count > 0) {
            // With the mode on, a frequency change ends the wait: this sample is still 0 and the
            // next one fires with the new spacing.
            if (p->mmode && *p->kfrq != p->frq0)
                p->count = 0;
            out[i] = 0.0f;
        } else {
            p->count = gauss_spacing(q, p);
            out[i] = *p->kamp;
        }
        // Runs on the firing sample too, so a count of 485 puts the next impulse exactly 485
        // samples later. Counts of 1 or less fire on the very next sample.
        p->count--;
    }
    return 0;
}

using namespace quarel::row_flags;

// The plain names carry no record size or routines; the .k and .a rows hold the control-rate and
// audio-rate versions.
OpcodeEntry scnoise_rows[] = {
    quarel::opcode_row("dust", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    quarel::opcode_row("dust2", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    quarel::opcode_row("gausstrig", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    quarel::opcode_row("dust.k", sizeof(Dust), kInitControl, "k", "kk", dust_init, dust_run<false, false>,
                       nullptr),
    quarel::opcode_row("dust.a", sizeof(Dust), kInitAudio, "a", "kk", dust_init, nullptr, dust_run<false, true>),
    quarel::opcode_row("dust2.k", sizeof(Dust), kInitControl, "k", "kk", dust_init, dust_run<true, false>,
                       nullptr),
    quarel::opcode_row("dust2.a", sizeof(Dust), kInitAudio, "a", "kk", dust_init, nullptr, dust_run<true, true>),
    quarel::opcode_row("gausstrig.k", sizeof(Gausstrig), kInitControl, "k", "kkko", gausstrig_init,
                       gausstrig_run<false>, nullptr),
    quarel::opcode_row("gausstrig.a", sizeof(Gausstrig), kInitAudio, "a", "kkko", gausstrig_init, nullptr,
                       gausstrig_run<true>),
};

}  // namespace

long scnoise_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(scnoise_rows, rows);
}
