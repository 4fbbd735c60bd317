// Performs an orchestra and a score and keeps what the instruments wrote
// to the output, period by period, with every message; and writes small
// sound files for them to read.
#pragma once

#include "quarel.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace rendertest {

struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/quarel_stream_XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Writes interleaved samples (±1.0 scale) in the given libsndfile format.
inline void write_sound(const std::string &path, int format, int rate, int channels,
                        const std::vector<float> &samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    sf_writef_float(sf, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(sf);
}

// frames samples whose value k / 4096 is exact in 16 bits and gives
// 8 * k on the engine's default 32768 scale.
inline std::vector<float> ramp(int frames, int channels = 1)
{
    std::vector<float> v;
    for (int k = 0; k < frames; k++)
        for (int c = 0; c < channels; c++)
            v.push_back(static_cast<float>(k * (c + 1)) / 4096.0f);
    return v;
}

struct Render {
    QUAREL *q = nullptr;
    std::string messages;
    std::vector<float> out;  // interleaved, nchnls channels
    int compileResult = 0;

    Render(const std::string &header, const std::string &orchestra, const std::string &score,
           std::vector<std::string> options = {})
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        std::vector<std::string> args = {"quarel", "-n", "-d"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        std::string orc = header + orchestra;
        compileResult = quarelCompileFromStrings(q, orc.c_str(), score.c_str(),
                                                 static_cast<int>(argv.size()), argv.data());
        if (compileResult != 0)
            return;
        const int n = quarelGetKsmps(q) * quarelGetNchnls(q);
        for (int periods = 0; periods < 200000 && quarelPerformKsmps(q) == 0; periods++) {
            const MYFLT *spout = quarelGetSpout(q);
            out.insert(out.end(), spout, spout + n);
        }
    }
    ~Render() { quarelDestroy(q); }
    Render(const Render &) = delete;
    Render &operator=(const Render &) = delete;

    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        char text[8192];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Render *>(quarelGetHostData(q))->messages += text;
    }

    bool said(const std::string &what) const { return messages.find(what) != std::string::npos; }
    size_t count(const std::string &what) const
    {
        size_t n = 0;
        for (size_t at = messages.find(what); at != std::string::npos;
             at = messages.find(what, at + 1))
            n++;
        return n;
    }
};

// sr 1000, one sample a period, so outputs and samples line up one to one.
inline const char *kHeader1 = "sr = 1000\nksmps = 1\nnchnls = 1\n0dbfs = 32768\n";
inline const char *kHeader2 = "sr = 1000\nksmps = 1\nnchnls = 2\n0dbfs = 32768\n";

}  // namespace rendertest
