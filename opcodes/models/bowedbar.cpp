// Banded waveguide bowed bar: up to four modes, each a band-pass resonator
// in a loop with its own delay line, all driven by one bow.
#include "opcodes/models/physmod.h"
#include "opcodes/models/physutil.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>

namespace {

using namespace physmod;

struct BowedBar {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amp, *frequency, *position, *bowPress, *GAIN, *integration_const, *trackVel,
        *bowposition, *lowestFreq;
    BowTabl bowTabl;
    ADSR adsr;
    BiQuad bandpass[4];
    MYFLT modes[4];
    DLineN delay[4];
    MYFLT freq;
    int32_t nr_modes;
    MYFLT length;
    MYFLT gains[4];
    MYFLT velinput;
    MYFLT bowvel;
    MYFLT bowTarget;
    MYFLT lastBowPos;
    MYFLT lastpos;
    MYFLT lastpress;
    int32_t kloop;
};

constexpr MYFLT kModes[4] = {1.0f, 2.756f, 5.404f, 8.933f};
constexpr MYFLT kMaxFreq = 1568.0f;  // kfreq above this is held here

// A lag in samples, saturated so that a frequency near 0 asks for the
// longest delay the line has instead of overflowing.
int32_t lag_of(MYFLT x)
{
    return periods(x);
}

}  // namespace

namespace physmod {

const size_t kBowedBarSize = sizeof(BowedBar);

int bowedbarset(QUAREL *q, void *data)
{
    auto *p = static_cast<BowedBar *>(data);
    for (int i = 0; i < 4; i++)
        p->modes[i] = kModes[i];
    for (BiQuad &b : p->bandpass)
        make_BiQuad(&b);
    make_ADSR(&p->adsr);
    ADSR_setAllTimes(q, &p->adsr, 0.02f, 0.005f, 0.9f, 0.01f);
    if (*p->lowestFreq >= 0.0f) {
        MYFLT f;
        if (*p->lowestFreq != 0.0f) {
            f = *p->lowestFreq;
        } else if (*p->frequency != 0.0f) {
            f = *p->frequency;
        } else {
            quarelWarning(q, "%s", Str("unknown lowest frequency for bowed bar -- assuming 50Hz\n"));
            f = 50.0f;
        }
        // A higher kfreq is held at kMaxFreq, whose lags the lines must hold.
        if (f > kMaxFreq)
            f = kMaxFreq;
        p->length = q->sr / f + 1.0f;
    }
    if (!(p->length >= 1.0f && p->length <= 60.0f * q->sr + 1.0f))
        return quarel::init_error(q, Str("%s: lowest frequency gives no usable delay line"),
                                  "wgbowedbar");
    p->nr_modes = 4;
    for (int i = 0; i < 4; i++) {
        make_DLineN(q, &p->delay[i], static_cast<int32_t>(p->length));
        DLineN_setDelay(q, &p->delay[i], static_cast<int32_t>(p->length / p->modes[i]));
        BiQuad_clear(&p->bandpass[i]);
    }
    p->adsr.target = 0.0f;
    p->adsr.value = 0.0f;
    p->adsr.rate = *p->amp * dbfs_recip(q) * 0.001f;
    p->adsr.state = ATTACK;
    p->lastBowPos = 0.0f;
    p->bowTarget = 0.0f;
    p->freq = -1.0f;
    p->lastpos = -1.0f;
    p->velinput = 0.0f;
    p->bowvel = 0.0f;
    p->lastpress = 0.0f;
    p->kloop = 0;
    p->bowTabl.offSet = p->bowTabl.slope = 0.0f;
    return 0;
}

int bowedbar(QUAREL *q, void *data)
{
    auto *p = static_cast<BowedBar *>(data);
    const MYFLT amp = *p->amp * dbfs_recip(q);
    if (*p->bowPress != p->lastpress) {
        p->lastpress = *p->bowPress;
        p->bowTabl.slope = p->lastpress;
    }
    MYFLT freq = *p->frequency > kMaxFreq ? kMaxFreq : *p->frequency;
    // A frequency of 0 or below, or NaN, rings at the lowest the lines hold.
    if (!(freq > 0.0f))
        freq = q->sr / static_cast<MYFLT>(p->delay[0].length > 1 ? p->delay[0].length - 1 : 1);
    // Compared once held: a kfreq above the limit must not re-tune, and
    // clear, the resonators every period.
    if (freq != p->freq) {
        p->freq = freq;
        p->length = q->sr / p->freq;
        p->nr_modes = 4;
        for (int i = 0; i < 4; i++) {
            const int32_t lag = lag_of(p->length / p->modes[i]);
            if (lag < 5) {
                p->nr_modes = i;
                break;
            }
            DLineN_setDelay(q, &p->delay[i], lag);
        }
        // The fundamental's line always sounds: below about 7.8 kHz sample
        // rate the 1568 Hz limit leaves no mode of 5 samples or more.
        if (p->nr_modes == 0) {
            p->nr_modes = 1;
            DLineN_setDelay(q, &p->delay[0], lag_of(p->length) < 1 ? 1 : lag_of(p->length));
        }
        for (int i = 0; i < p->nr_modes; i++) {
            const MYFLT R = 1.0f - p->freq * p->modes[i] * q->pidsr;
            BiQuad_clear(&p->bandpass[i]);
            const MYFLT poles[2] = {
                static_cast<MYFLT>(std::cos(static_cast<double>(p->freq * p->modes[i]) *
                                            static_cast<double>(q->tpidsr))) *
                    (2.0f * R),
                -(R * R)};
            const MYFLT zeros[2] = {0.0f, -1.0f};
            BiQuad_setPoleCoeffs(&p->bandpass[i], poles);
            BiQuad_setZeroCoeffs(&p->bandpass[i], zeros);
            p->bandpass[i].gain = (1.0f - R * R) * 0.5f;
        }
    }
    if (*p->position != p->lastpos) {
        const MYFLT a = *p->position * 3.1415927f;
        p->gains[0] = std::fabs(std::sin(a * 0.5f));
        p->gains[1] = std::fabs(0.9f * std::sin(a));
        p->gains[2] = std::fabs(0.9f * 0.9f * std::sin(1.5f * a));
        p->gains[3] = std::fabs(0.9f * 0.9f * 0.9f * std::sin(2.0f * a));
        p->lastpos = *p->position;
    }
    if (*p->bowposition != p->lastBowPos) {
        p->bowTarget += (*p->bowposition - p->lastBowPos) * 0.02f;
        p->lastBowPos = *p->bowposition;
        ADSR_setTarget(q, &p->adsr, p->lastBowPos);
    }
    const MYFLT kgain = *p->GAIN, iconst = *p->integration_const;
    const bool useEnvelope = *p->trackVel == 0.0f;
    const int modes = p->nr_modes;
    const MYFLT divisor = static_cast<MYFLT>(modes);
    MYFLT *out = p->ar;
    for (int k = 0, n = q->ksmps; k < n; k++) {
        p->velinput = iconst != 0.0f ? iconst * p->velinput : 0.0f;
        for (int i = 0; i < modes; i++)
            p->velinput += kgain * p->delay[i].lastOutput;
        if (useEnvelope) {
            p->bowvel = ADSR_tick(&p->adsr) * (amp * 0.5f + 0.03f);
        } else {
            p->bowvel = p->bowvel * 0.9995f + p->bowTarget;
            p->bowTarget *= 0.995f;
        }
        const MYFLT d = p->bowvel - p->velinput;
        const MYFLT w = (BowTabl_lookup(q, &p->bowTabl, d) * d) / divisor;
        MYFLT sum = 0.0f;
        for (int j = 0; j < modes; j++) {
            BiQuad_tick(&p->bandpass[j], p->gains[j] * w + kgain * p->delay[j].lastOutput);
            DLineN_tick(&p->delay[j], p->bandpass[j].lastOutput);
            sum += p->bandpass[j].lastOutput;
        }
        out[k] = sum * q->zeroDbfs * 20.0f;
    }
    return 0;
}

}  // namespace physmod
