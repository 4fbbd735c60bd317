// pvstanal: a table sound analysed into one stream per channel, read at an
// independent time scale and pitch, with the phase of each bin measured
// across one hop; attacks can be kept at the table's own speed.
#include "opcodes/spectral/pvstanal.h"
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstring>

namespace quarel {

namespace {

// Turns table sound into amplitude and frequency frames whose reading position moves independently
// of the pitch. pvstanalset fixes the sizes, the scaled window and the constants that convert
// phase to Hz. pvstanal makes a frame once a hop of samples has elapsed: for each channel it
// transforms two windows one hop apart and takes the frequency from their phase difference. With
// detection on, a third window one hop ahead is compared in energy to find attacks. The position
// moves once per frame, after all channels, because they share it and the onset flag.
constexpr MYFLT kTwoPi = 6.2831855f;

// Clearing the lowest set bit leaves 0 for a power of two: 8 & 7 is 0, while 12 & 11 is 8. The
// lower bound keeps out 0, 1 and negative values.
bool power_of_two(int32_t n) { return n >= 2 && (n & (n - 1)) == 0; }

}  // namespace

int pvstanalset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsTanal *>(data);
    // The upper limit matches the 16 slots of outs, back, forward and next.
    int n = quarelGetOutputArgCnt(data);
    if (n < 1 || n > 16)
        quarelDie(q, "%s", Str("invalid number of output arguments"));
    p->outputs = n;
    // Zero or a negative argument selects the defaults of 2048 and 512.
    int32_t N = *p->ifftsize > 0 ? int_arg(*p->ifftsize) : 2048;
    int32_t hop = *p->ihop > 0 ? int_arg(*p->ihop) : 512;
    // The analysis runs the power-of-two real transform.
    if (!power_of_two(N) || N > kMaxStreamSize)
        return init_error(q, Str("pvstanal: fft size %d must be a power of two, from 2 to %d"),
                          static_cast<int>(N), kMaxStreamSize);
    if (hop < 1 || hop > N)
        return init_error(q, Str("pvstanal: hop size %d must be from 1 to the fft size %d"),
                          static_cast<int>(hop), static_cast<int>(N));
    p->N = N;
    p->hop = hop;
    size_t floats = static_cast<size_t>(N) + 2;
    for (int c = 0; c < n; c++) {
        FsigStream *f = p->outs[c];
        f->fftSize = N;
        f->overlap = hop;
        f->windowSize = N;
        f->windowType = 1;
        f->frameCount = 1;
        ensure_floats(q, &f->frame, floats, true);
        ensure_floats(q, &p->back[c], floats, true);
        ensure_floats(q, &p->forward[c], floats, true);
        ensure_floats(q, &p->next[c], floats, true);
    }
    // A Hann window scaled to sum to 2. A real sinusoid puts half its amplitude times that sum
    // into its bin, so one centred on a bin reads back at its own amplitude.
    ensure_floats(q, &p->window, static_cast<size_t>(N));
    auto *w = static_cast<MYFLT *>(p->window.auxp);
    double sum = 0;
    for (int32_t i = 0; i < N; i++) {
        w[i] = static_cast<MYFLT>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / N));
        sum += w[i];
    }
    for (int32_t i = 0; i < N; i++)
        w[i] = static_cast<MYFLT>(w[i] * 2.0 / sum);
    p->windowSum = 2;
    // rotation is the phase bin 1 gains over a hop, and freqFactor turns leftover phase into Hz.
    // With sr 48000, N 2048 and hop 512, rotation is a quarter turn and bins lie 23.4375 Hz apart.
    p->rotation = hop * kTwoPi / N;
    p->freqFactor = q->sr / (hop * kTwoPi);
    p->binSpacing = q->sr / N;
    // Makes the first performance call analyse at once instead of waiting for a hop.
    p->elapsed = static_cast<uint32_t>(hop);
    p->noOnset = 1;
    p->position = static_cast<double>(*p->ioffset) * q->sr;
    if (!std::isfinite(p->position))
        p->position = 0;
    p->accumulated = 0;
    return 0;
}

int pvstanal(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsTanal *>(data);
    const int32_t N = p->N, hop = p->hop, n = p->outputs;
    if (!p->window.auxp || N < 2)
        return perf_error(q, "%s", Str("pvstanal: not initialised"));
    if (p->elapsed >= static_cast<uint32_t>(hop)) {
        // Found again each frame: the table may change during the note, and
        // a deferred sound-file table is loaded at its first frame. A number
        // naming no table ends the performance inside the look-up.
        FunctionTable *ft = quarelFTnp2Find(q, p->ktab);
        if (!ft)
            return perf_error(q, Str("pvstanal: table %g could not be loaded"),
                              static_cast<double>(*p->ktab));
        if (ft->nchnls != n)
            return perf_error(q, "%s", Str("number of output arguments inconsistent with number "
                                           "of sound file channels"));
        const uint64_t flen = static_cast<uint64_t>(ft->flen > 0 ? ft->flen : 0);
        // Whole frames only; with none, the check below returns before fmod would divide by zero.
        const uint64_t frames = flen / static_cast<uint64_t>(n);
        if (frames == 0)
            return perf_error(q, Str("pvstanal: table %d has fewer samples than channels"),
                              quarel::trunc_int(*p->ktab));
        size_t floats = static_cast<size_t>(N) + 2;
        // Past the end without wrapping, silent frames are still counted so that readers see them
        // as new. The position is not moved, so the silence lasts until wrapping is turned on or a
        // longer table appears.
        if (*p->kwrap == 0 && p->position >= static_cast<double>(frames)) {
            for (int c = 0; c < n; c++) {
                std::memset(frame_of(p->outs[c]), 0, floats * sizeof(MYFLT));
                p->outs[c]->frameCount++;
            }
        } else {
            double fr = static_cast<double>(frames);
            double pos = std::fmod(p->position, fr);
            // A negative remainder moves up by one table length, and a NaN restarts at 0.
            if (!(pos >= 0))
                pos = pos < 0 ? pos + fr : 0;
            if (pos >= fr)
                pos = 0;
            p->position = pos;
            const MYFLT *tab = ft->data;
            const MYFLT *w = static_cast<const MYFLT *>(p->window.auxp);
            MYFLT amp = *p->kamp;
            double pitch = *p->kpitch;
            bool detect = *p->kdetect != 0;
            // Value at index m * n + c; the last frame's partner may be the
            // guard point, past that 0.
            auto value = [&](int64_t m, int c, bool partner) -> MYFLT {
                if (m < 0)
                    return 0;
                uint64_t idx = static_cast<uint64_t>(m) * n + c;
                return idx < flen || (partner && idx == flen) ? tab[idx] : 0;
            };
            auto interpolated = [&](int64_t m, double t, int c) -> MYFLT {
                // Anything before or after the table reads as silence, so windows may overhang
                // both ends.
                if (m < 0 || static_cast<uint64_t>(m) * n + c >= flen)
                    return 0;
                MYFLT a = value(m, c, false);
                return a + static_cast<MYFLT>(t) * (value(m + 1, c, true) - a);
            };
            // Converting a double too large for int64_t is undefined, so such values become -1,
            // which both readers above treat as outside the table.
            auto whole = [](double v) -> int64_t {
                return std::fabs(v) < 1e15 ? static_cast<int64_t>(v) : -1;
            };
            for (int c = 0; c < n; c++) {
                auto *back = static_cast<MYFLT *>(p->back[c].auxp);
                auto *fwd = static_cast<MYFLT *>(p->forward[c].auxp);
                auto *nxt = static_cast<MYFLT *>(p->next[c].auxp);
                // The pitch sets the stride through the table, not the speed of the position. amp
                // is left out of back because only its phase is used.
                for (int32_t j = 0; j < N; j++) {
                    double pj = pos + j * pitch;
                    int64_t i = whole(pj);
                    double t = i >= 0 || std::fabs(pj) < 1e15 ? pj - static_cast<double>(i) : 0;
                    fwd[j] = amp * w[j] * interpolated(i, t, c);
                    int64_t b = whole(pj - hop * pitch);
                    back[j] = w[j] * interpolated(b, t, c);
                    if (detect)
                        nxt[j] = amp * w[j] * (i >= 0 ? value(i + hop, c, false) : 0);
                }
                fwd[N] = fwd[N + 1] = back[N] = back[N + 1] = 0;
                quarelRealFFT(q, back, N);
                quarelRealFFT(q, fwd, N);
                if (!detect) {
                    p->noOnset = 1;
                } else {
                    nxt[N] = nxt[N + 1] = 0;
                    quarelRealFFT(q, nxt, N);
                    // The tiny start values avoid dividing by zero or taking the log of zero: two
                    // silent windows give a ratio of 1, which is 0 dB.
                    double en = 1e-20, ef = 1e-20;
                    for (int32_t j = 2; j < N; j++) {
                        en += nxt[j] * nxt[j] + nxt[j + 1] * nxt[j + 1];
                        ef += fwd[j] * fwd[j] + fwd[j + 1] * fwd[j + 1];
                    }
                    // One channel is enough to flag an onset for all of them; a quiet channel
                    // later in the loop does not clear it.
                    if (20 * std::log10(en / ef) > *p->kdbthresh)
                        p->noOnset = 0;
                }
                fwd[1] = 0;
                fwd[N + 1] = 0;
                MYFLT *out = frame_of(p->outs[c]);
                // The packed transform holds bins 0 and N / 2 as single real values without a
                // phase, so the loop leaves them out.
                for (int32_t k = 1; k < N / 2; k++) {
                    MYFLT pb = std::atan2(back[2 * k + 1], back[2 * k]);
                    MYFLT pf = std::atan2(fwd[2 * k + 1], fwd[2 * k]);
                    // What remains is the distance from the bin's centre frequency. With sr 48000,
                    // N 2048, hop 512 and pitch 1, a 440 Hz tone in bin 19 advances 4.6933 turns
                    // where 4.75 are expected; the -0.0567 turn is -5.3125 Hz, and 445.3125 -
                    // 5.3125 gives 440.
                    MYFLT d = pf - pb - k * p->rotation;
                    // Brought into (-pi, pi] without a loop a huge value
                    // would make long.
                    d = static_cast<MYFLT>(std::remainder(static_cast<double>(d), 2 * M_PI));
                    out[2 * k + 1] = d * p->freqFactor + k * p->binSpacing;
                    out[2 * k] = std::sqrt(fwd[2 * k] * fwd[2 * k] + fwd[2 * k + 1] * fwd[2 * k + 1]);
                }
                p->outs[c]->frameCount++;
            }
            // Outside 0 to 1, or without detection, the scale applies directly; attacks are held
            // at table speed only while stretching.
            MYFLT scale = *p->ktimescal;
            if (scale < 0 || scale >= 1 || !detect) {
                p->position += hop * static_cast<double>(scale);
            } else if (p->noOnset) {
                // Pays back the frames that ran at full speed. With hop 512 and scale 0.5, one
                // onset frame moves 512, and the next frame moves 512 * 0.5 / 2 = 128 instead of
                // 256.
                p->position += hop * static_cast<double>(scale) / (p->accumulated + 1);
                p->accumulated = 0;
            } else {
                p->position += hop;
                p->accumulated += 1;
                p->noOnset = 1;
            }
        }
        p->elapsed -= static_cast<uint32_t>(hop);
    }
    p->elapsed += static_cast<uint32_t>(q->ksmps);
    return 0;
}

}  // namespace quarel
