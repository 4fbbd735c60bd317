// GEN routines reached by name: "tanh", "exp", "sone" and "wave".
#include "tables/ftstore.h"
#include "tables/gens.h"
#include "engine/core/engine.h"
#include "engine/core/subsystems.h"

#include <cmath>
#include <cstdlib>

using quarel::gen_arg;
using quarel::trunc_arg;

namespace {

// Fills points 0 to flen with f(x) over x0..x1.
template <class F>
void fill_range(FunctionTable *t, MYFLT x0, MYFLT x1, F f)
{
    // The interval is cut into flen steps, so flen + 1 points are written and the last falls on
    // x1: 0 to 1 with flen 4 gives 0, 0.25, 0.5, 0.75, 1.
    MYFLT step = (x1 - x0) / static_cast<MYFLT>(t->flen);
    MYFLT x = x0;
    for (int i = 0; i <= t->flen; i++) {
        t->data[i] = f(x);
        x += step;
    }
}

// Each routine has a flag that keeps the values as computed.
void keep_scale_if(GenCallContext *ctx, MYFLT flag, bool negate)
{
    // Changes only p[4] of the context's statement, after the points are written: negate flips its
    // sign, otherwise it becomes -1.
    if (flag != 0)
        ctx->event.p[4] = negate ? -ctx->event.p[4] : -1;
}

// One cascade step: upsample by two and filter with c.
void wave_cascade_step(MYFLT *a, MYFLT *tmp, int size, const MYFLT *c, int F)
{
    // Value i moves to position 2i and spreads c over the F positions from there, modulo size. The
    // products are added into tmp, so it must be all zero on entry; the copy loop below clears it
    // for the next step.
    for (int i = 0; i < size; i++) {
        MYFLT ai = a[i];
        if (ai == 0)
            continue;
        for (int j = 0; j < F; j++)
            tmp[(j + 2 * i) % size] += ai * c[j];
    }
    for (int i = 0; i < size; i++) {
        a[i] = tmp[i];
        tmp[i] = 0;
    }
}

NamedGenEntry named_gens[] = {{"tanh", tanh_gen},
                              {"exp", exp_gen},
                              {"sone", sone_gen},
                              {"wave", wave_gen},
                              {nullptr, nullptr}};

}  // namespace

extern "C" {

int tanh_gen(GenCallContext *ctx, FunctionTable *t)
{
    fill_range(t, gen_arg(ctx, 5), gen_arg(ctx, 6), [](MYFLT x) { return std::tanh(x); });
    keep_scale_if(ctx, gen_arg(ctx, 7), false);
    return 0;
}

int exp_gen(GenCallContext *ctx, FunctionTable *t)
{
    fill_range(t, gen_arg(ctx, 5), gen_arg(ctx, 6), [](MYFLT x) { return std::exp(x); });
    keep_scale_if(ctx, gen_arg(ctx, 7), false);
    return 0;
}

int sone_gen(GenCallContext *ctx, FunctionTable *t)
{
    MYFLT e = gen_arg(ctx, 7);
    // At x = e the power is 1 and the result is x itself. A zero e would divide by zero.
    if (e == 0)
        e = 0.001f;
    fill_range(t, gen_arg(ctx, 5), gen_arg(ctx, 6),
               [e](MYFLT x) { return x * std::pow(x / e, 0.42307693f); });
    keep_scale_if(ctx, gen_arg(ctx, 8), true);
    return 0;
}

int wave_gen(GenCallContext *ctx, FunctionTable *t)
{
    QUAREL *q = ctx->engine;
    if (ctx->event.pfieldCount - 4 < 3)
        quarelWarning(q, "%s", Str("insufficient arguments"));
    int number = trunc_arg(gen_arg(ctx, 5));
    MYFLT *h = nullptr;
    int F = quarelGetTable(q, &h, number);
    if (F < 1 || !h)
        return ft_error(ctx, Str("wave: filter ftable %d not found"), number);
    const int L = t->flen;
    // The output loop writes at least F points, so a longer filter would run past the table.
    if (F > L)
        return ft_error(ctx, Str("wave: filter ftable %d is longer than the table"), number);
    unsigned order = static_cast<unsigned>(trunc_arg(gen_arg(ctx, 6)));

    // The binary logarithm of L div F, counted exactly.
    int steps = 0;
    // With L 1024 and F 4 the ratio is 256 and steps is 8, so size grows from 4 to 1024. F 6 gives
    // 7 steps and size 768, which still fits.
    for (int ratio = L / F; ratio > 1; ratio >>= 1)
        steps++;

    MYFLT *g = static_cast<MYFLT *>(std::malloc(static_cast<size_t>(F) * sizeof(MYFLT)));
    MYFLT *a = static_cast<MYFLT *>(std::calloc(static_cast<size_t>(L), sizeof(MYFLT)));
    MYFLT *tmp = static_cast<MYFLT *>(std::calloc(static_cast<size_t>(L), sizeof(MYFLT)));
    if (!g || !a || !tmp) {
        std::free(g);
        std::free(a);
        std::free(tmp);
        return ft_error(ctx, "%s", Str("wave: not enough memory"));
    }
    // The mirror filter.
    for (int i = 0; i < F; i++)
        g[i] = std::pow(-1.0f, static_cast<MYFLT>(i)) * h[F - 1 - i];
    a[0] = 1;
    int size = F;
    for (int k = 0; k < steps; k++) {
        size *= 2;
        // Bit k of order picks the filter of step k, lowest bit first: order 1 uses the mirror
        // filter g once and h from then on.
        wave_cascade_step(a, tmp, size, ((order >> k) & 1u) ? g : h, F);
    }
    for (int i = 0; i < size; i++)
        t->data[i] = a[i];
    std::free(g);
    std::free(a);
    std::free(tmp);
    keep_scale_if(ctx, gen_arg(ctx, 7), true);
    return 0;
}

// Hands out the static array itself. No count is returned, so the null pair marks the end.
NamedGenEntry *ftest_fgens_init(QUAREL *) { return named_gens; }

}  // extern "C"
