// Grains read out of a stored sound (fog): the formant-wave grain engine
// with a read position and a transposition ratio in place of the waveform.
#include "opcodes/common/support.h"
#include "opcodes/granular/grain_phase.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/subsystems.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

using namespace grainphase;

// Runs a bank of overlapping grains that read a stored table from a moving pointer. fogset finds
// the tables and links a pool of slots onto the free list of anchor. For each sample, fog takes a
// slot when the density phase fundphs wraps, lets start_grain fill it in, then sums the active
// list and returns finished slots to the free list. start_grain may refuse a grain, and its slot
// then stays free. Phases are 24-bit fractions of a cycle, and the bandwidth results cached in Fog
// carry over from one grain to the next.
struct Fog {
    OpcodeInstanceHeader h;
    MYFLT *ar, *xamp, *xdens, *xtrans, *aptr, *koct, *kband, *kris, *kdur, *kdec, *iolaps,
        *ifna, *ifnb, *itotdur, *iphs, *itmode, *iskip;
    int64_t durtotal;
    uint32_t fundphs;
    uint32_t octCount;  // starts at all ones: the first attempt counts 0
    int32_t prvsmps;
    float prvband, expamp, preamp;
    float fogcvt;       // 2^24 / table length: a ratio becomes a phase step
    uint32_t spdphs;    // read position of the next grain
    bool ampAudio, densAudio, transAudio;
    bool transMode;
    AuxChunk pool;
    Grain anchor;
    FunctionTable *ftp1, *ftp2;
};

int fogset(QUAREL *q, void *data)
{
    auto *p = static_cast<Fog *>(data);
    const bool skip = *p->iskip != 0.0f && p->pool.auxp != nullptr;
    FunctionTable *wave = quarelFTFind(q, p->ifna);
    if (wave == nullptr)
        return quarel::lookup_failed(q);
    FunctionTable *env = quarelFTFind(q, p->ifnb);
    if (env == nullptr)
        return quarel::lookup_failed(q);
    p->ftp1 = wave;
    p->ftp2 = env;
    // A table of 1024 points gives 16384, so a ratio of 1 moves one point per sample and a ratio
    // of -1 moves one point back.
    p->fogcvt = static_cast<float>(kCycle) / static_cast<float>(wave->flen);
    // Counted down once a sample: a floor far below any grain length keeps
    // the count from running off the bottom of the range.
    p->durtotal = std::max<int64_t>(trunc64(static_cast<double>(*p->itotdur * q->sr)), -(int64_t{1} << 62));
    if (!skip) {
        // A start phase of 0 is stored as a full cycle, so a grain is due on the first sample. A
        // value of 0.25 gives 4194304, and the first grain waits for the other three quarters of
        // the cycle.
        p->fundphs = *p->iphs == 0.0f ? kCycle : phase24(*p->iphs * static_cast<float>(kCycle));
        const int32_t n = trunc32(*p->iolaps);
        if (n <= 0)
            return quarel::init_error(q, "%s", Str("illegal value for iolaps"));
        const size_t bytes = static_cast<size_t>(n) * sizeof(Grain);
        // A negative iphs keeps a pool of the right size, but reset_pool still relinks it, so
        // grains that were sounding are dropped either way.
        if (*p->iphs >= 0.0f || p->pool.auxp == nullptr || p->pool.size != bytes)
            quarelAuxAlloc(q, bytes, &p->pool);
        reset_pool(p->anchor, static_cast<Grain *>(p->pool.auxp), n);
        p->octCount = UINT32_MAX;
        // prvband 0 belongs with expamp 1, and prvsmps 0 with preamp 1. start_grain recomputes
        // only on a change, so each cached pair must agree from the outset.
        p->prvband = 0.0f;
        p->expamp = 1.0f;
        p->prvsmps = 0;
        p->preamp = 1.0f;
        p->spdphs = 0;
    }
    const int mask = quarelGetInputArgAMask(p);
    p->ampAudio = (mask & 1) != 0;
    p->densAudio = (mask & 2) != 0;
    p->transAudio = (mask & 4) != 0;
    p->transMode = *p->itmode != 0.0f;
    return 0;
}

// Returns false when the grain is not to sound; the caller unlinks the slot only on true, so
// leaving early after writing to g does no harm.
bool start_grain(QUAREL *q, Fog *p, Grain *g, float amp, float dens, float ratio)
{
    const float sr = q->sr, sicvt = q->sicvt;
    const float kris = *p->kris, kdec = *p->kdec;
    // Above the lowest int, so that the count down that ends the grain stays defined.
    g->remaining = std::max(trunc32(static_cast<double>(*p->kdur * sr)), INT32_MIN + 1);
    // Unless iskip is set, a grain that would outlast the samples left in itotdur is refused,
    // before the attempt is counted for octaviation.
    if (g->remaining > p->durtotal && *p->iskip == 0.0f)
        return false;
    float newamp = amp;
    const float oct = *p->koct;
    // With oct 1.25, n is 1, below is 1 and bit is 2: odd counts are dropped, count 0 sounds in
    // full, and count 2 is scaled by 1 + 1 - 1.25 = 0.75. From n = 32 the shift would be
    // undefined, so the masks are given directly.
    if (oct > 0.0f) {
        p->octCount++;
        const int32_t n = trunc32(oct);
        const uint32_t below = n >= 32 ? UINT32_MAX : (1u << n) - 1u;
        const uint32_t bit = n >= 32 ? 0u : 1u << n;
        if (p->octCount & below)
            return false;
        if (p->octCount & bit)
            newamp *= 1.0f + static_cast<float>(n) - oct;
    }
    const float form = ratio / sicvt;
    g->formPhase = dens == 0.0f ? 0u : phase24(static_cast<float>(p->fundphs) * form / dens);
    g->formInc = trunc32(ratio * p->fogcvt);
    bool changed = false;
    if (*p->kband != p->prvband) {
        p->prvband = *p->kband;
        p->expamp = std::exp(p->prvband * q->mpidsr);
        changed = true;
    }
    int32_t rismps = 0;
    // A rise shorter than one sample is skipped by setting risePhase to kCycle, which fog reads as
    // attack over.
    if (kris >= q->onedsr && form != 0.0f) {
        g->risePhase = truncu32(static_cast<float>(g->formPhase) / std::fabs(form) / kris);
        // A rise so long that its step truncates to nothing still ends.
        g->riseInc = std::max<uint32_t>(1u, truncu32(sicvt / kris));
        rismps = static_cast<int32_t>(kCycle / g->riseInc);
    } else {
        g->risePhase = kCycle;
        g->riseInc = 0;
    }
    // The pointer is added only now, because risePhase above is derived from formPhase without it.
    g->formPhase = (g->formPhase + p->spdphs) & kPhaseMask;
    // preamp depends on both the decay factor and the rise length, so a change in either one
    // renews it. It raises the starting level to offset the decay during the rise, bringing the
    // grain to newamp when the rise ends.
    if (changed || rismps != p->prvsmps) {
        p->prvsmps = rismps;
        p->preamp = rismps == 0 ? 1.0f : intpow(p->expamp, -rismps);
    }
    g->amp = newamp * p->preamp;
    g->decayFactor = p->expamp;
    g->decayLength = trunc32(static_cast<double>(kdec * sr));
    g->decayInc = g->decayLength > 0 ? truncu32(sicvt / kdec) : 0u;
    // The fade reads the rise table backwards from its last point.
    g->decayPhase = kCycle - 1;
    return true;
}

int fog(QUAREL *q, void *data)
{
    auto *p = static_cast<Fog *>(data);
    if (p->pool.auxp == nullptr)
        return quarel::perf_error(q, "%s", Str("fog: not initialised"));
    const FunctionTable *wave = p->ftp1, *env = p->ftp2;
    const MYFLT *amp = p->xamp, *dens = p->xdens, *trans = p->xtrans;
    const float sicvt = q->sicvt;
    int32_t densInc = trunc32(*dens * sicvt);
    int32_t transInc = trunc32(*trans * p->fogcvt);
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        if (p->fundphs >= kCycle) {
            // Keeps the fraction past the wrap, so the average spacing of grains follows the
            // density.
            p->fundphs &= kPhaseMask;
            Grain *g = p->anchor.nextFree;
            if (g == nullptr)
                return quarel::perf_error(q, "%s", Str("FOF needs more overlaps"));
            if (start_grain(q, p, g, *amp, *dens, *trans)) {
                p->anchor.nextFree = g->nextFree;
                g->nextActive = p->anchor.nextActive;
                p->anchor.nextActive = g;
            }
        }
        float sum = 0.0f;
        // prev starts at the anchor, so the first grain in the list is unlinked in the same way as
        // the others.
        Grain *prev = &p->anchor;
        for (Grain *g = prev->nextActive; g != nullptr;) {
            float v = interp(wave, g->formPhase);
            // With transMode set, all sounding grains follow the current ratio; otherwise each
            // keeps the step it started with. A negative step wraps in unsigned arithmetic, and
            // the mask makes it a move backwards.
            g->formPhase += static_cast<uint32_t>(p->transMode ? transInc : g->formInc);
            g->formPhase &= kPhaseMask;
            if (g->risePhase < kCycle) {
                v *= at(env, g->risePhase);
                g->risePhase += g->riseInc;
            }
            if (g->remaining <= g->decayLength) {
                v *= at(env, g->decayPhase);
                g->decayPhase = g->decayPhase > g->decayInc ? g->decayPhase - g->decayInc : 0u;
            }
            sum += v * g->amp;
            Grain *next = g->nextActive;
            if (--g->remaining > 0) {
                g->amp *= g->decayFactor;
                prev = g;
            } else {
                // prev stays where it is, since it now precedes next.
                prev->nextActive = next;
                g->nextFree = p->anchor.nextFree;
                p->anchor.nextFree = g;
            }
            g = next;
        }
        out[i] = sum;
        p->fundphs += static_cast<uint32_t>(densInc);
        // The next grain starts where the pointer is now.
        p->spdphs = phase24(p->aptr[i] * static_cast<float>(kCycle));
        // Audio-rate inputs hold n values, so the pointers must not advance and be read after the
        // last sample.
        if (i + 1 < n) {
            if (p->ampAudio)
                amp++;
            if (p->densAudio) {
                dens++;
                densInc = trunc32(*dens * sicvt);
            }
            if (p->transAudio) {
                trans++;
                transInc = trunc32(*trans * p->fogcvt);
            }
        }
        p->durtotal--;
    }
    return 0;
}

using namespace quarel::row_flags;

OpcodeEntry ugensa_rows[] = {
    quarel::opcode_row("fog", sizeof(Fog), kInitAudio | kTableRead, "a", "xxxakkkkkiiiiooo", fogset,
                       nullptr, fog),
};

}  // namespace

int ugensa_init_(QUAREL *q)
{
    return quarel::append_rows(q, ugensa_rows);
}
