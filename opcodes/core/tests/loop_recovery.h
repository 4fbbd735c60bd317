// Feedback loops (reverberators, combs, resonators) fed one NaN or
// infinite sample in the middle of a note: after a period and a loop time
// their output is finite again and, for an input that goes on, sounding;
// and a next note on the same data block, with the lines as that sample
// left them and the keep-state switch on where there is one, is finite from
// its first sample.
#pragma once

#include "opcodes/core/tests/signal_fixture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace looptest {

// One opcode on its data block.
struct Loop {
    std::function<int(bool keep)> init;
    // Feeds one period of input (to every input signal) and returns every
    // output of the period, one after the other.
    std::function<std::vector<MYFLT>(const std::vector<MYFLT> &in)> period;
    int ksmps;
    int loop;  // samples: the longest way a sample can take round the loop
};

inline const MYFLT kBad[] = {std::numeric_limits<MYFLT>::quiet_NaN(),
                             std::numeric_limits<MYFLT>::infinity()};

// `periods` periods of noise from sample `t` on, sample `at` of the first
// replaced by `bad` when asked; the output's peak, infinite when not finite.
inline double play(const Loop &l, int &t, int periods, int at = -1, MYFLT bad = 0)
{
    double p = 0;
    for (int n = 0; n < periods; n++) {
        std::vector<MYFLT> in(static_cast<size_t>(l.ksmps));
        for (MYFLT &x : in)
            x = static_cast<MYFLT>(0.5 * sigtest::noise(t++));
        if (n == 0 && at >= 0)
            in[static_cast<size_t>(at)] = bad;
        p = std::max(p, sigtest::peak(l.period(in)));
    }
    return p;
}

inline void recovers(const Loop &l, MYFLT bad, const std::string &what)
{
    const int loops = (l.loop + l.ksmps - 1) / l.ksmps;  // periods of one loop time
    ASSERT_EQ(0, l.init(false)) << what;
    int t = 0;
    play(l, t, 2 * loops);
    const double before = play(l, t, 2 * loops);
    ASSERT_GT(before, 0.0) << what;
    ASSERT_LT(before, 1e3) << what;

    // The bad sample mid-period; its output may go on to the period in which
    // it has come round once.
    play(l, t, 1, l.ksmps / 2, bad);
    play(l, t, loops);
    const double after = play(l, t, 3 * loops);
    EXPECT_LT(after, 1e3) << what << ": not finite again after a loop time";
    EXPECT_GT(after, 0.1 * before) << what << ": silent for an input that goes on";

    // The last period of a note brings it; the next note keeps the lines.
    play(l, t, 1, l.ksmps / 2, bad);
    ASSERT_EQ(0, l.init(true)) << what;
    const double next = play(l, t, 3 * loops);
    EXPECT_LT(next, 1e3) << what << ": next note not finite";
    EXPECT_GT(next, 0.0) << what << ": next note silent";
}

}  // namespace looptest
