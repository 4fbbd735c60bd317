// A four-stage transistor-ladder low-pass with tanh in every stage, twice
// oversampled; an oversampled state-variable filter with four outputs; and a
// formant filter made of two resonators with different decays.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/svf_pole.h"
#include "opcodes/common/support.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

struct Moogladder {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *freq, *res, *istor;
    double delay[6];
    double tanhstg[3];
};

void guard_ladder(Moogladder *p)
{
    if (quarel::clear_unsound(p->delay, size_t{6}) | quarel::clear_unsound(p->tanhstg, size_t{3})) {
        for (double &d : p->delay)
            d = 0.0;
        for (double &t : p->tanhstg)
            t = 0.0;
    }
}

int moogladderset(QUAREL *, void *data)
{
    auto *p = static_cast<Moogladder *>(data);
    if (*p->istor == 0.0f) {
        for (double &d : p->delay)
            d = 0.0;
        for (double &t : p->tanhstg)
            t = 0.0;
    } else {
        guard_ladder(p);
    }
    return 0;
}

int moogladder(QUAREL *q, void *data)
{
    auto *p = static_cast<Moogladder *>(data);
    guard_ladder(p);
    constexpr double T = 0.000025;  // scales the signal into tanh's working range
    constexpr double twoPi = 6.283185307179586;
    double r = *p->res;
    if (r < 0.0)
        r = 0.0;
    // A negative cut-off acts as its size: below 0 every stage feeds itself
    // back and climbs without end (tanh bounds only each step).
    const double fc = std::fabs(static_cast<double>(*p->freq)) / q->sr;
    const double f = fc / 2.0, fc2 = fc * fc, fc3 = fc2 * fc;
    const double fcr = 1.873 * fc3 + 0.4955 * fc2 - 0.649 * fc + 0.9988;
    const double acr = -3.9364 * fc2 + 1.8409 * fc + 0.9968;
    const double tune = (1.0 - std::exp(-(twoPi * f * fcr))) / T;
    const double res4 = 4.0 * r * acr;
    double *delay = p->delay, *tanhstg = p->tanhstg;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const double x = p->in[i];
        for (int pass = 0; pass < 2; pass++) {
            double u = x - res4 * delay[5];
            double stg = delay[0] + tune * (std::tanh(u * T) - tanhstg[0]);
            delay[0] = stg;
            for (int k = 1; k < 4; k++) {
                double t = std::tanh(stg * T);
                tanhstg[k - 1] = t;
                double s = k != 3 ? tanhstg[k] : std::tanh(delay[k] * T);
                stg = delay[k] + tune * (t - s);
                delay[k] = stg;
            }
            delay[5] = (stg + delay[4]) * 0.5;
            delay[4] = stg;
        }
        p->out[i] = static_cast<MYFLT>(delay[5]);
    }
    return 0;
}

struct Statevar {
    OpcodeInstanceHeader h;
    MYFLT *outhp, *outlp, *outbp, *outbr, *in, *freq, *res, *osamp, *istor;
    double bpd, lpd, lp;
    int32_t ostimes;
};

int statevarset(QUAREL *, void *data)
{
    auto *p = static_cast<Statevar *>(data);
    if (*p->istor == 0.0f)
        p->bpd = p->lpd = p->lp = 0.0;
    else
        quarel::clear_unsound(p->bpd, p->lpd, p->lp);
    double m = std::trunc(static_cast<double>(*p->osamp));
    // Bounded so that a wild factor cannot stall the period.
    p->ostimes = m > 0.0 ? (m > 1024.0 ? 1024 : static_cast<int32_t>(m)) : 3;
    return 0;
}

// 1/Q, but no less than a floor that keeps the loop from ringing on. A Q of
// 0 acts as the least above it: an infinite 1/Q would fill the loop with NaN.
double statevar_damping(double Q, double f, int32_t m)
{
    const double q = 1.0 / (Q == 0.0 ? std::numeric_limits<float>::denorm_min() : Q);
    const double lim = ((2.0 - f) / 2.0) * 0.1 / m;
    return lim > q ? lim : q;
}

int statevar(QUAREL *q, void *data)
{
    auto *p = static_cast<Statevar *>(data);
    quarel::clear_unsound(p->bpd, p->lpd, p->lp);
    const int32_t m = p->ostimes < 1 ? 1 : p->ostimes;
    // A negative frequency acts as its size: f below 0 would grow the loop.
    double f = 2.0 * std::fabs(std::sin(static_cast<double>(*p->freq) * q->pidsr / m));
    const double Q = *p->res;
    double qq = statevar_damping(Q, f, m);
    // Near the top of the band the cut-off is held at the highest one that
    // does not shriek (see svf_pole.h), with that cut-off's damping.
    if (const double fmax = quarel::svf_f_limit(qq); f > fmax) {
        f = fmax;
        qq = statevar_damping(Q, f, m);
    }
    double bpd = p->bpd, lpd = p->lpd, lp = p->lp;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const double x = p->in[i];
        double hp = 0, bp = 0, br = 0;
        // The low-pass moves first and the high-pass takes the new value:
        // with the previous one instead, the loop grows once f exceeds 1/Q.
        for (int32_t j = 0; j < m; j++) {
            lp = bpd * f + lpd;
            hp = x - qq * bpd - lp;
            bp = hp * f + bpd;
            br = lp + hp;
            bpd = bp;
            lpd = lp;
        }
        p->outhp[i] = static_cast<MYFLT>(hp);
        p->outlp[i] = static_cast<MYFLT>(lp);
        p->outbp[i] = static_cast<MYFLT>(bp);
        p->outbr[i] = static_cast<MYFLT>(br);
    }
    p->bpd = bpd;
    p->lpd = lpd;
    p->lp = lp;
    return 0;
}

struct Fofilter {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *freq, *ris, *dec, *istor;
    double delay[4];
};

int fofilterset(QUAREL *, void *data)
{
    auto *p = static_cast<Fofilter *>(data);
    if (*p->istor == 0.0f)
        for (double &d : p->delay)
            d = 0.0;
    else
        quarel::clear_unsound(p->delay, size_t{4});
    return 0;
}

int fofilter(QUAREL *q, void *data)
{
    auto *p = static_cast<Fofilter *>(data);
    quarel::clear_unsound(p->delay, size_t{4});
    const double sr = q->sr;
    const double a = static_cast<double>(*p->freq) * q->tpidsr;
    const double s = std::sin(a) - 3.0;
    const double rd = std::pow(10.0, s / (sr * *p->dec));
    const double ra = std::pow(10.0, s / (sr * *p->ris));
    const double cd = 2.0 * rd * std::cos(a), ca = 2.0 * ra * std::cos(a);
    const double rd2 = rd * rd, ra2 = ra * ra;
    double w1a = p->delay[0], w1b = p->delay[1], w2a = p->delay[2], w2b = p->delay[3];
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const double x = p->in[i];
        double w1 = x + cd * w1a - rd2 * w1b;
        double y1 = w1 - w1b;
        w1b = w1a;
        w1a = w1;
        double w2 = x + ca * w2a - ra2 * w2b;
        double y2 = w2 - w2b;
        w2b = w2a;
        w2a = w2;
        p->out[i] = static_cast<MYFLT>(y1 - y2);
    }
    p->delay[0] = w1a;
    p->delay[1] = w1b;
    p->delay[2] = w2a;
    p->delay[3] = w2b;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

const OpcodeEntry newfils_rows[] = {
    row("moogladder", sizeof(Moogladder), kInitAudio, "a", "akkp", moogladderset, nullptr,
        moogladder),
    row("statevar", sizeof(Statevar), kInitAudio, "aaaa", "akkop", statevarset, nullptr, statevar),
    row("fofilter", sizeof(Fofilter), kInitAudio, "a", "akkkp", fofilterset, nullptr, fofilter),
};

}  // namespace

int newfils_init_(QUAREL *q)
{
    return quarel::append_rows(q, newfils_rows);
}
