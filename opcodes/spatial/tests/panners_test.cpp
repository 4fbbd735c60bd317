// The stereo panner and the B-format encoders and decoders on hand-built
// data blocks: the pan laws at their landmark positions, the direction
// coefficients, and decoding against the weight tables.
#include "opcodes/filters/tests/filter_fixture.h"

#include <cmath>

namespace {

using namespace filtertest;

// Drives the panning and B-format opcodes directly, without an orchestra, and compares their
// samples with literal expectations. A rendering test builds an engine, binds an Op to signal and
// control arguments, calls init and then perf for one period, and reads op.out by channel and
// sample. Error tests stop after init and inspect the engine's errors, while the last test only
// reads registered opcode rows. This constant sets both the engine's period and the length of the
// signals, so the two have to change together.
constexpr int kKsmps = 4;

// A fresh engine per case keeps errors and messages from leaking into the next one, which the
// checks for exactly one error depend on.
struct Env : sigtest::Engine {
    Env() : sigtest::Engine(1000.0, kKsmps) {}
};

// First sample of both outputs of pan2 for input 1.
std::pair<float, float> pan2_at(float pos, float law)
{
    // The status checks here and in the other value-returning helpers use EXPECT, because a
    // googletest ASSERT returns without a value and compiles only in a void function.
    Env e;
    Op op(e, "pan2", 2, {sig(kKsmps, 1.0f), k(pos), k(law)});
    EXPECT_EQ(0, op.init());
    EXPECT_EQ(0, op.perf());
    return {op.out[0][0], op.out[1][0]};
}

TEST(Pan2, LawsAtTheirLandmarks)
{
    const float r = 0.70710677f;
    // At 0.5, laws 0 and 1 give both sides 1/sqrt(2), while law 2 gives each 0.5. Law 3 is centred
    // on 0 instead: 0.5 is fully the first output, -0.5 fully the second, and 1 returns to equal
    // levels with the second inverted. The 3.4 row shows that a fractional law near 3 acts as law
    // 3.
    struct Case {
        float pos, law, first, second;
    } cases[] = {
        {0.5f, 0, r, r},     {0.5f, 1, r, r},      {0.5f, 2, 0.5f, 0.5f}, {0, 0, 1, 0},
        {1, 2, 0, 1},        {0, 3, r, r},         {0.5f, 3, 1, 0},       {-0.5f, 3, 0, 1},
        {1, 3, r, -r},       {0.5f, 3.4f, 1, 0},
    };
    for (const Case &c : cases) {
        auto [a, b] = pan2_at(c.pos, c.law);
        EXPECT_NEAR(c.first, a, 1e-6f) << c.pos << " law " << c.law;
        EXPECT_NEAR(c.second, b, 1e-6f) << c.pos << " law " << c.law;
    }
}

TEST(Pan2, LawOutsideTheRangeIsRefused)
{
    // 3.6 is refused although 3.4 is accepted above, so the law is taken to the nearest integer,
    // here 4, before the range is checked.
    for (float law : {3.6f, -1.0f}) {
        Env e;
        Op op(e, "pan2", 2, {sig(kKsmps, 1.0f), k(0.5f), k(law)});
        EXPECT_NE(0, op.init());
        // ASSERT stops the test if the list is empty, since the next line indexes its first entry.
        ASSERT_EQ(1u, e.errors.size());
        EXPECT_EQ("INIT: Unknown panning type", e.errors[0]);
    }
}

TEST(Pan2, AudioRatePositionIsUsedSampleBySample)
{
    Env e;
    Arg pos = sig(kKsmps);
    // Four different positions expose an opcode that reads just the first one. With input 2 and
    // the linear law, position 0.25 has to give 1.5 and 0.5 at sample 1.
    pos.v = {0.0f, 0.25f, 0.5f, 1.0f};
    Op op(e, "pan2", 2, {sig(kKsmps, 2.0f), pos, k(2)});
    ASSERT_EQ(0, op.init());
    ASSERT_EQ(0, op.perf());
    for (int i = 0; i < kKsmps; i++) {
        EXPECT_FLOAT_EQ(2.0f * (1.0f - pos.v[i]), op.out[0][i]);
        EXPECT_FLOAT_EQ(2.0f * pos.v[i], op.out[1][i]);
    }
    // A control-rate position holds for the whole period.
    Op held(e, "pan2", 2, {sig(kKsmps, 2.0f), k(0.25f), k(2)});
    ASSERT_EQ(0, held.init());
    ASSERT_EQ(0, held.perf());
    // The constant position 0.25 gives 2 * 0.25 = 0.5 in all four samples of the second output.
    for (int i = 0; i < kKsmps; i++)
        EXPECT_FLOAT_EQ(0.5f, held.out[1][i]);
}

// The 16 encoder coefficients (first sample of each output for input 1).
std::vector<float> encode1(float az, float el, int channels = 16)
{
    Env e;
    Op op(e, "bformenc1", channels, {sig(kKsmps, 1.0f), k(az), k(el)});
    EXPECT_EQ(0, op.init());
    EXPECT_EQ(0, op.perf());
    // The values are copied out because op and its output buffers end with this function.
    std::vector<float> c;
    for (auto &o : op.out)
        c.push_back(o[0]);
    return c;
}

// The order is the opcodes' channel order, since these values index outputs and coefficient
// vectors directly: W is 0, V is 8 and Q is 15. Reordering the names would silently shift the
// expectations.
enum { W, X, Y, Z, R, S, T, U, V, K, L, M, N, O, P, Q };

TEST(BformatEncoder, DirectionsGiveTheirCoefficients)
{
    // Only nonzero channels are listed. Turning from azimuth 0 to 90 moves the first-order part
    // from X to Y and flips U, as cos(2 * 90) is -1. Straight up, R goes from -0.5 to 1 because it
    // follows (3 sin²(el) - 1) / 2.
    struct Case {
        float az, el;
        std::vector<std::pair<int, float>> nonzero;
    } cases[] = {
        {0, 0, {{W, 0.70710677f}, {X, 1}, {R, -0.5f}, {U, 1}, {L, -0.72618438f}, {P, 1}}},
        {90, 0, {{W, 0.70710677f}, {Y, 1}, {R, -0.5f}, {U, -1}, {M, -0.72618438f}, {Q, -1}}},
        {0, 90, {{W, 0.70710677f}, {Z, 1}, {R, 1}, {K, 1}}},
    };
    for (const Case &c : cases) {
        std::vector<float> got = encode1(c.az, c.el);
        // Channels absent from the row stay at 0 and are still compared, so a leak into an
        // unlisted channel fails. The tolerance is needed because cos(90 degrees) is not exactly 0
        // in floating point.
        std::vector<float> want(16, 0.0f);
        for (auto [ch, v] : c.nonzero)
            want[ch] = v;
        for (int ch = 0; ch < 16; ch++)
            EXPECT_NEAR(want[ch], got[ch], 1e-6f) << "az " << c.az << " el " << c.el << " ch " << ch;
    }
    // Nine outputs stop at V.
    std::vector<float> nine = encode1(0, 0, 9);
    ASSERT_EQ(9u, nine.size());
    EXPECT_FLOAT_EQ(1.0f, nine[U]);
}

// Encodes a unit signal from (az, el) at `order` and decodes it with
// `setup`; each output against the weights applied to the coefficients.
TEST(BformatDecoder, EncoderIntoEveryTable)
{
    // An oblique direction makes X, Y and Z all nonzero, so a swapped or stray first-order weight
    // changes the result.
    const float az = 30, el = 20;
    std::vector<float> c = encode1(az, el);
    // A setup can appear with several channel counts because its weights may depend on the order
    // supplied: for setup 4 the X weight is 0.11548 with 4 channels, 0.15906 with 9 and 0.173227
    // with 16.
    struct Case {
        int setup, outs, channels;
        std::vector<std::vector<std::pair<int, float>>> weights;  // output 1 and 4 (or 2)
    } cases[] = {
        {1, 2, 4, {{{W, 0.70710677f}, {Y, 0.5f}}, {{W, 0.70710677f}, {Y, -0.5f}}}},
        {2, 4, 9, {{{W, 0.35355f}, {X, 0.17677f}, {Y, 0.17677f}}, {{W, 0.35355f}, {X, 0.17677f}, {Y, -0.17677f}}}},
        {3, 5, 4, {{{W, 0.405f}, {X, 0.32f}, {Y, 0.31f}}, {{W, 0.635f}, {X, -0.335f}, {Y, 0.28f}}}},
        {3, 5, 16, {{{W, 0.405f}, {X, 0.32f}, {Y, 0.31f}, {U, 0.085f}, {V, 0.125f}},
                    {{W, 0.635f}, {X, -0.335f}, {Y, 0.28f}, {U, -0.08f}, {V, 0.08f}}}},
        {4, 8, 4, {{{W, 0.17677f}, {X, 0.11548f}, {Y, 0.04783f}}, {{W, 0.17677f}, {X, -0.11548f}, {Y, 0.04783f}}}},
        {4, 8, 9, {{{W, 0.17677f}, {X, 0.15906f}, {Y, 0.06588f}, {U, 0.03417f}, {V, 0.03417f}},
                   {{W, 0.17677f}, {X, -0.15906f}, {Y, 0.06588f}, {U, 0.03417f}, {V, -0.03417f}}}},
        {4, 8, 16, {{{W, 0.176777f}, {X, 0.173227f}, {Y, 0.071753f}, {U, 0.053033f}, {V, 0.053033f},
                     {P, 0.004784f}, {Q, 0.011548f}},
                    {{W, 0.176777f}, {X, -0.173227f}, {Y, 0.071753f}, {U, 0.053033f}, {V, -0.053033f},
                     {P, -0.011548f}, {Q, 0.004784f}}}},
        {5, 8, 16, {{{W, 0.17677f}, {X, 0.07216f}, {Y, 0.07216f}, {Z, -0.07216f}},
                    {{W, 0.17677f}, {X, -0.07216f}, {Y, 0.07216f}, {Z, 0.07216f}}}},
    };
    for (const Case &t : cases) {
        Env e;
        // The setup number comes first, followed by one signal per channel. Lower orders simply
        // take the leading coefficients of the 16 encoded once above.
        std::vector<Arg> args = {k(static_cast<float>(t.setup))};
        for (int ch = 0; ch < t.channels; ch++)
            args.push_back(sig(kKsmps, c[ch]));
        Op op(e, "bformdec1", t.outs, args);
        ASSERT_EQ(0, op.init()) << t.setup;
        ASSERT_EQ(0, op.perf());
        // Output 4 is index 3; the two-output setup has no such channel, so its second weight list
        // belongs to index 1.
        const int second = t.outs == 2 ? 1 : 3;
        for (int w = 0; w < 2; w++) {
            // For setup 1, W adds 0.7071 * 0.7071 = 0.5 and Y, about 0.4698, adds or subtracts
            // 0.2349, giving about 0.7349 and 0.2651. Channels without a listed weight must
            // contribute nothing.
            float want = 0;
            for (auto [ch, g] : t.weights[w])
                want += c[ch] * g;
            EXPECT_NEAR(want, op.out[w == 0 ? 0 : second][0], 1e-6f)
                << "setup " << t.setup << " channels " << t.channels << " output " << w;
        }
    }
}

TEST(BformatDecoder, InitErrors)
{
    // The ins count includes the setup argument, so 5 means four channels and 6 means an invalid
    // five. Setup 2.5 passes the range check but fails the output count check, and setup 6 reports
    // the range rather than the count. The encoder row uses its fixed three arguments, not ins or
    // setup.
    struct Case {
        const char *opcode;
        int outs, ins;
        float setup;
        const char *error;
    } cases[] = {
        {"bformenc1", 5, 3, 0, "The numbers of input and output arguments are not valid."},
        {"bformdec1", 4, 6, 2, "The number of input arguments is not valid."},
        {"bformdec1", 4, 5, 6, "The isetup value should be between 1 and 5."},
        {"bformdec1", 4, 5, 2.5f, "The output channel count does not match the isetup value."},
        {"bformdec1", 5, 5, 2, "The output channel count does not match the isetup value."},
    };
    for (const Case &t : cases) {
        Env e;
        std::vector<Arg> args;
        if (std::string(t.opcode) == "bformenc1")
            args = {sig(kKsmps, 1.0f), k(0), k(0)};
        else {
            args = {k(t.setup)};
            for (int i = 1; i < t.ins; i++)
                args.push_back(sig(kKsmps));
        }
        Op op(e, t.opcode, t.outs, args);
        EXPECT_NE(0, op.init());
        ASSERT_EQ(1u, e.errors.size()) << t.error;
        EXPECT_EQ(std::string("INIT: ") + t.error, e.errors[0]);
    }
}

// The older pair: per-order weights, projecting and table setups.
TEST(LegacyBformat, EncoderWeightsScaleTheirOrders)
{
    Env e;
    // The last four arguments weight the orders from zero upwards: 0 silences W exactly, and 2
    // doubles Y, which is 1 at azimuth 90.
    Op op(e, "bformenc", 4, {sig(kKsmps, 1.0f), k(90), k(0), k(0), k(2), k(1), k(1)});
    ASSERT_EQ(0, op.init());
    // Deprecation is reported as a message, not an error, so init still succeeds.
    EXPECT_NE(std::string::npos, e.messages.find("bformenc is deprecated; use bformenc1 instead"));
    ASSERT_EQ(0, op.perf());
    EXPECT_EQ(0.0f, op.out[W][0]);
    EXPECT_NEAR(2.0f, op.out[Y][0], 1e-6f);
    EXPECT_NEAR(0.0f, op.out[X][0], 1e-6f);
}

// Output gains of the decoder for unit B-format channel `ch`.
std::vector<float> legacy_gains(float setup, int outs, int ch, int channels = 16)
{
    Env e;
    std::vector<Arg> args = {k(setup)};
    // With a 1 on one channel and 0 on the others, each output equals its decoding weight for that
    // channel.
    for (int c = 0; c < channels; c++)
        args.push_back(sig(kKsmps, c == ch ? 1.0f : 0.0f));
    Op op(e, "bformdec", outs, args);
    EXPECT_EQ(0, op.init()) << setup;
    EXPECT_EQ(0, op.perf());
    std::vector<float> g;
    for (auto &o : op.out)
        g.push_back(o[0]);
    return g;
}

TEST(LegacyBformat, ProjectingAndTableSetups)
{
    // 2 and 2.9 project onto 45, 135, 225, 315 degrees; -2 uses the table.
    const float s = static_cast<float>(std::sin(45 * 0.017453292519943295));
    // The fraction is dropped, not rounded: 2.9 still acts as setup 2. X projects as the cosine of
    // the speaker angle, positive at 45 degrees and negative at 135.
    for (float setup : {2.0f, 2.9f}) {
        std::vector<float> x = legacy_gains(setup, 4, X);
        EXPECT_NEAR(s, x[0], 1e-6f);
        EXPECT_NEAR(-s, x[1], 1e-6f);
    }
    // These values differ from the projected 0.7071, which shows that the negative sign selected
    // the table.
    EXPECT_NEAR(0.2434f, legacy_gains(-2, 4, X)[0], 1e-6f);
    EXPECT_NEAR(0.0964f, legacy_gains(-2, 4, V)[0], 1e-6f);
    EXPECT_EQ(0.0f, legacy_gains(-2, 4, Z)[0]);
    // Setup 6 uses its table whatever the sign.
    for (float setup : {6.0f, -6.0f}) {
        // Y is the left-right axis, so the first and fifth outputs have opposite signs.
        std::vector<float> y = legacy_gains(setup, 5, Y);
        EXPECT_NEAR(0.7258f, y[0], 1e-6f);
        EXPECT_NEAR(-0.9562f, y[4], 1e-6f);
    }
    // Projecting setup 1 puts 330 degrees first; the table puts +0.5 there.
    EXPECT_NEAR(-0.5f, legacy_gains(1, 2, Y)[0], 1e-6f);
    EXPECT_NEAR(0.5f, legacy_gains(-1, 2, Y)[0], 1e-6f);
    // A projecting setup reads third-order channels, a table setup does not.
    EXPECT_NE(0.0f, legacy_gains(2, 4, Q)[0]);
    EXPECT_EQ(0.0f, legacy_gains(-2, 4, Q)[0]);
}

TEST(LegacyBformat, InitErrorsFollowTheWarning)
{
    // A negative setup is checked by its magnitude, so -6 requires five outputs. Setups 0 and 7
    // are rejected as unsupported before any output count is considered.
    struct Case {
        const char *opcode;
        int outs, ins;
        float setup;
        const char *error;
    } cases[] = {
        {"bformenc", 5, 7, 0, "Wrong number of output arguments! 4, 9 or 16 needed!"},
        {"bformdec", 4, 6, 2, "Wrong number of input arguments!"},
        {"bformdec", 4, 5, 0, "Not supported setup number!"},
        {"bformdec", 4, 5, 7, "Not supported setup number!"},
        {"bformdec", 4, 5, 1, "Wrong number of output cells! There must be 2 output cells."},
        {"bformdec", 2, 5, 2, "Wrong number of output cells! There must be 4 output cells."},
        {"bformdec", 4, 5, -6, "Wrong number of output cells! There must be 5 output cells."},
        {"bformdec", 5, 5, 5, "Wrong number of output cells! There must be 8 output cells."},
    };
    for (const Case &t : cases) {
        Env e;
        std::vector<Arg> args;
        if (std::string(t.opcode) == "bformenc")
            args = {sig(kKsmps, 1.0f), k(0), k(0), k(1), k(1), k(1), k(1)};
        else {
            args = {k(t.setup)};
            for (int i = 1; i < t.ins; i++)
                args.push_back(sig(kKsmps));
        }
        Op op(e, t.opcode, t.outs, args);
        EXPECT_NE(0, op.init());
        ASSERT_EQ(1u, e.errors.size()) << t.error;
        EXPECT_EQ(std::string("INIT: ") + t.error, e.errors[0]);
        // The warning must be logged even when init fails, and it stays out of e.errors, which
        // holds just the one failure.
        EXPECT_NE(std::string::npos, e.messages.find("is deprecated")) << t.error;
    }
}

}  // namespace

namespace {

// Rows as the orchestra compilers see them: name, thread flags, types.
TEST(SpatialRows, RegisteredAsTheModulesDeclare)
{
    // The long signatures are built by repetition to keep their lengths readable: 64 outputs of
    // one type, and for vbaplsinit two i arguments followed by 128 of type o.
    const std::string m64(64, 'm'), z64(64, 'z'), lsinit = "ii" + std::string(128, 'o');
    // Flags and type strings are compared exactly, so a change to a registration needs the same
    // change here. Bit 0x8000 appears just on bformenc and bformdec, the pair that logs the
    // deprecation message.
    struct Case {
        const char *name;
        unsigned flags;
        std::string outs, ins;
    } cases[] = {
        {"pan2", 5, "aa", "axo"},
        {"bformenc1", 5, std::string(16, 'm'), "akk"},
        {"bformdec1", 5, "mmmmmmmm", "iy"},
        {"bformenc", 0x8005, std::string(16, 'm'), "akkPPPP"},
        {"bformdec", 0x8005, "mmmmmmmm", "iaaay"},
        {"space", 0x405, "aaaa", "aikkkk"},
        {"spsend", 5, "aaaa", ""},
        {"spdist", 3, "k", "ikkk"},
        {"locsig", 5, "mmmm", "akkk"},
        {"locsend", 5, "mmmm", ""},
        {"vbap", 0x405, m64, "akOOo"},
        {"vbapg", 0x403, z64, "kOOo"},
        {"vbap4", 0x405, "aaaa", "akOO"},
        {"vbap8", 0x405, std::string(8, 'a'), "akOO"},
        {"vbap16", 0x405, std::string(16, 'a'), "akOO"},
        {"vbapz", 0x605, "", "iiakOO"},
        {"vbaplsinit", 0x401, "", lsinit},
        {"vbapmove", 0x405, m64, "aiiim"},
        {"vbap1move", 0x405, z64, "iiim"},
        {"vbap4move", 0x405, "aaaa", "aiiim"},
        {"vbap8move", 0x405, std::string(8, 'a'), "aiiim"},
        {"vbap16move", 0x405, std::string(16, 'a'), "aiiim"},
        {"vbapzmove", 0x605, "", "iiaiiim"},
    };
    sigtest::Engine e(1000.0, 4);
    for (const Case &c : cases) {
        // The lookup is by name in the engine's own registry, so the test sees the row as
        // registered.
        const OpcodeEntry &r = filtertest::row(e.q, c.name);
        EXPECT_EQ(c.flags, r.threadFlags) << c.name;
        // A row may hold a null type string for an empty list; it is mapped to "" because
        // comparing a std::string with a null pointer is undefined.
        EXPECT_EQ(c.outs, r.outputTypes ? r.outputTypes : "") << c.name;
        EXPECT_EQ(c.ins, r.inputTypes ? r.inputTypes : "") << c.name;
    }
}

}  // namespace
