// PVOC-EX analyses loaded whole and shared by name, read through the
// engine's PVOC-EX file service.
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

int load_error(QUAREL *q, const char *text, ...) QL_PRINTF(2, 3);

// Returns -1 so that callers can report and fail in a single return statement.
int load_error(QUAREL *q, const char *text, ...)
{
    quarelMessage(q, "%s", Str("PVOCEX_LoadFile(): error:\n    "));
    va_list args;
    va_start(args, text);
    quarelMessageV(q, 0, text, args);
    va_end(args);
    quarelMessage(q, "\n");
    return -1;
}

// Translates the window code of the file header into the engine's own numbering. A code other than
// 2 or 3 ends as 0.
int fsig_window(uint16_t fileType)
{
    switch (fileType) {
    case 2: return 1;  // Hann
    case 3: return 2;  // Kaiser
    default: return 0; // Hamming
    }
}

}  // namespace

// Looks the name up in the engine's list first and reads the file only on a miss. On success *out
// is a shallow copy: its data pointer is the list entry's own block, so a caller must not free it.
// On failure the result is -1, with *out and the list unchanged.
extern "C" QL_API int PVOCEX_LoadFile(QUAREL *q, const char *name, LoadedPvocexFile *out)
{
    if (!name || !*name)
        return load_error(q, "%s", Str("Empty or NULL file name"));
    // Names are compared as exact strings, so two spellings of one path are loaded as two entries.
    for (LoadedPvocexFile *p = q->pvocexFiles; p; p = p->next)
        if (std::strcmp(p->name, name) == 0) {
            *out = *p;
            return 0;
        }
    // The name is later copied with its terminator into a fixed array, so it must be strictly
    // shorter than that array.
    if (std::strlen(name) >= sizeof(out->name))
        return load_error(q, Str("unable to open pvocex file %s: %s"), name,
                          Str("\npvsys: unable to open file"));

    PvocAnalysisFormat pvdata;
    PvocWaveFormatEx wfx;
    int fd = pvoc_openfile(q, name, &pvdata, &wfx);
    if (fd < 0)
        return load_error(q, Str("unable to open pvocex file %s: %s"), name, pvoc_errorstr(q));
    // From here until the frames are read, each early exit has to close fd first.
    if (pvdata.wordFormat != 0) {
        pvoc_closefile(q, fd);
        return load_error(q, Str("pvoc-ex file %s is not 32bit floats"), name);
    }
    if (pvdata.analysisFormat != 0) {
        pvoc_closefile(q, fd);
        return load_error(q, Str("pvoc-ex file %s not in AMP_FREQ format"), name);
    }
    int total = pvoc_framecount(q, fd);
    if (total <= 0) {
        pvoc_closefile(q, fd);
        return load_error(q, Str("pvoc-ex file %s is empty!"), name);
    }
    // The header's count is only a claim: memory grows with the frames that
    // actually arrive, so a lying header cannot ask for a huge block.
    size_t frameFloats = static_cast<size_t>(pvdata.analysisBins) * 2;
    std::vector<float> data;
    // Holds one frame of amplitude and frequency pairs: 513 bins need 1026 floats.
    std::vector<float> frame(frameFloats);
    int got = 0;
    while (got < total) {
        int n = pvoc_getframes(q, fd, frame.data(), 1);
        if (n != 1)
            break;
        data.insert(data.end(), frame.begin(), frame.end());
        got++;
    }
    pvoc_closefile(q, fd);
    // A short read rejects the whole file. Nothing has been linked yet, so a later call with the
    // same name tries again.
    if (got < total)
        return got > 0
                   ? load_error(q, Str("error reading pvoc-ex file %s after %d frames"), name, got)
                   : load_error(q, Str("error reading pvoc-ex file %s"), name);

    auto *entry = static_cast<LoadedPvocexFile *>(mcalloc(q, sizeof(LoadedPvocexFile)));
    std::memcpy(entry->name, name, std::strlen(name) + 1);
    entry->data = static_cast<float *>(mmalloc(q, sizeof(float) * data.size()));
    float scale = q->zeroDbfs;
    // Even slots are amplitudes and take the full-scale factor; odd slots are frequencies and stay
    // as they are. The factor is applied once, at load, so cache hits return data scaled by the
    // level in force then.
    for (size_t i = 0; i < data.size(); i += 2) {
        entry->data[i] = data[i] * scale;
        entry->data[i + 1] = data[i + 1];
    }
    entry->frameCount = static_cast<uint32_t>(got);
    entry->format = 0;
    // N/2 + 1 bins come from an N-point transform: 513 bins give 1024.
    entry->fftSize = static_cast<int>((pvdata.analysisBins - 1) * 2);
    entry->overlap = static_cast<int>(pvdata.overlap);
    entry->windowSize = static_cast<int>(pvdata.windowLength);
    entry->windowType = fsig_window(pvdata.windowType);
    entry->channels = wfx.channels;
    entry->sampleRate = static_cast<MYFLT>(wfx.samplesPerSec);
    // Linked only once its fields are filled, so a search of the list finds complete entries.
    entry->next = q->pvocexFiles;
    q->pvocexFiles = entry;

    // A differing rate only draws a warning; the data is kept without resampling.
    if (entry->sampleRate != q->sr)
        quarelWarning(q, Str("%s's srate = %8.0f, orch's srate = %8.0f"), name,
                      static_cast<double>(entry->sampleRate), static_cast<double>(q->sr));
    quarelMessage(q, Str("file %s (%ld bytes) loaded into memory\n"), name,
                  static_cast<long>(sizeof(float) * data.size()));
    *out = *entry;
    return 0;
}
