// A sound held whole in memory (a loaded sound file or a table) played at
// a pitch on up to sixteen channels (loscilx), with sustain loops and
// interpolation up to a windowed sinc; sndload loads a file ahead of time
// and sets its playback attributes.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/names.h"
#include "io/memfiles.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace {

// Sizes the output pointers and the per-sample accumulator of loscilx_perf. The loscilx row at the
// end lists the same number of output letters, so the two change together.
constexpr int kMaxOutputs = 16;
constexpr double kOne = 4294967296.0; // 2^32: one frame in 32.32
// Positions are kept well inside int64 whatever the frequency.
constexpr double kMaxFixed = 1.0e18;

// Turns a count of frames into a 32.32 position: 1.5 becomes 6442450944. The clamp keeps llrint
// inside int64 and limits a position to about 232.8 million frames either side of zero.
int64_t fixed(double frames)
{
    const double v = frames * kOne;
    // Only NaN differs from itself. It would pass through the clamp unchanged, so it is turned
    // into position 0 first.
    if (!(v == v))
        return 0;
    return std::llrint(std::clamp(v, -kMaxFixed, kMaxFixed));
}

// A 32.32 position rounded to a whole frame.
int64_t round_frame(int64_t pos) { return (pos + (int64_t{1} << 31)) >> 32; }

// The clamp makes the cast to int fit for huge arguments. Halves go to the even neighbour in the
// default rounding mode, so 2.5 gives 2.
int rounded(MYFLT v)
{
    return static_cast<int>(std::lrint(std::clamp(static_cast<double>(v), -1.0e9, 1.0e9)));
}

// loopMode in a LoadedSoundFile is one higher than the mode an opcode takes, so values below 2
// mean no loop. Then, or when the loop is empty, the points become the whole file; reversed points
// are swapped. Afterwards start lies before end for any file that holds frames.
void normalise_loop(LoadedSoundFile *f)
{
    if (f->loopMode < 2 || f->loopStart == f->loopEnd) {
        f->loopStart = 0.0;
        f->loopEnd = f->frameCount;
    } else if (f->loopStart > f->loopEnd) {
        std::swap(f->loopStart, f->loopEnd);
    }
}

// ---- sndload ----

struct Sndload {
    OpcodeInstanceHeader h;
    // The order follows the input letters of the sndload row, one pointer for each letter.
    MYFLT *name, *format, *channels, *rate, *base, *scale, *offset, *loopMode, *loopStart,
        *loopEnd;
};

// Writes the attributes into the loaded file object itself, in the same fields that loscilx_init
// reads from the object its own load returns. A format of 0 or more describes headerless data; -1
// passes no description to the loader.
int sndload_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Sndload *>(data);
    char *fname = strarg2name(q, nullptr, p->name, "soundin.", quarelGetInputArgSMask(data) & 1);
    if (fname == nullptr)
        return quarel::init_error(q, Str("could not load '%s'"), "");
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    const int fmt = rounded(*p->format);
    // Indexed by the format argument. Slot 0 is a placeholder, since format 0 takes the engine's
    // own sample format below, and the range check that follows keeps the index within the ten
    // slots.
    static const int kSubtypes[] = {0,
                                    SF_FORMAT_PCM_S8,
                                    SF_FORMAT_ALAW,
                                    SF_FORMAT_ULAW,
                                    SF_FORMAT_PCM_16,
                                    SF_FORMAT_PCM_32,
                                    SF_FORMAT_FLOAT,
                                    SF_FORMAT_PCM_U8,
                                    SF_FORMAT_PCM_24,
                                    SF_FORMAT_DOUBLE};
    if (fmt < -1 || fmt > 9) {
        mfree(q, fname);
        return quarel::init_error(q, Str("invalid sample format: %d"), fmt);
    }
    // Headerless data needs all three facts from the caller. A channel count of 0 or less becomes
    // 1 and a rate of 0 or less becomes the engine's rate.
    if (fmt >= 0) {
        const int sub =
            fmt == 0 ? (q->options->sampleFormat & SF_FORMAT_SUBMASK) : kSubtypes[fmt];
        info.format = SF_FORMAT_RAW | sub;
        const int ch = rounded(*p->channels);
        info.channels = ch > 0 ? ch : 1;
        const int sr = rounded(*p->rate);
        info.samplerate = sr > 0 ? sr : static_cast<int>(std::lrint(q->sr));
    }
    LoadedSoundFile *f = quarelLoadSoundFile(q, fname, fmt >= 0 ? &info : nullptr);
    if (f == nullptr) {
        // The message prints the name, so the name is released only after the error call.
        int r = quarel::init_error(q, Str("could not load '%s'"), fname);
        mfree(q, fname);
        return r;
    }
    mfree(q, fname);
    // Each attribute is replaced only by a usable argument; otherwise the value that came with the
    // file stays. A negative scale is accepted and turns the waveform over.
    if (*p->base > 0.0f)
        f->baseFrequency = *p->base;
    if (*p->scale != 0.0f)
        f->scale = *p->scale;
    if (*p->offset >= 0.0f)
        f->startOffset = *p->offset;
    // Modes 0 to 3 are stored as 1 to 4, and loscilx_init takes the one off again. A negative mode
    // leaves the file's loop mode and points alone.
    const int mode = rounded(*p->loopMode);
    if (mode >= 0) {
        if (mode > 3)
            return quarel::init_error(q, Str("invalid loop mode: %d"), mode);
        f->loopMode = mode + 1;
        f->loopStart = *p->loopStart;
        f->loopEnd = *p->loopEnd;
    }
    normalise_loop(f);
    return 0;
}

// ---- loscilx ----

struct Loscilx {
    OpcodeInstanceHeader h;
    MYFLT *out[kMaxOutputs];
    MYFLT *xamp, *kcps, *ifn, *iwsize, *ibas, *istrt, *imode, *ilps, *ilpe;
    // Position, step and loop points share the 32.32 format: the upper half is the signed frame,
    // the lower half the fraction. They can be added and compared directly.
    int64_t pos, inc, loopStart, loopEnd;
    // dir is 1 or -1 and multiplies the sense of inc. Mode 0 plays through, 1 repeats forwards, 2
    // turns at the end and from then on repeats backwards, 3 goes back and forth.
    int dir, loopMode;
    float prvKcps;
    double freqScale;
    float ampScale, warpFact, winFact;
    const MYFLT *data;
    int64_t frames;
    int channels, winSize;
    bool warp, table, ampAudio, wholeLoop;
};

// Takes sound, loop and tuning from a file or a table, then lets the opcode's own arguments
// override them. What differs between the two sources is settled here, so loscilx_perf handles
// both alike.
int loscilx_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Loscilx *>(data);
    // Stays null until the last step of init, so after a failed init loscilx_perf reports an error
    // instead of reading stale samples.
    p->data = nullptr;
    const int outs = quarelGetOutputArgCnt(data);
    if (outs < 1 || outs > kMaxOutputs)
        quarelDie(q, "%s", Str("loscilx: invalid number of output arguments"));
    p->channels = outs;
    double s = 1.0;
    const MYFLT *samples = nullptr;
    if (quarelGetInputArgSMask(data) != 0) {
        char *fname = strarg2name(q, nullptr, p->ifn, "soundin.", 1);
        LoadedSoundFile *f = fname ? quarelLoadSoundFile(q, fname, nullptr) : nullptr;
        if (f == nullptr) {
            int r = quarel::init_error(q, Str("could not load '%s'"), fname ? fname : "");
            if (fname)
                mfree(q, fname);
            return r;
        }
        mfree(q, fname);
        // Needed here as well, because a file that sndload did not prepare may carry an empty or
        // reversed loop.
        normalise_loop(f);
        if (f->channelCount != outs)
            return quarel::init_error(q, "%s",
                                      Str("number of output arguments inconsistent with "
                                          "number of sound file channels"));
        p->table = false;
        p->pos = fixed(f->startOffset);
        const int m = f->loopMode - 1;
        p->loopMode = m >= 1 && m <= 3 ? m : 0;
        p->loopStart = fixed(f->loopStart);
        p->loopEnd = fixed(f->loopEnd);
        const double b = *p->ibas > 0.0f ? static_cast<double>(*p->ibas) : f->baseFrequency;
        // Frames to move per output sample for each unit of kcps. A 44100 file at an engine rate
        // of 48000 with base 440 gives 44100 / (48000 * 440); played at 440 it moves 0.91875
        // frames a sample.
        s = f->sampleRate / (static_cast<double>(q->sr) * b);
        // A file is brought to the engine's full-scale level here, while a table is used as it
        // stands with a scale of 1.
        p->ampScale = static_cast<float>(f->scale * q->zeroDbfs);
        p->frames = f->frameCount;
        samples = f->data;
    } else {
        FunctionTable *ft = quarelFTnp2Find(q, p->ifn);
        if (ft == nullptr)
            return quarel::lookup_failed(q);
        const int ch = ft->nchnls > 0 ? ft->nchnls : 1;
        if (ch != outs)
            return quarel::init_error(q, "%s",
                                      Str("number of output arguments inconsistent with "
                                          "number of sound file channels"));
        p->table = true;
        p->pos = 0;
        // Table mode 2 means back and forth, which is mode 3 in this opcode; values other than 1
        // and 2 give no loop.
        p->loopMode = ft->loopmode1 == 1 ? 1 : ft->loopmode1 == 2 ? 3 : 0;
        p->loopStart = static_cast<int64_t>(ft->begin1) << 32;
        p->loopEnd = static_cast<int64_t>(ft->end1) << 32;
        p->ampScale = 1.0f;
        // The guard is a single point: a table of several channels has no
        // whole guard frame to read.
        p->frames = ch == 1 ? static_cast<int64_t>(ft->flen) + 1
                            : std::min<int64_t>(ft->flenfrms, ft->flen / ch);
        samples = ft->data;
        const double srcSr = ft->gen01args.sample_rate;
        // The first usable tuning wins. With a base but no sample rate, kcps equal to the base
        // moves one frame a sample. With only a sample rate, kcps acts as a speed ratio, and with
        // nothing known it is the step in frames.
        if (*p->ibas > 0.0f)
            s = srcSr > 0.0 ? srcSr / (static_cast<double>(q->sr) * *p->ibas) : 1.0 / *p->ibas;
        else if (ft->cpscvt > 0.0f)
            s = ft->cpscvt / 1024.0;
        else if (srcSr > 0.0)
            s = srcSr / q->sr;
    }
    if (*p->istrt >= 0.0f)
        p->pos = fixed(*p->istrt);
    p->inc = 0;
    p->dir = 1;
    const int mode = rounded(*p->imode);
    // A mode given as an argument replaces both the mode and the points of the source, so mode 0
    // turns a stored loop off.
    if (mode >= 0) {
        if (mode >= 4)
            return quarel::init_error(q, Str("invalid loop mode: %d"), mode);
        p->loopMode = mode;
        p->loopStart = fixed(*p->ilps);
        p->loopEnd = fixed(*p->ilpe);
    }
    // Equal points with a mode from 1 to 3 keep the mode and loop the whole sound. Reversed points
    // are swapped because the wrap arithmetic in loscilx_perf needs start before end.
    if (p->loopMode == 0 || p->loopStart == p->loopEnd) {
        p->loopStart = 0;
        p->loopEnd = fixed(static_cast<double>(p->frames));
    } else if (p->loopStart > p->loopEnd) {
        std::swap(p->loopStart, p->loopEnd);
    }
    p->prvKcps = 0.0f;
    p->freqScale = s * kOne;
    // The result is 1, 2, 4 or a multiple of 4 up to 256: 5 becomes 4, 6 becomes 8, 10 becomes 12.
    // loscilx_perf relies on this twice: its tap arrays hold 256 entries, and its sinc signs need
    // half the window to be even.
    int n = rounded(*p->iwsize);
    if (n <= 0)
        n = 4;
    else if (n >= 3 && n <= 256)
        n = (n + 2) & ~3;
    else if (n > 256)
        n = 256;
    p->winSize = n;
    // Coefficient r of the window (1 - r*x*x) squared, where x is the distance from the read
    // point. For n = 8 it is about 0.0513, so at x = 4 the window has fallen to about 0.03.
    if (n >= 8)
        p->winFact = (1.0f - std::pow(0.85172f * static_cast<float>(n), -0.89624f)) /
                     static_cast<float>((n * n) / 4);
    p->warp = false;
    p->warpFact = 1.0f;
    p->ampAudio = (quarelGetInputArgAMask(data) & 1) != 0;
    // Only a forward loop over the entire sound lets interpolation read across the seam, because
    // only there does the last frame run on into the first.
    p->wholeLoop = p->loopMode == 1 && round_frame(p->loopStart) == 0 &&
                   round_frame(p->loopEnd) == p->frames;
    p->data = samples;
    return 0;
}

// Works out the step when the frequency changes, then for each sample gathers frame numbers and
// weights, sums them over the channels and moves the position.
int loscilx_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<Loscilx *>(data);
    if (p->data == nullptr)
        return quarel::perf_error(q, "%s", Str("loscilx: not initialised"));
    const int n = q->ksmps, ch = p->channels, win = p->winSize;
    if (*p->kcps != p->prvKcps) {
        p->prvKcps = *p->kcps;
        const double want = static_cast<double>(p->prvKcps) * p->freqScale;
        // NaN stops the movement. The limit of 2^-6 of the position range lets the step be added
        // to a position at its own bound of 2^62 without overflowing int64.
        const double step = want == want ? want : 0.0;
        p->inc = std::llrint(std::clamp(step, -kMaxFixed / 64, kMaxFixed / 64));
        if (win >= 8) {
            // Just over one frame a sample, so a step that rounds to slightly above 1 still takes
            // the plain sinc. Beyond it the cutoff drops to avoid aliasing: a step of 2 gives a
            // factor near 0.5. The floor of 2 / win (0.25 for a window of 8) stops it from
            // dropping further.
            const double T = kOne + 65536.0;
            const double a = std::fabs(static_cast<double>(p->inc));
            if (a > T) {
                p->warpFact = std::max(static_cast<float>(T / a), 2.0f / static_cast<float>(win));
                p->warp = true;
            } else {
                p->warp = false;
            }
        }
    }
    const int h = win / 2;
    double ang = 0.0, rc = 0.0;
    double r = p->winFact;
    const double warpf = p->warpFact;
    if (win >= 8 && p->warp) {
        ang = warpf * std::numbers::pi;
        // Constant of the sine recurrence in the warped branch, which gets each further sine from
        // two additions and one multiplication instead of a call.
        rc = 2.0 * std::cos(ang) - 2.0;
        const double hw = warpf * h;
        // v is 0.5 away from zero when warpf * h is whole, which gives the normal factor, and 0
        // half way between, which gives 1 / h^2 and a window that reaches zero at its edge.
        const double v = hw - (std::trunc(hw) + 0.5);
        const double ih2 = 1.0 / (static_cast<double>(h) * h);
        r = ih2 + (p->winFact - ih2) * 4.0 * v * v;
    }
    const MYFLT *src = p->data;
    const int64_t frames = p->frames;
    const bool wrapAll = p->wholeLoop;
    double w[256];
    int64_t taps[256];
    for (int i = 0; i < n; i++) {
        const float amp = (p->ampAudio ? p->xamp[i] : *p->xamp) * p->ampScale;
        const double f =
            static_cast<double>(static_cast<uint32_t>(p->pos) >> 1) * (1.0 / 2147483648.0);
        // The shift rounds downwards, so position -0.5 gives frame -1 with fraction 0.5 and the
        // two parts still add up.
        const int64_t k = p->pos >> 32;
        int nt = 0;
        auto tap = [&](int64_t t, double weight) {
            taps[nt] = t;
            w[nt] = weight;
            nt++;
        };
        if (win == 1) {
            tap(k, 1.0);
        } else if (win == 2) {
            tap(k, 1.0 - f);
            tap(k + 1, f);
        } else if (win == 4) {
            // Cubic through four neighbouring frames. At f = 0.5 the weights are -0.0625, 0.5625,
            // 0.5625 and -0.0625, which sum to 1.
            const double a = (f * f - 1.0) / 6.0, b = (f + 1.0) * 0.5;
            tap(k - 1, f * (b - 1.0 - a));
            tap(k, f * (3.0 * a - f) + 1.0);
            tap(k + 1, f * (b - 3.0 * a));
            tap(k + 2, f * a);
        } else if (p->warp) {
            // Distance from the read point to the first tap. s holds the sine over pi at the
            // current tap and v the difference to the next one, so the loop must update s before
            // v.
            const double x0 = 1.0 - h - f;
            double s = std::sin(ang * x0) / std::numbers::pi;
            double v = std::sin(ang * (x0 + 1.0)) / std::numbers::pi - s;
            for (int j = 0; j < win; j++) {
                const double x = x0 + j;
                double weight;
                // Taps h - 1 and h lie at distances -f and 1 - f. When one of these is nearly
                // zero, s / x would be close to 0 / 0, so its limit warpf is used.
                if ((j == h - 1 && f < 0.00003) || (j == h && f > 0.99997)) {
                    weight = warpf;
                } else {
                    const double d = 1.0 - r * x * x;
                    weight = s / x * d * d;
                }
                tap(k + 1 - h + j, weight);
                s += v;
                v += rc * s;
            }
        } else if (f < 0.00001 || f > 0.99999) {
            // On a whole frame the sinc is zero at every other frame, so one tap is enough and the
            // division by a tiny x is avoided.
            tap(f >= 0.5 ? k + 1 : k, 1.0);
        } else {
            // Taps are one frame apart, so the sine only changes sign from one to the next and is
            // computed once. Starting with a plus sign is right only because h is even.
            const double sf = std::sin(std::numbers::pi * f) / std::numbers::pi;
            for (int j = 0; j < win; j++) {
                const double x = 1.0 - h - f + j;
                const double d = 1.0 - r * x * x;
                tap(k + 1 - h + j, ((j & 1) ? -sf : sf) / x * d * d);
            }
        }
        float acc[kMaxOutputs] = {};
        for (int j = 0; j < nt; j++) {
            int64_t t = taps[j];
            // Frames outside the sound count as silence unless the whole sound loops. The
            // remainder of a negative number is negative in C++, so with 100 frames -1 needs the
            // extra addition to become 99.
            if (t < 0 || t >= frames) {
                if (!wrapAll || frames <= 0)
                    continue;
                t %= frames;
                if (t < 0)
                    t += frames;
            }
            const MYFLT *fr = src + t * ch;
            for (int c = 0; c < ch; c++)
                acc[c] += static_cast<float>(w[j]) * fr[c];
        }
        for (int c = 0; c < ch; c++)
            p->out[c][i] = acc[c] * amp;
        const int64_t prev = p->pos;
        // Without a loop the position simply runs on past the end, where the taps find no frames;
        // the clamp keeps it from overflowing.
        if (p->loopMode == 0) {
            p->pos = std::clamp<int64_t>(prev + p->inc, -int64_t{1} << 62, int64_t{1} << 62);
            continue;
        }
        int64_t np = p->dir > 0 ? prev + p->inc : prev - p->inc;
        const int64_t ls = p->loopStart, le = p->loopEnd;
        // A loop point acts only when crossed from the inner side. A start before the loop
        // therefore plays into it, and a start beyond the end plays on without looping.
        if (np < ls && prev >= ls) {
            if (p->loopMode == 3) {
                np = 2 * ls - np;
                p->dir = -p->dir;
            } else {
                np += le - ls;
            }
        } else if (np >= le && prev < le) {
            // The overshoot is kept so the pitch stays even. With a loop from 10 to 20, reaching
            // 20.25 gives 10.25 in mode 1; modes 2 and 3 mirror it to 19.75 and reverse the
            // direction.
            if (p->loopMode == 1) {
                np -= le - ls;
            } else {
                np = 2 * le - np;
                p->dir = -p->dir;
            }
        }
        p->pos = std::clamp<int64_t>(np, -int64_t{1} << 62, int64_t{1} << 62);
    }
    return 0;
}

using namespace quarel::row_flags;

// The type strings fix the order and number of the pointers in the two structs above, so an
// argument added to one must be added to the other.
OpcodeEntry loscilx_rows[] = {
    quarel::opcode_row("sndload", sizeof(Sndload), kInitOnly, "", "Tooooojjoo", sndload_init,
                       nullptr, nullptr),
    quarel::opcode_row("loscilx", sizeof(Loscilx), kInitAudio | kTableRead, "mmmmmmmmmmmmmmmm",
                       "xkToojjoo", loscilx_init, nullptr, loscilx_perf),
};

}  // namespace

long loscilx_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(loscilx_rows, rows);
}
