// An engine set up for audio I/O without an orchestra: rates, channels and
// buffers as the performance start would leave them, and captured messages.
#pragma once

#include "engine/core/engine.h"
#include "io/audio_io.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace iotest {

// The host data given to quarelCreate is the address of a std::string, so this must be installed
// only on an engine created that way. Fragments are appended without a separator, and one longer
// than 4095 characters is cut.
inline void capture_message(QUAREL *q, int, const char *format, va_list args)
{
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<std::string *>(quarelGetHostData(q))->append(text);
}

// A scratch directory removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char name[] = "/tmp/quarel_io_XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// The engine keeps raw pointers into this object: the message string, both sample vectors and the
// file names. That is why copying is deleted, and why the vectors must not be reallocated once
// constructed.
struct Engine {
    std::string messages;
    QUAREL *q;
    std::vector<MYFLT> spin, spout;
    std::string outputName, inputName;

    Engine(int sr = 44100, int ksmps = 10, int nchnls = 1, int nchnlsIn = 1)
    {
        q = quarelCreate(&messages);
        quarelSetMessageCallback(q, capture_message);
        q->sr = static_cast<float>(sr);
        q->ksmps = ksmps;
        q->nchnls = nchnls;
        q->nchnls_i = nchnlsIn;
        q->zeroDbfs = 32768.0f;
        // This must stay the reciprocal of zeroDbfs: a sample of 16384 in engine scale leaves as
        // 0.5.
        q->dbfsToOne = 1.0f / 32768.0f;
        q->multichannel = nchnls > 1;
        // One period is ksmps frames with the channels interleaved, so 4 frames of 2 channels take
        // 8 samples.
        spout.assign(static_cast<size_t>(ksmps * nchnls), 0.0f);
        spin.assign(static_cast<size_t>(ksmps * nchnlsIn), 0.0f);
        q->spout = spout.data();
        q->spin = spin.data();
        EngineOptions *o = q->options;
        o->fileType = 1;
        o->sampleFormat = SF_FORMAT_PCM_16;
        o->sampleSize = 2;
        o->inputFormat = SF_FORMAT_PCM_16;
        o->hardwareBufferSize = 1024;
        o->messageLevel = 135;
        // This has to follow the channel counts above, which it multiplies by.
        frames(256);
    }
    ~Engine() { quarelDestroy(q); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Software buffer of `n` frames, as the performance start sizes it.
    void frames(int n)
    {
        // The option counts samples over all channels, not frames: 256 frames of stereo give 512.
        q->options->outputBufferSize = n * q->nchnls;
        q->options->inputBufferSize = n * q->nchnls_i;
    }
    void output(const std::string &name)
    {
        // The name is copied into a member first because the option holds a bare pointer, which
        // must outlive the caller's temporary string.
        outputName = name;
        q->options->outputName = outputName.data();
    }
    void input(const std::string &name)
    {
        inputName = name;
        q->options->inputName = inputName.data();
    }
    void select_rtaudio(const char *name)
    {
        // The variable has to exist before the query below, whose result is written to directly.
        quarelCreateGlobalVariable(q, "_RTAUDIO", 21);
        std::strcpy(static_cast<char *>(quarelQueryGlobalVariable(q, "_RTAUDIO")), name);
    }
    template <class F>
    int guarded(F &&body)
    {
        // Returns 0 when the body runs to its end; an engine error raised inside comes back as its
        // code, as QUAREL_ERROR does when iotranset refuses a channel count.
        return quarel::apiGuard(q, [&] {
            body();
            return 0;
        });
    }
    // Opens the output, plays `periods` periods of what `fill` puts in spout
    // (fill(period)), closes; the result of the whole run.
    template <class F>
    int play(int periods, F &&fill)
    {
        return guarded([&] {
            iotranset(q);
            sfopenout(q);
            for (int k = 0; k < periods; k++) {
                fill(k);
                q->spoutTransfer(q);
            }
            sfcloseout(q);
        });
    }
    SoundIoState *state() { return static_cast<SoundIoState *>(q->soundIoState); }
};

// Every sample of a sound file as libsndfile reads it.
template <class T>
std::vector<T> read_all(const std::string &path, SF_INFO *info)
{
    // libsndfile expects the format field to be zero when a file is opened for reading.
    std::memset(info, 0, sizeof *info);
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, info);
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and an empty vector is returned below.
    EXPECT_NE(sf, nullptr) << path << ": " << sf_strerror(nullptr);
    if (!sf)
        return {};
    std::vector<T> v(static_cast<size_t>(info->frames * info->channels));
    sf_count_t n;
    if constexpr (std::is_same_v<T, int>)
        n = sf_read_int(sf, v.data(), static_cast<sf_count_t>(v.size()));
    else if constexpr (std::is_same_v<T, short>)
        n = sf_read_short(sf, v.data(), static_cast<sf_count_t>(v.size()));
    else
        n = sf_read_float(sf, v.data(), static_cast<sf_count_t>(v.size()));
    // A short read shrinks the vector, so its size is the number of samples really delivered.
    v.resize(static_cast<size_t>(n));
    sf_close(sf);
    return v;
}

}  // namespace iotest
