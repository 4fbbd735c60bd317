// Filters pushed to the edges of their settings: white noise through a grid
// of rates, frequencies up to 0.45 of the rate they run at, and resonances;
// a moment of frequency past Nyquist or below 0; a NaN input sample; and a
// second note on the reused data block. Rows come from the registry, or from
// the main opcode table, which only compiling adds to it.
#pragma once

#include "opcodes/core/tests/signal_fixture.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace stability {

using sigtest::Arg;

// One way to drive a filter. Its arguments come from a frequency (as its
// recurrence sees it: relative to kr at control rate), one resonance-like
// value out of `range` (bandwidth, Q, gain, layers) and the keep-state
// switch. `state`, when given, is the largest magnitude of the state in a
// data block: for filters whose output saturates while the state runs away.
struct Filter {
    std::string label;
    const char *name;
    bool control;
    int freq;  // index of the frequency input; -1: none
    std::function<std::vector<Arg>(int ksmps, MYFLT hz, MYFLT r, bool keep)> args;
    std::vector<MYFLT> range;
    std::function<double(void *)> state = nullptr;
};

inline constexpr int kKsmps = 32;
inline constexpr double kBound = 1000.0;

inline const OpcodeEntry &row(QUAREL *q, const char *name)
{
    int i = find_opcode(q, name);
    return i > 0 ? q->opcodeEntries[i] : opstest::row(name);
}

// The filter on its data block, fed noise period after period.
struct Driver {
    sigtest::Engine &e;
    const Filter &f;
    const OpcodeEntry &r;
    MYFLT res;
    std::vector<double> mem;
    opstest::Statement stmt;
    std::vector<MYFLT> out;
    std::vector<Arg> in;
    int t = 0;

    Driver(sigtest::Engine &engine, const Filter &filter, MYFLT resonance)
        : e(engine), f(filter), r(row(engine.q, filter.name)), res(resonance),
          stmt(1, static_cast<int>(filter.args(engine.ksmps(), 0, resonance, false).size()))
    {
        in = f.args(e.ksmps(), 0, res, false);
        stmt.st.text.inputAudioMask = sigtest::Op::mask(in);
        stmt.st.text.outputAudioMask = f.control ? 0 : 1;
        mem.assign(r.dataSize / sizeof(double) + 2, 0.0);
        auto *h = reinterpret_cast<OpcodeInstanceHeader *>(mem.data());
        h->statement = &stmt.st;
        h->instance = &e.note;
        out.assign(static_cast<size_t>(e.ksmps()), 0.0f);
        auto **slots = reinterpret_cast<MYFLT **>(reinterpret_cast<char *>(mem.data()) +
                                                  quarel::argument_offset(&r));
        slots[0] = out.data();
        for (size_t i = 0; i < in.size(); i++)
            slots[1 + i] = in[i].v.data();
    }
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // Frequencies are given as at audio rate; a control-rate filter sees
    // them scaled to kr.
    MYFLT seen(double hz) const { return static_cast<MYFLT>(f.control ? hz / e.ksmps() : hz); }

    // A new note on the same block.
    int init(bool keep)
    {
        std::vector<Arg> a = f.args(e.ksmps(), 0, res, keep);
        for (size_t i = 0; i < in.size(); i++)
            if (static_cast<int>(i) != f.freq)
                std::copy(a[i].v.begin(), a[i].v.end(), in[i].v.begin());
        return r.initRoutine(e.q, mem.data());
    }

    // One period of noise at `hz` (as at audio rate), its first sample NaN
    // when asked; returns the output's peak, infinite when not finite.
    double period(double hz, bool nan = false)
    {
        if (f.freq >= 0)
            in[static_cast<size_t>(f.freq)].v[0] = seen(hz);
        const int n = f.control ? 1 : e.ksmps();
        for (int i = 0; i < n; i++)
            in[0].v[static_cast<size_t>(i)] = static_cast<MYFLT>(sigtest::noise(t++));
        if (nan)
            in[0].v[0] = NAN;
        EXPECT_EQ(0, (f.control ? r.controlRoutine : r.audioRoutine)(e.q, mem.data()));
        double p = sigtest::peak(std::vector<MYFLT>(out.begin(), out.begin() + n));
        if (f.state)
            p = std::max(p, std::isfinite(f.state(mem.data())) ? f.state(mem.data()) : INFINITY);
        return p;
    }
    double run(double hz, double seconds)
    {
        double p = 0;
        for (int n = static_cast<int>(seconds * e.q->sr / e.ksmps()); n > 0; n--)
            p = std::max(p, period(hz));
        return p;
    }
    // Periods that make up "within one period" of a change: one at audio
    // rate; at control rate a few single values, any of which may be near 0.
    int settle() const { return f.control ? 8 : 1; }
    double heard(double hz)
    {
        double p = 0;
        for (int n = settle(); n > 0; n--)
            p = std::max(p, period(hz));
        return p;
    }
};

// What a new note would give over the next periods of the same noise: a
// narrow cascade starting from rest is quiet at first however sound it is.
inline double fresh(const Driver &d, double hz)
{
    Driver n(d.e, d.f, d.res);
    n.t = d.t;
    EXPECT_EQ(0, n.init(false));
    return n.heard(hz);
}

inline std::string where(const Filter &f, double sr, MYFLT r, double hz)
{
    return f.label + " at sr " + std::to_string(static_cast<int>(sr)) + ", " + std::to_string(r) + ", " +
           std::to_string(hz) + " Hz";
}

// Finite and below kBound over `seconds` of noise at every grid point: the
// four rates, 5 kHz to 0.45 sr (at control rate the same fractions of kr,
// run 16 times as long for a fair number of values).
inline void grid(const Filter &f, double seconds)
{
    for (double sr : sigtest::kGridRates) {
        sigtest::Engine e(sr, kKsmps);
        for (MYFLT r : f.range)
            for (double hz : sigtest::top_band(sr)) {
                Driver d(e, f, r);
                ASSERT_EQ(0, d.init(false));
                double p = d.run(hz, f.control ? 16 * seconds : seconds);
                ASSERT_LT(p, kBound) << where(f, sr, r, hz);
            }
    }
}

// Finite, bounded and at least a tenth as loud as a new note would be.
inline void sounding(Driver &d, double hz, const std::string &what)
{
    const double want = fresh(d, hz), p = d.heard(hz);
    EXPECT_LT(p, kBound) << what;
    EXPECT_GT(p, 0.1 * want) << what;
    EXPECT_GT(p, 0.0) << what;
}

// 0.1 s at 0.7 of the rate and at -500 Hz: bounded meanwhile, and within a
// period of 1 kHz coming back finite, bounded and sounding. A NaN sample:
// sounding again in the next period. A second note on the block, its state
// left NaN, with the switch that keeps it on and off: sounding from the
// first period.
inline void recovery(const Filter &f)
{
    constexpr double kOrdinary = 1000;
    for (double sr : sigtest::kGridRates) {
        sigtest::Engine e(sr, kKsmps);
        for (MYFLT r : f.range) {
            if (f.freq >= 0)
                for (double bad : {0.7 * sr, -500.0}) {
                    Driver d(e, f, r);
                    ASSERT_EQ(0, d.init(false));
                    d.run(kOrdinary, 0.05);
                    EXPECT_LT(d.run(bad, 0.1), kBound) << where(f, sr, r, bad);
                    sounding(d, kOrdinary, "back from " + where(f, sr, r, bad));
                }
            Driver d(e, f, r);
            ASSERT_EQ(0, d.init(false));
            d.run(kOrdinary, 0.01);
            d.period(kOrdinary, true);
            sounding(d, kOrdinary, "after NaN, " + where(f, sr, r, kOrdinary));
            for (bool keep : {true, false}) {
                d.period(kOrdinary, true);
                ASSERT_EQ(0, d.init(keep));
                sounding(d, kOrdinary, "next note, keep " + std::to_string(keep) + ", " + where(f, sr, r, kOrdinary));
            }
        }
    }
}

}  // namespace stability
