// Pitch and amplitude of a monophonic sound from "w" frames: harmonic sums
// in a window around the held pitch, onsets and releases by two
// thresholds, and jumps confirmed over frames in proportion to their size.
#include "opcodes/analysis/specptrk.h"

#include "engine/core/engine.h"
#include "opcodes/common/state_guard.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

const char *const kAmplitudeNames[] = {"mag", "db", "mag sqrd", "root mag"};

// Truncates toward zero, with NaN giving 0 and the clamp keeping the cast inside int32_t.
int32_t bin_of(double x)
{
    return x == x ? static_cast<int32_t>(std::clamp(x, -1e9, 1e9)) : 0;
}

}  // namespace

// Prepares the partial offsets, weights, search range and thresholds that specptrk reuses for each
// frame, then resets the tracker to silence. Changed arguments, other than the search width, need
// a new init.
int sptrkset(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecPtrk *>(data);
    const SpectrumData *in = p->wsig;
    const int32_t n = in->pointCount;
    const MYFLT f = static_cast<MYFLT>(in->freqsPerOctave);
    if (!in->values.auxp || !in->octdownSource || n <= 0)
        return init_error(q, "%s", Str("specptrk: not initialised"));
    if (n != p->winpts) {
        SPECset(q, &p->wfund, n);
        p->wfund.octdownSource = in->octdownSource;
        p->winpts = n;
    }
    // Control periods between displays; zero, negative or NaN switches the display off.
    const double dprd = static_cast<double>(q->kr) * *p->ifprd;
    p->ftimcnt = dprd > 0 ? bin_of(dprd) : 0;
    if (p->ftimcnt > 0) {
        p->fdisplay.h = p->h;
        p->fdisplay.wsig = &p->wfund;
        p->fdisplay.iprd = p->ifprd;
        p->fdisplay.iwtflg = p->iwtflg;
        p->wfund.amplitudeType = in->amplitudeType;
        spdspset(q, &p->fdisplay);
    }
    const int32_t nptls = bin_of(*p->inptls);
    if (nptls < 1 || nptls > 10)
        return init_error(q, "%s", Str("illegal no of partials"));
    p->nptls = nptls;
    const bool odd = *p->iodd != 0;
    for (int32_t k = 0; k < nptls; k++) {
        const int32_t harmonic = odd ? 2 * k + 1 : k + 1;
        // Bins are spaced evenly in octaves, so a partial lies at the same distance above whatever
        // fundamental is tried, and one table serves them all. With 12 bins per octave, harmonics
        // 1, 2, 3 give 0, 12, 19, and the odd ones 1, 3, 5 give 0, 19, 28.
        p->pdist[k] = static_cast<int32_t>(f * std::log(static_cast<double>(harmonic)) /
                                               0.69314718056 +
                                           0.5);
    }
    const MYFLT roll = *p->irolloff;
    MYFLT weightSum;
    // No rolloff: pmult stays unset, and the rolloff flag passed to harmonic_peak says so.
    if (roll == 0 || roll == 1 || nptls == 1) {
        p->rolloff = 0;
        weightSum = static_cast<MYFLT>(nptls);
    } else {
        // Weights fall linearly with distance and equal roll one octave up. With roll 0.8 and 12
        // bins per octave, harmonic 2 weighs 0.8 and harmonic 3 about 0.68.
        const MYFLT c = (1.0f - roll) / f;
        weightSum = 0;
        for (int32_t k = 0; k < nptls; k++) {
            p->pmult[k] = 1.0f - static_cast<MYFLT>(p->pdist[k]) * c;
            weightSum += p->pmult[k];
        }
        // Checking the last weight is enough: whenever weights fall, the furthest partial has the
        // smallest.
        if (p->pmult[nptls - 1] < 0)
            return init_error(q, "%s", Str("per oct rolloff too steep"));
        p->rolloff = 1;
    }

    const OctdownData *od = in->octdownSource;
    p->lowbin = static_cast<double>(od->lowOctave) * f;
    // Position of octave 0 relative to bin 0. With a low octave of 5 and 12 bins per octave it is
    // -60, so an ilo of 6 lands on bin 12.
    p->oct0 = -bin_of(p->lowbin);
    p->lo = std::max(p->oct0 + bin_of(static_cast<double>(*p->ilo) * f), 0);
    p->hi = std::min(p->oct0 + bin_of(static_cast<double>(*p->ihi) * f), n);
    if (p->lo >= p->hi)
        return init_error(q, "%s", Str("illegal lo-hi values"));
    MYFLT *fund = static_cast<MYFLT *>(p->wfund.values.auxp);
    // Cleared once here, because the clearing done in specptrk reaches only from lo to hi.
    std::fill(fund, fund + p->lo, 0.0f);
    std::fill(fund + p->hi, fund + n, 0.0f);

    quarelWarning(q, Str("specptrk: %d freqs, %d%s ptls at "), static_cast<int>(f), nptls,
                  odd ? Str(" odd") : "");
    for (int32_t k = 0; k < nptls; k++)
        quarelWarning(q, "\t%d", p->pdist[k]);
    if (p->rolloff) {
        quarelWarning(q, "%s", Str("\n\t\trolloff vals:"));
        for (int32_t k = 0; k < nptls; k++)
            quarelWarning(q, "\t%4.2f", p->pmult[k]);
    }

    const MYFLT t = *p->idbthresh;
    // Decibels to amplitude: 60 dB gives 1000. Each case below expresses this in the spectrum's
    // own unit and sets the release about 6 dB under the onset.
    const MYFLT a = std::exp(t * 0.11512925f);
    MYFLT on, off;
    switch (in->amplitudeType) {
    case 0:
        on = a;
        off = a / 2;
        break;
    case 1:
        on = t;
        off = t - 6;
        break;
    case 2:
        on = a * a;
        off = on / 4;
        break;
    default:
        on = std::sqrt(a);
        off = on / 1.414f;
        break;
    }
    // The measured peak is a sum over partials, so the thresholds grow with the total weight: 60
    // dB on a magnitude spectrum with four unweighted partials gives 4000 and 2000.
    p->threshon = on * weightSum;
    p->threshoff = off * weightSum;
    const int32_t type = std::clamp(in->amplitudeType, 0, 3);
    quarelWarning(q, Str("\n\tdbthresh %4.1f: X-corr %s threshon %4.1f, threshoff %4.1f\n"), t,
                  kAmplitudeNames[type], p->threshon, p->threshoff);

    p->confact = *p->iconfs;
    p->kinterp = *p->interp != 0;
    p->playing = 0;
    p->kvalsav = *p->istrt;
    p->kval = p->kavl = p->kinc = p->kanc = 0;
    p->jmpcount = 0;
    return 0;
}

int specptrk(QUAREL *q, void *data)
{
    auto *p = static_cast<SpecPtrk *>(data);
    const SpectrumData *in = p->wsig;
    // The analysis runs only in the control period that delivers a new frame; in the others the
    // held or ramping values are simply put out.
    if (in->timeStamp == static_cast<int32_t>(q->kcounter)) {
        const MYFLT *bins = static_cast<const MYFLT *>(in->values.auxp);
        MYFLT *fund = static_cast<MYFLT *>(p->wfund.values.auxp);
        if (!bins || !fund || in->pointCount != p->winpts)
            return perf_error(q, "%s", Str("specptrk: not initialised"));
        const int32_t n = p->winpts;
        const MYFLT f = static_cast<MYFLT>(in->freqsPerOctave);
        // Bin 0 analyses the low limit, lowbin bins above octave 0.0, which
        // need not be whole (the high limit is rounded to a semitone, or not
        // at all), so pitches and bins convert through it.
        const double lowbin = p->lowbin;
        // Once a pitch is confirmed the window follows it. Before that it stays on the last held
        // pitch, or on istrt if there has been none.
        const double centre = p->playing == 2 ? p->kval : p->kvalsav;
        const double d = std::fabs(*p->kvar);
        // A window outside the search range shrinks to its nearest bin inside.
        int32_t start = std::max(bin_of((centre - d) * f - lowbin), p->lo);
        int32_t stop = std::min(bin_of((centre + d) * f - lowbin), p->hi);
        // These two steps leave at least one bin. With lo 12 and hi 48, a window of 50..55 becomes
        // 47..48 and one of 2..8 becomes 12..13.
        start = std::min(start, p->hi - 1);
        stop = std::max(stop, start + 1);
        if (p->ftimcnt) {
            std::fill(fund + p->lo, fund + start, 0.0f);
            std::fill(fund + stop, fund + p->hi, 0.0f);
        }
        const int32_t peak = harmonic_peak(bins, n, fund, start, stop, p->pdist, p->pmult,
                                           p->nptls, p->rolloff != 0);
        const MYFLT m = fund[peak];
        bool track = true;
        // playing is 0 in silence, 1 while an onset awaits confirmation and 2 while a pitch is
        // held. An onset frame goes straight on to the pitch step below.
        if (p->playing == 0) {
            if (m > p->threshon)
                p->playing = 1;
            else
                track = false;
        } else if (m < p->threshoff) {
            // Only a confirmed pitch is remembered as the next search centre; in state 1 kval is
            // still 0 and would misplace the window.
            if (p->playing == 2)
                p->kvalsav = p->kval;
            p->kval = p->kavl = p->kinc = p->kanc = 0;
            p->playing = 0;
            track = false;
        }
        if (track) {
            // Neighbours outside the window count as 0, since without a display those bins may
            // still hold sums from earlier frames.
            const MYFLT a = peak > start ? fund[peak - 1] : 0.0f;
            const MYFLT b = peak < stop - 1 ? fund[peak + 1] : 0.0f;
            // A broad peak is fitted with a parabola: 6, 10, 8 gives 0.5 * 2 / 6, or 0.17 bin
            // upward. For a peak that towers over its neighbours the sum of the three serves as
            // divisor.
            const MYFLT denom = 2 * (a + b) > m ? 2 * m - a - b : m + a + b;
            const MYFLT offset = denom != 0 ? 0.5f * (b - a) / denom : 0.0f;
            const MYFLT kval = static_cast<MYFLT>((peak + offset + lowbin) / f);
            const MYFLT fp = static_cast<MYFLT>(in->framePeriod > 0 ? in->framePeriod : 1);
            bool amplitude = true;
            if (p->playing == 1) {
                // The wait grows with the jump in octaves: with iconfs 10, a jump of 0.25 octave
                // waits two frames and is taken on the third, while one under 0.1 is taken at
                // once.
                const int32_t limit = bin_of(p->confact * std::fabs(kval - p->kvalsav));
                if (p->jmpcount < limit) {
                    p->jmpcount++;
                    // Amplitude stays at 0 until the onset is confirmed, so no level appears
                    // without a pitch.
                    amplitude = false;
                } else {
                    p->playing = 2;
                    p->jmpcount = 0;
                    p->kval = kval;
                    p->kinc = 0;
                }
            } else {
                const int32_t limit = bin_of(p->confact * std::fabs(kval - p->kval));
                if (p->jmpcount < limit) {
                    p->jmpcount++;
                    // Stops the ramp, holding the pitch while a jump is in doubt; amplitude goes
                    // on following the frames.
                    p->kinc = 0;
                } else {
                    p->jmpcount = 0;
                    // The slope spreads the change over one frame period: 8.00 to 8.10 over 10
                    // control periods adds 0.01 each time.
                    if (p->kinterp)
                        p->kinc = (kval - p->kval) / fp;
                    else
                        p->kval = kval;
                }
            }
            if (amplitude) {
                // Height of the fitted parabola at its top: 6, 10, 8 gives about 10.08. It remains
                // a sum over partials, not divided by their total weight.
                const MYFLT kavl = m + (b - a) * offset * 0.25f;
                if (p->kinterp)
                    p->kanc = (kavl - p->kavl) / fp;
                else
                    p->kavl = kavl;
            }
        }
        // A frame of no number (a sample of none upstream) leaves no pitch
        // to hold or centre on: the tracker starts over as at init.
        if (quarel::clear_unsound(p->kval, p->kavl, p->kinc, p->kanc, p->kvalsav)) {
            p->kvalsav = *p->istrt;
            p->playing = 0;
            p->jmpcount = 0;
        }
    }
    *p->koct = p->kval;
    *p->kamp = p->kavl;
    // Stepped after the outputs are written, so a ramp begins in the control period after its
    // frame and reaches its target as the next frame arrives.
    if (p->kinterp) {
        p->kval += p->kinc;
        p->kavl += p->kanc;
    }
    if (p->ftimcnt)
        specdisp(q, &p->fdisplay);
    return 0;
}
