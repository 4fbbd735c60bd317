// partials: picks the peaks of each frame, follows them from frame to frame
// as tracks with lasting identifiers and outputs the tracks that have lasted.
#include "opcodes/spectral/partials.h"
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace quarel;

namespace {

// Turns each new analysis frame into a list of four-float track records. partials_init checks the
// input headers, caps the track count and sizes the work arrays, and it must succeed before
// partials_perf runs. When the input's frame count moves on, partials_perf copies the amplitudes,
// has track_frame match peaks to tracks, then adds frequency and phase to the tracks it shows.
// Track state sits in two halves of the same arrays: one holds the previous frame, the other is
// filled, and they swap afterwards.
constexpr auto &row = quarel::opcode_row;

// The format synth_init requires before it reads a frame as tracks; 0 is amplitude-frequency and 1
// amplitude-phase.
constexpr int32_t kTrackFormat = 3;
constexpr double kNewTrackJumpLimit = 400.0;  // dB: a new track may take any next peak
// Share of its distance to 1.5 dB that a limit loses on each continued frame: 400 drops to about
// 380.6 after the first.
constexpr double kJumpLimitDecay = 0.04877057671546936;

template <class T>
T *chunk_of(const AuxChunk &c)
{
    return static_cast<T *>(c.auxp);
}

// A zero-filled block of `count` values (at least one), kept when large enough.
template <class T>
void ensure_values(QUAREL *q, AuxChunk *c, int32_t count)
{
    size_t bytes = static_cast<size_t>(std::max(count, 1)) * sizeof(T);
    if (!c->auxp || c->size < bytes)
        q->quarelAuxAlloc(q, bytes, c);
    else
        std::memset(c->auxp, 0, c->size);
}

// Reads the amplitudes in mags and leaves the visible tracks in outIds, outPos, outMags and
// outCount. Positions are fractional bins. Position 0 marks an empty track slot or a used peak,
// which works because the peak search starts at bin 1.
void track_frame(Partials *p)
{
    const int32_t B = p->bins, T = p->maxTracks;
    const double *mag = chunk_of<double>(p->mags);
    double *L = chunk_of<double>(p->logMags);
    int32_t *peakBin = chunk_of<int32_t>(p->peakBins);
    double *peakPos = chunk_of<double>(p->peakPos);
    double *peakMag = chunk_of<double>(p->peakMags);
    int32_t *cont = chunk_of<int32_t>(p->cont);
    int32_t *outId = chunk_of<int32_t>(p->outIds);
    double *outPos = chunk_of<double>(p->outPos);
    double *outMag = chunk_of<double>(p->outMags);
    int32_t *id = chunk_of<int32_t>(p->trackIds);
    uint32_t *start = chunk_of<uint32_t>(p->startFrames);
    uint32_t *lastPeak = chunk_of<uint32_t>(p->lastPeakFrames);
    double *pos = chunk_of<double>(p->trackPos);
    double *tmag = chunk_of<double>(p->trackMags);
    double *limit = chunk_of<double>(p->jumpLimits);
    const uint32_t frame = p->frameCounter;

    const MYFLT minPoints = *p->kminpoints, maxGap = *p->kmaxgap;
    // Frames a track must age before it shows. With kminpoints 3, m is 2: a track started at frame
    // 5 is hidden at 6 and shown at 7, its third point.
    const uint32_t m = minPoints > 1 ? static_cast<uint32_t>(int_arg(minPoints) - 1) : 0;
    const uint32_t g = maxGap > 0 ? static_cast<uint32_t>(int_arg(maxGap)) : 0;

    // Peaks above a fifth of the threshold may continue a track; only those
    // above the threshold start one.
    double largest = -HUGE_VAL;  // a NaN bin is passed over
    for (int32_t k = 0; k < B; k++)
        if (mag[k] > largest)
            largest = mag[k];
    // With a largest amplitude of 0.5 and kthresh 0.1, tracks start above 0.05 and continue above
    // 0.01. In a silent frame the log threshold is minus infinity, which no bin exceeds, so there
    // are no peaks.
    const MYFLT t = *p->kthresh * static_cast<MYFLT>(largest);
    const double logThreshold = std::log(static_cast<double>(t) / 5);
    for (int32_t k = 0; k < B; k++)
        L[k] = std::log(mag[k]);
    int32_t peaks = 0;
    // The end bins lack a neighbour and are left out. The strict test on the left and the loose
    // one on the right make two equal top bins count once, at the left one.
    for (int32_t k = 1; k < B - 1; k++)
        if (L[k] > logThreshold && L[k] > L[k - 1] && L[k] >= L[k + 1])
            peakBin[peaks++] = k;
    for (int32_t i = 0; i < peaks; i++) {
        const int32_t k = peakBin[i];
        const double y1 = L[k - 1], y2 = L[k], y3 = L[k + 1];
        // Fits a parabola to three log amplitudes, measured from bin k - 1; its vertex lies at d /
        // 2. Logs 0, 1, 0.5 around bin 10 give c = -0.75 and d = 2.33, so x is about 10.17 and the
        // log peak about 1.02.
        const double a = y2 - y1 + 1e-6, b = y3 - y1 + 1e-6;
        const double c = (b - 2 * a) / 2, d = 1 - a / c;
        double x = (k - 1) + d / 2, v = std::exp(y1 - c * d * d / 4);
        // A silent neighbour (log -inf) leaves no parabola: take the bin.
        if (!std::isfinite(x) || !std::isfinite(v) || x < k - 1 || x > k + 1) {
            x = k;
            v = mag[k];
        }
        peakPos[i] = x;
        peakMag[i] = v;
    }

    const int32_t prev = p->prevSide, cur = p->curSide;
    std::fill(cont, cont + T, 0);
    int32_t count = 0;
    // The previous half is packed from its start, so the first position 0 ends the list.
    for (int32_t j = 0; j < T && pos[prev + j] != 0; j++) {
        const int32_t s = prev + j;
        if (peaks > 0) {
            // A used-up peak (position 0) cannot continue a second track.
            int32_t best = -1;
            double nearest = 0;
            for (int32_t i = 0; i < peaks; i++) {
                if (peakPos[i] == 0)
                    continue;
                double dist = std::fabs(peakPos[i] - pos[s]);
                if (best < 0 || dist < nearest) {
                    best = i;
                    nearest = dist;
                }
            }
            // Tracks choose in list order, and only a peak less than one bin away will do. If that
            // peak is refused for its level, no other is tried and it stays free for later tracks.
            if (best >= 0 && nearest < 1) {
                double jump = 20 * std::log10(peakMag[best] / tmag[s]);
                // Only rises are limited; a fall in level gives a negative jump and passes.
                if (!(jump > limit[s])) {
                    pos[s] = peakPos[best];
                    tmag[s] = peakMag[best];
                    lastPeak[s] = frame;
                    cont[j] = 1;
                    count++;
                    peakPos[best] = 0;
                    peakMag[best] = 0;
                    // The limit sinks towards 1.5 dB but reopens after a rise: at a limit of 2 dB,
                    // a jump of 1.8 dB sets it to 2.7.
                    limit[s] = std::max(1.5 * jump, limit[s] - (limit[s] - 1.5) * kJumpLimitDecay);
                    continue;
                }
            }
        }
        // No peak: coast while the bin keeps some of its level and the gap
        // is short enough.
        int32_t bin = std::clamp(static_cast<int32_t>(pos[s] + 0.5), 0, B - 1);
        // The first missed frame already counts as 1, so kmaxgap 0 ends a track at once and 2 lets
        // it miss two frames. Position and level stay those of the last peak.
        if (mag[bin] >= 0.2 * tmag[s] && frame - lastPeak[s] <= g) {
            cont[j] = 1;
            count++;
        }
    }

    int32_t n = 0;
    for (int32_t i = 0; i < T; i++) {
        if (!cont[i])
            continue;
        // Survivors move to the front of the other half in their old order, with new tracks after
        // them. synth_hop depends on this order, as it pairs tracks by place in the list.
        const int32_t from = prev + i, to = cur + n++;
        pos[to] = pos[from];
        tmag[to] = tmag[from];
        limit[to] = limit[from];
        start[to] = start[from];
        id[to] = id[from];
        lastPeak[to] = lastPeak[from];
    }

    // Free slots go to the lowest bins first; once all T are taken, the remaining peaks are
    // dropped.
    for (int32_t i = 0; i < peaks && count < T; i++) {
        if (peakPos[i] == 0 || !(peakMag[i] > t))
            continue;
        const int32_t to = cur + count++;
        pos[to] = peakPos[i];
        tmag[to] = peakMag[i];
        limit[to] = kNewTrackJumpLimit;
        start[to] = frame;
        lastPeak[to] = frame;
        id[to] = p->nextId;
        // With 10 tracks, identifier 39 is followed by 0. T cannot be 0 here, since the loop needs
        // count < T.
        p->nextId = (p->nextId + 1) % (4 * T);
    }
    for (int32_t i = count; i < T; i++) {
        pos[cur + i] = 0;
        tmag[cur + i] = 0;
        limit[cur + i] = 0;
        id[cur + i] = -1;
    }

    // While the counter is below m the subtraction wraps: every track shows.
    int32_t shown = 0;
    for (int32_t i = 0; i < count; i++) {
        if (start[cur + i] > frame - m)
            continue;
        outPos[shown] = pos[cur + i];
        outMag[shown] = tmag[cur + i];
        outId[shown] = id[cur + i];
        shown++;
    }
    p->outCount = shown;
    p->frameCounter = frame + 1;
    p->prevSide = cur;
    p->curSide = prev;
}

}  // namespace

namespace quarel {

int partials_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Partials *>(data);
    FsigStream *in = p->freqIn;
    p->outCount = 0;
    // Below the frame count of 1 that a stream gets at init, so the first perf call already
    // analyses a frame.
    p->lastSeen = 0;
    if (in->format != 0)
        return init_error(q, "%s", Str("partials: first input not in AMP_FREQ format \n"));
    const int32_t N = in->fftSize;
    if (in->sliding || !stream_shape_ok(in) || N > kMaxStreamSize ||
        frame_floats(in) < static_cast<size_t>(N) + 2)
        return bad_input_stream(q, "partials", in);
    const int32_t asked = int_arg(*p->imaxtracks);
    if (asked < 0)
        return init_error(q, Str("partials: maximum number of tracks %d should not be negative"),
                          static_cast<int>(asked));
    const int32_t B = N / 2 + 1;
    // The output frame has room for B records, so more tracks than bins would overrun it.
    const int32_t T = std::min(asked, B);
    bool noPhase = p->phaseIn->format != 1;
    if (!noPhase && (p->phaseIn->fftSize != N ||
                     frame_floats(p->phaseIn) < static_cast<size_t>(N) + 2))
        return init_error(q, Str("partials: inputs have different fft sizes (%d and %d)"),
                          static_cast<int>(N), static_cast<int>(p->phaseIn->fftSize));
    p->bins = B;
    p->maxTracks = T;
    p->nextId = 0;
    p->frameCounter = 0;
    p->prevSide = 0;
    p->curSide = T;

    ensure_values<double>(q, &p->mags, B);
    ensure_values<double>(q, &p->logMags, B);
    ensure_values<int32_t>(q, &p->peakBins, B);
    ensure_values<double>(q, &p->peakPos, B);
    ensure_values<double>(q, &p->peakMags, B);
    ensure_values<int32_t>(q, &p->cont, T);
    ensure_values<int32_t>(q, &p->outIds, T);
    ensure_values<double>(q, &p->outPos, T);
    ensure_values<double>(q, &p->outMags, T);
    ensure_values<int32_t>(q, &p->trackIds, 2 * T);
    ensure_values<uint32_t>(q, &p->startFrames, 2 * T);
    ensure_values<uint32_t>(q, &p->lastPeakFrames, 2 * T);
    ensure_values<double>(q, &p->trackPos, 2 * T);
    ensure_values<double>(q, &p->trackMags, 2 * T);
    ensure_values<double>(q, &p->jumpLimits, 2 * T);
    ensure_floats(q, &p->out->frame, 4 * static_cast<size_t>(B), true);

    FsigStream *out = p->out;
    out->fftSize = N;
    out->overlap = in->overlap;
    out->windowSize = in->windowSize;
    out->windowType = in->windowType;
    out->sliding = 0;
    out->frameCount = 1;
    out->format = kTrackFormat;
    // Zero is a real identifier, so the zero fill cannot stand for an empty slot.
    std::fill_n(chunk_of<int32_t>(p->trackIds), 2 * T, -1);
    std::fill_n(chunk_of<int32_t>(p->outIds), T, -1);
    // the silent first frame is an empty list
    frame_of(out)[3] = -1;

    p->noPhase = noPhase;
    if (noPhase)
        quarelWarning(q, "%s",
                      Str("partials: no phase input, tracks will contain amp & freq only\n"));
    return 0;
}

int partials_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Partials *>(data);
    FsigStream *in = p->freqIn;
    const int32_t B = p->bins;
    const size_t pairs = 2 * static_cast<size_t>(B);
    // Frame sizes are checked on every call because the loops below run to the bin count fixed at
    // init.
    if (!p->mags.auxp || frame_floats(in) < pairs || frame_floats(p->out) < 2 * pairs ||
        (!p->noPhase && frame_floats(p->phaseIn) < pairs))
        return perf_error(q, "%s", Str("partials: not initialised"));
    if (!(p->lastSeen < in->frameCount))
        return 0;
    const MYFLT *fin = frame_of(in);
    double *mag = chunk_of<double>(p->mags);
    for (int32_t k = 0; k < B; k++)
        mag[k] = fin[2 * k];
    track_frame(p);

    const MYFLT *phases = p->noPhase ? nullptr : frame_of(p->phaseIn);
    const int32_t *outId = chunk_of<int32_t>(p->outIds);
    const double *outPos = chunk_of<double>(p->outPos);
    const double *outMag = chunk_of<double>(p->outMags);
    MYFLT *fo = frame_of(p->out);
    const int32_t shown = p->outCount;
    for (int32_t j = 0; j < shown; j++) {
        const double x = outPos[j];
        const int32_t b = std::clamp(static_cast<int32_t>(x), 0, B - 1);
        double freq = fin[2 * b + 1];
        // Interpolates between neighbouring bins: position 10.25 between 430 and 450 Hz gives 435.
        // The test keeps the read of bin b + 1 inside the frame. Phase is taken from bin b as it
        // is.
        if (x < B - 1)
            freq += (x - b) * (fin[2 * b + 3] - fin[2 * b + 1]);
        fo[4 * j] = static_cast<MYFLT>(outMag[j]);
        fo[4 * j + 1] = static_cast<MYFLT>(freq);
        fo[4 * j + 2] = phases ? phases[2 * b + 1] : 0.0f;
        fo[4 * j + 3] = static_cast<MYFLT>(outId[j]);
    }
    // Identifier -1 ends the list for readers such as synth_hop. A full list has no room for it
    // and ends at the bin count.
    if (shown < B)
        fo[4 * shown + 3] = -1;
    p->out->frameCount = in->frameCount;
    p->lastSeen = in->frameCount;
    return 0;
}

}  // namespace quarel

namespace {

// The argument letters follow the order of the pointers in Partials: one stream out, two in, three
// k-rate values and the i-time track limit.
const OpcodeEntry partials_rows[] = {
    row("partials", sizeof(Partials), kInitControl, "f", "ffkkki", partials_init, partials_perf,
        nullptr),
};

}  // namespace

extern "C" int partials_init_(QUAREL *q) { return quarel::append_rows(q, partials_rows); }
