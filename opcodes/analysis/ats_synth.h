// ATS resynthesis (ATSadd, ATSaddnz, ATSsinnoi) and the frame buffer with
// its readers (ATSbufread, ATSpartialtap, ATSinterpread, ATScross).
#pragma once

#include "quarel.h"
#include "opcodes/analysis/ats_readers.h"

#include <cstdint>

namespace quarel {

struct AtsPartial {
    double amplitude;
    double frequency;
};

// Interpolated random noise in (-1, 1) reaching a new value every `period`
// samples; all generators draw on the engine's one seed.
struct AtsNoiseGenerator {
    int32_t period;
    int32_t counter;
    int32_t previous;
    int32_t next;
};

void ats_noise_setup(QUAREL *q, double frequency, AtsNoiseGenerator *g);
float ats_noise_step(QUAREL *q, AtsNoiseGenerator *g);

// Amplitude and frequency of `count` partials, `distance` values apart from
// value `first`, at frame position `pos`.
void ats_fetch_partials(const unsigned char *frames, int32_t length, int32_t lastFrame, int32_t swapped,
                        float pos, int32_t first, int32_t distance, int32_t count, AtsPartial *out);

// The selection of partials an oscillator bank plays, checked against the
// file: false when it reaches past the last partial or runs backwards.
bool ats_partials_in_range(int32_t partials, MYFLT count, MYFLT offset, MYFLT step, int32_t *n,
                           int32_t *first, int32_t *distance, int32_t record);

// Adds the table oscillators of `n` partials into `out` over one period,
// ramping each amplitude from the last period's.
void ats_oscillator_bank(QUAREL *q, MYFLT *out, const FunctionTable *wave, const AtsPartial *partials,
                         double *phases, float *previous, int32_t n, MYFLT frequencyFactor);

// Working memory of an oscillator bank per partial: its record, its phase
// and its last gain, one after the other in one block.
inline constexpr size_t kAtsBankBytes = sizeof(AtsPartial) + sizeof(double) + sizeof(float);

// Points an oscillator-bank opcode at its working memory (already sized
// for `n` partials) and at the loaded file `mf` laid out as `l`.
template <class Bank>
void ats_bank_setup(Bank *p, const AtsLayout &l, LoadedFile *mf, int32_t n)
{
    const size_t un = static_cast<size_t>(n);
    auto *base = static_cast<unsigned char *>(p->memory.auxp);
    p->partials = reinterpret_cast<AtsPartial *>(base);
    p->phases = base ? reinterpret_cast<double *>(base + un * sizeof(AtsPartial)) : nullptr;
    p->previous = base ? reinterpret_cast<float *>(base + un * (sizeof(AtsPartial) + sizeof(double))) : nullptr;
    p->oscillators = n;
    p->lastFrame = l.lastFrame;
    p->framesPerSecond = l.framesPerSecond;
    p->frames = l.frames;
    p->frameLength = l.frameLength;
    p->swapped = l.swapped;
    p->warningArmed = 1;
    p->loaded = mf;
}

}  // namespace quarel

struct AtsAddState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *timePointer, *frequencyFactor, *file, *waveNumber, *count, *offset, *step, *gateNumber;
    FunctionTable *wave;
    FunctionTable *gate;
    AuxChunk memory;
    LoadedFile *loaded;
    double lastFrame;
    int32_t warningArmed;
    double framesPerSecond;
    double amplitudeMax;
    int32_t firstPartial;
    int32_t partialDistance;
    int32_t frameLength;
    const unsigned char *frames;
    double *phases;
    quarel::AtsPartial *partials;
    int32_t swapped;
    float *previous;
    int32_t oscillators;
};

struct AtsAddNzState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *timePointer, *file, *count, *offset, *step;
    LoadedFile *loaded;
    double lastFrame;
    int32_t warningArmed;
    int32_t frameLength;
    double framesPerSecond;
    double noiseNorm;
    const unsigned char *frames;
    double energies[25];
    double carrierIncrements[25];
    double carrierPhases[25];
    quarel::AtsNoiseGenerator noise[25];
    double bandwidths[25];
    int32_t firstBand;
    int32_t swapped;
    int32_t bandCount, bandOffset, bandStep;
};

struct AtsSinNoiState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *timePointer, *sineLevel, *noiseLevel, *frequencyFactor, *file, *count, *offset, *step;
    LoadedFile *loaded;
    AuxChunk memory;
    double lastFrame;
    int32_t warningArmed;
    const unsigned char *frames;
    int32_t firstPartial;
    int32_t partialDistance;
    int32_t firstBand;  // -1 for files without noise
    int32_t frameLength;
    double framesPerSecond;
    int32_t partialCount;
    quarel::AtsPartial *partials;
    quarel::AtsNoiseGenerator *noise;
    double *phases;
    double *energies;
    const unsigned char *header;
    int32_t swapped;
    int32_t oscillators;
    double carrierPhases[25];
    double carrierIncrements[25];
};

struct AtsBufReadState {
    OpcodeInstanceHeader h;
    MYFLT *timePointer, *frequencyFactor, *file, *count, *offset, *step;
    int32_t lastFrame;
    int32_t warningArmed;
    AuxChunk memory;
    quarel::AtsPartial *sorted;     // n + 2 records, guards at both ends
    quarel::AtsPartial *fileOrder;  // the same records as read
    int32_t frameLength;
    int32_t firstPartial;
    int32_t partialDistance;
    double framesPerSecond;
    const unsigned char *frames;
    int32_t swapped;
    int32_t partials;  // n
};

struct AtsPartialTapState {
    OpcodeInstanceHeader h;
    MYFLT *frequency, *amplitude;
    MYFLT *partial;
};

struct AtsInterpReadState {
    OpcodeInstanceHeader h;
    MYFLT *amplitude;
    MYFLT *frequency;
    int32_t warningArmed;
};

struct AtsCrossState {
    OpcodeInstanceHeader h;
    MYFLT *out;
    MYFLT *timePointer, *frequencyFactor, *file, *waveNumber, *ownLevel, *bufferLevel, *count, *offset,
        *step, *unused, *threshold;
    FunctionTable *wave;
    AuxChunk memory;
    LoadedFile *loaded;
    double lastFrame;
    int32_t warningArmed;
    double framesPerSecond;
    int32_t firstPartial;
    int32_t partialDistance;
    int32_t frameLength;
    const unsigned char *frames;
    quarel::AtsPartial *partials;
    double *phases;
    float *previous;
    int32_t swapped;
    int32_t oscillators;
};

extern "C" {
int atsaddset(QUAREL *, void *);
int atsadd(QUAREL *, void *);
int atsaddnzset(QUAREL *, void *);
int atsaddnz(QUAREL *, void *);
int atssinnoiset(QUAREL *, void *);
int atssinnoi(QUAREL *, void *);
int atsbufreadset(QUAREL *, void *);
int atsbufread(QUAREL *, void *);
int atspartialtapset(QUAREL *, void *);
int atspartialtap(QUAREL *, void *);
int atsinterpreadset(QUAREL *, void *);
int atsinterpread(QUAREL *, void *);
int atscrossset(QUAREL *, void *);
int atscross(QUAREL *, void *);
}
