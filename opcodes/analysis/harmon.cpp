// Pitch-synchronous harmonisers: every period one pitch period of the input
// is cut around a waveform peak, its edges windowed, and each voice restarts
// a copy of the newest pulse at its own rate; the copies overlap-add.
#include "opcodes/analysis/harmon.h"

#include "engine/core/engine.h"

#include <algorithm>
#include <cmath>

using quarel::init_error;

namespace {

// Turns one pitched input into two to four voices at other pitches. Each block's set routine
// copies its argument pointers into a common HarmonizerState, and harmon_setup sizes the buffers
// from the lowest pitch. Every control period harmon_perform stores the input in a doubled
// history, lets find_pulse locate a peak and cut_pulse copy the windowed pulse, then mixes the
// readers that the voices' phase counters start. Without a usable pitch or pulse the output fades
// back to the dry input.
constexpr int32_t kMaxReaders = 8;
// The table runs from 0 to 256 inclusive, so the window reaches exactly 1 at its last point.
constexpr int32_t kWindowPoints = 257;
constexpr int32_t kMax16 = 32767;  // sizes the state keeps in 16 bits

MYFLT oct_to_hz(MYFLT oct)
{
    // Octave 8 gives 256 * 1.02197486, about 261.63 Hz.
    return std::pow(2.0f, oct) * static_cast<MYFLT>(1.02197486);
}

int sign_class(MYFLT x)
{
    return x > 0 ? 1 : (x < 0 ? -1 : 0);
}

int harmon_setup(QUAREL *q, HarmonizerState *s)
{
    s->hmrngflg = 0;
    const MYFLT minoct = *s->ilowest;
    // A repeated init keeps the buffers unless it asks for a lower pitch than the last one, which
    // needs longer ones.
    if (s->auxch.auxp == nullptr || s->minoct > minoct) {
        const double flow = oct_to_hz(minoct);
        // Whole control periods covering at least three of the lowest pitch periods. At sr 44100,
        // ksmps 10 and 100 Hz this is 133 * 10 = 1330 samples, and b is 882. As a multiple of
        // ksmps, the length is reached exactly at the end of a block, the only place where the
        // write positions wrap.
        const double a = (std::floor(static_cast<double>(q->kr) * 3 / flow) + 1) * q->ksmps;
        const double b = std::floor(static_cast<double>(q->sr) * 2 / flow);
        // Written as negated comparisons so that a NaN is refused as well.
        if (!(2 * a <= kMax16) || !(b <= kMax16) || !(b >= 1))
            return init_error(q, "%s", Str("harmon234: lowest pitch out of range"));
        s->bufsiz = static_cast<int32_t>(a);
        s->bufsiz2 = 2 * s->bufsiz;
        s->pulslen = static_cast<int32_t>(b);
        // One allocation holds the doubled history, four pulse buffers and the window table, in
        // that order.
        quarelAuxAlloc(q,
                       static_cast<size_t>(s->bufsiz2 + 4 * s->pulslen + kWindowPoints) *
                           sizeof(MYFLT),
                       &s->auxch);
        s->hist = static_cast<MYFLT *>(s->auxch.auxp);
        for (int i = 0; i < 4; i++)
            s->pulsbuf[i] = s->hist + s->bufsiz2 + i * s->pulslen;
        s->sinhtab = s->pulsbuf[3] + s->pulslen;
        for (int i = 0; i < kWindowPoints; i++)
            s->sinhtab[i] = static_cast<MYFLT>((1 - std::cos(i * M_PI / 256)) * 0.5);
    }
    s->minoct = minoct;
    // A phase of 65536 is one voice period, so a frequency in Hz times this is the advance per
    // sample. In ratio mode harmon_perform replaces it whenever the input pitch changes.
    s->sicvt = 65536.0f / q->sr;
    s->cpsmode = *s->icpsmode != 0;
    s->polarity = quarel::trunc_int(*s->ipolarity);
    s->poslead = 0;
    s->inp1 = 0;
    s->inp2 = s->bufsiz;
    s->nreaders = 0;
    s->vocamp = 0;
    s->vocinc = 0;
    s->period = 0;
    s->havePulse = false;
    s->pulsestart = 0;
    s->curpuls = 0;
    s->newlen = 0;
    s->prvoct = 0;
    // The fade between dry and harmonised sound takes a tenth of a second.
    s->ampinc = 10.0f / q->sr;
    s->vocmoving = 0;
    return 0;
}

struct Peak {
    int32_t at = -1;   // history position, -1 when none
    int32_t start = 0; // its zero crossing
    MYFLT value = 0;
};

// The first largest sample of the given sign in [from, to), and the last
// sample of the other sign (or zero) before it.
Peak find_peak(const MYFLT *h, int32_t from, int32_t to, int sign)
{
    Peak p;
    MYFLT best = 0;
    for (int32_t j = from; j < to; j++)
        if (h[j] * sign > best) {
            best = h[j] * sign;
            p.at = j;
        }
    if (p.at < 0)
        return p;
    p.value = h[p.at];
    // The walk back may pass the search start but stops at -1 at the latest. Since it begins below
    // the peak, the rise is at least 1 and can be divided by.
    int32_t k = p.at - 1;
    while (k >= 0 && h[k] * sign > 0)
        k--;
    p.start = k;  // may be one before the history
    return p;
}

void cut_pulse(HarmonizerState *s, int32_t start, int32_t rise, int32_t upper)
{
    const MYFLT *h = s->hist;
    int32_t e = start + s->period;
    if (h[e] != 0) {
        const MYFLT ref = h[e];
        // Looks for the zero crossing nearest to one period after the start, testing forward
        // before backward at each distance. If there is none, the end stays exactly one period on.
        for (int32_t d = 1; d < upper - e; d++) {
            if (h[e + d] * ref <= 0) {
                e += d;
                break;
            }
            if (e - d >= 0 && h[e - d] * ref <= 0) {
                e -= d;
                break;
            }
        }
    }
    // Widening by the rise centres each fade on its zero crossing. Unless the start is clipped,
    // the peak is then the first sample after the fade-in.
    start -= rise;
    e += rise;
    if (start < 0)
        start = 0;
    // Never past the newest sample, also when the start was clipped.
    e = std::min(e, upper);
    const int32_t length = std::min(e - start, s->pulslen);
    // Two fades of 2 * rise must fit. With period 100 and rise 10 the length is about 120, with
    // fades of 20 and some 80 samples untouched. A pulse too short is dropped and the previous one
    // stays current.
    if (length - 4 * rise < 0)
        return;
    // Rotating through four buffers lets readers finish older pulses; a buffer is overwritten only
    // at the fourth cut after its own.
    s->curpuls = (s->curpuls + 1) & 3;
    MYFLT *out = s->pulsbuf[s->curpuls];
    const MYFLT *in = h + start;
    const int32_t fade = 2 * rise;
    const MYFLT step = 256.0f / static_cast<MYFLT>(fade);
    MYFLT x = 0;
    int32_t k = 0;
    for (; k < fade; k++, x += step)
        out[k] = in[k] * s->sinhtab[std::min(static_cast<int32_t>(x), 256)];
    for (; k < length - fade; k++)
        out[k] = in[k];
    // Starts one step below 1 so that the last sample lands on 0, mirroring the fade-in.
    x = 256.0f - step;
    for (; k < length; k++, x -= step)
        out[k] = in[k] * s->sinhtab[std::clamp(static_cast<int32_t>(x), 0, 256)];
    s->newlen = length;
}

// The start and rise of the pulse of this period, or false.
bool find_pulse(QUAREL *q, HarmonizerState *s, int32_t &start, int32_t &rise)
{
    const MYFLT *h = s->hist;
    const int32_t upper = s->inp2;
    const int32_t from = std::max(upper - 3 * s->period, 0);
    // Leaves a whole period after any start found, so the pulse end lies within the written
    // history. With period 100 and upper 1000 the search covers 700 to 899.
    const int32_t end = upper - s->period;
    int32_t i = from;
    if (i >= end)
        return false;
    // Skips the half wave cut off by the window's edge, whose true peak may lie outside. Silence
    // never leaves this loop and yields no pulse.
    const int c = sign_class(h[i]);
    while (i < end && sign_class(h[i]) == c)
        i++;
    if (i >= end)
        return false;
    if (s->polarity != 0) {
        const Peak p = find_peak(h, i, end, s->polarity > 0 ? 1 : -1);
        if (p.at < 0)
            return false;
        start = p.start;
        rise = p.at - p.start;
        return true;
    }
    const Peak pos = find_peak(h, i, end, 1), neg = find_peak(h, i, end, -1);
    if (pos.at < 0 || neg.at < 0)
        return false;
    const int32_t gp = pos.at - pos.start, gn = neg.at - neg.start;
    // Compares steepness: 0.8 reached in 4 samples beats -0.9 reached in 9. The result is only a
    // vote in poslead, which is held within ±75, so a few odd periods do not flip an established
    // polarity.
    if (pos.value / gp > -neg.value / gn) {
        if (s->poslead <= 74 && ++s->poslead == 2)
            quarelWarning(q, "%s", Str("harm signal has positive lead\n"));
    } else if (s->poslead >= -74 && --s->poslead == -2) {
        quarelWarning(q, "%s", Str("harm signal has negative lead\n"));
    }
    const Peak &use = s->poslead >= 0 ? pos : neg;
    start = use.start;
    rise = use.at - use.start;
    return true;
}

int harmon_perform(QUAREL *q, HarmonizerState *s)
{
    const MYFLT koct = *s->koct;
    // Below the lowest pitch three periods would no longer fit the history, so such input counts
    // as unpitched.
    const bool pitched = koct >= s->minoct;
    if (koct != s->prvoct) {
        if (pitched) {
            const MYFLT f = oct_to_hz(koct);
            s->period = std::min(static_cast<int32_t>(q->sr / f), kMax16);
            if (!s->cpsmode)
                s->sicvt = f * 65536.0f / q->sr;
        }
        s->prvoct = koct;
    }
    const int32_t n = q->ksmps;
    const MYFLT *in = s->asig;
    for (int32_t i = 0; i < n; i++) {
        // Writing each sample twice, bufsiz apart, keeps the latest bufsiz samples contiguous
        // below inp2 at all times.
        s->hist[s->inp1++] = in[i];
        s->hist[s->inp2++] = in[i];
    }

    bool found = false;
    if (pitched && s->period > 0) {
        int32_t start = 0, rise = 0;
        if (find_pulse(q, s, start, rise)) {
            found = true;
            // The same start means this pulse has already been cut in an earlier control period.
            if (!s->havePulse || start != s->pulsestart) {
                s->havePulse = true;
                s->pulsestart = start;
                cut_pulse(s, start, rise, s->inp2);
            }
            if (s->vocamp < 1) {
                s->vocinc = s->ampinc;
                s->vocmoving = 1;
            }
        }
    }
    if (!found) {
        if (s->vocamp > 0) {
            s->vocinc = -s->ampinc;
            s->vocmoving = 1;
        }
        // Stops new copies from starting, while running readers play out under the fade.
        s->havePulse = false;
    }

    for (int32_t v = 0; v < s->nvoices; v++) {
        const double inc = static_cast<double>(*s->voices[v].kfrq) * s->sicvt;
        // A frequency that is no number moves no voice.
        s->voices[v].incr = inc == inc ? static_cast<int32_t>(std::clamp(inc, -2e9, 2e9)) : 0;
    }

    bool overflow = false;
    MYFLT *out = s->ar;
    const MYFLT *pulse = s->pulsbuf[s->curpuls];
    for (int32_t i = 0; i < n; i++) {
        MYFLT sum = 0;
        for (int32_t r = 0; r < s->nreaders;) {
            HarmonizerState::Reader &rd = s->readers[r];
            sum += *rd.at++;
            // A finished reader is replaced by the last one, so r stays put to serve the one moved
            // in.
            if (--rd.count <= 0)
                rd = s->readers[--s->nreaders];
            else
                r++;
        }
        for (int32_t v = 0; v < s->nvoices; v++) {
            HarmonizerState::Voice &vc = s->voices[v];
            if (vc.incr == 0)
                continue;
            // a negative ratio runs the phase down: it wraps as a 32-bit word
            vc.phase = static_cast<int32_t>(static_cast<uint32_t>(vc.phase) +
                                            static_cast<uint32_t>(vc.incr));
            if (vc.phase >= 65536) {
                // Keeping the remainder preserves the pitch between samples: an advance of 983
                // starts a copy every 66.67 samples on average.
                vc.phase &= 0xffff;
                if (s->havePulse && s->newlen > 0) {
                    if (s->nreaders < kMaxReaders)
                        s->readers[s->nreaders++] = {pulse, s->newlen};
                    else
                        overflow = true;
                }
            }
        }
        if (s->vocmoving) {
            s->vocamp += s->vocinc;
            if (s->vocamp <= 0) {
                s->vocamp = 0;
                s->vocmoving = 0;
            } else if (s->vocamp >= 1) {
                s->vocamp = 1;
                s->vocmoving = 0;
            }
        }
        out[i] = sum * s->vocamp + in[i] * (1 - s->vocamp);
    }
    // Warns at the eleventh control period that ran out of readers, then counts afresh.
    if (overflow && ++s->hmrngflg > 10) {
        quarelWarning(q, "%s", Str("harmon234: out of range\n"));
        s->hmrngflg = 0;
    }
    if (s->inp1 >= s->bufsiz) {
        s->inp1 = 0;
        s->inp2 = s->bufsiz;
        // The same samples are now addressed bufsiz lower, so the remembered start must follow or
        // the pulse would be cut again.
        if (s->havePulse)
            s->pulsestart -= s->bufsiz;
    }
    return 0;
}

// The three blocks place their pointers differently; copying them into the common state lets one
// setup and one perform routine serve all. This must precede harmon_setup, which reads through
// them.
template <typename Block>
int harm_set(QUAREL *q, Block *p, MYFLT *const *freqs, int32_t count)
{
    HarmonizerState &s = p->s;
    s.ar = p->ar;
    s.asig = p->asig;
    s.koct = p->koct;
    s.icpsmode = p->icpsmode;
    s.ilowest = p->ilowest;
    s.ipolarity = p->ipolarity;
    for (int32_t v = 0; v < count; v++)
        s.voices[v] = {freqs[v], 0, 0};
    s.nvoices = count;
    return harmon_setup(q, &s);
}

}  // namespace

int harm2set(QUAREL *q, void *data)
{
    auto *p = static_cast<Harmon2 *>(data);
    MYFLT *const f[] = {p->kfrq1, p->kfrq2};
    return harm_set(q, p, f, 2);
}

int harm3set(QUAREL *q, void *data)
{
    auto *p = static_cast<Harmon3 *>(data);
    MYFLT *const f[] = {p->kfrq1, p->kfrq2, p->kfrq3};
    return harm_set(q, p, f, 3);
}

int harm4set(QUAREL *q, void *data)
{
    auto *p = static_cast<Harmon4 *>(data);
    MYFLT *const f[] = {p->kfrq1, p->kfrq2, p->kfrq3, p->kfrq4};
    return harm_set(q, p, f, 4);
}

int harmon2(QUAREL *q, void *data)
{
    return harmon_perform(q, &static_cast<Harmon2 *>(data)->s);
}

int harmon3(QUAREL *q, void *data)
{
    return harmon_perform(q, &static_cast<Harmon3 *>(data)->s);
}

int harmon4(QUAREL *q, void *data)
{
    return harmon_perform(q, &static_cast<Harmon4 *>(data)->s);
}

namespace {

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

// The input letters follow each block's pointers after ar: audio, pitch, one k per voice, then the
// three init values.
const OpcodeEntry harmon_rows[] = {
    row("harmon2", sizeof(Harmon2), kInitAudio, "a", "akkkiip", harm2set, nullptr, harmon2),
    row("harmon3", sizeof(Harmon3), kInitAudio, "a", "akkkkiip", harm3set, nullptr, harmon3),
    row("harmon4", sizeof(Harmon4), kInitAudio, "a", "akkkkkiip", harm4set, nullptr, harmon4),
};

}  // namespace

extern "C" long harmon_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(harmon_rows, rows);
}
