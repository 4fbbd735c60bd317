// Polynomial, Chebyshev, Bessel and window GENs: points against values
// computed here, the p-field errors, and the pair of tables GEN15 makes.
#include "tables/tests/table_fixture.h"

#include <functional>

namespace {

constexpr double kPi = 3.141592653589793;

// Compares GEN tables with formulas worked out in double precision in the tests, so the expected
// values do not come from the code being tested.
class PolyGenTest : public TableEngine {
protected:
    std::vector<double> values(int n)
    {
        FunctionTable *t = table(n);
        EXPECT_NE(t, nullptr) << messages;
        if (!t)
            return {};
        return std::vector<double>(t->data, t->data + t->flen + 1);
    }
    // Walks the table including its guard point, so want is also called with i equal to the
    // length. The ASSERT stops this helper at the first bad point, not the test that called it.
    void expect_all(int n, const std::function<double(int)> &want, double tolerance)
    {
        std::vector<double> v = values(n);
        for (size_t i = 0; i < v.size(); i++)
            ASSERT_NEAR(v[i], want(static_cast<int>(i)), tolerance) << "table " << n << " point " << i;
    }
};

// Chebyshev polynomials by their recurrences.
double cheb_t(int k, double x)
{
    double a = 1, b = x;
    if (k == 0)
        return a;
    // At the top of the loop a and b hold the polynomials of order i - 1 and i. For k = 2 and x =
    // 0.5 the one pass gives 2 * 0.5 * 0.5 - 1 = -0.5, which is 2x^2 - 1.
    for (int i = 1; i < k; i++) {
        double c = 2 * x * b - a;
        a = b;
        b = c;
    }
    return b;
}
double cheb_u(int k, double x)
{
    // The second kind follows the same recurrence and differs only in its start, 2x instead of x.
    double a = 1, b = 2 * x;
    if (k == 0)
        return a;
    for (int i = 1; i < k; i++) {
        double c = 2 * x * b - a;
        a = b;
        b = c;
    }
    return b;
}

TEST_F(PolyGenTest, Gen03EvaluatesOnWholeMultiplesOfTheStep)
{
    ASSERT_EQ(f({1, 0, 1025, -3, 0, 1, 0, 1}), 0);
    expect_all(1, [](int i) { return i / 1024.0; }, 1e-6);

    ASSERT_EQ(f({2, 0, 17, -3, -1, 1, 1, -2, 3}), 0);
    // The interval -1 to 1 is split into 16 steps of 0.125, and the coefficients come in rising
    // powers: 1, -2 and 3 belong to 1, x and x squared.
    expect_all(2, [](int i) {
        double x = -1 + i * 0.125;
        return 1 - 2 * x + 3 * x * x;
    }, 1e-5);

    // 0.3 lies 4.8 steps from 0: the grid starts at step 4, 0.25.
    ASSERT_EQ(f({3, 0, 17, -3, 0.3, 1.3, 0, 1}), 0);
    // The width stays at 16 steps of 0.0625, so the last point is 20 * 0.0625 = 1.25 and not the
    // 1.3 asked for.
    expect_all(3, [](int i) { return (4 + i) * 0.0625; }, 1e-6);
}

TEST_F(PolyGenTest, ChebyshevExpansionsMatchTheirPolynomials)
{
    const std::vector<double> h = {0.5, 1, 0, 0.3, -0.2, 0.7, 0.1};
    for (double xamp : {1.0, 2.0}) {
        std::vector<double> p13 = {1, 0, 65, -13, 1, xamp};
        std::vector<double> p14 = {2, 0, 65, -14, 1, xamp};
        p13.insert(p13.end(), h.begin(), h.end());
        p14.insert(p14.end(), h.begin(), h.end());
        ASSERT_EQ(f(p13), 0) << messages;
        ASSERT_EQ(f(p14), 0) << messages;
        // The first kind takes half the strength of partial 0, as
        // Chebyshev series do.
        auto sum = [&](int i, double (*poly)(int, double), double h0) {
            // xamp divides the argument: with 2 the table covers only -0.5 to 0.5 of the
            // polynomials.
            double x = (-1 + i / 32.0) / xamp;
            double s = h0 * h[0];
            for (size_t k = 1; k < h.size(); k++)
                s += h[k] * poly(static_cast<int>(k), x);
            return s;
        };
        expect_all(1, [&](int i) { return sum(i, cheb_t, 0.5); }, 2e-4);
        expect_all(2, [&](int i) { return sum(i, cheb_u, 1); }, 5e-4);
    }
    // The cases everyone checks by hand.
    ASSERT_EQ(f({3, 0, 17, -13, 1, 1, 0, 0, 1}), 0);
    expect_all(3, [](int i) { double x = -1 + i / 8.0; return 2 * x * x - 1; }, 1e-5);
    ASSERT_EQ(f({4, 0, 17, -14, 1, 1, 0, 0, 1}), 0);
    expect_all(4, [](int i) { double x = -1 + i / 8.0; return 4 * x * x - 1; }, 1e-5);
}

TEST_F(PolyGenTest, Gen15MakesTheCosineAndSineTables)
{
    // Table 6 is made first, with 16 points, so that GEN15 for table 5 has to replace it with its
    // second half.
    ASSERT_EQ(f({6, 0, 16, 10, 1}), 0);
    const double h[] = {0.2, 1, 0.5}, phase[] = {0, 30, 90};
    ASSERT_EQ(f({5, 0, 65, -15, 1, 1, h[0], phase[0], h[1], phase[1], h[2], phase[2]}), 0)
        << messages;
    EXPECT_TRUE(said("replacing previous ftable 6"));
    auto x = [](int i) { return -1 + i / 32.0; };
    auto rad = [](double deg) { return deg * kPi / 180; };
    // The phase splits a partial between the tables. Partial 1 at 30 degrees gives 0.866 of its
    // strength to the cosine table and 0.5 to the sine table; partial 2 at 90 degrees goes wholly
    // to the sine table.
    expect_all(5, [&](int i) {
        double s = 0.5 * h[0];
        for (int k = 1; k < 3; k++)
            s += h[k] * std::cos(rad(phase[k])) * cheb_t(k, x(i));
        return s;
    }, 2e-4);
    expect_all(6, [&](int i) {
        double s = 0;
        // The order is one lower because sin(k a) is sin(a) times the second-kind polynomial of
        // order k - 1 in cos(a). Partial 0 has no sine part, so the sum starts at 1.
        for (int k = 1; k < 3; k++)
            s += h[k] * std::sin(rad(phase[k])) * cheb_u(k - 1, x(i));
        return s;
    }, 2e-4);
    EXPECT_EQ(table(6)->fno, 6);
    EXPECT_EQ(table(6)->flen, 64);
}

TEST_F(PolyGenTest, Gen12IsTheLogOfTheBesselPolynomial)
{
    ASSERT_EQ(f({1, 0, 257, -12, 3}), 0);
    // Within its range the polynomial is I0 to about 1e-7.
    expect_all(1, [](int i) { return std::log(std::cyl_bessel_i(0.0, 3.0 * i / 256)); }, 2e-6);

    // Beyond 3.75 the same polynomial goes on.
    ASSERT_EQ(f({2, 0, 257, -12, 20}), 0);
    // The expected value is the polynomial itself and not the Bessel function, because the
    // approximation holds only up to 3.75 and the two part beyond it. Point 256 is the end of the
    // range, x = 20.
    double t = std::pow(20 / 3.75, 2);
    double poly = 1 + 3.5156229 * t + 3.0899424 * t * t + 1.2067492 * std::pow(t, 3) +
                  0.2659732 * std::pow(t, 4) + 0.0360768 * std::pow(t, 5) + 0.0045813 * std::pow(t, 6);
    EXPECT_NEAR(values(2)[256], std::log(poly), 1e-4);
}

TEST_F(PolyGenTest, Gen20Windows)
{
    // The tables are made with L + 1 points, so index L is the far edge of the window and not a
    // wrapped copy of the start.
    const int L = 64;
    struct Case {
        int type;
        std::vector<double> extra;
        std::function<double(int)> want;
    };
    auto cosines = [](double a, double b, double c, double d) {
        // Captured by value, since the returned function outlives the parameters.
        return [=](int i) {
            double th = 2 * kPi * i / L;
            return a - b * std::cos(th) + c * std::cos(2 * th) - d * std::cos(3 * th);
        };
    };
    const std::vector<Case> cases = {
        {1, {}, cosines(0.54, 0.46, 0, 0)},
        {2, {}, cosines(0.5, 0.5, 0, 0)},
        {4, {}, cosines(0.42, 0.5, 0.08, 0)},
        {5, {}, cosines(0.35878, 0.48829, 0.14128, 0.01168)},
        {3, {}, [](int i) { return i == L ? 0.0 : i < L / 2 ? i * 2.0 / L : 2 - i * 2.0 / L; }},
        {6, {1, 2}, [](int i) {
             // x runs from -6 to 0 and on to 6. The second extra argument, 2, is the width, so the
             // exponent is x^2 / (2 * 2^2).
             double x = i < L / 2 ? -6 + i * 12.0 / L : (i - L / 2) * 12.0 / L;
             return std::exp(-x * x / 8);
         }},
        {7, {1, 3}, [](int i) {
             double u = i - L / 2.0;
             // At the edges the root is exactly 0, which leaves 1 / I0(3), about 0.2, so this
             // window does not fall to zero.
             double arg = (i == 0 || i == L) ? 0 : 3 * std::sqrt(1 - u * u * 4 / (L * L));
             return std::cyl_bessel_i(0.0, arg) / std::cyl_bessel_i(0.0, 3.0);
         }},
        {8, {}, [](int) { return 1.0; }},
        {9, {}, [](int i) {
             // sin(x) / x is 0 / 0 in the middle, so its limit is used.
             if (i == L / 2)
                 return 1.0;
             double x = i < L / 2 ? -kPi + i * 2 * kPi / L : (i - L / 2) * 2 * kPi / L;
             return std::sin(x) / x;
         }},
    };
    int n = 1;
    for (const Case &c : cases) {
        std::vector<double> p = {static_cast<double>(n), 0, L + 1, -20, static_cast<double>(c.type)};
        p.insert(p.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(f(p), 0) << "type " << c.type << messages;
        expect_all(n, c.want, 1e-5);
        n++;
    }
    // Kaiser with beta 0 is a rectangle; a negative GEN number takes p6 as
    // the peak, except for the rectangle.
    ASSERT_EQ(f({50, 0, 64, -20, 7, 1, 0}), 0);
    expect_all(50, [](int) { return 1.0; }, 1e-6);
    ASSERT_EQ(f({51, 0, 64, -20, 2, 0.5}), 0);
    // The middle of this window is its peak of 1, scaled by p6 to 0.5.
    EXPECT_NEAR(values(51)[32], 0.5, 1e-6);
    ASSERT_EQ(f({52, 0, 64, -20, 9, 0.5}), 0);
    EXPECT_EQ(values(52)[32], 0.5);
    ASSERT_EQ(f({53, 0, 64, -20, 8, 0.5}), 0);
    EXPECT_EQ(values(53)[10], 1.0);
    // A positive GEN number normalises whatever p6 says.
    ASSERT_EQ(f({54, 0, 64, 20, 2, 0.5}), 0);
    EXPECT_NEAR(values(54)[32], 1.0, 1e-6);
}

TEST_F(PolyGenTest, BadStatementsNameTheirFault)
{
    // Comparisons such as less than are false for NaN, so a range check has to be written to
    // refuse it and not merely to catch values that are too small.
    const double nan = std::nan("");
    struct Case {
        std::vector<double> p;
        const char *message;
    };
    const std::vector<Case> cases = {
        {{7, 0, 16, 3, 0, 1}, "no coefs present"},
        {{7, 0, 16, 3, 1, 1, 2}, "illegal x interval"},
        {{7, 0, 16, 3, nan, 1, 2}, "illegal x interval"},
        {{7, 0, 16, 13, 1, 1}, "insufficient arguments"},
        {{7, 0, 16, 13, 0, 1, 1}, "illegal xint value"},
        {{7, 0, 16, 14, nan, 1, 1}, "illegal xint value"},
        {{7, 0, 16, 13, 1, -1, 1}, "illegal xamp value"},
        {{7, 0, 16, 15, 1, 1, 1}, "uneven number of args"},
        {{7, 0, 16, 15, 1, 1}, "insufficient arguments"},
        {{7, 0, 16, 20, 0}, "No such window!"},
        {{7, 0, 16, 20, 10}, "No such window!"},
        {{7, 0, 16, 20, nan}, "No such window!"},
    };
    for (const Case &c : cases) {
        messages.clear();
        EXPECT_EQ(f(c.p), -1) << c.message;
        EXPECT_TRUE(said(std::string("ftable 7: ") + c.message)) << messages;
        EXPECT_EQ(table(7), nullptr) << c.message;
    }
    // GEN15 whose sine half has no partial fails on the second table and
    // leaves it in the store.
    messages.clear();
    // The only pair is partial 0, enough for the cosine table but leaving no coefficient for the
    // sine table, number 9.
    EXPECT_EQ(f({8, 0, 16, 15, 1, 1, 1, 0}), -1);
    EXPECT_TRUE(said("ftable 9: insufficient arguments")) << messages;
    EXPECT_EQ(table(8), nullptr);
    EXPECT_NE(table(9), nullptr);
}

TEST_F(PolyGenTest, LongCoefficientListsReachTheOverflowArray)
{
    // x^1999: only its last coefficient lies past the event block.
    std::vector<double> c = {2, 0, 17, -3, 0, 1};
    // Six fixed fields come before the 2000 coefficients, so the last one belongs to the power
    // 1999.
    c.resize(6 + 2000, 0.0);
    c.back() = 1;
    ASSERT_EQ(f(c), 0) << messages;
    // At the point before the end x is 15/16, and its 1999th power is far below the tolerance.
    // Only x = 1 gives 1, and it would be 0 if the last coefficient were lost.
    expect_all(2, [](int i) { return i == 16 ? 1.0 : 0.0; }, 1e-6);

    // The expansions say so when they read that far.
    std::vector<double> h = {3, 0, 17, -14, 1, 1};
    h.resize(6 + 2000, 0.0);
    ASSERT_EQ(f(h), 0) << messages;
    EXPECT_TRUE(said("WARNING: using extended arguments\n"));
}

}  // namespace
