// GENs that derive a table from other tables: points against values
// computed here from the sources, and the errors that leave nothing behind.
#include "tables/tests/table_fixture.h"

#include <functional>

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Plain transforms in the packed real layout: DC, Nyquist, then bins 1 to
// n/2 - 1; the inverse divides by n.
void dft_forward(QUAREL *, MYFLT *buf, int n)
{
    // Sums are kept apart from buf, since each bin reads all n inputs and writing early would
    // spoil the later ones.
    std::vector<double> re(n / 2 + 1), im(n / 2 + 1);
    for (int k = 0; k <= n / 2; k++) {
        for (int j = 0; j < n; j++) {
            double a = kTwoPi * static_cast<double>(k) * j / n;
            re[k] += buf[j] * std::cos(a);
            im[k] -= buf[j] * std::sin(a);
        }
    }
    buf[0] = static_cast<MYFLT>(re[0]);
    // DC and Nyquist have no imaginary part for real input, so Nyquist can take the slot where
    // that of DC would be, and n values hold the whole spectrum. n has to be even.
    buf[1] = static_cast<MYFLT>(re[n / 2]);
    for (int k = 1; k < n / 2; k++) {
        buf[2 * k] = static_cast<MYFLT>(re[k]);
        buf[2 * k + 1] = static_cast<MYFLT>(im[k]);
    }
}

void dft_inverse(QUAREL *, MYFLT *buf, int n)
{
    std::vector<double> out(n);
    for (int j = 0; j < n; j++) {
        // The Nyquist cosine alternates between 1 and -1 from point to point. The bins between DC
        // and Nyquist count twice below, because their mirror images are not stored.
        double s = buf[0] + buf[1] * ((j & 1) ? -1 : 1);
        for (int k = 1; k < n / 2; k++) {
            double a = kTwoPi * static_cast<double>(k) * j / n;
            s += 2 * (buf[2 * k] * std::cos(a) - buf[2 * k + 1] * std::sin(a));
        }
        out[j] = s / n;
    }
    for (int j = 0; j < n; j++)
        buf[j] = static_cast<MYFLT>(out[j]);
}

// The first two slots are separate real values and must not be multiplied as one complex number.
// re and im are computed before either is stored, so out may be the same buffer as a or b.
void dft_mult(QUAREL *, MYFLT *out, MYFLT *a, MYFLT *b, int n, MYFLT scale)
{
    out[0] = a[0] * b[0] * scale;
    out[1] = a[1] * b[1] * scale;
    for (int k = 1; k < n / 2; k++) {
        MYFLT re = a[2 * k] * b[2 * k] - a[2 * k + 1] * b[2 * k + 1];
        MYFLT im = a[2 * k] * b[2 * k + 1] + a[2 * k + 1] * b[2 * k];
        out[2 * k] = re * scale;
        out[2 * k + 1] = im * scale;
    }
}

// dft_inverse already divides by n, so no further scaling is wanted.
MYFLT unit_scale(QUAREL *, int) { return 1; }

// Installs the transforms above as the engine's FFT services, which GEN53 calls, and adds helpers
// for building sources and checking results.
class CombineGenTest : public TableEngine {
protected:
    void SetUp() override
    {
        // Has to come first, as the lines after it write through q.
        TableEngine::SetUp();
        q->quarelRealFFT = dft_forward;
        q->quarelInverseRealFFT = dft_inverse;
        q->quarelRealFFTMult = dft_mult;
        q->quarelGetInverseRealFFTScale = unit_scale;
    }
    // Includes the guard point, so an 8-point table gives 9 values. A missing table fails the test
    // and gives an empty vector; EXPECT is used because ASSERT cannot return from a function with
    // a result.
    std::vector<double> values(int n)
    {
        FunctionTable *t = table(n);
        EXPECT_NE(t, nullptr) << messages;
        if (!t)
            return {};
        return std::vector<double>(t->data, t->data + t->flen + 1);
    }
    // A table holding exactly these values (GEN02, raw).
    void list(int n, const std::vector<double> &v, int size)
    {
        std::vector<double> p = {static_cast<double>(n), 0, static_cast<double>(size), -2};
        p.insert(p.end(), v.begin(), v.end());
        ASSERT_EQ(f(p), 0) << messages;
    }
    // Pass a table number that is not in use: a statement refused before its GEN runs would leave
    // an older table standing, and the last check would fail.
    void expect_failure(const std::vector<double> &p, const std::string &message)
    {
        messages.clear();
        int n = static_cast<int>(p[0]);
        EXPECT_EQ(f(p), -1) << message;
        EXPECT_TRUE(said("ftable " + std::to_string(n) + ": " + message)) << messages;
        EXPECT_EQ(table(n), nullptr) << message;
    }
};

// Each point is the reciprocal of the largest magnitude seen so far, or 1 while that is still 0.
// With 4096 source points for 512, one step covers 8. Point 1 has a peak near 0.0196 and so a
// value near 51, which is why the tolerance is relative.
TEST_F(CombineGenTest, Gen04TracksTheRunningPeakOfTheSource)
{
    ASSERT_EQ(f({1, 0, 4096, -10, 1, 0.3}), 0);
    ASSERT_EQ(f({2, 0, 512, 4, 1, 0}), 0);
    const MYFLT *src = table(1)->data;
    std::vector<double> v = values(2);
    double peak = 0;
    for (int i = 0; i <= 512; i++) {
        // Point i has seen source points 0 to 8i.
        for (int j = i == 0 ? 0 : 8 * (i - 1) + 1; j <= 8 * i; j++)
            peak = std::max(peak, static_cast<double>(std::fabs(src[j])));
        double want = peak == 0 ? 1 : 1 / peak;
        ASSERT_NEAR(v[i], want, 1e-6 * want) << i;
    }

    // Symmetric mode reads outward from the middle.
    ASSERT_EQ(f({3, 0, 64, -7, -1, 64, 1}), 0);
    // Half of 64 points shared by 16 steps gives 2 points on each side per step. Point 1 has seen
    // 30 to 34, where the largest value is 2/32, so it holds 16. Point 16 reaches from 0 to the
    // guard point 64.
    ASSERT_EQ(f({4, 0, 16, 4, 3, 1}), 0);
    v = values(4);
    const MYFLT *s3 = table(3)->data;
    peak = std::fabs(s3[32]);
    EXPECT_NEAR(v[0], peak == 0 ? 1 : 1 / peak, 1e-6);
    for (int i = 1; i <= 16; i++) {
        for (int r = 0; r < 2; r++) {
            peak = std::max(peak, static_cast<double>(std::fabs(s3[32 + 2 * (i - 1) + r + 1])));
            peak = std::max(peak, static_cast<double>(std::fabs(s3[31 - 2 * (i - 1) - r])));
        }
        EXPECT_NEAR(v[i], 1 / peak, 1e-6) << i;
    }
}

TEST_F(CombineGenTest, Gen18AddsStretchedWeightedSources)
{
    ASSERT_EQ(f({1, 0, 16, -7, 0, 16, 16}), 0);  // 0 .. 16: point j = j
    ASSERT_EQ(f({2, 0, 8, -7, 1, 8, 1}), 0);     // all ones
    // Arguments come in fours: source, weight, first and last point. The source's points 0 to 15
    // are stretched over the range, its guard point left out. At j = 8 this gives 0.5 * 7.5 + 2 =
    // 5.75, as overlapping ranges add up.
    ASSERT_EQ(f({3, 0, 33, -18, 1, 0.5, 4, 12, 2, 2, 4, 12, 1, 1, 20, 28}), 0);
    std::vector<double> v = values(3);
    for (int j = 0; j <= 32; j++) {
        double want = 0;
        if (j >= 4 && j <= 12)
            want += 0.5 * ((j - 4) * 15.0 / 8) + 2;
        if (j >= 20 && j <= 28)
            want += (j - 20) * 15.0 / 8;
        EXPECT_NEAR(v[j], want, 1e-5) << j;
    }
    // A range of one point takes the source's first value.
    ASSERT_EQ(f({4, 0, 16, -18, 2, 3, 5, 5}), 0);
    EXPECT_EQ(values(4)[5], 3);

    expect_failure({5, 0, 16, -18, 1, 1, 0, 17}, "a range given exceeds table length");
    expect_failure({5, 0, 16, -18, 1, 1, -3, 4}, "a range given exceeds table length");
    expect_failure({5, 0, 16, -18, 1, 1, 0}, "wrong number of args");
    // Earlier errors are dropped so that the count below belongs to this statement alone.
    initErrors.clear();
    expect_failure({5, 0, 16, -18, 42, 1, 0, 4}, "an input function does not exist");
    ASSERT_EQ(initErrors.size(), 1u);
    EXPECT_EQ(initErrors[0].rfind("Invalid ftable no.", 0), 0u);
}

TEST_F(CombineGenTest, Gen24RescalesIntoTheRange)
{
    list(1, {3, -1, 5, 2, 0, 1, 4, 1}, 8);
    // The source spans -1 to 5 and the target 10 to 20, so a 3 becomes 4 * 10 / 6 + 10 = 16.67.
    // Size 9 means 8 points, matching the source, with a guard point that repeats the last one.
    ASSERT_EQ(f({2, 0, 9, -24, 1, 10, 20}), 0);
    std::vector<double> v = values(2);
    const std::vector<double> src = {3, -1, 5, 2, 0, 1, 4, 1};
    for (int i = 0; i < 8; i++)
        EXPECT_NEAR(v[i], (src[i] + 1) * (10.0 / 6) + 10, 1e-5);
    EXPECT_EQ(v[8], v[7]);
    // Normalised afterwards with a positive GEN number.
    ASSERT_EQ(f({3, 0, 8, 24, 1, 10, 20}), 0);
    EXPECT_NEAR(values(3)[2], 1, 1e-6);
    EXPECT_NEAR(values(3)[1], 0.5, 1e-6);
    // A constant source lands on the new minimum.
    list(4, {2, 2, 2, 2}, 4);
    ASSERT_EQ(f({5, 0, 4, -24, 4, -1, 1}), 0);
    EXPECT_EQ(values(5), (std::vector<double>{-1, -1, -1, -1, -1}));

    expect_failure({6, 0, 16, -24, 1, 0, 1}, "table size must be the same of source table");
    expect_failure({6, 0, 8, -24, 99, 0, 1}, "unknown srctable number");
    expect_failure({6, 0, 8, -24, 1, 0}, "insufficient arguments");
}

TEST_F(CombineGenTest, Gen52InterleavesChannels)
{
    list(1, {10, 11, 12, 13, 14, 15, 16, 17}, 8);
    list(2, {20, 21, 22, 23, 24, 25, 26, 27}, 8);
    // After the channel count come triples of source, start and step. Source 1 is read from point
    // 2 and runs out after point 7, so frames 6 and 7 are silent. A step of 0 holds source 2 at
    // its point 5, which is 25.
    ASSERT_EQ(f({3, 0, 16, -52, 2, 1, 2, 1, 2, 5, 0}), 0);
    std::vector<double> v = values(3);
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(v[2 * k], k + 2 < 8 ? 12 + k : 0) << k;
        EXPECT_EQ(v[2 * k + 1], 25) << k;
    }
    // The table is still marked as mono: the interleaving shows in the data and not in the header.
    EXPECT_EQ(table(3)->nchnls, 1);
    // Negative positions read as silence too.
    ASSERT_EQ(f({4, 0, 8, -52, 1, 1, -3, 1}), 0);
    EXPECT_EQ(values(4), (std::vector<double>{0, 0, 0, 10, 11, 12, 13, 14, 0}));

    expect_failure({5, 0, 16, -52, 1, 1, 0}, "insufficient gen arguments");
    expect_failure({5, 0, 16, -52, 2, 1, 0, 1}, "number of channels inconsistent with number of args");
    expect_failure({5, 0, 16, -52, -2, 1, 0, 1}, "number of channels inconsistent with number of args");
    // Checked without expect_failure, since what matters here is that the failed lookup raises
    // exactly one init error.
    initErrors.clear();
    messages.clear();
    EXPECT_EQ(f({5, 0, 16, -52, 1, 77, 0, 1}), -1);
    EXPECT_EQ(initErrors.size(), 1u);
    EXPECT_EQ(table(5), nullptr);
}

TEST_F(CombineGenTest, Gen53LinearPhaseIsAnImpulseForAFlatResponse)
{
    ASSERT_EQ(f({1, 0, 256, -7, 1, 256, 1}), 0);
    // A flat magnitude with linear phase is a pure delay of half the length, so the one non-zero
    // point is 512 / 2 = 256.
    ASSERT_EQ(f({2, 0, 512, -53, 1}), 0);
    std::vector<double> v = values(2);
    for (int i = 0; i <= 512; i++)
        EXPECT_NEAR(v[i], i == 256 ? 1.0 : 0.0, 1e-4) << i;

    // A window multiplies the impulse response point by point.
    ASSERT_EQ(f({3, 0, 64, -20, 2}), 0);
    ASSERT_EQ(f({4, 0, 32, -7, 1, 32, 0}), 0);  // falling straight line
    // Both statements name window table 3. Table 6, made with mode 4, serves as the unwindowed
    // response, and table 5, made with mode 0, must equal it times the window.
    ASSERT_EQ(f({5, 0, 64, -53, 4, 0, 3}), 0);
    ASSERT_EQ(f({6, 0, 64, -53, 4, 4, 3}), 0);
    std::vector<double> plain = values(6), windowed = values(5);
    const MYFLT *w = table(3)->data;
    for (int i = 0; i <= 64; i++)
        EXPECT_NEAR(windowed[i], plain[i] * w[i], 1e-5) << i;
}

TEST_F(CombineGenTest, Gen53MinimumPhaseKeepsTheMagnitudeAndMovesEnergyForward)
{
    const int L = 64;
    // A falling response; its logarithm stays finite.
    ASSERT_EQ(f({1, 0, L / 2 + 1, -7, 1, L / 2, 0.1}), 0);
    ASSERT_EQ(f({2, 0, L, -53, 1, 0}), 0);
    ASSERT_EQ(f({3, 0, L, -53, 1, 1}), 0);
    std::vector<double> lin = values(2), mp = values(3);
    // Measures one bin by a direct transform over the L points, leaving out the guard point and
    // the engine's packed layout.
    auto magnitude = [&](const std::vector<double> &h, int k) {
        double re = 0, im = 0;
        for (int j = 0; j < L; j++) {
            re += h[j] * std::cos(kTwoPi * k * j / L);
            im -= h[j] * std::sin(kTwoPi * k * j / L);
        }
        return std::sqrt(re * re + im * im);
    };
    for (int k : {0, 2, 5, 20, 28})
        EXPECT_NEAR(magnitude(mp, k), magnitude(lin, k), 0.05) << k;
    // The linear-phase response is centred on point 32 and has little energy in its first 16
    // points, whereas the minimum-phase one must have most of its energy there.
    double early = 0, late = 0, linEarly = 0;
    for (int j = 0; j < L; j++) {
        (j < L / 4 ? early : late) += mp[j] * mp[j];
        if (j < L / 4)
            linEarly += lin[j] * lin[j];
    }
    EXPECT_GT(early, 4 * late);
    EXPECT_GT(early, 4 * linEarly);
}

TEST_F(CombineGenTest, Gen53RefusesBadStatements)
{
    // In mode 0 the source needs half the new length: table 1 with 512 points suits 1024, table 3
    // does not. Mode 2 refuses table 1. Table 2, with 100 points, is the window of unsuitable
    // length.
    ASSERT_EQ(f({1, 0, 512, -7, 1, 512, 1}), 0);
    ASSERT_EQ(f({2, 0, -100, -7, 1, 100, 1}), 0);
    ASSERT_EQ(f({3, 0, 1024, -7, 1, 1024, 1}), 0);
    struct Case {
        std::vector<double> p;
        const char *message;
    };
    const std::vector<Case> cases = {
        {{9, 0, 1024, -53, 1, 0, 0, 0}, "GEN53: invalid number of gen arguments"},
        {{9, 0, 4, -53, 1}, "GEN53: invalid table length"},
        {{9, 0, -1000, -53, 1}, "GEN53: invalid table length"},
        {{9, 0, 1024, -53, 50}, "GEN53: invalid source table number"},
        {{9, 0, 1024, -53, 1, 16}, "GEN53: mode must be in the range 0 to 15"},
        {{9, 0, 1024, -53, 1, -1}, "GEN53: mode must be in the range 0 to 15"},
        {{9, 0, 1024, -53, 1, 2}, "GEN53: invalid source table length"},
        {{9, 0, 1024, -53, 3, 0}, "GEN53: invalid source table length"},
        {{9, 0, 1024, -53, 1, 0, 2}, "GEN53: invalid window table"},
        {{9, 0, 1024, -53, 1, 0, 60}, "GEN53: invalid window table"},
    };
    for (const Case &c : cases)
        expect_failure(c.p, c.message);
    // This statement would otherwise be valid, so the failure comes from the missing service
    // alone.
    q->quarelRealFFTMult = nullptr;
    expect_failure({9, 0, 1024, -53, 1}, "GEN53: FFT services not available");
}

TEST_F(CombineGenTest, Gen04RefusesBadStatements)
{
    ASSERT_EQ(f({1, 0, 256, 10, 1}), 0);
    expect_failure({5, 0, 512, 4, 1, 0}, "table size too large");
    // The symmetric mode has only half the source on each side, 128 points here, so a size of 256
    // that mode 0 could take is too large.
    expect_failure({5, 0, 256, 4, 1, 1}, "table size too large");
    expect_failure({5, 0, 128, 4, 3, 0}, "unknown srctable number");
    expect_failure({5, 0, 128, 4, 1}, "insufficient arguments");
}

// Every GEN of these families, fed NaN, huge, negative and missing values,
// answers 0 or -1 and writes nothing outside its table (checked by the
// sanitiser builds).
TEST_F(CombineGenTest, HostileStatementsStayInsideTheTable)
{
    ASSERT_EQ(f({1, 0, 16, 10, 1}), 0);
    // Tables 1 and 2 exist so that the values 1 and 2 in the list can name real sources and get a
    // GEN past its lookup.
    ASSERT_EQ(f({2, 0, -10, -2, 1, 2, 3}), 0);
    const double nan = std::nan(""), huge = 1e30;
    const std::vector<double> nasty = {nan, huge, -huge, -5, 0, 1, 2, 1e9, -1e9, 0.5};
    const int gens[] = {3, 4, 12, 13, 14, 15, 18, 20, 21, 24, 40, 41, 42, 51, 52, 53};
    // A fixed seed makes the random GENs draw the same numbers in each run, so a failure can be
    // repeated.
    quarelSeedRandMT(&q->randMTState, nullptr, 5489);
    for (int g : gens) {
        for (size_t a = 0; a < nasty.size(); a++) {
            for (int size : {16, 17, -10, -1}) {
                for (int fields = 1; fields <= 9; fields++) {
                    std::vector<double> p = {10, 0, static_cast<double>(size), static_cast<double>(-g)};
                    // Steps of 3 through 10 values do not repeat within 9 fields. From a = 0 the
                    // order is NaN, -5, 2, 0.5, -1e30, 1, -1e9, 1e30, 0.
                    for (int k = 0; k < fields; k++)
                        p.push_back(nasty[(a + static_cast<size_t>(k) * 3) % nasty.size()]);
                    int r = f(p);
                    ASSERT_TRUE(r == 0 || r == -1) << "GEN" << g;
                }
            }
        }
    }
}

}  // namespace
