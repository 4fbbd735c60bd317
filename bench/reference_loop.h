#pragma once
#ifdef __cplusplus
extern "C" {
#endif
/* Renders the bank for `seconds` of audio; returns the oscillator samples
 * computed. */
double reference_bank(int voices, int ksmps, double sr, double seconds, float *sink);
#ifdef __cplusplus
}
#endif
