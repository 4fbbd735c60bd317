// MIDI input opcodes on hand-built data blocks: a note instance bound to a
// channel state, or one started by a score event (no channel).
#include "opcodes/core/tests/ops_fixture.h"
#include "tests/support/orchestra_run.h"
#include "engine/performance/instance.h"
#include "io/midi_state.h"

#include <cmath>
#include <initializer_list>

using namespace opstest;

namespace {

// Each test edits channel or note fields directly, binds a state block, then calls an opcode by
// name at rate 'i' and, where it has a control pass, 'k' on that same block. The note starts
// zeroed with a null channel, so it counts as a score note until midi_note attaches one.
struct MidiFixture : ::testing::Test {
    Engine e;
    MidiChannelState channels[16]{};
    MidiIoState *io = nullptr;
    InstrumentInstance note{};
    MYFLT out[4]{};
    MYFLT in[6]{};

    MidiFixture()
    {
        // The engine holds pointers into this array, so a later write to channels[n] is what an
        // opcode reads through the engine, with no copying step.
        for (int i = 0; i < 16; i++)
            e.q->midiChannels[i] = &channels[i];
        note.engine = e.q;
    }
    ~MidiFixture() override
    {
        // The engine is declared first and so destroyed last, after the channel array is gone.
        // Clearing the pointers here keeps it from holding addresses of dead members, and
        // midiState is cleared before its object is deleted for the same reason.
        for (auto &c : e.q->midiChannels)
            c = nullptr;
        e.q->midiState = nullptr;
        delete io;
    }
    // The channel is a zero-based index: 2 here is the channel that midichn reports as 3.
    void midi_note(int channel, int key, int velocity)
    {
        note.midiChannel = &channels[channel];
        note.noteNumber = static_cast<uint8_t>(key);
        note.velocity = static_cast<uint8_t>(velocity);
    }
    // Binds outs then ins to `out` and `in`, in argument order.
    template <class S>
    void bind(Block<S> &b, int outs, int ins)
    {
        // The pointer slots must follow the header directly, outputs before inputs. Only addresses
        // are stored, so in[] may be filled or changed after binding. Two blocks bound this way
        // share the same out[] and in[] cells.
        auto **slot = reinterpret_cast<MYFLT **>(&b.s.h + 1);
        for (int i = 0; i < outs; i++)
            *slot++ = &out[i];
        for (int i = 0; i < ins; i++)
            *slot++ = &in[i];
        b.s.h.instance = &note;
    }
    // The ring is created on the first message, so a test whose opcodes read it has to call this
    // before their init pass.
    void receive(int status, int d1, int d2)
    {
        if (!io) {
            io = new MidiIoState{};
            e.q->midiState = io;
        }
        io->ring[io->ringIndex] = MidiRingMessage{static_cast<unsigned char>(status),
                                                  static_cast<unsigned char>(d1),
                                                  static_cast<unsigned char>(d2), 0};
        // ringIndex is the next slot to write. It wraps at kMidiRingSize, after which new messages
        // overwrite the oldest ones.
        io->ringIndex = (io->ringIndex + 1) % kMidiRingSize;
    }
};

// Big enough for any of the MIDI states, with the pointer slots first.
struct AnyState {
    OpcodeInstanceHeader h;
    MYFLT *args[8];
    int ints[4];
    MYFLT floats[4];
};

// Converts an octave value, where 8.00 is middle C, to Hz: 8.75 gives 1.02197486 * 2^8.75, about
// 440.
double octave_cps(double oct) { return 1.02197486 * std::pow(2.0, oct); }

}  // namespace

TEST_F(MidiFixture, NoteDataAtInit)
{
    midi_note(2, 61, 100);
    // All rows use key 61, velocity 100, channel index 2. The divisors differ: veloc maps 100 into
    // 10..20 over 127, giving about 17.87, while ampmidi scales 1000 over 128, giving 781.25. Key
    // 61 is 8.0833 as an octave value but 8.01 as a pitch class, one semitone above octave 8.
    struct Case {
        const char *name;
        int ins;
        MYFLT a, b;
        double expect;
    } cases[] = {
        {"notnum", 0, 0, 0, 61.0},
        {"veloc", 2, 0, 127, 100.0},
        {"veloc", 2, 10, 20, 10 + 100 * 10 / 127.0},
        {"octmidi", 0, 0, 0, 61 / 12.0 + 3},
        {"pchmidi", 0, 0, 0, 8.01},
        {"cpsmidi", 0, 0, 0, octave_cps(61 / 12.0 + 3)},
        {"ampmidi", 2, 1000, 0, 1000 * 100 / 128.0},
        {"midichn", 0, 0, 0, 3.0},
    };
    for (const Case &c : cases) {
        Block<AnyState> b(1, c.ins);
        bind(b, 1, c.ins);
        in[0] = c.a;
        in[1] = c.b;
        ASSERT_EQ(0, run(e.q, c.name, 'i', b.data())) << c.name;
        // The tolerance is relative with a small absolute floor, so cpsmidi at about 277 Hz may be
        // off by about 0.28 while small results stay tightly checked.
        EXPECT_NEAR(c.expect, out[0], 1e-3 * std::fabs(c.expect) + 1e-5) << c.name;
    }
}

TEST_F(MidiFixture, Key69IsConcertA)
{
    // 69 / 12 + 3 is 8.75. The 0.05 Hz margin is much tighter than the relative one in
    // NoteDataAtInit, which would allow 0.44.
    midi_note(0, 69, 1);
    Block<AnyState> b(1, 0);
    bind(b, 1, 0);
    ASSERT_EQ(0, run(e.q, "cpsmidi", 'i', b.data()));
    EXPECT_NEAR(440.0, out[0], 0.05);
}

TEST_F(MidiFixture, ScoreNoteReadsZeroChannelValues)
{
    // With no channel the raw value is 0, so a result scaled into 5..9 lands on the low limit 5.
    // octmidib has no bend to add and gives the plain 60 / 12 + 3 = 8, and midichn gives 0.
    struct Case {
        const char *name;
        char rate;
        int ins;
        double expect;
    } cases[] = {
        {"midictrl.i", 'i', 3, 5}, {"polyaft.i", 'i', 3, 5}, {"midichn", 'i', 0, 0},
        {"pchbend.i", 'i', 2, 5},  {"octmidib.i", 'i', 1, 60 / 12.0 + 3},
    };
    // The key is set directly because midi_note would also attach a channel and turn this into a
    // MIDI note.
    note.noteNumber = 60;
    for (const Case &c : cases) {
        Block<AnyState> b(1, c.ins);
        bind(b, 1, c.ins);
        // Three-input opcodes take a controller or key number first and then the range; the others
        // start with the range, so 5 and 9 move down one slot.
        if (c.ins == 3) {
            in[0] = 7, in[1] = 5, in[2] = 9;
        }
        else {
            in[0] = 5, in[1] = 9;
        }
        if (c.ins == 0)
            in[0] = 0;
        ASSERT_EQ(0, run(e.q, c.name, c.rate, b.data())) << c.name;
        EXPECT_NEAR(c.expect, out[0], 1e-5) << c.name;
    }
    // aftouch uses one name for both passes, so the same block has to go through 'i' before 'k'.
    Block<AnyState> a(1, 2);
    bind(a, 1, 2);
    in[0] = 5, in[1] = 9;
    ASSERT_EQ(0, run(e.q, "aftouch", 'i', a.data()));
    ASSERT_EQ(0, run(e.q, "aftouch", 'k', a.data()));
    EXPECT_FLOAT_EQ(5.0f, out[0]);
}

TEST_F(MidiFixture, ControlRateFollowsChannel)
{
    midi_note(4, 60, 90);
    // The six opcodes run interleaved and are checked together, so each gets its own input and
    // output cells. bind() would point them all at the same ones.
    Block<AnyState> ctl(1, 3), aft(1, 2), bend(1, 2), oct(1, 1), poly(1, 3), chan(1, 4);
    MYFLT o[6]{};
    auto **s = ctl.s.args;
    s[0] = &o[0];
    // The range 0..254 is twice the controller's own 0..127, so 64 must come out as 128. A result
    // that ignored the range would fail.
    MYFLT ctlIn[3] = {7, 0, 254};
    s[1] = &ctlIn[0], s[2] = &ctlIn[1], s[3] = &ctlIn[2];
    ctl.s.h.instance = &note;
    MYFLT aftIn[2] = {0, 127};
    aft.s.args[0] = &o[1], aft.s.args[1] = &aftIn[0], aft.s.args[2] = &aftIn[1];
    aft.s.h.instance = &note;
    MYFLT bendIn[2] = {-1, 1};
    bend.s.args[0] = &o[2], bend.s.args[1] = &bendIn[0], bend.s.args[2] = &bendIn[1];
    bend.s.h.instance = &note;
    MYFLT range = 0;
    oct.s.args[0] = &o[3], oct.s.args[1] = &range;
    oct.s.h.instance = &note;
    MYFLT polyIn[3] = {60, 0, 127};
    poly.s.args[0] = &o[4], poly.s.args[1] = &polyIn[0], poly.s.args[2] = &polyIn[1],
    poly.s.args[3] = &polyIn[2];
    poly.s.h.instance = &note;
    MYFLT chanIn[4] = {2, 10, 0, 127};  // channel 2, whatever started the note
    chan.s.args[0] = &o[5];
    for (int i = 0; i < 4; i++)
        chan.s.args[i + 1] = &chanIn[i];
    chan.s.h.instance = &note;
    // The range input of octmidib is 0 here, and the expected swing of 12 semitones comes from
    // this channel field: full bend on key 60 gives 72 / 12 + 3 = 9.
    channels[4].bendRange = 12;
    ASSERT_EQ(0, run(e.q, "midictrl.k", 'i', ctl.data()));
    ASSERT_EQ(0, run(e.q, "aftouch", 'i', aft.data()));
    ASSERT_EQ(0, run(e.q, "pchbend.k", 'i', bend.data()));
    ASSERT_EQ(0, run(e.q, "octmidib.k", 'i', oct.data()));
    ASSERT_EQ(0, run(e.q, "polyaft.k", 'i', poly.data()));
    ASSERT_EQ(0, run(e.q, "chanctrl.k", 'i', chan.data()));
    // There is no new init pass between rounds, so the outputs can only follow if every control
    // pass reads the channel again.
    for (MYFLT v : {0.0f, 64.0f, 127.0f}) {
        channels[4].controllers[7] = v;
        channels[4].aftertouch = v;
        // Pitch bend is stored as a fraction, not as 0..127. With limits -1 and 1, a stored 0
        // gives -1 and a stored 1 gives 1.
        channels[4].pitchBend = v / 127.0f;
        channels[4].polyAftertouch[60] = v;
        channels[1].controllers[10] = v;
        ASSERT_EQ(0, run(e.q, "midictrl.k", 'k', ctl.data()));
        ASSERT_EQ(0, run(e.q, "aftouch", 'k', aft.data()));
        ASSERT_EQ(0, run(e.q, "pchbend.k", 'k', bend.data()));
        ASSERT_EQ(0, run(e.q, "octmidib.k", 'k', oct.data()));
        ASSERT_EQ(0, run(e.q, "polyaft.k", 'k', poly.data()));
        ASSERT_EQ(0, run(e.q, "chanctrl.k", 'k', chan.data()));
        EXPECT_NEAR(v * 2.0, o[0], 1e-3);
        EXPECT_NEAR(v, o[1], 1e-3);
        EXPECT_NEAR(-1.0 + 2.0 * v / 127.0, o[2], 1e-5);
        EXPECT_NEAR((60 + v / 127.0 * 12) / 12.0 + 3, o[3], 1e-5);
        EXPECT_NEAR(v, o[4], 1e-3);
        EXPECT_NEAR(v, o[5], 1e-3);
    }
}

TEST_F(MidiFixture, CpstmidTuningTable)
{
    // The table holds the number of degrees, the interval ratio, the base frequency and the base
    // key, followed by one ratio per degree.
    std::vector<MYFLT> t = {12, 2, 261.6f, 60};
    for (int i = 0; i < 12; i++)
        t.push_back(static_cast<MYFLT>(std::pow(2.0, i / 12.0)));
    e.table(5, t);
    // Keys below the base need the degree rounded downwards: 47 is 13 below 60, which is degree 11
    // two octaves down, 261.6 * 1.8877 / 4 = 123.46 Hz.
    for (int key : {59, 60, 61, 72, 47, 48}) {
        midi_note(0, key, 1);
        Block<AnyState> b(1, 1);
        bind(b, 1, 1);
        in[0] = 5;
        ASSERT_EQ(0, run(e.q, "cpstmid", 'i', b.data()));
        EXPECT_NEAR(261.6 * std::pow(2.0, (key - 60) / 12.0), out[0], 1e-2) << key;
    }
    // A base key at either end of int range: the scale degree stays in the
    // table and the octave power only over- or underflows.
    int number = 6;
    // A base of -3e9 puts the key enormously far above it, so the octave power overflows to
    // infinity; 3e9 does the reverse and gives 0. Neither value fits a 32-bit int.
    for (auto [baseKey, expect] : {std::pair{-3e9f, INFINITY}, std::pair{3e9f, 0.0f}}) {
        t[3] = baseKey;
        e.table(number, t);
        midi_note(0, 60, 1);
        Block<AnyState> b(1, 1);
        bind(b, 1, 1);
        // The increment comes after the table was stored under this number, so the opcode reads
        // the table just made and the next round gets a new number.
        in[0] = static_cast<MYFLT>(number++);
        ASSERT_EQ(0, run(e.q, "cpstmid", 'i', b.data()));
        // out[0] still holds infinity from the first round, so the expected 0 in the second must
        // really have been written.
        EXPECT_EQ(expect, out[0]) << baseKey;
    }
    Block<AnyState> b(1, 1);
    bind(b, 1, 1);
    // No table 99 exists, so init has to fail and report an error.
    in[0] = 99;
    EXPECT_NE(0, run(e.q, "cpstmid", 'i', b.data()));
    EXPECT_EQ("INIT: cpstabm: invalid modulator table", e.errors.back());
}

TEST_F(MidiFixture, AmpmidiThroughTable)
{
    std::vector<MYFLT> t(10);
    for (int i = 0; i < 10; i++)
        t[i] = static_cast<MYFLT>(i) / 10;
    e.table(3, t);  // not a power of two
    // The index is 10 * vel / 128 cut to an integer: 0, 5 and 9, giving 0, 1.0 and 1.8 after
    // scaling by 2. Dividing by 128 keeps velocity 127 at 9.92, inside the ten entries.
    for (int vel : {0, 64, 127}) {
        midi_note(0, 60, vel);
        Block<AnyState> b(1, 2);
        bind(b, 1, 2);
        in[0] = 2, in[1] = 3;
        ASSERT_EQ(0, run(e.q, "ampmidi", 'i', b.data()));
        EXPECT_NEAR(2 * t[static_cast<int>(10 * (vel / 128.0f))], out[0], 1e-6);
    }
}

TEST_F(MidiFixture, InitErrors)
{
    // Channels count from 1 to 16 and controllers from 0 to 127, so most rows sit just outside a
    // limit. The .k forms must also reject their arguments at init. In the uneven ctrlinit row,
    // controller 7 has no value to pair with.
    struct Case {
        const char *name;
        int ins;
        std::vector<MYFLT> args;
        const char *message;
    } cases[] = {
        {"midictrl.i", 3, {128, 0, 1}, "illegal controller number"},
        {"midictrl.k", 3, {-1, 0, 1}, "illegal controller number"},
        {"polyaft.k", 3, {200, 0, 1}, "illegal controller number"},
        {"chanctrl.i", 4, {17, 1, 0, 1}, "illegal channel number"},
        {"chanctrl.k", 4, {0, 1, 0, 1}, "illegal channel number"},
        {"chanctrl.k", 4, {1, 128, 0, 1}, "illegal controller number"},
        {"ctrlinit", 2, {1, 7}, "uneven ctrl pairs"},
        {"ctrlinit", 3, {17, 7, 1}, "illegal channel number"},
        {"ctrlinit", 3, {1, 128, 1}, "illegal ctrl no"},
        {"pgmassign", 3, {1, 2, 17}, "illegal channel number"},
        {"pgmassign", 3, {129, 2, 1}, "pgmassign: invalid program number"},
    };
    // The note has a real channel, so a failure below comes from the arguments and not from a
    // missing channel.
    midi_note(0, 60, 1);
    for (const Case &c : cases) {
        // the mapping opcodes have no output
        int outs = std::strcmp(c.name, "ctrlinit") == 0 || std::strcmp(c.name, "pgmassign") == 0 ? 0 : 1;
        Block<AnyState> b(outs, c.ins);
        bind(b, outs, c.ins);
        for (size_t i = 0; i < c.args.size(); i++)
            in[i] = c.args[i];
        // Clearing per row lets the size check prove that each failure reports exactly one error.
        e.errors.clear();
        EXPECT_NE(0, run(e.q, c.name, 'i', b.data())) << c.name;
        ASSERT_EQ(1u, e.errors.size()) << c.name;
        EXPECT_EQ(std::string("INIT: ") + c.message, e.errors[0]) << c.name;
    }
}

TEST_F(MidiFixture, CtrlinitAndPgmassign)
{
    Block<AnyState> ci(0, 5);
    bind(ci, 0, 5);
    // One channel number followed by controller and value pairs: channel 3 is channels[2], and the
    // fraction in 64.5 must survive.
    MYFLT args[5] = {3, 7, 100, 10, 64.5f};
    for (int i = 0; i < 5; i++)
        in[i] = args[i];
    ASSERT_EQ(0, run(e.q, "ctrlinit", 'i', ci.data()));
    EXPECT_FLOAT_EQ(100, channels[2].controllers[7]);
    EXPECT_FLOAT_EQ(64.5f, channels[2].controllers[10]);

    Block<AnyState> pa(0, 3);
    bind(pa, 0, 3);
    // Program 0 and channel 0 act as wildcards, so this one call sets instrument 5 for every
    // program on all sixteen channels.
    in[0] = 0, in[1] = 5, in[2] = 0;
    ASSERT_EQ(0, run(e.q, "pgmassign", 'i', pa.data()));
    for (auto &c : channels)
        for (int16_t v : c.programMap)
            ASSERT_EQ(5, v);
    // The block is reused, since it reads in[] through pointers. Program 10 on channel 1 is entry
    // 9 of channels[0]; the next program and the next channel must keep the 5 from the wildcard
    // call.
    in[0] = 10, in[1] = 7, in[2] = 1;
    ASSERT_EQ(0, run(e.q, "pgmassign", 'i', pa.data()));
    EXPECT_EQ(7, channels[0].programMap[9]);
    EXPECT_EQ(5, channels[0].programMap[10]);
    EXPECT_EQ(5, channels[1].programMap[9]);
}

TEST_F(MidiFixture, RingReaders)
{
    receive(0x90, 1, 1);  // before init: never seen
    Block<AnyState> mi(4, 0), pg(2, 1), cc(3, 2);
    MYFLT m[4]{}, p[2]{}, c[3]{};
    // pgmchn listens to channel 2 only, while the channel 0 given to ctlchn accepts any, which is
    // why it reports a message from channel 4.
    MYFLT pgIn = 2, ccIn[2] = {0, 64};
    for (int i = 0; i < 4; i++)
        mi.s.args[i] = &m[i];
    pg.s.args[0] = &p[0], pg.s.args[1] = &p[1], pg.s.args[2] = &pgIn;
    cc.s.args[0] = &c[0], cc.s.args[1] = &c[1], cc.s.args[2] = &c[2];
    cc.s.args[3] = &ccIn[0], cc.s.args[4] = &ccIn[1];
    ASSERT_EQ(0, run(e.q, "midiin", 'i', mi.data()));
    ASSERT_EQ(0, run(e.q, "pgmchn", 'i', pg.data()));
    ASSERT_EQ(0, run(e.q, "ctlchn", 'i', cc.data()));
    receive(0xC1, 9, 0);   // program 10, channel 2
    receive(0xB3, 7, 64);  // controller 7 = 64, channel 4
    receive(0xB3, 64, 10);
    // One row per control pass. Each opcode keeps its own place in the ring and takes one message
    // per pass, so ctlchn reports nothing in the first pass although a controller message is
    // already waiting. midiin gives the raw program byte 9, pgmchn the one-based 10.
    struct Expect {
        MYFLT m[4], p[2], c[3];
    } expect[] = {
        {{0xC0, 2, 9, 0}, {10, 2}, {-1, -1, 0}},
        {{0xB0, 4, 7, 64}, {-1, 0}, {7, 64, 4}},
        {{0xB0, 4, 64, 10}, {-1, 0}, {-1, -1, 0}},
        {{0, 4, 64, 10}, {-1, 0}, {-1, -1, 0}},  // empty: only the status is set
    };
    for (const Expect &x : expect) {
        ASSERT_EQ(0, run(e.q, "midiin", 'k', mi.data()));
        ASSERT_EQ(0, run(e.q, "pgmchn", 'k', pg.data()));
        ASSERT_EQ(0, run(e.q, "ctlchn", 'k', cc.data()));
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(x.m[i], m[i]);
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(x.p[i], p[i]);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(x.c[i], c[i]);
    }
}

// A channel below 1, however far, means every channel.
TEST(MidiOrchestra, MassignFarBelowZeroMeansAllChannels)
{
    // -1e30 is far outside the range of int, where a direct conversion is undefined in C++, so the
    // value checks that the "below 1" rule holds at any distance.
    orchestratest::Performance run("iv0 = -1e30\nmassign iv0, 3\ninstr 3\nendin\n", "i3 0 0.05\n");
    ASSERT_EQ(0, run.compileResult) << run.messages;
    EXPECT_EQ(run.messages.find("illegal channel number"), std::string::npos) << run.messages;
    for (int i = 0; i < 16; i++) {
        ASSERT_NE(nullptr, run.q->midiChannels[i]) << i;
        EXPECT_EQ(3, run.q->midiChannels[i]->instrument) << "channel " << i + 1;
    }
}

TEST(MidiOrchestra, MassignMapsAndMutesChannels)
{
    // The statements run in order: the first maps every channel to 3, then the later ones override
    // channel 2 with a mute and channel 5 with a named instrument. With massign 0 last, both
    // overrides would be lost.
    orchestratest::Performance run("massign 0, 3\nmassign 2, 0\nmassign 5, \"lead\"\n"
                                   "instr 3\nendin\ninstr lead\nendin\n",
                                   "i3 0 0.05\n");
    ASSERT_EQ(0, run.compileResult) << run.messages;
    ASSERT_NE(nullptr, run.q->midiChannels[0]) << run.messages;
    int lead = 0;
    for (int i = 0; i < 16; i++) {
        int expect = i == 1 ? -1 : 3;  // -1: muted
        // The number given to a named instrument is chosen by the engine, so the test only
        // requires it to be positive and different from 3.
        if (i == 4) {
            lead = run.q->midiChannels[i]->instrument;
            EXPECT_GT(lead, 0);
            EXPECT_NE(3, lead);
            continue;
        }
        EXPECT_EQ(expect, run.q->midiChannels[i]->instrument) << "channel " << i + 1;
    }
}
