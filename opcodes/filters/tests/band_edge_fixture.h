// Filters driven where recurrences run away: white noise of amplitude 1 up
// to the top of the band, a moment of a frequency past Nyquist or below 0,
// a NaN input sample, and a second note on the reused data block.
#pragma once

#include "opcodes/filters/tests/filter_fixture.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace bandedge {

using filtertest::Op;
using sigtest::Arg;
using sigtest::k;
using sigtest::sig;

constexpr int kKsmps = 32;

// One filter setting: the inputs after the signal (the keep-state switch at
// its default), the input that carries the frequency, the input of the
// switch (-1: none), and a mask of the inputs given as audio signals.
struct Case {
    std::string label;
    const char *name;
    std::vector<MYFLT> controls;
    size_t freq = 1;
    int keep = -1;
    uint32_t audio = 1;

    // The inputs with the frequency set to `hz`.
    std::vector<Arg> args(MYFLT hz) const
    {
        std::vector<Arg> in = {audio & 1 ? sig(kKsmps) : k(0)};
        for (MYFLT v : controls)
            in.push_back(in.size() == freq ? k(hz) : k(v));
        for (size_t i = 0; i < in.size(); i++)
            if (audio >> i & 1)
                in[i] = sig(kKsmps, in[i].v[0]);
        return in;
    }
};

// Input `i` set to `v`: the scalar, or every sample of the signal.
inline void set(Op &op, size_t i, MYFLT v)
{
    std::fill(op.in[i].v.begin(), op.in[i].v.end(), v);
}

// Peak of `n` periods fed noise from sample `t` on; infinite when any
// sample is not finite. `energy` collects the sum of squares.
inline double drive(Op &op, int &t, int n, double *energy = nullptr)
{
    double peak = 0;
    for (int p = 0; p < n; p++) {
        for (MYFLT &x : op.in[0].v)
            x = static_cast<MYFLT>(sigtest::noise(t++));
        EXPECT_EQ(0, op.perf()) << op.r.name;
        peak = std::max(peak, sigtest::peak(op.out[0]));
        if (energy)
            for (MYFLT v : op.out[0])
                *energy += static_cast<double>(v) * v;
    }
    return peak;
}

inline int periods(sigtest::Engine &e, double seconds)
{
    return std::max(1, static_cast<int>(seconds * e.q->sr / e.ksmps()));
}

// Noise for `seconds` at every grid point: the ordinary band below (100 Hz
// and 1 kHz) and the top of the band to 0.45 sr, at each grid rate. The
// points whose peak is not below 1000, as text.
inline std::string grid_failures(const std::vector<Case> &cases, double seconds)
{
    std::string failures;
    int count = 0;
    for (double sr : sigtest::kGridRates) {
        sigtest::Engine e(sr, kKsmps);
        std::vector<double> hz = {100, 1000};
        for (double f : sigtest::top_band(sr, 6))
            hz.push_back(f);
        for (const Case &c : cases)
            for (double f : hz) {
                Op op(e, c.name, 1, c.args(static_cast<MYFLT>(f)));
                EXPECT_EQ(0, op.init()) << c.label;
                int t = 0;
                const double peak = drive(op, t, periods(e, seconds));
                if (!(peak < 1000) && ++count <= 12)
                    failures += c.label + " at " + std::to_string(f) + " Hz, sr " + std::to_string(sr) +
                                ": " + std::to_string(peak) + "\n";
            }
    }
    if (count > 12)
        failures += "... " + std::to_string(count) + " points in all\n";
    return failures;
}

// 0.05 s at 1 kHz, 0.1 s at `bad`, then 1 kHz again; and two more notes
// on the data block as the moment left it.
struct Moment {
    double during = 0;                 // peak while the frequency is out
    double back = 0, backEnergy = 0;   // the first period back
    double later = 0, laterEnergy = 0; // the last 0.1 s of half a second back
    double kept = 0, fresh = 0;        // first period of a note with the switch on, and at its default
};

inline Moment through_moment(sigtest::Engine &e, const Case &c, MYFLT bad)
{
    Moment m;
    Op op(e, c.name, 1, c.args(1000));
    EXPECT_EQ(0, op.init()) << c.label;
    int t = 0;
    drive(op, t, periods(e, 0.05));
    set(op, c.freq, bad);
    m.during = drive(op, t, periods(e, 0.1));
    set(op, c.freq, 1000);
    m.back = drive(op, t, 1, &m.backEnergy);
    drive(op, t, periods(e, 0.4));
    m.later = drive(op, t, periods(e, 0.1), &m.laterEnergy);

    // The next notes start where a note ending in the moment left off.
    Op reused(e, c.name, 1, c.args(1000));
    EXPECT_EQ(0, reused.init());
    t = 0;
    set(reused, c.freq, bad);
    drive(reused, t, periods(e, 0.1));
    set(reused, c.freq, 1000);
    const MYFLT defaultKeep = c.keep < 0 ? 0 : reused.in[static_cast<size_t>(c.keep)].v[0];
    for (MYFLT keep : {1.0f, defaultKeep}) {
        if (c.keep >= 0)
            set(reused, static_cast<size_t>(c.keep), keep);
        EXPECT_EQ(0, reused.init());
        (keep == 1.0f ? m.kept : m.fresh) = drive(reused, t, 1);
    }
    return m;
}

// Checks `through_moment` at every grid rate for a cutoff of 0.7 sr and of
// -500 Hz: bounded during the moment, finite and sounding in the first
// period back, below 1000 and sounding half a second on, and the next notes
// finite from their first sample. Transients of a state built at the edge
// of the band stay below 1e5.
inline void expect_recovery(const std::vector<Case> &cases)
{
    for (double sr : sigtest::kGridRates) {
        sigtest::Engine e(sr, kKsmps);
        for (const Case &c : cases)
            for (double bad : {0.7 * sr, -500.0}) {
                SCOPED_TRACE(c.label + ", sr " + std::to_string(sr) + ", " + std::to_string(bad) + " Hz");
                const Moment m = through_moment(e, c, static_cast<MYFLT>(bad));
                EXPECT_LT(m.during, 1e5);
                EXPECT_LT(m.back, 1e5);
                EXPECT_GT(m.backEnergy, 0.0);
                EXPECT_LT(m.later, 1000.0);
                EXPECT_GT(m.laterEnergy, 0.0);
                EXPECT_LT(m.kept, 1e5);
                EXPECT_LT(m.fresh, 1e5);
            }
    }
}

// A NaN sample in the third period: the fourth is finite and sounds, and
// so is the next 0.1 s, past what a delay line brings round again.
inline void expect_nan_recovery(const std::vector<Case> &cases)
{
    sigtest::Engine e(44100, kKsmps);
    for (const Case &c : cases) {
        Op op(e, c.name, 1, c.args(1000));
        ASSERT_EQ(0, op.init()) << c.label;
        int t = 0;
        drive(op, t, 2);
        for (MYFLT &x : op.in[0].v)
            x = static_cast<MYFLT>(sigtest::noise(t++));
        op.in[0].v[static_cast<size_t>(op.in[0].v.size() / 2)] = NAN;
        EXPECT_EQ(0, op.perf());
        double next = 0, rest = 0;
        EXPECT_LT(drive(op, t, 1, &next), 1000.0) << c.label;
        EXPECT_GT(next, 0.0) << c.label;
        EXPECT_LT(drive(op, t, periods(e, 0.1), &rest), 1000.0) << c.label;
        EXPECT_GT(rest, 0.0) << c.label;
    }
}

}  // namespace bandedge
