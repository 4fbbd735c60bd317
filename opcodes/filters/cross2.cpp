// Cross-synthesis: the spectral envelope of the second input, normalised
// and smoothed, weights the spectrum of the first; frames are windowed,
// transformed with the module's own Hartley transform and overlap-added.
#include "opcodes/filters/hartley.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

using quarel::init_error;

// Below this an envelope segment is longer than the transform.
constexpr double kMinFrame = 16;
constexpr double kMaxFrame = 1 << 24;
constexpr int kSegment = 16;

struct Cross2 {
    OpcodeInstanceHeader h;
    MYFLT *out, *as1, *as2, *len, *iovl, *iwin, *kbias;
    AuxChunk mem;
    AuxChunk twiddles;
    // All five point into mem, 2 * n values apart. The three buffers are rings that use their
    // first n slots; in1 and in2 are scratch for one transform of 2 * n.
    MYFLT *buffer_in1, *buffer_in2, *buffer_out, *in1, *in2;
    FunctionTable *ftp;
    int32_t size;    // n
    int32_t count;   // ring position
    MYFLT ovlp;      // s
};

// Values of 1 or less give 1. Past 2^30 the shift would overflow; cross2_init passes at most 2^25.
int32_t round_up_pow2(int64_t v)
{
    int32_t n = 1;
    while (n < v)
        n <<= 1;
    return n;
}

void forward(MYFLT *x, int32_t N, const float *tw)
{
    quarel::hartley::transform(x, N, tw);
    // Half the sum and half the difference of a mirrored Hartley pair are its cosine and sine
    // parts, left at k and N - k. The values at 0 and N / 2 have no partner and stay as they are.
    for (int32_t k = 1; k < N / 2; k++) {
        const MYFLT a = x[k], b = x[N - k];
        x[k] = (a + b) * 0.5f;
        x[N - k] = (a - b) * 0.5f;
    }
}

void inverse(MYFLT *x, int32_t N, const float *tw)
{
    // Undoes the split of forward: a pair 3, 1 became 2, 1 and becomes 3, 1 again. The Hartley
    // transform is its own inverse but for a factor N, hence the scaling.
    for (int32_t k = 1; k < N / 2; k++) {
        const MYFLT a = x[k], b = x[N - k];
        x[k] = a + b;
        x[N - k] = a - b;
    }
    const MYFLT r = 1.0f / static_cast<MYFLT>(N);
    for (int32_t k = 0; k < N; k++)
        x[k] *= r;
    quarel::hartley::transform(x, N, tw);
}

void magnitudes(MYFLT *x, int32_t N)
{
    MYFLT m = 0;
    for (int32_t k = 1; k < N / 2; k++) {
        // The magnitude replaces the cosine part; the upper half keeps its sine parts. The values
        // at 0 and N / 2 do not count towards the peak but are scaled by it.
        x[k] = std::hypot(x[k], x[N - k]);
        if (x[k] > m)
            m = x[k];
    }
    // A silent frame has no peak to divide by and is left alone.
    if (m != 0) {
        const MYFLT r = 1.0f / m;
        for (int32_t k = 0; k <= N / 2; k++)
            x[k] *= r;
    }
}

// Piecewise-linear envelope through the peak of each 16-value segment.
void envelope(MYFLT *x, int32_t N)
{
    // Saved because the first pass overwrites x[0] with its segment's peak, while the first ramp
    // must start from the original value.
    const MYFLT a0 = x[0];
    for (int32_t r = 0; r < N; r += kSegment) {
        MYFLT c = 0;
        for (int32_t i = 0; i < kSegment; i++)
            if (std::fabs(x[r + i]) > c)
                c = x[r + i];
        x[r] = c;
    }
    const MYFLT d0 = (x[0] - a0) / kSegment;
    for (int32_t i = 0; i < kSegment; i++)
        x[i] = a0 + static_cast<MYFLT>(i) * d0;
    for (int32_t r = kSegment; r < N; r += kSegment) {
        // Each ramp starts at the last value of the one before and stops a step short of its own
        // peak: from 0 towards 1.6 the step is 0.1 and the last value 1.5. The slope must be taken
        // before x[r] is overwritten.
        const MYFLT prev = x[r - 1];
        const MYFLT d = (x[r] - prev) / kSegment;
        for (int32_t i = 0; i < kSegment; i++)
            x[r + i] = prev + static_cast<MYFLT>(i) * d;
    }
}

int cross2_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Cross2 *>(data);
    const double frame = *p->len;
    if (!(frame >= kMinFrame && frame <= kMaxFrame))
        return init_error(q, Str("cross2: frame size %g out of range (16 to 16777216)"), frame);
    const int32_t n = round_up_pow2(static_cast<int64_t>(std::ceil(frame)));
    double ovl = *p->iovl;
    if (!(ovl >= 2))
        ovl = 2;
    // Keeps the cast in range for huge overlaps while leaving the value above n, so the test below
    // still refuses it. A frame of 1000 gives n = 1024, and an overlap of 3 gives s = 4.
    if (ovl > 2.0 * n)
        ovl = 2.0 * n;
    const int32_t s = round_up_pow2(static_cast<int64_t>(ovl));
    if (s > n)
        return init_error(q, Str("cross2: overlap %g leaves a hop below one sample"),
                          static_cast<double>(*p->iovl));
    p->size = n;
    p->ovlp = static_cast<MYFLT>(s);

    const size_t bytes = 10 * static_cast<size_t>(n) * sizeof(MYFLT);
    if (p->mem.auxp && p->mem.size >= bytes)
        std::memset(p->mem.auxp, 0, p->mem.size);
    else
        q->quarelAuxAlloc(q, bytes, &p->mem);
    MYFLT *m = static_cast<MYFLT *>(p->mem.auxp);
    p->buffer_in1 = m;
    p->buffer_in2 = m + 2 * n;
    p->buffer_out = m + 4 * n;
    p->in1 = m + 6 * n;
    p->in2 = m + 8 * n;
    const size_t twBytes = quarel::hartley::twiddle_size(2 * static_cast<size_t>(n)) * sizeof(float);
    // The twiddles depend only on the transform length, so a table of the right size is kept.
    if (!p->twiddles.auxp || p->twiddles.size != twBytes) {
        q->quarelAuxAlloc(q, twBytes, &p->twiddles);
        quarel::hartley::make_twiddles(static_cast<float *>(p->twiddles.auxp), 2 * n);
    }

    // A failed lookup leaves ftp null, which cross2 checks before running.
    p->ftp = q->quarelFTnp2Find(q, p->iwin);
    if (!p->ftp)
        return quarel::lookup_failed(q);
    p->count = 0;
    return 0;
}

int cross2(QUAREL *q, void *data)
{
    auto *p = static_cast<Cross2 *>(data);
    if (!p->mem.auxp || !p->ftp)
        return quarel::perf_error(q, "%s", Str("cross2: not initialised"));
    const int32_t n = p->size, N = 2 * n;
    const int32_t hop = n / static_cast<int32_t>(p->ovlp);
    const MYFLT gain = 5.0f / p->ovlp;
    const MYFLT bias = *p->kbias;
    const float *tw = static_cast<const float *>(p->twiddles.auxp);
    const FunctionTable *ftp = p->ftp;
    const MYFLT ratio = static_cast<MYFLT>(ftp->flen) / static_cast<MYFLT>(n);
    MYFLT *r1 = p->buffer_in1, *r2 = p->buffer_in2, *ro = p->buffer_out;
    MYFLT *f1 = p->in1, *f2 = p->in2;
    int32_t pos = p->count;
    // hop divides n and frames fall on multiples of hop, so the count towards the next frame
    // follows from the ring position: with a hop of 256, position 600 is 88 samples in.
    int32_t counter = pos % hop;
    const int ksmps = q->ksmps;
    for (int i = 0; i < ksmps; i++) {
        r1[pos] = p->as1[i];
        r2[pos] = p->as2[i];
        p->out[i] = ro[pos];
        if (++pos == n)
            pos = 0;
        if (++counter < hop)
            continue;
        counter = 0;
        // pos has already advanced to the oldest sample, so the frame is unrolled in time order.
        for (int32_t k = 0; k < n; k++) {
            int32_t at = pos + k;
            if (at >= n)
                at -= n;
            int32_t w = static_cast<int32_t>(static_cast<MYFLT>(k) * ratio);
            if (w > ftp->flen)
                w = ftp->flen;
            const MYFLT win = ftp->data[w];
            f1[k] = r1[at] * win;
            f2[k] = win * r2[at];
        }
        // Zeros fill the second half, as the transform is twice the frame length.
        std::memset(f1 + n, 0, n * sizeof(MYFLT));
        std::memset(f2 + n, 0, n * sizeof(MYFLT));
        // A bias of 0 skips the weighting rather than silencing the output: the first input is
        // just windowed and overlap-added.
        if (bias != 0) {
            forward(f1, N, tw);
            forward(f2, N, tw);
            magnitudes(f2, N);
            envelope(f2, N);
            f1[0] *= bias * f2[0];
            f1[n] *= bias * f2[n];
            for (int32_t k = 1; k < n; k++) {
                // One weight for the cosine and sine parts changes a partial's strength but not
                // its phase.
                const MYFLT w = bias * f2[k];
                f1[k] *= w;
                f1[N - k] *= w;
            }
            inverse(f1, N, tw);
        }
        // The hop slots just played become the far end of the new frame, so they must be emptied
        // before it is added.
        for (int32_t k = 1; k <= hop; k++)
            ro[(pos - k + n) % n] = 0;
        // The oldest sample goes to the slot played next, which makes the output lag the input by
        // n samples.
        for (int32_t k = 0; k < n; k++) {
            int32_t at = pos + k;
            if (at >= n)
                at -= n;
            ro[at] += f1[k] * gain;
        }
    }
    p->count = pos;
    return 0;
}

constexpr auto &row = quarel::opcode_row;

const OpcodeEntry cross2_rows[] = {
    row("cross2", sizeof(Cross2), quarel::kInitAudio | quarel::kTableRead, "a", "aaiiik",
        cross2_init, nullptr, cross2),
};

}  // namespace

int cross2_init_(QUAREL *q)
{
    return quarel::append_rows(q, cross2_rows);
}
