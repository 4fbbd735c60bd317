/* The oscillator bank as one plain C loop: every voice a fixed-point
 * phase with linear interpolation in a power-of-two sine table (the lookup
 * oscili makes), summed into one output period. What the engine's figure
 * is compared with. */
#include "reference_loop.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#define PHASE_MASK 0xFFFFFFu

double reference_bank(int voices, int ksmps, double sr, double seconds, float *sink)
{
    enum { kLobits = 11, kLen = 1 << (24 - kLobits) };
    float *table = malloc(sizeof(float) * (kLen + 1));
    uint32_t *phase = calloc((size_t)voices, sizeof(uint32_t));
    uint32_t *inc = malloc(sizeof(uint32_t) * (size_t)voices);
    float *out = malloc(sizeof(float) * (size_t)ksmps);
    float *sig = malloc(sizeof(float) * (size_t)ksmps);
    if (!table || !phase || !inc || !out || !sig) {
        free(table), free(phase), free(inc), free(out), free(sig);
        return 0;
    }
    for (int i = 0; i <= kLen; i++)
        table[i] = (float)sin(6.283185307179586 * i / kLen);
    for (int v = 0; v < voices; v++)
        inc[v] = (uint32_t)((100.0 + 3.7 * v) * 16777216.0 / sr);
    const float lodiv = 1.0f / (float)(1 << kLobits);
    const float amp = 0.001f;
    long periods = (long)(seconds * sr / ksmps);
    double total = 0;
    for (long k = 0; k < periods; k++) {
        for (int n = 0; n < ksmps; n++)
            out[n] = 0;
        for (int v = 0; v < voices; v++) {
            uint32_t ph = phase[v], step = inc[v];
            for (int n = 0; n < ksmps; n++) {
                uint32_t i = ph >> kLobits;
                float f = (float)(int32_t)(ph & ((1u << kLobits) - 1)) * lodiv;
                float a = table[i];
                sig[n] = (a + (table[i + 1] - a) * f) * amp;
                ph = (ph + step) & PHASE_MASK;
            }
            phase[v] = ph;
            for (int n = 0; n < ksmps; n++)
                out[n] += sig[n];
        }
        total += out[0];
    }
    *sink = (float)total;
    free(table), free(phase), free(inc), free(out), free(sig);
    return (double)periods * ksmps * voices;
}
