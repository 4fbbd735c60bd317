// Waveguide winds and bowed string, and the table of the instrument-model
// module. A negative lowest frequency continues the previous note of the
// instance: its lines, filters and envelopes are kept as they are.
#include "opcodes/models/physmod.h"
#include "opcodes/models/physutil.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/performance/instance.h"

#include <cmath>

namespace physmod {

// Runs four waveguide instruments, each a record with an init routine and a per-block routine, and
// lists them with the other models in one row table. Init finds the vibrato table, sizes the delay
// lines from the lowest frequency and resets the filters and the envelope. The block routine then
// reads its control inputs, retunes lines and filters and loops over ksmps samples. Within a
// sample the last output of a line passes through a filter and a nonlinear step and goes back into
// a line, so the record carries the sound from block to block and a full init must come first.
int32_t line_length(QUAREL *q, double f)
{
    // At 44100 Hz a lowest frequency of 50 gives 882 + 1 = 883 slots. The range test below is
    // negated so that NaN fails it too, and f = 0, which gives infinity, is refused with it.
    const double len = static_cast<double>(q->sr) / f + 1.0;
    // A line of more than a minute is a lowest frequency below 1/60 Hz.
    if (!(len >= 1.0 && len <= 60.0 * q->sr + 1.0))
        return -1;
    // The cast comes after the range test because converting a double outside the int32_t range is
    // undefined.
    return static_cast<int32_t>(len);
}

void extend_release(OpcodeInstanceHeader *h, int32_t t)
{
    // The value is only ever raised, so when several opcodes of an instrument ask for release time
    // the longest request holds.
    if (h->instance && h->instance->releaseTime < t)
        h->instance->releaseTime = t;
}

int32_t periods(double v)
{
    // Clamping before the cast keeps the conversion defined when a very long note time is
    // multiplied by the control rate.
    if (!(v > -2.0e9 && v < 2.0e9))
        return v < 0 ? -2000000000 : 2000000000;
    return static_cast<int32_t>(v);
}

}  // namespace physmod

namespace {

using namespace physmod;

bool releasing(const OpcodeInstanceHeader &h) { return h.instance && h.instance->releasing; }
// Without an instance the note end reads as 0, so a countdown built from it starts at or below
// zero and does not trigger the timed release.
double offtim(const OpcodeInstanceHeader &h) { return h.instance ? h.instance->offtim : 0.0; }

// The lowest frequency of a full init: iminfreq, else kfreq, else 50 Hz
// with the instrument's warning.
double lowest_frequency(QUAREL *q, MYFLT iminfreq, MYFLT kfreq, const char *warning)
{
    // Exactly 0 counts as "not given". Negative values do not get this far, since the init
    // routines handle them first as a continued note.
    if (iminfreq != 0.0f)
        return iminfreq;
    // This is the value the control input holds at init time. A later, lower frequency does not
    // make the line longer.
    if (kfreq != 0.0f)
        return kfreq;
    // Callers pass the text marked with Str_noop, and the translation is looked up here, at the
    // moment it is printed.
    quarelWarning(q, "%s", Str(warning));
    return 50.0;
}

int bad_length(QUAREL *q, const char *name, double f)
{
    // Returns the result of init_error so that an init routine can report and leave in one
    // statement.
    return quarel::init_error(q, Str("%s: lowest frequency %g gives no usable delay line"), name, f);
}

int no_previous_note(QUAREL *q, const char *name)
{
    return quarel::init_error(q, Str("%s: a negative lowest frequency needs a previous note to continue"),
                              name);
}

// ---- clarinet ----

struct Clarin {
    OpcodeInstanceHeader h;
    // After the output pointer, the members follow the input types "kkkiikkkio" of the wgclar row
    // in order. Moving a pointer or changing the row alone would connect inputs to the wrong
    // members.
    MYFLT *ar, *amp, *frequency, *reedStiffness, *attack, *dettack, *noiseGain, *vibFreq, *vibAmt,
        *ifn, *lowestFreq;
    FunctionTable *vibr;
    // v_time is the read position in the vibrato table, in table points, and v_rate is how far it
    // moves per sample.
    MYFLT v_rate, v_time;
    DLineL delayLine;
    ReedTabl reedTable;
    OneZero filter;
    Envelope envelope;
    MYFLT noiseLast;
    int32_t length;
    MYFLT outputGain;
    // Control periods left until the breath starts to fall. It passes zero once and then keeps
    // counting into the negative numbers.
    int32_t kloop;
};

int clarinset(QUAREL *q, void *data)
{
    auto *p = static_cast<Clarin *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for Clarinet"));
    // Stored before the continuation test, so a continued note takes its new vibrato table while
    // line, filter and envelope stay untouched.
    p->vibr = ftp;
    // A length above zero shows that an earlier full init of this record built the line, which is
    // what a continued note needs.
    if (*p->lowestFreq < 0.0f)
        return p->delayLine.length > 0 ? 0 : no_previous_note(q, "wgclar");
    const double f = lowest_frequency(q, *p->lowestFreq, *p->frequency,
                                      Str_noop("No base frequency for clarinet -- assuming 50Hz\n"));
    p->length = line_length(q, f);
    if (p->length < 1)
        return bad_length(q, "wgclar", f);
    make_DLineL(q, &p->delayLine, p->length);
    // With this offset and slope the lookup gives 0.7 - 0.3 * x, so a pressure difference of -1
    // gives 1.0, the upper clip limit.
    p->reedTable.offSet = 0.7f;
    p->reedTable.slope = -0.3f;
    make_OneZero(&p->filter);
    make_Envelope(&p->envelope);
    p->noiseLast = 0.0f;
    // Asks for a tenth of a second of extra time after the note end, counted in control periods.
    extend_release(&p->h, periods(q->kr * 0.1f));
    // With offtim 2, kr 100 and an attack of 0.1 the countdown starts at 200 - 10 = 190 periods.
    p->kloop = periods(offtim(p->h) * q->kr) - periods(q->kr * *p->attack);
    quarelMessage(q, "offtim=%f  kloop=%d\n", offtim(p->h), p->kloop);
    // A zero rate tells the first block that the breath level has still to be derived from the
    // amplitude.
    p->envelope.rate = 0.0f;
    p->v_time = 0.0f;
    return 0;
}

int clarin(QUAREL *q, void *data)
{
    auto *p = static_cast<Clarin *>(data);
    const MYFLT amp = *p->amp * dbfs_recip(q);
    // Runs on the first block after a full init. Value and target are set alike, so for amp 1 the
    // breath stands at 0.55 + 0.3 = 0.85 until the release. Later amplitude changes reach only the
    // output gain. While amp is 0 the rate stays 0 and this step repeats in the next block.
    if (p->envelope.rate == 0.0f) {
        p->envelope.rate = amp / (*p->attack * q->sr);
        p->envelope.value = p->envelope.target = 0.55f + 0.3f * amp;
    }
    p->outputGain = amp + 0.001f;
    // The reflection in the loop changes sign, so one period takes two trips and the line holds
    // half of it. The 1.5 samples taken off are the delay of the rest of the loop: half a sample
    // in the two-point filter and one from reading lastOutput. At 44100 Hz, 441 Hz gives 50 - 1.5
    // = 48.5.
    DLineL_setDelay(&p->delayLine, q->sr / *p->frequency * 0.5f - 1.5f);
    p->v_rate = vibrato_rate(q, *p->vibFreq, p->vibr);
    // An early release shortens the countdown to 1, so the decrement below reaches zero in this
    // same block. The test for a positive count keeps the release from starting twice.
    if (p->kloop > 0 && releasing(p->h))
        p->kloop = 1;
    if (--p->kloop == 0) {
        // The envelope stopped moving when it reached its target, so it has to be set going again
        // or the new target would be ignored.
        p->envelope.state = 1;
        // Dividing the present value by the number of samples in dettack makes the fall take that
        // time from whatever level was reached.
        p->envelope.rate = p->envelope.value / (*p->dettack * q->sr);
        p->envelope.target = 0.0f;
        quarelMessage(q, "Set off phase time = %f Breath v,r = %f, %f\n",
                      static_cast<double>(q->kcounter) * q->onedkr,
                      static_cast<double>(p->envelope.value), static_cast<double>(p->envelope.rate));
    }
    const MYFLT noiseGain = *p->noiseGain, vibAmt = *p->vibAmt;
    const FunctionTable *vt = p->vibr;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++) {
        MYFLT breath = Envelope_tick(&p->envelope);
        // Noise and vibrato are both scaled by the breath, so they die away with it.
        breath = breath + (breath * noiseGain) * Noise_tick(q, &p->noiseLast);
        const MYFLT v = Wave_tick(&p->v_time, vt->flen, vt->data, p->v_rate, 0.0f);
        breath = breath + (breath * vibAmt) * v;
        // lastOutput is the wave that came back on the previous sample, and it must be read before
        // the line is ticked below. The result is the pressure difference across the reed.
        const MYFLT d = OneZero_tick(&p->filter, p->delayLine.lastOutput) * -0.95f - breath;
        // The reed table turns the pressure difference into a reflection factor. The reflected
        // part plus the breath goes back into the bore.
        const MYFLT y = DLineL_tick(&p->delayLine, breath + d * ReedTabl_lookup(&p->reedTable, d));
        out[i] = y * p->outputGain * q->zeroDbfs;
    }
    return 0;
}

// ---- flute ----

struct Flute {
    OpcodeInstanceHeader h;
    // The input pointers match "kkkiikkkiovv" in the wgflute row one for one, with the two
    // reflection gains at the end.
    MYFLT *ar, *amp, *frequency, *jetRatio, *attack, *dettack, *noiseGain, *vibFreq, *vibAmt, *ifn,
        *lowestFreq, *jetRefl, *endRefl;
    FunctionTable *vibr;
    MYFLT v_rate, v_time;
    DLineL jetDelay;
    DLineL boreDelay;
    OnePole filter;
    DCBlock dcBlock;
    MYFLT noiseLast;
    ADSR adsr;
    // lastFreq, lastJet and lastamp hold the inputs last acted on, so gains and delays are worked
    // out again only after a change. kloop is a floating-point count here.
    MYFLT lastFreq, lastJet, maxPress, outputGain, kloop, lastamp;
};

int fluteset(QUAREL *q, void *data)
{
    auto *p = static_cast<Flute *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for Flute"));
    p->vibr = ftp;
    // The bore line stands for the whole earlier init, since both lines are built together.
    if (*p->lowestFreq < 0.0f)
        return p->boreDelay.length > 0 ? 0 : no_previous_note(q, "wgflute");
    const double f = lowest_frequency(q, *p->lowestFreq, *p->frequency,
                                      Str_noop("No base frequency for flute -- assumed to be 50Hz\n"));
    const int32_t length = line_length(q, f);
    if (length < 1)
        return bad_length(q, "wgflute", f);
    make_DLineL(q, &p->boreDelay, length);
    make_DLineL(q, &p->jetDelay, length >> 1);
    make_OnePole(&p->filter);
    make_DCBlock(&p->dcBlock);
    p->noiseLast = 0.0f;
    make_ADSR(&p->adsr);
    // At 44100 Hz the pole is 0.7 - 0.05 = 0.65. The gain of -1 set next makes the feed -0.35, a
    // lowpass that also inverts the returning wave.
    OnePole_setPole(&p->filter, 0.7f - (22050.0f / q->sr) * 0.1f);
    OnePole_setGain(&p->filter, -1.0f);
    ADSR_setAllTimes(q, &p->adsr, 0.005f, 0.01f, 0.8f, 0.01f);
    p->lastamp = 1.0f;
    // Must follow ADSR_setAllTimes, which writes the attack rate as well, and come before
    // ADSR_keyOn, which copies that rate into the running one.
    ADSR_setAttackRate(q, &p->adsr, 0.02f);
    p->maxPress = 2.875f;
    p->outputGain = 1.001f;
    ADSR_keyOn(&p->adsr);
    // periods drops the fraction, so subtracting 1 per block lands exactly on 0, which the
    // equality test in flute depends on.
    p->kloop = static_cast<MYFLT>(periods(offtim(p->h) * q->kr - q->kr * *p->dettack));
    // These values make the first block see a new frequency and set both delays, which the make
    // calls leave open.
    p->lastFreq = 0.0f;
    p->lastJet = -1.0f;
    return 0;
}

int flute(QUAREL *q, void *data)
{
    auto *p = static_cast<Flute *>(data);
    const MYFLT amp = *p->amp * dbfs_recip(q);
    if (amp != p->lastamp) {
        ADSR_setAttackRate(q, &p->adsr, amp * 0.02f);
        // An amp of 0.5 gives (0.1 + 1.1) / 0.8 = 1.5.
        p->maxPress = (amp * 0.2f + 1.1f) / 0.8f;
        p->outputGain = amp + 0.001f;
        p->lastamp = amp;
    }
    p->v_rate = vibrato_rate(q, *p->vibFreq, p->vibr);
    const MYFLT kfreq = *p->frequency, kjet = *p->jetRatio;
    // Both delays depend on the frequency, so a new one retunes both. A change of jet ratio alone
    // moves just the jet delay.
    if (kfreq == p->lastFreq) {
        if (kjet != p->lastJet) {
            p->lastJet = kjet;
            DLineL_setDelay(&p->jetDelay, kjet * (q->sr * 1.5f / p->lastFreq - 2.0f));
        }
    } else {
        p->lastFreq = kfreq;
        p->lastJet = kjet;
        // At 44100 Hz, 441 Hz gives 150 - 2 = 148 samples for the bore, and a jet ratio of 0.3
        // gives the jet 44.4.
        const MYFLT t = q->sr * 1.5f / kfreq - 2.0f;
        DLineL_setDelay(&p->boreDelay, t);
        DLineL_setDelay(&p->jetDelay, kjet * t);
    }
    if (p->kloop > 0.0f && releasing(p->h))
        p->kloop = 1.0f;
    p->kloop -= 1.0f;
    if (p->kloop == 0.0f) {
        // The fields are written directly because ADSR_setReleaseRate would rescale the rate by
        // 22050 / sr. This rate brings the present value to zero in dettack seconds.
        p->adsr.releaseRate = p->adsr.value / (q->sr * *p->dettack);
        p->adsr.target = 0.0f;
        p->adsr.rate = p->adsr.releaseRate;
        p->adsr.state = RELEASE;
    }
    const MYFLT noiseGain = *p->noiseGain, vibAmt = *p->vibAmt;
    const MYFLT jetRefl = *p->jetRefl, endRefl = *p->endRefl;
    const MYFLT scale = q->zeroDbfs;
    const FunctionTable *vt = p->vibr;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++) {
        const MYFLT breath = p->maxPress * ADSR_tick(&p->adsr);
        const MYFLT noise = Noise_tick(q, &p->noiseLast);
        const MYFLT v = Wave_tick(&p->v_time, vt->flen, vt->data, p->v_rate, 0.0f);
        // Takes the bore output of the previous sample, filtered, inverted and freed of its
        // constant part. Both reflections below use it.
        const MYFLT r = DCBlock_tick(&p->dcBlock, OnePole_tick(&p->filter, p->boreDelay.lastOutput));
        // The jet is driven by the breath with its noise and vibrato, less the part of the bore
        // wave that acts back on it.
        const MYFLT x = breath + (noise * noiseGain + vibAmt * v) * breath - jetRefl * r;
        // The jet delay comes before the nonlinear table, and the end reflection is added after
        // it, on the way into the bore.
        const MYFLT j = JetTabl_lookup(DLineL_tick(&p->jetDelay, x)) + endRefl * r;
        const MYFLT y = DLineL_tick(&p->boreDelay, j);
        out[i] = scale * (0.3f * y) * p->outputGain * 1.4f;
    }
    return 0;
}

// ---- bowed string ----

struct Bowed {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amp, *frequency, *bowPressure, *betaRatio, *vibFreq, *vibAmt, *ifn, *lowestFreq;
    FunctionTable *vibr;
    MYFLT v_rate, v_time, v_lastOutput;
    DLineL neckDelay;
    DLineL bridgeDelay;
    BowTabl bowTabl;
    OnePole reflFilt;
    BiQuad bodyFilt;
    ADSR adsr;
    // baseDelay is the loop length in samples that the two lines share. The last values are the
    // inputs already acted on.
    MYFLT maxVelocity, baseDelay, lastpress, lastfreq, lastbeta, lastamp;
    int32_t kloop;
};

int bowedset(QUAREL *q, void *data)
{
    auto *p = static_cast<Bowed *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for wgbow vibrato"));
    p->vibr = ftp;
    if (*p->lowestFreq < 0.0f)
        return p->neckDelay.length > 0 ? 0 : no_previous_note(q, "wgbow");
    const double f = lowest_frequency(q, *p->lowestFreq, *p->frequency,
                                      Str_noop("unknown lowest frequency for bowed string -- assuming 50Hz\n"));
    const int32_t length = line_length(q, f);
    if (length < 1)
        return bad_length(q, "wgbow", f);
    make_DLineL(q, &p->neckDelay, length);
    make_DLineL(q, &p->bridgeDelay, length >> 1);
    p->bowTabl.slope = 3.0f;
    make_OnePole(&p->reflFilt);
    make_BiQuad(&p->bodyFilt);
    make_ADSR(&p->adsr);
    // Placeholder delays. The zero lastfreq set further down makes the first block replace both
    // for any nonzero frequency.
    DLineL_setDelay(&p->neckDelay, 100.0f);
    DLineL_setDelay(&p->bridgeDelay, 29.0f);
    OnePole_setPole(&p->reflFilt, 0.6f - (22050.0f / q->sr) * 0.1f);
    OnePole_setGain(&p->reflFilt, 0.95f);
    // A pole pair of radius 0.85 at 500 Hz: 1.7 is 2 * 0.85 and 0.7225 is 0.85 squared. The zeros
    // set next cancel the response at 0 Hz and at half the sample rate.
    const MYFLT poles[2] = {
        static_cast<MYFLT>(std::cos(static_cast<double>(q->tpidsr) * 500.0)) * 1.7f, -0.7225f};
    const MYFLT zeros[2] = {0.0f, -1.0f};
    BiQuad_setPoleCoeffs(&p->bodyFilt, poles);
    BiQuad_setZeroCoeffs(&p->bodyFilt, zeros);
    p->bodyFilt.gain = 0.2f;
    ADSR_setAllTimes(q, &p->adsr, 0.02f, 0.005f, 0.9f, 0.01f);
    // Starts the attack as ADSR_keyOn would. It has to follow ADSR_setAllTimes because it copies
    // the attack rate.
    p->adsr.target = 1.0f;
    p->adsr.rate = p->adsr.attackRate;
    p->adsr.state = ATTACK;
    const MYFLT amp = *p->amp * dbfs_recip(q);
    p->maxVelocity = 0.03f + 0.2f * amp;
    p->lastpress = p->lastfreq = p->lastbeta = 0.0f;
    p->lastamp = amp;
    return 0;
}

int bowed(QUAREL *q, void *data)
{
    auto *p = static_cast<Bowed *>(data);
    const MYFLT amp = *p->amp * dbfs_recip(q);
    if (amp != p->lastamp) {
        p->maxVelocity = 0.03f + 0.2f * amp;
        p->lastamp = amp;
    }
    if (*p->bowPressure != p->lastpress) {
        p->lastpress = *p->bowPressure;
        p->bowTabl.slope = p->lastpress;
    }
    bool freqChanged = false;
    if (*p->frequency != p->lastfreq) {
        p->lastfreq = *p->frequency;
        // The 4 samples taken off allow for the delay in the rest of the loop. At 44100 Hz, 441 Hz
        // gives 96.
        p->baseDelay = q->sr / p->lastfreq - 4.0f;
        freqChanged = true;
    }
    // The bow position splits the loop. With a baseDelay of 96 and a ratio of 0.25 the bridge side
    // gets 24 samples and the neck side 72. The sum stays the same, so moving the bow leaves the
    // pitch alone.
    if (*p->betaRatio != p->lastbeta || freqChanged) {
        p->lastbeta = *p->betaRatio;
        DLineL_setDelay(&p->bridgeDelay, p->baseDelay * p->lastbeta);
        DLineL_setDelay(&p->neckDelay, p->baseDelay * (1.0f - p->lastbeta));
    }
    p->v_rate = vibrato_rate(q, *p->vibFreq, p->vibr);
    const MYFLT vibAmt = *p->vibAmt;
    const FunctionTable *vt = p->vibr;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++) {
        const MYFLT bowVelocity = p->maxVelocity * ADSR_tick(&p->adsr);
        // Both reflections are read before either line is ticked, so they belong to the same
        // moment. The bridge end loses treble in the filter, while the nut end just changes sign.
        const MYFLT bridgeRefl = -OnePole_tick(&p->reflFilt, p->bridgeDelay.lastOutput);
        const MYFLT nutRefl = -p->neckDelay.lastOutput;
        const MYFLT stringVel = bridgeRefl + nutRefl;
        // The difference between bow and string speed decides how firmly the bow grips.
        // BowTabl_lookup gives 1 for a small difference and less as it grows.
        const MYFLT velDiff = bowVelocity - stringVel;
        const MYFLT newVel = velDiff * BowTabl_lookup(q, &p->bowTabl, velDiff);
        // The waves cross at the bow: what came from the bridge goes on to the neck and the
        // reverse, each with the bow's push added.
        DLineL_tick(&p->neckDelay, bridgeRefl + newVel);
        DLineL_tick(&p->bridgeDelay, nutRefl + newVel);
        if (vibAmt > 0.0f) {
            p->v_lastOutput = Wave_tick(&p->v_time, vt->flen, vt->data, p->v_rate, 0.0f);
            // Vibrato stretches and shortens the neck side alone, sample by sample, around its
            // nominal length.
            DLineL_setDelay(&p->neckDelay, p->baseDelay * (1.0f - p->lastbeta) +
                                               p->baseDelay * vibAmt * p->v_lastOutput);
        } else {
            // Brings the neck back to its nominal length once the vibrato depth falls to zero.
            DLineL_setDelay(&p->neckDelay, p->baseDelay * (1.0f - p->lastbeta));
        }
        const MYFLT y = BiQuad_tick(&p->bodyFilt, p->bridgeDelay.lastOutput);
        out[i] = q->zeroDbfs * y * amp * 1.8f;
    }
    return 0;
}

// ---- brass ----

struct Brass {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amp, *frequency, *liptension, *dettack, *vibFreq, *vibAmt, *ifn, *lowestFreq;
    FunctionTable *vibr;
    MYFLT v_rate, v_time;
    DLineA delayLine;
    LipFilt lipFilter;
    DCBlock dcBlock;
    ADSR adsr;
    int32_t length;
    // frequency_ and lipT cache the inputs last used. lipTarget is the frequency that the lip
    // tension scales.
    MYFLT slideTarget, maxPressure, lipTarget, frequency_, lipT;
    int32_t kloop;
};

int brassset(QUAREL *q, void *data)
{
    auto *p = static_cast<Brass *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for Brass"));
    p->vibr = ftp;
    if (*p->lowestFreq < 0.0f)
        return 0;
    const double f = lowest_frequency(q, *p->lowestFreq, *p->frequency,
                                      Str_noop("No base frequency for brass -- assumed to be 50Hz\n"));
    p->length = line_length(q, f);
    if (p->length < 1)
        return bad_length(q, "wgbrass", f);
    make_DLineA(q, &p->delayLine, p->length);
    make_BiQuad(&p->lipFilter);
    make_DCBlock(&p->dcBlock);
    make_ADSR(&p->adsr);
    const MYFLT amp = *p->amp * dbfs_recip(q);
    ADSR_setAllTimes(q, &p->adsr, 0.005f, 0.001f, 1.0f, 0.01f);
    // Replaces the attack rate just derived from a time. It must come before ADSR_keyOn, which
    // copies it.
    ADSR_setAttackRate(q, &p->adsr, amp * 0.001f);
    p->maxPressure = amp;
    ADSR_keyOn(&p->adsr);
    p->lipTarget = p->frequency_ = p->lipT = 0.0f;
    extend_release(&p->h, periods(q->kr * 0.1f));
    p->kloop = periods(offtim(p->h) * q->kr) - periods(q->kr * *p->dettack);
    return 0;
}

int brass(QUAREL *q, void *data)
{
    auto *p = static_cast<Brass *>(data);
    const MYFLT amp = *p->amp * dbfs_recip(q);
    p->maxPressure = amp;
    p->v_rate = vibrato_rate(q, *p->vibFreq, p->vibr);
    if (p->kloop > 0 && releasing(p->h))
        p->kloop = 1;
    if (--p->kloop == 0) {
        // The rate is set first because ADSR_keyOff copies it. The fall therefore depends on the
        // amplitude, while dettack decides how early it starts.
        ADSR_setReleaseRate(q, &p->adsr, amp * 0.005f);
        ADSR_keyOff(&p->adsr);
    }
    if (*p->frequency != p->frequency_) {
        p->frequency_ = *p->frequency;
        // Two periods plus 3 samples: at 44100 Hz, 441 Hz gives 203.
        p->slideTarget = (q->sr / p->frequency_) * 2.0f + 3.0f;
        if (int32_t r = DLineA_setDelay(q, &p->delayLine, p->slideTarget))
            return r;
        p->lipTarget = p->frequency_;
        // Clearing lipT makes a nonzero lip tension count as changed, so the lip filter follows
        // the new frequency in this same block.
        p->lipT = 0.0f;
    }
    if (*p->liptension != p->lipT) {
        p->lipT = *p->liptension;
        // Tension 0.5 gives 4 to the power 0 and leaves the lips at the note's frequency. 0.75
        // doubles it and 1 makes it four times as high.
        LipFilt_setFreq(q, &p->lipFilter,
                        p->lipTarget * static_cast<MYFLT>(std::pow(4.0, 2.0 * p->lipT - 1.0)));
    }
    const MYFLT vibAmt = *p->vibAmt;
    const FunctionTable *vt = p->vibr;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++) {
        MYFLT breath = amp * ADSR_tick(&p->adsr);
        const MYFLT v = Wave_tick(&p->v_time, vt->flen, vt->data, p->v_rate, 0.0f);
        // The vibrato is added to the breath here, not scaled by it as in the clarinet and flute.
        breath = vibAmt * v + breath;
        // The lips weigh the mouth pressure against the bore wave of the previous sample. The DC
        // blocker after them removes the constant offset before it can build up in the line.
        const MYFLT lip = LipFilt_tick(&p->lipFilter, 0.3f * breath, 0.85f * p->delayLine.lastOutput);
        const MYFLT y = DLineA_tick(&p->delayLine, DCBlock_tick(&p->dcBlock, lip));
        out[i] = q->zeroDbfs * y * 3.5f;
    }
    return 0;
}

using namespace quarel::row_flags;
constexpr unsigned kModel = kInitAudio | kTableRead;

// A row ties together the record size, the output and input types and the init and audio routines.
// The type string must match the pointer order of the record. The Rhodes row shares its audio
// routine with the bell and differs in init, while the last two rows go without the table-read
// flag.
OpcodeEntry physmod_rows[] = {
    quarel::opcode_row("wgclar", sizeof(Clarin), kModel, "a", "kkkiikkkio", clarinset, nullptr, clarin),
    quarel::opcode_row("wgflute", sizeof(Flute), kModel, "a", "kkkiikkkiovv", fluteset, nullptr, flute),
    quarel::opcode_row("wgbow", sizeof(Bowed), kModel, "a", "kkkkkkio", bowedset, nullptr, bowed),
    quarel::opcode_row("wgbrass", sizeof(Brass), kModel, "a", "kkkikkio", brassset, nullptr, brass),
    quarel::opcode_row("mandol", kMandolinSize, kModel, "a", "kkkkkkio", mandolinset, nullptr, mandolin),
    quarel::opcode_row("voice", kVoicformSize, kModel, "a", "kkkkkkii", voicformset, nullptr, voicform),
    quarel::opcode_row("fmbell", kFM4OpSize, kModel, "a", "kkkkkkiiiiio", tubebellset, nullptr, tubebell),
    quarel::opcode_row("fmrhode", kFM4OpSize, kModel, "a", "kkkkkkiiiii", rhodeset, nullptr, tubebell),
    quarel::opcode_row("fmwurlie", kFM4OpSize, kModel, "a", "kkkkkkiiiii", wurleyset, nullptr, wurley),
    quarel::opcode_row("fmmetal", kFM4OpSize, kModel, "a", "kkkkkkiiiii", heavymetset, nullptr, heavymet),
    quarel::opcode_row("fmb3", kFM4OpSize, kModel, "a", "kkkkkkiiiii", b3set, nullptr, hammondB3),
    quarel::opcode_row("fmvoice", kFMVoiceSize, kModel, "a", "kkkkkkiiiii", FMVoiceset, nullptr, FMVoice),
    quarel::opcode_row("fmpercfl", kFM4OpSize, kModel, "a", "kkkkkkiiiii", percfluteset, nullptr,
                       percflute),
    quarel::opcode_row("moog", kMoog1Size, kModel, "a", "kkkkkkiii", Moog1set, nullptr, Moog1),
    quarel::opcode_row("shaker", kShakerSize, kInitAudio, "a", "kkkkko", shakerset, nullptr, shaker),
    quarel::opcode_row("wgbowedbar", kBowedBarSize, kInitAudio, "a", "kkkkkoooo", bowedbarset, nullptr,
                       bowedbar),
};

}  // namespace

long physmod_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(physmod_rows, rows);
}
