// The cutoff limit shared by the state-variable filters.
#pragma once

#include <cmath>

namespace quarel {

// One step moves the state (band, low) by a matrix whose characteristic
// polynomial is z^2 - (2 - f q - f^2) z + (1 - f q). Its value at z = -1,
// D = 4 - f^2 - 2 f q, falls to 0 at the edge of stability, where a real
// pole reaches -1, and the band-pass's noise gain is 4 / D times that of the
// same resonance without that pull toward Nyquist. Toward the edge the
// filter grows loud and shrill long before it runs away, so f is held at the
// lower of two points:
// - the cutoff 15 % below the edge, which binds when heavily damped;
// - D = 1.2 - 0.3 q^2, which binds when lightly damped: there a resonance
//   pulled toward Nyquist gains level before the edge is near. At small q the
//   band-pass is then 1.8 times as loud as without the pull.
// Past that f the response stays that of the highest cutoff below. Returns
// that f for damping q >= 0, written so that a large q loses nothing to
// cancellation.
inline double svf_f_limit(double q)
{
    const double edge = 4.0 / (std::sqrt(q * q + 4.0) + q);
    const double margin = 2.0 * std::sin(0.85 * std::asin(0.5 * edge));
    const double shrill = (2.8 + 0.3 * q * q) / (std::sqrt(2.8 + 1.3 * q * q) + q);
    return shrill < margin ? shrill : margin;
}

}  // namespace quarel
