// Pitch trackers of audio signals: spectral peaks voting in a pitch
// histogram (ptrack), frame-to-frame correlation (pitchac) and a
// phase-locked loop (plltrack).
#include "opcodes/analysis/pitchtrack.h"

#include "engine/core/engine.h"
#include "opcodes/common/state_guard.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// The level history is a ring of this many slots; ptrack advances histcnt once per frame and wraps
// it here.
constexpr int kHistory = 20;      // frames of level history
constexpr int kDefaultPeaks = 20;
// The interpolation in ptrack reaches up to ten floats to either side of a bin, so each
// half-spectrum carries ten spare floats in front and ten behind.
constexpr int kGuard = 20;        // guard floats around the half-spectra

// Obtains `floats` floats unless the chunk already holds at least that many.
void ensure(QUAREL *q, AuxChunk &chunk, size_t floats)
{
    // Memory that is already large enough keeps its old contents, so the caller has to clear
    // whatever must start at zero.
    if (chunk.auxp == nullptr || chunk.size < floats * sizeof(MYFLT))
        quarelAuxAlloc(q, floats * sizeof(MYFLT), &chunk);
}

MYFLT *floats(AuxChunk &chunk)
{
    return static_cast<MYFLT *>(chunk.auxp);
}

// Frequency and width are in spectrum bins. The peak buffer is allocated as four floats per entry,
// so a further member would need a larger allocation in pitchtrackinit.
struct Peak {
    MYFLT freq, width, power, loudness;
};

// The first sixteen partial onsets in histogram bins: 48 x log2(j + 1).
constexpr MYFLT kOnset[16] = {0.0f,       48.0f,      76.0782f,   96.0f,
                              111.45255f, 124.0782f,  134.75304f, 144.0f,
                              152.1564f,  159.45255f, 166.05272f, 172.0782f,
                              177.62111f, 182.75304f, 187.53075f, 192.0f};

}  // namespace

int pitchtrackinit(QUAREL *q, void *data)
{
    auto *p = static_cast<Ptrack *>(data);
    double requested = 2.0 * static_cast<double>(*p->size);
    // The range is tested while the value is still a double, so NaN and huge sizes become 0
    // instead of reaching the integer conversion.
    int n = (requested >= 128.0 && requested <= 8192.0) ? static_cast<int>(requested) : 0;
    if (n < 128 || n > 8192) {
        n = 1024;
        quarelWarning(q, Str("ptrack: FFT size out of range; using %d\n"), n);
    }
    int pow2 = 128;
    // Rounds down to a power of two: a requested hop of 700 asks for 1400 points and gets 1024,
    // with a hop of 512.
    while (pow2 * 2 <= n)
        pow2 *= 2;
    if (pow2 != n) {
        n = pow2;
        quarelWarning(q, Str("ptrack: FFT size not a power of 2; using %d\n"), n);
    }
    const int hop = n / 2;
    p->hopsize = hop;
    p->fftSize = n;

    ensure(q, p->signal, hop);
    ensure(q, p->prev, n + kGuard);
    ensure(q, p->sin, 2 * static_cast<size_t>(hop));
    // Two complex slots past bin N - 1: the peak fit of bin N - 3 reads bin N.
    ensure(q, p->spec1, 4 * static_cast<size_t>(n) + 4);
    ensure(q, p->spec2, 4 * static_cast<size_t>(n) + kGuard);
    std::memset(p->signal.auxp, 0, static_cast<size_t>(hop) * sizeof(MYFLT));
    std::memset(p->prev.auxp, 0, static_cast<size_t>(n + kGuard) * sizeof(MYFLT));
    // Power slots of bins N - 2 and N - 1 are never computed; they read 0.
    std::memset(p->spec1.auxp, 0, p->spec1.size);
    // Multiplying by these factors moves the hop-point transform by a quarter of a bin. Its
    // positive and negative halves then fall between each other, and ptrack can interleave them
    // into a spectrum twice as dense.
    MYFLT *mod = floats(p->sin);
    for (int i = 0; i < hop; i++) {
        const double a = M_PI * i / n;
        mod[2 * i] = static_cast<MYFLT>(std::cos(a));
        mod[2 * i + 1] = static_cast<MYFLT>(-std::sin(a));
    }

    const MYFLT peaks = *p->peak;
    // A negative count, like 0 or one above 100, means the default.
    p->numpks = (peaks > 0 && peaks <= 100) ? static_cast<int>(peaks) : kDefaultPeaks;
    if (p->numpks < 1)
        p->numpks = kDefaultPeaks;
    ensure(q, p->peakarray, 4 * static_cast<size_t>(p->numpks + 1));

    p->cnt = 0;
    p->histcnt = 0;
    p->sr = quarelGetSr(q);
    for (MYFLT &d : p->dbs)
        d = -144.0f;
    p->amplo = 40.0f;
    p->npartial = 7.0f;
    p->dbfs = 32768.0f / q->zeroDbfs;
    // Reported until a frame passes the tests in ptrack, which leaves cps untouched whenever it
    // finds no convincing pitch.
    p->cps = 100.0f;
    return 0;
}

// Turns one hop of input into a level and, when the evidence is good enough, a new pitch. The
// spectrum is built from this hop and the previous one, its peaks vote for fundamentals in a
// histogram, and the winner is refined from the peaks that fit it. The early returns keep the
// earlier pitch.
void ptrack(QUAREL *q, Ptrack *p)
{
    const int n = p->fftSize;
    const int hop = p->hopsize;
    MYFLT *sig = floats(p->signal);
    MYFLT *prev = floats(p->prev);
    const MYFLT *mod = floats(p->sin);
    MYFLT *w = floats(p->spec1);
    MYFLT *t = floats(p->spec2);
    Peak *peaks = static_cast<Peak *>(p->peakarray.auxp);

    if (++p->histcnt >= kHistory)
        p->histcnt = 0;
    // For 1024 points logn is 10 and the histogram spans eight octaves of 48 bins, 384 in all.
    int logn = 0;
    while ((1 << (logn + 1)) <= n)
        logn++;
    const int maxbin = 48 * (logn - 2);

    for (int i = 0; i < hop; i++) {
        w[2 * i] = sig[i] * mod[2 * i];
        w[2 * i + 1] = sig[i] * mod[2 * i + 1];
    }
    quarelComplexFFT(q, w, hop);

    // The lower transform bins go to alternate slots at a quarter, one and a quarter and so on;
    // the loop below fills the slots between, at three quarters and so on, with conjugates of the
    // upper bins taken backwards.
    for (int m = 0; m < hop / 2; m++) {
        t[10 + 4 * m] = w[2 * m];
        t[11 + 4 * m] = w[2 * m + 1];
    }
    for (int r = 0; r < hop; r++) {
        t[12 + 4 * r] = w[2 * (hop - 1 - r)];
        t[13 + 4 * r] = -w[2 * (hop - 1 - r) + 1];
    }
    // The spectrum of a real signal mirrors into its conjugate at zero and at half the sample
    // rate. These two loops continue it past both ends, so the interpolation needs no special
    // cases there.
    for (int i = 0; i < 5; i++) {
        t[8 - 2 * i] = t[10 + 2 * i];
        t[9 - 2 * i] = -t[11 + 2 * i];
    }
    for (int i = 0; i <= n / 2 + 4; i++) {
        t[n + 10 + 2 * i] = t[n + 8 - 2 * i];
        t[n + 11 + 2 * i] = -t[n + 9 - 2 * i];
    }

    constexpr MYFLT c1 = 0.613527f, c2 = -0.1511925f, c3 = 0.047663f, c4 = -0.011374f,
                    c5 = 0.0012665f, c = 0.70710677f;
    // Joins the spectra of two successive hops into one over both. The current hop starts half a
    // frame later, which turns into the alternating sign s. Of each four bins, 4m + 1 and 4m + 3
    // come directly from the stored slots, while 4m and 4m + 2 are interpolated from the
    // neighbours.
    for (int m = 0; m < hop / 2; m++) {
        for (int half = 0; half < 2; half++) {
            const int k = half ? 12 + 4 * m : 10 + 4 * m;
            const MYFLT s = half ? -1.0f : 1.0f;
            const int j = half ? 16 * m + 8 : 16 * m;
            const MYFLT re = c1 * ((prev[k - 2] - prev[k + 1]) + s * (t[k - 2] - t[k + 1])) +
                             c2 * ((prev[k - 3] - prev[k + 2]) + s * (t[k - 3] - t[k + 2])) +
                             c3 * ((prev[k + 5] - prev[k - 6]) + s * (t[k + 5] - t[k - 6])) +
                             c4 * ((prev[k + 6] - prev[k - 7]) + s * (t[k + 6] - t[k - 7])) +
                             c5 * ((prev[k - 10] - prev[k + 9]) + s * (t[k - 10] - t[k + 9]));
            const MYFLT im = c1 * ((prev[k - 1] + prev[k]) + s * (t[k - 1] + t[k])) -
                             c2 * ((prev[k - 4] + prev[k + 3]) + s * (t[k - 4] + t[k + 3])) -
                             c3 * ((prev[k - 5] + prev[k + 4]) + s * (t[k - 5] + t[k + 4])) +
                             c4 * ((prev[k - 8] + prev[k + 7]) + s * (t[k - 8] + t[k + 7])) +
                             c5 * ((prev[k - 9] + prev[k + 8]) + s * (t[k - 9] + t[k + 8]));
            w[j] = c * (re + im);
            w[j + 1] = c * (im - re);
            w[j + 4] = prev[k] + s * t[k + 1];
            w[j + 5] = prev[k + 1] - s * t[k];
        }
    }
    // The current half-spectrum becomes the previous one for the next frame. This has to happen
    // before the histogram below overwrites the same memory.
    std::memcpy(prev, t, static_cast<size_t>(n + kGuard) * sizeof(MYFLT));

    auto re = [w](int b) { return w[4 * b]; };
    auto im = [w](int b) { return w[4 * b + 1]; };
    auto power = [w](int b) { return w[4 * b + 2]; };
    for (int b = 0; b < 3; b++)
        w[4 * b + 2] = w[4 * b + 3] = 0.0f;
    MYFLT total = 0.0f;
    for (int b = 3; b <= n - 3; b++) {
        // Subtracting half of the bins two places away is a Hann window applied in the frequency
        // domain. Each bin occupies four floats, and its power goes into the third.
        const MYFLT r = re(b) - 0.5f * (re(b - 2) + re(b + 2));
        const MYFLT i = im(b) - 0.5f * (im(b - 2) + im(b + 2));
        w[4 * b + 2] = r * r + i * i;
        total += w[4 * b + 2];
        w[4 * b + 3] = total;
    }

    MYFLT db = 0.0f, loudness = 0.0f;
    // Near silence the logarithm is skipped and db stays 0, which is below amplo, so the function
    // returns before the division by loudness further down.
    if (total > 1e-9f) {
        db = 3.333f * std::log(total / static_cast<MYFLT>(n));
        if (db < 0.0f)
            db = 0.0f;
        loudness = std::sqrt(std::sqrt(total));
    }
    // The level is stored before the test, so the amplitude output follows quiet frames too while
    // the pitch holds.
    p->dbs[p->histcnt] = db - 92.3f;
    if (db < p->amplo)
        return;

    // Estimates how far a sinusoid lies from bin cc out of the bins two below and two above.
    // Callers divide by twice the power at cc to get an offset in bins.
    auto fit = [&](int a, int cc, int d) {
        return (re(a) - re(d)) * (2.0f * re(cc) - re(d) - re(a)) +
               (im(a) - im(d)) * (2.0f * im(cc) - im(d) - im(a));
    };
    int npeak = 0;
    for (int b = 3; b <= n - 3 && npeak < p->numpks; b++) {
        const MYFLT h = power(b), h1 = power(b - 1), h2 = power(b + 1);
        // A peak must be no lower than its neighbours, and both of those must hold a minimum share
        // of the total. That share also keeps h1 and h2 above zero for the divisions below; bin 3
        // fails it because the power of bin 2 is 0.
        if (h < h1 || h < h2 || h1 < 0.00001f * total || h2 < 0.00001f * total)
            continue;
        // The neighbours estimate the same frequency from one bin lower and one bin higher, so -1
        // and +1 bring all three offsets to bin b. For a clean sinusoid they agree.
        const MYFLT f0 = fit(b - 2, b, b + 2) / (2.0f * h);
        const MYFLT f1 = fit(b - 3, b - 1, b + 1) / (2.0f * h1) - 1.0f;
        const MYFLT f2 = fit(b - 1, b + 1, b + 3) / (2.0f * h2) + 1.0f;
        const MYFLT mean = (f0 + f1 + f2) * 0.33333334f;
        const MYFLT var = 0.5f * ((f0 - mean) * (f0 - mean) + (f1 - mean) * (f1 - mean) +
                                  (f2 - mean) * (f2 - mean));
        // Disagreement between the estimates suggests noise. The tolerance grows with the peak's
        // share of the total power, so a dominant peak may scatter more than a weak one.
        if (var * total > 10.0f * h || var < 1e-30f)
            continue;
        Peak &pk = peaks[npeak++];
        pk.freq = static_cast<MYFLT>(b) + mean;
        if (pk.freq < 4.0f)
            pk.freq = 4.0f;
        pk.width = std::sqrt(var);
        pk.power = h;
        pk.loudness = std::sqrt(std::sqrt(h));
    }

    // The histogram reuses the spectrum buffer from float 10 on. The ten floats before it take the
    // lower edge of votes that start below bin 0, and the final search ignores them.
    MYFLT *hist = t + 10;
    const int histLimit = 4 * n + kGuard - 10;  // room of the histogram inside T
    for (int j = 0; j < maxbin; j++)
        hist[j] = 0.0f;
    for (int i = 0; i < npeak; i++) {
        const Peak &pk = peaks[i];
        // 48 bins per octave, with bin 0 at spectrum bin 4: a peak at 8 falls on 48. The floor of
        // 4 on the peak frequency keeps this from going below zero.
        const MYFLT pit = 69.24936196f * std::log(pk.freq) - 96.0f;
        const MYFLT bw = 275.00293f * pk.width / pk.freq;
        // A vote covers at least two bins, while the score is divided by the unpadded width, held
        // to at least 1. Blurred peaks therefore vote wider but weaker, and very sharp ones gain
        // no unlimited score.
        const MYFLT put = bw < 2.0f ? 2.0f : bw;
        const MYFLT wbw = bw < 1.0f ? 1.0f : bw;
        const MYFLT wamp = 4.0f * pk.loudness / loudness;
        // Each peak may be any of the first sixteen harmonics, so it votes for sixteen
        // fundamentals, with less weight for the higher harmonic numbers.
        for (int j = 0; j < 16; j++) {
            const MYFLT bin = pit - kOnset[j];
            if (!(bin < static_cast<MYFLT>(maxbin)))
                continue;
            const MYFLT score = 30.0f * wamp / ((static_cast<MYFLT>(j) + p->npartial) * wbw);
            const int first = quarel::trunc_int(bin + 0.5f - 0.5f * put);
            int last = quarel::trunc_int(bin + 0.5f + 0.5f * put);
            // Onsets increase, so once a vote falls this far below the histogram the remaining
            // ones would fall lower still.
            if (first < -10)
                break;
            if (last >= histLimit)
                last = histLimit - 1;
            // The vote is a parabola: full score at its centre and three quarters of it half a
            // width away.
            const MYFLT qq = 1.0f / (put * put);
            MYFLT d = static_cast<MYFLT>(first) - bin;
            for (int e = first; e <= last; e++, d += 1.0f)
                hist[e] += score * (1.0f - qq * d * d);
        }
    }
    MYFLT best = 0.0f;
    int index = -1;
    for (int j = 0; j < maxbin; j++)
        if (hist[j] > best) {
            best = hist[j];
            index = j;
        }
    // Undoes the logarithmic scale: histogram bin 48 gives spectrum bin 8.
    const MYFLT g = std::exp((static_cast<MYFLT>(index) + 96.0f) * 0.014440566262222353f);

    int partials = 0, lowPartials = 0;
    MYFLT matchedPower = 0.0f, numerator = 0.0f, denominator = 0.0f;
    for (int i = 0; i < npeak; i++) {
        const Peak &pk = peaks[i];
        // A peak supports the candidate if it lies within 2.3 percent of a harmonic. With a
        // candidate of 10, a peak at 30.3 gives a ratio of 3.03 and counts as the third.
        const MYFLT r = pk.freq / g;
        const int harmonic = quarel::trunc_int(r + 0.5f);
        if (harmonic < 1 || harmonic > 16)
            continue;
        const MYFLT dev = 1.0f - r / static_cast<MYFLT>(harmonic);
        if (!(dev > -0.023f && dev < 0.023f))
            continue;
        partials++;
        if (harmonic <= 7)
            lowPartials++;
        matchedPower += pk.power;
        // The weight falls with the square of both width and harmonic number. Holding the width at
        // 0.03 or more keeps one very sharp peak from deciding the average alone.
        const MYFLT sd = pk.width > 0.03f ? pk.width : 0.03f;
        const MYFLT wgt = 1.0f / ((sd * harmonic) * (sd * harmonic));
        denominator += wgt;
        numerator += pk.freq * wgt / static_cast<MYFLT>(harmonic);
    }
    // Either enough matching partials, seven with four of them among the first seven harmonics, or
    // one percent of the total power is sufficient. A candidate lacking both is dropped.
    if ((lowPartials < 4 || partials < 7) && matchedPower < 0.01f * total)
        return;
    // With no matching peak the denominator is 0 and the division must not happen. Fundamentals
    // below five bins are refused as well; with 1024 points at 44100 Hz that is about 108 Hz.
    if (!(denominator > 0.0f) || numerator / denominator < 5.0f)
        return;
    p->cps = (p->sr / (2.0f * static_cast<MYFLT>(n))) * numerator / denominator;
}

int pitchtrackprocess(QUAREL *q, void *data)
{
    auto *p = static_cast<Ptrack *>(data);
    MYFLT *buf = floats(p->signal);
    const MYFLT *in = p->asig;
    for (int i = 0; i < q->ksmps; i++) {
        // Testing before the store means a full hop is analysed when the next sample arrives. A
        // block longer than the hop runs several analyses and reports the last.
        if (p->cnt == p->hopsize) {
            ptrack(q, p);
            p->cnt = 0;
        }
        buf[p->cnt++] = in[i] * p->dbfs;
    }
    *p->freq = p->cps;
    *p->amp = p->dbs[p->histcnt];
    return 0;
}

namespace {

// Period of a frequency in samples, at least 1 and at most `cap`.
int32_t period_samples(double sr, double freq, int32_t cap)
{
    // Zero, negative and NaN frequencies take the cap, and a frequency above the sample rate gives
    // 1. In between, 50 Hz at 44100 Hz is 882 samples.
    if (!(freq > 0))
        return cap;
    const double v = sr / freq;
    if (!(v >= 1))
        return 1;
    return v >= cap ? cap : static_cast<int32_t>(v);
}

// A buffer at least this size is cleared; a smaller one is replaced.
void fresh(QUAREL *q, AuxChunk &chunk, int32_t count)
{
    const size_t bytes = static_cast<size_t>(count) * sizeof(MYFLT);
    if (chunk.auxp != nullptr && chunk.size >= bytes)
        std::memset(chunk.auxp, 0, chunk.size);
    else
        quarelAuxAlloc(q, bytes, &chunk);
}

}  // namespace

int pitchafset(QUAREL *q, void *data)
{
    auto *p = static_cast<Pitchac *>(data);
    const double sr = quarelGetSr(q);
    // A buffer frequency of 0 or below would give no size at all.
    p->size = *p->bufferFreq > 0 ? period_samples(sr, *p->bufferFreq, INT_MAX / 8) : 1;
    fresh(q, p->buff1, p->size);
    fresh(q, p->buff2, p->size);
    fresh(q, p->cor, p->size);
    p->index = 0;
    p->pitch = 0.0f;
    p->len = p->size;
    return 0;
}

// Correlates the previous frame with the one being collected, spreading the work so that each
// sample completes one lag at the cost of len products. The frame's end picks the strongest lag as
// the period.
int pitchafproc(QUAREL *q, void *data)
{
    auto *p = static_cast<Pitchac *>(data);
    const MYFLT sr = quarelGetSr(q);
    MYFLT *previous = floats(p->buff1);
    MYFLT *ring = floats(p->buff2);
    MYFLT *acc = floats(p->cor);
    int32_t index = p->index, len = p->len, lag = 0;
    for (int n = 0; n < q->ksmps; n++) {
        MYFLT sum = 0.0f;
        int32_t pos = index;
        for (int32_t k = 0; k < len; k++) {
            sum += previous[k] * ring[pos];
            if (++pos == len)
                pos = 0;
        }
        // Sample number and lag share an index, so by the end of a frame every lag has been summed
        // once. The sum is taken before the new sample replaces the ring's old one.
        acc[index] += sum;
        ring[index++] = p->asig[n];
        if (index >= len) {
            MYFLT max = 0.0f;
            for (int32_t k = 0; k < len; k++) {
                if (acc[k] > max) {
                    max = acc[k];
                    // Lag 0 raises the maximum without becoming the answer, so another lag has to
                    // beat it to count. If none does, lag stays 0 and the earlier pitch is kept.
                    if (k != 0)
                        lag = k;
                }
                previous[k] = ring[k];
                acc[k] = 0.0f;
            }
            // The frame length changes only between frames, when the ring index returns to 0, and
            // it cannot exceed the allocated size.
            len = period_samples(sr, *p->lowFreq, p->size);
            index = 0;
        }
    }
    p->index = index;
    p->len = len;
    if (lag != 0) {
        const MYFLT f = sr / static_cast<MYFLT>(lag);
        // A pitch above highFreq is ignored, not clipped, so the output holds its last accepted
        // value.
        if (!(f > *p->highFreq))
            p->pitch = f;
    }
    *p->out = p->pitch;
    return 0;
}

// Past Nyquist, and for a negative cut-off, tan(f pi / sr) turns negative
// and a section's poles leave the unit circle; toward Nyquist it grows
// without end and they reach it. A cut-off acts as its magnitude, and the
// tangent is held at kMaxWarp (from 0.4968 sr).
namespace {
constexpr double kMaxWarp = 100.0;
}

// Type 0 is a low-pass, 1 a low-pass with its resonance set by Q, and 2 a high-pass; the first and
// last ignore Q. Only coefficients are written, so a running section keeps its state through a
// change of cut-off.
void update_coefs(QUAREL *q, double f, double Q, BiquadSection *s, int type)
{
    const double x = std::fabs(f) * static_cast<double>(q->pidsr), t = std::tan(x);
    const double k = x < 0.5 * std::numbers::pi && t < kMaxWarp ? t : kMaxWarp;
    const double sq2 = std::sqrt(2.0);
    switch (type) {
    case 0: {
        const double c = 1.0 / k;
        s->a0 = 1.0 / (1.0 + sq2 * c + c * c);
        s->a1 = 2.0 * s->a0;
        s->a2 = s->a0;
        s->b1 = 2.0 * (1.0 - c * c) * s->a0;
        s->b2 = (1.0 - sq2 * c + c * c) * s->a0;
        break;
    }
    case 1: {
        const double d = k * k * Q + k + Q;
        s->a0 = k * k * Q / d;
        s->a1 = 2.0 * s->a0;
        s->a2 = s->a0;
        s->b1 = 2.0 * Q * (k * k - 1.0) / d;
        s->b2 = (k * k * Q - k + Q) / d;
        break;
    }
    case 2:
        s->a0 = 1.0 / (1.0 + sq2 * k + k * k);
        s->a1 = -2.0 * s->a0;
        s->a2 = s->a0;
        s->b1 = 2.0 * (k * k - 1.0) * s->a0;
        s->b2 = (1.0 - sq2 * k + k * k) * s->a0;
        break;
    default:
        break;
    }
}

double BiquadSection::process(double x)
{
    // Both the feedback and the output sums read the same two past values of w, so the section
    // stores two numbers rather than four. state2 must take the old state1 before that is
    // overwritten.
    const double w = x - b1 * state1 - b2 * state2;
    const double y = a0 * w + a1 * state1 + a2 * state2;
    state2 = state1;
    state1 = w;
    return y;
}

namespace {

void plltrack_clear(Plltrack *p)
{
    p->dcos = p->dsin = p->sin = 0.0;
    // The oscillator starts at angle zero. With both values at 0 the rotation in plltrack_perf
    // would keep producing zeros.
    p->cos = 1.0;
    p->ace = p->xprev = 0.0;
    for (BiquadSection &s : p->sec)
        s.state1 = s.state2 = 0.0;
}

}  // namespace

int plltrack_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Plltrack *>(data);
    // Zero marks the cached settings as unset. plltrack_perf replaces zero inputs by defaults, so
    // its first call finds a difference and computes the filters.
    p->klpf = p->klpfQ = p->khpf = p->kinlpf = 0.0f;
    update_coefs(q, 10.0, 0.0, &p->sec[4], 0);
    plltrack_clear(p);
    return 0;
}

int plltrack_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Plltrack *>(data);
    // A NaN or infinite input sample would stay in the sections, and through
    // the envelope mute the detector, for the rest of the note: the tracker
    // starts again as at init.
    bool sound = quarel::state_sound(p->ace) && quarel::state_sound(p->xprev) &&
                 quarel::state_sound(p->dcos) && quarel::state_sound(p->dsin) &&
                 quarel::state_sound(p->sin) && quarel::state_sound(p->cos);
    // The check runs on the state left by the previous block, before any of it is used again.
    for (const BiquadSection &s : p->sec)
        sound = sound && quarel::state_sound(s.state1) && quarel::state_sound(s.state2);
    if (!sound)
        plltrack_clear(p);
    const MYFLT lpf = *p->klpf_ != 0 ? *p->klpf_ : 20.0f;
    const MYFLT lpfQ = *p->klpfQ_ != 0 ? *p->klpfQ_ : 0.33333334f;
    const MYFLT hpf = *p->khpf_ != 0 ? *p->khpf_ : 20.0f;
    const MYFLT inlpf = *p->kinlpf_ != 0 ? *p->kinlpf_ : 1500.0f;
    const double thresh = *p->kthresh != 0 ? *p->kthresh : 0.001f;
    // Sections 0 to 2 are the input low-pass in series, 3 the high-pass, 4 the fixed envelope
    // smoother and 5 the loop filter. Each is recomputed only when its setting changes.
    if (inlpf != p->kinlpf) {
        for (int i = 0; i < 3; i++)
            update_coefs(q, inlpf, 0.0, &p->sec[i], 0);
        p->kinlpf = inlpf;
    }
    if (hpf != p->khpf) {
        update_coefs(q, hpf, 0.0, &p->sec[3], 2);
        p->khpf = hpf;
    }
    if (lpf != p->klpf || lpfQ != p->klpfQ) {
        update_coefs(q, lpf, lpfQ, &p->sec[5], 1);
        p->klpf = lpf;
        p->klpfQ = lpfQ;
    }
    const double scal = 2.0 * static_cast<double>(q->pidsr);
    const double gain = *p->kgain;
    const double sr = q->sr;
    const double zdb = q->zeroDbfs;
    double ace = p->ace, xprev = p->xprev, dcos = p->dcos, dsin = p->dsin, sn = p->sin,
           cs = p->cos;
    for (int n = 0; n < q->ksmps; n++) {
        double x = p->asig[n] / zdb;
        for (int i = 0; i < 4; i++)
            x = p->sec[i].process(x);
        const double env = p->sec[4].process(std::fabs(static_cast<float>(x)));
        // Dividing by the envelope makes the loop respond alike to loud and soft input. Below the
        // threshold the detector is fed zeros, which also avoids dividing by a tiny envelope.
        x = env > thresh ? x / env : 0.0;
        ace = (1.0 - 0.99) * (xprev + x) / 2.0 + 0.99 * ace;
        xprev = x;
        // The smoothed input times the oscillator's cosine is the phase error. Together with its
        // filtered form y it steers the oscillator, while the product with the sine goes out as
        // the lock signal.
        const double e = dcos * ace * gain * sr;
        const double y = p->sec[5].process(e);
        p->freq[n] = static_cast<MYFLT>(std::fabs(2.0 * y));
        p->lock[n] = static_cast<MYFLT>(ace * dsin);
        // The old sine and cosine must be saved first: the rotation by theta needs both of them to
        // form either new value, and the next sample's detector reads them too.
        dsin = sn;
        dcos = cs;
        const float theta = static_cast<float>((y + e) * scal);
        const double c = std::cos(theta), s = std::sin(theta);
        sn = dsin * c + dcos * s;
        cs = dcos * c - dsin * s;
    }
    p->ace = ace;
    p->xprev = xprev;
    p->dcos = dcos;
    p->dsin = dsin;
    p->sin = sn;
    p->cos = cs;
    return 0;
}

namespace {

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

// The type letters follow what the functions write: single values for ptrack and pitchac, whole
// blocks for both outputs of plltrack.
const OpcodeEntry pitchtrack_rows[] = {
    row("ptrack", sizeof(Ptrack), kInitAudio, "kk", "aio", pitchtrackinit, nullptr,
        pitchtrackprocess),
    row("pitchac", sizeof(Pitchac), kInitAudio, "k", "akki", pitchafset, nullptr, pitchafproc),
    row("plltrack", sizeof(Plltrack), kInitAudio, "aa", "akOOOOO", plltrack_set, nullptr,
        plltrack_perf),
};

}  // namespace

extern "C" long pitchtrack_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(pitchtrack_rows, rows);
}
