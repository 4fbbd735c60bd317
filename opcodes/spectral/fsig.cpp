// Stream helpers, the window builder and I0.
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstring>

namespace quarel {

// Helpers that spectral-stream opcodes share, plus a window builder and the modified Bessel
// function I0. Input checks come in two kinds: predicates such as stream_shape_ok just give an
// answer, while others hand back the result of init_error. setup_output copies an input's shape to
// the output and then sizes its frame through ensure_floats. make_window calls besseli for one of
// its shapes, and the C entry points at the end forward to the namespaced code or compute I0
// directly.
void ensure_floats(QUAREL *q, AuxChunk *chunk, size_t floats, bool clear)
{
    size_t bytes = floats * sizeof(MYFLT);
    // A chunk that is already big enough is kept, so it never shrinks here and old contents
    // survive unless clear is set.
    if (!chunk->auxp || chunk->size < bytes)
        q->quarelAuxAlloc(q, bytes, chunk);
    else if (clear)
        std::memset(chunk->auxp, 0, chunk->size);
}

bool stream_shape_ok(const FsigStream *f)
{
    if (f->fftSize < 2 || (f->fftSize & 1))
        return false;
    // Sliding streams are judged by their bin count, others by overlap, which must be positive.
    return f->sliding ? f->binCount >= 2 : f->overlap >= 1;
}

int bad_input_stream(QUAREL *q, const char *opcode, const FsigStream *f)
{
    return init_error(q, Str("%s: input stream not set up (fft size %d, overlap %d)"), opcode,
                      static_cast<int>(f->fftSize), static_cast<int>(f->overlap));
}

void setup_output(QUAREL *q, FsigStream *out, const FsigStream *in, bool clear)
{
    out->fftSize = in->fftSize;
    out->overlap = in->overlap;
    out->windowSize = in->windowSize;
    out->windowType = in->windowType;
    out->format = in->format;
    out->sliding = in->sliding;
    // fftSize + 2 floats make N/2 + 1 pairs: size 1024 needs 1026 floats, or 513 pairs.
    size_t frame = static_cast<size_t>(in->fftSize) + 2;
    if (in->sliding) {
        out->binCount = in->binCount;
        // A sliding stream holds one whole frame for each of the ksmps samples.
        ensure_floats(q, &out->frame, frame * static_cast<size_t>(q->ksmps), clear);
    } else {
        ensure_floats(q, &out->frame, frame, clear);
        out->frameCount = 1;
    }
}

// Compares shape and format, not binCount, frameCount or the frame data.
int streams_equal(const FsigStream *a, const FsigStream *b)
{
    return a->overlap == b->overlap && a->windowSize == b->windowSize &&
           a->windowType == b->windowType && a->fftSize == b->fftSize && a->format == b->format &&
           a->sliding == b->sliding;
}

void warn_same_fsig(QUAREL *q) { quarelWarning(q, "%s", Str("Unsafe to have same fsig as in and out")); }

int check_format(QUAREL *q, const char *opcode, const FsigStream *f)
{
    if (f->format == 0 || f->format == 1)
        return 0;
    return init_error(q, Str("%s: signal format must be amp-phase or amp-freq."), opcode);
}

// Fills w[0] to w[M/2], from the centre outwards, so w needs M/2 + 1 floats. Even lengths have no
// sample on the peak: M = 8 samples at 0.5, 1.5, 2.5 and 3.5, then sets w[4] to 0.
int make_window(QUAREL *q, MYFLT *w, int type, int M)
{
    int half = M / 2;
    bool even = (M & 1) == 0;
    switch (type) {
    case 0:  // Hamming, in double
        if (even) {
            for (int i = 0; i < half; i++)
                w[i] = static_cast<MYFLT>(0.54 + 0.46 * std::cos((i + 0.5) * M_PI / half));
            w[half] = 0.0f;
        } else {
            w[0] = 1.0f;
            for (int i = 1; i <= half; i++)
                w[i] = static_cast<MYFLT>(0.54 + 0.46 * std::cos(i * M_PI / half));
        }
        return 0;
    case 1: {  // von Hann, in single precision
        const MYFLT pi = 3.1415927f;
        if (even) {
            for (int i = 0; i < half; i++)
                w[i] = 0.5f + 0.5f * std::cos((static_cast<MYFLT>(i) + 0.5f) * pi /
                                              static_cast<MYFLT>(half));
            w[half] = 0.0f;
        } else {
            w[0] = 1.0f;
            for (int i = 1; i <= half; i++)
                w[i] = 0.5f + 0.5f * std::cos(static_cast<MYFLT>(i) * pi / static_cast<MYFLT>(half));
        }
        return 0;
    }
    case 2: {  // Kaiser, beta 6.8
        const double beta = 6.8, norm = besseli(beta);
        double offset = even ? 0.5 : 0.05;
        for (int i = 0; i < half; i++) {
            double x = i + offset;
            double r = 1.0 - x * x / (double(half) * half);
            w[i] = static_cast<MYFLT>(besseli(beta * std::sqrt(r > 0.0 ? r : 0.0)) / norm);
        }
        w[half] = 0.0f;
        return 0;
    }
    default:
        break;
    }
    // Negative types name a function table by its number: -5 reads table 5.
    if (type >= 0)
        return init_error(q, "%s", Str("invalid window type"));
    MYFLT *v = nullptr;
    int L = q->quarelGetTable(q, &v, -type);
    if (L <= 0 || !v)
        return init_error(q, "%s", Str("ftable for window not found"));
    int span = M & ~1;
    double step = span > 0 ? double(L) / span : 0.0;
    // Starts at the middle of the table, half a step later for even M. With L = 1024 and M = 8 the
    // step is 128 and the reads fall at 576, 704, 832 and 960; M = 9 starts at 512.
    double pos = (L + (even ? step : 0.0)) / 2.0;
    for (int i = 0; i < half; i++, pos += step) {
        // stays on the table and its guard point
        if (pos > L)
            pos = L;
        int j = static_cast<int>(pos);
        double f = pos - j;
        // At pos == L there is no further point to interpolate towards, so v[L] stands in for it.
        MYFLT next = j < L ? v[j + 1] : v[L];
        w[i] = static_cast<MYFLT>(v[j] + f * (next - v[j]));
    }
    w[half] = even ? 0.0f : v[L];
    return 0;
}

}  // namespace quarel

extern "C" {

QL_API int pvs_make_window(QUAREL *q, MYFLT *centre, int32_t type, int32_t M)
{
    return quarel::make_window(q, centre, type, M);
}

QL_API double besseli(double x)
{
    double ax = std::fabs(x);
    // Two polynomial fits meet at 3.75; the upper one factors out exp(ax)/sqrt(ax). The Kaiser
    // window uses both: I0(6.8) takes the upper, while points near the edge, where sqrt(r) is
    // below about 0.55, take the lower.
    if (ax < 3.75) {
        double y = (x / 3.75) * (x / 3.75);
        return 1.0 + y * (3.5156229 +
                          y * (3.0899424 +
                               y * (1.2067492 + y * (0.2659732 + y * (0.0360768 + y * 0.0045813)))));
    }
    double y = 3.75 / ax;
    return (std::exp(ax) / std::sqrt(ax)) *
           (0.39894228 +
            y * (0.01328592 +
                 y * (0.00225319 +
                      y * (-0.00157565 +
                           y * (0.00916281 +
                                y * (-0.02057706 +
                                     y * (0.02635537 + y * (-0.01647633 + y * 0.00392377))))))));
}

QL_API int fsigs_equal(const FsigStream *a, const FsigStream *b) { return quarel::streams_equal(a, b); }

}  // extern "C"
