// Power-of-two FFTs of the engine: in-place complex transforms, real
// transforms packed into N floats, and the packed spectral product.
//
// A complex transform is a bit-reversal permutation followed by radix-4
// decimation-in-time passes (a radix-8 first pass for odd exponents).
// Each pass reads its twiddles from contiguous per-pass arrays so the inner
// loops run straight through memory. A real transform of N points is a
// complex transform of N/2 points plus one split pass.
#include "opcodes/common/simd.h"
#include "opcodes/spectral/fftlib.h"
#include "engine/core/engine.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

constexpr int kMaxExponent = 28;

// Twiddles of one size: either the complex passes of 2^M points or the
// split pass of a real transform of 2^M points, each built when first used.
struct Plan {
    int m;
    // radix-4 pass with quarter length L: w^j, w^2j, w^3j for j < L, as
    // six arrays (re, im of each) of L floats, passes in order
    MYFLT *passes;
    MYFLT *splitCos;  // cos(2 pi k / N), k < N/4 (+1)
    MYFLT *splitSin;  // sin(2 pi k / N)
    // index pairs (i, r), i < r, of the bit-reversal permutation of 2^m
    // complex values; null for sizes too large to keep one
    uint32_t *swaps;
    size_t swapCount;
};

// Largest complex size that keeps a swap list (4 MB at 2^20).
constexpr int kSwapListExponent = 20;

std::mutex &build_lock()
{
    static std::mutex m;
    return m;
}

// Exponent of a size, or -1.
int exponent_of(int size)
{
    if (size <= 0)
        return size >= -kMaxExponent ? -size : -1;
    if (size & (size - 1))
        return -1;
    int m = 0;
    while ((1 << m) != size)
        m++;
    return m <= kMaxExponent ? m : -1;
}

constexpr unsigned char kByteReverse[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3)
#undef R2
#undef R4
#undef R6
};

inline uint32_t reverse_bits(uint32_t v, int bits)
{
    uint32_t r = (uint32_t(kByteReverse[v & 0xff]) << 24) |
                 (uint32_t(kByteReverse[(v >> 8) & 0xff]) << 16) |
                 (uint32_t(kByteReverse[(v >> 16) & 0xff]) << 8) | uint32_t(kByteReverse[v >> 24]);
    return r >> (32 - bits);
}

int16_t *make_bit_reverse(QUAREL *q, int k)
{
    int count = 1 << (k - 1);
    auto *t = static_cast<int16_t *>(q->mmalloc(q, sizeof(int16_t) * count));
    for (int i = 0; i < count; i++) {
        int r = 0;
        for (int b = 0; b < k - 1; b++)
            if (i & (1 << b))
                r |= 1 << (k - 2 - b);
        t[i] = static_cast<int16_t>(r);
    }
    return t;
}

// Slots of the plan array: complex plans by M, then split plans by M.
constexpr int kSplitSlots = 32;

Plan *make_plan(QUAREL *q, int m, bool split)
{
    size_t n = size_t(1) << m;
    // complex passes of 2^m points: quarter lengths L = 1 or 2, times 4 ...
    size_t passFloats = 0;
    if (!split)
        for (size_t L = (m & 1) ? 2 : 1; L * 4 <= n; L *= 4)
            passFloats += 6 * L;
    size_t splitCount = split ? n / 4 + 1 : 0;
    size_t bytes = sizeof(Plan) + sizeof(MYFLT) * (passFloats + 2 * splitCount);
    auto *p = static_cast<Plan *>(q->mmalloc(q, bytes));
    p->swaps = nullptr;
    p->swapCount = 0;
    if (!split && m >= 2 && m <= kSwapListExponent) {
        size_t count = 0;
        for (size_t i = 1; i + 1 < n; i++)
            if (i < reverse_bits(static_cast<uint32_t>(i), m))
                count++;
        p->swaps = static_cast<uint32_t *>(q->mmalloc(q, sizeof(uint32_t) * 2 * count));
        size_t k = 0;
        for (size_t i = 1; i + 1 < n; i++) {
            uint32_t r = reverse_bits(static_cast<uint32_t>(i), m);
            if (i < r) {
                p->swaps[k++] = static_cast<uint32_t>(i);
                p->swaps[k++] = r;
            }
        }
        p->swapCount = count;
    }
    p->m = m;
    p->passes = reinterpret_cast<MYFLT *>(p + 1);
    p->splitCos = p->passes + passFloats;
    p->splitSin = p->splitCos + splitCount;
    MYFLT *w = p->passes;
    for (size_t L = (m & 1) ? 2 : 1; !split && L * 4 <= n; L *= 4) {
        double step = -2.0 * M_PI / double(4 * L);
        for (size_t j = 0; j < L; j++) {
            for (int r = 1; r <= 3; r++) {
                double a = step * double(j) * r;
                w[(2 * r - 2) * L + j] = static_cast<MYFLT>(std::cos(a));
                w[(2 * r - 1) * L + j] = static_cast<MYFLT>(std::sin(a));
            }
        }
        w += 6 * L;
    }
    for (size_t k = 0; k < splitCount; k++) {
        double a = 2.0 * M_PI * double(k) / double(n);
        p->splitCos[k] = static_cast<MYFLT>(std::cos(a));
        p->splitSin[k] = static_cast<MYFLT>(std::sin(a));
    }
    return p;
}

// The pointer arrays, made with the first table of the engine; call with
// the build lock held.
void make_arrays(QUAREL *q)
{
    if (q->fftPlans)
        return;
    q->fftCosineTables = static_cast<MYFLT **>(q->mcalloc(q, sizeof(MYFLT *) * 32));
    q->fftBitReverseTables = static_cast<int16_t **>(q->mcalloc(q, sizeof(int16_t *) * 32));
    std::atomic_ref<void **>(q->fftPlans)
        .store(static_cast<void **>(q->mcalloc(q, sizeof(void *) * 2 * kSplitSlots)),
               std::memory_order_release);
}

// Builds the plan of a slot when it is missing; call with the build lock held.
void make_plan_locked(QUAREL *q, int slot)
{
    make_arrays(q);
    std::atomic_ref<void *> p(q->fftPlans[slot]);
    if (!p.load(std::memory_order_relaxed))
        p.store(make_plan(q, slot % kSplitSlots, slot >= kSplitSlots), std::memory_order_release);
}

const Plan *plan_in_slot(QUAREL *q, int slot)
{
    if (void **plans = std::atomic_ref<void **>(q->fftPlans).load(std::memory_order_acquire))
        if (void *p = std::atomic_ref<void *>(plans[slot]).load(std::memory_order_acquire))
            return static_cast<const Plan *>(p);
    std::lock_guard<std::mutex> guard(build_lock());
    make_plan_locked(q, slot);
    return static_cast<const Plan *>(q->fftPlans[slot]);
}

// The complex passes of 2^m points; a real transform uses those of half its
// size, which do not count as that size's tables.
const Plan *plan_for(QUAREL *q, int m) { return plan_in_slot(q, m); }

// The split twiddles of a real transform of 2^m points.
const Plan *split_for(QUAREL *q, int m) { return plan_in_slot(q, kSplitSlots + m); }

// The tables of size 2^m (bit m of the mask), built once per engine.
void build_tables(QUAREL *q, int m)
{
    std::atomic_ref<uint32_t> mask(q->fftTableMask);
    if (mask.load(std::memory_order_acquire) & (1u << m))
        return;
    std::lock_guard<std::mutex> guard(build_lock());
    if (mask.load(std::memory_order_acquire) & (1u << m))
        return;
    make_arrays(q);
    size_t n = size_t(1) << m;
    size_t count = n / 4 + 1;
    auto *c = static_cast<MYFLT *>(q->mmalloc(q, sizeof(MYFLT) * count));
    c[0] = 1.0f;
    for (size_t i = 1; i + 1 < count; i++)
        c[i] = std::cos(static_cast<MYFLT>(i) * 6.2831855f / static_cast<MYFLT>(n));
    c[count - 1] = 0.0f;
    q->fftCosineTables[m] = c;
    if (m > 1 && !q->fftBitReverseTables[m / 2])
        q->fftBitReverseTables[m / 2] = make_bit_reverse(q, m / 2);
    if (m > 2 && !q->fftBitReverseTables[(m - 1) / 2])
        q->fftBitReverseTables[(m - 1) / 2] = make_bit_reverse(q, (m - 1) / 2);
    mask.fetch_or(1u << m, std::memory_order_release);
}

// Exponent of a valid size; otherwise reports and gives -1 (the report
// leaves the API call when one is running).
int checked_exponent(QUAREL *q, int size)
{
    int m = exponent_of(size);
    if (m < 0)
        quarelDie(q, Str(" *** fftlib: internal error: invalid FFT size: %d"), size);
    return m;
}

void bit_reverse(MYFLT *x, int m, const Plan *p)
{
    if (p->swaps) {
        // One complex value per 8-byte move; memcpy keeps buffers that are
        // only float-aligned (and the aliasing rules) safe.
        const uint32_t *s = p->swaps;
        for (size_t k = 0; k < p->swapCount; k++, s += 2) {
            MYFLT *u = x + 2 * size_t(s[0]), *v = x + 2 * size_t(s[1]);
            uint64_t a, b;
            std::memcpy(&a, u, sizeof a);
            std::memcpy(&b, v, sizeof b);
            std::memcpy(u, &b, sizeof b);
            std::memcpy(v, &a, sizeof a);
        }
        return;
    }
    size_t n = size_t(1) << m;
    for (size_t i = 1; i + 1 < n; i++) {
        size_t r = reverse_bits(static_cast<uint32_t>(i), m);
        if (i < r) {
            MYFLT a = x[2 * i], b = x[2 * i + 1];
            x[2 * i] = x[2 * r];
            x[2 * i + 1] = x[2 * r + 1];
            x[2 * r] = a;
            x[2 * r + 1] = b;
        }
    }
}

// The first radix-4 pass: 4-point transforms of bit-reversed quadruples.
template <bool Inverse>
inline __attribute__((always_inline)) void radix4_first_body(MYFLT *__restrict x, size_t n)
{
    for (size_t b = 0; b < 2 * n; b += 8) {
        MYFLT *v = x + b;
        MYFLT a0r = v[0], a0i = v[1], a2r = v[2], a2i = v[3];
        MYFLT a1r = v[4], a1i = v[5], a3r = v[6], a3i = v[7];
        MYFLT s0r = a0r + a2r, s0i = a0i + a2i, d0r = a0r - a2r, d0i = a0i - a2i;
        MYFLT s2r = a1r + a3r, s2i = a1i + a3i, d2r = a1r - a3r, d2i = a1i - a3i;
        v[0] = s0r + s2r;
        v[1] = s0i + s2i;
        v[4] = s0r - s2r;
        v[5] = s0i - s2i;
        if (Inverse) {
            v[2] = d0r - d2i;
            v[3] = d0i + d2r;
            v[6] = d0r + d2i;
            v[7] = d0i - d2r;
        } else {
            v[2] = d0r + d2i;
            v[3] = d0i - d2r;
            v[6] = d0r - d2i;
            v[7] = d0i + d2r;
        }
    }
}

// One radix-4 butterfly on four values of one block: the quarters hold the
// sub-transforms of residues 0, 2, 1, 3; twiddles already carry the sign.
template <bool Inverse>
inline __attribute__((always_inline)) void butterfly4(MYFLT *p0, MYFLT *p1, MYFLT *p2, MYFLT *p3,
                                                      MYFLT c1, MYFLT s1, MYFLT c2, MYFLT s2,
                                                      MYFLT c3, MYFLT s3)
{
    MYFLT a0r = p0[0], a0i = p0[1];
    MYFLT ur = p1[0], ui = p1[1];
    MYFLT vr = p2[0], vi = p2[1];
    MYFLT zr = p3[0], zi = p3[1];
    MYFLT t2r = ur * c2 - ui * s2, t2i = ur * s2 + ui * c2;
    MYFLT t1r = vr * c1 - vi * s1, t1i = vr * s1 + vi * c1;
    MYFLT t3r = zr * c3 - zi * s3, t3i = zr * s3 + zi * c3;
    MYFLT s0r = a0r + t2r, s0i = a0i + t2i;
    MYFLT d0r = a0r - t2r, d0i = a0i - t2i;
    MYFLT s2r = t1r + t3r, s2i = t1i + t3i;
    MYFLT d2r = t1r - t3r, d2i = t1i - t3i;
    p0[0] = s0r + s2r;
    p0[1] = s0i + s2i;
    p2[0] = s0r - s2r;
    p2[1] = s0i - s2i;
    if (Inverse) {
        // d0 + i d2 and d0 - i d2
        p1[0] = d0r - d2i;
        p1[1] = d0i + d2r;
        p3[0] = d0r + d2i;
        p3[1] = d0i - d2r;
    } else {
        p1[0] = d0r + d2i;
        p1[1] = d0i - d2r;
        p3[0] = d0r - d2i;
        p3[1] = d0i + d2r;
    }
}

// One block of a radix-4 pass; the quarters never overlap.
template <bool Inverse>
inline __attribute__((always_inline)) void radix4_block(
    MYFLT *__restrict p0, MYFLT *__restrict p1, MYFLT *__restrict p2, MYFLT *__restrict p3,
    size_t L, const MYFLT *__restrict w1r, const MYFLT *__restrict w1i,
    const MYFLT *__restrict w2r, const MYFLT *__restrict w2i, const MYFLT *__restrict w3r,
    const MYFLT *__restrict w3i)
{
    const MYFLT sg = Inverse ? -1.0f : 1.0f;
    for (size_t j = 0; j < L; j++)
        butterfly4<Inverse>(p0 + 2 * j, p1 + 2 * j, p2 + 2 * j, p3 + 2 * j, w1r[j], sg * w1i[j],
                            w2r[j], sg * w2i[j], w3r[j], sg * w3i[j]);
}

template <bool Inverse>
inline __attribute__((always_inline)) void radix4_pass_body(MYFLT *x, size_t n, size_t L,
                                                                   const MYFLT *w)
{
    const MYFLT *w1r = w, *w1i = w + L, *w2r = w + 2 * L, *w2i = w + 3 * L, *w3r = w + 4 * L,
                *w3i = w + 5 * L;
    for (size_t b = 0; b < n; b += 4 * L) {
        MYFLT *p0 = x + 2 * b;
        radix4_block<Inverse>(p0, p0 + 2 * L, p0 + 4 * L, p0 + 6 * L, L, w1r, w1i, w2r, w2i, w3r,
                              w3i);
    }
}

// The first pass of an odd exponent: 8-point transforms of bit-reversed
// octets (four 2-point transforms, then one radix-4 step).
template <bool Inverse>
inline __attribute__((always_inline)) void radix8_first_body(MYFLT *__restrict x, size_t n)
{
    const MYFLT h = 0.70710677f, sg = Inverse ? 1.0f : -1.0f;
    for (size_t b = 0; b < 2 * n; b += 16) {
        MYFLT *v = x + b;
        for (int i = 0; i < 16; i += 4) {
            MYFLT ar = v[i], ai = v[i + 1], br = v[i + 2], bi = v[i + 3];
            v[i] = ar + br;
            v[i + 1] = ai + bi;
            v[i + 2] = ar - br;
            v[i + 3] = ai - bi;
        }
        butterfly4<Inverse>(v, v + 4, v + 8, v + 12, 1, 0, 1, 0, 1, 0);
        butterfly4<Inverse>(v + 2, v + 6, v + 10, v + 14, h, sg * h, 0, sg, -h, sg * h);
    }
}

// Each pass in a baseline and an AVX2 build, chosen at load; the
// multi-versioned functions cannot be templates.
#define QL_FFT_PASS(name, params, args)                                                         \
    QL_MULTIVERSION void name##_forward params               \
    {                                                                                          \
        name##_body<false> args;                                                               \
    }                                                                                          \
    QL_MULTIVERSION void name##_inverse params               \
    {                                                                                          \
        name##_body<true> args;                                                                \
    }
QL_FFT_PASS(radix4_first, (MYFLT *x, size_t n), (x, n))
QL_FFT_PASS(radix8_first, (MYFLT *x, size_t n), (x, n))
QL_FFT_PASS(radix4_pass, (MYFLT *x, size_t n, size_t L, const MYFLT *w), (x, n, L, w))
#undef QL_FFT_PASS

// Unscaled complex transform of 2^m points with the plan of 2^m.
template <bool Inverse>
void complex_core(MYFLT *x, int m, const Plan *p)
{
    if (m == 0)
        return;
    size_t n = size_t(1) << m;
    if (m == 1) {
        MYFLT ar = x[0], ai = x[1];
        x[0] = ar + x[2];
        x[1] = ai + x[3];
        x[2] = ar - x[2];
        x[3] = ai - x[3];
        return;
    }
    bit_reverse(x, m, p);
    const MYFLT *w = p->passes;
    size_t L;
    if (m & 1) {
        Inverse ? radix8_first_inverse(x, n) : radix8_first_forward(x, n);
        w += 12;  // the L = 2 twiddles are built into the first pass
        L = 8;
    } else {
        Inverse ? radix4_first_inverse(x, n) : radix4_first_forward(x, n);
        w += 6;
        L = 4;
    }
    for (; L * 4 <= n; L *= 4) {
        Inverse ? radix4_pass_inverse(x, n, L, w) : radix4_pass_forward(x, n, L, w);
        w += 6 * L;
    }
}

QL_MULTIVERSION void scale_all(MYFLT *x, size_t count, MYFLT s)
{
    for (size_t i = 0; i < count; i++)
        x[i] *= s;
}

// Z (the transform of x[2n] + i x[2n+1]) into the packed spectrum, in place.
QL_MULTIVERSION void split_forward(MYFLT *x, size_t N,
                                                                     const MYFLT *cs,
                                                                     const MYFLT *sn)
{
    size_t n = N / 2;
    MYFLT r0 = x[0], i0 = x[1];
    x[0] = r0 + i0;
    x[1] = r0 - i0;
    for (size_t k = 1; k < n - k; k++) {
        size_t k2 = n - k;
        MYFLT ar = x[2 * k], ai = x[2 * k + 1], br = x[2 * k2], bi = x[2 * k2 + 1];
        MYFLT er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
        MYFLT or_ = 0.5f * (ar - br), oi = 0.5f * (ai + bi);
        // w = e^(-2 pi i k / N)
        MYFLT c = cs[k], s = -sn[k];
        MYFLT pr = c * or_ - s * oi, pi = c * oi + s * or_;
        x[2 * k] = er + pi;
        x[2 * k + 1] = ei - pr;
        x[2 * k2] = er - pi;
        x[2 * k2 + 1] = -ei - pr;
    }
    if (n >= 2)
        x[n + 1] = -x[n + 1];  // bin N/4 is conj Z(N/4)
}

// Packed spectrum into W = 2 Z times the scale, in place.
QL_MULTIVERSION void split_inverse(MYFLT *x, size_t N,
                                                                     const MYFLT *cs,
                                                                     const MYFLT *sn, MYFLT g)
{
    size_t n = N / 2;
    MYFLT x0 = x[0], xn = x[1];
    x[0] = (x0 + xn) * g;
    x[1] = (x0 - xn) * g;
    for (size_t k = 1; k < n - k; k++) {
        size_t k2 = n - k;
        MYFLT ar = x[2 * k], ai = x[2 * k + 1], br = x[2 * k2], bi = x[2 * k2 + 1];
        MYFLT sr = ar + br, si = ai - bi;
        MYFLT dr = ar - br, di = ai + bi;
        // e^(+2 pi i k / N)
        MYFLT c = cs[k], s = sn[k];
        MYFLT qr = c * dr - s * di, qi = c * di + s * dr;
        x[2 * k] = (sr - qi) * g;
        x[2 * k + 1] = (si + qr) * g;
        x[2 * k2] = (sr + qi) * g;
        x[2 * k2 + 1] = (-si + qr) * g;
    }
    if (n >= 2) {
        x[n] = 2.0f * x[n] * g;
        x[n + 1] = -2.0f * x[n + 1] * g;
    }
}

}  // namespace

extern "C" {

QL_API MYFLT quarelGetInverseComplexFFTScale(QUAREL *, int) { return 1.0f; }

QL_API MYFLT quarelGetInverseRealFFTScale(QUAREL *, int) { return 1.0f; }

QL_API void quarelComplexFFT(QUAREL *q, MYFLT *buf, int size)
{
    int m = checked_exponent(q, size);
    if (m < 0)
        return;
    build_tables(q, m);
    complex_core<false>(buf, m, plan_for(q, m));
}

QL_API void quarelInverseComplexFFT(QUAREL *q, MYFLT *buf, int size)
{
    int m = checked_exponent(q, size);
    if (m < 0)
        return;
    build_tables(q, m);
    complex_core<true>(buf, m, plan_for(q, m));
    if (m > 0)
        scale_all(buf, size_t(2) << m, 1.0f / static_cast<MYFLT>(size_t(1) << m));
}

QL_API void quarelRealFFT(QUAREL *q, MYFLT *buf, int size)
{
    int m = checked_exponent(q, size);
    if (m < 0)
        return;
    build_tables(q, m);
    if (m == 0)
        return;
    if (m == 1) {
        MYFLT a = buf[0], b = buf[1];
        buf[0] = a + b;
        buf[1] = a - b;
        return;
    }
    const Plan *half = plan_for(q, m - 1);
    complex_core<false>(buf, m - 1, half);
    const Plan *p = split_for(q, m);
    split_forward(buf, size_t(1) << m, p->splitCos, p->splitSin);
}

QL_API void quarelInverseRealFFT(QUAREL *q, MYFLT *buf, int size)
{
    int m = checked_exponent(q, size);
    if (m < 0)
        return;
    build_tables(q, m);
    if (m == 0)
        return;
    if (m == 1) {
        MYFLT a = buf[0], b = buf[1];
        buf[0] = (a + b) * 0.5f;
        buf[1] = (a - b) * 0.5f;
        return;
    }
    const Plan *half = plan_for(q, m - 1);
    size_t N = size_t(1) << m;
    const Plan *p = split_for(q, m);
    split_inverse(buf, N, p->splitCos, p->splitSin, 1.0f / static_cast<MYFLT>(N));
    complex_core<true>(buf, m - 1, half);
}

QL_API void quarelRealFFTMult(QUAREL *, MYFLT *out, MYFLT *a, MYFLT *b, int size, MYFLT scale)
{
    if (size < 1)
        return;
    if (scale == 1.0f) {
        out[0] = a[0] * b[0];
        if (size > 1)
            out[1] = a[1] * b[1];
        // whole bins only: an odd size has no room for a last pair
        for (int i = 2; i + 1 < size; i += 2) {
            MYFLT ar = a[i], ai = a[i + 1], br = b[i], bi = b[i + 1];
            out[i] = ar * br - ai * bi;
            out[i + 1] = ar * bi + br * ai;
        }
        return;
    }
    out[0] = a[0] * b[0] * scale;
    if (size > 1)
        out[1] = a[1] * b[1] * scale;
    for (int i = 2; i + 1 < size; i += 2) {
        MYFLT ar = a[i], ai = a[i + 1], br = b[i], bi = b[i + 1];
        out[i] = (ar * br - ai * bi) * scale;
        out[i + 1] = (ar * bi + br * ai) * scale;
    }
}

}  // extern "C"
