// The power followers rms, gain and balance with their half-power frequency
// up to 0.45 sr, and after a NaN input sample, also on a tied note.
#include "opcodes/core/tests/signal_fixture.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using sigtest::k;
using sigtest::Op;
using sigtest::sig;

constexpr int kKsmps = 32;

struct Follower {
    const char *name;
    int outs;  // bit 0: the output is audio
    std::vector<sigtest::Arg> (*args)(MYFLT hp, MYFLT skip);
};

const Follower kFollowers[] = {
    {"rms", 0, [](MYFLT hp, MYFLT skip) { return std::vector<sigtest::Arg>{sig(kKsmps), k(hp), k(skip)}; }},
    {"gain", 1, [](MYFLT hp, MYFLT skip) { return std::vector<sigtest::Arg>{sig(kKsmps), k(0.3f), k(hp), k(skip)}; }},
    {"balance", 1,
     [](MYFLT hp, MYFLT skip) { return std::vector<sigtest::Arg>{sig(kKsmps), sig(kKsmps), k(hp), k(skip)}; }},
};

// One period of noise (the comparator of balance gets its own); the first
// sample NaN when asked. Returns the output's peak, infinite when not finite.
double period(sigtest::Engine &e, Op &op, const Follower &f, int &t, bool nan = false)
{
    for (size_t i = 0; i < static_cast<size_t>(kKsmps); i++) {
        op.in[0].v[i] = static_cast<MYFLT>(sigtest::noise(t++));
        if (std::string(f.name) == "balance")
            op.in[1].v[i] = static_cast<MYFLT>(0.5 * sigtest::noise(t + 1000000));
    }
    if (nan)
        op.in[0].v[0] = NAN;
    EXPECT_EQ(0, op.perf(e.q, f.outs ? 'a' : 'k'));
    return sigtest::peak(f.outs ? op.out[0] : std::vector<MYFLT>{op.out[0][0]});
}

TEST(PowerFollowers, FiniteUpToTheTopOfTheBandAndAfterANaN)
{
    for (const Follower &f : kFollowers)
        for (double sr : sigtest::kGridRates)
            for (double hp : {10.0, 0.45 * sr}) {
                const std::string at = std::string(f.name) + " at sr " + std::to_string(sr) + ", " + std::to_string(hp);
                sigtest::Engine e(sr, kKsmps);
                Op op(e, f.name, 1, f.args(static_cast<MYFLT>(hp), 0), f.outs);
                ASSERT_EQ(0, op.init(e.q));
                int t = 0;
                double p = 0;
                for (int n = 0; n < 100; n++)
                    p = std::max(p, period(e, op, f, t));
                EXPECT_LT(p, 10.0) << at;
                period(e, op, f, t, true);
                p = period(e, op, f, t);
                EXPECT_LT(p, 10.0) << "after NaN, " << at;
                EXPECT_GT(p, 1e-3) << "after NaN, " << at;
                // A tied note keeps the power, never a NaN.
                period(e, op, f, t, true);
                op.in.back().v[0] = 1;
                ASSERT_EQ(0, op.init(e.q));
                p = period(e, op, f, t);
                EXPECT_LT(p, 10.0) << "tied note, " << at;
                EXPECT_GT(p, 1e-3) << "tied note, " << at;
            }
}

}  // namespace
