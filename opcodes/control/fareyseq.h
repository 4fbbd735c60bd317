// Number theory of the Farey-sequence table filter: prime factors,
// Euler's totient, Farey-sequence lengths, indigestibility and the
// continued-fraction approximation of a value.
#pragma once

#include <array>
#include <cstdint>

namespace quarel {

inline constexpr int MAX_PRIMES = 1229;  // the primes below 10000
inline constexpr int MAX_PFACTOR = 16;

extern const std::array<int32_t, MAX_PRIMES> primes;

struct PrimeFactor {
    int32_t exponent;
    int32_t prime;  // 0 ends the list
};

// Factors by the primes below 10000, at most MAX_PFACTOR of them.
int PrimeFactors(int64_t n, PrimeFactor *factors);
// The true totient, factors above 9973 included.
int64_t EulerPhi(int64_t n);
int64_t FareyLength(int64_t n);
float Digest(int64_t n);
// Convergents p[k] / q[k] of x, k = 0 .. terms + 1.
void float_to_cfrac(double x, int terms, double *a, double *p, double *q);
// The first convergent within 0.00001 of x; (0, 0) when none is.
void float2frac(double x, int64_t &numerator, int64_t &denominator);

}  // namespace quarel
