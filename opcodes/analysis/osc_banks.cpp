// Oscillator and phasor banks. Phases of the table oscillators are 24-bit
// fixed point and survive from note to note unless the phase argument
// resets them; phasorbnk keeps doubles so slow ramps do not drift.
#include "opcodes/analysis/osc_banks.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <cmath>

namespace {

using quarel::init_error;
using quarel::perf_error;

// Table oscillator phases live in the low 24 bits of an int32, and masking after each addition
// wraps them. Shifting a masked phase right by a table's lobits then gives the index to read.
constexpr int32_t kPhaseMask = 0xffffff;
constexpr double kCycle = 16777216.0;

inline double random_phase(QUAREL *q)
{
    return (quarelRand31(&q->randSeed1) - 1) / 2147483645.0;
}

inline int32_t increment(double f, double scale)
{
    // A negative step works through the mask: -1 becomes 16777215, which lands one unit back once
    // the sum is masked. The negated comparison also sends NaN to 0, since converting it to an
    // integer is undefined.
    double v = f * scale;
    // beyond a cycle per sample the masked phase wraps the same way
    if (!(std::fabs(v) < 2147483647.0))
        return 0;
    // masked here so that phase + increment cannot overflow
    return static_cast<int32_t>(v) & kPhaseMask;
}

// Integer part as the bank uses it: one lower for negative values.
inline double int_part(double x)
{
    // Gives 2 for 2.5 and -1 for -0.3, but -3 for -2.0, so subtracting it from a negative whole
    // number leaves 1.0 rather than 0.0.
    return x >= 0.0 ? std::trunc(x) : std::trunc(x - 1.0);
}

inline int window_index(double x, int len)
{
    // NaN fails this test and reads the first point. The result can also be len itself, so a table
    // indexed this way needs a value stored one past its length.
    if (!(x > 0.0))
        return 0;
    return x < len ? static_cast<int>(x) : len;
}

}  // namespace

extern "C" {

int adsyntset(QUAREL *q, void *data)
{
    auto *p = static_cast<AdsyntState *>(data);
    // adsynt refuses to run while this flag is set. A failure on a later table leaves waveTable
    // and perhaps an older phase buffer in place, which would pass its other tests.
    p->initFailed = 0;
    if (!(p->waveTable = quarelFTFind(q, p->waveNumber))) {
        p->initFailed = 1;
        return init_error(q, "%s", Str("adsynt: wavetable not found!"));
    }
    const MYFLT c = *p->count;
    // NaN and anything below 1 give one partial. The cap is a float's exact 2^24, so the
    // conversion cannot overflow.
    int32_t count = c >= 1.0f ? static_cast<int32_t>(std::min(c, 16777216.0f)) : 1;
    p->partialCount = count;
    if (!(p->frequencyTable = quarelFTnp2Find(q, p->frequencyNumber))) {
        p->initFailed = 1;
        return init_error(q, "%s", Str("adsynt: freqtable not found!"));
    }
    // adsynt indexes both partial tables up to partialCount without checking, so their lengths
    // have to be proved here.
    if (p->frequencyTable->flen < count) {
        p->initFailed = 1;
        return init_error(q, "%s", Str("adsynt: partial count is greater than freqtable size!"));
    }
    if (!(p->amplitudeTable = quarelFTnp2Find(q, p->amplitudeNumber))) {
        p->initFailed = 1;
        return init_error(q, "%s", Str("adsynt: amptable not found!"));
    }
    if (p->amplitudeTable->flen < count) {
        p->initFailed = 1;
        return init_error(q, "%s", Str("adsynt: partial count is greater than amptable size!"));
    }
    const size_t need = static_cast<size_t>(count) * sizeof(int32_t);
    if (!p->phases.auxp || p->phases.size < need)
        quarelAuxAlloc(q, need, &p->phases);
    auto *ph = static_cast<int32_t *>(p->phases.auxp);
    const MYFLT start = *p->phase;
    // Above 1 each partial gets its own random phase, and 0 to 1 sets them all alike: 0.25 becomes
    // 4194304, while 1.0 is masked to 0. A negative start matches neither branch and leaves the
    // stored phases running.
    if (start > 1.0f) {
        for (int i = 0; i < count; i++)
            ph[i] = static_cast<int32_t>(static_cast<float>(random_phase(q)) * kCycle) & kPhaseMask;
    } else if (start >= 0.0f) {
        for (int i = 0; i < count; i++)
            ph[i] = static_cast<int32_t>(start * kCycle) & kPhaseMask;
    }
    return 0;
}

int adsynt(QUAREL *q, void *data)
{
    auto *p = static_cast<AdsyntState *>(data);
    if (p->initFailed || !p->phases.auxp || !p->waveTable)
        return perf_error(q, "%s", Str("adsynt: not initialised"));
    const MYFLT *wave = p->waveTable->data;
    const int lobits = p->waveTable->lobits;
    const MYFLT *freqs = p->frequencyTable->data, *amps = p->amplitudeTable->data;
    auto *ph = static_cast<int32_t *>(p->phases.auxp);
    MYFLT *out = p->out;
    const int n = q->ksmps;
    std::fill(out, out + n, 0.0f);
    const MYFLT amp = *p->amplitude, freq = *p->frequency;
    for (int c = 0; c < p->partialCount; c++) {
        const MYFLT a = amps[c] * amp;
        const MYFLT f = freqs[c] * freq;
        const int32_t inc = increment(f, q->sicvt);
        int32_t phase = ph[c];
        for (int i = 0; i < n; i++) {
            // No interpolation: with lobits 14, phase 4194304 reads point 256. Partials add up,
            // which is why the output is cleared first.
            out[i] += wave[phase >> lobits] * a;
            phase = (phase + inc) & kPhaseMask;
        }
        ph[c] = phase;
    }
    return 0;
}

int hsboscset(QUAREL *q, void *data)
{
    auto *p = static_cast<HsboscilState *>(data);
    p->waveTable = quarelFTnp2Find(q, p->waveNumber);
    if (p->waveTable) {
        // read through the 24-bit phase, which indexes only such tables
        const int32_t len = p->waveTable->flen;
        if (len <= 0 || len > (1 << 24) || (len & (len - 1))) {
            p->waveTable = nullptr;
            return init_error(q, Str("hsboscil: wave table of %d points is not a power of two long"),
                              static_cast<int>(quarelFTnp2Find(q, p->waveNumber)->flen));
        }
        // Finds how many low phase bits lie below one table step. For 1024 points the loop stops
        // at 14, giving a mask of 16383 and a fraction scale of 1/16384.
        int bits = 24;
        while ((1 << (24 - bits)) < len)
            bits--;
        p->lobits = bits;
        p->lomask = (1 << bits) - 1;
        p->lodiv = 1.0f / static_cast<MYFLT>(1 << bits);
        const MYFLT oct = *p->octaves;
        int n = !(oct >= 2.0f) ? 3 : oct > 10.0f ? 10 : static_cast<int>(oct);  // NaN as below 2
        p->octaveCount = n;
        // The remainder by 128 keeps the product below 2^31, so it fits an int32 before the mask
        // drops whole cycles. A negative start keeps the phases of the previous note.
        const MYFLT start = *p->phase;
        if (start >= 0.0f)
            for (int i = 0; i < n; i++)
                p->phases[i] = quarel::trunc_int(std::fmod(start, 128.0f) * kCycle) & kPhaseMask;
    }
    p->windowTable = quarelFTnp2Find(q, p->windowNumber);
    return 0;
}

int hsboscil(QUAREL *q, void *data)
{
    auto *p = static_cast<HsboscilState *>(data);
    if (!p->waveTable || !p->windowTable)
        return perf_error(q, "%s", Str("hsboscil: not initialised"));
    const int N = p->octaveCount;
    const int L = p->windowTable->flen;
    const MYFLT *window = p->windowTable->data;
    const MYFLT *wave = p->waveTable->data;
    const int lobits = p->lobits;
    const int32_t lomask = p->lomask;
    const MYFLT lodiv = p->lodiv;

    const double toneIn = *p->tone;
    const double tone = toneIn - int_part(toneIn);
    const double bright = *p->brightness - tone;
    // Places the N octaves around the brightness. With N 3, brightness 0 and tone 0.25, start is
    // -1.75, base -1 and offset 0.75, so the lowest copy sounds at 2^-0.75 times the base
    // frequency.
    const double start = bright - N * 0.5;
    const double base = int_part(int_part(start) + 1.5);
    double offset = base - start;
    double freq = std::exp2(tone + base) * *p->baseFrequency;
    const MYFLT m1 = window[window_index(1.0 / N * L, L)];
    const MYFLT a = window[window_index(offset / N * L, L)];
    // When base moves by an octave, every copy changes slot and the lowest slot's window value
    // jumps by about m1. A change beyond half of m1 is taken as that move, and the phases shift
    // one slot so that each octave continues its own waveform.
    int shift = 0;
    if (a - p->previousAmplitude > 0.5f * m1)
        shift = 1;
    else if (a - p->previousAmplitude < -0.5f * m1)
        shift = -1;
    p->previousAmplitude = a;

    // A copy is needed because the slots are rotated while p->phases is rewritten below. Adding
    // 100 * N keeps the remainder's operand positive when the shift is -1.
    int32_t phase[10];
    double sum = 0.0;
    for (int i = 0; i < N; i++) {
        phase[i] = p->phases[(i + shift + 100 * N) % N];
        sum += window[window_index(static_cast<double>(i) / N * L, L)];
    }
    // an all-zero window is silence, not a division by zero
    const double scale = sum != 0.0 ? *p->amplitude / sum : 0.0;
    MYFLT *out = p->out;
    const int n = q->ksmps;
    std::fill(out, out + n, 0.0f);
    for (int o = 0; o < N; o++) {
        MYFLT amp = static_cast<MYFLT>(window[window_index(offset / N * L, L)] * scale);
        // Copies above half the sample rate are muted but still advance, so their phase is right
        // when they become audible again.
        if (freq > q->sr * 0.5)
            amp = 0.0f;
        const int32_t inc = increment(freq, q->sicvt);
        int32_t ph = phase[o];
        for (int i = 0; i < n; i++) {
            const int k = ph >> lobits;
            const MYFLT frac = (ph & lomask) * lodiv;
            out[i] += (wave[k] + (wave[k + 1] - wave[k]) * frac) * amp;
            ph = (ph + inc) & kPhaseMask;
        }
        p->phases[o] = ph;
        offset += 1.0;
        freq *= 2.0;
    }
    return 0;
}

int phsbnkset(QUAREL *q, void *data)
{
    auto *p = static_cast<PhasorBankState *>(data);
    const MYFLT c = *p->count;
    // NaN and counts up to 1 give two phasors; 1.5 truncates to 1 and is raised to 2 below.
    int32_t count = c > 1.0f ? static_cast<int32_t>(std::min(c, 16777216.0f)) : 2;
    if (count < 2)
        count = 2;
    const size_t need = static_cast<size_t>(count) * sizeof(double);
    if (!p->phases.auxp || p->phases.size < need)
        quarelAuxAlloc(q, need, &p->phases);
    auto *ph = static_cast<double *>(p->phases.auxp);
    const MYFLT start = *p->phase;
    if (start > 1.0f) {
        for (int i = 0; i < count; i++)
            ph[i] = random_phase(q);
    } else if (start >= 0.0f) {
        for (int i = 0; i < count; i++)
            ph[i] = start;
    }
    return 0;
}

namespace {

// The phasor chosen by the index input, or null when out of range.
double *chosen(PhasorBankState *p)
{
    const MYFLT v = *p->index;
    const double held = static_cast<double>(p->phases.size / sizeof(double));
    // The cast truncates toward zero, so -0.5 selects phasor 0 and the lower limit is -1,
    // exclusive. NaN fails both comparisons and selects nothing.
    if (!(v > -1.0f) || !(v < held))
        return nullptr;
    return static_cast<double *>(p->phases.auxp) + static_cast<int>(v);
}

inline double wrapped(double ph)
{
    // Corrects by a single cycle, 1.25 to 0.25 and -0.25 to 0.75, so a step has to be shorter than
    // a cycle to land in range.
    if (ph >= 1.0)
        ph -= 1.0;
    else if (ph < 0.0)
        ph += 1.0;
    return ph;
}

}  // namespace

int kphsorbnk(QUAREL *q, void *data)
{
    auto *p = static_cast<PhasorBankState *>(data);
    if (!p->phases.auxp)
        return perf_error(q, "%s", Str("phasorbnk: not initialised"));
    double *ph = chosen(p);
    if (!ph) {
        *p->out = 0.0f;
        return 0;
    }
    *p->out = static_cast<MYFLT>(*ph);
    *ph = wrapped(*ph + *p->frequency * q->onedkr);
    return 0;
}

int phsorbnk(QUAREL *q, void *data)
{
    auto *p = static_cast<PhasorBankState *>(data);
    if (!p->phases.auxp)
        return perf_error(q, "%s", Str("phasorbnk: not initialised"));
    MYFLT *out = p->out;
    const int n = q->ksmps;
    double *slot = chosen(p);
    if (!slot) {
        std::fill(out, out + n, 0.0f);
        return 0;
    }
    const MYFLT *f = p->frequency;
    // Bit 0 of the mask tells whether the frequency is an audio signal. A step of 1 walks its
    // samples; 0 rereads the single control value. The index is read once per block, and the
    // phasors not chosen stand still.
    const int step = quarelGetInputArgAMask(p) & 1;
    double ph = *slot;
    for (int i = 0; i < n; i++) {
        out[i] = static_cast<MYFLT>(ph);
        ph = wrapped(ph + *f * q->onedsr);
        f += step;
    }
    *slot = ph;
    return 0;
}

}  // extern "C"
