// Samples on their way to a sound file of a fixed-point or companded
// encoding. The sound-file library indexes its companding tables by the
// sample and wraps integers past their range, so such samples are kept
// within the encoding's full scale first, NaN becoming silence.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cstddef>

namespace quarel {

// Largest sample an open file takes as written; 0 for float encodings,
// which take any value.
inline float sample_full_scale(SNDFILE *sf, bool normalised)
{
    SF_INFO info{};
    if (!sf || sf_command(sf, SFC_GET_CURRENT_SF_INFO, &info, sizeof info) != 0)
        return 1.0f;
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS: return 0.0f;
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return normalised ? 1.0f : 127.0f;
    case SF_FORMAT_PCM_24: return normalised ? 1.0f : 8388607.0f;
    case SF_FORMAT_PCM_32: return normalised ? 1.0f : 2147483520.0f;
    default: return normalised ? 1.0f : 32767.0f;
    }
}

inline void keep_within(float *samples, size_t n, float top)
{
    if (top <= 0.0f)
        return;
    for (size_t i = 0; i < n; i++)
        samples[i] = samples[i] == samples[i] ? std::clamp(samples[i], -top, top) : 0.0f;
}

}  // namespace quarel
