// Octave decimation and constant-Q windows of the spectral-data family.
#include "opcodes/analysis/spectral_data.h"

#include "engine/core/engine.h"
#include "opcodes/common/state_guard.h"

#include <cmath>

// Splits a signal into octave buffers of halving sample rate and builds the windowed tables that
// analyse them. constq_windows has to succeed first, because constq_build sizes tables and buffers
// from its window lengths. constq_build leaves the write positions unset, so octdown_reset must
// run before octdown_sample feeds the buffers. harmonic_peak works later, on a finished frame of
// bins.
void SPECset(QUAREL *q, SpectrumData *w, int32_t n)
{
    const size_t bytes = static_cast<size_t>(n) * sizeof(MYFLT);
    // A kept chunk still holds its old values; a caller that needs zeros clears it, as keeper_set
    // does.
    if (w->values.auxp == nullptr || w->values.size != bytes)
        quarelAuxAlloc(q, bytes, &w->values);
    w->pointCount = n;
}

void DOWNset(QUAREL *q, OctdownData *od, int32_t n)
{
    const size_t bytes = static_cast<size_t>(n) * sizeof(MYFLT);
    if (od->samples.auxp == nullptr || od->samples.size != bytes)
        quarelAuxAlloc(q, bytes, &od->samples);
    od->pointCount = n;
}

bool constq_windows(ConstantQTables &t, double high, double rate, int32_t freqs, MYFLT Q)
{
    const double base = high / 2;
    const double ratio = std::pow(2.0, 1.0 / freqs);
    const double qfactor = rate * Q;
    double f = base;
    for (int32_t i = 0; i < freqs; i++, f *= ratio) {
        // Window length falls as frequency rises: with high 8000, rate 48000 and Q 15, the first
        // is 48000 x 15 / 4000 = 180.
        const double len = qfactor / f;
        // A single-sample window has no length to normalise by.
        if (!(len >= 2) || len > 1 << 24)
            return false;
        // The odd length gives the window a centre sample, so 180 becomes 181.
        t.winlen[i] = static_cast<int32_t>(len) | 1;
    }
    // The first window is the longest, so no offset is negative. Odd lengths differ by an even
    // number, so the centres coincide: 181 and 169 give offset 6.
    for (int32_t i = 0; i < freqs; i++)
        t.offset[i] = (t.winlen[0] - t.winlen[i]) / 2;
    return true;
}

void constq_build(QUAREL *q, ConstantQTables &t, OctdownData &od, double high, double rate,
                  int32_t octaves, bool hann)
{
    // constq_windows does not store the count, so the caller must have set t.freqs to the same
    // number.
    const int32_t freqs = t.freqs;
    int64_t total = 0;
    for (int32_t i = 0; i < freqs; i++)
        total += t.winlen[i];
    const int32_t l0 = t.winlen[0];
    quarelAuxAlloc(q, static_cast<size_t>(l0 + 2 * total) * sizeof(MYFLT), &t.auxch);
    t.linear = static_cast<MYFLT *>(t.auxch.auxp);
    t.sines = t.linear + l0;
    t.cosines = t.sines + total;

    const double ratio = std::pow(2.0, 1.0 / freqs);
    // Phase advance per sample of the lowest frequency in the top octave. Each lower octave runs
    // at half the rate, where the same advance means half the frequency, so one set of tables
    // serves them all.
    double step = (high / 2) * 2 * M_PI / rate;
    MYFLT *s = t.sines, *c = t.cosines;
    for (int32_t i = 0; i < freqs; i++, step *= ratio) {
        const int32_t len = t.winlen[i], h = len >> 1;
        for (int32_t j = -h; j <= h; j++) {
            // Reaches zero at j = -h and h, the window's ends.
            const double cj = std::cos(j * M_PI / (len - 1));
            double w = cj * cj;
            if (!hann)
                w = 0.92 * w + 0.08;
            // Offsets the larger sums that longer windows would give.
            w /= len - 1;
            const double theta = j * step;
            *s++ = static_cast<MYFLT>(std::sin(theta) * w);
            *c++ = static_cast<MYFLT>(std::cos(theta) * w);
        }
    }

    od.highFreq = static_cast<MYFLT>(high);
    od.lowFreq = static_cast<MYFLT>(high / std::pow(2.0, octaves));
    od.windowLength = l0;
    od.octaveCount = octaves;
    const int32_t h0 = l0 >> 1;
    int64_t points = 0;
    // Sizes line up the window centres in time. With l0 181 and three octaves the buffers hold
    // 451, 271 and 181 samples; the newest sample then lies 360, 180 and 90 samples after the
    // centre, the same duration at each rate.
    for (int32_t k = 0; k < octaves; k++)
        points += (l0 - h0) + static_cast<int64_t>(h0) * (1 << (octaves - 1 - k));
    DOWNset(q, &od, static_cast<int32_t>(points));
    MYFLT *at = static_cast<MYFLT *>(od.samples.auxp);
    for (int32_t k = octaves - 1; k >= 0; k--) {
        OctaveBuffer &ob = od.octaveBuffers[k];
        ob.begin = at;
        at += (l0 - h0) + h0 * (1 << (octaves - 1 - k));
        ob.end = at;
    }
}

void octdown_reset(OctdownData &od)
{
    // The stored samples are left as they are.
    for (int32_t k = 0; k < od.octaveCount; k++) {
        OctaveBuffer &ob = od.octaveBuffers[k];
        ob.current = ob.begin;
        for (MYFLT &v : ob.filterState)
            v = 0;
        ob.sampleCount = 0;
    }
}

namespace {

// The three low-pass sections before each decimation: a1, a2, b0, b1, b2.
constexpr MYFLT kSections[3][5] = {
    {-0.2674054f, 0.7491305f, 0.7160484f, 0.0496285f, 0.7160484f},
    {0.0505247f, 0.3514850f, 0.5257536f, 0.3505025f, 0.5257536f},
    {0.3661840f, 0.0837990f, 0.3867783f, 0.6764264f, 0.3867783f}};

}  // namespace

void octdown_sample(OctdownData &od, MYFLT x)
{
    const int32_t last = od.octaveCount - 1;
    for (int32_t k = 0;; k++) {
        OctaveBuffer &ob = od.octaveBuffers[k];
        *ob.current++ = x;
        // After the wrap, current points at the oldest sample, where constq_frame starts reading.
        if (ob.current == ob.end)
            ob.current = ob.begin;
        if (k == last)
            return;
        MYFLT *st = ob.filterState;
        for (const auto &c : kSections) {
            // st[1] and st[0] hold this section's v from one and two samples ago.
            const MYFLT v = x - c[0] * st[1] - c[1] * st[0];
            const MYFLT y = c[2] * v + c[3] * st[1] + c[4] * st[0];
            st[0] = st[1];
            st[1] = v;
            x = y;
            st += 2;
        }
        // The filter runs on every sample, but each second result goes down: eight inputs give
        // octave 1 four samples and octave 2 two.
        if (++ob.sampleCount & 1)
            return;
    }
}

void octdown_guard(OctdownData &od)
{
    for (int32_t k = 0; k < od.octaveCount; k++)
        quarel::clear_unsound(od.octaveBuffers[k].filterState, 6);
}

int32_t harmonic_peak(const MYFLT *bins, int32_t n, MYFLT *fund, int32_t start, int32_t stop,
                      const int32_t *pdist, const MYFLT *pmult, int32_t partials, bool rolloff)
{
    for (int32_t j = start; j < stop; j++) {
        MYFLT sum = bins[j];
        for (int32_t k = 1; k < partials; k++) {
            const int32_t at = j + pdist[k];
            // Stopping here relies on pdist rising with k. With n 60 and a distance of 12, bin 50
            // would need bin 62, so its sum ends there.
            if (at >= n)
                break;
            sum += rolloff ? bins[at] * pmult[k] : bins[at];
        }
        fund[j] = sum;
    }
    // An empty range returns start with fund unwritten.
    int32_t peak = start;
    for (int32_t j = start + 1; j < stop; j++)
        if (fund[j] > fund[peak])
            peak = j;
    return peak;
}
