// GEN routines of random distributions: a table of random draws, and tables
// that turn a uniform read position into a value of a given distribution.
#include "tables/ftstore.h"
#include "tables/gens_more.h"
#include "engine/core/engine.h"
#include "opcodes/core/power_random.h"

#include <cmath>
#include <vector>

using quarel::gen_arg;
using quarel::trunc_arg;

namespace {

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

// Points a share of the table receives.
int share(MYFLT probability, MYFLT total, int len)
{
    // Adding 0.5 rounds a share to the nearest point, so shares can add up to more than len:
    // weights 1, 1 and 2 with flen 10 get 3, 3 and 5. That is why the callers also stop at the
    // table's end.
    return trunc_arg(probability / total * static_cast<MYFLT>(len) + 0.5f);
}

}  // namespace

extern "C" {

int gen21(GenCallContext *ctx, FunctionTable *t)
{
    int r = gen21_rand(ctx, t);
    // gen21_rand tells its failures apart by code: -1 and -2 get a message here, another nonzero
    // result becomes a plain -1.
    if (r == -1)
        return ft_error(ctx, "%s", Str("Wrong number of input arguments"));
    if (r == -2)
        return ft_error(ctx, "%s", Str("unknown distribution"));
    return r != 0 ? -1 : 0;
}

int gen40(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    TableStore *st = table_store(q);
    int src = trunc_arg(ctx->event.p[5]);
    // The number is checked against the store's range before it indexes the tables; an empty slot
    // ends in the same error.
    FunctionTable *s = src >= 1 && src <= st->maxTableNumber ? st->tables[src] : nullptr;
    if (!s)
        return ft_error(ctx, "%s", Str("unknown source table number"));
    int n = s->flen;
    int len = t->flen;
    MYFLT *d = t->data;
    // An empty source has no total to divide by and no sums to search, so the whole table becomes
    // 0.
    if (n < 1) {
        for (int i = 0; i <= len; i++)
            d[i] = 0;
        return 0;
    }
    // Running sums; C[n] stands for the total.
    std::vector<MYFLT> sums(static_cast<size_t>(n) + 1);
    MYFLT acc = 0;
    for (int j = 0; j < n; j++) {
        acc += s->data[j];
        sums[static_cast<size_t>(j)] = acc;
    }
    MYFLT total = sums[static_cast<size_t>(n - 1)];
    sums[static_cast<size_t>(n)] = total;
    // Stretches the total onto position len - 1, the last point the search fills.
    MYFLT scale = static_cast<MYFLT>(len - 1) / total;
    // The first j whose scaled sum reaches i is also the first whose running
    // maximum does, and that maximum only grows: one pass serves all points.
    std::vector<MYFLT> reach(static_cast<size_t>(n));
    MYFLT best = -INFINITY;
    for (int j = 0; j < n; j++) {
        MYFLT v = sums[static_cast<size_t>(j) + 1] * scale;
        if (v > best)
            best = v;
        reach[static_cast<size_t>(j)] = best;
    }
    int j = 0;
    for (int i = 0; i < len; i++) {
        MYFLT pos = static_cast<MYFLT>(i);
        // j only moves forward, and it stops at n - 1 even when no sum reaches pos, as with a
        // source of zeros.
        while (j < n - 1 && !(pos <= reach[static_cast<size_t>(j)]))
            j++;
        d[i] = static_cast<MYFLT>(j);
    }
    if (len >= 1)
        d[len] = d[len - 1];
    return 0;
}

int gen41(GenCallContext *ctx, FunctionTable *t)
{
    ArgList arg{ctx};
    int pairs = (ctx->event.pfieldCount - 4) / 2;
    MYFLT total = 0;
    for (int k = 0; k < pairs; k++) {
        MYFLT p = arg(6 + 2 * k);
        if (p < 0)
            return ft_error(ctx, "%s", Str("Gen41: negative probability not allowed"));
        total += p;
    }
    // A zero total would make share divide by zero; the negated test also catches NaN.
    if (pairs > 0 && !(total > 0))
        return ft_error(ctx, "%s", Str("Gen41: the probabilities add up to zero"));
    int len = t->flen;
    MYFLT *d = t->data;
    int pos = 0;
    MYFLT last = 0;
    // Values 1 and 2 with weights 1 and 3 and flen 8 take 2 and 6 points, and point 8 then repeats
    // the value 2.
    for (int k = 0; k < pairs && pos <= len; k++) {
        last = arg(5 + 2 * k);
        int n = share(arg(6 + 2 * k), total, len);
        for (int i = 0; i < n && pos <= len; i++)
            d[pos++] = last;
    }
    if (pairs > 0 && pos <= len)
        d[pos] = last;
    return 0;
}

int gen42(GenCallContext *ctx, FunctionTable *t)
{
    quarel::warn_extended_args(ctx);
    ArgList arg{ctx};
    // A triple is minimum, maximum and weight; fields left over after the last whole triple are
    // ignored.
    int triples = (ctx->event.pfieldCount - 4) / 3;
    MYFLT total = 0;
    for (int k = 0; k < triples; k++)
        total += arg(7 + 3 * k);
    if (triples > 0 && total == 0)
        return ft_error(ctx, "%s", Str("Gen42: the probabilities add up to zero"));
    int len = t->flen;
    MYFLT *d = t->data;
    int pos = 0;
    for (int k = 0; k < triples && pos <= len; k++) {
        MYFLT lo = arg(5 + 3 * k), hi = arg(6 + 3 * k);
        int n = share(arg(7 + 3 * k), total, len);
        // A range of one point holds its minimum.
        MYFLT step = n > 1 ? (hi - lo) / static_cast<MYFLT>(n - 1) : 0;
        // Both ends are included: 0 to 3 over 4 points gives 0, 1, 2, 3.
        for (int i = 0; i < n && pos <= len; i++)
            d[pos++] = lo + static_cast<MYFLT>(i) * step;
    }
    // The test for pos above 0 prevents a read before the table when no range received a point.
    if (pos > 0 && pos <= len)
        d[pos] = d[pos - 1];
    return 0;
}

}  // extern "C"
