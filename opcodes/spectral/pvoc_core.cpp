// Building blocks of the older phase vocoder: frame fetch and gating,
// component extraction, frequency-to-phase conversion, spectral envelope
// warp, band-limited resampling and the shared resynthesis step.
#include "opcodes/spectral/pvoc.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/performance/instance.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quarel {

namespace {

constexpr MYFLT kPi = 3.1415927f;
constexpr MYFLT kTwoPi = 6.2831855f;
constexpr MYFLT kInvPi = 0.31830987f;
constexpr const char *kGlobalsName = "pvocGlobals";

// A frame is N/2 + 1 bins of two floats, amplitude at the even index and frequency at the odd one,
// so an N of 1024 takes 1026 floats.
size_t frame_floats(int32_t N) { return static_cast<size_t>(N) + 2; }

// Takes p out of its list without a walk. A record with no predecessor moves the head only if the
// head is p itself; both links and the mark are then cleared so that the record can be linked
// again.
template <class R>
void unlink_live(R **head, R *p)
{
    if (p->livePrev)
        p->livePrev->liveNext = p->liveNext;
    else if (*head == p)
        *head = p->liveNext;
    if (p->liveNext)
        p->liveNext->livePrev = p->livePrev;
    p->liveNext = p->livePrev = nullptr;
    p->listed = 0;
}

// Pushes p at the head of the list. The record must not be in the list already: linking the
// current head again would make it its own successor, and a walk would never end.
template <class R>
void link_live(R **head, R *p)
{
    p->livePrev = nullptr;
    p->liveNext = *head;
    if (*head)
        (*head)->livePrev = p;
    *head = p;
    p->listed = 1;
}

// The record's memory is about to go: nothing may reach it any more. The
// shared record is looked up again, as reset may have freed it first.
void release_bufread(QUAREL *q, void *data)
{
    auto *p = static_cast<PvBufRead *>(data);
    // Queried directly and not through pvoc_globals, which would create a new record where none is
    // left.
    auto *g = static_cast<PvocGlobals *>(quarelQueryGlobalVariable(q, kGlobalsName));
    if (!g || !p->listed)
        return;
    unlink_live(&g->liveBufreads, p);
    if (g->lastBufread == p)
        g->lastBufread = nullptr;
    // Consumers keep the count they last saw. A change tells them to look through the live list
    // before they touch their partner again.
    g->releases++;
}

// Does for table morphs what release_bufread does for frame readers. Both raise the same counter,
// so a release of either kind makes the consumers check their partners once.
void release_tableseg(QUAREL *q, void *data)
{
    auto *p = static_cast<TableSegments *>(data);
    auto *g = static_cast<PvocGlobals *>(quarelQueryGlobalVariable(q, kGlobalsName));
    if (!g || !p->listed)
        return;
    unlink_live(&g->liveTablesegs, p);
    if (g->lastTableseg == p)
        g->lastTableseg = nullptr;
    g->releases++;
}

// Puts the record in its live list and asks for the routine to be run when the instance is
// released. A record set up again while still listed keeps its place and is not linked twice.
template <class R>
int track(QUAREL *q, R *p, R **head, void (*routine)(QUAREL *, void *))
{
    if (!p->listed)
        link_live(head, p);
    if (p->h.instance && on_instance_release(q, p->h.instance, p, routine) != 0)
        return init_error(q, "%s", Str("memory allocate failure"));
    return 0;
}

// Compares addresses only and never reads through p, so it can be asked about a pointer whose
// memory has already gone.
template <class R>
bool alive(const R *head, const R *p)
{
    for (const R *r = head; r; r = r->liveNext)
        if (r == p)
            return true;
    return false;
}

// The sinc table at a fractional point, held inside the table.
inline MYFLT sinc_at(const MYFLT *s, MYFLT h)
{
    // Written as a negated test so that NaN is caught along with negative values before the
    // conversion to an index.
    if (!(h >= 0))
        h = 0;
    // The last point has no successor to interpolate towards, so it is returned as it is.
    if (!(h < kSincPoints - 1))
        return s[kSincPoints - 1];
    int i = static_cast<int>(h);
    return s[i] + (h - static_cast<MYFLT>(i)) * (s[i + 1] - s[i]);
}

}  // namespace

PvocGlobals *PVOC_AllocGlobals(QUAREL *q)
{
    q->quarelMessage(q, "%s\n", Str("calling alloc globals"));
    if (quarelCreateGlobalVariable(q, kGlobalsName, sizeof(PvocGlobals)) != 0)
        quarelDie(q, "%s", Str("Error allocating PVOC globals"));
    auto *g = static_cast<PvocGlobals *>(quarelQueryGlobalVariable(q, kGlobalsName));
    if (!g)
        quarelDie(q, "%s", Str("Error allocating PVOC globals"));
    // Zeroing leaves both live lists empty, no last reader or table morph, a release count of 0
    // and no sinc table, which is what makes MakeSinc build one on first use.
    std::memset(g, 0, sizeof *g);
    g->engine = q;
    return g;
}

PvocGlobals *pvoc_globals(QUAREL *q)
{
    auto *g = static_cast<PvocGlobals *>(quarelQueryGlobalVariable(q, kGlobalsName));
    return g ? g : PVOC_AllocGlobals(q);
}

int pvoc_track(QUAREL *q, PvBufRead *p)
{
    PvocGlobals *g = pvoc_globals(q);
    return track(q, p, &g->liveBufreads, release_bufread);
}

int pvoc_track(QUAREL *q, TableSegments *p)
{
    PvocGlobals *g = pvoc_globals(q);
    return track(q, p, &g->liveTablesegs, release_tableseg);
}

bool pvoc_alive(const PvocGlobals *g, const PvBufRead *p) { return alive(g->liveBufreads, p); }
bool pvoc_alive(const PvocGlobals *g, const TableSegments *p)
{
    return alive(g->liveTablesegs, p);
}

// Interpolates one whole frame between its two neighbours. The position must lie between 0 and the
// last frame. At 2.25 an amplitude of 4 in frame 2 and 8 in frame 3 gives 4 + 0.25 * 4 = 5.
void FetchIn(const float *frames, MYFLT *buf, int32_t N, MYFLT position)
{
    const size_t n = frame_floats(N);
    const size_t base = static_cast<size_t>(position);
    const MYFLT frac = position - static_cast<MYFLT>(base);
    const float *a = frames + base * n;
    // A whole position reads one frame only. On the last frame this is required, as the frame
    // after it is not there to read.
    if (frac == 0) {
        std::memcpy(buf, a, n * sizeof(MYFLT));
        return;
    }
    const float *b = a + n;
    for (size_t k = 0; k < n; k++)
        buf[k] = a[k] + frac * (b[k] - a[k]);
}

// Like FetchIn, but only for the bins firstBin, firstBin + step and so on below endBin; the other
// entries of buf keep their old contents. The step must be above 0 or the loop does not end.
void FetchInForAdd(const float *frames, MYFLT *buf, int32_t N, MYFLT position,
                   int32_t firstBin, int32_t endBin, int32_t step)
{
    const size_t n = frame_floats(N);
    const size_t base = static_cast<size_t>(position);
    const MYFLT frac = position - static_cast<MYFLT>(base);
    const float *a = frames + base * n;
    // With no fraction both pointers name the same frame, so the differences are 0 and nothing
    // past the last frame is read.
    const float *b = frac == 0 ? a : a + n;
    for (int32_t bin = firstBin; bin < endBin; bin += step) {
        const size_t k = 2 * static_cast<size_t>(bin);
        buf[k] = a[k] + frac * (b[k] - a[k]);
        buf[k + 1] = a[k + 1] + frac * (b[k + 1] - a[k + 1]);
    }
}

// Looks at the even entries only, which hold the amplitudes, in frames 0 to lastFrame inclusive.
// The result is never below 0.
MYFLT PvocMaxAmp(const float *frames, int32_t N, int32_t lastFrame)
{
    const size_t n = frame_floats(N);
    MYFLT most = 0;
    for (int32_t j = 0; j <= lastFrame; j++) {
        const float *f = frames + static_cast<size_t>(j) * n;
        for (size_t k = 0; k < n; k += 2)
            most = std::max(most, f[k]);
    }
    return most;
}

// Scales each amplitude by a table value chosen by its size relative to maxAmp. With maxAmp 2 and
// a table length of 256, an amplitude of 0.5 reads entry 64. An amplitude at or above maxAmp reads
// entry flen, so the table needs flen + 1 values.
void PvAmpGate(MYFLT *buf, int32_t bins, const FunctionTable *table, MYFLT maxAmp)
{
    const int32_t flen = table->flen;
    const MYFLT *v = table->data;
    // With no amplitude above 0 every bin reads the table's first value.
    const bool scaled = maxAmp > 0;
    for (int32_t i = 0; i < bins; i++) {
        MYFLT a = buf[2 * i];
        MYFLT x = scaled ? a / maxAmp * static_cast<MYFLT>(flen) : 0;
        int32_t k = x > 0 ? (x < static_cast<MYFLT>(flen) ? static_cast<int32_t>(x) : flen) : 0;
        buf[2 * i] = a * v[k];
    }
}

// Writes lastFrame copied frames and one zeroed frame to out, then scales the copied amplitudes by
// how far each bin's frequency moves over up to six frame steps. Mode 1 keeps the moving bins, any
// other mode the steady ones.
void SpectralExtract(const float *frames, float *out, int32_t N, int32_t lastFrame, int mode,
                     MYFLT limit)
{
    const size_t n = frame_floats(N);
    const size_t L = static_cast<size_t>(lastFrame);
    std::memcpy(out, frames, L * n * sizeof(float));
    std::memset(out + L * n, 0, n * sizeof(float));
    const int32_t bins = N / 2 + 1;
    for (int32_t b = 0; b < bins; b++) {
        const size_t a = 2 * static_cast<size_t>(b);
        for (size_t j = 0; j < L; j++) {
            // Near the end fewer steps remain, so the mean is taken over those left. The furthest
            // frame read is L, the zeroed one, which keeps every access inside out.
            const size_t count = std::min<size_t>(6, L - j);
            const MYFLT weight = 1.0f / static_cast<MYFLT>(count);
            MYFLT d = 0;
            for (size_t k = 0; k < count; k++)
                d += std::fabs(out[(j + k) * n + a + 1] - out[(j + k + 1) * n + a + 1]) * weight;
            // Scaling in place is harmless to later frames, since the mean reads only frequencies
            // and those are never changed.
            float &amp = out[j * n + a];
            if (mode == 1) {
                // The gain rises from 0 at the limit to 1 at twice the limit: a movement of 1.5
                // times the limit gives 0.5. Larger movements leave the amplitude alone.
                if (d > limit && d < 2 * limit)
                    amp *= (d - limit) / limit;
                else if (d <= limit)
                    amp = 0;
            } else {
                // The opposite ramp, from 1 for no movement to 0 at the limit: a quarter of the
                // limit gives 0.75. A limit of 0 silences the bin and never reaches the division.
                if (d < limit)
                    amp *= (limit - d) / limit;
                else
                    amp = 0;
            }
        }
    }
}

// trunc(x / pi) held in a float: no integer conversion to overflow.
MYFLT reduce_pi(MYFLT x)
{
    // An odd count of half turns is moved one further from 0 so that whole turns are taken off.
    // For x = 4 the count 1 becomes 2, and 4 - 2 pi is about -2.28.
    MYFLT j = std::trunc(x * kInvPi);
    if (std::fmod(j, 2.0f) != 0)
        j += j > 0 ? 1.0f : -1.0f;
    return x - j * kPi;
}

// Takes off a whole number of turns, so sine and cosine of the result stay the same apart from
// rounding.
MYFLT reduce_2pi(MYFLT x) { return x - std::trunc(x / kPi) * kTwoPi; }

// Replaces each bin's frequency by the phase it advances over `increment` samples. The advance is
// split into that of the bin centre, kept as a running sum in p, and that of the deviation from
// the centre. With N = 1024 and an increment of 64 the centre of bin 1 advances 1/16 turn, about
// 0.393.
void FrqToPhase(MYFLT *buf, int32_t bins, MYFLT increment, MYFLT rate, MYFLT fixUp)
{
    const MYFLT perBin = increment * kTwoPi / rate;
    const MYFLT N = static_cast<MYFLT>(2 * (bins - 1));
    const MYFLT binSpacing = rate / N;
    const MYFLT expected = (increment / N + fixUp) * kTwoPi;
    MYFLT p = 0, centre = 0;
    for (int32_t i = 0; i < bins; i++) {
        MYFLT &f = buf[2 * i + 1];
        MYFLT d = f - centre;
        MYFLT e = d * perBin;
        f = reduce_pi(e + p);
        p = reduce_2pi(p + expected);
        centre += binSpacing;
    }
}

// Turns phase advances into running phases: the accumulators hold each bin's phase from the last
// period and must survive between calls. Wrapping keeps them small, so float precision does not
// fade on long notes.
void RewrapPhase(MYFLT *buf, int32_t bins, MYFLT *accumulators)
{
    for (int32_t i = 0; i < bins; i++) {
        MYFLT v = reduce_pi(buf[2 * i + 1] + accumulators[i]);
        buf[2 * i + 1] = v;
        accumulators[i] = v;
    }
}

// Draws an envelope through the spectral peaks, then rescales each bin so that the envelope stays
// in place when resampling moves the bins by warpFactor. env needs room for `bins` values.
void PreWarpSpec(MYFLT *buf, int32_t bins, MYFLT warpFactor, MYFLT *env)
{
    auto amp = [buf](int32_t i) -> MYFLT & { return buf[2 * i]; };
    // A local maximum that falls away from the last peak faster than this share of the peak per
    // bin is passed over. With 513 bins the limit is about -0.125.
    const MYFLT eps = -64.0f / static_cast<MYFLT>(bins);
    MYFLT last = amp(0), cur = amp(1), peak = amp(0);
    env[0] = peak;
    int32_t count = 1;
    for (int32_t i = 1; i < bins; i++) {
        MYFLT next = i < bins - 1 ? amp(i + 1) : 0;
        MYFLT slope = peak != 0 ? (cur - peak) / (static_cast<MYFLT>(count) * peak) : -10.0f;
        if (cur >= last && cur > next && slope > eps) {
            env[i] = cur;
            count--;
            // Fills the bins between two peaks with a straight line. From 1.0 at bin 0 to 0.8 at
            // bin 4 the slope is -0.05, so bins 1 to 3 get 0.95, 0.9 and 0.85.
            for (int32_t j = 1; j <= count; j++)
                env[i - count + j - 1] = peak * (1 + slope * static_cast<MYFLT>(j));
            peak = cur;
            count = 1;
        } else {
            count++;
        }
        last = cur;
        cur = next;
    }
    if (count > 1) {
        const int32_t mid = bins / 2;
        MYFLT m = amp(mid);
        MYFLT slope = (m - peak) / static_cast<MYFLT>(count);
        env[mid] = m;
        count--;
        for (int32_t j = 1; j <= count; j++) {
            int32_t k = mid - count + j - 1;
            if (k > 0 && k < bins)
                env[k] = peak + slope * static_cast<MYFLT>(j);
        }
    }
    for (int32_t i = 0; i < bins; i++) {
        MYFLT w = static_cast<MYFLT>(i) * warpFactor;
        // Bin i will sound at i * warpFactor, so it takes the envelope found there: with factor 2,
        // bin 10 is scaled by env[20] / env[10]. A target outside the spectrum or an envelope of
        // 0, which cannot be divided by, silences the bin.
        if (w >= 0 && w < static_cast<MYFLT>(bins) && env[i] != 0)
            amp(i) *= env[static_cast<int32_t>(w)] / env[i];
        else
            amp(i) = 0;
    }
}

void Polar2Real_PVOC(QUAREL *q, MYFLT *buf, int32_t N)
{
    const int32_t half = N / 2;
    for (int32_t i = 0; i < half; i++) {
        MYFLT a = buf[2 * i], ph = buf[2 * i + 1];
        // Odd bins negated: the frame comes out centred.
        MYFLT s = (i & 1) ? -a : a;
        buf[2 * i] = s * std::cos(ph);
        buf[2 * i + 1] = s * std::sin(ph);
    }
    if ((N & (N - 1)) == 0) {
        // For powers of two the real value of bin N/2 travels in slot 1, in place of the imaginary
        // part of bin 0. It must be moved before buf[N] is cleared.
        buf[1] = buf[N];
        buf[N] = buf[N + 1] = 0;
        q->quarelInverseRealFFT(q, buf, N);
    } else {
        // Other even sizes take bins 0 .. N/2 as (real, imaginary) pairs.
        buf[1] = 0;
        buf[N + 1] = 0;
        q->quarelInverseRealFFTnp2(q, buf, N);
    }
}

// Builds the windowed sinc once per engine; later calls return at once and all voices share the
// table. Entry 0 is set by hand because the formula would divide 0 by 0 there.
void MakeSinc(PvocGlobals *g)
{
    if (g->sinc)
        return;
    QUAREL *q = g->engine;
    auto *s = static_cast<MYFLT *>(q->mmalloc(q, kSincPoints * sizeof(MYFLT)));
    MYFLT theta = 0, phi = 0;
    s[0] = 1;
    for (int i = 1; i < kSincPoints; i++) {
        theta += 0.17671458f;
        phi += 0.032724924f;
        s[i] = (0.46f * std::cos(phi) + 0.54f) * std::sin(theta) / theta;
    }
    g->sinc = s;
}

// Resamples by summing nearby input samples weighted by the sinc table, 16 table points to one
// input sample. Above factor 1 the step shrinks and more taps are used, which widens the kernel
// and lowers its cutoff to limit aliasing. MakeSinc must have run first.
void UDSample(const PvocGlobals *g, const MYFLT *in, MYFLT start, MYFLT *out, int32_t inLength,
              int32_t outLength, MYFLT factor)
{
    const MYFLT *s = g->sinc;
    const MYFLT step = 1.0f / factor > 1.0f ? 16.0f : 16.0f / factor;
    const int32_t taps = factor < 1 ? 6 : static_cast<int32_t>(6.0f * factor);
    MYFLT x = start;
    for (int32_t i = 0; i < outLength; i++, x += factor) {
        const int32_t n = static_cast<int32_t>(x);
        const MYFLT frac = x - static_cast<MYFLT>(n);
        // h is the table distance to samples behind x and o to those ahead. At x = 10.25 with step
        // 16, in[10] reads point 4, in[9] point 20 and in[11] point 12.
        MYFLT h = frac * step, o = -frac * step;
        MYFLT r = n >= 0 && n < inLength ? sinc_at(s, h) * in[n] : 0;
        for (int32_t j = 1; j < taps; j++) {
            h += step;
            o += step;
            if (n - j >= 0 && n - j < inLength)
                r += sinc_at(s, h) * in[n - j];
            if (n + j >= 0 && n + j < inLength)
                r += sinc_at(s, o) * in[n + j];
        }
        out[i] = r;
    }
}

// The window is stored as its rising half only, length/2 + 1 values, and is mirrored for the rest.
// For a length of 8, buf[4] takes w[4], and buf[5] to buf[7] take w[3] to w[1].
void ApplyHalfWin(MYFLT *buf, const MYFLT *w, int32_t length)
{
    const int32_t half = length / 2;
    for (int32_t k = 0; k <= half; k++)
        buf[k] *= w[k];
    for (int32_t k = 0; half + 1 + k < length; k++)
        buf[half + 1 + k] *= w[half - 1 - k];
}

// Adds in two runs, up to the end of the ring and then from its start. With a ring of 8, a start
// of 6 and a count of 5, two samples go to 6 and 7 and three to 0 to 2. The count must not exceed
// the ring size.
void addToCircBuf(const MYFLT *src, MYFLT *ring, int32_t start, int32_t count, int32_t ringSize)
{
    int32_t first = std::min(count, ringSize - start);
    for (int32_t i = 0; i < first; i++)
        ring[start + i] += src[i];
    for (int32_t i = first; i < count; i++)
        ring[i - first] += src[i];
}

// Each sample is cleared once read, because addToCircBuf adds to what is there and old output
// would otherwise sound again on the next turn of the ring.
void writeClrFromCircBuf(MYFLT *ring, MYFLT *dst, int32_t start, int32_t count,
                         int32_t ringSize)
{
    int32_t first = std::min(count, ringSize - start);
    for (int32_t i = 0; i < first; i++) {
        dst[i] = ring[start + i];
        ring[start + i] = 0;
    }
    for (int32_t i = first; i < count; i++) {
        dst[i] = ring[i - first];
        ring[i - first] = 0;
    }
}

// Cuts the one work block into its areas. It must run again whenever the block is reallocated, as
// all these pointers lead into it.
void pvoc_lay_out(PvocVoice *v)
{
    auto *m = static_cast<MYFLT *>(v->work.auxp);
    v->accum = m;
    v->spectrum = v->accum + kAccumFloats + kAccumPad;
    v->resampled = v->spectrum + kSpectrumFloats;
    v->ring = v->resampled + kResampledFloats;
    v->halfWindow = v->ring + kRingFloats;
}

// The half window has ksmps + 1 points, both ends included, so that count must fit its fixed area.
int pvoc_check_ksmps(QUAREL *q, const char *name)
{
    if (q->ksmps + 1 > kMaxHalfWindow)
        return init_error(q, Str("ksmps of %d needs wdw of %d, max is %d for pv %s"), q->ksmps,
                          q->ksmps + 1, kMaxHalfWindow, name);
    return 0;
}

void pvoc_common_init(QUAREL *q, PvocVoice *v, bool doubleWindow)
{
    // The value 1 arms the single past-the-end warning and is also where frame_mode starts its
    // count.
    v->warnFlag = 1;
    v->ringPos = 0;
    v->prevTrans = 1;
    std::fill(v->accum, v->accum + v->N / 2 + 1, 0.0f);
    const int32_t k = static_cast<int32_t>(q->ksmps);
    // The rising half of a raised cosine, from 0 at point 0 to 1 at point ksmps. Points i and
    // ksmps - i add up to 1, so overlapping halves of successive frames keep a constant level.
    // Both branches give the same curve apart from rounding.
    for (int32_t i = 0; i <= k && i < kMaxHalfWindow; i++) {
        if (doubleWindow)
            v->halfWindow[i] = static_cast<MYFLT>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / (2.0 * k)));
        else
            v->halfWindow[i] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<MYFLT>(i) /
                                                      static_cast<MYFLT>(2 * k));
    }
    std::fill(v->ring, v->ring + std::min<size_t>(static_cast<size_t>(v->N), kRingFloats), 0.0f);
    MakeSinc(v->g);
}

// Turns a time into a frame position no later than the last frame, warning once while the flag is
// set. Any negative time comes back as -1, which callers report as an error.
MYFLT pvoc_position(QUAREL *q, MYFLT time, MYFLT framesPerSecond, int32_t lastFrame,
                    int32_t *flag, const char *warning)
{
    MYFLT pos = time * framesPerSecond;
    if (pos < 0)
        return -1;
    const MYFLT last = static_cast<MYFLT>(lastFrame);
    // A NaN time reads the last frame too.
    if (!(pos <= last)) {
        pos = last;
        if (*flag) {
            quarelWarning(q, "%s", Str(warning));
            *flag = 0;
        }
    }
    return pos;
}

int pvoc_begin(QUAREL *q, PvocVoice *v, const char *opcode, MYFLT time, MYFLT trans)
{
    if (!v->work.auxp || !v->frames)
        return perf_error(q, Str("%s: not initialised"), opcode);
    // trunc(N / p) compared in floats: no integer conversion of a huge or
    // NaN ratio.
    const MYFLT ratio = static_cast<MYFLT>(v->N) / trans;
    // A transposition of 0 gives an infinite ratio and ends here. A negative or NaN ratio fails
    // the next test, which also ensures that the 2 * ksmps samples taken from the frame, spread by
    // the transposition, fit inside it.
    if (ratio >= static_cast<MYFLT>(kSpectrumFloats + 1))
        return perf_error(q, "%s", Str("PVOC transpose too low"));
    if (!(ratio >= static_cast<MYFLT>(2 * q->ksmps)))
        return perf_error(q, "%s", Str("PVOC transpose too high"));
    MYFLT pos = pvoc_position(q, time, v->framesPerSecond, v->lastFrame, &v->warnFlag,
                              "PVOC ktimpnt truncated to last frame");
    if (pos < 0)
        return perf_error(q, "%s", Str("PVOC timpnt < 0"));
    FetchIn(v->frames, v->spectrum, v->N, pos);
    return 0;
}

// Turns the fetched spectrum into one period of sound: frequencies to phases, inverse transform,
// resampling, windowing and overlap-add. The caller must have had success from pvoc_begin in the
// same period, since the spectrum is overwritten here.
void pvoc_finish(QUAREL *q, PvocVoice *v, MYFLT p, PvocFrame mode, MYFLT *envelope, MYFLT *out)
{
    const int32_t N = v->N, bins = N / 2 + 1;
    const int32_t k = static_cast<int32_t>(q->ksmps), twice = 2 * k;
    MYFLT *buf = v->spectrum;
    // Output made by reading the frame at p samples per step uses up p * ksmps frame samples per
    // period, hence the increment. The last argument is 0 while the transposition is steady and
    // shifts the phases when it changes.
    FrqToPhase(buf, bins, p * static_cast<MYFLT>(k), v->rate, (p / v->prevTrans - 1) * 0.5f);
    RewrapPhase(buf, bins, v->accum);
    // Silence is chosen only after the phases have been advanced, so the accumulators stay in step
    // with the time that passes.
    if (mode == PvocFrame::DebugSilence) {
        std::fill(v->resampled, v->resampled + twice, 0.0f);
    } else {
        if (mode == PvocFrame::Warp)
            PreWarpSpec(buf, bins, p, envelope);
        Polar2Real_PVOC(q, buf, N);
        // Both paths take 2 * ksmps samples centred in the frame. For N = 1024 and ksmps = 64 the
        // copy starts at 448; with p = 2 the resampler starts at 384 and reads every second
        // sample.
        if (p == 1)
            std::memcpy(v->resampled, buf + (N - twice) / 2, static_cast<size_t>(twice) * sizeof(MYFLT));
        else
            UDSample(v->g, buf, (static_cast<MYFLT>(N) - p * static_cast<MYFLT>(twice)) * 0.5f,
                     v->resampled, N, twice, p);
        if (mode != PvocFrame::DebugFrame)
            ApplyHalfWin(v->resampled, v->halfWindow, twice);
    }
    const int32_t ring = static_cast<int32_t>(kRingFloats);
    // The first half is added to the tail left by the last period, and that sum is the output.
    // Only after the position has moved on is the second half stored, to wait for the next period.
    addToCircBuf(v->resampled, v->ring, v->ringPos, k, ring);
    writeClrFromCircBuf(v->ring, out, v->ringPos, k, ring);
    v->ringPos += k;
    if (v->ringPos >= ring)
        v->ringPos -= ring;
    addToCircBuf(v->resampled + k, v->ring, v->ringPos, k, ring);
    v->prevTrans = p;
}

}  // namespace quarel
