// Fixed delays and open delay lines with their taps. delayr and delayw
// find each other at init time through the engine's list of pending lines.
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/delays.h"
#include "opcodes/core/table_read.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

using quarel::init_error;
using quarel::perf_error;
using quarel::trunc_to_int;

namespace {

// A chunk records its size in 32 bits: longer lines cannot be held.
constexpr int64_t kMaxPoints = (int64_t{1} << 30) - 1;

// Samples of a delay time: time x sr + 0.5 truncated toward zero; 0 for
// NaN and for lengths no buffer can hold.
int64_t delay_points(QUAREL *q, MYFLT seconds)
{
    // At 44100 Hz a time of 0.01 s gives 441.5 and so 441 samples. The callers treat a result of 0
    // as an illegal delay time.
    double n = static_cast<double>(seconds) * q->sr + 0.5;
    // Written as a negated comparison so that NaN, for which each comparison is false, also takes
    // this exit.
    if (!(n >= 0.0))
        return 0;
    return n > static_cast<double>(kMaxPoints) ? 0 : static_cast<int64_t>(n);
}

// A position brought into 0 .. n-1: one correction each way covers every
// delay within a line length; anything further is reduced modulo n.
inline int64_t wrap(int64_t q, int64_t n)
{
    if (q < 0)
        q += n;
    else if (q >= n)
        q -= n;
    // With n = 100, -30 has already become 70 and skips this. -250 has only become -150, whose
    // remainder -50 is then raised to 50, since % keeps the sign of the dividend.
    if (q < 0 || q >= n) {
        q %= n;
        if (q < 0)
            q += n;
    }
    return q;
}

// Whole samples of a delay given in samples, bounded; NaN counts as 0.
inline int64_t whole(double s)
{
    if (!(s == s))
        return 0;
    // Converting a double outside the int64 range is undefined. The limit of 4e18 also leaves room
    // for the callers to add or subtract a buffer position without overflow.
    if (s > 4.0e18)
        return INT64_C(4000000000000000000);
    if (s < -4.0e18)
        return -INT64_C(4000000000000000000);
    return static_cast<int64_t>(s);
}

// Split of a delay in seconds into whole samples and the fraction, in
// single precision.
struct Split {
    int64_t i;
    MYFLT f;
};

// Truncation is toward zero, so the fraction has the sign of the delay: 10.25 samples split into
// 10 and 0.25, -2.5 into -2 and -0.5. A NaN time gives 0 and 0.
inline Split split(MYFLT seconds, MYFLT sr)
{
    MYFLT s = seconds * sr;
    int64_t i = whole(s);
    MYFLT f = s - static_cast<MYFLT>(i);
    return {i, f == f ? f : 0.0f};
}

// Takes a line out of the pending list and leaves the list alone when the line is not in it.
// delrset and delayr_deinit can therefore call it without knowing whether a delayw has already
// claimed the line.
void unlink_pending(QUAREL *q, DelayrState *line)
{
    DelayrState *prev = nullptr;
    for (auto *d = static_cast<DelayrState *>(q->pendingDelayrFirst); d; prev = d, d = d->nextPending) {
        if (d != line)
            continue;
        if (prev)
            prev->nextPending = d->nextPending;
        else
            q->pendingDelayrFirst = d->nextPending;
        // Removing the tail makes its predecessor the new tail, or null when the line was the only
        // one, so that first and last become empty together.
        if (q->pendingDelayrLast == d)
            q->pendingDelayrLast = prev;
        d->nextPending = nullptr;
        q->pendingDelayrCount--;
        return;
    }
}

// A line whose note ends unclaimed must not be handed to a later delayw.
int delayr_deinit(QUAREL *q, void *data)
{
    unlink_pending(q, static_cast<DelayrState *>(data));
    return 0;
}

// Gives the line a delayw or tap was linked to, or null if there is none or it has no buffer. The
// second case can occur because delrset queues a line before it checks the length and allocates. A
// template, as the three state types share only the field name.
template <class S>
inline DelayrState *line_of(S *p)
{
    DelayrState *d = p->delayr;
    return d && d->auxch.auxp ? d : nullptr;
}

// Samples start .. start+count-1 of a circular buffer, in at most two runs.
inline void read_ring(MYFLT *out, const MYFLT *buf, int64_t n, int64_t start, int count)
{
    int done = 0;
    while (done < count) {
        // With n = 100, start = 90 and count = 32 the first run takes 10 samples up to the end and
        // the second takes 22 from index 0. Two runs are enough as long as count does not exceed
        // n, which is why delrset refuses lines shorter than a period.
        int64_t run = n - start < count - done ? n - start : count - done;
        for (int64_t i = 0; i < run; i++)
            out[done + i] = buf[start + i];
        done += static_cast<int>(run);
        start = 0;
    }
}

// Mirror of read_ring with the same split into runs. It replaces the old samples and does not add
// to them.
inline void write_ring(MYFLT *buf, const MYFLT *in, int64_t n, int64_t start, int count)
{
    int done = 0;
    while (done < count) {
        int64_t run = n - start < count - done ? n - start : count - done;
        for (int64_t i = 0; i < run; i++)
            buf[start + i] = in[done + i];
        done += static_cast<int>(run);
        start = 0;
    }
}

// Bit 0 stands for the first input argument, the delay time. When it is set, xdlt points to one
// value per sample, otherwise to a single value for the whole period.
inline bool audio_delay(void *data) { return quarelGetInputArgAMask(data) & 1; }

}  // namespace

extern "C" {

// ---- delay, delay1 ----

int delset(QUAREL *q, void *data)
{
    auto *p = static_cast<DelayState *>(data);
    // Keeping the contents also keeps npts and curp, so a changed delay time has no effect on this
    // path.
    if (*p->istor != 0.0f && p->auxch.auxp)
        return 0;
    int64_t n = delay_points(q, *p->idlt);
    if (n < 1)
        return init_error(q, "%s", Str("illegal delay time"));
    quarelAuxAlloc(q, static_cast<size_t>(n) * sizeof(MYFLT), &p->auxch);
    p->npts = static_cast<int32_t>(n);
    p->curp = 0;
    return 0;
}

// The ring is exactly as long as the delay, so the slot about to be overwritten holds the input
// from npts samples ago. The delay may be shorter than a period: with npts = 10 and ksmps = 32 the
// runs are 10, 10, 10 and 2, and each later run reads what the one before it stored.
int delay(QUAREL *q, void *data)
{
    auto *p = static_cast<DelayState *>(data);
    auto *buf = static_cast<MYFLT *>(p->auxch.auxp);
    if (!buf)
        return perf_error(q, "%s", Str("delay: not initialised"));
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    const int ks = q->ksmps;
    int32_t pos = p->curp;
    const int32_t n = p->npts;
    int done = 0;
    while (done < ks) {
        int32_t run = n - pos < ks - done ? n - pos : ks - done;
        MYFLT *b = buf + pos;
        const MYFLT *x = in + done;
        MYFLT *y = out + done;
        // Read before write, so the output may be the input variable.
        for (int32_t i = 0; i < run; i++) {
            MYFLT t = b[i];
            b[i] = x[i];
            y[i] = t;
        }
        done += run;
        pos += run;
        if (pos >= n)
            pos = 0;
    }
    p->curp = pos;
    return 0;
}

int del1set(QUAREL *, void *data)
{
    auto *p = static_cast<Delay1State *>(data);
    if (*p->istor == 0.0f)
        p->sav1 = 0.0f;
    return 0;
}

int delay1(QUAREL *q, void *data)
{
    auto *p = static_cast<Delay1State *>(data);
    const int ks = q->ksmps;
    // Taken before the move, which overwrites this element when input and output are the same
    // variable.
    MYFLT last = p->asig[ks - 1];
    // The ranges overlap by all but one sample if the output is the input variable, so memcpy
    // would not do. With ksmps = 1 nothing is moved and only sav1 passes through.
    std::memmove(p->ar + 1, p->asig, static_cast<size_t>(ks - 1) * sizeof(MYFLT));
    p->ar[0] = p->sav1;
    p->sav1 = last;
    return 0;
}

// ---- delayr, delayw ----

int delrset(QUAREL *q, void *data)
{
    auto *p = static_cast<DelayrState *>(data);
    if (quarelGetOutputArgAMask(data) != 1)
        return init_error(q, "%s", Str("delayr: invalid outarg type"));
    // A reinitialised line is pending once, at the end of the list.
    unlink_pending(q, p);
    p->nextPending = nullptr;
    // Appending at the tail keeps the list oldest first, the order that delwset and findDelayLine
    // count on.
    if (auto *last = static_cast<DelayrState *>(q->pendingDelayrLast))
        last->nextPending = p;
    else
        q->pendingDelayrFirst = p;
    q->pendingDelayrLast = p;
    q->pendingDelayrCount++;
    if (p->h.instance)
        quarelRegisterDeinitCallback(q, data, delayr_deinit);
    // The count already includes this line, so the number is its position from the oldest: the
    // third pending line gets -3, which findDelayLine resolves by following two links. The
    // position holds only until a delayw removes an older line, so taps using it must be
    // initialised before that.
    if (quarelGetOutputArgCnt(data) > 1)
        *p->indx = static_cast<MYFLT>(-q->pendingDelayrCount);
    // This comes after the queueing, because a line that keeps its buffer still has to be found by
    // its taps and its delayw.
    if (*p->istor != 0.0f && p->auxch.auxp)
        return 0;
    int64_t n = delay_points(q, *p->idlt);
    // delayr and delayw move a whole period at a time, so a line must hold at least ksmps samples.
    if (n < q->ksmps || n < 1)
        return init_error(q, "%s", Str("illegal delay time"));
    quarelAuxAlloc(q, static_cast<size_t>(n) * sizeof(MYFLT), &p->auxch);
    p->npts = static_cast<int32_t>(n);
    p->curp = 0;
    return 0;
}

// Claims the oldest pending line: after two delayr, the first delayw feeds the first of them. From
// then on the line can no longer be found by number, so its taps have to be initialised between
// its delayr and its delayw.
int delwset(QUAREL *q, void *data)
{
    auto *p = static_cast<DelaywState *>(data);
    auto *first = static_cast<DelayrState *>(q->pendingDelayrFirst);
    if (!first)
        return init_error(q, "%s", Str("delayw: associated delayr not found"));
    p->delayr = first;
    q->pendingDelayrFirst = first->nextPending;
    if (!first->nextPending)
        q->pendingDelayrLast = nullptr;
    first->nextPending = nullptr;
    q->pendingDelayrCount--;
    return 0;
}

// Leaves curp where it is. delayw moves it on after writing, so delayr and the taps that run
// before delayw all measure from the same position.
int delayr(QUAREL *q, void *data)
{
    auto *p = static_cast<DelayrState *>(data);
    auto *buf = static_cast<MYFLT *>(p->auxch.auxp);
    if (!buf)
        return perf_error(q, "%s", Str("delayr: not initialised"));
    read_ring(p->ar, buf, p->npts, p->curp, q->ksmps);
    return 0;
}

int delayw(QUAREL *q, void *data)
{
    auto *p = static_cast<DelaywState *>(data);
    DelayrState *d = line_of(p);
    if (!d)
        return perf_error(q, "%s", Str("delayw: not initialised"));
    const int ks = q->ksmps;
    write_ring(static_cast<MYFLT *>(d->auxch.auxp), p->asig, d->npts, d->curp, ks);
    // With npts = 100, curp = 90 and 32 samples the next period starts at 22.
    d->curp = static_cast<int32_t>(wrap(static_cast<int64_t>(d->curp) + ks, d->npts));
    return 0;
}

// ---- taps ----

DelayrState *findDelayLine(QUAREL *q, MYFLT *lineNumber, int *err)
{
    auto *first = static_cast<DelayrState *>(q->pendingDelayrFirst);
    if (!first) {
        *err = init_error(q, "%s", Str("deltap: associated delayr not found"));
        return nullptr;
    }
    // The number arrives as a float, so it is rounded to a whole line number before the
    // comparisons.
    double k = std::nearbyint(static_cast<double>(*lineNumber));
    if (k == 0.0)
        return static_cast<DelayrState *>(q->pendingDelayrLast);
    int count = q->pendingDelayrCount;
    // j is the position counted from the oldest line, starting at 1. With three lines pending, -1
    // gives 1, the oldest, while 1 gives 2 and 2 gives 1.
    double j = k < 0.0 ? -k : count - k;
    // The negated form also turns away NaN. A number k equal to the count gives j = 0 and is
    // refused as well.
    if (!(j >= 1.0 && j <= count)) {
        *err = init_error(q, Str("deltap: delayr index %.0f is out of range"),
                          static_cast<double>(*lineNumber));
        return nullptr;
    }
    DelayrState *d = first;
    for (int m = 1; m < static_cast<int>(j) && d->nextPending; m++)
        d = d->nextPending;
    return d;
}

// The pointer found here stays in the tap after delayw has taken the line off the list, and the
// performance routines use it without searching again.
int tapset(QUAREL *q, void *data)
{
    auto *p = static_cast<DeltapState *>(data);
    int err = 0;
    p->delayr = findDelayLine(q, p->indx, &err);
    return p->delayr ? 0 : err;
}

int deltap(QUAREL *q, void *data)
{
    auto *p = static_cast<DeltapState *>(data);
    DelayrState *d = line_of(p);
    if (!d)
        return perf_error(q, "%s", Str("deltap: not initialised"));
    const int64_t n = d->npts;
    // One delay serves the whole period, rounded to the nearest sample for times from zero up.
    // When the tap runs before delayw it should be at least ksmps samples: with curp = 100, a
    // delay of 10 and ksmps = 32 the block covers 90 to 121, and from 100 on the line still holds
    // its oldest samples.
    int64_t delay = whole(static_cast<double>(*p->xdlt) * q->sr + 0.5);
    read_ring(p->ar, static_cast<MYFLT *>(d->auxch.auxp), n, wrap(d->curp - delay, n), q->ksmps);
    return 0;
}

int deltapi(QUAREL *q, void *data)
{
    auto *p = static_cast<DeltapState *>(data);
    DelayrState *d = line_of(p);
    if (!d)
        return perf_error(q, "%s", Str("deltapi: not initialised"));
    const MYFLT *buf = static_cast<MYFLT *>(d->auxch.auxp);
    const int64_t n = d->npts, p0 = d->curp;
    const MYFLT sr = q->sr;
    MYFLT *out = p->ar;
    const int ks = q->ksmps;
    if (!audio_delay(data)) {
        // A single delay value is split once, and the read position then just steps through the
        // ring.
        Split s = split(*p->xdlt, sr);
        int64_t at = wrap(p0 - s.i, n);
        for (int i = 0; i < ks; i++) {
            if (at >= n)
                at -= n;
            int64_t r = at - 1 < 0 ? n - 1 : at - 1;
            MYFLT y0 = buf[at];
            // A positive fraction lengthens the delay, so it leans towards the older neighbour r:
            // 10.25 samples mix 0.75 of the sample 10 back with 0.25 of the one 11 back.
            out[i] = y0 + (buf[r] - y0) * s.f;
            at++;
        }
    } else {
        const MYFLT *dl = p->xdlt;
        for (int i = 0; i < ks; i++) {
            Split s = split(dl[i], sr);
            int64_t at = wrap(p0 + i - s.i, n);
            int64_t r = at - 1 < 0 ? n - 1 : at - 1;
            MYFLT y0 = buf[at];
            out[i] = y0 + (buf[r] - y0) * s.f;
        }
    }
    return 0;
}

// The delay is given in samples here and is cut, not rounded: 10.9 reads 10 samples back.
int deltapn(QUAREL *q, void *data)
{
    auto *p = static_cast<DeltapState *>(data);
    DelayrState *d = line_of(p);
    if (!d)
        return perf_error(q, "%s", Str("deltapn: not initialised"));
    const MYFLT *buf = static_cast<MYFLT *>(d->auxch.auxp);
    const int64_t n = d->npts, p0 = d->curp;
    MYFLT *out = p->ar;
    const int ks = q->ksmps;
    if (!audio_delay(data)) {
        read_ring(out, buf, n, wrap(p0 - whole(*p->xdlt), n), ks);
    } else {
        const MYFLT *dl = p->xdlt;
        for (int i = 0; i < ks; i++)
            out[i] = buf[wrap(p0 + i - whole(dl[i]), n)];
    }
    return 0;
}

}  // extern "C"

namespace {

// Four-point interpolation towards older samples: q at the whole delay,
// q1 one newer, r and r2 one and two older.
inline MYFLT cubic_tap(const MYFLT *buf, int64_t n, int64_t at, MYFLT f)
{
    int64_t r = at - 1 < 0 ? n - 1 : at - 1;
    int64_t r2 = r - 1 < 0 ? n - 1 : r - 1;
    int64_t q1 = at + 1 >= n ? 0 : at + 1;
    MYFLT y0 = buf[at], y1 = buf[q1], ym1 = buf[r], ym2 = buf[r2];
    // The four weights add up to 1. At f = 0 the result is y0 and at f = 1 it is ym1, so the curve
    // passes through the stored samples. At f = 0.5 the weights from newest to oldest are -0.0625,
    // 0.5625, 0.5625 and -0.0625.
    MYFLT w = (f * f - 1.0f) * 0.16666667f;
    MYFLT h = (f + 1.0f) * 0.5f;
    return y0 + f * ((h - 1.0f - w) * y1 + (3.0f * w - f) * y0 + (h - 3.0f * w) * ym1 + w * ym2);
}

}  // namespace

extern "C" {

// Works like deltapi but with cubic_tap, which also reads one sample newer than the whole delay. A
// constant delay therefore needs at least ksmps + 1 samples for a tap that runs before delayw to
// meet only samples already written.
int deltap3(QUAREL *q, void *data)
{
    auto *p = static_cast<DeltapState *>(data);
    DelayrState *d = line_of(p);
    if (!d)
        return perf_error(q, "%s", Str("deltap3: not initialised"));
    const MYFLT *buf = static_cast<MYFLT *>(d->auxch.auxp);
    const int64_t n = d->npts, p0 = d->curp;
    const MYFLT sr = q->sr;
    MYFLT *out = p->ar;
    const int ks = q->ksmps;
    if (!audio_delay(data)) {
        Split s = split(*p->xdlt, sr);
        int64_t at = wrap(p0 - s.i, n);
        for (int i = 0; i < ks; i++) {
            if (at >= n)
                at -= n;
            out[i] = cubic_tap(buf, n, at, s.f);
            at++;
        }
    } else {
        const MYFLT *dl = p->xdlt;
        for (int i = 0; i < ks; i++) {
            Split s = split(dl[i], sr);
            out[i] = cubic_tap(buf, n, wrap(p0 + i - s.i, n), s.f);
        }
    }
    return 0;
}

// ---- deltapx, deltapxw ----

int tapxset(QUAREL *q, void *data)
{
    auto *p = static_cast<DeltapxState *>(data);
    int err = 0;
    p->delayr = findDelayLine(q, p->indx, &err);
    // Rounds the window size to the nearest multiple of four, halves upward: 5 becomes 4, 6
    // becomes 8. windowed_sinc_tap relies on half the size being even.
    int64_t w = (int64_t{trunc_to_int(static_cast<double>(*p->iwsize) + 0.5)} + 2) & ~int64_t{3};
    if (w < 4)
        w = 4;
    else if (w > 1024)
        w = 1024;
    p->wsize = static_cast<int32_t>(w);
    // Scaled by the square of half the window, so that at distance w / 2 the term 1 - d2x * d * d
    // comes down to the small power itself, about 0.18 for w = 8, and not to zero.
    p->d2x = (1.0 - std::pow(w * 0.85172, -0.89624)) / static_cast<double>((w * w) / 4);
    return p->delayr ? 0 : err;
}

}  // extern "C"

namespace {

// Where sample j of the period reads or writes: the whole index i in
// 0 .. n-1 and the fraction x towards the next newer sample.
struct TapPos {
    int64_t i;
    double x;
};

// Here w is the ring position of the current sample, not the window size. With n = 1000, w = 100
// and a delay of 10.25 samples the position is 89.75, giving i = 89 and x = 0.75. The fraction
// runs towards newer samples, opposite to that of split.
inline TapPos tap_pos(int64_t n, int64_t w, MYFLT delay, double sr)
{
    double pos = static_cast<double>(w) - static_cast<double>(delay) * sr;
    double nn = static_cast<double>(n);
    // A NaN delay counts as no delay.
    if (!(pos == pos))
        pos = static_cast<double>(w);
    if (pos < 0.0)
        pos += nn;
    if (pos < 0.0 || pos >= nn) {
        pos = std::fmod(pos, nn);
        if (pos < 0.0)
            pos += nn;
    }
    int64_t i = static_cast<int64_t>(pos);
    double x = pos - static_cast<double>(i);
    // Adding nn to a tiny negative remainder can round to nn itself, so the index is reduced once
    // more.
    return {i % n, x};
}

struct Cubic {
    double c0, c1, c2, c3;
};

// Weights for the points i-1, i, i+1 and i+2, which add up to 1. At x = 0 only c1 is left, and at
// x = 0.5 they are -0.0625, 0.5625, 0.5625 and -0.0625.
inline Cubic cubic_weights(double x)
{
    double x2 = x * x;
    double c3 = (x2 * x - x) * 0.16666667;
    double c2 = (x + x2) * 0.5 - 3.0 * c3;
    double c1 = (3.0 * c3 - x2) + 1.0;
    double c0 = (x2 - x) * 0.5 - c3;
    return {c0, c1, c2, c3};
}

// Corrects by one length only, so i must lie in 0 .. 2n-1. The callers step by one from an index
// inside the ring.
inline int64_t ring_at(int64_t i, int64_t n) { return i >= n ? i - n : i; }

// Reads (Write = false) or adds v into (Write = true) the w points around
// a position through a windowed sinc.
template <bool Write>
inline double windowed_sinc_tap(MYFLT *buf, int64_t n, int32_t w, double d2x, TapPos t, double v)
{
    // The weights divide by the distance d, which passes through -x and 1 - x. At a fraction of
    // almost 0 or 1 one of these would vanish, so such positions use the nearest sample instead.
    if (t.x > 1e-8 && t.x < 0.99999999) {
        const int32_t h2 = w / 2;
        // The sine has the same size at each of the points and only changes sign from one to the
        // next, so it is computed once and the sign is applied in the loop.
        const double g = std::sin(std::numbers::pi * t.x) / std::numbers::pi;
        // For w = 8 the points run from i-3 to i+4, and d from -3-x to 4-x.
        int64_t at = wrap(t.i - h2 + 1, n);
        double d = 1.0 - h2 - t.x;
        double sum = 0.0;
        for (int32_t m = 0; m < w; m++, d += 1.0) {
            double e = 1.0 - d2x * d * d;
            // The point at i has m = w/2 - 1 and d = -x. Its weight comes out positive because w/2
            // is even and m therefore odd. A window size that is not a multiple of four would turn
            // the signal upside down.
            double weight = (m & 1) ? -(e * e / d) : e * e / d;
            if constexpr (Write)
                buf[at] += static_cast<MYFLT>(g * v * weight);
            else
                sum += weight * buf[at];
            at = ring_at(at + 1, n);
        }
        return g * sum;
    }
    // Rounds to i or i+1, whichever is nearer. ring_at brings an index of n back to 0.
    int64_t at = static_cast<int64_t>(t.x + static_cast<double>(t.i) + 0.5);
    at = ring_at(at, n);
    if constexpr (Write)
        buf[at] += static_cast<MYFLT>(v);
    return buf[at];
}

// Shared loop of deltapx and deltapxw, with the direction fixed at compile time. The delay is
// taken anew for each sample. Window size 4 uses the cubic weights, larger sizes the windowed
// sinc.
template <bool Write>
int tapx_run(QUAREL *q, DeltapxState *p)
{
    DelayrState *d = line_of(p);
    if (!d)
        return perf_error(q, "%s", Str("deltap: not initialised"));
    auto *buf = static_cast<MYFLT *>(d->auxch.auxp);
    const int64_t n = d->npts, p0 = d->curp;
    const double sr = q->sr;
    const MYFLT *dl = p->adlt;
    MYFLT *sig = p->sig;
    const int32_t w = p->wsize;
    const int ks = q->ksmps;
    for (int j = 0; j < ks; j++) {
        TapPos t = tap_pos(n, p0 + j, dl[j], sr);
        if (w == 4) {
            Cubic c = cubic_weights(t.x);
            int64_t im1 = t.i == 0 ? n - 1 : t.i - 1;
            int64_t i1 = ring_at(t.i + 1, n);
            int64_t i2 = ring_at(i1 + 1, n);
            if constexpr (Write) {
                // Input is added to what the line holds and spread with the same weights a read
                // would use. At a delay of D samples it reaches delayr npts - D samples later.
                // delayw replaces the slots of its period, so anything added to those slots before
                // it runs is lost.
                double v = sig[j];
                buf[im1] += static_cast<MYFLT>(c.c0 * v);
                buf[t.i] += static_cast<MYFLT>(c.c1 * v);
                buf[i1] += static_cast<MYFLT>(c.c2 * v);
                buf[i2] += static_cast<MYFLT>(c.c3 * v);
            } else {
                sig[j] = static_cast<MYFLT>(c.c0 * buf[im1] + c.c1 * buf[t.i] + c.c2 * buf[i1] +
                                            c.c3 * buf[i2]);
            }
        } else if constexpr (Write) {
            windowed_sinc_tap<true>(buf, n, w, p->d2x, t, sig[j]);
        } else {
            sig[j] = static_cast<MYFLT>(windowed_sinc_tap<false>(buf, n, w, p->d2x, t, 0.0));
        }
    }
    return 0;
}

}  // namespace

extern "C" {

int deltapx(QUAREL *q, void *data) { return tapx_run<false>(q, static_cast<DeltapxState *>(data)); }

int deltapxw(QUAREL *q, void *data) { return tapx_run<true>(q, static_cast<DeltapxState *>(data)); }

}  // extern "C"

namespace {

using namespace quarel::row_flags;

// Builds a row with an init and an audio routine and no control-rate one. The size is narrowed to
// 16 bits, so a state block has to fit that.
constexpr OpcodeEntry row(const char *name, size_t size, const char *out, const char *in, SUBR init,
                          SUBR ar)
{
    return OpcodeEntry{
        name, static_cast<uint16_t>(size), kInitAudio, out, in, init, nullptr, ar, nullptr, 0};
}

}  // namespace

// The type strings must list outputs, then inputs, in the order of the pointer fields in the state
// block. deltapx and deltapxw can share DeltapxState because sig comes first in both, as the
// output of one and the first input of the other.
extern "C" const OpcodeEntry delay_rows[] = {
    row("delay", sizeof(DelayState), "a", "aio", delset, delay),
    row("delay1", sizeof(Delay1State), "a", "ao", del1set, delay1),
    row("delayr", sizeof(DelayrState), "aX", "io", delrset, delayr),
    row("delayw", sizeof(DelaywState), "", "a", delwset, delayw),
    row("deltap", sizeof(DeltapState), "a", "ko", tapset, deltap),
    row("deltapi", sizeof(DeltapState), "a", "xo", tapset, deltapi),
    row("deltapn", sizeof(DeltapState), "a", "xo", tapset, deltapn),
    row("deltap3", sizeof(DeltapState), "a", "xo", tapset, deltap3),
    row("deltapx", sizeof(DeltapxState), "a", "aio", tapxset, deltapx),
    row("deltapxw", sizeof(DeltapxState), "", "aaio", tapxset, deltapxw),
    quarel::kEndOfRows,
};
