// One-pole and two-pole filters at audio and control rate, their cascades,
// portamento and the range limiter. Coefficients are recomputed only when a
// parameter changes; no transcendental function runs per sample.
#include "opcodes/core/families.h"
#include "engine/core/registry.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/filters.h"
#include "engine/core/engine.h"
#include "opcodes/common/state_guard.h"

#include <cmath>
#include <cstring>

using quarel::clear_unsound;
using quarel::init_error;

namespace {

// c1, c2 of the first-order low-pass with half-power frequency f, from the
// angle f x 2pi/sr (negative angles act as their magnitude).
template <class T>
inline void lowpass(T angle, T *c1, T *c2)
{
    // The cosine is at most 1, so b is at least 1 and the square root below stays real. An angle
    // of 0 gives b = 1, c2 = 1 and c1 = 0, a filter that holds its last value; an angle of pi/2
    // gives b = 2, c2 = 0.268 and c1 = 0.732. As c1 + c2 = 1, a constant input passes at unity
    // gain.
    T b = T(2) - std::cos(angle);
    *c2 = b - std::sqrt(b * b - T(1));
    *c1 = T(1) - *c2;
}

// Layers of a cascade: the count rounded, 4 when not positive (bounded so
// the state size cannot overflow).
int layer_count(MYFLT ord)
{
    // The rounding and both bounds work on the double, because converting an out-of-range value to
    // int is undefined. 2.5 gives 3 layers and 0.4 gives 0, which becomes 4.
    double n = std::trunc(static_cast<double>(ord) + 0.5);
    // Written as a negated test so that NaN also ends on 4.
    if (!(n >= 1.0))
        return 4;
    return n > 1048576.0 ? 1048576 : static_cast<int>(n);
}

// Doubles of a cascade's state, zero-filled when new or when the skip flag
// does not keep them.
double *layer_state(QUAREL *q, AuxChunk &aux, size_t count, bool keep)
{
    size_t need = count * sizeof(double);
    // Keeping state works only when the block already there can hold the layers now asked for; a
    // missing or smaller one is allocated whatever the flag says.
    if (!aux.auxp || aux.size < need)
        quarelAuxAlloc(q, need, &aux);
    else if (!keep)
        std::memset(aux.auxp, 0, need);
    return static_cast<double *>(aux.auxp);
}

// The cascades filter their output buffer in place, one layer after another, so the input is moved
// there first. Input and output may be the same buffer, in which case nothing needs moving.
inline void copy_block(MYFLT *out, const MYFLT *in, int n)
{
    if (out != in)
        std::memmove(out, in, static_cast<size_t>(n) * sizeof(MYFLT));
}

// Scaling modes of the resonators: the argument truncated, 0, 1 or 2.
bool scale_mode(MYFLT iscl, int *mode)
{
    // Truncation lets 1.9 count as mode 1 and -0.5 as mode 0. NaN fails all three comparisons and
    // is refused, and a refused argument leaves *mode as it was.
    double t = std::trunc(static_cast<double>(iscl));
    if (!(t == 0.0 || t == 1.0 || t == 2.0))
        return false;
    *mode = static_cast<int>(t);
    return true;
}

// Two-pole coefficients after a change of centre frequency or bandwidth.
// `angle` and `decay` turn cf and bw into radians per step and the pole
// radius exponent; `notch` gives the c1 of the band-reject forms. A negative
// bandwidth acts as its magnitude: it would put the poles outside the unit
// circle (and make the mode-2 root imaginary).
template <class T, class S>
void reson_coefs(S *p, T cf, T bw, T angle, T decay, bool notch)
{
    // The cosine and the exponential are cached apart, so sweeping only the centre frequency costs
    // no exponential, and sweeping only the bandwidth no cosine. Everything after them depends on
    // both and is redone when either moved.
    bool changed = false;
    if (cf != p->prvcf) {
        p->prvcf = cf;
        p->cosf = std::cos(cf * angle);
        changed = true;
    }
    if (bw != p->prvbw) {
        p->prvbw = bw;
        p->c3 = std::exp(std::fabs(bw) * decay);
        changed = true;
    }
    if (!changed)
        return;
    // c3 is the square of the pole radius: with a zero bandwidth it is 1, the poles sit on the
    // unit circle and the ringing does not decay.
    T c3 = p->c3;
    // The factor 4 c3 / (c3 + 1) puts the peak of the response on the centre frequency; using the
    // centre frequency as the pole angle would shift the peak. With c3 = 0.81 and cosf = 0.5, c2
    // is 1.62 / 1.81 = 0.895.
    T c2 = p->c2 = T(4) * c3 * p->cosf / (c3 + T(1));
    T g;
    // g is the input gain of the band-pass form. The band-reject form stores 1 - g, or 2 - g in
    // mode 2, and these constants must match the `gain` that areson and kareson take out of their
    // feedback.
    switch (p->scale) {
    case 1:
        // Makes the gain at the peak 1. With c3 = 0.81 and c2 = 0.895, g is 0.19 x sqrt(1 - 0.247)
        // = 0.165.
        g = (T(1) - c3) * std::sqrt(T(1) - c2 * c2 / (T(4) * c3));
        p->c1 = notch ? T(1) - g : g;
        break;
    case 2:
        // Makes the summed square of the impulse response 1, so white noise keeps its power. The
        // same c3 and c2 give g = 0.51.
        g = std::sqrt((T(1) - c3) * ((c3 + T(1)) * (c3 + T(1)) - c2 * c2) / (c3 + T(1)));
        p->c1 = notch ? T(2) - g : g;
        break;
    default:
        // Mode 0 leaves the input unscaled, g = 1, so the band-reject c1 is 1 - 1 = 0.
        p->c1 = notch ? T(0) : T(1);
        break;
    }
}

// Bounds in the wrong order, or equal, give their midpoint instead of a clamp: low 4 and high 2
// return 3 for every input. The first test cannot pass when low is above high, so it needs no
// check of the order.
inline MYFLT limited(MYFLT v, MYFLT lo, MYFLT hi)
{
    if (lo <= v && v <= hi)
        return v;
    if (lo >= hi)
        return (lo + hi) * 0.5f;
    return v > hi ? hi : lo;  // NaN ends on lo
}

}  // namespace

extern "C" {

// ---- port, portk ----

// A negative half-time would make c2 exceed 1, a glide that runs away; it
// acts as its magnitude, as a negative frequency does in tone. Every filter
// below checks its state once a period, and at init when it keeps it, so a
// NaN or infinite input sample silences one period, not the rest.

int porset(QUAREL *q, void *data)
{
    auto *p = static_cast<PortState *>(data);
    // The exponent is the control period over the half-time, so the distance to the target halves
    // once per half-time. A ratio of 1 gives c2 = 0.5, a ratio of 0.1 gives 0.933. A zero
    // half-time makes the exponent infinite and c2 zero, and the output then follows the input at
    // once.
    p->c2 = std::pow(0.5, static_cast<double>(q->onedkr) / std::fabs(*p->ihtim));
    p->c1 = 1.0 - p->c2;
    // A negative starting value is the request to go on from the value the state already holds,
    // which is why that branch only checks it.
    if (*p->isig >= 0.0f)
        p->yt1 = *p->isig;
    else
        clear_unsound(p->yt1);
    return 0;
}

int port(QUAREL *, void *data)
{
    auto *p = static_cast<PortState *>(data);
    clear_unsound(p->yt1);
    // c1 + c2 = 1, so the state moves the fraction c1 of the way to the input each period and
    // settles on it without overshoot.
    p->yt1 = p->c1 * *p->ksig + p->c2 * p->yt1;
    *p->kr = static_cast<MYFLT>(p->yt1);
    return 0;
}

int kporset(QUAREL *, void *data)
{
    auto *p = static_cast<KPortState *>(data);
    if (*p->isig >= 0.0f)
        p->yt1 = *p->isig;
    else
        clear_unsound(p->yt1);
    // The half-time can change at control rate, so no coefficients are set here. This out-of-range
    // marker makes kport see a change on its first period and compute them.
    p->prvhtim = -100.0f;
    return 0;
}

int kport(QUAREL *q, void *data)
{
    auto *p = static_cast<KPortState *>(data);
    clear_unsound(p->yt1);
    // The power is taken only when the half-time differs from the last one used; c1 and c2
    // otherwise carry over from earlier periods.
    if (*p->khtim != p->prvhtim) {
        p->c2 = std::pow(0.5f, q->onedkr / std::fabs(*p->khtim));
        p->c1 = 1.0f - p->c2;
        p->prvhtim = *p->khtim;
    }
    p->yt1 = p->c1 * *p->ksig + p->c2 * p->yt1;
    *p->kr = p->yt1;
    return 0;
}

// ---- tone, atone ----

int tonset(QUAREL *q, void *data)
{
    auto *p = static_cast<ToneState *>(data);
    // The coefficients are made here from the frequency seen at init and prvhp records it, so tone
    // and atone recompute only after khp moves.
    p->prvhp = *p->khp;
    lowpass(static_cast<double>(*p->khp) * q->tpidsr, &p->c1, &p->c2);
    if (*p->istor == 0.0f)
        p->yt1 = 0.0;
    else
        clear_unsound(p->yt1);
    return 0;
}

int tone(QUAREL *q, void *data)
{
    auto *p = static_cast<ToneState *>(data);
    clear_unsound(p->yt1);
    // The stored frequency is brought back to MYFLT so that it is compared in the precision of the
    // argument.
    if (*p->khp != static_cast<MYFLT>(p->prvhp)) {
        p->prvhp = *p->khp;
        lowpass(static_cast<double>(*p->khp) * q->tpidsr, &p->c1, &p->c2);
    }
    // Coefficients and state are held in locals over the block, and the state is written back
    // after the loop for the next period to continue from.
    const double c1 = p->c1, c2 = p->c2;
    double y = p->yt1;
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        y = c1 * in[i] + c2 * y;
        out[i] = static_cast<MYFLT>(y);
    }
    p->yt1 = y;
    return 0;
}

int atone(QUAREL *q, void *data)
{
    auto *p = static_cast<ToneState *>(data);
    clear_unsound(p->yt1);
    if (*p->khp != static_cast<MYFLT>(p->prvhp)) {
        // The high-pass needs only c2; c1 goes to a local because lowpass writes both.
        double c1;
        p->prvhp = *p->khp;
        lowpass(static_cast<double>(*p->khp) * q->tpidsr, &c1, &p->c2);
    }
    const double c2 = p->c2;
    double y = p->yt1;
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        // The input sample is read before the output is written, as the two buffers may be one.
        double x = in[i];
        double t = c2 * (y + x);
        out[i] = static_cast<MYFLT>(t);
        // The state is the output less the input, which equals minus the output of the low-pass
        // with the same c2, so the result is the input minus its low-pass. With c2 = 0.5, a steady
        // input of 1 gives 0.5, 0.25, 0.125 and so on towards 0.
        y = t - x;
    }
    p->yt1 = y;
    return 0;
}

// ---- tonex, atonex ----

int tonsetx(QUAREL *q, void *data)
{
    auto *p = static_cast<ToneXState *>(data);
    p->prvhp = *p->khp;
    lowpass(static_cast<double>(*p->khp) * q->tpidsr, &p->c1, &p->c2);
    // The layer count must be set before the state is fetched, since it sizes the block and bounds
    // the check below.
    p->loop = layer_count(*p->ord);
    // The pointer is taken anew at each init, because the block may have been reallocated for a
    // larger count.
    p->yt1 = layer_state(q, p->aux, static_cast<size_t>(p->loop), *p->istor != 0.0f);
    clear_unsound(p->yt1, static_cast<size_t>(p->loop));
    return 0;
}

int tonex(QUAREL *q, void *data)
{
    auto *p = static_cast<ToneXState *>(data);
    clear_unsound(p->yt1, static_cast<size_t>(p->loop));
    if (*p->khp != static_cast<MYFLT>(p->prvhp)) {
        p->prvhp = *p->khp;
        lowpass(static_cast<double>(*p->khp) * q->tpidsr, &p->c1, &p->c2);
    }
    const double c1 = p->c1, c2 = p->c2;
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    copy_block(out, p->asig, n);
    // Each layer runs over the whole block in `out` and leaves its result there as input for the
    // next one. The layers share the coefficients but own one state value each.
    for (int j = 0; j < p->loop; j++) {
        double y = p->yt1[j];
        for (int i = 0; i < n; i++) {
            y = c1 * out[i] + c2 * y;
            out[i] = static_cast<MYFLT>(y);
        }
        p->yt1[j] = y;
    }
    return 0;
}

int atonex(QUAREL *q, void *data)
{
    auto *p = static_cast<ToneXState *>(data);
    clear_unsound(p->yt1, static_cast<size_t>(p->loop));
    if (*p->khp != static_cast<MYFLT>(p->prvhp)) {
        double c1;
        p->prvhp = *p->khp;
        lowpass(static_cast<double>(*p->khp) * q->tpidsr, &c1, &p->c2);
    }
    const double c2 = p->c2;
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    copy_block(out, p->asig, n);
    for (int j = 0; j < p->loop; j++) {
        double y = p->yt1[j];
        for (int i = 0; i < n; i++) {
            // x must be taken before out[i] is overwritten, because the new state is the layer's
            // output less its input.
            double x = out[i];
            double t = c2 * (y + x);
            y = t - x;
            out[i] = static_cast<MYFLT>(t);
        }
        p->yt1[j] = y;
    }
    return 0;
}

// ---- tonek, atonek ----

int ktonset(QUAREL *, void *data)
{
    auto *p = static_cast<KToneState *>(data);
    // These are exactly the coefficients lowpass gives for an angle of 0, so a first khp of 0
    // needs no computation and the filter just holds its state. Another khp differs from prvhp and
    // is computed on the first period.
    p->prvhp = 0.0f;
    p->c1 = 0.0f;
    p->c2 = 1.0f;
    if (*p->istor == 0.0f)
        p->yt1 = 0.0f;
    else
        clear_unsound(p->yt1);
    return 0;
}

int ktone(QUAREL *q, void *data)
{
    auto *p = static_cast<KToneState *>(data);
    clear_unsound(p->yt1);
    if (*p->khp != p->prvhp) {
        p->prvhp = *p->khp;
        // The filter steps once per control period, so the angle per sample is multiplied by
        // ksmps.
        lowpass(*p->khp * q->tpidsr * static_cast<MYFLT>(q->ksmps), &p->c1, &p->c2);
    }
    p->yt1 = p->c1 * *p->ksig + p->c2 * p->yt1;
    *p->kr = p->yt1;
    return 0;
}

int katone(QUAREL *q, void *data)
{
    auto *p = static_cast<KToneState *>(data);
    clear_unsound(p->yt1);
    if (*p->khp != p->prvhp) {
        p->prvhp = *p->khp;
        lowpass(*p->khp * q->tpidsr * static_cast<MYFLT>(q->ksmps), &p->c1, &p->c2);
    }
    MYFLT x = *p->ksig;
    MYFLT t = p->c2 * (p->yt1 + x);
    *p->kr = t;
    // The state is the output less the input, as in atone, and must be formed from this period's t
    // and x.
    p->yt1 = t - x;
    return 0;
}

// ---- reson, areson ----

int rsnset(QUAREL *q, void *data)
{
    auto *p = static_cast<ResonState *>(data);
    // A bad scaling mode ends the set-up before the cached parameters or the state are touched.
    if (!scale_mode(*p->iscl, &p->scale))
        return init_error(q, Str("illegal reson iscl value, %f"), static_cast<double>(*p->iscl));
    // Both markers lie outside the usual range, so the first period sees a change in each and
    // fills cosf and c3 before they are used.
    p->prvcf = p->prvbw = -100.0;
    if (*p->istor == 0.0f)
        p->yt1 = p->yt2 = 0.0;
    else
        clear_unsound(p->yt1, p->yt2);
    return 0;
}

int reson(QUAREL *q, void *data)
{
    auto *p = static_cast<ResonState *>(data);
    clear_unsound(p->yt1, p->yt2);
    reson_coefs<double>(p, *p->kcf, *p->kbw, q->tpidsr, q->mtpdsr, false);
    const double c1 = p->c1, c2 = p->c2, c3 = p->c3;
    double y1 = p->yt1, y2 = p->yt2;
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        double y0 = c1 * in[i] + c2 * y1 - c3 * y2;
        out[i] = static_cast<MYFLT>(y0);
        // y2 has to take the old y1 before y1 receives the new output.
        y2 = y1;
        y1 = y0;
    }
    p->yt1 = y1;
    p->yt2 = y2;
    return 0;
}

int areson(QUAREL *q, void *data)
{
    auto *p = static_cast<ResonState *>(data);
    clear_unsound(p->yt1, p->yt2);
    reson_coefs<double>(p, *p->kcf, *p->kbw, q->tpidsr, q->mtpdsr, true);
    const double c1 = p->c1, c2 = p->c2, c3 = p->c3;
    const double gain = p->scale == 2 ? 2.0 : 1.0;  // input taken out of the feedback
    double y1 = p->yt1, y2 = p->yt2;
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        double x = in[i];
        double y0 = c1 * x + c2 * y1 - c3 * y2;
        out[i] = static_cast<MYFLT>(y0);
        y2 = y1;
        // Feeding back the output less gain x input makes the recursion run on minus the band-pass
        // signal, so the output is gain x input minus what reson would give. In mode 0, c1 is 0
        // and a first input of 1 gives output 0 and state -1, where reson would give 1.
        y1 = y0 - gain * x;
    }
    p->yt1 = y1;
    p->yt2 = y2;
    return 0;
}

// ---- resonx ----

int rsnsetx(QUAREL *q, void *data)
{
    auto *p = static_cast<ResonXState *>(data);
    p->loop = layer_count(*p->ord);
    size_t n = static_cast<size_t>(p->loop);
    // One block holds both state arrays, the n values of y1 and then the n values of y2, so a
    // single call can clear or check them together.
    p->yt1 = layer_state(q, p->aux, 2 * n, *p->istor != 0.0f);
    p->yt2 = p->yt1 + n;
    clear_unsound(p->yt1, 2 * n);
    p->prvcf = p->prvbw = -100.0;
    if (!scale_mode(*p->iscl, &p->scale))
        return init_error(q, Str("illegal reson iscl value, %f"), static_cast<double>(*p->iscl));
    return 0;
}

int resonx(QUAREL *q, void *data)
{
    auto *p = static_cast<ResonXState *>(data);
    clear_unsound(p->yt1, 2 * static_cast<size_t>(p->loop));  // y2 follows y1
    reson_coefs<double>(p, *p->kcf, *p->kbw, q->tpidsr, q->mtpdsr, false);
    const double c1 = p->c1, c2 = p->c2, c3 = p->c3;
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    copy_block(out, p->asig, n);
    // Coefficients are shared by all layers, so the cascade multiplies the single response by
    // itself and raises its gain to the power of the layer count.
    for (int j = 0; j < p->loop; j++) {
        double y1 = p->yt1[j], y2 = p->yt2[j];
        for (int i = 0; i < n; i++) {
            double y0 = c1 * out[i] + c2 * y1 - c3 * y2;
            y2 = y1;
            y1 = y0;
            out[i] = static_cast<MYFLT>(y0);
        }
        p->yt1[j] = y1;
        p->yt2[j] = y2;
    }
    return 0;
}

// ---- resonk, aresonk ----

int krsnset(QUAREL *q, void *data)
{
    auto *p = static_cast<KResonState *>(data);
    if (!scale_mode(*p->iscl, &p->scale))
        return init_error(q, Str("Illegal resonk iscl value, %f"), static_cast<double>(*p->iscl));
    p->prvcf = p->prvbw = -100.0f;
    if (*p->istor == 0.0f)
        p->yt1 = p->yt2 = 0.0f;
    else
        clear_unsound(p->yt1, p->yt2);
    return 0;
}

int kreson(QUAREL *q, void *data)
{
    auto *p = static_cast<KResonState *>(data);
    clear_unsound(p->yt1, p->yt2);
    MYFLT ks = static_cast<MYFLT>(q->ksmps);
    // Both factors are scaled by ksmps because one step of this filter spans a whole control
    // period; the recursion is otherwise that of reson.
    reson_coefs<MYFLT>(p, *p->kcf, *p->kbw, q->tpidsr * ks, q->mtpdsr * ks, false);
    MYFLT y0 = p->c1 * *p->ksig + p->c2 * p->yt1 - p->c3 * p->yt2;
    *p->kr = y0;
    p->yt2 = p->yt1;
    p->yt1 = y0;
    return 0;
}

int kareson(QUAREL *q, void *data)
{
    auto *p = static_cast<KResonState *>(data);
    clear_unsound(p->yt1, p->yt2);
    MYFLT ks = static_cast<MYFLT>(q->ksmps);
    reson_coefs<MYFLT>(p, *p->kcf, *p->kbw, q->tpidsr * ks, q->mtpdsr * ks, true);
    MYFLT x = *p->ksig;
    MYFLT y0 = p->c1 * x + p->c2 * p->yt1 - p->c3 * p->yt2;
    *p->kr = y0;
    p->yt2 = p->yt1;
    // Mode 2 takes twice the input out of the feedback, matching the 2 - g in its c1; the other
    // modes take it out once, as in areson.
    p->yt1 = p->scale == 2 ? y0 - 2.0f * x : y0 - x;
    return 0;
}

// ---- limit ----

int klimit(QUAREL *, void *data)
{
    auto *p = static_cast<LimitState *>(data);
    *p->out = limited(*p->sig, *p->low, *p->high);
    return 0;
}

int limit(QUAREL *q, void *data)
{
    auto *p = static_cast<LimitState *>(data);
    const MYFLT lo = *p->low, hi = *p->high;
    MYFLT *out = p->out;
    const int n = q->ksmps;
    // Settled once before the loops, so the per-sample clamp can assume ordered bounds and the
    // input is not read at all here.
    if (lo >= hi) {
        const MYFLT mid = (lo + hi) * 0.5f;
        for (int i = 0; i < n; i++)
            out[i] = mid;
        return 0;
    }
    // A control-rate input is one value for the whole period.
    if (!(quarelGetInputArgAMask(data) & 1)) {
        // Only the first element of the input is valid in this case, so indexing it per sample
        // would read past the value.
        const MYFLT v = limited(*p->sig, lo, hi);
        for (int i = 0; i < n; i++)
            out[i] = v;
        return 0;
    }
    const MYFLT *in = p->sig;
    for (int i = 0; i < n; i++) {
        MYFLT v = in[i];
        out[i] = (lo <= v && v <= hi) ? v : (v > hi ? hi : lo);
    }
    return 0;
}

}  // extern "C"

namespace {

// A short name for the row builder, kept local to this file.
constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

}  // namespace

// Low-pass and high-pass forms share a state record and an init routine, as do reson with areson
// and resonk with aresonk, so a change to either must suit both performance routines. The plain
// limit row has no record or routines of its own; the suffixed rows supply them for each output
// rate, with klimit serving both init and control rate.
extern "C" const OpcodeEntry filter_rows[] = {
    row("port", sizeof(PortState), kInitControl, "k", "kio", porset, port, nullptr),
    row("portk", sizeof(KPortState), kInitControl, "k", "kko", kporset, kport, nullptr),
    row("tone", sizeof(ToneState), kInitAudio, "a", "ako", tonset, nullptr, tone),
    row("atone", sizeof(ToneState), kInitAudio, "a", "ako", tonset, nullptr, atone),
    row("tonex", sizeof(ToneXState), kInitAudio, "a", "akoo", tonsetx, nullptr, tonex),
    row("atonex", sizeof(ToneXState), kInitAudio, "a", "akoo", tonsetx, nullptr, atonex),
    row("tonek", sizeof(KToneState), kInitControl, "k", "kko", ktonset, ktone, nullptr),
    row("atonek", sizeof(KToneState), kInitControl, "k", "kko", ktonset, katone, nullptr),
    row("reson", sizeof(ResonState), kInitAudio, "a", "akkoo", rsnset, nullptr, reson),
    row("areson", sizeof(ResonState), kInitAudio, "a", "akkoo", rsnset, nullptr, areson),
    row("resonx", sizeof(ResonXState), kInitAudio, "a", "akkooo", rsnsetx, nullptr, resonx),
    row("resonk", sizeof(KResonState), kInitControl, "k", "kkkpo", krsnset, kreson, nullptr),
    row("aresonk", sizeof(KResonState), kInitControl, "k", "kkkpo", krsnset, kareson, nullptr),
    row("limit", kByOutput, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
    row("limit.i", sizeof(LimitState), kInitOnly, "i", "iii", klimit, nullptr, nullptr),
    row("limit.k", sizeof(LimitState), kControlOnly, "k", "xkk", nullptr, klimit, nullptr),
    row("limit.a", sizeof(LimitState), kAudioOnly, "a", "xkk", nullptr, nullptr, limit),
    quarel::kEndOfRows,
};
