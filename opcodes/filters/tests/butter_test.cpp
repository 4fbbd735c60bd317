// Butterworth sections: gains of rendered sines against the prewarped
// analogue design, the pass-through and silent cases, and the denormal guard.
#include "opcodes/filters/tests/filter_fixture.h"

namespace {

using namespace filtertest;

constexpr double kSr = 8000.0;
constexpr int kKsmps = 16;

struct Env : sigtest::Engine {
    Env() : sigtest::Engine(kSr, kKsmps) {}
};

double gain(const char *name, std::vector<MYFLT> freqs, double hz)
{
    Env e;
    std::vector<Arg> args = {sig(kKsmps)};
    for (MYFLT f : freqs)
        args.push_back(k(f));
    args.push_back(k(0));
    Op op(e, name, 1, args);
    EXPECT_EQ(0, op.init());
    return sine_gain(kSr, hz, [&](int n, auto x) { return op.run(n, x); });
}

TEST(Butterworth, GainsMatchTheBilinearDesign)
{
    const double pi = std::numbers::pi;
    auto t = [&](double f) { return std::tan(pi * f / kSr); };
    // |H|^2 of the prewarped second-order prototype.
    auto lp = [&](double f, double fc) { return 1 / std::sqrt(1 + std::pow(t(f) / t(fc), 4)); };
    auto hp = [&](double f, double fc) { return 1 / std::sqrt(1 + std::pow(t(fc) / t(f), 4)); };
    struct Case {
        const char *name;
        double fc, hz, want;
    } cases[] = {
        {"butterlp", 1000, 1000, std::sqrt(0.5)}, {"butlp", 1000, 500, lp(500, 1000)},
        {"butterlp", 500, 2000, lp(2000, 500)},   {"butterhp", 1000, 1000, std::sqrt(0.5)},
        {"buthp", 1000, 250, hp(250, 1000)},      {"butterhp", 300, 3000, hp(3000, 300)},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(c.want, gain(c.name, {static_cast<MYFLT>(c.fc)}, c.hz), 2e-3)
            << c.name << " fc " << c.fc << " at " << c.hz;
}

TEST(Butterworth, BandFiltersAtAndAwayFromTheCentre)
{
    const double pi = std::numbers::pi;
    // The band-pass design from its coefficients, evaluated analytically.
    auto bp = [&](double fc, double bw, double hz) {
        double c = 1 / std::tan(pi * bw / kSr), d = 2 * std::cos(2 * pi * fc / kSr);
        double c1 = 1 / (1 + c);
        return response({c1, 0, -c1}, {1, -c * d * c1, (c - 1) * c1}, 2 * pi * hz / kSr);
    };
    EXPECT_NEAR(1.0, gain("butterbp", {1000, 200}, 1000), 2e-3);
    EXPECT_NEAR(bp(1000, 200, 1500), gain("butbp", {1000, 200}, 1500), 2e-3);
    EXPECT_NEAR(0.0, gain("butterbr", {1000, 200}, 1000), 2e-3);
    EXPECT_NEAR(1.0, gain("butbr", {1000, 200}, 100), 2e-2);
}

TEST(Butterworth, NonPositiveFrequencyPassesOrSilences)
{
    struct Case {
        const char *name;
        std::vector<MYFLT> freqs;
        bool passes;
    } cases[] = {{"butterhp", {0}, true},       {"butterlp", {-5}, false},
                 {"butterbr", {1000, 0}, true}, {"butterbp", {1000, -1}, false}};
    for (const Case &c : cases) {
        Env e;
        std::vector<Arg> args = {sig(kKsmps)};
        for (MYFLT f : c.freqs)
            args.push_back(k(f));
        args.push_back(k(0));
        Op op(e, c.name, 1, args);
        ASSERT_EQ(0, op.init());
        auto x = [](int n) { return std::sin(n * 0.3) + 0.25; };
        std::vector<MYFLT> y = op.run(64, x);
        for (int n = 0; n < 64; n++)
            ASSERT_EQ(c.passes ? static_cast<MYFLT>(x(n)) : 0.0f, y[static_cast<size_t>(n)])
                << c.name << " at " << n;
    }
}

// The record as laid out after the header and the argument pointers.
struct LowpassRecord {
    OpcodeInstanceHeader h;
    MYFLT *args[4];
    MYFLT freq;
    double c[5], w1, w2;
};

TEST(Butterworth, DecayEndsAtExactZero)
{
    Env e;
    Op op(e, "butterlp", 1, {sig(kKsmps), k(1000), k(0)});
    ASSERT_EQ(0, op.init());
    op.run(1104, [](int n) { return n < 16 ? 30000.0 : 0.0; });
    // The poles lie at radius 0.58: without the guard the state would still
    // be about 1e-240 here; with it, it is exactly zero.
    const auto *r = static_cast<const LowpassRecord *>(op.data());
    EXPECT_EQ(0.0, r->w1);
    EXPECT_EQ(0.0, r->w2);
}

TEST(Butterworth, SkipKeepsStateAndAliasesAgree)
{
    Env e;
    auto x = [](int n) { return std::sin(n * 0.7); };
    auto later = [&](int n) { return x(n + 64); };
    Op whole(e, "butterhp", 1, {sig(kKsmps), k(700), k(0)});
    ASSERT_EQ(0, whole.init());
    std::vector<MYFLT> first = whole.run(64, x), rest = whole.run(32, later);
    Op alias(e, "buthp", 1, {sig(kKsmps), k(700), k(0)});
    ASSERT_EQ(0, alias.init());
    EXPECT_EQ(first, alias.run(64, x));
    // A reused instance with the skip switch set continues the old state;
    // with it clear it starts from rest.
    alias.in.back().v[0] = 1;
    ASSERT_EQ(0, alias.init());
    EXPECT_EQ(rest, alias.run(32, later));
    Op fresh(e, "buthp", 1, {sig(kKsmps), k(700), k(0)});
    ASSERT_EQ(0, fresh.init());
    alias.in.back().v[0] = 0;
    ASSERT_EQ(0, alias.init());
    EXPECT_EQ(fresh.run(32, later), alias.run(32, later));
}

}  // namespace
