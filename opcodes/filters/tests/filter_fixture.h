// Filter opcodes on hand-built data blocks: the rows come from the engine's
// registry, as pre-compilation leaves it, and run on the stand-in instance
// of the signal fixture. Sines are measured by their steady-state gain.
#pragma once

#include "opcodes/core/tests/signal_fixture.h"
#include "engine/core/registry.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace filtertest {

using sigtest::Arg;
using sigtest::k;
using sigtest::sig;

// The registered row with that name.
inline const OpcodeEntry &row(QUAREL *q, const char *name)
{
    int i = find_opcode(q, name);
    if (i <= 0) {
        ADD_FAILURE() << "no row " << name;
        static const OpcodeEntry none{};
        return none;
    }
    return q->opcodeEntries[i];
}

// One opcode's data block: header, output pointers, input pointers, state.
struct Op {
    QUAREL *q;
    const OpcodeEntry &r;
    std::vector<double> mem;
    opstest::Statement stmt;
    std::vector<std::vector<MYFLT>> out;
    std::vector<Arg> in;

    Op(sigtest::Engine &e, const char *name, int outs, std::vector<Arg> ins)
        : q(e.q), r(row(e.q, name)), stmt(outs, static_cast<int>(ins.size()), mask(ins)),
          in(std::move(ins))
    {
        stmt.st.text.outputAudioMask = (1 << outs) - 1;
        mem.assign(r.dataSize / sizeof(double) + 2, 0.0);
        header()->statement = &stmt.st;
        header()->instance = &e.note;
        out.assign(static_cast<size_t>(outs), std::vector<MYFLT>(static_cast<size_t>(e.ksmps()), 0.0f));
        int outSlots = std::max(outs, r.outputTypes ? static_cast<int>(std::strlen(r.outputTypes)) : 0);
        auto **slots = reinterpret_cast<MYFLT **>(header() + 1);
        for (int i = 0; i < outs; i++)
            slots[i] = out[static_cast<size_t>(i)].data();
        for (size_t i = 0; i < in.size(); i++)
            slots[outSlots + static_cast<int>(i)] = in[i].v.data();
    }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;

    static int mask(const std::vector<Arg> &ins)
    {
        int m = 0;
        for (size_t i = 0; i < ins.size(); i++)
            if (ins[i].audio)
                m |= 1 << i;
        return m;
    }
    OpcodeInstanceHeader *header() { return reinterpret_cast<OpcodeInstanceHeader *>(mem.data()); }
    void *data() { return mem.data(); }

    int init() { return r.initRoutine(q, data()); }
    int perf() { return (r.audioRoutine ? r.audioRoutine : r.controlRoutine)(q, data()); }

    // Output `o` for `n` samples of input 0 given by x(sample index).
    template <class X>
    std::vector<MYFLT> run(int n, X &&x, int o = 0)
    {
        std::vector<MYFLT> r;
        const int ks = q->ksmps;
        for (int s = 0; s < n; s += ks) {
            if (in[0].audio)
                for (int i = 0; i < ks; i++)
                    in[0].v[static_cast<size_t>(i)] = static_cast<MYFLT>(x(s + i));
            EXPECT_EQ(0, perf()) << r.size();
            r.insert(r.end(), out[static_cast<size_t>(o)].begin(), out[static_cast<size_t>(o)].end());
        }
        return r;
    }
    // All outputs for `n` samples.
    template <class X>
    std::vector<std::vector<MYFLT>> run_all(int n, X &&x)
    {
        std::vector<std::vector<MYFLT>> r(out.size());
        const int ks = q->ksmps;
        for (int s = 0; s < n; s += ks) {
            for (int i = 0; i < ks; i++)
                in[0].v[static_cast<size_t>(i)] = static_cast<MYFLT>(x(s + i));
            EXPECT_EQ(0, perf());
            for (size_t o = 0; o < out.size(); o++)
                r[o].insert(r[o].end(), out[o].begin(), out[o].end());
        }
        return r;
    }
};

inline double impulse(int n) { return n == 0 ? 1.0 : 0.0; }

// Gain of a sine of `hz` through the filter: the amplitude of the output's
// projection onto that frequency over whole cycles after the transient.
template <class Filter>
double sine_gain(double sr, double hz, Filter &&filter, int settle = 8000, int measure = 8000)
{
    const double w = 2 * std::numbers::pi * hz / sr;
    std::vector<MYFLT> y = filter(settle + measure, [w](int n) { return std::sin(w * n); });
    double c = 0, s = 0;
    for (int n = settle; n < settle + measure; n++) {
        c += y[static_cast<size_t>(n)] * std::cos(w * n);
        s += y[static_cast<size_t>(n)] * std::sin(w * n);
    }
    return 2.0 * std::hypot(c, s) / measure;
}

// Magnitude of b(z)/a(z) at angle w, coefficients in ascending powers of 1/z.
inline double response(const std::vector<double> &b, const std::vector<double> &a, double w)
{
    auto eval = [w](const std::vector<double> &c) {
        double re = 0, im = 0;
        for (size_t k = 0; k < c.size(); k++) {
            re += c[k] * std::cos(w * static_cast<double>(k));
            im -= c[k] * std::sin(w * static_cast<double>(k));
        }
        return std::hypot(re, im);
    };
    return eval(b) / eval(a);
}

}  // namespace filtertest
