// Analysis windows and I0.
#include "quarel.h"
#include "opcodes/spectral/fsig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(Window, BesselI0)
{
    const struct {
        double x, want;
    } cases[] = {{0, 1}, {1, 1.2660658}, {-2, 2.2795853}, {3.7, 8.7386175}, {5, 27.239872},
                 {6.8, 140.13616}};
    for (auto c : cases)
        EXPECT_NEAR(besseli(c.x) / c.want, 1.0, 2e-7) << c.x;
}

// Window positions 0 .. half of a window of length M.
std::vector<MYFLT> half_window(QUAREL *q, int type, int M)
{
    std::vector<MYFLT> w(size_t(M / 2) + 1, -7.0f);
    EXPECT_EQ(pvs_make_window(q, w.data(), type, M), 0);
    return w;
}

TEST(Window, ShapesByType)
{
    QUAREL *q = quarelCreate(nullptr);
    ASSERT_EQ(quarelPreCompile(q), 0);
    // even length: symmetric about -0.5, ends in a zero
    auto hann = half_window(q, 1, 8);
    EXPECT_FLOAT_EQ(hann[0], 0.5f + 0.5f * std::cos(0.5f * 3.1415927f / 4));
    EXPECT_EQ(hann[4], 0.0f);
    auto hamming = half_window(q, 0, 9);
    EXPECT_EQ(hamming[0], 1.0f);
    EXPECT_FLOAT_EQ(hamming[4], 0.08f);
    auto kaiser = half_window(q, 2, 16);
    EXPECT_NEAR(kaiser[0], besseli(6.8 * std::sqrt(1 - 0.25 / 64)) / besseli(6.8), 1e-6);
    EXPECT_EQ(kaiser[8], 0.0f);
    // a table window follows the upper half of the table
    ASSERT_EQ(quarelFTAlloc(q, 7, 16), 0);
    MYFLT *t = nullptr;
    ASSERT_EQ(quarelGetTable(q, &t, 7), 16);
    for (int i = 0; i <= 16; i++)
        t[i] = static_cast<MYFLT>(i) / 16;
    auto table = half_window(q, -7, 8);  // step 2, from 9
    EXPECT_FLOAT_EQ(table[0], 9.0f / 16);
    EXPECT_FLOAT_EQ(table[3], 15.0f / 16);
    EXPECT_EQ(table[4], 0.0f);
    quarelDestroy(q);
}

}  // namespace
