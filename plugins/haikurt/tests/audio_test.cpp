// The audio chain: the node's protocol, the connection to the mixer, its
// failures, and the hand-over of the engine's buffers.
#include "fake_media.h"

#include <atomic>
#include <cmath>
#include <thread>

using namespace haikutest;

namespace {

constexpr float kRate = 44100;
constexpr int kChannels = 2;
constexpr uint32 kBytes = 4096;  // 512 frames

// A bufferSize of 0 leaves the size open; the node then fills in its own, as
// BufferClockFollowsTheFrameCount checks.
media_format raw_float(size_t bufferSize)
{
    media_format f;
    f.type = B_MEDIA_RAW_AUDIO;
    f.u.raw_audio.frame_rate = kRate;
    f.u.raw_audio.channel_count = kChannels;
    f.u.raw_audio.format = media_raw_audio_format::B_AUDIO_FLOAT;
    f.u.raw_audio.byte_order = B_MEDIA_LITTLE_ENDIAN;
    f.u.raw_audio.buffer_size = bufferSize;
    return f;
}

media_destination mixer_input()
{
    media_destination d;
    d.port = 77;
    d.id = 1;
    return d;
}

// A node on its own (never registered, so no thread): its hooks are called
// here as the kit would call them.
struct LoneNode {
    // Members are built in this order and destroyed in reverse: the fake system stands before the
    // generator and node are made, and the generator, whose address the node gets, is there until
    // after the destructor has released the node.
    FakeMedia media;
    Generator generator{kRate, kChannels, kBytes, 4};
    AudioProducer *node = new AudioProducer(&generator, kRate, kChannels, kBytes);
    ~LoneNode() { node->Release(); }

    void connect(size_t bufferSize = 0)
    {
        media_format f = raw_float(bufferSize);
        media_source source;
        char name[B_MEDIA_NAME_LENGTH];
        // A failed ASSERT leaves only connect(), not the test that called it, so a test has to
        // check the output for itself.
        ASSERT_EQ(node->PrepareToConnect(media_source::null, mixer_input(), &f, &source, name), B_OK);
        node->Connect(B_OK, source, mixer_input(), f, name);
    }
};

}  // namespace

TEST(AudioProducer, BufferClockFollowsTheFrameCount)
{
    LoneNode n;
    n.connect();
    ASSERT_EQ(n.node->Output().destination, mixer_input());
    EXPECT_EQ(n.node->Output().format.u.raw_audio.buffer_size, kBytes);
    EXPECT_EQ(n.node->BufferDuration(), 11609);
    EXPECT_EQ(n.node->EventLatency(), 30000);
    ASSERT_NE(n.node->Buffers(), nullptr);
    EXPECT_EQ(n.node->Buffers()->CountBuffers(), 4);  // 30000 / 11609 + 2

    const bigtime_t start = 5000000;
    media_timed_event startEvent(start, BTimedEventQueue::B_START);
    // The node is driven by hand: the start event leaves one buffer event in the queue, and each
    // pass of the loop pops it and dispatches it, which queues the next.
    n.node->DispatchEvent(&startEvent, 0);
    EXPECT_EQ(n.node->RunState(), BMediaEventLooper::B_STARTED);
    // Times come from the total frame count, not from adding up rounded durations: 1024 frames
    // give 23219, where twice 11609 would give 23218, and 1536 frames give 34829 instead of 34827.
    // A long run therefore does not drift.
    const bigtime_t expected[] = {start, start + 11609, start + 23219, start + 34829};
    for (bigtime_t t : expected) {
        ASSERT_EQ(n.node->EventQueue()->EventCount(), 1);
        media_timed_event e = n.node->EventQueue()->PopFirst();
        EXPECT_EQ(e.type, BTimedEventQueue::B_HANDLE_BUFFER);
        EXPECT_EQ(e.event_time, t);
        n.node->DispatchEvent(&e, 0);
    }
    EXPECT_EQ(n.node->FramesSent(), 4u * 512u);

    // A second start while started changes nothing; a stop empties the queue.
    n.node->DispatchEvent(&startEvent, 0);
    EXPECT_EQ(n.node->FramesSent(), 4u * 512u);
    media_timed_event stop(0, BTimedEventQueue::B_STOP);
    n.node->DispatchEvent(&stop, 0);
    EXPECT_FALSE(n.node->EventQueue()->HasEvents());
}

TEST(AudioProducer, FormatNegotiation)
{
    // The node was never registered and takes media_source::null for its own source; the source
    // built further down with port 5 stands for a foreign one.
    LoneNode n;
    media_format f;
    f.type = B_MEDIA_RAW_VIDEO;
    // A refused proposal is still overwritten with the format the node does offer, so that the
    // caller can try again with it.
    EXPECT_EQ(n.node->FormatProposal(media_source::null, &f), B_MEDIA_BAD_FORMAT);
    EXPECT_EQ(f.type, B_MEDIA_RAW_AUDIO);
    EXPECT_EQ(f.u.raw_audio.frame_rate, kRate);
    EXPECT_EQ(f.u.raw_audio.buffer_size, kBytes);
    f = media_format{};
    EXPECT_EQ(n.node->FormatProposal(media_source::null, &f), B_OK);
    media_source other;
    other.port = 5;
    other.id = 0;
    EXPECT_EQ(n.node->FormatProposal(other, &f), B_MEDIA_BAD_SOURCE);

    EXPECT_EQ(n.node->FormatSuggestionRequested(B_MEDIA_UNKNOWN_TYPE, 0, &f), B_OK);
    EXPECT_EQ(n.node->FormatSuggestionRequested(B_MEDIA_MIDI, 0, &f), B_MEDIA_BAD_FORMAT);
    EXPECT_EQ(n.node->FormatSuggestionRequested(B_MEDIA_RAW_AUDIO, 0, nullptr), B_BAD_VALUE);
    EXPECT_EQ(n.node->FormatChangeRequested(media_source::null, mixer_input(), &f, nullptr), B_ERROR);

    int32 cookie = 0;
    media_output out;
    // The cookie is the index of the next output: the call moves it from 0 to 1, and since the
    // node has one output the second call ends the listing.
    EXPECT_EQ(n.node->GetNextOutput(&cookie, &out), B_OK);
    EXPECT_EQ(cookie, 1);
    EXPECT_EQ(n.node->GetNextOutput(&cookie, &out), B_BAD_INDEX);
}

TEST(AudioProducer, PrepareToConnectRefusesWhatTheEngineCannotPlay)
{
    // Each case spoils one field of a format the node would accept, so a refusal can only come
    // from that field. A frame is 2 channels of 4 bytes, so 4 bytes hold half of one.
    struct Case {
        const char *what;
        void (*change)(media_format &);
    } cases[] = {
        {"not raw audio", [](media_format &f) { f.type = B_MEDIA_ENCODED_AUDIO; }},
        {"not float", [](media_format &f) { f.u.raw_audio.format = media_raw_audio_format::B_AUDIO_SHORT; }},
        {"another rate", [](media_format &f) { f.u.raw_audio.frame_rate = 48000; }},
        {"another channel count", [](media_format &f) { f.u.raw_audio.channel_count = 1; }},
        {"less than a frame", [](media_format &f) { f.u.raw_audio.buffer_size = 4; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoneNode n;
        media_format f = raw_float(kBytes);
        c.change(f);
        media_source source;
        char name[B_MEDIA_NAME_LENGTH];
        EXPECT_EQ(n.node->PrepareToConnect(media_source::null, mixer_input(), &f, &source, name),
                  B_MEDIA_BAD_FORMAT);
        EXPECT_EQ(n.node->Output().destination, media_destination::null);
    }

    // Here the format is fine; what refuses the second preparation is the connection that exists
    // already, hence the other status.
    LoneNode n;
    n.connect();
    media_format f = raw_float(0);
    media_source source;
    char name[B_MEDIA_NAME_LENGTH];
    EXPECT_EQ(n.node->PrepareToConnect(media_source::null, mixer_input(), &f, &source, name),
              B_MEDIA_ALREADY_CONNECTED);
}

// Less than a frame, or a rate at which a buffer lasts no microsecond (or
// is no number), gives no buffer clock: the connection is refused.
TEST(AudioProducer, ConnectRefusesABufferWithoutDuration)
{
    // At 1e30 Hz, 512 frames last far less than a microsecond and the duration becomes 0; 4 bytes
    // hold no whole frame of 8 bytes.
    struct Case {
        const char *what;
        size_t bytes;
        float rate;
    } cases[] = {
        {"less than a frame", 4, kRate},
        {"below 1 Hz", kBytes, 0.5f},
        {"huge rate", kBytes, 1e30f},
        {"infinite rate", kBytes, INFINITY},
        {"no rate", kBytes, NAN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeMedia media;
        Generator generator(c.rate, kChannels, static_cast<unsigned long>(c.bytes), 4);
        auto *node = new AudioProducer(&generator, c.rate, kChannels, static_cast<unsigned long>(c.bytes));
        media_format f = raw_float(c.bytes);
        f.u.raw_audio.frame_rate = c.rate;
        media_source source;
        // Starts as a valid string, since Connect is given it below even when the preparation has
        // failed.
        char name[B_MEDIA_NAME_LENGTH] = "";
        // Rates of 1 Hz and more pass the preparation; the clock decides.
        const status_t prepared = node->PrepareToConnect(media_source::null, mixer_input(), &f, &source, name);
        // NAN compares false with 1, so it is expected to fail here along with 0.5 and the 4-byte
        // buffer; 1e30 and infinity get through to Connect.
        EXPECT_EQ(c.rate >= 1 && c.bytes == kBytes ? B_OK : B_MEDIA_BAD_FORMAT, prepared);
        // Called with B_OK whatever the preparation said, so Connect must refuse by itself: the
        // output stays free and there is no buffer group.
        node->Connect(B_OK, media_source::null, mixer_input(), f, name);
        EXPECT_EQ(node->Output().destination, media_destination::null);
        EXPECT_EQ(node->Buffers(), nullptr);
        node->Release();
    }
}

TEST(AudioProducer, DisconnectFreesTheBuffersAndFreesTheOutput)
{
    LoneNode n;
    n.connect();
    // A node that still counted as connected after this would refuse the second connect() with
    // B_MEDIA_ALREADY_CONNECTED.
    n.node->Disconnect(media_source::null, mixer_input());
    EXPECT_EQ(n.node->Buffers(), nullptr);
    EXPECT_EQ(n.node->Output().destination, media_destination::null);
    n.connect();  // the output can be connected again
    EXPECT_NE(n.node->Buffers(), nullptr);
}

TEST(AudioProducer, AdoptsOrMakesItsBufferGroup)
{
    LoneNode n;
    n.connect();
    // A group of the consumer's own is adopted; none makes our own again.
    auto *theirs = new BBufferGroup(kBytes, 7);
    EXPECT_EQ(n.node->SetBufferGroup(media_source::null, theirs), B_OK);
    EXPECT_EQ(n.node->Buffers(), theirs);
    // Setting the group already in use must not free it as the old one while keeping its pointer.
    EXPECT_EQ(n.node->SetBufferGroup(media_source::null, theirs), B_OK);
    EXPECT_EQ(n.node->SetBufferGroup(media_source::null, nullptr), B_OK);
    ASSERT_NE(n.node->Buffers(), nullptr);
    EXPECT_EQ(n.node->Buffers()->CountBuffers(), 4);
    media_source other;
    other.port = 5;
    other.id = 0;
    EXPECT_EQ(n.node->SetBufferGroup(other, nullptr), B_MEDIA_BAD_SOURCE);
}

TEST(Generator, TakesAtMostTheMediaBufferAndLeavesTheRest)
{
    FakeMedia media;
    Generator g(kRate, kChannels, kBytes, 4);
    std::vector<float> engine(kBytes / 4, 0.5f);
    std::vector<float> media_buffer(kBytes / 4, -1.0f);

    EXPECT_FALSE(g.TakePosted(media_buffer.data(), kBytes));  // nothing posted
    EXPECT_EQ(media_buffer[0], -1.0f);

    // A partial buffer of N bytes copies N / 4 samples.
    g.postedByteCount = 1000;
    // The size is written before the pointer, since a non-null pointer is what tells TakePosted
    // that a post is ready. Here 1000 bytes are 250 samples, so index 249 is the last one copied.
    g.postedBuffer.store(engine.data());
    EXPECT_TRUE(g.TakePosted(media_buffer.data(), kBytes));
    EXPECT_EQ(g.postedBuffer.load(), nullptr);
    EXPECT_EQ(media_buffer[249], 0.5f);
    EXPECT_EQ(media_buffer[250], -1.0f);
    // A take releases bufferTaken once; a timeout of 0 collects that permit without blocking if it
    // is there, and fails with B_TIMED_OUT if not.
    EXPECT_EQ(acquire_sem_etc(g.bufferTaken, 1, B_RELATIVE_TIMEOUT, 0), B_OK);

    // A post larger than the media buffer is cut to it.
    std::fill(media_buffer.begin(), media_buffer.end(), -1.0f);
    g.postedByteCount = kBytes;
    g.postedBuffer.store(engine.data());
    EXPECT_TRUE(g.TakePosted(media_buffer.data(), 400));
    EXPECT_EQ(media_buffer[99], 0.5f);
    EXPECT_EQ(media_buffer[100], -1.0f);
}

TEST(Generator, FailedWaitWithdrawsThePost)
{
    FakeMedia media;
    Generator g(kRate, kChannels, kBytes, 4);
    delete_sem(g.bufferTaken);  // every wait on it now fails
    std::vector<float> engine(kBytes / 4, 0.5f);
    testing::internal::CaptureStderr();
    // Post publishes the buffer and then waits on bufferTaken. With the semaphore gone the wait
    // returns at once; otherwise it would block this thread, since no node is there to take the
    // buffer.
    g.Post(engine.data(), kBytes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ql_sem failed\n");
    EXPECT_EQ(g.postedBuffer.load(), nullptr);  // the node will not copy it later
    g.bufferTaken = -1;
}

namespace {

// A performance's audio output through haiku_playopen on the fake system.
struct Playing {
    // Built first and destroyed last, so the system is in place when the constructor body opens
    // the output and still there when the destructor closes it.
    FakeMedia media;
    Engine engine;
    int opened;
    explicit Playing(int frames = 512)
    {
        RealtimeAudioParams p = params(kRate, kChannels, frames);
        opened = haiku_playopen(engine.q, &p);
    }
    ~Playing() { haiku_rtclose(engine.q); }
    // Valid only while the output is open: rtPlayUserData is null after a failed open or a close,
    // so tests assert opened == 0 first.
    Generator *generator() { return static_cast<Generator *>(engine.q->rtPlayUserData); }
    AudioProducer *node() { return generator()->privateData->producer; }
};

}  // namespace

TEST(Generator, ConnectsToTheMixerAndStartsAtNowPlusLatency)
{
    Playing p;
    ASSERT_EQ(p.opened, 0);
    std::vector<std::string> expected = {"RegisterNode", "GetNodeFor", "GetAudioMixer", "GetTimeSource",
                                         "SetTimeSourceFor", "GetFreeOutputsFor", "GetFreeInputsFor",
                                         "Connect", "SetRunModeNode", "MakeTimeSourceFor", "GetLatencyFor",
                                         "StartNode", "SetRunModeNode"};
    // The whole list is compared, so the order counts too: the connection comes before the latency
    // query, and the latency before the start, whose time is derived from it.
    EXPECT_EQ(p.media.Calls(), expected);
    EXPECT_EQ(p.node()->Priority(), 120);
    EXPECT_STREQ(p.node()->Name(), "Quarel");
    EXPECT_STREQ(p.node()->Output().name, "Quarel Output");
    EXPECT_EQ(p.node()->RunMode(), BMediaNode::B_RECORDING);
    // Started at now + event latency + scheduling latency: the first buffer
    // is due at once and goes out without a post.
    const bigtime_t start = 1000000 + 30000 + BMediaEventLooper::kSchedulingLatency;
    auto got = p.media.Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].startTime, start);
    auto queued = p.node()->EventQueue()->Events();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].type, BTimedEventQueue::B_HANDLE_BUFFER);
    EXPECT_EQ(queued[0].event_time, start + 11609);
}

TEST(Generator, HandsEachBufferOverAndBlocksUntilTheNodeTakesIt)
{
    Playing p;
    ASSERT_EQ(p.opened, 0);
    Generator *g = p.generator();
    const bigtime_t start = 1000000 + 30000 + BMediaEventLooper::kSchedulingLatency;

    std::vector<float> full(kBytes / 4);
    for (size_t i = 0; i < full.size(); i++)
        full[i] = static_cast<float>(i);
    std::atomic<bool> done{false};
    std::thread engine([&] {
        haiku_rtplay(p.engine.q, full.data(), kBytes);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return g->postedBuffer.load() != nullptr; }));
    // The pointer alone does not show that the thread has reached its wait; the count does, so the
    // check of done below is not merely early.
    ASSERT_TRUE(eventually([&] { return standin::SemaphoreWaiters(g->bufferTaken) == 1; }));
    EXPECT_FALSE(done.load());  // still waiting for the node

    // The test reckons with events coming due 31000 ahead of their time, 30000 of it event
    // latency. Handling this one takes the post and releases bufferTaken, which lets the thread
    // finish and join return.
    p.media.AdvanceTo(start + 11609 - 31000);  // the next buffer comes due
    engine.join();
    auto got = p.media.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].startTime, start + 11609);
    EXPECT_EQ(got[1].sizeUsed, kBytes);
    EXPECT_EQ(got[1].samples, full);

    // One byte more than a buffer is refused at once, nothing posted.
    testing::internal::CaptureStderr();
    // Called on the test's own thread: had this been posted, nothing would move the clock and the
    // call would never return.
    haiku_rtplay(p.engine.q, full.data(), kBytes + 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "buffer mismatch! source 4097 <>  dest 4096\n");
    EXPECT_EQ(g->postedBuffer.load(), nullptr);

    // A buffer event without a post still sends, and the clock goes on.
    p.media.AdvanceTo(start + 23219 - 31000);
    got = p.media.Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].startTime, start + 23219);
    EXPECT_EQ(got[2].samples, full);  // the media buffer kept what it had
}

TEST(Generator, DisabledOutputSendsNothingButKeepsTime)
{
    Playing p;
    ASSERT_EQ(p.opened, 0);
    AudioProducer *node = p.node();
    {
        // The looper thread is running now, so a hook called from the test needs the lock that
        // keeps it apart from the looper's hooks.
        std::lock_guard<std::recursive_mutex> g(node->HookLock());
        node->EnableOutput(node->Output().source, false, nullptr);
    }
    const size_t sent = p.media.Received().size();
    const uint64 frames = node->FramesSent();
    p.media.AdvanceTo(1000000 + 11609);
    EXPECT_EQ(p.media.Received().size(), sent);
    // The frame count goes on, as buffer times are derived from it; if it stood still, times would
    // lag once the output was enabled again.
    EXPECT_EQ(node->FramesSent(), frames + 512);
}

TEST(Generator, LateNoticesDependOnTheRunMode)
{
    Playing p;
    ASSERT_EQ(p.opened, 0);
    AudioProducer *node = p.node();
    BMediaRoster *roster = BMediaRoster::Roster();
    const media_source &source = node->Output().source;
    auto notice = [&](bigtime_t howMuch) {
        std::lock_guard<std::recursive_mutex> g(node->HookLock());
        node->LateNoticeReceived(source, howMuch, 0);
    };

    const uint64 sent = node->FramesSent();
    notice(5000);  // recording: ignored
    EXPECT_EQ(node->FramesSent(), sent);
    EXPECT_EQ(node->InternalLatency(), 0);

    roster->SetRunModeNode(p.generator()->privateData->producerNode, BMediaNode::B_INCREASE_LATENCY);
    notice(5000);
    // The 5000 of the notice becomes internal latency and adds to the event latency, 30000 + 5000.
    // The next buffer is still 6609 microseconds from being due on the standing clock, so nothing
    // is sent.
    EXPECT_EQ(node->InternalLatency(), 5000);
    EXPECT_EQ(node->EventLatency(), 35000);
    EXPECT_EQ(node->FramesSent(), sent);

    roster->SetRunModeNode(p.generator()->privateData->producerNode, BMediaNode::B_DROP_DATA);
    notice(5000);
    EXPECT_EQ(node->FramesSent(), sent + 512);  // later buffers one period later
}

TEST(Generator, FailedStepIsAnEngineErrorAndLeavesNothingBehind)
{
    // The connected flag marks the steps that come after Connect: a failure there has to undo the
    // connection, an earlier one has none to undo.
    struct Case {
        const char *call;
        const char *message;
        bool connected;
    } cases[] = {
        {"RegisterNode", "* FATAL ERROR (Bad media node): unable to register Quarel node!\n\n", false},
        {"GetAudioMixer", "* FATAL ERROR (Bad media node): unable to get the system mixer\n", false},
        {"GetFreeOutputsFor", "* FATAL ERROR (Bad media node): unable to get a free output from the producer node\n",
         false},
        {"GetFreeInputsFor", "* FATAL ERROR (Bad media node): unable to get a free input to the mixer\n", false},
        {"Connect", "* FATAL ERROR (Bad media node): unable to connect nodes\n", false},
        {"MakeTimeSourceFor", "* ERROR - MakeTimeSourceFor(producer) returned NULL!\n", true},
        {"StartNode", "* FATAL ERROR (Bad media node): unable to start the Quarel node\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        FakeMedia media;
        media.failAt = c.call;
        media.failure = B_MEDIA_BAD_NODE;
        Engine engine;
        RealtimeAudioParams p = params(kRate, kChannels, 512);
        testing::internal::CaptureStderr();
        EXPECT_NE(haiku_playopen(engine.q, &p), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(engine.messages, c.message);
        EXPECT_EQ(engine.q->rtPlayUserData, nullptr);
        EXPECT_EQ(standin::RegisteredNodeCount(), 0);
        EXPECT_EQ(media.CountCalls("StopNode"), 0u);
        EXPECT_EQ(media.CountCalls("Disconnect"), c.connected ? 1u : 0u);
        haiku_rtclose(engine.q);  // nothing left to close
    }
}

TEST(Generator, MixerWithAnotherFormatIsRefused)
{
    FakeMedia media;
    // The mixer changes the rate in the format it is offered, and the node then refuses 48000 in
    // PrepareToConnect. No call is made to fail here, so the message carries the format's status,
    // not a node's.
    media.mixerRate = 48000;
    Engine engine;
    RealtimeAudioParams p = params(kRate, kChannels, 512);
    testing::internal::CaptureStderr();
    EXPECT_NE(haiku_playopen(engine.q, &p), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine.messages, "* FATAL ERROR (Bad media format): unable to connect nodes\n");
    EXPECT_EQ(standin::RegisteredNodeCount(), 0);
}

TEST(Generator, CloseStopsDisconnectsAndForgets)
{
    Playing p;
    ASSERT_EQ(p.opened, 0);
    haiku_rtclose(p.engine.q);
    EXPECT_EQ(p.engine.q->rtPlayUserData, nullptr);
    EXPECT_EQ(p.media.CountCalls("StopNode"), 1u);
    EXPECT_EQ(p.media.CountCalls("Disconnect"), 1u);
    EXPECT_EQ(p.media.CountCalls("ReleaseNode"), 2u);
    EXPECT_EQ(standin::RegisteredNodeCount(), 0);
    // A second close and a late buffer reach nothing.
    haiku_rtclose(p.engine.q);
    // Four floats would fit in a buffer, so it is the cleared play data, not the size check, that
    // turns them away.
    float buffer[4] = {};
    haiku_rtplay(p.engine.q, buffer, sizeof buffer);
    EXPECT_EQ(p.media.CountCalls("StopNode"), 1u);
}

TEST(Generator, PlayOpenLineShowsAnAbsentDeviceAsEmpty)
{
    Playing *p = nullptr;
    testing::internal::CaptureStderr();
    p = new Playing();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p->opened, 0);
    EXPECT_NE(err.find("devName= devNum=1024 frag size (smpls)=512 (=2048 bytes) buf size=2048\n"
                       "chans=2 fmt=0 rate=44100.00\n"),
              std::string::npos)
        << err;
    delete p;
}
