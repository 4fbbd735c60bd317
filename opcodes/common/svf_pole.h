// The pole hold shared by the state-variable filters.
#pragma once

#include <cmath>

namespace quarel {

// A real pole of the state-variable recurrence is held no nearer -1 than this.
inline constexpr double kSvfPoleLimit = 0.99;

// One step moves the state (band, low) by a matrix of trace 2 - f q - f^2 and
// determinant 1 - f q. With f and q above 0 its poles leave the unit circle
// one way only: heavily damped near the top of the band they are real and the
// lower one passes -1, and the loop grows. That pole is held at -0.99, the
// other kept, and f and q become those of the held pair; elsewhere nothing
// changes. Returns whether it held.
inline bool hold_svf_pole(double &f, double &q)
{
    const double t = 2.0 - f * q - f * f, d = 1.0 - f * q;
    const double disc = t * t - 4.0 * d;
    if (!(disc >= 0.0))  // a complex pair, radius sqrt(1 - f q) below 1
        return false;
    const double lo = 0.5 * (t - std::sqrt(disc));
    if (!(lo < -kSvfPoleLimit))
        return false;
    double hi = d / lo;
    if (hi < -kSvfPoleLimit)
        hi = -kSvfPoleLimit;
    f = std::sqrt((1.0 + kSvfPoleLimit) * (1.0 - hi));
    q = (1.0 + kSvfPoleLimit * hi) / f;
    return true;
}

}  // namespace quarel
