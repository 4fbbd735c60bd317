// Audio input from spin and output into spout for one control period.
#include "opcodes/common/simd.h"
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
#include "engine/core/engine.h"
#include "engine/core/threads.h"
#include "engine/performance/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace quarel;

namespace {

// Input frames carry nchnls_i channels; -1 there means "as nchnls".
inline int input_channels(QUAREL *q) { return q->nchnls_i > 0 ? q->nchnls_i : q->nchnls; }

// Channel number of an argument (1-based): v + 0.5 truncated, saturated to
// int; NaN gives 0, which no channel has.
inline int channel_of(MYFLT v)
{
    double d = std::trunc(static_cast<double>(v) + 0.5);
    if (!(d > -2147483647.0))
        return d != d ? 0 : -2147483647;
    return d < 2147483647.0 ? static_cast<int>(d) : 2147483647;
}

// Channel c (0-based) of frames of `width` samples.
inline void read_channel(MYFLT *dst, const MYFLT *spin, int c, int width, int ks)
{
    for (int n = 0; n < ks; n++)
        dst[n] = spin[n * width + c];
}

inline void write_channel(MYFLT *spout, const MYFLT *src, int c, int width, int ks)
{
    for (int n = 0; n < ks; n++)
        spout[n * width + c] = src[n];
}

inline void add_channel(MYFLT *spout, const MYFLT *src, int c, int width, int ks)
{
    for (int n = 0; n < ks; n++)
        spout[n * width + c] += src[n];
}

// ---- input ----

// The first C channels of the input frames: the opcode's own layout when
// nchnls_i equals C, its first C channels when there are more.
template <int C>
int in_fixed(QUAREL *q, void *data, const char *name)
{
    auto *p = static_cast<InputState *>(data);
    int width = input_channels(q);
    if (width < C)
        return perf_error(q, Str("%s needs %d input channels, nchnls_i is %d"), name, C, width);
    int ks = q->ksmps;
    SpinLockGuard guard(&q->spinBufferLock);
    const MYFLT *spin = q->spin;
    if (C == 1 && width == 1) {
        std::memcpy(p->out[0], spin, static_cast<size_t>(ks) * sizeof(MYFLT));
        return 0;
    }
    for (int c = 0; c < C; c++)
        if (p->out[c])
            read_channel(p->out[c], spin, c, width, ks);
    return 0;
}

int in(QUAREL *q, void *data) { return in_fixed<1>(q, data, "in"); }
int ins(QUAREL *q, void *data) { return in_fixed<2>(q, data, "ins"); }
int inq(QUAREL *q, void *data) { return in_fixed<4>(q, data, "inq"); }
int inh(QUAREL *q, void *data) { return in_fixed<6>(q, data, "inh"); }
int ino(QUAREL *q, void *data) { return in_fixed<8>(q, data, "ino"); }
int in16(QUAREL *q, void *data) { return in_fixed<16>(q, data, "inx"); }
int in32(QUAREL *q, void *data) { return in_fixed<32>(q, data, "in32"); }

int inch_opcode(QUAREL *q, void *data)
{
    auto *p = static_cast<InchState *>(data);
    int outs = quarelGetOutputArgCnt(data);
    if (quarelGetInputArgCnt(data) != outs)
        return perf_error(q, "%s", Str("Input and output argument count differs in inch"));
    outs = std::min(outs, kInputSlots);
    int width = input_channels(q);
    int ks = q->ksmps;
    for (int j = 0; j < outs; j++) {
        MYFLT *out = p->out[j];
        int ch = channel_of(*p->channel[j]);
        if (ch < 1 || ch > width) {
            if (ch > width)
                quarelMessage(q, Str("Input channel %d too large; ignored"), ch);
            else
                quarelMessage(q, Str("Input channel %d out of range; ignored"), ch);
            std::memset(out, 0, static_cast<size_t>(ks) * sizeof(MYFLT));
            continue;
        }
        read_channel(out, q->spin, ch - 1, width, ks);
    }
    return 0;
}

int inall_opcode(QUAREL *q, void *data)
{
    auto *p = static_cast<InputState *>(data);
    int outs = std::min(quarelGetOutputArgCnt(data), kInputSlots);
    int width = input_channels(q);
    int ks = q->ksmps;
    SpinLockGuard guard(&q->spinBufferLock);
    for (int j = 0; j < outs; j++) {
        if (j < width)
            read_channel(p->out[j], q->spin, j, width, ks);
        else
            std::memset(p->out[j], 0, static_cast<size_t>(ks) * sizeof(MYFLT));
    }
    return 0;
}

// ---- output ----

// One signal into channel c of the output frames; the first writer of the
// period clears the frames' other channels.
int out_channel(QUAREL *q, const MYFLT *sig, int c)
{
    int width = q->nchnls, ks = q->ksmps;
    OutputFrames frames = output_frames(q);
    SpinLockGuard guard(frames.lock);
    MYFLT *spout = frames.spout;
    int &active = *frames.active;
    if (active) {
        add_channel(spout, sig, c, width, ks);
    } else {
        std::memset(spout, 0, static_cast<size_t>(ks) * width * sizeof(MYFLT));
        write_channel(spout, sig, c, width, ks);
        active = 1;
    }
    return 0;
}

// outs1 ... outq4 address channel C of frames of W; with more output
// channels they write that channel of the real frames.
template <int W, int C>
int out_fixed(QUAREL *q, void *data, const char *name)
{
    auto *p = static_cast<OutputState *>(data);
    if (q->nchnls < W)
        return perf_error(q, Str("%s needs %d output channels, nchnls is %d"), name, W, q->nchnls);
    return out_channel(q, p->in[0], C);
}

int outs1(QUAREL *q, void *data) { return out_fixed<2, 0>(q, data, "outs1"); }
int outs2(QUAREL *q, void *data) { return out_fixed<2, 1>(q, data, "outs2"); }
int outq1(QUAREL *q, void *data) { return out_fixed<4, 0>(q, data, "outq1"); }
int outq2(QUAREL *q, void *data) { return out_fixed<4, 1>(q, data, "outq2"); }
int outq3(QUAREL *q, void *data) { return out_fixed<4, 2>(q, data, "outq3"); }
int outq4(QUAREL *q, void *data) { return out_fixed<4, 3>(q, data, "outq4"); }

// The signals of an output statement that have a channel: its argument
// pointers end with a null one (unless it uses every slot).
inline int signal_count(const OutputState *p, int width)
{
    const int limit = std::min(width, kMaxArgs);
    int c = 0;
    while (c < limit && p->in[c])
        c++;
    return c;
}

// A period of mono frames summed: the samples past the last whole run of
// eight first, in runs of four, two and one, then the runs of eight, after
// which nothing is left to do.
inline void add_mono(MYFLT *__restrict dst, const MYFLT *__restrict src, int ks)
{
    const int whole = ks & ~7;
    int n = whole;
    if (n + 4 <= ks) {
        // Kept a loop, for the vectoriser to take whole instead of unrolled.
#pragma GCC unroll 1
        for (int k = 0; k < 4; k++)
            dst[n + k] += src[n + k];
        n += 4;
    }
    if (n + 2 <= ks) {
#pragma GCC unroll 1
        for (int k = 0; k < 2; k++)
            dst[n + k] += src[n + k];
        n += 2;
    }
    if (n < ks)
        dst[n] += src[n];
    for (n = 0; n < whole; n += 8) {
#pragma GCC unroll 1
        for (int k = 0; k < 8; k++)
            dst[n + k] += src[n + k];
    }
}

// The first signal of a period into mono frames, once a period: kept out
// of line, so the sum that every other output makes needs no frame.
[[gnu::noinline]] void write_mono(MYFLT *spout, int *active, const MYFLT *src, int ks)
{
    std::memcpy(spout, src, static_cast<size_t>(ks) * sizeof(MYFLT));
    *active = 1;
}

// Every signal of an output statement into its channel.
[[gnu::noinline]] int out_signals(QUAREL *q, const OutputState *p)
{
    const int width = q->nchnls, ks = q->ksmps;
    OutputFrames frames = output_frames(q);
    SpinLockGuard guard(frames.lock);
    MYFLT *spout = frames.spout;
    int &active = *frames.active;
    const int c = signal_count(p, width);
    if (active) {
        for (int j = 0; j < c; j++)
            add_channel(spout, p->in[j], j, width, ks);
        return 0;
    }
    if (c < width)
        std::memset(spout, 0, static_cast<size_t>(ks) * width * sizeof(MYFLT));
    for (int j = 0; j < c; j++)
        write_channel(spout, p->in[j], j, width, ks);
    active = 1;
    return 0;
}

QL_MULTIVERSION int outall(QUAREL *q, void *data)
{
    auto *p = static_cast<OutputState *>(data);
    // The common case, one signal into mono frames on one thread that need
    // no lock, is a copy or a sum and nothing more.
    if (q->nchnls == 1 && p->in[0] && !q->workerThreads) {
        OutputFrames frames = output_frames(q);
        if (!frames.lock) {
            if (!*frames.active) {
                write_mono(frames.spout, frames.active, p->in[0], q->ksmps);
                return 0;
            }
            add_mono(frames.spout, p->in[0], q->ksmps);
            return 0;
        }
    }
    return out_signals(q, p);
}

int outch(QUAREL *q, void *data)
{
    auto *p = static_cast<OutputState *>(data);
    int width = q->nchnls, ks = q->ksmps;
    OutputFrames frames = output_frames(q);
    SpinLockGuard guard(frames.lock);
    MYFLT *spout = frames.spout;
    int &active = *frames.active;
    // Pairs of channel number and signal, up to the null pointer that ends
    // the arguments; a channel number without its signal is left out.
    for (int j = 0; j + 1 < kMaxArgs && p->in[j] && p->in[j + 1]; j += 2) {
        int ch = channel_of(*p->in[j]);
        if (ch < 1 || ch > width)
            continue;
        const MYFLT *sig = p->in[j + 1];
        if (active) {
            add_channel(spout, sig, ch - 1, width, ks);
        } else {
            std::memset(spout, 0, static_cast<size_t>(ks) * width * sizeof(MYFLT));
            write_channel(spout, sig, ch - 1, width, ks);
            active = 1;
        }
    }
    return 0;
}

using namespace quarel::row_flags;

constexpr OpcodeEntry row(const char *name, size_t dataSize, const char *out, const char *in,
                          SUBR audio)
{
    return OpcodeEntry{name,       static_cast<uint16_t>(dataSize),
                       kAudioOnly, out,
                       in,         nullptr,
                       nullptr,    audio,
                       nullptr,    0};
}

constexpr size_t IN = sizeof(InputState);
constexpr size_t OUT = sizeof(OutputState);
constexpr size_t OUT1 = sizeof(OpcodeInstanceHeader) + sizeof(MYFLT *);

#define M40 "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"

}  // namespace

extern "C" {

int outs12(QUAREL *q, void *data)
{
    auto *p = static_cast<OutputState *>(data);
    if (q->nchnls < 2)
        return perf_error(q, Str("%s needs %d output channels, nchnls is %d"), "outs", 2, q->nchnls);
    int width = q->nchnls, ks = q->ksmps;
    const MYFLT *sig = p->in[0];
    OutputFrames frames = output_frames(q);
    SpinLockGuard guard(frames.lock);
    MYFLT *spout = frames.spout;
    int &active = *frames.active;
    if (active) {
        add_channel(spout, sig, 0, width, ks);
        add_channel(spout, sig, 1, width, ks);
    } else {
        if (width > 2)
            std::memset(spout, 0, static_cast<size_t>(ks) * width * sizeof(MYFLT));
        write_channel(spout, sig, 0, width, ks);
        write_channel(spout, sig, 1, width, ks);
        active = 1;
    }
    return 0;
}

const OpcodeEntry audio_io_rows[] = {
    row("in", IN, "a", "", in),
    row("ins", IN, "aa", "", ins),
    row("inq", IN, "aaaa", "", inq),
    row("inh", IN, "aaaaaa", "", inh),
    row("ino", IN, "aaaaaaaa", "", ino),
    row("inx", IN, "aaaaaaaaaaaaaaaa", "", in16),
    row("in32", IN, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "", in32),
    row("inch", sizeof(InchState), M40, "z", inch_opcode),
    row("_in", IN, M40, "", inall_opcode),
    row("out", OUT, "", "y", outall),
    row("outs", OUT, "", "y", outall),
    row("outq", OUT, "", "y", outall),
    row("outh", OUT, "", "y", outall),
    row("outo", OUT, "", "y", outall),
    row("outx", OUT, "", "y", outall),
    row("out32", OUT, "", "y", outall),
    row("outc", OUT, "", "y", outall),
    row("outs1", OUT1, "", "a", outs1),
    row("outs2", OUT1, "", "a", outs2),
    row("outq1", OUT1, "", "a", outq1),
    row("outq2", OUT1, "", "a", outq2),
    row("outq3", OUT1, "", "a", outq3),
    row("outq4", OUT1, "", "a", outq4),
    row("outch", OUT, "", "Z", outch),
    quarel::kEndOfRows,
};

}  // extern "C"
