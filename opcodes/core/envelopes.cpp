// Segment envelopes: straight lines, exponential curves and raised-cosine
// segments from the start of the note, given by durations or by absolute
// breakpoint times.
#include "opcodes/common/simd.h"
#include "opcodes/core/families.h"
#include "opcodes/core/core_ops.h"
#include "opcodes/core/envelopes.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>
#include <numbers>

using quarel::init_error;
using quarel::kEnvelopeArgs;
using quarel::perf_error;

namespace {

// Periods (or samples) of a duration, bounded so that absurd durations
// cannot overflow.
int32_t count_of(double x) { return quarel::trunc_to_int(x); }

// Number of (duration, value) pairs after the start value; a trailing
// duration without its value does not count.
int segment_count(void *data)
{
    int n = quarelGetInputArgCnt(data);
    if (n > kEnvelopeArgs)
        n = kEnvelopeArgs;
    return n < 3 ? 0 : (n - 1) / 2;
}

int too_few(QUAREL *q, void *data)
{
    const char *name = quarelGetOpcodeName(data);
    return init_error(q, Str("%s: no segment given"), name ? name : "envelope");
}

// The segment list of the opcode: taken once per instance and rewritten in
// place by later inits. A list that has to be replaced invalidates the
// state pointing into it, so `lost` is told to forget it.
template <class R, class Lost>
R *segment_list(QUAREL *q, AuxChunk &chunk, int nsegs, Lost &&lost)
{
    size_t need = static_cast<size_t>(nsegs) * sizeof(R);
    if (!chunk.auxp || chunk.size < need) {
        if (chunk.auxp)
            lost();
        quarelAuxAlloc(q, need, &chunk);
    }
    return static_cast<R *>(chunk.auxp);
}

int no_memory(QUAREL *q, void *data)
{
    const char *name = quarelGetOpcodeName(data);
    return init_error(q, Str("%s: not enough memory"), name ? name : "envelope");
}

inline MYFLT inv_ksmps(const QUAREL *q) { return 1.0f / static_cast<MYFLT>(q->ksmps); }

inline void fill(MYFLT *out, int n, MYFLT v)
{
    for (int i = 0; i < n; i++)
        out[i] = v;
}

// out[i] = v + i * step: the straight ramp of one period, written so the
// loop carries no dependency. Built for AVX2 as well as the baseline, the
// loader picks one; both give the same samples.
QL_MULTIVERSION void ramp(MYFLT *out, int n, double v, double step)
{
    for (int i = 0; i < n; i++)
        out[i] = static_cast<MYFLT>(v + i * step);
}

// ---- linseg family ----

enum class Setup { Done, Skipped, Failed };

Setup lsg_setup(QUAREL *q, LinsegState *p, int *err)
{
    int nsegs = segment_count(p);
    if (nsegs < 1) {
        *err = too_few(q, p);
        return Setup::Failed;
    }
    Segment *segs = segment_list<Segment>(q, p->segments, nsegs, [p] {
        p->current = nullptr;
        p->segsRemaining = 0;
    });
    if (!segs) {
        *err = no_memory(q, p);
        return Setup::Failed;
    }
    // A first duration of zero keeps the state: a tied or reinitialised
    // note continues where the envelope was.
    if (*p->args[1] <= 0.0f)
        return Setup::Skipped;
    p->value = *p->args[0];
    p->periodsLeft = 0;
    p->current = nullptr;
    p->segsRemaining = nsegs + 1;
    double kr = q->kr;
    for (int i = 0; i < nsegs; i++) {
        int32_t c = count_of(kr * *p->args[2 * i + 1] + 0.5);
        segs[i].count = c < 0 ? 0 : c;
        segs[i].end = *p->args[2 * i + 2];
    }
    p->releaseLength = -1;
    return Setup::Done;
}

inline Segment *next_segment(LinsegState *p)
{
    return p->current ? p->current + 1 : static_cast<Segment *>(p->segments.auxp);
}

// ---- expseg family ----

// Fills the ExpSegment list of expseg/expsegb (rate = kr) or
// expsega/expsegba (rate = sr); `perSample` selects the single-precision
// multiplier of the sample forms.
template <class S>
int xsg_setup(QUAREL *q, S *p, bool breakpoints, bool perSample)
{
    int nsegs = segment_count(p);
    if (nsegs < 1)
        return too_few(q, p);
    ExpSegment *segs = segment_list<ExpSegment>(q, p->segments, nsegs, [p] { p->current = nullptr; });
    if (!segs)
        return no_memory(q, p);
    if (*p->args[1] <= 0.0f)
        return 0;
    double rate = perSample ? q->sr : q->kr;
    double t = 0.0;
    MYFLT a = *p->args[0];
    for (int i = 0; i < nsegs; i++) {
        MYFLT d = *p->args[2 * i + 1];
        MYFLT b = *p->args[2 * i + 2];
        if (breakpoints) {
            if (d < t)
                return init_error(q, Str("Breakpoint time %f not valid"), static_cast<double>(d));
            MYFLT time = d;
            d = static_cast<MYFLT>(time - t);
            t = time;
        }
        if (a * b <= 0.0f) {
            if (a == 0.0f)
                return init_error(q, Str("ival%d is zero"), i + 1);
            if (b == 0.0f)
                return init_error(q, Str("ival%d is zero"), i + 2);
            return init_error(q, Str("ival%d sign conflict"), i + 2);
        }
        MYFLT n = static_cast<MYFLT>(rate * d);
        segs[i].value = a;
        if (perSample)
            segs[i].multiplier = std::pow(b / a, 1.0f / n);
        else
            segs[i].multiplier = static_cast<MYFLT>(std::pow(static_cast<double>(b / a), 1.0 / n));
        segs[i].count = count_of(static_cast<double>(n) + 0.5);
        a = b;
    }
    // The last segment never ends: its curve goes on for the rest of the note.
    segs[nsegs - 1].count = INT32_MAX;
    p->current = segs;
    p->segCount = nsegs;
    return 0;
}

// Passes the records whose count has run out. The last record is never
// left, however long the note lasts.
template <class S>
inline ExpSegment *xsg_step(S *p)
{
    ExpSegment *seg = p->current;
    ExpSegment *last = static_cast<ExpSegment *>(p->segments.auxp) + (p->segCount - 1);
    // A count at or below zero has run out; only a positive one is taken
    // down, so that no count passes below the smallest int.
    while (seg->count <= 0) {
        if (seg >= last) {
            seg->count = INT32_MAX;
            return seg;
        }
        seg = ++p->current;
    }
    seg->count--;
    return seg;
}

// ---- cosseg family ----

Setup csg_setup(QUAREL *q, CossegState *p, int *err)
{
    int nsegs = segment_count(p);
    if (nsegs < 1) {
        *err = too_few(q, p);
        return Setup::Failed;
    }
    Segment *segs = segment_list<Segment>(q, p->segments, nsegs, [p] {
        p->next = nullptr;
        p->segsRemaining = 0;
    });
    if (!segs) {
        *err = no_memory(q, p);
        return Setup::Failed;
    }
    if (*p->args[1] <= 0.0f)
        return Setup::Skipped;
    p->periodsLeft = 0;
    p->next = segs + 1;
    p->segsRemaining = nsegs;
    double kr = q->kr;
    for (int i = 0; i < nsegs; i++) {
        int32_t c = count_of(kr * *p->args[2 * i + 1] + 0.5);
        segs[i].count = c < 0 ? 0 : c;
        segs[i].end = *p->args[2 * i + 2];
    }
    p->y1 = *p->args[0];
    p->y2 = segs[0].end;
    p->x = 0.0;
    p->increment = (p->y2 == p->y1 || segs[0].count == 0) ? 0.0 : 1.0 / segs[0].count;
    p->periodsLeft = segs[0].count;
    return Setup::Done;
}

// Ends the current segment and takes the next one, passing zero-length
// segments (the value jumps to their end). False once no segment is left.
bool csg_advance(CossegState *p)
{
    for (;;) {
        p->y1 = p->y2;
        if (--p->segsRemaining <= 0) {
            p->segsRemaining = 0;
            return false;
        }
        Segment *s = p->next++;
        p->y2 = s->end;
        p->periodsLeft = s->count;
        p->increment = s->count ? 1.0 / s->count : 0.0;
        p->x = 0.0;
        if (s->count != 0)
            return true;
    }
}

inline double cos_mix(double y1, double y2, double x)
{
    double mu = (1.0 - std::cos(std::numbers::pi * x)) * 0.5;
    return y1 * (1.0 - mu) + y2 * mu;
}

}  // namespace

extern "C" {

// ---- line ----

int linset(QUAREL *q, void *data)
{
    auto *p = static_cast<LineState *>(data);
    double dur = *p->idur;
    if (dur > 0.0) {
        p->increment = (static_cast<double>(*p->ib) - *p->ia) / dur * q->onedkr;
        p->value = *p->ia;
    }
    return 0;
}

int kline(QUAREL *, void *data)
{
    auto *p = static_cast<LineState *>(data);
    *p->out = static_cast<MYFLT>(p->value);
    p->value += p->increment;
    return 0;
}

int aline(QUAREL *q, void *data)
{
    auto *p = static_cast<LineState *>(data);
    double v = p->value;
    p->value += p->increment;
    ramp(p->out, q->ksmps, v, p->increment * inv_ksmps(q));
    return 0;
}

// ---- expon ----

int expset(QUAREL *q, void *data)
{
    auto *p = static_cast<ExponState *>(data);
    MYFLT dur = *p->idur;
    if (dur > 0.0f) {
        MYFLT a = *p->ia, b = *p->ib;
        if (static_cast<double>(a) * b > 0.0) {
            p->multiplier = std::pow(b / a, q->onedkr / dur);
            p->value = a;
        } else if (a == 0.0f) {
            return init_error(q, "%s", Str("arg1 is zero"));
        } else if (b == 0.0f) {
            return init_error(q, "%s", Str("arg2 is zero"));
        } else {
            return init_error(q, "%s", Str("unlike signs"));
        }
    }
    return 0;
}

int kexpon(QUAREL *, void *data)
{
    auto *p = static_cast<ExponState *>(data);
    *p->out = static_cast<MYFLT>(p->value);
    p->value *= p->multiplier;
    return 0;
}

int expon(QUAREL *q, void *data)
{
    auto *p = static_cast<ExponState *>(data);
    double v = p->value;
    double next = v * p->multiplier;
    ramp(p->out, q->ksmps, v, (next - v) * inv_ksmps(q));
    p->value = next;
    return 0;
}

// ---- linseg, linsegb ----

int lsgset(QUAREL *q, void *data)
{
    int err = 0;
    lsg_setup(q, static_cast<LinsegState *>(data), &err);
    return err;
}

int lsgset_bkpt(QUAREL *q, void *data)
{
    auto *p = static_cast<LinsegState *>(data);
    int err = 0;
    if (lsg_setup(q, p, &err) != Setup::Done)
        return err;
    // Absolute breakpoint counts into segment lengths; breakpoint 0 is the
    // leading zero-length segment.
    auto *segs = static_cast<Segment *>(p->segments.auxp);
    int32_t c = 0;
    for (int b = 1, n = p->segsRemaining - 1; b <= n; b++) {
        Segment &s = segs[b - 1];
        if (c > s.count)
            return init_error(q, Str("Breakpoint %d not valid"), b);
        s.count -= c;
        c += s.count;
    }
    return 0;
}

int klnseg(QUAREL *q, void *data)
{
    auto *p = static_cast<LinsegState *>(data);
    *p->out = static_cast<MYFLT>(p->value);
    if (!p->segments.auxp)
        return perf_error(q, "%s", Str("linseg not initialised (krate)\n"));
    if (p->segsRemaining == 0)
        return 0;
    if (--p->periodsLeft <= 0) {
        if (--p->segsRemaining <= 0) {
            p->segsRemaining = 0;
            if (p->current)
                p->value = p->current->end;
            return 0;
        }
        Segment *s = p->current = next_segment(p);
        p->periodsLeft = s->count;
        if (s->count == 0) {
            // Shown for one period; the next segment starts at the next.
            p->value = s->end;
            return 0;
        }
        p->increment = (s->end - p->value) / s->count;
    } else if (p->periodsLeft < 10 && p->current) {
        // The last periods aim at the end value so that it is met exactly.
        p->increment = (p->current->end - p->value) / p->periodsLeft;
    }
    p->value += p->increment;
    return 0;
}

int linseg(QUAREL *q, void *data)
{
    auto *p = static_cast<LinsegState *>(data);
    MYFLT *out = p->out;
    int ks = q->ksmps;
    if (!p->segments.auxp)
        return perf_error(q, "%s", Str("linseg: not initialised (arate)\n"));
    if (p->segsRemaining == 0) {
        fill(out, ks, static_cast<MYFLT>(p->value));
        return 0;
    }
    double v = p->value;
    if (--p->periodsLeft <= 0) {
        for (;;) {
            if (--p->segsRemaining <= 0) {
                p->segsRemaining = 0;
                if (p->current)
                    p->value = p->current->end;
                fill(out, ks, static_cast<MYFLT>(p->value));
                return 0;
            }
            Segment *s = p->current = next_segment(p);
            p->periodsLeft = s->count;
            if (s->count == 0) {
                // Zero-length segments are passed within the period.
                v = p->value = s->end;
                continue;
            }
            p->increment = (s->end - v) / s->count;
            p->sampleIncrement = p->increment * inv_ksmps(q);
            break;
        }
    }
    p->value = v + p->increment;
    if (p->sampleIncrement == 0.0)
        fill(out, ks, static_cast<MYFLT>(v));
    else
        ramp(out, ks, v, p->sampleIncrement);
    return 0;
}

// ---- expseg, expsegb ----

int xsgset(QUAREL *q, void *data)
{
    return xsg_setup(q, static_cast<ExpsegState *>(data), false, false);
}

int xsgset_bkpt(QUAREL *q, void *data)
{
    return xsg_setup(q, static_cast<ExpsegState *>(data), true, false);
}

int kxpseg(QUAREL *q, void *data)
{
    auto *p = static_cast<ExpsegState *>(data);
    if (!p->segments.auxp)
        return perf_error(q, "%s", Str("expseg (krate): not initialised"));
    if (!p->current) {  // set-up skipped on a fresh instance
        *p->out = 0.0f;
        return 0;
    }
    ExpSegment *seg = xsg_step(p);
    *p->out = seg->value;
    seg->value *= seg->multiplier;
    return 0;
}

int expseg(QUAREL *q, void *data)
{
    auto *p = static_cast<ExpsegState *>(data);
    if (!p->segments.auxp)
        return perf_error(q, "%s", Str("expseg (arate): not initialised"));
    if (!p->current) {
        fill(p->out, q->ksmps, 0.0f);
        return 0;
    }
    ExpSegment *seg = xsg_step(p);
    MYFLT v = seg->value;
    MYFLT next = seg->multiplier * v;
    ramp(p->out, q->ksmps, v, static_cast<double>((next - v) * inv_ksmps(q)));
    seg->value = next;
    return 0;
}

// ---- expsega, expsegba ----

int xsgset2(QUAREL *q, void *data)
{
    return xsg_setup(q, static_cast<Expseg2State *>(data), false, true);
}

int xsgset2b(QUAREL *q, void *data)
{
    return xsg_setup(q, static_cast<Expseg2State *>(data), true, true);
}

int expseg2(QUAREL *q, void *data)
{
    auto *p = static_cast<Expseg2State *>(data);
    MYFLT *out = p->out;
    int ks = q->ksmps;
    if (!p->segments.auxp)
        return perf_error(q, "%s", Str("expsega: not initialised (arate)\n"));
    if (!p->current) {
        fill(out, ks, 0.0f);
        return 0;
    }
    ExpSegment *seg = p->current;
    ExpSegment *last = static_cast<ExpSegment *>(p->segments.auxp) + (p->segCount - 1);
    MYFLT v = seg->value;
    int n = 0;
    while (n < ks) {
        if (seg->count <= 0) {
            // Its samples are used up: on to the next record's own start.
            if (seg >= last) {
                seg->count = INT32_MAX;
                continue;
            }
            seg = ++p->current;
            v = seg->value;
            continue;
        }
        int run = seg->count < ks - n ? seg->count : ks - n;
        seg->count -= run;
        MYFLT m = seg->multiplier;
        for (int i = 0; i < run; i++) {
            out[n + i] = v;
            v *= m;
        }
        n += run;
    }
    seg->value = v;
    return 0;
}

// ---- cosseg, cossegb ----

int csgset(QUAREL *q, void *data)
{
    int err = 0;
    csg_setup(q, static_cast<CossegState *>(data), &err);
    return err;
}

int csgset_bkpt(QUAREL *q, void *data)
{
    auto *p = static_cast<CossegState *>(data);
    int err = 0;
    if (csg_setup(q, p, &err) != Setup::Done)
        return err;
    // The first record's count is already its absolute time; the others
    // become lengths. Breakpoint 0 is the second one.
    auto *segs = static_cast<Segment *>(p->segments.auxp);
    int32_t c = segs[0].count;
    for (int i = 1, b = 0; i < p->segsRemaining; i++, b++) {
        if (segs[i].count < c)
            return init_error(q, Str("Breakpoint %d not valid"), b);
        segs[i].count -= c;
        c += segs[i].count;
    }
    return 0;
}

int kosseg(QUAREL *q, void *data)
{
    auto *p = static_cast<CossegState *>(data);
    if (!p->segments.auxp)
        return perf_error(q, "%s", Str("cosseg not initialised (krate)\n"));
    if (p->segsRemaining == 0 || (--p->periodsLeft <= 0 && !csg_advance(p))) {
        *p->out = static_cast<MYFLT>(p->y1);
        return 0;
    }
    *p->out = static_cast<MYFLT>(cos_mix(p->y1, p->y2, p->x));
    p->x += p->increment;
    return 0;
}

int cosseg(QUAREL *q, void *data)
{
    auto *p = static_cast<CossegState *>(data);
    MYFLT *out = p->out;
    int ks = q->ksmps;
    if (!p->segments.auxp)
        return perf_error(q, "%s", Str("cosseg: not initialised (arate)\n"));
    if (p->segsRemaining == 0 || (--p->periodsLeft <= 0 && !csg_advance(p))) {
        fill(out, ks, static_cast<MYFLT>(p->y1));
        return 0;
    }
    double x = p->x, step = p->increment / ks, y1 = p->y1, y2 = p->y2;
    for (int i = 0; i < ks; i++)
        out[i] = static_cast<MYFLT>(cos_mix(y1, y2, x + i * step));
    p->x = x + ks * step;
    return 0;
}

}  // extern "C"

namespace {

using namespace quarel::row_flags;

constexpr OpcodeEntry row(const char *name, size_t size, const char *out, SUBR init, SUBR kr,
                          SUBR ar)
{
    return OpcodeEntry{
        name, static_cast<uint16_t>(size), kAllPasses, out, "iin", init, kr, ar, nullptr, 0};
}

static_assert(sizeof(LinsegState) <= 0xfff0 && sizeof(CossegState) <= 0xfff0 &&
                  sizeof(ExpsegState) <= 0xfff0,
              "data blocks must fit the 16-bit size of a row");

}  // namespace

extern "C" const OpcodeEntry envelope_rows[] = {
    {"line", sizeof(LineState), kAllPasses, "s", "iii", linset, kline, aline, nullptr, 0},
    {"expon", sizeof(ExponState), kAllPasses, "s", "iii", expset, kexpon, expon, nullptr, 0},
    row("linseg", sizeof(LinsegState), "s", lsgset, klnseg, linseg),
    row("linsegb", sizeof(LinsegState), "s", lsgset_bkpt, klnseg, linseg),
    row("expseg", sizeof(ExpsegState), "s", xsgset, kxpseg, expseg),
    row("expsegb", sizeof(ExpsegState), "s", xsgset_bkpt, kxpseg, expseg),
    row("expsega", sizeof(Expseg2State), "a", xsgset2, nullptr, expseg2),
    row("expsegba", sizeof(Expseg2State), "a", xsgset2b, nullptr, expseg2),
    row("cosseg", sizeof(CossegState), "s", csgset, kosseg, cosseg),
    row("cossegb", sizeof(CossegState), "s", csgset_bkpt, kosseg, cosseg),
    quarel::kEndOfRows,
};

extern "C" const quarel::StateFirstRow envelope_state_first[] = {
    quarel::state_first_row<LinsegState>(lsgset),
    quarel::state_first_row<LinsegState>(lsgset_bkpt),
    quarel::state_first_row<ExpsegState>(xsgset),
    quarel::state_first_row<ExpsegState>(xsgset_bkpt),
    quarel::state_first_row<Expseg2State>(xsgset2),
    quarel::state_first_row<Expseg2State>(xsgset2b),
    quarel::state_first_row<CossegState>(csgset),
    quarel::state_first_row<CossegState>(csgset_bkpt),
    {nullptr, 0, 0},
};
