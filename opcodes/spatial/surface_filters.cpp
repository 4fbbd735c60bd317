// Surface reflection filters: a one-pole absorption section and an
// allpass-based peaking equaliser, run on short impulse responses.
#include "opcodes/spatial/hrtfearly.h"

#include <cmath>

namespace quarel {

// Solves for the coefficient c of y = (1 + c) x - c y', which passes constant signals at gain 1
// and reaches f at half the rate. With high 0.5 and low 0, f is 0.5, t is 1/3, u is 5/3 and c is
// -1/3; the gain there is (1 + c) / (1 - c) = 0.5.
float absorption_pole(float high, float low, float rate)
{
    const float w = (1.0f / rate) * 6.2831855f;
    // Gain at half the rate; past 1/sqrt(2) the design has no real pole.
    float f = (1.0f - high) + low;
    if (f > 0.70710677f)
        f = 0.70710677f;
    const float g = f * f, l = g - 1.0f, h = -2.0f * g - 2.0f;
    const float r = (std::sqrt(h * h - 4.0f * l * l) - h) / (2.0f * l);
    float t = 2.0f - (-r * r - 1.0f) / (2.0f * r);
    // At the largest f, t is exactly -1 in theory; rounding could take it below and make acos
    // return NaN.
    if (t < -1.0f)
        t = -1.0f;
    const float phi = std::acos(t);
    // The w factors cancel, so u is 2 - t up to rounding. It is at least 1, which keeps the root
    // below real.
    const float u = 2.0f - std::cos((phi / w) * w);
    return std::sqrt(u * u - 1.0f) - u;
}

PeakingSection peaking_section(float centre, float width, float gain, float rate)
{
    const float w = (1.0f / rate) * 3.1415927f;
    PeakingSection s;
    // C places the centre and A the width of an allpass that inverts the signal at the centre, so
    // that mixing input and allpass output gives gain K there and 1 far away.
    s.C = std::cos(2.0f * centre * w);
    const float T = std::tan(width * w);
    s.A = (1.0f - T) / (T + 1.0f);
    s.K = gain;
    return s;
}

SurfaceDesign surface_design(const HrtfMaterial &m, float bandWidthRatio, float rate)
{
    static constexpr float kCentres[3] = {250.0f, 1000.0f, 4000.0f};
    SurfaceDesign d;
    d.c = absorption_pole(m.absorptionHigh, m.absorptionLow, rate);
    d.keep = 1.0f - m.absorptionLow;
    // Widths scale with the centres: a ratio of 2 makes the 1000 Hz band 500 Hz wide.
    for (int b = 0; b < 3; b++)
        d.band[b] = peaking_section(kCentres[b], kCentres[b] / bandWidthRatio, m.gain[b], rate);
    return d;
}

namespace {

// The recursions of `filter` and `band`, on both ears at once: two
// independent chains keep the processor busy.
void absorb_pair(float *a, float *b, int count, float c, float keep)
{
    float sa = 0.0f, sb = 0.0f;
    for (int n = 0; n < count; n++) {
        // The remembered output already includes keep, as in `filter`, so keep also acts inside
        // the feedback.
        sa = ((1.0f + c) * a[n] - c * sa) * keep;
        sb = ((1.0f + c) * b[n] - c * sb) * keep;
        a[n] = sa;
        b[n] = sb;
    }
}

void peak_pair(float *a, float *b, int count, const PeakingSection &s)
{
    const float A = s.A, C = s.C, K = s.K;
    float a0 = 0.0f, a1 = 0.0f, b0 = 0.0f, b1 = 0.0f;
    for (int n = 0; n < count; n++) {
        // The inputs are copied first because the results overwrite the same arrays.
        const float xa = a[n], xb = b[n];
        const float oa = xa + (A + 1.0f) * C * a0 - A * a1;
        const float ob = xb + (A + 1.0f) * C * b0 - A * b1;
        const float pa = A * oa - (A + 1.0f) * C * a0 + a1;
        const float pb = A * ob - (A + 1.0f) * C * b0 + b1;
        a[n] = ((xa + pa) + (xa - pa) * K) * 0.5f;
        b[n] = ((xb + pb) + (xb - pb) * K) * 0.5f;
        a1 = a0;
        a0 = oa;
        b1 = b0;
        b0 = ob;
    }
}

}  // namespace

void reflect_pair(float *left, float *right, int count, const SurfaceDesign &d, int times)
{
    // Every pass restarts from silent states and cuts the tail at count; zero passes leave the
    // responses untouched.
    for (int t = 0; t < times; t++) {
        absorb_pair(left, right, count, d.c, d.keep);
        for (const PeakingSection &s : d.band)
            peak_pair(left, right, count, s);
    }
}

}  // namespace quarel

// Works in place and carries the last output in *state, so consecutive blocks join without a
// break; a count of zero leaves it as it was.
extern "C" QL_API float filter(float *samples, float high, float low, float *state, int count,
                               float rate)
{
    const float c = quarel::absorption_pole(high, low, rate);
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
    const quarel::PeakingSection p = quarel::peaking_section(centre, width, gain, rate);
    const float A = p.A, C = p.C;
    float s0 = state[0], s1 = state[1];
    for (int n = 0; n < count; n++) {
        const float x = samples[n];
        const float o = x + (A + 1.0f) * C * s0 - A * s1;
        const float q = A * o - (A + 1.0f) * C * s0 + s1;  // second-order allpass
        samples[n] = ((x + q) + (x - q) * gain) * 0.5f;
        s1 = s0;
        s0 = o;
    }
    // Two floats, newest first; the next call must get them in this order.
    state[0] = s0;
    state[1] = s1;
    return count > 0 ? samples[0] : 0.0f;
}
