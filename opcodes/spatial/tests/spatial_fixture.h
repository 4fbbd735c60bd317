// Spatial opcodes on hand-built data blocks (the filter fixture's Op on an
// engine that runs the deinit callbacks its opcodes register), and whole
// orchestras rendered with every output channel kept.
#pragma once

#include "opcodes/filters/tests/filter_fixture.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spatialtest {

using filtertest::Op;
using sigtest::Arg;
using sigtest::k;
using sigtest::sig;

struct Env : sigtest::Engine {
    explicit Env(int ksmps = 4, double sr = 1000.0) : sigtest::Engine(sr, ksmps) {}
    ~Env() { end_note(); }
    // Ends the stand-in note: its deinit callbacks run while the data blocks
    // they were registered for still exist.
    void end_note() { quarelDeinitialiseOpcodes(q, &note); }

    size_t count_messages(const std::string &what) const
    {
        size_t n = 0;
        for (size_t at = messages.find(what); at != std::string::npos; at = messages.find(what, at + 1))
            n++;
        return n;
    }
};

// Renders an orchestra; frames[period][channel][sample].
struct MultiRender {
    QUAREL *q = nullptr;
    std::string messages;
    int compileResult = 0;
    int nchnls = 0;
    std::vector<std::vector<std::vector<MYFLT>>> frames;

    MultiRender(const std::string &orchestra, const char *score)
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        const char *argv[] = {"quarel", "-n", "-d"};
        compileResult = quarelCompileFromStrings(q, orchestra.c_str(), score, 3,
                                                 const_cast<char **>(argv));
        if (compileResult != 0)
            return;
        nchnls = quarelGetNchnls(q);
        for (int periods = 0; periods < 100000 && quarelPerformKsmps(q) == 0; periods++) {
            const MYFLT *spout = quarelGetSpout(q);
            const int ks = quarelGetKsmps(q);
            std::vector<std::vector<MYFLT>> f(static_cast<size_t>(nchnls));
            for (int c = 0; c < nchnls; c++)
                for (int i = 0; i < ks; i++)
                    f[static_cast<size_t>(c)].push_back(spout[i * nchnls + c]);
            frames.push_back(std::move(f));
        }
    }
    ~MultiRender() { quarelDestroy(q); }
    MultiRender(const MultiRender &) = delete;
    MultiRender &operator=(const MultiRender &) = delete;

    // Sample `i` of channel `c` in period `period`.
    MYFLT at(size_t period, int c, int i = 0) const
    {
        return frames.at(period).at(static_cast<size_t>(c)).at(static_cast<size_t>(i));
    }

    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<MultiRender *>(quarelGetHostData(q))->messages += text;
    }
};

// Orchestra header: 10 samples a period, 100 periods a second.
inline std::string header(int nchnls)
{
    return "sr = 1000\nkr = 100\nksmps = 10\nnchnls = " + std::to_string(nchnls) + "\n0dbfs = 1\n";
}

}  // namespace spatialtest
