// Audio input from spin and output into spout.
#include "opcodes/core/tests/ops_fixture.h"

#include <string>
#include <vector>

using namespace opstest;
using quarel::InchState;
using quarel::InputState;
using quarel::OutputState;

namespace {

// Also fills the output before a test runs, so a frame left alone (-99) can be told from one
// cleared to 0.
constexpr MYFLT kGuard = -99;

// An engine with its period buffers; one guard sample after each buffer
// shows any write or read past the end.
struct Period : Engine {
    std::vector<MYFLT> spout, spin;
    Period(int ksmps, int nchnls, int nchnls_i = 1) : Engine(ksmps, nchnls, nchnls_i)
    {
        spout.assign(static_cast<size_t>(ksmps * nchnls) + 1, kGuard);
        spin.assign(static_cast<size_t>(ksmps * nchnls_i) + 1, kGuard);
        // Stops short of the guard. Each sample's value is its own index, which lets a test work
        // out what a channel should read.
        for (int i = 0; i < ksmps * nchnls_i; i++)
            spin[i] = static_cast<MYFLT>(i);
        // q holds raw pointers into the vectors, so a test may refill them at their present size
        // but must not grow them.
        q->spout = spout.data();
        q->spin = spin.data();
        // Zero means nothing is written yet this period: the next output opcode overwrites the
        // buffer and sets this to 1, and later ones add.
        q->spoutactive = 0;
    }
    // Frame n, channel c (0-based) of the output.
    MYFLT out(int n, int c) const { return spout[static_cast<size_t>(n * q->nchnls + c)]; }
    MYFLT guard() const { return spout.back(); }
};

// An output statement with the given audio inputs (control values as
// MYFLT pointers where the layout asks for them).
struct Out : Block<OutputState> {
    // Bit j of audioMask marks input j as a signal; the default -1 has every bit set, so each
    // input counts as audio.
    explicit Out(std::vector<MYFLT *> ins, int audioMask = -1)
        : Block<OutputState>(0, static_cast<int>(ins.size()), audioMask)
    {
        // Stores pointers, not samples, so the caller's arrays and control variables must outlive
        // the block.
        for (size_t j = 0; j < ins.size(); j++)
            s.in[j] = ins[j];
    }
};

// The buffer starts at -99, so a first writer that added would leave 11 - 99 = -88 in frame 0
// instead of 11. The second statement swaps a and b, which brings both channels to the same sum.
TEST(Output, SecondWriterAddsAndFirstOverwritesStaleFrames)
{
    Period p(3, 2);
    MYFLT a[3] = {1, 2, 3}, b[3] = {10, 20, 30};
    Out first({a, b}), second({b, a});
    EXPECT_EQ(0, run(p.q, "outs", 'a', first.data()));
    EXPECT_EQ(1, p.q->spoutactive);
    EXPECT_EQ(0, run(p.q, "out", 'a', second.data()));
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(a[n] + b[n], p.out(n, 0));
        EXPECT_EQ(a[n] + b[n], p.out(n, 1));
    }
    EXPECT_EQ(kGuard, p.guard());
}

TEST(Output, SignalCountAgainstChannelCount)
{
    Period p(2, 2);
    MYFLT a[2] = {1, 2}, b[2] = {3, 4}, c[2] = {5, 6};
    // Three signals into two channels: the third is ignored.
    Out three({a, b, c});
    run(p.q, "outo", 'a', three.data());
    // Channel 1 carries b. A third signal written in frame 1 would land on index 2 + 2 = 4, the
    // guard.
    EXPECT_EQ(3, p.out(0, 1));
    EXPECT_EQ(4, p.out(1, 1));
    EXPECT_EQ(kGuard, p.guard());

    // One signal: channel 2 is cleared by the first writer, kept by a later one.
    p.q->spoutactive = 0;
    Out one({a});
    run(p.q, "out", 'a', one.data());
    EXPECT_EQ(0, p.out(0, 1));
    EXPECT_EQ(2, p.out(1, 0));
    // Planted in frame 0, channel 1. spoutactive is still 1, so the next run adds to channel 0 (2
    // + 2 = 4 in frame 1) and must leave the 7.
    p.spout[1] = 7;
    run(p.q, "out", 'a', one.data());
    EXPECT_EQ(7, p.out(0, 1));
    EXPECT_EQ(4, p.out(1, 0));
}

TEST(Output, OutchChannelSelection)
{
    Period p(2, 2);
    MYFLT sig[2] = {1, 2};
    struct Case {
        MYFLT ch;
        // Channel numbers count from 1 and are rounded: 1.4 gives 1, 1.5 gives 2, 0.4 gives 0.
        // Numbers outside 1 to nchnls write nothing and raise no error.
        int written;  // 0-based channel, -1 none
    } cases[] = {{1.4f, 0}, {1.5f, 1}, {2, 1}, {3, -1}, {0, -1}, {-1, -1}, {0.4f, -1}};
    for (const Case &c : cases) {
        p.spout.assign(p.spout.size(), kGuard);
        p.q->spoutactive = 0;
        MYFLT ch = c.ch;
        Out o({&ch, sig}, 0b10);
        EXPECT_EQ(0, run(p.q, "outch", 'a', o.data()));
        // A skipped channel must leave spoutactive at 0, or the next writer would add to stale
        // frames.
        EXPECT_EQ(c.written >= 0, p.q->spoutactive == 1) << c.ch;
        if (c.written >= 0) {
            EXPECT_EQ(2, p.out(1, c.written)) << c.ch;
            EXPECT_EQ(0, p.out(1, 1 - c.written)) << c.ch;
        } else {
            EXPECT_EQ(kGuard, p.out(0, 0)) << c.ch;
        }
        EXPECT_EQ(kGuard, p.guard());
    }
    EXPECT_TRUE(p.errors.empty());

    // Pairs after the first add.
    p.q->spoutactive = 0;
    MYFLT one = 1, two = 2;
    // Bits 1, 3 and 5 mark the signals; the inputs between them are channel numbers. Channel 1 is
    // named twice, so its frame 1 gets 2 + 2 = 4.
    Out pairs({&one, sig, &two, sig, &one, sig}, 0b101010);
    run(p.q, "outch", 'a', pairs.data());
    EXPECT_EQ(4, p.out(1, 0));
    EXPECT_EQ(2, p.out(1, 1));
}

TEST(Output, FixedFrameOpcodesStayInsideTheBuffer)
{
    MYFLT sig[2] = {1, 2};
    struct Case {
        const char *name;
        // The outs forms need 2 channels and the outq forms 4: outq1 is refused with 3 although
        // its own channel exists.
        int nchnls, channel;  // channel -1: refused
    } cases[] = {
        {"outs1", 2, 0}, {"outs2", 2, 1}, {"outq3", 4, 2}, {"outq4", 4, 3},
        {"outs1", 4, 0}, {"outq2", 8, 1}, {"outs2", 1, -1}, {"outq4", 2, -1}, {"outq1", 3, -1},
    };
    for (const Case &c : cases) {
        Period p(2, c.nchnls);
        Out o({sig});
        int r = run(p.q, c.name, 'a', o.data());
        if (c.channel < 0) {
            EXPECT_NE(0, r) << c.name;
            ASSERT_EQ(1u, p.errors.size()) << c.name;
            EXPECT_NE(std::string::npos, p.errors[0].find("PERF: " + std::string(c.name)))
                << p.errors[0];
            // Includes the guard: a refused opcode must not even clear the buffer.
            for (MYFLT v : p.spout)
                EXPECT_EQ(kGuard, v) << c.name;
            continue;
        }
        EXPECT_EQ(0, r) << c.name;
        for (int ch = 0; ch < c.nchnls; ch++)
            EXPECT_EQ(ch == c.channel ? 2 : 0, p.out(1, ch)) << c.name << " ch " << ch;
        run(p.q, c.name, 'a', o.data());
        EXPECT_EQ(4, p.out(1, c.channel)) << c.name;
        EXPECT_EQ(kGuard, p.guard()) << c.name;
    }

    Period stereo(2, 2);
    Out o({sig});
    // Called directly instead of by opcode name. It puts one signal in both channels, and the
    // second call adds to the first.
    outs12(stereo.q, o.data());
    outs12(stereo.q, o.data());
    EXPECT_EQ(4, stereo.out(1, 0));
    EXPECT_EQ(4, stereo.out(1, 1));
}

TEST(Input, FixedLayoutReadsItsChannels)
{
    // spin holds 0, 1, 2, ... so sample n of channel c is n * width + c.
    struct Case {
        const char *name;
        // width is the number of outputs. The step between frames is nchnls_i, not width: ins with
        // 4 input channels reads 0, 4, 8 and 1, 5, 9.
        int width, nchnls_i;
    } cases[] = {{"in", 1, 1}, {"ins", 2, 2}, {"inq", 4, 4}, {"in", 1, 2}, {"ins", 2, 4}};
    for (const Case &c : cases) {
        Period p(3, 1, c.nchnls_i);
        Block<InputState> blk(c.width, 0);
        MYFLT out[4][3];
        for (int j = 0; j < c.width; j++)
            blk.s.out[j] = out[j];
        EXPECT_EQ(0, run(p.q, c.name, 'a', blk.data())) << c.name;
        for (int j = 0; j < c.width; j++)
            for (int n = 0; n < 3; n++)
                EXPECT_EQ(n * c.nchnls_i + j, out[j][n]) << c.name << " " << c.nchnls_i;
    }

    Period mono(3, 1, 1);
    Block<InputState> blk(2, 0);
    MYFLT l[3], r[3];
    blk.s.out[0] = l;
    blk.s.out[1] = r;
    EXPECT_NE(0, run(mono.q, "ins", 'a', blk.data()));
    EXPECT_EQ("PERF: ins needs 2 input channels, nchnls_i is 1", mono.errors.at(0));
}

TEST(Input, InchAndAllChannels)
{
    Period p(2, 1, 2);
    // spin holds the frames {0, 1} and {2, 3}. b starts at 5 so that a missing write shows.
    MYFLT a[2], b[2] = {5, 5}, one = 1, three = 3;
    Block<InchState> blk(2, 2);
    blk.s.out[0] = a;
    blk.s.out[1] = b;
    blk.s.channel[0] = &three;
    blk.s.channel[1] = &one;
    EXPECT_EQ(0, run(p.q, "inch", 'a', blk.data()));
    // Channel 3 of 2 gives silence and a message, while the opcode still succeeds and fills its
    // other output.
    EXPECT_EQ(0, a[0]);
    EXPECT_EQ(0, a[1]);
    EXPECT_EQ(2, b[1]);
    EXPECT_NE(std::string::npos, p.messages.find("Input channel 3 too large; ignored"));

    Block<InchState> uneven(2, 1);
    uneven.s.out[0] = a;
    uneven.s.out[1] = b;
    uneven.s.channel[0] = &one;
    EXPECT_NE(0, run(p.q, "inch", 'a', uneven.data()));
    EXPECT_EQ("PERF: Input and output argument count differs in inch", p.errors.at(0));

    Block<InputState> all(3, 0);
    MYFLT x[2], y[2], z[2] = {9, 9};
    all.s.out[0] = x;
    all.s.out[1] = y;
    all.s.out[2] = z;
    run(p.q, "_in", 'a', all.data());
    EXPECT_EQ(2, x[1]);
    EXPECT_EQ(3, y[1]);
    // The third output has no input channel behind it, so it must be zeroed and not left at 9.
    EXPECT_EQ(0, z[0]);
    EXPECT_EQ(0, z[1]);
}

}  // namespace
