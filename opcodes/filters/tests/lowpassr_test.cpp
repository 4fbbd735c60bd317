// The resonant low-pass section and its cascades against their formulas,
// where the cut-off value is held, and as the cut-off value sweeps up to
// the top of the band. The cut-off value is no frequency: k = 1000/c is the
// coefficient of the section's second difference, so its natural frequency
// is sqrt(c/1000) radians per sample, where its resonance peak also lies
// at ordinary settings. Sweeps map a frequency f to c = 1000 (2 pi f/sr)^2.
#include "opcodes/filters/tests/sweep_fixture.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace filtertest;
using bandedge::Case;

constexpr int kKsmps = 32;

// A cascade setting: lowres is one section, lowresx n sections, vlowres n
// sections spread upward from the base.
struct Setting {
    const char *name;
    MYFLT c, r;
    int n = 1;
    MYFLT spread = 0;

    std::vector<MYFLT> controls() const
    {
        if (std::string(name) == "lowres")
            return {c, r, 0};
        if (std::string(name) == "lowresx")
            return {c, r, static_cast<MYFLT>(n), 0};
        return {c, r, static_cast<MYFLT>(n), spread};
    }
    std::string label() const
    {
        return std::string(name) + (c > 0 ? " c " + std::to_string(c) : "") + " r " + std::to_string(r) + " n " +
               std::to_string(n) + " spread " + std::to_string(spread);
    }
    // Section j's cut-off value as vlowres computes it (lowresx: all alike).
    MYFLT cutoff(int j) const
    {
        const MYFLT s = spread / static_cast<MYFLT>(n);
        return (static_cast<MYFLT>(j) * s + 1.0f) * c;
    }
    // The cascade's gain at Nyquist, 1 / (2b + 1 + 4k) per section;
    // infinite when a section is not stable.
    double nyquist_gain() const
    {
        double g = 1;
        for (int j = 0; j < n; j++) {
            const double cj = cutoff(j), b = 10 / (std::sqrt(cj) * r) - 1, kk = 1000 / cj;
            const double loss = 2 * b + 1 + 4 * kk;
            if (!(loss > 0))
                return INFINITY;
            g /= loss;
        }
        return g;
    }
};

// The sections of the formulas in series, in single precision and from
// rest, one step per sample: y = (coef1 y1 - k y2 + x) coef2.
std::vector<MYFLT> formula_cascade(const Setting &s, std::vector<MYFLT> x)
{
    for (int j = 0; j < s.n; j++) {
        const MYFLT c = s.cutoff(j);
        const MYFLT b = 10.0f / (static_cast<MYFLT>(std::sqrt(static_cast<double>(c))) * s.r) - 1.0f;
        const MYFLT kk = 1000.0f / c, c1 = 2.0f * kk + b, c2 = 1.0f / (b + 1.0f + kk);
        MYFLT y1 = 0, y2 = 0;
        for (MYFLT &v : x) {
            const MYFLT y = (c1 * y1 - kk * y2 + v) * c2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    return x;
}

std::vector<MYFLT> render(const Setting &s, const std::vector<MYFLT> &x, double sr = 44100)
{
    sigtest::Engine e(sr, kKsmps);
    std::vector<sigtest::Arg> args = {sigtest::sig(kKsmps)};
    for (MYFLT v : s.controls())
        args.push_back(sigtest::k(v));
    Op op(e, s.name, 1, args);
    EXPECT_EQ(0, op.init()) << s.label();
    return op.run(static_cast<int>(x.size()), [&](int n) { return x[static_cast<size_t>(n)]; });
}

// The largest gain of an impulse response, from its zero-padded spectrum.
double peak_gain(const std::vector<MYFLT> &h)
{
    std::vector<std::complex<double>> a(1 << 16);
    std::copy(h.begin(), h.end(), a.begin());
    ffttest::fft(a);
    double peak = 0;
    for (const std::complex<double> &v : a)
        peak = std::max(peak, std::abs(v));
    return peak;
}

// Every section stable and the cascade's gain at Nyquist below 50 (below 2
// for a lone section): the output is the formulas' cascade. The first case
// has its third section within a tenth of its edge, at 4.96 by itself.
TEST(LowpassCascades, FollowTheirFormulasBelowTheHold)
{
    const Setting cases[] = {
        {"vlowres", 2800, 2.9f, 3, 0.47f}, {"vlowres", 1500, 8, 6, 1.2f}, {"vlowres", 40, 5, 4, 0.5f},
        {"vlowres", 3300, 0.6f, 2, -0.3f}, {"lowresx", 3300, 2.9f, 3},     {"lowresx", 2000, 1, 8},
        {"lowresx", 3400, 1, 1},
    };
    for (const Setting &s : cases) {
        ASSERT_LT(s.nyquist_gain(), s.n > 1 ? 50 : 2) << s.label();
        std::vector<MYFLT> x(4096, 0.0f);
        for (size_t i = 0; i < x.size(); i++)
            x[i] = static_cast<MYFLT>(i == 0 ? 1.0 : 0.3 * sigtest::noise(static_cast<int>(i)));
        const std::vector<MYFLT> want = formula_cascade(s, x), got = render(s, x);
        const double scale = sigtest::peak(want);
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_NEAR(want[i], got[i], 1e-5 * scale) << s.label() << " sample " << i;
    }
    std::vector<MYFLT> impulse(4096, 0.0f);
    impulse[0] = 1;
    EXPECT_NEAR(942, peak_gain(render(cases[0], impulse)), 1);
}

// Past the hold the cut-off value (vlowres: its base) is held where the
// gain at Nyquist of the whole cascade is 50, of a lone section 2: a signal
// at Nyquist comes out at that gain, however far the request goes.
TEST(LowpassCascades, HoldTheWholeCascadeAtItsGainAtNyquist)
{
    const Setting cases[] = {
        {"lowres", 9000, 3},      {"lowres", 1e6f, 0.5f},   {"lowresx", 6000, 2.9f, 3},
        {"lowresx", 5000, 1, 1},  {"vlowres", 9000, 2.9f, 1}, {"vlowres", 4000, 2.9f, 3, 0.47f},
        {"vlowres", 3000, 8, 6, 1.2f}, {"vlowres", 7000, 0.6f, 2, -0.3f}, {"vlowres", 2e5f, 1, 10, 3},
    };
    for (const Setting &s : cases) {
        std::vector<MYFLT> x(40000);
        for (size_t i = 0; i < x.size(); i++)
            x[i] = i % 2 ? -1.0f : 1.0f;
        const std::vector<MYFLT> y = render(s, x);
        const double out = sigtest::peak(std::vector<MYFLT>(y.end() - 256, y.end()));
        EXPECT_NEAR(s.n > 1 ? 50 : 2, out, 0.01 * out) << s.label();
    }
}

// Level and brightness over a sweep from 0.1 sr to 0.45 sr; frequencies
// map to cut-off values as above.
std::vector<sweep::Point> sweep_points(Setting s, double sr)
{
    sigtest::Engine e(sr, bandedge::kKsmps);
    std::vector<sweep::Point> v;
    for (int i = 0; i < 36; i++) {
        const double f = sr * (0.1 + 0.35 * i / 35), w = 2 * std::numbers::pi * f / sr;
        s.c = static_cast<MYFLT>(1000 * w * w);
        const Case c{s.label(), s.name, s.controls(), 1};
        sweep::Point p = sweep::measure(e, c, s.c);
        p.hz = f;
        v.push_back(p);
    }
    return v;
}

// Where the sweep breaks the rule: a level past 1.8 sqrt(f/f0) times the
// level at f0, the point `from`, or a brightness below 0.85 of the
// brightest lower point.
std::string broken(const std::string &label, const std::vector<sweep::Point> &v, size_t from)
{
    std::string bad;
    double brightest = 0;
    for (size_t i = 0; i < v.size(); i++) {
        const sweep::Point &p = v[i];
        const std::string at = label + " at " + std::to_string(p.hz / v.front().hz * 0.1) + " sr";
        if (i >= from && p.rms > 1.8 * std::sqrt(p.hz / v[from].hz) * v[from].rms)
            bad += at + ": level " + std::to_string(p.rms / v[from].rms) + " x\n";
        if (p.centroid < 0.85 * brightest)
            bad += at + ": centroid " + std::to_string(p.centroid) + " Hz below 0.85 x " + std::to_string(brightest) + "\n";
        brightest = std::max(brightest, p.centroid);
    }
    return bad;
}

// A lone section keeps the rule over the whole sweep: from the hold on its
// response stays that of the last setting kept.
TEST(LowpassCascades, LoneSectionSweepsLikeAPlainLowPass)
{
    for (double sr : {22050.0, 44100.0})
        for (MYFLT r : {0.2f, 0.5f, 1.0f, 3.0f, 10.0f, 20.0f})
            for (const char *name : {"lowres", "lowresx", "vlowres"}) {
                const Setting s{name, 0, r, 1};
                EXPECT_EQ("", broken(s.label() + " sr " + std::to_string(sr), sweep_points(s, sr), 0));
            }
}

// A cascade multiplies its sections' resonances: its level climbs faster
// than a plain low-pass's at settings far from any edge, and is kept so.
// Its brightness never falls, and from the last setting kept on its level
// rises no faster than a plain low-pass's.
TEST(LowpassCascades, CascadeSweepsHoldTheirLastSoundSetting)
{
    const Setting cases[] = {
        {"lowresx", 0, 0.5f, 4}, {"lowresx", 0, 10, 2}, {"vlowres", 0, 2.9f, 3, 0.47f},
        {"vlowres", 0, 0.5f, 4, 1}, {"vlowres", 0, 5, 10, 0.2f},
    };
    for (const Setting &s : cases) {
        const std::vector<sweep::Point> v = sweep_points(s, 44100);
        size_t kept = 0;
        for (size_t i = 0; i < v.size(); i++) {
            Setting at = s;
            const double w = 2 * std::numbers::pi * v[i].hz / 44100;
            at.c = static_cast<MYFLT>(1000 * w * w);
            if (at.nyquist_gain() < 50)
                kept = i;
        }
        EXPECT_LT(kept + 1, v.size()) << s.label() << ": never held";
        EXPECT_EQ("", broken(s.label(), v, kept));
    }
}

}  // namespace
