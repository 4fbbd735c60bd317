// Formant singing voice: a glottal wave table with glides, vibrato and a
// slow random drift, plus noise, through four sweeping formant filters set
// from a table of 32 phonemes.
#include "opcodes/models/phonemes.h"
#include "opcodes/models/physmod.h"
#include "opcodes/models/physutil.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>

extern "C" {

// The row number is the phoneme number, shared with phonGains and phonParams, so the three tables
// must be reordered together. Three letters and the terminator fill the four chars, so a longer
// name would not fit.
const char phonemes[32][4] = {"eee", "ihh", "ehh", "aaa", "ahh", "aww", "ohh", "uhh",
                              "uuu", "ooo", "rrr", "lll", "mmm", "nnn", "nng", "ngg",
                              "fff", "sss", "thh", "shh", "xxx", "hee", "hoo", "hah",
                              "bbb", "ddd", "jjj", "ggg", "vvv", "zzz", "thz", "zhh"};

// Voice_setPhoneme sends the first column to the voice's envelope and the second to the noise
// envelope.
const MYFLT phonGains[32][2] = {
    {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f},
    {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f},
    {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f},
    {0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f},
    {0.0f, 0.1f}, {0.0f, 0.1f}, {0.0f, 0.1f},
    {1.0f, 0.1f}, {1.0f, 0.1f}, {1.0f, 0.1f}, {1.0f, 0.1f},
    {1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}};

// Four rows that several phonemes share. They are undefined again after the table so that the
// short names do not leak into later code.
#define NNN {{204, 0.98f, -10}, {1570, 0.94f, -15}, {2481, 0.98f, -12}, {3133, 0.8f, -30}}
#define THH {{100, 0.9f, 0}, {4000, 0.5f, -20}, {5500, 0.5f, -15}, {8000, 0.4f, -20}}
#define SHH {{2693, 0.94f, 0}, {4000, 0.72f, -10}, {6123, 0.87f, -10}, {7755, 0.75f, -18}}
#define BBB {{2000, 0.7f, -20}, {5257, 0.75f, -15}, {7171, 0.84f, -3}, {9000, 0.9f, 0}}

// Four filters per phoneme, each with a frequency, a second filter value passed on as it stands,
// and a level in decibels. The level is turned into a factor when loaded, so -20 becomes 0.1.
const MYFLT phonParams[32][4][3] = {
    {{273, 0.996f, 0}, {2086, 0.945f, -16}, {2754, 0.979f, -12}, {3270, 0.44f, -17}},
    {{385, 0.987f, 10}, {2056, 0.93f, -20}, {2587, 0.89f, -20}, {3150, 0.4f, -20}},
    {{515, 0.977f, 10}, {1805, 0.81f, -10}, {2526, 0.875f, -10}, {3103, 0.4f, -13}},
    {{773, 0.95f, 10}, {1676, 0.83f, -6}, {2380, 0.88f, -20}, {3027, 0.6f, -20}},
    {{770, 0.95f, 0}, {1153, 0.97f, -9}, {2450, 0.78f, -29}, {3140, 0.8f, -39}},
    {{637, 0.91f, 0}, {895, 0.9f, -3}, {2556, 0.95f, -17}, {3070, 0.91f, -20}},
    {{637, 0.91f, 0}, {895, 0.9f, -3}, {2556, 0.95f, -17}, {3070, 0.91f, -20}},
    {{561, 0.965f, 0}, {1084, 0.93f, -10}, {2541, 0.93f, -15}, {3345, 0.9f, -20}},
    {{515, 0.976f, 0}, {1031, 0.95f, -3}, {2572, 0.96f, -11}, {3345, 0.96f, -20}},
    {{349, 0.986f, -10}, {918, 0.94f, -20}, {2350, 0.96f, -27}, {2731, 0.95f, -33}},
    {{394, 0.959f, -10}, {1297, 0.78f, -16}, {1441, 0.98f, -16}, {2754, 0.95f, -40}},
    {{462, 0.99f, 5}, {1200, 0.64f, -10}, {2500, 0.2f, -20}, {3000, 0.1f, -30}},
    {{265, 0.987f, -10}, {1176, 0.94f, -22}, {2352, 0.97f, -20}, {3277, 0.94f, -31}},
    NNN, NNN, NNN,
    {{1000, 0.3f, 0}, {2800, 0.86f, -10}, {7425, 0.74f, 0}, {8140, 0.86f, 0}},
    {{0, 0.0f, 0}, {2000, 0.7f, -15}, {5257, 0.75f, -3}, {7171, 0.84f, 0}},
    THH,
    SHH,
    {{1000, 0.3f, -10}, {2800, 0.86f, -10}, {7425, 0.74f, 0}, {8140, 0.86f, 0}},
    {{273, 0.996f, -40}, {2086, 0.945f, -16}, {2754, 0.979f, -12}, {3270, 0.44f, -17}},
    {{349, 0.986f, -40}, {918, 0.94f, -10}, {2350, 0.96f, -17}, {2731, 0.95f, -23}},
    {{770, 0.95f, -40}, {1153, 0.97f, -3}, {2450, 0.78f, -20}, {3140, 0.8f, -32}},
    BBB,
    THH, SHH, SHH,
    BBB,
    THH, SHH, SHH};

#undef NNN
#undef THH
#undef SHH
#undef BBB

}  // extern "C"

namespace {

using namespace physmod;

// Pitch modulation state: a position in the vibrato table, and a random value that is held for a
// stretch and smoothed by onepole. voicform overwrites v_rate and vibAmt at the start of each
// block.
struct Modulatr {
    FunctionTable *wave;
    MYFLT v_rate;
    MYFLT v_time;
    MYFLT rndValue;
    int32_t rndCountdown;
    int32_t rndPeriod;
    OnePole onepole;
    MYFLT vibAmt;
};

// rate is the wanted step through the table, in points per sample. pitchEnvelope glides towards it
// and supplies the step actually used, and mytime is the read position.
struct SingWave {
    Modulatr modulator;
    Envelope envelope;
    Envelope pitchEnvelope;
    FunctionTable *wave;
    MYFLT rate;
    MYFLT sweepRate;
    MYFLT mytime;
};

// oldform, ph and basef remember the inputs last acted on, so voicform reloads filters or pitch
// when one of them differs.
struct Voicform {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amp, *frequency, *phoneme, *formant, *vibf, *vibAmt, *ifn, *ivfn;
    MYFLT oldform;
    int32_t ph;
    MYFLT basef;
    MYFLT lastGain;
    SingWave voiced;
    MYFLT noiseLast;
    Envelope noiseEnv;
    FormSwep filters[4];
    OnePole onepole;
    OneZero onezero;
};

// Returns the init error when the vibrato table is missing. make_SingWave passes that result up
// and voicformset ends there, before anything uses the null table.
int make_Modulatr(QUAREL *q, Modulatr *m, MYFLT *ivfn)
{
    FunctionTable *ftp = quarelFTnp2Find(q, ivfn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for Modulatr"));
    m->wave = ftp;
    m->v_time = 0.0f;
    m->rndValue = 0.0f;
    m->rndCountdown = m->rndPeriod = 329;
    make_OnePole(&m->onepole);
    OnePole_setPole(&m->onepole, 0.999f);
    OnePole_setGain(&m->onepole, 0.05f);
    return 0;
}

// Adds table vibrato to a slow drift. The random value changes once in 330 calls, 329 to count
// down and one to draw, and the 0.999 pole rounds those steps into a gradual wander.
MYFLT Modulatr_tick(QUAREL *q, Modulatr *m)
{
    const MYFLT v = Wave_tick(&m->v_time, m->wave->flen, m->wave->data, m->v_rate, 0.0f);
    if (m->rndCountdown != 0) {
        m->rndCountdown--;
    } else {
        Noise_tick(q, &m->rndValue);
        m->rndCountdown = m->rndPeriod;
    }
    return OnePole_tick(&m->onepole, m->rndValue) + m->vibAmt * v;
}

// A 1024-point table at 441 Hz and a sample rate of 44100 needs a step of 10.24 points. The glide
// speed is tied to the size of the jump, so wide and narrow intervals take similar time. The old
// rate has to be read before it is overwritten.
void Singwave_setFreq(QUAREL *q, SingWave *s, MYFLT f)
{
    const MYFLT old = s->rate;
    s->rate = static_cast<MYFLT>(s->wave->flen) * f * q->onedsr;
    Envelope_setTarget(&s->pitchEnvelope, s->rate);
    Envelope_setRate(q, &s->pitchEnvelope, s->sweepRate * std::fabs(old - s->rate));
}

MYFLT Singwave_tick(QUAREL *q, SingWave *s)
{
    const int32_t len = s->wave->flen;
    const MYFLT p = Envelope_tick(&s->pitchEnvelope);
    MYFLT t = s->mytime + p;
    // The modulation is multiplied by the step, so vibrato and drift are a share of the pitch: a
    // value of 0.04 raises the pitch by 4 percent at any frequency.
    t = t + Modulatr_tick(q, &s->modulator) * p;
    t = wrap_delay(t, len);
    const int32_t i = static_cast<int32_t>(t);
    const MYFLT f = t - static_cast<MYFLT>(i);
    // The last point is blended with itself, so the read stays inside the table's len points.
    const int32_t j = i + 1 == len ? i : i + 1;
    const MYFLT *v = s->wave->data;
    const MYFLT smp = v[j] * f + (1.0f - f) * v[i];
    const MYFLT out = smp * Envelope_tick(&s->envelope);
    s->mytime = t;
    return out;
}

// The order matters: rate needs a value before Singwave_setFreq compares against it, and the
// modulator must have its table before v_rate can use that table's length.
int make_SingWave(QUAREL *q, SingWave *s, MYFLT *ifn, MYFLT *ivfn)
{
    FunctionTable *ftp = quarelFTnp2Find(q, ifn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for Singwave"));
    s->wave = ftp;
    s->mytime = 0.0f;
    s->rate = 1.0f;
    s->sweepRate = 0.001f;
    if (int r = make_Modulatr(q, &s->modulator, ivfn))
        return r;
    s->modulator.v_rate = static_cast<MYFLT>(s->modulator.wave->flen) * 6.0f * q->onedsr;
    s->modulator.vibAmt = 0.04f;
    make_Envelope(&s->envelope);
    make_Envelope(&s->pitchEnvelope);
    Singwave_setFreq(q, s, 75.0f);
    // The fast rate lets the two ticks below carry the pitch towards 75 Hz at once. The slower
    // glide rate is then put back. Those ticks also advance the table position and the modulator.
    Envelope_setRate(q, &s->pitchEnvelope, 1.0f);
    Singwave_tick(q, s);
    Singwave_tick(q, s);
    Envelope_setRate(q, &s->pitchEnvelope, s->sweepRate * s->rate);
    return 0;
}

// Phoneme numbers wrap into the table's 32 rows.
int32_t phoneme_number(MYFLT k)
{
    // Adding 0.5 before the cut rounds a positive number to the nearest: 2.6 becomes 3.
    const MYFLT r = k + 0.5f;
    if (!std::isfinite(r))
        return 0;
    // The remainder is taken in floating point, before the cast, so a huge input cannot overflow
    // long. 33 gives 1. fmod keeps the sign of its input, hence the shift by 32 for negatives.
    long n = static_cast<long>(std::fmod(static_cast<double>(std::trunc(r)), 32.0));
    if (n < 0)
        n += 32;
    return static_cast<int32_t>(n);
}

// Sets targets and leaves the movement to the envelopes and filters, so phonemes blend into one
// another. form scales the frequencies alone. n indexes all three tables unchecked and must come
// from phoneme_number.
void Voice_setPhoneme(QUAREL *q, Voicform *p, int32_t n, MYFLT form)
{
    for (int k = 0; k < 4; k++)
        FormSwep_setTargets(&p->filters[k], phonParams[n][k][0] * form, phonParams[n][k][1],
                            static_cast<MYFLT>(std::pow(10.0, phonParams[n][k][2] / 20.0)));
    Envelope_setTarget(&p->voiced.envelope, phonGains[n][0]);
    Envelope_setTarget(&p->noiseEnv, phonGains[n][1]);
    quarelMessage(q, Str("Found Formant: %s (number %i)\n"), phonemes[n], n);
}

}  // namespace

namespace physmod {

const size_t kVoicformSize = sizeof(Voicform);

// Prepares a note and stops at the first missing table. The phoneme is loaded after the filters
// are made, since their targets are set through it.
int voicformset(QUAREL *q, void *data)
{
    auto *p = static_cast<Voicform *>(data);
    if (int r = make_SingWave(q, &p->voiced, p->ifn, p->ivfn))
        return r;
    Envelope_setRate(q, &p->voiced.envelope, 0.001f);
    Envelope_setTarget(&p->voiced.envelope, 0.0f);
    p->noiseLast = 0.0f;
    for (FormSwep &f : p->filters) {
        make_FormSwep(&f);
        f.sweepRate = 0.001f;
    }
    make_OneZero(&p->onezero);
    OneZero_setCoeff(&p->onezero, -0.9f);
    make_OnePole(&p->onepole);
    OnePole_setPole(&p->onepole, 0.9f);
    make_Envelope(&p->noiseEnv);
    Envelope_setRate(q, &p->noiseEnv, 0.001f);
    Envelope_setTarget(&p->noiseEnv, 0.0f);
    p->oldform = *p->formant;
    p->ph = phoneme_number(*p->phoneme);
    Voice_setPhoneme(q, p, p->ph, p->oldform);
    for (FormSwep &f : p->filters)
        f.outputs[0] = f.outputs[1] = 0.0f;
    MYFLT f = *p->frequency;
    if (f * 22.0f > q->sr) {
        quarelWarning(q, "This note is too high!!\n");
        f = q->sr / 22.0f;
    }
    p->basef = f;
    // The gain peaks at 1500 Hz, where e is 200 and the result 0.25. At 500 Hz e is 1200 and the
    // gain about 0.007. The added 200 keeps the divisor away from 0.
    const MYFLT e = std::fabs(1500.0f - f) + 200.0f;
    p->lastGain = 10000.0f / e / e;
    Singwave_setFreq(q, &p->voiced, f);
    const MYFLT amp = *p->amp * dbfs_recip(q);
    // Replaces the voiced target that Voice_setPhoneme took from phonGains, so this step has to
    // follow that call. A later phoneme change sets the table's gain again.
    Envelope_setTarget(&p->voiced.envelope, amp);
    OnePole_setPole(&p->onepole, 0.95f - amp * 0.2f / 128.0f);
    return 0;
}

// Checks the controls once per block, then runs the samples: the wave goes through the one-zero
// and one-pole filters, enveloped noise is added, and the sum passes through the formant filters.
int voicform(QUAREL *q, void *data)
{
    auto *p = static_cast<Voicform *>(data);
    if (*p->frequency != p->basef) {
        p->basef = *p->frequency;
        Singwave_setFreq(q, &p->voiced, p->basef);
    }
    Modulatr &m = p->voiced.modulator;
    m.v_rate = vibrato_rate(q, *p->vibf, m.wave);
    m.vibAmt = *p->vibAmt;
    const int32_t ph = phoneme_number(*p->phoneme);
    // The formant factor is baked into the filter targets, so a change in either value reloads
    // them. Steady controls skip the reload and its messages.
    if (*p->formant != p->oldform || ph != p->ph) {
        p->oldform = *p->formant;
        p->ph = ph;
        quarelWarning(q, Str("Setting Phoneme: %d %f\n"), p->ph, static_cast<double>(p->oldform));
        Voice_setPhoneme(q, p, p->ph, p->oldform);
    }
    const MYFLT kamp = *p->amp;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++) {
        const MYFLT v = OnePole_tick(&p->onepole, OneZero_tick(&p->onezero, Singwave_tick(q, &p->voiced)));
        const MYFLT e = Envelope_tick(&p->noiseEnv);
        const MYFLT nz = Noise_tick(q, &p->noiseLast) * e;
        MYFLT x = nz + v;
        // The filters run in series, each taking the previous output, so the gains of a phoneme's
        // four rows multiply.
        x = FormSwep_tick(q, &p->filters[0], x);
        x = FormSwep_tick(q, &p->filters[1], x);
        x = FormSwep_tick(q, &p->filters[2], x);
        x = FormSwep_tick(q, &p->filters[3], x);
        out[i] = p->lastGain * x * 0.22f * q->zeroDbfs * kamp;
    }
    return 0;
}

}  // namespace physmod
