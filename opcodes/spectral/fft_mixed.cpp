// Real transforms of any even size, spectrum as N/2 + 1 (re, im) pairs in
// N + 2 floats. Power-of-two sizes go to the packed transforms; the others
// run a self-sorting mixed-radix complex transform of N/2 points in double
// precision, plus one split pass.
#include "opcodes/spectral/fftlib.h"
#include "engine/core/engine.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>

namespace {

using cplx = std::complex<double>;

constexpr int kMaxFactors = 15;

// Plain product: the library's checks for infinities cost more than the
// arithmetic here.
inline cplx mul(cplx a, cplx b)
{
    return cplx(a.real() * b.real() - a.imag() * b.imag(),
                a.real() * b.imag() + a.imag() * b.real());
}

// Fills out[k] = e^(i step k), k < count, by rotation, re-seeded exactly
// every 32 steps so rounding does not build up.
void rotations(cplx *out, size_t count, double step)
{
    cplx r(std::cos(step), std::sin(step));
    for (size_t k = 0; k < count; k++) {
        if (k % 32 == 0)
            out[k] = cplx(std::cos(step * double(k)), std::sin(step * double(k)));
        else
            out[k] = mul(out[k - 1], r);
    }
}

// The work space of one transform of n points; null when it cannot be had.
struct Work {
    cplx *a, *b, *twiddles, *roots, *scratch;
    void *block;
};

bool make_work(Work &w, size_t n, int maxRadix)
{
    size_t count = 3 * n + 2 * size_t(maxRadix);
    w.block = std::calloc(count, sizeof(cplx));
    if (!w.block)
        return false;
    w.a = static_cast<cplx *>(w.block);
    w.b = w.a + n;
    w.twiddles = w.b + n;
    w.roots = w.twiddles + n;
    w.scratch = w.roots + maxRadix;
    return true;
}

// One pass of radix R over sub-transforms of length ns: out-of-place.
void pass(const cplx *in, cplx *out, size_t n, size_t ns, int R, double sign, cplx *tw,
          cplx *roots, cplx *vv)
{
    size_t stride = n / size_t(R);
    // tw[k*(R-1) + r-1] = e^(sign 2 pi i k r / (ns R))
    double base = sign * 2.0 * M_PI / double(ns * size_t(R));
    // by rotation, re-seeded exactly every 32 steps
    for (int r = 1; r < R; r++) {
        double a = base * r;
        cplx step(std::cos(a), std::sin(a)), t;
        for (size_t k = 0; k < ns; k++) {
            t = k % 32 == 0 ? cplx(std::cos(a * double(k)), std::sin(a * double(k))) : mul(t, step);
            tw[k * size_t(R - 1) + size_t(r - 1)] = t;
        }
    }
    if (R > 5)
        rotations(roots, size_t(R), sign * 2.0 * M_PI / double(R));
    const double s3 = sign * 0.8660254037844387;
    const double c5a = 0.30901699437494745, s5a = sign * 0.9510565162951535;
    const double c5b = -0.8090169943749475, s5b = sign * 0.5877852522924731;
    // input j = g ns + k: k is the place within a sub-transform, g its group
    for (size_t j = 0, g = 0, k = 0; j < stride; j++, k = k + 1 == ns ? 0 : k + 1, g += k == 0) {
        const cplx *t = tw + k * size_t(R - 1);
        vv[0] = in[j];
        for (int r = 1; r < R; r++)
            vv[r] = mul(in[j + size_t(r) * stride], t[r - 1]);
        size_t dst = g * ns * size_t(R) + k;
        switch (R) {
        case 2:
            out[dst] = vv[0] + vv[1];
            out[dst + ns] = vv[0] - vv[1];
            break;
        case 3: {
            cplx s = vv[1] + vv[2], d = vv[1] - vv[2];
            cplx m = vv[0] - 0.5 * s;
            cplx rot(-s3 * d.imag(), s3 * d.real());
            out[dst] = vv[0] + s;
            out[dst + ns] = m + rot;
            out[dst + 2 * ns] = m - rot;
            break;
        }
        case 4: {
            cplx s0 = vv[0] + vv[2], d0 = vv[0] - vv[2];
            cplx s1 = vv[1] + vv[3], d1 = vv[1] - vv[3];
            cplx rot(-sign * d1.imag(), sign * d1.real());  // sign i d1
            out[dst] = s0 + s1;
            out[dst + ns] = d0 + rot;
            out[dst + 2 * ns] = s0 - s1;
            out[dst + 3 * ns] = d0 - rot;
            break;
        }
        case 5: {
            cplx s1 = vv[1] + vv[4], d1 = vv[1] - vv[4];
            cplx s2 = vv[2] + vv[3], d2 = vv[2] - vv[3];
            cplx m1 = vv[0] + c5a * s1 + c5b * s2;
            cplx m2 = vv[0] + c5b * s1 + c5a * s2;
            cplx n1 = s5a * d1 + s5b * d2;
            cplx n2 = s5b * d1 - s5a * d2;
            cplx i1(-n1.imag(), n1.real()), i2(-n2.imag(), n2.real());
            out[dst] = vv[0] + s1 + s2;
            out[dst + ns] = m1 + i1;
            out[dst + 4 * ns] = m1 - i1;
            out[dst + 2 * ns] = m2 + i2;
            out[dst + 3 * ns] = m2 - i2;
            break;
        }
        default:
            for (int q = 0; q < R; q++) {
                cplx acc = vv[0];
                size_t idx = 0;
                for (int r = 1; r < R; r++) {
                    idx += size_t(q);
                    if (idx >= size_t(R))
                        idx -= size_t(R);
                    acc += mul(vv[r], roots[idx]);
                }
                out[dst + size_t(q) * ns] = acc;
            }
        }
    }
}

// Transform of n points in w.a (result in w.a), by the factor list.
void mixed_transform(Work &w, size_t n, const std::vector<int> &factors, double sign)
{
    cplx *in = w.a, *out = w.b;
    size_t ns = 1;
    for (int R : factors) {
        pass(in, out, n, ns, R, sign, w.twiddles, w.roots, w.scratch);
        ns *= size_t(R);
        std::swap(in, out);
    }
    if (in != w.a)
        std::memcpy(static_cast<void *>(w.a), in, n * sizeof(cplx));
}

int largest(const std::vector<int> &f)
{
    int m = 1;
    for (int x : f)
        m = std::max(m, x);
    return m;
}

// Factor list of n or a fatal report; false when refused.
bool factors_or_die(QUAREL *q, int n, std::vector<int> &f)
{
    f = quarel::mixed_radix_factors(n);
    if (f.empty() && n > 1) {
        quarelDie(q, Str("\nerror - fft parameter n has more than 15 factors : %d"), n);
        return false;
    }
    return true;
}

bool work_or_die(QUAREL *q, Work &w, size_t n, int maxRadix, const char *who)
{
    if (make_work(w, n, maxRadix))
        return true;
    quarelDie(q, Str("%s: not enough memory for the FFT work space"), who);
    return false;
}

}  // namespace

namespace quarel {

std::vector<int> mixed_radix_factors(int n)
{
    std::vector<int> f;
    if (n <= 1)
        return f;
    int k = n;
    while (k % 16 == 0) {
        f.push_back(4);
        k /= 16;
    }
    for (int j = 3; j * j <= k; j += 2)
        while (k % (j * j) == 0) {
            f.push_back(j);
            k /= j * j;
        }
    size_t kt;
    if (k <= 4) {
        kt = f.size();
        if (k != 1)
            f.push_back(k);
    } else {
        if (k % 4 == 0) {
            f.push_back(2);
            k /= 4;
        }
        kt = f.size();
        for (int j = 2; j <= k; j = (j == 2 ? 3 : j + 2))
            if (k % j == 0) {
                f.push_back(j);
                k /= j;
            }
    }
    if (f.size() + kt > size_t(kMaxFactors))
        return {};
    for (size_t i = kt; i-- > 0;)
        f.push_back(f[i]);
    return f;
}

}  // namespace quarel

extern "C" {

QL_API void quarelRealFFTnp2(QUAREL *q, MYFLT *buf, int N)
{
    if ((N & (N - 1)) == 0) {
        if (N <= 1) {
            // one point: X0 = x0; 0 reads as 1 and touches only two floats
            buf[1] = 0.0f;
            if (N == 1)
                buf[2] = 0.0f;
            return;
        }
        q->quarelRealFFT(q, buf, N);
        buf[N] = buf[1];
        buf[N + 1] = 0.0f;
        buf[1] = 0.0f;
        return;
    }
    if (N < 2 || (N & 1)) {
        quarelDie(q, "%s", Str("quarelRealFFTnp2(): invalid FFT size"));
        return;
    }
    size_t n = size_t(N / 2);
    std::vector<int> f;
    if (!factors_or_die(q, int(n), f))
        return;
    Work w;
    if (!work_or_die(q, w, n, largest(f), "quarelRealFFTnp2()"))
        return;
    for (size_t j = 0; j < n; j++)
        w.a[j] = cplx(buf[2 * j], buf[2 * j + 1]);
    mixed_transform(w, n, f, -1.0);
    // split: X_k = (Z_k + conj Z_(n-k))/2 - i e^(-2 pi i k/N) (Z_k - conj Z_(n-k))/2
    cplx *rot = w.b;  // the mixed passes are done with it
    rotations(rot, n / 2 + 1, -2.0 * M_PI / double(N));
    for (size_t k = 0; k <= n / 2; k++) {
        size_t k2 = k == 0 ? 0 : n - k;
        cplx A = w.a[k], B = std::conj(w.a[k2]);
        cplx E = 0.5 * (A + B), O = 0.5 * (A - B);
        cplx P = mul(rot[k], O);
        cplx Xk = E + cplx(P.imag(), -P.real());
        if (k == 0) {
            buf[0] = static_cast<MYFLT>(A.real() + A.imag());
            buf[1] = 0.0f;
            buf[N] = static_cast<MYFLT>(A.real() - A.imag());
            buf[N + 1] = 0.0f;
            continue;
        }
        // bin n - k from the same pair: conj E - i conj P
        cplx Xk2 = std::conj(E) + cplx(-P.imag(), -P.real());
        buf[2 * k] = static_cast<MYFLT>(Xk.real());
        buf[2 * k + 1] = static_cast<MYFLT>(Xk.imag());
        if (k2 != k) {
            buf[2 * k2] = static_cast<MYFLT>(Xk2.real());
            buf[2 * k2 + 1] = static_cast<MYFLT>(Xk2.imag());
        }
    }
    std::free(w.block);
}

QL_API void quarelInverseRealFFTnp2(QUAREL *q, MYFLT *buf, int N)
{
    if (N < 2 || (N & 1)) {
        quarelDie(q, "%s", Str("quarelInverseRealFFTnp2(): invalid FFT size"));
        return;
    }
    buf[1] = 0.0f;
    buf[N + 1] = 0.0f;
    if ((N & (N - 1)) == 0) {
        // the packed transform gives the same result without a work block
        buf[1] = buf[N];
        q->quarelInverseRealFFT(q, buf, N);
        buf[N] = 0.0f;
        buf[N + 1] = 0.0f;
        return;
    }
    size_t n = size_t(N / 2);
    std::vector<int> f;
    if (!factors_or_die(q, int(n), f))
        return;
    Work w;
    if (!work_or_die(q, w, n, largest(f), "quarelInverseRealFFTnp2()"))
        return;
    cplx *rot = w.twiddles;
    rotations(rot, n / 2 + 1, 2.0 * M_PI / double(N));
    auto bin = [buf](size_t k) { return cplx(buf[2 * k], buf[2 * k + 1]); };
    for (size_t k = 0; k <= n / 2; k++) {
        size_t k2 = n - k;
        cplx A = bin(k), B = bin(k2);
        cplx S = A + std::conj(B), D = A - std::conj(B);
        cplx Q = mul(rot[k], D);
        w.a[k] = S + cplx(-Q.imag(), Q.real());
        if (k != 0 && k2 != k)
            w.a[k2] = std::conj(S) + cplx(Q.imag(), Q.real());
    }
    mixed_transform(w, n, f, 1.0);
    double g = 1.0 / double(N);
    for (size_t j = 0; j < n; j++) {
        buf[2 * j] = static_cast<MYFLT>(w.a[j].real() * g);
        buf[2 * j + 1] = static_cast<MYFLT>(w.a[j].imag() * g);
    }
    buf[N] = 0.0f;
    buf[N + 1] = 0.0f;
    std::free(w.block);
}

}  // extern "C"
