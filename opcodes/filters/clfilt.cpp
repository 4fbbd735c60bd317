// Low- and high-pass filters of 2 to 80 poles (Butterworth, Chebyshev I and
// II) as a cascade of second-order sections: analogue prototype poles mapped
// by the bilinear transform with a tangent-prewarped cutoff.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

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

Warp warp(QUAREL *q, MYFLT freq)
{
    Warp w;
    w.T = static_cast<MYFLT>(std::tan(static_cast<double>(q->pidsr) * freq));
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
