// The particle synthesiser's test hook: a fixed seed in place of the clock.
#pragma once

#include <cstdint>

namespace partikkel_hooks {

// While set, every init seeds its generator with `seed` instead of the
// time of day; `clear_fixed_seed` restores the clock.
void set_fixed_seed(uint32_t seed);
void clear_fixed_seed();

}  // namespace partikkel_hooks
