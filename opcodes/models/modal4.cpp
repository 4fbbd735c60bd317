// Struck bars on a four-mode modal core: a strike table played once through
// a hardness filter drives four two-pole resonators tuned to ratios of the
// note's frequency (a negative ratio is a fixed frequency in Hz).
#include "opcodes/models/physmod.h"
#include "opcodes/models/physutil.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/performance/instance.h"

#include <cmath>

namespace {

// Models a struck bar as four resonators in parallel, driven by a strike table that passes an
// envelope and a one-pole filter. The set routines choose the wave, call make_Modal4, load a mode
// table, then strike and set the frequency, in that order, since tuning needs the stored ratios
// and the base frequency. The performance routines refresh the vibrato and call Modal4_tick for
// each sample. Marimba and vibraphone also strike again in their first period and count down to a
// damping step; the agogo bell does neither.
struct Modal4 {
    Envelope envelope;
    FunctionTable *wave;
    int32_t w_allDone;
    MYFLT w_rate;
    MYFLT w_time;
    BiQuad filters[4];
    OnePole onepole;
    FunctionTable *vibr;
    MYFLT v_rate;
    MYFLT v_time;
    MYFLT vibrGain;
    MYFLT masterGain;
    MYFLT directGain;
    MYFLT baseFreq;
    MYFLT ratios[4];
    MYFLT resons[4];
};

// The pointers follow the row string "kkiiikkiijj"; doubles and triples are the two optional
// arguments at its end.
struct Marimba {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amplitude, *frequency, *hardness, *spos, *ifn, *vibFreq, *vibAmt, *ivfn, *dettack,
        *doubles, *triples;
    Modal4 m4;
    int32_t multiStrike;
    MYFLT strikePosition, stickHardness;
    int32_t first;
    int32_t kloop;
};

struct Vibraphn {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amplitude, *frequency, *hardness, *spos, *ifn, *vibFreq, *vibAmt, *ivfn, *dettack;
    Modal4 m4;
    MYFLT strikePosition;
    int32_t first;
    int32_t kloop;
};

struct Agogobel {
    OpcodeInstanceHeader h;
    MYFLT *ar, *amplitude, *frequency, *hardness, *spos, *ifn, *vibFreq, *vibAmt, *ivfn;
    Modal4 m4;
    MYFLT strikePosition;
};

// The caller sets wave itself; here the vibrato table is found and the filters are reset. Mode
// gains and frequencies are left for set_modes and Modal4_setFreq, and a non-zero result has to
// stop the caller.
int make_Modal4(QUAREL *q, Modal4 *m, MYFLT *ifn, MYFLT vgain, MYFLT vrate)
{
    FunctionTable *ftp = quarelFTnp2Find(q, ifn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for Modal4 case"));
    m->vibr = ftp;
    make_Envelope(&m->envelope);
    for (BiQuad &f : m->filters)
        make_BiQuad(&f);
    make_OnePole(&m->onepole);
    m->v_rate = vrate;
    m->vibrGain = vgain;
    m->masterGain = 1.0f;
    for (BiQuad &f : m->filters) {
        const MYFLT zeros[2] = {0.0f, -1.0f};
        BiQuad_clear(&f);
        BiQuad_setZeroCoeffs(&f, zeros);
    }
    return 0;
}

// Puts a pole pair at radius r and at the angle of the mode's frequency. The radius sets the
// decay: 0.999 fades over about 1000 samples and 0.99995 over about 20000. damp scales the stored
// resonance without changing it.
void tune_mode(QUAREL *q, Modal4 *m, int i, MYFLT damp)
{
    const MYFLT ratio = m->ratios[i];
    const MYFLT freq = ratio < 0.0f ? -ratio : ratio * m->baseFreq;
    const MYFLT r = m->resons[i] * damp;
    const MYFLT poles[2] = {
        static_cast<MYFLT>(std::cos(static_cast<double>(q->tpidsr) * freq)) * (2.0f * r), -(r * r)};
    BiQuad_setPoleCoeffs(&m->filters[i], poles);
}

}  // namespace

extern "C" {

QL_API void Modal4_setRatioAndReson(QUAREL *q, Modal4 *m, int i, MYFLT ratio, MYFLT reson)
{
    const MYFLT nyquist = q->sr * 0.5f;
    // A negative ratio passes this test with a positive base frequency, so fixed modes are stored
    // untouched.
    if (ratio * m->baseFreq < nyquist) {
        m->ratios[i] = ratio;
    } else {
        // Bounded: a base frequency of 0 or a NaN never enters the loop.
        int guard = 0;
        // Drops the mode by octaves until it is no longer above Nyquist: at 44100 Hz a base of
        // 3000 and a ratio of 10.65 give 31950, so 5.325 is stored and the mode sounds at 15975
        // Hz.
        while (ratio * m->baseFreq > nyquist && guard++ < 200)
            ratio *= 0.5f;
        m->ratios[i] = ratio;
    }
    m->resons[i] = reson;
    tune_mode(q, m, i, 1.0f);
}

// Works from the stored ratios, so a ratio halved for a high note stays halved when a lower one
// follows. It also returns all four modes to their undamped resonance.
QL_API void Modal4_setFreq(QUAREL *q, Modal4 *m, MYFLT f)
{
    m->baseFreq = f;
    for (int i = 0; i < 4; i++)
        Modal4_setRatioAndReson(q, m, i, m->ratios[i], m->resons[i]);
}

}  // extern "C"

namespace {

void Modal4_strike(QUAREL *q, Modal4 *m, MYFLT amplitude)
{
    Envelope_setRate(q, &m->envelope, 1.0f);
    Envelope_setTarget(&m->envelope, amplitude);
    // A stronger strike lowers the pole and lets more of the table's high end through: amplitude
    // 0.8 gives a pole of 0.2.
    OnePole_setPole(&m->onepole, 1.0f - amplitude);
    Envelope_tick(&m->envelope);
    m->w_time = 0.0f;
    m->w_allDone = 0;
    // Undoes any earlier Modal4_damp. The frequencies come from the current baseFreq, which is why
    // Modal4_setFreq follows each strike.
    for (int i = 0; i < 4; i++)
        tune_mode(q, m, i, 1.0f);
}

// Damping does not build up, because tune_mode starts from resons each time.
void Modal4_damp(QUAREL *q, Modal4 *m, MYFLT amplitude)
{
    for (int i = 0; i < 4; i++)
        tune_mode(q, m, i, amplitude);
}

MYFLT Modal4_tick(Modal4 *m)
{
    const FunctionTable *w = m->wave;
    m->w_time += m->w_rate;
    if (m->w_time >= static_cast<MYFLT>(w->flen)) {
        // The position is held at the last point, so the read stays inside the table while the
        // resonators ring on. w_allDone tells marimba that it may strike again.
        m->w_time = static_cast<MYFLT>(w->flen - 1);
        m->w_allDone = 1;
    } else if (m->w_time < 0.0f) {
        m->w_time = 0.0f;
    }
    const MYFLT s = physmod::table_at(w, m->w_time);
    const MYFLT x = OnePole_tick(&m->onepole, Envelope_tick(&m->envelope) * s) * m->masterGain;
    MYFLT y = BiQuad_tick(&m->filters[0], x);
    y += BiQuad_tick(&m->filters[1], x);
    y += BiQuad_tick(&m->filters[2], x);
    y += BiQuad_tick(&m->filters[3], x);
    // Together the two lines crossfade from the resonators to the filtered strike: directGain 0.25
    // keeps three quarters of y and adds a quarter of x.
    y = y - m->directGain * y;
    y = y + m->directGain * x;
    if (m->vibrGain != 0.0f) {
        const MYFLT v = Wave_tick(&m->v_time, m->vibr->flen, m->vibr->data, m->v_rate, 0.0f);
        y = y * (1.0f + m->vibrGain * v);
    }
    return 2.0f * y;
}

struct ModeTable {
    MYFLT ratio[4], reson[4], gain[4];
};
// The -18.5 is a mode fixed at 18.5 Hz whatever the note.
constexpr ModeTable kMarimba{{1.0f, 3.99f, 10.65f, -18.5f},
                             {0.9996f, 0.9994f, 0.9994f, 0.999f},
                             {0.04f, 0.01f, 0.01f, 0.008f}};
constexpr ModeTable kVibes{{1.0f, 2.01f, 3.9f, 14.37f},
                           {0.99995f, 0.99991f, 0.99992f, 0.9999f},
                           {0.025f, 0.015f, 0.015f, 0.015f}};
// The last mode stays at 3725 Hz for every pitch.
constexpr ModeTable kAgogo{{1.0f, 4.08f, 6.669f, -3725.0f},
                           {0.999f, 0.999f, 0.999f, 0.999f},
                           {0.06f, 0.05f, 0.03f, 0.02f}};

void set_modes(QUAREL *q, Modal4 *m, const ModeTable &t)
{
    for (int i = 0; i < 4; i++)
        Modal4_setRatioAndReson(q, m, i, t.ratio[i], t.reson[i]);
    // The set routines overwrite the first three gains from the strike position, so of these
    // values the fourth is the one that lasts.
    for (int i = 0; i < 4; i++)
        m->filters[i].gain = t.gain[i];
}

// Damping countdown and the release that lets the bars ring for idec.
int32_t damping_countdown(QUAREL *q, InstrumentInstance *ip, MYFLT idec)
{
    const int32_t t = physmod::periods(static_cast<double>(q->kr * idec));
    // The release time is raised and never shortened, so a longer one asked for elsewhere stands.
    if (ip->releaseTime < t)
        ip->releaseTime = t;
    // Counts from note start to damping: 2 seconds at 100 periods per second with idec 0.1 give
    // about 200 - 10 = 190.
    return physmod::periods(ip->offtim * q->kr) - t;
}

// Once per period: the countdown forced to 1 by an early release, and the
// damping when it reaches 0.
void step_damping(QUAREL *q, Modal4 *m, int32_t &kloop, MYFLT amp, OpcodeInstanceHeader &h)
{
    // Needs a valid h.instance while the countdown is above 0.
    if (kloop > 0 && h.instance->releasing)
        kloop = 1;
    // The counter goes on below 0, so the damping happens once. At amplitude 0.5 each pole radius
    // is scaled by 0.985.
    if (--kloop == 0)
        Modal4_damp(q, m, 1.0f - amp * 0.03f);
}

int marimbaset(QUAREL *q, void *data)
{
    auto *p = static_cast<Marimba *>(data);
    Modal4 *m = &p->m4;
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for Marimba strike"));
    m->wave = ftp;
    if (int r = make_Modal4(q, m, p->ivfn, *p->vibAmt, *p->vibFreq))
        return r;
    set_modes(q, m, kMarimba);
    m->directGain = 0.1f;
    p->multiStrike = 0;
    const MYFLT hardness = *p->hardness;
    p->stickHardness = hardness;
    p->strikePosition = *p->spos;
    // The table speed grows fourfold over the hardness range: 0 gives 0.25, 0.5 gives 0.5 and 1
    // gives 1. A harder stick thus means a shorter strike.
    m->w_rate = 0.25f * static_cast<MYFLT>(std::pow(4.0, static_cast<double>(hardness)));
    m->masterGain = 0.1f + 1.8f * hardness;
    const MYFLT a = *p->spos * 3.1415927f;
    // The gains follow sines of the strike position, so the first mode is strongest at 0.5 and
    // vanishes at 0 and 1.
    m->filters[0].gain = 0.12f * std::sin(a);
    m->filters[1].gain = -0.03f * std::sin(3.9f * a + 0.05f);
    m->filters[2].gain = 0.11f * std::sin(11.0f * a - 0.05f);

    const int triples = *p->triples <= 0.0f ? 20 : physmod::periods(*p->triples);
    // The second threshold includes the first, as the two tests below share one draw from 100
    // values. The defaults 20 and 40 give three strikes for draws 0 to 19, two for 20 to 39 and
    // one for the rest.
    const int doubles =
        *p->doubles <= 0.0f ? 40 : physmod::periods(static_cast<double>(triples) + physmod::periods(*p->doubles));
    const int n = quarelRand31(&q->randSeed1) % 100;
    const bool verbose = q->options && (q->options->messageLevel & 2);
    if (n < triples) {
        p->multiStrike = 2;
        if (verbose)
            quarelMessage(q, "%s", Str("striking three times here!!!\n"));
    } else if (n < doubles) {
        p->multiStrike = 1;
        if (verbose)
            quarelMessage(q, "%s", Str("striking twice here!!\n"));
    }
    Modal4_strike(q, m, *p->amplitude * physmod::dbfs_recip(q));
    Modal4_setFreq(q, m, *p->frequency);
    // Makes the first performance period strike again with the control values of that moment.
    p->first = 1;
    p->kloop = damping_countdown(q, p->h.instance, *p->dettack);
    return 0;
}

int marimba(QUAREL *q, void *data)
{
    auto *p = static_cast<Marimba *>(data);
    Modal4 *m = &p->m4;
    const MYFLT amp = *p->amplitude * physmod::dbfs_recip(q);
    step_damping(q, m, p->kloop, amp, p->h);
    m->v_rate = *p->vibFreq;
    m->vibrGain = *p->vibAmt;
    if (p->first) {
        Modal4_strike(q, m, amp);
        Modal4_setFreq(q, m, *p->frequency);
        p->first = 0;
    }
    const MYFLT scale = 0.5f;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++) {
        // An extra strike rewinds the table without touching the envelope or the filters, so it
        // adds to the bar that is still ringing. With multiStrike at 2 the table plays three
        // times.
        if (p->multiStrike > 0 && m->w_allDone) {
            m->w_time = 0.0f;
            m->w_allDone = 0;
            p->multiStrike--;
        }
        out[i] = Modal4_tick(m) * scale * q->zeroDbfs;
    }
    return 0;
}

int vibraphnset(QUAREL *q, void *data)
{
    auto *p = static_cast<Vibraphn *>(data);
    Modal4 *m = &p->m4;
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for Vibraphone strike"));
    m->wave = ftp;
    if (int r = make_Modal4(q, m, p->ivfn, *p->vibAmt, *p->vibFreq))
        return r;
    OnePole_setPole(&m->onepole, 0.2f);
    set_modes(q, m, kVibes);
    m->directGain = 0.0f;
    const MYFLT hardness = *p->hardness;
    p->strikePosition = *p->spos;
    // Runs from 2 to about 24.7 points per sample as hardness goes from 0 to 1, so a hard mallet
    // passes through the table much sooner.
    m->w_rate = 22.66f * hardness + 2.0f;
    m->masterGain = 1.6f * hardness + 0.2f;
    const MYFLT a = *p->spos * 3.1415927f;
    m->filters[0].gain = 0.025f * std::sin(a);
    m->filters[1].gain = 0.015f * std::sin(2.01f * a + 0.1f);
    m->filters[2].gain = 0.015f * std::sin(3.95f * a);
    Modal4_strike(q, m, *p->amplitude * physmod::dbfs_recip(q));
    Modal4_setFreq(q, m, *p->frequency);
    p->first = 1;
    p->kloop = damping_countdown(q, p->h.instance, *p->dettack);
    return 0;
}

int vibraphn(QUAREL *q, void *data)
{
    auto *p = static_cast<Vibraphn *>(data);
    Modal4 *m = &p->m4;
    const MYFLT amp = *p->amplitude * physmod::dbfs_recip(q);
    step_damping(q, m, p->kloop, amp, p->h);
    m->v_rate = *p->vibFreq;
    m->vibrGain = *p->vibAmt;
    if (p->first) {
        Modal4_strike(q, m, amp);
        Modal4_setFreq(q, m, *p->frequency);
        p->first = 0;
    }
    const MYFLT scale = 8.0f;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++)
        out[i] = Modal4_tick(m) * scale * q->zeroDbfs;
    return 0;
}

int agogobelset(QUAREL *q, void *data)
{
    auto *p = static_cast<Agogobel *>(data);
    Modal4 *m = &p->m4;
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::init_error(q, "%s", Str("No table for Agogobell strike"));
    m->wave = ftp;
    if (int r = make_Modal4(q, m, p->ivfn, *p->vibAmt, *p->vibFreq))
        return r;
    OnePole_setPole(&m->onepole, 0.2f);
    set_modes(q, m, kAgogo);
    m->directGain = 0.25f;
    const MYFLT hardness = *p->hardness;
    p->strikePosition = *p->spos;
    m->w_rate = 8.0f * hardness + 3.0f;
    m->masterGain = 1.0f;
    const MYFLT a = *p->spos * 3.1415927f;
    m->filters[0].gain = 0.08f * std::sin(0.7f * a);
    m->filters[1].gain = 0.07f * std::sin(5.0f * a + 0.1f);
    m->filters[2].gain = 0.04f * std::sin(7.0f * a + 0.2f);
    Modal4_strike(q, m, *p->amplitude * physmod::dbfs_recip(q));
    Modal4_setFreq(q, m, *p->frequency);
    return 0;
}

// Amplitude and frequency are not read here, so later changes have no effect on a sounding bell;
// vibrato speed and depth do follow.
int agogobel(QUAREL *q, void *data)
{
    auto *p = static_cast<Agogobel *>(data);
    Modal4 *m = &p->m4;
    m->v_rate = *p->vibFreq;
    m->vibrGain = *p->vibAmt;
    MYFLT *out = p->ar;
    for (int i = 0, n = q->ksmps; i < n; i++)
        out[i] = Modal4_tick(m) * q->zeroDbfs;
    return 0;
}

using namespace quarel::row_flags;

OpcodeEntry modal4_rows[] = {
    quarel::opcode_row("marimba", sizeof(Marimba), kInitAudio | kTableRead, "a", "kkiiikkiijj",
                       marimbaset, nullptr, marimba),
    quarel::opcode_row("vibes", sizeof(Vibraphn), kInitAudio | kTableRead, "a", "kkiiikkii",
                       vibraphnset, nullptr, vibraphn),
    quarel::opcode_row("gogobel", sizeof(Agogobel), kInitAudio | kTableRead, "a", "kkiiikki",
                       agogobelset, nullptr, agogobel),
};

}  // namespace

long modal4_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(modal4_rows, rows);
}
