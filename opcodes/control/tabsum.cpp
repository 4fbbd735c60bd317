// Sum of a range of a function table.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Sums the elements of a function table between two control-rate bounds, both included.
// tabsum_init looks the table up and keeps it in ftp, which tabsum reads on each call, so a new
// table number takes effect only at the next init. The bounds are rounded and clamped by
// bounded_index, except that two zeros select the whole table.
struct Tabsum {
    OpcodeInstanceHeader h;
    MYFLT *out, *ifn, *kfirst, *klast;
    FunctionTable *ftp;
};

int tabsum_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Tabsum *>(data);
    if (!(p->ftp = quarelFTnp2Find(q, p->ifn)))
        return init_error(q, "%s", Str("tabsum: No table"));
    return 0;
}

// Nearest index, ties to even, kept inside 0 .. flen (the guard point).
int32_t bounded_index(MYFLT x, int32_t flen)
{
    const double r = std::nearbyint(static_cast<double>(x));
    // The negated test also sends NaN to 0.
    if (!(r > 0))
        return 0;
    // Comparing as double first means the cast only sees values below flen.
    return r >= flen ? flen : static_cast<int32_t>(r);
}

int tabsum(QUAREL *q, void *data)
{
    auto *p = static_cast<Tabsum *>(data);
    const FunctionTable *ftp = p->ftp;
    if (!ftp)
        return perf_error(q, "%s", Str("tabsum: Not initialised"));
    const double first = std::nearbyint(static_cast<double>(*p->kfirst));
    const double last = std::nearbyint(static_cast<double>(*p->klast));
    int32_t a, b;
    // With flen 8 this sums 0 to 7, leaving out the guard point, which an explicit bound can
    // reach.
    if (first == 0 && last == 0) {
        a = 0;
        b = ftp->flen - 1;
    } else {
        a = bounded_index(*p->kfirst, ftp->flen);
        b = bounded_index(*p->klast, ftp->flen);
        // Bounds work in either order: 5 and 2 sum elements 2 to 5.
        if (a > b) {
            const int32_t t = a;
            a = b;
            b = t;
        }
    }
    MYFLT sum = 0;
    for (int32_t i = a; i <= b; i++)
        sum += ftp->data[i];
    *p->out = sum;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kInitControl;

const OpcodeEntry tabsum_rows[] = {
    row("tabsum", sizeof(Tabsum), kInitControl, "k", "iOO", tabsum_init, tabsum, nullptr),
};

}  // namespace

extern "C" long tabsum_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(tabsum_rows, rows);
}
