// Dynamics: a look-ahead compressor, limiter, expander and noise gate in one,
// and a waveshaper that divides its input by its own slowly moving level so
// the shape of the distortion does not depend on loudness.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstdint>

namespace {

// ln 10 / 20: decibels to natural-log units.
constexpr double kDbToLog = 0.11512925;
// Every last-seen value starts here, a value no argument takes, so the
// first period derives everything.
constexpr MYFLT kUnseen = 2147483648.0f;
// Rings longer than this would not fit a chunk's 32-bit size.
constexpr double kMaxLookahead = static_cast<double>(UINT32_MAX / (2 * sizeof(MYFLT)));

// The argument pointers after h stand in the order of the row's type strings, output first. The
// copies from thresh to currls hold the arguments last seen, so compress redoes their logarithms
// and exponentials only when one changes, while level, gain and the ring positions carry over
// between periods.
struct Compress {
    OpcodeInstanceHeader h;
    MYFLT *ar, *aasig, *acsig, *kthresh, *kloknee, *khiknee, *kratio, *katt, *krls, *ilook;
    MYFLT thresh, loknee, hiknee, ratio, curatt, currls;
    MYFLT threshLinear, kneeLinear, kneeWidth, kneeGain, kneeCurve, slope;
    double level;
    // Smoothing weights from time_coefs: the C2 of a pair multiplies the new value, the C1 the old
    // level, and together they make 1.
    double attC2, attC1, relC2, relC1;
    double gain;
    // One block holds two rings of equal length, audio first, so controlStart is also the end of
    // the audio ring. Both positions step and wrap together, which keeps a slot's audio and
    // control at the same moment.
    MYFLT *audioStart, *controlStart, *audioPos, *controlPos, *controlEnd;
    MYFLT ringMax;
    MYFLT *maxPos;
    // Set when level moves and cleared once the gain is computed from it, so a steady level costs
    // no logarithm.
    int32_t newLevel;
    AuxChunk aux;
};

// Only meanSquare and prevDivisor carry sound from period to period; distort_set derives the rest.
struct Distort {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *kdist, *ifn, *ihp, *istor;
    double c1, c2;
    MYFLT meanSquare, prevDivisor, minDivisor;
    MYFLT halfLength, length;
    MYFLT firstValue, guardValue;
    FunctionTable *ftp;
};

int compress_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Compress *>(data);
    p->thresh = p->loknee = p->hiknee = p->ratio = p->curatt = p->currls = kUnseen;
    const double want = static_cast<double>(*p->ilook) * q->sr;
    // The negated test also refuses a look-ahead that is not a number, before the cast to an
    // integer below.
    if (!(want <= kMaxLookahead))
        return quarel::init_error(q, Str("compress: look-ahead time %g too long"),
                                  static_cast<double>(*p->ilook));
    // Zero, negative or sub-sample look-ahead still gets one slot. Half a second at a rate of
    // 48000 gives 24000 slots, and so a delay of 24000 samples.
    int32_t n = want >= 1.0 ? static_cast<int32_t>(want) : 1;
    // Re-zeroed even when the size is unchanged: a new note starts silent.
    quarelAuxAlloc(q, 2 * static_cast<size_t>(n) * sizeof(MYFLT), &p->aux);
    auto *ring = static_cast<MYFLT *>(p->aux.auxp);
    p->audioStart = p->audioPos = ring;
    p->controlStart = p->controlPos = ring + n;
    p->controlEnd = ring + 2 * n;
    // maxPos must name a slot that holds ringMax; in a ring of zeros the last one serves.
    p->maxPos = p->controlEnd - 1;
    p->ringMax = 0.0f;
    p->level = 0.0;
    p->newLevel = 0;
    // A gain left from an earlier note is no gain of this one.
    p->gain = 1.0;
    return 0;
}

// Times under one sample (or not a number) follow at once.
void time_coefs(QUAREL *q, MYFLT t, double &c2, double &c1)
{
    // The old value's weight is a half raised to onedsr / t, so the remaining distance halves
    // every t. For t of ten sample periods c1 is about 0.933, and ten steps leave half the
    // distance.
    c1 = !(t >= q->onedsr) ? 0.0 : std::pow(0.5, static_cast<double>(q->onedsr) / t);
    c2 = 1.0 - c1;
}

// Largest value of the control ring, scanning from the oldest slot to the
// newest so that the newest of equal values wins.
void rescan(Compress *p)
{
    // compress has just put the newest value at controlPos, so the slot after it is the oldest. In
    // a ring of one slot this wraps to that same slot.
    MYFLT *at = p->controlPos + 1 == p->controlEnd ? p->controlStart : p->controlPos + 1;
    MYFLT best = *at;
    MYFLT *bestPos = at;
    // Of equal values the newer stays in the ring longer, which puts off the next scan.
    for (MYFLT *s = at + 1; s < p->controlEnd; s++)
        if (*s >= best) {
            best = *s;
            bestPos = s;
        }
    // If the oldest slot was controlStart, the loop above has covered the whole ring.
    if (at != p->controlStart)
        for (MYFLT *s = p->controlStart; s <= p->controlPos; s++)
            if (*s >= best) {
                best = *s;
                bestPos = s;
            }
    p->ringMax = best;
    p->maxPos = bestPos;
}

int compress(QUAREL *q, void *data)
{
    auto *p = static_cast<Compress *>(data);
    if (!p->aux.auxp)
        return quarel::perf_error(q, "%s", Str("compress: not initialised"));
    // Levels are measured on a scale where zeroDbfs is 32768, and the output is divided by s
    // again. A threshold of 90 dB is then about 31623.
    const MYFLT s = 32768.0f / q->zeroDbfs;
    if (*p->kthresh != p->thresh) {
        p->thresh = *p->kthresh;
        p->threshLinear = static_cast<MYFLT>(std::exp(p->thresh * kDbToLog));
    }
    if (*p->kloknee != p->loknee || *p->khiknee != p->hiknee || *p->kratio != p->ratio) {
        p->loknee = *p->kloknee;
        p->hiknee = *p->khiknee;
        p->ratio = *p->kratio;
        p->kneeLinear = static_cast<MYFLT>(std::exp(p->loknee * kDbToLog));
        MYFLT width = p->hiknee - p->loknee;
        p->kneeWidth = width < 0.0f ? 0.0f : width;
        // The floor keeps zero and negative ratios out of the division. At ratio 2 the slope is
        // about -0.0576 per dB, taking half a dB off for each dB above the knee; a ratio below 1
        // turns it positive and raises the gain.
        MYFLT r = p->ratio < 0.01f ? 0.01f : p->ratio;
        p->slope = (1.0f - r) * 0.1151292473f / r;
        if (p->kneeWidth > 0.0f) {
            // Inside the knee the log gain is a parabola that meets the straight line at kneeWidth
            // with equal value and slope. For knees at 48 and 60 dB and ratio 3, slope is -0.0768
            // and kneeGain exp(-0.0768 * 12 / 2), about 0.63 or -4 dB.
            p->kneeCurve = p->slope * 0.5f / p->kneeWidth;
            p->kneeGain = std::exp(p->kneeCurve * p->kneeWidth * p->kneeWidth);
        } else {
            p->kneeGain = 1.0f;
        }
    }
    if (*p->katt != p->curatt) {
        p->curatt = *p->katt;
        time_coefs(q, p->curatt, p->attC2, p->attC1);
    }
    if (*p->krls != p->currls) {
        p->currls = *p->krls;
        time_coefs(q, p->currls, p->relC2, p->relC1);
    }
    const MYFLT *in = p->aasig, *ctl = p->acsig;
    MYFLT *out = p->ar;
    const double threshLinear = p->threshLinear, kneeLinear = p->kneeLinear;
    const MYFLT kneeWidth = p->kneeWidth, kneeCurve = p->kneeCurve, slope = p->slope,
                kneeGain = p->kneeGain, loknee = p->loknee;
    double level = p->level, gain = p->gain;
    const int n = q->ksmps;
    for (int i = 0; i < n; i++) {
        // Both slots are read before they are overwritten, so they give what was stored one full
        // ring ago.
        MYFLT a = *p->audioPos;
        const double cd = *p->controlPos;
        *p->audioPos = in[i] * s;
        const MYFLT v = std::fabs(ctl[i] * s);
        *p->controlPos = v;
        // Overwriting the slot of the maximum loses it, so only then is a scan needed; otherwise
        // one comparison keeps ringMax right.
        if (p->controlPos == p->maxPos) {
            rescan(p);
        } else if (v >= p->ringMax) {
            p->ringMax = v;
            p->maxPos = p->controlPos;
        }
        // Attack follows the delayed control, in step with the delayed audio. Release waits until
        // level exceeds all that is still in the ring: a level of 1000 holds while a value of 1000
        // is yet to come, instead of dipping just before it.
        if (cd > level) {
            level = p->attC2 * cd + p->attC1 * level;
            p->newLevel = 1;
        } else if (level > p->ringMax) {
            level = p->relC2 * cd + p->relC1 * level;
            p->newLevel = 1;
        }
        // The knee is tested first, so a threshold set above it does not gate louder levels.
        // Between threshold and knee the sample passes unchanged.
        if (level > kneeLinear) {
            if (p->newLevel) {
                p->newLevel = 0;
                const MYFLT over = static_cast<MYFLT>(std::log(level + 0.001) / kDbToLog) - loknee;
                gain = kneeWidth > over ? std::exp(static_cast<double>(kneeCurve * over * over))
                                        : std::exp(static_cast<double>(slope * (over - kneeWidth))) *
                                              kneeGain;
            }
            a *= static_cast<MYFLT>(gain);
        } else if (level < threshLinear) {
            a = 0.0f;
        }
        out[i] = a / s;
        p->audioPos++;
        p->controlPos++;
        if (p->audioPos == p->controlStart) {
            p->audioPos = p->audioStart;
            p->controlPos = p->controlStart;
        }
    }
    p->level = level;
    p->gain = gain;
    return 0;
}

int distort_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Distort *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ifn);
    if (!ftp)
        return quarel::lookup_failed(q);
    p->ftp = ftp;
    p->length = static_cast<MYFLT>(ftp->flen);
    p->halfLength = 0.5f * p->length;
    p->firstValue = ftp->data[0];
    p->guardValue = ftp->data[ftp->flen];
    // With ihp at 0, b and c2 are 1 and c1 is 0, so the mean square never moves; a larger b gives
    // a smaller c2 and a quicker follower.
    const double b = 2.0 - std::cos(static_cast<double>(*p->ihp) * q->tpidsr);
    p->c2 = b - std::sqrt(b * b - 1.0);
    p->c1 = 1.0 - p->c2;
    p->minDivisor = q->zeroDbfs / 32768.0f;
    // A fresh instance has no divisor to keep, even when told to keep it.
    if (*p->istor == 0.0f || p->prevDivisor == 0.0f) {
        p->meanSquare = 0.0f;
        p->prevDivisor = p->minDivisor * 1000.0f;
    }
    return 0;
}

int distort(QUAREL *q, void *data)
{
    auto *p = static_cast<Distort *>(data);
    if (!p->ftp)
        return quarel::perf_error(q, "%s", Str("distort: not initialised"));
    const MYFLT *in = p->asig;
    MYFLT *out = p->ar;
    const int n = q->ksmps;
    MYFLT ms = p->meanSquare;
    // The whole period is measured before any of it is shaped, so the divisor already reflects
    // this period's level.
    for (int i = 0; i < n; i++)
        ms = static_cast<MYFLT>(p->c1 * in[i] * in[i] + p->c2 * ms);
    p->meanSquare = ms;
    MYFLT rms = std::sqrt(ms);
    if (rms < p->minDivisor)
        rms = p->minDivisor;
    MYFLT amount = *p->kdist;
    if (!(amount >= 0.001f))
        amount = 0.001f;
    // The divisor glides to its new target across the period, since a jump would click. A larger
    // kdist lowers it, and the input then reaches further out in the table.
    const MYFLT step = (rms / amount - p->prevDivisor) * q->ksmpsReciprocal;
    MYFLT d = p->prevDivisor;
    const MYFLT *table = p->ftp->data;
    const MYFLT half = p->halfLength, length = p->length;
    for (int i = 0; i < n; i++) {
        // Inputs from -d to d span the table: 0 reads its middle, and with d at 0.2 an input of
        // 0.1 lands at three quarters of its length. Multiplying by d afterwards restores the
        // level.
        const MYFLT pos = half * (in[i] / d + 1.0f);
        MYFLT value;
        // Written so that a position that is not a number reads an end.
        if (!(pos > 0.0f)) {
            value = p->firstValue;
        } else if (!(pos < length)) {
            value = p->guardValue;
        } else {
            const int32_t j = static_cast<int32_t>(pos);
            const MYFLT frac = pos - static_cast<MYFLT>(j);
            // pos is below length here, so j + 1 reaches at most the guard point at data[flen].
            value = table[j] + frac * (table[j + 1] - table[j]);
        }
        out[i] = value * d;
        d += step;
    }
    p->prevDivisor = d;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;
using quarel::kTableRead;

OpcodeEntry compress_rows[] = {
    row("compress", sizeof(Compress), kInitAudio, "a", "aakkkkkki", compress_set, nullptr, compress),
    row("distort", sizeof(Distort), kInitAudio | kTableRead, "a", "akiqo", distort_set, nullptr,
        distort),
};

}  // namespace

long compress_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(compress_rows, rows);
}
