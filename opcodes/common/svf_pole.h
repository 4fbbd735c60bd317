// The cutoff limit shared by the state-variable filters.
#pragma once

#include <cmath>

namespace quarel {

// One step moves the state (band, low) by a matrix whose characteristic
// polynomial is z^2 - (2 - f q - f^2) z + (1 - f q). Its value at z = -1,
// D = 4 - f^2 - 2 f q, falls to 0 at the edge of stability, where a real
// pole reaches -1, and the loop's gain at Nyquist grows as 4 / D: the
// band-pass's noise gain is 4 / D times that of the same resonance without
// that pull. Toward the edge the filter grows loud and shrill long before it
// runs away, so f is held at the first of:
// - the cutoff 15 % below the edge;
// - D = 1.2 - 0.3 q^2, which comes first when lightly damped: a resonance
//   pulled toward Nyquist gains level before the edge is near (at small q
//   the band-pass is then 1.8 times as loud as without the pull);
// - D = min(0.35 q, 1.1), which comes first when heavily damped and
//   oversampled: the high-pass takes up the loop's gain at its own Nyquist
//   through the input held over the steps.
// Past that f the response stays that of the highest cutoff below. Returns
// that f for damping q >= 0.
inline double svf_f_limit(double q)
{
    const double edge = 4.0 / (std::sqrt(q * q + 4.0) + q);
    const double margin = 2.0 * std::sin(0.85 * std::asin(0.5 * edge));
    const double lightly = 1.2 - 0.3 * q * q, heavily = std::fmin(0.35 * q, 1.1);
    const double d = std::fmax(lightly, heavily);
    // f^2 + 2 f q = 4 - d, solved without cancellation at large q.
    const double shrill = (4.0 - d) / (std::sqrt(q * q + 4.0 - d) + q);
    return std::fmin(shrill, margin);
}

}  // namespace quarel
