// How a filter sounds as its cutoff rises to the top of the band: level and
// brightness on white noise of amplitude 0.5 at fixed cutoffs from 0.1 sr to
// 0.45 sr. A plain low-pass's level grows as the square root of its cutoff;
// a filter held or oversampled near the edge of its stability must grow no
// faster than 1.8 times that, and its brightness (spectral centroid) must
// not fall as the cutoff rises.
#pragma once

#include "opcodes/core/tests/fft_fixture.h"
#include "opcodes/filters/tests/band_edge_fixture.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace sweep {

using bandedge::Case;
using filtertest::Op;

// Level and brightness of one fixed setting.
struct Point {
    double hz = 0;
    double rms = 0;      // after the first 0.1 s
    double centroid = 0; // Hz, of the averaged power spectrum
    double peak = 0;
};

// Spectral centroid of `y` in Hz: Hann-windowed frames of 1024, powers averaged.
inline double centroid(const std::vector<MYFLT> &y, double sr)
{
    constexpr size_t n = 1024;
    std::vector<double> power(n / 2 + 1, 0.0);
    std::vector<std::complex<double>> frame(n);
    for (size_t at = 0; at + n <= y.size(); at += n / 2) {
        for (size_t i = 0; i < n; i++) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / n);
            frame[i] = w * y[at + i];
        }
        ffttest::fft(frame);
        for (size_t b = 0; b <= n / 2; b++)
            power[b] += std::norm(frame[b]);
    }
    double num = 0, den = 0;
    for (size_t b = 0; b <= n / 2; b++) {
        num += power[b] * static_cast<double>(b) * sr / n;
        den += power[b];
    }
    return den > 0 ? num / den : 0;
}

// Output `output` of `c` at `hz` on white noise of amplitude 0.5 for `seconds`.
inline Point measure(sigtest::Engine &e, const Case &c, double hz, int output = 0, double seconds = 0.6)
{
    Point p;
    p.hz = hz;
    const char *letters = filtertest::row(e.q, c.name).outputTypes;
    Op op(e, c.name, letters ? static_cast<int>(std::strlen(letters)) : 1, c.args(static_cast<MYFLT>(hz)));
    EXPECT_EQ(0, op.init()) << c.label;
    const int settle = static_cast<int>(0.1 * e.q->sr);
    const int total = static_cast<int>(seconds * e.q->sr);
    std::vector<MYFLT> y = op.run(total, [](int n) { return 0.5 * sigtest::noise(n); }, output);
    y.erase(y.begin(), y.begin() + settle);
    double sum = 0;
    for (MYFLT v : y)
        sum += static_cast<double>(v) * v;
    p.rms = std::sqrt(sum / static_cast<double>(y.size()));
    p.peak = sigtest::peak(y);
    p.centroid = centroid(y, e.q->sr);
    return p;
}

// Fixed cutoffs from 0.1 sr to 0.45 sr in `points` even steps.
inline std::vector<Point> run(const Case &c, double sr, int output = 0, int points = 36)
{
    sigtest::Engine e(sr, bandedge::kKsmps);
    std::vector<Point> v;
    for (int i = 0; i < points; i++)
        v.push_back(measure(e, c, sr * (0.1 + 0.35 * i / (points - 1)), output));
    return v;
}

// The level bound at `hz` against the level at 0.1 sr.
inline double level_bound(double hz, double sr) { return 1.8 * std::sqrt(hz / (0.1 * sr)); }

// Where a sweep breaks the rule, as text: a level past the bound, a
// brightness below 0.85 of the brightest lower cutoff (when `brightness`),
// or a sample that is not finite.
inline std::string failures(const Case &c, double sr, bool brightness = true, int output = 0, int points = 36)
{
    const std::vector<Point> v = run(c, sr, output, points);
    std::string bad;
    double brightest = 0;
    for (const Point &p : v) {
        const std::string at = c.label + " at " + std::to_string(p.hz) + " Hz, sr " + std::to_string(sr);
        if (!std::isfinite(p.peak))
            bad += at + ": not finite\n";
        else if (p.rms > level_bound(p.hz, sr) * v.front().rms)
            bad += at + ": level " + std::to_string(p.rms / v.front().rms) + " x the level at 0.1 sr\n";
        if (brightness && p.centroid < 0.85 * brightest)
            bad += at + ": centroid " + std::to_string(p.centroid) + " Hz below 0.85 x " +
                   std::to_string(brightest) + "\n";
        brightest = std::max(brightest, p.centroid);
    }
    return bad;
}

}  // namespace sweep
