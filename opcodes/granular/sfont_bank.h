// SoundFont 2 banks as the players see them: presets of layers, layers and
// instruments of sample splits, and the per-engine table of loaded banks
// and preset handles ("::sfontg").
#pragma once

#include "quarel.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sfont {

inline constexpr int kMaxPresetHandles = 512;
inline constexpr int kMaxSplits = 10;  // splits one note can sound
inline constexpr size_t kNameSize = 20;
inline constexpr size_t kPathSize = 256;
// Zero samples after the sample data, so that interpolation at the last
// sample reads nothing outside the buffer.
inline constexpr size_t kSamplePad = 4;

struct SampleHeader {
    char name[kNameSize + 1];
    uint32_t start, end, loopStart, loopEnd, sampleRate;
    uint8_t originalKey;
    uint16_t type;
};

struct SfSplit {
    int num = 0;
    const SampleHeader *sample = nullptr;
    uint8_t sampleModes = 0;
    uint8_t minKey = 0, maxKey = 127, minVel = 0, maxVel = 127;
    int32_t startOffset = 0, endOffset = 0, loopStartOffset = 0, loopEndOffset = 0;
    int8_t rootKey = -1;  // -1: the sample header's recorded key
    int8_t coarseTune = 0, fineTune = 0;
    int16_t scaleTuning = 100;
    int16_t attenuation = 0, pan = 0;
    float attack = 0, decay = 0, sustain = 0, release = 0;
};

struct SfLayer {
    int num = 0;
    uint8_t minKey = 0, maxKey = 127, minVel = 0, maxVel = 127;
    int8_t coarseTune = 0, fineTune = 0;
    int16_t attenuation = 0, pan = 0;
    // Shared by every layer of the same instrument, so that the model
    // grows with the file, not with the layers that name an instrument.
    const std::vector<SfSplit> *splits = nullptr;
};

struct SfInstrument {
    int num = 0;
    char name[kNameSize + 1] = {};
    std::vector<SfSplit> splits;
};

struct SfPreset {
    char name[kNameSize + 1] = {};
    int num = 0;
    uint16_t prog = 0, bank = 0;
    std::vector<SfLayer> layers;
};

struct SfontBank {
    char name[kPathSize] = {};
    std::vector<SfPreset> presets;
    std::vector<SfInstrument> instruments;
    std::vector<std::vector<SfSplit>> layerSplits;  // per instrument, with envelopes
    std::vector<SampleHeader> headers;
    std::vector<int16_t> samples;  // sampleCount values, then the pad
    size_t sampleCount = 0;
};

struct SfontGlobals {
    SfontBank *current;
    std::vector<std::unique_ptr<SfontBank>> *banks;
    int count;
    int capacity;
    SfPreset *presets[kMaxPresetHandles];
    const int16_t *sampleBase[kMaxPresetHandles];
    float pitches[128];
};

inline constexpr const char *kGlobalsName = "::sfontg";

inline SfontGlobals *globals(QUAREL *q)
{
    return static_cast<SfontGlobals *>(quarelQueryGlobalVariable(q, kGlobalsName));
}

// The loaded bank of handle `h`, or null.
inline SfontBank *bank_at(SfontGlobals *g, int h)
{
    if (!g || !g->banks || h < 0 || h >= g->count || static_cast<size_t>(h) >= g->banks->size())
        return nullptr;
    return (*g->banks)[static_cast<size_t>(h)].get();
}

// Builds `bank` from a whole file image (outer chunk header included).
// A malformed image is a fatal error naming `label` and the fault; false
// then (the error may return when no API entry waits for it).
bool parse_bank(QUAREL *q, const char *label, const uint8_t *image, size_t bytes, SfontBank &bank);

// Opens `fileName` on SFDIR;SSDIR, reads it and builds `bank`; fatal on
// any failure (false when the error returns).
bool read_bank(QUAREL *q, const char *fileName, SfontBank &bank);

}  // namespace sfont
