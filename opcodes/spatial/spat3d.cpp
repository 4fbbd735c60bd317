// A mono source and its wall reflections in a room: spat3d moves it every
// period through oversampled, fractionally written delay lines; spat3di
// keeps it fixed with whole-sample delays; spat3dt writes the impulse
// response of a fixed source into a table.
#include "opcodes/spatial/spat3d_room.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"
#include "engine/core/modules.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {

namespace sp = quarel::spat3d;

// Models a source and its reflections as a tree of nodes. A node filters its parent's output into
// its own buffer, adds the result at its own delays and gains, and passes the buffer on to its
// children. The audio opcodes add into ring buffers that all nodes share, then read them out from
// `writePos`; the table opcode adds straight into the table at init. Init runs setup, then
// build_tree, then alloc_lines where rings are used. A negative maxDepth ends init after setup:
// the audio opcodes then give silence and the table opcode writes nothing further.
struct Spat3d {
    OpcodeInstanceHeader h;
    MYFLT *out[4];
    MYFLT *in, *kx, *ky, *kz, *iunit, *iroom, *imode, *imaxdel, *iover, *iskip;
    sp::State s;
};

struct Spat3di {
    OpcodeInstanceHeader h;
    MYFLT *out[4];
    MYFLT *in, *ix, *iy, *iz, *iunit, *iroom, *imode, *iskip;
    sp::State s;
};

struct Spat3dt {
    OpcodeInstanceHeader h;
    MYFLT *itable, *ix, *iy, *iz, *iunit, *iroom, *imode, *ilength, *iadd;
    sp::State s;
};

void clear_outputs(MYFLT *const out[4], int n)
{
    for (int c = 0; c < 4; c++)
        std::memset(out[c], 0, sizeof(MYFLT) * static_cast<size_t>(n));
}

// spat3d

struct Moving {
    QUAREL *q;
    sp::State &s;
    int n, v, L;
    double longest;  // oversampled samples the lines hold

    // Writes one node's block into the rings of `chans` at a delay gliding
    // from `delay` to `target`: a four-point Lagrange write, scaled by the
    // rate at which the write point moves.
    void write(const float *y, double &delay, double target, const float *gain, float *now,
               const int *chans, int count)
    {
        // Change of delay per input sample. Starting half a step back, and stepping before use,
        // puts each sample at the middle of its interval: from 100 to 164 over 64 samples, the
        // first delay is 100.5 and the last 163.5.
        const double step = (target - delay) / n;
        double run = delay - step * 0.5;
        // The write point advances by v + step cells per input sample. With v = 4 and step = 1 the
        // samples land 5 cells apart instead of 4, so each is scaled by 1.25 to keep the level.
        const float K = static_cast<float>((step + v) / v);
        float g[4], dg[4];
        for (int i = 0; i < count; i++) {
            // Gains ramp from where the last period ended. They step before use, so the last
            // sample of the block reaches the target.
            g[i] = now[chans[i]];
            dg[i] = (gain[chans[i]] - g[i]) / static_cast<float>(n);
        }
        int base = s.writePos;
        for (int i = 0; i < n; i++, base += v) {
            run += step;
            const int k = static_cast<int>(run);
            const float f = static_cast<float>(run - k);
            const float a = y[i] * K;
            // Weights for the cells at -1, 0, 1 and 2 around the write point; they add up to `a`.
            // For f = 0 all of it goes to cell 0; for f = 0.5 they are -1/16, 9/16, 9/16 and -1/16
            // of `a`.
            const float q6 = (f * f - 1.0f) / 6.0f, h = (f + 1.0f) * 0.5f;
            const float wm1 = f * a * (h - 1.0f - q6), w0 = a + f * a * (3.0f * q6 - f),
                        w1 = f * a * (h - 3.0f * q6), w2 = f * a * q6;
            // p ranges from -1 to L - 1, so the four cells written span -1 to L + 2. The cells
            // outside the ring are guards, which spat3d_audio folds back; this spares a wrap test
            // per cell.
            int p = base + k - 1;
            while (p >= L)
                p -= L;
            for (int c = 0; c < count; c++) {
                g[c] += dg[c];
                float *r = s.line[chans[c]] + p;
                r[0] += g[c] * wm1;
                r[1] += g[c] * w0;
                r[2] += g[c] * w1;
                r[3] += g[c] * w2;
            }
        }
        delay = target;
        for (int i = 0; i < count; i++)
            now[chans[i]] = g[i];
    }

    double limited(float seconds)
    {
        // Seconds to oversampled samples: 0.01 s at 48000 Hz with v = 4 is 1920. The cap keeps a
        // write from running round the ring into cells still to be read.
        double d = static_cast<double>(seconds) * q->sr * v;
        if (d > longest) {
            if (!s.warnedFar) {
                s.warnedFar = true;
                quarelWarning(q, Str("spat3d: a source is farther than the %g seconds the delay "
                                     "lines hold; its delay is limited to that"),
                              static_cast<double>(s.maxDelay));
            }
            d = longest;
        }
        return d;
    }

    void node(const float *in, sp::Node &nd, float x, float y, float z)
    {
        // x, y and z are this call's own copies. Mirroring them here hands the children the
        // image's position, so reflections of reflections build up down the tree: with wall = 10,
        // x = 3 becomes 7, and a child on the same axis mirrors the 7.
        float *c[3] = {&x, &y, &z};
        if (nd.axis >= 0)
            *c[nd.axis] = nd.wall - *c[nd.axis];
        sp::Image im;
        double t1 = nd.delay1, t2 = nd.delay2;
        // A position that is not finite silences the image and holds its delay.
        if (sp::image_at(s.mode, s.unit, x, y, z, im)) {
            t1 = limited(im.delay1);
            t2 = limited(im.delay2);
        }
        // There is no earlier position to glide from, so gains and delays start at their targets.
        if (nd.firstPeriod) {
            nd.firstPeriod = 0;
            std::memcpy(nd.gain, im.gain, sizeof nd.gain);
            nd.delay1 = t1;
            nd.delay2 = t2;
        }
        // Children read this buffer as their input, so the wall filters act in series along a
        // branch.
        float *buf = nd.buffer;
        for (int i = 0; i < n; i++)
            buf[i] = nd.eq.step(in[i]);
        static const int all[4] = {0, 1, 2, 3}, pair2[2] = {2, 3};
        // Channels per mode from 0 to 3. They must agree with the count from channels_in_use and
        // with `order` in spat3d_audio, or a ring would be written that is not read.
        static const int used[4][4] = {{0}, {0, 2}, {0, 1, 2}, {0, 1, 2, 3}};
        // Mode 4 has two delays: the first feeds channels 0 and 1, the second channels 2 and 3.
        if (s.mode == 4) {
            write(buf, nd.delay1, t1, im.gain, nd.gain, all, 2);
            write(buf, nd.delay2, t2, im.gain, nd.gain, pair2, 2);
        } else {
            write(buf, nd.delay1, t1, im.gain, nd.gain, used[s.mode], sp::channels_in_use(s.mode));
            nd.delay2 = nd.delay1;
        }
        for (sp::Node *child : nd.child)
            if (child)
                node(buf, *child, x, y, z);
    }
};

int spat3d_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Spat3d *>(data);
    // Keeps the rings, filters and delays of the previous note, so the sound carries on.
    if (*p->iskip != 0.0f)
        return 0;
    sp::State &s = p->s;
    s.kind = sp::kMoving;
    const sp::Args a{p->imode, p->iunit, p->iroom, p->imaxdel, p->iover, nullptr, nullptr};
    if (int e = sp::setup(q, s, a, "spat3d"))
        return e;
    if (s.maxDepth < 0)
        return 0;
    // The position is known only at performance time; the zeros are placeholders, and the first
    // period sets the real delays and gains.
    if (int bad = sp::build_tree(q, s, 0.0f, 0.0f, 0.0f))
        return sp::tree_error(q, s, bad, "spat3d", 0.0f, 0.0f, 0.0f);
    if (int e = sp::alloc_lines(q, s, "spat3d")) {
        // A null root makes the audio routine refuse to run on missing lines.
        s.root = nullptr;
        return e;
    }
    sp::sinc_table(q, s);
    return 0;
}

int spat3d_audio(QUAREL *q, void *data)
{
    auto *p = static_cast<Spat3d *>(data);
    sp::State &s = p->s;
    const int n = q->ksmps;
    if (s.maxDepth < 0) {
        clear_outputs(p->out, n);
        return 0;
    }
    // The node buffers are laid out for the block size seen at init, so another ksmps is refused
    // too.
    if (!s.root || !s.bufferMem.auxp || !s.line[0] || !s.weights || s.block != n) {
        clear_outputs(p->out, n);
        return quarel::perf_error(q, "%s", Str("spat3d: not initialised"));
    }
    const int v = s.oversample, L = s.lineLength, rings = sp::channels_in_use(s.mode);
    // The first `rings` entries are the channels in use: two rings means 0 and 2, three adds 1.
    static const int order[4] = {0, 2, 1, 3};
    for (int r = 0; r < rings; r++) {
        float *l = s.line[order[r]];
        // Guard cells start each period empty; leftovers would be folded in a second time.
        l[-1] = l[L] = l[L + 1] = l[L + 2] = 0.0f;
    }
    Moving m{q, s, n, v, L, static_cast<double>(s.maxDelay) * q->sr * v};
    m.node(p->in, *s.root, *p->kx, *p->ky, *p->kz);
    for (int r = 0; r < rings; r++) {
        float *l = s.line[order[r]];
        // Adds the guards to the cells they stand for, -1 to L - 1 and L to 0, and so on. Must be
        // done before the read below, which wraps its index and never looks at the guards.
        l[L - 1] += l[-1];
        l[0] += l[L];
        l[1] += l[L + 1];
        l[2] += l[L + 2];
    }
    // The input is read; the outputs may share its variable.
    clear_outputs(p->out, n);
    const int taps = s.taps, back = 16 * v;
    const int *off = s.offsets;
    const float *w = s.weights;
    int wp = s.writePos;
    for (int i = 0; i < n; i++) {
        // One output sample is a weighted sum of `taps` ring cells around wp, and wp then moves on
        // v cells, which brings the signal back to the engine's rate. Channels without a ring keep
        // the zeros written above.
        for (int r = 0; r < rings; r++) {
            const int c = order[r];
            const float *l = s.line[c];
            float acc = 0.0f;
            for (int t = 0; t < taps; t++) {
                int at = wp + off[t];
                // A single correction is enough as long as no offset reaches further than L.
                at += at < 0 ? L : (at >= L ? -L : 0);
                acc += w[t] * l[at];
            }
            p->out[c][i] = acc;
        }
        // Cells that have left the read window are free for new writes.
        int gone = wp - back;
        // With v = 4, wp = 20 and L = 1000, the cell is 20 - 64 + 1000 = 956, and 956 to 959 are
        // cleared. The clear itself does not wrap, so `gone` must not exceed L - v; that holds
        // when L and wp are multiples of v.
        if (gone < 0)
            gone += L;
        for (int r = 0; r < rings; r++)
            std::memset(s.line[order[r]] + gone, 0, sizeof(float) * static_cast<size_t>(v));
        wp += v;
        if (wp >= L)
            wp -= L;
    }
    s.writePos = wp;
    return 0;
}

// spat3di

void fixed_node(sp::State &s, const float *in, sp::Node &nd, int n)
{
    // Sample i of the block goes to writePos + delay + i. The ring must hold the longest delay
    // plus one block, or late samples would land on cells read in this same period.
    const int L = s.lineLength;
    auto start = [&](double delay) {
        // The fraction of the delay is dropped: the source stands still, so there is no glide to
        // smooth.
        int64_t at = s.writePos + static_cast<int64_t>(delay);
        while (at >= L)
            at -= L;
        return static_cast<int>(at);
    };
    int p1 = start(nd.delay1), p2 = start(s.mode == 4 ? nd.delay2 : nd.delay1);
    float *buf = nd.buffer;
    float *l0 = s.line[0], *l1 = s.line[1], *l2 = s.line[2], *l3 = s.line[3];
    const float g0 = nd.gain[0], g1 = nd.gain[1], g2 = nd.gain[2], g3 = nd.gain[3];
    for (int i = 0; i < n; i++) {
        const float y = nd.eq.step(in[i]);
        buf[i] = y;
        // The cases fall through so that each mode adds to its own channels alone: 3 writes all
        // four, 2 writes 0, 1 and 2, 1 writes 0 and 2. A ring outside the mode may be null and
        // must not be touched.
        switch (s.mode) {
        case 4:
            l0[p1] += y * g0;
            l1[p1] += y * g1;
            l2[p2] += y * g2;
            l3[p2] += y * g3;
            break;
        case 3:
            l3[p1] += y * g3;
            [[fallthrough]];
        case 2:
            l1[p1] += y * g1;
            [[fallthrough]];
        case 1:
            l2[p1] += y * g2;
            [[fallthrough]];
        default:
            l0[p1] += y * g0;
        }
        if (++p1 == L)
            p1 = 0;
        if (++p2 == L)
            p2 = 0;
    }
    for (sp::Node *child : nd.child)
        if (child)
            fixed_node(s, buf, *child, n);
}

int spat3di_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Spat3di *>(data);
    if (*p->iskip != 0.0f)
        return 0;
    sp::State &s = p->s;
    s.kind = sp::kFixed;
    const sp::Args a{p->imode, p->iunit, p->iroom, nullptr, nullptr, nullptr, nullptr};
    if (int e = sp::setup(q, s, a, "spat3di"))
        return e;
    if (s.maxDepth < 0)
        return 0;
    // This opcode has no argument for a longest delay, so the value starts from 0 before the tree
    // is built.
    s.maxDelay = 0.0f;
    if (int bad = sp::build_tree(q, s, *p->ix, *p->iy, *p->iz))
        return sp::tree_error(q, s, bad, "spat3di", *p->ix, *p->iy, *p->iz);
    if (int e = sp::alloc_lines(q, s, "spat3di")) {
        s.root = nullptr;
        return e;
    }
    return 0;
}

int spat3di_audio(QUAREL *q, void *data)
{
    auto *p = static_cast<Spat3di *>(data);
    sp::State &s = p->s;
    const int n = q->ksmps;
    if (s.maxDepth < 0) {
        clear_outputs(p->out, n);
        return 0;
    }
    if (!s.root || !s.bufferMem.auxp || !s.line[0] || s.block != n) {
        clear_outputs(p->out, n);
        return quarel::perf_error(q, "%s", Str("spat3di: not initialised"));
    }
    // Nodes write before the rings are read, so a delay of 0 is heard in the same period. The
    // input is also used up before the outputs, which may share its variable, are cleared.
    fixed_node(s, p->in, *s.root, n);
    clear_outputs(p->out, n);
    const int L = s.lineLength;
    for (int c = 0; c < 4; c++) {
        float *l = s.line[c];
        if (!l)
            continue;
        int wp = s.writePos;
        MYFLT *o = p->out[c];
        for (int i = 0; i < n; i++) {
            o[i] = l[wp];
            // Emptied once read, since the nodes add to the cell when the ring comes round again.
            l[wp] = 0.0f;
            if (++wp == L)
                wp = 0;
        }
    }
    // Moved on once, after all channels have read from the same start.
    s.writePos = static_cast<int>((s.writePos + static_cast<int64_t>(n)) % L);
    return 0;
}

// spat3dt

void response_node(sp::State &s, const float *in, sp::Node &nd)
{
    const int n = s.block;
    const int64_t frames = s.outLength / 4;
    float *buf = nd.buffer;
    // Frames the two delays reach into the table; beyond it nothing is written.
    const int64_t t1 = nd.delay1 < static_cast<double>(frames) ? static_cast<int64_t>(nd.delay1) : frames;
    const double d2 = s.mode == 4 ? nd.delay2 : nd.delay1;
    // Compared as double before the cast, so a delay too large for an integer ends up at `frames`
    // and writes nothing.
    const int64_t t2 = d2 < static_cast<double>(frames) ? static_cast<int64_t>(d2) : frames;
    const double nn = static_cast<double>(n) * n;
    // Second differences give fade = 1 - (i / n) squared without a multiplication: for n = 4 it
    // runs 1, 15/16, 12/16, 7/16. It shapes the table values only; the children get the unfaded
    // buffer.
    double fade = 1.0, slope = -1.0 / nn;
    const double curve = -2.0 / nn;
    MYFLT *out = s.outTable;
    for (int i = 0; i < n; i++) {
        const float y = nd.eq.step(in[i]);
        buf[i] = y;
        const float r = static_cast<float>(y * fade);
        fade += slope;
        slope += curve;
        if (t1 + i < frames) {
            // Frames hold four interleaved channels. Values are added, because the responses of
            // the nodes overlap.
            MYFLT *f = out + 4 * (t1 + i);
            f[0] += r * nd.gain[0];
            f[1] += r * nd.gain[1];
            if (s.mode != 4) {
                f[2] += r * nd.gain[2];
                f[3] += r * nd.gain[3];
            }
        }
        if (s.mode == 4 && t2 + i < frames) {
            MYFLT *f = out + 4 * (t2 + i);
            f[2] += r * nd.gain[2];
            f[3] += r * nd.gain[3];
        }
    }
    for (sp::Node *child : nd.child)
        if (child)
            response_node(s, buf, *child);
}

int spat3dt_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Spat3dt *>(data);
    sp::State &s = p->s;
    s.kind = sp::kResponse;
    const sp::Args a{p->imode, p->iunit, p->iroom, nullptr, nullptr, p->itable, p->ilength};
    if (int e = sp::setup(q, s, a, "spat3dt"))
        return e;
    if (s.maxDepth < 0)
        return 0;
    s.maxDelay = 0.0f;
    if (int bad = sp::build_tree(q, s, *p->ix, *p->iy, *p->iz))
        return sp::tree_error(q, s, bad, "spat3dt", *p->ix, *p->iy, *p->iz);
    // Cuts the length to whole frames of four: 1023 values become 1020.
    s.outLength -= s.outLength % 4;
    if (!s.outTable || s.outLength < 4) {
        quarelWarning(q, Str("spat3dt: table %g cannot hold a response (at least 4 values "
                             "needed); nothing written"),
                      static_cast<double>(*p->itable));
        return -1;
    }
    std::unique_ptr<float[]> impulse(new (std::nothrow) float[static_cast<size_t>(s.block)]);
    if (!impulse)
        return quarel::init_error(q, Str("spat3dt: not enough memory for a response of %d samples"),
                                  s.block);
    // Not 0 after the first sample: keeps the wall filters out of denormals.
    impulse[0] = 1.0f;
    for (int i = 1; i < s.block; i++)
        impulse[static_cast<size_t>(i)] = 1e-24f;
    // Done after the last check that can fail, so an error above does not cost the table its
    // contents. With iadd set, the response is added to what is there.
    if (*p->iadd == 0.0f)
        std::memset(s.outTable, 0, sizeof(MYFLT) * static_cast<size_t>(s.outLength));
    response_node(s, impulse.get(), *s.root);
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitAudio;
using quarel::kInitOnly;

// The type strings must list outputs and inputs in the order of the pointers in each struct, since
// the engine fills those by position.
const OpcodeEntry spat3d_rows[] = {
    row("spat3d", sizeof(Spat3d), kInitAudio, "aaaa", "akkkiiiiio", spat3d_init, nullptr, spat3d_audio),
    row("spat3di", sizeof(Spat3di), kInitAudio, "aaaa", "aiiiiiio", spat3di_init, nullptr, spat3di_audio),
    row("spat3dt", sizeof(Spat3dt), kInitOnly, "", "iiiiiiiio", spat3dt_init, nullptr, nullptr),
};

}  // namespace

int spat3d_init_(QUAREL *q)
{
    return quarel::append_rows(q, spat3d_rows);
}
