// GEN routines that run on the engine's FFTs: harmonics filtered and
// re-mixed from a source table agree with the same waves built directly.
#include "opcodes/spectral/tests/render.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using spectraltest::Render;

double max_difference(QUAREL *q, int a, int b)
{
    MYFLT *x = nullptr, *y = nullptr;
    int la = quarelGetTable(q, &x, a), lb = quarelGetTable(q, &y, b);
    if (la <= 0 || la != lb)
        return 1e9;
    double d = 0;
    for (int i = 0; i < la; i++)
        d = std::max(d, double(std::fabs(x[i] - y[i])));
    return d;
}

TEST(FftGens, HarmonicsFromSourceTables)
{
    Render r("sr = 8000\nksmps = 16\nnchnls = 1\n", "instr 1\nendin\n",
             "f1 0 1024 10 1 0.5\n"      // fundamental and a second harmonic
             "f2 0 1024 30 1 1 1\n"      // its fundamental alone
             "f3 0 1024 10 1\n"
             "f4 0 1024 31 3 2 1 0\n"    // the sine of f3 as its second harmonic
             "f5 0 1024 10 0 1\n"
             "f6 0 1024 32 3 2 1 0\n"
             "f7 0 1024 30 1 2 2\n"      // the second harmonic alone
             "f8 0 1024 10 0 0.5\n"
             "f9 0 512 7 1 512 0\n"     // an amplitude response for GEN53
             "f10 0 1024 53 9 0\n"
             "f11 0 4 -2 1 2 0\n"        // one partial: amplitude 1, number 2, phase 0
             "f12 0 1024 33 11 1 1\n"
             "i1 0 0.01\n");
    ASSERT_EQ(r.compileResult, 0) << r.messages;
    EXPECT_LT(max_difference(r.q, 2, 3), 1e-4) << r.messages;
    EXPECT_LT(max_difference(r.q, 4, 5), 1e-4) << r.messages;
    EXPECT_LT(max_difference(r.q, 6, 5), 1e-4) << r.messages;
    EXPECT_LT(max_difference(r.q, 7, 8), 1e-4) << r.messages;
    EXPECT_LT(max_difference(r.q, 12, 5), 1e-4) << r.messages;
    MYFLT *ir = nullptr;
    ASSERT_EQ(quarelGetTable(r.q, &ir, 10), 1024) << r.messages;
    double energy = 0;
    for (int i = 0; i < 1024; i++)
        energy += double(ir[i]) * ir[i];
    EXPECT_GT(energy, 0.0);
    EXPECT_FALSE(r.said("GEN53")) << r.messages;
}

}  // namespace
