// The resonator bank on hand-built data blocks at the four rates filters are
// held stable at: white noise over the band, and recovery from moments no
// bank can ring at.
#include "opcodes/core/tests/signal_fixture.h"
#include "engine/core/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

namespace {

using sigtest::Engine;

// One resony: output, audio input, then its seven scalar arguments.
struct Bank {
    Engine &e;
    const OpcodeEntry &row;
    std::vector<double> mem;
    opstest::Statement stmt{1, 8, 1};
    std::vector<MYFLT> out, in;
    MYFLT bf, bw, num, sep, sepmode, scale, keep;

    Bank(Engine &engine, MYFLT base, MYFLT width, MYFLT filters, MYFLT separation,
         MYFLT mode = 0, MYFLT scaling = 0, MYFLT skip = 0)
        : e(engine), row(engine.q->opcodeEntries[find_opcode(engine.q, "resony")]),
          out(static_cast<size_t>(engine.ksmps())), in(static_cast<size_t>(engine.ksmps())),
          bf(base), bw(width), num(filters), sep(separation), sepmode(mode), scale(scaling),
          keep(skip)
    {
        stmt.st.text.outputAudioMask = 1;
        mem.assign(row.dataSize / sizeof(double) + 2, 0.0);
        auto *h = reinterpret_cast<OpcodeInstanceHeader *>(mem.data());
        h->statement = &stmt.st;
        h->instance = &e.note;
        auto **slots = reinterpret_cast<MYFLT **>(reinterpret_cast<char *>(mem.data()) +
                                                  quarel::argument_offset(&row));
        MYFLT *args[] = {out.data(), in.data(), &bf, &bw, &num, &sep, &sepmode, &scale, &keep};
        for (size_t i = 0; i < std::size(args); i++)
            slots[i] = args[i];
    }
    int init() { return row.initRoutine(e.q, mem.data()); }
    // `periods` periods of output, the input set by `feed` (sample index in, value out).
    template <class F>
    std::vector<MYFLT> run(int periods, F &&feed, int from = 0)
    {
        std::vector<MYFLT> r;
        const int ks = e.ksmps();
        for (int n = 0; n < periods; n++) {
            for (int i = 0; i < ks; i++)
                in[static_cast<size_t>(i)] = static_cast<MYFLT>(feed((from + n) * ks + i));
            EXPECT_EQ(0, row.audioRoutine(e.q, mem.data()));
            r.insert(r.end(), out.begin(), out.end());
        }
        return r;
    }
};

// White noise through the bank at the top of each rate's band and at
// ordinary frequencies, over bandwidths of 1 Hz to 1 kHz, both separation
// modes and every scaling: always finite; scaled, or unscaled from 5 kHz up
// with 100 Hz of bandwidth or more, below 1000 (unscaled, a narrower or
// lower band has the gain the bank is built with).
TEST(Resony, GridStaysFiniteAndBounded)
{
    for (double sr : sigtest::kGridRates) {
        std::vector<double> freqs = sigtest::top_band(sr, 8);
        freqs.insert(freqs.begin(), {100, 1000});
        for (double hz : freqs)
            for (double bw : {1.0, 10.0, 100.0, 1000.0})
                for (int scale : {0, 1, 2})
                    for (int mode : {0, 1}) {
                        SCOPED_TRACE("sr " + std::to_string(sr) + ", " + std::to_string(hz) +
                                     " Hz, bandwidth " + std::to_string(bw) + ", scaling " +
                                     std::to_string(scale) + ", mode " + std::to_string(mode));
                        Engine e(sr, 32);
                        Bank b(e, hz, bw, 4, mode == 0 ? 2 : 1, mode, scale);
                        ASSERT_EQ(0, b.init());
                        const double pk = sigtest::peak(b.run(static_cast<int>(0.3 * sr / 32),
                                                              sigtest::noise));
                        ASSERT_TRUE(std::isfinite(pk));
                        if (scale != 0 || (bw >= 100 && hz >= 5000))
                            EXPECT_LT(pk, 1000);
                    }
    }
}

// A moment of settings no bank can ring at (a base frequency past Nyquist or
// below 0, a bandwidth below 0) or a NaN input sample, then ordinary
// settings again: bounded during the moment, sounding and finite in the first
// period after it, and a later note on the same memory, kept or cleared,
// finite from its first sample.
TEST(Resony, SoundsAgainAfterABadMoment)
{
    enum Kind { Past, Below, Narrow, NaN };
    for (double sr : sigtest::kGridRates)
        for (Kind kind : {Past, Below, Narrow, NaN})
            for (int scale : {0, 1, 2}) {
                SCOPED_TRACE("sr " + std::to_string(sr) + ", moment " + std::to_string(kind) +
                             ", scaling " + std::to_string(scale));
                Engine e(sr, 32);
                Bank b(e, 1000, 100, 4, 2, 0, static_cast<MYFLT>(scale));
                ASSERT_EQ(0, b.init());
                const int p = static_cast<int>(0.1 * sr / 32);
                const double before = sigtest::peak(b.run(p, sigtest::noise));
                if (kind == Past)
                    b.bf = static_cast<MYFLT>(0.7 * sr);
                else if (kind == Below)
                    b.bf = -500;
                else if (kind == Narrow)
                    b.bw = -100;
                auto spoilt = [&](int n) {
                    return kind == NaN && n == p * 32 + 5 ? std::nan("") : sigtest::noise(n);
                };
                const std::vector<MYFLT> during = b.run(kind == NaN ? 1 : p, spoilt, p);
                if (kind != NaN)
                    EXPECT_LT(sigtest::peak(during), 1e4);
                b.bf = 1000;
                b.bw = 100;
                const double after = sigtest::peak(b.run(1, sigtest::noise, 2 * p));
                EXPECT_TRUE(std::isfinite(after));
                EXPECT_LT(after, 10 * before);
                EXPECT_GT(after, 0.01 * before);

                // The note ends on a NaN sample; the next one starts sound.
                b.run(1, [](int) { return std::nan(""); });
                for (MYFLT keep : {1.0f, 0.0f}) {
                    b.keep = keep;
                    ASSERT_EQ(0, b.init());
                    const std::vector<MYFLT> next = b.run(1, sigtest::noise);
                    EXPECT_TRUE(std::isfinite(sigtest::peak(next))) << "keep " << keep;
                    EXPECT_GT(sigtest::peak(next), 0) << "keep " << keep;
                }
            }
}

}  // namespace
