// pvsbuffer, pvsbufread and pvsbufread2: a ring of spectral frames recorded
// by one instrument and read back, at any time position, by others. The
// ring is published under a number: the engine global "::buffer<n>" holds
// the address of the ring's handle.
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"
#include "engine/core/registry.h"
#include "engine/performance/instance.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

using namespace quarel;

namespace {

struct FsigBufferHandle {
    FsigStream header;  // shape of the recorded stream; frame spans the ring
    MYFLT *data;
    int32_t frames;
};

struct PvsBuffer {
    OpcodeInstanceHeader h;
    MYFLT *ihandle, *ktime;
    FsigStream *in;
    MYFLT *ilen;
    MYFLT timeValue;
    int32_t frames;
    int32_t slot;
    AuxChunk handleChunk;
    FsigBufferHandle *handle;
    AuxChunk buffer;
    uint32_t lastSeen;
    int32_t number;  // the published number; -1 once withdrawn
};

// What both readers keep: the global's cell is engine memory that lives
// until reset, so a reader holds the cell, never the handle itself, and
// sees a withdrawn handle as null.
struct ReaderState {
    MYFLT clear;
    MYFLT handleAtInit;
    FsigBufferHandle **cell;
    int32_t counter;
    // The last number looked up after khandle moved away from its init
    // value, so a changed handle costs one look-up, not one a period.
    int32_t otherNumber;
    FsigBufferHandle **otherCell;
};

struct PvsBufRead {
    OpcodeInstanceHeader h;
    FsigStream *out;
    MYFLT *ktime, *khandle, *klo, *khi, *iclear;
    ReaderState s;
};

struct PvsBufRead2 {
    OpcodeInstanceHeader h;
    FsigStream *out;
    MYFLT *ktime, *khandle, *kftab1, *kftab2;
    ReaderState s;
};

// Largest ring, in floats, that one aux chunk may hold.
constexpr uint64_t kMaxRingFloats = (uint64_t{1} << 31) / sizeof(MYFLT) - 1;

FsigBufferHandle **find_cell(QUAREL *q, int32_t n)
{
    char name[32];
    std::snprintf(name, sizeof name, "::buffer%d", static_cast<int>(n));
    return static_cast<FsigBufferHandle **>(q->quarelQueryGlobalVariable(q, name));
}

// Runs before the recording instance's memory goes: readers that come later
// find no handle instead of freed memory.
void withdraw_handle(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBuffer *>(data);
    if (p->number < 0 || !p->handle)
        return;
    FsigBufferHandle **cell = find_cell(q, p->number);
    if (cell && *cell == p->handle)
        *cell = nullptr;
    p->number = -1;
}

int publish(QUAREL *q, PvsBuffer *p)
{
    // A reused instance may now take a lower number; its old one is freed
    // so that one handle never stands under two numbers.
    withdraw_handle(q, p);
    int32_t n = 0;
    FsigBufferHandle **cell;
    while ((cell = find_cell(q, n)) && *cell && *cell != p->handle) {
        if (n == INT32_MAX)
            return init_error(q, "%s", Str("error... could not create global var for handle\n"));
        n++;
    }
    if (!cell) {
        char name[32];
        std::snprintf(name, sizeof name, "::buffer%d", static_cast<int>(n));
        q->quarelCreateGlobalVariable(q, name, sizeof(FsigBufferHandle *));
        cell = find_cell(q, n);
    }
    if (!cell) {
        init_error(q, "%s", Str("error... could not create global var for handle\n"));
    } else {
        *cell = p->handle;
        p->number = n;
        if (p->h.instance && on_instance_release(q, p->h.instance, p, withdraw_handle) != 0)
            return init_error(q, "%s", Str("pvsbuffer: out of memory"));
    }
    *p->ihandle = static_cast<MYFLT>(n);
    return 0;
}

int pvsbufferset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBuffer *>(data);
    const FsigStream *in = p->in;
    if (in->sliding)
        return init_error(q, "%s", Str("SDFT case not implemented yet"));
    if (!stream_shape_ok(in))
        return bad_input_stream(q, "pvsbuffer", in);
    const int32_t N = in->fftSize;
    double slots = static_cast<double>(*p->ilen) * q->sr / in->overlap;
    if (!(slots >= 2.0))
        return init_error(q, Str("pvsbuffer: a length of %g s holds fewer than 2 frames"),
                          static_cast<double>(*p->ilen));
    const uint64_t floats = static_cast<uint64_t>(N) + 2;
    if (slots > static_cast<double>(kMaxRingFloats / floats))
        return init_error(q, Str("pvsbuffer: a length of %g s is too long"),
                          static_cast<double>(*p->ilen));
    const int32_t F = static_cast<int32_t>(slots);

    if (!p->handleChunk.auxp)
        q->quarelAuxAlloc(q, sizeof(FsigBufferHandle), &p->handleChunk);
    p->handle = static_cast<FsigBufferHandle *>(p->handleChunk.auxp);
    ensure_floats(q, &p->buffer, static_cast<size_t>(F) * floats, true);

    FsigBufferHandle *hd = p->handle;
    hd->header.fftSize = N;
    hd->header.overlap = in->overlap;
    hd->header.windowSize = in->windowSize;
    hd->header.windowType = in->windowType;
    hd->header.format = in->format;
    hd->header.frameCount = in->frameCount;
    hd->header.sliding = 0;
    hd->header.binCount = 0;
    hd->header.frame = p->buffer;
    hd->header.frame.next = nullptr;
    hd->data = static_cast<MYFLT *>(p->buffer.auxp);
    hd->frames = F;
    p->frames = F;

    if (int err = publish(q, p))
        return err;
    p->timeValue = 0;
    *p->ktime = 0;
    p->slot = 0;
    p->lastSeen = 0;
    return 0;
}

int pvsbufferproc(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBuffer *>(data);
    FsigBufferHandle *hd = p->handle;
    if (!hd || !hd->data)
        return perf_error(q, "%s", Str("pvsbuffer: not initialised"));
    const FsigStream *in = p->in;
    if (p->lastSeen < in->frameCount) {
        const size_t floats = static_cast<size_t>(hd->header.fftSize) + 2;
        if (in->fftSize != hd->header.fftSize || frame_floats(in) < floats)
            return perf_error(q, Str("%s: input stream changed its size"), "pvsbuffer");
        std::memcpy(hd->data + static_cast<size_t>(p->slot) * floats, frame_of(in),
                    floats * sizeof(MYFLT));
        p->lastSeen = hd->header.frameCount = in->frameCount;
        p->timeValue = static_cast<MYFLT>(p->slot) / (q->sr / static_cast<MYFLT>(hd->header.overlap));
        if (++p->slot >= p->frames)
            p->slot = 0;
    }
    *p->ktime = p->timeValue;
    return 0;
}

// Shared init of the readers: the handle (if any) and the output's shape.
void reader_set(QUAREL *q, FsigStream *out, MYFLT khandle, ReaderState *s)
{
    s->handleAtInit = khandle;
    s->cell = find_cell(q, int_arg(khandle));
    s->otherCell = nullptr;
    s->otherNumber = -1;
    const FsigBufferHandle *hd = s->cell ? *s->cell : nullptr;
    if (!hd) {
        init_error(q, "%s", Str("error... could not read handle from global variable\n"));
        out->fftSize = 1024;
        out->overlap = 256;
        out->windowSize = 1024;
        out->windowType = 1;
        out->format = 0;
    } else {
        out->fftSize = hd->header.fftSize;
        out->overlap = hd->header.overlap;
        out->windowSize = hd->header.windowSize;
        out->windowType = hd->header.windowType;
        out->format = hd->header.format;
    }
    out->frameCount = 1;
    out->sliding = 0;
    out->binCount = 0;
    ensure_floats(q, &out->frame, static_cast<size_t>(out->fftSize) + 2);
    s->counter = out->overlap;
}

// The handle this period reads, or null after reporting the error.
const FsigBufferHandle *reader_handle(QUAREL *q, MYFLT khandle, ReaderState *s)
{
    FsigBufferHandle **cell = s->cell;
    if (khandle != s->handleAtInit) {
        int32_t n = int_arg(khandle);
        if (!s->otherCell || n != s->otherNumber) {
            s->otherCell = find_cell(q, n);
            s->otherNumber = n;
        }
        cell = s->otherCell;
        if (!cell) {
            perf_error(q, "%s", Str("error... could not read handle from global variable\n"));
            return nullptr;
        }
    }
    const FsigBufferHandle *hd = cell ? *cell : nullptr;
    if (!hd || !hd->data || hd->frames < 2)
        perf_error(q, "%s", Str("Invalid buffer handle"));
    return hd && hd->data && hd->frames >= 2 ? hd : nullptr;
}

// Counts the period's samples. A hop shorter than the period leaves a frame
// due every period, however far behind the count runs, so it is held there
// rather than left to grow past int32.
void advance(ReaderState &s, int32_t ksmps, int32_t overlap)
{
    const int64_t next = int64_t{s.counter} + ksmps, most = int64_t{overlap} + ksmps;
    s.counter = static_cast<int32_t>(next < most ? next : most < INT32_MAX ? most : INT32_MAX);
}

int reader_failed(QUAREL *q) { return q->perfErrorCount > 0 ? q->perfErrorCount : 1; }

// A time position, in frames, turned into a slot of the ring and the weight
// of the slot after it. The ring is read as the writer fills it: slot F - 1
// is followed by slot 0.
struct RingPosition {
    int32_t i, next;
    MYFLT t;
};

RingPosition ring_position(double x, int32_t F)
{
    if (!std::isfinite(x))
        x = 0;
    x = std::fmod(x, static_cast<double>(F));
    if (x < 0)
        x += F;
    int32_t i = static_cast<int32_t>(x);
    if (i < 0 || i >= F)  // x rounded up to F
        i = 0, x = 0;
    return {i, i + 1 < F ? i + 1 : 0, static_cast<MYFLT>(x - i)};
}

// A band edge in Hz as a bin, from 0 to N/2.
int32_t band_bin(MYFLT hz, MYFLT binWidth, int32_t half)
{
    double v = std::trunc(static_cast<double>(hz)) / binWidth;
    if (!(v >= 0))
        return 0;
    return v > half ? half : static_cast<int32_t>(v);
}

bool same_shape(const FsigBufferHandle *hd, const FsigStream *out)
{
    return hd->header.fftSize == out->fftSize && hd->header.overlap == out->overlap;
}

int pvsbufreadset(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBufRead *>(data);
    reader_set(q, p->out, *p->khandle, &p->s);
    return 0;
}

int pvsbufreadset2(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBufRead2 *>(data);
    reader_set(q, p->out, *p->khandle, &p->s);
    return 0;
}

int pvsbufreadproc(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBufRead *>(data);
    FsigStream *out = p->out;
    p->s.clear = *p->iclear;
    const FsigBufferHandle *hd = reader_handle(q, *p->khandle, &p->s);
    if (!hd)
        return reader_failed(q);
    const int32_t N = out->fftSize, overlap = out->overlap;
    const size_t floats = static_cast<size_t>(N) + 2;
    MYFLT *fout = frame_of(out);
    if (!fout || frame_floats(out) < floats || overlap < 1)
        return perf_error(q, "%s", Str("pvsbufread: not initialised"));
    if (p->s.counter >= overlap) {
        const int32_t half = N / 2;
        const MYFLT binWidth = q->sr / static_cast<MYFLT>(N);
        int32_t lo = band_bin(*p->klo, binWidth, half);
        int32_t hi = band_bin(*p->khi, binWidth, half);
        if (hi <= lo)
            hi = half + 1;
        if (p->s.clear != 0)
            std::memset(fout, 0, floats * sizeof(MYFLT));
        if (same_shape(hd, out)) {
            RingPosition r = ring_position(
                static_cast<double>(*p->ktime) * q->sr / overlap, hd->frames);
            const MYFLT *a = hd->data + static_cast<size_t>(r.i) * floats;
            const MYFLT *b = hd->data + static_cast<size_t>(r.next) * floats;
            for (int32_t k = 2 * lo; k < 2 * hi; k++)
                fout[k] = a[k] + r.t * (b[k] - a[k]);
        } else {
            std::memset(fout, 0, floats * sizeof(MYFLT));
        }
        p->s.counter -= overlap;
        out->frameCount++;
    }
    advance(p->s, q->ksmps, overlap);
    return 0;
}

int pvsbufreadproc2(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsBufRead2 *>(data);
    FsigStream *out = p->out;
    const FsigBufferHandle *hd = reader_handle(q, *p->khandle, &p->s);
    if (!hd)
        return reader_failed(q);
    const int32_t N = out->fftSize, overlap = out->overlap;
    const size_t floats = static_cast<size_t>(N) + 2;
    MYFLT *fout = frame_of(out);
    if (!fout || frame_floats(out) < floats || overlap < 1)
        return perf_error(q, "%s", Str("pvsbufread2: not initialised"));
    if (p->s.counter >= overlap) {
        FunctionTable *amps = quarelFTnp2Find(q, p->kftab1);
        FunctionTable *freqs = amps ? quarelFTnp2Find(q, p->kftab2) : nullptr;
        if (!amps || !freqs)
            return lookup_failed(q);
        const int32_t bins = N / 2 + 1;
        for (const FunctionTable *t : {amps, freqs})
            if (t->flen < bins)
                return perf_error(q, Str("table length too small: needed %d, got %d\n"),
                                  static_cast<int>(bins), static_cast<int>(t->flen));
        if (same_shape(hd, out)) {
            const double framesPerSecond = static_cast<double>(q->sr) / overlap;
            const double now = *p->ktime;
            for (int32_t k = 0; k < bins; k++) {
                RingPosition ra = ring_position((now - amps->data[k]) * framesPerSecond, hd->frames);
                RingPosition rf = ring_position((now - freqs->data[k]) * framesPerSecond, hd->frames);
                const MYFLT a0 = hd->data[static_cast<size_t>(ra.i) * floats + 2 * k];
                const MYFLT a1 = hd->data[static_cast<size_t>(ra.next) * floats + 2 * k];
                const MYFLT f0 = hd->data[static_cast<size_t>(rf.i) * floats + 2 * k + 1];
                const MYFLT f1 = hd->data[static_cast<size_t>(rf.next) * floats + 2 * k + 1];
                fout[2 * k] = a0 + ra.t * (a1 - a0);
                fout[2 * k + 1] = f0 + rf.t * (f1 - f0);
            }
        } else {
            std::memset(fout, 0, floats * sizeof(MYFLT));
        }
        p->s.counter -= overlap;
        out->frameCount++;
    }
    advance(p->s, q->ksmps, overlap);
    return 0;
}

constexpr auto &row = quarel::opcode_row;

const OpcodeEntry pvsbuffer_rows[] = {
    // A buffer is memory one instrument writes and others read: marked as a
    // table write and reads, so parallel periods order writer and readers.
    row("pvsbuffer", sizeof(PvsBuffer), kInitControl | kTableWrite, "ik", "fi", pvsbufferset,
        pvsbufferproc, nullptr),
    row("pvsbufread", sizeof(PvsBufRead), kInitControl | kTableRead, "f", "kkOOo", pvsbufreadset,
        pvsbufreadproc, nullptr),
    row("pvsbufread2", sizeof(PvsBufRead2), kInitControl | kTableRead, "f", "kkkk",
        pvsbufreadset2, pvsbufreadproc2, nullptr),
};

}  // namespace

long pvsbuffer_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(pvsbuffer_rows, rows);
}
