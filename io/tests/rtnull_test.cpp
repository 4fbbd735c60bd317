// The null real-time audio and MIDI modules behind "dac" and "adc".
#include "audio_fixture.h"

#include "engine/core/modules.h"
#include "io/midi_state.h"
#include "io/rtnull.h"

#include <chrono>

using iotest::Engine;

// The null module has no hardware to block on, so the test times a whole performance with a steady
// clock to show that it paces itself.
TEST(NullAudio, DacRunsInRealTime)
{
    Engine e(8000, 80, 2);
    e.select_rtaudio("null");
    e.frames(400);
    e.output("dac");
    auto start = std::chrono::steady_clock::now();
    // 50 periods of 80 frames at 8000 Hz: half a second.
    ASSERT_EQ(e.play(50, [&](int) { std::fill(e.spout.begin(), e.spout.end(), 1.0f); }), 0)
        << e.messages;
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound sits 50 ms under the nominal half second, so a module that returned at once
    // would fail here.
    EXPECT_GT(elapsed, 0.45);
    EXPECT_LT(elapsed, 3.0);  // a loaded machine is late, never early
    EXPECT_NE(e.messages.find("rtaudio: dummy module enabled"), std::string::npos);
    // 400 frames of two channels make blocks of 800 samples.
    EXPECT_NE(e.messages.find("writing 800 sample blks of 32-bit floats to dac"),
              std::string::npos)
        << e.messages;
    // 50 periods of 80 frames are 4000 frames, which fill exactly ten buffers of 400, so no
    // partial block is left for the close.
    EXPECT_NE(e.messages.find("10 800 sample blks of 32-bit floats written to dac"),
              std::string::npos)
        << e.messages;
}

namespace {

// The close callback is a plain function pointer and cannot capture anything, so the count lives
// at file scope and the test that uses it resets it first.
int closes;
// Counts the call and then passes it on to the real close, so the engine's device state is still
// torn down as usual.
void counting_close(QUAREL *q)
{
    closes++;
    nullRtClose(q);
}

}  // namespace

// Input and output share one device. Closing the input must leave it running for the output, and
// only the second close may release it.
TEST(NullAudio, AdcRecordsSilenceAndTheDeviceClosesOnce)
{
    Engine e(44100, 10, 1, 2);
    // The capital letter is deliberate: the module name is accepted whatever its case.
    e.select_rtaudio("Null");
    e.input("adc");
    e.output("dac");
    // Installed before the device is opened, so a close requested from either side passes through
    // the counter.
    e.q->rtcloseCallback = counting_close;
    closes = 0;
    // Nonzero values beforehand mean that the zeros checked below must have been written by the
    // transfer.
    std::fill(e.spin.begin(), e.spin.end(), 5.0f);
    ASSERT_EQ(e.guarded([&] {
        iotranset(e.q);
        sfopenin(e.q);
        sfopenout(e.q);
        e.q->spinTransfer(e.q);
        sfclosein(e.q);
        EXPECT_EQ(closes, 0);  // the output still uses the device
        sfcloseout(e.q);
    }),
              0)
        << e.messages;
    for (MYFLT x : e.spin)
        EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(e.q->rtPlayUserData, nullptr);
    EXPECT_EQ(e.q->rtRecordUserData, nullptr);
}

// Each case expects two messages: one that gives the reason the module was refused, and the fatal
// one that says which direction failed. "nul" shows that a prefix of a valid name is not enough.
TEST(NullAudio, OtherModuleNamesAreRefused)
{
    struct Case {
        const char *module;
        const char *device;
        const char *error;
        const char *fatal;
    } cases[] = {
        {"nul", "dac", " *** error: unknown rtaudio module: 'nul'",
         "Failed to initialise real time audio output"},
        {"haiku", "dac", " *** error: unknown rtaudio module: 'haiku'",
         "Failed to initialise real time audio output"},
        {"", "dac", " *** error: rtaudio module set to empty string",
         "Failed to initialise real time audio output"},
        {"haiku", "adc", " *** error: unknown rtaudio module: 'haiku'",
         "Failed to initialise real time audio input"},
    };
    for (const Case &c : cases) {
        // A new engine for each case keeps the messages of one from satisfying the checks of the
        // next.
        Engine e;
        e.select_rtaudio(c.module);
        // The first letter tells "adc" from "dac" and so picks the side to set up and open.
        bool in = c.device[0] == 'a';
        (in ? e.input(c.device) : e.output(c.device));
        EXPECT_EQ(e.guarded([&] {
            iotranset(e.q);
            if (in)
                sfopenin(e.q);
            else
                sfopenout(e.q);
        }),
                  QUAREL_ERROR);
        EXPECT_NE(e.messages.find(c.error), std::string::npos) << e.messages;
        EXPECT_NE(e.messages.find(c.fatal), std::string::npos) << e.messages;
    }
}

// Calls the open and play functions directly, without the engine's buffering, to check the step of
// the play clock for one buffer.
TEST(NullAudio, PlayTimeAdvancesByTheBufferLength)
{
    Engine e;
    e.select_rtaudio("null");
    RealtimeAudioParams p{};
    p.channels = 2;
    p.sampleRate = 44100;
    ASSERT_EQ(nullPlayOpen(e.q, &p), 0);
    // The module's user data is read here as an array of doubles whose first element is the play
    // time in seconds.
    auto *t = static_cast<double *>(e.q->rtPlayUserData);
    double before = t[0];
    MYFLT buffer[512] = {};
    // The length is in bytes: 2048 bytes are 512 four-byte samples, or 256 frames of two channels,
    // hence the 256 / 44100 s expected below.
    nullRtPlay(e.q, buffer, 2048);
    // The clock counts seconds since boot: after hours its last bits are
    // picoseconds, so the step is compared to a nanosecond.
    EXPECT_NEAR(t[0] - before, 256.0 / 44100.0, 1e-9);
}

TEST(NullMidi, OpensOnlyForTheNullModule)
{
    struct Case {
        const char *module;
        int result;
        const char *message;
    } cases[] = {
        {"null", 0, "WARNING: real time midi input disabled, using dummy functions"},
        {"haiku", -1, "error: -+rtmidi='haiku': unknown module"},
        {"", -1, "error: -+rtmidi set to empty string"},
    };
    for (const Case &c : cases) {
        Engine e;
        // 21 bytes hold a name of up to 20 characters and its terminator, so the unchecked copy
        // below relies on short names.
        quarelCreateGlobalVariable(e.q, "_RTMIDI", 21);
        std::strcpy(static_cast<char *>(quarelQueryGlobalVariable(e.q, "_RTMIDI")), c.module);
        MidiIoState m{};
        quarel::install_null_rtmidi(&m);
        // Starts as a non-null pointer so that the check for null proves the open call cleared it,
        // on failure as well as on success.
        void *user = &m;
        EXPECT_EQ(m.inOpen(e.q, &user, "0"), c.result) << c.module;
        EXPECT_EQ(user, nullptr);
        EXPECT_NE(e.messages.find(c.message), std::string::npos) << e.messages;
        unsigned char bytes[16];
        // The dummy functions are in place even when the open was refused: a read yields no bytes,
        // and a write reports all 3 bytes as taken.
        EXPECT_EQ(m.read(e.q, nullptr, bytes, 16), 0);
        EXPECT_EQ(m.write(e.q, nullptr, bytes, 3), 3);
        EXPECT_EQ(m.inClose, nullptr);
    }
}

namespace {

int start_module(QUAREL *) { return 0; }
long old_style_rows(QUAREL *, OpcodeEntry **) { return 0; }

// A loaded-module record as the loader makes it; reset frees it.
void add_module(QUAREL *q, const char *fileName, bool newStyle)
{
    // The name is stored at the end of the record, so the allocation grows by its length. The zero
    // fill leaves whichever start routines are not set below null.
    auto *m = static_cast<PluginModule *>(std::calloc(1, sizeof(PluginModule) + std::strlen(fileName)));
    if (newStyle) {
        m->createRoutine = start_module;
        m->startRoutine.init = start_module;
    } else {
        m->startRoutine.opcodeInit = old_style_rows;
    }
    std::strcpy(m->fileName, fileName);
    // Records are pushed at the head, so the list runs in the reverse order of the calls.
    m->next = q->pluginModules;
    q->pluginModules = m;
}

}  // namespace

// The refusal lists what the option takes: a real-time plug-in by the name
// it answers to, once, and no other module.
TEST(NullModules, RefusalListsTheNamesTheOptionTakes)
{
    Engine e;
    // Six records yield only two new names. The two haiku files differ by the "lib" prefix and
    // count once, fixture.so lacks the "rt" ending, liboldrt.so is old style, libnullrt.so repeats
    // the built-in null, and fastrt.SO counts despite its upper-case extension.
    add_module(e.q, "libhaikurt.so", true);
    add_module(e.q, "fixture.so", true);
    add_module(e.q, "liboldrt.so", false);
    add_module(e.q, "haikurt.so", true);
    add_module(e.q, "libnullrt.so", true);
    add_module(e.q, "fastrt.SO", true);
    e.select_rtaudio("bogus");
    quarelCreateGlobalVariable(e.q, "_RTMIDI", 21);
    std::strcpy(static_cast<char *>(quarelQueryGlobalVariable(e.q, "_RTMIDI")), "bogus");
    RealtimeAudioParams p{};
    // Called directly, the open function reports refusal by returning -1, so no guarded call is
    // needed here.
    EXPECT_EQ(nullPlayOpen(e.q, &p), -1);
    void *user = nullptr;
    EXPECT_EQ(nullMidiInOpen(e.q, &user, "0"), -1);
    EXPECT_NE(e.messages.find("rtaudio modules loaded: null, fast, haiku (choose one with -+rtaudio=)\n"),
              std::string::npos)
        << e.messages;
    EXPECT_NE(e.messages.find("rtmidi modules loaded: null, fast, haiku (choose one with -+rtmidi=)\n"),
              std::string::npos)
        << e.messages;
}
