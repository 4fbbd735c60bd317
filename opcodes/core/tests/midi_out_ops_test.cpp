// MIDI output opcodes through whole performances at 100 periods a second:
// every message the host's MIDI-out callback receives, with the control
// period it came in, and the same messages read back from the MIDI file.
// Then the opcodes that copy a MIDI note's data, on hand-built blocks.
#include "opcodes/core/tests/ops_fixture.h"
#include "tests/support/orchestra_run.h"
#include "engine/performance/instance.h"
#include "io/midi_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Sent {
    Bytes bytes;
    int64_t period;  // control-period counter when it was sent
};

struct MidiRun {
    QUAREL *q = nullptr;
    std::string messages;
    std::vector<Sent> sent;
    std::string path;
    int compileResult = 0;
    int periods = 0;
    Bytes file;

    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<MidiRun *>(quarelGetHostData(q))->messages += text;
    }
    static int open_out(QUAREL *, void **user, const char *)
    {
        *user = nullptr;
        return 0;
    }
    static int write_out(QUAREL *q, void *, const unsigned char *buf, int n)
    {
        static_cast<MidiRun *>(quarelGetHostData(q))->sent.push_back({Bytes(buf, buf + n), q->kcounter});
        return n;
    }

    MidiRun(const std::string &orchestra, const char *score, std::vector<std::string> extra = {},
            void (*setup)(QUAREL *) = nullptr)
    {
        char name[] = "/tmp/midi_out_ops_XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path = name;
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        quarelPreCompile(q);
        quarelSetExternalMidiOutOpenCallback(q, open_out);
        quarelSetExternalMidiWriteCallback(q, write_out);
        if (setup)
            setup(q);
        std::string fileOption = "--midioutfile=" + path;
        std::vector<std::string> args = {"quarel", "-n", "-d", "-Qhost", fileOption};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        std::string orc = orchestratest::kHeader + orchestra;
        compileResult = quarelCompileFromStrings(q, orc.c_str(), score, static_cast<int>(argv.size()),
                                                 argv.data());
        if (compileResult == 0)
            while (periods < 100000 && quarelPerformKsmps(q) == 0)
                periods++;
        quarelCleanup(q);
        std::ifstream in(path, std::ios::binary);
        file = Bytes(std::istreambuf_iterator<char>(in), {});
    }
    ~MidiRun()
    {
        quarelDestroy(q);
        unlink(path.c_str());
    }
    MidiRun(const MidiRun &) = delete;
    MidiRun &operator=(const MidiRun &) = delete;

    std::vector<Bytes> device() const
    {
        std::vector<Bytes> r;
        for (const Sent &s : sent)
            r.push_back(s.bytes);
        return r;
    }

    // The channel messages of the file's one track, running status expanded.
    std::vector<Bytes> file_messages() const
    {
        std::vector<Bytes> r;
        if (file.size() < 22)
            return r;
        size_t at = 22;
        unsigned char status = 0;
        while (at < file.size()) {
            while (at < file.size() && (file[at] & 0x80))
                at++;
            at++;  // last delta byte
            if (at >= file.size())
                break;
            if (file[at] == 0xFF)
                break;  // end of track
            if (file[at] & 0x80)
                status = file[at++];
            int length = (status >= 0xC0 && status < 0xE0) ? 1 : 2;
            Bytes m{status};
            for (int i = 0; i < length && at < file.size(); i++)
                m.push_back(file[at++]);
            r.push_back(m);
        }
        return r;
    }

    // Periods (relative to the first message) at which messages with this
    // status byte were sent.
    std::vector<int64_t> periods_of(unsigned char status) const
    {
        std::vector<int64_t> r;
        for (const Sent &s : sent)
            if (s.bytes[0] == status)
                r.push_back(s.period);
        return r;
    }
};

std::vector<Bytes> channel_messages(const std::vector<Bytes> &all)
{
    std::vector<Bytes> r;
    for (const Bytes &b : all)
        if (b.size() > 1)
            r.push_back(b);
    return r;
}

// One instrument with the body, played by the score.
std::string instr(const std::string &body) { return "instr 1\n" + body + "\nendin\n"; }

TEST(MidiOutput, ControllerMessagesAndTheirScaling)
{
    struct Case {
        const char *body;
        std::vector<Bytes> want;
    };
    for (const Case &c : std::vector<Case>{
             // NRPN 1000 = 7 * 128 + 104; value -1 + 8192 = 63 * 128 + 127;
             // sent once while the inputs stay.
             {"nrpn 1, 1000, -1", {{0xB0, 99, 7}, {0xB0, 98, 104}, {0xB0, 6, 63}, {0xB0, 38, 127}}},
             {"outkc14 1, 1, 33, 0.5, 0, 1", {{0xB0, 1, 63}, {0xB0, 33, 127}}},
             {"outkpb 1, 0, -1, 1", {{0xE0, 127, 63}}},
             {"outipb 3, 1, -1, 1", {{0xE2, 127, 127}}},
             {"outkc 1, 7, 0.25, 0, 1", {{0xB0, 7, 31}}},
             {"outic 1, 7, 2, 0, 1", {{0xB0, 7, 127}}},
             // An empty range sends 0.
             {"outkc 2, 7, 0.5, 1, 1", {{0xB1, 7, 0}}},
             // Values all equal to the remembered zeros send nothing.
             {"outkpb 0, -1, -1, 1", {}},
             {"outiat 1, 64, 0, 127", {{0xD0, 64}}},
             {"outkpc 2, 5, 0, 127", {{0xC1, 5}}},
             {"outkpat 1, 60, 1, 0, 1", {{0xA0, 60, 127}}},
             {"noteon 1, 60, 100\nnoteoff 1, 60, 0", {{0x90, 60, 100}, {0x80, 60, 0}}},
             {"midiout 144, 2, 60.4, 100\nmidiout 0, 1, 1, 1", {{0x91, 60, 100}, {0x91, 60, 100}, {0x91, 60, 100}}},
         }) {
        MidiRun r(instr(c.body), "i1 0 0.03\n");
        ASSERT_EQ(0, r.compileResult) << c.body << r.messages;
        EXPECT_EQ(c.want, r.device()) << c.body;
        EXPECT_EQ(c.want, r.file_messages()) << c.body;
    }
}

TEST(MidiOutput, Contr14WarnsWithTheBytes)
{
    MidiRun r(instr("outkc14 1, 1, 33, 0.5, 0, 1"), "i1 0 0.03\n");
    EXPECT_NE(std::string::npos, r.messages.find("out contr14 msb:3f lsb:7f")) << r.messages;
}

TEST(MidiOutput, RealTimeMessagesAndTheirError)
{
    struct Case {
        int arg;
        unsigned char status;
    };
    for (Case c : {Case{0, 0xFC}, Case{1, 0xFA}, Case{2, 0xFB}, Case{-1, 0xFF}, Case{-2, 0xFE}}) {
        MidiRun r(instr("mrtmsg " + std::to_string(c.arg)), "i1 0 0.01\n");
        EXPECT_EQ(std::vector<Bytes>{{c.status}}, r.device()) << c.arg;
        EXPECT_TRUE(r.file_messages().empty()) << "one-byte messages stay out of the file";
    }
    MidiRun bad(instr("mrtmsg 3"), "i1 0 0.01\n");
    EXPECT_TRUE(bad.device().empty());
    EXPECT_NE(std::string::npos, bad.messages.find("illegal mrtmsg argument")) << bad.messages;
}

TEST(MidiOutput, OnlyTheFirstAllocatedInstanceSendsControllers)
{
    // Two overlapping notes; the second's values never go out, while each
    // note's poly pressure does.
    MidiRun r(instr("outkc 1, 7, p4, 0, 127\noutkpat 1, p5, 1, 0, 1"), "i1 0 0.1 10 60\ni1 0.05 0.1 20 61\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ((std::vector<Bytes>{{0xB0, 7, 10}, {0xA0, 60, 127}, {0xA0, 61, 127}}), r.device());
}

TEST(MidiOutput, NotesWithDurations)
{
    struct Case {
        const char *body;
        const char *score;
        std::vector<int64_t> ons, offs;  // periods, relative to the first note-on
    };
    for (const Case &c : std::vector<Case>{
             // The note-off comes in the first period past 0.5 s ...
             {"noteondur 1, 60, 100, 0.5", "i1 0 2\n", {0}, {51}},
             // ... or at the release, when that comes first.
             {"noteondur 1, 60, 100, 0.5", "i1 0 0.2\n", {0}, {21}},
             {"noteondur2 1, 60, 100, 0.5", "i1 0 2\n", {0}, {51}},
             // Released at 0.2 s of 1 s: the note is extended and ends at 1 s
             // (and once more just after it).
             {"noteondur2 1, 60, 100, 1", "i1 0 0.2\n", {0}, {100, 101}},
         }) {
        MidiRun r(instr(c.body), c.score);
        ASSERT_EQ(0, r.compileResult) << r.messages;
        std::vector<int64_t> ons = r.periods_of(0x90), offs = r.periods_of(0x80);
        ASSERT_EQ(c.ons.size(), ons.size()) << c.body << " " << c.score;
        ASSERT_EQ(c.offs.size(), offs.size()) << c.body << " " << c.score;
        int64_t t0 = ons[0];
        for (size_t i = 0; i < ons.size(); i++)
            EXPECT_EQ(c.ons[i], ons[i] - t0) << c.body << " on " << i;
        for (size_t i = 0; i < offs.size(); i++)
            EXPECT_EQ(c.offs[i], offs[i] - t0) << c.body << " " << c.score << " off " << i;
        EXPECT_EQ(channel_messages(r.device()), r.file_messages());
    }
}

TEST(MidiOutput, ExtendedNoteKeepsPlaying)
{
    orchestratest::Performance plain(instr("noteondur 1, 60, 100, 1"), "i1 0 0.2\n");
    orchestratest::Performance extended(instr("noteondur2 1, 60, 100, 1"), "i1 0 0.2\n");
    // One period of release; the extension adds 1 - 0.2 + 1 seconds.
    EXPECT_EQ(21, plain.periods);
    EXPECT_GE(extended.periods, 200);
    EXPECT_LE(extended.periods, 202);
}

TEST(MidiOutput, MoscilRepeatsNotes)
{
    MidiRun r(instr("moscil 1, 60, 100, 0.1033, 0.0544"), "i1 0 0.5\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    std::vector<int64_t> ons = r.periods_of(0x90), offs = r.periods_of(0x80);
    ASSERT_FALSE(ons.empty());
    int64_t t0 = ons[0];
    for (int64_t &t : ons)
        t -= t0;
    for (int64_t &t : offs)
        t -= t0;
    // A first note one period long, then notes of kdur every kdur + kpause
    // (0.1577 s) after the init time; the release ends the last one.
    // The first period comes one after the init time.
    EXPECT_EQ((std::vector<int64_t>{0, 2, 15, 31, 47}), ons);
    EXPECT_EQ((std::vector<int64_t>{1, 10, 26, 41, 50}), offs);
}

TEST(MidiOutput, MidionFollowsItsInputs)
{
    MidiRun r(instr("kt timeinsts\nkn = (kt < 0.095 ? 60 : 62)\nmidion 1, kn, 100"), "i1 0 0.3\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ((std::vector<Bytes>{{0x90, 60, 100}, {0x80, 60, 100}, {0x90, 62, 100}, {0x80, 62, 100}}),
              r.device());
    MidiRun two(instr("ktime timeinsts\nkt = (ktime < 0.095 ? 0 : 1)\nmidion2 1, 61, 90, kt"), "i1 0 0.12\n");
    // Every trigger ends the last note (zeros before the first one).
    std::vector<Bytes> want = {{0x80, 0, 0}};
    for (int i = 0; i < 3; i++) {
        want.push_back({0x90, 61, 90});
        want.push_back({0x80, 61, 90});
    }
    EXPECT_EQ(want, channel_messages(two.device()));
}

TEST(MidiOutput, MdelayResendsNoteMessages)
{
    MidiRun r(instr("kt timeinsts\nks = (kt < 0.025 ? 144 : 0)\nmdelay ks, 1, 60, 200, 0.5"), "i1 0 0.7\n");
    ASSERT_EQ(0, r.compileResult) << r.messages;
    std::vector<int64_t> at = r.periods_of(0x90);
    ASSERT_EQ(2u, at.size());
    // Queued in the first two periods; sent one per period from 0.5 s on;
    // the data byte above 127 is limited.
    EXPECT_EQ(1, at[1] - at[0]);
    EXPECT_EQ((std::vector<Bytes>{{0x90, 60, 127}, {0x90, 60, 127}}), r.device());
}

TEST(MidiOutput, MclockTicksAtItsRate)
{
    MidiRun r(instr("mclock 10"), "i1 0 1\n");
    std::vector<int64_t> at = r.periods_of(0xF8);
    ASSERT_GE(at.size(), 9u);
    for (size_t i = 2; i < at.size(); i++)
        EXPECT_EQ(10, at[i] - at[i - 1]) << i;
}

TEST(MidiOutput, XtratimAndReleaseLengthenTheNote)
{
    struct Case {
        const char *body;
        int periods, released;
    };
    for (Case c : {Case{"krel release\nif krel == 1 then\nmidiout 144, 1, 60, 1\nendif", 21, 1},
                   Case{"xtratim 0.1\nkrel release\nif krel == 1 then\nmidiout 144, 1, 60, 1\nendif", 30, 10},
                   Case{"xtratim 0.1\nxtratim 0.05", 30, 0}}) {
        MidiRun r(instr(c.body), "i1 0 0.2\n");
        ASSERT_EQ(0, r.compileResult) << r.messages;
        EXPECT_EQ(c.periods, r.periods) << c.body;
        EXPECT_EQ(static_cast<size_t>(c.released), r.device().size()) << c.body;
    }
}

// ---- note data into variables ----

using opstest::Block;
using opstest::Engine;

struct CopyState {
    OpcodeInstanceHeader h;
    MYFLT *args[4];
};

struct NoteData : ::testing::Test {
    Engine e;
    MidiChannelState channel{};
    InstrumentInstance note{};
    MYFLT v[4] = {-5, -5, 0, 127};

    int run(const char *name, int ins, bool midi)
    {
        note.midiChannel = midi ? &channel : nullptr;
        note.noteNumber = 69;
        note.velocity = 90;
        Block<CopyState> b(0, ins);
        for (int i = 0; i < 4; i++)
            b.s.args[i] = &v[i];
        b.s.h.instance = &note;
        int r = opstest::run(e.q, name, 'i', b.data());
        EXPECT_EQ(0, opstest::run(e.q, name, 'k', b.data()));
        return r;
    }
};

TEST_F(NoteData, MidiNotesFillTheVariablesScoreNotesLeaveThem)
{
    channel.controllers[7] = 127;
    channel.polyAftertouch[60] = 63.5f;
    channel.program = 12;
    channel.aftertouch = 127;
    channel.pitchBend = -1;
    struct Case {
        const char *name;
        int ins;
        MYFLT first, second;  // v[0], v[1] after the call; v[2..3] = 0, 127
        std::vector<MYFLT> setup;
    };
    for (const Case &c : std::vector<Case>{
             {"midinoteoff", 2, 69, 90, {}},
             {"midinoteonkey", 2, 69, 90, {}},
             {"midinoteoncps", 2, 440, 90, {}},
             {"midinoteonoct", 2, 8.75f, 90, {}},
             {"midinoteonpch", 2, 8.09f, 90, {}},
             {"midicontrolchange", 4, 7, 127, {7, -5}},
             {"midipolyaftertouch", 4, 63.5f, 60, {-5, 60}},
             {"midiprogramchange", 1, 12, -5, {}},
             // value, low, high: here low is v[1] and high v[2].
             {"midichannelaftertouch", 3, 10, 10, {-5, 10, 10}},
             {"midipitchbend", 3, 1 + 1.0f / 127, 1, {-5, 1, 0}},
             {"mididefault", 2, 3, 3, {3, -5}},
         }) {
        for (bool midi : {true, false}) {
            MYFLT init[4] = {-5, -5, 0, 127};
            for (size_t i = 0; i < c.setup.size(); i++)
                init[i] = c.setup[i];
            std::copy(init, init + 4, v);
            EXPECT_EQ(0, run(c.name, c.ins, midi));
            if (midi) {
                EXPECT_NEAR(c.first, v[0], 1e-3) << c.name;
                EXPECT_NEAR(c.second, v[1], 1e-3) << c.name;
            } else {
                EXPECT_EQ(init[0], v[0]) << c.name << " on a score note";
                EXPECT_EQ(init[1], v[1]) << c.name << " on a score note";
            }
        }
    }
}

TEST_F(NoteData, NumbersOutsideTheTablesLeaveTheVariable)
{
    for (const char *name : {"midicontrolchange", "midipolyaftertouch"}) {
        for (MYFLT n : {-1.0f, 128.0f, 135.0f, 1e9f}) {
            bool ctl = name[4] == 'c';
            v[0] = ctl ? n : -5;
            v[1] = ctl ? -5 : n;
            EXPECT_EQ(0, run(name, 4, true));
            EXPECT_EQ(-5.0f, ctl ? v[1] : v[0]) << name << " " << n;
        }
    }
}

}  // namespace

namespace {

// MIDI input from the host: a note-on on channel 1 in the second read.
int in_open(QUAREL *, void **user, const char *)
{
    *user = nullptr;
    return 0;
}

int inReads = 0;

int in_read(QUAREL *, void *, unsigned char *buf, int size)
{
    static const unsigned char note[3] = {0x90, 60, 99};
    if (++inReads != 2 || size < 3)
        return 0;
    std::memcpy(buf, note, 3);
    return 3;
}

TEST(MidiOutput, NoteDataOnMidiAndScoreNotes)
{
    // The key and velocity go back out: the score note keeps its p-fields.
    inReads = 0;
    MidiRun r(instr("ikey = p4\nivel = p5\nmidinoteonkey ikey, ivel\nnoteon 1, ikey, ivel"),
              "i1 0 0.05 50 40\nf0 0.1\n", {"-Mhost"}, [](QUAREL *q) {
                  quarelSetExternalMidiInOpenCallback(q, in_open);
                  quarelSetExternalMidiReadCallback(q, in_read);
              });
    ASSERT_EQ(0, r.compileResult) << r.messages;
    EXPECT_EQ((std::vector<Bytes>{{0x90, 50, 40}, {0x90, 60, 99}}), channel_messages(r.device())) << r.messages;
}

}  // namespace
