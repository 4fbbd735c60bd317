// GEN43: the average bin magnitudes of a PVOC-EX analysis file.
#include "tables/ftstore.h"
#include "tables/gens_more.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"

#include <cstring>
#include <vector>

// Fills a table with the mean magnitude of each bin of a PVOC-EX analysis file, over one channel
// or over all frames. The file name and the channel come from the statement, and the checks on
// channel and table size run before a point is written. One sum per bin is kept in double until
// the division, and points after the last bin become 0.
int gen43(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    if (ctx->event.pfieldCount != 6)
        return ft_error(ctx, "%s", Str("wrong number of ftable arguments"));
    MYFLT p5 = ctx->event.p[5];
    char *name = nullptr;
    if (p5 == static_cast<MYFLT>(STRING_ARG_MARKER) && ctx->event.stringArgument)
        name = strarg2name(q, nullptr, ctx->event.stringArgument, "pvoc.", 1);
    else
        name = strarg2name(q, nullptr, &ctx->event.p[5], "pvoc.", 0);
    LoadedPvocexFile file;
    int loaded = PVOCEX_LoadFile(q, name, &file);
    mfree(q, name);
    if (loaded != 0)
        quarelDie(q, "%s", Str("Failed to load PVOC-EX file"));
    MYFLT p6 = ctx->event.p[6];
    if (!(p6 <= static_cast<MYFLT>(file.channels)))
        return ft_error(ctx, "%s", Str("illegal channel number"));
    size_t bins = static_cast<size_t>(file.fftSize) / 2 + 1;
    if (bins > static_cast<size_t>(t->flen) + 1)
        return ft_error(ctx, "%s", Str("ftable size too small"));
    // A frame holds two floats per bin: fftSize 1024 gives 513 bins and 1026 floats. Only the
    // first of each pair is summed.
    size_t frameFloats = static_cast<size_t>(file.fftSize) + 2;
    size_t channels = static_cast<size_t>(file.channels);
    // A selected channel has one frame in every analysis time; without a
    // selection every frame of every channel counts. A fraction below 1
    // selects nothing.
    int channel = p6 >= 1 ? static_cast<int>(p6) : 0;
    // Frames of the channels alternate, so channel 2 of 2 starts at frame 1 and steps by 2.
    size_t first = channel > 0 ? static_cast<size_t>(channel - 1) : 0;
    size_t step = channel > 0 ? channels : 1;
    size_t count = channel > 0 ? file.frameCount / channels : file.frameCount;
    std::vector<double> sums(bins, 0.0);
    for (size_t f = 0; f < count; f++) {
        const float *frame = file.data + (first + f * step) * frameFloats;
        for (size_t k = 0; k < bins; k++)
            sums[k] += frame[2 * k];
    }
    // A file without frames gives zeros instead of a division by zero.
    for (size_t k = 0; k < bins; k++)
        t->data[k] = count ? static_cast<MYFLT>(sums[k] / static_cast<double>(count)) : 0;
    for (size_t k = bins; k <= static_cast<size_t>(t->flen); k++)
        t->data[k] = 0;
    return 0;
}
