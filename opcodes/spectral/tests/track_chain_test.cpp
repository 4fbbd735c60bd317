// A sine through instantaneous-frequency analysis, partial tracking and each
// resynthesis opcode comes back at its level and pitch.
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using spectraltest::Render;

struct Measured {
    double rms;
    double hz;
};

// Level and zero-crossing frequency of the steady middle of a render.
Measured measure(const std::vector<float> &v, double sr)
{
    size_t from = v.size() / 4, to = v.size() * 3 / 4;
    double sum = 0;
    int crossings = 0;
    for (size_t i = from; i < to; i++) {
        sum += double(v[i]) * v[i];
        if (i > from && (v[i - 1] < 0) != (v[i] < 0))
            crossings++;
    }
    double seconds = double(to - from) / sr;
    return {std::sqrt(sum / double(to - from)), crossings / (2 * seconds)};
}

TEST(TrackChain, ResynthesisReproducesTheAnalysedSine)
{
    struct Case {
        const char *synth;
        double pitch;
    } cases[] = {
        {"tradsyn ftr, 2, 1, 20, 1", 1}, {"tradsyn ftr, 2, 1.5, 20, 1", 1.5},
        {"sinsyn ftr, 2, 20, 2", 1},     {"resyn ftr, 2, 1, 20, 2", 1},
        {"resyn ftr, 2, 2, 20, 2", 2},
    };
    // The analysis measures a sine of amplitude A as A/2 (the positive
    // frequencies' half), so a scale of 2 restores its level.
    for (const Case &c : cases) {
        std::string orc = std::string(R"(
instr 1
  asig oscili 0.5, 441, 1
  ffr, fph pvsifd asig, 1024, 256, 1
  ftr partials ffr, fph, 0.005, 1, 3, 50
  aout )") + c.synth + R"(
  out aout
endin
)";
        Render r("sr = 44100\nksmps = 64\nnchnls = 1\n0dbfs = 1\n", orc,
                 "f1 0 8192 10 1\nf2 0 8192 9 1 1 90\ni1 0 1\ne\n");
        ASSERT_EQ(0, r.compileResult) << c.synth << "\n" << r.messages;
        Measured m = measure(r.channel(0), 44100);
        EXPECT_NEAR(m.rms, 0.5 / std::sqrt(2.0), 0.05) << c.synth;
        EXPECT_NEAR(m.hz, 441 * c.pitch, 441 * c.pitch * 0.01) << c.synth;
    }
}

}  // namespace
