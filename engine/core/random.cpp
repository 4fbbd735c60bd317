// Random-number services: a 31-bit multiplicative congruential generator on
// a caller's seed, and MT19937 on a caller's state record.
#include "engine/core/random.h"

#include <atomic>

namespace {

constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;

void seed_single(RandMTState *p, uint32_t seed)
{
    p->mt[0] = seed;
    for (int i = 1; i < kN; i++) {
        uint32_t prev = p->mt[i - 1];
        p->mt[i] = 1812433253u * (prev ^ (prev >> 30)) + static_cast<uint32_t>(i);
    }
    p->mti = kN;
}

void seed_array(RandMTState *p, const uint32_t *keys, uint32_t count)
{
    uint32_t *mt = p->mt;
    seed_single(p, 19650218u);
    int i = 1;
    uint32_t j = 0;
    for (uint32_t k = count > static_cast<uint32_t>(kN) ? count : kN; k; k--) {
        uint32_t prev = mt[i - 1];
        mt[i] = (mt[i] ^ ((prev ^ (prev >> 30)) * 1664525u)) + keys[j] + j;
        if (++i >= kN) {
            mt[0] = mt[kN - 1];
            i = 1;
        }
        if (++j >= count)
            j = 0;
    }
    for (int k = kN - 1; k; k--) {
        uint32_t prev = mt[i - 1];
        mt[i] = (mt[i] ^ ((prev ^ (prev >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
        if (++i >= kN) {
            mt[0] = mt[kN - 1];
            i = 1;
        }
    }
    mt[0] = 0x80000000u;
    p->mti = kN;
}

inline uint32_t twist(uint32_t upper, uint32_t lower, uint32_t far)
{
    uint32_t y = (upper & kUpperMask) | (lower & kLowerMask);
    return far ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
}

void regenerate(RandMTState *p)
{
    uint32_t *mt = p->mt;
    int i = 0;
    for (; i < kN - kM; i++)
        mt[i] = twist(mt[i], mt[i + 1], mt[i + kM]);
    for (; i < kN - 1; i++)
        mt[i] = twist(mt[i], mt[i + 1], mt[i + kM - kN]);
    mt[kN - 1] = twist(mt[kN - 1], mt[0], mt[kM - 1]);
}

}  // namespace

extern "C" {

QL_API int quarelRand31(int *seed)
{
    // seed * 742938285 mod (2^31 - 1), folded without a division.
    uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(*seed)) * 742938285u;
    uint64_t s = (product & 0x7FFFFFFFu) + (product >> 31);
    s = (s & 0x7FFFFFFFu) + (s >> 31);
    *seed = static_cast<int>(s);
    return *seed;
}

QL_API void quarelSeedRandMT(RandMTState *state, const uint32_t *keys, uint32_t count)
{
    // An empty key array has no key to mix in: it seeds like the single seed 0.
    if (keys && count > 0)
        seed_array(state, keys, count);
    else
        seed_single(state, count);
}

QL_API uint32_t quarelRandMT(RandMTState *state)
{
    // The index is read once and bounded before it is used: a state that
    // two threads draw from at once gives them poor numbers, never a word
    // past the block. Any index outside the block (also a corrupted one)
    // regenerates it.
    std::atomic_ref<int> index(state->mti);
    int i = index.load(std::memory_order_relaxed);
    if (static_cast<unsigned int>(i) >= static_cast<unsigned int>(kN)) {
        regenerate(state);
        i = 0;
    }
    uint32_t y = state->mt[i];
    index.store(i + 1, std::memory_order_relaxed);
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

void quarel_init_rand(QUAREL *q)
{
    q->randMT = &q->randMTState;
    q->randSeed1 = 15937;
    uint32_t s = quarelGetRandomSeedFromTime();
    while (s > 2147483645u)
        s -= 2147483646u;
    q->randSeed2 = static_cast<int>(s + 1);
    quarelSeedRandMT(&q->randMTState, nullptr, 5489u);
}

}  // extern "C"
