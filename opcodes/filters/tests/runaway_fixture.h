// Filters driven where recurrences run away: white noise over the top of
// the band at each rate the engine runs at, a moment of a frequency past
// Nyquist or below 0, a reused instance after it, and an input sample that
// is not a number. Failures are gathered into one text per test.
#pragma once

#include "opcodes/filters/tests/effects_fixture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace runaway {

using filtertest::Arg;
using filtertest::Op;

constexpr int kKsmps = 32;
constexpr double kBound = 1000.0;

using Setting = std::vector<MYFLT>;

struct Filter {
    const char *name;
    int outs;
    // All inputs, the audio input first, for frequency f and one setting.
    std::function<std::vector<Arg>(double sr, MYFLT f, const Setting &)> args;
    std::vector<Setting> settings;  // over the resonance range
    std::vector<size_t> freqArgs;   // the inputs that take the frequency
    int keepArg = -1;               // the keep-state switch, if any
};

// The first lines of a list of failures, and how many more there are.
inline std::string first_lines(const std::string &text, int lines = 30)
{
    size_t at = 0;
    for (int i = 0; i < lines; i++) {
        at = text.find('\n', at);
        if (at == std::string::npos)
            return text;
        at++;
    }
    if (at >= text.size())
        return text;
    const long more = std::count(text.begin() + static_cast<long>(at), text.end(), '\n');
    return text.substr(0, at) + "... and " + std::to_string(more) + " more\n";
}

inline std::string describe(const Filter &f, double sr, double hz, const Setting &s)
{
    std::string t = std::string(f.name) + " sr " + std::to_string(static_cast<int>(sr)) + " at " +
                    std::to_string(hz) + " [";
    for (MYFLT v : s)
        t += " " + std::to_string(v);
    return t + " ]";
}

// What the outputs did over `samples` samples of noise from sample `from` on:
// the largest magnitude (infinity when any is not finite) and the largest
// swing of one output, which a held or stuck output does not have. `poison`,
// when set, replaces the input sample of that index.
struct Level {
    double peak = 0, swing = 0;
    bool sounding() const { return peak < kBound && swing > 1e-3; }
};

inline Level noise_run(Op &op, int from, int samples, int poisonAt = -1, MYFLT poison = 0)
{
    Level l;
    std::vector<double> lo(op.out.size(), INFINITY), hi(op.out.size(), -INFINITY);
    const int ks = op.q->ksmps;
    for (int s = from; s < from + samples; s += ks) {
        for (int i = 0; i < ks; i++)
            op.in[0].v[static_cast<size_t>(i)] =
                s + i == poisonAt ? poison : static_cast<MYFLT>(sigtest::noise(s + i));
        EXPECT_EQ(0, op.perf());
        for (size_t o = 0; o < op.out.size(); o++) {
            l.peak = std::max(l.peak, sigtest::peak(op.out[o]));
            for (MYFLT v : op.out[o]) {
                lo[o] = std::min(lo[o], static_cast<double>(v));
                hi[o] = std::max(hi[o], static_cast<double>(v));
            }
        }
    }
    for (size_t o = 0; o < op.out.size(); o++)
        l.swing = std::max(l.swing, hi[o] - lo[o]);
    return l;
}

inline double noise_peak(Op &op, int from, int samples) { return noise_run(op, from, samples).peak; }

inline void set_frequency(Op &op, const Filter &f, MYFLT hz)
{
    for (size_t i : f.freqArgs)
        op.in[i].v[0] = hz;
}

// Noise over the top of the band at every rate and setting: finite and below
// the bound throughout. The lines of what fails.
inline std::string grid_failures(const std::vector<Filter> &filters, double seconds = 0.1)
{
    std::string bad;
    for (const Filter &f : filters)
        for (double sr : sigtest::kGridRates)
            for (double hz : sigtest::top_band(sr))
                for (const Setting &s : f.settings) {
                    effectstest::Env e(sr, kKsmps);
                    Op op(e, f.name, f.outs, f.args(sr, static_cast<MYFLT>(hz), s));
                    EXPECT_EQ(0, op.init());
                    const double peak = noise_peak(op, 0, static_cast<int>(sr * seconds));
                    if (!(peak < kBound))
                        bad += describe(f, sr, hz, s) + ": " + std::to_string(peak) + "\n";
                }
    return first_lines(bad);
}

// At 1 kHz, then 0.1 s at 0.7 sr or at -500 Hz, then 1 kHz again: bounded
// during the moment, finite, bounded and sounding in the period after it.
// A second note on the block, initialised while the moment still holds the
// state, is finite and bounded from its first sample, with the keep-state
// switch on and at its default.
inline std::string moment_failures(const std::vector<Filter> &filters)
{
    std::string bad;
    for (const Filter &f : filters)
        for (double sr : sigtest::kGridRates)
            for (double moment : {0.7 * sr, -500.0}) {
                const Setting &s = f.settings.front();
                const std::string what = describe(f, sr, moment, s);
                const int tenth = static_cast<int>(sr / 10);
                effectstest::Env e(sr, kKsmps);
                Op op(e, f.name, f.outs, f.args(sr, 1000, s));
                EXPECT_EQ(0, op.init());
                noise_peak(op, 0, tenth);
                set_frequency(op, f, static_cast<MYFLT>(moment));
                const double during = noise_peak(op, tenth, tenth);
                if (!(during < kBound))
                    bad += what + ": " + std::to_string(during) + " during the moment\n";
                set_frequency(op, f, 1000);
                const Level after = noise_run(op, 2 * tenth, kKsmps);
                if (!after.sounding())
                    bad += what + ": " + std::to_string(after.peak) + " in the period after\n";

                Op reused(e, f.name, f.outs, f.args(sr, 1000, s));
                EXPECT_EQ(0, reused.init());
                noise_peak(reused, 0, tenth);
                set_frequency(reused, f, static_cast<MYFLT>(moment));
                noise_peak(reused, tenth, tenth);
                set_frequency(reused, f, 1000);
                const MYFLT keep = f.keepArg < 0 ? 0 : reused.in[static_cast<size_t>(f.keepArg)].v[0];
                for (MYFLT sw : {MYFLT{1}, keep}) {
                    if (f.keepArg >= 0)
                        reused.in[static_cast<size_t>(f.keepArg)].v[0] = sw;
                    EXPECT_EQ(0, reused.init());
                    const double next = noise_peak(reused, 0, kKsmps);
                    if (!(next < kBound))
                        bad += what + ": next note " + std::to_string(next) + " with switch " +
                               std::to_string(sw) + "\n";
                }
            }
    return first_lines(bad);
}

// A not-a-number or infinite input sample: from the next period on the
// output is finite, and sounding. (How loud is the filter's own answer to
// such an impulse: where tanh saturates it, it is finite but large.)
inline std::string poison_failures(const std::vector<Filter> &filters, double sr = 44100)
{
    std::string bad;
    for (const Filter &f : filters)
        for (MYFLT poison : {std::nanf(""), INFINITY}) {
            const Setting &s = f.settings.front();
            effectstest::Env e(sr, kKsmps);
            Op op(e, f.name, f.outs, f.args(sr, 1000, s));
            EXPECT_EQ(0, op.init());
            const int lead = 64 * kKsmps;  // longer than the delays of the lines
            noise_run(op, 0, lead, lead - 5, poison);
            const Level next = noise_run(op, lead, kKsmps);
            const double rest = noise_peak(op, lead + kKsmps, static_cast<int>(sr / 10));
            if (!(std::isfinite(next.peak) && next.swing > 1e-3 && std::isfinite(rest)))
                bad += describe(f, sr, 1000, s) + " after " + std::to_string(poison) + ": " +
                       std::to_string(next.peak) + ", then " + std::to_string(rest) + "\n";
        }
    return first_lines(bad);
}

}  // namespace runaway
