// Four-operator FM: table operators with their own envelopes, ratios and
// gains, one operator fed back through a two-zero filter, and the seven
// instruments built on five ways of combining them. A modulator's output,
// scaled to table points, is the phase offset at which its carrier reads.
#include "opcodes/models/phonemes.h"
#include "opcodes/models/physmod.h"
#include "opcodes/models/physutil.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>
#include <mutex>

namespace {

using namespace physmod;

// State of one four-operator note. A set function fills it through setup; each control period then
// refreshes gains and rates from the arguments, and an FM4Alg tick makes one sample at a time.
// Each w_time is a running table position, w_rate its step per sample and w_phase the offset a
// modulator adds, the last two in table points once the rates are set.
struct FM4Op {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amp, *frequency, *control1, *control2, *modDepth, *vibFreq, *ifn0, *ifn1, *ifn2,
        *ifn3, *vifn, *opt;
    ADSR adsr[4];
    FunctionTable *waves[4];
    MYFLT w_rate[4];
    MYFLT w_time[4];
    MYFLT w_phase[4];
    FunctionTable *vibWave;
    MYFLT v_rate;
    MYFLT v_time;
    TwoZero twozero;
    MYFLT baseFreq;
    MYFLT ratios[4];
    MYFLT gains[4];
    int32_t gainIndex[4];  // entries of the gain table the per-period gains use
};

// A voice uses operators 0 to 2 as carriers, one per formant, and operator 3 as their shared
// modulator. The tilt values are carrier levels, mods scales how deeply each carrier is modulated,
// and last_control is the vowel last applied.
struct FMVoiceRec {
    FM4Op fm;
    MYFLT tilt[3];
    MYFLT mods[3];
    MYFLT last_control;
};

MYFLT FM4Op_gains[100];
MYFLT FM4Op_susLevels[16];
std::once_flag fm_built;

// Gains run down from 1 at entry 99, and ten steps halve them: entry 89 is about 0.5 and entry 79
// about 0.25. Sustain levels run down from 1 at entry 15, so entry 13 is 0.5.
void fill_tables()
{
    MYFLT temp = 1.0f;
    for (int i = 99; i >= 0; i--) {
        FM4Op_gains[i] = temp;
        temp *= 0.933033f;
    }
    // Steps of 0.70710677 whose even steps are exact powers of a half.
    for (int i = 15; i >= 0; i--)
        FM4Op_susLevels[i] = static_cast<MYFLT>(std::pow(2.0, -(15 - i) / 2.0));
}

}  // namespace

extern "C" {

// Built once per process; a second engine starting at the same moment waits
// for the first build instead of racing it.
QL_API void build_FM(void) { std::call_once(fm_built, fill_tables); }

// The build call lets a caller use this before any instrument has started, and indices outside the
// table are held at its ends.
MYFLT FM4Op_gainTable(int i) { build_FM(); return FM4Op_gains[i < 0 ? 0 : i > 99 ? 99 : i]; }
MYFLT FM4Op_sustainTable(int i)
{
    build_FM();
    return FM4Op_susLevels[i < 0 ? 0 : i > 15 ? 15 : i];
}

// Puts the operators into a neutral state that setup then overwrites, so it has to run first. It
// also builds the shared tables, which is why setup and sus can index them directly. Returns an
// error when the vibrato table is not found.
QL_API int make_FM4Op(QUAREL *q, FM4Op *p)
{
    build_FM();
    for (ADSR &a : p->adsr)
        make_ADSR(&a);
    make_TwoZero(&p->twozero);
    FunctionTable *ftp = quarelFTnp2Find(q, p->vifn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for VibWaveato"));
    p->vibWave = ftp;
    p->baseFreq = 440.0f;
    for (int i = 0; i < 4; i++)
        p->ratios[i] = p->gains[i] = 1.0f;
    const MYFLT zeros[2] = {0.0f, -1.0f};
    TwoZero_setZeroCoeffs(&p->twozero, zeros);
    p->twozero.gain = 0.0f;
    return 0;
}

// A ratio above 0 is multiplied by baseFreq, while 0 or a negative one is stored as the rate
// unchanged. Neither includes table length or sample rate; set_rates, wurley_rates and the ticks
// that bend pitch store rates in table points per sample over it.
QL_API void FM4Op_setRatio(FM4Op *p, int i, MYFLT r)
{
    p->ratios[i] = r;
    p->w_rate[i] = r > 0.0f ? r * p->baseFreq : r;
}

QL_API void FM4Op_keyOff(FM4Op *p)
{
    for (ADSR &a : p->adsr)
        ADSR_keyOff(&a);
}

}  // extern "C"

namespace {

// Finds the four operator waves, stopping at the first one missing, and starts every operator at
// the beginning of its table so that each note begins alike.
int FM4Op_findTables(QUAREL *q, FM4Op *p)
{
    MYFLT *args[4] = {p->ifn0, p->ifn1, p->ifn2, p->ifn3};
    for (int i = 0; i < 4; i++) {
        FunctionTable *ftp = quarelFTnp2Find(q, args[i]);
        if (!ftp)
            return quarel::init_error(q, "%s", Str("No table for FM4Op"));
        p->waves[i] = ftp;
    }
    for (MYFLT &t : p->w_time)
        t = 0.0f;
    return 0;
}

// Multiplying by this turns cycles into table points: a modulator output of 0.25 on a 1024-point
// table is an offset of 256 points, a quarter of a cycle.
inline MYFLT len(const FM4Op *p, int i) { return static_cast<MYFLT>(p->waves[i]->flen); }

// Operator i read at its phase plus its phase offset.
inline MYFLT op(FM4Op *p, int i)
{
    const FunctionTable *w = p->waves[i];
    return Wave_tick(&p->w_time[i], w->flen, w->data, p->w_rate[i], p->w_phase[i]);
}

// Reads the vibrato wave with no phase offset. It moves v_time on, so it is called at most once
// per sample.
inline MYFLT vib(FM4Op *p)
{
    const FunctionTable *w = p->vibWave;
    return Wave_tick(&p->v_time, w->flen, w->data, p->v_rate, 0.0f);
}

void vibrato_rates(QUAREL *q, FM4Op *p, MYFLT v)
{
    for (int i = 0; i < 4; i++)
        p->w_rate[i] = p->ratios[i] * p->baseFreq * (1.0f + v) * q->onedsr * len(p, i);
}

}  // namespace

extern "C" {

// Two modulator and carrier pairs side by side: operator 1 drives 0, and operator 3 drives 2 while
// feeding back on itself. c1 sets the depth of the first pair. c2 fades between the carriers: at 0
// only operator 0 is heard, at 1 both are weighted by half, at 2 only operator 2.
QL_API MYFLT FM4Alg5_tick(FM4Op *p, MYFLT c1, MYFLT c2)
{
    MYFLT e = ADSR_tick(&p->adsr[1]);
    const MYFLT m1 = op(p, 1) * p->gains[1] * e * c1;
    p->w_phase[0] = len(p, 0) * m1;
    // The feedback is the filter's output from the previous sample, since operator 3 has to be
    // read before its new output can enter the filter.
    p->w_phase[3] = len(p, 3) * p->twozero.lastOutput;
    e = ADSR_tick(&p->adsr[3]);
    const MYFLT m3 = op(p, 3) * p->gains[3] * e;
    TwoZero_tick(&p->twozero, m3);
    p->w_phase[2] = len(p, 2) * m3;
    e = ADSR_tick(&p->adsr[0]);
    MYFLT s = op(p, 0) * ((1.0f - c2 * 0.5f) * p->gains[0]) * e;
    e = ADSR_tick(&p->adsr[2]);
    s = s + op(p, 2) * (c2 * 0.5f * p->gains[2]) * e;
    // Here the vibrato wave scales the level, not the pitch, so the operator rates stay as the
    // caller set them.
    const MYFLT v = vib(p) * *p->modDepth;
    return (v + 1.0f) * s * 0.5f;
}

// Operator 2 drives 1, and the sum of 1 and the self-fed operator 3 drives the only carrier, 0. c1
// scales that whole sum, while c2 shifts the balance from operator 3 towards 1. Each modulator
// must be read before the offset of the operator it drives is set.
QL_API MYFLT FM4Alg3_tick(QUAREL *q, FM4Op *p, MYFLT c1, MYFLT c2)
{
    // The 0.2 keeps the bend small: a modDepth of 0.05 with the wave at 1 raises the pitch by 1
    // percent. Rates are renewed for each sample, so the caller only has to keep baseFreq and the
    // ratios current.
    vibrato_rates(q, p, vib(p) * *p->modDepth * 0.2f);
    MYFLT e = ADSR_tick(&p->adsr[2]);
    const MYFLT m2 = op(p, 2) * p->gains[2] * e;
    p->w_phase[1] = len(p, 1) * m2;
    p->w_phase[3] = len(p, 3) * p->twozero.lastOutput;
    e = ADSR_tick(&p->adsr[3]);
    const MYFLT m3 = op(p, 3) * ((1.0f - c2 * 0.5f) * p->gains[3]) * e;
    TwoZero_tick(&p->twozero, m3);
    e = ADSR_tick(&p->adsr[1]);
    const MYFLT m = c1 * (op(p, 1) * (c2 * 0.5f * p->gains[1]) * e + m3);
    p->w_phase[0] = len(p, 0) * m;
    e = ADSR_tick(&p->adsr[0]);
    return op(p, 0) * p->gains[0] * e * 0.5f;
}

// Like FM4Alg3_tick in having a single carrier, but here the self-fed operator 3 drives 2, and 2
// joins operator 1 in driving 0. c2 shifts the balance from operator 2 towards 1.
QL_API MYFLT FM4Alg4_tick(QUAREL *q, FM4Op *p, MYFLT c1, MYFLT c2)
{
    vibrato_rates(q, p, vib(p) * *p->modDepth * 0.2f);
    p->w_phase[3] = len(p, 3) * p->twozero.lastOutput;
    MYFLT e = ADSR_tick(&p->adsr[3]);
    const MYFLT m3 = op(p, 3) * p->gains[3] * e;
    TwoZero_tick(&p->twozero, m3);
    p->w_phase[2] = len(p, 2) * m3;
    e = ADSR_tick(&p->adsr[2]);
    const MYFLT t2 = op(p, 2) * ((1.0f - c2 * 0.5f) * p->gains[2]) * e;
    e = ADSR_tick(&p->adsr[1]);
    const MYFLT t1 = op(p, 1) * (c2 * 0.5f * p->gains[1]) * e;
    const MYFLT m = c1 * (t1 + t2);
    p->w_phase[0] = len(p, 0) * m;
    e = ADSR_tick(&p->adsr[0]);
    return op(p, 0) * p->gains[0] * e * 0.5f;
}

// One modulator, operator 3, drives three carriers at once, each with its own depth from mods and
// level from tilt. Rates come from ratios and baseFreq, so a retune reaches the carriers through
// those two fields.
QL_API MYFLT FM4Alg6_tick(QUAREL *q, FMVoiceRec *v)
{
    FM4Op *p = &v->fm;
    MYFLT e = ADSR_tick(&p->adsr[3]);
    const MYFLT m3 = op(p, 3) * p->gains[3] * e;
    const MYFLT vv = vib(p) * *p->modDepth * 0.1f;
    const MYFLT r = (1.0f + vv) * p->baseFreq * q->onedsr;
    for (int i = 0; i < 4; i++)
        p->w_rate[i] = p->ratios[i] * r * len(p, i);
    for (int i = 0; i < 3; i++)
        p->w_phase[i] = len(p, i) * m3 * v->mods[i];
    // Operator 3 was already read above, so this offset takes effect at the next sample.
    p->w_phase[3] = len(p, 3) * p->twozero.lastOutput;
    TwoZero_tick(&p->twozero, m3);
    e = ADSR_tick(&p->adsr[0]);
    const MYFLT o0 = op(p, 0) * (p->gains[0] * v->tilt[0]) * e;
    e = ADSR_tick(&p->adsr[1]);
    const MYFLT o1 = op(p, 1) * (p->gains[1] * v->tilt[1]) * e;
    e = ADSR_tick(&p->adsr[2]);
    const MYFLT o2 = op(p, 2) * (p->gains[2] * v->tilt[2]) * e;
    return (o2 + (o1 + o0)) * 0.33f;
}

// Adds the four operators as in an organ, with no operator driving another; only 3 is bent, by its
// own feedback. c1 and c2 are the levels of operators 3 and 2, and a setting of 0.5 leaves their
// gains unchanged. No vibrato is applied here, so the caller must put it into the rates.
QL_API MYFLT FM4Alg8_tick(FM4Op *p, MYFLT c1, MYFLT c2)
{
    p->w_phase[3] = len(p, 3) * p->twozero.lastOutput;
    MYFLT e = ADSR_tick(&p->adsr[3]);
    const MYFLT m3 = op(p, 3) * (c1 * 2.0f * p->gains[3]) * e;
    TwoZero_tick(&p->twozero, m3);
    e = ADSR_tick(&p->adsr[2]);
    const MYFLT m2 = op(p, 2) * (c2 * 2.0f * p->gains[2]) * e;
    e = ADSR_tick(&p->adsr[1]);
    const MYFLT m1 = op(p, 1) * p->gains[1] * e;
    e = ADSR_tick(&p->adsr[0]);
    const MYFLT m0 = op(p, 0) * p->gains[0] * e;
    return (m0 + (m1 + (m2 + m3))) * 0.125f;
}

}  // extern "C"

namespace {

// Attack, decay and release are times, but s is a level or, when negative, a sustain table index
// that sus resolves.
struct Times {
    MYFLT a, d, s, r;
};

// Fixed recipe for one sound. The gains are gain table indices from 0 to 99, not factors, and
// feedback becomes the gain of the filter in operator 3's loop.
struct Instrument {
    MYFLT ratios[4];
    int32_t gains[4];
    Times env[4];
    MYFLT feedback;
};

// Sustain levels below are indices into the sustain table when negative.
MYFLT sus(MYFLT s) { return s < 0.0f ? FM4Op_susLevels[static_cast<int>(-s)] : s; }

// Loads a recipe into the note. The defaults must come first, because they would otherwise wipe
// the ratios, gains and envelopes set below. baseFreq is still the default 440 here and the
// envelopes are not yet started: the caller supplies the pitch and calls key_on.
int setup(QUAREL *q, FM4Op *p, const Instrument &k, MYFLT amp)
{
    if (make_FM4Op(q, p) || FM4Op_findTables(q, p))
        return -1;
    for (int i = 0; i < 4; i++)
        FM4Op_setRatio(p, i, k.ratios[i]);
    for (int i = 0; i < 4; i++) {
        p->gainIndex[i] = k.gains[i];
        p->gains[i] = amp * FM4Op_gains[k.gains[i]];
    }
    for (int i = 0; i < 4; i++)
        ADSR_setAllTimes(q, &p->adsr[i], k.env[i].a, k.env[i].d, sus(k.env[i].s), k.env[i].r);
    p->twozero.gain = k.feedback;
    return 0;
}

void key_on(FM4Op *p)
{
    for (ADSR &a : p->adsr)
        ADSR_keyOn(&a);
}

// Starts again from the table entries each time, so a changing amplitude never compounds with the
// previous period's gains.
void set_gains(FM4Op *p, MYFLT amp)
{
    for (int i = 0; i < 4; i++)
        p->gains[i] = amp * FM4Op_gains[p->gainIndex[i]];
}

// Turns a frequency in Hz into table points per sample for each operator, allowing each wave to
// have its own length.
void set_rates(QUAREL *q, FM4Op *p, MYFLT f)
{
    for (int i = 0; i < 4; i++)
        p->w_rate[i] = p->ratios[i] * f * len(p, i) / q->sr;
}

MYFLT amp_of(QUAREL *q, FM4Op *p) { return *p->amp * dbfs_recip(q); }

// Shared start for the sounds played through two pairs. The vibrato begins at two cycles per
// second, a value that lasts only until a performance routine sets v_rate.
int bell_like(QUAREL *q, FM4Op *p, const Instrument &k)
{
    const MYFLT amp = amp_of(q, p);
    if (setup(q, p, k, amp))
        return -1;
    p->v_rate = static_cast<MYFLT>(p->vibWave->flen) * 2.0f / q->sr;
    p->baseFreq = *p->frequency;
    set_rates(q, p, p->baseFreq);
    key_on(p);
    return 0;
}

// Only operators 0 and 1 follow the note. The ratios of 2 and 3 are used as plain frequencies, so
// the recipe's -510 means 510 Hz at every pitch, with the table read backwards.
void wurley_rates(QUAREL *q, FM4Op *p)
{
    const MYFLT f = *p->frequency;
    p->baseFreq = f;
    for (int i = 0; i < 2; i++)
        p->w_rate[i] = p->ratios[i] * f * len(p, i) / q->sr;
    for (int i = 2; i < 4; i++)
        p->w_rate[i] = p->ratios[i] * len(p, i) / q->sr;
}

// A sustain of 0 lets every operator die away over its decay even while the note is held. The
// modulators 1 and 3 end no later than their carriers, so the tone does not grow brighter as it
// fades.
constexpr Instrument kRhodes{{1.0f, 0.5f, 1.0f, 15.0f},
                             {99, 90, 99, 67},
                             {{0.001f, 1.5f, 0, 0.04f},
                              {0.001f, 1.5f, 0, 0.04f},
                              {0.001f, 1.0f, 0, 0.04f},
                              {0.001f, 0.25f, 0, 0.04f}},
                             1.0f};
constexpr Instrument kWurley{{1.0f, 4.05f, -510.0f, -510.0f},
                             {99, 82, 82, 68},
                             {{0.001f, 1.5f, 0, 0.04f},
                              {0.001f, 1.5f, 0, 0.04f},
                              {0.001f, 0.25f, 0, 0.04f},
                              {0.001f, 0.15f, 0, 0.04f}},
                             2.0f};
constexpr Instrument kHeavyMetal{{1.0f, 3.996f, 3.003f, 0.501f},
                                 {92, 76, 91, 68},
                                 {{0.001f, 0.001f, 1.0f, 0.01f},
                                  {0.001f, 0.01f, 1.0f, 0.5f},
                                  {0.01f, 0.005f, 1.0f, 0.2f},
                                  {0.03f, 0.01f, 0.2f, 0.2f}},
                                 2.0f};
// The ratios sit slightly off whole numbers so the partials drift against each other. At 440 Hz
// operator 1 runs 0.44 Hz below twice operator 0.
constexpr Instrument kB3{{0.999f, 1.997f, 3.006f, 6.009f},
                         {95, 95, 99, 95},
                         {{0.005f, 0.003f, 1.0f, 0.01f},
                          {0.005f, 0.003f, 1.0f, 0.01f},
                          {0.005f, 0.003f, 1.0f, 0.01f},
                          {0.005f, 0.001f, 0.4f, 0.03f}},
                         0.1f};
// Sustain -15 is entry 15 of the sustain table.
constexpr Instrument kFMVoice{{2.0f, 4.0f, 12.0f, 1.0f},
                              {99, 99, 99, 80},
                              {{0.05f, 0.05f, -15, 0.05f},
                               {0.05f, 0.05f, -15, 0.05f},
                               {0.05f, 0.05f, -15, 0.05f},
                               {0.001f, 0.01f, -15, 0.5f}},
                              0.0f};
constexpr Instrument kPercFlute{{1.5f, 2.985f, 3.00495f, 5.982f},
                                {99, 71, 93, 85},
                                {{0.05f, 0.05f, -14, 0.05f},
                                 {0.02f, 0.5f, -13, 0.5f},
                                 {0.02f, 0.3f, -11, 0.05f},
                                 {0.02f, 0.05f, -13, 0.01f}},
                                0.0f};

// The vowel (0 to 127) picks a phoneme row and a formant scale; values
// outside are brought to the nearest end.
void FMVoices_setFreq(FMVoiceRec *v, MYFLT f)
{
    FM4Op *p = &v->fm;
    MYFLT vowel = *p->control1;
    if (!(vowel >= 0.0f))  // negative or NaN
        vowel = 0.0f;
    int i;
    MYFLT s;
    // Four bands of 32 vowel values reuse the same 32 rows with formants scaled by 0.9, 1.0, 1.1
    // and 1.2. A vowel of 40 gives row 8 at scale 1.0.
    if (vowel < 32.0f) {
        i = static_cast<int>(vowel);
        s = 0.9f;
    } else if (vowel < 64.0f) {
        i = static_cast<int>(vowel) - 32;
        s = 1.0f;
    } else if (vowel < 96.0f) {
        i = static_cast<int>(vowel) - 64;
        s = 1.1f;
    } else if (vowel < 128.0f) {
        i = static_cast<int>(vowel) - 96;
        s = 1.2f;
    } else {
        i = 0;
        s = 0.0f;
    }
    for (int k = 0; k < 3; k++) {
        // Rounds to the harmonic of f nearest the formant, so the carriers stay in tune with the
        // note. A 700 Hz entry at scale 1 and f = 110 gives 6.36 + 0.5, cut to 6, a carrier at 660
        // Hz.
        const MYFLT x = s * phonParams[i][k][0] / f + 0.5f;
        // A frequency of 0 asks for an infinite harmonic: keep the carrier still.
        const MYFLT ratio = std::isfinite(x) && std::fabs(x) < 1.0e6f ? std::trunc(x) : 0.0f;
        FM4Op_setRatio(p, k, ratio);
    }
    // Carrier levels are left at 1 because loudness is applied through tilt.
    p->gains[0] = p->gains[1] = p->gains[2] = 1.0f;
}

// Maps 0 to 127 onto the gain table: 64 gives 50, and 127 gives 99.2, cut to 99. The negated test
// also sends NaN to 0, which a plain comparison with 0 would let through to the cast.
int32_t tilt_index(MYFLT ktilt)
{
    if (!(ktilt >= 0.0f))
        return 0;
    if (ktilt > 127.0f)
        ktilt = 127.0f;
    return static_cast<int32_t>(ktilt * 0.78125f);
}

}  // namespace

namespace physmod {

const size_t kFM4OpSize = sizeof(FM4Op);
const size_t kFMVoiceSize = sizeof(FMVoiceRec);

int tubebellset(QUAREL *q, void *data)
{
    auto *p = static_cast<FM4Op *>(data);
    // The optional argument is the decay time in seconds, 4 when it is 0 or negative. Operator 2
    // takes half of it, so a value of 2 lets that carrier fade in 1 second.
    const MYFLT s = *p->opt <= 0.0f ? 4.0f : *p->opt;
    const Instrument bell{{0.995f, 1.40693f, 1.005f, 1.414f},
                          {94, 76, 99, 71},
                          {{0.005f, s, 0, 0.04f},
                           {0.005f, s, 0, 0.04f},
                           {0.001f, s * 0.5f, 0, 0.04f},
                           {0.004f, s, 0, 0.04f}},
                          0.5f};
    return bell_like(q, p, bell);
}

int rhodeset(QUAREL *q, void *data) { return bell_like(q, static_cast<FM4Op *>(data), kRhodes); }

// Amplitude, pitch and vibrato speed are taken once per control period, so they change in steps
// between periods and stay constant within one.
int tubebell(QUAREL *q, void *data)
{
    auto *p = static_cast<FM4Op *>(data);
    p->baseFreq = *p->frequency;
    set_gains(p, amp_of(q, p));
    set_rates(q, p, p->baseFreq);
    p->v_rate = vibrato_rate(q, *p->vibFreq, p->vibWave);
    const MYFLT c1 = *p->control1, c2 = *p->control2;
    MYFLT *out = p->ar;
    // Gains were scaled relative to full scale in amp_of, so the sum is brought back to the
    // engine's range here.
    for (int i = 0, n = q->ksmps; i < n; i++)
        out[i] = q->zeroDbfs * FM4Alg5_tick(p, c1, c2) * 1.8f;
    return 0;
}

int wurleyset(QUAREL *q, void *data)
{
    auto *p = static_cast<FM4Op *>(data);
    if (setup(q, p, kWurley, amp_of(q, p)))
        return -1;
    wurley_rates(q, p);
    key_on(p);
    return 0;
}

int wurley(QUAREL *q, void *data)
{
    auto *p = static_cast<FM4Op *>(data);
    set_gains(p, amp_of(q, p));
    wurley_rates(q, p);
    p->v_rate = vibrato_rate(q, *p->vibFreq, p->vibWave);
    const MYFLT c1 = *p->control1, c2 = *p->control2;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++)
        out[i] = q->zeroDbfs * FM4Alg5_tick(p, c1, c2) * 1.9f;
    return 0;
}

// No rates are set, since heavymet works them out from the current frequency before it makes a
// sound.
int heavymetset(QUAREL *q, void *data)
{
    auto *p = static_cast<FM4Op *>(data);
    if (setup(q, p, kHeavyMetal, amp_of(q, p)))
        return -1;
    key_on(p);
    return 0;
}

int heavymet(QUAREL *q, void *data)
{
    auto *p = static_cast<FM4Op *>(data);
    set_gains(p, amp_of(q, p));
    p->baseFreq = *p->frequency;
    set_rates(q, p, p->baseFreq);
    p->v_rate = vibrato_rate(q, *p->vibFreq, p->vibWave);
    const MYFLT c1 = *p->control1, c2 = *p->control2;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++)
        out[i] = q->zeroDbfs * FM4Alg3_tick(q, p, c1, c2) * 2.0f;
    return 0;
}

int b3set(QUAREL *q, void *data)
{
    auto *p = static_cast<FM4Op *>(data);
    if (setup(q, p, kB3, amp_of(q, p)))
        return -1;
    key_on(p);
    return 0;
}

int hammondB3(QUAREL *q, void *data)
{
    auto *p = static_cast<FM4Op *>(data);
    set_gains(p, amp_of(q, p));
    const MYFLT f = *p->frequency;
    p->baseFreq = f;
    const MYFLT depth = *p->modDepth;
    const MYFLT c1 = *p->control1, c2 = *p->control2;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++) {
        // Without depth the vibrato wave is not read, so its position stands still and resumes
        // from there. With depth 0.1 and the wave at 1 the pitch rises by 1 percent.
        if (depth > 0.0f) {
            p->v_rate = vibrato_rate(q, *p->vibFreq, p->vibWave);
            const MYFLT v = vib(p);
            for (int k = 0; k < 4; k++)
                p->w_rate[k] = p->ratios[k] * f * q->onedsr * (1.0f + v * depth * 0.1f) * len(p, k);
        } else {
            set_rates(q, p, f);
        }
        out[i] = q->zeroDbfs * FM4Alg8_tick(p, c1, c2);
    }
    return 0;
}

int FMVoiceset(QUAREL *q, void *data)
{
    auto *v = static_cast<FMVoiceRec *>(data);
    FM4Op *p = &v->fm;
    const MYFLT amp = amp_of(q, p);
    // An amplitude of 1 keeps loudness out of the operator gains; it would otherwise also change
    // the modulator and with it the brightness.
    if (setup(q, p, kFMVoice, 1.0f))
        return -1;
    p->gains[3] = FM4Op_gains[80];
    v->tilt[0] = 1.0f;
    v->tilt[1] = 0.5f;
    v->tilt[2] = 0.2f;
    v->mods[0] = 1.0f;
    v->mods[1] = 1.1f;
    v->mods[2] = 1.1f;
    // FM4Op_setRatio multiplies by baseFreq, so it must be set before the formants are tuned.
    p->baseFreq = 110.0f;
    FMVoices_setFreq(v, 110.0f);
    // Powers of the amplitude weaken the upper formants faster: 0.5 gives 0.5, 0.25 and 0.125, so
    // quiet notes sound darker.
    v->tilt[0] = amp;
    v->tilt[1] = amp * amp;
    v->tilt[2] = amp * amp * amp;
    key_on(p);
    // No vowel in the range 0 to 127 equals -1, so the first period with such a vowel tunes the
    // formants.
    v->last_control = -1.0f;
    return 0;
}

int FMVoice(QUAREL *q, void *data)
{
    auto *v = static_cast<FMVoiceRec *>(data);
    FM4Op *p = &v->fm;
    const MYFLT amp = amp_of(q, p);
    // Choosing harmonics is repeated only when pitch or vowel has changed. Both are compared, as
    // either one alone can move a formant to another harmonic.
    if (p->baseFreq != *p->frequency || *p->control1 != v->last_control) {
        v->last_control = *p->control1;
        p->baseFreq = *p->frequency;
        FMVoices_setFreq(v, p->baseFreq);
    }
    v->tilt[0] = amp;
    v->tilt[1] = amp * amp;
    v->tilt[2] = amp * amp * amp;
    // The second control sets the modulator's level, so it changes the timbre of the carriers and
    // not their own gains.
    p->gains[3] = FM4Op_gains[tilt_index(*p->control2)];
    p->v_rate = vibrato_rate(q, *p->vibFreq, p->vibWave);
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++)
        out[i] = q->zeroDbfs * FM4Alg6_tick(q, v) * 0.8f;
    return 0;
}

int percfluteset(QUAREL *q, void *data)
{
    auto *p = static_cast<FM4Op *>(data);
    if (setup(q, p, kPercFlute, amp_of(q, p)))
        return -1;
    key_on(p);
    return 0;
}

int percflute(QUAREL *q, void *data)
{
    auto *p = static_cast<FM4Op *>(data);
    const MYFLT amp = amp_of(q, p);
    // As set_gains, but halved. The factor reaches modulators as well as the carrier, so it lowers
    // modulation depth along with loudness, and calling set_gains instead would alter the tone.
    for (int i = 0; i < 4; i++)
        p->gains[i] = amp * FM4Op_gains[p->gainIndex[i]] * 0.5f;
    // Setting baseFreq is enough, because FM4Alg4_tick rebuilds the rates from it at each sample.
    p->baseFreq = *p->frequency;
    p->v_rate = vibrato_rate(q, *p->vibFreq, p->vibWave);
    const MYFLT c1 = *p->control1, c2 = *p->control2;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++)
        out[i] = q->zeroDbfs * FM4Alg4_tick(q, p, c1, c2) * 2.0f;
    return 0;
}

}  // namespace physmod
