// Small filters of one module: a state-variable filter, the Hilbert
// transformer (two all-pass cascades 90 degrees apart), two-pole resonators
// with zeros at +-r and +-1, a resonant two-pole low-pass, and two phasers.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/svf_pole.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>

using quarel::init_error;

namespace {

// ---- svfilter ----

struct Svf {
    OpcodeInstanceHeader h;
    MYFLT *low, *high, *band, *in, *kfco, *kq, *iscl;
    // Band-pass and low-pass outputs of the last sample, the loop's whole memory between periods.
    MYFLT b, l;
};

// No skip argument here, unlike the resonators and lowpass2 below: every init starts the loop from
// rest.
int svfset(QUAREL *, void *data)
{
    auto *p = static_cast<Svf *>(data);
    p->b = p->l = 0.0f;
    return 0;
}

int svfilter(QUAREL *q, void *data)
{
    auto *p = static_cast<Svf *>(data);
    // Checked once a period, not per sample, so a NaN arriving with the input lasts until the next
    // call at most, instead of circulating in the loop for good.
    quarel::clear_unsound(p->b, p->l);
    // A negative cut-off acts as its size: f below 0 would grow the loop.
    MYFLT f = 2.0f * std::fabs(static_cast<MYFLT>(std::sin(static_cast<double>(*p->kfco) * q->pidsr)));
    MYFLT Q = *p->kq;
    // Zero, tiny and negative values all become a Q of 1, which keeps the division below finite
    // and the damping positive.
    if (Q < 0.000001f)
        Q = 1.0f;
    const MYFLT qq = 1.0f / Q;
    // At the cut-off low and high cancel, leaving band equal to the scaled input times Q. Scaling
    // by 1/Q therefore brings that peak back to about 1; with a Q of 10 the input enters at a
    // tenth.
    const MYFLT scale = *p->iscl == 0.0f ? 1.0f : qq;
    // Near the top of the band the cut-off is held at the highest one that
    // does not shriek (see svf_pole.h).
    const MYFLT fmax = static_cast<MYFLT>(quarel::svf_f_limit(qq));
    if (f > fmax)
        f = fmax;
    MYFLT b = p->b, l = p->l;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const MYFLT x = p->in[i];
        // The order matters: low uses the old band, high the new low, band the new high. From rest
        // with f = 0.1, qq = 1 and a constant input of 1, the first sample gives low 0, high 1,
        // band 0.1; the second gives low 0.01, high 0.89, band 0.189.
        MYFLT low = f * b + l;
        MYFLT high = x * scale - low - qq * b;
        MYFLT band = f * high + b;
        b = band;
        l = low;
        p->low[i] = low;
        p->high[i] = high;
        p->band[i] = band;
    }
    p->b = b;
    p->l = l;
    return 0;
}

// ---- hilbert ----

constexpr int kHilbertSections = 12;

struct Hilbert {
    OpcodeInstanceHeader h;
    MYFLT *out1, *out2, *in;
    // Each section remembers its last input and last output; the coefficients are fixed at init
    // and only read afterwards.
    MYFLT xnm1[kHilbertSections], ynm1[kHilbertSections], coef[kHilbertSections];
};

int hilbertset(QUAREL *q, void *data)
{
    // Poles of the two cascades: the first six, then the second six.
    static constexpr double poles[kHilbertSections] = {
        0.3609, 2.7412, 11.1573, 44.7581, 179.6242, 798.4578,
        1.2524, 5.5671, 22.3423, 89.6271, 364.7914, 2770.1114};
    auto *p = static_cast<Hilbert *>(data);
    for (int j = 0; j < kHilbertSections; j++) {
        // The table value times 15 is the section's corner in Hz. The steps below reduce to a = pi
        // * corner / sr and a coefficient of -(1 - a) / (1 + a). At 44100 Hz the first section has
        // a corner of 5.41 Hz, a = 0.000386 and a coefficient of about -0.99923. The last, at
        // 41552 Hz, has a = 2.96 and about +0.495. Since a is above 0, the coefficient stays
        // within -1 and 1 and the section is stable, even with a corner above half the sample
        // rate.
        double pole = poles[j] * 15.0;
        double rc = 1.0 / (pole * 6.283185307179586);
        double a = 1.0 / rc;
        a = a * 0.5 * q->onedsr;
        double beta = (1.0 - a) / (1.0 + a);
        p->coef[j] = static_cast<MYFLT>(-beta);
        p->xnm1[j] = p->ynm1[j] = 0.0f;
    }
    return 0;
}

// Feeds the same input through two independent chains of six first-order all-passes. Each section
// has a gain of 1 at every frequency, so the two outputs differ from the input and from each other
// in phase only.
int hilbert(QUAREL *q, void *data)
{
    auto *p = static_cast<Hilbert *>(data);
    // One bad value resets all the sections, as it may already have moved down its chain, and
    // clearing one chain alone would upset the phase relation between the two.
    if (quarel::clear_unsound(p->xnm1, size_t{kHilbertSections}) |
        quarel::clear_unsound(p->ynm1, size_t{kHilbertSections}))
        for (int j = 0; j < kHilbertSections; j++)
            p->xnm1[j] = p->ynm1[j] = 0.0f;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const MYFLT in = p->in[i];
        MYFLT v = in;
        for (int j = 0; j < 6; j++) {
            MYFLT w = p->coef[j] * (v - p->ynm1[j]) + p->xnm1[j];
            // Both memories are replaced only after w is made from their old values; v then
            // carries the result into the next section.
            p->xnm1[j] = v;
            p->ynm1[j] = w;
            v = w;
        }
        MYFLT u = in;
        for (int j = 6; j < kHilbertSections; j++) {
            MYFLT w = p->coef[j] * (u - p->ynm1[j]) + p->xnm1[j];
            p->xnm1[j] = u;
            p->ynm1[j] = w;
            u = w;
        }
        // The outputs are crossed: the first comes from the second six sections, the second from
        // the first six.
        p->out1[i] = u;
        p->out2[i] = v;
    }
    return 0;
}

// ---- resonr, resonz ----

struct Resonz {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kcf, *kbw, *iscl, *istor;
    double xnm1, xnm2, ynm1, ynm2;
    // 0 leaves the input unscaled, 1 scales for peak gain, 2 for noise power; resonr and resonz
    // each derive their own factor from it.
    int32_t scaletype;
};

int resonzset(QUAREL *q, void *data)
{
    auto *p = static_cast<Resonz *>(data);
    // Truncation comes first, so 1.9 counts as 1 and -0.5 as 0. A NaN equals none of the three and
    // is refused, and a refusal leaves the old state and scale type untouched.
    const double m = std::trunc(static_cast<double>(*p->iscl));
    if (!(m == 0.0 || m == 1.0 || m == 2.0))
        return init_error(q, Str("illegal reson iscl value, %f"), static_cast<double>(*p->iscl));
    p->scaletype = static_cast<int32_t>(m);
    if (*p->istor == 0.0f)
        p->xnm1 = p->xnm2 = p->ynm1 = p->ynm2 = 0.0;
    else
        quarel::clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
    return 0;
}

// Runs y = (x - zero * x2) * scale + c1 * y1 - c2 * y2 over the period.
void two_pole(QUAREL *q, Resonz *p, double zero, double scale, double c1, double c2)
{
    quarel::clear_unsound(p->xnm1, p->xnm2, p->ynm1, p->ynm2);
    double xnm1 = p->xnm1, xnm2 = p->xnm2, ynm1 = p->ynm1, ynm2 = p->ynm2;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        const double x = p->in[i];
        // The input two samples back, times zero, places zeros at plus and minus the square root
        // of that factor: +-1 for resonz, which blocks DC and the top of the band, and +-sqrt(r)
        // for resonr.
        double y = (x - zero * xnm2) * scale + c1 * ynm1 - c2 * ynm2;
        // The older value is shifted before the newer one is overwritten; swapped, both would hold
        // the same sample.
        ynm2 = ynm1;
        ynm1 = y;
        xnm2 = xnm1;
        xnm1 = x;
        p->out[i] = static_cast<MYFLT>(y);
    }
    p->xnm1 = xnm1;
    p->xnm2 = xnm2;
    p->ynm1 = ynm1;
    p->ynm2 = ynm2;
}

int resonr(QUAREL *q, void *data)
{
    auto *p = static_cast<Resonz *>(data);
    // Pole radius from the bandwidth: 100 Hz at 44100 Hz gives r = 0.9929, so c2 = 0.9859 and the
    // scale is 0.0071 for type 1 or 0.084 for type 2.
    const double r = std::exp(static_cast<double>(*p->kbw) * q->mpidsr);
    const double c1 = 2.0 * r * std::cos(static_cast<double>(*p->kcf) * q->tpidsr);
    const double c2 = r * r;
    const double scale = p->scaletype == 1 ? 1.0 - r : p->scaletype == 2 ? std::sqrt(1.0 - r) : 1.0;
    two_pole(q, p, r, scale, c1, c2);
    return 0;
}

int resonz(QUAREL *q, void *data)
{
    auto *p = static_cast<Resonz *>(data);
    const double r = std::exp(-(static_cast<double>(*p->kbw) * q->pidsr));
    const double c1 = 2.0 * r * std::cos(static_cast<double>(*p->kcf) * q->tpidsr);
    const double c2 = r * r;
    // With zeros at +-1, (1 - r * r) / 2 makes the gain at the peak 1, and its square root makes
    // the noise power gain 1. A bandwidth of 100 Hz at 44100 Hz gives 0.00707.
    const double half = (1.0 - c2) * 0.5;
    const double scale = p->scaletype == 1 ? half : p->scaletype == 2 ? std::sqrt(half) : 1.0;
    two_pole(q, p, 1.0, scale, c1, c2);
    return 0;
}

// ---- lowpass2 ----

struct Lowpass2 {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kfc, *kq, *istor;
    // Only past outputs are kept: the filter has no zeros, so it needs no input history.
    double ynm1, ynm2;
};

int lowpass2set(QUAREL *, void *data)
{
    auto *p = static_cast<Lowpass2 *>(data);
    if (*p->istor == 0.0f)
        p->ynm1 = p->ynm2 = 0.0;
    else
        quarel::clear_unsound(p->ynm1, p->ynm2);
    return 0;
}

int lowpass2(QUAREL *q, void *data)
{
    auto *p = static_cast<Lowpass2 *>(data);
    quarel::clear_unsound(p->ynm1, p->ynm2);
    // The pole radius exp(e): a negative cut-off or Q acts as its size,
    // which keeps the radius below 1.
    const double e = -std::fabs(static_cast<double>(q->mpidsr) * *p->kfc / *p->kq);
    const double c1 = std::exp(e) * 2.0 * std::cos(static_cast<double>(*p->kfc) * q->tpidsr);
    const double c2 = std::exp(2.0 * e);
    // Makes the gain at DC 1: a constant input settles where y * (1 - c1 + c2) = x * g. For 1000
    // Hz and a Q of 5 at 44100 Hz, c1 = 1.9517, c2 = 0.9719 and g = 0.0202.
    const double g = 1.0 - c1 + c2;
    double y1 = p->ynm1, y2 = p->ynm2;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        double y = c1 * y1 - c2 * y2 + p->in[i] * g;
        y2 = y1;
        y1 = y;
        p->out[i] = static_cast<MYFLT>(y);
    }
    p->ynm1 = y1;
    p->ynm2 = y2;
    return 0;
}

// ---- phaser1, phaser2 ----

// Largest section count: keeps a section array's byte size inside its chunk.
constexpr double kMaxPhaserSections = 16777216.0;

// Section count: the argument truncated, a negative count taken as 0.
bool phaser_sections(MYFLT arg, int32_t *n)
{
    // 2.9 gives 2 and -3 gives 0; a NaN fails both comparisons and also gives 0. On false the
    // count is not written, so callers must return before using it.
    double t = std::trunc(static_cast<double>(arg));
    if (t > kMaxPhaserSections)
        return false;
    *n = t > 0.0 ? static_cast<int32_t>(t) : 0;
    return true;
}

// Clears the sections and the feedback memory when any has run away.
void guard_phaser(MYFLT *a, MYFLT *b, int32_t n, MYFLT &memory)
{
    // With no arrays or no sections only the feedback memory is checked, and the null pointers are
    // never indexed.
    const size_t len = a && b && n > 0 ? static_cast<size_t>(n) : 0;
    if (quarel::clear_unsound(a, size_t{len}) | quarel::clear_unsound(b, size_t{len}) |
        quarel::clear_unsound(memory)) {
        // Sections feed one another and the last feeds the first through memory, so they are all
        // reset together.
        for (size_t j = 0; j < len; j++)
            a[j] = b[j] = 0.0f;
        memory = 0.0f;
    }
}

// Both section arrays, n floats each, zero-filled.
void phaser_memory(QUAREL *q, int32_t n, AuxChunk &a, AuxChunk &b)
{
    // With no sections the chunks stay as they were, possibly still holding an earlier note's
    // memory.
    if (n <= 0)
        return;
    const size_t bytes = static_cast<size_t>(n) * sizeof(MYFLT);
    quarelAuxAlloc(q, bytes, &a);
    quarelAuxAlloc(q, bytes, &b);
}

struct Phaser1 {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *xcps, *iorder, *kfeedback, *istor;
    int32_t loop;
    // These point into auxx and auxy, which own the storage, and must be set again after each
    // allocation.
    MYFLT *xnm1, *ynm1;
    MYFLT feedback;
    AuxChunk auxx, auxy;
};

int phaser1set(QUAREL *q, void *data)
{
    auto *p = static_cast<Phaser1 *>(data);
    int32_t n;
    if (!phaser_sections(*p->iorder, &n))
        return init_error(q, Str("phaser1: too many sections (%f)"), static_cast<double>(*p->iorder));
    const size_t bytes = static_cast<size_t>(n) * sizeof(MYFLT);
    // The old state is kept only if both chunks hold at least n sections. After a note with 8
    // sections, one asking for 6 carries on with the first 6, while one asking for 12 starts from
    // rest.
    const bool kept = *p->istor != 0.0f && p->auxx.auxp && p->auxy.auxp &&
                      p->auxx.size >= bytes && p->auxy.size >= bytes;
    if (!kept) {
        phaser_memory(q, n, p->auxx, p->auxy);
        p->xnm1 = static_cast<MYFLT *>(p->auxx.auxp);
        p->ynm1 = static_cast<MYFLT *>(p->auxy.auxp);
        p->feedback = 0.0f;  // a note that starts from rest starts without the old output
    }
    p->loop = n;
    if (kept)
        guard_phaser(p->xnm1, p->ynm1, n, p->feedback);
    return 0;
}

// Runs the input plus the fed-back last output through a chain of equal first-order all-passes.
// Only the chain's output is written, so notches appear when the caller mixes it with the dry
// input.
int phaser1(QUAREL *q, void *data)
{
    auto *p = static_cast<Phaser1 *>(data);
    guard_phaser(p->xnm1, p->ynm1, p->loop, p->feedback);
    const MYFLT w = q->pidsr * std::fabs(*p->xcps);
    // For 1000 Hz at 44100 Hz, w = 0.0712 and c = 0.867. A w above 0 keeps c within -1 and 1.
    const MYFLT c = (1.0f - w) / (1.0f + w);
    const MYFLT fb = *p->kfeedback;
    // With no sections the inner loop is skipped and y stays 0, so the output is silence rather
    // than the input.
    const int32_t loop = p->xnm1 && p->ynm1 ? p->loop : 0;
    MYFLT *xnm1 = p->xnm1, *ynm1 = p->ynm1;
    MYFLT memory = p->feedback;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        MYFLT v = p->in[i] + memory * fb, y = 0.0f;
        for (int32_t j = 0; j < loop; j++) {
            // This all-pass has a gain of -1 at DC and +1 at half the sample rate, so an odd
            // number of sections inverts the lows.
            y = (ynm1[j] + v) * c - xnm1[j];
            xnm1[j] = v;
            ynm1[j] = y;
            v = y;
        }
        memory = y;
        p->out[i] = y;
    }
    p->feedback = memory;
    return 0;
}

struct Phaser2 {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kbf, *kq, *korder, *kmode, *ksep, *kfeedback;
    int32_t loop, modetype;
    MYFLT *nm1, *nm2;
    MYFLT feedback;
    AuxChunk aux1, aux2;
};

// Mode and section count are read here only; changing them during a note has no effect. Mode 0 is
// accepted and behaves as 2, since the audio routine tests for 1 alone.
int phaser2set(QUAREL *q, void *data)
{
    auto *p = static_cast<Phaser2 *>(data);
    const double m = std::trunc(static_cast<double>(*p->kmode));
    if (!(m == 0.0 || m == 1.0 || m == 2.0))
        return init_error(q, "%s", Str("Phaser mode must be either 1 or 2"));
    p->modetype = static_cast<int32_t>(m);
    int32_t n;
    if (!phaser_sections(*p->korder, &n))
        return init_error(q, Str("phaser2: too many sections (%f)"), static_cast<double>(*p->korder));
    p->loop = n;
    phaser_memory(q, n, p->aux1, p->aux2);
    // Null when there are no sections, because the chunks may still hold an earlier note's arrays.
    p->nm1 = n > 0 ? static_cast<MYFLT *>(p->aux1.auxp) : nullptr;
    p->nm2 = n > 0 ? static_cast<MYFLT *>(p->aux2.auxp) : nullptr;
    quarel::clear_unsound(p->feedback);  // the one state a new note keeps
    return 0;
}

int phaser2(QUAREL *q, void *data)
{
    auto *p = static_cast<Phaser2 *>(data);
    guard_phaser(p->nm1, p->nm2, p->loop, p->feedback);
    MYFLT base = *p->kbf, sep = *p->ksep;
    if (base <= 0.0f)
        base = -base;
    if (sep <= 0.0f)
        sep = -sep;
    const MYFLT Q = *p->kq, fb = *p->kfeedback;
    const MYFLT pidsr = q->pidsr, tpidsr = q->tpidsr;
    const bool linear = p->modetype == 1;
    const int32_t loop = p->nm1 && p->nm2 ? p->loop : 0;
    MYFLT *w1 = p->nm1, *w2 = p->nm2;
    MYFLT memory = p->feedback;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        // m has to restart at 1 for each sample, as it gathers powers of sep along the chain.
        MYFLT m = 1.0f, v = p->in[i] + memory * fb, y = 0.0f;
        for (int32_t j = 0; j < loop; j++) {
            MYFLT F;
            // With base 500 and sep 2, linear mode places the sections at 500, 1500 and 2500 Hz;
            // the other branch places them at 500, 1000 and 2000 Hz.
            if (linear)
                F = base + base * sep * static_cast<MYFLT>(j);
            else {
                F = base * m;
                m *= sep;
            }
            MYFLT r = std::exp(-(pidsr * F / Q));
            MYFLT b1 = r * -2.0f * std::cos(tpidsr * F);
            MYFLT b2 = r * r;
            // Second-order all-pass with two memories: the output line uses the feedback
            // coefficients in reverse order, which holds the gain at 1 while the phase turns
            // around F, more sharply as Q rises.
            MYFLT w = v - b1 * w1[j] - b2 * w2[j];
            y = b2 * w + b1 * w1[j] + w2[j];
            w2[j] = w1[j];
            w1[j] = w;
            v = y;
        }
        memory = y;
        p->out[i] = y;
    }
    p->feedback = memory;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

// The type strings list outputs, then inputs, one letter for each pointer after the struct's
// header and in the same order, so a field moved in a struct needs its letter moved too. resonr
// and resonz share a struct and an init routine and differ only in their audio routine.
const OpcodeEntry svfilt_rows[] = {
    row("svfilter", sizeof(Svf), kInitAudio, "aaa", "akko", svfset, nullptr, svfilter),
    row("hilbert", sizeof(Hilbert), kInitAudio, "aa", "a", hilbertset, nullptr, hilbert),
    row("resonr", sizeof(Resonz), kInitAudio, "a", "akkoo", resonzset, nullptr, resonr),
    row("resonz", sizeof(Resonz), kInitAudio, "a", "akkoo", resonzset, nullptr, resonz),
    row("lowpass2", sizeof(Lowpass2), kInitAudio, "a", "akko", lowpass2set, nullptr, lowpass2),
    row("phaser2", sizeof(Phaser2), kInitAudio, "a", "akkkkkk", phaser2set, nullptr, phaser2),
    row("phaser1", sizeof(Phaser1), kInitAudio, "a", "akkko", phaser1set, nullptr, phaser1),
};

}  // namespace

int svfilt_init_(QUAREL *q)
{
    return quarel::append_rows(q, svfilt_rows);
}
