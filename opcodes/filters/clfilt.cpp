// Low- and high-pass filters of 2 to 80 poles (Butterworth, Chebyshev I and
// II) as a cascade of second-order sections: analogue prototype poles mapped
// by the bilinear transform with a tangent-prewarped cutoff.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

using quarel::init_error;
using quarel::perf_error;

namespace {

constexpr int kMaxSections = 40;

struct Clfilt {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *freq, *lohi, *npol, *kind, *pbr, *sba, *iskip;
    MYFLT xnm1[kMaxSections], xnm2[kMaxSections], ynm1[kMaxSections], ynm2[kMaxSections];
    MYFLT alpha[kMaxSections], beta[kMaxSections], delta[kMaxSections];
    MYFLT b0[kMaxSections], b1[kMaxSections], b2[kMaxSections];
    MYFLT a0[kMaxSections], a1[kMaxSections], a2[kMaxSections];
    MYFLT prvfreq;
    int32_t ilohi, nsec, ikind;
};

struct Warp {
    MYFLT T, T2, C, C2;
};

// The sections are stable for cutoffs strictly between 0 and the Nyquist
// frequency: at either end the tangent or its inverse is 0 and the poles
// reach the unit circle, past them they leave it. A cutoff outside is held
// inside, so an overshoot leaves the filter at the edge of its band, closed
// or open as its type has it: at the top 1 % below Nyquist, where the poles
// are not yet so near a double pole at -1 that a change rings up to 1e5
// times the signal, at the bottom 1e-4 of the band above 0.
constexpr double kBandBottom = 1e-4, kBandTop = 0.99;

Warp warp(QUAREL *q, MYFLT freq)
{
    constexpr double lo = kBandBottom * M_PI * 0.5, hi = kBandTop * M_PI * 0.5;
    const double angle = static_cast<double>(q->pidsr) * freq;
    Warp w;
    w.T = static_cast<MYFLT>(std::tan(angle > lo ? std::fmin(angle, hi) : lo));  // NaN too
    w.T2 = w.T * w.T;
    w.C = 1.0f / w.T;
    w.C2 = w.C * w.C;
    return w;
}

// L is the cotangent for a low-pass of kinds 0 and 1 and a high-pass of
// kind 2 (whose prototype is inverted), the tangent otherwise.
bool uses_cotangent(const Clfilt *p)
{
    return (p->ilohi == 0) != (p->ikind == 2);
}

// The cutoff-dependent coefficients of every section.
void design(Clfilt *p, const Warp &w)
{
    const bool cot = uses_cotangent(p);
    const MYFLT L = cot ? w.C : w.T, L2 = cot ? w.C2 : w.T2;
    for (int j = 0; j < p->nsec; j++) {
        const MYFLT a = p->alpha[j], b = p->beta[j];
        const MYFLT P = a * a + b * b;
        p->a0[j] = (L - 2.0f * a) * L + P;
        p->a1[j] = cot ? 2.0f * (P - L2) : 2.0f * (L2 - P);
        p->a2[j] = (2.0f * a + L) * L + P;
        if (p->ikind == 2) {
            const MYFLT d = p->delta[j];
            p->b0[j] = d + L2;
            p->b1[j] = p->ilohi == 0 ? 2.0f * (L2 - d) : 2.0f * (d - L2);
            p->b2[j] = d + L2;
        }
    }
}

// The sections' states, all cleared when any of them has gone.
void clear_unsound_sections(Clfilt *p, int S)
{
    bool sound = true;
    for (int j = 0; j < S; j++)
        sound &= quarel::state_sound(p->xnm1[j]) & quarel::state_sound(p->xnm2[j]) &
                 quarel::state_sound(p->ynm1[j]) & quarel::state_sound(p->ynm2[j]);
    if (!sound)
        for (int j = 0; j < S; j++)
            p->xnm1[j] = p->xnm2[j] = p->ynm1[j] = p->ynm2[j] = 0.0f;
}

// The poles of a Chebyshev I prototype of many poles all lie close to the
// imaginary axis: each section is a sharp resonance of unit DC gain, and
// only all of them together make the flat passband, from partial products
// of up to 1e19 at one frequency and as far below 1 at another. Taken in the
// designed order, the float rounding of those products swamps the output
// (80 poles turn noise of 1 into some 1e12, 40 into some 100). The sections
// are put in the order that keeps each partial product, and what the rest
// must still make of it, nearest 1 over the passband. The prototype fixes
// that order: the cutoff only maps its frequency axis onto another.
void order_sections(Clfilt *p, int S)
{
    constexpr int kPoints = 2 * kMaxSections + 1;
    double w[kMaxSections], at[kPoints];
    int M = 0;
    for (int j = 0; j < S; j++)
        w[j] = std::hypot(static_cast<double>(p->alpha[j]), static_cast<double>(p->beta[j]));
    // The gains peak near the sections' natural frequencies: those, the
    // points between them, and the passband's ends.
    double sorted[kMaxSections];
    std::copy(w, w + S, sorted);
    std::sort(sorted, sorted + S);
    at[M++] = 0.0;
    for (int j = 0; j < S; j++) {
        at[M++] = sorted[j];
        at[M++] = j + 1 < S ? 0.5 * (sorted[j] + sorted[j + 1]) : 1.0;
    }
    // Log gains of each section at each point, and of the whole cascade.
    double gain[kMaxSections][kPoints], total[kPoints] = {}, head[kPoints] = {};
    for (int j = 0; j < S; j++) {
        const double a = p->alpha[j], P = w[j] * w[j], b = std::log(static_cast<double>(p->b0[j]));
        for (int m = 0; m < M; m++) {
            const double re = P - at[m] * at[m], im = 2.0 * a * at[m];
            gain[j][m] = b - 0.5 * std::log(re * re + im * im);
            total[m] += gain[j][m];
        }
    }
    int order[kMaxSections];
    bool used[kMaxSections] = {};
    for (int k = 0; k < S; k++) {
        int best = -1;
        double bestSpread = INFINITY;
        for (int j = 0; j < S; j++) {
            if (used[j])
                continue;
            double spread = -INFINITY;
            for (int m = 0; m < M; m++) {
                const double h = head[m] + gain[j][m];
                spread = std::max(spread, std::max(h, total[m] - h));
            }
            if (best < 0 || spread < bestSpread) {
                best = j;
                bestSpread = spread;
            }
        }
        used[best] = true;
        order[k] = best;
        for (int m = 0; m < M; m++)
            head[m] += gain[best][m];
    }
    auto permute = [&](MYFLT *v) {
        MYFLT t[kMaxSections];
        for (int k = 0; k < S; k++)
            t[k] = v[order[k]];
        std::copy(t, t + S, v);
    };
    for (MYFLT *v : {p->alpha, p->beta, p->b0, p->b1, p->b2})
        permute(v);
}

const char *elliptical(int lohi)
{
    return lohi == 0 ? Str("Lowpass Elliptical not implemented yet. Sorry!")
                     : Str("Highpass Elliptical not implemented yet. Sorry!");
}

int clfiltset(QUAREL *q, void *data)
{
    auto *p = static_cast<Clfilt *>(data);
    p->prvfreq = *p->freq;
    const Warp w = warp(q, p->prvfreq);
    const double type = std::trunc(static_cast<double>(*p->lohi));
    if (!(type == 0.0 || type == 1.0))
        return init_error(q, "%s", Str("filter type not lowpass or highpass in clfilt"));
    p->ilohi = static_cast<int32_t>(type);
    const double kind = std::trunc(static_cast<double>(*p->kind));
    if (!(kind >= 0.0 && kind <= 3.0)) {
        const int shown = kind > -2147483648.0 && kind < 2147483647.0 ? static_cast<int>(kind) : -1;
        return init_error(q, Str("filter kind, %d, out of range in clfilt"), shown);
    }
    p->ikind = static_cast<int32_t>(kind);
    const MYFLT poles = *p->npol;
    if (!(poles >= 1.0f && poles <= 80.0f))
        return init_error(q, Str("number of poles, %f, out of range in clfilt"),
                          static_cast<double>(poles));
    if (std::fmod(poles, 2.0f) == 0.0f)
        p->nsec = static_cast<int32_t>(poles * 0.5f);
    else {
        p->nsec = static_cast<int32_t>((poles + 1.0f) * 0.5f);
        quarelWarning(q, Str("odd number of poles chosen in clfilt, rounded to %d"), 2 * p->nsec);
    }
    const int S = p->nsec;
    const bool low = p->ilohi == 0;
    auto angle = [S](int j) { return ((j + 0.5) / (2.0 * S) + 0.5) * M_PI; };
    switch (p->ikind) {
    case 0:
        for (int j = 0; j < S; j++) {
            p->alpha[j] = static_cast<MYFLT>(std::cos(angle(j)));
            p->beta[j] = static_cast<MYFLT>(std::sin(angle(j)));
            p->b0[j] = 1.0f;
            p->b1[j] = low ? 2.0f : -2.0f;
            p->b2[j] = 1.0f;
        }
        break;
    case 1: {
        MYFLT r = *p->pbr;
        if (r < 0.0f) {
            r = -r;
            quarelWarning(q, Str("passband ripple must be positive in clfilt. Set to %f"),
                          static_cast<double>(r));
        }
        else if (r == 0.0f) {
            r = 1.0f;
            quarelWarning(q, Str("passband ripple must be non-zero in clfilt. Set to %f"),
                          static_cast<double>(r));
        }
        const MYFLT eps = std::sqrt(std::pow(10.0f, r / 10.0f) - 1.0f);
        const double u = std::log(std::sqrt(1.0 / (eps * eps) + 1.0) + 1.0 / eps) * (0.5 / S);
        for (int j = 0; j < S; j++) {
            const MYFLT a = static_cast<MYFLT>(std::cos(angle(j)) * std::sinh(u));
            const MYFLT b = static_cast<MYFLT>(std::sin(angle(j)) * std::cosh(u));
            p->alpha[j] = a;
            p->beta[j] = b;
            MYFLT P = a * a + b * b;
            if (j == 0)
                P /= std::sqrt(eps * eps + 1.0f);
            p->b0[j] = P;
            p->b1[j] = low ? 2.0f * P : -2.0f * P;
            p->b2[j] = P;
        }
        order_sections(p, S);
        break;
    }
    case 2: {
        MYFLT A = *p->sba;
        if (A == 1.0f)
            A = -60.0f;
        else if (A == 0.0f) {
            A = -60.0f;
            quarelWarning(q, Str("stopband attenuation must be non-zero in clfilt. Set to %f"),
                          static_cast<double>(A));
        }
        else if (A > 0.0f) {
            A = -A;
            quarelWarning(q, Str("stopband attenuation must be negative in clfilt. Set to %f"),
                          static_cast<double>(A));
        }
        const MYFLT eps = std::sqrt(1.0f / (std::pow(10.0f, -A / 10.0f) - 1.0f));
        const double u = std::log(std::sqrt(1.0 / (eps * eps) + 1.0) + 1.0 / eps) * (0.5 / S);
        for (int j = 0; j < S; j++) {
            p->alpha[j] = static_cast<MYFLT>(std::cos(angle(j)) * std::sinh(u));
            p->beta[j] = static_cast<MYFLT>(std::sin(angle(j)) * std::cosh(u));
            const double c = std::cos((j + 0.5) * M_PI / (2.0 * S));
            p->delta[j] = static_cast<MYFLT>(c * c);
        }
        break;
    }
    case 3:
        return init_error(q, "%s", elliptical(p->ilohi));
    default:
        return init_error(q, "%s", Str("code error, ikind out of range"));
    }
    design(p, w);
    if (*p->iskip == 0.0f)
        for (int j = 0; j < S; j++)
            p->xnm1[j] = p->xnm2[j] = p->ynm1[j] = p->ynm2[j] = 0.0f;
    else
        clear_unsound_sections(p, S);
    return 0;
}

int clfilt(QUAREL *q, void *data)
{
    auto *p = static_cast<Clfilt *>(data);
    if (p->ilohi != 0 && p->ilohi != 1)
        return perf_error(q, "%s", Str("code error, ihilo out of range"));
    if (p->ikind == 3)
        return perf_error(q, "%s", elliptical(p->ilohi));
    if (p->ikind < 0 || p->ikind > 2)
        return perf_error(q, "%s", Str("code error, ikind out of range"));
    if (*p->freq != p->prvfreq) {
        p->prvfreq = *p->freq;
        design(p, warp(q, p->prvfreq));
    }
    const int S = p->nsec < 0 ? 0 : p->nsec > kMaxSections ? kMaxSections : p->nsec;
    clear_unsound_sections(p, S);
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        MYFLT x = p->in[i];
        for (int j = 0; j < S; j++) {
            MYFLT y = (p->b0[j] * x + p->b1[j] * p->xnm1[j] + p->b2[j] * p->xnm2[j] -
                       p->a1[j] * p->ynm1[j] - p->a2[j] * p->ynm2[j]) /
                      p->a0[j];
            p->xnm2[j] = p->xnm1[j];
            p->xnm1[j] = x;
            p->ynm2[j] = p->ynm1[j];
            p->ynm1[j] = y;
            x = y;
        }
        p->out[i] = x;
    }
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

const OpcodeEntry clfilt_rows[] = {
    row("clfilt", sizeof(Clfilt), kInitAudio, "a", "akiioppo", clfiltset, nullptr, clfilt),
};

}  // namespace

int clfilt_init_(QUAREL *q)
{
    return quarel::append_rows(q, clfilt_rows);
}
