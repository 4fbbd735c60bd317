// GEN routines of the segment, sinusoid and named families: values at
// chosen points against values computed here, and their error texts.
#include "tables/tests/table_fixture.h"

#include <functional>

namespace {

constexpr double kTwoPi = 6.283185307179586;

class GenTest : public TableEngine {
protected:
    // Raw values of one table: a negative GEN number keeps them unscaled.
    std::vector<double> values(int n)
    {
        FunctionTable *t = table(n);
        EXPECT_NE(t, nullptr) << messages;
        if (!t)
            return {};
        return std::vector<double>(t->data, t->data + t->flen + 1);
    }

    void expect_points(int n, const std::vector<int> &points, const std::function<double(int)> &want,
                       double tolerance)
    {
        std::vector<double> v = values(n);
        for (int i : points) {
            ASSERT_LT(static_cast<size_t>(i), v.size());
            EXPECT_NEAR(v[static_cast<size_t>(i)], want(i), tolerance) << "point " << i;
        }
    }
};

TEST_F(GenTest, Gen07StraightLinesAndTheFinalPoint)
{
    ASSERT_EQ(f({1, 0, 1024, -7, 0, 512, 1, 512, 0}), 0);
    expect_points(1, {0, 100, 511, 512, 700, 1023, 1024},
                  [](int i) { return i <= 512 ? i / 512.0 : (1024 - i) / 512.0; }, 1e-5);
    // The final point rule gives 0 to point 1024, and an extended guard
    // point keeps it.
    ASSERT_EQ(f({2, 0, 1025, -7, 1, 512, 2, 512, 0.5}), 0);
    EXPECT_NEAR(values(2)[1024], 0.5, 1e-5);

    // Lengths short of the table leave the rest zero.
    ASSERT_EQ(f({3, 0, 16, -7, 1, 4, 2, 4, 3}), 0);
    EXPECT_EQ(values(3), (std::vector<double>{1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75, 0, 0, 0, 0,
                                              0, 0, 0, 0, 1}));
}

TEST_F(GenTest, Gen10SumsHarmonics)
{
    ASSERT_EQ(f({1, 0, 1024, -10, 1, 0, 0.5}), 0);
    auto sum = [](int i) {
        return std::sin(kTwoPi * i / 1024) + 0.5 * std::sin(kTwoPi * 3 * i / 1024);
    };
    expect_points(1, {0, 1, 100, 256, 333, 700, 1023, 1024}, sum, 1e-6);

    // A positive GEN number rescales the same sum to a peak of 1.
    ASSERT_EQ(f({2, 0, 1024, 10, 1, 0, 0.5}), 0);
    double peak = 0;
    for (int i = 0; i <= 1024; i++)
        peak = std::fmax(peak, std::fabs(static_cast<float>(sum(i))));
    expect_points(2, {100, 333}, [&](int i) { return sum(i) / peak; }, 1e-5);
}

TEST_F(GenTest, SegmentGensAtChosenPoints)
{
    // GEN02: values as given; a surplus beyond the table is ignored.
    ASSERT_EQ(f({1, 0, 5, -2, 4, 3, 2, 1, 9}), 0);  // extended guard: point 4 is 9
    EXPECT_EQ(values(1), (std::vector<double>{4, 3, 2, 1, 9}));
    ASSERT_EQ(f({2, 0, 4, -2, 1, 2, 3, 4, 5, 6}), 0);
    EXPECT_EQ(values(2), (std::vector<double>{1, 2, 3, 4, 1}));

    // GEN05: one ratio at every point.
    ASSERT_EQ(f({3, 0, 1024, -5, 1, 1024, 0.001}), 0);
    std::vector<double> v = values(3);
    double ratio = std::pow(0.001, 1.0 / 1024);
    for (int i : {1, 300, 1023})
        EXPECT_NEAR(v[i] / v[i - 1], ratio, 1e-5);
    EXPECT_NEAR(v[1023], std::pow(ratio, 1023), 1e-4);

    // GEN06 ends on its last value where the segments stop.
    ASSERT_EQ(f({4, 0, 16, -6, 0, 4, 1, 4, 2}), 0);
    v = values(4);
    EXPECT_EQ(v[0], 0);
    EXPECT_NEAR(v[2], 0 + (3 - 0.5) * 0.25 * 1 * 0.5, 1e-6);
    EXPECT_NEAR(v[4], 2 + 2 * (1 - 2) * 0.5, 1e-6);  // the inflection point
    EXPECT_EQ(v[8], 2);
    EXPECT_EQ(v[9], 0);

    // GEN08 with zero end slopes is the smooth step 3t^2 - 2t^3.
    ASSERT_EQ(f({5, 0, 17, -8, 0, 8, 1}), 0);
    expect_points(5, {0, 3, 5, 8, 12, 16}, [](int i) {
        double t = i < 8 ? i / 8.0 : 1.0;
        return 3 * t * t - 2 * t * t * t;
    }, 1e-6);

    // GEN17: steps, the last one to the end of the table.
    ASSERT_EQ(f({6, 0, 1025, -17, 0, 1, 100, 2}), 0);
    expect_points(6, {0, 99, 100, 1023, 1024}, [](int i) { return i < 100 ? 1 : 2; }, 0);

    // GEN27 with a fractional x difference draws one line to the end.
    ASSERT_EQ(f({7, 0, 17, -27, 0, 0, 10.5, 10.5}), 0);
    expect_points(7, {0, 5, 10, 11, 16}, [](int i) { return i; }, 1e-5);

    // GEN25: exponential between breakpoints, final point rule at the end.
    ASSERT_EQ(f({8, 0, 17, -25, 0, 1, 16, 65536}), 0);
    expect_points(8, {0, 1, 8, 15, 16}, [](int i) { return std::pow(2.0, i); }, 1e-1);
}

TEST_F(GenTest, Gen16CurvesAndDurationsBeyondTheTable)
{
    // Type 0 is GEN07's line.
    ASSERT_EQ(f({1, 0, 16, -16, 0, 8, 0, 1, 8, 0, 0}), 0);
    ASSERT_EQ(f({2, 0, 16, -7, 0, 8, 1, 8, 0}), 0);
    for (int i = 0; i <= 16; i++)
        EXPECT_NEAR(values(1)[i], values(2)[i], 1e-6) << i;

    // Positive types rise slowly first, negative ones quickly.
    ASSERT_EQ(f({3, 0, -16, -16, 0, 16, 4, 1}), 0);
    ASSERT_EQ(f({4, 0, -16, -16, 0, 16, -4, 1}), 0);
    auto curve = [](double type, int i) {
        return (1 - std::exp(i * type / 16)) / (1 - std::exp(type));
    };
    expect_points(3, {1, 8, 16}, [&](int i) { return curve(4, i); }, 1e-6);
    expect_points(4, {1, 8, 16}, [&](int i) { return curve(-4, i); }, 1e-6);
    EXPECT_LT(values(3)[8], 0.5);
    EXPECT_GT(values(4)[8], 0.5);

    // Durations far beyond the table fill it and stop at its end.
    ASSERT_EQ(f({5, 0, -16, -16, 0, 100, 0, 100, 100, 0, 3}), 0);
    expect_points(5, {0, 1, 16}, [](int i) { return i; }, 1e-4);
}

TEST_F(GenTest, SinusoidGensAtChosenPoints)
{
    // GEN09: partial 1.5 with a phase of 90 degrees does not close its cycle.
    ASSERT_EQ(f({1, 0, 1025, -9, 1.5, 1, 90}), 0);
    expect_points(1, {0, 200, 1024}, [](int i) {
        return std::sin(kTwoPi / 4 + 1.5 * kTwoPi * i / 1024);
    }, 1e-5);

    // GEN19 keeps its offset with a negative GEN number.
    ASSERT_EQ(f({2, 0, 1024, -19, 1, 1, 0, 1}), 0);
    expect_points(2, {0, 256, 768}, [](int i) { return 1 + std::sin(kTwoPi * i / 1024); }, 1e-6);

    // GEN11: nh cosines, point 0 is 1; lh 1 and r 1 given explicitly agree.
    ASSERT_EQ(f({3, 0, 1024, -11, 10}), 0);
    ASSERT_EQ(f({4, 0, 1024, -11, 10, 1, 1}), 0);
    auto cosines = [](int i) {
        double s = 0;
        for (int k = 1; k <= 10; k++)
            s += std::cos(k * kTwoPi * i / 1024);
        return s / 10;
    };
    expect_points(3, {0, 7, 100, 512, 1000}, cosines, 1e-4);
    EXPECT_EQ(values(3), values(4));

    // GEN11 with a ratio: the scaled sum of r^k cos((lh + k) theta).
    ASSERT_EQ(f({5, 0, 1024, -11, 4, 2, 0.5}), 0);
    expect_points(5, {0, 10, 300, 512}, [](int i) {
        double theta = kTwoPi * i / 1024, s = 0;
        for (int k = 0; k < 4; k++)
            s += std::pow(0.5, k) * std::cos((2 + k) * theta);
        return s * (1 - 0.5) / (1 - std::pow(0.5, 4));
    }, 1e-5);
}

// A plain DFT in the engine's packed layout (DC, Nyquist, then bins 1 to
// n/2 - 1), the inverse divided by n.
void test_forward(QUAREL *, MYFLT *buf, int n)
{
    std::vector<double> re(n / 2 + 1), im(n / 2 + 1);
    for (int k = 0; k <= n / 2; k++)
        for (int j = 0; j < n; j++) {
            re[k] += buf[j] * std::cos(kTwoPi * k * j / n);
            im[k] -= buf[j] * std::sin(kTwoPi * k * j / n);
        }
    buf[0] = static_cast<MYFLT>(re[0]);
    buf[1] = static_cast<MYFLT>(re[n / 2]);
    for (int k = 1; k < n / 2; k++) {
        buf[2 * k] = static_cast<MYFLT>(re[k]);
        buf[2 * k + 1] = static_cast<MYFLT>(im[k]);
    }
}

void test_inverse(QUAREL *, MYFLT *buf, int n)
{
    std::vector<double> out(n);
    for (int j = 0; j < n; j++) {
        double s = buf[0] + buf[1] * ((j & 1) ? -1 : 1);
        for (int k = 1; k < n / 2; k++)
            s += 2 * (buf[2 * k] * std::cos(kTwoPi * k * j / n) -
                      buf[2 * k + 1] * std::sin(kTwoPi * k * j / n));
        out[j] = s / n;
    }
    for (int j = 0; j < n; j++)
        buf[j] = static_cast<MYFLT>(out[j]);
}

MYFLT test_scale(QUAREL *, int) { return 1; }

class SpectralGenTest : public GenTest {
protected:
    void SetUp() override
    {
        GenTest::SetUp();
        q->quarelRealFFT = test_forward;
        q->quarelInverseRealFFT = test_inverse;
        q->quarelGetInverseRealFFTScale = test_scale;
    }
    static double harmonic(int k, int i, double phase = 0)
    {
        return std::sin(k * kTwoPi * i / 64 + phase);
    }
};

TEST_F(SpectralGenTest, Gen30KeepsTheHarmonicsInItsBand)
{
    ASSERT_EQ(f({1, 0, 64, -10, 1, 0.5, 0.25}), 0);
    ASSERT_EQ(f({2, 0, 64, -30, 1, 1, 2}), 0);
    expect_points(2, {0, 5, 17, 40, 64}, [](int i) {
        return harmonic(1, i) + 0.5 * harmonic(2, i);
    }, 1e-5);
    // A band whose top lies below its bottom leaves the table zero.
    ASSERT_EQ(f({3, 0, 64, -30, 1, 3, 2}), 0);
    EXPECT_EQ(values(3), std::vector<double>(65, 0.0));
}

TEST_F(SpectralGenTest, Gen31And32MovePartialsOfSourceTables)
{
    ASSERT_EQ(f({1, 0, 64, -10, 1}), 0);
    ASSERT_EQ(f({2, 0, 64, -31, 1, 2, 1, 0}), 0);
    expect_points(2, {0, 3, 20, 63}, [](int i) { return harmonic(2, i); }, 1e-5);
    // Partial number 0 counts as 1; a quarter cycle of phase gives a cosine.
    ASSERT_EQ(f({3, 0, 64, -31, 1, 0, 0.5, 0.25}), 0);
    expect_points(3, {0, 3, 16, 50}, [](int i) { return 0.5 * harmonic(1, i, kTwoPi / 4); },
                  1e-5);

    // GEN32: by transform, and by resampling for a negative table number.
    ASSERT_EQ(f({4, 0, 64, -32, 1, 1, 1, 0, -1, 2, 0.5, 0}), 0);
    expect_points(4, {0, 7, 31, 64}, [](int i) {
        return harmonic(1, i) + 0.5 * harmonic(2, i);
    }, 1e-5);
}

TEST_F(SpectralGenTest, Gen33And34AddSinusoidsReadFromATable)
{
    // (amplitude, frequency, phase in cycles) triples
    ASSERT_EQ(f({1, 0, -6, -2, 1, 1, 0, 0.5, 3, 0.25}), 0);
    auto want = [](int i) { return harmonic(1, i) + 0.5 * harmonic(3, i, kTwoPi / 4); };
    ASSERT_EQ(f({2, 0, 64, -33, 1, 2, 1}), 0);
    expect_points(2, {0, 9, 30, 63, 64}, want, 1e-5);
    ASSERT_EQ(f({3, 0, 64, -34, 1, 2, 1}), 0);
    expect_points(3, {0, 9, 30, 63, 64}, want, 1e-5);

    // GEN34 partials above the Nyquist frequency are silent.
    ASSERT_EQ(f({4, 0, -3, -2, 1, 40, 0}), 0);
    ASSERT_EQ(f({5, 0, 64, -34, 4, 1, 1}), 0);
    EXPECT_EQ(values(5), std::vector<double>(65, 0.0));
}

TEST_F(GenTest, NamedGensAtChosenPoints)
{
    ASSERT_EQ(allocgen(q, "tanh", tanh_gen), 61);
    ASSERT_EQ(allocgen(q, "exp", exp_gen), 62);
    ASSERT_EQ(allocgen(q, "sone", sone_gen), 63);
    ASSERT_EQ(allocgen(q, "wave", wave_gen), 64);
    const double marker = STRING_ARG_MARKER;

    ASSERT_EQ(f({1, 0, 1025, marker, -5, 5, 1}, "tanh"), 0);
    expect_points(1, {0, 100, 512, 1024}, [](int i) { return std::tanh(-5 + i * 10.0 / 1024); },
                  1e-5);
    ASSERT_EQ(f({2, 0, 1025, marker, -5, 5, 0}, "tanh"), 0);
    EXPECT_EQ(values(2)[1024], 1.0);

    // Extended guard points above, so that point L is the last value.
    // "exp" is normalised to a peak of 1 unless p7 asks otherwise.
    ASSERT_EQ(f({3, 0, 1025, marker, 0, 1, 0}, "exp"), 0);
    expect_points(3, {0, 512, 1024}, [](int i) { return std::exp(i / 1024.0 - 1); }, 1e-5);
    ASSERT_EQ(f({4, 0, 1025, marker, 0, 1, 1}, "exp"), 0);
    EXPECT_NEAR(values(4)[1024], std::exp(1.0), 1e-5);

    // "sone" with reference 0 uses 0.001.
    ASSERT_EQ(f({5, 0, 65, marker, 0, 1, 0, 1}, "sone"), 0);
    expect_points(5, {0, 10, 64}, [](int i) {
        double x = i / 64.0;
        return x * std::pow(x / 0.001, 11.0 / 26);
    }, 1e-3);

    // "wave" with the two-point Haar filter: each step doubles the run of
    // equal values, so nine steps on 1024 points fill the first half with
    // 2^-4.5; an order bit chooses the mirror filter (h, -h) for its step,
    // here the last one, which alternates the signs.
    ASSERT_EQ(f({10, 0, -2, -2, std::sqrt(0.5), std::sqrt(0.5)}), 0);
    ASSERT_EQ(f({11, 0, 1024, marker, 10, 0, 1}, "wave"), 0);
    expect_points(11, {0, 300, 511, 512, 1023}, [](int i) {
        return i < 512 ? std::pow(0.5, 4.5) : 0.0;
    }, 1e-6);
    ASSERT_EQ(f({12, 0, 1024, marker, 10, 256, 1}, "wave"), 0);
    expect_points(12, {0, 1, 2, 3, 511}, [](int i) {
        return (i & 1 ? -1 : 1) * std::pow(0.5, 4.5);
    }, 1e-6);
}

TEST_F(GenTest, NamedWaveCountsItsStepsExactly)
{
    // A length ratio of 8 takes three steps (the float logarithm of 8 would
    // truncate to two): eight values of 2^-1.5, then zeros.
    ASSERT_EQ(allocgen(q, "wave", wave_gen), 61);
    ASSERT_EQ(f({1, 0, -2, -2, std::sqrt(0.5), std::sqrt(0.5)}), 0);
    ASSERT_EQ(f({2, 0, 16, STRING_ARG_MARKER, 1, 0, 1}, "wave"), 0);
    expect_points(2, {0, 7, 8, 15}, [](int i) { return i < 8 ? std::pow(0.5, 1.5) : 0.0; },
                  1e-6);
}

TEST_F(GenTest, BadStatementsGiveTheirErrorAndNoTable)
{
    ASSERT_EQ(allocgen(q, "wave", wave_gen), 61);
    struct Case {
        std::vector<double> p;
        const char *message;
    };
    const Case cases[] = {
        {{1, 0, 16, 7, 0, -4, 1}, "gen call has negative segment size:"},
        {{1, 0, 16, 5, 0, 8, 1}, "illegal input vals for gen call, beginning:"},
        {{1, 0, 16, 5, 1, 8, -1}, "illegal input vals for gen call, beginning:"},
        {{1, 0, 16, 5, 1, -8, 2}, "gen call has negative segment size:"},
        {{1, 0, 16, 6, 1}, "insufficient arguments"},
        {{1, 0, 16, 6, 0, -2, 1}, "negative segsiz"},
        {{1, 0, 16, 8, 1}, "insufficient arguments"},
        {{1, 0, 16, 8, 0, 0, 1}, "illegal x interval"},
        {{1, 0, 16, 8, 0, 4, 1, -1, 0}, "illegal x interval"},
        {{1, 0, 16, 17, 1, 1}, "gen call has illegal x-ordinate values:"},
        {{1, 0, 16, 17, 0, 1, 4, 2, 4, 3}, "gen call has illegal x-ordinate values:"},
        {{1, 0, 16, 25, 4, 1, 2, 1}, "x coordinates must all be in increasing order:"},
        {{1, 0, 16, 27, 0, 1, 20, 1}, "x coordinate greater than function size:"},
        {{1, 0, 16, 25, 0, 1, 8, 0}, "illegal input val (y <= 0) for gen call, beginning:"},
        {{1, 0, 16, 11, 0}, "nh partials < 1"},
        {{1, 0, 16, 30, 2, 1}, "insufficient gen arguments"},
        {{1, 0, 16, 30, 99, 1, 4}, "GEN30: source ftable not found"},
        {{1, 0, 16, 31, 99, 1, 1, 0}, "GEN31: source ftable not found"},
        {{1, 0, 16, 32, 99, 1, 1, 0}, "GEN32: source ftable 99 not found"},
        {{1, 0, 16, 33, 99, 1, 1}, "GEN33: source ftable not found"},
        {{1, 0, 16, 34, 99, 1}, "insufficient gen arguments"},
        {{1, 0, 16, STRING_ARG_MARKER, 99, 0, 0}, "wave: filter ftable 99 not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_EQ(f({1, 0, 16, 10, 1}), 0);
        messages.clear();
        EXPECT_EQ(f(c.p, "wave"), -1);
        EXPECT_TRUE(said(std::string("ftable 1: ") + c.message + "\n")) << messages;
        EXPECT_EQ(table(1), nullptr);
    }
}

TEST_F(GenTest, Gen34ReportsAMissingSourceThroughTheLookup)
{
    EXPECT_EQ(f({1, 0, 16, 34, 99, 1, 1}), -1);
    EXPECT_EQ(initErrors, std::vector<std::string>{"Invalid ftable no. 99.000000"});
    EXPECT_EQ(table(1), nullptr);
}

}  // namespace
