// MIDI output: bytes sent to the device, and the MIDI file read back.
#include "io/midi_state.h"

#include "engine/core/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Sends MIDI messages through the engine's output calls and checks the exact bytes that reach a
// fake device or a temporary MIDI file. The constructor chooses the targets, open starts them, and
// the tests move time by setting currentTimeSamples between messages. Device writes pile up in
// sent, while finish closes the file and reads it back, and track strips its head. Sending has to
// come after open and reading after the close.
struct OutEngine {
    std::string messages;
    std::vector<Bytes> sent;
    std::string path;
    QUAREL *q;

    static void capture(QUAREL *q, int, const char *format, va_list args)
    {
        char text[2048];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<OutEngine *>(quarelGetHostData(q))->messages += text;
    }
    static int open_device(QUAREL *, void **user, const char *)
    {
        *user = nullptr;
        return 0;
    }
    static int write_device(QUAREL *q, void *, const unsigned char *buf, int n)
    {
        static_cast<OutEngine *>(quarelGetHostData(q))->sent.emplace_back(buf, buf + n);
        return n;
    }

    explicit OutEngine(bool file = true, bool device = false)
    {
        q = quarelCreate(this);
        quarelSetMessageCallback(q, capture);
        quarelPreCompile(q);
        q->midiState->outOpen = open_device;
        q->midiState->write = write_device;
        // These rates fix the time arithmetic of the tests: 44100 samples make a second, and one
        // control period is 10 samples.
        q->sr = 44100;
        q->ksmps = 10;
        if (file) {
            // mkstemp writes the final name into the array, so it cannot be a literal. Only the
            // name is wanted, and the descriptor is closed at once.
            char name[] = "/tmp/midi_out_XXXXXX";
            int fd = mkstemp(name);
            close(fd);
            path = name;
            // The option points into path, so path must not change while the engine lives.
            q->options->midiOutFileName = const_cast<char *>(path.c_str());
        }
        if (device)
            q->options->midiOutDevice = const_cast<char *>("out");
    }
    ~OutEngine()
    {
        // The engine goes first, while the name its options point to is still there; then the file
        // is removed.
        quarelDestroy(q);
        if (!path.empty())
            unlink(path.c_str());
    }
    int open()
    {
        return quarel::apiGuard(q, [&] {
            openMIDIout(q);
            return 0;
        });
    }
    Bytes finish()
    {
        // Closing must come before reading, since the bytes read back are expected to include the
        // end-of-track event and the final track length.
        quarelCloseMidiOutFile(q);
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // The track events, after the head.
    Bytes track()
    {
        Bytes b = finish();
        // The head is 22 bytes: 14 for the header chunk, then 8 for the track's tag and length.
        // The length is big-endian in bytes 18 to 21 and must cover exactly what follows.
        EXPECT_GE(b.size(), 22u);
        uint32_t len = (b[18] << 24) | (b[19] << 16) | (b[20] << 8) | b[21];
        EXPECT_EQ(len, b.size() - 22);
        return Bytes(b.begin() + 22, b.end());
    }
};

TEST(MidiOutFile, EmptyFileHoldsHeadAndEndOfTrack)
{
    OutEngine e;
    ASSERT_EQ(e.open(), 0);
    Bytes b = e.finish();
    // The division 0x1978 is 6520 ticks a quarter note. At the standard default of 120 quarters a
    // minute that is 13040 ticks a second, the factor used in the tests below. The track length 4
    // covers just the end-of-track event and its delta.
    Bytes expected{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x19, 0x78,
                   'M', 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0};
    EXPECT_EQ(b, expected);
    EXPECT_EQ(e.q->midiState->outputFile, nullptr);
}

TEST(MidiOutFile, RunningStatusDeltasAndFilteredMessages)
{
    OutEngine e;
    ASSERT_EQ(e.open(), 0);
    note_on(e.q, 1, 60, 100);
    note_on(e.q, 1, 62, 100);        // same status: omitted
    send_midi_message(e.q, 0xF8, 0, 0);   // clock: not in the file
    send_midi_message(e.q, 0x40, 1, 2);   // data byte: nothing
    send_midi_message(e.q, 0xF2, 1, 2);   // system common: nothing
    // 127 ticks later: one-byte delta
    e.q->currentTimeSamples = static_cast<int64_t>(127.0 / 13040 * 44100 + 0.5);
    // 0x11 is cut to channel 1, giving status 0x81, and 0x140 is cut to 0x40.
    note_off(e.q, 0x11, 60, 0x140);  // channel and data keep their low bits
    // 128 ticks later: two-byte delta 0x81 0x00
    e.q->currentTimeSamples = static_cast<int64_t>(255.0 / 13040 * 44100 + 0.5);
    program_change(e.q, 2, 5);
    // A tick is about 3.4 samples, so rounding the times above to whole samples still lands on
    // ticks 127 and 255. The deltas are therefore 127 and 128.
    Bytes expected{0, 0x91, 60, 100, 0, 62, 100, 127, 0x81, 60, 0x40,
                   0x81, 0x00, 0xC2, 5, 0, 0xFF, 0x2F, 0};
    EXPECT_EQ(e.track(), expected);
}

TEST(MidiOutFile, PerformanceTimeMessagesAreStampedAtThePeriodStart)
{
    // Only the address of this empty header is used: a non-null currentPerfOpcode marks a message
    // as sent at performance time.
    OpcodeInstanceHeader header{};
    for (bool perf : {true, false}) {
        OutEngine e;
        ASSERT_EQ(e.open(), 0);
        e.q->currentTimeSamples = 2 * 44100 + e.q->ksmps;
        e.q->currentPerfOpcode = perf ? &header : nullptr;
        control_change(e.q, 0, 7, 64);
        e.q->currentPerfOpcode = nullptr;
        Bytes t = e.track();
        // During performance the stamp goes back one period to exactly 2 s, or 26080 ticks.
        // Otherwise the extra 10 samples count and the result rounds to 26083.
        uint32_t ticks = perf ? 26080 : static_cast<uint32_t>(std::nearbyint(
                                            (2.0 + 10.0 / 44100) * 13040));
        // Seven bits go in each byte, with the top bit set on all but the last: 26080 becomes
        // 0x81, 0xCB, 0x60.
        Bytes vlq{static_cast<unsigned char>(0x80 | (ticks >> 14)),
                  static_cast<unsigned char>(0x80 | ((ticks >> 7) & 0x7F)),
                  static_cast<unsigned char>(ticks & 0x7F)};
        EXPECT_EQ(Bytes(t.begin(), t.begin() + 4),
                  (Bytes{vlq[0], vlq[1], vlq[2], 0xB0})) << perf;
    }
}

// Times past what a delta or the file's clock can hold: a gap longer than
// a delta is caught up by the next message, and the clock stops at its last
// tick rather than wrap.
TEST(MidiOutFile, TimesBeyondTheFileClockSaturate)
{
    struct Case {
        double seconds;  // of the second message; the first is at 0
        Bytes deltas;    // of the second and third, the third 1 s later
    } cases[] = {
        {30000.0, {0xFF, 0xFF, 0xFF, 0x7F, 0xBA, 0xC5, 0xDF, 0x71}},  // 28-bit gap, then the rest
        {1.0e12, {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F}},   // clock saturated
    };
    // 30000 s is 391200000 ticks, but a delta holds at most 268435455. The remaining 122764545 and
    // the 13040 ticks of the next second make the third delta, 122777585.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        OutEngine e;
        ASSERT_EQ(e.open(), 0);
        note_on(e.q, 1, 60, 100);
        e.q->currentTimeSamples = static_cast<int64_t>(c.seconds * 44100);
        note_on(e.q, 1, 61, 100);
        e.q->currentTimeSamples += 44100;
        note_on(e.q, 1, 62, 100);
        Bytes t = e.track();
        ASSERT_GE(t.size(), 4u + 10u);
        // The first event takes bytes 0 to 3. Running status leaves the second with a 4-byte delta
        // and two data bytes, so the third delta starts at byte 10.
        Bytes got(t.begin() + 4, t.begin() + 8);
        got.insert(got.end(), t.begin() + 10, t.begin() + 14);
        EXPECT_EQ(got, c.deltas);
    }
}

TEST(MidiOutDevice, SendsEveryMessageKindAndChecksCallbacks)
{
    OutEngine e(false, true);
    ASSERT_EQ(e.open(), 0);
    EXPECT_EQ(e.q->midiState->outputOpen, 1);
    send_midi_message(e.q, 0xF8, 0, 0);
    send_midi_message(e.q, 0xF0, 0, 0);
    pitch_bend(e.q, 3, 1, 64);
    after_touch(e.q, 4, 9);
    poly_after_touch(e.q, 5, 60, 9);
    // Five calls leave four writes, because 0xF0 sends nothing. Each write is just as long as its
    // message: one, two or three bytes.
    EXPECT_EQ(e.sent, (std::vector<Bytes>{{0xF8}, {0xE3, 1, 64}, {0xD4, 9}, {0xA5, 60, 9}}));

    struct Case {
        bool open, write;
        int code;
        const char *message;
    };
    for (Case c : {Case{false, true, 0, " *** no callback for opening MIDI output"},
                   Case{true, false, 0, " *** no callback for writing MIDI data"},
                   Case{true, true, 3, " *** error opening MIDI out device: 3 ("}}) {
        // Nothing is opened by the constructor, so the callbacks changed here are the ones the
        // first open meets.
        OutEngine f(false, true);
        f.q->midiState->outOpen = !c.open ? nullptr
                                  : c.code ? [](QUAREL *, void **, const char *) { return 3; }
                                           : OutEngine::open_device;
        if (!c.write)
            f.q->midiState->write = nullptr;
        EXPECT_NE(f.open(), 0) << c.message;
        EXPECT_NE(f.messages.find(c.message), std::string::npos) << f.messages;
    }
}

TEST(MidiOutFile, UnwritablePathIsFatal)
{
    // With no temporary file, path stays empty and the destructor has nothing to unlink.
    OutEngine e(false);
    e.q->options->midiOutFileName = const_cast<char *>("/nonexistent-dir/x.mid");
    EXPECT_NE(e.open(), 0);
    EXPECT_NE(e.messages.find(" *** error opening MIDI out file '/nonexistent-dir/x.mid'"),
              std::string::npos) << e.messages;
    EXPECT_EQ(e.q->midiState->outputFile, nullptr);
}

}  // namespace
