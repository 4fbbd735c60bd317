// MIDI input: from named sources, through a published consumer, and the
// one-message mailbox between the MIDI thread and the engine.
#include "fake_media.h"

#include <chrono>
#include <memory>

using namespace haikutest;

namespace {

// A source another application publishes; released at the end.
struct Source {
    standin::MidiSource *source;
    explicit Source(const char *name) : source(new standin::MidiSource(name)) { BMidiRoster::Register(source); }
    ~Source()
    {
        BMidiRoster::Unregister(source);
        source->Release();
    }
};

// An open MIDI input as the engine holds it.
struct Input {
    Engine engine;
    void *userData = nullptr;
    int opened;
    std::string printed;
    explicit Input(const char *device)
    {
        testing::internal::CaptureStderr();
        opened = haiku_midi_in_open(engine.q, &userData, device);
        printed = testing::internal::GetCapturedStderr();
    }
    ~Input() { haiku_midi_in_close(engine.q, userData); }
    MidiIn *in() { return static_cast<MidiIn *>(userData); }

    std::vector<uchar> read(int size = 4096)
    {
        std::vector<uchar> buffer(static_cast<size_t>(size) + 1, 0);
        int n = haiku_midi_read(engine.q, userData, buffer.data(), size);
        buffer.resize(static_cast<size_t>(n > 0 ? n : 0));
        return buffer;
    }
    // The next message the MIDI thread hands over, or nothing.
    std::vector<uchar> next()
    {
        std::vector<uchar> got;
        eventually([&] { return !(got = read()).empty(); });
        return got;
    }
};

}  // namespace

TEST(MidiIn, MessagesReachTheEngineAsWireBytes)
{
    struct Case {
        std::vector<uchar> sent;
        std::vector<uchar> read;
    } cases[] = {
        {{0x99, 0x3C, 0x64}, {0x99, 0x3C, 0x64}},  // note on, channel 10
        {{0x80, 0x3C, 0x00}, {0x80, 0x3C, 0x00}},
        {{0xA2, 0x40, 0x10}, {0xA2, 0x40, 0x10}},
        {{0xB0, 0x07, 0x7F}, {0xB0, 0x07, 0x7F}},
        {{0xC0, 0x05}, {0xC0, 0x05}},  // program change: two bytes
        {{0xDF, 0x33}, {0xDF, 0x33}},
        {{0xE1, 0x00, 0x40}, {0xE1, 0x00, 0x40}},
        {{0xF8}, {0xF8}},  // timing clock: its own byte, no running status touched
    };
    Source keys("Keys");
    Input input("Keys");
    ASSERT_EQ(input.opened, 0);
    EXPECT_EQ(input.printed, "Connected to MIDI source Keys\n");
    for (const Case &c : cases) {
        keys.source->Send(c.sent);
        EXPECT_EQ(input.next(), c.read);
    }
}

TEST(MidiIn, DropsSystemExclusiveAndCommonMessages)
{
    Source keys("Keys");
    Input input("Keys");
    keys.source->Send({0xF0, 0x7E, 0x01, 0xF7});
    keys.source->Send({0xF2, 0x10, 0x20});
    keys.source->Send({0x90, 0x40, 0x40});  // a message after them still comes
    EXPECT_EQ(input.next(), (std::vector<uchar>{0x90, 0x40, 0x40}));
    EXPECT_TRUE(input.read().empty());
}

TEST(MidiIn, ReadNeedsRoomForAWholeMessage)
{
    Source keys("Keys");
    Input input("Keys");
    keys.source->Send({0x90, 0x3C, 0x64});
    ASSERT_TRUE(eventually([&] { return input.in()->consumer->mailbox.load() != 0; }));
    EXPECT_TRUE(input.read(3).empty());
    EXPECT_NE(input.in()->consumer->mailbox.load(), 0u);  // still waiting
    EXPECT_EQ(input.read(4), (std::vector<uchar>{0x90, 0x3C, 0x64}));
}

TEST(MidiIn, SecondMessageWaitsUntilTheFirstIsTaken)
{
    Source keys("Keys");
    Input input("Keys");
    keys.source->Send({0x90, 0x3C, 0x64});
    keys.source->Send({0x90, 0x3E, 0x64});
    // The MIDI thread has put the first in the mailbox and waits for it to
    // be taken, the second still in hand.
    MidiInHandler *consumer = input.in()->consumer;
    ASSERT_TRUE(eventually([&] { return standin::SemaphoreWaiters(consumer->mailboxTaken) == 1; }));
    // Room for one message: once the first is taken, the MIDI thread may
    // post the second before a larger read ends, and that read would hold both.
    EXPECT_EQ(input.read(4), (std::vector<uchar>{0x90, 0x3C, 0x64}));  // not overwritten
    EXPECT_EQ(input.next(), (std::vector<uchar>{0x90, 0x3E, 0x64}));
}

TEST(MidiIn, UntakenMessageGivesWayAfterOneSecond)
{
    Source keys("Keys");
    Input input("Keys");
    auto sent = std::chrono::steady_clock::now();
    keys.source->Send({0x90, 0x3C, 0x64});
    keys.source->Send({0x90, 0x3E, 0x64});
    ASSERT_TRUE(eventually([&] { return (input.in()->consumer->mailbox.load() >> 16 & 0xFF) == 0x3E; }));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(900));
    EXPECT_EQ(input.read(), (std::vector<uchar>{0x90, 0x3E, 0x64}));
}

TEST(MidiIn, UnknownNamePublishesAConsumerOfThatName)
{
    {
        Input input("Quarel In");
        ASSERT_EQ(input.opened, 0);
        EXPECT_EQ(input.printed, "Providing MIDI Input Quarel In\n");
        BMidiEndpoint *published = BMidiRoster::FindEndpoint("Quarel In");
        ASSERT_NE(published, nullptr);
        EXPECT_TRUE(published->IsConsumer());
        // Another application connects its source to it.
        Source app("Sequencer");
        ASSERT_EQ(app.source->Connect(static_cast<BMidiConsumer *>(published)), B_OK);
        published->Release();
        app.source->Send({0xB3, 0x01, 0x40});
        EXPECT_EQ(input.next(), (std::vector<uchar>{0xB3, 0x01, 0x40}));
    }
    EXPECT_EQ(BMidiRoster::FindEndpoint("Quarel In"), nullptr);  // withdrawn at close
}

TEST(MidiIn, QuestionMarkListsTheSourcesAndFails)
{
    Source a("Keys");
    Source b("Pads");
    Engine engine;
    void *userData = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(haiku_midi_in_open(engine.q, &userData, "?"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n===========================\nAvailable MIDI Sources:\n    Keys\n    Pads\n"
              "===========================\n\n");
    EXPECT_EQ(userData, nullptr);
}

TEST(MidiIn, SilentInputs)
{
    // No name at all, and a source that refuses the connection.
    Input unnamed("");
    EXPECT_EQ(unnamed.opened, 0);
    EXPECT_TRUE(unnamed.read().empty());

    Source keys("Keys");
    keys.source->RefuseConnections(true);
    Input refused("Keys");
    EXPECT_EQ(refused.opened, 0);
    EXPECT_EQ(refused.printed, "Failed to connect to Keys!!\n");
    keys.source->Send({0x90, 0x3C, 0x64});
    EXPECT_TRUE(refused.read().empty());
}

TEST(MidiIn, NoMidiOutput)
{
    Engine engine;
    void *userData = nullptr;
    EXPECT_EQ(haiku_midi_out_open(engine.q, &userData, "out"), -1);
    const unsigned char bytes[3] = {0x90, 1, 1};
    EXPECT_EQ(haiku_midi_write(engine.q, nullptr, bytes, 3), 0);
    EXPECT_EQ(haiku_midi_out_close(engine.q, nullptr), 0);
}
