// Spectral centroid of a stream (pvscent) and of an audio signal
// (centroid), and the fundamental and level of a stream's peaks (pvspitch).
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <cmath>
#include <cstring>

using namespace quarel;

namespace {

constexpr auto &row = quarel::opcode_row;

// Takes amplitudes from the even entries of an interleaved frame and averages the bin centres, (k
// + 0.5) * binHz, weighted by them. With binHz 100, amplitudes 1 in bin 2 and 3 in bin 3 give (250
// + 1050) / 4 = 325. A frame whose amplitudes sum to zero gives 0 rather than a division by zero.
MYFLT frame_centroid(const MYFLT *frame, int32_t bins, double binHz)
{
    double c = 0, d = 0;
    for (int32_t k = 0; k < bins; k++) {
        c += frame[2 * k] * (k + 0.5) * binHz;
        d += frame[2 * k];
    }
    return d != 0 ? static_cast<MYFLT>(c / d) : 0;
}

// ---- pvscent ----

struct PvsCent {
    OpcodeInstanceHeader h;
    MYFLT *out;
    FsigStream *in;
    // The frameCount of the last frame analysed; a non-sliding frame is taken up only once the
    // stream's count exceeds it.
    uint32_t lastSeen;
    // Used by the audio-rate pass only, which must refill its whole output block each period even
    // when no new frame came.
    MYFLT held;
};

int pvscent_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsCent *>(data);
    *p->out = 0;
    p->lastSeen = 0;
    p->held = 0;
    if (p->in->format != 0 && p->in->format != 1)
        return init_error(q, "%s", Str("pvscent: format must be amp-phase or amp-freq.\n"));
    if (!stream_shape_ok(p->in) || p->in->fftSize > kMaxStreamSize)
        return bad_input_stream(q, "pvscent", p->in);
    return 0;
}

// Bins a frame of the stream carries, within its memory.
int32_t cent_bins(const FsigStream *in)
{
    // A sliding stream states its own bin count; otherwise it is N/2 + 1.
    int32_t bins = in->sliding ? in->binCount : in->fftSize / 2 + 1;
    size_t room = static_cast<size_t>(in->fftSize) + 2;
    // Each bin takes two floats, so a count that would run past fftSize + 2 floats is cut: 1024
    // gives 1026 floats, hence at most 513 bins.
    if (bins < 0 || static_cast<size_t>(bins) * 2 > room)
        bins = static_cast<int32_t>(room / 2);
    return bins;
}

// Between frames the output is left untouched, so it keeps its last value. A sliding stream is
// recomputed on each call, from the first frame of the block.
int pvscent_k(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsCent *>(data);
    FsigStream *in = p->in;
    size_t n = static_cast<size_t>(in->fftSize) + 2;
    if (!in->frame.auxp || frame_floats(in) < n)
        return 0;
    double binHz = static_cast<double>(q->sr) / in->fftSize;
    if (in->sliding) {
        *p->out = frame_centroid(frame_of(in), cent_bins(in), binHz);
    } else if (p->lastSeen < in->frameCount) {
        *p->out = frame_centroid(frame_of(in), cent_bins(in), binHz);
        p->lastSeen = in->frameCount;
    }
    return 0;
}

int pvscent_a(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsCent *>(data);
    FsigStream *in = p->in;
    size_t n = static_cast<size_t>(in->fftSize) + 2;
    double binHz = static_cast<double>(q->sr) / in->fftSize;
    int ksmps = q->ksmps;
    if (in->sliding) {
        // A sliding stream lays one frame of n floats per sample end to end, so the block must
        // hold ksmps of them before the loop may index s * n.
        if (!in->frame.auxp || frame_floats(in) < n * ksmps)
            return 0;
        for (int s = 0; s < ksmps; s++)
            p->out[s] = frame_centroid(frame_of(in) + s * n, cent_bins(in), binHz);
        return 0;
    }
    if (in->frame.auxp && frame_floats(in) >= n && p->lastSeen < in->frameCount) {
        p->held = frame_centroid(frame_of(in), cent_bins(in), binHz);
        p->lastSeen = in->frameCount;
    }
    for (int s = 0; s < ksmps; s++)
        p->out[s] = p->held;
    return 0;
}

// ---- centroid ----

struct Centroid {
    OpcodeInstanceHeader h;
    MYFLT *kcent, *asig, *ktrig, *ifftsize;
    // The next slot to write. As the ring is circular, it is also the oldest sample once a
    // period's input is stored.
    int32_t index;
    // Ring, window and transform length, a power of two set at init.
    int32_t S;
    MYFLT held;
    AuxChunk ring, windowed, window;
};

int centroid_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Centroid *>(data);
    MYFLT want = *p->ifftsize;
    // Written as a negated comparison so that NaN is refused too, before the cast to an integer.
    if (!(want >= 0) || want > kMaxStreamSize)
        return init_error(q, Str("centroid: fft size %.0f out of range (0 to %d)"),
                          static_cast<double>(want), kMaxStreamSize);
    int32_t asked = static_cast<int32_t>(want);
    int32_t S = 1;
    // Rounds up to a power of two: 1000 becomes 1024, while 0 becomes 1, for which no warning is
    // given.
    while (S < asked)
        S *= 2;
    if (S != asked && asked >= 1 && static_cast<MYFLT>(S) != want)
        quarelWarning(q, Str("centroid requested fftsize = %.0f, actual = %d\n"),
                      static_cast<double>(want), S);
    p->S = S;
    p->index = 0;
    p->held = 0;
    ensure_floats(q, &p->ring, static_cast<size_t>(S), true);
    ensure_floats(q, &p->windowed, static_cast<size_t>(S), true);
    ensure_floats(q, &p->window, static_cast<size_t>(S));
    auto *w = static_cast<MYFLT *>(p->window.auxp);
    // A Hann window that divides by S, not S - 1, so it is periodic: S = 4 gives 0, 0.5, 1, 0.5.
    for (int32_t i = 0; i < S; i++)
        w[i] = static_cast<MYFLT>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / S));
    return 0;
}

int centroid_k(QUAREL *q, void *data)
{
    auto *p = static_cast<Centroid *>(data);
    if (!p->ring.auxp)
        return perf_error(q, "%s", Str("centroid: not initialised"));
    const int32_t S = p->S;
    auto *ring = static_cast<MYFLT *>(p->ring.auxp);
    int ksmps = quarelGetKsmps(q);
    // Input is recorded every period, before the trigger is looked at, so that a trigger finds the
    // latest S samples whenever it comes.
    for (int s = 0; s < ksmps; s++) {
        ring[p->index] = p->asig[s];
        if (++p->index >= S)
            p->index = 0;
    }
    if (*p->ktrig == 0) {
        *p->kcent = p->held;
        return 0;
    }
    auto *wb = static_cast<MYFLT *>(p->windowed.auxp);
    const auto *w = static_cast<const MYFLT *>(p->window.auxp);
    // Unrolls the ring oldest sample first, so the window lies over the samples in time order.
    // With S = 4 and index 3 the slots are read 3, 0, 1, 2. The copy leaves the ring intact for
    // the in-place transform.
    for (int32_t i = 0; i < S; i++)
        wb[i] = w[i] * ring[(p->index + i) % S];
    double c = 0, d = 0;
    double binHz = static_cast<double>(q->sr) / S;
    if (S >= 2) {
        quarelRealFFT(q, wb, S);
        c = wb[0] * binHz / 2;
        d = wb[0];
        for (int32_t k = 1; k < S / 2; k++) {
            double m = std::hypot(static_cast<double>(wb[2 * k]), static_cast<double>(wb[2 * k + 1]));
            c += m * (k + 0.5) * binHz;
            d += m;
        }
    } else {
        c = wb[0] * binHz / 2;
        d = wb[0];
    }
    *p->kcent = d != 0 ? static_cast<MYFLT>(c / d) : 0;
    p->held = *p->kcent;
    return 0;
}

// ---- pvspitch ----

struct PvsPitch {
    OpcodeInstanceHeader h;
    MYFLT *kfr, *kamp;
    FsigStream *in;
    MYFLT *kthresh;
    // peaks holds the frequencies of the peaks found, in bin order; inharm holds one score per
    // candidate fundamental, lower being more harmonic.
    AuxChunk peaks, inharm;
    uint32_t lastSeen;
};

int pvspitch_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsPitch *>(data);
    p->lastSeen = 0;
    if (p->in->sliding)
        return init_error(q, "%s", Str("SDFT case not implemented yet"));
    if (!stream_shape_ok(p->in) || p->in->fftSize > kMaxStreamSize)
        return bad_input_stream(q, "pvspitch", p->in);
    size_t n = static_cast<size_t>(p->in->fftSize) + 2;
    ensure_floats(q, &p->peaks, n, true);
    ensure_floats(q, &p->inharm, n, true);
    if (p->in->format != 0)
        return init_error(q, "%s", "PV Frames must be in AMP_FREQ format!\n");
    return 0;
}

// A ratio rounded to the nearest harmonic number, or 0 for a ratio that is
// not a usable number.
double harmonic(double ratio)
{
    // The negated test also catches NaN and infinity, for instance from a division by zero.
    if (!(std::fabs(ratio) < 1e15))
        return 0;
    return std::round(ratio);
}

// Works once per new frame in three steps: collect spectral peaks, choose which whole fraction of
// the lowest one is the fundamental, then refine it from all peaks. With no new frame both outputs
// keep their values.
int pvspitch_process(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsPitch *>(data);
    FsigStream *in = p->in;
    if (!p->peaks.auxp)
        return perf_error(q, "%s", Str("pvspitch: not initialised"));
    const int32_t N = in->fftSize, half = N / 2, B = half + 1;
    // The peak lists were sized for the stream at init.
    if (p->lastSeen >= in->frameCount || frame_floats(in) < static_cast<size_t>(N) + 2 ||
        p->peaks.size / sizeof(MYFLT) < static_cast<size_t>(N) + 2 ||
        p->inharm.size / sizeof(MYFLT) < static_cast<size_t>(N) + 2)
        return 0;
    const MYFLT *f = frame_of(in);
    auto *peak = static_cast<MYFLT *>(p->peaks.auxp);
    auto *h = static_cast<MYFLT *>(p->inharm.auxp);
    MYFLT thresh = *p->kthresh * q->zeroDbfs;
    int32_t count = 0;
    double sum = 0;
    // Starting at 1 and stopping before half keeps both neighbours of k inside the frame.
    for (int32_t k = 1; k < half && count < B / 2;) {
        if (f[2 * k] > thresh && f[2 * k] > f[2 * (k - 1)] && f[2 * k] > f[2 * (k + 1)]) {
            peak[count++] = f[2 * k + 1];
            // The bin after a peak is lower than the peak, so it cannot be one itself and is
            // passed over.
            k++;
        }
        if (k <= half)
            sum += f[2 * k];
        k++;
    }
    sum += f[0] + f[N];
    *p->kamp = static_cast<MYFLT>(0.5 * sum);

    int32_t best = 0;
    if (count > 0 && peak[0] > 0) {
        bool weak = false, passed = false;
        // Keeps candidates at 20 Hz or above: a first peak of 110 Hz gives a limit of 5, the last
        // candidate being 22 Hz. A first peak under 20 Hz leaves none, and kfr becomes 0.
        double limit = std::floor(peak[0] / 20.0);
        for (int32_t i = 0; i < limit && i < B / 2; i++) {
            double f0 = peak[0] / (i + 1.0);
            double inh = 0;
            for (int32_t j = 1; j < count; j++) {
                if (peak[j] == 0)
                    continue;
                double r = peak[j] / f0;
                // The distance from r to the nearest whole number: 1.5 gives 0.5, 2.9 gives 0.1.
                // Dividing by the peak's frequency makes low peaks count for more.
                double e = r - std::trunc(r);
                if (e > 0.5)
                    e = 1 - e;
                inh += e / peak[j];
            }
            h[i] = static_cast<MYFLT>(inh);
            if (count > 1) {
                passed = false;
                for (int32_t j = 0; j + 1 < count; j++) {
                    double a = harmonic(peak[j] / f0), b = harmonic(peak[j + 1] / f0);
                    // A candidate passes if some two neighbouring peaks fall on different
                    // harmonics less than 3 apart. This keeps very low fundamentals, which fit
                    // almost anything, from winning on score alone. A single peak never passes.
                    if (b - a < 3 && b != a) {
                        passed = true;
                        break;
                    }
                }
            }
            // The strict comparison keeps the higher fundamental on a tie. For peaks 200 and 300,
            // candidate 200 scores 0.5 / 300, then 100 scores 0 and wins; 50 also scores 0 and is
            // refused.
            bool decide = i == 0 || h[i] < h[best > 0 ? best - 1 : 0] || (weak && passed);
            if (decide) {
                if (passed) {
                    best = i + 1;
                    weak = false;
                } else {
                    // The first candidate stands provisionally even if it did not pass; weak then
                    // lets a later one that passes replace it whatever its score.
                    weak = true;
                    if (i == 0)
                        best = 1;
                }
            }
        }
    }
    if (best == 0) {
        *p->kfr = 0;
    } else {
        // Each peak divided by its harmonic number is an estimate of the fundamental, and these
        // are averaged: 200 and 303 with f0 = 100 give (100 + 101) / 2 = 100.5.
        double f0 = peak[0] / static_cast<double>(best);
        double total = 0;
        for (int32_t j = 0; j < count; j++) {
            // A peak that rounds to harmonic 0 says nothing of the fundamental.
            double n = harmonic(peak[j] / f0);
            if (n != 0)
                total += peak[j] / n;
        }
        *p->kfr = static_cast<MYFLT>(total / count);
    }
    p->lastSeen = in->frameCount;
    return 0;
}

// Each row's sizeof must name the struct its functions cast their data pointer to; they all take
// void *, so the compiler cannot catch a mismatch.
const OpcodeEntry pvscent_rows[] = {
    row("pvscent", sizeof(PvsCent), kAllPasses, "s", "f", pvscent_init, pvscent_k, pvscent_a),
    row("centroid", sizeof(Centroid), kInitControl, "k", "aki", centroid_init, centroid_k,
        nullptr),
    row("pvspitch", sizeof(PvsPitch), kInitControl, "kk", "fk", pvspitch_init, pvspitch_process,
        nullptr),
};

}  // namespace

extern "C" int pvscent_init_(QUAREL *q) { return quarel::append_rows(q, pvscent_rows); }
