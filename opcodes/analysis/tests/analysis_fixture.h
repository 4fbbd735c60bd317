// Whole-engine runs of the analysis opcodes at chosen rates: the last
// output sample of every period (an opcode's k output sent through "out")
// and every message.
#pragma once

#include "quarel.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace analysistest {

struct Render {
    QUAREL *q = nullptr;
    std::string messages;
    int compileResult = 0;
    std::vector<MYFLT> periods;  // last sample of every period: a k value sent out whole
    std::vector<MYFLT> samples;  // every sample

    Render(int sr, int ksmps, const std::string &body, const char *score, bool displays = false)
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        const char *argv[] = {"quarel", "-n", displays ? "-g" : "-d"};
        const std::string orc = "sr = " + std::to_string(sr) + "\nksmps = " +
                                std::to_string(ksmps) + "\nnchnls = 1\n0dbfs = 1\n" + body;
        compileResult = quarelCompileFromStrings(q, orc.c_str(), score, 3,
                                                 const_cast<char **>(argv));
        if (compileResult != 0)
            return;
        for (int n = 0; n < 1000000 && quarelPerformKsmps(q) == 0; n++) {
            const MYFLT *spout = quarelGetSpout(q);
            periods.push_back(spout[quarelGetKsmps(q) - 1]);
            samples.insert(samples.end(), spout, spout + quarelGetKsmps(q));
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
    bool said(const std::string &what) const { return messages.find(what) != std::string::npos; }
};

}  // namespace analysistest
