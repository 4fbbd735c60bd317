// Rise-decay amplitude envelopes: linen, linenr, envlpx, envlpxr. The
// control-rate forms give one factor per period; the audio forms ramp from
// the previous period's factor to this one's, multiplying the amplitude.
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/rise_decay.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"

#include <cmath>
#include <cstdint>

using quarel::init_error;
using quarel::perf_error;
using quarel::trunc_to_int;

namespace {

// Shapes an amplitude with a rise, a middle part and a decay. A set-up function turns times in
// seconds into counts of control periods and steps or factors per period; then either the control
// or the audio function advances that state once a period. The linen pair rises in a straight
// line, the envlpx pair reads its rise from a table through a phase that turns to -1 when the rise
// is over. The forms ending in r wait for the note's release instead of counting down a duration,
// and may ask the note to last longer for it.
constexpr int32_t kPhaseMax = 16777216;  // one whole rise in a 24-bit phase

// May still return null when neither instance is set, so callers test the result: no instance
// counts as not releasing, with a release time of 0.
InstrumentInstance *owner(QUAREL *q, void *data)
{
    InstrumentInstance *ip = static_cast<OpcodeInstanceHeader *>(data)->instance;
    return ip ? ip : q->currentInstance;
}

bool releasing(QUAREL *q, void *data)
{
    InstrumentInstance *ip = owner(q, data);
    return ip && ip->releasing;
}

// The note's release time is only ever raised: the longest request wins.
void raise_release(QUAREL *q, void *data, int32_t periods)
{
    if (InstrumentInstance *ip = owner(q, data))
        if (ip->releaseTime < periods)
            ip->releaseTime = periods;
}

int32_t release_time(QUAREL *q, void *data)
{
    InstrumentInstance *ip = owner(q, data);
    return ip ? ip->releaseTime : 0;
}

// Bit 0 of the mask tells ramp and copy_amp to read one amplitude per sample; otherwise amp[0]
// serves the whole period.
inline bool audio_amp(void *data) { return quarelGetInputArgAMask(data) & 1; }

// out = amp × (start + n × step) over the period.
inline void ramp(MYFLT *out, const MYFLT *amp, bool audio, int n, double start,
                 double end, double invN)
{
    // The ramp stops one step short of end, because the next period starts there. From 0 to 1 over
    // 4 samples it gives 0, 0.25, 0.5 and 0.75.
    double step = (end - start) * invN;
    if (audio) {
        for (int i = 0; i < n; i++)
            out[i] = static_cast<MYFLT>(amp[i] * (start + i * step));
    } else {
        double a = amp[0];
        for (int i = 0; i < n; i++)
            out[i] = static_cast<MYFLT>(a * (start + i * step));
    }
}

inline void copy_amp(MYFLT *out, const MYFLT *amp, bool audio, int n)
{
    if (audio) {
        for (int i = 0; i < n; i++)
            out[i] = amp[i];
    } else {
        MYFLT a = amp[0];
        for (int i = 0; i < n; i++)
            out[i] = a;
    }
}

// Rise length in whole periods, rounded: 0.1 s at 441 periods a second gives 44.6, so 44 steps of
// 1/44. A rise that rounds to none starts at full level.
void set_rise(QUAREL *q, MYFLT irise, int32_t &cnt1, double &inc1, double &val)
{
    cnt1 = trunc_to_int(irise * q->kr + 0.5f);
    if (cnt1 > 0) {
        inc1 = 1.0 / cnt1;
        val = 0.0;
    } else {
        inc1 = val = 1.0;
    }
}

// Rise table lookup. The phase stays below 2^24, so the index stays below
// flen and the interpolation reaches at most the guard point.
FunctionTable *find_rise_table(QUAREL *q, MYFLT *ifn)
{
    FunctionTable *ftp = quarelFTFind(q, ifn);
    if (!ftp)
        return nullptr;
    // The table length must be a power of two that matches its shift: 512 points need lobits 15,
    // as 2^24 >> 15 is 512, and lomask 32767. Any other combination would let the phase index run
    // outside the table.
    int b = ftp->lobits;
    if (b < 0 || b > 24 || ftp->flen != (kPhaseMax >> b) ||
        static_cast<uint32_t>(ftp->lomask) != (1u << b) - 1u) {
        init_error(q, Str("illegal table length %d in table %f"), ftp->flen, static_cast<double>(*ifn));
        return nullptr;
    }
    return ftp;
}

// The high bits of the phase select the point, the low bits the way to the next. With lobits 15
// and lodiv 1/32768, phase 49152 reads halfway between points 1 and 2.
inline double rise_read(const FunctionTable *ftp, int32_t phs)
{
    const MYFLT *t = ftp->data + (phs >> ftp->lobits);
    MYFLT fract = static_cast<MYFLT>(phs & ftp->lomask) * ftp->lodiv;
    return t[0] + (t[1] - t[0]) * fract;
}

// Limited to 0 .. 2^24: the phase never runs backwards, one step can finish the rise, and the sum
// of phase and step stays far below the 32-bit limit.
inline int32_t rise_increment(QUAREL *q, MYFLT irise)
{
    int32_t ki = trunc_to_int(q->maxLenByKr / irise);
    return ki < 0 ? 0 : ki > kPhaseMax ? kPhaseMax : ki;
}

// Shared part of evxset and evrset: attenuation factor, asymptote and rise.
// Returns 0, or the init error's result.
template <class S>
int set_shape(QUAREL *q, S *p, float &s)
{
    const MYFLT guard = p->ftp->data[p->ftp->flen];
    s = std::fabs(*p->iatss);
    if (s == 0.0f)
        return init_error(q, "%s", "iatss = 0");
    // The middle part decays towards asym instead of 0, which bends its curve. With ixmod 0 or a
    // factor of 1 it stays 0 and the curve is a plain exponential.
    float asym = 0.0f;
    float ixmod = *p->ixmod;
    if (s != 1.0f && ixmod != 0.0f) {
        if (std::fabs(ixmod) > 0.95f)
            return init_error(q, "%s", Str("ixmod out of range."));
        float m = -std::sin(std::sin(ixmod));
        float prod = m * s;
        float diff = m - s;
        float den = diff + prod + 1.0f;
        if (den == 0.0f)
            asym = 100.0f;
        else {
            asym = 2.0f * prod / den;
            if (std::fabs(asym) > 100.0f)
                asym = 100.0f;
        }
        // Corrects the factor so that the end level is unchanged by the bend. For a guard value of
        // 1, factor 0.5 and ixmod 0.5, asym is about 2.404 and s becomes 1.356: the level without
        // asym starts at -1.404, grows to -1.904, and adding asym gives 0.5. Only then is asym
        // scaled to the table's last value.
        s = (s - asym) / (1.0f - asym);
        asym *= guard;
    }
    p->asym = asym;
    if (*p->irise > 0.0f) {
        p->phs = 0;
        p->ki = rise_increment(q, *p->irise);
        p->val = p->ftp->data[0];
    } else {
        // No rise: the phase is marked as finished and val holds the level without asym, the form
        // the middle part works on.
        p->phs = -1;
        p->val = guard - asym;
    }
    if (guard == 0.0f)
        return init_error(q, "%s", Str("rise func ends with zero"));
    return 0;
}

// Starts the decay once the note is released: iatdec over the release.
void see_release(QUAREL *q, EnvlpxrState *p)
{
    if (p->rlsing || !releasing(q, p))
        return;
    // This flag is never taken back during a note; only evrset clears it. The factor below is
    // therefore fixed by the release time found in this period.
    p->rlsing = 1;
    int32_t c = p->rindep ? p->rlscnt : release_time(q, p);
    // The c-th root of atdec: 0.01 over 100 periods gives 0.955 per period. With no periods to
    // decay over, the level holds.
    p->mlt2 = c ? std::pow(static_cast<float>(p->atdec), 1.0f / static_cast<float>(c)) : 1.0;
}

}  // namespace

extern "C" {

// ---- linen ----

int lnnset(QUAREL *q, void *data)
{
    auto *p = static_cast<LinenState *>(data);
    // With a duration of 0 or less the counters and levels stay as they are.
    if (*p->idur > 0.0f) {
        set_rise(q, *p->iris, p->cnt1, p->inc1, p->val);
        float a = *p->idur * q->kr + 0.5f;
        float b = *p->idec * q->kr + 0.5f;
        if (trunc_to_int(b) > 0) {
            // Periods before the decay begins; the two rounding halves cancel. For idur 2, idec
            // 0.5 and 100 periods a second, a is 200.5 and b 50.5, so the decay starts after 150
            // periods and falls by 1/50.5 each.
            p->cnt2 = trunc_to_int(a - b);
            p->inc2 = 1.0 / b;
        } else {
            // Without a decay the level drops from 1 to 0 in a single step after the full
            // duration.
            p->inc2 = 1.0;
            p->cnt2 = trunc_to_int(a);
        }
        p->lin1 = 0.0;
        p->lin2 = 1.0;
    }
    return 0;
}

// Rise and decay are separate factors that multiply, so they may overlap when the note is shorter
// than both. Each is used before it is stepped: the first period gives 0 if there is a rise.
int klinen(QUAREL *, void *data)
{
    auto *p = static_cast<LinenState *>(data);
    double fact = 1.0;
    if (p->cnt1 > 0) {
        fact = p->lin1;
        p->lin1 += p->inc1;
        p->cnt1--;
    }
    if (p->cnt2 > 0)
        p->cnt2--;
    else {
        fact *= p->lin2;
        p->lin2 -= p->inc2;
    }
    *p->rslt = static_cast<MYFLT>(*p->sig * fact);
    return 0;
}

// Steps first and ramps from the previous factor to the new one, so that each ramp starts at the
// value klinen would give for that period.
int linen(QUAREL *q, void *data)
{
    auto *p = static_cast<LinenState *>(data);
    double start = p->val, end = 1.0;
    // Stays false between rise and decay, where the factor is 1 and the amplitude can be copied
    // without a ramp.
    bool changed = false;
    if (p->cnt1 > 0) {
        p->lin1 += p->inc1;
        p->cnt1--;
        end = p->lin1;
        changed = true;
    }
    if (p->cnt2 > 0)
        p->cnt2--;
    else {
        p->lin2 -= p->inc2;
        end *= p->lin2;
        changed = true;
    }
    p->val = end;
    if (changed)
        ramp(p->rslt, p->sig, audio_amp(data), q->ksmps, start, end, q->ksmpsReciprocal);
    else
        copy_amp(p->rslt, p->sig, audio_amp(data), q->ksmps);
    return 0;
}

// ---- linenr ----

int lnrset(QUAREL *q, void *data)
{
    auto *p = static_cast<LinenrState *>(data);
    set_rise(q, *p->iris, p->cnt1, p->inc1, p->val);
    p->mlt2 = 1.0;
    if (*p->idec > 0.0f) {
        if (*p->iatdec <= 0.0f)
            return init_error(q, "%s", Str("non-positive iatdec"));
        // Asks the note to stay alive long enough for the decay.
        raise_release(q, data, trunc_to_int(*p->idec * q->kr + 0.5f));
        // Factor per period that reaches iatdec after idec seconds: for 0.01, 0.5 s and 100
        // periods a second it is 0.01 to the power 0.02, about 0.912. Without a decay time it
        // stays 1 and release changes nothing.
        p->mlt2 = std::pow(*p->iatdec, q->onedkr / *p->idec);
    }
    p->lin1 = 0.0;
    p->lin2 = 1.0;
    return 0;
}

int klinenr(QUAREL *q, void *data)
{
    auto *p = static_cast<LinenrState *>(data);
    double fact = 1.0;
    if (p->cnt1 > 0) {
        fact = p->lin1;
        p->lin1 += p->inc1;
        p->cnt1--;
    }
    // The release is looked up every period. Because it multiplies the rise, a note let go early
    // goes on rising while it decays.
    if (releasing(q, data)) {
        fact *= p->lin2;
        p->lin2 *= p->mlt2;
    }
    *p->rslt = static_cast<MYFLT>(*p->sig * fact);
    return 0;
}

int linenr(QUAREL *q, void *data)
{
    auto *p = static_cast<LinenrState *>(data);
    double start = p->val, end = 1.0;
    bool changed = false;
    if (p->cnt1 > 0) {
        p->lin1 += p->inc1;
        p->cnt1--;
        end = p->lin1;
        changed = true;
    }
    if (releasing(q, data)) {
        // Stepped before use, unlike in klinenr, because this is the end of the ramp; the start is
        // already in val.
        p->lin2 *= p->mlt2;
        end *= p->lin2;
        changed = true;
    }
    p->val = end;
    if (changed)
        ramp(p->rslt, p->sig, audio_amp(data), q->ksmps, start, end, q->ksmpsReciprocal);
    else
        copy_amp(p->rslt, p->sig, audio_amp(data), q->ksmps);
    return 0;
}

// ---- envlpx ----

int evxset(QUAREL *q, void *data)
{
    auto *p = static_cast<EnvlpxState *>(data);
    FunctionTable *ftp = find_rise_table(q, p->ifn);
    if (!ftp)
        return -1;
    p->ftp = ftp;
    if (*p->idur <= 0.0f)
        return 0;
    float s;
    if (int err = set_shape(q, p, s))
        return err;
    float irise = *p->irise > 0.0f ? *p->irise : 0.0f;
    // Periods left for the middle part once rise and decay are taken off. When those two fill the
    // duration it is 0.
    int32_t cnt1 = trunc_to_int((*p->idur - irise - *p->idec) * q->kr + 0.5f);
    float n;
    if (cnt1 < 0) {
        cnt1 = 0;
        n = q->kr;
    } else
        n = *p->iatss < 0.0f || cnt1 <= 4 ? q->kr : static_cast<float>(cnt1);
    // A positive iatss is reached over the whole middle part, a negative one, or any with 4
    // periods or fewer, per second. With 0.5, 150 middle periods and 100 periods a second the
    // factor is 0.99539, with -0.5 it is 0.99309.
    p->mlt1 = std::pow(s, 1.0f / n);
    if (*p->idec > 0.0f) {
        if (*p->iatdec <= 0.0f)
            return init_error(q, "%s", Str("non-positive iatdec"));
        p->mlt2 = std::pow(*p->iatdec, q->onedkr / *p->idec);
    }
    p->cnt1 = cnt1;
    return 0;
}

// Goes through three stages: the table while phs is not negative, the middle part while cnt1
// lasts, then the decay by mlt2.
int knvlpx(QUAREL *q, void *data)
{
    auto *p = static_cast<EnvlpxState *>(data);
    const FunctionTable *ftp = p->ftp;
    if (!ftp)
        return perf_error(q, "%s", Str("envlpx(krate): not initialised"));
    double fact;
    if (p->phs >= 0) {
        fact = rise_read(ftp, p->phs);
        p->phs += p->ki;
        if (p->phs >= kPhaseMax) {
            MYFLT guard = ftp->data[ftp->flen];
            if (guard == 0.0f)
                return perf_error(q, "%s", Str("envlpx rise func ends with zero"));
            p->val = guard - p->asym;
            p->phs = -1;
        }
    } else {
        fact = p->val;
        if (p->cnt1 > 0) {
            p->val *= p->mlt1;
            fact += p->asym;
            // From here on val must be the full level: the decay multiplies it towards 0 and adds
            // no asym.
            if (--p->cnt1 == 0)
                p->val += p->asym;
        } else
            p->val *= p->mlt2;
    }
    *p->rslt = static_cast<MYFLT>(*p->xamp * fact);
    return 0;
}

int envlpx(QUAREL *q, void *data)
{
    auto *p = static_cast<EnvlpxState *>(data);
    const FunctionTable *ftp = p->ftp;
    if (!ftp)
        return perf_error(q, "%s", Str("envlpx(krate): not initialised"));
    double start = p->val, end;
    if (p->phs >= 0) {
        end = rise_read(ftp, p->phs);
        p->phs += p->ki;
        if (p->phs >= kPhaseMax) {
            MYFLT guard = ftp->data[ftp->flen];
            if (guard == 0.0f)
                return perf_error(q, "%s", Str("envlpx rise func ends with zero"));
            end = guard - p->asym;
            p->phs = -1;
        }
        p->val = end;
    } else if (p->cnt1 > 0) {
        // Only val without asym is multiplied; asym is added at both ends of the ramp and is not
        // stored until the last middle period.
        start = p->val + p->asym;
        p->val *= p->mlt1;
        end = p->val + p->asym;
        if (--p->cnt1 == 0)
            p->val += p->asym;
    } else {
        end = p->val * p->mlt2;
        p->val = end;
    }
    ramp(p->rslt, p->xamp, audio_amp(data), q->ksmps, start, end, q->ksmpsReciprocal);
    return 0;
}

// ---- envlpxr ----

int evrset(QUAREL *q, void *data)
{
    auto *p = static_cast<EnvlpxrState *>(data);
    FunctionTable *ftp = find_rise_table(q, p->ifn);
    if (!ftp)
        return -1;
    p->ftp = ftp;
    float s;
    if (int err = set_shape(q, p, s))
        return err;
    // The length of the note is not known here, so the factor applies per second: 0.5 at 100
    // periods a second gives 0.99309 per period.
    p->mlt1 = std::pow(s, q->onedkr);
    p->rindep = 0;
    p->rlscnt = 0;
    if (*p->idec > 0.0f) {
        int32_t periods = trunc_to_int(*p->idec * q->kr + 0.5f);
        // With irind set the decay keeps its own count and leaves the note's release time alone;
        // otherwise it asks for the periods and later spreads over whatever release time the note
        // ends up with.
        p->rindep = trunc_to_int(*p->irind);
        if (p->rindep)
            p->rlscnt = periods;
        else
            raise_release(q, data, periods);
        p->atdec = *p->iatdec;
        if (*p->iatdec <= 0.0f)
            return init_error(q, "%s", Str("non-positive iatdec"));
    }
    p->rlsing = 0;
    return 0;
}

// The period in which the release is noticed still gives the ordinary level; the decay starts with
// the next one, from the val prepared here.
int knvlpxr(QUAREL *q, void *data)
{
    auto *p = static_cast<EnvlpxrState *>(data);
    const FunctionTable *ftp = p->ftp;
    if (!ftp)
        return perf_error(q, "%s", Str("envlpxr: not initialised"));
    double fact;
    if (!p->rlsing) {
        see_release(q, p);
        if (p->phs >= 0) {
            fact = rise_read(ftp, p->phs);
            p->phs += p->ki;
            // If the release comes during the rise, val takes the level just read, even when the
            // phase has passed its end: the decay then sets out from what was last heard.
            if (p->phs < kPhaseMax || p->rlsing)
                p->val = fact;
            else {
                p->val = ftp->data[ftp->flen] - p->asym;
                p->phs = -1;
            }
        } else {
            fact = p->val + p->asym;
            p->val *= p->mlt1;
            // The decay works on the full level, so asym has to go back into val before the middle
            // part is left.
            if (p->rlsing)
                p->val += p->asym;
        }
    } else {
        // Multiplied before use, since the previous period already gave the undiminished level.
        p->val *= p->mlt2;
        fact = p->val;
    }
    *p->rslt = static_cast<MYFLT>(*p->xamp * fact);
    return 0;
}

int envlpxr(QUAREL *q, void *data)
{
    auto *p = static_cast<EnvlpxrState *>(data);
    const FunctionTable *ftp = p->ftp;
    if (!ftp)
        return perf_error(q, "%s", Str("envlpxr: not initialised"));
    double start = p->val, end;
    if (!p->rlsing) {
        see_release(q, p);
        if (p->phs >= 0) {
            end = rise_read(ftp, p->phs);
            p->phs += p->ki;
            if (p->phs < kPhaseMax || p->rlsing)
                p->val = end;
            else {
                p->val = ftp->data[ftp->flen] - p->asym;
                p->phs = -1;
            }
        } else {
            // Replaces the start taken from val, which lacks asym during the middle part.
            start = p->val + p->asym;
            p->val *= p->mlt1;
            end = p->val + p->asym;
            if (p->rlsing)
                p->val += p->asym;
        }
    } else {
        end = start * p->mlt2;
        p->val = end;
    }
    ramp(p->rslt, p->xamp, audio_amp(data), q->ksmps, start, end, q->ksmpsReciprocal);
    return 0;
}

}  // extern "C"

static_assert(sizeof(LinenState) < 65536 && sizeof(LinenrState) < 65536 &&
                  sizeof(EnvlpxState) < 65536 && sizeof(EnvlpxrState) < 65536,
              "data blocks must fit the 16-bit size of a row");

using namespace quarel::row_flags;

// Each row lists set-up, control and audio function in that order. The last two share one state,
// so a field changed for one must still suit the other.
extern "C" const OpcodeEntry rise_decay_rows[] = {
    {"linen", sizeof(LinenState), kAllPasses, "s", "xiii", lnnset, klinen, linen, nullptr, 0},
    {"linenr", sizeof(LinenrState), kAllPasses, "s", "xiii", lnrset, klinenr, linenr, nullptr, 0},
    {"envlpx", sizeof(EnvlpxState), kTableRead | kAllPasses, "s", "xiiiiiio", evxset, knvlpx,
     envlpx, nullptr, 0},
    {"envlpxr", sizeof(EnvlpxrState), kTableRead | kAllPasses, "s", "xiiiiioo", evrset, knvlpxr,
     envlpxr, nullptr, 0},
    quarel::kEndOfRows,
};
