// The state-variable filters, the ladder and the resonant two-pole low-pass:
// sample by sample their recurrences at ordinary settings, and on white
// noise, as the cutoff rises to the top of the band, a level and a
// brightness that follow a plain low-pass's.
#include "opcodes/filters/tests/sweep_fixture.h"

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

using filtertest::Op;
using sigtest::Arg;
using sigtest::k;
using sigtest::sig;

constexpr int kKsmps = 32;
constexpr int kSamples = 4096;

// The input: white noise of amplitude `gain`.
double x_of(double gain, int n) { return gain * sigtest::noise(n); }

using Outputs = std::vector<std::vector<double>>;

// svfilter: f from the sine rounded to float, then low, high and band.
Outputs svfilter_loop(QUAREL *q, double gain, double hz, double Q, double iscl)
{
    const double f = 2.0 * static_cast<MYFLT>(std::sin(hz * q->pidsr));
    const MYFLT damping = 1.0f / static_cast<MYFLT>(Q < 1e-6 ? 1.0 : Q);
    const double scale = iscl == 0 ? 1.0 : damping;
    double b = 0, l = 0;
    Outputs y(3);
    for (int n = 0; n < kSamples; n++) {
        const double x = static_cast<MYFLT>(x_of(gain, n));
        const double low = f * b + l, high = x * scale - low - damping * b, band = f * high + b;
        b = band;
        l = low;
        y[0].push_back(low);
        y[1].push_back(high);
        y[2].push_back(band);
    }
    return y;
}

// statevar: m passes a sample with the same input, the low-pass moving
// first; 1/Q no less than its floor. High, low, band, band-reject.
Outputs statevar_loop(QUAREL *q, double gain, double hz, double Q, double os)
{
    const int m = os > 0 ? static_cast<int>(os) : 3;
    const double f = 2 * std::sin(hz * q->pidsr / m);
    const double lim = ((2 - f) / 2) * 0.1 / m;
    const double damping = std::max(1 / Q, lim);
    double bpd = 0, lpd = 0, lp = 0, hp = 0, bp = 0;
    Outputs y(4);
    for (int n = 0; n < kSamples; n++) {
        const double x = static_cast<MYFLT>(x_of(gain, n));
        for (int j = 0; j < m; j++) {
            lp = bpd * f + lpd;
            hp = x - damping * bpd - lp;
            bp = hp * f + bpd;
            bpd = bp;
            lpd = lp;
        }
        y[0].push_back(hp);
        y[1].push_back(lp);
        y[2].push_back(bp);
        y[3].push_back(lp + hp);
    }
    return y;
}

// moogladder: four tanh stages twice a sample, the feedback taken from the
// averaged last stage; the input in engine units.
Outputs moogladder_loop(QUAREL *q, double gain, double hz, double r, double)
{
    constexpr double T = 0.000025;
    const double fc = hz / q->sr, f = fc / 2, fc2 = fc * fc, fc3 = fc2 * fc;
    const double fcr = 1.873 * fc3 + 0.4955 * fc2 - 0.649 * fc + 0.9988;
    const double acr = -3.9364 * fc2 + 1.8409 * fc + 0.9968;
    const double tune = (1 - std::exp(-(6.283185307179586 * f * fcr))) / T;
    const double res4 = 4 * std::max(r, 0.0) * acr;
    double d[6] = {}, t[3] = {};
    Outputs y(1);
    for (int n = 0; n < kSamples; n++) {
        const double x = static_cast<MYFLT>(x_of(gain, n));
        for (int pass = 0; pass < 2; pass++) {
            const double s0 = d[0] + tune * (std::tanh((x - res4 * d[5]) * T) - t[0]);
            d[0] = s0;
            t[0] = std::tanh(s0 * T);
            const double s1 = d[1] + tune * (t[0] - t[1]);
            d[1] = s1;
            t[1] = std::tanh(s1 * T);
            const double s2 = d[2] + tune * (t[1] - t[2]);
            d[2] = s2;
            t[2] = std::tanh(s2 * T);
            const double s3 = d[3] + tune * (t[2] - std::tanh(d[3] * T));
            d[3] = s3;
            d[5] = (s3 + d[4]) * 0.5;
            d[4] = s3;
        }
        y[0].push_back(d[5]);
    }
    return y;
}

// lowpass2: two poles of radius exp(-pi fc / (Q sr)), unit gain at DC.
Outputs lowpass2_loop(QUAREL *q, double gain, double hz, double Q, double)
{
    const double e = q->mpidsr * hz / Q;
    const double c1 = std::exp(e) * 2 * std::cos(hz * q->tpidsr), c2 = std::exp(2 * e);
    const double g = 1 - c1 + c2;
    double y1 = 0, y2 = 0;
    Outputs y(1);
    for (int n = 0; n < kSamples; n++) {
        const double v = c1 * y1 - c2 * y2 + static_cast<MYFLT>(x_of(gain, n)) * g;
        y2 = y1;
        y1 = v;
        y[0].push_back(v);
    }
    return y;
}

struct Family {
    const char *name;
    int outs;
    std::function<std::vector<Arg>(MYFLT hz, double a, double b)> args;
    std::function<Outputs(QUAREL *, double gain, double hz, double a, double b)> loop;
    double gain;  // of the noise fed in
};

const Family kSvfilter = {"svfilter", 3,
    [](MYFLT hz, double Q, double iscl) {
        return std::vector<Arg>{sig(kKsmps), k(hz), k(static_cast<MYFLT>(Q)), k(static_cast<MYFLT>(iscl))};
    },
    svfilter_loop, 0.5};
const Family kStatevar = {"statevar", 4,
    [](MYFLT hz, double Q, double os) {
        return std::vector<Arg>{sig(kKsmps), k(hz), k(static_cast<MYFLT>(Q)), k(static_cast<MYFLT>(os)), k(0)};
    },
    statevar_loop, 0.5};
const Family kMoogladder = {"moogladder", 1,
    [](MYFLT hz, double r, double) { return std::vector<Arg>{sig(kKsmps), k(hz), k(static_cast<MYFLT>(r)), k(0)}; },
    moogladder_loop, 10000};
const Family kLowpass2 = {"lowpass2", 1,
    [](MYFLT hz, double Q, double) { return std::vector<Arg>{sig(kKsmps), k(hz), k(static_cast<MYFLT>(Q)), k(0)}; },
    lowpass2_loop, 0.5};

// The opcode's outputs at one setting.
std::vector<std::vector<MYFLT>> render(sigtest::Engine &e, const Family &fam, double hz, double a, double b)
{
    Op op(e, fam.name, fam.outs, fam.args(static_cast<MYFLT>(hz), a, b));
    EXPECT_EQ(0, op.init());
    return op.run_all(kSamples, [&](int n) { return x_of(fam.gain, n); });
}

// Ordinary settings, and cutoffs just short of where a hold begins (at
// 44100 svfilter at Q 0.707 from 6.49 kHz, Q 2 from 9.64 kHz and Q 10 from
// 12.75 kHz; statevar in three passes at Q 0.3 from 8.69 kHz and at Q 0.707
// from 19.47 kHz). lowpass2 keeps its rising level at high Q near Nyquist.
TEST(FilterRecurrences, EqualTheirLoopsSampleBySample)
{
    struct Case {
        const Family &fam;
        double sr, hz, a, b;
    } cases[] = {
        {kSvfilter, 44100, 1000, 0.707, 0},
        {kSvfilter, 44100, 6400, 0.707, 0},
        {kSvfilter, 44100, 3000, 2, 1},
        {kSvfilter, 44100, 9500, 2, 0},
        {kSvfilter, 44100, 12600, 10, 0},
        {kSvfilter, 96000, 27500, 10, 1},
        {kSvfilter, 22050, 1000, 0, 0},
        {kStatevar, 44100, 1000, 2, 0},
        {kStatevar, 44100, 8600, 0.3, 0},
        {kStatevar, 44100, 19300, 0.707, 3},
        {kStatevar, 44100, 12600, 10, 1},
        {kStatevar, 96000, 20000, 5, 2},
        {kStatevar, 44100, 3000, 60, 0},
        {kMoogladder, 44100, 1000, 0.5, 0},
        {kMoogladder, 44100, 8000, 0.9, 0},
        {kMoogladder, 22050, 5000, 1, 0},
        {kLowpass2, 44100, 1000, 2, 0},
        {kLowpass2, 44100, 19845, 100, 0},
    };
    for (const Case &c : cases) {
        const std::string at = std::string(c.fam.name) + " at " + std::to_string(c.hz) + " Hz, " +
                               std::to_string(c.a) + ", " + std::to_string(c.b) + ", sr " + std::to_string(c.sr);
        SCOPED_TRACE(at);
        sigtest::Engine e(c.sr, kKsmps);
        const auto got = render(e, c.fam, c.hz, c.a, c.b);
        // The settings as the opcode reads them.
        const double a = static_cast<MYFLT>(c.a), b = static_cast<MYFLT>(c.b);
        const Outputs want = c.fam.loop(e.q, c.fam.gain, c.hz, a, b);
        for (size_t o = 0; o < want.size(); o++)
            for (size_t n = 0; n < want[o].size(); n++)
                ASSERT_NEAR(want[o][n], got[o][n], 1e-5 * (1 + std::fabs(want[o][n]))) << "output " << o << ", sample " << n;
    }
}

// The cutoff where a state-variable loop of damping q, m steps a sample, is
// held, with f = 2 sin(pi hz / (m sr)): 15 % below the edge of stability,
// where 4 - f^2 - 2 f q = 0, or where 4 - f^2 - 2 f q falls to 1.2 - 0.3 q^2
// or to min(0.35 q, 1.1) if that comes first.
double held_hz(double sr, double q, int m)
{
    auto hz = [&](double f) { return m * sr / std::numbers::pi * std::asin(std::min(f / 2, 1.0)); };
    const double d = std::max(1.2 - 0.3 * q * q, std::min(0.35 * q, 1.1));
    const double edge = std::sqrt(q * q + 4) - q, shrill = std::sqrt(q * q + 4 - d) - q;
    return std::min(0.85 * hz(edge), hz(shrill));
}

// Past the held cutoff the outputs are those of the held cutoff itself: a
// sweep to the top of the band, or a request past Nyquist, keeps the sound
// of the highest cutoff that does not shriek: noise of 0.3 through svfilter
// at 18 kHz, Q 10 sounds as at 12.75 kHz. The floor of statevar's damping
// lies below 1/Q in these cases.
TEST(FilterRecurrences, PastTheHeldCutoffTheResponseStays)
{
    struct Case {
        const Family &fam;
        double sr, hz, a, b, gain;
        int m;
    } cases[] = {
        {kSvfilter, 44100, 18000, 10, 0, 0.3, 1},
        {kSvfilter, 44100, 12000, 0.707, 1, 0.5, 1},
        {kSvfilter, 96000, 43000, 2, 0, 0.5, 1},
        {kSvfilter, 22050, 15435, 2, 0, 0.5, 1},  // 0.7 sr, folded to 0.3 sr
        {kStatevar, 44100, 20000, 0.3, 0, 0.5, 3},
        {kStatevar, 44100, 20000, 2, 1, 0.5, 1},
        {kStatevar, 48000, 21000, 1, 2, 0.5, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fam.name) + " at " + std::to_string(c.hz) + " Hz, Q " + std::to_string(c.a));
        sigtest::Engine e(c.sr, kKsmps);
        Family fam = c.fam;
        fam.gain = c.gain;
        const double held = held_hz(c.sr, 1 / c.a, c.m);
        ASSERT_LT(held, c.hz);
        const auto past = render(e, fam, c.hz, c.a, c.b), at = render(e, fam, held, c.a, c.b);
        for (size_t o = 0; o < at.size(); o++)
            for (size_t n = 0; n < at[o].size(); n++)
                ASSERT_NEAR(at[o][n], past[o][n], 1e-3 * (1 + std::fabs(at[o][n]))) << "output " << o << ", sample " << n;
    }
}

// White noise of amplitude 0.5 from 0.1 sr to 0.45 sr: the level rises no
// faster than 1.8 times a plain low-pass's, and the brightness never falls.
TEST(FilterSweeps, StateVariableFilterFollowsAPlainLowPass)
{
    const char *names[] = {"low", "high", "band"};
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (float Q : {0.707f, 2.0f, 10.0f})
            for (int o = 0; o < 3; o++) {
                const bandedge::Case c{"svfilter Q " + std::to_string(Q) + " " + names[o], "svfilter", {0, Q, 0}, 1, -1, 1};
                EXPECT_EQ("", sweep::failures(c, sr, true, o));
            }
}

// Low-pass and band-pass outputs; of the high-pass, heavily damped, the
// level only, as its brightness follows the notches of the held input.
TEST(FilterSweeps, OversampledStateVariableAndLadderFollowAPlainLowPass)
{
    struct Case {
        bandedge::Case c;
        std::vector<int> outputs;
        bool brightness = true;
    } cases[] = {
        {{"statevar Q 2", "statevar", {0, 2, 0, 0}, 1, -1, 1}, {1, 2}},
        {{"statevar Q 0.3", "statevar", {0, 0.3f, 0, 0}, 1, -1, 1}, {1, 2}},
        {{"statevar Q 0.3 high-pass", "statevar", {0, 0.3f, 0, 0}, 1, -1, 1}, {0}, false},
        {{"statevar Q 0.707, one pass", "statevar", {0, 0.707f, 1, 0}, 1, -1, 1}, {1, 2}},
        {{"statevar Q 10, one pass", "statevar", {0, 10, 1, 0}, 1, -1, 1}, {1, 2}},
        {{"moogladder 0", "moogladder", {0, 0, 0}, 1, -1, 1}, {0}},
        {{"moogladder 0.5", "moogladder", {0, 0.5f, 0}, 1, -1, 1}, {0}},
        {{"moogladder 0.9", "moogladder", {0, 0.9f, 0}, 1, -1, 1}, {0}},
    };
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (const Case &c : cases)
            for (int o : c.outputs)
                EXPECT_EQ("", sweep::failures(c.c, sr, c.brightness, o, 18)) << "output " << o;
}

}  // namespace
