// A media system for the tests: a manual clock, chosen latencies and
// formats, a failure at any roster call, every call recorded in order and
// every buffer the mixer receives kept with its start time. Also an engine
// record whose messages are kept.
#pragma once

#include "haikurt.h"
#include "standin/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace haikutest {

struct ReceivedBuffer {
    bigtime_t startTime;
    size_t sizeUsed;
    std::vector<float> samples;
};

class FakeMedia : public standin::MediaSystem {
public:
    FakeMedia() { standin::SetMediaSystem(this); }
    ~FakeMedia() override { standin::SetMediaSystem(nullptr); }

    status_t Step(const char *call) override
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(call);
        return failAt == call ? failure : B_OK;
    }
    bigtime_t Now() override { return now.load(); }
    bool ManualClock() const override { return true; }
    void MixerAcceptFormat(media_format *format) override
    {
        if (mixerRate > 0)
            format->u.raw_audio.frame_rate = mixerRate;
        if (mixerChannels > 0)
            format->u.raw_audio.channel_count = mixerChannels;
    }
    bigtime_t MixerLatency() override { return latency; }
    status_t BufferReceived(BBuffer *buffer) override
    {
        ReceivedBuffer r;
        r.startTime = buffer->Header()->start_time;
        r.sizeUsed = buffer->Header()->size_used;
        const float *f = static_cast<const float *>(buffer->Data());
        r.samples.assign(f, f + buffer->SizeAvailable() / sizeof(float));
        {
            std::lock_guard<std::mutex> g(lock);
            received.push_back(std::move(r));
        }
        buffer->Recycle();
        return B_OK;
    }
    bool TimeSourceAvailable() override { return failAt != "MakeTimeSourceFor"; }

    // Moves the clock and lets every node handle what has come due.
    void AdvanceTo(bigtime_t t)
    {
        now.store(t);
        standin::SettleLoopers();
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
    size_t CountCalls(const std::string &name)
    {
        auto c = Calls();
        return static_cast<size_t>(std::count(c.begin(), c.end(), name));
    }
    std::vector<ReceivedBuffer> Received()
    {
        std::lock_guard<std::mutex> g(lock);
        return received;
    }

    std::atomic<bigtime_t> now{1000000};
    bigtime_t latency = 30000;
    float mixerRate = 0;
    uint32 mixerChannels = 0;
    std::string failAt;
    status_t failure = B_ERROR;

private:
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<ReceivedBuffer> received;
};

// An engine record as the loader hands it to the module, its messages kept.
struct Engine {
    QUAREL *q;
    std::string messages;

    Engine()
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, keep);
    }
    ~Engine() { quarelDestroy(q); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    void setModuleName(const char *global, const char *value)
    {
        if (!quarelQueryGlobalVariable(q, global))
            quarelCreateGlobalVariable(q, global, 21);
        std::strncpy(static_cast<char *>(quarelQueryGlobalVariable(q, global)), value, 20);
    }

    static void keep(QUAREL *q, int, const char *format, va_list args)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Engine *>(quarelGetHostData(q))->messages += text;
    }
};

// Waits for a condition that another thread makes true. The limit, far
// beyond any wait of the module, only ends a test whose condition never
// comes; a busy machine does not reach it.
template <class F>
bool eventually(F &&f)
{
    for (int i = 0; i < 60000; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

inline RealtimeAudioParams params(float rate, int channels, int frames)
{
    RealtimeAudioParams p{};
    p.devName = nullptr;
    p.devNum = 1024;
    p.softwareBufferFrames = frames;
    p.hardwareBufferFrames = frames * 4;
    p.channels = channels;
    p.sampleFormat = 0;
    p.sampleRate = rate;
    return p;
}

}  // namespace haikutest
