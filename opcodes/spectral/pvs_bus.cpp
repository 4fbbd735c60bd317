// pvsin and pvsout: spectral frames through the numbered fsig channels the
// host reads and writes.
#include "opcodes/core/families.h"
#include "opcodes/spectral/fsig.h"
#include "engine/core/engine.h"
#include "engine/core/registry.h"
#include "io/channel_bus.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace quarel;

namespace {

// Copies spectral frames between f streams and two growable arrays of channel entries kept on the
// engine, fsigIn for pvsin and fsigOut for pvsout. Each pass turns the index argument into an
// entry number, grows the array if that entry does not exist yet, copies the header fields, then
// copies no more bins than both sides hold. Header and frame travel together, so a reader
// downstream sees the frame count of the data it gets. pvsin needs its init pass first, since that
// sizes the stream's memory and fills the shape given to new entries.
struct PvsIn {
    OpcodeInstanceHeader h;
    FsigStream *out;
    MYFLT *index, *fftsize, *overlap, *winsize, *wintype, *format;
    FsigChannelFrame shape;
};

struct PvsOut {
    OpcodeInstanceHeader h;
    FsigStream *in;
    MYFLT *index;
};

// The first eight fields of a stream and of a channel frame match.
void header_to_stream(FsigStream *f, const FsigChannelFrame &c)
{
    f->fftSize = c.fftSize;
    f->sliding = c.sliding;
    f->binCount = c.binCount;
    f->overlap = c.overlap;
    f->windowSize = c.windowSize;
    f->windowType = c.windowType;
    f->format = c.format;
    f->frameCount = c.frameCount;
}

void header_to_channel(FsigChannelFrame &c, const FsigStream *f)
{
    c.fftSize = f->fftSize;
    c.sliding = f->sliding;
    c.binCount = f->binCount;
    c.overlap = f->overlap;
    c.windowSize = f->windowSize;
    c.windowType = f->windowType;
    c.format = f->format;
    c.frameCount = f->frameCount;
}

// Rounds to the nearest channel: 2.5 gives 3, -0.5 gives 0 and -0.6 gives -1. The negated test
// sends NaN to -1 as well, and the upper cap leaves room for index + 1 in an int.
int channel_index(MYFLT v)
{
    double r = std::floor(double(v) + 0.5);
    return !(r >= 0.0) ? -1 : r > 2147483646.0 ? 2147483646 : static_cast<int>(r);
}

int pvsin_init(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsIn *>(data);
    int N = int_arg(*p->fftsize);
    if (N == 0)
        N = 1024;
    // An odd size is refused, not rounded up, because a frame is N/2 + 1 pairs of floats, N + 2 in
    // all.
    if (N < 2 || (N & 1) || N > kMaxStreamSize)
        return init_error(q, Str("pvsin: invalid fft size %d"), N);
    FsigChannelFrame &t = p->shape;
    t = FsigChannelFrame{};
    t.fftSize = N;
    // Zero asks for the default: with N = 1024 the overlap becomes 256 and the window 1024.
    t.overlap = *p->overlap != 0.0f ? int_arg(*p->overlap) : N / 4;
    t.windowSize = *p->winsize != 0.0f ? int_arg(*p->winsize) : N;
    t.windowType = int_arg(*p->wintype);
    t.format = int_arg(*p->format);
    t.frameCount = 0;
    header_to_stream(p->out, t);
    ensure_floats(q, &p->out->frame, static_cast<size_t>(N) + 2);
    return 0;
}

int pvsin_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsIn *>(data);
    int index = channel_index(*p->index);
    if (index < 0)
        return perf_error(q, "%s", Str("pvsin: invalid index"));
    if (index >= q->fsigInCount) {
        if (grow_fsig_channels(q, &q->fsigIn, &q->fsigInCount, index + 1LL, p->shape) != 0)
            return perf_error(q, "%s", Str("pvsin: memory allocation failure"));
        FsigChannelFrame &e = q->fsigIn[index];
        // A channel created by this read has had no data from the host yet, so it must read as
        // silence.
        std::fill(e.frame, e.frame + e.fftSize + 2, 0.0f);
    }
    const FsigChannelFrame &e = q->fsigIn[index];
    FsigStream *f = p->out;
    // Taken before the header copy below replaces fftSize with the channel's value.
    int n = f->fftSize;
    header_to_stream(f, e);
    // the stream's memory was sized at init; a larger channel frame is cut
    int room = static_cast<int>(frame_floats(f)) - 2;
    int m = std::min({e.fftSize, n, room});
    // The header must not promise more bins than were allocated: with 1026 floats held, room is
    // 1024, and a channel of 2048 is passed on as 1024.
    f->fftSize = std::min(f->fftSize, room);
    if (m >= 0 && e.frame)
        std::memcpy(frame_of(f), e.frame, (static_cast<size_t>(m) + 2) * sizeof(MYFLT));
    return 0;
}

int pvsout_perf(QUAREL *q, void *data)
{
    auto *p = static_cast<PvsOut *>(data);
    int index = channel_index(*p->index);
    if (index < 0)
        return perf_error(q, "%s", Str("pvsout: invalid index"));
    const FsigStream *f = p->in;
    // pvsout has no init routine, so a stream without frame memory is caught here on each pass.
    if (!frame_of(f))
        return perf_error(q, "%s", Str("pvsout: not initialised"));
    if (index >= q->fsigOutCount) {
        FsigChannelFrame shape{};
        header_to_channel(shape, f);
        if (grow_fsig_channels(q, &q->fsigOut, &q->fsigOutCount, index + 1LL, shape) != 0)
            return perf_error(q, "%s", Str("pvsout: memory allocation failure"));
    }
    FsigChannelFrame &e = q->fsigOut[index];
    // Read before header_to_channel overwrites fftSize, as it bounds both the copy and the size
    // the entry announces.
    int capacity = e.fftSize;
    MYFLT *keep = e.frame;
    header_to_channel(e, f);
    e.frame = keep;
    // the entry's block holds the N it was made with
    e.fftSize = std::min(e.fftSize, capacity);
    int m = std::min({capacity, static_cast<int>(f->fftSize), static_cast<int>(frame_floats(f)) - 2});
    if (m >= 0 && e.frame)
        std::memcpy(e.frame, frame_of(f), (static_cast<size_t>(m) + 2) * sizeof(MYFLT));
    return 0;
}

constexpr auto &row = quarel::opcode_row;

}  // namespace

// The argument letters follow the order of the MYFLT pointers in the structs: "kooopo" runs from
// index to format. The null row ends the table.
extern "C" const OpcodeEntry pvs_bus_rows[] = {
    row("pvsin", sizeof(PvsIn), kInitControl | kChannelRead, "f", "kooopo", pvsin_init, pvsin_perf,
        nullptr),
    row("pvsout", sizeof(PvsOut), kControlOnly | kChannelWrite, "", "fk", nullptr, pvsout_perf,
        nullptr),
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
