// Interrupts while the module plays: the earlier action still runs, the
// objects go at the next callback, and closing restores what was there.
#include "fake_media.h"

#include <csignal>

using namespace haikutest;

namespace {

std::atomic<int> earlierActionRuns{0};
extern "C" void earlier_action(int) { earlierActionRuns++; }

using Handler = void (*)(int);

Handler current(int signo)
{
    struct sigaction now;
    sigaction(signo, nullptr, &now);
    return now.sa_handler;
}

// The process's own actions for SIGINT and SIGTERM while a test runs.
struct EarlierActions {
    struct sigaction before[2];
    EarlierActions()
    {
        struct sigaction mine;
        std::memset(&mine, 0, sizeof mine);
        mine.sa_handler = earlier_action;
        sigemptyset(&mine.sa_mask);
        sigaction(SIGINT, &mine, &before[0]);
        sigaction(SIGTERM, &mine, &before[1]);
        earlierActionRuns = 0;
    }
    ~EarlierActions()
    {
        sigaction(SIGINT, &before[0], nullptr);
        sigaction(SIGTERM, &before[1], nullptr);
    }
};

struct AudioAndMidi {
    FakeMedia media;
    Engine engine;
    void *midi = nullptr;
    AudioAndMidi()
    {
        testing::internal::CaptureStderr();
        EXPECT_EQ(haiku_midi_in_open(engine.q, &midi, "Quarel In"), 0);
        RealtimeAudioParams p = params(44100, 2, 512);
        EXPECT_EQ(haiku_playopen(engine.q, &p), 0);
        testing::internal::GetCapturedStderr();
    }
    ~AudioAndMidi()
    {
        haiku_rtclose(engine.q);
        haiku_midi_in_close(engine.q, midi);
    }
};

}  // namespace

TEST(Signals, InterruptRunsBothHandlersThenTheEarlierAction)
{
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        EarlierActions earlier;
        AudioAndMidi open;
        EXPECT_NE(current(signo), earlier_action);

        raise(signo);
        EXPECT_EQ(earlierActionRuns.load(), 1);
        EXPECT_EQ(current(signo), earlier_action);

        // The earlier action let the process go on: the next callbacks find
        // their objects torn down, and never reach them again.
        float buffer[4] = {};
        haiku_rtplay(open.engine.q, buffer, sizeof buffer);
        EXPECT_EQ(open.engine.q->rtPlayUserData, nullptr);
        EXPECT_EQ(standin::RegisteredNodeCount(), 0);
        unsigned char bytes[16];
        EXPECT_EQ(haiku_midi_read(open.engine.q, open.midi, bytes, sizeof bytes), 0);
        EXPECT_EQ(BMidiRoster::FindEndpoint("Quarel In"), nullptr);
        haiku_rtplay(open.engine.q, buffer, sizeof buffer);
        EXPECT_EQ(haiku_midi_read(open.engine.q, open.midi, bytes, sizeof bytes), 0);
    }
}

TEST(Signals, ClosingRestoresTheEarlierActions)
{
    EarlierActions earlier;
    {
        AudioAndMidi open;
        EXPECT_NE(current(SIGINT), earlier_action);
        EXPECT_NE(current(SIGTERM), earlier_action);
    }
    EXPECT_EQ(current(SIGINT), earlier_action);
    EXPECT_EQ(current(SIGTERM), earlier_action);
    EXPECT_EQ(earlierActionRuns.load(), 0);
}
