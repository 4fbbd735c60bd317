// Pitch and RMS of an audio signal by the average magnitude difference
// function, smoothed by running medians.
#include "opcodes/analysis/pitchamdf.h"

#include "engine/core/engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

using quarel::init_error;
using quarel::perf_error;

// Selects by partitioning rather than sorting fully: each pass fixes one pivot and keeps only the
// side that holds the wanted rank. An empty set gives 0. The input order is lost, so callers that
// need it pass a copy.
MYFLT medianvalue(uint32_t n, MYFLT *values)
{
    if (n == 0)
        return 0.0f;
    // Counted from 1, as the selection is written.
    auto v = [values](uint32_t i) -> MYFLT & { return values[i - 1]; };
    const uint32_t rank = (n + 1) / 2;
    uint32_t l = 1, r = n;
    for (;;) {
        if (r <= l + 1) {
            if (r == l + 1 && v(r) < v(l))
                std::swap(v(l), v(r));
            return v(rank);
        }
        // Takes the middle element as a candidate and orders three values so that the pivot ends
        // up at l, with a value no larger at l + 1 and one no smaller at r. The inner scans have
        // no bounds check and rely on those two.
        std::swap(v((l + r) >> 1), v(l + 1));
        if (v(l + 1) > v(r))
            std::swap(v(l + 1), v(r));
        if (v(l) > v(r))
            std::swap(v(l), v(r));
        if (v(l + 1) > v(l))
            std::swap(v(l + 1), v(l));
        // values[l + 1] <= pivot values[l] <= values[r] bound both scans.
        uint32_t i = l + 1, j = r;
        const MYFLT pivot = v(l);
        for (;;) {
            do
                i++;
            while (v(i) < pivot);
            do
                j--;
            while (v(j) > pivot);
            if (j < i)
                break;
            std::swap(v(i), v(j));
        }
        // Puts the pivot in its final place j. When j is the wanted rank both conditions below
        // hold, the range becomes empty and the next pass returns.
        v(l) = v(j);
        v(j) = pivot;
        if (j >= rank)
            r = j - 1;
        if (j <= rank)
            l = i;
    }
}

namespace {

// A count of samples from a rate quotient, kept inside int32 range.
int32_t samples(double x)
{
    // Limiting to a quarter of the range lets later sums such as a period plus an interval, or
    // twice a half size plus one, stay in int32. NaN takes the lower limit.
    if (!(x > INT32_MIN / 4))
        return INT32_MIN / 4;
    if (!(x < INT32_MAX / 4))
        return INT32_MAX / 4;
    return static_cast<int32_t>(x);
}

// A buffer at least this size is cleared; a smaller one is replaced.
void fresh(QUAREL *q, AuxChunk &chunk, size_t count)
{
    const size_t bytes = count * sizeof(MYFLT);
    if (chunk.auxp != nullptr && chunk.size >= bytes)
        std::memset(chunk.auxp, 0, chunk.size);
    else
        quarelAuxAlloc(q, bytes, &chunk);
}

int32_t median_size(MYFLT halfSize)
{
    // An odd size gives a true middle: a half size of 3 makes 7. A half size below 1 gives 0,
    // which switches the median off.
    return halfSize < 1 ? 0 : 2 * samples(halfSize) + 1;
}

// Puts a raw value into a median store and returns the median computed
// n / 2 values earlier.
MYFLT delayed_median(AuxChunk &store, int32_t n, int32_t &position, MYFLT value)
{
    // One buffer holds three runs of n values: the ring of raw values, a scratch copy for
    // medianvalue to reorder, and the ring of medians. This is why the stores are allocated at
    // three times n.
    MYFLT *raw = static_cast<MYFLT *>(store.auxp);
    MYFLT *scratch = raw + n;
    MYFLT *medians = scratch + n;
    raw[position] = value;
    std::memcpy(scratch, raw, static_cast<size_t>(n) * sizeof(MYFLT));
    medians[position] = medianvalue(static_cast<uint32_t>(n), scratch);
    // With n 7 and position 6 this reads slot 3, written three calls ago. Until n / 2 further
    // values have come in, the slot read has not been written since init.
    const MYFLT out = medians[(position + n / 2 + 1) % n];
    position = (position + 1) % n;
    return out;
}

void analyse(PitchAmdf *p)
{
    MYFLT *buf = static_cast<MYFLT *>(p->buffer.auxp);
    const int32_t n = p->size;
    // Lags below 0 would read before the buffer.
    const int32_t first = p->minperi > 0 ? p->minperi : 0;
    MYFLT best = 0.0f;
    int32_t bestLag = first;
    // Sums the absolute difference between the buffer and its copy shifted by each lag; the
    // smallest sum marks the period. The reads reach buf[n + maxperi - 1], so the allocation is
    // longer than size.
    for (int32_t lag = first; lag <= p->maxperi; lag++) {
        MYFLT sum = 0.0f;
        const MYFLT *shifted = buf + lag;
        for (int32_t i = 0; i < n; i++)
            sum += std::fabs(shifted[i] - buf[i]);
        // The first lag sets the starting value. The strict comparison keeps the shortest of
        // several equally good lags.
        if (lag == first || sum < best) {
            best = sum;
            bestLag = lag;
        }
    }
    p->peri = bestLag;
    // The newest maxperi samples move to the front and writing resumes after them. With a longest
    // period of 441 and an interval of 100, each further analysis comes after 100 new samples. The
    // two ranges may overlap, hence memmove.
    const int32_t interval = n - p->maxperi;
    std::memmove(buf, buf + interval, static_cast<size_t>(p->maxperi) * sizeof(MYFLT));
    p->index = p->maxperi;
    if (p->medisize)
        p->peri = static_cast<int32_t>(
            delayed_median(p->median, p->medisize, p->mediptr, static_cast<MYFLT>(p->peri)));
}

}  // namespace

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Instrumented for fuzzing, up-sampling by millions outlasts any time limit.
constexpr int32_t kMostUpsampling = 16;
#else
constexpr int32_t kMostUpsampling = INT32_MAX / 4;
#endif

int pitchamdfset(QUAREL *q, void *data)
{
    auto *p = static_cast<PitchAmdf *>(data);
    const double sr = q->sr;
    p->inerr = 0;
    const MYFLT factor = *p->idowns;
    // Exactly one of upsamp and downsamp ends up nonzero, and pitchamdf picks its input loop by
    // upsamp. Periods from here on are counted at srate, not at the engine's rate.
    if (factor < -1.9f) {
        p->upsamp = std::min(samples(-factor), kMostUpsampling);
        p->downsamp = 0;
        p->srate = static_cast<MYFLT>(sr * p->upsamp);
    } else {
        p->downsamp = factor > 0 ? samples(factor) : 0;
        if (p->downsamp < 1)
            p->downsamp = 1;
        p->upsamp = 0;
        p->srate = static_cast<MYFLT>(sr / p->downsamp);
    }
    const double rate = p->srate;
    // Periods run opposite to frequencies: at 44100 Hz, 1000 and 100 cps give lags 44 to 441.
    p->minperi = samples(rate / *p->imaxcps);
    p->maxperi = samples(rate / *p->imincps + 0.5);
    if (p->maxperi <= p->minperi) {
        // pitchamdf checks this flag because a buffer from an earlier init may still be present
        // after the refusal.
        p->inerr = 1;
        return init_error(q, "%s", Str("pitchamdf: maxcps must be > mincps !"));
    }
    // Negative frequencies give negative periods: no lag below 0 is measured,
    // and the buffer must not shrink below its interval.
    if (p->maxperi < 0)
        p->maxperi = 0;
    int32_t interval = *p->iexcps < 1 ? p->maxperi : samples(rate / *p->iexcps);
    // An interval shorter than a block is replaced by one block counted at the analysis rate: 64
    // samples with a downsampling of 2 give 32.
    if (interval < q->ksmps)
        interval = p->downsamp ? q->ksmps / p->downsamp : samples(static_cast<double>(q->ksmps) * p->upsamp);
    // The shift after each analysis needs at least one new sample.
    if (interval < 1)
        interval = 1;
    p->size = p->maxperi + interval;
    p->index = 0;
    p->readp = 0;
    p->lastval = 0.0f;
    // Until the first analysis the reported pitch comes from icps or, below 1, from the middle
    // period: lags 44 and 441 give 242.
    p->peri = *p->icps < 1 ? (p->minperi + p->maxperi) / 2 : samples(rate / *p->icps);

    p->rmsmedisize = median_size(*p->irmsmedi);
    p->rmsmediptr = 0;
    if (p->rmsmedisize)
        fresh(q, p->rmsmedian, 3 * static_cast<size_t>(p->rmsmedisize));
    p->medisize = median_size(*p->imedi);
    p->mediptr = 0;
    if (p->medisize)
        fresh(q, p->median, 3 * static_cast<size_t>(p->medisize));
    fresh(q, p->buffer, static_cast<size_t>(interval) + 2 * static_cast<size_t>(p->maxperi) + 2);
    return 0;
}

int pitchamdf(QUAREL *q, void *data)
{
    auto *p = static_cast<PitchAmdf *>(data);
    if (p->inerr || p->buffer.auxp == nullptr)
        return perf_error(q, "%s", Str("pitchamdf: not initialised"));
    MYFLT *buf = static_cast<MYFLT *>(p->buffer.auxp);
    const MYFLT *in = p->asig;
    const int32_t ksmps = q->ksmps;
    if (p->upsamp) {
        const int32_t up = p->upsamp;
        for (int32_t i = p->readp; i < ksmps; i++) {
            const MYFLT x = in[i];
            const MYFLT d = (x - p->lastval) / static_cast<MYFLT>(up);
            p->lastval = x;
            MYFLT v = x;
            for (int32_t k = 0; k < up; k++) {
                v += d;
                buf[p->index++] = v;
                // analyse moves index back to maxperi, which is below size because the interval is
                // at least 1. Each write therefore has a free slot, even with several analyses in
                // one block.
                if (p->index >= p->size)
                    analyse(p);
            }
        }
        p->readp = 0;
    } else {
        do {
            buf[p->index++] = in[p->readp];
            p->readp += p->downsamp;
            if (p->index >= p->size)
                analyse(p);
        } while (p->readp < ksmps);
        // Carries the step across blocks: with 64 samples and a step of 3, reading ends at 66 and
        // the next block starts at sample 2.
        p->readp %= ksmps;
    }

    const int32_t n = p->size;
    const int32_t room = static_cast<int32_t>(p->buffer.size / sizeof(MYFLT));
    // An initial period longer than the buffer measures the whole buffer.
    const int32_t len = p->peri < n ? p->peri : n;
    MYFLT rms = 0.0f;
    if (len > 0) {
        // Start of the last len samples: with n 500, index 450 and len 100 it is 350. Adding n
        // keeps the operand positive, and the check below keeps the run inside the allocation.
        int32_t start = (n + p->index - len) % n;
        if (start + len > room)
            start = room - len;
        double sum = 0.0;
        for (int32_t i = start; i < start + len; i++)
            sum += static_cast<double>(buf[i]) * buf[i];
        rms = static_cast<MYFLT>(std::sqrt(sum / len));
    }
    if (p->rmsmedisize)
        rms = delayed_median(p->rmsmedian, p->rmsmedisize, p->rmsmediptr, rms);
    *p->kcps = p->peri ? p->srate / static_cast<MYFLT>(p->peri) : 0.0f;
    *p->krms = rms;
    return 0;
}
