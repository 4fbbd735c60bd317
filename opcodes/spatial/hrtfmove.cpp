// Headphone spatialisers from measured head-related spectra: a moving
// source by block convolution (crossfaded truncated phase or minimum phase
// with interaural delay lines), a fixed source, and a moving source by
// overlapping windowed frames.
#include "opcodes/spatial/hrtf_data.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

namespace hr = quarel::hrtf;

constexpr const char *kRateWarning =
    "\n\nWARNING!!:\nOrchestra SR not compatible with HRTF processing SR of: %.0f\n\n";
constexpr const char *kRateWarning2 =
    "\n\nWARNING!!:\nOrchestra SR not compatiblewith HRTF processing SR of: %.0f\n\n";

// Interaural delays in microseconds, by position number.
const short kItd[hr::kPositions] = {
    0, 45, 91, 136, 159, 204, 249, 272, 295, 317, 363, 385, 272, 408, 454, 454, 408, 385, 363, 317, 295, 295, 249, 204, 159, 136, 91, 45, 0,
    0, 45, 91, 136, 181, 227, 249, 272, 317, 363, 385, 454, 476, 454, 522, 499, 499, 476, 454, 408, 408, 385, 340, 295, 272, 227, 181, 136, 91, 45, 0,
    0, 45, 91, 113, 159, 204, 227, 272, 317, 317, 363, 408, 363, 522, 476, 499, 590, 567, 567, 544, 522, 499, 476, 454, 431, 408, 385, 363, 317, 295, 249, 204, 181, 136, 91, 45, 0,
    0, 45, 91, 113, 159, 204, 249, 295, 317, 363, 340, 385, 431, 476, 522, 544, 612, 658, 658, 635, 658, 522, 499, 476, 454, 408, 385, 363, 340, 295, 272, 227, 181, 136, 91, 45, 0,
    0, 45, 91, 136, 159, 204, 249, 295, 340, 385, 431, 476, 522, 567, 522, 567, 567, 635, 703, 748, 748, 726, 703, 658, 454, 431, 385, 363, 317, 295, 272, 227, 181, 136, 91, 45, 0,
    0, 45, 91, 113, 159, 204, 249, 295, 340, 385, 408, 454, 499, 544, 522, 590, 590, 635, 658, 680, 658, 544, 590, 567, 454, 431, 385, 363, 317, 272, 272, 227, 181, 136, 91, 45, 0,
    0, 45, 68, 113, 159, 204, 227, 272, 317, 340, 385, 431, 454, 499, 499, 544, 567, 590, 590, 590, 590, 567, 567, 476, 454, 408, 385, 340, 340, 295, 249, 204, 159, 136, 91, 45, 0,
    0, 45, 91, 113, 159, 204, 249, 295, 340, 363, 385, 431, 454, 499, 522, 522, 522, 499, 476, 454, 431, 385, 340, 317, 272, 227, 181, 136, 91, 45, 0,
    0, 45, 91, 136, 159, 204, 227, 249, 295, 340, 363, 385, 408, 431, 431, 431, 431, 408, 385, 363, 317, 317, 272, 227, 181, 136, 91, 45, 0,
    0, 45, 91, 136, 181, 204, 227, 272, 295, 317, 340, 340, 363, 363, 340, 317, 295, 249, 204, 159, 113, 68, 23,
    0, 45, 68, 113, 159, 181, 204, 227, 249, 249, 249, 227, 227, 181, 159, 113, 91, 45, 0,
    0, 45, 91, 136, 159, 181, 181, 181, 159, 136, 91, 45, 0,
    0, 45, 68, 91, 68, 45, 0,
    0,
};

// String arguments sit in the opcode struct as MYFLT pointers like the numeric ones, so the
// pointer itself is reinterpreted as character data.
const char *str_arg(MYFLT *p) { return reinterpret_cast<const char *>(p); }

// Carves float buffers out of one aux chunk, cleared. Each starts on a
// 16-byte boundary, as the transforms read their buffers in wide words.
constexpr int kAlign = 4;
// Rounding wastes at most three floats a buffer, and take_memory adds kAlign floats for each of
// this many buffers. hrtfmove carves the most, 23.
constexpr int kMostBuffers = 32;

struct Carver {
    float *at;
    // Advances by whole groups of four floats: a request for 127 moves on by 128. The end of the
    // chunk is not checked, so the size given to take_memory must cover the sum of all takes.
    float *take(int n)
    {
        float *r = at;
        at += (n + kAlign - 1) / kAlign * kAlign;
        return r;
    }
};

// A chunk left from an earlier init is reused if large enough, but cleared either way. The code
// relies on those zeros: the first block has silent tails, and hrtfmove's fold table leaves its
// upper half unset.
void take_memory(QUAREL *q, AuxChunk *chunk, int floats)
{
    const size_t bytes = static_cast<size_t>(floats + kAlign * kMostBuffers) * sizeof(float);
    if (!chunk->auxp || chunk->size < bytes)
        q->quarelAuxAlloc(q, bytes, chunk);
    std::memset(chunk->auxp, 0, bytes);
}

// Block convolution: transformed input times a padded filter spectrum,
// back to 2N samples scaled by the data-rate factor.
void convolve(QUAREL *q, const float *xform, float *spectrum, float *result, int N2, float scale)
{
    // The product goes to result, so the input spectrum survives for the other ear and for
    // hrtfmove's outgoing filter.
    q->quarelRealFFTMult(q, result, const_cast<float *>(xform), spectrum, N2, 1.0f);
    q->quarelInverseRealFFT(q, result, N2);
    for (int i = 0; i < N2; i++)
        result[i] /= scale;
}

// N input samples through N taps give 2N - 1 samples, so both sides are padded to 2N to keep the
// end from wrapping onto the start. Callers carry the part past N into the next block as a tail.
void pad_and_transform(QUAREL *q, const float *resp, float *spectrum, int N)
{
    std::memcpy(spectrum, resp, sizeof(float) * static_cast<size_t>(N));
    std::memset(spectrum + N, 0, sizeof(float) * static_cast<size_t>(N));
    q->quarelRealFFT(q, spectrum, 2 * N);
}

// Spherical-head half phases of bins 1 .. N/2 - 1 into ph[k]; the sign
// says which ear leads.
bool spherical_phase(float az, float el, float radius, float rate, int N, float *ph)
{
    static const float kLow[3][5] = {{1.570024f, 1.378733f, 1.155164f, 1.10123f, 1.0f},
                                     {1.549748f, 1.305457f, 1.124501f, 1.112852f, 1.0f},
                                     {1.550297f, 1.305671f, 1.124456f, 1.112818f, 1.0f}};
    // Row 1 serves 48000, row 2 serves 96000 and row 0 any other rate. Columns 0 to 3 stretch the
    // delay of bins 1 to 4; the last leaves higher bins unchanged.
    const float *low = kLow[rate == 48000.0f ? 1 : rate == 96000.0f ? 2 : 0];
    // Folds left onto right, then back onto front, leaving an angle from 0 to a quarter turn:
    // azimuth 300 becomes 120 degrees, then 60.
    float t = (az <= 180.0f ? az : az - 180.0f) * 3.1415927f / 180.0f;
    if (t > 1.5707964f)
        t = 3.1415927f - t;
    // D is a time in seconds, since it multiplies a frequency below. Radius 8.8 at azimuth 90 and
    // elevation 0 gives (1 + 1.5708) * 8.8 / 34400, about 658 microseconds.
    const float D = std::cos(el * 3.1415927f / 180.0f) * ((std::sin(t) + t) * radius) / 34400.0f;
    const float bin = rate / static_cast<float>(N);
    for (int k = 1; k < N / 2; k++) {
        const float Dk = D * low[k < 5 ? k - 1 : 4];
        // Halved because the two ears take this phase with opposite signs, which puts the full
        // delay between them.
        ph[k] = 6.2831855f * (static_cast<float>(k) * bin) * Dk / 2.0f;
    }
    return az <= 180.0f;
}

// Spectrum of an ear from magnitudes and ±phase.
void polar_spectrum(const float *mag, const float *ph, float sign, float *out, int N)
{
    // The packed spectrum keeps the purely real DC and Nyquist values in its first two slots, so
    // they take no phase. Real and imaginary pairs follow from slot 2.
    out[0] = mag[0];
    out[1] = mag[1];
    for (int k = 1; k < N / 2; k++) {
        const float p = sign * ph[k];
        out[2 * k] = mag[2 * k] * std::cos(p);
        out[2 * k + 1] = mag[2 * k] * std::sin(p);
    }
}

// The self-comparison catches NaN, which passes both range tests. Zero, negative and oversized
// radii also fall back to 8.8.
float head_radius(float r) { return (r <= 0.0f || r > 15.0f || !(r == r)) ? 8.8f : r; }

// ---- hrtfmove ----

struct HrtfMove {
    OpcodeInstanceHeader h;
    MYFLT *outL, *outR, *in, *kaz, *kel, *fileL, *fileR, *imode, *ifade, *irate;
    hr::DataSet d;
    // counter is the place within a block, fadeBlock and fadeSample the progress of a crossfade,
    // and wr each ear's write index. Delay lines wrap at M but are allocated M2 floats.
    int minPhase, F, counter, fadeBlock, fadeSample, startup, M, M2, wr[2];
    float prevAz, prevEl, itd;
    hr::Position near;
    float *inblk, *acc[2], *spec[2], *tail[2], *xform, *res[2], *mag[2], *work[2];
    float *prevSpec[2], *prevRes[2], *prevTail[2], *fold, *line[2];
    AuxChunk mem;
};

int hrtfmove_init(QUAREL *q, void *data)
{
    auto *p = static_cast<HrtfMove *>(data);
    p->minPhase = quarel::trunc_int(*p->imode) == 1;
    const float fade = *p->ifade;
    // The range is tested before the cast, so NaN or a huge value never reaches the integer
    // conversion. 24.9 gives 24 blocks, while 0.5 gives 0 and so the default of 8.
    const int F = fade >= 0.0f && fade < 25.0f ? static_cast<int>(fade) : 0;
    p->F = (F < 1 || F > 24) ? 8 : F;
    if (int r = hr::load(q, str_arg(p->fileL), str_arg(p->fileR), hr::choose_rate(*p->irate),
                         &p->d, kRateWarning))
        return r;
    const int N = p->d.N;
    // At 44100 these come to 48 floats allocated and 41 used.
    p->M2 = static_cast<int>(p->d.rate * 0.0011);
    p->M = static_cast<int>(p->d.rate * 0.00095f);
    take_memory(q, &p->mem, N + 2 * (2 * N) * 2 + 2 * (N - 1) + 2 * N + 2 * 2 * N + 4 * N +
                                2 * (2 * N) + 2 * (2 * N) + 2 * (N - 1) + N + 2 * p->M2);
    Carver c{static_cast<float *>(p->mem.auxp)};
    p->inblk = c.take(N);
    p->xform = c.take(2 * N);
    for (int e = 0; e < 2; e++) {
        p->acc[e] = c.take(2 * N);
        p->spec[e] = c.take(2 * N);
        p->tail[e] = c.take(N - 1);
        p->res[e] = c.take(2 * N);
        p->mag[e] = c.take(N);
        p->work[e] = c.take(N);
        p->prevSpec[e] = c.take(2 * N);
        p->prevRes[e] = c.take(2 * N);
        p->prevTail[e] = c.take(N - 1);
        p->line[e] = c.take(p->M2);
    }
    p->fold = c.take(N);
    // Weights that fold a cepstrum onto its causal half: 1 at both ends, 2 between, and 0 above
    // N/2 from the cleared memory.
    p->fold[0] = 1.0f;
    for (int i = 1; i < N / 2; i++)
        p->fold[i] = 2.0f;
    p->fold[N / 2] = 1.0f;
    p->prevAz = -1.0f;
    p->prevEl = -41.0f;
    // No measured position has number -1, so the first truncated-phase lookup takes its nearest
    // position as new.
    p->near = {-1, false};
    p->counter = p->fadeBlock = p->fadeSample = p->startup = 0;
    p->itd = 0.0f;
    p->wr[0] = p->wr[1] = 0;
    return 0;
}

// Rebuilds both ears' spectra for a new direction. Magnitudes are interpolated in both modes; the
// phase comes either from the nearest measured position or, in minimum-phase mode, from the
// magnitudes themselves, with the interaural delay interpolated separately into itd.
void hrtfmove_filters(QUAREL *q, HrtfMove *p, float az, float el, bool *fadeStarts)
{
    const int N = p->d.N;
    const hr::Lookup l = hr::lookup(az, el);
    const float *nearRec[2] = {nullptr, nullptr};
    if (!p->minPhase) {
        const hr::Position n = hr::nearest(az, el);
        if (n.number != p->near.number || n.swapped != p->near.swapped) {
            // startup equals N at the first block, so that block installs its filter without a
            // fade: there is no earlier filter to fade from.
            if (p->startup > N) {
                if (p->fadeBlock != 0) {
                    q->quarelMessage(q, "%s",
                                     Str("\nWARNING: fades are overlapping: this could lead to "
                                         "noise: reduce fade size or change trajectory\n\n"));
                    p->fadeBlock = 0;
                }
                p->fadeSample = 0;
                *fadeStarts = true;
                // The outgoing filter must be saved here, before the loop below overwrites spec.
                for (int e = 0; e < 2; e++)
                    std::memcpy(p->prevSpec[e], p->spec[e], sizeof(float) * 2 * N);
            }
            p->near = n;
        }
        hr::records(p->d, p->near, &nearRec[0], &nearRec[1]);
    }
    hr::interpolate(p->d, l, p->mag[0], p->mag[1]);
    for (int e = 0; e < 2; e++) {
        float *w = p->work[e];
        const float *m = p->mag[e];
        if (!p->minPhase) {
            const float *nr = nearRec[e];
            // DC and Nyquist are real, so the nearest record lends just its sign, not an angle.
            w[0] = nr[0] < 0.0f ? -m[0] : m[0];
            w[1] = nr[1] < 0.0f ? -m[1] : m[1];
            for (int k = 1; k < N / 2; k++) {
                const float ph = nr[2 * k + 1];
                w[2 * k] = m[2 * k] * std::cos(ph);
                w[2 * k + 1] = m[2 * k] * std::sin(ph);
            }
        } else {
            // The floor keeps a zero magnitude from becoming minus infinity, which the inverse
            // transform would spread over every sample.
            auto lg = [](float v) { return std::log(v == 0.0f ? 1e-8f : v); };
            w[0] = lg(m[0]);
            w[1] = lg(m[1]);
            for (int k = 1; k < N / 2; k++) {
                w[2 * k] = lg(m[2 * k]);
                w[2 * k + 1] = 0.0f;
            }
            // Minimum phase by way of the cepstrum: the inverse transform of the log magnitudes is
            // folded onto its causal half, and the forward transform then holds log magnitude in
            // the real parts and the matching phase in the imaginary parts.
            q->quarelInverseRealFFT(q, w, N);
            for (int i = 0; i < N; i++)
                w[i] *= p->fold[i];
            q->quarelRealFFT(q, w, N);
            w[0] = std::exp(w[0]);
            w[1] = std::exp(w[1]);
            for (int k = 1; k < N / 2; k++) {
                const float a = std::exp(w[2 * k]), b = w[2 * k + 1];
                w[2 * k] = a * std::cos(b);
                w[2 * k + 1] = a * std::sin(b);
            }
        }
        q->quarelInverseRealFFT(q, w, N);
        pad_and_transform(q, w, p->spec[e], N);
    }
    if (p->minPhase) {
        auto v = [](int row, int idx) {
            return static_cast<float>(kItd[hr::position(row, idx).number]) * 1e-6f;
        };
        // Interpolates in azimuth on the lower and upper rings, then in elevation. With 204 and
        // 249 below, 159 and 204 above and all fractions 0.5, the rings give 226.5 and 181.5 and
        // the result is 204 microseconds.
        const float low = v(l.L, l.iL) + (v(l.L, l.jL) - v(l.L, l.iL)) * l.faL;
        const float up = v(l.U, l.iU) + (v(l.U, l.jU) - v(l.U, l.iU)) * l.faU;
        p->itd = low + (up - low) * l.fe;
    }
}

// Turns one full input block into the next N output samples. Position is read once here, so
// movement takes effect in steps of N samples.
void hrtfmove_block(QUAREL *q, HrtfMove *p)
{
    const int N = p->d.N, N2 = 2 * N;
    const float scale = p->d.rate / 38000.0f;
    const float el = hr::clamp_elevation(*p->kel), az = hr::wrap_azimuth(*p->kaz);
    bool fadeStarts = false;
    if (az != p->prevAz || el != p->prevEl) {
        hrtfmove_filters(q, p, az, el, &fadeStarts);
        p->prevAz = az;
        p->prevEl = el;
    }
    for (int e = 0; e < 2; e++) {
        // The second half of acc is the overlap of the last block and must be copied before the
        // new result replaces it.
        std::memcpy(p->tail[e], p->acc[e] + N, sizeof(float) * (N - 1));
        if (!p->minPhase) {
            // On the first block of a fade the outgoing filter was still the current one, so its
            // overlap lies in acc. On later blocks it lies in prevRes.
            if (fadeStarts)
                std::memcpy(p->prevTail[e], p->acc[e] + N, sizeof(float) * (N - 1));
            else if (p->fadeBlock != 0)
                std::memcpy(p->prevTail[e], p->prevRes[e] + N, sizeof(float) * (N - 1));
        }
    }
    std::memcpy(p->xform, p->inblk, sizeof(float) * N);
    std::memset(p->xform + N, 0, sizeof(float) * N);
    q->quarelRealFFT(q, p->xform, N2);
    for (int e = 0; e < 2; e++) {
        convolve(q, p->xform, p->spec[e], p->res[e], N2, 1.0f);
        for (int i = 0; i < N2; i++)
            p->acc[e][i] = p->res[e][i] / scale;
    }
    // A separate flag is needed because fadeBlock has already wrapped to 0 on a fade's last block,
    // which must still be mixed. With F = 8 it runs 1 to 7, then 0, making eight blocks.
    bool crossfading = false;
    if (!p->minPhase && (fadeStarts || p->fadeBlock != 0)) {
        for (int e = 0; e < 2; e++)
            convolve(q, p->xform, p->prevSpec[e], p->prevRes[e], N2, scale);
        p->fadeBlock = (p->fadeBlock + 1) % p->F;
        crossfading = true;
    }
    if (crossfading) {
        const float T = static_cast<float>(p->F * N);
        for (int k = 0; k < N; k++) {
            const float c = static_cast<float>(p->fadeSample);
            for (int e = 0; e < 2; e++) {
                // The overlap has N - 1 samples, so the last sample of the block gets none.
                const float t = k < N - 1 ? p->tail[e][k] : 0.0f;
                const float pt = k < N - 1 ? p->prevTail[e][k] : 0.0f;
                // The weights add up to 1. The new filter rises from 0 towards 1 over F * N
                // samples, with fadeSample carrying the ramp across blocks.
                p->acc[e][k] = c * (p->acc[e][k] + t) / T +
                               (1.0f - c / T) * (pt + p->prevRes[e][k]);
            }
            p->fadeSample++;
        }
    } else {
        for (int e = 0; e < 2; e++)
            for (int k = 0; k < N - 1; k++)
                p->acc[e][k] += p->tail[e][k];
    }
    if (p->minPhase) {
        float d = p->itd * p->d.rate;
        // The negated comparison also catches NaN, which becomes M. A delay of 590 microseconds at
        // 44100 is about 26 samples.
        if (!(d <= static_cast<float>(p->M)))
            d = static_cast<float>(p->M);
        if (!(d >= 0.0f))
            d = 0.0f;
        // prevAz already holds this block's azimuth. Up to 180 the source is on the right, so the
        // left ear, index 0, is delayed.
        const int lagging = p->prevAz <= 180.0f ? 0 : 1;
        const int M = p->M;
        for (int e = 0; e < 2; e++) {
            // The near ear still runs through its line with zero delay, so its history is ready
            // when the source changes sides.
            const float de = e == lagging ? d : 0.0f;
            float *line = p->line[e];
            int w = p->wr[e];
            for (int s = 0; s < N; s++) {
                // The read point trails the write index and wraps. With M = 41, w = 3 and a delay
                // of 5.5 it is 38.5, halfway between the samples written 6 and 5 steps ago.
                float r = static_cast<float>(w) - de;
                if (r < 0.0f)
                    r += static_cast<float>(M);
                else if (r >= static_cast<float>(M))
                    r -= static_cast<float>(M);
                // The write comes before the read because a delay below one sample needs the
                // sample just stored.
                line[w] = p->acc[e][s];
                int i = static_cast<int>(r);
                // Adding M to a tiny negative r can round to exactly M, which would index past the
                // line's last slot.
                if (i >= M)
                    i = M - 1;
                const int j = i + 1 == M ? 0 : i + 1;
                p->acc[e][s] = line[i] + (r - static_cast<float>(i)) * (line[j] - line[i]);
                w = w + 1 == M ? 0 : w + 1;
            }
            p->wr[e] = w;
        }
    }
}

// Plays the block computed last while collecting the next, which delays the output by N samples.
// ksmps need not divide N, since counter persists between calls.
int hrtfmove_audio(QUAREL *q, void *data)
{
    auto *p = static_cast<HrtfMove *>(data);
    const int N = p->d.N;
    for (int i = 0; i < q->ksmps; i++) {
        p->inblk[p->counter] = p->in[i];
        p->outL[i] = p->acc[0][p->counter];
        p->outR[i] = p->acc[1][p->counter];
        p->counter++;
        // Stops at N + 2, enough to pass the test in hrtfmove_filters without growing for as long
        // as the note lasts.
        if (!p->minPhase && p->startup < N + 2)
            p->startup++;
        if (p->counter == N) {
            hrtfmove_block(q, p);
            p->counter = 0;
        }
    }
    return 0;
}

// ---- hrtfstat ----

struct HrtfStat {
    OpcodeInstanceHeader h;
    MYFLT *outL, *outR, *in, *iaz, *iel, *fileL, *fileR, *iradius, *irate;
    hr::DataSet d;
    int counter;
    float *inblk, *acc[2], *spec[2], *tail[2], *xform, *res[2];
    AuxChunk mem, work;
};

int hrtfstat_init(QUAREL *q, void *data)
{
    auto *p = static_cast<HrtfStat *>(data);
    if (int r = hr::load(q, str_arg(p->fileL), str_arg(p->fileR), hr::choose_rate(*p->irate),
                         &p->d, kRateWarning))
        return r;
    const int N = p->d.N;
    const float radius = head_radius(*p->iradius);
    take_memory(q, &p->mem, N + 2 * N + 2 * (2 * N + 2 * N + (N - 1) + 2 * N));
    Carver c{static_cast<float *>(p->mem.auxp)};
    p->inblk = c.take(N);
    p->xform = c.take(2 * N);
    for (int e = 0; e < 2; e++) {
        p->acc[e] = c.take(2 * N);
        p->spec[e] = c.take(2 * N);
        p->tail[e] = c.take(N - 1);
        p->res[e] = c.take(2 * N);
    }
    take_memory(q, &p->work, 3 * N);
    Carver w{static_cast<float *>(p->work.auxp)};
    float *mag[2] = {w.take(N), w.take(N)};
    float *ph = w.take(N);
    const float el = hr::clamp_elevation(*p->iel), az = hr::wrap_azimuth(*p->iaz);
    hr::interpolate(p->d, hr::lookup(az, el), mag[0], mag[1]);
    const bool rightNear = spherical_phase(az, el, radius, p->d.rate, N, ph);
    for (int e = 0; e < 2; e++) {
        // The far ear's phase lags.
        const float sign = (e == 0) == rightNear ? -1.0f : 1.0f;
        // The ear's res buffer serves as scratch for the impulse response and is cleared again
        // afterwards.
        float *h = p->res[e];
        polar_spectrum(mag[e], ph, sign, h, N);
        q->quarelInverseRealFFT(q, h, N);
        // The phases put part of the response before time zero, wrapped to the end of the buffer.
        // Turning it by N/2 makes it causal, at the price of the same N/2 delay in both ears.
        for (int i = 0; i < N; i++)
            p->spec[e][i] = h[(i + N / 2) % N];
        std::memset(p->spec[e] + N, 0, sizeof(float) * N);
        q->quarelRealFFT(q, p->spec[e], 2 * N);
        std::memset(h, 0, sizeof(float) * 2 * N);
    }
    p->counter = 0;
    return 0;
}

int hrtfstat_audio(QUAREL *q, void *data)
{
    auto *p = static_cast<HrtfStat *>(data);
    const int N = p->d.N;
    const float scale = p->d.rate / 38000.0f;
    for (int i = 0; i < q->ksmps; i++) {
        p->inblk[p->counter] = p->in[i];
        p->outL[i] = p->acc[0][p->counter];
        p->outR[i] = p->acc[1][p->counter];
        if (++p->counter < N)
            continue;
        // Overlaps are saved first because convolve writes straight into acc.
        for (int e = 0; e < 2; e++)
            std::memcpy(p->tail[e], p->acc[e] + N, sizeof(float) * (N - 1));
        std::memcpy(p->xform, p->inblk, sizeof(float) * N);
        std::memset(p->xform + N, 0, sizeof(float) * N);
        q->quarelRealFFT(q, p->xform, 2 * N);
        for (int e = 0; e < 2; e++) {
            convolve(q, p->xform, p->spec[e], p->acc[e], 2 * N, scale);
            for (int k = 0; k < N - 1; k++)
                p->acc[e][k] += p->tail[e][k];
        }
        p->counter = 0;
    }
    return 0;
}

// ---- hrtfmove2 ----

struct HrtfMove2 {
    OpcodeInstanceHeader h;
    MYFLT *outL, *outR, *in, *kaz, *kel, *fileL, *fileR, *ioverlap, *iradius, *irate;
    hr::DataSet d;
    int O, H, hop, frame;
    float radius, prevAz, prevEl;
    float *inFrames, *outFrames[2], *xform, *spec[2], *mag[2], *ph, *win;
    int *inCount, *outCount;
    AuxChunk mem, counts;
};

int hrtfmove2_init(QUAREL *q, void *data)
{
    auto *p = static_cast<HrtfMove2 *>(data);
    const float ov = *p->ioverlap;
    // Checked before the cast as in hrtfmove_init. Values such as 3 that are not a listed overlap
    // become 4.
    const int O = ov >= 0.0f && ov < 17.0f ? static_cast<int>(ov) : 0;
    p->O = (O == 2 || O == 4 || O == 8 || O == 16) ? O : 4;
    p->radius = head_radius(*p->iradius);
    if (int r = hr::load(q, str_arg(p->fileL), str_arg(p->fileR), hr::choose_rate(*p->irate),
                         &p->d, kRateWarning2))
        return r;
    const int N = p->d.N;
    p->H = N / p->O;
    take_memory(q, &p->mem, 3 * p->O * N + N + 2 * N + 2 * N + N + N);
    Carver c{static_cast<float *>(p->mem.auxp)};
    p->inFrames = c.take(p->O * N);
    p->outFrames[0] = c.take(p->O * N);
    p->outFrames[1] = c.take(p->O * N);
    p->xform = c.take(N);
    p->spec[0] = c.take(N);
    p->spec[1] = c.take(N);
    p->mag[0] = c.take(N);
    p->mag[1] = c.take(N);
    p->ph = c.take(N);
    p->win = c.take(N);
    // A raised cosine that is zero at both ends, applied to the input frames and again to the
    // output frames.
    for (int n = 0; n < N; n++)
        p->win[n] = 0.5f - 0.5f * std::cos(static_cast<float>(n) * 6.2831855f /
                                           static_cast<float>(N - 1));
    const size_t bytes = sizeof(int) * 2 * static_cast<size_t>(p->O);
    if (!p->counts.auxp || p->counts.size < bytes)
        q->quarelAuxAlloc(q, bytes, &p->counts);
    p->inCount = static_cast<int *>(p->counts.auxp);
    p->outCount = p->inCount + p->O;
    // With N = 128 and O = 4 the counts start at 0, 32, 64 and 96, so frame 3 fills first, after
    // 32 samples, followed by 2, 1 and 0.
    for (int j = 0; j < p->O; j++)
        p->inCount[j] = p->outCount[j] = p->H * j;
    p->hop = p->frame = 0;
    p->prevAz = -1.0f;
    p->prevEl = -41.0f;
    return 0;
}

int hrtfmove2_audio(QUAREL *q, void *data)
{
    auto *p = static_cast<HrtfMove2 *>(data);
    const int N = p->d.N, O = p->O;
    // O windowed frames overlap at each output sample, so the divisor grows with O to hold the
    // level.
    const float scale = (p->d.rate / 44100.0f) * static_cast<float>(O) * 0.5f;
    for (int i = 0; i < q->ksmps; i++) {
        const float x = p->in[i];
        for (int j = 0; j < O; j++) {
            int &c = p->inCount[j];
            if (c < N)
                p->inFrames[j * N + c] = x * p->win[c];
            c++;
        }
        int t = -1;
        if (++p->hop == p->H) {
            const float el = hr::clamp_elevation(*p->kel), az = hr::wrap_azimuth(*p->kaz);
            if (az != p->prevAz || el != p->prevEl) {
                hr::interpolate(p->d, hr::lookup(az, el), p->mag[0], p->mag[1]);
                const bool rightNear = spherical_phase(az, el, p->radius, p->d.rate, N, p->ph);
                for (int e = 0; e < 2; e++)
                    polar_spectrum(p->mag[e], p->ph, (e == 0) == rightNear ? -1.0f : 1.0f,
                                   p->spec[e], N);
                p->prevAz = az;
                p->prevEl = el;
            }
            // Steps downwards to match the staggered counts: the highest frame fills first, and
            // after frame 0 it wraps to O - 1.
            p->frame = p->frame == 0 ? O - 1 : p->frame - 1;
            t = p->frame;
            std::memcpy(p->xform, p->inFrames + t * N, sizeof(float) * N);
            p->inCount[t] = 0;
            q->quarelRealFFT(q, p->xform, N);
            for (int e = 0; e < 2; e++) {
                float *o = p->outFrames[e] + t * N;
                // The length is N, without padding, so this convolution is circular. The output
                // window fades the ends of the frame.
                convolve(q, p->xform, p->spec[e], o, N, scale);
            }
        }
        float sum[2] = {0.0f, 0.0f};
        for (int j = 0; j < O; j++) {
            const int d = p->outCount[j];
            if (d < N) {
                sum[0] += p->win[d] * p->outFrames[0][j * N + d];
                sum[1] += p->win[d] * p->outFrames[1][j * N + d];
            }
            p->outCount[j]++;
        }
        p->outL[i] = sum[0];
        p->outR[i] = sum[1];
        // The restart waits until this sample has been summed. The finished frame is at slot N -
        // 1, where the window is practically zero, so the new contents begin at slot 0 on the next
        // sample.
        if (t >= 0) {
            p->outCount[t] = 0;
            p->hop = 0;
        }
    }
    return 0;
}

// The argument strings follow the order of the pointers in each struct, outputs first, and must
// change together with them.
OpcodeEntry hrtf_rows[] = {
    quarel::opcode_row("hrtfmove", sizeof(HrtfMove), quarel::kInitAudio, "aa", "akkSSooo",
                       hrtfmove_init, nullptr, hrtfmove_audio),
    quarel::opcode_row("hrtfstat", sizeof(HrtfStat), quarel::kInitAudio, "aa", "aiiSSoo",
                       hrtfstat_init, nullptr, hrtfstat_audio),
    quarel::opcode_row("hrtfmove2", sizeof(HrtfMove2), quarel::kInitAudio, "aa", "akkSSooo",
                       hrtfmove2_init, nullptr, hrtfmove2_audio),
};

}  // namespace

long hrtfopcodes_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(hrtf_rows, rows);
}
