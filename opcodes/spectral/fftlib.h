// FFT services shared inside the spectral family: the exported transforms
// are declared in quarel.h; these are the helpers around them.
#pragma once

#include "quarel.h"

#include <vector>

namespace quarel {

// Factor list of a mixed-radix transform of n complex points, in the order
// the passes use; empty when n needs more than 15 factors.
std::vector<int> mixed_radix_factors(int n);

}  // namespace quarel
