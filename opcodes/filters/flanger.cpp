// A fractional delay line with feedback, read at an audio-rate delay
// (flanger) or one period of a frequency with a one-pole low-pass in the
// loop (wguide1), and two such waveguides sharing their feedback (wguide2).
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// The lowest waveguide frequency: the lines hold one period of it.
constexpr MYFLT kLowestFrequency = 5.0f;
// In seconds, the reciprocal of the 5 Hz floor above, so the two constants must change together.
constexpr double kLongestPeriod = 0.2;
// Longest line whose size a chunk can record.
constexpr double kMaxLine = static_cast<double>(UINT32_MAX / sizeof(MYFLT));

struct Flanger {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *xdel, *kfeedback, *maxd;
    MYFLT yt1;
    AuxChunk aux;
    // Next write position, in [0, maxdelay).
    uint32_t left;
    int32_t maxdelay;
    // maxdelay as a MYFLT, for the wrap arithmetic in the sample loop.
    MYFLT fmaxd;
};

struct Wguide1 {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *xfreq, *kcutoff, *kfeedback;
    // c1 and c2 are the loop low-pass coefficients, valid for the cutoff in prvhp; yt1 is both the
    // filter's memory and the value fed back.
    MYFLT c1, c2, yt1, prvhp;
    AuxChunk aux;
    int32_t maxd;
    uint32_t left;
    int16_t xfreqAudio;
};

struct Wguide2 {
    OpcodeInstanceHeader h;
    MYFLT *ar, *asig, *xfreq1, *xfreq2, *kcutoff1, *kcutoff2, *kfeedback1, *kfeedback2;
    // One low-pass state per line; the yt1 further down is the sum of both outputs, which feeds
    // the two lines.
    MYFLT c1_1, c2_1, yt1_1, prvhp1;
    MYFLT c1_2, c2_2, yt1_2, prvhp2;
    AuxChunk aux1;
    uint32_t left1;
    AuxChunk aux2;
    uint32_t left2;
    int32_t maxd;
    MYFLT yt1;
    int16_t xfreq1Audio, xfreq2Audio;
};

// A read position brought into [0, len). Huge, infinite and not-a-number
// positions must neither loop nor leave the line.
inline MYFLT wrap(MYFLT f, MYFLT len)
{
    // The usual case returns without fmod, and one addition handles a position up to one length
    // below zero. With len 8, -7 becomes 1, while -20 goes through fmod to -4 and then to 4.
    if (f >= 0.0f && f < len)
        return f;
    if (f < 0.0f && f >= -len)
        f += len;
    else
        f = std::fmod(f, len);
    if (f < 0.0f)
        f += len;
    // An infinite or NaN position is NaN by now and fails this test, and a tiny negative one may
    // have rounded up to len itself; both read from 0.
    return f >= 0.0f && f < len ? f : 0.0f;
}

// Linear interpolation at position f of [0, len), the last point leaning
// on the first.
inline MYFLT read_at(const MYFLT *line, MYFLT f, int32_t len)
{
    int32_t i = static_cast<int32_t>(f);
    if (i >= len)  // only where len itself does not fit a float exactly
        i = len - 1;
    // The line is circular, so the last point's neighbour is the first: with len 4, f = 3.25
    // blends line[3] and line[0] with weights 0.75 and 0.25.
    const int32_t j = i + 1 < len ? i + 1 : 0;
    return line[i] + (f - static_cast<MYFLT>(i)) * (line[j] - line[i]);
}

// A line changes only where it is written. Clearing the last period's
// writes when any has run away (a not-a-number input, feedback that grows)
// keeps the whole line sound at one look per sample written, and the rest of
// it goes on sounding. `w` is the next write position.
void guard_line(MYFLT *line, int32_t len, uint32_t w, int written)
{
    // The newest samples lie just before w and may straddle the end of the line. With len 10, w =
    // 3 and 5 written, they are slots 0 to 2 and 8 to 9, hence the two calls. The min keeps a
    // period longer than the line from reaching outside it.
    const size_t n = static_cast<size_t>(std::min(written, len)), end = w;
    if (n <= end) {
        quarel::clear_unsound(line + (end - n), size_t{n});
    } else {
        quarel::clear_unsound(line, size_t{end});
        quarel::clear_unsound(line + (static_cast<size_t>(len) - (n - end)), n - end);
    }
}

// One-pole low-pass, y = c1 * v + c2 * y. The coefficients sum to 1, so the gain at DC is 1. d
// lies between 1 and 3, which keeps the square root real and c2 within about 0.17 to 1. If the
// scaled cutoff is pi/2, d = 2, c2 is about 0.268 and c1 about 0.732.
void lowpass_coefs(QUAREL *q, MYFLT cutoff, MYFLT &c1, MYFLT &c2)
{
    const double d = 2.0 - std::cos(static_cast<double>(cutoff) * q->tpidsr);
    c2 = static_cast<MYFLT>(d - std::sqrt(d * d - 1.0));
    c1 = 1.0f - c2;
}

// Line length in samples, about 8820 at a rate of 44100; the floor of 1 keeps the wrap at the end
// of the line valid.
int32_t waveguide_length(QUAREL *q)
{
    const int32_t n = static_cast<int32_t>(static_cast<double>(q->sr) * kLongestPeriod);
    return n < 1 ? 1 : n;
}

int fsetup(QUAREL *q, void *data)
{
    auto *p = static_cast<Flanger *>(data);
    const double want = static_cast<double>(*p->maxd) * q->sr;
    // Written as a negated comparison so that a NaN maximum delay fails here too.
    if (!(want >= 1.0))
        return quarel::init_error(q, Str("flanger: maximum delay %g is shorter than one sample"),
                                  static_cast<double>(*p->maxd));
    // This bound also keeps the cast to int32_t below in range.
    if (!(want <= kMaxLine))
        return quarel::init_error(q, Str("flanger: maximum delay %g too long"),
                                  static_cast<double>(*p->maxd));
    p->maxdelay = static_cast<int32_t>(want);
    p->fmaxd = static_cast<MYFLT>(p->maxdelay);
    quarelAuxAlloc(q, static_cast<size_t>(p->maxdelay) * sizeof(MYFLT), &p->aux);
    p->left = 0;
    p->yt1 = 0.0f;
    return 0;
}

int flanger(QUAREL *q, void *data)
{
    auto *p = static_cast<Flanger *>(data);
    auto *line = static_cast<MYFLT *>(p->aux.auxp);
    if (!line || p->maxdelay < 1)
        return quarel::perf_error(q, "%s", Str("flanger: not initialised"));
    // Runs before the new writes, so left and ksmps still describe the previous period's samples.
    guard_line(line, p->maxdelay, p->left, q->ksmps);
    quarel::clear_unsound(p->yt1);
    const MYFLT fb = *p->kfeedback, sr = q->sr, len = p->fmaxd;
    const int32_t n = p->maxdelay;
    uint32_t w = p->left;
    MYFLT y = p->yt1;
    const MYFLT *in = p->asig, *del = p->xdel;
    MYFLT *out = p->ar;
    const int ks = q->ksmps;
    for (int i = 0; i < ks; i++) {
        // The write comes before the read because a delay under one sample interpolates toward the
        // slot just written. The fed-back y is the previous output, so the loop is one sample
        // longer than the delay read.
        line[w] = in[i] + y * fb;
        // Delay in seconds times the rate gives samples back from w; wrap folds the result into
        // the line.
        const MYFLT f = wrap(static_cast<MYFLT>(w) - del[i] * sr, len);
        y = read_at(line, f, n);
        out[i] = y;
        if (++w == static_cast<uint32_t>(n))
            w = 0;
    }
    p->left = w;
    p->yt1 = y;
    return 0;
}

int wguidset(QUAREL *q, void *data)
{
    auto *p = static_cast<Wguide1 *>(data);
    p->maxd = waveguide_length(q);
    quarelAuxAlloc(q, static_cast<size_t>(p->maxd) * sizeof(MYFLT), &p->aux);
    p->left = 0;
    // c1 = 0 and c2 = 1 are what lowpass_coefs yields for a cutoff of 0, matching prvhp. A first
    // cutoff of 0 thus needs no computation, and another value triggers it.
    p->c1 = p->prvhp = p->yt1 = 0.0f;
    p->c2 = 1.0f;
    // Bit 1 of the mask stands for the second input argument, the frequency; bit 0 is asig.
    p->xfreqAudio = static_cast<int16_t>((quarelGetInputArgAMask(data) >> 1) & 1);
    return 0;
}

int wguide1(QUAREL *q, void *data)
{
    auto *p = static_cast<Wguide1 *>(data);
    auto *line = static_cast<MYFLT *>(p->aux.auxp);
    if (!line || p->maxd < 1)
        return quarel::perf_error(q, "%s", Str("wguide1: not initialised"));
    guard_line(line, p->maxd, p->left, q->ksmps);
    quarel::clear_unsound(p->yt1);
    // The cosine and square root are worth avoiding, so they run just when the cutoff has changed
    // since the last period.
    if (*p->kcutoff != p->prvhp) {
        p->prvhp = *p->kcutoff;
        lowpass_coefs(q, p->prvhp, p->c1, p->c2);
    }
    const MYFLT fb = *p->kfeedback, c1 = p->c1, c2 = p->c2, sr = q->sr;
    const int32_t n = p->maxd;
    const MYFLT len = static_cast<MYFLT>(n);
    // A step of 0 makes freq[i * step] reread the single control value; an audio-rate argument
    // advances with i.
    const int step = p->xfreqAudio ? 1 : 0;
    uint32_t w = p->left;
    MYFLT y = p->yt1;
    const MYFLT *in = p->asig, *freq = p->xfreq;
    MYFLT *out = p->ar;
    const int ks = q->ksmps;
    for (int i = 0; i < ks; i++) {
        line[w] = in[i] + y * fb;
        MYFLT fr = freq[i * step];
        // The negated test also replaces zero, negative and NaN frequencies, so the division below
        // has a positive divisor.
        if (!(fr >= kLowestFrequency))
            fr = kLowestFrequency;
        // Reads one period behind the sample just written, so w must not advance first. At a rate
        // of 44100, 441 Hz reads 100 samples back.
        const MYFLT v = read_at(line, wrap(static_cast<MYFLT>(w) - sr / fr, len), n);
        if (++w == static_cast<uint32_t>(n))
            w = 0;
        // The filtered value is both output and feedback, so every trip around the loop passes the
        // low-pass once more.
        y = c1 * v + c2 * y;
        out[i] = y;
    }
    p->left = w;
    p->yt1 = y;
    return 0;
}

int wguidset2(QUAREL *q, void *data)
{
    auto *p = static_cast<Wguide2 *>(data);
    p->maxd = waveguide_length(q);
    const size_t bytes = static_cast<size_t>(p->maxd) * sizeof(MYFLT);
    quarelAuxAlloc(q, bytes, &p->aux1);
    quarelAuxAlloc(q, bytes, &p->aux2);
    p->left1 = p->left2 = 0;
    p->c1_1 = p->prvhp1 = p->yt1_1 = 0.0f;
    p->c1_2 = p->prvhp2 = p->yt1_2 = 0.0f;
    p->c2_1 = p->c2_2 = 1.0f;
    p->yt1 = 0.0f;
    // The two frequencies are the second and third inputs, hence bits 1 and 2.
    const int mask = quarelGetInputArgAMask(data);
    p->xfreq1Audio = static_cast<int16_t>((mask >> 1) & 1);
    p->xfreq2Audio = static_cast<int16_t>((mask >> 2) & 1);
    // wguide2 steps through both frequency arguments with one shared step taken from the first, so
    // mixed rates would misread the second.
    if (p->xfreq1Audio != p->xfreq2Audio)
        return quarel::init_error(
            q, "%s", Str("wguide2 xfreq1 and xfreq2 arguments must be both a-rate or k and i-rate"));
    return 0;
}

int wguide2(QUAREL *q, void *data)
{
    auto *p = static_cast<Wguide2 *>(data);
    auto *line1 = static_cast<MYFLT *>(p->aux1.auxp);
    auto *line2 = static_cast<MYFLT *>(p->aux2.auxp);
    if (!line1 || !line2 || p->maxd < 1)
        return quarel::perf_error(q, "%s", Str("wguide2: not initialised"));
    guard_line(line1, p->maxd, p->left1, q->ksmps);
    guard_line(line2, p->maxd, p->left2, q->ksmps);
    quarel::clear_unsound(p->yt1_1, p->yt1_2, p->yt1);
    if (*p->kcutoff1 != p->prvhp1) {
        p->prvhp1 = *p->kcutoff1;
        lowpass_coefs(q, p->prvhp1, p->c1_1, p->c2_1);
    }
    if (*p->kcutoff2 != p->prvhp2) {
        p->prvhp2 = *p->kcutoff2;
        lowpass_coefs(q, p->prvhp2, p->c1_2, p->c2_2);
    }
    // Both feedback gains act on the same summed output, so they collapse into one factor: 0.3 and
    // 0.4 feed back 0.7 of y1 + y2.
    const MYFLT fb = *p->kfeedback1 + *p->kfeedback2, sr = q->sr;
    const MYFLT c1a = p->c1_1, c2a = p->c2_1, c1b = p->c1_2, c2b = p->c2_2;
    const int32_t n = p->maxd;
    const MYFLT len = static_cast<MYFLT>(n);
    const int step = p->xfreq1Audio ? 1 : 0;
    uint32_t w1 = p->left1, w2 = p->left2;
    MYFLT y1 = p->yt1_1, y2 = p->yt1_2, y = p->yt1;
    const MYFLT *in = p->asig, *freq1 = p->xfreq1, *freq2 = p->xfreq2;
    MYFLT *out = p->ar;
    const int ks = q->ksmps;
    for (int i = 0; i < ks; i++) {
        // Both lines receive the same sample; they differ in how far back they are read and in
        // their low-pass.
        const MYFLT x = in[i] + fb * y;
        line2[w2] = x;
        line1[w1] = x;
        MYFLT f1 = freq1[i * step], f2 = freq2[i * step];
        if (!(f1 >= kLowestFrequency))
            f1 = kLowestFrequency;
        if (!(f2 >= kLowestFrequency))
            f2 = kLowestFrequency;
        const MYFLT d1 = read_at(line1, wrap(static_cast<MYFLT>(w1) - sr / f1, len), n);
        const MYFLT d2 = read_at(line2, wrap(static_cast<MYFLT>(w2) - sr / f2, len), n);
        if (++w1 == static_cast<uint32_t>(n))
            w1 = 0;
        if (++w2 == static_cast<uint32_t>(n))
            w2 = 0;
        y1 = c1a * d1 + c2a * y1;
        y2 = c1b * d2 + c2b * y2;
        // The sum is the output and also the feedback for the next sample, which couples the two
        // waveguides.
        y = y1 + y2;
        out[i] = y;
    }
    p->left1 = w1;
    p->left2 = w2;
    p->yt1_1 = y1;
    p->yt1_2 = y2;
    p->yt1 = y;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;

// The x types let the waveguide frequencies be audio or control rate; the init functions record
// which one the statement uses.
const OpcodeEntry flanger_rows[] = {
    row("flanger", sizeof(Flanger), kInitAudio, "a", "aakv", fsetup, nullptr, flanger),
    row("wguide1", sizeof(Wguide1), kInitAudio, "a", "axkk", wguidset, nullptr, wguide1),
    row("wguide2", sizeof(Wguide2), kInitAudio, "a", "axxkkkk", wguidset2, nullptr, wguide2),
};

}  // namespace

int flanger_init_(QUAREL *q)
{
    return quarel::append_rows(q, flanger_rows);
}
