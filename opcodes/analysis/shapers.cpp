// Shapers, impulses and running filters.
#include "opcodes/analysis/shapers.h"
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

using quarel::init_error;
using quarel::perf_error;

// Longest waveset ring and median window accepted, in samples: beyond
// these the byte counts of the rings would not fit their 32-bit sizes.
constexpr double kMaxRing = 1 << 28;
// Half of kMaxRing, because medfiltset allocates the window and its scratch copy side by side, two
// samples per window position.
constexpr double kMaxMedian = 1 << 27;

// Each lpf18 stage has its pole at -kp. The tuning polynomial takes kp past
// +-1 for cut-offs from 0.445 to 0.509 sr, above 0.758 sr and below -0.0005 sr,
// where the stages would run away; there kp is held just inside. Near +1 the
// pole all but cancels the stage's zero at -1, so the limit hardly shows.
constexpr float kStagePoleLimit = 0.999f;

// Clamps before the cast, since converting an out-of-range double to int32_t is undefined. The
// negated test sends NaN to lo as well: a window size of NaN becomes 1 in median_window.
inline int32_t truncated(double v, double lo, double hi)
{
    if (!(v > lo))
        return static_cast<int32_t>(lo);
    return static_cast<int32_t>(v < hi ? v : hi);
}

// The k-th smallest of v[0..n-1] (k from 1), reordering v.
MYFLT kth_smallest(MYFLT *v, int n, int k)
{
    // Only position k - 1 ends up where a full sort would put it, which takes linear time on
    // average. Needs 1 <= k <= n.
    std::nth_element(v, v + (k - 1), v + n);
    return v[k - 1];
}

// Stores x in the ring, then takes the median of the newest n samples, x included. The caller must
// keep n within 1..maxWindow, or the copies below leave the buffer.
MYFLT median_of(MedianState *p, MYFLT x, int n)
{
    const int maxw = p->maxWindow;
    p->window[p->ringIndex] = x;
    const int i = ++p->ringIndex;
    MYFLT *s = p->scratch;
    if (n > i) {
        // The window straddles the end of the ring: i samples from its start and the remaining n -
        // i from its tail. With maxw 5, n 3 and i 1 it takes position 0, then positions 3 and 4.
        // Order does not matter to a median.
        std::memcpy(s, p->window, sizeof(MYFLT) * static_cast<size_t>(i));
        std::memcpy(s + i, p->window + i + maxw - n, sizeof(MYFLT) * static_cast<size_t>(n - i));
    } else {
        std::memcpy(s, p->window + i - n, sizeof(MYFLT) * static_cast<size_t>(n));
    }
    // Wrapped only after the copy, so that i can equal maxw above and the newest samples still
    // form one contiguous run.
    if (p->ringIndex >= maxw)
        p->ringIndex = 0;
    // An even n yields the lower of the two middle values, not their mean: n = 4 picks the 2nd
    // smallest, n = 5 the 3rd.
    return kth_smallest(s, n, (n + 1) / 2);
}

// Window in use this call: at least one sample, at most the maximum.
int median_window(QUAREL *q, MedianState *p)
{
    int n = truncated(*p->windowSize, 1, kMaxMedian);
    if (n > p->maxWindow) {
        quarelWarning(q, Str("median: window (%d)larger than maximum(%d); truncated"), n, p->maxWindow);
        n = p->maxWindow;
    }
    return n;
}

}  // namespace

extern "C" {

// Turns the arguments into the constants that clip works with. Level, method and curve are read
// here alone, so changing them during performance has no effect until the next init.
int clip_set(QUAREL *q, void *data)
{
    auto *p = static_cast<ClipState *>(data);
    p->method_ = truncated(*p->method, INT_MIN, INT_MAX);
    p->knee = std::fabs(*p->curve);
    p->limit = *p->level;
    if (p->method_ == 1) {
        // Makes the sine argument reach a quarter turn exactly at the limit, where the curve meets
        // the flat part with zero slope.
        p->factor1 = 3.1415927f / (2.0f * p->limit);
    } else if (p->method_ == 2) {
        p->factor1 = std::bit_cast<float>(0x3fa8118au);
    } else {
        // Any method other than 1 or 2 falls back to the knee curve.
        p->method_ = 0;
        // A curve above 1 would put the knee beyond the limit and lift factor2 above the limit
        // too.
        if (p->knee > 1.0f)
            p->knee = std::bit_cast<float>(0x3f7fbe77u);
        p->knee = p->limit * p->knee;
        float d = p->limit - p->knee;
        // The two factors make the bent part meet the ceiling without a step. Level 1000 and curve
        // 0.5 give knee 500, factor1 1/250000 and factor2 750; an input of 1000 then yields 500 /
        // (1 + 1) + 500 = 750. The output therefore tops out at 750, halfway between knee and
        // limit.
        p->factor1 = 1.0f / (d * d);
        p->factor2 = (p->limit + p->knee) * 0.5f;
    }
    return 0;
}

int clip(QUAREL *q, void *data)
{
    auto *p = static_cast<ClipState *>(data);
    const MYFLT *in = p->in;
    MYFLT *out = p->out;
    const float limit = p->limit, knee = p->knee, f1 = p->factor1, f2 = p->factor2;
    const int n = q->ksmps;
    switch (p->method_) {
    case 0:
        for (int i = 0; i < n; i++) {
            float x = in[i];
            if (x >= 0.0f) {
                if (x > limit)
                    x = f2;
                else if (x > knee)
                    x = (x - knee) / ((x - knee) * (x - knee) * f1 + 1.0f) + knee;
            } else {
                if (x < -limit)
                    x = -f2;
                else if (-x > knee)
                    x = (x + knee) / ((x + knee) * (x + knee) * f1 + 1.0f) - knee;
            }
            out[i] = x;
        }
        break;
    case 1:
        for (int i = 0; i < n; i++) {
            float x = in[i];
            // Small signals are raised by about pi/2 rather than passed unchanged: with limit
            // 1000, an input of 500 comes out near 707.
            out[i] = x >= limit ? limit : x <= -limit ? -limit : limit * std::sin(f1 * x);
        }
        break;
    default: {
        const float scale = limit * f1, inv = 1.0f / limit;
        for (int i = 0; i < n; i++) {
            float x = in[i];
            out[i] = x >= limit ? limit : x <= -limit ? -limit : scale * std::tanh(x * inv);
        }
    }
    }
    return 0;
}

int impulse_set(QUAREL *q, void *data)
{
    auto *p = static_cast<ImpulseState *>(data);
    // The lower bound stops one short of INT_MIN because impulse negates a negative count, and
    // -INT_MIN would overflow.
    p->samplesToNext = truncated(static_cast<double>(*p->delay) * q->sr, INT_MIN + 1, INT_MAX);
    return 0;
}

// Counts samples down to the next impulse and carries the remainder across blocks. A negative
// count from a negative delay is taken by its magnitude.
int impulse(QUAREL *q, void *data)
{
    auto *p = static_cast<ImpulseState *>(data);
    int32_t n = p->samplesToNext < 0 ? -p->samplesToNext : p->samplesToNext;
    MYFLT *out = p->out;
    const int ks = q->ksmps;
    // No impulse falls in this block. With 64 samples per block and n = 100, this block is silent
    // and the next one fires at sample 36; n equal to ks fires on the next block's first sample.
    if (n >= ks) {
        std::fill(out, out + ks, 0.0f);
        p->samplesToNext = n - ks;
        return 0;
    }
    // Positive intervals are seconds, negative ones samples. The value is read only in a block
    // where an impulse is due, so a change made during a long gap waits for the impulse already
    // scheduled.
    const double iv = *p->interval;
    int32_t interval;
    if (iv == 0.0)
        interval = INT_MAX;  // no impulse after this one
    else if (iv < 0.0)
        interval = truncated(-iv, 0, INT_MAX);
    else
        interval = truncated(iv * q->sr, 0, INT_MAX);
    const MYFLT amp = *p->amplitude;
    for (int i = 0; i < ks; i++) {
        if (n == 0) {
            out[i] = amp;
            // The impulse sample itself uses up one of the interval: for 3, n becomes 2, two zeros
            // follow, and the next impulse lands three samples after this one.
            n = interval - 1;
        } else {
            out[i] = 0.0f;
            n--;
        }
    }
    p->samplesToNext = n;
    return 0;
}

int lpf18set(QUAREL *, void *data)
{
    auto *p = static_cast<Lpf18State *>(data);
    if (*p->keep == 0.0f)
        p->stage1 = p->stage2 = p->stage3 = p->lastInput = 0.0f;
    else
        quarel::clear_unsound(p->stage1, p->stage2, p->stage3, p->lastInput);
    return 0;
}

int lpf18db(QUAREL *q, void *data)
{
    auto *p = static_cast<Lpf18State *>(data);
    quarel::clear_unsound(p->stage1, p->stage2, p->stage3, p->lastInput);
    // Cut-off as a fraction of half the sample rate, the variable of the tuning polynomial on the
    // next line.
    const float f = 2.0f * *p->cutoff * q->onedsr;
    const float kp = std::clamp(((-2.7528f * f + 3.0429f) * f + 1.718f) * f - 0.9984f, -kStagePoleLimit,
                                kStagePoleLimit);
    const float kp1 = kp + 1.0f;
    // Half of 1 + kp gives each stage unity gain at DC: for a constant input x, y = kp1 * x - kp *
    // y settles at y = x.
    const float kp1h = 0.5f * kp1;
    // The feedback needed for a given resonance depends on the tuning: the factor is near 8.5 for
    // kp1 close to 0 and about 1.82 at kp1 = 1.
    const float res = *p->resonance * (((-2.7079f * kp1 + 10.963f) * kp1 - 14.934f) * kp1 + 8.4974f);
    const double gain = 1.0 + *p->distortion * (1.5 + 2.0 * res * (1.0 - f));
    float ax1 = p->lastInput, ay1 = p->stage1, ay2 = p->stage2, aout = p->stage3;
    const MYFLT *in = p->in;
    MYFLT *out = p->out;
    for (int i = 0; i < q->ksmps; i++) {
        // Each stage averages its present and previous input, so the old values must be saved
        // before the updates below overwrite them.
        const float prevX = ax1, prevY1 = ay1, prevY2 = ay2;
        // The feedback uses the last stage's output from the previous sample, and tanh keeps it
        // within +-1 however large that output grows.
        ax1 = in[i] - std::tanh(res * aout);
        ay1 = kp1h * (ax1 + prevX) - kp * ay1;
        ay2 = kp1h * (ay1 + prevY1) - kp * ay2;
        aout = kp1h * (ay2 + prevY2) - kp * aout;
        // The output stays within +-1 whatever the input scale; a distortion of 0 leaves a gain of
        // 1 but still passes through tanh.
        out[i] = std::tanh(static_cast<float>(aout * gain));
    }
    p->lastInput = ax1, p->stage1 = ay1, p->stage2 = ay2, p->stage3 = aout;
    return 0;
}

int wavesetset(QUAREL *q, void *data)
{
    auto *p = static_cast<WavesetState *>(data);
    double len = *p->length;
    if (len == 0.0) {
        InstrumentInstance *ip = p->h.instance ? p->h.instance : q->currentInstance;
        len = ip ? static_cast<double>(ip->p3) * q->sr * 0.5 : 0.0;
    }
    // Written as a negated test so that a NaN length is refused too, before the cast below.
    if (!(len < kMaxRing))
        return init_error(q, Str("waveset: buffer of %g samples too long"), len);
    int32_t ring = len > 0.0 ? static_cast<int32_t>(len) + 1 : 1;
    // A length below one sample, or a negative note duration, falls back to a ring of one second.
    if (ring <= 1)
        ring = static_cast<int32_t>(q->sr);
    if (ring < 1)
        ring = 1;
    p->ringLength = ring;
    quarelAuxAlloc(q, static_cast<size_t>(ring) * sizeof(MYFLT), &p->ringBuffer);
    p->repeatCount = 1;
    p->wavesetStart = 0;
    p->readIndex = 0;
    p->writeIndex = 0;
    p->halfCycle = 1;
    p->lastNonZero = 1.0f;
    p->inputHeld = 0;
    return 0;
}

int waveset(QUAREL *q, void *data)
{
    auto *p = static_cast<WavesetState *>(data);
    auto *ring = static_cast<MYFLT *>(p->ringBuffer.auxp);
    if (!ring)
        return perf_error(q, "%s", Str("waveset: not initialised"));
    const int32_t len = p->ringLength;
    const MYFLT *in = p->in;
    MYFLT *out = p->out;
    const int ks = q->ksmps;
    // Input enters the ring until the write position reaches the start of the waveset being
    // played. From then on it is dropped, so the waveset is not overwritten while it repeats.
    if (!p->inputHeld) {
        int32_t w = p->writeIndex;
        for (int i = 0; i < ks; i++) {
            ring[w] = in[i];
            if (++w == len)
                w = 0;
            // Tested after the wrap, so a waveset starting at 0 is kept too.
            if (w == p->wavesetStart) {
                p->inputHeld = 1;
                break;
            }
        }
        p->writeIndex = w;
    }
    const MYFLT reps = *p->repetitions;
    int32_t r = p->readIndex;
    for (int i = 0; i < ks; i++) {
        MYFLT s = ring[r];
        if (++r >= len)
            r = 0;
        // Zeros are passed over, so 1, 0, -1 counts as one crossing, found at the -1.
        if (s != 0.0f) {
            if (s * p->lastNonZero < 0.0f) {
                // A waveset spans two sign changes; the first merely flips halfCycle.
                if (p->halfCycle == 1) {
                    p->halfCycle = -1;
                } else {
                    p->halfCycle = 1;
                    p->repeatCount++;
                    // repeatCount starts at 1, so with reps = 2 the first pass ends at 2 and jumps
                    // back, the second ends at 3 and moves on. Moving the start to r also lets new
                    // input in from the next block.
                    if (p->repeatCount > reps) {
                        p->repeatCount = 1;
                        p->wavesetStart = r;
                        p->inputHeld = 0;
                    } else {
                        r = p->wavesetStart;
                    }
                }
            }
            p->lastNonZero = s;
        }
        out[i] = s;
    }
    p->readIndex = r;
    return 0;
}

int medfiltset(QUAREL *q, void *data)
{
    auto *p = static_cast<MedianState *>(data);
    const double m = *p->maxSize;
    if (!(m >= 1.0) || m >= kMaxMedian)
        return init_error(q, Str("median: maximum window %g out of range"), m);
    p->maxWindow = static_cast<int32_t>(m);
    p->ringIndex = 0;
    const size_t need = static_cast<size_t>(p->maxWindow) * 2 * sizeof(MYFLT);
    // A buffer that is already large enough is kept, and unless clear is set its old samples still
    // count in the medians until overwritten.
    if (!p->ringBuffer.auxp || p->ringBuffer.size < need)
        quarelAuxAlloc(q, need, &p->ringBuffer);
    else if (*p->clear != 0.0f)
        std::memset(p->ringBuffer.auxp, 0, need);
    // Set again at each init, since the buffer may have moved and the scratch half begins wherever
    // the current maxWindow ends.
    p->window = static_cast<MYFLT *>(p->ringBuffer.auxp);
    p->scratch = p->window + p->maxWindow;
    return 0;
}

int medfilt(QUAREL *q, void *data)
{
    auto *p = static_cast<MedianState *>(data);
    if (!p->ringBuffer.auxp)
        return perf_error(q, "%s", Str("median: not initialised (arate)\n"));
    const int n = median_window(q, p);
    // The window size is fixed for the block, while the ring advances with each sample.
    for (int i = 0; i < q->ksmps; i++)
        p->out[i] = median_of(p, p->in[i], n);
    return 0;
}

// Takes one sample per call, so its window is measured in control periods, not audio samples.
int kmedfilt(QUAREL *q, void *data)
{
    auto *p = static_cast<MedianState *>(data);
    if (!p->ringBuffer.auxp)
        return perf_error(q, "%s", Str("median: not initialised (krate)\n"));
    *p->out = median_of(p, *p->in, median_window(q, p));
    return 0;
}

}  // extern "C"
