// Formant-wave grains (fof, fof2) and the two-voice harmoniser (harmon).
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

// State of a bank of overlapping grains. Grains live in a fixed pool and move between two lists
// headed by anchor, free and active, so that nothing is allocated while sound is running.
struct Fof {
    OpcodeInstanceHeader h;
    MYFLT *ar, *xamp, *xfund, *xform, *koct, *kband, *kris, *kdur, *kdec, *iolaps, *ifna, *ifnb,
        *itotdur, *iphs, *ifmode, *iskip;
    // Samples left in the note; start_grain uses it to refuse grains that would outlast it.
    int64_t durtotal;
    // Phase of the fundamental; reaching kCycle triggers a grain.
    uint32_t fundphs;
    uint32_t octCount;  // starts at all ones: the first attempt counts 0
    int32_t prvsmps;
    // Results kept from the last grain, so that the exponential and the power are recomputed only
    // when bandwidth or rise changes.
    float prvband, expamp, preamp;
    int16_t kind;       // 1 fof, 0 fof2
    bool anyAudio, ampAudio, fundAudio, formAudio;
    // When set, sounding grains follow the current formant frequency instead of the one they began
    // with.
    bool formMode;
    AuxChunk pool;
    Grain anchor;
    FunctionTable *ftp1, *ftp2;
};

int fofset(QUAREL *q, Fof *p, int16_t kind)
{
    // Skipping needs state from an earlier init; without a pool the full setup runs anyway.
    const bool skip = *p->iskip != 0.0f && p->pool.auxp != nullptr;
    FunctionTable *wave = quarelFTFind(q, p->ifna);
    if (wave == nullptr)
        return quarel::lookup_failed(q);
    FunctionTable *env = quarelFTFind(q, p->ifnb);
    if (env == nullptr)
        return quarel::lookup_failed(q);
    p->ftp1 = wave;
    p->ftp2 = env;
    // Counted down once a sample: a floor far below any grain length keeps
    // the count from running off the bottom of the range.
    p->durtotal = std::max<int64_t>(trunc64(static_cast<double>(*p->itotdur * q->sr)), -(int64_t{1} << 62));
    if (!skip) {
        // A start phase of zero is stored as a completed cycle, so the first grain starts on the
        // first sample.
        p->fundphs = *p->iphs == 0.0f ? kCycle : phase24(*p->iphs * static_cast<float>(kCycle));
        const int32_t n = trunc32(*p->iolaps);
        if (n <= 0)
            return quarel::init_error(q, "%s", Str("illegal value for iolaps"));
        const size_t bytes = static_cast<size_t>(n) * sizeof(Grain);
        if (*p->iphs >= 0.0f || p->pool.auxp == nullptr || p->pool.size != bytes)
            quarelAuxAlloc(q, bytes, &p->pool);
        // Runs even when the memory was kept, so no grain survives a full init.
        reset_pool(p->anchor, static_cast<Grain *>(p->pool.auxp), n);
        p->octCount = UINT32_MAX;
        // These four agree with one another: zero bandwidth gives a decay factor of 1, and no rise
        // gives a gain of 1.
        p->prvband = 0.0f;
        p->expamp = 1.0f;
        p->prvsmps = 0;
        p->preamp = 1.0f;
    }
    // The three lowest bits stand for amplitude, fundamental and formant, the first three inputs.
    const int mask = quarelGetInputArgAMask(p);
    p->ampAudio = (mask & 1) != 0;
    p->fundAudio = (mask & 2) != 0;
    p->formAudio = (mask & 4) != 0;
    p->anyAudio = (mask & 7) != 0;
    // In fof2 the same argument is a glissando in octaves instead, read in start_grain.
    p->formMode = kind == 1 && *p->ifmode != 0.0f;
    p->kind = kind;
    return 0;
}

int fofset_fof(QUAREL *q, void *data) { return fofset(q, static_cast<Fof *>(data), 1); }
int fofset_fof2(QUAREL *q, void *data) { return fofset(q, static_cast<Fof *>(data), 0); }

// Sets up a grain in `g` from the current amplitude, fundamental and
// formant; false when none starts.
bool start_grain(QUAREL *q, Fof *p, Grain *g, float amp, float fund, float form)
{
    // Writes into g without unlinking it, so after a false return the caller can leave the grain
    // at the head of the free list.
    const float sr = q->sr, sicvt = q->sicvt;
    const float kris = *p->kris, kdec = *p->kdec;
    // Above the lowest int, so that the count down that ends the grain stays defined.
    g->remaining = std::max(trunc32(static_cast<double>(*p->kdur * sr)), INT32_MIN + 1);
    if (g->remaining > p->durtotal && *p->iskip == 0.0f)
        return false;
    float newamp = amp;
    const float oct = *p->koct;
    if (oct > 0.0f) {
        // Octaviation drops grains by counting attempts. For koct 1.25, n is 1: odd attempts are
        // refused, attempts 2, 6, 10 play at 1 + 1 - 1.25 = 0.75 of the amplitude, and 0, 4, 8
        // play in full.
        p->octCount++;
        const int32_t n = trunc32(oct);
        // Shifting by 32 or more is undefined, so from there on the mask is all ones and only a
        // count of zero passes.
        const uint32_t below = n >= 32 ? UINT32_MAX : (1u << n) - 1u;
        const uint32_t bit = n >= 32 ? 0u : 1u << n;
        if (p->octCount & below)
            return false;
        if (p->octCount & bit)
            newamp *= 1.0f + static_cast<float>(n) - oct;
    }
    // fundphs is what the fundamental ran past its cycle, so the grain really began a little
    // before this sample. The overshoot is converted to formant phase to keep pitch exact between
    // samples.
    g->formPhase = fund == 0.0f ? 0u
                                : phase24(static_cast<float>(p->fundphs) * form / fund);
    g->formInc = trunc32(form * sicvt);
    bool changed = false;
    if (*p->kband != p->prvband) {
        p->prvband = *p->kband;
        p->expamp = std::exp(p->prvband * q->mpidsr);
        changed = true;
    }
    int32_t rismps = 0;
    // A rise shorter than one sample is skipped, and a zero formant would divide by zero below.
    if (kris >= q->onedsr && form != 0.0f) {
        float r;
        // A negative formant runs backwards from kCycle, so the distance covered is what is
        // missing from the full cycle.
        if (form < 0.0f && g->formPhase != 0)
            r = static_cast<float>(kCycle - g->formPhase) / -form / kris;
        else
            r = static_cast<float>(g->formPhase) / form / kris;
        g->risePhase = truncu32(r);
        // A rise so long that its step truncates to nothing still ends.
        g->riseInc = std::max<uint32_t>(1u, truncu32(sicvt / kris));
        rismps = static_cast<int32_t>(kCycle / g->riseInc);
    } else {
        // A rise phase already at kCycle makes fof leave the rise out.
        g->risePhase = kCycle;
        g->riseInc = 0;
    }
    if (changed || rismps != p->prvsmps) {
        p->prvsmps = rismps;
        // The amplitude decays during the rise too. Starting it higher by expamp to the power
        // -rismps brings it to newamp just as the rise ends.
        p->preamp = rismps == 0 ? 1.0f : intpow(p->expamp, -rismps);
    }
    g->amp = newamp * p->preamp;
    g->decayFactor = p->expamp;
    g->decayLength = trunc32(static_cast<double>(kdec * sr));
    g->decayInc = g->decayLength > 0 ? truncu32(sicvt / kdec) : 0u;
    // The decay reads the rise table backwards from its end.
    g->decayPhase = kCycle - 1;
    if (p->kind == 0) {
        // fof2 shifts the starting point within the wave for each new grain.
        g->formPhase = (g->formPhase + phase24(*p->iphs * static_cast<float>(kCycle))) & kPhaseMask;
        // Spreads a change of pitch evenly over the grain. With an increment of 1000, one octave
        // and 500 samples, the step is (2000 - 1000) / 500 = 2 per sample.
        const float inc = static_cast<float>(g->formInc);
        g->glissStep = g->remaining > 0
                           ? static_cast<float>(std::pow(2.0, static_cast<double>(*p->ifmode))) * inc - inc
                           : 0.0f;
        if (g->remaining > 0)
            g->glissStep /= static_cast<float>(g->remaining);
        g->count = 0;
    }
    return true;
}

// Shared by fof and fof2; kind selects how a grain's phase advances. For each sample it may start
// one grain, then sums the active ones and retires those that have run out.
int fof(QUAREL *q, void *data)
{
    auto *p = static_cast<Fof *>(data);
    if (p->pool.auxp == nullptr)
        return quarel::perf_error(q, "%s", Str("fof: not initialised"));
    const FunctionTable *wave = p->ftp1, *env = p->ftp2;
    const MYFLT *amp = p->xamp, *fund = p->xfund, *form = p->xform;
    const float sicvt = q->sicvt;
    int32_t fundInc = trunc32(*fund * sicvt);
    int32_t formInc = trunc32(*form * sicvt);
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        // The overshoot is kept by the mask, so start_grain can use it and the average rate stays
        // right.
        if (p->fundphs >= kCycle) {
            p->fundphs &= kPhaseMask;
            Grain *g = p->anchor.nextFree;
            // Checked before start_grain runs, so an empty pool stops the opcode even on an
            // attempt that octaviation would have refused.
            if (g == nullptr)
                return quarel::perf_error(q, "%s", Str("FOF needs more overlaps"));
            if (start_grain(q, p, g, *amp, *fund, *form)) {
                // The free link is followed before the grain joins the active list. Joining at the
                // front lets it sound in this very sample.
                p->anchor.nextFree = g->nextFree;
                g->nextActive = p->anchor.nextActive;
                p->anchor.nextActive = g;
            }
        }
        float sum = 0.0f;
        Grain *prev = &p->anchor;
        for (Grain *g = prev->nextActive; g != nullptr;) {
            float v = interp(wave, g->formPhase);
            if (p->kind == 1) {
                // The cast lets a negative increment wrap around, and the mask below brings the
                // phase back into one cycle.
                g->formPhase += static_cast<uint32_t>(p->formMode ? formInc : g->formInc);
            } else {
                const float step = static_cast<float>(g->formInc) +
                                   g->glissStep * static_cast<float>(g->count);
                g->formPhase += static_cast<uint32_t>(trunc32(step));
                g->count++;
            }
            g->formPhase &= kPhaseMask;
            if (g->risePhase < kCycle) {
                v *= at(env, g->risePhase);
                g->risePhase += g->riseInc;
            }
            // Applies to the last decayLength samples of the grain. The phase stops at zero, as
            // going below would wrap to a huge table index.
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
                // Unlinks the grain and returns it to the free list; prev stays put because it now
                // points at next.
                prev->nextActive = next;
                g->nextFree = p->anchor.nextFree;
                p->anchor.nextFree = g;
            }
            g = next;
        }
        out[i] = sum;
        p->fundphs += static_cast<uint32_t>(fundInc);
        // Audio inputs move on only while samples remain, as the increments are computed from the
        // value moved to.
        if (p->anyAudio && i + 1 < n) {
            if (p->ampAudio)
                amp++;
            if (p->fundAudio) {
                fund++;
                fundInc = trunc32(*fund * sicvt);
            }
            if (p->formAudio) {
                form++;
                formInc = trunc32(*form * sicvt);
            }
        }
        p->durtotal--;
    }
    return 0;
}

// One pitch pulse being read from the input history, with a trapezoid envelope whose corners are
// copied at the start, so a later change of period leaves it alone.
struct Voice {
    int32_t pos;  // index into the memory block; -1 when free
    float amp;
    int32_t count, riseEnd, fallStart, end;
    float riseInc, fallDec;
};

// State of the harmoniser. It keeps recent input, estimates the period, and replays one period
// long pieces of the input at the rates of the two voices.
struct Harmon {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *kest, *kvar, *kgen1, *kgen2, *imode, *iminfrq, *iprd;
    AuxChunk mem;
    // B is the length of one history, B2 that of the two joined copies, P the longest period
    // allowed.
    int32_t B, B2, P;
    float minfrq;
    int32_t pos;  // write offset, the same in all four histories
    int32_t interval, countdown;
    bool ratioMode;  // voice rates are ratios of the detected pitch, not Hz
    float b, c1;  // low-pass coefficients b and 1 - b
    float y;
    float prvest, prvvar, estprd;
    int32_t minLag, maxLag, maxLag2;
    int32_t period;
    // Turns a voice's control value into a 16-bit phase increment: 65536 / sr for Hz, 65536 /
    // period for ratios.
    float phsFactor;
    uint32_t phs1, phs2;
    int32_t R, D, T;
    float invR, invFall;
    Voice voices[3];
};

int harmset(QUAREL *q, void *data)
{
    auto *p = static_cast<Harmon *>(data);
    const float minfrq = *p->iminfrq;
    // Bounds the history size, and the negated form also refuses NaN.
    if (!(minfrq >= 64.0f))
        return quarel::init_error(q, "%s", Str("Minimum frequency too low"));
    if (p->mem.auxp == nullptr || minfrq < p->minfrq) {
        // Holds three of the longest periods, rounded up to whole control periods. With kr 1000,
        // ksmps 48 and 64 Hz, (46 + 1) * 48 = 2256 samples against 3 * 750. Being a multiple of
        // ksmps, it is reached exactly at the end of a call.
        const int32_t B = (trunc32(q->kr * 3.0f / minfrq) + 1) * q->ksmps;
        const int32_t P = trunc32(q->sr / minfrq);
        quarelAuxAlloc(q, (static_cast<size_t>(B) * 5 + static_cast<size_t>(P)) * sizeof(MYFLT),
                       &p->mem);
        p->B = B;
        p->B2 = 2 * B;
        p->P = P;
        p->minfrq = minfrq;
    }
    p->interval = std::max(1, trunc32(*p->iprd * q->kr));
    // Makes the first call run a pitch analysis.
    p->countdown = 1;
    p->phsFactor = 65536.0f * q->onedsr;
    p->ratioMode = *p->imode == 0.0f;  // zero: the voices are ratios of the pitch
    p->pos = 0;
    for (Voice &v : p->voices)
        v.pos = -1;
    p->prvest = 0.0f;
    p->y = 0.0f;
    p->phs1 = p->phs2 = 0;
    return 0;
}

// The lag of greatest positive autocorrelation over two windows that meet
// at `s` (an index into the input history); the minimum lag if none.
int32_t best_lag(const MYFLT *x, int32_t s, int32_t minLag, int32_t maxLag)
{
    // Reads from x[s - L] up to x[s + 2L - 1]. harmon places s two longest lags before the newest
    // sample, so the upper end stays within recorded input, and the lower end may run back into
    // the first history copy.
    int32_t best = minLag;
    float bestC = 0.0f;
    for (int32_t L = std::max(minLag, 1); L < maxLag; L++) {
        const float invL = 1.0f / static_cast<float>(L);
        float w = 1.0f, sum = 0.0f;
        for (int32_t k = 0; k < L; k++) {
            // One window runs forward from s and the other backward, with weights falling linearly
            // from 1, so samples near s count most.
            sum += w * (x[s + k] * x[s + k + L] + x[s - 1 - k] * x[s - 1 - k + L]);
            w -= invL;
        }
        // Dividing by the lag keeps longer windows from winning just by summing more terms.
        const float c = sum * invL;
        // The strict comparison leaves ties with the shorter lag.
        if (c > bestC) {
            bestC = c;
            best = L;
        }
    }
    return best;
}

void set_pulse_shape(Harmon *p, int32_t period)
{
    p->T = period;
    // Period 100 gives a rise to 20, a level part to 80 and a fall to 100, with slopes of 0.05.
    p->R = std::max(1, trunc32(0.2 * period));  // pulses under 5 samples still rise
    p->D = std::max(p->R, trunc32(0.8 * period));
    p->invR = 1.0f / static_cast<float>(p->R);
    // Very short periods can leave no room to fall, and the test then avoids a division by zero.
    p->invFall = p->T > p->D ? 1.0f / static_cast<float>(p->T - p->D) : 1.0f;
}

// Order matters here: new input is stored first, then the period is estimated from it, then the
// pulse start is chosen, and only then are the voices mixed.
int harmon(QUAREL *q, void *data)
{
    auto *p = static_cast<Harmon *>(data);
    const int n = q->ksmps;
    MYFLT *out = p->ar;
    if (p->mem.auxp == nullptr)
        return quarel::perf_error(q, "%s", Str("harmon: not initialised"));
    MYFLT *buf = static_cast<MYFLT *>(p->mem.auxp);
    const int32_t B = p->B, P = p->P;
    // Each sample is written twice, B apart, so a window ending at the newest sample of the second
    // copy can reach back into the first without wrapping.
    MYFLT *in1 = buf, *in2 = buf + B, *flt1 = buf + 2 * B, *flt2 = buf + 3 * B;

    bool newEst = false;
    // A zero estimate is ignored, and the previous one stays in force.
    if (*p->kest != p->prvest && *p->kest != 0.0f) {
        const double c = 2.0 - std::cos(static_cast<double>(*p->kest * q->tpidsr));
        p->b = static_cast<float>(c - std::sqrt(c * c - 1.0));
        p->c1 = 1.0f - p->b;
        p->prvest = *p->kest;
        p->estprd = q->sr / p->prvest;
        newEst = true;
    }
    if (*p->kvar != p->prvvar || newEst) {
        const float v = 1.0f + *p->kvar;
        // With an estimated period of 100 and kvar 0.25, lags from 80 up to 125 are searched. The
        // clamp to P keeps the windows inside the histories.
        p->minLag = std::clamp(trunc32(p->estprd / v), 0, P);
        p->maxLag = std::clamp(trunc32(p->estprd * v), 0, P);
        p->maxLag2 = 2 * p->maxLag;
        p->prvvar = *p->kvar;
    }

    int32_t pos = p->pos;
    float y = p->y;
    const float b = p->b, c1 = p->c1;
    for (int i = 0; i < n; i++) {
        const float x = p->asig[i];
        in1[pos] = in2[pos] = x;
        // Negative samples count as zero, so the low-pass output rises and falls with the positive
        // half of the wave and its dips mark places to cut.
        y = x > 0.0f ? x * c1 + y * b : y * b;
        flt1[pos] = flt2[pos] = y;
        pos++;
    }
    const int32_t e = pos;  // just past the newest sample, in history 2

    if (--p->countdown <= 0) {
        p->countdown = p->interval;
        const int32_t s = e - p->maxLag2;
        const int32_t period = best_lag(in2, s, p->minLag, p->maxLag);
        if (period != p->period) {
            p->period = period;
            if (p->ratioMode && period > 0)
                p->phsFactor = 65536.0f / static_cast<float>(period);
            if (period > 0)
                set_pulse_shape(p, period);
        }
    }
    const int32_t period = std::min(p->period, P);
    if (period <= 0) {
        quarelWarning(q, "%s", Str("Period zero\n"));
        for (int i = 0; i < n; i++)
            out[i] = 0.0f;
        return 0;
    }

    // The quietest point of the last two periods starts the pulses.
    int32_t quiet = e - 2 * period;
    // The sum pairs points one period apart, so a dip has to appear in both periods to be chosen.
    float least = flt2[quiet] + flt2[quiet + period];
    for (int32_t j = quiet + 1; j < e - period; j++) {
        const float v = flt2[j] + flt2[j + period];
        if (v < least) {
            least = v;
            quiet = j;
        }
    }
    int32_t start = quiet;
    // Far enough back that a pulse never overtakes the newest sample, and
    // never before the memory.
    while (e - start < n && start - period >= e - B)
        start -= period;
    // Index into the whole memory block; start itself counts from the second copy and may be
    // negative.
    const int32_t startIndex = B + start;

    const int32_t inc1 = trunc32(*p->kgen1 * p->phsFactor);
    const int32_t inc2 = trunc32(*p->kgen2 * p->phsFactor);
    uint32_t phs1 = p->phs1, phs2 = p->phs2;
    // Takes the first idle voice; when all three are busy the pulse is dropped.
    auto start_pulse = [&]() {
        for (Voice &v : p->voices)
            if (v.pos < 0) {
                v.pos = startIndex;
                // Starts one step above zero, since a silent first sample would waste it.
                v.amp = p->invR;
                v.count = 0;
                v.riseInc = p->invR;
                v.fallDec = p->invFall;
                v.riseEnd = p->R;
                v.fallStart = p->D;
                v.end = p->T;
                return;
            }
    };
    for (int i = 0; i < n; i++) {
        float sum = 0.0f;
        for (Voice &v : p->voices) {
            if (v.pos < 0)
                continue;
            if (v.pos >= p->B2) {  // kept inside the input histories
                v.pos = -1;
                continue;
            }
            // With riseEnd 20, counts 1 to 19 are scaled from 0.05 to 0.95 and the level part
            // begins at 20.
            v.count++;
            const float x = buf[v.pos];
            if (v.count < v.riseEnd) {
                sum += x * v.amp;
                v.amp += v.riseInc;
            } else if (v.count <= v.fallStart) {
                sum += x;
            } else if (v.count <= v.end) {
                sum += x * v.amp;
                v.amp -= v.fallDec;
            } else {
                v.pos = -1;
                continue;
            }
            v.pos++;
        }
        phs1 += static_cast<uint32_t>(inc1);
        // Bits above the sixteenth are set by a completed cycle, and also when a negative
        // increment takes the phase below zero. At most one pulse per voice starts in a sample,
        // and it is heard from the next one.
        if (phs1 & ~0xffffu) {
            phs1 &= 0xffffu;
            start_pulse();
        }
        phs2 += static_cast<uint32_t>(inc2);
        if (phs2 & ~0xffffu) {
            phs2 &= 0xffffu;
            start_pulse();
        }
        out[i] = sum;
    }
    // The copies are full and writing restarts at zero. Moving a voice back by B puts it on the
    // same sample in the first copy, from where it runs on into the new input in the second. A
    // voice that would fall before the memory is freed.
    if (pos >= B) {
        pos = 0;
        for (Voice &v : p->voices)
            if (v.pos >= 0) {
                v.pos -= B;
                if (v.pos < 0)
                    v.pos = -1;
            }
    }
    p->pos = pos;
    p->y = y;
    p->phs1 = phs1;
    p->phs2 = phs2;
    return 0;
}

using namespace quarel::row_flags;

// fof and fof2 differ in their init, which sets kind, and in taking iphs and ifmode at control
// rate for fof2, where start_grain reads both for each new grain.
OpcodeEntry ugens7_rows[] = {
    quarel::opcode_row("fof", sizeof(Fof), kInitAudio | kTableRead, "a", "xxxkkkkkiiiiooo",
                       fofset_fof, nullptr, fof),
    quarel::opcode_row("fof2", sizeof(Fof), kInitAudio | kTableRead, "a", "xxxkkkkkiiiikko",
                       fofset_fof2, nullptr, fof),
    quarel::opcode_row("harmon", sizeof(Harmon), kInitAudio, "a", "akkkkiii", harmset, nullptr,
                       harmon),
};

}  // namespace

int ugens7_init_(QUAREL *q)
{
    return quarel::append_rows(q, ugens7_rows);
}
