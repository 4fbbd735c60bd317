// Compiles an orchestra and score and performs them, keeping every output
// sample (channels interleaved) and every message.
#pragma once

#include "quarel.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace spectraltest {

// Runs one engine from construction to destruction: the constructor compiles and, unless told not
// to, performs the whole score, while step gathers the output and record the messages. A caller
// that passes perform as false drives the periods itself, calls step for each one it wants kept,
// and sets channels before using channel(), since it stays 1. The engine holds this object's
// address as host data, so copying is disabled.
struct Render {
    QUAREL *q = nullptr;
    std::string messages;
    std::vector<float> out;
    int compileResult = 0;
    int channels = 1;

    Render(const std::string &header, const std::string &orchestra, const char *score,
           bool perform = true, std::vector<std::string> options = {})
    {
        q = quarelCreate(this);
        // Installed before compiling so that compile errors are recorded too.
        quarelSetMessageCallback(q, record);
        std::vector<std::string> args = {"quarel", "-n", "-d"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char *> argv;
        // The pointers refer into args, which must stay unchanged until compilation returns.
        for (std::string &a : args)
            argv.push_back(a.data());
        std::string orc = header + orchestra;
        compileResult = quarelCompileFromStrings(q, orc.c_str(), score,
                                                 static_cast<int>(argv.size()), argv.data());
        if (compileResult != 0 || !perform)
            return;
        channels = q->nchnls;
        // The limit ends a score that would otherwise never finish.
        for (int i = 0; i < 1000000 && quarelPerformKsmps(q) == 0; i++)
            step();
    }
    // Keeps the period just performed.
    void step()
    {
        const MYFLT *s = quarelGetSpout(q);
        out.insert(out.end(), s, s + q->ksmps * q->nchnls);
    }
    ~Render() { quarelDestroy(q); }
    Render(const Render &) = delete;
    Render &operator=(const Render &) = delete;

    std::vector<float> channel(int c) const
    {
        std::vector<float> v;
        for (size_t i = size_t(c); i < out.size(); i += size_t(channels))
            v.push_back(out[i]);
        return v;
    }
    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        // Longer messages are cut to 4095 characters.
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Render *>(quarelGetHostData(q))->messages += text;
    }
    bool said(const std::string &text) const { return messages.find(text) != std::string::npos; }
};

}  // namespace spectraltest
