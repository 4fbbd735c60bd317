// Random-number services: the 31-bit generator, MT19937 and engine seeding.
#include "engine/core/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

namespace {

// Each call both stores the new state through the pointer and returns it, so the value and the
// seed are checked together.
TEST(Rand31, MatchesTheModularProduct)
{
    int seed = 1;
    // From seed 1 the first product is the multiplier itself, with no reduction.
    EXPECT_EQ(quarelRand31(&seed), 742938285);
    EXPECT_EQ(seed, 742938285);
    // Against plain 64-bit arithmetic, from both ends of the seed range.
    for (int start : {1, 2, 15937, 1073741824, 2147483646}) {
        int s = start;
        uint64_t ref = static_cast<uint64_t>(start);
        for (int i = 0; i < 5000; i++) {
            // ref stays below 2^31 and the multiplier is below 2^30, so the product fits in 64
            // bits before the modulo.
            ref = ref * 742938285u % 2147483647u;
            ASSERT_EQ(quarelRand31(&s), static_cast<int>(ref)) << start << " step " << i;
            // Zero would be a fixed point of the multiplication: once reached, every later draw
            // would be 0.
            ASSERT_GE(s, 1);
            ASSERT_LE(s, 2147483646);
        }
    }
}

TEST(RandMT, SingleSeedMatchesTheReferenceGenerator)
{
    for (uint32_t seed : {5489u, 0u, 1u, 19650218u, 0xFFFFFFFFu}) {
        RandMTState st;
        quarelSeedRandMT(&st, nullptr, seed);
        // 624 marks the block as used up, so the first draw has to regenerate it.
        EXPECT_EQ(st.mti, 624);
        std::mt19937 ref(seed);
        // 2000 draws use three full blocks of 624 (1872) and 128 words of a fourth.
        for (int i = 0; i < 2000; i++)  // crosses several block regenerations
            ASSERT_EQ(quarelRandMT(&st), ref()) << "seed " << seed << " draw " << i;
    }
    RandMTState st;
    quarelSeedRandMT(&st, nullptr, 5489u);
    EXPECT_EQ(quarelRandMT(&st), 3499211612u);
}

TEST(RandMT, KeyArrayMatchesThePublishedOutput)
{
    const uint32_t keys[] = {0x123, 0x234, 0x345, 0x456};
    RandMTState st;
    quarelSeedRandMT(&st, keys, 4);
    const uint32_t expected[] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
    for (uint32_t e : expected)
        EXPECT_EQ(quarelRandMT(&st), e);
}

TEST(RandMT, LongKeyArrayAndEmptyKeyArrayStayInBounds)
{
    std::vector<uint32_t> keys(1000);
    for (size_t i = 0; i < keys.size(); i++)
        keys[i] = static_cast<uint32_t>(i * 2654435761u);
    RandMTState a, b;
    quarelSeedRandMT(&a, keys.data(), static_cast<uint32_t>(keys.size()));
    // Index 999 lies beyond the 624 state words, so seeding that stopped at the state size would
    // miss this change.
    keys[999] ^= 1;  // the last key takes part
    quarelSeedRandMT(&b, keys.data(), static_cast<uint32_t>(keys.size()));
    EXPECT_NE(std::memcmp(a.mt, b.mt, sizeof a.mt), 0);

    // No key to read: seeds as the single seed 0.
    quarelSeedRandMT(&a, keys.data(), 0);
    quarelSeedRandMT(&b, nullptr, 0);
    // Comparing the whole struct covers mti as well as the state words.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(RandMT, AnIndexOutsideTheBlockRegenerates)
{
    RandMTState fresh, bad;
    quarelSeedRandMT(&fresh, nullptr, 42);
    for (int badIndex : {625, 100000, -1, -624}) {
        std::memcpy(&bad, &fresh, sizeof bad);
        // Drawing changes the state, so both copies start again from fresh for each bad index.
        RandMTState good = fresh;
        bad.mti = badIndex;
        EXPECT_EQ(quarelRandMT(&bad), quarelRandMT(&good)) << badIndex;
        // One word of the regenerated block has been consumed.
        EXPECT_EQ(bad.mti, 1);
    }
}

TEST(EngineRandom, InitSeedsTheEngineGenerators)
{
    auto a = std::make_unique<QUAREL>();
    auto b = std::make_unique<QUAREL>();
    // The clock may tick during the init calls, so the seed is sampled on both sides of them.
    uint32_t before = quarelGetRandomSeedFromTime();
    quarel_init_rand(a.get());
    quarel_init_rand(b.get());
    uint32_t after = quarelGetRandomSeedFromTime();

    EXPECT_EQ(a->randMT, &a->randMTState);
    EXPECT_EQ(a->randSeed1, 15937);
    EXPECT_GE(a->randSeed2, 1);
    EXPECT_LE(a->randSeed2, 2147483646);
    // Maps any 32-bit seed into 1..2147483646: 2147483645 gives 2147483646, 2147483646 wraps to 1,
    // and 4294967295 is reduced twice to 3 and gives 4.
    auto reduce = [](uint32_t s) {
        while (s > 2147483645u)
            s -= 2147483646u;
        return static_cast<int>(s + 1);
    };
    EXPECT_TRUE(a->randSeed2 == reduce(before) || a->randSeed2 == reduce(after));
    if (before == after) {  // same second: same seed
        EXPECT_EQ(a->randSeed2, b->randSeed2);
    }

    std::mt19937 ref(5489u);
    EXPECT_EQ(a->randMTState.mti, 624);
    // Unlike randSeed2, this state doesn't depend on the time, so both engines must match; compare
    // before the draw below advances one of them.
    EXPECT_EQ(std::memcmp(&a->randMTState, &b->randMTState, sizeof(RandMTState)), 0);
    EXPECT_EQ(quarelRandMT(a->randMT), ref());
}

}  // namespace
