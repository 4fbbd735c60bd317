// tbvcf against its own recurrence, one step per sample in double precision:
// at 44.1 kHz equal to it wherever that is stable, and past the edge of its
// stability no louder than at the last setting kept, never darker as the
// cutoff rises. At other rates it sounds as it does at 44.1 kHz, without
// distortion or asymmetry it is linear at any level, and huge values pass
// without a step that overflows.
#include "opcodes/filters/tests/sweep_fixture.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace filtertest;
using bandedge::kKsmps;

struct Setting {
    double res, dist, asym;
};

// The recurrence at cutoff f, from the opcode's formulas.
struct Recurrence {
    double q, qf, a, dist, asym;
    double y = 0, y1 = 0, y2 = 0;

    Recurrence(double f, const Setting &s, double sr, double onedsr) : dist(s.dist), asym(s.asym)
    {
        q = s.res / (1 + std::sqrt(s.dist));
        const double fc = std::pow(std::fmin(f, sr / 2) * 260 / (1 + q * 0.5), 0.58);
        qf = q * fc * fc * 0.0005;
        a = fc * onedsr * 5512.5;
    }
    double step(double x)
    {
        const double t = qf * y / (1 + std::exp(-3 * y) * asym);
        y1 += ((x - y1) * a - t) * 0.001;
        const double u = -2 * y;
        y2 += ((y1 - y2) * a + (u * u * u + y2) * 100 * dist) * 0.001;
        y += (y2 - y) * a * 0.001;
        return y * a / 1000 * (1 + q) * 3.2;
    }
};

using Input = double (*)(int n, double sr);

double noise(int n, double) { return 0.5 * sigtest::noise(n); }
double saw(int n, double sr)
{
    const double ph = n * 110.0 / sr;
    return 0.5 * (2 * (ph - std::floor(ph)) - 1);
}
double offset_sine(int n, double sr) { return 0.3 + 0.3 * std::sin(2 * std::numbers::pi * 100 * n / sr); }

MYFLT sample(Input in, int n, double sr) { return static_cast<MYFLT>(in(n, sr)); }

// As the sweep measures a point: 0.6 s, the level after the first 0.1 s.
constexpr double kSeconds = 0.6, kSettle = 0.1;

double rms(const std::vector<MYFLT> &y, size_t from)
{
    double sum = 0;
    for (size_t i = from; i < y.size(); i++)
        sum += static_cast<double>(y[i]) * y[i];
    return std::sqrt(sum / static_cast<double>(y.size() - from));
}

// The recurrence's level at cutoffs on a grid of 2 % steps from 20 Hz up
// to Nyquist, and whether it is stable there: after the input stops, its
// ringing dies away rather than holding or growing.
class Reference {
public:
    Reference(Input in, const Setting &s, double sr, double onedsr) : in_(in), s_(s), sr_(sr), onedsr_(onedsr)
    {
        top_ = static_cast<int>(std::floor(std::log(sr / 2 / 20) / std::log(1.02)));
    }

    // The highest grid cutoff at or below f where the recurrence is kept:
    // stable from 0.85 of it to 1/0.85 of it (from the bottom of the grid,
    // when that is nearer); 0 when there is none.
    double kept_below(double f)
    {
        for (int i = std::min(index(f), top_); i >= 0; i--)
            if (stable_over(hz(i) * 0.85, hz(i) / 0.85))
                return hz(i);
        return 0;
    }
    bool kept_at(double f) { return run(f).stable && stable_over(f * 0.85, f / 0.85); }
    double level(double f) { return run(f).level; }

private:
    struct Run {
        double level = 0;
        bool stable = false;
    };

    double hz(int i) const { return i == top_ ? sr_ / 2 : 20 * std::pow(1.02, i); }
    int index(double f) const { return static_cast<int>(std::floor(std::log(f / 20) / std::log(1.02))); }
    // Stable at every grid cutoff from lo to hi; past Nyquist, the cutoff
    // acts as Nyquist.
    bool stable_over(double lo, double hi)
    {
        for (int i = std::max(0, index(lo * 0.9999) + 1); i <= top_ && hz(i) <= hi * 1.0001; i++)
            if (!point(i).stable)
                return false;
        return hi < sr_ / 2 || point(top_).stable;
    }
    const Run &point(int i)
    {
        auto it = grid_.find(i);
        if (it == grid_.end())
            it = grid_.emplace(i, run(hz(i))).first;
        return it->second;
    }
    Run run(double f) const
    {
        Recurrence r(static_cast<MYFLT>(f), s_, sr_, onedsr_);
        const int n = static_cast<int>(kSeconds * sr_), tail = static_cast<int>(0.2 * sr_);
        std::vector<MYFLT> y(static_cast<size_t>(n));
        for (int i = 0; i < n; i++)
            y[static_cast<size_t>(i)] = static_cast<MYFLT>(r.step(sample(in_, i, sr_)));
        Run out;
        out.level = rms(y, static_cast<size_t>(kSettle * sr_));
        double first = 0, last = 0;
        for (int i = 0; i < tail; i++) {
            double v = std::fabs(r.step(0));
            if (!(v <= 1e300))
                v = INFINITY;
            if (i < tail / 4)
                first = std::max(first, v);
            else if (i >= tail * 3 / 4)
                last = std::max(last, v);
        }
        out.stable = std::isfinite(out.level) && std::isfinite(first) && (last < 0.5 * first || last < 1e-9);
        return out;
    }

    Input in_;
    Setting s_;
    double sr_, onedsr_;
    int top_;
    std::map<int, Run> grid_;
};

std::vector<MYFLT> run_op(sigtest::Engine &e, double f, const Setting &s, Input in, int n,
                          uint32_t audio = 1)
{
    std::vector<Arg> args = {sig(kKsmps), k(static_cast<MYFLT>(f)), k(static_cast<MYFLT>(s.res)),
                             k(static_cast<MYFLT>(s.dist)), k(static_cast<MYFLT>(s.asym)), k(0)};
    for (size_t i = 1; i < 3; i++)
        if (audio >> i & 1)
            args[i] = sig(kKsmps, args[i].v[0]);
    Op op(e, "tbvcf", 1, args);
    EXPECT_EQ(0, op.init());
    const double sr = e.q->sr;
    return op.run(n, [&](int i) { return sample(in, i, sr); });
}

// Where the last batch's sub-steps began the filter rang by itself or
// wandered from its recurrence; one step per sample is stable at each.
TEST(Tbvcf, EqualsItsRecurrenceAtOrdinarySettings)
{
    constexpr double sr = 44100;
    struct Row {
        double hz;
        Setting s;
    } rows[] = {{6000, {2, 0.5, 0.5}}, {10000, {1, 0, 0.5}}, {4000, {1, 0, 0.5}}};
    for (const Row &r : rows) {
        sigtest::Engine e(sr, kKsmps);
        const int n = static_cast<int>(0.5 * sr);
        std::vector<MYFLT> y = run_op(e, r.hz, r.s, offset_sine, n);
        Recurrence want(r.hz, r.s, sr, e.q->onedsr);
        for (int i = 0; i < n; i++)
            ASSERT_NEAR(want.step(sample(offset_sine, i, sr)), y[static_cast<size_t>(i)], 2e-3)
                << r.hz << " Hz, resonance " << r.s.res << ", at " << i;
    }
}

// Fixed cutoffs from 0.1 sr to 0.45 sr: within 2 % of the recurrence's level
// where it is kept; where the recurrence is not kept, no louder than 1.5 times
// its level at the highest cutoff kept below. The band of 15 % below an
// edge, where the recurrence's gain climbs, is only held to the second.
TEST(Tbvcf, SweepFollowsItsRecurrenceAndHoldsPastTheEdge)
{
    struct Row {
        const char *label;
        Input in;
        double sr;
        Setting s;
        bool exact;  // the level where kept is checked too
    } rows[] = {
        {"noise, resonance 0", noise, 44100, {0, 0, 0}, true},
        {"noise, resonance 1", noise, 44100, {1, 0, 0}, true},
        {"noise, resonance 1.5", noise, 44100, {1.5, 0, 0}, true},
        // An acid line's saw, and the offset sine with distortion and
        // asymmetry, whose operating point is not at rest.
        {"saw, resonance 1.08", saw, 44100, {1.08, 0, 0}, true},
        {"offset sine, resonance 2", offset_sine, 44100, {2, 0.5, 0.5}, false},
        {"offset sine, resonance 1", offset_sine, 44100, {1, 0, 0.5}, false},
    };
    constexpr int points = 18;
    for (const Row &r : rows) {
        sigtest::Engine e(r.sr, kKsmps);
        Reference ref(r.in, r.s, r.sr, e.q->onedsr);
        const int n = static_cast<int>(kSeconds * r.sr);
        for (int i = 0; i < points; i++) {
            const double hz = static_cast<MYFLT>(r.sr * (0.1 + 0.35 * i / (points - 1)));
            const std::string at = std::string(r.label) + ", sr " + std::to_string(r.sr) + " at " +
                                   std::to_string(hz) + " Hz";
            const double level = rms(run_op(e, hz, r.s, r.in, n), static_cast<size_t>(kSettle * r.sr));
            if (ref.kept_at(hz)) {
                if (r.exact)
                    EXPECT_NEAR(ref.level(hz), level, 0.02 * ref.level(hz)) << at;
                continue;
            }
            const double below = ref.kept_below(hz);
            ASSERT_GT(below, 0) << at;
            EXPECT_LE(level, 1.5 * ref.level(below)) << at << ", kept below at " << below << " Hz";
        }
    }
}

// A cutoff rising past the edge in one note, an acid line at resonance 1.08:
// no tone grows out of the hold.
TEST(Tbvcf, RisingCutoffStaysAtTheLevelItHeld)
{
    constexpr double sr = 44100;
    const Setting s = {1.08, 0, 0};
    sigtest::Engine e(sr, kKsmps);
    Reference ref(saw, s, sr, e.q->onedsr);
    const double top = 20000;
    const double kept = ref.kept_below(top);
    ASSERT_GT(kept, 5000.0);
    const double bound = 1.5 * ref.level(kept);

    Op op(e, "tbvcf", 1, {sig(kKsmps), k(5000), k(1.08f), k(0), k(0), k(0)});
    ASSERT_EQ(0, op.init());
    const int n = static_cast<int>(2 * sr), window = static_cast<int>(0.05 * sr);
    std::vector<MYFLT> y;
    for (int t = 0; t < n; t += kKsmps) {
        op.in[1].v[0] = static_cast<MYFLT>(5000 + (top - 5000) * t / n);
        for (int i = 0; i < kKsmps; i++)
            op.in[0].v[static_cast<size_t>(i)] = sample(saw, t + i, sr);
        ASSERT_EQ(0, op.perf());
        y.insert(y.end(), op.out[0].begin(), op.out[0].end());
    }
    for (int w = window; w + window <= n; w += window) {
        const std::vector<MYFLT> part(y.begin() + w, y.begin() + w + window);
        EXPECT_LE(rms(part, 0), bound) << "at " << 5000 + (top - 5000) * w / n << " Hz";
    }
}

// Brightness never falls as the cutoff rises, over the resonance,
// distortion and asymmetry ranges.
TEST(Tbvcf, BrightnessNeverFallsAsTheCutoffRises)
{
    std::vector<bandedge::Case> cases;
    for (double res : {0.0, 1.0, 1.08, 1.5, 2.0})
        for (auto [dist, asym] : {std::pair{0.0, 0.0}, {0.5, 0.5}, {2.0, 1.0}})
            cases.push_back({"tbvcf " + std::to_string(res) + " " + std::to_string(dist) + " " + std::to_string(asym),
                             "tbvcf",
                             {0, static_cast<MYFLT>(res), static_cast<MYFLT>(dist), static_cast<MYFLT>(asym), 0}});
    // 96 kHz holds where 44.1 kHz does and where its own step needs it;
    // fewer points there keep the run short.
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (const bandedge::Case &c : cases) {
            double brightest = 0;
            for (const sweep::Point &p : sweep::run(c, sr, 0, sr > 48000 ? 12 : 36)) {
                EXPECT_GE(p.centroid, 0.85 * brightest) << c.label << " at " << p.hz << " Hz, sr " << sr;
                brightest = std::max(brightest, p.centroid);
            }
        }
}

// The cutoff or the resonance given as a signal takes the same hold as a
// control value, past the edge and where nothing is kept.
TEST(Tbvcf, SignalArgumentsHoldAsControlValuesDo)
{
    struct Row {
        double sr, hz;
        Setting s;
    } rows[] = {{44100, 19000, {1.5, 0.5, 0.5}}, {44100, 16000, {1, 0, 0}}, {96000, 30000, {2, 2, 0}}};
    for (const Row &r : rows) {
        sigtest::Engine e(r.sr, kKsmps);
        const int n = 4096;
        const std::vector<MYFLT> want = run_op(e, r.hz, r.s, noise, n);
        for (uint32_t audio : {3u, 5u, 7u})
            EXPECT_EQ(want, run_op(e, r.hz, r.s, noise, n, audio)) << r.hz << " Hz, mask " << audio;
    }
    // A resonance rising through its edges sample by sample at the top of
    // the band keeps sounding, and no louder than it held.
    constexpr double sr = 44100;
    sigtest::Engine e(sr, kKsmps);
    Op op(e, "tbvcf", 1, {sig(kKsmps), k(19000), sig(kKsmps), k(0.5f), k(0.5f), k(0)});
    ASSERT_EQ(0, op.init());
    const int n = static_cast<int>(sr);
    double peak = 0, sum = 0;
    for (int t = 0; t < n; t += kKsmps) {
        for (int i = 0; i < kKsmps; i++) {
            op.in[0].v[static_cast<size_t>(i)] = sample(noise, t + i, sr);
            op.in[2].v[static_cast<size_t>(i)] = static_cast<MYFLT>(2.0 * (t + i) / n);
        }
        ASSERT_EQ(0, op.perf());
        peak = std::max(peak, sigtest::peak(op.out[0]));
        for (MYFLT v : op.out[0])
            sum += static_cast<double>(v) * v;
    }
    EXPECT_GT(sum, 0.0);
    EXPECT_LT(peak, 2.0);
}

// An acid line: a saw of 0.5 at 55 Hz under a cutoff swept from `from` to
// `top` in 4 s; its level in dB in each window of 200 ms.
std::vector<double> acid_levels(double sr, const Setting &s, double top, double from = 200)
{
    sigtest::Engine e(sr, kKsmps);
    Op op(e, "tbvcf", 1,
          {sig(kKsmps), k(static_cast<MYFLT>(from)), k(static_cast<MYFLT>(s.res)), k(static_cast<MYFLT>(s.dist)),
           k(static_cast<MYFLT>(s.asym)), k(0)});
    EXPECT_EQ(0, op.init());
    constexpr double seconds = 4;
    const int n = static_cast<int>(seconds * sr), window = static_cast<int>(0.2 * sr);
    std::vector<double> levels;
    double sum = 0;
    int count = 0;
    for (int t = 0; t < n; t += kKsmps) {
        op.in[1].v[0] = static_cast<MYFLT>(from * std::pow(top / from, t / sr / seconds));
        for (int i = 0; i < kKsmps; i++) {
            const double ph = (t + i) * 55 / sr;
            op.in[0].v[static_cast<size_t>(i)] = static_cast<MYFLT>(0.5 * (2 * (ph - std::floor(ph)) - 1));
        }
        EXPECT_EQ(0, op.perf());
        for (MYFLT v : op.out[0]) {
            sum += static_cast<double>(v) * v;
            if (++count == window) {
                levels.push_back(10 * std::log10(sum / count));
                sum = 0, count = 0;
            }
        }
    }
    return levels;
}

// The same sweep at 48, 96 and 192 kHz, and below at 22.05 and 32 kHz, keeps
// the level it has at 44.1 kHz in every window, to 1.5 dB; the sweep to
// 20 kHz only where that is below 0.45 of the rate. Resonances held near the
// edge of the 44.1 kHz step's stability (1.5, and 2 with distortion) came
// out 1.8 to 2.6 dB low at 96 and 192 kHz while only each integrator's own
// decay was kept.
TEST(Tbvcf, AnAcidSweepSoundsAtEveryRateAsAt44100)
{
    const Setting settings[] = {{0, 0, 0},   {0.5, 0, 0},   {1, 0, 0}, {1, 0.5, 0}, {1, 0.5, 0.5}, {1.08, 0, 0},
                                {1.5, 0, 0}, {1.5, 0.5, 0}, {2, 0, 0}, {2, 0.5, 0}, {2, 0, 0.5},   {2, 0.5, 0.5}};
    for (const Setting &s : settings)
        for (double top : {5000.0, 20000.0}) {
            const std::vector<double> want = acid_levels(44100, s, top);
            for (double sr : {22050.0, 32000.0, 48000.0, 96000.0, 192000.0}) {
                if (top > 0.45 * sr)
                    continue;
                const std::vector<double> got = acid_levels(sr, s, top);
                ASSERT_EQ(want.size(), got.size());
                for (size_t w = 0; w < want.size(); w++)
                    EXPECT_NEAR(want[w], got[w], 1.5)
                        << "resonance " << s.res << ", distortion " << s.dist << ", asymmetry " << s.asym
                        << ", to " << top << " Hz, sr " << sr << ", window " << w;
            }
        }
}

// At the lowest cutoffs, with resonance 1 and distortion 0.5, the acid line
// keeps its 44.1 kHz level at 96 and 192 kHz: the recurrence as it stands
// reached NaN there within 22 ms at 96 kHz.
TEST(Tbvcf, LowCutoffsWithDistortionKeepTheirLevelAtEveryRate)
{
    const Setting s = {1, 0.5, 0};
    for (double hz : {100.0, 125.0, 150.0}) {
        const std::vector<double> want = acid_levels(44100, s, hz, hz);
        for (double sr : {96000.0, 192000.0}) {
            const std::vector<double> got = acid_levels(sr, s, hz, hz);
            ASSERT_EQ(want.size(), got.size());
            for (size_t w = 0; w < want.size(); w++)
                EXPECT_NEAR(want[w], got[w], 1.5) << hz << " Hz, sr " << sr << ", window " << w;
        }
    }
}

// The resonance rings as strongly as at 44.1 kHz: the response to noise,
// as the ratio of its cross spectrum to the input's in sixth-octave bands
// up to 8 kHz, within 1.5 dB of it wherever it is within 20 dB of its peak.
// Steps only scaled to the rate, without their pace, are 4 to 14 dB off at
// 2 and 3 kHz, though an acid sweep's level barely shows it; keeping only
// each integrator's own decay, 2 to 6 dB off at 5 kHz.
TEST(Tbvcf, ItsResonanceIsAsStrongAtEveryRate)
{
    constexpr size_t size = 16384;
    auto response = [&](double sr, double hz, double res) {
        sigtest::Engine e(sr, kKsmps);
        Op op(e, "tbvcf", 1, {sig(kKsmps), k(static_cast<MYFLT>(hz)), k(static_cast<MYFLT>(res)), k(0), k(0), k(0)});
        EXPECT_EQ(0, op.init());
        const int settle = static_cast<int>(0.3 * sr), n = settle + 8 * static_cast<int>(size);
        const std::vector<MYFLT> y = op.run(n, [](int i) { return sample(noise, i, 0); });
        std::vector<std::complex<double>> cross(size / 2 + 1), fx(size), fy(size);
        std::vector<double> power(size / 2 + 1);
        for (size_t at = static_cast<size_t>(settle); at + size <= y.size(); at += size / 2) {
            for (size_t i = 0; i < size; i++) {
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / size);
                fx[i] = w * sample(noise, static_cast<int>(at + i), 0);
                fy[i] = w * y[at + i];
            }
            ffttest::fft(fx);
            ffttest::fft(fy);
            for (size_t b = 0; b <= size / 2; b++) {
                cross[b] += std::conj(fx[b]) * fy[b];
                power[b] += std::norm(fx[b]);
            }
        }
        std::vector<double> bands;
        for (double lo = 100; lo < 8000; lo *= std::pow(2.0, 1.0 / 6)) {
            double sum = 0;
            int count = 0;
            for (size_t b = 1; b <= size / 2; b++) {
                const double f = static_cast<double>(b) * sr / size;
                if (f >= lo && f < lo * std::pow(2.0, 1.0 / 6))
                    sum += std::norm(cross[b] / power[b]), count++;
            }
            bands.push_back(10 * std::log10(sum / count));
        }
        return bands;
    };
    for (double res : {0.5, 1.0, 1.5, 2.0})
        for (double hz : {1000.0, 3000.0, 5000.0}) {
            const std::vector<double> want = response(44100, hz, res);
            const double peak = *std::max_element(want.begin(), want.end());
            for (double sr : {48000.0, 96000.0, 192000.0}) {
                const std::vector<double> got = response(sr, hz, res);
                for (size_t b = 0; b < want.size(); b++)
                    if (want[b] > peak - 20)
                        EXPECT_NEAR(want[b], got[b], 1.5)
                            << "resonance " << res << " at " << hz << " Hz, sr " << sr << ", band " << b;
            }
        }
}

// Without distortion or asymmetry the recurrence is linear, whatever the
// level: a raw signal 10^4 times as loud comes out 10^4 times as loud. Its
// asymmetry term, exp(-3y) times 0, was infinity times 0 once y fell below
// about -236, and the output NaN.
double loud_saw(int n, double sr) { return 1e4 * saw(n, sr); }

TEST(Tbvcf, WithoutDistortionOrAsymmetryItIsLinearAtAnyLevel)
{
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (double res : {0.0, 1.0, 2.0}) {
            sigtest::Engine e(sr, kKsmps);
            const int n = static_cast<int>(0.3 * sr);
            const Setting s = {res, 0, 0};
            const std::vector<MYFLT> unit = run_op(e, 2000, s, saw, n), loud = run_op(e, 2000, s, loud_saw, n);
            const double bound = 1e-5 * 1e4 * sigtest::peak(unit);
            for (int i = 0; i < n; i++)
                ASSERT_NEAR(1e4 * unit[static_cast<size_t>(i)], loud[static_cast<size_t>(i)], bound)
                    << "resonance " << res << ", sr " << sr << ", at " << i;
        }
}

// At 22.05 kHz each sample is two steps of the 44.1 kHz recurrence, the
// input held between them.
TEST(Tbvcf, At22050EachSampleIsTwoStepsOf44100)
{
    struct Row {
        double hz;
        Setting s;
    } rows[] = {{6000, {2, 0.5, 0.5}}, {4000, {1, 0, 0.5}}, {300, {1, 0.5, 0}}};
    for (const Row &r : rows) {
        constexpr double sr = 22050;
        sigtest::Engine e(sr, kKsmps);
        const int n = static_cast<int>(0.5 * sr);
        std::vector<MYFLT> y = run_op(e, r.hz, r.s, offset_sine, n);
        Recurrence want(static_cast<MYFLT>(r.hz), r.s, 44100, static_cast<double>(1.0f / 44100.0f));
        for (int i = 0; i < n; i++) {
            const double x = sample(offset_sine, i, sr);
            want.step(x);
            const double w = want.step(x);
            ASSERT_NEAR(w, y[static_cast<size_t>(i)], 1e-6 * (1 + std::fabs(w)))
                << r.hz << " Hz, resonance " << r.s.res << ", at " << i;
        }
    }
}

// Huge inputs and settings: nothing in the step overflows (the sanitizers
// watch every run), and once they pass the filter sounds again. A raw level
// with distortion runs away, the cubic being made for signals near 1, until
// the state guard clears it.
TEST(Tbvcf, HugeValuesPassAndLeaveItSounding)
{
    const double big = std::ldexp(1.0, 32);
    struct Row {
        const char *label;
        double x, hz, res, dist;  // x 0: the noise goes on
        double asym = 0.5;
    } rows[] = {
        {"input 1e30", 1e30, 1000, 1, 0.5},   {"input inf", INFINITY, 1000, 1, 0.5},
        {"input 2^32", big, 1000, 1, 0.5},    {"input -2^32, linear", -big, 1000, 1, 0},
        {"distortion 2^32", 0, 1000, 1, big}, {"resonance 2^32", 0, 1000, big, 0.5},
        {"cutoff 2^32", 0, big, 1, 0.5},      {"input -1000, no asymmetry", -1000, 1000, 1, 0.5, 0},
    };
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.label) + ", sr " + std::to_string(sr));
            sigtest::Engine e(sr, kKsmps);
            Op op(e, "tbvcf", 1, {sig(kKsmps), k(1000), k(1), k(0.5f), k(0.5f), k(1)});
            ASSERT_EQ(0, op.init());
            const int periods = static_cast<int>(0.05 * sr) / kKsmps;
            int t = 0;
            auto drive = [&](int count, double x) {
                double peak = 0;
                for (int p = 0; p < count; p++) {
                    for (int i = 0; i < kKsmps; i++, t++)
                        op.in[0].v[static_cast<size_t>(i)] = x != 0 ? static_cast<MYFLT>(x) : sample(noise, t, sr);
                    EXPECT_EQ(0, op.perf());
                    peak = std::max(peak, sigtest::peak(op.out[0]));
                }
                return peak;
            };
            drive(periods, 0);
            op.in[1].v[0] = static_cast<MYFLT>(r.hz);
            op.in[2].v[0] = static_cast<MYFLT>(r.res);
            op.in[3].v[0] = static_cast<MYFLT>(r.dist);
            op.in[4].v[0] = static_cast<MYFLT>(r.asym);
            drive(periods, r.x);
            op.in[1].v[0] = 1000, op.in[2].v[0] = 1, op.in[3].v[0] = 0.5f, op.in[4].v[0] = 0.5f;
            drive(2 * periods, 0);
            const double later = drive(periods, 0);
            EXPECT_LT(later, 10.0);
            EXPECT_GT(later, 0.01);
        }
}

}  // namespace
