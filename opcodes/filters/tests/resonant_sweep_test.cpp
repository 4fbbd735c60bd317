// The resonant analogue models and biquads against their recurrences, written
// out here one step per sample in double precision, at ordinary settings and
// up to where a hold begins; and swept on white noise from 0.1 sr to 0.45 sr,
// where the level may grow no faster than a plain low-pass's and the
// brightness may not fall.
#include "opcodes/filters/tests/sweep_fixture.h"

#include <functional>

namespace {

using namespace filtertest;
using bandedge::Case;

// Reference functions compute what a filter should give for a fixed noise input, run() drives the
// opcode over the same noise block by block, and expect_equal compares the two sample by sample.
// The sweep tests instead hand a setting to the sweep fixture and expect an empty failure text.
// The last test compares the opcode with itself at different cutoffs. Each comparison starts its
// filters from rest, as a filter's output depends on its whole past.
constexpr int kKsmps = bandedge::kKsmps;
// This must be a whole multiple of kKsmps: run() fills entire blocks, so a remainder would read
// past the end of the input and return more samples than the references.
constexpr int kLength = 4096;

std::vector<double> input()
{
    // The references and run() each call this for themselves, so the comparisons rely on noise()
    // giving the same value for the same index.
    std::vector<double> x(kLength);
    for (int i = 0; i < kLength; i++)
        x[static_cast<size_t>(i)] = 0.3 * sigtest::noise(i);
    return x;
}

using Signal = std::function<double(int)>;
Signal constant(double v)
{
    // Wraps a fixed setting as a signal, so that rezzy() and run() take steady and moving controls
    // in the same form.
    return [v](int) { return v; };
}

// rezzy, the cutoff and resonance given per sample. Low-pass feedback taps
// (b + 2c²) and -c² sum to 1 - a, so that DC passes at 1 / sqrt(1 + res).
std::vector<double> rezzy(double sr, bool high, const Signal &cutoff, const Signal &resonance)
{
    const std::vector<double> x = input();
    const double adj = 0.149659863 * sr;
    double xm1 = 0, xm2 = 0, ym1 = 0, ym2 = 0;
    std::vector<double> out(kLength);
    for (int i = 0; i < kLength; i++) {
        // Coefficients are worked out anew for each sample, so a moving control acts at once. At
        // 44100 Hz, cutoff 5000 and resonance 10, c is 1.32 and c2 1.7424; the low-pass then has
        // rc about 3.88, b about -0.66 and a about 0.48.
        const double f = cutoff(i), res = resonance(i), c = adj / f, c2 = c * c;
        const double xi = x[static_cast<size_t>(i)];
        double y;
        if (!high) {
            const double rc = res / (1 + std::exp(f / 11000)), b = c / rc - 1, a = 1 / (1 + b + c2);
            y = a * (xi / std::sqrt(1 + res) + (b + 2 * c2) * ym1 - c2 * ym2);
        }
        else {
            const double rc = res / (1 + std::sqrt(std::sqrt(1 / c))), t = 0.75 / std::sqrt(1 + res);
            const double b = c / rc, a = 1 / (b + c2);
            // The input taps b + c2, -(b + 2 c2) and c2 sum to zero, so the high-pass blocks DC at
            // every setting.
            y = a * ((b + 2 * c2 - 1) * ym1 - c2 * ym2 + (b + c2) * t * xi - (b + 2 * c2) * t * xm1 +
                     c2 * t * xm2);
        }
        // The older value of each pair must be moved before the newer one is overwritten; the
        // commas run left to right.
        xm2 = xm1, xm1 = xi, ym2 = ym1, ym1 = y;
        out[static_cast<size_t>(i)] = y;
    }
    return out;
}

std::vector<double> moogvcf(sigtest::Engine &e, double f, double res, double max)
{
    const std::vector<double> x = input();
    // Setting p to (kp + 1) / 2 gives each one-pole stage a DC gain of 2p / (1 + kp) = 1. For fc =
    // 0.6, kp is 0.584 and p is 0.792.
    const double fc = 2 * f * e.q->onedsr, kp = 3.6 * fc - 1.6 * fc * fc - 1, p = (kp + 1) * 0.5;
    // The feedback is raised as p falls: k equals res at p = 1 and comes close to 4 res at p = 0.
    // With p = 0.792 and res = 0.9 it is about 1.2. The factor r brings the input to full scale 1,
    // where the cubic below acts.
    const double k = res * std::exp((1 - p) * 1.386249), r = 1 / max;
    double xm = 0, y1m = 0, y2m = 0, y3m = 0, y1 = 0, y2 = 0, y3 = 0, y4 = 0;
    std::vector<double> out(kLength);
    for (int i = 0; i < kLength; i++) {
        // The feedback is the last stage's output from the sample before, already limited, since
        // y4 is not yet updated here.
        const double u = x[static_cast<size_t>(i)] * r - k * y4;
        y1 = (u + xm) * p - kp * y1;
        y2 = (y1 + y1m) * p - kp * y2;
        y3 = (y2 + y2m) * p - kp * y3;
        y4 = (y3 + y3m) * p - kp * y4;
        // The limited value is what gets stored, so the cubic shapes both the feedback and the
        // last stage's own memory, not just the output.
        y4 = y4 - y4 * y4 * y4 / 6;
        out[static_cast<size_t>(i)] = y4 * max;
        // The previous stage inputs are replaced only after all four stages have run, because each
        // stage averages the present and the previous value of the one before it.
        xm = u, y1m = y1, y2m = y2, y3m = y3;
    }
    return out;
}

std::vector<double> bqrez(sigtest::Engine &e, double f, double res, int mode)
{
    const std::vector<double> x = input();
    const double th = f * e.q->tpidsr, s = std::sin(th) * 0.5;
    const double beta = (res - s) / (res + s), gamma = (1 + beta) * std::cos(th);
    // Modes 0 to 2 share one formula and differ in their taps: 1, 2, 1 for low-pass, 1, -2, 1 for
    // high-pass and 1, 0, -1 for band-pass. The gain factor gives the low-pass a gain of 2 at DC
    // and the high-pass a gain of 2 at Nyquist.
    const double m0 = mode == 0 ? -1 : 1, m1 = mode == 0 ? 2 : mode == 1 ? -2 : 0, m2 = mode <= 1 ? 1 : -1;
    double xm1 = 0, xm2 = 0, ym1 = 0, ym2 = 0;
    std::vector<double> out(kLength);
    for (int i = 0; i < kLength; i++) {
        const double xi = x[static_cast<size_t>(i)];
        double y;
        // Mode 3 puts its zeros on the unit circle at angle th, which cancels that frequency. Mode
        // 4 uses the feedback coefficients in reverse order as its input taps, so it passes all
        // frequencies at equal level.
        if (mode == 3)
            y = (xi - 2 * std::cos(th) * xm1 + xm2) * (1 + beta) * 0.5 + gamma * ym1 - beta * ym2;
        else if (mode == 4)
            y = beta * xi - gamma * xm1 + xm2 + gamma * ym1 - beta * ym2;
        else
            y = (xi + m1 * xm1 + m2 * xm2) * (1 + beta + m0 * gamma) * 0.5 + gamma * ym1 - beta * ym2;
        xm2 = xm1, xm1 = xi, ym2 = ym1, ym1 = y;
        out[static_cast<size_t>(i)] = y;
    }
    return out;
}

std::vector<double> resonator(double sr, double f, double Q)
{
    const std::vector<double> x = input();
    // At 22050 Hz, f = 800 and Q = 10, w is about 4.387 and h about 2.193, which gives a near
    // 0.0514, b1 near -1.926 and b2 near 0.977.
    const double w = sr / (f * 2 * std::numbers::pi), w2 = w * w, h = w * 0.5;
    const double a = 1 / (h / Q + w2), b1 = (1 - 2 * w2) * a, b2 = (w2 - h / Q) * a;
    double xm = 0, ym1 = 0, ym2 = 0;
    std::vector<double> out(kLength);
    for (int i = 0; i < kLength; i++) {
        // The input enters one sample late through xm, so the first output is zero. The factor h
        // scales only what is written out; the stored ym1 and ym2 stay unscaled.
        const double y = a * xm - b1 * ym1 - b2 * ym2;
        ym2 = ym1, ym1 = y, xm = x[static_cast<size_t>(i)];
        out[static_cast<size_t>(i)] = y * h;
    }
    return out;
}

std::vector<double> pareq(sigtest::Engine &e, double f, double v, double Q, int mode)
{
    const std::vector<double> x = input();
    const double w = e.q->tpidsr * f;
    double b0, b1, b2, a0, a1, a2;
    if (mode == 1 || mode == 2) {
        // Mode 2 is mode 1 mirrored about half the sampling rate: the angle becomes pi - w and the
        // middle taps change sign. Mode 1 therefore has gain v at DC and 1 at Nyquist, and mode 2
        // the reverse.
        const double s = std::sqrt(2 * v), T = std::tan(mode == 1 ? w / 2 : (std::numbers::pi - w) / 2);
        const double sign = mode == 1 ? 2 : -2;
        b0 = 1 + s * T + v * T * T, b1 = sign * (v * T * T - 1), b2 = 1 - s * T + v * T * T;
        a0 = 1 + T / Q + T * T, a1 = sign * (T * T - 1), a2 = 1 - T / Q + T * T;
    }
    else {
        const double T = std::tan(w / 2);
        // The peaking form has gain 1 at DC and at Nyquist and gain v at its centre, where
        // numerator and denominator differ only in the factor v on T / Q.
        b0 = 1 + v * T / Q + T * T, b1 = 2 * (T * T - 1), b2 = 1 - v * T / Q + T * T;
        a0 = 1 + T / Q + T * T, a1 = 2 * (T * T - 1), a2 = 1 - T / Q + T * T;
    }
    // All five coefficients are divided by a0, which itself stays unchanged, so the recurrence
    // below needs no further division.
    b0 /= a0, b1 /= a0, b2 /= a0, a1 /= a0, a2 /= a0;
    double xm1 = 0, xm2 = 0, ym1 = 0, ym2 = 0;
    std::vector<double> out(kLength);
    for (int i = 0; i < kLength; i++) {
        const double xi = x[static_cast<size_t>(i)];
        // Here the output is rounded to MYFLT before it is fed back, whereas the other recurrences
        // keep their state in double precision.
        const MYFLT y = static_cast<MYFLT>(b0 * xi + b1 * xm1 + b2 * xm2 - a1 * ym1 - a2 * ym2);
        xm2 = xm1, xm1 = xi, ym2 = ym1, ym1 = y;
        out[static_cast<size_t>(i)] = y;
    }
    return out;
}

// The opcode on the same input, each input a signal of its own per sample
// when marked in `audio` (bit 0 is the input signal).
std::vector<MYFLT> run(sigtest::Engine &e, const char *name, const std::vector<Signal> &controls, uint32_t audio = 0)
{
    const std::vector<double> x = input();
    std::vector<Arg> args = {sig(kKsmps)};
    // Bit j + 1 belongs to controls[j], because bit 0 is the input signal: 2 marks the first
    // control, 4 the second and 6 both. An unmarked control is read once, at sample 0, and stays
    // fixed.
    for (size_t j = 0; j < controls.size(); j++)
        args.push_back(audio >> (j + 1) & 1 ? sig(kKsmps) : k(static_cast<MYFLT>(controls[j](0))));
    Op op(e, name, 1, args);
    EXPECT_EQ(0, op.init()) << name;
    std::vector<MYFLT> y;
    for (int s = 0; s < kLength; s += kKsmps) {
        // Each input buffer must hold the present block before perf() is called. Op::run would
        // refill only input 0, so moving controls need this loop.
        for (int i = 0; i < kKsmps; i++) {
            op.in[0].v[static_cast<size_t>(i)] = static_cast<MYFLT>(x[static_cast<size_t>(s + i)]);
            for (size_t j = 0; j < controls.size(); j++)
                if (audio >> (j + 1) & 1)
                    op.in[j + 1].v[static_cast<size_t>(i)] = static_cast<MYFLT>(controls[j](s + i));
        }
        EXPECT_EQ(0, op.perf()) << name;
        y.insert(y.end(), op.out[0].begin(), op.out[0].end());
    }
    return y;
}

void expect_equal(const std::vector<double> &want, const std::vector<MYFLT> &got, const std::string &label)
{
    ASSERT_EQ(want.size(), got.size()) << label;
    // The tolerance is near 1e-6 for quiet samples and grows in proportion for loud ones; a wanted
    // value of 9 allows 1e-5. The assertion leaves only this helper, so the caller goes on with
    // its next setting.
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_NEAR(want[i], got[i], 1e-6 * (1 + std::fabs(want[i]))) << label << " at " << i;
}

// Each family at ordinary settings over the rates, and rezzy also just below
// where its cutoff is held and at 96 kHz, where its low-pass darkens as its
// cutoff rises past about 18 kHz.
TEST(ResonantFilters, FollowTheirRecurrencesAtOrdinarySettings)
{
    struct Row {
        std::string label;
        double sr;
        const char *name;
        std::vector<double> controls;  // the inputs after the signal
        std::function<std::vector<double>(sigtest::Engine &)> want;
    };
    // The inner function copies f, res and high, as it is called long after rz has returned. It
    // takes the sampling rate from the engine of its row.
    auto rz = [](double f, double res, bool high) {
        return [=](sigtest::Engine &e) { return rezzy(e.q->sr, high, constant(f), constant(res)); };
    };
    // Each row pairs the opcode's controls with a reference for the same setting. The moogvcf2 row
    // gives 0 as its full scale and expects the result for the engine's zeroDbfs.
    const Row rows[] = {
        {"rezzy 1 kHz, res 1", 22050, "rezzy", {1000, 1, 0, 0}, rz(1000, 1, false)},
        {"rezzy 5 kHz, res 10", 44100, "rezzy", {5000, 10, 0, 0}, rz(5000, 10, false)},
        {"rezzy 13 kHz, res 10", 44100, "rezzy", {13000, 10, 0, 0}, rz(13000, 10, false)},
        {"rezzy 5.5 kHz, res 50", 22050, "rezzy", {5500, 50, 0, 0}, rz(5500, 50, false)},
        {"rezzy 12 kHz, res 50", 48000, "rezzy", {12000, 50, 0, 0}, rz(12000, 50, false)},
        {"rezzy 38.4 kHz, res 1", 96000, "rezzy", {38400, 1, 0, 0}, rz(38400, 1, false)},
        {"rezzy 25 kHz, res 100", 96000, "rezzy", {25000, 100, 0, 0}, rz(25000, 100, false)},
        {"rezzy high-pass 2 kHz, res 1", 22050, "rezzy", {2000, 1, 1, 0}, rz(2000, 1, true)},
        {"rezzy high-pass 11 kHz, res 10", 44100, "rezzy", {11000, 10, 1, 0}, rz(11000, 10, true)},
        {"rezzy high-pass 23 kHz, res 50", 96000, "rezzy", {23000, 50, 1, 0}, rz(23000, 50, true)},
        {"moogvcf 2 kHz, res 0.5", 22050, "moogvcf", {2000, 0.5, 1, 0},
         [](sigtest::Engine &e) { return moogvcf(e, 2000, 0.5, 1); }},
        {"moogvcf 28.8 kHz, res 0.9", 96000, "moogvcf", {28800, 0.9, 1, 0},
         [](sigtest::Engine &e) { return moogvcf(e, 28800, 0.9, 1); }},
        {"moogvcf2 1 kHz, res 0.7, full scale 0dbfs", 48000, "moogvcf2", {1000, 0.7, 0, 0},
         [](sigtest::Engine &e) { return moogvcf(e, 1000, 0.7, e.q->zeroDbfs); }},
        {"bqrez 8 kHz, res 50", 22050, "bqrez", {8000, 50, 0, 0}, [](sigtest::Engine &e) { return bqrez(e, 8000, 50, 0); }},
        {"mode 800 Hz, Q 10", 22050, "mode", {800, 10, 0}, [](sigtest::Engine &e) { return resonator(e.q->sr, 800, 10); }},
        {"mode 19.2 kHz, Q 1000", 96000, "mode", {19200, 1000, 0},
         [](sigtest::Engine &e) { return resonator(e.q->sr, 19200, 1000); }},
        {"pareq cut 8.8 kHz, Q 0.5", 22050, "pareq", {8820, 0.1, 0.5, 0, 0},
         [](sigtest::Engine &e) { return pareq(e, 8820, 0.1, 0.5, 0); }},
    };
    for (const Row &r : rows) {
        sigtest::Engine e(r.sr, kKsmps);
        std::vector<Signal> controls;
        for (double v : r.controls)
            controls.push_back(constant(v));
        expect_equal(r.want(e), run(e, r.name, controls), r.label + ", sr " + std::to_string(r.sr));
    }
    // The table above runs bqrez and pareq in mode 0 only; these two loops cover the other modes
    // at one moderate setting each.
    for (int mode = 0; mode <= 4; mode++) {
        sigtest::Engine e(48000, kKsmps);
        expect_equal(bqrez(e, 3000, 2, mode), run(e, "bqrez", {constant(3000), constant(2), constant(mode), constant(0)}),
                     "bqrez mode " + std::to_string(mode));
    }
    for (int mode = 0; mode <= 2; mode++) {
        sigtest::Engine e(48000, kKsmps);
        expect_equal(pareq(e, 2000, 4, 2, mode),
                     run(e, "pareq", {constant(2000), constant(4), constant(2), constant(mode), constant(0)}),
                     "pareq mode " + std::to_string(mode));
    }
}

// Audio-rate cutoff and resonance: the coefficients of every sample, below
// where the cutoff is held.
TEST(ResonantFilters, RezzyFollowsItsRecurrenceAtAudioRate)
{
    constexpr double sr = 44100;
    // The values are rounded to MYFLT so that the reference computes from exactly what the opcode
    // finds in its buffers. The cutoff starts at 500 Hz and ends just under 13000.
    const Signal rising = [](int i) { return static_cast<MYFLT>(500.0 + 12500.0 * i / kLength); };
    const Signal falling = [](int i) { return static_cast<MYFLT>(11000.0 - 9000.0 * i / kLength); };
    const Signal swell = [](int i) { return static_cast<MYFLT>(1.0 + 49.0 * i / kLength); };
    struct Row {
        const char *label;
        bool high;
        Signal cutoff, res;
        uint32_t audio;
    } rows[] = {
        {"low-pass, cutoff rising to 13 kHz", false, rising, constant(10), 2},
        {"high-pass, cutoff falling from 11 kHz", true, falling, constant(10), 2},
        {"low-pass, resonance rising to 50", false, constant(3000), swell, 4},
        {"high-pass, both", true, falling, swell, 6},
    };
    for (const Row &r : rows) {
        sigtest::Engine e(sr, kKsmps);
        // Marked controls reach the opcode sample by sample, while mode and the last input stay
        // fixed. The reference evaluates both of its signals at every sample, which also covers
        // the constant one.
        expect_equal(rezzy(sr, r.high, r.cutoff, r.res),
                     run(e, "rezzy", {r.cutoff, r.res, constant(r.high), constant(0)}, r.audio), r.label);
    }
}

std::string label(const char *name, const std::vector<MYFLT> &controls)
{
    std::string s = name;
    for (MYFLT v : controls)
        s += " " + std::to_string(v);
    return s;
}

// rezzy over its resonance range in both modes. At 96 kHz the low-pass at
// low resonance darkens as its cutoff rises past about 18 kHz, by its own
// formulas and with no hold acting (see the 38.4 kHz row above): there the
// level alone is held to the rule.
TEST(ResonantSweep, RezzyLevelAndBrightnessFollowTheCutoff)
{
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (MYFLT mode : {0.0f, 1.0f})
            for (MYFLT res : {1.0f, 10.0f, 50.0f}) {
                const std::vector<MYFLT> controls = {0, res, mode, 0};
                const Case c{label("rezzy", controls), "rezzy", controls, 1};
                // This is true for two of the eighteen combinations, the low-pass at 96 kHz with
                // resonance 1 and 10. At resonance 50 the brightness is still checked there.
                const bool ownDarkening = sr == 96000 && mode == 0 && res <= 10;
                const std::string bad = sweep::failures(c, sr, !ownDarkening);
                EXPECT_TRUE(bad.empty()) << bad;
            }
}

// Filters whose sweeps already follow the rule, kept so.
TEST(ResonantSweep, MoogvcfAndBqrezLevelAndBrightnessFollowTheCutoff)
{
    // Three moogvcf and nine bqrez settings are swept at three rates. Modes 3 and 4 of bqrez are
    // left out and are covered by the recurrence test alone.
    std::vector<Case> cases;
    for (MYFLT res : {0.0f, 0.5f, 1.0f})
        cases.push_back({label("moogvcf", {0, res, 1, 0}), "moogvcf", {0, res, 1, 0}, 1});
    for (MYFLT mode : {0.0f, 1.0f, 2.0f})
        for (MYFLT res : {0.5f, 10.0f, 100.0f})
            cases.push_back({label("bqrez", {0, res, mode, 0}), "bqrez", {0, res, mode, 0}, 1});
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (const Case &c : cases) {
            const std::string bad = sweep::failures(c, sr, true, 0, 18);
            EXPECT_TRUE(bad.empty()) << bad;
        }
}

// Past where it is held, every cutoff sounds as the held one does, to the
// sample: a sweep past Nyquist neither comes back down nor starts to ring,
// and the low-pass keeps its DC gain of 1 / sqrt(1 + res).
TEST(ResonantSweep, RezzyPastItsHoldSoundsAsTheHeldCutoff)
{
    constexpr double sr = 44100;
    for (MYFLT mode : {0.0f, 1.0f})
        for (MYFLT res : {10.0f, 100.0f}) {
            SCOPED_TRACE(label("rezzy", {res, mode}));
            // Each call builds a new engine and opcode, so every output starts from rest and can
            // be compared exactly with another.
            auto output = [&](double hz, auto x) {
                sigtest::Engine e(sr, kKsmps);
                Op op(e, "rezzy", 1, {sig(kKsmps), k(static_cast<MYFLT>(hz)), k(res), k(mode), k(0)});
                EXPECT_EQ(0, op.init());
                return op.run(8192, x);
            };
            auto noise = [](int n) { return 0.5 * sigtest::noise(n); };
            // The reference cutoff, 17640 Hz, must itself lie at or past the hold for both
            // resonances. The others, 19845, 30870 and 132300 Hz, are then replaced by the same
            // held cutoff, which is why equality is exact.
            const std::vector<MYFLT> held = output(0.4 * sr, noise);
            for (double hz : {0.45 * sr, 0.7 * sr, 3.0 * sr})
                EXPECT_EQ(held, output(hz, noise)) << hz << " Hz";
            if (mode == 0) {
                const std::vector<MYFLT> dc = output(0.45 * sr, [](int) { return 1.0; });
                // The last of 8192 samples is read, long after the transient. The expected level
                // is about 0.3015 for resonance 10 and 0.0995 for 100.
                EXPECT_NEAR(1 / std::sqrt(1.0 + res), dc.back(), 1e-4);
            }
        }
}

}  // namespace
