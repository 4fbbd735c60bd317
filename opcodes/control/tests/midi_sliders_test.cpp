// Slider banks and controller opcodes through whole orchestras: controller
// values set by initc, by the banks' initial positions and by MIDI bytes
// from the host, read back through tables and the channel state.
#include "tests/support/orchestra_run.h"
#include "opcodes/core/tests/ops_fixture.h"
#include "opcodes/control/slider_common.h"
#include "engine/performance/rates.h"
#include "engine/core/registry.h"
#include "io/midi_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using orchestratest::Performance;

// The copy runs to n + 1 values, because quarelGetTable's count leaves out the guard point that
// follows the last element. A table of length 1024 thus gives 1025 entries and index 1024 is
// readable. A negative count yields an empty vector, so callers should assert that the performance
// compiled before indexing.
std::vector<MYFLT> table(QUAREL *q, int number)
{
    MYFLT *t = nullptr;
    int n = quarelGetTable(q, &t, number);
    return n < 0 ? std::vector<MYFLT>{} : std::vector<MYFLT>(t, t + n + 1);
}

// Channels are numbered from 1 here, as in the orchestra, and from 0 in the engine's array.
// Neither argument is range-checked, and the value comes back raw, normally 0 to 127, not scaled
// to a slider's range.
MYFLT controller(QUAREL *q, int channel, int n)
{
    return q->midiChannels[channel - 1]->controllers[n];
}

// MIDI bytes the host hands over, one script line per control period.
std::vector<std::vector<unsigned char>> midiScript;
// The read position and the flag below live at file scope with the script, since the callbacks get
// no user data. MidiRun's constructor resets all three, so two MidiRun performances cannot
// overlap.
size_t midiPeriod = 0;
bool midiGave = false;

int in_open(QUAREL *, void **user, const char *)
{
    *user = nullptr;
    return 0;
}

// A period's bytes go out in one call, and the next call returns 0 to end that period and move on.
// With the script {A}, {}, {B} the calls return A, 0, 0, B, 0. This relies on the engine reading
// again after a non-empty result until it gets 0; otherwise every later entry would arrive late.
int in_read(QUAREL *, void *, unsigned char *buf, int size)
{
    if (midiGave) {
        midiGave = false;
        midiPeriod++;
        return 0;
    }
    // An entry longer than the engine's buffer is not split: it falls through to the empty case
    // below and its bytes are dropped. Keep script entries short.
    if (midiPeriod < midiScript.size() && !midiScript[midiPeriod].empty() &&
        static_cast<int>(midiScript[midiPeriod].size()) <= size) {
        std::memcpy(buf, midiScript[midiPeriod].data(), midiScript[midiPeriod].size());
        midiGave = true;
        return static_cast<int>(midiScript[midiPeriod].size());
    }
    midiPeriod++;
    return 0;
}

// A performance fed by the host's MIDI input; the engine stays open so
// the channel state can be read afterwards.
struct MidiRun {
    QUAREL *q = nullptr;
    std::string messages;
    int compileResult = 0;

    // The script is installed before the engine exists, so the first read already finds it. The
    // engine gets this object as host data, which record needs to reach messages, and the MIDI
    // callbacks are registered before the compile that opens the input. On a compile error no
    // period is performed, but q stays valid for inspection.
    MidiRun(const std::string &orchestra, const char *score,
            std::vector<std::vector<unsigned char>> script)
    {
        midiScript = std::move(script);
        midiPeriod = 0;
        midiGave = false;
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
        quarelPreCompile(q);
        quarelSetExternalMidiInOpenCallback(q, in_open);
        quarelSetExternalMidiReadCallback(q, in_read);
        // argv holds pointers into these strings, so the vector must not be changed or go out of
        // scope before the compile call has returned.
        std::vector<std::string> args = {"quarel", "-n", "-d", "-Mhost"};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        std::string orc = orchestratest::kHeader + orchestra;
        compileResult = quarelCompileFromStrings(q, orc.c_str(), score,
                                                 static_cast<int>(argv.size()), argv.data());
        // The cap on the count keeps a score that never ends from hanging the test run.
        for (int n = 0; compileResult == 0 && n < 100000 && quarelPerformKsmps(q) == 0; n++) {
        }
    }
    // The engine goes first, while messages is still alive, so text emitted during teardown still
    // has somewhere to go. Copying is deleted below because a copy would destroy q twice and the
    // host data would still point to the first object.
    ~MidiRun() { quarelDestroy(q); }
    MidiRun(const MidiRun &) = delete;
    MidiRun &operator=(const MidiRun &) = delete;

    // Static, because it serves as a plain function pointer; the object is found again through the
    // host data. One message is cut at 4095 characters.
    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<MidiRun *>(quarelGetHostData(q))->messages += text;
    }
};

// The separator goes only between copies, so callers add their own before or after the result. A
// count of 0 gives an empty string.
std::string repeat(const std::string &s, int n, const char *sep = ", ")
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += (i ? sep : "") + s;
    return r;
}

// Rows of one group must have consecutive opcode numbers: the first name fixes the base and each
// later one must sit at base + i. Inserting or reordering a row inside a group fails here even if
// every opcode still works.
TEST(MidiSliders, RowsInOrder)
{
    const std::vector<std::vector<std::string>> modules = {
        {"s16b14", "s32b14", "slider16", "slider32", "slider64", "slider8", "slider8.k",
         "slider8f", "slider8.i", "slider16.k", "slider16f", "slider16.i", "slider32.k",
         "slider32f", "slider32.i", "slider64.k", "slider64f", "slider64.i", "s16b14.k",
         "s32b14.k", "s16b14.i", "s32b14.i"},
        {"slider8table", "slider16table", "slider32table", "slider64table", "slider8tablef",
         "slider16tablef", "slider32tablef", "slider64tablef", "sliderKawai", "ctrl7.a"},
        {"midic7", "midic7.i", "midic7.k", "midic14", "midic14.i", "midic14.k", "midic21",
         "midic21.i", "midic21.k", "ctrl7", "ctrl7.i", "ctrl7.k", "ctrl14", "ctrl14.i",
         "ctrl14.k", "ctrl21", "ctrl21.i", "ctrl21.k", "initc7", "initc14", "initc21",
         "midipgm"},
    };
    QUAREL *q = quarelCreate(nullptr);
    ASSERT_EQ(0, quarelPreCompile(q));
    for (const auto &names : modules) {
        const int first = find_opcode(q, names[0].c_str());
        ASSERT_GT(first, 0) << names[0];
        for (size_t i = 0; i < names.size(); i++)
            EXPECT_EQ(first + static_cast<int>(i), find_opcode(q, names[i].c_str())) << names[i];
    }
    struct Types {
        const char *name, *out, *in;
        unsigned flags;
    } types[] = {
        {"slider64f", nullptr, nullptr, quarel::kInitControl},
        {"s32b14.i", nullptr, nullptr, quarel::kInitOnly},
        {"ctrl7.a", "a", "iikkoo", quarel::kInitAudio},
        {"ctrl21.k", "k", "iiiikko", quarel::kInitControl},
        {"midipgm", "i", "o", quarel::kInitOnly},
        // The table banks write their table while the others perform.
        {"slider8table", nullptr, nullptr, quarel::kInitControl | quarel::kTableWrite},
        {"slider64tablef", nullptr, nullptr, quarel::kInitControl | quarel::kTableWrite},
    };
    // A null out skips both type strings. Those of the big banks are too long to write out and are
    // checked by length below.
    for (const Types &t : types) {
        const OpcodeEntry &e = q->opcodeEntries[find_opcode(q, t.name)];
        EXPECT_EQ(t.flags, e.threadFlags) << t.name;
        if (t.out) {
            EXPECT_STREQ(t.out, e.outputTypes) << t.name;
            EXPECT_STREQ(t.in, e.inputTypes) << t.name;
        }
    }
    // The lengths follow from the argument groups. slider64f takes a channel and six values per
    // slider, 1 + 64 * 6 = 385; s32b14.i has no initial value and takes five, 1 + 32 * 5 = 161;
    // slider64tablef puts channel, table and offset in front, 3 + 64 * 6 = 387.
    EXPECT_EQ(std::string(64, 'k'), q->opcodeEntries[find_opcode(q, "slider64f")].outputTypes);
    EXPECT_EQ(std::string(385, 'i'), q->opcodeEntries[find_opcode(q, "slider64f")].inputTypes);
    EXPECT_EQ(std::string(161, 'i'), q->opcodeEntries[find_opcode(q, "s32b14.i")].inputTypes);
    EXPECT_EQ(std::string(387, 'i'), q->opcodeEntries[find_opcode(q, "slider64tablef")].inputTypes);
    quarelDestroy(q);
}

TEST(MidiControllers, InitcThenCtrl)
{
    MidiRun r(R"(
instr 1
  initc7 2, 7, 0.5
  initc14 3, 1, 2, 0.5
  initc21 4, 1, 2, 3, 1
  initc7 5, 9, 1
  i7 ctrl7 2, 7, 0, 1
  i14 ctrl14 3, 1, 2, 10, 20
  i21 ctrl21 4, 1, 2, 3, -1, 1
  k7 ctrl7 2, 7, 0, 127
  k14 ctrl14 3, 1, 2, 0, 16383
  k21 ctrl21 4, 1, 2, 3, 0, 1
  tableiw i7, 0, 1
  tableiw i14, 1, 1
  tableiw i21, 2, 1
  tablew k7, 3, 1
  tablew k14, 4, 1
  tablew k21, 5, 1
endin
)",
              "f1 0 8 -2 0\ni1 0 0.03\n", {});
    ASSERT_EQ(0, r.compileResult) << r.messages;
    // The 7-bit value is rounded: 0.5 * 127 = 63.5 becomes 64. The 14-bit one below is truncated
    // to 8191, which splits into 63 * 128 + 127.
    EXPECT_EQ(64, controller(r.q, 2, 7));
    EXPECT_EQ(63, controller(r.q, 3, 1));  // trunc(0.5 * 16383) = 8191
    EXPECT_EQ(127, controller(r.q, 3, 2));
    for (int n : {1, 2, 3})
        EXPECT_EQ(127, controller(r.q, 4, n));
    EXPECT_EQ(127, controller(r.q, 5, 9));
    std::vector<MYFLT> t = table(r.q, 1);
    EXPECT_NEAR(64 / 127.0, t[0], 1e-6);
    EXPECT_NEAR(10 + 10 * 8191 / 16383.0, t[1], 1e-4);
    EXPECT_FLOAT_EQ(1, t[2]);
    // A range of 0 to 127, or 0 to 16383 for 14 bits, makes the scaled output equal to the raw
    // controller number, so these two check the reassembled bits directly.
    EXPECT_FLOAT_EQ(64, t[3]);
    EXPECT_FLOAT_EQ(8191, t[4]);
    EXPECT_FLOAT_EQ(1, t[5]);
}

TEST(MidiControllers, RefusedArguments)
{
    // Each line compiles, since the arguments are only judged when the instrument starts; hence
    // compileResult 0 together with an INIT ERROR. The value -1e30 does not fit an int, where a
    // C++ conversion is undefined, and must still be reported as a bad channel. The ctrl7 pair
    // shows that the audio-rate form checks for itself after a valid control-rate one.
    struct Case {
        const char *line, *message;
    } cases[] = {
        {"initc7 1, 7, 1.5", "value out of range"},
        {"initc7 0, 7, 0.5", "illegal midi channel"},
        {"initc14 1, 7, 128, 0.5", "illegal controller number"},
        {"i1 ctrl7 17, 7, 0, 1", "illegal midi channel"},
        {"i1 ctrl7 1, -1, 0, 1", "illegal controller number"},
        {"k1 ctrl14 0, 1, 2, 0, 1", "illegal midi channel"},
        {"i1 ctrl14 1, 1, 2, 0, 1, 9", "Invalid ftable no. 9"},
        {"i1 midipgm 17", "invalid channel number: 17"},
        {"k1 ctrl7 1, 7, 0, 1\n a1 ctrl7 1, 200, 0, 1", "illegal controller number"},
        {"a1 ctrl7 -1e30, 0, 0, 1", "illegal midi channel"},
    };
    for (const Case &c : cases) {
        Performance p(std::string("instr 1\n ") + c.line + "\nendin\n", "i1 0 0.01\n");
        ASSERT_EQ(0, p.compileResult) << c.line << p.messages;
        EXPECT_NE(std::string::npos, p.messages.find("INIT ERROR")) << c.line << p.messages;
        EXPECT_NE(std::string::npos, p.messages.find(c.message)) << c.line << p.messages;
    }
}

// A note-on on channel 3 after controllers 7 and 1/2 move; a program
// change between two midipgm readings.
TEST(MidiControllers, MidicInMidiNotes)
{
    // Each script row is one control period. 0xB2 is a control change on channel 3 and uses
    // running status, so one status byte carries controllers 7, 1 and 2. The program change comes
    // in the third period, between the two instr 1 notes, and the note-on in the fifth starts
    // instr 2 through massign. No note-off follows, so instr 2 is still performing when controller
    // 7 drops to 32.
    MidiRun r(R"(
massign 3, 2
instr 1
  ipgm midipgm 3
  tableiw ipgm, p4, 1
endin
instr 2
  i7 midic7 7, 0, 1
  i14 midic14 1, 2, 0, 16383
  k21 midic21 1, 2, 7, 0, 2097151
  k7 midic7 7, 0, 127
  ipgm midipgm
  tableiw i7, 0, 1
  tableiw i14, 1, 1
  tablew k21, 2, 1
  tablew k7, 3, 1
  tableiw ipgm, 4, 1
endin
instr 3
  i7 midic7 7, 0, 1
  tableiw i7 + 5, 5, 1
endin
)",
              "f1 0 16 -2 0\ni1 0 0.01 10\ni1 0.05 0.01 11\ni3 0.1 0.01\nf0 0.2\n",
              {{0xB2, 7, 64, 1, 3, 2, 5}, {}, {0xC2, 1}, {}, {0x92, 60, 100}, {}, {0xB2, 7, 32}});
    ASSERT_EQ(0, r.compileResult) << r.messages;
    std::vector<MYFLT> t = table(r.q, 1);
    // i7 and i14 were read at note start and keep the old controller 7 value of 64, whereas k7 and
    // the low 7 bits of k21 follow the later change to 32.
    EXPECT_NEAR(64 / 127.0, t[0], 1e-6) << r.messages;
    EXPECT_FLOAT_EQ(3 * 128 + 5, t[1]);
    EXPECT_FLOAT_EQ(3 * 16384 + 5 * 128 + 32, t[2]);
    EXPECT_FLOAT_EQ(32, t[3]);
    EXPECT_FLOAT_EQ(2, t[4]);  // program 1 (numbered from 0) reads as 2
    EXPECT_FLOAT_EQ(0, t[10]); // before any program change
    EXPECT_FLOAT_EQ(2, t[11]);
    EXPECT_FLOAT_EQ(5, t[5]);  // a score note's midic leaves its output
    EXPECT_EQ(32, controller(r.q, 3, 7));
}

// The control-rate bank writes its initial positions; the init-time bank
// reads them; a bad initial value stops at its slider after the earlier
// ones have written theirs.
TEST(MidiSliders, InitialPositions)
{
    // Each group is controller, minimum, maximum, initial value and table. Controllers 4 and 6 are
    // each shared by two sliders on purpose, to show what remains after both have written.
    std::string sliders = "1, 0, 3, 0, 0,  2, 0, 3, 3, 0,  3, 0, 3, 1, 0,  4, 5, 5, 5, 0";
    sliders += ", 4, 10, 20, 10, 0, 6, 0, 1, 0.5, 0, 6, -1, 1, 0, 0, 8, 0, 1, 1, 0";
    Performance p("instr 1\n k1, k2, k3, k4, k5, k6, k7, k8 slider8 1, " + sliders +
                      "\n tablew k3, 0, 1\n tablew k6, 1, 1\n tablew k7, 2, 1\nendin\n"
                      "instr 2\n i1, i2, i3, i4, i5, i6, i7, i8 slider8 1, " +
                      repeat("2, 0, 1, 0", 8) +
                      "\n tableiw i1, 3, 1\nendin\n",
                  "f1 0 8 -2 0\ni1 0 0.02\ni2 0.05 0.01\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("INIT ERROR")) << p.messages;
    EXPECT_EQ(0, controller(p.q, 1, 1));
    EXPECT_EQ(127, controller(p.q, 1, 2));
    // The start value 1 in a range of 0 to 3 is position 1/3, and 1/3 * 127 = 42.33 rounds to 42.
    EXPECT_EQ(42, controller(p.q, 1, 3));
    EXPECT_EQ(0, controller(p.q, 1, 4));  // the undefined position of slider 5 writes 0
    EXPECT_EQ(64, controller(p.q, 1, 6)); // two sliders, the later one's position
    std::vector<MYFLT> t = table(p.q, 1);
    // The factor 0.007874016 is 1/127 in single precision. Output is minimum + position * (maximum
    // - minimum), so controller value 64 reads as about 0.504 over 0 to 1 and about 0.008 over -1
    // to 1.
    EXPECT_FLOAT_EQ(42 * 0.007874016f * 3, t[0]);
    EXPECT_FLOAT_EQ(64 * 0.007874016f, t[1]);
    EXPECT_FLOAT_EQ(64 * 0.007874016f * 2 - 1, t[2]);
    // instr 2 has no initial values, so its 127 for controller 2 can only be what instr 1 left in
    // the channel state.
    EXPECT_FLOAT_EQ(127 * 0.007874016f, t[3]);

    // The third slider's initial value 2 lies outside 0 to 1. Controllers 10 and 11 already hold
    // 127 and 0 by then: initialisation writes slider by slider and does not roll back.
    Performance bad("instr 1\n k1, k2, k3, k4, k5, k6, k7, k8 slider8 1, 10, 0, 1, 1, 0, "
                    "11, 0, 1, 0, 0, 12, 0, 1, 2, 0, " +
                        repeat("13, 0, 1, 0, 0", 5) + "\nendin\n",
                    "i1 0 0.01\n");
    EXPECT_NE(std::string::npos, bad.messages.find("illegal initvalue at position n.3"))
        << bad.messages;
    EXPECT_EQ(127, controller(bad.q, 1, 10));
    EXPECT_EQ(0, controller(bad.q, 1, 11));
    for (const char *args : {"0", "17"}) {
        Performance ch(std::string("instr 1\n i1, i2, i3, i4, i5, i6, i7, i8 slider8 ") + args +
                           ", " + repeat("1, 0, 1, 0", 8) + "\nendin\n",
                       "i1 0 0.01\n");
        EXPECT_NE(std::string::npos, ch.messages.find("illegal channel")) << args;
    }
    // Channel 16 is the highest valid one, so only the fourth group's controller number 128 can
    // cause the error.
    Performance ctl("instr 1\n i1, i2, i3, i4, i5, i6, i7, i8 slider8 16, " +
                        repeat("1, 0, 1, 0", 3) + ", 128, 0, 1, 0, " + repeat("1, 0, 1, 0", 4) +
                        "\nendin\n",
                    "i1 0 0.01\n");
    EXPECT_NE(std::string::npos, ctl.messages.find("illegal control number at position n.4"))
        << ctl.messages;
}

// Table mapping reads the guard point at the top; a 14-bit bank splits
// its initial positions and interpolates its table.
TEST(MidiSliders, MappingAnd14Bit)
{
    Performance p(R"(
instr 1
  initc7 1, 1, 1
  initc7 1, 2, 1 / 127
  i1, i2, i3, i4, i5, i6, i7, i8 slider8 1, 1, 0, 1, 2, 2, 0, 1, 2, 3, 0, 1, 0, 3, 0, 1, 0, 3, 0, 1, 0, 3, 0, 1, 0, 3, 0, 1, 0, 3, 0, 1, 0
  tableiw i1, 0, 1
  tableiw i2, 1, 1
endin
instr 2
  k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12, k13, k14, k15, k16 s16b14 2, 10, 11, 0, 100, 50, 0, 12, 13, 0, 1, 1, 0, 20, 21, 0, 1, 0.5, 3, )" +
                      repeat("30, 31, 0, 1, 0, 0", 13) + R"(
  tablew k1, 2, 1
  tablew k3, 3, 1
endin
)",
                  "f1 0 8 -2 0\nf2 0 1024 -7 0 1024 1024\nf3 0 8 -2 0 10 20 30 40 50 60 70\n"
                  "i1 0 0.01\ni2 0.02 0.01\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("INIT ERROR")) << p.messages;
    // Table 2 is a ramp whose value equals its index. Controller 1 at 127 is position 1, which
    // lands on index 1024, the guard point. Controller 2 at 1 gives 1/127 * 1024 = 8.06, and the
    // index is truncated to 8.
    std::vector<MYFLT> t = table(p.q, 1);
    EXPECT_FLOAT_EQ(table(p.q, 2)[1024], t[0]);  // guard point
    EXPECT_FLOAT_EQ(8, t[1]);
    // The bank rounds where initc14 truncates: 0.5 * 16383 = 8191.5 becomes 8192, so the coarse
    // controller holds 64 and the fine one 0.
    EXPECT_EQ(64, controller(p.q, 2, 10));
    EXPECT_EQ(0, controller(p.q, 2, 11));
    EXPECT_EQ(127, controller(p.q, 2, 12));
    EXPECT_EQ(127, controller(p.q, 2, 13));
    EXPECT_EQ(64, controller(p.q, 2, 20));
    EXPECT_EQ(0, controller(p.q, 2, 21));
    EXPECT_NEAR(100 * 8192 * 0.00006103888, t[2], 1e-3);
    // Position 8192/16383 times 8 points is index 4.00024. Interpolating between 40 and 50 gives
    // 40.0024, where a truncated index would give exactly 40.
    EXPECT_NEAR(40.0024, t[3], 1e-3);
}

// One-pole smoothing: the first output is c1 times the value, then
// y = c1 x + c2 y_prev; a cut-off of 0 holds the output at 0.
TEST(MidiSliders, FilteredBank)
{
    Performance p("instr 1\n kn init 0\n k1, k2, k3, k4, k5, k6, k7, k8 slider8f 1, 1, 0, 1, "
                  "1, 0, 10, 2, 0, 1, 0, 0, 0, " +
                      repeat("3, 0, 1, 0, 0, 10", 6) +
                      "\n tablew k1, kn, 1\n tablew k2, kn + 8, 1\n kn = kn + 1\nendin\n",
                  "f1 0 16 -2 0\ni1 0 0.05\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    // The angle is 2 pi / sr * ksmps * cut-off, since the filter runs once per control period, not
    // per sample. Here it is 0.628, so b = 1.191, c2 = 0.544 and c1 = 0.456; the first two outputs
    // are 0.456 and 0.704.
    const double b = 2 - std::cos(static_cast<float>(2 * M_PI / 1000 * 10 * 10));
    const float c2 = static_cast<float>(b - std::sqrt(b * b - 1));
    const float c1 = 1 - c2;
    std::vector<MYFLT> t = table(p.q, 1);
    float y = 0;
    for (int n = 0; n < 5; n++) {
        y = c1 * 1 + c2 * y;
        EXPECT_NEAR(y, t[n], 1e-6) << n;
        EXPECT_EQ(0, t[n + 8]) << n;
    }
}

// Coefficients at 44100 Hz with 10-sample periods.
TEST(MidiSliders, SmoothingCoefficients)
{
    QUAREL *q = quarelCreate(nullptr);
    q->sr = 44100;
    q->ksmps = 10;
    q->kr = 4410;
    // The derived constants depend on sr, ksmps and kr, so this call has to come after all three
    // are set and before any smoothing call.
    quarel::set_rate_constants(q);
    const quarel::sliders::Smoothing ten = quarel::sliders::smoothing(q, 10);
    EXPECT_NEAR(0.985857, ten.c2, 1e-6);
    EXPECT_NEAR(0.014143, ten.c1, 1e-6);
    // At cut-off 0 the cosine is 1, so b = 1 and the root vanishes, leaving c2 = 1 and c1 = 0. A
    // negative cut-off gives the same pair as its positive value because the cosine is even.
    const quarel::sliders::Smoothing zero = quarel::sliders::smoothing(q, 0);
    EXPECT_EQ(1, zero.c2);
    EXPECT_EQ(0, zero.c1);
    const quarel::sliders::Smoothing negative = quarel::sliders::smoothing(q, -10);
    EXPECT_EQ(ten.c1, negative.c1);
    // A controller held at 127 over a range of 0 to 1.
    float y = 0;
    for (float expect : {0.014143f, 0.028086f, 0.041832f}) {
        y = ten.c1 * 1 + ten.c2 * y;
        EXPECT_NEAR(expect, y, 2e-6);
    }
    quarelDestroy(q);
}

// Table banks: the trigger for 64 -> 65 -> 64, exponential mapping, the
// two texts of a table-mapped initial value, and offsets past the table.
TEST(MidiSliderTables, TriggerAndMappings)
{
    Performance p(R"(
instr 1
  kn init 0
  kt slider8table 1, 2, 0, 1, 0, 127, 64 / 127, 0, 2, 1, 100, 1, -1, 3, 0, 1, 0, 3, )" +
                      repeat("9, 0, 1, 0, 0", 5) + R"(
  tablew kt, kn, 1
  kn = kn + 1
endin
instr 2
  initc7 1, 1, p4
endin
instr 3
  initc7 1, 2, p4
endin
)",
                  "f1 0 8 -2 0\nf2 0 16 -2 0\nf3 0 8 -2 0 10 20 30 40 50 60 70\n"
                  "i1 0 0.06\ni2 0.01 0.01 [65 / 127]\ni2 0.02 0.01 [64 / 127]\n"
                  "i3 0.04 0.01 [64 / 127]\n");
    ASSERT_EQ(0, p.compileResult) << p.messages;
    EXPECT_EQ(0u, p.count("INIT ERROR")) << p.messages;
    std::vector<MYFLT> trig = table(p.q, 1);
    // The trigger is 1 in the first period and then in each period where a slider's controller
    // differs from the one before. Periods 1 and 2 see 65 and 64 on controller 1, period 3 sees no
    // change, period 4 sees controller 2 move, and period 5 is quiet again.
    EXPECT_EQ((std::vector<MYFLT>{1, 1, 1, 0, 1, 0}), std::vector<MYFLT>(trig.begin(), trig.begin() + 6));
    std::vector<MYFLT> t = table(p.q, 2);
    EXPECT_FLOAT_EQ(64, t[0]);
    // Selector -1 maps exponentially from minimum 1 to maximum 100, that is 100 to the power of
    // the position, about 10.2 for controller value 64.
    EXPECT_NEAR(std::pow(100.0, 64 / 127.0), t[1], 1e-3);
    EXPECT_FLOAT_EQ(0, t[2]);  // table value at index 0
    EXPECT_EQ(0, controller(p.q, 1, 3));

    // With a mapping table the initial value is a table position, and 1 is already refused. The
    // two table-indexing texts differ only in the spacing after the full stop, so don't merge
    // them. slider8tablef also holds the value against minimum and maximum, so 0.5 in 10 to 20
    // fails there, while slider8table accepts it in the run after this loop.
    struct Case {
        const char *opcode, *group, *message;
    } cases[] = {
        {"slider8table", "1, 10, 20, 1, 3",
         "sliderXtable: illegal initvalue at position 0.  When using table indexing"},
        {"slider8tablef", "1, 0, 1, 1, 3, 5",
         "sliderXtable: illegal initvalue at position 0. When using table indexing"},
        {"slider8tablef", "1, 10, 20, 0.5, 3, 5", "illegal initvalue at position n.0"},
        {"slider8table", "1, 0, 10, 5, -1", "zero is illegal in exponential operations"},
        {"slider8table", "1, 0, 1, 0, -2", "illegal mapping selector at position 0"},
    };
    for (const Case &c : cases) {
        // Index 12 is the letter after "slider8table", or that name's terminating null, so the
        // read stays inside both strings. The filtered form needs a sixth value, the cut-off, in
        // every group.
        const bool f = c.opcode[12] == 'f';
        std::string rest = f ? repeat("9, 0, 1, 0, 0, 5", 7) : repeat("9, 0, 1, 0, 0", 7);
        Performance bad(std::string("instr 1\n kt ") + c.opcode + " 1, 2, 0, " + c.group + ", " +
                            rest + "\nendin\n",
                        "f2 0 16 -2 0\nf3 0 8 -2 0\ni1 0 0.01\n");
        EXPECT_NE(std::string::npos, bad.messages.find(c.message)) << c.message << bad.messages;
    }
    Performance ok("instr 1\n kt slider8table 1, 2, 0, 1, 10, 20, 0.5, 3, " +
                       repeat("9, 0, 1, 0, 0", 7) + "\nendin\n",
                   "f2 0 16 -2 0\nf3 0 8 -2 0\ni1 0 0.01\n");
    EXPECT_EQ(0u, ok.count("INIT ERROR")) << ok.messages;
    // Eight sliders from offset 9 would fill indices 9 to 16, one past the end of a 16-point
    // table; -1 would start before it.
    for (const char *offset : {"9", "-1"}) {
        Performance past(std::string("instr 1\n kt slider8table 1, 2, ") + offset + ", " +
                             repeat("9, 0, 1, 0, 0", 8) + "\nendin\n",
                         "f2 0 16 -2 0\ni1 0 0.01\n");
        EXPECT_NE(std::string::npos, past.messages.find("outside table")) << past.messages;
    }
}

TEST(MidiSliderTables, KawaiAndAudioController)
{
    std::string outs;
    for (int i = 1; i <= 16; i++)
        outs += (i > 1 ? ", k" : "k") + std::to_string(i);
    std::string groups;
    for (int i = 0; i < 16; i++)
        groups += (i ? ", " : "") + std::string("0, 10, ") + std::to_string(i % 11) + ", 0";
    Performance k("instr 1\n " + outs + " sliderKawai " + groups +
                      "\n tablew k1, 0, 1\n tablew k16, 1, 1\nendin\n",
                  "f1 0 8 -2 0\ni1 0 0.02\n");
    ASSERT_EQ(0, k.compileResult) << k.messages;
    EXPECT_EQ(0u, k.count("INIT ERROR")) << k.messages;
    // Slider n reads controller 7 of channel n. The initial values cycle through 0 to 10, so
    // channel 11 starts at 127 and channel 16, with value 4, at trunc(0.4 * 127 + 0.5) = 51.
    for (int ch = 1; ch <= 16; ch++)
        EXPECT_EQ(std::trunc(((ch - 1) % 11) / 10.0f * 127 + 0.5f), controller(k.q, ch, 7)) << ch;
    EXPECT_FLOAT_EQ(0, table(k.q, 1)[0]);
    EXPECT_FLOAT_EQ(controller(k.q, 16, 7) * 0.007874016f * 10, table(k.q, 1)[1]);

    // Controller 7 of channel 1 at 127 and the default cut-off of 5 Hz.
    for (int ksmps : {10, 1}) {
        // These kr and ksmps lines follow the common header and replace its settings. aidx climbs
        // by 1000 a second, one table point per sample at sr 1000, so table 1 records a1 sample by
        // sample. Point 60 is rewritten by k0 after a1 in every period, so k0's value is the one
        // that remains.
        std::string orc = "kr = " + std::to_string(1000 / ksmps) + "\nksmps = " +
                          std::to_string(ksmps) + "\ninstr 1\n initc7 1, 7, 1\n a1 ctrl7 1, 7, 0, 1\n a0 ctrl7 1, 7, 0, 0, 0, -3\n"
                          " aidx line 0, 1, 1000\n tablew a1, aidx, 1\n"
                          " k0 downsamp a0\n tablew k0, 60, 1\nendin\n";
        Performance a(orc, "f1 0 64 -2 0\ni1 0 0.2\n");
        ASSERT_EQ(0, a.compileResult) << a.messages;
        EXPECT_EQ(0u, a.count("INIT ERROR")) << a.messages;
        // Reproduce the filter at this ksmps: sr 1000.
        const float angle = static_cast<float>(2 * M_PI / 1000) * 5 * static_cast<float>(ksmps);
        const float b = 2 - std::cos(angle);
        const float c2 = b - std::sqrt(b * b - 1);
        const float c1 = 1 - c2;
        // In single precision 1 + 1e-25 is just 1. The tiny offset only becomes visible when the
        // range is zero, which is what the check of point 60 looks at.
        const float y1 = c1 * (1 + 1e-25f);
        std::vector<MYFLT> t = table(a.q, 1);
        // The first period ramps from 0 to the filter's first output.
        for (int n = 0; n < ksmps; n++)
            EXPECT_NEAR(y1 * static_cast<float>(n + 1) / static_cast<float>(ksmps), t[n], 1e-6)
                << ksmps << " " << n;
        if (ksmps == 1)
            EXPECT_NEAR(c1 * 1 + c2 * y1, t[1], 1e-6);
        EXPECT_GT(t[60], 0);  // minimum = maximum = 0 still gives 1e-25
        EXPECT_LT(t[60], 1e-24);
    }
}

// Controller values outside 0-127 (which other opcodes may leave) keep
// every mapping-table read inside the table.
struct StrayControllers : ::testing::Test {
    opstest::Engine e;
    MidiChannelState channels[16]{};
    std::vector<MYFLT> args = std::vector<MYFLT>(512, 0);
    MYFLT out[16]{};
    // Memory laid out like an opcode instance: header, argument pointers with outputs before
    // inputs, then room for whatever state the routine keeps. It must be at least as large as the
    // biggest opcode called through it, because the routines get it as an untyped pointer.
    struct Raw {
        OpcodeInstanceHeader h;
        MYFLT *p[420];
        unsigned char priv[4096];
    };
    Raw raw{};

    StrayControllers()
    {
        for (int i = 0; i < 16; i++)
            e.q->midiChannels[i] = &channels[i];
        e.table(1, {10, 20, 30, 40});
        // An extended guard point of its own (f 1 0 5 -2 10 20 30 40 50), so
        // that reads clamped to either end are told apart.
        MYFLT *t = nullptr;
        quarelGetTable(e.q, &t, 1);
        t[4] = 50;
    }
    // The channel states belong to this fixture and are declared after the engine, so they are
    // destroyed before it. Clearing the pointers first keeps the engine's teardown from touching
    // them.
    ~StrayControllers() override
    {
        for (auto &c : e.q->midiChannels)
            c = nullptr;
    }
    // outs outputs, then ins inputs taken from `args`.
    void bind(int outs, int ins)
    {
        // Limits are set by the arrays: 16 outputs, 512 inputs and 420 pointers in total. The
        // 14-bit bank uses 16 + 97 = 113.
        for (int i = 0; i < outs; i++)
            raw.p[i] = &out[i];
        for (int i = 0; i < ins; i++)
            raw.p[outs + i] = &args[static_cast<size_t>(i)];
    }
    // Runs one routine directly, without score or scheduler. The 'i' pass has to precede 'k' or
    // 'a' on the same raw block, since it prepares the state they use. A result of 0 means
    // success.
    int call(const char *name, char rate)
    {
        const OpcodeEntry &r = e.q->opcodeEntries[find_opcode(e.q, name)];
        SUBR f = rate == 'i' ? r.initRoutine : rate == 'k' ? r.controlRoutine : r.audioRoutine;
        return f(e.q, &raw);
    }
    // Call this after the init pass: a bank's initial positions are written into the same
    // controllers and would overwrite these values. The four cases are far above the range, below
    // it, not a number, and the highest regular value.
    void stray(MidiChannelState &c)
    {
        c.controllers[1] = 1000;
        c.controllers[2] = -50;
        c.controllers[3] = std::nanf("");
        c.controllers[4] = 127;
    }
};

TEST_F(StrayControllers, BanksStayInsideTheirTables)
{
    MYFLT *t = nullptr;
    quarelGetTable(e.q, &t, 1);
    // slider8: channel, then controller, min, max, initial, table.
    args[0] = 1;
    for (int i = 0; i < 8; i++) {
        MYFLT *g = &args[static_cast<size_t>(1 + 5 * i)];
        g[0] = static_cast<MYFLT>(i + 1);
        g[1] = g[2] = g[3] = 5;  // minimum = maximum: position 0
        g[4] = 1;
        if (i < 4) {
            g[1] = g[3] = 0;
            g[2] = 1;
        }
    }
    // The eighth slider gets range 5 to 6 and initial value 6, which is position 1 and writes 127.
    // Controllers 5 and 8 are preset to 99 below so that both writes show.
    args[1 + 5 * 7 + 2] = 6;
    args[1 + 5 * 7 + 3] = 6;
    bind(8, 41);
    channels[0].controllers[5] = channels[0].controllers[8] = 99;
    ASSERT_EQ(0, call("slider8.k", 'i'));
    EXPECT_EQ(0, channels[0].controllers[5]);    // the undefined position
    EXPECT_EQ(127, channels[0].controllers[8]);  // initial value = maximum
    stray(channels[0]);
    ASSERT_EQ(0, call("slider8.k", 'k'));
    // A range of 0 to 1 passes the table value through unchanged. Too high a position reads the
    // guard point t[4], while negative and NaN both read t[0]. The fifth slider has a range of
    // zero width, so it gives its minimum 5 whatever the table holds.
    EXPECT_EQ((std::vector<MYFLT>{t[4], t[0], t[0], t[4], 5}), std::vector<MYFLT>(out, out + 5));

    // 14-bit bank: interpolation clamps to the table's ends.
    raw = Raw{};
    std::fill(args.begin(), args.end(), 0);
    args[0] = 1;
    // Groups of six: coarse controller, fine controller, minimum, maximum, initial value, table.
    // Rotating the pairs through controllers 1 to 4 puts each stray value once in the coarse and
    // once in the fine place among the first four sliders.
    for (int i = 0; i < 16; i++) {
        MYFLT *g = &args[static_cast<size_t>(1 + 6 * i)];
        g[0] = static_cast<MYFLT>(1 + i % 4);
        g[1] = static_cast<MYFLT>(1 + (i + 1) % 4);
        g[3] = 1;
        g[5] = 1;
    }
    bind(16, 97);
    ASSERT_EQ(0, call("s16b14.k", 'i'));
    stray(channels[0]);
    ASSERT_EQ(0, call("s16b14.k", 'k'));
    EXPECT_EQ(t[4], out[0]);  // 1000 x 128 - 50
    EXPECT_EQ(t[0], out[1]);  // -50 x 128 + NaN
    EXPECT_EQ(t[0], out[2]);
    EXPECT_EQ(t[4], out[3]);  // 127 x 128 + 1000

    // Table bank with table mapping, and the audio-rate reader.
    raw = Raw{};
    std::fill(args.begin(), args.end(), 0);
    e.table(2, std::vector<MYFLT>(8, 0));
    args[0] = 1;
    args[1] = 2;
    for (int i = 0; i < 8; i++) {
        MYFLT *g = &args[static_cast<size_t>(3 + 5 * i)];
        g[0] = static_cast<MYFLT>(1 + i % 4);
        g[2] = 1;
        g[4] = 1;
    }
    bind(1, 43);
    ASSERT_EQ(0, call("slider8table", 'i'));
    stray(channels[0]);
    ASSERT_EQ(0, call("slider8table", 'k'));
    MYFLT *dest = nullptr;
    quarelGetTable(e.q, &dest, 2);
    EXPECT_EQ(t[4], dest[0]);
    EXPECT_EQ(t[0], dest[1]);
    EXPECT_EQ(t[0], dest[2]);
    EXPECT_EQ(t[4], dest[3]);
    // The stray values differ from the initial positions, so the bank also reports a change.
    EXPECT_EQ(1, out[0]);

    raw = Raw{};
    // The buffer starts at -1, so a positive last sample proves that the routine wrote it.
    std::vector<MYFLT> audio(static_cast<size_t>(e.q->ksmps), -1);
    MYFLT a[6] = {1, 1, 0, 1, 1, 0};
    raw.p[0] = audio.data();
    for (int i = 0; i < 6; i++)
        raw.p[1 + i] = &a[i];
    ASSERT_EQ(0, call("ctrl7.a", 'i'));
    channels[0].controllers[1] = 1e6f;
    ASSERT_EQ(0, call("ctrl7.a", 'a'));
    EXPECT_GT(audio.back(), 0);  // reads t[3], never past the table
}

}  // namespace
