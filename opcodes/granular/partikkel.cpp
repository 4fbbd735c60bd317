// Particle synthesis (partikkel) with its sync output (partikkelsync) and
// mask position access (partikkelget, partikkelset).
#include "opcodes/granular/partikkel.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "tables/ftstore.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Read by partikkel_init to choose between the fixed seed and one from the clock; set through
// partikkel_hooks at the end of the file.
std::atomic<bool> fixedSeedSet{false};
std::atomic<uint32_t> fixedSeed{0};

struct Partikkel;

// One entry for each opcode id, linked from Globals. Entries are not unlinked when an instance
// ends, because partikkelsync, partikkelget and partikkelset keep plain pointers to them.
struct SyncEntry {
    MYFLT id;
    MYFLT *buf;           // `frames` trigger pulses, then `frames` clock phases
    int frames;           // ksmps when the entry was made
    Partikkel *creator;   // null once the creating instance is deinitialised
    SyncEntry *next;
};

// Shared by all instances of one engine and made by the first partikkel_init. The four default
// tables lie one after another in block.
struct Globals {
    FunctionTable *ones, *zeros, *unitMask, *waveGain;
    void *block;
    SyncEntry *entries;
};

// One sound source of a grain. Each sample adds freq to phase and then sets freq to freq *
// sweepMul + sweepAdd. Waveforms count in table points, the trainlet in cycles.
struct GrainOsc {
    const FunctionTable *table;  // null: silent
    double phase, freq, sweepAdd, sweepMul;
    float gain;
};

// Holds its own copy of nearly everything chosen at its birth, so later changes of the inputs do
// not alter a sounding grain. A grain sits in either the free list or the active list, and next
// serves both.
struct Grain {
    // Sample numbers relative to the start of the current period; partikkel_perf moves them back
    // by ksmps after each one.
    uint32_t start, stop;
    // envPhase runs from 0 to 1 over the grain. attackEnd and decayStart are points on that same
    // scale.
    double envPhase, envInc, attackEnd, decayStart, env2Amount;
    float fmIndex;
    const FunctionTable *fmEnv;
    // One more than the number of partials that sound; chromaPow is chroma raised to this number.
    uint32_t harmonics;
    float chroma, chromaPow;
    float gain1, gain2;
    uint32_t chan1, chan2;
    // Entries 0 to 3 play the waveforms and entry 4 the trainlet.
    GrainOsc osc[5];
    Grain *next;
};

// The first two table values are the first and last position and the mask values start at index 2.
// pos is what partikkelget reads and partikkelset writes.
struct Mask {
    const FunctionTable *table;
    uint32_t pos;
};

enum { kGainMask, kChanMask, kStartMask, kEndMask, kFmMask, kWaveGainMask, kMasks };

struct Partikkel {
    OpcodeInstanceHeader h;
    MYFLT *out[8];
    MYFLT *grainfreq, *distribution, *dist, *sync, *env2_amount, *env2, *env_attack, *env_decay,
        *sustain_amount, *a_d_ratio, *duration, *amplitude, *gainmasks, *wavfreq, *sweepshape,
        *wavfreqstartmasks, *wavfreqendmasks, *fm, *fmamplitudemasks, *fmenvtab, *cosine,
        *trainletfreq, *numpartials, *chroma, *channelmasks, *randommask, *waveform[4],
        *wavegainmasks, *samplepos[4], *wavekey[4], *max_grains, *opcodeid, *panlaw;
    Globals *globals;
    // Null when the opcode id is zero; the clock then writes no sync output.
    SyncEntry *entry;
    Grain *freeList;
    uint32_t freeCount;
    Grain *active;
    bool warned;
    int nOut;
    bool rateAudio;
    bool syncHold;
    // mixMem is one period of mono scratch. It must be all zero before a grain is rendered, and
    // render_grain clears what it has used.
    AuxChunk mixMem, grainMem;
    RandMTState rand;
    const FunctionTable *wave[4];
    const FunctionTable *costab;
    int cosShift;
    float cosScale;
    const FunctionTable *disttab;
    uint32_t distPos;
    int distShift;
    const FunctionTable *env2tab, *attacktab, *decaytab, *fmenv;
    Mask masks[kMasks];
    // The grain clock: phase grows by inc each sample, and a grain is due whenever it reaches 1.
    double phase, inc;
    const FunctionTable *pantab;
};

// ---- default tables and the shared record ----

size_t table_bytes(int values)
{
    // Header plus values, rounded up to the alignment of a table so that another can follow
    // directly in the same block. With an alignment of 8, 20 bytes become 24.
    size_t b = offsetof(FunctionTable, data) + static_cast<size_t>(values) * sizeof(MYFLT);
    return (b + alignof(FunctionTable) - 1) / alignof(FunctionTable) * alignof(FunctionTable);
}

Globals *find_globals(QUAREL *q)
{
    return static_cast<Globals *>(quarelQueryGlobalVariable(q, "partikkel"));
}

// Returns the existing record when there is one, so each partikkel_init may call it. A null result
// means the record could not be created.
Globals *make_globals(QUAREL *q)
{
    if (Globals *g = find_globals(q))
        return g;
    if (quarelCreateGlobalVariable(q, "partikkel", sizeof(Globals)) != 0)
        return nullptr;
    auto *g = static_cast<Globals *>(quarelQueryGlobalVariable(q, "partikkel"));
    // A table holds one value more than its flen, hence 3 and 7 values for lengths of 2 and 6.
    const size_t small = table_bytes(3), large = table_bytes(7);
    // The zeros table and the first and last positions of both mask tables are not written below;
    // they rely on the block starting out as zero.
    auto *block = static_cast<char *>(mcalloc(q, 3 * small + large));
    g->block = block;
    g->entries = nullptr;
    g->ones = reinterpret_cast<FunctionTable *>(block);
    g->zeros = reinterpret_cast<FunctionTable *>(block + small);
    g->unitMask = reinterpret_cast<FunctionTable *>(block + 2 * small);
    g->waveGain = reinterpret_cast<FunctionTable *>(block + 3 * small);
    for (FunctionTable *t : {g->ones, g->zeros}) {
        t->flen = 2;
        t->lobits = 31;  // every 24-bit phase reads the first value
    }
    g->ones->data[0] = g->ones->data[1] = g->ones->data[2] = 1.0f;
    // Mask tables count their values with flen so that reads stay inside.
    g->unitMask->flen = 2;
    g->unitMask->data[2] = 1.0f;
    g->waveGain->flen = 6;
    // Four waveforms at half gain. The fifth value of the group, index 6, stays 0, so trainlets
    // are silent unless a wave gain table is given.
    for (int w = 0; w < 4; w++)
        g->waveGain->data[2 + w] = 0.5f;
    return g;
}

// A table found without reporting: the FM envelope table is looked up
// every period, where an init error would end the whole run.
const FunctionTable *quiet_table(QUAREL *q, MYFLT number, bool powerOfTwo)
{
    // Written as a negated test so that NaN is refused too; numbers that do not fit an int never
    // reach the cast.
    if (!(number >= 1.0f && number < 2147483647.0f))
        return nullptr;
    const int n = static_cast<int>(number);
    MYFLT *values = nullptr;
    if (quarelGetTable(q, &values, n) < 0)
        return nullptr;
    TableStore *st = table_store(q);
    if (!st || n > st->maxTableNumber)
        return nullptr;
    // The table object is accepted only if it holds the very values that quarelGetTable handed
    // out.
    const FunctionTable *t = st->tables[n];
    if (!t || t->data != values || t->flen <= 0)
        return nullptr;
    // env_at finds its index by shifting a phase, which suits only power-of-two lengths.
    if (powerOfTwo && (t->flen & (t->flen - 1)) != 0)
        return nullptr;
    return t;
}

// A waveform table, looked up every period by the any-length look-up, which
// loads a deferred sound-file table. A number naming no table is left to
// the caller's performance error: the look-up's own report would end the
// whole run.
const FunctionTable *waveform_table(QUAREL *q, MYFLT *arg)
{
    return quarel::table_named(q, *arg) ? quarelFTnp2Find(q, arg) : nullptr;
}

// The table of an argument, or the default when the number is negative.
const FunctionTable *table_or(QUAREL *q, MYFLT *arg, const FunctionTable *fallback)
{
    return *arg < 0.0f ? fallback : quarelFTFind(q, arg);
}

// Shift that reduces a 32-bit number to a table index: length 1024 gives 22, leaving 0 to 1023.
// Length 1 gives 32, a shift that is undefined on 32 bits, so callers test for it.
int shift_for(int32_t flen)
{
    return 32 - static_cast<int>(std::log(static_cast<double>(flen)) / std::log(2.0) + 0.5);
}

// Mask value at `index`, or 0 when the index lies beyond the table's values.
float mask_value(const FunctionTable *t, uint64_t index)
{
    return index <= static_cast<uint64_t>(t->flen) ? t->data[index] : 0.0f;
}

// The mask position of the next grain; the position then moves on.
uint32_t next_position(Mask &m)
{
    const FunctionTable *t = m.table;
    // The clamp keeps the value within int64, so the conversion is defined before it is cut to 32
    // bits.
    const uint32_t first = static_cast<uint32_t>(static_cast<int64_t>(std::trunc(
                       std::clamp(static_cast<double>(t->data[0]), -9e18, 9e18)))),
                   last = static_cast<uint32_t>(static_cast<int64_t>(std::trunc(
                       std::clamp(static_cast<double>(t->data[1]), -9e18, 9e18))));
    // Also catches a position set from outside. With first 0 and last 2 the grains get 0, 1, 2, 0;
    // between grains pos may stand at last + 1. If first is larger than last, every grain gets
    // first.
    if (m.pos > last || m.pos < first)
        m.pos = first;
    return m.pos++;
}

float read_mask(Mask &m)
{
    // Skips the two position values. The sum is done in 64 bits, so a very large position cannot
    // wrap round to a small index.
    return mask_value(m.table, 2u + static_cast<uint64_t>(next_position(m)));
}

// Table value at a 0..1 position, read as a 24-bit phase (no interpolation).
float env_at(const FunctionTable *t, double x)
{
    // Position 1 reaches the point after the last one: with lobits 14 the phase 2^24 becomes index
    // 1024, the guard point of a 1024 table. The last clamp keeps the index within flen.
    x = std::clamp(x, 0.0, 1.0);
    uint32_t index = static_cast<uint32_t>(x * 16777216.0) >> std::min(t->lobits, 31);
    return t->data[std::min<uint32_t>(index, static_cast<uint32_t>(t->flen))];
}

// ---- grain pool ----

void build_pool(Partikkel *p, uint32_t n)
{
    // Links the array afresh and so forgets every earlier grain. The active list must be empty by
    // then, which partikkel_init sees to.
    auto *g = static_cast<Grain *>(p->grainMem.auxp);
    for (uint32_t i = 0; i < n; i++)
        g[i].next = i + 1 < n ? &g[i + 1] : nullptr;
    p->freeList = n ? g : nullptr;
    p->freeCount = n;
}

// Returns null when the pool is empty. The caller owns the grain until it joins the active list or
// goes through give_back.
Grain *take(Partikkel *p)
{
    Grain *g = p->freeList;
    if (g) {
        p->freeList = g->next;
        p->freeCount--;
    }
    return g;
}

// Returns the grain that followed g, because g->next is overwritten here; partikkel_perf uses it
// to unlink a finished grain while walking the list.
Grain *give_back(Partikkel *p, Grain *g)
{
    Grain *after = g->next;
    g->next = p->freeList;
    p->freeList = g;
    p->freeCount++;
    return after;
}

// setup_grain puts new grains at the head, so the oldest is the tail. The walk stops one before it
// in order to cut it off.
void take_back_oldest(Partikkel *p)
{
    Grain *g = p->active;
    if (!g)
        return;
    if (!g->next) {
        p->active = nullptr;
        give_back(p, g);
        return;
    }
    while (g->next->next)
        g = g->next;
    give_back(p, g->next);
    g->next = nullptr;
}

// ---- init ----

int partikkel_deinit(QUAREL *q, void *data)
{
    auto *p = static_cast<Partikkel *>(data);
    // The entry and its buffer stay for the opcodes that point to them. Clearing creator makes
    // selected() return null, and lets a later instance with the same id take over.
    if (Globals *g = find_globals(q))
        for (SyncEntry *e = g->entries; e; e = e->next)
            if (e->creator == p)
                e->creator = nullptr;
    return 0;
}

int partikkel_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Partikkel *>(data);
    Globals *g = make_globals(q);
    if (!g)
        return quarel::init_error(q, "%s", Str("partikkel: could not allocate globals"));
    p->globals = g;
    p->entry = nullptr;
    // Fractions below 1 count as no id. The search itself compares the untruncated values.
    if (std::trunc(*p->opcodeid) != 0.0f) {
        // link points at the pointer to change, so when the id is not found it already stands at
        // the end of the list, ready for the new entry.
        SyncEntry **link = &g->entries;
        while (*link && (*link)->id != *p->opcodeid)
            link = &(*link)->next;
        if (!*link) {
            auto *e = static_cast<SyncEntry *>(mmalloc(q, sizeof(SyncEntry)));
            e->id = *p->opcodeid;
            e->buf = static_cast<MYFLT *>(mcalloc(q, 2 * static_cast<size_t>(q->ksmps) * sizeof(MYFLT)));
            e->frames = q->ksmps;
            e->creator = p;
            e->next = nullptr;
            *link = e;
        } else if ((*link)->creator == nullptr) {
            (*link)->creator = p;  // the creator is gone: this one takes its place
        }
        // A second live instance with the same id shares the buffer but does not become the
        // creator, so mask access keeps addressing the first.
        p->entry = *link;
        quarelRegisterDeinitCallback(q, p, partikkel_deinit);
    }
    p->active = nullptr;
    // Starting at 1 makes the first sample of the first period fire a grain.
    p->phase = 1.0;
    p->nOut = std::clamp(quarelGetOutputArgCnt(p), 1, 8);

    p->costab = quarelFTFind(q, p->cosine);
    const FunctionTable *dist = table_or(q, p->dist, g->zeros);
    const FunctionTable *gain = table_or(q, p->gainmasks, g->unitMask);
    const FunctionTable *chan = table_or(q, p->channelmasks, g->zeros);
    const FunctionTable *att = table_or(q, p->env_attack, g->ones);
    const FunctionTable *dec = table_or(q, p->env_decay, g->ones);
    const FunctionTable *env2 = table_or(q, p->env2, g->ones);
    const FunctionTable *fs = table_or(q, p->wavfreqstartmasks, g->unitMask);
    const FunctionTable *fe = table_or(q, p->wavfreqendmasks, g->unitMask);
    const FunctionTable *fm = table_or(q, p->fmamplitudemasks, g->unitMask);
    const FunctionTable *wg = table_or(q, p->wavegainmasks, g->waveGain);
    // Null selects linear panning in setup_grain.
    p->pantab = nullptr;
    if (*p->panlaw >= 0.0f) {
        p->pantab = quarelFTFind(q, p->panlaw);
        if (!p->pantab)
            return quarel::init_error(q, "%s", Str("partikkel: unable to load panning function table"));
    }
    if (!dist)
        return quarel::init_error(q, "%s", Str("partikkel: unable to load distribution table"));
    if (!p->costab)
        return quarel::init_error(q, "%s", Str("partikkel: unable to load cosine table"));
    if (!gain)
        return quarel::init_error(q, "%s", Str("partikkel: unable to load gain mask table"));
    if (!chan)
        return quarel::init_error(q, "%s", Str("partikkel: unable to load channel mask table"));
    if (!att || !dec || !env2)
        return quarel::init_error(q, "%s", Str("partikkel: unable to load envelope table"));
    if (!fs)
        return quarel::init_error(q, "%s", Str("partikkel: unable to load start frequency scaler table"));
    if (!fe)
        return quarel::init_error(q, "%s", Str("partikkel: unable to load end frequency scaler table"));
    if (!fm)
        return quarel::init_error(q, "%s", Str("partikkel: unable to load FM index table"));
    if (!wg)
        return quarel::init_error(q, "%s", Str("partikkel: unable to load wave gain table"));
    p->disttab = dist;
    p->attacktab = att;
    p->decaytab = dec;
    p->env2tab = env2;
    p->masks[kGainMask].table = gain;
    p->masks[kChanMask].table = chan;
    p->masks[kStartMask].table = fs;
    p->masks[kEndMask].table = fe;
    p->masks[kFmMask].table = fm;
    p->masks[kWaveGainMask].table = wg;
    p->distShift = shift_for(dist->flen);
    p->cosShift = shift_for(p->costab->flen);
    // Turns the low bits that the shift drops into a fraction from 0 to 1 for the interpolation in
    // trainlet.
    p->cosScale = static_cast<float>(1.0 / std::ldexp(1.0, p->cosShift));
    for (Mask &m : p->masks)
        m.pos = 0;
    p->distPos = 0;
    p->syncHold = false;
    p->inc = 0.0;
    // The buffer is kept when it is large enough, but cleared, since an earlier run may have left
    // samples in it and render_grain adds to what is there.
    const size_t mixBytes = static_cast<size_t>(q->ksmps) * sizeof(MYFLT);
    if (p->mixMem.auxp && p->mixMem.size >= mixBytes)
        std::memset(p->mixMem.auxp, 0, p->mixMem.size);
    else
        quarelAuxAlloc(q, mixBytes, &p->mixMem);
    if (!(*p->max_grains >= 1.0f))
        return quarel::init_error(
            q, "%s", Str("partikkel: maximum number of grains needs to be non-zero and positive"));
    // The upper limit keeps the conversion to 32 bits and the size of the pool within range.
    const uint32_t n = static_cast<uint32_t>(std::min(*p->max_grains, 1e7f));
    const size_t grainBytes = static_cast<size_t>(n) * sizeof(Grain);
    if (!p->grainMem.auxp || p->grainMem.size < grainBytes)
        quarelAuxAlloc(q, grainBytes, &p->grainMem);
    // Only n grains are linked, even when a larger pool from an earlier init is reused.
    build_pool(p, n);
    p->rateAudio = (quarelGetInputArgAMask(p) & 1) != 0;
    p->warned = false;
    quarelSeedRandMT(&p->rand, nullptr,
                     fixedSeedSet ? fixedSeed.load() : quarelGetRandomSeedFromTime());
    return 0;
}

// ---- one grain ----

float chroma_power(float a, uint32_t n)
{
    // Power by repeated squaring: for n = 5 (binary 101) the result is a times a^4.
    double r = 1.0;
    float x = a;
    while (n) {
        if (n & 1)
            r *= x;
        x *= x;
        n >>= 1;
    }
    return static_cast<float>(r);
}

// Fills a grain taken from the pool and puts it on the active list. Each early exit must hand g
// back, or the pool would shrink; a grain dropped on purpose returns 0, and only a bad channel is
// an error.
int setup_grain(QUAREL *q, Partikkel *p, Grain *g, int j, double offset)
{
    // All six masks advance before anything can drop the grain, so a muted grain still uses up its
    // step in each pattern.
    const float gm = read_mask(p->masks[kGainMask]);
    const float c = read_mask(p->masks[kChanMask]);
    const float s0 = read_mask(p->masks[kStartMask]);
    const float s1 = read_mask(p->masks[kEndMask]);
    g->fmIndex = read_mask(p->masks[kFmMask]);
    const uint64_t group = next_position(p->masks[kWaveGainMask]);
    const FunctionTable *wg = p->masks[kWaveGainMask].table;
    const float sr = q->sr;

    const float amp = *p->amplitude * gm;
    if (std::fabs(amp) < 1e-8f) {
        give_back(p, g);
        return 0;
    }
    // The random number is scaled to 0..1, both ends included. A randommask of 0.25 drops grains
    // above 0.75, about a quarter of them, and 0 drops none.
    if (quarelRandMT(&p->rand) / 4294967295.0 > 1.0 - *p->randommask) {
        give_back(p, g);
        return 0;
    }
    g->env2Amount = *p->env2_amount;
    // Whatever the sustain leaves is split by the ratio. Sustain 0.5 with ratio 0.5 puts the end
    // of the attack at 0.25 and the start of the decay at 0.75.
    g->attackEnd = (1.0 - *p->sustain_amount) * *p->a_d_ratio;
    g->decayStart = g->attackEnd + *p->sustain_amount;
    g->fmEnv = p->fmenv;

    const double ct = std::trunc(static_cast<double>(c));
    // The whole part names the output. NaN, numbers of -1 or less and those beyond 32 bits become
    // UINT32_MAX, which fails the range test below.
    const uint32_t C = ct >= 0.0 && ct < 4294967296.0 ? static_cast<uint32_t>(ct) : UINT32_MAX;
    if (!(C < static_cast<uint32_t>(p->nOut))) {
        give_back(p, g);
        return quarel::perf_error(q, "%s", Str("partikkel: channel mask specifies non-existing output channel"));
    }
    const float f = c - static_cast<float>(C);
    if (p->pantab) {
        // The table is split into eight equal parts, one for each channel pair. With 1024 points
        // and c = 1.25, gain2 reads point 160 and gain1 the mirrored point 224.
        const int32_t flen = p->pantab->flen, G = flen / 8;
        auto at = [&](double x) {
            return p->pantab->data[std::clamp<int64_t>(static_cast<int64_t>(std::clamp(x, -1e9, 1e9)), 0, flen)];
        };
        g->gain1 = at(G * (1.0 - c + 2.0 * C));
        g->gain2 = at(static_cast<double>(G) * c);
    } else {
        // Linear panning: c = 1.25 sends 0.75 to output 1 and 0.25 to output 2.
        g->gain1 = 1.0f - f;
        g->gain2 = f;
    }
    g->chan1 = C;
    // The last output is paired with the first, which closes the circle; with one output both
    // gains go to it.
    g->chan2 = C + 1 < static_cast<uint32_t>(p->nOut) ? C + 1 : 0;

    // Milliseconds to whole samples, rounded: 10 ms at 48000 gives 480. A grain shorter than one
    // sample is dropped, so 1.0 / E below cannot divide by zero.
    const double Ed = std::trunc(sr * *p->duration / 1000.0 + 0.5);
    if (!(Ed >= 1.0)) {
        give_back(p, g);
        return 0;
    }
    const uint32_t E = static_cast<uint32_t>(std::min(Ed, 2147483647.0));
    // A grain due before this period starts at its first sample.
    const double startAt = std::clamp(std::trunc(j + sr * offset), 0.0, 2147483647.0);
    g->start = static_cast<uint32_t>(startAt);
    // Both terms are at most 2^31 - 1, so the sum fits in 32 bits.
    g->stop = g->start + E;
    const double H = 1.0 / E;
    // Samples passed since the clock reached 1, counted only for a grain without a time offset. It
    // moves the starting phases on by that part of a sample.
    const double v = offset == 0.0 && p->inc > 1e-6 ? p->phase / p->inc : 0.0;

    for (int w = 0; w < 5; w++) {
        GrainOsc &o = g->osc[w];
        const float base = w < 4 ? static_cast<float>(*p->wavekey[w] * *p->wavfreq)
                                 : static_cast<float>(*p->trainletfreq);
        const float fs = base * s0, fe = base * s1;
        const FunctionTable *t = w < 4 ? p->wave[w] : p->costab;
        // Each mask position covers five gains, four waveforms and then the trainlet. Group 1,
        // source 2 reads index 2 + 5 + 2 = 9.
        float gain = mask_value(wg, 2u + 5u * group + static_cast<uint64_t>(w)) * amp;
        if (std::fabs(gain) < 1e-8f) {
            o.table = nullptr;
            continue;
        }
        if (w == 4) {
            const float x = std::max(fs, fe);
            // Keeps the highest partial at or below half the sample rate. At 48000 and 440 Hz up
            // to 54 partials fit; asking for 30 gives N = 31. A frequency of 0 makes the limit
            // infinite, which the cap below brings into integer range.
            double limit = sr * 0.5 / std::fabs(x);
            if (std::fabs(*p->numpartials) < limit)
                limit = std::fabs(*p->numpartials);
            limit = std::min(limit, 1e9);
            uint32_t N = static_cast<uint32_t>(limit) + 1;
            if (N < 2)
                N = 2;
            g->harmonics = N;
            g->chroma = *p->chroma;
            g->chromaPow = chroma_power(g->chroma, N);
            const float ac = std::fabs(g->chroma);
            // Divides by the sum of the partial strengths, counting the zeroth: chroma 0.5 with N
            // = 3 has the sum 1.75 and the factor 0.571. Near 1 that formula becomes 0 / 0, so its
            // limit 1 / N is used.
            gain *= ac > 0.9999f && ac < 1.0001f ? 1.0f / static_cast<float>(N)
                                                  : (1.0f - ac) / (1.0f - std::fabs(g->chromaPow));
        }
        o.table = t;
        o.gain = gain;
        double freq = fs / static_cast<double>(sr);
        float end = fe / sr;
        double ph = w < 4 ? static_cast<double>(p->samplepos[w][j]) : 0.5;
        ph = std::clamp(ph + fs * v / sr, 0.0, 1.0);
        // From here waveform phase and frequency are in table points, as render_grain expects; the
        // trainlet stays in cycles.
        if (w < 4) {
            ph *= t->flen;
            freq *= t->flen;
            end *= static_cast<float>(t->flen);
        }
        o.phase = ph;
        o.freq = freq;
        const double s = *p->sweepshape;
        // A shape of 0.5 gives b = 1 and would divide by zero in the last branch, so the straight
        // line is handled on its own. Below 0.001 the start frequency is held; above 0.999 the
        // second sample already has the end frequency.
        if (static_cast<double>(end) == freq || s == 0.5) {
            o.sweepMul = 1.0;
            o.sweepAdd = (end - freq) * H;
        } else if (s < 0.001) {
            o.sweepMul = 1.0;
            o.sweepAdd = 0.0;
        } else if (s > 0.999) {
            o.sweepMul = 0.0;
            o.sweepAdd = end;
        } else {
            // The shape is the part of the way covered at half the duration. For 0.75, b is 1/3
            // and X is 1/9: a sweep from 0 to 1 passes 0.75 in the middle and reaches 1 after E
            // samples.
            const double b = std::fabs((s - 1.0) / s);
            o.sweepMul = std::pow(b, 2.0 * H);
            const double X = b * b;
            o.sweepAdd = (1.0 - o.sweepMul) * (end - freq * X) / (1.0 - X);
        }
    }
    g->envInc = H;
    g->envPhase = H * v;
    // Joining at the head keeps the list ordered from newest to oldest, which take_back_oldest
    // depends on.
    g->next = p->active;
    p->active = g;
    return 0;
}

// Reduces a phase into [0, len).
double wrap_phase(double ph, double len)
{
    if (ph >= len || ph < 0.0) {
        ph = std::fmod(ph, len);
        if (ph < 0.0)
            ph += len;
        // Adding len to a tiny negative remainder can round up to len itself, and NaN fails both
        // tests; each becomes 0 so that the caller's index stays valid.
        if (!(ph < len) || !(ph >= 0.0))
            ph = 0.0;
    }
    return ph;
}

// Closed form for the sum of chroma^k * cos(k * phase) with k from 1 to N - 1, so the cost does
// not grow with the number of partials.
float trainlet(const Partikkel *p, const Grain *g, double ph)
{
    // With a full cycle spread over 32 bits, the products with N and N - 1 wrap round by
    // themselves to the right phase.
    const uint32_t u = static_cast<uint32_t>(std::clamp(ph, 0.0, 1.0) * 4294967295.0);
    const FunctionTable *t = p->costab;
    auto cosine = [&](uint32_t x) {
        if (p->cosShift >= 32)
            return t->data[0];
        const uint32_t index = x >> p->cosShift;
        const float frac = static_cast<float>(x & ((1u << p->cosShift) - 1u)) * p->cosScale;
        return t->data[index] + (t->data[index + 1] - t->data[index]) * frac;
    };
    const uint32_t N = g->harmonics;
    const float a = g->chroma, aN = g->chromaPow;
    const float cu = cosine(u);
    const float den = 1.0f - 2.0f * a * cu + a * a;
    // The denominator vanishes where all partials peak together; there the sum is simply their
    // number.
    if (den > -1e-6f && den < 1e-6f)
        return static_cast<float>(N - 1);
    return (cosine((N - 1) * u) * a * aN + 1.0f - a * cu - cosine(N * u) * aN) / den - 1.0f;
}

// First adds all sources of the grain into the mono mix, then shapes that mix with the envelopes,
// pans it to two outputs and clears it for the next grain.
void render_grain(QUAREL *q, Partikkel *p, Grain *g)
{
    const uint32_t ks = static_cast<uint32_t>(q->ksmps);
    if (g->start >= ks)
        return;
    const uint32_t last = std::min(g->stop, ks);
    MYFLT *mix = static_cast<MYFLT *>(p->mixMem.auxp);
    const MYFLT *fm = p->fm;
    for (int w = 0; w < 5; w++) {
        GrainOsc &o = g->osc[w];
        if (!o.table)
            continue;
        const FunctionTable *t = o.table;
        const double len = w < 4 ? static_cast<double>(t->flen) : 1.0;
        // Each source follows the envelope position with its own copy a, for the FM envelope; the
        // stored envPhase advances only in the second loop.
        double ph = o.phase, freq = o.freq, a = g->envPhase;
        for (uint32_t i = g->start; i < last; i++) {
            ph = wrap_phase(ph, len);
            if (w < 4) {
                // Limits n to the last point, so n + 1 is at most the guard point at index flen.
                const int32_t n = std::min(static_cast<int32_t>(ph), t->flen - 1);
                const float fr = static_cast<float>(ph - n);
                mix[i] += (t->data[n] + (t->data[n + 1] - t->data[n]) * fr) * o.gain;
            } else {
                mix[i] += o.gain * trainlet(p, g, ph);
            }
            const float e = env_at(g->fmEnv, a);
            // Modulation affects only this sample's phase step. The sweep works on the unmodulated
            // frequency, so the two do not build on each other.
            ph += freq + freq * fm[i] * g->fmIndex * e;
            freq = freq * o.sweepMul + o.sweepAdd;
            a += g->envInc;
        }
        o.phase = ph;
        o.freq = freq;
    }
    const double A = g->attackEnd, D = g->decayStart;
    for (uint32_t i = g->start; i < last; i++) {
        double e = g->envPhase;
        float env;
        // The order of the tests prevents division by zero: an attack end of 0 never enters the
        // first branch, and a decay start of 1 is caught by the second. Between the two points the
        // last attack value is held.
        if (A > e)
            env = env_at(p->attacktab, e / A);
        else if (D > e)
            env = env_at(p->attacktab, 1.0);
        else if (1.0 > e)
            env = env_at(p->decaytab, (e - D) / (1.0 - D));
        else {
            env = env_at(D < 1.0 ? p->decaytab : p->attacktab, 1.0);
            // Rounding can carry the position past 1 before the last sample, so it is held there.
            e = g->envPhase = 1.0;
        }
        // Blends a constant 1 with the second envelope: amount 0.5 and an envelope value of 0.2
        // give 0.6.
        const float mixAmount = static_cast<float>((1.0 - g->env2Amount) +
                                                   g->env2Amount * env_at(p->env2tab, e));
        g->envPhase += g->envInc;
        const float s = mix[i] * env * mixAmount;
        p->out[g->chan1][i] += g->gain1 * s;
        p->out[g->chan2][i] += g->gain2 * s;
        mix[i] = 0.0f;
    }
}

// ---- per period ----

int grain_clock(QUAREL *q, Partikkel *p)
{
    Globals *gl = p->globals;
    for (int w = 0; w < 4; w++) {
        // Looked up anew each period, so a changed table number affects the grains started from
        // then on. A negative number gives the silent default.
        p->wave[w] = *p->waveform[w] < 0.0f ? gl->zeros : waveform_table(q, p->waveform[w]);
        if (!p->wave[w])
            return quarel::perf_error(q, "%s", Str("partikkel: unable to load waveform table"));
    }
    p->fmenv = *p->fmenvtab < 0.0f ? gl->ones : quiet_table(q, *p->fmenvtab, true);
    if (!p->fmenv)
        return quarel::perf_error(q, "%s", Str("partikkel: unable to load FM envelope table"));
    const int n = q->ksmps;
    double rate = std::fabs(*p->grainfreq);
    // An instance under a different local ksmps writes what fits.
    MYFLT *syncBuf = p->entry ? p->entry->buf : nullptr;
    const int syncFrames = p->entry ? std::min(p->entry->frames, n) : 0;
    const FunctionTable *dist = p->disttab;
    for (int j = 0; j < n; j++) {
        const MYFLT s = p->sync[j];
        // A run of samples at 1 or above restarts the clock only once; the input must drop below 1
        // before it can do so again. Smaller values push the phase forwards or back, and one that
        // brings it to 1 fires a grain at once.
        if (s >= 1.0f) {
            if (!p->syncHold) {
                p->phase = 1.0;
                p->syncHold = true;
            } else {
                p->inc = 0.0;
            }
        } else {
            if (s != 0.0f)
                p->phase = std::clamp(p->phase + s, 0.0, 1.0);
            p->syncHold = false;
        }
        if (p->phase >= 1.0) {
            // Keeps the overshoot: 1.25 and 3.25 both leave 0.25. At most one grain starts per
            // sample, however fast the clock runs.
            p->phase -= p->phase < 2.0 ? 1.0 : std::floor(p->phase);
            double offset;
            // The sign selects how the table is read: 0 or more picks entries at random, negative
            // steps through them in order. The minus sign below makes the depth positive again.
            if (*p->distribution >= 0.0f) {
                const uint32_t r = quarelRandMT(&p->rand);
                const uint32_t index = p->distShift >= 32 ? 0u : r >> p->distShift;
                offset = dist->data[std::min<uint32_t>(index, static_cast<uint32_t>(dist->flen))] *
                         *p->distribution;
            } else {
                offset = dist->data[std::min<uint32_t>(p->distPos, static_cast<uint32_t>(dist->flen))] *
                         -*p->distribution;
                if (++p->distPos >= static_cast<uint32_t>(dist->flen))
                    p->distPos = 0;
            }
            // Offsets are in grain periods, less the overshoot of the clock, and become seconds:
            // 0.5 at 10 grains a second is 0.05. A nearly stopped clock gives 0 instead of a huge
            // quotient, and 10 seconds is the most.
            const double toff = rate < 0.001 ? 0.0 : std::min((offset - p->phase) / rate, 10.0);
            if (p->freeCount == 0) {
                if (!p->warned) {
                    quarelWarning(q, "%s", Str("partikkel: maximum number of grains reached"));
                    p->warned = true;
                }
                // Freeing the oldest grain makes sure the new one can start; the warning is given
                // once per init.
                take_back_oldest(p);
            }
            if (Grain *g = take(p)) {
                if (int err = setup_grain(q, p, g, j, toff))
                    return err;
            }
            // The pulse marks the clock, not the sound: it is written even when setup_grain
            // dropped the grain as muted.
            if (j < syncFrames)
                syncBuf[j] = 1.0f;
        }
        // The phases start after entry->frames pulses, not after this instance's own ksmps,
        // because readers of the entry use the same layout.
        if (j < syncFrames)
            syncBuf[p->entry->frames + j] = static_cast<MYFLT>(p->phase);
        if (p->rateAudio)
            rate = std::fabs(p->grainfreq[j]);
        // An infinite or NaN rate would spoil the phase for good, so it counts as a stopped clock.
        if (!std::isfinite(rate))
            rate = 0.0;
        p->inc = rate * q->onedsr;
        p->phase += p->inc;
    }
    return 0;
}

int partikkel_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Partikkel *>(data);
    if (!p->mixMem.auxp || !p->grainMem.auxp)
        return quarel::perf_error(q, "%s", Str("partikkel: not initialised"));
    // Runs first so that grains born in this period are also rendered in it.
    if (int err = grain_clock(q, p))
        return err;
    const int n = q->ksmps;
    for (int c = 0; c < p->nOut; c++)
        std::fill(p->out[c], p->out[c] + n, 0.0f);
    const uint32_t ks = static_cast<uint32_t>(n);
    // link points at the pointer leading to the current grain, which lets a finished one be cut
    // out without keeping track of its predecessor.
    Grain **link = &p->active;
    while (Grain *g = *link) {
        render_grain(q, p, g);
        if (g->stop <= ks) {
            *link = give_back(p, g);
        } else {
            // Moves the times to the next period. With 64 samples, a grain from 100 to 500 becomes
            // 36 to 436, and one already sounding goes on from 0.
            g->start = g->start < ks ? 0 : g->start - ks;
            g->stop -= ks;
            link = &g->next;
        }
    }
    return 0;
}

// ---- sync output and mask access ----

SyncEntry *find_entry(Globals *g, MYFLT id)
{
    // Accepts a null record, as sync_init passes on the result of find_globals unchecked.
    for (SyncEntry *e = g ? g->entries : nullptr; e; e = e->next)
        if (e->id == id)
            return e;
    return nullptr;
}

struct Sync {
    OpcodeInstanceHeader h;
    MYFLT *trigger, *phase, *opcodeid;
    SyncEntry *entry;
    bool hasPhase;
};

int sync_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Sync *>(data);
    if (std::trunc(*p->opcodeid) == 0.0f)
        return quarel::init_error(q, "%s", Str("partikkelsync: opcode id needs to be a non-zero integer"));
    // The entry is looked up only here, so the partikkel with this id must have been initialised
    // before.
    p->entry = find_entry(find_globals(q), *p->opcodeid);
    if (!p->entry)
        return quarel::init_error(q, "%s", Str("partikkelsync: could not find opcode id"));
    p->hasPhase = quarelGetOutputArgCnt(p) > 1;
    return 0;
}

int sync_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Sync *>(data);
    if (!p->entry)
        return quarel::perf_error(q, "%s", Str("partikkelsync: not initialised"));
    const size_t n = static_cast<size_t>(q->ksmps);
    // The two sides may run with different ksmps; only the shared part is copied and the rest of
    // the outputs is filled with zeros.
    const size_t frames = static_cast<size_t>(p->entry->frames), m = std::min(n, frames);
    MYFLT *buf = p->entry->buf;
    std::fill(p->trigger + m, p->trigger + n, 0.0f);
    std::memcpy(p->trigger, buf, m * sizeof(MYFLT));
    if (p->hasPhase) {
        std::memcpy(p->phase, buf + frames, m * sizeof(MYFLT));
        std::fill(p->phase + m, p->phase + n, 0.0f);
    }
    // partikkel only ever writes ones, so the reader has to clear the pulses. A second reader of
    // the same id in the same period therefore finds none. The phases need no clearing, as the
    // clock overwrites them.
    std::fill(buf, buf + m, 0.0f);
    return 0;
}

struct MaskAccess {
    OpcodeInstanceHeader h;
    MYFLT *a0, *a1, *a2;  // get: out, selector, id; set: selector, position, id
    SyncEntry *entry;
};

int access_init(QUAREL *q, MaskAccess *p, const char *name, MYFLT id)
{
    Globals *g = find_globals(q);
    if (!g)
        return quarel::init_error(q, Str("%s: partikkel not initialized"), name);
    p->entry = find_entry(g, id);
    if (!p->entry)
        return quarel::init_error(q, Str("%s: could not find opcode id"), name);
    return 0;
}

int get_init(QUAREL *q, void *data)
{
    auto *p = static_cast<MaskAccess *>(data);
    return access_init(q, p, "partikkelget", *p->a2);
}

int set_init(QUAREL *q, void *data)
{
    auto *p = static_cast<MaskAccess *>(data);
    return access_init(q, p, "partikkelset", *p->a2);
}

// The selected mask of the entry's living creator, or null.
Mask *selected(MaskAccess *p, MYFLT selector)
{
    // Selector numbers 0 to 5 are what the user sees and differ from the order of the enum, so a
    // change of the enum must leave this list in its order.
    static constexpr int order[] = {kGainMask, kStartMask, kEndMask, kFmMask, kChanMask, kWaveGainMask};
    // The open range is the set of values that truncate to 0 to 5: -0.9 gives 0 and 5.9 gives 5,
    // while NaN fails.
    if (!p->entry || !p->entry->creator || !(selector > -1.0f && selector < 6.0f))
        return nullptr;
    return &p->entry->creator->masks[order[static_cast<int>(selector)]];
}

int get_perf(QUAREL *, void *data)
{
    auto *p = static_cast<MaskAccess *>(data);
    // When the creator is gone the output is left as it was; this is not an error.
    if (Mask *m = selected(p, *p->a1))
        *p->a0 = static_cast<MYFLT>(m->pos);
    return 0;
}

int set_perf(QUAREL *, void *data)
{
    auto *p = static_cast<MaskAccess *>(data);
    if (Mask *m = selected(p, *p->a0)) {
        const double v = std::clamp(std::trunc(static_cast<double>(*p->a1)), -9e18, 9e18);
        // A negative number becomes a very large position, and next_position returns to first when
        // it lies beyond last.
        m->pos = static_cast<uint32_t>(static_cast<int64_t>(v));
    }
    return 0;
}

using namespace quarel::row_flags;

// The input letters of partikkel stand in the order of the pointers in its struct; partikkelget
// and partikkelset share one struct, so both must keep the id in third place.
OpcodeEntry partikkel_rows[] = {
    quarel::opcode_row("partikkel", sizeof(Partikkel), kInitAudio | kTableRead, "ammmmmmm",
                       "xkiakiiikkkkikkiiaikikkkikkkkkiaaaakkkkioj", partikkel_init, nullptr,
                       partikkel_perf),
    quarel::opcode_row("partikkelsync", sizeof(Sync), kInitAudio | kTableRead, "am", "i", sync_init,
                       nullptr, sync_perf),
    quarel::opcode_row("partikkelget", sizeof(MaskAccess), kInitControl | kTableRead, "k", "ki",
                       get_init, get_perf, nullptr),
    quarel::opcode_row("partikkelset", sizeof(MaskAccess), kInitControl | kTableRead, "", "kki",
                       set_init, set_perf, nullptr),
};

}  // namespace

namespace partikkel_hooks {
// The seed is stored before the flag, so an init that sees the flag also sees the seed. Instances
// already running keep the generator they have.
void set_fixed_seed(uint32_t seed)
{
    fixedSeed = seed;
    fixedSeedSet = true;
}
void clear_fixed_seed() { fixedSeedSet = false; }
}  // namespace partikkel_hooks

long partikkel_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(partikkel_rows, rows);
}
