// Spectral streams of the main opcode table: assignment, pvsinfo, the
// streaming analysis pvsanal and the resynthesis pvsynth, each in normal
// (one frame per hop) and sliding (one frame per sample) mode.
#include "opcodes/core/families.h"
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

using namespace quarel;

namespace {

// An f variable is a 16-word slot of the pool; user-defined opcodes copy it whole.
static_assert(sizeof(FsigStream) == 16 * sizeof(MYFLT));

constexpr MYFLT kTwoPiF = 6.2831855f;
constexpr MYFLT kPiF = 3.1415927f;
constexpr double kTwoPi = 2.0 * M_PI;

// Frames whose grain disagrees with the one before by more than this get
// their phases locked to the peaks. An analysis followed from its start
// stays near 1e-6 (1e-3 after minutes, as float phases drift), a fixed
// band-pass with ramps of a few bins below 0.05; phases integrated from a
// history the synthesis did not share reach 0.3 and more.
constexpr double kLockAbove = 0.05;

// Sliding streams smaller than this are not compared: a quarter of the
// window is then too few samples apart.
constexpr int kSlidingCheckMin = 16;

// ---- "=.f", "init.f", "pvsinfo" ----

struct FsigAssign {
    OpcodeInstanceHeader h;
    FsigStream *out;
    FsigStream *in;
};

struct PvsInfo {
    OpcodeInstanceHeader h;
    MYFLT *overlap, *bins, *windowSize, *format;
    FsigStream *in;
};

// Floats one frame of the stream holds; tracks take four per bin.
size_t frame_size(const FsigStream *f)
{
    size_t n = static_cast<size_t>(std::max<int32_t>(f->fftSize, 0));
    return f->format == 3 ? 2 * n + 4 : n + 2;
}

// Brings x into (-pi, pi].
double wrap_pi(double x)
{
    x = std::fmod(x, kTwoPi);
    if (x <= -M_PI)
        x += kTwoPi;
    else if (x > M_PI)
        x -= kTwoPi;
    return x;
}

// Keeps a window centre small on long notes: it matters only modulo the
// ring length and N, and above `floor` for the start-up tests.
int64_t reduce_centre(int64_t c, int64_t period, int64_t floor)
{
    while (c >= floor + 2 * period)
        c -= period;
    return c;
}

int64_t centre_period(int64_t ring, int64_t n)
{
    return ring / std::gcd(ring, n) * n;
}

// ---- pvsanal ----

struct PvsAnal {
    OpcodeInstanceHeader h;
    FsigStream *out;
    MYFLT *ain, *fftsize, *overlap, *winsize, *wintype, *format, *init;
    int32_t N, D, M, ringLen;
    MYFLT frameRate, radToHz, binSpacing;
    int64_t centre, period;
    int32_t writeIndex;
    int32_t bins;     // sliding
    int32_t hopPos;   // gathered samples, or the sliding ring position
    bool sliding;
    AuxChunk ring, hop, work, window, lastPhase, twiddles, dft;
};

bool sliding_overlap(QUAREL *q, int overlap) { return overlap < q->ksmps || overlap <= 10; }

int pvssanalset(QUAREL *q, PvsAnal *p)
{
    int N = int_arg(*p->winsize + 0.5f);
    N += N & 1;
    if (N < 2 || N > kMaxStreamSize)
        return init_error(q, Str("pvsanal: window size %d out of range for sliding analysis"), N);
    int B = N / 2 + 1;
    p->N = N;
    p->bins = B;
    p->sliding = true;
    ensure_floats(q, &p->out->frame, static_cast<size_t>(N + 2) * q->ksmps, true);
    ensure_floats(q, &p->ring, static_cast<size_t>(N), true);
    // running DFT and previous phases kept in double: a sliding sum drifts in float
    ensure_floats(q, &p->dft, static_cast<size_t>(B) * 4, true);
    ensure_floats(q, &p->lastPhase, static_cast<size_t>(B) * 2, true);
    ensure_floats(q, &p->twiddles, static_cast<size_t>(B) * 4, false);
    p->hopPos = 0;
    FsigStream *f = p->out;
    f->binCount = B;
    f->windowType = int_arg(*p->wintype + 0.5f);
    f->format = 0;
    f->fftSize = N;
    f->sliding = 1;
    auto *c = static_cast<double *>(p->twiddles.auxp);
    double *s = c + B;
    double cc = std::cos(kTwoPi / N), ss = std::sin(kTwoPi / N);
    c[0] = 1.0;
    s[0] = 0.0;
    for (int k = 1; k < B; k++) {
        c[k] = c[k - 1] * cc - s[k - 1] * ss;
        s[k] = s[k - 1] * cc + c[k - 1] * ss;
    }
    return 0;
}

// Builds and normalises an analysis window of length M for size N into
// `chunk`; returns 0 or the window builder's error.
int analysis_window(QUAREL *q, AuxChunk *chunk, int type, int M, int N, bool normalise)
{
    int half = M / 2, Mf = (M & 1) ? 0 : 1;
    ensure_floats(q, chunk, static_cast<size_t>(M + Mf), true);
    MYFLT *w = static_cast<MYFLT *>(chunk->auxp) + half;
    if (make_window(q, w, type, M) != 0)
        return -1;
    for (int i = 1; i <= half; i++)
        w[-i] = w[i - Mf];
    if (M > N) {
        for (int i = 1; i <= half; i++) {
            double t = i + 0.5 * Mf;
            w[i] = static_cast<MYFLT>(w[i] * std::sin(M_PI * t / N) * N / (M_PI * t));
        }
        if (Mf)
            w[0] = static_cast<MYFLT>(w[0] * std::sin(M_PI / (2.0 * N)) * 2.0 * N / M_PI);
        for (int i = 1; i <= half; i++)
            w[-i] = w[i - Mf];
    }
    if (normalise) {
        double sum = 0.0;
        for (int i = -half; i <= half; i++)
            sum += w[i];
        if (sum != 0.0)
            for (int i = -half; i <= half; i++)
                w[i] = static_cast<MYFLT>(w[i] * 2.0 / sum);
    }
    return 0;
}

int pvsanalset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsAnal *>(data);
    int N = int_arg(*p->fftsize);
    int D = int_arg(*p->overlap);
    int M = int_arg(*p->winsize);
    int type = int_arg(*p->wintype);
    if (sliding_overlap(q, D))
        return pvssanalset(q, p);
    p->sliding = false;
    if (N <= 32) {
        quarelDie(q, "%s", Str("pvsanal: fftsize of 32 is too small!\n"));
        return 1;
    }
    N += N & 1;
    if (N > kMaxStreamSize || M > kMaxStreamSize)
        return init_error(q, Str("pvsanal: fft size %d or window size %d above %d"), N, M,
                          kMaxStreamSize);
    if (M < N) {
        quarelDie(q, "%s", Str("pvsanal: window size too small for fftsize\n"));
        return 1;
    }
    if (D > N / 2) {
        quarelDie(q, "%s", Str("pvsanal: overlap too big for fft size\n"));
        return 1;
    }
    p->N = N;
    p->D = D;
    p->M = M;
    p->frameRate = q->sr / static_cast<MYFLT>(D);
    p->binSpacing = q->sr / static_cast<MYFLT>(N);
    p->ringLen = 4 * M;
    ensure_floats(q, &p->hop, static_cast<size_t>(D), true);
    ensure_floats(q, &p->work, static_cast<size_t>(N) + 2, true);
    ensure_floats(q, &p->lastPhase, static_cast<size_t>(N / 2) + 1, true);
    ensure_floats(q, &p->ring, static_cast<size_t>(p->ringLen), true);
    ensure_floats(q, &p->out->frame, static_cast<size_t>(N) + 2, true);
    if (analysis_window(q, &p->window, type, M, N, true) != 0)
        return -1;
    int half = M / 2;
    p->radToHz = p->frameRate / kTwoPiF;
    p->centre = -static_cast<int64_t>(half / D) * D;
    p->period = centre_period(p->ringLen, N);
    p->writeIndex = 0;
    p->hopPos = 0;
    FsigStream *f = p->out;
    f->fftSize = N;
    f->overlap = D;
    f->windowSize = M;
    f->windowType = type;
    f->format = 0;
    f->sliding = 0;
    f->frameCount = 1;
    return 0;
}

void analyse_frame(QUAREL *q, PvsAnal *p)
{
    const int N = p->N, D = p->D, half = p->M / 2, ringLen = p->ringLen;
    MYFLT *ring = static_cast<MYFLT *>(p->ring.auxp);
    const MYFLT *hop = static_cast<MYFLT *>(p->hop.auxp);
    for (int i = 0; i < D; i++) {
        ring[p->writeIndex] = hop[i];
        if (++p->writeIndex == ringLen)
            p->writeIndex = 0;
    }
    MYFLT *fft = static_cast<MYFLT *>(p->work.auxp);
    std::fill(fft, fft + N + 2, 0.0f);
    const MYFLT *w = static_cast<MYFLT *>(p->window.auxp) + half;
    int64_t start = p->centre - half - 1;
    int ri = static_cast<int>(((start % ringLen) + ringLen) % ringLen);
    int fi = static_cast<int>(((start % N) + N) % N);
    for (int i = -half; i <= half; i++) {
        if (++ri == ringLen)
            ri = 0;
        if (++fi == N)
            fi = 0;
        fft[fi] += w[i] * ring[ri];
    }
    if ((N & (N - 1)) == 0) {
        q->quarelRealFFT(q, fft, N);
        fft[N] = fft[1];
        fft[1] = 0.0f;
        fft[N + 1] = 0.0f;
    } else {
        q->quarelRealFFTnp2(q, fft, N);
    }
    MYFLT *last = static_cast<MYFLT *>(p->lastPhase.auxp);
    MYFLT *out = frame_of(p->out);
    for (int k = 0; k <= N / 2; k++) {
        MYFLT a = fft[2 * k], b = fft[2 * k + 1];
        MYFLT amp = std::hypot(a, b);
        MYFLT diff = 0.0f;
        if (amp >= 1e-10f) {
            MYFLT phase = std::atan2(b, a);
            diff = phase - last[k];
            last[k] = phase;
        }
        if (diff > kPiF)
            diff -= kTwoPiF;
        else if (diff < -kPiF)
            diff += kTwoPiF;
        out[2 * k] = amp;
        out[2 * k + 1] = diff * p->radToHz + static_cast<MYFLT>(k) * p->binSpacing;
    }
    p->centre = reduce_centre(p->centre + D, p->period, half + D);
}

// Frequency-domain window coefficients of the sliding analysis.
struct SlidingWindow {
    double a0, b1, b2;
    bool rectangular;
};

SlidingWindow sliding_window(int type)
{
    switch (type) {
    case 0: return {0.54, 0.23, 0.0, false};
    case 1: return {0.5, 0.25, 0.0, false};
    case 4: return {0.42, 0.25, 0.04, false};
    case 5: return {0.4265907, 0.24828032, 0.038424335, false};
    case 6: return {0.375, 0.25, 0.0625, false};
    case 7: return {0.44959, 0.24682, 0.028385, false};
    case 8: return {0.42323, 0.2486703, 0.03913965, false};
    default: return {1.0, 0.0, 0.0, true};
    }
}

int pvssanal(QUAREL *q, PvsAnal *p)
{
    const int N = p->N, B = p->bins;
    const MYFLT *in = p->ain;
    MYFLT *ring = static_cast<MYFLT *>(p->ring.auxp);
    auto *X = static_cast<double *>(p->dft.auxp);  // (re, im) pairs
    auto *last = static_cast<double *>(p->lastPhase.auxp);
    const auto *cs = static_cast<const double *>(p->twiddles.auxp);
    const double *sn = cs + B;
    MYFLT *frames = frame_of(p->out);
    int type = p->out->windowType;
    SlidingWindow win = sliding_window(type);
    bool known = type == 9 || !win.rectangular;
    const double srOverN = double(q->sr) / N;
    // bins beyond the edges are mirror images of a real signal's spectrum;
    // with N = 2 a neighbour two bins off needs a second reflection
    auto fold = [&](int &k) {
        bool conj = false;
        while (k < 0 || k >= B) {
            k = k < 0 ? -k : N - k;
            conj = !conj;
        }
        return conj;
    };
    auto re = [&](int k) {
        fold(k);
        return X[2 * k];
    };
    auto im = [&](int k) {
        bool conj = fold(k);
        return conj ? -X[2 * k + 1] : X[2 * k + 1];
    };
    for (int n = 0; n < q->ksmps; n++) {
        MYFLT x = in[n];
        double d = double(x) - ring[p->hopPos];
        ring[p->hopPos] = x;
        for (int k = 0; k < B; k++) {
            double a = X[2 * k] + d, b = X[2 * k + 1];
            X[2 * k] = a * cs[k] - b * sn[k];
            X[2 * k + 1] = a * sn[k] + b * cs[k];
        }
        if (++p->hopPos == N)
            p->hopPos = 0;
        if (!known)
            quarelWarning(q, "%s", Str("Unknown window type; replaced by rectangular\n"));
        MYFLT *f = frames + static_cast<size_t>(n) * (N + 2);
        for (int k = 0; k < B; k++) {
            double r = re(k), i = im(k);
            if (!win.rectangular) {
                r = win.a0 * r - win.b1 * (re(k - 1) + re(k + 1)) + win.b2 * (re(k - 2) + re(k + 2));
                i = win.a0 * i - win.b1 * (im(k - 1) + im(k + 1)) + win.b2 * (im(k - 2) + im(k + 2));
            }
            double amp = std::hypot(r, i);
            double phase = std::atan2(i, r);
            double dp = phase - last[k];
            last[k] = phase;
            dp = wrap_pi(dp - kTwoPi * k / N);
            f[2 * k] = static_cast<MYFLT>(amp);
            f[2 * k + 1] = static_cast<MYFLT>((k + dp * N / kTwoPi) * srOverN);
        }
    }
    return 0;
}

int pvsanal(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsAnal *>(data);
    if (!p->ring.auxp) {
        quarelDie(q, "%s", Str("pvsanal: Not Initialised.\n"));
        return 1;
    }
    if (p->sliding)
        return pvssanal(q, p);
    MYFLT *hop = static_cast<MYFLT *>(p->hop.auxp);
    const MYFLT *in = p->ain;
    for (int n = 0; n < q->ksmps; n++) {
        if (p->hopPos == p->D) {
            analyse_frame(q, p);
            p->out->frameCount++;
            p->hopPos = 0;
        }
        hop[p->hopPos++] = in[n];
    }
    return 0;
}

// ---- pvsynth ----

struct PvSynth {
    OpcodeInstanceHeader h;
    MYFLT *aout;
    FsigStream *in;
    MYFLT *init;
    int32_t D, M, N, windowType, format, ringLen;
    MYFLT frameRate, hzToRad, binSpacing;
    int64_t centre, period;
    int32_t readIndex, due, toCopy, hopPos, reducedBin;
    bool sliding;
    bool checked;  // the window lies inside N and frames overlap: grains can be compared
    int32_t bins;
    AuxChunk ring, hop, work, anaWindow, synWindow, phases;
    AuxChunk grain;  // the last frame's inverse transform, before the window
    AuxChunk amps;   // this frame's amplitudes, kept for a second transform
    // sliding: two frames of complex bins, one a snapshot taken every
    // N/4 samples, to compare with the next
    AuxChunk snaps;
    int32_t sinceSnap, snapSlot;
    bool haveSnap;
};

int pvsynthset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvSynth *>(data);
    const FsigStream *f = p->in;
    // a stream whose producer has not run carries zeros: no size to work from;
    // a hop or window past any analysis size would overflow the ring's arithmetic
    if (!stream_shape_ok(f) ||
        (!f->sliding && !(f->windowSize >= 1 && f->windowSize <= kMaxStreamSize &&
                          f->overlap <= kMaxStreamSize)))
        return bad_input_stream(q, "pvsynth", f);
    p->N = f->fftSize;
    p->D = f->overlap;
    p->M = f->windowSize;
    p->windowType = f->windowType;
    p->format = f->format;
    p->sliding = f->sliding != 0;
    const int N = p->N, D = p->D, M = p->M;
    if (p->sliding) {
        p->bins = f->binCount;
        ensure_floats(q, &p->phases, static_cast<size_t>(p->bins) * 2, true);
        ensure_floats(q, &p->ring, static_cast<size_t>(p->bins) * 2, true);
        p->checked = N >= kSlidingCheckMin;
        if (p->checked)
            ensure_floats(q, &p->snaps, static_cast<size_t>(p->bins) * 8);
        p->sinceSnap = p->snapSlot = 0;
        p->haveSnap = false;
        return 0;
    }
    p->frameRate = q->sr / static_cast<MYFLT>(D);
    p->binSpacing = q->sr / static_cast<MYFLT>(N);
    ensure_floats(q, &p->hop, static_cast<size_t>(D), true);
    ensure_floats(q, &p->work, static_cast<size_t>(N) + 2, true);
    ensure_floats(q, &p->phases, static_cast<size_t>(N / 2) + 1, true);
    ensure_floats(q, &p->ring, static_cast<size_t>(4) * M, true);
    ensure_floats(q, &p->grain, static_cast<size_t>(N), true);
    ensure_floats(q, &p->amps, static_cast<size_t>(N / 2) + 1);
    int half = M / 2;
    double s = 0.0;
    p->checked = M <= N && D < M;
    if (M <= N) {
        if (analysis_window(q, &p->synWindow, p->windowType, M, N, true) != 0)
            return -1;
        const MYFLT *w = static_cast<MYFLT *>(p->synWindow.auxp) + half;
        for (int i = -half; i <= half; i += D)
            s += double(w[i]) * w[i];
        // A hop above half the window meets it only near its ends, where it
        // is almost 0: scaled by those points the output grows without
        // bound. There the overlap-added square of the window, as an RMS
        // over the hop, sets the scale, so a steady sine keeps its level.
        if (D > half) {
            double sum = 0.0;
            for (int o = 0; o < D; o++) {
                double g = 0.0;
                for (int i = o - half; i <= half; i += D)
                    g += double(w[i]) * w[i];
                sum += g * g;
            }
            s = std::max(s, std::sqrt(sum / D));
        }
    } else {
        if (analysis_window(q, &p->anaWindow, p->windowType, M, N, false) != 0)
            return -1;
        const MYFLT *a = static_cast<MYFLT *>(p->anaWindow.auxp) + half;
        double sum = 0.0;
        for (int i = -half; i <= half; i++)
            sum += a[i];
        s = sum != 0.0 ? 2.0 / sum : 1.0;
        // the synthesis window is tapered with a sinc of the hop instead of N
        if (analysis_window(q, &p->synWindow, p->windowType, M, D, false) != 0)
            return -1;
    }
    double factor = 1.0 / (s != 0.0 ? s : 1.0);
    if ((N & (N - 1)) == 0)
        factor *= q->quarelGetInverseRealFFTScale(q, N);
    MYFLT *w = static_cast<MYFLT *>(p->synWindow.auxp) + half;
    for (int i = -half; i <= half; i++)
        w[i] = static_cast<MYFLT>(w[i] * factor);
    p->hzToRad = kTwoPiF / p->frameRate;
    p->centre = -static_cast<int64_t>(half / D) * D;
    p->period = centre_period(4LL * M, N);
    p->due = p->toCopy = p->hopPos = 0;
    p->readIndex = 0;
    p->ringLen = 4 * M;
    return 0;
}

void inverse_transform(QUAREL *q, MYFLT *work, int N)
{
    if ((N & (N - 1)) == 0) {
        work[1] = work[N];
        q->quarelInverseRealFFT(q, work, N);
        work[N] = work[N + 1] = 0.0f;
    } else {
        q->quarelInverseRealFFTnp2(q, work, N);
    }
}

// 1 - r^2 of two sets of samples, from their sums of squares and products:
// 0 when one is the other times a positive gain. One side silent (a sound
// starting or stopping, the first frame) leaves nothing to compare: 0.
double correlation_gap(double aa, double bb, double ab)
{
    constexpr double kSilent = 1e-6;
    if (aa <= kSilent * bb || bb <= kSilent * aa)
        return 0.0;
    return ab > 0.0 ? 1.0 - ab / aa * (ab / bb) : 1.0;
}

// How far two successive grains disagree about the samples they share.
// Frames analysed from one signal agree exactly, whatever gain was applied
// to each: each is that signal under its own window. Phases that did not
// come from such an analysis give a large value. `prev` is centred D
// samples before `cur`.
double disagreement(const MYFLT *prev, const MYFLT *cur, const MYFLT *w, int half, int D,
                    int64_t centre, int N)
{
    double aa = 0.0, bb = 0.0, ab = 0.0;
    // window positions -half ... half - D, at (centre + i) mod N: two runs at most
    int j = static_cast<int>((((centre - half) % N) + N) % N);
    for (int i = -half; i <= half - D;) {
        const int run = std::min(half - D - i + 1, N - j);
        const MYFLT *p = prev + j, *c = cur + j, *wa = w + i, *wb = w + i + D;
        for (int r = 0; r < run; r++) {
            double a = double(p[r]) * wa[r], b = double(c[r]) * wb[r];
            aa += a * a;
            bb += b * b;
            ab += a * b;
        }
        i += run;
        j = 0;
    }
    return correlation_gap(aa, bb, ab);
}

// Sets the phase of every bin from the spectral peak whose region holds it,
// as a steady partial has them in a window centred on `centre2` / 2 (mod N):
// the bins of a peak then add in phase at the window's centre whatever
// history their phases integrated. Regions end at the lowest bin between
// two peaks; `amp(k)` is bin k's amplitude.
template <class Amp, class Phase>
void lock_to_peaks(Amp amp, Phase *phase, int bins, int64_t centre2, int N)
{
    const int64_t twoN = 2 * int64_t(N);
    const int64_t turn = ((centre2 % twoN) + twoN) % twoN;
    auto peak_from = [&](int k) {
        for (; k < bins; k++)
            if ((k == 0 || amp(k) > amp(k - 1)) && (k == bins - 1 || amp(k) >= amp(k + 1)) &&
                amp(k) > 0.0f)
                return k;
        return -1;
    };
    auto follow = [&](int from, int to, int peak) {
        const double base = phase[peak], step = M_PI / N;
        // (k - peak) turn mod 2N, stepped from bin to bin
        int64_t m = ((int64_t(from - peak) % twoN + twoN) % twoN) * turn % twoN;
        for (int k = from; k <= to; k++) {
            if (k != peak)
                phase[k] = static_cast<Phase>(base - step * double(m));
            if ((m += turn) >= twoN)
                m -= twoN;
        }
    };
    int p = peak_from(0);
    if (p < 0)
        return;
    int from = 0;
    for (;;) {
        int next = peak_from(p + 1);
        if (next < 0) {
            follow(from, bins - 1, p);
            return;
        }
        int low = p + 1;
        for (int k = p + 2; k < next; k++)
            if (amp(k) < amp(low))
                low = k;
        follow(from, low, p);
        from = low + 1;
        p = next;
    }
}

void synth_frame(QUAREL *q, PvSynth *p)
{
    const int N = p->N, D = p->D, half = p->M / 2, ringLen = p->ringLen;
    MYFLT *work = static_cast<MYFLT *>(p->work.auxp);
    // the stream's header may have changed since init: read no more than it holds
    size_t have = std::min(frame_floats(p->in), static_cast<size_t>(N) + 2);
    std::memcpy(work, frame_of(p->in), have * sizeof(MYFLT));
    std::fill(work + have, work + N + 2, 0.0f);
    MYFLT *phase = static_cast<MYFLT *>(p->phases.auxp);
    MYFLT *amp = static_cast<MYFLT *>(p->amps.auxp);
    for (int k = 0; k <= N / 2; k++) {
        MYFLT a = work[2 * k], fr = work[2 * k + 1];
        MYFLT ph = phase[k] + (fr - static_cast<MYFLT>(k) * p->binSpacing) * p->hzToRad;
        if (k == p->reducedBin)
            ph = std::fmod(ph, kTwoPiF);
        phase[k] = ph;
        amp[k] = a;
        work[2 * k] = a * std::cos(ph);
        work[2 * k + 1] = a * std::sin(ph);
    }
    if (++p->reducedBin > N / 2)
        p->reducedBin = 0;
    inverse_transform(q, work, N);
    MYFLT *grain = static_cast<MYFLT *>(p->grain.auxp);
    const MYFLT *w = static_cast<MYFLT *>(p->synWindow.auxp) + half;
    double dis = p->checked ? disagreement(grain, work, w, half, D, p->centre, N) : 0.0;
    if (dis > kLockAbove) {
        // an even window is symmetric about -0.5
        lock_to_peaks([amp](int k) { return amp[k]; }, phase, N / 2 + 1,
                      2 * p->centre - ((p->M & 1) ? 0 : 1), N);
        for (int k = 0; k <= N / 2; k++) {
            const MYFLT ph = phase[k];
            work[2 * k] = amp[k] * std::cos(ph);
            work[2 * k + 1] = amp[k] * std::sin(ph);
        }
        inverse_transform(q, work, N);
    }
    std::memcpy(grain, work, static_cast<size_t>(N) * sizeof(MYFLT));
    MYFLT *ring = static_cast<MYFLT *>(p->ring.auxp);
    int64_t start = p->centre - half - 1;
    int ri = static_cast<int>(((start % ringLen) + ringLen) % ringLen);
    int wi = static_cast<int>(((start % N) + N) % N);
    for (int i = -half; i <= half; i++) {
        if (++ri == ringLen)
            ri = 0;
        if (++wi == N)
            wi = 0;
        ring[ri] += w[i] * work[wi];
    }
    MYFLT *hop = static_cast<MYFLT *>(p->hop.auxp);
    for (int i = 0; i < p->toCopy; i++) {
        hop[i] = ring[p->readIndex];
        ring[p->readIndex] = 0.0f;
        if (++p->readIndex == ringLen)
            p->readIndex = 0;
    }
    p->centre += D;
    int64_t c = p->centre;
    if (c > D + half) {
        p->due = D;
    } else if (c > half) {
        p->due = static_cast<int32_t>(c - half);
    } else {
        p->due = 0;
        for (int64_t j = std::max<int64_t>(c + half, 1); j < ringLen; j++)
            ring[j] = 0.0f;
    }
    p->toCopy = p->due;
    p->centre = reduce_centre(p->centre, p->period, half + D);
}

// The value at point n (0 ... N - 1 from the window's start) of the signal
// whose spectrum is the complex bins `y` (0 to N/2).
double value_at(const double *y, int bins, int N, int n)
{
    const double zr = std::cos(kTwoPi * n / N), zi = std::sin(kTwoPi * n / N);
    double tr = 1.0, ti = 0.0, sum = 0.0;
    for (int k = 0; k < bins; k++) {
        sum += (k == 0 || 2 * k == N ? 1.0 : 2.0) * (y[2 * k] * tr - y[2 * k + 1] * ti);
        double r = tr * zr - ti * zi;
        ti = tr * zi + ti * zr;
        tr = r;
    }
    return sum;
}

double window_at(const SlidingWindow &w, int n, int N)
{
    if (w.rectangular)
        return 1.0;
    return w.a0 - 2.0 * w.b1 * std::cos(kTwoPi * n / N) + 2.0 * w.b2 * std::cos(2.0 * kTwoPi * n / N);
}

// The sliding form of `disagreement`: frame `cur` against `snap`, taken H
// samples before it, at a few points of the window (frames one sample apart
// say too little about each other).
double sliding_disagreement(const double *snap, const double *cur, int bins, int N, int H,
                            const SlidingWindow &win)
{
    constexpr int kPoints = 8;
    double aa = 0.0, bb = 0.0, ab = 0.0;
    for (int j = 0; j < kPoints; j++) {
        int n = static_cast<int>((2 * j + 1) * int64_t(N - H) / (2 * kPoints));
        double a = value_at(snap, bins, N, n + H) * window_at(win, n, N);
        double b = value_at(cur, bins, N, n) * window_at(win, n + H, N);
        aa += a * a;
        bb += b * b;
        ab += a * b;
    }
    return correlation_gap(aa, bb, ab);
}

int pvsynth_sliding(QUAREL *q, PvSynth *p)
{
    const int N = p->N, B = p->bins;
    const FsigStream *f = p->in;
    // frames as the stream holds them now, no more than init saw
    size_t frame = static_cast<size_t>(f->fftSize) + 2;
    int usable = std::min<int>(B, f->binCount);
    if (frame_floats(f) < frame * static_cast<size_t>(q->ksmps) || usable < 2 ||
        f->fftSize != N)
        return perf_error(q, "%s", Str("pvsynth: input stream changed its size"));
    auto *phase = static_cast<double *>(p->phases.auxp);
    auto *value = static_cast<double *>(p->ring.auxp);
    const double srd = q->sr;
    // the Nyquist bin's sign at the window's middle is (-1)^(N/2)
    const double nyquistSign = ((N / 2) & 1) ? -1.0 : 1.0;
    const int H = N / 4;
    const SlidingWindow win = sliding_window(p->windowType);
    MYFLT *out = p->aout;
    for (int n = 0; n < q->ksmps; n++) {
        const MYFLT *fr = frame_of(f) + n * frame;
        for (int k = 0; k < usable; k++) {
            double a = fr[2 * k], hz = fr[2 * k + 1];
            double ph = phase[k] + (hz - k * srd / N) * (kTwoPi / srd) + kTwoPi * k / N;
            ph = wrap_pi(ph);
            phase[k] = ph;
            value[k] = a * std::cos(ph);
        }
        if (p->checked && ++p->sinceSnap >= H) {
            p->sinceSnap = 0;
            auto *slots = static_cast<double *>(p->snaps.auxp);
            double *snap = slots + size_t(p->snapSlot) * 2 * B;
            double *cur = slots + size_t(1 - p->snapSlot) * 2 * B;
            for (int k = 0; k < usable; k++) {
                cur[2 * k] = value[k];
                cur[2 * k + 1] = fr[2 * k] * std::sin(phase[k]);
            }
            if (p->haveSnap && sliding_disagreement(snap, cur, usable, N, H, win) > kLockAbove) {
                lock_to_peaks([fr](int k) { return fr[2 * k]; }, phase, usable, N, N);
                for (int k = 0; k < usable; k++) {
                    value[k] = fr[2 * k] * std::cos(phase[k]);
                    cur[2 * k] = value[k];
                    cur[2 * k + 1] = fr[2 * k] * std::sin(phase[k]);
                }
            }
            p->snapSlot = 1 - p->snapSlot;
            p->haveSnap = true;
        }
        MYFLT s = 0.0f;
        for (int k = 1; k < usable - 1; k += 2) {
            s -= static_cast<MYFLT>(value[k]);
            if (k + 1 < usable - 1)
                s += static_cast<MYFLT>(value[k + 1]);
        }
        out[n] = static_cast<MYFLT>((value[0] + 2.0 * s + nyquistSign * value[usable - 1]) / N);
    }
    return 0;
}

int pvsynth(QUAREL *q, void *data)
{
    auto *p = static_cast<PvSynth *>(data);
    if (!p->ring.auxp) {
        quarelDie(q, "%s", Str("pvsynth: Not Initialised.\n"));
        return 1;
    }
    if (p->sliding)
        return pvsynth_sliding(q, p);
    if (!frame_of(p->in))
        return perf_error(q, "%s", Str("pvsynth: Not Initialised.\n"));
    MYFLT *hop = static_cast<MYFLT *>(p->hop.auxp);
    MYFLT *out = p->aout;
    for (int n = 0; n < q->ksmps; n++) {
        // frames come every overlap taken at init: the buffers are sized for it
        if (p->hopPos == p->D) {
            synth_frame(q, p);
            p->hopPos = 0;
        }
        out[n] = hop[p->hopPos++];
    }
    return 0;
}

// ---- assignment and pvsinfo ----

int fassign_set(QUAREL *q, void *data)
{
    auto *p = static_cast<FsigAssign *>(data);
    FsigStream *out = p->out;
    const FsigStream *in = p->in;
    if (out == in)
        return 0;
    out->fftSize = in->fftSize;
    out->overlap = in->overlap;
    out->windowSize = in->windowSize;
    out->windowType = in->windowType;
    out->format = in->format;
    out->sliding = in->sliding;
    size_t frame = frame_size(in);
    if (in->sliding) {
        out->binCount = in->binCount;
        q->quarelAuxAlloc(q, frame * q->ksmps * sizeof(MYFLT), &out->frame);
    } else {
        q->quarelAuxAlloc(q, frame * sizeof(MYFLT), &out->frame);
        out->frameCount = 1;
    }
    return 0;
}

int fassign(QUAREL *q, void *data)
{
    auto *p = static_cast<FsigAssign *>(data);
    FsigStream *out = p->out;
    const FsigStream *in = p->in;
    if (out == in || !frame_of(in) || !frame_of(out))
        return 0;
    size_t count = frame_size(in);
    if (in->sliding)
        count *= static_cast<size_t>(q->ksmps);
    else if (out->frameCount != in->frameCount)
        return 0;
    // both chunks were sized at init; a header changed since then copies what fits
    count = std::min({count, frame_floats(in), frame_floats(out)});
    std::memcpy(frame_of(out), frame_of(in), count * sizeof(MYFLT));
    if (!in->sliding)
        out->frameCount++;
    return 0;
}

int pvsinfo(QUAREL *, void *data)
{
    auto *p = static_cast<PvsInfo *>(data);
    *p->overlap = static_cast<MYFLT>(p->in->overlap);
    *p->bins = static_cast<MYFLT>(p->in->fftSize / 2 + 1);
    *p->windowSize = static_cast<MYFLT>(p->in->windowSize);
    *p->format = static_cast<MYFLT>(p->in->format);
    return 0;
}

constexpr auto &row = quarel::opcode_row;

}  // namespace

extern "C" const OpcodeEntry pvs_stream_rows[] = {
    row("=.f", sizeof(FsigAssign), kInitControl, "f", "f", fassign_set, fassign, nullptr),
    row("init.f", sizeof(FsigAssign), kInitOnly, "f", "f", fassign_set, nullptr, nullptr),
    row("pvsinfo", sizeof(PvsInfo), kInitOnly, "iiii", "f", pvsinfo, nullptr, nullptr),
    row("pvsanal", sizeof(PvsAnal), kInitAudio, "f", "aiiiioo", pvsanalset, nullptr, pvsanal),
    row("pvsynth", sizeof(PvSynth), kInitAudio, "a", "fo", pvsynthset, nullptr, pvsynth),
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
