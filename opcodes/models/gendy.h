// Mirrors that fold a random walk of the stochastic generators back into
// range.
#pragma once

namespace quarel::gendy {

// An amplitude into -1 .. 1, mirrored at the bounds.
float fold_amplitude(float x);
// A duration into 0 .. 1, mirrored at the bounds.
float fold_duration(float d);

}  // namespace quarel::gendy
