// The biquad module: second-order sections with control- and audio-rate
// coefficients, the parametric equaliser, nested all-pass filters, resonant
// analogue-model low-passes (ladder, two-pole, diode-ladder style, resonant
// biquad), a resonator, the analogue-style oscillator, the hyperbolic
// distortion and two chaotic generators.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::clear_unsound;
using quarel::init_error;
using quarel::perf_error;

namespace {

// The current value of an "x" argument: its sample when audio-rate.
inline double at(const MYFLT *arg, bool audio, int i)
{
    return audio ? arg[i] : *arg;
}

// Sections designed from an angle 2 pi f / sr are stable only strictly
// between 0 and the Nyquist frequency: at either end their poles reach the
// unit circle, past it they leave it. An angle outside is held inside, so
// that an overshoot leaves the filter at the edge of its band, closed or open
// as its mode has it. At the top the hold comes 1 % below Nyquist: nearer,
// the poles sit so close to a double pole at -1 that a change of settings or
// state rings up to 1e5 times the signal. At the bottom it comes 1e-4 of
// the band above 0 (2.2 Hz at 44.1 kHz).
constexpr double kBandBottom = 1e-4, kBandTop = 0.99;

inline double band_angle(double theta)
{
    constexpr double lo = kBandBottom * M_PI, hi = kBandTop * M_PI;
    return theta > lo ? std::fmin(theta, hi) : lo;  // NaN too
}

// Bits of the statement's audio-rate input mask.
inline int16_t audio_bit(void *data, int input)
{
    return static_cast<int16_t>((quarelGetInputArgAMask(data) >> input) & 1);
}

// ---- biquad, biquada ----

struct Biquad {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *b0, *b1, *b2, *a0, *a1, *a2, *reinit;
    double xnm1, xnm2, ynm1, ynm2;
};

int biquadset(QUAREL *, void *data)
{
    auto *p = static_cast<Biquad *>(data);
    if (*p->reinit == 0.0f)
        p->xnm1 = p->xnm2 = p->ynm1 = p->ynm2 = 0.0;
    else
        clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
    return 0;
}

int biquad(QUAREL *q, void *data)
{
    auto *p = static_cast<Biquad *>(data);
    clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
    const double r = 1.0 / static_cast<double>(*p->a0);
    const double b0 = r * *p->b0, b1 = r * *p->b1, b2 = r * *p->b2;
    const double a1 = r * *p->a1, a2 = r * *p->a2;
    double xnm1 = p->xnm1, xnm2 = p->xnm2, ynm1 = p->ynm1, ynm2 = p->ynm2;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        double x = p->in[i];
        double y = b0 * x + b1 * xnm1 + b2 * xnm2 - a1 * ynm1 - a2 * ynm2;
        xnm2 = xnm1;
        xnm1 = x;
        ynm2 = ynm1;
        ynm1 = y;
        p->out[i] = static_cast<MYFLT>(y);
    }
    p->xnm1 = xnm1;
    p->xnm2 = xnm2;
    p->ynm1 = ynm1;
    p->ynm2 = ynm2;
    return 0;
}

int biquada(QUAREL *q, void *data)
{
    auto *p = static_cast<Biquad *>(data);
    clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
    double xnm1 = p->xnm1, xnm2 = p->xnm2, ynm1 = p->ynm1, ynm2 = p->ynm2;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        double x = p->in[i];
        double y = (p->b0[i] * x + p->b1[i] * xnm1 + p->b2[i] * xnm2 - p->a1[i] * ynm1 -
                    p->a2[i] * ynm2) /
                   static_cast<double>(p->a0[i]);
        xnm2 = xnm1;
        xnm1 = x;
        ynm2 = ynm1;
        ynm1 = y;
        p->out[i] = static_cast<MYFLT>(y);
    }
    p->xnm1 = xnm1;
    p->xnm2 = xnm2;
    p->ynm1 = ynm1;
    p->ynm2 = ynm2;
    return 0;
}

// ---- moogvcf, moogvcf2 ----

struct MoogVcf {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *fco, *res, *max, *iskip;
    double xnm1, y1nm1, y2nm1, y3nm1, y1n, y2n, y3n, y4n;
    MYFLT maxint;
    int16_t fcoAudio, resAudio;
};

int moogvcfset(QUAREL *q, void *data)
{
    auto *p = static_cast<MoogVcf *>(data);
    if (*p->iskip == 0.0f) {
        p->xnm1 = p->y1nm1 = p->y2nm1 = p->y3nm1 = 0.0;
        p->y1n = p->y2n = p->y3n = p->y4n = 0.0;
    }
    else
        clear_unsound(p->xnm1, p->y1nm1, p->y2nm1, p->y3nm1, p->y1n, p->y2n, p->y3n, p->y4n);
    p->fcoAudio = audio_bit(data, 1);
    p->resAudio = audio_bit(data, 2);
    p->maxint = *p->max == 0.0f ? q->zeroDbfs : *p->max;
    return 0;
}

// Each stage's pole sits at -kp, which reaches -1 at the Nyquist frequency
// and leaves the unit circle past it and below 0 Hz. The normalised cutoff
// is held where that pole stays within 0.99 (0.4886 sr), and at 0, where the
// stages hold what they have.
constexpr double kMoogTopFc = 0.9770980054225095;  // kp = 0.99

// y - y^3/6 saturates only up to sqrt(12), where it gives back its input's
// size with the sign turned; past that every sample outgrows the last and
// the ladder runs away within a few samples (at resonance 0.9 to 1 with a
// full-scale input above about 0.3 sr). The stage value it takes is held
// there; inside, nothing changes.
constexpr double kCubicEdge = 3.4641016151377544;

int moogvcf(QUAREL *q, void *data)
{
    auto *p = static_cast<MoogVcf *>(data);
    clear_unsound(p->xnm1, p->y1nm1, p->y2nm1, p->y3nm1, p->y1n, p->y2n, p->y3n, p->y4n);
    const bool fa = p->fcoAudio, ra = p->resAudio, perSample = fa || ra;
    const double max = p->maxint, r = 1.0 / max, onedsr = q->onedsr;
    double xnm1 = p->xnm1, y1nm1 = p->y1nm1, y2nm1 = p->y2nm1, y3nm1 = p->y3nm1;
    double y1n = p->y1n, y2n = p->y2n, y3n = p->y3n, y4n = p->y4n;
    double kp = 0, pp = 0, k = 0;
    auto coefs = [&](double f, double res) {
        double fc = 2.0 * f * onedsr;
        fc = fc > 0.0 ? std::fmin(fc, kMoogTopFc) : 0.0;  // NaN too: no cutoff
        kp = 3.6 * fc - 1.6 * fc * fc - 1.0;
        pp = (kp + 1.0) * 0.5;
        double scale = std::exp((1.0 - pp) * 1.386249);
        k = res * scale;
    };
    coefs(*p->fco, *p->res);
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        if (perSample)
            coefs(at(p->fco, fa, i), at(p->res, ra, i));
        double x = p->in[i];
        double u = x * r - k * y4n;
        y1n = (u + xnm1) * pp - kp * y1n;
        y2n = (y1n + y1nm1) * pp - kp * y2n;
        y3n = (y2n + y2nm1) * pp - kp * y3n;
        y4n = std::clamp((y3n + y3nm1) * pp - kp * y4n, -kCubicEdge, kCubicEdge);
        y4n = y4n - y4n * y4n * y4n / 6.0;
        p->out[i] = static_cast<MYFLT>(y4n * max);
        xnm1 = u;
        y1nm1 = y1n;
        y2nm1 = y2n;
        y3nm1 = y3n;
    }
    p->xnm1 = xnm1;
    p->y1nm1 = y1nm1;
    p->y2nm1 = y2nm1;
    p->y3nm1 = y3nm1;
    p->y1n = y1n;
    p->y2n = y2n;
    p->y3n = y3n;
    p->y4n = y4n;
    return 0;
}

// ---- rezzy, bqrez ----

// As the cutoff rises rezzy's pair of poles closes on -1. Its gain at Nyquist
// against its pass band (DC for the low-pass, the input scaling t for the
// high-pass) is 1 / X for the low-pass, X = 1 + 2b + 4c², and X / (X - 1) for
// the high-pass, X = 2b + 4c²; at X = 0 (X = 1) a pole reaches -1 and the
// filter runs away. Well before that the Nyquist resonance shrieks: at
// resonance 10 and 44.1 kHz its level on noise grows ten times faster than a
// plain low-pass's. The cutoff is held where that gain reaches this many
// times the pass band, and any higher cutoff gets the held one's response, so
// that a sweep keeps the brightness and level it had there. Up to about
// resonance 5 at 44.1 kHz (30 at 96 kHz) the low-pass never gets there.
constexpr double kRezzyNyquistGain = 3.0;
constexpr int kRezzyTopSteps = 40;  // Newton steps: 3 to 6, 10 where X barely reaches its limit

// Where the cutoff is held at one resonance and mode. Below `sure`, a bound
// in closed form, no hold acts; the held cutoff `top` itself is found only
// once a cutoff passes it. Kept in the record, so that an unchanged
// resonance costs nothing from period to period, and an audio-rate one a
// square root or two per sample while the cutoff stays below the bound.
struct RezzyHold {
    double res, sure, top;
    bool high, found;
};

// The low-pass's X in u = f / 11000 with al = adj / 11000: X = xmin where
// h(u) = 2 al (1 + e^u) / (res u) + 4 al² / u² - (1 + xmin) is 0. h is
// convex; e^u >= 1 + u bounds it from below by a function whose root, in
// closed form, lies below h's first root (and shows there is none when
// 2 al / res >= 1 + xmin). Newton's steps from there climb to that root
// without passing it; a slope that turns non-negative first means h stays
// above 0.
constexpr double kRezzyLowRise = 1.0 + 1.0 / kRezzyNyquistGain;

double rezzy_lowpass_sure(double al, double res)
{
    const double K = kRezzyLowRise - 2.0 * al / res;
    if (!(K > 0.0))
        return INFINITY;
    return 2.0 * al * (1.0 / res + std::sqrt(1.0 / (res * res) + K)) / K;
}

double rezzy_lowpass_top(double al, double res, double u)
{
    const double g = 2.0 * al / res, al4 = 4.0 * al * al;
    for (int i = 0; i < kRezzyTopSteps; i++) {
        const double e = std::exp(u), u2 = u * u;
        const double h = g * (1.0 + e) / u + al4 / u2 - kRezzyLowRise;
        const double dh = g * (e * u - 1.0 - e) / u2 - 2.0 * al4 / (u2 * u);
        if (!(dh < 0.0))
            return INFINITY;
        const double step = h / dh;
        u -= step;
        if (std::fabs(step) <= 1e-12 * u)
            break;
    }
    return u;
}

// The high-pass's X depends on c = adj / f alone: with y = c^(1/4),
// F(y) = 2 (y^4 + y^3) / res + 4 y^8 - xmin rises and is convex, so Newton's
// steps from above its root come down to it without passing it. Where either
// term alone reaches xmin, F is above 0: there they start, and that y gives
// the bound.
constexpr double kRezzyHighX = kRezzyNyquistGain / (kRezzyNyquistGain - 1.0);

double rezzy_highpass_sure(double res)
{
    const double last = std::sqrt(std::sqrt(std::sqrt(0.25 * kRezzyHighX)));  // 4 y^8 alone
    return std::fmin(last, std::sqrt(std::sqrt(0.5 * kRezzyHighX * res)));      // 2 y^4 / res alone
}

double rezzy_highpass_top(double res, double y)
{
    for (int i = 0; i < kRezzyTopSteps; i++) {
        const double y2 = y * y, y3 = y2 * y, y4 = y2 * y2;
        const double F = 2.0 * (y4 + y3) / res + 4.0 * y4 * y4 - kRezzyHighX;
        const double dF = 2.0 * (4.0 * y3 + 3.0 * y2) / res + 32.0 * y4 * y3;
        const double step = F / dF;
        y -= step;
        if (std::fabs(step) <= 1e-12 * y)
            break;
    }
    return y;
}

void hold_at(RezzyHold &h, double adj, double res, bool high)
{
    if (res == h.res && high == h.high)
        return;
    h.res = res;
    h.high = high;
    h.found = false;
    if (!(res > 0.0))  // no filter, or one that no cutoff makes stable
        h.sure = INFINITY;
    else if (high) {
        const double y = rezzy_highpass_sure(res);
        h.sure = adj / (y * y * y * y);
    }
    else
        h.sure = 11000.0 * rezzy_lowpass_sure(adj / 11000.0, res);
    h.top = h.sure;
}

// The cutoff that acts for `f`.
inline double held(RezzyHold &h, double adj, double f)
{
    if (f <= h.sure)
        return f;
    if (!h.found) {
        if (h.high) {
            const double y = rezzy_highpass_top(h.res, rezzy_highpass_sure(h.res));
            h.top = adj / (y * y * y * y);
        }
        else
            h.top = 11000.0 * rezzy_lowpass_top(adj / 11000.0, h.res, h.sure / 11000.0);
        h.sure = h.top;
        h.found = true;
    }
    return std::fmin(f, h.top);
}

struct Rezzy {  // rezzy, bqrez
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *fco, *rez, *mode, *iskip;
    double xnm1, xnm2, ynm1, ynm2;
    int16_t fcoAudio, rezAudio;
    RezzyHold hold;  // rezzy's, for the resonance of the last period
};

int rezzyset(QUAREL *, void *data)
{
    auto *p = static_cast<Rezzy *>(data);
    if (*p->iskip == 0.0f)
        p->xnm1 = p->xnm2 = p->ynm1 = p->ynm2 = 0.0;
    else
        clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
    p->fcoAudio = audio_bit(data, 1);
    p->rezAudio = audio_bit(data, 2);
    p->hold.res = NAN;  // none yet: equal to no resonance, so the first period finds one
    return 0;
}

// Stores the sample, or 0 leaving the state alone when it is no float: at
// values that make no filter (0 Hz, a resonance of 0) the coefficients are
// not finite, and the state would otherwise hold NaN for the rest of the note.
inline bool store(MYFLT *out, double y)
{
    const MYFLT v = static_cast<MYFLT>(y);
    if (!std::isfinite(v)) {
        *out = 0.0f;
        return false;
    }
    *out = v;
    return true;
}

int rezzy(QUAREL *q, void *data)
{
    auto *p = static_cast<Rezzy *>(data);
    clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
    const bool fa = p->fcoAudio, ra = p->rezAudio, perSample = fa || ra;
    const bool high = *p->mode != 0.0f;
    const double adj = 0.149659863 * q->sr;
    double f = *p->fco, res = *p->rez;
    if (res < 1.0)
        res = 1.0;
    const int n = q->ksmps;
    // A cutoff of 0 divides by zero and one below it puts the poles outside
    // the unit circle: no filter, so silence, the state kept for when one
    // returns.
    if (!fa && !(f > 0.0)) {
        std::fill(p->out, p->out + n, 0.0f);
        return 0;
    }
    RezzyHold &hold = p->hold;
    hold_at(hold, adj, res, high);
    auto next = [&](int i) {
        if (fa && !((f = p->fco[i]) > 0.0))
            return false;
        if (ra)
            hold_at(hold, adj, res = p->rez[i], high);
        return true;
    };
    double xnm1 = p->xnm1, xnm2 = p->xnm2, ynm1 = p->ynm1, ynm2 = p->ynm2;
    if (!high) {
        double g = 0, fb1 = 0, fb2 = 0;
        auto coefs = [&] {
            const double fh = held(hold, adj, f);
            double c = adj / fh;
            double rc = res / (1.0 + std::exp(fh / 11000.0));
            double b = c / rc - 1.0;
            double c2 = c * c;
            double a = 1.0 / (1.0 + b + c2);
            // The feedback taps sum to 1 - a, so DC passes at the input
            // scaling 1 / sqrt(1 + res) alone, held cutoff or not.
            g = a / std::sqrt(1.0 + res);
            fb1 = a * (b + 2.0 * c2);
            fb2 = -a * c2;
        };
        coefs();
        for (int i = 0; i < n; i++) {
            if (perSample) {
                if (!next(i)) {
                    p->out[i] = 0.0f;
                    continue;
                }
                coefs();
            }
            double x = p->in[i];
            double y = g * x + fb1 * ynm1 + fb2 * ynm2;
            if (!store(&p->out[i], y))
                continue;
            xnm2 = xnm1;
            xnm1 = x;
            ynm2 = ynm1;
            ynm1 = y;
        }
    }
    else {
        double b0 = 0, b1 = 0, b2 = 0, fb1 = 0, fb2 = 0;
        auto coefs = [&] {
            double c = adj / held(hold, adj, f);
            double rc = res / (1.0 + std::sqrt(std::sqrt(1.0 / c)));
            double t = 0.75 / std::sqrt(1.0 + res);
            double c2 = c * c;
            double b = c / rc;
            double a = 1.0 / (b + c2);
            b0 = a * (b + c2) * t;
            b1 = -a * (b + 2.0 * c2) * t;
            b2 = a * c2 * t;
            fb1 = a * (b + 2.0 * c2 - 1.0);
            fb2 = -a * c2;
        };
        coefs();
        for (int i = 0; i < n; i++) {
            if (perSample) {
                if (!next(i)) {
                    p->out[i] = 0.0f;
                    continue;
                }
                coefs();
            }
            double x = p->in[i];
            double y = b0 * x + b1 * xnm1 + b2 * xnm2 + fb1 * ynm1 + fb2 * ynm2;
            if (!store(&p->out[i], y))
                continue;
            xnm2 = xnm1;
            xnm1 = x;
            ynm2 = ynm1;
            ynm1 = y;
        }
    }
    p->xnm1 = xnm1;
    p->xnm2 = xnm2;
    p->ynm1 = ynm1;
    p->ynm2 = ynm2;
    return 0;
}

int bqrez(QUAREL *q, void *data)
{
    auto *p = static_cast<Rezzy *>(data);
    clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
    const double m = std::trunc(static_cast<double>(*p->mode));
    if (!(m <= 4.0))  // above 4 (or NaN): no output, state kept
        return 0;
    const int mode = static_cast<int>(std::fmax(m, -1.0));
    const bool fa = p->fcoAudio, ra = p->rezAudio, perSample = fa || ra;
    const double tpidsr = q->tpidsr;
    double cosT = 0, beta = 0, gamma = 0, alpha = 0;
    double m0, m1, m2;
    if (mode == 0)
        m0 = -1, m1 = 2, m2 = 1;
    else if (mode == 1)
        m0 = 1, m1 = -2, m2 = 1;
    else
        m0 = 1, m1 = 0, m2 = -1;
    auto coefs = [&](double f, double res) {
        double theta = band_angle(f * tpidsr);
        double s = std::sin(theta) * 0.5;
        cosT = std::cos(theta);
        beta = (res - s) / (res + s);
        gamma = (1.0 + beta) * cosT;
        alpha = mode == 3 ? (1.0 + beta) * 0.5 : (1.0 + beta + m0 * gamma) * 0.5;
    };
    coefs(*p->fco, *p->rez);
    double xnm1 = p->xnm1, xnm2 = p->xnm2, ynm1 = p->ynm1, ynm2 = p->ynm2;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        if (perSample)
            coefs(at(p->fco, fa, i), at(p->rez, ra, i));
        double x = p->in[i], y;
        if (mode == 3)
            y = (x - 2.0 * cosT * xnm1 + xnm2) * alpha + gamma * ynm1 - beta * ynm2;
        else if (mode == 4)
            y = beta * x - gamma * xnm1 + xnm2 + gamma * ynm1 - beta * ynm2;
        else
            y = (x + m1 * xnm1 + m2 * xnm2) * alpha + gamma * ynm1 - beta * ynm2;
        if (!store(&p->out[i], y))
            continue;
        xnm2 = xnm1;
        xnm1 = x;
        ynm2 = ynm1;
        ynm1 = y;
    }
    p->xnm1 = xnm1;
    p->xnm2 = xnm2;
    p->ynm1 = ynm1;
    p->ynm2 = ynm2;
    return 0;
}

// ---- tbvcf ----

// Where one step per sample stays stable. The three integrators take Euler
// steps of e = a / 1000 of the way per sample and the resonance feeds qf / 1000
// of y back into the first, so the step linearised about an operating point
// y0 has the characteristic polynomial
//   (z - p)^2 (z - p - d) + e c z (z - p) + e^2 k z^2,   p = 1 - e,
// with d the middle integrator's feedback on itself (dist / 10), c the slope
// of the cubic there (2.4 dist y0^2) and k the loop's (qf / 1000 times the
// slope of y / (1 + asym exp(-3y))). Its roots stay inside the unit circle as
// long as Jury's four conditions hold. With the resonance fixed, the
// coefficients depend on the cutoff through fc alone, so where the
// recurrence is kept is found as ranges of fc for a resonance, distortion
// and asymmetry, and looked up as the cutoff moves.
namespace tb {

// Stable there and over this factor of fc either way: 15 % of the cutoff,
// which reaches fc through a power of 0.58. Near an edge the recurrence's
// gain climbs without bound, so the response is held before it gets there.
const double kMargin = std::pow(1.0 / 0.85, 0.58);

// Besides the resting point, the operating points of a steady input at full
// scale either way: with distortion the cubic's slope there, and with
// asymmetry the loop's, both move the edge. Within them the margin also
// covers any slower swing of the signal.
constexpr double kFullScale = 1.0;

// Below the audible band a setting is not worth holding to.
constexpr double kLowestHz = 20.0;

// Ranges of fc that are kept; more than a few never occur.
constexpr int kMaxRanges = 6;

// Ranges found for a resonance within this share of the one asked serve for
// it too: their edges move by 2.5 % of fc at most (the lowest, where the
// loop's edge turns steep), inside the margin.
constexpr double kSameResonance = 0.002;

// Whether z^3 + a2 z^2 + a1 z + a0 has its roots inside the unit circle.
bool inside(double a2, double a1, double a0)
{
    return 1.0 + a2 + a1 + a0 > 0.0 && 1.0 - a2 + a1 - a0 > 0.0 && std::fabs(a0) < 1.0 &&
           1.0 - a0 * a0 > std::fabs(a0 * a2 - a1);
}

struct Cubic {
    double a2, a1, a0;
};

Cubic jury_cubic(double e, double d, double c, double k)
{
    const double p = 1.0 - e;
    const double a2 = e * c + e * e * k - 3.0 * p - d;
    const double a1 = 3.0 * p * p + 2.0 * p * d - e * c * p;
    const double a0 = -p * p * (p + d);
    return {a2, a1, a0};
}

bool jury(double e, double d, double c, double k)
{
    const Cubic p = jury_cubic(e, d, c, k);
    return inside(p.a2, p.a1, p.a0);
}

// At another rate a step stands for rho of the tuned one (44100 / sr, over
// the steps a sample takes below that rate). Taken as it is, with e, k and
// d scaled by rho, it follows the equations the tuned step only
// approximates: past a few kHz its resonance comes out several dB stronger
// than at 44.1 kHz, and rings by itself where the tuned step does not. So
// each integrator's increment is scaled, and the resonance feeds back a mix
// of the three states in place of y, so that the step's poles are those of
// the tuned one carried over to this rate (match).
struct Pace {
    double g1 = 1.0, g2 = 1.0;            // the outer integrators', the middle one's
    double w1 = 0.0, w2 = 0.0, w3 = 1.0;  // of y1, y2 and y in the y fed back

    bool plain() const { return g1 == 1.0 && g2 == 1.0 && w1 == 0.0 && w2 == 0.0 && w3 == 1.0; }
};

// (1 - p^rho) / x for p = 1 - x / rho: 1 as x goes to 0; a pole at or below
// 0 there is 0 here.
inline double pace_gain(double x, double rho)
{
    if (x == 0.0)
        return 1.0;
    if (x >= rho)
        return 1.0 / x;
    return -std::expm1(rho * std::log1p(-x / rho)) / x;
}

// A close and cheap pace, which the holds are judged on: each integrator's
// own pole turned from p = 1 - x / rho there into p^rho here, the same
// decay per second, and y fed back taken ahead by half the difference of
// the sample periods, along its slope. At the tuned rate the loop runs about
// that far ahead of the equations, its integrators each updated from the one
// before within the sample. For a step of e, self-feed d (both as taken
// here) standing for rho.
inline Pace pace(double e, double d, double rho)
{
    Pace g;
    if (rho == 1.0)
        return g;
    g.g1 = pace_gain(e, rho);
    g.g2 = pace_gain(e - d, rho);
    const double ahead = 0.5 * (1.0 / rho - 1.0) * g.g1 * e;
    g.w2 = ahead, g.w3 = 1.0 - ahead;
    return g;
}

// The characteristic polynomial of a paced step linearised as jury's is,
// from its Jacobian in (y1, y2, y).
Cubic paced(double e, double d, double c, double k, const Pace &g)
{
    const double e1 = g.g1 * e, e2 = g.g2 * e, kk = g.g1 * k;
    const double j11 = 1.0 - e1 - kk * g.w1, j12 = -kk * g.w2, j13 = -kk * g.w3;
    const double j21 = e2 * j11, j22 = 1.0 - e2 + g.g2 * d + e2 * j12, j23 = e2 * j13 - g.g2 * c;
    const double j31 = e1 * j21, j32 = e1 * j22, j33 = 1.0 - e1 + e1 * j23;
    const double det = j11 * (j22 * j33 - j23 * j32) - j12 * (j21 * j33 - j23 * j31) + j13 * (j21 * j32 - j22 * j31);
    return {-(j11 + j22 + j33), j11 * j22 - j12 * j21 + j11 * j33 - j13 * j31 + j22 * j33 - j23 * j32, -det};
}

// Jury's conditions on the step as it is taken.
bool settles(double e, double d, double c, double k, const Pace &g)
{
    if (g.plain())
        return jury(e, d, c, k);
    const Cubic p = paced(e, d, c, k, g);
    return inside(p.a2, p.a1, p.a0);
}

// A real root z of z^3 + a2 z^2 + a1 z + a0 and the quadratic z^2 + b z + c
// of the other two. The root comes in closed form (the largest, when there
// are three), polished by Newton's rule; should that not be a number, by
// halving the interval that holds them all.
struct Split {
    double z, b, c;
};

Split split(const Cubic &p)
{
    // z = t - a2 / 3 gives t^3 + pt + qt.
    const double shift = p.a2 / 3.0, pt = p.a1 - p.a2 * shift, qt = p.a0 - shift * p.a1 + 2.0 * shift * shift * shift;
    const double h = 0.25 * qt * qt + pt * pt * pt / 27.0;
    double z;
    if (h >= 0.0) {
        const double u = -std::copysign(std::cbrt(0.5 * std::fabs(qt) + std::sqrt(h)), qt);
        z = (u == 0.0 ? 0.0 : u - pt / (3.0 * u)) - shift;
    } else {
        const double r = std::sqrt(-pt / 3.0);
        z = 2.0 * r * std::cos(std::acos(std::fmax(-1.0, std::fmin(1.0, -qt / (2.0 * r * r * r)))) / 3.0) - shift;
    }
    for (int i = 0; i < 2; i++) {
        const double slope = (3.0 * z + 2.0 * p.a2) * z + p.a1;
        if (slope != 0.0)
            z -= (((z + p.a2) * z + p.a1) * z + p.a0) / slope;
    }
    if (!std::isfinite(z)) {
        const double bound = 1.0 + std::fmax(std::fabs(p.a2), std::fmax(std::fabs(p.a1), std::fabs(p.a0)));
        double lo = -bound, hi = bound;  // the cubic is below 0 at lo, above at hi
        for (int i = 0; i < 64; i++) {
            const double m = 0.5 * (lo + hi);
            (((m + p.a2) * m + p.a1) * m + p.a0 < 0.0 ? lo : hi) = m;
        }
        z = 0.5 * (lo + hi);
    }
    const double b = p.a2 + z;
    return {z, b, p.a1 + z * b};
}

// The largest angle of the roots of the cubic.
double widest_angle(const Cubic &p)
{
    const Split s = split(p);
    if (s.z < 0.0)
        return M_PI;
    const double disc = s.b * s.b - 4.0 * s.c;
    if (disc >= 0.0)
        return -s.b - std::sqrt(disc) < 0.0 ? M_PI : 0.0;
    return std::acos(std::fmax(-1.0, std::fmin(1.0, -s.b / (2.0 * std::sqrt(s.c)))));
}

// |p(z)|^2 on the unit circle where cos w = x, from the cosines of w, 2w
// and 3w.
inline double magnitude2(const Cubic &p, double x)
{
    const double x2 = 2.0 * x * x - 1.0, x3 = x * (4.0 * x * x - 3.0);
    return p.a0 * p.a0 + p.a1 * p.a1 + p.a2 * p.a2 + 1.0 +
           2.0 * ((p.a0 * p.a1 + p.a1 * p.a2 + p.a2) * x + (p.a0 * p.a2 + p.a1) * x2 + p.a0 * x3);
}

// The poles of p carried over to a step rho as long. A complex pair is
// raised to rho, so that it rings at the same frequency and decays as fast
// per second. A real root at or below 0 has no such power: two of them are
// what a pair becomes past the top of the band, and are carried as a pair
// there (at their mean distance) to meet it; one alone is taken as 0. The
// real root beside a pair decays within a sample or so, too fast to be heard
// as such: what it gives is the tilt of the band, which at 44.1 kHz lifts a
// high resonance by up to 5 dB over what its pair alone gives at a higher
// rate. When shaped, it is made faster (down to 0) so that the resonance
// stands as far above the passband as it does in p.
Cubic carried(const Cubic &p, double rho, bool shaped)
{
    const Split s = split(p);
    const double disc = s.b * s.b - 4.0 * s.c;
    double real[3] = {s.z, 0.0, 0.0};
    int n = 1;
    double radius = 0.0, cosine = -1.0;  // of a pair and its angle
    bool pair = false;
    if (disc < 0.0) {
        radius = std::sqrt(s.c);
        cosine = std::fmax(-1.0, std::fmin(1.0, -s.b / (2.0 * radius)));
        pair = true;
    } else {
        const double root = std::sqrt(disc);
        real[n++] = 0.5 * (-s.b - root);
        real[n++] = 0.5 * (-s.b + root);
        std::sort(real, real + n);
        if (real[1] < 0.0) {  // the two lowest, nearest -1
            radius = std::sqrt(real[0] * real[1]);
            pair = true;
            real[0] = real[2];
            n = 1;
        }
    }
    for (int i = 0; i < n; i++)
        real[i] = real[i] > 0.0 ? std::pow(real[i], rho) : 0.0;
    double b, c;  // the pair, or the other two, as z^2 + b z + c
    if (pair) {
        const double r = std::pow(radius, rho), turn = rho * std::acos(cosine), across = std::cos(turn);
        b = -2.0 * r * across, c = r * r;
        if (shaped && turn > 1e-3) {
            // The height of the resonance over the passband in p, and here
            // from the pair alone; the real root x lowers it here by
            // (1 - x) / |e^(i turn) - x|, which is 1 at x = 0.
            const double dc = 1.0 + p.a2 + p.a1 + p.a0, pairDc = 1.0 + b + c;
            const double m2 = dc * dc / magnitude2(p, cosine) * magnitude2({b, c, 0.0}, across) / (pairDc * pairDc);
            if (m2 < 1.0) {  // x^2 - 2 B x + 1 = 0, the root inside
                const double big = (1.0 - m2 * across) / (1.0 - m2);
                real[0] = std::fmin(real[0], 1.0 / (big + std::sqrt(big * big - 1.0)));
            } else if (m2 >= 1.0) {  // NaN: as it was
                real[0] = 0.0;
            }
        }
    } else {
        b = -(real[1] + real[2]), c = real[1] * real[2];
    }
    const double r = real[0];
    return {b - r, c - r * b, -r * c};
}

// Whether gains of s times near's, and taps found for them, give a step of
// e, self-feed d and loop k (as taken here) whose characteristic polynomial
// at rest is want, with the taps reading y at rest, so that a steady input
// passes as in the tuned step; g is that step. With poles P1 = P3 and P2 of
// the integrators and K the loop, the polynomial is
//   (z - P1)^2 (z - P2) + K (w1 (z - P1)(z - P2) + w2 e2 z (z - P1) + w3 e2 e1 z^2),
// so that each s gives the taps one by one, and s is found from s0 (where
// the last match ended) by the secant rule, or else bracketed from 1 and
// closed in on by false position, halving the far end's weight when one
// side repeats (the Illinois rule).
bool reaches(double e, double d, double k, const Pace &near, const Cubic &want, double &s0, Pace &g)
{
    const double rest = 1.0 - d / e;  // y1 / y at rest
    const double e1 = near.g1 * e, e2 = near.g2 * e, self = near.g2 * d, kk = near.g1 * k;  // for s = 1
    auto miss = [&](double s) {
        const double p1 = 1.0 - s * e1, p2 = 1.0 - s * (e2 - self), loop = s * kk, f2 = s * e2;
        g.w1 = (want.a0 + p1 * p1 * p2) / (loop * p1 * p2);
        g.w2 = (p1 * p1 + 2.0 * p1 * p2 - loop * (p1 + p2) * g.w1 - want.a1) / (loop * f2 * p1);
        g.w3 = (want.a2 + 2.0 * p1 + p2 - loop * (g.w1 + f2 * g.w2)) / (loop * f2 * s * e1);
        return g.w1 * rest + g.w2 + g.w3 - 1.0;
    };
    constexpr double kClose = 1e-10;  // of s: the poles to a part in 10^9 and better
    double s = s0;
    bool found = false;
    {
        // The second point close by: the first step then lands all but on
        // the root when s0 was near it, and the next one confirms it.
        double a = s0, ra = miss(a), b = a * (1.0 + 1e-7), rb = miss(b);
        for (int i = 0; i < 12 && std::isfinite(rb) && ra != rb; i++) {
            const double c = b - rb * (b - a) / (rb - ra);
            a = b, ra = rb, b = c, rb = miss(b);
            if (std::fabs(b - a) <= kClose * std::fabs(b)) {
                found = true;
                break;
            }
        }
        s = b;  // the taps are those of s
    }
    if (!found || !(s > 0.25 && s < 4.0)) {
        double lo = 1.0, hi = 1.0, rlo = miss(1.0), rhi = rlo;
        for (int i = 0; i < 10 && (rlo > 0.0) == (rhi > 0.0); i++) {
            if (rlo > 0.0)
                lo = hi, rlo = rhi, hi *= 1.25, rhi = miss(hi);
            else
                hi = lo, rhi = rlo, lo /= 1.25, rlo = miss(lo);
        }
        if ((rlo > 0.0) == (rhi > 0.0))
            return false;
        s = lo;
        int side = 0;
        for (int i = 0; i < 60 && hi - lo > kClose * hi; i++) {
            s = (lo * rhi - hi * rlo) / (rhi - rlo);
            const double r = miss(s);
            if (r == 0.0)
                break;
            if ((r > 0.0) == (rlo > 0.0)) {
                lo = s, rlo = r;
                if (side < 0)
                    rhi *= 0.5;
                side = -1;
            } else {
                hi = s, rhi = r;
                if (side > 0)
                    rlo *= 0.5;
                side = 1;
            }
        }
        miss(s);
    }
    g.g1 = s * near.g1, g.g2 = s * near.g2;
    const double most = std::fmax(std::fabs(g.w1), std::fmax(std::fabs(g.w2), std::fabs(g.w3)));
    if (!(s > 0.25 && s < 4.0 && most < 2.0))  // false for NaN
        return false;
    s0 = s;
    return true;
}

// The pace whose step, linearised at rest, has the poles of the tuned one
// carried over to rho: its resonance rings and decays per second as at
// 44.1 kHz, which near the edge of the tuned step's stability is what keeps
// its level, and stands as far above the passband. For a step of e,
// self-feed d and loop k (as taken here); s starts where the last match
// ended, and is where this one does. Where the shaped poles are out of
// reach, the plain ones; where those are too, pace().
Pace match(double e, double d, double k, double rho, double &s)
{
    const Pace near = pace(e, d, rho);
    // Without the loop each integrator's own pole is paced exactly.
    if (rho == 1.0 || !(std::fabs(k) > 1e-9 * e))
        return near;
    const Cubic tuned = jury_cubic(e / rho, d / rho, 0.0, k / rho);
    Pace g;
    if (reaches(e, d, k, near, carried(tuned, rho, true), s, g) ||
        reaches(e, d, k, near, carried(tuned, rho, false), s, g))
        return g;
    return near;
}

// The last match, kept by what it was for: a setting that stays is not
// matched again, and one that moves starts from where the last one ended.
// A setting that moves from sample to sample is matched again once it has
// moved by this share, which moves the poles far less than the holds'
// margins allow.
constexpr double kRematch = 1e-4;

struct Matched {
    double e = NAN, d = NAN, k = NAN, rho = NAN;
    double s = 1.0;
    Pace pace;

    // Within share of what it was for, the last match stands.
    const Pace &get(double e1, double d1, double k1, double rho1, double share)
    {
        auto moved = [share](double now, double was) { return !(std::fabs(now - was) <= share * std::fabs(was)); };
        if (moved(e1, e) || moved(d1, d) || moved(k1, k) || rho1 != rho) {
            e = e1, d = d1, k = k1, rho = rho1;
            pace = match(e, d, k, rho, s);
        }
        return pace;
    }
};

// Below the tuned rate a sample takes several steps, which turn each root
// of one step that many times: a resonance of the tuned step above the
// Nyquist frequency here would fold back down as the cutoff rises. It is
// held short of it, by this share of the band.
constexpr double kFoldMargin = 0.9;

// e / fc of the tuned step, from the engine's reciprocal of that rate.
constexpr double kTunedPerFc = static_cast<double>(1.0f / 44100.0f) * 5.5125;

// What the settings fix while fc moves.
struct Settings {
    double q, dist, asym;
    double stepPerFc;  // e / fc
    double rho;        // of the tuned step, one step stands for
    int steps;         // in a sample
    // Where the step differs from the tuned one, that one's e / fc, and the
    // fc of its top of the band; 0 where it does not.
    double tunedPerFc, tunedTop;
};

// Whether the step of stepPerFc standing for rho, taken steps times a
// sample, is stable at fc: about rest, and about the operating points of a
// full-scale steady input.
bool stable_step(const Settings &s, double fc, double stepPerFc, double rho, int steps)
{
    const double e = fc * stepPerFc, raw = 5e-7 * s.q * fc * fc * rho;  // qf / 1000
    const double dfull = 0.1 * s.dist * rho, d = std::fmin(dfull, 1.8 * e);  // the hold on the self-feed
    const double k0 = raw / (1.0 + s.asym);
    const Pace g = pace(e, d, rho);
    // The middle integrator outgrowing its own decay drifts, which is not a
    // setting to keep.
    if (!(e + k0 > d) || !settles(e, d, 0.0, k0, g))
        return false;
    if (steps > 1) {
        const Cubic rest = g.plain() ? jury_cubic(e, d, 0.0, k0) : paced(e, d, 0.0, k0, g);
        if (!(steps * widest_angle(rest) <= kFoldMargin * M_PI))
            return false;
    }
    if (s.dist == 0.0 && s.asym == 0.0)
        return true;
    // y0 of a steady x: x = c1 y0 + c3 y0^3, the asymmetry by its slope at
    // rest, so that -x has -y0. Newton's steps from above, from the lower of
    // x / c1 and (x / c3 + 2) / 3 (above the cube root of x / c3), come down
    // on it.
    const double c1 = 1.0 + (k0 - d) / e, c3 = 8.0 * dfull / e, x = kFullScale;
    double y0 = x / c1;
    if (c3 > 0.0) {
        y0 = std::fmin(y0, (x / c3 + 2.0) / 3.0);
        for (int i = 0; i < 6; i++)
            y0 -= (c3 * y0 * y0 * y0 + c1 * y0 - x) / (3.0 * c3 * y0 * y0 + c1);
    }
    const double c = 24.0 * dfull * y0 * y0;
    if (s.asym == 0.0)
        return settles(e, d, c, raw, g);
    // The slope of y / (1 + asym exp(-3y)) on either side.
    const double up = std::exp(-3.0 * y0), down = 1.0 / up;
    const double su = 1.0 / (1.0 + s.asym * up), sd = 1.0 / (1.0 + s.asym * down);
    return settles(e, d, c, raw * (su + 3.0 * s.asym * y0 * up * su * su), g) &&
           settles(e, d, c, raw * (sd - 3.0 * s.asym * y0 * down * sd * sd), g);
}

// At another rate the step is kept only where the tuned one is too, so that
// it is held where that is: the paced step keeps its sound, not its edges.
// Past the top of the tuned band, it is judged as there.
bool stable(const Settings &s, double fc)
{
    return stable_step(s, fc, s.stepPerFc, s.rho, s.steps) &&
           (s.tunedTop == 0.0 || stable_step(s, std::fmin(fc, s.tunedTop), s.tunedPerFc, 1.0, 1));
}

// The fc of the boundary between a and b, one stable and the other not.
double boundary(const Settings &s, double a, double b)
{
    const bool at = stable(s, a);
    for (int i = 0; i < 16; i++) {  // to a part in 10^6
        const double m = std::sqrt(a * b);
        (stable(s, m) == at ? a : b) = m;
    }
    return at ? a : b;
}

// Ranges of fc kept for one set of settings: of a stable stretch, all but a
// margin at either end that meets an edge (all the way up when it reaches
// the Nyquist frequency, all the way down when it reaches the bottom).
struct Kept {
    double q = NAN, dist = NAN, asym = NAN;  // what they were found for
    int n = 0;
    double lo[kMaxRanges] = {}, hi[kMaxRanges] = {};

    bool for_settings(const Settings &s) const
    {
        return dist == s.dist && asym == s.asym && std::fabs(s.q - q) <= kSameResonance * std::fabs(q);
    }

    void find(const Settings &s, double fcLow, double fcTop)
    {
        q = s.q, dist = s.dist, asym = s.asym;
        n = 0;
        // A step of a third of the margin meets every stretch wide enough
        // to keep anything of, and every gap seen over the settings' ranges.
        const double step = std::cbrt(kMargin);
        double at = fcLow, from = 0.0;
        bool was = stable(s, at);
        while (at < fcTop && n < kMaxRanges) {
            const double next = std::fmin(at * step, fcTop);
            const bool is = stable(s, next);
            if (is != was) {
                const double edge = boundary(s, at, next);
                if (is)
                    from = edge * kMargin;
                else if (edge / kMargin >= std::fmax(from, fcLow))
                    lo[n] = from, hi[n++] = edge / kMargin;
                was = is;
            }
            at = next;
        }
        if (was && n < kMaxRanges)
            lo[n] = from, hi[n++] = INFINITY;
    }

    // The highest kept fc at or below this one; 0 when none is.
    double hold(double fc) const
    {
        double kept = 0.0;
        for (int i = 0; i < n && lo[i] <= fc; i++)
            kept = std::fmin(fc, hi[i]);
        return kept;
    }
};

// Whether fc is kept, tested at points over its margins: for a resonance that
// changes from sample to sample, where the ranges are not found afresh.
bool kept_here(const Settings &s, double fc, double fcLow, double fcTop)
{
    const double third = std::cbrt(kMargin);
    double m = 1.0 / kMargin;
    for (int j = 0; j < 7; j++, m *= third)
        if (fc * m >= fcLow && !stable(s, std::fmin(fc * m, fcTop)))
            return false;
    return true;
}

}  // namespace tb

struct Tbvcf {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *fco, *res, *dist, *asym, *iskip;
    double y, y1, y2;
    int16_t fcoAudio, resAudio;
    tb::Kept kept;
    tb::Matched matched;
    double lastF, lastRes, lastDist, lastAsym, lastUse;  // the last period's settings and the fc they took
};

int tbvcfset(QUAREL *, void *data)
{
    auto *p = static_cast<Tbvcf *>(data);
    if (*p->iskip == 0.0f)
        p->y = p->y1 = p->y2 = 0.0;
    else
        clear_unsound(p->y, p->y1, p->y2);
    p->fcoAudio = audio_bit(data, 1);
    p->resAudio = audio_bit(data, 2);
    p->kept = tb::Kept{};
    p->matched = tb::Matched{};
    p->lastF = p->lastRes = NAN;
    return 0;
}

// Where no cutoff from the bottom of the band up to the one asked is kept
// (a resonance the recurrence rings at everywhere), each sample is taken in
// as many equal sub-steps as bring the step e and the loop's turn, about
// (qf / 1000 e^2)^(1/3), within this.
constexpr double kTbStep = 0.8;
constexpr int kTbMaxSteps = 16;  // cutoffs are held at Nyquist: 5 do to resonance 2

// The recurrence's resonance and distortion terms are steps of a fixed size
// per sample, tuned at this rate, while its input term's a goes with 1/sr.
// At other rates they are scaled by this rate / sr and the output by its
// inverse, so that each has the effect per second it has here, and each
// step keeps the tuned one's pace (tb::Pace): the filter sounds the same at
// every rate. Below it, a sample is taken in as many equal steps as keep
// each within the step here.
constexpr double kTbRate = 44100.0;

// The distortion term feeds the middle integrator back on itself at
// 100 dist against its own decay a. Past about twice a (low cutoffs with
// distortion) it outgrows what the last integrator can follow and runs away
// whatever the input, so that feedback is held at this many times a.
constexpr double kTbSelfFeed = 1.8;

// With neither distortion nor asymmetry nothing bounds the loop: in those
// sub-steps, a resonance past the point where it rings by itself would grow
// without end. Its feedback is then held at this share of that point.
constexpr double kTbLoopMargin = 0.95;

int tbvcf(QUAREL *q, void *data)
{
    auto *p = static_cast<Tbvcf *>(data);
    clear_unsound(p->y, p->y1, p->y2);
    const bool fa = p->fcoAudio, ra = p->resAudio, perSample = fa || ra;
    const double dist = *p->dist, asym = *p->asym, onedsr = q->onedsr;
    const double nyquist = 0.5 * q->sr;
    const bool linear = dist == 0.0 && asym == 0.0;
    // Both exactly 1 at the tuned rate; sr is positive and finite.
    const double rate = kTbRate / q->sr, gain = q->sr / kTbRate;
    const int rateSteps = rate > 1.0 ? (rate < kTbMaxSteps ? static_cast<int>(std::ceil(rate)) : kTbMaxSteps) : 1;
    const double distR = dist * rate;
    double qq = 0, qf = 0, a = 0, dt = 0.001, self = 1.0, loud = INFINITY;
    tb::Pace pace;
    double h1 = dt, h2 = dt;  // the paced steps of the outer and middle integrators
    bool paced = false;
    int steps = 1;
    bool found = false;  // whether this period has looked for kept ranges
    auto coefs = [&](double f, double res) {
        const double rq = res / (1.0 + std::sqrt(dist));
        const double scale = 1.0 / (1.0 + rq * 0.5);
        tb::Settings s = {rq, dist, asym, onedsr * 5.5125 / rateSteps, rate / rateSteps, rateSteps, tb::kTunedPerFc, 0.0};
        if (s.rho != 1.0 || s.stepPerFc != tb::kTunedPerFc)
            s.tunedTop = std::pow(0.5 * kTbRate * 260.0 * scale, 0.58);
        const double fc = std::pow(std::fmin(f, nyquist) * 260.0 * scale, 0.58);
        double use;
        const bool same = res == p->lastRes && dist == p->lastDist && asym == p->lastAsym;
        if (!perSample && same && f == p->lastF) {
            use = p->lastUse;
        } else if (p->kept.for_settings(s)) {
            use = p->kept.hold(fc);
        } else {
            // Ranges are found where lookups will use them again: for a
            // signal, and for a control-rate resonance that has settled. One
            // still moving is tested where it is; one that moves from sample
            // to sample has them found once a period and is tested between.
            const double fcLow = std::pow(tb::kLowestHz * 260.0 * scale, 0.58);
            const double fcTop = std::pow(nyquist * 260.0 * scale, 0.58);
            if (!perSample && !same && tb::kept_here(s, fc, fcLow, fcTop)) {
                use = fc;
            } else if (!ra || !found) {
                p->kept.find(s, fcLow, fcTop);
                found = true;
                use = p->kept.hold(fc);
            } else if (tb::kept_here(s, fc, fcLow, fcTop)) {
                use = fc;
            } else {
                return;  // moving past an edge: the last setting stays
            }
        }
        if (!perSample)
            p->lastF = f, p->lastRes = res, p->lastDist = dist, p->lastAsym = asym, p->lastUse = use;
        qq = rq;
        steps = rateSteps;
        if (use > 0.0) {
            qf = qq * use * use * 0.0005 * rate;
            a = use * onedsr * 5512.5;
        } else {
            qf = qq * fc * fc * 0.0005 * rate;
            a = fc * onedsr * 5512.5;
            const double e = a * 0.001, need = (e + std::cbrt(qf * 0.001 * e * e)) / kTbStep;
            if (need > steps)
                steps = need < kTbMaxSteps ? static_cast<int>(std::ceil(need)) : kTbMaxSteps;
        }
        dt = 0.001 / steps;
        self = 100.0 * distR > kTbSelfFeed * a ? kTbSelfFeed * a / (100.0 * distR) : 1.0;
        if (use == 0.0 && linear && qf > 0.0) {
            // Roots of the loop of three steps of e: 1 - e + rho e^(i pi/3)
            // stays within the unit circle while rho is below this.
            const double es = a * dt, keep = 1.0 - es;
            const double edge = kTbLoopMargin * 0.5 * (std::sqrt(4.0 - 3.0 * keep * keep) - keep);
            if (qf * dt * es * es > edge * edge * edge)
                qf = edge * edge * edge / (es * es * dt);
        }
        // Sub-steps, taken where nothing is kept, are plain ones: they are
        // there to be stable, not to sound as the tuned step does.
        const double e = a * dt, d = 100.0 * distR * dt;
        const double share = perSample ? tb::kRematch : 0.0;
        pace = use > 0.0 ? p->matched.get(e, d * self, qf * dt / (1.0 + asym), rate / steps, share) : tb::Pace{};
        paced = !pace.plain();
        h1 = dt * pace.g1, h2 = dt * pace.g2;
        // One Euler step of the cubic overshoots once y is past the point
        // where a root of the step linearised there reaches -1; the signal
        // is taken in finer steps while it is out that far.
        loud = INFINITY;
        if (dist > 0.0) {
            const double k = qf * dt / (1.0 + asym);
            double c;
            if (!paced) {
                c = ((2.0 - e) * (2.0 - e) * (2.0 - e + d * self) - e * e * k) / (e * (2.0 - e));
            } else {
                // The polynomial at -1 is linear in the cubic's slope.
                const tb::Cubic p0 = tb::paced(e, d * self, 0.0, k, pace), p1 = tb::paced(e, d * self, 1.0, k, pace);
                const double at0 = -1.0 + p0.a2 - p0.a1 + p0.a0, at1 = -1.0 + p1.a2 - p1.a1 + p1.a0;
                c = at0 / (at0 - at1);
            }
            if (c > 0.0)
                loud = std::sqrt(c / (24.0 * d));
        }
    };
    const int n = q->ksmps;
    // A cutoff of 0 or below makes no filter (below 0 the power is no
    // number): silence, the state kept for when one returns.
    if (!fa && !(*p->fco > 0.0f)) {
        std::fill(p->out, p->out + n, 0.0f);
        return 0;
    }
    coefs(*p->fco, *p->res);
    double y = p->y, y1 = p->y1, y2 = p->y2;
    // The resonance's feedback of v, leaning with the asymmetry. Without
    // one the lean is 0, as it is for every finite exp(-3v): taken as it
    // stands, that is infinity times 0 for v below about -236.
    const bool leans = asym != 0.0;
    auto feedback = [&](double v) { return qf * v / (1.0 + (leans ? std::exp(-3.0 * v) * asym : 0.0)); };
    // One step with feedback t, of hOuter for the outer integrators and
    // hMiddle for the middle one.
    auto advance = [&](double x, double t, double hOuter, double hMiddle) {
        y1 = y1 + ((x - y1) * a - t) * hOuter;
        const double u = (y * -0.1) * 20.0;
        y2 = y2 + ((y1 - y2) * a + (u * u * u + y2 * self) * 100.0 * distR) * hMiddle;
        y = y + (y2 - y) * a * hOuter;
    };
    // The step as given, of h; and one at the tuned step's pace.
    auto step = [&](double x, double h) { advance(x, feedback(y), h, h); };
    auto paced_step = [&](double x) {
        advance(x, feedback(pace.w1 * y1 + pace.w2 * y2 + pace.w3 * y), h1, h2);
    };
    double prevF = *p->fco, prevRes = *p->res;
    for (int i = 0; i < n; i++) {
        if (perSample) {
            const double f = at(p->fco, fa, i), res = at(p->res, ra, i);
            if (!(f > 0.0)) {
                p->out[i] = 0.0f;
                continue;
            }
            if (f != prevF || res != prevRes)
                coefs(f, res);
            prevF = f, prevRes = res;
        }
        const double x = p->in[i];
        if (std::fabs(y) > loud) {
            // Counted in double: y may be far past any int, up to infinity.
            const double want = steps * (std::floor(std::fabs(y) / loud) + 2.0);
            const int m = want < kTbMaxSteps ? static_cast<int>(want) : kTbMaxSteps;
            for (int s = 0; s < m; s++)
                step(x, 0.001 / m);
        } else if (paced) {
            for (int s = 0; s < steps; s++)
                paced_step(x);
        } else {
            for (int s = 0; s < steps; s++)
                step(x, dt);
        }
        p->out[i] = static_cast<MYFLT>(y * a / 1000.0 * (1.0 + qq) * 3.2 * gain);
    }
    p->y = y;
    p->y1 = y1;
    p->y2 = y2;
    return 0;
}

// ---- mode ----

struct Mode {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *freq, *qfac, *iskip;
    double xnm1, ynm1, ynm2;
};

int modeset(QUAREL *, void *data)
{
    auto *p = static_cast<Mode *>(data);
    if (*p->iskip == 0.0f)
        p->xnm1 = p->ynm1 = p->ynm2 = 0.0;
    else
        clear_unsound(p->xnm1, p->ynm1, p->ynm2);
    return 0;
}

// The central differences of the resonator move its resonance above the
// frequency asked, to the Nyquist frequency at sr / pi (w = 1/2), where one
// pole reaches -1; past it that pole leaves the unit circle. The frequency is
// held at 0.99 sr / pi, where that pole stays within 0.98 for Q from 0.5 on
// (a high Q keeps its pair as near the circle as its damping puts it).
constexpr double kModeMinW = 0.5 / 0.99;

int mode(QUAREL *q, void *data)
{
    auto *p = static_cast<Mode *>(data);
    clear_unsound(p->xnm1, p->ynm1, p->ynm2);
    const double Q = *p->qfac, f = *p->freq;
    const double w = std::fmax(q->sr / (f * 2.0 * M_PI), kModeMinW);
    const double w2 = w * w, hh = w * 0.5;
    const double a = 1.0 / (hh / Q + w2);
    const double b1 = (1.0 - 2.0 * w2) * a, b2 = (w2 - hh / Q) * a;
    const int n = q->ksmps;
    // A frequency or quality that makes no filter (0 Hz or below, where the
    // damping turns to growth, a Q of 0) gives silence for the period and
    // leaves the state alone: fed through, it would hold NaN for the rest of
    // the note.
    if (!(f > 0.0) || !std::isfinite(a) || !std::isfinite(b1) || !std::isfinite(b2) ||
        !std::isfinite(hh)) {
        for (int i = 0; i < n; i++)
            p->out[i] = 0.0f;
        return 0;
    }
    double xnm1 = p->xnm1, ynm1 = p->ynm1, ynm2 = p->ynm2;
    for (int i = 0; i < n; i++) {
        double x = p->in[i];
        double y = a * xnm1 - b1 * ynm1 - b2 * ynm2;
        ynm2 = ynm1;
        ynm1 = y;
        xnm1 = x;
        p->out[i] = static_cast<MYFLT>(y * hh);
    }
    p->xnm1 = xnm1;
    p->ynm1 = ynm1;
    p->ynm2 = ynm2;
    return 0;
}

// ---- pareq ----

struct Pareq {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *fc, *v, *qfac, *imode, *iskip;
    double xnm1, xnm2, ynm1, ynm2;
    MYFLT prvFc, prvV, prvQ;
    double b0, b1, b2, a1, a2;
    int32_t mode;
};

int pareqset(QUAREL *, void *data)
{
    auto *p = static_cast<Pareq *>(data);
    if (*p->iskip == 0.0f) {
        p->xnm1 = p->xnm2 = p->ynm1 = p->ynm2 = 0.0;
        p->prvFc = p->prvV = p->prvQ = -1.0f;  // no design yet: the first period makes one
        double m = std::trunc(static_cast<double>(*p->imode));
        p->mode = m >= -2147483648.0 && m <= 2147483647.0 ? static_cast<int32_t>(m) : 0;
    }
    else
        clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
    return 0;
}

void pareq_design(QUAREL *q, Pareq *p)
{
    const double v = p->prvV, Q = p->prvQ;
    const double omega = band_angle(static_cast<double>(q->tpidsr) * p->prvFc);
    double b0, b1, b2, a0, a1, a2;
    if (p->mode == 1 || p->mode == 2) {
        const double s = std::sqrt(2.0 * v);
        const double T = p->mode == 1 ? std::tan(omega * 0.5) : std::tan((M_PI - omega) * 0.5);
        const double sign = p->mode == 1 ? 2.0 : -2.0;
        const double T2 = T * T;
        b0 = 1.0 + s * T + v * T2;
        b1 = sign * (v * T2 - 1.0);
        b2 = 1.0 - s * T + v * T2;
        a0 = 1.0 + T / Q + T2;
        a1 = sign * (T2 - 1.0);
        a2 = 1.0 - T / Q + T2;
    }
    else {
        const double T = std::tan(omega * 0.5), T2 = T * T;
        b0 = 1.0 + v * T / Q + T2;
        b1 = 2.0 * (T2 - 1.0);
        b2 = 1.0 - v * T / Q + T2;
        a0 = 1.0 + T / Q + T2;
        a1 = 2.0 * (T2 - 1.0);
        a2 = 1.0 - T / Q + T2;
    }
    const double r = 1.0 / a0;
    p->b0 = b0 * r;
    p->b1 = b1 * r;
    p->b2 = b2 * r;
    p->a1 = a1 * r;
    p->a2 = a2 * r;
}

int pareq(QUAREL *q, void *data)
{
    auto *p = static_cast<Pareq *>(data);
    clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
    if (*p->fc != p->prvFc || *p->v != p->prvV || *p->qfac != p->prvQ) {
        p->prvFc = *p->fc;
        p->prvV = *p->v;
        p->prvQ = *p->qfac;
        pareq_design(q, p);
    }
    const double b0 = p->b0, b1 = p->b1, b2 = p->b2, a1 = p->a1, a2 = p->a2;
    double xnm1 = p->xnm1, xnm2 = p->xnm2, ynm1 = p->ynm1, ynm2 = p->ynm2;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        double x = p->in[i];
        MYFLT y = static_cast<MYFLT>(b0 * x + b1 * xnm1 + b2 * xnm2 - a1 * ynm1 - a2 * ynm2);
        if (!std::isfinite(y)) {
            p->out[i] = 0.0f;
            continue;
        }
        xnm2 = xnm1;
        xnm1 = x;
        ynm2 = ynm1;
        ynm1 = y;
        p->out[i] = y;
    }
    p->xnm1 = xnm1;
    p->xnm2 = xnm2;
    p->ynm1 = ynm1;
    p->ynm2 = ynm2;
    return 0;
}

// ---- nestedap ----

struct Segment {
    MYFLT *begin, *end, *pos;
};

struct NestedAp {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *mode, *maxdel, *del1, *gain1, *del2, *gain2, *del3, *gain3, *istor;
    MYFLT out1, out2, out3;
    Segment seg[3];
    int32_t total;
    int32_t laidMode;  // the mode the segments were laid out for, 0 for none
    AuxChunk aux;
};

int mode_number(MYFLT m)
{
    return m == 1.0f ? 1 : m == 2.0f ? 2 : m == 3.0f ? 3 : 0;
}

// Samples of a delay in seconds, truncated; out-of-range values are -1 so
// that every split check rejects them.
int64_t delay_samples(QUAREL *q, MYFLT seconds)
{
    // In single precision like the rest of the filter: 0.01 s at 44100 Hz
    // is 441 samples, where the double product falls just short.
    double d = std::trunc(static_cast<double>(seconds * q->sr));
    return d >= 0.0 && d <= 16777216.0 ? static_cast<int64_t>(d) : -1;
}

int nestedapset(QUAREL *q, void *data)
{
    auto *p = static_cast<NestedAp *>(data);
    const int mode = mode_number(*p->mode);
    // A kept block serves as it is unless this mode's segments were never laid out.
    if (*p->istor != 0.0f && p->aux.auxp && p->laidMode == mode) {
        if (clear_unsound(static_cast<MYFLT *>(p->aux.auxp), p->aux.size / sizeof(MYFLT)))
            p->out1 = p->out2 = p->out3 = 0.0f;
        return 0;
    }
    const int64_t d1 = delay_samples(q, *p->del1), d2 = delay_samples(q, *p->del2),
                  d3 = delay_samples(q, *p->del3);
    if (d1 < 0 || d2 < 0 || d3 < 0 || d1 <= d2 + d3)
        return init_error(q, "%s", Str("illegal delay time"));
    const int64_t e = d1 - d2 - d3;
    if ((mode >= 2 && d2 <= 0) || (mode == 3 && d3 <= 0))
        return init_error(q, "%s", Str("illegal delay time"));
    const size_t bytes = static_cast<size_t>(d1) * sizeof(MYFLT);
    if (p->aux.auxp && p->total == d1) {
        if (*p->istor == 0.0f)
            std::memset(p->aux.auxp, 0, bytes);
    }
    else {
        quarelAuxAlloc(q, bytes, &p->aux);
        p->total = static_cast<int32_t>(d1);
    }
    MYFLT *block = static_cast<MYFLT *>(p->aux.auxp);
    for (Segment &s : p->seg)
        s = Segment{nullptr, nullptr, nullptr};
    switch (mode) {
    case 1:
        p->seg[0] = {block, block + d1, block};
        break;
    case 2:
        p->seg[0] = {block, block + e, block};
        p->seg[1] = {block + e, block + d1, block + e};
        break;
    case 3:
        p->seg[0] = {block, block + e, block};
        p->seg[1] = {block + e, block + e + d2, block + e};
        p->seg[2] = {block + e + d2, block + d1, block + e + d2};
        break;
    default:
        break;
    }
    p->laidMode = mode;
    p->out1 = p->out2 = p->out3 = 0.0f;
    return 0;
}

inline void advance(Segment &s)
{
    if (++s.pos >= s.end)
        s.pos = s.begin;
}

int nestedap(QUAREL *q, void *data)
{
    auto *p = static_cast<NestedAp *>(data);
    if (!p->aux.auxp)
        return perf_error(q, "%s", Str("delay: not initialised"));
    const int mode = p->laidMode;
    const MYFLT g1 = *p->gain1, g2 = *p->gain2, g3 = *p->gain3;
    MYFLT out1 = p->out1, out2 = p->out2, out3 = p->out3;
    Segment &s1 = p->seg[0], &s2 = p->seg[1], &s3 = p->seg[2];
    const int n = q->ksmps;
    switch (mode) {
    case 1:
        for (int i = 0; i < n; i++) {
            MYFLT x = p->in[i];
            out1 = *s1.pos - g1 * x;
            *s1.pos = x + g1 * out1;
            advance(s1);
            p->out[i] = out1;
        }
        break;
    case 2:
        // The inner all-pass takes what leaves the outer delay, read before
        // the outer write; fed the new value the loop is no all-pass.
        for (int i = 0; i < n; i++) {
            MYFLT x = p->in[i], u = *s1.pos;
            out2 = *s2.pos - g2 * u;
            out1 = out2 - g1 * x;
            *s1.pos = x + g1 * out1;
            *s2.pos = u + g2 * out2;
            advance(s1);
            advance(s2);
            p->out[i] = out1;
        }
        break;
    case 3:
        for (int i = 0; i < n; i++) {
            MYFLT x = p->in[i], u = *s1.pos;
            out2 = *s2.pos - g2 * u;
            out3 = *s3.pos - g3 * out2;
            out1 = out3 - g1 * x;
            *s1.pos = x + g1 * out1;
            *s2.pos = u + g2 * out2;
            *s3.pos = out2 + g3 * out3;
            advance(s1);
            advance(s2);
            advance(s3);
            p->out[i] = out1;
        }
        break;
    default:
        return 0;
    }
    // An unsound value in the delay block (a NaN input, gains past 1) comes
    // round again and again, and shows in the output when it is written or
    // read; so a period whose output is not sound clears the block. Checked on
    // the period's output, as the block may be far longer than a period.
    if (!quarel::all_sound(p->out, static_cast<size_t>(n))) {
        std::memset(p->aux.auxp, 0, p->aux.size);
        out1 = out2 = out3 = 0.0f;
    }
    p->out1 = out1;
    p->out2 = out2;
    p->out3 = out3;
    return 0;
}

// ---- vco ----

struct Vco {
    OpcodeInstanceHeader h;
    MYFLT *out, *xamp, *xcps, *wave, *pw, *sine, *maxd, *leak, *inyq, *iphs, *iskip;
    MYFLT ynm1, ynm2, leaky, nyq;
    int16_t ampAudio, cpsAudio;
    int32_t lphs;
    FunctionTable *ftp;
    AuxChunk aux;
    int32_t left;
};

constexpr uint32_t kPhaseMask = 0xFFFFFF;

// A 24-bit phase (or phase step) from a value in phase units, wrapped.
uint32_t phase_bits(double v)
{
    v = std::trunc(v);
    if (!std::isfinite(v))
        return 0;
    v = std::fmod(v, 16777216.0);
    return static_cast<uint32_t>(static_cast<int64_t>(v)) & kPhaseMask;
}

// Ring length: the maximum delay in samples, at least 1 and bounded so that
// the ring's byte size fits its chunk.
int32_t ring_length(QUAREL *q, MYFLT maxd)
{
    double d = std::trunc(static_cast<double>(maxd) * q->sr);
    if (!(d >= 1.0))
        return 1;
    return d > 16777216.0 ? -1 : static_cast<int32_t>(d);
}

int vcoset(QUAREL *q, void *data)
{
    auto *p = static_cast<Vco *>(data);
    const int32_t D = ring_length(q, *p->maxd);
    if (D < 0)
        return init_error(q, Str("vco: maximum delay %f too long"), static_cast<double>(*p->maxd));
    FunctionTable *ftp = quarelFTFind(q, p->sine);
    if (!ftp)
        return -1;
    p->ftp = ftp;
    if (*p->iphs >= 0.0f)
        p->lphs = static_cast<int32_t>(phase_bits(static_cast<double>(*p->iphs) * 0.5 * 16777216.0));
    else {
        quarelWarning(q, "%s", Str("Initial value of lphs set to zero"));
        p->lphs = 0;
    }
    p->ampAudio = audio_bit(data, 0);
    p->cpsAudio = audio_bit(data, 1);
    if (*p->iskip == 0.0f) {
        p->ynm1 = *p->wave == 1.0f ? -0.5f : 0.0f;
        p->ynm2 = 0.0f;
    }
    const size_t bytes = static_cast<size_t>(D) * sizeof(MYFLT);
    if (!p->aux.auxp || p->aux.size < bytes)
        quarelAuxAlloc(q, bytes, &p->aux);
    else if (*p->iskip == 0.0f)
        std::memset(p->aux.auxp, 0, bytes);
    p->left = 0;
    p->leaky = (*p->leak > 0.0f && *p->leak < 1.0f) ? *p->leak
               : *p->wave == 3.0f                   ? 0.995f
                                                    : 0.999f;
    p->nyq = *p->inyq;
    return 0;
}

int vco(QUAREL *q, void *data)
{
    auto *p = static_cast<Vco *>(data);
    if (!p->aux.auxp || !p->ftp)
        return perf_error(q, "%s", Str("vco: not initialised"));
    const FunctionTable *ftp = p->ftp;
    int32_t D = ring_length(q, *p->maxd);
    const int32_t ringSize = static_cast<int32_t>(p->aux.size / sizeof(MYFLT));
    if (D < 0 || D > ringSize)
        D = ringSize;
    const double wt = std::trunc(static_cast<double>(*p->wave));
    const int w = wt == 2.0 ? 2 : wt == 3.0 ? 3 : 1;
    const MYFLT sr = q->sr;
    MYFLT f = *p->xcps;
    const double nh = std::trunc(static_cast<double>(sr) * p->nyq / f);
    // Bounded so that 2N + 1 stays in range; NaN (no frequency) counts as 0.
    int32_t N = nh >= 8388607.0 ? 8388607 : nh > -2147483648.0 ? static_cast<int32_t>(nh) : 0;
    if (N <= 0) {
        q->quarelWarning(q, "knh=%x nyq=%f fqc=%f\nvco knh (%d) <= 0; taken as 1\n", N,
                         static_cast<double>(p->nyq), static_cast<double>(f), N);
        N = 1;
    }
    const uint32_t M = 2u * static_cast<uint32_t>(N) + 1u;
    const MYFLT scale = 0.5f / static_cast<MYFLT>(N);
    MYFLT amp = *p->xamp;
    uint32_t inc = phase_bits(static_cast<double>(f) * q->sicvt * 0.5);
    const MYFLT eps = w == 2 ? 0.00001f : 0.0002f;
    const MYFLT pw = *p->pw, leak = p->leaky;
    const uint32_t lobits = static_cast<uint32_t>(ftp->lobits);
    const uint32_t lenmask = static_cast<uint32_t>(ftp->lenmask);
    const MYFLT *table = ftp->data;
    MYFLT *ring = static_cast<MYFLT *>(p->aux.auxp);
    uint32_t phs = static_cast<uint32_t>(p->lphs) & kPhaseMask;
    int32_t left = p->left < 0 || p->left >= D ? 0 : p->left;
    MYFLT ynm1 = p->ynm1, ynm2 = p->ynm2;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const uint32_t idx = phs >> lobits;
        const MYFLT den = table[idx];
        MYFLT pulse;
        if (den > eps || den < -eps)
            pulse = (table[(idx * M) & lenmask] / den - 1.0f) * scale;
        else
            pulse = 1.0f;
        phs = (phs + inc) & kPhaseMask;
        if (p->ampAudio)
            amp = p->xamp[i];
        if (p->cpsAudio) {
            f = p->xcps[i];
            inc = phase_bits(static_cast<double>(f) * q->sicvt * 0.5);
        }
        if (w == 1) {
            ynm1 = ynm1 * leak + pulse;
            p->out[i] = ynm1 * 1.5f * amp;
            continue;
        }
        ring[left] = pulse;
        const MYFLT v = static_cast<MYFLT>(left) - sr * pw / f;
        double jf = std::floor(static_cast<double>(v));
        double frac = 0.0;
        if (std::isfinite(jf)) {
            frac = static_cast<double>(v) - jf;
            jf = std::fmod(jf, static_cast<double>(D));
            if (jf < 0.0)
                jf += D;
        }
        else
            jf = 0.0;
        const int32_t j = static_cast<int32_t>(jf) % D;
        const int32_t k = j + 1 == D ? 0 : j + 1;
        const MYFLT delayed = ring[j] + (ring[k] - ring[j]) * static_cast<MYFLT>(frac);
        if (++left == D)
            left = 0;
        ynm1 = (pulse - delayed) + ynm1 * leak;
        if (w == 2)
            p->out[i] = (ynm1 + pw - 0.5f) * 1.9f * amp;
        else {
            ynm2 = ynm2 * leak + ynm1;
            p->out[i] = ynm2 * amp * f / (sr * 0.42f * (pw + 0.05f - pw * pw));
        }
    }
    p->left = left;
    p->lphs = static_cast<int32_t>(phs);
    p->ynm1 = ynm1;
    p->ynm2 = ynm2;
    return 0;
}

// ---- distort1 ----

struct Distort {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *pregain, *postgain, *shape1, *shape2, *imode;
};

int distort(QUAREL *q, void *data)
{
    auto *p = static_cast<Distort *>(data);
    MYFLT pre = *p->pregain, post = *p->postgain, s1 = *p->shape1, s2 = *p->shape2;
    const MYFLT m = *p->imode;
    if (m < 0.5f) {
        pre *= 0.0002f;
        post *= 20000.0f;
        s1 *= 0.000125f;
        s2 *= 0.000125f;
    }
    else if (m < 1.5f) {
        pre *= q->dbfsToOne * 6.5536f;
        post *= q->zeroDbfs * 0.6103515625f;
        s1 *= q->dbfsToOne * 4.096f;
        s2 *= q->dbfsToOne * 4.096f;
    }
    else {
        s1 = s1 * pre;
        s2 = -pre * s2;
    }
    const MYFLT e1 = s1 + pre, e2 = s2 - pre, hh = post * 0.5f;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const MYFLT x = p->in[i];
        p->out[i] = (std::exp(x * e1) - std::exp(x * e2)) / std::cosh(x * pre) * hh;
    }
    return 0;
}

// ---- planet ----

struct Planet {
    OpcodeInstanceHeader h;
    MYFLT *outx, *outy, *outz, *mass1, *mass2, *sep, *xval, *yval, *zval, *vxval, *vyval,
        *vzval, *delta, *fric, *iskip;
    MYFLT s1z, s2z, friction, x, y, z, vx, vy, vz, ax, ay, az, hstep;
};

int planetset(QUAREL *, void *data)
{
    auto *p = static_cast<Planet *>(data);
    if (*p->iskip == 0.0f) {
        p->x = *p->xval;
        p->y = *p->yval;
        p->z = *p->zval;
        p->vx = *p->vxval;
        p->vy = *p->vyval;
        p->vz = *p->vzval;
        p->ax = p->ay = p->az = 0.0f;
        p->hstep = *p->delta;
        p->friction = 1.0f - *p->fric / 10000.0f;
    }
    return 0;
}

int planet(QUAREL *q, void *data)
{
    auto *p = static_cast<Planet *>(data);
    const MYFLT z1 = *p->sep * 0.5f, z2 = -z1, m1 = *p->mass1, m2 = *p->mass2;
    p->s1z = z1;
    p->s2z = z2;
    const MYFLT h = p->hstep, fr = p->friction;
    MYFLT x = p->x, y = p->y, z = p->z, vx = p->vx, vy = p->vy, vz = p->vz;
    MYFLT ax = p->ax, ay = p->ay, az = p->az;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        MYFLT d1 = z1 - z, r = x * x + y * y;
        MYFLT s = d1 * d1 + r + 1.0f;
        MYFLT a = m1 / s / std::sqrt(s);
        ax = -x * a;
        ay = -y * a;
        az = d1 * a;
        MYFLT d2 = z2 - z;
        s = r + d2 * d2 + 1.0f;
        a = m2 / s / std::sqrt(s);
        ax += -x * a;
        ay += -y * a;
        az += d2 * a;
        vx = vx * fr + h * ax;
        vy = vy * fr + h * ay;
        vz = vz * fr + h * az;
        x += h * vx;
        y += h * vy;
        z += h * vz;
        p->outx[i] = x;
        p->outy[i] = y;
        p->outz[i] = z;
    }
    p->x = x;
    p->y = y;
    p->z = z;
    p->vx = vx;
    p->vy = vy;
    p->vz = vz;
    p->ax = ax;
    p->ay = ay;
    p->az = az;
    return 0;
}

// ---- lorenz ----

struct Lorenz {
    OpcodeInstanceHeader h;
    MYFLT *outx, *outy, *outz, *s, *r, *b, *hstep, *ix, *iy, *iz, *isteps, *iskip;
    MYFLT x, y, z;
};

int lorenzset(QUAREL *, void *data)
{
    auto *p = static_cast<Lorenz *>(data);
    if (*p->iskip == 0.0f) {
        p->x = *p->ix;
        p->y = *p->iy;
        p->z = *p->iz;
    }
    return 0;
}

int lorenz(QUAREL *q, void *data)
{
    auto *p = static_cast<Lorenz *>(data);
    const MYFLT s = *p->s, r = *p->r, b = *p->b, h = *p->hstep;
    const double steps = std::trunc(static_cast<double>(*p->isteps));
    // Bounded so that a wild step count cannot stall the period.
    const int32_t count = steps >= 1.0 ? (steps > 1e6 ? 1000000 : static_cast<int32_t>(steps)) : 1;
    MYFLT x = p->x, y = p->y, z = p->z;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        for (int32_t j = 0; j < count; j++) {
            MYFLT xx = x + (h * s) * (y - x);
            MYFLT yy = y + h * (-x * z + r * x - y);
            MYFLT zz = z + h * (x * y - b * z);
            x = xx;
            y = yy;
            z = zz;
        }
        p->outx[i] = x;
        p->outy[i] = y;
        p->outz[i] = z;
    }
    p->x = x;
    p->y = y;
    p->z = z;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kAudioOnly;
using quarel::kInitAudio;
using quarel::kTableRead;

const OpcodeEntry biquad_rows[] = {
    row("biquad", sizeof(Biquad), kInitAudio, "a", "akkkkkko", biquadset, nullptr, biquad),
    row("biquada", sizeof(Biquad), kInitAudio, "a", "aaaaaaao", biquadset, nullptr, biquada),
    row("moogvcf", sizeof(MoogVcf), kInitAudio, "a", "axxpo", moogvcfset, nullptr, moogvcf),
    row("moogvcf2", sizeof(MoogVcf), kInitAudio, "a", "axxoo", moogvcfset, nullptr, moogvcf),
    row("rezzy", sizeof(Rezzy), kInitAudio, "a", "axxoo", rezzyset, nullptr, rezzy),
    row("bqrez", sizeof(Rezzy), kInitAudio, "a", "axxoo", rezzyset, nullptr, bqrez),
    row("distort1", sizeof(Distort), kAudioOnly | kTableRead, "a", "akkkko", nullptr, nullptr,
        distort),
    row("vco", sizeof(Vco), kInitAudio | kTableRead, "a", "xxiVppovoo", vcoset, nullptr, vco),
    row("tbvcf", sizeof(Tbvcf), kInitAudio, "a", "axxkkp", tbvcfset, nullptr, tbvcf),
    row("planet", sizeof(Planet), kInitAudio, "aaa", "kkkiiiiiiioo", planetset, nullptr, planet),
    row("pareq", sizeof(Pareq), kInitAudio, "a", "akkkoo", pareqset, nullptr, pareq),
    row("nestedap", sizeof(NestedAp), kInitAudio, "a", "aiiiiooooo", nestedapset, nullptr,
        nestedap),
    row("lorenz", sizeof(Lorenz), kInitAudio, "aaa", "kkkkiiiio", lorenzset, nullptr, lorenz),
    row("mode", sizeof(Mode), kInitAudio, "a", "akko", modeset, nullptr, mode),
};

}  // namespace

int biquad_init_(QUAREL *q)
{
    return quarel::append_rows(q, biquad_rows);
}
