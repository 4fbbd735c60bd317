// The module's entry points, the callbacks it installs, and the module run
// by the engine and its host end to end.
#include "fake_media.h"
#include "tests/e2e_support.h"

#include <chrono>
#include <cstdlib>

using namespace haikutest;

TEST(Module, VersionWordIsInterfaceTwoSixWithFloatSamples)
{
    // 2 * 0x10000 + 6 * 0x100 + 4: interface 2.6 in the upper bytes and the 4 bytes of a float
    // sample in the lowest.
    EXPECT_EQ(quarelModuleInfo(), 0x20604);
}

TEST(Module, BannerOnlyWithItsMessageLevelBit)
{
    // 0x400 is the bit under test. The line on standard error comes at either level and shows it
    // in hexadecimal, 87 and 487; only the second level has the banner among the engine's
    // messages.
    for (int level : {135, 135 | 0x400}) {
        SCOPED_TRACE(level);
        Engine e;
        e.q->options->messageLevel = level;
        testing::internal::CaptureStderr();
        EXPECT_EQ(quarelModuleCreate(e.q), 0);
        std::string printed = testing::internal::GetCapturedStderr();
        char line[64];
        std::snprintf(line, sizeof line, "haiku module entered -- msg level = %x\n", level);
        EXPECT_EQ(printed, line);
        EXPECT_EQ(e.messages, level & 0x400 ? "Haiku real-time audio and MIDI module for Quarel by Dastrel\n" : "");
    }
}

TEST(Module, ModuleNamesFoldToLowerCase)
{
    // The whole name has to match once its case is folded: haikurt begins with haiku and is still
    // refused.
    struct Case {
        const char *name;
        bool installs;
    } cases[] = {
        {"haiku", true}, {"HAIKU", true}, {"Haiku", true}, {"haikurt", false},
        {"haiku2", false}, {"", false}, {"null", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        e.setModuleName("_RTAUDIO", c.name);
        e.setModuleName("_RTMIDI", c.name);
        // Taken before the init, so the test can tell a slot left alone from one filled with
        // something else. The init returns 0 either way: a name that is not ours is no error.
        auto nullPlayOpen = e.q->playopenCallback;
        EXPECT_EQ(quarelModuleInit(e.q), 0);
        EXPECT_EQ(e.q->playopenCallback == haiku_playopen, c.installs);
        EXPECT_EQ(e.q->rtcloseCallback == haiku_rtclose, c.installs);
        if (!c.installs) {
            EXPECT_EQ(e.q->playopenCallback, nullPlayOpen);  // the engine keeps its own
            EXPECT_EQ(e.messages, "");
        } else {
            EXPECT_EQ(e.messages, "rtaudio: Haiku module enabled\nrtmidi: Haiku module enabled\n");
        }
    }
}

namespace {

// Global because the engine's slots hold plain function pointers, which cannot carry a list of
// their own. InstallsItsCallbacksInOrder clears it before it starts.
std::vector<std::string> setterCalls;

// A setter of the exact type of the slot it fills: it records its name.
template <class Setter, int N>
struct Recorder;

// The one definition there is: a slot of any other shape leaves the template undefined and fails
// to compile. N picks the name, so it must lie from 0 to 10.
template <class Callback, int N>
struct Recorder<void (*)(QUAREL *, Callback), N> {
    static void set(QUAREL *, Callback)
    {
        static const char *const names[] = {"playopen", "recopen", "rtplay", "rtrecord",
                                            "rtclose", "midiInOpen", "midiRead", "midiInClose",
                                            "midiOutOpen", "midiWrite", "midiOutClose"};
        setterCalls.push_back(names[N]);
    }
};

template <class Setter, int N>
Setter recorder()
{
    return &Recorder<Setter, N>::set;
}

}  // namespace

TEST(Module, InstallsItsCallbacksInOrder)
{
    Engine e;
    e.setModuleName("_RTAUDIO", "haiku");
    e.setModuleName("_RTMIDI", "Haiku");
    QUAREL *q = e.q;
    // Through the record's function table alone.
    q->quarelSetPlayopenCallback = recorder<decltype(q->quarelSetPlayopenCallback), 0>();
    q->quarelSetRecopenCallback = recorder<decltype(q->quarelSetRecopenCallback), 1>();
    q->quarelSetRtplayCallback = recorder<decltype(q->quarelSetRtplayCallback), 2>();
    q->quarelSetRtrecordCallback = recorder<decltype(q->quarelSetRtrecordCallback), 3>();
    q->quarelSetRtcloseCallback = recorder<decltype(q->quarelSetRtcloseCallback), 4>();
    q->quarelSetExternalMidiInOpenCallback = recorder<decltype(q->quarelSetExternalMidiInOpenCallback), 5>();
    q->quarelSetExternalMidiReadCallback = recorder<decltype(q->quarelSetExternalMidiReadCallback), 6>();
    q->quarelSetExternalMidiInCloseCallback = recorder<decltype(q->quarelSetExternalMidiInCloseCallback), 7>();
    q->quarelSetExternalMidiOutOpenCallback = recorder<decltype(q->quarelSetExternalMidiOutOpenCallback), 8>();
    q->quarelSetExternalMidiWriteCallback = recorder<decltype(q->quarelSetExternalMidiWriteCallback), 9>();
    q->quarelSetExternalMidiOutCloseCallback = recorder<decltype(q->quarelSetExternalMidiOutCloseCallback), 10>();
    setterCalls.clear();
    EXPECT_EQ(quarelModuleInit(q), 0);
    std::vector<std::string> expected = {"playopen",   "recopen",  "rtplay",      "rtrecord",
                                         "rtclose",    "midiInOpen", "midiRead",  "midiInClose",
                                         "midiOutOpen", "midiWrite", "midiOutClose"};
    EXPECT_EQ(setterCalls, expected);
}

TEST(Module, RefusesAudioInput)
{
    Engine e;
    RealtimeAudioParams p = params(44100, 2, 512);
    EXPECT_EQ(haiku_recopen(e.q, &p), -1);
    float buffer[8];
    EXPECT_EQ(haiku_rtrecord(e.q, buffer, sizeof buffer), -1);
}

namespace {

// A performance in this process with the module as the real-time module.
struct InProcess {
    Engine e;
    int result;
    // The unnamed FakeMedia makes callers have a system in place before the engine opens its
    // output. The whole performance runs inside the constructor, so settings such as failAt must
    // be made earlier.
    InProcess(FakeMedia &, const char *score)
    {
        quarelPreCompile(e.q);
        // The module is hooked in by a direct call, with no library loaded, before the compile
        // step reads -odac and opens the output.
        quarelModuleInit(e.q);
        const char *args[] = {"quarel", "-d", "-odac"};
        testing::internal::CaptureStderr();
        result = quarelCompileFromStrings(e.q, "sr = 44100\nksmps = 64\nnchnls = 2\n"
                                               "instr 1\na1 oscil 1000, 440, 1\nouts a1, a1\nendin\n",
                                          score, 3, const_cast<char **>(args));
        // Nonzero ends the loop, at the end of the score or on an error. After a failed compile it
        // is skipped, but the clean-up still runs.
        while (result == 0 && quarelPerformKsmps(e.q) == 0)
            ;
        quarelCleanup(e.q);
        testing::internal::GetCapturedStderr();
    }
};

}  // namespace

TEST(ModuleInEngine, FailedSetUpEndsTheRunWithTheEngineError)
{
    FakeMedia media;
    media.failAt = "GetAudioMixer";
    InProcess run(media, "f1 0 1024 10 1\ni1 0 1\n");
    EXPECT_NE(run.result, 0);
    // Only failAt is set, without a failure status, so the fake's own default supplies General
    // system error.
    EXPECT_NE(run.e.messages.find("* FATAL ERROR (General system error): unable to get the system mixer\n"),
              std::string::npos)
        << run.e.messages;
    EXPECT_NE(run.e.messages.find("Failed to initialise real time audio output"), std::string::npos);
    EXPECT_EQ(standin::RegisteredNodeCount(), 0);
}

TEST(ModuleInEngine, MidiFromAnotherApplicationStartsANote)
{
    FakeMedia media;
    Engine e;
    quarelPreCompile(e.q);
    quarelModuleInit(e.q);
    const char *args[] = {"quarel", "-n", "-d", "-M", "Quarel In"};
    testing::internal::CaptureStderr();
    int r = quarelCompileFromStrings(e.q, "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n"
                                          "instr 1\ninum notnum\nprint inum\nendin\n",
                                     "f0 0.5\n", 5, const_cast<char **>(args));
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << e.messages;
    EXPECT_NE(printed.find("Providing MIDI Input Quarel In\n"), std::string::npos) << printed;

    // Another application connects to the published input and plays a note.
    BMidiEndpoint *input = BMidiRoster::FindEndpoint("Quarel In");
    ASSERT_NE(input, nullptr);
    auto *app = new standin::MidiSource("Sequencer");
    ASSERT_EQ(app->Connect(static_cast<BMidiConsumer *>(input)), B_OK);
    // A note-on for channel 1 with key 60 and velocity 100; notnum hands the key to inum, which
    // prints as 60.000.
    app->Send({0x90, 60, 100});
    auto *handler = static_cast<MidiInHandler *>(input);
    // The note has to be in the mailbox before the performance begins: f0 0.5 gives only 50
    // control periods of 10 milliseconds, computed with no audio to pace them, so the loop could
    // be over before a late note arrived.
    ASSERT_TRUE(eventually([&] { return handler->mailbox.load() != 0; }));
    input->Release();

    while (quarelPerformKsmps(e.q) == 0)
        ;
    quarelCleanup(e.q);
    app->Release();
    EXPECT_NE(e.messages.find("inum = 60.000"), std::string::npos) << e.messages;
    EXPECT_EQ(BMidiRoster::FindEndpoint("Quarel In"), nullptr);
}

// ---- through the engine and its host ----

namespace {

const char *kOrchestra = "sr = 44100\nksmps = 64\nnchnls = 2\n"
                         "instr 1\na1 oscil 10000, 440, 1\nouts a1, a1\nendin\n";

e2e::RunResult run(const std::vector<std::string> &extra, const char *score = "f1 0 1024 10 1\ni1 0 0.5\ne\n")
{
    // One directory serves every call in this process and the two files are rewritten each time,
    // so runs must follow one another, not overlap.
    static e2e::TempDir dir;
    e2e::writeFile(dir.file("t.orc"), kOrchestra);
    e2e::writeFile(dir.file("t.sco"), score);
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("t.orc");
    args.push_back("t.sco");
    return e2e::runHost(args, dir);
}

}  // namespace

TEST(ModuleInEngine, PlaysThroughTheMixerToTheEnd)
{
    auto began = std::chrono::steady_clock::now();
    // The module is named by its path here, and the host runs as a separate process, hence no fake
    // system: the default one plays on the real clock.
    e2e::RunResult r = run({"--opcode-lib=" HAIKURT_MODULE, "-odac"});
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("haiku module entered -- msg level = 87\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rtaudio: Haiku module enabled"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("devName= devNum=1024"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;  // standard output stays free for audio
    // The mixer's clock paces the performance.
    EXPECT_GE(took, std::chrono::milliseconds(400));
}

TEST(ModuleInEngine, FoundInThePluginDirectory)
{
    std::string module = HAIKURT_MODULE;
    // The path up to its last slash is the directory to search; with no --opcode-lib among the
    // arguments the module can only be found there. Child processes inherit the variable, so it is
    // unset right after the run to leave later tests alone.
    setenv("OPCODEDIR", module.substr(0, module.rfind('/')).c_str(), 1);
    e2e::RunResult r = run({"-odac"}, "f1 0 1024 10 1\ni1 0 0.1\ne\n");
    unsetenv("OPCODEDIR");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("rtaudio: Haiku module enabled"), std::string::npos) << r.err;
}

TEST(ModuleInEngine, RefusesAudioInputAndTheSourceListing)
{
    // Each refusal ends the host with a nonzero code and a message of its own: the audio input
    // case comes from the -1 of haiku_recopen, the MIDI cases from an open call that returns -1.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--opcode-lib=" HAIKURT_MODULE, "-iadc", "-n"}, "Failed to initialise real time audio input"},
        {{"--opcode-lib=" HAIKURT_MODULE, "-M?", "-n"}, " *** error opening MIDI in device: -1 (Unknown MIDI error)"},
        {{"--opcode-lib=" HAIKURT_MODULE, "-Q", "out", "-n"},
         " *** error opening MIDI out device: -1 (Unknown MIDI error)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        e2e::RunResult r = run(c.args);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}
