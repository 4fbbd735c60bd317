// wgpluck: a plucked string as two travelling-wave rails closed by a loss
// filter and a tuning all-pass at one end and an inversion at the other,
// started from a triangular pluck.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

using quarel::init_error;

// A delay line whose next insert overwrites the oldest value.
struct WaveguideRail {
    int size;
    MYFLT *data;
    // The next insert goes here, so until then this slot still holds the oldest value.
    int pos;
};

// Leaves the buffer contents alone, so excite() has to fill all size entries before the first
// read.
void rail_init(QUAREL *q, WaveguideRail &r, MYFLT *data, int size)
{
    if (!data)
        q->quarelDie(q, Str("Error: %s, %s"), Str("Buffer memory not allocated!"),
                     "<circularBuffer::circularBuffer>");
    r.size = size;
    r.data = data;
    r.pos = 0;
}

inline void rail_insert(WaveguideRail &r, MYFLT v)
{
    r.data[r.pos] = v;
    if (++r.pos >= r.size)
        r.pos = 0;
}

// k = 0 is the oldest value, k >= 1 the value written k samples ago.
inline MYFLT rail_read(const WaveguideRail &r, int k)
{
    // One correction is enough while k stays within 0 to size; k == size lands on the same oldest
    // entry as k == 0.
    int i = r.pos - k;
    if (i < 0)
        i += r.size;
    return r.data[i];
}

struct Wgpluck {
    OpcodeInstanceHeader h;
    // The pointers follow the order of the type strings in pluck_rows: the output, then "iikiiia".
    MYFLT *out, *ifreq, *iamp, *kpick, *iplk, *idamp, *ifilt, *axcite;
    WaveguideRail upper, lower;
    MYFLT c, allpassState, w0, f0;
    MYFLT x1, x2, outer, middle;
    int pluckPos;
    AuxChunk upperData, lowerData;
};

// Sets the all-pass coefficient for a delay of d samples. At d = 1 it is 0, a plain one-sample
// delay; at d = 0 it would be -1, putting the pole on the unit circle.
void set_tuning(QUAREL *q, Wgpluck *p, MYFLT d)
{
    const MYFLT k = p->w0 * q->onedsr;
    p->c = -std::sin((k - k * d) / 2.0f) / std::sin((k + k * d) / 2.0f);
}

// Solves a symmetric three-tap filter, with gain middle + 2 * outer * cos(w), so that it passes H0
// at the fundamental and Hpi at half the sample rate. The frequency limit in wgpluckset() keeps g
// at about -0.5 or above, so g + 1 stays clear of 0.
void set_filters(QUAREL *q, Wgpluck *p, MYFLT a0, MYFLT api)
{
    const double r = p->f0 * q->onedsr;
    const double H0 = std::pow(10.0, -a0 * 0.05 * r);
    const double Hpi = std::pow(10.0, -api * 0.05 * r);
    const double g = std::cos(p->w0);
    double middle = (H0 + g * Hpi) / (g + 1.0);
    double outer = (middle - Hpi) * 0.5;
    // When a0 exceeds api the outer taps would turn negative; the filter then becomes a flat gain
    // of H0.
    if (outer < 0.0 || 2.0 * outer > middle) {
        outer = 0.0;
        middle = H0;
    }
    p->x1 = p->x2 = 0.0f;
    p->outer = static_cast<MYFLT>(outer);
    p->middle = static_cast<MYFLT>(middle);
}

void excite(QUAREL *q, Wgpluck *p)
{
    const int N = p->upper.size;
    // Positions beyond the string are held at its end.
    const double at = std::trunc(static_cast<double>(*p->iplk) * N);
    // The negated test also sends NaN to position 1.
    p->pluckPos = !(at >= 1.0) ? 1 : (at > N ? N : static_cast<int>(at));
    set_filters(q, p, *p->idamp, *p->ifilt);
    auto *s = static_cast<MYFLT *>(std::malloc(static_cast<size_t>(N) * sizeof(MYFLT)));
    if (!s)
        q->quarelDie(q, Str("Error: %s, %s"), Str("Could not allocate for initial shape"), "<pluckShape>");
    // Each rail carries half the height, because the pickup adds the two. With N = 50, a pluck at
    // 0.25 and amplitude 1000, pk is 12, s[6] is 250 and s[12] is 500.
    const MYFLT h = *p->iamp * 0.5f;
    const int pk = p->pluckPos;
    for (int i = 0; i < pk && i < N; i++)
        s[i] = static_cast<MYFLT>(i) * h / static_cast<MYFLT>(pk);
    const MYFLT D = static_cast<MYFLT>(N - pk);
    for (int i = 0; i < N - pk; i++)
        s[pk + i] = h - static_cast<MYFLT>(i) * h / D;
    // The rails run in opposite directions, so one is filled mirrored: at the start, reading k
    // back gives s[k - 1] on the upper rail and s[N - k] on the lower.
    for (int i = 0; i < N; i++) {
        p->lower.data[i] = s[i];
        p->upper.data[N - 1 - i] = s[i];
    }
    std::free(s);
}

int wgpluckset(QUAREL *q, void *data)
{
    auto *p = static_cast<Wgpluck *>(data);
    const MYFLT freq = *p->ifreq;
    // The rails must hold at least one sample each and stay of sane size.
    const double periods = static_cast<double>(q->sr) / freq - 1.0;
    if (!(freq > 0.0f) || !(periods >= 2.0) || periods > 268435456.0)
        return init_error(q, Str("wgpluck: frequency %g out of range"), static_cast<double>(freq));
    const int n = static_cast<int>(periods);
    const size_t bytes = static_cast<size_t>(n / 2) * sizeof(MYFLT);
    quarelAuxAlloc(q, bytes, &p->upperData);
    quarelAuxAlloc(q, bytes, &p->lowerData);

    p->allpassState = 0.0f;
    p->f0 = freq;
    p->w0 = freq * q->tpidsr;
    MYFLT L = q->sr / freq - 1.0f;
    MYFLT d = L - std::trunc(L);
    // Replacing a small fraction by 1.25 and shortening L by one keeps c away from -1. At 44100
    // Hz, 440 Hz gives L = 99.227 and d = 0.227, which become 98.227 and 1.25, for rails of 49.
    if (d < 0.25f) {
        d = 1.25f;
        L -= 1.0f;
    }
    // L is single precision and may round above the double used for the allocation, so the size is
    // capped at what was allocated.
    const int size = std::min(static_cast<int>(L * 0.5f), n / 2);
    // Still possible after L was shortened: a period of 3.1 samples leaves L = 1.1 and a size of
    // 0.
    if (size < 1)
        return init_error(q, Str("wgpluck: frequency %g out of range"), static_cast<double>(freq));
    rail_init(q, p->upper, static_cast<MYFLT *>(p->upperData.auxp), size);
    rail_init(q, p->lower, static_cast<MYFLT *>(p->lowerData.auxp), size);
    set_tuning(q, p, d);
    excite(q, p);
    return 0;
}

int wgpluck(QUAREL *q, void *data)
{
    auto *p = static_cast<Wgpluck *>(data);
    if (!p->upper.data || !p->lower.data || p->upper.size < 1)
        return quarel::perf_error(q, "%s", Str("wgpluck: not initialised"));
    const int N = p->upper.size;
    const double at = std::trunc(static_cast<double>(*p->kpick) * N);
    const int pick = !(at >= 1.0) ? 1 : (at > N ? N : static_cast<int>(at));
    const MYFLT outer = p->outer, middle = p->middle, c = p->c;
    MYFLT x1 = p->x1, x2 = p->x2, state = p->allpassState;
    const MYFLT *ex = p->axcite;
    MYFLT *out = p->out;
    for (int i = 0; i < q->ksmps; i++) {
        out[i] = rail_read(p->lower, N - pick) + rail_read(p->upper, pick);
        // Both rail ends are read before either insert, since an insert overwrites the oldest
        // value.
        const MYFLT u = rail_read(p->upper, N - 1);
        const MYFLT v = rail_read(p->lower, 0);
        const MYFLT lossed = outer * (v + x2) + middle * x1;
        x2 = x1;
        x1 = v;
        // The sign change here and the one on u below cancel over a full trip, so the loop
        // feedback stays positive.
        const MYFLT w = -lossed + c * state;
        const MYFLT r = state - c * w;
        state = w;
        rail_insert(p->upper, r + ex[i]);
        rail_insert(p->lower, -u);
    }
    p->x1 = x1;
    p->x2 = x2;
    p->allpassState = state;
    return 0;
}

using namespace quarel::row_flags;

const OpcodeEntry pluck_rows[] = {
    quarel::opcode_row("wgpluck", sizeof(Wgpluck), kInitAudio, "a", "iikiiia", wgpluckset, nullptr, wgpluck),
};

}  // namespace

extern "C" int pluck_init_(QUAREL *q)
{
    return quarel::append_rows(q, pluck_rows);
}
