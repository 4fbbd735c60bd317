// A table's start copied into variables, a triggered random value, looping
// sample players with an audio amplitude (mono and interleaved stereo), and
// reads and writes of a range of audio channels.
#include "opcodes/common/support.h"
#include "opcodes/control/ctl_math.h"
#include "opcodes/control/lcg.h"
#include "engine/core/engine.h"
#include "engine/core/threads.h"
#include "engine/performance/parallel.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;
using quarel::trunc_int;
using quarel::wrap_loop;

namespace {

constexpr int kMaxArgs = 1999;

// Held to 0..kMaxArgs so that loops over the result stay inside the argums arrays, which have that
// size.
inline int32_t list_count(void *data, int fixed)
{
    int n = quarelGetInputArgCnt(data) - fixed;
    return n < 0 ? 0 : (n > kMaxArgs ? kMaxArgs : n);
}

// ---- vtable1k ----

struct Vtable1k {
    OpcodeInstanceHeader h;
    MYFLT *kfn;
    MYFLT *argums[kMaxArgs];
    int32_t elements;
    // The whole part of the table number that ftp belongs to, kept so that a pass can tell whether
    // a new look-up is needed.
    int32_t pfn;
    FunctionTable *ftp;
};

int vtable1k_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Vtable1k *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->kfn);
    if (!ftp)
        return init_error(q, "%s", Str("vtable1: incorrect table number"));
    p->ftp = ftp;
    p->elements = list_count(data, 1);
    p->pfn = trunc_int(*p->kfn);
    return 0;
}

int vtable1k(QUAREL *q, void *data)
{
    auto *p = static_cast<Vtable1k *>(data);
    // Compares whole numbers, so a move from 3.2 to 3.7 causes no look-up. When a look-up fails,
    // ftp and pfn keep their old values and the next pass tries again.
    if (trunc_int(*p->kfn) != p->pfn) {
        FunctionTable *ftp = quarelFTFindP(q, p->kfn);
        if (!ftp)
            return perf_error(q, "%s", Str("vtable1: incorrect table number"));
        p->ftp = ftp;
        p->pfn = trunc_int(*p->kfn);
    }
    // Variables beyond the table's values and guard point get 0.
    int32_t n = p->elements, have = p->ftp->flen + 1;
    const MYFLT *t = p->ftp->data;
    for (int32_t i = 0; i < n; i++)
        *p->argums[i] = i < have ? t[i] : 0.0f;
    return 0;
}

// ---- trandom ----

struct Trandom {
    OpcodeInstanceHeader h;
    MYFLT *out, *trig, *min, *max;
    MYFLT last;
};

int trandom(QUAREL *q, void *data)
{
    auto *p = static_cast<Trandom *>(data);
    if (*p->trig != 0)
        p->last = quarel::unipolar_draw(q) * (*p->max - *p->min) + *p->min;
    *p->out = p->last;
    return 0;
}

// ---- lposcila, lposcilsa, lposcilsa2 ----

// Shorter tables leave no loop of two samples inside the last but one.
constexpr int32_t kMinLoopTable = 3;

struct Lposcila {
    OpcodeInstanceHeader h;
    MYFLT *out, *amp, *ratio, *kloop, *kend, *ift, *iphs;
    FunctionTable *ftp;
    int32_t tablen;
    MYFLT fsr;
    // The read point in samples, with its fraction, carried from pass to pass.
    double position;
};

struct Lposcilsa {
    OpcodeInstanceHeader h;
    MYFLT *out1, *out2, *amp, *ratio, *kloop, *kend, *ift, *iphs;
    // Half the table length, since each frame holds a left and a right value; positions and loop
    // points count frames, not table values.
    int32_t frames;
    MYFLT fsr;
    MYFLT *table;
    double position;
    double fsrUPsr;
    // The read point of lposcilsa2, which steps by whole frames. lposcilsa uses position instead;
    // the shared init sets both.
    int32_t intPosition;
};

// The loop of a period in samples (or frames) of a table of len >= 3:
// start within 0 .. len - 3, end within start + 2 .. len - 1.
struct Loop {
    int32_t start, end;
};

// The start is settled first because the end is then raised to at least two past it. With len 100,
// a loop of 120 to 50 becomes 97 to 99. An end of 0 does not mean the end of the table: 10 to 0
// becomes 10 to 12. The span is thus at least 2, which lets lposcilsa2 take remainders by it.
inline Loop clamp_loop(MYFLT kloop, MYFLT kend, int32_t len)
{
    int32_t start = trunc_int(kloop), end = trunc_int(kend);
    if (start < 0)
        start = 0;
    if (start > len - 3)
        start = len - 3;
    if (end > len - 1)
        end = len - 1;
    if (end < 2)
        end = 2;
    if (end < start + 2)
        end = start + 2;
    return {start, end};
}

int lposcila_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Lposcila *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ift);
    if (!ftp)
        return init_error(q, "%s", Str("invalid function"));
    if (ftp->flen < kMinLoopTable)
        return init_error(q, Str("lposcila: the table has %d samples, at least %d are needed"),
                          ftp->flen, kMinLoopTable);
    // A table that stores no sample rate is taken to be at the engine's, so a ratio of 1 then
    // moves one sample at a time.
    p->fsr = ftp->gen01args.sample_rate;
    if (p->fsr == 0) {
        quarelMessage(q, "%s", Str("lposc: no sample rate stored in function; assuming=sr\n"));
        p->fsr = q->sr;
    }
    p->ftp = ftp;
    p->tablen = ftp->flen;
    double start = *p->kloop < 0 ? 0.0 : *p->kloop;
    // For placing the start phase, an end that is missing, not positive or past the table means
    // the table's length. clamp_loop is called only if this leaves no forward loop.
    double end = (*p->kend > p->tablen || !(*p->kend > 0)) ? p->tablen : *p->kend;
    if (!(start < end)) {
        Loop l = clamp_loop(*p->kloop, *p->kend, p->tablen);
        start = l.start;
        end = l.end;
    }
    // A negative iphs keeps the position already in the block, so a new init can carry on where
    // playing stopped.
    if (*p->iphs >= 0)
        p->position = *p->iphs;
    if (p->position >= end)
        p->position = wrap_loop(p->position, start, end);
    return 0;
}

int lposcila(QUAREL *q, void *data)
{
    auto *p = static_cast<Lposcila *>(data);
    if (!p->ftp)
        return perf_error(q, "%s", Str("lposcila: not initialised"));
    // Corrects for the table's own rate: a 44100 Hz table in a 48000 Hz engine moves 0.91875
    // samples at ratio 1. A negative ratio plays backwards.
    double inc = static_cast<double>(*p->ratio) * (static_cast<double>(p->fsr) / q->sr);
    // An infinite or NaN step would spoil the position for good, as it is carried over to later
    // passes; it is replaced by standing still.
    if (!std::isfinite(inc))
        inc = 0;
    Loop l = clamp_loop(*p->kloop, *p->kend, p->tablen);
    double start = l.start, end = l.end, pos = p->position;
    // Checked before the cast to an index, and written so that a NaN fails it too.
    if (!(pos >= 0 && pos < p->tablen))
        pos = start;
    const MYFLT *t = p->ftp->data;
    for (int n = 0; n < q->ksmps; n++) {
        int32_t i = static_cast<int32_t>(pos);
        MYFLT f = static_cast<MYFLT>(pos - i);
        // Linear interpolation: position 2.25 takes three quarters of sample 2 and one quarter of
        // sample 3. The amplitude is read per sample, while ratio and loop points hold for the
        // whole pass.
        p->out[n] = p->amp[n] * (t[i] + (t[i + 1] - t[i]) * f);
        pos += inc;
        // Both ends are tested because the step may be negative. A position below the loop start
        // is also brought into the loop after a single sample.
        if (pos >= end || pos < start)
            pos = wrap_loop(pos, start, end);
    }
    p->position = pos;
    return 0;
}

// Init for both stereo players. It keeps the table's data pointer rather than the table, and
// places the start phase with the same clamped loop that the audio passes use.
int lposcilsa_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Lposcilsa *>(data);
    FunctionTable *ftp = quarelFTnp2Find(q, p->ift);
    if (!ftp)
        return init_error(q, "%s", Str("invalid function"));
    int32_t frames = ftp->flen / 2;
    if (frames < kMinLoopTable)
        return init_error(q, Str("lposcilsa: the table has %d frames, at least %d are needed"),
                          frames, kMinLoopTable);
    p->fsr = ftp->gen01args.sample_rate;
    if (p->fsr == 0) {
        quarelMessage(q, "%s", Str("lposcil: no sample rate stored in function; assuming=sr\n"));
        p->fsr = q->sr;
        p->fsrUPsr = 1;
    } else {
        p->fsrUPsr = static_cast<double>(p->fsr) / q->sr;
    }
    p->table = ftp->data;
    p->frames = frames;
    Loop l = clamp_loop(*p->kloop, *p->kend, frames);
    if (*p->iphs >= 0) {
        p->position = *p->iphs;
        // The whole-frame position is taken from the same phase and, if that was wrapped, taken
        // again below, so both players start at the same frame.
        p->intPosition = trunc_int(*p->iphs);
        if (p->position >= l.end) {
            p->position = wrap_loop(p->position, l.start, l.end);
            p->intPosition = trunc_int(p->position);
        }
    }
    return 0;
}

int lposcilsa(QUAREL *q, void *data)
{
    auto *p = static_cast<Lposcilsa *>(data);
    if (!p->table)
        return perf_error(q, "%s", Str("lposcilsa: not initialised"));
    double inc = static_cast<double>(*p->ratio) * p->fsrUPsr;
    if (!std::isfinite(inc))
        inc = 0;
    Loop l = clamp_loop(*p->kloop, *p->kend, p->frames);
    double start = l.start, end = l.end, pos = p->position;
    if (!(pos >= 0 && pos < p->frames))
        pos = start;
    const MYFLT *t = p->table;
    for (int n = 0; n < q->ksmps; n++) {
        int32_t i = static_cast<int32_t>(pos);
        MYFLT f = static_cast<MYFLT>(pos - i);
        // a is the current frame and b the next one; offset 0 is the first output's value and
        // offset 1 the second's.
        const MYFLT *a = t + 2 * i, *b = a + 2;
        MYFLT amp = p->amp[n];
        p->out1[n] = amp * (a[0] + (b[0] - a[0]) * f);
        p->out2[n] = amp * (a[1] + (b[1] - a[1]) * f);
        pos += inc;
        if (pos >= end || pos < start)
            pos = wrap_loop(pos, start, end);
    }
    p->position = pos;
    return 0;
}

// The form without interpolation: the ratio is cut to a whole number of frames and the table's
// sample rate is not used. A ratio of 0.5 gives a step of 0, which repeats one frame.
int lposcilsa2(QUAREL *q, void *data)
{
    auto *p = static_cast<Lposcilsa *>(data);
    if (!p->table)
        return perf_error(q, "%s", Str("lposcilsa2: not initialised"));
    int64_t step = trunc_int(*p->ratio);
    Loop l = clamp_loop(*p->kloop, *p->kend, p->frames);
    // 64-bit arithmetic keeps pos + step from overflowing even at the largest 32-bit step.
    int64_t start = l.start, end = l.end, span = end - start, pos = p->intPosition;
    if (pos < 0 || pos >= p->frames)
        pos = start;
    const MYFLT *t = p->table;
    for (int n = 0; n < q->ksmps; n++) {
        MYFLT amp = p->amp[n];
        p->out1[n] = amp * t[2 * pos];
        p->out2[n] = amp * t[2 * pos + 1];
        pos += step;
        if (pos >= end)
            pos = start + (pos - start) % span;
        else if (pos < start)
            pos = end - 1 - (start - pos - 1) % span;
    }
    p->intPosition = static_cast<int32_t>(pos);
    return 0;
}

// ---- inrg, outrg ----

struct Inrg {
    OpcodeInstanceHeader h;
    MYFLT *kstartChan;
    MYFLT *argums[kMaxArgs];
    int32_t numChans;
    int32_t narg;
};

struct Outrg {
    OpcodeInstanceHeader h;
    MYFLT *kstartChan;
    MYFLT *argums[kMaxArgs];
    int32_t narg;
};

// Fails when the engine runs without sound input. The width of the input frame is settled here,
// with nchnls standing in when no separate input count is set.
int inrg_set(QUAREL *q, void *data)
{
    auto *p = static_cast<Inrg *>(data);
    p->narg = list_count(data, 1);
    if (!q->options || !q->options->soundInput)
        return init_error(q, "%s", Str("inrg: audio input is not enabled"));
    p->numChans = q->nchnls_i > 0 ? q->nchnls_i : q->nchnls;
    return 0;
}

// Copies consecutive input channels into the variables, taking them out of the interleaved frame.
// With 4 input channels and a start of 3, three variables get channels 3 and 4 and then silence.
int inrg(QUAREL *q, void *data)
{
    auto *p = static_cast<Inrg *>(data);
    int32_t c = trunc_int(*p->kstartChan);
    if (c < 1)
        return perf_error(q, "%s", Str("inrg: channel number cannot be < 1 (1 is the first channel)"));
    c--;
    int ks = q->ksmps, width = p->numChans;
    const MYFLT *spin = q->spin;
    for (int32_t j = 0; j < p->narg; j++) {
        MYFLT *out = p->argums[j];
        // Widened before adding, as a huge start channel plus j could overflow 32 bits and pass
        // for a valid index.
        int64_t ch = static_cast<int64_t>(c) + j;
        // Channels the input does not have read as silence.
        if (ch >= width || !spin) {
            std::memset(out, 0, static_cast<size_t>(ks) * sizeof(MYFLT));
            continue;
        }
        for (int n = 0; n < ks; n++)
            out[n] = spin[n * width + ch];
    }
    return 0;
}

int outrg_set(QUAREL *, void *data)
{
    static_cast<Outrg *>(data)->narg = list_count(data, 1);
    return 0;
}

// Adds the signals to consecutive output channels. The first decimal digit of the start channel
// chooses what happens past the last one: 0 makes it an error, another digit wraps. With 4
// channels and three signals, 3 is refused, while 3.5 writes to channels 3, 4 and 1.
int outrg(QUAREL *q, void *data)
{
    auto *p = static_cast<Outrg *>(data);
    MYFLT first = *p->kstartChan;
    int32_t c = trunc_int(first);
    int32_t wrap = trunc_int(first * 10.0f) % 10;
    int width = q->nchnls, ks = q->ksmps;
    if (c < 1)
        return perf_error(q, "%s", Str("outrg: channel number cannot be < 1 (1 is the first channel)"));
    c--;
    if (wrap == 0 && static_cast<int64_t>(c) + p->narg > width)
        return perf_error(q, Str("outrg: channel number cannot be > %d (1 is the first channel)"),
                          width);
    quarel::OutputFrames frames = quarel::output_frames(q);
    // Taken after the argument checks and held to the end of the function. The clearing and the
    // additions belong under one lock: otherwise another thread could clear the frame after this
    // one had added to it, or two additions to one sample could lose one.
    quarel::SpinLockGuard guard(frames.lock);
    MYFLT *spout = frames.spout;
    // The first writer finds the frame inactive and clears it, so the additions below do not pile
    // up on old samples; later writers find the flag set and mix in.
    if (!*frames.active) {
        std::memset(spout, 0, static_cast<size_t>(ks) * width * sizeof(MYFLT));
        *frames.active = 1;
    }
    for (int32_t j = 0; j < p->narg; j++) {
        // Each channel is taken modulo nchnls, so a first channel above
        // it wraps too instead of writing past the frame.
        int64_t ch = (static_cast<int64_t>(c) + j) % width;
        const MYFLT *in = p->argums[j];
        for (int n = 0; n < ks; n++)
            spout[n * width + ch] += in[n];
    }
    return 0;
}

// ---- the module's table ----

constexpr auto &row = quarel::opcode_row;
using namespace quarel::row_flags;

// lposcilsa and lposcilsa2 share a struct and an init function and differ in the audio function
// alone. The pointer fields must stay in the order of the type strings, outputs first.
const OpcodeEntry miscopc_rows[] = {
    row("vtable1k", sizeof(Vtable1k), kInitControl | kTableRead, "", "kz", vtable1k_set,
        vtable1k, nullptr),
    row("trandom", sizeof(Trandom), kControlOnly, "k", "kkk", nullptr, trandom, nullptr),
    row("lposcila", sizeof(Lposcila), kInitAudio | kTableRead, "a", "akkkio", lposcila_set,
        nullptr, lposcila),
    row("lposcilsa", sizeof(Lposcilsa), kInitAudio | kTableRead, "aa", "akkkio", lposcilsa_set,
        nullptr, lposcilsa),
    row("lposcilsa2", sizeof(Lposcilsa), kInitAudio | kTableRead, "aa", "akkkio", lposcilsa_set,
        nullptr, lposcilsa2),
    row("inrg", sizeof(Inrg), kInitAudio, "", "ky", inrg_set, nullptr, inrg),
    row("outrg", sizeof(Outrg), kInitAudio, "", "ky", outrg_set, nullptr, outrg),
};
static_assert(sizeof miscopc_rows / sizeof miscopc_rows[0] == 7);

}  // namespace

extern "C" int miscopc_init_(QUAREL *q)
{
    return quarel::append_rows(q, miscopc_rows);
}
