// Operations on t-variables: element-wise sum and product, extremes and
// sum, rescaling a range, copies between t-variables and with tables.
#include "opcodes/common/support.h"
#include "opcodes/core/core_ops.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using quarel::init_error;
using quarel::perf_error;

namespace {

// Runs control-rate operations on t-variables whose storage must already exist, as nothing here
// allocates or resizes it. The init functions reject a variable with null values and the perform
// functions rely on that check; the table copies have no init step and check on each call instead.
// Sizes come from highestIndex, and where several operands meet the smallest one sets the limit.
// Paired operations share one template, with a bool picking the variant.
struct Binary {
    OpcodeInstanceHeader h;
    VectorVariable *out, *a, *b;
};

struct Reduce {
    OpcodeInstanceHeader h;
    MYFLT *out;
    VectorVariable *in;
};

struct Scalet {
    OpcodeInstanceHeader h;
    VectorVariable *tab;
    MYFLT *kmin, *kmax, *kleft, *kright;
};

struct Copytab {
    OpcodeInstanceHeader h;
    VectorVariable *out, *in;
    // Fixed at init and used as is by copytab, so a later change of highestIndex does not alter
    // it.
    int32_t copyBytes;
};

struct TableCopy {
    OpcodeInstanceHeader h;
    VectorVariable *tab;
    MYFLT *kfn;
};

int not_initialised(QUAREL *q)
{
    return init_error(q, "%s", Str("t-variable not initialised"));
}

int binary_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Binary *>(data);
    if (!p->out->values || !p->a->values || !p->b->values)
        return not_initialised(q);
    return 0;
}

template <bool Product>
int binary(QUAREL *, void *data)
{
    auto *p = static_cast<Binary *>(data);
    // n is an inclusive last index. If the three are 9, 4 and 6, elements 0 to 4 are written and
    // the rest of out keeps its values.
    int32_t n = p->out->highestIndex;
    if (p->a->highestIndex < n)
        n = p->a->highestIndex;
    if (p->b->highestIndex < n)
        n = p->b->highestIndex;
    MYFLT *out = p->out->values;
    const MYFLT *a = p->a->values, *b = p->b->values;
    // Each element depends only on the same index of a and b, so out may be one of its own
    // operands.
    for (int32_t i = 0; i <= n; i++)
        out[i] = Product ? a[i] * b[i] : a[i] + b[i];
    return 0;
}

int reduce_init(QUAREL *q, void *data)
{
    return static_cast<Reduce *>(data)->in->values ? 0 : not_initialised(q);
}

template <bool Max>
int extreme(QUAREL *, void *data)
{
    auto *p = static_cast<Reduce *>(data);
    const MYFLT *v = p->in->values;
    // Element 0 seeds the result, so it counts here, unlike in sumtab, and the variable must hold
    // at least one element.
    MYFLT c = v[0];
    for (int32_t i = 1; i <= p->in->highestIndex; i++)
        if (Max ? v[i] > c : v[i] < c)
            c = v[i];
    *p->out = c;
    return 0;
}

// Element 0 is not part of the sum.
int sumtab(QUAREL *, void *data)
{
    auto *p = static_cast<Reduce *>(data);
    const MYFLT *v = p->in->values;
    MYFLT sum = 0;
    for (int32_t i = 1; i <= p->in->highestIndex; i++)
        sum += v[i];
    *p->out = sum;
    return 0;
}

int scalet_init(QUAREL *q, void *data)
{
    return static_cast<Scalet *>(data)->tab->values ? 0 : not_initialised(q);
}

// NaN and values outside int32_t give -1, which scalet treats like any negative bound: the start
// for kleft, the last index for kright.
int32_t nearest(MYFLT x)
{
    const double r = std::nearbyint(static_cast<double>(x));
    if (!(r > -2147483648.0 && r < 2147483648.0))
        return -1;
    return static_cast<int32_t>(r);
}

int scalet(QUAREL *, void *data)
{
    auto *p = static_cast<Scalet *>(data);
    const int32_t last = p->tab->highestIndex;
    MYFLT *v = p->tab->values;
    int32_t l = nearest(*p->kleft), r = nearest(*p->kright);
    const int32_t start = l < 0 ? 0 : l > last ? last : l;
    MYFLT lo = v[start], hi = v[start];
    // A right bound that is negative or past the end means the last index. Both bounds have to be
    // inside 0 .. last before they are used to index v.
    if (r < 0 || r > last)
        r = last;
    if (l < 0)
        l = 0;
    if (l > last)
        l = last;
    if (r < l) {
        const int32_t t = l;
        l = r;
        r = t;
    }
    for (int32_t i = l + 1; i < r; i++) {
        if (v[i] < lo)
            lo = v[i];
        if (v[i] > hi)
            hi = v[i];
    }
    const MYFLT m0 = *p->kmin;
    // Maps lo to kmin and hi to kmax. With lo 2, hi 6, kmin 0 and kmax 1 the factor is 0.25, and a
    // value of 4 becomes 0.5.
    const MYFLT factor = (*p->kmax - m0) / (hi - lo);
    // Runs as a second pass because it overwrites the values that lo and hi are taken from.
    for (int32_t i = l; i < r; i++)
        v[i] = (v[i] - lo) * factor + m0;
    return 0;
}

int copytab_init(QUAREL *q, void *data)
{
    auto *p = static_cast<Copytab *>(data);
    if (!p->in->values || !p->out->values)
        return not_initialised(q);
    int32_t n = p->in->highestIndex < p->out->highestIndex ? p->in->highestIndex : p->out->highestIndex;
    // A negative index counts as 0, so the copy becomes a zero-byte one.
    p->copyBytes = (n < 0 ? 0 : n) * static_cast<int32_t>(sizeof(MYFLT));
    return 0;
}

int copytab(QUAREL *, void *data)
{
    auto *p = static_cast<Copytab *>(data);
    // memmove accepts overlapping ranges, so a variable may be copied onto itself.
    std::memmove(p->out->values, p->in->values, static_cast<size_t>(p->copyBytes));
    return 0;
}

// True copies the t-variable into the table, false the table into the t-variable.
template <bool ToTable>
int table_copy(QUAREL *q, void *data)
{
    auto *p = static_cast<TableCopy *>(data);
    if (!p->tab->values)
        return perf_error(q, "%s", Str("t-var not initialised"));
    // The lookup is repeated on each call, so kfn can select another table while the note runs.
    FunctionTable *ftp = quarelFTFindP(q, p->kfn);
    if (!ftp)
        return perf_error(q, "%s", Str("No table for copy2ftab"));
    int32_t n = ftp->flen < p->tab->highestIndex ? ftp->flen : p->tab->highestIndex;
    // Has to come before the cast to size_t, where a negative count would turn into a huge one.
    if (n < 0)
        n = 0;
    const size_t bytes = static_cast<size_t>(n) * sizeof(MYFLT);
    if (ToTable)
        std::memmove(ftp->data, p->tab->values, bytes);
    else
        std::memmove(p->tab->values, ftp->data, bytes);
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kControlOnly;
using quarel::kInitControl;
using quarel::kTableRead;
using quarel::kTableWrite;

// The input types in each row stand in the same order as the pointers in its struct, after any
// output, so the two must be changed together.
const OpcodeEntry tabvars_rows[] = {
    row("plustab", sizeof(Binary), kInitControl, "t", "tt", binary_init, binary<false>, nullptr),
    row("multtab", sizeof(Binary), kInitControl, "t", "tt", binary_init, binary<true>, nullptr),
    row("maxtab", sizeof(Reduce), kInitControl, "k", "t", reduce_init, extreme<true>, nullptr),
    row("mintab", sizeof(Reduce), kInitControl, "k", "t", reduce_init, extreme<false>, nullptr),
    row("sumtab", sizeof(Reduce), kInitControl, "k", "t", reduce_init, sumtab, nullptr),
    row("scalet", sizeof(Scalet), kInitControl, "", "tkkOJ", scalet_init, scalet, nullptr),
    row("#copytab", sizeof(Copytab), kInitControl, "t", "t", copytab_init, copytab, nullptr),
    row("copy2ftab", sizeof(TableCopy), kControlOnly | kTableWrite, "", "tk", nullptr,
        table_copy<true>, nullptr),
    row("copy2ttab", sizeof(TableCopy), kControlOnly | kTableRead, "", "tk", nullptr,
        table_copy<false>, nullptr),
};
// Stops the build when a row is added or dropped without updating this count.
static_assert(sizeof tabvars_rows / sizeof tabvars_rows[0] == 9);

}  // namespace

extern "C" long tabvars_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(tabvars_rows, rows);
}
