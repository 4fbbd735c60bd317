// Two-pole resonant low-pass sections: one ("lowres"), a cascade of up to
// ten with shared coefficients ("lowresx"), and a cascade whose cut-offs
// spread upward from a base value ("vlowres").
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>

using quarel::init_error;

namespace {

constexpr int kMaxSections = 10;

// A section's gain at Nyquist, its DC gain being 1, is 1 / (2b + 1 + 4k),
// which for cut-off value c and resonance r is 1 / nyquist_loss(c, r). As c
// rises the resonance peak moves up to Nyquist and the loss falls to 0,
// where a real pole reaches -1; past it the pole leaves the unit circle.
// The cut-off value is held where the gain at Nyquist of the whole cascade
// reaches its top gain, keeping the response of the last sound setting.
// One section alone is held at a gain of 2, about a fifth below that edge
// in frequency: from there on its level on noise would climb faster than a
// plain low-pass's. Sections in series multiply their resonances, so a
// cascade's level climbs that fast already far from any edge; a cascade is
// held only where its gain at Nyquist reaches 50.
constexpr double kLoneTopGain = 2.0;
constexpr double kCascadeTopGain = 50.0;

inline double top_gain(int32_t n) { return n > 1 ? kCascadeTopGain : kLoneTopGain; }

inline double nyquist_loss(double c, double r) { return 20.0 / (std::sqrt(c) * r) + 4000.0 / c - 1.0; }

// The cut-off value at which a section of resonance r has gain `gain` at
// Nyquist: with u = 1/sqrt(c), 1/gain = 4000 u^2 + (20/r) u - 1.
double cutoff_at_gain(double r, double gain)
{
    const double b = 20.0 / r, c = 1.0 + 1.0 / gain;
    const double u = 2.0 * c / (b + std::sqrt(b * b + 16000.0 * c));
    return 1.0 / (u * u);
}

// The top cut-off value of n sections sharing one cut-off value.
double top_cutoff(double r, int32_t n)
{
    return cutoff_at_gain(r, std::pow(top_gain(n), 1.0 / n));
}

// The base cut-off value at which n sections, whose cut-off values are
// ratio[j] times the base, have together their top gain at Nyquist. That
// gain rises with the base, without bound as the highest section nears its
// edge; it is found by bisection in u = 1/sqrt(base), between that edge and
// the base at which the highest section alone has its share of the gain
// (each of the others then has at most its share).
double held_base(const MYFLT *ratio, int32_t n, double r)
{
    double highest = ratio[0];
    for (int32_t j = 1; j < n; j++)
        highest = std::fmax(highest, static_cast<double>(ratio[j]));
    const double gain = top_gain(n);
    double lo = std::sqrt(highest / cutoff_at_gain(r, INFINITY));
    double hi = std::sqrt(highest / cutoff_at_gain(r, std::pow(gain, 1.0 / n)));
    for (int i = 0; i < 64 && hi - lo > 1e-15 * hi; i++) {
        const double mid = 0.5 * (lo + hi), base = 1.0 / (mid * mid);
        double loss = 1.0;
        for (int32_t j = 0; j < n; j++)
            loss *= nyquist_loss(ratio[j] * base, r);
        (loss * gain >= 1.0 ? hi : lo) = mid;
    }
    return 1.0 / (hi * hi);
}

// A cut-off value or resonance of 0 or below (or not a number) makes no
// section: the formulas divide by them or grow. Such a period is silent and
// leaves the state alone.
inline bool makes_section(double c, double r) { return c > 0.0 && r > 0.0; }

template <class T>
inline T held_cutoff(T c, T r, int32_t n)
{
    const double top = top_cutoff(r, n);
    return c > top ? static_cast<T>(top) : c;
}

inline void silence(MYFLT *out, int n)
{
    for (int i = 0; i < n; i++)
        out[i] = 0.0f;
}

struct Lowres {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kfco, *kres, *istor;
    double y1, y2, coef1, coef2, okf, okr, k;
};

struct Lowresx {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kfco, *kres, *ord, *istor;
    MYFLT ynm1[kMaxSections], ynm2[kMaxSections];
    int32_t loop;
    MYFLT coef1, coef2, okf, okr, k;
};

struct Vlowres {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kfco, *kres, *ord, *ksep;
    MYFLT ynm1[kMaxSections], ynm2[kMaxSections];
    int32_t loop;
};

int lowresset(QUAREL *, void *data)
{
    auto *p = static_cast<Lowres *>(data);
    if (*p->istor == 0.0f)
        p->y1 = p->y2 = 0.0;
    else
        quarel::clear_unsound(p->y1, p->y2);
    p->okf = p->okr = p->k = 0.0;
    return 0;
}

int lowres(QUAREL *q, void *data)
{
    auto *p = static_cast<Lowres *>(data);
    quarel::clear_unsound(p->y1, p->y2);
    const double kfco = *p->kfco, kres = *p->kres;
    if (kfco != p->okf || kres != p->okr) {
        if (makes_section(kfco, kres)) {
            const double c = held_cutoff(kfco, kres, 1);
            double b = 10.0 / (std::sqrt(c) * kres) - 1.0;
            p->k = 1000.0 / c;
            p->coef1 = 2.0 * p->k + b;
            p->coef2 = 1.0 / (b + 1.0 + p->k);
        } else {
            p->coef1 = p->coef2 = p->k = 0.0;
        }
        p->okf = kfco;
        p->okr = kres;
    }
    const int n = q->ksmps;
    if (!(p->coef2 > 0.0)) {
        silence(p->out, n);
        return 0;
    }
    const double c1 = p->coef1, c2 = p->coef2, k = p->k;
    double y1 = p->y1, y2 = p->y2;
    for (int i = 0; i < n; i++) {
        double y = (c1 * y1 - k * y2 + p->in[i]) * c2;
        y2 = y1;
        y1 = y;
        p->out[i] = static_cast<MYFLT>(y);
    }
    p->y1 = y1;
    p->y2 = y2;
    return 0;
}

// Section count: the argument truncated, 4 when not positive, above 10 an error.
bool section_count(MYFLT ord, int32_t *n)
{
    double t = std::trunc(static_cast<double>(ord));
    if (t > kMaxSections)
        return false;
    *n = t >= 1.0 ? static_cast<int32_t>(t) : 4;
    return true;
}

// Clears the sections' state when any of it has run away.
void guard_sections(MYFLT *y1, MYFLT *y2, int32_t n)
{
    const size_t len = static_cast<size_t>(n < 0 ? 0 : n > kMaxSections ? kMaxSections : n);
    if (quarel::clear_unsound(y1, size_t{len}) | quarel::clear_unsound(y2, size_t{len}))
        for (size_t j = 0; j < len; j++)
            y1[j] = y2[j] = 0.0f;
}

int lowresxset(QUAREL *q, void *data)
{
    auto *p = static_cast<Lowresx *>(data);
    if (!section_count(*p->ord, &p->loop))
        return init_error(q, "%s", Str("illegal order num. (min 1, max 10)"));
    if (*p->istor == 0.0f)
        for (int j = 0; j < p->loop; j++)
            p->ynm1[j] = p->ynm2[j] = 0.0f;
    else
        guard_sections(p->ynm1, p->ynm2, p->loop);
    p->okf = p->okr = p->k = -1.0f;  // never a live value: the first period designs
    return 0;
}

// One section over the period, from `in` into `out` (which may be the same).
inline void section(const MYFLT *in, MYFLT *out, int n, MYFLT c1, MYFLT c2, MYFLT k, MYFLT &y1,
                    MYFLT &y2)
{
    MYFLT a = y1, b = y2;
    for (int i = 0; i < n; i++) {
        MYFLT y = (c1 * a - k * b + in[i]) * c2;
        b = a;
        a = y;
        out[i] = y;
    }
    y1 = a;
    y2 = b;
}

int lowresx(QUAREL *q, void *data)
{
    auto *p = static_cast<Lowresx *>(data);
    guard_sections(p->ynm1, p->ynm2, p->loop);
    const MYFLT kfco = *p->kfco, kres = *p->kres;
    if (kfco != p->okf || kres != p->okr) {
        if (makes_section(kfco, kres)) {
            const MYFLT c = held_cutoff(kfco, kres, p->loop);
            MYFLT b = 10.0f / (std::sqrt(c) * kres) - 1.0f;
            p->k = 1000.0f / c;
            p->coef1 = 2.0f * p->k + b;
            p->coef2 = 1.0f / (b + 1.0f + p->k);
        } else {
            p->coef1 = p->coef2 = p->k = 0.0f;
        }
        p->okf = kfco;
        p->okr = kres;
    }
    const int n = q->ksmps;
    if (!(p->coef2 > 0.0f)) {
        silence(p->out, n);
        return 0;
    }
    const int32_t loop = p->loop < 0 ? 0 : p->loop > kMaxSections ? kMaxSections : p->loop;
    for (int32_t j = 0; j < loop; j++)
        section(j == 0 ? p->in : p->out, p->out, n, p->coef1, p->coef2, p->k, p->ynm1[j],
                p->ynm2[j]);
    return 0;
}

int vlowresset(QUAREL *q, void *data)
{
    auto *p = static_cast<Vlowres *>(data);
    if (!section_count(*p->ord, &p->loop))
        return init_error(q, "%s", Str("illegal order num. (min 1, max 10)"));
    for (int j = 0; j < p->loop; j++)
        p->ynm1[j] = p->ynm2[j] = 0.0f;
    return 0;
}

int vlowres(QUAREL *q, void *data)
{
    auto *p = static_cast<Vlowres *>(data);
    const int32_t loop = p->loop < 1 ? 1 : p->loop > kMaxSections ? kMaxSections : p->loop;
    guard_sections(p->ynm1, p->ynm2, loop);
    const MYFLT sep = *p->ksep / static_cast<MYFLT>(loop), kres = *p->kres;
    MYFLT base = *p->kfco;
    const int n = q->ksmps;
    MYFLT ratio[kMaxSections];
    double loss = 1.0;
    bool stable = true;
    for (int32_t j = 0; j < loop; j++) {
        ratio[j] = static_cast<MYFLT>(j) * sep + 1.0f;
        const MYFLT c = ratio[j] * base;
        if (!makes_section(c, kres)) {
            silence(p->out, n);
            return 0;
        }
        const double l = nyquist_loss(c, kres);
        stable = stable && l > 0.0;
        loss *= l;
    }
    if (!stable || loss * top_gain(loop) < 1.0)
        base = static_cast<MYFLT>(held_base(ratio, loop, kres));
    MYFLT c1[kMaxSections], c2[kMaxSections], k[kMaxSections];
    for (int32_t j = 0; j < loop; j++) {
        const MYFLT c = ratio[j] * base;
        MYFLT root = static_cast<MYFLT>(std::sqrt(static_cast<double>(c)));
        MYFLT b = 10.0f / (root * kres) - 1.0f;
        k[j] = 1000.0f / c;
        c1[j] = 2.0f * k[j] + b;
        c2[j] = 1.0f / (b + 1.0f + k[j]);
        if (!(c2[j] > 0.0f)) {
            silence(p->out, n);
            return 0;
        }
    }
    for (int32_t j = 0; j < loop; j++)
        section(j == 0 ? p->in : p->out, p->out, n, c1[j], c2[j], k[j], p->ynm1[j], p->ynm2[j]);
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

const OpcodeEntry lowpassr_rows[] = {
    row("lowres", sizeof(Lowres), kInitAudio, "a", "akko", lowresset, nullptr, lowres),
    row("lowresx", sizeof(Lowresx), kInitAudio, "a", "akkoo", lowresxset, nullptr, lowresx),
    row("vlowres", sizeof(Vlowres), kInitAudio, "a", "akkik", vlowresset, nullptr, vlowres),
};

}  // namespace

int lowpassr_init_(QUAREL *q)
{
    return quarel::append_rows(q, lowpassr_rows);
}
