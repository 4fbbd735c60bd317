// The MIDI byte parser and channel state, fed through a device read routine
// that hands out queued chunks of bytes.
#include "io/midi_state.h"

#include "engine/core/engine.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Runs the MIDI input code against a scripted device: queued byte chunks go in, and note events,
// ring entries, channel state and printed messages are checked. The engine holds a pointer to its
// MidiEngine as host data, which is how the static callbacks reach the queue and the message log.
// A test queues bytes with feed, then notes or apply calls sensMidi until everything is consumed;
// nothing is parsed before that. Tests of single events skip the parser and call m_chanmsg
// directly.
struct MidiEngine {
    std::string messages;
    QUAREL *q;
    std::deque<std::vector<unsigned char>> chunks;
    int readError = 0;

    static void capture(QUAREL *q, int, const char *format, va_list args)
    {
        char text[2048];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<MidiEngine *>(quarelGetHostData(q))->messages += text;
    }
    static int open_device(QUAREL *, void **user, const char *)
    {
        *user = nullptr;
        return 0;
    }
    static int read_device(QUAREL *q, void *, unsigned char *buf, int size)
    {
        auto *self = static_cast<MidiEngine *>(quarelGetHostData(q));
        // An injected error is delivered once: it is cleared before returning, so the next read
        // goes back to the queue.
        if (self->readError) {
            int e = self->readError;
            self->readError = 0;
            return e;
        }
        if (self->chunks.empty())
            return 0;
        std::vector<unsigned char> c = self->chunks.front();
        // One read takes one whole chunk and never joins two, so a test can split a message at a
        // chosen byte. Bytes of a chunk beyond size are dropped with it.
        self->chunks.pop_front();
        int n = std::min<int>(size, static_cast<int>(c.size()));
        std::copy(c.begin(), c.begin() + n, buf);
        return n;
    }

    MidiEngine()
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, capture);
        quarelPreCompile(q);
        q->options->midiDeviceInput = 1;
        // The callbacks must be in place before MidiOpen below, which treats a missing open or
        // read routine as fatal.
        q->midiState->inOpen = open_device;
        q->midiState->read = read_device;
        m_chn_init_all(q);
        quarel::apiGuard(q, [&] {
            MidiOpen(q);
            return 0;
        });
    }
    ~MidiEngine() { quarelDestroy(q); }

    MidiIoState *m() { return q->midiState; }
    MidiChannelState *ch(int c) { return q->midiChannels[c]; }
    void feed(std::vector<unsigned char> bytes) { chunks.push_back(std::move(bytes)); }

    // The note messages sensMidi returns for everything queued, as
    // (type | channel, data1, data2).
    std::vector<std::vector<int>> notes()
    {
        std::vector<std::vector<int>> out;
        // sensMidi may stop reporting notes while chunks or buffered bytes are still left, so both
        // are tested before the drain ends.
        while (!chunks.empty() || m()->bufferReadPos < m()->bufferWritePos) {
            while (sensMidi(q) == 2) {
                MidiInputEvent *e = midi_current_event(q);
                // The type holds the high nibble and the channel, counted from 0, the low one:
                // 0x90 with channel 1 gives 0x91.
                out.push_back({e->type | e->channel, e->data1, e->data2});
            }
        }
        return out;
    }
    void apply(std::vector<unsigned char> bytes)
    {
        feed(std::move(bytes));
        notes();
    }
};

using Notes = std::vector<std::vector<int>>;

TEST(MidiParser, AssemblesNoteMessages)
{
    struct Case {
        const char *what;
        std::vector<std::vector<unsigned char>> chunks;
        Notes expected;
    };
    // In the first case 62 arrives without a status byte and so reuses 0x90. The split case needs
    // the parser to keep a half-read message from one read to the next.
    const Case cases[] = {
        {"running status", {{0x90, 60, 100, 62, 100}}, {{0x90, 60, 100}, {0x90, 62, 100}}},
        {"real-time byte inside a message", {{0x91, 60, 0xF8, 90}}, {{0x91, 60, 90}}},
        {"split across two reads", {{0x80, 64}, {0}}, {{0x80, 64, 0}}},
        {"sysex data ignored, real-time keeps it open",
         {{0xF0, 1, 0xF8, 2, 3, 0xF7, 0x90, 1, 2}},
         {{0x90, 1, 2}}},
        {"F4 swallows data, running status not resumed",
         {{0x90, 60, 100, 0xF4, 61, 100, 62}},
         {{0x90, 60, 100}}},
        {"system common is not a note", {{0xF2, 1, 2, 0xF3, 5}}, {}},
        {"data byte before any status", {{70}}, {{0, 70, 0}}},
    };
    for (const Case &c : cases) {
        // A fresh engine for each case keeps running status or an open sysex from leaking into the
        // next one.
        MidiEngine e;
        for (const auto &chunk : c.chunks)
            e.feed(chunk);
        EXPECT_EQ(e.notes(), c.expected) << c.what;
    }
}

TEST(MidiParser, FillsTheRingWithEveryMessageButSystemCommon)
{
    MidiEngine e;
    // Four messages go in but three slots fill, because 0xF3 and its data byte are left out.
    // ringIndex is the next slot to write.
    e.apply({0x92, 60, 100, 0xC3, 5, 0xF3, 1, 0xE1, 0, 64});
    const MidiRingMessage *r = e.m()->ring;
    EXPECT_EQ(e.m()->ringIndex, 3);
    EXPECT_EQ(r[0].status, 0x92);
    EXPECT_EQ(r[0].data2, 100);
    EXPECT_EQ(r[1].status, 0xC3);
    EXPECT_EQ(r[1].data1, 5);
    EXPECT_EQ(r[1].data2, 0);
    EXPECT_EQ(r[2].status, 0xE1);
    // The ring wraps without blocking.
    std::vector<unsigned char> many;
    for (int i = 0; i < 1030; i++)
        many.insert(many.end(), {0xA0, 1, 2});
    e.apply(many);
    // 1033 & 1023 is 9: the index passes the 1024 slots once and goes on from the start.
    EXPECT_EQ(e.m()->ringIndex, (3 + 1030) & 1023);
}

TEST(MidiParser, DeviceReadErrorIsReportedAndReadingGoesOn)
{
    MidiEngine e;
    e.readError = -5;
    // A negative count from the device yields no event and a printed message, and the call still
    // returns normally.
    EXPECT_EQ(sensMidi(e.q), 0);
    EXPECT_NE(e.messages.find(" *** error reading MIDI device: -5 (Unknown MIDI error)"),
              std::string::npos)
        << e.messages;
    e.feed({0x90, 1, 1});
    EXPECT_EQ(e.notes(), (Notes{{0x90, 1, 1}}));
}

TEST(MidiChannels, PitchBendAftertouchAndControllers)
{
    struct Bend {
        unsigned char lsb, msb;
        float value;
    };
    // The two data bytes form lsb + 128 * msb, centred on 8192 and divided by 8192. So 0/64 gives
    // 0, 127/127 gives (16383 - 8192) / 8192, and 0/0 gives -1.
    for (Bend b : {Bend{0, 64, 0.0f}, Bend{127, 127, 8191.0f / 8192.0f}, Bend{0, 0, -1.0f}}) {
        MidiEngine e;
        e.apply({0xE4, b.lsb, b.msb});
        EXPECT_FLOAT_EQ(e.ch(4)->pitchBend, b.value) << int(b.lsb) << "/" << int(b.msb);
    }
    MidiEngine e;
    // Running status makes 7, 90 and 120, 5 two controller messages. 0xD0 takes a single data
    // byte, so 0xA0 starts the next message.
    e.apply({0xB0, 7, 90, 120, 5, 0xD0, 33, 0xA0, 60, 12});
    EXPECT_EQ(e.ch(0)->controllers[7], 90);
    EXPECT_EQ(e.ch(0)->controllers[120], 0);  // channel-mode controller: not stored
    EXPECT_EQ(e.ch(0)->aftertouch, 33);
    EXPECT_EQ(e.ch(0)->polyAftertouch[60], 12);
    // Key 61 received nothing and still shows the initial value, 127.
    EXPECT_EQ(e.ch(0)->polyAftertouch[61], 127);

    e.m()->rawControllerMode = 1;
    e.apply({0xB0, 120, 5, 64, 127});
    EXPECT_EQ(e.ch(0)->controllers[120], 5);
    EXPECT_EQ(e.ch(0)->sustainPedal, 0);  // raw: 64 is only a number
}

TEST(MidiChannels, ParameterNumbersAndDataEntry)
{
    MidiEngine e;
    // Controllers 101 and 100 select parameter 0/0, so the data entry on controller 6 sets the
    // bend range and is not stored as a controller value.
    e.apply({0xB0, 101, 0, 100, 0, 6, 12});
    EXPECT_EQ(e.ch(0)->bendRange, 12);
    EXPECT_EQ(e.ch(0)->controllers[6], 0);
    // Selecting 127/127 ends the parameter choice, after which controller 6 is an ordinary
    // controller again.
    e.apply({0xB0, 101, 127, 100, 127, 6, 40});
    EXPECT_EQ(e.ch(0)->controllers[6], 40);
    EXPECT_EQ(e.ch(0)->controllers[101], 0);

    // Controller 99 is sent once and holds while 98 picks lsb 8, 102 and 7 in turn. Data entry is
    // stored relative to 64: 70 becomes 6 and 60 becomes -4.
    e.apply({0xB1, 99, 1, 98, 8, 6, 70, 98, 102, 6, 60, 98, 7, 6, 1});
    EXPECT_EQ(e.ch(1)->controllers[128], 6);
    EXPECT_EQ(e.ch(1)->controllers[135], -4);
    EXPECT_NE(e.messages.find("unknown NPRN lsb 7\n"), std::string::npos);

    // Reset all controllers: defaults back, parameter numbers kept.
    e.apply({0xB1, 7, 3, 121, 0});
    EXPECT_EQ(e.ch(1)->controllers[7], 127);
    EXPECT_EQ(e.ch(1)->controllers[128], 0);
    EXPECT_EQ(e.ch(1)->paramMsb, 1);
}

TEST(MidiChannels, MonoModeBlockComesAndGoes)
{
    MidiEngine e;
    e.apply({0xB2, 126, 0});
    // The block exists only between controller 126 and controller 127. ASSERT is needed because
    // the copy below reads from it.
    ASSERT_NE(e.ch(2)->monoBlock, nullptr);
    int16_t first;
    // The block is an untyped pointer here, so memcpy reads the 16-bit value at byte 56 without
    // any alignment or aliasing assumption.
    std::memcpy(&first, static_cast<unsigned char *>(e.ch(2)->monoBlock) + 56, 2);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(e.ch(2)->monoMode, 1);
    e.apply({0xB2, 127, 0});
    EXPECT_EQ(e.ch(2)->monoBlock, nullptr);
    EXPECT_EQ(e.ch(2)->monoMode, 0);
}

TEST(MidiChannels, WithNoInstrumentEveryChannelIsMutedAndStaysSo)
{
    MidiEngine e;
    for (int c = 0; c < 16; c++) {
        EXPECT_EQ(e.ch(c)->instrument, -1);
        EXPECT_EQ(e.ch(c)->program, -1);
        EXPECT_EQ(e.ch(c)->programMap[5], 6);
        EXPECT_EQ(e.ch(c)->controllers[10], 64);
    }
    // Messages count channels from 1, so index 15 is reported as 16.
    EXPECT_NE(e.messages.find("midi channel 16 is muted\n"), std::string::npos);
    e.apply({0xC0, 4});
    EXPECT_EQ(e.ch(0)->program, 4);
    EXPECT_EQ(e.ch(0)->instrument, -1);
}

TEST(MidiChannels, MessagesOutsideTheRangeAreRefusedOrFatal)
{
    MidiEngine e;
    // A remote record with a key past 127 must not write outside the tables.
    MidiInputEvent wide{0xA0, 0, 300, 5};
    // There is no value to compare: the call runs outside apiGuard and must simply return.
    m_chanmsg(e.q, &wide);
    MidiInputEvent bad{0x70, 0, 0, 0};
    // apiGuard turns a fatal error into a nonzero result. The lambda's own 0 comes back only if
    // m_chanmsg returns normally.
    int r = quarel::apiGuard(e.q, [&] {
        m_chanmsg(e.q, &bad);
        return 0;
    });
    EXPECT_NE(r, 0);
    EXPECT_NE(e.messages.find("unrecognised message type 112"), std::string::npos);
    // For type 0xF0 the channel field carries the system common number, here 5.
    MidiInputEvent common{0xF0, 5, 0, 0};
    r = quarel::apiGuard(e.q, [&] {
        m_chanmsg(e.q, &common);
        return 0;
    });
    EXPECT_NE(r, 0);
    EXPECT_NE(e.messages.find("unrecognised sys_common type 5"), std::string::npos);
}

TEST(MidiOpen, MissingOrFailingDeviceIsFatal)
{
    struct Case {
        bool open, read;
        int code;
        const char *message;
    };
    for (Case c : {Case{false, true, 0, " *** no callback for opening MIDI input"},
                   Case{true, false, 0, " *** no callback for reading MIDI data"},
                   Case{true, true, 3, " *** error opening MIDI in device: 3 (Unknown MIDI error)"}}) {
        // The constructor has already opened the device with working callbacks, so the expected
        // message comes from the second MidiOpen, after the swap.
        MidiEngine e;
        e.m()->inOpen = c.open ? (c.code ? [](QUAREL *, void **, const char *) { return 3; }
                                         : MidiEngine::open_device)
                               : nullptr;
        e.m()->read = c.read ? MidiEngine::read_device : nullptr;
        int r = quarel::apiGuard(e.q, [&] {
            MidiOpen(e.q);
            return 0;
        });
        EXPECT_NE(r, 0) << c.message;
        EXPECT_NE(e.messages.find(c.message), std::string::npos) << e.messages;
    }
}

TEST(MidiClose, ClosesTheDeviceAndReportsItsError)
{
    MidiEngine e;
    e.m()->inClose = [](QUAREL *, void *) { return 4; };
    // Set to a non-null value first, so that the check for nullptr proves MidiClose cleared it
    // even though closing failed.
    e.m()->inUserData = &e;
    MidiClose(e.q);
    EXPECT_EQ(e.m()->inUserData, nullptr);
    EXPECT_NE(e.messages.find("Error closing MIDI in device: 4 (Unknown MIDI error)"),
              std::string::npos);
}

}  // namespace
