// Pitch and amplitude of a monophonic signal from its constant-Q spectrum:
// harmonic sums inside a window around the held pitch, with jumps confirmed
// over several periods.
#include "opcodes/analysis/pitch.h"

#include "engine/core/engine.h"
#include "opcodes/common/state_guard.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Frequency at octave 0.0 of the pitch scale. Doubling it eight times gives 261.63 Hz, so middle C
// is 8.0.
constexpr double kOctaveZeroHz = 1.02197486;
constexpr MYFLT kDefaultRolloff = 0.8f;

int32_t bin_of(double x)
{
    // Only NaN differs from itself, and it becomes 0. The clamp keeps the conversion inside int32
    // with room for the small additions made to the result. Truncation is toward zero.
    return x == x ? static_cast<int32_t>(std::clamp(x, -1e9, 1e9)) : 0;
}

MYFLT start_pitch(const Pitch *p)
{
    // A negative istrt asks for the middle of the range: limits 6 and 10 start the search at 8.
    return *p->istrt >= 0 ? *p->istrt : (*p->ilo + *p->ihi) * 0.5f;
}

}  // namespace

int pitchset(QUAREL *q, void *data)
{
    auto *p = static_cast<Pitch *>(data);
    // One-pole smoothing for the mean square. Since b is at least 1 the root is real, and because
    // c1 + c2 is 1 a steady level passes unchanged.
    const double b = 2.0 - std::cos(10.0 * static_cast<double>(q->tpidsr));
    p->c2 = b - std::sqrt(b * b - 1.0);
    p->c1 = 1.0 - p->c2;
    if (*p->istor == 0)
        p->prvq = 0.0;
    else
        quarel::clear_unsound(p->prvq);

    // The added 0.001 keeps a product such as 28.9999 from truncating to 28 control periods. A NaN
    // period becomes 0 in bin_of and is refused below.
    const double period = static_cast<double>(q->kr) * *p->iprd + 0.001;
    const int32_t prd = period < 1 ? 0 : bin_of(period);
    const int32_t octs = *p->iocts < 1 ? 6 : bin_of(*p->iocts);
    const int32_t freqs = *p->ifrqs < 1 ? 12 : bin_of(*p->ifrqs);
    const MYFLT Q = *p->iq <= 0 ? 15.0f : *p->iq;
    if (prd <= 0)
        return init_error(q, "%s", Str("illegal iprd"));
    if (octs > kMaxOctaves)
        return init_error(q, "%s", Str("illegal iocts"));
    if (freqs > kMaxFreqsPerOctave)
        return init_error(q, "%s", Str("illegal ifrqs"));

    const double rate = q->sr;
    const double high = 0.375 * rate;
    ConstantQTables &t = p->tables;
    // The windows and buffers are rebuilt only when the octaves, bins per octave or Q change;
    // otherwise a new note reuses them.
    if (p->octdown.octaveCount != octs || t.freqs != freqs || t.Q != Q) {
        // Windows are computed in a copy, so a refused Q leaves the stored settings describing the
        // tables that really exist, and a later init compares against the truth.
        ConstantQTables next = t;
        if (!constq_windows(next, high, rate, freqs, Q))
            return init_error(q, "%s", Str("illegal Q value"));
        std::memcpy(t.winlen, next.winlen, sizeof t.winlen);
        std::memcpy(t.offset, next.offset, sizeof t.offset);
        t.freqs = freqs;
        t.Q = Q;
        t.ncoefs = octs * freqs;
        p->octdown.sampleRate = static_cast<MYFLT>(rate);
        constq_build(q, t, p->octdown, high, rate, octs, false);
        // Octave value of bin 0. At 44100 Hz the top is 16537.5 Hz, octave 13.98, so six octaves
        // down start at 7.98. pitch converts bins to octaves with this number.
        p->octdown.lowOctave =
            static_cast<MYFLT>(std::log(high / kOctaveZeroHz) / 0.6931471805599453 - octs);
        SPECset(q, &p->wsig, t.ncoefs);
        p->wsig.octdownSource = &p->octdown;
    }
    octdown_reset(p->octdown);
    p->wsig.freqsPerOctave = freqs;
    p->wsig.amplitudeType = 0;
    p->wsig.timeStamp = 0;
    p->wsig.framePeriod = prd;
    p->timcount = prd;
    p->countdown = prd;

    const int32_t n = p->wsig.pointCount;
    if (n != p->winpts) {
        SPECset(q, &p->wfund, n);
        p->wfund.octdownSource = p->wsig.octdownSource;
        p->winpts = n;
    }

    // A count that truncates to 0 takes the default too.
    int32_t nptls = *p->inptls <= 0 ? 4 : bin_of(*p->inptls);
    if (nptls == 0)
        nptls = 4;
    if (nptls > 10)
        return init_error(q, "%s", Str("illegal no of partials"));
    p->nptls = nptls;
    const MYFLT f = static_cast<MYFLT>(freqs);
    // Distance in bins from a fundamental to each harmonic, rounded. Twelve bins per octave give
    // 0, 12, 19 and 24 for the first four.
    for (int32_t k = 0; k < nptls; k++)
        p->pdist[k] = static_cast<int32_t>(f * std::log(static_cast<MYFLT>(k + 1)) / 0.6931472f +
                                           0.5f);
    // Unweighted, a pure tone's sub-harmonic bins sum its peak as fully as
    // its own bin does, and leakage picks between them; without a rolloff
    // asked for, the weights fall to 0.8 an octave, which leaves the
    // fundamental ahead and stays positive for ten partials at any
    // resolution.
    const MYFLT roll = *p->irolloff <= 0 ? kDefaultRolloff : *p->irolloff;
    MYFLT weightSum;
    if (roll == 0 || roll == 1 || nptls == 1) {
        p->rolloff = 0;
        weightSum = static_cast<MYFLT>(nptls);
    } else {
        // The weight falls linearly by this much per bin. At 0.8 and twelve bins the first four
        // weights are 1, 0.8, 0.683 and 0.6, summing to about 3.08.
        const MYFLT c = (1.0f - roll) / f;
        weightSum = 0;
        for (int32_t k = 0; k < nptls; k++) {
            p->pmult[k] = 1.0f - static_cast<MYFLT>(p->pdist[k]) * c;
            weightSum += p->pmult[k];
        }
        // Distances grow with the partial number, so for a falling rolloff the last weight is the
        // smallest and stands for the others.
        if (p->pmult[nptls - 1] < 0)
            return init_error(q, "%s", Str("per octave rolloff too steep"));
        p->rolloff = 1;
    }

    // Offset from octave-based bins to analysis bins: with a low octave of 7.98 and twelve bins it
    // is -95, so a lower limit of 8 is bin 1.
    p->oct0 = -bin_of(static_cast<double>(p->octdown.lowOctave) * f);
    p->lo = std::max(p->oct0 + bin_of(static_cast<double>(*p->ilo) * f), 0);
    p->hi = std::min(p->oct0 + bin_of(static_cast<double>(*p->ihi) * f), n);
    // pitch depends on lo < hi, because it always searches at least one bin inside this range.
    if (p->lo >= p->hi)
        return init_error(q, "%s", Str("illegal lo-hi values"));
    MYFLT *fund = static_cast<MYFLT *>(p->wfund.values.auxp);
    std::fill(fund, fund + p->lo, 0.0f);
    std::fill(fund + p->hi, fund + n, 0.0f);

    // Converts decibels to amplitude, 40 dB to 100. Both thresholds scale with the weight sum
    // because they are compared with sums over harmonics. The lower release level keeps a note
    // from flickering near the onset level.
    const MYFLT a = static_cast<MYFLT>(std::exp(*p->idbthresh * 0.11512925f));
    p->threshon = a * weightSum;
    p->threshoff = a * 0.5f * weightSum;
    p->confact = *p->iconf;
    p->playing = 0;
    p->kvalsav = start_pitch(p);
    p->kval = p->kavl = 0;
    p->jmpcount = 0;
    return 0;
}

int pitch(QUAREL *q, void *data)
{
    auto *p = static_cast<Pitch *>(data);
    if (p->wsig.values.auxp == nullptr || p->wfund.values.auxp == nullptr)
        return perf_error(q, "%s", Str("pitch: not initialised"));
    const MYFLT scale = 32768.0f / q->zeroDbfs;
    double ms = p->prvq;
    for (int i = 0; i < q->ksmps; i++) {
        const MYFLT x = p->asig[i] * scale;
        ms = p->c1 * x * x + p->c2 * ms;
        octdown_sample(p->octdown, x);
    }
    octdown_guard(p->octdown);
    quarel::clear_unsound(ms);
    p->prvq = ms;
    const MYFLT h = static_cast<MYFLT>(std::sqrt(ms));

    MYFLT *bins = static_cast<MYFLT *>(p->wsig.values.auxp);
    // The spectrum is renewed once every timcount calls, but the peak search and the jump counting
    // below run on each call with the latest bins.
    if (--p->countdown <= 0) {
        p->countdown = p->timcount;
        constq_frame(p->tables, p->octdown, bins,
                     [](MYFLT a, MYFLT b) { return std::hypot(a, b); });
        p->wsig.timeStamp = static_cast<int32_t>(q->kcounter);
    }

    const int32_t n = p->wsig.pointCount;
    const MYFLT f = static_cast<MYFLT>(p->wsig.freqsPerOctave);
    MYFLT *fund = static_cast<MYFLT *>(p->wfund.values.auxp);
    // Bin 0 analyses the unrounded low limit, lowBin bins above octave 0.0,
    // so pitches and bins convert through it, not through whole bins.
    const double lowBin = static_cast<double>(p->octdown.lowOctave) * f;
    const double centre = p->playing == 2 ? p->kval : p->kvalsav;
    // A window outside the search range shrinks to its nearest bin inside.
    int32_t start = std::max(bin_of((centre - h) * f - lowBin), p->lo);
    int32_t stop = std::min(bin_of((centre + h) * f - lowBin), p->hi);
    start = std::min(start, p->hi - 1);
    stop = std::max(stop, start + 1);

    const int32_t peak = harmonic_peak(bins, n, fund, start, stop, p->pdist, p->pmult,
                                       p->nptls, p->rolloff != 0);
    const MYFLT m = fund[peak];

    // State 0 is silence, 1 an onset waiting for confirmation and 2 a held pitch. An onset goes
    // straight on to the confirmation below, so it can be accepted in the same call.
    if (p->playing == 0) {
        if (!(m > p->threshon))
            goto output;
        p->playing = 1;
    } else if (m < p->threshoff) {
        // Keeps the last confirmed pitch, around which the next onset is searched; an unconfirmed
        // onset leaves the earlier value.
        if (p->playing == 2)
            p->kvalsav = p->kval;
        p->kval = p->kavl = 0;
        p->playing = 0;
        goto output;
    }
    {
        // Neighbours outside the searched window count as 0. With a 4, m 10 and b 6 the divisor is
        // 10 and the peak moves 0.1 bin upward. Three equal bins make the divisor 0 and leave the
        // peak where it is.
        const MYFLT a = peak > start ? fund[peak - 1] : 0.0f;
        const MYFLT b = peak < stop - 1 ? fund[peak + 1] : 0.0f;
        const MYFLT denom = 2 * (a + b) > m ? 2 * m - a - b : m + a + b;
        const MYFLT offset = denom != 0 ? 0.5f * (b - a) / denom : 0.0f;
        const MYFLT kval = static_cast<MYFLT>((peak + offset + lowBin) / f);
        if (p->playing == 1) {
            // The farther the jump, the longer the wait: with confact 10, half an octave must
            // persist through five calls. Until an onset is confirmed both outputs stay 0.
            const int32_t limit = bin_of(p->confact * std::fabs(kval - p->kvalsav));
            if (p->jmpcount < limit) {
                p->jmpcount++;
                goto output;
            }
            p->playing = 2;
            p->jmpcount = 0;
            p->kval = kval;
        } else {
            // While a jump from a held pitch is waiting, the old pitch is still reported but the
            // amplitude below follows the new peak.
            const int32_t limit = bin_of(p->confact * std::fabs(kval - p->kval));
            if (p->jmpcount < limit) {
                p->jmpcount++;
            } else {
                p->jmpcount = 0;
                p->kval = kval;
            }
        }
        p->kavl = m + (b - a) * offset * 0.25f;
    }
output:
    // A spectrum of no number (a sample of none in the input) leaves no
    // pitch to hold or centre on: the tracker starts over as at init.
    if (quarel::clear_unsound(p->kval, p->kavl, p->kvalsav)) {
        p->kvalsav = start_pitch(p);
        p->playing = 0;
        p->jmpcount = 0;
    }
    *p->koct = p->kval;
    *p->kamp = p->kavl * 4.0f;
    return 0;
}
