// The engine-wide linear congruential generator and the two draws the
// control generators take from it. Each draw advances the word once.
#pragma once

#include "quarel.h"

#include <atomic>
#include <cstdint>

namespace quarel {

// Worker threads may draw at the same time; one performing thread needs
// no atomic update.
template <class Step>
inline uint32_t advance_lcg(QUAREL *q, Step step)
{
    if (q->engineOptions.numThreads <= 1)
        return q->lcgSeed = step(q->lcgSeed);
    std::atomic_ref<uint32_t> word(q->lcgSeed);
    uint32_t old = word.load(std::memory_order_relaxed), next;
    do {
        next = step(old);
    } while (!word.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return next;
}

// The double nearest 1 / (2^31 - 1).
inline constexpr double kLcgScale = 4.656612875245797e-10;

// 0 to 1 (1 itself for the highest states).
inline MYFLT unipolar_draw(QUAREL *q)
{
    uint32_t s = advance_lcg(q, [](uint32_t x) { return x * 214013u + 2531011u; });
    return static_cast<MYFLT>(static_cast<double>(s >> 1) * kLcgScale);
}

// -1 to 1.
inline MYFLT bipolar_draw(QUAREL *q)
{
    uint32_t s = advance_lcg(q, [](uint32_t x) { return 2531011u - x * 214013u; });
    return static_cast<MYFLT>(static_cast<double>(static_cast<int32_t>(s)) * kLcgScale);
}

}  // namespace quarel
