// Second-order Butterworth high-, low-, band-pass and band-reject filters,
// designed by the bilinear transform; one direct-form-II kernel serves all.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

// The designs are stable for frequencies strictly below the Nyquist
// frequency: at it the tangent's pole makes no coefficients, past it the
// poles leave the unit circle. A cutoff or bandwidth past 0.99 of Nyquist is
// held there, so an overshoot leaves the filter at the top of its band;
// nearer, the poles sit so close to a double pole at -1 that a change of
// settings or state rings up to 1e5 times the signal.
constexpr double kBandTop = 0.99;

inline double half_angle(QUAREL *q, MYFLT f)
{
    return std::fmin(static_cast<double>(q->pidsr) * f, kBandTop * M_PI * 0.5);
}

struct Coefs {
    double c1, c2, c3, c4, c5, w1, w2;
};

struct Butter1 {  // butterhp, butterlp
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kfreq, *istor;
    MYFLT lastFreq;
    Coefs k;
};

struct Butter2 {  // butterbp, butterbr
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kfreq, *kband, *istor;
    MYFLT lastFreq, lastBand;
    Coefs k;
};

// Adding and removing 1e-200 flushes values far below it to exact zero, so
// decays end instead of crawling through denormals.
void kernel(const MYFLT *in, MYFLT *out, int n, Coefs &k)
{
    quarel::clear_unsound(k.w1, k.w2);
    const double c1 = k.c1, c2 = k.c2, c3 = k.c3, c4 = k.c4, c5 = k.c5;
    double w1 = k.w1, w2 = k.w2;
    for (int i = 0; i < n; i++) {
        double t = static_cast<double>(in[i]) - c4 * w1 - c5 * w2;
        t = (t + 1e-200) - 1e-200;
        double y = c1 * t + c2 * w1 + c3 * w2;
        w2 = w1;
        w1 = t;
        out[i] = static_cast<MYFLT>(y);
    }
    k.w1 = w1;
    k.w2 = w2;
}

void pass_through(const MYFLT *in, MYFLT *out, int n)
{
    if (in != out)
        std::memmove(out, in, static_cast<size_t>(n) * sizeof(MYFLT));
}

void silence(MYFLT *out, int n)
{
    std::memset(out, 0, static_cast<size_t>(n) * sizeof(MYFLT));
}

int set1(QUAREL *, void *data)
{
    auto *p = static_cast<Butter1 *>(data);
    if (*p->istor == 0.0f) {
        p->k.w1 = p->k.w2 = 0.0;
        p->lastFreq = 0.0f;  // forces the first period to design
    }
    else
        quarel::clear_unsound(p->k.w1, p->k.w2);
    return 0;
}

int set2(QUAREL *, void *data)
{
    auto *p = static_cast<Butter2 *>(data);
    if (*p->istor == 0.0f) {
        p->k.w1 = p->k.w2 = 0.0;
        p->lastFreq = p->lastBand = 0.0f;
    }
    else
        quarel::clear_unsound(p->k.w1, p->k.w2);
    return 0;
}

int highpass(QUAREL *q, void *data)
{
    auto *p = static_cast<Butter1 *>(data);
    const int n = q->ksmps;
    if (*p->kfreq <= 0.0f) {
        pass_through(p->in, p->out, n);
        return 0;
    }
    if (*p->kfreq != p->lastFreq) {
        p->lastFreq = *p->kfreq;
        double c = std::tan(half_angle(q, p->lastFreq));
        Coefs &k = p->k;
        k.c1 = 1.0 / (1.0 + kSqrt2 * c + c * c);
        k.c2 = -2.0 * k.c1;
        k.c3 = k.c1;
        k.c4 = 2.0 * (c * c - 1.0) * k.c1;
        k.c5 = (1.0 - kSqrt2 * c + c * c) * k.c1;
    }
    kernel(p->in, p->out, n, p->k);
    return 0;
}

int lowpass(QUAREL *q, void *data)
{
    auto *p = static_cast<Butter1 *>(data);
    const int n = q->ksmps;
    if (*p->kfreq <= 0.0f) {
        silence(p->out, n);
        return 0;
    }
    if (*p->kfreq != p->lastFreq) {
        p->lastFreq = *p->kfreq;
        double c = 1.0 / std::tan(half_angle(q, p->lastFreq));
        Coefs &k = p->k;
        k.c1 = 1.0 / (1.0 + kSqrt2 * c + c * c);
        k.c2 = 2.0 * k.c1;
        k.c3 = k.c1;
        k.c4 = 2.0 * (1.0 - c * c) * k.c1;
        k.c5 = (1.0 - kSqrt2 * c + c * c) * k.c1;
    }
    kernel(p->in, p->out, n, p->k);
    return 0;
}

int bandpass(QUAREL *q, void *data)
{
    auto *p = static_cast<Butter2 *>(data);
    const int n = q->ksmps;
    if (*p->kband <= 0.0f) {
        silence(p->out, n);
        return 0;
    }
    if (*p->kband != p->lastBand || *p->kfreq != p->lastFreq) {
        p->lastFreq = *p->kfreq;
        p->lastBand = *p->kband;
        double c = 1.0 / std::tan(half_angle(q, p->lastBand));
        double d = 2.0 * std::cos(static_cast<double>(q->tpidsr) * p->lastFreq);
        Coefs &k = p->k;
        k.c1 = 1.0 / (1.0 + c);
        k.c2 = 0.0;
        k.c3 = -k.c1;
        k.c4 = -c * d * k.c1;
        k.c5 = (c - 1.0) * k.c1;
    }
    kernel(p->in, p->out, n, p->k);
    return 0;
}

int bandreject(QUAREL *q, void *data)
{
    auto *p = static_cast<Butter2 *>(data);
    const int n = q->ksmps;
    if (*p->kband <= 0.0f) {
        pass_through(p->in, p->out, n);
        return 0;
    }
    if (*p->kband != p->lastBand || *p->kfreq != p->lastFreq) {
        p->lastFreq = *p->kfreq;
        p->lastBand = *p->kband;
        double c = std::tan(half_angle(q, p->lastBand));
        double d = 2.0 * std::cos(static_cast<double>(q->tpidsr) * p->lastFreq);
        Coefs &k = p->k;
        k.c1 = 1.0 / (1.0 + c);
        k.c2 = -d * k.c1;
        k.c3 = k.c1;
        k.c4 = k.c2;
        k.c5 = (1.0 - c) * k.c1;
    }
    kernel(p->in, p->out, n, p->k);
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

const OpcodeEntry butter_rows[] = {
    row("butterhp", sizeof(Butter1), kInitAudio, "a", "ako", set1, nullptr, highpass),
    row("butterlp", sizeof(Butter1), kInitAudio, "a", "ako", set1, nullptr, lowpass),
    row("butterbp", sizeof(Butter2), kInitAudio, "a", "akko", set2, nullptr, bandpass),
    row("butterbr", sizeof(Butter2), kInitAudio, "a", "akko", set2, nullptr, bandreject),
    row("buthp", sizeof(Butter1), kInitAudio, "a", "ako", set1, nullptr, highpass),
    row("butlp", sizeof(Butter1), kInitAudio, "a", "ako", set1, nullptr, lowpass),
    row("butbp", sizeof(Butter2), kInitAudio, "a", "akko", set2, nullptr, bandpass),
    row("butbr", sizeof(Butter2), kInitAudio, "a", "akko", set2, nullptr, bandreject),
};

}  // namespace

int butter_init_(QUAREL *q)
{
    return quarel::append_rows(q, butter_rows);
}
