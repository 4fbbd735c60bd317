// Constant-Q spectral data: the frame a "w" variable holds, the
// octave-downsampled signal it comes from, and the analysis that turns one
// into the other.
#pragma once

#include "opcodes/common/support.h"

#include <cstdint>

struct OctdownData;

struct SpectrumData {
    int32_t timeStamp;  // control period of the current frame; 0 before the first
    int32_t framePeriod;
    int32_t pointCount;
    int32_t freqsPerOctave;
    int32_t amplitudeType;  // 0 mag, 1 db, 2 mag sqrd, 3 root mag
    OctdownData *octdownSource;
    AuxChunk values;  // lowest octave first, lowest frequency first within one
};

struct OctaveBuffer {
    MYFLT *begin, *current, *end;
    MYFLT filterState[6];
    int32_t sampleCount;
};

struct OctdownData {
    int32_t pointCount;
    int32_t octaveCount;
    int32_t windowLength;
    MYFLT lowFreq, highFreq, lowOctave, sampleRate;
    OctaveBuffer octaveBuffers[8];
    AuxChunk samples;
};

constexpr int kMaxOctaves = 8;
constexpr int kMaxFreqsPerOctave = 120;

// Give the record's chunk n floats (a chunk of that size is kept as it is).
void SPECset(QUAREL *, SpectrumData *, int32_t n);
void DOWNset(QUAREL *, OctdownData *, int32_t n);

// Windowed sine and cosine tables of one octave, shared by every octave.
struct ConstantQTables {
    int32_t freqs;   // frequencies per octave the tables are built for
    int32_t ncoefs;  // octaves x frequencies
    MYFLT Q;
    MYFLT *sines, *cosines, *linear;
    int32_t winlen[kMaxFreqsPerOctave];
    int32_t offset[kMaxFreqsPerOctave];
    AuxChunk auxch;  // linearisation buffer, then sines, then cosines
};

// Window lengths for `freqs` frequencies from high / 2 up, at `rate` and Q;
// false when one would be a single sample.
bool constq_windows(ConstantQTables &t, double high, double rate, int32_t freqs, MYFLT Q);
// Fills the tables and lays out the octave buffers for `octaves` octaves
// below `high` (after constq_windows).
void constq_build(QUAREL *, ConstantQTables &t, OctdownData &od, double high, double rate,
                  int32_t octaves, bool hann);
// The harmonic sums of bins start .. stop - 1 into `fund` (each bin plus the
// bins pdist[k] above it, below n, weighted by pmult[k] under rolloff), and
// the bin of the largest sum, the first on a tie.
int32_t harmonic_peak(const MYFLT *bins, int32_t n, MYFLT *fund, int32_t start, int32_t stop,
                      const int32_t *pdist, const MYFLT *pmult, int32_t partials, bool rolloff);
// Rewinds every used octave buffer and clears its filters.
void octdown_reset(OctdownData &od);
// Feeds one sample to octave 0 and its decimated copies below.
void octdown_sample(OctdownData &od, MYFLT x);
// Clears the filters of every octave whose state is no longer finite; run
// once a period, after its samples.
void octdown_guard(OctdownData &od);

// One frame: for every octave from the lowest, every frequency, the
// windowed sums (a, b) passed to `store`, whose results fill `out`.
template <typename Store>
void constq_frame(const ConstantQTables &t, OctdownData &od, MYFLT *out, Store store)
{
    const int32_t len = od.windowLength;
    for (int32_t oct = od.octaveCount - 1; oct >= 0; oct--) {
        OctaveBuffer &ob = od.octaveBuffers[oct];
        const MYFLT *x = ob.current;
        if (ob.end - ob.current < len) {
            const int32_t head = static_cast<int32_t>(ob.end - ob.current);
            for (int32_t i = 0; i < head; i++)
                t.linear[i] = ob.current[i];
            for (int32_t i = head; i < len; i++)
                t.linear[i] = ob.begin[i - head];
            x = t.linear;
        }
        const MYFLT *s = t.sines, *c = t.cosines;
        for (int32_t f = 0; f < t.freqs; f++) {
            const MYFLT *w = x + t.offset[f];
            MYFLT a = 0, b = 0;
            for (int32_t j = 0; j < t.winlen[f]; j++) {
                a += w[j] * c[j];
                b += w[j] * s[j];
            }
            s += t.winlen[f];
            c += t.winlen[f];
            *out++ = store(a, b);
        }
    }
}
