// In-place discrete Hartley transform of a power-of-two length:
// H[k] = sum over j of x[j] (cos 2pi jk/N + sin 2pi jk/N), unnormalised.
// Radix-2 decimation in time with a twiddle table made once per size.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>

namespace quarel::hartley {

// Floats the twiddle table of an n-point transform needs: cos and sin of
// 2 pi k / n for k = 0 .. n/4.
constexpr size_t twiddle_size(size_t n)
{
    return 2 * (n / 4 + 1);
}

inline void make_twiddles(float *table, size_t n)
{
    const size_t q = n / 4;
    for (size_t k = 0; k <= q; k++) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        table[k] = static_cast<float>(std::cos(a));
        table[q + 1 + k] = static_cast<float>(std::sin(a));
    }
}

inline void transform(float *x, size_t n, const float *twiddles)
{
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    const size_t q = n / 4;
    const float *cosines = twiddles, *sines = twiddles + q + 1;
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2, quarter = len / 4, step = n / len;
        for (size_t i = 0; i < n; i += len) {
            float a = x[i], b = x[i + half];
            x[i] = a + b;
            x[i + half] = a - b;
            if (quarter) {
                a = x[i + quarter];
                b = x[i + half + quarter];
                x[i + quarter] = a + b;
                x[i + half + quarter] = a - b;
            }
            for (size_t k = 1; k < quarter; k++) {
                const float c = cosines[k * step], s = sines[k * step];
                const size_t i1 = i + k, i2 = i + half - k, i3 = i + half + k, i4 = i + len - k;
                const float t1 = x[i3] * c + x[i4] * s;
                const float t2 = x[i3] * s - x[i4] * c;
                x[i3] = x[i1] - t1;
                x[i1] += t1;
                x[i4] = x[i2] - t2;
                x[i2] += t2;
            }
        }
    }
}

}  // namespace quarel::hartley
