// Signal opcodes on hand-built data blocks: an engine at chosen rates, one
// opcode whose arguments are scalars or ksmps-sample signals, a stand-in
// instrument instance for the routines that read p3 or the release state,
// and a whole-engine render that collects the output of every period.
#pragma once

#include "opcodes/core/tests/ops_fixture.h"
#include "engine/performance/instance.h"
#include "engine/performance/rates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>


namespace sigtest {

// An engine whose rate constants are those the orchestra loader derives.
struct Engine : opstest::Engine {
    InstrumentInstance note{};

    Engine(double sr, int ksmps) : opstest::Engine(ksmps)
    {
        q->sr = static_cast<float>(sr);
        q->kr = static_cast<float>(sr / ksmps);
        quarel::set_rate_constants(q);
        q->currentInstance = &note;
        note.p3 = 1.0f;
    }
    int ksmps() const { return q->ksmps; }
};

// One argument: a scalar, or a signal of ksmps samples.
struct Arg {
    std::vector<MYFLT> v;
    bool audio = false;
};

inline Arg k(MYFLT x) { return {{x}, false}; }
inline Arg sig(int ksmps, MYFLT x = 0.0f) { return {std::vector<MYFLT>(static_cast<size_t>(ksmps), x), true}; }

// An opcode's data block laid out as the engine lays it out: header,
// output pointers, input pointers, private fields (some rows keep them
// before the pointers), all zero at first.
struct Op {
    const char *name;
    std::vector<double> mem;
    opstest::Statement stmt;
    std::vector<std::vector<MYFLT>> out;
    std::vector<Arg> in;

    // `audioOuts`: bit n marks output n as an audio variable.
    Op(Engine &e, const char *opcode, int outs, std::vector<Arg> ins, int audioOuts = 1)
        : name(opcode), stmt(outs, static_cast<int>(ins.size()), mask(ins)), in(std::move(ins))
    {
        stmt.st.text.outputAudioMask = audioOuts;
        mem.assign(opstest::row(name).dataSize / sizeof(double) + 2, 0.0);
        header()->statement = &stmt.st;
        header()->instance = &e.note;
        out.assign(static_cast<size_t>(outs), std::vector<MYFLT>(static_cast<size_t>(e.ksmps()), 0.0f));
        // Every output letter of the row has its slot, used or not.
        const char *letters = opstest::row(name).outputTypes;
        int outSlots = std::max(outs, letters ? static_cast<int>(std::strlen(letters)) : 0);
        auto **slots = arguments();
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
    MYFLT **arguments()
    {
        return reinterpret_cast<MYFLT **>(reinterpret_cast<char *>(mem.data()) +
                                          quarel::argument_offset(&opstest::row(name)));
    }
    void *data() { return mem.data(); }
    template <class S>
    S &as() { return *static_cast<S *>(data()); }

    // Makes output 0 the same variable as input `i` (in-place processing).
    void alias(int i)
    {
        arguments()[0] = in[static_cast<size_t>(i)].v.data();
        aliased = i;
    }
    int aliased = -1;
    const std::vector<MYFLT> &result() const
    {
        return aliased < 0 ? out[0] : in[static_cast<size_t>(aliased)].v;
    }

    int init(QUAREL *q) { return opstest::run(q, name, 'i', data()); }
    int perf(QUAREL *q, char rate) { return opstest::run(q, name, rate, data()); }

    // Output 0 of `periods` periods: one value each at rate 'k', ksmps
    // samples each at rate 'a'. `feed` may set the inputs before each one.
    template <class F>
    std::vector<MYFLT> run(QUAREL *q, char rate, int periods, F &&feed)
    {
        std::vector<MYFLT> r;
        for (int n = 0; n < periods; n++) {
            feed(n);
            EXPECT_EQ(0, perf(q, rate)) << name << " period " << n;
            const std::vector<MYFLT> &o = result();
            r.insert(r.end(), o.begin(), o.begin() + (rate == 'k' ? 1 : static_cast<long>(o.size())));
        }
        return r;
    }
    std::vector<MYFLT> run(QUAREL *q, char rate, int periods)
    {
        return run(q, rate, periods, [](int) {});
    }
};

// A sine table of `n` points (n a power of two) and its guard point.
inline std::vector<MYFLT> sine_table(int n)
{
    std::vector<MYFLT> v(static_cast<size_t>(n) + 1);
    for (int i = 0; i <= n; i++)
        v[static_cast<size_t>(i)] = static_cast<MYFLT>(std::sin(2.0 * std::numbers::pi * i / n));
    return v;
}

// Deterministic white noise in [-1, 1): the same sequence on every run.
inline double noise(int n)
{
    uint32_t x = static_cast<uint32_t>(n) * 2654435761u + 0x9e3779b9u;
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x / 2147483648.0 - 1.0;
}

// The sample rates filters are held stable at, and the top of each band:
// `points` frequencies from 5 kHz to 0.45 x sr.
inline constexpr double kGridRates[] = {22050, 44100, 48000, 96000};
inline std::vector<double> top_band(double sr, int points = 12)
{
    std::vector<double> f;
    const double lo = 5000, hi = 0.45 * sr;
    for (int i = 0; i < points; i++)
        f.push_back(lo + (hi - lo) * i / (points - 1));
    return f;
}

// Largest magnitude of the samples; infinity when any is not finite.
inline double peak(const std::vector<MYFLT> &v, size_t from = 0)
{
    double m = 0;
    for (size_t i = from; i < v.size(); i++) {
        if (!std::isfinite(v[i]))
            return INFINITY;
        m = std::max(m, static_cast<double>(std::fabs(v[i])));
    }
    return m;
}

// Compiles an orchestra and a score through the whole engine and collects
// the first output channel of every period until the score ends.
struct Render {
    QUAREL *q = nullptr;
    std::string messages;
    int compileResult = 0;
    std::vector<MYFLT> samples;

    Render(const std::string &orchestra, const char *score)
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        const char *argv[] = {"quarel", "-n", "-d"};
        compileResult = quarelCompileFromStrings(q, orchestra.c_str(), score, 3,
                                                 const_cast<char **>(argv));
        if (compileResult != 0)
            return;
        for (int periods = 0; periods < 200000 && quarelPerformKsmps(q) == 0; periods++) {
            const MYFLT *spout = quarelGetSpout(q);
            int n = quarelGetNchnls(q);
            for (int i = 0; i < quarelGetKsmps(q); i++)
                samples.push_back(spout[i * n]);
        }
    }
    ~Render() { quarelDestroy(q); }
    Render(const Render &) = delete;
    Render &operator=(const Render &) = delete;

    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Render *>(quarelGetHostData(q))->messages += text;
    }
};

}  // namespace sigtest
