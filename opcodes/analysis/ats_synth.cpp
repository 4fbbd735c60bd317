// ATS resynthesis: a table oscillator bank on chosen partials (ATSadd),
// band-limited noise in chosen critical bands (ATSaddnz) and cosine
// partials with band noise (ATSsinnoi). Selections are checked against the
// file at init, so the performance routines read only inside its frames.
#include "opcodes/analysis/ats_synth.h"
#include "opcodes/analysis/ats_readers.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

using quarel::AtsNoiseGenerator;
using quarel::AtsPartial;
using quarel::init_error;
using quarel::perf_error;

// The frame layout, the two tables below and the 25-entry arrays in the opcode states must all
// agree with this count.
constexpr int kBands = 25;
constexpr double kTwoPi = 6.283185307179586;
// The float 0.04f widened to double is slightly below 0.04, so ATSaddnz divides by a marginally
// different share than the plain 0.04 used in atssinnoi.
constexpr double kBandScale = static_cast<double>(0.04f);  // the normaliser's band share
// Table phases live in 24 bits and wrap at 16777216.
constexpr int32_t kPhaseMask = 0xffffff;

// Carrier frequencies in Hz, one per band. With the width of the same index they give the band:
// 150 with a width of 100 spans 100 to 200 Hz.
constexpr double kBandCentres[kBands] = {50,   150,  250,  350,  455,  570,  700,  845,   1000,
                                         1175, 1375, 1600, 1860, 2160, 2510, 2925, 3425,  4050,
                                         4850, 5850, 7050, 8600, 10750, 13750, 17750};
// Widths in Hz, used as the rate at which a band's noise draws new random values: the wider the
// band, the faster the noise moves.
constexpr double kBandwidths[kBands] = {100, 100, 100, 100, 110, 120, 140, 150,  160,  190,  210,  240, 280,
                                        320, 380, 450, 550, 700, 900, 1100, 1300, 1800, 2500, 3500, 4500};

// Whole part of an argument, or false when it is no number an int holds.
bool whole(MYFLT v, int32_t *out)
{
    // Written as a negated test so that NaN, which fails both comparisons, is refused too. As a
    // float 2147483647 rounds up to 2147483648, and the strict comparison keeps that value out of
    // the cast. The cast then truncates towards zero: 2.9 gives 2 and -0.5 gives 0.
    if (!(v > -2147483648.0f && v < 2147483647.0f))
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Amplitude of a band from its energy over the normaliser's share: silent
// when a zero normaliser (or a damaged energy) leaves no finite power.
double root_or_zero(double x)
{
    // 0/0 gives NaN, which fails the first comparison; a positive energy over zero gives infinity,
    // which fails the second. Negative quotients end as zero as well.
    return x > 0.0 && std::isfinite(x) ? std::sqrt(x) : 0.0;
}

// Band energies from value `first` of the frame at `pos`; the position is
// printed every period as a trace of the fetch.
void fetch_bands(QUAREL *q, int32_t count, int32_t first, const unsigned char *frames, int32_t length, int32_t lastFrame,
                 int32_t swapped, double *out, float pos)
{
    quarel::print_stdout(q, "FetchADDNZbands: position %f\n", static_cast<double>(pos));
    for (int32_t k = 0; k < count; k++)
        out[k] = quarel::ats_frame_value(frames, length, lastFrame, pos, first + k, swapped);
}

const quarel::AtsWarnings kAddWarnings = {
    "ATSADD: only positive time pointer values are allowed, setting to zero\n",
    "ATSADD: time pointer out of range, truncating to last frame\n"};
const quarel::AtsWarnings kAddNzWarnings = {
    "ATSADDNZ: only positive time pointer values are allowed, setting to zero\n",
    "ATSADDNZ: time pointer out of range, truncating to last frame\n"};
const quarel::AtsWarnings kSinNoiWarnings = {
    "ATSSINNOI: only positive time pointer values are allowed, setting to zero\n",
    "ATSSINNOI: time pointer out of range, truncating to last frame\n"};

}  // namespace

namespace quarel {

// Prepares a generator to glide between two random values. Each setup takes two draws from the
// engine's shared seed, so the number and order of setups affect what every later user of that
// seed gets.
void ats_noise_setup(QUAREL *q, double frequency, AtsNoiseGenerator *g)
{
    // Samples between two random values: at a rate of 44100 a width of 140 gives 315, and 4500
    // gives 9.8, rounded to 10.
    const double period = std::nearbyint(static_cast<double>(q->sr) / frequency);
    // at rates below a band's width the noise moves every sample
    g->period = period >= 1.0 && period < 2147483647.0 ? static_cast<int32_t>(period) : 1;
    g->counter = 0;
    g->previous = quarelRand31(&q->randSeed1);
    g->next = quarelRand31(&q->randSeed1);
}

// Returns one sample on the straight line from `previous` to `next`, then advances. With a period
// of 441, counter 0 gives `previous` itself and counter 147 a third of the way to `next`.
float ats_noise_step(QUAREL *q, AtsNoiseGenerator *g)
{
    // Tested before the value is computed, so the old `next` sounds at counter 0 as the new
    // `previous` and the line has no jump. With a period of 1 this branch runs on each call after
    // the first.
    if (g->counter >= g->period) {
        g->previous = g->next;
        g->next = quarelRand31(&q->randSeed1);
        g->counter = 0;
    }
    // The subtraction stays within 32 bits as long as both draws are non-negative.
    const int32_t difference = g->next - g->previous;
    const float v = static_cast<float>(static_cast<double>(difference) / g->period * g->counter + g->previous);
    g->counter++;
    // Maps the draw onto the audio range, falling as it rises: 0 gives 1, 2^30 gives 0, and values
    // near 2^31 approach -1.
    return static_cast<float>(1.0 - v * (1.0 / 1073741824.0));
}

// Reads amplitude and frequency as neighbouring values of each partial's record; a third value,
// where the file has one, is stepped over by `distance`. Indices are not checked here: `first`,
// `distance` and `count` must come from ats_partials_in_range.
void ats_fetch_partials(const unsigned char *frames, int32_t length, int32_t lastFrame, int32_t swapped,
                        float pos, int32_t first, int32_t distance, int32_t count, AtsPartial *out)
{
    for (int32_t k = 0; k < count; k++) {
        const int32_t at = first + k * distance;
        out[k].amplitude = ats_frame_value(frames, length, lastFrame, pos, at, swapped);
        out[k].frequency = ats_frame_value(frames, length, lastFrame, pos, at + 1, swapped);
    }
}

// Turns a selection counted in partials into value indices within a frame; the outputs are written
// only on success. The offset counts from zero, and value 0 of the frame precedes the first
// partial. With records of 3 values, offset 1 and step 2 give first = 1 + 1 * 3 = 4 and distance =
// 6.
bool ats_partials_in_range(int32_t partials, MYFLT count, MYFLT offset, MYFLT step, int32_t *n,
                           int32_t *first, int32_t *distance, int32_t record)
{
    int32_t c, o, s;
    if (!whole(count, &c) || !whole(offset, &o) || !whole(step, &s) || c < 0 || o < 0 || s < 0)
        return false;
    // Uses the untruncated offset and step and counts one step past the last partial used. For 10
    // partials, count 3, offset 1 and step 3 reach 10, which is below 11 and passes, while the
    // last partial used is 7.
    const double reach = static_cast<double>(offset) + static_cast<double>(c) * static_cast<double>(step);
    if (!(reach < static_cast<double>(partials) + 1.0))
        return false;
    // a step below 1 passes the test above at any offset: the last partial
    // used must still be one of the file's
    if (c > 0 && static_cast<int64_t>(o) + static_cast<int64_t>(c - 1) * s >= partials)
        return false;
    // the bank's memory (48 bytes a partial at most) stays countable
    if (c > (INT32_MAX / 48))
        return false;
    *n = c;
    *first = 1 + o * record;
    *distance = s * record;
    return true;
}

// Plays each partial by reading the wave table with linear interpolation. The upper bits of the
// 24-bit phase choose the table point and the low `lobits` bits the fraction towards the next. The
// caller must clear `out` first, since samples are added; `phases` and `previous` carry the state
// into the next period.
void ats_oscillator_bank(QUAREL *q, MYFLT *out, const FunctionTable *wave, const AtsPartial *partials,
                         double *phases, float *previous, int32_t n, MYFLT frequencyFactor)
{
    const int ksmps = q->ksmps;
    const MYFLT *table = wave->data;
    const int32_t lobits = wave->lobits;
    const uint32_t lomask = static_cast<uint32_t>(wave->lomask);
    const float lodiv = wave->lodiv;
    for (int32_t k = 0; k < n; k++) {
        const float target = static_cast<float>(q->zeroDbfs * static_cast<float>(partials[k].amplitude));
        const double stored = phases[k];
        // Casting a double outside the unsigned range is undefined, so a stored phase outside 24
        // bits, or NaN, restarts at zero.
        uint32_t phase = stored >= 0.0 && stored < 16777216.0 ? static_cast<uint32_t>(stored) : 0;
        // only the low 24 bits of the increment move the phase
        const double step = std::trunc(partials[k].frequency * q->sicvt * frequencyFactor);
        // fmod keeps the sign, and the unsigned conversion wraps, so a negative frequency runs the
        // table backwards: -1 becomes 0xffffffff, which under the mask moves the phase back by
        // one. A step that is not finite holds the phase still.
        const uint32_t increment =
            std::isfinite(step) ? static_cast<uint32_t>(static_cast<int64_t>(std::fmod(step, 16777216.0))) : 0;
        float gain = previous[k];
        // The first sample still has the old gain and the target is met at the start of the next
        // period: from 0 to 1 over 10 samples the gains are 0, 0.1, up to 0.9.
        const float gainStep = (target - gain) / static_cast<float>(ksmps);
        for (int i = 0; i < ksmps; i++) {
            const uint32_t index = phase >> lobits;
            const float fraction = static_cast<float>(phase & lomask) * lodiv;
            // At the last table point this reads one entry further, so the table must carry its
            // guard point.
            out[i] += (table[index] + (table[index + 1] - table[index]) * fraction) * gain;
            phase = (phase + increment) & kPhaseMask;
            gain += gainStep;
        }
        phases[k] = static_cast<double>(phase);
        // Stores the target, not the summed gain, so rounding errors of the ramp do not build up
        // over periods.
        previous[k] = target;
    }
}

}  // namespace quarel

extern "C" {

// Finds the tables, opens the file, checks the selection and sizes the memory, in that order.
// `loaded` is cleared first and set again only by ats_bank_setup at the end, so after a failed
// init atsadd reports an error instead of running on half-set state.
int atsaddset(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsAddState *>(data);
    p->loaded = nullptr;
    p->gate = nullptr;
    if (!(p->wave = quarelFTFind(q, p->waveNumber)))
        return init_error(q, "%s", Str("ATSADD: Function table number for synthesis waveform not valid"));
    // A gate number of zero or below means no gate: the pointer stays null and atsadd leaves the
    // amplitudes as read.
    if (*p->gateNumber > 0.0f && !(p->gate = quarelFTFind(q, p->gateNumber)))
        return init_error(q, "%s", Str("ATSADD: Gate Function table number not valid"));
    LoadedFile *mf = nullptr;
    quarel::AtsLayout l{};
    if (!quarel::ats_open(q, p, p->file, &mf, &l))
        return -1;
    // Types 1 and 3 hold two values per partial, types 2 and 4 three.
    const int32_t record = (l.type == 1 || l.type == 3) ? 2 : 3;
    int32_t n = 0;
    if (!quarel::ats_partials_in_range(l.partials, *p->count, *p->offset, *p->step, &n, &p->firstPartial,
                                       &p->partialDistance, record))
        return init_error(q, Str("ATSADD: Partial(s) out of range, max partial allowed is %i"), l.partials);
    // phases and ramps carry over from the instance's last note
    const size_t size = static_cast<size_t>(n) * quarel::kAtsBankBytes;
    // `p->oscillators` still holds the last note's count here, because ats_bank_setup overwrites
    // it later. The block is divided by that count, so under a new one old records could be read
    // as phases or gains, hence the clearing.
    if (size > 0 && (!p->memory.auxp || p->memory.size < size))
        quarelAuxAlloc(q, size, &p->memory);
    else if (size > 0 && n != p->oscillators)  // another layout: nothing to carry over
        std::memset(p->memory.auxp, 0, size);
    // Full scale for the gate lookup in atsadd, taken from the file's header.
    p->amplitudeMax = quarel::ats_value(mf->begin + 48, l.swapped);
    quarel::ats_bank_setup(p, l, mf, n);
    return 0;
}

// Each period fetches the partials at the time pointer, passes their amplitudes through the
// optional gate table and hands them to the oscillator bank.
int atsadd(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsAddState *>(data);
    if (!p->loaded || !p->wave)
        return perf_error(q, "%s", Str("ATSADD: not initialised"));
    const int32_t last = static_cast<int32_t>(p->lastFrame);
    const float pos =
        quarel::ats_position(q, *p->timePointer, p->framesPerSecond, last, p->warningArmed, kAddWarnings);
    const int32_t n = p->oscillators;
    AtsPartial *partials = p->partials;
    quarel::ats_fetch_partials(p->frames, p->frameLength, last, p->swapped, pos, p->firstPartial,
                               p->partialDistance, n, partials);
    // The bank adds to the output, so last period's samples must go first.
    std::memset(p->out, 0, sizeof(MYFLT) * static_cast<size_t>(q->ksmps));
    if (p->gate) {
        const MYFLT *gate = p->gate->data;
        const int32_t length = p->gate->flen;
        for (int32_t k = 0; k < n; k++) {
            // amplitudes above the file's maximum read the guard point
            const double x = partials[k].amplitude / p->amplitudeMax * length;
            // The amplitude relative to the maximum picks the gate entry: 0.4 of 0.8 with a length
            // of 1024 reads entry 512. The comparisons come before the cast, so an infinite
            // quotient lands on the guard point and NaN on entry 0.
            const int32_t index = x >= static_cast<double>(length) ? length : (x > 0.0 ? static_cast<int32_t>(x) : 0);
            partials[k].amplitude *= gate[index];
        }
    }
    quarel::ats_oscillator_bank(q, p->out, p->wave, partials, p->phases, p->previous, n, *p->frequencyFactor);
    return 0;
}

// Accepts only files with noise, records which bands to play and readies all 25 bands, selected or
// not. `loaded` is set last, which is what lets atsaddnz run.
int atsaddnzset(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsAddNzState *>(data);
    p->loaded = nullptr;
    LoadedFile *mf = nullptr;
    quarel::AtsLayout l{};
    if (!quarel::ats_open(q, p, p->file, &mf, &l))
        return -1;
    if (l.type != 3 && l.type != 4)
        return init_error(q, "%s", Str("ATSADDNZ: This file type contains no noise"));
    int32_t count, offset, step;
    // Offset 3, count 4 and step 5 reach 23 and pass, playing bands 3, 8, 13 and 18. The test
    // below is negated so that a NaN is refused.
    const double reach = static_cast<double>(*p->offset) + static_cast<double>(*p->count) * *p->step;
    if (!whole(*p->count, &count) || !whole(*p->offset, &offset) || !whole(*p->step, &step) || count < 0 ||
        offset < 0 || !(reach <= 25.0))
        return init_error(q, "%s", Str("ATSADDNZ: Band(s) out of range, max band allowed is 25"));
    p->bandCount = count;
    p->bandOffset = offset;
    p->bandStep = step;
    p->frames = l.frames;
    p->lastFrame = l.lastFrame;
    p->framesPerSecond = l.framesPerSecond;
    p->noiseNorm = static_cast<float>(quarel::ats_value(mf->begin + 24, l.swapped));
    const int32_t record = l.type == 3 ? 2 : 3;
    // The bands follow value 0 and the partials' records. With 10 partials of 3 values they start
    // at value 31 and the frame holds 56 values.
    p->firstBand = l.partials * record + 1;
    p->frameLength = l.partials * record + 26;
    for (int b = 0; b < kBands; b++) {
        p->bandwidths[b] = kBandwidths[b];
        // Radians per sample at the band's centre.
        p->carrierIncrements[b] = kTwoPi * q->onedsr * kBandCentres[b];
        p->carrierPhases[b] = 0.0;
        quarel::ats_noise_setup(q, p->bandwidths[b], &p->noise[b]);
    }
    p->swapped = l.swapped;
    p->warningArmed = 1;
    p->loaded = mf;
    return 0;
}

// Builds each selected band by multiplying slowly moving noise with a cosine at the band's centre,
// which shifts the noise up to that frequency. Unselected bands advance neither their generator
// nor their carrier.
int atsaddnz(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsAddNzState *>(data);
    if (!p->loaded)
        return perf_error(q, "%s", Str("ATSADDNZ: not initialised"));
    const int32_t last = static_cast<int32_t>(p->lastFrame);
    const float pos =
        quarel::ats_position(q, *p->timePointer, p->framesPerSecond, last, p->warningArmed, kAddNzWarnings);
    fetch_bands(q, kBands, p->firstBand, p->frames, p->frameLength, last, p->swapped, p->energies, pos);
    const int ksmps = q->ksmps;
    MYFLT *out = p->out;
    std::memset(out, 0, sizeof(MYFLT) * static_cast<size_t>(ksmps));
    int32_t next = p->bandOffset, used = 0;
    for (int b = 0; b < kBands; b++) {
        // Bands are visited upwards while `next` names the one awaited. With a step of zero or
        // less `next` does not get ahead of the loop, so only the first band sounds.
        if (b != next || used >= p->bandCount)
            continue;
        // Energy 4 with a normaliser of 100 gives about 4 / (100 * 0.04) = 1, an amplitude of full
        // scale.
        const float quotient = static_cast<float>(p->energies[b] / (p->noiseNorm * kBandScale));
        const float amplitude = static_cast<float>(root_or_zero(quotient) * q->zeroDbfs);
        double phase = p->carrierPhases[b];
        const double increment = p->carrierIncrements[b];
        for (int i = 0; i < ksmps; i++) {
            const float carrier = std::cos(static_cast<float>(phase)) * amplitude;
            out[i] += quarel::ats_noise_step(q, &p->noise[b]) * carrier;
            phase += increment;
        }
        p->carrierPhases[b] = phase;
        used++;
        next += p->bandStep;
    }
    return 0;
}

// Sets up the selected partials and pairs them with noise bands by position: the k-th selected
// partial goes with band k, whatever its frequency or the offset.
int atssinnoiset(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsSinNoiState *>(data);
    p->loaded = nullptr;
    LoadedFile *mf = nullptr;
    quarel::AtsLayout l{};
    if (!quarel::ats_open(q, p, p->file, &mf, &l))
        return -1;
    p->header = mf->begin;
    const int32_t record = (l.type == 1 || l.type == 3) ? 2 : 3;
    int32_t n = 0;
    if (!quarel::ats_partials_in_range(l.partials, *p->count, *p->offset, *p->step, &n, &p->firstPartial,
                                       &p->partialDistance, record))
        return init_error(q, Str("ATSSINNOI: Partial(s) out of range, max partial allowed is %i"), l.partials);
    // every note starts from zero phases
    const size_t size = static_cast<size_t>(n) * 48;
    if (size > 0)
        quarelAuxAlloc(q, size, &p->memory);
    // One block split into records, generators, phases and energies of 16, 16, 8 and 8 bytes per
    // partial. For 10 partials they start at 0, 160, 320 and 400 of 480 bytes. A change to either
    // struct's size must be matched in these factors.
    auto *base = static_cast<unsigned char *>(p->memory.auxp);
    const size_t un = static_cast<size_t>(n);
    p->partials = reinterpret_cast<AtsPartial *>(base);
    p->noise = base ? reinterpret_cast<AtsNoiseGenerator *>(base + un * 16) : nullptr;
    p->phases = base ? reinterpret_cast<double *>(base + un * 32) : nullptr;
    p->energies = base ? reinterpret_cast<double *>(base + un * 40) : nullptr;
    p->oscillators = n;
    p->lastFrame = l.lastFrame;
    p->framesPerSecond = l.framesPerSecond;
    p->partialCount = l.partials;
    p->frames = l.frames;
    p->frameLength = l.frameLength;
    // -1 cannot be a value index, so atssinnoi uses the sign to choose between its two loops.
    p->firstBand = l.type >= 3 ? l.partials * record + 1 : -1;
    p->swapped = l.swapped;
    p->warningArmed = 1;
    for (int b = 0; b < kBands; b++) {
        p->carrierIncrements[b] = kTwoPi * q->onedsr * kBandCentres[b];
        p->carrierPhases[b] = 0.0;
    }
    // The memory holds one generator per partial and the tables 25 bands, so the smaller count
    // bounds both: 8 partials get 8 bands, 40 get 25.
    const int32_t noisy = n < kBands ? n : kBands;
    for (int32_t k = 0; k < noisy; k++)
        quarel::ats_noise_setup(q, kBandwidths[k], &p->noise[k]);
    p->loaded = mf;
    return 0;
}

// Sums a cosine for each partial and, where the file has noise, the band noise paired with it. The
// frequency factor moves the cosines only; the noise carriers stay at their band centres.
int atssinnoi(QUAREL *q, void *data)
{
    auto *p = static_cast<AtsSinNoiState *>(data);
    if (!p->loaded)
        return perf_error(q, "%s", Str("ATSSINNOI: not initialised"));
    const int32_t last = static_cast<int32_t>(p->lastFrame);
    const float pos =
        quarel::ats_position(q, *p->timePointer, p->framesPerSecond, last, p->warningArmed, kSinNoiWarnings);
    const int32_t n = p->oscillators;
    quarel::ats_fetch_partials(p->frames, p->frameLength, last, p->swapped, pos, p->firstPartial,
                               p->partialDistance, n, p->partials);
    // `energies` has room for one value per partial, so no more bands than that may be fetched.
    const int32_t noisy = n < kBands ? n : kBands;
    if (p->firstBand >= 0)
        fetch_bands(q, noisy, p->firstBand, p->frames, p->frameLength, last, p->swapped, p->energies, pos);
    else  // a file without noise: nothing to read, the trace stays
        quarel::print_stdout(q, "FetchADDNZbands: position %f\n", static_cast<double>(pos));
    const int ksmps = q->ksmps;
    MYFLT *out = p->out;
    std::memset(out, 0, sizeof(MYFLT) * static_cast<size_t>(ksmps));
    const float zeroDbfs = q->zeroDbfs;
    const double sineLevel = *p->sineLevel, noiseLevel = *p->noiseLevel;
    const double norm = quarel::ats_value(p->header + 24, p->swapped);
    for (int32_t k = 0; k < n; k++) {
        const double amplitude = p->partials[k].amplitude;
        const float f = static_cast<float>(static_cast<float>(p->partials[k].frequency) * *p->frequencyFactor);
        // Radians per sample, as std::cos is used here instead of a wave table.
        const double increment = f * kTwoPi * q->onedsr;
        double phase = p->phases[k];
        if (p->firstBand >= 0) {
            // Energy 16 with a normaliser of 100 gives 16 / 4 = 4 and so an amplitude of 2.
            // Partials from the 26th on have no band and sound as plain cosines.
            const double nz = k < kBands ? root_or_zero(p->energies[k] / (norm * 0.04)) : 0.0;
            for (int i = 0; i < ksmps; i++) {
                const double s = std::cos(phase);
                phase += increment;
                double noise = 0.0;
                // Keeps `noise` and the carrier arrays within their 25 entries.
                if (k < kBands) {
                    noise = quarel::ats_noise_step(q, &p->noise[k]) *
                            (std::cos(static_cast<float>(p->carrierPhases[k])) * nz);
                    p->carrierPhases[k] += p->carrierIncrements[k];
                }
                // The noise has its own amplitude from the band energy and is not scaled by the
                // partial's, so a silent partial can still carry noise.
                out[i] += zeroDbfs * static_cast<float>(amplitude * s * sineLevel + noiseLevel * noise);
            }
        } else {
            for (int i = 0; i < ksmps; i++) {
                out[i] += zeroDbfs * static_cast<float>(std::cos(phase) * amplitude) * static_cast<float>(sineLevel);
                phase += increment;
            }
        }
        // Kept for the next period so the cosine continues without a jump.
        p->phases[k] = phase;
    }
    return 0;
}

}  // extern "C"
