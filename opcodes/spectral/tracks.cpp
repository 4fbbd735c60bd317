// Transformations of partial-track lists: scaling and shifting, splitting
// and mixing, the lowest and highest track, filtering by a table response,
// cross-synthesis of two lists, and binning a list into a spectrum.
#include "opcodes/spectral/psynth.h"
#include "opcodes/spectral/fsig.h"
#include "engine/compiler/statement.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <cmath>

namespace quarel::tracks {

namespace {

// A track list: four floats a track (amplitude, frequency, phase, id).
struct Track {
    MYFLT amp, freq, phase, id;
};

// Identifiers travel as floats in the fourth slot of a track; comparisons with the end mark -1 are
// made on the integer.
inline int32_t id_of(const MYFLT *t) { return int_arg(t[3]); }

// Tracks the stream's frame memory can hold, at most `bins`.
int32_t room_of(const FsigStream *f, int32_t bins)
{
    // A count of 0 keeps the callers' loops from touching a frame that has no memory. A negative
    // `bins` must stop here, since the cast to size_t below would make it huge.
    if (!f->frame.auxp || bins < 0)
        return 0;
    // The minimum is taken before narrowing, so the result cannot exceed `bins` and fits an
    // int32_t.
    return static_cast<int32_t>(std::min(frame_floats(f) / 4, static_cast<size_t>(bins)));
}

// An FFT size of 1024 gives 513, which is also the most tracks a list of that stream may hold.
int32_t bins_of(const FsigStream *f) { return f->fftSize / 2 + 1; }

// A TRACKS input whose header a producer has set up.
bool tracks_ok(const FsigStream *f)
{
    // Sliding streams and oversized transforms are refused here, so the performance functions need
    // not test for them.
    return f->format == 3 && stream_shape_ok(f) && !f->sliding && f->fftSize <= kMaxStreamSize;
}

// Returns 0 or the error result that the init functions pass straight on. A wrong format gets the
// opcode's own message; other faults in the header get the general one. The message is passed as
// an argument to "%s", so a percent sign in it would be printed as it stands.
int check_tracks(QUAREL *q, const FsigStream *in, const char *formatError, const char *name)
{
    if (in->format != 3)
        return init_error(q, "%s", Str(formatError));
    if (!tracks_ok(in))
        return bad_input_stream(q, name, in);
    return 0;
}

// Sets up an empty TRACKS output shaped like `in`.
void setup_tracks(QUAREL *q, FsigStream *out, const FsigStream *in)
{
    out->fftSize = in->fftSize;
    out->overlap = in->overlap;
    out->windowSize = in->windowSize;
    out->windowType = in->windowType;
    out->format = 3;
    out->sliding = 0;
    // Consumers start with lastSeen 0, so a count of 1 already makes the empty initial list a new
    // frame to them.
    out->frameCount = 1;
    // Four floats for each possible track: 513 bins take 2052.
    ensure_floats(q, &out->frame, 4 * static_cast<size_t>(bins_of(in)));
    // Marks the first slot as the end, so that a reader running before the first real frame finds
    // no tracks. The memory must exist by now.
    frame_of(out)[3] = -1;
}

// Ends a list of `count` tracks when there is room after them.
inline void end_list(MYFLT *frame, int32_t count, int32_t room)
{
    // A list that fills its memory carries no end mark, which is why readers also stop at the room
    // they computed.
    if (count < room)
        frame[4 * count + 3] = -1;
}

// Number of tracks before the first identifier -1.
int32_t list_length(const MYFLT *frame, int32_t room)
{
    // Without an end mark the result is `room`.
    int32_t n = 0;
    while (n < room && id_of(frame + 4 * n) != -1)
        n++;
    return n;
}

// A statement must give the first value of its list.
int need_first(QUAREL *q, const MYFLT *arg, const char *name, const char *what)
{
    // The pointer is null when the statement left the argument out.
    return arg ? 0 : init_error(q, Str("%s: no %s given"), name, what);
}

// Control periods are often shorter than a hop; comparing counts makes an opcode work once on a
// frame and leave its output alone until the next.
inline bool new_frame(uint32_t lastSeen, const FsigStream *in) { return lastSeen < in->frameCount; }

inline MYFLT nyquist(QUAREL *q) { return q->sr * 0.5f; }

// Copies each track up to and including the first with identifier -1,
// letting `edit` change amplitude and frequency.
template <class Edit>
void map_tracks(const FsigStream *in, FsigStream *out, int32_t bins, Edit edit)
{
    const MYFLT *src = frame_of(in);
    MYFLT *dst = frame_of(out);
    // The smaller room governs, so neither frame is overrun when their sizes differ.
    int32_t room = std::min(room_of(in, bins), room_of(out, bins));
    for (int32_t i = 0; i < room; i++) {
        const MYFLT *t = src + 4 * i;
        MYFLT *o = dst + 4 * i;
        int32_t id = id_of(t);
        o[0] = t[0];
        o[1] = t[1];
        // Runs before the end test, so the slot that ends the list is edited too; its identifier
        // still marks it as the end.
        edit(o[0], o[1]);
        o[2] = t[2];
        o[3] = static_cast<MYFLT>(id);
        // The end mark has been copied by now, so no separate call to end_list is needed.
        if (id == -1)
            break;
    }
}

}  // namespace

// ---- trscale, trshift ----

int trscale_init(QUAREL *q, void *data)
{
    auto *p = static_cast<TrScale *>(data);
    if (int r = check_tracks(q, p->in, "Input not in TRACKS format\n", "trscale"))
        return r;
    // The same setup serves both scaling and shifting, so the error takes the name from the
    // statement when there is one.
    const char *name = p->h.statement ? p->h.statement->text.opcodeName : nullptr;
    if (int r = need_first(q, p->value, name ? name : "trscale", "factor or shift"))
        return r;
    p->bins = bins_of(p->in);
    setup_tracks(q, p->out, p->in);
    p->lastSeen = 0;
    return 0;
}

// The template flag picks multiplication or addition at compile time; the rest of the path is
// shared.
template <bool Scale>
int scale_or_shift(QUAREL *q, TrScale *p)
{
    if (!new_frame(p->lastSeen, p->in))
        return 0;
    // An omitted gain leaves amplitudes unchanged.
    const MYFLT v = *p->value, gain = p->gain ? *p->gain : 1.0f, n = nyquist(q);
    map_tracks(p->in, p->out, p->bins, [&](MYFLT &amp, MYFLT &freq) {
        amp *= gain;
        // Only the top is limited. At a rate of 44100, 15000 Hz scaled by 2 becomes 22050, while
        // 300 Hz shifted by -500 goes out as -200.
        freq = std::min(Scale ? freq * v : freq + v, n);
    });
    // Passing on the input's count lets later opcodes see the new frame, and stops this one from
    // repeating it.
    p->lastSeen = p->out->frameCount = p->in->frameCount;
    return 0;
}

int trscale(QUAREL *q, void *data) { return scale_or_shift<true>(q, static_cast<TrScale *>(data)); }
int trshift(QUAREL *q, void *data) { return scale_or_shift<false>(q, static_cast<TrScale *>(data)); }

// ---- trsplit ----

int trsplit_init(QUAREL *q, void *data)
{
    auto *p = static_cast<TrSplit *>(data);
    if (int r = check_tracks(q, p->in, "trsplit: input not in TRACKS format\n", "trsplit"))
        return r;
    if (int r = need_first(q, p->split, "trsplit", "split frequency"))
        return r;
    p->bins = bins_of(p->in);
    setup_tracks(q, p->low, p->in);
    setup_tracks(q, p->high, p->in);
    p->lastSeen = 0;
    return 0;
}

int trsplit(QUAREL *q, void *data)
{
    auto *p = static_cast<TrSplit *>(data);
    if (!new_frame(p->lastSeen, p->in))
        return 0;
    const MYFLT split = *p->split;
    const MYFLT gains[2] = {p->lowGain ? *p->lowGain : 1.0f, p->highGain ? *p->highGain : 1.0f};
    // Index 0 is the low side and 1 the high side in each of these arrays.
    MYFLT *outs[2] = {frame_of(p->low), frame_of(p->high)};
    const int32_t rooms[2] = {room_of(p->low, p->bins), room_of(p->high, p->bins)};
    int32_t counts[2] = {0, 0};
    const MYFLT *src = frame_of(p->in);
    const int32_t room = room_of(p->in, p->bins);
    for (int32_t i = 0; i < room; i++) {
        const MYFLT *t = src + 4 * i;
        int32_t id = id_of(t);
        if (id == -1)
            break;
        // A track exactly at the split frequency goes to the high side.
        int side = t[1] >= split ? 1 : 0;
        // A full side drops its track, but the scan goes on because the other side may still have
        // room.
        if (counts[side] >= rooms[side])
            continue;
        // Each side is packed from its own counter, so a track's slot in the output need not match
        // its slot in the input.
        MYFLT *o = outs[side] + 4 * counts[side]++;
        o[0] = t[0] * gains[side];
        o[1] = t[1];
        o[2] = t[2];
        o[3] = static_cast<MYFLT>(id);
    }
    // Needed even when a side received nothing, or its tracks from the previous frame would still
    // be read.
    end_list(outs[0], counts[0], rooms[0]);
    end_list(outs[1], counts[1], rooms[1]);
    p->lastSeen = p->low->frameCount = p->high->frameCount = p->in->frameCount;
    return 0;
}

// ---- trmix ----

int trmix_init(QUAREL *q, void *data)
{
    auto *p = static_cast<TrMix *>(data);
    if (int r = check_tracks(q, p->in1, "trmix: first input not in TRACKS format\n", "trmix"))
        return r;
    if (int r = check_tracks(q, p->in2, "trmix: second input not in TRACKS format\n", "trmix"))
        return r;
    // The first input alone sizes the output, and with it the longest possible mix.
    p->bins = bins_of(p->in1);
    setup_tracks(q, p->out, p->in1);
    p->lastSeen = 0;
    return 0;
}

int trmix(QUAREL *q, void *data)
{
    auto *p = static_cast<TrMix *>(data);
    // The first input sets the pace; the second contributes whatever its frame holds at that
    // moment.
    if (!new_frame(p->lastSeen, p->in1))
        return 0;
    MYFLT *dst = frame_of(p->out);
    const int32_t room = room_of(p->out, p->bins);
    int32_t count = 0;
    // The second list is read only as far as its own stream reaches.
    for (const FsigStream *in : {p->in1, p->in2}) {
        const MYFLT *src = frame_of(in);
        const int32_t len = list_length(src, room_of(in, bins_of(in)));
        // `count` carries over from the first list, so the second is appended to it. With room for
        // 513, lists of 500 and 40 tracks keep 13 of the second and lose the other 27.
        for (int32_t i = 0; i < len && count < room; i++, count++) {
            const MYFLT *t = src + 4 * i;
            MYFLT *o = dst + 4 * count;
            o[0] = t[0];
            o[1] = t[1];
            o[2] = t[2];
            o[3] = static_cast<MYFLT>(id_of(t));
        }
    }
    end_list(dst, count, room);
    p->lastSeen = p->out->frameCount = p->in1->frameCount;
    return 0;
}

// ---- trlowest, trhighest ----

int trpick_init(QUAREL *q, void *data)
{
    auto *p = static_cast<TrPick *>(data);
    const char *name = p->h.statement ? p->h.statement->text.opcodeName : nullptr;
    if (int r = check_tracks(q, p->in, "Input not in TRACKS format\n", name ? name : "trlowest"))
        return r;
    p->bins = bins_of(p->in);
    setup_tracks(q, p->out, p->in);
    p->lastSeen = 0;
    return 0;
}

template <bool Lowest>
int pick(QUAREL *q, TrPick *p)
{
    if (!new_frame(p->lastSeen, p->in))
        return 0;
    const MYFLT *src = frame_of(p->in);
    const int32_t room = room_of(p->in, p->bins);
    // The search starts from the far end of the range. If no track qualifies, the outputs stay at
    // amplitude 0 and this frequency: Nyquist for the lowest, 0 for the highest.
    MYFLT amp = 0, freq = Lowest ? nyquist(q) : 0, phase = 0;
    int32_t id = -1;
    for (int32_t i = 0; i < room; i++) {
        const MYFLT *t = src + 4 * i;
        int32_t tid = id_of(t);
        // The slot that ends the list holds no track, whatever else it holds.
        if (tid == -1)
            break;
        // Silent tracks cannot win, and among equal frequencies the first in the list stays. A
        // track must lie strictly inside the starting limit to be taken.
        if (t[0] > 0 && (Lowest ? t[1] < freq : t[1] > freq)) {
            amp = t[0];
            freq = t[1];
            phase = t[2];
            id = tid;
        }
    }
    amp *= *p->scale;
    MYFLT *o = frame_of(p->out);
    o[0] = amp;
    o[1] = freq;
    o[2] = phase;
    // If nothing was found this writes -1, which makes the output an empty list.
    o[3] = static_cast<MYFLT>(id);
    end_list(o, 1, room_of(p->out, p->bins));
    *p->freq = freq;
    *p->amp = amp;
    p->lastSeen = p->out->frameCount = p->in->frameCount;
    return 0;
}

int trlowest(QUAREL *q, void *data) { return pick<true>(q, static_cast<TrPick *>(data)); }
int trhighest(QUAREL *q, void *data) { return pick<false>(q, static_cast<TrPick *>(data)); }

// ---- trfilter ----

int trfilter_init(QUAREL *q, void *data)
{
    auto *p = static_cast<TrFilter *>(data);
    if (int r = check_tracks(q, p->in, "trfil: input not in TRACKS format\n", "trfilter"))
        return r;
    FunctionTable *ft = q->quarelFTnp2Find(q, p->ftable);
    // A length of at least 1 is needed for the interpolation, which reads a point and its
    // successor.
    if (!ft || ft->flen < 1)
        return init_error(q, "%s", Str("trfil: could not find function table\n"));
    p->table = ft;
    // The length is fixed at init, while the data pointer is fetched again for each frame.
    p->length = ft->flen;
    p->bins = bins_of(p->in);
    setup_tracks(q, p->out, p->in);
    p->lastSeen = 0;
    return 0;
}

int trfilter(QUAREL *q, void *data)
{
    auto *p = static_cast<TrFilter *>(data);
    if (!new_frame(p->lastSeen, p->in))
        return 0;
    MYFLT amount = *p->amount;
    // Limits the amount to 0 .. 1; written this way, a NaN also becomes 0.
    amount = amount > 0 ? std::min(amount, 1.0f) : 0.0f;
    const MYFLT n = nyquist(q), len = static_cast<MYFLT>(p->length);
    const MYFLT *v = p->table->data;
    const MYFLT *src = frame_of(p->in);
    MYFLT *dst = frame_of(p->out);
    const int32_t room = std::min(room_of(p->in, p->bins), room_of(p->out, p->bins));
    int32_t last = -1;
    for (int32_t i = 0; i < room; i++) {
        const MYFLT *t = src + 4 * i;
        MYFLT *o = dst + 4 * i;
        int32_t id = id_of(t);
        // The limit is applied before the sign is removed, so a large negative frequency can still
        // exceed Nyquist; the table position is therefore limited again below.
        MYFLT f = std::fabs(std::min(t[1], n));
        // Frequencies at or past the Nyquist frequency read the guard point.
        MYFLT x = len * f / n;
        x = x > 0 ? std::min(x, len) : 0.0f;
        // Holding k to length - 1 makes the guard point the last value read. With 1024 points and
        // a Nyquist of 22050, 441 Hz gives x = 20.48 and blends points 20 and 21; at x = 1024, k
        // is 1023 with a fraction of 1.
        int32_t k = std::min(static_cast<int32_t>(x), p->length - 1);
        MYFLT gain = v[k] + (x - k) * (v[k + 1] - v[k]);
        // Blends the filtered and the plain amplitude: a gain of 0.5 with an amount of 0.4
        // multiplies by 0.2 + 0.6 = 0.8.
        o[0] = t[0] * (gain * amount + 1 - amount);
        o[1] = f;
        o[2] = t[2];
        o[3] = static_cast<MYFLT>(id);
        last = i;
        if (id == -1)
            break;
    }
    // The last slot visited becomes the end mark even when the input had none, so a completely
    // full list gives up its final track here. With no room at all, nothing is written.
    if (last >= 0)
        dst[4 * last + 3] = -1;
    p->lastSeen = p->out->frameCount = p->in->frameCount;
    return 0;
}

// ---- trcross ----

int trcross_init(QUAREL *q, void *data)
{
    auto *p = static_cast<TrCross *>(data);
    if (int r = check_tracks(q, p->in1, "trmix: first input not in TRACKS format\n", "trcross"))
        return r;
    if (int r = check_tracks(q, p->in2, "trmix: second input not in TRACKS format\n", "trcross"))
        return r;
    if (int r = need_first(q, p->depth, "trcross", "depth"))
        return r;
    p->bins = bins_of(p->in1);
    setup_tracks(q, p->out, p->in1);
    p->lastSeen = 0;
    return 0;
}

int trcross(QUAREL *q, void *data)
{
    auto *p = static_cast<TrCross *>(data);
    if (!new_frame(p->lastSeen, p->in1))
        return 0;
    MYFLT depth = *p->depth;
    // Keeps the depth within 0 .. 1, so that 1 - depth below is never negative.
    depth = depth > 0 ? std::min(depth, 1.0f) : 0.0f;
    const int32_t mode = p->mode ? int_arg(*p->mode) : 0;
    const MYFLT ratio = *p->ratio;
    const MYFLT *a = frame_of(p->in1), *b = frame_of(p->in2);
    MYFLT *dst = frame_of(p->out);
    const int32_t room = std::min(room_of(p->in1, p->bins), room_of(p->out, p->bins));
    // Bounded by the output's room as well, so the main loop can write one slot for each track of
    // the first list.
    const int32_t lenA = list_length(a, room);
    // The second list is read only as far as its own stream reaches.
    const int32_t lenB = list_length(b, room_of(p->in2, bins_of(p->in2)));
    // Needed only in the relative mode (mode 0 or less), where the second list's amplitudes count
    // as fractions of its peak.
    MYFLT loudest = 0;
    if (mode <= 0)
        for (int32_t j = 0; j < lenB; j++)
            loudest = std::max(loudest, b[4 * j]);
    for (int32_t i = 0; i < lenA; i++) {
        const MYFLT *t = a + 4 * i;
        // The search band is set by ratio, not by a distance in Hz: 440 Hz with a ratio of 1.5
        // covers about 293 to 660 Hz. A ratio of 1 leaves the band empty.
        const MYFLT f = t[1], lo = f / ratio, hi = f * ratio;
        int32_t win = -1;
        for (int32_t j = 0; j < lenB; j++) {
            const MYFLT *c = b + 4 * j;
            // The loudest track in the band wins, and the earlier one on a tie.
            if (c[1] > lo && c[1] <= hi && (win < 0 || c[0] > b[4 * win]))
                win = j;
        }
        // A track without a partner keeps only this part, so at depth 1 it falls silent.
        MYFLT amp = t[0] * (1 - depth);
        if (win >= 0) {
            // Take amplitudes 0.4 and 0.2, a loudest of 0.8 and a depth of 0.5. A positive mode
            // mixes the amplitudes: 0.2 + 0.1 = 0.3. Otherwise the partner scales the track's own
            // amplitude: 0.2 + 0.4 * 0.25 * 0.5 = 0.25. A loudest of 0 uses the factor 1, which
            // avoids the division and leaves the amplitude as it was.
            MYFLT other = b[4 * win];
            if (mode > 0)
                amp += other * depth;
            else
                amp += t[0] * (loudest != 0 ? other / loudest : 1.0f) * depth;
        }
        MYFLT *o = dst + 4 * i;
        o[0] = amp;
        o[1] = f;
        o[2] = t[2];
        o[3] = static_cast<MYFLT>(id_of(t));
    }
    end_list(dst, lenA, room);
    p->lastSeen = p->out->frameCount = p->in1->frameCount;
    return 0;
}

// ---- binit ----

int binit_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Binit *>(data);
    if (int r = check_tracks(q, p->in, "binit: first input not in TRACKS format\n", "binit"))
        return r;
    int32_t N = int_arg(*p->size);
    // The size must be even because the bins are laid out from N / 2.
    if (N < 2 || (N & 1) || N > kMaxStreamSize)
        return init_error(q, Str("binit: invalid FFT size %d"), static_cast<int>(N));
    p->N = N;
    p->bins = bins_of(p->in);
    FsigStream *out = p->out;
    out->fftSize = N;
    out->overlap = p->in->overlap;
    out->windowSize = p->in->windowSize;
    out->windowType = p->in->windowType;
    // From here on the stream carries amplitude and frequency pairs, one a bin, in place of a
    // track list.
    out->format = 0;
    out->sliding = 0;
    out->frameCount = 1;
    // N / 2 + 1 bins of two floats each make N + 2.
    ensure_floats(q, &out->frame, static_cast<size_t>(N) + 2);
    ensure_floats(q, &p->winner, static_cast<size_t>(N / 2));
    p->lastSeen = 0;
    return 0;
}

int binit(QUAREL *q, void *data)
{
    auto *p = static_cast<Binit *>(data);
    if (!new_frame(p->lastSeen, p->in))
        return 0;
    // Bins 1 to lastBin can receive tracks. For N = 2, lastBin is 0 and the loops over bins and
    // tracks do nothing.
    const int32_t half = p->N / 2, lastBin = half - 1;
    const MYFLT n = nyquist(q), w = q->sr / static_cast<MYFLT>(p->N);
    auto *win = static_cast<int32_t *>(p->winner.auxp);
    // -1 marks a bin that no track has claimed; otherwise the entry is a track's index in the
    // input list.
    std::fill(win, win + half, -1);
    // The first bin reaches down to 0 and the last up to Nyquist, so frequencies near either end
    // still find a bin although bins 0 and N / 2 take none.
    auto lower = [&](int32_t k) { return k == 1 ? 0.0f : static_cast<MYFLT>(k) * w - w / 2; };
    auto upper = [&](int32_t k) { return k == lastBin ? n : static_cast<MYFLT>(k) * w + w / 2; };
    const MYFLT *src = frame_of(p->in);
    const int32_t len = list_length(src, room_of(p->in, p->bins));
    // Each track lands in the bin its frequency names, or a neighbour the
    // edges' rounding gives it to; the loudest track of a bin wins.
    for (int32_t i = 0; i < len && lastBin >= 1; i++) {
        const MYFLT *t = src + 4 * i;
        const MYFLT f = t[1];
        // Tracks at zero, below it or above Nyquist are left out; written as a negation, the test
        // also rejects NaN.
        if (!(f > 0 && f <= n))
            continue;
        // At a rate of 44100 with N = 1024 a bin is about 43.07 Hz wide, so 440 Hz gives 10.7 and
        // centre 10, whose edges are about 409 and 452 Hz. The minimum comes before the cast to
        // keep the value in range.
        int32_t centre = static_cast<int32_t>(std::min<double>(f / w + 0.5, lastBin));
        for (int32_t k = std::max(1, centre - 1); k <= std::min(lastBin, centre + 1); k++)
            if (f > lower(k) && f <= upper(k) && (win[k] < 0 || t[0] > src[4 * win[k]]))
                win[k] = i;
    }
    MYFLT *dst = frame_of(p->out);
    for (int32_t k = 1; k <= lastBin; k++) {
        // Amplitude and frequency both come from the winning track; amplitudes of tracks sharing a
        // bin are not added. Unclaimed bins are cleared so that nothing remains from the previous
        // frame.
        dst[2 * k] = win[k] >= 0 ? src[4 * win[k]] : 0.0f;
        dst[2 * k + 1] = win[k] >= 0 ? src[4 * win[k] + 1] : 0.0f;
    }
    dst[0] = 0;
    dst[2 * half] = 0;
    // Published after the bins are written, so the count goes up only once the frame is complete.
    p->lastSeen = p->out->frameCount = p->in->frameCount;
    return 0;
}

}  // namespace quarel::tracks
