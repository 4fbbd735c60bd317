// Stereo reverberator: eight delay lines in a feedback delay network. Each
// line is read at a slowly, randomly moving position (four-point cubic
// interpolation), low-passed by a one-pole filter and fed back into all
// eight through the negated Householder reflection. Even lines take and
// give the left channel, odd lines the right.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kLines = 8;

struct LineParams {
    double delay;      // seconds
    double variation;  // seconds of random movement
    double rate;       // segments per second
    double seed;
};

constexpr LineParams kParams[kLines] = {
    {2473.0 / 44100.0, 0.0010, 3.100, 1966.0},  {2767.0 / 44100.0, 0.0011, 3.500, 29491.0},
    {3217.0 / 44100.0, 0.0017, 1.110, 22937.0}, {3557.0 / 44100.0, 0.0006, 3.973, 9830.0},
    {3907.0 / 44100.0, 0.0010, 2.341, 20643.0}, {4127.0 / 44100.0, 0.0011, 1.897, 22937.0},
    {2143.0 / 44100.0, 0.0017, 0.891, 29491.0}, {1933.0 / 44100.0, 0.0006, 3.221, 14417.0}};

constexpr double kInputScale = 0.25;
constexpr double kOutputGain = 0.35;
constexpr int kFracBits = 28;
constexpr int32_t kFracOne = 1 << kFracBits;
constexpr int32_t kFracMask = kFracOne - 1;
constexpr double kFracScale = 268435456.0;
constexpr double kSeedScale = 32768.0;

// Blocks start on 16-byte boundaries of their real addresses; the engine's
// blocks already do, so no slack is needed where that holds.
constexpr size_t kAlign = 16;
constexpr size_t kSlack = alignof(std::max_align_t) >= kAlign ? 0 : kAlign - 1;

struct DelayLine {
    int32_t writePos;
    int32_t bufferSize;
    int32_t readPos;
    int32_t readPosFrac;  // 2^-28 of a sample
    int32_t readPosFracInc;
    int32_t seedVal;      // a signed 16-bit value
    int32_t randLinesCnt; // samples left in the segment
    double filterState;
    MYFLT *samples() { return reinterpret_cast<MYFLT *>(this + 1); }
};

struct Reverbfdn {
    OpcodeInstanceHeader h;
    MYFLT *aoutL, *aoutR, *ainL, *ainR, *kFeedBack, *kLPFreq, *iSampleRate, *iPitchMod, *iSkipInit;
    double sampleRate;
    double dampFact;
    MYFLT prvLPFreq;
    int32_t initDone;
    DelayLine *lines[kLines];
    AuxChunk auxData;
};

constexpr size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

int32_t line_size(int k, double rate, double pitchMod)
{
    const LineParams &lp = kParams[k];
    return static_cast<int32_t>(rate * (lp.delay + lp.variation * pitchMod * 1.125) + 16.5);
}

size_t line_bytes(int32_t n) { return round_up(sizeof(DelayLine) + static_cast<size_t>(n) * sizeof(MYFLT)); }

void next_segment(const Reverbfdn *p, int k, DelayLine *lp)
{
    if (lp->seedVal < 0)
        lp->seedVal += 0x10000;
    lp->seedVal = (lp->seedVal * 15625 + 1) & 0xFFFF;
    if (lp->seedVal >= 0x8000)
        lp->seedVal -= 0x10000;
    const double rate = p->sampleRate;
    lp->randLinesCnt = static_cast<int32_t>(rate / kParams[k].rate + 0.5);
    double d0 = static_cast<double>(lp->readPos) + static_cast<double>(lp->readPosFrac) / kFracScale;
    d0 = static_cast<double>(lp->writePos) - d0;
    while (d0 < 0.0)
        d0 += lp->bufferSize;
    d0 /= rate;
    const double d1 = kParams[k].delay +
                      *p->iPitchMod * lp->seedVal * kParams[k].variation / kSeedScale;
    double inc = (rate * (d0 - d1) / lp->randLinesCnt + 1.0) * kFracScale + 0.5;
    // Within the lines' limits the step stays near one sample; the bounds
    // only keep the conversion defined.
    if (!(inc >= 0.0))
        inc = 0.0;
    else if (inc > 4.0 * kFracScale)
        inc = 4.0 * kFracScale;
    lp->readPosFracInc = static_cast<int32_t>(inc);
}

// Every line's samples and low-pass state, as init leaves them; positions
// and random segments go on.
void clear_lines(Reverbfdn *p)
{
    for (DelayLine *lp : p->lines) {
        lp->filterState = 0.0;
        std::memset(lp->samples(), 0, static_cast<size_t>(lp->bufferSize) * sizeof(MYFLT));
    }
}

// Whether the lines hold no NaN or infinite value: every sample is scanned.
bool lines_sound(Reverbfdn *p)
{
    for (DelayLine *lp : p->lines)
        if (!quarel::state_sound(lp->filterState) ||
            !quarel::all_sound(lp->samples(), static_cast<size_t>(lp->bufferSize)))
            return false;
    return true;
}

int reverbfdn_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Reverbfdn *>(data);
    const double rate = *p->iSampleRate > 0.0f ? static_cast<double>(*p->iSampleRate)
                                               : static_cast<double>(q->sr);
    if (!(rate >= 5000.0 && rate <= 1000000.0))
        return quarel::init_error(q, "%s", Str("reverbfdn: sample rate is out of range"));
    const double pitchMod = *p->iPitchMod;
    if (!(pitchMod >= 0.0 && pitchMod <= 20.0))
        return quarel::init_error(q, "%s", Str("reverbfdn: invalid pitch modulation factor"));
    size_t total = kSlack;
    for (int k = 0; k < kLines; k++)
        total += line_bytes(line_size(k, rate, pitchMod));
    if (p->auxData.size != total || !p->auxData.auxp) {
        quarelAuxAlloc(q, total, &p->auxData);
    } else {
        if (p->initDone && *p->iSkipInit != 0.0f) {
            // The tail of the previous note rings on, but carries no NaN or
            // infinite value into this one.
            if (!lines_sound(p))
                clear_lines(p);
            return 0;
        }
        std::memset(p->auxData.auxp, 0, total);
    }
    p->sampleRate = rate;
    auto at = reinterpret_cast<uintptr_t>(p->auxData.auxp);
    at = (at + kSlack) & ~static_cast<uintptr_t>(kSlack);
    for (int k = 0; k < kLines; k++) {
        auto *lp = reinterpret_cast<DelayLine *>(at);
        p->lines[k] = lp;
        lp->bufferSize = line_size(k, rate, pitchMod);
        at += line_bytes(lp->bufferSize);
        lp->writePos = 0;
        lp->seedVal = static_cast<int32_t>(kParams[k].seed + 0.5);
        const double x = lp->bufferSize -
                         rate * (kParams[k].delay +
                                 pitchMod * lp->seedVal * kParams[k].variation / kSeedScale);
        const double whole = std::trunc(x);
        lp->readPos = static_cast<int32_t>(whole);
        lp->readPosFrac = static_cast<int32_t>((x - whole) * kFracScale + 0.5);
        next_segment(p, k, lp);
        lp->filterState = 0.0;
    }
    p->dampFact = 1.0;
    p->prvLPFreq = 0.0f;
    p->initDone = 1;
    return 0;
}

int reverbfdn_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Reverbfdn *>(data);
    if (p->initDone <= 0 || !p->auxData.auxp)
        return quarel::perf_error(q, "%s", Str("reverbfdn: not initialised"));
    if (*p->kLPFreq != p->prvLPFreq) {
        p->prvLPFreq = *p->kLPFreq;
        const double c = 2.0 - std::cos(p->prvLPFreq * 6.283185307179586 / p->sampleRate);
        p->dampFact = c - std::sqrt(c * c - 1.0);
    }
    // A NaN or infinite sample reaches a line's low-pass state within one
    // delay and stays there, and the network feeds it to every line: all are
    // cleared with the states.
    bool gone = false;
    for (const DelayLine *lp : p->lines)
        gone |= !quarel::state_sound(lp->filterState);
    if (gone)
        clear_lines(p);
    const double feedback = *p->kFeedBack, damp = p->dampFact;
    const MYFLT *inL = p->ainL, *inR = p->ainR;
    MYFLT *outL = p->aoutL, *outR = p->aoutR;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        double s = 0.0;
        for (DelayLine *lp : p->lines)
            s += lp->filterState;
        s *= kInputScale;
        const double mixL = inL[i] + s, mixR = inR[i] + s;
        double sumL = 0.0, sumR = 0.0;
        for (int k = 0; k < kLines; k++) {
            DelayLine *lp = p->lines[k];
            MYFLT *buf = lp->samples();
            const int32_t size = lp->bufferSize;
            buf[lp->writePos] = static_cast<MYFLT>(((k & 1) ? mixR : mixL) - lp->filterState);
            if (++lp->writePos >= size)
                lp->writePos -= size;
            if (lp->readPosFrac >= kFracOne) {
                lp->readPos += lp->readPosFrac >> kFracBits;
                lp->readPosFrac &= kFracMask;
            }
            if (lp->readPos >= size)
                lp->readPos -= size;
            const int32_t r = lp->readPos;
            double vm1, v0, v1, v2;
            if (r > 0 && r < size - 2) {
                vm1 = buf[r - 1];
                v0 = buf[r];
                v1 = buf[r + 1];
                v2 = buf[r + 2];
            } else {
                int32_t j = r - 1;
                if (j < 0)
                    j += size;
                vm1 = buf[j];
                v0 = buf[r];
                j = r + 1;
                if (j >= size)
                    j -= size;
                v1 = buf[j];
                j = r + 2;
                if (j >= size)
                    j -= size;
                v2 = buf[j];
            }
            const double f = lp->readPosFrac / kFracScale;
            double a2 = (f * f - 1.0) / 6.0;
            double a1 = (f + 1.0) * 0.5;
            const double am1 = a1 - 1.0 - a2;
            const double a0 = 3.0 * a2 - f;
            a1 -= 3.0 * a2;
            double v = v0 + f * (am1 * vm1 + a0 * v0 + a1 * v1 + a2 * v2);
            lp->readPosFrac += lp->readPosFracInc;
            v *= feedback;
            v = v + (lp->filterState - v) * damp;
            lp->filterState = v;
            if (k & 1)
                sumR += v;
            else
                sumL += v;
            if (--lp->randLinesCnt <= 0)
                next_segment(p, k, lp);
        }
        outL[i] = static_cast<MYFLT>(sumL * kOutputGain);
        outR[i] = static_cast<MYFLT>(sumR * kOutputGain);
    }
    return 0;
}

}  // namespace

int reverbfdn_init_(QUAREL *q)
{
    return q->quarelAppendOpcode(q, "reverbfdn", sizeof(Reverbfdn), quarel::kInitAudio, "aa",
                                 "aakkjpo", reverbfdn_init, nullptr, reverbfdn_perf);
}
