// Binaural early reflections of a rectangular room: image sources, each
// through its own HRTF pair shaped by the surfaces it met, its delay line
// and its distance gain.
#pragma once

#include "quarel.h"
#include "opcodes/spatial/hrtf_data.h"

#include <cstdint>

// Exported from the library under these names.
extern "C" {
// One surface's absorption: level and high frequencies lowered, gain 1 at
// 0 Hz before the (1 - low) factor. Filters `count` samples in place and
// returns the first of them.
QL_API float filter(float *samples, float high, float low, float *state, int count, float rate);
// A peaking equaliser section of gain `gain` at `centre`, 1 far from it.
QL_API float band(float *samples, float centre, float width, float gain, float *state, int count,
                  float rate);
}

namespace quarel {

struct HrtfMaterial {
    float absorptionLow, absorptionHigh;
    float gain[3];  // at 250, 1000 and 4000 Hz
};

// A material's filters, designed once for a data rate.
struct PeakingSection {
    float C, A, K;  // cosine of the centre, allpass coefficient, gain
};
struct SurfaceDesign {
    float c, keep;  // absorption pole and the (1 - low) factor
    PeakingSection band[3];
};
float absorption_pole(float high, float low, float rate);
PeakingSection peaking_section(float centre, float width, float gain, float rate);
SurfaceDesign surface_design(const HrtfMaterial &m, float bandWidthRatio, float rate);
// `times` reflections on both ears' responses, each from rest, as `filter`
// and `band` would give them.
void reflect_pair(float *left, float *right, int count, const SurfaceDesign &d, int times);

struct HrtfEarlyState {
    OpcodeInstanceHeader h;
    MYFLT *outL, *outR, *rtLow, *rtHigh, *meanFreePath;
    MYFLT *in, *source[3], *listener[3], *fileL, *fileR, *preset, *fade, *rate, *order,
        *threeDFlag, *headRotation, *size[3];
    MYFLT *material[3][5];  // walls, floor, ceiling: high, low, gains 250, 1000, 4000

    float blockSourcePos[3], blockListenerPos[3];
    float periodSourcePos[3], periodListenerPos[3];
    float blockHeadRotation;
    int32_t irLength, fftLength, overlapLength;
    float dataRate;
    int32_t blockCounter, fadeBlocks, fadeLength, startCount;

    // Fixed work arrays.
    float *hrirL, *hrirR, *inBlock, *inSpectrum;
    float *overlapL, *overlapR, *oldOverlapL, *oldOverlapR;

    int32_t imageCount, reflectionOrder, threeD;
    float speedOfSound;
    float roomX, roomY, roomZ;
    int32_t delayLength;  // from the room's diagonal, as the room model sizes it
    int32_t lineLength;   // samples each line holds: enough for the farthest image

    // Per image, image m's part at m times its length.
    float *spectrumL, *spectrumR, *oldSpectrumL, *oldSpectrumR;
    float *convL, *convR, *oldConvL, *oldConvR;
    float *nearestL, *nearestR, *outBlockL, *outBlockR;
    float *delayL, *delayR;
    float *imageX, *imageY, *imageZ, *imageDistance, *travelTime, *imageGain, *delaySamples;
    int32_t *nearestRow, *nearestIndex, *fadeCount, *fadePosition, *writePos, *lineBase;
    int32_t *mirror;  // i, j, k of every image

    HrtfMaterial walls, floor, ceiling;
    SurfaceDesign wallFilters, floorFilters, ceilingFilters;
    float bandWidthRatio;
    quarel::hrtf::DataSet data;  // the two loaded files, read only

    AuxChunk work, images, counters, lines;
};

}  // namespace quarel
