// Surface reflection filters: a one-pole absorption section and an
// allpass-based peaking equaliser, run on short impulse responses.
#include "opcodes/spatial/hrtfearly.h"

#include <cmath>

extern "C" QL_API float filter(float *samples, float high, float low, float *state, int count,
                        float rate)
{
    const float w = (1.0f / rate) * 6.2831855f;
    // Gain at half the rate; past 1/sqrt(2) the design has no real pole.
    float f = (1.0f - high) + low;
    if (f > 0.70710677f)
        f = 0.70710677f;
    const float g = f * f, l = g - 1.0f, h = -2.0f * g - 2.0f;
    const float r = (std::sqrt(h * h - 4.0f * l * l) - h) / (2.0f * l);
    float t = 2.0f - (-r * r - 1.0f) / (2.0f * r);
    if (t < -1.0f)
        t = -1.0f;
    const float phi = std::acos(t);
    const float u = 2.0f - std::cos((phi / w) * w);
    const float c = std::sqrt(u * u - 1.0f) - u;
    float s = *state;
    for (int n = 0; n < count; n++) {
        const float y = ((1.0f + c) * samples[n] - c * s) * (1.0f - low);
        samples[n] = y;
        s = y;
    }
    *state = s;
    return count > 0 ? samples[0] : 0.0f;
}

extern "C" QL_API float band(float *samples, float centre, float width, float gain, float *state,
                      int count, float rate)
{
    const float w = (1.0f / rate) * 3.1415927f;
    const float C = std::cos(2.0f * centre * w);
    const float T = std::tan(width * w);
    const float A = (1.0f - T) / (T + 1.0f);
    float s0 = state[0], s1 = state[1];
    for (int n = 0; n < count; n++) {
        const float x = samples[n];
        const float o = x + (A + 1.0f) * C * s0 - A * s1;
        const float p = A * o - (A + 1.0f) * C * s0 + s1;  // second-order allpass
        samples[n] = ((x + p) + (x - p) * gain) * 0.5f;
        s1 = s0;
        s0 = o;
    }
    state[0] = s0;
    state[1] = s1;
    return count > 0 ? samples[0] : 0.0f;
}
