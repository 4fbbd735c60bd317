// Small f-stream opcodes: gain, init, freeze, oscillator, bin reading,
// smoothing, mixing, filtering, stencil, blur and the vector conversions.
#include "opcodes/spectral/fsig.h"
#include "opcodes/spectral/pvsfile.h"
#include "opcodes/spectral/pvs_envelope.h"
#include "opcodes/spectral/pvstanal.h"
#include "opcodes/core/core_ops.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace quarel;

namespace {

// Shape of the input taken at init: performance reads no more than this,
// and no more than the input's memory holds.
struct Shape {
    // A frame holds N + 2 floats, an amplitude and a frequency for each bin from 0 to N/2: N =
    // 1024 gives 513 bins in 1026 floats.
    int32_t N = 0;
    bool sliding = false;

    size_t frame() const { return static_cast<size_t>(N) + 2; }
    // Floats of one period's frames.
    size_t period(QUAREL *q) const { return sliding ? frame() * q->ksmps : frame(); }
};

// Takes the input's shape at init; an init error when its producer has
// not set it up.
int take_shape(QUAREL *q, const char *opcode, const FsigStream *in, Shape &s)
{
    if (!stream_shape_ok(in))
        return bad_input_stream(q, opcode, in);
    s.N = in->fftSize;
    s.sliding = in->sliding != 0;
    return 0;
}

// Performance check of the memories of one input and the output.
int frames_ready(QUAREL *q, const char *opcode, const Shape &s, const FsigStream *in,
                 const FsigStream *out)
{
    // Sizes are compared with the shape stored at init, because a stream's memory can differ by
    // the time performance reads it. A sliding stream needs ksmps whole frames here.
    if (!frame_of(out) || frame_floats(out) < s.period(q))
        return perf_error(q, Str("%s: not initialised"), opcode);
    if (!frame_of(in) || frame_floats(in) < s.period(q))
        return perf_error(q, Str("%s: input stream changed its size"), opcode);
    return 0;
}

// Runs `body(in frame, out frame, sample index)` on every frame due this
// period: each sample frame of a sliding stream, or the new frame of a
// normal one (then the counts follow the input's).
template <class Body>
void each_frame(QUAREL *q, const Shape &s, const FsigStream *in, FsigStream *out,
                uint32_t &lastSeen, Body body)
{
    const MYFLT *fin = frame_of(in);
    MYFLT *fout = frame_of(out);
    // Sliding frames are due in each period, so lastSeen and the frame counts play no part in this
    // branch.
    if (s.sliding) {
        for (int n = 0; n < q->ksmps; n++)
            body(fin + n * s.frame(), fout + n * s.frame(), n);
        return;
    }
    if (lastSeen < in->frameCount) {
        body(fin, fout, 0);
        // The count is published after the body has filled the frame, and lastSeen takes the same
        // value so that the frame is not processed twice.
        out->frameCount = lastSeen = in->frameCount;
    }
}

// Bins processed per frame: a sliding frame holds binCount bins.
int bins_of(const Shape &s, const FsigStream *out)
{
    int b = s.N / 2 + 1;
    // A negative binCount becomes 0, which makes the callers' loops do nothing, and a large one is
    // cut to the bins that a frame has room for.
    return s.sliding ? std::min(b, std::max(out->binCount, 0)) : b;
}

// Common set-up of a processor reading `in` and writing `out`.
int processor_setup(QUAREL *q, const char *opcode, FsigStream *out, const FsigStream *in,
                    Shape &s, uint32_t &lastSeen)
{
    // The shape is checked first, so a bad input leaves the output stream and lastSeen untouched.
    if (int r = take_shape(q, opcode, in, s))
        return r;
    setup_output(q, out, in);
    lastSeen = 0;
    return 0;
}

// ---- pvsgain ----

struct PvsGain {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *kgain;
    uint32_t lastSeen;
    Shape shape;
};

int pvsgain_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsGain *>(data);
    if (int r = processor_setup(q, "pvsgain", p->out, p->in, p->shape, p->lastSeen))
        return r;
    return check_format(q, "pvsgain", p->out);
}

int pvsgain(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsGain *>(data);
    if (int r = frames_ready(q, "pvsgain", p->shape, p->in, p->out))
        return r;
    // The gain is read once per period, so the frames of a sliding stream share it within that
    // period.
    MYFLT g = *p->kgain;
    int bins = bins_of(p->shape, p->out);
    each_frame(q, p->shape, p->in, p->out, p->lastSeen, [&](const MYFLT *in, MYFLT *out, int) {
        for (int k = 0; k < bins; k++) {
            out[2 * k] = in[2 * k] * g;
            out[2 * k + 1] = in[2 * k + 1];
        }
    });
    return 0;
}

// ---- pvsinit ----

struct PvsInit {
    OpcodeInstanceHeader h;
    FsigStream *out;
    MYFLT *fftsize, *overlap, *winsize, *wintype, *format;
};

int pvsinit(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsInit *>(data);
    int N = int_arg(*p->fftsize);
    // An odd size would break the layout of N/2 + 1 pairs in N + 2 floats.
    if (N < 2 || (N & 1) || N > kMaxStreamSize)
        return init_error(q, Str("pvsinit: fft size %d must be even, from 2 to %d"), N,
                          kMaxStreamSize);
    FsigStream *f = p->out;
    f->fftSize = N;
    // An overlap of zero selects a quarter of the fft size, 256 for N = 1024; a window size of
    // zero selects N itself.
    f->overlap = *p->overlap != 0.0f ? int_arg(*p->overlap) : N / 4;
    f->windowSize = *p->winsize != 0.0f ? int_arg(*p->winsize) : N;
    f->windowType = int_arg(*p->wintype);
    f->format = int_arg(*p->format);
    // Starting at 1 lets a reader whose lastSeen begins at 0 take this frame at once.
    f->frameCount = 1;
    f->sliding = 0;
    const MYFLT binHz = q->sr / static_cast<MYFLT>(N);
    // A hop shorter than the control period, or of 10 samples or fewer, makes the stream sliding.
    // With ksmps = 64, an overlap of 256 stays normal and one of 32 slides.
    if (f->overlap < q->ksmps || f->overlap <= 10) {
        f->binCount = N / 2 + 1;
        f->sliding = 1;
        ensure_floats(q, &f->frame, static_cast<size_t>(N + 2) * q->ksmps);
        MYFLT *v = frame_of(f);
        for (int n = 0; n < q->ksmps; n++, v += N + 2)
            for (int k = 0; k <= N / 2; k++) {
                v[2 * k] = 0.0f;
                // Each silent bin gets its centre frequency: at a rate of 48000 with N = 1024 the
                // bins lie 46.875 Hz apart, and bin 512 falls on 24000.
                v[2 * k + 1] = static_cast<MYFLT>(k) * binHz;
            }
        return 0;
    }
    ensure_floats(q, &f->frame, static_cast<size_t>(N) + 2);
    MYFLT *v = frame_of(f);
    for (int k = 0; k <= N / 2; k++)
        v[2 * k + 1] = static_cast<MYFLT>(k) * binHz;
    return 0;
}

// ---- pvsfreeze ----

struct PvsFreeze {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *kfra, *kfrf;
    // Holds the amplitudes and frequencies last let through; the output is copied from here
    // whether or not anything is held.
    AuxChunk frozen;
    uint32_t lastSeen;
    Shape shape;
};

int pvsfreeze_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFreeze *>(data);
    if (p->out == p->in)
        warn_same_fsig(q);
    if (int r = processor_setup(q, "pvsfreeze", p->out, p->in, p->shape, p->lastSeen))
        return r;
    // bins_of reads this count for sliding streams, so setting it here makes performance cover the
    // bins up to N/2.
    p->out->binCount = p->shape.N / 2 + 1;
    ensure_floats(q, &p->frozen, p->shape.period(q));
    if (!p->shape.sliding)
        return check_format(q, "pvsfreeze", p->out);
    return 0;
}

int pvsfreeze(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFreeze *>(data);
    if (int r = frames_ready(q, "pvsfreeze", p->shape, p->in, p->out))
        return r;
    if (!p->frozen.auxp)
        return perf_error(q, Str("%s: not initialised"), "pvsfreeze");
    // Amplitude and frequency are held independently, each while its control is at least 1.
    bool holdAmp = *p->kfra >= 1.0f, holdFreq = *p->kfrf >= 1.0f;
    MYFLT *frz = static_cast<MYFLT *>(p->frozen.auxp);
    int bins = bins_of(p->shape, p->out);
    each_frame(q, p->shape, p->in, p->out, p->lastSeen, [&](const MYFLT *in, MYFLT *out, int) {
        for (int k = 0; k < bins; k++) {
            // Holding means that the store stops being refreshed. If a bin's amplitude was 0.3
            // when the hold began and the input moves to 0.8, the output stays at 0.3. In a
            // sliding stream the samples share this one stored frame, so the hold keeps the latest
            // sample's values.
            if (!holdAmp)
                frz[2 * k] = in[2 * k];
            if (!holdFreq)
                frz[2 * k + 1] = in[2 * k + 1];
            out[2 * k] = frz[2 * k];
            out[2 * k + 1] = frz[2 * k + 1];
        }
    });
    return 0;
}

// ---- pvsosc ----

struct PvsOsc {
    OpcodeInstanceHeader h;
    FsigStream *out;
    MYFLT *kamp, *kfreq, *ktype, *isize, *iolap, *iwinsize, *iwintype, *iformat;
    // Fraction of a hop elapsed, advanced by ksmps / overlap in each period.
    MYFLT phaseIncrement;
    // The frame number due next; a frame is built while the output's count is below it.
    uint32_t nextFrame;
    int32_t N;
};

int pvsosc_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsOsc *>(data);
    int N = int_arg(*p->isize);
    if (N < 2 || (N & 1) || N > kMaxStreamSize)
        return init_error(q, Str("pvsosc: fft size %d must be even, from 2 to %d"), N,
                          kMaxStreamSize);
    FsigStream *f = p->out;
    f->fftSize = N;
    f->overlap = *p->iolap != 0.0f ? int_arg(*p->iolap) : N / 4;
    f->windowSize = *p->iwinsize != 0.0f ? int_arg(*p->iwinsize) : N;
    f->windowType = int_arg(*p->iwintype);
    f->format = int_arg(*p->iformat);
    f->frameCount = 0;
    f->sliding = 0;
    // Performance builds a single frame per hop, so the settings that would make a stream sliding
    // are refused.
    if (f->overlap < q->ksmps || f->overlap <= 10)
        return init_error(q, "%s", Str("pvsosc does not work while sliding"));
    ensure_floats(q, &f->frame, static_cast<size_t>(N) + 2);
    MYFLT *v = frame_of(f);
    for (int k = 0; k <= N / 2; k++)
        v[2 * k + 1] = static_cast<MYFLT>(k) * q->sr / static_cast<MYFLT>(N);
    p->N = N;
    // With the frame count at 0, this makes the first performance call build a frame straight
    // away.
    p->nextFrame = 1;
    p->phaseIncrement = static_cast<MYFLT>(q->ksmps) / static_cast<MYFLT>(f->overlap);
    return 0;
}

void pvsosc_frame(QUAREL *q, PvsOsc *p, int type)
{
    const int N = p->N;
    MYFLT *v = frame_of(p->out);
    MYFLT freq = *p->kfreq, amp = *p->kamp;
    // harmonics below Nyquist, never more than the frame has bins
    double h = freq > 0.0f ? double(q->sr) / (2.0 * freq) : double(N / 2);
    // The negated test also catches NaN, which must not reach the integer conversion below.
    if (!(h >= 0.0))
        h = 0.0;
    // At a rate of 48000, 440 Hz gives 54.5 and so 54 harmonics. A frequency above Nyquist gives
    // 0: the loop below then never runs, and the A obtained by dividing by a power of zero goes
    // unused.
    int H = static_cast<int>(std::min(h, double(N / 2)));
    MYFLT A;
    switch (type) {
    case 1: A = amp * 1.456f / std::pow(static_cast<MYFLT>(H), 0.41666666f); break;
    case 2: A = amp * 1.456f / std::pow(static_cast<MYFLT>(H), 0.25f); break;
    case 3: A = amp * 1.456f / std::pow(static_cast<MYFLT>(H), 0.00625f); break;
    default:
        // Other types build one partial, at the fundamental.
        H = 1;
        A = amp * 1.456f;
    }
    std::fill(v, v + N + 2, 0.0f);
    const MYFLT binHz = q->sr / static_cast<MYFLT>(N);
    const int bins = (N + 2) / 2;
    for (int n = 1; n <= H; n++) {
        // Type 3 gives its partials equal amplitude, while types 1 and 2 let it fall as 1/n.
        MYFLT ha = type == 3 ? A / static_cast<MYFLT>(H) : A / static_cast<MYFLT>(n);
        // The partial's position in fractional bins: 440 Hz with bins 46.875 Hz apart lies at
        // 9.39.
        MYFLT b = static_cast<MYFLT>(n) * freq / binHz;
        // Tested before lround, whose result is unspecified when the value does not fit a long;
        // the negated form also rejects NaN.
        if (!(std::fabs(b) < static_cast<MYFLT>(bins + 2)))
            continue;  // no bin of the frame near it
        long c = std::lround(b);
        if (c == 0)
            continue;
        // Spreads the partial over up to four bins around its position. A position of 9.39 rounds
        // to 9 and covers bins 8 to 11, and the range check drops those beyond either end of the
        // frame.
        for (long j = c - 1; j <= c + 2; j++) {
            if (j < 0 || j >= bins)
                continue;
            MYFLT d = static_cast<MYFLT>(j) - b;
            // sin(d) / d tends to 1 as d nears 0, so d = 0 is given that value to avoid 0/0. Cubed
            // below, it leaves bin 9 about 0.93 of ha for a partial at 9.39.
            MYFLT w = d == 0.0f ? 1.0f : std::sin(d) / d;
            // Values are assigned, not summed: where neighbouring partials reach the same bin, the
            // higher one replaces the lower.
            v[2 * j] = ha * w * w * w;
            // Each bin touched carries the partial's exact frequency instead of its own centre.
            v[2 * j + 1] = static_cast<MYFLT>(n) * freq;
        }
        if (type == 2)
            n++;  // odd harmonics only
    }
    p->out->frameCount = p->nextFrame;
}

int pvsosc(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsOsc *>(data);
    if (!frame_of(p->out) || frame_floats(p->out) < static_cast<size_t>(p->N) + 2)
        return perf_error(q, Str("%s: not initialised"), "pvsosc");
    // Types past 3 (and NaN) all give the single partial: rounded only when near.
    const MYFLT kt = *p->ktype;
    int type = std::fabs(kt) < 8.0f ? static_cast<int>(std::lround(kt)) : 0;
    if (p->out->frameCount < p->nextFrame)
        pvsosc_frame(q, p, type);
    MYFLT step = static_cast<MYFLT>(q->ksmps) / static_cast<MYFLT>(p->out->overlap);
    p->phaseIncrement += step;
    // With ksmps = 64 and overlap = 256 the step is 0.25. The value starts at 0.25, reaches 1.0 on
    // the third call, which is not yet above 1, and 1.25 on the fourth, so the fifth call builds
    // the next frame, 256 samples after the first.
    if (p->phaseIncrement > 1.0f) {
        p->phaseIncrement = step;
        p->nextFrame++;
    }
    return 0;
}

// ---- pvsbin ----

struct PvsBin {
    OpcodeInstanceHeader h;
    MYFLT *kamp, *kfreq;
    FsigStream *in;
    MYFLT *kbin;
    uint32_t lastSeen;
    Shape shape;
};

int pvsbin_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBin *>(data);
    p->lastSeen = 0;
    return take_shape(q, "pvsbin", p->in, p->shape);
}

// Float index of the amplitude kbin names, or -1 outside bins 0 .. N/2.
long bin_index(MYFLT kbin, int N, bool pairs)
{
    // For a normal stream the result is a float index, so bin 3 gives 6 and its frequency sits at
    // 7. For a sliding stream it is a bin number, which the caller doubles itself.
    double v = pairs ? 2.0 * kbin : double(kbin);
    long limit = pairs ? N : N / 2;
    // The range is tested in double before the cast, so NaN, negative and huge values yield -1.
    // With N = 1024 in pairs, bin 512 gives 1024, whose frequency at 1025 is the frame's last
    // float, and bin 513 is refused.
    if (!(v >= 0.0) || v >= double(limit) + 1.0)
        return -1;
    long i = static_cast<long>(v);
    return i <= limit ? i : -1;
}

int pvsbin_input_ok(QUAREL *q, PvsBin *p)
{
    if (!frame_of(p->in) || frame_floats(p->in) < p->shape.period(q))
        return perf_error(q, Str("%s: input stream changed its size"), "pvsbin");
    return 0;
}

int pvsbin_k(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBin *>(data);
    if (int r = pvsbin_input_ok(q, p))
        return r;
    const MYFLT *f = frame_of(p->in);
    // At control rate a sliding stream is read from the period's first frame alone.
    if (p->shape.sliding) {
        long k = bin_index(*p->kbin, p->shape.N, false);
        // A sliding stream may carry fewer bins than N/2 + 1, so its own count is checked too.
        // When the bin is out of range the outputs keep their previous values.
        if (k >= 0 && k < p->in->binCount) {
            *p->kamp = f[2 * k];
            *p->kfreq = f[2 * k + 1];
        }
        return 0;
    }
    if (p->lastSeen < p->in->frameCount) {
        long i = bin_index(*p->kbin, p->shape.N, true);
        if (i >= 0) {
            *p->kamp = f[i];
            *p->kfreq = f[i + 1];
        }
        // The frame counts as read even if kbin was out of range, so a change of kbin takes effect
        // with the next frame.
        p->lastSeen = p->in->frameCount;
    }
    return 0;
}

int pvsbin_a(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBin *>(data);
    if (int r = pvsbin_input_ok(q, p))
        return r;
    const MYFLT *f = frame_of(p->in);
    const int ksmps = q->ksmps;
    if (p->shape.sliding) {
        long k = bin_index(*p->kbin, p->shape.N, false);
        if (k >= 0 && k < p->in->binCount)
            for (int n = 0; n < ksmps; n++) {
                // Frame n belongs to sample n, so the outputs follow the stream sample by sample,
                // though kbin is read once for the period.
                p->kamp[n] = f[n * p->shape.frame() + 2 * k];
                p->kfreq[n] = f[n * p->shape.frame() + 2 * k + 1];
            }
        return 0;
    }
    if (p->lastSeen < p->in->frameCount) {
        long i = bin_index(*p->kbin, p->shape.N, true);
        if (i >= 0) {
            // One frame supplies the whole period, so the values are constant across it; in
            // periods without a new frame the vectors are not written.
            std::fill(p->kamp, p->kamp + ksmps, f[i]);
            std::fill(p->kfreq, p->kfreq + ksmps, f[i + 1]);
            // Set only after a valid read: with kbin out of range the frame stays pending, and a
            // later period can still read it once kbin is in range.
            p->lastSeen = p->in->frameCount;
        }
    }
    return 0;
}

// ---- pvsmooth ----

struct PvsMooth {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *kacf, *kfcf;
    AuxChunk previous;
    uint32_t lastSeen;
    Shape shape;
};

int pvsmooth_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsMooth *>(data);
    if (p->out == p->in)
        warn_same_fsig(q);
    if (int r = processor_setup(q, "pvsmooth", p->out, p->in, p->shape, p->lastSeen))
        return r;
    p->out->binCount = p->shape.N / 2 + 1;
    // Room for the last output of each frame in a period, which is ksmps frames when sliding and
    // one otherwise.
    ensure_floats(q, &p->previous, p->shape.period(q));
    return check_format(q, "pvsmooth", p->out);
}

// Coefficient g of y = (1 + g) x - g y' for a cutoff (fraction of Nyquist).
double smoothing(MYFLT cutoff)
{
    double c = std::clamp(double(cutoff), 0.0, 1.0);
    // t runs from 1 at cutoff 0 to 3 at cutoff 1, so the square root is never taken of a negative
    // number. Cutoff 0 gives g = -1, which repeats the old output; cutoff 0.5 gives t = 2 and g =
    // -0.268, so y is 0.732 x + 0.268 y'.
    double t = 2.0 - std::cos(M_PI * c);
    return std::sqrt(t * t - 1.0) - t;
}

int pvsmooth(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsMooth *>(data);
    if (int r = frames_ready(q, "pvsmooth", p->shape, p->in, p->out))
        return r;
    if (!p->previous.auxp)
        return perf_error(q, Str("%s: not initialised"), "pvsmooth");
    double ga = smoothing(*p->kacf), gf = smoothing(*p->kfcf);
    // Bits 1 and 2 mark audio-rate cutoffs. A normal stream gets 0, so it keeps the coefficients
    // computed once above.
    int mask = p->shape.sliding ? quarelGetInputArgAMask(data) : 0;
    MYFLT *prev = static_cast<MYFLT *>(p->previous.auxp);
    int bins = bins_of(p->shape, p->out);
    each_frame(q, p->shape, p->in, p->out, p->lastSeen, [&](const MYFLT *in, MYFLT *out, int n) {
        if (mask & 2)
            ga = smoothing(p->kacf[n]);
        if (mask & 4)
            gf = smoothing(p->kfcf[n]);
        // Each sample position has its own history: frame n is smoothed against the output of
        // frame n in the period before. A normal stream uses frame 0 throughout.
        MYFLT *y = prev + n * p->shape.frame();
        for (int k = 0; k < bins; k++) {
            out[2 * k] = static_cast<MYFLT>((1.0 + ga) * in[2 * k] - ga * y[2 * k]);
            out[2 * k + 1] = static_cast<MYFLT>((1.0 + gf) * in[2 * k + 1] - gf * y[2 * k + 1]);
            // The output, not the input, is stored, which is what makes the filter recursive.
            y[2 * k] = out[2 * k];
            y[2 * k + 1] = out[2 * k + 1];
        }
    });
    return 0;
}

// ---- pvsmix ----

struct PvsMix {
    OpcodeInstanceHeader h;
    FsigStream *out, *a, *b;
    uint32_t lastSeen;
    Shape shape;
};

int pvsmix_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsMix *>(data);
    if (int r = processor_setup(q, "pvsmix", p->out, p->a, p->shape, p->lastSeen))
        return r;
    return check_format(q, "pvsmix", p->out);
}

int pvsmix(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsMix *>(data);
    // Compared in each period, because the set-up takes its shape from the first input alone.
    if (!streams_equal(p->a, p->b))
        return perf_error(q, "%s", Str("pvsmix: formats are different."));
    if (int r = frames_ready(q, "pvsmix", p->shape, p->a, p->out))
        return r;
    // frames_ready covers the first input and the output, so the second input's memory needs its
    // own check.
    if (!frame_of(p->b) || frame_floats(p->b) < p->shape.period(q))
        return perf_error(q, Str("%s: input stream changed its size"), "pvsmix");
    const MYFLT *fb = frame_of(p->b);
    const MYFLT *fa = frame_of(p->a);
    int bins = bins_of(p->shape, p->out);
    each_frame(q, p->shape, p->a, p->out, p->lastSeen, [&](const MYFLT *in, MYFLT *out, int) {
        // The body is handed a's frame only; its offset from the start of a's memory finds the
        // matching frame of b.
        const MYFLT *other = fb + (in - fa);
        for (int k = 0; k < bins; k++) {
            // The louder bin wins with its own frequency, and a tie goes to the first input. A bin
            // of 0.3 at 440 Hz against 0.5 at 450 Hz gives 0.5 at 450 Hz.
            const MYFLT *src = in[2 * k] < other[2 * k] ? other : in;
            out[2 * k] = src[2 * k];
            out[2 * k + 1] = src[2 * k + 1];
        }
    });
    return 0;
}

// ---- pvsfilter ----

struct PvsFilter {
    OpcodeInstanceHeader h;
    FsigStream *out, *in, *fil;
    MYFLT *kdepth, *igain;
    uint32_t lastSeen;
    Shape shape;
};

int pvsfilter_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFilter *>(data);
    if (p->out == p->in || p->out == p->fil)
        warn_same_fsig(q);
    if (int r = check_format(q, "pvsfilter", p->in))
        return r;
    return processor_setup(q, "pvsfilter", p->out, p->in, p->shape, p->lastSeen);
}

int pvsfilter(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFilter *>(data);
    if (!frame_of(p->out))
        return perf_error(q, "%s", Str("pvsfilter: not initialised"));
    if (!streams_equal(p->in, p->fil))
        return perf_error(q, "%s", Str("pvsfilter: formats are different."));
    if (int r = frames_ready(q, "pvsfilter", p->shape, p->in, p->out))
        return r;
    if (!frame_of(p->fil) || frame_floats(p->fil) < p->shape.period(q))
        return perf_error(q, Str("%s: input stream changed its size"), "pvsfilter");
    const MYFLT g = *p->igain;
    auto depth = [g](MYFLT k) { return k < 0.0f ? 0.0f : k > 1.0f ? g : k * g; };
    MYFLT d = depth(*p->kdepth);
    // Bit 2 marks kdepth, the third argument, as audio rate; it is then read per sample, which
    // makes sense only when there is a frame per sample.
    bool audioDepth = p->shape.sliding && (quarelGetInputArgAMask(data) & 4);
    const MYFLT *ff = frame_of(p->fil), *fi = frame_of(p->in);
    int bins = bins_of(p->shape, p->out);
    each_frame(q, p->shape, p->in, p->out, p->lastSeen, [&](const MYFLT *in, MYFLT *out, int n) {
        if (audioDepth)
            d = depth(p->kdepth[n]);
        // The filter frame sits at the same offset as the input frame. New frames are triggered by
        // the input's count alone.
        const MYFLT *fil = ff + (in - fi);
        MYFLT rest = (1.0f - d) * g;
        for (int k = 0; k < bins; k++) {
            // Mixes the filtered and unfiltered signal. With igain 1 and depth 0.25, a filter
            // amplitude of 0.4 gives a factor of 0.4 * 0.25 + 0.75 = 0.85. The filter's
            // frequencies are not used.
            out[2 * k] = (fil[2 * k] * d + rest) * in[2 * k];
            out[2 * k + 1] = in[2 * k + 1];
        }
    });
    return 0;
}

// ---- pvstencil ----

struct PvStencil {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *kgain, *klevel, *ifn;
    FunctionTable *table;
    uint32_t lastSeen;
    Shape shape;
};

int pvstencil_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvStencil *>(data);
    if (int r = take_shape(q, "pvstencil", p->in, p->shape))
        return r;
    setup_output(q, p->out, p->in);
    p->out->binCount = p->shape.N / 2 + 1;
    p->lastSeen = 0;
    if (!p->shape.sliding)
        if (int r = check_format(q, "pvstencil", p->out))
            return r;
    p->table = quarelFTnp2Find(q, p->ifn);
    if (!p->table)
        return lookup_failed(q);
    FunctionTable *t = p->table;
    // The table needs a value for each bin, and the point after flen counts as one: with N = 1024,
    // a flen of 512 supplies the 513 values.
    if (t->flen + 1 < p->shape.N / 2 + 1)
        return init_error(q, "%s", Str("pvstencil: ftable needs to equal the number of bins"));
    // Negative thresholds are raised to zero in the table's own data, including the point at flen.
    for (int32_t i = 0; i <= t->flen; i++)
        if (t->data[i] < 0.0f)
            t->data[i] = 0.0f;
    return 0;
}

int pvstencil(QUAREL *q, void *data)
{
    auto *p = static_cast<PvStencil *>(data);
    if (!frame_of(p->out) || !p->table)
        return perf_error(q, "%s", Str("pvstencil: not initialised"));
    if (int r = frames_ready(q, "pvstencil", p->shape, p->in, p->out))
        return r;
    // The output follows the input's settings in each period; this must come before bins_of, which
    // reads the output's binCount.
    if (p->shape.sliding) {
        p->out->binCount = p->in->binCount;
        p->out->format = p->in->format;
        p->out->windowType = p->in->windowType;
    }
    const MYFLT gain = std::fabs(*p->kgain), level = std::fabs(*p->klevel);
    const MYFLT *tab = p->table->data;
    int bins = std::min(bins_of(p->shape, p->out), p->table->flen + 1);
    each_frame(q, p->shape, p->in, p->out, p->lastSeen, [&](const MYFLT *in, MYFLT *out, int) {
        for (int k = 0; k < bins; k++) {
            MYFLT a = in[2 * k];
            // Amplitudes at or below the scaled threshold are multiplied by the gain, and louder
            // ones pass unchanged. A table value of 0.5 and level of 0.2 set the threshold at 0.1:
            // with gain 0, an amplitude of 0.08 is silenced and 0.3 is kept.
            out[2 * k] = a <= tab[k] * level ? a * gain : a;
            out[2 * k + 1] = in[2 * k + 1];
        }
    });
    return 0;
}

// ---- pvsblur ----

struct PvsBlur {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *kdel, *imaxdel;
    AuxChunk ring;
    MYFLT frameRate;
    int32_t frames;  // ring slots
    // Counted in floats from the start of the ring, not in slots, and so a multiple of the frame
    // size.
    int32_t writePos;
    uint32_t lastSeen;
    Shape shape;
};

int pvsblur_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBlur *>(data);
    if (p->out == p->in)
        warn_same_fsig(q);
    if (p->in->sliding)
        return init_error(q, "%s", Str("pvsblur does not work sliding yet"));
    if (int r = take_shape(q, "pvsblur", p->in, p->shape))
        return r;
    const int N = p->shape.N;
    p->frameRate = q->sr / static_cast<MYFLT>(p->in->overlap);
    // Frames per second times the maximum delay: 48000 / 256 = 187.5, and half a second gives
    // 93.75, cut to 93 slots.
    double F = double(p->frameRate) * double(*p->imaxdel);
    // the ring needs one slot for the frame being written
    if (!(F >= 1.0))
        return init_error(q, Str("pvsblur: maximum delay %g is shorter than one frame"),
                          static_cast<double>(*p->imaxdel));
    size_t frame = p->shape.frame();
    // The limit is tested in double before the conversion to int32_t, and keeps the ring within
    // 2^30 bytes.
    if (F * double(frame) > double(1u << 30) / sizeof(MYFLT))
        return init_error(q, Str("pvsblur: maximum delay %g is too long"),
                          static_cast<double>(*p->imaxdel));
    p->frames = static_cast<int32_t>(F);
    ensure_floats(q, &p->ring, frame * static_cast<size_t>(p->frames), true);
    MYFLT *ring = static_cast<MYFLT *>(p->ring.auxp);
    const MYFLT binHz = q->sr / static_cast<MYFLT>(N);
    // The ring begins as silence at the bins' centre frequencies, so averages taken before it has
    // filled read defined values.
    for (int32_t j = 0; j < p->frames; j++)
        for (int k = 0; k <= N / 2; k++) {
            ring[j * frame + 2 * k] = 0.0f;
            ring[j * frame + 2 * k + 1] = static_cast<MYFLT>(k) * binHz;
        }
    setup_output(q, p->out, p->in);
    p->out->binCount = p->in->binCount;
    p->lastSeen = 0;
    p->writePos = 0;
    return 0;
}

int pvsblur(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBlur *>(data);
    if (!frame_of(p->out) || !p->ring.auxp)
        return perf_error(q, "%s", Str("pvsblur: not initialised"));
    if (int r = frames_ready(q, "pvsblur", p->shape, p->in, p->out))
        return r;
    if (p->lastSeen >= p->in->frameCount)
        return 0;
    const long s = static_cast<long>(p->shape.frame());
    const long R = static_cast<long>(p->frames) * s;
    // the span in frames, clamped before it becomes floats
    double span = double(p->frameRate) * double(*p->kdel);
    // A zero, negative or NaN span gives 0, and a long one is cut to the ring length.
    long D = !(span > 0.0) ? 0 : span >= double(p->frames) ? p->frames : static_cast<long>(span);
    long m = D * s;
    // The average excludes the slot being written, so at most frames - 1 earlier slots can be
    // used. In a ring of one slot this brings m to 0, which copies the input through.
    if (m >= R)
        m = R - s;
    MYFLT *ring = static_cast<MYFLT *>(p->ring.auxp);
    const MYFLT *in = frame_of(p->in);
    MYFLT *out = frame_of(p->out);
    const long w = p->writePos;
    const MYFLT count = static_cast<MYFLT>(m / s);
    for (long i = 0; i < s; i += 2) {
        // The input is stored before the output is written, so the ring gets the original values
        // even when both are the same stream.
        ring[w + i] = in[i];
        ring[w + i + 1] = in[i + 1];
        if (m == 0) {
            out[i] = in[i];
            out[i + 1] = in[i + 1];
            continue;
        }
        MYFLT amp = 0.0f, freq = 0.0f;
        // Starts D frames back and wraps. With 93 slots, D = 3 and slot 1 being written, the loop
        // visits slots 91, 92 and 0, then stops on reaching slot 1.
        long j = w - m;
        if (j < 0)
            j += R;
        for (; j != w; j = (j + s) % R) {
            amp += ring[j + i];
            freq += ring[j + i + 1];
        }
        out[i] = amp / count;
        out[i + 1] = freq / count;
    }
    p->out->frameCount = p->lastSeen = p->in->frameCount;
    p->writePos += static_cast<int32_t>(s);
    if (p->writePos >= R)
        p->writePos = 0;
    return 0;
}

// ---- pvs2tab, tab2pvs ----

struct Pvs2Tab {
    OpcodeInstanceHeader h;
    MYFLT *kframe;
    VectorVariable *vec;
    FsigStream *in;
};

int pvs2tab_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Pvs2Tab *>(data);
    if (int r = check_format(q, "pvs2tab", p->in))
        return r;
    if (!p->vec->values)
        return init_error(q, "%s", Str("t-variable not initialised"));
    return 0;
}

int pvs2tab(QUAREL *q, void *data)
{
    auto *p = static_cast<Pvs2Tab *>(data);
    if (!p->vec->values)
        return perf_error(q, "%s", Str("t-variable not initialised"));
    // highestIndex serves as the number of values to copy, so the element at that index is not
    // written.
    size_t n = static_cast<size_t>(std::max(p->vec->highestIndex, 0));
    size_t count = std::min({n, static_cast<size_t>(std::max(p->in->fftSize, 0)) + 2,
                             frame_floats(p->in)});
    // The copy is made in each period, whether or not a new frame has arrived; a count of zero
    // skips memcpy, whose pointers might then be null.
    if (count)
        std::memcpy(p->vec->values, frame_of(p->in), count * sizeof(MYFLT));
    *p->kframe = static_cast<MYFLT>(p->in->frameCount);
    return 0;
}

struct Tab2Pvs {
    OpcodeInstanceHeader h;
    FsigStream *out;
    VectorVariable *vec;
    MYFLT *iolap, *iwinsize, *iwintype;
    uint32_t lastSeen;
    int32_t elapsed;  // samples since the last frame
    int32_t floats;
};

int tab2pvs_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Tab2Pvs *>(data);
    if (!p->vec->values)
        return init_error(q, "%s", Str("t-variable not initialised"));
    int n = p->vec->highestIndex;
    // The inverse of a frame's N + 2 floats: a highestIndex of 1026 gives an fft size of 1024.
    int N = n - 2;
    if (N < 2 || (N & 1))
        return init_error(q, Str("tab2pvs: vector of %d values gives no even fft size"), n + 1);
    FsigStream *f = p->out;
    f->fftSize = N;
    f->overlap = *p->iolap != 0.0f ? int_arg(*p->iolap) : N / 4;
    // A vector giving N = 2 makes the default N / 4 zero; performance takes a remainder by the
    // overlap, so it must be at least 1.
    if (f->overlap < 1)
        return init_error(q, Str("tab2pvs: invalid overlap %d"), static_cast<int>(f->overlap));
    f->windowSize = *p->iwinsize != 0.0f ? int_arg(*p->iwinsize) : N;
    f->windowType = int_arg(*p->iwintype);
    f->format = 0;
    f->sliding = 0;
    // One ahead of lastSeen, so the first performance call copies the vector without waiting for a
    // hop.
    f->frameCount = 1;
    p->lastSeen = 0;
    p->elapsed = 0;
    p->floats = n;
    ensure_floats(q, &f->frame, static_cast<size_t>(n), true);
    return 0;
}

int tab2pvs(QUAREL *q, void *data)
{
    auto *p = static_cast<Tab2Pvs *>(data);
    FsigStream *f = p->out;
    if (!frame_of(f) || !p->vec->values)
        return perf_error(q, "%s", Str("tab2pvs: not initialised"));
    // The vector or the frame may have changed size since init, so the copy is held to the
    // smallest of the three counts.
    size_t count = std::min({static_cast<size_t>(p->floats), frame_floats(f),
                             static_cast<size_t>(std::max(p->vec->highestIndex, 0))});
    if (p->lastSeen < f->frameCount) {
        std::memcpy(frame_of(f), p->vec->values, count * sizeof(MYFLT));
        p->lastSeen = f->frameCount;
        return 0;
    }
    // a new frame every hop, so readers follow a changing vector
    p->elapsed += q->ksmps;
    if (p->elapsed >= f->overlap) {
        // The remainder carries over to keep the average hop: with ksmps = 100 and overlap = 256 a
        // frame comes at 300 samples and 44 are kept. A period spanning several hops still yields
        // one frame.
        p->elapsed %= f->overlap;
        std::memcpy(frame_of(f), p->vec->values, count * sizeof(MYFLT));
        // Both counts advance together, so the first-frame branch above is not entered again for
        // this frame.
        p->lastSeen = ++f->frameCount;
    }
    return 0;
}

constexpr auto &row = quarel::opcode_row;

// Each row's size must be that of the struct its functions cast data to, and the pointer fields
// after the header follow the output string and then the input string. pvsbin is the one row with
// a separate audio-rate function, and pvsinit does its work at init alone.
const OpcodeEntry pvsbasic_rows[] = {
    row("pvsfwrite", sizeof(PvsFileWrite), kInitControl, "", "fT", pvsfwrite_init, pvsfwrite,
        nullptr),
    row("pvsfilter", sizeof(PvsFilter), kInitControl, "f", "ffxp", pvsfilter_init, pvsfilter,
        nullptr),
    row("pvscale", sizeof(PvScale), kInitControl, "f", "fkOPO", pvscale_init, pvscale, nullptr),
    row("pvshift", sizeof(PvShift), kInitControl, "f", "fkkOPO", pvshift_init, pvshift, nullptr),
    row("pvsmix", sizeof(PvsMix), kInitControl, "f", "ff", pvsmix_init, pvsmix, nullptr),
    row("pvsblur", sizeof(PvsBlur), kInitControl, "f", "fki", pvsblur_init, pvsblur, nullptr),
    row("pvstencil", sizeof(PvStencil), kInitControl | kTableRead, "f", "fkki", pvstencil_init,
        pvstencil, nullptr),
    row("pvsinit", sizeof(PvsInit), kInitOnly, "f", "ioopo", pvsinit, nullptr, nullptr),
    row("pvsbin", sizeof(PvsBin), kAllPasses, "ss", "fk", pvsbin_init, pvsbin_k, pvsbin_a),
    row("pvsfreeze", sizeof(PvsFreeze), kInitControl, "f", "fkk", pvsfreeze_init, pvsfreeze,
        nullptr),
    row("pvsmooth", sizeof(PvsMooth), kInitControl, "f", "fxx", pvsmooth_init, pvsmooth, nullptr),
    row("pvsosc", sizeof(PvsOsc), kInitControl, "f", "kkkioopo", pvsosc_init, pvsosc, nullptr),
    row("pvsdiskin", sizeof(PvsDiskIn), kInitControl, "f", "SkkopP", pvsdiskin_init, pvsdiskin,
        nullptr),
    row("pvstanal", sizeof(PvsTanal), kInitControl, "FFFFFFFFFFFFFFFF", "kkkkPPoooP", pvstanalset,
        pvstanal, nullptr),
    row("pvswarp", sizeof(PvsWarp), kInitControl, "f", "fkkOPPO", pvswarp_init, pvswarp, nullptr),
    row("pvsenvftw", sizeof(PvsEnvFtw), kInitControl | kTableWrite, "k", "fkPPO", pvsenvftw_init,
        pvsenvftw, nullptr),
    row("pvsgain", sizeof(PvsGain), kInitControl, "f", "fk", pvsgain_init, pvsgain, nullptr),
    row("pvs2tab", sizeof(Pvs2Tab), kInitControl, "k", "tf", pvs2tab_init, pvs2tab, nullptr),
    row("tab2pvs", sizeof(Tab2Pvs), kInitControl, "f", "toop", tab2pvs_init, tab2pvs, nullptr),
};

}  // namespace

extern "C" int pvsbasic_init_(QUAREL *q) { return quarel::append_rows(q, pvsbasic_rows); }
