// GEN routines that fill a table from values written in the statement:
// lists, line, exponential, cubic and curved segments, splines and steps.
#include "tables/ftstore.h"
#include "tables/gens.h"
#include "engine/core/engine.h"

#include <cmath>

using quarel::gen_arg;
using quarel::trunc_arg;

namespace {

// Reads the argument list as one sequence, tracing the move into the
// overflow array once.
struct ArgList {
    const GenCallContext *ctx;
    bool traced = false;
    MYFLT operator()(int k)
    {
        if (k > PMAX && !traced) {
            traced = true;
            quarelDebugMsg(ctx->engine, "Switch to extra args\n");
        }
        return gen_arg(ctx, k);
    }
};

// Write position over points 0 to flen; full once point flen is written.
struct Writer {
    MYFLT *data;
    int flen;
    int pos = 0;
    bool full() const { return pos > flen; }
    // Does not test the position itself, so a filling loop must ask full() before each call.
    void put(MYFLT v) { data[pos++] = v; }
};

// Segments end where the table does; the value that would follow the last
// written point lands on point flen when the segments stop exactly there.
void final_point(Writer &w, MYFLT running)
{
    // In gen07 the values 0 4 1 4 0 with flen 8 write points 0 to 7, and the running value 0 lands
    // on point 8. Segments that stop sooner leave the remaining points as they were.
    if (w.pos == w.flen)
        w.data[w.flen] = running;
}

// GEN07 and GEN16 read only what the event block holds.
int block_count(const GenCallContext *ctx)
{
    // Both routines index p directly, and p holds fields only up to PMAX, so a longer statement
    // loses its later segments.
    int n = ctx->event.pfieldCount;
    return n < PMAX ? n : PMAX;
}

// GEN25 and GEN27: breakpoints (x, y), laid end to end from point 0.
int breakpoint_segments(GenCallContext *ctx, FunctionTable *t, bool exponential)
{
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx};
    // Neighbouring segments share a breakpoint, so 10 p-fields hold 3 pairs and make 2 segments.
    int segments = (ctx->event.pfieldCount - 4) / 2 - 1;
    if (segments <= 0)
        return 0;
    Writer w{t->data, t->flen};
    MYFLT running = 0;
    for (int s = 0; s < segments && !w.full(); s++) {
        MYFLT x1 = arg(5 + 2 * s), y1 = arg(6 + 2 * s);
        MYFLT x2 = arg(7 + 2 * s), y2 = arg(8 + 2 * s);
        if (x1 > x2)
            return ft_error(ctx, "%s", Str("x coordinates must all be in increasing order:"));
        if (x1 > t->flen || x2 > t->flen)
            return ft_error(ctx, "%s", Str("x coordinate greater than function size:"));
        if (exponential) {
            if (y1 <= 0 || y2 <= 0)
                return ft_error(ctx, "%s",
                                Str("illegal input val (y <= 0) for gen call, beginning:"));
            int n = trunc_arg(x2 - x1);
            running = y1;
            if (n <= 0)
                continue;
            // From 1 to 16 over 4 points m is 2: the points are 1, 2, 4, 8, and 16 is left to the
            // next segment or to final_point.
            MYFLT m = std::pow(y2 / y1, 1.0f / static_cast<MYFLT>(n));
            for (int i = 0; i < n && !w.full(); i++) {
                w.put(running);
                running *= m;
            }
        } else {
            MYFLT length = x2 - x1;
            // Equal x values make d infinite or NaN, but the loop does not run for length 0, so d
            // goes unused.
            MYFLT d = (y2 - y1) / length;
            running = y1;
            // A fractional length never reaches 0: that line runs on to the end.
            for (MYFLT left = length; left != 0 && !w.full(); left -= 1) {
                w.put(running);
                running += d;
            }
        }
    }
    final_point(w, running);
    return 0;
}

}  // namespace

extern "C" {

int gen02(GenCallContext *ctx, FunctionTable *t)
{
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx};
    int n = ctx->event.pfieldCount - 4;
    // Extra values are cut off after the guard point; a shorter list leaves the later points
    // untouched.
    if (n > t->flen + 1)
        n = t->flen + 1;
    for (int i = 0; i < n; i++)
        t->data[i] = arg(5 + i);
    return 0;
}

int gen07(GenCallContext *ctx, FunctionTable *t)
{
    // After the start value in p5 each segment adds a length and an end value, so 9 p-fields make
    // 2 segments.
    int segments = (block_count(ctx) - 5) / 2;
    if (segments <= 0)
        return 0;
    const MYFLT *p = ctx->event.p;
    Writer w{t->data, t->flen};
    MYFLT running = 0;
    for (int s = 0; s < segments && !w.full(); s++) {
        MYFLT a = p[5 + 2 * s], b = p[7 + 2 * s];
        int n = trunc_arg(p[6 + 2 * s]);
        // A length of 0 writes no point, which allows a jump: the next segment starts from its own
        // value. The skip also prevents a division by zero below.
        if (n == 0)
            continue;
        if (n < 0)
            return ft_error(ctx, "%s", Str("gen call has negative segment size:"));
        MYFLT d = (b - a) / static_cast<MYFLT>(n);
        running = a;
        for (int i = 0; i < n && !w.full(); i++) {
            w.put(running);
            running += d;
        }
    }
    final_point(w, running);
    return 0;
}

int gen05(GenCallContext *ctx, FunctionTable *t)
{
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx};
    int segments = (ctx->event.pfieldCount - 5) / 2;
    if (segments <= 0)
        return 0;
    if (arg(5) == 0)
        return ft_error(ctx, "%s", Str("illegal input vals for gen call, beginning:"));
    Writer w{t->data, t->flen};
    MYFLT running = 0;
    for (int s = 0; s < segments && !w.full(); s++) {
        MYFLT a = arg(5 + 2 * s), b = arg(7 + 2 * s);
        int n = trunc_arg(arg(6 + 2 * s));
        if (n == 0)
            continue;
        if (n < 0)
            return ft_error(ctx, "%s", Str("gen call has negative segment size:"));
        MYFLT r = b / a;
        // Rejects a zero or NaN ratio and ends of opposite sign; two negative ends pass.
        if (!(r > 0))
            return ft_error(ctx, "%s", Str("illegal input vals for gen call, beginning:"));
        // From 8 to 1 over 3 points r is 0.125 and m is 0.5, which gives 8, 4, 2.
        MYFLT m = std::pow(r, 1.0f / static_cast<MYFLT>(n));
        running = a;
        for (int i = 0; i < n && !w.full(); i++) {
            w.put(running);
            running *= m;
        }
    }
    final_point(w, running);
    return 0;
}

int gen06(GenCallContext *ctx, FunctionTable *t)
{
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx};
    int count = ctx->event.pfieldCount;
    int segments = (count - 5) / 2;
    if (segments <= 0)
        return ft_error(ctx, "%s", Str("insufficient arguments"));
    MYFLT *d = t->data;
    int pos = 0;
    for (int k = 1; k <= segments; k++) {
        MYFLT a = arg(3 + 2 * k), b = arg(5 + 2 * k);
        int n = trunc_arg(arg(4 + 2 * k));
        if (n < 0)
            return ft_error(ctx, "%s", Str("negative segsiz"));
        MYFLT fn = static_cast<MYFLT>(n);
        if (k & 1) {
            // from a point of zero slope to an inflection point
            for (int i = 0; i < n && pos < t->flen; i++) {
                // The curve (3 - y) * y * y / 2 rises from 0 at y 0, where it is flat, to 1 at y
                // 1, where its curvature is zero. Scaled by b - a it leads from a to b.
                MYFLT y = static_cast<MYFLT>(i) / fn;
                d[pos++] = a + (3 - y) * y * y * (b - a) * 0.5f;
            }
        } else {
            // from an inflection point to a point of zero slope
            for (int i = n; i > 0 && pos < t->flen; i--) {
                // Walks the same curve backwards: with n 4, y is 1, 0.75, 0.5, 0.25, so the
                // segment starts at a and flattens out towards b.
                MYFLT y = static_cast<MYFLT>(i) / fn;
                d[pos++] = b + (3 - y) * y * y * (a - b) * 0.5f;
            }
        }
    }
    // Both loops stop before flen, so pos is at most flen and this write stays inside the table.
    // It puts the statement's last p-field right after the last segment point.
    d[pos] = arg(count);
    return 0;
}

int gen08(GenCallContext *ctx, FunctionTable *t)
{
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx};
    int segments = (ctx->event.pfieldCount - 5) / 2;
    if (segments <= 0)
        return ft_error(ctx, "%s", Str("insufficient arguments"));
    MYFLT f0 = arg(5), dx01 = arg(6), f1 = arg(7);
    if (!(dx01 > 0))
        return ft_error(ctx, "%s", Str("illegal x interval"));
    // df0 is the slope at the left end of the segment. It starts at 0, and df1 stays 0 in the last
    // segment, so the curve is flat at both ends.
    MYFLT df0 = 0, x = 0;
    MYFLT *d = t->data;
    int pos = 0;
    for (int s = 0; s < segments; s++) {
        bool more = s + 1 < segments;
        MYFLT dx12 = 0, f2 = 0, df1 = 0;
        if (more) {
            dx12 = arg(8 + 2 * s);
            if (!(dx12 > 0))
                return ft_error(ctx, "%s", Str("illegal x interval"));
            f2 = arg(9 + 2 * s);
            MYFLT dx02 = dx01 + dx12;
            // The slope at f1 of the parabola through the three points: values 0, 4, 8 at a
            // spacing of 4 give 128 / 128 = 1. Both neighbouring segments use it, so they join
            // without a kink.
            df1 = (f2 * dx01 * dx01 + f1 * (dx12 - dx01) * dx02 - f0 * dx12 * dx12) /
                  (dx01 * dx02 * dx12);
        }
        // An interval of 2.5 from x 0 gives 2 points and leaves x at 2, which becomes -0.5 in the
        // next segment. If that is also 2.5 long it takes 3 points, 5 in all.
        int points = trunc_arg(dx01 - x);
        if (points > t->flen - pos)
            points = t->flen - pos;
        MYFLT slope = (f1 - f0) / dx01;
        MYFLT r0 = df0 - slope, r1 = df1 - slope;
        // c2 and c3 make the cubic reach f1 with slope df1 at x = dx01.
        MYFLT c2 = -(r1 + 2 * r0) / dx01;
        MYFLT c3 = (r0 + r1) / (dx01 * dx01);
        for (int i = 0; i < points; i++) {
            d[pos++] = f0 + x * (df0 + x * (c2 + x * c3));
            x += 1;
        }
        if (!more || pos >= t->flen) {
            // Holds f1 over what is left, which is just point flen when the table filled up early.
            while (pos <= t->flen)
                d[pos++] = f1;
            return 0;
        }
        // The fractional remainder carries into the next segment.
        x -= dx01;
        dx01 = dx12;
        df0 = df1;
        f0 = f1;
        f1 = f2;
    }
    return 0;
}

int gen16(GenCallContext *ctx, FunctionTable *t)
{
    const MYFLT *p = ctx->event.p;
    MYFLT v = p[5];
    Writer w{t->data, t->flen};
    // The start value takes point 0 and segments write the ends of their steps, so whole durations
    // adding up to flen reach point flen without final_point.
    w.put(v);
    int segments = (block_count(ctx) - 4) / 3;
    for (int s = 0; s < segments && !w.full(); s++) {
        MYFLT duration = p[6 + 3 * s], type = p[7 + 3 * s], value = p[8 + 3 * s];
        int n = trunc_arg(duration + 0.5f);
        MYFLT diff = value - v;
        if (type == 0) {
            MYFLT inc = diff / duration;
            for (int i = 0; i < n && !w.full(); i++) {
                v += inc;
                w.put(v);
            }
        } else {
            // Type 0 would make this zero, hence its own branch. The curve grows from 0 to 1 at i
            // = duration; halfway it is about 0.38 for type 1 and 0.62 for type -1.
            double denominator = 1.0 - std::exp(static_cast<double>(type));
            MYFLT start = v;
            for (int i = 1; i <= n && !w.full(); i++) {
                double curve = (1.0 - std::exp(i * static_cast<double>(type) / duration)) /
                               denominator;
                v = start + diff * static_cast<MYFLT>(curve);
                w.put(v);
            }
        }
    }
    return 0;
}

int gen17(GenCallContext *ctx, FunctionTable *t)
{
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx};
    int pairs = (ctx->event.pfieldCount - 4) / 2;
    // The first x must be 0, otherwise the points before it would have no value.
    if (pairs <= 0 || trunc_arg(arg(5)) != 0)
        return ft_error(ctx, "%s", Str("gen call has illegal x-ordinate values:"));
    MYFLT *d = t->data;
    int x = 0;
    MYFLT y = arg(6);
    for (int k = 1; k < pairs; k++) {
        int x2 = trunc_arg(arg(5 + 2 * k));
        if (x2 <= x)
            return ft_error(ctx, "%s", Str("gen call has illegal x-ordinate values:"));
        // The pairs 0 60 and 4 62 with flen 8 put 60 in points 0 to 3 here, and the loop at the
        // end puts 62 in points 4 to 8.
        for (int i = x; i < x2; i++) {
            if (i > t->flen)
                return 0;  // full: the later steps lie beyond the table
            d[i] = y;
        }
        x = x2;
        y = arg(6 + 2 * k);
    }
    for (int i = x; i <= t->flen; i++)
        d[i] = y;
    return 0;
}

int gen25(GenCallContext *ctx, FunctionTable *t) { return breakpoint_segments(ctx, t, true); }

int gen27(GenCallContext *ctx, FunctionTable *t) { return breakpoint_segments(ctx, t, false); }

}  // extern "C"
