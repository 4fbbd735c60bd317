// Asynchronous grains (grain): each grain is written whole into a buffer
// when it starts, and an overlap-add buffer hands out one period at a time.
#include "opcodes/common/support.h"
#include "opcodes/granular/grain_phase.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using grainphase::kCycle;
using grainphase::kPhaseMask;
using grainphase::trunc32;

// Mixes enveloped table grains into an overlap-add buffer and outputs one period at a time. agsset
// finds the tables, bounds the grain length and sizes one memory block for two buffers. ags clears
// the first buffer, writes whole grains into it from the sample where each starts, adds it to the
// shifted second buffer and copies out the front. Tails still to be heard live only in that second
// buffer between calls, and pr carries the density count across periods.
struct Grain {
    OpcodeInstanceHeader h;
    MYFLT *sr, *xamp, *xlfr, *xdns, *kabnd, *kbnd, *kglen, *igfn, *iefn, *imkglen, *iopt;
    float pr;       // density accumulator
    float phs;      // range of random start phases
    int32_t maxLen; // longest grain in samples
    AuxChunk aux;   // grain buffer, then overlap buffer
    FunctionTable *gftp, *eftp;
    bool ampAudio, pitchAudio, densAudio;
};

// Uniform in 0 .. x from the engine's shared seed.
float rnd(QUAREL *q, float x)
{
    return static_cast<float>(static_cast<double>(quarelRand31(&q->randSeed1) - 1) /
                              2147483648.0) * x;
}

int agsset(QUAREL *q, void *data)
{
    auto *p = static_cast<Grain *>(data);
    FunctionTable *g = quarelFTFind(q, p->igfn);
    if (g == nullptr)
        return quarel::lookup_failed(q);
    FunctionTable *e = quarelFTFind(q, p->iefn);
    if (e == nullptr)
        return quarel::lookup_failed(q);
    p->gftp = g;
    p->eftp = e;
    // A full accumulator makes the first grain start on the first sample.
    p->pr = 1.0f;
    // This is the span of the whole table in phase units: 1024 points with lobits 14 give
    // 16777216. A nonzero iopt makes the range 0, so grains start at the beginning of the table.
    p->phs = *p->iopt == 0.0f ? static_cast<float>(static_cast<int64_t>(g->flen) << g->lobits)
                              : 0.0f;
    const int mask = quarelGetInputArgAMask(data);
    p->ampAudio = (mask & 1) != 0;
    p->pitchAudio = (mask & 2) != 0;
    p->densAudio = (mask & 4) != 0;
    const double want = static_cast<double>(q->sr) * static_cast<double>(*p->imkglen);
    // A buffer beyond a minute of samples is refused rather than overflowed.
    if (!(want >= 0.0) || want > 60.0 * 192000.0)
        return quarel::init_error(q, "%s", Str("grain: illegal maximum grain duration"));
    p->maxLen = trunc32(want);
    // Four bytes a sample for maxLen + n samples of new grains and maxLen + 2n of overlap. With
    // maxLen 100 and n 10 that is 110 + 120 samples, or 920 bytes. The last n samples of the
    // overlap are read by the shift but not written, so they must start as zeros.
    const size_t bytes = 8u * static_cast<size_t>(p->maxLen) + 12u * static_cast<size_t>(q->ksmps);
    if (p->aux.auxp == nullptr || p->aux.size < bytes)
        quarelAuxAlloc(q, bytes, &p->aux);
    else
        std::memset(p->aux.auxp, 0, p->aux.size);
    return 0;
}

int ags(QUAREL *q, void *data)
{
    auto *p = static_cast<Grain *>(data);
    if (p->aux.auxp == nullptr)
        return quarel::perf_error(q, "%s", Str("grain: not initialised"));
    float dur = *p->kglen;
    if (dur <= 0.0f)
        return quarel::perf_error(q, "%s", Str("grain: grain length zero"));
    const float sr = q->sr;
    const int n = q->ksmps;
    const float maxDur = *p->imkglen;
    if (dur > maxDur)
        dur = maxDur;
    // The cap at maxLen keeps a grain that starts on the last sample of the period inside buf.
    const int32_t e = std::min(trunc32(static_cast<double>(sr) * dur), p->maxLen);
    // Envelope step for one pass over the grain: at 48000 Hz and 0.1 s it is 3495, and 4800 such
    // steps stay just below a full cycle.
    const uint32_t f = static_cast<uint32_t>(trunc32((static_cast<double>(kCycle) / sr) / dur));
    // The whole span is shifted each period, so the tails of longer earlier
    // grains reach the output too.
    const size_t span = static_cast<size_t>(p->maxLen) + static_cast<size_t>(n);
    MYFLT *buf = static_cast<MYFLT *>(p->aux.auxp);
    MYFLT *ovl = buf + span;
    std::fill(buf, buf + span, 0.0f);
    const FunctionTable *g = p->gftp, *env = p->eftp;
    const MYFLT *amp = p->xamp, *pitch = p->xlfr, *dens = p->xdns;
    const float abnd = *p->kabnd, bnd = *p->kbnd;
    const float stepScale = static_cast<float>(kCycle) / sr;
    for (int i = 0; i < n; i++) {
        if (p->pr >= 1.0f) {
            // Reset to 0 rather than reduced by 1, so spacing is in whole samples: an increment of
            // 0.3 starts a grain every fourth sample.
            p->pr = 0.0f;
            // Amplitude, start phase and pitch are drawn once here and hold for the whole grain,
            // even when it runs on into later periods.
            const float a = *amp + rnd(q, abnd);
            uint32_t phase = static_cast<uint32_t>(trunc32(rnd(q, p->phs))) & kPhaseMask;
            const uint32_t step =
                static_cast<uint32_t>(trunc32((*pitch + rnd(q, bnd)) * stepScale));
            uint32_t wphase = 0;
            MYFLT *dst = buf + i;
            for (int32_t k = 0; k < e; k++) {
                dst[k] += g->data[phase >> g->lobits] * a * env->data[wphase >> env->lobits];
                phase = (phase + step) & kPhaseMask;
                wphase = (wphase + f) & kPhaseMask;
            }
        }
        p->pr += *dens * q->onedsr;
        if (p->ampAudio)
            amp++;
        if (p->pitchAudio)
            pitch++;
        if (p->densAudio)
            dens++;
    }
    // Must run upwards, because each sum reads the old value n places ahead before that place is
    // overwritten. With n 10, a sample put at buf[20] moves to ovl[10] and then ovl[0], and is
    // heard two periods later.
    for (size_t k = 0; k < span; k++)
        ovl[k] = buf[k] + ovl[k + static_cast<size_t>(n)];
    // p->sr is the output pointer, while the sample rate is q->sr.
    std::copy(ovl, ovl + n, p->sr);
    return 0;
}

using namespace quarel::row_flags;

OpcodeEntry grain_rows[] = {
    quarel::opcode_row("grain", sizeof(Grain), kInitAudio | kTableRead, "a", "xxxkkkiiio",
                       agsset, nullptr, ags),
};

}  // namespace

int grain_init_(QUAREL *q)
{
    return quarel::append_rows(q, grain_rows);
}
