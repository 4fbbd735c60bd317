// lpf18 against its three-stage recurrence with saturating feedback, and as
// its cut-off sweeps up to the top of the band.
#include "opcodes/filters/tests/sweep_fixture.h"

#include <cmath>
#include <vector>

namespace {

using bandedge::Case;

// The recurrence from its formulas, in single precision as it runs.
std::vector<MYFLT> recurrence(float cutoff, float resonance, float distortion, float onedsr, const std::vector<MYFLT> &x)
{
    const float f = 2.0f * cutoff * onedsr;
    const float kp = ((-2.7528f * f + 3.0429f) * f + 1.718f) * f - 0.9984f, kp1 = kp + 1.0f, kp1h = 0.5f * kp1;
    const float res = resonance * (((-2.7079f * kp1 + 10.963f) * kp1 - 14.934f) * kp1 + 8.4974f);
    const double gain = 1.0 + distortion * (1.5 + 2.0 * res * (1.0 - f));
    float last = 0, s1 = 0, s2 = 0, s3 = 0;
    std::vector<MYFLT> y;
    for (MYFLT v : x) {
        const float l0 = last, p1 = s1, p2 = s2;
        last = v - std::tanh(res * s3);
        s1 = kp1h * (last + l0) - kp * s1;
        s2 = kp1h * (s1 + p1) - kp * s2;
        s3 = kp1h * (s2 + p2) - kp * s3;
        y.push_back(std::tanh(static_cast<float>(s3 * gain)));
    }
    return y;
}

TEST(Lpf18, FollowsItsRecurrence)
{
    constexpr double sr = 44100;
    struct Setting {
        MYFLT cutoff, res, dist;
    } cases[] = {{1000, 0.5f, 0.3f}, {5000, 0.9f, 0}, {12000, 1, 1}, {0.44f * sr, 0.3f, 2}};
    for (const Setting &s : cases) {
        sigtest::Engine e(sr, 32);
        std::vector<MYFLT> x(4096);
        for (size_t i = 0; i < x.size(); i++)
            x[i] = static_cast<MYFLT>(0.5 * sigtest::noise(static_cast<int>(i)));
        const std::vector<MYFLT> want = recurrence(s.cutoff, s.res, s.dist, e.q->onedsr, x);
        filtertest::Op op(e, "lpf18", 1, {sigtest::sig(32), sigtest::k(s.cutoff), sigtest::k(s.res), sigtest::k(s.dist), sigtest::k(0)});
        ASSERT_EQ(0, op.init());
        const std::vector<MYFLT> got = op.run(static_cast<int>(x.size()), [&](int n) { return x[static_cast<size_t>(n)]; });
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_NEAR(want[i], got[i], 1e-6) << s.cutoff << " Hz, sample " << i;
    }
}

// Its stage pole is held only from 0.445 sr, where it all but cancels the
// stage's zero: the sweep is its recurrence's own, with the level and the
// rising brightness of a low-pass.
TEST(Lpf18, SweepsToTheTopOfTheBandKeepLevelAndBrightness)
{
    const Case cases[] = {
        {"lpf18 plain", "lpf18", {0, 0, 0, 0}, 1},
        {"lpf18 resonance 0.5, distortion 0.3", "lpf18", {0, 0.5f, 0.3f, 0}, 1},
        {"lpf18 resonance 1", "lpf18", {0, 1, 0, 0}, 1},
        {"lpf18 resonance 1, distortion 1", "lpf18", {0, 1, 1, 0}, 1},
        {"lpf18 resonance 1.5", "lpf18", {0, 1.5f, 0, 0}, 1},
    };
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (const Case &c : cases)
            EXPECT_EQ("", sweep::failures(c, sr)) << c.label;
}

}  // namespace
