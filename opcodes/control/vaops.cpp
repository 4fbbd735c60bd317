// One sample of an audio variable's current period, read or written at a
// control-rate index.
#include "opcodes/common/support.h"
#include "engine/core/engine.h"

#include <cmath>
#include <cstdint>

using quarel::perf_error;

namespace {

struct Va {
    OpcodeInstanceHeader h;
    MYFLT *value, *index, *audio;
};

// Negative indexes round away from zero, so -0.5 is -1; NaN and values
// past the int32 range give an index that is always refused.
int32_t sample_index(MYFLT x)
{
    double d = static_cast<double>(x);
    if (d < 0)
        d -= 0.99999999;
    d = std::trunc(d);
    if (!(d > -2147483648.0 && d < 2147483648.0))
        return INT32_MIN;
    return static_cast<int32_t>(d);
}

int vaget(QUAREL *q, void *data)
{
    auto *p = static_cast<Va *>(data);
    const int32_t i = sample_index(*p->index);
    if (i < 0 || i >= q->ksmps)
        return perf_error(q, Str("Out of range in vaget (%d)"), i);
    *p->value = p->audio[i];
    return 0;
}

int vaset(QUAREL *q, void *data)
{
    auto *p = static_cast<Va *>(data);
    const int32_t i = sample_index(*p->index);
    if (i < 0 || i >= q->ksmps)
        return perf_error(q, Str("Out of range in vaset (%d)"), i);
    p->audio[i] = *p->value;
    return 0;
}

constexpr auto &row = quarel::opcode_row;
using quarel::kControlOnly;

const OpcodeEntry vaops_rows[] = {
    row("vaget", sizeof(Va), kControlOnly, "k", "ka", nullptr, vaget, nullptr),
    row("vaset", sizeof(Va), kControlOnly, "", "kka", nullptr, vaset, nullptr),
};

}  // namespace

extern "C" long vaops_localops_init(QUAREL *, OpcodeEntry **rows)
{
    return quarel::hand_rows(vaops_rows, rows);
}
