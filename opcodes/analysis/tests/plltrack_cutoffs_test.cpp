// plltrack's band-limiting and loop filters with their cut-offs at the top
// of the band, past Nyquist and below 0 for a moment, and after a NaN input
// sample: bounded throughout and locked again on its sine afterwards.
#include "opcodes/analysis/pitchtrack.h"
#include "opcodes/filters/tests/filter_fixture.h"
#include "opcodes/filters/tests/sweep_fixture.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using sigtest::k;
using sigtest::sig;

TEST(Plltrack, CutOffsPastTheBandOrANaNLeaveItBoundedAndLockingAgain)
{
    constexpr double sr = 44100;
    constexpr int ks = 32, second = 44100 / ks, moment = 4410 / ks;
    struct Case {
        int input;  // 2 loop filter, 4 input high-pass, 5 input low-pass; -1: a NaN sample
        double hz;
    };
    const Case cases[] = {
        {5, 0.45 * sr}, {5, 0.7 * sr}, {5, -500}, {4, 0.45 * sr}, {4, 0.7 * sr}, {4, -500},
        {2, 0.45 * sr}, {2, 0.7 * sr}, {2, -500}, {-1, 0},
    };
    for (const Case &c : cases) [&] {
        const std::string what = "input " + std::to_string(c.input) + " at " + std::to_string(c.hz);
        sigtest::Engine e(sr, ks);
        e.q->zeroDbfs = 1;
        filtertest::Op op(e, "plltrack", 2, {sig(ks), k(0.1f), k(0), k(0), k(0), k(0), k(0)});
        ASSERT_EQ(0, op.init());
        auto &s = *static_cast<Plltrack *>(op.data());
        const double w = 2 * std::numbers::pi * 220 / sr;
        double sum = 0;
        for (int n = 0, t = 0; n < 3 * second; n++) {
            const bool during = n >= second && n < second + moment;
            if (c.input >= 0)
                op.in[static_cast<size_t>(c.input)].v[0] = during ? static_cast<MYFLT>(c.hz) : 0.0f;
            for (int i = 0; i < ks; i++, t++)
                op.in[0].v[static_cast<size_t>(i)] = static_cast<MYFLT>(0.5 * std::sin(w * t));
            if (c.input < 0 && n == second)
                op.in[0].v[3] = NAN;
            ASSERT_EQ(0, op.perf());
            if (c.input < 0 && n == second)
                continue;  // the NaN's own period
            // Direct-form states run large at low cut-offs (1e5 at 20 Hz):
            // bounded here means far from running away.
            for (int i = 0; i < 6; i++)
                ASSERT_LT(std::max(std::fabs(s.sec[i].state1), std::fabs(s.sec[i].state2)), 1e20)
                    << what << ", section " << i << ", period " << n;
            for (int o = 0; o < 2; o++)
                ASSERT_TRUE(std::isfinite(sigtest::peak(op.out[static_cast<size_t>(o)]))) << what << ", period " << n;
            if (n >= 3 * second - 4410 / ks)
                for (MYFLT v : op.out[0])
                    sum += v;
        }
        EXPECT_NEAR(220.0, sum / (4410 / ks * ks), 5.0) << what;
    }();
}

// The input's band-limiting sections, three low-passes at the low-pass
// cut-off or the high-pass, and the loop filter, on white noise of
// amplitude 0.5 as their cut-off sweeps from 0.1 sr to 0.45 sr: their
// tangent is held only from 0.4968 sr, so these are their designs, with
// the level and brightness of plain filters.
TEST(Plltrack, SectionsSweepToTheTopOfTheBandKeepLevelAndBrightness)
{
    struct Chain {
        const char *label;
        int type, count;
        double Q;
    } chains[] = {{"input low-pass", 0, 3, 0}, {"input high-pass", 2, 1, 0}, {"loop filter Q 1/3", 1, 1, 1.0 / 3},
                  {"loop filter Q 2", 1, 1, 2}};
    for (double sr : {22050.0, 44100.0, 96000.0}) {
        sigtest::Engine e(sr, 32);
        for (const Chain &c : chains) {
            double first = 0, brightest = 0;
            for (int i = 0; i < 36; i++) {
                const double hz = sr * (0.1 + 0.35 * i / 35);
                std::vector<BiquadSection> sec(static_cast<size_t>(c.count), BiquadSection{});
                for (BiquadSection &s : sec)
                    update_coefs(e.q, hz, c.Q, &s, c.type);
                std::vector<MYFLT> y;
                double sum = 0;
                for (int n = 0; n < static_cast<int>(0.6 * sr); n++) {
                    double v = 0.5 * sigtest::noise(n);
                    for (BiquadSection &s : sec)
                        v = s.process(v);
                    if (n >= static_cast<int>(0.1 * sr)) {
                        y.push_back(static_cast<MYFLT>(v));
                        sum += v * v;
                    }
                }
                const double rms = std::sqrt(sum / static_cast<double>(y.size())), centroid = sweep::centroid(y, sr);
                if (i == 0)
                    first = rms;
                const std::string at = std::string(c.label) + " at " + std::to_string(hz) + " Hz, sr " + std::to_string(sr);
                EXPECT_LE(rms, sweep::level_bound(hz, sr) * first) << at;
                EXPECT_GE(centroid, 0.85 * brightest) << at;
                brightest = std::max(brightest, centroid);
            }
        }
    }
}

}  // namespace
