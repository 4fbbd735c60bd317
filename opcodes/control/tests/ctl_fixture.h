// Whole-orchestra runs for the control generators and sequencers: the
// values an orchestra leaves in a table, the first output channel of every
// period, and a model of the engine-wide generator's two draws.
#pragma once

#include "tests/support/orchestra_run.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ctltest {

using orchestratest::Performance;

// The values of table `number` with its guard point; empty when it is not there.
inline std::vector<MYFLT> table(const Performance &p, int number)
{
    MYFLT *t = nullptr;
    int n = quarelGetTable(p.q, &t, number);
    if (n < 0)
        return {};
    return std::vector<MYFLT>(t, t + n + 1);
}

// Compiles under the fixture's header and keeps spout's first channel.
struct Render {
    QUAREL *q = nullptr;
    std::string messages;
    int compileResult = 0;
    std::vector<MYFLT> samples;

    Render(const std::string &orchestra, const char *score, int nchnls = 1)
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        const char *argv[] = {"quarel", "-n", "-d"};
        std::string orc = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = " + std::to_string(nchnls) +
                          "\n" + orchestra;
        compileResult = quarelCompileFromStrings(q, orc.c_str(), score, 3,
                                                 const_cast<char **>(argv));
        if (compileResult != 0)
            return;
        for (int periods = 0; periods < 100000 && quarelPerformKsmps(q) == 0; periods++) {
            const MYFLT *spout = quarelGetSpout(q);
            for (int i = 0; i < quarelGetKsmps(q); i++)
                for (int c = 0; c < nchnls; c++)
                    frames.push_back(spout[i * nchnls + c]);
            for (int i = 0; i < quarelGetKsmps(q); i++)
                samples.push_back(spout[i * nchnls]);
        }
    }
    ~Render() { quarelDestroy(q); }
    Render(const Render &) = delete;
    Render &operator=(const Render &) = delete;

    std::vector<MYFLT> frames;  // every channel, interleaved

    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Render *>(quarelGetHostData(q))->messages += text;
    }
    size_t count(const std::string &what) const
    {
        size_t n = 0;
        for (size_t at = messages.find(what); at != std::string::npos;
             at = messages.find(what, at + 1))
            n++;
        return n;
    }
};

// The engine-wide generator as its formulas give it, from the state a new
// engine starts with.
struct Lcg {
    uint32_t state = 2345678u;
    MYFLT uni()
    {
        state = state * 214013u + 2531011u;
        return static_cast<MYFLT>((state >> 1) * 4.656612875245797e-10);
    }
    MYFLT bi()
    {
        state = 2531011u - state * 214013u;
        return static_cast<MYFLT>(static_cast<int32_t>(state) * 4.656612875245797e-10);
    }
};

// Lines that write a k-rate value per period into a table from index 0.
inline std::string record_k(const std::string &var, int table)
{
    return "  tablew " + var + ", kc_, " + std::to_string(table) + "\n";
}
inline constexpr const char *kCounter = "  kc_ init 0\n";
inline constexpr const char *kCount = "  kc_ = kc_ + 1\n";

}  // namespace ctltest
