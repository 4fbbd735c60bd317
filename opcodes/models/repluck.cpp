// repluck and wgpluck2: a plucked string of two rails a whole number of
// periods long (at least 512 samples), stepped several times per output
// sample through a one-pole reflection; streson: a string resonator tuned
// by a delay line, a one-zero low-pass and a fractional all-pass.
#include "opcodes/common/state_guard.h"
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

using quarel::init_error;

// One direction of travel, addressed by offset from pos. In repluck() the upper rail steps pos
// back and writes at offset 0, while the lower writes at pos and steps forward, so the stored
// values drift in opposite directions without being moved.
struct PluckRail {
    MYFLT *data;
    int size;
    int pos;
};

// The % of a negative number is negative or zero in C++, hence the correction.
inline int wrap(int i, int size)
{
    i %= size;
    return i < 0 ? i + size : i;
}

inline MYFLT &rail_at(PluckRail &r, int k)
{
    return r.data[wrap(r.pos + k, r.size)];
}

struct Repluck {
    OpcodeInstanceHeader h;
    // wgpluck2 has no ain argument; wgpluck2set() sets the pointer to null, and both setup() and
    // repluck() test it.
    MYFLT *out, *iplk, *xam, *icps, *pickup, *reflect, *ain;
    PluckRail upper, lower;
    AuxChunk upperData, lowerData;
    MYFLT state;
    int steps;
    int length;
};

// Shared by both opcodes. It stretches the string to several periods and records how many, so that
// repluck() can take that many steps per output sample and keep the pitch while gaining spatial
// resolution.
int setup(QUAREL *q, Repluck *p, const char *name)
{
    const MYFLT freq = *p->icps;
    const double period = static_cast<double>(q->sr) / freq;
    // A period under one sample would never fill the rails; a vast one
    // would not fit in memory.
    if (!(freq > 0.0f) || !(freq < q->sr) || period > 16777216.0)
        return init_error(q, Str("%s: frequency %g out of range"), name, static_cast<double>(freq));
    // The frequency test above makes P at least 1, so the loop ends. At 44100 Hz and 441 Hz, P is
    // 100, m grows to 600 in 6 steps and each rail gets N = 300 cells.
    const int P = static_cast<int>(period);
    int m = P, steps = 1;
    while (m < 512) {
        m += P;
        steps++;
    }
    const int N = m / 2;
    double a = *p->iplk;
    // An unusable pluck point, NaN included, means a silent string if an excitation input can
    // drive it, otherwise a pluck in the middle.
    if (!(a > 0.0 && a < 1.0))
        a = p->ain ? 0.0 : 0.5;
    int k = static_cast<int>(N * a);
    for (PluckRail *r : {&p->upper, &p->lower}) {
        AuxChunk &chunk = r == &p->upper ? p->upperData : p->lowerData;
        quarelAuxAlloc(q, static_cast<size_t>(N) * sizeof(MYFLT), &chunk);
        r->data = static_cast<MYFLT *>(chunk.auxp);
        r->size = N;
        r->pos = 0;
    }
    if (a == 0.0) {
        std::memset(p->upper.data, 0, static_cast<size_t>(N) * sizeof(MYFLT));
        std::memset(p->lower.data, 0, static_cast<size_t>(N) * sizeof(MYFLT));
    } else {
        // With k at 0 the peak would sit on cell 0; raising it to 1 lets that end start at 0.
        if (k < 1)
            k = 1;
        for (int i = 0; i < N; i++) {
            // Rises from 0 to 1 at cell k and falls to 0 at cell N - 1. The inner test avoids
            // dividing by 0 when k is N - 1. Each rail takes half, as the pickup sums them.
            const MYFLT s = i < k ? static_cast<MYFLT>(i) / static_cast<MYFLT>(k)
                                  : (N - k - 1 > 0 ? static_cast<MYFLT>(N - 1 - i) / static_cast<MYFLT>(N - k - 1)
                                                   : 0.0f);
            p->upper.data[i] = p->lower.data[i] = s * 0.5f;
        }
    }
    p->state = 0.0f;
    p->steps = steps;
    p->length = N;
    return 0;
}

int repluckset(QUAREL *q, void *data)
{
    return setup(q, static_cast<Repluck *>(data), "repluck");
}

int wgpluck2set(QUAREL *q, void *data)
{
    auto *p = static_cast<Repluck *>(data);
    // Must come before setup(), which chooses the default pluck point by this pointer.
    p->ain = nullptr;
    return setup(q, p, "wgpluck2");
}

// Per output sample it reads the pickup, adds any excitation, then advances the string by steps
// cells. Serves both opcodes.
int repluck(QUAREL *q, void *data)
{
    auto *p = static_cast<Repluck *>(data);
    const int N = p->length;
    if (!p->upper.data || !p->lower.data || N < 1 || p->steps < 1)
        return quarel::perf_error(q, "%s", Str("repluck: not initialised"));
    MYFLT r = *p->reflect;
    if (!(r > 0.0f && r < 1.0f)) {
        q->quarelWarning(q, Str("Reflection invalid (%f)\n"), static_cast<double>(r));
        r = 0.5f;
    }
    // Divides the 1 - r weight of new input among the steps of one output sample: r = 0.7 with 6
    // steps gives g = 0.95.
    const MYFLT g = 1.0f - (1.0f - r) / static_cast<MYFLT>(p->steps);
    // The pickup is held in 256ths of a cell. With N = 300, a pickup of 0.251 gives e = 19276,
    // that is cell 75 and a fraction of 76/256. The range is tested before the conversion to int.
    const double at = std::trunc(static_cast<double>(*p->pickup) * 256.0 * N);
    int e;
    if (!(at >= 0.0 && at < (N + 1) * 256.0)) {
        q->quarelWarning(q, Str("Pickup out of range (%f)\n"), static_cast<double>(*p->pickup));
        e = N * 128;
    } else {
        e = static_cast<int>(at);
    }
    const int f = e >> 8;
    const MYFLT frac = static_cast<MYFLT>(e & 0xFF);
    const MYFLT amp = *p->xam;
    // Without amplitude the excitation would be divided by 0.
    const MYFLT *ain = amp != 0.0f ? p->ain : nullptr;
    // The output is multiplied by amp, so dividing here cancels it for the excitation; the 0.5
    // shares it between the rails.
    const MYFLT excScale = ain ? 0.5f / amp : 0.0f;
    MYFLT state = p->state;
    PluckRail &up = p->upper, &lo = p->lower;
    MYFLT *out = p->out;
    for (int i = 0; i < q->ksmps; i++) {
        const MYFLT A = rail_at(lo, f) + rail_at(up, f);
        const MYFLT B = rail_at(lo, f + 1) + rail_at(up, f + 1);
        const MYFLT y = A + frac * (B - A) / 256.0f;
        if (ain) {
            const MYFLT x = ain[i] * excScale;
            rail_at(lo, 1) += x;
            rail_at(up, 1) += x;
        }
        out[i] = y * amp;
        for (int s = 0; s < p->steps; s++) {
            // Both ends are read before either pos moves, because the offsets are relative to pos.
            const MYFLT u = rail_at(lo, 1);
            const MYFLT w = rail_at(up, up.size - 2);
            // One-pole low-pass with unit gain at DC; a larger g smooths more.
            state = (1.0f - g) * u + state * g;
            up.pos = up.pos == 0 ? up.size - 1 : up.pos - 1;
            up.data[up.pos] = -state;
            lo.data[lo.pos] = -w;
            if (++lo.pos >= lo.size)
                lo.pos = 0;
        }
    }
    p->state = state;
    return 0;
}

struct Streson {
    OpcodeInstanceHeader h;
    MYFLT *out, *in, *kfreq, *kgain;
    // lastIn holds the low-pass's previous input, which is the opcode's input plus the delayed
    // feedback.
    double lastIn, allpass;
    MYFLT *line;
    AuxChunk lineData;
    int write;
    int size;
};

int stresonset(QUAREL *q, void *data)
{
    auto *p = static_cast<Streson *>(data);
    // Room for one period at 20 Hz, the lowest frequency streson() tunes to: 2205 samples at 44100
    // Hz.
    p->size = static_cast<int>(q->sr / 20.0f);
    if (p->size < 2)
        p->size = 2;
    quarelAuxAlloc(q, static_cast<size_t>(p->size) * sizeof(MYFLT), &p->lineData);
    p->line = static_cast<MYFLT *>(p->lineData.auxp);
    std::memset(p->line, 0, static_cast<size_t>(p->size) * sizeof(MYFLT));
    p->lastIn = p->allpass = 0.0;
    p->write = 0;
    return 0;
}

int streson(QUAREL *q, void *data)
{
    auto *p = static_cast<Streson *>(data);
    const int size = p->size;
    if (!p->line || size < 1)
        return quarel::perf_error(q, "%s", Str("streson: not initialised"));
    // A NaN or infinite sample reaches both states as it enters the loop;
    // the line is cleared with them, or it would circulate for good.
    if (quarel::clear_unsound(p->lastIn, p->allpass))
        std::memset(p->line, 0, static_cast<size_t>(size) * sizeof(MYFLT));
    double F = *p->kfreq;
    if (!(F >= 20.0))  // also bounds the delay within the line
        F = 20.0;
    // Above twice the rate the fraction would go negative and the all-pass
    // coefficient past 1, where the all-pass grows without bound; it is
    // tuned as at twice the rate, with the coefficient at 1.
    const double top = 2.0 * static_cast<double>(q->sr);
    if (F > top)
        F = top;
    // The loop period c is split into d whole samples, half a sample for the low-pass and phi for
    // the all-pass. At 44100 Hz and 440 Hz, c = 100.227, d = 99, phi = 0.727 and a = 0.158.
    const double c = q->sr / F;
    const int d = static_cast<int>(std::fmin(c - 0.5, size - 1.0));
    const double phi = c - (d + 0.5);
    const double a = (1.0 - phi) / (1.0 + phi);
    const double gain = *p->kgain;
    double last = p->lastIn, ap = p->allpass;
    int w = p->write;
    MYFLT *line = p->line, *out = p->out;
    const MYFLT *in = p->in;
    for (int i = 0; i < q->ksmps; i++) {
        // As d lies within 0 to size - 1, h stays below 2 * size and one subtraction wraps it.
        int h = size + w - d;
        if (h >= size)
            h -= size;
        const double l = in[i] + static_cast<double>(line[h]);
        const double m = (last + l) * 0.5;
        const double y = ap + m * a;
        out[i] = static_cast<MYFLT>(y);
        // The gain applies once per trip round the loop and is not part of the sample just output;
        // a magnitude below 1 makes the ringing die away.
        line[w] = static_cast<MYFLT>(gain * y);
        last = l;
        ap = m - a * y;
        if (++w >= size)
            w = 0;
    }
    p->write = w;
    p->lastIn = last;
    p->allpass = ap;
    return 0;
}

using namespace quarel::row_flags;
constexpr auto &row = quarel::opcode_row;

// Both plucked strings share the Repluck record and the repluck() routine; only their init
// routines and input lists differ.
const OpcodeEntry repluck_rows[] = {
    row("repluck", sizeof(Repluck), kInitAudio, "a", "ikikka", repluckset, nullptr, repluck),
    row("wgpluck2", sizeof(Repluck), kInitAudio, "a", "ikikk", wgpluck2set, nullptr, repluck),
    row("streson", sizeof(Streson), kInitAudio, "a", "akk", stresonset, nullptr, streson),
};

}  // namespace

extern "C" int repluck_init_(QUAREL *q)
{
    return quarel::append_rows(q, repluck_rows);
}
