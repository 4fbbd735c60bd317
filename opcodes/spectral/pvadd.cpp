// pvadd: additive resynthesis of a PVOC-EX analysis, one table oscillator
// per selected bin.
#include "opcodes/spectral/pvoc.h"
#include "opcodes/spectral/fsig.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quarel {

namespace {

// Init loads and checks the analysis, then lays out one work block: oscillator phases, the frame
// buffer and, when extracting, a private copy of the analysis. Each control period the audio
// routine fetches the frame for the current time into that buffer and sums one oscillator per
// selected bin, carrying the phases over to the next period. With N held to kMaxFrame (8192), at
// most 4096 bins are selected, so the phase slots suffice.
constexpr size_t kPhaseSlots = 4096;
constexpr size_t kFrameFloats = 32768;
constexpr uint32_t kPhaseMask = 0xFFFFFF;  // 24-bit table phase

}  // namespace

int pvaddset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvAdd *>(data);
    // Cleared first, so that after a failed init pvadd reports an error instead of playing an
    // earlier analysis.
    p->frames = nullptr;
    if (!(*p->ifn > 0))
        return init_error(q, Str("pvadd: no oscillator table (ifn %g)"),
                          static_cast<double>(*p->ifn));
    p->table = quarelFTFind(q, p->ifn);
    if (!p->table)
        return lookup_failed(q);
    // The phase is shifted right by lobits to index the table: 14 leaves 10 bits, hence 1024
    // points. A negative shift would be undefined.
    if (p->table->lobits < 0 || p->table->lobits > 24)
        return init_error(q, Str("pvadd: table %d is too long for a 24-bit phase"), p->table->fno);
    p->gate = nullptr;
    if (*p->igatefn > 0) {
        p->gate = quarelFTnp2Find(q, p->igatefn);
        if (!p->gate)
            return lookup_failed(q);
    }
    const int32_t step = int_arg(*p->ibinincr);
    if (step < 1)
        return init_error(q, Str("pvadd: bin step %d is below 1"), step);
    const int32_t first = int_arg(*p->ibinoffset);
    if (first < 0)
        return init_error(q, Str("pvadd: first bin %d is negative"), first);

    // Bit 2 of the mask stands for the third input, ifilno.
    int isString = (quarelGetInputArgSMask(data) >> 2) & 1;
    char *name = strarg2name(q, nullptr, p->ifilno, "pvoc.", isString);
    LoadedPvocexFile f;
    int r = 0;
    if (PVOCEX_LoadFile(q, name, &f) != 0)
        r = init_error(q, Str("PVADD cannot load %s"), name);
    else if (f.fftSize > kMaxFrame)
        r = init_error(q, Str("pvoc-ex file %s: FFT size %d too large for Quarel"), name,
                       f.fftSize);
    else if (f.fftSize < kMinFrame)
        r = init_error(q, Str("PV frame %ld seems too small in %s"),
                       static_cast<long>(f.fftSize), name);
    else if (f.channels > 1)
        r = init_error(q, Str("pvoc-ex file %s is not mono"), name);
    else if (f.overlap < 1 || f.frameCount < 1)
        r = init_error(q, Str("pvoc-ex file %s: unusable analysis (fft size %d, overlap %d)"),
                       name, f.fftSize, f.overlap);
    // The messages above use the name, so it is released only here, once for every failure.
    if (r != 0) {
        mfree(q, name);
        return r;
    }
    p->N = f.fftSize;
    p->lastFrame = static_cast<int32_t>(f.frameCount) - 1;
    p->rate = f.sampleRate;
    p->framesPerSecond = q->sr / static_cast<MYFLT>(f.overlap);

    const int32_t mode = int_arg(*p->imode);
    const bool extract = mode == 1 || mode == 2;
    size_t floats = kPhaseSlots + kFrameFloats;
    if (extract) {
        size_t copy;
        const size_t per = static_cast<size_t>(p->N) + 2;
        // The copy takes one frame more than the file holds. The limit keeps the block's byte size
        // within 32 bits, which also lets the float count fit workFloats.
        if (__builtin_mul_overflow(per, static_cast<size_t>(p->lastFrame) + 2, &copy) ||
            copy > UINT32_MAX / sizeof(MYFLT) - floats) {
            r = init_error(q, Str("pvadd: analysis %s too long to extract from"), name);
            mfree(q, name);
            return r;
        }
        floats += copy;
    }
    mfree(q, name);
    // A reinit needing the same size keeps its block; the part pointers are set again either way.
    if (!p->work.auxp || static_cast<size_t>(p->workFloats) != floats) {
        q->quarelAuxAlloc(q, floats * sizeof(MYFLT), &p->work);
        p->workFloats = static_cast<int32_t>(floats);
    }
    // The phase slots hold 24-bit integers; they share the block's floats'
    // room one for one.
    static_assert(sizeof(uint32_t) == sizeof(MYFLT));
    p->phases = static_cast<uint32_t *>(p->work.auxp);
    p->buf = reinterpret_cast<MYFLT *>(p->phases + kPhaseSlots);
    p->extracted = extract ? p->buf + kFrameFloats : nullptr;

    p->warnFlag = 1;
    p->frames = f.data;
    if (p->gate)
        p->maxAmp = PvocMaxAmp(f.data, p->N, p->lastFrame);
    if (extract) {
        auto *copy = const_cast<float *>(p->extracted);
        SpectralExtract(f.data, copy, p->N, p->lastFrame, mode, *p->ifreqlim);
        p->frames = copy;
    }
    std::fill(p->phases, p->phases + kPhaseSlots, 0u);
    const int32_t count = int_arg(*p->inoscs);
    // The count spans bins, not oscillators: first 2, count 10 and step 2 end at 12 and play bins
    // 2, 4, 6, 8 and 10. The sum is 64-bit because both terms come from the user. A first bin at
    // or past the end leaves no oscillators, hence silence.
    const int64_t end = static_cast<int64_t>(first) + (count <= 0 ? p->N / 2 : count);
    p->endBin = static_cast<int32_t>(std::min<int64_t>(end, p->N / 2));
    p->firstBin = first;
    // A step past the frame's bins reads the first bin alone; held there, the
    // bin count never overflows.
    p->binStep = std::min(step, p->N / 2);
    return 0;
}

int pvadd(QUAREL *q, void *data)
{
    auto *p = static_cast<PvAdd *>(data);
    if (!p->work.auxp || !p->frames)
        return perf_error(q, "%s", Str("pvadd: not initialised"));
    MYFLT pos = pvoc_position(q, *p->ktimpnt, p->framesPerSecond, p->lastFrame, &p->warnFlag,
                              "PVADD ktimpnt truncated to last frame");
    if (pos < 0)
        return perf_error(q, "%s", Str("PVADD timpnt < 0"));
    MYFLT *buf = p->buf;
    FetchInForAdd(p->frames, buf, p->N, pos, p->firstBin, p->endBin, p->binStep);
    if (p->gate)
        PvAmpGate(buf, std::min(p->endBin + 1, p->N / 2 + 1), p->gate, p->maxAmp);

    const int n = q->ksmps;
    MYFLT *out = p->out;
    // The oscillators accumulate into the output, so it must start at zero.
    std::fill(out, out + n, 0.0f);
    const FunctionTable *t = p->table;
    const MYFLT *tab = t->data;
    const int lobits = t->lobits;
    const uint32_t lomask = static_cast<uint32_t>(t->lomask);
    const MYFLT lodiv = t->lodiv;
    const MYFLT multiplier = *p->kfmod;
    const MYFLT nyquist = q->sr * 0.5f;
    uint32_t *phases = p->phases;
    size_t slot = 0;
    // The slot advances in the loop header, so a skipped bin still uses up its own and later
    // oscillators keep their phases.
    for (int32_t bin = p->firstBin; bin < p->endBin; bin += p->binStep, slot++) {
        const MYFLT freq = buf[2 * bin + 1];
        const MYFLT f = freq * multiplier;
        // Silent, phase kept: no frequency, or one at or past Nyquist.
        if (freq == 0 || !(std::fabs(f) < nyquist))
            continue;
        const MYFLT amp = buf[2 * bin];
        // The cast goes through int32_t because a negative frequency has no defined direct
        // conversion to unsigned. The wrapped step then runs the phase backwards: from 3, a step
        // of -5 gives 0xFFFFFE after masking.
        const uint32_t inc = static_cast<uint32_t>(static_cast<int32_t>(f * q->sicvt));
        uint32_t phase = phases[slot];
        for (int i = 0; i < n; i++) {
            // The high bits pick the point, the low bits the fraction toward the next: with lobits
            // 14, phase 24576 lies halfway between points 1 and 2. At the last point x[1] reads
            // the guard point.
            const MYFLT *x = tab + (phase >> lobits);
            out[i] += (x[0] + (x[1] - x[0]) * (static_cast<MYFLT>(phase & lomask) * lodiv)) * amp;
            phase = (phase + inc) & kPhaseMask;
        }
        phases[slot] = phase;
    }
    return 0;
}

}  // namespace quarel
