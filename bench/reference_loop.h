#pragma once
#ifdef __cplusplus
extern "C" {
#endif
/* Render the bank for `seconds` of audio, plain or with every voice shaped
 * by the benchmark's linseg envelope; return the oscillator samples
 * computed. */
double reference_bank(int voices, int ksmps, double sr, double seconds, float *sink);
double reference_bank_enveloped(int voices, int ksmps, double sr, double seconds, float *sink);
#ifdef __cplusplus
}
#endif
