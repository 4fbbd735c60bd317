// Compiles an orchestra and a score through the whole engine and performs
// them to the end without writing sound, keeping every message.
#pragma once

#include "quarel.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace orchestratest {

// Rates that keep the periods countable: 100 periods a second.
inline constexpr const char *kHeader = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n";

// The constructor does the whole run, so a test only reads the fields afterwards. Copying is
// deleted because the engine holds this object's address and the destructor destroys q.
struct Performance {
    QUAREL *q = nullptr;
    std::string messages;
    int compileResult = 0;
    int periods = 0;

    Performance(const std::string &orchestra, const char *score,
                std::vector<std::string> options = {})
    {
        q = quarelCreate(this);
        // Set before compiling so that compile messages are kept too.
        quarelSetMessageCallback(q, record);
        std::vector<std::string> args = {"quarel", "-n", "-d"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char *> argv;
        // By reference, since argv must point into the strings of args, which must not change
        // until compilation is done.
        for (std::string &a : args)
            argv.push_back(a.data());
        std::string orc = kHeader + orchestra;
        compileResult = quarelCompileFromStrings(q, orc.c_str(), score,
                                                 static_cast<int>(argv.size()), argv.data());
        if (compileResult != 0)
            return;
        // Counts only calls that return 0. The cap ends an endless score after 100000 periods,
        // 1000 seconds at kHeader's rates.
        while (periods < 100000 && quarelPerformKsmps(q) == 0)
            periods++;
    }
    ~Performance() { quarelDestroy(q); }
    Performance(const Performance &) = delete;
    Performance &operator=(const Performance &) = delete;

    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        // Longer messages are cut to 4095 characters.
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Performance *>(quarelGetHostData(q))->messages += text;
    }

    size_t count(const std::string &what) const
    {
        size_t n = 0;
        // Resuming one character on counts overlapping matches: "aa" occurs twice in "aaa".
        for (size_t at = messages.find(what); at != std::string::npos;
             at = messages.find(what, at + 1))
            n++;
        return n;
    }
};

}  // namespace orchestratest
