// pvsifd: amplitudes with frequencies from the phase derivative, measured
// through a differentiated window, plus the bin phases as a second stream.
#include "opcodes/spectral/ifd.h"
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace quarel;

namespace {

constexpr auto &row = quarel::opcode_row;

constexpr double kTwoPi = 6.283185307179586;
// Every buffer holds a whole window, so memory grows with N * N / hop.
constexpr size_t kMaxBufferedSamples = size_t(1) << 26;

template <class T>
T *chunk_of(const AuxChunk &c)
{
    return static_cast<T *>(c.auxp);
}

// Makes the chunk hold at least `bytes`, keeping a large enough block.
void ensure_bytes(QUAREL *q, AuxChunk *c, size_t bytes, bool clear)
{
    if (!c->auxp || c->size < bytes)
        q->quarelAuxAlloc(q, bytes, c);
    else if (clear)
        std::memset(c->auxp, 0, c->size);
}

// One frame from a full buffer x; the buffer is consumed.
void analyse(QUAREL *q, PvsIfd *p, MYFLT *x)
{
    const int32_t N = p->N, half = N / 2;
    MYFLT *d = chunk_of<MYFLT>(p->diffSig);
    const MYFLT *w = chunk_of<MYFLT>(p->window);
    const MYFLT *dw = chunk_of<MYFLT>(p->diffWindow);
    for (int32_t i = 0; i < N; i++) {
        d[i] = dw[i] * x[i];
        x[i] = w[i] * x[i];
    }
    // centre the window on sample 0 so the phases refer to its middle
    std::swap_ranges(x, x + half, x + half);
    std::swap_ranges(d, d + half, d + half);
    q->quarelRealFFT(q, x, N);
    q->quarelRealFFT(q, d, N);

    MYFLT *fo = frame_of(p->freqOut);
    MYFLT *po = frame_of(p->phaseOut);
    // a two-point von Hann window is all zeros: nothing to scale
    const double s = p->windowSum != 0
                         ? static_cast<double>(p->scale) / static_cast<double>(p->windowSum)
                         : 0.0;
    const double spacing = p->binSpacing, radToHz = p->radToHz;
    for (int32_t k = 1; k < half; k++) {
        double a = s * x[2 * k], b = s * x[2 * k + 1];
        double da = s * d[2 * k], db = s * d[2 * k + 1];
        double power = a * a + b * b;
        MYFLT amp = static_cast<MYFLT>(std::sqrt(power));
        fo[2 * k] = po[2 * k] = amp;
        if (power == 0) {
            fo[2 * k + 1] = static_cast<MYFLT>(k * spacing);
            po[2 * k + 1] = 0;
            continue;
        }
        fo[2 * k + 1] = static_cast<MYFLT>(k * spacing + (a * db - b * da) / power * radToHz);
        // Follow the previous phase: a remainder keeps the step in [-pi, pi]
        // however far apart the two are, and a phase that went bad restarts.
        MYFLT phi = static_cast<MYFLT>(std::atan2(b, a));
        double prev = po[2 * k + 1];
        double next = prev + std::remainder(static_cast<double>(phi) - prev, kTwoPi);
        po[2 * k + 1] = std::isfinite(next) ? static_cast<MYFLT>(next) : phi;
    }
    fo[0] = po[0] = static_cast<MYFLT>(s * x[0]);
    fo[1] = po[1] = 0;
    fo[N] = po[N] = static_cast<MYFLT>(s * x[1]);
    fo[N + 1] = q->sr * 0.5f;
    po[N + 1] = 0;
    p->freqOut->frameCount++;
    p->phaseOut->frameCount++;
}

}  // namespace

namespace quarel {

int pvsifd_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsIfd *>(data);
    p->skipped = 0;
    const int32_t N = int_arg(*p->ifftsize);
    const int32_t H = int_arg(*p->ihop);
    const int32_t type = int_arg(*p->iwintype);
    p->scale = *p->iscale;
    if (H < 1)
        return init_error(q, Str("pvsifd: hopsize %d should be at least 1"), static_cast<int>(H));
    if (N % H != 0) {
        quarelDie(q, "%s", Str("pvsifd: fftsize should be an integral multiple of hopsize"));
        return 1;
    }
    if (N <= 0 || (N & (N - 1)) != 0) {
        quarelDie(q, "%s", Str("pvsifd: fftsize should be power-of-two"));
        return 1;
    }
    const int32_t count = N / H;
    if (N < 2 || N > kMaxStreamSize ||
        static_cast<size_t>(count) * static_cast<size_t>(N) > kMaxBufferedSamples)
        return init_error(q, Str("pvsifd: fftsize %d with hopsize %d is out of range"),
                          static_cast<int>(N), static_cast<int>(H));
    double alpha;
    if (type == 0) {
        alpha = 0.54;
    } else if (type == 1) {
        alpha = 0.5;
    } else {
        quarelDie(q, "%s", Str("pvsifd: unsupported value for iwintype\n"));
        return 1;
    }
    p->N = N;
    p->hop = H;
    p->windowType = type;
    p->bufferCount = count;

    const size_t n = static_cast<size_t>(N);
    ensure_bytes(q, &p->frames, static_cast<size_t>(count) * n * sizeof(MYFLT), true);
    ensure_bytes(q, &p->diffSig, n * sizeof(MYFLT), true);
    ensure_bytes(q, &p->window, n * sizeof(MYFLT), false);
    ensure_bytes(q, &p->diffWindow, n * sizeof(MYFLT), false);
    ensure_bytes(q, &p->counts, static_cast<size_t>(count) * sizeof(int32_t), false);
    ensure_floats(q, &p->freqOut->frame, n + 2, true);
    ensure_floats(q, &p->phaseOut->frame, n + 2, true);

    FsigStream *outs[2] = {p->freqOut, p->phaseOut};
    for (int i = 0; i < 2; i++) {
        outs[i]->fftSize = N;
        outs[i]->overlap = H;
        outs[i]->windowSize = N;
        outs[i]->windowType = type;
        outs[i]->frameCount = 1;
        outs[i]->format = i;
    }

    // staggered by one hop, so some buffer completes every hop
    int32_t *fill = chunk_of<int32_t>(p->counts);
    for (int32_t j = 0; j < count; j++)
        fill[j] = j * H;

    MYFLT *w = chunk_of<MYFLT>(p->window);
    MYFLT *dw = chunk_of<MYFLT>(p->diffWindow);
    double sum = 0;
    for (int32_t i = 0; i < N; i++) {
        w[i] = static_cast<MYFLT>(alpha - (1 - alpha) * std::cos(i * kTwoPi / (N - 1)));
        sum += w[i];
    }
    for (int32_t i = 0; i < N; i++)
        dw[i] = w[i] - (i + 1 < N ? w[i + 1] : 0.0f);
    p->windowSum = static_cast<MYFLT>(sum);
    p->radToHz = static_cast<double>(q->sr) / static_cast<double>(6.2831855f);
    p->binSpacing = static_cast<double>(q->sr) / N;
    return 0;
}

int pvsifd_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsIfd *>(data);
    if (!p->frames.auxp || !p->counts.auxp || !p->freqOut->frame.auxp ||
        !p->phaseOut->frame.auxp)
        return perf_error(q, "%s", Str("pvsifd: not initialised"));
    const int32_t N = p->N, count = p->bufferCount;
    MYFLT *frames = chunk_of<MYFLT>(p->frames);
    int32_t *fill = chunk_of<int32_t>(p->counts);
    const MYFLT *in = p->ain;
    const int ksmps = q->ksmps;
    int n = 0;
    // In runs up to the next completed buffer: the counts are staggered, so
    // at most one buffer completes at any sample.
    while (n < ksmps) {
        int32_t run = ksmps - n;
        for (int32_t j = 0; j < count; j++)
            run = std::min(run, N - fill[j]);
        for (int32_t j = 0; j < count; j++) {
            std::memcpy(frames + static_cast<size_t>(j) * N + fill[j], in + n,
                        static_cast<size_t>(run) * sizeof(MYFLT));
            fill[j] += run;
        }
        n += run;
        for (int32_t j = 0; j < count; j++) {
            if (fill[j] < N)
                continue;
            if (p->skipped < count)
                p->skipped++;
            else
                analyse(q, p, frames + static_cast<size_t>(j) * N);
            fill[j] = 0;
        }
    }
    return 0;
}

}  // namespace quarel

namespace {

const OpcodeEntry ifd_rows[] = {
    row("pvsifd", sizeof(PvsIfd), kInitAudio, "ff", "aiiip", pvsifd_init, nullptr, pvsifd_perf),
};

}  // namespace

extern "C" int ifd_init_(QUAREL *q) { return quarel::append_rows(q, ifd_rows); }
