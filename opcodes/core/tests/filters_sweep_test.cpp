// First-order filters and resonators on white noise as their frequency
// sweeps from 0.1 sr to 0.45 sr: they are stable over the whole band and
// run their recurrences there, with the level and brightness of plain
// filters.
#include "opcodes/core/tests/filter_stability.h"
#include "opcodes/filters/tests/sweep_fixture.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using sigtest::Arg;
using sigtest::k;
using sigtest::sig;
using stability::Filter;

// Where a sweep of `f` at resonance `r` breaks the rule: a level past
// 1.8 sqrt(f / 0.1 sr) times the level at 0.1 sr, or a brightness below
// 0.85 of the brightest lower frequency. The filters are linear, so the
// driver's noise of amplitude 1 measures them as noise of 0.5 would.
std::string broken(const Filter &f, MYFLT r, double sr)
{
    sigtest::Engine e(sr, stability::kKsmps);
    const int periods = static_cast<int>(0.6 * sr / stability::kKsmps), settle = static_cast<int>(0.1 * sr / stability::kKsmps);
    std::string bad;
    double first = 0, brightest = 0;
    for (int i = 0; i < 36; i++) {
        const double hz = sr * (0.1 + 0.35 * i / 35);
        stability::Driver d(e, f, r);
        EXPECT_EQ(0, d.init(false));
        std::vector<MYFLT> y;
        for (int p = 0; p < periods; p++) {
            d.period(hz);
            if (p >= settle)
                y.insert(y.end(), d.out.begin(), d.out.end());
        }
        double sum = 0;
        for (MYFLT v : y)
            sum += static_cast<double>(v) * v;
        const double rms = std::sqrt(sum / static_cast<double>(y.size())), centroid = sweep::centroid(y, sr);
        if (i == 0)
            first = rms;
        const std::string at = stability::where(f, sr, r, hz);
        if (!(rms <= sweep::level_bound(hz, sr) * first))
            bad += at + ": level " + std::to_string(rms / first) + " x\n";
        if (centroid < 0.85 * brightest)
            bad += at + ": centroid " + std::to_string(centroid) + " below 0.85 x " + std::to_string(brightest) + "\n";
        brightest = std::max(brightest, centroid);
    }
    return bad;
}

TEST(FilterSweeps, LevelAndBrightnessFollowTheFrequency)
{
    auto first = [](const char *name) {
        return Filter{name, name, false, 1, [](int ks, MYFLT hz, MYFLT, bool keep) {
                          return std::vector<Arg>{sig(ks), k(hz), k(keep)};
                      }, {0}};
    };
    std::vector<Filter> filters = {
        first("tone"),
        first("atone"),
        {"tonex", "tonex", false, 1,
         [](int ks, MYFLT hz, MYFLT n, bool keep) { return std::vector<Arg>{sig(ks), k(hz), k(n), k(keep)}; }, {4}},
    };
    for (int mode : {0, 1, 2}) {
        const MYFLT s = static_cast<MYFLT>(mode);
        filters.push_back({"reson mode " + std::to_string(mode), "reson", false, 1,
                           [s](int ks, MYFLT hz, MYFLT bw, bool keep) {
                               return std::vector<Arg>{sig(ks), k(hz), k(bw), k(s), k(keep)};
                           },
                           mode == 1 ? std::vector<MYFLT>{100, 2000} : std::vector<MYFLT>{mode ? 2000.0f : 100.0f}});
        if (mode > 0)
            filters.push_back({"resonx mode " + std::to_string(mode), "resonx", false, 1,
                               [s](int ks, MYFLT hz, MYFLT bw, bool keep) {
                                   return std::vector<Arg>{sig(ks), k(hz), k(bw), k(4), k(s), k(keep)};
                               },
                               {mode == 1 ? 100.0f : 2000.0f}});
    }
    for (double sr : {22050.0, 44100.0, 96000.0})
        for (const Filter &f : filters)
            for (MYFLT r : f.range)
                EXPECT_EQ("", broken(f, r, sr));
}

}  // namespace
