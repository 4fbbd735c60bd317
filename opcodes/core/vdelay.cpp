// Variable delays with their own ring: the input is written every sample
// and read back (or, for the "w" forms, scattered ahead of a fixed read
// position) at a delay that may change every sample.
#include "opcodes/core/families.h"
#include "opcodes/core/vdelay.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

using quarel::init_error;
using quarel::perf_error;

namespace {

// A chunk records its size in 32 bits: longer rings cannot be held.
constexpr double kMaxPoints = static_cast<double>((int64_t{1} << 30) - 1);

// Ring floats for a length in samples (already truncated by the caller's
// rule); -1 for NaN or lengths no ring can hold, 1 for anything below 1.
int32_t ring_points(double n)
{
    if (!(n == n) || n > kMaxPoints)
        return -1;
    return n < 1.0 ? 1 : static_cast<int32_t>(n);
}

// Clears the first n floats of a ring that is large enough, or takes a new
// zero-filled one.
void ring_alloc(QUAREL *q, AuxChunk *c, int32_t n)
{
    size_t bytes = static_cast<size_t>(n) * sizeof(MYFLT);
    // A later init with a shorter ring keeps the larger chunk, so the chunk's size does not tell
    // the ring length; callers store that themselves.
    if (c->auxp && c->size >= bytes)
        std::memset(c->auxp, 0, bytes);
    else
        quarelAuxAlloc(q, bytes, c);
}

// A whole-sample position brought into 0 .. n-1 in constant time.
inline int64_t wrap(int64_t v, int64_t n)
{
    if (v >= 0 && v < n)
        return v;
    // % keeps the sign of v: -1 % 4 is -1, which the next line turns into 3.
    v %= n;
    return v < 0 ? v + n : v;
}

// Whole part of a sample count, bounded so that sums with a ring index
// cannot overflow; NaN counts as 0.
inline int64_t whole(double s)
{
    if (!(s == s))
        return 0;
    if (s > 4.0e18)
        return INT64_C(4000000000000000000);
    if (s < -4.0e18)
        return -INT64_C(4000000000000000000);
    return static_cast<int64_t>(s);
}

// A fractional read position brought into [0, n). One correction covers
// a delay within the ring; beyond that the position is reduced modulo n.
// A non-finite position (a NaN or infinite delay) reads at `fallback`.
template <class T>
inline T into_ring(T pos, T n, T fallback)
{
    if (pos >= 0 && pos < n)
        return pos;
    if (!std::isfinite(pos))
        return fallback;
    // One turn is tried before fmod: -0.5 in a ring of 11 becomes 10.5. For -24 it leaves -13,
    // fmod gives -2, and one more turn makes 9.
    pos += pos < 0 ? n : -n;
    if (pos >= 0 && pos < n)
        return pos;
    pos = std::fmod(pos, n);
    if (pos < 0)
        pos += n;
    // Rounding may land a tiny negative remainder on n itself.
    return pos >= 0 && pos < n ? pos : T(0);
}

// Bit n stands for input n, and the delay is input 1. When the bit is clear the delay pointer is
// read as one value for the whole period.
inline bool audio_rate_delay(void *data) { return quarelGetInputArgAMask(data) & 2; }

// ---- vdelay, vdelay3 ----

int vdelay_run(QUAREL *q, VDelState *p)
{
    auto *buf = static_cast<MYFLT *>(p->aux.auxp);
    if (!buf)
        return perf_error(q, "%s", Str("vdelay: not initialised"));
    const int32_t len = p->len;
    const MYFLT fl = static_cast<MYFLT>(len);
    const MYFLT msr = q->sr / 1000.0f;
    const bool audio = audio_rate_delay(p);
    const MYFLT *in = p->ain, *del = p->adel;
    MYFLT *out = p->ar;
    int32_t t = p->left;
    for (int j = 0, ks = q->ksmps; j < ks; j++) {
        // Stored before the read, so that a delay of 0 returns the current sample.
        buf[t] = in[j];
        MYFLT d = audio ? del[j] : *del;
        MYFLT tf = static_cast<MYFLT>(t);
        MYFLT f = into_ring(tf - d * msr, fl, tf);
        int32_t i = static_cast<int32_t>(f);
        if (i >= len)
            i = len - 1;
        int32_t g = i + 1 < len ? i + 1 : 0;
        out[j] = buf[i] + (f - static_cast<MYFLT>(i)) * (buf[g] - buf[i]);
        if (++t >= len)
            t = 0;
    }
    p->left = t;
    return 0;
}

// Read position of vdelay3: index v and fraction x towards the next newer
// sample.
struct Pos3 {
    int32_t v;
    MYFLT x;
};

inline Pos3 pos3(int32_t t, MYFLT delay, MYFLT msr, int32_t len)
{
    MYFLT s = -(delay * msr);
    int64_t ts = whole(s);
    // Beyond 2^24 a float has no fraction; NaN and infinities have none.
    MYFLT x = std::fabs(s) < 16777216.0f ? s - static_cast<MYFLT>(ts) : 0.0f;
    int64_t v = t + ts;
    // Moves to the older neighbour so that x lies in 0 to 1: at t = 5 a delay of 2.5 gives v = 3,
    // x = -0.5, then v = 2, x = 0.5. A whole delay that crosses the ring's start gets x = 1, which
    // reads the newer neighbour exactly.
    if (v < 0 || x < 0.0f) {
        x += 1.0f;
        v -= 1;
    }
    return {static_cast<int32_t>(wrap(v, len)), x};
}

inline MYFLT cubic3(const MYFLT *buf, int32_t len, int32_t v, MYFLT x)
{
    int32_t u = v + 1 == len ? 0 : v + 1;
    MYFLT y0 = buf[v], y1 = buf[u];
    if (len <= 3)
        return y0 + x * (y1 - y0);
    MYFLT ym1 = buf[v == 0 ? len - 1 : v - 1];
    MYFLT y2 = buf[u + 1 == len ? 0 : u + 1];
    // Weights of the cubic through four equally spaced points. At x = 0.5, w = -0.125 and h =
    // 0.75, which gives -0.0625, 0.5625, 0.5625 and -0.0625 with the final y0 counted in; at x = 0
    // the result is y0 and at x = 1 it is y1.
    MYFLT w = (x * x - 1.0f) * 0.16666667f;
    MYFLT h = (x + 1.0f) * 0.5f;
    return x * ((h - 1.0f - w) * ym1 + (3.0f * w - x) * y0 + (h - 3.0f * w) * y1 + w * y2) + y0;
}

int vdelay3_run(QUAREL *q, VDelState *p)
{
    auto *buf = static_cast<MYFLT *>(p->aux.auxp);
    if (!buf)
        return perf_error(q, "%s", Str("vdelay3: not initialised"));
    // One sample shorter than vdelay's ring.
    const int32_t len = p->len > 1 ? p->len - 1 : 1;
    const MYFLT msr = q->sr / 1000.0f;
    const MYFLT *in = p->ain, *del = p->adel;
    MYFLT *out = p->ar;
    const int ks = q->ksmps;
    int32_t t = p->left < len ? p->left : 0;
    if (audio_rate_delay(p)) {
        for (int j = 0; j < ks; j++) {
            buf[t] = in[j];
            Pos3 r = pos3(t, del[j], msr, len);
            out[j] = cubic3(buf, len, r.v, r.x);
            if (++t >= len)
                t = 0;
        }
    } else {
        // A control-rate delay needs one position per period: v and t then move on together, so
        // their distance stays the delay, and each wraps on its own.
        Pos3 r = pos3(t, *del, msr, len);
        int32_t v = r.v;
        for (int j = 0; j < ks; j++) {
            buf[t] = in[j];
            out[j] = cubic3(buf, len, v, r.x);
            if (++v >= len)
                v -= len;
            if (++t >= len)
                t -= len;
        }
    }
    p->left = t;
    return 0;
}

// ---- the vdelayx family ----

template <int N>
int vdelx_init(QUAREL *q, VDelXState<N> *p)
{
    // The skip flag takes effect when all N rings exist; with one missing, all of them are set up
    // afresh.
    bool held = true;
    for (int c = 0; c < N; c++)
        held = held && p->aux[c].auxp;
    if (*p->istod != 0.0f && held)
        return 0;
    double n = std::trunc(static_cast<double>(*p->imaxd * q->sr));
    int32_t len = ring_points(n);
    // Refused before a ring is touched, so a failed init leaves rings, length and write index as
    // they were.
    if (len < 0)
        return init_error(q, "%s", Str("illegal delay time"));
    for (int c = 0; c < N; c++)
        ring_alloc(q, &p->aux[c], len);
    p->len = len;
    p->left = 0;
    int32_t w = quarel::trunc_to_int(static_cast<double>(*p->iquality) * 0.25 + 0.5);
    w = w < 1 ? 4 : w > 256 ? 1024 : w * 4;
    p->wsize = w;
    return 0;
}

template <int N, bool Write>
int vdelx_run(QUAREL *q, VDelXState<N> *p)
{
    MYFLT *ring[N];
    for (int c = 0; c < N; c++) {
        ring[c] = static_cast<MYFLT *>(p->aux[c].auxp);
        if (!ring[c])
            return perf_error(q, "%s", Str("vdelay: not initialised"));
    }
    const int64_t len = p->len;
    const double dlen = static_cast<double>(len);
    const int32_t w = p->wsize, h2 = w / 2;
    // Sets how fast the window falls off: at its ends, where d = h2, e below drops to (0.85172
    // w)^-0.89624, about 1/3 for w = 4, and its square, about 1/9, scales the point.
    const double d2x = (1.0 - std::pow(w * 0.85172, -0.89624)) / (static_cast<double>(h2) * h2);
    const double sr = q->sr;
    const MYFLT *del = p->adel;
    int64_t t = p->left < len ? p->left : 0;
    for (int j = 0, ks = q->ksmps; j < ks; j++) {
        // The inputs are copied first, so an output that shares a buffer with an input cannot
        // change a channel not yet read.
        MYFLT v[N];
        for (int c = 0; c < N; c++)
            v[c] = p->in[c][j];
        const double dt = static_cast<double>(t);
        // The write form aims ahead of t, at a slot that will be output later; the read form looks
        // behind it. In both, a position of t means no delay.
        double pos = Write ? dt + static_cast<double>(del[j]) * sr
                           : dt - static_cast<double>(del[j]) * sr;
        pos = into_ring(pos, dlen, dt);
        int64_t i = static_cast<int64_t>(pos);
        double x = pos - static_cast<double>(i);
        if (i >= len)
            i -= len;
        if (!Write)
            for (int c = 0; c < N; c++)
                ring[c][t] = v[c];
        // x * (1 - x) is tiny near either end of a sample. The window divides by d, which is -x at
        // one point, so x = 0 would divide by zero; such positions take the plain copy below.
        if (x * (1.0 - x) > 1e-8) {
            // sin(pi d) has the same size at every window point and changes sign from one to the
            // next, so one sine serves them all, with the sign flipped at odd m.
            const double g = std::sin(std::numbers::pi * x) / std::numbers::pi;
            int64_t at = wrap(i - h2 + 1, len);
            // Distance of the first point from the position: with w = 4 and x = 0.5 the points lie
            // at -1.5, -0.5, 0.5 and 1.5.
            double d = 1.0 - h2 - x;
            double sum[N] = {};
            double gv[N];
            for (int c = 0; c < N; c++)
                gv[c] = g * v[c];
            for (int32_t m = 0; m < w; m++, d += 1.0) {
                double e = 1.0 - d2x * d * d;
                double weight = e * e / d;
                if (m & 1)
                    weight = -weight;
                for (int c = 0; c < N; c++) {
                    if constexpr (Write)
                        ring[c][at] += static_cast<MYFLT>(gv[c] * weight);
                    else
                        sum[c] += weight * ring[c][at];
                }
                if (++at >= len)
                    at = 0;
            }
            if constexpr (!Write)
                for (int c = 0; c < N; c++)
                    p->out[c][j] = static_cast<MYFLT>(sum[c] * g);
        } else {
            // Here x is close to 0 or 1, so adding 0.5 picks the nearest slot; from the last one
            // it may step to len, which is slot 0.
            int64_t at = static_cast<int64_t>(x + static_cast<double>(i) + 0.5);
            if (at >= len)
                at -= len;
            for (int c = 0; c < N; c++) {
                if constexpr (Write)
                    ring[c][at] += v[c];
                else
                    p->out[c][j] = ring[c][at];
            }
        }
        // Output after the scatter, so a delay of 0 comes out at once. The slot must then be
        // cleared, or the next turn would add to its old sum.
        if constexpr (Write)
            for (int c = 0; c < N; c++) {
                p->out[c][j] = ring[c][t];
                ring[c][t] = 0.0f;
            }
        if (++t >= len)
            t = 0;
    }
    p->left = static_cast<int32_t>(t);
    return 0;
}

}  // namespace

extern "C" {

int vdelset(QUAREL *q, void *data)
{
    auto *p = static_cast<VDelState *>(data);
    if (*p->istod != 0.0f && p->aux.auxp)
        return 0;
    // In single precision, as the ring length has always been derived.
    MYFLT ms = *p->imaxd * (q->sr / 1000.0f);
    // One slot more than the maximum, so the newest sample and the one `maximum` back both fit. At
    // 44.1 kHz, 10 ms rounds to 441 in single precision; the same product in double falls just
    // short and would truncate to 440.
    double n = std::trunc(static_cast<double>(ms)) + 1.0;
    int32_t len = ring_points(n);
    if (len < 0)
        return init_error(q, "%s", Str("illegal delay time"));
    ring_alloc(q, &p->aux, len);
    p->len = len;
    p->left = 0;
    return 0;
}

int vdelay(QUAREL *q, void *data) { return vdelay_run(q, static_cast<VDelState *>(data)); }
int vdelay3(QUAREL *q, void *data) { return vdelay3_run(q, static_cast<VDelState *>(data)); }

// The N here must match the record size in the opcode's table row and the N of its performance
// routine.
int vdelxset(QUAREL *q, void *data) { return vdelx_init(q, static_cast<VDelXState<1> *>(data)); }
int vdelxsset(QUAREL *q, void *data) { return vdelx_init(q, static_cast<VDelXState<2> *>(data)); }
int vdelxqset(QUAREL *q, void *data) { return vdelx_init(q, static_cast<VDelXState<4> *>(data)); }

int vdelayx(QUAREL *q, void *data) { return vdelx_run<1, false>(q, static_cast<VDelXState<1> *>(data)); }
int vdelayxw(QUAREL *q, void *data) { return vdelx_run<1, true>(q, static_cast<VDelXState<1> *>(data)); }
int vdelayxs(QUAREL *q, void *data) { return vdelx_run<2, false>(q, static_cast<VDelXState<2> *>(data)); }
int vdelayxws(QUAREL *q, void *data) { return vdelx_run<2, true>(q, static_cast<VDelXState<2> *>(data)); }
int vdelayxq(QUAREL *q, void *data) { return vdelx_run<4, false>(q, static_cast<VDelXState<4> *>(data)); }
int vdelayxwq(QUAREL *q, void *data) { return vdelx_run<4, true>(q, static_cast<VDelXState<4> *>(data)); }

// ---- multitap ----

int multitap_set(QUAREL *q, void *data)
{
    auto *p = static_cast<MultitapState *>(data);
    int ins = quarelGetInputArgCnt(data);
    if (ins < 1 || (ins & 1) == 0)
        quarelDie(q, "%s", Str("Wrong input count in multitap\n"));
    int pairs = (ins - 1) / 2;
    // Starting from 0, negative and NaN tap times do not affect the length, as neither compares
    // greater.
    MYFLT longest = 0.0f;
    for (int n = 0; n < pairs; n++)
        if (*p->taps[2 * n] > longest)
            longest = *p->taps[2 * n];
    // With no positive tap the ring still holds the newest sample.
    int32_t m = ring_points(std::trunc(static_cast<double>(q->sr * longest)));
    if (m < 0)
        return init_error(q, "%s", Str("illegal delay time"));
    ring_alloc(q, &p->aux, m);
    p->left = 0;
    p->max = m;
    return 0;
}

int multitap_play(QUAREL *q, void *data)
{
    auto *p = static_cast<MultitapState *>(data);
    auto *buf = static_cast<MYFLT *>(p->aux.auxp);
    if (!buf)
        return perf_error(q, "%s", Str("multitap: not initialised"));
    const int pairs = (quarelGetInputArgCnt(data) - 1) / 2;
    const int64_t m = p->max;
    const MYFLT sr = q->sr;
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    int64_t t = p->left < m ? p->left : 0;
    for (int j = 0, ks = q->ksmps; j < ks; j++) {
        buf[t] = in[j];
        // The index moves on before the taps are read, so t is the oldest slot and a tap of k
        // samples reads k - 1 back. Hence no extra slot is needed: in a ring of 4 a tap of 4 reads
        // slot t itself.
        if (++t >= m)
            t = 0;
        MYFLT sum = 0.0f;
        for (int n = 0; n < pairs; n++) {
            // Tap times are read again for each sample, so one may exceed the longest seen at
            // init; wrap then keeps the index in the ring.
            int64_t k = whole(static_cast<double>(sr * *p->taps[2 * n]));
            sum += buf[wrap(t - k, m)] * *p->taps[2 * n + 1];
        }
        out[j] = sum;
    }
    p->left = static_cast<int32_t>(t);
    return 0;
}

}  // extern "C"

namespace {

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

}  // namespace

// The table carries no count, so the row of nulls ends it. vdelay and vdelay3 share one init and
// one record, and differ in the performance routine alone.
extern "C" const OpcodeEntry vdelay_rows[] = {
    row("vdelay", sizeof(VDelState), kInitAudio, "a", "axio", vdelset, nullptr, vdelay),
    row("vdelay3", sizeof(VDelState), kInitAudio, "a", "axio", vdelset, nullptr, vdelay3),
    row("vdelayx", sizeof(VDelXState<1>), kInitAudio, "a", "aaiio", vdelxset, nullptr, vdelayx),
    row("vdelayxw", sizeof(VDelXState<1>), kInitAudio, "a", "aaiio", vdelxset, nullptr, vdelayxw),
    row("vdelayxs", sizeof(VDelXState<2>), kInitAudio, "aa", "aaaiio", vdelxsset, nullptr, vdelayxs),
    row("vdelayxws", sizeof(VDelXState<2>), kInitAudio, "aa", "aaaiio", vdelxsset, nullptr, vdelayxws),
    row("vdelayxq", sizeof(VDelXState<4>), kInitAudio, "aaaa", "aaaaaiio", vdelxqset, nullptr, vdelayxq),
    row("vdelayxwq", sizeof(VDelXState<4>), kInitAudio, "aaaa", "aaaaaiio", vdelxqset, nullptr, vdelayxwq),
    row("multitap", sizeof(MultitapState), kInitAudio, "a", "am", multitap_set, nullptr, multitap_play),
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
