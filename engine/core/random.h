// Random-number services: the engine's own generators.
#pragma once

#include "quarel.h"

extern "C" {

// Seeds the engine's 31-bit seeds and Mersenne Twister (pre-compilation).
void quarel_init_rand(QUAREL *q);

}  // extern "C"
