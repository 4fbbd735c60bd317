// The engine's FFTs against an independent double-precision transform.
#include "quarel.h"
#include "opcodes/spectral/fftlib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using cd = std::complex<double>;

// Checks the FFT routines for accuracy, buffer layout, error reports and table handling. A slow
// direct sum validates a fast recursive transform in double, and that one then judges the engine's
// float results at large sizes. Sizes that are not powers of two are compared with the direct sum
// itself. An Engine owns one instance for the length of a test and gathers its messages through a
// callback, so a test can require a particular report or none at all.
struct Engine {
    QUAREL *q;
    std::string messages;
    Engine()
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
    }
    ~Engine() { quarelDestroy(q); }
    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Engine *>(quarelGetHostData(q))->messages += text;
    }
};

// Recursive radix-2 transform in double, checked itself against the sums.
void reference(std::vector<cd> &x, int sign)
{
    size_t n = x.size();
    if (n <= 1)
        return;
    // Splitting into halves needs a power-of-two length at each level; an odd length would drop
    // its last element.
    std::vector<cd> even(n / 2), odd(n / 2);
    for (size_t i = 0; i < n / 2; i++) {
        even[i] = x[2 * i];
        odd[i] = x[2 * i + 1];
    }
    reference(even, sign);
    reference(odd, sign);
    // One product serves two outputs, because the factor for k + n / 2 is the negative of the one
    // for k. Nothing is scaled, so a forward and a backward run multiply the data by n.
    for (size_t k = 0; k < n / 2; k++) {
        cd t = std::polar(1.0, sign * 2.0 * M_PI * double(k) / double(n)) * odd[k];
        x[k] = even[k] + t;
        x[k + n / 2] = even[k] - t;
    }
}

// Sums n products for each of n bins, so it suits short inputs only. Reducing k * j modulo n keeps
// the angle within one turn, where its rounding error stays small.
std::vector<cd> dft(const std::vector<cd> &x)
{
    size_t n = x.size();
    std::vector<cd> X(n);
    for (size_t k = 0; k < n; k++)
        for (size_t j = 0; j < n; j++)
            X[k] += x[j] * std::polar(1.0, -2.0 * M_PI * double((k * j) % n) / double(n));
    return X;
}

// A fixed seed makes a failing case repeat with the same samples.
std::vector<float> noise(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v)
        x = d(g);
    return v;
}

// Largest error over the largest value.
double relative_error(const std::vector<cd> &got, const std::vector<cd> &want)
{
    // The small floor keeps two all-zero inputs from giving 0 / 0. The loop runs over want, so got
    // must be at least as long.
    double err = 0, peak = 1e-30;
    for (size_t i = 0; i < want.size(); i++) {
        err = std::max(err, std::abs(got[i] - want[i]));
        peak = std::max(peak, std::abs(want[i]));
    }
    return err / peak;
}

// The other comparisons lean on reference(), so its error limit here is far tighter than the 2e-6
// allowed for floats.
TEST(Reference, MatchesTheSums)
{
    auto v = noise(64, 1);
    std::vector<cd> x(32);
    for (int i = 0; i < 32; i++)
        x[i] = cd(v[2 * i], v[2 * i + 1]);
    auto want = dft(x);
    reference(x, -1);
    EXPECT_LT(relative_error(x, want), 1e-12);
}

TEST(Fft, ComplexAndRealMatchReferenceUpTo65536)
{
    Engine e;
    // Starts at m = 0, a single point, where the transform must return its input.
    for (int m = 0; m <= 16; m++) {
        size_t n = size_t(1) << m;
        auto v = noise(2 * n, 10 + m);
        std::vector<cd> x(n);
        for (size_t i = 0; i < n; i++)
            x[i] = cd(v[2 * i], v[2 * i + 1]);
        // Both transforms work in place, so x was copied from v before either one ran.
        reference(x, -1);
        e.q->quarelComplexFFT(e.q, v.data(), static_cast<int>(n));
        std::vector<cd> got(n);
        for (size_t i = 0; i < n; i++)
            got[i] = cd(v[2 * i], v[2 * i + 1]);
        EXPECT_LT(relative_error(got, x), 2e-6) << "complex 2^" << m;

        auto r = noise(n, 50 + m);
        std::vector<cd> xr(n);
        for (size_t i = 0; i < n; i++)
            xr[i] = r[i];
        reference(xr, -1);
        quarelRealFFT(e.q, r.data(), static_cast<int>(n));
        // packed: DC, Nyquist, then bins 1 .. N/2 - 1
        std::vector<cd> packed, want;
        packed.push_back(r[0]);
        want.push_back(xr[0]);
        // With one point there is no Nyquist value, and r[1] would lie outside the buffer.
        if (n > 1) {
            packed.push_back(r[1]);
            want.push_back(xr[n / 2]);
        }
        for (size_t k = 1; k < n / 2; k++) {
            packed.push_back(cd(r[2 * k], r[2 * k + 1]));
            want.push_back(xr[k]);
        }
        EXPECT_LT(relative_error(packed, want), 2e-6) << "real 2^" << m;
    }
    EXPECT_EQ(e.messages, "");
}

// The inverse transforms divide by the size themselves: the result is compared with the input
// unscaled, and the scale functions must return 1.
TEST(Fft, RoundTripsUpTo2To20)
{
    Engine e;
    for (int m = 0; m <= 20; m++) {
        int n = 1 << m;
        auto c = noise(2 * size_t(n), m);
        auto orig = c;
        e.q->quarelComplexFFT(e.q, c.data(), n);
        e.q->quarelInverseComplexFFT(e.q, c.data(), n);
        double err = 0;
        for (size_t i = 0; i < c.size(); i++)
            err = std::max(err, double(std::fabs(c[i] - orig[i])));
        EXPECT_LT(err, 1e-5) << "complex 2^" << m;

        auto r = noise(size_t(n), 100 + m);
        orig = r;
        e.q->quarelRealFFT(e.q, r.data(), n);
        e.q->quarelInverseRealFFT(e.q, r.data(), n);
        err = 0;
        for (size_t i = 0; i < r.size(); i++)
            err = std::max(err, double(std::fabs(r[i] - orig[i])));
        EXPECT_LT(err, 1e-5) << "real 2^" << m;
        EXPECT_EQ(e.q->quarelGetInverseComplexFFTScale(e.q, n), 1.0f);
        EXPECT_EQ(e.q->quarelGetInverseRealFFTScale(e.q, n), 1.0f);
    }
}

TEST(Fft, SmallCases)
{
    Engine e;
    std::vector<float> two{3, 5};
    // The sum 3 + 5 = 8 goes to slot 0 and the difference 3 - 5 = -2 to slot 1.
    quarelRealFFT(e.q, two.data(), 2);
    EXPECT_EQ(two, (std::vector<float>{8, -2}));
    std::vector<float> four{1, 2, 4, 8};  // a + b + c + d, a - b + c - d, a - c, d - b
    quarelRealFFT(e.q, four.data(), 4);
    EXPECT_EQ(four, (std::vector<float>{15, -5, -3, 6}));

    std::vector<float> impulse(16, 0.0f);
    impulse[0] = 1;
    quarelRealFFT(e.q, impulse.data(), 16);
    // An impulse has the value 1 + 0i in every bin. Slots 0 and 1 hold the real DC and Nyquist
    // values, both 1; after them even slots are real parts and odd ones imaginary.
    for (int i = 0; i < 16; i++)
        EXPECT_FLOAT_EQ(impulse[i], i < 2 || i % 2 == 0 ? 1.0f : 0.0f) << i;

    // size 1 and 0 leave the buffer; -5 is 32 points
    std::vector<float> one{7, 9};
    quarelRealFFT(e.q, one.data(), 1);
    quarelComplexFFT(e.q, one.data(), 0);
    quarelInverseRealFFT(e.q, one.data(), 0);
    EXPECT_EQ(one, (std::vector<float>{7, 9}));
    auto a = noise(32, 3), b = a;
    quarelRealFFT(e.q, a.data(), -5);
    quarelRealFFT(e.q, b.data(), 32);
    EXPECT_EQ(a, b);
    EXPECT_EQ(e.messages, "");
}

TEST(Fft, SpectralProduct)
{
    Engine e;
    // Slots 0 and 1 multiply separately, giving 8 and 15. The next pair is complex: (1 + 2i)(3 -
    // i) = 5 + 5i.
    std::vector<float> a{2, 3, 1, 2, 5, 7}, b{4, 5, 3, -1, 2, 2};
    std::vector<float> out(8, -9.0f);
    // odd size: bins are pairs, so nothing is written at or past N
    quarelRealFFTMult(e.q, out.data(), a.data(), b.data(), 5, 1.0f);
    EXPECT_EQ(out, (std::vector<float>{8, 15, 5, 5, -9, -9, -9, -9}));
    std::fill(out.begin(), out.end(), -9.0f);
    // Size 1 touches the first slot alone, 2 * 4 * 2 = 16. Size 2 below adds the second, 3 * 5 *
    // 0.5 = 7.5.
    quarelRealFFTMult(e.q, out.data(), a.data(), b.data(), 1, 2.0f);
    EXPECT_EQ(out[0], 16.0f);
    EXPECT_EQ(out[1], -9.0f);
    quarelRealFFTMult(e.q, out.data(), a.data(), b.data(), 2, 0.5f);
    EXPECT_EQ(out[1], 7.5f);
    EXPECT_EQ(out[2], -9.0f);
    // in place: output may be one of the inputs
    quarelRealFFTMult(e.q, a.data(), a.data(), b.data(), 6, 1.0f);
    EXPECT_EQ(a, (std::vector<float>{8, 15, 5, 5, -4, 24}));
}

// The buffer holds only 16 samples while some sizes run to millions, so a size must be refused
// before any sample is touched.
TEST(Fft, BadSizesReportAndLeaveTheBuffer)
{
    struct Case {
        void (*call)(QUAREL *, MYFLT *, int);
        int size;
        const char *text;
    };
    // The last size is twice 3^16: its half needs 16 factors of 3, one more than the limit of 15,
    // and the message names that half. A negative size given to the plain transforms is an
    // exponent, so -29 asks for 2^29 points.
    const Case cases[] = {
        {quarelRealFFT, 3, "invalid FFT size: 3"},
        {quarelComplexFFT, 12, "invalid FFT size: 12"},
        {quarelInverseRealFFT, 1 << 29, "invalid FFT size: 536870912"},
        {quarelInverseComplexFFT, 1 << 30, "invalid FFT size: 1073741824"},
        {quarelRealFFT, -29, "invalid FFT size: -29"},
        {quarelRealFFTnp2, 3, "quarelRealFFTnp2(): invalid FFT size"},
        {quarelRealFFTnp2, -4, "quarelRealFFTnp2(): invalid FFT size"},
        {quarelInverseRealFFTnp2, 0, "quarelInverseRealFFTnp2(): invalid FFT size"},
        {quarelInverseRealFFTnp2, 1, "quarelInverseRealFFTnp2(): invalid FFT size"},
        {quarelInverseRealFFTnp2, 7, "quarelInverseRealFFTnp2(): invalid FFT size"},
        {quarelRealFFTnp2, 2 * 43046721, "more than 15 factors : 43046721"},
    };
    for (const Case &c : cases) {
        // A fresh engine per case keeps the message of one from satisfying the search for another.
        Engine e;
        std::vector<float> buf(16, 1.5f);
        c.call(e.q, buf.data(), c.size);  // outside any API call: returns after the message
        EXPECT_NE(e.messages.find(c.text), std::string::npos) << c.size << ": " << e.messages;
        EXPECT_EQ(buf, std::vector<float>(16, 1.5f)) << c.size;
    }
}

TEST(Fft, TablesPerEngineRebuiltAfterReset)
{
    Engine a, b;
    std::vector<float> buf(64, 0.0f);
    quarelRealFFT(a.q, buf.data(), 64);
    // Bit m of the mask stands for a table of 2^m points, so 64 points set bit 6.
    EXPECT_EQ(a.q->fftTableMask, 1u << 6);  // half the size is no table of its own
    EXPECT_EQ(b.q->fftTableMask, 0u);
    ASSERT_NE(a.q->fftCosineTables, nullptr);
    const MYFLT *c = a.q->fftCosineTables[6];
    // The entries are cos(2 pi i / 64): index 0 is 1, index 16 is a quarter turn and exactly 0,
    // index 8 is an eighth of a turn.
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_EQ(c[16], 0.0f);
    EXPECT_FLOAT_EQ(c[8], std::cos(8 * 6.2831855f / 64));
    // slot 3 reverses two bits
    const int16_t *r = a.q->fftBitReverseTables[3];
    // Binary 01 reversed is 10, so 1 and 2 change places.
    EXPECT_EQ(r[1], 2);
    EXPECT_EQ(r[2], 1);
    // Reset drops the tables, so c and r must not be read from here on.
    quarelReset(a.q);
    EXPECT_EQ(a.q->fftTableMask, 0u);
    EXPECT_EQ(a.q->fftCosineTables, nullptr);
    quarelComplexFFT(a.q, buf.data(), 16);
    EXPECT_EQ(a.q->fftTableMask, 1u << 4);
}

TEST(Fft, TwoThreadsBuildOneNewSize)
{
    Engine e;
    auto x = noise(4096, 7), y = x, want = x;
    // The expected result is computed first, and the reset then removes its tables so that both
    // threads start without them.
    quarelRealFFT(e.q, want.data(), 2048);
    quarelReset(e.q);
    std::thread t1([&] { quarelRealFFT(e.q, x.data(), 2048); });
    std::thread t2([&] { quarelRealFFT(e.q, y.data(), 2048); });
    t1.join();
    t2.join();
    // Exact equality is fair because the same tables and arithmetic must give the same bits. Both
    // threads are joined before the buffers are read.
    EXPECT_EQ(x, want);
    EXPECT_EQ(y, want);
}

// ---- any even size ----

std::vector<cd> real_dft(const std::vector<float> &x)
{
    std::vector<cd> c(x.begin(), x.end());
    return dft(c);
}

TEST(FftNp2, MatchesSumsAndRoundTrips)
{
    Engine e;
    // The sizes are even but, apart from 2, not powers of two. 1022 = 2 * 7 * 73 and 1026 = 2 * 27
    // * 19 bring in larger prime factors.
    for (int N : {2, 6, 10, 12, 18, 24, 30, 100, 360, 1000, 1026, 1022}) {
        auto x = noise(size_t(N), N);
        std::vector<float> buf(x.begin(), x.end());
        // This layout needs N + 2 slots for N / 2 + 1 complex bins. Filling the extra two with 99
        // shows that the transform really writes the zero at N + 1.
        buf.resize(size_t(N) + 2, 99.0f);
        quarelRealFFTnp2(e.q, buf.data(), N);
        auto want = real_dft(x);
        std::vector<cd> got, ref;
        for (int k = 0; k <= N / 2; k++) {
            got.push_back(cd(buf[2 * k], buf[2 * k + 1]));
            ref.push_back(want[k]);
        }
        EXPECT_LT(relative_error(got, ref), 1e-6) << N;
        EXPECT_EQ(buf[1], 0.0f);
        EXPECT_EQ(buf[N + 1], 0.0f);
        // DC and Nyquist of a real signal have no imaginary part, so junk placed there must not
        // alter the round trip.
        buf[1] = 5.0f;  // ignored by the inverse
        buf[N + 1] = -5.0f;
        quarelInverseRealFFTnp2(e.q, buf.data(), N);
        for (int i = 0; i < N; i++)
            EXPECT_NEAR(buf[i], x[i], 1e-5) << N << " at " << i;
        EXPECT_EQ(buf[N], 0.0f);
        EXPECT_EQ(buf[N + 1], 0.0f);
    }
    EXPECT_EQ(e.messages, "");
}

TEST(FftNp2, PowerOfTwoAndConstantInput)
{
    Engine e;
    auto x = noise(66, 4);
    std::vector<float> packed(x.begin(), x.begin() + 64), inter = x;
    quarelRealFFT(e.q, packed.data(), 64);
    quarelRealFFTnp2(e.q, inter.data(), 64);
    // The same bins in two layouts: the packed form keeps Nyquist in slot 1, the other moves it to
    // slot 64 and puts zeros in the imaginary slots 1 and 65.
    EXPECT_EQ(inter[0], packed[0]);
    EXPECT_EQ(inter[1], 0.0f);
    EXPECT_EQ(inter[64], packed[1]);
    EXPECT_EQ(inter[65], 0.0f);
    for (int i = 2; i < 64; i++)
        EXPECT_EQ(inter[i], packed[i]);

    // A constant has energy in DC alone: 360 * 0.25 = 90.
    std::vector<float> c(362, 0.25f);
    quarelRealFFTnp2(e.q, c.data(), 360);
    EXPECT_NEAR(c[0], 90.0f, 1e-4);
    for (size_t i = 1; i < c.size(); i++)
        EXPECT_NEAR(c[i], 0.0f, 1e-4) << i;
}

TEST(FftNp2, FactorLists)
{
    using V = std::vector<int>;
    // A factor that occurs twice is placed on both sides of the rest: 12 is 2, 3, 2 and 480 is 4,
    // then 2, 3, 5, then 4.
    EXPECT_EQ(quarel::mixed_radix_factors(6), (V{2, 3}));
    EXPECT_EQ(quarel::mixed_radix_factors(12), (V{2, 3, 2}));
    EXPECT_EQ(quarel::mixed_radix_factors(8), (V{2, 2, 2}));
    EXPECT_EQ(quarel::mixed_radix_factors(36), (V{3, 4, 3}));
    EXPECT_EQ(quarel::mixed_radix_factors(360), (V{3, 2, 2, 5, 2, 3}));
    EXPECT_EQ(quarel::mixed_radix_factors(480), (V{4, 2, 3, 5, 4}));
    EXPECT_EQ(quarel::mixed_radix_factors(1000), (V{5, 2, 2, 5, 2, 5}));
    // 2^27 just fits the limit of 15 factors, while 3^16 exceeds it and yields an empty list.
    EXPECT_EQ(quarel::mixed_radix_factors(1 << 27).size(), 15u);
    EXPECT_TRUE(quarel::mixed_radix_factors(43046721).empty());
}

}  // namespace
