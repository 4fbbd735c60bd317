// Streams from analysis files held in memory (pvsfread), exchanged with
// function tables (pvsftw, pvsftr), resynthesised by oscillators
// (pvsadsyn), cross-mixed (pvscross) and masked by a table (pvsmaska).
#include "opcodes/core/families.h"
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/names.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

using namespace quarel;

namespace {

constexpr auto &row = quarel::opcode_row;

// A frame of size N holds N/2 + 1 bins of two values each, so N = 1024 gives 1026 floats, or 513
// bins. The pairs are interleaved: the amplitude is at 2 * k, the frequency or phase at 2 * k + 1.
size_t floats_of(int32_t N) { return static_cast<size_t>(N) + 2; }

// The table of `number` as it is now: tables may be reallocated between
// periods, so no pointer is kept across them. Found as init found it, any
// length and deferred-size tables included. Null (after a performance
// error) when it is gone or too short for `bins` values.
MYFLT *current_table(QUAREL *q, MYFLT *number, size_t bins, const char *opcode)
{
    MYFLT *values = nullptr;
    int n = int_arg(*number);
    // Numbers below 1 never reach the lookup; they get the same -1 that marks a failure in the
    // test below.
    int flen = n >= 1 ? quarelGetTable(q, &values, n) : -1;
    if (flen < 0 || !values) {
        perf_error(q, Str("Invalid ftable no. %f"), static_cast<double>(*number));
        return nullptr;
    }
    // The entry at index flen counts as usable, so a table of length 512 is enough for 513 bins.
    // The cast cannot wrap, because negative lengths have already returned.
    if (static_cast<size_t>(flen) + 1 < bins) {
        perf_error(q, Str("%s: ftable %d too small now"), opcode, n);
        return nullptr;
    }
    return values;
}

// ---- pvsfread ----

struct PvsFread {
    OpcodeInstanceHeader h;
    FsigStream *out;
    MYFLT *ktime, *ifile, *ichan;
    // Samples elapsed since the last frame fell due; a new one is made once this reaches overlap.
    int32_t readPos;
    int32_t overlap, windowSize, N, windowType, format;
    uint32_t channels, frames;  // frames: per channel, after the one taken at init
    uint32_t lastSeen;
    // Both are counted in floats: stride leads from one analysis time to the next over all
    // channels, channelOffset to the chosen channel inside it. With N = 1024 and two channels,
    // stride is 2052 and channel 1 starts at 1026.
    uint32_t channelOffset, stride;
    double frameRate;
    // Points into the loaded file's own data, not a copy, so that data must stay in memory for as
    // long as the instance runs.
    const float *data;
};

// Loads the file, puts its first frame in the output straight away and leaves the remaining frames
// for pvsfread to interpolate between.
int pvsfreadset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFread *>(data);
    // Bit 1 of the mask belongs to the second input, ifile, which can be a string or a number.
    int isString = (quarelGetInputArgSMask(data) >> 1) & 1;
    char *name = strarg2name(q, nullptr, p->ifile, "pvoc.", isString);
    LoadedPvocexFile file;
    int loaded = PVOCEX_LoadFile(q, name, &file);
    // Released before the result is tested, so the failure path frees the name as well.
    mfree(q, name);
    if (loaded != 0)
        return init_error(q, "%s", Str("Failed to load PVOC-EX file"));
    p->readPos = 0;
    p->overlap = file.overlap;
    p->windowSize = file.windowSize;
    p->N = file.fftSize;
    p->windowType = file.windowType;
    p->format = file.format;
    p->channels = static_cast<uint32_t>(file.channels);
    // Analysis frames per second, which turns ktime into a frame index: at sr 48000 with an
    // overlap of 256 it is 187.5.
    p->frameRate = static_cast<double>(q->sr) / file.overlap;
    int slidingError = 0;
    // The error is remembered rather than returned here, so the rest of the setup still runs and
    // the last line reports it.
    if (p->overlap < static_cast<int32_t>(q->ksmps) || p->overlap < 10)
        slidingError = init_error(q, "%s", Str("Sliding version not yet available"));
    // Counted per channel: a file of several channels holds one frame of
    // each at every analysis time.
    uint32_t perChannel = file.frameCount / p->channels;
    if (perChannel == 0)
        quarelDie(q, "%s", Str("pvsfread: file is empty!\n"));
    // Interpolation needs at least one frame beyond the one taken at init. This check keeps
    // p->frames at 1 or more, so F - 1 in pvsfread cannot wrap below zero.
    if (perChannel == 1)
        quarelDie(q, "%s", Str("pvsfread: file has only one frame (= impulse response).\n"));
    if (p->overlap < static_cast<int32_t>(q->ksmps))
        quarelDie(q, "%s", Str("pvsfread: analysis frame overlap must be >= ksmps\n"));
    p->stride = static_cast<uint32_t>(floats_of(p->N)) * p->channels;
    // The channel is judged as it will be used: rounded.
    double c = std::round(static_cast<double>(*p->ichan));
    // Written as a negated less-than so that a NaN channel is refused too. Channels count from 0,
    // so a two-channel file accepts 0 and 1.
    if (!(c < static_cast<double>(p->channels)))
        quarelDie(q, "%s", Str("pvsfread: ichan value exceeds file channel count.\n"));
    if (c < 0)
        quarelDie(q, "%s", Str("pvsfread: ichan cannot be negative.\n"));
    FsigStream *out = p->out;
    ensure_floats(q, &out->frame, floats_of(p->N));
    p->channelOffset = static_cast<uint32_t>(floats_of(p->N) * static_cast<size_t>(c));
    // The byte count uses MYFLT while the source is float, so this copy depends on the two having
    // the same size.
    std::memcpy(frame_of(out), file.data + p->channelOffset, floats_of(p->N) * sizeof(MYFLT));
    // Moves past the first analysis time, already copied to the output. Index 0 in pvsfread, and
    // so ktime 0, therefore means the second frame of the file.
    p->data = file.data + p->stride;
    p->frames = perChannel - 1;
    out->fftSize = p->N;
    out->overlap = p->overlap;
    out->windowSize = p->windowSize;
    out->windowType = p->windowType;
    out->format = p->format;
    out->frameCount = 1;
    p->lastSeen = 0;
    return slidingError;
}

// Produces a frame once per overlap samples, not once per call. With overlap 256 and ksmps 64 the
// first four calls only count up to 256, the fifth writes a frame, and then every fourth call
// does.
int pvsfread(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFread *>(data);
    FsigStream *out = p->out;
    if (!out->frame.auxp || !p->data)
        quarelDie(q, "%s", Str("pvsfread: not initialised.\n"));
    if (p->readPos >= p->overlap) {
        uint32_t F = p->frames;
        size_t n = floats_of(p->N);
        const float *base = p->data + p->channelOffset;
        MYFLT *dst = frame_of(out);
        // Clamped as a double first: a huge or NaN time must not reach an
        // integer conversion.
        double t = static_cast<double>(*p->ktime);
        if (!(t > 0))
            t = 0;
        double x = t * p->frameRate;
        // From the last frame on, that frame is held. Below it, j + 1 is at most F - 1, so the
        // second frame read by the interpolation is always inside the data.
        if (!(x < static_cast<double>(F - 1))) {
            std::memcpy(dst, base + static_cast<size_t>(p->stride) * (F - 1), n * sizeof(MYFLT));
        } else {
            uint32_t j = static_cast<uint32_t>(x);
            // Both values of each bin are blended linearly. For x = 3.25 the result is three
            // quarters of frame 3 and one quarter of frame 4.
            MYFLT f = static_cast<MYFLT>(x - j);
            const float *a = base + static_cast<size_t>(p->stride) * j;
            const float *b = a + p->stride;
            for (size_t k = 0; k < n; k++)
                dst[k] = a[k] + f * (b[k] - a[k]);
        }
        // Subtracting instead of resetting to zero keeps the remainder when overlap is not a
        // multiple of ksmps. One subtraction is enough because init requires overlap to be at
        // least ksmps.
        p->readPos -= p->overlap;
        // The new count is what tells readers such as pvsftw and pvscross that the frame has
        // changed, so it is raised after the frame is written.
        out->frameCount++;
        p->lastSeen = out->frameCount;
    }
    p->readPos += static_cast<int32_t>(q->ksmps);
    return 0;
}

// ---- pvsftw, pvsftr ----

struct PvsFtw {
    OpcodeInstanceHeader h;
    MYFLT *kflag;
    FsigStream *in;
    MYFLT *ifna, *ifnf;
    int32_t overlap, windowSize, N, windowType, format;
    uint32_t lastSeen;
    int32_t hasFreqs;
};

// Checks the tables against the bin count and exports the current frame once, so the tables hold
// data before performance starts. An ifnf of 0 means amplitudes only.
int pvsftwset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFtw *>(data);
    FsigStream *in = p->in;
    p->overlap = in->overlap;
    p->windowSize = in->windowSize;
    p->N = in->fftSize;
    p->windowType = in->windowType;
    p->format = in->format;
    // Staying at 0 means a stream whose count already stands at 1, as pvsfreadset leaves it, is
    // exported again in the first control period.
    p->lastSeen = 0;
    p->hasFreqs = 0;
    if (p->format != 0 && p->format != 1)
        quarelDie(q, "%s", Str("pvsftw: signal format must be amp-phase or amp-freq.\n"));
    if (*p->ifna < 1)
        quarelDie(q, "%s", Str("pvsftw: bad value for ifna.\n"));
    if (*p->ifnf < 0)
        quarelDie(q, "%s", Str("pvsftw: bad value for ifnf.\n"));
    FunctionTable *amps = quarelFTnp2Find(q, p->ifna);
    if (!amps)
        return lookup_failed(q);
    int r = 0;
    if (in->sliding)
        r = init_error(q, "%s", Str("Sliding version not yet available"));
    if (!in->frame.auxp || p->N < 2)
        return bad_input_stream(q, "pvsftw", in);
    size_t B = static_cast<size_t>(p->N) / 2 + 1;
    if (static_cast<size_t>(amps->flen) + 1 < B)
        quarelDie(q, "%s", Str("pvsftw: amps ftable too small.\n"));
    const MYFLT *frame = frame_of(in);
    for (size_t i = 0; i < B; i++)
        amps->data[i] = frame[2 * i];
    if (int_arg(*p->ifnf) > 0) {
        FunctionTable *freqs = quarelFTnp2Find(q, p->ifnf);
        if (!freqs)
            return lookup_failed(q);
        if (static_cast<size_t>(freqs->flen) + 1 < B)
            quarelDie(q, "%s", Str("pvsftw: freqs ftable too small.\n"));
        for (size_t i = 0; i < B; i++)
            freqs->data[i] = frame[2 * i + 1];
        p->hasFreqs = 1;
    }
    return r;
}

// Copies each new frame into the tables and raises kflag for that one period, so code that reads
// the tables can wait for it. The flag is cleared before the early returns, otherwise a 1 would
// linger through periods without a new frame.
int pvsftw(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFtw *>(data);
    FsigStream *in = p->in;
    if (!in->frame.auxp)
        quarelDie(q, "%s", Str("pvsftw: not initialised\n"));
    *p->kflag = 0;
    if (p->lastSeen >= in->frameCount)
        return 0;
    size_t B = static_cast<size_t>(p->N) / 2 + 1;
    if (frame_floats(in) < 2 * B)
        return 0;
    MYFLT *amps = current_table(q, p->ifna, B, "pvsftw");
    // The result must be nonzero even if the error count is still zero, hence the fallback to 1.
    if (!amps)
        return q->perfErrorCount > 0 ? q->perfErrorCount : 1;
    MYFLT *freqs = nullptr;
    // Both tables are fetched before either is written, so a missing frequency table leaves the
    // amplitudes untouched too.
    if (p->hasFreqs && !(freqs = current_table(q, p->ifnf, B, "pvsftw")))
        return q->perfErrorCount > 0 ? q->perfErrorCount : 1;
    const MYFLT *frame = frame_of(in);
    for (size_t i = 0; i < B; i++)
        amps[i] = frame[2 * i];
    if (freqs)
        for (size_t i = 0; i < B; i++)
            freqs[i] = frame[2 * i + 1];
    // Set only after the copies succeed; a frame that failed on a table is tried again in the next
    // period.
    p->lastSeen = in->frameCount;
    *p->kflag = 1;
    return 0;
}

// Instance state of pvsftr. It has no output: stream is an input whose frame is overwritten in
// place.
struct PvsFtr {
    OpcodeInstanceHeader h;
    FsigStream *stream;
    MYFLT *ifna, *ifnf;
    int32_t overlap, windowSize, N, windowType, format;
    uint32_t lastSeen;
    int32_t hasAmps, hasFreqs;
};

// Validates the stream and tables, then overwrites the current frame for the first time. Either
// table number may be 0, which leaves that half of each bin as the stream's producer wrote it.
int pvsftrset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFtr *>(data);
    FsigStream *f = p->stream;
    p->overlap = f->overlap;
    p->windowSize = f->windowSize;
    p->N = f->fftSize;
    p->windowType = f->windowType;
    p->format = f->format;
    p->lastSeen = 0;
    p->hasAmps = p->hasFreqs = 0;
    // A negative N is treated as 0 before the cast, which would otherwise turn it into a huge bin
    // count.
    size_t B = static_cast<size_t>(p->N > 0 ? p->N : 0) / 2 + 1;
    if (p->format != 0 && p->format != 1)
        quarelDie(q, "%s", Str("pvsftr: signal format must be amp-phase or amp-freq.\n"));
    if (*p->ifna < 0)
        quarelDie(q, "%s", Str("pvsftr: bad value for ifna.\n"));
    if (*p->ifnf < 0)
        quarelDie(q, "%s", Str("pvsftr: bad value for ifnf.\n"));
    if (!f->frame.auxp || frame_floats(f) < 2 * B)
        return bad_input_stream(q, "pvsftr", f);
    FunctionTable *amps = nullptr;
    if (int_arg(*p->ifna) != 0) {
        if (!(amps = quarelFTnp2Find(q, p->ifna)))
            return lookup_failed(q);
        if (static_cast<size_t>(amps->flen) + 1 < B)
            quarelDie(q, "%s", Str("pvsftr: amps ftable too small.\n"));
    }
    int r = 0;
    if (p->overlap < static_cast<int32_t>(q->ksmps) || p->overlap < 10)
        r = init_error(q, "%s", Str("Sliding version not yet available"));
    MYFLT *frame = frame_of(f);
    if (amps) {
        for (size_t i = 0; i < B; i++)
            frame[2 * i] = amps->data[i];
        p->hasAmps = 1;
    }
    if (int_arg(*p->ifnf) > 0) {
        FunctionTable *freqs = quarelFTnp2Find(q, p->ifnf);
        if (!freqs)
            return lookup_failed(q);
        if (static_cast<size_t>(freqs->flen) + 1 < B)
            quarelDie(q, "%s", Str("pvsftr: freqs ftable too small.\n"));
        for (size_t i = 0; i < B; i++)
            frame[2 * i + 1] = freqs->data[i];
        p->hasFreqs = 1;
    }
    return r;
}

// Replaces amplitudes, frequencies or both in the stream's own frame, without raising its frame
// count. It has to run after the opcode that fills the stream and before those that should see the
// table values; a reader placed earlier has already taken the unmodified frame.
int pvsftr(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsFtr *>(data);
    FsigStream *f = p->stream;
    if (!f->frame.auxp)
        quarelDie(q, "%s", Str("pvsftr: not initialised\n"));
    if (p->lastSeen >= f->frameCount)
        return 0;
    size_t B = static_cast<size_t>(p->N) / 2 + 1;
    if (frame_floats(f) < 2 * B)
        return 0;
    MYFLT *frame = frame_of(f);
    if (p->hasAmps) {
        const MYFLT *amps = current_table(q, p->ifna, B, "pvsftr");
        if (!amps)
            return q->perfErrorCount > 0 ? q->perfErrorCount : 1;
        for (size_t i = 0; i < B; i++)
            frame[2 * i] = amps[i];
    }
    if (p->hasFreqs) {
        const MYFLT *freqs = current_table(q, p->ifnf, B, "pvsftr");
        if (!freqs)
            return q->perfErrorCount > 0 ? q->perfErrorCount : 1;
        for (size_t i = 0; i < B; i++)
            frame[2 * i + 1] = freqs[i];
    }
    p->lastSeen = f->frameCount;
    return 0;
}

// ---- pvscross ----

struct PvsCross {
    OpcodeInstanceHeader h;
    FsigStream *out, *src, *dest;
    MYFLT *kamp1, *kamp2;
    int32_t overlap, windowSize, N, windowType, format;
    uint32_t lastSeen;
};

// Requires both inputs to share one format, then shapes the output after src.
int pvscrosset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsCross *>(data);
    FsigStream *src = p->src;
    p->N = src->fftSize;
    p->overlap = src->overlap;
    p->windowSize = src->windowSize;
    p->windowType = src->windowType;
    p->format = src->format;
    if (!fsigs_equal(src, p->dest))
        quarelDie(q, "%s", Str("pvscross: source and dest signals must have same format\n"));
    if (!stream_shape_ok(src) || src->fftSize > kMaxStreamSize)
        return bad_input_stream(q, "pvscross", src);
    setup_output(q, p->out, src);
    p->lastSeen = 0;
    return 0;
}

// Mixes the two amplitudes of every bin and keeps the frequency or phase of src. With amplitudes
// 0.5 and 0.2 and gains 1 and 0.5 the output is 0.6.
int pvscross(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsCross *>(data);
    FsigStream *out = p->out, *src = p->src, *dest = p->dest;
    if (!out->frame.auxp)
        quarelDie(q, "%s", Str("pvscross: not initialised\n"));
    // Compared in every period, because the loops below use one layout for all three streams.
    if (!fsigs_equal(out, src))
        quarelDie(q, "%s", Str("pvscross: mismatch in fsrc format\n"));
    if (!fsigs_equal(out, dest))
        quarelDie(q, "%s", Str("pvscross: mismatch in fdest format\n"));
    // The sign of a gain is dropped, so -0.5 acts as 0.5 and amplitudes are never inverted by it.
    MYFLT a1 = std::fabs(*p->kamp1), a2 = std::fabs(*p->kamp2);
    size_t n = floats_of(p->N);
    size_t frames = 1;
    // A sliding stream carries one frame per sample, all ksmps of them refreshed each period, so
    // the frame count is not consulted. Otherwise work waits for a new frame of src; the count of
    // dest plays no part.
    if (src->sliding) {
        frames = static_cast<size_t>(q->ksmps);
    } else if (p->lastSeen >= src->frameCount) {
        return 0;
    }
    size_t total = n * frames;
    if (frame_floats(src) < total || frame_floats(dest) < total || frame_floats(out) < total)
        return 0;
    const MYFLT *s = frame_of(src), *d = frame_of(dest);
    MYFLT *o = frame_of(out);
    size_t bins = src->sliding ? static_cast<size_t>(src->binCount) : n / 2;
    for (size_t f = 0; f < frames; f++)
        for (size_t k = 0; k < bins; k++) {
            // Frames lie n floats apart: with N = 1024, bin 3 of frame 2 starts at 2 * 1026 + 6 =
            // 2058.
            size_t at = f * n + 2 * k;
            o[at] = s[at] * a1 + d[at] * a2;
            o[at + 1] = s[at + 1];
        }
    if (!src->sliding) {
        p->lastSeen = src->frameCount;
        // Passing on the count of src lets readers of the output notice the new frame.
        out->frameCount = src->frameCount;
    }
    return 0;
}

// ---- pvsmaska ----

struct PvsMaska {
    OpcodeInstanceHeader h;
    FsigStream *out, *in;
    MYFLT *ifn, *kdepth;
    int32_t overlap, windowSize, N, windowType, format;
    uint32_t lastSeen;
    // Each clipping warning is given once per init, not in every period that kdepth stays out of
    // range.
    int32_t warnedNegative, warnedAboveOne;
};

// Sets up an output shaped like the input and prepares the mask table, which needs one entry per
// bin.
int pvsmaskaset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsMaska *>(data);
    FsigStream *in = p->in;
    p->overlap = in->overlap;
    p->windowSize = in->windowSize;
    p->N = in->fftSize;
    p->windowType = in->windowType;
    p->format = in->format;
    if (p->format != 0 && p->format != 1)
        quarelDie(q, "%s", Str("pvsmaska: signal format must be amp-phase or amp-freq."));
    if (!stream_shape_ok(in) || in->fftSize > kMaxStreamSize)
        return bad_input_stream(q, "pvsmaska", in);
    setup_output(q, p->out, in);
    p->lastSeen = 0;
    FunctionTable *t = quarelFTnp2Find(q, p->ifn);
    if (!t)
        return lookup_failed(q);
    if (static_cast<size_t>(t->flen) + 1 < static_cast<size_t>(p->N) / 2 + 1)
        quarelDie(q, "%s", Str("pvsmaska: ftable too small.\n"));
    // Negative mask values become 0 in the table itself, so everything else that uses the table
    // sees the change. The loop includes the entry at flen, since that one can serve the last bin.
    for (int32_t i = 0; i <= t->flen; i++)
        if (t->data[i] < 0)
            t->data[i] = 0;
    p->warnedNegative = p->warnedAboveOne = 0;
    return 0;
}

// Scales each amplitude by a mix of the table value and 1, weighted by depth; the second value of
// each bin passes through. Depth 0 leaves the signal as it was, depth 1 applies the table fully,
// and a table value of 0.25 at depth 0.5 gives a gain of 0.625.
int pvsmaska(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsMaska *>(data);
    FsigStream *out = p->out, *in = p->in;
    if (!out->frame.auxp)
        quarelDie(q, "%s", Str("pvsmaska: not initialised\n"));
    MYFLT depth = *p->kdepth;
    if (depth < 0) {
        if (!p->warnedNegative) {
            quarelWarning(q, "%s", Str("pvsmaska: negative value for kdepth; clipped to zero.\n"));
            p->warnedNegative = 1;
        }
        depth = 0;
    }
    if (depth > 1) {
        if (!p->warnedAboveOne) {
            quarelWarning(q, "%s", Str("pvsmaska: kdepth > 1: clipped.\n"));
            p->warnedAboveOne = 1;
        }
        depth = 1;
    }
    MYFLT margin = 1 - depth;
    size_t n = floats_of(p->N);
    size_t frames = 1;
    if (in->sliding)
        frames = static_cast<size_t>(q->ksmps);
    else if (p->lastSeen >= in->frameCount)
        return 0;
    size_t total = n * frames;
    if (frame_floats(in) < total || frame_floats(out) < total)
        return 0;
    size_t bins = in->sliding ? static_cast<size_t>(in->binCount) : n / 2;
    const MYFLT *table = current_table(q, p->ifn, bins, "pvsmaska");
    if (!table)
        return q->perfErrorCount > 0 ? q->perfErrorCount : 1;
    const MYFLT *s = frame_of(in);
    MYFLT *o = frame_of(out);
    for (size_t f = 0; f < frames; f++)
        for (size_t k = 0; k < bins; k++) {
            size_t at = f * n + 2 * k;
            o[at] = s[at] * (table[k] * depth + margin);
            o[at + 1] = s[at + 1];
        }
    if (!in->sliding) {
        p->lastSeen = in->frameCount;
        out->frameCount = in->frameCount;
    }
    return 0;
}


// ---- pvsadsyn ----

struct PvsAdsyn {
    OpcodeInstanceHeader h;
    MYFLT *aout;
    FsigStream *in;
    MYFLT *inoscs, *kfmod, *ibin, *ibinoffset, *iinit;
    int32_t outPos;
    int32_t D, windowSize, N, windowType, format;
    int32_t maxBin;
    MYFLT oneOverD;
    AuxChunk coef, x, y, amps, lastAmps, freqs, hop;
};

// Checks the choice of bins, sizes the buffers from the stream as it is now and puts the
// oscillators in their starting state.
int pvadsynset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsAdsyn *>(data);
    FsigStream *in = p->in;
    int r = 0;
    if (in->sliding)
        r = init_error(q, "%s", Str("Sliding version not yet available"));
    p->D = in->overlap;
    p->windowSize = in->windowSize;
    p->windowType = in->windowType;
    p->N = in->fftSize;
    p->format = in->format;
    if (p->N < 2 || p->N > kMaxStreamSize || p->D < 1 || p->D > kMaxStreamSize)
        return bad_input_stream(q, "pvsadsyn", in);
    int32_t B = p->N / 2 + 1;
    int32_t oscs = int_arg(*p->inoscs);
    if (oscs < 1)
        quarelDie(q, "%s", Str("pvadsyn: bad value for inoscs\n"));
    if (p->format != 0)
        quarelDie(q, "%s", Str("pvadsyn: format must be amp-freq (0).\n"));
    int32_t b0 = int_arg(*p->ibin);
    if (b0 < 0 || b0 > B)
        quarelDie(q, "%s", Str("pvsadsyn: ibin parameter out of range.\n"));
    if (static_cast<int64_t>(b0) + oscs > B)
        quarelDie(q, "%s", Str("pvsadsyn: ibin + inoscs too large.\n"));
    // Computed in 64 bits so that large arguments cannot overflow before the test. The limit is
    // exclusive: ibin 2, inoscs 10 and ibinoffset 3 give 32, and the bins used are 2, 5 and so on
    // up to 29.
    int64_t limit = static_cast<int64_t>(oscs) * int_arg(*p->ibinoffset) + b0;
    if (limit > B)
        quarelDie(q, "%s", Str("pvsadsyn: ibin + (inoscs * ibinoffset) too large."));
    // A negative ibinoffset would put the limit below the first bin; raising it to b0 makes the
    // range empty.
    p->maxBin = static_cast<int32_t>(limit < b0 ? b0 : limit);
    p->outPos = 0;
    p->oneOverD = 1.0f / static_cast<MYFLT>(p->D);
    for (AuxChunk *c : {&p->coef, &p->x, &p->y, &p->amps, &p->lastAmps, &p->freqs})
        ensure_floats(q, c, static_cast<size_t>(B), true);
    ensure_floats(q, &p->hop, static_cast<size_t>(p->D), true);
    auto *x = static_cast<MYFLT *>(p->x.auxp);
    // With x and y both at 0 the recurrence in adsyn_hop would stay at 0 forever, so x starts at
    // 1.
    for (int32_t i = 0; i < B; i++)
        x[i] = 1.0f;
    return r;
}

// Renders the next D samples into hop from the frame the stream holds at this moment. The first
// loop turns the chosen bins into amplitudes and oscillator coefficients, the second runs each
// oscillator over the hop and adds it in.
void adsyn_hop(QUAREL *q, PvsAdsyn *p)
{
    auto *hop = static_cast<MYFLT *>(p->hop.auxp);
    auto *coef = static_cast<MYFLT *>(p->coef.auxp);
    auto *x = static_cast<MYFLT *>(p->x.auxp);
    auto *y = static_cast<MYFLT *>(p->y.auxp);
    auto *amps = static_cast<MYFLT *>(p->amps.auxp);
    auto *last = static_cast<MYFLT *>(p->lastAmps.auxp);
    auto *freqs = static_cast<MYFLT *>(p->freqs.auxp);
    const int32_t D = p->D;
    // Cleared before the early return below, so an unusable step or stream gives silence instead
    // of repeating the previous hop.
    for (int32_t j = 0; j < D; j++)
        hop[j] = 0;
    int32_t b0 = int_arg(*p->ibin), step = int_arg(*p->ibinoffset);
    if (b0 < 0)
        b0 = 0;
    // Bins past the frame the stream carries now are not read.
    int32_t limit = p->maxBin;
    int32_t streamBins = static_cast<int32_t>(frame_floats(p->in) / 2);
    if (limit > streamBins)
        limit = streamBins;
    if (step < 1 || !p->in->frame.auxp)
        return;
    const MYFLT *frame = frame_of(p->in);
    MYFLT fmod = *p->kfmod;
    MYFLT nyquist = q->sr * 0.5f;
    MYFLT piOverSr = static_cast<MYFLT>(M_PI) / q->sr;
    for (int32_t i = b0; i < limit; i += step) {
        amps[i] = frame[2 * i];
        freqs[i] = std::fabs(frame[2 * i + 1]) * fmod;
        // Only the target amplitude is zeroed, so a partial pushed above half the sample rate by
        // kfmod fades out over this hop instead of stopping abruptly.
        if (freqs[i] > nyquist)
            amps[i] = 0;
        coef[i] = 2.0f * std::sin(freqs[i] * piOverSr);
    }
    for (int32_t i = b0; i < limit; i += step) {
        MYFLT a = last[i];
        // The amplitude moves in a straight line from its previous value to the new one, avoiding
        // a jump at the hop boundary. From 0 to 0.5 with D = 256, each sample adds about 0.00195.
        MYFLT inc = (amps[i] - a) * p->oneOverD;
        MYFLT c = coef[i], xi = x[i], yi = y[i];
        for (int32_t j = 0; j < D; j++) {
            // The second line must use the x just updated; that is what keeps the oscillation from
            // growing. For a frequency of sr / 6 the coefficient is 1, and from x = 1, y = 0 the
            // values of y run 1, 1, 0, -1, -1, 0, a period of six samples.
            xi -= c * yi;
            yi += c * xi;
            // Bounds y so that an oscillator never adds more than its current amplitude.
            yi = yi > 1 ? 1 : (yi < -1 ? -1 : yi);
            hop[j] += a * yi;
            a += inc;
        }
        x[i] = xi;
        y[i] = yi;
        // Stores the exact target rather than a, which may have picked up rounding error over D
        // additions.
        last[i] = amps[i];
    }
}

// Plays out the hop buffer and renders the next one when it is used up. The first D samples come
// from the buffer as init left it, so synthesis starts one hop late.
int pvadsyn(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsAdsyn *>(data);
    if (!p->hop.auxp)
        quarelDie(q, "%s", Str("pvsynth: Not initialised.\n"));
    // The hop is the one the buffers were sized for, whatever the stream
    // says now.
    const auto *hop = static_cast<const MYFLT *>(p->hop.auxp);
    uint32_t n = q->ksmps;
    for (uint32_t s = 0; s < n; s++) {
        // Tested per sample because a hop may end anywhere in a block: with D = 100 and ksmps 64,
        // the second call switches at its sample 36. Several hops can also fall within one block.
        if (p->outPos >= p->D) {
            adsyn_hop(q, p);
            p->outPos = 0;
        }
        p->aout[s] = hop[p->outPos++];
    }
    return 0;
}

}  // namespace

// Each row gives the name, instance size, flags, output and input types, then the init,
// control-rate and audio-rate functions. Only pvsadsyn fills the audio slot. New rows go before
// the end marker.
extern "C" const OpcodeEntry pvs_table_rows[] = {
    row("pvsadsyn", sizeof(PvsAdsyn), kInitAudio, "a", "fikopo", pvadsynset, nullptr, pvadsyn),
    row("pvscross", sizeof(PvsCross), kInitControl, "f", "ffkk", pvscrosset, pvscross, nullptr),
    row("pvsfread", sizeof(PvsFread), kInitControl, "f", "kTo", pvsfreadset, pvsfread, nullptr),
    row("pvsmaska", sizeof(PvsMaska), kInitControl | kTableRead, "f", "fik", pvsmaskaset,
        pvsmaska, nullptr),
    row("pvsftw", sizeof(PvsFtw), kInitControl | kTableWrite, "k", "fio", pvsftwset, pvsftw,
        nullptr),
    row("pvsftr", sizeof(PvsFtr), kInitControl | kTableRead, "", "fio", pvsftrset, pvsftr,
        nullptr),
    quarel::kEndOfRows,
};
