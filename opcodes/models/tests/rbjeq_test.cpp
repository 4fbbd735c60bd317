// The cookbook equaliser against its design formulas and difference
// equations, and as its frequency sweeps up to the top of the band.
#include "opcodes/filters/tests/sweep_fixture.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using bandedge::Case;

// Compares the engine's rbjeq opcode with a reference computed here, then looks at its behaviour
// over frequency sweeps. Setting carries one set of controls into formulas, which designs the
// coefficients in double precision and runs the difference equation in single precision; the first
// test feeds the same noise to the opcode and compares sample by sample. The two sweep tests have
// no reference signal: sweep_case packs the controls and the shared sweep helpers judge level and
// spectral centroid.
struct Setting {
    MYFLT mode, freq, level, Q, S;
};

// The type's coefficients from its formulas, rounded to float as stored,
// and its difference equation in single precision, from rest.
std::vector<MYFLT> formulas(const Setting &s, double sr, const std::vector<MYFLT> &x)
{
    // The product with 2 pi is taken in single precision and only then widened, so w carries the
    // float rounding on purpose of matching, not the exact angle.
    const double w = static_cast<double>(s.freq * 6.2831855f) / static_cast<float>(sr);
    // The sine is recovered from the cosine as a root, so it is never negative; that equals sin(w)
    // only while w lies in 0 .. pi, that is up to half of sr.
    const double c = std::cos(w), sn = std::sqrt(1 - c * c), Q = s.Q, L = s.level;
    // The shift binds before the mask, so the lowest bit of the mode is dropped: mode 8 gives type
    // 4 and mode 12 gives type 6.
    const int type = static_cast<int>(s.mode) >> 1 & 7;
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    if (type <= 1) {
        const double alpha = sn * 0.5 / Q, n = 1 / (1 + alpha);
        // b1 and b2 stay zero here because the loop below derives them from b0. At 0 Hz the
        // low-pass gain is 4 * b0 / (1 + a1 + a2) = 2(1 - c) / (2 - 2c) = 1.
        b0 = 0.5 * (type == 0 ? 1 - c : 1 + c) * n, a1 = -2 * c * n, a2 = (1 - alpha) * n;
    } else if (type <= 3) {
        // The tangent runs to infinity when w reaches pi * Q, which for Q below 1 happens before
        // Nyquist; HeldBandKeepsItsResponse computes its limit from this same argument.
        const double alpha = std::tan(w * 0.5 / Q), n = 1 / (1 + alpha);
        b0 = type == 2 ? alpha * n : n, a1 = -2 * c * n, a2 = (1 - alpha) * n;
    } else if (type == 4) {
        // A is the root of the level, so alpha * A over alpha / A gives the level itself at the
        // centre: level 4 has A = 2 and a gain of 2 * 2 = 4, level 0.25 has A = 0.5 and a cut to
        // 0.25.
        const double A = std::sqrt(L), alpha = std::tan(w * 0.5 / Q), d = alpha / A, n = 1 / (1 + d);
        const double t = alpha * A * n;
        b0 = n + t, b2 = n - t, a1 = -2 * c * n, a2 = (1 - d) * n;
    } else {
        // The shelves use S and ignore Q. With level 4 and S 0.5 the root is sqrt(10 - 4 + 4 - 1)
        // = 3, so beta is 3 * sn; sign turns the low shelf's formulas into the high shelf's.
        const double A = std::sqrt(L), beta = sn * std::sqrt((L + 1) / s.S - L + 2 * A - 1);
        const double p = A + 1, m = A - 1, sign = type == 5 ? 1 : -1;
        const double n = 1 / (p + sign * m * c + beta);
        a1 = -2 * sign * (m + sign * p * c) * n, a2 = (p + sign * m * c - beta) * n;
        b0 = A * (p - sign * m * c + beta) * n, b1 = 2 * sign * A * (m - sign * p * c) * n;
        b2 = A * (p - sign * m * c - beta) * n;
    }
    // Rounding happens once, after the whole design; rounding intermediate values would give
    // slightly different coefficients, and the recursion would carry the difference on.
    const MYFLT B0 = static_cast<MYFLT>(b0), B1 = static_cast<MYFLT>(b1), B2 = static_cast<MYFLT>(b2);
    const MYFLT A1 = static_cast<MYFLT>(a1), A2 = static_cast<MYFLT>(a2);
    std::vector<MYFLT> y;
    MYFLT x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (MYFLT v : x) {
        MYFLT o;
        switch (type) {
        case 0: o = B0 * (v + x1 + x1 + x2) - A1 * y1 - A2 * y2; break;
        case 1: o = B0 * (v - x1 - x1 + x2) - A1 * y1 - A2 * y2; break;
        case 2: o = B0 * (v - x2) - A1 * y1 - A2 * y2; break;
        // The middle feed-forward coefficient equals a1 for this type and the next, so one product
        // with y1 - x1 serves both sides.
        case 3: o = B0 * (v + x2) - A1 * (y1 - x1) - A2 * y2; break;
        case 4: o = B0 * v + B2 * x2 - A1 * (y1 - x1) - A2 * y2; break;
        default: o = B0 * v + B1 * x1 + B2 * x2 - A1 * y1 - A2 * y2; break;
        }
        // The older values must move first: assigning x1 or y1 before x2 or y2 would lose the
        // sample from two steps back.
        x2 = x1, x1 = v, y2 = y1, y1 = o;
        y.push_back(o);
    }
    return y;
}

TEST(Rbjeq, EveryTypeFollowsItsFormulas)
{
    // Together the modes reach types 0 to 6, and mode 8 appears with a level above 1 and one below
    // it, so both boost and cut are covered.
    const Setting cases[] = {
        {0, 2000, 1, 0.707f, 1}, {0, 15000, 1, 10, 1},   {2, 3000, 1, 2, 1},     {4, 1000, 1, 0.5f, 1},
        {4, 9000, 1, 3, 1},      {6, 5000, 1, 1, 1},     {8, 4000, 4, 2, 1},     {8, 7000, 0.25f, 0.7f, 1},
        {10, 800, 0.25f, 1, 1},  {12, 6000, 4, 1, 0.5f},
    };
    constexpr double sr = 44100;
    for (const Setting &s : cases) {
        std::vector<MYFLT> x(2048);
        for (size_t i = 0; i < x.size(); i++)
            x[i] = static_cast<MYFLT>(0.5 * sigtest::noise(static_cast<int>(i)));
        const std::vector<MYFLT> want = formulas(s, sr, x);
        sigtest::Engine e(sr, 32);
        // The opcode takes the mode last, unlike Setting, where it comes first.
        filtertest::Op op(e, "rbjeq", 1,
                          {sigtest::sig(32), sigtest::k(s.freq), sigtest::k(s.level), sigtest::k(s.Q),
                           sigtest::k(s.S), sigtest::k(s.mode)});
        ASSERT_EQ(0, op.init());
        const std::vector<MYFLT> got = op.run(static_cast<int>(x.size()), [&](int n) { return x[static_cast<size_t>(n)]; });
        // The tolerance scales with the loudest expected sample, so a resonant setting is not held
        // to a tighter relative error than a quiet one.
        const double scale = sigtest::peak(want);
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_NEAR(want[i], got[i], 1e-5 * scale) << "mode " << s.mode << ", " << s.freq << " Hz, sample " << i;
    }
}

Case sweep_case(const std::string &label, MYFLT mode, MYFLT level, MYFLT Q, MYFLT S = 1)
{
    // The frequency slot comes first and is left at 0; Q lands at index 2, where
    // HeldBandKeepsItsResponse reads it back.
    return {label, "rbjeq", {0, level, Q, S, mode}, 1};
}

// Low- and high-passes, band-passes, boosts and shelves keep the level and
// brightness of a plain filter as the frequency rises, also where a band
// wider than Nyquist holds the frequency (below Q 1).
TEST(Rbjeq, SweepsKeepTheirLevelAndBrightness)
{
    const Case cases[] = {
        sweep_case("low-pass Q 0.5", 0, 1, 0.5f),   sweep_case("low-pass Q 10", 0, 1, 10),
        sweep_case("high-pass Q 2", 2, 1, 2),       sweep_case("band-pass Q 0.3", 4, 1, 0.3f),
        sweep_case("band-pass Q 0.707", 4, 1, 0.707f), sweep_case("band-pass Q 5", 4, 1, 5),
        sweep_case("boost Q 0.5", 8, 4, 0.5f),      sweep_case("boost Q 5", 8, 4, 5),
        sweep_case("low shelf", 10, 4, 1, 1),       sweep_case("high shelf", 12, 4, 1, 0.5f),
    };
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (const Case &c : cases)
            EXPECT_EQ("", sweep::failures(c, sr)) << c.label;
}

// A band-reject or cut whose band passes Nyquist keeps the response of the
// last frequency it could take: level and brightness stay as they were.
TEST(Rbjeq, HeldBandKeepsItsResponse)
{
    const Case cases[] = {
        sweep_case("band-reject Q 0.5", 6, 1, 0.5f), sweep_case("band-reject Q 0.3", 6, 1, 0.3f),
        sweep_case("cut Q 0.3", 8, 0.25f, 0.3f),    sweep_case("cut Q 0.8", 8, 0.25f, 0.8f),
    };
    for (double sr : {22050.0, 96000.0})
        for (const Case &c : cases) {
            // top is the frequency at which the tangent's argument w / (2Q) equals atan(1000), so
            // alpha is 1000 there. For Q 0.3 at sr 22050 that is 0.3 * 0.49968 * 22050, about 3305
            // Hz.
            const double Q = c.controls[2], top = Q * std::atan(1000.0) / std::numbers::pi * sr;
            const std::vector<sweep::Point> v = sweep::run(c, sr, 0, 24);
            const sweep::Point *held = nullptr;
            for (const sweep::Point &p : v) {
                if (p.hz < top)
                    continue;
                // The first point at or past the limit becomes the reference for the later ones;
                // the pointer stays valid because v is not changed during the loop.
                if (!held)
                    held = &p;
                EXPECT_NEAR(held->rms, p.rms, 0.01 * held->rms) << c.label << " at " << p.hz << ", sr " << sr;
                EXPECT_NEAR(held->centroid, p.centroid, 0.01 * held->centroid) << c.label << " at " << p.hz << ", sr " << sr;
            }
            // Without this check a sweep that never reached the limit would pass with nothing
            // compared.
            EXPECT_TRUE(held) << c.label;
        }
}

}  // namespace
