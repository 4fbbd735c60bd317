// The all-pass equaliser against its recurrence, and as its centre or its
// bandwidth sweeps up to the top of the band.
#include "opcodes/filters/tests/sweep_fixture.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using bandedge::Case;

TEST(Eqfil, FollowsItsAllPassRecurrence)
{
    constexpr double sr = 44100;
    struct Setting {
        MYFLT cf, bw, gain;
    } cases[] = {{1000, 100, 2}, {5000, 2000, 0}, {15000, 300, 10}, {0.45 * sr, 0.4 * sr, 0.25f}};
    for (const Setting &s : cases) {
        const double d = std::cos(2 * std::numbers::pi * s.cf / sr), c = std::tan(std::numbers::pi * s.bw / sr);
        const double a = (1 - c) / (1 + c);
        sigtest::Engine e(sr, 32);
        filtertest::Op op(e, "eqfil", 1, {sigtest::sig(32), sigtest::k(s.cf), sigtest::k(s.bw), sigtest::k(s.gain), sigtest::k(0)});
        ASSERT_EQ(0, op.init());
        auto x = [](int n) { return static_cast<double>(static_cast<MYFLT>(0.5 * sigtest::noise(n))); };
        const std::vector<MYFLT> y = op.run(4096, x);
        double z1 = 0, z2 = 0;
        for (int n = 0; n < 4096; n++) {
            const double w = x(n) + (1 + a) * d * z1 - a * z2, ap = a * w - (1 + a) * d * z1 + z2;
            z2 = z1, z1 = w;
            const double want = 0.5 * (x(n) + ap + s.gain * (x(n) - ap));
            ASSERT_NEAR(want, y[static_cast<size_t>(n)], 1e-6 * (1 + std::fabs(want))) << s.cf << " Hz, sample " << n;
        }
    }
}

// Its recurrence is stable to the top of the band (the bandwidth is held
// only from 0.498 sr): a peak moving up brightens the sound at a level that
// hardly changes, a band widening from a centre low in the band raises the
// level of a boost as a plain low-pass's would and brightens a cut.
TEST(Eqfil, SweepsToTheTopOfTheBandKeepLevelAndBrightness)
{
    const Case cases[] = {
        {"eqfil centre, bandwidth 100, gain 2", "eqfil", {0, 100, 2, 0}, 1},
        {"eqfil centre, bandwidth 1000, gain 10", "eqfil", {0, 1000, 10, 0}, 1},
        {"eqfil bandwidth, centre 1000, gain 2", "eqfil", {1000, 0, 2, 0}, 2},
        {"eqfil bandwidth, centre 1000, gain 0", "eqfil", {1000, 0, 0, 0}, 2},
    };
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (const Case &c : cases)
            EXPECT_EQ("", sweep::failures(c, sr)) << c.label;
}

}  // namespace
