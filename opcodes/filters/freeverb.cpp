// Stereo reverberator: per channel eight parallel low-pass feedback combs
// into four series all-passes; the right channel's delays are longer by a
// fixed spread so the two outputs decorrelate. Delays are seconds at a rate
// the user states, and the damping is corrected for that rate.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kCombs = 8;
constexpr int kAllpasses = 4;
constexpr double kReferenceRate = 44100.0;

// Delays in seconds, left and right; their sample counts are those at
// 44100 Hz.
constexpr double kCombDelay[kCombs][2] = {
    {1116.0 / 44100.0, 1139.0 / 44100.0}, {1188.0 / 44100.0, 1211.0 / 44100.0},
    {1277.0 / 44100.0, 1300.0 / 44100.0}, {1356.0 / 44100.0, 1379.0 / 44100.0},
    {1422.0 / 44100.0, 1445.0 / 44100.0}, {1491.0 / 44100.0, 1514.0 / 44100.0},
    {1557.0 / 44100.0, 1580.0 / 44100.0}, {1617.0 / 44100.0, 1640.0 / 44100.0}};
constexpr double kAllpassDelay[kAllpasses][2] = {{556.0 / 44100.0, 579.0 / 44100.0},
                                                 {441.0 / 44100.0, 464.0 / 44100.0},
                                                 {341.0 / 44100.0, 364.0 / 44100.0},
                                                 {225.0 / 44100.0, 248.0 / 44100.0}};

// Each block starts on a 16-byte boundary of its real address; the engine's
// blocks already do, so no slack is needed where that holds.
constexpr size_t kAlign = 16;
constexpr size_t kSlack = alignof(std::max_align_t) >= kAlign ? 0 : kAlign - 1;

struct CombHead {
    int32_t count;
    int32_t pos;
    double state;
    MYFLT *samples() { return reinterpret_cast<MYFLT *>(this + 1); }
};

struct AllpassHead {
    int32_t count;
    int32_t pos;
    MYFLT *samples() { return reinterpret_cast<MYFLT *>(this + 1); }
};

struct Freeverb {
    OpcodeInstanceHeader h;
    MYFLT *aOutL, *aOutR, *aInL, *aInR, *kRoomSize, *kDampFactor, *iSampleRate, *iSkipInit;
    CombHead *comb[kCombs][2];
    AllpassHead *allpass[kAllpasses][2];
    MYFLT *work;
    AuxChunk aux;
    MYFLT prvDampFactor;
    double dampValue;
    double srFact;
};

constexpr size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Samples of a delay, in double; false when a line would not fit a chunk.
bool delay_samples(double seconds, double rate, int32_t &n)
{
    const double v = std::trunc(seconds * rate + 0.5);
    if (!(v >= 1.0 && v <= static_cast<double>(UINT32_MAX / sizeof(MYFLT))))
        return false;
    n = static_cast<int32_t>(v);
    return true;
}

size_t comb_bytes(int32_t n) { return round_up(sizeof(CombHead) + static_cast<size_t>(n) * sizeof(MYFLT)); }
size_t allpass_bytes(int32_t n)
{
    return round_up(sizeof(AllpassHead) + static_cast<size_t>(n) * sizeof(MYFLT));
}

// Whether the kept blocks are those this note asks for: an equal total
// size alone could hide other lengths and a shorter work buffer.
bool same_layout(const Freeverb *p, const int32_t (&combLen)[kCombs][2],
                 const int32_t (&allpassLen)[kAllpasses][2], int ksmps)
{
    for (int c = 0; c < kCombs; c++)
        for (int ch = 0; ch < 2; ch++)
            if (!p->comb[c][ch] || p->comb[c][ch]->count != combLen[c][ch])
                return false;
    for (int a = 0; a < kAllpasses; a++)
        for (int ch = 0; ch < 2; ch++)
            if (!p->allpass[a][ch] || p->allpass[a][ch]->count != allpassLen[a][ch])
                return false;
    return p->work && p->work + ksmps <= static_cast<MYFLT *>(p->aux.endp);
}

// One channel's combs and all-passes, as init leaves them.
void clear_channel(Freeverb *p, int ch)
{
    for (auto &pair : p->comb) {
        CombHead *b = pair[ch];
        b->state = 0.0;
        std::memset(b->samples(), 0, static_cast<size_t>(b->count) * sizeof(MYFLT));
    }
    for (auto &pair : p->allpass) {
        AllpassHead *b = pair[ch];
        std::memset(b->samples(), 0, static_cast<size_t>(b->count) * sizeof(MYFLT));
    }
}

// Whether a channel holds no NaN or infinite value: every line is scanned.
bool channel_sound(Freeverb *p, int ch)
{
    for (auto &pair : p->comb) {
        CombHead *b = pair[ch];
        if (!quarel::state_sound(b->state) ||
            !quarel::all_sound(b->samples(), static_cast<size_t>(b->count)))
            return false;
    }
    for (auto &pair : p->allpass) {
        AllpassHead *b = pair[ch];
        if (!quarel::all_sound(b->samples(), static_cast<size_t>(b->count)))
            return false;
    }
    return true;
}

int freeverb_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Freeverb *>(data);
    const bool ownRate = *p->iSampleRate >= 1000.0f;
    const double rate = ownRate ? static_cast<double>(*p->iSampleRate) : kReferenceRate;
    int32_t combLen[kCombs][2], allpassLen[kAllpasses][2];
    uint64_t total = 0;
    bool fits = true;
    for (int c = 0; c < kCombs; c++)
        for (int ch = 0; ch < 2; ch++) {
            fits = fits && delay_samples(kCombDelay[c][ch], rate, combLen[c][ch]);
            if (fits)
                total += comb_bytes(combLen[c][ch]);
        }
    for (int a = 0; a < kAllpasses; a++)
        for (int ch = 0; ch < 2; ch++) {
            fits = fits && delay_samples(kAllpassDelay[a][ch], rate, allpassLen[a][ch]);
            if (fits)
                total += allpass_bytes(allpassLen[a][ch]);
        }
    total += static_cast<uint64_t>(q->ksmps) * sizeof(MYFLT) + kSlack;
    if (!fits || total > UINT32_MAX)
        return quarel::init_error(q, Str("freeverb: sample rate %g is out of range"),
                                  static_cast<double>(*p->iSampleRate));
    if (p->aux.size != total || !p->aux.auxp) {
        quarelAuxAlloc(q, static_cast<size_t>(total), &p->aux);
    } else {
        if (*p->iSkipInit != 0.0f && same_layout(p, combLen, allpassLen, q->ksmps)) {
            // The tail of the previous note rings on, but carries no NaN or
            // infinite value into this one.
            for (int ch = 0; ch < 2; ch++)
                if (!channel_sound(p, ch))
                    clear_channel(p, ch);
            return 0;
        }
        std::memset(p->aux.auxp, 0, p->aux.size);
    }
    auto at = reinterpret_cast<uintptr_t>(p->aux.auxp);
    at = (at + kSlack) & ~static_cast<uintptr_t>(kSlack);
    for (int c = 0; c < kCombs; c++)
        for (int ch = 0; ch < 2; ch++) {
            auto *b = reinterpret_cast<CombHead *>(at);
            b->count = combLen[c][ch];
            b->pos = 0;
            b->state = 0.0;
            p->comb[c][ch] = b;
            at += comb_bytes(b->count);
        }
    for (int a = 0; a < kAllpasses; a++)
        for (int ch = 0; ch < 2; ch++) {
            auto *b = reinterpret_cast<AllpassHead *>(at);
            b->count = allpassLen[a][ch];
            b->pos = 0;
            p->allpass[a][ch] = b;
            at += allpass_bytes(b->count);
        }
    p->work = reinterpret_cast<MYFLT *>(at);
    p->prvDampFactor = -1.0f;
    p->srFact = ownRate ? std::pow(kReferenceRate / rate, 0.8) : 1.0;
    return 0;
}

void run_channel(Freeverb *p, int ch, const MYFLT *in, MYFLT *out, int n, double feedback, double damp)
{
    // A NaN or infinite sample reaches a comb's low-pass state within one
    // loop and stays there; the channel's lines are cleared with the states.
    bool gone = false;
    for (auto &pair : p->comb)
        gone |= !quarel::state_sound(pair[ch]->state);
    if (gone)
        clear_channel(p, ch);
    MYFLT *work = p->work;
    for (int j = 0; j < n; j++)
        work[j] = 0.0f;
    for (int c = 0; c < kCombs; c++) {
        CombHead *b = p->comb[c][ch];
        MYFLT *buf = b->samples();
        const int32_t len = b->count;
        int32_t pos = b->pos;
        double state = b->state;
        for (int j = 0; j < n; j++) {
            const MYFLT x = buf[pos];
            work[j] += x;
            state = damp * state + (1.0 - damp) * x;
            buf[pos] = static_cast<MYFLT>(state * feedback + in[j]);
            if (++pos >= len)
                pos = 0;
        }
        b->pos = pos;
        b->state = state;
    }
    for (int a = 0; a < kAllpasses; a++) {
        AllpassHead *b = p->allpass[a][ch];
        MYFLT *buf = b->samples();
        const int32_t len = b->count;
        int32_t pos = b->pos;
        for (int j = 0; j < n; j++) {
            const MYFLT x = work[j];
            const MYFLT y = buf[pos];
            buf[pos] = y * 0.5f;
            buf[pos] += x;
            if (++pos >= len)
                pos = 0;
            work[j] = y - x;
        }
        b->pos = pos;
    }
    for (int j = 0; j < n; j++)
        out[j] = work[j] * 0.015f;
}

int freeverb_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Freeverb *>(data);
    if (!p->aux.auxp || p->aux.size == 0 || !p->work)
        return quarel::perf_error(q, "%s", Str("freeverb: not initialised"));
    const double feedback = static_cast<double>(*p->kRoomSize) * 0.28 + 0.7;
    if (*p->kDampFactor != p->prvDampFactor) {
        p->prvDampFactor = *p->kDampFactor;
        double d = static_cast<double>(p->prvDampFactor) * 0.4;
        if (*p->iSampleRate >= 1000.0f)
            d = std::pow(d, p->srFact);
        p->dampValue = d;
    }
    const int n = q->ksmps;
    run_channel(p, 0, p->aInL, p->aOutL, n, feedback, p->dampValue);
    run_channel(p, 1, p->aInR, p->aOutR, n, feedback, p->dampValue);
    return 0;
}

}  // namespace

int freeverb_init_(QUAREL *q)
{
    return q->quarelAppendOpcode(q, "freeverb", sizeof(Freeverb), quarel::kInitAudio, "aa", "aakkjo",
                                 freeverb_set, nullptr, freeverb_perf);
}
